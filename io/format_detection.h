// Content detection: which registered format a stream or a file holds.
#pragma once

#include <string>

namespace vistrel {

class TVXStream;

// The format id of the stream's content from its current position, 0 when none is
// recognised. Only small headers are read (at most 500 bytes, plus the first TIFF
// directory); the position is restored after each test, also when a test raises, which
// ends the detection with what was found so far.
int DetectStreamFormat(TVXStream& stream);

// Modes of DetectFileFormat.
enum TVXDetectMode : int {
    dmContent = 0,           // the content decides
    dmContentMustAgree = 1,  // the content must agree with the extension
    dmExtensionFallback = 2, // the extension answers when the content does not
};

// The format of a file by its content, reconciled with its extension by `mode`. 0 for an
// empty name, a missing or unreadable file, or unrecognised content.
int DetectFileFormat(const std::string& fileName, int mode);

// The camera-raw header test: "II"/"MM" with "RO", "OR" or "RS" at offset 2, "FUJIFILM",
// "MRM" at offset 1, Canon's "CR" at offset 8 or "HEAPCCDR"-style header.
bool IsRawHeader(const unsigned char* header, long size);

} // namespace vistrel
