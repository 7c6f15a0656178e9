/*
 * Reads PNG, WebP, BMP, TIFF and GIF pictures through Qt and words the message for a failed read.
 * PictureReaderFor hands out a function that runs ReadPicture, which shows the library stream to
 * QImageReader as a device, checks the declared size, decodes the image and lets StoreDecoded
 * choose the bitmap layout. Failures are reported through the progress record's abort flag, not by
 * a return value. DescribeReadFailure later works from the parameters the read left behind, so it
 * needs the same TIOParams object.
 */
#include "io/picture_reader.h"

#include <QIODevice>
#include <QImage>
#include <QImageReader>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "bitmaps/bitmap.h"
#include "io/io_params.h"
#include "io/io_settings.h"
#include "io/jpeg_reader.h"
#include "io/vx_stream.h"
#include "settings/errors.h"

namespace vistrel {

namespace {

// A library stream seen by Qt as a read-only random-access device, from the stream's
// position at creation on. Unbuffered: the stream layer buffers where it is worth it.
class TStreamDevice final : public QIODevice {
public:
    // The stream is held by reference and must outlive the device. Its position now becomes the
    // device's position 0.
    explicit TStreamDevice(TVXStream& stream)
        : stream_(stream)
        , base_(stream.Position()) {
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    bool isSequential() const override { return false; }
    qint64 size() const override { return std::max<int64_t>(stream_.Size() - base_, 0); }

protected:
    qint64 readData(char* data, qint64 maxSize) override {
        // The stream is positioned anew for every read, so the device does not depend on where an
        // earlier user left it. With a base of 100, device position 20 is stream position 120.
        stream_.SetPosition(base_ + pos());
        return stream_.Read(data, maxSize);
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    TVXStream& stream_;
    int64_t base_;
};

struct TPictureFormat {
    int id;
    const char* qtFormat;
};

// The formats these readers serve, with the name of Qt's handler for each.
constexpr TPictureFormat kPictureFormats[] = {
    {ioPNG, "png"}, {ioWEBP, "webp"}, {ioBMP, "bmp"}, {ioTIFF, "tiff"}, {ioGIF, "gif"},
};

// Takes 64-bit sizes so that the product of two large int dimensions does not overflow.
bool PictureAreaAllowed(int64_t width, int64_t height) {
    return width * height <= IOSettings().MaxPicturePixels;
}

// One transparent or coloured entry is enough to rule out gray storage, even if no pixel uses it.
bool GrayOpaquePalette(const QImage& image) {
    for (QRgb c : image.colorTable())
        if (qAlpha(c) != 255 || qRed(c) != qGreen(c) || qGreen(c) != qBlue(c)) return false;
    return true;
}

bool IsSixteenBit(QImage::Format f) {
    return f == QImage::Format_RGBX64 || f == QImage::Format_RGBA64 ||
           f == QImage::Format_RGBA64_Premultiplied;
}

// Copies rows of `image` (already in the matching Qt format) into the prepared bitmap.
void CopyRows(const QImage& image, TVXBitmap& bitmap, size_t bytes) {
    // The byte count covers the pixels only. Qt pads its rows to a multiple of 4, so three BGR
    // pixels take 9 bytes of a 12-byte row, and the two strides may differ.
    TVXAccessScope writing(bitmap, 2);
    for (int y = 0; y < image.height(); ++y)
        std::memcpy(bitmap.RowPointer(y), image.constScanLine(y), bytes);
}

// Fills `bitmap` with the nearest format for `decoded`; false when storage cannot be had.
bool StoreDecoded(const QImage& decoded, TVXBitmap& bitmap, TIOParams& params) {
    const int w = decoded.width(), h = decoded.height();
    const auto width = static_cast<size_t>(w);
    const QImage::Format format = decoded.format();
    const bool indexed = format == QImage::Format_Indexed8 || format == QImage::Format_Mono ||
                         format == QImage::Format_MonoLSB;
    // Done before any branch, so alpha from the bitmap's former content does not end up with the
    // new picture.
    bitmap.RemoveAlpha(false, kVXWhite);

    if (format == QImage::Format_Grayscale16) {
        if (!bitmap.PrepareForOverwrite(w, h, vx16g)) return false;
        CopyRows(decoded, bitmap, width * 2);
        params.BitsPerSample = 16, params.SamplesPerPixel = 1;
        return true;
    }
    // Palette pictures with only opaque grays are stored as gray, which spares them a palette.
    if (format == QImage::Format_Grayscale8 || (indexed && GrayOpaquePalette(decoded))) {
        const QImage gray = decoded.convertToFormat(QImage::Format_Grayscale8);
        if (!bitmap.PrepareForOverwrite(w, h, vx8g)) return false;
        CopyRows(gray, bitmap, width);
        // The parameters describe the decoded image, not the storage: a 1-bit picture reports 1
        // although the bitmap holds 8 bits per pixel.
        params.BitsPerSample = decoded.depth() == 1 ? 1 : 8, params.SamplesPerPixel = 1;
        return true;
    }
    // The palette entries written here have no alpha, so a palette picture with transparency
    // passes on to the 32-bit branch below.
    if (indexed && !decoded.hasAlphaChannel()) {
        const QImage eight = decoded.convertToFormat(QImage::Format_Indexed8);
        if (!bitmap.PrepareForOverwrite(w, h, vx8p)) return false;
        CopyRows(eight, bitmap, width);
        std::vector<TRGB>& palette = bitmap.Palette();
        const QList<QRgb> table = eight.colorTable();
        // All 256 entries are filled first, so a pixel value beyond a shorter colour table still
        // finds one, which is black.
        palette.assign(256, TRGB{0, 0, 0});
        for (qsizetype i = 0; i < table.size() && i < 256; ++i)
            palette[static_cast<size_t>(i)] =
                TRGB{static_cast<uint8_t>(qBlue(table[i])), static_cast<uint8_t>(qGreen(table[i])),
                     static_cast<uint8_t>(qRed(table[i]))};
        bitmap.SetPaletteUsed(static_cast<int>(std::min<qsizetype>(table.size(), 256)));
        params.BitsPerSample = decoded.depth(), params.SamplesPerPixel = 1;
        params.SetPalette(static_cast<int>(std::min<qsizetype>(table.size(), 256)), palette.data());
        return true;
    }
    if (IsSixteenBit(format)) {
        // RGBA64 rows hold red, green, blue, alpha as 16-bit samples in memory order.
        const bool alpha = decoded.hasAlphaChannel();
        // Premultiplied samples are converted to straight ones here; copied as they are,
        // half-transparent colours would come out too dark.
        const QImage straight =
            decoded.convertToFormat(alpha ? QImage::Format_RGBA64 : QImage::Format_RGBX64);
        if (!bitmap.PrepareForOverwrite(w, h, vx48RGB)) return false;
        {
            TVXAccessScope writing(bitmap, 2);
            for (int y = 0; y < h; ++y) {
                const auto* in = reinterpret_cast<const uint16_t*>(straight.constScanLine(y));
                auto* out = reinterpret_cast<uint16_t*>(bitmap.RowPointer(y));
                for (size_t x = 0; x < width; ++x)
                    out[3 * x] = in[4 * x], out[3 * x + 1] = in[4 * x + 1],
                            out[3 * x + 2] = in[4 * x + 2];
            }
        }
        // The 48-bit layout has room for three samples only, so alpha goes to a separate plane of
        // 8 bits per pixel.
        if (alpha) {
            TVXBitmap& a = bitmap.AlphaChannel();
            TVXAccessScope writing(a, 2);
            for (int y = 0; y < h; ++y) {
                const auto* in = reinterpret_cast<const uint16_t*>(straight.constScanLine(y));
                uint8_t* out = a.RowPointer(y);
                // Scales 0..65535 to 0..255 with rounding: 32768 gives 8,388,607 / 65535 = 128,
                // and 65535 gives 255. The largest sum still fits in 32 bits.
                for (size_t x = 0; x < width; ++x)
                    out[x] = static_cast<uint8_t>((in[4 * x + 3] * 255u + 32767u) / 65535u);
            }
        }
        params.BitsPerSample = 16, params.SamplesPerPixel = alpha ? 4 : 3;
        return true;
    }
    if (decoded.hasAlphaChannel()) {
        // Straight ARGB32 is blue, green, red, alpha in memory: a vx32RGB pixel.
        const QImage bgra = decoded.convertToFormat(QImage::Format_ARGB32);
        if (!bitmap.PrepareForOverwrite(w, h, vx32RGB)) return false;
        // The storage mode first: switching it rewrites the fourth bytes.
        bitmap.SetAlphaStorage(vxasInPixel);
        CopyRows(bgra, bitmap, width * 4);
        params.BitsPerSample = 8, params.SamplesPerPixel = 4;
        return true;
    }
    // The remaining formats end up here, including colour formats deeper than 8 bits, which lose
    // the extra precision.
    const QImage bgr = decoded.convertToFormat(QImage::Format_BGR888);
    if (!bitmap.PrepareForOverwrite(w, h, vx24RGB)) return false;
    CopyRows(bgr, bitmap, width * 3);
    params.BitsPerSample = 8, params.SamplesPerPixel = 3;
    return true;
}

void ReadPicture(const char* qtFormat, TVXStream& stream, TVXBitmap& bitmap, TIOParams& params,
                 TProgressRecord& progress) {
    TStreamDevice device(stream);
    QImageReader reader(&device, qtFormat);
    // The size is asked for before decoding, so that an oversized picture is refused before its
    // pixels are read.
    const QSize size = reader.size();
    if (!size.isValid() || size.isEmpty()) {
        progress.Abort();
        return;
    }
    // Stored ahead of the area test, because DescribeReadFailure needs the size of a refused
    // picture.
    params.StoredWidth = size.width(), params.StoredHeight = size.height();
    if (!PictureAreaAllowed(size.width(), size.height())) {
        progress.Abort();
        return;
    }
    // Qt's own allocation limit (in MiB) would refuse large pictures the area limit allows:
    // it is set to what the largest allowed picture takes at 8 bytes per pixel.
    reader.setAllocationLimit(static_cast<int>(
        std::min<int64_t>(IOSettings().MaxPicturePixels * 8 / (1 << 20) + 1, INT32_MAX)));
    // Qt reports 0 when a format cannot tell its number of images; the picture being read counts
    // as one.
    params.SetImageCount(std::max(reader.imageCount(), 1));
    QImage decoded;
    // The area test was made on the announced size, so an image that comes out with another size
    // is refused as well.
    if (!reader.read(&decoded) || decoded.isNull() || decoded.size() != size) {
        progress.Abort();
        return;
    }
    if (!StoreDecoded(decoded, bitmap, params)) {
        progress.Abort();
        return;
    }
    params.SetWidth(decoded.width());
    params.SetHeight(decoded.height());
    // Qt gives dots per metre: 11811 * 0.0254 is 299.9994, and the added 0.5 makes it 300 instead
    // of 299.
    const auto dpi = [](int dotsPerMetre) { return static_cast<int>(dotsPerMetre * 0.0254 + 0.5); };
    params.SetResolution(dpi(decoded.dotsPerMeterX()), dpi(decoded.dotsPerMeterY()));
    params.SetResolution(-1, -1);
    // Filling the bitmap by a read is not an edit, so it ends up unmodified.
    bitmap.SetModified(false);
    bitmap.NotifyChanged();
    // The whole read counts as one step worth 100 percent.
    progress.per = 100;
    progress.counter = 1;
    progress.Report();
}

} // namespace

// The returned function keeps only a pointer to the handler name, a string literal, so it stays
// valid for the whole run. An unlisted id gives an empty function, which callers can test, as
// DescribeReadFailure does.
TVXReadFunction PictureReaderFor(int formatId) {
    for (const TPictureFormat& f : kPictureFormats)
        if (f.id == formatId)
            return [qtFormat = f.qtFormat](TVXStream& stream, TVXBitmap& bitmap, TIOParams& params,
                                           bool, TProgressRecord& progress) {
                ReadPicture(qtFormat, stream, bitmap, params, progress);
            };
    return {};
}

// Goes from the most specific cause to the most general, and the first match decides the text.
std::string DescribeReadFailure(const std::string& fileName, const TIOParams& p) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(fileName, ec);
    // If the size cannot be determined, as for a missing file, this test is passed over and the
    // later ones decide.
    if (!ec && size == 0) return Format("%s: the file is empty", fileName.c_str());
    // Widened to long long so that w * h cannot overflow in the messages and the arguments match
    // %lld.
    const long long w = p.StoredWidth, h = p.StoredHeight;
    if (p.FileType == ioJPEG && !JpegAreaAllowed(p.StoredWidth, p.StoredHeight))
        return Format("%s: the JPEG declares a %lld x %lld picture (%lld pixels), larger than the "
                      "largest allowed area of %lld pixels",
                      fileName.c_str(), w, h, w * h,
                      static_cast<long long>(IOSettings().MaxJpegPixels));
    // A stored size of 0 x 0, left by a header that could not be read, passes the area test and
    // gets one of the messages below.
    if (PictureReaderFor(p.FileType) && !PictureAreaAllowed(w, h))
        return Format("%s: the picture declares %lld x %lld pixels (%lld), larger than the "
                      "largest allowed area of %lld pixels",
                      fileName.c_str(), w, h, w * h,
                      static_cast<long long>(IOSettings().MaxPicturePixels));
    if (p.FileType == 0) return Format("%s: no readable image format recognised", fileName.c_str());
    return Format("%s: the image data is damaged or unsupported (format %d, %d decoder warnings)",
                  fileName.c_str(), p.FileType, p.DecoderWarnings);
}

} // namespace vistrel
