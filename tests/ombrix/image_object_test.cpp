// Images: layouts per element type, wrapping without copying, filling from blocks
// in both row orders, the alpha image, and the checks at the border.
#include "ombrix/library_object.h"
#include "ombrix/ref_counted.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace ombrix;

namespace {

// Every test gets a library of its own, and the images it makes are held by Ref, which gives back
// their references when the test ends, even after a failed ASSERT.
class ImageTest : public ::testing::Test {
protected:
    // The Ref takes over the reference that NewImage hands out and adds none, so a new image's
    // count is 1, which ReferenceCountsAndInterfaces relies on. On failure the test is marked
    // failed but goes on, and the result may then be null.
    Ref<TOmbrixImage> Make(int32_t w, int32_t h, uint32_t type, int32_t channels) {
        TOmbrixImage* image = nullptr;
        EXPECT_EQ(library_->NewImage(w, h, type, channels, &image), kOmbrixOk);
        return Ref<TOmbrixImage>(image);
    }
    // The version text given here is the one ReferenceCountsAndInterfaces reads back through
    // QueryInfo.
    Ref<TOmbrixLibrary> library_{NewLibrary("10.0.0.0")};
};

TEST_F(ImageTest, NewImageLaysOutRowsPerElementType) {
    // Rows are expected without padding: 5 pixels of 3 channels take 15 bytes at 8 bits and 30 at
    // 16. Bit rows round up to whole bytes, so 9 pixels need 2 bytes and 8 need 1.
    struct Case {
        int32_t w, h;
        uint32_t type;
        int32_t channels, rowBytes;
    } cases[] = {
        {5, 2, kElementU8, 3, 15},  {5, 2, kElementU8, 4, 20}, {5, 2, kElementU16, 3, 30},
        {5, 2, kElementF32, 1, 20}, {9, 2, kElementBit, 1, 2}, {8, 1, kElementBit, 1, 1},
        {0, 0, kElementU8, 0, 0},   {0, 7, kElementU8, 3, 0},
    };
    for (const Case& c : cases) {
        Ref<TOmbrixImage> image = Make(c.w, c.h, c.type, c.channels);
        ASSERT_NE(image.get(), nullptr) << c.w << "x" << c.h << " type " << c.type;
        // The starting values match no expected result, so a getter that reports success without
        // writing is caught.
        int32_t w = -1, h = -1, channels = -1, rowBytes = -1;
        uint32_t type = 77;
        ASSERT_EQ(image->ImageWidth(&w), kOmbrixOk);
        ASSERT_EQ(image->ImageHeight(&h), kOmbrixOk);
        ASSERT_EQ(image->ImageChannels(&channels), kOmbrixOk);
        ASSERT_EQ(image->ImageElementType(&type), kOmbrixOk);
        ASSERT_EQ(image->ImageRowBytes(&rowBytes), kOmbrixOk);
        // One zero side empties both: 0 x 7 reads back as 0 x 0, while the channels and the type
        // stay as asked.
        const bool empty = c.w == 0 || c.h == 0;
        EXPECT_EQ(w, empty ? 0 : c.w);
        EXPECT_EQ(h, empty ? 0 : c.h);
        EXPECT_EQ(channels, c.channels);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(rowBytes, c.rowBytes);
        if (empty) continue;
        // New pixels start at zero.
        void* last = nullptr;
        // The last row is the one that would show pixel memory that was too short or only partly
        // cleared.
        ASSERT_EQ(image->ImageRow(c.h - 1, &last), kOmbrixOk);
        EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(last),
                                       static_cast<uint8_t*>(last) + rowBytes),
                  std::vector<uint8_t>(rowBytes, 0));
    }
}

TEST_F(ImageTest, RefusesBadLayoutsAndNullResults) {
    // In turn: negative sides, an unknown element type, channel counts outside 1 to 4, bits with
    // more than one channel, and a row of 2^30 x 4 x 4 = 2^34 bytes, too long for the 32-bit row
    // size.
    struct Case {
        int32_t w, h;
        uint32_t type;
        int32_t channels;
    } cases[] = {
        {-1, 2, kElementU8, 1}, {2, -1, kElementU8, 1},       {2, 2, 7, 1},
        {2, 2, kElementU8, 0},  {2, 2, kElementU8, 5},        {2, 2, kElementU8, -3},
        {2, 2, kElementBit, 3}, {1 << 30, 1, kElementF32, 4},
    };
    for (const Case& c : cases) {
        // A non-null starting value, never followed, shows that a refused call clears the result
        // instead of leaving it as it was.
        TOmbrixImage* image = reinterpret_cast<TOmbrixImage*>(&library_);
        EXPECT_EQ(library_->NewImage(c.w, c.h, c.type, c.channels, &image), kOmbrixInvalidArg)
            << c.w << "x" << c.h << " type " << c.type << " channels " << c.channels;
        EXPECT_EQ(image, nullptr);
    }
    EXPECT_EQ(library_->NewImage(2, 2, kElementU8, 1, nullptr), kOmbrixPointer);
    TOmbrixImage* huge = nullptr;
    // The layout itself is valid here, with rows of 1 MiB, but the whole needs 2^37 bytes, so the
    // refusal is for memory and not for the arguments.
    EXPECT_EQ(library_->NewImage(1 << 20, 1 << 17, kElementU8, 1, &huge), kOmbrixOutOfMemory);
    EXPECT_EQ(huge, nullptr);

    Ref<TOmbrixImage> image = Make(3, 2, kElementU8, 1);
    // The pointer starts as its own address, only to be non-null before the refused call.
    void* row = &row;
    // Two rows have indices 0 and 1, so 2 is the first one past the end.
    EXPECT_EQ(image->ImageRow(2, &row), kOmbrixInvalidArg);
    EXPECT_EQ(row, nullptr);
    EXPECT_EQ(image->ImageRow(-1, &row), kOmbrixInvalidArg);
    EXPECT_EQ(image->ImageRow(0, nullptr), kOmbrixPointer);
    EXPECT_EQ(image->ImageWidth(nullptr), kOmbrixPointer);
    EXPECT_EQ(image->HasAlphaImage(nullptr), kOmbrixPointer);
    EXPECT_EQ(image->SetImageDpi(-72), kOmbrixInvalidArg);
    EXPECT_EQ(image->SetImageDpi(96), kOmbrixOk);
}

TEST_F(ImageTest, WrappedImageSharesTheCallersPixels) {
    // Rows of 3 pixels x 3 channels, padded to 12 bytes.
    std::vector<uint8_t> pixels(12 * 4, 5);
    TOmbrixImage* raw = nullptr;
    ASSERT_EQ(library_->WrapPixels(3, 4, kElementU8, 3, 12, pixels.data(), &raw), kOmbrixOk);
    Ref<TOmbrixImage> image(raw);
    int32_t rowBytes = 0;
    ASSERT_EQ(image->ImageRowBytes(&rowBytes), kOmbrixOk);
    EXPECT_EQ(rowBytes, 12);
    for (int32_t y = 0; y < 4; ++y) {
        void* row = nullptr;
        ASSERT_EQ(image->ImageRow(y, &row), kOmbrixOk);
        EXPECT_EQ(row, pixels.data() + 12 * y);
    }
    // Writes go both ways: no copy sits in between.
    pixels[12 * 2 + 4] = 99;
    void* row = nullptr;
    ASSERT_EQ(image->ImageRow(2, &row), kOmbrixOk);
    EXPECT_EQ(static_cast<uint8_t*>(row)[4], 99);
    // Only the first byte is 1. The block's rows are packed at 9 bytes while the image's are 12
    // apart, so the fill has to step through the two at different strides.
    const uint8_t block[2 * 9 * 4] = {1};
    ASSERT_EQ(image->FillFromPixels(kElementU8, 3, 9, block, kOmbrixTrue), kOmbrixOk);
    EXPECT_EQ(pixels[0], 1);
    EXPECT_EQ(pixels[9], 5) << "the row padding stays the caller's";

    // Three pixels of 3 channels need 9 bytes, so a stride of 8 is too short. A negative stride is
    // refused too, and so is a zero width, which NewImage accepts.
    struct Case {
        int32_t w, h, channels, rowBytes;
        Status status;
    } bad[] = {
        {3, 4, 3, 8, kOmbrixInvalidArg},   {0, 4, 3, 12, kOmbrixInvalidArg},
        {3, -1, 3, 12, kOmbrixInvalidArg}, {3, 4, 2, -12, kOmbrixInvalidArg},
        {3, 4, 0, 12, kOmbrixInvalidArg},
    };
    for (const Case& c : bad) {
        // Set again for each case, since the case before has left it null.
        raw = reinterpret_cast<TOmbrixImage*>(&library_);
        EXPECT_EQ(
            library_->WrapPixels(c.w, c.h, kElementU8, c.channels, c.rowBytes, pixels.data(), &raw),
            c.status)
            << c.w << "x" << c.h << " rowBytes " << c.rowBytes;
        EXPECT_EQ(raw, nullptr);
    }
    EXPECT_EQ(library_->WrapPixels(3, 4, kElementU8, 3, 12, nullptr, &raw), kOmbrixPointer);
    EXPECT_EQ(library_->WrapPixels(3, 4, kElementU8, 3, 12, pixels.data(), nullptr),
              kOmbrixPointer);
}

TEST_F(ImageTest, FillFromPixelsTakesBothRowOrders) {
    // A 16-bit block of 3 rows of 2 pixels, rows 8 bytes apart (4 bytes of padding).
    const uint16_t block[3][4] = {
        {1, 2, 0xFFFF, 0xFFFF}, {3, 4, 0xFFFF, 0xFFFF}, {5, 6, 0xFFFF, 0xFFFF}};
    // kOmbrixTrue says the block's first row is the top one, 0 that it is the bottom one.
    for (int32_t topDown : {kOmbrixTrue, 0}) {
        Ref<TOmbrixImage> image = Make(2, 3, kElementU16, 1);
        ASSERT_EQ(image->FillFromPixels(kElementU16, 1, 8, block, topDown), kOmbrixOk);
        for (int32_t y = 0; y < 3; ++y) {
            void* row = nullptr;
            ASSERT_EQ(image->ImageRow(y, &row), kOmbrixOk);
            // Bottom-up, image row 0 comes from block row 2, the values 5 and 6.
            const int source = topDown ? y : 2 - y;
            // Four bytes are the two 16-bit pixels of a row. A fill that ignored the 8-byte stride
            // would bring in the 0xFFFF padding and fail here.
            EXPECT_EQ(std::memcmp(row, block[source], 4), 0)
                << "row " << y << " topDown " << topDown;
        }
    }
    Ref<TOmbrixImage> image = Make(2, 3, kElementU16, 1);
    // A fill converts nothing: the element type and the channels must be the image's own, and a
    // stride of 3 is below the 4 bytes a row needs.
    EXPECT_EQ(image->FillFromPixels(kElementU8, 1, 8, block, 1), kOmbrixInvalidArg);
    EXPECT_EQ(image->FillFromPixels(kElementU16, 3, 8, block, 1), kOmbrixInvalidArg);
    EXPECT_EQ(image->FillFromPixels(kElementU16, 1, 3, block, 1), kOmbrixInvalidArg);
    EXPECT_EQ(image->FillFromPixels(kElementU16, 1, 8, nullptr, 1), kOmbrixPointer);
    Ref<TOmbrixImage> empty = Make(0, 0, kElementU8, 0);
    // With no pixels to copy, a null block and a zero stride are accepted.
    EXPECT_EQ(empty->FillFromPixels(kElementU8, 0, 0, nullptr, 1), kOmbrixOk);
}

TEST_F(ImageTest, AlphaImageIsAttachedOnFirstRequest) {
    Ref<TOmbrixImage> image = Make(4, 2, kElementU8, 4);
    int32_t has = -5;
    ASSERT_EQ(image->HasAlphaImage(&has), kOmbrixOk);
    EXPECT_EQ(has, 0) << "four channels alone attach no alpha image";

    TOmbrixImage* alpha = nullptr;
    ASSERT_EQ(image->AlphaImage(&alpha), kOmbrixOk);
    // Keeps the reference that the request handed out, which the end of this test depends on.
    Ref<TOmbrixImage> held(alpha);
    ASSERT_EQ(image->HasAlphaImage(&has), kOmbrixOk);
    EXPECT_EQ(has, kOmbrixTrue);
    int32_t w = 0, h = 0, channels = 0;
    ASSERT_EQ(alpha->ImageWidth(&w), kOmbrixOk);
    ASSERT_EQ(alpha->ImageHeight(&h), kOmbrixOk);
    ASSERT_EQ(alpha->ImageChannels(&channels), kOmbrixOk);
    // One number checks three values: width 4, height 2 and 1 channel give 421.
    EXPECT_EQ(w * 100 + h * 10 + channels, 421);
    void* row = nullptr;
    ASSERT_EQ(alpha->ImageRow(1, &row), kOmbrixOk);
    EXPECT_EQ(static_cast<uint8_t*>(row)[3], 255) << "a new alpha image is opaque";

    TOmbrixImage* again = nullptr;
    ASSERT_EQ(image->AlphaImage(&again), kOmbrixOk);
    EXPECT_EQ(again, alpha);
    // The second request returns the same image with a further reference, which has to be given
    // back.
    again->Release();
    TOmbrixImage* nested = reinterpret_cast<TOmbrixImage*>(&has);
    // An alpha image cannot have one of its own, and the failed request clears the result.
    EXPECT_EQ(alpha->AlphaImage(&nested), kOmbrixFail);
    EXPECT_EQ(nested, nullptr);

    // The alpha image outlives its owner while someone holds it.
    image.take()->Release();
    // take() emptied the Ref before the release, so the owner is not released twice; from here on
    // only `held` keeps these pixels alive.
    ASSERT_EQ(alpha->ImageRow(0, &row), kOmbrixOk);
    EXPECT_EQ(static_cast<uint8_t*>(row)[0], 255);
}

TEST_F(ImageTest, ReferenceCountsAndInterfaces) {
    Ref<TOmbrixImage> image = Make(1, 1, kElementU8, 1);
    EXPECT_EQ(image->AddRef(), 2u);
    EXPECT_EQ(image->Release(), 1u);
    void* base = nullptr;
    // A successful query adds a reference, so the Release after it brings the count back to 1, not
    // to 0.
    ASSERT_EQ(image->QueryInterface(IID_TUnknown, &base), kOmbrixOk);
    EXPECT_EQ(base, static_cast<TOmbrixBase*>(image.get()));
    EXPECT_EQ(image->Release(), 1u);
    EXPECT_EQ(image->QueryInterface(IID_TOmbrixBase, nullptr), kOmbrixPointer);

    TOmbrixInfo* info = nullptr;
    ASSERT_EQ(library_->QueryInfo(kInfoVersion, &info), kOmbrixOk);
    const char* text = nullptr;
    ASSERT_EQ(info->Text(&text), kOmbrixOk);
    EXPECT_STREQ(text, "10.0.0.0");
    EXPECT_EQ(info->Text(nullptr), kOmbrixPointer);
    // This was the only reference, so the object is gone after this call; the null check on Text
    // has to come before it.
    EXPECT_EQ(info->Release(), 0u);
    EXPECT_EQ(library_->QueryInfo(kInfoVersion, nullptr), kOmbrixPointer);
    EXPECT_EQ(library_->NewSubtractor(nullptr), kOmbrixPointer);
}

} // namespace
