// The photo surface: its stages from busy to quick preview to full decode, its failure titles, and that a result
// for an asset no longer shown never appears.
#include "foundation/PhotoSurface.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QSemaphore>
#include <QTest>

#include "UiModelFixture.h"
#include "foundation/ImageLoader.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{
namespace
{

class PhotoSurfaceTest : public Test::UiModelTest
{
protected:
    // Emptying the loader's caches and counters before each test keeps a decode done by an earlier
    // test from being counted here or from letting this surface skip its preview, which the tests
    // expecting zero preview decodes depend on.
    void SetUp() override
    {
        ImageLoader::Internal::clearCaches();
        ImageLoader::Internal::resetCounters();
    }

    // Polls the stage while running the event loop and returns false if the stage isn't reached
    // within the limit (10 s by default); callers wrap it in ASSERT_TRUE so a stage never reached
    // stops the test.
    static bool waitForStage(PhotoSurface &surface, PhotoSurface::Stage stage, int milliseconds = 10000)
    {
        return QTest::qWaitFor([&] { return surface.stage() == stage; }, milliseconds);
    }

    // Every queued decode has ended and its answer (if any) has been delivered.
    static void settle()
    {
        // Waits on the full, preview and thumbnail pools in turn, up to 10 s each, so no decode of
        // any kind is still running when caches or counters are checked.
        for (const ImageLoader::Kind kind :
            { ImageLoader::Kind::Full, ImageLoader::Kind::Preview, ImageLoader::Kind::Thumbnail })
            ImageLoader::Internal::pool(kind).waitForDone(10000);
        // A decode that has ended may still have its answer waiting in the event queue; the short
        // wait and processEvents deliver it before the caller asserts.
        QTest::qWait(20);
        QCoreApplication::processEvents();
    }
};

TEST_F(PhotoSurfaceTest, ShowsTheQuickPreviewThenTheFullDecode)
{
    // At 3000×2000 the full decode is far larger than a preview sized to the 400-pixel-wide area,
    // so the two stages can be told apart.
    const Asset photo = asset(writePhoto(u"a.jpg"_s, 3000, 2000));
    PhotoSurface surface;
    surface.resize(400, 300);
    surface.setAsset(photo);
    // Right after setAsset, before showing, the stage is still Loading.
    EXPECT_EQ(surface.stage(), PhotoSurface::Stage::Loading);
    surface.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&surface));
    // The preview is sized to the area in device pixels: the longer side times the screen's scale.
    EXPECT_EQ(surface.previewPixels(), int(400 * qApp->primaryScreen()->devicePixelRatio()));

    std::vector<PhotoSurface::Stage> seen;
    // Records a stage only when it differs from the last one recorded, so seen.front() is the
    // first stage displayed after connecting.
    QObject::connect(&surface, &PhotoSurface::displayChanged, &surface, [&] {
        if (seen.empty() || seen.back() != surface.stage())
            seen.push_back(surface.stage());
    });
    ASSERT_TRUE(waitForStage(surface, PhotoSurface::Stage::Full));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), PhotoSurface::Stage::QuickPreview);
    EXPECT_EQ(surface.image().size(), QSize(3000, 2000));
    EXPECT_TRUE(surface.statusText().startsWith(u"完整解码图像 3000 × 2000 · "_s))
        << surface.statusText().toStdString();
    EXPECT_TRUE(surface.statusText().endsWith(u"\n滚轮缩放 · 左键拖动 · 双击适应"_s));
}

TEST_F(PhotoSurfaceTest, ACachedFullDecodeShowsAtOnceWithoutAPreview)
{
    const Asset photo = asset(writePhoto(u"a.jpg"_s));
    // Loading the full image first with load(path, true) leaves it cached; resetting the counters
    // afterwards means only decodes caused by the surface are counted.
    ASSERT_FALSE(ImageLoader::load(photo.path, true).isNull());
    ImageLoader::Internal::resetCounters();
    PhotoSurface surface;
    surface.resize(300, 200);
    surface.setAsset(photo);
    surface.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&surface));
    // Full is checked at once after exposure, without waiting; settle then shows that no preview
    // decode was queued later either.
    EXPECT_EQ(surface.stage(), PhotoSurface::Stage::Full);
    settle();
    EXPECT_EQ(ImageLoader::Internal::counters(ImageLoader::Kind::Preview).decodes, 0);
}

TEST_F(PhotoSurfaceTest, StatusLineFollowsMagnifierAndDoubleClickAction)
{
    const Asset photo = asset(writePhoto(u"a.jpg"_s));
    PhotoSurface surface;
    surface.resize(300, 200);
    PhotoSurfaceInputs inputs;
    inputs.magnifier = true;
    inputs.onDoubleClick = [] {};
    // Inputs are set before the asset, with the magnifier on and a double-click handler given.
    surface.setInputs(inputs);
    surface.setAsset(photo);
    surface.show();
    ASSERT_TRUE(waitForStage(surface, PhotoSurface::Stage::Full));
    // Reaching Full is not taken as the text being ready; the test waits up to 2 s more for the
    // text.
    ASSERT_TRUE(QTest::qWaitFor([&] { return surface.statusText().contains(u"适应 · "_s); }, 2000));
    // With these inputs the text ends in hints for double-click and the magnifier, unlike the
    // default ending checked in the first test.
    EXPECT_TRUE(surface.statusText().endsWith(u"双击全屏 · 放大镜已开启"_s)) << surface.statusText().toStdString();
}

TEST_F(PhotoSurfaceTest, FailureTitleTellsAMissingFileFromAnUndecodableOne)
{
    struct Case {
        const char *name;
        bool exists;
        std::optional<QString> issue;
        QString title;
        QString detail;
    };
    // A missing file gives the offline title, and an unreadable one gives the undecodable title;
    // an issue on the asset replaces the storage hint as the detail but keeps the title.
    const Case cases[] = {
        { "missing", false, std::nullopt, PhotoSurfaceText::kOffline, PhotoSurfaceText::kCheckStorage },
        { "garbage", true, std::nullopt, PhotoSurfaceText::kUndecodable, PhotoSurfaceText::kCheckStorage },
        { "garbage with issue", true, u"读取时遇到的问题"_s, PhotoSurfaceText::kUndecodable, u"读取时遇到的问题"_s },
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // n numbers the files broken0.jpg, broken1.jpg, and so on, so no case reuses another's
        // path.
        const QString file = path(u"broken"_s + QString::number(n++) + u".jpg"_s);
        if (c.exists)
            writeFile(QFileInfo(file).fileName(), "not an image at all");
        Asset broken = asset(file);
        broken.issue = c.issue;
        PhotoSurface surface;
        surface.resize(300, 200);
        surface.setAsset(broken);
        surface.show();
        // An ASSERT here ends the whole test at the first failing case; SCOPED_TRACE names which
        // one.
        ASSERT_TRUE(waitForStage(surface, PhotoSurface::Stage::Failed));
        EXPECT_EQ(surface.failureTitle(), c.title);
        EXPECT_EQ(surface.failureDetail(), c.detail);
        // What the user sees says the same.
        QStringList texts;
        // Only visible labels count, so hidden text cannot satisfy the check.
        for (const QLabel *label : surface.findChildren<QLabel *>())
            if (label->isVisible())
                texts << label->text();
        EXPECT_TRUE(texts.contains(c.title)) << texts.join(u" | "_s).toStdString();
        EXPECT_TRUE(texts.contains(c.detail));
    }
}

TEST_F(PhotoSurfaceTest, CameraRawFilesWithoutImageDataShowTheyCannotBeDecoded)
{
    const QString corpus = Talvex::Test::corpusDirectory();
    if (corpus.isEmpty())
        GTEST_SKIP() << "no sample corpus";
    // Their image data was cut away, their previews too: LibRaw alone would make a black or noisy picture of full
    // size out of what is left.
    for (const char *name : { "CanonRaw.cr3", "CanonRaw.cr2", "Nikon.nef", "DNG.dng" }) {
        SCOPED_TRACE(name);
        PhotoSurface surface;
        surface.resize(300, 200);
        surface.setAsset(asset(corpus + u"/camera/"_s + QLatin1String(name)));
        surface.show();
        // Waiting for any settled stage, with a 20 s limit, makes a file wrongly shown as
        // PreviewOnly or Full fail below with its status text instead of timing out.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return surface.stage() == PhotoSurface::Stage::Failed
                    || surface.stage() == PhotoSurface::Stage::PreviewOnly
                    || surface.stage() == PhotoSurface::Stage::Full;
            },
            20000));
        // settle lets any later decode finish, so a stage change after the first settled stage is
        // still caught.
        settle();
        EXPECT_EQ(surface.stage(), PhotoSurface::Stage::Failed) << surface.statusText().toStdString();
        EXPECT_EQ(surface.failureTitle(), PhotoSurfaceText::kUndecodable);
    }
}

TEST_F(PhotoSurfaceTest, AnAssetLeftWithinTheFirstEightyMillisecondsIsNeverFullyDecoded)
{
    const Asset first = asset(writePhoto(u"first.jpg"_s, 2000, 1500, Qt::red));
    const Asset second = asset(writePhoto(u"second.jpg"_s, 2000, 1500, Qt::green));
    PhotoSurface surface;
    surface.resize(300, 200);
    surface.setAsset(first);
    surface.show();
    // The switch happens as soon as the quick preview is shown.
    ASSERT_TRUE(waitForStage(surface, PhotoSurface::Stage::QuickPreview));
    // Within the pause after the preview, the user moves on.
    surface.setAsset(second);
    ASSERT_TRUE(waitForStage(surface, PhotoSurface::Stage::Full));
    settle();
    // Only one full decode ran, and the first photo's full image is not cached.
    EXPECT_FALSE(ImageLoader::Internal::cacheContains(ImageLoader::Kind::Full, first.path));
    EXPECT_EQ(ImageLoader::Internal::counters(ImageLoader::Kind::Full).decodes, 1);
    // The red first photo left no trace: the canvas shows the green one.
    const QImage shown = surface.image();
    // The pixel is sampled near the top centre; a green channel above 200 fits the green photo,
    // not the red one.
    EXPECT_EQ(shown.pixelColor(shown.width() / 2, 10).green() > 200, true);
    EXPECT_EQ(surface.canvas()->assetID(), second.id);
}

TEST_F(PhotoSurfaceTest, AResultForAnAssetNoLongerShownNeverAppears)
{
    const Asset slow = asset(writePhoto(u"slow.jpg"_s, 3000, 2000, Qt::red));
    const Asset quick = asset(writePhoto(u"quick.jpg"_s, 400, 300, Qt::green));
    // Hold the full-decode gate so the first asset's decode cannot finish before the switch.
    QSemaphore &gate = ImageLoader::Internal::gate(ImageLoader::Kind::Full);
    PhotoSurface surface;
    surface.resize(300, 200);
    surface.setAsset(slow);
    surface.show();
    ASSERT_TRUE(waitForStage(surface, PhotoSurface::Stage::QuickPreview));
    // The full-kind gate is taken only after the quick preview is shown; the slow photo's full
    // decode then waits behind it.
    gate.acquire();
    QTest::qWait(150); // the full decode of the slow photo is now queued behind the gate
    surface.setAsset(quick);
    // Released after the switch, so the slow decode can finish only once quick is the asset; its
    // result must then be dropped.
    gate.release();
    ASSERT_TRUE(waitForStage(surface, PhotoSurface::Stage::Full));
    settle();
    EXPECT_EQ(surface.canvas()->assetID(), quick.id);
    // A size of 400×300 rather than 3000×2000 shows the image is the quick photo's.
    EXPECT_EQ(surface.image().size(), QSize(400, 300));
    EXPECT_EQ(surface.stage(), PhotoSurface::Stage::Full);
}

TEST_F(PhotoSurfaceTest, HiddenSurfaceWaitsAndLoadsWhenShown)
{
    const Asset photo = asset(writePhoto(u"a.jpg"_s));
    PhotoSurface surface;
    surface.setAsset(photo);
    // Kept hidden for 200 ms: no preview decode runs and the stage stays Loading.
    QTest::qWait(200);
    settle();
    EXPECT_EQ(ImageLoader::Internal::counters(ImageLoader::Kind::Preview).decodes, 0);
    EXPECT_EQ(surface.stage(), PhotoSurface::Stage::Loading);
    surface.resize(300, 200);
    surface.show();
    // Once it is sized and shown, loading proceeds all the way to Full.
    EXPECT_TRUE(waitForStage(surface, PhotoSurface::Stage::Full));
}

} // namespace
} // namespace Talvex
