#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLockFile>
#include <QScopeGuard>
#include <QStandardPaths>

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "AppModelTestSupport.h"
#include "FileOrganizer.h"
#include "FileWorkTestSupport.h"
#include "ModelTestHelpers.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex::Test
{
namespace
{

class StartupTest : public ModelTest
{
protected:
    // Some of its tests act as the user 65534, who must reach the folder.
    StartupTest()
        : ModelTest(Reach::UnprivilegedUser)
    {
    }
};

// Puts other bytes in place of a stored project's payload, behind the store's back.
void replacePayload(const QString &database, const QString &projectID, const QByteArray &payload)
{
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(database.toUtf8().constData(), &db), SQLITE_OK);
    sqlite3_stmt *statement = nullptr;
    sqlite3_prepare_v2(db, "UPDATE project SET payload=? WHERE id=?", -1, &statement, nullptr);
    sqlite3_bind_blob(statement, 1, payload.constData(), int(payload.size()), SQLITE_STATIC);
    const QByteArray id = projectID.toUtf8();
    sqlite3_bind_text(statement, 2, id.constData(), -1, SQLITE_STATIC);
    EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE);
    sqlite3_finalize(statement);
    sqlite3_close(db);
}

TEST_F(StartupTest, FirstStartCreatesTheDatabaseAndStoresOnlyTheTwoSwitches)
{
    AppModel &app = startModel();
    EXPECT_TRUE(QFileInfo::exists(database()));
    EXPECT_NE(app.store(), nullptr);
    EXPECT_FALSE(app.error().has_value());
    EXPECT_EQ(app.page(), WorkspacePage::Workbench);
    EXPECT_FALSE(app.project().has_value());
    EXPECT_TRUE(app.recent().empty());
    EXPECT_TRUE(app.removedWork().empty());
    EXPECT_EQ(app.sort(), u"文件名"_s);
    EXPECT_EQ(app.screeningFilter(), u"全部"_s);
    EXPECT_EQ(app.comparison(), 1);
    EXPECT_EQ(app.activity(), u"本地就绪"_s);
    EXPECT_EQ(app.ratingWriteStatus(), u"评星后自动写入原位元数据"_s);
    EXPECT_EQ(app.finderTagStatus(), u"颜色标签同步 Finder"_s);
    EXPECT_TRUE(app.showSidebar() && app.showInspector() && app.showFilmstrip() && app.autoWriteRatings());
    EXPECT_EQ(app.screeningSettings(), PhotoScreening::Settings {});
    EXPECT_FALSE(app.screeningRequest().isEmpty());
    EXPECT_NE(app.screeningRequest(), app.groupingRequest());

    settings().sync();
    EXPECT_EQ(settings().value(u"showSidebar"_s).toString(), u"true"_s);
    EXPECT_EQ(settings().value(u"autoWriteRatings"_s).toString(), u"true"_s);
    EXPECT_FALSE(settings().contains(u"screeningSettings"_s));
}

TEST_F(StartupTest, StoredSettingsRoundTripThroughAnIniFile)
{
    {
        AppModel &app = startModel();
        app.setShowSidebar(false);
        app.setAutoWriteRatings(false);
        PhotoScreening::Settings changed;
        changed.blink = false;
        changed.blurThreshold = 20;
        app.setScreeningSettings(changed);
        closeModel();
    }
    settings().sync();
    AppModel &app = startModel();
    EXPECT_FALSE(app.showSidebar());
    EXPECT_FALSE(app.autoWriteRatings());
    EXPECT_FALSE(app.screeningSettings().blink);
    EXPECT_EQ(app.screeningSettings().blurThreshold, 20);
}

TEST_F(StartupTest, UnreadableStoredSettingsFallBackToTheirDefaults)
{
    settings().setValue(u"showSidebar"_s, u"maybe"_s);
    // Lacks "duplicateDistance".
    const QByteArray partial = R"({"exposure":true,"blur":true,"blink":false,"duplicates":true,"brightArea":0.3,)"
                               R"("darkArea":0.5,"blurThreshold":12,"eyeThreshold":0.12})";
    settings().setValue(u"screeningSettings"_s, partial);
    AppModel &app = startModel();
    EXPECT_TRUE(app.showSidebar());
    EXPECT_EQ(app.screeningSettings(), PhotoScreening::Settings {});
    EXPECT_FALSE(app.error().has_value());
    settings().sync();
    EXPECT_EQ(settings().value(u"showSidebar"_s).toString(), u"true"_s);
    EXPECT_EQ(settings().value(u"screeningSettings"_s).toByteArray(), partial);
}

TEST_F(StartupTest, SettingAnUnchangedValueStillStoresIt)
{
    AppModel &app = startModel();
    settings().remove(u"showSidebar"_s);
    app.setShowSidebar(true);
    EXPECT_EQ(settings().value(u"showSidebar"_s).toBool(), true);
    app.setScreeningSettings(app.screeningSettings());
    EXPECT_TRUE(settings().contains(u"screeningSettings"_s));
}

TEST_F(StartupTest, ReopensTheLastProjectOnlyWhenItIsRecent)
{
    const Project open = makeProject(u"open"_s, { makeAsset(u"/s/a.jpg"_s) });
    Project archived = makeProject(u"archived"_s, {});
    archived.archivedAt = now();
    storeProject(open);
    storeProject(archived);

    settings().setValue(u"lastProject"_s, open.id);
    AppModel &first = startModel();
    ASSERT_TRUE(first.project().has_value());
    EXPECT_EQ(first.project()->id, open.id);
    ASSERT_EQ(first.recent().size(), 1u);
    ASSERT_EQ(first.removedWork().size(), 1u);
    EXPECT_EQ(first.removedWork().front().id, archived.id);

    settings().setValue(u"lastProject"_s, archived.id);
    AppModel &second = startModel();
    EXPECT_FALSE(second.project().has_value());
    EXPECT_FALSE(second.error().has_value());
}

TEST_F(StartupTest, AnUndecodableProjectHidesOnlyItselfAndStaysInTheDatabase)
{
    const Project good = makeProject(u"good"_s, { makeAsset(u"/s/a.jpg"_s) });
    const Project bad = makeProject(u"bad"_s, {});
    storeProject(good);
    storeProject(bad);
    const QByteArray broken = R"({"id":"broken"})";
    replacePayload(database(), bad.id, broken);
    settings().setValue(u"lastProject"_s, good.id);

    AppModel &app = startModel();
    ASSERT_EQ(app.recent().size(), 1u);
    EXPECT_EQ(app.recent().front().id, good.id);
    ASSERT_TRUE(app.project().has_value());
    EXPECT_EQ(app.error(), u"有 1 个工作项目的记录无法读取，已在数据库中原样保留；其余工作项目照常列出。"_s);

    // Removing the readable project still works, and the broken row is never rewritten.
    EXPECT_TRUE(app.removeRecentWork({ good.id }));
    EXPECT_EQ(app.removedWork().size(), 1u);
    closeModel();
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(database().toUtf8().constData(), &db), SQLITE_OK);
    sqlite3_stmt *statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT payload FROM project WHERE id=?", -1, &statement, nullptr);
    const QByteArray id = bad.id.toUtf8();
    sqlite3_bind_text(statement, 1, id.constData(), -1, SQLITE_STATIC);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_EQ(
        QByteArray(static_cast<const char *>(sqlite3_column_blob(statement, 0)), sqlite3_column_bytes(statement, 0)),
        broken);
    sqlite3_finalize(statement);
    sqlite3_close(db);
}

TEST_F(StartupTest, AnArchivedProjectThatCannotBeDecodedLeavesTheRecentListFilled)
{
    const Project recent = makeProject(u"recent"_s, { makeAsset(u"/s/a.jpg"_s) });
    Project archived = makeProject(u"archived"_s, { makeAsset(u"/s/b.jpg"_s) });
    archived.archivedAt = now();
    Project readable = makeProject(u"readable"_s, {});
    readable.archivedAt = now();
    storeProject(recent);
    storeProject(archived);
    storeProject(readable);
    // The archived project's payload keeps its archiving stamp but is no project any more.
    replacePayload(database(), archived.id, R"({"archivedAt":1,"assets":"none"})");
    settings().setValue(u"lastProject"_s, recent.id);

    AppModel &app = startModel();
    ASSERT_EQ(app.recent().size(), 1u);
    EXPECT_EQ(app.recent().front().id, recent.id);
    ASSERT_EQ(app.removedWork().size(), 1u);
    EXPECT_EQ(app.removedWork().front().id, readable.id);
    ASSERT_TRUE(app.project().has_value());
    EXPECT_EQ(app.project()->id, recent.id);
    EXPECT_EQ(app.error(), u"有 1 个工作项目的记录无法读取，已在数据库中原样保留；其余工作项目照常列出。"_s);
}

TEST_F(StartupTest, UnreadableLibraryAndOutboxesAreReportedAndLeftByteIdentical)
{
    struct Case {
        const char *file;
        QByteArray content;
        QString prefix;
    };
    const Case cases[] = {
        { "naming-templates.json", "{not json", u"模板库读取失败，原文件已保留："_s },
        { "RatingOutbox.json", R"([{"id":"x"}])", u"评级待写入记录读取失败，原文件已保留："_s },
        { "FinderTagOutbox.json", R"({"jobs":[]})", u"Finder 标签待同步记录读取失败，已停止写入："_s },
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.file);
        const QString file = writeFile(u"support/"_s + QString::fromLatin1(item.file), item.content);
        AppModel &app = startModel();
        ASSERT_TRUE(app.error().has_value());
        EXPECT_TRUE(app.error()->startsWith(item.prefix)) << app.error()->toStdString();
        EXPECT_GT(app.error()->size(), item.prefix.size());
        // Rating a photo afterwards must not write over the unreadable files either.
        const Project project = makeProject(u"p"_s, { makeAsset(u"/s/a.jpg"_s) });
        app.open(project);
        app.rateSelected(3);
        closeModel();
        QFile read(file);
        ASSERT_TRUE(read.open(QIODevice::ReadOnly));
        EXPECT_EQ(read.readAll(), item.content);
        QFile::remove(file);
    }
}

TEST_F(StartupTest, ReadsBothOutboxesKeepingTheLaterJobOfAKey)
{
    const Asset asset = makeAsset(u"/s/a.jpg"_s);
    RatingWriteJob first { newIdentifier(), u"P"_s, asset };
    RatingWriteJob second = first;
    second.id = newIdentifier();
    second.asset.annotation.rating = 4;
    const nlohmann::json jobs = nlohmann::json::array({ toJson(first), toJson(second) });
    writeFile(u"support/RatingOutbox.json"_s, QByteArray::fromStdString(jobs.dump()));
    const FinderTagJob tag = FinderTagJob::make(u"P"_s, asset);
    writeFile(
        u"support/FinderTagOutbox.json"_s, QByteArray::fromStdString(nlohmann::json::array({ toJson(tag) }).dump()));

    AppModel &app = startModel();
    EXPECT_FALSE(app.error().has_value());
    ASSERT_EQ(app.ratingOutbox().size(), 1u);
    EXPECT_EQ(app.ratingOutbox().begin()->second.id, second.id);
    EXPECT_EQ(app.pendingRatingCount(), 1);
    EXPECT_EQ(app.finderTagOutbox().size(), 1u);
    EXPECT_EQ(app.pendingFinderTagCount(), 1);
    EXPECT_TRUE(app.ratingOutboxReadable());
    EXPECT_TRUE(app.finderTagOutboxReadable());
}

TEST_F(StartupTest, ADatabaseThatCannotBeOpenedLeavesTheModelWithoutAStore)
{
    // A folder where the database file should be.
    QDir().mkpath(database());
    AppModel &app = startModel();
    EXPECT_EQ(app.store(), nullptr);
    EXPECT_EQ(app.error(), u"项目数据库无法打开"_s);
    app.open(makeProject(u"p"_s, { makeAsset(u"/s/a.jpg"_s) }));
    EXPECT_FALSE(app.save(u"import"_s));
    EXPECT_EQ(app.error(), u"保存失败：数据库不可用，标注尚未保存。请先处理存储错误。"_s);
}

TEST_F(StartupTest, ASecondInstanceOnTheSameFolderIsRefusedAndTouchesNothing)
{
    AppModel &first = startModel();
    EXPECT_FALSE(first.instanceRefused());
    const QByteArray before = [this] {
        QFile file(database());
        file.open(QIODevice::ReadOnly);
        return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
    }();
    QSettings other(path(u"other.ini"_s), QSettings::IniFormat);
    AppModel second(support(), other, nullptr);
    EXPECT_TRUE(second.instanceRefused());
    EXPECT_EQ(second.store(), nullptr);
    ASSERT_TRUE(second.error().has_value());
    EXPECT_TRUE(second.error()->contains(u"只能运行一个实例"_s));
    other.sync();
    EXPECT_TRUE(other.allKeys().isEmpty());
    QFile file(database());
    file.open(QIODevice::ReadOnly);
    EXPECT_EQ(QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256), before);

    // Once the first has gone, the folder is free again.
    closeModel();
    AppModel third(support(), other, nullptr);
    EXPECT_FALSE(third.instanceRefused());
}

// A start refused while another holds the support folder reads nothing there, and looking again while that one holds it
// changes nothing. That one then dies without a word (killed while it started, before it could answer a second start):
// the next look takes the folder, and the model starts there as a first start does, its refusal gone.
TEST_F(StartupTest, ARefusedStartTakesTheFolderOnceItsHolderHasDied)
{
    const Project project = makeProject(u"shoot"_s, { makeAsset(u"/s/a.jpg"_s) });
    storeProject(project);
    settings().setValue(u"lastProject"_s, project.id);
    HeldInChild first([this] {
        // Kept until the child is killed.
        auto *preferences = new QSettings(path(u"first.ini"_s), QSettings::IniFormat);
        return !(new AppModel(support(), *preferences))->instanceRefused();
    });
    ASSERT_TRUE(first.holding());
    const QByteArray before = readFile(database());

    AppModel &app = startModel();
    ASSERT_TRUE(app.instanceRefused());
    const std::optional<QString> refusal = app.error();
    ASSERT_TRUE(refusal.has_value());
    EXPECT_TRUE(refusal->contains(u"只能运行一个实例"_s)) << refusal->toStdString();
    for (int look = 0; look < 3; ++look) {
        EXPECT_FALSE(app.startIfSupportFolderFree());
        EXPECT_TRUE(app.instanceRefused());
        EXPECT_EQ(app.error(), refusal);
        EXPECT_EQ(app.store(), nullptr);
        EXPECT_FALSE(app.project().has_value());
    }
    EXPECT_EQ(readFile(database()), before);

    first.kill();
    ASSERT_TRUE(app.startIfSupportFolderFree());
    EXPECT_FALSE(app.instanceRefused());
    EXPECT_EQ(app.error(), std::nullopt);
    EXPECT_NE(app.store(), nullptr);
    ASSERT_TRUE(app.project().has_value());
    EXPECT_EQ(app.project()->id, project.id);
    EXPECT_TRUE(app.startIfSupportFolderFree());

    // It holds the folder now.
    QSettings other(path(u"other.ini"_s), QSettings::IniFormat);
    const AppModel later(support(), other, nullptr);
    EXPECT_TRUE(later.instanceRefused());
}

// A support folder that cannot be written (seen here through a read-only mount) holding the lock file a crashed run
// left: no other instance runs, so the start says that the folder cannot be written, not that another instance uses
// it, and goes on (whatever the database then says of the same folder follows).
TEST_F(StartupTest, AReadOnlySupportFolderWithACrashedRunsLockSaysItCannotBeWritten)
{
    TALVEX_SKIP_WITHOUT_PRIVATE_MOUNT();
    ASSERT_TRUE(QDir().mkpath(support()));
    const QString report = path(u"report.txt"_s);
    const Project project = makeProject(u"shoot"_s, { makeAsset(u"/s/a.jpg"_s) });
    const int code = runWithPrivateMount(support(), [&] {
        QSettings preferences(path(u"child.ini"_s), QSettings::IniFormat);
        {
            AppModel first(support(), preferences);
            first.open(project);
            if (!first.save(u"import"_s))
                return 1;
        }
        // The lock of a run that ended without letting go of it: its process is gone.
        const pid_t crashed = ::fork();
        if (crashed == 0) {
            QLockFile lock(support() + u"/VorniqTalvex.lock"_s);
            ::_exit(lock.tryLock(0) ? 0 : 1);
        }
        int status = 0;
        if (crashed < 0 || ::waitpid(crashed, &status, 0) != crashed || !WIFEXITED(status) || WEXITSTATUS(status) != 0
            || !QFileInfo::exists(support() + u"/VorniqTalvex.lock"_s))
            return 2;
        const QByteArray folder = QFile::encodeName(support());
        if (::mount(folder.constData(), folder.constData(), nullptr, MS_BIND, nullptr) != 0
            || ::mount(nullptr, folder.constData(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            return 3;
        const AppModel started(support(), preferences);
        const QString text
            = started.error().value_or(QString()) + u"\n"_s + (started.instanceRefused() ? u"refused"_s : u"started"_s);
        QFile out(report);
        return out.open(QIODevice::WriteOnly) && out.write(text.toUtf8()) >= 0 ? 0 : 4;
    });
    ASSERT_EQ(code, 0);
    QFile in(report);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(in.readAll()).split(u'\n');
    ASSERT_GE(lines.size(), 2);
    EXPECT_EQ(lines.first(),
        u"这个支持文件夹无法写入：没有其他实例在使用它，但澄拣无法在这里保存任何更改。请检查该文件夹的写入权限，或磁盘是否为只读："_s
            + support());
    EXPECT_EQ(lines.last(), u"started"_s);
}

// ---- One instance per support folder, also where the folder takes no new files ----

const QString kInstanceRefusedText
    = u"澄拣已在使用这个支持文件夹：同一时间只能运行一个实例。本次启动没有读取或改动任何数据，请先退出另一个实例。"_s;
// What the start says of a folder that takes no new files, where the database can be written: its opening, the
// file operations (left out where their journals' folder takes files) and the end before the folder's path.
const QString kTakesNoNewFilesStart = u"这个支持文件夹无法新建文件：标注和工作项目仍会存入已有的数据库，"
                                      u"但星级无法写入原位元数据，颜色标签无法同步 Finder，命名模板无法保存"_s;
const QString kNoFileOperations = u"，也无法复制、移动、恢复上次移动或移到废纸篓"_s;
const QString kTakesNoNewFilesEnd = u"。请检查该文件夹的写入权限，或磁盘是否为只读："_s;
const QString kTakesNoNewFilesText = kTakesNoNewFilesStart + kNoFileOperations + kTakesNoNewFilesEnd;
const QString kUnlockableText
    = u"澄拣无法锁定这个支持文件夹，也无法在其中写入锁文件，因此无法确认没有其他实例在使用它。"
      u"本次启动没有读取或改动任何数据，请检查该文件夹的写入权限，或磁盘是否为只读："_s;

// Runs `body` in a child process as an ordinary user: the user 65534 when this is root (which passes every
// permission check), else this process's own user.
int runAsOrdinaryUser(const std::function<int()> &body)
{
    return ::geteuid() == 0 ? runUnprivileged(body) : runInChild(body);
}

// Why runAsOrdinaryUser cannot run here, or nullopt when it can: a root that cannot become the user 65534 (the root of
// a rootless container, or one without the capabilities to switch users) has no ordinary user to run as.
std::optional<std::string> ordinaryUserUnavailable()
{
    return ::geteuid() == 0 ? userSwitchUnavailable() : std::nullopt;
}

// Skips the current test, saying why, when it cannot run a check as an ordinary user. Goes first in the test body.
#define TALVEX_SKIP_WITHOUT_ORDINARY_USER()                                                                            \
    if (const std::optional<std::string> talvexSkipReason = ordinaryUserUnavailable())                                 \
    GTEST_SKIP() << *talvexSkipReason

// From now on flock() fails in this process and its children with ENOLCK, as on a network file system that has no
// such locks; false when the filter cannot be installed.
bool refuseFolderLocks() { return refuseSystemCall(SYS_flock, ENOLCK); }

QString startLine(const char *which, const AppModel &model)
{
    return QString::fromLatin1(which) + (model.instanceRefused() ? u" refused: "_s : u" started: "_s)
        + model.error().value_or(u"no error"_s);
}

// The lines of a report a child wrote.
QStringList reportedLines(const QString &file)
{
    QFile in(file);
    return in.open(QIODevice::ReadOnly) ? QString::fromUtf8(in.readAll()).split(u'\n') : QStringList { u"no report"_s };
}

// Writes the lines into the file; 0 when written.
int writeLines(const QString &file, const QStringList &lines)
{
    QFile out(file);
    return out.open(QIODevice::WriteOnly) && out.write(lines.join(u'\n').toUtf8()) >= 0 ? 0 : 1;
}

// The support folder `base`/support as a run killed while it held it leaves it: the database with its log and index
// beside it, and the lock file naming the run's process, which is gone.
bool leaveAKilledRun(
    const QString &base, const Project &project = makeProject(u"shoot"_s, { makeAsset(u"/s/a.jpg"_s) }))
{
    const QString support = base + u"/support"_s;
    const int code = runInChild([&] {
        QSettings preferences(base + u"/killed.ini"_s, QSettings::IniFormat);
        AppModel killed(support, preferences);
        killed.open(project);
        // Ends here, before anything is closed or let go.
        ::_exit(killed.save(u"import"_s) ? 0 : 1);
        return 1;
    });
    return code == 0 && QFileInfo::exists(support + u"/projects.sqlite-wal"_s)
        && QFileInfo::exists(support + u"/projects.sqlite-shm"_s)
        && QFileInfo::exists(support + u"/VorniqTalvex.lock"_s);
}

// In this process: a first start on `base`/support; while it runs, a second start in another process; then a third
// start here once the first has closed. One line per start, saying whether it started and what it showed.
QStringList startTwiceThenAgain(const QString &base)
{
    const QString support = base + u"/support"_s;
    const QString report = base + u"/second.txt"_s;
    // The second process is made before the first start, so that no thread of the first is cut off by the fork; it
    // starts once told through the pipe.
    int go[2];
    if (::pipe2(go, O_CLOEXEC) != 0)
        return { u"no pipe"_s };
    const pid_t second = ::fork();
    if (second == 0) {
        ::close(go[1]);
        char byte = 0;
        if (::read(go[0], &byte, 1) != 1)
            ::_exit(1);
        QSettings preferences(base + u"/second.ini"_s, QSettings::IniFormat);
        const AppModel model(support, preferences);
        // Ends without closing the model: whatever it holds must not be let go before the first has closed.
        ::_exit(writeLines(report, { startLine("second", model) }));
    }
    ::close(go[0]);
    QStringList lines;
    {
        QSettings preferences(base + u"/first.ini"_s, QSettings::IniFormat);
        const AppModel first(support, preferences);
        lines << startLine("first", first);
        const bool told = second > 0 && ::write(go[1], "g", 1) == 1;
        ::close(go[1]);
        const int code = second > 0 ? exitCodeOf(second) : -1;
        QFile in(report);
        if (!told || code != 0 || !in.open(QIODevice::ReadOnly))
            return lines << u"second did not report, exit code "_s + QString::number(code);
        lines << QString::fromUtf8(in.readAll());
    }
    QSettings preferences(base + u"/third.ini"_s, QSettings::IniFormat);
    const AppModel third(support, preferences);
    return lines << startLine("third", third);
}

// A folder of the test that an ordinary user (see runAsOrdinaryUser) may fill.
QString userFolder(const QString &folder)
{
    if (!QDir().mkpath(folder))
        return {};
    if (::geteuid() != 0)
        return folder;
    const QByteArray parent = QFile::encodeName(QFileInfo(folder).absolutePath());
    const QByteArray own = QFile::encodeName(folder);
    if (::chmod(parent.constData(), 0755) != 0 || ::chown(own.constData(), kUnprivilegedUid, kUnprivilegedUid) != 0)
        return {};
    return folder;
}

// A user closed the support folder to new files (chmod 0555) after a run of the application was killed: its database,
// log and index can still be written, and its lock file names a process that is gone. A second start while the first
// runs is refused as in a folder that takes files; once the first has closed, a start goes through again.
TEST_F(StartupTest, ASecondStartIsRefusedInAFolderItsUserClosedToNewFiles)
{
    TALVEX_SKIP_WITHOUT_ORDINARY_USER();
    const QString base = userFolder(path(u"user"_s));
    ASSERT_FALSE(base.isEmpty());
    const QString support = base + u"/support"_s;
    const int code = runAsOrdinaryUser([&] {
        if (!leaveAKilledRun(base))
            return 2;
        if (::chmod(QFile::encodeName(support).constData(), 0555) != 0)
            return 3;
        return writeLines(base + u"/report.txt"_s, startTwiceThenAgain(base));
    });
    ASSERT_EQ(code, 0);
    EXPECT_EQ(reportedLines(base + u"/report.txt"_s),
        (QStringList { u"first started: "_s + kTakesNoNewFilesText + support,
            u"second refused: "_s + kInstanceRefusedText, u"third started: "_s + kTakesNoNewFilesText + support }));
}

// The same as root, for whom no permission closes a folder: the folder made immutable after the killed run.
TEST_F(StartupTest, ASecondStartIsRefusedInAFolderMadeImmutableAfterAKilledRun)
{
    const QString base = path(u"root"_s);
    ASSERT_TRUE(QDir().mkpath(base));
    ASSERT_TRUE(leaveAKilledRun(base));
    const QString support = base + u"/support"_s;
    const ImmutableFlag immutable(support);
    if (!immutable.isSet())
        GTEST_SKIP() << "cannot make a folder immutable here (needs root and a file system with the flag): "
                     << std::strerror(immutable.error());
    ASSERT_EQ(runInChild([&] { return writeLines(base + u"/report.txt"_s, startTwiceThenAgain(base)); }), 0);
    EXPECT_EQ(reportedLines(base + u"/report.txt"_s),
        (QStringList { u"first started: "_s + kTakesNoNewFilesText + support,
            u"second refused: "_s + kInstanceRefusedText, u"third started: "_s + kTakesNoNewFilesText + support }));
}

// Where the file system has no locks on folders (flock answers ENOLCK, as on a network share), the lock file stands in
// while the folder takes it; a folder that takes no new files then holds no lock at all, and no start reads or writes
// anything there. Nor does a start where a killed run left its lock file, which cannot be taken over without such
// locks (the library locks it before it removes it): that run is gone, so no start says another instance uses the
// folder.
TEST_F(StartupTest, WithoutFolderLocksTheLockFileStandsInAndAFolderWithoutEitherIsNotUsed)
{
    TALVEX_SKIP_WITHOUT_ORDINARY_USER();
    if (runInChild([] { return refuseFolderLocks() ? 0 : 1; }) != 0)
        GTEST_SKIP() << "cannot install a system call filter here (needs seccomp on x86-64 or arm64)";
    struct Case {
        const char *name;
        bool killedRun;
        bool closed;
        QStringList expected;
    };
    const QStringList unlockable { u"first refused: "_s + kUnlockableText, u"second refused: "_s + kUnlockableText,
        u"third refused: "_s + kUnlockableText };
    const Case cases[] = {
        { "a folder that takes new files", false, false,
            { u"first started: no error"_s, u"second refused: "_s + kInstanceRefusedText,
                u"third started: no error"_s } },
        { "a folder closed to new files after a killed run", true, true, unlockable },
        { "a folder that takes new files after a killed run", true, false, unlockable },
    };
    int index = 0;
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        const QString base = userFolder(path(u"case"_s + QString::number(index++)));
        ASSERT_FALSE(base.isEmpty());
        const QString support = base + u"/support"_s;
        const int code = runAsOrdinaryUser([&] {
            if (!refuseFolderLocks())
                return 3;
            if (item.killedRun && !leaveAKilledRun(base))
                return 2;
            if (item.closed && ::chmod(QFile::encodeName(support).constData(), 0555) != 0)
                return 4;
            return writeLines(base + u"/report.txt"_s, startTwiceThenAgain(base));
        });
        ASSERT_EQ(code, 0);
        QStringList expected = item.expected;
        if (item.killedRun)
            for (QString &line : expected)
                line += support;
        EXPECT_EQ(reportedLines(base + u"/report.txt"_s), expected);
    }
}

// An instance that holds only the lock file, as the application did before it also locked the folder, keeps the folder:
// a start beside it is refused, in a folder that takes new files and in one closed to them after the lock file was
// made.
TEST_F(StartupTest, AnInstanceThatHoldsOnlyTheLockFileKeepsTheFolder)
{
    TALVEX_SKIP_WITHOUT_ORDINARY_USER();
    for (const bool closed : { false, true }) {
        SCOPED_TRACE(closed ? "closed to new files" : "taking new files");
        const QString base = userFolder(path(closed ? u"closed"_s : u"open"_s));
        ASSERT_FALSE(base.isEmpty());
        const int code = runAsOrdinaryUser([&] {
            const QString support = base + u"/support"_s;
            int ready[2];
            int release[2];
            if (!QDir().mkpath(support) || ::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0)
                return 2;
            const pid_t holder = ::fork();
            if (holder == 0) {
                ::close(ready[0]);
                ::close(release[1]);
                QLockFile lock(support + u"/VorniqTalvex.lock"_s);
                char byte = 0;
                if (!lock.tryLock(0) || ::write(ready[1], "r", 1) != 1 || ::read(release[0], &byte, 1) < 0)
                    ::_exit(1);
                ::_exit(0);
            }
            ::close(ready[1]);
            ::close(release[0]);
            char byte = 0;
            const bool held = holder > 0 && ::read(ready[0], &byte, 1) == 1;
            const bool shut = !closed || ::chmod(QFile::encodeName(support).constData(), 0555) == 0;
            QString line = u"not started"_s;
            if (held && shut) {
                QSettings preferences(base + u"/beside.ini"_s, QSettings::IniFormat);
                line = startLine("beside", AppModel(support, preferences));
            }
            ::close(release[1]);
            const int holderCode = holder > 0 ? exitCodeOf(holder) : -1;
            return holderCode == 0 ? writeLines(base + u"/report.txt"_s, { line }) : 3;
        });
        ASSERT_EQ(code, 0);
        EXPECT_EQ(reportedLines(base + u"/report.txt"_s), QStringList { u"beside refused: "_s + kInstanceRefusedText });
    }
}

// How the run before a start ended, leaving its support folder behind.
enum class RunEnded {
    // Its quit: nothing of it stays.
    Quit,
    // Killed: its lock file stays, naming a process that is gone.
    Killed,
    // Killed, and not yet reaped by its parent: its number still answers, although nothing of it runs.
    KilledNotYetReaped,
    // Killed as it took the lock file, before it wrote anything into it.
    KilledTakingTheLockFile,
};

// A run on `support` (whose project database it creates, storing `project`) that ended as `ended` says; for one killed
// and not yet reaped, the process, which the caller reaps. -1 when the run could not be made.
pid_t runThatEnded(RunEnded ended, const QString &support, const QString &settingsFile, const Project &project)
{
    if (ended == RunEnded::KilledTakingTheLockFile) {
        // The library makes the file, then locks and writes it; the kill came between.
        const int code = runInChild([&] {
            QSettings preferences(settingsFile, QSettings::IniFormat);
            {
                AppModel earlier(support, preferences);
                earlier.open(project);
                if (!earlier.save(u"import"_s))
                    return 1;
            }
            QFile lockFile(support + u"/VorniqTalvex.lock"_s);
            return lockFile.open(QIODevice::WriteOnly | QIODevice::NewOnly) ? 0 : 2;
        });
        return code == 0 ? 0 : -1;
    }
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0)
        return -1;
    const pid_t run = ::fork();
    if (run == 0) {
        ::close(ready[0]);
        QSettings preferences(settingsFile, QSettings::IniFormat);
        auto earlier = std::make_unique<AppModel>(support, preferences);
        earlier->open(project);
        const bool saved = !earlier->instanceRefused() && earlier->save(u"import"_s);
        if (ended == RunEnded::Quit) {
            earlier.reset();
            ::_exit(saved ? 0 : 1);
        }
        // Kept until the kill.
        if (!saved || ::write(ready[1], "r", 1) != 1)
            ::_exit(1);
        while (true)
            ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    const bool held = run > 0 && ended != RunEnded::Quit && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (run <= 0)
        return -1;
    if (ended == RunEnded::Quit)
        return exitCodeOf(run) == 0 ? 0 : -1;
    ::kill(run, SIGKILL);
    if (!held) {
        exitCodeOf(run);
        return -1;
    }
    if (ended == RunEnded::Killed)
        return exitCodeOf(run) == -1 ? 0 : -1;
    // Waits for its end without reaping it.
    siginfo_t info {};
    while (::waitid(P_PID, id_t(run), &info, WEXITED | WNOWAIT) != 0)
        if (errno != EINTR)
            return -1;
    return run;
}

// A start on a full support disk, however the run before ended (its quit, or a kill that left its lock file naming a
// process that is gone): nothing else uses the folder, so the start goes on and says the disk is full. After a quit
// the database cannot make its log and its index, and says so itself; after a kill they are there, and the database
// opens as it was left.
TEST_F(StartupTest, AStartOnAFullSupportDiskSaysTheDiskIsFull)
{
    TALVEX_SKIP_WITHOUT_PRIVATE_MOUNT();
    ASSERT_TRUE(QDir().mkpath(support()));
    const Project project = makeProject(u"shoot"_s, { makeAsset(u"/s/a.jpg"_s) });
    const QString full = u"full started: 支持文件夹所在的磁盘已满，请先释放空间："_s + support();
    const struct {
        RunEnded ended;
        QString said;
        bool opened;
    } cases[] = {
        { RunEnded::Quit, full + u"（disk I/O error）"_s, false },
        { RunEnded::Killed, full, true },
        { RunEnded::KilledNotYetReaped, full, true },
    };
    for (const auto &[ended, said, opened] : cases) {
        SCOPED_TRACE(int(ended));
        const QString report = path(u"report.txt"_s);
        QFile::remove(report);
        const int code = runWithPrivateMount(support(), [&] {
            const pid_t earlier = runThatEnded(ended, support(), path(u"earlier.ini"_s), project);
            if (earlier < 0)
                return 1;
            const auto reap = qScopeGuard([earlier] {
                if (earlier > 0)
                    exitCodeOf(earlier);
            });
            if (ended != RunEnded::Quit && !QFileInfo::exists(support() + u"/VorniqTalvex.lock"_s))
                return 2;
            if (!fillFileSystem(support() + u"/filler"_s))
                return 3;
            QSettings preferences(path(u"child.ini"_s), QSettings::IniFormat);
            preferences.setValue(u"lastProject"_s, project.id);
            const AppModel started(support(), preferences);
            return writeLines(report,
                { startLine("full", started),
                    started.project() ? u"opened "_s + started.project()->name : u"no project"_s });
        });
        ASSERT_EQ(code, 0);
        EXPECT_EQ(reportedLines(report), (QStringList { said, opened ? u"opened shoot"_s : u"no project"_s }));
    }
}

// A run killed as it took its lock file, before it wrote its process into it, leaves the file empty: it names no
// process that runs, and the next start goes on as after any kill.
TEST_F(StartupTest, ALockFileThatNamesNoProcessKeepsNoStartOut)
{
    const Project project = makeProject(u"shoot"_s, { makeAsset(u"/s/a.jpg"_s) });
    ASSERT_EQ(runThatEnded(RunEnded::KilledTakingTheLockFile, support(), path(u"earlier.ini"_s), project), 0);
    ASSERT_TRUE(QFileInfo::exists(support() + u"/VorniqTalvex.lock"_s));
    settings().setValue(u"lastProject"_s, project.id);
    AppModel &app = startModel();
    EXPECT_FALSE(app.instanceRefused());
    EXPECT_EQ(app.error(), std::nullopt);
    ASSERT_TRUE(app.project().has_value());
    EXPECT_EQ(app.project()->id, project.id);
    // It holds the folder now.
    QSettings other(path(u"other.ini"_s), QSettings::IniFormat);
    const AppModel later(support(), other, nullptr);
    EXPECT_TRUE(later.instanceRefused());
}

// A support folder that takes no new files, whose database, log and index are there from a killed run: the start says
// what cannot be done there, and exactly that is refused, each with the file it could not make, while the annotations
// are stored all the same. File operations keep their journals in a folder of their own: once an earlier run has made
// it, they run, and the start does not count them out. Nothing new appears in the support folder itself.
TEST_F(StartupTest, AFolderThatTakesNoNewFilesStoresAnnotationsAndRefusesWhatItSaysItCannotDo)
{
    timings
        = WriteBackTimings { std::chrono::milliseconds(1), std::chrono::milliseconds(1), std::chrono::milliseconds(1) };
    for (const bool journalFolder : { false, true }) {
        SCOPED_TRACE(journalFolder ? "with the journal folder of earlier file operations" : "without it");
        const QString base = path(journalFolder ? u"earlier"_s : u"first"_s);
        const QString support = base + u"/support"_s;
        std::vector<Asset> assets;
        for (const QString &name : { u"p0.jpg"_s, u"p1.jpg"_s }) {
            QImage image(24, 16, QImage::Format_RGB32);
            image.fill(qRgb(40, 120, 200));
            const QString file = base + u"/shoot/"_s + name;
            ASSERT_TRUE(QDir().mkpath(base + u"/shoot"_s) && image.save(file, "JPEG"));
            assets.push_back(makeAsset(file));
            assets.back().size = QFileInfo(file).size();
        }
        const Project project = makeProject(u"shoot"_s, assets);
        ASSERT_TRUE(leaveAKilledRun(base, project));
        if (journalFolder) {
            ASSERT_TRUE(QDir().mkpath(support + u"/FileOperations"_s));
        }
        const auto listing
            = [&support] { return QDir(support).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot); };
        const QStringList supportBefore = listing();
        const std::function<void()> reopen = closeToNewFiles(support);
        if (!reopen)
            GTEST_SKIP() << "cannot close a folder to new files here (as root that needs a file system with the "
                            "immutable flag): "
                         << std::strerror(errno);
        const auto reopenAtTheEnd = qScopeGuard(reopen);
        const QByteArray photoBefore = readFile(assets[0].path);

        QSettings preferences(base + u"/settings.ini"_s, QSettings::IniFormat);
        preferences.setValue(u"lastProject"_s, project.id);
        auto app = std::make_unique<AppModel>(support, preferences, &platform, nullptr, timings);
        EXPECT_EQ(app->error(),
            QString(kTakesNoNewFilesStart + (journalFolder ? QString() : kNoFileOperations) + kTakesNoNewFilesEnd
                + support));
        ASSERT_TRUE(app->project().has_value());
        const auto idle
            = [&app] { return !app->busy() && !app->ratingWorkerRunning() && !app->finderTagWorkerRunning(); };
        const auto organize = [&app, &base](OrganizerRequest request, const QString &target) {
            QDir().mkpath(base + target);
            app->organize(FileOrganizer::prepare(app->assets(), base + target, app->project()->id, request, false));
            app->waitForOperation();
        };

        struct Case {
            const char *name;
            std::function<void()> act;
            // The file of the support folder that could not be made, after the folder's path and up to its random
            // suffix; empty where the act needs none.
            QString notMade;
        };
        const QString journals = u"/FileOperations"_s;
        const Case cases[] = {
            { "a star written into the photo", [&] { app->rateSelected(4); }, u"/.RatingOutbox.json.tmp-"_s },
            { "a colour synchronised to the file's tags", [&] { app->toggleFinderColor(ColorLabel::Red); },
                u"/.FinderTagOutbox.json.tmp-"_s },
            { "a naming template", [&] { EXPECT_FALSE(app->saveReusableTemplate(u"客户"_s, NamingTemplate {})); },
                u"/.naming-templates.json.tmp-"_s },
            { "a copy", [&] { organize(OrganizerRequest::Copy, u"/copied"_s); }, journalFolder ? QString() : journals },
            { "a move", [&] { organize(OrganizerRequest::Move, u"/moved"_s); }, journalFolder ? QString() : journals },
            { "a trash run",
                [&] {
                    app->requestSelectedTrash();
                    ASSERT_TRUE(waitUntil(idle));
                    ASSERT_TRUE(app->pendingTrash().has_value()) << app->error().value_or(QString()).toStdString();
                    app->moveToTrash(*app->pendingTrash());
                },
                journalFolder ? QString() : journals },
        };
        for (const Case &item : cases) {
            SCOPED_TRACE(item.name);
            app->setError(std::nullopt);
            item.act();
            ASSERT_TRUE(waitUntil(idle));
            if (item.notMade.isEmpty()) {
                EXPECT_EQ(app->error(), std::nullopt);
                continue;
            }
            ASSERT_TRUE(app->error().has_value());
            EXPECT_TRUE(app->error()->contains(support + item.notMade)) << app->error()->toStdString();
        }
        const std::vector<Asset> finalAssets = app->project()->assets;
        app.reset();

        // What the text says is kept: the star and the colour are in the database, as the next start finds them.
        const std::optional<Project> stored = storedProject(support + u"/projects.sqlite"_s, project.id);
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->assets[0].annotation.rating, 4);
        EXPECT_EQ(stored->assets[0].annotation.color, ColorLabel::Red);
        EXPECT_EQ(listing(), supportBefore);
        // The star never reached the photo. The file operations left the photos where they were, or copied them, moved
        // them and put the current one in the trash.
        EXPECT_EQ(readFile(finalAssets[0].trashPath.value_or(finalAssets[0].path)), photoBefore);
        EXPECT_EQ(QFileInfo::exists(base + u"/copied/p0.jpg"_s), journalFolder);
        EXPECT_EQ(QFileInfo::exists(base + u"/moved/p1.jpg"_s), journalFolder);
        EXPECT_EQ(finalAssets[0].trashPath.has_value(), journalFolder);
        EXPECT_EQ(QFileInfo::exists(assets[0].path), !journalFolder);
    }
}

TEST(SupportFolderTest, ResolvesTheArgumentThenTheQaFolderThenTheDataFolder)
{
    const QString standard
        = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + u"/ZandrelTalvex"_s;
    EXPECT_EQ(resolveSupportFolder(u"/given"_s, u"com.zandrel.vorniqtalvex.qa", u"/qa"), u"/given"_s);
    EXPECT_EQ(resolveSupportFolder(std::nullopt, u"com.zandrel.vorniqtalvex.qa", u"/qa"), u"/qa"_s);
    EXPECT_EQ(resolveSupportFolder(std::nullopt, u"com.zandrel.vorniqtalvex.qa", u""), standard);
    EXPECT_EQ(resolveSupportFolder(std::nullopt, u"com.zandrel.vorniqtalvex", u"/qa"), standard);
}

TEST(WorkspacePageTest, RawValuesAreCaseSensitive)
{
    EXPECT_EQ(fromRaw<WorkspacePage>(u"workbench"), WorkspacePage::Workbench);
    EXPECT_FALSE(fromRaw<WorkspacePage>(u"Workbench").has_value());
    for (const WorkspacePage page : allCases<WorkspacePage>())
        EXPECT_EQ(fromRaw<WorkspacePage>(rawValue(page)), page);
}

} // namespace
} // namespace Talvex::Test
