#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>
#include <QThread>

#include "BackgroundTask.h"
#include "FileWorkTestSupport.h"
#include "SystemTrash.h"
#include "WriteBackTestSupport.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex::Test
{
namespace
{

class TrashTest : public WriteBackTest
{
protected:
    /// A project of `count` photos "p0.jpg"… in a folder of the test, the first one current.
    Project photos(int count)
    {
        std::vector<Asset> assets;
        for (int i = 0; i < count; ++i)
            assets.push_back(photoAt(makeJpeg(u"shoot/p"_s + QString::number(i) + u".jpg"_s)));
        return makeProject(u"shoot"_s, assets);
    }

    /// Waits until the running request or run has given `busy` back.
    void waitUntilIdle(AppModel &app)
    {
        ASSERT_TRUE(spinUntil([&] { return !app.busy(); }));
    }

    /// Asks for the trash of the current asset (or the selection) and waits for the plan.
    TrashPlan planFor(AppModel &app)
    {
        app.requestSelectedTrash();
        waitUntilIdle(app);
        EXPECT_TRUE(app.pendingTrash().has_value()) << app.error().value_or(QString()).toStdString();
        return app.pendingTrash().value_or(TrashPlan {});
    }

    void confirm(AppModel &app, const TrashOrganizer::Recycle &recycle = {})
    {
        app.moveToTrash(*app.pendingTrash(), recycle);
        waitUntilIdle(app);
    }

    /// Makes the database refuse every further write of a project, from another connection.
    void refuseSaves() { refuseProjectWrites(database()); }

    static QString homeTrash()
    {
        return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + u"/Trash/files"_s;
    }
};

TEST_F(TrashTest, ARequestCoversTheVisibleSelectionAndWaitsForConfirmation)
{
    Project project = photos(3);
    project.assets[1].annotation.rating = 3;
    project.assets[2].annotation.rating = 3;
    AppModel &app = startWith(project);
    app.selectAllVisible();
    app.setMinimumRating(3);

    app.requestTrashFromKeyboard();
    EXPECT_TRUE(app.busy());
    EXPECT_EQ(app.activity(), u"正在检查废纸篓操作…"_s);
    waitUntilIdle(app);
    ASSERT_TRUE(app.pendingTrash().has_value());
    const TrashPlan plan = *app.pendingTrash();
    ASSERT_EQ(plan.items.size(), 2u);
    EXPECT_EQ(plan.items[0].id(), project.assets[1].id);
    EXPECT_EQ(plan.items[1].id(), project.assets[2].id);
    EXPECT_EQ(app.activity(), u"本地就绪"_s);

    // A second Delete while the sheet is open is ignored; after cancelling, a new plan is made.
    app.requestTrashFromKeyboard();
    EXPECT_FALSE(app.busy());
    EXPECT_EQ(app.pendingTrash()->id, plan.id);
    app.setPendingTrash(std::nullopt);

    // Delete belongs elsewhere on other pages, in a sheet and while the user types.
    struct Case {
        const char *name;
        WorkspacePage page;
        bool sheet;
        bool typing;
    };
    for (const Case &item : { Case { "naming page", WorkspacePage::Naming, false, false },
             Case { "sheet", WorkspacePage::Workbench, true, false },
             Case { "typing", WorkspacePage::Workbench, false, true } }) {
        SCOPED_TRACE(item.name);
        app.setPage(item.page);
        platform.sheetShown = item.sheet;
        platform.typing = item.typing;
        app.requestTrashFromKeyboard();
        EXPECT_FALSE(app.busy());
        EXPECT_FALSE(app.pendingTrash().has_value());
    }
    app.setPage(WorkspacePage::Workbench);
    platform.sheetShown = false;
    platform.typing = false;
    app.requestTrashFromKeyboard();
    waitUntilIdle(app);
    ASSERT_TRUE(app.pendingTrash().has_value());
    EXPECT_NE(app.pendingTrash()->id, plan.id);

    // Nothing selected and the current asset hidden: nothing happens.
    app.setPendingTrash(std::nullopt);
    app.setSelectedIDs({});
    app.requestSelectedTrash();
    EXPECT_FALSE(app.busy());
    EXPECT_FALSE(app.pendingTrash().has_value());
}

TEST_F(TrashTest, TheEnginesRefusalIsShownAndNoPlanIsMade)
{
    Project project = photos(2);
    project.lightroomImported = true;
    AppModel &app = startWith(project);
    app.requestSelectedTrash();
    waitUntilIdle(app);
    EXPECT_FALSE(app.pendingTrash().has_value());
    ASSERT_TRUE(app.error().has_value());
    EXPECT_FALSE(app.error()->isEmpty());

    // A file gone offline is named.
    app.editProject([](Project &open) { open.lightroomImported = false; });
    QFile::remove(project.assets[0].path);
    app.setError(std::nullopt);
    app.requestSelectedTrash();
    waitUntilIdle(app);
    EXPECT_FALSE(app.pendingTrash().has_value());
    ASSERT_TRUE(app.error().has_value());
    EXPECT_TRUE(app.error()->contains(u"p0.jpg"_s)) << app.error()->toStdString();
}

TEST_F(TrashTest, TrashingTheCurrentPhotoMovesItToTheDesktopTrashAndTheNextOneBecomesCurrent)
{
    Project project = photos(6);
    const auto id = [&project](int i) { return project.assets[std::size_t(i)].id; };
    const PhotoGroup burst { u"burst"_s, PhotoGroupKind::Burst, u"连拍候选"_s, { id(2), id(3) } };
    const PhotoGroup manual { u"manual"_s, PhotoGroupKind::Manual, u"手工组"_s, { id(0), id(1), id(3), id(4) } };
    project.photoGroups = std::vector<PhotoGroup> { burst, manual };
    AppModel &app = startWith(project);
    app.select(id(3), false);
    ASSERT_TRUE(app.annotate([](Annotation &annotation) { annotation.note = u"备注"_s; }));

    // The fourth of six goes: the one that followed it becomes current and alone selected.
    planFor(app);
    QList<double> progress;
    QObject::connect(&app, &AppModel::progressChanged, &app, [&] { progress << app.progress(); });
    confirm(app);
    const Asset &gone = openAsset(id(3));
    ASSERT_TRUE(gone.trashedAt.has_value());
    ASSERT_TRUE(gone.trashPath.has_value());
    EXPECT_EQ(*gone.trashPath, homeTrash() + u"/p3.jpg"_s);
    EXPECT_TRUE(QFileInfo::exists(*gone.trashPath));
    EXPECT_FALSE(QFileInfo::exists(project.assets[3].path));
    EXPECT_EQ(gone.annotation.note, u"备注"_s);
    EXPECT_EQ(app.project()->selectedID, id(4));
    EXPECT_EQ(app.selectedIDs(), QSet<QString> { id(4) });
    EXPECT_TRUE(app.history().empty());
    EXPECT_TRUE(app.redoHistory().empty());
    ASSERT_EQ(app.photoGroups().size(), 1u);
    EXPECT_EQ(app.photoGroups()[0].assetIDs, (QStringList { id(0), id(1), id(4) }));
    EXPECT_EQ(app.message(), u"已移动到废纸篓 1 / 1 件；可从文件管理器废纸篓移回原目录。"_s);
    EXPECT_EQ(progress, (QList<double> { 1.0, 0.0 }));
    const QStringList events = auditEvents();
    EXPECT_EQ(events.mid(events.size() - 2), (QStringList { u"before_trash"_s, u"trash_result"_s }));
    EXPECT_EQ(QDir(support() + u"/FileOperations"_s).entryList({ u"trash-*.json"_s }).size(), 1);
    EXPECT_FALSE(settings().contains(u"unfinishedFileOperation"_s));

    // Two of the open group go: the group falls below two members and closes, and the place of the current
    // asset in the list before the run picks the new one from the list after it.
    app.setActiveGroupID(manual.id);
    app.select(id(1), false);
    app.select(id(4), true);
    planFor(app);
    confirm(app);
    EXPECT_TRUE(app.photoGroups().empty());
    EXPECT_FALSE(app.activeGroupID().has_value());
    EXPECT_EQ(app.project()->selectedID, id(5));

    // The last of the list goes: the last remaining one becomes current.
    planFor(app);
    confirm(app);
    EXPECT_EQ(app.project()->selectedID, id(2));
    EXPECT_EQ(app.selectedIDs(), QSet<QString> { id(2) });

    // Everything goes: no current asset is left.
    app.selectAllVisible();
    planFor(app);
    confirm(app);
    EXPECT_FALSE(app.project()->selectedID.has_value());
    EXPECT_TRUE(app.filtered().empty());
}

TEST_F(TrashTest, DeleteInThePhotoReviewTrashesItsPhotoAndTheLastOneEndsTheReview)
{
    Project project = photos(1);
    project.assets.push_back(makeAsset(writeFile(u"shoot/clip.mov"_s, "movie"), MediaKind::Video));
    AppModel &app = startWith(project);
    app.togglePhotoFullscreen();
    ASSERT_TRUE(app.photoFullscreen());
    // The review answers Delete whatever page lies behind it.
    app.setPage(WorkspacePage::Settings);
    app.requestTrashFromKeyboard();
    waitUntilIdle(app);
    ASSERT_TRUE(app.pendingTrash().has_value());
    confirm(app);
    EXPECT_TRUE(openAsset(project.assets[0].id).trashedAt.has_value());
    EXPECT_FALSE(app.photoFullscreen());
    // No photo is left for the review, so nothing is current.
    EXPECT_FALSE(app.project()->selectedID.has_value());
}

TEST_F(TrashTest, AStoppedRunReportsItsJournalAndAFailedSaveStaysInView)
{
    Project project = photos(3);
    AppModel &app = startWith(project);
    app.selectAllVisible();
    planFor(app);
    int calls = 0;
    confirm(app, [&](const QString &file) -> std::optional<QString> {
        if (++calls == 1)
            return QString::fromUtf8(SystemTrash::moveToTrash(file.toUtf8()));
        // The database refuses from now on, so the closing save fails as well.
        refuseSaves();
        throw TalvexError(u"废纸篓拒绝了这个文件"_s);
    });

    const auto trashed = std::count_if(app.project()->assets.cbegin(), app.project()->assets.cend(),
        [](const Asset &asset) { return asset.trashedAt.has_value(); });
    EXPECT_EQ(trashed, 1);
    EXPECT_EQ(app.message(), u"已移动到废纸篓 1 / 3 件；可从文件管理器废纸篓移回原目录。"_s);
    ASSERT_TRUE(app.error().has_value());
    const QStringList lines = app.error()->split(u'\n');
    ASSERT_EQ(lines.size(), 3) << app.error()->toStdString();
    EXPECT_TRUE(lines[0].startsWith(u"保存失败："_s));
    EXPECT_EQ(lines[1], u"部分素材未完成：废纸篓拒绝了这个文件"_s);
    EXPECT_TRUE(lines[2].startsWith(u"已完成项保留在废纸篓或 NAS 回收区；其余停止。日志："_s));
    const QString journal = lines[2].mid(lines[2].indexOf(u"日志："_s) + 3);
    EXPECT_TRUE(QFileInfo::exists(journal)) << journal.toStdString();
    EXPECT_FALSE(app.busy());

    // Quit without a save that works: the next start applies the journal to the stored project.
    closeModel();
    allowProjectWrites(database());
    AppModel &again = startModel();
    EXPECT_TRUE(openAsset(project.assets[0].id).trashedAt.has_value());
    EXPECT_FALSE(openAsset(project.assets[1].id).trashedAt.has_value());
    EXPECT_EQ(again.project()->selectedID, project.assets[1].id);
    EXPECT_EQ(again.message(),
        u"上次移动到废纸篓未正常结束：已按日志将 1 / 3 件素材标为已移到废纸篓，其余未执行。日志："_s + journal);
    EXPECT_EQ(auditEvents().last(), u"trash_result"_s);
}

TEST_F(TrashTest, GuardedRunsKeepThePlanAndAWorkerHoldingTheModelSaysSo)
{
    Project project = photos(2);
    AppModel &app = startWith(project);
    const TrashPlan plan = planFor(app);

    // A rating write holds the model: the confirmation is refused with a word, and the plan stays.
    QSignalSpy written(&app, &AppModel::ratingWritesFinished);
    app.rateSelected(2);
    ASSERT_TRUE(app.busy());
    app.moveToTrash(plan);
    EXPECT_EQ(app.message(), u"后台写入进行中，请稍后重试。"_s);
    EXPECT_EQ(app.pendingTrash(), plan);
    ASSERT_TRUE(written.wait(60000));

    // A plan of another project, or a project flagged for Lightroom since, changes nothing.
    TrashPlan foreign = plan;
    foreign.projectID = newIdentifier();
    app.moveToTrash(foreign);
    app.editProject([](Project &open) { open.lightroomImported = true; });
    app.moveToTrash(plan);
    EXPECT_FALSE(app.busy());
    EXPECT_EQ(app.pendingTrash(), plan);
    EXPECT_TRUE(QFileInfo::exists(project.assets[0].path));
    EXPECT_FALSE(auditEvents().contains(u"before_trash"_s));

    // A project the database refuses to store moves nothing: the plan stays, the failure shows, no run is
    // remembered.
    app.editProject([](Project &open) { open.lightroomImported = false; });
    refuseSaves();
    app.moveToTrash(plan);
    waitUntilIdle(app);
    EXPECT_EQ(app.pendingTrash(), plan);
    ASSERT_TRUE(app.error().has_value());
    EXPECT_TRUE(app.error()->startsWith(u"保存失败："_s)) << app.error()->toStdString();
    EXPECT_TRUE(QFileInfo::exists(project.assets[0].path));
    EXPECT_TRUE(QFileInfo::exists(project.assets[1].path));
    EXPECT_FALSE(settings().contains(u"unfinishedFileOperation"_s));
    EXPECT_FALSE(auditEvents().contains(u"before_trash"_s));
}

TEST_F(TrashTest, FilesTheTrashRefusesOnANetworkVolumeGoToTheRecoveryAreaAndComeBack)
{
    Project project = photos(3);
    AppModel &app = startWith(project);
    app.setNetworkVolumeTest([](const QString &) { return true; });
    app.selectAllVisible();
    planFor(app);
    confirm(app, [](const QString &) -> std::optional<QString> { throw TalvexError(u"此卷不支持废纸篓"_s); });

    EXPECT_EQ(app.message(), u"已回收 3 / 3 件，其中 3 件进入 NAS 回收区；右键废纸篓图标可恢复。"_s);
    const std::vector<Asset> recycled = app.nasRecycledAssets();
    ASSERT_EQ(recycled.size(), 3u);
    for (const Asset &asset : recycled) {
        EXPECT_TRUE(asset.trashPath->contains(u"/.VorniqTalvexTrash/"_s)) << asset.trashPath->toStdString();
        EXPECT_FALSE(QFileInfo::exists(asset.path));
    }

    // Ids of nothing in the recovery area: not even the first save happens.
    const qint64 events = auditEvents().size();
    app.restoreNASAssets({ u"nothing"_s });
    EXPECT_EQ(auditEvents().size(), events);

    // The second file's place is taken meanwhile: the first comes back, the rest stop.
    writeFile(u"shoot/p1.jpg"_s, "someone else's file");
    app.restoreNASAssets({ recycled[0].id, recycled[1].id, recycled[2].id });
    EXPECT_TRUE(app.busy());
    EXPECT_EQ(app.activity(), u"正在恢复 NAS 素材…"_s);
    waitUntilIdle(app);
    EXPECT_EQ(app.message(), u"已恢复 NAS 素材 1 / 3 件，原有星级与备注保留。"_s);
    ASSERT_TRUE(app.error().has_value());
    EXPECT_TRUE(app.error()->startsWith(u"已恢复 1 件，其余停止："_s)) << app.error()->toStdString();
    EXPECT_TRUE(QFileInfo::exists(project.assets[0].path));
    EXPECT_FALSE(openAsset(recycled[0].id).trashedAt.has_value());
    EXPECT_FALSE(openAsset(recycled[0].id).trashPath.has_value());
    EXPECT_TRUE(openAsset(recycled[1].id).trashedAt.has_value());
    EXPECT_EQ(app.nasRecycledAssets().size(), 2u);
    QStringList tail = auditEvents();
    tail = tail.mid(tail.size() - 2);
    EXPECT_EQ(tail, (QStringList { u"before_nas_restore"_s, u"nas_restore"_s }));

    // With the place free again the remaining two come back.
    QFile::remove(project.assets[1].path);
    app.setError(std::nullopt);
    app.restoreNASAssets({ recycled[1].id, recycled[2].id });
    waitUntilIdle(app);
    EXPECT_EQ(app.message(), u"已恢复 NAS 素材 2 / 2 件，原有星级与备注保留。"_s);
    EXPECT_FALSE(app.error().has_value());
    EXPECT_TRUE(app.nasRecycledAssets().empty());
    EXPECT_TRUE(QFileInfo::exists(project.assets[1].path));
    EXPECT_TRUE(QFileInfo::exists(project.assets[2].path));
}

// The store's answer to a save arrives in a posted call, and on a large project taking it is one of the main thread's
// long turns: one due in its pass (a view's list read, the run's next step) waits for a later pass, so the window is
// never held for both at once.
TEST_F(TrashTest, AnotherLongTurnDueInThePassThatTakesASavesAnswerWaitsForALaterOne)
{
    AppModel &app = startWith(photos(2));
    planFor(app);
    int turn = 0;
    int answered = 0;
    // The answer to the save before the run takes the plan off as the run starts.
    QObject::connect(&app, &AppModel::pendingTrashChanged, &app, [&] {
        if (answered == 0 && !app.pendingTrash())
            answered = turn;
    });
    app.moveToTrash(*app.pendingTrash());
    QObject context;
    int other = 0;
    Background::nextLongTurn(&context, [&] { other = turn; });
    // The main thread is held until the other turn is due and the store has answered (it answers each request before
    // taking the next): both come to the next pass.
    QThread::msleep(20);
    app.store()->projects(false);
    QElapsedTimer waited;
    waited.start();
    while ((answered == 0 || other == 0) && waited.elapsed() < 10000) {
        ++turn;
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
    ASSERT_GT(answered, 0);
    ASSERT_GT(other, 0);
    EXPECT_GT(other, answered);
    waitUntilIdle(app);
    EXPECT_TRUE(app.message().startsWith(u"已移动到废纸篓 1 / 1"_s)) << app.message().toStdString();
}

} // namespace
} // namespace Talvex::Test
