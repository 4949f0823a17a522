// A backup of the database put back over it while the window is open: what the window shows, what the quit answers,
// and what is left on the disk.
#include <QDir>
#include <QFile>

#include <nlohmann/json.hpp>

#include "AppModelTestSupport.h"
#include "DatabaseShell.h"
#include "ModelTestHelpers.h"
#include "ProjectStore.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex::Test
{
namespace
{

const QString kWrittenOver
    = u"保存失败：项目数据库已在原处被其他内容覆盖（例如复制进来的备份），本次未写入，之后也不再写入。"
      u"请退出澄拣后再检查这个文件："_s;

QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

const QString kNamelessWhole
    = u"保存失败：项目数据库文件已被删除，或被另一个文件替换，原来的文件已不存在，本次未写入，之后也不再写入。"
      u"本次运行保存过的全部内容已另存为一个完整的数据库，退出澄拣后可用它替换项目数据库："_s;
const QString kNamelessHeldAtThePath
    = u"保存失败：项目数据库文件已被删除，或被另一个文件替换，原来的文件已不存在，本次未写入，之后也不再写入。"
      u"本次运行保存过的内容未能另存为完整的数据库：另存的副本缺少本次运行最后保存的内容或已损坏，已删除。"
      u"这个位置现在的数据库（连同它的日志）含有本次运行最后保存的内容，并通过了完整性检查，澄拣下次启动会读到它，"
      u"无需替换："_s;

class RestoredBackupTest : public ModelTest
{
protected:
    // A project of eight photos, stored and reopened at the start, whose stars only go into the database.
    Project startedShoot()
    {
        std::vector<Asset> assets;
        for (int i = 0; i < 8; ++i)
            assets.push_back(makeAsset(u"/shoot/IMG_%1.JPG"_s.arg(i)));
        const Project shoot = makeProject(u"shoot"_s, assets);
        storeProject(shoot);
        settings().setValue(u"lastProject"_s, shoot.id);
        settings().setValue(u"autoWriteRatings"_s, false);
        return shoot;
    }
    // The stars of the open project, photo by photo.
    static std::vector<qint64> starsOf(const AppModel &app)
    {
        std::vector<qint64> stars;
        for (const Asset &asset : app.project()->assets)
            stars.push_back(asset.annotation.rating);
        return stars;
    }

    /// What a killed run leaves when its database file is then moved away: the log with the run's last save, and the
    /// log's index, without the database they belong to; `log` (when given) receives the log's bytes.
    void leaveALogWithoutItsDatabase(QByteArray *log = nullptr)
    {
        const Project shoot = makeProject(u"shoot"_s, { makeAsset(u"/shoot/IMG_1.JPG"_s) });
        storeProject(shoot);
        const QString crashed = path(u"crashed"_s);
        QDir(crashed).removeRecursively();
        {
            ProjectStore store(database());
            Project rated = shoot;
            rated.assets[0].annotation.rating = 4;
            store.save(rated, u"human_annotation"_s);
            ASSERT_TRUE(QDir().mkpath(crashed));
            for (const QString &suffix : { u""_s, u"-wal"_s, u"-shm"_s })
                ASSERT_TRUE(QFile::copy(database() + suffix, crashed + u"/projects.sqlite"_s + suffix));
        }
        for (const QString &suffix : { u""_s, u"-wal"_s, u"-shm"_s }) {
            QFile::remove(database() + suffix);
            if (suffix != u""_s) {
                ASSERT_TRUE(QFile::copy(crashed + u"/projects.sqlite"_s + suffix, database() + suffix));
            }
        }
        if (log)
            *log = contentOf(database() + u"-wal"_s);
    }

    /// The logs set aside in the support folder, by path.
    QStringList setAside() const
    {
        QStringList paths;
        for (const QString &name : QDir(support()).entryList({ u"projects.sqlite-wal.set-aside-*"_s }, QDir::Files))
            paths << QDir(support()).filePath(name);
        return paths;
    }
};

// The support folder's database copied at a quit, as a backup is made, and copied back over the open database a
// few hundred stars into the next session (after another program copied the log into the file), as `cp`
// writes it or in place as `rsync --inplace` does: the next star is refused and taken back in the window, the quit is
// not ready, and the database at the path is the backup as it came.
TEST_F(RestoredBackupTest, ABackupCopiedBackWhileTheWindowIsOpenIsNoticedAndLeftAsItCame)
{
    if (const std::optional<std::string> reason = DatabaseShell::unavailable())
        GTEST_SKIP() << *reason;
    constexpr int kStars = 490;
    for (const bool inPlace : { false, true }) {
        SCOPED_TRACE(inPlace ? "written in place" : "copied");
        closeModel();
        ASSERT_TRUE(removeTree(QFile::encodeName(support())));
        std::vector<Asset> assets;
        for (int i = 0; i < 8; ++i)
            assets.push_back(makeAsset(u"/shoot/IMG_%1.JPG"_s.arg(i)));
        const Project shoot = makeProject(u"shoot"_s, assets);
        storeProject(shoot);
        settings().setValue(u"lastProject"_s, shoot.id);
        // Ratings here only go into the database; a write-back worker would hold the model busy meanwhile.
        settings().setValue(u"autoWriteRatings"_s, false);
        {
            AppModel &first = startModel();
            for (int star = 0; star < 8; ++star) {
                first.select(shoot.assets[std::size_t(star)].id, false);
                first.rateSelected(star % 5 + 1);
            }
            ASSERT_EQ(first.prepareToQuit(), AppModel::QuitReadiness::Ready);
            closeModel();
        }
        ASSERT_FALSE(QFile::exists(database() + u"-wal"_s));
        const QByteArray backup = contentOf(database());

        AppModel &app = startModel();
        ASSERT_TRUE(app.project().has_value());
        for (int star = 0; star < kStars; ++star) {
            app.select(shoot.assets[std::size_t(star) % shoot.assets.size()].id, false);
            app.rateSelected((star * 7 + 3) % 6);
            ASSERT_FALSE(app.error().has_value()) << star << ": " << app.error()->toStdString();
            // A backup tool or a database viewer copies the log into the file.
            if (star == kStars - 10) {
                DatabaseShell shell(database());
                ASSERT_FALSE(shell.run(u"PRAGMA wal_checkpoint(PASSIVE);"_s).isEmpty());
            }
        }
        const QByteArray before = contentOf(database());
        // A first page the same as the file's cannot be told from it: the file has changed since the backup.
        ASSERT_NE(before.left(4096), backup.left(4096));
        QByteArray expected = backup;
        {
            QFile file(database());
            ASSERT_TRUE(file.open(inPlace ? QIODevice::ReadWrite : QIODevice::WriteOnly | QIODevice::Truncate));
            ASSERT_EQ(file.write(backup), backup.size());
            if (inPlace)
                expected = backup + before.mid(backup.size());
        }
        const Asset &asset = app.project()->assets[0];
        const qint64 shown = asset.annotation.rating;
        app.select(asset.id, false);
        app.rateSelected(shown == 5 ? 1 : 5);
        ASSERT_TRUE(app.error().has_value());
        EXPECT_TRUE(app.error()->startsWith(kWrittenOver + database())) << app.error()->toStdString();
        EXPECT_EQ(app.project()->assets[0].annotation.rating, shown);
        EXPECT_EQ(app.prepareToQuit(), AppModel::QuitReadiness::Unsaved);
        closeModel();
        EXPECT_EQ(contentOf(database()), expected);
        EXPECT_FALSE(QFile::exists(database() + u"-wal"_s));
    }
}

// A crash left the session's work in the database's log, and the database file was then moved away: the start sets
// the log aside before the database library could delete it, and says where, first among what it says.
TEST_F(RestoredBackupTest, ALogLeftWithoutItsDatabaseIsSetAsideAndTheStartSaysWhere)
{
    QByteArray log;
    ASSERT_NO_FATAL_FAILURE(leaveALogWithoutItsDatabase(&log));
    AppModel &app = startModel();
    const QStringList aside = setAside();
    ASSERT_EQ(aside.size(), 1);
    const QString asidePath = aside.front();
    EXPECT_EQ(contentOf(asidePath), log);
    ASSERT_TRUE(app.error().has_value());
    EXPECT_TRUE(app.error()->startsWith(u"上次运行留下的项目数据库日志找不到它的数据库文件（文件已被移走或是空的），"
                                        u"数据库不会读取它，已移到这里："_s
        + asidePath))
        << app.error()->toStdString();
    EXPECT_TRUE(app.recent().empty());
}

// Stars given one at a time, then `cp projects.sqlite tmp && mv tmp projects.sqlite` while the window is open, and
// another program works on the file now at the path, which shares the session's log (it commits a table of its own,
// or copies the log into that file and starts it anew). Doing what the refused star's text says (quitting, and putting
// a copy it names in place of the database) gives back every star given before it.
TEST_F(RestoredBackupTest, DoingWhatTheTextOfAFileWithNoNameLeftSaysKeepsEveryStar)
{
    if (const std::optional<std::string> reason = DatabaseShell::unavailable())
        GTEST_SKIP() << *reason;
    const QString commands[] = {
        u"CREATE TABLE IF NOT EXISTS other(i INTEGER PRIMARY KEY); INSERT INTO other VALUES(1);"_s,
        u"PRAGMA wal_checkpoint(TRUNCATE); CREATE TABLE other(i INTEGER PRIMARY KEY); INSERT INTO other VALUES(1);"_s,
    };
    for (const QString &other : commands) {
        SCOPED_TRACE(other.toStdString());
        closeModel();
        ASSERT_TRUE(removeTree(QFile::encodeName(support())));
        const Project shoot = startedShoot();
        std::vector<qint64> given;
        {
            AppModel &app = startModel();
            for (int star = 0; star < 39; ++star) {
                app.select(shoot.assets[std::size_t(star) % shoot.assets.size()].id, false);
                app.rateSelected(star % 5 + 1);
                ASSERT_FALSE(app.error().has_value()) << app.error()->toStdString();
            }
            given = starsOf(app);
            const QString temporary = database() + u".tmp"_s;
            ASSERT_TRUE(QFile::copy(database(), temporary));
            ASSERT_EQ(::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(database()).constData()), 0);
            {
                DatabaseShell shell(database());
                shell.run(other);
            }
            app.select(shoot.assets[0].id, false);
            app.rateSelected(given[0] == 5 ? 1 : 5);
            ASSERT_TRUE(app.error().has_value());
            const QString said = *app.error();
            EXPECT_EQ(starsOf(app), given);
            EXPECT_EQ(app.prepareToQuit(), AppModel::QuitReadiness::Unsaved);
            closeModel();
            if (said.startsWith(kNamelessWhole)) {
                const QString copy = said.mid(kNamelessWhole.size()).section(u'\n', 0, 0);
                for (const QString &suffix : { u""_s, u"-wal"_s, u"-shm"_s })
                    QFile::remove(database() + suffix);
                ASSERT_TRUE(QFile::rename(copy, database()));
            } else {
                EXPECT_TRUE(said.startsWith(kNamelessHeldAtThePath + database() + u"\n"_s)) << said.toStdString();
            }
        }
        AppModel &again = startModel();
        EXPECT_FALSE(again.error().has_value()) << again.error()->toStdString();
        ASSERT_TRUE(again.project().has_value());
        EXPECT_EQ(starsOf(again), given);
    }
}

// A database viewer connected to the database while the window is open, and a backup taken at the last quit renamed
// over the database: the stars given since are kept in a whole copy, which the refusal names, and the next start,
// whether the viewer disconnects before the quit or after, finds the backup as it was, not mixed with the session's
// log.
TEST_F(RestoredBackupTest, ABackupRenamedIntoPlaceWhileAViewerIsConnectedIsFoundAsItWas)
{
    if (const std::optional<std::string> reason = DatabaseShell::unavailable())
        GTEST_SKIP() << *reason;
    for (const bool viewerClosesFirst : { true, false }) {
        SCOPED_TRACE(viewerClosesFirst ? "the viewer disconnects before the quit" : "after the quit");
        closeModel();
        ASSERT_TRUE(removeTree(QFile::encodeName(support())));
        const Project shoot = startedShoot();
        const QString backup = path(u"backup.sqlite"_s);
        QFile::remove(backup);
        ASSERT_TRUE(QFile::copy(database(), backup));
        const QByteArray backupBytes = contentOf(backup);
        std::vector<qint64> given;
        QString copy;
        {
            AppModel &app = startModel();
            auto viewer = std::make_unique<DatabaseShell>(database());
            ASSERT_EQ(viewer->run(u"SELECT count(*) FROM project;"_s), u"1"_s);
            for (int star = 0; star < 20; ++star) {
                app.select(shoot.assets[std::size_t(star) % shoot.assets.size()].id, false);
                app.rateSelected(star % 5 + 1);
                ASSERT_FALSE(app.error().has_value()) << app.error()->toStdString();
            }
            given = starsOf(app);
            ASSERT_EQ(::rename(QFile::encodeName(backup).constData(), QFile::encodeName(database()).constData()), 0);
            app.select(shoot.assets[0].id, false);
            app.rateSelected(given[0] == 5 ? 1 : 5);
            ASSERT_TRUE(app.error().has_value());
            ASSERT_TRUE(app.error()->startsWith(kNamelessWhole)) << app.error()->toStdString();
            copy = app.error()->mid(kNamelessWhole.size()).section(u'\n', 0, 0);
            if (viewerClosesFirst)
                viewer.reset();
            EXPECT_EQ(app.prepareToQuit(), AppModel::QuitReadiness::Unsaved);
            EXPECT_EQ(app.prepareToQuit(), AppModel::QuitReadiness::Unsaved);
            closeModel();
        }
        AppModel &again = startModel();
        EXPECT_FALSE(again.error().has_value()) << again.error()->toStdString();
        ASSERT_TRUE(again.project().has_value());
        EXPECT_EQ(starsOf(again), std::vector<qint64>(shoot.assets.size(), 0));
        closeModel();
        EXPECT_EQ(contentOf(database()), backupBytes);
        // What the refusal named holds every star.
        ProjectStore kept(copy);
        const std::vector<Project> projects = kept.projects(true);
        ASSERT_EQ(projects.size(), 1u);
        std::vector<qint64> keptStars;
        for (const Asset &asset : projects.front().assets)
            keptStars.push_back(asset.annotation.rating);
        EXPECT_EQ(keptStars, given);
    }
}

// Whatever the start says after that notice, and whatever goes wrong a moment later, the notice stays first and in
// view until the user closes it: it is the only word of where the session's work went. Each unreadable file the start
// reads after the database, and a star the killed run left queued that cannot be written a moment after the start (its
// project is not in the database the start made anew, and nothing says its photo is the one it was queued for).
TEST_F(RestoredBackupTest, TheNoticeOfASetAsideLogStaysFirstUntilTheUserClosesIt)
{
    const QString kNoPhotoSelected = u"请先选择一张照片。"_s;
    const RatingWriteJob unconfirmed { newIdentifier(), newIdentifier(), makeAsset(path(u"shoot/IMG_2.JPG"_s)) };
    struct Case {
        const char *file;
        QByteArray content;
        QString said;
    };
    const Case cases[] = {
        { "naming-templates.json", "{not json", u"模板库读取失败，原文件已保留："_s },
        { "RatingOutbox.json", R"([{"id":"x"}])", u"评级待写入记录读取失败，原文件已保留："_s },
        { "FinderTagOutbox.json", R"({"jobs":[]})", u"Finder 标签待同步记录读取失败，已停止写入："_s },
        { "RatingOutbox.json", QByteArray::fromStdString(nlohmann::json::array({ toJson(unconfirmed) }).dump()),
            u"星级已保存在应用内，原位元数据未完成：IMG_2.JPG\n"_s },
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.said.toStdString());
        closeModel();
        ASSERT_TRUE(removeTree(QFile::encodeName(support())));
        ASSERT_NO_FATAL_FAILURE(leaveALogWithoutItsDatabase());
        writeFile(u"support/"_s + QString::fromLatin1(item.file), item.content);

        AppModel &app = startModel();
        ASSERT_NE(app.store(), nullptr);
        const QString notice = app.store()->openingNotice();
        const QStringList aside = setAside();
        ASSERT_EQ(aside.size(), 1);
        ASSERT_TRUE(notice.contains(aside.front())) << notice.toStdString();
        ASSERT_TRUE(waitUntil([&] { return app.error() && app.error()->contains(item.said); }))
            << app.error().value_or(QString()).toStdString();
        EXPECT_TRUE(app.error()->startsWith(notice + u"\n"_s + item.said)) << app.error()->toStdString();

        // Said while it is still in view, the next error keeps it in front too.
        app.togglePhotoFullscreen();
        EXPECT_EQ(app.error(), notice + u"\n"_s + kNoPhotoSelected);
        // Closed, it has been read: what goes wrong afterwards is said alone.
        app.setError(std::nullopt);
        app.togglePhotoFullscreen();
        EXPECT_EQ(app.error(), kNoPhotoSelected);
    }
}

} // namespace
} // namespace Talvex::Test
