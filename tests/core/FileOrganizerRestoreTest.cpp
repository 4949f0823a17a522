// The file organizer's runs cut short (the journal and log they leave) and the planning of a restore from a journal.
#include <chrono>
#include <csignal>
#include <thread>

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "FileOrganizer.h"
#include "FileOrganizerTestSupport.h"
#include "FileSystem.h"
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

// ---- Interrupted runs --------------------------------------------------------------------------------

TEST_F(FileOrganizerTest, KilledDuringACopyLeavesAJournalThatNamesTheTemporaryFile)
{
    // 128 MiB keeps the copy running long enough for the parent to kill it part-way.
    const QString big = writeFile(u"src/big.mov"_s, patterned(128 * 1024 * 1024, 9));
    writeFile(u"src/later.jpg"_s, "later");
    const QString digest = SafeDelivery::hash(big);
    const OrganizerPlan planned
        = FileOrganizer::prepare({ makeAsset(big, MediaKind::Video), makeAsset(source(u"later.jpg"_s)) }, destination(),
            u"P"_s, OrganizerRequest::Copy, false);
    // The plan stores the canonical form of the source path.
    ASSERT_EQ(planned.items[0].source, FileOrganizer::canonicalSourcePath(big));

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        FileOrganizer::execute(planned, logs());
        ::_exit(0);
    }
    // Kill the run as soon as the copy has begun.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The loop polls every 200 µs until the temporary file appears in the destination, giving up
    // after 30 seconds.
    while (entriesOf(destination()).isEmpty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // If the child exited normally, the copy finished before the kill, and nothing below would
    // apply.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the run ended before it could be killed";

    // readJournal combines the journal file with its log, so this is the state at the moment of
    // the kill.
    const OrganizerResult journal = readJournal(logs() + u'/' + planned.id + u".json"_s);
    const OrganizerRecord &record = journal.records[0];
    EXPECT_EQ(record.state, u"running"_s);
    // The hash is already recorded while the record is still running, and the temporary file is
    // the only entry in the destination.
    EXPECT_EQ(record.sha256, digest);
    ASSERT_TRUE(record.temporary);
    EXPECT_EQ(entriesOf(destination()), QStringList { QFileInfo(*record.temporary).fileName() });
    EXPECT_EQ(journal.records[1].state, u"pending"_s);
    EXPECT_FALSE(journal.error);
    // Nothing under a final name, the source untouched.
    EXPECT_FALSE(exists(target(u"big.mov"_s)));
    EXPECT_EQ(SafeDelivery::hash(big), digest);
    EXPECT_EQ(FileFingerprint::read(big), planned.items[0].fingerprint);
    // A copy moved nothing, so there is nothing to restore from this journal.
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
            // done is 2 after the second file's progress call, so the kill lands before the third
            // file starts.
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
    // The third file never left, and the loop above checked that each file sits in exactly one of
    // its two places.
    EXPECT_TRUE(exists(source(u"c.jpg"_s)));

    // Only the two moved files are planned back. The pending one is not included.
    const OrganizerPlan restore = FileOrganizer::recoveryPlan(logPath);
    ASSERT_EQ(restore.items.size(), 2u);
    EXPECT_FALSE(FileOrganizer::execute(restore, logs()).error);
    EXPECT_EQ(entriesOf(path(u"src"_s)), (QStringList { u"a.jpg"_s, u"b.jpg"_s, u"c.jpg"_s }));
    EXPECT_TRUE(entriesOf(destination()).isEmpty());
}

TEST_F(FileOrganizerTest, KilledMidRunLeavesTheJournalOfTheStartAndALogThatRestorePlanningApplies)
{
    QStringList names;
    // The names run from IMG_1000.JPG to IMG_1039.JPG.
    for (int i = 0; i < 40; ++i)
        names.append(u"IMG_"_s + QString::number(1000 + i) + u".JPG"_s);
    const OrganizerPlan planned = plan(names, OrganizerRequest::Move);
    const QString logPath = logs() + u'/' + planned.id + u".json"_s;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        FileOrganizer::execute(planned, logs(), [](qint64 done, qint64) {
            if (done == 25)
                ::raise(SIGKILL);
        });
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));

    // On disk: the journal as the run started, every record pending, and the log of what happened since, a few
    // short lines per file instead of the whole journal again and again.
    const OrganizerResult start = organizerResultFromJson(Json::parse(readAll(logPath)));
    // The journal file itself is never rewritten during the run, so every record in it still reads
    // pending.
    for (const OrganizerRecord &record : start.records)
        EXPECT_EQ(record.state, rawValue(OrganizerState::Pending));
    const QByteArray log = readAll(Journal::logPath(logPath));
    // There are 51 lines: one, plus two for each of the 25 finished files.
    EXPECT_EQ(log.count('\n'), 1 + 2 * 25);
    // The whole log stays under 6250 bytes, which is under 250 bytes per finished file on average.
    EXPECT_LT(log.size(), 25 * 250);

    // A line cut off by the crash is left out.
    QFile file(Journal::logPath(logPath));
    ASSERT_TRUE(file.open(QIODevice::Append));
    // The appended line has no end and no newline, as a write cut off by the crash would leave it.
    // Index 25 is the 26th file.
    file.write(R"({"index":25,"set":{"sha256":"00","state":"run)");
    file.close();

    const OrganizerResult journal = readJournal(logPath);
    for (std::size_t i = 0; i < journal.records.size(); ++i) {
        SCOPED_TRACE(i);
        // Files 0 to 24 are moved and 25 to 39 are pending. The cut-off line changed nothing.
        EXPECT_EQ(journal.records[i].state, rawValue(i < 25 ? OrganizerState::Moved : OrganizerState::Pending));
        EXPECT_NE(exists(journal.records[i].item.source), exists(journal.records[i].item.target));
        EXPECT_EQ(exists(journal.records[i].item.target), i < 25);
    }

    // The 25 moved files are planned back. The 15 pending ones stay where they are.
    const OrganizerPlan restore = FileOrganizer::recoveryPlan(logPath);
    EXPECT_EQ(restore.items.size(), 25u);
    const OrganizerResult restored = FileOrganizer::execute(restore, logs());
    EXPECT_FALSE(restored.error);
    EXPECT_EQ(entriesOf(path(u"src"_s)).size(), 40);
    EXPECT_TRUE(entriesOf(destination()).isEmpty());
    // The restore itself finished: its journal is whole and has no log beside it.
    EXPECT_EQ(organizerResultFromJson(Json::parse(readAll(restored.logPath))), restored);
    // A finished restore leaves no log beside its journal.
    EXPECT_FALSE(exists(Journal::logPath(restored.logPath)));
}

// ---- Restore planning --------------------------------------------------------------------------------

TEST_F(FileOrganizerTest, RestorePlanningRefusesJournalsWithNothingSafeToRestore)
{
    // A copy journal has no same-volume moves, so planning a restore from it is refused.
    const OrganizerResult copied = FileOrganizer::execute(plan({ u"copied.jpg"_s }), logs());
    EXPECT_EQ(Talvex::Test::errorOf([&] { FileOrganizer::recoveryPlan(copied.logPath); }),
        u"日志中没有需要恢复的同卷移动。"_s);

    // The copy's journal is rewritten as a Move whose only record failed. A failed record counts
    // as nothing to restore.
    OrganizerResult failedOnly = copied;
    failedOnly.plan.request = OrganizerRequest::Move;
    failedOnly.records[0].state = rawValue(OrganizerState::Failed);
    failedOnly.logPath = path(u"failed.json"_s);
    FileSystem::writeAtomically(failedOnly.logPath, Json::pretty(toJson(failedOnly)), false);
    EXPECT_EQ(Talvex::Test::errorOf([&] { FileOrganizer::recoveryPlan(failedOnly.logPath); }),
        u"日志中没有需要恢复的同卷移动。"_s);

    // A moved record without a hash cannot be checked, so it is refused with the message for
    // changed content.
    OrganizerResult noHash = failedOnly;
    noHash.records[0].state = rawValue(OrganizerState::Moved);
    noHash.records[0].sha256.reset();
    FileSystem::writeAtomically(failedOnly.logPath, Json::pretty(toJson(noHash)), false);
    EXPECT_EQ(Talvex::Test::errorOf([&] { FileOrganizer::recoveryPlan(failedOnly.logPath); }),
        u"移动后的文件内容已改变，不能自动恢复："_s + noHash.plan.items[0].target);

    // Malformed JSON and a missing file both throw TalvexError rather than giving an empty plan.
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
    // a.jpg is already back unchanged and is left out, so b.jpg becomes the first item.
    // selectedCount still counts all three of the journal's files.
    OrganizerPlan restore = FileOrganizer::recoveryPlan(moved.logPath);
    EXPECT_EQ(restore.selectedCount, 3);
    ASSERT_EQ(restore.items.size(), 2u);
    EXPECT_EQ(restore.items[0].target, moved.plan.items[1].source);

    // c.jpg edited after the move: no plan at all, although b.jpg could go back.
    overwrite(target(u"c.jpg"_s), "edited");
    // One changed file refuses the whole plan, even though b.jpg alone could go back.
    EXPECT_EQ(Talvex::Test::errorOf([&] { FileOrganizer::recoveryPlan(moved.logPath); }),
        u"移动后的文件内容已改变，不能自动恢复："_s + moved.plan.items[2].target);
}

TEST_F(FileOrganizerTest, RestorePlanningAppliesTheMoveRulesToFormerPlaces)
{
    const OrganizerResult moved
        = FileOrganizer::execute(plan({ u"a.jpg"_s, u"b.jpg"_s }, OrganizerRequest::Move), logs());
    // Another file now sits where a.jpg was, in another letter case.
    writeFile(u"src/A.JPG"_s, "newcomer");
    // A file in another letter case at a.jpg's former place is refused with the same message that
    // planning a move gives.
    EXPECT_EQ(Talvex::Test::errorOf([&] { FileOrganizer::recoveryPlan(moved.logPath); }),
        u"目标已存在同名文件、批内重名或名称无效："_s + moved.plan.items[0].source);
    QFile::remove(source(u"A.JPG"_s));
    EXPECT_NO_THROW(FileOrganizer::recoveryPlan(moved.logPath));
    // The former folder is gone.
    QDir(path(u"src"_s)).removeRecursively();
    // With the former folder gone, there is no place to restore into, and planning throws.
    EXPECT_THROW(FileOrganizer::recoveryPlan(moved.logPath), TalvexError);
}

// Runs `body` in a child process; its exit code, or -1 when it had not ended after `seconds` (it is killed).
int exitCodeWithin(int seconds, const std::function<int()> &body)
{
    // A failed fork returns -2. A child ended by a signal returns -3.
    const pid_t child = ::fork();
    if (child < 0)
        return -2;
    // _exit skips the parent's exit handlers and destructors in the child. Only the low 8 bits of
    // body()'s return reach the parent.
    if (child == 0)
        ::_exit(body());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    // WNOHANG polls every 10 ms, so a child stuck on a blocking call is killed at the deadline
    // instead of hanging the test.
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
    // The moved file is replaced by a named pipe. Opening it for reading would block until a
    // writer came.
    ASSERT_EQ(::mkfifo(target(u"a.jpg"_s).toUtf8().constData(), 0644), 0);
    // Planning runs in a child with a 10-second limit, so a wait on the pipe shows as -1 rather
    // than stalling the suite.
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
                      // Planning must throw, and not with the "all already restored" message. A
                      // pipe at the former place does not count as the file being back.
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
    // Both records say running. Whether each rename happened is judged from where the file is:
    // a.jpg is at its target, and b.jpg was put back at its source.
    crashed.records[0].state = rawValue(OrganizerState::Running);
    crashed.records[1].state = rawValue(OrganizerState::Running);
    FileSystem::exclusiveRename(target(u"b.jpg"_s), source(u"b.jpg"_s));
    FileSystem::writeAtomically(moved.logPath, Json::pretty(toJson(crashed)), false);

    // Only a.jpg is planned back, and selectedCount counts just that one record.
    const OrganizerPlan restore = FileOrganizer::recoveryPlan(moved.logPath);
    ASSERT_EQ(restore.items.size(), 1u);
    EXPECT_EQ(restore.items[0].source, moved.plan.items[0].target);
    EXPECT_EQ(restore.selectedCount, 1);
}

} // namespace
} // namespace Talvex
