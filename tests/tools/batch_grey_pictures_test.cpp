// The batch tool's own readers of grey pictures (plain grey PNG pictures in one piece, grey
// BMP files), each checked against Qt's reading of the same file, and the files they leave to
// libpng and Qt still read as before.
#include "tests/tools/picture_files.h"
#include "tools/batch_files.h"
#include "tools/batch_grey_png.h"
#include "tools/batch_score.h"

#include <QImage>
#include <QString>
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

namespace fs = std::filesystem;
using namespace mattecast;
using mattecast::test::SavePicture;

namespace {

std::vector<uint8_t> FileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// The picture as Qt reads it, in grey.
TGrayPicture QtGrey(const fs::path& path) {
    QImage image(QString::fromStdString(path.string()));
    EXPECT_FALSE(image.isNull()) << path;
    image = image.convertToFormat(QImage::Format_Grayscale8);
    TGrayPicture picture;
    picture.width = image.width();
    picture.height = image.height();
    for (int y = 0; y < image.height(); ++y)
        picture.pixels.insert(picture.pixels.end(), image.constScanLine(y),
                              image.constScanLine(y) + image.width());
    return picture;
}

// A value that changes unevenly along and across rows, so that every filter has work to do.
uint8_t Texture(int x, int y) {
    return static_cast<uint8_t>((x * x * 7 + y * 13 + (x * y) % 29) % 251);
}

struct TPngCase {
    const char* name;
    int width, height;
    int filters; // libpng's PNG_FILTER_ flags for every row
    int windowBits;
    size_t idatSize; // libpng's compression buffer: the size of each IDAT chunk
    uint8_t (*value)(int, int);
};

// Writes a grey PNG picture through libpng with the case's filters, window and chunking.
void WritePng(const fs::path& path, const TPngCase& c) {
    FILE* file = std::fopen(path.string().c_str(), "wb");
    ASSERT_NE(file, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    ASSERT_EQ(setjmp(png_jmpbuf(png)), 0);
    png_init_io(png, file);
    png_set_IHDR(png, info, c.width, c.height, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_filter(png, 0, c.filters);
    png_set_compression_window_bits(png, c.windowBits);
    png_set_compression_buffer_size(png, c.idatSize);
    png_write_info(png, info);
    std::vector<uint8_t> row(c.width);
    for (int y = 0; y < c.height; ++y) {
        for (int x = 0; x < c.width; ++x) row[x] = c.value(x, y);
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
}

class BatchGreyPictures : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("mattecast-grey-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(BatchGreyPictures, PlainPngReadInOnePieceAsQtReadsIt) {
    // libpng gives pictures of less than 16 KB a smaller window, which this reader leaves to
    // it: these are larger.
    const TPngCase cases[] = {
        {"none", 161, 121, PNG_FILTER_NONE, 15, 8192, Texture},
        {"sub", 161, 121, PNG_FILTER_SUB, 15, 8192, Texture},
        {"up", 161, 121, PNG_FILTER_UP, 15, 8192, Texture},
        {"average", 161, 121, PNG_FILTER_AVG, 15, 8192, Texture},
        {"paeth", 161, 121, PNG_FILTER_PAETH, 15, 8192, Texture},
        {"every filter", 320, 240, PNG_ALL_FILTERS, 15, 8192, Texture},
        {"labels in long runs", 320, 240, PNG_ALL_FILTERS, 15, 8192,
         [](int x, int y) -> uint8_t {
             return x > 100 && x < 160 && y > 80 ? 255 : y < 9 ? 85 : 0;
         }},
        {"many small IDAT chunks", 160, 120, PNG_ALL_FILTERS, 15, 40, Texture},
        {"one column", 1, 17000, PNG_FILTER_PAETH, 15, 8192, Texture},
        {"one row", 17000, 1, PNG_FILTER_PAETH, 15, 8192, Texture},
    };
    for (const TPngCase& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir_ / "truth.png";
        WritePng(path, c);
        const std::vector<uint8_t> bytes = FileBytes(path);
        int width = 0, height = 0;
        ASSERT_TRUE(PlainGreyPngSize(bytes.data(), bytes.size(), width, height));
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(height, c.height);
        // Into rows wider than the picture: the stride is kept.
        const int stride = width + 3;
        std::vector<uint8_t> rows(static_cast<size_t>(stride) * height, 0xAB);
        ASSERT_TRUE(
            DecodePlainGreyPng(bytes.data(), bytes.size(), width, height, rows.data(), stride));
        const TGrayPicture expected = QtGrey(path);
        for (int y = 0; y < height; ++y)
            ASSERT_EQ(0,
                      std::memcmp(rows.data() + static_cast<size_t>(y) * stride,
                                  expected.pixels.data() + static_cast<size_t>(y) * width, width))
                << "row " << y;
        const TGrayPicture read = ReadGrayPicture(path.string(), true);
        EXPECT_EQ(read.pixels, expected.pixels);
    }
}

// Files the one-piece reader does not take, or finds broken, go to libpng and Qt as before:
// the same pictures, the same refusals.
TEST_F(BatchGreyPictures, OtherPngFilesLeftToLibpng) {
    const fs::path plain = dir_ / "plain.png";
    WritePng(plain, {"plain", 40, 30, PNG_ALL_FILTERS, 15, 8192, Texture});
    const std::vector<uint8_t> good = FileBytes(plain);
    // Offsets: IHDR's data from 16, its checksum at 29; the first IDAT chunk from 33.
    const size_t idatData = 41,
                 idatLength = (good[33] << 24 | good[34] << 16 | good[35] << 8 | good[36]);
    auto recrc = [](std::vector<uint8_t>& bytes, size_t chunk) {
        const size_t length =
            bytes[chunk] << 24 | bytes[chunk + 1] << 16 | bytes[chunk + 2] << 8 | bytes[chunk + 3];
        const uLong crc =
            crc32(crc32(0, nullptr, 0), bytes.data() + chunk + 4, static_cast<uInt>(length + 4));
        for (int i = 0; i < 4; ++i)
            bytes[chunk + 8 + length + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    };
    struct TCase {
        const char* name;
        std::vector<uint8_t> bytes;
        bool readable; // by libpng
    };
    std::vector<TCase> cases;
    {
        TCase c{"checksum of the data wrong", good, false};
        c.bytes[idatData + idatLength / 2] ^= 0x40;
        cases.push_back(c);
    }
    {
        TCase c{"deflate data broken under a right checksum", good, false};
        c.bytes[idatData + 2] ^= 0xFF;
        recrc(c.bytes, 33);
        cases.push_back(c);
    }
    {
        TCase c{"cut short", good, false};
        c.bytes.resize(idatData + idatLength / 2);
        cases.push_back(c);
    }
    for (TCase& c : cases) {
        SCOPED_TRACE(c.name);
        int width = 0, height = 0;
        ASSERT_TRUE(PlainGreyPngSize(c.bytes.data(), c.bytes.size(), width, height));
        std::vector<uint8_t> rows(static_cast<size_t>(width) * height);
        EXPECT_FALSE(
            DecodePlainGreyPng(c.bytes.data(), c.bytes.size(), width, height, rows.data(), width));
        const fs::path path = dir_ / "broken.png";
        WriteBytes(path, c.bytes);
        EXPECT_THROW(ReadGrayPicture(path.string(), true), BatchError);
    }

    // A window smaller than 32 KB: left to libpng, which reads it.
    const fs::path small = dir_ / "small-window.png";
    WritePng(small, {"small window", 40, 30, PNG_ALL_FILTERS, 9, 8192, Texture});
    const std::vector<uint8_t> smallBytes = FileBytes(small);
    std::vector<uint8_t> rows(40 * 30);
    EXPECT_FALSE(DecodePlainGreyPng(smallBytes.data(), smallBytes.size(), 40, 30, rows.data(), 40));
    EXPECT_EQ(ReadGrayPicture(small.string(), true).pixels, QtGrey(small).pixels);

    // Colour and 16-bit pictures are not plain grey ones; a colour truth is refused as before.
    const fs::path colour = dir_ / "colour.png";
    SavePicture(colour, 9, 7, Texture, true);
    const std::vector<uint8_t> colourBytes = FileBytes(colour);
    int width = 0, height = 0;
    EXPECT_FALSE(PlainGreyPngSize(colourBytes.data(), colourBytes.size(), width, height));
    EXPECT_EQ(ReadGrayPicture(colour.string()).pixels, QtGrey(colour).pixels);
    QImage tinted(9, 7, QImage::Format_RGB888);
    tinted.fill(qRgb(200, 10, 10));
    ASSERT_TRUE(tinted.save(QString::fromStdString(colour.string())));
    EXPECT_THROW(ReadGrayPicture(colour.string(), true), BatchError);
    QImage deep(9, 7, QImage::Format_Grayscale16);
    deep.fill(Qt::gray);
    const fs::path deepPath = dir_ / "deep.png";
    ASSERT_TRUE(deep.save(QString::fromStdString(deepPath.string())));
    const std::vector<uint8_t> deepBytes = FileBytes(deepPath);
    EXPECT_FALSE(PlainGreyPngSize(deepBytes.data(), deepBytes.size(), width, height));
    EXPECT_EQ(ReadGrayPicture(deepPath.string()).pixels, QtGrey(deepPath).pixels);
}

// A BMP file by hand: the 40-byte header, `palette` entries (BGR0), rows of `bits` bits.
std::vector<uint8_t> Bmp(int width, int height, int bits, const std::vector<uint32_t>& palette,
                         const std::function<std::vector<uint8_t>(int)>& row) {
    const size_t stride = (static_cast<size_t>(width) * bits + 31) / 32 * 4;
    const int rows = height < 0 ? -height : height;
    const uint32_t pixelsAt = 54 + 4 * static_cast<uint32_t>(palette.size());
    std::vector<uint8_t> file(pixelsAt + stride * rows, 0);
    auto put = [&](size_t at, uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) file[at + i] = static_cast<uint8_t>(value >> (8 * i));
    };
    file[0] = 'B', file[1] = 'M';
    put(2, static_cast<uint32_t>(file.size()), 4);
    put(10, pixelsAt, 4);
    put(14, 40, 4);
    put(18, static_cast<uint32_t>(width), 4);
    put(22, static_cast<uint32_t>(height), 4);
    put(26, 1, 2);
    put(28, static_cast<uint32_t>(bits), 2);
    put(46, static_cast<uint32_t>(palette.size()), 4);
    for (size_t i = 0; i < palette.size(); ++i) put(54 + 4 * i, palette[i], 4);
    for (int y = 0; y < rows; ++y) {
        const std::vector<uint8_t> bytes = row(y); // the file's y-th row
        std::memcpy(file.data() + pixelsAt + stride * y, bytes.data(), bytes.size());
    }
    return file;
}

TEST_F(BatchGreyPictures, GreyBmpReadAsQtReadsIt) {
    std::vector<uint32_t> greys, reversed, tinted;
    for (uint32_t v = 0; v < 256; ++v) {
        greys.push_back(v * 0x010101u);
        reversed.push_back((255 - v) * 0x010101u);
        tinted.push_back(v * 0x010101u ^ (v & 1 ? 0x20u : 0u));
    }
    auto indices = [](int width) {
        return [width](int y) {
            std::vector<uint8_t> row(width);
            for (int x = 0; x < width; ++x) row[x] = Texture(x, y);
            return row;
        };
    };
    auto greyPixels = [](int width, bool colour) {
        return [width, colour](int y) {
            std::vector<uint8_t> row(3 * static_cast<size_t>(width));
            for (int x = 0; x < width; ++x) {
                const uint8_t v = Texture(x, y);
                row[3 * x] = row[3 * x + 1] = v;
                row[3 * x + 2] = colour && x == 3 ? v ^ 1 : v;
            }
            return row;
        };
    };
    struct TCase {
        const char* name;
        std::vector<uint8_t> file;
    };
    const TCase cases[] = {
        {"8 bits, bottom up, padded rows", Bmp(13, 9, 8, greys, indices(13))},
        {"8 bits, top down", Bmp(13, -9, 8, greys, indices(13))},
        {"8 bits, a palette in another order", Bmp(16, 4, 8, reversed, indices(16))},
        {"24 bits of grey, padded rows", Bmp(7, 5, 24, {}, greyPixels(7, false))},
        // Left to Qt: a palette with colours, a pixel with colour.
        {"8 bits, a palette of colours", Bmp(13, 9, 8, tinted, indices(13))},
        {"24 bits with a colour", Bmp(7, 5, 24, {}, greyPixels(7, true))},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir_ / "ROI.bmp";
        WriteBytes(path, c.file);
        EXPECT_EQ(ReadGrayPicture(path.string()).pixels, QtGrey(path).pixels);
    }
    // What Qt writes for a grey picture, 8 and 24 bits.
    for (bool colour : {false, true}) {
        const fs::path path = dir_ / "saved.bmp";
        SavePicture(path, 11, 6, Texture, colour);
        const TGrayPicture read = ReadGrayPicture(path.string(), true);
        EXPECT_EQ(read.width, 11);
        EXPECT_EQ(read.pixels, QtGrey(path).pixels);
    }
    // A colour truth is refused; a file cut short is Qt's to read, as far as it goes.
    const fs::path colour = dir_ / "gt000001.bmp";
    WriteBytes(colour, Bmp(7, 5, 24, {}, greyPixels(7, true)));
    EXPECT_THROW(ReadGrayPicture(colour.string(), true), BatchError);
    std::vector<uint8_t> cut = Bmp(13, 9, 8, greys, indices(13));
    cut.resize(cut.size() - 20);
    WriteBytes(colour, cut);
    EXPECT_EQ(ReadGrayPicture(colour.string()).pixels, QtGrey(colour).pixels);
}

} // namespace
