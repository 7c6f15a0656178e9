/*
 * Turns JPEG data into bitmap rows and picture parameters through an exchangeable decoder engine.
 * ReadJpegStream drives the work: it finds the start of the data, may gather the ICC profile, has
 * the engine read the header, copies markers and metadata into the parameters, settles colour
 * space and scale, and then pulls rows one by one into the target. The steps share TIOParams,
 * where later steps depend on what earlier ones stored, and the abort flag of the progress record,
 * which stands for a stop request and for a failed read alike. Thumbnails are produced by the same
 * function calling itself with narrower settings.
 */
#include "io/jpeg_reader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "bitmaps/bitmap.h"
#include "bitmaps/number_conversion.h"
#include "io/color_management.h"
#include "io/exif_reader.h"
#include "io/io_params.h"
#include "io/io_settings.h"
#include "io/iptc_reader.h"
#include "io/jpeg_engine.h"
#include "io/orientation.h"
#include "io/progress.h"
#include "io/vx_stream.h"
#include "settings/errors.h"
#include "settings/global_settings.h"
#include "settings/plugin_loaders.h"

namespace vistrel {

namespace {

// The buffer in FindJpegStart is two bytes longer than this, so a start at the last searched
// offset, 149, can still be checked in full.
constexpr int kJpegSearchRange = 150;
constexpr int kMarkerCom = 0xFE;
constexpr int kMarkerApp13 = 0xED;
constexpr unsigned kMarkerLengthLimit = 65535;

// Below this many pixels a header is never refused for its size against the stream.
constexpr int64_t kPlausibleFloorPixels = int64_t{1} << 24;
// Huffman-coded data needs at least one bit per block of 8 x 8 samples of every component
// in its first scan; sampling factors can make one block cover up to 32 x 8 pixels, so a
// byte describes at most 2048 pixels. Twice that leaves room for any real file.
constexpr int64_t kMaxPixelsPerByte = 4096;

// Both prefixes contain zero bytes, where a length measured from a plain C string would stop
// short, so the lengths are given outright.
constexpr std::string_view kExifHeader("Exif\0\0", 6);
constexpr std::string_view kXmpHeader("http://ns.adobe.com/xap/1.0/\0", 29);

// The size is tested first, so a marker shorter than the prefix is a plain mismatch and nothing is
// read past its end.
bool Begins(const TVXMarker& m, std::string_view prefix) {
    return m.data.size() >= prefix.size() &&
           std::memcmp(m.data.data(), prefix.data(), prefix.size()) == 0;
}

// The decoder for the settings' JPEG engine; platform codecs do not exist here.
std::unique_ptr<TVXGenericJPEG> CreateEngine(TVXImagingEngine engine) {
    if (engine == vxenDLL) return CreatePluginJPEG();
    if (engine != vxenNative) return nullptr;
    // Registration comes before the lookup. A null access object leaves the caller without an
    // engine, which ReadJpegStream turns into an abort.
    RegisterNativeJPEG();
    if (TVXNativeJPEGAccess* access = NativeJPEGAccess()) return access->CreateEngine();
    return nullptr;
}

// The engine's saved markers into the parameters, skipping the first APP0 (the JFIF
// header itself).
void CollectMarkers(TVXGenericJPEG& jpeg, TIOParams& params) {
    // Cleared first, so parameters used for a second read do not keep the markers of the previous
    // picture.
    params.SavedMarkers.Clear();
    bool app0Seen = false;
    for (jpeg.FirstMarker(); jpeg.HasMarker(); jpeg.NextMarker()) {
        const int code = jpeg.MarkerCode();
        // Only the first APP0 is dropped; a later one, such as a JFIF extension, is kept with the
        // rest.
        if (code == kMarkerApp0 && !app0Seen) {
            app0Seen = true;
            continue;
        }
        // A negative length is raised to 0 before the cast, because -1 as a size_t would be an
        // enormous count.
        params.SavedMarkers.Add(static_cast<uint8_t>(code), jpeg.MarkerData(),
                                static_cast<size_t>(std::max(jpeg.MarkerLength(), 0)));
    }
}

// Decodes the EXIF thumbnail bytes into the parameters' ExifThumbnail.
void DecodeThumbnail(const std::vector<uint8_t>& bytes, TIOParams& params) {
    TVXMemoryStream stream(bytes.data(), static_cast<int64_t>(bytes.size()));
    auto thumbnail = std::make_unique<TVXBitmap>();
    // Separate parameters, progress record and abort flag keep a damaged thumbnail from
    // overwriting the main picture's values or aborting its read.
    TIOParams thumbParams;
    std::atomic<bool> aborted{false};
    TProgressRecord progress;
    progress.aborting = &aborted;
    // Metadata reading is off, so a thumbnail that carries an EXIF block of its own cannot start
    // another thumbnail decode. The -1 asks for all rows.
    ReadJpegStream(stream, nullptr, *thumbnail, thumbParams, progress, false, false, false, false,
                   false, false, -1, false);
    // Missing rows set the flag, so a partly decoded thumbnail is dropped and ExifThumbnail stays
    // as it was.
    if (!aborted && !thumbnail->IsEmpty()) params.ExifThumbnail = std::move(thumbnail);
}

// Metadata blocks of the kept markers, each walk from the start. Returns whether EXIF was found.
bool ReadMetadataBlocks(TIOParams& params, int jfifX, int jfifY) {
    const TVXMarkerList& markers = params.SavedMarkers;
    for (const TVXMarker& m : markers.Items())
        if (m.code == kMarkerApp13 && ReadIptcBlock(m.data.data(), m.data.size(), params.IptcList))
            break;

    bool exif = false;
    for (const TVXMarker& m : markers.Items()) {
        // Only the four letters are compared, but all six header bytes must be present, since the
        // block copied below begins after them.
        if (m.code != kMarkerApp1 || !Begins(m, std::string_view("Exif", 4)) ||
            m.data.size() < kExifHeader.size())
            continue;
        std::vector<uint8_t> thumbnail;
        const std::vector<uint8_t> block(m.data.begin() + kExifHeader.size(), m.data.end());
        // A block the EXIF reader turns down does not end the search; the next APP1 marker gets
        // its turn.
        if (!ReadExifData(block.data(), block.size(), params, &thumbnail)) continue;
        exif = true;
        if (!thumbnail.empty()) DecodeThumbnail(thumbnail, params);
        // A JFIF density of 1 x 1 names no real resolution, so the EXIF values are used instead.
        // Any other pair wins over EXIF: 72 x 72 stays 72 x 72 even when EXIF says 300.
        if (jfifX == 1 && jfifY == 1) {
            params.SetResolutionFromExif();
        } else {
            params.SetResolutionX(jfifX);
            params.SetResolutionY(jfifY);
        }
        break;
    }

    for (const TVXMarker& m : markers.Items()) {
        if (m.code == kMarkerApp1 && Begins(m, kXmpHeader)) {
            // The text starts after the 29-byte prefix, so neither the identifier nor its closing
            // zero becomes part of it.
            params.SetXmpText(std::string(m.data.begin() + kXmpHeader.size(), m.data.end()));
            break;
        }
    }
    for (const TVXMarker& m : markers.Items()) {
        if (m.code == kMarkerApp1 && (Begins(m, "VISTRELANNOT") || Begins(m, "VXNVIEWANNOT"))) {
            // Unlike the EXIF and XMP blocks, this one is kept whole, with its identifying prefix.
            params.Annotations.data = m.data;
            break;
        }
    }
    return exif;
}

// Works in place on packed pixels of three bytes, so the row must hold at least 3 * width bytes.
void SwapRedBlue(uint8_t* row, int width) {
    for (int i = 0; i < width; ++i, row += 3) std::swap(row[0], row[2]);
}

// Tests a declared size before any memory is taken for it. The configured area limit applies in
// every case, the comparison with the stream length only above the floor. For example, 8192 x 8192
// declares 67,108,864 pixels; divided by 4096 that asks for at least 16,384 bytes of stream.
struct PlausibleSize {
    int64_t streamBytes;
    bool arithmetic;
    bool operator()(int w, int h) const {
        if (!JpegAreaAllowed(w, h)) return false;
        const int64_t pixels = int64_t{w} * h;
        // Arithmetic coding can spend less than one bit on a block, so the bound on pixels per
        // byte does not hold for it.
        if (arithmetic || pixels <= kPlausibleFloorPixels) return true;
        return pixels / kMaxPixelsPerByte <= streamBytes;
    }
};

} // namespace

bool JpegAreaAllowed(int width, int height) {
    // The product is formed in 64 bits: 50,000 x 50,000 is 2,500,000,000, more than a 32-bit int
    // can hold.
    return int64_t{width} * height <= IOSettings().MaxJpegPixels;
}

int64_t FindJpegStart(TVXStream& stream) {
    TVXPositionGuard guard(stream);
    uint8_t bytes[kJpegSearchRange + 2];
    const int64_t n = stream.Read(bytes, sizeof bytes);
    // The condition i + 3 <= n keeps all three compared bytes inside what was really read; a short
    // stream simply ends the search sooner.
    for (int64_t i = 0; i < kJpegSearchRange && i + 3 <= n; ++i)
        if (bytes[i] == 0xFF && bytes[i + 1] == 0xD8 && bytes[i + 2] == 0xFF)
            return guard.Start() + i;
    return -1;
}

// Walks the marker segments without the decoder and files each ICC chunk under its own number. The
// walk ends when all announced chunks are in, or at a frame header, the end of the image or data
// that cannot be read. The guard puts the source back where it stood, which ReadJpegStream relies
// on when it hands the same stream to the decoder afterwards.
bool ReadIccChunks(TVXStream& source, TIOParams& params) {
    TVXPositionGuard guard(source);
    // The walk reads single bytes while it looks for markers, hence the buffer between it and the
    // source.
    TVXBufferedStream stream(source, 65536);
    std::vector<std::vector<uint8_t>> chunks; // by sequence number - 1
    int expected = 0, collected = 0;
    auto readByte = [&stream](int& b) {
        uint8_t v;
        if (stream.Read(&v, 1) != 1) return false;
        b = v;
        return true;
    };
    for (;;) {
        int b;
        if (!readByte(b)) break;
        if (b != 0xFF) continue;
        int code;
        if (!readByte(code)) break;
        // A marker code may be preceded by any number of FF fill bytes; the first byte that is not
        // FF is the code.
        while (code == 0xFF)
            if (!readByte(code)) return false;
        // Nothing here has a length field to skip by: FF 00 is a stuffed data byte, D0 to D7 are
        // restart markers and D8 is the start of the image.
        if (code <= 0xBF || (code >= 0xD0 && code <= 0xD8)) continue;
        const bool skip = code == 0xC4 || code == 0xC8 || code == 0xCC ||
                          (code >= 0xDA && code <= 0xE1) || (code >= 0xE3 && code <= 0xFE);
        if (!skip && code != 0xE2) break; // a frame header or the end of the image
        uint8_t lengthBytes[2];
        if (!stream.ReadExact(lengthBytes, 2)) break;
        // The length is big-endian and counts its own two bytes: 00 10 means 16, with 14 bytes
        // still to come. A value below 2 would make the sizes computed from it negative.
        const int length = lengthBytes[0] << 8 | lengthBytes[1];
        if (length < 2) break;
        if (skip) {
            stream.Seek(length - 2, soCurrent);
            continue;
        }
        std::vector<uint8_t> segment(static_cast<size_t>(length - 2));
        if (!stream.ReadExact(segment.data(), static_cast<int64_t>(segment.size()))) break;
        // A length of 16 is the least that holds the length field, the 12-byte signature and the
        // two numbers. Testing it first keeps the comparison and the two reads below inside the
        // segment.
        if (length <= 15 || std::memcmp(segment.data(), "ICC_PROFILE\0", 12) != 0) continue;
        const int sequence = segment[12], count = segment[13];
        // Chunks are numbered from 1, so a sequence of 0 would lead to index -1.
        if (sequence == 0 || count == 0) continue;
        // The first chunk's count stands; chunks numbered beyond it or repeated are ignored.
        if (expected == 0) {
            expected = count;
            chunks.resize(static_cast<size_t>(count));
        }
        // The range test has to stand before the lookup, since the sequence number comes from the
        // file and may exceed the size of the list.
        if (sequence > expected || !chunks[static_cast<size_t>(sequence - 1)].empty()) continue;
        chunks[static_cast<size_t>(sequence - 1)].assign(segment.begin() + 14, segment.end());
        // With the last announced chunk in place, the remaining segments need not be read.
        if (++collected == expected) break;
    }
    if (collected == 0) return false;
    std::vector<uint8_t> profile;
    // The list is ordered by chunk number, so chunks stored in the file as 2, 1 are still joined
    // as 1, 2.
    for (const std::vector<uint8_t>& c : chunks) profile.insert(profile.end(), c.begin(), c.end());
    params.InputProfile().LoadFromBuffer(profile.data(), profile.size());
    return true;
}

// First finds the size of the picture fitted into the box, then the strongest reduction that does
// not fall below it. For 1000 x 800 in 300 x 300 the factor is 0.3 and the fitted size 300 x 240;
// 1/8 gives 125 and 1/4 gives 250 columns, both too few, while 1/2 gives 500 x 400, so the result
// is 2.
int AutoCalcDenominator(int w, int h, int bw, int bh) {
    if (w <= 0 || h <= 0 || bw <= 0 || bh <= 0) return 1;
    const double f = std::min(static_cast<double>(bh) / h, static_cast<double>(bw) / w);
    // The lower bound of 1 matters for very flat pictures: 10000 x 10 in 100 x 100 has a fitted
    // height of 0.1, which would round to 0.
    const int fw = std::max(1, std::min(bw, static_cast<int>(std::nearbyint(w * f))));
    const int fh = std::max(1, std::min(bh, static_cast<int>(std::nearbyint(h * f))));
    for (int d : {8, 4, 2, 1})
        if (w / d >= fw && h / d >= fh) return d;
    return 1;
}

// The outcome has two parts: the return value counts rows, and the abort flag tells failure, so a
// positive count alone does not mean a complete picture. The numbered steps depend on their order:
// markers before metadata, metadata before the choice of profile, the profile before the colour
// transform, and the scale before decoding starts.
int ReadJpegStream(TVXStream& stream, TVXStream* tablesStream, TVXBitmap& target, TIOParams& params,
                   TProgressRecord& progress, bool headerOnly, bool keepYCbCr, bool readMetadata,
                   bool invertCmyk, bool applyColorProfile, bool scanIccChunks, int maxRows,
                   bool nativeLayout) {
    // A caller without an abort flag gets this one for the length of the call. Nested calls then
    // find the pointer set and share the flag.
    std::atomic<bool> localAbort{false};
    if (!progress.aborting) progress.aborting = &localAbort;
    // The record never keeps the address of this call's flag, on any way out.
    struct LocalAbortReset {
        TProgressRecord& progress;
        std::atomic<bool>* local;
        ~LocalAbortReset() {
            if (progress.aborting == local) progress.aborting = nullptr;
        }
    } localAbortReset{progress, &localAbort};
    std::atomic<bool>& aborted = *progress.aborting;

    // 1. The engine.
    const TVXImagingEngine engineChoice = VXGlobalSettings().ActiveEngine(vxefJPEG);
    if (engineChoice != vxenNative && engineChoice != vxenDLL) {
        progress.Abort();
        return 0;
    }
    // The core plug-in must be usable; its loader's exception reaches the caller.
    if (engineChoice == vxenDLL) EnsureVXLibBesideExe(false, true);
    const int64_t start = stream.Position();

    // 2. Thumbnail mode: the EXIF thumbnail when there is one, else a small decode.
    if (params.WantThumbnail) {
        if (params.ExifThumbnail) params.ExifThumbnail->FreeImage();
        // Cleared for the nested call, which would otherwise enter this branch again without end,
        // and set back afterwards.
        params.SetWantThumbnail(false);
        // The nested header read puts the file's size into Width and Height, so the earlier values
        // are kept for the paths that restore them.
        const int width = params.Width(), height = params.Height();
        // Metadata reading is forced on here whatever the caller asked for, because that step is
        // what fills ExifThumbnail.
        ReadJpegStream(stream, tablesStream, target, params, progress, true, keepYCbCr, true,
                       invertCmyk, applyColorProfile, false, -1, nativeLayout);
        // The header pass has moved the stream; the decodes that may follow must search from the
        // same place.
        stream.SetPosition(start);
        params.SetWantThumbnail(true);
        if (params.ExifThumbnail && !params.ExifThumbnail->IsEmpty()) {
            target.AssignFrom(params.ExifThumbnail.get());
            return target.Height();
        }
        // A failure in the header pass must not keep the decode that follows from being tried.
        aborted = false;
        // A thumbnail asked for at full size is decoded at a reduced scale chosen for a 300 x 300
        // box. The result is at least the fitted size, not exactly it: 4000 x 3000 fits as 300 x
        // 225, but is decoded at 1/8 to 500 x 375.
        if (params.JPEG_Scale == ioJPEG_FullSize) {
            params.TargetWidth = params.TargetHeight = 300;
            params.JPEG_Scale = ioJPEG_AutoCalc;
            params.SetWantThumbnail(false);
            const int rows = ReadJpegStream(stream, tablesStream, target, params, progress, false,
                                            keepYCbCr, readMetadata, invertCmyk, applyColorProfile,
                                            false, maxRows, nativeLayout);
            params.JPEG_Scale = ioJPEG_FullSize;
            params.SetWidth(width), params.SetHeight(height);
            params.SetWantThumbnail(true);
            return rows;
        }
        // With any other scale setting the ordinary decode below goes on and uses that scale.
        params.SetWidth(width), params.SetHeight(height);
        params.StoredWidth = width, params.StoredHeight = height;
    }

    // 3-5. Where the data starts; the ICC chunks before the decoder reads anything.
    params.DecoderWarnings = 0;
    params.LastDecoderMessage = 0;
    const int64_t begin = FindJpegStart(stream);
    if (begin < 0) {
        progress.Abort();
        return 0;
    }
    stream.SetPosition(begin);
    // Must come before the decoder takes the stream. The position is back at the start of the data
    // when the call returns.
    if (scanIccChunks) ReadIccChunks(stream, params);

    // 6. The decoder.
    std::unique_ptr<TVXGenericJPEG> jpeg = CreateEngine(engineChoice);
    if (!jpeg) {
        progress.Abort();
        return 0;
    }
    int stored = 0;
    bool applyOrientation = false;
    bool profileApplied = false;
    bool colorManaged = false;
    // Holds an EVXException until the decoder has been taken down; the end of the function throws
    // it.
    std::optional<EVXException> raise;
    try {
        jpeg->CreateDecoder();
        jpeg->CreateErrorHandler(&aborted);
        jpeg->AttachErrorHandler();
        jpeg->InitDecoder();
    } catch (const EVXException&) {
        throw; // the plug-in engine could not reach a usable core plug-in
    } catch (const std::exception&) {
        progress.Abort();
    }
    // When the flag is set by now, the header and row steps are skipped, but the cleanup at the
    // end still runs.
    const bool decoderReady = !aborted;

    // 7-8. Tables, source, markers, header.
    if (decoderReady) {
        try {
            // Shared tables are read first, with an image not required, so that the picture's own
            // header can follow in the same decoder. A header-only read needs no tables, and the
            // picture stream itself is not read as a table stream.
            if (tablesStream && tablesStream != &stream && !headerOnly) {
                jpeg->SetSource(*tablesStream, &aborted);
                jpeg->ReadHeader(false);
            }
            jpeg->SetSource(stream, &aborted);
            // The requests must come before the picture's header is read, as the markers are kept
            // or passed over during that read.
            jpeg->SaveMarkers(kMarkerCom, kMarkerLengthLimit);
            for (int code = 0xE0; code <= 0xEF; ++code) jpeg->SaveMarkers(code, kMarkerLengthLimit);
            jpeg->ReadHeader(true);
        } catch (const std::exception&) {
            progress.Abort();
        }
    }

    if (decoderReady && !aborted) {
        try {
            // 9. Resolution from the JFIF header.
            int jfifX = params.ResolutionX, jfifY = params.ResolutionY;
            switch (jpeg->DensityUnit()) {
            case 0:
            case 1: jfifX = jpeg->DensityX(), jfifY = jpeg->DensityY(); break;
            case 2:
                // Unit 2 counts dots per centimetre: 118 gives 299.72 per inch before it becomes
                // an int. A value that cannot be converted becomes 0.
                jfifX = TruncatedInteger<int>(jpeg->DensityX() * 2.54).value_or(0);
                jfifY = TruncatedInteger<int>(jpeg->DensityY() * 2.54).value_or(0);
                break;
            }
            params.ResolutionX = jfifX, params.ResolutionY = jfifY;

            // 10-11. Markers and metadata.
            CollectMarkers(*jpeg, params);
            if (readMetadata && params.ReadMetadataBlocks) {
                const bool exif = ReadMetadataBlocks(params, jfifX, jfifY);
                // A header-only read has no pixels to turn, so it leaves the orientation code in
                // the parameters for the caller.
                applyOrientation = exif && params.EnableAdjustOrientation && !headerOnly;
            }

            // 12. EXIF's Adobe RGB marker stands for the built-in Adobe RGB profile.
            const int adobeMode = IOSettings().AdobeRgbMode;
            // An input profile that is already present, such as one gathered from the ICC chunks,
            // takes precedence over the EXIF marker.
            if (params.ExifInteropIndex == "R03" && !params.HasInputProfile() &&
                (adobeMode == 1 || adobeMode == 2)) {
                const std::vector<uint8_t>& adobe = BuiltInAdobeRgbProfile();
                params.InputProfile().LoadFromBuffer(adobe.data(), adobe.size());
            }

            // 13. Colour management for this read.
            colorManaged =
                (params.HasInputProfile() || params.HasDefaultProfile()) && IOSettings().EnableCMS;

            // 14. Colour spaces.
            params.SetImageCount(1);
            params.BitsPerSample = 8;
            const int fileSpace = jpeg->JpegColorSpace();
            // Output starts out as the file's own space. Only YCbCr and YCCK are changed below;
            // gray, RGB and CMYK samples arrive unconverted.
            jpeg->SetOutColorSpace(fileSpace);
            switch (fileSpace) {
            case jcsGrayscale: params.JpegSourceSpace = 1, params.SamplesPerPixel = 1; break;
            case jcsRGB: params.JpegSourceSpace = 0, params.SamplesPerPixel = 3; break;
            case jcsYCbCr:
                params.JpegSourceSpace = 2, params.SamplesPerPixel = 3;
                if (!keepYCbCr) jpeg->SetOutColorSpace(jcsRGB);
                break;
            case jcsCMYK: params.JpegSourceSpace = 3, params.SamplesPerPixel = 4; break;
            case jcsYCCK:
                params.JpegSourceSpace = 4, params.SamplesPerPixel = 4;
                // The decoder undoes the YCC part itself, so the row loop needs only one case for
                // four-sample data.
                jpeg->SetOutColorSpace(jcsCMYK);
                break;
            default: break;
            }

            // 15-16. Method, coding, stored size, scale.
            jpeg->SetDctMethod(static_cast<int>(params.JPEG_DCTMethod));
            params.IsProgressiveJpeg = jpeg->IsProgressive();
            // Set before any refusal, because DescribeReadFailure uses the stored size to explain
            // a picture that was too large.
            params.StoredWidth = jpeg->ImageWidth();
            params.StoredHeight = jpeg->ImageHeight();
            int d = 1;
            switch (params.JPEG_Scale) {
            case ioJPEG_AutoCalc:
                d = AutoCalcDenominator(params.StoredWidth, params.StoredHeight, params.TargetWidth,
                                        params.TargetHeight);
                break;
            case ioJPEG_Half: d = 2; break;
            case ioJPEG_Quarter: d = 4; break;
            case ioJPEG_Eighth: d = 8; break;
            default: d = 1; break;
            }
            // The scale must be set before StartDecoding, after which the output size is read
            // back.
            jpeg->SetScale(1, d);
            params.ScaleDenominator = d;

            if (headerOnly) {
                // 17. The parameters only.
                params.SetWidth(params.StoredWidth);
                params.SetHeight(params.StoredHeight);
            } else if (!PlausibleSize{stream.Size() - begin, jpeg->IsArithmeticCoded()}(
                           params.StoredWidth, params.StoredHeight)) {
                // A header declaring far more pixels than the data could describe is refused
                // before the decoder or the target allocate for it.
                progress.Abort();
            } else {
                // 18. Start and prepare the target.
                jpeg->StartDecoding();
                // These are the sizes after scaling, while StoredWidth and StoredHeight keep those
                // of the file.
                const int width = jpeg->OutputWidth(), height = jpeg->OutputHeight();
                // Caught further down and thrown again after the cleanup, so the decoder is
                // released first.
                if (width <= 0 || height <= 0) throw EVXException(vxmReadError);
                params.SetWidth(width);
                params.SetHeight(height);
                const int outSpace = jpeg->OutColorSpace();
                // One CMYK row exactly, which is the widest case; gray and RGB rows use only the
                // front part.
                std::vector<uint8_t> buffer(static_cast<size_t>(width) * 4);
                TVXPixelLayout layout = vx24RGB;
                if (nativeLayout) {
                    switch (outSpace) {
                    case jcsGrayscale: layout = vx8g; break;
                    case jcsCMYK: layout = vxCMYK; break;
                    case jcsUnknown: layout = vxNull; break;
                    default: layout = vx24RGB; break;
                    }
                }
                // When the storage cannot be had, the flag stops the row loop before its first
                // read.
                if (layout != vxNull && !target.Prepare(width, height, layout)) progress.Abort();
                if (maxRows < 0) maxRows = target.Height();

                // The colour transform, chosen once for the read.
                std::unique_ptr<TVXColorTransform> transform;
                TVXRowKind kind = rkBgr;
                if (outSpace == jcsRGB) kind = fileSpace == jcsRGB ? rkRgb : rkBgr;
                if (outSpace == jcsCMYK) kind = rkCmyk;
                // Gray rows and unconverted YCbCr rows do not go through a profile. CMYK rows do
                // so only when they are to become 24-bit pixels.
                const bool wantTransform =
                    colorManaged && applyColorProfile &&
                    (outSpace == jcsRGB || (outSpace == jcsCMYK && layout == vx24RGB));
                if (wantTransform) {
                    // The picture's own profile is tried first; the default profile steps in when
                    // there is none or no transform could be made from it.
                    if (params.HasInputProfile()) {
                        transform = TVXColorTransform::Create(params.InputProfile(), kind);
                        profileApplied = transform != nullptr;
                    }
                    if (!transform && params.HasDefaultProfile())
                        transform = TVXColorTransform::Create(params.DefaultProfile(), kind);
                }
                // Only the native engine hands RGB-stored data out in file order; the plug-in
                // engine's RGB output is blue first already, with or without KeepYCbCr.
                const bool swapRgb = fileSpace == jcsRGB && jpeg->IsNative();

                // 19. Rows.
                progress.per = 100.0 / height;
                progress.counter = 0;
                progress.lastPercent = -1;
                target.AccessMode = 2;
                // This inner handler keeps a failing row from skipping the change of AccessMode
                // after the loop.
                try {
                    while (!aborted && jpeg->OutputScanline() < height && stored < maxRows &&
                           stored < target.Height()) {
                        uint8_t* row = target.RowPointer(stored);
                        if (!row) break;
                        uint8_t* into = row;
                        // Rows whose samples already have the target's layout are decoded straight
                        // into the bitmap. The others go through the buffer and are converted from
                        // there.
                        const bool direct = (outSpace == jcsGrayscale && layout == vx8g) ||
                                            (outSpace == jcsRGB && !transform) ||
                                            outSpace == jcsYCbCr ||
                                            (outSpace == jcsCMYK && layout == vxCMYK);
                        if (!direct) into = buffer.data();
                        if (outSpace == jcsUnknown) break;
                        const int n = jpeg->ReadRows(&into, 1);
                        if (n <= 0) break;
                        switch (outSpace) {
                        case jcsGrayscale:
                            // Spreads each gray sample over three bytes: 200 becomes 200, 200,
                            // 200.
                            if (!direct)
                                for (int x = width - 1; x >= 0; --x)
                                    row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = buffer[x];
                            break;
                        case jcsRGB:
                            if (transform)
                                ConvertRowToBgr(buffer.data(), kind, row, transform.get(), width);
                            else if (swapRgb)
                                SwapRedBlue(row, width);
                            break;
                        case jcsYCbCr:
                            if (swapRgb) SwapRedBlue(row, width);
                            break;
                        case jcsCMYK:
                            if (!direct) {
                                if (aborted) break;
                                // The buffer is exactly one CMYK row long, so the loop over all of
                                // it touches only samples of this row.
                                if (invertCmyk)
                                    for (uint8_t& v : buffer) v = static_cast<uint8_t>(255 - v);
                                // Without a colour transform the pointer passed here is null.
                                ConvertRowToBgr(buffer.data(), rkCmyk, row, transform.get(), width);
                            }
                            break;
                        }
                        stored += n;
                        progress.counter += n;
                        progress.Report();
                    }
                } catch (const std::exception&) {
                    progress.Abort();
                }
                target.AccessMode = 3;
                // Fewer rows than requested count as a failed read. Those already stored stay in
                // the target and are still counted in the result.
                if (stored < maxRows) progress.Abort();
            }
        } catch (const EVXException& e) {
            raise = e;
            progress.Abort();
        } catch (const std::exception&) {
            progress.Abort();
        }
    }

    // 20. Always, once the decoder exists.
    if (applyColorProfile && colorManaged && profileApplied) {
        params.SavedMarkers.RemoveCode(kMarkerApp2);
        // In this mode the EXIF interoperability fields go too; an index of R03 would still label
        // the converted pixels as Adobe RGB.
        if (IOSettings().AdobeRgbMode == 2) {
            params.ExifInteropIndex.clear();
            params.ExifInteropVersion.clear();
        }
    } else if (params.HasInputProfile()) {
        // The colours stay as the file holds them: the bitmap keeps their profile.
        target.ColorProfile().Assign(params.InputProfile());
    } else if (params.HasDefaultProfile()) {
        target.ColorProfile().Assign(params.DefaultProfile());
    }
    if (decoderReady && !aborted && !headerOnly) {
        try {
            jpeg->DetachAbortFlag();
            jpeg->FinishDecoding();
        } catch (const std::exception&) {
            progress.Abort();
        }
    }
    if (jpeg->WarningCount() != 0) {
        params.DecoderWarnings = jpeg->WarningCount();
        params.LastDecoderMessage = jpeg->LastMessageCode();
    }
    // Codes 5 to 8 exchange width and height, so the parameters take the bitmap's size again after
    // the turn.
    if (applyOrientation && ApplyExifOrientation(target, params.ExifOrientation)) {
        params.SetWidth(target.Width());
        params.SetHeight(target.Height());
    }
    // The code now says upright, so a later user of these parameters does not turn the picture a
    // second time.
    if (applyOrientation) params.ExifOrientation = 1;
    // Aborted reads come through here as well, since the failures above set the flag instead of
    // leaving the function.
    jpeg->DoneDecoder();
    jpeg->FreeSource();
    jpeg->FreeErrorHandler();
    jpeg->FreeDecoder();
    jpeg.reset();
    if (raise) throw *raise;
    return stored;
}

} // namespace vistrel
