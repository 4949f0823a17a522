// The workbench page over a real model on a temporary support folder, with photos written by the tests: grid
// order, keys, filters and the selection, the review bar, linked zoom and the inspection lock.
#include "workbench/WorkbenchView.h"

#include <cmath>
#include <set>
#include <tuple>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QToolButton>
#include <QWheelEvent>

#include "AppModel.h"
#include "FileOrganizer.h"
#include "FinderTagWriter.h"
#include "MediaFixtures.h"
#include "ScreenshotDetection.h"
#include "UiModelFixture.h"
#include "foundation/ImageLoader.h"
#include "foundation/PhotoSurface.h"
#include "foundation/SmallControls.h"
#include "foundation/Theme.h"
#include "foundation/VideoSurface.h"
#include "workbench/ComparisonGrid.h"
#include "workbench/Filmstrip.h"
#include "workbench/FullScreenPhotoView.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{
namespace
{

std::vector<QString> ids(const std::vector<Asset> &assets)
{
    std::vector<QString> found;
    for (const Asset &asset : assets)
        found.push_back(asset.id);
    return found;
}

Asset named(const QString &id, MediaKind kind = MediaKind::Photo)
{
    Asset made;
    made.id = id;
    made.path = u"/p/"_s + id + u".jpg"_s;
    made.kind = kind;
    return made;
}

TEST(ComparisonAssets, CurrentFirstThenSelectedThenWrappingFromTheCurrent)
{
    const std::vector<Asset> visible { named(u"A"_s), named(u"B"_s), named(u"V"_s, MediaKind::Video), named(u"C"_s),
        named(u"D"_s), named(u"E"_s) };
    struct Case {
        const char *name;
        std::optional<QString> current;
        QSet<QString> selected;
        qint64 comparison;
        std::vector<QString> expected;
    };
    const Case cases[] = {
        { "example: current C, A selected, three", u"C"_s, { u"A"_s }, 3, { u"C"_s, u"A"_s, u"D"_s } },
        { "current heads even when not selected", u"C"_s, { u"E"_s, u"B"_s }, 4, { u"C"_s, u"B"_s, u"E"_s, u"D"_s } },
        { "wraps around once", u"E"_s, {}, 4, { u"E"_s, u"A"_s, u"B"_s, u"C"_s } },
        { "no current starts at the first", std::nullopt, {}, 2, { u"A"_s, u"B"_s } },
        { "a video current adds no photo of its own", u"V"_s, { u"D"_s }, 2, { u"D"_s, u"A"_s } },
        { "fewer photos than asked", u"A"_s, {}, 9, { u"A"_s, u"B"_s, u"C"_s, u"D"_s, u"E"_s } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<Asset> current;
        for (const Asset &asset : visible)
            if (c.current && asset.id == *c.current)
                current = asset;
        EXPECT_EQ(ids(comparisonAssets(visible, current, c.selected, c.comparison)), c.expected);
    }
    EXPECT_EQ(comparisonColumns(3, 2), 2);
    EXPECT_EQ(comparisonColumns(3, 3), 3);
    EXPECT_EQ(comparisonColumns(3, 0), 1);
    EXPECT_EQ(comparisonColumns(2, 1), 2);
    EXPECT_EQ(comparisonColumns(4, 4), 2);
}

class WorkbenchViewTest : public Test::UiModelTest
{
protected:
    void openPhotos(int count)
    {
        startModel();
        for (int i = 0; i < count; ++i)
            m_assets.push_back(asset(writePhoto(
                QString(QChar(u'A' + i)) + u".jpg"_s, 800, 600, QColor(40 * i % 255, 120, 200 - 30 * i % 200))));
        openProject(m_assets);
    }

    WorkbenchView &showPage()
    {
        m_view = std::make_unique<WorkbenchView>(model());
        m_view->resize(1180, 760);
        m_view->show();
        EXPECT_TRUE(QTest::qWaitForWindowActive(m_view.get()));
        return *m_view;
    }

    // On a large project the page and the filmstrip read the list on a later turn of the event loop; on a busy machine
    // that turn can come long after the change. Counting starts once no read is still due.
    static bool listReadsDone(WorkbenchView &view)
    {
        return QTest::qWaitFor([&] { return !view.listReadDue() && !view.filmstripPanel()->refreshDue(); }, 10000);
    }

    static bool allFull(WorkbenchView &view)
    {
        return QTest::qWaitFor(
            [&] {
                const std::vector<PhotoSurface *> surfaces = view.photoSurfaces();
                return !surfaces.empty() && std::all_of(surfaces.begin(), surfaces.end(), [](PhotoSurface *surface) {
                    return surface->stage() == PhotoSurface::Stage::Full;
                });
            },
            10000);
    }

    std::vector<QString> shownIDs()
    {
        std::vector<QString> found;
        for (PhotoSurface *surface : m_view->photoSurfaces())
            found.push_back(surface->asset().id);
        return found;
    }

    template <typename T> T *child(const QString &name) { return m_view->findChild<T *>(name); }

    static void scroll(PhotoCanvas *canvas, int notches)
    {
        const QPointF at(canvas->width() / 2.0, canvas->height() / 2.0);
        QWheelEvent wheel(at, canvas->mapToGlobal(at), QPoint(), QPoint(0, 120 * notches), Qt::NoButton, Qt::NoModifier,
            Qt::NoScrollPhase, false);
        QApplication::sendEvent(canvas, &wheel);
    }

    std::vector<Asset> m_assets;
    std::unique_ptr<WorkbenchView> m_view;
};

TEST_F(WorkbenchViewTest, GridShowsThePartsOrderAndColumns)
{
    openPhotos(5);
    WorkbenchView &view = showPage();
    model().select(m_assets[2].id, false);
    model().setSelectedIDs({ m_assets[0].id, m_assets[2].id });
    model().setComparison(3);
    EXPECT_EQ(view.viewer(), WorkbenchView::Viewer::Comparison);
    EXPECT_EQ(shownIDs(), (std::vector<QString> { m_assets[2].id, m_assets[0].id, m_assets[3].id }));
    EXPECT_EQ(view.primarySurface()->asset().id, m_assets[2].id);
    const std::vector<PhotoSurface *> surfaces = view.photoSurfaces();
    EXPECT_EQ(surfaces[1]->mapTo(&view, QPoint()).y(), surfaces[0]->mapTo(&view, QPoint()).y());
    EXPECT_EQ(surfaces[2]->mapTo(&view, QPoint()).y(), surfaces[0]->mapTo(&view, QPoint()).y());

    // Clicking a name tag makes that photo current alone; its surface stays where it was loaded.
    PhotoSurface *kept = surfaces[1];
    QPushButton *tag = nullptr;
    for (QPushButton *button : view.findChildren<QPushButton *>(u"nameTag"_s))
        if (button->isVisible() && button->text() == u"A.jpg"_s)
            tag = button;
    ASSERT_NE(tag, nullptr);
    QTest::mouseClick(tag, Qt::LeftButton);
    EXPECT_EQ(model().selected()->id, m_assets[0].id);
    EXPECT_EQ(model().selectedIDs(), QSet<QString> { m_assets[0].id });
    EXPECT_EQ(view.primarySurface(), kept);

    // Four compared photos stand in two columns.
    model().setComparison(4);
    const std::vector<PhotoSurface *> four = view.photoSurfaces();
    ASSERT_EQ(four.size(), 4U);
    EXPECT_EQ(four[2]->mapTo(&view, QPoint()).x(), four[0]->mapTo(&view, QPoint()).x());
    EXPECT_GT(four[2]->mapTo(&view, QPoint()).y(), four[0]->mapTo(&view, QPoint()).y());
}

TEST_F(WorkbenchViewTest, NeighboursArePreloadedAtTheSizeThePhotoOnShowAsked)
{
    startModel();
    for (int i = 0; i < 3; ++i)
        m_assets.push_back(asset(writePhoto(u"n%1.jpg"_s.arg(i), 3000, 2000)));
    openProject(m_assets);
    WorkbenchView &view = showPage();
    ASSERT_TRUE(allFull(view));
    ImageLoader::Internal::pool(ImageLoader::Kind::Preview).waitForDone(10000);
    const int asked = view.primarySurface()->previewPixels();
    ASSERT_GT(asked, 0);
    const std::optional<QImage> next = ImageLoader::cachedPreview(m_assets[1].path);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->width(), asked);
}

TEST_F(WorkbenchViewTest, TheScreenshotCheckSpinnerFollowsTheModel)
{
    openPhotos(2);
    WorkbenchView &view = showPage();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model().classifyingScreenshots(); }, 10000));
    QWidget *spinner = nullptr;
    for (QWidget *child : view.findChildren<QWidget *>())
        if (child->toolTip() == u"正在补充手机与电脑截图识别…"_s)
            spinner = child;
    ASSERT_NE(spinner, nullptr);
    EXPECT_FALSE(spinner->isVisible());
    model().setClassifyingScreenshots(true);
    EXPECT_TRUE(spinner->isVisible());
    model().setClassifyingScreenshots(false);
    EXPECT_FALSE(spinner->isVisible());
}

TEST_F(WorkbenchViewTest, TheFilesTagsAreReadBackOnceThePageIsDrawn)
{
    startModel();
    const QString file = writePhoto(u"A.jpg"_s, 800, 600, QColor(40, 120, 200));
    FinderTagJob job;
    job.path = file;
    job.color = ColorLabel::Red;
    FinderTagWriter::write(job);
    Asset photo = asset(file);
    // Classified already: nothing to classify, so the read-back waits for the page's first paint, then comes.
    photo.metadata.insert(u"screenCapture"_s, u"false"_s);
    photo.metadata.insert(u"screenCaptureVersion"_s, QString::fromUtf16(ScreenshotDetection::kVersion));
    m_assets.push_back(photo);
    openProject(m_assets);

    WorkbenchView &view = showPage();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return model().project()->assets[0].annotation.color == ColorLabel::Red; }, 10000));
}

TEST_F(WorkbenchViewTest, ASinglePhotoInATwoColumnGridFillsTheLeftHalf)
{
    openPhotos(1);
    WorkbenchView &view = showPage();
    model().setComparison(2);
    const std::vector<PhotoSurface *> surfaces = view.photoSurfaces();
    ASSERT_EQ(surfaces.size(), 1U);
    const QWidget *grid = child<QWidget>(u"comparisonGrid"_s);
    EXPECT_NEAR(surfaces[0]->width(), grid->width() / 2, 3);
}

TEST_F(WorkbenchViewTest, MTogglesTheMagnifierExceptWhileTheSearchFieldHasFocus)
{
    openPhotos(2);
    WorkbenchView &view = showPage();
    QTest::keyClick(&view, Qt::Key_M);
    EXPECT_TRUE(view.state().magnifier());
    EXPECT_TRUE(view.primarySurface()->inputs().magnifier);
    auto *search = child<QLineEdit>(u"search"_s);
    search->setFocus();
    QTest::keyClicks(search, u"m"_s);
    EXPECT_EQ(search->text(), u"m"_s);
    EXPECT_EQ(model().search(), u"m"_s);
    EXPECT_TRUE(view.state().magnifier());
}

TEST_F(WorkbenchViewTest, TheMagnifierButtonShowsTheSwitchAtOnceForTheKeyAndTheClick)
{
    openPhotos(2);
    WorkbenchView &view = showPage();
    auto *button = child<SymbolButton>(u"magnifier"_s);
    ASSERT_NE(button, nullptr);
    // How green the button's greenest pixel is: the light appearance's accent is a green, `muted` a grey.
    ASSERT_FALSE(Theme::isDark());
    const auto greenLead = [button] {
        const QImage image = button->grab().toImage();
        int lead = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor pixel = image.pixelColor(x, y);
                lead = std::max(lead, pixel.green() - pixel.red());
            }
        return lead;
    };
    EXPECT_EQ(button->colour(), Theme::muted());
    EXPECT_LT(greenLead(), 20);
    QTest::keyClick(&view, Qt::Key_M);
    ASSERT_TRUE(view.state().magnifier());
    EXPECT_EQ(button->colour(), Theme::accent());
    EXPECT_GT(button->plate().alpha(), 0);
    EXPECT_GT(greenLead(), 40);
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_FALSE(view.state().magnifier());
    EXPECT_EQ(button->colour(), Theme::muted());
    EXPECT_EQ(button->plate().alpha(), 0);
    EXPECT_LT(greenLead(), 20);
}

TEST_F(WorkbenchViewTest, TheHiddenPageLeavesMToTheReview)
{
    openPhotos(2);
    QStackedWidget window;
    auto *page = new WorkbenchView(model());
    auto *review = new FullScreenPhotoView(model());
    window.addWidget(page);
    window.addWidget(review);
    window.resize(1180, 760);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    model().togglePhotoFullscreen();
    window.setCurrentWidget(review);
    QTest::keyClick(&window, Qt::Key_M);
    EXPECT_TRUE(review->magnifier());
    EXPECT_FALSE(page->state().magnifier());
}

TEST_F(WorkbenchViewTest, AKindFilterHidingTheCurrentAssetMakesTheFirstVisibleCurrent)
{
    startModel();
    Asset video = asset(path(u"clip.mp4"_s), MediaKind::Video);
    Asset first = asset(writePhoto(u"a.jpg"_s));
    Asset second = asset(writePhoto(u"b.jpg"_s));
    openProject({ video, first, second });
    WorkbenchView &view = showPage();
    model().setSelectedIDs({ video.id, second.id });
    auto *kind = child<QComboBox>(u"kindFilter"_s);
    kind->setCurrentIndex(1); // 照片
    EXPECT_EQ(model().kind(), MediaCategory::Photo);
    EXPECT_EQ(model().selected()->id, first.id);
    EXPECT_EQ(model().selectedIDs(), QSet<QString> { first.id });
    EXPECT_EQ(view.mainState(), WorkbenchView::MainState::Asset);

    // Nothing visible: the selection is cleared and the card offers to clear the filters.
    kind->setCurrentIndex(5); // 文档
    EXPECT_FALSE(model().project()->selectedID.has_value());
    EXPECT_EQ(view.mainState(), WorkbenchView::MainState::NoMatch);
    EXPECT_EQ(child<QLabel>(u"noMatchText"_s)->text(), WorkbenchText::kNoMatch);
    auto *button = child<QPushButton>(u"noMatchButton"_s);
    EXPECT_EQ(button->text(), WorkbenchText::kClearFilters);
    EXPECT_TRUE(child<QPushButton>(u"clearFilters"_s)->isVisible());
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_FALSE(model().kind().has_value());
    // The first in file-name order.
    EXPECT_EQ(model().selected()->id, first.id);
    EXPECT_FALSE(child<QPushButton>(u"clearFilters"_s)->isVisible());
}

TEST_F(WorkbenchViewTest, OtherFiltersHidingTheCurrentAssetLeaveItCurrent)
{
    startModel();
    Asset low = asset(writePhoto(u"low.jpg"_s), MediaKind::Photo, 1);
    Asset high = asset(writePhoto(u"high.jpg"_s), MediaKind::Photo, 4);
    openProject({ low, high });
    WorkbenchView &view = showPage();
    model().setSelectedIDs({ low.id, high.id });
    child<QComboBox>(u"ratingFilter"_s)->setCurrentIndex(3);
    EXPECT_EQ(model().minimumRating(), 3);
    EXPECT_EQ(model().selected()->id, low.id);
    // Hidden multi-selected assets leave the selection at once.
    EXPECT_EQ(model().selectedIDs(), QSet<QString> { high.id });
    EXPECT_EQ(view.mainState(), WorkbenchView::MainState::NoMatch);
    EXPECT_EQ(child<QLabel>(u"noMatchText"_s)->text(), WorkbenchText::kPickFromFilmstrip);
    auto *button = child<QPushButton>(u"noMatchButton"_s);
    EXPECT_EQ(button->text(), WorkbenchText::kShowFirst);
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(model().selected()->id, high.id);
    EXPECT_EQ(model().minimumRating(), 3);
    EXPECT_EQ(view.mainState(), WorkbenchView::MainState::Asset);
}

TEST_F(WorkbenchViewTest, ReviewBarStarsToggleToZeroByTheCurrentRating)
{
    startModel();
    Asset current = asset(writePhoto(u"a.jpg"_s), MediaKind::Photo, 3);
    Asset other = asset(writePhoto(u"b.jpg"_s), MediaKind::Photo, 1);
    Asset third = asset(writePhoto(u"c.jpg"_s), MediaKind::Photo, 5);
    openProject({ current, other, third });
    showPage();
    QTest::mouseClick(child<QAbstractButton>(u"star3"_s), Qt::LeftButton);
    EXPECT_EQ(model().selected()->annotation.rating, 0);
    QTest::mouseClick(child<QAbstractButton>(u"star4"_s), Qt::LeftButton);
    EXPECT_EQ(model().selected()->annotation.rating, 4);
    EXPECT_EQ(static_cast<SymbolButton *>(child<QAbstractButton>(u"star4"_s))->symbol(), u"star.fill"_s);
    EXPECT_EQ(static_cast<SymbolButton *>(child<QAbstractButton>(u"star5"_s))->symbol(), u"star"_s);

    // The current asset's rating decides, even for a multi-selection of others.
    model().setSelectedIDs({ other.id, third.id });
    QTest::mouseClick(child<QAbstractButton>(u"star4"_s), Qt::LeftButton);
    for (const Asset &asset : model().project()->assets) {
        if (asset.id != current.id) {
            EXPECT_EQ(asset.annotation.rating, 0);
        }
    }

    model().setSelectedIDs({});
    QTest::mouseClick(child<QAbstractButton>(u"status-reject"_s), Qt::LeftButton);
    EXPECT_EQ(model().selected()->annotation.status, ReviewStatus::Reject);
    EXPECT_EQ(child<QAbstractButton>(u"status-reject"_s)->toolTip(), u"只更新甄选状态，不删除文件"_s);
    // Stepping past the ends keeps the same asset.
    QTest::mouseClick(child<QAbstractButton>(u"previous"_s), Qt::LeftButton);
    EXPECT_EQ(model().selected()->id, current.id);
}

TEST_F(WorkbenchViewTest, SynchronizedComparisonLinksZoomAndOnlyThePrimaryReachesTheToolbar)
{
    openPhotos(2);
    WorkbenchView &view = showPage();
    model().setComparison(2);
    ASSERT_TRUE(view.state().synchronized());
    ASSERT_TRUE(allFull(view));
    QTest::qWait(50);
    auto *zoom = child<QToolButton>(u"zoomMenu"_s);
    EXPECT_EQ(zoom->text(), u"适应"_s);

    const std::vector<PhotoSurface *> surfaces = view.photoSurfaces();
    PhotoCanvas *primary = surfaces[0]->canvas();
    PhotoCanvas *other = surfaces[1]->canvas();
    scroll(other, 2);
    ASSERT_TRUE(QTest::qWaitFor([&] { return std::abs(primary->percentage() - other->percentage()) < 0.5; }, 2000));
    EXPECT_FALSE(primary->viewport().isFitted());
    // The primary surface followed, and its report is what the toolbar shows.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return zoom->text() == QString::number(std::lround(primary->percentage())) + u'%'; }, 2000));

    // Without synchronisation the other photo keeps its own view.
    child<QCheckBox>(u"synchronize"_s)->click();
    EXPECT_FALSE(view.state().synchronized());
    EXPECT_FALSE(settings().value(WorkbenchText::kSynchronizeSetting).toBool());
    const double before = primary->percentage();
    scroll(other, 2);
    QTest::qWait(100);
    EXPECT_NEAR(primary->percentage(), before, 0.01);
    // The zoom menu acts on every surface, and again for the same choice.
    zoom->menu()->actions().at(1)->trigger();
    EXPECT_NEAR(primary->percentage(), 100, 0.5);
    EXPECT_NEAR(other->percentage(), 100, 0.5);
}

TEST_F(WorkbenchViewTest, TheLockLinksOnePhotoAndRestoresItsPointOnEntryAndLeavingTheReview)
{
    openPhotos(2);
    settings().setValue(WorkbenchText::kLockSetting, true);
    model().rememberInspection(LinkedViewportState { 0.3, 0.6, 150, false });
    WorkbenchView &view = showPage();
    ASSERT_TRUE(view.state().linkedCommand().has_value());
    EXPECT_EQ(view.state().linkedCommand()->sourceID, WorkbenchText::kRestoredSource);
    ASSERT_TRUE(allFull(view));
    PhotoCanvas *canvas = view.primarySurface()->canvas();
    ASSERT_TRUE(QTest::qWaitFor([&] { return std::abs(canvas->percentage() - 150) < 0.5; }, 2000));
    auto *lockedNote = child<QWidget>(u"lockedNote"_s);
    EXPECT_TRUE(lockedNote->isVisible());

    // A zoom moves the inspection point and remembers it for the project.
    scroll(canvas, 1);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return model().savedInspection() && model().savedInspection()->pixelPercentage > 151; }, 2000));
    const double remembered = model().savedInspection()->pixelPercentage;

    // Stepping keeps the percentage on the next photo.
    QTest::mouseClick(child<QAbstractButton>(u"next"_s), Qt::LeftButton);
    ASSERT_TRUE(allFull(view));
    PhotoCanvas *next = view.primarySurface()->canvas();
    EXPECT_EQ(next->assetID(), m_assets[1].id);
    EXPECT_TRUE(QTest::qWaitFor([&] { return std::abs(next->percentage() - remembered) < 0.5; }, 2000));

    // Leaving the review restores the remembered point as a fresh command.
    const QUuid before = view.state().linkedCommand()->id;
    model().togglePhotoFullscreen();
    model().exitPhotoFullscreen();
    ASSERT_TRUE(view.state().linkedCommand().has_value());
    EXPECT_NE(view.state().linkedCommand()->id, before);
    EXPECT_EQ(view.state().linkedCommand()->sourceID, WorkbenchText::kRestoredSource);

    // Unlocking with one photo shown clears the command; the checkbox shows the stored value again.
    child<QAbstractButton>(u"lock"_s)->click();
    EXPECT_FALSE(view.state().linkedCommand().has_value());
    EXPECT_FALSE(lockedNote->isVisible());
    EXPECT_FALSE(settings().value(WorkbenchText::kLockSetting).toBool());
}

TEST_F(WorkbenchViewTest, LockedComparisonShowsTheCheckboxCheckedAndDisabled)
{
    openPhotos(2);
    settings().setValue(WorkbenchText::kSynchronizeSetting, false);
    settings().setValue(WorkbenchText::kLockSetting, true);
    WorkbenchView &view = showPage();
    auto *statusRow = child<QWidget>(u"statusRow"_s);
    auto *checkbox = child<QCheckBox>(u"synchronize"_s);
    EXPECT_TRUE(statusRow->isVisible());
    EXPECT_FALSE(checkbox->isVisible());
    model().setComparison(2);
    EXPECT_TRUE(checkbox->isVisible());
    EXPECT_TRUE(checkbox->isChecked());
    EXPECT_FALSE(checkbox->isEnabled());
    view.state().setInspectionLocked(false);
    EXPECT_FALSE(checkbox->isChecked());
    EXPECT_TRUE(checkbox->isEnabled());
    model().setComparison(1);
    EXPECT_FALSE(statusRow->isVisible());
}

TEST_F(WorkbenchViewTest, ToolbarCounterFiltersAndPanelSwitches)
{
    openPhotos(3);
    showPage();
    EXPECT_EQ(child<QLabel>(u"counter"_s)->text(), u"3 / 3"_s);
    EXPECT_FALSE(child<QPushButton>(u"clearFilters"_s)->isVisible());
    QTest::keyClicks(child<QLineEdit>(u"search"_s), u"B"_s);
    EXPECT_EQ(child<QLabel>(u"counter"_s)->text(), u"1 / 3"_s);
    EXPECT_TRUE(child<QPushButton>(u"clearFilters"_s)->isVisible());
    QTest::mouseClick(child<QPushButton>(u"clearFilters"_s), Qt::LeftButton);
    EXPECT_EQ(child<QLineEdit>(u"search"_s)->text(), QString());
    EXPECT_EQ(child<QLabel>(u"counter"_s)->text(), u"3 / 3"_s);

    auto *screening = child<QPushButton>(u"openScreening"_s);
    EXPECT_FALSE(screening->isVisible());
    QTest::mouseClick(child<QAbstractButton>(u"toggleInspector"_s), Qt::LeftButton);
    EXPECT_FALSE(model().showInspector());
    EXPECT_FALSE(child<QWidget>(u"rightColumnSlot"_s)->isVisible());
    EXPECT_TRUE(screening->isVisible());
    QTest::mouseClick(screening, Qt::LeftButton);
    EXPECT_TRUE(model().showInspector());
    EXPECT_TRUE(child<QWidget>(u"rightColumnSlot"_s)->isVisible());
}

TEST_F(WorkbenchViewTest, AnEmptyProjectShowsTheImportPrompt)
{
    startModel();
    WorkbenchView &view = showPage();
    EXPECT_EQ(view.mainState(), WorkbenchView::MainState::Empty);
    EXPECT_EQ(child<QLabel>(u"counter"_s)->text(), u"0 / 0"_s);
    EXPECT_EQ(child<QLabel>(u"emptyTitle"_s)->text(), u"把素材带进来，开始甄选"_s);
    EXPECT_TRUE(child<QPushButton>(u"import"_s)->isEnabled());
    EXPECT_FALSE(child<QLabel>(u"activity"_s)->isVisible());

    // While the model reads, the prompt says so and shows the progress; importing waits.
    model().setBusy(true);
    model().setActivity(u"正在读取素材 3/10"_s);
    model().setProgress(0.3);
    EXPECT_EQ(child<QLabel>(u"emptyTitle"_s)->text(), u"正在读取你的素材"_s);
    EXPECT_FALSE(child<QPushButton>(u"import"_s)->isEnabled());
    EXPECT_TRUE(child<QLabel>(u"activity"_s)->isVisible());
    EXPECT_EQ(child<QLabel>(u"activity"_s)->text(), u"正在读取素材 3/10"_s);
    model().setBusy(false);
    EXPECT_TRUE(child<QPushButton>(u"import"_s)->isEnabled());
}

TEST_F(WorkbenchViewTest, EveryVideoGetsAFreshPlayer)
{
    startModel();
    std::vector<Asset> videos;
    for (const QString &name : { u"one.mp4"_s, u"two.mp4"_s }) {
        Talvex::Test::Fixtures::Movie movie;
        movie.frames = 6;
        ASSERT_TRUE(Talvex::Test::Fixtures::writeMovie(path(name), movie));
        Asset video = asset(path(name), MediaKind::Video);
        video.metadata.insert(u"duration"_s, u"3.000"_s);
        videos.push_back(video);
    }
    openProject(videos);
    WorkbenchView &view = showPage();
    ASSERT_EQ(view.viewer(), WorkbenchView::Viewer::Video);
    QPointer<VideoSurface> first = view.videoSurface();
    ASSERT_TRUE(first);
    first->seek(2);
    first->setInPoint();
    QTest::mouseClick(child<QAbstractButton>(u"next"_s), Qt::LeftButton);
    ASSERT_TRUE(view.videoSurface());
    EXPECT_FALSE(first); // the old surface and its player are gone
    EXPECT_EQ(view.videoSurface()->asset().id, videos[1].id);
    EXPECT_EQ(view.videoSurface()->inPoint(), 0.0);
}

TEST_F(WorkbenchViewTest, SwitchingToDuplicatesWithoutAGroupEmptiesTheSelection)
{
    openPhotos(3);
    showPage();
    model().setSelectedIDs({ m_assets[0].id, m_assets[1].id });
    model().setScreeningFilter(u"重复"_s);
    EXPECT_TRUE(model().selectedIDs().isEmpty());
}

TEST_F(WorkbenchViewTest, LeavingDuplicatesClosesOnlyASimilarGroup)
{
    openPhotos(3);
    const QStringList members { m_assets[0].id, m_assets[1].id };
    model().editProject([&](Project &project) {
        project.photoGroups = std::vector<PhotoGroup> { PhotoGroup {
                                                            u"similar"_s, PhotoGroupKind::Similar, u"s"_s, members },
            PhotoGroup { u"manual"_s, PhotoGroupKind::Manual, u"m"_s, members + QStringList { m_assets[2].id } } };
    });
    showPage();
    struct Case {
        QString group;
        bool stays;
    };
    for (const Case &c : { Case { u"similar"_s, false }, Case { u"manual"_s, true } }) {
        SCOPED_TRACE(c.group.toStdString());
        model().setScreeningFilter(u"重复"_s);
        model().setActiveGroupID(c.group);
        model().setScreeningFilter(u"全部"_s);
        EXPECT_EQ(model().activeGroupID().has_value(), c.stays);
    }
    // The open manual group is named in the status row; leaving it keeps the filters.
    model().setMinimumRating(0);
    EXPECT_TRUE(child<QWidget>(u"statusRow"_s)->isVisible());
    EXPECT_EQ(child<QLabel>(u"groupText"_s)->text(), u"手工组 · 3 件"_s);
    EXPECT_FALSE(child<QPushButton>(u"clearFilters"_s)->isVisible());
    QTest::mouseClick(child<QPushButton>(u"leaveGroup"_s), Qt::LeftButton);
    EXPECT_FALSE(model().activeGroupID().has_value());
    EXPECT_FALSE(child<QWidget>(u"statusRow"_s)->isVisible());
}

TEST_F(WorkbenchViewTest, ChangingTheAppearanceRecoloursTheToolbarAndBar)
{
    openPhotos(1);
    Theme::setAppearance(AppAppearance::Light);
    showPage();
    auto *counter = child<QLabel>(u"counter"_s);
    auto *star = static_cast<SymbolButton *>(child<QAbstractButton>(u"star1"_s));
    EXPECT_EQ(counter->palette().color(QPalette::WindowText), Theme::color(Theme::Token::Muted, false));
    EXPECT_EQ(star->colour(), Theme::color(Theme::Token::Accent, false));
    Theme::setAppearance(AppAppearance::Dark);
    QCoreApplication::processEvents();
    EXPECT_EQ(counter->palette().color(QPalette::WindowText), Theme::color(Theme::Token::Muted, true));
    EXPECT_EQ(star->colour(), Theme::color(Theme::Token::Accent, true));
    Theme::setAppearance(AppAppearance::Light);
}

QAction *menuAction(QToolButton *button, const QString &text)
{
    Q_EMIT button->menu()->aboutToShow();
    for (QAction *action : button->menu()->actions())
        if (action->text() == text)
            return action;
    return nullptr;
}

TEST_F(WorkbenchViewTest, GroupMenuMakesAndDissolvesAManualGroup)
{
    openPhotos(3);
    showPage();
    auto *groups = child<QToolButton>(u"groupMenu"_s);
    QAction *manual = menuAction(groups, u"将所选照片合为手工组"_s);
    ASSERT_NE(manual, nullptr);
    EXPECT_FALSE(manual->isEnabled());
    EXPECT_TRUE(menuAction(groups, u"生成分组候选"_s)->isEnabled());
    EXPECT_EQ(menuAction(groups, u"拆分当前组"_s), nullptr);

    model().setSelectedIDs({ m_assets[0].id, m_assets[2].id });
    manual = menuAction(groups, u"将所选照片合为手工组"_s);
    ASSERT_TRUE(manual->isEnabled());
    manual->trigger();
    ASSERT_TRUE(model().activeGroupID().has_value());
    EXPECT_EQ(child<QLabel>(u"groupText"_s)->text(), u"手工组 · 2 件"_s);
    EXPECT_EQ(child<QLabel>(u"counter"_s)->text(), u"2 / 3"_s);

    QAction *dissolve = menuAction(groups, u"拆分当前组"_s);
    ASSERT_NE(dissolve, nullptr);
    dissolve->trigger();
    EXPECT_TRUE(model().photoGroups().empty());
    EXPECT_FALSE(model().activeGroupID().has_value());
}

TEST_F(WorkbenchViewTest, GroupRebuildIsDisabledWithoutAssets)
{
    startModel();
    showPage();
    EXPECT_FALSE(menuAction(child<QToolButton>(u"groupMenu"_s), u"生成分组候选"_s)->isEnabled());
}

TEST_F(WorkbenchViewTest, TrashButtonWaitsForPreparationAndAsksTheModelForAPlan)
{
    openPhotos(2);
    WorkbenchView &view = showPage();
    auto *trash = child<QAbstractButton>(u"trash"_s);
    EXPECT_TRUE(trash->isEnabled());
    view.state().setPreparingOperation(true);
    EXPECT_FALSE(trash->isEnabled());
    view.state().setPreparingOperation(false);
    model().setBusy(true);
    EXPECT_FALSE(trash->isEnabled());
    model().setBusy(false);
    ASSERT_TRUE(trash->isEnabled());
    QTest::mouseClick(trash, Qt::LeftButton);
    // The model prepares the plan in the background and shows it for confirmation; nothing moved yet.
    ASSERT_TRUE(QTest::qWaitFor([&] { return model().pendingTrash().has_value(); }, 10000));
    ASSERT_EQ(model().pendingTrash()->items.size(), 1U);
    EXPECT_TRUE(QFile::exists(m_assets[0].path));
}

TEST_F(WorkbenchViewTest, ProgressOfACopyOrTrashRunReadsNoListAndOnlyAChangedListIsReadAgain)
{
    openPhotos(6);
    WorkbenchView &view = showPage();
    FilmstripModel *strip = view.filmstripPanel()->listModel();
    QCoreApplication::processEvents();
    // What the page and the filmstrip have read of the list at each progress report of the model.
    std::vector<std::pair<qint64, qint64>> atReports;
    QObject::connect(&model(), &AppModel::progressChanged, &view, [&] {
        if (model().progress() > 0)
            atReports.emplace_back(view.listRebuilds(), strip->resets());
    });
    const auto runUntilIdle = [&] { ASSERT_TRUE(QTest::qWaitFor([&] { return !model().busy(); }, 20000)); };

    // A copy changes nothing on show: its six reports read no list, and neither does its end.
    const qint64 before = view.listRebuilds();
    const qint64 resetsBefore = strip->resets();
    QDir().mkpath(path(u"copies"_s));
    const OrganizerPlan plan = FileOrganizer::prepare(
        model().assets(), path(u"copies"_s), model().project()->id, OrganizerRequest::Copy, false);
    model().organize(plan);
    runUntilIdle();
    EXPECT_TRUE(model().message().startsWith(u"复制已完成 6 / 6"_s)) << model().message().toStdString();
    ASSERT_EQ(atReports.size(), 6U);
    for (const auto &[rebuilds, resets] : atReports) {
        EXPECT_EQ(rebuilds, before);
        EXPECT_EQ(resets, resetsBefore);
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(view.listRebuilds(), before);
    EXPECT_EQ(strip->resets(), resetsBefore);

    // A trash run of three: its reports read no list; the list that changed at its end is read once by each.
    model().setSelectedIDs({ m_assets[0].id, m_assets[1].id, m_assets[2].id });
    model().requestSelectedTrash();
    ASSERT_TRUE(QTest::qWaitFor([&] { return model().pendingTrash().has_value(); }, 10000));
    runUntilIdle();
    atReports.clear();
    const qint64 trashBefore = view.listRebuilds();
    const qint64 trashResetsBefore = strip->resets();
    model().moveToTrash(*model().pendingTrash());
    runUntilIdle();
    QCoreApplication::processEvents();
    EXPECT_TRUE(model().message().startsWith(u"已移动到废纸篓 3 / 3"_s)) << model().message().toStdString();
    ASSERT_EQ(atReports.size(), 3U);
    for (const auto &[rebuilds, resets] : atReports) {
        EXPECT_EQ(rebuilds, trashBefore);
        EXPECT_EQ(resets, trashResetsBefore);
    }
    EXPECT_EQ(view.listRebuilds(), trashBefore + 1);
    EXPECT_EQ(strip->resets(), trashResetsBefore + 1);
    EXPECT_EQ(child<QLabel>(u"counter"_s)->text(), u"3 / 3"_s);
    EXPECT_EQ(strip->assets().size(), 3U);
}

TEST_F(WorkbenchViewTest, OnALargeProjectTheEndOfATrashRunLeavesEachListReadSaveAndReportToALaterTurnOfItsOwn)
{
    // 2,000 photos, of which the first three are on disk and go to the trash.
    startModel();
    for (int i = 0; i < 2000; ++i) {
        const QString name = u"IMG_%1.jpg"_s.arg(i, 4, 10, QChar(u'0'));
        m_assets.push_back(asset(i < 3 ? writePhoto(name, 160, 120) : path(name)));
    }
    openProject(m_assets);
    WorkbenchView &view = showPage();
    FilmstripModel *strip = view.filmstripPanel()->listModel();
    // The filmstrip reads a list this large on a later turn when another long turn has just ended.
    ASSERT_TRUE(QTest::qWaitFor([&] { return strip->assets().size() == 2000U; }, 30000)) << strip->assets().size();
    // The screenshot check the page starts as it shows changes the project when it ends, on a busy machine late.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model().classifyingScreenshots(); }, 10000));
    model().setSelectedIDs({ m_assets[0].id, m_assets[1].id, m_assets[2].id });
    model().requestSelectedTrash();
    ASSERT_TRUE(QTest::qWaitFor([&] { return model().pendingTrash().has_value(); }, 10000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model().busy(); }, 10000));
    ASSERT_TRUE(listReadsDone(view));

    // Each turn of the event loop is one pass here. The turn that applies the result reads no list; the page's read,
    // the filmstrip's and the store's save of the result come on later turns, each on one of its own.
    const qint64 before = view.listRebuilds();
    const qint64 resetsBefore = strip->resets();
    int turn = 0;
    int resultTurn = 0;
    std::optional<std::pair<qint64, qint64>> atResult;
    QObject::connect(&model(), &AppModel::projectChanged, &view, [&] {
        if (resultTurn == 0 && model().project()->assets[0].trashedAt) {
            resultTurn = turn;
            atResult = { view.listRebuilds(), strip->resets() };
        }
    });
    int pageTurn = 0;
    int stripTurn = 0;
    int endTurn = 0;
    // A save moves the project to the front of the recent work.
    int saveTurn = 0;
    QObject::connect(&model(), &AppModel::recentChanged, &view, [&] {
        if (saveTurn == 0 && resultTurn > 0)
            saveTurn = turn;
    });
    // The stored run is forgotten: the settings no longer name its journal.
    const QString unfinished = u"unfinishedFileOperation"_s;
    int forgetTurn = 0;
    // The run is remembered once the project is stored, before any file moves.
    int rememberTurn = 0;
    model().moveToTrash(*model().pendingTrash());
    // Right after the result's turn, only posted events are handed out for a while: none of the later long turns
    // may come that way, since posted events all run in one pass of the event loop before any timer or input.
    std::optional<std::tuple<qint64, qint64, int, bool>> afterPostedOnly;
    QElapsedTimer waited;
    waited.start();
    while ((pageTurn == 0 || stripTurn == 0 || endTurn == 0) && waited.elapsed() < 20000) {
        ++turn;
        // Once the page has read the list, the main thread is kept from its event loop for more than a frame, as on a
        // busy machine: every turn then due (the filmstrip's read, the save) is due at once.
        if (pageTurn == turn - 1)
            QThread::msleep(40);
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (resultTurn > 0 && !afterPostedOnly) {
            QElapsedTimer posting;
            posting.start();
            while (posting.elapsed() < 200) {
                QCoreApplication::sendPostedEvents();
                QThread::msleep(2);
            }
            afterPostedOnly = { view.listRebuilds(), strip->resets(), saveTurn, model().busy() };
        }
        if (rememberTurn == 0 && settings().contains(unfinished))
            rememberTurn = turn;
        if (pageTurn == 0 && view.listRebuilds() > before)
            pageTurn = turn;
        if (stripTurn == 0 && strip->resets() > resetsBefore)
            stripTurn = turn;
        if (forgetTurn == 0 && saveTurn > 0 && !settings().contains(unfinished))
            forgetTurn = turn;
        if (endTurn == 0 && !model().busy())
            endTurn = turn;
    }
    EXPECT_TRUE(model().message().startsWith(u"已移动到废纸篓 3 / 3"_s)) << model().message().toStdString();
    ASSERT_GT(resultTurn, 0);
    ASSERT_GT(rememberTurn, 0);
    EXPECT_LE(rememberTurn, resultTurn);
    EXPECT_EQ(*atResult, std::make_pair(before, resetsBefore));
    ASSERT_TRUE(afterPostedOnly.has_value());
    EXPECT_EQ(*afterPostedOnly, std::make_tuple(before, resetsBefore, 0, true));
    ASSERT_GT(pageTurn, 0);
    ASSERT_GT(stripTurn, 0);
    ASSERT_GT(endTurn, 0);
    ASSERT_GT(saveTurn, 0);
    ASSERT_GT(forgetTurn, 0);
    // The result is saved, the stored run forgotten and the run reported done, in this order. The two list reads,
    // the save, forgetting the run and the report each come on a turn of their own, after the result's, however
    // many of them were due at once.
    EXPECT_GT(saveTurn, resultTurn);
    EXPECT_LT(saveTurn, forgetTurn);
    EXPECT_LT(forgetTurn, endTurn);
    const std::set<int> turns { resultTurn, pageTurn, stripTurn, saveTurn, forgetTurn, endTurn };
    EXPECT_EQ(turns.size(), 6U) << resultTurn << " " << pageTurn << " " << stripTurn << " " << saveTurn << " "
                                << forgetTurn << " " << endTurn;
    EXPECT_GT(pageTurn, resultTurn);
    EXPECT_GT(stripTurn, resultTurn);
    QTest::qWait(100);
    EXPECT_EQ(view.listRebuilds(), before + 1);
    EXPECT_EQ(strip->resets(), resetsBefore + 1);
    EXPECT_EQ(child<QLabel>(u"counter"_s)->text(), u"1997 / 1997"_s);
    EXPECT_EQ(strip->assets().size(), 1997U);
}

// A change that arrives in a posted call (a run's result, an edit coming back from the background) on a large project:
// the page's and the filmstrip's list reads come on later passes of the event loop, even where the timers of that
// pass run in it (another timer being due) and the reads' frame has long passed.
TEST_F(WorkbenchViewTest, OnALargeProjectAListMadeStaleInAPostedCallIsReadOnALaterPass)
{
    startModel();
    for (int i = 0; i < 2000; ++i)
        m_assets.push_back(asset(path(u"IMG_%1.jpg"_s.arg(i, 4, 10, QChar(u'0')))));
    openProject(m_assets);
    WorkbenchView &view = showPage();
    FilmstripModel *strip = view.filmstripPanel()->listModel();
    ASSERT_TRUE(QTest::qWaitFor([&] { return strip->assets().size() == 2000U; }, 30000));
    ASSERT_TRUE(listReadsDone(view));
    QTimer alwaysDue;
    alwaysDue.start(0);

    const qint64 reads = view.listRebuilds();
    const qint64 resets = strip->resets();
    int turn = 0;
    int changed = 0;
    QMetaObject::invokeMethod(
        &view,
        [&] {
            changed = turn;
            model().setSearch(u"IMG_1"_s);
            // The rest of a long turn: by the time the pass comes to its timers, a read due now would be due.
            QThread::msleep(20);
        },
        Qt::QueuedConnection);
    int pageRead = 0;
    int stripRead = 0;
    QElapsedTimer waited;
    waited.start();
    while ((pageRead == 0 || stripRead == 0) && waited.elapsed() < 30000) {
        ++turn;
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (pageRead == 0 && view.listRebuilds() > reads)
            pageRead = turn;
        if (stripRead == 0 && strip->resets() > resets)
            stripRead = turn;
    }
    ASSERT_GT(changed, 0);
    ASSERT_GT(pageRead, 0);
    ASSERT_GT(stripRead, 0);
    EXPECT_GT(pageRead, changed);
    EXPECT_GT(stripRead, changed);
    EXPECT_NE(pageRead, stripRead);
}

TEST_F(WorkbenchViewTest, TheConfirmationAnswersClearThePlan)
{
    openPhotos(1);
    WorkbenchView &view = showPage();
    OrganizerPlan plan;
    plan.projectID = model().project()->id;
    view.state().setOrganizerPlan(plan);
    view.cancelOrganizerPlan();
    EXPECT_FALSE(view.state().organizerPlan().has_value());
    view.state().setOrganizerPlan(plan);
    view.confirmOrganizerPlan();
    EXPECT_FALSE(view.state().organizerPlan().has_value());
}

TEST_F(WorkbenchViewTest, GrabsTheWorkbench)
{
    const QString folder = qEnvironmentVariable("TALVEX_GRAB_DIR");
    if (folder.isEmpty())
        GTEST_SKIP() << "set TALVEX_GRAB_DIR to write the pictures";
    openPhotos(5);
    WorkbenchView &view = showPage();
    model().setComparison(2);
    ASSERT_TRUE(allFull(view));
    QTest::qWait(100);
    view.grab().save(folder + u"/workbench.png"_s);
}

} // namespace
} // namespace Talvex
