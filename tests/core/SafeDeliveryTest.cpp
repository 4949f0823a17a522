/*
 * Tests how SafeDelivery turns naming rows into copy entries, checks them before anything is
 * written, and copies them into a new delivery folder inside a target directory. The order the
 * tests rely on is entries, then preflight, then copy; copy runs preflight itself, and a failed
 * preflight leaves no folder behind. Each copy records per-entry states in a hidden journal and,
 * when every copy completes, writes CSV and JSON naming mappings. Failure tests use the progress
 * callback, which copy calls after each entry, to change the source or the folder between two
 * copies.
 */
#include <algorithm>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "FileSystem.h"
#include "JsonCodec.h"
#include "Naming.h"
#include "TestSupport.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{
namespace
{

// Expected prefix of every copy failure that happens after the delivery folder exists; the tests
// append the folder path, a newline and the entry's own error.
const QString kIncomplete = u"交付未全部完成；原片保留。已完成副本和日志："_s;
// Expected prefix for a source that preflight or copy will not read; the tests append the source
// path.
const QString kSourceUnusable = u"源文件离线、不是普通文件或不可读："_s;

// Returns a marker text instead of an empty array when the file cannot be opened, so a missing
// file never matches expected empty content.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

// Builds a row with no errors or warnings, so it passes the naming preview that
// SafeDelivery::entries requires; each call draws a fresh asset identifier.
NamingRow namingRow(const QString &oldPath, const QString &newName)
{
    NamingRow row;
    row.assetID = newIdentifier();
    row.oldPath = oldPath;
    row.newName = newName;
    row.color = u"none"_s;
    row.status = u"keep"_s;
    return row;
}

// Orders entries by target name only, for comparisons where the listing order of a folder is not
// fixed.
std::vector<CopyEntry> sorted(std::vector<CopyEntry> entries)
{
    std::sort(entries.begin(), entries.end(), [](const CopyEntry &a, const CopyEntry &b) { return a.name < b.name; });
    return entries;
}

class SafeDeliveryTest : public Talvex::Test::TempDirTest
{
protected:
    // Some of its tests act as the user 65534, who must reach the folder.
    SafeDeliveryTest()
        : TempDirTest(Reach::UnprivilegedUser)
    {
    }

    // The fixture grants the unprivileged user reach; the chmod keeps the root folder readable and
    // searchable by that user's child process as well.
    void SetUp() override
    {
        // The unprivileged child must be able to reach the fixtures.
        ::chmod(QFile::encodeName(root()).constData(), 0755);
        QDir(root()).mkpath(u"target"_s);
        target = path(u"target"_s);
    }

    // Returns an empty string when no delivery folder or more than one exists, so a check that it
    // is non-empty also shows that only one was made; hidden entries are matched too.
    QString deliveryFolderIn(const QString &folder) const
    {
        const QStringList found = QDir(folder).entryList({ u"澄拣交付-*"_s }, QDir::Dirs | QDir::Hidden);
        return found.size() == 1 ? QDir(folder).filePath(found.front()) : QString();
    }

    // The journal sits in the delivery folder itself and is parsed as a JSON array with one object
    // per entry.
    nlohmann::json journalOf(const QString &folder) const
    {
        return Json::parse(readAll(folder + u"/.talvex-journal.json"_s));
    }

    QString target;
};

// Of the eight sidecar candidates, only names sharing the source's exact base name count:
// img_1.xmp (other case), IMG_12.xmp, IMG_2.xmp and IMG_1.txt are left out, giving 2 rows plus 4
// sidecars.
TEST_F(SafeDeliveryTest, EntriesFollowTheRowsThenTheirSidecars)
{
    const QString raw = writeFile(u"shoot/IMG_1.CR3"_s, "raw");
    const QString jpeg = writeFile(u"shoot/IMG_1.JPG"_s, "jpeg");
    for (const QString &name : { u"IMG_1.xmp"_s, u"IMG_1.CR3.xmp"_s, u"IMG_1.ACR"_s, u"IMG_1.JPG.XMP"_s, u"img_1.xmp"_s,
             u"IMG_1.txt"_s, u"IMG_12.xmp"_s, u"IMG_2.xmp"_s })
        writeFile(u"shoot/"_s + name, "sidecar");
    const QString folder = path(u"shoot"_s);

    // Sidecar targets keep their suffix after the row's new base name, so IMG_1.CR3.xmp becomes
    // 20240315_0001.CR3.xmp.
    const std::vector<CopyEntry> entries
        = SafeDelivery::entries({ namingRow(raw, u"20240315_0001.CR3"_s), namingRow(jpeg, u"20240315_0001.JPG"_s) });
    // The rows come first, in row order, and each row's sidecars follow its row.
    ASSERT_EQ(entries.size(), 6u);
    EXPECT_EQ(entries[0], (CopyEntry { raw, u"20240315_0001.CR3"_s }));
    EXPECT_EQ(entries[1], (CopyEntry { jpeg, u"20240315_0001.JPG"_s }));
    // The raw file's sidecars come first, in listing order; the shared IMG_1.xmp is taken once.
    EXPECT_EQ(sorted({ entries[2], entries[3], entries[4] }),
        (std::vector<CopyEntry> {
            { folder + u"/IMG_1.ACR"_s, u"20240315_0001.ACR"_s },
            { folder + u"/IMG_1.CR3.xmp"_s, u"20240315_0001.CR3.xmp"_s },
            { folder + u"/IMG_1.xmp"_s, u"20240315_0001.xmp"_s },
        }));
    // IMG_1.xmp was already claimed by the raw row, so the JPEG row gets only its own
    // IMG_1.JPG.XMP.
    EXPECT_EQ(entries[5], (CopyEntry { folder + u"/IMG_1.JPG.XMP"_s, u"20240315_0001.JPG.XMP"_s }));
}

// An empty row list and a list with any row carrying errors both fail the same preview check;
// warnings alone do not.
TEST_F(SafeDeliveryTest, EntriesRefuseRowsThatDidNotPassThePreview)
{
    const QString file = writeFile(u"shoot/a.jpg"_s, "a");
    EXPECT_EQ(Talvex::Test::errorOf([] { SafeDelivery::entries({}); }), u"命名预检未通过"_s);
    NamingRow broken = namingRow(file, u"b.jpg"_s);
    broken.errors = { u"基础名为空"_s };
    EXPECT_EQ(Talvex::Test::errorOf([&] {
        SafeDelivery::entries({ namingRow(file, u"a.jpg"_s), broken });
    }),
        u"命名预检未通过"_s);
    NamingRow warned = namingRow(file, u"b.jpg"_s);
    warned.warnings = { u"缺失：时长"_s };
    EXPECT_EQ(SafeDelivery::entries({ warned }).size(), 1u);

    // A row whose folder does not exist is refused, and the message ends with that folder rather
    // than with the file.
    const QString gone = path(u"missing/a.jpg"_s);
    const QString message = Talvex::Test::errorOf([&] { SafeDelivery::entries({ namingRow(gone, u"b.jpg"_s) }); });
    EXPECT_TRUE(message.endsWith(path(u"missing"_s))) << message.toStdString();
}

// Each case below trips exactly one preflight rule, and the expected message names the entry that
// broke it.
TEST_F(SafeDeliveryTest, PreflightRefusesBadTargetsNamesAndSources)
{
    const QString source = writeFile(u"shoot/a.jpg"_s, "a");
    const QString other = writeFile(u"shoot/b.jpg"_s, "b");
    writeFile(u"target/Existing.JPG"_s, "x");
    writeFile(u"plain-file"_s, "x");
    QFile::link(target, path(u"link-to-target"_s));
    QFile::link(source, path(u"shoot/link.jpg"_s));
    QDir(root()).mkpath(u"shoot/folder.jpg"_s);

    // In the collision cases the second entry's name is reported, since it is the one that clashes
    // with an earlier name.
    struct Case {
        const char *what;
        std::vector<CopyEntry> entries;
        QString target;
        QString message;
    } cases[] = {
        { "no entries", {}, target, u"没有可导出的素材"_s },
        { "target is a symbolic link", { { source, u"x.jpg"_s } }, path(u"link-to-target"_s),
            u"目标目录不可写或是符号链接"_s },
        { "target is a file", { { source, u"x.jpg"_s } }, path(u"plain-file"_s), u"目标目录不可写或是符号链接"_s },
        { "invalid name", { { source, u"a:b.jpg"_s } }, target, u"目标重名或名称无效：a:b.jpg"_s },
        { "names differing in case", { { source, u"x.jpg"_s }, { other, u"X.JPG"_s } }, target,
            u"目标重名或名称无效：X.JPG"_s },
        { "names differing in Unicode form", { { source, u"é.jpg"_s }, { other, u"e\u0301.jpg"_s } }, target,
            u"目标重名或名称无效：e\u0301.jpg"_s },
        { "name already in the target", { { source, u"existing.jpg"_s } }, target,
            u"目标重名或名称无效：existing.jpg"_s },
        { "source missing", { { path(u"shoot/gone.jpg"_s), u"x.jpg"_s } }, target,
            kSourceUnusable + path(u"shoot/gone.jpg"_s) },
        { "source is a symbolic link", { { path(u"shoot/link.jpg"_s), u"x.jpg"_s } }, target,
            kSourceUnusable + path(u"shoot/link.jpg"_s) },
        { "source is a folder", { { path(u"shoot/folder.jpg"_s), u"x.jpg"_s } }, target,
            kSourceUnusable + path(u"shoot/folder.jpg"_s) },
    };
    // SCOPED_TRACE makes a failure name its case, because the cases share one assertion.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Talvex::Test::errorOf([&] { SafeDelivery::preflight(c.entries, c.target); }), c.message);
    }

    // A target path of 760 bytes plus a 240-byte name is over 999 bytes; the name alone is valid.
    QString deep = target;
    // Adds 51-byte steps of "/" plus 50 letters until the encoded path reaches at least 760 bytes;
    // the overshoot is at most 50 bytes, all trailing letters, so removing that many characters
    // leaves exactly 760, e.g. 790 bytes loses 30.
    while (FileSystem::encodePath(deep).size() < 760)
        deep += u"/"_s + QString(50, u'd');
    deep.truncate(deep.size() - (FileSystem::encodePath(deep).size() - 760));
    ASSERT_TRUE(QDir().mkpath(deep));
    // A 236-letter stem plus ".jpg" makes 240 bytes, at most what a single file name may hold.
    const QString longName = QString(236, u'n') + u".jpg"_s;
    EXPECT_EQ(Talvex::Test::errorOf([&] {
        SafeDelivery::preflight({ { source, longName } }, deep);
    }),
        u"目标路径过长"_s);
    // The same name two letters shorter, 238 bytes, brings the sum to 998 and passes.
    EXPECT_EQ(Talvex::Test::errorOf([&] {
        SafeDelivery::preflight({ { source, longName.mid(2) } }, deep);
    }),
        Talvex::Test::kNoError);

    // A target directory that does not exist is refused, and the message ends with its path.
    const QString missingTarget = Talvex::Test::errorOf([&] {
        SafeDelivery::preflight({ { source, u"x.jpg"_s } }, path(u"nope"_s));
    });
    EXPECT_TRUE(missingTarget.endsWith(path(u"nope"_s))) << missingTarget.toStdString();
}

TEST_F(SafeDeliveryTest, PreflightRefusesSourcesLargerThanTheFreeSpace)
{
    // A sparse file claims far more bytes than any test disk holds, without using them.
    const QString huge = writeFile(u"shoot/huge.mov"_s, {});
    // Sets the size to 2^43 bytes, 8 TiB, as a hole.
    ASSERT_EQ(::truncate(QFile::encodeName(huge).constData(), qint64(1) << 43), 0);
    EXPECT_EQ(Talvex::Test::errorOf([&] {
        SafeDelivery::preflight({ { huge, u"huge.mov"_s } }, target);
    }),
        u"目标磁盘空间不足"_s);
    const QString folder = deliveryFolderIn(target);
    // copy repeats the preflight before creating its folder, so the same space error comes from
    // copy too.
    EXPECT_EQ(Talvex::Test::errorOf([&] {
        SafeDelivery::copy({ { huge, u"huge.mov"_s } }, {}, target, {});
    }),
        u"目标磁盘空间不足"_s);
    EXPECT_TRUE(deliveryFolderIn(target).isEmpty()); // nothing is created when the preflight fails
}

TEST_F(SafeDeliveryTest, PreflightRefusesWhatTheUserCannotWriteOrRead)
{
    // Skipped where the test process cannot switch to another user.
    TALVEX_SKIP_WITHOUT_USER_SWITCH();
    const QString source = writeFile(u"shoot/a.jpg"_s, "a");
    ::chmod(QFile::encodeName(path(u"shoot"_s)).constData(), 0755);
    ::chmod(QFile::encodeName(target).constData(), 0755);
    // The check runs in a child process acting as user 65534, which returns 0 on the expected
    // message; the target is mode 0755 and owned by someone else, so that user cannot write there.
    const int unwritable = Talvex::Test::runUnprivileged([&] {
        return Talvex::Test::errorOf([&] {
            SafeDelivery::preflight({ { source, u"x.jpg"_s } }, target);
        }) == u"目标目录不可写或是符号链接"_s
            ? 0
            : 1;
    });
    EXPECT_EQ(unwritable, 0);

    ::chmod(QFile::encodeName(target).constData(), 0777);
    ::chmod(QFile::encodeName(source).constData(), 0600);
    // With the target opened to everyone, the source alone is now unreadable to that user at mode
    // 0600.
    const int unreadable = Talvex::Test::runUnprivileged([&] {
        return Talvex::Test::errorOf([&] {
            SafeDelivery::preflight({ { source, u"x.jpg"_s } }, target);
        }) == kSourceUnusable + source
            ? 0
            : 1;
    });
    EXPECT_EQ(unreadable, 0);
}

TEST_F(SafeDeliveryTest, DeliversVerifiedCopiesWithJournalAndMappings)
{
    // 3 MiB plus 17 bytes, so the copy cannot finish in one whole-MiB block.
    const QByteArray rawBytes(3 * 1024 * 1024 + 17, 'r');
    const QString raw = writeFile(u"shoot/IMG_1.CR3"_s, rawBytes);
    const QString jpeg = writeFile(u"shoot/IMG_1.JPG"_s, "jpeg bytes");
    const QString sidecar = writeFile(u"shoot/IMG_1.xmp"_s, "<xmp/>");
    ::chmod(QFile::encodeName(jpeg).constData(), 0640);
    const FileFingerprint rawBefore = FileFingerprint::read(raw);
    std::vector<NamingRow> rows { namingRow(raw, u"20240315_0001.CR3"_s), namingRow(jpeg, u"20240315_0001.JPG"_s) };
    const std::vector<CopyEntry> entries = SafeDelivery::entries(rows);
    ASSERT_EQ(entries.size(), 3u);

    std::vector<std::pair<qint64, qint64>> progress;
    // The callback receives entries done and the entry total, once per entry: 1 of 3, 2 of 3, 3 of
    // 3.
    const QString folder = SafeDelivery::copy(
        entries, rows, target, [&](qint64 done, qint64 total) { progress.emplace_back(done, total); });

    EXPECT_EQ(folder, deliveryFolderIn(target));
    // The folder name is a fixed prefix followed by a 36-character upper-case identifier.
    EXPECT_TRUE(QFileInfo(folder).fileName().contains(QRegularExpression(u"^澄拣交付-[0-9A-F-]{36}$"_s)));
    EXPECT_EQ(progress, (std::vector<std::pair<qint64, qint64>> { { 1, 3 }, { 2, 3 }, { 3, 3 } }));
    // Only the copies, the journal and the two mappings are left; no partial files remain after
    // success.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name),
        (QStringList { u".talvex-journal.json"_s, u"20240315_0001.CR3"_s, u"20240315_0001.JPG"_s,
            u"20240315_0001.xmp"_s, u"命名映射.csv"_s, u"命名映射.json"_s }));
    EXPECT_EQ(readAll(folder + u"/20240315_0001.CR3"_s), rawBytes);
    EXPECT_EQ(readAll(folder + u"/20240315_0001.xmp"_s), "<xmp/>");
    EXPECT_EQ(QFileInfo(folder + u"/20240315_0001.JPG"_s).permissions(), QFileInfo(jpeg).permissions());
    EXPECT_EQ(QFileInfo(folder + u"/20240315_0001.CR3"_s).lastModified(), QFileInfo(raw).lastModified());

    // The originals are untouched.
    EXPECT_EQ(FileFingerprint::read(raw), rawBefore);
    EXPECT_EQ(readAll(raw), rawBytes);
    EXPECT_EQ(readAll(sidecar), "<xmp/>");

    // Journal entries follow the copy order; a completed one holds the SHA-256 of its bytes and no
    // error field.
    const nlohmann::json journal = journalOf(folder);
    ASSERT_EQ(journal.size(), 3u);
    EXPECT_EQ(journal[0].at("target"), "20240315_0001.CR3");
    EXPECT_EQ(journal[0].at("source"), raw.toStdString());
    EXPECT_EQ(journal[0].at("state"), "completed");
    EXPECT_EQ(journal[0].at("sha256"), FileSystem::sha256(rawBytes).toStdString());
    EXPECT_FALSE(journal[0].contains("error"));
    EXPECT_EQ(journal[2].at("target"), "20240315_0001.xmp");
    EXPECT_EQ(readAll(folder + u"/.talvex-journal.json"_s), Json::pretty(journal));

    // The mapping records each row's path inside the delivery folder, so the expected CSV is built
    // from rows with newPath filled in.
    for (NamingRow &row : rows)
        row.newPath = folder + u"/"_s + row.newName;
    EXPECT_EQ(readAll(folder + u"/命名映射.csv"_s), NamingEngine::csv(rows).toUtf8());
    const QByteArray mapping = readAll(folder + u"/命名映射.json"_s);
    // The JSON mapping is written compact, on one line, unlike the pretty-printed journal.
    EXPECT_FALSE(mapping.contains('\n'));
    const nlohmann::json mapped = Json::parse(mapping);
    ASSERT_EQ(mapped.size(), 2u);
    EXPECT_EQ(namingRowFromJson(mapped[1]), rows[1]);
}

TEST_F(SafeDeliveryTest, CopyKeepsPermissionsButNeverSetUserOrSetGroupBits)
{
    const QString tool = writeFile(u"shoot/tool.jpg"_s, "bytes");
    // 06750 sets the set-user-ID and set-group-ID bits above mode 0750.
    ASSERT_EQ(::chmod(QFile::encodeName(tool).constData(), 06750), 0);
    const QString folder = SafeDelivery::copy({ { tool, u"a.jpg"_s } }, {}, target, {});

    struct stat copied {
    };
    ASSERT_EQ(::stat(QFile::encodeName(folder + u"/a.jpg"_s).constData(), &copied), 0);
    // The copy keeps 0750 but drops both special bits.
    EXPECT_EQ(copied.st_mode & 07777, 0750u);
    struct stat original {
    };
    ASSERT_EQ(::stat(QFile::encodeName(tool).constData(), &original), 0);
    EXPECT_EQ(original.st_mode & 07777, 06750u);
}

// The file is read once per copy, and the expected failure text shows it differs from what was
// first read.
TEST_F(SafeDeliveryTest, SourceChangingDuringItsCopyStopsTheDelivery)
{
    // Every read of this kernel file returns a new identifier: a source that changes while it is copied.
    const QString changing = u"/proc/sys/kernel/random/uuid"_s;
    if (::access(QFile::encodeName(changing).constData(), R_OK) != 0)
        GTEST_SKIP() << "no changing file to read";
    const QString first = writeFile(u"shoot/1.jpg"_s, "one");
    const QString third = writeFile(u"shoot/3.jpg"_s, "three");
    const std::vector<CopyEntry> entries { { first, u"a.jpg"_s }, { changing, u"b.jpg"_s }, { third, u"c.jpg"_s } };
    const std::vector<NamingRow> rows { namingRow(first, u"a.jpg"_s) };

    // The first entry completes and the second fails verification; the third is never started, so
    // its journal state stays pending.
    const QString message = Talvex::Test::errorOf([&] { SafeDelivery::copy(entries, rows, target, {}); });
    const QString folder = deliveryFolderIn(target);
    ASSERT_FALSE(folder.isEmpty());
    EXPECT_EQ(message, kIncomplete + folder + u"\n内容校验失败：b.jpg"_s);

    const nlohmann::json journal = journalOf(folder);
    EXPECT_EQ(journal[0].at("state"), "completed");
    EXPECT_EQ(journal[1].at("state"), "failed");
    EXPECT_EQ(journal[1].at("error"), "内容校验失败：b.jpg");
    // A failed entry records no hash.
    EXPECT_FALSE(journal[1].contains("sha256"));
    EXPECT_EQ(journal[2].at("state"), "pending");
    // The failed copy's partial file is left in place, and no mappings are written, because the
    // delivery did not complete.
    const QStringList files = QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    ASSERT_EQ(files.size(), 3);
    EXPECT_TRUE(files[0].startsWith(u".partial-"_s));
    EXPECT_EQ(files.mid(1), (QStringList { u".talvex-journal.json"_s, u"a.jpg"_s }));
    EXPECT_EQ(readAll(first), "one");
    EXPECT_EQ(readAll(third), "three");
}

// After the first copy the callback replaces the second source with a symbolic link to a file
// outside the shoot; copy checks the source again, refuses the link, and leaves no partial file.
TEST_F(SafeDeliveryTest, SourceSwappedForALinkAfterThePreflightIsNotDelivered)
{
    const QString first = writeFile(u"shoot/1.jpg"_s, "one");
    const QString second = writeFile(u"shoot/2.jpg"_s, "two");
    const QString secret = writeFile(u"elsewhere/secret.jpg"_s, "not for delivery");
    const std::vector<CopyEntry> entries { { first, u"a.jpg"_s }, { second, u"b.jpg"_s } };

    const QString message = Talvex::Test::errorOf([&] {
        SafeDelivery::copy(entries, {}, target, [&](qint64 done, qint64) {
            if (done == 1) {
                QFile::remove(second);
                QFile::link(secret, second);
            }
        });
    });
    const QString folder = deliveryFolderIn(target);
    EXPECT_EQ(message, kIncomplete + folder + u"\n"_s + kSourceUnusable + second);
    EXPECT_EQ(journalOf(folder)[1].at("state"), "failed");
    EXPECT_FALSE(QFileInfo::exists(folder + u"/b.jpg"_s));
    EXPECT_EQ(QDir(folder).entryList({ u".partial-*"_s }, QDir::Files | QDir::Hidden).size(), 0);
    EXPECT_EQ(readAll(secret), "not for delivery");
}

// A file placed at b.jpg after the first copy is kept; the commit fails instead of writing over
// it, and the journal holds the same error as the message.
TEST_F(SafeDeliveryTest, CommitNeverReplacesAFileThatAppearedMeanwhile)
{
    const QString first = writeFile(u"shoot/1.jpg"_s, "one");
    const QString second = writeFile(u"shoot/2.jpg"_s, "two");
    const std::vector<CopyEntry> entries { { first, u"a.jpg"_s }, { second, u"b.jpg"_s } };
    QString folder;
    const QString message = Talvex::Test::errorOf([&] {
        SafeDelivery::copy(entries, {}, target, [&](qint64 done, qint64) {
            if (done == 1) {
                folder = deliveryFolderIn(target);
                writeFile(QDir(root()).relativeFilePath(folder + u"/b.jpg"_s), "someone else's");
            }
        });
    });
    EXPECT_EQ(message, kIncomplete + folder + u"\n无法安全提交副本：b.jpg，错误 17"_s);
    EXPECT_EQ(readAll(folder + u"/b.jpg"_s), "someone else's");
    EXPECT_EQ(journalOf(folder)[1].at("error"), "无法安全提交副本：b.jpg，错误 17");
}

// A folder placed where the CSV mapping goes makes that write fail after the only copy completed;
// the JSON mapping is then not written either.
TEST_F(SafeDeliveryTest, MappingFailureIsReportedWithEveryCopyCompleted)
{
    const QString first = writeFile(u"shoot/1.jpg"_s, "one");
    const std::vector<NamingRow> rows { namingRow(first, u"a.jpg"_s) };
    QString folder;
    const QString message = Talvex::Test::errorOf([&] {
        SafeDelivery::copy({ { first, u"a.jpg"_s } }, rows, target, [&](qint64, qint64) {
            folder = deliveryFolderIn(target);
            QDir(folder).mkdir(u"命名映射.csv"_s);
        });
    });
    EXPECT_TRUE(message.startsWith(kIncomplete + folder + u"\n"_s)) << message.toStdString();
    EXPECT_EQ(journalOf(folder)[0].at("state"), "completed");
    EXPECT_FALSE(QFileInfo::exists(folder + u"/命名映射.json"_s));
}

// Parsing an entry with only its source key throws TalvexError.
TEST_F(SafeDeliveryTest, CopyEntryJsonNeedsBothKeys)
{
    const CopyEntry entry { u"/s/a.jpg"_s, u"b.jpg"_s };
    EXPECT_EQ(copyEntryFromJson(toJson(entry)), entry);
    EXPECT_THROW(copyEntryFromJson(nlohmann::json { { "source", "/s/a.jpg" } }), TalvexError);
}

} // namespace
} // namespace Talvex
