#include "FinderTagSync.h"

#include <algorithm>
#include <future>

#include <QFile>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "FileWorkTestSupport.h"
#include "JsonCodec.h"
#include "ModelTestHelpers.h"
#include "WriteBackTestSupport.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex::Test
{
namespace
{

class FinderTagSyncTest : public WriteBackTest
{
protected:
    QString outboxFile() const { return path(u"support/FinderTagOutbox.json"_s); }

    std::vector<FinderTagJob> storedJobs() const
    {
        std::vector<FinderTagJob> jobs;
        const QByteArray bytes = readBytes(outboxFile());
        if (bytes.isEmpty())
            return jobs;
        for (const nlohmann::json &element : Json::parse(bytes))
            jobs.push_back(finderTagJobFromJson(element));
        return jobs;
    }

    /// Gives the file exactly these tags and this colour, as the Finder would.
    static void tagFile(const QString &file, ColorLabel color, const QStringList &tags)
    {
        FinderTagJob job;
        job.path = file;
        job.color = color;
        job.restoreTags = tags;
        FinderTagWriter::write(job);
    }

    static QString colourTag(ColorLabel color)
    {
        return FinderTagWriter::tagName(color) + u"\n"_s + QString::number(FinderTagWriter::number(color));
    }

    void writeOutbox(const std::vector<FinderTagJob> &jobs)
    {
        writeFile(u"support/FinderTagOutbox.json"_s, FinderTagSync::encodeOutbox([&] {
            std::map<QString, FinderTagJob> outbox;
            for (const FinderTagJob &job : jobs)
                outbox.insert_or_assign(job.key(), job);
            return outbox;
        }()));
    }
};

TEST_F(FinderTagSyncTest, AColourBecomesTheFilesTagAndUndoTakesItBackKeepingOtherTags)
{
    const QString photo = makeJpeg(u"shoot/a.jpg"_s);
    const QString clip = writeFile(u"shoot/clip.mov"_s, "movie");
    tagFile(photo, ColorLabel::None, { u"客户A"_s });
    Project project = makeProject(u"shoot"_s, { photoAt(photo), makeAsset(clip, MediaKind::Video) });
    AppModel &app = startWith(project);
    app.selectAllVisible();
    QSignalSpy finished(&app, &AppModel::finderTagsFinished);

    app.setSelectedColor(ColorLabel::Red, false);
    EXPECT_TRUE(app.busy());
    EXPECT_EQ(app.activity(), u"正在同步 Finder 标签…"_s);
    EXPECT_EQ(storedJobs().size(), 2u);
    EXPECT_EQ(app.pendingFinderTagCount(), 2);
    ASSERT_TRUE(finished.wait(30000));

    const QStringList tagged = FinderTagWriter::tags(photo);
    EXPECT_EQ(
        QSet<QString>(tagged.cbegin(), tagged.cend()), (QSet<QString> { u"客户A"_s, colourTag(ColorLabel::Red) }));
    EXPECT_EQ(FinderTagWriter::primaryColor(clip), ColorLabel::Red);
    for (const Asset &asset : app.project()->assets) {
        EXPECT_EQ(asset.annotation.color, ColorLabel::Red);
        EXPECT_EQ(asset.annotation.finderTags, FinderTagWriter::tags(asset.path));
        EXPECT_EQ(asset.metadata.value(u"finderColorSynced"_s), u"true"_s);
    }
    EXPECT_TRUE(storedJobs().empty());
    EXPECT_EQ(app.pendingFinderTagCount(), 0);
    EXPECT_TRUE(auditEvents().contains(u"finder_tag_written"_s));
    EXPECT_TRUE(app.message().startsWith(u"已同步 Finder 标签 · "_s)) << app.message().toStdString();
    EXPECT_EQ(app.message(), app.finderTagStatus());
    EXPECT_FALSE(app.busy());
    EXPECT_EQ(app.activity(), u"本地就绪"_s);

    // Undo puts back the tag list the annotation held before the colour: no colour, the other tag kept.
    app.undo();
    ASSERT_TRUE(finished.wait(30000));
    EXPECT_EQ(FinderTagWriter::tags(photo), QStringList { u"客户A"_s });
    EXPECT_EQ(FinderTagWriter::primaryColor(clip), ColorLabel::None);

    // Removing every tag drops the other tags too.
    app.setSelectedColor(ColorLabel::None, true);
    ASSERT_TRUE(finished.wait(30000));
    EXPECT_EQ(FinderTagWriter::tags(photo), QStringList {});
}

TEST_F(FinderTagSyncTest, AFailedWriteStaysQueuedAndTheWorkerWaitsForABusyModel)
{
    const QString photo = makeJpeg(u"shoot/a.jpg"_s);
    const QString link = path(u"shoot/link.jpg"_s);
    ASSERT_TRUE(QFile::link(photo, link));
    Project project = makeProject(u"shoot"_s, { makeAsset(link) });
    AppModel &app = startWith(project);
    QSignalSpy finished(&app, &AppModel::finderTagsFinished);
    app.setBusy(true);
    app.setSelectedColor(ColorLabel::Green, false);
    EXPECT_TRUE(app.finderTagWorkerRunning());
    EXPECT_EQ(app.activity(), u"本地就绪"_s);
    EXPECT_FALSE(finished.wait(100));
    app.setBusy(false);
    ASSERT_TRUE(finished.wait(30000));

    ASSERT_TRUE(app.error().has_value());
    EXPECT_EQ(*app.error(),
        u"颜色已保存在软件内，Finder 标签未完成：\n标签源离线或为符号链接，停止写入。\n可在外观与偏好中重试。"_s);
    EXPECT_EQ(app.finderTagStatus(), u"有 1 件 Finder 标签待同步"_s);
    EXPECT_EQ(app.message(), u"有 1 件 Finder 标签待同步"_s);
    EXPECT_EQ(app.pendingFinderTagCount(), 1);
    ASSERT_EQ(storedJobs().size(), 1u);
    EXPECT_EQ(storedJobs().front().color, ColorLabel::Green);
    EXPECT_EQ(FinderTagWriter::tags(photo), QStringList {});
    EXPECT_EQ(app.project()->assets[0].annotation.color, ColorLabel::Green);
}

TEST_F(FinderTagSyncTest, AnOutboxThatCannotBeStoredKeepsTheJobUntilTheNextStore)
{
    const QString photo = makeJpeg(u"shoot/a.jpg"_s);
    AppModel &app = startWith(makeProject(u"shoot"_s, { photoAt(photo) }));
    ASSERT_TRUE(QDir().mkpath(outboxFile()));
    app.setSelectedColor(ColorLabel::Yellow, false);
    ASSERT_TRUE(app.error().has_value());
    EXPECT_FALSE(app.error()->contains(u"Finder 标签未完成"_s)) << app.error()->toStdString();
    EXPECT_FALSE(app.busy());
    EXPECT_EQ(app.finderTagOutbox().size(), 1u);

    ASSERT_TRUE(QDir(outboxFile()).removeRecursively());
    QSignalSpy finished(&app, &AppModel::finderTagsFinished);
    app.retryFinderTags();
    ASSERT_TRUE(finished.wait(30000));
    EXPECT_EQ(FinderTagWriter::primaryColor(photo), ColorLabel::Yellow);
    EXPECT_TRUE(storedJobs().empty());
}

TEST_F(FinderTagSyncTest, AnUnreadableOutboxStaysAsItWasAndNothingIsQueued)
{
    const QByteArray damaged = R"([{"id":"A","projectID":"P","assetID":"X","color":"red","clearAll":false}])";
    writeFile(u"support/FinderTagOutbox.json"_s, damaged);
    Project project = makeProject(u"shoot"_s, { photoAt(makeJpeg(u"shoot/a.jpg"_s)) });
    AppModel &app = startWith(project);
    ASSERT_TRUE(app.error().has_value());
    EXPECT_TRUE(app.error()->startsWith(u"Finder 标签待同步记录读取失败，已停止写入："_s));

    app.setSelectedColor(ColorLabel::Blue, false);
    app.retryFinderTags();
    EXPECT_EQ(app.project()->assets[0].annotation.color, ColorLabel::Blue);
    EXPECT_TRUE(app.finderTagOutbox().empty());
    EXPECT_FALSE(app.busy());
    EXPECT_EQ(errorOf([&] { app.persistFinderTags(); }), u"Finder 标签队列损坏，停止覆盖。"_s);
    closeModel();
    EXPECT_EQ(readBytes(outboxFile()), damaged);
}

TEST_F(FinderTagSyncTest, AJobIsDroppedOnlyWhenTheStoreListedItsProjectWithoutTheAsset)
{
    struct Case {
        const char *name;
        bool storeUnavailable;
        bool projectStored;
        bool assetTrashed;
        bool kept;
    };
    const Case cases[] = {
        { "store unavailable", true, false, false, true },
        { "project not stored", false, false, false, false },
        { "asset trashed", false, true, true, false },
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        const QString photo = makeJpeg(u"p/"_s + QString::fromLatin1(item.name) + u".jpg"_s);
        Asset asset = photoAt(photo);
        asset.annotation.color = ColorLabel::Purple;
        if (item.assetTrashed)
            asset.trashedAt = now();
        Project project = makeProject(u"p"_s, { asset });
        if (item.projectStored)
            storeProject(project);
        writeOutbox({ FinderTagJob::make(project.id, asset) });
        if (item.storeUnavailable) {
            QFile::remove(database());
            QDir().mkpath(database());
        }

        AppModel &app = startModel();
        QSignalSpy finished(&app, &AppModel::finderTagsFinished);
        ASSERT_TRUE(finished.wait(30000));
        EXPECT_EQ(FinderTagWriter::tags(photo), QStringList {});
        EXPECT_EQ(storedJobs().size(), item.kept ? 1u : 0u);
        EXPECT_EQ(app.pendingFinderTagCount(), item.kept ? 1 : 0);
        closeModel();
        QDir(database()).removeRecursively();
        QFile::remove(database());
    }
}

TEST_F(FinderTagSyncTest, AMovedAssetsJobFollowsItAndAClosedProjectIsNotChanged)
{
    const QString moved = makeJpeg(u"new/a.jpg"_s);
    Asset asset = photoAt(moved);
    Project project = makeProject(u"closed"_s, { asset });
    storeProject(project);
    Asset before = asset;
    before.path = path(u"old/a.jpg"_s);
    before.annotation.color = ColorLabel::Orange;
    const FinderTagJob job = FinderTagJob::make(project.id, before);
    writeOutbox({ job });

    AppModel &app = startModel();
    ASSERT_FALSE(app.project().has_value());
    QSignalSpy finished(&app, &AppModel::finderTagsFinished);
    ASSERT_TRUE(finished.wait(30000));
    EXPECT_EQ(FinderTagWriter::primaryColor(moved), ColorLabel::Orange);
    EXPECT_TRUE(storedJobs().empty());
    EXPECT_EQ(app.finderTagStatus(), u"已同步 Finder 标签 · a.jpg"_s);
    EXPECT_FALSE(auditEvents().contains(u"finder_tag_written"_s));
    EXPECT_EQ(app.recent().front().assets[0].annotation.color, ColorLabel::None);
}

TEST_F(FinderTagSyncTest, ToggleAndShortcutHints)
{
    Project project
        = makeProject(u"shoot"_s, { photoAt(makeJpeg(u"shoot/a.jpg"_s)), photoAt(makeJpeg(u"shoot/b.jpg"_s)) });
    project.assets[0].annotation.color = ColorLabel::Red;
    AppModel &app = startWith(project);
    app.selectAllVisible();
    app.toggleFinderColor(ColorLabel::Red);
    EXPECT_EQ(app.project()->assets[1].annotation.color, ColorLabel::Red);
    app.toggleFinderColor(ColorLabel::Red);
    EXPECT_EQ(app.project()->assets[0].annotation.color, ColorLabel::None);
    EXPECT_EQ(app.project()->assets[1].annotation.color, ColorLabel::None);

    app.setFinderShortcutColors({ ColorLabel::Red, std::nullopt, ColorLabel::Gray, ColorLabel::Red });
    struct Case {
        ColorLabel color;
        QString hint;
    };
    const Case cases[] = {
        { ColorLabel::Red, u"红色 · Alt+1"_s },
        { ColorLabel::Gray, u"灰色 · Alt+3"_s },
        { ColorLabel::Blue, u"蓝色"_s },
        { ColorLabel::None, u"无色（保留自定义标签）；Alt+0 移除全部 Finder 标签"_s },
    };
    for (const Case &item : cases)
        EXPECT_EQ(app.finderShortcutHint(item.color), item.hint);
}

class FinderTagReadBackTest : public FinderTagSyncTest
{
protected:
    void refreshAndWait(AppModel &app)
    {
        QFuture<void> done = app.refreshFinderTags();
        ASSERT_TRUE(spinUntil([&] { return done.isFinished(); }));
    }

    /// The database busy with earlier work until the test lets it go on (or, should the main thread wait for it,
    /// until a bound that keeps such a failure from hanging the test).
    static std::shared_ptr<std::promise<void>> holdDatabase(AppModel &app)
    {
        auto release = std::make_shared<std::promise<void>>();
        app.store()->touchInBackground(app.project()->id, qint64(app.project()->assets.size()), u"close"_s,
            [held = release->get_future().share()](
                ProjectStore::Outcome, const QString &) { held.wait_for(std::chrono::seconds(20)); });
        return release;
    }
};

TEST_F(FinderTagReadBackTest, AdoptsTheFilesTagsOrSendsTheApplicationsColourBack)
{
    const QString uncoloured = makeJpeg(u"shoot/a.jpg"_s);
    const QString synced = makeJpeg(u"shoot/b.jpg"_s);
    const QString never = makeJpeg(u"shoot/c.jpg"_s);
    tagFile(uncoloured, ColorLabel::Red, { u"客户A"_s, colourTag(ColorLabel::Red) });
    tagFile(never, ColorLabel::Red, { colourTag(ColorLabel::Red) });
    Asset a = photoAt(uncoloured);
    Asset b = photoAt(synced);
    b.annotation.color = ColorLabel::Green;
    b.metadata.insert(u"finderColorSynced"_s, u"true"_s);
    Asset c = photoAt(never);
    c.annotation.color = ColorLabel::Blue;
    AppModel &app = startWith(makeProject(u"shoot"_s, { a, b, c }));
    QSignalSpy finished(&app, &AppModel::finderTagsFinished);

    refreshAndWait(app);
    EXPECT_EQ(openAsset(a.id).annotation.color, ColorLabel::Red);
    EXPECT_EQ(openAsset(a.id).annotation.finderTags, (QStringList { u"客户A"_s, colourTag(ColorLabel::Red) }));
    EXPECT_EQ(openAsset(a.id).metadata.value(u"finderColorSynced"_s), u"true"_s);
    // The Finder's colour was removed: the application follows.
    EXPECT_EQ(openAsset(b.id).annotation.color, ColorLabel::None);
    // Never synchronised and coloured here: the colour stays and a job sends it to the file.
    ASSERT_TRUE(finished.count() > 0 || finished.wait(30000));
    EXPECT_EQ(FinderTagWriter::primaryColor(never), ColorLabel::Blue);
    EXPECT_EQ(openAsset(c.id).annotation.color, ColorLabel::Blue);
    EXPECT_EQ(openAsset(c.id).annotation.finderTags, QStringList { colourTag(ColorLabel::Blue) });
    EXPECT_FALSE(openAsset(c.id).annotation.humanModified);
    EXPECT_TRUE(app.history().empty());
    const QStringList events = auditEvents();
    EXPECT_EQ(events.mid(events.size() - 2), (QStringList { u"finder_tags_read"_s, u"finder_tag_written"_s }));
}

TEST_F(FinderTagReadBackTest, TheReadIsAppliedWithoutWaitingForTheDatabaseAndDoneOnceStored)
{
    const QString file = makeJpeg(u"shoot/a.jpg"_s);
    tagFile(file, ColorLabel::Red, { colourTag(ColorLabel::Red) });
    const Project project = makeProject(u"shoot"_s, { photoAt(file) });
    const Project other = makeProject(u"other"_s, {});
    storeProject(other);
    AppModel &app = startWith(project);
    const QString id = project.assets[0].id;

    // The file's colour is taken while the database is held; the read is done once its save is stored, and a
    // star given meanwhile is stored after it.
    std::shared_ptr<std::promise<void>> release = holdDatabase(app);
    QFuture<void> read = app.refreshFinderTags();
    ASSERT_TRUE(spinUntil([&] { return openAsset(id).annotation.color == ColorLabel::Red; }));
    EXPECT_FALSE(read.isFinished());
    release->set_value();
    app.select(id, false);
    // A note: nothing to write back into the file, which would hold the model busy.
    app.annotate([](Annotation &annotation) { annotation.note = u"眼神好"_s; });
    ASSERT_TRUE(spinUntil([&] { return read.isFinished(); }));
    QStringList events = auditEvents();
    EXPECT_EQ(
        events.mid(events.size() - 3), (QStringList { u"close"_s, u"finder_tags_read"_s, u"human_annotation"_s }));
    EXPECT_EQ(storedPayload(project.id), Json::compact(toJson(*app.project())));
    EXPECT_FALSE(app.error());

    // Read again with nothing new in the file: stored as ever, but nothing the views show has changed.
    QSignalSpy projectChanges(&app, &AppModel::projectChanged);
    read = app.refreshFinderTags();
    ASSERT_TRUE(spinUntil([&] { return read.isFinished(); }));
    EXPECT_EQ(projectChanges.count(), 0);
    EXPECT_EQ(auditEvents().constLast(), u"finder_tags_read"_s);

    // Another project opened before the save is stored stays the last one; the list keeps what was stored.
    tagFile(file, ColorLabel::Green, { colourTag(ColorLabel::Green) });
    release = holdDatabase(app);
    read = app.refreshFinderTags();
    ASSERT_TRUE(spinUntil([&] { return openAsset(id).annotation.color == ColorLabel::Green; }));
    const Project read2 = *app.project();
    app.open(other);
    release->set_value();
    ASSERT_TRUE(spinUntil([&] { return read.isFinished(); }));
    EXPECT_EQ(settings().value(u"lastProject"_s).toString(), other.id);
    ASSERT_FALSE(app.recent().empty());
    EXPECT_EQ(app.recent().front().id, project.id);
    EXPECT_TRUE(app.recent().front() == read2);
    EXPECT_EQ(storedPayload(project.id), Json::compact(toJson(read2)));
    events = auditEvents();
    EXPECT_EQ(events.constLast(), u"finder_tags_read"_s);

    // A save the database refuses shows why; the colour read stays in memory.
    app.open(app.recent().front());
    tagFile(file, ColorLabel::Blue, { colourTag(ColorLabel::Blue) });
    sqlite3 *holder = nullptr;
    sqlite3_open(database().toUtf8().constData(), &holder);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    read = app.refreshFinderTags();
    ASSERT_TRUE(spinUntil([&] { return read.isFinished(); }));
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    EXPECT_EQ(openAsset(id).annotation.color, ColorLabel::Blue);
    ASSERT_TRUE(app.error().has_value());
    EXPECT_TRUE(app.error()->startsWith(u"保存失败：项目数据库正被其他程序占用"_s)) << app.error()->toStdString();
    EXPECT_TRUE(app.error()->endsWith(u"（database is locked）"_s)) << app.error()->toStdString();
    EXPECT_EQ(auditEvents(), events);
}

// The read's save is made in the background: its outcome, taken after a save asked for later has ended, says
// nothing about what the database holds now. A failure stands until a save asked for after it stores the project;
// an older failure does not cover a newer success.
TEST_F(FinderTagReadBackTest, ABackgroundSaveTakenLateNeitherClearsANewerFailureNorShowsAnOlderOne)
{
    const QString file = makeJpeg(u"shoot/a.jpg"_s);
    const Project project = makeProject(u"shoot"_s, { photoAt(file), photoAt(makeJpeg(u"shoot/b.jpg"_s)) });
    AppModel &app = startWith(project);
    const QString id = project.assets[0].id;

    // The read's save waits on the store's thread; a manual group made meanwhile is refused (it exists only in
    // memory), and then the read's success is taken.
    tagFile(file, ColorLabel::Red, { colourTag(ColorLabel::Red) });
    std::shared_ptr<std::promise<void>> release = holdDatabase(app);
    QFuture<void> read = app.refreshFinderTags();
    ASSERT_TRUE(spinUntil([&] { return openAsset(id).annotation.color == ColorLabel::Red; }));
    refuseSavesOf(database(), { u"manual_group"_s, u"close"_s });
    release->set_value();
    app.setSelectedIDs({ project.assets[0].id, project.assets[1].id });
    app.createManualGroup();
    ASSERT_TRUE(app.error().has_value());
    EXPECT_EQ(*app.error(), u"保存失败：审计日志保存失败"_s);
    ASSERT_TRUE(spinUntil([&] { return read.isFinished(); }));
    EXPECT_EQ(auditEvents().constLast(), u"finder_tags_read"_s);
    // The quit is refused: the group would be lost.
    EXPECT_EQ(app.prepareToQuit(), AppModel::QuitReadiness::Unsaved);
    allowSaves(database());
    app.setError(std::nullopt);

    // The mirror: the read's save refused, a note given meanwhile stored, then the read's failure taken.
    tagFile(file, ColorLabel::Blue, { colourTag(ColorLabel::Blue) });
    release = holdDatabase(app);
    read = app.refreshFinderTags();
    ASSERT_TRUE(spinUntil([&] { return openAsset(id).annotation.color == ColorLabel::Blue; }));
    refuseSavesOf(database(), { u"finder_tags_read"_s });
    release->set_value();
    app.select(id, false);
    ASSERT_TRUE(app.annotate([](Annotation &annotation) { annotation.note = u"之后"_s; }));
    ASSERT_TRUE(spinUntil([&] { return read.isFinished(); }));
    EXPECT_FALSE(app.error()) << app.error()->toStdString();
    // The note's save stored everything, the group and the colour read included.
    EXPECT_EQ(storedPayload(project.id), Json::compact(toJson(*app.project())));
    ASSERT_TRUE(app.project()->photoGroups.has_value());
    EXPECT_EQ(app.project()->photoGroups->size(), 1u);
    allowSaves(database());
    EXPECT_EQ(app.prepareToQuit(), AppModel::QuitReadiness::Ready);
}

// A quit asked while the read-back's save, held on the store's thread, fails and its outcome is still on its way to
// the window: that failure counts for the quit as one already taken would. The closing save fails too, so the colour
// read exists only in memory: the first request is refused; once the database takes saves again, the quit stores it.
TEST_F(FinderTagReadBackTest, AQuitTakesTheFailureOfASaveStillOnItsWay)
{
    const QString file = makeJpeg(u"shoot/a.jpg"_s);
    const Project project = makeProject(u"shoot"_s, { photoAt(file) });
    AppModel &app = startWith(project);
    const QString id = project.assets[0].id;
    tagFile(file, ColorLabel::Red, { colourTag(ColorLabel::Red) });
    std::shared_ptr<std::promise<void>> release = holdDatabase(app);
    QFuture<void> read = app.refreshFinderTags();
    ASSERT_TRUE(spinUntil([&] { return openAsset(id).annotation.color == ColorLabel::Red; }));
    refuseSavesOf(database(), { u"finder_tags_read"_s, u"close"_s });
    release->set_value();
    // No event is taken between the release and the quit.
    EXPECT_EQ(app.prepareToQuit(), AppModel::QuitReadiness::Unsaved);
    ASSERT_TRUE(app.error().has_value());
    EXPECT_EQ(*app.error(), u"保存失败：审计日志保存失败"_s);
    EXPECT_NE(auditEvents().constLast(), u"finder_tags_read"_s);

    allowSaves(database());
    ASSERT_TRUE(spinUntil([&] { return read.isFinished(); }));
    EXPECT_EQ(app.prepareToQuit(), AppModel::QuitReadiness::Ready);
    EXPECT_EQ(storedPayload(project.id), Json::compact(toJson(*app.project())));
}

TEST_F(FinderTagReadBackTest, StaleOrRefusedReadsChangeNothing)
{
    const QString file = makeJpeg(u"shoot/a.jpg"_s);
    tagFile(file, ColorLabel::Yellow, { colourTag(ColorLabel::Yellow) });
    Project project = makeProject(u"shoot"_s, { photoAt(file) });
    AppModel &app = startWith(project);
    const qint64 eventsBefore = auditEvents().size();

    // Busy: only the shortcut colours are read again.
    app.setFinderShortcutColors({});
    app.setBusy(true);
    refreshAndWait(app);
    EXPECT_EQ(app.finderShortcutColors(), FinderTagWriter::shortcutColors());
    app.setBusy(false);
    EXPECT_EQ(openAsset(project.assets[0].id).annotation.color, ColorLabel::None);

    // The user edits the asset while the read runs: the edit wins.
    QFuture<void> read = app.refreshFinderTags();
    app.editProject([](Project &open) { open.assets[0].annotation.note = u"手写"_s; });
    ASSERT_TRUE(spinUntil([&] { return read.isFinished(); }));
    EXPECT_EQ(openAsset(project.assets[0].id).annotation.color, ColorLabel::None);
    EXPECT_FALSE(openAsset(project.assets[0].id).annotation.finderTags.has_value());

    // The project is switched during the read: nothing is applied or saved.
    read = app.refreshFinderTags();
    app.open(makeProject(u"other"_s, {}));
    ASSERT_TRUE(spinUntil([&] { return read.isFinished(); }));
    // One save only: the edit round above saved "finder_tags_read" although it skipped the asset.
    EXPECT_EQ(auditEvents().size(), eventsBefore + 1) << auditEvents().join(u' ').toStdString();

    // A project whose files are all unreadable is not saved.
    app.open(makeProject(u"offline"_s, { photoAt(path(u"gone/x.jpg"_s)) }));
    refreshAndWait(app);
    EXPECT_EQ(auditEvents().size(), eventsBefore + 1);
}

TEST_F(FinderTagReadBackTest, EveryTagReadLandsOnItsOwnAssetWhereverTheAssetsMovedMeanwhile)
{
    // Files read and files that cannot be (gone), and an order the project changes while the read runs.
    const ColorLabel colours[] = { ColorLabel::Red, ColorLabel::Orange, ColorLabel::Yellow, ColorLabel::Green };
    std::vector<Asset> assets;
    for (int i = 0; i < 150; ++i) {
        if (i % 3 == 2) {
            assets.push_back(photoAt(path(u"gone/%1.jpg"_s.arg(i))));
            continue;
        }
        const QString file = makeJpeg(u"shoot/%1.jpg"_s.arg(i));
        tagFile(file, colours[i % 4], { u"客户%1"_s.arg(i), colourTag(colours[i % 4]) });
        assets.push_back(photoAt(file));
    }
    for (const bool reorder : { false, true }) {
        SCOPED_TRACE(reorder ? "reordered meanwhile" : "in order");
        AppModel &app = startWith(makeProject(u"shoot"_s, assets));
        QFuture<void> read = app.refreshFinderTags();
        if (reorder)
            app.editProject([](Project &open) {
                std::reverse(open.assets.begin(), open.assets.end());
                open.assets.insert(open.assets.begin() + 40, Asset { .path = u"/elsewhere/new.jpg"_s });
            });
        ASSERT_TRUE(spinUntil([&] { return read.isFinished(); }));
        for (std::size_t i = 0; i < assets.size(); ++i) {
            const Asset shown = openAsset(assets[i].id);
            if (i % 3 == 2) {
                EXPECT_EQ(shown.annotation.color, ColorLabel::None) << i;
                EXPECT_FALSE(shown.annotation.finderTags) << i;
                continue;
            }
            EXPECT_EQ(shown.annotation.color, colours[i % 4]) << i;
            EXPECT_EQ(shown.annotation.finderTags, (QStringList { u"客户%1"_s.arg(i), colourTag(colours[i % 4]) }))
                << i;
        }
        closeModel();
    }
}

// Where the queue cannot keep a colour's job (the queue found at the start could not be read, or its file cannot be
// written), a colour given to a photo that was in step with its file is in no stored job: reading the files back then
// takes nothing from them and sends nothing to them, in that session and at the next start, so the colour stays and no
// alert comes of the read. The shortcut colours are read all the same.
TEST_F(FinderTagReadBackTest, NothingIsReadBackWhileTheQueueCannotKeepAColoursJob)
{
    struct Case {
        const char *what;
        bool unreadableAtTheStart;
    };
    const Case cases[] = { { "queue unreadable at the start", true }, { "queue that cannot be stored", false } };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.what);
        closeModel();
        ASSERT_TRUE(QDir(path(u"support"_s)).removeRecursively());
        const QString folder = QString::fromLatin1(item.what) + u"/"_s;
        const QString synced = makeJpeg(folder + u"synced.jpg"_s);
        const QString never = makeJpeg(folder + u"never.jpg"_s);
        tagFile(synced, ColorLabel::None, { u"客户A"_s });
        Asset a = photoAt(synced);
        a.annotation.finderTags = QStringList { u"客户A"_s };
        a.metadata.insert(u"finderColorSynced"_s, u"true"_s);
        // Never in step with its file: a read would send its colour there.
        Asset b = photoAt(never);
        b.annotation.color = ColorLabel::Blue;
        const Project project = makeProject(u"shoot"_s, { a, b });
        if (item.unreadableAtTheStart)
            writeFile(u"support/FinderTagOutbox.json"_s, R"([{"id":"A","color":"red"}])");
        AppModel &app = startWith(project);
        if (!item.unreadableAtTheStart) {
            ASSERT_TRUE(QDir().mkpath(outboxFile()));
        }

        app.select(a.id, false);
        app.setSelectedColor(ColorLabel::Red, false);
        app.setError(std::nullopt);
        for (const bool restarted : { false, true }) {
            SCOPED_TRACE(restarted ? "at the next start" : "in the session");
            AppModel &shown = restarted ? startModel() : app;
            ASSERT_TRUE(shown.project().has_value());
            shown.setError(std::nullopt);
            shown.setFinderShortcutColors({});
            refreshAndWait(shown);
            EXPECT_EQ(shown.finderShortcutColors(), FinderTagWriter::shortcutColors());
            EXPECT_EQ(openAsset(a.id).annotation.color, ColorLabel::Red);
            EXPECT_EQ(openAsset(b.id).annotation.color, ColorLabel::Blue);
            EXPECT_FALSE(shown.error().has_value()) << shown.error()->toStdString();
            EXPECT_EQ(FinderTagWriter::tags(synced), QStringList { u"客户A"_s });
            EXPECT_EQ(FinderTagWriter::tags(never), QStringList {});
            const std::optional<Project> stored = storedProject(database(), project.id);
            ASSERT_TRUE(stored.has_value());
            EXPECT_EQ(stored->assets[0].annotation.color, ColorLabel::Red);
        }
    }
}

} // namespace
} // namespace Talvex::Test
