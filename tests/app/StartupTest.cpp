#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QStandardPaths>

#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "AppModelTestSupport.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex::Test
{
namespace
{

class StartupTest : public ModelTest
{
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

TEST_F(StartupTest, AStartOnAFullSupportDiskSaysTheDiskIsFull)
{
    TALVEX_SKIP_WITHOUT_PRIVATE_MOUNT();
    ASSERT_TRUE(QDir().mkpath(support()));
    const QString report = path(u"report.txt"_s);
    const int code = runWithPrivateMount(support(), [&] {
        QSettings preferences(path(u"child.ini"_s), QSettings::IniFormat);
        std::make_unique<AppModel>(support(), preferences)->save(u"close"_s);
        if (!fillFileSystem(support() + u"/filler"_s))
            return 1;
        const AppModel full(support(), preferences);
        QFile out(report);
        return out.open(QIODevice::WriteOnly) && out.write(full.error().value_or(QString()).toUtf8()) >= 0 ? 0 : 1;
    });
    ASSERT_EQ(code, 0);
    QFile in(report);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(in.readAll()),
        u"支持文件夹所在的磁盘已满，请先释放空间："_s + support() + u"（disk I/O error）"_s);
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
