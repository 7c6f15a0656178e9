#include "tools/batch_score.h"

#include "tools/batch_grey_png.h"

#include <QImage>
#include <QString>
#include <png.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace mattecast {

namespace {

std::optional<double> Ratio(uint64_t numerator, uint64_t denominator, double scale = 1.0) {
    if (denominator == 0) return std::nullopt;
    return scale * static_cast<double>(numerator) / static_cast<double>(denominator);
}

std::string Number(const std::optional<double>& value, const char* empty) {
    if (!value) return empty;
    char text[32];
    std::snprintf(text, sizeof text, "%.10g", *value);
    return text;
}

std::string SizeText(int width, int height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

// The first of `names` that exists in `folder` or in its parent.
std::string FindBeside(const std::string& folder, std::initializer_list<const char*> names) {
    const fs::path base = fs::absolute(fs::path(folder)).lexically_normal();
    for (const fs::path& dir : {base, base.parent_path().empty() ? base : base.parent_path()})
        for (const char* name : names)
            if (std::error_code e; fs::is_regular_file(dir / name, e)) return (dir / name).string();
    return {};
}

// A libpng reader and its file, let go at the end of the scope.
struct TPngReader {
    FILE* file = nullptr;
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~TPngReader() {
        if (png != nullptr)
            png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
        if (file != nullptr) std::fclose(file);
    }
};

enum class TPngRead { Other, Read, Damaged };

// The whole of a regular file; false when it is none or cannot be read.
bool ReadFileBytes(const std::string& path, std::vector<uint8_t>& bytes) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    struct stat status;
    bool read = fstat(fileno(file), &status) == 0 && S_ISREG(status.st_mode);
    if (read) {
        bytes.resize(static_cast<size_t>(status.st_size));
        read = std::fread(bytes.data(), 1, bytes.size(), file) == bytes.size();
    }
    std::fclose(file);
    return read;
}

// Reads a PNG file of 8-bit grey levels without transparency (what truth pictures are) straight
// into `picture`, without the general reader's conversions: a plain one in one piece from the
// file's `bytes`, others through libpng; any other file is left to the general reader (Other).
// The chunks' checksums guard the data, so zlib's own second checksum over the inflated rows is
// not computed again.
TPngRead ReadGrayPng(const std::string& path, const std::vector<uint8_t>& bytes,
                     TGrayPicture& picture) {
    if (PlainGreyPngSize(bytes.data(), bytes.size(), picture.width, picture.height)) {
        picture.pixels.resize(static_cast<size_t>(picture.width) * picture.height);
        if (DecodePlainGreyPng(bytes.data(), bytes.size(), picture.width, picture.height,
                               picture.pixels.data(), picture.width))
            return TPngRead::Read;
    }
    TPngReader reader;
    reader.file = std::fopen(path.c_str(), "rb");
    png_byte signature[8];
    if (reader.file == nullptr || std::fread(signature, 1, sizeof signature, reader.file) != 8 ||
        png_sig_cmp(signature, 0, sizeof signature) != 0)
        return TPngRead::Other;
    reader.png = png_create_read_struct(
        PNG_LIBPNG_VER_STRING, nullptr,
        [](png_structp png, png_const_charp) { png_longjmp(png, 1); },
        [](png_structp, png_const_charp) {});
    if (reader.png == nullptr) return TPngRead::Other;
    reader.info = png_create_info_struct(reader.png);
    if (reader.info == nullptr) return TPngRead::Other;
    // No object with a destructor is made from here on: libpng's errors jump back here.
    if (setjmp(png_jmpbuf(reader.png))) return TPngRead::Damaged;
    png_set_option(reader.png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
    png_init_io(reader.png, reader.file);
    png_set_sig_bytes(reader.png, sizeof signature);
    png_read_info(reader.png, reader.info);
    if (png_get_bit_depth(reader.png, reader.info) != 8 ||
        png_get_color_type(reader.png, reader.info) != PNG_COLOR_TYPE_GRAY ||
        png_get_valid(reader.png, reader.info, PNG_INFO_tRNS) != 0)
        return TPngRead::Other;
    const int passes = png_set_interlace_handling(reader.png);
    png_read_update_info(reader.png, reader.info);
    picture.width = static_cast<int>(png_get_image_width(reader.png, reader.info));
    picture.height = static_cast<int>(png_get_image_height(reader.png, reader.info));
    picture.pixels.resize(static_cast<size_t>(picture.width) * picture.height);
    for (int pass = 0; pass < passes; ++pass)
        for (int y = 0; y < picture.height; ++y)
            png_read_row(reader.png, picture.pixels.data() + static_cast<size_t>(y) * picture.width,
                         nullptr);
    return TPngRead::Read;
}

uint32_t LittleEndian(const uint8_t* p, int bytes) {
    uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = value << 8 | p[i];
    return value;
}

// Reads an uncompressed BMP file of grey levels (8 bits a pixel with a palette of greys, or 24
// bits with every pixel grey: what region-of-interest pictures are) straight into `picture`;
// any other file, or one that does not hold together, is left to the general reader (false).
// That reader would first load every picture-format plug-in Qt has, to ask each whether it reads
// BMP files, which costs more than all the rest of a sequence's checks.
bool ReadGrayBmp(const std::vector<uint8_t>& bytes, TGrayPicture& picture) {
    if (bytes.size() < 54 || bytes[0] != 'B' || bytes[1] != 'M') return false;
    const uint8_t* file = bytes.data();
    const uint32_t pixelsAt = LittleEndian(file + 10, 4);
    const int32_t width = static_cast<int32_t>(LittleEndian(file + 18, 4));
    const int32_t height = static_cast<int32_t>(LittleEndian(file + 22, 4));
    const uint32_t bits = LittleEndian(file + 28, 2), colours = LittleEndian(file + 46, 4);
    // The plain 40-byte header, one plane, no compression.
    if (LittleEndian(file + 14, 4) != 40 || LittleEndian(file + 26, 2) != 1 ||
        LittleEndian(file + 30, 4) != 0 || (bits != 8 && bits != 24) || width <= 0 ||
        width > 65535 || height == 0 || height < -65535 || height > 65535)
        return false;
    const int rows = height < 0 ? -height : height;
    const size_t stride = (static_cast<size_t>(width) * bits + 31) / 32 * 4;
    const size_t paletteSize = bits == 8 ? (colours != 0 ? colours : 256) : 0;
    if (paletteSize > 256 || 54 + 4 * paletteSize > pixelsAt || pixelsAt > bytes.size() ||
        stride * rows > bytes.size() - pixelsAt)
        return false;
    uint8_t grey[256];
    for (size_t i = 0; i < paletteSize; ++i) {
        const uint8_t* entry = file + 54 + 4 * i;
        if (entry[0] != entry[1] || entry[1] != entry[2]) return false;
        grey[i] = entry[0];
    }
    picture.width = width;
    picture.height = rows;
    picture.pixels.resize(static_cast<size_t>(width) * rows);
    for (int y = 0; y < rows; ++y) {
        // Rows are stored from the bottom up unless the height is negative.
        const uint8_t* in = file + pixelsAt + stride * (height < 0 ? y : rows - 1 - y);
        uint8_t* out = picture.pixels.data() + static_cast<size_t>(y) * width;
        for (int x = 0; x < width; ++x) {
            if (bits == 8) {
                if (in[x] >= paletteSize) return false;
                out[x] = grey[in[x]];
            } else {
                const uint8_t* p = in + 3 * x;
                if (p[0] != p[1] || p[1] != p[2]) return false;
                out[x] = p[0];
            }
        }
    }
    return true;
}

} // namespace

void ScoreRow(const uint8_t* mask, const uint8_t* truth, const uint8_t* roi, int width,
              TScoreCounts& counts) {
    // Counted as flags without a branch, so that the loop runs over whole vectors of pixels;
    // the four counts follow from the counted, motion and foreground pixels and their overlap.
    uint32_t counted = 0, motion = 0, foreground = 0, hits = 0, odd = 0;
    for (int x = 0; x < width; ++x) {
        const uint8_t label = truth[x];
        const uint32_t in =
            (label != kTruthOutside) & (label != kTruthUnknown) & (roi == nullptr || roi[x] >= 128);
        const uint32_t positive = in & (label == kTruthMotion);
        const uint32_t marked = in & (mask[x] > 127);
        counted += in;
        motion += positive;
        foreground += marked;
        hits += positive & marked;
        odd += in & (label != kTruthMotion) & (label != kTruthStatic) & (label != kTruthShadow);
    }
    counts.tp += hits;
    counts.fn += motion - hits;
    counts.fp += foreground - hits;
    counts.tn += counted - motion - (foreground - hits);
    counts.oddLabels += odd;
}

TScoreFigures FiguresOf(const TScoreCounts& c) {
    TScoreFigures f;
    f.recall = Ratio(c.tp, c.tp + c.fn);
    f.specificity = Ratio(c.tn, c.tn + c.fp);
    f.fpr = Ratio(c.fp, c.fp + c.tn);
    f.fnr = Ratio(c.fn, c.tp + c.fn);
    f.pwc = Ratio(c.fn + c.fp, c.tp + c.fn + c.fp + c.tn, 100.0);
    f.precision = Ratio(c.tp, c.tp + c.fp);
    if (f.recall && f.precision && *f.recall + *f.precision > 0)
        f.fMeasure = 2 * *f.precision * *f.recall / (*f.precision + *f.recall);
    return f;
}

std::string ScoreJson(const TScoreCounts& c, const TScoreFigures& f) {
    std::string json = "{\n";
    for (const TFigureColumn& column : kFigureColumns)
        json +=
            std::string("  \"") + column.key + "\": " + Number(f.*column.figure, "null") + ",\n";
    json += "  \"tp\": " + std::to_string(c.tp) + ",\n  \"fp\": " + std::to_string(c.fp) +
            ",\n  \"fn\": " + std::to_string(c.fn) + ",\n  \"tn\": " + std::to_string(c.tn) +
            "\n}\n";
    return json;
}

std::string ScoreText(const TScoreCounts& c, const TScoreFigures& f) {
    std::string text;
    for (const TFigureColumn& column : kFigureColumns)
        text += std::string(column.title) + ": " + Number(f.*column.figure, "n/a") + "\n";
    text += "TP: " + std::to_string(c.tp) + "\nFP: " + std::to_string(c.fp) +
            "\nFN: " + std::to_string(c.fn) + "\nTN: " + std::to_string(c.tn) + "\n";
    return text;
}

TGrayPicture ReadGrayPicture(const std::string& path, bool refuseColour) {
    TGrayPicture picture;
    std::vector<uint8_t> bytes; // empty when the path is no regular file or cannot be read
    if (!ReadFileBytes(path, bytes)) bytes.clear();
    switch (ReadGrayPng(path, bytes, picture)) {
    case TPngRead::Read: return picture;
    case TPngRead::Damaged: throw BatchError(path + ": cannot read the picture");
    case TPngRead::Other: break;
    }
    if (ReadGrayBmp(bytes, picture)) return picture;
    QImage image(QString::fromStdString(path));
    if (image.isNull()) throw BatchError(path + ": cannot read the picture");
    if (refuseColour && !image.allGray())
        throw BatchError(path + ": a colour picture; the truth must be grey levels (0, 50, 85, "
                                "170, 255)");
    image = image.convertToFormat(QImage::Format_Grayscale8);
    picture.width = image.width();
    picture.height = image.height();
    picture.pixels.resize(static_cast<size_t>(picture.width) * picture.height);
    for (int y = 0; y < picture.height; ++y)
        std::memcpy(picture.pixels.data() + static_cast<size_t>(y) * picture.width,
                    image.constScanLine(y), static_cast<size_t>(picture.width));
    return picture;
}

TTruthFolder::TTruthFolder(const std::string& folder)
    : files_(ScanNumberedFiles(folder, "gt", {".png", ".bmp"})) {
    if (files_.first != 1)
        throw BatchError(files_.Path(1) + ": missing (the truth starts at frame " +
                         std::to_string(files_.first) + ")");
    lastScored_ = files_.last;
    if (const std::string temporal = FindBeside(folder, {"temporalROI.txt"}); !temporal.empty()) {
        std::ifstream in(temporal);
        long first = 0, last = 0;
        if (!(in >> first >> last) || first < 1 || last < first)
            throw BatchError(temporal + ": expected the first and last scored frame");
        if (last > files_.last)
            throw BatchError(temporal + ": scores frames up to " + std::to_string(last) +
                             ", the truth has " + std::to_string(files_.last));
        temporalRoi_ = true;
        firstScored_ = static_cast<int>(first);
        lastScored_ = static_cast<int>(last);
    }
    roiPath_ = FindBeside(folder, {"ROI.bmp", "ROI.jpg"});
    if (!roiPath_.empty()) roi_ = ReadGrayPicture(roiPath_);
}

void TTruthFolder::Score(int index, const uint8_t* mask, int64_t stride, int width, int height,
                         TScoreCounts& counts) {
    if (index > files_.last)
        throw BatchError(files_.Path(index) + ": missing (the truth has " +
                         std::to_string(files_.last) + " frames, the input more)");
    if (index < firstScored_ || index > lastScored_) return;
    if (roi_ && (roi_->width != width || roi_->height != height))
        throw BatchError(roiPath_ + ": the region of interest is " +
                         SizeText(roi_->width, roi_->height) + ", the frames " +
                         SizeText(width, height));
    const std::string path = files_.Path(index);
    const TGrayPicture truth = ReadGrayPicture(path, true);
    const uint64_t oddBefore = counts.oddLabels;
    if (truth.width != width || truth.height != height)
        throw BatchError(path + ": the truth is " + SizeText(truth.width, truth.height) +
                         ", the frames " + SizeText(width, height));
    for (int y = 0; y < height; ++y) {
        const size_t row = static_cast<size_t>(y) * width;
        ScoreRow(mask + stride * y, truth.pixels.data() + row,
                 roi_ ? roi_->pixels.data() + row : nullptr, width, counts);
    }
    if (counts.oddLabels != oddBefore && oddPictures_++ == 0) firstOdd_ = path;
}

} // namespace mattecast
