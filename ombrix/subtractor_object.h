// TOmbrixBackgroundSubtractor over the Subtractor. ProcessFrame reads the frame
// through the image interface only, so images of any implementation serve; it
// needs 8-bit samples in 1, 3 or 4 channels, rows at least width x channels long. The same
// object answers TOmbrixLightCompensation.
#pragma once

#include "ombrix/ref_counted.h"
#include "ombrix/subtractor.h"

#include <vector>

namespace ombrix {

class SubtractorObject final : public RefCounted<SubtractorObject, TOmbrixBackgroundSubtractor>,
                               public TOmbrixLightCompensation {
    using Counted = RefCounted<SubtractorObject, TOmbrixBackgroundSubtractor>;

public:
    SubtractorObject() = default;

    Status QueryInterface(const TGuid& iid, void** object) override;
    uint32_t AddRef() override { return Counted::AddRef(); }
    uint32_t Release() override { return Counted::Release(); }

    Status ConfigureMOG(int32_t history, int32_t mixtures, double backgroundRatio,
                        double noiseSigma) override;
    Status ConfigureMOG2(int32_t history, double varThreshold, int32_t detectShadows) override;
    Status ConfigureKNN(int32_t history, double dist2Threshold, int32_t detectShadows) override;
    Status ConfigureGMG(int32_t initializationFrames, double decisionThreshold) override;
    Status ProcessFrame(TOmbrixImage* image, double learningRate, TOmbrixImage** mask) override;
    Status SetLightCompensation(int32_t enabled) override;

private:
    friend class RefCounted<SubtractorObject, TOmbrixBackgroundSubtractor>;
    ~SubtractorObject() = default;

    OMBRIX_SUBTRACTOR_RESERVED_SLOTS(OMBRIX_RESERVED_IMPL)

    Subtractor subtractor_;
    std::vector<const uint8_t*> rows_;
};

} // namespace ombrix
