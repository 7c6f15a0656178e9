// The subtractor's binary interface: argument checks, frame rows, the mask image.
#include "ombrix/subtractor_object.h"

#include "ombrix/image_object.h"

namespace ombrix {

// Translates calls on the binary interface into calls on the subtractor it holds, turning
// exceptions into status codes. Queries for light compensation are answered here, since that is a
// second base with its own pointer, and the rest go to the counted base. A frame is read through
// its image interface into a table of row pointers, then processed into a newly created
// single-channel image that the caller receives.
Status SubtractorObject::QueryInterface(const TGuid& iid, void** object) {
    if (object && SameGuid(iid, IID_TOmbrixLightCompensation)) {
        AddRef();
        *object = static_cast<TOmbrixLightCompensation*>(this);
        return kOmbrixOk;
    }
    return Counted::QueryInterface(iid, object);
}

Status SubtractorObject::SetLightCompensation(int32_t enabled) {
    subtractor_.SetLightCompensation(enabled != 0);
    return kOmbrixOk;
}

Status SubtractorObject::ConfigureMOG(int32_t history, int32_t mixtures, double backgroundRatio,
                                      double noiseSigma) {
    return Guarded([&] {
        return subtractor_.ConfigureMOG({history, mixtures, backgroundRatio, noiseSigma});
    });
}

// Any nonzero detectShadows counts as on, so 2 and -1 act like 1.
Status SubtractorObject::ConfigureMOG2(int32_t history, double varThreshold,
                                       int32_t detectShadows) {
    return Guarded([&] {
        return subtractor_.ConfigureMOG2({history, varThreshold, detectShadows != 0});
    });
}

Status SubtractorObject::ConfigureKNN(int32_t history, double dist2Threshold,
                                      int32_t detectShadows) {
    return Guarded([&] {
        return subtractor_.ConfigureKNN({history, dist2Threshold, detectShadows != 0});
    });
}

Status SubtractorObject::ConfigureGMG(int32_t initializationFrames, double decisionThreshold) {
    return Guarded([&] {
        return subtractor_.ConfigureGMG({initializationFrames, decisionThreshold});
    });
}

// The mask pointer is cleared before anything else can fail, so after an error the caller finds
// null there and has nothing to release.
Status SubtractorObject::ProcessFrame(TOmbrixImage* image, double learningRate,
                                      TOmbrixImage** mask) {
    if (!mask) return kOmbrixPointer;
    *mask = nullptr;
    if (!image) return kOmbrixPointer;
    return Guarded([&]() -> Status {
        int32_t width = 0, height = 0, channels = 0, rowBytes = 0;
        uint32_t elementType = 0;
        // All five getters run, in the order written, before the loop looks at the first result.
        // Only negative statuses stop the call.
        for (Status s : {image->ImageWidth(&width), image->ImageHeight(&height),
                         image->ImageChannels(&channels), image->ImageElementType(&elementType),
                         image->ImageRowBytes(&rowBytes)})
            if (s < 0) return s;
        if (elementType != kElementU8 || width <= 0 || height <= 0) return kOmbrixInvalidArg;
        if (channels != 1 && channels != 3 && channels != 4) return kOmbrixInvalidArg;
        // The product is taken in 64 bits: a width of 1000000000 with 4 channels gives 4000000000,
        // more than int32_t holds.
        if (rowBytes < static_cast<long long>(width) * channels) return kOmbrixInvalidArg;
        // As a member, the table keeps its capacity between frames; every entry is rewritten below
        // before use.
        rows_.resize(static_cast<size_t>(height));
        for (int32_t y = 0; y < height; ++y) {
            void* row = nullptr;
            if (const Status s = image->ImageRow(y, &row); s < 0) return s;
            if (!row) return kOmbrixPointer;
            rows_[y] = static_cast<const uint8_t*>(row);
        }
        ImageObject* made = nullptr;
        if (const Status s = ImageObject::Create(width, height, kElementU8, 1, &made); s < 0)
            return s;
        // Owns the creation reference, so a failing or throwing Process releases the new image. On
        // success take() passes that reference to the caller without another AddRef.
        Ref<ImageObject> out(made);
        const FrameView frame{width, height, channels, rows_.data()};
        const Status s =
            subtractor_.Process(frame, learningRate, MaskView{out->Row(0), out->RowBytes()});
        if (s < 0) return s;
        *mask = out.take();
        return kOmbrixOk;
    });
}

} // namespace ombrix
