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

} // namespace
} // namespace Talvex::Test
