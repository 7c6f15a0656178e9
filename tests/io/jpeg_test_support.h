// Helpers of the I/O tests: the fetched real files, djpeg as the reference decoder, and an
// encoder (libjpeg) for small hand-made JPEG fixtures with chosen markers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <unistd.h>

#include "bitmaps/bitmap.h"

namespace vistrel::test {

using Bytes = std::vector<uint8_t>;

// The folder of fetched Debian test files, or "" when it was not fetched.
inline std::string TestDataDir() {
    const char* env = std::getenv("MATTECAST_TESTDATA");
    const std::string dir = env && *env ? env : MATTECAST_TESTDATA;
    return std::filesystem::exists(dir + "/usr/share/go-1.19/src/image/testdata") ? dir : "";
}

// A temporary folder of this process (tests run in parallel processes).
inline std::filesystem::path ProcessTempDir(const std::string& name) {
    return std::filesystem::temp_directory_path() / (name + "_" + std::to_string(getpid()));
}

// Every JPEG of the fetched packages, sorted.
inline std::vector<std::string> RealJpegFiles() {
    std::vector<std::string> files;
    const std::string root = TestDataDir();
    if (root.empty()) return files;
    for (const char* sub :
         {"/usr/share/go-1.19/src/image/testdata", "/usr/share/doc/opencv-doc/examples/data"}) {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(root + sub, ec)) {
            const std::string ext = e.path().extension().string();
            if (ext == ".jpg" || ext == ".jpeg") files.push_back(e.path().string());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

inline bool HaveDjpeg() {
    return std::system("command -v djpeg >/dev/null 2>&1") == 0;
}

// A decoded reference picture: rows of `channels` bytes per pixel, red first.
struct Image {
    int width = 0, height = 0, channels = 0;
    Bytes pixels;
    bool Empty() const { return width == 0; }
};

// Runs djpeg with `args` on `file` and parses its PNM output.
inline Image Djpeg(const std::string& file, const std::string& args) {
    // One file per process: ctest runs tests in parallel.
    const std::string out =
        (std::filesystem::temp_directory_path() / ("vx_djpeg_" + std::to_string(getpid()) + ".pnm"))
            .string();
    const std::string cmd =
        "djpeg -pnm " + args + " -outfile '" + out + "' '" + file + "' 2>/dev/null";
    Image img;
    if (std::system(cmd.c_str()) != 0) return img;
    std::ifstream in(out, std::ios::binary);
    std::string magic;
    int maxval = 0;
    in >> magic >> img.width >> img.height >> maxval;
    in.get();
    img.channels = magic == "P6" ? 3 : 1;
    img.pixels.resize(static_cast<size_t>(img.width) * img.height * img.channels);
    in.read(reinterpret_cast<char*>(img.pixels.data()),
            static_cast<std::streamsize>(img.pixels.size()));
    std::filesystem::remove(out);
    return img;
}

// Largest difference between a bitmap (vx24RGB blue first, or vx8g) and a reference picture.
inline int MaxDifference(TVXBitmap& b, const Image& ref) {
    if (b.Width() != ref.width || b.Height() != ref.height) return 1000;
    int worst = 0;
    const bool gray = b.PixelLayout() == vx8g;
    for (int y = 0; y < ref.height; ++y) {
        const uint8_t* row = b.RowPointer(y);
        const uint8_t* r = ref.pixels.data() + static_cast<size_t>(y) * ref.width * ref.channels;
        for (int x = 0; x < ref.width; ++x) {
            for (int c = 0; c < (gray ? 1 : 3); ++c) {
                const int ours = gray ? row[x] : row[3 * x + 2 - c];
                const int theirs = r[x * ref.channels + (ref.channels == 1 ? 0 : c)];
                worst = std::max(worst, std::abs(ours - theirs));
            }
        }
    }
    return worst;
}

// What a hand-made fixture holds.
struct JpegRecipe {
    int width = 16, height = 16;
    J_COLOR_SPACE space = JCS_RGB;      // input samples: JCS_RGB, JCS_GRAYSCALE or JCS_CMYK
    J_COLOR_SPACE stored = JCS_UNKNOWN; // stored colour space (unknown: libjpeg's default)
    bool progressive = false;
    bool writeJfif = true;
    int densityUnit = 0, densityX = 1, densityY = 1;
    struct Marker {
        int code;
        Bytes data;
    };
    std::vector<Marker> markers; // written after the JFIF header, in order
    int quality = 90;
};

// Pixel (x, y), channel c of the fixtures' test pattern.
inline uint8_t Pattern(int x, int y, int c) {
    return static_cast<uint8_t>((x * 13 + y * 7 + c * 50) & 0xFF);
}

inline Bytes EncodeJpeg(const JpegRecipe& r) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = static_cast<JDIMENSION>(r.width);
    c.image_height = static_cast<JDIMENSION>(r.height);
    c.input_components = r.space == JCS_GRAYSCALE ? 1 : r.space == JCS_CMYK ? 4 : 3;
    c.in_color_space = r.space;
    jpeg_set_defaults(&c);
    if (r.stored != JCS_UNKNOWN) jpeg_set_colorspace(&c, r.stored);
    jpeg_set_quality(&c, r.quality, TRUE);
    if (r.progressive) jpeg_simple_progression(&c);
    c.write_JFIF_header = r.writeJfif ? TRUE : FALSE;
    c.density_unit = static_cast<UINT8>(r.densityUnit);
    c.X_density = static_cast<UINT16>(r.densityX);
    c.Y_density = static_cast<UINT16>(r.densityY);
    jpeg_start_compress(&c, TRUE);
    for (const JpegRecipe::Marker& m : r.markers)
        jpeg_write_marker(&c, m.code, m.data.data(), static_cast<unsigned>(m.data.size()));
    Bytes row(static_cast<size_t>(r.width) * c.input_components);
    for (int y = 0; y < r.height; ++y) {
        for (int x = 0; x < r.width; ++x)
            for (int ch = 0; ch < c.input_components; ++ch)
                row[x * c.input_components + ch] = Pattern(x, y, ch);
        JSAMPROW p = row.data();
        jpeg_write_scanlines(&c, &p, 1);
    }
    jpeg_finish_compress(&c);
    Bytes bytes(out, out + size);
    jpeg_destroy_compress(&c);
    std::free(out);
    return bytes;
}

// Offset of the first marker `code` (the FF byte), or npos.
inline size_t FindMarker(const Bytes& b, uint8_t code) {
    for (size_t i = 0; i + 1 < b.size(); ++i)
        if (b[i] == 0xFF && b[i + 1] == code) return i;
    return std::string::npos;
}

inline Bytes Text(const std::string& s, bool withZero = false) {
    Bytes b(s.begin(), s.end());
    if (withZero) b.push_back(0);
    return b;
}

} // namespace vistrel::test
