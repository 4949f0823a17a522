/*
 * Tests the rating metadata writer. It finds a rating tool on disk, runs it under Perl with a
 * watchdog, reads a rating back, and picks the file to write: the photo itself or an XMP sidecar
 * beside it. It then commits the rating through a temporary copy, a journal and a one-time backup.
 * The fixture makes a temporary root that an unprivileged user can reach, builds small images with
 * QImage, and puts short Perl scripts in the tool's place to act out warnings, garbage, hangs,
 * signals and files changed mid-write. Results are checked with the real tool directly, and
 * against the journals under MetadataWrites and the backups under MetadataBackups.
 */
#include "RatingMetadataWriter.h"

#include <chrono>
#include <functional>
#include <span>
#include <thread>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "FileSystem.h"
#include "JsonCodec.h"
#include "MediaFixtures.h"
#include "Naming.h"
#include "TestSupport.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{
namespace
{

// The installed tool that every test using the real tool depends on. It is always started through
// /usr/bin/perl rather than executed directly.
const QString kExifTool = u"/usr/bin/exiftool"_s;

using Test::Fixtures::readAll;

// Asks the tool directly, past the writer, what rating a file carries.
std::optional<qint64> ratingInFile(const QString &path)
{
    // Goes around the writer entirely. It passes the same leading "-config" and empty argument the
    // writer passes (see the arguments warn.pl echoes), then `-s3 -n` to get the bare numeric
    // value.
    QProcess process;
    process.start(
        u"/usr/bin/perl"_s, { kExifTool, u"-config"_s, QString(), u"-s3"_s, u"-n"_s, u"-XMP-xmp:Rating"_s, path });
    // A timeout after 60 s or a nonzero exit counts as "no rating", the same as a file without the
    // tag.
    if (!process.waitForFinished(60000) || process.exitCode() != 0)
        return std::nullopt;
    const QString text = QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    // An unrated file prints nothing, so `toLongLong` fails on the empty text and gives nullopt.
    // WritesZeroIntoAPhotoWithoutRating relies on this to tell "unrated" apart from 0.
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

// Whether a failure of `call` carries exactly `message`.
QStringList entriesOf(const QString &folder)
{
    // Lists hidden and system entries too, leaving out `.` and `..`, sorted by name. This makes
    // exact-list comparisons such as `{IMG_1.CR3, IMG_1.xmp}` deterministic and lets dot-prefixed
    // leftovers show up.
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// Every test gets a fresh root. The constructor's reach setting opens it to the unprivileged user
// that the runUnprivileged cases switch to.
class RatingWriterTest : public Test::TempDirTest
{
protected:
    // Some of its tests act as the user 65534, who must reach the folder.
    RatingWriterTest()
        : TempDirTest(Reach::UnprivilegedUser)
    {
    }

    // The writer's support folder. Writes put journals under MetadataWrites and first-state
    // backups under MetadataBackups here, and several tests assert that it is never created when a
    // write is refused early.
    QString support() const { return path(u"support"_s); }

    // Creates any missing parent folders, then saves a 24×16 solid-colour image in the given
    // format. A failed save is only an EXPECT, so the path is still returned and the later checks
    // report the damage.
    QString makeImage(const QString &relative, const char *format) const
    {
        const QString file = path(relative);
        QDir().mkpath(QFileInfo(file).absolutePath());
        QImage image(24, 16, QImage::Format_RGB32);
        image.fill(qRgb(40, 120, 200));
        EXPECT_TRUE(image.save(file, format)) << relative.toStdString();
        return file;
    }

    // A TIFF that declares itself a DNG, which is all the tool needs to treat it as one.
    QString makeDng(const QString &relative) const
    {
        // Starts from a real TIFF, then has the real tool stamp a DNGVersion tag in place. The
        // extension `.dng` plus that tag is what the DNG case needs.
        const QString file = makeImage(relative, "TIFF");
        QProcess process;
        process.start(u"/usr/bin/perl"_s,
            { kExifTool, u"-config"_s, QString(), u"-overwrite_original"_s, u"-DNGVersion=1.4.0.0"_s, file });
        EXPECT_TRUE(process.waitForFinished(60000) && process.exitCode() == 0)
            << process.readAllStandardError().toStdString();
        return file;
    }

    // A Perl script used in place of the tool; it receives "-config", "" and the writer's arguments.
    QString script(const QString &name, const QByteArray &body) const
    {
        // Every script is prefixed with `use strict` and `$| = 1`. The autoflush lets text printed
        // before a kill, hang or `close` reach the writer, and the signal and watchdog cases
        // expect exactly that partial text in the error.
        return writeFile(u"tools/"_s + name, "use strict;\n$| = 1;\n" + body);
    }

    // A tool that does the real work but lets `sideEffect` run first when it is asked to write.
    QString interferingTool(const QByteArray &sideEffect) const
    {
        // The side effect runs only when the arguments contain `-overwrite_original_in_place`, so
        // the writer's read of the current rating is untouched. Either way the script then execs
        // the real tool with the same arguments, so the write itself really happens.
        return script(u"interfering.pl"_s,
            "if (grep { $_ eq '-overwrite_original_in_place' } @ARGV) {\n" + sideEffect
                + "\n}\nexec('/usr/bin/perl', '/usr/bin/exiftool', @ARGV) or die;\n");
    }

    // A minimal valid asset for `write`: a path, the Photo kind and a rating. The tests that check
    // refusal change exactly one of these.
    static Asset photo(const QString &file, qint64 rating)
    {
        Asset asset;
        asset.path = file;
        asset.kind = MediaKind::Photo;
        asset.annotation.rating = rating;
        return asset;
    }

    QStringList journals() const
    {
        // A missing MetadataWrites folder yields an empty list, which is what the "no journal"
        // assertions compare against.
        return QDir(support() + u"/MetadataWrites"_s).entryList(QDir::Files | QDir::Hidden);
    }

    nlohmann::json journal(const QString &name) const
    {
        // Parses one journal file with the project's own JSON codec, so the test sees what the
        // writer's own reader would.
        return Json::parse(readAll(support() + u"/MetadataWrites/"_s + name));
    }

    QString backupFolder(const QString &target) const
    {
        // The backup folder is keyed by SHA-256 of the target's canonical path in UTF-8. Each
        // target gets its own folder, and this must match the writer's naming or the backup
        // assertions look in the wrong place.
        return support() + u"/MetadataBackups/"_s + FileSystem::sha256(canonicalSourcePath(target).toUtf8());
    }

    static bool hasTemporaryFiles(const QString &folder)
    {
        // Looks for leftovers by the prefix the writer gives its temporary copies. The tests call
        // it after both failed and successful writes.
        for (const QString &name : entriesOf(folder))
            if (name.startsWith(u".VorniqTalvex-rating-"_s))
                return true;
        return false;
    }
};

// ---- Tool lookup -----------------------------------------------------------------------------------

TEST_F(RatingWriterTest, CandidatesGoFromResourcesToTheSystemAndEndWithDebiansPlace)
{
    // With both bundle locations known, they come first (share, then bin/vendor), followed by the
    // three system locations in a fixed order. Without them only the system locations remain.
    EXPECT_EQ(RatingMetadataWriter::toolCandidates(u"/app/share"_s, u"/app/bin"_s),
        QStringList({ u"/app/share/ExifTool/exiftool"_s, u"/app/bin/vendor/ExifTool/exiftool"_s,
            u"/usr/local/bin/exiftool"_s, u"/opt/homebrew/bin/exiftool"_s, u"/usr/bin/exiftool"_s }));
    EXPECT_EQ(RatingMetadataWriter::toolCandidates(std::nullopt, std::nullopt),
        QStringList({ u"/usr/local/bin/exiftool"_s, u"/opt/homebrew/bin/exiftool"_s, u"/usr/bin/exiftool"_s }));
}

TEST_F(RatingWriterTest, WorkingFolderCannotSupplyItsOwnTool)
{
    const QString planted = writeFile(u"vendor/ExifTool/exiftool"_s, "print 'planted';\n");
    const QString previous = QDir::currentPath();
    // The planted script sits at `vendor/ExifTool/exiftool` under the new working directory, so
    // any relative candidate would resolve to it.
    ASSERT_TRUE(QDir::setCurrent(root()));
    const QStringList candidates = RatingMetadataWriter::toolCandidates();
    const QString chosen = RatingMetadataWriter::toolURL();
    // The working directory is restored before any check, so a failing expectation cannot leave
    // later tests running from the temporary root.
    QDir::setCurrent(previous);

    EXPECT_FALSE(candidates.contains(planted));
    for (const QString &candidate : candidates)
        EXPECT_TRUE(QDir::isAbsolutePath(candidate)) << candidate.toStdString();
    EXPECT_NE(chosen, planted);
    // This passes only when the system tool exists and none of the earlier system candidates do on
    // the test machine.
    EXPECT_EQ(chosen, kExifTool);
}

TEST_F(RatingWriterTest, LookupTakesTheFirstReadableCandidate)
{
    const QString resources = writeFile(u"share/ExifTool/exiftool"_s, "1;\n");
    const QString homebrew = writeFile(u"homebrew/exiftool"_s, "1;\n");
    // The first candidate that exists wins even though a later one is also readable; a missing
    // path is simply skipped.
    EXPECT_EQ(RatingMetadataWriter::toolURL({ path(u"absent"_s), resources, homebrew }), resources);
    // When no candidate is usable, lookup throws a fixed message rather than returning an empty
    // path.
    EXPECT_EQ(Talvex::Test::errorOf([&] { RatingMetadataWriter::toolURL({ path(u"absent"_s) }); }),
        u"缺少评级元数据写入组件。请使用完整应用包。"_s);
}

TEST_F(RatingWriterTest, LookupSkipsACandidateThatCannotBeRead)
{
    // Root reads a mode-0 file anyway, so the unreadable case only means something when run as the
    // unprivileged user.
    TALVEX_SKIP_WITHOUT_USER_SWITCH();
    const QString unreadable = writeFile(u"first/exiftool"_s, "1;\n");
    const QString readable = writeFile(u"second/exiftool"_s, "1;\n");
    // Each folder on the way needs 0755 so the unprivileged user can traverse to both files. Only
    // the first file's own mode then makes it unreadable.
    ASSERT_EQ(::chmod(root().toUtf8().constData(), 0755), 0);
    for (const QString &folder : { path(u"first"_s), path(u"second"_s) })
        ASSERT_EQ(::chmod(folder.toUtf8().constData(), 0755), 0);
    ASSERT_EQ(::chmod(unreadable.toUtf8().constData(), 0), 0);
    ASSERT_EQ(::chmod(readable.toUtf8().constData(), 0644), 0);

    const int code = Talvex::Test::runUnprivileged([&] {
        return RatingMetadataWriter::toolURL({ unreadable, readable }) == readable ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
}

// ---- Tool runs -------------------------------------------------------------------------------------

TEST_F(RatingWriterTest, RunReturnsStandardOutputAndKeepsStandardErrorForFailures)
{
    const QString warns = script(u"warn.pl"_s,
        "print STDOUT \"  first\\n\";\nprint STDERR \"Warning: second\\n\";\n"
        "print STDOUT \"args=\", join('|', @ARGV), \"\\n\\n\";\nexit 0;\n");
    // The leading spaces and the trailing blank line are trimmed, and the standard-error warning
    // is dropped from the result. The echoed arguments show "-config" and an empty string before
    // the caller's own, and the path with a space stays one argument.
    EXPECT_EQ(RatingMetadataWriter::run({ u"-n"_s, u"/x y.jpg"_s }, warns), u"first\nargs=-config||-n|/x y.jpg"_s);

    const QString fails = script(u"fail.pl"_s,
        "print STDOUT \"    0 image files updated\\n\";\nprint STDERR \"Error: Not a valid JPG - /x.jpg\";\nexit 1;\n");
    // On failure the message is the fixed prefix, then standard error, a newline, and standard
    // output kept untrimmed, leading spaces and final newline included.
    EXPECT_EQ(Talvex::Test::errorOf([&] { RatingMetadataWriter::run({}, fails); }),
        u"评级元数据写入失败：Error: Not a valid JPG - /x.jpg\n    0 image files updated\n"_s);
}

TEST_F(RatingWriterTest, RunKeepsTheFirstFifteenHundredCharactersOfAFailure)
{
    // Each "e" with its combining accent is one character of two code points.
    const QString tool = script(u"fail.pl"_s, "binmode STDOUT, ':utf8';\nprint \"e\\x{301}\" x 2500;\nexit 3;\n");
    QString expected = u"评级元数据写入失败："_s;
    // Truncation counts user-visible characters, not UTF-16 units: 1500 kept pairs are 3000 code
    // units, and none of them is split from its accent.
    for (int i = 0; i < 1500; ++i)
        expected += u"e\u0301"_s;
    EXPECT_EQ(Talvex::Test::errorOf([&] { RatingMetadataWriter::run({}, tool); }), expected);
}

TEST_F(RatingWriterTest, RunReplacesInvalidUtf8)
{
    const QString tool = script(u"bytes.pl"_s, "print \"a\\xffb\\xc3\";\n");
    // `\xff` is never valid UTF-8 and `\xc3` is a lead byte cut off at the end. Each becomes one
    // U+FFFD and the good bytes around them are kept.
    EXPECT_EQ(RatingMetadataWriter::run({}, tool), u"a\uFFFDb\uFFFD"_s);
}

TEST_F(RatingWriterTest, RunFailsWhenTheToolIsEndedBySignalOrWatchdog)
{
    struct Case {
        const char *name;
        QByteArray body;
        QString expected;
    };
    const Case cases[] = {
        { "killed itself", "print 'half';\nkill 'KILL', $$;\nsleep 5;\n", u"评级元数据写入失败：half"_s },
        { "hangs", "print 'partial';\nsleep 30;\n", u"评级元数据写入失败：partial"_s },
        { "ignores SIGTERM", "$SIG{TERM} = 'IGNORE';\nprint 'stubborn';\nsleep 30;\n",
            u"评级元数据写入失败：stubborn"_s },
        { "closes its output and lingers", "print 'quiet';\nclose STDOUT;\nclose STDERR;\nsleep 30;\n",
            u"评级元数据写入失败：quiet"_s },
    };
    // Long enough for perl to start and print on a busy machine, short enough to stop what hangs.
    const RatingMetadataWriter::Watchdog quick { std::chrono::milliseconds(1500), std::chrono::milliseconds(500) };
    // A self-kill, a hang past the watchdog, a script ignoring SIGTERM, and one that closes both
    // outputs yet keeps running all count as failures. Each keeps the text printed before it
    // stopped, and each is bounded by the short watchdog, not by its own 30 s sleep.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString tool = script(QString::fromUtf8(c.name).replace(u' ', u'_') + u".pl"_s, c.body);
        EXPECT_EQ(Talvex::Test::errorOf([&] { RatingMetadataWriter::run({}, tool, quick); }), c.expected);
    }
}

TEST_F(RatingWriterTest, RunKeepsPerlInjectionOutOfTheTool)
{
    writeFile(u"lib/Injected.pm"_s, "package Injected;\nprint \"INJECTED\\n\";\n1;\n");
    const QString tool
        = script(u"env.pl"_s, "print 'clean ', ($ENV{PERL5OPT} // 'none'), ' ', ($ENV{PERLLIB} // 'none');\n");
    // PERL5OPT would load Injected.pm from the planted lib folder and print INJECTED. The expected
    // output shows the child got none of these three variables.
    qputenv("PERL5OPT", "-MInjected");
    qputenv("PERL5LIB", path(u"lib"_s).toUtf8());
    qputenv("PERLLIB", path(u"lib"_s).toUtf8());
    QString output;
    // Any writer error is caught and turned into text, so the variables are always unset and the
    // comparison shows the message rather than aborting.
    try {
        output = RatingMetadataWriter::run({}, tool);
    } catch (const TalvexError &error) {
        output = error.message();
    }
    qunsetenv("PERL5OPT");
    qunsetenv("PERL5LIB");
    qunsetenv("PERLLIB");
    EXPECT_EQ(output, u"clean none none"_s);
}

// ---- Reading ---------------------------------------------------------------------------------------

TEST_F(RatingWriterTest, WarningsOnStandardErrorNeverSpoilTheRatingReadBack)
{
    // The real tool, saying something on standard error before every run, as it does for files it warns about.
    const QString warningTool = script(u"warning.pl"_s,
        "print STDERR \"Warning: [minor] Odd file - \", $ARGV[-1], \"\\n\";\n"
        "exec('/usr/bin/perl', '/usr/bin/exiftool', @ARGV) or die;\n");
    const QString file = makeImage(u"w/warned.jpg"_s, "JPEG");

    // Before the write the JPEG carries no rating, and the warning line on standard error must not
    // be parsed as a value.
    EXPECT_EQ(RatingMetadataWriter::readRating(file, warningTool), std::nullopt);
    const RatingWriteResult result = RatingMetadataWriter::write(photo(file, 4), support(), warningTool);
    EXPECT_TRUE(result.changed);
    EXPECT_EQ(RatingMetadataWriter::readRating(file, warningTool), 4);
    // The rating is checked twice: through the writer's reader with the warning tool and through
    // the tool directly, so both agree on 4.
    EXPECT_EQ(ratingInFile(file), 4);
}

TEST_F(RatingWriterTest, ReadRatingTakesOnlyAWholeNumber)
{
    struct Case {
        const char *printed;
        std::optional<qint64> expected;
    };
    // A leading `+` and a negative number are accepted, and so is 7, since the reader does not
    // enforce 0–5. Surrounding spaces and a newline are trimmed. Empty text, letters, a fraction,
    // trailing words, a lone sign and a value beyond 64 bits all read as no rating.
    const Case cases[] = {
        { "3", 3 },
        { "+4", 4 },
        { "-1", -1 },
        { "7", 7 },
        { "  2 \\n", 2 },
        { "", {} },
        { "abc", {} },
        { "3.5", {} },
        { "4 stars", {} },
        { "+", {} },
        { "99999999999999999999", {} },
    };
    int index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.printed);
        // Each case gets its own numbered script, so no earlier case's script is reused. The photo
        // path need not exist because these scripts ignore their arguments.
        const QString tool = script(u"print%1.pl"_s.arg(++index), "print \"" + QByteArray(c.printed) + "\";\n");
        EXPECT_EQ(RatingMetadataWriter::readRating(path(u"any.jpg"_s), tool), c.expected);
    }
}

// ---- Targets ---------------------------------------------------------------------------------------

TEST_F(RatingWriterTest, TargetIsThePhotoOrItsSidecar)
{
    writeFile(u"raw/IMG_1.CR3"_s, "raw");
    // A sidecar that differs from the raw's base name only by case belongs to another photo, so
    // IMG_1.CR3 is expected to get a new `IMG_1.xmp` instead.
    writeFile(u"raw/img_1.xmp"_s, "other photo's sidecar");
    writeFile(u"raw/IMG_2.NEF"_s, "raw");
    writeFile(u"raw/IMG_2.XMP"_s, "existing");
    // The raw name uses e plus a combining accent and the sidecar a precomposed é. The expected
    // target is the existing precomposed sidecar, so names are matched after Unicode
    // normalisation.
    writeFile(u"raw/Cafe\u0301.arw"_s, "raw");
    writeFile(u"raw/Caf\u00e9.xmp"_s, "composed name");

    struct Case {
        QString photo;
        QString expected;
    };
    const Case cases[] = {
        { path(u"a/photo.JPG"_s), path(u"a/photo.JPG"_s) },
        { path(u"a/photo.tiff"_s), path(u"a/photo.tiff"_s) },
        { path(u"raw/IMG_1.CR3"_s), path(u"raw/IMG_1.xmp"_s) },
        { path(u"raw/IMG_2.NEF"_s), path(u"raw/IMG_2.XMP"_s) },
        { path(u"raw/Cafe\u0301.arw"_s), path(u"raw/Caf\u00e9.xmp"_s) },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.photo.toStdString());
        // JPEG and TIFF are their own targets, while raw formats resolve to a sidecar. An existing
        // sidecar keeps its own extension case, such as `.XMP` for IMG_2.
        EXPECT_EQ(RatingMetadataWriter::target(photo(c.photo, 1)), c.expected);
    }
}

TEST_F(RatingWriterTest, TargetRefusesCaseTwinSidecarsAndUnknownFormats)
{
    writeFile(u"IMG_1.CR3"_s, "raw");
    writeFile(u"IMG_1.xmp"_s, "lower");
    writeFile(u"IMG_1.XMP"_s, "upper");
    // Two sidecars that differ only in case make the choice ambiguous, so the write is refused
    // before any file is touched.
    EXPECT_EQ(Talvex::Test::errorOf([&] { RatingMetadataWriter::target(photo(path(u"IMG_1.CR3"_s), 3)); }),
        u"存在多份同名 XMP，请先处理大小写重复：IMG_1.CR3"_s);
    EXPECT_EQ(Talvex::Test::errorOf([&] { RatingMetadataWriter::target(photo(path(u"scan.bmp"_s), 3)); }),
        u"此格式暂不支持写入 Lightroom 星级：scan.bmp"_s);
    // When the photo's folder is missing, the error ends with that folder's path, not the photo's.
    EXPECT_EQ(Talvex::Test::errorOf([&] {
        RatingMetadataWriter::target(photo(path(u"missing/IMG_9.NEF"_s), 3));
    }).endsWith(path(u"missing"_s)),
        true);
}

TEST_F(RatingWriterTest, EveryIndexedPhotoExtensionHasATarget)
{
    qsizetype count = 0;
    for (const auto &set : { std::span<const QStringView>(RatingMetadataWriter::raw),
             std::span<const QStringView>(RatingMetadataWriter::embedded) })
        for (const QStringView extension : set) {
            EXPECT_EQ(detectMediaKind(u"/x/a."_s + extension.toString()), MediaKind::Photo)
                << extension.toString().toStdString();
            ++count;
        }
    // The two extension lists together hold 18 entries, and each one is classified as a photo. A
    // format added to only one side breaks this count.
    EXPECT_EQ(count, 18);
}

// ---- Writing ---------------------------------------------------------------------------------------

TEST_F(RatingWriterTest, WritesEmbeddedRatingsAndKeepsTheFirstStateOnce)
{
    struct Case {
        const char *name;
        std::function<QString()> make;
    };
    const Case cases[] = {
        { "JPEG", [&] { return makeImage(u"f/shot.JPG"_s, "JPEG"); } },
        { "PNG", [&] { return makeImage(u"f/shot.png"_s, "PNG"); } },
        { "TIFF", [&] { return makeImage(u"f/shot.tif"_s, "TIFF"); } },
        { "DNG", [&] { return makeDng(u"f/shot.dng"_s); } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = c.make();
        const QByteArray original = readAll(file);
        ASSERT_FALSE(original.isEmpty());
        const QStringList journalsBefore = journals();

        // The first write changes the file, keeps its pre-write bytes as `original.<suffix>` in
        // the target's backup folder, and adds exactly one journal.
        const RatingWriteResult first = RatingMetadataWriter::write(photo(file, 4), support());
        EXPECT_TRUE(first.changed);
        EXPECT_EQ(first.target, file);
        EXPECT_EQ(first.rating, 4);
        EXPECT_EQ(ratingInFile(file), 4);
        const QString backup = backupFolder(file) + u"/original."_s + QFileInfo(file).suffix();
        EXPECT_EQ(first.backup, backup);
        EXPECT_EQ(readAll(backup), original);
        EXPECT_EQ(journals().size(), journalsBefore.size() + 1);

        // Writing the rating already present is a no-op: nothing changes, no backup is reported
        // and no journal is added.
        const RatingWriteResult again = RatingMetadataWriter::write(photo(file, 4), support());
        EXPECT_FALSE(again.changed);
        EXPECT_EQ(again.backup, std::nullopt);
        EXPECT_EQ(journals().size(), journalsBefore.size() + 1);

        const RatingWriteResult lower = RatingMetadataWriter::write(photo(file, 1), support());
        EXPECT_TRUE(lower.changed);
        EXPECT_EQ(ratingInFile(file), 1);
        // After a second, different write the backup still holds the very first bytes: the first
        // state is kept once, never refreshed.
        EXPECT_EQ(readAll(backup), original);
        EXPECT_FALSE(hasTemporaryFiles(path(u"f"_s)));
        // The photo is removed before the next format's image is created in the same folder.
        QFile::remove(file);
    }
}

TEST_F(RatingWriterTest, WritesANewSidecarBesideARawPhoto)
{
    const QString raw = writeFile(u"shoot/IMG_1.CR3"_s, QByteArray(4096, '\x5a'));
    const RatingWriteResult result = RatingMetadataWriter::write(photo(raw, 3), support());

    const QString sidecar = path(u"shoot/IMG_1.xmp"_s);
    EXPECT_EQ(result.target, sidecar);
    EXPECT_EQ(result.source, raw);
    EXPECT_TRUE(result.changed);
    // A newly created sidecar has no earlier state, so no backup file is reported, yet the
    // per-target backup folder is still created and left empty.
    EXPECT_EQ(result.backup, std::nullopt);
    EXPECT_EQ(ratingInFile(sidecar), 3);
    EXPECT_EQ(readAll(raw), QByteArray(4096, '\x5a'));
    EXPECT_TRUE(QFileInfo(backupFolder(sidecar)).isDir());
    EXPECT_TRUE(entriesOf(backupFolder(sidecar)).isEmpty());
    // Only the raw and its new lower-case `.xmp` remain in the folder, with no temporary copy and
    // no scratch file.
    EXPECT_EQ(entriesOf(path(u"shoot"_s)), QStringList({ u"IMG_1.CR3"_s, u"IMG_1.xmp"_s }));

    const QStringList written = journals();
    ASSERT_EQ(written.size(), 1);
    const nlohmann::json record = journal(written.first());
    EXPECT_EQ(Json::requiredString(record, "phase"), u"committed"_s);
    // The single journal ends in the committed phase, and the result it stores decodes equal to
    // the one `write` returned.
    EXPECT_EQ(ratingWriteResultFromJson(Json::required(record, "result")), result);
}

TEST_F(RatingWriterTest, AnExistingSidecarIsUpdatedUnderItsOwnNameAndBackedUpOnce)
{
    const QString raw = writeFile(u"IMG_1.CR3"_s, "raw bytes");
    const QByteArray firstState = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
                                  "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
                                  "rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmp:Label=\"Red\"/>"
                                  "</rdf:RDF></x:xmpmeta>";
    const QString sidecar = writeFile(u"IMG_1.XMP"_s, firstState);

    const RatingWriteResult first = RatingMetadataWriter::write(photo(raw, 2), support());
    // The backup keeps the sidecar's own upper-case extension, `original.XMP`.
    const QString backup = backupFolder(sidecar) + u"/original.XMP"_s;
    EXPECT_EQ(first.target, sidecar);
    EXPECT_EQ(first.backup, backup);
    EXPECT_EQ(readAll(backup), firstState);
    EXPECT_EQ(ratingInFile(sidecar), 2);
    // The label already in the sidecar survives, so the write only adds the rating to the file's
    // existing content.
    EXPECT_TRUE(readAll(sidecar).contains("Red"));

    RatingMetadataWriter::write(photo(raw, 5), support());
    EXPECT_EQ(ratingInFile(sidecar), 5);
    EXPECT_EQ(readAll(backup), firstState);
    // Updating `IMG_1.XMP` must never leave a lower-case twin beside it, which would later make
    // `target` refuse the pair.
    EXPECT_FALSE(QFileInfo::exists(path(u"IMG_1.xmp"_s)));
}

TEST_F(RatingWriterTest, AnEmptySidecarReadsAsUnratedAndCanBeWritten)
{
    const QString raw = writeFile(u"IMG_4.NEF"_s, "raw");
    const QString sidecar = writeFile(u"IMG_4.xmp"_s, QByteArray());
    // An empty sidecar is not an error when read: it simply has no rating.
    EXPECT_EQ(RatingMetadataWriter::readRating(sidecar), std::nullopt);

    const RatingWriteResult result = RatingMetadataWriter::write(photo(raw, 0), support());
    EXPECT_TRUE(result.changed);
    EXPECT_EQ(ratingInFile(sidecar), 0);
    ASSERT_TRUE(result.backup);
    EXPECT_TRUE(QFileInfo::exists(*result.backup));
    // Even an empty existing sidecar counts as a first state worth keeping, so a zero-byte backup
    // is made.
    EXPECT_EQ(QFileInfo(*result.backup).size(), 0);
}

TEST_F(RatingWriterTest, WritesZeroIntoAPhotoWithoutRating)
{
    const QString file = makeImage(u"plain.jpeg"_s, "JPEG");
    ASSERT_EQ(ratingInFile(file), std::nullopt);
    // A rating of 0 is written as a tag, which makes the file differ from the unrated state
    // ratingInFile saw before.
    EXPECT_TRUE(RatingMetadataWriter::write(photo(file, 0), support()).changed);
    EXPECT_EQ(ratingInFile(file), 0);
}

TEST_F(RatingWriterTest, ReplacementKeepsModeAndExtendedAttributes)
{
    const QString file = makeImage(u"tagged.jpg"_s, "JPEG");
    const QByteArray tags = "bplist00 stand-in";
    const char *name = "user.com.apple.metadata:_kMDItemUserTags";
    // Some file systems lack user extended attributes, and there the test skips rather than
    // failing on setup.
    if (::lsetxattr(file.toUtf8().constData(), name, tags.constData(), size_t(tags.size()), 0) != 0)
        GTEST_SKIP() << "no extended attributes on this file system";
    ASSERT_EQ(::chmod(file.toUtf8().constData(), 0640), 0);

    RatingMetadataWriter::write(photo(file, 5), support());

    EXPECT_EQ(ratingInFile(file), 5);
    char buffer[64] = {};
    const ssize_t size = ::lgetxattr(file.toUtf8().constData(), name, buffer, sizeof buffer);
    // After the commit replaces the file, the attribute bytes and the 0640 permission bits are the
    // same as before the write.
    EXPECT_EQ(QByteArray(buffer, int(std::max<ssize_t>(size, 0))), tags);
    struct stat status {
    };
    ASSERT_EQ(::stat(file.toUtf8().constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
}

TEST_F(RatingWriterTest, TagsGivenWhileTheToolRunsSurviveTheReplacement)
{
    // The Finder tag worker writes beside the rating worker: a colour given while the tool works on the copy
    // must not be undone by the commit. The tool waits for the test to change the photo's attributes.
    const QString file = makeImage(u"busy.jpg"_s, "JPEG");
    const char *tagsName = "user.com.apple.metadata:_kMDItemUserTags";
    const char *dropped = "user.dropped.meanwhile";
    if (::lsetxattr(file.toUtf8().constData(), tagsName, "old", 3, 0) != 0)
        GTEST_SKIP() << "no extended attributes on this file system";
    ASSERT_EQ(::lsetxattr(file.toUtf8().constData(), dropped, "x", 1, 0), 0);
    const QString ready = path(u"ready"_s);
    const QString go = path(u"go"_s);
    // The script creates `ready`, then polls for `go` up to 1000 times at 10 ms each before
    // running the real tool.
    const QString tool = interferingTool("open(my $r, '>', '" + ready.toUtf8()
        + "') or die;\nclose $r;\n"
          "for (1 .. 1000) { last if -e '"
        + go.toUtf8() + "'; select(undef, undef, undef, 0.01); }\n");

    // Waits for `ready`, then changes the tag value and removes the second attribute while the
    // tool is still working on its copy. Only then does it create `go`, so the changes land
    // strictly mid-write.
    std::thread other([&] {
        for (int i = 0; i < 1000 && !QFileInfo::exists(ready); ++i)
            ::usleep(10000);
        ::lsetxattr(file.toUtf8().constData(), tagsName, "red, given meanwhile", 20, 0);
        ::lremovexattr(file.toUtf8().constData(), dropped);
        writeFile(u"go"_s, "");
    });
    const QString message
        = Talvex::Test::errorOf([&] { RatingMetadataWriter::write(photo(file, 4), support(), tool); });
    other.join();

    EXPECT_EQ(message, Talvex::Test::kNoError);
    EXPECT_EQ(ratingInFile(file), 4);
    char buffer[64] = {};
    const ssize_t size = ::lgetxattr(file.toUtf8().constData(), tagsName, buffer, sizeof buffer);
    // The new tag value (20 bytes, the length passed above) survives, and the removed attribute
    // stays removed. The commit carries the attributes as they are at commit time, not as they
    // were when the write started.
    EXPECT_EQ(QByteArray(buffer, int(std::max<ssize_t>(size, 0))), QByteArray("red, given meanwhile"));
    EXPECT_LT(::lgetxattr(file.toUtf8().constData(), dropped, buffer, sizeof buffer), 0);
}

TEST_F(RatingWriterTest, ReplacementKeepsTheOwnerAndGroup)
{
    TALVEX_SKIP_WITHOUT_USER_SWITCH();
    // Written by a process that may give files away (here root), a user's photo must stay the user's, or the
    // next rating finds it read-only.
    const QString file = makeImage(u"owned.jpg"_s, "JPEG");
    // 02664 includes the setgid bit, so the check below also covers that special bit surviving the
    // replacement.
    ASSERT_EQ(::chmod(file.toUtf8().constData(), 02664), 0);
    ASSERT_EQ(::chown(file.toUtf8().constData(), Talvex::Test::kUnprivilegedUid, Talvex::Test::kUnprivilegedUid), 0);

    RatingMetadataWriter::write(photo(file, 3), support());

    EXPECT_EQ(ratingInFile(file), 3);
    struct stat status {
    };
    ASSERT_EQ(::stat(file.toUtf8().constData(), &status), 0);
    EXPECT_EQ(status.st_uid, Talvex::Test::kUnprivilegedUid);
    EXPECT_EQ(status.st_gid, Talvex::Test::kUnprivilegedUid);
    // The test process writes as root here, yet owner, group and every mode bit including setgid
    // match the file as the user owned it.
    EXPECT_EQ(status.st_mode & 07777, 02664u);
}

TEST_F(RatingWriterTest, RefusesInvalidAssetsBeforeAnythingElse)
{
    const QString file = makeImage(u"x.jpg"_s, "JPEG");
    Asset trashed = photo(file, 3);
    trashed.trashedAt = 10.0;
    Asset video = photo(path(u"clip.mp4"_s), 3);
    video.kind = MediaKind::Video;
    // A trashed photo, a video, a rating above 5 and a negative rating all get the same message.
    const Asset cases[] = { trashed, video, photo(file, 6), photo(file, -1) };
    for (const Asset &asset : cases) {
        SCOPED_TRACE(asset.path.toStdString());
        // The tool path points at nothing. The identical message shows the asset is checked before
        // any tool lookup.
        EXPECT_EQ(Talvex::Test::errorOf([&] { RatingMetadataWriter::write(asset, support(), path(u"no-tool"_s)); }),
            u"评级写入仅支持有效照片及 0–5 星。"_s);
    }
    // A refused asset leaves no trace: the support folder is never created.
    EXPECT_FALSE(QFileInfo::exists(support()));
}

TEST_F(RatingWriterTest, RefusesSymbolicLinksAsPhotoOrSidecar)
{
    const QString real = makeImage(u"real.jpg"_s, "JPEG");
    const QString link = path(u"link.jpg"_s);
    ASSERT_TRUE(QFile::link(real, link));
    // A linked photo is refused and the link's own path is named, not what it points to.
    EXPECT_EQ(Talvex::Test::errorOf([&] { RatingMetadataWriter::write(photo(link, 2), support()); }),
        u"评级源离线或为符号链接："_s + link);

    const QString raw = writeFile(u"IMG_7.ORF"_s, "raw");
    const QString elsewhere = writeFile(u"elsewhere.xmp"_s, "");
    ASSERT_TRUE(QFile::link(elsewhere, path(u"IMG_7.xmp"_s)));
    // A sidecar that is a link is refused the same way, naming the sidecar path.
    EXPECT_EQ(Talvex::Test::errorOf([&] { RatingMetadataWriter::write(photo(raw, 2), support()); }),
        u"评级源离线或为符号链接："_s + path(u"IMG_7.xmp"_s));
    // The file behind the sidecar link stays empty, and the real photo behind the first link gets
    // no rating.
    EXPECT_EQ(QFileInfo(elsewhere).size(), 0);
    EXPECT_EQ(ratingInFile(real), std::nullopt);
    EXPECT_FALSE(hasTemporaryFiles(root()));
}

TEST_F(RatingWriterTest, RefusesReadOnlyFoldersAndTargets)
{
    TALVEX_SKIP_WITHOUT_USER_SWITCH();
    // The folders stay owned by the test's user. 0755 on `locked` lets the unprivileged user read
    // but not create files in it, while `open` is writable by all but holds a 0444 photo.
    ASSERT_EQ(::chmod(root().toUtf8().constData(), 0755), 0);
    const QString lockedFolder = path(u"locked"_s);
    const QString lockedPhoto = makeImage(u"locked/a.jpg"_s, "JPEG");
    ASSERT_EQ(::chmod(lockedFolder.toUtf8().constData(), 0755), 0);
    const QString openFolder = path(u"open"_s);
    const QString readOnlyPhoto = makeImage(u"open/b.jpg"_s, "JPEG");
    ASSERT_EQ(::chmod(openFolder.toUtf8().constData(), 0777), 0);
    ASSERT_EQ(::chmod(readOnlyPhoto.toUtf8().constData(), 0444), 0);
    const QByteArray before = readAll(readOnlyPhoto);

    // Runs as the unprivileged user in a child. Exit 1 means the folder check gave the wrong
    // message and exit 2 the read-only-target check.
    const int code = Talvex::Test::runUnprivileged([&] {
        const QString folderError
            = Talvex::Test::errorOf([&] { RatingMetadataWriter::write(photo(lockedPhoto, 2), support()); });
        const QString targetError
            = Talvex::Test::errorOf([&] { RatingMetadataWriter::write(photo(readOnlyPhoto, 2), support()); });
        if (folderError != u"素材目录不可写，评级仅保存在应用内："_s + lockedFolder)
            return 1;
        if (targetError != u"评级目标为只读文件："_s + readOnlyPhoto)
            return 2;
        return 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(readAll(readOnlyPhoto), before);
    // Neither refusal changes the read-only photo or creates the support folder.
    EXPECT_FALSE(QFileInfo::exists(support()));
}

TEST_F(RatingWriterTest, StopsWhenFilesChangeWhileTheToolRuns)
{
    struct Case {
        const char *name;
        QString photo;
        QString watched;
        QByteArray otherContent;
        QString expected;
    };
    const QString jpeg = makeImage(u"a/shot.jpg"_s, "JPEG");
    const QString rawWithSidecar = writeFile(u"b/IMG_1.RAF"_s, "raw");
    const QString sidecar = writeFile(u"b/IMG_1.xmp"_s, "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>");
    const QString rawOnly = writeFile(u"c/IMG_2.RW2"_s, "raw");
    const QString rawChanging = writeFile(u"d/IMG_3.PEF"_s, "raw");
    // Each case rewrites or creates one file just before the real tool runs. A changed photo, or a
    // raw changed even though its target is the sidecar, gives the changed-source message; an
    // existing sidecar rewritten and a sidecar newly created each give their own message.
    const Case cases[] = {
        { "photo rewritten", jpeg, jpeg, "bytes of another program", u"评级写入期间素材已变化，停止提交。"_s },
        { "sidecar rewritten", rawWithSidecar, sidecar, "<sidecar of another program/>",
            u"XMP或照片被其他软件修改，请重试评级写入。"_s },
        { "sidecar created", rawOnly, path(u"c/IMG_2.xmp"_s), "<created by another program/>",
            u"其他软件已创建 XMP，请重试并保留其设置。"_s },
        { "raw rewritten", rawChanging, rawChanging, "raw, edited", u"评级写入期间素材已变化，停止提交。"_s },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString tool = interferingTool(
            "open(my $f, '>', '" + c.watched.toUtf8() + "') or die;\nprint $f '" + c.otherContent + "';\nclose $f;\n");
        EXPECT_EQ(Talvex::Test::errorOf([&] { RatingMetadataWriter::write(photo(c.photo, 4), support(), tool); }),
            c.expected);
        // The other program's content is left in place rather than overwritten by the stopped
        // commit.
        EXPECT_EQ(readAll(c.watched), c.otherContent);
        EXPECT_FALSE(hasTemporaryFiles(QFileInfo(c.photo).absolutePath()));
    }
    // None of the four stopped writes leaves a journal behind.
    EXPECT_TRUE(journals().isEmpty());
}

TEST_F(RatingWriterTest, AToolThatPrintsGarbageOrFailsLeavesThePhotoAlone)
{
    struct Case {
        const char *name;
        QByteArray body;
        QString expected;
    };
    // Output that is not a number, or no output at all, with exit 0 fails the verification after
    // the write. Exit 1 instead fails in the tool run with its output quoted.
    const Case cases[] = {
        { "garbage", "print \"\\x00\\x01 ?? not a rating\";\nexit 0;\n", u"评级写入后校验失败，原文件保持原位。"_s },
        { "silent", "exit 0;\n", u"评级写入后校验失败，原文件保持原位。"_s },
        { "failing", "print 'Error: Not a valid JPG';\nexit 1;\n", u"评级元数据写入失败：Error: Not a valid JPG"_s },
    };
    const QString file = makeImage(u"g/keep.jpg"_s, "JPEG");
    const QByteArray before = readAll(file);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString tool = script(QString::fromUtf8(c.name) + u".pl"_s, c.body);
        EXPECT_EQ(
            Talvex::Test::errorOf([&] { RatingMetadataWriter::write(photo(file, 3), support(), tool); }), c.expected);
        // Whichever way the tool fails, the photo's bytes are unchanged and no temporary copy
        // stays in its folder.
        EXPECT_EQ(readAll(file), before);
        EXPECT_FALSE(hasTemporaryFiles(path(u"g"_s)));
    }
    EXPECT_TRUE(journals().isEmpty());
}

TEST_F(RatingWriterTest, AHangingWriteIsStoppedAndLeavesNoScratchFiles)
{
    // Stands in for a tool that hangs halfway through, with its own scratch file beside the copy it edits.
    const QString tool = script(u"hang.pl"_s,
        "if (grep { $_ eq '-overwrite_original_in_place' } @ARGV) {\n"
        "    open(my $f, '>', $ARGV[-1] . '_exiftool_tmp') or die;\n"
        "    print 'writing';\n    sleep 30;\n}\nexit 0;\n");
    const QString file = makeImage(u"h/slow.jpg"_s, "JPEG");
    const QByteArray before = readAll(file);
    // Long enough for perl to start and print on a busy machine, short enough to stop what hangs.
    const RatingMetadataWriter::Watchdog quick { std::chrono::milliseconds(1500), std::chrono::milliseconds(500) };

    EXPECT_EQ(Talvex::Test::errorOf([&] { RatingMetadataWriter::write(photo(file, 2), support(), tool, quick); }),
        u"评级元数据写入失败：writing"_s);
    EXPECT_EQ(readAll(file), before);
    // After the watchdog stops the tool, the folder holds only the photo: both the writer's copy
    // and the tool's scratch file are gone, and no journal remains.
    EXPECT_EQ(entriesOf(path(u"h"_s)), QStringList { u"slow.jpg"_s });
    EXPECT_TRUE(journals().isEmpty());
}

TEST_F(RatingWriterTest, AKilledWriteTakesItsToolAlongAndItsCopyIsRemovedAtTheNextStart)
{
    // The tool leaves its scratch file beside the copy, says which process it is, and hangs on the write.
    const QByteArray pidFile = path(u"tool.pid"_s).toUtf8();
    // The process id goes into a `.part` file that is then renamed, so the supervisor never reads
    // a half-written number.
    const QString tool = script(u"hang.pl"_s,
        "if (grep { $_ eq '-overwrite_original_in_place' } @ARGV) {\n"
        "    open(my $s, '>', $ARGV[-1] . '_exiftool_tmp') or die;\n"
        "    open(my $p, '>', '"
            + pidFile + ".part') or die;\n    print $p $$;\n    close $p;\n    rename('" + pidFile + ".part', '"
            + pidFile
            + "') or die;\n    sleep 600;\n}\n"
              "exec('/usr/bin/perl', '/usr/bin/exiftool', @ARGV) or die;\n");
    const QString file = makeImage(u"k/shot.jpg"_s, "JPEG");
    const QByteArray before = readAll(file);

    // A supervisor adopts what the killed writer leaves running, so that it can tell whether the tool outlived
    // the writer. Exit 10: the tool never started; 11: it outlived the writer.
    const pid_t supervisor = ::fork();
    ASSERT_GE(supervisor, 0);
    if (supervisor == 0) {
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        const pid_t writer = ::fork();
        if (writer == 0) {
            try {
                // Whatever `write` does, the writer child exits 0. It is only there to be killed
                // mid-write.
                RatingMetadataWriter::write(photo(file, 5), support(), tool);
            } catch (...) {
            }
            ::_exit(0);
        }
        pid_t toolPid = 0;
        const auto started = std::chrono::steady_clock::now();
        // Polls the process-id file for up to 60 s; if it never appears, the tool never reached
        // the write branch.
        while (toolPid == 0 && std::chrono::steady_clock::now() - started < std::chrono::seconds(60)) {
            toolPid = pid_t(readAll(QString::fromUtf8(pidFile)).toInt());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(writer, SIGKILL);
        int status = 0;
        ::waitpid(writer, &status, 0);
        if (toolPid == 0)
            ::_exit(10);
        const auto killed = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - killed < std::chrono::seconds(10)) {
            // If the tool exits within 10 s of the writer's death, the tool was taken along: exit
            // 0.
            if (::waitpid(toolPid, &status, WNOHANG) == toolPid)
                ::_exit(0);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(-toolPid, SIGKILL);
        ::waitpid(toolPid, &status, 0);
        ::_exit(11);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(supervisor, &status, 0), supervisor);
    ASSERT_TRUE(WIFEXITED(status));
    // 0 is the only passing outcome; 10 and 11 are the failure codes the supervisor sets above.
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // The killed write left its copy and the tool's scratch file, both named by its "prepared" journal.
    ASSERT_EQ(journals().size(), 1);
    const nlohmann::json left = journal(journals().first());
    // Killed before its commit, the write left its journal in the prepared phase, naming a
    // temporary copy inside the photo's own folder.
    EXPECT_EQ(left.at("phase"), "prepared");
    const QString temporary = QString::fromStdString(left.at("temporary").get<std::string>());
    EXPECT_EQ(QFileInfo(temporary).absolutePath(), path(u"k"_s));
    EXPECT_TRUE(QFileInfo::exists(temporary));
    EXPECT_TRUE(QFileInfo::exists(temporary + u"_exiftool_tmp"_s));

    // Files of the same form that no unfinished journal names in the target's own folder stay, and so do
    // journals that cannot be read.
    const auto plantJournal = [&](const QString &phase, const QString &named) {
        // Each planted journal copies the real one and changes only the phase and the named
        // temporary, so exactly one condition differs from the real journal.
        nlohmann::json entry = left;
        entry["phase"] = phase.toStdString();
        entry["temporary"] = named.toStdString();
        writeFile(u"support/MetadataWrites/"_s + newIdentifier() + u".json"_s, QByteArray::fromStdString(entry.dump()));
    };
    // Kept cases: a prefixed file no journal names, one named by a committed journal, one in
    // another folder, a name without the prefix, a different extension, a directory, and a path
    // containing `..`.
    const QString unnamed = writeFile(u"k/.VorniqTalvex-rating-"_s + newIdentifier() + u".jpg"_s, "no journal");
    const QString committed = writeFile(u"k/.VorniqTalvex-rating-"_s + newIdentifier() + u".jpg"_s, "committed");
    plantJournal(u"committed"_s, committed);
    const QString elsewhere = writeFile(u"other/.VorniqTalvex-rating-"_s + newIdentifier() + u".jpg"_s, "elsewhere");
    plantJournal(u"prepared"_s, elsewhere);
    const QString notOurs = writeFile(u"k/keep.jpg"_s, "a photo");
    plantJournal(u"prepared"_s, notOurs);
    const QString otherExtension = writeFile(u"k/.VorniqTalvex-rating-"_s + newIdentifier() + u".png"_s, "png");
    plantJournal(u"prepared"_s, otherExtension);
    const QString folderLike = path(u"k/.VorniqTalvex-rating-"_s + newIdentifier() + u".jpg"_s);
    ASSERT_TRUE(QDir().mkpath(folderLike));
    plantJournal(u"prepared"_s, folderLike);
    plantJournal(u"prepared"_s, path(u"k/../k/.VorniqTalvex-rating-"_s + newIdentifier() + u".jpg"_s));
    // A journal that is not valid JSON is skipped instead of stopping the cleanup.
    writeFile(u"support/MetadataWrites/"_s + newIdentifier() + u".json"_s, "{ not json");

    // The count of 2 is the two files removed: the killed write's copy and the tool's scratch file
    // beside it.
    EXPECT_EQ(RatingMetadataWriter::removeUnfinishedTemporaries(support()), 2);

    EXPECT_FALSE(QFileInfo::exists(temporary));
    EXPECT_FALSE(QFileInfo::exists(temporary + u"_exiftool_tmp"_s));
    for (const QString &kept : { unnamed, committed, elsewhere, notOurs, otherExtension, folderLike })
        EXPECT_TRUE(QFileInfo::exists(kept)) << kept.toStdString();
    EXPECT_EQ(readAll(file), before);
    // Cleanup removes no journals: the real one, the six planted ones and the unreadable one add
    // up to 8.
    EXPECT_EQ(journals().size(), 8);
    // A second pass finds nothing left to remove.
    EXPECT_EQ(RatingMetadataWriter::removeUnfinishedTemporaries(support()), 0);
}

TEST_F(RatingWriterTest, AMissingPhotoFailsWithTheSystemsError)
{
    const QString missing = path(u"gone.jpg"_s);
    const QString message = Talvex::Test::errorOf([&] { RatingMetadataWriter::write(photo(missing, 3), support()); });
    // The system's error for the missing file ends with the photo's path, and nothing is created
    // in the support folder.
    EXPECT_TRUE(message.endsWith(missing)) << message.toStdString();
    EXPECT_FALSE(QFileInfo::exists(support()));
}

// ---- Records ---------------------------------------------------------------------------------------

TEST(RatingWriteRecords, JobsAndResultsRoundTripThroughJson)
{
    RatingWriteJob job { .projectID = u"P"_s, .asset = {} };
    job.asset.path = u"/photos/a.jpg"_s;
    job.asset.annotation.rating = 4;
    // A job's key is the project id, a colon and the asset id. Its own id is generated as a
    // 36-character UUID string.
    EXPECT_EQ(job.key(), u"P:"_s + job.asset.id);
    EXPECT_EQ(job.id.size(), 36);
    EXPECT_EQ(ratingWriteJobFromJson(toJson(job)), job);

    nlohmann::json withoutAsset = toJson(job);
    withoutAsset.erase("asset");
    // Decoding a job requires the asset, and without it decoding throws instead of filling in
    // defaults.
    EXPECT_THROW(ratingWriteJobFromJson(withoutAsset), TalvexError);

    const RatingWriteResult unchanged { .assetID = u"A"_s,
        .source = u"/s.jpg"_s,
        .target = u"/s.jpg"_s,
        .rating = 2,
        .backup = std::nullopt,
        .changed = false };
    const nlohmann::json json = toJson(unchanged);
    // A result without a backup leaves the key out of the JSON entirely, and it still decodes
    // equal.
    EXPECT_FALSE(json.contains("backup"));
    EXPECT_EQ(ratingWriteResultFromJson(json), unchanged);
    RatingWriteResult backedUp = unchanged;
    backedUp.backup = u"/support/MetadataBackups/x/original.jpg"_s;
    backedUp.changed = true;
    EXPECT_EQ(ratingWriteResultFromJson(toJson(backedUp)), backedUp);
    nlohmann::json withoutChanged = json;
    withoutChanged.erase("changed");
    // `changed` is required when decoding a result, so a record without it is rejected.
    EXPECT_THROW(ratingWriteResultFromJson(withoutChanged), TalvexError);
}

} // namespace
} // namespace Talvex
