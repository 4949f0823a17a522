// Stars and colours in a support folder that takes no new files, where a run killed with stars or colours still
// queued left its database, log and queue: the start's text about the folder stays in view, and the stars, and the
// colours, say once that they cannot reach the photos there; and the same in a folder closed while the model runs.
#include <cerrno>
#include <cstring>
#include <functional>
#include <utility>

#include <QDir>
#include <QFile>
#include <QFuture>
#include <QSettings>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "FileWorkTestSupport.h"
#include "WriteBackTestSupport.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex::Test
{
namespace
{

const QString kTakesNoNewFiles = u"这个支持文件夹无法新建文件：标注和工作项目仍会存入已有的数据库，"
                                 u"但星级无法写入原位元数据，颜色标签无法同步 Finder，命名模板无法保存"
                                 u"，也无法复制、移动、恢复上次移动或移到废纸篓"
                                 u"。请检查该文件夹的写入权限，或磁盘是否为只读："_s;
const QString kQueueSaveFailed = u"星级已保存在应用内，但原位写入队列保存失败："_s;
const QString kToldOnce = u"这个支持文件夹无法新建文件，之后的星级也先只保存在应用内；文件夹可以新建文件后，"
                          u"下次评星或退出时会一并存入写入队列，再写入原位元数据；若应用在此之前结束，下次启动时"
                          u"写入。不再逐一提示。"_s;
const char *const kCannotClose
    = "cannot close a folder to new files here (as root that needs a file system with the immutable flag): ";
const QString kColoursToldOnce
    = u"这个支持文件夹无法新建文件，之后的颜色标签也先只保存在应用内；文件夹可以新建文件后，下次标色或退出时会一并"
      u"存入同步队列，再同步 Finder 标签；若应用在此之前结束，下次启动时同步。不再逐一提示。"_s;
const QString kTagQueueSaveFailed = u"颜色标签已保存在应用内，但 Finder 标签同步队列保存失败："_s;

// Whether `said` begins with `lead`, then the system's word for a refused file (the immutable flag as root, the mode
// 0555 otherwise), then the queue's temporary file in `folder`.
bool saysTheFileItCouldNotMake(const QString &said, const QString &lead, const QString &folder, const QString &queue)
{
    for (const QString &refused : { u"Operation not permitted："_s, u"Permission denied："_s })
        if (said.startsWith(lead + refused + folder + u"/."_s + queue + u".tmp-"_s))
            return true;
    return false;
}

class ClosedSupportFolderTest : public ClosableSupportTest
{
protected:
    /// In a child process: a run on the support folder whose write-backs never begin, in which `give` gives stars or
    /// colours and says whether they were queued, killed before it writes any of them into the photos: it leaves the
    /// database with its log and index, the queues and the lock file. True when it did.
    bool leaveAKilledRun(const std::function<bool(AppModel &)> &give)
    {
        const pid_t child = ::fork();
        if (child == 0) {
            QSettings preferences(path(u"killed.ini"_s), QSettings::IniFormat);
            // The first write waits an hour: the run is killed long before.
            const WriteBackTimings slow { std::chrono::milliseconds(1), std::chrono::hours(1), std::chrono::hours(1) };
            AppModel killed(support(), preferences, nullptr, nullptr, slow);
            ::_exit(give(killed) && !killed.error() ? 0 : 1);
        }
        int status = 0;
        while (child > 0 && ::waitpid(child, &status, 0) < 0)
            if (errno != EINTR)
                return false;
        return child > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 && QFileInfo::exists(database() + u"-wal"_s)
            && QFileInfo::exists(database() + u"-shm"_s);
    }

    /// Closes the folder to new files and starts the model on it, the project reopened: the start says what the
    /// folder cannot do. Null, with errno set, when the folder cannot be closed here.
    AppModel *startInTheClosedFolder(const Project &project)
    {
        if (!closeToNewFiles())
            return nullptr;
        settings().setValue(u"lastProject"_s, project.id);
        AppModel &app = startModel();
        EXPECT_TRUE(app.project().has_value());
        EXPECT_EQ(app.error(), QString(kTakesNoNewFiles + support()));
        EXPECT_TRUE(app.supportTakesNoNewFiles());
        return &app;
    }
};

} // namespace

// The start says what the folder cannot do, and that text is what stays shown: the stars the killed run left queued
// wait in their file as they were. The first star said to the window says, beside that text, that it could not be
// queued, with the file that could not be made, and that later stars will not be either; the stars after it say
// nothing more. Every star is stored all the same, and no photo and nothing in the folder changes.
TEST_F(ClosedSupportFolderTest, TheStartsTextStaysAndTheStarsSayOnceThatTheyCannotReachThePhotos)
{
    std::vector<Asset> assets;
    for (const QString &name : { u"a.jpg"_s, u"b.jpg"_s, u"c.jpg"_s })
        assets.push_back(photoAt(makeJpeg(u"shoot/"_s + name)));
    const Project project = makeProject(u"shoot"_s, assets);
    ASSERT_TRUE(leaveAKilledRun([&](AppModel &killed) {
        killed.open(project);
        for (const auto &[asset, rating] : { std::pair { 0, 3 }, std::pair { 1, 2 } }) {
            killed.select(assets[std::size_t(asset)].id, false);
            killed.rateSelected(rating);
        }
        return killed.pendingRatingCount() == 2;
    }));
    const QByteArray queueBefore = readFile(path(u"support/RatingOutbox.json"_s));
    const QStringList folderBefore
        = QDir(support()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    std::vector<QByteArray> photosBefore;
    for (const Asset &asset : assets)
        photosBefore.push_back(readFile(asset.path));
    AppModel *started = startInTheClosedFolder(project);
    if (!started)
        GTEST_SKIP() << kCannotClose << std::strerror(errno);
    AppModel &app = *started;
    ASSERT_TRUE(app.project().has_value());
    EXPECT_EQ(app.pendingRatingCount(), 2);

    app.select(assets[2].id, false);
    app.rateSelected(5);
    ASSERT_TRUE(app.error().has_value());
    const QString told = app.error()->section(u'\n', 1);
    EXPECT_EQ(app.error()->section(u'\n', 0, 0), kTakesNoNewFiles + support()) << app.error()->toStdString();
    EXPECT_TRUE(
        told.startsWith(kQueueSaveFailed + u"Operation not permitted："_s + support() + u"/.RatingOutbox.json.tmp-"_s)
        || told.startsWith(kQueueSaveFailed + u"Permission denied："_s + support() + u"/.RatingOutbox.json.tmp-"_s))
        << told.toStdString();
    EXPECT_TRUE(told.endsWith(u"\n"_s + kToldOnce)) << told.toStdString();

    // The alert is closed; the stars after it, a few hundred of them in a real session, ask for no click.
    app.setError(std::nullopt);
    for (int star = 0; star < 30; ++star) {
        SCOPED_TRACE(star);
        app.select(assets[std::size_t(star) % assets.size()].id, false);
        app.rateSelected(star % 5 + 1);
        EXPECT_FALSE(app.error().has_value()) << app.error()->toStdString();
    }
    ASSERT_TRUE(spinUntil([&] { return !app.busy() && !app.ratingWorkerRunning(); }));
    EXPECT_FALSE(app.error().has_value()) << app.error()->toStdString();
    const Project shown = *app.project();
    closeModel();
    openToNewFiles();

    EXPECT_EQ(
        QDir(support()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name), folderBefore);
    EXPECT_EQ(readFile(path(u"support/RatingOutbox.json"_s)), queueBefore);
    const std::optional<Project> stored = storedProject(database(), project.id);
    ASSERT_TRUE(stored.has_value());
    for (std::size_t i = 0; i < assets.size(); ++i) {
        EXPECT_EQ(stored->assets[i].annotation.rating, shown.assets[i].annotation.rating);
        EXPECT_EQ(readFile(assets[i].path), photosBefore[i]);
    }
}

// Colours alike: the colour a killed run left queued waits in its file, the start's text stays, and the first colour
// given there says once, beside that text, that colours cannot be queued; the colours after it say nothing more.
TEST_F(ClosedSupportFolderTest, ColoursLeftQueuedWaitAndTheColoursSayOnceThatTheyCannotBeSynced)
{
    std::vector<Asset> assets;
    for (const QString &name : { u"a.jpg"_s, u"b.jpg"_s })
        assets.push_back(photoAt(makeJpeg(u"shoot/"_s + name)));
    const Project project = makeProject(u"shoot"_s, assets);
    ASSERT_TRUE(leaveAKilledRun([&](AppModel &killed) {
        killed.open(project);
        killed.select(assets[0].id, false);
        killed.setSelectedColor(ColorLabel::Red, false);
        return killed.pendingFinderTagCount() == 1;
    }));
    const QByteArray queueBefore = readFile(path(u"support/FinderTagOutbox.json"_s));
    const QStringList folderBefore
        = QDir(support()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    AppModel *started = startInTheClosedFolder(project);
    if (!started)
        GTEST_SKIP() << kCannotClose << std::strerror(errno);
    AppModel &app = *started;
    ASSERT_TRUE(app.project().has_value());
    EXPECT_EQ(app.pendingFinderTagCount(), 1);

    app.select(assets[1].id, false);
    app.setSelectedColor(ColorLabel::Green, false);
    ASSERT_TRUE(app.error().has_value());
    EXPECT_EQ(app.error()->section(u'\n', 0, 0), kTakesNoNewFiles + support()) << app.error()->toStdString();
    EXPECT_TRUE(app.error()->contains(support() + u"/.FinderTagOutbox.json.tmp-"_s)) << app.error()->toStdString();
    EXPECT_TRUE(saysTheFileItCouldNotMake(
        app.error()->section(u'\n', 1), kTagQueueSaveFailed, support(), u"FinderTagOutbox.json"_s))
        << app.error()->toStdString();
    EXPECT_TRUE(app.error()->endsWith(u"\n"_s + kColoursToldOnce)) << app.error()->toStdString();

    app.setError(std::nullopt);
    const ColorLabel colours[] = { ColorLabel::Blue, ColorLabel::Yellow, ColorLabel::Purple };
    for (int colour = 0; colour < 12; ++colour) {
        SCOPED_TRACE(colour);
        app.select(assets[std::size_t(colour) % assets.size()].id, false);
        app.setSelectedColor(colours[colour % 3], false);
        EXPECT_FALSE(app.error().has_value()) << app.error()->toStdString();
    }
    ASSERT_TRUE(spinUntil([&] { return !app.busy() && !app.finderTagWorkerRunning(); }));
    EXPECT_FALSE(app.error().has_value()) << app.error()->toStdString();
    closeModel();
    openToNewFiles();

    EXPECT_EQ(
        QDir(support()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name), folderBefore);
    EXPECT_EQ(readFile(path(u"support/FinderTagOutbox.json"_s)), queueBefore);
}

// The folder is closed to new files while the model runs (the immutable flag set during a session), after a star or a
// colour was queued and written there: the first star given then says once, with its lead-in and the file it could not
// make, that stars cannot be queued for the photos, and the first colour the same of colours; the ones after it ask for
// no click. Each is stored in the database all the same, and nothing is added to the folder. Opened again, the folder
// takes the next one, and the model no longer says that it takes no new files.
TEST_F(ClosedSupportFolderTest, AFolderClosedWhileTheModelRunsSaysItOnceForStarsAndOnceForColours)
{
    const ColorLabel colours[] = { ColorLabel::Red, ColorLabel::Blue, ColorLabel::Yellow, ColorLabel::Purple };
    struct Case {
        const char *what;
        QString queue;
        QString lead;
        QString toldOnce;
        std::function<void(AppModel &, int)> give;
    };
    const Case cases[] = {
        { "stars", u"RatingOutbox.json"_s, kQueueSaveFailed, kToldOnce,
            [](AppModel &app, int given) { app.rateSelected(given % 5 + 1); } },
        { "colours", u"FinderTagOutbox.json"_s, kTagQueueSaveFailed, kColoursToldOnce,
            [&colours](AppModel &app, int given) { app.setSelectedColor(colours[given % 4], false); } },
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.what);
        closeModel();
        openToNewFiles();
        ASSERT_TRUE(removeTree(QFile::encodeName(support())));
        std::vector<Asset> assets;
        for (const QString &name : { u"a.jpg"_s, u"b.jpg"_s, u"c.jpg"_s })
            assets.push_back(photoAt(makeJpeg(QString::fromLatin1(item.what) + u"/"_s + name)));
        const Project project = makeProject(QString::fromLatin1(item.what), assets);
        AppModel &app = startWith(project);
        const auto idle = [&app] { return !app.busy() && !app.ratingWorkerRunning() && !app.finderTagWorkerRunning(); };
        app.select(assets[0].id, false);
        item.give(app, 0);
        ASSERT_TRUE(spinUntil(idle));
        ASSERT_FALSE(app.error().has_value()) << app.error()->toStdString();
        EXPECT_FALSE(app.supportTakesNoNewFiles());

        if (!closeToNewFiles())
            GTEST_SKIP() << kCannotClose << std::strerror(errno);
        const QStringList folderBefore
            = QDir(support()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
        for (int given = 1; given <= 10; ++given) {
            SCOPED_TRACE(given);
            app.select(assets[std::size_t(given) % assets.size()].id, false);
            item.give(app, given);
            if (given > 1) {
                EXPECT_FALSE(app.error().has_value()) << app.error()->toStdString();
                continue;
            }
            ASSERT_TRUE(app.error().has_value());
            EXPECT_TRUE(saysTheFileItCouldNotMake(*app.error(), item.lead, support(), item.queue))
                << app.error()->toStdString();
            EXPECT_TRUE(app.error()->endsWith(u"\n"_s + item.toldOnce)) << app.error()->toStdString();
            EXPECT_EQ(app.error()->count(u'\n'), 1) << app.error()->toStdString();
            EXPECT_TRUE(app.supportTakesNoNewFiles());
            // The user closes the alert.
            app.setError(std::nullopt);
        }
        ASSERT_TRUE(spinUntil(idle));
        EXPECT_FALSE(app.error().has_value()) << app.error()->toStdString();
        EXPECT_EQ(QDir(support()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name),
            folderBefore);
        const std::optional<Project> stored = storedProject(database(), project.id);
        ASSERT_TRUE(stored.has_value());
        for (std::size_t i = 0; i < assets.size(); ++i) {
            EXPECT_EQ(stored->assets[i].annotation.rating, app.project()->assets[i].annotation.rating);
            EXPECT_EQ(stored->assets[i].annotation.color, app.project()->assets[i].annotation.color);
        }

        openToNewFiles();
        app.select(assets[0].id, false);
        item.give(app, 11);
        EXPECT_FALSE(app.error().has_value()) << app.error()->toStdString();
        EXPECT_FALSE(app.supportTakesNoNewFiles());
        // The queue stored now carries what was kept for every photo while the folder was closed: stars are written
        // one photo after the other, three runs of ExifTool each, which a busy machine takes its time over.
        ASSERT_TRUE(spinUntil(idle));
    }
}

// A photo whose colour was in step with its file is given a colour where no job can keep it for the file: reading the
// file's tags back (as the window does when it shows the project or comes to the front) then leaves the colour as it
// was given rather than taking the file's older one, in the window and in the database, and leaves the file as it was;
// so does the read at the next start in that folder (a folder closed while the model runs is met there as one closed
// at the start). Once the folder takes files again, the next colour given stores that colour's job with its own; both
// are written, and the files are read back again.
TEST_F(ClosedSupportFolderTest, AColourGivenThereIsNotUndoneByReadingTheFilesTagsBack)
{
    const auto readBack = [this](AppModel &app) {
        const QFuture<void> read = app.refreshFinderTags();
        return spinUntil([&read] { return read.isFinished(); });
    };
    for (const bool closedAtTheStart : { true, false }) {
        SCOPED_TRACE(closedAtTheStart ? "closed at the start" : "closed while the model runs");
        closeModel();
        openToNewFiles();
        ASSERT_TRUE(removeTree(QFile::encodeName(support())));
        const QString folder = closedAtTheStart ? u"start/"_s : u"running/"_s;
        const QString photo = makeJpeg(folder + u"a.jpg"_s);
        const QString otherPhoto = makeJpeg(folder + u"b.jpg"_s);
        Asset asset = photoAt(photo);
        asset.metadata.insert(u"finderColorSynced"_s, u"true"_s);
        const Asset other = photoAt(otherPhoto);
        const Project project = makeProject(u"shoot"_s, { asset, other });
        AppModel *started = nullptr;
        if (closedAtTheStart) {
            ASSERT_TRUE(leaveAKilledRun([&](AppModel &killed) {
                killed.open(project);
                return killed.save(u"close"_s);
            }));
            started = startInTheClosedFolder(project);
        } else {
            started = &startWith(project);
            ASSERT_TRUE(spinUntil([&] { return !started->busy() && !started->finderTagWorkerRunning(); }));
            if (!closeToNewFiles())
                started = nullptr;
        }
        if (!started)
            GTEST_SKIP() << kCannotClose << std::strerror(errno);
        AppModel &app = *started;

        app.select(asset.id, false);
        app.setSelectedColor(ColorLabel::Red, false);
        ASSERT_TRUE(app.error().has_value());
        EXPECT_TRUE(app.error()->endsWith(u"\n"_s + kColoursToldOnce)) << app.error()->toStdString();
        app.setError(std::nullopt);
        ASSERT_TRUE(readBack(app));
        EXPECT_EQ(openAsset(asset.id).annotation.color, ColorLabel::Red);
        EXPECT_FALSE(app.error().has_value()) << app.error()->toStdString();
        EXPECT_EQ(FinderTagWriter::primaryColor(photo), ColorLabel::None);

        if (closedAtTheStart) {
            closeModel();
            AppModel &again = startModel();
            ASSERT_TRUE(again.project().has_value());
            EXPECT_TRUE(again.supportTakesNoNewFiles());
            ASSERT_TRUE(readBack(again));
            EXPECT_EQ(openAsset(asset.id).annotation.color, ColorLabel::Red);
            EXPECT_EQ(FinderTagWriter::primaryColor(photo), ColorLabel::None);
            const std::optional<Project> stored = storedProject(database(), project.id);
            ASSERT_TRUE(stored.has_value());
            EXPECT_EQ(stored->assets[0].annotation.color, ColorLabel::Red);
            continue;
        }
        const std::optional<Project> stored = storedProject(database(), project.id);
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->assets[0].annotation.color, ColorLabel::Red);

        openToNewFiles();
        QSignalSpy finished(&app, &AppModel::finderTagsFinished);
        app.select(other.id, false);
        app.setSelectedColor(ColorLabel::Green, false);
        ASSERT_TRUE(finished.wait(kEventWaitMs));
        EXPECT_FALSE(app.error().has_value()) << app.error()->toStdString();
        EXPECT_EQ(FinderTagWriter::primaryColor(photo), ColorLabel::Red);
        EXPECT_EQ(FinderTagWriter::primaryColor(otherPhoto), ColorLabel::Green);
        ASSERT_TRUE(readBack(app));
        EXPECT_EQ(auditEvents().constLast(), u"finder_tags_read"_s);
        EXPECT_EQ(openAsset(asset.id).annotation.color, ColorLabel::Red);
    }
}

} // namespace Talvex::Test
