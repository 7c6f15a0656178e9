// Configuration checks and model (re)creation for the background subtractor.
#include "ombrix/subtractor.h"

#include <cmath>

namespace ombrix {

// Checks parameter sets, keeps the accepted one and builds the background model only when a frame
// needs it. The Configure methods share one helper that stores the set in a variant and drops the
// model; Process then builds the model for the held alternative and passes the frame to it. An
// empty method_ therefore means that the next accepted frame builds a model.
bool Valid(const MogParams& p) {
    return p.history > 0 && p.mixtures > 0 && p.mixtures <= kMaxMogMixtures &&
           std::isfinite(p.backgroundRatio) && p.backgroundRatio > 0 && p.backgroundRatio <= 1 &&
           std::isfinite(p.noiseSigma) && p.noiseSigma >= 0 && p.noiseSigma <= 255;
}

bool Valid(const Mog2Params& p) {
    return p.history > 0 && std::isfinite(p.varThreshold) && p.varThreshold > 0 &&
           p.varThreshold <= 1e6;
}

bool Valid(const KnnParams& p) {
    return p.history > 0 && std::isfinite(p.dist2Threshold) && p.dist2Threshold > 0 &&
           p.dist2Threshold <= 1e7;
}

bool Valid(const GmgParams& p) {
    return p.initializationFrames > 0 && p.initializationFrames <= 100000 &&
           std::isfinite(p.decisionThreshold) && p.decisionThreshold > 0 && p.decisionThreshold < 1;
}

Subtractor::Subtractor()
    : params_(Mog2Params{}) {}

// Validation comes before both writes, so a refused set changes nothing. The assignment also
// switches the variant to P's alternative, which later picks the factory in Process.
template <class P> static Status Accept(const P& p, auto& params, auto& method) {
    if (!Valid(p)) return kOmbrixInvalidArg;
    params = p;
    method.reset();
    return kOmbrixOk;
}

Status Subtractor::ConfigureMOG(const MogParams& p) {
    return Accept(p, params_, method_);
}
Status Subtractor::ConfigureMOG2(const Mog2Params& p) {
    return Accept(p, params_, method_);
}
Status Subtractor::ConfigureKNN(const KnnParams& p) {
    return Accept(p, params_, method_);
}
Status Subtractor::ConfigureGMG(const GmgParams& p) {
    return Accept(p, params_, method_);
}

// All checks run before the model is touched, so a refused frame costs no learned state. A rate of
// -1 passes, 1.5 does not.
Status Subtractor::Process(const FrameView& frame, double learningRate, const MaskView& mask) {
    if (!frame.rows || !mask.pixels) return kOmbrixPointer;
    if (frame.width <= 0 || frame.height <= 0) return kOmbrixInvalidArg;
    if (frame.channels != 1 && frame.channels != 3 && frame.channels != 4) return kOmbrixInvalidArg;
    if (!std::isfinite(learningRate) || learningRate > 1) return kOmbrixInvalidArg;
    for (int y = 0; y < frame.height; ++y)
        if (!frame.rows[y]) return kOmbrixPointer;
    // The null test also catches a new configuration at an unchanged frame size, which the stored
    // dimensions alone would miss.
    if (!method_ || frame.width != width_ || frame.height != height_ ||
        frame.channels != channels_) {
        // Dropping the old model first avoids holding two at once. If a factory throws, method_
        // stays empty and the next accepted frame tries again.
        method_.reset();
        const int w = frame.width, h = frame.height, c = frame.channels;
        method_ = std::visit(
            [&](const auto& p) -> std::unique_ptr<BackgroundMethod> {
                using P = std::decay_t<decltype(p)>;
                // The last branch takes GmgParams by elimination, so a type added to the variant
                // needs its own branch.
                if constexpr (std::is_same_v<P, MogParams>)
                    return MakeMog(p, w, h, c);
                else if constexpr (std::is_same_v<P, Mog2Params>)
                    return MakeMog2(p, w, h, c);
                else if constexpr (std::is_same_v<P, KnnParams>)
                    return MakeKnn(p, w, h, c);
                else
                    return MakeGmg(p, w, h, c);
            },
            params_);
        method_->SetLightCompensation(lightCompensation_);
        width_ = w;
        height_ = h;
        channels_ = c;
    }
    method_->Apply(frame, learningRate, mask);
    return kOmbrixOk;
}

// Stored as well as forwarded, because a model built later gets the setting from the member.
void Subtractor::SetLightCompensation(bool on) {
    lightCompensation_ = on;
    if (method_) method_->SetLightCompensation(on);
}

std::vector<uint8_t> Subtractor::StateBytes() const {
    std::vector<uint8_t> out;
    if (method_) method_->AppendState(out);
    return out;
}

size_t Subtractor::ModelBytes() const {
    return method_ ? method_->ModelBytes() : 0;
}

} // namespace ombrix
