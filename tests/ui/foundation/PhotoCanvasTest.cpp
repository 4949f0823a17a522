/*
 * Tests for PhotoCanvas that drive one shown widget through applyInputs and synthetic wheel,
 * pinch, mouse and leave events, then read back its viewport, cursor, magnifier geometry,
 * accessibility text and grabbed pixels. The fixture's callbacks append every onChange and
 * onInteraction report to a Reports value. Those reports arrive only once queued events are
 * processed, so a test calls settle() before counting them. SetUp and zoomTo empty the reports
 * after their own apply, so each check counts only what the step under test produced.
 */
#include "foundation/PhotoCanvas.h"

#include <cmath>
#include <vector>

#include <QAccessible>
#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPointingDevice>
#include <QTest>
#include <QWheelEvent>

#include "TestSupport.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{
namespace
{

// A picture whose every pixel tells where it is: red grows to the right, green downwards.
QImage gradient(int width, int height)
{
    // Red and green stand for x and y: for 4000x3000, pixel (2000,1500) gives 2000*255/3999 = 127
    // red and 1500*255/2999 = 127 green, so a sampled colour can be checked against an image
    // coordinate.
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x)
            line[x] = qRgb(x * 255 / (width - 1), y * 255 / (height - 1), 128);
    }
    return image;
}

// changes holds (percentage, fitted) pairs from onChange, interactions holds the states passed to
// onInteraction, and doubleClicks is counted only when a test installs its own onDoubleClick.
struct Reports {
    std::vector<std::pair<double, bool>> changes;
    std::vector<LinkedViewportState> interactions;
    int doubleClicks = 0;
};

class PhotoCanvasTest : public ::testing::Test
{
protected:
    // The canvas is sized before it is shown and exposed, so the first fit is computed against a
    // real 800x600 area.
    void SetUp() override
    {
        m_canvas.resize(800, 600);
        m_canvas.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&m_canvas));
        m_inputs = inputsFor(m_image, u"a"_s);
        m_canvas.applyInputs(m_inputs);
        settle();
        // Drops the reports caused by the initial fit, so tests start from zero.
        m_reports = {};
    }

    PhotoCanvasInputs inputsFor(const QImage &image, const QString &assetID)
    {
        PhotoCanvasInputs inputs;
        inputs.image = image;
        inputs.assetID = assetID;
        // Percentage 0 is the request that fits the image, as the fitted checks in later tests
        // show.
        inputs.request = PhotoZoomRequest { .percentage = 0 };
        inputs.onChange
            = [this](double percentage, bool fitted) { m_reports.changes.emplace_back(percentage, fitted); };
        inputs.onInteraction = [this](const LinkedViewportState &state) { m_reports.interactions.push_back(state); };
        return inputs;
    }
    // The canvas reports changes after an event rather than inside it, so processing pending
    // events is what makes those reports visible.
    static void settle() { QCoreApplication::processEvents(); }

    void wheel(QPoint pixelDelta, QPoint angleDelta, QPointF at = QPointF(400, 300))
    {
        QWheelEvent event(at, m_canvas.mapToGlobal(at), pixelDelta, angleDelta, Qt::NoButton, Qt::NoModifier,
            Qt::NoScrollPhase, false);
        // sendEvent delivers the event synchronously, so the viewport has changed by the time
        // wheel() returns, while the reports are still pending.
        QApplication::sendEvent(&m_canvas, &event);
    }
    void pinch(double value, QPointF at = QPointF(400, 300))
    {
        // The gesture value is a relative magnification: from scale 1.0, 0.5 would multiply by
        // 1.5.
        QNativeGestureEvent event(Qt::ZoomNativeGesture, QPointingDevice::primaryPointingDevice(), 2, at, at,
            m_canvas.mapToGlobal(at), value, QPointF());
        QApplication::sendEvent(&m_canvas, &event);
    }
    void mouse(QEvent::Type type, QPointF at, Qt::MouseButton button, Qt::MouseButtons buttons)
    {
        QMouseEvent event(type, at, m_canvas.mapToGlobal(at), button, buttons, Qt::NoModifier);
        QApplication::sendEvent(&m_canvas, &event);
    }
    void zoomTo(int percentage)
    {
        // Changing the request on the stored inputs makes the next applyInputs act on it, since an
        // identical request is applied only once.
        m_inputs.request = PhotoZoomRequest { .percentage = percentage };
        m_canvas.applyInputs(m_inputs);
        settle();
        m_reports = {};
    }

    QImage m_image = gradient(4000, 3000);
    PhotoCanvas m_canvas;
    PhotoCanvasInputs m_inputs;
    Reports m_reports;
};

TEST_F(PhotoCanvasTest, WheelZoomsAboutThePointerByTheWheelsFactors)
{
    struct Case {
        QPoint pixelDelta;
        QPoint angleDelta;
        double factor;
    };
    // The factors match exp(0.16) per 120 angle units or exp(0.012) per pixel, kept within
    // exp(±0.6): 480 units would give exp(0.64) and yields 1.82212, and -600 yields 0.54881. When
    // both deltas are set, the pixel delta wins (10 pixels gives 1.12750).
    const Case cases[] = {
        { {}, { 0, 120 }, 1.17351 },
        { { 0, 10 }, { 0, 120 }, 1.12750 },
        { {}, { 0, 480 }, 1.82212 },
        { {}, { 0, -600 }, 0.54881 },
        { { 0, 50 }, {}, 1.82212 },
        { { 0, -10 }, {}, 0.88692 },
    };
    const QPointF pointer(250, 170);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.pixelDelta.y() << " / " << c.angleDelta.y());
        // Every case starts again from 50 %, so each expected factor is measured from the same
        // scale.
        zoomTo(50);
        const double before = m_canvas.viewport().scale();
        // The image point under the pointer before the wheel must be the same one after it, which
        // is what zooming about the pointer means.
        const QPointF under = m_canvas.viewport().imagePoint(pointer);
        wheel(c.pixelDelta, c.angleDelta, pointer);
        EXPECT_NEAR(m_canvas.viewport().scale() / before, c.factor, 1e-4);
        const QPointF after = m_canvas.viewport().imagePoint(pointer);
        EXPECT_NEAR(after.x(), under.x(), 1e-6);
        EXPECT_NEAR(after.y(), under.y(), 1e-6);
        EXPECT_EQ(m_canvas.pointer(), pointer);
        // Reported after the event, not inside it.
        EXPECT_TRUE(m_reports.changes.empty());
        settle();
        ASSERT_EQ(m_reports.changes.size(), 1u);
        EXPECT_NEAR(m_reports.changes[0].first, m_canvas.viewport().scale() * 100, 1e-9);
        EXPECT_FALSE(m_reports.changes[0].second);
    }
}

TEST_F(PhotoCanvasTest, SidewaysScrollAndScrollWithoutAnImageChangeNothing)
{
    const ImageViewport before = m_canvas.viewport();
    // Horizontal angle and pixel deltas both leave the viewport and the reports untouched.
    wheel({}, { 120, 0 });
    wheel({ 12, 0 }, {});
    settle();
    EXPECT_EQ(m_canvas.viewport(), before);
    EXPECT_TRUE(m_reports.changes.empty());

    PhotoCanvas empty;
    empty.resize(300, 200);
    QWheelEvent event(
        QPointF(10, 10), QPointF(10, 10), {}, { 0, 120 }, Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(&empty, &event);
    // A canvas that never received an image stays fitted whatever the wheel asks.
    EXPECT_TRUE(empty.viewport().isFitted());
}

TEST_F(PhotoCanvasTest, PinchZoomsByItsMagnificationButNeverBelowATenth)
{
    zoomTo(100);
    pinch(-0.95);
    // From 1.0, -0.95 would give 0.05, so the scale stops at 0.1; the following 0.5 then
    // multiplies that floor to 0.15.
    EXPECT_NEAR(m_canvas.viewport().scale(), 0.1, 1e-9);
    pinch(0.5);
    EXPECT_NEAR(m_canvas.viewport().scale(), 0.15, 1e-9);
    settle();
    // Both pinches report, one change each.
    EXPECT_EQ(m_reports.changes.size(), 2u);
}

TEST_F(PhotoCanvasTest, DoubleClickFitsOrHandsTheClickToTheHost)
{
    zoomTo(100);
    // With no onDoubleClick set, a double click fits the view, reports fitted, and leaves no drag
    // behind from its presses.
    QTest::mouseDClick(&m_canvas, Qt::LeftButton, {}, QPoint(300, 300));
    EXPECT_TRUE(m_canvas.viewport().isFitted());
    settle();
    ASSERT_FALSE(m_reports.changes.empty());
    EXPECT_TRUE(m_reports.changes.back().second);
    EXPECT_FALSE(m_canvas.dragPoint());

    m_inputs.onDoubleClick = [this] { ++m_reports.doubleClicks; };
    m_canvas.applyInputs(m_inputs);
    zoomTo(200);
    const ImageViewport zoomed = m_canvas.viewport();
    // With a handler installed, the click goes to the host instead: the zoomed viewport is kept
    // and nothing is reported.
    QTest::mouseDClick(&m_canvas, Qt::LeftButton, {}, QPoint(300, 300));
    settle();
    EXPECT_EQ(m_reports.doubleClicks, 1);
    EXPECT_EQ(m_canvas.viewport(), zoomed);
    EXPECT_TRUE(m_reports.changes.empty());
}

TEST_F(PhotoCanvasTest, DragPansByThePointersTravelAndSetsTheCursors)
{
    zoomTo(100);
    EXPECT_EQ(m_canvas.cursor().shape(), Qt::OpenHandCursor);
    mouse(QEvent::MouseButtonPress, QPointF(400, 300), Qt::LeftButton, Qt::LeftButton);
    EXPECT_EQ(m_canvas.cursor().shape(), Qt::ClosedHandCursor);
    mouse(QEvent::MouseMove, QPointF(430, 310), Qt::NoButton, Qt::LeftButton);
    mouse(QEvent::MouseMove, QPointF(450, 320), Qt::NoButton, Qt::LeftButton);
    // The offset follows the whole travel from the press at (400,300) to (450,320): 50 across and
    // 20 down.
    EXPECT_NEAR(m_canvas.viewport().offset().x(), 50, 1e-9);
    EXPECT_NEAR(m_canvas.viewport().offset().y(), 20, 1e-9);
    mouse(QEvent::MouseButtonRelease, QPointF(450, 320), Qt::LeftButton, Qt::NoButton);
    EXPECT_EQ(m_canvas.cursor().shape(), Qt::OpenHandCursor);
    EXPECT_FALSE(m_canvas.dragPoint());
    settle();
    // The two moves give two reports after settle.
    EXPECT_EQ(m_reports.changes.size(), 2u);

    // A drag event with no press before it moves nothing but still reports.
    const ImageViewport before = m_canvas.viewport();
    m_reports = {};
    // A move with the button held but no press before it changes no offset, yet it still yields
    // one report.
    mouse(QEvent::MouseMove, QPointF(500, 350), Qt::NoButton, Qt::LeftButton);
    EXPECT_EQ(m_canvas.viewport(), before);
    settle();
    EXPECT_EQ(m_reports.changes.size(), 1u);
    mouse(QEvent::MouseButtonRelease, QPointF(500, 350), Qt::LeftButton, Qt::NoButton);
}

TEST_F(PhotoCanvasTest, SameZoomRequestActsOnceAndAgainAfterAReset)
{
    zoomTo(100);
    wheel({}, { 0, 120 });
    const double zoomed = m_canvas.viewport().scale();
    // Applying the same inputs again does not re-run the 100 % request, so the wheel zoom
    // survives.
    m_canvas.applyInputs(m_inputs);
    EXPECT_DOUBLE_EQ(m_canvas.viewport().scale(), zoomed);

    // Another asset, or another image object for the same asset, takes the current request again.
    m_canvas.applyInputs(inputsFor(m_image, u"b"_s));
    EXPECT_TRUE(m_canvas.viewport().isFitted());
    PhotoCanvasInputs again = m_inputs;
    again.image = gradient(400, 300);
    m_canvas.applyInputs(again);
    // The new image object for asset "a" makes the stored 100 % request act again, giving scale
    // 1.0.
    EXPECT_DOUBLE_EQ(m_canvas.viewport().scale(), 1.0);
}

TEST_F(PhotoCanvasTest, FullDecodeReplacingThePreviewKeepsCentreAndPercentage)
{
    const QImage preview = gradient(1000, 750);
    PhotoCanvasInputs inputs = inputsFor(preview, u"p"_s);
    inputs.request = PhotoZoomRequest { .percentage = 100 };
    m_canvas.applyInputs(inputs);
    mouse(QEvent::MouseButtonPress, QPointF(400, 300), Qt::LeftButton, Qt::LeftButton);
    mouse(QEvent::MouseMove, QPointF(300, 250), Qt::NoButton, Qt::LeftButton);
    mouse(QEvent::MouseButtonRelease, QPointF(300, 250), Qt::LeftButton, Qt::NoButton);
    wheel({}, { 0, 120 });
    // Taken after a pan and a wheel step, so the carried state is neither centred nor fitted.
    const LinkedViewportState before = m_canvas.viewport().linkedState(m_canvas.backingScale());

    inputs.image = gradient(4000, 3000);
    m_canvas.applyInputs(inputs);
    const LinkedViewportState after = m_canvas.viewport().linkedState(m_canvas.backingScale());
    // Swapping in the 4000x3000 decode for the same asset keeps the linked centre and pixel
    // percentage within 1e-6.
    EXPECT_NEAR(after.x, before.x, 1e-6);
    EXPECT_NEAR(after.y, before.y, 1e-6);
    EXPECT_NEAR(after.pixelPercentage, before.pixelPercentage, 1e-6);
    EXPECT_FALSE(after.fitted);

    // A fitted view is not carried: the current request decides (here 0, so it fits).
    PhotoCanvasInputs fitted = inputsFor(preview, u"q"_s);
    m_canvas.applyInputs(fitted);
    fitted.image = gradient(4000, 3000);
    m_canvas.applyInputs(fitted);
    EXPECT_TRUE(m_canvas.viewport().isFitted());
}

TEST_F(PhotoCanvasTest, LinkedCommandsApplyOncePerIdAndNotToTheirSource)
{
    m_inputs.linkingEnabled = true;
    m_canvas.applyInputs(m_inputs);
    const LinkedViewportState target { .x = 0.25, .y = 0.75, .pixelPercentage = 50, .fitted = false };

    m_inputs.linkedCommand = LinkedViewportCommand { .sourceID = u"a"_s, .state = target };
    m_canvas.applyInputs(m_inputs);
    // A command whose source is this canvas's own asset "a" is ignored, so the view stays fitted.
    EXPECT_TRUE(m_canvas.viewport().isFitted());

    m_inputs.linkedCommand = LinkedViewportCommand { .sourceID = u"b"_s, .state = target };
    m_canvas.applyInputs(m_inputs);
    // From asset "b" it applies: 50 % and a centre at a quarter across and three quarters down.
    EXPECT_NEAR(m_canvas.percentage(), 50, 1e-9);
    const LinkedViewportState applied = m_canvas.viewport().linkedState(m_canvas.backingScale());
    EXPECT_NEAR(applied.x, 0.25, 1e-9);
    EXPECT_NEAR(applied.y, 0.75, 1e-9);

    wheel({}, { 0, 120 });
    const ImageViewport moved = m_canvas.viewport();
    // Re-applying the same command after a wheel zoom must not move the view back.
    m_canvas.applyInputs(m_inputs);
    EXPECT_EQ(m_canvas.viewport(), moved);

    // An own command still applies when the image was replaced in the same update.
    m_inputs.linkedCommand = LinkedViewportCommand { .sourceID = u"a"_s, .state = target };
    m_inputs.image = gradient(4000, 3000);
    m_canvas.applyInputs(m_inputs);
    EXPECT_NEAR(m_canvas.percentage(), 50, 1e-9);
}

TEST_F(PhotoCanvasTest, OnlyAPrimaryCanvasPublishesWhenLinkingIsSwitchedOn)
{
    m_inputs.linkingEnabled = true;
    m_canvas.applyInputs(m_inputs);
    settle();
    // A canvas that is not primary publishes nothing when linking comes on.
    EXPECT_TRUE(m_reports.interactions.empty());

    PhotoCanvas primary;
    primary.resize(400, 300);
    PhotoCanvasInputs inputs = inputsFor(m_image, u"x"_s);
    inputs.primary = true;
    primary.applyInputs(inputs);
    inputs.linkingEnabled = true;
    // Applying the same primary inputs twice still gives one fitted publication.
    primary.applyInputs(inputs);
    primary.applyInputs(inputs);
    settle();
    ASSERT_EQ(m_reports.interactions.size(), 1u);
    EXPECT_TRUE(m_reports.interactions[0].fitted);

    // A new request on a primary canvas publishes too; user input publishes while linking is on.
    inputs.request = PhotoZoomRequest { .percentage = 100 };
    primary.applyInputs(inputs);
    settle();
    ASSERT_EQ(m_reports.interactions.size(), 2u);
    // The published pixel percentage is 100 scaled by the backing scale when that is above 1, so
    // 200 on a 2x display.
    EXPECT_NEAR(m_reports.interactions[1].pixelPercentage, 100 * std::max(1.0, primary.backingScale()), 1e-9);
    QWheelEvent event(
        QPointF(10, 10), QPointF(10, 10), {}, { 0, 120 }, Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(&primary, &event);
    settle();
    EXPECT_EQ(m_reports.interactions.size(), 3u);
}

TEST_F(PhotoCanvasTest, MagnifierLensAvoidsTheEdgesAndIsSizedByTheView)
{
    struct Case {
        QSize view;
        QPointF pointer;
        QPointF centre;
        double radius;
    };
    // The expected centres sit at pointer + (radius + 22, -(radius + 18)) and stay 8 inside the
    // view: (300,300) with radius 88 gives (410,194); at x 790 the right side would pass 704, so
    // the lens goes to 790 - 110 = 680. In 400x60, y 30 - 43 = -13 is raised to 33 but must stay
    // below 60 - 33 = 27, and the lower limit wins.
    const Case cases[] = {
        { QSize(800, 600), QPointF(300, 300), QPointF(410, 194), 88 },
        // Near the right edge the lens goes to the left of the pointer.
        { QSize(800, 600), QPointF(790, 300), QPointF(680, 194), 88 },
        // Near the top it is pushed down so its top stays 8 inside.
        { QSize(800, 600), QPointF(300, 20), QPointF(410, 96), 88 },
        { QSize(400, 60), QPointF(100, 30), QPointF(147, 27), 25 },
        // Narrower than the lens: the right limit wins.
        { QSize(40, 300), QPointF(20, 200), QPointF(7, 157), 25 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.view.width() << "x" << c.view.height());
        // Resizing changes only the geometry asked for here; the size is restored to 800x600 after
        // the loop.
        m_canvas.resize(c.view);
        const MagnifierGeometry lens = m_canvas.magnifierGeometry(c.pointer);
        EXPECT_DOUBLE_EQ(lens.radius, c.radius);
        EXPECT_NEAR(lens.centre.x(), c.centre.x(), 1e-9);
        EXPECT_NEAR(lens.centre.y(), c.centre.y(), 1e-9);
    }
    m_canvas.resize(800, 600);
    // At the fitted scale the lens shows 2 device pixels per image pixel; zoomed in, twice the zoom.
    EXPECT_EQ(m_canvas.magnifierGeometry(QPointF(400, 300)).label, u"200% · 原图细节"_s);
    zoomTo(150);
    EXPECT_EQ(m_canvas.magnifierGeometry(QPointF(400, 300)).label, u"300% · 原图细节"_s);
}

TEST_F(PhotoCanvasTest, MagnifierShowsOnlyOverAFullDecodeOutsideADragOverTheImage)
{
    m_inputs.magnifier = true;
    m_canvas.applyInputs(m_inputs);
    // Turning the magnifier on switches the cursor to a cross before any pointer move.
    EXPECT_EQ(m_canvas.cursor().shape(), Qt::CrossCursor);
    mouse(QEvent::MouseMove, QPointF(400, 300), Qt::NoButton, Qt::NoButton);
    EXPECT_TRUE(m_canvas.magnifierVisible());

    // What the lens shows at its centre is the image under the pointer.
    const QImage shown = m_canvas.grab().toImage();
    const MagnifierGeometry lens = m_canvas.magnifierGeometry(QPointF(400, 300));
    const QPointF under = m_canvas.viewport().imagePoint(QPointF(400, 300));
    // The gradient's pixel at the image point under the pointer is the colour the lens should show
    // at its centre, within 6 per channel.
    const QRgb expected = m_image.pixel(int(under.x()), int(under.y()));
    const QRgb centre = shown.pixel(lens.centre.toPoint() + QPoint(10, 10));
    EXPECT_NEAR(qRed(centre), qRed(expected), 6);
    EXPECT_NEAR(qGreen(centre), qGreen(expected), 6);

    mouse(QEvent::MouseButtonPress, QPointF(400, 300), Qt::LeftButton, Qt::LeftButton);
    // Pressing hides the lens for the drag, and releasing brings it back.
    EXPECT_FALSE(m_canvas.magnifierVisible());
    mouse(QEvent::MouseButtonRelease, QPointF(400, 300), Qt::LeftButton, Qt::NoButton);
    EXPECT_TRUE(m_canvas.magnifierVisible());

    m_inputs.detailReady = false;
    // Without a full decode (detailReady false) the lens is hidden even over the image.
    m_canvas.applyInputs(m_inputs);
    EXPECT_FALSE(m_canvas.magnifierVisible());
    m_inputs.detailReady = true;
    m_canvas.applyInputs(m_inputs);
    // Over the dark background beside the fitted image.
    mouse(QEvent::MouseMove, QPointF(4, 4), Qt::NoButton, Qt::NoButton);
    EXPECT_FALSE(m_canvas.magnifierVisible());
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&m_canvas, &leave);
    // Leaving the widget clears the stored pointer.
    EXPECT_FALSE(m_canvas.pointer());
}

TEST_F(PhotoCanvasTest, APhotoFittedFarBelowItsSizeIsAveragedNotSampled)
{
    // One-pixel black and white columns: reduced ten times they can only look an even grey.
    QImage stripes(4000, 3000, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < stripes.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(stripes.scanLine(y));
        for (int x = 0; x < stripes.width(); ++x)
            line[x] = x % 2 ? qRgb(255, 255, 255) : qRgb(0, 0, 0);
    }
    m_canvas.resize(400, 300);
    m_inputs = inputsFor(stripes, u"stripes"_s);
    m_canvas.applyInputs(m_inputs);
    settle();
    const QImage shown = m_canvas.grab().toImage();
    const double scale = m_canvas.backingScale();
    int lightest = 0;
    int darkest = 255;
    // Samples every 7th logical pixel along row 150, scaled to device pixels by the backing scale,
    // because grab() returns device pixels.
    for (int x = 20; x < 380; x += 7) {
        const int grey = qGreen(shown.pixel(QPoint(int(x * scale), int(150 * scale))));
        lightest = std::max(lightest, grey);
        darkest = std::min(darkest, grey);
    }
    // Both bounds hold only if neighbouring black and white columns were mixed: every sample must
    // lie between 101 and 154.
    EXPECT_GT(darkest, 100);
    EXPECT_LT(lightest, 155);

    // At 100 % the columns are drawn as they are.
    zoomTo(100);
    const QImage sharp = m_canvas.grab().toImage();
    const int left = qGreen(sharp.pixel(QPoint(int(200 * scale), int(150 * scale))));
    const int right = qGreen(sharp.pixel(QPoint(int(200 * scale) + 1, int(150 * scale))));
    // At 100 % adjacent device pixels must differ by more than 200, one black and one white
    // column.
    EXPECT_GT(std::abs(left - right), 200);
}

TEST_F(PhotoCanvasTest, AccessibilityNamesTheGesturesAndDescribesTheZoom)
{
    EXPECT_EQ(m_canvas.accessibilityLabel(), u"照片画布：滚轮缩放，左键拖动，双击适应"_s);
    zoomTo(100);
    EXPECT_EQ(m_canvas.accessibilityValue(), u"缩放 100%，位置 0,0，放大镜关闭"_s);
    mouse(QEvent::MouseButtonPress, QPointF(400, 300), Qt::LeftButton, Qt::LeftButton);
    mouse(QEvent::MouseMove, QPointF(412.5, 289.5), Qt::NoButton, Qt::LeftButton);
    mouse(QEvent::MouseButtonRelease, QPointF(412.5, 289.5), Qt::LeftButton, Qt::NoButton);
    m_inputs.magnifier = true;
    m_inputs.onDoubleClick = [] {};
    m_canvas.applyInputs(m_inputs);
    // The drag moved (12.5,-10.5), shown rounded as position 13,-11.
    EXPECT_EQ(m_canvas.accessibilityValue(), u"缩放 100%，位置 13,-11，放大镜开启"_s);
    // Installing onDoubleClick changes the label's double-click gesture, matching how the
    // double-click test hands the click to the host.
    EXPECT_EQ(m_canvas.accessibilityLabel(), u"照片画布：滚轮缩放，左键拖动，双击全屏"_s);
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(&m_canvas);
    ASSERT_NE(accessible, nullptr);
    // The accessible interface must mirror the canvas's own label and value as its Name and Value
    // texts.
    EXPECT_EQ(accessible->role(), QAccessible::Graphic);
    EXPECT_EQ(accessible->text(QAccessible::Name), m_canvas.accessibilityLabel());
    EXPECT_EQ(accessible->text(QAccessible::Value), m_canvas.accessibilityValue());
}

TEST_F(PhotoCanvasTest, ResizeRefitsAFittedImageAndReports)
{
    m_canvas.resize(400, 300);
    EXPECT_TRUE(m_canvas.viewport().isFitted());
    // A 4000x3000 image in 400x300 with 24 pixels of margin is bound by its height: (300-24)/3000
    // = 0.092 is below (400-24)/4000 = 0.094.
    EXPECT_NEAR(m_canvas.viewport().scale(), (300.0 - 24) / 3000, 1e-9);
    settle();
    ASSERT_FALSE(m_reports.changes.empty());
    EXPECT_TRUE(m_reports.changes.back().second);
}

} // namespace
} // namespace Talvex
