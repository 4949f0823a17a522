// The full-screen review over a real model: position and step buttons, stars, keys, the message for a current
// asset that is no photo, and the inspection lock restoring its point and keeping it across a step.
#include "workbench/FullScreenPhotoView.h"

#include <cmath>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QWheelEvent>

#include "UiModelFixture.h"
#include "foundation/ImageLoader.h"
#include "foundation/PhotoSurface.h"
#include "foundation/SmallControls.h"
#include "workbench/WorkbenchView.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{
namespace
{

// Sets up a real model with photos p0, p1 and p2, whose third asset argument is their rating (0, 1
// and 2), plus a video. Each test starts with full-screen review open on p0.
class FullScreenPhotoViewTest : public Test::UiModelTest
{
protected:
    void SetUp() override
    {
        startModel();
        for (int i = 0; i < 3; ++i)
            m_assets.push_back(
                asset(writePhoto(u"p"_s + QString::number(i) + u".jpg"_s, 1200, 800), MediaKind::Photo, i));
        Asset video = asset(path(u"clip.mp4"_s), MediaKind::Video);
        // Inserting the video at position 1 makes the order p0, video, p1, p2. The tests rely on
        // this: m_assets[1] is the video, m_assets[2] is the photo after it, and m_assets[3] is
        // p2.
        m_assets.insert(m_assets.begin() + 1, video);
        openProject(m_assets);
        model().openPhotoFullscreen(m_assets[0].id);
        ASSERT_TRUE(model().photoFullscreen());
    }

    QString text(FullScreenPhotoView &view, const QString &name) { return view.findChild<QLabel *>(name)->text(); }

    // Waits up to 10 s for a surface to exist and reach its Full stage. For a non-photo the
    // surface stays null, so the wait fails instead of crashing.
    static bool waitFull(FullScreenPhotoView &view)
    {
        return QTest::qWaitFor(
            [&] { return view.surface() && view.surface()->stage() == PhotoSurface::Stage::Full; }, 10000);
    }

    std::vector<Asset> m_assets;
};

TEST_F(FullScreenPhotoViewTest, PositionAndStepButtonsFollowThePhotos)
{
    FullScreenPhotoView view(model());
    view.resize(1180, 760);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    auto *previous = view.findChild<QAbstractButton *>(u"previous"_s);
    auto *next = view.findChild<QAbstractButton *>(u"next"_s);
    // The position counts photos only: the first of three, although the project holds four assets.
    EXPECT_EQ(text(view, u"position"_s), u"1 / 3"_s);
    EXPECT_EQ(text(view, u"fileName"_s), u"p0.jpg"_s);
    EXPECT_FALSE(previous->isEnabled());
    EXPECT_TRUE(next->isEnabled());
    QTest::mouseClick(next, Qt::LeftButton);
    // The video between the photos is not stepped onto.
    EXPECT_EQ(model().selected()->id, m_assets[2].id);
    EXPECT_EQ(text(view, u"position"_s), u"2 / 3"_s);
    QTest::mouseClick(next, Qt::LeftButton);
    EXPECT_EQ(text(view, u"position"_s), u"3 / 3"_s);
    EXPECT_FALSE(next->isEnabled());
    EXPECT_TRUE(previous->isEnabled());
    // The tooltip of each star names the number key that sets that rating.
    EXPECT_EQ(view.findChild<QAbstractButton *>(u"star2"_s)->toolTip(), u"2 星（数字键 2）"_s);
}

TEST_F(FullScreenPhotoViewTest, NeighboursArePreloadedAtTheSizeTheReviewShows)
{
    FullScreenPhotoView view(model());
    view.resize(700, 500);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    ASSERT_TRUE(waitFull(view));
    // The preview pool is drained so that the neighbour's preload has finished before the cache is
    // read.
    ImageLoader::Internal::pool(ImageLoader::Kind::Preview).waitForDone(10000);
    // The next photo (past the video) is ready as the surface would ask for it, not larger.
    const std::optional<QImage> next = ImageLoader::cachedPreview(m_assets[2].path);
    ASSERT_TRUE(next);
    // The preloaded image must match the width the surface itself asks for at this view size. A
    // larger preload would not satisfy this check.
    EXPECT_EQ(next->width(), PhotoSurface::previewPixelsFor(view.size()));
    EXPECT_EQ(view.surface()->previewPixels(), PhotoSurface::previewPixelsFor(view.size()));
}

TEST_F(FullScreenPhotoViewTest, StarsSetTheirCountAndOnlyTheClearButtonSendsZero)
{
    model().select(m_assets[3].id, false); // rated 2
    FullScreenPhotoView view(model());
    view.resize(1180, 760);
    view.show();
    // Clicking star 2 on an asset already rated 2 keeps the rating at 2 and does not clear it to
    // 0.
    QTest::mouseClick(view.findChild<QAbstractButton *>(u"star2"_s), Qt::LeftButton);
    EXPECT_EQ(model().selected()->annotation.rating, 2);
    QTest::mouseClick(view.findChild<QAbstractButton *>(u"star5"_s), Qt::LeftButton);
    EXPECT_EQ(model().selected()->annotation.rating, 5);
    // A set star shows the filled symbol.
    EXPECT_EQ(static_cast<SymbolButton *>(view.findChild<QAbstractButton *>(u"star5"_s))->symbol(), u"star.fill"_s);
    QTest::mouseClick(view.findChild<QPushButton *>(u"clearStars"_s), Qt::LeftButton);
    EXPECT_EQ(model().selected()->annotation.rating, 0);
    // With the rating cleared to 0, the status label reads "未甄选".
    EXPECT_EQ(text(view, u"status"_s), u"未甄选"_s);
}

TEST_F(FullScreenPhotoViewTest, MTogglesTheMagnifierAndEscLeaves)
{
    FullScreenPhotoView view(model());
    view.resize(1180, 760);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
    ASSERT_TRUE(waitFull(view));
    QTest::keyClick(&view, Qt::Key_M);
    // M switches the magnifier both on the view and in the inputs the surface receives, and the
    // status text gains a suffix.
    EXPECT_TRUE(view.magnifier());
    EXPECT_TRUE(view.surface()->inputs().magnifier);
    EXPECT_TRUE(view.surface()->statusText().endsWith(u" · 放大镜已开启"_s));
    QTest::keyClick(&view, Qt::Key_M);
    EXPECT_FALSE(view.magnifier());
    QTest::keyClick(&view, Qt::Key_Escape);
    // Esc leaves full screen through the model, not only by closing the widget.
    EXPECT_FALSE(model().photoFullscreen());
}

TEST_F(FullScreenPhotoViewTest, AVideoShowsTheMessageAndItsButtonLeaves)
{
    model().select(m_assets[1].id, false);
    FullScreenPhotoView view(model());
    view.resize(1180, 760);
    view.show();
    // A video gets no photo surface. The message panel is shown instead, and its button returns to
    // the workbench.
    EXPECT_EQ(view.surface(), nullptr);
    QWidget *message = view.findChild<QWidget *>(u"noPhoto"_s);
    ASSERT_TRUE(message->isVisible());
    QStringList texts;
    for (const QLabel *label : message->findChildren<QLabel *>())
        texts << label->text();
    EXPECT_TRUE(texts.contains(FullScreenText::kNoPhoto));
    QTest::mouseClick(view.findChild<QPushButton *>(u"backToWorkbench"_s), Qt::LeftButton);
    EXPECT_FALSE(model().photoFullscreen());
}

TEST_F(FullScreenPhotoViewTest, TheLockOpensAtTheRememberedPointAndKeepsItAfterAStep)
{
    settings().setValue(WorkbenchText::kLockSetting, true);
    // The remembered point is x 0.25, y 0.75 at 200 %, as read back by atPoint below. The lock
    // setting being on makes the review open there.
    model().rememberInspection(LinkedViewportState { 0.25, 0.75, 200, false });
    FullScreenPhotoView view(model());
    view.resize(1180, 760);
    view.show();
    ASSERT_TRUE(waitFull(view));
    const auto atPoint = [&] {
        const PhotoCanvas *canvas = view.surface()->canvas();
        const LinkedViewportState state = canvas->viewport().linkedState(canvas->backingScale());
        // The tolerances are half a percent of zoom and one hundredth of the normalized position.
        return std::abs(canvas->percentage() - 200) < 0.5 && std::abs(state.x - 0.25) < 0.01
            && std::abs(state.y - 0.75) < 0.01;
    };
    ASSERT_TRUE(QTest::qWaitFor(atPoint, 2000));
    QTest::qWait(50);
    // The zoom menu's label must also come to read "200%", not only the canvas.
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return view.findChild<QToolButton *>(u"zoomMenu"_s)->text() == u"200%"_s; }, 2000));

    // Stepping skips the video to m_assets[2]. The new photo must reach the same locked point
    // again.
    QTest::mouseClick(view.findChild<QAbstractButton *>(u"next"_s), Qt::LeftButton);
    ASSERT_EQ(model().selected()->id, m_assets[2].id);
    ASSERT_TRUE(waitFull(view));
    EXPECT_EQ(view.surface()->canvas()->assetID(), m_assets[2].id);
    EXPECT_TRUE(QTest::qWaitFor(atPoint, 2000));
}

TEST_F(FullScreenPhotoViewTest, ChoosingTheSameZoomTwiceActsTwice)
{
    FullScreenPhotoView view(model());
    view.resize(1180, 760);
    view.show();
    ASSERT_TRUE(waitFull(view));
    EXPECT_EQ(view.findChild<QToolButton *>(u"zoomMenu"_s)->text().endsWith(u'%'), true);
    PhotoCanvas *canvas = view.surface()->canvas();
    view.chooseZoom(100);
    EXPECT_NEAR(canvas->percentage(), 100, 0.5);
    // A vertical angle delta of 240 is two wheel notches of 120 each. This zooms the canvas past
    // 120 %, so the second choice of 100 is a real change back.
    QWheelEvent wheel(QPointF(100, 100), canvas->mapToGlobal(QPointF(100, 100)), QPoint(), QPoint(0, 240), Qt::NoButton,
        Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(canvas, &wheel);
    EXPECT_GT(canvas->percentage(), 120);
    // Choosing the same zoom level again still applies it, even though the menu's choice did not
    // change.
    view.chooseZoom(100);
    EXPECT_NEAR(canvas->percentage(), 100, 0.5);
}

} // namespace
} // namespace Talvex
