// The plug-in JPEG engine (TVXLibJPEG over the built ombrix.so) against the native engine:
// the same pixels and parameters for real and hand-made files, the same outcome for bad
// input, and the stream provider it hands to the plug-in.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "io/io_params.h"
#include "io/jpeg_reader.h"
#include "io/progress.h"
#include "io/stream_provider.h"
#include "io/vx_stream.h"
#include "jpeg_test_support.h"
#include "settings/errors.h"
#include "settings/global_settings.h"
#include "settings/plugin_loaders.h"

namespace vistrel {
namespace {

using namespace vistrel::test;

struct Result {
    int rows = 0;
    bool aborted = false;
    TVXBitmap bitmap;
    TIOParams params;
};

// The tests fill this by position, so the order of the fields matters: {false, false,
// ioJPEG_Quarter} sets the first three and leaves dct at ioJPEG_ISlow.
struct Options {
    bool nativeLayout = false;
    bool keepYCbCr = false;
    TIOJPEGScale scale = ioJPEG_FullSize;
    TIOJPEGDctMethod dct = ioJPEG_ISlow;
};

// Reads `bytes` (or the file) with one engine.
void ReadWith(TVXImagingEngine engine, TVXStream& s, Result& r, const Options& o) {
    // The engine is picked through the global settings, not through an argument, and the choice
    // outlasts the call. The fixture's TearDown puts the earlier engine back.
    VXGlobalSettings().SetJPEGEngine(engine);
    std::atomic<bool> aborted{false};
    TProgressRecord progress;
    // An abort is reported through this pointer to a local, so the flag is copied into the result
    // before the function returns.
    progress.aborting = &aborted;
    r.params.JPEG_Scale = o.scale;
    r.params.JPEG_DCTMethod = o.dct;
    r.rows = ReadJpegStream(s, nullptr, r.bitmap, r.params, progress, false, o.keepYCbCr, true,
                            false, true, true, -1, o.nativeLayout);
    r.aborted = aborted;
}

// Both engines give the same bitmap bytes and the same parameters the decoder fills.
void ExpectSameRead(const std::function<std::unique_ptr<TVXStream>()>& open, const Options& o,
                    const std::string& what) {
    Result native, plugin;
    // Each engine gets a stream of its own, so the second read does not start where the first one
    // stopped. The temporary lives until the read returns.
    ReadWith(vxenNative, *open(), native, o);
    ReadWith(vxenDLL, *open(), plugin, o);
    EXPECT_EQ(plugin.aborted, native.aborted) << what;
    EXPECT_EQ(plugin.rows, native.rows) << what;
    EXPECT_EQ(plugin.params.DecoderWarnings, native.params.DecoderWarnings) << what;
    EXPECT_EQ(plugin.params.LastDecoderMessage, native.params.LastDecoderMessage) << what;
    EXPECT_EQ(plugin.params.StoredWidth, native.params.StoredWidth) << what;
    EXPECT_EQ(plugin.params.JpegSourceSpace, native.params.JpegSourceSpace) << what;
    EXPECT_EQ(plugin.params.IsProgressiveJpeg, native.params.IsProgressiveJpeg) << what;
    EXPECT_EQ(plugin.params.ResolutionX, native.params.ResolutionX) << what;
    EXPECT_EQ(plugin.params.ResolutionY, native.params.ResolutionY) << what;
    EXPECT_EQ(plugin.params.SavedMarkers, native.params.SavedMarkers) << what;
    // Different layouts or sizes must end the comparison here: the row loop takes its limits from
    // the native bitmap alone and would run past a smaller plug-in bitmap. A failed ASSERT returns
    // from this helper only, so the caller goes on with its next case.
    ASSERT_EQ(plugin.bitmap.PixelLayout(), native.bitmap.PixelLayout()) << what;
    ASSERT_EQ(plugin.bitmap.Width(), native.bitmap.Width()) << what;
    ASSERT_EQ(plugin.bitmap.Height(), native.bitmap.Height()) << what;
    const TVXPixelLayout layout = native.bitmap.PixelLayout();
    // The sample bytes of one row: 37 pixels in 24 bits give 111. Bytes that a row may have beyond
    // its pixels are not compared.
    const size_t rowBytes = static_cast<size_t>(native.bitmap.Width()) * (layout == vx8g     ? 1
                                                                          : layout == vxCMYK ? 4
                                                                                             : 3);
    for (int y = 0; y < native.bitmap.Height(); ++y)
        ASSERT_EQ(std::memcmp(plugin.bitmap.RowPointer(y), native.bitmap.RowPointer(y), rowBytes),
                  0)
            << what << " row " << y;
}

class JpegPluginEngine : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string bin = MATTECAST_BIN_DIR;
        // Needed before each test, because MissingPluginRaises unloads the library. If this fails,
        // googletest skips the test body but still runs TearDown.
        ASSERT_TRUE(EnsureVXLib(bin, false)) << "no usable ombrix.so in " << bin;
        previous_ = VXGlobalSettings().JPEGEngine();
    }
    void TearDown() override { VXGlobalSettings().SetJPEGEngine(previous_); }

    // The opener captures the buffer by reference, so the caller must keep the bytes alive for as
    // long as the opener may be called.
    static std::function<std::unique_ptr<TVXStream>()> Memory(const Bytes& bytes) {
        return [&bytes] {
            return std::make_unique<TVXMemoryStream>(bytes.data(),
                                                     static_cast<int64_t>(bytes.size()));
        };
    }

    // TearDown sets this value if SetUp failed before it could record the engine.
    TVXImagingEngine previous_ = vxenAuto;
};

TEST_F(JpegPluginEngine, RealFilesMatchTheNativeEngine) {
    const std::vector<std::string> files = RealJpegFiles();
    if (files.empty()) GTEST_SKIP() << "test files not available";
    for (const std::string& file : files) {
        ExpectSameRead([&file] { return std::make_unique<TVXFileStream>(file); }, {}, file);
        ExpectSameRead([&file] { return std::make_unique<TVXFileStream>(file); },
                       {true, false, ioJPEG_Half, ioJPEG_IFast}, file + " native layout, half");
    }
}

TEST_F(JpegPluginEngine, HandMadeFilesMatchTheNativeEngine) {
    JpegRecipe cm;
    // Unit 2 is dots per centimetre, so this is about 299.7 x 127 dots per inch. Unequal values
    // would show swapped axes.
    cm.densityUnit = 2, cm.densityX = 118, cm.densityY = 50;
    cm.markers = {{0xE0, Text("JFXX")}, {0xFE, Text("comment")}, {0xED, Bytes(300, 7)}};
    JpegRecipe odd;
    odd.width = 37, odd.height = 23;
    JpegRecipe rgb;
    rgb.stored = JCS_RGB, rgb.writeJfif = false; // a JFIF header would declare YCbCr
    JpegRecipe gray;
    gray.space = JCS_GRAYSCALE;
    JpegRecipe cmyk;
    cmyk.space = JCS_CMYK;
    JpegRecipe ycck;
    ycck.space = JCS_CMYK, ycck.stored = JCS_YCCK;
    JpegRecipe progressive;
    progressive.width = 40, progressive.height = 33, progressive.progressive = true;
    struct Case {
        const char* what;
        JpegRecipe recipe;
        Options options;
    };
    const std::vector<Case> cases = {
        {"YCbCr with markers, dots per cm", cm, {}},
        {"odd size, quarter scale", odd, {false, false, ioJPEG_Quarter}},
        {"odd size, float DCT", odd, {false, false, ioJPEG_FullSize, ioJPEG_Float}},
        {"stored as RGB", rgb, {}},
        {"stored as RGB, KeepYCbCr", rgb, {false, true}},
        {"YCbCr kept", odd, {true, true}},
        {"gray", gray, {}},
        {"gray, native layout", gray, {true}},
        {"CMYK", cmyk, {}},
        {"CMYK, native layout", cmyk, {true}},
        {"YCCK", ycck, {}},
        {"progressive, eighth", progressive, {false, false, ioJPEG_Eighth}},
        {"progressive", progressive, {}},
    };
    for (const Case& c : cases) {
        const Bytes bytes = EncodeJpeg(c.recipe);
        ExpectSameRead(Memory(bytes), c.options, c.what);
    }

    // The stored-RGB file comes out blue first from both engines, also with KeepYCbCr.
    Result kept;
    const Bytes bytes = EncodeJpeg(rgb);
    TVXMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
    // ExpectSameRead would pass if both engines had the same wrong channel order, so this read is
    // compared with the source pattern itself.
    ReadWith(vxenDLL, s, kept, {false, true});
    ASSERT_FALSE(kept.aborted);
    // Pixel x = 7 begins at byte 21 of its row: byte 21 is pattern channel 2 and byte 23 is
    // channel 0. The margin of 6 allows for lossy coding.
    EXPECT_NEAR(kept.bitmap.RowPointer(5)[3 * 7 + 0], Pattern(7, 5, 2), 6);
    EXPECT_NEAR(kept.bitmap.RowPointer(5)[3 * 7 + 2], Pattern(7, 5, 0), 6);
}

// Damaged data ends the same way through the plug-in: WorkAborted or a read with warnings.
TEST_F(JpegPluginEngine, BadInputEndsAsWithTheNativeEngine) {
    const Bytes good = EncodeJpeg({});
    // The offsets point at the 0xFF of each marker. From sof, + 1 is the marker code, + 4 the
    // sample precision, + 5 and + 6 the height, + 7 and + 8 the width, high byte first.
    const size_t sos = FindMarker(good, 0xDA), sof = FindMarker(good, 0xC0);
    ASSERT_NE(sos, std::string::npos);
    Bytes huffman = good;
    // A three-component scan header takes 14 bytes with its marker, so + 20 lies in the coded
    // data. The end marker in the last two bytes is kept.
    for (size_t i = sos + 20; i < huffman.size() - 2; ++i) huffman[i] = 0xFE;
    Bytes inScan = good;
    inScan[sos + 20] = 0xFF, inScan[sos + 21] = 0xC5;
    Bytes lossless = good;
    lossless[sof + 1] = 0xC3;
    Bytes large = good;
    large[sof + 5] = 0x1F, large[sof + 6] = 0x40, large[sof + 7] = 0x1F, large[sof + 8] = 0x40;
    struct Case {
        const char* fault;
        Bytes bytes;
        bool aborts;
    };
    // Three bytes leave SOI and the 0xFF of the next marker, sof + 5 ends just before the height,
    // and sos + 30 keeps 16 bytes of coded data.
    const std::vector<Case> cases = {
        {"only SOI", Bytes(good.begin(), good.begin() + 3), true},
        {"truncated inside the scan", Bytes(good.begin(), good.begin() + long(sos) + 30), false},
        {"truncated in the header", Bytes(good.begin(), good.begin() + long(sof) + 5), true},
        {"corrupt Huffman data", huffman, false},
        {"frame header inside the scan", inScan, true},
        {"lossless process", lossless, true},
        {"8000 x 8000 declared in 600 bytes", large, true},
    };
    for (const Case& c : cases) {
        Result plugin;
        TVXMemoryStream s(c.bytes.data(), static_cast<int64_t>(c.bytes.size()));
        ReadWith(vxenDLL, s, plugin, {});
        // The table is checked first, since the comparison below would also pass if both engines
        // were wrong in the same way.
        EXPECT_EQ(plugin.aborted, c.aborts) << c.fault;
        if (!c.aborts) {
            EXPECT_GT(plugin.params.DecoderWarnings, 0) << c.fault;
        }
        ExpectSameRead(Memory(c.bytes), {}, c.fault);
    }
}

// Without a usable core plug-in the plug-in engine raises the loader's message.
TEST_F(JpegPluginEngine, MissingPluginRaises) {
    UnloadVXLib();
    const Bytes bytes = EncodeJpeg({});
    TVXMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
    VXGlobalSettings().SetJPEGEngine(vxenDLL);
    TVXBitmap b;
    TIOParams p;
    TProgressRecord progress; // no abort flag of its own: the reader lends one for the call
    EXPECT_THROW(ReadJpegStream(s, nullptr, b, p, progress, false, false, true, false, true, true,
                                -1, false),
                 EVXException);
    // The lent flag must be taken back on the exception path too, or progress would keep a pointer
    // into a call that has ended.
    EXPECT_EQ(progress.aborting, nullptr);
}

// A stream that fails on every operation.
class BrokenStream final : public TVXStream {
public:
    int64_t Read(void*, int64_t) override { throw std::runtime_error("read"); }
    int64_t Seek(int64_t, TVXSeekOrigin) override { throw std::runtime_error("seek"); }
    int64_t Size() override { throw std::runtime_error("size"); }
};

// Calls a method by its position in the object's function table, with the object as the first
// argument. The signature is built from the argument types exactly as passed, with no conversion
// to the real parameter types, so callers must spell out int64_t, int32_t and void*.
template <class R = ombrix::Status, class... A> R Slot(void* object, int slot, A... args) {
    void** table = *static_cast<void***>(object);
    return reinterpret_cast<R (*)(void*, A...)>(table[slot])(object, args...);
}

// The provider's operations at their positions: a failing stream gives E_UNEXPECTED from
// size, seek, position and end test, and empty reads; a detached provider no longer
// reaches its stream.
TEST(StreamProvider, PositionsAndFailures) {
    constexpr ombrix::Status ok = ombrix::kOmbrixOk, unexpected = ombrix::kOmbrixUnexpected;
    const Bytes data = {1, 2, 3, 4, 5};
    TVXMemoryStream memory(data.data(), 5);
    TVXVCLStreamProvider* p = TVXVCLStreamProvider::Create(memory);
    int64_t v = -1;
    int32_t b = 0;
    uint8_t buffer[8] = {};
    EXPECT_EQ(Slot(p, 3, &v), ok);
    EXPECT_EQ(v, 5);
    // Origin 2 counts from the end: 5 - 2 = 3.
    EXPECT_EQ(Slot(p, 4, int64_t{-2}, int32_t{2}), ok);
    EXPECT_EQ(Slot(p, 5, &v), ok);
    EXPECT_EQ(v, 3);
    EXPECT_EQ(Slot(p, 4, int64_t{0}, int32_t{7}), ok); // unknown origin: stays
    // The value at position 3 is 4. The count is 2^32 + 1, which is cut to 1.
    EXPECT_EQ(Slot(p, 6, static_cast<void*>(buffer), int64_t{0x100000001}, &v), ok);
    EXPECT_EQ(v, 1); // only the low 32 bits count
    EXPECT_EQ(buffer[0], 4);
    EXPECT_EQ(Slot(p, 8, &b), ok);
    EXPECT_EQ(b, 5);
    EXPECT_EQ(Slot(p, 9, &b), ok);
    EXPECT_EQ(b, -1);
    // Reading a byte at the end still succeeds; -1 cannot be mistaken for a byte value of 0 to
    // 255.
    EXPECT_EQ(Slot(p, 8, &b), ok);
    EXPECT_EQ(b, -1);
    EXPECT_EQ(Slot(p, 7, static_cast<const void*>(buffer), int64_t{2}, &v), ok);
    EXPECT_EQ(v, 0); // the library's streams take no writes
    // Detach cuts the link to the stream, but the provider lives on until its last reference is
    // released, so late calls get a failure status.
    p->Detach();
    EXPECT_EQ(Slot(p, 3, &v), unexpected);
    EXPECT_EQ(Slot(p, 6, static_cast<void*>(buffer), int64_t{1}, &v), unexpected);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(Slot<uint32_t>(p, 2), 0u);

    BrokenStream broken;
    p = TVXVCLStreamProvider::Create(broken);
    EXPECT_EQ(Slot(p, 3, &v), unexpected);
    EXPECT_EQ(Slot(p, 4, int64_t{0}, int32_t{0}), unexpected);
    EXPECT_EQ(Slot(p, 5, &v), unexpected);
    EXPECT_EQ(Slot(p, 9, &b), unexpected);
    // Set to 7 so that the 0 must come from the call. Unlike on the detached provider, a read
    // whose stream throws reports success with no bytes.
    v = 7;
    EXPECT_EQ(Slot(p, 6, static_cast<void*>(buffer), int64_t{4}, &v), ok);
    EXPECT_EQ(v, 0);
    b = 0;
    EXPECT_EQ(Slot(p, 8, &b), ok);
    EXPECT_EQ(b, -1);
    // Create hands over one reference and slot 1 adds another, giving 2. The two releases below
    // bring it to 0, after which p must not be used.
    EXPECT_EQ(Slot<uint32_t>(p, 1), 2u);
    EXPECT_EQ(Slot<uint32_t>(p, 2), 1u);
    EXPECT_EQ(Slot<uint32_t>(p, 2), 0u);
}

} // namespace
} // namespace vistrel
