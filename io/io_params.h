// TIOParams: one image as a file holds it. What the last read found (format, name, size,
// sample layout, resolution), how the next read is to be done (thumbnail, metadata, scale,
// orientation, pixel layout) and the metadata that travels with the image (EXIF, IPTC, XMP,
// colour profiles, JPEG markers, annotations, DICOM tags, comments).
//
// A plain object without locks: during a background read only the read thread writes it,
// and the GUI thread reads it after the read's completion event. Settings that exist once
// in common and once per format family are written through the setters, which keep every
// copy equal; readers read their own family's copy.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bitmaps/color_profile.h"
#include "bitmaps/pixel_types.h"

namespace vistrel {

class TVXBitmap;

// The JPEG decoder's scale and inverse DCT choices. Values are stable (stored in streams).
enum TIOJPEGScale : uint8_t {
    ioJPEG_AutoCalc = 0,
    ioJPEG_FullSize = 1,
    ioJPEG_Half = 2,
    ioJPEG_Quarter = 3,
    ioJPEG_Eighth = 4,
};
enum TIOJPEGDctMethod : uint8_t { ioJPEG_ISlow = 0, ioJPEG_IFast = 1, ioJPEG_Float = 2 };

// The reading defaults a new or reset parameter object starts from.
struct TIOParamDefaults {
    bool EnableAdjustOrientation = false;
    int JPEG_Quality = 80;
    TIOJPEGDctMethod JPEG_DCTMethod = ioJPEG_ISlow;
    TIOJPEGScale JPEG_Scale = ioJPEG_FullSize;
    int DICOM_Range = 0;
    bool RAW_HalfSize = false;
    bool RAW_AutoAdjustColors = false;
    bool RAW_GetExifThumbnail = false;
    bool PSD_LoadLayers = false;
};

// The process-wide reading defaults (the settings object's IOParamDefaults).
TIOParamDefaults& IOParamDefaults();

// The nine metadata groups, as bits of one set. An empty set stands for all of them.
enum TVXMetadataGroup : uint32_t {
    mgAnnotations = 1,
    mgDicomTags = 2,
    mgExif = 4,
    mgIccProfile = 8,
    mgIptc = 16,
    mgMarkers = 32,
    mgXmp = 64,
    mgTexts = 128,
    mgImageSourceData = 256,
};
using TVXMetadataGroups = uint32_t;
inline constexpr TVXMetadataGroups kAllMetadataGroups = 511;

// JPEG marker codes the parameter object itself looks at.
inline constexpr uint8_t kMarkerApp0 = 0xE0;
inline constexpr uint8_t kMarkerApp1 = 0xE1;
inline constexpr uint8_t kMarkerApp2 = 0xE2;

// One kept JPEG marker: its code byte and its data (without the length field).
struct TVXMarker {
    uint8_t code = 0;
    std::vector<uint8_t> data;
    friend bool operator==(const TVXMarker&, const TVXMarker&) = default;
};

// The JPEG markers kept by the reader, in file order.
class TVXMarkerList {
public:
    int Count() const { return static_cast<int>(markers_.size()); }
    bool Empty() const { return markers_.empty(); }
    const TVXMarker& operator[](int i) const { return markers_[static_cast<size_t>(i)]; }
    void Add(uint8_t code, const uint8_t* data, size_t length);
    void Delete(int index);
    void Clear() { markers_.clear(); }
    // Index of the first marker with `code` at or after `from`, or -1.
    int IndexOf(uint8_t code, int from = 0) const;
    // Removes every marker with `code`, or every marker except those with `code`.
    void RemoveCode(uint8_t code);
    void KeepOnlyCode(uint8_t code);
    const std::vector<TVXMarker>& Items() const { return markers_; }
    friend bool operator==(const TVXMarkerList&, const TVXMarkerList&) = default;

private:
    std::vector<TVXMarker> markers_;
};

// One IPTC record: record number, dataset number and its data.
struct TVXIPTCInfo {
    int record = 0;
    int dataset = 0;
    std::string data;
    friend bool operator==(const TVXIPTCInfo&, const TVXIPTCInfo&) = default;
};
using TVXIPTCInfoList = std::vector<TVXIPTCInfo>;

// Named extra options; the key "XMP" holds the XMP packet once it has been asked for.
using TVXDictionary = std::map<std::string, std::string>;

// The library's own annotation containers (their content format is not read here).
struct TVXVistrelAnnot {
    std::vector<uint8_t> data;
    bool Empty() const { return data.empty(); }
    friend bool operator==(const TVXVistrelAnnot&, const TVXVistrelAnnot&) = default;
};
struct TVXImagingAnnot {
    std::vector<std::vector<uint8_t>> items;
    friend bool operator==(const TVXImagingAnnot&, const TVXImagingAnnot&) = default;
};

// DICOM tags as (group << 16 | element) → value text.
using TVXDicomTags = std::map<uint32_t, std::string>;

// EXIF tags kept verbatim by the EXIF reader: tag number → raw value bytes.
using TVXTagsHandler = std::map<int, std::vector<uint8_t>>;

// What kind of object owns a parameter object: the owner decides the initial size and
// the resolution reset rule.
class TIOParamsHost {
public:
    // The owner's bitmap (for an I/O component, its target bitmap), or none.
    virtual TVXBitmap* OwnerBitmap() = 0;
    // True for an I/O component owner, false for a bitmap owner.
    virtual bool OwnerIsIOComponent() const = 0;

protected:
    ~TIOParamsHost() = default;
};

class TIOParams {
public:
    // `owner` may be none. A bitmap owns its parameters through `TIOParams(TVXBitmap*)`.
    explicit TIOParams(TIOParamsHost* owner = nullptr);
    explicit TIOParams(TVXBitmap* bitmapOwner);
    ~TIOParams();
    TIOParams(const TIOParams&) = delete;
    TIOParams& operator=(const TIOParams&) = delete;

    // --- common members ---
    std::string FileName; // UTF-8 path of the last read
    int FileType = 0;     // format id of the last read
    int TargetWidth = 0, TargetHeight = 0;
    int StoredWidth = 0, StoredHeight = 0;
    int BitsPerSample = 8;
    int SamplesPerPixel = 3;
    int ResolutionX = 0, ResolutionY = 0; // dots per inch
    bool WantThumbnail = false;
    bool ReadMetadataBlocks = true;
    bool EnableAdjustOrientation = false;
    bool NativePixelFormat = false;

    int Width() const { return width_; }
    int Height() const { return height_; }
    void SetWidth(int w) { width_ = w, TargetWidth = w; }
    void SetHeight(int h) { height_ = h, TargetHeight = h; }

    int ImageIndex() const { return imageIndex_; }
    int ImageCount() const { return imageCount_; }
    void SetImageIndex(int i);
    void SetImageCount(int n);
    void SetEnableAdjustOrientation(bool b);
    void SetWantThumbnail(bool b);
    void SetOrientation(int o);

    // Palette: 1 to 65536 entries, or none.
    const std::vector<TRGB>& Palette() const { return palette_; }
    int PaletteCount() const { return static_cast<int>(palette_.size()); }
    // A count outside 1..65536 leaves no palette. `entries` may be none (zeroed entries).
    void SetPalette(int count, const TRGB* entries);
    void ClearPalette() { palette_.clear(); }

    // Asking for the dictionary turns pending XMP text into its "XMP" entry.
    TVXDictionary& OptionDictionary();

    // --- resolution ---
    void SetResolution(double x, double y);
    void SetResolutionX(int v) { SetResolution(v, -1); }
    void SetResolutionY(int v) { SetResolution(-1, v); }
    void SetExifResolutionX(double r);
    void SetExifResolutionY(double r);
    // Dots per inch from the EXIF resolution and unit (3: per centimetre, else per inch);
    // a resolution no int holds counts as none (the default).
    void SetResolutionFromExif();

    // --- per-format copies (readers read their own) ---
    int TIFF_ImageIndex = 0, GIF_ImageIndex = 0, DCX_ImageIndex = 0, MEDIA_FrameIndex = 0;
    int TIFF_ImageCount = 0, GIF_ImageCount = 0, DCX_ImageCount = 0, MEDIA_FrameCount = 0;
    bool TIFF_EnableAdjustOrientation = false, JPEG_EnableAdjustOrientation = false;
    bool JPEG_GetExifThumbnail = false, RAW_GetExifThumbnail = false, PSD_GetThumbnail = false;
    int TIFF_Orientation = 1;

    // --- JPEG members ---
    int JpegSourceSpace = 2; // 0 RGB, 1 gray, 2 YCbCr, 3 CMYK, 4 YCCK
    int JPEG_Quality = 80;
    TIOJPEGDctMethod JPEG_DCTMethod = ioJPEG_ISlow;
    TIOJPEGScale JPEG_Scale = ioJPEG_FullSize;
    bool IsProgressiveJpeg = false;
    int ScaleDenominator = 1;
    int DecoderWarnings = 0, LastDecoderMessage = 0; // kept by ResetAll
    TVXMarkerList SavedMarkers;
    // writing options, kept and reset like the rest
    bool JPEG_Progressive = false, JPEG_OptimalHuffman = false;
    int JPEG_Smooth = 0, JPEG_ColorSpace = 2;

    // --- EXIF members (the EXIF group) ---
    bool HasExif = false;
    std::unique_ptr<TVXBitmap> ExifThumbnail;
    int ExifOrientation = 0;
    double ExifResolutionX = 0, ExifResolutionY = 0;
    int ExifResolutionUnit = 0; // 2 inch, 3 centimetre
    std::string ExifInteropIndex, ExifInteropVersion;
    std::vector<int> ExifTagsSet;
    std::string ExifCameraMake, ExifCameraModel, ExifSoftware, ExifArtist, ExifCopyright,
        ExifImageDescription, ExifDateTime, ExifDateTimeOriginal, ExifDateTimeDigitized,
        ExifVersion, ExifUserComment, ExifGPSLatitudeRef, ExifGPSLongitudeRef, ExifGPSMapDatum;
    double ExifExposureTime = -1, ExifFNumber = -1, ExifFocalLength = -1, ExifExposureBias = -1000,
           ExifSubjectDistance = -1, ExifDigitalZoom = -1;
    int ExifISOSpeed = -1, ExifFlash = -1, ExifMeteringMode = -1, ExifWhiteBalance = -1,
        ExifExposureProgram = -1, ExifColorSpace = -1, ExifPixelXDimension = -1,
        ExifPixelYDimension = -1, ExifFocalLength35mm = -1;
    double ExifGPSLatitude = -1000, ExifGPSLongitude = -1000, ExifGPSAltitude = -1000;
    TVXTagsHandler ExifTags;
    // Numeric EXIF setters: store the value and record the tag in ExifTagsSet when it
    // differs from the member's absent value.
    void SetExifInt(int tag, int& member, int value, int absent = -1);
    void SetExifReal(int tag, double& member, double value, double absent = -1);
    bool ExifTagSet(int tag) const;

    // --- metadata containers ---
    TVXIPTCInfoList IptcList;
    const std::string& XmpText() const { return xmpText_; }
    bool XmpPending() const { return xmpPending_; }
    void SetXmpText(const std::string& text);

    TVXICC& InputProfile();
    TVXICC& OutputProfile(); // created holding the built-in sRGB profile
    TVXICC& DefaultProfile();
    bool HasInputProfile() const { return inputProfile_ != nullptr; }
    bool HasOutputProfile() const { return outputProfile_ != nullptr; }
    bool HasDefaultProfile() const { return defaultProfile_ != nullptr; }
    void FreeInputProfile() { inputProfile_.reset(); }

    TVXVistrelAnnot Annotations;
    TVXImagingAnnot& ImagingAnnotations();
    bool HasImagingAnnotations() const { return imagingAnnotations_ != nullptr; }
    TVXDicomTags& DicomTags();
    bool HasDicomTags() const { return dicomTags_ != nullptr; }
    double DICOM_WindowCenter = 0, DICOM_WindowWidth = 0, DICOM_RescaleIntercept = 0,
           DICOM_RescaleSlope = 1.0;
    int DICOM_Range = 0;

    // Text members of several formats.
    std::vector<std::string> GIF_Comments, PXM_Comments, JPEG_Comments;
    std::string TIFF_DocumentName, TIFF_ImageDescription, TIFF_PageName;
    // Document information of PDF files (the output title is PS_Title).
    std::string PDF_Title, PDF_Author, PDF_Subject, PDF_Keywords, PDF_Creator, PDF_Producer;
    std::string CodecInfo; // platform codec information

    // Photoshop image source data of TIFF files: bytes plus a flag standing for the
    // stream the bytes came from.
    std::vector<uint8_t> ImageSourceData;
    bool HasImageSourceStream = false;

    // Members of other formats, kept, copied and reset like the rest.
    std::string GIF_Version = "GIF89a";
    int GIF_DelayTime = 0, GIF_Colors = 256;
    int TIFF_Compression = 0, TIFF_JPEGQuality = 80, PCX_Version = 5, BMP_Compression = 0,
        PNG_Compression = 5, TGA_Compression = 0, J2000_Rate = 0, PS_PaperWidth = 595,
        PS_PaperHeight = 842, WEBP_Quality = 75;
    bool PNG_Interlaced = false, RAW_HalfSize = false, RAW_AutoAdjustColors = false,
         PSD_LoadLayers = false;
    std::string PS_Title = "No Title"; // title of PostScript and PDF output

    // --- whole-object operations ---
    void ResetAll();
    void ResetMetadata(TVXMetadataGroups groups = 0);
    TVXMetadataGroups MetadataGroupsPresent() const;
    // Deep copy of every member except the owner.
    void CopyFrom(const TIOParams& source);

    // The private stream of all members used by the multi-image components. Loading a
    // stream that does not begin with the magic text raises EVXException; every length
    // inside is checked against the stream before anything is allocated.
    void SaveToStream(std::ostream& out) const;
    void LoadFromStream(std::istream& in);
    void LoadFromFile(const std::string& path);

private:
    void ExifReset();

    TIOParamsHost* owner_ = nullptr;
    TVXBitmap* bitmapOwner_ = nullptr;
    int width_ = 0, height_ = 0;
    int imageIndex_ = 0, imageCount_ = 0;
    std::vector<TRGB> palette_;
    TVXDictionary options_;
    std::string xmpText_;
    bool xmpPending_ = false;
    std::unique_ptr<TVXICC> inputProfile_, outputProfile_, defaultProfile_;
    std::unique_ptr<TVXImagingAnnot> imagingAnnotations_;
    std::unique_ptr<TVXDicomTags> dicomTags_;
};

// The bitmap's own parameters, created (owned by the bitmap) on first use.
TIOParams& BitmapParams(TVXBitmap& bitmap);

} // namespace vistrel
