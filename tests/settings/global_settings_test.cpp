/*
 * Exercises the process-wide settings: one master object holds the state, and further instances
 * forward to it. Through it the tests load plug-ins from a folder, read the log that the loaders
 * write, and ask which engine serves a format. VistrelShutdown discards the master, which is how a
 * test gets fresh settings in the middle of its run. Failed searches and automatic engine answers
 * are remembered, so the order of calls within a test matters. The log doubles as evidence of
 * whether a search took place.
 */
#include "settings/global_settings.h"

#include <thread>

#include <gmock/gmock.h>

#include "plugin_fixture.h"
#include "settings/errors.h"
#include "settings/plugin_loaders.h"

using namespace vistrel;
using ::testing::ElementsAre;

namespace {

// The search resumes one character after each hit, so overlapping matches would count separately.
int Count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

} // namespace

// The eight members fill one byte, one bit each.
TEST(PlugInSet, MembersKeepTheirBits) {
    struct Case {
        TVXPlugIn member;
        uint8_t bit;
    } cases[] = {
        {vxpiVXLib, 0x01},       {vxpiOmbrix, 0x02},   {vxpiLanguages, 0x04}, {vxpiPDFium, 0x08},
        {vxpiImageMagick, 0x10}, {vxpiSevenZip, 0x20}, {vxpiWebP, 0x40},      {vxpiHeif, 0x80},
    };
    for (const Case& c : cases) EXPECT_EQ(TVXPlugIns{c.member}.Bits(), c.bit) << int(c.member);
    EXPECT_EQ((TVXPlugIns{vxpiOmbrix, vxpiHeif} - TVXPlugIns{vxpiHeif}), TVXPlugIns{vxpiOmbrix});
    EXPECT_EQ(static_cast<int>(vxenNone), 5);
    // Formats are numbered from 0, which makes 6 the last valid index; the index test below uses 7
    // as the first invalid one.
    EXPECT_EQ(static_cast<int>(vxefHeif), 6);
}

using GlobalSettings = PluginFixture;

TEST_F(GlobalSettings, MasterHoldsTheDefaults) {
    const TVXGlobalSettings& s = VXGlobalSettings();
    EXPECT_TRUE(s.IsMaster());
    EXPECT_EQ(s.DefaultDpiX, 300);
    EXPECT_EQ(s.DefaultDpiY, 300);
    EXPECT_EQ(s.DefaultResampleFilter, rfFastLinear);
    EXPECT_EQ(s.WindowsVersion, 12);
    EXPECT_GE(s.ProcessorCount(), 1);
    for (int f = 0; f < kEngineFormatCount; ++f) EXPECT_EQ(s.Engine(f), vxenAuto) << f;
    EXPECT_TRUE(s.ActivePlugins().Empty());
    EXPECT_TRUE(s.RequestedPlugins().Empty());
    const TVXVersion v = s.VistrelVersion();
    EXPECT_EQ(v.VersionStr, "15.5.0");
    EXPECT_EQ(v.VXLibVersionStr, "10.0.0.0");
    EXPECT_FALSE(v.DateStr.empty());
}

TEST_F(GlobalSettings, FurtherInstancesForwardToTheMaster) {
    VistrelShutdown(); // no master: the first further instance brings one into being
    TVXGlobalSettings other;
    TVXGlobalSettings& master = VXGlobalSettings();
    EXPECT_FALSE(other.IsMaster());
    EXPECT_NE(&other, &master);

    other.SetPluginLogEnabled(true);
    // This only marks the plug-in as active; no library is loaded.
    other.SetActivePlugins({vxpiWebP});
    other.SetJPEGEngine(vxenDLL);
    AppendPluginLog("line");
    EXPECT_TRUE(master.PluginLogEnabled());
    EXPECT_EQ(master.ActivePlugins(), TVXPlugIns{vxpiWebP});
    EXPECT_EQ(master.JPEGEngine(), vxenDLL);
    EXPECT_EQ(other.PluginLog(), "line\r\n");
    // The folder holds no such plug-in, so the call returns the whole active set unchanged, not
    // the result for the requested member.
    EXPECT_EQ(other.LoadPlugins(dir_, {vxpiSevenZip}), TVXPlugIns{vxpiWebP});
    // Only the load request is recorded here; marking WebP active did not count as requesting it.
    EXPECT_EQ(master.RequestedPlugins(), TVXPlugIns{vxpiSevenZip});

    // Outliving a shut-down, it forwards to the new master.
    VistrelShutdown();
    EXPECT_TRUE(other.ActivePlugins().Empty());
    EXPECT_TRUE(VXGlobalSettings().IsMaster());
}

TEST_F(GlobalSettings, EngineIndexOutsideTheFormatsRaises) {
    TVXGlobalSettings& s = VXGlobalSettings();
    // These are the nearest indexes on either side of the valid range. Reading and writing raise
    // different codes, which tells the two failures apart.
    for (int index : {-1, 7}) {
        try {
            (void)s.Engine(index);
            ADD_FAILURE() << "read " << index;
        } catch (const EVXException& e) {
            EXPECT_STREQ(e.what(), "Unexpected Error (#11035)");
        }
        try {
            s.SetEngine(index, vxenNative);
            ADD_FAILURE() << "write " << index;
        } catch (const EVXException& e) {
            EXPECT_STREQ(e.what(), "Unexpected Error (#11036)");
        }
        // Unlike the two accessors, resolving an engine does not raise for a bad index.
        EXPECT_EQ(s.ActiveEngine(index), vxenNone);
    }
}

// A log of 10000 characters takes one more message; a longer one takes none.
TEST_F(GlobalSettings, PluginLogStopsGrowingPastTenThousandCharacters) {
    struct Case {
        size_t before;
        bool grows;
    } cases[] = {{9999, true}, {10000, true}, {10001, false}, {12000, false}};
    for (const Case& c : cases) {
        // Each case needs a new master, because its log must start empty for the length below to
        // be exact.
        VistrelShutdown();
        VXGlobalSettings().SetPluginLogEnabled(true);
        // The limit looks at the length before the append, so one message may exceed it by itself,
        // as the 12000 case does.
        AppendPluginLog(std::string(c.before - 2, 'a')); // plus CR LF
        ASSERT_EQ(Log().size(), c.before);
        AppendPluginLog("next", true);
        // An accepted message adds 8 characters: CR LF for the blank line, 4 for "next" and CR LF
        // at its end. A log of 10000 thus reaches 10008.
        EXPECT_EQ(Log().size(), c.grows ? c.before + 8 : c.before) << c.before;
    }
}

TEST_F(GlobalSettings, PluginLogLinesEndInCrLfWithBlankLinesOnRequest) {
    AppendPluginLog("first", true); // no blank line at the start of the log
    AppendPluginLog("second");
    AppendPluginLog("third", true);
    EXPECT_EQ(Log(), "first\r\nsecond\r\n\r\nthird\r\n");
    // Switching the log off drops new messages but keeps the text already collected.
    VXGlobalSettings().SetPluginLogEnabled(false);
    AppendPluginLog("ignored");
    EXPECT_EQ(Log(), "first\r\nsecond\r\n\r\nthird\r\n");
}

TEST_F(GlobalSettings, PluginLogTakesWholeLinesFromManyThreads) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            // Each line takes 10 characters with its CR LF, so all 800 lines make 8000 and stay
            // below the length at which the log stops growing.
            for (int i = 0; i < 200; ++i) AppendPluginLog("thread " + std::to_string(t));
        });
    // All writers must have finished before the log is read and counted.
    for (std::thread& t : threads) t.join();
    const std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), 800u);
    // Matching up to the CR LF catches lines that were torn or interleaved, which the total alone
    // could miss.
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(Count(Log(), "thread " + std::to_string(t) + "\r\n"), 200);
}

TEST_F(GlobalSettings, LoadPluginsWithTheEmptySetTriesEveryLoaderOnce) {
    // This one file serves both the Ombrix and the VXLib loader, hence two members in the expected
    // set and two successful creations.
    Place("good", "ombrix.so");
    TVXGlobalSettings& s = VXGlobalSettings();
    const TVXPlugIns loaded{vxpiOmbrix, vxpiVXLib};
    EXPECT_EQ(s.LoadPlugins(dir_, {}), loaded);
    // The empty set stands for every plug-in, and the request is recorded in that expanded form.
    EXPECT_EQ(s.RequestedPlugins(), TVXPlugIns::All());
    const std::string log = Log();
    EXPECT_LT(log.find("OMBRIX INITIALIZATION..."), log.find("VXLIB INITIALIZATION..."));
    EXPECT_EQ(Count(log, "Create: ok"), 2);

    EXPECT_EQ(s.LoadPlugins(dir_, {}), loaded);
    // An unchanged log shows that neither the loaded plug-ins nor the ones that failed were
    // searched for again.
    EXPECT_EQ(Log(), log);
}

TEST_F(GlobalSettings, LoadPluginsNeverRaisesForMissingPlugins) {
    TVXGlobalSettings& s = VXGlobalSettings();
    EXPECT_TRUE(s.LoadPlugins(dir_, {vxpiOmbrix, vxpiPDFium, vxpiHeif}).Empty());
    // Requests are recorded even when nothing could be loaded.
    EXPECT_EQ(s.RequestedPlugins(), (TVXPlugIns{vxpiOmbrix, vxpiPDFium, vxpiHeif}));
    EXPECT_EQ(Count(Log(), ": 0\r\n"), 8); // four names in the folder, four bare names
}

TEST_F(GlobalSettings, LoadPluginsBesideExeSearchesTheProgramFolder) {
    (void)VXGlobalSettings().LoadPluginsBesideExe({vxpiVXLib}, true);
    // Joining an empty name leaves a trailing separator, so file names can be appended directly as
    // in the log.
    const std::string folder = (fs::read_symlink("/proc/self/exe").parent_path() / "").string();
    // The VXLib search tries the Ombrix names first, then its own.
    EXPECT_THAT(LogLines(), ElementsAre("VXLIB INITIALIZATION...", folder + "ombrix.so: 0",
                                        folder + "ombrix32.so: 0", folder + "vxlib.so: 0",
                                        folder + "vxlib32.so: 0"));
}

TEST_F(GlobalSettings, PluginsAvailableProbesOnceAndRemembers) {
    TVXGlobalSettings& s = VXGlobalSettings();
    // Asking for no plug-in at all counts as unavailable.
    EXPECT_FALSE(s.PluginsAvailable({}, false));
    EXPECT_FALSE(s.PluginsAvailable({vxpiHeif}, false));
    EXPECT_TRUE(s.RequestedPlugins().Contains(vxpiHeif));

    EXPECT_FALSE(s.PluginsAvailable({vxpiVXLib}, false));
    // The repeated question is answered from the remembered failure, so the log still shows a
    // single search.
    EXPECT_FALSE(s.PluginsAvailable({vxpiVXLib}, false));
    EXPECT_EQ(Count(Log(), "VXLIB INITIALIZATION..."), 1);

    // Asked to raise, the loaders are asked again and raise.
    EXPECT_THROW((void)s.PluginsAvailable({vxpiVXLib}, true), EVXException);
    EXPECT_EQ(Count(Log(), "VXLIB INITIALIZATION..."), 2);
    EXPECT_THROW((void)s.PluginsAvailable({vxpiPDFium}, true), EVXException);
    EXPECT_FALSE(s.PluginsAvailable({vxpiSevenZip, vxpiWebP, vxpiImageMagick}, false));

    // A loaded plug-in is available without another search; every member must be.
    Place("good", "ombrix.so");
    ASSERT_TRUE(EnsureOmbrix(dir_, false));
    const std::string log = Log();
    EXPECT_TRUE(s.PluginsAvailable({vxpiOmbrix}, false));
    // Heif already failed earlier in this test, so this answer needs no search and leaves the log
    // as it was.
    EXPECT_FALSE(s.PluginsAvailable({vxpiOmbrix, vxpiHeif}, false));
    EXPECT_EQ(Log(), log);
}

namespace {
// Reader lookup for the table below: it reports readers for exactly three ids and denies all
// others.
bool LegacyReaders(int id) {
    return id == 9222 || id == 8202 || id == 8197;
}
} // namespace

// Without any plug-in: the engine each request resolves to.
TEST_F(GlobalSettings, ActiveEngineFollowsCapabilitiesWithoutPlugins) {
    // What happens to a request that cannot be met depends on the format. JPEG, PNG, JPEG2000 and
    // camera raw fall back to the automatic choice, so JPEG2000 with WIC gives DLL. PDF, WebP and
    // HEIF give none instead, as PDF with the legacy engine and no readers does, although
    // automatic would find the native one.
    struct Case {
        int format;
        TVXImagingEngine request;
        // `flag` is the last argument of ActiveEngine. For automatic PDF it rules out the native
        // engine, leaving legacy if there are readers and otherwise none; for automatic WebP it
        // admits WIC.
        bool flag, readers;
        TVXImagingEngine engine;
    } cases[] = {
        {vxefJPEG, vxenAuto, false, false, vxenNative},
        {vxefJPEG, vxenWIC, false, false, vxenWIC},
        {vxefJPEG, vxenLegacy, false, false, vxenNative}, // not a JPEG capability: auto
        {vxefJPEG, vxenDLL, false, false, vxenDLL},
        {vxefJPEG, vxenNone, false, false, vxenNone},
        {vxefPNG, vxenNative, false, false, vxenWIC}, // no native PNG codec: auto
        {vxefPNG, vxenAuto, false, false, vxenWIC},
        {vxefJPEG2000, vxenAuto, false, false, vxenDLL},
        {vxefJPEG2000, vxenWIC, false, false, vxenDLL},
        {vxefCameraRaw, vxenAuto, false, false, vxenWIC},
        {vxefCameraRaw, vxenLegacy, false, false, vxenLegacy},
        {vxefCameraRaw, vxenNative, false, false, vxenWIC},
        {vxefPDF, vxenAuto, false, false, vxenNative},
        {vxefPDF, vxenAuto, true, false, vxenNone},
        {vxefPDF, vxenAuto, true, true, vxenLegacy},
        {vxefPDF, vxenLegacy, false, false, vxenNone},
        {vxefPDF, vxenDLL, false, true, vxenNone},
        {vxefWebP, vxenAuto, false, false, vxenNone},
        {vxefWebP, vxenAuto, true, false, vxenWIC},
        {vxefWebP, vxenAuto, false, true, vxenLegacy},
        {vxefWebP, vxenWIC, false, false, vxenNone},
        {vxefHeif, vxenAuto, false, false, vxenWIC},
        {vxefHeif, vxenAuto, false, true, vxenLegacy},
        {vxefHeif, vxenNative, false, true, vxenNone},
    };
    TVXGlobalSettings& s = VXGlobalSettings();
    for (const Case& c : cases) {
        // The lookup stays in force between cases, so it is cleared explicitly where a case has no
        // readers.
        SetFormatReaderLookup(c.readers ? LegacyReaders : nullptr);
        s.SetEngine(c.format, c.request);
        EXPECT_EQ(s.ActiveEngine(c.format, false, c.flag), c.engine)
            << "format " << c.format << " request " << int(c.request) << " flag " << c.flag;
    }
}

TEST_F(GlobalSettings, AutomaticCodecEngineCachesItsAnswerUntilAskedAgain) {
    TVXGlobalSettings& s = VXGlobalSettings();
    // This first question finds no plug-in, and that outcome is what gets remembered.
    EXPECT_EQ(s.ActiveEngine(vxefJPEG), vxenNative);
    Place("vxlib_only", "vxlib32.so");
    ASSERT_TRUE(EnsureVXLib(dir_, false));
    // The plug-in is loaded by now, but the remembered answer still wins until the second argument
    // asks for a new check.
    EXPECT_EQ(s.ActiveEngine(vxefJPEG), vxenNative);
    EXPECT_EQ(s.ActiveEngine(vxefJPEG, true), vxenDLL);
    EXPECT_EQ(s.ActiveEngine(vxefPNG), vxenDLL);
    s.SetJPEGEngine(vxenNative);
    // An explicit request is honoured over the automatic choice of the DLL.
    EXPECT_EQ(s.ActiveEngine(vxefJPEG), vxenNative);
}

// Windows 2000, XP and Server 2003 never probe the core plug-in for the automatic engine.
TEST_F(GlobalSettings, OldSystemsNeverProbeTheCorePlugin) {
    // Versions 4 to 6 must skip the probe; 3 and 7 test the borders on either side.
    for (int version : {3, 4, 5, 6, 7, 12}) {
        VistrelShutdown();
        TVXGlobalSettings& s = VXGlobalSettings();
        s.SetPluginLogEnabled(true);
        // Must be set before the engine is first asked, since that answer is remembered.
        s.WindowsVersion = version;
        EXPECT_EQ(s.ActiveEngine(vxefJPEG), vxenNative);
        const bool probes = version < 4 || version > 6;
        // The engine is native in every case, so only the recorded request and the log reveal
        // whether a probe ran.
        EXPECT_EQ(s.RequestedPlugins().Contains(vxpiVXLib), probes) << version;
        EXPECT_EQ(Log().find("VXLIB INITIALIZATION...") != std::string::npos, probes) << version;
    }
}

TEST_F(GlobalSettings, VersionReportWithoutPlugins) {
    TVXGlobalSettings& s = VXGlobalSettings();
    std::vector<std::string> lines;
    for (int i = 0; i < kVersionReportLines; ++i) lines.push_back(s.VersionReport(i));
    // Brackets mark the engine that the automatic choice picks; the others are usable on request
    // or under conditions. WebP shows WIC without brackets because automatic gives none unless the
    // flag is set.
    EXPECT_THAT(lines,
                ElementsAre(std::string("Vistrel Version: v15.5.0/") +
                                (sizeof(void*) == 8 ? "64bit" : "32bit") + " (2026-11-05)",
                            "Ombrix/VXLib DLL: Unavailable", "VXLang DLL: Unavailable",
                            "PDFium DLL: Unavailable", "SevenZip DLL: Unavailable",
                            "WebP DLL: Unavailable", "LibHeif DLL: Unavailable",
                            "ImageMagick DLL: Unavailable", "JPEG Engines: [Native], WIC",
                            "PNG Engines: [WIC]", "JPEG2000 Engines: None", "Raw Engines: [WIC]",
                            "PDF Engines: [Native]", "WebP Engines: WIC", "HEIF Engines: [WIC]"));
    EXPECT_EQ(s.VersionReport(15), "");
    EXPECT_EQ(s.VersionReport(-1), "");
}

TEST_F(GlobalSettings, VersionReportWithPlugins) {
    Place("good", "ombrix.so");
    TVXGlobalSettings& s = VXGlobalSettings();
    ASSERT_EQ(s.LoadPlugins(dir_, {vxpiVXLib}), TVXPlugIns{vxpiVXLib});
    EXPECT_EQ(s.VersionReport(1), "VXLib DLL: v10.0.0.0");
    ASSERT_TRUE(s.LoadPlugins(dir_, {vxpiOmbrix}).Contains(vxpiOmbrix));
    // Marking PDFium active without a library is enough for the report to call it loaded and to
    // put the DLL first for PDF.
    s.AddActivePlugins({vxpiPDFium});
    EXPECT_EQ(s.VersionReport(1), "Ombrix DLL: v10.0.0.0");
    EXPECT_EQ(s.VersionReport(3), "PDFium DLL: Loaded");
    EXPECT_EQ(s.VersionReport(8), "JPEG Engines: [DLL], Native, WIC");
    EXPECT_EQ(s.VersionReport(10), "JPEG2000 Engines: [DLL]");
    EXPECT_EQ(s.VersionReport(11), "Raw Engines: [DLL], WIC");
    EXPECT_EQ(s.VersionReport(12), "PDF Engines: [DLL], Native");
}
