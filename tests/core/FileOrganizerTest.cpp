#include "FileOrganizer.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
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

Asset makeAsset(const QString &path, MediaKind kind = MediaKind::Photo)
{
    Asset asset;
    asset.path = path;
    asset.kind = kind;
    return asset;
}

using Test::Fixtures::readAll;

void overwrite(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

void setModified(const QString &path, qint64 seconds, long nanoseconds = 0)
{
    const timespec times[2] = { { seconds, nanoseconds }, { seconds, nanoseconds } };
    ASSERT_EQ(::utimensat(AT_FDCWD, path.toUtf8().constData(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Same size, same modification time, other content: a change the fingerprint cannot see.
void editKeepingFingerprint(const QString &path)
{
    const FileFingerprint before = FileFingerprint::read(path);
    QByteArray bytes = readAll(path);
    ASSERT_FALSE(bytes.isEmpty());
    bytes[0] = char(bytes[0] ^ 0x5a);
    overwrite(path, bytes);
    setModified(path, before.modifiedSeconds, long(before.modifiedNanoseconds));
    ASSERT_EQ(FileFingerprint::read(path), before);
}

OrganizerResult readJournal(const QString &path) { return organizerResultFromJson(Json::parse(readAll(path))); }

QStringList entriesOf(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

bool exists(const QString &path)
{
    struct stat status {
    };
    return ::lstat(path.toUtf8().constData(), &status) == 0;
}

QByteArray patterned(qint64 size, char seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        bytes[i] = char(seed + i * 7 + (i >> 12));
    return bytes;
}

class FileOrganizerTest : public Test::TempDirTest
{
protected:
    void SetUp() override
    {
        QDir().mkpath(destination());
        QDir().mkpath(path(u"src"_s));
    }
    QString destination() const { return path(u"dst"_s); }
    QString logs() const { return path(u"logs"_s); }
    QString source(const QString &name) const { return path(u"src/"_s + name); }
    QString target(const QString &name) const { return path(u"dst/"_s + name); }

    OrganizerPlan plan(const QStringList &names, OrganizerRequest request = OrganizerRequest::Copy)
    {
        std::vector<Asset> assets;
        for (const QString &name : names)
            assets.push_back(makeAsset(writeFile(u"src/"_s + name, patterned(4096 + name.size(), char(name.size())))));
        return FileOrganizer::prepare(assets, destination(), u"P"_s, request, false);
    }
};

// ---- Records and journal form ------------------------------------------------------------------------

TEST(OrganizerRecordsTest, EnumerationsCarryRawValuesAndTitles)
{
    struct Case {
        QString raw;
        QString title;
    };
    const Case requests[] = { { u"copy"_s, u"复制"_s }, { u"move"_s, u"移动"_s }, { u"restore"_s, u"恢复原位置"_s } };
    for (std::size_t i = 0; i < allCases<OrganizerRequest>().size(); ++i) {
        const OrganizerRequest request = allCases<OrganizerRequest>()[i];
        EXPECT_EQ(rawValue(request), requests[i].raw);
        EXPECT_EQ(title(request), requests[i].title);
        EXPECT_EQ(fromRaw<OrganizerRequest>(requests[i].raw), request);
    }
    const Case actions[] = { { u"copy"_s, u"校验复制"_s }, { u"move"_s, u"同卷移动"_s },
        { u"crossVolumeCopy"_s, u"跨盘安全复制（源保留）"_s } };
    for (std::size_t i = 0; i < allCases<OrganizerAction>().size(); ++i) {
        const OrganizerAction action = allCases<OrganizerAction>()[i];
        EXPECT_EQ(rawValue(action), actions[i].raw);
        EXPECT_EQ(title(action), actions[i].title);
        EXPECT_EQ(fromRaw<OrganizerAction>(actions[i].raw), action);
    }
    EXPECT_FALSE(fromRaw<OrganizerRequest>(u"Copy"));
    EXPECT_FALSE(fromRaw<OrganizerAction>(u"crossvolumecopy"));
}

OrganizerResult sampleResult()
{
    const FileFingerprint fingerprint { .device = -3,
        .inode = 18446744073709551615ULL,
        .size = 12,
        .modifiedSeconds = 1700000000,
        .modifiedNanoseconds = 999999999 };
    OrganizerResult result;
    result.plan = OrganizerPlan { .id = u"PLAN"_s,
        .projectID = u"P"_s,
        .request = OrganizerRequest::Move,
        .selectedCount = 1,
        .destination = u"/d"_s };
    for (const QString &state : { u"copied"_s, u"moved"_s, u"failed"_s, u"pending"_s }) {
        OrganizerItem item { .source = u"/s/"_s + state, .target = u"/d/"_s + state, .fingerprint = fingerprint };
        result.plan.items.push_back(item);
        result.records.push_back(OrganizerRecord { .item = item, .state = state });
    }
    result.logPath = u"/logs/PLAN.json"_s;
    result.records[1].sha256 = QString(64, u'a');
    result.records[1].error = u"移动后内容发生变化，请检查日志。"_s;
    result.records[2].temporary = u"/d/.vorniq-partial-X"_s;
    result.records[2].sha256 = QString(64, u'b');
    result.records[2].error = u"boom"_s;
    result.error = u"boom"_s;
    return result;
}

TEST(OrganizerRecordsTest, JournalRoundTripsWithSortedKeysAndOmittedOptionals)
{
    const OrganizerResult result = sampleResult();
    const QByteArray text = Json::pretty(toJson(result));
    EXPECT_EQ(organizerResultFromJson(Json::parse(text)), result);

    const nlohmann::json json = toJson(result);
    EXPECT_FALSE(json["plan"]["items"][0].contains("expectedHash"));
    EXPECT_FALSE(json["records"][0].contains("error"));
    EXPECT_FALSE(json["records"][0].contains("sha256"));
    EXPECT_EQ(json["records"][1]["state"], "moved");
    EXPECT_EQ(json["records"][1]["error"], "移动后内容发生变化，请检查日志。");

    // A record with every key: they appear in sorted order in the file.
    const QByteArray record = Json::pretty(toJson(result.records[2]));
    const QList<qsizetype> positions { record.indexOf("\"error\""), record.indexOf("\"item\""),
        record.indexOf("\"sha256\""), record.indexOf("\"state\""), record.indexOf("\"temporary\"") };
    EXPECT_FALSE(positions.contains(-1));
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end())) << record.toStdString();
}

TEST(OrganizerRecordsTest, CountsCompletedAndMovedRecords)
{
    OrganizerResult result = sampleResult();
    EXPECT_EQ(result.completedCount(), 2);
    EXPECT_TRUE(result.hasMoved());
    for (OrganizerRecord &record : result.records)
        record.state = rawValue(OrganizerState::Copied);
    EXPECT_EQ(result.completedCount(), 4);
    EXPECT_FALSE(result.hasMoved());
}

TEST(OrganizerRecordsTest, RefusesMalformedJournalsAndIgnoresUnknownKeys)
{
    const nlohmann::json good = toJson(sampleResult());
    struct Case {
        const char *name;
        std::function<void(nlohmann::json &)> change;
        bool readable;
    };
    const Case cases[] = {
        { "unknown request", [](nlohmann::json &j) { j["plan"]["request"] = "rename"; }, false },
        { "unknown action", [](nlohmann::json &j) { j["plan"]["items"][0]["action"] = "copy2"; }, false },
        { "fingerprint without nanoseconds",
            [](nlohmann::json &j) { j["records"][0]["item"]["fingerprint"].erase("modifiedNanoseconds"); }, false },
        { "linked as text", [](nlohmann::json &j) { j["plan"]["items"][0]["linked"] = "false"; }, false },
        { "selectedCount as text", [](nlohmann::json &j) { j["plan"]["selectedCount"] = "1"; }, false },
        { "records missing", [](nlohmann::json &j) { j.erase("records"); }, false },
        { "unknown keys",
            [](nlohmann::json &j) {
                j["extra"] = 1;
                j["records"][0]["note"] = "x";
            },
            true },
        { "any state text", [](nlohmann::json &j) { j["records"][0]["state"] = "half-done"; }, true },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        nlohmann::json json = good;
        c.change(json);
        if (c.readable)
            EXPECT_NO_THROW(organizerResultFromJson(json));
        else
            EXPECT_THROW(organizerResultFromJson(json), TalvexError);
    }
}

// ---- Planning and validation -------------------------------------------------------------------------

TEST(FileOrganizerPathsTest, ChoosesActionByRequestAndDevice)
{
    EXPECT_EQ(FileOrganizer::action(OrganizerRequest::Copy, 1, 1), OrganizerAction::Copy);
    EXPECT_EQ(FileOrganizer::action(OrganizerRequest::Copy, 1, 2), OrganizerAction::Copy);
    EXPECT_EQ(FileOrganizer::action(OrganizerRequest::Move, 1, 1), OrganizerAction::Move);
    EXPECT_EQ(FileOrganizer::action(OrganizerRequest::Move, 1, 2), OrganizerAction::CrossVolumeCopy);
    EXPECT_EQ(FileOrganizer::action(OrganizerRequest::Restore, 5, 5), OrganizerAction::Move);
}

TEST_F(FileOrganizerTest, CanonicalPathResolvesParentLinksButNotTheLastComponent)
{
    writeFile(u"real/a.jpg"_s, "x");
    ASSERT_EQ(::symlink(path(u"real"_s).toUtf8().constData(), path(u"linked"_s).toUtf8().constData()), 0);
    ASSERT_EQ(::symlink("a.jpg", path(u"real/alias.jpg"_s).toUtf8().constData()), 0);
    const QString real = QDir(path(u"real"_s)).canonicalPath();
    QDir::setCurrent(root());
    struct Case {
        QString input;
        QString expected;
    };
    const Case cases[] = {
        { path(u"linked/a.jpg"_s), real + u"/a.jpg"_s },
        { path(u"linked/./x/../a.jpg"_s), real + u"/a.jpg"_s },
        { path(u"linked/alias.jpg"_s), real + u"/alias.jpg"_s },
        { u"linked/a.jpg"_s, real + u"/a.jpg"_s },
        { path(u"missing/b.jpg"_s), QDir::cleanPath(path(u"missing/b.jpg"_s)) },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.input.toStdString());
        EXPECT_EQ(FileOrganizer::canonicalSourcePath(c.input), c.expected);
    }
}

TEST_F(FileOrganizerTest, TakesSidecarsAndPhotoPartnersAlongWithExactNames)
{
    for (const QString &name : { u"DSC_0001.ARW"_s, u"DSC_0001.xmp"_s, u"DSC_0001.ARW.xmp"_s, u"DSC_0001.JPG"_s,
             u"DSC_0001.acr"_s, u"dsc_0001.xmp"_s, u"DSC_0001.JPG.xmp"_s, u"DSC_0001.txt"_s })
        writeFile(u"src/"_s + name, name.toUtf8());
    const OrganizerPlan plan = FileOrganizer::prepare(
        { makeAsset(source(u"DSC_0001.ARW"_s)) }, destination(), u"P"_s, OrganizerRequest::Copy, false);

    EXPECT_EQ(plan.selectedCount, 1);
    EXPECT_EQ(plan.projectID, u"P"_s);
    EXPECT_EQ(plan.destination, destination());
    QStringList names;
    for (const OrganizerItem &item : plan.items) {
        names.append(QFileInfo(item.source).fileName());
        EXPECT_EQ(item.linked, names.last() != u"DSC_0001.ARW"_s);
        EXPECT_EQ(item.target, target(names.last()));
        EXPECT_EQ(item.action, OrganizerAction::Copy);
        EXPECT_FALSE(item.expectedHash);
        EXPECT_EQ(item.fingerprint, FileFingerprint::read(item.source));
    }
    EXPECT_EQ(names,
        (QStringList {
            u"DSC_0001.ARW"_s, u"DSC_0001.ARW.xmp"_s, u"DSC_0001.JPG"_s, u"DSC_0001.acr"_s, u"DSC_0001.xmp"_s }));
}

TEST_F(FileOrganizerTest, CompanionsDependOnMediaKind)
{
    for (const QString &name :
        { u"CLIP.MOV"_s, u"CLIP.xmp"_s, u"CLIP.JPG"_s, u"SONG.mp3"_s, u"SONG.xmp"_s, u"DOC.pdf"_s, u"DOC.xmp"_s })
        writeFile(u"src/"_s + name, name.toUtf8());
    const OrganizerPlan plan = FileOrganizer::prepare(
        { makeAsset(source(u"CLIP.MOV"_s), MediaKind::Video), makeAsset(source(u"SONG.mp3"_s), MediaKind::Audio),
            makeAsset(source(u"DOC.pdf"_s), MediaKind::Document) },
        destination(), u"P"_s, OrganizerRequest::Copy, false);
    QStringList names;
    for (const OrganizerItem &item : plan.items)
        names.append(QFileInfo(item.source).fileName());
    EXPECT_EQ(names, (QStringList { u"CLIP.MOV"_s, u"CLIP.xmp"_s, u"DOC.pdf"_s, u"SONG.mp3"_s }));
    EXPECT_EQ(plan.selectedCount, 3);
}

TEST_F(FileOrganizerTest, RefusesPlansThatCannotRun)
{
    writeFile(u"src/DSC_0001.ARW"_s, "raw");
    writeFile(u"other/DSC_0001.ARW"_s, "raw2");
    writeFile(u"src/B.JPG"_s, "b");
    QDir().mkpath(path(u"real-dst"_s));
    ASSERT_EQ(::symlink(path(u"real-dst"_s).toUtf8().constData(), path(u"link-dst"_s).toUtf8().constData()), 0);
    writeFile(u"clash/dsc_0001.arw"_s, "already here");
    const auto prepare = [](const std::vector<Asset> &assets, const QString &folder,
                             OrganizerRequest request = OrganizerRequest::Copy, bool lightroom = false) {
        return Talvex::Test::errorOf([&] { FileOrganizer::prepare(assets, folder, u"P"_s, request, lightroom); });
    };
    const Asset raw = makeAsset(source(u"DSC_0001.ARW"_s));

    EXPECT_EQ(prepare({}, destination()), u"请先勾选素材或全选当前筛选结果。"_s);
    // Refused before anything is read: neither the asset nor the folder exists.
    EXPECT_EQ(prepare({ makeAsset(path(u"nowhere/x.jpg"_s)) }, path(u"nowhere"_s), OrganizerRequest::Move, true),
        u"目前工作已标记纳入 Lightroom，禁止从外部移动。请使用复制，或在 Lightroom 内移动。"_s);
    EXPECT_EQ(prepare({ raw }, destination(), OrganizerRequest::Copy, true), Talvex::Test::kNoError);
    EXPECT_EQ(prepare({ raw }, path(u"link-dst"_s)), u"目标目录不可写、离线或为符号链接："_s + path(u"link-dst"_s));
    EXPECT_EQ(prepare({ raw }, source(u"B.JPG"_s)), u"目标目录不可写、离线或为符号链接："_s + source(u"B.JPG"_s));
    EXPECT_NE(prepare({ raw }, path(u"missing"_s)), Talvex::Test::kNoError);
    EXPECT_EQ(prepare({ raw }, path(u"clash"_s)),
        u"目标已存在同名文件、批内重名或名称无效："_s + path(u"clash/DSC_0001.ARW"_s));
    EXPECT_EQ(prepare({ raw, makeAsset(path(u"other/DSC_0001.ARW"_s)) }, destination()),
        u"目标已存在同名文件、批内重名或名称无效："_s + target(u"DSC_0001.ARW"_s));
    EXPECT_EQ(prepare({ raw }, path(u"src"_s)), u"源目录与目标目录相同："_s + u"DSC_0001.ARW"_s);
    EXPECT_EQ(
        prepare({ makeAsset(source(u"gone.jpg"_s)) }, destination()), u"文件离线或不可读："_s + source(u"gone.jpg"_s));
}

TEST_F(FileOrganizerTest, NamesThatDifferOnlyInNormalisationAreTwoFilesThatClashAtTheTarget)
{
    const QString composed = u"caf\u00e9.pdf"_s;
    const QString decomposed = u"cafe\u0301.pdf"_s;
    writeFile(u"src/"_s + composed, "one");
    writeFile(u"src/"_s + decomposed, "two");
    ASSERT_EQ(entriesOf(path(u"src"_s)).size(), 2);
    // Both are planned (neither is silently dropped), and the second target is refused as a clash.
    const QString message = Talvex::Test::errorOf([&] {
        FileOrganizer::prepare(
            { makeAsset(source(composed), MediaKind::Document), makeAsset(source(decomposed), MediaKind::Document) },
            destination(), u"P"_s, OrganizerRequest::Copy, false);
    });
    EXPECT_TRUE(message.startsWith(u"目标已存在同名文件、批内重名或名称无效："_s)) << message.toStdString();

    // Alone, each is planned as exactly the file it is.
    const OrganizerPlan plan = FileOrganizer::prepare(
        { makeAsset(source(decomposed), MediaKind::Document) }, destination(), u"P"_s, OrganizerRequest::Copy, false);
    ASSERT_EQ(plan.items.size(), 1u);
    EXPECT_EQ(plan.items[0].source, QDir(path(u"src"_s)).canonicalPath() + u'/' + decomposed);
    EXPECT_EQ(plan.items[0].target, target(decomposed));
}

TEST_F(FileOrganizerTest, TargetPathLimitIs999Bytes)
{
    // A destination deep enough that a short name brings the target path to the limit.
    QString folder = root();
    while (folder.toUtf8().size() < 900)
        folder += u"/"_s + QString(40, u'd');
    QDir().mkpath(folder);
    const qsizetype nameBytes = 999 - folder.toUtf8().size() - 1;
    ASSERT_GT(nameBytes, 10);
    const QString fits = QString(nameBytes - 4, u'a') + u".jpg"_s;
    const QString tooLong = QString(nameBytes - 3, u'b') + u".jpg"_s;
    writeFile(u"src/"_s + fits, "a");
    writeFile(u"src/"_s + tooLong, "b");
    const OrganizerPlan plan
        = FileOrganizer::prepare({ makeAsset(source(fits)) }, folder, u"P"_s, OrganizerRequest::Copy, false);
    EXPECT_EQ(plan.items.at(0).target.toUtf8().size(), 999);
    EXPECT_EQ(Talvex::Test::errorOf([&] {
        FileOrganizer::prepare({ makeAsset(source(tooLong)) }, folder, u"P"_s, OrganizerRequest::Copy, false);
    }),
        u"目标已存在同名文件、批内重名或名称无效："_s + folder + u'/' + tooLong);
}

TEST_F(FileOrganizerTest, RefusesCopiesLargerThanTheFreeSpace)
{
    // A sparse file whose size exceeds any free space the test machine has.
    const QString huge = writeFile(u"src/huge.mov"_s, {});
    ASSERT_EQ(::truncate(huge.toUtf8().constData(), off_t(1) << 43), 0);
    EXPECT_EQ(Talvex::Test::errorOf([&] {
        FileOrganizer::prepare(
            { makeAsset(huge, MediaKind::Video) }, destination(), u"P"_s, OrganizerRequest::Copy, false);
    }),
        u"目标磁盘空间不足："_s + destination());
    // A move renames and needs no room.
    EXPECT_EQ(Talvex::Test::errorOf([&] {
        FileOrganizer::prepare(
            { makeAsset(huge, MediaKind::Video) }, destination(), u"P"_s, OrganizerRequest::Move, false);
    }),
        Talvex::Test::kNoError);
}

TEST_F(FileOrganizerTest, ValidationCatchesSourcesChangedAfterPlanning)
{
    struct Case {
        const char *name;
        std::function<void(const QString &)> change;
    };
    const Case cases[] = {
        { "touched", [](const QString &file) { setModified(file, 1000000); } },
        { "rewritten", [](const QString &file) { overwrite(file, "other content"); } },
        { "replaced by a symbolic link",
            [this](const QString &file) {
                const QString elsewhere = writeFile(u"elsewhere.jpg"_s, readAll(file));
                QFile::remove(file);
                ASSERT_EQ(::symlink(elsewhere.toUtf8().constData(), file.toUtf8().constData()), 0);
            } },
    };
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString name = u"photo"_s + QString::number(++round) + u".jpg"_s;
        const OrganizerPlan planned = plan({ name });
        c.change(source(name));
        EXPECT_EQ(Talvex::Test::errorOf([&] { FileOrganizer::validate(planned); }),
            u"源文件发生变化或不可读取，请重新预检："_s + source(name));
        EXPECT_EQ(Talvex::Test::errorOf([&] { FileOrganizer::execute(planned, logs()); }),
            u"源文件发生变化或不可读取，请重新预检："_s + source(name));
        EXPECT_FALSE(exists(logs() + u'/' + planned.id + u".json"_s));
        EXPECT_TRUE(entriesOf(destination()).isEmpty());
    }
    // A removed source throws the system's error, also before anything is written.
    const OrganizerPlan planned = plan({ u"removed.jpg"_s });
    QFile::remove(source(u"removed.jpg"_s));
    EXPECT_THROW(FileOrganizer::execute(planned, logs()), TalvexError);
    EXPECT_TRUE(entriesOf(destination()).isEmpty());
    EXPECT_EQ(Talvex::Test::errorOf([] { FileOrganizer::validate(OrganizerPlan {}); }), u"文件操作集合为空"_s);
}

TEST_F(FileOrganizerTest, UnwritableFoldersAreRefusedForAnUnprivilegedUser)
{
    writeFile(u"src/a.jpg"_s, "a");
    ASSERT_EQ(::chmod(root().toUtf8().constData(), 0755), 0);
    ASSERT_EQ(::chmod(destination().toUtf8().constData(), 0755), 0);
    ASSERT_EQ(::chmod(path(u"src"_s).toUtf8().constData(), 0755), 0);
    ASSERT_EQ(::chmod(source(u"a.jpg"_s).toUtf8().constData(), 0644), 0);
    const Asset asset = makeAsset(source(u"a.jpg"_s));

    // The destination belongs to root: not writable for the user.
    const int copyExit = Talvex::Test::runUnprivileged([&] {
        const QString message = Talvex::Test::errorOf(
            [&] { FileOrganizer::prepare({ asset }, destination(), u"P"_s, OrganizerRequest::Copy, false); });
        return message == u"目标目录不可写、离线或为符号链接："_s + destination() ? 0 : 1;
    });
    EXPECT_EQ(copyExit, 0);

    // A writable destination, but the source folder cannot lose the file.
    ASSERT_EQ(
        ::chown(destination().toUtf8().constData(), Talvex::Test::kUnprivilegedUid, Talvex::Test::kUnprivilegedUid), 0);
    const int moveExit = Talvex::Test::runUnprivileged([&] {
        const QString message = Talvex::Test::errorOf(
            [&] { FileOrganizer::prepare({ asset }, destination(), u"P"_s, OrganizerRequest::Move, false); });
        const QString copy = Talvex::Test::errorOf(
            [&] { FileOrganizer::prepare({ asset }, destination(), u"P"_s, OrganizerRequest::Copy, false); });
        return message == u"源目录不可写或磁盘已变化，请重新预检。"_s && copy == Talvex::Test::kNoError ? 0 : 1;
    });
    EXPECT_EQ(moveExit, 0);
}

// ---- Execution ---------------------------------------------------------------------------------------

TEST_F(FileOrganizerTest, CopiesVerifiesAndJournalsEveryItem)
{
    writeFile(u"src/DSC_0002.ARW"_s, patterned(3 * 1024 * 1024 + 17, 3));
    writeFile(u"src/DSC_0002.xmp"_s, "<x:xmpmeta/>");
    writeFile(u"src/empty.png"_s, {});
    setModified(source(u"DSC_0002.ARW"_s), 1600000000, 123456789);
    ASSERT_EQ(::chmod(source(u"DSC_0002.ARW"_s).toUtf8().constData(), 0640), 0);
    const bool tagged
        = ::setxattr(source(u"DSC_0002.ARW"_s).toUtf8().constData(), "user.test.tag", "Red\n6", 5, 0) == 0;
    const OrganizerPlan planned
        = FileOrganizer::prepare({ makeAsset(source(u"DSC_0002.ARW"_s)), makeAsset(source(u"empty.png"_s)) },
            destination(), u"P"_s, OrganizerRequest::Copy, false);
    ASSERT_EQ(planned.items.size(), 3u);

    std::vector<std::pair<qint64, qint64>> calls;
    const OrganizerResult result
        = FileOrganizer::execute(planned, logs(), [&](qint64 done, qint64 total) { calls.emplace_back(done, total); });

    EXPECT_FALSE(result.error);
    EXPECT_EQ(result.completedCount(), 3);
    EXPECT_EQ(calls, (std::vector<std::pair<qint64, qint64>> { { 1, 3 }, { 2, 3 }, { 3, 3 } }));
    EXPECT_EQ(result.logPath, logs() + u'/' + planned.id + u".json"_s);
    EXPECT_EQ(readJournal(result.logPath), result);
    EXPECT_FALSE(readAll(result.logPath).contains("\"error\""));
    for (const OrganizerRecord &record : result.records) {
        SCOPED_TRACE(record.item.source.toStdString());
        EXPECT_EQ(record.state, u"copied"_s);
        EXPECT_FALSE(record.temporary);
        EXPECT_EQ(record.sha256, SafeDelivery::hash(record.item.source));
        EXPECT_EQ(SafeDelivery::hash(record.item.target), record.sha256);
        EXPECT_EQ(FileFingerprint::read(record.item.source), record.item.fingerprint);
    }
    // Only the copies, no temporary file, in the destination.
    EXPECT_EQ(entriesOf(destination()), (QStringList { u"DSC_0002.ARW"_s, u"DSC_0002.xmp"_s, u"empty.png"_s }));
    // The copy keeps what a file manager's copy keeps: mode, modification time, tags.
    const FileFingerprint copied = FileFingerprint::read(target(u"DSC_0002.ARW"_s));
    EXPECT_EQ(copied.modifiedSeconds, 1600000000);
    EXPECT_EQ(copied.modifiedNanoseconds, 123456789);
    struct stat status {
    };
    ASSERT_EQ(::stat(target(u"DSC_0002.ARW"_s).toUtf8().constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    char tag[16] = {};
    if (tagged) {
        EXPECT_EQ(::getxattr(target(u"DSC_0002.ARW"_s).toUtf8().constData(), "user.test.tag", tag, sizeof tag), 5);
    }

    // Running the same plan again changes nothing: every target is taken.
    EXPECT_TRUE(Talvex::Test::errorOf([&] {
        FileOrganizer::execute(planned, logs());
    }).startsWith(u"目标已存在同名文件、批内重名或名称无效："_s));
}

TEST_F(FileOrganizerTest, CopiesNeverCarrySetUserOrSetGroupBits)
{
    // The copy belongs to whoever runs the copy: such a bit would hand out that user's rights.
    struct Case {
        const char *name;
        mode_t source;
        mode_t copy;
    };
    const Case cases[] = {
        { "set-user.jpg", 04755, 0755 },
        { "set-group.jpg", 02750, 0750 },
        { "sticky.jpg", 01644, 0644 },
    };
    std::vector<Asset> assets;
    for (const Case &c : cases) {
        assets.push_back(makeAsset(writeFile(u"src/"_s + QString::fromLatin1(c.name), "photo")));
        ASSERT_EQ(::chmod(assets.back().path.toUtf8().constData(), c.source), 0);
    }
    const OrganizerResult result = FileOrganizer::execute(
        FileOrganizer::prepare(assets, destination(), u"P"_s, OrganizerRequest::Copy, false), logs());
    ASSERT_FALSE(result.error);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        struct stat status {
        };
        ASSERT_EQ(::lstat(target(QString::fromLatin1(c.name)).toUtf8().constData(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, c.copy);
        ASSERT_EQ(::lstat(source(QString::fromLatin1(c.name)).toUtf8().constData(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, c.source);
    }
}

TEST_F(FileOrganizerTest, ReadOnlyTaggedPhotoIsCopiedForAnUnprivilegedUser)
{
    // Cards and careful users leave originals read-only; the copy takes that mode and the photo's tags.
    const QString photo = writeFile(u"src/DSC_0003.JPG"_s, patterned(64 * 1024, 5));
    if (::setxattr(photo.toUtf8().constData(), "user.test.tag", "Red\n6", 5, 0) != 0)
        GTEST_SKIP() << "this file system holds no user attributes";
    for (const QString &owned : { root(), path(u"src"_s), destination(), photo }) {
        ASSERT_EQ(
            ::chown(owned.toUtf8().constData(), Talvex::Test::kUnprivilegedUid, Talvex::Test::kUnprivilegedUid), 0);
        ASSERT_EQ(::chmod(owned.toUtf8().constData(), owned == photo ? 0444 : 0755), 0);
    }
    const int exit = Talvex::Test::runUnprivileged([&] {
        const OrganizerResult result = FileOrganizer::execute(
            FileOrganizer::prepare({ makeAsset(photo) }, destination(), u"P"_s, OrganizerRequest::Copy, false), logs());
        if (result.error) {
            std::fprintf(stderr, "%s\n", qPrintable(*result.error));
            return 1;
        }
        char tag[16] = {};
        struct stat status {
        };
        const QByteArray copy = target(u"DSC_0003.JPG"_s).toUtf8();
        return ::getxattr(copy.constData(), "user.test.tag", tag, sizeof tag) == 5
                && ::lstat(copy.constData(), &status) == 0 && (status.st_mode & 0777) == 0444
            ? 0
            : 2;
    });
    EXPECT_EQ(exit, 0);
}

TEST_F(FileOrganizerTest, UnprivilegedUserMovesAndRestoresReadOnlyPhotos)
{
    const QString photo = writeFile(u"src/DSC_0004.JPG"_s, patterned(32 * 1024, 6));
    const QString sidecar = writeFile(u"src/DSC_0004.xmp"_s, "<x:xmpmeta/>");
    for (const QString &owned : { root(), path(u"src"_s), destination(), photo, sidecar }) {
        ASSERT_EQ(
            ::chown(owned.toUtf8().constData(), Talvex::Test::kUnprivilegedUid, Talvex::Test::kUnprivilegedUid), 0);
        ASSERT_EQ(::chmod(owned.toUtf8().constData(), owned == photo || owned == sidecar ? 0444 : 0755), 0);
    }
    const QString digest = SafeDelivery::hash(photo);
    const int exit = Talvex::Test::runUnprivileged([&] {
        const OrganizerResult moved = FileOrganizer::execute(
            FileOrganizer::prepare({ makeAsset(photo) }, destination(), u"P"_s, OrganizerRequest::Move, false), logs());
        if (moved.error || moved.completedCount() != 2 || exists(photo))
            return 1;
        const OrganizerResult restored = FileOrganizer::execute(FileOrganizer::recoveryPlan(moved.logPath), logs());
        if (restored.error) {
            std::fprintf(stderr, "%s\n", qPrintable(*restored.error));
            return 2;
        }
        return restored.completedCount() == 2 && SafeDelivery::hash(photo) == digest && exists(sidecar)
                && entriesOf(destination()).isEmpty()
            ? 0
            : 3;
    });
    EXPECT_EQ(exit, 0);
}

TEST_F(FileOrganizerTest, MovesRenameTheFileItselfAndRestoreBringsItBack)
{
    const OrganizerPlan planned = plan({ u"a.jpg"_s, u"b.jpg"_s }, OrganizerRequest::Move);
    const QString before = SafeDelivery::hash(source(u"a.jpg"_s));
    const quint64 inode = planned.items[0].fingerprint.inode;
    ASSERT_EQ(planned.items[0].action, OrganizerAction::Move);

    const OrganizerResult moved = FileOrganizer::execute(planned, logs());
    EXPECT_FALSE(moved.error);
    EXPECT_TRUE(moved.hasMoved());
    EXPECT_EQ(moved.records[0].state, u"moved"_s);
    EXPECT_EQ(moved.records[0].sha256, before);
    EXPECT_FALSE(exists(source(u"a.jpg"_s)));
    EXPECT_EQ(FileFingerprint::read(target(u"a.jpg"_s)).inode, inode);
    EXPECT_EQ(readJournal(moved.logPath), moved);

    const OrganizerPlan restore = FileOrganizer::recoveryPlan(moved.logPath);
    EXPECT_EQ(restore.request, OrganizerRequest::Restore);
    EXPECT_EQ(restore.destination, u"原始目录（逐项见下方）"_s);
    EXPECT_EQ(restore.selectedCount, 2);
    EXPECT_EQ(restore.projectID, u"P"_s);
    ASSERT_EQ(restore.items.size(), 2u);
    EXPECT_EQ(restore.items[0].source, moved.plan.items[0].target);
    EXPECT_EQ(restore.items[0].target, moved.plan.items[0].source);
    EXPECT_EQ(restore.items[0].expectedHash, before);
    EXPECT_EQ(restore.items[0].action, OrganizerAction::Move);

    const OrganizerResult restored = FileOrganizer::execute(restore, logs());
    EXPECT_FALSE(restored.error);
    EXPECT_EQ(restored.completedCount(), 2);
    EXPECT_EQ(SafeDelivery::hash(source(u"a.jpg"_s)), before);
    EXPECT_EQ(FileFingerprint::read(source(u"a.jpg"_s)).inode, inode);
    EXPECT_TRUE(entriesOf(destination()).isEmpty());
    EXPECT_EQ(
        Talvex::Test::errorOf([&] { FileOrganizer::recoveryPlan(restored.logPath); }), u"此操作已经是恢复操作。"_s);
    EXPECT_EQ(Talvex::Test::errorOf([&] { FileOrganizer::recoveryPlan(moved.logPath); }),
        u"此日志中的文件均已恢复到原位置。"_s);
}

TEST_F(FileOrganizerTest, SourceTouchedDuringRunStopsAtThatItem)
{
    const OrganizerPlan planned = plan({ u"a.jpg"_s, u"b.jpg"_s, u"c.jpg"_s });
    std::vector<std::pair<qint64, qint64>> calls;
    const OrganizerResult result = FileOrganizer::execute(planned, logs(), [&](qint64 done, qint64 total) {
        calls.emplace_back(done, total);
        setModified(source(u"b.jpg"_s), 1000000);
    });
    const QString message = u"源文件在确认后发生变化："_s + planned.items[1].source;
    EXPECT_EQ(calls, (std::vector<std::pair<qint64, qint64>> { { 1, 3 } }));
    EXPECT_EQ(result.records[0].state, u"copied"_s);
    EXPECT_EQ(result.records[1].state, u"failed"_s);
    EXPECT_EQ(result.records[1].error, message);
    EXPECT_EQ(result.records[2].state, u"pending"_s);
    EXPECT_EQ(result.error, message);
    EXPECT_EQ(readJournal(result.logPath), result);
    EXPECT_EQ(entriesOf(destination()), QStringList { u"a.jpg"_s });
}

TEST_F(FileOrganizerTest, NameTakenAfterValidationStopsTheCommitAndKeepsTheTemporaryCopy)
{
    const OrganizerPlan planned = plan({ u"A.jpg"_s, u"B.JPG"_s });
    const QByteArray intruder = "someone else's file";
    const OrganizerResult result
        = FileOrganizer::execute(planned, logs(), [&](qint64, qint64) { writeFile(u"dst/b.jpg"_s, intruder); });

    const OrganizerRecord &record = result.records[1];
    EXPECT_EQ(record.state, u"failed"_s);
    EXPECT_EQ(record.error, u"执行时出现目标重名，已停止且不会覆盖："_s + target(u"B.JPG"_s));
    ASSERT_TRUE(record.temporary);
    EXPECT_TRUE(QFileInfo(*record.temporary).fileName().startsWith(u".vorniq-partial-"_s));
    EXPECT_EQ(QFileInfo(*record.temporary).absolutePath(), destination());
    EXPECT_EQ(SafeDelivery::hash(*record.temporary), record.sha256);
    EXPECT_EQ(readAll(target(u"b.jpg"_s)), intruder);
    EXPECT_FALSE(exists(target(u"B.JPG"_s)));
    EXPECT_EQ(readJournal(result.logPath), result);
}

TEST_F(FileOrganizerTest, ContentChangingWhileCopiedFailsVerificationAndKeepsThePartialFile)
{
    const QString file = writeFile(u"src/big.mov"_s, patterned(96 * 1024 * 1024, 1));
    const OrganizerPlan planned = FileOrganizer::prepare(
        { makeAsset(file, MediaKind::Video) }, destination(), u"P"_s, OrganizerRequest::Copy, false);

    // Rewrites the start of the source as soon as the temporary copy appears.
    std::atomic<bool> stop = false;
    std::atomic<bool> changed = false;
    std::thread saboteur([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!stop && std::chrono::steady_clock::now() < deadline) {
            if (!entriesOf(destination()).isEmpty()) {
                const int fd = ::open(file.toUtf8().constData(), O_WRONLY);
                if (fd >= 0 && ::pwrite(fd, "CHANGED", 7, 0) == 7)
                    changed = true;
                ::close(fd);
                return;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    const OrganizerResult result = FileOrganizer::execute(planned, logs());
    stop = true;
    saboteur.join();
    ASSERT_TRUE(changed);

    const OrganizerRecord &record = result.records[0];
    EXPECT_EQ(record.state, u"failed"_s);
    EXPECT_EQ(record.error, u"复制内容校验失败，原文件保留。"_s);
    ASSERT_TRUE(record.temporary);
    EXPECT_TRUE(exists(*record.temporary));
    EXPECT_FALSE(exists(target(u"big.mov"_s)));
    EXPECT_EQ(readAll(file).left(7), "CHANGED");
    EXPECT_EQ(readAll(file).size(), 96 * 1024 * 1024);
}

TEST_F(FileOrganizerTest, RestoreStopsWhenContentChangedBehindAnUnchangedFingerprint)
{
    const OrganizerResult moved = FileOrganizer::execute(plan({ u"a.jpg"_s }, OrganizerRequest::Move), logs());
    const OrganizerPlan restore = FileOrganizer::recoveryPlan(moved.logPath);
    editKeepingFingerprint(target(u"a.jpg"_s));

    const OrganizerResult result = FileOrganizer::execute(restore, logs());
    EXPECT_EQ(result.records[0].state, u"failed"_s);
    EXPECT_EQ(result.error, u"恢复前发现内容已改变，已停止。"_s);
    EXPECT_TRUE(exists(target(u"a.jpg"_s)));
    EXPECT_FALSE(exists(source(u"a.jpg"_s)));
}

TEST_F(FileOrganizerTest, RenameAcrossMountPointsIsRecordedAsFailureNotCopied)
{
    // A bind mount keeps the device number, so the plan says "move", yet the rename fails with EXDEV.
    QDir().mkpath(path(u"mounted"_s));
    QDir().mkpath(path(u"backing"_s));
    const OrganizerPlan planned = plan({ u"a.jpg"_s }, OrganizerRequest::Move);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
            || ::mount(path(u"backing"_s).toUtf8().constData(), destination().toUtf8().constData(), nullptr, MS_BIND,
                   nullptr)
                != 0)
            ::_exit(77);
        const OrganizerResult result = FileOrganizer::execute(planned, logs());
        const bool recorded = result.records[0].state == u"failed"_s
            && result.error == u"文件提交失败（18）："_s + target(u"a.jpg"_s) && exists(source(u"a.jpg"_s))
            && !exists(target(u"a.jpg"_s));
        ::_exit(recorded ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no permission to make a mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(FileOrganizerTest, MoveToAnotherVolumeIsAVerifiedCopyThatKeepsTheSource)
{
    QTemporaryDir other(u"/dev/shm/FileOrganizerTest-XXXXXX"_s);
    if (!other.isValid() || FileFingerprint::read(other.path()).device == FileFingerprint::read(root()).device)
        GTEST_SKIP() << "no second volume at /dev/shm";
    const QString file = writeFile(u"src/clip.mov"_s, patterned(5 * 1024 * 1024 + 3, 4));
    const OrganizerPlan planned = FileOrganizer::prepare(
        { makeAsset(file, MediaKind::Video) }, other.path(), u"P"_s, OrganizerRequest::Move, false);
    ASSERT_EQ(planned.items.at(0).action, OrganizerAction::CrossVolumeCopy);

    const OrganizerResult result = FileOrganizer::execute(planned, logs());
    EXPECT_FALSE(result.error);
    EXPECT_EQ(result.records[0].state, u"copied"_s);
    EXPECT_FALSE(result.hasMoved());
    EXPECT_EQ(SafeDelivery::hash(other.filePath(u"clip.mov"_s)), SafeDelivery::hash(file));
    EXPECT_EQ(FileFingerprint::read(file), planned.items[0].fingerprint);
    EXPECT_EQ(entriesOf(other.path()), QStringList { u"clip.mov"_s });
}

// ---- Interrupted runs --------------------------------------------------------------------------------

TEST_F(FileOrganizerTest, KilledDuringACopyLeavesAJournalThatNamesTheTemporaryFile)
{
    const QString big = writeFile(u"src/big.mov"_s, patterned(128 * 1024 * 1024, 9));
    writeFile(u"src/later.jpg"_s, "later");
    const QString digest = SafeDelivery::hash(big);
    const OrganizerPlan planned
        = FileOrganizer::prepare({ makeAsset(big, MediaKind::Video), makeAsset(source(u"later.jpg"_s)) }, destination(),
            u"P"_s, OrganizerRequest::Copy, false);
    ASSERT_EQ(planned.items[0].source, FileOrganizer::canonicalSourcePath(big));

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        FileOrganizer::execute(planned, logs());
        ::_exit(0);
    }
    // Kill the run as soon as the copy has begun.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (entriesOf(destination()).isEmpty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the run ended before it could be killed";

    const OrganizerResult journal = readJournal(logs() + u'/' + planned.id + u".json"_s);
    const OrganizerRecord &record = journal.records[0];
    EXPECT_EQ(record.state, u"running"_s);
    EXPECT_EQ(record.sha256, digest);
    ASSERT_TRUE(record.temporary);
    EXPECT_EQ(entriesOf(destination()), QStringList { QFileInfo(*record.temporary).fileName() });
    EXPECT_EQ(journal.records[1].state, u"pending"_s);
    EXPECT_FALSE(journal.error);
    // Nothing under a final name, the source untouched.
    EXPECT_FALSE(exists(target(u"big.mov"_s)));
    EXPECT_EQ(SafeDelivery::hash(big), digest);
    EXPECT_EQ(FileFingerprint::read(big), planned.items[0].fingerprint);
    EXPECT_EQ(Talvex::Test::errorOf([&] { FileOrganizer::recoveryPlan(journal.logPath); }),
        u"日志中没有需要恢复的同卷移动。"_s);
}

TEST_F(FileOrganizerTest, KilledBetweenMovesLeavesAJournalTheRestoreCanUse)
{
    const OrganizerPlan planned = plan({ u"a.jpg"_s, u"b.jpg"_s, u"c.jpg"_s }, OrganizerRequest::Move);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        FileOrganizer::execute(planned, logs(), [](qint64 done, qint64) {
            if (done == 2)
                ::raise(SIGKILL);
        });
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));

    const QString logPath = logs() + u'/' + planned.id + u".json"_s;
    const OrganizerResult journal = readJournal(logPath);
    EXPECT_EQ(journal.records[0].state, u"moved"_s);
    EXPECT_EQ(journal.records[1].state, u"moved"_s);
    EXPECT_EQ(journal.records[2].state, u"pending"_s);
    // Every file is in exactly one place.
    for (const OrganizerRecord &record : journal.records)
        EXPECT_NE(exists(record.item.source), exists(record.item.target)) << record.item.source.toStdString();
    EXPECT_TRUE(exists(source(u"c.jpg"_s)));

    const OrganizerPlan restore = FileOrganizer::recoveryPlan(logPath);
    ASSERT_EQ(restore.items.size(), 2u);
    EXPECT_FALSE(FileOrganizer::execute(restore, logs()).error);
    EXPECT_EQ(entriesOf(path(u"src"_s)), (QStringList { u"a.jpg"_s, u"b.jpg"_s, u"c.jpg"_s }));
    EXPECT_TRUE(entriesOf(destination()).isEmpty());
}

// ---- Restore planning --------------------------------------------------------------------------------

TEST_F(FileOrganizerTest, RestorePlanningRefusesJournalsWithNothingSafeToRestore)
{
    const OrganizerResult copied = FileOrganizer::execute(plan({ u"copied.jpg"_s }), logs());
    EXPECT_EQ(Talvex::Test::errorOf([&] { FileOrganizer::recoveryPlan(copied.logPath); }),
        u"日志中没有需要恢复的同卷移动。"_s);

    OrganizerResult failedOnly = copied;
    failedOnly.plan.request = OrganizerRequest::Move;
    failedOnly.records[0].state = rawValue(OrganizerState::Failed);
    failedOnly.logPath = path(u"failed.json"_s);
    FileSystem::writeAtomically(failedOnly.logPath, Json::pretty(toJson(failedOnly)), false);
    EXPECT_EQ(Talvex::Test::errorOf([&] { FileOrganizer::recoveryPlan(failedOnly.logPath); }),
        u"日志中没有需要恢复的同卷移动。"_s);

    OrganizerResult noHash = failedOnly;
    noHash.records[0].state = rawValue(OrganizerState::Moved);
    noHash.records[0].sha256.reset();
    FileSystem::writeAtomically(failedOnly.logPath, Json::pretty(toJson(noHash)), false);
    EXPECT_EQ(Talvex::Test::errorOf([&] { FileOrganizer::recoveryPlan(failedOnly.logPath); }),
        u"移动后的文件内容已改变，不能自动恢复："_s + noHash.plan.items[0].target);

    writeFile(u"garbage.json"_s, "{\"plan\": 1}");
    EXPECT_THROW(FileOrganizer::recoveryPlan(path(u"garbage.json"_s)), TalvexError);
    EXPECT_THROW(FileOrganizer::recoveryPlan(path(u"absent.json"_s)), TalvexError);
}

TEST_F(FileOrganizerTest, RestorePlanningSkipsFilesBackInPlaceAndRefusesChangedOnes)
{
    const OrganizerResult moved
        = FileOrganizer::execute(plan({ u"a.jpg"_s, u"b.jpg"_s, u"c.jpg"_s }, OrganizerRequest::Move), logs());
    ASSERT_FALSE(moved.error);
    // a.jpg is moved back by hand, unchanged.
    FileSystem::exclusiveRename(target(u"a.jpg"_s), source(u"a.jpg"_s));
    OrganizerPlan restore = FileOrganizer::recoveryPlan(moved.logPath);
    EXPECT_EQ(restore.selectedCount, 3);
    ASSERT_EQ(restore.items.size(), 2u);
    EXPECT_EQ(restore.items[0].target, moved.plan.items[1].source);

    // c.jpg edited after the move: no plan at all, although b.jpg could go back.
    overwrite(target(u"c.jpg"_s), "edited");
    EXPECT_EQ(Talvex::Test::errorOf([&] { FileOrganizer::recoveryPlan(moved.logPath); }),
        u"移动后的文件内容已改变，不能自动恢复："_s + moved.plan.items[2].target);
}

TEST_F(FileOrganizerTest, RestorePlanningAppliesTheMoveRulesToFormerPlaces)
{
    const OrganizerResult moved
        = FileOrganizer::execute(plan({ u"a.jpg"_s, u"b.jpg"_s }, OrganizerRequest::Move), logs());
    // Another file now sits where a.jpg was, in another letter case.
    writeFile(u"src/A.JPG"_s, "newcomer");
    EXPECT_EQ(Talvex::Test::errorOf([&] { FileOrganizer::recoveryPlan(moved.logPath); }),
        u"目标已存在同名文件、批内重名或名称无效："_s + moved.plan.items[0].source);
    QFile::remove(source(u"A.JPG"_s));
    EXPECT_NO_THROW(FileOrganizer::recoveryPlan(moved.logPath));
    // The former folder is gone.
    QDir(path(u"src"_s)).removeRecursively();
    EXPECT_THROW(FileOrganizer::recoveryPlan(moved.logPath), TalvexError);
}

// Runs `body` in a child process; its exit code, or -1 when it had not ended after `seconds` (it is killed).
int exitCodeWithin(int seconds, const std::function<int()> &body)
{
    const pid_t child = ::fork();
    if (child < 0)
        return -2;
    if (child == 0)
        ::_exit(body());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

TEST_F(FileOrganizerTest, RestorePlanningRefusesSpecialFilesInsteadOfWaitingOnThem)
{
    const OrganizerResult moved
        = FileOrganizer::execute(plan({ u"a.jpg"_s, u"b.jpg"_s }, OrganizerRequest::Move), logs());
    ASSERT_FALSE(moved.error);
    const QString logPath = moved.logPath;

    // A pipe now stands where the moved file was put: reading it would wait for a writer forever.
    ASSERT_TRUE(QFile::remove(target(u"a.jpg"_s)));
    ASSERT_EQ(::mkfifo(target(u"a.jpg"_s).toUtf8().constData(), 0644), 0);
    EXPECT_EQ(exitCodeWithin(10,
                  [&] {
                      const QString message = Talvex::Test::errorOf([&] { FileOrganizer::recoveryPlan(logPath); });
                      return message == u"移动后的文件内容已改变，不能自动恢复："_s + target(u"a.jpg"_s) ? 0 : 1;
                  }),
        0);

    // The moved file is gone and a pipe stands at its former place: not "already back", and no wait either.
    ASSERT_TRUE(QFile::remove(target(u"a.jpg"_s)));
    ASSERT_EQ(::mkfifo(source(u"a.jpg"_s).toUtf8().constData(), 0644), 0);
    EXPECT_EQ(exitCodeWithin(10,
                  [&] {
                      const QString message = Talvex::Test::errorOf([&] { FileOrganizer::recoveryPlan(logPath); });
                      return message != Talvex::Test::kNoError && message != u"此日志中的文件均已恢复到原位置。"_s ? 0
                                                                                                                   : 1;
                  }),
        0);
}

TEST_F(FileOrganizerTest, RunningMoveRecordCountsAsMovedOnlyWhenTheRenameHappened)
{
    const OrganizerResult moved
        = FileOrganizer::execute(plan({ u"a.jpg"_s, u"b.jpg"_s }, OrganizerRequest::Move), logs());
    // The journal as a crash right after the rename of a.jpg would leave it; b.jpg never left.
    OrganizerResult crashed = moved;
    crashed.records[0].state = rawValue(OrganizerState::Running);
    crashed.records[1].state = rawValue(OrganizerState::Running);
    FileSystem::exclusiveRename(target(u"b.jpg"_s), source(u"b.jpg"_s));
    FileSystem::writeAtomically(moved.logPath, Json::pretty(toJson(crashed)), false);

    const OrganizerPlan restore = FileOrganizer::recoveryPlan(moved.logPath);
    ASSERT_EQ(restore.items.size(), 1u);
    EXPECT_EQ(restore.items[0].source, moved.plan.items[0].target);
    EXPECT_EQ(restore.selectedCount, 1);
}

} // namespace
} // namespace Talvex
