// The project database on a disk that fails under it, or that cannot be written: what a save reports is what the
// database holds at the next start.
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "DatabaseShell.h"
#include "FailingDisk.h"
#include "ProjectStore.h"
#include "TestSupport.h"

using namespace Qt::Literals::StringLiterals;
using namespace Talvex;
using Talvex::Test::FailingDisk;

namespace
{

const QString kIoAdvice = u"读写项目数据库时出错。请检查磁盘或存储设备是否仍然连接、可用，然后再试："_s;
const QString kReadOnlyAdvice = u"项目数据库无法写入。请检查该文件及其所在文件夹的写入权限，或磁盘是否为只读："_s;
const QString kUnknownAdvice
    = u"磁盘在保存时报告了错误，之后也无法重新读取项目数据库，本次更改可能已经保存，也可能没有。"
      u"请检查磁盘或存储设备是否仍然连接、可用，然后再试："_s;

Project projectWithAssets(int count)
{
    Project project { .name = u"婚礼"_s };
    for (int i = 0; i < count; ++i)
        project.assets.push_back(Asset { .path = u"/shoot/IMG_%1.JPG"_s.arg(i), .kind = MediaKind::Photo });
    return project;
}

// The audit events stored in the database at `path`, oldest first, read by a connection of the test's own.
QStringList auditEvents(const QString &path)
{
    QStringList events;
    sqlite3 *db = nullptr;
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK
        && sqlite3_prepare_v2(db, "SELECT event FROM audit ORDER BY id", -1, &statement, nullptr) == SQLITE_OK)
        while (sqlite3_step(statement) == SQLITE_ROW)
            events.append(QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(statement, 0))));
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return events;
}

// What a save threw: its message, and whether it said the outcome is unknown.
struct Thrown {
    QString message = Talvex::Test::kNoError;
    bool unknown = false;
};
template <typename Call> Thrown thrownBy(Call &&call)
{
    Thrown thrown;
    try {
        call();
    } catch (const SaveOutcomeUnknown &error) {
        thrown = { error.message(), true };
    } catch (const TalvexError &error) {
        thrown = { error.message(), false };
    }
    return thrown;
}

// Why a file in `folder` made immutable would still take writes through a descriptor opened before the flag was set,
// as a file on tmpfs does (ext4 refuses them), or nullopt when the flag refuses them or cannot be set here.
std::optional<std::string> immutableFileTakesWritesOpenedBefore(const QString &folder)
{
    const QString probe = folder + u"/immutable-probe"_s;
    const int file = ::open(QFile::encodeName(probe).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file < 0)
        return "cannot make a file to try the immutable flag on: " + std::string(std::strerror(errno));
    bool written = false;
    {
        const Talvex::Test::ImmutableFlag flag(probe);
        written = flag.isSet() && ::write(file, "x", 1) == 1;
    }
    ::close(file);
    QFile::remove(probe);
    if (!written)
        return std::nullopt;
    return "a file made immutable here still takes writes through a descriptor opened before (as on tmpfs), so the "
           "log the store has open would not refuse the save";
}

class ProjectStoreDiskTest : public Talvex::Test::TempDirTest
{
protected:
    // Some of its tests act as the user 65534, who must reach the folder.
    ProjectStoreDiskTest()
        : TempDirTest(Reach::UnprivilegedUser)
    {
    }

    QString databasePath() const { return path(u"support/projects.sqlite"_s); }
};

} // namespace

// A commit the disk fails (the log's flush refused, or its writing) leaves the outcome to what the log holds: the
// change is reported stored exactly when the next start finds it, after the process is killed as after a close made
// while the disk still fails, and nothing reported refused comes back. When the database cannot be read again to
// find out, the save says that it may or may not be stored.
TEST_F(ProjectStoreDiskTest, WhatACommitTheDiskFailedReportsIsWhatTheNextStartFinds)
{
    struct Case {
        const char *name;
        FailingDisk::Call call;
        // Whether the save stores the whole project or only its time and audit row (nothing else changed).
        bool touchOnly;
        // Whether the database can be opened again right after the failure.
        bool reopens;
        bool reportedStored;
    };
    const Case cases[] = {
        { "the log's flush fails", FailingDisk::Call::Sync, false, true, true },
        { "the log's flush fails, nothing but the time saved", FailingDisk::Call::Sync, true, true, true },
        { "the log's writing fails", FailingDisk::Call::Write, false, true, false },
        { "the log's writing fails, nothing but the time saved", FailingDisk::Call::Write, true, true, false },
        { "the log's flush fails and the database cannot be opened again", FailingDisk::Call::Sync, false, false,
            false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(Talvex::Test::removeTree(QFile::encodeName(path(u"support"_s))));
        ASSERT_TRUE(Talvex::Test::removeTree(QFile::encodeName(path(u"killed"_s))));
        const Project original = projectWithAssets(3);
        {
            ProjectStore store(databasePath());
            store.save(original, u"import"_s);
        }
        FailingDisk disk;
        auto store = std::make_unique<ProjectStore>(databasePath());
        ASSERT_EQ(store->projects(true), std::vector<Project> { original });
        // A session that has saved before: the log is under way (a fresh log is flushed before its first page).
        store->save(original, u"opened"_s);
        Project changed = original;
        changed.assets[1].annotation.rating = 4;
        changed.assets[1].annotation.note = u"留"_s;
        const Project &saved = c.touchOnly ? original : changed;

        disk.fail(c.call, "-wal");
        if (!c.reopens)
            disk.fail(FailingDisk::Call::Open, "projects.sqlite");
        const Thrown thrown = thrownBy([&] { store->save(saved, u"probe"_s, c.touchOnly ? &original : nullptr); });
        ASSERT_GT(disk.failures(), 0);
        if (c.reportedStored) {
            EXPECT_EQ(thrown.message, Talvex::Test::kNoError) << thrown.message.toStdString();
        } else if (c.reopens) {
            EXPECT_FALSE(thrown.unknown);
            EXPECT_EQ(thrown.message, kIoAdvice + databasePath() + u"（disk I/O error）"_s);
        } else {
            EXPECT_TRUE(thrown.unknown);
            EXPECT_TRUE(thrown.message.startsWith(kUnknownAdvice + databasePath() + u"（"_s + kIoAdvice))
                << thrown.message.toStdString();
        }

        // Killed now: the files as they are on the disk, opened by the next start.
        ASSERT_TRUE(QDir().mkpath(path(u"killed"_s)));
        for (const QString &suffix : { u""_s, u"-wal"_s }) {
            if (QFileInfo::exists(databasePath() + suffix)) {
                ASSERT_TRUE(QFile::copy(databasePath() + suffix, path(u"killed/projects.sqlite"_s) + suffix));
            }
        }
        // Or closed while the disk still fails.
        disk.fail(FailingDisk::Call::Sync, "");
        store.reset();
        disk.heal();

        for (const QString &next : { path(u"killed/projects.sqlite"_s), databasePath() }) {
            SCOPED_TRACE(next.toStdString());
            const bool found = auditEvents(next).contains(u"probe"_s);
            const std::vector<Project> listed = ProjectStore(next).projects(true);
            ASSERT_EQ(listed.size(), 1u);
            if (c.reopens) {
                EXPECT_EQ(found, c.reportedStored);
                EXPECT_EQ(listed[0], found ? saved : original);
            } else {
                // Either may be true, which is what the save said; the project is one or the other, whole.
                EXPECT_TRUE(listed[0] == (found ? saved : original));
            }
        }
    }
}

// A commit the disk fails while another program keeps the database open: the new connection that reads the database
// again reads through that program's index of the log, which never took the commit in, so not finding the change there
// proves nothing; the save says its outcome is unknown. Whatever the next start finds is one project or the other,
// whole.
TEST_F(ProjectStoreDiskTest, ACommitTheDiskFailedWhileAnotherProgramHoldsTheDatabaseHasAnUnknownOutcome)
{
    if (const std::optional<std::string> reason = Talvex::Test::DatabaseShell::unavailable())
        GTEST_SKIP() << *reason;
    const Project original = projectWithAssets(3);
    {
        ProjectStore store(databasePath());
        store.save(original, u"import"_s);
    }
    Project changed = original;
    changed.assets[2].annotation.rating = 5;
    {
        FailingDisk disk;
        ProjectStore store(databasePath());
        store.save(original, u"opened"_s);
        Talvex::Test::DatabaseShell shell(databasePath());
        ASSERT_EQ(shell.run(u"SELECT count(*) FROM project;"_s), u"1"_s);
        disk.fail(FailingDisk::Call::Sync, "-wal");
        const Thrown thrown = thrownBy([&] { store.save(changed, u"probe"_s); });
        ASSERT_GT(disk.failures(), 0);
        EXPECT_TRUE(thrown.unknown) << thrown.message.toStdString();
        EXPECT_TRUE(thrown.message.startsWith(kUnknownAdvice + databasePath() + u"（"_s + kIoAdvice))
            << thrown.message.toStdString();
        disk.heal();
    }
    const std::vector<Project> listed = ProjectStore(databasePath()).projects(true);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(listed[0] == original || listed[0] == changed);
}

// The store that could not open its database again after a failed commit opens it at the next save and goes on.
TEST_F(ProjectStoreDiskTest, AStoreThatLostItsConnectionOpensItAgainAtTheNextSave)
{
    const Project original = projectWithAssets(2);
    FailingDisk disk;
    ProjectStore store(databasePath());
    store.save(original, u"import"_s);
    Project changed = original;
    changed.assets[0].annotation.rating = 5;
    disk.fail(FailingDisk::Call::Write, "-wal");
    disk.fail(FailingDisk::Call::Open, "projects.sqlite");
    EXPECT_TRUE(thrownBy([&] { store.save(changed, u"lost"_s); }).unknown);
    EXPECT_EQ(Talvex::Test::errorOf([&] { store.save(changed, u"still"_s); }), u"项目数据库无法打开"_s);
    disk.heal();
    store.save(changed, u"human_annotation"_s);
    EXPECT_EQ(store.projects(true), std::vector<Project> { changed });
    EXPECT_EQ(auditEvents(databasePath()).constLast(), u"human_annotation"_s);
}

// A write the disk refuses after the database opened, whose failure carries no error number of the system: the file,
// its log and its folder are looked at to tell a database that cannot be written from a disk that fails.
TEST_F(ProjectStoreDiskTest, ARefusedWriteIsToldFromTheFileAndItsFileSystem)
{
    enum class Condition { Writable, Immutable, ReadOnlyMount };
    struct Case {
        const char *name;
        Condition condition;
        const QString &advice;
    };
    const Case cases[] = {
        { "a disk that fails", Condition::Writable, kIoAdvice },
        { "an immutable database file", Condition::Immutable, kReadOnlyAdvice },
        { "the folder seen through a read-only mount", Condition::ReadOnlyMount, kReadOnlyAdvice },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString volume = path(u"volume"_s);
        ASSERT_TRUE(Talvex::Test::removeTree(QFile::encodeName(volume)));
        ASSERT_TRUE(QDir().mkpath(volume));
        const QString database = volume + u"/support/projects.sqlite"_s;
        const QString report = path(u"report.txt"_s);
        QFile::remove(report);
        // Saves once, makes the condition, and has the log's writing fail with no error number.
        const auto probe = [&]() -> int {
            FailingDisk disk;
            ProjectStore store(database);
            Project project = projectWithAssets(2);
            store.save(project, u"import"_s);
            const QByteArray folder = QFile::encodeName(QFileInfo(database).absolutePath());
            std::optional<Talvex::Test::ImmutableFlag> immutable;
            if (c.condition == Condition::Immutable && !immutable.emplace(database).isSet())
                return 20;
            if (c.condition == Condition::ReadOnlyMount
                && (::mount(folder.constData(), folder.constData(), nullptr, MS_BIND, nullptr) != 0
                    || ::mount(nullptr, folder.constData(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0))
                return 21;
            disk.fail(FailingDisk::Call::Write, "-wal", 0);
            project.assets[0].annotation.rating = 3;
            const QString message = Talvex::Test::errorOf([&] { store.save(project, u"human_annotation"_s); });
            immutable.reset();
            QFile out(report);
            return out.open(QIODevice::WriteOnly) && out.write(message.toUtf8()) >= 0 ? 0 : 22;
        };
        if (c.condition == Condition::ReadOnlyMount) {
            if (Talvex::Test::privateMountUnavailable()) {
                std::cout << "[  SKIPPED ] " << c.name << ": " << *Talvex::Test::privateMountUnavailable() << '\n';
                continue;
            }
            ASSERT_EQ(Talvex::Test::runWithPrivateMount(volume, probe), 0);
        } else {
            const int code = probe();
            if (code == 20) {
                std::cout << "[  SKIPPED ] " << c.name << ": this process cannot make a file immutable here\n";
                continue;
            }
            ASSERT_EQ(code, 0);
        }
        QFile in(report);
        ASSERT_TRUE(in.open(QIODevice::ReadOnly));
        EXPECT_EQ(QString::fromUtf8(in.readAll()), c.advice + database + u"（disk I/O error）"_s);
    }
}

// A database the store could open only for reading (the database library's fallback when the file cannot be
// written) takes the next save once the permission is mended, without a new start.
TEST_F(ProjectStoreDiskTest, ADatabaseOpenedReadOnlyIsWrittenOnceItsPermissionIsMended)
{
    TALVEX_SKIP_WITHOUT_USER_SWITCH();
    const QString folder = path(u"support"_s);
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_EQ(::chmod(QFile::encodeName(root()).constData(), 0755), 0);
    ASSERT_EQ(
        ::chown(QFile::encodeName(folder).constData(), Talvex::Test::kUnprivilegedUid, Talvex::Test::kUnprivilegedUid),
        0);
    const QByteArray database = QFile::encodeName(databasePath());
    const QString report = folder + u"/report.txt"_s;
    const int code = Talvex::Test::runUnprivileged([&] {
        const Project project = projectWithAssets(2);
        {
            ProjectStore store(databasePath());
            store.save(project, u"import"_s);
        }
        if (::chmod(database.constData(), 0444) != 0)
            return 30;
        ProjectStore store(databasePath());
        Project changed = project;
        changed.assets[0].annotation.rating = 2;
        const QString refused = Talvex::Test::errorOf([&] { store.save(changed, u"human_annotation"_s); });
        if (::chmod(database.constData(), 0644) != 0)
            return 31;
        const QString mended = Talvex::Test::errorOf([&] { store.save(changed, u"human_annotation"_s); });
        const bool stored = store.projects(true) == std::vector<Project> { changed };
        QFile out(report);
        const QString text = refused + u"\n"_s + mended + u"\n"_s + (stored ? u"stored"_s : u"not stored"_s);
        return out.open(QIODevice::WriteOnly) && out.write(text.toUtf8()) >= 0 ? 0 : 32;
    });
    ASSERT_EQ(code, 0);
    QFile in(report);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(in.readAll()),
        kReadOnlyAdvice + databasePath() + u"（项目保存失败：attempt to write a readonly database）\n"_s
            + Talvex::Test::kNoError + u"\nstored"_s);
}

// A log that could not be written for a moment (made immutable while the store runs, or left read-only by a crash and
// its permission given back) takes saves again as soon as it can be written: the connection that opened it read-only
// is opened anew, without a new start.
TEST_F(ProjectStoreDiskTest, ALogThatCouldNotBeWrittenTakesSavesAgainOnceMended)
{
    // The log made immutable for a moment while the store runs (root, on a file system that has the flag and refuses
    // writes through the log the store has open).
    ASSERT_TRUE(QDir().mkpath(path(u"immutable"_s)));
    if (const std::optional<std::string> reason = immutableFileTakesWritesOpenedBefore(path(u"immutable"_s))) {
        std::cout << "[  SKIPPED ] immutable log: " << *reason << '\n';
    } else {
        const QString database = path(u"immutable/projects.sqlite"_s);
        Project project = projectWithAssets(3);
        ProjectStore store(database);
        store.save(project, u"import"_s);
        project.assets[0].annotation.rating = 1;
        store.save(project, u"human_annotation"_s);
        std::optional<Talvex::Test::ImmutableFlag> immutable;
        immutable.emplace(database + u"-wal"_s);
        if (!immutable->isSet()) {
            std::cout << "[  SKIPPED ] immutable log: this process cannot make a file immutable here ("
                      << std::strerror(immutable->error()) << ")\n";
        } else {
            Project refused = project;
            refused.assets[1].annotation.rating = 2;
            const QString during = Talvex::Test::errorOf([&] { store.save(refused, u"human_annotation"_s); });
            ASSERT_TRUE(immutable->clear());
            EXPECT_NE(during, Talvex::Test::kNoError);
            project.assets[2].annotation.rating = 3;
            EXPECT_EQ(
                Talvex::Test::errorOf([&] { store.save(project, u"human_annotation"_s); }), Talvex::Test::kNoError);
            EXPECT_EQ(store.projects(true), std::vector<Project> { project });
        }
    }
    // The log left read-only by a crash, the user's own: the first save gives it the database's permission back.
    TALVEX_SKIP_WITHOUT_USER_SWITCH();
    const QString folder = path(u"crashed"_s);
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_EQ(::chmod(QFile::encodeName(root()).constData(), 0755), 0);
    ASSERT_EQ(
        ::chown(QFile::encodeName(folder).constData(), Talvex::Test::kUnprivilegedUid, Talvex::Test::kUnprivilegedUid),
        0);
    const QString database = folder + u"/projects.sqlite"_s;
    const QString report = folder + u"/report.txt"_s;
    const int code = Talvex::Test::runUnprivileged([&] {
        Project project = projectWithAssets(2);
        {
            ProjectStore crashed(database);
            crashed.save(project, u"import"_s);
            // What a process killed now leaves: its log, which a copy keeps beside the database once it is gone.
            if (!QFile::copy(database + u"-wal"_s, database + u".log"_s))
                return 40;
        }
        if (!QFile::rename(database + u".log"_s, database + u"-wal"_s)
            || ::chmod(QFile::encodeName(database + u"-wal"_s).constData(), 0444) != 0)
            return 41;
        ProjectStore store(database);
        project.assets[1].annotation.rating = 4;
        const QString outcome = Talvex::Test::errorOf([&] { store.save(project, u"human_annotation"_s); });
        const bool stored = store.projects(true) == std::vector<Project> { project };
        QFile out(report);
        const QString text = outcome + (stored ? u" stored"_s : u" not stored"_s);
        return out.open(QIODevice::WriteOnly) && out.write(text.toUtf8()) >= 0 ? 0 : 42;
    });
    ASSERT_EQ(code, 0);
    QFile in(report);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(in.readAll()), Talvex::Test::kNoError + u" stored"_s);
}
