// The registry of file formats: numeric format ids, descriptions, extensions and routines.
// The library's own formats are registered once, in a fixed order, on first use; an
// application may add formats of its own with read and content-test routines. Lookups are
// thread-safe and return copies.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "io/progress.h"

namespace vistrel {

class TVXBitmap;
class TIOParams;
class TVXStream;

// Format ids. The values are stable: files, settings and callers store them.
enum TVXFileFormat : int {
    ioUnknown = 0,
    ioTIFF = 1,
    ioGIF = 2,
    ioJPEG = 3,
    ioPCX = 4,
    ioBMP = 5,
    ioICO = 6,
    ioCUR = 7,
    ioPNG = 8,
    ioWMF = 9,
    ioEMF = 10,
    ioTGA = 11,
    ioPXM = 12,
    ioJP2 = 13,
    ioJ2K = 14,
    ioAVI = 15,
    ioWBMP = 16,
    ioPS = 17,
    ioPDF = 18,
    ioDCX = 19,
    ioRAW = 20,
    ioBMPRAW = 21,
    ioWMV = 22,
    ioMPEG = 23,
    ioPSD = 24,
    ioVXV = 25,
    ioLYR = 26,
    ioALL = 27,
    ioDICOM = 28,
    ioHDP = 29,
    ioSVG = 31,
    ioDDS = 32,
    ioHEIF = 33,
    ioWEBP = 34,
    ioOtherCodec = 99,
    // Known to the read dispatch, provided by plug-ins.
    ioPDFPlugin = 8196,
    ioSVGPlugin = 8214,
    ioPDFLegacy = 9222,
    ioSVGLegacy = 4118,
    ioArchive = 8292,
};

// (stream, target, parameters, preview, progress): reads the stream's image.
using TVXReadFunction =
    std::function<void(TVXStream&, TVXBitmap&, TIOParams&, bool preview, TProgressRecord&)>;
// (stream, format id) → whether the stream's content is of that format.
using TVXTryFunction = std::function<bool(TVXStream&, int formatId)>;

struct TVXFileFormatInfo {
    int FormatId = 0;
    std::string FormatDescription;
    std::string FormatExtensions; // upper case, no dots, separated by ";"
    bool BuiltIn = false;
    // Built-in formats: markers that the library reads / writes them with its own methods.
    bool CanRead = false;
    bool CanWrite = false;
    // Application formats, and the built-in formats read through Qt (io/picture_reader.h).
    TVXReadFunction ReadFunction;
    TVXTryFunction TryFunction;  // application formats only; built-in ones never match
    bool HasCodecReader = false; // read through the platform codecs (none on this platform)

    // The extensions one by one.
    std::vector<std::string> Extensions() const;
};

// Every entry in registry order.
std::vector<TVXFileFormatInfo> FileFormats();

// Adds an application format (BuiltIn is forced false; CanRead follows ReadFunction).
void RegisterFileFormat(TVXFileFormatInfo info);
// Removes every entry with the id; returns whether one was removed.
bool UnregisterFileFormat(int formatId);
// Empties the registry (program end); the built-in rows return on next use.
void ClearFileFormats();

// The first entry with the id; none for 0.
std::optional<TVXFileFormatInfo> FormatInfoById(int formatId);
// Case-insensitive, one leading dot dropped; the first entry listing it wins.
std::optional<TVXFileFormatInfo> FormatInfoByExtension(const std::string& extension);
// The format of a file name by its extension; video names give 23 (22 for .wmv); else 0.
int FormatFromExtension(const std::string& fileName);

// The extension of a file name with its dot ("" when it has none).
std::string ExtractFileExt(const std::string& fileName);

} // namespace vistrel
