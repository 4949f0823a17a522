// The file organizer's records and journal form, and the planning and validation of a run. Running a plan is in
// FileOrganizerExecutionTest.cpp, runs cut short and restore planning in FileOrganizerRestoreTest.cpp.
#include "FileOrganizer.h"

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FileOrganizerTestSupport.h"
#include "JsonCodec.h"
#include "MediaFixtures.h"
#include "TestSupport.h"

namespace Talvex
{
namespace
{

using namespace Test::Organizer;

using Test::Fixtures::readAll;

// ---- Records and journal form ------------------------------------------------------------------------

TEST(OrganizerRecordsTest, EnumerationsCarryRawValuesAndTitles)
{
    // Pairs a raw value with its display title. Each array below lists them in the order allCases
    // returns, so entry i belongs to case i.
    struct Case {
        QString raw;
        QString title;
    };
    const Case requests[] = { { u"copy"_s, u"复制"_s }, { u"move"_s, u"移动"_s }, { u"restore"_s, u"恢复原位置"_s } };
    // The loop is bounded by the enum's case count, not by the array, so the array needs one entry
    // per case, in the same order.
    for (std::size_t i = 0; i < allCases<OrganizerRequest>().size(); ++i) {
        const OrganizerRequest request = allCases<OrganizerRequest>()[i];
        EXPECT_EQ(rawValue(request), requests[i].raw);
        EXPECT_EQ(title(request), requests[i].title);
        // fromRaw has to invert rawValue for every case, or a journal written by this build could
        // not be read back.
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
    // Parsing is case-sensitive: these differ from valid raw values only in letter case, and they
    // yield an empty result.
    EXPECT_FALSE(fromRaw<OrganizerRequest>(u"Copy"));
    EXPECT_FALSE(fromRaw<OrganizerAction>(u"crossvolumecopy"));
}

// A move plan with four items whose states are copied, moved, failed and pending. All four share
// one fingerprint with extreme values: a negative device, the largest unsigned 64-bit inode, and
// 999999999 nanoseconds. A round trip then shows whether those survive exactly.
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
    // Each state name also names the item's paths, so the "moved" item goes from "/s/moved" to
    // "/d/moved".
    for (const QString &state : { u"copied"_s, u"moved"_s, u"failed"_s, u"pending"_s }) {
        OrganizerItem item { .source = u"/s/"_s + state, .target = u"/d/"_s + state, .fingerprint = fingerprint };
        result.plan.items.push_back(item);
        result.records.push_back(OrganizerRecord { .item = item, .state = state });
    }
    result.logPath = u"/logs/PLAN.json"_s;
    // Only records 1 and 2 get optional fields. Records 0 and 3 keep sha256, error and temporary
    // unset, to show that unset fields are left out of the JSON.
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
    // The decoded result must equal the original, including the fingerprint's extreme numbers,
    // after passing through pretty-printed text.
    EXPECT_EQ(organizerResultFromJson(Json::parse(text)), result);

    const nlohmann::json json = toJson(result);
    // Unset optionals are absent keys, not nulls.
    EXPECT_FALSE(json["plan"]["items"][0].contains("expectedHash"));
    EXPECT_FALSE(json["records"][0].contains("error"));
    EXPECT_FALSE(json["records"][0].contains("sha256"));
    EXPECT_EQ(json["records"][1]["state"], "moved");
    EXPECT_EQ(json["records"][1]["error"], "移动后内容发生变化，请检查日志。");

    // A record with every key: they appear in sorted order in the file.
    const QByteArray record = Json::pretty(toJson(result.records[2]));
    // indexOf gives -1 for a key that is missing. The positions must all be found and ascending,
    // so the keys run error, item, sha256, state, temporary.
    const QList<qsizetype> positions { record.indexOf("\"error\""), record.indexOf("\"item\""),
        record.indexOf("\"sha256\""), record.indexOf("\"state\""), record.indexOf("\"temporary\"") };
    EXPECT_FALSE(positions.contains(-1));
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end())) << record.toStdString();
}

TEST(OrganizerRecordsTest, CountsCompletedAndMovedRecords)
{
    OrganizerResult result = sampleResult();
    // Only copied and moved states count as completed: records 0 and 1 give 2, while failed and
    // pending do not. hasMoved holds while any record is in the moved state.
    EXPECT_EQ(result.completedCount(), 2);
    EXPECT_TRUE(result.hasMoved());
    for (OrganizerRecord &record : result.records)
        record.state = rawValue(OrganizerState::Copied);
    // With every record set to copied, all four count and no record is moved any more.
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
    // Each case edits its own copy of a valid journal. Wrong types, unknown enum text or missing
    // required keys must throw. Extra keys and arbitrary state text must still decode.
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
        // A fresh copy each time, so one case's edit cannot leak into the next.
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
    // The arguments after the request are the source and target device. Copy stays Copy on either
    // device. Move on the same device (1, 1) is a plain Move, and across devices (1, 2) becomes
    // CrossVolumeCopy. Restore on one device is a Move.
    EXPECT_EQ(FileOrganizer::action(OrganizerRequest::Copy, 1, 1), OrganizerAction::Copy);
    EXPECT_EQ(FileOrganizer::action(OrganizerRequest::Copy, 1, 2), OrganizerAction::Copy);
    EXPECT_EQ(FileOrganizer::action(OrganizerRequest::Move, 1, 1), OrganizerAction::Move);
    EXPECT_EQ(FileOrganizer::action(OrganizerRequest::Move, 1, 2), OrganizerAction::CrossVolumeCopy);
    EXPECT_EQ(FileOrganizer::action(OrganizerRequest::Restore, 5, 5), OrganizerAction::Move);
}

TEST_F(FileOrganizerTest, CanonicalPathResolvesParentLinksButNotTheLastComponent)
{
    writeFile(u"real/a.jpg"_s, "x");
    // "linked" points at the folder "real", and "real/alias.jpg" is a relative link to a.jpg
    // beside it.
    ASSERT_EQ(::symlink(path(u"real"_s).toUtf8().constData(), path(u"linked"_s).toUtf8().constData()), 0);
    ASSERT_EQ(::symlink("a.jpg", path(u"real/alias.jpg"_s).toUtf8().constData()), 0);
    // The expected prefix is canonical too, because the temporary root may itself lie under a
    // symbolic link.
    const QString real = QDir(path(u"real"_s)).canonicalPath();
    // With the root as the current folder, the relative input "linked/a.jpg" resolves against it.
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
    // Besides the selected raw file, this writes its sidecars and a JPG partner. It also writes
    // files that must be left out: an xmp whose name differs only in case, the JPG's own xmp, and
    // a text file.
    for (const QString &name : { u"DSC_0001.ARW"_s, u"DSC_0001.xmp"_s, u"DSC_0001.ARW.xmp"_s, u"DSC_0001.JPG"_s,
             u"DSC_0001.acr"_s, u"dsc_0001.xmp"_s, u"DSC_0001.JPG.xmp"_s, u"DSC_0001.txt"_s })
        writeFile(u"src/"_s + name, name.toUtf8());
    const OrganizerPlan plan = FileOrganizer::prepare(
        { makeAsset(source(u"DSC_0001.ARW"_s)) }, destination(), u"P"_s, OrganizerRequest::Copy, false);

    // selectedCount counts the chosen assets (1), not the five planned items.
    EXPECT_EQ(plan.selectedCount, 1);
    EXPECT_EQ(plan.projectID, u"P"_s);
    EXPECT_EQ(plan.destination, destination());
    QStringList names;
    for (const OrganizerItem &item : plan.items) {
        names.append(QFileInfo(item.source).fileName());
        // Only the chosen file has linked false; every companion carries linked true.
        EXPECT_EQ(item.linked, names.last() != u"DSC_0001.ARW"_s);
        EXPECT_EQ(item.target, target(names.last()));
        EXPECT_EQ(item.action, OrganizerAction::Copy);
        // A plan for a copy holds no expected hash yet.
        EXPECT_FALSE(item.expectedHash);
        EXPECT_EQ(item.fingerprint, FileFingerprint::read(item.source));
    }
    // The chosen file comes first, then its companions in name order. dsc_0001.xmp,
    // DSC_0001.JPG.xmp and DSC_0001.txt are not taken.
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
    // A video takes its xmp but not a same-named JPG, and audio and documents take no companion.
    // Items come out in path order: SONG was given before DOC but is planned after it.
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
    // The clashing file has a lower-case name, yet it blocks the upper-case target. So the clash
    // test ignores letter case at the destination.
    writeFile(u"clash/dsc_0001.arw"_s, "already here");
    const auto prepare = [](const std::vector<Asset> &assets, const QString &folder,
                             OrganizerRequest request = OrganizerRequest::Copy, bool lightroom = false) {
        // Gives the thrown message, or kNoError when prepare succeeds.
        return Talvex::Test::errorOf([&] { FileOrganizer::prepare(assets, folder, u"P"_s, request, lightroom); });
    };
    const Asset raw = makeAsset(source(u"DSC_0001.ARW"_s));

    // An empty selection is refused before any other check.
    EXPECT_EQ(prepare({}, destination()), u"请先勾选素材或全选当前筛选结果。"_s);
    // Refused before anything is read: neither the asset nor the folder exists.
    EXPECT_EQ(prepare({ makeAsset(path(u"nowhere/x.jpg"_s)) }, path(u"nowhere"_s), OrganizerRequest::Move, true),
        u"目前工作已标记纳入 Lightroom，禁止从外部移动。请使用复制，或在 Lightroom 内移动。"_s);
    // The Lightroom flag only forbids moves; a copy passes.
    EXPECT_EQ(prepare({ raw }, destination(), OrganizerRequest::Copy, true), Talvex::Test::kNoError);
    // A destination that is a symbolic link is refused even though it points to a writable folder.
    // A regular file given as the destination gets the same message.
    EXPECT_EQ(prepare({ raw }, path(u"link-dst"_s)), u"目标目录不可写、离线或为符号链接："_s + path(u"link-dst"_s));
    EXPECT_EQ(prepare({ raw }, source(u"B.JPG"_s)), u"目标目录不可写、离线或为符号链接："_s + source(u"B.JPG"_s));
    // A missing destination is refused, but its message is not pinned here.
    EXPECT_NE(prepare({ raw }, path(u"missing"_s)), Talvex::Test::kNoError);
    EXPECT_EQ(prepare({ raw }, path(u"clash"_s)),
        u"目标已存在同名文件、批内重名或名称无效："_s + path(u"clash/DSC_0001.ARW"_s));
    // Two sources with the same file name in different folders clash inside the batch. The message
    // names their shared target.
    EXPECT_EQ(prepare({ raw, makeAsset(path(u"other/DSC_0001.ARW"_s)) }, destination()),
        u"目标已存在同名文件、批内重名或名称无效："_s + target(u"DSC_0001.ARW"_s));
    // Source folder equal to destination is refused, and this message carries only the file name.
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
    // Guards the premise: this only holds if the file system stores both spellings as separate
    // entries.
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
    // The source keeps its decomposed spelling byte for byte; it is not normalised.
    EXPECT_EQ(plan.items[0].source, QDir(path(u"src"_s)).canonicalPath() + u'/' + decomposed);
    EXPECT_EQ(plan.items[0].target, target(decomposed));
}

TEST_F(FileOrganizerTest, TargetPathLimitIs999Bytes)
{
    // A destination deep enough that a short name brings the target path to the limit.
    QString folder = root();
    // Grows the folder in 41-byte steps (a slash and 40 letters) until it is at least 900 UTF-8
    // bytes long.
    while (folder.toUtf8().size() < 900)
        folder += u"/"_s + QString(40, u'd');
    QDir().mkpath(folder);
    // This is the room left for the name after the folder and its joining slash, so a name of this
    // length makes a 999-byte target. A 922-byte folder, for example, leaves 76 bytes.
    const qsizetype nameBytes = 999 - folder.toUtf8().size() - 1;
    ASSERT_GT(nameBytes, 10);
    const QString fits = QString(nameBytes - 4, u'a') + u".jpg"_s;
    // This name is one byte longer than fits, so its target would be 1000 bytes and is refused
    // with the name-invalid message.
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
    // One shifted left by 43 is 8 TiB. Truncating a file to that size makes it report the size
    // without allocating blocks for it.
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
    // Each change breaks the planned fingerprint a different way: modification time, content, or
    // the file being swapped for a link to an identical copy.
    const Case cases[] = {
        { "touched", [](const QString &file) { setModified(file, 1000000); } },
        { "rewritten", [](const QString &file) { overwrite(file, "other content"); } },
        { "replaced by a symbolic link",
            [this](const QString &file) {
                // The replacement has the same bytes, so only the link itself, seen without
                // following it, tells it apart.
                const QString elsewhere = writeFile(u"elsewhere.jpg"_s, readAll(file));
                QFile::remove(file);
                ASSERT_EQ(::symlink(elsewhere.toUtf8().constData(), file.toUtf8().constData()), 0);
            } },
    };
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each round plans its own file, photo1.jpg and so on, because earlier rounds leave their
        // sources altered.
        const QString name = u"photo"_s + QString::number(++round) + u".jpg"_s;
        const OrganizerPlan planned = plan({ name });
        c.change(source(name));
        EXPECT_EQ(Talvex::Test::errorOf([&] { FileOrganizer::validate(planned); }),
            u"源文件发生变化或不可读取，请重新预检："_s + source(name));
        // execute validates first: it gives the same message and writes neither a journal nor any
        // file at the destination.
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
    TALVEX_SKIP_WITHOUT_USER_SWITCH();
    writeFile(u"src/a.jpg"_s, "a");
    // These modes let the other user traverse the folders and read the file. The destination still
    // belongs to the test's own user, so it stays unwritable to them.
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
        // The move is refused because taking the file out of src needs write access there, while a
        // copy of the same file still passes.
        return message == u"源目录不可写或磁盘已变化，请重新预检。"_s && copy == Talvex::Test::kNoError ? 0 : 1;
    });
    EXPECT_EQ(moveExit, 0);
}

} // namespace
} // namespace Talvex
