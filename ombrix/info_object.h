// TOmbrixInfo: one text, held for the object's life.
#pragma once

#include "ombrix/ref_counted.h"

#include <string>

namespace ombrix {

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

    OMBRIX_RESERVED_IMPL(3)
    OMBRIX_RESERVED_IMPL(4)
    OMBRIX_RESERVED_IMPL(5)
    OMBRIX_RESERVED_IMPL(6)
    OMBRIX_RESERVED_IMPL(7)
    OMBRIX_RESERVED_IMPL(8)
    OMBRIX_RESERVED_IMPL(9)
    OMBRIX_RESERVED_IMPL(10)
    OMBRIX_RESERVED_IMPL(11)

    std::string text_;
};

} // namespace ombrix
