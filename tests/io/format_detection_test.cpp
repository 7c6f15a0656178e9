/*
 * Builds small byte blocks that imitate the headers of image, video and document formats, then
 * checks which format id detection gives for them, with 0 meaning unknown. The helpers fill in
 * selected header fields in the right byte order, and Cases() pairs the blocks with expected ids
 * for one table-driven test. Further tests cover the format registry: its row order, lookup by id
 * and extension, and formats added at run time. The last test writes the same blocks to disk to
 * see how content and file extension are weighed. The registry and the WebP setting outlive a
 * single test, so tests that change them put them back.
 */
#include "io/format_detection.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "io/format_registry.h"
#include "io/io_settings.h"
#include "io/vx_stream.h"

namespace vistrel {
namespace {

using Bytes = std::vector<uint8_t>;

// Pads with zeros up to padTo but never cuts, so the default 0 keeps the exact text length. Text
// with embedded zero bytes has to come as a string_view with an explicit length, because a plain
// literal would end at its first zero.
Bytes Of(std::string_view text, size_t padTo = 0) {
    Bytes b(text.begin(), text.end());
    if (b.size() < padTo) b.resize(padTo, 0);
    return b;
}

void Put16(Bytes& b, size_t at, uint16_t v, bool le) {
    b[at] = static_cast<uint8_t>(le ? v : v >> 8);
    b[at + 1] = static_cast<uint8_t>(le ? v >> 8 : v);
}
// The order of the two halves must flip along with the bytes inside them. Big-endian 8 at offset 4
// puts the low half at offset 6 and gives 00 00 00 08.
void Put32(Bytes& b, size_t at, uint32_t v, bool le) {
    Put16(b, at + (le ? 0 : 2), static_cast<uint16_t>(v), le);
    Put16(b, at + (le ? 2 : 0), static_cast<uint16_t>(v >> 16), le);
}

// A TIFF header with one directory holding `tags` (photometric value `photometric`).
Bytes Tiff(bool le, std::vector<uint16_t> tags, uint16_t magic = 42, uint16_t photometric = 2) {
    // Header of 8 bytes, entry count of 2, 12 bytes per entry, the next-directory offset of 4,
    // then 64 spare zeros. Four tags therefore make 8 + 2 + 48 + 4 + 64 = 126 bytes.
    Bytes b(8 + 2 + tags.size() * 12 + 4 + 64, 0);
    b[0] = b[1] = le ? 'I' : 'M';
    Put16(b, 2, magic, le);
    Put32(b, 4, 8, le);
    Put16(b, 8, static_cast<uint16_t>(tags.size()), le);
    for (size_t i = 0; i < tags.size(); ++i) {
        const size_t e = 10 + i * 12;
        Put16(b, e, tags[i], le);
        // Type 3 is SHORT with a count of 1, so the value sits in the first two bytes of the
        // entry's value field, in either byte order.
        Put16(b, e + 2, 3, le);
        Put32(b, e + 4, 1, le);
        Put16(b, e + 8, tags[i] == 262 ? photometric : 1, le);
    }
    return b;
}

// The start marker follows `garbage` filler bytes, so the argument is also its offset. The 200
// zeros behind it keep a late marker from being turned down merely for lack of data.
Bytes Jpeg(size_t garbage) {
    Bytes b(garbage, 0x20);
    for (uint8_t v : {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10}) b.push_back(v);
    b.resize(b.size() + 200, 0);
    return b;
}

// One 16 x 16 image whose directory entry is consistent: its 40 bytes start at offset 22, right
// after the 6-byte header and the 16-byte entry, and end at 62, inside the 64-byte block. Type 1
// is an icon, 2 a cursor.
Bytes Icon(uint16_t type) {
    Bytes b(64, 0);
    Put16(b, 2, type, true);
    Put16(b, 4, 1, true);
    b[6] = 16, b[7] = 16;
    Put32(b, 14, 40, true);
    Put32(b, 18, 22, true);
    return b;
}

// PSD fields are big-endian whatever the platform, hence the fixed `false`. Height and width, at
// offsets 14 and 18, stay zero.
Bytes Psd(uint16_t version, uint16_t channels, uint16_t depth, uint16_t mode) {
    Bytes b = Of("8BPS", 40);
    Put16(b, 4, version, false);
    Put16(b, 12, channels, false);
    Put16(b, 22, depth, false);
    Put16(b, 24, mode, false);
    return b;
}

// A placeable file puts a 22-byte header with its own key before the standard one, so the standard
// fields move from offset 0 to 22.
Bytes Wmf(bool placeable) {
    Bytes b(64, 0);
    const size_t at = placeable ? 22 : 0;
    if (placeable) Put32(b, 0, 0x9AC6CDD7u, true);
    Put16(b, at, 1, true);
    Put16(b, at + 2, 9, true);
    return b;
}

// A DICOM file opens with a 128-byte preamble, so the signature is not at the start of the data.
Bytes Dicom() {
    Bytes b(200, 0);
    std::memcpy(b.data() + 128, "DICM", 4);
    return b;
}

struct DetectCase {
    const char* name;
    Bytes bytes;
    int expected;
};

// Many rows come in pairs on both sides of a limit: a JPEG start is found after 149 bytes but not
// after 150, and "<svg" after 300 spaces but not after 500. Keep both rows of a pair when a limit
// changes.
std::vector<DetectCase> Cases() {
    const std::vector<uint16_t> basic = {256, 257, 262, 273};
    Bytes emf(64, 0);
    emf[0] = 1;
    std::memcpy(emf.data() + 40, " EMF", 4);
    Bytes avi = Of(std::string_view("RIFF\x10\0\0\0AVI LIST", 16), 40);
    Bytes webp = Of(std::string_view("RIFF\x10\0\0\0WEBPVP8 ", 16), 40);
    Bytes svg = Of(std::string(300, ' ') + "<svg xmlns=\"\"/>");
    Bytes svgLate = Of(std::string(500, ' ') + "<svg/>");
    Bytes cr2 = Tiff(true, basic);
    cr2[8] = 'C', cr2[9] = 'R'; // Canon raw: "CR" at offset 8 breaks the directory count too
    Bytes orf = Of("IIRO\x08\0\0\0", 40);
    Bytes jpegInRaw = orf;
    // A JPEG start at offset 20 is well within the range in which one is accepted, so this row
    // holds only if the raw signature takes precedence.
    jpegInRaw[20] = 0xFF, jpegInRaw[21] = 0xD8, jpegInRaw[22] = 0xFF;
    return {
        {"wrapper", Of(std::string_view("JFIF\0\0\0\0\x10\0\0\0\x01", 13)), 3},
        {"gif", Of("GIF89a", 20), 2},
        {"gif too short", Of("GIF89a", 13), 0},
        {"tiff wrapper", Of(std::string_view("TIFF\0", 5), 20), 1},
        {"tiff little-endian", Tiff(true, basic), 1},
        {"tiff big-endian", Tiff(false, basic), 1},
        {"tiff without strips", Tiff(true, {256, 257, 262}), 0},
        {"hd photo", Tiff(true, {48129, 48256, 48257, 48320, 48321}, 0x01BC), 29},
        {"dng", Tiff(true, {256, 257, 262, 273, 50706}), 20},
        {"cfa photometric", Tiff(true, basic, 42, 32803), 20},
        {"png", Of("\x89PNG\r\n\x1a\n", 30), 8},
        {"png signature only", Of("\x89PNG\r\n\x1a\n"), 0},
        {"dicom", Dicom(), 28},
        {"icon", Icon(1), 6},
        {"cursor", Icon(2), 7},
        {"jp2 box", Of(std::string_view("\0\0\0\x0CjP  \r\n\x87\n", 12), 30), 13},
        {"j2k code stream", Of("\xFF\x4F\xFF\x51", 30), 14},
        {"avi", avi, 15},
        {"wmf", Wmf(false), 9},
        {"placeable wmf", Wmf(true), 9},
        {"emf", emf, 10},
        {"psd", Psd(1, 3, 8, 3), 24},
        {"psb depth 32", Psd(2, 4, 32, 4), 24},
        {"psd bad depth", Psd(1, 3, 20, 3), 0},
        {"psd 25 channels", Psd(1, 25, 8, 3), 0},
        {"jpeg", Jpeg(0), 3},
        {"jpeg after 149 bytes", Jpeg(149), 3},
        {"jpeg after 150 bytes", Jpeg(150), 0},
        {"jpeg start inside a raw header", jpegInRaw, 20},
        {"bmp", Of("BM", 40), 5},
        {"bmp too short", Of("BM", 14), 0},
        {"olympus raw", orf, 20},
        {"canon cr2", cr2, 20},
        {"fujifilm", Of("FUJIFILMCCD-RAW ", 40), 20},
        {"pdf", Of("%PDF-1.4\n", 40), 18},
        {"svg", svg, 31},
        {"svg beyond 500 bytes", svgLate, 0},
        {"webp", webp, 34},
        {"text", Of("hello world, nothing here", 64), 0},
    };
}

TEST(FormatDetection, ContentTestsInOrder) {
    for (const DetectCase& c : Cases()) {
        // Detection works from the current position and puts it back.
        Bytes withPrefix = c.bytes;
        // With seven foreign bytes in front, a check that reads from an absolute offset instead of
        // the start position sees the wrong data.
        withPrefix.insert(withPrefix.begin(), 7, 0xAA);
        TVXMemoryStream s(withPrefix);
        s.SetPosition(7);
        EXPECT_EQ(DetectStreamFormat(s), c.expected) << c.name;
        EXPECT_EQ(s.Position(), 7) << c.name;
    }
}

TEST(FormatDetection, EmptyStreamIsUnknown) {
    TVXMemoryStream empty;
    EXPECT_EQ(DetectStreamFormat(empty), 0);
}

// The setting is global, so it must be true again when the test ends. EXPECT_EQ does not leave the
// function on failure, which lets the second half restore it even if the first check fails.
TEST(FormatDetection, WebPCanBeSwitchedOff) {
    TVXMemoryStream s(Of(std::string_view("RIFF\x10\0\0\0WEBPVP8 ", 16), 40));
    IOSettings().WebPReading = false;
    EXPECT_EQ(DetectStreamFormat(s), 0);
    IOSettings().WebPReading = true;
    EXPECT_EQ(DetectStreamFormat(s), 34);
}

TEST(FormatRegistry, RowsInOrder) {
    // Rows are not sorted by id: 21 follows 5, and 28 follows 8. Ids 15, 22, 23 and 29 have no
    // row, although detection or the extension lookup can return them.
    const std::vector<int> expected = {1,  2,  3,  4,  5,  21, 6,  7,  8,  28, 9,  10, 11, 12,
                                       16, 13, 14, 17, 18, 19, 20, 24, 25, 27, 26, 31, 34};
    std::vector<int> ids;
    for (const TVXFileFormatInfo& f : FileFormats()) ids.push_back(f.FormatId);
    EXPECT_EQ(ids, expected);
    const auto jpeg = FormatInfoById(3);
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(jpeg->FormatDescription, "JPEG Image");
    EXPECT_EQ(jpeg->FormatExtensions, "JPEG;JPG;JPE;JIF;JFIF");
    EXPECT_TRUE(jpeg->BuiltIn && jpeg->CanRead && jpeg->CanWrite);
    EXPECT_FALSE(FormatInfoById(7)->CanWrite);
    EXPECT_FALSE(FormatInfoById(17)->CanRead);
    EXPECT_TRUE(FormatInfoById(34)->CanWrite);
    EXPECT_FALSE(FormatInfoById(0));
    EXPECT_FALSE(FormatInfoById(99));
}

TEST(FormatRegistry, ExtensionLookup) {
    struct {
        const char* name;
        int id;
    } cases[] = {{"torre.jpg", 3},    {"TORRE.JPG", 3}, {"a/b.c/pic.JfIf", 3}, {"x.tif", 1},
                 {"x.nef", 20},       {"x.ppm", 12},    {"x.webp", 34},        {"clip.mp4", 23},
                 {"clip.MKV", 23},    {"clip.wmv", 22}, {"picture.xyz", 0},    {"noext", 0},
                 {"dir.jpg/noext", 0}};
    // Case is ignored and only the last path component counts, so the dots in "a/b.c/pic.JfIf" and
    // "dir.jpg/noext" do not mislead the lookup.
    for (const auto& c : cases) EXPECT_EQ(FormatFromExtension(c.name), c.id) << c.name;
    // A leading dot is optional here, and an empty extension finds no row.
    EXPECT_EQ(FormatInfoByExtension(".PnG")->FormatId, 8);
    EXPECT_EQ(FormatInfoByExtension("dcm")->FormatId, 28);
    EXPECT_FALSE(FormatInfoByExtension(""));
}

TEST(FormatRegistry, ApplicationFormatsAndTryFunctions) {
    TVXFileFormatInfo mine;
    mine.FormatId = 7001;
    mine.FormatDescription = "Mine";
    mine.FormatExtensions = "mne";
    int calls = 0;
    // Reads four bytes and does not rewind; the position check after detection shows that the
    // caller restores it. The lambda holds a reference to the local `calls`, so the format has to
    // be unregistered before this test returns.
    mine.TryFunction = [&calls](TVXStream& s, int id) {
        ++calls;
        EXPECT_EQ(id, 7001);
        char magic[4];
        return s.ReadExact(magic, 4) && std::memcmp(magic, "MINE", 4) == 0;
    };
    RegisterFileFormat(mine);
    TVXMemoryStream s(Of("MINE", 40));
    EXPECT_EQ(DetectStreamFormat(s), 7001);
    EXPECT_EQ(s.Position(), 0);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(FormatFromExtension("a.MNE"), 7001);
    EXPECT_FALSE(FormatInfoById(7001)->BuiltIn);
    EXPECT_FALSE(FormatInfoById(7001)->CanRead); // no read routine
    EXPECT_TRUE(UnregisterFileFormat(7001));
    EXPECT_EQ(DetectStreamFormat(s), 0);
}

class DetectFile : public ::testing::Test {
protected:
    // The process id keeps test programs running at the same time out of each other's folder,
    // which TearDown deletes with all its contents.
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("vx_detect_test_" + std::to_string(getpid()));
    void SetUp() override { std::filesystem::create_directories(dir); }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string Write(const std::string& name, const Bytes& bytes) {
        const std::filesystem::path p = dir / name;
        // The temporary stream is destroyed at the end of this statement, so the data is flushed
        // and the file closed before a test opens it.
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return p.string();
    }
};

// In these rows mode 0 goes by content, except that a TIFF named .nef becomes camera raw (20).
// Mode 1 gives 0 when content and extension disagree, yet accepts an icon named .cur as a cursor
// (7). Mode 2 falls back on the extension when the content is unknown, so text named .png gives 8.
// A missing file, an empty name and a folder give 0.
TEST_F(DetectFile, ModesReconcileContentWithExtension) {
    const std::string jpegAsXyz = Write("picture.xyz", Jpeg(0));
    const std::string jpegAsPng = Write("picture.png", Jpeg(0));
    const std::string textAsPng = Write("text.png", Of("nothing", 40));
    const std::string iconAsCur = Write("icon.cur", Icon(1));
    const std::string tiffAsNef = Write("camera.nef", Tiff(true, {256, 257, 262, 273}));
    const std::string aviAsAvi =
        Write("clip.avi", Of(std::string_view("RIFF\x10\0\0\0AVI LIST", 16), 40));
    struct {
        std::string file;
        int mode, expected;
    } cases[] = {
        {jpegAsXyz, 0, 3},
        {jpegAsXyz, 1, 0},
        {jpegAsXyz, 2, 3},
        {jpegAsPng, 0, 3},
        {jpegAsPng, 1, 0},
        {textAsPng, 0, 0},
        {textAsPng, 1, 0},
        {textAsPng, 2, 8},
        {iconAsCur, 1, 7},
        {iconAsCur, 0, 6},
        {tiffAsNef, 0, 20},
        {aviAsAvi, 1, 15},
        {(dir / "missing.jpg").string(), 2, 0},
        {"", 0, 0},
        {dir.string(), 0, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DetectFileFormat(c.file, c.mode), c.expected) << c.file << " mode " << c.mode;
}

} // namespace
} // namespace vistrel
