// The project database when its file is deleted, replaced or moved away while the store has it open, and another
// program is connected to it or to the file put in its place: what the refusal says of the session's saves is true,
// and nothing the store leaves at the path is read into the database found there.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/btrfs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "DatabaseShell.h"
#include "ProjectStore.h"
#include "ProjectStoreFileSupport.h"
#include "TestSupport.h"

using namespace Qt::Literals::StringLiterals;
using namespace Talvex;
using namespace Talvex::Test::StoreFiles;
using Talvex::Test::DatabaseShell;

namespace
{

const QString kMovedText = u"项目数据库已不在原处（被移动、删除或替换），本次未写入。请将它放回原处后再试："_s;
const QString kNamelessLeadText
    = u"项目数据库文件已被删除，或被另一个文件替换，原来的文件已不存在，本次未写入，之后也不再写入。"_s;
const QString kNamelessText
    = kNamelessLeadText + u"本次运行保存过的全部内容已另存为一个完整的数据库，退出澄拣后可用它替换项目数据库："_s;
const QString kNotCheckedText
    = u"本次运行保存过的内容未能另存为完整的数据库：另存的副本缺少本次运行最后保存的内容或已损坏，已删除。"_s;
const QString kHeldAtThePathText = kNamelessLeadText + kNotCheckedText
    + u"这个位置现在的数据库（连同它的日志）含有本次运行最后保存的内容，并通过了完整性检查，澄拣下次启动会读到它，"
      u"无需替换："_s;
const QString kLostText = kNamelessLeadText + kNotCheckedText
    + u"这个位置现在的数据库也缺少本次运行最后保存的内容或已损坏，这些内容可能已经丢失。请不要用任何副本替换项目数据库"
      u"，"
      u"退出澄拣后再检查这个文件："_s;
const QString kNotKeptText = u"项目数据库文件已被删除，或被另一个文件替换，原来的文件已不存在，本次未写入。"
                             u"本次运行保存过的内容未能另存，下次保存或退出时会再试："_s;
const QString kLogSetAsideText = u"本次运行保存的更改留在日志中，已移到这里（数据库不会读取它）："_s;
const QString kSharedMovedText
    = u"另有程序正连接着这个位置的数据库，日志暂时无法并入原来的文件，保持原样：那个程序断开连接时，"
      u"或下次打开这个位置的数据库时（包括澄拣下次启动），日志可能被并入这个位置现在的文件；"
      u"那个程序若在澄拣退出之前断开连接，澄拣下次保存或退出时会把日志并入原来的文件："_s;

const QString kLogWithoutDatabaseText = u"上次运行留下的项目数据库日志找不到它的数据库文件（文件已被移走或是空的），"
                                        u"数据库不会读取它，已移到这里："_s;
const QString kLogWithoutDatabaseSharedText
    = u"上次运行留下的项目数据库日志找不到它的数据库文件（文件已被移走或是空的），而另有程序正连接着它。"
      u"为免它被删除，没有打开项目数据库。请先关闭那个程序后再启动："_s;

// `cp projects.sqlite tmp && mv tmp projects.sqlite`: the file the store opened loses its name.
void copyRenamedOver(const QString &database)
{
    const QString temporary = database + u".tmp"_s;
    ASSERT_TRUE(QFile::copy(database, temporary));
    ASSERT_EQ(::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(database).constData()), 0);
}

// What the application's next start reads at `database`, through a store of its own.
std::vector<Project> readAtTheNextStart(const QString &database)
{
    try {
        return ProjectStore(database).projects(true);
    } catch (const std::exception &failure) {
        ADD_FAILURE() << TalvexError::describe(failure).toStdString();
        return {};
    }
}

// Takes the lock every connection holds on the log's index while it is open, shared, on the file open as `fd`; false
// when it cannot.
bool holdConnectedByte(int fd)
{
    struct flock lock {
    };
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 128;
    lock.l_len = 1;
    return fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0;
}

class ProjectStoreSharedLogTest : public Talvex::Test::TempDirTest
{
};

} // namespace

// Saves 2 and 3 of a session are in the log when a copy of the file, or another database, is renamed over it; another
// program then works on the file at the path, which shares the session's log: it commits a table of its own, only
// reads, copies the log into that file, or copies it and starts it anew. Whatever the refusal of the next save says is
// true: a copy it names beside the path holds save 3; where it says the file at the path holds it, the next start
// reads it there, and finds the file sound; where it says neither does, the next start does not, or finds it damaged.
// No copy it does not name is left beside the path. (What a copy renamed over holds itself is another matter: taken
// while the store copied its log into the file, it can be a mix of two moments, which only the log made whole.)
TEST_F(ProjectStoreSharedLogTest, WhatTheRefusalSaysOfAFileWithNoNameLeftIsTrue)
{
    if (const std::optional<std::string> reason = DatabaseShell::unavailable())
        GTEST_SKIP() << *reason;
    enum class Said { Whole, AtThePath, Lost };
    struct Case {
        const char *name;
        bool anotherDatabase;
        QString commands;
        std::vector<Said> expected;
    };
    const QString startsAnew = u"PRAGMA wal_checkpoint(TRUNCATE); CREATE TABLE other(i INTEGER PRIMARY KEY); "
                               u"INSERT INTO other VALUES(1);"_s;
    const Case cases[] = {
        { "nothing", false, QString(), { Said::Whole } },
        // Its commit starts the log anew when the store had copied the whole log into its file just before.
        { "commits", false, u"CREATE TABLE IF NOT EXISTS other(i INTEGER PRIMARY KEY); INSERT INTO other VALUES(1);"_s,
            { Said::Whole, Said::AtThePath } },
        { "reads", false, u"SELECT count(*) FROM project;"_s, { Said::Whole } },
        { "copies the log", false, u"PRAGMA wal_checkpoint;"_s, { Said::Whole } },
        // Copied whole into the file at the path, the log's frames are gone from it once started anew; a copy still
        // under way in the store's background leaves the log as it was.
        { "starts the log anew", false, startsAnew, { Said::AtThePath, Said::Whole } },
        { "another database, log started anew", true, startsAnew, { Said::Lost, Said::Whole } },
    };
    int index = 0;
    // A large project's saves fill the log past the point where the store copies it into its file in the background.
    for (const int assets : { 12, 20000 })
        for (const Case &step : cases) {
            const QString name = QString::number(++index);
            SCOPED_TRACE(std::string(step.name) + ", " + std::to_string(assets) + " assets");
            const QString database = path(name + u"/support/projects.sqlite"_s);
            Project project = shoot(u"session"_s, assets);
            makeDatabase(database, project);
            const QString other = path(name + u"/other/projects.sqlite"_s);
            if (step.anotherDatabase)
                makeDatabase(other, shoot(u"someone"_s, assets));
            auto store = std::make_unique<ProjectStore>(database);
            saveGrowing(*store, project, 1);
            saveGrowing(*store, project, 2);
            const Project stored = project;
            if (step.anotherDatabase) {
                ASSERT_EQ(::rename(QFile::encodeName(other).constData(), QFile::encodeName(database).constData()), 0);
            } else {
                copyRenamedOver(database);
            }
            if (!step.commands.isEmpty()) {
                DatabaseShell shell(database);
                shell.run(step.commands);
            }
            project.assets[1].annotation.rating = 5;
            const QString refused = Talvex::Test::errorOf([&] { store->save(project, u"human_annotation"_s); });
            EXPECT_EQ(Talvex::Test::errorOf([&] { store->save(project, u"human_annotation"_s); }), refused);
            const QStringList copies = besides(database, u".set-aside-"_s);
            Said said = Said::Lost;
            if (refused.startsWith(kNamelessText)) {
                said = Said::Whole;
                const QString named = refused.mid(kNamelessText.size()).section(u'\n', 0, 0);
                EXPECT_EQ(copies, QStringList { named });
                const Found copy = openAndRead(named);
                EXPECT_EQ(copy.integrity, u"ok"_s);
                EXPECT_EQ(copy.projects, std::vector<Project> { stored });
                store.reset();
            } else if (refused == kHeldAtThePathText + database) {
                said = Said::AtThePath;
                EXPECT_TRUE(copies.isEmpty()) << copies.join(u' ').toStdString();
                store.reset();
                EXPECT_EQ(readAtTheNextStart(database), std::vector<Project> { stored });
                EXPECT_EQ(openAndRead(database).integrity, u"ok"_s);
            } else {
                EXPECT_EQ(refused, kLostText + database);
                EXPECT_TRUE(copies.isEmpty()) << copies.join(u' ').toStdString();
                store.reset();
                std::vector<Project> found;
                try {
                    found = ProjectStore(database).projects(true);
                } catch (const std::exception &) {
                }
                EXPECT_TRUE(std::count(found.cbegin(), found.cend(), stored) == 0
                    || openAndRead(database).integrity != u"ok"_s);
            }
            EXPECT_NE(std::find(step.expected.cbegin(), step.expected.cend(), said), step.expected.cend())
                << refused.toStdString();
        }
}

// The file is moved away, or a backup renamed over it, while another program is connected to it and only reads; that
// program disconnects before the store closes or after. The log the session leaves at the path is never read into
// the backup found there by the next start, and the session's saves are where the refusal says.
TEST_F(ProjectStoreSharedLogTest, ALogLeftAtThePathIsNeverReadIntoTheFileFoundThere)
{
    if (const std::optional<std::string> reason = DatabaseShell::unavailable())
        GTEST_SKIP() << *reason;
    enum class Change { MovedAway, BackupRenamedOver };
    int index = 0;
    for (const Change change : { Change::MovedAway, Change::BackupRenamedOver })
        for (const bool otherClosesFirst : { true, false }) {
            const QString name = QString::number(++index);
            SCOPED_TRACE("renamed over " + std::to_string(change == Change::BackupRenamedOver)
                + ", the other program closes first " + std::to_string(otherClosesFirst));
            const QString database = path(name + u"/support/projects.sqlite"_s);
            const QString backup = path(name + u"/support/backup.sqlite"_s);
            const QString aside = path(name + u"/aside.sqlite"_s);
            Project project = shoot(u"session"_s, 30);
            makeDatabase(database, project);
            const Project backedUp = project;
            ASSERT_TRUE(QFile::copy(database, backup));
            auto store = std::make_unique<ProjectStore>(database);
            auto viewer = std::make_unique<DatabaseShell>(database);
            ASSERT_EQ(viewer->run(u"SELECT count(*) FROM project;"_s), u"1"_s);
            for (int round = 1; round <= 4; ++round)
                saveGrowing(*store, project, round);
            if (change == Change::MovedAway) {
                ASSERT_TRUE(QFile::rename(database, aside));
            }
            ASSERT_EQ(::rename(QFile::encodeName(backup).constData(), QFile::encodeName(database).constData()), 0);
            Project refusedProject = project;
            refusedProject.assets[0].annotation.rating = 3;
            const QString refused = Talvex::Test::errorOf([&] { store->save(refusedProject, u"human_annotation"_s); });
            if (change == Change::MovedAway) {
                EXPECT_EQ(refused, kMovedText + database);
            } else {
                EXPECT_TRUE(refused.startsWith(kNamelessText)) << refused.toStdString();
            }
            if (otherClosesFirst) {
                viewer.reset();
                store.reset();
            } else {
                store.reset();
                viewer.reset();
            }
            EXPECT_EQ(readAtTheNextStart(database), std::vector<Project> { backedUp });
            const Found atThePath = openAndRead(database);
            EXPECT_EQ(atThePath.integrity, u"ok"_s);
            EXPECT_EQ(atThePath.projects, std::vector<Project> { backedUp });
            EXPECT_FALSE(QFileInfo::exists(database + u"-wal"_s) && QFileInfo(database + u"-wal"_s).size() > 0);
            const Found session = openAndRead(
                change == Change::MovedAway ? aside : refused.mid(kNamelessText.size()).section(u'\n', 0, 0));
            EXPECT_EQ(session.integrity, u"ok"_s);
            EXPECT_EQ(session.projects, std::vector<Project> { project });
        }
}

// Another program connected to the file before it was moved away commits a table of its own into the log: the store
// cannot copy the log into its file while that program is connected, and says what happens to it. Once that program
// has disconnected, the next refusal copies the log, that program's rows included, into the file moved away, and
// nothing reaches the file put at the path.
TEST_F(ProjectStoreSharedLogTest, ALogAnotherProgramCommittedIntoGoesWhereTheRefusalSaid)
{
    if (const std::optional<std::string> reason = DatabaseShell::unavailable())
        GTEST_SKIP() << *reason;
    const QString database = path(u"support/projects.sqlite"_s);
    const QString aside = path(u"aside.sqlite"_s);
    const QString other = path(u"other/projects.sqlite"_s);
    Project project = shoot(u"session"_s, 20);
    makeDatabase(database, project);
    const Project someone = shoot(u"someone"_s, 5);
    makeDatabase(other, someone);
    const QByteArray otherBytes = contentOf(other);
    auto store = std::make_unique<ProjectStore>(database);
    auto viewer = std::make_unique<DatabaseShell>(database);
    saveGrowing(*store, project, 1);
    ASSERT_TRUE(viewer->run(u"CREATE TABLE mine(i INTEGER); INSERT INTO mine VALUES(1),(2);"_s).isEmpty());
    saveGrowing(*store, project, 2);
    ASSERT_TRUE(QFile::rename(database, aside));
    ASSERT_TRUE(QFile::copy(other, database));
    Project refusedProject = project;
    refusedProject.assets[0].annotation.rating = 3;
    EXPECT_EQ(Talvex::Test::errorOf([&] { store->save(refusedProject, u"human_annotation"_s); }),
        kMovedText + database + u"\n"_s + kSharedMovedText + database + u"-wal"_s);
    viewer.reset();
    EXPECT_EQ(
        Talvex::Test::errorOf([&] { store->save(refusedProject, u"human_annotation"_s); }), kMovedText + database);
    store.reset();
    EXPECT_EQ(contentOf(database), otherBytes);
    EXPECT_FALSE(QFileInfo::exists(database + u"-wal"_s));
    EXPECT_EQ(readAtTheNextStart(database), std::vector<Project> { someone });
    const Found moved = openAndRead(aside);
    EXPECT_EQ(moved.integrity, u"ok"_s);
    EXPECT_EQ(moved.projects, std::vector<Project> { project });
    EXPECT_EQ(countIn(aside, "SELECT count(*) FROM mine"), 2);
}

// The file loses its name while the disk of its folder is full, so no whole copy can be written: the refusal says so
// without naming the copy it removed again, and names the log it moved aside, which beside the file as it was gives
// back the session's saves; so does the quit's closing save. Once there is room, the next refusal names a whole copy.
TEST_F(ProjectStoreSharedLogTest, AFullDiskHasTheLogSetAsideAndSaidUntilACopyCanBeWritten)
{
    TALVEX_SKIP_WITHOUT_PRIVATE_MOUNT();
    const QString volume = path(u"volume"_s);
    ASSERT_TRUE(QDir().mkpath(volume));
    const QString database = volume + u"/support/projects.sqlite"_s;
    const QString report = path(u"report.txt"_s);
    const int code = Talvex::Test::runWithPrivateMount(volume, [&] {
        QStringList lines;
        Project project = shoot(u"session"_s, 12);
        makeDatabase(database, project);
        const QByteArray before = contentOf(database);
        {
            ProjectStore store(database);
            saveGrowing(store, project, 1);
            saveGrowing(store, project, 2);
            const Project stored = project;
            const QString temporary = database + u".tmp"_s;
            if (!QFile::copy(database, temporary)
                || ::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(database).constData()) != 0)
                return 2;
            Talvex::Test::fillFileSystem(volume + u"/filler"_s);
            project.assets[1].annotation.rating = 5;
            lines << Talvex::Test::errorOf([&] { store.save(project, u"human_annotation"_s); });
            lines << Talvex::Test::errorOf([&] { store.save(project, u"close"_s); });
            lines << QString::number(besides(database, u".set-aside-"_s).size());
            QFile::remove(volume + u"/filler"_s);
            // The log set aside, put beside the file as it was, gives back the last save.
            const QStringList aside = besides(database, u"-wal.set-aside-"_s);
            const QString check = volume + u"/check/projects.sqlite"_s;
            QDir().mkpath(QFileInfo(check).absolutePath());
            {
                QFile file(check);
                file.open(QIODevice::WriteOnly);
                file.write(before);
            }
            const bool asideHolds = aside.size() == 1 && QFile::copy(aside.front(), check + u"-wal"_s)
                && openAndRead(check).projects == std::vector<Project> { stored };
            lines << QString::number(asideHolds);
            const QString after = Talvex::Test::errorOf([&] { store.save(project, u"human_annotation"_s); });
            lines << after;
            const QString named = after.mid(kNamelessText.size()).section(u'\n', 0, 0);
            lines << QString::number(openAndRead(named).projects == std::vector<Project> { stored });
            lines << QString::number(QFile::exists(aside.value(0)));
        }
        QFile out(report);
        return out.open(QIODevice::WriteOnly) && out.write(lines.join(u"\n--\n"_s).toUtf8()) > 0 ? 0 : 1;
    });
    ASSERT_EQ(code, 0);
    const QStringList lines = QString::fromUtf8(contentOf(report)).split(u"\n--\n"_s);
    ASSERT_EQ(lines.size(), 7) << lines.join(u'|').toStdString();
    const QString full = lines[0];
    EXPECT_TRUE(full.startsWith(kNotKeptText)) << full.toStdString();
    EXPECT_TRUE(full.contains(u"\n"_s + kLogSetAsideText + database + u"-wal.set-aside-"_s)) << full.toStdString();
    EXPECT_FALSE(full.contains(database + u".set-aside-"_s)) << full.toStdString();
    EXPECT_EQ(lines[1], full);
    EXPECT_EQ(lines[2], u"0"_s) << "no copy is left beside the path while the disk is full";
    EXPECT_EQ(lines[3], u"1"_s) << "the log set aside gives back the last save";
    EXPECT_TRUE(lines[4].startsWith(kNamelessText + database + u".set-aside-"_s)) << lines[4].toStdString();
    EXPECT_EQ(lines[5], u"1"_s) << "the copy named holds the last save";
    EXPECT_EQ(lines[6], u"1"_s) << "the log named before is still there";
}

// A log left at the path with nobody connected, whose index says every frame of it was copied into a database file,
// holds nothing a file lacks, but read anew it would go into whatever file is at the path: the next opening drops it,
// and a backup put at the path is read as it is. A log with anything left to copy is read as after any crash: frames
// the index has not copied, or a commit past those the index counts (its writer died before it wrote the index).
TEST_F(ProjectStoreSharedLogTest, AnOpeningDropsOnlyALogWhoseEveryCommitWasCopied)
{
    if (const std::optional<std::string> reason = DatabaseShell::unavailable())
        GTEST_SKIP() << *reason;
    enum class Left { CopiedWhole, NotCopied, CommitPastTheIndex };
    for (const Left left : { Left::CopiedWhole, Left::NotCopied, Left::CommitPastTheIndex }) {
        const QString name = QString::number(int(left));
        SCOPED_TRACE(name.toStdString());
        const QString database = path(name + u"/support/projects.sqlite"_s);
        Project project = shoot(u"session"_s, 20);
        makeDatabase(database, project);
        const Project backedUp = project;
        const QByteArray backup = contentOf(database);
        const QString crashed = path(name + u"/crashed"_s);
        {
            ProjectStore store(database);
            saveGrowing(store, project, 1);
            DatabaseShell reader(database);
            if (left == Left::CommitPastTheIndex) {
                // A reader at the last commit keeps the next one from starting the log anew.
                ASSERT_EQ(reader.run(u"BEGIN; SELECT count(*) FROM project;"_s), u"1"_s);
            }
            if (left != Left::NotCopied) {
                DatabaseShell copier(database);
                const QStringList counts = copier.run(u"PRAGMA wal_checkpoint(PASSIVE);"_s).split(u'|');
                ASSERT_EQ(counts.size(), 3);
                ASSERT_EQ(counts[1], counts[2]);
            }
            const QByteArray index = contentOf(database + u"-shm"_s);
            if (left == Left::CommitPastTheIndex)
                saveGrowing(store, project, 2);
            leftByACrash(database, crashed);
            if (left == Left::CommitPastTheIndex)
                writeOver(crashed + u"/projects.sqlite-shm"_s, index);
        }
        const QString atThePath = crashed + u"/projects.sqlite"_s;
        if (left == Left::CopiedWhole) {
            // The file was moved away and a backup put in its place.
            writeOver(atThePath, backup);
            EXPECT_EQ(readAtTheNextStart(atThePath), std::vector<Project> { backedUp });
        } else {
            EXPECT_EQ(readAtTheNextStart(atThePath), std::vector<Project> { project });
        }
        EXPECT_EQ(openAndRead(atThePath).integrity, u"ok"_s);
    }
}

// Another program connected to the file commits rows of its own into the log right before a copy is renamed over the
// file: the whole copy the refusal names holds them, beside the session's last save.
TEST_F(ProjectStoreSharedLogTest, RowsAnotherProgramCommittedJustBeforeTheFileLostItsNameAreInTheWholeCopy)
{
    if (const std::optional<std::string> reason = DatabaseShell::unavailable())
        GTEST_SKIP() << *reason;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const QString database = path(QString::number(round) + u"/support/projects.sqlite"_s);
        Project project = shoot(u"session"_s, 12);
        makeDatabase(database, project);
        auto store = std::make_unique<ProjectStore>(database);
        DatabaseShell other(database);
        ASSERT_TRUE(other.run(u"CREATE TABLE mine(i INTEGER);"_s).isEmpty());
        for (int save = 1; save <= round + 1; ++save) {
            saveGrowing(*store, project, save);
            ASSERT_TRUE(other.run(u"INSERT INTO mine VALUES(%1);"_s.arg(save)).isEmpty());
        }
        const Project stored = project;
        copyRenamedOver(database);
        project.assets[0].annotation.rating = 4;
        const QString refused = Talvex::Test::errorOf([&] { store->save(project, u"human_annotation"_s); });
        ASSERT_TRUE(refused.startsWith(kNamelessText)) << refused.toStdString();
        const QString named = refused.mid(kNamelessText.size()).section(u'\n', 0, 0);
        const Found copy = openAndRead(named);
        EXPECT_EQ(copy.integrity, u"ok"_s);
        EXPECT_EQ(copy.projects, std::vector<Project> { stored });
        EXPECT_EQ(countIn(named, "SELECT count(*) FROM mine"), round + 1);
    }
}

// The file is moved away and a backup put at the path while another program is connected and only reads: the store
// copies its log whole into the file moved, but cannot empty it. Once that program has disconnected, the next refusal
// empties it, so that a crash from then on leaves nothing at the path that another program opening the backup would
// read into it.
TEST_F(ProjectStoreSharedLogTest, ALogCopiedWhileAnotherProgramWasConnectedIsEmptiedOnceTheStoreIsAlone)
{
    if (const std::optional<std::string> reason = DatabaseShell::unavailable())
        GTEST_SKIP() << *reason;
    const QString database = path(u"support/projects.sqlite"_s);
    const QString backup = path(u"support/backup.sqlite"_s);
    const QString aside = path(u"aside.sqlite"_s);
    Project project = shoot(u"session"_s, 30);
    makeDatabase(database, project);
    const Project backedUp = project;
    ASSERT_TRUE(QFile::copy(database, backup));
    auto store = std::make_unique<ProjectStore>(database);
    auto viewer = std::make_unique<DatabaseShell>(database);
    ASSERT_EQ(viewer->run(u"SELECT count(*) FROM project;"_s), u"1"_s);
    for (int round = 1; round <= 4; ++round)
        saveGrowing(*store, project, round);
    ASSERT_TRUE(QFile::rename(database, aside));
    ASSERT_TRUE(QFile::rename(backup, database));
    Project refusedProject = project;
    refusedProject.assets[0].annotation.rating = 3;
    // Copied whole, or the refusal would say the log stays as it is.
    ASSERT_EQ(
        Talvex::Test::errorOf([&] { store->save(refusedProject, u"human_annotation"_s); }), kMovedText + database);
    ASSERT_GT(QFileInfo(database + u"-wal"_s).size(), 0);
    viewer.reset();
    EXPECT_EQ(
        Talvex::Test::errorOf([&] { store->save(refusedProject, u"human_annotation"_s); }), kMovedText + database);
    EXPECT_EQ(QFileInfo(database + u"-wal"_s).size(), 0);
    const QString crashed = leftByACrash(database, path(u"crashed"_s));
    const Found found = openAndRead(crashed);
    EXPECT_EQ(found.integrity, u"ok"_s);
    EXPECT_EQ(found.projects, std::vector<Project> { backedUp });
    store.reset();
    const Found moved = openAndRead(aside);
    EXPECT_EQ(moved.integrity, u"ok"_s);
    EXPECT_EQ(moved.projects, std::vector<Project> { project });
}

namespace
{

// Where the database's folder lies in a test's private mount namespace.
enum class Volume {
    Tmpfs,
    // The top level of a btrfs, and a subvolume of it: each has a device of its own that `stat` reports, while the
    // system's list of locks names the device of the whole file system.
    BtrfsTopLevel,
    BtrfsSubvolume,
    // An overlayfs whose upper and lower layers lie on different file systems: `stat` reports a device for each layer.
    OverlayOnTwoFileSystems,
};
enum class Left { CopiedWhole, WithoutItsDatabase };
enum class Lock {
    // Another program holds a lock on a file of another file system that has the index's inode number.
    SameNumberElsewhere,
    // This process holds a lock on the index itself.
    OnTheIndexInThisProcess,
    // Another program holds a lock on a file with the index's inode number in another subvolume of the same btrfs.
    SameNumberInAnotherSubvolume,
};
// How the opening took the log left: as nobody's (dropped it, or set it aside), as a connection's (read it into the
// file, or refused to open); codes a child process returns.
enum Outcome { Alone = 10, Connected, Other, NoSameNumber, CannotMakeTheVolume };
struct LockCase {
    Left left;
    Lock lock;
    Outcome expected;
};

// Attaches the file `image` to a free loop device that goes again once nothing uses it, and mounts the btrfs on it at
// `mountPoint`; an empty text when mounted, else why not.
std::string mountBtrfs(const QByteArray &image, const QByteArray &mountPoint)
{
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0)
        return std::string("no loop devices here (/dev/loop-control: ") + std::strerror(errno) + ")";
    const int file = ::open(image.constData(), O_RDWR | O_CLOEXEC);
    std::string why = "no free loop device";
    // Another process may take the free device found before this one configures it.
    for (int attempt = 0; attempt < 20 && file >= 0; ++attempt) {
        const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
        if (number < 0) {
            why = std::string("no free loop device: ") + std::strerror(errno);
            break;
        }
        const QByteArray device = "/dev/loop" + QByteArray::number(number);
        const int loop = ::open(device.constData(), O_RDWR | O_CLOEXEC);
        if (loop < 0) {
            why = device.toStdString() + ": " + std::strerror(errno);
            break;
        }
        loop_config config {};
        config.fd = __u32(file);
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        if (::ioctl(loop, LOOP_CONFIGURE, &config) != 0) {
            const int error = errno;
            why = "cannot set up " + device.toStdString() + ": " + std::strerror(error);
            ::close(loop);
            if (error == EBUSY)
                continue;
            break;
        }
        // The device lets go of the file once its last user is gone: the mount, which goes with the namespace.
        const bool mounted = ::mount(device.constData(), mountPoint.constData(), "btrfs", 0, nullptr) == 0;
        why = mounted ? std::string() : std::string("cannot mount a btrfs: ") + std::strerror(errno);
        ::close(loop);
        break;
    }
    if (file >= 0)
        ::close(file);
    ::close(control);
    return why;
}

bool makeSubvolume(const QByteArray &parent, const char *name)
{
    const int folder = ::open(parent.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    btrfs_ioctl_vol_args args {};
    std::strncpy(args.name, name, BTRFS_PATH_NAME_MAX);
    const bool made = folder >= 0 && ::ioctl(folder, BTRFS_IOC_SUBVOL_CREATE, &args) == 0;
    if (folder >= 0)
        ::close(folder);
    return made;
}

// A file in `folder` numbered `inode`, made there among others from the first free number on; empty when the folder
// numbers its files past it.
QByteArray fileNumbered(const QByteArray &folder, ino_t inode)
{
    for (int file = 0; file < 10000; ++file) {
        const QByteArray made = folder + "/file" + QByteArray::number(file);
        const int fd = ::open(made.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        struct stat status {
        };
        const bool numbered = fd >= 0 && ::fstat(fd, &status) == 0;
        if (fd >= 0)
            ::close(fd);
        if (!numbered || status.st_ino > inode)
            return {};
        if (status.st_ino == inode)
            return made;
    }
    return {};
}

// Runs the case on the volume, in a private mount namespace of a child process, with its files in the folder `base`:
// what a crash left is put on the volume, the lock taken, and the database opened there. Returns the outcome; `why`
// says why a volume could not be made.
int openBesideALock(const QString &base, Volume volume, const LockCase &step, std::string &why)
{
    // What a crash left, made on the test's own folder.
    const QString original = base + u"/original/projects.sqlite"_s;
    Project project = shoot(u"session"_s, 20);
    makeDatabase(original, project);
    const Project backedUp = project;
    const QByteArray backup = contentOf(original);
    const QString left = base + u"/left/projects.sqlite"_s;
    {
        ProjectStore store(original);
        for (int round = 1; round <= 3; ++round)
            saveGrowing(store, project, round);
        if (step.left == Left::CopiedWhole) {
            DatabaseShell copier(original);
            const QStringList counts = copier.run(u"PRAGMA wal_checkpoint(PASSIVE);"_s).split(u'|');
            if (counts.size() != 3 || counts[1] != counts[2])
                return Other;
        }
        leftByACrash(original, QFileInfo(left).absolutePath());
    }
    // The file was moved away and a backup put in its place, or it was emptied.
    writeOver(left, step.left == Left::CopiedWhole ? backup : QByteArray());
    const QString top = base + u"/volume"_s;
    const QString elsewhere = base + u"/elsewhere"_s;
    const QString image = base + u"/btrfs.img"_s;
    const QString reason = base + u"/why.txt"_s;
    if (!QDir().mkpath(top) || !QDir().mkpath(elsewhere))
        return Other;
    const bool btrfs = volume == Volume::BtrfsTopLevel || volume == Volume::BtrfsSubvolume;
    if (btrfs) {
        // A file system made by its own tool, in a file of the test's.
        QString tool = QStandardPaths::findExecutable(u"mkfs.btrfs"_s);
        if (tool.isEmpty())
            tool = QStandardPaths::findExecutable(u"mkfs.btrfs"_s, { u"/usr/sbin"_s, u"/sbin"_s });
        if (tool.isEmpty()) {
            why = "mkfs.btrfs is not installed (Debian's btrfs-progs)";
            return CannotMakeTheVolume;
        }
        QFile sized(image);
        if (!sized.open(QIODevice::WriteOnly) || !sized.resize(qint64(256) << 20))
            return Other;
        sized.close();
        QProcess mkfs;
        mkfs.start(tool, { u"-q"_s, u"-K"_s, image });
        if (!mkfs.waitForFinished(Talvex::Test::kEventWaitMs) || mkfs.exitStatus() != QProcess::NormalExit
            || mkfs.exitCode() != 0) {
            why = "mkfs.btrfs failed: " + mkfs.readAllStandardError().toStdString();
            return CannotMakeTheVolume;
        }
    }
    const int code = Talvex::Test::runWithPrivateMount(top, [&]() -> int {
        const QByteArray encodedTop = QFile::encodeName(top);
        const auto cannot = [&](const std::string &text) {
            QFile out(reason);
            return out.open(QIODevice::WriteOnly) && out.write(text.c_str()) >= 0 ? int(CannotMakeTheVolume)
                                                                                  : int(Other);
        };
        QByteArray folder = encodedTop;
        if (btrfs) {
            folder = encodedTop + "/btrfs";
            if (::mkdir(folder.constData(), 0755) != 0)
                return 1;
            if (const std::string failed = mountBtrfs(QFile::encodeName(image), folder); !failed.empty())
                return cannot(failed);
            if (!makeSubvolume(folder, "other"))
                return cannot(std::string("cannot make a btrfs subvolume: ") + std::strerror(errno));
            if (volume == Volume::BtrfsSubvolume) {
                if (!makeSubvolume(folder, "sub"))
                    return cannot(std::string("cannot make a btrfs subvolume: ") + std::strerror(errno));
                folder += "/sub";
            }
        } else if (volume == Volume::OverlayOnTwoFileSystems) {
            // The lower layer on a tmpfs of its own, the upper one on the volume's.
            for (const char *sub : { "/lower", "/upper", "/work", "/merged" })
                if (::mkdir(QByteArray(encodedTop + sub).constData(), 0755) != 0)
                    return 1;
            if (::mount("talvex-lower", QByteArray(encodedTop + "/lower").constData(), "tmpfs", MS_NOSUID | MS_NODEV,
                    "size=8m")
                != 0)
                return 2;
            const QByteArray options = "lowerdir=" + encodedTop + "/lower,upperdir=" + encodedTop
                + "/upper,workdir=" + encodedTop + "/work,xino=off";
            folder = encodedTop + "/merged";
            if (::mount("talvex-overlay", folder.constData(), "overlay", 0, options.constData()) != 0)
                return cannot(std::string("cannot mount an overlayfs: ") + std::strerror(errno));
        }
        const QString database = QFile::decodeName(folder) + u"/projects.sqlite"_s;
        for (const QString &suffix : { u""_s, u"-wal"_s, u"-shm"_s })
            if (!QFile::copy(left + suffix, database + suffix))
                return 3;
        struct stat index {
        };
        if (::stat(QFile::encodeName(database + u"-shm"_s).constData(), &index) != 0)
            return 4;
        std::optional<Talvex::Test::HeldInChild> holder;
        int own = -1;
        if (step.lock == Lock::OnTheIndexInThisProcess) {
            own = ::open(QFile::encodeName(database + u"-shm"_s).constData(), O_RDWR | O_CLOEXEC);
            if (!holdConnectedByte(own))
                return 5;
        } else {
            QByteArray numbered;
            if (step.lock == Lock::SameNumberElsewhere) {
                // A file system of its own, whose files are numbered from the start as the volume's were.
                const QByteArray encoded = QFile::encodeName(elsewhere);
                if (::mount("talvex-test", encoded.constData(), "tmpfs", MS_NOSUID | MS_NODEV, "size=8m") != 0)
                    return 6;
                numbered = fileNumbered(encoded, index.st_ino);
            } else {
                numbered = fileNumbered(QFile::encodeName(top) + "/btrfs/other", index.st_ino);
            }
            if (numbered.isEmpty())
                return NoSameNumber;
            holder.emplace([&] { return holdConnectedByte(::open(numbered.constData(), O_RDWR | O_CLOEXEC)); });
            if (!holder->holding())
                return 7;
        }
        Outcome outcome = Other;
        if (step.left == Left::CopiedWhole) {
            try {
                const std::vector<Project> read = ProjectStore(database).projects(true);
                if (read == std::vector<Project> { backedUp })
                    outcome = Alone;
                else if (read == std::vector<Project> { project })
                    outcome = Connected;
            } catch (const std::exception &) {
            }
        } else {
            QString notice;
            const QString refused = Talvex::Test::errorOf([&] { notice = ProjectStore(database).openingNotice(); });
            if (refused == Talvex::Test::kNoError && notice.startsWith(kLogWithoutDatabaseText))
                outcome = Alone;
            else if (refused == kLogWithoutDatabaseSharedText + database + u"-wal"_s)
                outcome = Connected;
        }
        if (own >= 0)
            ::close(own);
        return outcome;
    });
    if (code == CannotMakeTheVolume)
        why = contentOf(reason).toStdString();
    return code;
}

const char *nameOf(Volume volume)
{
    switch (volume) {
    case Volume::Tmpfs:
        return "tmpfs";
    case Volume::BtrfsTopLevel:
        return "btrfs top level";
    case Volume::BtrfsSubvolume:
        return "btrfs subvolume";
    case Volume::OverlayOnTwoFileSystems:
        return "overlayfs on two file systems";
    }
    return "";
}

// Runs the cases on the volume, each in a folder of its own in `base`; why they could not be run, or nullopt when they
// ran.
std::optional<std::string> openBesideLocks(const QString &base, Volume volume, std::initializer_list<LockCase> cases)
{
    int index = 0;
    for (const LockCase &step : cases) {
        SCOPED_TRACE(std::string(nameOf(volume)) + ", left " + std::to_string(int(step.left)) + ", lock "
            + std::to_string(int(step.lock)));
        std::string why;
        const int code = openBesideALock(base + u'/' + QString::number(index++), volume, step, why);
        if (code == CannotMakeTheVolume)
            return "cannot make a " + std::string(nameOf(volume)) + " here: " + why;
        if (code == NoSameNumber)
            return "this system's tmpfs does not number the files of each mount from the start, so no file elsewhere "
                   "has the index's number";
        EXPECT_EQ(code, step.expected);
    }
    return std::nullopt;
}

} // namespace

// Another program holds a lock on a file of another file system that has the same inode number as the log's index
// (two tmpfs number their files alike, and two partitions can): that is no connection to the database. The opening
// still drops a log left copied whole, so that the backup put at the path is read as it is, and still sets aside a log
// left without its database. A lock this process holds on the index itself still counts as a connection.
TEST_F(ProjectStoreSharedLogTest, ALockOnAFileWithTheSameNumberElsewhereIsNoConnection)
{
    TALVEX_SKIP_WITHOUT_PRIVATE_MOUNT();
    if (const std::optional<std::string> reason = DatabaseShell::unavailable())
        GTEST_SKIP() << *reason;
    if (const std::optional<std::string> reason = openBesideLocks(root(), Volume::Tmpfs,
            {
                { Left::CopiedWhole, Lock::SameNumberElsewhere, Alone },
                { Left::WithoutItsDatabase, Lock::SameNumberElsewhere, Alone },
                { Left::CopiedWhole, Lock::OnTheIndexInThisProcess, Connected },
                { Left::WithoutItsDatabase, Lock::OnTheIndexInThisProcess, Connected },
            }))
        GTEST_SKIP() << *reason;
}

// The same where `stat` reports another device for the index than the system's list of locks names it by: a btrfs,
// whose top level and each subvolume have a device of their own, and an overlayfs whose layers lie on different file
// systems. The list names the device of the index's mount. The subvolumes of one btrfs number their files alike and
// the list names them all by that one device: there a lock on a file of another subvolume with the index's number
// still keeps the log.
TEST_F(ProjectStoreSharedLogTest, OnABtrfsTheListOfLocksIsReadByTheDeviceOfTheMount)
{
    TALVEX_SKIP_WITHOUT_PRIVATE_MOUNT();
    if (const std::optional<std::string> reason = DatabaseShell::unavailable())
        GTEST_SKIP() << *reason;
    for (const Volume volume : { Volume::BtrfsTopLevel, Volume::BtrfsSubvolume }) {
        if (const std::optional<std::string> reason
            = openBesideLocks(root() + u'/' + QString::number(int(volume)), volume,
                {
                    { Left::CopiedWhole, Lock::SameNumberElsewhere, Alone },
                    { Left::WithoutItsDatabase, Lock::SameNumberElsewhere, Alone },
                    { Left::WithoutItsDatabase, Lock::OnTheIndexInThisProcess, Connected },
                    { Left::WithoutItsDatabase, Lock::SameNumberInAnotherSubvolume, Connected },
                }))
            GTEST_SKIP() << *reason;
    }
}

TEST_F(ProjectStoreSharedLogTest, OnAnOverlayOnTwoFileSystemsTheListOfLocksIsReadByTheDeviceOfTheMount)
{
    TALVEX_SKIP_WITHOUT_PRIVATE_MOUNT();
    if (const std::optional<std::string> reason = DatabaseShell::unavailable())
        GTEST_SKIP() << *reason;
    if (const std::optional<std::string> reason = openBesideLocks(root(), Volume::OverlayOnTwoFileSystems,
            {
                { Left::CopiedWhole, Lock::SameNumberElsewhere, Alone },
                { Left::WithoutItsDatabase, Lock::SameNumberElsewhere, Alone },
                { Left::WithoutItsDatabase, Lock::OnTheIndexInThisProcess, Connected },
            }))
        GTEST_SKIP() << *reason;
}
