// The project database when a copy is written over its file while the store has it open: a backup put back, another
// database, the file's own bytes written again, a copy renamed over it; and a log left without its database.
#include <atomic>
#include <cerrno>
#include <iostream>
#include <string_view>
#include <thread>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "DatabaseShell.h"
#include "FaultPoints.h"
#include "ProjectStore.h"
#include "ProjectStoreFileSupport.h"
#include "TestSupport.h"

using namespace Qt::Literals::StringLiterals;
using namespace Talvex;
using namespace Talvex::Test::StoreFiles;
using Talvex::Test::DatabaseShell;

namespace
{

const QString kWrittenOverText = u"项目数据库已在原处被其他内容覆盖（例如复制进来的备份），本次未写入，之后也不再写入。"
                                 u"请退出澄拣后再检查这个文件："_s;
const QString kSetAsideText = u"覆盖之前本次运行保存的更改留在日志中，已移到这里（数据库不会读取它）："_s;
const QString kNamelessText
    = u"项目数据库文件已被删除，或被另一个文件替换，原来的文件已不存在，本次未写入，之后也不再写入。"
      u"本次运行保存过的全部内容已另存为一个完整的数据库，退出澄拣后可用它替换项目数据库："_s;
const QString kLogWithoutDatabaseText = u"上次运行留下的项目数据库日志找不到它的数据库文件（文件已被移走或是空的），"
                                        u"数据库不会读取它，已移到这里："_s;
const QString kPutBackText
    = u"\n退出澄拣后，把它改名为 projects.sqlite-wal，放回它所属的数据库文件旁边，即可取回其中的更改。"_s;
const QString kPutBesideABackupText
    = u"\n数据库文件是空的，这份日志只含上次运行最近的改动：退出澄拣后，把它改名为 projects.sqlite-wal，"
      u"放在这个数据库较早的备份的副本旁边，检查那个副本完好后再使用。"_s;
const QString kLogWithoutDatabaseSharedText
    = u"上次运行留下的项目数据库日志找不到它的数据库文件（文件已被移走或是空的），而另有程序正连接着它。"
      u"为免它被删除，没有打开项目数据库。请先关闭那个程序后再启动："_s;

// Another program copies the database's whole log into its file, as a backup tool or a database viewer does, and
// ends.
void copyTheLogAsAnotherProgram(const QString &database)
{
    DatabaseShell shell(database);
    const QString result = shell.run(u"PRAGMA wal_checkpoint(PASSIVE);"_s);
    const QStringList counts = result.split(u'|');
    ASSERT_EQ(counts.size(), 3) << result.toStdString();
    EXPECT_EQ(counts[0], u"0"_s) << result.toStdString();
    EXPECT_EQ(counts[1], counts[2]) << result.toStdString();
}

QByteArray firstPageOf(const QByteArray &file) { return file.left(4096); }

class ProjectStoreWrittenOverTest : public Talvex::Test::TempDirTest
{
};

} // namespace

// A copy written over the open database's file, as `cp` writes it or in place as `rsync --inplace` does: a backup
// taken at the last quit, a copy of the file taken at the start of the session while its log held everything, or
// another database. Whether the log has been started anew by the store's own saves none, once or three times, and
// whether the log has versions of the first page past what was copied into the file: the next save and every one
// after are refused, the copy is left as it came (after the close too), and the session's log is set aside.
TEST_F(ProjectStoreWrittenOverTest, ARestoredCopyIsNoticedAtEveryMomentOfTheSessionAndLeftAsItCame)
{
    if (const std::optional<std::string> reason = DatabaseShell::unavailable())
        GTEST_SKIP() << *reason;
    enum class Copy { BackupAtTheQuit, FileAtTheStart, AnotherDatabase };
    enum class Writing { Copied, InPlace };
    int index = 0;
    for (const Copy copy : { Copy::BackupAtTheQuit, Copy::FileAtTheStart, Copy::AnotherDatabase })
        for (const Writing writing : { Writing::Copied, Writing::InPlace })
            for (const int starts : { 0, 1, 3 })
                for (const bool newerInTheLog : { false, true }) {
                    const QString name = QString::number(++index);
                    SCOPED_TRACE("copy " + std::to_string(int(copy)) + ", in place " + std::to_string(int(writing))
                        + ", log started anew " + std::to_string(starts) + " times, newer versions in the log "
                        + std::to_string(newerInTheLog));
                    const QString database = path(name + u"/support/projects.sqlite"_s);
                    Project project = shoot(u"session"_s, 12);
                    makeDatabase(database, project);
                    if (copy == Copy::FileAtTheStart) {
                        // A session that ended in a crash: everything is in its log, the file holds next to nothing.
                        {
                            ProjectStore crashed(database);
                            for (int round = 0; round < 5; ++round)
                                saveGrowing(crashed, project, round);
                            const QString left = leftByACrash(database, path(name + u"/crashed"_s));
                            for (const QString &suffix : { u""_s, u"-wal"_s, u"-shm"_s })
                                ASSERT_TRUE(QFile::remove(database + suffix) || suffix != u""_s);
                            for (const QString &suffix : { u""_s, u"-wal"_s, u"-shm"_s }) {
                                if (QFileInfo::exists(left + suffix)) {
                                    ASSERT_TRUE(QFile::copy(left + suffix, database + suffix));
                                }
                            }
                        }
                    }
                    QByteArray copied = contentOf(database);
                    if (copy == Copy::AnotherDatabase) {
                        const QString other = path(name + u"/other/projects.sqlite"_s);
                        makeDatabase(other, shoot(u"someone"_s, 12));
                        copied = contentOf(other);
                    }
                    // What the copy holds on its own, as the next start would find it.
                    const QString alone = path(name + u"/alone/projects.sqlite"_s);
                    ASSERT_TRUE(QDir().mkpath(QFileInfo(alone).absolutePath()));
                    writeOver(alone, copied);
                    const Found copyHolds = openAndRead(alone);
                    ASSERT_EQ(copyHolds.integrity, u"ok"_s);

                    QByteArray expected;
                    {
                        ProjectStore store(database);
                        ASSERT_EQ(store.projects(true).size(), 1u);
                        int round = 10;
                        for (int start = 0; start <= starts; ++start) {
                            // The first save after a whole copy starts the log anew.
                            for (int save = 0; save < 6; ++save)
                                saveGrowing(store, project, ++round);
                            copyTheLogAsAnotherProgram(database);
                        }
                        if (newerInTheLog)
                            for (int save = 0; save < 3; ++save)
                                saveGrowing(store, project, ++round);
                        const QByteArray before = contentOf(database);
                        // A copy whose first page is the file's own cannot be told from it.
                        ASSERT_NE(firstPageOf(before), firstPageOf(copied));
                        if (writing == Writing::Copied) {
                            writeOver(database, copied);
                            expected = copied;
                        } else {
                            writeInPlace(database, copied);
                            expected = copied + before.mid(copied.size());
                        }
                        project.assets[0].annotation.note = u"覆盖之后"_s;
                        const QString refused
                            = Talvex::Test::errorOf([&] { store.save(project, u"human_annotation"_s); });
                        EXPECT_TRUE(refused.startsWith(
                            kWrittenOverText + database + u"\n"_s + kSetAsideText + database + u"-wal.set-aside-"_s))
                            << refused.toStdString();
                        EXPECT_EQ(Talvex::Test::errorOf([&] { store.save(project, u"close"_s, &project); }), refused);
                        EXPECT_EQ(contentOf(database), expected);
                    }
                    EXPECT_EQ(contentOf(database), expected);
                    EXPECT_FALSE(QFileInfo::exists(database + u"-wal"_s));
                    EXPECT_EQ(besides(database, u"-wal.set-aside-"_s).size(), 1);
                    if (writing == Writing::Copied) {
                        const Found found = openAndRead(database);
                        EXPECT_EQ(found.integrity, u"ok"_s);
                        EXPECT_EQ(found.projects, copyHolds.projects);
                    }
                }
}

// `cp` of the database file's own bytes over it empties the file before it writes it again; a look at that moment
// finds the file empty, cut short, or without its header. None of that is taken for a copy written over it: the save
// goes on, and the next start finds every save.
TEST_F(ProjectStoreWrittenOverTest, AFileEmptiedOrCutShortWhileItIsWrittenAgainRefusesNoSave)
{
    if (const std::optional<std::string> reason = DatabaseShell::unavailable())
        GTEST_SKIP() << *reason;
    enum class Moment { Emptied, CutShort, HeaderNotYetWritten };
    for (const Moment moment : { Moment::Emptied, Moment::CutShort, Moment::HeaderNotYetWritten }) {
        const QString name = QString::number(int(moment));
        SCOPED_TRACE(name.toStdString());
        const QString database = path(name + u"/support/projects.sqlite"_s);
        Project project = shoot(u"copied"_s, 12);
        makeDatabase(database, project);
        {
            ProjectStore store(database);
            for (int round = 0; round < 6; ++round)
                saveGrowing(store, project, round);
            copyTheLogAsAnotherProgram(database);
            const QByteArray file = contentOf(database);
            switch (moment) {
            case Moment::Emptied:
                writeOver(database, {});
                break;
            case Moment::CutShort:
                writeOver(database, file.left(1000));
                break;
            case Moment::HeaderNotYetWritten:
                writeInPlace(database, QByteArray(4096, '\0'));
                break;
            }
            saveGrowing(store, project, 6);
            writeOver(database, file);
            saveGrowing(store, project, 7);
        }
        const Found found = openAndRead(database);
        EXPECT_EQ(found.integrity, u"ok"_s);
        EXPECT_EQ(found.projects, std::vector<Project> { project });
    }
}

// The same with the real `cp`, again and again while the store saves: no save is refused.
TEST_F(ProjectStoreWrittenOverTest, CopyingTheFilesOwnBytesOverItAgainAndAgainRefusesNoSave)
{
    const QString database = path(u"support/projects.sqlite"_s);
    Project project = shoot(u"copied"_s, 40);
    makeDatabase(database, project);
    // The file does not change while the store saves (its log takes every save), so each copy is the file's own bytes.
    const QString snapshot = path(u"snapshot.sqlite"_s);
    ASSERT_TRUE(QFile::copy(database, snapshot));
    constexpr int kCopies = 40;
    constexpr int kMostSaves = 300;
    std::atomic<int> copies { 0 };
    std::atomic<bool> copyFailed { false };
    QStringList refusals;
    {
        ProjectStore store(database);
        // The store reads what it rewrites once, before the copies begin: a read of the file while `cp` has emptied it
        // finds nothing there, which the database library itself refuses as damaged, whatever the check says.
        project.assets[0].annotation.rating = 1;
        store.save(project, u"human_annotation"_s);
        const QByteArray from = QFile::encodeName(snapshot);
        const QByteArray to = QFile::encodeName(database);
        std::thread copier([&] {
            for (int copy = 0; copy < kCopies; ++copy) {
                const pid_t child = ::fork();
                if (child == 0) {
                    ::execl("/bin/cp", "cp", from.constData(), to.constData(), static_cast<char *>(nullptr));
                    ::_exit(127);
                }
                int status = 0;
                if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)
                    || WEXITSTATUS(status) != 0)
                    copyFailed = true;
                ++copies;
                std::this_thread::sleep_for(std::chrono::milliseconds(copy % 4));
            }
        });
        // Saves at a user's brisk pace, few enough that the log is never copied into the file meanwhile: a copy of the
        // snapshot over a file that took the log would be an older file put back, rightly refused.
        for (int round = 0; copies.load() < kCopies && round < kMostSaves; ++round) {
            project.assets[std::size_t(round) % project.assets.size()].annotation.rating = round % 6;
            const QString outcome = Talvex::Test::errorOf([&] { store.save(project, u"human_annotation"_s); });
            if (outcome != Talvex::Test::kNoError)
                refusals.append(QString::number(round) + u" "_s + outcome);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_EQ(store.backgroundCheckpoints(), 0);
        copier.join();
        EXPECT_EQ(Talvex::Test::errorOf([&] { store.save(project, u"human_annotation"_s); }), Talvex::Test::kNoError);
    }
    EXPECT_FALSE(copyFailed.load());
    EXPECT_EQ(refusals, QStringList());
    const Found found = openAndRead(database);
    EXPECT_EQ(found.integrity, u"ok"_s);
    EXPECT_EQ(found.projects, std::vector<Project> { project });
}

// A look that met another database's first page half written, as a write under way can show it, is confirmed by a
// later look before the file counts as written over: when that look finds the file's own page again, nothing is
// refused.
TEST_F(ProjectStoreWrittenOverTest, AForeignFirstPageGoneAtTheNextLookIsNotAWriteOver)
{
    const QString database = path(u"support/projects.sqlite"_s);
    Project project = shoot(u"session"_s, 12);
    makeDatabase(database, project);
    const QString other = path(u"other/projects.sqlite"_s);
    makeDatabase(other, shoot(u"someone else"_s, 300));
    ProjectStore store(database);
    saveGrowing(store, project, 1);
    const QByteArray own = contentOf(database);
    ASSERT_NE(firstPageOf(own), firstPageOf(contentOf(other)));
    writeInPlace(database, firstPageOf(contentOf(other)));
    int looks = 0;
    QString outcome;
    {
        const Talvex::Test::AtFaultPoints at([&](std::string_view point, std::string_view) {
            if (point == "store-confirming-look" && ++looks == 1)
                writeInPlace(database, firstPageOf(own));
        });
        outcome = Talvex::Test::errorOf([&] { saveGrowing(store, project, 2); });
    }
    EXPECT_EQ(outcome, Talvex::Test::kNoError);
    EXPECT_EQ(looks, 1);
    EXPECT_EQ(store.projects(true), std::vector<Project> { project });
}

// The file the store opened is deleted, or a copy of it is renamed over it (`cp db tmp && mv tmp db`, as `rsync` writes
// by default): that file has no name left, so nobody can put it back. What the session stored is kept whole in a new
// database beside the path, which the refusal names; the log is emptied into the file without a name, so that
// nothing of it reaches the file at the path, after a crash or after the close.
TEST_F(ProjectStoreWrittenOverTest, AFileWithNoNameLeftHasTheSessionKeptInAWholeCopy)
{
    enum class Change { RenamedOver, Deleted };
    for (const Change change : { Change::RenamedOver, Change::Deleted }) {
        const QString name = QString::number(int(change));
        SCOPED_TRACE(name.toStdString());
        const QString database = path(name + u"/support/projects.sqlite"_s);
        Project project = shoot(u"session"_s, 12);
        makeDatabase(database, project);
        const Project firstStored = project;
        QByteArray replacement;
        {
            ProjectStore store(database);
            for (int round = 0; round < 3; ++round)
                saveGrowing(store, project, round);
            const Project stored = project;
            ASSERT_GT(QFileInfo(database + u"-wal"_s).size(), 0);
            if (change == Change::RenamedOver) {
                const QString temporary = path(name + u"/support/projects.sqlite.tmp"_s);
                ASSERT_TRUE(QFile::copy(database, temporary));
                replacement = contentOf(temporary);
                ASSERT_EQ(
                    ::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(database).constData()), 0);
            } else {
                ASSERT_TRUE(QFile::remove(database));
            }
            project.assets[1].annotation.rating = 5;
            const QString refused = Talvex::Test::errorOf([&] { store.save(project, u"human_annotation"_s); });
            EXPECT_TRUE(refused.startsWith(kNamelessText + database + u".set-aside-"_s)) << refused.toStdString();
            EXPECT_EQ(Talvex::Test::errorOf([&] { store.save(project, u"human_annotation"_s); }), refused);
            const QStringList kept = besides(database, u".set-aside-"_s);
            ASSERT_EQ(kept.size(), 1);
            EXPECT_EQ(refused, kNamelessText + kept.front());
            const Found whole = openAndRead(kept.front());
            EXPECT_EQ(whole.integrity, u"ok"_s);
            EXPECT_EQ(whole.projects, std::vector<Project> { stored });
            if (change == Change::RenamedOver) {
                // The copy renamed over holds the file as it was before the session's saves, which were in the log.
                const Found afterCrash = openAndRead(leftByACrash(database, path(name + u"/crash"_s)));
                EXPECT_EQ(afterCrash.integrity, u"ok"_s);
                EXPECT_EQ(afterCrash.projects, std::vector<Project> { firstStored });
            }
        }
        EXPECT_FALSE(QFileInfo::exists(database + u"-wal"_s));
        EXPECT_FALSE(QFileInfo::exists(database + u"-shm"_s));
        if (change == Change::RenamedOver) {
            EXPECT_EQ(contentOf(database), replacement);
        } else {
            EXPECT_FALSE(QFileInfo::exists(database));
        }
    }
}

// A crash leaves the session's work in the log. When the database file is then gone or empty (moved aside, or never
// copied into by a quit while another program stayed connected), the database library would delete the log as it
// makes the file anew: the opening moves the log aside first and says where, and that log put back beside the file it
// belongs to gives back every save. While another program still has the log open, nothing is opened or moved, also
// where `statx` is refused (an older container runtime's filter answers EPERM).
TEST_F(ProjectStoreWrittenOverTest, ALogLeftWithoutItsDatabaseIsSetAsideAtTheOpening)
{
    enum class Change { Moved, Emptied, EmptiedWhileAnotherProgramHasItOpen, TheSameWhereStatxIsRefused };
    const bool filters
        = Talvex::Test::runInChild([] { return Talvex::Test::refuseSystemCall(SYS_statx, EPERM) ? 0 : 1; }) == 0;
    for (const Change change : { Change::Moved, Change::Emptied, Change::EmptiedWhileAnotherProgramHasItOpen,
             Change::TheSameWhereStatxIsRefused }) {
        const QString name = QString::number(int(change));
        SCOPED_TRACE(name.toStdString());
        const bool shared
            = change == Change::EmptiedWhileAnotherProgramHasItOpen || change == Change::TheSameWhereStatxIsRefused;
        if (shared && DatabaseShell::unavailable())
            continue;
        if (change == Change::TheSameWhereStatxIsRefused && !filters) {
            std::cout << "[  SKIPPED ] the case where statx is refused: cannot install a system call filter here "
                         "(needs seccomp on x86-64 or arm64)\n";
            continue;
        }
        const QString original = path(name + u"/original/projects.sqlite"_s);
        Project project = shoot(u"session"_s, 12);
        makeDatabase(original, project);
        QString database;
        {
            ProjectStore crashed(original);
            for (int round = 0; round < 4; ++round)
                saveGrowing(crashed, project, round);
            database = leftByACrash(original, path(name + u"/support"_s));
        }
        const QByteArray file = contentOf(database);
        const QByteArray log = contentOf(database + u"-wal"_s);
        ASSERT_FALSE(log.isEmpty());
        std::optional<DatabaseShell> other;
        if (shared) {
            other.emplace(database);
            ASSERT_EQ(other->run(u"SELECT count(*) FROM project;"_s), u"1"_s);
        }
        if (change == Change::Moved) {
            ASSERT_TRUE(QFile::rename(database, path(name + u"/aside.sqlite"_s)));
        } else {
            writeOver(database, {});
        }

        if (shared) {
            QString refusal;
            if (change == Change::EmptiedWhileAnotherProgramHasItOpen) {
                refusal = Talvex::Test::errorOf([&] { ProjectStore store(database); });
            } else {
                const QString report = path(name + u"/opening.txt"_s);
                ASSERT_EQ(Talvex::Test::runInChild([&] {
                    if (!Talvex::Test::refuseSystemCall(SYS_statx, EPERM))
                        return 1;
                    const QString said = Talvex::Test::errorOf([&] { ProjectStore store(database); });
                    QFile out(report);
                    return out.open(QIODevice::WriteOnly) && out.write(said.toUtf8()) >= 0 ? 0 : 2;
                }),
                    0);
                refusal = QString::fromUtf8(contentOf(report));
            }
            EXPECT_EQ(refusal, kLogWithoutDatabaseSharedText + database + u"-wal"_s);
            EXPECT_EQ(contentOf(database + u"-wal"_s), log);
            EXPECT_TRUE(besides(database, u"-wal.set-aside-"_s).isEmpty());
            continue;
        }
        {
            ProjectStore store(database);
            const QStringList aside = besides(database, u"-wal.set-aside-"_s);
            ASSERT_EQ(aside.size(), 1);
            EXPECT_EQ(store.openingNotice(),
                kLogWithoutDatabaseText + aside.front()
                    + (change == Change::Moved ? kPutBackText : kPutBesideABackupText));
            EXPECT_EQ(contentOf(aside.front()), log);
            EXPECT_TRUE(store.projects(true).empty());
        }
        const QString recovered = path(name + u"/recovered/projects.sqlite"_s);
        ASSERT_TRUE(QDir().mkpath(QFileInfo(recovered).absolutePath()));
        writeOver(recovered, file);
        ASSERT_TRUE(QFile::copy(besides(database, u"-wal.set-aside-"_s).front(), recovered + u"-wal"_s));
        const Found found = openAndRead(recovered);
        EXPECT_EQ(found.integrity, u"ok"_s);
        EXPECT_EQ(found.projects, std::vector<Project> { project });
    }
    // An opening with nothing to set aside says nothing.
    ProjectStore plain(path(u"plain/projects.sqlite"_s));
    EXPECT_TRUE(plain.openingNotice().isEmpty());
}
