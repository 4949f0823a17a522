// The project database when another program moves, replaces or writes over its file while the store has it open.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "DatabaseShell.h"
#include "FaultPoints.h"
#include "ProjectStore.h"
#include "ProjectStoreFileSupport.h"
#include "TestSupport.h"

using namespace Qt::Literals::StringLiterals;
using namespace Talvex;
using namespace Talvex::Test::StoreFiles;

namespace
{

const QString kMovedText = u"项目数据库已不在原处（被移动、删除或替换），本次未写入。请将它放回原处后再试："_s;
const QString kWrittenOverText = u"项目数据库已在原处被其他内容覆盖（例如复制进来的备份），本次未写入，之后也不再写入。"
                                 u"请退出澄拣后再检查这个文件："_s;
const QString kSetAsideText = u"覆盖之前本次运行保存的更改留在日志中，已移到这里（数据库不会读取它）："_s;
const QString kSharedText
    = u"另有程序正连接着这个位置的数据库，日志暂时无法并入原来的文件，保持原样：那个程序断开连接时，"
      u"或下次打开这个位置的数据库时（包括澄拣下次启动），日志可能被并入这个位置现在的文件；"
      u"那个程序若在澄拣退出之前断开连接，澄拣下次保存或退出时会把日志并入原来的文件："_s;

class ProjectStoreInPlaceTest : public Test::TempDirTest
{
protected:
    // Some of its tests act as the user 65534, who must reach the folder.
    ProjectStoreInPlaceTest()
        : TempDirTest(Reach::UnprivilegedUser)
    {
    }

    // A database at `database` holding `project` alone, closed.
    void makeDatabase(const QString &database, const Project &project)
    {
        ProjectStore store(database);
        store.save(project, u"import"_s);
    }
};

} // namespace

// Another program holds the database's lock while a file is put at its path; the save that waited for the lock
// finds the file gone once it holds it, and writes nothing, the save of a project alike to its row included.
TEST_F(ProjectStoreInPlaceTest, ASaveThatWaitedForTheLockIsRefusedWhenTheFileWasReplacedMeanwhile)
{
    enum class Kind { Changed, Alike };
    for (const Kind kind : { Kind::Changed, Kind::Alike }) {
        const QString name = QString::number(int(kind));
        SCOPED_TRACE(name.toStdString());
        const QString database = path(name + u"/support/projects.sqlite"_s);
        const QString older = path(name + u"/older.sqlite"_s);
        const Project before = shoot(u"lock"_s, 2);
        makeDatabase(database, before);
        ASSERT_TRUE(QFile::copy(database, older));
        {
            ProjectStore store(database);
            ASSERT_EQ(store.openingListing(before.id).projects.size(), 1u);
            Project project = before;
            project.assets[0].annotation.rating = 4;
            store.save(project, u"human_annotation"_s);
            Project next = project;
            if (kind == Kind::Changed)
                next.assets[1].annotation.note = u"等锁"_s;

            sqlite3 *other = nullptr;
            ASSERT_EQ(
                sqlite3_open_v2(database.toUtf8().constData(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
            std::promise<void> waiting;
            std::atomic<bool> told { false };
            const Talvex::Test::AtFaultPoints at([&](std::string_view point, std::string_view) {
                if (point == "store-lock-wait" && !told.exchange(true))
                    waiting.set_value();
            });
            auto saved = std::async(std::launch::async, [&] {
                return Talvex::Test::errorOf(
                    [&] { store.save(next, u"human_annotation"_s, kind == Kind::Alike ? &project : nullptr); });
            });
            ASSERT_EQ(waiting.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
            // The file the store opened is kept under another name: a file with no name left is another matter.
            ASSERT_EQ(::rename(database.toUtf8().constData(), path(name + u"/kept.sqlite"_s).toUtf8().constData()), 0);
            ASSERT_EQ(::rename(older.toUtf8().constData(), database.toUtf8().constData()), 0);
            ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(other);
            EXPECT_EQ(saved.get(), kMovedText + database);
        }
        const Found found = openAndRead(database);
        EXPECT_EQ(found.integrity, u"ok"_s);
        EXPECT_EQ(found.projects, std::vector<Project> { before });
    }
}

// A file put at the path and noticed by a save: the session's log is copied into its own file at once, so that a
// crash before the store closes leaves nothing of it for the next opening to read into the file found there.
TEST_F(ProjectStoreInPlaceTest, AReplacementNoticedByASaveGetsNothingOfTheSessionEvenAfterACrash)
{
    enum class Replacement { OlderCopy, OtherDatabase };
    for (const Replacement replacement : { Replacement::OlderCopy, Replacement::OtherDatabase }) {
        const QString name = QString::number(int(replacement));
        SCOPED_TRACE(name.toStdString());
        const QString database = path(name + u"/support/projects.sqlite"_s);
        const QString incoming = path(name + u"/incoming.sqlite"_s);
        const Project before = shoot(u"session"_s, 3);
        const Project other = shoot(u"other"_s, 300);
        makeDatabase(database, before);
        if (replacement == Replacement::OlderCopy)
            ASSERT_TRUE(QFile::copy(database, incoming));
        else
            makeDatabase(incoming, other);
        const Project expected = replacement == Replacement::OlderCopy ? before : other;

        ProjectStore store(database);
        ASSERT_EQ(store.openingListing(before.id).projects.size(), 1u);
        Project project = before;
        project.assets[0].annotation.rating = 5;
        project.assets[1].annotation.note = u"本次会话"_s;
        store.save(project, u"human_annotation"_s);
        ASSERT_GT(QFileInfo(database + u"-wal"_s).size(), 0);
        ASSERT_EQ(::rename(database.toUtf8().constData(), path(name + u"/kept.sqlite"_s).toUtf8().constData()), 0);
        ASSERT_EQ(::rename(incoming.toUtf8().constData(), database.toUtf8().constData()), 0);
        project.assets[2].annotation.rating = 1;
        EXPECT_EQ(Talvex::Test::errorOf([&] { store.save(project, u"human_annotation"_s); }), kMovedText + database);

        const Found afterCrash = openAndRead(leftByACrash(database, path(name + u"/crash"_s)));
        EXPECT_EQ(afterCrash.integrity, u"ok"_s);
        EXPECT_EQ(afterCrash.projects, std::vector<Project> { expected });
    }
}

// A copy written over the database file in place (the same file, as `cp` writes it, with content that differs) is
// told apart from every copy of the log into the file: that save and every later one write nothing, the copy is left as
// it came, after a crash as after the close, and the session's log is moved aside, where it still holds what the
// session stored. Also once the store's own copy of its log into the file has had its next save start the log anew.
TEST_F(ProjectStoreInPlaceTest, ADatabaseWrittenOverInPlaceIsNoticedAndLeftAsCopied)
{
    enum class Copy { OlderCopy, OtherDatabase, OtherDatabaseAfterTheLogStartedAnew };
    for (const Copy copy : { Copy::OlderCopy, Copy::OtherDatabase, Copy::OtherDatabaseAfterTheLogStartedAnew }) {
        const QString name = QString::number(int(copy));
        SCOPED_TRACE(name.toStdString());
        const QString database = path(name + u"/support/projects.sqlite"_s);
        const QString backup = path(name + u"/backup.sqlite"_s);
        const Project before = shoot(u"session"_s, 3);
        const Project other = shoot(u"other"_s, 300);
        makeDatabase(database, before);
        Project expected = other;
        if (copy == Copy::OlderCopy) {
            ASSERT_TRUE(QFile::copy(database, backup));
            expected = before;
            // Work after the backup, closed: the file has grown since the backup.
            Project later = before;
            later.assets[2].annotation.note = u"备份之后"_s;
            for (const Asset &asset : shoot(u"later"_s, 200).assets)
                later.assets.push_back(asset);
            ProjectStore(database).save(later, u"human_annotation"_s);
        } else {
            makeDatabase(backup, other);
        }
        const QByteArray copied = contentOf(backup);
        ASSERT_FALSE(copied.isEmpty());
        ASSERT_NE(contentOf(database), copied);
        Project stored;
        QByteArray fileBefore;
        {
            ProjectStore store(database);
            Project project = store.openingListing(before.id).projects.front();
            if (copy == Copy::OtherDatabaseAfterTheLogStartedAnew) {
                // A save large enough to have the log copied into the file in the background, whole.
                for (const Asset &asset : shoot(u"large"_s, 12000).assets) {
                    project.assets.push_back(asset);
                    project.assets.back().metadata.insert(u"camera"_s, u"Talvex Z9 "_s + QString(300, u'x'));
                }
                store.save(project, u"import"_s);
                for (int waited = 0; store.backgroundCheckpoints() < 1 && waited < 60000; waited += 10)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                ASSERT_GE(store.backgroundCheckpoints(), 1);
            }
            project.assets[0].annotation.rating = 5;
            store.save(project, u"human_annotation"_s);
            stored = project;
            fileBefore = contentOf(database);
            writeOver(database, copied);
            project.assets[1].annotation.note = u"覆盖之后"_s;
            const QString refused = Talvex::Test::errorOf([&] { store.save(project, u"human_annotation"_s); });
            EXPECT_TRUE(refused.startsWith(
                kWrittenOverText + database + u"\n"_s + kSetAsideText + database + u"-wal.set-aside-"_s))
                << refused.toStdString();
            // For good, a save of nothing new included.
            EXPECT_EQ(Talvex::Test::errorOf([&] { store.save(project, u"human_annotation"_s, &project); }), refused);
            EXPECT_EQ(Talvex::Test::errorOf([&] { store.save(stored, u"close"_s); }), refused);

            const Found afterCrash = openAndRead(leftByACrash(database, path(name + u"/crash"_s)));
            EXPECT_EQ(afterCrash.integrity, u"ok"_s);
            EXPECT_EQ(afterCrash.projects, std::vector<Project> { expected });
        }
        EXPECT_EQ(contentOf(database), copied);
        EXPECT_FALSE(QFileInfo::exists(database + u"-wal"_s));
        const Found afterClose = openAndRead(database);
        EXPECT_EQ(afterClose.integrity, u"ok"_s);
        EXPECT_EQ(afterClose.projects, std::vector<Project> { expected });

        // The log set aside, put back beside the file as it was before the copy, gives what the session stored.
        const QStringList aside = besides(database, u"-wal.set-aside-"_s);
        ASSERT_EQ(aside.size(), 1);
        const QString recovered = path(name + u"/recovered/projects.sqlite"_s);
        ASSERT_TRUE(QDir().mkpath(QFileInfo(recovered).absolutePath()));
        writeOver(recovered, fileBefore);
        ASSERT_TRUE(QFile::copy(aside.front(), recovered + u"-wal"_s));
        const Found fromAside = openAndRead(recovered);
        EXPECT_EQ(fromAside.integrity, u"ok"_s);
        EXPECT_EQ(fromAside.projects, std::vector<Project> { stored });
    }
}

// Touching the database file, reading it, or writing its own bytes over it (a copy of the file onto itself, a sync
// tool that rewrites what did not change) while the application runs: no save is refused, and the next start finds
// every one.
TEST_F(ProjectStoreInPlaceTest, TouchingTheFileOrWritingItsOwnBytesOverItRefusesNoSave)
{
    enum class Event { Touch, AccessTime, SameBytes };
    for (const Event event : { Event::Touch, Event::AccessTime, Event::SameBytes }) {
        const QString name = QString::number(int(event));
        SCOPED_TRACE(name.toStdString());
        const QString database = path(name + u"/support/projects.sqlite"_s);
        const QByteArray file = database.toUtf8();
        Project project = shoot(u"touched"_s, 12);
        makeDatabase(database, project);
        {
            ProjectStore store(database);
            for (int round = 0; round < 8; ++round) {
                project.assets[std::size_t(round)].annotation.rating = round % 5 + 1;
                EXPECT_EQ(
                    Talvex::Test::errorOf([&] { store.save(project, u"human_annotation"_s); }), Talvex::Test::kNoError)
                    << round;
                waitForTheClockToPass(database);
                switch (event) {
                case Event::Touch:
                    ASSERT_EQ(::utimensat(AT_FDCWD, file.constData(), nullptr, 0), 0);
                    break;
                case Event::AccessTime: {
                    const struct timespec times[2] = { { 0, UTIME_NOW }, { 0, UTIME_OMIT } };
                    ASSERT_EQ(::utimensat(AT_FDCWD, file.constData(), times, 0), 0);
                    break;
                }
                case Event::SameBytes:
                    writeOver(database, contentOf(database));
                    break;
                }
            }
            EXPECT_EQ(
                Talvex::Test::errorOf([&] { store.save(project, u"close"_s, &project); }), Talvex::Test::kNoError);
        }
        const Found found = openAndRead(database);
        EXPECT_EQ(found.integrity, u"ok"_s);
        EXPECT_EQ(found.projects, std::vector<Project> { project });
    }
}

// Another program connected to the database copies its log into the file again and again, in every mode the
// library has, rebuilds it whole (VACUUM), reads the database out or writes an earlier copy back through its backup
// interface, and commits rows of its own, while the store saves: no save is refused as moved or written over, and the
// next start finds the last save and every row of the other program. Also when the store reaches the database through a
// symbolic link (a support folder that links to another's database) and the other program by its real path.
TEST_F(ProjectStoreInPlaceTest, AnotherProgramCopyingTheLogIntoTheFileRefusesNoSave)
{
    if (const std::optional<std::string> reason = Talvex::Test::DatabaseShell::unavailable())
        GTEST_SKIP() << *reason;
    struct Case {
        const char *name;
        QString commands;
        bool throughLink = false;
        // Each round writes the copy taken at the start back, its own rows included: one row is left.
        bool restores = false;
    };
    const Case cases[] = {
        { "passive", u"PRAGMA wal_checkpoint(PASSIVE);"_s },
        { "full", u"PRAGMA wal_checkpoint(FULL);"_s },
        { "restart", u"PRAGMA wal_checkpoint(RESTART);"_s },
        { "truncate", u"PRAGMA wal_checkpoint(TRUNCATE);"_s },
        { "backup", u".backup '%1'\nPRAGMA wal_checkpoint;"_s },
        { "restore", u".restore '%1'\nPRAGMA wal_checkpoint;"_s, false, true },
        { "passive, the store through a link", u"PRAGMA wal_checkpoint;"_s, true },
        { "vacuum", u"VACUUM;\nPRAGMA wal_checkpoint;"_s },
    };
    // Each round commits a row, which paces the other program by its flushes, so that its copies of the log go on
    // beside the store's saves. Each round prints the row its copy of the log returns.
    constexpr int kRounds = 200;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder = path(QString::fromUtf8(c.name).replace(u' ', u'-').remove(u','));
        const QString real = folder + u"/shared/projects.sqlite"_s;
        const QString database = c.throughLink ? folder + u"/support/projects.sqlite"_s : real;
        Project project = shoot(u"neighbour"_s, 40);
        makeDatabase(real, project);
        if (c.throughLink) {
            ASSERT_TRUE(QDir().mkpath(folder + u"/support"_s));
            ASSERT_EQ(::symlink(real.toUtf8().constData(), database.toUtf8().constData()), 0);
        }
        QString script = u"CREATE TABLE IF NOT EXISTS other(n INTEGER);\n"_s;
        if (c.restores)
            script += u".backup '%1/backup.sqlite'\n"_s.arg(folder);
        for (int round = 1; round <= kRounds; ++round) {
            script += QString(c.commands).replace(u"%1"_s, folder + u"/backup.sqlite"_s) + u'\n';
            script += u"INSERT INTO other VALUES(%1);\n"_s.arg(round);
        }
        const QString scriptFile = folder + u"/script.sql"_s;
        writeOver(scriptFile, script.toUtf8());

        Project lastStored = project;
        int saves = 0;
        QStringList failures;
        {
            ProjectStore store(database);
            Talvex::Test::DatabaseShell shell(real, scriptFile);
            // Saved back to back, the database is rarely free when the other program looks again, and on a loaded
            // machine it may give up a command after its own wait of ten seconds. The saves give it its turn once it
            // has printed nothing for a second, until it prints again (up to a minute).
            QElapsedTimer quiet;
            quiet.start();
            // Saves for as long as the other program works, and a few more.
            for (int round = 0; round < 20000 && (saves < 60 || !shell.finished()); ++round) {
                if (shell.printedMore()) {
                    quiet.restart();
                } else if (quiet.elapsed() > 1000) {
                    shell.printedMore(60000);
                    quiet.restart();
                }
                // Notes of changing lengths change the size of the stored project, so that the pages each save frees
                // and takes give the database's first page a new version in the log again and again.
                Asset &asset = project.assets[std::size_t(round) % project.assets.size()];
                asset.annotation.rating = round % 6;
                asset.annotation.note = QString(round % 9 * 50, u'记');
                const QString outcome = Talvex::Test::errorOf([&] { store.save(project, u"human_annotation"_s); });
                if (outcome == Talvex::Test::kNoError) {
                    lastStored = project;
                    ++saves;
                } else {
                    failures.append(outcome);
                }
            }
            EXPECT_EQ(shell.wait(), 0) << shell.errors().toStdString();
            // Once the other program is done: a copy it wrote back has not undone this one.
            project.assets[0].annotation.note = u"最后"_s;
            EXPECT_EQ(
                Talvex::Test::errorOf([&] { store.save(project, u"human_annotation"_s); }), Talvex::Test::kNoError);
            lastStored = project;
        }
        // A lock the other program held past the store's wait is said as such; nothing else fails.
        for (const QString &failure : failures)
            EXPECT_TRUE(failure.startsWith(u"项目数据库正被其他程序占用"_s)) << failure.toStdString();
        EXPECT_GE(saves, 60);
        const Found found = openAndRead(real);
        EXPECT_EQ(found.integrity, u"ok"_s);
        EXPECT_EQ(found.projects, std::vector<Project> { lastStored });
        EXPECT_EQ(countIn(real, "SELECT count(*) FROM other"), c.restores ? 1 : kRounds);
    }
}

// The store's own copies of its log into the file, in the background while the next saves go on, are never taken
// for another program's writing.
TEST_F(ProjectStoreInPlaceTest, TheStoresOwnCopiesIntoTheFileAreNeverTakenForAnotherProgramsWrite)
{
    const QString database = path(u"support/projects.sqlite"_s);
    ProjectStore store(database);
    // Each save fills more than a thousand pages of the log, which has it copied into the file.
    Project project = shoot(u"large"_s, 12000);
    for (Asset &asset : project.assets)
        asset.metadata.insert(u"camera"_s, u"Talvex Z9 "_s + asset.path + QString(300, u'x'));
    for (int round = 0; round < 6; ++round) {
        project.assets[std::size_t(round)].annotation.rating = round % 5;
        project.name = u"large "_s + QString(round, u'+');
        EXPECT_EQ(Talvex::Test::errorOf([&] { store.save(project, u"human_annotation"_s); }), Talvex::Test::kNoError)
            << round;
    }
    for (int waited = 0; store.backgroundCheckpoints() < 1 && waited < 60000; waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(store.backgroundCheckpoints(), 1);
    project.assets.back().annotation.note = u"之后"_s;
    EXPECT_EQ(Talvex::Test::errorOf([&] { store.save(project, u"note"_s); }), Talvex::Test::kNoError);
    EXPECT_EQ(store.projects(true), std::vector<Project> { project });
}

// Looking at the file can fail for a moment without the file having gone anywhere. Only an answer that no file is
// there means it moved; any other failure is looked at once more, and then the save is left to the database.
TEST_F(ProjectStoreInPlaceTest, AMomentaryFailureToLookAtTheFileIsNotAMove)
{
    struct Case {
        int error;
        int failures;
        bool refused;
    };
    const Case cases[] = {
        { EINTR, 1, false },
        { ESTALE, 1, false },
        { EACCES, 1, false },
        { EIO, 1, false },
        { EACCES, 2, false },
        { ESTALE, 2, false },
        { ENOENT, 1, true },
        { ENOTDIR, 1, true },
    };
    const QString database = path(u"support/projects.sqlite"_s);
    Project project = shoot(u"look"_s, 2);
    makeDatabase(database, project);
    ProjectStore store(database);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.error) + " x" + std::to_string(c.failures));
        std::atomic<int> failuresLeft { c.failures };
        Project next = project;
        next.assets[0].annotation.rating = (project.assets[0].annotation.rating + 1) % 6;
        QString outcome;
        {
            const Talvex::Test::AtFaultPoints at([&](std::string_view point, std::string_view) {
                if (point == "store-stat" && failuresLeft.fetch_sub(1) > 0)
                    throw std::system_error(c.error, std::generic_category());
            });
            outcome = Talvex::Test::errorOf([&] { store.save(next, u"human_annotation"_s); });
        }
        EXPECT_LE(failuresLeft.load(), 0);
        EXPECT_EQ(outcome, c.refused ? kMovedText + database : Talvex::Test::kNoError);
        if (!c.refused)
            project = next;
        EXPECT_EQ(store.projects(true), std::vector<Project> { project });
    }
}

// The same with a real failure: a folder on the way to the database that this user may not enter for a while. The
// file is where it was, and the save goes through the connection the store holds.
TEST_F(ProjectStoreInPlaceTest, AFolderThatCannotBeEnteredForAWhileIsNotAMove)
{
    TALVEX_SKIP_WITHOUT_USER_SWITCH();
    const QString outer = path(u"outer"_s);
    const QString database = outer + u"/support/projects.sqlite"_s;
    ASSERT_TRUE(QDir().mkpath(outer + u"/support"_s));
    for (const QString &folder : { root(), outer, QString(outer + u"/support"_s) })
        ASSERT_EQ(::chmod(folder.toUtf8().constData(), 0777), 0);
    ASSERT_EQ(::chown(outer.toUtf8().constData(), Talvex::Test::kUnprivilegedUid, gid_t(-1)), 0);
    const QString report = path(u"report.txt"_s);
    const int code = Talvex::Test::runUnprivileged([&] {
        Project project = shoot(u"closed"_s, 1);
        QString message;
        bool stored = false;
        try {
            ProjectStore store(database);
            store.save(project, u"import"_s);
            ::chmod(outer.toUtf8().constData(), 0);
            project.assets[0].annotation.rating = 3;
            message = Talvex::Test::errorOf([&] { store.save(project, u"human_annotation"_s); });
            ::chmod(outer.toUtf8().constData(), 0755);
            stored = store.projects(true) == std::vector<Project> { project };
        } catch (const TalvexError &error) {
            message = u"<thrown> "_s + error.message();
        }
        ::chmod(outer.toUtf8().constData(), 0755);
        QFile out(report);
        const QString text = message + (stored ? u" stored"_s : u" not stored"_s);
        return out.open(QIODevice::WriteOnly) && out.write(text.toUtf8()) >= 0 ? 0 : 1;
    });
    ASSERT_EQ(code, 0);
    EXPECT_EQ(QString::fromUtf8(contentOf(report)), Talvex::Test::kNoError + u" stored"_s);
}

// After a clean close on a file no longer in place, nothing of the store's log is left at the path; a log that came
// with the file put there is its own and stays.
TEST_F(ProjectStoreInPlaceTest, AStoreClosedOnAFileNoLongerInPlaceLeavesNoLogAtThePath)
{
    enum class Change { Deleted, Moved, Replaced, ReplacedWithItsLog, WrittenOver };
    for (const Change change :
        { Change::Deleted, Change::Moved, Change::Replaced, Change::ReplacedWithItsLog, Change::WrittenOver }) {
        const QString name = QString::number(int(change));
        SCOPED_TRACE(name.toStdString());
        const QString database = path(name + u"/support/projects.sqlite"_s);
        const Project before = shoot(u"session"_s, 2);
        const Project other = shoot(u"other"_s, 20);
        makeDatabase(database, before);
        // Another database, with its last save still in its own log, as a crash leaves it.
        QString incoming = path(name + u"/incoming.sqlite"_s);
        {
            ProjectStore elsewhere(path(name + u"/elsewhere/projects.sqlite"_s));
            elsewhere.save(other, u"import"_s);
            if (change == Change::ReplacedWithItsLog)
                incoming = leftByACrash(path(name + u"/elsewhere/projects.sqlite"_s), path(name + u"/incoming"_s));
        }
        if (change != Change::ReplacedWithItsLog) {
            ASSERT_TRUE(QFile::copy(path(name + u"/elsewhere/projects.sqlite"_s), incoming));
        }
        QByteArray incomingLog;
        {
            ProjectStore store(database);
            Project project = before;
            project.assets[0].annotation.rating = 2;
            store.save(project, u"human_annotation"_s);
            const QByteArray from = incoming.toUtf8();
            const QByteArray to = database.toUtf8();
            switch (change) {
            case Change::Deleted:
                ASSERT_TRUE(QFile::remove(database));
                break;
            case Change::Moved:
                ASSERT_TRUE(QFile::rename(database, path(name + u"/aside.sqlite"_s)));
                break;
            case Change::Replaced:
                ASSERT_EQ(::rename(from.constData(), to.constData()), 0);
                break;
            case Change::ReplacedWithItsLog:
                incomingLog = contentOf(incoming + u"-wal"_s);
                ASSERT_FALSE(incomingLog.isEmpty());
                for (const QByteArray &suffix : { QByteArray(), QByteArray("-wal"), QByteArray("-shm") })
                    ASSERT_EQ(::rename(QByteArray(from + suffix).constData(), QByteArray(to + suffix).constData()), 0);
                break;
            case Change::WrittenOver:
                waitForTheClockToPass(database);
                writeOver(database, contentOf(incoming));
                break;
            }
        }
        if (change == Change::ReplacedWithItsLog) {
            EXPECT_EQ(contentOf(database + u"-wal"_s), incomingLog);
            EXPECT_TRUE(QFileInfo::exists(database + u"-shm"_s));
        } else {
            EXPECT_FALSE(QFileInfo::exists(database + u"-wal"_s));
            EXPECT_FALSE(QFileInfo::exists(database + u"-shm"_s));
        }
        if (change == Change::Replaced || change == Change::ReplacedWithItsLog || change == Change::WrittenOver) {
            const Found found = openAndRead(database);
            EXPECT_EQ(found.integrity, u"ok"_s);
            EXPECT_EQ(found.projects, std::vector<Project> { other });
        }
    }
}

// A file put at the path while the store has its log beside it: another program that opens the file now at the path
// shares that log. Noticed by a save while the store is alone on the log, the log is copied into the store's own file
// at once; a program that opens the file at the path afterwards commits rows of its own into the log, which the store's
// later refusals and its close leave alone. Noticed while another program already has the log open, the log is still
// copied into the store's own file when nothing in it is that program's: the program then reads the file at the path
// as it is, and leaves it so when it closes. When that program has committed into the log itself, the store leaves
// the log as it is, at the refusal as at the close, and says so.
TEST_F(ProjectStoreInPlaceTest, ALogAnotherProgramSharesIsLeftAlone)
{
    if (const std::optional<std::string> reason = Talvex::Test::DatabaseShell::unavailable())
        GTEST_SKIP() << *reason;
    enum class Other { ConnectedAfterTheStoreNoticed, ConnectedBefore, CommittedBefore };
    for (const Other other : { Other::ConnectedAfterTheStoreNoticed, Other::ConnectedBefore, Other::CommittedBefore }) {
        const QString name = QString::number(int(other));
        SCOPED_TRACE(name.toStdString());
        const QString database = path(name + u"/support/projects.sqlite"_s);
        const QString incoming = path(name + u"/incoming.sqlite"_s);
        const QString aside = path(name + u"/aside.sqlite"_s);
        Project project = shoot(u"session"_s, 3);
        makeDatabase(database, project);
        ASSERT_TRUE(QFile::copy(database, incoming));
        const QByteArray incomingBytes = contentOf(incoming);
        auto store = std::make_unique<ProjectStore>(database);
        project.assets[0].annotation.rating = 4;
        store->save(project, u"human_annotation"_s);
        ASSERT_TRUE(QFile::rename(database, aside));
        ASSERT_TRUE(QFile::rename(incoming, database));
        Project refused = project;
        refused.assets[1].annotation.rating = 2;
        if (other == Other::CommittedBefore) {
            Talvex::Test::DatabaseShell shell(database);
            ASSERT_TRUE(shell.run(u"CREATE TABLE other(n INTEGER); INSERT INTO other VALUES(1);"_s).isEmpty());
            const QByteArray log = contentOf(database + u"-wal"_s);
            ASSERT_FALSE(log.isEmpty());
            EXPECT_EQ(Talvex::Test::errorOf([&] { store->save(refused, u"human_annotation"_s); }),
                kMovedText + database + u"\n"_s + kSharedText + database + u"-wal"_s);
            EXPECT_EQ(contentOf(database + u"-wal"_s), log);
            store.reset();
            EXPECT_EQ(contentOf(database + u"-wal"_s), log);
            continue;
        }
        if (other == Other::ConnectedBefore) {
            {
                Talvex::Test::DatabaseShell shell(database);
                ASSERT_EQ(shell.run(u"SELECT count(*) FROM project;"_s), u"1"_s);
                EXPECT_EQ(
                    Talvex::Test::errorOf([&] { store->save(refused, u"human_annotation"_s); }), kMovedText + database);
                store.reset();
                EXPECT_EQ(shell.run(u"PRAGMA integrity_check;"_s), u"ok"_s);
            }
            // Nothing of the session reached the file at the path, when the other program closed either.
            EXPECT_EQ(contentOf(database), incomingBytes);
        } else {
            EXPECT_EQ(
                Talvex::Test::errorOf([&] { store->save(refused, u"human_annotation"_s); }), kMovedText + database);
            Talvex::Test::DatabaseShell shell(database);
            EXPECT_EQ(shell.run(u"CREATE TABLE other(n INTEGER); INSERT INTO other VALUES(1),(2),(3);"
                                u"SELECT count(*) FROM other;"_s),
                u"3"_s);
            EXPECT_EQ(
                Talvex::Test::errorOf([&] { store->save(refused, u"human_annotation"_s); }), kMovedText + database);
            EXPECT_EQ(shell.run(u"SELECT count(*) FROM other;"_s), u"3"_s);
            store.reset();
            EXPECT_EQ(shell.run(u"SELECT count(*) FROM other;"_s), u"3"_s);
        }
        if (other == Other::ConnectedAfterTheStoreNoticed) {
            EXPECT_EQ(countIn(database, "SELECT count(*) FROM other"), 3);
        }
        EXPECT_EQ(openAndRead(database).integrity, u"ok"_s);
        // What the session stored went into its own file, put aside by the user.
        const Found moved = openAndRead(aside);
        EXPECT_EQ(moved.integrity, u"ok"_s);
        EXPECT_EQ(moved.projects, std::vector<Project> { project });
    }
}

// The first looks at the file fail while the store opens (a stale network handle, a permission being changed, an
// interrupted call): the file the store opened is still its own, and every later save is stored.
TEST_F(ProjectStoreInPlaceTest, LooksThatFailWhileTheStoreOpensLeaveItsFileItsOwn)
{
    for (const int error : { ESTALE, EACCES, EINTR }) {
        SCOPED_TRACE(std::to_string(error));
        const QString database = path(QString::number(error) + u"/support/projects.sqlite"_s);
        Project project = shoot(u"looks"_s, 10);
        makeDatabase(database, project);
        std::atomic<int> failuresLeft { 2 };
        std::optional<ProjectStore> store;
        {
            const Talvex::Test::AtFaultPoints at([&](std::string_view point, std::string_view) {
                if (point == "store-stat" && failuresLeft.fetch_sub(1) > 0)
                    throw std::system_error(error, std::generic_category());
            });
            store.emplace(database);
        }
        for (int round = 0; round < 10; ++round) {
            project.assets[std::size_t(round)].annotation.rating = round % 5 + 1;
            EXPECT_EQ(
                Talvex::Test::errorOf([&] { store->save(project, u"human_annotation"_s); }), Talvex::Test::kNoError)
                << round;
        }
        store.reset();
        EXPECT_EQ(openAndRead(database).projects, std::vector<Project> { project });
    }
}
