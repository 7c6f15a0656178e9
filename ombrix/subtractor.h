// The background subtractor without its binary interface: configuration, frame
// checks and the method that does the work. Used by the module's subtractor object
// and directly by tests and benchmarks.
//
// Until a Configure call succeeds the subtractor runs MOG2 with its usual
// parameters (history 500, variance threshold 16, shadows on). Every successful
// Configure starts the model afresh; a failing one keeps the previous
// configuration and model. A frame of another size or channel count than the last
// one also starts the model afresh.
#pragma once

#include "ombrix/background_method.h"
#include "settings/ombrix_interfaces.h"

#include <variant>

namespace ombrix {

class Subtractor {
public:
    Subtractor();

    [[nodiscard]] Status ConfigureMOG(const MogParams& p);
    [[nodiscard]] Status ConfigureMOG2(const Mog2Params& p);
    [[nodiscard]] Status ConfigureKNN(const KnnParams& p);
    [[nodiscard]] Status ConfigureGMG(const GmgParams& p);

    // Writes the frame's mask. The rate must be finite and at most 1; negative rates
    // mean automatic. Frames need 1, 3 or 4 channels and a positive size.
    [[nodiscard]] Status Process(const FrameView& frame, double learningRate, const MaskView& mask);

    // Whether frames are judged under the light estimated against the model
    // (ombrix/light_compensation.h): on unless turned off; kept through configurations.
    void SetLightCompensation(bool on);
    [[nodiscard]] bool LightCompensation() const { return lightCompensation_; }

    // The current model's state bytes (empty before the first frame) and size.
    [[nodiscard]] std::vector<uint8_t> StateBytes() const;
    [[nodiscard]] size_t ModelBytes() const;

private:
    std::variant<MogParams, Mog2Params, KnnParams, GmgParams> params_;
    std::unique_ptr<BackgroundMethod> method_;
    int width_ = 0, height_ = 0, channels_ = 0;
    bool lightCompensation_ = true;
};

} // namespace ombrix
