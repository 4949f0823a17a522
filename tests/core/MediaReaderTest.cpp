/*
 * Tests MediaReader's two entry points: `paths`, which turns chosen files and folders into a
 * sorted, duplicate-free list of supported files, and `read`, which turns one path into an Asset
 * with its kind, size, issue, metadata and Finder annotation. Each test builds its inputs at run
 * time through the fixtures, mostly inside the temporary folder of TempDirTest, reads them back
 * and compares whole metadata maps or single keys. Tests that must run as another user, in a
 * private mount or in a forked child do their checks inside a lambda or child process. They report
 * the outcome as a number, where 0 means success and each other code names the step that failed.
 * Expected issue texts are compared verbatim, so a change to a message in the reader must be
 * repeated here.
 */
#include "MediaReader.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "FinderTagWriter.h"
#include "MediaFixtures.h"
#include "ScreenshotDetection.h"
#include "TestSupport.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{
namespace
{

namespace Fixtures = Test::Fixtures;

// Expected issue for a photo whose bytes cannot be decoded, such as the JPEG with a broken first
// marker below.
const QString kUndecodablePhoto = u"系统无法解码此照片；RAW 兼容性需按机型验证"_s;
// Expected issue for a DOCX whose core properties cannot be reached: no core part, not an archive,
// empty, random bytes, or a core part that would inflate past the limit. A core part that is
// present but not XML gets a different message.
const QString kUnreadableDocx = u"DOCX 未提供可读取的文档属性"_s;

// A fatal assertion in a void helper returns only from the helper; the calling test goes on unless
// it checks for fatal failures itself.
void makeFolder(const QString &path) { ASSERT_TRUE(QDir().mkpath(path)) << path.toStdString(); }

void makeLink(const QString &target, const QString &link)
{
    // symlink takes the target first and creates the link at the second path; the absolute target
    // stored here keeps the link valid wherever it is resolved from.
    ASSERT_EQ(::symlink(target.toUtf8().constData(), link.toUtf8().constData()), 0) << link.toStdString();
}

// A named pipe blocks any reader until a writer opens it, which is what the "does not block" tests
// rely on.
void makeFifo(const QString &path) { ASSERT_EQ(::mkfifo(path.toUtf8().constData(), 0644), 0) << path.toStdString(); }

// A file whose name is given as raw bytes (possibly not UTF-8).
void makeRawFile(const QByteArray &path)
{
    // The raw bytes go straight to open(), so the file system keeps a name that a QString could
    // not express; O_CREAT without O_TRUNC leaves the file empty on first creation.
    const int fd = ::open(path.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path.toStdString();
    ::close(fd);
}

// Taken by value and returned, so the caller's map is untouched. The three screenshot keys differ
// from file to file (the evidence key is present only when something pointed to a screenshot), so
// comparisons of the other properties drop them.
Metadata withoutScreenshotKeys(Metadata metadata)
{
    metadata.remove(u"screenCapture"_s);
    metadata.remove(u"screenCaptureVersion"_s);
    metadata.remove(u"screenCaptureEvidence"_s);
    return metadata;
}

// What a readable file whose content gave nothing still carries: with no tag attribute on the
// file, the reader reports the Finder colour as in sync.
const Metadata kFinderOnly { { u"finderColorSynced"_s, u"true"_s } };

// Fixture for every test here; the temporary folder is made reachable by an unprivileged user so
// the permission tests can switch to it.
class MediaReaderTest : public Test::TempDirTest
{
protected:
    // Some of its tests act as the user 65534, who must reach the folder.
    MediaReaderTest()
        : TempDirTest(Reach::UnprivilegedUser)
    {
    }

    // Returns a default Asset after a non-fatal failure, so the expectations that follow compare
    // against empty fields instead of dereferencing an empty optional.
    Asset readOrFail(const QString &file)
    {
        const std::optional<Asset> asset = MediaReader::read(file);
        if (!asset) {
            ADD_FAILURE() << "no asset for " << file.toStdString();
            return {};
        }
        return *asset;
    }
};

// ---- Discovery ----------------------------------------------------------------------------------------------

TEST_F(MediaReaderTest, DiscoveryWalksFoldersAndSkipsWhatIsNotTheShoot)
{
    // The folder mixes upper- and lower-case extensions, hidden files and folders, an application
    // bundle, a photo library package, a non-root lost+found, links to a file and a folder, and a
    // FIFO.
    writeFile(u"shoot/IMG_1.JPG"_s, "x");
    writeFile(u"shoot/img_2.jpg"_s, "x");
    writeFile(u"shoot/B.png"_s, "x");
    writeFile(u"shoot/a.png"_s, "x");
    writeFile(u"shoot/notes.txt"_s, "x");
    writeFile(u"shoot/.hidden.jpg"_s, "x");
    writeFile(u"shoot/.cache/inside.jpg"_s, "x");
    writeFile(u"shoot/day 2/clip.MOV"_s, "x");
    writeFile(u"shoot/day 2/deep/song.aif"_s, "x");
    writeFile(u"shoot/day 2/Report.DOCX"_s, "x");
    writeFile(u"shoot/Viewer.app/Contents/icon.png"_s, "x");
    writeFile(u"shoot/Photos Library.photoslibrary/originals/IMG_9.heic"_s, "x");
    writeFile(u"shoot/lost+found/kept.jpg"_s, "x");
    writeFile(u"elsewhere/target.jpg"_s, "x");
    makeLink(path(u"elsewhere/target.jpg"_s), path(u"shoot/link.jpg"_s));
    makeLink(path(u"elsewhere"_s), path(u"shoot/linked folder"_s));
    makeFifo(path(u"shoot/pipe.mp4"_s));

    // The expected list is sorted by code unit, so upper case comes first: "B.png" < "IMG_1.JPG" <
    // "a.png" < "day 2/…" < "img_2.jpg" < "lost+found/…", and inside "day 2" "Report" precedes
    // "clip". Absent are notes.txt, everything hidden or inside a bundle or library, both links
    // and the pipe.
    const MediaReader::Discovery found = MediaReader::paths({ path(u"shoot"_s) });
    const QStringList expected {
        path(u"shoot/B.png"_s),
        path(u"shoot/IMG_1.JPG"_s),
        path(u"shoot/a.png"_s),
        path(u"shoot/day 2/Report.DOCX"_s),
        path(u"shoot/day 2/clip.MOV"_s),
        path(u"shoot/day 2/deep/song.aif"_s),
        path(u"shoot/img_2.jpg"_s),
        // Only at the root of a file system does lost+found belong to the file system.
        path(u"shoot/lost+found/kept.jpg"_s),
    };
    EXPECT_EQ(found.paths, expected);
    // Every name here is valid UTF-8, so nothing is counted as skipped.
    EXPECT_EQ(found.skippedUnencodable, 0);
}

TEST_F(MediaReaderTest, DiscoveryTakesChosenEntriesOnTheirOwnTerms)
{
    writeFile(u"shoot/IMG_1.jpg"_s, "x");
    writeFile(u"shoot/IMG_2.cr3"_s, "x");
    const QString hidden = writeFile(u"loose/.hidden.jpg"_s, "x");
    const QString unsupported = writeFile(u"loose/movie.avi"_s, "x");
    makeLink(path(u"shoot/IMG_1.jpg"_s), path(u"loose/link.jpg"_s));
    makeLink(path(u"shoot"_s), path(u"loose/link folder"_s));
    makeFifo(path(u"loose/pipe.mp4"_s));

    // The folder is given as "shoot/./../shoot" yet its files come back under the plain "shoot/"
    // path. IMG_1.jpg, reached both through the folder and directly, appears once. The hidden file
    // and the pipe survive because they were chosen; the .avi and both links are dropped.
    const MediaReader::Discovery found = MediaReader::paths({
        path(u"shoot/IMG_2.cr3"_s),
        path(u"shoot/./../shoot"_s),
        path(u"shoot/IMG_1.jpg"_s),
        hidden,
        unsupported,
        path(u"loose/link.jpg"_s),
        path(u"loose/link folder"_s),
        path(u"loose/pipe.mp4"_s),
    });
    // A chosen file is taken on its extension alone; reading it decides later.
    const QStringList expected { path(u"loose/.hidden.jpg"_s), path(u"loose/pipe.mp4"_s), path(u"shoot/IMG_1.jpg"_s),
        path(u"shoot/IMG_2.cr3"_s) };
    // ".hidden" sorts before "pipe" because '.' precedes 'p'.
    EXPECT_EQ(found.paths, expected);
}

TEST_F(MediaReaderTest, DiscoveryThrowsForAMissingChosenEntry)
{
    // FAIL() runs only if paths() returns normally; the expected message is built by the same
    // errno helper the reader is expected to use.
    try {
        MediaReader::paths({ path(u"gone.jpg"_s) });
        FAIL() << "no error";
    } catch (const TalvexError &error) {
        EXPECT_EQ(error.message(), TalvexError::fromErrno(ENOENT, path(u"gone.jpg"_s)).message());
    }
}

TEST_F(MediaReaderTest, DiscoveryKeepsNamesThatDifferOnlyInNormalisation)
{
    // The same visible name in two spellings: U+00E9, and 'e' followed by the combining acute
    // U+0301.
    const QString composed = u"shoot/Caf\u00e9.jpg"_s;
    const QString decomposed = u"shoot/Cafe\u0301.jpg"_s;
    writeFile(composed, "x");
    writeFile(decomposed, "x");
    writeFile(u"shoot/Cafe.jpg"_s, "x");
    writeFile(u"shoot/Cafz.jpg"_s, "x");
    // The composed name is both inside the folder and chosen directly; it must appear once.
    const MediaReader::Discovery found = MediaReader::paths({ path(u"shoot"_s), path(composed) });
    // Equal under composition: the exact bytes decide, and neither path is rewritten.
    const QStringList expected { path(u"shoot/Cafe.jpg"_s), path(u"shoot/Cafz.jpg"_s), path(decomposed),
        path(composed) };
    // The order compares names in composed form first, so both spellings of "Café" sort after
    // "Cafz" ('é' follows 'z'). The tie between them is broken by the raw bytes: the decomposed
    // name continues with 'e' (0x65), the composed one with 0xC3, so the decomposed one comes
    // first.
    EXPECT_EQ(found.paths, expected);
}

TEST_F(MediaReaderTest, DiscoverySkipsAndCountsNamesThatAreNotUtf8)
{
    writeFile(u"shoot/good.jpg"_s, "x");
    const QByteArray folder = path(u"shoot"_s).toUtf8();
    // Three names are not UTF-8: a .jpg, a .txt and a folder holding a .mov. None of them, nor
    // what lies inside the folder, may be listed.
    makeRawFile(folder + "/bad\xff.jpg");
    makeRawFile(folder + "/bad\xfe.txt");
    ASSERT_EQ(::mkdir(QByteArray(folder + "/sub\xc3").constData(), 0755), 0);
    makeRawFile(folder + "/sub\xc3/inside.mov");
    const MediaReader::Discovery found = MediaReader::paths({ path(u"shoot"_s) });
    EXPECT_EQ(found.paths, QStringList { path(u"shoot/good.jpg"_s) });
    // The reader counts two skips for these three names; the test pins that number.
    EXPECT_EQ(found.skippedUnencodable, 2);
}

// lost+found is skipped only when it sits at the root of a file system, which needs a mount of the
// test's own.
TEST_F(MediaReaderTest, DiscoverySkipsLostAndFoundAtAFileSystemRoot)
{
    // The root of a file system of the test's own, mounted where nobody else sees it.
    TALVEX_SKIP_WITHOUT_PRIVATE_MOUNT();
    const QString volume = path(u"volume"_s);
    ASSERT_TRUE(QDir().mkpath(volume));
    // Inside the lambda, codes 10 and 11 mark a failed set-up step and 12 a wrong discovery
    // result.
    const int code = Talvex::Test::runWithPrivateMount(volume, [&] {
        if (!QDir().mkpath(volume + u"/lost+found"_s) || !QDir().mkpath(volume + u"/shoot/lost+found"_s))
            return 10;
        for (const QString &file : { u"/lost+found/orphan.jpg"_s, u"/shoot/lost+found/kept.jpg"_s, u"/a.jpg"_s })
            if (!QFile(volume + file).open(QIODevice::WriteOnly))
                return 11;
        const MediaReader::Discovery found = MediaReader::paths({ volume });
        // Only the root's lost+found is the file system's own; a folder of that name deeper down is the user's.
        const QStringList expected { volume + u"/a.jpg"_s, volume + u"/shoot/lost+found/kept.jpg"_s };
        // Sorted here so the comparison checks membership only, not the reader's ordering.
        QStringList paths = found.paths;
        paths.sort();
        return paths == expected ? 0 : 12;
    });
    EXPECT_EQ(code, 0);
}

TEST_F(MediaReaderTest, DiscoveryReportsFoldersThatCannotBeRead)
{
    TALVEX_SKIP_WITHOUT_USER_SWITCH();
    // The temporary root must be traversable by the unprivileged user, or every path below would
    // fail for that reason alone.
    ASSERT_EQ(::chmod(root().toUtf8().constData(), 0755), 0);
    // Files are written before the permissions are narrowed, while the owner can still create
    // them.
    writeFile(u"closed/IMG_1.jpg"_s, "x");
    writeFile(u"open/sub/IMG_2.jpg"_s, "x");
    ASSERT_EQ(::chmod(path(u"closed"_s).toUtf8().constData(), 0700), 0);
    ASSERT_EQ(::chmod(path(u"open"_s).toUtf8().constData(), 0755), 0);
    ASSERT_EQ(::chmod(path(u"open/sub"_s).toUtf8().constData(), 0700), 0);
    const QString closed = path(u"closed"_s);
    const QString open = path(u"open"_s);
    // The two failures carry different messages. A chosen folder that cannot be listed gives a
    // fixed text followed by its path. A subfolder met during the walk gives the errno message for
    // EACCES on the subfolder's path.
    const int status = Talvex::Test::runUnprivileged([&] {
        try {
            MediaReader::paths({ closed });
            return 10;
        } catch (const TalvexError &error) {
            if (error.message() != u"无法读取目录："_s + closed)
                return 11;
        }
        try {
            MediaReader::paths({ open });
            return 12;
        } catch (const TalvexError &error) {
            if (error.message() != TalvexError::fromErrno(EACCES, open + u"/sub"_s).message())
                return 13;
        }
        return 0;
    });
    EXPECT_EQ(status, 0);
}

// ---- Photos -------------------------------------------------------------------------------------------------

TEST_F(MediaReaderTest, ReadsPhotoPropertiesWithoutDecoding)
{
    const QString file = path(u"IMG_0001.JPG"_s);
    ASSERT_TRUE(Fixtures::writeImage(file, 64, 48));
    // ExposureTime and FNumber are written too but are not in the expected map, which is compared
    // whole: the reader does not report them.
    ASSERT_TRUE(Fixtures::exiftool(
        { u"-Model=Talvex Z9"_s, u"-LensModel=24-70mm F2.8"_s, u"-DateTimeOriginal=2024:05:01 10:00:00"_s,
            u"-SubSecTimeOriginal=123"_s, u"-ISO=100 200"_s, u"-ExposureTime=1/250"_s, u"-FNumber=2.8"_s, file }));
    const Asset asset = readOrFail(file);
    EXPECT_EQ(asset.path, file);
    EXPECT_EQ(asset.kind, MediaKind::Photo);
    EXPECT_EQ(asset.size, QFileInfo(file).size());
    EXPECT_EQ(asset.issue, std::nullopt);
    // The two ISO values written as "100 200" come back joined by a comma.
    const Metadata expected {
        { u"dimensions"_s, u"64x48"_s },
        { u"camera"_s, u"Talvex Z9"_s },
        { u"lens"_s, u"24-70mm F2.8"_s },
        { u"captureDate"_s, u"2024:05:01 10:00:00"_s },
        { u"captureSubsecond"_s, u"123"_s },
        { u"iso"_s, u"100,200"_s },
        { u"screenCapture"_s, u"false"_s },
        { u"screenCaptureVersion"_s, u"1"_s },
        { u"finderColorSynced"_s, u"true"_s },
    };
    EXPECT_EQ(asset.metadata, expected);
    EXPECT_EQ(asset.annotation.color, ColorLabel::None);
    EXPECT_EQ(asset.annotation.finderTags, QStringList());
    // Only the length of the generated id is checked.
    EXPECT_EQ(asset.id.size(), 36);
}

TEST_F(MediaReaderTest, ReadsEachRasterFormat)
{
    struct Case {
        const char16_t *name;
        Metadata expected;
    };
    const QString png = path(u"plain.png"_s);
    ASSERT_TRUE(Fixtures::writeImage(png, 30, 20));
    const QString tiff = path(u"scan.tif"_s);
    ASSERT_TRUE(Fixtures::writeImage(tiff, 31, 21));
    ASSERT_TRUE(Fixtures::exiftool({ u"-Model=Scanner"_s, u"-ISO=400"_s, tiff }));
    const QString shot = path(u"Screenshot 2024-05-01 at 10.00.00.png"_s);
    ASSERT_TRUE(Fixtures::writeImage(shot, 12, 10));

    // The TIFF gets a model and ISO through ExifTool; the plain PNG and the screenshot-named PNG
    // have only their size.
    const std::pair<QString, Metadata> cases[] = {
        { png, { { u"dimensions"_s, u"30x20"_s } } },
        { tiff, { { u"dimensions"_s, u"31x21"_s }, { u"camera"_s, u"Scanner"_s }, { u"iso"_s, u"400"_s } } },
        { shot, { { u"dimensions"_s, u"12x10"_s } } },
    };
    for (const auto &[file, expected] : cases) {
        SCOPED_TRACE(file.toStdString());
        const Asset asset = readOrFail(file);
        EXPECT_EQ(asset.issue, std::nullopt);
        // Each file also gets the Finder key, since none has a tag attribute.
        Metadata withFinder = expected;
        withFinder.insert(u"finderColorSynced"_s, u"true"_s);
        EXPECT_EQ(withoutScreenshotKeys(asset.metadata), withFinder);
        EXPECT_EQ(asset.metadata.value(u"screenCaptureVersion"_s), u"1"_s);
    }
    // The screenshot flag for this file rests on its name alone, since the pixels match the plain
    // PNG's.
    EXPECT_EQ(readOrFail(shot).metadata.value(u"screenCaptureEvidence"_s), u"截图文件名"_s);
    EXPECT_EQ(readOrFail(png).metadata.value(u"screenCapture"_s), u"false"_s);
}

TEST_F(MediaReaderTest, PngWithALargeCompressedTextIsStillRead)
{
    // Generators store whole workflows as compressed text; the metadata library gives up on texts that inflate
    // beyond 128 KiB, yet the image itself is sound.
    QString workflow;
    // Builds at least 300 KiB of text; the modulo only varies the digits from node to node. The
    // header says long texts are stored compressed, which is the case under test.
    for (int node = 0; workflow.size() < 300 * 1024; ++node)
        workflow += u"{\"node\": %1, \"seed\": %2}, "_s.arg(node).arg((node * 7919) % 100003);
    const QString file = path(u"render.png"_s);
    // The Software text is what gives the screenshot evidence checked below; ExifTool adds an EXIF
    // model so the test also shows the EXIF block is still read beside the oversized text.
    ASSERT_TRUE(Fixtures::writeImage(file, 40, 30, { { u"Software"_s, u"Snipaste"_s }, { u"workflow"_s, workflow } }));
    ASSERT_TRUE(Fixtures::exiftool({ u"-EXIF:Model=Talvex Z9"_s, file }));
    const Asset asset = readOrFail(file);
    EXPECT_EQ(asset.issue, std::nullopt);
    EXPECT_EQ(asset.metadata.value(u"dimensions"_s), u"40x30"_s);
    EXPECT_EQ(asset.metadata.value(u"camera"_s), u"Talvex Z9"_s);
    EXPECT_EQ(asset.metadata.value(u"screenCaptureEvidence"_s), u"截图软件标记"_s);
}

TEST_F(MediaReaderTest, ReadsHeicSizeAndExif)
{
    // A small image is stored as a grid whose tile is larger than the image itself.
    const QString file = path(u"IMG_0002.HEIC"_s);
    // Skipped rather than failed when libheif has no HEVC encoder on this system.
    if (!Fixtures::writeHeic(file, 64, 48,
            { { "Exif.Image.Model", "Talvex Phone" }, { "Exif.Photo.DateTimeOriginal", "2024:06:01 08:30:00" } }))
        GTEST_SKIP() << "no HEVC encoder";
    const Metadata expected { { u"dimensions"_s, u"64x48"_s }, { u"camera"_s, u"Talvex Phone"_s },
        { u"captureDate"_s, u"2024:06:01 08:30:00"_s }, { u"finderColorSynced"_s, u"true"_s } };
    Asset asset = readOrFail(file);
    EXPECT_EQ(asset.issue, std::nullopt);
    EXPECT_EQ(withoutScreenshotKeys(asset.metadata), expected);

    // ExifTool rewrites the item locations (as a rating write-back does); the properties must survive it.
    ASSERT_TRUE(Fixtures::exiftool({ u"-LensModel=Phone Lens"_s, file }));
    // After the rewrite, the earlier properties must be unchanged and the new lens added.
    Metadata edited = expected;
    edited.insert(u"lens"_s, u"Phone Lens"_s);
    asset = readOrFail(file);
    EXPECT_EQ(asset.issue, std::nullopt);
    EXPECT_EQ(withoutScreenshotKeys(asset.metadata), edited);
}

TEST_F(MediaReaderTest, HeicWithoutExifHasItsSizeAlone)
{
    const QString file = path(u"IMG_0005.heic"_s);
    // Same skip rule as above when no encoder is available.
    if (!Fixtures::writeHeic(file, 40, 30))
        GTEST_SKIP() << "no HEVC encoder";
    const Asset asset = readOrFail(file);
    EXPECT_EQ(asset.issue, std::nullopt);
    const Metadata expected { { u"dimensions"_s, u"40x30"_s }, { u"finderColorSynced"_s, u"true"_s } };
    EXPECT_EQ(withoutScreenshotKeys(asset.metadata), expected);
}

TEST_F(MediaReaderTest, ReadsRawSizeThroughTheRawDecoder)
{
    // A linear DNG: a Qt TIFF that ExifTool turns into a RAW file the RAW decoder accepts. Its size is the stored
    // one, before the orientation is applied, as for every other photo.
    const QString file = path(u"IMG_0003.DNG"_s);
    // Qt writes a plain TIFF under the .DNG name; the ExifTool call then adds the DNG tags.
    ASSERT_TRUE(Fixtures::writeImage(file, 120, 80, {}, "TIFF"));
    ASSERT_TRUE(Fixtures::exiftool({ u"-DNGVersion=1.4.0.0"_s, u"-UniqueCameraModel=Talvex Z9"_s, u"-Make=Talvex"_s,
        u"-Model=Talvex Z9"_s, u"-PhotometricInterpretation#=34892"_s, u"-Orientation#=6"_s,
        u"-DateTimeOriginal=2024:05:01 10:00:00"_s, file }));
    const Asset asset = readOrFail(file);
    EXPECT_EQ(asset.issue, std::nullopt);
    // Orientation 6 is written, yet the size stays 120x80: stored order, not the turned one.
    const Metadata expected { { u"dimensions"_s, u"120x80"_s }, { u"camera"_s, u"Talvex Z9"_s },
        { u"captureDate"_s, u"2024:05:01 10:00:00"_s }, { u"screenCapture"_s, u"false"_s },
        { u"screenCaptureVersion"_s, u"1"_s }, { u"finderColorSynced"_s, u"true"_s } };
    EXPECT_EQ(asset.metadata, expected);

    // A TIFF the RAW decoder refuses still has its properties, without a size it could not confirm.
    const QString refused = path(u"IMG_0004.NEF"_s);
    // A TIFF under a .NEF name that the RAW decoder refuses: camera from EXIF, but no dimensions
    // key at all.
    ASSERT_TRUE(Fixtures::writeImage(refused, 40, 30, {}, "TIFF"));
    ASSERT_TRUE(Fixtures::exiftool({ u"-Model=Talvex Z9"_s, refused }));
    const Asset other = readOrFail(refused);
    EXPECT_EQ(other.issue, std::nullopt);
    EXPECT_EQ(other.metadata.value(u"camera"_s), u"Talvex Z9"_s);
    EXPECT_FALSE(other.metadata.contains(u"dimensions"_s));

    // One the RAW decoder refuses but whose EXIF states the developed size (a model it does not know, or a file
    // whose sensor data is cut away) has that size, never the first IFD's.
    const QString stated = path(u"IMG_0005.CR2"_s);
    ASSERT_TRUE(Fixtures::writeImage(stated, 40, 30, {}, "TIFF"));
    // The stored image is 40x30, yet the stated EXIF size of 3456x2304 is what must be reported.
    ASSERT_TRUE(Fixtures::exiftool({ u"-ExifImageWidth=3456"_s, u"-ExifImageHeight=2304"_s, stated }));
    const Asset statedAsset = readOrFail(stated);
    EXPECT_EQ(statedAsset.issue, std::nullopt);
    EXPECT_EQ(statedAsset.metadata.value(u"dimensions"_s), u"3456x2304"_s);
}

TEST_F(MediaReaderTest, RawSizeIsTheDevelopedImagesWithSquarePixels)
{
    // A linear DNG whose pixels are stored twice as wide (or as tall) as they are shown: its developed image, and
    // the camera's JPEG beside it, are stretched to square pixels. The turn by the orientation is not applied.
    const std::pair<QString, QString> cases[] = { { u"2 1"_s, u"240x80"_s }, { u"1 2"_s, u"120x160"_s } };
    for (const auto &[scale, dimensions] : cases) {
        SCOPED_TRACE(scale.toStdString());
        // The name takes the first digit of the scale, giving IMG_2.DNG and IMG_1.DNG, so the two
        // files do not collide.
        const QString file = path(u"IMG_%1.DNG"_s.arg(scale.at(0)));
        ASSERT_TRUE(Fixtures::writeImage(file, 120, 80, {}, "TIFF"));
        ASSERT_TRUE(Fixtures::exiftool({ u"-DNGVersion=1.4.0.0"_s, u"-UniqueCameraModel=Talvex Z9"_s, u"-Make=Talvex"_s,
            u"-Model=Talvex Z9"_s, u"-PhotometricInterpretation#=34892"_s, u"-Orientation#=6"_s,
            u"-IFD0:DefaultScale="_s + scale, file }));
        const Asset asset = readOrFail(file);
        EXPECT_EQ(asset.issue, std::nullopt);
        EXPECT_EQ(asset.metadata.value(u"dimensions"_s), dimensions);
    }
}

TEST_F(MediaReaderTest, DamagedPhotoKeepsOnlyTheFinderKeys)
{
    const QString source = path(u"source.jpg"_s);
    ASSERT_TRUE(Fixtures::writeImage(source, 16, 16));
    QByteArray jpeg = Fixtures::readAll(source);
    ASSERT_FALSE(jpeg.isEmpty());
    // Changing the first byte breaks the start-of-image marker so no decoder accepts the file; its
    // length is unchanged.
    jpeg[0] = 'X'; // the start-of-image marker
    const Asset asset = readOrFail(writeFile(u"IMG_1.jpg"_s, jpeg));
    EXPECT_EQ(asset.issue, kUndecodablePhoto);
    EXPECT_EQ(asset.metadata, kFinderOnly);
    // The size comes from the file system, not from the failed decode.
    EXPECT_EQ(asset.size, jpeg.size());
}

// ---- Video and audio ------------------------------------------------------------------------------------------

TEST_F(MediaReaderTest, ReadsMovieDurationRateSizeAndCommonMetadata)
{
    const QString file = path(u"clip.mp4"_s);
    Fixtures::Movie movie;
    // 21 frames at 2 frames per second give 10.5 seconds, reported with three decimals as
    // "10.500".
    movie.frames = 21; // 2 frames per second: 10.5 seconds
    // Both "date" and "creation_time" are set with different days; the expectations show "date"
    // (the 1st) wins for both creationDate and captureDate and creation_time is not passed
    // through.
    movie.tags = { { "title", "日落" }, { "artist", "Talvex" }, { "album", "Trip" }, { "date", "2024-05-01" },
        { "creation_time", "2024-05-02T10:00:00.000000Z" } };
    ASSERT_TRUE(Fixtures::writeMovie(file, movie));
    const Asset asset = readOrFail(file);
    EXPECT_EQ(asset.kind, MediaKind::Video);
    EXPECT_EQ(asset.issue, std::nullopt);
    EXPECT_EQ(asset.metadata.value(u"duration"_s), u"10.500"_s);
    EXPECT_EQ(asset.metadata.value(u"fps"_s), u"2.000"_s);
    EXPECT_EQ(asset.metadata.value(u"dimensions"_s), u"64x48"_s);
    EXPECT_EQ(asset.metadata.value(u"title"_s), u"日落"_s);
    EXPECT_EQ(asset.metadata.value(u"artist"_s), u"Talvex"_s);
    EXPECT_EQ(asset.metadata.value(u"albumName"_s), u"Trip"_s);
    EXPECT_EQ(asset.metadata.value(u"creationDate"_s), u"2024-05-01"_s);
    EXPECT_EQ(asset.metadata.value(u"captureDate"_s), u"2024-05-01"_s);
    EXPECT_FALSE(asset.metadata.contains(u"creation_time"_s));
    EXPECT_EQ(asset.metadata.value(u"finderColorSynced"_s), u"true"_s);
}

TEST_F(MediaReaderTest, RotatedMovieShowsTurnedDimensionsAndNtscRate)
{
    const QString file = path(u"portrait.mov"_s);
    Fixtures::Movie movie;
    // A 1920x1080 movie turned by 90 degrees is reported as 1080x1920.
    movie.width = 1920;
    movie.height = 1080;
    movie.frames = 2;
    // 30000/1001 = 29.97003…, reported rounded to three decimals as "29.970".
    movie.frameRateNumerator = 30000;
    movie.frameRateDenominator = 1001;
    movie.rotation = 90;
    ASSERT_TRUE(Fixtures::writeMovie(file, movie));
    const Asset asset = readOrFail(file);
    EXPECT_EQ(asset.issue, std::nullopt);
    EXPECT_EQ(asset.metadata.value(u"dimensions"_s), u"1080x1920"_s);
    EXPECT_EQ(asset.metadata.value(u"fps"_s), u"29.970"_s);
    // With no date tag at all, no captureDate is derived.
    EXPECT_FALSE(asset.metadata.contains(u"captureDate"_s));
}

// The movie's bytes with one atom name replaced by another of the same length, everywhere it occurs.
QByteArray renamedAtom(QByteArray bytes, const QByteArray &from, const QByteArray &to)
{
    // QByteArray::replace changes every occurrence. Names of equal length keep every atom size and
    // offset valid, which is why only same-length renames are used. The copy is taken by value so
    // the caller's bytes stay unchanged.
    return bytes.replace(from, to);
}

TEST_F(MediaReaderTest, MovieAuthorAndArtistAtomsStayApart)
{
    // Each optional is nullopt when the key must be absent.
    struct Case {
        const char *name;
        QString file;
        std::map<std::string, std::string> tags;
        std::optional<QString> author;
        std::optional<QString> artist;
    };
    // QuickTime files keep "©aut" and "©ART" in their user data, MPEG-4 files "©ART" in their item list.
    const Case cases[] = {
        { "author and artist", u"both.mov"_s, { { "author", "作者甲" }, { "artist", "Artist B" } }, u"作者甲"_s,
            u"Artist B"_s },
        { "author alone", u"author.mov"_s, { { "author", "作者甲" } }, u"作者甲"_s, std::nullopt },
        { "artist alone", u"artist.mov"_s, { { "artist", "Artist B" } }, std::nullopt, u"Artist B"_s },
        { "artist in an item list", u"artist.m4v"_s, { { "artist", "Artist B" } }, std::nullopt, u"Artist B"_s },
    };
    // Absent and present keys are both compared through optionals, so an unexpected extra key
    // fails just like a wrong value.
    for (const Case &each : cases) {
        SCOPED_TRACE(each.name);
        const QString file = path(each.file);
        Fixtures::Movie movie;
        movie.tags = each.tags;
        ASSERT_TRUE(Fixtures::writeMovie(file, movie));
        const Asset asset = readOrFail(file);
        EXPECT_EQ(asset.issue, std::nullopt);
        EXPECT_EQ(
            asset.metadata.contains(u"author"_s) ? std::optional(asset.metadata.value(u"author"_s)) : std::nullopt,
            each.author);
        EXPECT_EQ(
            asset.metadata.contains(u"artist"_s) ? std::optional(asset.metadata.value(u"artist"_s)) : std::nullopt,
            each.artist);
    }

    // An author in an MPEG-4 item list, and one in QuickTime user data under a Macintosh language code, whose text
    // is Mac Roman: both made from the movies above by changing bytes of the same length.
    const QByteArray artistList = Fixtures::readAll(path(u"artist.m4v"_s));
    // Exactly one occurrence, so the rename below changes only the item-list atom and no other
    // bytes.
    ASSERT_EQ(artistList.count("\xa9"
                               "ART"),
        1);
    const Asset listed = readOrFail(writeFile(u"listed.m4v"_s,
        renamedAtom(artistList,
            "\xa9"
            "ART",
            "\xa9"
            "aut")));
    // Renamed in the item list, the same text now reads as the author and no artist remains.
    EXPECT_EQ(listed.metadata.value(u"author"_s), u"Artist B"_s);
    EXPECT_FALSE(listed.metadata.contains(u"artist"_s));

    Fixtures::Movie mac;
    // The UTF-8 text "Café" is five bytes (two of them for é), matching the length field checked
    // below.
    mac.tags = { { "author", "Caf\xc3\xa9" } };
    ASSERT_TRUE(Fixtures::writeMovie(path(u"mac.mov"_s), mac));
    QByteArray macBytes = Fixtures::readAll(path(u"mac.mov"_s));
    const qsizetype atom = macBytes.indexOf("\xa9"
                                            "aut");
    ASSERT_GE(atom, 0);
    // After the name: the text's length (5), the language code, the text.
    ASSERT_EQ(macBytes.mid(atom + 4, 2), QByteArray("\x00\x05", 2));
    // Replaces the language code and the five text bytes with a zero language code and five
    // one-byte characters, so the length field and the atom size stay correct. As the expected
    // "Caféé" shows, each 0x8E byte becomes é.
    macBytes.replace(atom + 6, 7,
        QByteArray("\x00\x00"
                   "Caf\x8e\x8e",
            7));
    const Asset macAsset = readOrFail(writeFile(u"mac2.mov"_s, macBytes));
    EXPECT_EQ(macAsset.metadata.value(u"author"_s), u"Caféé"_s);
    EXPECT_FALSE(macAsset.metadata.contains(u"artist"_s));
}

TEST_F(MediaReaderTest, AudioCreationDateBecomesCaptureDate)
{
    const QString file = path(u"song.mp3"_s);
    // One second of MP3 at the fixture's pace; the duration check below allows 0.2 seconds either
    // way since the encoding does not end on the exact second.
    ASSERT_TRUE(Fixtures::writeMp3(file, 1.0, { { "title", "Song" }, { "date", "2023-11-30" } }));
    const Asset asset = readOrFail(file);
    EXPECT_EQ(asset.kind, MediaKind::Audio);
    EXPECT_EQ(asset.issue, std::nullopt);
    EXPECT_EQ(asset.metadata.value(u"title"_s), u"Song"_s);
    EXPECT_EQ(asset.metadata.value(u"creationDate"_s), u"2023-11-30"_s);
    EXPECT_EQ(asset.metadata.value(u"captureDate"_s), u"2023-11-30"_s);
    EXPECT_TRUE(asset.metadata.contains(u"duration"_s));
    EXPECT_NEAR(asset.metadata.value(u"duration"_s).toDouble(), 1.0, 0.2);
    // A sound file reports neither a frame rate nor dimensions.
    EXPECT_FALSE(asset.metadata.contains(u"fps"_s));
    EXPECT_FALSE(asset.metadata.contains(u"dimensions"_s));
}

// ---- Documents ----------------------------------------------------------------------------------------------

TEST_F(MediaReaderTest, ReadsPdfTitleAndAuthor)
{
    // The title is UTF-16 in hexadecimal; the author is a literal string, whose parentheses are
    // removed.
    const Asset asset = readOrFail(writeFile(
        u"Report.PDF"_s, Fixtures::pdf({ { "Title", Fixtures::pdfText(u"年度报告"_s) }, { "Author", "(Li Wei)" } })));
    EXPECT_EQ(asset.kind, MediaKind::Document);
    EXPECT_EQ(asset.issue, std::nullopt);
    EXPECT_EQ(asset.metadata.value(u"title"_s), u"年度报告"_s);
    EXPECT_EQ(asset.metadata.value(u"author"_s), u"Li Wei"_s);

    // Producer is not reported, a Title that is a number rather than a string is ignored, and an
    // empty Author adds nothing, so only the Finder key is left.
    const Asset bare = readOrFail(
        writeFile(u"bare.pdf"_s, Fixtures::pdf({ { "Producer", "(x)" }, { "Title", "42" }, { "Author", "()" } })));
    EXPECT_EQ(bare.issue, std::nullopt);
    EXPECT_EQ(bare.metadata, kFinderOnly);
}

TEST_F(MediaReaderTest, PdfThatCannotBeOpenedOrIsLockedHasAnIssue)
{
    const QByteArray locked = Fixtures::pdf({ { "Title", "(Secret)" } }, true);
    // A locked file, random bytes and an empty file all end with the same issue and only the
    // Finder key.
    for (const auto &[name, bytes] :
        { std::pair { u"locked.pdf"_s, locked }, std::pair { u"random.pdf"_s, Fixtures::randomBytes(4000, 3) },
            std::pair { u"empty.pdf"_s, QByteArray() } }) {
        SCOPED_TRACE(name.toStdString());
        const Asset asset = readOrFail(writeFile(name, bytes));
        EXPECT_EQ(asset.issue, u"PDF元数据不可读"_s);
        EXPECT_EQ(asset.metadata, kFinderOnly);
    }
}

TEST_F(MediaReaderTest, ReadsDocxCorePropertiesUntrimmed)
{
    const QString file = path(u"Report.docx"_s);
    // The core part has two titles, an escaped ampersand, CDATA and a keywords element.
    ASSERT_TRUE(Fixtures::writeZip(file,
        { { "[Content_Types].xml", "<Types/>" },
            { "docProps/core.xml",
                Fixtures::coreXml(
                    "<dc:title>first</dc:title><dc:creator>Li &amp; Wang</dc:creator>"
                    "<dc:title>  Spaced <![CDATA[Title]]>  </dc:title><cp:keywords>k</cp:keywords>") } }));
    const Asset asset = readOrFail(file);
    EXPECT_EQ(asset.issue, std::nullopt);
    // The later title wins, the CDATA is merged into it and its spaces are kept; the entity is
    // decoded and keywords are not reported.
    const Metadata expected { { u"title"_s, u"  Spaced Title  "_s }, { u"author"_s, u"Li & Wang"_s },
        { u"finderColorSynced"_s, u"true"_s } };
    EXPECT_EQ(asset.metadata, expected);
}

TEST_F(MediaReaderTest, DocxNamesAreNeverPatterns)
{
    // A name with brackets must be opened as it is; read as a pattern it could match the other
    // file.
    const QString bracketed = path(u"report[1].docx"_s);
    const QString plain = path(u"report1.docx"_s);
    ASSERT_TRUE(
        Fixtures::writeZip(bracketed, { { "docProps/core.xml", Fixtures::coreXml("<dc:title>A</dc:title>") } }));
    ASSERT_TRUE(Fixtures::writeZip(plain, { { "docProps/core.xml", Fixtures::coreXml("<dc:title>B</dc:title>") } }));
    EXPECT_EQ(readOrFail(bracketed).metadata.value(u"title"_s), u"A"_s);
    EXPECT_EQ(readOrFail(plain).metadata.value(u"title"_s), u"B"_s);
}

TEST_F(MediaReaderTest, DocxWithoutReadablePropertiesHasAnIssue)
{
    // Megabytes of spaces deflate to a few kilobytes: a small archive that would expand past the limit.
    const QByteArray bomb = Fixtures::coreXml("<dc:title>" + QByteArray(8 * 1024 * 1024, ' ') + "</dc:title>");
    struct Case {
        const char *name;
        std::optional<std::map<std::string, QByteArray>> members;
        QByteArray raw;
        QString issue;
    };
    // Cases with members are zipped; the others are written as raw bytes, which covers files that
    // are not archives at all.
    const Case cases[] = {
        { "no core part", std::map<std::string, QByteArray> { { "word/document.xml", "<w/>" } }, {}, kUnreadableDocx },
        { "not a zip archive", std::nullopt, "PK but not really an archive", kUnreadableDocx },
        { "empty file", std::nullopt, QByteArray(), kUnreadableDocx },
        { "random bytes", std::nullopt, Fixtures::randomBytes(5000, 11), kUnreadableDocx },
        { "core part beyond 1 MiB", std::map<std::string, QByteArray> { { "docProps/core.xml", bomb } }, {},
            kUnreadableDocx },
        { "core part that is no XML", std::map<std::string, QByteArray> { { "docProps/core.xml", "<dc:title>x" } }, {},
            u"文档属性XML无效"_s },
        { "empty core part", std::map<std::string, QByteArray> { { "docProps/core.xml", "" } }, {},
            u"文档属性XML无效"_s },
    };
    for (const Case &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // The case name, spaces included, becomes the file name, so each case has its own file.
        const QString file = path(QString::fromLatin1(testCase.name) + u".docx"_s);
        if (testCase.members)
            ASSERT_TRUE(Fixtures::writeZip(file, *testCase.members));
        else
            writeFile(QFileInfo(file).fileName(), testCase.raw);
        const Asset asset = readOrFail(file);
        EXPECT_EQ(asset.issue, testCase.issue);
        EXPECT_EQ(asset.metadata, kFinderOnly);
    }
}

// ---- Any file -------------------------------------------------------------------------------------------------

TEST_F(MediaReaderTest, UnsupportedExtensionGivesNoAsset)
{
    EXPECT_EQ(MediaReader::read(writeFile(u"notes.txt"_s, "x")), std::nullopt);
    EXPECT_EQ(MediaReader::read(writeFile(u"movie.avi"_s, "x")), std::nullopt);
    // Even a missing file gives nullopt when its extension is unsupported: the extension is judged
    // before the file is looked at.
    EXPECT_EQ(MediaReader::read(path(u"missing.gz"_s)), std::nullopt);
}

TEST_F(MediaReaderTest, FileThatIsNotRegularIsNotReadableAndDoesNotBlock)
{
    // One FIFO per reading path (movie, sound, photo, PDF, DOCX); if any of them opened the pipe
    // for reading, the test would hang there.
    for (const QString &name : { u"pipe.mp4"_s, u"pipe.mp3"_s, u"pipe.jpg"_s, u"pipe.pdf"_s, u"pipe.docx"_s }) {
        SCOPED_TRACE(name.toStdString());
        makeFifo(path(name));
        const Asset asset = readOrFail(path(name));
        EXPECT_EQ(asset.issue, u"文件不可读"_s);
        // A FIFO reports a size of 0 alongside its issue.
        EXPECT_EQ(asset.size, 0);
    }
    // A folder with a photo extension gets the same issue as a FIFO.
    makeFolder(path(u"folder.jpg"_s));
    EXPECT_EQ(readOrFail(path(u"folder.jpg"_s)).issue, u"文件不可读"_s);
}

TEST_F(MediaReaderTest, MediaFileNeverLeadsToOtherFiles)
{
    // A few lines of text named like a movie can be a playlist of other files to the media library.
    Fixtures::Movie movie;
    ASSERT_TRUE(Fixtures::writeMovie(path(u"real.mp4"_s), movie));
    // Text in the concat playlist form, saved under a movie name. The reader must not follow it to
    // the real movie: it must not report a duration or dimensions, and it must report an issue.
    const Asset list = readOrFail(writeFile(u"list.mp4"_s, "ffconcat version 1.0\nfile real.mp4\n"));
    EXPECT_TRUE(list.issue.has_value());
    EXPECT_FALSE(list.metadata.contains(u"duration"_s));
    EXPECT_FALSE(list.metadata.contains(u"dimensions"_s));

    // One that names a FIFO would wait for a writer for ever: read it in a child that an alarm ends.
    makeFifo(path(u"pipe.mov"_s));
    const QString trap = writeFile(u"trap.m4a"_s, "ffconcat version 1.0\nfile pipe.mov\n");
    // Forked so that a blocked read cannot hang the test run.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(20);
        const std::optional<Asset> asset = MediaReader::read(trap);
        ::_exit(asset && asset->issue ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the reader blocked on the FIFO";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(MediaReaderTest, MissingFileCarriesTheSystemError)
{
    const QString file = path(u"gone.jpg"_s);
    // A supported extension on a missing file still gives an asset, carrying the system error.
    const Asset asset = readOrFail(file);
    EXPECT_EQ(asset.issue, TalvexError::fromErrno(ENOENT, file).message());
    EXPECT_EQ(asset.size, 0);
    // Empty metadata, with no Finder key either, and finderTags nullopt rather than an empty list:
    // no attribute could be read at all.
    EXPECT_TRUE(asset.metadata.isEmpty());
    EXPECT_EQ(asset.annotation.finderTags, std::nullopt);
}

TEST_F(MediaReaderTest, UnreadableFileKeepsItsSize)
{
    TALVEX_SKIP_WITHOUT_USER_SWITCH();
    ASSERT_EQ(::chmod(root().toUtf8().constData(), 0755), 0);
    const QString file = writeFile(u"IMG_1.jpg"_s, "12345");
    // Mode 0 denies reading to anyone except a privileged user, hence the switch to another user
    // below.
    ASSERT_EQ(::chmod(file.toUtf8().constData(), 0), 0);
    const int status = Talvex::Test::runUnprivileged([&] {
        const std::optional<Asset> asset = MediaReader::read(file);
        if (!asset || asset->issue != u"文件不可读"_s)
            return 10;
        // The issue is the same one a FIFO gets, but the size of 5 still comes from the file's
        // status.
        return asset->size == 5 ? 0 : 11;
    });
    EXPECT_EQ(status, 0);
}

TEST_F(MediaReaderTest, FinderColourAndTagsAreRead)
{
    const QString file = writeFile(u"doc.pdf"_s, Fixtures::pdf({}));
    // The tag list holds a plain tag and "Red\n6"; the second yields ColorLabel::Red and both are
    // kept in finderTags exactly as written.
    ASSERT_TRUE(Fixtures::setAttribute(
        file, FinderTagWriter::kTagsAttribute, Fixtures::tagPropertyList({ u"客户"_s, u"Red\n6"_s })));
    const Asset asset = readOrFail(file);
    EXPECT_EQ(asset.annotation.color, ColorLabel::Red);
    EXPECT_EQ(asset.annotation.finderTags, (QStringList { u"客户"_s, u"Red\n6"_s }));
    EXPECT_EQ(asset.metadata.value(u"finderColorSynced"_s), u"true"_s);

    // A damaged attribute: no colour, no tags, no "finderColorSynced", and no issue either.
    const QString damaged = writeFile(u"damaged.pdf"_s, Fixtures::pdf({}));
    // Bytes that are no property list at all.
    ASSERT_TRUE(Fixtures::setAttribute(damaged, FinderTagWriter::kTagsAttribute, "junk"));
    const Asset other = readOrFail(damaged);
    EXPECT_EQ(other.annotation.color, ColorLabel::None);
    EXPECT_EQ(other.annotation.finderTags, std::nullopt);
    EXPECT_FALSE(other.metadata.contains(u"finderColorSynced"_s));
    // A damaged attribute makes the Finder key disappear but does not make the asset an issue.
    EXPECT_EQ(other.issue, std::nullopt);
}

// Truncated files, random bytes and empty files under every extension: each gives an asset, with an issue or
// without some keys, quickly, and the good files beside them are read normally.
TEST_F(MediaReaderTest, PropertyListTextsWithANulNeverEndTheImport)
{
    // A file from a shared drive whose tag and capture attributes each hold a text with a NUL.
    const QString file = path(u"IMG_0001.png"_s);
    ASSERT_TRUE(Fixtures::writeImage(file, 40, 30));
    // The tag attribute holds a NUL-carrying UTF-16 text inside an array; the capture attribute
    // holds the same text alone.
    ASSERT_TRUE(Fixtures::setAttribute(
        file, FinderTagWriter::kTagsAttribute, Fixtures::handWrittenTextPropertyList(u"是\0"_s, true, true)));
    ASSERT_TRUE(Fixtures::setAttribute(
        file, ScreenshotDetection::kCaptureAttribute, Fixtures::handWrittenTextPropertyList(u"是\0"_s, true, false)));
    const Asset asset = readOrFail(file);
    EXPECT_EQ(asset.issue, std::nullopt);
    // Neither text is taken: no tags, no colour, no Finder key. The capture attribute does not
    // count as screenshot evidence, so screenCapture is false with no evidence key.
    const Metadata expected { { u"dimensions"_s, u"40x30"_s }, { u"screenCapture"_s, u"false"_s },
        { u"screenCaptureVersion"_s, u"1"_s } };
    EXPECT_EQ(asset.metadata, expected);
    EXPECT_EQ(asset.annotation.color, ColorLabel::None);
    EXPECT_EQ(asset.annotation.finderTags, std::nullopt);
}

// Seven sound samples (one per format) are made first, then cut and mixed under every extension.
TEST_F(MediaReaderTest, BadInputNeverCrashesOrBlocks)
{
    const QString jpeg = path(u"good.jpg"_s);
    ASSERT_TRUE(Fixtures::writeImage(jpeg, 32, 32));
    ASSERT_TRUE(Fixtures::exiftool({ u"-Model=Cam"_s, jpeg }));
    const QString mp4 = path(u"good.mp4"_s);
    ASSERT_TRUE(Fixtures::writeMovie(mp4, {}));
    const QString mp3 = path(u"good.mp3"_s);
    ASSERT_TRUE(Fixtures::writeMp3(mp3, 0.5, {}));
    const QString tiff = path(u"good.tif"_s);
    ASSERT_TRUE(Fixtures::writeImage(tiff, 32, 32));
    const QString docx = path(u"good.docx"_s);
    ASSERT_TRUE(Fixtures::writeZip(docx, { { "docProps/core.xml", Fixtures::coreXml("<dc:title>T</dc:title>") } }));
    const QString dng = path(u"good.dng"_s);
    ASSERT_TRUE(Fixtures::writeImage(dng, 32, 32, {}, "TIFF"));
    ASSERT_TRUE(Fixtures::exiftool({ u"-DNGVersion=1.4.0.0"_s, u"-PhotometricInterpretation#=34892"_s, dng }));
    const QByteArray samples[]
        = { Fixtures::readAll(jpeg), Fixtures::readAll(mp4), Fixtures::readAll(mp3), Fixtures::readAll(tiff),
              Fixtures::readAll(docx), Fixtures::readAll(dng), Fixtures::pdf({ { "Title", "(T)" } }) };

    // 27 extensions, each given 17 inputs: empty, random, the half and the first 64 bytes of each
    // of the 7 samples, and one whole sample; 459 files in all.
    const QStringList extensions { u"jpg"_s, u"jpeg"_s, u"png"_s, u"tif"_s, u"heic"_s, u"heif"_s, u"dng"_s, u"arw"_s,
        u"cr2"_s, u"cr3"_s, u"nef"_s, u"nrw"_s, u"raf"_s, u"orf"_s, u"rw2"_s, u"pef"_s, u"srw"_s, u"mov"_s, u"mp4"_s,
        u"m4v"_s, u"mp3"_s, u"flac"_s, u"m4a"_s, u"wav"_s, u"aiff"_s, u"pdf"_s, u"docx"_s };
    const auto started = std::chrono::steady_clock::now();
    unsigned seed = 1;
    for (const QString &extension : extensions) {
        std::vector<std::pair<QString, QByteArray>> inputs {
            { u"empty"_s, QByteArray() },
            { u"random"_s, Fixtures::randomBytes(6000, seed++) },
        };
        for (const QByteArray &sample : samples) {
            // The stem carries the list's current size, so the names stay unique: "half2",
            // "head3", "half4" and so on.
            inputs.emplace_back(u"half%1"_s.arg(inputs.size()), sample.left(sample.size() / 2));
            inputs.emplace_back(u"head%1"_s.arg(inputs.size()), sample.left(64));
        }
        // A valid file of another format under this extension.
        inputs.emplace_back(u"other"_s, samples[seed % std::size(samples)]);
        for (const auto &[stem, bytes] : inputs) {
            const QString file = writeFile(u"bad/"_s + stem + u'.' + extension, bytes);
            SCOPED_TRACE(file.toStdString());
            const std::optional<Asset> asset = MediaReader::read(file);
            ASSERT_TRUE(asset.has_value());
            // The reported size must equal the bytes written, whatever the content.
            EXPECT_EQ(asset->size, bytes.size());
            // None of these files has a tag attribute, so each must still report the Finder key.
            EXPECT_EQ(asset->metadata.value(u"finderColorSynced"_s), u"true"_s);
            if (bytes.isEmpty()) {
                EXPECT_TRUE(asset->issue.has_value());
            }
        }
    }
    // One time limit for all 459 reads together.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));

    // The good files beside the broken ones must still read without an issue.
    for (const QString &good : { jpeg, mp4, mp3, tiff, docx, dng }) {
        SCOPED_TRACE(good.toStdString());
        EXPECT_EQ(readOrFail(good).issue, std::nullopt);
    }
    EXPECT_EQ(readOrFail(jpeg).metadata.value(u"camera"_s), u"Cam"_s);
}

// Small real camera files kept beside the checkout, read in place when they are there.
TEST_F(MediaReaderTest, ReadsRealCameraFilesWhenTheCorpusIsPresent)
{
    // An empty directory name means the corpus is absent, and the test is skipped.
    const QString corpus = Talvex::Test::corpusDirectory();
    if (corpus.isEmpty())
        GTEST_SKIP() << "no sample corpus";
    // The RAW stubs keep their metadata but not their sensor data: the RAW decoder still identifies the DNG and
    // the NEF, and the CR2's size comes from what its EXIF states (the size of the camera's own JPEG). The metadata
    // library cannot read the CR3 container at all, so everything of the CR3 comes through the RAW decoder: the
    // texts as the file stores them, and the size it develops (its sensor area, a little larger than the JPEG's).
    const auto photo = [](std::initializer_list<std::pair<const QString, QString>> keys) {
        // Every corpus photo shares these three keys; the lambda adds each file's own keys on top.
        Metadata metadata { { u"finderColorSynced"_s, u"true"_s }, { u"screenCapture"_s, u"false"_s },
            { u"screenCaptureVersion"_s, u"1"_s } };
        for (const auto &[key, value] : keys)
            metadata.insert(key, value);
        return metadata;
    };
    const std::map<QString, Metadata> raws {
        { u"camera/CanonRaw.cr2"_s,
            photo({ { u"camera"_s, u"Canon EOS 350D DIGITAL"_s }, { u"captureDate"_s, u"2005:08:03 18:59:18"_s },
                { u"dimensions"_s, u"3456x2304"_s }, { u"iso"_s, u"400"_s } }) },
        { u"camera/CanonRaw.cr3"_s,
            photo({ { u"camera"_s, u"Canon EOS M50"_s }, { u"lens"_s, u"EF-M15-45mm f/3.5-6.3 IS STM"_s },
                { u"captureDate"_s, u"2018:02:21 12:08:56"_s }, { u"captureSubsecond"_s, u"21"_s },
                { u"iso"_s, u"12800"_s }, { u"dimensions"_s, u"6024x4020"_s } }) },
        { u"camera/DNG.dng"_s,
            photo({ { u"camera"_s, u"Canon EOS 350D DIGITAL"_s }, { u"captureDate"_s, u"2005:08:03 18:59:18"_s },
                { u"dimensions"_s, u"3474x2314"_s }, { u"iso"_s, u"400"_s } }) },
        { u"camera/Nikon.nef"_s,
            photo({ { u"camera"_s, u"NIKON D70"_s }, { u"captureDate"_s, u"2004:06:09 16:02:35"_s },
                { u"captureSubsecond"_s, u"00"_s }, { u"dimensions"_s, u"3039x2014"_s }, { u"iso"_s, u"200"_s } }) },
    };
    for (const auto &[name, metadata] : raws) {
        SCOPED_TRACE(name.toStdString());
        const Asset asset = readOrFail(corpus + u'/' + name);
        EXPECT_EQ(asset.issue, std::nullopt);
        // The whole maps must match, so any extra key from the reader fails.
        EXPECT_EQ(asset.metadata.toStdMap(), metadata.toStdMap());
    }
    // Cut short anywhere, the CR3 still ends as an asset, with either its true camera or none.
    const QByteArray cr3 = Fixtures::readAll(corpus + u"/camera/CanonRaw.cr3"_s);
    ASSERT_FALSE(cr3.isEmpty());
    // Lengths from 64 bytes to one byte short of the whole file.
    for (const qsizetype length : { qsizetype(64), qsizetype(1024), cr3.size() / 4, cr3.size() / 2, cr3.size() - 1 }) {
        SCOPED_TRACE(length);
        const Asset cut = readOrFail(writeFile(u"cut-%1.cr3"_s.arg(length), cr3.left(length)));
        // A cut file may lose its camera, but if it reports one it must be the true one.
        if (cut.metadata.contains(u"camera"_s)) {
            EXPECT_EQ(cut.metadata.value(u"camera"_s), u"Canon EOS M50"_s);
        }
    }
    // The movie's artist is in its user data, its item list and its keys; it has no author.
    const Asset movie = readOrFail(corpus + u"/camera/QuickTime.mov"_s);
    EXPECT_EQ(movie.issue, std::nullopt);
    // The artist and album texts contain non-ASCII letters, so their decoding is checked too.
    EXPECT_EQ(movie.metadata.value(u"artist"_s), u"årtist"_s);
    EXPECT_EQ(movie.metadata.value(u"albumName"_s), u"ålbum"_s);
    EXPECT_FALSE(movie.metadata.contains(u"author"_s));
    EXPECT_EQ(movie.metadata.value(u"dimensions"_s), u"320x240"_s);
    // Walks every file in the corpus; only those with a recognised kind are read.
    QDirIterator files(corpus, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    int read = 0;
    while (files.hasNext()) {
        const QString file = files.next();
        const std::optional<MediaKind> kind = detectMediaKind(file);
        if (!kind)
            continue;
        SCOPED_TRACE(file.toStdString());
        const Asset asset = readOrFail(file);
        ++read;
        // Each photo in the corpus must read cleanly and report a size.
        if (*kind == MediaKind::Photo) {
            EXPECT_EQ(asset.issue, std::nullopt);
            EXPECT_TRUE(asset.metadata.contains(u"dimensions"_s));
        }
    }
    // Guards against a corpus in which no file had a recognised kind.
    EXPECT_GT(read, 0);
}

} // namespace
} // namespace Talvex
