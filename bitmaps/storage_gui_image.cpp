// vxTBitmap storage: the bitmap's pixels in a QImage, owned or the caller's, followed
// whenever other code may have drawn on it or replaced it.
#include "bitmaps/bitmap.h"

#include "settings/errors.h"
#include "settings/global_settings.h"

#include <QImage>
#include <QPainter>

namespace vistrel {

namespace {

QList<QRgb> GrayRamp() {
    QList<QRgb> table(256);
    for (int i = 0; i < 256; ++i) table[i] = qRgb(i, i, i);
    return table;
}

// Only a full table of 256 grays counts; a gray table of 16 entries is treated as a palette.
bool IsGrayRamp(const QImage& image) {
    if (image.colorCount() != 256) return false;
    for (int i = 0; i < 256; ++i)
        if (image.color(i) != qRgb(i, i, i)) return false;
    return true;
}

// The table has 256 entries whatever the palette's length, with black for the missing ones, so
// every 8-bit pixel value finds a colour.
QList<QRgb> ColorTableOf(const std::vector<TRGB>& palette) {
    QList<QRgb> table(256, qRgb(0, 0, 0));
    for (size_t i = 0; i < palette.size() && i < 256; ++i)
        table[static_cast<qsizetype>(i)] = qRgb(palette[i].r, palette[i].g, palette[i].b);
    return table;
}

// Brings `image` to one of the formats the bitmap reads directly and returns its layout.
TVXPixelLayout NormaliseGuiImage(QImage& image, bool alphaChannel, bool attaching) {
    if (image.isNull()) return vxNull;
    switch (image.format()) {
    case QImage::Format_Mono: return vx1g;
    case QImage::Format_MonoLSB: image.convertTo(QImage::Format_Mono); return vx1g;
    case QImage::Format_Indexed8:
        // An indexed image is gray when it serves as an alpha channel, or when a later sync finds
        // the exact gray ramp. While attaching, even a gray ramp stays a palette.
        return alphaChannel || (!attaching && IsGrayRamp(image)) ? vx8g : vx8p;
    case QImage::Format_Grayscale8:
    case QImage::Format_Alpha8: return vx8g;
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32: return vx32RGB;
    case QImage::Format_BGR888: return vx24RGB;
    default:
        // The remaining 32-bit formats keep their depth, and their alpha if they have any;
        // everything else, such as 16-bit or 64-bit pixels, becomes 24-bit. The conversion works
        // on the referenced image itself, so the owner of an attached QImage sees its format
        // change.
        if (image.depth() == 32) {
            image.convertTo(image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
            return vx32RGB;
        }
        image.convertTo(QImage::Format_BGR888);
        return vx24RGB;
    }
}

} // namespace

// Brings size, layout and palette in line with the image when it no longer matches what
// RecordGuiImage noted. When nothing changed this costs four comparisons.
void TVXBitmap::SyncGuiImageNow() {
    if (location_ != vxTBitmap || guiImage_ == nullptr) return;
    const QImage& image = *guiImage_;
    // The cache key changes with every replacement, detach and palette change, and never
    // comes back (pixels that detach may land where replaced ones were, so an address
    // proves nothing); the format can change without it (reinterpretAsFormat).
    if (image.cacheKey() == guiKey_ && image.width() == guiWidth_ && image.height() == guiHeight_ &&
        static_cast<int>(image.format()) == guiFormat_)
        return;
    AdoptGuiImageFormat(false);
}

uint8_t* TVXBitmap::GuiRowPointer(int row) {
    SyncGuiImageNow();
    if (guiImage_ == nullptr || guiImage_->isNull()) return nullptr;
    // Rows are written through this address: bits() detaches a shared image first. When
    // that moved nothing, only the image's detach count went up, which is no change of ours
    // to follow.
    const uint8_t* before = guiImage_->constBits();
    guiImage_->bits();
    if (guiImage_->constBits() == before)
        guiKey_ = guiImage_->cacheKey();
    else
        SyncGuiImageNow();
    // The first row's address and the stride are read only now, because either sync above may have
    // recorded new ones.
    return guiRow0_ + PhysicalRow(row) * guiStride_;
}

// Notes the state that SyncGuiImageNow compares against, so it has to run after each change made
// to the image here. It reads through constBits, because bits() could detach the image and change
// the very key being recorded.
void TVXBitmap::RecordGuiImage() {
    const QImage& image = *guiImage_;
    guiKey_ = image.cacheKey();
    guiRow0_ = const_cast<uint8_t*>(image.constBits());
    guiStride_ = image.bytesPerLine();
    guiWidth_ = image.width();
    guiHeight_ = image.height();
    guiFormat_ = static_cast<int>(image.format());
    rowBytes_ = image.isNull() ? 0 : guiStride_;
}

void TVXBitmap::AdoptGuiImageFormat(bool attaching) {
    QImage& image = *guiImage_;
    // Compared before NormaliseGuiImage converts the image. If a BGR888 image is replaced by an
    // RGB16 one of equal size, the layout ends as vx24RGB both times, and only this flag shows
    // that the pixels are new.
    const bool formatChanged = static_cast<int>(image.format()) != guiFormat_;
    const TVXPixelLayout layout = NormaliseGuiImage(image, isAlphaChannel_, attaching);
    const bool changed =
        image.width() != width_ || image.height() != height_ || layout != layout_ || formatChanged;
    width_ = image.width();
    height_ = image.height();
    layout_ = layout;
    bitsPerPixel_ = LayoutBits(layout);
    channels_ = LayoutChannels(layout);
    if (layout == vx8p) {
        palette_.assign(256, TRGB{0, 0, 0});
        // Colours beyond the image's own table stay black, so palette_ has 256 entries for vx8p.
        // The TRGB initialiser takes blue first.
        for (int i = 0; i < image.colorCount() && i < 256; ++i) {
            const QRgb c = image.color(i);
            palette_[static_cast<size_t>(i)] =
                TRGB{static_cast<uint8_t>(qBlue(c)), static_cast<uint8_t>(qGreen(c)),
                     static_cast<uint8_t>(qRed(c))};
        }
    } else {
        palette_.clear();
    }
    if (changed) {
        knownFull_ = false;
        // In-pixel alpha was the replaced pixels' own; ignored alpha stays with 32-bit pixels.
        if (layout_ != vx32RGB || alphaStorage_ != vxasIgnored) alphaStorage_ = vxasSeparate;
        // A separate alpha plane survives a change of format as long as its size still fits; with
        // another size, or with ignored alpha, it is dropped.
        if (alpha_ && (alphaStorage_ == vxasIgnored || alpha_->Width() != width_ ||
                       alpha_->Height() != height_))
            alpha_.reset();
    }
    // Recorded last, because the normalisation may have given the image a new format, address and
    // key; otherwise the next sync would take our own conversion for a foreign change.
    RecordGuiImage();
    UpdateRowAddressing();
}

void TVXBitmap::PushPaletteToGui() {
    if (guiImage_ == nullptr || layout_ != vx8p || guiImage_->format() != QImage::Format_Indexed8)
        return;
    QList<QRgb> table = ColorTableOf(palette_);
    // Setting a table changes the cache key even if the colours are equal, so it happens only for
    // a real difference, and the new key is recorded at once to keep the next sync from adopting
    // the image again.
    if (table != guiImage_->colorTable()) {
        guiImage_->setColorTable(table);
        RecordGuiImage();
    }
}

// Makes a QImage for the current size and layout. Too little memory gives false, while a layout
// that QImage cannot hold raises an exception. A physical memory size of 0 or less counts as
// unknown and skips the first check.
bool TVXBitmap::ObtainGuiImage(int64_t size) {
    const int64_t physical = PhysicalMemoryBytes();
    if (physical > 0 && size > physical) return false;
    QImage::Format format = QImage::Format_Invalid;
    switch (layout_) {
    case vx1g: format = QImage::Format_Mono; break;
    case vx16g:
        // A QImage holds no 16-bit gray: the bitmap becomes 8-bit gray.
        layout_ = vx8g;
        bitsPerPixel_ = 8;
        channels_ = 1;
        rowBytes_ = RowBytesFor(width_, 8, rowAlignment_);
        [[fallthrough]];
    case vx8p:
    case vx8g: format = QImage::Format_Indexed8; break;
    case vx24RGB: format = QImage::Format_BGR888; break;
    case vx32RGB:
        // Only in-pixel alpha gets a format with alpha; otherwise Qt ignores the fourth byte.
        format = alphaStorage_ == vxasInPixel ? QImage::Format_ARGB32 : QImage::Format_RGB32;
        break;
    default: {
        const std::string name =
            layout_ == vx48RGB ? std::string("vxRGB48") : std::string(PixelLayoutName(layout_));
        throw EVXException(
            Format("%s pixel format is not supported when Location=vxTBitmap", name.c_str()));
    }
    }
    QImage image(width_, height_, format);
    if (image.isNull()) return false;
    if (layout_ == vx1g) image.setColorTable({qRgb(0, 0, 0), qRgb(255, 255, 255)});
    // This ramp is also what lets a later sync recognise the indexed image as vx8g instead of
    // vx8p.
    if (layout_ == vx8g) image.setColorTable(GrayRamp());
    if (layout_ == vx8p) image.setColorTable(ColorTableOf(palette_));
    if (guiImage_ != nullptr) {
        // Reshaped in place: the caller's QImage, or the one VCLBitmap handed out, stays valid.
        *guiImage_ = std::move(image);
    } else {
        ownedImage_ = std::make_unique<QImage>(std::move(image));
        guiImage_ = ownedImage_.get();
        externalGui_ = false;
    }
    RecordGuiImage();
    return true;
}

void TVXBitmap::ResizeGuiImage(int width, int height) {
    if (guiImage_ == nullptr || guiImage_->isNull()) {
        // Without pixels there is nothing to copy: a known layout gets fresh storage through
        // Prepare, otherwise only the size is remembered.
        if (layout_ != vxNull && width > 0 && height > 0) {
            (void)Prepare(width, height, layout_);
        } else {
            width_ = width;
            height_ = height;
        }
        return;
    }
    // copy() keeps the colour table and the overlapping pixels.
    *guiImage_ = guiImage_->copy(0, 0, width, height);
    // No image could be had for the new size, so the geometry is reset instead of claiming rows
    // that do not exist.
    if (guiImage_->isNull()) {
        ResetGeometry();
        RecordGuiImage();
        return;
    }
    width_ = guiImage_->width();
    height_ = guiImage_->height();
    knownFull_ = false;
    RecordGuiImage();
}

void TVXBitmap::AttachVCLBitmap(QImage* image, bool freeOld) {
    if (image == nullptr) return;
    if (!image->isNull()) {
        const int depth = image->depth();
        // Checked before FreeImage, so that a refused image leaves the present bitmap as it was. A
        // null QImage passes and is attached as an empty bitmap.
        if (depth != 1 && depth != 8 && depth != 24 && depth != 32)
            throw EVXException(vxmFormatNotSupportedForOperation);
    }
    FreeImage(freeOld);
    rowSource_ = nullptr;
    location_ = vxTBitmap;
    guiImage_ = image;
    externalGui_ = true;
    AdoptGuiImageFormat(true);
    // Set after the adoption, so that the new pixels decide about alpha and not the setting left
    // from the previous image.
    alphaStorage_ = vxasSeparate;
    if (layout_ == vx32RGB) {
        // In-pixel alpha when the fourth bytes say something: neither all 0 nor all 255.
        bool any0 = false, any255 = false, other = false;
        // One value between 0 and 255 settles the question, so the scan ends with that row; an
        // image holding just 0 and 255 is read to its end.
        for (int y = 0; y < height_ && !other; ++y) {
            const uint8_t* row = image->constScanLine(y);
            for (int x = 0; x < width_; ++x) {
                const uint8_t a = row[x * 4 + 3];
                any0 |= a == 0;
                any255 |= a == 255;
                other |= a != 0 && a != 255;
            }
        }
        // Fourth bytes of 0 and 255 mixed, or a single 128, mean in-pixel alpha; 255 throughout
        // means ignored.
        alphaStorage_ = other || (any0 && any255) ? vxasInPixel : vxasIgnored;
    }
    reallocNeeded_ = true;
    NotifyChanged();
}

QImage* TVXBitmap::VCLBitmap() {
    SetLocation(vxTBitmap);
    if (location_ != vxTBitmap) return nullptr;
    // An empty bitmap still hands out a QImage object. Once the caller fills it, its key and size
    // differ from the null state recorded here, and the next sync adopts it.
    if (guiImage_ == nullptr) {
        ownedImage_ = std::make_unique<QImage>();
        guiImage_ = ownedImage_.get();
        externalGui_ = false;
        RecordGuiImage();
    }
    return guiImage_;
}

std::unique_ptr<QPainter> TVXBitmap::DrawingSurface() {
    QImage* image = VCLBitmap();
    if (image == nullptr || image->isNull() || image->depth() < 24) return nullptr;
    auto painter = std::make_unique<QPainter>(image);
    if (!painter->isActive()) return nullptr;
    // Flips the vertical axis to y' = height - y: with height 100, y = 30 lands at 70.
    if (rowsTopDown_) painter->setWorldTransform(QTransform(1, 0, 0, -1, 0, height_));
    return painter;
}

void TVXBitmap::AssignFrom(const QImage& image) {
    RemoveAlpha(false, kVXWhite);
    // Shares pixels with the caller's image until changed, so the conversions here and in
    // AttachVCLBitmap leave the caller's QImage alone. Declared before `source`, which keeps its
    // address and is therefore destroyed first.
    QImage copy = image;
    // Converts the depths that AttachVCLBitmap would refuse with an exception.
    if (!copy.isNull() && copy.depth() != 1 && copy.depth() != 8 && copy.depth() != 24 &&
        copy.depth() != 32)
        copy.convertTo(QImage::Format_BGR888);
    TVXBitmap source;
    source.AttachVCLBitmap(&copy, true);
    if (source.IsEmpty()) {
        FreeImage(true);
        NotifyChanged();
        return;
    }
    AssignFrom(&source);
}

} // namespace vistrel
