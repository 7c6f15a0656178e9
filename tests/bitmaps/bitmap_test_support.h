// Shared helpers of the bitmap tests: a fixture that restores the global settings and
// the fault hooks, and deterministic row content.
#pragma once

#include "bitmaps/bitmap.h"
#include "bitmaps/storage_allocation.h"
#include "bitmaps/storage_file_buffer.h"
#include "settings/global_settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace vistrel::testing {

// Restores every global the tests touch; temporary files go to a folder of their own.
class BitmapGlobals : public ::testing::Test {
protected:
    void SetUp() override {
        TVXGlobalSettings& s = VXGlobalSettings();
        saved_ = {s.DefaultFileThreshold, s.AllowSegmentedMemory, s.FileFallback, s.TempPath};
        folder_ = std::filesystem::temp_directory_path() /
                  ("vxbitmap-test-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder_);
        s.TempPath = folder_.string();
    }
    void TearDown() override {
        TVXGlobalSettings& s = VXGlobalSettings();
        s.DefaultFileThreshold = saved_.threshold;
        s.AllowSegmentedMemory = saved_.segmented;
        s.FileFallback = saved_.fallback;
        s.TempPath = saved_.tempPath;
        AllocationFaults() = {};
        SetTempNameSource({});
        std::filesystem::remove_all(folder_);
    }
    // Files left in the test folder.
    int TempFiles() const {
        int n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder_)) ++n;
        return n;
    }

    struct Saved {
        int64_t threshold;
        bool segmented, fallback;
        std::string tempPath;
    } saved_{};
    std::filesystem::path folder_;
};

// The byte-aligned length of a row: the bytes that carry pixels.
inline int64_t PixelBytes(TVXBitmap& b) {
    return RowBytesFor(b.Width(), b.BitsPerPixel(), 8);
}

inline uint8_t PatternByte(int row, int64_t i, int seed) {
    return static_cast<uint8_t>(row * 31 + i * 7 + seed * 13 + (i >> 8));
}

// Writes a pattern into the pixel bytes of every row (the padding is left alone).
inline void WritePattern(TVXBitmap& b, int seed = 0) {
    const int64_t n = PixelBytes(b);
    TVXAccessScope write(b, 3);
    for (int r = 0; r < b.Height(); ++r) {
        uint8_t* row = b.RowPointer(r);
        for (int64_t i = 0; i < n; ++i) row[i] = PatternByte(r, i, seed);
    }
}

// Every row's pixel bytes, top row first.
inline std::vector<std::vector<uint8_t>> ReadRows(TVXBitmap& b) {
    std::vector<std::vector<uint8_t>> rows;
    const int64_t n = PixelBytes(b);
    TVXAccessScope read(b, 1);
    for (int r = 0; r < b.Height(); ++r) {
        const uint8_t* row = b.RowPointer(r);
        rows.emplace_back(row, row + n);
    }
    return rows;
}

inline const char* LocationName(TVXStorageLocation l) {
    return l == vxHeap ? "heap" : l == vxTempFile ? "tempfile" : "qimage";
}

} // namespace vistrel::testing
