/*
 * Holds the parameters of reading and writing an image together with its metadata, and resets,
 * copies, saves and loads them. VisitPlainMembers walks the plain members in one fixed order;
 * MemberList and Copier turn that walk into a copy, StreamWriter and StreamReader into a binary
 * stream, so the order there is also the stream layout. Linked values such as resolution, image
 * index, orientation and XMP text are handled beside the walk, mostly through setters. Profiles,
 * annotations and DICOM tags are created by their getters on first access. Loading fills a fresh
 * object and ends in CopyFrom, which leaves the owner as it was.
 */
#include "io/io_params.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <istream>
#include <ostream>

#include "bitmaps/bitmap.h"
#include "bitmaps/number_conversion.h"
#include "settings/errors.h"
#include "settings/global_settings.h"

namespace vistrel {

// ResetAll reads these values each time it runs, so a change reaches objects that are created or
// reset afterwards and leaves existing ones alone.
TIOParamDefaults& IOParamDefaults() {
    static TIOParamDefaults defaults;
    return defaults;
}

// --- markers ---

void TVXMarkerList::Add(uint8_t code, const uint8_t* data, size_t length) {
    TVXMarker m;
    m.code = code;
    // A marker without payload is still added, and data may then be null, as it can be when
    // StreamReader passes an empty vector.
    if (length > 0) m.data.assign(data, data + length);
    markers_.push_back(std::move(m));
}

void TVXMarkerList::Delete(int index) {
    if (index >= 0 && index < Count()) markers_.erase(markers_.begin() + index);
}

int TVXMarkerList::IndexOf(uint8_t code, int from) const {
    // A negative start counts as 0. To visit the markers with one code in turn, pass the last
    // result plus one until -1 comes back.
    for (int i = std::max(from, 0); i < Count(); ++i)
        if (markers_[static_cast<size_t>(i)].code == code) return i;
    return -1;
}

void TVXMarkerList::RemoveCode(uint8_t code) {
    std::erase_if(markers_, [code](const TVXMarker& m) { return m.code == code; });
}

void TVXMarkerList::KeepOnlyCode(uint8_t code) {
    std::erase_if(markers_, [code](const TVXMarker& m) { return m.code != code; });
}

// --- TIOParams ---

TIOParams& BitmapParams(TVXBitmap& bitmap) {
    // The parameters are created on the first request and handed to the bitmap with their deleter
    // and a function that gives the horizontal resolution. Later requests return the object the
    // bitmap holds.
    if (!bitmap.ExistingParams())
        bitmap.SetParams(TIOParamsOwner(new TIOParams(&bitmap), [](TIOParams* p) { delete p; }),
                         [](const TIOParams& p) { return p.ResolutionX; });
    return *bitmap.ExistingParams();
}

// Both constructors store the owner before the body runs, because ResetAll takes width and height
// from the owner's bitmap.
TIOParams::TIOParams(TIOParamsHost* owner)
    : owner_(owner) {
    ResetAll();
}

TIOParams::TIOParams(TVXBitmap* bitmapOwner)
    : bitmapOwner_(bitmapOwner) {
    ResetAll();
}

TIOParams::~TIOParams() = default;

void TIOParams::SetImageIndex(int i) {
    // The private index and the per-format members are set together here. CopyFrom and
    // SaveToStream carry the private one, so a value written straight into a single per-format
    // member is lost in a copy.
    imageIndex_ = TIFF_ImageIndex = GIF_ImageIndex = DCX_ImageIndex = MEDIA_FrameIndex = i;
}

void TIOParams::SetImageCount(int n) {
    imageCount_ = TIFF_ImageCount = GIF_ImageCount = DCX_ImageCount = MEDIA_FrameCount = n;
}

void TIOParams::SetEnableAdjustOrientation(bool b) {
    // The three switches start equal but are separate members, visited one by one, so a copy keeps
    // them different if a caller changed just one.
    EnableAdjustOrientation = TIFF_EnableAdjustOrientation = JPEG_EnableAdjustOrientation = b;
}

void TIOParams::SetWantThumbnail(bool b) {
    WantThumbnail = JPEG_GetExifThumbnail = RAW_GetExifThumbnail = PSD_GetThumbnail = b;
}

void TIOParams::SetOrientation(int o) {
    ExifOrientation = TIFF_Orientation = o;
}

void TIOParams::SetPalette(int count, const TRGB* entries) {
    // Cleared before the count is checked, so a count below 1 or above 65536 leaves an empty
    // palette. A null entries pointer gives count black entries. The entries must not point into
    // this palette, whose contents end here.
    palette_.clear();
    if (count < 1 || count > 65536) return;
    if (entries)
        palette_.assign(entries, entries + count);
    else
        palette_.assign(static_cast<size_t>(count), TRGB{0, 0, 0});
}

TVXDictionary& TIOParams::OptionDictionary() {
    // The XMP text enters the dictionary when the dictionary is asked for. Code that reads
    // options_ directly has to take the pending flag into account, as CopyFrom and LoadFromStream
    // do.
    if (xmpPending_) {
        options_["XMP"] = xmpText_;
        xmpPending_ = false;
    }
    return options_;
}

void TIOParams::SetXmpText(const std::string& text) {
    // Unchanged text returns early, so an entry already placed in the dictionary is not scheduled
    // to be written again.
    if (text == xmpText_) return;
    xmpText_ = text;
    if (text.empty()) {
        xmpPending_ = false;
        // Without this, a text that had already reached the dictionary would survive there after
        // being cleared.
        options_.erase("XMP");
    } else {
        xmpPending_ = true;
    }
}

void TIOParams::SetResolution(double x, double y) {
    // Halves go to the even neighbour: nearbyint under the default rounding mode.
    // A value no int holds counts as none given and becomes the default below.
    if (x > -1) ResolutionX = TruncatedInteger<int>(std::nearbyint(x)).value_or(0);
    // An argument of -1 or less leaves its axis as it is. SetResolution(72.5, -1) sets ResolutionX
    // to 72, the even neighbour, and keeps ResolutionY unless that is below 2.
    if (y > -1) ResolutionY = TruncatedInteger<int>(std::nearbyint(y)).value_or(0);
    const TVXGlobalSettings& g = VXGlobalSettings();
    // Values below 2 count as no resolution, so SetResolution(0, 0) loads the global defaults for
    // both axes.
    if (ResolutionX < 2) ResolutionX = g.DefaultDpiX;
    if (ResolutionY < 2) ResolutionY = g.DefaultDpiY;
    // A given axis overwrites its EXIF value with the rounded integer. An axis that was not given
    // keeps a positive EXIF value, fraction included.
    if (x > -1 || !(ExifResolutionX > 0)) ExifResolutionX = ResolutionX;
    if (y > -1 || !(ExifResolutionY > 0)) ExifResolutionY = ResolutionY;
}

void TIOParams::SetExifResolutionX(double r) {
    SetResolutionX(TruncatedInteger<int>(r).value_or(0));
    // Stored after the integer setter, since SetResolution replaces the EXIF value of a given axis
    // with a whole number and the fraction of, say, 72.27 would be lost.
    ExifResolutionX = r;
}

void TIOParams::SetExifResolutionY(double r) {
    SetResolutionY(TruncatedInteger<int>(r).value_or(0));
    ExifResolutionY = r;
}

void TIOParams::SetResolutionFromExif() {
    // EXIF unit 3 means dots per centimetre, so 100 becomes 254 dots per inch. Other units are
    // taken as they are.
    const double f = ExifResolutionUnit == 3 ? 2.54 : 1.0;
    SetResolutionX(TruncatedInteger<int>(ExifResolutionX * f).value_or(0));
    SetResolutionY(TruncatedInteger<int>(ExifResolutionY * f).value_or(0));
}

void TIOParams::SetExifInt(int tag, int& member, int value, int absent) {
    member = value;
    // Erasing first keeps a tag in the list at most once, however often it is set. Setting the
    // absent value just removes it: 400 with absent -1 lists the tag, and a later -1 unlists it.
    std::erase(ExifTagsSet, tag);
    if (value != absent) ExifTagsSet.push_back(tag);
}

void TIOParams::SetExifReal(int tag, double& member, double value, double absent) {
    member = value;
    std::erase(ExifTagsSet, tag);
    // The comparison is exact, so absent has to be the very marker value that ExifReset assigns,
    // -1 or -1000 depending on the member.
    if (value != absent) ExifTagsSet.push_back(tag);
}

bool TIOParams::ExifTagSet(int tag) const {
    return std::find(ExifTagsSet.begin(), ExifTagsSet.end(), tag) != ExifTagsSet.end();
}

TVXICC& TIOParams::InputProfile() {
    // Asking for the profile creates it, and MetadataGroupsPresent then reports the ICC group.
    // Code that just wants to know whether there is one should ask that method first.
    if (!inputProfile_) inputProfile_ = std::make_unique<TVXICC>();
    return *inputProfile_;
}

TVXICC& TIOParams::OutputProfile() {
    // A new output profile starts as the built-in sRGB profile, unlike the input and default
    // profiles, which start without data loaded here.
    if (!outputProfile_) {
        outputProfile_ = std::make_unique<TVXICC>();
        const std::vector<uint8_t>& srgb = BuiltInSrgbProfile();
        outputProfile_->LoadFromBuffer(srgb.data(), srgb.size());
    }
    return *outputProfile_;
}

TVXICC& TIOParams::DefaultProfile() {
    if (!defaultProfile_) defaultProfile_ = std::make_unique<TVXICC>();
    return *defaultProfile_;
}

TVXImagingAnnot& TIOParams::ImagingAnnotations() {
    // Creating the object does not make the group present: MetadataGroupsPresent looks at its
    // items, not at the pointer alone.
    if (!imagingAnnotations_) imagingAnnotations_ = std::make_unique<TVXImagingAnnot>();
    return *imagingAnnotations_;
}

TVXDicomTags& TIOParams::DicomTags() {
    if (!dicomTags_) dicomTags_ = std::make_unique<TVXDicomTags>();
    return *dicomTags_;
}

void TIOParams::ResetAll() {
    const TIOParamDefaults& defaults = IOParamDefaults();
    const bool adjustOrientation = defaults.EnableAdjustOrientation;

    options_.clear();
    ClearPalette();
    FileName.clear();
    FileType = 0;
    BitsPerSample = 8;
    SamplesPerPixel = 3;
    NativePixelFormat = false;

    // A host takes precedence over a directly owning bitmap. It may have no bitmap at the moment,
    // in which case width and height become 0.
    TVXBitmap* ownerBitmap = bitmapOwner_;
    if (owner_) ownerBitmap = owner_->OwnerBitmap();
    if (owner_ || bitmapOwner_) {
        width_ = ownerBitmap ? ownerBitmap->Width() : 0;
        height_ = ownerBitmap ? ownerBitmap->Height() : 0;
        // Owned parameters keep ResolutionX and ResolutionY through a reset unless the owner is an
        // IO component. Parameters without an owner get the global defaults in the branch below.
        if (owner_ && owner_->OwnerIsIOComponent()) SetResolution(0, 0);
    } else {
        SetResolution(0, 0);
    }

    TargetWidth = TargetHeight = 0;
    SetImageIndex(0);
    SetImageCount(0);
    SetWantThumbnail(false);
    ReadMetadataBlocks = true;
    SetEnableAdjustOrientation(adjustOrientation);

    StoredWidth = StoredHeight = 0;
    // Set directly and not through SetOrientation because the neutral values differ: 1 here, but 0
    // for ExifOrientation in ExifReset.
    TIFF_Orientation = 1;
    JpegSourceSpace = 2;
    JPEG_Quality = defaults.JPEG_Quality;
    JPEG_DCTMethod = defaults.JPEG_DCTMethod;
    JPEG_Scale = defaults.JPEG_Scale;
    IsProgressiveJpeg = false;
    ScaleDenominator = 1;
    JPEG_Progressive = JPEG_OptimalHuffman = false;
    JPEG_Smooth = 0;
    JPEG_ColorSpace = 2;
    SavedMarkers.Clear();
    IptcList.clear();
    imagingAnnotations_.reset();
    dicomTags_.reset();
    inputProfile_.reset();
    outputProfile_.reset();
    defaultProfile_.reset();
    Annotations.data.clear();
    // Goes through the setter so that the pending flag falls together with the text; otherwise the
    // next OptionDictionary call would add an XMP entry again.
    SetXmpText({});
    ImageSourceData.clear();
    HasImageSourceStream = false;
    GIF_Comments.clear(), PXM_Comments.clear(), JPEG_Comments.clear();
    TIFF_DocumentName.clear(), TIFF_ImageDescription.clear(), TIFF_PageName.clear();
    PDF_Title.clear(), PDF_Author.clear(), PDF_Subject.clear(), PDF_Keywords.clear();
    PDF_Creator.clear(), PDF_Producer.clear(), CodecInfo.clear();
    DICOM_WindowCenter = DICOM_WindowWidth = DICOM_RescaleIntercept = 0;
    DICOM_RescaleSlope = 1.0;
    DICOM_Range = defaults.DICOM_Range;
    GIF_Version = "GIF89a";
    GIF_DelayTime = 0, GIF_Colors = 256;
    TIFF_Compression = 0, TIFF_JPEGQuality = 80, PCX_Version = 5, BMP_Compression = 0;
    PNG_Compression = 5, TGA_Compression = 0, J2000_Rate = 0;
    PS_PaperWidth = 595, PS_PaperHeight = 842, WEBP_Quality = 75;
    PS_Title = "No Title";
    PNG_Interlaced = false;
    RAW_HalfSize = defaults.RAW_HalfSize;
    RAW_AutoAdjustColors = defaults.RAW_AutoAdjustColors;
    PSD_LoadLayers = defaults.PSD_LoadLayers;
    // Runs after SetResolution, which also fills the EXIF resolution, so those two values end at 0
    // after a full reset.
    ExifReset();
}

void TIOParams::ExifReset() {
    ExifTagsSet.clear();
    HasExif = false;
    ExifThumbnail.reset();
    ExifOrientation = 0;
    ExifResolutionX = ExifResolutionY = 0;
    ExifResolutionUnit = 0;
    ExifInteropIndex.clear(), ExifInteropVersion.clear();
    for (std::string* s :
         {&ExifCameraMake, &ExifCameraModel, &ExifSoftware, &ExifArtist, &ExifCopyright,
          &ExifImageDescription, &ExifDateTime, &ExifDateTimeOriginal, &ExifDateTimeDigitized,
          &ExifVersion, &ExifUserComment, &ExifGPSLatitudeRef, &ExifGPSLongitudeRef,
          &ExifGPSMapDatum})
        s->clear();
    ExifExposureTime = ExifFNumber = ExifFocalLength = ExifSubjectDistance = ExifDigitalZoom = -1;
    // Exposure bias, latitude, longitude and altitude can properly be -1, so their absent value is
    // -1000 instead of the -1 used for the quantities that are not negative.
    ExifExposureBias = -1000;
    ExifISOSpeed = ExifFlash = ExifMeteringMode = ExifWhiteBalance = ExifExposureProgram = -1;
    ExifColorSpace = ExifPixelXDimension = ExifPixelYDimension = ExifFocalLength35mm = -1;
    ExifGPSLatitude = ExifGPSLongitude = ExifGPSAltitude = -1000;
    ExifTags.clear();
    // The EXIF block itself goes with its members: the first APP1 marker that holds one.
    for (int i = 0; i < SavedMarkers.Count(); ++i) {
        const TVXMarker& m = SavedMarkers[i];
        // APP1 also carries XMP packets, so the code alone is not enough. The payload must be
        // "Exif" by itself or "Exif" followed by a zero byte; other APP1 markers stay.
        if (m.code == kMarkerApp1 && m.data.size() >= 4 &&
            std::memcmp(m.data.data(), "Exif", 4) == 0 && (m.data.size() == 4 || m.data[4] == 0)) {
            SavedMarkers.Delete(i);
            // The loop has to end here: m refers to the erased element, and the following markers
            // have moved down by one index.
            break;
        }
    }
}

void TIOParams::ResetMetadata(TVXMetadataGroups groups) {
    // No group named means all groups, so a caller that computes an empty set clears everything.
    if (groups == 0) groups = kAllMetadataGroups;
    if (groups & mgIptc) IptcList.clear();
    if (groups & mgAnnotations) {
        imagingAnnotations_.reset();
        Annotations.data.clear();
    }
    if (groups & mgMarkers) {
        // APP2 markers carry the ICC profile in JPEG files. They survive a marker reset unless the
        // profile group is cleared with it.
        if (groups & mgIccProfile)
            SavedMarkers.Clear();
        else
            SavedMarkers.KeepOnlyCode(kMarkerApp2);
    }
    // Also deletes the Exif marker from SavedMarkers, so clearing this group alone does not leave
    // the raw block behind to be written out again.
    if (groups & mgExif) ExifReset();
    if (groups & mgDicomTags) {
        dicomTags_.reset();
        // DICOM_Range is left alone here: ResetAll fills it from the defaults like an option,
        // while these values describe the image.
        DICOM_WindowCenter = DICOM_WindowWidth = DICOM_RescaleIntercept = 0;
        DICOM_RescaleSlope = 1.0;
    }
    if (groups & mgTexts) {
        GIF_Comments.clear(), PXM_Comments.clear(), JPEG_Comments.clear();
        TIFF_DocumentName.clear(), TIFF_ImageDescription.clear(), TIFF_PageName.clear();
        PDF_Title.clear(), PDF_Author.clear(), PDF_Subject.clear(), PDF_Keywords.clear();
        PDF_Creator.clear(), PDF_Producer.clear();
        CodecInfo.clear();
    }
    if (groups & mgXmp) SetXmpText({});
    // The output and default profiles remain; a full ResetAll drops those as well.
    if (groups & mgIccProfile) inputProfile_.reset();
    if (groups & mgImageSourceData) {
        ImageSourceData.clear();
        HasImageSourceStream = false;
    }
}

TVXMetadataGroups TIOParams::MetadataGroupsPresent() const {
    TVXMetadataGroups g = 0;
    if (!Annotations.Empty() || (imagingAnnotations_ && !imagingAnnotations_->items.empty()))
        g |= mgAnnotations;
    // A single DICOM tag does not count as metadata; two are needed.
    if (dicomTags_ && dicomTags_->size() >= 2) g |= mgDicomTags;
    if (HasExif) g |= mgExif;
    if (inputProfile_) g |= mgIccProfile;
    if (!IptcList.empty()) g |= mgIptc;
    // A lone APP2 marker is not reported, in step with ResetMetadata, which keeps APP2 when
    // markers are cleared without the profile.
    if (SavedMarkers.Count() > 1 ||
        (SavedMarkers.Count() == 1 && SavedMarkers[0].code != kMarkerApp2))
        g |= mgMarkers;
    if (!xmpText_.empty()) g |= mgXmp;
    // Both the bytes and the flag are needed; data without the flag is not reported.
    if (!ImageSourceData.empty() && HasImageSourceStream) g |= mgImageSourceData;
    bool texts;
    // 18 is ioPDF. A PDF is judged by its PDF texts and other types by the remaining ones, so a
    // PDF title left in the parameters of a JPEG does not count.
    if (FileType == 18) {
        texts = !PDF_Title.empty() || !PDF_Author.empty() || !PDF_Subject.empty() ||
                !PDF_Keywords.empty() || !PDF_Creator.empty() || !PDF_Producer.empty();
    } else {
        texts = !GIF_Comments.empty() || !PXM_Comments.empty() || !JPEG_Comments.empty() ||
                !TIFF_DocumentName.empty() || !TIFF_ImageDescription.empty() ||
                !TIFF_PageName.empty() || !CodecInfo.empty();
    }
    if (texts) g |= mgTexts;
    return g;
}

// --- member visiting: one list of members serves copying, saving and loading ---

// Visits every plain member (numbers, texts, lists of plain values) in a fixed order.
// Members added by a later stream version come last, each behind `Since(version)`, which
// only a reader of an older stream answers with false.
// Members with their own rules (resolution, index, count, orientation, containers created
// on demand) are handled by the callers.
template <class V> void VisitPlainMembers(V& v, TIOParams& p) {
    // The stream holds no names or ids for members, so position is their sole identity. One Int
    // inserted in the middle would move what follows by 4 bytes, and existing streams would be
    // misread without a clear error.
    v.Text(p.FileName);
    v.Int(p.FileType), v.Int(p.TargetWidth), v.Int(p.TargetHeight);
    v.Int(p.StoredWidth), v.Int(p.StoredHeight), v.Int(p.BitsPerSample), v.Int(p.SamplesPerPixel);
    v.Bool(p.WantThumbnail), v.Bool(p.ReadMetadataBlocks), v.Bool(p.NativePixelFormat);
    v.Bool(p.EnableAdjustOrientation), v.Bool(p.TIFF_EnableAdjustOrientation);
    v.Bool(p.JPEG_EnableAdjustOrientation), v.Bool(p.JPEG_GetExifThumbnail);
    v.Bool(p.RAW_GetExifThumbnail), v.Bool(p.PSD_GetThumbnail);
    v.Int(p.JpegSourceSpace), v.Int(p.JPEG_Quality), v.Enum(p.JPEG_DCTMethod), v.Enum(p.JPEG_Scale);
    v.Bool(p.IsProgressiveJpeg), v.Int(p.ScaleDenominator), v.Int(p.DecoderWarnings);
    v.Int(p.LastDecoderMessage), v.Bool(p.JPEG_Progressive), v.Bool(p.JPEG_OptimalHuffman);
    v.Int(p.JPEG_Smooth), v.Int(p.JPEG_ColorSpace);
    v.Bool(p.HasExif), v.Real(p.ExifResolutionX), v.Real(p.ExifResolutionY);
    v.Int(p.ExifResolutionUnit), v.Text(p.ExifInteropIndex), v.Text(p.ExifInteropVersion);
    v.IntList(p.ExifTagsSet);
    // The order inside these pointer lists is part of the layout too. Sorting them or moving a
    // name would swap values between members when an existing stream is loaded.
    for (std::string* s :
         {&p.ExifCameraMake, &p.ExifCameraModel, &p.ExifSoftware, &p.ExifArtist, &p.ExifCopyright,
          &p.ExifImageDescription, &p.ExifDateTime, &p.ExifDateTimeOriginal,
          &p.ExifDateTimeDigitized, &p.ExifVersion, &p.ExifUserComment, &p.ExifGPSLatitudeRef,
          &p.ExifGPSLongitudeRef, &p.ExifGPSMapDatum})
        v.Text(*s);
    for (double* d : {&p.ExifExposureTime, &p.ExifFNumber, &p.ExifFocalLength, &p.ExifExposureBias,
                      &p.ExifSubjectDistance, &p.ExifDigitalZoom, &p.ExifGPSLatitude,
                      &p.ExifGPSLongitude, &p.ExifGPSAltitude})
        v.Real(*d);
    for (int* i : {&p.ExifISOSpeed, &p.ExifFlash, &p.ExifMeteringMode, &p.ExifWhiteBalance,
                   &p.ExifExposureProgram, &p.ExifColorSpace, &p.ExifPixelXDimension,
                   &p.ExifPixelYDimension, &p.ExifFocalLength35mm})
        v.Int(*i);
    v.Tags(p.ExifTags);
    v.Markers(p.SavedMarkers);
    v.Iptc(p.IptcList);
    v.Bytes(p.Annotations.data);
    v.Real(p.DICOM_WindowCenter), v.Real(p.DICOM_WindowWidth), v.Real(p.DICOM_RescaleIntercept);
    v.Real(p.DICOM_RescaleSlope), v.Int(p.DICOM_Range);
    v.TextList(p.GIF_Comments), v.TextList(p.PXM_Comments), v.TextList(p.JPEG_Comments);
    for (std::string* s : {&p.TIFF_DocumentName, &p.TIFF_ImageDescription, &p.TIFF_PageName,
                           &p.PDF_Title, &p.PDF_Author, &p.PDF_Subject, &p.PDF_Keywords,
                           &p.PDF_Creator, &p.PDF_Producer, &p.CodecInfo, &p.GIF_Version})
        v.Text(*s);
    v.Bytes(p.ImageSourceData), v.Bool(p.HasImageSourceStream);
    for (int* i : {&p.GIF_DelayTime, &p.GIF_Colors, &p.TIFF_Compression, &p.TIFF_JPEGQuality,
                   &p.PCX_Version, &p.BMP_Compression, &p.PNG_Compression, &p.TGA_Compression,
                   &p.J2000_Rate, &p.PS_PaperWidth, &p.PS_PaperHeight, &p.WEBP_Quality})
        v.Int(*i);
    v.Bool(p.PNG_Interlaced), v.Bool(p.RAW_HalfSize), v.Bool(p.RAW_AutoAdjustColors);
    v.Bool(p.PSD_LoadLayers);
    // A version 1 stream ends before this text, so the title stays at the "No Title" that ResetAll
    // gave the freshly built object.
    if (v.Since(2)) v.Text(p.PS_Title);
}

namespace {

// Copies a member from the matching member of `source`: the visitor walks the target's
// members while a second visitor walks the source's in step.
struct MemberList {
    // Addresses in visiting order, without their types. They point into the source object, which
    // has to outlive the list.
    std::vector<void*> items;
    template <class T> void Add(T& t) { items.push_back(&t); }
    void Int(int& v) { Add(v); }
    void Bool(bool& v) { Add(v); }
    void Real(double& v) { Add(v); }
    template <class E> void Enum(E& v) { Add(v); }
    void Text(std::string& v) { Add(v); }
    void IntList(std::vector<int>& v) { Add(v); }
    void TextList(std::vector<std::string>& v) { Add(v); }
    void Bytes(std::vector<uint8_t>& v) { Add(v); }
    void Tags(TVXTagsHandler& v) { Add(v); }
    void Markers(TVXMarkerList& v) { Add(v); }
    void Iptc(TVXIPTCInfoList& v) { Add(v); }
    // Must answer the same as Copier::Since, or the two walks would fall out of step from the
    // first versioned member on.
    static bool Since(int) { return true; }
};

struct Copier {
    // A reference to the list, which must stay alive and unchanged while the copy runs.
    const std::vector<void*>& from;
    size_t i = 0;
    // The cast is valid because both walks run the same VisitPlainMembers, so item i was recorded
    // from the member that is now visited. A branch in that function depending on a member's value
    // would break this pairing.
    template <class T> void Take(T& t) { t = *static_cast<const T*>(from[i++]); }
    void Int(int& v) { Take(v); }
    void Bool(bool& v) { Take(v); }
    void Real(double& v) { Take(v); }
    template <class E> void Enum(E& v) { Take(v); }
    void Text(std::string& v) { Take(v); }
    void IntList(std::vector<int>& v) { Take(v); }
    void TextList(std::vector<std::string>& v) { Take(v); }
    void Bytes(std::vector<uint8_t>& v) { Take(v); }
    void Tags(TVXTagsHandler& v) { Take(v); }
    void Markers(TVXMarkerList& v) { Take(v); }
    void Iptc(TVXIPTCInfoList& v) { Take(v); }
    static bool Since(int) { return true; }
};

} // namespace

void TIOParams::CopyFrom(const TIOParams& source) {
    // Without this test a self-copy would reset ExifThumbnail and then find no thumbnail to copy.
    if (&source == this) return;
    MemberList list;
    // The visitor takes non-const references, hence the cast. MemberList just records addresses
    // and Copier reads through const pointers, so the source is not modified.
    VisitPlainMembers(list, const_cast<TIOParams&>(source));
    Copier copier{list.items};
    VisitPlainMembers(copier, *this);

    width_ = source.width_, height_ = source.height_;
    palette_ = source.palette_;
    options_ = source.options_;
    // The flag travels with the text and the dictionary; otherwise text not yet placed in the
    // dictionary would be missing from the copy's options.
    xmpText_ = source.xmpText_, xmpPending_ = source.xmpPending_;
    auto copyProfile = [](std::unique_ptr<TVXICC>& to, const std::unique_ptr<TVXICC>& from) {
        // A missing source profile removes the target's as well, so the copy reports the same
        // metadata groups. Otherwise an existing target object is reused and assigned.
        if (!from) {
            to.reset();
            return;
        }
        if (!to) to = std::make_unique<TVXICC>();
        to->Assign(*from);
    };
    copyProfile(inputProfile_, source.inputProfile_);
    copyProfile(outputProfile_, source.outputProfile_);
    copyProfile(defaultProfile_, source.defaultProfile_);
    imagingAnnotations_ = source.imagingAnnotations_
                              ? std::make_unique<TVXImagingAnnot>(*source.imagingAnnotations_)
                              : nullptr;
    dicomTags_ = source.dicomTags_ ? std::make_unique<TVXDicomTags>(*source.dicomTags_) : nullptr;
    ExifThumbnail.reset();
    if (source.ExifThumbnail) {
        // The thumbnail becomes a bitmap of its own, so source and copy can be destroyed in either
        // order.
        ExifThumbnail = std::make_unique<TVXBitmap>();
        ExifThumbnail->AssignFrom(source.ExifThumbnail.get());
    }

    // Rules of their own: through the setters, so every copy ends with one value.
    const double exifX = source.ExifResolutionX, exifY = source.ExifResolutionY;
    // The visitor has already copied the EXIF resolution, but SetResolution can replace it with
    // whole numbers. The values saved beforehand are therefore put back after both setters.
    SetResolutionX(source.ResolutionX);
    SetResolutionY(source.ResolutionY);
    ExifResolutionX = exifX, ExifResolutionY = exifY;
    SetOrientation(source.ExifOrientation);
    // SetOrientation writes the EXIF value into both members. After a reset they are 0 and 1, so
    // without this line the copy's TIFF orientation would turn from 1 into 0.
    TIFF_Orientation = source.TIFF_Orientation;
    // The visitor leaves out the index and the count. The setters spread them over the per-format
    // members too.
    SetImageIndex(source.imageIndex_);
    SetImageCount(source.imageCount_);
}

// --- private stream ---

namespace {

// Written and compared without the terminating zero, which is why sizeof minus 1 appears at each
// use.
constexpr char kMagic[] = "VXIOPARAMSMAGIC";
// Version 2 added the output title.
constexpr int32_t kStreamVersion = 2;
constexpr const char* kInvalidStream =
    "Invalid TIOParams stream. Do not use TIOParams.LoadFromStream or LoadFromFile to load "
    "parameters from image files";

// Writes a plain sequence of fields: 32-bit integers with the low byte first, one byte for a bool,
// and a count before each text, byte block or list. Real copies the memory of the double as it is,
// so its byte order is the machine's.
class StreamWriter {
public:
    explicit StreamWriter(std::ostream& out)
        : out_(out) {}
    void Raw(const void* p, size_t n) {
        out_.write(static_cast<const char*>(p), static_cast<std::streamsize>(n));
    }
    void I32(int32_t v) {
        uint8_t b[4];
        // Shifting makes the result independent of the machine: 258 is written as 02 01 00 00.
        for (int i = 0; i < 4; ++i)
            b[i] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
        Raw(b, 4);
    }
    // The field methods take non-const references because StreamReader offers the same signatures
    // for filling them, and one visitor template calls both.
    void Int(int& v) { I32(v); }
    void Bool(bool& v) {
        uint8_t b = v ? 1 : 0;
        Raw(&b, 1);
    }
    void Real(double& v) { Raw(&v, sizeof v); }
    template <class E> void Enum(E& v) { I32(static_cast<int32_t>(v)); }
    void Text(std::string& v) { I32(static_cast<int32_t>(v.size())), Raw(v.data(), v.size()); }
    void Bytes(std::vector<uint8_t>& v) {
        I32(static_cast<int32_t>(v.size())), Raw(v.data(), v.size());
    }
    void IntList(std::vector<int>& v) {
        I32(static_cast<int32_t>(v.size()));
        for (int& i : v) Int(i);
    }
    void TextList(std::vector<std::string>& v) {
        I32(static_cast<int32_t>(v.size()));
        for (std::string& s : v) Text(s);
    }
    void Tags(TVXTagsHandler& v) {
        I32(static_cast<int32_t>(v.size()));
        for (auto& [tag, bytes] : v) {
            I32(tag);
            Bytes(const_cast<std::vector<uint8_t>&>(bytes));
        }
    }
    void Markers(TVXMarkerList& v) {
        I32(v.Count());
        for (const TVXMarker& m : v.Items()) {
            I32(m.code);
            Bytes(const_cast<std::vector<uint8_t>&>(m.data));
        }
    }
    void Iptc(TVXIPTCInfoList& v) {
        I32(static_cast<int32_t>(v.size()));
        for (TVXIPTCInfo& r : v) Int(r.record), Int(r.dataset), Text(r.data);
    }
    // The writer produces the current version, so no member is left out.
    static bool Since(int) { return true; }

private:
    std::ostream& out_;
};

// Reads what StreamWriter wrote. Every count is checked against the bytes left in the
// stream before anything is allocated; a short or inconsistent stream raises "Read Error".
class StreamReader {
public:
    StreamReader(std::istream& in, int64_t left)
        : in_(in)
        , left_(left) {}
    void Raw(void* p, size_t n) {
        // Checked before reading, so a length beyond the end raises without touching the target
        // buffer.
        Need(static_cast<int64_t>(n));
        in_.read(static_cast<char*>(p), static_cast<std::streamsize>(n));
        // The remaining length was measured beforehand; this catches a stream that still delivers
        // less.
        if (static_cast<size_t>(in_.gcount()) != n) throw EVXException(vxmReadError);
        left_ -= static_cast<int64_t>(n);
    }
    int32_t I32() {
        uint8_t b[4];
        Raw(b, 4);
        return static_cast<int32_t>(uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 |
                                    uint32_t{b[3]} << 24);
    }
    // A count of items each taking at least `minItemBytes`.
    size_t Count(int64_t minItemBytes) {
        const int32_t n = I32();
        if (n < 0) throw EVXException(vxmReadError);
        // A count of 1000 items of at least 4 bytes needs 4000 bytes left; with 100 left it raises
        // here, before the caller resizes anything. The product is formed in 64 bits, so a large
        // count cannot overflow it.
        Need(n * std::max<int64_t>(minItemBytes, 1));
        return static_cast<size_t>(n);
    }
    void Int(int& v) { v = I32(); }
    void Bool(bool& v) {
        uint8_t b;
        Raw(&b, 1);
        v = b != 0;
    }
    void Real(double& v) { Raw(&v, sizeof v); }
    template <class E> void Enum(E& v) { v = static_cast<E>(I32()); }
    void Text(std::string& v) {
        v.resize(Count(1));
        if (!v.empty()) Raw(v.data(), v.size());
    }
    void Bytes(std::vector<uint8_t>& v) {
        v.resize(Count(1));
        if (!v.empty()) Raw(v.data(), v.size());
    }
    void IntList(std::vector<int>& v) {
        v.resize(Count(4));
        for (int& i : v) Int(i);
    }
    void TextList(std::vector<std::string>& v) {
        // Even an empty text takes the 4 bytes of its length, which gives the smallest size per
        // item.
        v.resize(Count(4));
        for (std::string& s : v) Text(s);
    }
    void Tags(TVXTagsHandler& v) {
        v.clear();
        // 8 bytes are the tag number and the length of its data. The length is checked again in
        // Bytes when the item itself is read.
        for (size_t n = Count(8); n > 0; --n) {
            const int tag = I32();
            Bytes(v[tag]);
        }
    }
    void Markers(TVXMarkerList& v) {
        v.Clear();
        for (size_t n = Count(8); n > 0; --n) {
            const int code = I32();
            std::vector<uint8_t> data;
            Bytes(data);
            v.Add(static_cast<uint8_t>(code), data.data(), data.size());
        }
    }
    void Iptc(TVXIPTCInfoList& v) {
        // The two numbers and the text length make 12 bytes, the size of a record with empty text.
        v.resize(Count(12));
        for (TVXIPTCInfo& r : v) Int(r.record), Int(r.dataset), Text(r.data);
    }
    // The stream's version, once read: members added later are absent from older streams.
    int32_t version = 0;
    bool Since(int added) const { return version >= added; }

private:
    void Need(int64_t n) const {
        if (n < 0 || n > left_) throw EVXException(vxmReadError);
    }
    std::istream& in_;
    int64_t left_;
};

// The members with setter rules, streamed as plain numbers.
template <class IO>
void VisitStreamExtras(IO& io, int& w, int& h, int& index, int& count, int& resX, int& resY,
                       int& orientation, int& tiffOrientation) {
    // One function serves both directions, so the order of these eight numbers cannot differ
    // between saving and loading.
    io.Int(w), io.Int(h), io.Int(index), io.Int(count), io.Int(resX), io.Int(resY);
    io.Int(orientation), io.Int(tiffOrientation);
}

} // namespace

void TIOParams::SaveToStream(std::ostream& out) const {
    // The shared visitor needs a non-const object. StreamWriter reads from its references and does
    // not assign to them, so the parameters stay unchanged.
    TIOParams& self = const_cast<TIOParams&>(*this);
    StreamWriter w(out);
    w.Raw(kMagic, sizeof kMagic - 1);
    w.I32(kStreamVersion);
    int w_ = width_, h_ = height_, index = imageIndex_, count = imageCount_;
    int resX = ResolutionX, resY = ResolutionY, orientation = ExifOrientation,
        tiffOrientation = TIFF_Orientation;
    VisitStreamExtras(w, w_, h_, index, count, resX, resY, orientation, tiffOrientation);
    w.I32(static_cast<int32_t>(palette_.size()));
    w.Raw(palette_.data(), palette_.size() * sizeof(TRGB));
    w.I32(static_cast<int32_t>(options_.size()));
    for (auto& [key, value] : options_) {
        // Map keys are const and Text takes a non-const reference, so both strings are copied
        // first.
        std::string k = key, val = value;
        w.Text(k), w.Text(val);
    }
    // The text is stored apart from the dictionary, which may not hold it yet. LoadFromStream
    // works out the pending state from the two.
    std::string xmp = xmpText_;
    w.Text(xmp);
    for (const std::unique_ptr<TVXICC>* profile :
         {&inputProfile_, &outputProfile_, &defaultProfile_}) {
        // The presence byte tells a missing profile from one without data, so loading does not
        // create objects that were not there.
        bool has = *profile != nullptr;
        w.Bool(has);
        if (has) {
            std::vector<uint8_t> raw = (*profile)->Raw();
            w.Bytes(raw);
        }
    }
    bool hasAnnot = imagingAnnotations_ != nullptr;
    w.Bool(hasAnnot);
    if (hasAnnot) {
        w.I32(static_cast<int32_t>(imagingAnnotations_->items.size()));
        for (std::vector<uint8_t> item : imagingAnnotations_->items) w.Bytes(item);
    }
    bool hasDicom = dicomTags_ != nullptr;
    w.Bool(hasDicom);
    if (hasDicom) {
        w.I32(static_cast<int32_t>(dicomTags_->size()));
        for (auto& [tag, value] : *dicomTags_) {
            std::string v = value;
            w.I32(static_cast<int32_t>(tag)), w.Text(v);
        }
    }
    VisitPlainMembers(w, self);
    // One check at the end is enough: a failed stream ignores further writes and keeps its error
    // state.
    if (!out) throw EVXException(vxmWriteError);
}

void TIOParams::LoadFromStream(std::istream& in) {
    // The stream must be seekable, since the bytes from here to its end become the limit for the
    // later counts. A failed position query gives -1 and raises a read error.
    const std::streampos start = in.tellg();
    in.seekg(0, std::ios::end);
    const std::streampos end = in.tellg();
    in.seekg(start);
    if (start < 0 || end < start) throw EVXException(vxmReadError);
    char magic[sizeof kMagic - 1] = {};
    in.read(magic, sizeof magic);
    if (in.gcount() != static_cast<std::streamsize>(sizeof magic) ||
        std::memcmp(magic, kMagic, sizeof magic) != 0)
        throw EVXException(kInvalidStream);
    // The magic has been consumed without the reader, so its length is taken off the limit here.
    StreamReader r(in, static_cast<int64_t>(end - start) - static_cast<int64_t>(sizeof magic));
    r.version = r.I32();
    // Newer versions are refused as well, because their layout is unknown to this reader.
    if (r.version < 1 || r.version > kStreamVersion) throw EVXException(kInvalidStream);

    // Read into a fresh object first, so a broken stream leaves this one untouched.
    TIOParams loaded;
    int w = 0, h = 0, index = 0, count = 0, resX = 0, resY = 0, orientation = 0,
        tiffOrientation = 1;
    VisitStreamExtras(r, w, h, index, count, resX, resY, orientation, tiffOrientation);
    const size_t paletteCount = r.Count(sizeof(TRGB));
    // The same limit as in SetPalette, which is bypassed here because the entries are read
    // straight into the vector.
    if (paletteCount > 65536) throw EVXException(vxmReadError);
    loaded.palette_.resize(paletteCount);
    if (paletteCount) r.Raw(loaded.palette_.data(), paletteCount * sizeof(TRGB));
    for (size_t n = r.Count(8); n > 0; --n) {
        std::string key, value;
        r.Text(key), r.Text(value);
        loaded.options_[key] = value;
    }
    std::string xmp;
    r.Text(xmp);
    for (std::unique_ptr<TVXICC>* profile :
         {&loaded.inputProfile_, &loaded.outputProfile_, &loaded.defaultProfile_}) {
        bool has = false;
        r.Bool(has);
        profile->reset();
        if (has) {
            std::vector<uint8_t> raw;
            r.Bytes(raw);
            *profile = std::make_unique<TVXICC>();
            (*profile)->LoadFromBuffer(raw.data(), raw.size());
        }
    }
    bool hasAnnot = false;
    r.Bool(hasAnnot);
    if (hasAnnot) {
        // The getter creates the object, so an annotation block saved with no items comes back as
        // an existing, empty one.
        TVXImagingAnnot& a = loaded.ImagingAnnotations();
        a.items.resize(r.Count(4));
        for (std::vector<uint8_t>& item : a.items) r.Bytes(item);
    }
    bool hasDicom = false;
    r.Bool(hasDicom);
    if (hasDicom) {
        TVXDicomTags& tags = loaded.DicomTags();
        for (size_t n = r.Count(8); n > 0; --n) {
            const uint32_t tag = static_cast<uint32_t>(r.I32());
            r.Text(tags[tag]);
        }
    }
    VisitPlainMembers(r, loaded);

    loaded.width_ = w, loaded.height_ = h;
    // Assigned directly, since the setters would replace a stored value below 2 with the current
    // default.
    loaded.ResolutionX = resX, loaded.ResolutionY = resY;
    loaded.SetImageIndex(index);
    loaded.SetImageCount(count);
    loaded.ExifOrientation = orientation, loaded.TIFF_Orientation = tiffOrientation;
    loaded.xmpText_ = xmp;
    // Text that is missing from the stored dictionary is marked as pending, so the next
    // OptionDictionary call adds it. An entry already there is kept.
    loaded.xmpPending_ = !xmp.empty() && loaded.options_.find("XMP") == loaded.options_.end();

    // Take everything over; the owner stays ours.
    const double exifX = loaded.ExifResolutionX, exifY = loaded.ExifResolutionY;
    // The thumbnail is not part of the stream, so the loaded object has none and this copy removes
    // the present one.
    CopyFrom(loaded);
    // CopyFrom went through the setters, which turn a stored 0 into the default resolution.
    // Writing the four values again restores exactly what was saved.
    ResolutionX = resX, ResolutionY = resY;
    ExifResolutionX = exifX, ExifResolutionY = exifY;
}

void TIOParams::LoadFromFile(const std::string& path) {
    // Binary mode keeps platforms that translate line ends from altering the data and the length
    // measured from it.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw EVXException(vxmReadError);
    LoadFromStream(in);
}

} // namespace vistrel
