/*
 * Tests how ScreenshotDetection decides whether an image is a screenshot, and how mediaCategory
 * and the MediaCategory helpers use that decision. Evidence can come from the file name, from a
 * capture attribute holding a property list, or from text and software fields of the image
 * properties. These properties are either passed in or read from the file. The tests show that a
 * name match wins over the attribute, and the attribute wins over the properties. Every test works
 * in TempDirTest's temporary folder through path() and writeFile().
 */
#include "ScreenshotDetection.h"

#include <plist/plist.h>
#include <sys/stat.h>

#include "MediaFixtures.h"
#include "TestSupport.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{
namespace
{

namespace Fixtures = Test::Fixtures;

// The metadata classification returns for a decided "no"; a decided "yes" differs only in the flag
// and the added evidence label.
Metadata notScreenshot() { return { { u"screenCapture"_s, u"false"_s }, { u"screenCaptureVersion"_s, u"1"_s } }; }

// The expected metadata for a positive result; the evidence label names which source decided, so a
// wrong precedence shows up as a wrong label.
Metadata screenshot(const QString &evidence)
{
    return { { u"screenCapture"_s, u"true"_s }, { u"screenCaptureVersion"_s, u"1"_s },
        { u"screenCaptureEvidence"_s, evidence } };
}

void setCaptureAttribute(const QString &path, const QByteArray &bytes)
{
    // A fatal assertion here returns only from this helper, so the calling test goes on after a
    // failed attribute write.
    ASSERT_TRUE(Fixtures::setAttribute(path, ScreenshotDetection::kCaptureAttribute, bytes));
}

class ScreenshotDetectionTest : public Test::TempDirTest
{
};

// Only the file name's last component is matched: the word must start it, case and separators
// vary, and the extension must be a raster one, so the folder "Screenshot 1" in the last case
// counts for nothing.
TEST_F(ScreenshotDetectionTest, NamePatternNeedsTheWordAtTheStartAndARasterExtension)
{
    const std::pair<const char16_t *, bool> cases[] = {
        { u"/a/Screenshot 2024-05-01 at 10.00.00.png", true },
        { u"/a/screenshot.PNG", true },
        { u"/a/SCREEN-SHOT_1.heic", true },
        { u"/a/Screen Capture(2).jpg", true },
        { u"/a/截屏2024.jpg", true },
        { u"/a/屏幕快照 1.tiff", true },
        { u"/a/スクリーンショット.jpeg", true },
        { u"/a/screenshot7.heif", true },
        { u"/a/Screenshots.png", false },
        { u"/a/my_screenshot.png", false },
        { u"/a/Screenshot.dng", false },
        { u"/a/Screenshot.cr3", false },
        { u"/a/Screenshot", false },
        { u"/Screenshot 1/IMG_1.jpg", false },
    };
    // Streaming the path makes a failure name its case, since the loop runs without a scoped
    // trace.
    for (const auto &[path, expected] : cases)
        EXPECT_EQ(ScreenshotDetection::hasScreenshotName(QString::fromUtf16(path)), expected)
            << QString::fromUtf16(path).toStdString();
}

// Unlike the missing PNG further below, which gives nullopt, a non-raster extension yields a
// definite "no" without touching the file.
TEST_F(ScreenshotDetectionTest, NonRasterFilesAreNeverScreenshotsAndAreNotRead)
{
    // Neither file exists: nothing is read for them.
    EXPECT_EQ(ScreenshotDetection::classification(path(u"Screenshot.dng"_s)), notScreenshot());
    EXPECT_EQ(ScreenshotDetection::classification(path(u"Screenshot.cr3"_s)), notScreenshot());
}

TEST_F(ScreenshotDetectionTest, PropertyEvidenceFromCommentsAndSoftware)
{
    struct Case {
        const char *name;
        ImageProperties properties;
        std::optional<QString> evidence;
    };
    // The member pointer picks which property map (TIFF, EXIF or PNG) receives the single key, so
    // each case sets exactly one field.
    const auto with = [](QVariantMap ImageProperties::*map, const QString &key, const QVariant &value) {
        ImageProperties properties;
        (properties.*map).insert(key, value);
        return properties;
    };
    // Description and comment texts count only when they are the marker itself once surrounding
    // whitespace is dropped, while software counts when its name appears inside the text; a value
    // that is not text is ignored.
    const Case cases[] = {
        { "description padded with a line break and a space",
            with(&ImageProperties::tiff, u"ImageDescription"_s, u"\nScreenshot "_s), u"图像截图标记"_s },
        { "description that only mentions it",
            with(&ImageProperties::tiff, u"ImageDescription"_s, u"Screenshot of the menu bar"_s), std::nullopt },
        { "user comment", with(&ImageProperties::exif, u"UserComment"_s, u"Screen Capture"_s), u"图像截图标记"_s },
        { "PNG description", with(&ImageProperties::png, u"Description"_s, u"截屏"_s), u"图像截图标记"_s },
        { "PNG comment", with(&ImageProperties::png, u"Comment"_s, u" 螢幕截圖\t"_s), u"图像截图标记"_s },
        { "PNG software", with(&ImageProperties::png, u"Software"_s, u"Snipaste 2.0"_s), u"截图软件标记"_s },
        { "TIFF software", with(&ImageProperties::tiff, u"Software"_s, u"GNOME-Screenshot 43"_s), u"截图软件标记"_s },
        { "software that is no text", with(&ImageProperties::tiff, u"Software"_s, QVariant(qint64(7))), std::nullopt },
        { "ordinary software", with(&ImageProperties::tiff, u"Software"_s, u"Adobe Lightroom"_s), std::nullopt },
        { "nothing", ImageProperties {}, std::nullopt },
    };
    for (const Case &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // A case with no evidence expects the plain "no" metadata.
        const Metadata expected = testCase.evidence ? screenshot(*testCase.evidence) : notScreenshot();
        // The file does not exist, so with a non-matching name the outcome rests on the given
        // properties alone.
        EXPECT_EQ(ScreenshotDetection::classification(path(u"IMG_1.jpg"_s), &testCase.properties), expected);
    }
}

TEST_F(ScreenshotDetectionTest, CaptureAttributeAcceptsTrueValuesOnly)
{
    // The three true-meaning values come first; the check at i < 3 below depends on this order.
    const std::pair<const char *, QByteArray> cases[] = {
        { "Boolean true", Fixtures::propertyList(plist_new_bool(1)) },
        { "number 1", Fixtures::propertyList(plist_new_uint(1)) },
        { "text YES", Fixtures::propertyList(plist_new_string("YES")) },
        { "Boolean false", Fixtures::propertyList(plist_new_bool(0)) },
        { "number 0", Fixtures::propertyList(plist_new_uint(0)) },
        { "text no", Fixtures::propertyList(plist_new_string("no")) },
        { "empty attribute", QByteArray() },
        { "no property list", QByteArray("true") },
    };
    // Empty properties are passed so the file's contents ("x") are not parsed and only the
    // attribute can decide.
    const ImageProperties none;
    for (qsizetype i = 0; i < qsizetype(std::size(cases)); ++i) {
        SCOPED_TRACE(cases[i].first);
        // A separate file per case keeps one case's attribute from leaking into the next.
        const QString file = writeFile(u"IMG_%1.jpg"_s.arg(i), "x");
        setCaptureAttribute(file, cases[i].second);
        const Metadata expected = i < 3 ? screenshot(u"系统截图标记"_s) : notScreenshot();
        EXPECT_EQ(ScreenshotDetection::classification(file, &none), expected);
    }
}

TEST_F(ScreenshotDetectionTest, CaptureAttributeWithANulInItsTextIsNoEvidence)
{
    // A property-list text holding a NUL is damaged; reading it must not end the process.
    const std::pair<const char *, QByteArray> cases[] = {
        { "UTF-16 text", Fixtures::handWrittenTextPropertyList(u"是\0"_s, true, false) },
        { "UTF-16 yes", Fixtures::handWrittenTextPropertyList(u"yes\0"_s, true, false) },
    };
    const ImageProperties none;
    // Each damaged text must give a plain "no", not nullopt and not a crash.
    for (qsizetype i = 0; i < qsizetype(std::size(cases)); ++i) {
        SCOPED_TRACE(cases[i].first);
        const QString file = writeFile(u"IMG_%1.jpg"_s.arg(i), "x");
        setCaptureAttribute(file, cases[i].second);
        EXPECT_EQ(ScreenshotDetection::classification(file, &none), notScreenshot());
    }
    // The hand-made form without the NUL is evidence.
    const QString file = writeFile(u"IMG_sound.jpg"_s, "x");
    // The same hand-made form without the NUL is accepted, which shows the NUL alone caused the
    // rejections above.
    setCaptureAttribute(file, Fixtures::handWrittenTextPropertyList(u"YES"_s, true, false));
    EXPECT_EQ(ScreenshotDetection::classification(file, &none), screenshot(u"系统截图标记"_s));
}

TEST_F(ScreenshotDetectionTest, NameDecidesBeforeAttributeAndProperties)
{
    // This file carries all three kinds of evidence, and the name label is expected.
    const QString file = writeFile(u"Screenshot 1.png"_s, "x");
    setCaptureAttribute(file, Fixtures::propertyList(plist_new_bool(1)));
    ImageProperties properties;
    properties.png.insert(u"Software"_s, u"Snipaste"_s);
    EXPECT_EQ(ScreenshotDetection::classification(file, &properties), screenshot(u"截图文件名"_s));

    // Without a matching name, the attribute label wins over the PNG software field, which is
    // still set in properties.
    const QString marked = writeFile(u"IMG_2.png"_s, "x");
    setCaptureAttribute(marked, Fixtures::propertyList(plist_new_bool(1)));
    EXPECT_EQ(ScreenshotDetection::classification(marked, &properties), screenshot(u"系统截图标记"_s));
}

// With no properties passed, classification parses the file itself; these cases cover three PNG
// text encodings, a JPEG description written by exiftool, and a TIFF with no marker.
TEST_F(ScreenshotDetectionTest, ReadsPropertiesOfTheFileWhenNoneAreGiven)
{
    // Qt writes short Latin-1 texts as tEXt, long ones as zTXt and other texts as iTXt.
    const QString plain = path(u"plain.png"_s);
    ASSERT_TRUE(Fixtures::writeImage(plain, 8, 8, { { u"Software"_s, u"Snipaste"_s } }));
    EXPECT_EQ(ScreenshotDetection::classification(plain), screenshot(u"截图软件标记"_s));

    const QString compressed = path(u"compressed.png"_s);
    ASSERT_TRUE(Fixtures::writeImage(
        compressed, 8, 8, { { u"Software"_s, u"Greenshot - a free screenshot tool for productivity and more"_s } }));
    EXPECT_EQ(ScreenshotDetection::classification(compressed), screenshot(u"截图软件标记"_s));

    const QString international = path(u"international.png"_s);
    ASSERT_TRUE(Fixtures::writeImage(international, 8, 8, { { u"Comment"_s, u"屏幕截图"_s } }));
    EXPECT_EQ(ScreenshotDetection::classification(international), screenshot(u"图像截图标记"_s));

    const QString described = path(u"described.jpg"_s);
    ASSERT_TRUE(Fixtures::writeImage(described, 8, 8));
    ASSERT_TRUE(Fixtures::exiftool({ u"-ImageDescription=Screen Shot"_s, described }));
    EXPECT_EQ(ScreenshotDetection::classification(described), screenshot(u"图像截图标记"_s));

    const QString ordinary = path(u"ordinary.tif"_s);
    ASSERT_TRUE(Fixtures::writeImage(ordinary, 8, 8));
    EXPECT_EQ(ScreenshotDetection::classification(ordinary), notScreenshot());
}

TEST_F(ScreenshotDetectionTest, UnreadableImageWithoutPropertiesGivesNoClassification)
{
    // An unparsable image with a non-matching name gives nullopt, meaning undecided, which is
    // distinct from a decided "no".
    EXPECT_EQ(ScreenshotDetection::classification(writeFile(u"IMG_1.jpg"_s, "not an image")), std::nullopt);
    EXPECT_EQ(ScreenshotDetection::classification(path(u"missing.png"_s)), std::nullopt);
    // A FIFO opened for reading without a writer would block, so the nullopt here also shows that
    // classification returns instead of waiting on it.
    ASSERT_EQ(::mkfifo(path(u"pipe.png"_s).toUtf8().constData(), 0644), 0);
    EXPECT_EQ(ScreenshotDetection::classification(path(u"pipe.png"_s)), std::nullopt);
    // The name alone decides without opening the file.
    EXPECT_EQ(ScreenshotDetection::classification(path(u"Screenshot 3.png"_s)), screenshot(u"截图文件名"_s));
}

TEST_F(ScreenshotDetectionTest, CategoryOfAnAsset)
{
    struct Case {
        const char16_t *path;
        MediaKind kind;
        const char16_t *screenCapture;
        MediaCategory expected;
    };
    // The name rule applies only to raster extensions, so "Screenshot 1.dng" stays a Photo. A
    // stored screenCapture of exactly "true" marks any photo, DNG included, while "TRUE" does not.
    // A video stays Video even when flagged.
    const Case cases[] = {
        { u"/a/Screenshot 1.png", MediaKind::Photo, u"false", MediaCategory::Screenshot },
        { u"/a/IMG_1.png", MediaKind::Photo, u"true", MediaCategory::Screenshot },
        { u"/a/IMG_1.png", MediaKind::Photo, u"TRUE", MediaCategory::Photo },
        { u"/a/Screenshot 1.dng", MediaKind::Photo, nullptr, MediaCategory::Photo },
        { u"/a/IMG_1.dng", MediaKind::Photo, u"true", MediaCategory::Screenshot },
        { u"/a/Screenshot 1.mov", MediaKind::Video, u"true", MediaCategory::Video },
        { u"/a/a.mp3", MediaKind::Audio, nullptr, MediaCategory::Audio },
        { u"/a/a.pdf", MediaKind::Document, nullptr, MediaCategory::Document },
    };
    for (const Case &testCase : cases) {
        Asset asset;
        asset.path = QString::fromUtf16(testCase.path);
        asset.kind = testCase.kind;
        // A null screenCapture leaves the key absent, which is a different case from the text
        // "false".
        if (testCase.screenCapture)
            asset.metadata.insert(u"screenCapture"_s, QString::fromUtf16(testCase.screenCapture));
        EXPECT_EQ(mediaCategory(asset), testCase.expected) << asset.path.toStdString();
    }
}

TEST_F(ScreenshotDetectionTest, CategoryRawValuesAndTitles)
{
    // allCases must give the categories in this order, because titles are matched to them by
    // index.
    const std::array<MediaCategory, 5> order { MediaCategory::Photo, MediaCategory::Screenshot, MediaCategory::Video,
        MediaCategory::Audio, MediaCategory::Document };
    const auto cases = allCases<MediaCategory>();
    ASSERT_EQ(cases.size(), order.size());
    EXPECT_TRUE(std::equal(cases.begin(), cases.end(), order.begin()));
    const QStringList titles { u"照片"_s, u"屏幕截图"_s, u"视频"_s, u"音乐"_s, u"文档"_s };
    for (size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(title(order[i]), titles.at(qsizetype(i)));
        // Each raw value must round-trip through fromRaw back to its category.
        EXPECT_EQ(fromRaw<MediaCategory>(rawValue(order[i])), order[i]);
    }
    EXPECT_EQ(rawValue(MediaCategory::Screenshot), u"screenshot"_s);
    // fromRaw matches case exactly and rejects the empty string.
    EXPECT_EQ(fromRaw<MediaCategory>(u"Photo"), std::nullopt);
    EXPECT_EQ(fromRaw<MediaCategory>(u""), std::nullopt);
}

} // namespace
} // namespace Talvex
