/*
 * Exercises TVistrelIO from end to end with small JPEG files made in memory and written to a
 * temporary folder. Reads go either into the component's own bitmap or into that of an attached
 * FakeView, which logs the work notices it receives. A background read posts events to the view,
 * and these take effect only once the Qt event loop runs and FakeView hands them to DeliverEvent.
 * The fixture makes the temporary folder the current directory, so the tests can use bare file
 * names.
 */
#include "io/vistrel_io.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

#include "io/format_detection.h"
#include "io/io_settings.h"
#include "io/vx_stream.h"
#include "jpeg_test_support.h"
#include "settings/errors.h"

namespace vistrel {
namespace {

using namespace vistrel::test;

QCoreApplication& App() {
    // QCoreApplication keeps references to argc and argv, so they are static to live as long as it
    // does.
    static int argc = 1;
    static char name[] = "io_tests";
    static char* argv[] = {name, nullptr};
    // Stays null when an application already exists, since Qt allows only one. The object is not
    // deleted, so it lasts until the process ends.
    static QCoreApplication* app =
        QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
    return *QCoreApplication::instance();
    (void)app;
}

// A view standing in for the view layer: records what the component tells it and hands
// posted events back on the GUI thread.
class FakeView : public QObject, public TVXIOView {
public:
    TVXBitmap bitmap;
    // When false, IOViewBitmap returns null, which stands for an active layer without a bitmap.
    bool hasLayerBitmap = true;
    bool async = false;
    // The work kinds in the order they arrived; tests compare the whole list, so an extra or
    // missing notice fails too.
    std::vector<int> work;
    int imagesLoaded = 0;
    std::thread::id loadedOn;
    TVistrelIO* io = nullptr;

    TVXBitmap* IOViewBitmap() override { return hasLayerBitmap ? &bitmap : nullptr; }
    bool IOViewIsMultiImage() const override { return false; }
    bool IOViewHasParent() const override { return true; }
    QObject* IOViewReceiver() override { return this; }
    bool IOViewWantsAsyncLoad() const override { return async; }
    void IOViewWork(TVistrelIO&, int kind) override { work.push_back(kind); }
    void IOViewImageLoaded(TVistrelIO&) override {
        ++imagesLoaded;
        loadedOn = std::this_thread::get_id();
    }
    void IOViewSetModified(bool) override {}
    TVXColor IOViewBackground() const override { return 0x123456; }
    void SetIOViewBackground(TVXColor) override {}
    bool event(QEvent* e) override {
        // Other events must reach QObject, which handles its own kinds. The component behind the
        // event is used here, so it must still exist when the event is delivered.
        if (auto* ioEvent = dynamic_cast<TVXIOEvent*>(e)) {
            ioEvent->IO->DeliverEvent(*ioEvent);
            return true;
        }
        return QObject::event(e);
    }
};

// Gives a test its own folder as the current directory and removes it afterwards. The folder name
// holds the process id, so tests running in parallel processes do not delete each other's files.
class VistrelIOTest : public ::testing::Test {
protected:
    std::filesystem::path dir = ProcessTempDir("vx_io_test");
    std::filesystem::path previous;
    void SetUp() override {
        App();
        std::filesystem::create_directories(dir);
        // Saved before the switch, because TearDown needs the old directory to return to.
        previous = std::filesystem::current_path();
        std::filesystem::current_path(dir);
    }
    void TearDown() override {
        // Leaves the folder before deleting it; otherwise the process would be left in a directory
        // that no longer exists.
        std::filesystem::current_path(previous);
        std::filesystem::remove_all(dir);
    }
    static void Write(const std::string& name, const Bytes& bytes) {
        std::ofstream(name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }
};

TEST_F(VistrelIOTest, BareNameReadsFromTheCurrentDirectory) {
    JpegRecipe r;
    r.width = 40, r.height = 30;
    Write("torre.jpg", EncodeJpeg(r));
    for (const char* name : {"torre.jpg", "TORRE.JPG"}) {
        // The second round renames the file, so the upper case name is the only one on disk and
        // its extension must still select the JPEG reader.
        if (std::string(name) == "TORRE.JPG") std::filesystem::rename("torre.jpg", "TORRE.JPG");
        TVistrelIO io;
        std::vector<int> progress;
        int finished = 0;
        io.OnProgress = [&progress](void*, int p) { progress.push_back(p); };
        io.OnFinishWork = [&finished](TVistrelIO&) { ++finished; };
        ASSERT_TRUE(io.OpenImageFile(name, true)) << name;
        EXPECT_FALSE(io.WorkAborted);
        EXPECT_EQ(io.TargetBitmap()->Width(), 40);
        EXPECT_EQ(io.TargetBitmap()->PixelLayout(), vx24RGB);
        EXPECT_FALSE(io.TargetBitmap()->Modified());
        // The same number that DetectStreamFormat gives for JPEG data in WrappedStreams.
        EXPECT_EQ(io.Params().FileType, 3);
        EXPECT_EQ(io.Params().FileName, name);
        EXPECT_EQ(io.Params().ResolutionX, 300); // JFIF 1:1 aspect, no EXIF
        EXPECT_EQ(io.Params().ExifResolutionX, 300.0);
        EXPECT_EQ(progress.back(), 100);
        EXPECT_EQ(finished, 1);
    }
}

TEST_F(VistrelIOTest, ContentFallbackAndUnknownFormats) {
    Write("picture.xyz", EncodeJpeg({}));
    Write("picture.png", EncodeJpeg({}));
    Write("notes.xyz", Text("nothing to see here, no image at all"));
    FakeView view;
    // One component serves the whole table, so a case also shows that WorkAborted from the case
    // before it does not linger. Being declared after the view, it is destroyed first.
    TVistrelIO io;
    io.SetAttachedVistrel(&view);
    struct {
        const char* name;
        bool fallback, result;
        std::vector<int> work;
    } cases[] = {
        {"picture.xyz", true, true, {vxftBeforeLoad, vxftAfterLoad}},
        {"picture.xyz", false, false, {vxftAborted}},
        // The PNG reader refuses JPEG data; the content names JPEG, whose reader reads it.
        {"picture.png", true, true, {vxftBeforeLoad, vxftAfterLoad, vxftBeforeLoad, vxftAfterLoad}},
        {"notes.xyz", true, false, {vxftAborted}},
        {"http://example.com/a.jpg", true, false, {vxftAborted}},
    };
    for (const auto& c : cases) {
        view.work.clear();
        int finished = 0;
        io.OnFinishWork = [&finished](TVistrelIO&) { ++finished; };
        // The http name ends as an aborted read with a false result, whereas a missing local file
        // throws, as OpenErrorsNameTheFullPath shows.
        EXPECT_EQ(io.OpenImageFile(c.name, c.fallback), c.result) << c.name;
        EXPECT_EQ(io.WorkAborted, !c.result) << c.name;
        EXPECT_EQ(view.work, c.work) << c.name;
        // Every end of work, aborted or not, raises OnFinishWork once.
        EXPECT_EQ(finished, std::count_if(c.work.begin(), c.work.end(),
                                          [](int k) { return k != vxftBeforeLoad; }))
            << c.name;
    }
    EXPECT_EQ(view.bitmap.Width(), 16); // the view's bitmap received the pictures
}

TEST_F(VistrelIOTest, OpenErrorsNameTheFullPath) {
    TVistrelIO io;
    // The file is opened by its bare name, yet the message must carry the absolute path.
    const std::string full = (dir / "missing.jpg").string();
    try {
        io.OpenImageFile("missing.jpg", true);
        FAIL() << "no exception";
    } catch (const EVXFileOpenError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Cannot open file \"" + full + "\". No such file or directory");
    }
    std::filesystem::create_directory("folder.jpg");
    EXPECT_THROW(io.OpenImageFile("folder.jpg", false), EVXFileOpenError);
    // An empty file can be opened but holds no picture, so it ends as an aborted read and not as
    // an exception.
    Write("empty.jpg", {});
    EXPECT_FALSE(io.OpenImageFile("empty.jpg", true));
    EXPECT_TRUE(io.WorkAborted);
    if (geteuid() != 0) { // root reads any file
        Write("locked.jpg", EncodeJpeg({}));
        // Removing a file needs rights on its folder, not on the file, so TearDown can still
        // delete it.
        std::filesystem::permissions("locked.jpg", std::filesystem::perms::none);
        EXPECT_THROW(io.OpenImageFile("locked.jpg", false), EVXFileOpenError);
    }
}

TEST_F(VistrelIOTest, ImageIndexBehindTheName) {
    Write("image.tif", Text("II*\0", false));
    TVistrelIO io;
    EXPECT_FALSE(io.OpenImageFile("image.tif::2", false)); // no TIFF reader: aborted
    // The index is taken from the name even though the read itself was aborted.
    EXPECT_EQ(io.Params().ImageIndex(), 2);
    EXPECT_EQ(io.Params().GIF_ImageIndex, 2);
    // A suffix that is not a number gives index 0. The component is reused, so this also shows
    // that the earlier 2 is not kept.
    EXPECT_FALSE(io.OpenImageFile("image.tif::x", false));
    EXPECT_EQ(io.Params().ImageIndex(), 0);
}

TEST_F(VistrelIOTest, WrappedStreams) {
    const Bytes jpeg = EncodeJpeg({});
    // The wrapper is 12 bytes: the four letters, four zero bytes and the length of the JPEG data.
    Bytes wrapped = {'J', 'F', 'I', 'F', 0, 0, 0, 0};
    const uint32_t n = static_cast<uint32_t>(jpeg.size());
    // The length goes in low byte first, at offsets 8 to 11.
    for (int i = 0; i < 4; ++i) wrapped.push_back(static_cast<uint8_t>(n >> (8 * i)));
    wrapped.insert(wrapped.end(), jpeg.begin(), jpeg.end());
    // Three bytes after the picture, which the reader must leave unread.
    wrapped.insert(wrapped.end(), {1, 2, 3});
    TVistrelIO io;
    TVXMemoryStream s(wrapped);
    EXPECT_EQ(io.DetectStreamFormat(s), 3);
    ASSERT_TRUE(io.ReadJpegStreamInto(s, true));
    // The position ends right behind the JPEG data, so a caller can go on reading what follows it.
    EXPECT_EQ(s.Position(), static_cast<int64_t>(12 + jpeg.size()));

    TVXMemoryStream plain(jpeg); // no wrapper: read from the start
    EXPECT_TRUE(io.ReadJpegStreamInto(plain, true));

    Bytes lying = wrapped;
    // Offset 9 holds bits 8 to 15 of the length, which becomes at least 0x7F00 = 32512.
    lying[9] = 0x7F; // a length beyond the stream
    TVXMemoryStream l(lying);
    EXPECT_THROW(io.ReadJpegStreamInto(l, true), EVXException);
    Bytes negative = wrapped;
    // Offset 11 is the top byte, so 0x80 sets the sign bit of a 32-bit length.
    negative[11] = 0x80;
    TVXMemoryStream neg(negative);
    EXPECT_THROW(io.ReadJpegStreamInto(neg, true), EVXException);
    // Too short to hold the wrapper: the result is false, without an exception.
    TVXMemoryStream tiny(Bytes{'J', 'F'});
    EXPECT_FALSE(io.ReadJpegStreamInto(tiny, true));
}

TEST_F(VistrelIOTest, AutoAdjustDpiMakesPixelsSquare) {
    // A fax-like page: 204 dots per inch across, 98 down.
    JpegRecipe fax;
    fax.densityUnit = 1, fax.densityX = 204, fax.densityY = 98;
    const Bytes jpeg = EncodeJpeg(fax);
    struct Case {
        bool adjust, filtered;
        // The rows are stretched by the ratio of the densities: 16 * 204 / 98 = 33.3 gives 33
        // rows, and the vertical resolution then becomes 204 like the horizontal one. The filtered
        // setting does not change the size.
        int height, resolutionY;
    };
    for (const Case& c :
         {Case{false, true, 16, 98}, Case{true, true, 33, 204}, Case{true, false, 33, 204}}) {
        TVistrelIO io;
        io.AutoAdjustDPI = c.adjust;
        io.FilteredAdjustDPI = c.filtered;
        TVXMemoryStream s(jpeg);
        ASSERT_TRUE(io.ReadJpegStreamInto(s, false));
        EXPECT_EQ(io.TargetBitmap()->Width(), 16);
        EXPECT_EQ(io.TargetBitmap()->Height(), c.height);
        EXPECT_EQ(io.Params().ResolutionX, 204);
        EXPECT_EQ(io.Params().ResolutionY, c.resolutionY);
        EXPECT_EQ(io.Params().Height(), c.height);
    }
    // A stretch beyond the largest picture the readers accept is left undone.
    fax.densityX = 30000, fax.densityY = 1;
    const Bytes extreme = EncodeJpeg(fax);
    TVistrelIO io;
    io.AutoAdjustDPI = true;
    TVXMemoryStream s(extreme);
    // The settings are shared by the process, so the old limit is kept and put back for later
    // tests.
    const int64_t saved = IOSettings().MaxJpegPixels;
    // The stored 16 x 16 = 256 pixels pass the limit, but 16 x 1600 = 25600 do not, so only the
    // stretch is refused.
    IOSettings().MaxJpegPixels = 10000; // 16 x 1600 after the stretch (1 dpi reads as 300)
    const bool read = io.ReadJpegStreamInto(s, false);
    IOSettings().MaxJpegPixels = saved;
    // Checked only after the limit is restored, because a failed ASSERT leaves the test at once.
    ASSERT_TRUE(read);
    EXPECT_EQ(io.TargetBitmap()->Height(), 16);
}

TEST_F(VistrelIOTest, WorkKindsAreChecked) {
    TVistrelIO io;
    try {
        // BeginWork refuses a kind that ends work, and EndWork below refuses one that starts it;
        // the numbers in the messages tell the two apart.
        io.BeginWork(vxftAfterLoad);
        FAIL();
    } catch (const EVXException& e) {
        EXPECT_STREQ(e.what(), "Unexpected Error (#11021)");
    }
    try {
        io.EndWork(vxftBeforeLoad);
        FAIL();
    } catch (const EVXException& e) {
        EXPECT_STREQ(e.what(), "Unexpected Error (#11022)");
    }
}

TEST_F(VistrelIOTest, AttachmentAndParams) {
    FakeView view;
    TVistrelIO io;
    TVXBitmap* own = io.TargetBitmap();
    ASSERT_TRUE(own);
    io.SetNativePixelFormat(true);
    EXPECT_TRUE(io.Params().NativePixelFormat);
    // The setter and getter work on the parameters themselves, so resetting those also clears the
    // flag.
    io.Params().ResetAll();
    EXPECT_FALSE(io.NativePixelFormat());

    io.SetAttachedVistrel(&view);
    EXPECT_EQ(io.TargetBitmap(), &view.bitmap);
    EXPECT_FALSE(io.OwnsTargetBitmap());
    EXPECT_EQ(io.Background(), 0x123456u);
    TIOParams& bitmapParams = BitmapParams(view.bitmap);
    // Compares addresses: after attaching, Params must be the very object that belongs to the
    // view's bitmap, not a copy with equal values.
    EXPECT_EQ(&io.Params(), &bitmapParams); // the bitmap's own parameters win

    view.hasLayerBitmap = false;
    Write("a.jpg", EncodeJpeg({}));
    try {
        io.OpenImageFile("a.jpg", false);
        FAIL();
    } catch (const EVXException& e) {
        EXPECT_STREQ(e.what(), "Active layer does not contain a bitmap");
    }
    // Once the view is gone its bitmap must not be used, so the component goes back to a bitmap of
    // its own.
    io.ViewDestroyed(&view);
    EXPECT_TRUE(io.OwnsTargetBitmap());
    EXPECT_TRUE(io.TargetBitmap());
}

TEST_F(VistrelIOTest, BackgroundReadPostsToTheView) {
    JpegRecipe r;
    r.width = 64, r.height = 64;
    Write("async.jpg", EncodeJpeg(r));
    FakeView view;
    // Makes the view ask for a background load; the other tests leave this off.
    view.async = true;
    TVistrelIO io;
    io.SetAttachedVistrel(&view);
    std::vector<int> progress;
    int finished = 0;
    io.OnProgress = [&progress](void*, int p) { progress.push_back(p); };
    io.OnFinishWork = [&finished](TVistrelIO&) { ++finished; };
    ASSERT_TRUE(io.OpenImageFile("async.jpg", false));
    io.WaitForReads(false);
    // Runs FakeView::event for what is still queued; without it the counts below could be checked
    // too early.
    QCoreApplication::processEvents(); // the events posted last
    EXPECT_EQ(io.RunningReads(), 0);
    EXPECT_FALSE(io.WorkAborted);
    EXPECT_EQ(view.bitmap.Width(), 64);
    EXPECT_EQ(view.imagesLoaded, 1);
    EXPECT_EQ(view.loadedOn, std::this_thread::get_id()); // delivered on this (GUI) thread
    // The same notices, in the same order, as a plain read gives.
    EXPECT_EQ(view.work, (std::vector<int>{vxftBeforeLoad, vxftAfterLoad}));
    // An ASSERT, because back() on an empty vector is undefined.
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 100);
    EXPECT_EQ(finished, 1);
}

} // namespace
} // namespace vistrel
