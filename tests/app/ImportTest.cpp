#include <cerrno>
#include <cstring>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FileWorkTestSupport.h"
#include "ModelTestHelpers.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex::Test
{
namespace
{

const QString kNothingFound = u"未找到支持的照片、视频、音乐或文档，目前工作保持不变。"_s;

class ImportTest : public ModelTest
{
protected:
    // Some of its tests act as the user 65534, who must reach the folder.
    ImportTest()
        : ModelTest(Reach::UnprivilegedUser)
    {
    }

    void SetUp() override { startModel(); }

    /// Imports and waits for the import and the grouping rebuild that follows it to end; the summary the import
    /// left when it ended (the rebuild's own message replaces it afterwards) is in `importMessage`.
    void import(const QStringList &paths, bool appendToCurrent = false)
    {
        // A rating given before is written into its file first, and that write holds the model meanwhile: three runs of
        // ExifTool, however long a busy machine takes for them.
        ASSERT_TRUE(waitUntil([this] { return !model().busy(); }));
        const QMetaObject::Connection ended = QObject::connect(&model(), &AppModel::busyChanged, &model(), [this] {
            if (!model().busy())
                importMessage = model().message();
        });
        model().importURLs(fileUrls(paths), appendToCurrent);
        model().waitForOperation();
        waitForGrouping(model());
        QObject::disconnect(ended);
    }

    /// A folder of `count` small JPEGs named 000.jpg, 001.jpg, … and one text file that is not media.
    QString shoot(const QString &name, int count)
    {
        const QString folder = path(name);
        for (int index = 0; index < count; ++index)
            writeJpeg(folder + u"/"_s + QString::number(index).rightJustified(3, u'0') + u".jpg"_s, 8, 6, index);
        writeFile(name + u"/notes.txt"_s, "not media");
        return folder;
    }

    static QStringList pathsOf(const Project &project)
    {
        QStringList paths;
        for (const Asset &asset : project.assets)
            paths << asset.path;
        return paths;
    }

    QString importMessage;
};

TEST_F(ImportTest, ImportsAFolderFileByFileIntoANewProject)
{
    const QString folder = shoot(u"Shoot 2024"_s, 300);
    ASSERT_TRUE(
        runExiftool(folder + u"/000.jpg"_s, { u"-Model=Talvex Cam"_s, u"-DateTimeOriginal=2024:05:01 10:00:00"_s }));
    model().setPage(WorkspacePage::Projects);
    ActivityLog log(model());
    import({ folder });

    EXPECT_FALSE(model().error().has_value()) << model().error().value_or(QString()).toStdString();
    ASSERT_TRUE(model().project().has_value());
    const Project &project = *model().project();
    EXPECT_EQ(project.name, u"Shoot 2024"_s);
    ASSERT_EQ(project.assets.size(), 300u);
    EXPECT_EQ(project.assets[0].path, folder + u"/000.jpg"_s);
    EXPECT_EQ(project.assets[299].path, folder + u"/299.jpg"_s);
    EXPECT_EQ(project.assets[0].metadata.value(u"camera"_s), u"Talvex Cam"_s);
    EXPECT_EQ(project.assets[0].metadata.value(u"captureDate"_s), u"2024:05:01 10:00:00"_s);
    EXPECT_EQ(project.roots, QStringList { folder });
    EXPECT_EQ(project.importSourcePaths, QStringList { folder });
    EXPECT_EQ(project.selectedID, project.assets[0].id);
    EXPECT_EQ(model().selectedIDs(), QSet<QString> { project.assets[0].id });
    EXPECT_EQ(model().page(), WorkspacePage::Workbench);
    EXPECT_EQ(importMessage, u"已加入 300 件素材；跳过 0 件已索引文件。"_s);
    // The suggestions are rebuilt after every import.
    EXPECT_EQ(auditEvents(), (QStringList { u"import"_s, u"photo_group_suggestions"_s }));
    EXPECT_EQ(model().message(), u"已更新分组候选，仅依据已知相机与拍摄时间；人工评分保持不变。"_s);
    EXPECT_EQ(settings().value(u"lastProject"_s).toString(), project.id);
    // The store holds the project as it stands, new assets and suggestions included.
    const std::vector<Project> stored = model().store()->projects(false);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_TRUE(stored[0] == project);

    // Each file is reported after it was read, in order, and the operation ends idle.
    ASSERT_FALSE(log.activities.isEmpty());
    EXPECT_EQ(log.activities.front(), u"正在索引素材…"_s);
    const QStringList counted = log.activities.filter(u"读取元数据 "_s);
    ASSERT_FALSE(counted.isEmpty());
    EXPECT_EQ(counted.back(), u"读取元数据 300 / 300"_s);
    int previous = 0;
    for (const QString &text : counted) {
        const int number = text.section(u' ', 1, 1).toInt();
        EXPECT_GT(number, previous) << text.toStdString();
        previous = number;
    }
    EXPECT_EQ(log.highestProgress, 1.0);
    EXPECT_FALSE(model().busy());
    EXPECT_EQ(model().activity(), u"本地就绪"_s);
    EXPECT_EQ(model().progress(), 0);
}

TEST_F(ImportTest, ImportingTheSameFolderAgainReopensItsProjectFromTheRemovedList)
{
    const QString folder = shoot(u"wedding"_s, 4);
    import({ folder });
    const QString id = model().project()->id;
    const Project other = makeProject(u"other"_s, {});
    storeProject(other);
    startModel();
    ASSERT_TRUE(model().removeRecentWork({ id }));
    model().open(other);

    import({ folder + u"/"_s });
    ASSERT_TRUE(model().project().has_value());
    EXPECT_EQ(model().project()->id, id);
    EXPECT_FALSE(model().project()->archivedAt.has_value());
    EXPECT_EQ(model().project()->assets.size(), 4u);
    EXPECT_EQ(importMessage, u"已加入 0 件素材；跳过 4 件已索引文件。"_s);
    ASSERT_FALSE(model().recent().empty());
    EXPECT_EQ(model().recent().front().id, id);
    EXPECT_TRUE(model().removedWork().empty());
    EXPECT_EQ(storedProject(database(), id)->archivedAt, std::nullopt);
}

TEST_F(ImportTest, LooseFilesMakeAnUnnamedProjectWithEachFilesFolderAsRoot)
{
    writeJpeg(path(u"a/one.jpg"_s));
    writeJpeg(path(u"b/two.jpg"_s));
    import({ path(u"b/two.jpg"_s), path(u"a/one.jpg"_s) });
    ASSERT_TRUE(model().project().has_value());
    EXPECT_EQ(model().project()->name, u"未命名工作项目"_s);
    EXPECT_EQ(model().project()->roots, (QStringList { path(u"b"_s), path(u"a"_s) }));
    EXPECT_EQ(pathsOf(*model().project()), (QStringList { path(u"a/one.jpg"_s), path(u"b/two.jpg"_s) }));
}

TEST_F(ImportTest, AFolderWithoutMediaKeepsTheOpenWorkAsItWas)
{
    const QString folder = shoot(u"shoot"_s, 2);
    import({ folder });
    model().rateSelected(3);
    model().setSearch(u"00"_s);
    const Project before = *model().project();
    writeFile(u"empty/readme.txt"_s, "nothing to see");

    import({ path(u"empty"_s) });
    EXPECT_EQ(model().error(), kNothingFound);
    EXPECT_EQ(*model().project(), before);
    EXPECT_EQ(model().search(), u"00"_s);
    EXPECT_EQ(model().history().size(), 1u);
    EXPECT_FALSE(model().busy());
}

// A card written elsewhere or an old archive may hold names in another encoding; the summary counts them.
TEST_F(ImportTest, FilesWhoseNamesAreNotUtf8AreCountedInTheSummary)
{
    const QString folder = shoot(u"card"_s, 2);
    for (const QByteArray &name : { QByteArray("/Stra\xdf\x65.jpg"), QByteArray("/caf\xe9.JPG") }) {
        const QByteArray file = folder.toUtf8() + name;
        const int fd = ::open(file.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ::close(fd);
    }
    const QString skipped = u"另有 2 件文件的名称不是有效的 UTF-8 编码，无法记入工作项目，已跳过；请重命名后再导入。"_s;

    import({ folder });
    EXPECT_EQ(importMessage, u"已加入 2 件素材；跳过 0 件已索引文件。"_s + skipped);
    // The grouping's message replaces the summary at once; the alert stays until it is dismissed.
    EXPECT_EQ(model().error(), skipped);
    EXPECT_EQ(model().project()->assets.size(), 2u);

    // Only such names: nothing is imported, and the reason is given with the usual text.
    const QString latin = path(u"latin"_s);
    ASSERT_TRUE(QDir().mkpath(latin));
    for (const QByteArray &name : { QByteArray("/\xe9t\xe9.jpg"), QByteArray("/No\xebl.mov") }) {
        const int fd = ::open(QByteArray(latin.toUtf8() + name).constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    import({ latin });
    EXPECT_EQ(model().error(), kNothingFound + skipped);
}

TEST_F(ImportTest, ABusyModelOrAnEmptyListChangesNothing)
{
    const QString folder = shoot(u"shoot"_s, 1);
    model().importURLs({}, false);
    EXPECT_FALSE(model().busy());
    model().setBusy(true);
    model().importURLs(fileUrls({ folder }), false);
    model().setBusy(false);
    EXPECT_FALSE(model().project().has_value());
    EXPECT_TRUE(auditEvents().isEmpty());
}

TEST_F(ImportTest, AppendingKeepsTheViewOfTheOpenWork)
{
    const QString first = shoot(u"day1"_s, 2);
    import({ first });
    const Project opened = *model().project();
    model().select(opened.assets[1].id, false);
    model().rateSelected(5);
    model().setMinimumRating(1);
    model().setNamingAll(true);
    const QString second = shoot(u"day2"_s, 3);

    import({ second }, true);
    const Project &project = *model().project();
    EXPECT_EQ(project.id, opened.id);
    EXPECT_EQ(project.assets.size(), 5u);
    EXPECT_EQ(project.importSourcePaths, QStringList { first });
    EXPECT_EQ(project.roots, (QStringList { first, second }));
    EXPECT_EQ(project.selectedID, opened.assets[1].id);
    EXPECT_EQ(model().selectedIDs(), QSet<QString> { opened.assets[1].id });
    EXPECT_EQ(model().minimumRating(), 1);
    EXPECT_TRUE(model().namingAll());
    EXPECT_EQ(model().history().size(), 1u);
    EXPECT_EQ(importMessage, u"已加入 3 件素材；跳过 0 件已索引文件。"_s);
}

TEST_F(ImportTest, ATrashedFileFoundAgainThroughALinkedFolderIsUntrashedAndReadAfresh)
{
    // The same shoot, once reached through its real folder and once through a link to its parent.
    const QString real = path(u"disk/shoot"_s);
    writeJpeg(real + u"/a.jpg"_s, 16, 12);
    writeJpeg(real + u"/b.jpg"_s, 16, 12, 1);
    ASSERT_TRUE(QFile::link(path(u"disk"_s), path(u"link"_s)));
    import({ real });
    ASSERT_EQ(model().project()->assets.size(), 2u);
    const QString trashedID = model().project()->assets[0].id;
    model().editProject([](Project &project) {
        project.assets[0].trashedAt = now();
        project.assets[0].trashPath = u"/elsewhere/a.jpg"_s;
        project.assets[0].annotation.rating = 4;
    });
    ASSERT_TRUE(model().save(u"trash_result"_s));
    // A different photo now stands where the trashed one was.
    writeJpeg(real + u"/a.jpg"_s, 40, 30, 7);
    const qint64 freshSize = QFileInfo(real + u"/a.jpg"_s).size();

    import({ path(u"link/shoot"_s) });
    ASSERT_TRUE(model().project().has_value());
    const Project &project = *model().project();
    ASSERT_EQ(project.assets.size(), 2u) << pathsOf(project).join(u", "_s).toStdString();
    const Asset &again = project.assets[0];
    EXPECT_EQ(again.id, trashedID);
    EXPECT_FALSE(again.trashedAt.has_value());
    EXPECT_FALSE(again.trashPath.has_value());
    EXPECT_EQ(again.size, freshSize);
    EXPECT_EQ(again.metadata.value(u"dimensions"_s), u"40x30"_s);
    EXPECT_EQ(again.annotation.rating, 4);
    EXPECT_EQ(importMessage, u"已加入 0 件素材；跳过 2 件已索引文件。"_s);
}

TEST_F(ImportTest, AFailedFinalSaveKeepsBothTextsAndStoresTheProjectOnQuit)
{
    const QString folder = shoot(u"shoot"_s, 3);
    refuseProjectWrites(database());
    import({ folder });

    ASSERT_TRUE(model().project().has_value());
    EXPECT_EQ(model().project()->assets.size(), 3u);
    ASSERT_TRUE(model().error().has_value());
    EXPECT_TRUE(model().error()->startsWith(u"保存失败："_s)) << model().error()->toStdString();
    EXPECT_EQ(importMessage,
        u"已加入 3 件素材；跳过 0 件已索引文件。工作项目记录未能保存，将在下次成功保存或退出时再次保存。"_s);
    EXPECT_TRUE(model().projectRecordPending());

    allowProjectWrites(database());
    EXPECT_EQ(model().prepareToQuit(), AppModel::QuitReadiness::Ready);
    EXPECT_FALSE(model().projectRecordPending());
    const std::optional<Project> stored = storedProject(database(), model().project()->id);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->assets.size(), 3u);
    EXPECT_EQ(auditEvents(), (QStringList { u"import"_s, u"close"_s }));
}

TEST_F(ImportTest, AnUnsavedImportIsStoredWhenAnotherProjectIsSavedLater)
{
    const Project other = makeProject(u"other"_s, { makeAsset(u"/x/1.jpg"_s) });
    storeProject(other);
    startModel();
    const QString folder = shoot(u"shoot"_s, 2);
    refuseProjectWrites(database());
    // Switching from no project needs no save, so only the import's own save fails.
    import({ folder });
    const QString importedID = model().project()->id;
    allowProjectWrites(database());

    model().open(other);
    model().rateSelected(2);
    EXPECT_FALSE(model().projectRecordPending());
    const std::optional<Project> stored = storedProject(database(), importedID);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->assets.size(), 2u);
    EXPECT_TRUE(auditEvents().contains(u"import"_s));
}

TEST_F(ImportTest, AFailedSaveBeforeSwitchingStopsTheImport)
{
    const QString first = shoot(u"first"_s, 1);
    import({ first });
    const Project before = *model().project();
    const QString second = shoot(u"second"_s, 1);
    refuseProjectWrites(database());
    import({ second });
    EXPECT_EQ(model().error(), u"目前标注未能保存，已停止切换工作项目。"_s);
    EXPECT_EQ(*model().project(), before);
}

TEST_F(ImportTest, AnImportChosenWhileAWorkerTookTheModelWaitsForItAndThenRuns)
{
    const QString first = shoot(u"day1"_s, 2);
    import({ first });
    const QString second = shoot(u"day2"_s, 3);
    platform.panelAnswer = fileUrls({ second });
    // While the user is choosing, a rating is written back: its worker takes the model.
    bool workerHeldTheModel = false;
    platform.whilePanelOpen = [&] {
        model().rateSelected(4);
        workerHeldTheModel = model().busy() && model().ratingWorkerRunning();
    };
    model().chooseImport(AppModel::ImportKind::Any, true);
    EXPECT_TRUE(workerHeldTheModel);
    EXPECT_EQ(model().project()->assets.size(), 2u);

    // The choice is kept until the worker is done, and then imported. Both run ExifTool, which takes its time on a
    // busy machine: each step is waited for in turn, the bound only ends a wait that would never end.
    ASSERT_TRUE(waitUntil([this] { return !model().ratingWorkerRunning(); }, kEventWaitMs));
    ASSERT_TRUE(waitUntil([this] { return model().project()->assets.size() == 5u && !model().busy(); }, kEventWaitMs));
    waitForGrouping(model());
    EXPECT_FALSE(model().error().has_value()) << model().error().value_or(QString()).toStdString();
    EXPECT_EQ(model().project()->roots, (QStringList { first, second }));
    EXPECT_EQ(auditEvents().count(u"import"_s), 2);
    EXPECT_TRUE(model().ratingOutbox().empty());
}

TEST_F(ImportTest, FilesDroppedWhileTheModelIsBusyAreRefusedWithAMessage)
{
    const QString first = shoot(u"day1"_s, 1);
    import({ first });
    const QString second = shoot(u"day2"_s, 1);
    model().rateSelected(4);
    ASSERT_TRUE(model().busy());

    model().importDroppedFiles(fileUrls({ second }));
    EXPECT_EQ(model().error(), u"素材任务仍在运行，拖入的文件未导入；请完成后重新拖入。"_s);
    ASSERT_TRUE(waitUntil([this] { return !model().busy(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(model().project()->importSourcePaths, QStringList { first });
    EXPECT_EQ(auditEvents().count(u"import"_s), 1);

    // Dropped on an idle model, the same files become new work.
    model().setError(std::nullopt);
    model().importDroppedFiles(fileUrls({ second }));
    model().waitForOperation();
    waitForGrouping(model());
    EXPECT_FALSE(model().error().has_value());
    EXPECT_EQ(model().project()->importSourcePaths, QStringList { second });
}

TEST_F(ImportTest, ABrokenLinkAmongTheItemsAddedToTheOpenWorkIsPassedOver)
{
    const QString first = shoot(u"day1"_s, 2);
    import({ first });
    const QString second = shoot(u"day2"_s, 3);
    ASSERT_TRUE(QFile::link(path(u"gone.jpg"_s), path(u"dangling.jpg"_s)));

    import({ second, path(u"dangling.jpg"_s) }, true);
    EXPECT_FALSE(model().error().has_value()) << model().error().value_or(QString()).toStdString();
    EXPECT_EQ(model().project()->assets.size(), 5u);
    // Like every chosen link it is neither added nor counted as already indexed.
    EXPECT_EQ(importMessage, u"已加入 3 件素材；跳过 0 件已索引文件。"_s);
}

// Leaves the model with no project open and the record of an import owed to the database, which refuses
// that one project until `allowPendingProject`.
class OwedRecordTest : public ImportTest
{
protected:
    void SetUp() override
    {
        const Project other = makeProject(u"other"_s, { makeAsset(u"/x/1.jpg"_s) });
        storeProject(other);
        startModel();
        const QString folder = shoot(u"first"_s, 2);
        refuseProjectWrites(database());
        import({ folder });
        ASSERT_TRUE(model().projectRecordPending());
        pendingID = model().project()->id;
        allowProjectWrites(database());
        runSql(database(),
            (u"CREATE TRIGGER refuse_pending BEFORE INSERT ON project WHEN NEW.id = '"_s + pendingID
                + u"' BEGIN SELECT RAISE(ABORT, 'refused'); END;"_s)
                .toUtf8()
                .constData());
        model().open(other);
        ASSERT_TRUE(model().removeRecentWork({ other.id }));
        ASSERT_FALSE(model().project().has_value());
        ASSERT_TRUE(model().projectRecordPending());
        model().setError(std::nullopt);
    }

    void allowPendingProject() { runSql(database(), "DROP TRIGGER refuse_pending;"); }

    QString pendingID;
};

TEST_F(OwedRecordTest, WithNoProjectOpenASaveSucceedsAndAnImportGoesOn)
{
    const QStringList events = auditEvents();
    EXPECT_TRUE(model().save(u"before_import_switch"_s));
    EXPECT_EQ(auditEvents(), events);
    EXPECT_FALSE(model().error().has_value());

    const QString second = shoot(u"second"_s, 1);
    import({ second });
    ASSERT_TRUE(model().project().has_value());
    EXPECT_EQ(model().project()->name, u"second"_s);
    EXPECT_EQ(importMessage, u"已加入 1 件素材；跳过 0 件已索引文件。"_s);
    EXPECT_TRUE(storedProject(database(), model().project()->id).has_value());

    // The earlier record is still owed, and is stored as its own project once the database takes it.
    EXPECT_TRUE(model().projectRecordPending());
    allowPendingProject();
    ASSERT_TRUE(model().save(u"naming_template"_s));
    EXPECT_FALSE(model().projectRecordPending());
    const std::optional<Project> owed = storedProject(database(), pendingID);
    ASSERT_TRUE(owed.has_value());
    EXPECT_EQ(owed->name, u"first"_s);
    EXPECT_EQ(owed->assets.size(), 2u);
}

TEST_F(OwedRecordTest, QuittingWithNoProjectOpenStillStoresTheOwedRecord)
{
    // Refused again, it is reported; once the database takes it, the quit stores it.
    EXPECT_EQ(model().prepareToQuit(), AppModel::QuitReadiness::Unsaved);
    allowPendingProject();
    EXPECT_EQ(model().prepareToQuit(), AppModel::QuitReadiness::Ready);
    EXPECT_FALSE(model().projectRecordPending());
    const std::optional<Project> owed = storedProject(database(), pendingID);
    ASSERT_TRUE(owed.has_value());
    EXPECT_EQ(owed->assets.size(), 2u);
    EXPECT_TRUE(auditEvents().contains(u"import"_s));
}

TEST_F(ImportTest, AnUnreadableSubfolderStopsTheImportForAnUnprivilegedUser)
{
    TALVEX_SKIP_WITHOUT_USER_SWITCH();
    const QString folder = shoot(u"shoot"_s, 1);
    writeJpeg(folder + u"/locked/x.jpg"_s);
    ASSERT_TRUE(QFile::setPermissions(folder + u"/locked"_s, QFileDevice::Permissions()));
    // The child starts a model of its own in a folder it may write.
    const QString childSupport = path(u"child"_s);
    QDir().mkpath(childSupport);
    ASSERT_EQ(::chmod(QFile::encodeName(root()).constData(), 0755), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(childSupport).constData(), 0777), 0);
    const int code = runUnprivileged([&] {
        QSettings preferences(childSupport + u"/settings.ini"_s, QSettings::IniFormat);
        AppModel child(childSupport + u"/support"_s, preferences, nullptr);
        child.importURLs(fileUrls({ folder }), false);
        child.waitForOperation();
        if (child.project().has_value() || child.busy())
            return 2;
        return child.error() == TalvexError::fromErrno(EACCES, folder + u"/locked"_s).message() ? 0 : 3;
    });
    EXPECT_EQ(code, 0);
}

} // namespace
} // namespace Talvex::Test
