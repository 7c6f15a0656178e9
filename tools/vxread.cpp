// vxread: reads an image file through TVistrelIO and reports what was read.
//
//   vxread FILE [--engine native|plugin] [--scale 1|2|4|8] [--native-layout] [-o OUT.ppm]
//
// Prints "name: value" lines (format id, size, stored size, resolution, source colour
// space, progressive, scale denominator, markers kept, warnings) and, with -o, writes the
// picture as binary PPM (PGM for gray). A failed read says why on stderr (an empty file, a
// picture declaring more than the largest allowed area, no format recognised, damaged or
// unsupported data) and exits 1. JPEG, PNG, WebP, BMP, TIFF and GIF files are read.
// The plug-in engine uses the core plug-in (ombrix.so) in the program's folder.
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

#include "bitmaps/bitmap.h"
#include "bitmaps/pixel_conversion.h"
#include "io/color_management.h"
#include "io/io_params.h"
#include "io/io_settings.h"
#include "io/jpeg_reader.h"
#include "io/picture_reader.h"
#include "io/vistrel_io.h"
#include "settings/global_settings.h"
#include "settings/plugin_loaders.h"

using namespace vistrel;

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: vxread FILE [--engine native|plugin] [--scale 1|2|4|8] [--native-layout] "
                 "[-o OUT.ppm]\n");
    return 2;
}

const char* SpaceName(int code) {
    static const char* names[] = {"RGB", "gray", "YCbCr", "CMYK", "YCCK"};
    return code >= 0 && code <= 4 ? names[code] : "unknown";
}

bool WritePnm(TVXBitmap& picture, const std::string& path) {
    // Formats other than gray and colour are written through an 8-bit colour copy.
    TVXBitmap copy;
    TVXBitmap* shown = &picture;
    const TVXPixelLayout layout = picture.PixelLayout();
    if (layout != vx8g && layout != vx24RGB && layout != vxCMYK) {
        if (!copy.PrepareForOverwrite(picture.Width(), picture.Height(), vx24RGB)) return false;
        ConvertPixelsInto(picture, copy);
        shown = &copy;
    }
    TVXBitmap& b = *shown;
    const bool gray = b.PixelLayout() == vx8g;
    std::ofstream out(path, std::ios::binary);
    out << (gray ? "P5" : "P6") << "\n" << b.Width() << " " << b.Height() << "\n255\n";
    std::vector<uint8_t> row(static_cast<size_t>(b.Width()) * 3);
    TVXAccessScope read(b, 1);
    for (int y = 0; y < b.Height(); ++y) {
        const uint8_t* p = b.RowPointer(y);
        if (gray) {
            out.write(reinterpret_cast<const char*>(p), b.Width());
            continue;
        }
        if (b.PixelLayout() == vxCMYK)
            ConvertRowToBgr(p, rkCmyk, row.data(), nullptr, b.Width());
        else
            std::memcpy(row.data(), p, row.size());
        ConvertRowToBgr(row.data(), rkRgb, row.data(), nullptr, b.Width()); // BGR → RGB
        out.write(reinterpret_cast<const char*>(row.data()),
                  static_cast<std::streamsize>(row.size()));
    }
    return static_cast<bool>(out);
}

} // namespace

int main(int argc, char** argv) {
    std::string file, output;
    int scale = 1;
    bool nativeLayout = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--engine" && i + 1 < argc) {
            const std::string e = argv[++i];
            if (e != "native" && e != "plugin") return Usage();
            VXGlobalSettings().SetJPEGEngine(e == "native" ? vxenNative : vxenDLL);
        } else if (a == "--scale" && i + 1 < argc) {
            scale = std::atoi(argv[++i]);
            if (scale != 1 && scale != 2 && scale != 4 && scale != 8) return Usage();
        } else if (a == "--native-layout") {
            nativeLayout = true;
        } else if (a == "-o" && i + 1 < argc) {
            output = argv[++i];
        } else if (!a.empty() && a[0] != '-' && file.empty()) {
            file = a;
        } else {
            return Usage();
        }
    }
    if (file.empty()) return Usage();
    // The plug-in engine decodes with the core plug-in beside this program (ombrix.so
    // serves it); loading it here lets the reader's own check find it loaded.
    if (VXGlobalSettings().ActiveEngine(vxefJPEG) == vxenDLL)
        (void)EnsureVXLibBesideExe(true, false);

    TVistrelIO io;
    TIOParams& p = io.Params();
    p.JPEG_Scale = scale == 2   ? ioJPEG_Half
                   : scale == 4 ? ioJPEG_Quarter
                   : scale == 8 ? ioJPEG_Eighth
                                : ioJPEG_FullSize;
    io.SetNativePixelFormat(nativeLayout);
    bool ok = false;
    try {
        ok = io.OpenImageFile(file, true);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vxread: %s\n", e.what());
        return 1;
    }
    if (!ok) {
        std::fprintf(stderr, "vxread: %s\n", DescribeReadFailure(file, p).c_str());
        return 1;
    }
    TVXBitmap& b = *io.TargetBitmap();
    std::printf("format: %d\n", p.FileType);
    std::printf("size: %dx%d\n", b.Width(), b.Height());
    std::printf("stored size: %dx%d\n", p.StoredWidth, p.StoredHeight);
    std::printf("resolution: %dx%d\n", p.ResolutionX, p.ResolutionY);
    std::printf("source colour space: %s\n", SpaceName(p.JpegSourceSpace));
    std::printf("progressive: %s\n", p.IsProgressiveJpeg ? "yes" : "no");
    std::printf("scale denominator: %d\n", p.ScaleDenominator);
    std::printf("markers kept: %d\n", p.SavedMarkers.Count());
    std::printf("warnings: %d\n", p.DecoderWarnings);
    std::printf("pixel layout: %s\n", std::string(PixelLayoutName(b.PixelLayout())).c_str());
    if (!output.empty() && !WritePnm(b, output)) {
        std::fprintf(stderr, "vxread: cannot write %s\n", output.c_str());
        return 1;
    }
    return 0;
}
