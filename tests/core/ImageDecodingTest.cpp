#include "ImageDecoding.h"

#include <array>
#include <atomic>
#include <chrono>
#include <thread>

#include <QBuffer>
#include <QColorSpace>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "MediaFixtures.h"
#include "RatingMetadataWriter.h"
#include "TestSupport.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{
namespace
{

using namespace ImageDecoding;
namespace Fixtures = Test::Fixtures;

// The tool's own time limit is what a photo being shown can wait; a busy machine may take longer to run it. A test of
// what the tool gives waits for it, however long it takes.
const PreviewLimits kUnhurried { .timeout = std::chrono::milliseconds(Test::kEventWaitMs) };

// Four flat quadrants, so every turn and mirror of the picture is told apart by its corners.
QImage quadrants(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const bool right = x >= width / 2;
            const bool bottom = y >= height / 2;
            image.setPixel(x, y,
                right ? (bottom ? qRgb(0, 0, 255) : qRgb(0, 255, 0))
                      : (bottom ? qRgb(255, 255, 255) : qRgb(255, 0, 0)));
        }
    return image;
}

class ImageDecodingTest : public Test::TempDirTest
{
protected:
    QString save(const QString &relative, const QImage &image, const char *format = nullptr)
    {
        const QString file = path(relative);
        QDir().mkpath(QFileInfo(file).absolutePath());
        EXPECT_TRUE(image.save(file, format, 100)) << file.toStdString();
        return file;
    }

    /// A perl script standing in for ExifTool: it appends its arguments to "calls.log", then runs `body`.
    QString tool(const QByteArray &body)
    {
        return writeFile(u"tool.pl"_s,
            "open(my $log, '>>', '" + path(u"calls.log"_s).toUtf8()
                + "');\n"
                  "print $log join('|', @ARGV), \"|\", ($ENV{PERL5OPT} // 'clean'), \"\\n\";\nclose($log);\n"
                  "binmode(STDOUT);\nmy $tag = $ARGV[3];\n"
                + body);
    }
    QStringList calls() const
    {
        QFile log(path(u"calls.log"_s));
        if (!log.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(log.readAll()).split(u'\n', Qt::SkipEmptyParts);
    }
};

TEST(ImageDecodingGeometry, BoundedSizesKeepTheAspectAndNeverEnlarge)
{
    struct Case {
        QSize size;
        int maxSide;
        QSize expected;
    };
    const Case cases[] = {
        { QSize(6000, 4000), 300, QSize(300, 200) },
        { QSize(4000, 6000), 300, QSize(200, 300) },
        { QSize(200, 100), 300, QSize(200, 100) },
        { QSize(300, 300), 300, QSize(300, 300) },
        { QSize(10000, 3), 300, QSize(300, 1) },
        { QSize(6000, 4000), 0, QSize(6000, 4000) },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.size.width() << "x" << c.size.height() << " to " << c.maxSide);
        EXPECT_EQ(boundedSize(c.size, c.maxSide), c.expected);
    }
}

TEST_F(ImageDecodingTest, OrientationsMatchWhatQtReadsFromExif)
{
    // Our own turning (used for RAW files and tool previews) must agree with Qt's reading of the same tag.
    for (int orientation = 1; orientation <= 8; ++orientation) {
        SCOPED_TRACE(orientation);
        const QString file = save(u"o%1.jpg"_s.arg(orientation), quadrants(64, 32));
        ASSERT_TRUE(Fixtures::exiftool({ u"-Orientation#=%1"_s.arg(orientation), file }));
        const QImage upright = readImage(file, 0, true);
        const QImage stored = readImage(file, 0, false);
        ASSERT_FALSE(stored.isNull());
        EXPECT_EQ(oriented(stored, orientation), upright);
        EXPECT_EQ(upright.size(), orientation >= 5 ? QSize(32, 64) : QSize(64, 32));
    }
}

TEST_F(ImageDecodingTest, ReaderScalesWhileDecodingAndAppliesTheOrientationWhenAsked)
{
    const QString file = save(u"big.jpg"_s, quadrants(1200, 800));
    ASSERT_TRUE(Fixtures::exiftool({ u"-Orientation#=6"_s, file }));
    EXPECT_EQ(readImage(file, 300, true).size(), QSize(200, 300));
    EXPECT_EQ(readImage(file, 300, false).size(), QSize(300, 200));
    EXPECT_EQ(readImage(Fixtures::readAll(file), 600, true).size(), QSize(400, 600));
    EXPECT_EQ(readImage(file, 0, true).size(), QSize(800, 1200));
}

TEST_F(ImageDecodingTest, ReadStoppedOnTheWayYieldsNothingAndReadsNoFurther)
{
    // Noise keeps the file large, so the reader asks for it in many pieces.
    QImage noisy(1600, 1200, QImage::Format_RGB32);
    quint32 state = 12345;
    for (int y = 0; y < noisy.height(); ++y)
        for (int x = 0; x < noisy.width(); ++x) {
            state = state * 1664525u + 1013904223u;
            noisy.setPixel(x, y, qRgb(int(state >> 24), int(state >> 16) & 255, int(state >> 8) & 255));
        }
    const QString file = save(u"noisy.jpg"_s, noisy);
    int asked = 0;
    const QImage whole = readImage(file, 0, true, [&asked] {
        ++asked;
        return false;
    });
    EXPECT_EQ(whole, readImage(file, 0));
    EXPECT_GT(asked, 10);

    asked = 0;
    EXPECT_TRUE(readImage(file, 0, true, [&asked] { return ++asked > 3; }).isNull());
    // Asked until it said stop, never after.
    EXPECT_EQ(asked, 4);
}

TEST_F(ImageDecodingTest, DisplayImagesArePremultipliedSrgb)
{
    QImage wide(8, 8, QImage::Format_RGB32);
    wide.fill(qRgb(100, 150, 200));
    wide.setColorSpace(QColorSpace(QColorSpace::AdobeRgb));
    const QImage shown = displayImage(wide);
    EXPECT_EQ(shown.format(), QImage::Format_ARGB32_Premultiplied);
    EXPECT_EQ(shown.colorSpace(), QColorSpace(QColorSpace::SRgb));
    // The same colour written in sRGB numbers: greener and less saturated numbers differ.
    EXPECT_NE(shown.pixel(3, 3), wide.pixel(3, 3));
    QImage plain = wide;
    plain.setColorSpace(QColorSpace(QColorSpace::SRgb));
    EXPECT_EQ(displayImage(plain).pixel(3, 3), plain.pixel(3, 3));

    const QImage grey = displayImage(QImage(4, 4, QImage::Format_Grayscale8));
    EXPECT_EQ(grey.format(), QImage::Format_ARGB32_Premultiplied);
    EXPECT_TRUE(displayImage(QImage()).isNull());
}

TEST_F(ImageDecodingTest, RawFilesGiveThumbnailOrientationAndDevelopedData)
{
    const QString file = writeFile(u"shot.dng"_s, Fixtures::makeDng(QSize(1200, 900), 30000, 6, QSize(640, 480), 255));
    RawFile raw(file);
    ASSERT_TRUE(raw.isOpen());
    EXPECT_EQ(raw.orientation(), 6);
    const QImage thumbnail = raw.thumbnail(300);
    EXPECT_EQ(thumbnail.size(), QSize(225, 300));
    EXPECT_EQ(qRed(thumbnail.pixel(100, 100)), 255);
    EXPECT_EQ(raw.develop(0, false).size(), QSize(900, 1200));

    RawFile bare(writeFile(u"bare.dng"_s, Fixtures::makeDng(QSize(1200, 900), 30000, 1)));
    EXPECT_TRUE(bare.thumbnail(0).isNull());
    EXPECT_EQ(bare.develop(400, true).size(), QSize(400, 300));

    RawFile text(writeFile(u"text.nef"_s, "not a raw file"));
    EXPECT_FALSE(text.isOpen());
    EXPECT_TRUE(text.thumbnail(0).isNull());
    EXPECT_TRUE(text.develop(0, false).isNull());
    EXPECT_EQ(text.orientation(), 1);
}

TEST_F(ImageDecodingTest, RawFileCutShortDoesNotDevelop)
{
    // A copy that broke off: LibRaw unpacks what is there and may leave the rest black, at the picture's full size.
    const QByteArray plain = Fixtures::makeDng(QSize(1200, 900), 30000, 1, QSize(640, 480), 255);
    const qsizetype plainData = qsizetype(1200) * 900 * 6;
    const Fixtures::TiledDng tiled = Fixtures::makeLosslessDng(QSize(1200, 900), 30000, 256);
    ASSERT_EQ(tiled.tileOffsets.size(), 20);
    // A fault in the first tile: LibRaw reports it and decodes on, and so does a photo viewer.
    QByteArray damaged = tiled.bytes;
    damaged.replace(tiled.tileOffsets.first() + 4000, 2, QByteArray("\xff\x01", 2));
    for (const QByteArray &complete : { plain, tiled.bytes, damaged }) {
        RawFile whole(writeFile(u"whole.dng"_s, complete));
        const QImage developed = whole.develop(0, false);
        ASSERT_EQ(developed.size(), QSize(1200, 900));
        EXPECT_GT(qGray(developed.pixel(1199, 899)), 64);
    }
    const struct {
        const char *name;
        QByteArray bytes;
    } cuts[] = {
        { "plain, one byte short", plain.chopped(1) },
        { "plain, one row short", plain.chopped(1200 * 6) },
        { "plain, half the data", plain.chopped(plainData / 2) },
        { "plain, no data at all", plain.chopped(plainData) },
        { "tiled, inside the last tile", tiled.bytes.chopped(100) },
        { "tiled, before the last tile", tiled.bytes.left(tiled.tileOffsets.last()) },
        { "tiled, before the second tile row", tiled.bytes.left(tiled.tileOffsets[5]) },
        { "tiled, no data at all", tiled.bytes.left(tiled.tileOffsets.first()) },
        { "tiled with a fault, inside the last tile", damaged.chopped(100) },
    };
    for (const auto &cut : cuts) {
        SCOPED_TRACE(cut.name);
        const QString file = writeFile(u"cut.dng"_s, cut.bytes);
        RawFile raw(file);
        ASSERT_TRUE(raw.isOpen());
        EXPECT_TRUE(raw.develop(0, false).isNull());
        RawFile half(file);
        EXPECT_TRUE(half.develop(400, true).isNull());
    }
    // The embedded thumbnail sits before the data and still shows.
    RawFile cut(writeFile(u"thumbnail.dng"_s, plain.chopped(plainData / 2)));
    EXPECT_EQ(cut.thumbnail(0).size(), QSize(640, 480));
}

TEST_F(ImageDecodingTest, CameraRawFilesWithoutImageDataDoNotDevelop)
{
    const QString corpus = Talvex::Test::corpusDirectory();
    if (corpus.isEmpty())
        GTEST_SKIP() << "no sample corpus";
    // Their image data was cut away or replaced by a few bytes of text; LibRaw still reads their metadata.
    for (const char *name : { "CanonRaw.cr3", "CanonRaw.cr2", "Nikon.nef", "DNG.dng" }) {
        SCOPED_TRACE(name);
        const QString file = corpus + u"/camera/"_s + QLatin1String(name);
        RawFile full(file);
        EXPECT_TRUE(full.develop(0, false).isNull());
        RawFile half(file);
        EXPECT_TRUE(half.develop(400, true).isNull());
        RawFile thumbnailFirst(file);
        EXPECT_TRUE(thumbnailFirst.thumbnail(300).isNull());
        EXPECT_TRUE(thumbnailFirst.develop(300, true).isNull());
    }
}

// 2 GiB holes that start like a RAW format, identified as a photo being shown is. Most formats' parsers stop at the
// first empty field and read a few kilobytes; what they read is counted in bytes, which shows a file read whole however
// fast or slow the machine is. A Minolta header whose list of blocks spans 40 MiB sends the parser through the hole in
// steps of 8 bytes, each after a seek; the file stream fills its buffer anew after every seek, so without the read
// budget the walk reads some 40 GiB. The budget's count of reads and seeks stops it within the first two megabytes,
// whose kilobytes the process still reads again and again: up to 1.7 GiB, less than the file holds.
TEST_F(ImageDecodingTest, RawIdentificationOfAHugeEmptyFileIsNotReadWhole)
{
    constexpr qint64 kSize = 2LL * 1024 * 1024 * 1024;
    constexpr qint64 kMostRead = 64LL * 1024 * 1024;
    const QByteArray tiff("II*\0\x08\0\0\0", 8);
    const struct {
        QString extension;
        QByteArray head;
        qint64 mostRead;
    } cases[] = {
        { u"dng"_s, tiff, kMostRead },
        { u"nef"_s, tiff, kMostRead },
        { u"cr2"_s, QByteArray("II*\0\x10\0\0\0CR\x02\0\0\0\0\0", 16), kMostRead },
        { u"raf"_s, "FUJIFILMCCD-RAW 0201FF383501", kMostRead },
        { u"orf"_s, QByteArray("IIRO\x08\0\0\0", 8), kMostRead },
        { u"rw2"_s, QByteArray("IIU\0\x18\0\0\0", 8), kMostRead },
        { u"mrw"_s, QByteArray("\0MRM\x02\x80\0\0", 8), kSize },
    };
    for (const auto &[extension, head, mostRead] : cases) {
        SCOPED_TRACE(extension.toStdString());
        QFile file(path(u"hole."_s + extension));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(head);
        ASSERT_TRUE(file.resize(kSize));
        file.close();
        const std::optional<qint64> before = Talvex::Test::bytesReadSoFar();
        ASSERT_TRUE(before.has_value()) << "this system does not count what a process reads (/proc/self/io)";
        {
            RawFile raw(file.fileName());
            EXPECT_TRUE(raw.thumbnail(300).isNull());
        }
        const std::optional<qint64> after = Talvex::Test::bytesReadSoFar();
        ASSERT_TRUE(after.has_value());
        EXPECT_LT(*after - *before, mostRead);
        QFile::remove(file.fileName());
    }
}

// Cameras store a 160 × 120 thumbnail whatever the photo's shape: a 3:2 photo sits in it on black bars, or squeezed.
// Either way it comes out in the photo's shape and turned as the photo is; a file without one gives nothing.
TEST_F(ImageDecodingTest, ExifThumbnailIsUprightAndFramedLikeThePhoto)
{
    const QImage wide = quadrants(600, 400);
    const QImage squeezed = wide.scaled(160, 120, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    struct Case {
        QString name;
        QImage photo;
        QImage thumbnail;
        int orientation;
        QSize size;
        // Top-left, top-right, bottom-left, bottom-right.
        std::array<QRgb, 4> corners;
    };
    const QRgb red = qRgb(255, 0, 0), green = qRgb(0, 255, 0), white = qRgb(255, 255, 255), blue = qRgb(0, 0, 255);
    const Case cases[] = {
        { u"letterboxed.jpg"_s, wide, Fixtures::cameraThumbnail(wide), 1, QSize(160, 107),
            { red, green, white, blue } },
        { u"turned.jpg"_s, wide, Fixtures::cameraThumbnail(wide), 6, QSize(107, 160), { white, red, blue, green } },
        { u"squeezed.jpg"_s, wide, squeezed, 1, QSize(160, 107), { red, green, white, blue } },
        { u"fourthirds.jpg"_s, quadrants(800, 600), Fixtures::cameraThumbnail(quadrants(800, 600)), 1, QSize(160, 120),
            { red, green, white, blue } },
    };
    const auto near = [](QRgb seen, QRgb wanted) {
        return std::abs(qRed(seen) - qRed(wanted)) < 60 && std::abs(qGreen(seen) - qGreen(wanted)) < 60
            && std::abs(qBlue(seen) - qBlue(wanted)) < 60;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        const QString file = path(c.name);
        ASSERT_TRUE(Fixtures::writeCameraJpeg(file, c.photo, c.thumbnail, c.orientation));
        const QImage thumbnail = exifThumbnail(file, 300);
        ASSERT_EQ(thumbnail.size(), c.size);
        const int right = thumbnail.width() - 4;
        const int bottom = thumbnail.height() - 4;
        const std::array<QPoint, 4> at { QPoint(3, 3), QPoint(right, 3), QPoint(3, bottom), QPoint(right, bottom) };
        for (std::size_t i = 0; i < at.size(); ++i)
            EXPECT_TRUE(near(thumbnail.pixel(at[i]), c.corners[i])) << i << ": " << std::hex << thumbnail.pixel(at[i]);
        // Not a line of a bar left at any edge: each quadrant is a bright colour.
        const auto brightest = [&](QPoint point) {
            const QRgb pixel = thumbnail.pixel(point);
            return std::max({ qRed(pixel), qGreen(pixel), qBlue(pixel) });
        };
        for (const QPoint edge : { QPoint(thumbnail.width() / 4, 0), QPoint(thumbnail.width() / 4, bottom + 3),
                 QPoint(0, thumbnail.height() / 4), QPoint(right + 3, thumbnail.height() / 4) })
            EXPECT_GT(brightest(edge), 150) << edge.x() << "," << edge.y();
        // Bounded like any thumbnail.
        EXPECT_EQ(std::max(exifThumbnail(file, 80).width(), exifThumbnail(file, 80).height()), 80);
    }

    // The top tenth of the photo stays a tenth: bars are cut, a squeezed picture is stretched back, not cut.
    QImage banded = wide;
    QPainter(&banded).fillRect(QRect(0, 0, 600, 40), Qt::yellow);
    for (const QImage &stored : { Fixtures::cameraThumbnail(banded),
             banded.scaled(160, 120, Qt::IgnoreAspectRatio, Qt::SmoothTransformation) }) {
        const QString file = path(u"banded.jpg"_s);
        ASSERT_TRUE(Fixtures::writeCameraJpeg(file, banded, stored));
        const QImage thumbnail = exifThumbnail(file, 300);
        ASSERT_EQ(thumbnail.size(), QSize(160, 107));
        EXPECT_TRUE(near(thumbnail.pixel(40, 7), qRgb(255, 255, 0))) << std::hex << thumbnail.pixel(40, 7);
        EXPECT_TRUE(near(thumbnail.pixel(40, 14), red)) << std::hex << thumbnail.pixel(40, 14);
    }

    const QString plain = path(u"plain.jpg"_s);
    ASSERT_TRUE(Fixtures::writeCameraJpeg(plain, wide, QImage()));
    EXPECT_TRUE(exifThumbnail(plain, 300).isNull());
    EXPECT_TRUE(exifThumbnail(writeFile(u"notes.jpg"_s, "not a photo"), 300).isNull());
    EXPECT_TRUE(exifThumbnail(path(u"missing.jpg"_s), 300).isNull());
}

TEST_F(ImageDecodingTest, FifoNamedLikeMediaIsNeverOpened)
{
    QStringList pipes;
    for (const QString &name : { u"pipe.jpg"_s, u"pipe.dng"_s, u"pipe.heic"_s, u"pipe.mov"_s }) {
        ASSERT_EQ(::mkfifo(QFile::encodeName(path(name)).constData(), 0644), 0);
        pipes.append(path(name));
    }
    // A reader blocked in open() lets a non-blocking writer in, which releases it: a regression fails the
    // expectation instead of hanging the test.
    std::atomic<bool> done = false;
    std::atomic<int> readerWasWaiting = 0;
    std::thread releaser([&] {
        while (!done) {
            for (const QString &pipe : pipes) {
                const int fd = ::open(QFile::encodeName(pipe).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) {
                    ++readerWasWaiting;
                    ::close(fd);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const QString tool = writeFile(u"tool.pl"_s, "print 'x' x 100;\n");
    for (const QString &pipe : pipes) {
        SCOPED_TRACE(pipe.toStdString());
        EXPECT_FALSE(isRegularFile(pipe));
        EXPECT_TRUE(readImage(pipe, 300).isNull());
        EXPECT_TRUE(heifImage(pipe, 300).isNull());
        EXPECT_TRUE(exifThumbnail(pipe, 300).isNull());
        EXPECT_FALSE(RawFile(pipe).isOpen());
        EXPECT_TRUE(videoFrame(pipe, 0, QSize(300, 200)).isNull());
        EXPECT_FALSE(embeddedPreview(pipe, tool));
    }
    done = true;
    releaser.join();
    EXPECT_EQ(readerWasWaiting, 0);
}

TEST_F(ImageDecodingTest, PreviewToolIsAskedForPreviewImageThenJpgFromRaw)
{
    const QString script = tool("print($tag eq '-PreviewImage' ? '' : 'JPEG BYTES');\n");
    const QString file = writeFile(u"-shot.nef"_s, "raw");
    qputenv("PERL5OPT", "-Mstrict");
    const std::optional<QByteArray> bytes = embeddedPreview(file, script, kUnhurried);
    qunsetenv("PERL5OPT");
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, "JPEG BYTES");
    // One absolute path as the last argument, behind the fixed options, and no PERL5OPT in the tool's world.
    const QString absolute = QFileInfo(file).absoluteFilePath();
    EXPECT_EQ(calls(),
        QStringList({ u"-config||-b|-PreviewImage|"_s + absolute + u"|clean"_s,
            u"-config||-b|-JpgFromRaw|"_s + absolute + u"|clean"_s }));
}

TEST_F(ImageDecodingTest, PreviewToolOutputThatIsEmptyOrOversizedCountsAsNone)
{
    const QString file = writeFile(u"shot.nef"_s, "raw");
    const QString empty = tool("");
    EXPECT_FALSE(embeddedPreview(file, empty));

    // 32 MiB and one byte for the first tag; the second tag's exact 32 MiB is still taken. The bytes come from a
    // file and the tool has all the time it needs: only the size is in question here, never the machine's pace.
    QFile bulk(path(u"bulk.bin"_s));
    ASSERT_TRUE(bulk.open(QIODevice::WriteOnly));
    const QByteArray chunk(1024 * 1024, 'a');
    for (int i = 0; i < 32; ++i)
        ASSERT_EQ(bulk.write(chunk), chunk.size());
    bulk.close();
    const QString large = tool("open(my $in, '<', '" + bulk.fileName().toUtf8()
        + "');\nbinmode($in);\nlocal $/;\nprint <$in>;\nprint 'a' if $tag eq '-PreviewImage';\n");
    QFile::remove(path(u"calls.log"_s));
    const std::optional<QByteArray> bytes
        = embeddedPreview(file, large, PreviewLimits { .timeout = std::chrono::minutes(10) });
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), 33554432);
    EXPECT_EQ(calls().size(), 2);

    EXPECT_FALSE(embeddedPreview(file, path(u"no-such-tool"_s)));
    EXPECT_FALSE(embeddedPreview(path(u"missing.nef"_s), empty));
}

// A tool still writing at the time limit is killed. What it wrote counts only when it is a whole JPEG; a picture cut
// short would decode grey below where it stops, so the next tag is asked instead.
TEST_F(ImageDecodingTest, ToolKilledAtTheTimeLimitGivesOnlyAWholeJpeg)
{
    const QString file = writeFile(u"shot.nef"_s, "raw");
    const QByteArray jpeg = Fixtures::readAll(save(u"preview.jpg"_s, quadrants(64, 48), "JPEG"));
    ASSERT_TRUE(isWholeJpeg(jpeg));
    const QByteArray half = jpeg.left(jpeg.size() / 2);
    const QString wholePath = writeFile(u"whole.bin"_s, jpeg);
    const QString halfPath = writeFile(u"half.bin"_s, half);
    const QString textPath = writeFile(u"text.bin"_s, "partial");

    // What the tool prints for a tag ("" nothing) and whether it then hangs.
    struct Answer {
        QString bytes;
        bool hangs = false;
    };
    struct Case {
        const char *name;
        Answer previewImage;
        Answer jpgFromRaw;
        std::optional<QByteArray> expected;
        int runs;
    };
    const Case cases[] = {
        { "a whole JPEG is kept", { wholePath, true }, { halfPath, false }, jpeg, 1 },
        { "a JPEG cut short is passed over", { halfPath, true }, { wholePath, false }, jpeg, 2 },
        { "text is passed over", { textPath, true }, { u""_s, false }, std::nullopt, 2 },
        { "both cut short", { halfPath, true }, { halfPath, true }, std::nullopt, 2 },
    };
    const auto script = [](const Answer &answer) -> QByteArray {
        QByteArray body = "{ ";
        if (!answer.bytes.isEmpty())
            body += "open(my $in, '<', '" + answer.bytes.toUtf8() + "'); binmode($in); local $/; print <$in>; ";
        if (answer.hangs)
            body += "sleep 600; ";
        return body + "}";
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(path(u"calls.log"_s));
        const QString hanging = tool(
            "$| = 1;\nif ($tag eq '-PreviewImage') " + script(c.previewImage) + " else " + script(c.jpgFromRaw) + "\n");
        QElapsedTimer timer;
        timer.start();
        const std::optional<QByteArray> bytes
            = embeddedPreview(file, hanging, PreviewLimits { .timeout = std::chrono::seconds(5) });
        // Far below the 600 s the tool would sleep: it was killed.
        EXPECT_LT(timer.elapsed(), 120000);
        EXPECT_EQ(bytes, c.expected);
        EXPECT_EQ(calls().size(), c.runs);
    }
}

TEST(ImageDecodingJpeg, OnlyAJpegThatRunsToItsEndMarkerIsWhole)
{
    const QImage picture = quadrants(640, 480);
    const auto encoded = [&picture](bool progressive) {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "JPEG");
        writer.setProgressiveScanWrite(progressive);
        writer.setQuality(90);
        EXPECT_TRUE(writer.write(picture));
        return bytes;
    };
    const QByteArray baseline = encoded(false);
    const QByteArray progressive = encoded(true);
    // A camera's JPEG carries a JPEG thumbnail in its EXIF block, whose end marker comes long before the photo's.
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString camera = folder.filePath(u"camera.jpg"_s);
    ASSERT_TRUE(Fixtures::writeCameraJpeg(camera, picture, Fixtures::cameraThumbnail(picture)));
    const QByteArray withThumbnail = Fixtures::readAll(camera);
    const qsizetype thumbnailEnd = withThumbnail.indexOf("\xFF\xD9") + 2;
    ASSERT_GT(thumbnailEnd, 2);
    ASSERT_LT(thumbnailEnd, withThumbnail.size() - 2);
    const qsizetype scanStart = baseline.indexOf("\xFF\xDA");
    ASSERT_GT(scanStart, 0);

    struct Case {
        const char *name;
        QByteArray bytes;
        bool whole;
    };
    const Case cases[] = {
        { "baseline", baseline, true },
        { "progressive, several scans", progressive, true },
        { "with an EXIF thumbnail", withThumbnail, true },
        { "padded after its end", baseline + QByteArray(512, '\0'), true },
        { "nothing", QByteArray(), false },
        { "text", "partial", false },
        { "start and end but no scan", "\xFF\xD8\xFF\xD9", false },
        { "cut after the thumbnail's end", withThumbnail.left(thumbnailEnd), false },
        { "cut in the headers", baseline.left(scanStart - 3), false },
        { "cut in the scan header", baseline.left(scanStart + 6), false },
        { "cut half-way through the scan", baseline.left(baseline.size() / 2), false },
        { "cut half-way through the scans", progressive.left(progressive.size() * 3 / 4), false },
        { "cut before its end marker", baseline.chopped(2), false },
        { "cut inside its end marker", baseline.chopped(1), false },
        { "no start marker", baseline.mid(2), false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isWholeJpeg(c.bytes), c.whole);
    }
}

TEST_F(ImageDecodingTest, RealToolFindsNoPreviewInAFileWithoutOne)
{
    const QString file = writeFile(u"bare.dng"_s, Fixtures::makeDng(QSize(64, 48), 3000, 1));
    EXPECT_FALSE(embeddedPreview(file));
}

TEST_F(ImageDecodingTest, RealToolExtractsPreviewImageOrJpgFromRawFromCameraFiles)
{
    const QString corpus = Talvex::Test::corpusDirectory();
    if (corpus.isEmpty())
        GTEST_SKIP() << "no sample corpus";
    // Camera files whose image data was cut away, given a preview by ExifTool itself: the Canon file takes it as
    // its preview image, the Nikon file only as its JPEG from RAW.
    const QString jpeg = save(u"preview.jpg"_s, quadrants(64, 48), "JPEG");
    const QString canon = path(u"canon.cr2"_s);
    const QString nikon = path(u"nikon.nef"_s);
    ASSERT_TRUE(QFile::copy(corpus + u"/camera/CanonRaw.cr2"_s, canon));
    ASSERT_TRUE(QFile::copy(corpus + u"/camera/Nikon.nef"_s, nikon));
    QFile::setPermissions(canon, QFile::ReadOwner | QFile::WriteOwner);
    QFile::setPermissions(nikon, QFile::ReadOwner | QFile::WriteOwner);
    ASSERT_TRUE(Fixtures::exiftool({ u"-PreviewImage<="_s + jpeg, canon }));
    ASSERT_TRUE(Fixtures::exiftool({ u"-m"_s, u"-JpgFromRaw<="_s + jpeg, nikon }));
    const QByteArray expected = Fixtures::readAll(jpeg);
    const QString tool = RatingMetadataWriter::toolURL();
    EXPECT_EQ(embeddedPreview(canon, tool, kUnhurried), expected);
    EXPECT_EQ(embeddedPreview(nikon, tool, kUnhurried), expected);
    EXPECT_FALSE(embeddedPreview(corpus + u"/camera/Nikon.nef"_s));
}

TEST_F(ImageDecodingTest, VideoFramesAreTurnedUprightAndFitTheBox)
{
    const QString turned = path(u"turned.mp4"_s);
    ASSERT_TRUE(Fixtures::writeMovie(turned, { .width = 64, .height = 48, .rotation = 90 }));
    EXPECT_EQ(videoFrame(turned, 0, QSize(300, 200)).size(), QSize(48, 64));

    const QString wide = path(u"wide.mov"_s);
    ASSERT_TRUE(Fixtures::writeMovie(wide, { .width = 640, .height = 480, .frames = 4 }));
    EXPECT_EQ(videoFrame(wide, 0, QSize(300, 200)).size(), QSize(267, 200));
    // A time past the end gives the last frame rather than nothing.
    EXPECT_FALSE(videoFrame(wide, 60, QSize(300, 200)).isNull());
    EXPECT_FALSE(videoFrame(wide, 1.2, QSize(300, 200)).isNull());

    EXPECT_TRUE(
        videoFrame(writeFile(u"list.mp4"_s, "ffconcat version 1.0\nfile 'wide.mov'\n"), 0, QSize(300, 200)).isNull());
    EXPECT_TRUE(videoFrame(path(u"missing.mp4"_s), 0, QSize(300, 200)).isNull());
}

} // namespace
} // namespace Talvex
