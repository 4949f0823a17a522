// Running a file organizer plan: copies, moves and restores, and what stops them part-way.
#include <cstdio>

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

#include "FaultPoints.h"
#include "FileOrganizer.h"
#include "FileOrganizerTestSupport.h"
#include "Journal.h"
#include "JsonCodec.h"
#include "MediaFixtures.h"
#include "Naming.h"
#include "TestSupport.h"

namespace Talvex
{
namespace
{

using namespace Test::Organizer;

using Test::Fixtures::readAll;

// Same size, same modification time, other content: a change the fingerprint cannot see.
void editKeepingFingerprint(const QString &path)
{
    // Works by flipping the first byte, which keeps the size, and then putting back the recorded
    // modification time. The final assertion proves the fingerprint is unchanged. A fatal failure
    // here returns only from this helper, not from the calling test.
    const FileFingerprint before = FileFingerprint::read(path);
    QByteArray bytes = readAll(path);
    ASSERT_FALSE(bytes.isEmpty());
    // XOR with a nonzero constant always changes the byte, and the file length stays the same.
    bytes[0] = char(bytes[0] ^ 0x5a);
    overwrite(path, bytes);
    // The overwrite moved the modification time. Restoring both the seconds and the nanoseconds is
    // what makes the fingerprint equal to `before` again.
    setModified(path, before.modifiedSeconds, long(before.modifiedNanoseconds));
    ASSERT_EQ(FileFingerprint::read(path), before);
}

// ---- Execution ---------------------------------------------------------------------------------------

TEST_F(FileOrganizerTest, CopiesVerifiesAndJournalsEveryItem)
{
    // The large file is given a size that is not a round number of mebibytes. The empty PNG below
    // makes a zero-length file go through the same copy, hash and journal steps.
    writeFile(u"src/DSC_0002.ARW"_s, patterned(3 * 1024 * 1024 + 17, 3));
    writeFile(u"src/DSC_0002.xmp"_s, "<x:xmpmeta/>");
    writeFile(u"src/empty.png"_s, {});
    // The nanoseconds are nonzero, so the check on the copy can tell whether the exact
    // modification time was kept.
    setModified(source(u"DSC_0002.ARW"_s), 1600000000, 123456789);
    ASSERT_EQ(::chmod(source(u"DSC_0002.ARW"_s).toUtf8().constData(), 0640), 0);
    // The tag value is 5 bytes. Some file systems hold no user attributes, so `tagged` records
    // whether the attribute was set, and the check on the copy runs only when it was.
    const bool tagged
        = ::setxattr(source(u"DSC_0002.ARW"_s).toUtf8().constData(), "user.test.tag", "Red\n6", 5, 0) == 0;
    const OrganizerPlan planned
        = FileOrganizer::prepare({ makeAsset(source(u"DSC_0002.ARW"_s)), makeAsset(source(u"empty.png"_s)) },
            destination(), u"P"_s, OrganizerRequest::Copy, false);
    // Two assets give three items because the plan adds the DSC_0002.xmp sidecar beside the ARW.
    // The destination listing below confirms this.
    ASSERT_EQ(planned.items.size(), 3u);

    std::vector<std::pair<qint64, qint64>> calls;
    const OrganizerResult result
        = FileOrganizer::execute(planned, logs(), [&](qint64 done, qint64 total) { calls.emplace_back(done, total); });

    EXPECT_FALSE(result.error);
    EXPECT_EQ(result.completedCount(), 3);
    // Progress is reported once after each item: done counts 1, 2 and 3, always against a total of
    // 3.
    EXPECT_EQ(calls, (std::vector<std::pair<qint64, qint64>> { { 1, 3 }, { 2, 3 }, { 3, 3 } }));
    EXPECT_EQ(result.logPath, logs() + u'/' + planned.id + u".json"_s);
    // The JSON log round-trips to exactly the returned result, and no journal log is left beside
    // it once the run has finished.
    EXPECT_EQ(organizerResultFromJson(Json::parse(readAll(result.logPath))), result);
    EXPECT_FALSE(exists(Journal::logPath(result.logPath)));
    EXPECT_FALSE(readAll(result.logPath).contains("\"error\""));
    for (const OrganizerRecord &record : result.records) {
        SCOPED_TRACE(record.item.source.toStdString());
        EXPECT_EQ(record.state, u"copied"_s);
        EXPECT_FALSE(record.temporary);
        // The recorded hash matches both ends. The source fingerprint still equals the planned
        // one, so copying did not alter the original.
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
    // Only the permission bits are compared. 0640 was set on the source above.
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    char tag[16] = {};
    if (tagged) {
        // getxattr returns the attribute's length, so 5 means the whole tag came across.
        EXPECT_EQ(::getxattr(target(u"DSC_0002.ARW"_s).toUtf8().constData(), "user.test.tag", tag, sizeof tag), 5);
    }

    // Running the same plan again changes nothing: every target is taken.
    EXPECT_TRUE(Talvex::Test::errorOf([&] {
        // A second run of the same plan must throw before it writes anything. The message begins
        // with the text for "same name already at target, duplicate in batch, or invalid name".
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
    // Each case pairs a source mode with the mode its copy must have. The set-user (04000),
    // set-group (02000) and sticky (01000) bits are all dropped. For example, 04755 becomes 0755.
    const Case cases[] = {
        { "set-user.jpg", 04755, 0755 },
        { "set-group.jpg", 02750, 0750 },
        { "sticky.jpg", 01644, 0644 },
    };
    std::vector<Asset> assets;
    for (const Case &c : cases) {
        assets.push_back(makeAsset(writeFile(u"src/"_s + QString::fromLatin1(c.name), "photo")));
        // chmod is applied after writing, so the source really carries the special bit when the
        // plan is made.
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
        // The source must keep its special bits. Only the copy loses them.
        EXPECT_EQ(status.st_mode & 07777, c.source);
    }
}

TEST_F(FileOrganizerTest, ReadOnlyTaggedPhotoIsCopiedForAnUnprivilegedUser)
{
    TALVEX_SKIP_WITHOUT_USER_SWITCH();
    // Cards and careful users leave originals read-only; the copy takes that mode and the photo's tags.
    const QString photo = writeFile(u"src/DSC_0003.JPG"_s, patterned(64 * 1024, 5));
    // The test is skipped rather than failed when the file system refuses user attributes, because
    // then there is no tag to carry.
    if (::setxattr(photo.toUtf8().constData(), "user.test.tag", "Red\n6", 5, 0) != 0)
        GTEST_SKIP() << "this file system holds no user attributes";
    // The folders get 0755 so the unprivileged user can create files in them, and the photo gets
    // 0444 so its owner cannot write it.
    for (const QString &owned : { root(), path(u"src"_s), destination(), photo }) {
        ASSERT_EQ(
            ::chown(owned.toUtf8().constData(), Talvex::Test::kUnprivilegedUid, Talvex::Test::kUnprivilegedUid), 0);
        ASSERT_EQ(::chmod(owned.toUtf8().constData(), owned == photo ? 0444 : 0755), 0);
    }
    // The lambda's return value is the exit code checked below. 1 means execute reported an error,
    // which is printed to stderr, and 2 means the copy lacks the tag or the read-only mode.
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
        // The copy must hold the 5-byte tag and end with exactly mode 0444, although the
        // unprivileged user had to create and fill it.
        return ::getxattr(copy.constData(), "user.test.tag", tag, sizeof tag) == 5
                && ::lstat(copy.constData(), &status) == 0 && (status.st_mode & 0777) == 0444
            ? 0
            : 2;
    });
    EXPECT_EQ(exit, 0);
}

TEST_F(FileOrganizerTest, UnprivilegedUserMovesAndRestoresReadOnlyPhotos)
{
    TALVEX_SKIP_WITHOUT_USER_SWITCH();
    const QString photo = writeFile(u"src/DSC_0004.JPG"_s, patterned(32 * 1024, 6));
    const QString sidecar = writeFile(u"src/DSC_0004.xmp"_s, "<x:xmpmeta/>");
    for (const QString &owned : { root(), path(u"src"_s), destination(), photo, sidecar }) {
        ASSERT_EQ(
            ::chown(owned.toUtf8().constData(), Talvex::Test::kUnprivilegedUid, Talvex::Test::kUnprivilegedUid), 0);
        ASSERT_EQ(::chmod(owned.toUtf8().constData(), owned == photo || owned == sidecar ? 0444 : 0755), 0);
    }
    // The digest is taken before the user switch, then compared with the restored photo inside the
    // child.
    const QString digest = SafeDelivery::hash(photo);
    const int exit = Talvex::Test::runUnprivileged([&] {
        const OrganizerResult moved = FileOrganizer::execute(
            FileOrganizer::prepare({ makeAsset(photo) }, destination(), u"P"_s, OrganizerRequest::Move, false), logs());
        // Two completed items are the photo and its sidecar. The photo's old path must be empty
        // after a move.
        if (moved.error || moved.completedCount() != 2 || exists(photo))
            return 1;
        const OrganizerResult restored = FileOrganizer::execute(FileOrganizer::recoveryPlan(moved.logPath), logs());
        if (restored.error) {
            std::fprintf(stderr, "%s\n", qPrintable(*restored.error));
            return 2;
        }
        // Exit code 3 covers a restore that ran but left the wrong content, lost the sidecar or
        // left anything in the destination.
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
    // The inode recorded at planning time is used to prove that the file was renamed, not copied
    // and deleted.
    const quint64 inode = planned.items[0].fingerprint.inode;
    ASSERT_EQ(planned.items[0].action, OrganizerAction::Move);

    const OrganizerResult moved = FileOrganizer::execute(planned, logs());
    EXPECT_FALSE(moved.error);
    EXPECT_TRUE(moved.hasMoved());
    EXPECT_EQ(moved.records[0].state, u"moved"_s);
    EXPECT_EQ(moved.records[0].sha256, before);
    EXPECT_FALSE(exists(source(u"a.jpg"_s)));
    // The same inode under the target name shows the move was a rename of the file itself.
    EXPECT_EQ(FileFingerprint::read(target(u"a.jpg"_s)).inode, inode);
    EXPECT_EQ(readJournal(moved.logPath), moved);

    const OrganizerPlan restore = FileOrganizer::recoveryPlan(moved.logPath);
    EXPECT_EQ(restore.request, OrganizerRequest::Restore);
    EXPECT_EQ(restore.destination, u"原始目录（逐项见下方）"_s);
    EXPECT_EQ(restore.selectedCount, 2);
    EXPECT_EQ(restore.projectID, u"P"_s);
    ASSERT_EQ(restore.items.size(), 2u);
    // A restore plan swaps each item's source and target and expects the hash recorded by the
    // move.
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
    // Planning a restore from a restore's own log is refused with the "already a restore
    // operation" message.
    EXPECT_EQ(
        Talvex::Test::errorOf([&] { FileOrganizer::recoveryPlan(restored.logPath); }), u"此操作已经是恢复操作。"_s);
    // The original move log is refused as well once everything in it is back in place.
    EXPECT_EQ(Talvex::Test::errorOf([&] { FileOrganizer::recoveryPlan(moved.logPath); }),
        u"此日志中的文件均已恢复到原位置。"_s);
}

TEST_F(FileOrganizerTest, SourceTouchedDuringRunStopsAtThatItem)
{
    const OrganizerPlan planned = plan({ u"a.jpg"_s, u"b.jpg"_s, u"c.jpg"_s });
    std::vector<std::pair<qint64, qint64>> calls;
    const OrganizerResult result = FileOrganizer::execute(planned, logs(), [&](qint64 done, qint64 total) {
        calls.emplace_back(done, total);
        // The callback runs after a.jpg is done and before b.jpg is checked. Changing b.jpg's
        // modification time makes its fingerprint differ from the planned one.
        setModified(source(u"b.jpg"_s), 1000000);
    });
    const QString message = u"源文件在确认后发生变化："_s + planned.items[1].source;
    // There is only one progress call: a failing item reports no progress, and the run stops
    // there.
    EXPECT_EQ(calls, (std::vector<std::pair<qint64, qint64>> { { 1, 3 } }));
    EXPECT_EQ(result.records[0].state, u"copied"_s);
    EXPECT_EQ(result.records[1].state, u"failed"_s);
    EXPECT_EQ(result.records[1].error, message);
    // c.jpg was never started, so it stays pending rather than failed.
    EXPECT_EQ(result.records[2].state, u"pending"_s);
    EXPECT_EQ(result.error, message);
    EXPECT_EQ(readJournal(result.logPath), result);
    // Only a.jpg is in the destination, and the listing includes hidden names. So b.jpg failed
    // before any temporary copy was made.
    EXPECT_EQ(entriesOf(destination()), QStringList { u"a.jpg"_s });
}

TEST_F(FileOrganizerTest, NameTakenAfterValidationStopsTheCommitAndKeepsTheTemporaryCopy)
{
    // A.jpg is handled first, so the callback after it plants b.jpg before B.JPG is committed. The
    // two names differ only in letter case.
    const OrganizerPlan planned = plan({ u"A.jpg"_s, u"B.JPG"_s });
    const QByteArray intruder = "someone else's file";
    const OrganizerResult result
        = FileOrganizer::execute(planned, logs(), [&](qint64, qint64) { writeFile(u"dst/b.jpg"_s, intruder); });

    const OrganizerRecord &record = result.records[1];
    EXPECT_EQ(record.state, u"failed"_s);
    // The error names the planned target B.JPG, not the intruder's b.jpg.
    EXPECT_EQ(record.error, u"执行时出现目标重名，已停止且不会覆盖："_s + target(u"B.JPG"_s));
    ASSERT_TRUE(record.temporary);
    // The verified temporary copy stays in the destination folder under its hidden partial prefix,
    // and its hash still matches the record.
    EXPECT_TRUE(QFileInfo(*record.temporary).fileName().startsWith(u".vorniq-partial-"_s));
    EXPECT_EQ(QFileInfo(*record.temporary).absolutePath(), destination());
    EXPECT_EQ(SafeDelivery::hash(*record.temporary), record.sha256);
    EXPECT_EQ(readAll(target(u"b.jpg"_s)), intruder);
    EXPECT_FALSE(exists(target(u"B.JPG"_s)));
    EXPECT_EQ(readJournal(result.logPath), result);
}

TEST_F(FileOrganizerTest, CommitComparesEveryNameOfTheDestinationInCanonicalForm)
{
    const struct Case {
        const char *name;
        QString file;
        QString intruder;
        bool clash;
    } cases[] = {
        { "other letter case", u"B.JPG"_s, u"b.jpg"_s, true },
        { "a sign that lower-cases to a plain letter", u"Kelvin.jpg"_s, u"\u212Aelvin.jpg"_s, true },
        { "decomposed accent", u"caf\u00E9.jpg"_s, u"CAFE\u0301.JPG"_s, true },
        { "longer plain name", u"B.JPG"_s, u"B.JPG.xmp"_s, false },
        { "plain letter against a letter that only folds to it", u"\u017F.jpg"_s, u"s.jpg"_s, false },
    };
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own folder, so an intruder from one round cannot clash with the next.
        const QString folder = u"case"_s + QString::number(round++);
        // The name "0.jpg" sorts before every case name, so the callback after it runs before the
        // second file is committed.
        const QString first = writeFile(folder + u"/src/0.jpg"_s, "0"); // sorted first
        const QString second = writeFile(folder + u"/src/"_s + c.file, "b");
        const QString destination = path(folder + u"/dst"_s);
        QDir().mkpath(destination);
        const OrganizerPlan planned = FileOrganizer::prepare(
            { makeAsset(first), makeAsset(second) }, destination, u"P"_s, OrganizerRequest::Move, false);
        const OrganizerResult result = FileOrganizer::execute(
            planned, logs(), [&](qint64, qint64) { writeFile(folder + u"/dst/"_s + c.intruder, "intruder"); });
        // A clash leaves the record Failed, sets the run's error and keeps the source. A non-clash
        // moves the file away. For example, the Kelvin sign lower-cases to "k", so it clashes,
        // while "ſ" against "s" does not.
        EXPECT_EQ(result.records[1].state, rawValue(c.clash ? OrganizerState::Failed : OrganizerState::Moved));
        EXPECT_EQ(result.error.has_value(), c.clash);
        EXPECT_EQ(exists(second), c.clash);
    }
}

TEST_F(FileOrganizerTest, ContentChangingWhileCopiedFailsVerificationAndKeepsThePartialFile)
{
    const QString file = writeFile(u"src/big.mov"_s, patterned(96 * 1024 * 1024, 1));
    const OrganizerPlan planned = FileOrganizer::prepare(
        { makeAsset(file, MediaKind::Video) }, destination(), u"P"_s, OrganizerRequest::Copy, false);

    // Rewrites the start of the source once the temporary copy has been made, before the copy reads it.
    bool changed = false;
    // The action runs on the thread that reaches the point. The `changed` flag limits the rewrite
    // to the first "organizer-copying" point reached.
    const Talvex::Test::AtFaultPoints at([&](std::string_view name, std::string_view) {
        if (name != "organizer-copying" || changed)
            return;
        const int fd = ::open(file.toUtf8().constData(), O_WRONLY);
        // pwrite at offset 0 replaces 7 bytes in place, so the size stays 96 MiB. `changed` is
        // true only when all 7 bytes were written.
        changed = fd >= 0 && ::pwrite(fd, "CHANGED", 7, 0) == 7;
        ::close(fd);
    });
    const OrganizerResult result = FileOrganizer::execute(planned, logs());
    // If the point was never reached, the rest of the test would prove nothing, so this is fatal.
    ASSERT_TRUE(changed);

    const OrganizerRecord &record = result.records[0];
    EXPECT_EQ(record.state, u"failed"_s);
    // The copy's content no longer matches the hash, so the item fails with the "verification
    // failed, original kept" message. The temporary file is kept, and no final name is created.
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
    // The restore plan is made before the edit, so it passes planning. Only hashing during
    // execution can notice a change that the fingerprint hides.
    const OrganizerPlan restore = FileOrganizer::recoveryPlan(moved.logPath);
    editKeepingFingerprint(target(u"a.jpg"_s));

    // The restore stops on this item, and the file stays at the moved location.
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
    // The plan is made before the bind mount exists, so both sides share a device and the item is
    // a plain Move.
    const OrganizerPlan planned = plan({ u"a.jpg"_s }, OrganizerRequest::Move);
    // The mount lives in the child's own namespace and disappears when the child exits. The
    // child's outcome comes back only as its exit status, because its test assertions would not
    // reach the parent.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Making "/" recursively private keeps the bind mount from propagating out of the new
        // namespace.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
            || ::mount(path(u"backing"_s).toUtf8().constData(), destination().toUtf8().constData(), nullptr, MS_BIND,
                   nullptr)
                != 0)
            ::_exit(77);
        const OrganizerResult result = FileOrganizer::execute(planned, logs());
        // 18 is EXDEV on Linux. The rename failure must be recorded with the file left at its
        // source and nothing copied to the target.
        const bool recorded = result.records[0].state == u"failed"_s
            && result.error == u"文件提交失败（18）："_s + target(u"a.jpg"_s) && exists(source(u"a.jpg"_s))
            && !exists(target(u"a.jpg"_s));
        ::_exit(recorded ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Exit code 77 means the namespace or mount could not be set up, so the test is skipped rather
    // than failed.
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no permission to make a mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(FileOrganizerTest, MoveToAnotherVolumeIsAVerifiedCopyThatKeepsTheSource)
{
    QTemporaryDir other(u"/dev/shm/FileOrganizerTest-XXXXXX"_s);
    // The test needs /dev/shm on a device different from the test folder. Otherwise there is no
    // second volume to move to.
    if (!other.isValid() || FileFingerprint::read(other.path()).device == FileFingerprint::read(root()).device)
        GTEST_SKIP() << "no second volume at /dev/shm";
    const QString file = writeFile(u"src/clip.mov"_s, patterned(5 * 1024 * 1024 + 3, 4));
    const OrganizerPlan planned = FileOrganizer::prepare(
        { makeAsset(file, MediaKind::Video) }, other.path(), u"P"_s, OrganizerRequest::Move, false);
    // A Move request across devices is planned as a copy instead of a rename.
    ASSERT_EQ(planned.items.at(0).action, OrganizerAction::CrossVolumeCopy);

    const OrganizerResult result = FileOrganizer::execute(planned, logs());
    EXPECT_FALSE(result.error);
    EXPECT_EQ(result.records[0].state, u"copied"_s);
    // The result records a copy and no move, and the source keeps its planned fingerprint.
    EXPECT_FALSE(result.hasMoved());
    EXPECT_EQ(SafeDelivery::hash(other.filePath(u"clip.mov"_s)), SafeDelivery::hash(file));
    EXPECT_EQ(FileFingerprint::read(file), planned.items[0].fingerprint);
    EXPECT_EQ(entriesOf(other.path()), QStringList { u"clip.mov"_s });
}

} // namespace
} // namespace Talvex
