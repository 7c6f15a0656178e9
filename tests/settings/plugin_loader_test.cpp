/*
 * Tests the loaders that search for a plug-in module, test its version, log each step and unload
 * it again. A test places a built module variant under a chosen name in the fixture's folder,
 * calls a loader, then compares the log, the version texts, the active plug-ins and the events the
 * module wrote. Events show what the log cannot: whether the root object went before its module.
 * Loaded state is global, so a case inside a loop has to run TearDown and SetUp itself before it
 * places the next module.
 */
#include "settings/plugin_loaders.h"

#include <cfenv>

#include <gmock/gmock.h>

#include "plugin_fixture.h"
#include "settings/errors.h"
#include "settings/module_loader.h"

using namespace vistrel;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

// Compared as a whole with the exception text, so a change of wording or of the expected version
// must be made here too.
const char* const kVisionFailure = "A required library file (ombrix.so) has not been initialized "
                                   "or is outdated (Version expected: 10.0.0.0)";
const char* const kCoreFailure = "A required library file (ombrix.so, ombrix32.so, vxlib.so or "
                                 "vxlib32.so) was not found, or is outdated (Version expected: "
                                 "10.0.0.0)";

// The log lines of one attempt that finds no file.
std::string Missing(const std::string& path) {
    // A failed attempt logs a zero handle. MaskedLogLines leaves "0" alone, so a miss stays
    // distinct from a hit, which ends in ": H".
    return path + ": 0";
}

} // namespace

// Only the end of the text decides: "mods.so.d" has the suffix in the middle, "ombrix.so/" ends in
// a slash and "so" lacks the dot, so all three count as folders.
TEST(ModuleSource, FilePathsEndInSoInAnyLetterCase) {
    struct Case {
        const char* source;
        bool file;
    } cases[] = {
        {"ombrix.so", true},
        {"/opt/x/OMBRIX.SO", true},
        {"plug/Vision.So", true},
        {"a.sO", true},
        {"", false},
        {"/opt/plugins", false},
        {"/opt/plugins/", false},
        {"ombrix.sox", false},
        {"mods.so.d", false},
        {"ombrix.so/", false},
        {"so", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsModuleFilePath(c.source), c.file) << c.source;
}

TEST(ModuleSource, FileVersionMustBeFourSixteenBitNumbers) {
    struct Case {
        const char* text;
        const char* version;
    } cases[] = {
        {"10.0.0.0", "10.0.0.0"},
        {"010.00.0.7", "10.0.0.7"},
        {"65535.1.2.3", "65535.1.2.3"},
        {"65536.0.0.0", ""},
        {"10.0.0", ""},
        {"10.0.0.0.0", ""},
        {"10.0.0.0 ", ""},
        {"10..0.0", ""},
        {"-1.0.0.0", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(NormalizeFileVersion(c.text), c.version) << c.text;
}

using VisionLoader = PluginFixture;

// With only the second name present, the log must show one miss and one hit, and no attempt at the
// later names.
TEST_F(VisionLoader, LoadsTheFirstNameFoundInTheFolderAndLogsEachStep) {
    const std::string file = Place("good", "ombrix32.so");
    EXPECT_TRUE(EnsureOmbrix(dir_, false));
    EXPECT_TRUE(VXGlobalSettings().ActivePlugins().Contains(vxpiOmbrix));
    EXPECT_EQ(OmbrixVersionText(), "10.0.0.0");
    EXPECT_EQ(OmbrixFileVersion(), "10.0.0.0");
    EXPECT_NE(OmbrixLibrary(), nullptr);
    EXPECT_THAT(MaskedLogLines(),
                ElementsAre("OMBRIX INITIALIZATION...", Missing(dir_ + "/ombrix.so"), file + ": H",
                            "Ombrix Version: 10.0.0.0", "Ombrix Create: ok", "Path: " + file));
}

TEST_F(VisionLoader, SourceEndingInSoIsLoadedAsAFileAndAnythingElseIsSearchedAsAFolder) {
    // "Vision.SO" is not one of the names a folder search tries, so it can only be loaded through
    // its full path.
    const std::string file = Place("good", "Vision.SO", "mods.so.d");
    Place("good", "ombrix.so", "mods.so.d");
    EXPECT_TRUE(EnsureOmbrix(file, false));
    EXPECT_EQ(MaskedLogLines()[1], file + ": H");

    // Needed because EnsureOmbrix returns at once while a plug-in is loaded, and the folder would
    // never be searched.
    UnloadOmbrix();
    EXPECT_TRUE(EnsureOmbrix(dir_ + "/mods.so.d", false));
    EXPECT_EQ(MaskedLogLines().back(), "Path: " + dir_ + "/mods.so.d/ombrix.so");
}

TEST_F(VisionLoader, FolderWithOnlyTheCoreFileFailsForVisionAndServesTheCoreLoader) {
    const std::string file = Place("vxlib_only", "vxlib32.so");
    EXPECT_FALSE(EnsureOmbrix(dir_, false));
    // The core file is found and has the right version, but yields no vision root. The search
    // therefore goes on after it with the four bare names, which leave the folder out.
    EXPECT_THAT(MaskedLogLines(),
                ElementsAre("OMBRIX INITIALIZATION...", Missing(dir_ + "/ombrix.so"),
                            Missing(dir_ + "/ombrix32.so"), Missing(dir_ + "/vxlib.so"),
                            file + ": H", "Ombrix Version: 10.0.0.0", "Ombrix Create: FAILED",
                            "Path: " + file, Missing("ombrix.so"), Missing("ombrix32.so"),
                            Missing("vxlib.so"), Missing("vxlib32.so")));
    // No "released" here: no root object was ever made, so the module's object count never fell to
    // zero.
    EXPECT_EQ(Events(), "unloaded\n");

    EXPECT_TRUE(EnsureVXLib(dir_, false));
    EXPECT_EQ(VXLibVersionText(), "10.0.0.0");
    EXPECT_EQ(VXGlobalSettings().ActivePlugins(), (TVXPlugIns{vxpiVXLib}));
}

TEST_F(VisionLoader, CoreLoaderMakesOnePassWithBareNamesForAnEmptySource) {
    EXPECT_FALSE(EnsureVXLib("", false));
    EXPECT_THAT(LogLines(),
                ElementsAre("VXLIB INITIALIZATION...", Missing("ombrix.so"), Missing("ombrix32.so"),
                            Missing("vxlib.so"), Missing("vxlib32.so")));
    try {
        EnsureVXLib("", true);
        ADD_FAILURE() << "no exception";
    } catch (const EVXException& e) {
        EXPECT_STREQ(e.what(), kCoreFailure);
    }
}

// A file or root object of another version is unloaded again, with three lines in the log.
TEST_F(VisionLoader, VersionMismatchUnloadsAndLogsExpectedAndFileVersion) {
    // Either test can fail alone: "root_v9" has the right file version but a wrong root. With
    // "no_version" the last log line ends right after its colon and space.
    struct Case {
        const char* variant;
        const char* fileVersion;
    } cases[] = {
        {"file_v9", "9.0.0.0"},
        {"root_v9", "10.0.0.0"},
        {"no_version", ""},
        {"failing_query", "10.0.0.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variant);
        TearDown();
        SetUp();
        Place(c.variant, "ombrix.so");
        EXPECT_FALSE(EnsureOmbrix(dir_, false));
        EXPECT_FALSE(VXGlobalSettings().ActivePlugins().Contains(vxpiOmbrix));
        EXPECT_EQ(OmbrixFileVersion(), "");
        std::vector<std::string> lines = LogLines();
        // Stops the test before lines.end() - 3 could point in front of the first line.
        ASSERT_GE(lines.size(), 3u);
        EXPECT_THAT(std::vector<std::string>(lines.end() - 3, lines.end()),
                    ElementsAre("Version MISMATCH", "Ombrix Expected Version: 10.0.0.0",
                                std::string("Ombrix File Version: ") + c.fileVersion));
        // Checked before the calls below, since further loads append to the same events file.
        EXPECT_EQ(Events(), "released\nunloaded\n");

        try {
            EnsureOmbrix(dir_, true);
            ADD_FAILURE() << "no exception";
        } catch (const EVXException& e) {
            EXPECT_STREQ(e.what(), kVisionFailure);
        }
        EXPECT_FALSE(EnsureVXLib(dir_, false));
        EXPECT_EQ(LogLines().back(), std::string("VXLib File Version: ") + c.fileVersion);
    }
}

TEST_F(VisionLoader, SecondEnsureLoadsAndTestsNothing) {
    Place("good", "ombrix.so");
    ASSERT_TRUE(EnsureOmbrix(dir_, false));
    const std::string log = Log();
    // The folder does not exist and failure would throw, so success with an unchanged log proves
    // that no search took place.
    EXPECT_TRUE(EnsureOmbrix(dir_ + "/elsewhere", true));
    EXPECT_EQ(Log(), log);
}

// OmbrixLibrary loads without a version test; a later EnsureOmbrix only marks it active.
// A handler points the empty source at the test folder.
TEST_F(VisionLoader, LibraryBeforeEnsureSkipsTheVersionTest) {
    Place("root_v9", "ombrix.so");
    VXGlobalSettings().OnLoadPlugIn = [&](TVXGlobalSettings&, TVXPlugIn, std::string& path, bool&) {
        path = dir_;
    };
    ASSERT_NE(OmbrixLibrary(), nullptr);
    EXPECT_EQ(OmbrixVersionText(), "9.9.0.0");
    EXPECT_FALSE(VXGlobalSettings().ActivePlugins().Contains(vxpiOmbrix));
    // The mismatch test shows this same module refused on a first load; here it passes because it
    // is already loaded.
    EXPECT_TRUE(EnsureOmbrix("", false));
    EXPECT_TRUE(VXGlobalSettings().ActivePlugins().Contains(vxpiOmbrix));
    EXPECT_EQ(Log().find("MISMATCH"), std::string::npos);
}

TEST_F(VisionLoader, ModuleWithoutRootStaysLoadedAndBlocksFurtherLoads) {
    Place("empty_root", "ombrix.so");
    EXPECT_FALSE(EnsureOmbrix(dir_, false));
    EXPECT_EQ(LogLines().back(), "Path: " + dir_ + "/ombrix.so");
    EXPECT_EQ(OmbrixFileVersion(), "10.0.0.0");
    EXPECT_EQ(OmbrixVersionText(), "");
    // A loaded module without a root still counts as loaded: neither call below may add to the
    // log, and only UnloadOmbrix clears the state.
    const std::string log = Log();
    EXPECT_EQ(OmbrixLibrary(), nullptr);
    EXPECT_FALSE(EnsureOmbrix(dir_, false));
    EXPECT_EQ(Log(), log);
    UnloadOmbrix();
    EXPECT_EQ(OmbrixFileVersion(), "");
}

TEST_F(VisionLoader, ReloadUnloadsAndSearchesAgain) {
    Place("good", "ombrix.so");
    ASSERT_TRUE(EnsureOmbrix(dir_, false));
    InitOmbrix(dir_, false);
    // Without the reload flag, the loaded module is kept.
    EXPECT_EQ(Events(), "");
    InitOmbrix(dir_, true);
    EXPECT_EQ(Events(), "released\nunloaded\n");
    EXPECT_EQ(LogLines().back(), "Path: " + dir_ + "/ombrix.so");
    EXPECT_EQ(OmbrixVersionText(), "10.0.0.0");
}

TEST_F(VisionLoader, RefusingHandlerBlocksTheLoadAndStopsTheWalk) {
    Place("good", "ombrix.so");
    std::vector<std::string> calls;
    TVXGlobalSettings& master = VXGlobalSettings();
    master.OnLoadPlugIn = [&](TVXGlobalSettings& sender, TVXPlugIn plugIn, std::string& path,
                              bool&) {
        EXPECT_EQ(&sender, &master);
        EXPECT_EQ(plugIn, vxpiOmbrix);
        calls.push_back("master " + path);
        // A changed path is handed to the next handler and is the one logged as blocked.
        path += "/renamed";
    };
    TVXGlobalSettings refusing;
    refusing.OnLoadPlugIn = [&](TVXGlobalSettings& sender, TVXPlugIn, std::string& path,
                                bool& allow) {
        // Handlers of other settings objects also receive the master as sender, not their own
        // object.
        EXPECT_EQ(&sender, &master);
        calls.push_back("refusing " + path);
        allow = false;
    };
    TVXGlobalSettings later;
    later.OnLoadPlugIn = [&](TVXGlobalSettings&, TVXPlugIn, std::string&, bool&) {
        calls.push_back("later");
    };

    EXPECT_FALSE(EnsureOmbrix(dir_, false));
    EXPECT_THAT(calls, ElementsAre("master " + dir_, "refusing " + dir_ + "/renamed"));
    EXPECT_THAT(LogLines(),
                ElementsAre("OMBRIX INITIALIZATION...", dir_ + "/renamed: Loading blocked"));
    EXPECT_EQ(OmbrixLibrary(), nullptr);
}

TEST_F(VisionLoader, RootIsReleasedBeforeTheModuleIsUnloaded) {
    Place("good", "ombrix.so");
    ASSERT_TRUE(EnsureOmbrix(dir_, false));
    ASSERT_TRUE(EnsureVXLib(dir_, false)); // the same file serves both loaders
    // Both roots live in one module, whose object count drops from 2 to 1 here, so nothing is
    // recorded. The module also stays mapped while the other loader holds it.
    UnloadVXLib();
    EXPECT_EQ(Events(), "");
    EXPECT_EQ(OmbrixVersionText(), "10.0.0.0");
    VistrelShutdown();
    EXPECT_EQ(Events(), "released\nunloaded\n");
    EXPECT_EQ(OmbrixLibrary(), nullptr); // a fresh state searches the system and finds nothing
}

TEST_F(VisionLoader, LoadingKeepsTheFloatingPointEnvironment) {
    Place("rounding", "ombrix.so");
    const int rounding = std::fegetround();
    // If the mode were already downward, the module's initialiser would change nothing and the
    // last check would prove nothing.
    ASSERT_NE(rounding, FE_DOWNWARD);
    EXPECT_TRUE(EnsureOmbrix(dir_, false));
    EXPECT_EQ(std::fegetround(), rounding);
}

// The real plug-in passes both version tests; its wrong builds fail the way the test
// modules above do.
TEST_F(VisionLoader, RealPluginAndItsWrongBuilds) {
    const auto place = [&](const std::string& from) {
        // Uses the first name searched, so the copy is found before any other candidate.
        fs::copy_file(from, fs::path(dir_) / "ombrix.so", fs::copy_options::overwrite_existing);
    };
    place(VX_REAL_MODULE_DIR "/ombrix.so");
    ASSERT_TRUE(EnsureOmbrix(dir_, false));
    EXPECT_EQ(OmbrixVersionText(), "10.0.0.0");
    EXPECT_EQ(OmbrixFileVersion(), "10.0.0.0");
    EXPECT_EQ(VXGlobalSettings().VersionReport(1), "Ombrix DLL: v10.0.0.0");

    const struct {
        const char* file;
        std::string lastLine;
    } cases[] = {
        {"ombrix_v9.so", "Ombrix File Version: 9.0.0.0"},
        {"ombrix_badroot.so", "Ombrix File Version: 10.0.0.0"},
        {"ombrix_nocreate.so", Missing("vxlib32.so")}, // skipped, and the search went on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // Drops the plug-in loaded before; otherwise EnsureOmbrix would succeed without looking at
        // the wrong build.
        TearDown();
        SetUp();
        place(std::string(VX_REAL_VARIANT_DIR "/") + c.file);
        EXPECT_FALSE(EnsureOmbrix(dir_, false));
        EXPECT_FALSE(VXGlobalSettings().ActivePlugins().Contains(vxpiOmbrix));
        const std::vector<std::string> lines = MaskedLogLines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.lastLine);
    }
}
