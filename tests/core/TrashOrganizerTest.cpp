// The trash organizer: its records and journal, planning, moving into the system trash, the exclusive move, the
// stand-in trash folder and refusals, runs as an unprivileged user and a run killed part-way. The recovery area
// has its own file, TrashRecoveryAreaTest.cpp.
#include "TrashOrganizer.h"

#include <csignal>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "FileSystem.h"
#include "Journal.h"
#include "JsonCodec.h"
#include "MediaFixtures.h"
#include "Models.h"
#include "TestSupport.h"
#include "TrashOrganizerTestSupport.h"

using namespace Qt::Literals::StringLiterals;
using namespace Talvex;

namespace
{

using namespace Talvex::Test::Trash;

// Message `execute` gives when a planned file no longer matches the fingerprint taken by
// `prepare`. The tests append the file's path to it, the same way `execute` does.
const QString kChanged = u"确认后源文件已改变或离线，请重新检查："_s;

using Talvex::Test::Fixtures::readAll;

using Talvex::Test::runInChild;

// ---- Records --------------------------------------------------------------------------------------------

TEST_F(TrashOrganizerTest, RecordWithoutOptionalsLeavesTheirKeysOutAndReadsBack)
{
    // A default record has neither `resultingPath` nor `error`, so `toJson` must omit both keys
    // and decoding must still give back an equal record. The five fingerprint numbers are
    // arbitrary and only have to survive the round trip.
    TrashRecord record;
    record.item = TrashItem { assetAt(u"a.jpg"_s), FileFingerprint { 1, 2, 3, 4, 5 } };
    const nlohmann::json json = toJson(record);
    EXPECT_FALSE(json.contains("resultingPath"));
    EXPECT_FALSE(json.contains("error"));
    EXPECT_EQ(trashRecordFromJson(json), record);

    // The decoder does not check the state against the known `TrashState` values, so a made-up
    // state still round-trips.
    record.state = u"TRASHED"_s; // any text is a state
    record.resultingPath = u"/x"_s;
    record.error = u"失败"_s;
    EXPECT_EQ(trashRecordFromJson(toJson(record)), record);

    // The manifest pairs an item with a hash string, and it round-trips the same way as a record.
    ManagedTrashManifest manifest { record.item, u"ab"_s };
    EXPECT_EQ(managedTrashManifestFromJson(toJson(manifest)), manifest);
}

// Decoding is strict per record: a record without "state" fails the whole result. A result without
// a top-level error is encoded without the "error" key and still decodes to the same result.
TEST_F(TrashOrganizerTest, JournalNeedsEveryRecordStateButNotATopLevelError)
{
    TrashResult result;
    result.plan.projectID = u"P"_s;
    result.logPath = u"/logs/trash.json"_s;
    TrashRecord record;
    record.item = TrashItem { assetAt(u"a.jpg"_s), FileFingerprint {} };
    result.records = { record };
    nlohmann::json json = toJson(result);
    EXPECT_FALSE(json.contains("error"));
    EXPECT_EQ(trashResultFromJson(json), result);

    // Erasing "state" from the only record must make `trashResultFromJson` throw `TalvexError`
    // instead of filling in a default.
    json["records"][0].erase("state");
    EXPECT_THROW(trashResultFromJson(json), TalvexError);

    nlohmann::json manifest = toJson(ManagedTrashManifest { record.item, u"00"_s });
    // A manifest without "hash" is refused in the same way as a record without a state.
    manifest.erase("hash");
    EXPECT_THROW(managedTrashManifestFromJson(manifest), TalvexError);
}

// `completed()` compares the state text exactly and case-sensitively. Of the five states, only the
// two lowercase "trashed" count, so "Trashed" and the others are left out and the size is 2.
TEST_F(TrashOrganizerTest, CompletedHoldsOnlyRecordsReadingExactlyTrashed)
{
    TrashResult result;
    for (const QString &state : { u"trashed"_s, u"trashed"_s, u"failed"_s, u"pending"_s, u"Trashed"_s }) {
        TrashRecord record;
        record.state = state;
        result.records.push_back(record);
    }
    EXPECT_EQ(result.completed().size(), 2u);
}

// A path is managed only when one of its components is exactly ".VorniqTalvexTrash", either in the
// middle or as the last component. A case variant, a component that merely ends with the name, the
// home trash and no path at all are all rejected.
TEST_F(TrashOrganizerTest, RecognisesRecoveryAreaPaths)
{
    const struct Case {
        std::optional<QString> path;
        bool managed;
    } cases[] = {
        { std::nullopt, false },
        { u"/home/u/.local/share/Trash/files/a.jpg"_s, false },
        { u"/mnt/nas/.VorniqTalvexTrash/R/A/payload/a.jpg"_s, true },
        { u"/mnt/nas/shoot/day1/.VorniqTalvexTrash"_s, true },
        { u"/mnt/nas/.vorniqtalvextrash/R/A/payload/a.jpg"_s, false },
        { u"/mnt/nas/x.VorniqTalvexTrash/a.jpg"_s, false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path.value_or(u"<none>"_s).toStdString());
        // The optional is passed through unchanged, so `nullopt` must yield false rather than
        // throw.
        EXPECT_EQ(TrashOrganizer::isManagedTrash(c.path), c.managed);
    }
}

TEST_F(TrashOrganizerTest, LocalAndUnreadableVolumesAreNotNetworkVolumes)
{
    // A file in the local temporary tree and a path that does not exist both answer false; the
    // missing file must not raise an error.
    EXPECT_FALSE(TrashOrganizer::isNetworkVolume(assetAt(u"a.jpg"_s).path));
    EXPECT_FALSE(TrashOrganizer::isNetworkVolume(path(u"missing/a.jpg"_s)));
}

// ---- Planning -------------------------------------------------------------------------------------------

TEST_F(TrashOrganizerTest, RefusesLightroomProjectsBeforeLookingAtTheAssets)
{
    // The first call passes the catalogue flag with no assets at all and gets the catalogue
    // refusal, so the flag is checked before the asset list is looked at. The second call, without
    // the flag, reaches the empty-list message.
    EXPECT_EQ(Talvex::Test::errorOf([] { TrashOrganizer::prepare({}, u"P"_s, true); }),
        u"此工作已纳入 Lightroom 目录，请在 Lightroom 中删除素材，避免目录失去引用。"_s);
    EXPECT_EQ(
        Talvex::Test::errorOf([] { TrashOrganizer::prepare({}, u"P"_s, false); }), u"请先选择要移动到废纸篓的素材。"_s);
}

TEST_F(TrashOrganizerTest, KeepsTheFirstOfAssetsThatNameTheSameFile)
{
    const Asset first = assetAt(u"real/a.jpg"_s);
    // The relative target "real" resolves next to the link, so "link/a.jpg" names the same file as
    // "real/a.jpg".
    ASSERT_EQ(::symlink("real", path(u"link"_s).toUtf8().constData()), 0);
    Asset viaLink;
    viaLink.path = path(u"link/a.jpg"_s);
    Asset viaDots;
    // The "sub" folder never exists, yet this path must still be recognised as the same file as
    // `first`.
    viaDots.path = path(u"real/./sub/../a.jpg"_s);
    const Asset other = assetAt(u"real/b.jpg"_s);

    // Four assets go in, but `viaLink` and `viaDots` name the file `first` already holds. Only
    // `first` and `other` remain, in their input order, and the first occurrence wins.
    const TrashPlan plan = TrashOrganizer::prepare({ first, viaLink, other, viaDots }, u"P"_s, false);
    ASSERT_EQ(plan.items.size(), 2u);
    EXPECT_EQ(plan.items[0].asset, first);
    // The fingerprint is read while planning; `execute` later compares the file on disk against
    // it.
    EXPECT_EQ(plan.items[0].fingerprint, FileFingerprint::read(first.path));
    EXPECT_EQ(plan.items[1].asset, other);
    EXPECT_EQ(plan.projectID, u"P"_s);
    // The plan id is upper case and 36 characters long, which is the textual length of a UUID.
    EXPECT_EQ(plan.id, plan.id.toUpper());
    EXPECT_EQ(plan.id.size(), 36);
}

// Each bad asset is paired with a good `target` placed ahead of it. The whole plan is refused, not
// just the bad item. A missing file reports the system's ENOENT text, while the other three cases
// share one refusal message that ends with the path.
TEST_F(TrashOrganizerTest, RefusesToPlanTrashedLinkedFolderOrMissingAssets)
{
    Asset trashed = assetAt(u"trashed.jpg"_s);
    // Any non-empty `trashedAt` marks the asset as already trashed; the value itself is arbitrary.
    trashed.trashedAt = 1.0;
    const Asset target = assetAt(u"target.jpg"_s);
    Asset link;
    link.path = path(u"link.jpg"_s);
    // The link points to a real file, so it is refused for being a link, not for being missing.
    ASSERT_EQ(::symlink(target.path.toUtf8().constData(), link.path.toUtf8().constData()), 0);
    Asset folder;
    folder.path = path(u"folder.jpg"_s);
    // The folder is given a .jpg name so only its type, not its extension, can cause the refusal.
    QDir().mkpath(folder.path);
    Asset missing;
    missing.path = path(u"missing.jpg"_s);

    const QString refusal = u"素材离线、为符号链接或已移入废纸篓："_s;
    const struct Case {
        const char *name;
        Asset asset;
        QString message;
    } cases[] = {
        { "trashed", trashed, refusal + trashed.path },
        { "symbolic link", link, refusal + link.path },
        { "folder", folder, refusal + folder.path },
        { "missing", missing, TalvexError::fromErrno(ENOENT, missing.path).message() },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Talvex::Test::errorOf([&] {
            TrashOrganizer::prepare({ target, c.asset }, u"P"_s, false);
        }),
            c.message);
    }
}

// ---- Execution ------------------------------------------------------------------------------------------

TEST_F(TrashOrganizerTest, MovesFilesIntoTheHomeTrashAndJournalsEachStep)
{
    // Each file's content differs, so after the move the test can check that every trashed copy
    // holds its own bytes.
    const Asset a = assetAt(u"shoot/DSC_1001.NEF"_s, "first");
    const Asset b = assetAt(u"shoot/DSC_1002.NEF"_s, "second");
    const TrashPlan plan = TrashOrganizer::prepare({ a, b }, u"P"_s, false);
    std::vector<std::pair<qint64, qint64>> reports;

    // An empty `Recycle` with `onLocalDisk` takes the built-in move into the system trash.
    // Progress is reported once per trashed item, as (done, total).
    const TrashResult result = TrashOrganizer::execute(
        plan, logs(), {}, onLocalDisk, [&](qint64 done, qint64 total) { reports.emplace_back(done, total); });

    // The home trash lives under the generic data location, with "files" holding the moved files
    // and "info" holding one .trashinfo per file.
    const QString trashFiles
        = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + u"/Trash/files/"_s;
    ASSERT_EQ(result.completed().size(), 2u);
    EXPECT_FALSE(result.error);
    for (std::size_t i = 0; i < 2; ++i) {
        const TrashRecord &record = result.records[i];
        ASSERT_TRUE(record.resultingPath);
        EXPECT_TRUE(record.resultingPath->startsWith(trashFiles)) << record.resultingPath->toStdString();
        EXPECT_FALSE(exists(record.item.asset.path));
        const QString info = QFileInfo(*record.resultingPath).fileName() + u".trashinfo"_s;
        // The "files/" path ends in a slash, so `absolutePath()` gives the files folder itself,
        // and "/../info/" then reaches its sibling info folder.
        EXPECT_TRUE(exists(QFileInfo(trashFiles).absolutePath() + u"/../info/"_s + info));
    }
    EXPECT_EQ(readAll(*result.records[0].resultingPath), "first");
    EXPECT_EQ(readAll(*result.records[1].resultingPath), "second");
    EXPECT_EQ(reports, (std::vector<std::pair<qint64, qint64>> { { 1, 2 }, { 2, 2 } }));
    // The journal file is named after the plan id inside the log folder, and it must decode to
    // exactly the returned result.
    EXPECT_EQ(result.logPath, logs() + u"/trash-"_s + plan.id + u".json"_s);
    EXPECT_EQ(readJournal(result.logPath), result);
    // A local run into the system trash must not create a recovery-area folder beside the photos.
    EXPECT_FALSE(exists(path(u"shoot/.VorniqTalvexTrash"_s)));
}

TEST_F(TrashOrganizerTest, RefusesAPlanWhoseFileChangedBeforeWritingAnyJournal)
{
    // Each case alters the second planned file after `prepare`. `execute` must refuse before
    // moving anything, even `kept`, which comes first in the plan, so every item is checked before
    // the first move.
    const struct Case {
        const char *name;
        std::function<void(const QString &)> change;
        bool missing;
    } cases[] = {
        { "touched",
            [](const QString &file) {
                // The access time is set to now and the modification time to 1000 seconds after
                // the epoch. This changes the timestamps in the fingerprint while leaving the
                // content alone.
                const struct timespec times[2] = { { 0, UTIME_NOW }, { 1000, 0 } };
                ::utimensat(AT_FDCWD, file.toUtf8().constData(), times, 0);
            },
            false },
        { "replaced by a new file",
            [](const QString &file) {
                // Same name and content, another file: written beside it first, so it cannot reuse the inode.
                QFile replacement(file + u".new"_s);
                replacement.open(QIODevice::WriteOnly);
                replacement.write("photo bytes");
                replacement.close();
                ::rename((file + u".new"_s).toUtf8().constData(), file.toUtf8().constData());
            },
            false },
        { "replaced by a link",
            [this](const QString &file) {
                // The copy keeps the same bytes reachable through the old name, so only the link
                // itself can trigger the refusal.
                const QString copy = writeFile(u"copy.jpg"_s, readAll(file));
                QFile::remove(file);
                ::symlink(copy.toUtf8().constData(), file.toUtf8().constData());
            },
            false },
        { "removed", [](const QString &file) { QFile::remove(file); }, true },
    };
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case works in its own folder, so files changed in an earlier round cannot affect a
        // later one.
        const QString folder = u"case"_s + QString::number(round++);
        const Asset kept = assetAt(folder + u"/kept.jpg"_s);
        const Asset changed = assetAt(folder + u"/changed.jpg"_s);
        const TrashPlan plan = TrashOrganizer::prepare({ kept, changed }, u"P"_s, false);
        c.change(changed.path);

        // A removed file reports the system's ENOENT text; every other change reports `kChanged`
        // followed by the path.
        const QString expected
            = c.missing ? TalvexError::fromErrno(ENOENT, changed.path).message() : kChanged + changed.path;
        // Neither `refuse` nor `onNetwork` gets a chance to act, because the check fails first. No
        // journal may exist afterwards.
        EXPECT_EQ(Talvex::Test::errorOf([&] { TrashOrganizer::execute(plan, logs(), refuse, onNetwork); }), expected);
        EXPECT_TRUE(exists(kept.path));
        EXPECT_FALSE(exists(logs() + u"/trash-"_s + plan.id + u".json"_s));
    }
    // An empty plan is rejected with its own message before the log folder is used, so the
    // nonexistent folder is never touched.
    EXPECT_EQ(Talvex::Test::errorOf([] { TrashOrganizer::execute(TrashPlan {}, u"/nonexistent"_s); }),
        u"废纸篓操作集合为空。"_s);
}

// The custom recycle moves `a` and then appends to `b`. When `b`'s turn comes, its fingerprint
// check fails: `b` is marked Failed, the run stops, `c` stays Pending, and the result's error
// repeats `b`'s error.
TEST_F(TrashOrganizerTest, StopsAtAFileChangedBetweenMovesAndKeepsTheRestPending)
{
    const Asset a = assetAt(u"a.jpg"_s);
    const Asset b = assetAt(u"b.jpg"_s);
    const Asset c = assetAt(u"c.jpg"_s);
    const TrashPlan plan = TrashOrganizer::prepare({ a, b, c }, u"P"_s, false);
    QDir().mkpath(path(u"away"_s));
    // The path the recycle returns becomes the record's `resultingPath`.
    const TrashOrganizer::Recycle recycle = [&](const QString &file) -> std::optional<QString> {
        const QString target = path(u"away/"_s) + QFileInfo(file).fileName();
        TrashOrganizer::Detail::moveExclusively(file, target);
        QFile changed(b.path);
        changed.open(QIODevice::Append);
        changed.write("edited");
        return target;
    };
    std::vector<std::pair<qint64, qint64>> reports;

    const TrashResult result = TrashOrganizer::execute(
        plan, logs(), recycle, onNetwork, [&](qint64 done, qint64 total) { reports.emplace_back(done, total); });

    ASSERT_EQ(result.records.size(), 3u);
    EXPECT_EQ(result.records[0].state, rawValue(TrashState::Trashed));
    EXPECT_EQ(result.records[0].resultingPath, path(u"away/a.jpg"_s));
    EXPECT_EQ(result.records[1].state, rawValue(TrashState::Failed));
    EXPECT_EQ(result.records[1].error, kChanged + b.path);
    EXPECT_EQ(result.records[2].state, rawValue(TrashState::Pending));
    EXPECT_EQ(result.error, kChanged + b.path);
    // Only `a` was trashed, so progress was reported exactly once, as (1, 3).
    EXPECT_EQ(reports, (std::vector<std::pair<qint64, qint64>> { { 1, 3 } }));
    EXPECT_TRUE(exists(b.path));
    EXPECT_TRUE(exists(c.path));
    EXPECT_EQ(readJournal(result.logPath), result);

    // Keys of each journal object are sorted.
    const QByteArray text = readAll(result.logPath);
    // `failed` is the first "error" key after "records". `a`'s record has no error, so this is
    // `b`'s.
    const qsizetype record = text.indexOf("\"records\"");
    const qsizetype failed = text.indexOf("\"error\"", record);
    // The journal's keys are sorted alphabetically: the top-level keys error, logPath and plan
    // come in that order, and inside a record error precedes item and resultingPath precedes
    // state.
    EXPECT_LT(text.indexOf("\"error\""), text.indexOf("\"logPath\""));
    EXPECT_LT(text.indexOf("\"logPath\""), text.indexOf("\"plan\""));
    EXPECT_LT(failed, text.indexOf("\"item\"", failed));
    EXPECT_LT(text.indexOf("\"resultingPath\"", record), text.indexOf("\"state\"", record));
}

// When a recycle returns no path, the record is still Trashed, but both the record and the journal
// go without `resultingPath`, and no error key appears.
TEST_F(TrashOrganizerTest, RecycleWithoutANewPathGivesATrashedRecordWithoutOne)
{
    const Asset a = assetAt(u"a.jpg"_s);
    const TrashPlan plan = TrashOrganizer::prepare({ a }, u"P"_s, false);
    const TrashResult result = TrashOrganizer::execute(plan, logs(), [](const QString &file) -> std::optional<QString> {
        QFile::remove(file);
        return std::nullopt;
    });
    ASSERT_EQ(result.completed().size(), 1u);
    EXPECT_FALSE(result.records[0].resultingPath);
    const nlohmann::json journal = Json::parse(readAll(result.logPath));
    EXPECT_FALSE(journal["records"][0].contains("resultingPath"));
    EXPECT_FALSE(journal["records"][0].contains("error"));
}

// `a` is moved and then every later journal write is made to fail. The record keeps its Trashed
// state and `resultingPath` and gains an error, the run stops with `b` still Pending, and progress
// is never reported, because it only follows a successful journal write.
TEST_F(TrashOrganizerTest, JournalFailureAfterAMoveLeavesTheRecordTrashedAndStops)
{
    const Asset a = assetAt(u"a.jpg"_s);
    const Asset b = assetAt(u"b.jpg"_s);
    const TrashPlan plan = TrashOrganizer::prepare({ a, b }, u"P"_s, false);
    const QString journal = logs() + u"/trash-"_s + plan.id + u".json"_s;
    QDir().mkpath(path(u"away"_s));
    int reports = 0;

    const TrashResult result = TrashOrganizer::execute(
        plan, logs(),
        [&](const QString &file) -> std::optional<QString> {
            const QString target = path(u"away/"_s) + QFileInfo(file).fileName();
            TrashOrganizer::Detail::moveExclusively(file, target);
            // Folders in the places of the journal and its log make every later journal write fail.
            for (const QString &blocked : { journal, Journal::logPath(journal) }) {
                QFile::remove(blocked);
                QDir().mkpath(blocked + u"/blocker"_s);
            }
            return target;
        },
        onNetwork, [&](qint64, qint64) { ++reports; });

    EXPECT_EQ(result.records[0].state, rawValue(TrashState::Trashed));
    EXPECT_EQ(result.records[0].resultingPath, path(u"away/a.jpg"_s));
    ASSERT_TRUE(result.records[0].error);
    EXPECT_EQ(result.error, result.records[0].error);
    EXPECT_EQ(result.records[1].state, rawValue(TrashState::Pending));
    EXPECT_TRUE(exists(b.path));
    EXPECT_EQ(reports, 0);
}

// An exception from the progress callback is caught by `execute`. It becomes the error of the
// record just trashed and of the whole result, and the run ends normally instead of unwinding.
TEST_F(TrashOrganizerTest, ProgressReportThatThrowsStopsTheRunInsteadOfLosingItsResult)
{
    const Asset a = assetAt(u"a.jpg"_s);
    const Asset b = assetAt(u"b.jpg"_s);
    const TrashPlan plan = TrashOrganizer::prepare({ a, b }, u"P"_s, false);
    QDir().mkpath(path(u"away"_s));
    const TrashOrganizer::Recycle recycle = [&](const QString &file) -> std::optional<QString> {
        const QString target = path(u"away/"_s) + QFileInfo(file).fileName();
        TrashOrganizer::Detail::moveExclusively(file, target);
        return target;
    };

    TrashResult result;
    // `EXPECT_NO_THROW` proves that the callback's exception does not escape `execute`.
    EXPECT_NO_THROW(result = TrashOrganizer::execute(
                        plan, logs(), recycle, onNetwork, [](qint64, qint64) { throw TalvexError(u"界面已关闭"_s); }));

    ASSERT_EQ(result.records.size(), 2u);
    EXPECT_EQ(result.records[0].state, rawValue(TrashState::Trashed));
    EXPECT_EQ(result.records[0].resultingPath, path(u"away/a.jpg"_s));
    EXPECT_EQ(result.records[0].error, u"界面已关闭"_s);
    EXPECT_EQ(result.records[1].state, rawValue(TrashState::Pending));
    EXPECT_EQ(result.error, u"界面已关闭"_s);
    EXPECT_TRUE(exists(b.path));
    // The run has ended: the journal is whole again and its log is gone.
    EXPECT_EQ(trashResultFromJson(Json::parse(readAll(result.logPath))), result);
    EXPECT_FALSE(exists(Journal::logPath(result.logPath)));
}

// `c` fails because its recycle throws. Progress was reported for `a` and `b` only, so failures do
// not advance the count, and the two completed records stay completed.
TEST_F(TrashOrganizerTest, ProgressCountsTrashedItemsAndStopsWithTheFirstFailure)
{
    const Asset a = assetAt(u"a.jpg"_s);
    const Asset b = assetAt(u"b.jpg"_s);
    const Asset c = assetAt(u"c.jpg"_s);
    const TrashPlan plan = TrashOrganizer::prepare({ a, b, c }, u"P"_s, false);
    QDir().mkpath(path(u"away"_s));
    const TrashOrganizer::Recycle recycle = [&](const QString &file) -> std::optional<QString> {
        // Throwing from the recycle is how a refused move is simulated for one file.
        if (file == c.path)
            throw TalvexError(kRefused);
        const QString target = path(u"away/"_s) + QFileInfo(file).fileName();
        TrashOrganizer::Detail::moveExclusively(file, target);
        return target;
    };
    std::vector<std::pair<qint64, qint64>> reports;
    const TrashResult result = TrashOrganizer::execute(
        plan, logs(), recycle, onLocalDisk, [&](qint64 done, qint64 total) { reports.emplace_back(done, total); });

    EXPECT_EQ(reports, (std::vector<std::pair<qint64, qint64>> { { 1, 3 }, { 2, 3 } }));
    EXPECT_EQ(result.completed().size(), 2u);
    EXPECT_EQ(result.records[2].state, rawValue(TrashState::Failed));
}

// A plain file sits where the log folder's parent should be. Creating the log folder fails with
// ENOTDIR naming that file, the error is thrown out of `execute`, and the asset stays where it
// was.
TEST_F(TrashOrganizerTest, ThrowsWhenTheLogFolderCannotBeCreated)
{
    const Asset a = assetAt(u"a.jpg"_s);
    const QString blocker = writeFile(u"blocker"_s, "not a folder");
    const TrashPlan plan = TrashOrganizer::prepare({ a }, u"P"_s, false);
    EXPECT_EQ(Talvex::Test::errorOf([&] { TrashOrganizer::execute(plan, blocker + u"/logs"_s, refuse, onNetwork); }),
        TalvexError::fromErrno(ENOTDIR, blocker).message());
    EXPECT_TRUE(exists(a.path));
}

// ---- The exclusive move ---------------------------------------------------------------------------------

TEST_F(TrashOrganizerTest, ExclusiveMoveNeverReplacesAnExistingTarget)
{
    // The exclusive move reports the errno number and the source path; the link-then-unlink move
    // names the target instead. Neither move may touch the existing target or the source.
    const QString source = writeFile(u"source.jpg"_s, "source");
    const QString target = writeFile(u"target.jpg"_s, "target");
    EXPECT_EQ(Talvex::Test::errorOf([&] { TrashOrganizer::Detail::moveExclusively(source, target); }),
        u"无法安全移动文件（17），请检查 NAS 权限及连接："_s + source);
    EXPECT_EQ(Talvex::Test::errorOf([&] { TrashOrganizer::Detail::linkThenUnlink(source, target); }),
        u"目标已有同名文件，未覆盖："_s + target);
    EXPECT_EQ(readAll(source), "source");
    EXPECT_EQ(readAll(target), "target");
}

// `linkThenUnlink` keeps the same inode under the new name, so the file moves without its bytes
// being copied.
TEST_F(TrashOrganizerTest, FallbackMoveKeepsTheFileItself)
{
    const QString source = writeFile(u"source.jpg"_s, "source");
    const FileFingerprint before = FileFingerprint::read(source);
    const QString target = path(u"moved.jpg"_s);
    TrashOrganizer::Detail::linkThenUnlink(source, target);
    EXPECT_FALSE(exists(source));
    EXPECT_EQ(FileFingerprint::read(target).inode, before.inode);
    EXPECT_EQ(readAll(target), "source");
}

// ---- The system trash's stand-in folder and refusals ----------------------------------------------------

TEST_F(TrashOrganizerTest, AHomeTrashThatCannotBeMadeFailsTheItemAndMovesNothing)
{
    // With `onLocalDisk`, a failure to make the home trash fails the item outright instead of
    // falling back to a recovery area. The error names data/Trash with ENOTDIR, and no
    // `resultingPath` is recorded.
    const Asset a = assetAt(u"shoot/a.jpg"_s, "original");
    const TrashPlan plan = TrashOrganizer::prepare({ a }, u"P"_s, false);
    // "Trash" as a file stops the home trash from being made; nothing may stand in for it.
    writeFile(u"data/Trash"_s, "not a folder");
    // The child runs with "work" as its current folder. That folder must still be empty
    // afterwards, which shows nothing was written relative to the current folder.
    QDir().mkpath(path(u"work"_s));

    // The environment change and the chdir happen in a child, so the parent's data location and
    // folder stay as they were. Exit code 10 marks a setup failure and 11 the wrong state.
    const int code = runInChild([&] {
        setenv("XDG_DATA_HOME", path(u"data"_s).toUtf8().constData(), 1);
        if (::chdir(path(u"work"_s).toUtf8().constData()) != 0)
            return 10;
        const TrashResult result = TrashOrganizer::execute(plan, logs(), {}, onLocalDisk);
        return result.records[0].state == rawValue(TrashState::Failed) ? 0 : 11;
    });

    ASSERT_EQ(code, 0);
    const TrashResult journal = readJournal(logs() + u"/trash-"_s + plan.id + u".json"_s);
    EXPECT_EQ(journal.records[0].error, TalvexError::fromErrno(ENOTDIR, path(u"data/Trash"_s)).message());
    EXPECT_FALSE(journal.records[0].resultingPath);
    EXPECT_EQ(readAll(a.path), "original");
    EXPECT_TRUE(QDir(path(u"work"_s)).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
}

// A folder mounted read-only over itself (as a write-protected card is): the system's words alone ("Invalid
// cross-device link") do not say why the photo stayed.
TEST_F(TrashOrganizerTest, AReadOnlyFolderIsNamedBesideTheSystemsOwnText)
{
    // A bind mount of the folder onto itself, then remounted read-only, makes the rename fail with
    // EXDEV. The expected error names the read-only folder and puts the system's own EXDEV text in
    // full-width parentheses after it.
    TALVEX_SKIP_WITHOUT_PRIVATE_MOUNT();
    const QString volume = path(u"volume"_s);
    ASSERT_TRUE(QDir().mkpath(volume));
    ASSERT_TRUE(QDir().mkpath(logs()));
    const QString folder = volume + u"/card"_s;
    const QString file = folder + u"/IMG_0001.JPG"_s;
    // The mounts are made inside a private mount, so they stay within that child and do not
    // outlast it.
    const int code = Talvex::Test::runWithPrivateMount(volume, [&] {
        const QByteArray encoded = folder.toUtf8();
        if (!QDir().mkpath(folder) || !QFile(file).open(QIODevice::WriteOnly)
            || ::mount(encoded.constData(), encoded.constData(), nullptr, MS_BIND, nullptr) != 0
            || ::mount(nullptr, encoded.constData(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            return 10;
        Asset asset;
        asset.path = file;
        asset.kind = MediaKind::Photo;
        // The plan is made inside the child, so the parent does not know its id. It finds the
        // journal by listing the log folder and expects exactly one.
        const TrashPlan plan = TrashOrganizer::prepare({ asset }, u"P"_s, false);
        const TrashResult result = TrashOrganizer::execute(plan, logs(), {}, onLocalDisk);
        return result.records[0].state == rawValue(TrashState::Failed) && QFileInfo::exists(file) ? 0 : 11;
    });

    ASSERT_EQ(code, 0);
    const QStringList journals = QDir(logs()).entryList({ u"trash-*.json"_s }, QDir::Files);
    ASSERT_EQ(journals.size(), 1);
    const TrashResult journal = readJournal(logs() + u"/"_s + journals[0]);
    EXPECT_EQ(journal.records[0].error,
        u"素材所在文件夹为只读，无法移到废纸篓："_s + folder + u"（"_s + TalvexError::fromErrno(EXDEV, file).message()
            + u"）"_s);
}

// Each name tests the encoding of the info file's Path line: a literal percent sign, a double
// space, a newline followed by a fake "Path=" and non-ASCII text.
TEST_F(TrashOrganizerTest, SystemTrashInfoFilesLeadBackToTheOriginalNames)
{
    // A file manager puts a file back where the info file's percent-encoded "Path=" line says.
    const QString names[] = { u"100%41.jpg"_s, u"with  space.jpg"_s, u"line\nPath=injected.jpg"_s, u"樱花 开了.jpg"_s };
    std::vector<Asset> assets;
    for (const QString &name : names)
        assets.push_back(assetAt(u"shoot/"_s + name, name.toUtf8()));
    const TrashPlan plan = TrashOrganizer::prepare(assets, u"P"_s, false);

    const TrashResult result = TrashOrganizer::execute(plan, logs(), {}, onLocalDisk);

    ASSERT_EQ(result.completed().size(), assets.size()) << result.error.value_or(QString()).toStdString();
    const QString trash = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + u"/Trash"_s;
    for (const TrashRecord &record : result.records) {
        SCOPED_TRACE(record.item.asset.path.toStdString());
        ASSERT_TRUE(record.resultingPath);
        // The trash starts empty, so every file keeps its original name in the files folder.
        EXPECT_EQ(*record.resultingPath, trash + u"/files/"_s + QFileInfo(record.item.asset.path).fileName());
        EXPECT_EQ(readAll(*record.resultingPath), QFileInfo(record.item.asset.path).fileName().toUtf8());
        const QByteArray info
            = readAll(trash + u"/info/"_s + QFileInfo(*record.resultingPath).fileName() + u".trashinfo"_s);
        const QList<QByteArray> lines = info.split('\n');
        // Splitting on newlines gives four pieces, the last being empty after the final newline.
        // An unencoded newline in a name would add more lines.
        ASSERT_EQ(lines.size(), 4) << info.toStdString();
        EXPECT_EQ(lines[0], "[Trash Info]");
        // Every byte except '/' outside the unreserved set is percent-encoded, so the newline
        // cannot start a new key line.
        EXPECT_EQ(lines[1], "Path=" + record.item.asset.path.toUtf8().toPercentEncoding("/"));
        EXPECT_TRUE(lines[2].startsWith("DeletionDate="));
    }
}

// The fixture is set up for an unprivileged user. The `Reach` argument is passed to the base
// fixture, and the forked children then run as that other user.
class UnprivilegedTrashTest : public TrashOrganizerTest
{
protected:
    UnprivilegedTrashTest()
        : TrashOrganizerTest(Reach::UnprivilegedUser)
    {
    }

    void SetUp() override
    {
        // Skipping comes first, before the base `SetUp` creates anything, so a machine that cannot
        // switch users leaves no test tree behind.
        TALVEX_SKIP_WITHOUT_USER_SWITCH();
        TrashOrganizerTest::SetUp();
        ::chmod(root().toUtf8().constData(), 0755);
        QDir().mkpath(logs());
        ::chmod(logs().toUtf8().constData(), 0777);
    }
};

// The other user cannot create the home trash in the root-owned data folder. The item fails with
// EACCES naming data/Trash, the file stays, and on a local disk no recovery area is made as a
// fallback.
TEST_F(UnprivilegedTrashTest, SystemTrashRefusalOnALocalVolumeFailsTheItem)
{
    const Asset a = assetAt(u"shoot/a.jpg"_s);
    ::chmod(path(u"shoot"_s).toUtf8().constData(), 0777);
    QDir().mkpath(path(u"data"_s));
    const TrashPlan plan = TrashOrganizer::prepare({ a }, u"P"_s, false);

    const int code = Talvex::Test::runUnprivileged([&] {
        // This user may not make the home trash in root's data folder.
        setenv("XDG_DATA_HOME", path(u"data"_s).toUtf8().constData(), 1);
        return TrashOrganizer::execute(plan, logs(), {}, onLocalDisk).records[0].state == rawValue(TrashState::Failed)
            ? 0
            : 11;
    });

    ASSERT_EQ(code, 0);
    const TrashResult journal = readJournal(logs() + u"/trash-"_s + plan.id + u".json"_s);
    EXPECT_EQ(journal.records[0].error, TalvexError::fromErrno(EACCES, path(u"data/Trash"_s)).message());
    EXPECT_TRUE(exists(a.path));
    EXPECT_FALSE(exists(path(u"shoot/.VorniqTalvexTrash"_s)));
}

// The sticky bit (01777) lets the other user create the recovery-area folder, but not rename
// root's file out of the shared folder. The record still stores the intended destination, and the
// error carries errno 1 and the source path.
TEST_F(UnprivilegedTrashTest, RefusedMoveIntoTheRecoveryAreaLeavesTheFileAndNamesTheDestination)
{
    // A sticky shared folder: this user may create the recovery area but not take root's file out of it.
    const Asset a = assetAt(u"shared/a.jpg"_s, "root's photo");
    ::chmod(path(u"shared"_s).toUtf8().constData(), 01777);
    const TrashPlan plan = TrashOrganizer::prepare({ a }, u"P"_s, false);

    const int code = Talvex::Test::runUnprivileged([&] {
        return TrashOrganizer::execute(plan, logs(), refuse, onNetwork).records[0].state == rawValue(TrashState::Failed)
            ? 0
            : 11;
    });

    ASSERT_EQ(code, 0);
    const TrashResult journal = readJournal(logs() + u"/trash-"_s + plan.id + u".json"_s);
    // Recovery-area destinations are built as the folder name, then the plan id, then the asset
    // id, then "payload", then the original file name.
    const QString destination = path(u"shared/.VorniqTalvexTrash/"_s) + plan.id + u"/"_s + a.id + u"/payload/a.jpg"_s;
    EXPECT_EQ(journal.records[0].resultingPath, destination);
    EXPECT_EQ(journal.records[0].error, u"无法安全移动文件（1），请检查 NAS 权限及连接："_s + a.path);
    EXPECT_EQ(readAll(a.path), "root's photo");
    EXPECT_FALSE(exists(destination));
}

// The "locked" folder is owned by root, and the child expects EACCES when it tries to create
// "logs" inside it. `execute` throws before any move, so the asset and the folder's absence both
// stay as they were.
TEST_F(UnprivilegedTrashTest, LogFolderThatCannotBeCreatedMovesNothing)
{
    const Asset a = assetAt(u"shoot/a.jpg"_s);
    ::chmod(path(u"shoot"_s).toUtf8().constData(), 0777);
    const TrashPlan plan = TrashOrganizer::prepare({ a }, u"P"_s, false);
    const QString lockedLogs = path(u"locked/logs"_s);
    QDir().mkpath(path(u"locked"_s));

    const int code = Talvex::Test::runUnprivileged([&] {
        const QString message
            = Talvex::Test::errorOf([&] { TrashOrganizer::execute(plan, lockedLogs, refuse, onNetwork); });
        return message == TalvexError::fromErrno(EACCES, lockedLogs).message() ? 0 : 11;
    });

    EXPECT_EQ(code, 0);
    EXPECT_TRUE(exists(a.path));
    EXPECT_FALSE(exists(lockedLogs));
}

// `recycled` gives an asset already in the recovery area, with `trashPath` set. Restoring it as
// the other user fails with errno 13 naming the `trashPath`, and the file stays in the area.
TEST_F(UnprivilegedTrashTest, RestoreIntoAFolderThatRefusesWritesLeavesTheFileInTheArea)
{
    const Asset asset = recycled(u"nas"_s);
    const int code = Talvex::Test::runUnprivileged([&] {
        const QString message = Talvex::Test::errorOf([&] { TrashOrganizer::restore(asset); });
        return message == u"无法安全移动文件（13），请检查 NAS 权限及连接："_s + *asset.trashPath ? 0 : 11;
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(exists(*asset.trashPath));
    EXPECT_FALSE(exists(asset.path));
}

// ---- A run killed part-way ------------------------------------------------------------------------------

TEST_F(TrashOrganizerTest, JournalOfAKilledRunTellsWhereEveryFileIs)
{
    // Each case kills a child run at a chosen point, then reads the journal the child left behind.
    // Every record must state where its file really is.
    const struct Case {
        const char *name;
        bool recoveryArea;
        std::vector<QString> states;
    } cases[] = {
        { "system trash, killed after the first file", false,
            { rawValue(TrashState::Trashed), rawValue(TrashState::Pending), rawValue(TrashState::Pending) } },
        { "recovery area, killed while the second file runs", true,
            { rawValue(TrashState::Trashed), rawValue(TrashState::Running), rawValue(TrashState::Pending) } },
    };
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder = u"kill"_s + QString::number(round++);
        const Asset a = assetAt(folder + u"/a.jpg"_s, "a");
        const Asset b = assetAt(folder + u"/b.jpg"_s, "b");
        const Asset d = assetAt(folder + u"/d.jpg"_s, "d");
        const TrashPlan plan = TrashOrganizer::prepare({ a, b, d }, u"P"_s, false);

        // The child writes one byte to the pipe when it reaches the stop point. The parent waits
        // for that byte and only then kills the child, so the kill lands exactly there.
        int signal[2];
        ASSERT_EQ(::pipe(signal), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(signal[0]);
            // After signalling, the child waits forever in `pause()`, so nothing more can happen
            // before SIGKILL. Exit code 12 marks a failed write.
            const auto stopHere = [&] {
                if (::write(signal[1], "!", 1) != 1)
                    _exit(12);
                for (;;)
                    ::pause();
            };
            // The network test is consulted for each file while it is being moved. When it is
            // asked about `b`, `b` is already journaled as Running, which is the state the
            // recovery-area case expects. It answers true for every file, so a refused system
            // trash leads to the recovery area.
            const TrashOrganizer::NetworkVolumeTest network = [&](const QString &file) {
                if (file == b.path)
                    stopHere();
                return true;
            };
            // In the system-trash case, the run stops at the first progress report, right after
            // `a` is journaled Trashed and before `b` starts.
            const TrashOrganizer::Progress progress = [&](qint64 done, qint64) {
                if (!c.recoveryArea && done == 1)
                    stopHere();
            };
            TrashOrganizer::execute(plan, logs(),
                c.recoveryArea ? TrashOrganizer::Recycle(refuse) : TrashOrganizer::Recycle(), network, progress);
            // The child reaches this line only if `execute` returns without stopping. Then no byte
            // arrives, and after 30 seconds `poll` returns without the byte, so `reached` is
            // false.
            _exit(13);
        }
        ::close(signal[1]);
        pollfd ready { signal[0], POLLIN, 0 };
        // The parent waits up to 30 seconds. The kill and the wait run even on a timeout, so the
        // child is never left behind.
        const bool reached = ::poll(&ready, 1, 30000) == 1;
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ::close(signal[0]);
        ASSERT_TRUE(reached);
        ASSERT_TRUE(WIFSIGNALED(status));

        const TrashResult journal = readJournal(logs() + u"/trash-"_s + plan.id + u".json"_s);
        ASSERT_EQ(journal.records.size(), c.states.size());
        for (std::size_t i = 0; i < c.states.size(); ++i) {
            const TrashRecord &record = journal.records[i];
            EXPECT_EQ(record.state, c.states[i]);
            // A trashed record is checked at its `resultingPath`; every other record is checked at
            // the original path. Each file's content is its base name, so reading the right
            // content proves the journal's location is correct.
            const QString where = record.state == rawValue(TrashState::Trashed)
                ? record.resultingPath.value_or(QString())
                : record.item.asset.path;
            EXPECT_EQ(readAll(where), QFileInfo(record.item.asset.path).baseName().toUtf8());
        }
        // `a` landed in the recovery area only in the case that refuses the system trash.
        EXPECT_EQ(TrashOrganizer::isManagedTrash(journal.records[0].resultingPath), c.recoveryArea);
    }
}

} // namespace
