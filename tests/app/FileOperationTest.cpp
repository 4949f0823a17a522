/*
 * Tests the model's organize operation, which moves or copies a project's files as a FileOrganizer
 * plan lays out and can undo a move from its journal. SetUp imports three generated JPEGs, waits
 * for the import and the grouping, and notes how many audit events exist so far. plan() prepares a
 * plan from the project's assets into the "picked" folder, and organize() runs the plan and waits
 * for it. The tests check the asset paths, the roots, the texts shown, the "lastMoveLog-<project
 * id>" setting and the audit trail. They cover refused plans, changed files, a database that
 * refuses project writes and a restore that stops part way.
 */
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>

#include "FileWorkTestSupport.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex::Test
{
namespace
{

class FileOperationTest : public ModelTest
{
protected:
    void SetUp() override
    {
        startModel();
        for (int index = 0; index < 3; ++index)
            writeJpeg(path(u"shoot/"_s + QString::number(index) + u".jpg"_s), 8, 6, index);
        model().importURLs(fileUrls({ path(u"shoot"_s) }), false);
        model().waitForOperation();
        waitForGrouping(model());
        // Tests compare only the audit events that come after this count, so the import's own
        // events are left out.
        eventsBeforeTheOperation = auditEvents().size();
        ASSERT_TRUE(model().project().has_value());
        ASSERT_EQ(model().project()->assets.size(), 3u);
        QDir().mkpath(target());
    }

    qsizetype eventsBeforeTheOperation = 0;

    QString target() const { return path(u"picked"_s); }
    QString moveLogKey() const { return u"lastMoveLog-"_s + model().project()->id; }
    // The const_cast lets const helpers such as paths() and moveLogKey() reach the model.
    AppModel &model() const { return const_cast<FileOperationTest *>(this)->ModelTest::model(); }

    OrganizerPlan plan(OrganizerRequest request, std::vector<Asset> assets = {})
    {
        // With no assets given, the plan covers every asset the model currently holds.
        if (assets.empty())
            assets = model().assets();
        return FileOrganizer::prepare(assets, target(), model().project()->id, request, false);
    }

    void organize(const OrganizerPlan &plan)
    {
        model().organize(plan);
        model().waitForOperation();
    }

    QStringList paths() const
    {
        QStringList result;
        for (const Asset &asset : model().project()->assets)
            result << asset.path;
        return result;
    }
};

TEST_F(FileOperationTest, AConfirmedMoveAndItsRestore)
{
    const QStringList before = paths();
    ActivityLog log(model());
    organize(plan(OrganizerRequest::Move));

    EXPECT_FALSE(model().error().has_value()) << model().error().value_or(QString()).toStdString();
    // A move gives each asset the same file name under the target, and the target is added to the
    // roots after the source folder.
    EXPECT_EQ(paths(), (QStringList { target() + u"/0.jpg"_s, target() + u"/1.jpg"_s, target() + u"/2.jpg"_s }));
    EXPECT_EQ(model().project()->roots, (QStringList { path(u"shoot"_s), target() }));
    EXPECT_EQ(model().message(), u"移动已完成 3 / 3 件文件；日志已保存。"_s);
    EXPECT_EQ(log.activities.front(), u"正在移动并核验文件…"_s);
    EXPECT_TRUE(log.activities.contains(u"移动 3 / 3"_s));
    // The journal path is the one kept in settings under the project's key. It lies under the
    // support folder's FileOperations directory, and the stored project already has the new paths.
    const std::optional<QString> journal = model().lastMoveLog();
    ASSERT_TRUE(journal.has_value());
    EXPECT_EQ(*journal, settings().value(moveLogKey()).toString());
    EXPECT_TRUE(journal->startsWith(support() + u"/FileOperations/"_s));
    EXPECT_TRUE(QFileInfo::exists(*journal));
    EXPECT_EQ(storedProject(database(), model().project()->id)->assets[0].path, target() + u"/0.jpg"_s);

    ActivityLog restoring(model());
    // The recovery plan read from the journal undoes the move. Once it finishes, the move-log
    // setting, the unfinished-operation setting and lastMoveLog are all cleared.
    organize(FileOrganizer::recoveryPlan(*journal));
    EXPECT_FALSE(model().error().has_value()) << model().error().value_or(QString()).toStdString();
    EXPECT_EQ(paths(), before);
    EXPECT_EQ(model().message(), u"恢复原位置已完成 3 / 3 件文件；日志已保存。"_s);
    EXPECT_EQ(restoring.activities.filter(u"恢复原位置 "_s),
        (QStringList { u"恢复原位置 1 / 3"_s, u"恢复原位置 2 / 3"_s, u"恢复原位置 3 / 3"_s }));
    EXPECT_FALSE(settings().contains(moveLogKey()));
    EXPECT_FALSE(settings().contains(u"unfinishedFileOperation"_s));
    EXPECT_FALSE(model().lastMoveLog().has_value());
    EXPECT_TRUE(QFileInfo::exists(path(u"shoot/0.jpg"_s)));
    // Each operation writes a "confirmed" event before it runs and a "result" event after it.
    EXPECT_EQ(auditEvents().mid(eventsBeforeTheOperation),
        (QStringList { u"file_operation_confirmed_move"_s, u"file_operation_result_move"_s,
            u"file_operation_confirmed_restore"_s, u"file_operation_result_restore"_s }));
    EXPECT_FALSE(model().busy());
    EXPECT_EQ(model().activity(), u"本地就绪"_s);
}

TEST_F(FileOperationTest, ACopyKeepsPathsAndRootsAndRemembersNoMove)
{
    const QStringList before = paths();
    organize(plan(OrganizerRequest::Copy));
    EXPECT_EQ(paths(), before);
    // A copy leaves the paths and roots unchanged and keeps no move log.
    EXPECT_EQ(model().project()->roots, QStringList { path(u"shoot"_s) });
    EXPECT_FALSE(settings().contains(moveLogKey()));
    EXPECT_TRUE(QFileInfo::exists(target() + u"/2.jpg"_s));
    EXPECT_EQ(model().message(), u"复制已完成 3 / 3 件文件；日志已保存。"_s);
}

TEST_F(FileOperationTest, PlansThatMustNotRunAreRefused)
{
    const qsizetype events = auditEvents().size();
    OrganizerPlan foreign = plan(OrganizerRequest::Move);
    // A plan for another project is refused before any audit event is written, and no file moves.
    foreign.projectID = u"another-project"_s;
    organize(foreign);
    EXPECT_EQ(auditEvents().size(), events);
    EXPECT_TRUE(QFileInfo::exists(path(u"shoot/0.jpg"_s)));

    const OrganizerPlan move = plan(OrganizerRequest::Move);
    // The plan is prepared before the project is marked as imported from Lightroom. The move is
    // then refused after its confirmation event, with an error and with every file left in place.
    model().editProject([](Project &project) { project.lightroomImported = true; });
    organize(move);
    EXPECT_EQ(model().error(), u"Lightroom 项目禁止外部移动。"_s);
    EXPECT_EQ(auditEvents().mid(events), QStringList { u"file_operation_confirmed_move"_s });
    EXPECT_TRUE(QFileInfo::exists(path(u"shoot/0.jpg"_s)));
    EXPECT_FALSE(model().busy());
}

TEST_F(FileOperationTest, APlanWhoseFileChangedIsRefusedWithoutASave)
{
    const OrganizerPlan move = plan(OrganizerRequest::Move);
    // Rewriting 1.jpg at a different size after the plan was made is caught before any file moves.
    // Only the confirmation event is written and no journal is remembered.
    writeJpeg(path(u"shoot/1.jpg"_s), 30, 20, 9);
    const qsizetype events = auditEvents().size();
    organize(move);
    ASSERT_TRUE(model().error().has_value());
    EXPECT_TRUE(model().error()->startsWith(u"源文件发生变化或不可读取，请重新预检："_s))
        << model().error()->toStdString();
    EXPECT_EQ(auditEvents().mid(events), QStringList { u"file_operation_confirmed_move"_s });
    EXPECT_FALSE(settings().contains(moveLogKey()));
    EXPECT_FALSE(settings().contains(u"unfinishedFileOperation"_s));
    EXPECT_TRUE(QFileInfo::exists(path(u"shoot/0.jpg"_s)));
}

TEST_F(FileOperationTest, AFailedSaveAfterAMoveKeepsBothTextsAndStoresTheNewPathsLater)
{
    const QString id = model().project()->id;
    // A second project is stored so that the test can leave the moved project for it later.
    const Project other = makeProject(u"other"_s, { makeAsset(u"/x/1.jpg"_s) });
    storeProject(other);
    // The confirmation is stored; the database refuses the result while the files move.
    model().organize(plan(OrganizerRequest::Move));
    ASSERT_TRUE(model().busy());
    // The triggers go in only after organize has started, so the confirmation save succeeds and
    // only the result save is refused.
    refuseProjectWrites(database());
    model().waitForOperation();

    // In memory the paths have moved, while the database still holds the old ones. The message
    // joins the move result with a note that the record will be saved again later.
    EXPECT_EQ(paths().front(), target() + u"/0.jpg"_s);
    ASSERT_TRUE(model().error().has_value());
    EXPECT_TRUE(model().error()->startsWith(u"保存失败："_s)) << model().error()->toStdString();
    EXPECT_EQ(model().message(),
        u"移动已完成 3 / 3 件文件；日志已保存。工作项目记录未能保存，将在下次成功保存或退出时再次保存。"_s);
    EXPECT_TRUE(settings().contains(u"lastMoveLog-"_s + id));
    EXPECT_EQ(storedProject(database(), id)->assets[0].path, path(u"shoot/0.jpg"_s));

    // Leaving the project keeps its new paths in the list; the next successful save stores them.
    allowProjectWrites(database());
    // Opening another project keeps the unsaved new paths in the recent list.
    model().open(other);
    const auto listed = std::find_if(
        model().recent().cbegin(), model().recent().cend(), [&id](const Project &project) { return project.id == id; });
    ASSERT_NE(listed, model().recent().cend());
    EXPECT_EQ(listed->assets[0].path, target() + u"/0.jpg"_s);
    // Removed from the recent work meanwhile, it stays removed when its record is stored.
    ASSERT_TRUE(model().removeRecentWork({ id }));
    model().rateSelected(1);
    EXPECT_FALSE(model().projectRecordPending());
    const std::optional<Project> stored = storedProject(database(), id);
    EXPECT_EQ(stored->assets[0].path, target() + u"/0.jpg"_s);
    EXPECT_TRUE(stored->archivedAt.has_value());
    ASSERT_EQ(model().removedWork().size(), 1u);
    EXPECT_EQ(model().removedWork()[0].assets[0].path, target() + u"/0.jpg"_s);
    EXPECT_TRUE(auditEvents().contains(u"file_operation_result_move"_s));
}

/// Changes a byte of the file in place and gives it back its modification time, so that its fingerprint (size,
/// inode, modification time) stays while its content differs.
void corruptKeepingFingerprint(const QString &path)
{
    // The times are read before writing, so they can be put back afterwards.
    struct stat before {
    };
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &before), 0);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    QByteArray bytes = file.readAll();
    // Flipping bits in the middle byte changes the content but keeps the size, and writing in
    // place keeps the inode.
    bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x5A);
    file.seek(0);
    file.write(bytes);
    file.close();
    // utimensat puts back both the access time and the modification time that were read before the
    // write.
    const struct timespec times[2] = { before.st_atim, before.st_mtim };
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
}

TEST_F(FileOperationTest, ARestoreThatStopsPartWayKeepsTheJournalAndBothTextsWhenTheSaveFails)
{
    organize(plan(OrganizerRequest::Move));
    const std::optional<QString> journal = model().lastMoveLog();
    ASSERT_TRUE(journal.has_value());
    const OrganizerPlan restore = FileOrganizer::recoveryPlan(*journal);
    ASSERT_EQ(restore.items.size(), 3u);
    // The second item's source is the moved file in the target. Its fingerprint still matches, so
    // only the restore's content check can catch the change.
    corruptKeepingFingerprint(restore.items[1].source);

    model().organize(restore);
    ASSERT_TRUE(model().busy());
    refuseProjectWrites(database());
    model().waitForOperation();

    // The first file came back, the second stopped the run; the journal stays for another try.
    EXPECT_EQ(paths()[0], path(u"shoot/0.jpg"_s));
    EXPECT_EQ(paths()[1], target() + u"/1.jpg"_s);
    EXPECT_EQ(model().lastMoveLog(), journal);
    ASSERT_TRUE(model().error().has_value());
    // The error has three lines: the save failure, the partial operation, and the count done with
    // the restore journal's path, which is named after the plan id.
    const QStringList lines = model().error()->split(u'\n');
    ASSERT_EQ(lines.size(), 3) << model().error()->toStdString();
    EXPECT_TRUE(lines[0].startsWith(u"保存失败："_s));
    EXPECT_TRUE(lines[1].startsWith(u"部分操作未完成："_s));
    EXPECT_TRUE(lines[2].startsWith(u"已完成 1 件；其余停止。日志："_s));
    EXPECT_TRUE(lines[2].endsWith(support() + u"/FileOperations/"_s + restore.id + u".json"_s))
        << lines[2].toStdString();
    EXPECT_EQ(model().message(),
        u"恢复原位置已完成 1 / 3 件文件；日志已保存。工作项目记录未能保存，将在下次成功保存或退出时再次保存。"_s);

    allowProjectWrites(database());
    // Once writes are allowed again, prepareToQuit stores the pending record. The last two audit
    // events are then the restore result and the close.
    EXPECT_EQ(model().prepareToQuit(), AppModel::QuitReadiness::Ready);
    EXPECT_EQ(storedProject(database(), model().project()->id)->assets[0].path, path(u"shoot/0.jpg"_s));
    EXPECT_EQ(
        auditEvents().mid(auditEvents().size() - 2), (QStringList { u"file_operation_result_restore"_s, u"close"_s }));
}

} // namespace
} // namespace Talvex::Test
