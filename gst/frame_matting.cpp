/*
 * Takes one frame from memory the caller holds, has the plug-in's subtractor compute its mask, and
 * writes a mask, a composite or a matte into the caller's output memory. Process is the single
 * path through this: it wraps the input rows as a bitmap, fills mask_, refines it if asked, then
 * wraps and fills the output rows. Over and Release form a pair around each set of rows. A new
 * method or light setting merely clears configured_; the next frame then configures the subtractor
 * and restarts the frame count on which the learning rate depends.
 */
#include "gst/frame_matting.h"

#include "bitmaps/ombrix_exchange.h"
#include "bitmaps/pixel_conversion.h"
#include "bitmaps/row_bands.h"
#include "settings/errors.h"
#include "settings/global_settings.h"
#include "settings/plugin_loaders.h"

#include <algorithm>
#include <cstring>

namespace vistrel {

using ombrix::TOmbrixImage;

namespace {

int64_t UsedRowBytes(int width, TVXPixelLayout layout) {
    // Rounds up to whole bytes without any row padding: 5 pixels of 24 bits are 120 bits, so 15
    // bytes. The 64-bit product cannot overflow for an int width.
    return (static_cast<int64_t>(width) * LayoutBits(layout) + 7) / 8;
}

// The caller's rows as a bitmap: attached without a copy when their stride is the one a
// bitmap of that size has, else the holder's own storage, filled from them when `copyIn`.
TVXBitmap& Over(const TVXFrameRows& rows, TVXBitmap& holder, bool copyIn) {
    const int64_t used = UsedRowBytes(rows.width, rows.layout);
    // `used` is positive by now, so the stride test also refuses zero and negative strides, and
    // with them bottom-up rows.
    if (rows.data == nullptr || rows.width <= 0 || rows.height <= 0 || used <= 0 ||
        rows.stride < used)
        throw EVXException(vxmInvalidSource);
    if (rows.stride == RowBytesFor(rows.width, LayoutBits(rows.layout))) {
        holder.AttachMemory(rows.data, rows.width, rows.height, rows.layout, true);
        return holder;
    }
    if (!holder.PrepareForOverwrite(rows.width, rows.height, rows.layout))
        throw EVXException(vxmBitmapUnavailable);
    if (copyIn) {
        TVXAccessScope writing(holder, 2);
        // Just the used bytes of each row are copied, since a caller's last row need not be
        // followed by padding.
        for (int y = 0; y < rows.height; ++y)
            std::memcpy(holder.RowPointer(y), rows.data + rows.stride * y,
                        static_cast<size_t>(used));
    }
    return holder;
}

// Hands rows written into the holder's own storage back to the caller; attached rows are
// the caller's already. Attached memory is let go either way: it belongs to this frame only.
void Release(TVXBitmap& holder, const TVXFrameRows& rows, bool copyOut) {
    // Attached memory is recognised by its address. After FreeImage the holder no longer points
    // into the caller's buffer, which may be gone by the next frame.
    if (holder.PixelStart() == rows.data) {
        holder.FreeImage();
        return;
    }
    if (!copyOut) return;
    const auto used = static_cast<size_t>(UsedRowBytes(rows.width, rows.layout));
    TVXAccessScope reading(holder, 1);
    for (int y = 0; y < rows.height; ++y)
        std::memcpy(rows.data + rows.stride * y, holder.RowPointer(y), used);
}

} // namespace

TVXPixelLayout MattingOutputLayout(TVXMattingOutput output) {
    switch (output) {
    case TVXMattingOutput::Mask: return vx8g;
    case TVXMattingOutput::Composite: return vx24RGB;
    case TVXMattingOutput::Matte: return vx32RGB;
    }
    // Reached only with a value outside the enumeration.
    return vxNull;
}

void EnsureMattingPlugin() {
    TVXGlobalSettings& settings = VXGlobalSettings();
    // Once the plug-in is active and loaded this returns at once, so each new TVXFrameMatting can
    // afford to call it.
    if (settings.ActivePlugins().Contains(vxpiOmbrix) && OmbrixLibrary() != nullptr) return;
    // The log has to be on before the load is tried, because the exception below quotes it.
    settings.SetPluginLogEnabled(true);
    if (!EnsureOmbrixBesideExe(true, false))
        throw EVXException(OmbrixNotReadyMessage() + "\n" + settings.PluginLog());
}

TVXFrameMatting::TVXFrameMatting() {
    EnsureMattingPlugin();
    CheckPluginStatus(OmbrixLibrary()->NewSubtractor(subtractor_.Put()), "NewSubtractor");
    // A call that reports success may still have delivered no object, hence the second test.
    if (!subtractor_) throw EVXException(OmbrixNotReadyMessage());
    mergeProc_.AutoUndo = false;
    mergeProc_.AutoConvertFormat = false;
}

TVXFrameMatting::~TVXFrameMatting() = default;

void TVXFrameMatting::SetMethod(TVXMattingMethod method) {
    // The element passes its method before every frame. Without this early return the model would
    // start afresh each time and never get past its first frame.
    if (method == method_) return;
    method_ = method;
    configured_ = false;
    refiner_.Reset();
}

void TVXFrameMatting::SetLightCompensation(bool on) {
    if (on == lightCompensation_) return;
    lightCompensation_ = on;
    configured_ = false;
}

// The program's parameters for each method.
void TVXFrameMatting::Configure() {
    switch (method_) {
    case TVXMattingMethod::Mog:
        CheckPluginStatus(subtractor_->ConfigureMOG(200, 5, 0.7, 0.0), "ConfigureMOG");
        break;
    case TVXMattingMethod::Mog2:
        CheckPluginStatus(subtractor_->ConfigureMOG2(500, 16.0, ombrix::kOmbrixTrue),
                          "ConfigureMOG2");
        break;
    case TVXMattingMethod::Knn:
        CheckPluginStatus(subtractor_->ConfigureKNN(500, 400.0, ombrix::kOmbrixTrue),
                          "ConfigureKNN");
        break;
    case TVXMattingMethod::Gmg:
        CheckPluginStatus(subtractor_->ConfigureGMG(120, 0.8), "ConfigureGMG");
        break;
    }
    TOmbrixPtr<ombrix::TOmbrixLightCompensation> light;
    // Light compensation is an optional interface: a subtractor that does not offer it runs
    // without, and only a refused setting raises.
    if (subtractor_->QueryInterface(ombrix::IID_TOmbrixLightCompensation,
                                    reinterpret_cast<void**>(light.Put())) >= 0 &&
        light)
        CheckPluginStatus(light->SetLightCompensation(lightCompensation_ ? 1 : 0),
                          "SetLightCompensation");
    // Set last, so a throw above leaves the subtractor unconfigured and the next frame tries
    // again.
    configured_ = true;
    frameCount_ = 0;
}

void TVXFrameMatting::LoadBackground(const std::string& background) {
    background_.Set(background);
}

void TVXFrameMatting::Composite(TVXBitmap& frame, TVXBitmap& target) {
    TVXBitmap* source = &frame;
    // The background comes as vx24RGB, so grey and 32-bit frames are converted to that layout
    // before the merge.
    if (frame.PixelLayout() != vx24RGB) {
        if (!frame24_.PrepareForOverwrite(frame.Width(), frame.Height(), vx24RGB))
            throw EVXException(vxmBitmapUnavailable);
        ConvertPixelsInto(frame, frame24_);
        source = &frame24_;
    }
    // Fetched before the target is attached, because this call can raise and would otherwise leave
    // mergeProc_ pointing at the target.
    TVXBitmap& background = background_.For(*source);
    mergeProc_.AttachBitmap(&target);
    // The target takes the background and the frame over it in one pass.
    mergeProc_.MergeThroughMask(source, &mask_, &background);
    mergeProc_.AttachBitmap(nullptr);
}

void TVXFrameMatting::Matte(TVXBitmap& frame, TVXBitmap& target) {
    // The conversion writes whole pixels, so the mask must go into the fourth byte afterwards. The
    // pointer starts at byte 3 and moves on by 4: pixel 2 has its alpha at byte 11.
    ConvertPixelsInto(frame, target);
    const int width = target.Width();
    // The bands share no row (`last` is exclusive), so they need no locking among themselves.
    RunBands(target.Height(), BandCountFor(int64_t{width} * target.Height(), true),
             [&](int first, int last) {
                 for (int y = first; y < last; ++y) {
                     uint8_t* pixel = target.RowPointer(y) + 3;
                     const uint8_t* alpha = mask_.RowPointer(y);
                     for (int x = 0; x < width; ++x) pixel[4 * x] = alpha[x];
                 }
             });
}

void TVXFrameMatting::Process(const TVXFrameRows& input, TVXMattingOutput kind,
                              const TVXFrameRows& output) {
    if (input.layout != vx8g && input.layout != vx24RGB && input.layout != vx32RGB)
        throw EVXException(vxmUnsupportedPixelFormat);
    // All arguments are checked before the count or the model changes, so a refused call leaves
    // both as they were.
    if (output.width != input.width || output.height != input.height ||
        output.layout != MattingOutputLayout(kind))
        throw EVXException(vxmInvalidDestination);
    if (!configured_) Configure();
    ++frameCount_;
    // With 200 learning frames, frames 1 to 200 get -1.0 and frame 201 gets 0.0. With 0, even the
    // first frame does not train the model.
    lastRate_ = learningFrames_ < 0 || frameCount_ <= learningFrames_ ? -1.0 : 0.0;

    TVXBitmap& frame = Over(input, frame_, true);
    // Memory attached for this frame is let go on every way out.
    struct TDetach {
        TVXBitmap& holder;
        const TVXFrameRows& rows;
        // On the way out nothing is copied back, so after an exception rows in the holder's own
        // storage never reach the caller.
        ~TDetach() { Release(holder, rows, false); }
    } detachFrame{frame, input};
    {
        // The image shares the frame's pixels, so it lives in this inner scope and is released
        // before the frame's memory is let go.
        TOmbrixPtr<TOmbrixImage> image = ShareAsOmbrixImage(frame, false);
        if (!image) throw EVXException(vxmInvalidSource);
        TOmbrixPtr<TOmbrixImage> mask;
        CheckPluginStatus(subtractor_->ProcessFrame(image.Get(), lastRate_, mask.Put()),
                          "ProcessFrame");
        CopyFromOmbrixImage(mask_, mask.Get());
    }
    // Matte reads mask rows by the target's size without a check of its own, so a mask of another
    // size must stop here.
    if (mask_.Width() != input.width || mask_.Height() != input.height ||
        mask_.PixelLayout() != vx8g)
        throw EVXException(vxmInvalidSize);
    if (refine_) refiner_.Refine(mask_, &frame);

    TVXBitmap& target = Over(output, output_, false);
    TDetach detachTarget{target, output};
    switch (kind) {
    case TVXMattingOutput::Mask: ConvertPixelsInto(mask_, target); break;
    case TVXMattingOutput::Composite: Composite(frame, target); break;
    case TVXMattingOutput::Matte: Matte(frame, target); break;
    }
    // The copy back happens only on success. The detachTarget destructor then runs Release a
    // second time, without copying.
    Release(target, output, true);
}

} // namespace vistrel
