// The core codec interfaces of the built module, called through raw vtable positions as
// a foreign caller would: root, error manager, decompressor and marker, over a stream
// provider implemented here.
#include "settings/vxlib_interfaces.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace ombrix;

namespace {

using Bytes = std::vector<uint8_t>;

std::string BinFolder() {
    return MATTECAST_BIN_DIR;
}

// Reads the table pointer from the object's first word and calls the entry at that position,
// passing the object itself as the first argument. The function type is built from the argument
// types exactly as written and nothing is converted, so callers spell out int32_t{2} or cast to
// the interface pointer. A wrong type or position compiles all the same and calls through the
// wrong signature.
template <class R = Status, class... A> R Slot(void* object, int slot, A... args) {
    void** table = *static_cast<void***>(object);
    return reinterpret_cast<R (*)(void*, A...)>(table[slot])(object, args...);
}

// Position 2 follows QueryInterface and AddRef. It returns the count left after the release, which
// the tests use to see who still holds an object.
uint32_t ReleaseRaw(void* object) {
    return Slot<uint32_t>(object, 2);
}

// A 24 x 16 YCbCr JPEG with a comment, in memory.
Bytes SmallJpeg() {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    // The error handler has to be in place before jpeg_create_compress, which already reports its
    // failures through it.
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // Starting from a null buffer makes libjpeg allocate one and replace it as the data grows. out
    // and size are final only after jpeg_finish_compress, and the buffer is then ours to free.
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = 24, c.image_height = 16, c.input_components = 3, c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    // Set after jpeg_set_defaults, which would overwrite the density. The two values differ so
    // that a swap of X and Y shows up in the decode test.
    c.density_unit = 1, c.X_density = 300, c.Y_density = 150;
    jpeg_start_compress(&c, TRUE);
    const char comment[] = "hello";
    // Extra markers must come after jpeg_start_compress and before the first scanline. Length 5
    // leaves out the string's closing zero.
    jpeg_write_marker(&c, JPEG_COM, reinterpret_cast<const JOCTET*>(comment), 5);
    Bytes row(24 * 3);
    for (int y = 0; y < 16; ++y) {
        // One flat colour survives lossy coding and half-size scaling nearly unchanged, so the
        // decode test can compare pixels within 3.
        for (int x = 0; x < 24; ++x) row[3 * x] = 200, row[3 * x + 1] = 40, row[3 * x + 2] = 10;
        JSAMPROW p = row.data();
        jpeg_write_scanlines(&c, &p, 1);
    }
    jpeg_finish_compress(&c);
    Bytes bytes(out, out + size);
    jpeg_destroy_compress(&c);
    std::free(out);
    return bytes;
}

// A provider over bytes; `fail` makes every read fail as a broken stream would.
class BytesProvider final : public TVXStreamProvider {
public:
    explicit BytesProvider(Bytes b, bool fail = false)
        : bytes_(std::move(b))
        , fail_(fail) {}
    Status QueryInterface(const TGuid&, void** object) override {
        *object = nullptr;
        return kOmbrixNoInterface;
    }
    // The count is only kept, and reaching zero deletes nothing. A test can therefore hold the
    // provider on its stack and read refs after the module has let go.
    uint32_t AddRef() override { return ++refs; }
    uint32_t Release() override { return --refs; }
    Status ProviderSize(int64_t* size) override {
        *size = static_cast<int64_t>(bytes_.size());
        return kOmbrixOk;
    }
    // The offset counts from the start of the bytes, whatever the origin argument says. It must
    // lie between 0 and the size, because ProviderRead subtracts the position from the size
    // without a sign.
    Status ProviderSeek(int64_t offset, int32_t) override {
        pos_ = static_cast<size_t>(offset);
        return kOmbrixOk;
    }
    Status ProviderPosition(int64_t* p) override {
        *p = static_cast<int64_t>(pos_);
        return kOmbrixOk;
    }
    Status ProviderRead(void* buffer, int64_t count, int64_t* done) override {
        // Counted before the failure check, so a test can tell that a failing provider was really
        // asked.
        ++reads;
        *done = 0;
        if (fail_) return kOmbrixUnexpected;
        // A request past the end is cut to what is left: with 3 bytes and a request for 100, the
        // first call gives 3 and the next gives 0. Both return kOmbrixOk, so the end of the data
        // shows only in the count.
        const size_t n = std::min(static_cast<size_t>(count), bytes_.size() - pos_);
        if (n > 0) std::memcpy(buffer, bytes_.data() + pos_, n);
        pos_ += n;
        *done = static_cast<int64_t>(n);
        return kOmbrixOk;
    }
    Status ProviderWrite(const void*, int64_t, int64_t* done) override {
        *done = 0;
        return kOmbrixOk;
    }
    Status ProviderReadByte(int32_t* v) override {
        *v = pos_ < bytes_.size() ? bytes_[pos_++] : -1;
        return kOmbrixOk;
    }
    Status ProviderAtEnd(int32_t* atEnd) override {
        *atEnd = pos_ == bytes_.size() ? -1 : 0;
        return kOmbrixOk;
    }
    uint32_t refs = 1;
    int reads = 0;

private:
    Bytes bytes_;
    size_t pos_ = 0;
    bool fail_;
};

// Calls a getter that fills one int32_t. The odd starting value exposes a getter that reports
// success without writing anything.
int32_t Int(void* object, int slot) {
    int32_t v = -12345;
    EXPECT_EQ(Slot(object, slot, &v), kOmbrixOk) << slot;
    return v;
}

class VXLibModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // RTLD_NOW resolves the module's functions at load, so an unresolved one fails here and
        // not in the middle of a test.
        handle_ = dlopen((BinFolder() + "/ombrix.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
        auto create = reinterpret_cast<TVXLibCreateFn>(dlsym(handle_, kVXLibCreateExport));
        ASSERT_NE(create, nullptr);
        create(&root_);
        ASSERT_NE(root_, nullptr);
    }
    // Also runs when an assertion in SetUp failed, hence both checks. The root goes before dlclose
    // because its code lives in the module, and a count of 0 shows that no reference to it was
    // left over.
    void TearDown() override {
        if (root_) {
            EXPECT_EQ(ReleaseRaw(root_), 0u);
        }
        if (handle_) dlclose(handle_);
    }

    // A decompressor with its error manager attached, created and reading `provider`.
    void* Decompressor(BytesProvider& provider, void** errors) {
        void* stream = nullptr;
        void* decoder = nullptr;
        EXPECT_EQ(Slot(root_, 14, static_cast<TVXStreamProvider*>(&provider), &stream), kOmbrixOk);
        EXPECT_EQ(Slot(root_, 15, errors), kOmbrixOk);
        EXPECT_EQ(Slot(root_, 16, &decoder), kOmbrixOk);
        // The error manager must be attached before position 7 creates the decompressor, which is
        // refused without one. The caller gets a reference to both objects and has to release
        // both, and the provider must outlive the decompressor.
        EXPECT_EQ(Slot(decoder, 6, *errors), kOmbrixOk);
        EXPECT_EQ(Slot(decoder, 7), kOmbrixOk);
        EXPECT_EQ(Slot(decoder, 9, stream, kVXLibSourceBufferSize), kOmbrixOk);
        EXPECT_EQ(ReleaseRaw(stream), 1u); // the decompressor keeps it
        return decoder;
    }

    void* handle_ = nullptr;
    TVXLib* root_ = nullptr;
};

TEST_F(VXLibModuleTest, RootSlots) {
    void* info = nullptr;
    EXPECT_EQ(Slot(root_, 7, int32_t{2}, &info), kOmbrixInvalidArg);
    ASSERT_EQ(Slot(root_, 7, int32_t{kInfoVersion}, &info), kOmbrixOk);
    const char* text = nullptr;
    ASSERT_EQ(Slot(info, 12, &text), kOmbrixOk);
    EXPECT_STREQ(text, "10.0.0.0");
    EXPECT_EQ(ReleaseRaw(info), 0u);
    for (int reserved : {3, 4, 5, 6, 8, 9, 10, 11, 12, 13})
        EXPECT_EQ(Slot(root_, reserved), kOmbrixNotImplemented) << reserved;

    // The stream object holds the provider until it goes.
    BytesProvider provider(Bytes{});
    void* stream = nullptr;
    ASSERT_EQ(Slot(root_, 14, static_cast<TVXStreamProvider*>(&provider), &stream), kOmbrixOk);
    // One reference is the test's own and one belongs to the stream object.
    EXPECT_EQ(provider.refs, 2u);
    EXPECT_EQ(ReleaseRaw(stream), 0u);
    EXPECT_EQ(provider.refs, 1u);
    EXPECT_EQ(Slot(root_, 14, static_cast<TVXStreamProvider*>(nullptr), &stream), kOmbrixPointer);
}

// One whole decode through positions 6 to 31 of the decompressor and the marker and
// error manager positions.
TEST_F(VXLibModuleTest, DecompressorMarkerAndErrorManagerSlots) {
    BytesProvider provider(SmallJpeg());
    void* errors = nullptr;
    void* decoder = Decompressor(provider, &errors);
    for (void* object : {decoder, errors})
        for (int reserved : {3, 4, 5}) EXPECT_EQ(Slot(object, reserved), kOmbrixNotImplemented);

    // Asked for before the header is read, since libjpeg skips comments it was not told to keep.
    // The limit of 65535 is large enough to keep this one whole.
    EXPECT_EQ(Slot(decoder, 11, int32_t{JPEG_COM}, int32_t{65535}), kOmbrixOk);
    ASSERT_EQ(Slot(decoder, 10, int32_t{kOmbrixTrue}), kOmbrixOk);
    EXPECT_EQ(Int(decoder, 27), 24);
    EXPECT_EQ(Int(decoder, 28), 16);
    EXPECT_EQ(Int(decoder, 21), JCS_YCbCr);
    EXPECT_EQ(Int(decoder, 23), 1);
    EXPECT_EQ(Int(decoder, 24), 300);
    EXPECT_EQ(Int(decoder, 25), 150);
    EXPECT_EQ(Int(decoder, 26), 0);
    EXPECT_EQ(Int(decoder, 31), 0);

    void* marker = nullptr;
    ASSERT_EQ(Slot(decoder, 30, &marker), kOmbrixOk);
    ASSERT_NE(marker, nullptr);
    for (int reserved : {3, 4, 5}) EXPECT_EQ(Slot(marker, reserved), kOmbrixNotImplemented);
    EXPECT_EQ(Int(marker, 6), JPEG_COM);
    EXPECT_EQ(Int(marker, 8), 5);
    const uint8_t* data = nullptr;
    ASSERT_EQ(Slot(marker, 7, &data), kOmbrixOk);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), 5), "hello");
    // Starts as a non-null pointer, so the null found afterwards must have been written by the
    // call: this is the last marker.
    void* next = &data;
    EXPECT_EQ(Slot(marker, 9, &next), kOmbrixOk);
    EXPECT_EQ(next, nullptr);

    EXPECT_EQ(Slot(decoder, 19, int32_t{JCS_RGB}), kOmbrixOk);
    EXPECT_EQ(Int(decoder, 20), JCS_RGB);
    EXPECT_EQ(Slot(decoder, 19, int32_t{9}), kOmbrixInvalidArg);
    EXPECT_EQ(Slot(decoder, 22, int32_t{3}), kOmbrixInvalidArg);
    EXPECT_EQ(Slot(decoder, 22, int32_t{JDCT_ISLOW}), kOmbrixOk);
    EXPECT_EQ(Slot(decoder, 29, int32_t{1}, int32_t{0}), kOmbrixInvalidArg);
    // Scaling by 1/2 must be set before position 12 starts the decode. It turns the 24 x 16 image
    // into the 12 x 8 checked below, with 3 bytes per pixel.
    EXPECT_EQ(Slot(decoder, 29, int32_t{1}, int32_t{2}), kOmbrixOk);
    ASSERT_EQ(Slot(decoder, 12), kOmbrixOk);
    EXPECT_EQ(Int(decoder, 13), 12);
    EXPECT_EQ(Int(decoder, 14), 8);
    EXPECT_EQ(Int(decoder, 15), 3);
    EXPECT_EQ(Int(decoder, 16), 0);
    std::vector<uint8_t> rows(8 * 12 * 3);
    std::vector<uint8_t*> pointers;
    for (int y = 0; y < 8; ++y) pointers.push_back(rows.data() + y * 12 * 3);
    int32_t done = 0;
    ASSERT_EQ(Slot(decoder, 17, pointers.data(), int32_t{8}, &done), kOmbrixOk);
    EXPECT_GE(done, 1);
    // One call may deliver fewer rows than asked for. Position 16 gives the rows done so far, so
    // after 2 rows the next call writes through pointers[2].
    while (Int(decoder, 16) < 8) {
        uint8_t** rest = pointers.data() + Int(decoder, 16);
        ASSERT_EQ(Slot(decoder, 17, rest, int32_t{1}, &done), kOmbrixOk);
    }
    // Red 200, green 40, blue 10 comes blue first.
    EXPECT_NEAR(rows[0], 10, 3);
    EXPECT_NEAR(rows[1], 40, 3);
    EXPECT_NEAR(rows[2], 200, 3);
    ASSERT_EQ(Slot(decoder, 18), kOmbrixOk);
    EXPECT_EQ(Int(errors, 6), 0);
    EXPECT_EQ(Int(errors, 7), 0);

    // The marker's data went with the finished decode: it says so instead of reading it.
    EXPECT_EQ(Slot(marker, 7, &data), kOmbrixUnexpected);
    // The marker object outlives its data and is still released by its holder.
    EXPECT_EQ(ReleaseRaw(marker), 0u);
    EXPECT_EQ(Slot(decoder, 8), kOmbrixOk);
    EXPECT_EQ(Slot(decoder, 10, int32_t{kOmbrixTrue}), kOmbrixUnexpected);
    // The decompressor goes first because it holds the error manager and the stream. Only then can
    // the error manager reach 0 and the provider fall back to the test's single reference.
    EXPECT_EQ(ReleaseRaw(decoder), 0u);
    EXPECT_EQ(ReleaseRaw(errors), 0u);
    EXPECT_EQ(provider.refs, 1u);
}

// Decoder failures come back as statuses carrying libjpeg's code; a failing provider
// ends the data with a warning; calls out of order are refused.
TEST_F(VXLibModuleTest, FailuresBecomeStatuses) {
    struct Case {
        const char* fault;
        Bytes bytes;
        bool failProvider;
        int code; // libjpeg's message code of the failure
    };
    // All three fail alike at the start of the image: the first two bytes must be FF D8, and
    // neither other text nor missing data supplies them. A failing provider therefore ends like an
    // empty one.
    const std::vector<Case> cases = {
        {"not a JPEG", Bytes{'a', 'b', 'c'}, false, JERR_NO_SOI},
        {"provider fails", SmallJpeg(), true, JERR_NO_SOI},
        {"empty", Bytes{}, false, JERR_NO_SOI},
    };
    for (const Case& c : cases) {
        BytesProvider provider(c.bytes, c.failProvider);
        void* errors = nullptr;
        void* decoder = Decompressor(provider, &errors);
        // The status is negative and carries libjpeg's message code, which VXLibDecoderCode takes
        // out again.
        const Status s = Slot(decoder, 10, int32_t{kOmbrixTrue});
        EXPECT_LT(s, 0) << c.fault;
        EXPECT_EQ(VXLibDecoderCode(s), c.code) << c.fault;
        EXPECT_GT(provider.reads, 0) << c.fault;
        EXPECT_EQ(ReleaseRaw(decoder), 0u);
        EXPECT_EQ(ReleaseRaw(errors), 0u);
    }

    // Truncated inside the scan: the synthetic end marker lets the decode finish with a
    // warning, as libjpeg does with a premature end of data.
    Bytes truncated = SmallJpeg();
    // The end marker is 2 bytes, so 4 bytes of scan data go with it.
    truncated.resize(truncated.size() - 6); // the end marker and the last scan bytes
    BytesProvider provider(truncated);
    void* errors = nullptr;
    void* decoder = Decompressor(provider, &errors);
    ASSERT_EQ(Slot(decoder, 10, int32_t{kOmbrixTrue}), kOmbrixOk);
    ASSERT_EQ(Slot(decoder, 12), kOmbrixOk);
    // No scaling is set here, so a row is the full 24 pixels. Each row overwrites the last, as
    // only the warnings matter.
    std::vector<uint8_t> row(24 * 3);
    uint8_t* p = row.data();
    int32_t done = 0;
    while (Int(decoder, 16) < 16) ASSERT_EQ(Slot(decoder, 17, &p, int32_t{1}, &done), kOmbrixOk);
    EXPECT_EQ(Slot(decoder, 18), kOmbrixOk);
    EXPECT_GT(Int(errors, 6), 0);
    EXPECT_NE(Int(errors, 7), 0); // the last warning's code
    EXPECT_EQ(ReleaseRaw(decoder), 0u);
    EXPECT_EQ(ReleaseRaw(errors), 0u);

    // Out of order: no error manager, or not created yet.
    void* lone = nullptr;
    // A decompressor with nothing attached refuses creation and start, and a null error manager is
    // an invalid argument. It can still be released.
    ASSERT_EQ(Slot(root_, 16, &lone), kOmbrixOk);
    EXPECT_EQ(Slot(lone, 7), kOmbrixUnexpected);
    EXPECT_EQ(Slot(lone, 12), kOmbrixUnexpected);
    EXPECT_EQ(Slot(lone, 6, static_cast<void*>(nullptr)), kOmbrixInvalidArg);
    EXPECT_EQ(ReleaseRaw(lone), 0u);
}

} // namespace
