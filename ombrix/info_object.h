// TOmbrixInfo: one text, held for the object's life.
#pragma once

#include "ombrix/ref_counted.h"

#include <string>

namespace ombrix {

// Takes over one string at construction and lends it out as a C string; the pointer from Text
// leads into text_, so it must not be used after the object is gone.
class InfoObject final : public RefCounted<InfoObject, TOmbrixInfo> {
public:
    explicit InfoObject(std::string text)
        : text_(std::move(text)) {}

    Status Text(const char** text) override {
        if (!text) return kOmbrixPointer;
        *text = text_.c_str();
        return kOmbrixOk;
    }

private:
    friend class RefCounted<InfoObject, TOmbrixInfo>;
    ~InfoObject() = default;

    OMBRIX_INFO_RESERVED_SLOTS(OMBRIX_RESERVED_IMPL)

    std::string text_;
};

} // namespace ombrix
