// The built module as a loader sees it: exports, versions, and every operation
// called through its raw vtable position, so a shifted slot cannot go unnoticed.
#include "settings/ombrix_interfaces.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <string>

using namespace ombrix;

namespace {

// MATTECAST_BIN_DIR has to be defined by the build; the test modules are looked up relative to the
// same folder.
std::string BinFolder() {
    return MATTECAST_BIN_DIR;
}

// Owns one dlopen handle. Symbols taken from it, and objects whose code lives in the module, may
// be used only while this object lives. A failed load leaves the handle null, which Loaded reports
// and Symbol tolerates.
class Module {
public:
    // RTLD_NOW resolves every function at load, so a missing one fails here and not at some later
    // call. RTLD_LOCAL keeps the exports out of the global scope, as the test modules export the
    // same names.
    explicit Module(const std::string& path)
        : handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {}
    ~Module() {
        if (handle_) dlclose(handle_);
    }
    // A copy would close the same handle twice.
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
    void* Symbol(const char* name) const { return handle_ ? dlsym(handle_, name) : nullptr; }
    bool Loaded() const { return handle_ != nullptr; }

private:
    void* handle_;
};

// Calls the function at vtable position `slot` of `object` as the loader does.
template <class R = Status, class... A> R Slot(void* object, int slot, A... args) {
    // The object's first word points at its vtable. No prototype converts the arguments on this
    // path, so callers must spell the exact parameter types, such as int32_t{5} or 0.0; a wrong
    // width would still compile.
    void** table = *static_cast<void***>(object);
    return reinterpret_cast<R (*)(void*, A...)>(table[slot])(object, args...);
}

// Slot 2 gives up one reference and returns how many remain, so a result of 0 shows that nobody
// else holds the object.
uint32_t ReleaseRaw(void* object) {
    return Slot<uint32_t>(object, 2);
}

// Reports the version that the root object gives about itself, as opposed to the exported string.
// Each failure becomes a text in angle brackets, so a test can expect it like a version.
std::string RootVersion(const Module& m) {
    auto create = reinterpret_cast<TLibraryCreateFn>(m.Symbol(kLibraryCreateExport));
    if (!create) return "<no factory>";
    TOmbrixLibrary* library = nullptr;
    // The returned status is not looked at; a library pointer that is still null is what counts as
    // failure.
    create("", "", &library);
    if (!library) return "<no root>";
    void* info = nullptr;
    std::string text = "<no info>";
    if (Slot(library, 67, int32_t{kInfoVersion}, &info) == kOmbrixOk) {
        const char* t = nullptr;
        // The text is copied into the string before the info object is released, so the result
        // does not depend on that object's lifetime.
        if (Slot(info, 12, &t) == kOmbrixOk && t) text = t;
        ReleaseRaw(info);
    }
    ReleaseRaw(library);
    return text;
}

class ModuleTest : public ::testing::Test {
protected:
    // When an assertion fails here, googletest skips the test body but still runs TearDown, which
    // is why TearDown checks for null.
    void SetUp() override {
        ASSERT_TRUE(module_.Loaded()) << dlerror();
        auto create = reinterpret_cast<TLibraryCreateFn>(module_.Symbol(kLibraryCreateExport));
        ASSERT_NE(create, nullptr);
        create("", "", &library_);
        ASSERT_NE(library_, nullptr);
    }
    void TearDown() override {
        if (library_) {
            // The reference taken in SetUp must be the last one: a test that leaves an extra
            // reference to the library fails here.
            EXPECT_EQ(ReleaseRaw(library_), 0u);
        }
    }

    // The module is closed when the fixture is destroyed, after TearDown, so the library's code is
    // still mapped when its last reference is released.
    Module module_{BinFolder() + "/ombrix.so"};
    TOmbrixLibrary* library_ = nullptr;
};

TEST_F(ModuleTest, ExportsOnlyItsEntryPointsAndTheVersion) {
    // dlsym gives the address of the symbol itself, so the export has to be the character array
    // and not a pointer to one.
    const auto* version = static_cast<const char*>(module_.Symbol(kFileVersionExport));
    ASSERT_NE(version, nullptr);
    EXPECT_STREQ(version, kExpectedVersion);
    EXPECT_EQ(RootVersion(module_), kExpectedVersion);
    // Hidden visibility: the module's own functions stay inside it.
    EXPECT_EQ(module_.Symbol("_ZN6ombrix10NewLibraryEPKc"), nullptr);
    // Mangled names encode namespace and parameter types, so these strings must be updated along
    // with the functions they name.
    EXPECT_EQ(module_.Symbol("_ZN6ombrix14SetThreadCountEi"), nullptr);
}

TEST_F(ModuleTest, RootSlotsAnswerAtTheirPositions) {
    void* base = nullptr;
    EXPECT_EQ(Slot(library_, 0, &IID_TOmbrixBase, &base), kOmbrixOk);
    EXPECT_EQ(base, static_cast<void*>(static_cast<TOmbrixBase*>(library_)));
    EXPECT_EQ(Slot<uint32_t>(library_, 1), 3u); // creation, the query, this AddRef
    // The two releases undo the AddRef and the query, leaving the creation reference for TearDown.
    EXPECT_EQ(ReleaseRaw(library_), 2u);
    EXPECT_EQ(ReleaseRaw(library_), 1u);
    // Starts non-null, so that null afterwards proves that the refused query cleared it.
    void* unknown = &base;
    const TGuid other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    EXPECT_EQ(Slot(library_, 0, &other, &unknown), kOmbrixNoInterface);
    EXPECT_EQ(unknown, nullptr);

    // The reserved slots on both sides of 10, 13 and 67 are included, so a shift by one in either
    // direction shows.
    for (int reserved : {3, 9, 11, 12, 14, 40, 66, 68})
        EXPECT_EQ(Slot(library_, reserved), kOmbrixNotImplemented) << reserved;
    void* info = nullptr;
    EXPECT_EQ(Slot(library_, 67, int32_t{2}, &info), kOmbrixInvalidArg);
    EXPECT_EQ(Slot(library_, 67, int32_t{kInfoVersion}, &info), kOmbrixOk);
    for (int reserved = 3; reserved <= 11; ++reserved)
        EXPECT_EQ(Slot(info, reserved), kOmbrixNotImplemented) << reserved;
    EXPECT_EQ(ReleaseRaw(info), 0u);
}

TEST_F(ModuleTest, ImageSlotsAnswerAtTheirPositions) {
    void* image = nullptr;
    // Five pixels of three 16-bit channels take 5 * 3 * 2 = 30 bytes, the row size expected from
    // slot 14.
    ASSERT_EQ(Slot(library_, 10, int32_t{5}, int32_t{3}, kElementU16, int32_t{3}, &image),
              kOmbrixOk);
    int32_t value = 0;
    uint32_t type = 99;
    const struct {
        int slot;
        int32_t expected;
    } sizes[] = {{10, 5}, {11, 3}, {12, 3}, {14, 30}};
    for (const auto& s : sizes) {
        ASSERT_EQ(Slot(image, s.slot, &value), kOmbrixOk) << s.slot;
        EXPECT_EQ(value, s.expected) << s.slot;
    }
    ASSERT_EQ(Slot(image, 13, &type), kOmbrixOk);
    EXPECT_EQ(type, kElementU16);
    EXPECT_EQ(Slot(image, 16, int32_t{300}), kOmbrixOk);

    uint16_t block[3][15];
    // The largest value is 44 * 1000 = 44000, which still fits 16 bits.
    for (int i = 0; i < 45; ++i) block[i / 15][i % 15] = static_cast<uint16_t>(i * 1000);
    EXPECT_EQ(Slot(image, 85, kElementU16, int32_t{3}, int32_t{30}, static_cast<const void*>(block),
                   int32_t{0}),
              kOmbrixOk);
    void* row = nullptr;
    ASSERT_EQ(Slot(image, 17, int32_t{0}, &row), kOmbrixOk);
    // Row 0 must therefore hold 30000 to 44000, the last 15 values of the block.
    EXPECT_EQ(std::memcmp(row, block[2], 30), 0); // bottom-up: the block ends with row 0

    int32_t has = 7;
    EXPECT_EQ(Slot(image, 32, &has), kOmbrixOk);
    EXPECT_EQ(has, 0);
    void* alpha = nullptr;
    // Asking for the alpha image creates it: the flag read just before was 0 and the one read
    // after is true.
    ASSERT_EQ(Slot(image, 30, &alpha), kOmbrixOk);
    ASSERT_EQ(Slot(image, 32, &has), kOmbrixOk);
    EXPECT_EQ(has, kOmbrixTrue);
    ASSERT_EQ(Slot(alpha, 12, &value), kOmbrixOk);
    EXPECT_EQ(value, 1);
    // One reference remains after the caller's is returned, so the alpha image outlives this use.
    EXPECT_EQ(ReleaseRaw(alpha), 1u);

    for (int reserved : {3, 9, 15, 18, 29, 31, 33, 60, 84})
        EXPECT_EQ(Slot(image, reserved), kOmbrixNotImplemented) << reserved;
    EXPECT_EQ(ReleaseRaw(image), 0u);

    // Each row has 2 * 3 = 6 bytes of pixels and 2 of padding, so a row address computed from the
    // width alone would be wrong.
    uint8_t pixels[2][8] = {};
    ASSERT_EQ(Slot(library_, 13, int32_t{2}, int32_t{2}, kElementU8, int32_t{3}, int32_t{8},
                   static_cast<void*>(pixels), &image),
              kOmbrixOk);
    ASSERT_EQ(Slot(image, 17, int32_t{1}, &row), kOmbrixOk);
    // The same address means that the image wraps the caller's memory without copying; the buffer
    // must outlive it.
    EXPECT_EQ(row, static_cast<void*>(pixels[1]));
    EXPECT_EQ(ReleaseRaw(image), 0u);
}

TEST_F(ModuleTest, SubtractorSlotsAnswerAtTheirPositions) {
    void* subtractor = nullptr;
    ASSERT_EQ(Slot(library_, 69, &subtractor), kOmbrixOk);
    for (int reserved : {3, 4, 5}) EXPECT_EQ(Slot(subtractor, reserved), kOmbrixNotImplemented);
    EXPECT_EQ(Slot(subtractor, 6, int32_t{200}, int32_t{5}, 0.7, 0.0), kOmbrixOk);
    EXPECT_EQ(Slot(subtractor, 7, int32_t{500}, 16.0, int32_t{kOmbrixTrue}), kOmbrixOk);
    EXPECT_EQ(Slot(subtractor, 8, int32_t{500}, 400.0, int32_t{kOmbrixTrue}), kOmbrixOk);
    EXPECT_EQ(Slot(subtractor, 9, int32_t{120}, 0.8), kOmbrixOk);
    // The refused call leaves the 120-frame GMG setting in force, and the first frame below falls
    // well within its initialisation.
    EXPECT_EQ(Slot(subtractor, 9, int32_t{0}, 0.8), kOmbrixInvalidArg);

    // GMG answers all background while it initialises.
    uint8_t frame[4][12];
    std::memset(frame, 200, sizeof frame);
    void* image = nullptr;
    ASSERT_EQ(Slot(library_, 13, int32_t{4}, int32_t{4}, kElementU8, int32_t{3}, int32_t{12},
                   static_cast<void*>(frame), &image),
              kOmbrixOk);
    void* mask = nullptr;
    ASSERT_EQ(Slot(subtractor, 10, image, -1.0, &mask), kOmbrixOk);
    int32_t width = 0, channels = 0;
    ASSERT_EQ(Slot(mask, 10, &width), kOmbrixOk);
    ASSERT_EQ(Slot(mask, 12, &channels), kOmbrixOk);
    EXPECT_EQ(width, 4);
    EXPECT_EQ(channels, 1);
    void* row = nullptr;
    ASSERT_EQ(Slot(mask, 17, int32_t{3}, &row), kOmbrixOk);
    EXPECT_EQ(static_cast<uint8_t*>(row)[3], 0);
    EXPECT_EQ(ReleaseRaw(mask), 0u);
    // Zero here also shows that the subtractor kept no reference to the frame.
    EXPECT_EQ(ReleaseRaw(image), 0u);
    EXPECT_EQ(ReleaseRaw(subtractor), 0u);
}

// The subtractor answers the light compensation interface; turning it off makes a frozen
// model judge a brighter copy of its background as foreground again.
TEST_F(ModuleTest, SubtractorTurnsLightCompensationOffThroughItsOwnInterface) {
    void* subtractor = nullptr;
    ASSERT_EQ(Slot(library_, 69, &subtractor), kOmbrixOk);
    ASSERT_EQ(Slot(subtractor, 7, int32_t{500}, 16.0, int32_t{kOmbrixTrue}), kOmbrixOk);
    void* light = nullptr;
    ASSERT_EQ(Slot(subtractor, 0, &IID_TOmbrixLightCompensation, &light), kOmbrixOk);
    ASSERT_NE(light, nullptr);
    uint8_t frame[24][32 * 3];
    for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 32 * 3; ++x)
            frame[y][x] = static_cast<uint8_t>(60 + (x * 7 + y * 5) % 120);
    void* image = nullptr;
    ASSERT_EQ(Slot(library_, 13, int32_t{32}, int32_t{24}, kElementU8, int32_t{3}, int32_t{96},
                   static_cast<void*>(frame), &image),
              kOmbrixOk);
    // Counts the pixels marked 255 in the mask of the current frame. It uses EXPECT because ASSERT
    // needs a function that returns void.
    auto foreground = [&](double rate) {
        void* mask = nullptr;
        EXPECT_EQ(Slot(subtractor, 10, image, rate, &mask), kOmbrixOk);
        int count = 0;
        for (int y = 0; y < 24 && mask; ++y) {
            void* row = nullptr;
            EXPECT_EQ(Slot(mask, 17, int32_t{y}, &row), kOmbrixOk);
            for (int x = 0; x < 32; ++x) count += static_cast<uint8_t*>(row)[x] == 255;
        }
        if (mask) ReleaseRaw(mask);
        return count;
    };
    for (int t = 0; t < 30; ++t) (void)foreground(-1.0);
    // The image wraps this buffer, so changing it in place changes the next frame processed.
    for (auto& row : frame)
        for (uint8_t& v : row) v = static_cast<uint8_t>(v * 5 / 4);
    // Compensation is on without having been asked for, and rate 0 keeps the model from learning
    // the brighter picture, so the next call differs only in the switch.
    EXPECT_EQ(foreground(0.0), 0);
    ASSERT_EQ(Slot(light, 3, int32_t{0}), kOmbrixOk);
    EXPECT_GT(foreground(0.0), 32 * 24 / 2);
    // The light interface shares the subtractor's reference count, so one reference is left.
    EXPECT_EQ(ReleaseRaw(light), 1u);
    EXPECT_EQ(ReleaseRaw(image), 0u);
    EXPECT_EQ(ReleaseRaw(subtractor), 0u);
}

// The variants the loader's tests rely on are what their names say.
TEST(TestModules, ReportTheVersionsTheyAreBuiltFor) {
    const std::string folder = BinFolder() + "/../testmodules/";
    // The exported string and the root's own answer are listed apart because ombrix_badroot.so
    // makes them disagree.
    struct Case {
        const char* file;
        const char* fileVersion;
        const char* rootVersion;
    } cases[] = {
        {"ombrix_v9.so", "9.0.0.0", "9.0.0.0"},
        {"ombrix_badroot.so", "10.0.0.0", "9.0.0.0"},
        {"ombrix_nocreate.so", "10.0.0.0", "<no factory>"},
    };
    for (const Case& c : cases) {
        // Each module is closed at the end of its round, after RootVersion has released its
        // objects.
        Module m(folder + c.file);
        ASSERT_TRUE(m.Loaded()) << c.file << ": " << dlerror();
        const auto* version = static_cast<const char*>(m.Symbol(kFileVersionExport));
        ASSERT_NE(version, nullptr) << c.file;
        EXPECT_STREQ(version, c.fileVersion) << c.file;
        EXPECT_EQ(RootVersion(m), c.rootVersion) << c.file;
    }
}

} // namespace
