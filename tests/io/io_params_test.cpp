/*
 * Checks the parameter object that travels with an image through reading and writing: how its
 * setters keep related members in step, what its resets clear, and how it is copied and streamed.
 * SampleMarkers feeds Populated, which fills an object with distinctive values, and
 * ExpectSameContent compares two objects after a copy or a round trip. The tests for old, cut and
 * corrupted streams start from a valid saved stream and alter its bytes. Several tests use
 * process-wide defaults: one requires a default of 300 dpi, another changes the defaults and must
 * restore them.
 */
#include "io/io_params.h"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>

#include "bitmaps/bitmap.h"
#include "settings/errors.h"
#include "settings/global_settings.h"

namespace vistrel {
namespace {

// An owner standing for an I/O component with a target bitmap.
class ComponentOwner : public TIOParamsHost {
public:
    TVXBitmap bitmap;
    TVXBitmap* OwnerBitmap() override { return &bitmap; }
    // This answer decides the starting resolution: an object owned by a component gets the default
    // 300 dpi, while one owned by a plain bitmap starts at 0.
    bool OwnerIsIOComponent() const override { return true; }
};

TEST(IOParams, ResolutionRules) {
    // Each 300 expected below is this global default, so the test stops here if the setting
    // differs.
    ASSERT_EQ(VXGlobalSettings().DefaultDpiX, 300);
    TIOParams p;
    // A resolution of 1 counts as not given: the default replaces it, and the EXIF value follows.
    p.SetResolutionX(1);
    EXPECT_EQ(p.ResolutionX, 300);
    EXPECT_EQ(p.ExifResolutionX, 300.0);

    p.SetResolution(72.5, 73.5); // halves to even
    EXPECT_EQ(p.ResolutionX, 72);
    EXPECT_EQ(p.ResolutionY, 74);
    p.SetResolution(2.5, -1);
    EXPECT_EQ(p.ResolutionX, 2);
    EXPECT_EQ(p.ResolutionY, 74); // -1 leaves the axis

    // This setter truncates where SetResolution rounds: 299.9 gives 299, and the EXIF member keeps
    // the exact fraction.
    p.SetExifResolutionX(299.9);
    EXPECT_EQ(p.ResolutionX, 299);
    EXPECT_DOUBLE_EQ(p.ExifResolutionX, 299.9);

    // A resolution no int holds counts as none given: the default.
    p.SetResolution(std::numeric_limits<double>::infinity(), 150);
    EXPECT_EQ(p.ResolutionX, 300);
    EXPECT_EQ(p.ResolutionY, 150);
    // 1e10 is too large for an int, so the integer member falls back to the default while the EXIF
    // member keeps the number as given.
    p.SetExifResolutionY(1e10);
    EXPECT_EQ(p.ResolutionY, 300);
    EXPECT_EQ(p.ExifResolutionY, 1e10);

    // SetResolution(-1, -1) only applies the default and the EXIF copy rules.
    p.ResolutionX = 0, p.ExifResolutionX = 0;
    p.ResolutionY = 0, p.ExifResolutionY = 72.0;
    // The X axis has no EXIF value and takes over the default of 300. The Y axis already has 72.0,
    // which stays, and which is not used to fill the missing ResolutionY either.
    p.SetResolution(-1, -1);
    EXPECT_EQ(p.ResolutionX, 300);
    EXPECT_EQ(p.ExifResolutionX, 300.0);
    EXPECT_EQ(p.ResolutionY, 300);
    EXPECT_EQ(p.ExifResolutionY, 72.0);
}

TEST(IOParams, ResetAllByOwnerKind) {
    ComponentOwner component;
    ASSERT_TRUE(component.bitmap.Prepare(64, 48, vx24RGB));
    TIOParams fromComponent(&component);
    EXPECT_EQ(fromComponent.Width(), 64);
    EXPECT_EQ(fromComponent.Height(), 48);
    EXPECT_EQ(fromComponent.ResolutionX, 300);
    EXPECT_EQ(fromComponent.ResolutionY, 300);
    EXPECT_EQ(fromComponent.ExifResolutionX, 0.0); // the EXIF reset runs after
    EXPECT_EQ(fromComponent.ExifResolutionY, 0.0);

    TVXBitmap bitmap(10, 20, vx8g);
    TIOParams fromBitmap(&bitmap);
    EXPECT_EQ(fromBitmap.ResolutionX, 0);
    EXPECT_EQ(fromBitmap.ResolutionY, 0);
    EXPECT_EQ(fromBitmap.Width(), 10);
    fromBitmap.SetResolution(96, 96);
    fromBitmap.ResetAll(); // a bitmap owner keeps its resolution
    EXPECT_EQ(fromBitmap.ResolutionX, 96);

    // These defaults are shared by the whole process. The single orientation flag must reach three
    // members of the object at reset: the general one, the JPEG one and the TIFF one.
    IOParamDefaults().EnableAdjustOrientation = true;
    IOParamDefaults().JPEG_Scale = ioJPEG_Half;
    TIOParams p;
    p.DecoderWarnings = 3;
    p.NativePixelFormat = true;
    p.SetImageIndex(5);
    p.ResetAll();
    EXPECT_TRUE(p.EnableAdjustOrientation);
    EXPECT_TRUE(p.JPEG_EnableAdjustOrientation);
    EXPECT_TRUE(p.TIFF_EnableAdjustOrientation);
    EXPECT_EQ(p.JPEG_Scale, ioJPEG_Half);
    EXPECT_EQ(p.DecoderWarnings, 3); // not touched
    EXPECT_FALSE(p.NativePixelFormat);
    EXPECT_EQ(p.TIFF_ImageIndex, 0);
    // Without this, resets in later tests would pick up half-size JPEG reading and orientation
    // adjustment.
    IOParamDefaults() = TIOParamDefaults{};
}

// The same value is kept in several members, one for each format or purpose. Writing a member
// directly leaves its siblings behind, so code that changes such a value should go through the
// setter.
TEST(IOParams, SettersWriteEveryCopy) {
    TIOParams p;
    p.SetWidth(640);
    p.SetHeight(480);
    EXPECT_EQ(p.TargetWidth, 640);
    EXPECT_EQ(p.TargetHeight, 480);
    p.SetImageIndex(2);
    p.SetImageCount(7);
    EXPECT_EQ(p.ImageIndex(), 2);
    EXPECT_EQ(p.GIF_ImageIndex, 2);
    EXPECT_EQ(p.TIFF_ImageIndex, 2);
    EXPECT_EQ(p.DCX_ImageIndex, 2);
    EXPECT_EQ(p.TIFF_ImageCount, 7);
    p.SetWantThumbnail(true);
    EXPECT_TRUE(p.JPEG_GetExifThumbnail && p.RAW_GetExifThumbnail && p.PSD_GetThumbnail);
    p.SetOrientation(6);
    EXPECT_EQ(p.ExifOrientation, 6);
    EXPECT_EQ(p.TIFF_Orientation, 6);
}

TEST(IOParams, PaletteCountLimits) {
    TIOParams p;
    const TRGB one{1, 2, 3};
    for (int bad : {0, -1, 65537}) {
        // One entry is set first, so that a count of 0 afterwards proves the bad call cleared the
        // palette and did not merely leave it empty.
        p.SetPalette(1, &one);
        p.SetPalette(bad, nullptr);
        EXPECT_EQ(p.PaletteCount(), 0) << bad;
    }
    // The largest count accepted. A null pointer is allowed and still gives a palette of that
    // size; the product below also pins TRGB to 3 bytes, 65536 * 3 = 196608.
    p.SetPalette(65536, nullptr);
    EXPECT_EQ(p.PaletteCount() * sizeof(TRGB), 196608u);
    p.SetPalette(1, &one);
    EXPECT_EQ(p.Palette()[0], one);
}

// Markers: APP0, APP1 EXIF, APP1 XMP, APP2 ICC, a second APP1 EXIF, COM.
TVXMarkerList SampleMarkers() {
    TVXMarkerList m;
    // The six-byte EXIF signature and one byte of payload. The two string arrays below are added
    // with sizeof, so their closing zero is part of the marker; for the ICC block that makes the
    // 12-byte signature.
    const uint8_t exif[] = {'E', 'x', 'i', 'f', 0, 0, 1};
    const uint8_t xmp[] = "http://ns.adobe.com/xap/1.0/";
    const uint8_t icc[] = "ICC_PROFILE";
    m.Add(0xE0, reinterpret_cast<const uint8_t*>("JFXX"), 4);
    m.Add(0xE1, exif, sizeof exif);
    m.Add(0xE1, xmp, sizeof xmp);
    m.Add(0xE2, icc, sizeof icc);
    m.Add(0xE1, exif, sizeof exif);
    m.Add(0xFE, reinterpret_cast<const uint8_t*>("hi"), 2);
    return m;
}

TEST(IOParams, ResetMetadataGroups) {
    TIOParams p;
    p.SavedMarkers = SampleMarkers();
    // Five of the six markers go. The APP2 block belongs to the ICC group and leaves only when
    // that group is reset too, as in the second call.
    p.ResetMetadata(mgMarkers);
    ASSERT_EQ(p.SavedMarkers.Count(), 1);
    EXPECT_EQ(p.SavedMarkers[0].code, 0xE2);
    EXPECT_EQ(p.MetadataGroupsPresent() & mgMarkers, 0u); // one APP2 alone is no marker group
    p.ResetMetadata(mgMarkers | mgIccProfile);
    EXPECT_TRUE(p.SavedMarkers.Empty());

    // The EXIF reset removes the first EXIF APP1 only; XMP and the second stay.
    p.SavedMarkers = SampleMarkers();
    p.HasExif = true;
    p.ExifOrientation = 6;
    p.ResetMetadata(mgExif);
    EXPECT_FALSE(p.HasExif);
    EXPECT_EQ(p.ExifOrientation, 0);
    // Left are APP0, XMP, ICC, the second EXIF block and COM, which puts XMP at index 1 and EXIF
    // at index 3.
    ASSERT_EQ(p.SavedMarkers.Count(), 5);
    EXPECT_EQ(p.SavedMarkers[1].data[0], 'h'); // the XMP block moved up
    EXPECT_EQ(p.SavedMarkers[3].data[0], 'E');

    // The empty set is all nine groups.
    auto fill = [](TIOParams& q) {
        q.SavedMarkers = SampleMarkers();
        q.HasExif = true;
        q.IptcList.push_back({2, 5, "title"});
        q.SetXmpText("<x/>");
        q.InputProfile().LoadFromBuffer(BuiltInSrgbProfile().data(), BuiltInSrgbProfile().size());
        q.Annotations.data = {1};
        q.DicomTags()[1] = "a";
        q.DicomTags()[2] = "b";
        q.JPEG_Comments.push_back("c");
        q.ImageSourceData = {1, 2};
        q.HasImageSourceStream = true;
    };
    TIOParams a, b;
    fill(a), fill(b);
    // Has to run before the reset: it proves that `fill` reaches all the groups, so the zeros
    // below cannot come from a group that was empty from the start.
    EXPECT_EQ(a.MetadataGroupsPresent(), kAllMetadataGroups);
    a.ResetMetadata();
    b.ResetMetadata(kAllMetadataGroups);
    EXPECT_EQ(a.MetadataGroupsPresent(), 0u);
    EXPECT_EQ(b.MetadataGroupsPresent(), 0u);
    EXPECT_FALSE(a.HasInputProfile());
    EXPECT_TRUE(a.SavedMarkers.Empty());
}

TEST(IOParams, TextsOfPdfFilesCountOnlyForPdf) {
    TIOParams p;
    // 18 is PDF and 3, used further down, is JPEG. The PDF author stays in the object when the
    // type changes, but no longer counts as text metadata.
    p.FileType = 18;
    // The output title is a writing option, no document information.
    EXPECT_EQ(p.PS_Title, "No Title");
    EXPECT_EQ(p.MetadataGroupsPresent() & mgTexts, 0u);
    p.PDF_Author = "someone";
    EXPECT_EQ(p.MetadataGroupsPresent() & mgTexts, mgTexts);
    p.FileType = 3;
    EXPECT_EQ(p.MetadataGroupsPresent() & mgTexts, 0u);
    p.PDF_Title = "Report";
    // The reset clears the PDF title although the type is now JPEG, so clearing does not depend on
    // the file type as the presence check does.
    p.ResetMetadata(mgTexts);
    EXPECT_EQ(p.PDF_Title, "");
    EXPECT_EQ(p.PS_Title, "No Title");
}

TEST(IOParams, XmpTextIsParsedIntoTheDictionaryOnDemand) {
    TIOParams p;
    p.SetXmpText("<x:xmpmeta/>");
    // The order matters: asking for the dictionary is what parses the text and ends the pending
    // state.
    EXPECT_TRUE(p.XmpPending());
    EXPECT_EQ(p.OptionDictionary().at("XMP"), "<x:xmpmeta/>");
    EXPECT_FALSE(p.XmpPending());
    p.SetXmpText("");
    // Empty text removes the entry instead of storing an empty one.
    EXPECT_EQ(p.OptionDictionary().count("XMP"), 0u);
}

TEST(IOParams, ExifTagsSetFollowsAbsentValue) {
    TIOParams p;
    p.SetExifInt(0x8827, p.ExifISOSpeed, 200);
    EXPECT_TRUE(p.ExifTagSet(0x8827));
    // For this member -1 means absent, so storing it also takes the tag out of the set ones. Zero
    // would not do as a marker for every member: ExifOrientation uses 0 when reset.
    p.SetExifInt(0x8827, p.ExifISOSpeed, -1);
    EXPECT_FALSE(p.ExifTagSet(0x8827));
}

TEST(IOParams, ProfilesOnDemand) {
    TIOParams p;
    // Ask with the Has functions before touching a profile, because InputProfile() creates the
    // missing object. Afterwards HasInputProfile() is true even though the profile is still empty.
    EXPECT_FALSE(p.HasInputProfile());
    EXPECT_FALSE(p.HasDefaultProfile());
    EXPECT_TRUE(p.OutputProfile().IsValid());
    // ICC colour space signatures are four characters long, so the trailing space belongs to the
    // value.
    EXPECT_EQ(p.OutputProfile().ColorSpace(), "RGB ");
    EXPECT_TRUE(p.InputProfile().IsEmpty());
    EXPECT_TRUE(p.HasInputProfile());
}

// Fills the caller's object and returns the same one. A member added to the copy or stream code
// needs a distinctive value here and a line in ExpectSameContent, or its loss goes unnoticed.
TIOParams& Populated(TIOParams& p) {
    p.FileName = "/tmp/a.jpg";
    p.FileType = 3;
    p.SetWidth(100), p.SetHeight(50);
    p.SetResolution(72, 96);
    // Differs from the 72 set above, so code that derives one value from the other instead of
    // carrying both is caught.
    p.ExifResolutionX = 72.5;
    p.SetImageIndex(3), p.SetImageCount(9);
    p.SetOrientation(8);
    const TRGB pal[2] = {{1, 2, 3}, {4, 5, 6}};
    p.SetPalette(2, pal);
    p.SavedMarkers = SampleMarkers();
    p.IptcList.push_back({2, 120, "caption"});
    p.SetXmpText("<xmp/>");
    p.InputProfile().LoadFromBuffer(BuiltInAdobeRgbProfile().data(),
                                    BuiltInAdobeRgbProfile().size());
    p.DicomTags()[0x00100010] = "name";
    p.ImagingAnnotations().items.push_back({9, 9});
    p.HasExif = true;
    p.ExifCameraModel = "model";
    p.SetExifInt(0x8827, p.ExifISOSpeed, 400);
    p.ExifTags[0x010F] = {'m', 'a', 'k', 'e'};
    p.JPEG_Comments = {"one", "two"};
    p.PDF_Title = "Report";
    p.PS_Title = "Cover";
    p.JPEG_Scale = ioJPEG_Quarter;
    p.ScaleDenominator = 4;
    p.ExifThumbnail = std::make_unique<TVXBitmap>(4, 3, vx24RGB, 7.0);
    return p;
}

// The arguments are not const because accessors such as InputProfile() may create what they
// return. The default profile is compared through its Has function, which creates nothing. The
// thumbnail is not compared here; CopyFromIsDeep looks at it itself.
void ExpectSameContent(TIOParams& a, TIOParams& b) {
    EXPECT_EQ(a.FileName, b.FileName);
    EXPECT_EQ(a.Width(), b.Width());
    EXPECT_EQ(a.TargetHeight, b.TargetHeight);
    EXPECT_EQ(a.ResolutionX, b.ResolutionX);
    EXPECT_EQ(a.ResolutionY, b.ResolutionY);
    EXPECT_EQ(a.ExifResolutionX, b.ExifResolutionX);
    EXPECT_EQ(a.ImageIndex(), b.ImageIndex());
    EXPECT_EQ(a.GIF_ImageCount, b.GIF_ImageCount);
    EXPECT_EQ(a.TIFF_Orientation, b.TIFF_Orientation);
    EXPECT_EQ(a.Palette(), b.Palette());
    EXPECT_EQ(a.SavedMarkers, b.SavedMarkers);
    EXPECT_EQ(a.IptcList, b.IptcList);
    EXPECT_EQ(a.XmpText(), b.XmpText());
    EXPECT_EQ(a.InputProfile().Raw(), b.InputProfile().Raw());
    EXPECT_EQ(a.DicomTags(), b.DicomTags());
    EXPECT_EQ(a.ImagingAnnotations(), b.ImagingAnnotations());
    EXPECT_EQ(a.ExifCameraModel, b.ExifCameraModel);
    EXPECT_EQ(a.ExifTagsSet, b.ExifTagsSet);
    EXPECT_EQ(a.ExifTags, b.ExifTags);
    EXPECT_EQ(a.JPEG_Comments, b.JPEG_Comments);
    EXPECT_EQ(a.PDF_Title, b.PDF_Title);
    EXPECT_EQ(a.PS_Title, b.PS_Title);
    EXPECT_EQ(a.JPEG_Scale, b.JPEG_Scale);
    EXPECT_EQ(a.HasDefaultProfile(), b.HasDefaultProfile());
}

TEST(IOParams, CopyFromIsDeep) {
    TIOParams source, copy;
    Populated(source);
    copy.DefaultProfile(); // a profile the source lacks is freed
    copy.CopyFrom(source);
    ExpectSameContent(source, copy);
    ASSERT_TRUE(copy.ExifThumbnail);
    EXPECT_NE(copy.ExifThumbnail.get(), source.ExifThumbnail.get());
    EXPECT_EQ(copy.ExifThumbnail->Width(), 4);
    EXPECT_EQ(copy.ExifThumbnail->RowPointer(0)[2], 7); // red of GUI colour 7
    // Changing the source after the copy shows whether the two share storage: the copy must keep
    // its six markers and its profile.
    source.SavedMarkers.Clear();
    source.InputProfile().Clear();
    EXPECT_EQ(copy.SavedMarkers.Count(), 6);
    EXPECT_FALSE(copy.InputProfile().IsEmpty());
}

TEST(IOParams, StreamRoundTrip) {
    TIOParams source, loaded;
    Populated(source);
    std::stringstream s;
    source.SaveToStream(s);
    s.seekg(0);
    loaded.LoadFromStream(s);
    ExpectSameContent(source, loaded);
    // Loading alone is enough for the XMP entry to appear; no further SetXmpText call is needed.
    EXPECT_EQ(loaded.OptionDictionary().at("XMP"), "<xmp/>");
}

TEST(IOParams, StreamOfTheFirstVersionHasNoOutputTitle) {
    TIOParams source;
    Populated(source);
    std::stringstream s;
    source.SaveToStream(s);
    // The first version ends before the output title (its length and text).
    std::string bytes = s.str();
    // Byte 15 holds the format version. The assertion stops the test if the layout or the current
    // version changes, since the edit below would then hit the wrong byte.
    ASSERT_EQ(bytes[15], 2);
    bytes[15] = 1;
    // The output title is the last field: a four-byte length and its text. For "Cover" that
    // removes 4 + 5 = 9 bytes.
    bytes.resize(bytes.size() - 4 - source.PS_Title.size());
    std::stringstream old(bytes);
    TIOParams loaded;
    loaded.LoadFromStream(old);
    EXPECT_EQ(loaded.PS_Title, "No Title");
    EXPECT_EQ(loaded.PDF_Title, "Report");
    EXPECT_EQ(loaded.FileName, "/tmp/a.jpg");
}

TEST(IOParams, StreamRejectsForeignAndDamagedData) {
    TIOParams p;
    // The explicit length of 20 covers the four marker bytes and the 16 characters after them.
    std::stringstream jpeg(std::string("\xFF\xD8\xFF\xE0 some image file", 20));
    try {
        p.LoadFromStream(jpeg);
        FAIL() << "no exception";
    } catch (const EVXException& e) {
        EXPECT_STREQ(e.what(), "Invalid TIOParams stream. Do not use TIOParams.LoadFromStream or "
                               "LoadFromFile to load parameters from image files");
    }

    TIOParams source;
    Populated(source);
    std::stringstream good;
    source.SaveToStream(good);
    const std::string bytes = good.str();
    // Every truncation fails cleanly, and leaves the target as it was.
    for (size_t cut = 15; cut < bytes.size(); cut += 7) {
        TIOParams target;
        // The name shows whether a failed load has already written to the target. Loading must not
        // hand over any values until the whole stream has been read.
        target.FileName = "kept";
        std::stringstream s(bytes.substr(0, cut));
        EXPECT_THROW(target.LoadFromStream(s), EVXException) << cut;
        EXPECT_EQ(target.FileName, "kept");
    }
    // A huge declared length (the file name's) is refused before allocation.
    std::string huge = bytes;
    const size_t name = huge.find("/tmp/a.jpg");
    ASSERT_NE(name, std::string::npos);
    // This is the highest of the four length bytes, so 10 becomes 0x7F00000A, about 2.1 billion.
    // That is still positive as a signed 32-bit number, so a test for negative lengths alone would
    // not catch it.
    huge[name - 1] = '\x7F'; // the length field before it, little-endian
    std::stringstream s(huge);
    EXPECT_THROW(p.LoadFromStream(s), EVXException);
}

// Other tests load these two profiles as sample data, so a malformed one would upset the metadata,
// copy and stream tests as well.
TEST(IOParams, BuiltInProfilesAreWellFormed) {
    for (const std::vector<uint8_t>* raw : {&BuiltInSrgbProfile(), &BuiltInAdobeRgbProfile()}) {
        TVXICC icc;
        icc.LoadFromBuffer(raw->data(), raw->size());
        EXPECT_TRUE(icc.IsValid());
        EXPECT_EQ(icc.ColorSpace(), "RGB ");
    }
}

} // namespace
} // namespace vistrel

// Layers below I/O (the vision exchange) read a bitmap's resolution through the bitmap.
TEST(IOParams, BitmapParametersTellTheirResolutionThroughTheBitmap) {
    vistrel::TVXBitmap bitmap;
    // Read before BitmapParams is called, so the bitmap must answer 0 when no resolution has been
    // set.
    EXPECT_EQ(bitmap.ParamsResolutionX(), 0);
    vistrel::BitmapParams(bitmap).SetResolution(150, 72);
    EXPECT_EQ(bitmap.ParamsResolutionX(), 150);
}
