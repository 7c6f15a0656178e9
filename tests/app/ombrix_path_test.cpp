// The plug-in file location: settings values, fall-back folders, copies beside the program
// and the search around it, each in a temporary tree with its own settings file.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <QSettings>
#include <gtest/gtest.h>

#include "app/ombrix_path.h"
#include "settings/library_lifetime.h"

namespace fs = std::filesystem;
using namespace vistrel;

namespace {

class OmbrixPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vxombrixpath-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        // The settings file and the common data folder live in the test tree.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                           QString::fromStdString((root_ / "config").string()));
        setenv("XDG_DATA_DIRS", ((root_ / "share").string() + ":/usr/share").c_str(), 1);
        places_.ProgramFolder = (root_ / "app" / "bin").string() + "/";
        places_.ShiftHeld = [this] { return shift_; };
        fs::create_directories(places_.ProgramFolder);
    }
    void TearDown() override {
        SetRegistry("VistrelPath", {});
        SetRegistry("OmbrixPath", {});
        VistrelShutdown();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    static void SetRegistry(const char* name, const std::string& value) {
        QSettings key("Dorvik", "Vistrel");
        if (value.empty())
            key.remove(name);
        else
            key.setValue(name, QString::fromStdString(value));
        key.sync();
    }
    // Writes `content` to `relative` inside the test tree and returns its full path.
    std::string Write(const std::string& relative, const std::string& content) {
        const fs::path path = root_ / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string Beside(const std::string& name) const { return places_.ProgramFolder + name; }

    fs::path root_;
    TPluginPlaces places_;
    bool shift_ = false;
};

TEST_F(OmbrixPathTest, PluginBesideTheProgramIsFoundWithoutCopying) {
    const std::string beside = Write("app/bin/ombrix.so", "beside");
    SetRegistry("OmbrixPath", (root_ / "vision").string());
    Write("vision/Binaries/ombrix.so", "installed, longer");
    EXPECT_EQ(FindOmbrixLibraryFile(places_), beside);
    EXPECT_EQ(Read(beside), "beside");
}

TEST_F(OmbrixPathTest, SettingsFolderIsCopiedFromAndEqualSizeCopiesAreKept) {
    SetRegistry("OmbrixPath", (root_ / "vision").string());
    const std::string source = Write("vision/Binaries/ombrix.so", "plug-in v1");
    EXPECT_EQ(GetOmbrixFolder(), (root_ / "vision").string() + "/");
    EXPECT_EQ(FindOmbrixLibraryFile(places_), Beside("ombrix.so"));
    EXPECT_EQ(Read(Beside("ombrix.so")), "plug-in v1");

    // Same size, other content: only sizes are compared, so nothing is copied.
    std::ofstream(source, std::ios::binary) << "plug-in v2";
    EXPECT_TRUE(CopyBesideExe(source, places_));
    EXPECT_EQ(Read(Beside("ombrix.so")), "plug-in v1");
    // Shift held: copied again, overwriting.
    shift_ = true;
    EXPECT_TRUE(CopyBesideExe(source, places_));
    EXPECT_EQ(Read(Beside("ombrix.so")), "plug-in v2");
    EXPECT_FALSE(fs::exists(Beside("ombrix.so.part")));
}

TEST_F(OmbrixPathTest, FallBackFoldersWhenTheSettingsNameNoFolder) {
    const std::string share = (root_ / "share").string() + "/";
    EXPECT_EQ(CommonAppDataFolder(), share);
    SetRegistry("VistrelPath", (root_ / "missing").string());
    SetRegistry("OmbrixPath", (root_ / "missing").string());
    EXPECT_EQ(GetVistrelFolder(), share + "Vistrel/");
    EXPECT_EQ(GetOmbrixFolder(), share + "Vistrel/Ombrix/");
    fs::create_directories(share + "Vistrel/Ombrix");
    EXPECT_EQ(GetOmbrixFolder(), share + "Vistrel/Ombrix/");

    // An existing library folder from the settings holds the vision folder when the common
    // one is gone.
    fs::remove_all(share + "Vistrel");
    SetRegistry("VistrelPath", (root_ / "lib").string());
    fs::create_directories(root_ / "lib");
    EXPECT_EQ(GetOmbrixFolder(), (root_ / "lib").string() + "/Ombrix/");

    // A copy found through the fall-back is made as from the settings folder.
    Write("lib/Ombrix/Binaries/ombrix.so", "from lib");
    EXPECT_EQ(FindOmbrixLibraryFile(places_), Beside("ombrix.so"));

    unsetenv("XDG_DATA_DIRS");
    EXPECT_EQ(CommonAppDataFolder(), "/usr/local/share/");
}

TEST_F(OmbrixPathTest, SearchAroundTheProgramWithoutCopying) {
    // Only in ../../Binaries/: returned from there, nothing copied beside the program.
    const std::string far = Write("Binaries/ombrix.so", "far");
    EXPECT_EQ(fs::weakly_canonical(FindOmbrixLibraryFile(places_)), fs::path(far));
    EXPECT_FALSE(fs::exists(Beside("ombrix.so")));
    // The nearer "../" wins over "../../".
    Write("ombrix32.so", "two up");
    const std::string nearer = Write("app/ombrix32.so", "one up");
    fs::remove(far);
    EXPECT_EQ(fs::weakly_canonical(FindOmbrixLibraryFile(places_)), fs::path(nearer));
}

TEST_F(OmbrixPathTest, CoreCodecFilesAloneGiveNoVisionPath) {
    Write("app/bin/vxlib.so", "codec");
    Write("app/bin/vxlib32.so", "codec");
    EXPECT_EQ(FindOmbrixFileIn(places_.ProgramFolder), "");
    EXPECT_EQ(FindOmbrixLibraryFile(places_), "");
    Write("app/bin/ombrix32.so", "vision");
    EXPECT_EQ(FindOmbrixFileIn(places_.ProgramFolder), Beside("ombrix32.so"));
}

TEST_F(OmbrixPathTest, FailedCopiesReportFalseAndNeverStopTheRest) {
    SetRegistry("VistrelPath", (root_ / "lib").string());
    Write("lib/DLL/PDF/vxpdf32.so", "pdf");
    Write("lib/DLL/Heif/vxheif32.so", "heif");
    // WebP is missing at its source: false, and Heif after it is still copied.
    EXPECT_FALSE(PreparePluginFiles({vxpiPDFium, vxpiWebP, vxpiHeif}, places_));
    EXPECT_EQ(Read(Beside("vxpdf32.so")), "pdf");
    EXPECT_EQ(Read(Beside("vxheif32.so")), "heif");
    EXPECT_TRUE(PreparePluginFiles({vxpiPDFium, vxpiHeif}, places_));

    // A program folder that cannot be written: the copy fails quietly.
    places_.ProgramFolder = (root_ / "gone").string() + "/";
    EXPECT_FALSE(CopyBesideExe((root_ / "lib/DLL/PDF/vxpdf32.so").string(), places_));
    EXPECT_FALSE(PreparePluginFiles({vxpiOmbrix}, places_));
}

TEST_F(OmbrixPathTest, VisionFileCoversTheCoreCodec) {
    SetRegistry("OmbrixPath", (root_ / "vision").string());
    SetRegistry("VistrelPath", (root_ / "lib").string());
    Write("vision/Binaries/ombrix.so", "vision");
    // No vxlib32.so anywhere: the vision file serves the codec interface, so all is in place.
    EXPECT_TRUE(PreparePluginFiles({vxpiOmbrix, vxpiVXLib}, places_));
    EXPECT_FALSE(fs::exists(Beside("vxlib32.so")));
    EXPECT_FALSE(PreparePluginFiles({vxpiVXLib, vxpiPDFium}, places_));
    fs::remove(Beside("ombrix.so"));
    EXPECT_FALSE(PreparePluginFiles({vxpiVXLib}, places_));
}

TEST_F(OmbrixPathTest, SettingsValuesAreOnlyRead) {
    EXPECT_EQ(ReadRegistryString("OmbrixPath"), "");
    EXPECT_FALSE(fs::exists(root_ / "config"));
    SetRegistry("OmbrixPath", "/some/where");
    EXPECT_EQ(ReadRegistryString("OmbrixPath"), "/some/where");
}

} // namespace
