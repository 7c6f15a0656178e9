/*
 * Keeps one process-wide list of format entries and answers lookups by id and by extension. The
 * built-in rows are filled in on first access, and application formats are appended behind them.
 * Access goes through the Registry object, which holds its mutex while a callback works on the
 * list; results leave as copies, so later changes cannot invalidate them. Lookups stop at the
 * first match, so a built-in row wins over a later entry with the same id or extension. A callback
 * run under the lock must not call back into the registry, because the mutex is not recursive.
 */
#include "io/format_registry.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "io/picture_reader.h"
#include "settings/global_settings.h"

namespace vistrel {

namespace {

// Extensions must be upper case and separated by semicolons, because FormatInfoByExtension
// compares them exactly with an upper-cased name.
struct InternalRow {
    int id;
    const char* description;
    const char* extensions;
    bool read, write;
};

// The library's own formats in registration order. The platform-codec rows of other
// systems (HD Photo, DDS, HEIF, other codec images) do not exist here: WebP stands in
// their place, readable and writable, without a codec reader.
constexpr InternalRow kInternalFormats[] = {
    {ioTIFF, "TIFF Image", "TIFF;TIF;FAX;G3F;G3N", true, true},
    {ioGIF, "GIF Image", "GIF", true, true},
    {ioJPEG, "JPEG Image", "JPEG;JPG;JPE;JIF;JFIF", true, true},
    {ioPCX, "PaintBrush", "PCX", true, true},
    {ioBMP, "Windows Bitmap", "BMP;DIB;RLE", true, true},
    {ioBMPRAW, "Raw Bitmap", "", true, true},
    {ioICO, "Windows Icon", "ICO", true, true},
    {ioCUR, "Windows Cursor", "CUR", true, false},
    {ioPNG, "Portable Network Graphics", "PNG", true, true},
    {ioDICOM, "DICOM Medical Image", "DICOM;DCM;DIC;V2", true, true},
    {ioWMF, "Windows Metafile", "WMF", true, false},
    {ioEMF, "Enhanced Metafile", "EMF", true, false},
    {ioTGA, "Targa Image", "TARGA;TGA;VDA;ICB;VST", true, true},
    {ioPXM, "Portable Pixmap", "PXM;PBM;PGM;PPM", true, true},
    {ioWBMP, "Wireless Bitmap", "WBMP", true, true},
    {ioJP2, "JPEG2000", "JP2", true, true},
    {ioJ2K, "JPEG2000 Code Stream", "J2K;JPC;J2C", true, true},
    {ioPS, "PostScript", "PS;EPS", false, true},
    {ioPDF, "Adobe PDF", "PDF;PDFA;EPDF", true, true},
    {ioDCX, "Multipage PCX", "DCX", true, true},
    {ioRAW, "Camera Raw Image",
     "CRW;CR2;CR3;DNG;NEF;RAW;RAF;X3F;ORF;SRF;MRW;DCR;BAY;PEF;SR2;ARW;KDC;MEF;3FR;K25;ERF;CAM;"
     "CS1;DC2;DCS;FFF;MDC;MOS;NRW;PTX;PXN;RDC;RW2;RWL;IIQ;SRW",
     true, true},
    {ioPSD, "Photoshop PSD", "PSD;PSB", true, true},
    {ioVXV, "Vector Objects File", "VXV", true, true},
    {ioALL, "Vector Advanced File", "ALL", true, true},
    {ioLYR, "Vistrel Layers", "VXN;VISTREL;LYR", true, true},
    {ioSVG, "Scalable Vector Graphics", "SVG", true, true},
    {ioWEBP, "WebP", "WEBP", true, true},
};

std::string Upper(std::string s) {
    // The cast matters for bytes above 127: toupper is undefined for negative values, which a
    // signed char would pass.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Declared ahead because Fill passes its address on, while its body needs TheRegistry, defined
// further down.
bool HasReader(int readerId);

class Registry {
public:
    std::vector<TVXFileFormatInfo> Snapshot() {
        std::lock_guard lock(mutex_);
        Fill();
        return entries_;
    }
    // The plain auto return type drops references, so a callback that returns an element still
    // yields a copy. A pointer into the list would outlive the lock and must not be returned.
    template <class F> auto With(F&& f) {
        std::lock_guard lock(mutex_);
        Fill();
        return f(entries_);
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        entries_.clear();
        // Resetting the flag makes the next access fill in the built-in rows again; application
        // formats stay gone until they are registered anew.
        filled_ = false;
    }

private:
    // Expects the mutex to be held. The functions called from here must not query the registry,
    // which would lock it a second time.
    void Fill() {
        if (filled_) return;
        filled_ = true;
        SetFormatReaderLookup(&HasReader);
        for (const InternalRow& row : kInternalFormats) {
            TVXFileFormatInfo info;
            info.FormatId = row.id;
            info.FormatDescription = row.description;
            info.FormatExtensions = row.extensions;
            info.BuiltIn = true;
            info.CanRead = row.read;
            info.CanWrite = row.write;
            info.ReadFunction = PictureReaderFor(row.id);
            entries_.push_back(std::move(info));
        }
    }

    std::mutex mutex_;
    bool filled_ = false;
    std::vector<TVXFileFormatInfo> entries_;
};

Registry& TheRegistry() {
    // A function-local static is built on first use, and its initialisation is thread-safe, so
    // code that runs during start-up may already register formats.
    static Registry registry;
    return registry;
}

// The settings object asks this when it resolves the engines of plug-in formats.
bool HasReader(int readerId) {
    return TheRegistry().With([readerId](std::vector<TVXFileFormatInfo>& e) {
        // Looks at later entries with the same id too, so an application reader counts even when
        // the first entry with that id cannot read.
        return std::any_of(e.begin(), e.end(), [readerId](const TVXFileFormatInfo& i) {
            return i.FormatId == readerId && i.CanRead;
        });
    });
}

// Compares endings, so the name must already be upper case: "CLIP.MP4" matches ".MP4". The length
// test keeps the subtraction from wrapping for names shorter than the ending.
bool MatchesMask(const std::string& upperName, std::initializer_list<const char*> extensions) {
    for (const char* ext : extensions) {
        const std::string e = ext;
        if (upperName.size() >= e.size() &&
            upperName.compare(upperName.size() - e.size(), e.size(), e) == 0)
            return true;
    }
    return false;
}

} // namespace

std::vector<std::string> TVXFileFormatInfo::Extensions() const {
    std::vector<std::string> out;
    size_t start = 0;
    // Empty pieces are dropped: "A;;B;" gives A and B, and an empty list gives nothing. The <=
    // lets a trailing separator lead to one last empty piece, after which the loop breaks.
    while (start <= FormatExtensions.size()) {
        const size_t end = FormatExtensions.find(';', start);
        const std::string ext = FormatExtensions.substr(
            start, end == std::string::npos ? std::string::npos : end - start);
        if (!ext.empty()) out.push_back(ext);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

std::vector<TVXFileFormatInfo> FileFormats() {
    return TheRegistry().Snapshot();
}

void RegisterFileFormat(TVXFileFormatInfo info) {
    // DetectWithHeader skips built-in entries, so this flag must be false for the format's
    // TryFunction to run.
    info.BuiltIn = false;
    info.CanRead = static_cast<bool>(info.ReadFunction);
    info.FormatExtensions = Upper(info.FormatExtensions);
    TheRegistry().With([&](std::vector<TVXFileFormatInfo>& e) {
        e.push_back(std::move(info));
        return 0;
    });
}

bool UnregisterFileFormat(int formatId) {
    // Also removes a built-in row with this id, and that row returns only after ClearFileFormats,
    // since Fill does not run again before then.
    return TheRegistry().With([&](std::vector<TVXFileFormatInfo>& e) {
        return std::erase_if(
                   e, [&](const TVXFileFormatInfo& i) { return i.FormatId == formatId; }) > 0;
    });
}

void ClearFileFormats() {
    TheRegistry().Clear();
}

std::optional<TVXFileFormatInfo> FormatInfoById(int formatId) {
    if (formatId == 0) return std::nullopt;
    return TheRegistry().With(
        [&](std::vector<TVXFileFormatInfo>& e) -> std::optional<TVXFileFormatInfo> {
            for (const TVXFileFormatInfo& i : e)
                if (i.FormatId == formatId) return i;
            return std::nullopt;
        });
}

std::optional<TVXFileFormatInfo> FormatInfoByExtension(const std::string& extension) {
    // ".jpg" becomes "jpg", then "JPG", and finds the JPEG row; "..jpg" keeps one dot and finds
    // nothing.
    std::string ext = Lower(extension);
    if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
    if (ext.empty()) return std::nullopt;
    ext = Upper(ext);
    return TheRegistry().With(
        [&](std::vector<TVXFileFormatInfo>& e) -> std::optional<TVXFileFormatInfo> {
            for (const TVXFileFormatInfo& i : e)
                for (const std::string& candidate : i.Extensions())
                    if (candidate == ext) return i;
            return std::nullopt;
        });
}

std::string ExtractFileExt(const std::string& fileName) {
    const size_t dot = fileName.find_last_of('.');
    const size_t slash = fileName.find_last_of('/');
    // A dot before the last slash belongs to a directory: "/data.v2/scan" has no extension, while
    // "a.tar.gz" gives ".gz".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    return fileName.substr(dot);
}

int FormatFromExtension(const std::string& fileName) {
    // The registry is asked first, so an application that registers MP4 gets its own id instead of
    // ioMPEG.
    if (const auto info = FormatInfoByExtension(ExtractFileExt(fileName))) return info->FormatId;
    const std::string upper = Upper(fileName);
    if (MatchesMask(upper, {".MPEG", ".MPG", ".MP4", ".MKV"})) return ioMPEG;
    if (MatchesMask(upper, {".WMV"})) return ioWMV;
    return ioUnknown;
}

} // namespace vistrel
