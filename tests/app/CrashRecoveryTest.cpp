// A model killed (SIGKILL) at a chosen point of its work, then started again on the same support folder: the
// project, the queues and the files must agree, and the model says what it found.
#include <csignal>

#include <QDir>
#include <QFileInfo>

#include <spawn.h>
#include <sys/wait.h>

#include "FileWorkTestSupport.h"
#include "FinderTagWriter.h"
#include "WriteBackTestSupport.h"

extern char **environ;

using namespace Qt::Literals::StringLiterals;

namespace Talvex::Test
{
namespace
{

class CrashRecoveryTest : public WriteBackTest
{
protected:
    void SetUp() override
    {
        std::vector<Asset> assets;
        for (int i = 0; i < 3; ++i)
            assets.push_back(photoAt(makeJpeg(u"shoot/p"_s + QString::number(i) + u".jpg"_s, qRgb(40 * i, 90, 200))));
        project = makeProject(u"shoot"_s, assets);
        storeProject(project);
        settings().setValue(u"lastProject"_s, project.id);
        settings().sync();
    }

    /// Runs the crash child on the test's folder and settings; true when it was killed by SIGKILL. The settings
    /// are read again afterwards, as the child changed them on disk.
    bool killedAt(const QString &point, int hit, const QStringList &scenario)
    {
        closeModel();
        settings().sync();
        QList<QByteArray> arguments { QByteArrayLiteral(TALVEX_CRASH_CHILD), support().toUtf8(),
            settings().fileName().toUtf8(), point.toUtf8(), QByteArray::number(hit) };
        for (const QString &argument : scenario)
            arguments << argument.toUtf8();
        std::vector<char *> argv;
        for (QByteArray &argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        pid_t child = 0;
        if (::posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            ADD_FAILURE() << "cannot start the crash child";
            return false;
        }
        int status = 0;
        while (::waitpid(child, &status, 0) < 0)
            if (errno != EINTR)
                return false;
        settings().sync();
        if (WIFEXITED(status))
            ADD_FAILURE() << "the child ended with code " << WEXITSTATUS(status) << " instead of being killed";
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }

    /// The hidden temporaries an atomic write of the file leaves until its rename.
    QStringList leftoversOf(const QString &file) const
    {
        return QDir(support()).entryList({ u"."_s + file + u".tmp-*"_s }, QDir::Files | QDir::Hidden);
    }

    /// Puts the photo and the project back as they were before the case (a new file: tags live on the inode) and
    /// empties the queues.
    void resetPhoto(const Asset &photo)
    {
        closeModel();
        QFile::remove(photo.path);
        makeJpeg(QDir(root()).relativeFilePath(photo.path));
        storeProject(project);
        QFile::remove(path(u"support/RatingOutbox.json"_s));
        QFile::remove(path(u"support/FinderTagOutbox.json"_s));
    }

    Project stored() const { return storedProject(database(), project.id).value(); }

    /// Waits until both write-back workers have emptied their queues.
    void waitForWriteBack(AppModel &app)
    {
        ASSERT_TRUE(
            spinUntil([&] { return !app.ratingWorkerRunning() && !app.finderTagWorkerRunning() && !app.busy(); }));
    }

    Project project;
};

struct KillCase {
    const char *name;
    const char *point;
    const char *scenario;
};

// However the rating or its undo is cut off, the file ends with the rating the database holds, and the queue's
// temporary file does not stay.
TEST_F(CrashRecoveryTest, ARatingCutOffAnywhereEndsInTheFileAsStored)
{
    const KillCase cases[] = {
        { "rating, at the queue's rename", "atomic-rename:RatingOutbox.json", "rate" },
        { "rating, at the project save", "store-save", "rate" },
        { "undo, at the queue's rename", "atomic-rename:RatingOutbox.json", "rate-undo" },
        { "undo, at the project save", "store-save", "rate-undo" },
    };
    for (const KillCase &c : cases) {
        SCOPED_TRACE(c.name);
        const Asset &photo = project.assets[0];
        resetPhoto(photo);
        ASSERT_TRUE(killedAt(QString::fromUtf8(c.point), 1, { QString::fromUtf8(c.scenario), photo.id, u"4"_s }));

        AppModel &app = startModel();
        EXPECT_EQ(leftoversOf(u"RatingOutbox.json"_s), QStringList {});
        waitForWriteBack(app);
        const qint64 storedRating = stored().assets[0].annotation.rating;
        EXPECT_EQ(RatingMetadataWriter::readRating(photo.path).value_or(0), storedRating);
        EXPECT_TRUE(app.ratingOutbox().empty());
        EXPECT_FALSE(app.error()) << app.error()->toStdString();
    }
}

TEST_F(CrashRecoveryTest, AColourCutOffAnywhereEndsInTheFileAsStored)
{
    for (const char *point : { "atomic-rename:FinderTagOutbox.json", "store-save" }) {
        SCOPED_TRACE(point);
        const Asset &photo = project.assets[1];
        resetPhoto(photo);
        ASSERT_TRUE(killedAt(QString::fromUtf8(point), 1, { u"color"_s, photo.id, u"red"_s }));

        AppModel &app = startModel();
        EXPECT_EQ(leftoversOf(u"FinderTagOutbox.json"_s), QStringList {});
        waitForWriteBack(app);
        EXPECT_EQ(FinderTagWriter::primaryColor(photo.path), stored().assets[1].annotation.color);
        EXPECT_TRUE(app.finderTagOutbox().empty());
    }
}

// Killed after the second of three files was renamed, before the journal said so.
TEST_F(CrashRecoveryTest, AnInterruptedMoveIsAppliedAtTheNextStartAndCanBeRestored)
{
    const QString out = path(u"out"_s);
    QDir().mkpath(out);
    ASSERT_TRUE(killedAt(u"organizer-moved"_s, 2, { u"move"_s, out }));
    const QStringList journals = QDir(path(u"support/FileOperations"_s)).entryList({ u"*.json"_s }, QDir::Files);
    ASSERT_EQ(journals.size(), 1);
    const QString journal = path(u"support/FileOperations/"_s + journals[0]);

    AppModel &app = startModel();
    const QStringList expected { Path::join(out, u"p0.jpg"_s), Path::join(out, u"p1.jpg"_s), project.assets[2].path };
    for (const Project &seen : { *app.project(), stored() }) {
        QStringList paths;
        for (const Asset &asset : seen.assets) {
            paths << asset.path;
            EXPECT_TRUE(QFileInfo::exists(asset.path)) << asset.path.toStdString();
        }
        EXPECT_EQ(paths, expected);
        EXPECT_TRUE(seen.roots.contains(out));
    }
    EXPECT_EQ(app.lastMoveLog(), journal);
    EXPECT_EQ(app.message(),
        u"上次移动未正常结束：已完成 2 / 3 件文件，其余未执行。已按日志更新 2 件素材的位置。可从预览页恢复上次移动。日志："_s
            + journal);
    EXPECT_EQ(FileOrganizer::recoveryPlan(journal).items.size(), 2u);

    // The next start has nothing left to do.
    AppModel &again = startModel();
    EXPECT_EQ(again.message(), QString());
    EXPECT_EQ(again.lastMoveLog(), journal);
}

// Killed at the first journal write, before any file moved: the last move stays the one before, and a start on
// another project stays there.
TEST_F(CrashRecoveryTest, AMoveCutOffBeforeItsJournalLeavesTheLastMoveAsItWas)
{
    const QString out = path(u"out"_s);
    QDir().mkpath(out);
    const QString moveLogKey = u"lastMoveLog-"_s + project.id;
    settings().setValue(moveLogKey, u"/earlier/move.json"_s);
    ASSERT_TRUE(killedAt(u"atomic-rename"_s, 1, { u"move"_s, out }));
    EXPECT_EQ(settings().value(moveLogKey).toString(),
        QDir(support()).filePath(u"FileOperations"_s) + u'/'
            + QDir(path(u"support/FileOperations"_s))
                  .entryList({ u".*.json.tmp-*"_s }, QDir::Files | QDir::Hidden)
                  .value(0)
                  .section(u'.', 1, 2));

    const Project other = makeProject(u"other"_s, { makeAsset(path(u"other/x.jpg"_s)) });
    storeProject(other);
    settings().setValue(u"lastProject"_s, other.id);
    AppModel &app = startModel();
    EXPECT_EQ(app.project()->id, other.id);
    EXPECT_EQ(app.message(), QString());
    EXPECT_EQ(settings().value(moveLogKey).toString(), u"/earlier/move.json"_s);
    EXPECT_EQ(stored().assets[0].path, project.assets[0].path);
    EXPECT_TRUE(QFileInfo::exists(project.assets[0].path));
}

// A restore killed after its second file came back: those two are back in the project, and the restore can be
// tried again for the rest.
TEST_F(CrashRecoveryTest, AnInterruptedRestoreIsAppliedAndCanBeTriedAgain)
{
    const QString out = path(u"out"_s);
    QDir().mkpath(out);
    AppModel &mover = startModel();
    mover.organize(FileOrganizer::prepare(mover.assets(), out, project.id, OrganizerRequest::Move, false));
    mover.waitForOperation();
    const std::optional<QString> moveJournal = mover.lastMoveLog();
    ASSERT_TRUE(moveJournal.has_value());

    ASSERT_TRUE(killedAt(u"organizer-moved"_s, 2, { u"restore"_s }));
    QStringList journals = QDir(path(u"support/FileOperations"_s)).entryList({ u"*.json"_s }, QDir::Files);
    journals.removeAll(QFileInfo(*moveJournal).fileName());
    ASSERT_EQ(journals.size(), 1);
    const QString journal = path(u"support/FileOperations/"_s + journals[0]);

    AppModel &app = startModel();
    QStringList paths;
    for (const Asset &asset : stored().assets)
        paths << asset.path;
    EXPECT_EQ(paths, (QStringList { project.assets[0].path, project.assets[1].path, Path::join(out, u"p2.jpg"_s) }));
    EXPECT_EQ(app.lastMoveLog(), moveJournal);
    EXPECT_EQ(app.message(),
        u"上次恢复原位置未正常结束：已完成 2 / 3 件文件，其余未执行。已按日志更新 2 件素材的位置。日志："_s + journal);
    EXPECT_EQ(FileOrganizer::recoveryPlan(*moveJournal).items.size(), 1u);
}

// Killed after the second of three files went to the trash, before the journal said so.
TEST_F(CrashRecoveryTest, AnInterruptedTrashRunIsAppliedAtTheNextStart)
{
    ASSERT_TRUE(killedAt(u"trash-moved"_s, 2, { u"trash"_s }));
    const QStringList journals = QDir(path(u"support/FileOperations"_s)).entryList({ u"trash-*.json"_s }, QDir::Files);
    ASSERT_EQ(journals.size(), 1);
    const QString journal = path(u"support/FileOperations/"_s + journals[0]);

    AppModel &app = startModel();
    for (const Project &seen : { *app.project(), stored() }) {
        for (std::size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            const bool gone = i < 2;
            EXPECT_EQ(seen.assets[i].trashedAt.has_value(), gone);
            EXPECT_EQ(QFileInfo::exists(seen.assets[i].path), !gone);
        }
        // The current photo went to the trash: its neighbour takes its place.
        EXPECT_EQ(seen.selectedID, project.assets[2].id);
    }
    EXPECT_EQ(app.message(),
        u"上次移动到废纸篓未正常结束：已按日志将 2 / 3 件素材标为已移到废纸篓，其余未执行。日志："_s + journal);

    AppModel &again = startModel();
    EXPECT_EQ(again.message(), QString());
}

} // namespace
} // namespace Talvex::Test
