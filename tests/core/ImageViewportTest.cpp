/*
 * Tests ImageViewport, which places an image in a view in several ways: fitting it inside a
 * 12-point margin, zooming with limits around an anchor, panning only as far as leaves 32 points
 * of the image visible, and refitting or reclamping on resize. It also tests LinkedViewportState,
 * which carries position and zoom from one viewport to another and through JSON. Non-finite
 * requests and invalid states are checked to leave a viewport equal to its earlier copy.
 */
#include "ImageViewport.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "JsonCodec.h"
#include "Models.h"

namespace Talvex
{
namespace
{

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Coordinates come out of divisions in zoom and linked-state conversion, so they are compared
// within a tolerance instead of exactly.
void expectNear(QPointF actual, QPointF expected, double tolerance = 1e-9)
{
    EXPECT_NEAR(actual.x(), expected.x(), tolerance);
    EXPECT_NEAR(actual.y(), expected.y(), tolerance);
}

TEST(ImageViewportTest, FitsInsideTheMarginAndCountsTinyLengthsAsOne)
{
    // A 1224 by 824 view less 12 points on each side leaves 1200 by 800, so the fit scale is
    // min(1200 / 6000, 800 / 4000) = 0.2. Offset (0, 0) places the drawn 1200 by 800 image at (12,
    // 12).
    const ImageViewport large(QSizeF(6000, 4000), QSizeF(1224, 824));
    EXPECT_DOUBLE_EQ(large.scale(), 0.2);
    EXPECT_EQ(large.offset(), QPointF(0, 0));
    EXPECT_TRUE(large.isFitted());
    EXPECT_EQ(large.imageFrame(), QRectF(12, 12, 1200, 800));

    // 20 - 24 is below 1, so each usable length counts as 1 and the scale is min(1 / 6000, 1 /
    // 4000).
    const ImageViewport tinyView(QSizeF(6000, 4000), QSizeF(20, 20));
    EXPECT_DOUBLE_EQ(tinyView.scale(), 1.0 / 6000);

    // Zero image lengths count as 1 too, so the scale is min(100 / 1, 200 / 1) = 100.
    const ImageViewport emptyImage(QSizeF(0, 0), QSizeF(124, 224));
    EXPECT_DOUBLE_EQ(emptyImage.scale(), 100);

    // A fit alone would give 10 / 1e12 or less, but the test expects the scale to stop at 1e-6.
    const ImageViewport huge(QSizeF(1e12, 1e12), QSizeF(10, 10));
    EXPECT_DOUBLE_EQ(huge.scale(), 0.000001);
}

TEST(ImageViewportTest, ClampsZoomBetweenATenthOfTheSmallerAndSixteenDevicePixels)
{
    ImageViewport viewport(QSizeF(6000, 4000), QSizeF(1224, 824));
    const QPointF centre(612, 412);

    // At device pixel ratio 2, the cap of 16 device pixels per image pixel is 16 / 2 = 8 points.
    viewport.zoom(100, centre, 2);
    EXPECT_DOUBLE_EQ(viewport.scale(), 8);
    EXPECT_FALSE(viewport.isFitted());

    // The lower limit here is a tenth of the fit scale: 0.1 * 0.2 = 0.02.
    viewport.zoom(0.0001, centre, 2);
    EXPECT_DOUBLE_EQ(viewport.scale(), 0.1 * 0.2);

    viewport.zoom(100, centre, 0.5); // a factor below 1 counts as 1
    EXPECT_DOUBLE_EQ(viewport.scale(), 16);

    // A small image whose fitted size is larger than 16 device pixels per unit may still be shown fitted.
    ImageViewport small(QSizeF(10, 10), QSizeF(1024, 1024));
    // The fit is 1000 / 10 = 100, which is above the cap of 16, so a zoom to 1000 stops at the fit
    // scale rather than at 16.
    small.zoom(1000, QPointF(512, 512), 1);
    EXPECT_DOUBLE_EQ(small.scale(), 100);
}

TEST(ImageViewportTest, IgnoresRequestsThatAreNotFinite)
{
    // Each case starts from its own copy of the same fitted viewport and must leave that copy
    // equal to the untouched original.
    const ImageViewport original(QSizeF(6000, 4000), QSizeF(1224, 824));
    struct Case {
        const char *what;
        void (*apply)(ImageViewport &);
    } cases[] = {
        { "zoom to 0", [](ImageViewport &v) { v.zoom(0, QPointF(10, 10), 1); } },
        { "zoom to -1", [](ImageViewport &v) { v.zoom(-1, QPointF(10, 10), 1); } },
        { "zoom to infinity", [](ImageViewport &v) { v.zoom(kInfinity, QPointF(10, 10), 1); } },
        { "zoom to NaN", [](ImageViewport &v) { v.zoom(kNaN, QPointF(10, 10), 1); } },
        { "zoom around a NaN anchor", [](ImageViewport &v) { v.zoom(1, QPointF(kNaN, 10), 1); } },
        { "zoom around an infinite anchor", [](ImageViewport &v) { v.zoom(1, QPointF(10, -kInfinity), 1); } },
        { "pan by infinity", [](ImageViewport &v) { v.pan(QPointF(kInfinity, 0)); } },
        { "pan by NaN", [](ImageViewport &v) { v.pan(QPointF(0, kNaN)); } },
        { "resize to NaN", [](ImageViewport &v) { v.resize(QSizeF(kNaN, 100)); } },
        { "resize to infinity", [](ImageViewport &v) { v.resize(QSizeF(100, kInfinity)); } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ImageViewport viewport = original;
        c.apply(viewport);
        EXPECT_EQ(viewport, original);
    }
}

TEST(ImageViewportTest, ZoomKeepsTheImagePointUnderTheAnchor)
{
    ImageViewport viewport(QSizeF(6000, 4000), QSizeF(1224, 824));
    const QPointF anchor(300, 200);
    // The image point under the anchor is read before the zoom and must read the same after it.
    const QPointF before = viewport.imagePoint(anchor);
    viewport.zoom(0.5, anchor, 1);
    EXPECT_DOUBLE_EQ(viewport.scale(), 0.5);
    expectNear(viewport.imagePoint(anchor), before);

    // Zooming back out around a corner pulls the image back into view, which moves the point.
    ImageViewport edge(QSizeF(6000, 4000), QSizeF(1224, 824));
    // The first zoom around the bottom-right corner shifts the image. The second zoom, around the
    // top-left, would carry the image out of view, but the 32-point rule keeps the frame's right
    // and bottom edges at least 32 points from the view origin.
    edge.zoom(1, QPointF(1224, 824), 1);
    edge.zoom(0.05, QPointF(0, 0), 1);
    const QRectF frame = edge.imageFrame();
    EXPECT_GE(frame.right(), 32 - 1e-9);
    EXPECT_GE(frame.bottom(), 32 - 1e-9);
}

TEST(ImageViewportTest, PanStopsWhereThirtyTwoPointsRemainVisible)
{
    ImageViewport viewport(QSizeF(6000, 4000), QSizeF(1224, 824));
    // The offset limit is half of view plus drawn length, minus 32: (1224 + 1200) / 2 - 32 = 1180.
    // So the left edge moves from 12 to 1192, which is 1224 - 32, and the bottom edge stops at 32.
    viewport.pan(QPointF(100000, -100000));
    EXPECT_FALSE(viewport.isFitted());
    const QRectF frame = viewport.imageFrame();
    EXPECT_DOUBLE_EQ(frame.left(), 1224 - 32);
    EXPECT_DOUBLE_EQ(frame.bottom(), 32);

    // View plus drawn image under 64 points along an axis: the offset is held at 0 there.
    ImageViewport narrow(QSizeF(10, 1000), QSizeF(30, 1000));
    // At zoom 1 the image is drawn 10 wide in a 30-wide view, and 30 + 10 = 40 is below 64.
    narrow.zoom(1, QPointF(15, 500), 1);
    narrow.pan(QPointF(500, 0));
    EXPECT_DOUBLE_EQ(narrow.offset().x(), 0);
}

TEST(ImageViewportTest, ResizeRefitsAFittedImageAndKeepsTheZoomOfAnother)
{
    ImageViewport fitted(QSizeF(6000, 4000), QSizeF(1224, 824));
    // 624 by 424 less the margins is 600 by 400, which refits the image to 0.1.
    fitted.resize(QSizeF(624, 424));
    EXPECT_DOUBLE_EQ(fitted.scale(), 0.1);
    EXPECT_TRUE(fitted.isFitted());

    ImageViewport zoomed(QSizeF(6000, 4000), QSizeF(1224, 824));
    zoomed.zoom(1, QPointF(612, 412), 1);
    zoomed.pan(QPointF(5000, 0));
    const double offsetBefore = zoomed.offset().x();
    // A pan of 5000 stops at (1224 + 6000) / 2 - 32 = 3580. After the resize the limit for the new
    // view is (200 + 6000) / 2 - 32 = 3068, so the offset shrinks to that.
    zoomed.resize(QSizeF(200, 200));
    EXPECT_DOUBLE_EQ(zoomed.scale(), 1);
    EXPECT_FALSE(zoomed.isFitted());
    EXPECT_LE(zoomed.offset().x(), offsetBefore);
    EXPECT_DOUBLE_EQ(zoomed.offset().x(), (200 + 6000) * 0.5 - 32);
}

TEST(ImageViewportTest, LinkedStateOfAFittedViewportIsTheCentre)
{
    const ImageViewport viewport(QSizeF(6000, 4000), QSizeF(1224, 824));
    // pixelPercentage is scale times device ratio as a percentage: 0.2 * 2 * 100 = 40. An unpanned
    // fitted view reports x and y as 0.5.
    const LinkedViewportState state = viewport.linkedState(2);
    EXPECT_DOUBLE_EQ(state.x, 0.5);
    EXPECT_DOUBLE_EQ(state.y, 0.5);
    EXPECT_DOUBLE_EQ(state.pixelPercentage, 40);
    EXPECT_TRUE(state.fitted);
    EXPECT_TRUE(state.valid());
}

TEST(ImageViewportTest, AppliedStateReproducesAnotherViewportsGeometry)
{
    ImageViewport source(QSizeF(6000, 4000), QSizeF(1224, 824));
    // Zooming and then panning leaves the source neither fitted nor centred, so the follower has
    // both scale and position to reproduce.
    source.zoom(1.5, QPointF(400, 300), 2);
    source.pan(QPointF(-120, 45));
    const LinkedViewportState state = source.linkedState(2);
    EXPECT_FALSE(state.fitted);

    ImageViewport follower(QSizeF(6000, 4000), QSizeF(1224, 824));
    follower.applyLinkedState(state, 2);
    EXPECT_DOUBLE_EQ(follower.scale(), source.scale());
    expectNear(follower.offset(), source.offset(), 1e-6);
    EXPECT_FALSE(follower.isFitted());

    ImageViewport back = source;
    // A fitted state applied to a zoomed viewport makes it fitted again at the fit scale of 0.2.
    back.applyLinkedState(ImageViewport(QSizeF(6000, 4000), QSizeF(1224, 824)).linkedState(2), 2);
    EXPECT_TRUE(back.isFitted());
    EXPECT_DOUBLE_EQ(back.scale(), 0.2);
}

TEST(ImageViewportTest, InvalidStatesChangeNothing)
{
    ImageViewport viewport(QSizeF(6000, 4000), QSizeF(1224, 824));
    viewport.zoom(1, QPointF(100, 100), 1);
    const ImageViewport before = viewport;
    // Each state breaks one rule: x above 1, y below 0, a percentage of 0, a percentage above
    // 100000, a NaN position, or an infinite percentage.
    const LinkedViewportState states[] = {
        { 1.5, 0.5, 100, false },
        { 0.5, -0.01, 100, false },
        { 0.5, 0.5, 0, false },
        { 0.5, 0.5, 100000.5, false },
        { kNaN, 0.5, 100, true },
        { 0.5, 0.5, kInfinity, true },
    };
    for (const LinkedViewportState &state : states) {
        SCOPED_TRACE(testing::Message() << state.x << " " << state.y << " " << state.pixelPercentage);
        EXPECT_FALSE(state.valid());
        viewport.applyLinkedState(state, 1);
        EXPECT_EQ(viewport, before);
    }
    // The bounds themselves are accepted: 0 and 1 for position, and 100000 for the percentage.
    EXPECT_TRUE((LinkedViewportState { 0, 1, 100000, false }.valid()));
}

TEST(ImageViewportTest, LinkedStateRoundTripsThroughJsonAndNeedsEveryKey)
{
    const LinkedViewportState state { 0.25, 0.75, 123.5, false };
    const nlohmann::json json = toJson(state);
    // Compacting and then parsing must give back an equal state.
    EXPECT_EQ(linkedViewportStateFromJson(Json::parse(Json::compact(json))), state);

    for (const char *key : { "x", "y", "pixelPercentage", "fitted" }) {
        SCOPED_TRACE(key);
        nlohmann::json missing = json;
        missing.erase(key);
        EXPECT_THROW(linkedViewportStateFromJson(missing), TalvexError);
    }
    nlohmann::json wrongType = json;
    // fitted must be a JSON boolean, so the number 1 is refused.
    wrongType["fitted"] = 1;
    EXPECT_THROW(linkedViewportStateFromJson(wrongType), TalvexError);
    // Compacting JSON that holds NaN throws, so a non-finite state cannot be written.
    EXPECT_THROW(Json::compact(toJson(LinkedViewportState { kNaN, 0.5, 100, false })), TalvexError);
}

} // namespace
} // namespace Talvex
