/*
 * Checks that message numbers turn into the right text, alone, with a detail value and inside an
 * exception.
 */
#include "settings/errors.h"

#include <gtest/gtest.h>

using namespace vistrel;

TEST(Errors, MessageTableFillsTheDetailValue) {
    // A number without a text of its own falls back to "Unexpected Error" with the detail: 0 with
    // 11035 gives #11035, while 23 without a detail gives #999.
    struct Case {
        int number, value;
        const char* text;
    } cases[] = {
        {vxmReadError, kNoDetail, "Read Error"},
        {vxmInvalidSize, kNoDetail, "Invalid Size"},
        {vxmIndexOutOfBounds, 12, "Index out of bounds (12)"},
        {vxmFormatNotSupportedForOperation, kNoDetail, "Pixel format not supported for operation"},
        {vxmInvalidPointCount, 3, "Invalid point count (Expected 3)"},
        {0, 11035, "Unexpected Error (#11035)"},
        {23, kNoDetail, "Unexpected Error (#999)"},
        {-4, 7, "Unexpected Error (#7)"},
    };
    for (const Case& c : cases) EXPECT_EQ(VXMessage(c.number, c.value), c.text) << c.number;
}

TEST(Errors, ExceptionCarriesTheTextAndTheCodeForm) {
    try {
        throw EVXException(vxmInvalidSource);
    } catch (const EVXException& e) {
        EXPECT_STREQ(e.what(), "Invalid Source");
    }
    EXPECT_EQ(WithCode("Read Error", 60), "Read Error (60)");
}
