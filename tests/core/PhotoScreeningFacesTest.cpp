// Photo screening's face and eye checks: the eye ratio, faces judged one by one, real and painted portraits, and
// the size rule for small faces.
#include <algorithm>
#include <cmath>
#include <limits>

#include <QDir>
#include <QFileInfo>
#include <QImage>

#include "PhotoScreening.h"
#include "PhotoScreeningTestSupport.h"
#include "TestSupport.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{
namespace
{

using namespace PhotoScreening;
using namespace PhotoScreening::Internal;
using namespace Test::Screening;

QString faceFixture()
{
    // The shared corpus; a Debian package (python3-skimage) ships the same photo, which the test script takes
    // out of the package file into the build's fixtures.
    const QString corpus = Talvex::Test::corpusDirectory();
    for (const QString &candidate : { corpus.isEmpty() ? QString() : corpus + u"/faces/astronaut.png"_s,
             QString(QString::fromUtf8(TALVEX_FIXTURE_DIRECTORY) + u"/faces/astronaut.png"_s),
             u"/usr/lib/python3/dist-packages/skimage/data/astronaut.png"_s }) {
        if (!candidate.isEmpty() && QFileInfo(candidate).isFile())
            return QDir::cleanPath(candidate);
    }
    return {};
}

// The portraits of the corpus, each named by the state of its subject's eyes; empty without the corpus.
QStringList corpusPortraits()
{
    const QString corpus = Talvex::Test::corpusDirectory();
    if (corpus.isEmpty())
        return {};
    QStringList portraits;
    for (const QFileInfo &file :
        QDir(corpus + u"/faces"_s).entryInfoList({ u"*_eyes_*.jpg"_s }, QDir::Files, QDir::Name))
        portraits << file.filePath();
    return portraits;
}

// A level eye of the landmark model's six points, `width` wide between its corners, whose lids stand `gap`
// apart (a share of the width) across the line through the corners, turned by `degrees` about its first corner.
std::vector<QPointF> eyeContour(double gap, double width = 20, double degrees = 0)
{
    const double half = gap * width / 2;
    std::vector<QPointF> points { { 0, 0 }, { width * 0.3, -half }, { width * 0.7, -half }, { width, 0 },
        { width * 0.7, half }, { width * 0.3, half } };
    const double turn = degrees * M_PI / 180;
    for (QPointF &point : points)
        point = QPointF(point.x() * std::cos(turn) - point.y() * std::sin(turn) + 100,
            point.x() * std::sin(turn) + point.y() * std::cos(turn) + 50);
    return points;
}

// Covers each eye, with a margin, in the skin tone found below it.
QImage paintEyesShut(const QImage &face)
{
    QImage painted = face.convertToFormat(QImage::Format_RGB32);
    const auto faces = faceLandmarks(face);
    if (!faces)
        return {};
    for (const FaceLandmarks &landmarks : *faces) {
        for (const auto &eye : { landmarks.leftEye, landmarks.rightEye }) {
            if (!eye || eye->empty())
                continue;
            const auto [left, right] = std::minmax_element(
                eye->begin(), eye->end(), [](const QPointF &a, const QPointF &b) { return a.x() < b.x(); });
            const auto [top, bottom] = std::minmax_element(
                eye->begin(), eye->end(), [](const QPointF &a, const QPointF &b) { return a.y() < b.y(); });
            const double width = right->x() - left->x();
            const QRgb skin = painted.pixel(
                int((left->x() + right->x()) / 2), std::min(painted.height() - 1, int(bottom->y() + width * 0.6)));
            const int marginX = int(width * 0.25);
            const int marginY = int(width * 0.35);
            for (int y = int(top->y()) - marginY; y <= int(bottom->y()) + marginY; ++y)
                for (int x = int(left->x()) - marginX; x <= int(right->x()) + marginX; ++x)
                    if (painted.valid(x, y))
                        painted.setPixel(x, y, skin);
        }
    }
    return painted;
}

double smallestEyeRatio(const QImage &image)
{
    const auto faces = faceLandmarks(image);
    double smallest = std::numeric_limits<double>::infinity();
    if (!faces)
        return smallest;
    for (const FaceLandmarks &face : *faces) {
        if (face.leftEye && ratio(*face.leftEye))
            smallest = std::min(smallest, *ratio(*face.leftEye));
        if (face.rightEye && ratio(*face.rightEye))
            smallest = std::min(smallest, *ratio(*face.rightEye));
    }
    return smallest;
}

QPointF eyesCentre(const FaceLandmarks &face)
{
    QPointF sum;
    qsizetype count = 0;
    for (const auto &eye : { face.leftEye, face.rightEye }) {
        for (const QPointF &point : eye.value_or(std::vector<QPointF> {})) {
            sum += point;
            ++count;
        }
    }
    return count == 0 ? QPointF(-1, -1) : sum / double(count);
}

// A group photo of small faces, already preview-sized (768 × 512) so that the sizes hold in the preview: the
// face photograph cut around its face, scaled so that the face is `faceWidth` pixels wide and tiled with
// every other tile mirrored. `tiles` receives the rectangle of each tile. Null when the photograph's face is
// not found.
QImage smallFaceGroup(const QImage &portrait, double faceWidth, std::vector<QRect> &tiles)
{
    const auto faces = faceLandmarks(portrait);
    if (!faces || faces->size() != 1 || !(*faces)[0].leftEye || !(*faces)[0].rightEye)
        return {};
    const FaceLandmarks &face = faces->front();
    const QPointF centre = eyesCentre(face);
    const double side = face.boxWidth * 2.4;
    const QRect cut = QRectF(centre.x() - side / 2, centre.y() - side * 0.4, side, side).toRect();
    const double scale = faceWidth / face.boxWidth;
    const int tileSide = int(std::lround(side * scale));
    const QImage tile = portrait.copy(cut.intersected(portrait.rect()))
                            .scaled(tileSide, tileSide, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                            .convertToFormat(QImage::Format_RGB32);
    QImage group(768, 512, QImage::Format_RGB32);
    group.fill(qRgb(118, 128, 112));
    tiles.clear();
    for (int y = 8; y + tileSide <= group.height(); y += tileSide + 8) {
        for (int x = 8; x + tileSide <= group.width(); x += tileSide + 8) {
            const QImage placed = tiles.size() % 2 == 0 ? tile : tile.mirrored(true, false);
            for (int row = 0; row < tileSide; ++row)
                std::copy_n(reinterpret_cast<const QRgb *>(placed.constScanLine(row)), tileSide,
                    reinterpret_cast<QRgb *>(group.scanLine(y + row)) + x);
            tiles.emplace_back(x, y, tileSide, tileSide);
        }
    }
    return group;
}

// ---- Faces ----------------------------------------------------------------------------------------------

TEST(PhotoScreeningEyes, RatioIsTheLidGapAcrossTheCornerLineLessTheModelsResidual)
{
    const double residual = kLandmarkLidResidual;
    // Tilted heads and eyes turned in the picture read the same as level ones.
    for (const double degrees : { 0.0, 12.0, -30.0, 90.0, 180.0 }) {
        SCOPED_TRACE(degrees);
        EXPECT_NEAR(*ratio(eyeContour(0.3, 20, degrees)), 0.3 - residual, 1e-9);
        EXPECT_NEAR(*ratio(eyeContour(0.3, 40, degrees)), 0.3 - residual, 1e-9);
    }
    // An outer corner set higher than the inner one adds nothing: only the lids' distance across the corner
    // line counts, where the height of the contour's bounding box would grow with the slant.
    std::vector<QPointF> slanted = eyeContour(0.3);
    slanted[3] += QPointF(0, -4);
    slanted[2] += QPointF(0, -4 * 0.7);
    slanted[4] += QPointF(0, -4 * 0.7);
    slanted[1] += QPointF(0, -4 * 0.3);
    slanted[5] += QPointF(0, -4 * 0.3);
    // The lids' lines stand 6 pixels apart upright, 6 × 20 / √416 across, over a width of √416.
    EXPECT_NEAR(*ratio(slanted), 6.0 * 20 / 416 - residual, 1e-9);
    // Lids as close as the model leaves those of a shut eye, or closer, or crossed, read 0.
    EXPECT_NEAR(*ratio(eyeContour(residual)), 0, 1e-9);
    EXPECT_DOUBLE_EQ(*ratio(eyeContour(residual / 2)), 0);
    EXPECT_DOUBLE_EQ(*ratio(eyeContour(-0.1)), 0);
    // Corners 8 pixels apart are enough; closer, or a contour of another count of points, gives no measure.
    EXPECT_TRUE(ratio(eyeContour(0.3, 8)));
    EXPECT_FALSE(ratio(eyeContour(0.3, 7.9)));
    std::vector<QPointF> five = eyeContour(0.3);
    five.pop_back();
    EXPECT_FALSE(ratio(five));
    EXPECT_FALSE(ratio({ { 0, 0 }, { 20, 0 }, { 10, 5 } }));
    EXPECT_FALSE(ratio({}));
}

TEST(PhotoScreeningEyes, FacesAreJudgedOneByOne)
{
    const std::vector<QPointF> open = eyeContour(0.3);
    const std::vector<QPointF> shut = eyeContour(0.1);
    const std::vector<QPointF> exact = eyeContour(0.2);
    const std::vector<QPointF> narrow = eyeContour(0.3, 7);
    const std::vector<QPointF> few { { 0, 0 }, { 20, 0 }, { 10, 5 } };
    struct Case {
        const char *name;
        std::vector<FaceLandmarks> faces;
        EyeFindings expected;
    };
    const Case cases[] = {
        { "no face", {}, { false, false } },
        { "open", { { 80, open, open } }, { false, false } },
        { "one eye shut", { { 80, open, shut } }, { true, false } },
        { "ratio equal to the threshold", { { 80, exact, exact } }, { false, false } },
        { "face 79 wide", { { 79, shut, shut } }, { false, true } },
        { "no left eye", { { 120, std::nullopt, shut } }, { false, true } },
        { "no right eye", { { 120, shut, std::nullopt } }, { false, true } },
        { "narrow left eye", { { 120, narrow, shut } }, { false, true } },
        { "right eye with three points", { { 120, open, few } }, { false, true } },
        { "shut and small", { { 120, shut, open }, { 40, open, open } }, { true, true } },
        { "open then shut", { { 120, open, open }, { 120, shut, shut } }, { true, false } },
    };
    // The threshold the exact eye meets, as the arithmetic gives it.
    const double threshold = *ratio(exact);
    ASSERT_NEAR(threshold, 0.2 - kLandmarkLidResidual, 1e-9);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(judgeFaces(c.faces, threshold), c.expected);
    }
}

TEST_F(PhotoScreeningTest, PictureWithoutFacesIsJudgedComplete)
{
    if (!QFileInfo(landmarkModelPath()).isFile())
        GTEST_SKIP() << "the landmark model is not installed";
    const QString file = saveImage(u"texture.jpg"_s, texturedPhoto(900, 600, 5));
    EXPECT_EQ(eyeHint(preview(file), 0.12), (EyeFindings { false, false }));
}

TEST_F(PhotoScreeningTest, OpenEyesPassAndEyesPaintedShutAreFlagged)
{
    const QString fixture = faceFixture();
    if (fixture.isEmpty() || !QFileInfo(landmarkModelPath()).isFile())
        GTEST_SKIP() << "no face photograph or no landmark model on this machine";
    const QImage open = preview(fixture);
    ASSERT_FALSE(open.isNull());
    const auto faces = faceLandmarks(open);
    ASSERT_TRUE(faces);
    ASSERT_GE(faces->size(), 1u);

    const auto openAnalysis = analyse(fixture, Settings {});
    ASSERT_TRUE(openAnalysis);
    EXPECT_FALSE(openAnalysis->hint.blinkHint);
    EXPECT_FALSE(openAnalysis->hint.faceAnalysisIncomplete);

    const QString shutFile = saveImage(u"shut.png"_s, paintEyesShut(open));
    const double openRatio = smallestEyeRatio(open);
    const double shutRatio = smallestEyeRatio(preview(shutFile));
    EXPECT_LT(shutRatio, openRatio - 0.05) << "open " << openRatio << ", painted " << shutRatio;

    // Eyes painted over with skin are shut to the measure as well: flagged with the default settings, while the
    // photograph itself is not.
    const auto shutAnalysis = analyse(shutFile, Settings {});
    ASSERT_TRUE(shutAnalysis);
    EXPECT_TRUE(shutAnalysis->hint.blinkHint) << "painted " << shutRatio;
    EXPECT_EQ(shutAnalysis->hint.summary().contains(u"疑似闭眼：请查看人物眼部"_s), true);

    Settings noEyes;
    noEyes.blink = false;
    const auto unchecked = analyse(shutFile, noEyes);
    ASSERT_TRUE(unchecked);
    EXPECT_FALSE(unchecked->hint.blinkHint);
    EXPECT_FALSE(unchecked->hint.faceAnalysisIncomplete);
}

// The portraits of the corpus, three people each photographed with open and with shut eyes: with the default
// settings every shut pair is flagged and no open one, and every face is large enough to be judged.
TEST_F(PhotoScreeningTest, RealPortraitsAreFlaggedByTheStateOfTheirEyes)
{
    const QStringList portraits = corpusPortraits();
    if (portraits.isEmpty() || !QFileInfo(landmarkModelPath()).isFile())
        GTEST_SKIP() << "no corpus portraits or no landmark model on this machine";
    ASSERT_EQ(portraits.size(), 6);
    for (const QString &portrait : portraits) {
        const bool shut = portrait.endsWith(u"_eyes_closed.jpg"_s);
        SCOPED_TRACE(
            portrait.toStdString() + " smallest eye measure " + std::to_string(smallestEyeRatio(preview(portrait))));
        const auto analysis = analyse(portrait, Settings {});
        ASSERT_TRUE(analysis);
        EXPECT_EQ(analysis->hint.blinkHint, shut);
        EXPECT_FALSE(analysis->hint.faceAnalysisIncomplete);
    }
    // Reduced to 691 × 343, the blurred webcam portrait's shut eyes read 0.13 in the landmark model's first answer;
    // near the threshold the mean of its five answers decides, and they are flagged.
    const auto webcam = std::find_if(portraits.begin(), portraits.end(),
        [](const QString &portrait) { return portrait.endsWith(u"ttl2132_eyes_closed.jpg"_s); });
    ASSERT_NE(webcam, portraits.end());
    const QString reduced = saveImage(u"webcam-reduced.png"_s,
        preview(*webcam).scaled(691, 343, Qt::IgnoreAspectRatio, Qt::SmoothTransformation), "PNG");
    const auto analysis = analyse(reduced, Settings {});
    ASSERT_TRUE(analysis);
    EXPECT_TRUE(analysis->hint.blinkHint) << smallestEyeRatio(preview(reduced));
    EXPECT_FALSE(analysis->hint.faceAnalysisIncomplete);
}

// The detector's box is square and follows the face's height, so on a broad face it ends inside the cheeks; the
// 80-pixel rule counts the face's full extent, the landmarks' jaw line included. Portraits widened by a seventh and
// by three tenths keep a detector box of 73 pixels while their faces span more than 80, and are judged.
TEST_F(PhotoScreeningTest, FaceIsMeasuredOnItsFullExtentRatherThanTheDetectorsBox)
{
    const QString astronaut = faceFixture();
    if (astronaut.isEmpty() || !QFileInfo(landmarkModelPath()).isFile())
        GTEST_SKIP() << "no face photograph or no landmark model on this machine";
    struct Case {
        QString photo;
        QSize size;
        bool shut;
    };
    std::vector<Case> cases { { astronaut, QSize(457, 397), false } };
    for (const QString &portrait : corpusPortraits())
        if (portrait.endsWith(u"ttl2132_eyes_closed.jpg"_s))
            cases.push_back({ portrait, QSize(492, 188), true });
    for (const Case &c : cases) {
        SCOPED_TRACE(c.photo.toStdString());
        const QString file = saveImage(QFileInfo(c.photo).completeBaseName() + u"-wide.png"_s,
            preview(c.photo).scaled(c.size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation), "PNG");
        const auto faces = faceLandmarks(preview(file));
        ASSERT_TRUE(faces);
        ASSERT_EQ(faces->size(), 1u);
        EXPECT_GE(faces->front().boxWidth, 80);
        EXPECT_LT(faces->front().boxWidth, 100);
        const auto analysis = analyse(file, Settings {});
        ASSERT_TRUE(analysis);
        EXPECT_FALSE(analysis->hint.faceAnalysisIncomplete);
        EXPECT_EQ(analysis->hint.blinkHint, c.shut);
    }
}

TEST_F(PhotoScreeningTest, SmallFacesOfAGroupAreFoundAndLeftUnjudged)
{
    const QString fixture = faceFixture();
    if (fixture.isEmpty() || !QFileInfo(landmarkModelPath()).isFile())
        GTEST_SKIP() << "no face photograph or no landmark model on this machine";
    const QImage portrait = preview(fixture);
    ASSERT_FALSE(portrait.isNull());
    // Below about 52 pixels the detector's own scale no longer finds a face at all.
    for (const double width : { 42.0, 46.0, 50.0 }) {
        SCOPED_TRACE(width);
        std::vector<QRect> tiles;
        const QString file
            = saveImage(u"group-%1.png"_s.arg(int(width)), smallFaceGroup(portrait, width, tiles), "PNG");
        ASSERT_GE(tiles.size(), 6u);

        const auto faces = faceLandmarks(preview(file));
        ASSERT_TRUE(faces);
        std::vector<int> found(tiles.size(), 0);
        for (const FaceLandmarks &face : *faces) {
            EXPECT_LT(face.boxWidth, 80);
            EXPECT_GT(face.boxWidth, width * 0.7);
            const QPoint centre = eyesCentre(face).toPoint();
            const auto tile = std::find_if(
                tiles.begin(), tiles.end(), [&centre](const QRect &rect) { return rect.contains(centre); });
            ASSERT_NE(tile, tiles.end()) << "a face outside every tile at " << centre.x() << "," << centre.y();
            ++found[size_t(tile - tiles.begin())];
        }
        EXPECT_EQ(found, std::vector<int>(tiles.size(), 1));

        const auto analysis = analyse(file, Settings {});
        ASSERT_TRUE(analysis);
        EXPECT_TRUE(analysis->hint.faceAnalysisIncomplete);
        EXPECT_FALSE(analysis->hint.blinkHint);
        EXPECT_EQ(analysis->hint.summary(), u"部分人脸眼部无法判断"_s);
    }
}

TEST_F(PhotoScreeningTest, LargeFaceIsStillMeasuredBesideSmallOnes)
{
    const QString fixture = faceFixture();
    if (fixture.isEmpty() || !QFileInfo(landmarkModelPath()).isFile())
        GTEST_SKIP() << "no face photograph or no landmark model on this machine";
    const QImage portrait = preview(fixture);
    std::vector<QRect> tiles;
    QImage group = smallFaceGroup(portrait, 46, tiles);
    ASSERT_FALSE(group.isNull());
    // The portrait itself, its face measured on its own, over the right part of the group.
    const int left = group.width() - portrait.width();
    for (int row = 0; row < portrait.height(); ++row)
        std::copy_n(reinterpret_cast<const QRgb *>(portrait.convertToFormat(QImage::Format_RGB32).constScanLine(row)),
            portrait.width(), reinterpret_cast<QRgb *>(group.scanLine(row)) + left);
    const QString file = saveImage(u"mixed.png"_s, group, "PNG");

    const auto faces = faceLandmarks(preview(file));
    ASSERT_TRUE(faces);
    const auto large
        = std::count_if(faces->begin(), faces->end(), [](const FaceLandmarks &face) { return face.boxWidth >= 80; });
    EXPECT_EQ(large, 1);
    EXPECT_GE(faces->size(), 3u);
    EXPECT_EQ(judgeFaces(*faces, 0.12), (EyeFindings { false, true }));

    const auto plain = analyse(file, Settings {});
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->hint.blinkHint);
    EXPECT_TRUE(plain->hint.faceAnalysisIncomplete);
    // Only a measured face can blink: with a threshold above any open eye's ratio the large face does.
    Settings anyEye;
    anyEye.eyeThreshold = 1.0;
    const auto analysis = analyse(file, anyEye);
    ASSERT_TRUE(analysis);
    EXPECT_TRUE(analysis->hint.blinkHint);
    EXPECT_TRUE(analysis->hint.faceAnalysisIncomplete);
}

} // namespace
} // namespace Talvex
