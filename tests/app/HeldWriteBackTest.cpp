// Stars and colours given while their queue file cannot be stored (a support folder closed to new files, a full disk):
// they are held in the application, stored again at the quit, and never undone by a later read of the files' tags. A
// folder that takes files again by the quit gets every one of them at the next start; one that does not is said at
// the quit, and the colours then reach their files when their project is next read back.
#include <cerrno>
#include <cstring>
#include <functional>
#include <utility>

#include <QDir>
#include <QFile>
#include <QFuture>
#include <QSettings>

#include "FileWorkTestSupport.h"
#include "WriteBackTestSupport.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex::Test
{
namespace
{

// The marks the project keeps of an asset's colour: in step with its file, and given but not yet sent to it.
const QString kSyncedKey = u"finderColorSynced"_s;
const QString kUnsentKey = u"finderColorUnsent"_s;
// The mark of a star given but not yet written into its photo.
const QString kRatingUnsentKey = u"ratingUnsent"_s;
const char *const kCannotClose
    = "cannot close a folder to new files here (as root that needs a file system with the immutable flag): ";
const QString kStarsLead = u"星级已保存在应用内，但原位写入队列保存失败："_s;
const QString kColoursLead = u"颜色标签已保存在应用内，但 Finder 标签同步队列保存失败："_s;
const QString kStarsHeldClosed = u"这个支持文件夹无法新建文件，之后的星级也先只保存在应用内；文件夹可以新建文件后，"
                                 u"下次评星或退出时会一并存入写入队列，再写入原位元数据；若应用在此之前结束，下次启动时"
                                 u"写入。不再逐一提示。"_s;
const QString kColoursHeldClosed
    = u"这个支持文件夹无法新建文件，之后的颜色标签也先只保存在应用内；文件夹可以新建文件后，下次标色或退出时会一并"
      u"存入同步队列，再同步 Finder 标签；若应用在此之前结束，下次启动时同步。不再逐一提示。"_s;
const QString kStarsHeldFull = u"支持文件夹所在的磁盘已满，之后的星级也先只保存在应用内；腾出空间后，"
                               u"下次评星或退出时会一并存入写入队列，再写入原位元数据；若应用在此之前结束，下次启动时"
                               u"写入。不再逐一提示。"_s;
const QString kColoursHeldFull
    = u"支持文件夹所在的磁盘已满，之后的颜色标签也先只保存在应用内；腾出空间后，下次标色或退出时会一并"
      u"存入同步队列，再同步 Finder 标签；若应用在此之前结束，下次启动时同步。不再逐一提示。"_s;
const QString kStarsWrittenLater
    = u"星级已保存在工作项目中，支持文件夹可以新建文件后，下次启动时会写入照片。再次退出将直接退出。"_s;

class HeldWriteBackTest : public ClosableSupportTest
{
protected:
    static bool idle(AppModel &app) { return !app.busy() && !app.ratingWorkerRunning() && !app.finderTagWorkerRunning(); }

    /// Reads the files' tags back as the window does when it shows the project, and waits for it to be applied.
    bool readBack(AppModel &app)
    {
        const QFuture<void> read = app.refreshFinderTags();
        return spinUntil([&read] { return read.isFinished(); }) && spinUntil([&app] { return idle(app); });
    }

    static std::optional<qint64> ratingIn(const QString &file) { return RatingMetadataWriter::readRating(file); }

    /// Gives the file exactly these tags and this colour, as another program would.
    static void tagFile(const QString &file, ColorLabel color, const QStringList &tags)
    {
        FinderTagJob job;
        job.path = file;
        job.color = color;
        job.restoreTags = tags;
        FinderTagWriter::write(job);
    }

    /// A start after the model ended: the closed folder kept the lock file of the run that ended. A later start, in a
    /// process of its own, finds it stale, its process gone; this process, still the one that wrote it, removes it
    /// itself.
    AppModel &startAgain()
    {
        closeModel();
        openToNewFiles();
        QFile::remove(support() + u"/VorniqTalvex.lock"_s);
        return startModel();
    }

    /// The asset as the database holds it.
    Asset storedAsset(const QString &projectID, const QString &assetID) const
    {
        const std::optional<Project> stored = storedProject(database(), projectID);
        if (stored)
            for (const Asset &asset : stored->assets)
                if (asset.id == assetID)
                    return asset;
        ADD_FAILURE() << "no such asset stored";
        return {};
    }
};

} // namespace

// Two photos in step with their files (red with 2 stars, and red) are given green with 5 stars, and no colour, while
// the folder takes no new files. The database stores each colour without its mark of being in step with the file, in
// the same commit, and the settings' counts show the held jobs. The folder is opened again before the quit: the quit
// stores every held job, and the next start writes them all. Opened only after the quit: the quit says how many stars
// did not reach their files and how to send them; the next start's read of the tags keeps the given colours and sends
// them to the files, and the settings' write of every current rating sends the stars.
TEST_F(HeldWriteBackTest, AStarAndAColourKeptInTheApplicationAreNeverUndoneAndReachTheFiles)
{
    for (const bool openedBeforeTheQuit : { true, false }) {
        SCOPED_TRACE(openedBeforeTheQuit ? "opened before the quit" : "opened after the quit");
        closeModel();
        openToNewFiles();
        ASSERT_TRUE(removeTree(QFile::encodeName(support())));
        const QString folder = openedBeforeTheQuit ? u"before/"_s : u"after/"_s;
        const Asset rated = photoAt(makeJpeg(folder + u"a.jpg"_s));
        const Asset cleared = photoAt(makeJpeg(folder + u"b.jpg"_s));
        const Project project = makeProject(u"shoot"_s, { rated, cleared });
        AppModel *app = &startWith(project);
        for (const Asset &asset : { rated, cleared }) {
            app->select(asset.id, false);
            app->setSelectedColor(ColorLabel::Red, false);
        }
        app->select(rated.id, false);
        app->rateSelected(2);
        ASSERT_TRUE(spinUntil([&] { return idle(*app); }));
        ASSERT_FALSE(app->error().has_value()) << app->error()->toStdString();
        ASSERT_EQ(FinderTagWriter::primaryColor(rated.path), ColorLabel::Red);
        ASSERT_EQ(FinderTagWriter::primaryColor(cleared.path), ColorLabel::Red);
        ASSERT_EQ(ratingIn(rated.path), 2);
        ASSERT_EQ(openAsset(rated.id).metadata.value(kSyncedKey), u"true"_s);

        if (!closeToNewFiles())
            GTEST_SKIP() << kCannotClose << std::strerror(errno);
        app->select(rated.id, false);
        app->setSelectedColor(ColorLabel::Green, false);
        ASSERT_TRUE(app->error().has_value());
        EXPECT_TRUE(app->error()->startsWith(kColoursLead)) << app->error()->toStdString();
        EXPECT_TRUE(app->error()->endsWith(u"\n"_s + kColoursHeldClosed)) << app->error()->toStdString();
        app->setError(std::nullopt);
        app->rateSelected(5);
        ASSERT_TRUE(app->error().has_value());
        EXPECT_TRUE(app->error()->startsWith(kStarsLead)) << app->error()->toStdString();
        EXPECT_TRUE(app->error()->endsWith(u"\n"_s + kStarsHeldClosed)) << app->error()->toStdString();
        app->setError(std::nullopt);
        app->select(cleared.id, false);
        app->setSelectedColor(ColorLabel::None, false);
        EXPECT_FALSE(app->error().has_value()) << app->error()->toStdString();
        EXPECT_EQ(app->pendingRatingCount(), 1);
        EXPECT_EQ(app->pendingFinderTagCount(), 2);
        {
            const std::optional<Project> stored = storedProject(database(), project.id);
            ASSERT_TRUE(stored.has_value());
            EXPECT_EQ(stored->assets[0].annotation.color, ColorLabel::Green);
            EXPECT_EQ(stored->assets[0].annotation.rating, 5);
            EXPECT_EQ(stored->assets[1].annotation.color, ColorLabel::None);
            for (const Asset &asset : stored->assets)
                EXPECT_FALSE(asset.metadata.contains(kSyncedKey)) << asset.filename().toStdString();
            EXPECT_EQ(stored->assets[0].metadata.value(kRatingUnsentKey), u"true"_s);
        }
        // Read back while held, nothing is taken from the files.
        ASSERT_TRUE(readBack(*app));
        EXPECT_EQ(openAsset(rated.id).annotation.color, ColorLabel::Green);
        EXPECT_EQ(openAsset(cleared.id).annotation.color, ColorLabel::None);

        if (openedBeforeTheQuit) {
            openToNewFiles();
            EXPECT_EQ(app->prepareToQuit(), AppModel::QuitReadiness::Ready);
            EXPECT_FALSE(app->error().has_value()) << app->error()->toStdString();
            EXPECT_TRUE(QFile::exists(support() + u"/RatingOutbox.json"_s));
            closeModel();
            app = &startModel();
            ASSERT_TRUE(spinUntil([&] { return idle(*app) && app->pendingFinderTagCount() == 0; }));
            ASSERT_TRUE(spinUntil([&] { return idle(*app) && app->pendingRatingCount() == 0; }));
        } else {
            EXPECT_EQ(app->prepareToQuit(), AppModel::QuitReadiness::StarsHeld);
            ASSERT_TRUE(app->error().has_value());
            const QStringList said = app->error()->split(u'\n');
            ASSERT_EQ(said.size(), 3) << app->error()->toStdString();
            EXPECT_TRUE(said[0].startsWith(u"有 1 件星级还没有写入照片，写入队列仍无法保存："_s)) << said[0].toStdString();
            EXPECT_TRUE(said[0].contains(u".RatingOutbox.json.tmp-"_s)) << said[0].toStdString();
            EXPECT_EQ(said[1], kStarsWrittenLater);
            EXPECT_EQ(said[2], u"另有 2 件颜色标签尚未同步 Finder 标签，也会在下次启动时同步。"_s);
            // The shell quits when asked again; the model says the same.
            EXPECT_EQ(app->prepareToQuit(), AppModel::QuitReadiness::StarsHeld);
            // The next start in the opened folder sends every star and colour the project keeps, nothing asked.
            app = &startAgain();
            ASSERT_TRUE(app->project().has_value()) << app->error().value_or(QString()).toStdString();
            ASSERT_TRUE(spinUntil([&] { return idle(*app) && app->pendingRatingCount() == 0; }));
            ASSERT_TRUE(spinUntil([&] { return idle(*app) && app->pendingFinderTagCount() == 0; }));
        }
        EXPECT_FALSE(app->error().has_value()) << app->error()->toStdString();
        EXPECT_EQ(FinderTagWriter::primaryColor(rated.path), ColorLabel::Green);
        EXPECT_EQ(FinderTagWriter::primaryColor(cleared.path), ColorLabel::None);
        EXPECT_EQ(ratingIn(rated.path), 5);
        // The files are in step again: a later read keeps what both hold.
        ASSERT_TRUE(readBack(*app));
        for (const auto &[asset, colour] : { std::pair { rated, ColorLabel::Green }, std::pair { cleared, ColorLabel::None } }) {
            EXPECT_EQ(openAsset(asset.id).annotation.color, colour) << asset.filename().toStdString();
            EXPECT_EQ(openAsset(asset.id).metadata.value(kSyncedKey), u"true"_s);
            EXPECT_FALSE(openAsset(asset.id).metadata.contains(kUnsentKey));
        }
        EXPECT_EQ(openAsset(rated.id).annotation.rating, 5);
        EXPECT_FALSE(storedAsset(project.id, rated.id).metadata.contains(kRatingUnsentKey));
    }
}

// A colour whose save fails after its job could not be stored is taken back with its mark: the photo is in step with
// its file again, and a read of the tags takes the file's colour as before.
TEST_F(HeldWriteBackTest, AColourTakenBackAfterAFailedSaveLeavesNoMark)
{
    const Asset photo = photoAt(makeJpeg(u"shoot/a.jpg"_s));
    const Project project = makeProject(u"shoot"_s, { photo });
    AppModel &app = startWith(project);
    app.select(photo.id, false);
    app.setSelectedColor(ColorLabel::Red, false);
    ASSERT_TRUE(spinUntil([&] { return idle(app); }));
    ASSERT_EQ(FinderTagWriter::primaryColor(photo.path), ColorLabel::Red);
    if (!closeToNewFiles())
        GTEST_SKIP() << kCannotClose << std::strerror(errno);
    // The database refuses the project's rows: the save fails for certain, and nothing is stored.
    refuseProjectWrites(database());
    app.setSelectedColor(ColorLabel::Blue, false);
    allowProjectWrites(database());
    ASSERT_TRUE(app.error().has_value());
    EXPECT_TRUE(app.error()->contains(u"本次标注已撤回"_s)) << app.error()->toStdString();
    EXPECT_EQ(openAsset(photo.id).annotation.color, ColorLabel::Red);
    EXPECT_EQ(openAsset(photo.id).metadata.value(kSyncedKey), u"true"_s);
    EXPECT_FALSE(openAsset(photo.id).metadata.contains(kUnsentKey));
}

// On a full disk the queue file cannot be written while the database still takes saves into its log's own room. Every
// star and colour says so once, not at each; a store that succeeds in between lets the next full disk say it again. A
// colour given on the full disk, with nothing after it before the quit, is not undone at the next start: its file gets
// it once the disk has room.
TEST_F(HeldWriteBackTest, AFullDiskSaysItOnceAndKeepsTheColourGivenThere)
{
    TALVEX_SKIP_WITHOUT_PRIVATE_MOUNT();
    ASSERT_TRUE(QDir().mkpath(support()));
    const Asset first = photoAt(makeJpeg(u"shoot/a.jpg"_s));
    const Asset second = photoAt(makeJpeg(u"shoot/b.jpg"_s));
    const Project project = makeProject(u"shoot"_s, { first, second });
    const QString report = path(u"report.txt"_s);
    const QString filler = support() + u"/filler"_s;
    const int code = runWithPrivateMount(support(), [&] {
        QStringList said;
        const auto check = [&said](bool holds, const QString &what) {
            if (!holds)
                said << what;
        };
        {
            storeProject(project);
            settings().setValue(u"lastProject"_s, project.id);
            AppModel &app = startModel();
            app.select(first.id, false);
            app.setSelectedColor(ColorLabel::Red, false);
            app.rateSelected(1);
            check(spinUntil([&] { return idle(app); }) && !app.error(), u"the first colour and star are written"_s);
            // The session's log has been copied into the database once: saves go on in the log's own room.
            for (int save = 0; save < 20000 && app.store()->backgroundCheckpoints() == 0; ++save)
                app.save(u"close"_s);
            check(spinUntil([&] { return app.store()->backgroundCheckpoints() > 0; }), u"the log is copied"_s);
            check(FinderTagWriter::primaryColor(first.path) == ColorLabel::Red, u"the file is red"_s);
            for (int round = 0; round < 2; ++round) {
                check(fillFileSystem(filler), u"the disk is filled"_s);
                for (int given = 0; given < 6; ++given) {
                    app.select((given % 2 == 0 ? first : second).id, false);
                    app.rateSelected(given % 5 + 1);
                    const std::optional<QString> error = app.error();
                    if (given == 0) {
                        check(error && error->startsWith(kStarsLead + u"No space left on device："_s)
                                && error->endsWith(u"\n"_s + kStarsHeldFull),
                            u"round %1: the first star says the disk is full: "_s.arg(round) + error.value_or(QString()));
                        app.setError(std::nullopt);
                    } else {
                        check(!error, u"round %1: star %2 says nothing: "_s.arg(round).arg(given) + error.value_or(QString()));
                    }
                    check(app.project()->assets[std::size_t(given % 2)].annotation.rating == given % 5 + 1,
                        u"round %1: star %2 is kept"_s.arg(round).arg(given));
                }
                check(app.supportTakesNoNewFiles(), u"the footer says stars are kept in the application"_s);
                for (int given = 0; given < 4; ++given) {
                    app.select(second.id, false);
                    app.setSelectedColor(given % 2 == 0 ? ColorLabel::Blue : ColorLabel::Yellow, false);
                    const std::optional<QString> error = app.error();
                    if (given == 0) {
                        check(error && error->startsWith(kColoursLead + u"No space left on device："_s)
                                && error->endsWith(u"\n"_s + kColoursHeldFull),
                            u"round %1: the first colour says the disk is full: "_s.arg(round) + error.value_or(QString()));
                        app.setError(std::nullopt);
                    } else {
                        check(!error, u"round %1: colour %2 says nothing: "_s.arg(round).arg(given) + error.value_or(QString()));
                    }
                }
                // Room again: the next star and the next colour store every held job, and are written.
                QFile::remove(filler);
                app.select(first.id, false);
                app.rateSelected(5);
                app.setSelectedColor(ColorLabel::Red, false);
                check(!app.error() && !app.supportTakesNoNewFiles(),
                    u"round %1: a star and a colour after room is made are queued: "_s.arg(round)
                        + app.error().value_or(QString()));
                check(spinUntil([&] { return idle(app); }), u"round %1: the write-back ends"_s.arg(round));
            }
            check(ratingIn(first.path) == 5, u"the stars reached the file"_s);

            // One colour on the full disk, nothing after it before the quit.
            check(fillFileSystem(filler), u"the disk is filled again"_s);
            app.select(first.id, false);
            app.setSelectedColor(ColorLabel::Green, false);
            check(app.error().has_value() && app.pendingFinderTagCount() == 1,
                u"the colour says the disk is full, and is counted as waiting"_s);
            app.setError(std::nullopt);
            check(app.prepareToQuit() == AppModel::QuitReadiness::Ready && !app.error(),
                u"the quit has no star to speak of: "_s + app.error().value_or(QString()));
            closeModel();
        }
        QFile::remove(filler);
        AppModel &again = startModel();
        check(again.project().has_value(), u"the project is reopened"_s);
        check(readBack(again), u"the tags are read back"_s);
        check(again.project()->assets[0].annotation.color == ColorLabel::Green, u"the colour given stays green"_s);
        check(spinUntil([&] { return idle(again) && again.pendingFinderTagCount() == 0; }), u"its job is written"_s);
        check(FinderTagWriter::primaryColor(first.path) == ColorLabel::Green, u"the file gets green"_s);
        closeModel();
        QFile out(report);
        return out.open(QIODevice::WriteOnly) && out.write(said.join(u'\n').toUtf8()) >= 0 ? 0 : 1;
    });
    ASSERT_EQ(code, 0);
    QFile in(report);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(in.readAll()), QString());
}

// A colour kept in the application is never undone by an older job of the same photo that the queue's file still holds:
// one the worker had not written yet when the folder closed, or one whose own write had failed. The session ends with a
// quit (which counts the held colour) or without one; the next start in the opened folder writes the kept colour.
TEST_F(HeldWriteBackTest, AnOlderJobInTheQueueFileNeverUndoesAColourKeptInTheApplication)
{
    struct Case {
        const char *name;
        bool olderJobFailed;
        bool quit;
    };
    const Case cases[] = {
        { "not yet written, quit", false, true },
        { "not yet written, no quit", false, false },
        { "its write failed, quit", true, true },
        { "its write failed, no quit", true, false },
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        closeModel();
        openToNewFiles();
        ASSERT_TRUE(removeTree(QFile::encodeName(support())));
        const QString folder = QString::fromLatin1(item.name).replace(u' ', u'-').remove(u',');
        const Asset photo = photoAt(makeJpeg(folder + u"/a.jpg"_s));
        const Project project = makeProject(u"shoot"_s, { photo });
        AppModel *app = &startWith(project);
        app->select(photo.id, false);
        const QString aside = photo.path + u".away"_s;
        if (item.olderJobFailed) {
            // The photo is away while red is written: the job stays queued, in the file too.
            ASSERT_TRUE(QFile::rename(photo.path, aside));
            app->setSelectedColor(ColorLabel::Red, false);
            ASSERT_TRUE(spinUntil([&] { return idle(*app); }));
            ASSERT_EQ(app->pendingFinderTagCount(), 1);
            ASSERT_TRUE(QFile::rename(aside, photo.path));
            app->setError(std::nullopt);
        } else {
            // Another task holds the model: the worker waits, and red is only queued.
            app->setBusy(true);
            app->setSelectedColor(ColorLabel::Red, false);
        }
        ASSERT_TRUE(QFile::exists(support() + u"/FinderTagOutbox.json"_s));

        if (!closeToNewFiles())
            GTEST_SKIP() << kCannotClose << std::strerror(errno);
        app->setBusy(false);
        ASSERT_TRUE(spinUntil([&] { return idle(*app); }));
        app->setSelectedColor(ColorLabel::Green, false);
        app->rateSelected(4);
        ASSERT_TRUE(spinUntil([&] { return idle(*app); }));
        EXPECT_EQ(storedAsset(project.id, photo.id).metadata.value(kUnsentKey), u"true"_s);
        if (item.quit) {
            // The file's red job is not the green one: the quit counts it.
            EXPECT_EQ(app->prepareToQuit(), AppModel::QuitReadiness::StarsHeld);
            ASSERT_TRUE(app->error().has_value());
            EXPECT_TRUE(app->error()->endsWith(u"\n另有 1 件颜色标签尚未同步 Finder 标签，也会在下次启动时同步。"_s))
                << app->error()->toStdString();
        }
        app = &startAgain();
        ASSERT_TRUE(app->project().has_value()) << app->error().value_or(QString()).toStdString();
        ASSERT_TRUE(spinUntil([&] { return idle(*app) && app->pendingFinderTagCount() == 0; }));
        ASSERT_TRUE(spinUntil([&] { return idle(*app) && app->pendingRatingCount() == 0; }));
        EXPECT_FALSE(app->error().has_value()) << app->error()->toStdString();
        EXPECT_EQ(openAsset(photo.id).annotation.color, ColorLabel::Green);
        EXPECT_EQ(FinderTagWriter::primaryColor(photo.path), ColorLabel::Green);
        EXPECT_EQ(ratingIn(photo.path), 4);
        const Asset stored = storedAsset(project.id, photo.id);
        EXPECT_EQ(stored.annotation.color, ColorLabel::Green);
        EXPECT_FALSE(stored.metadata.contains(kUnsentKey));
        EXPECT_FALSE(stored.metadata.contains(kRatingUnsentKey));
        // In step again: a colour another program gives the file later is taken, not overwritten.
        tagFile(photo.path, ColorLabel::Purple, {});
        ASSERT_TRUE(readBack(*app));
        EXPECT_EQ(openAsset(photo.id).annotation.color, ColorLabel::Purple);
        EXPECT_EQ(FinderTagWriter::primaryColor(photo.path), ColorLabel::Purple);
    }
}

// A photo with 3 stars and another program's tag is given no star and "remove every tag" while the folder takes no new
// files, and the application ends without its quit (as a logout or a kill ends it). The next start in the opened
// folder writes both into the photo, nothing asked; so it does for a star and a plain colour.
TEST_F(HeldWriteBackTest, AStarAndATagRemovalKeptInTheApplicationReachThePhotoWhateverEndsTheSession)
{
    struct Case {
        const char *name;
        qint64 rating;
        ColorLabel colour;
        bool clearAll;
    };
    const Case cases[] = {
        { "no star, every tag removed", 0, ColorLabel::None, true },
        { "4 stars, green", 4, ColorLabel::Green, false },
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        closeModel();
        openToNewFiles();
        ASSERT_TRUE(removeTree(QFile::encodeName(support())));
        const Asset photo = photoAt(makeJpeg(QString::fromLatin1(item.name).replace(u' ', u'-').remove(u',')
            + u"/a.jpg"_s));
        const Project project = makeProject(u"shoot"_s, { photo });
        AppModel *app = &startWith(project);
        app->select(photo.id, false);
        app->rateSelected(3);
        ASSERT_TRUE(spinUntil([&] { return idle(*app); }));
        ASSERT_EQ(ratingIn(photo.path), 3);
        tagFile(photo.path, ColorLabel::Red, { u"客户甲"_s });

        if (!closeToNewFiles())
            GTEST_SKIP() << kCannotClose << std::strerror(errno);
        app->rateSelected(item.rating);
        app->setSelectedColor(item.colour, item.clearAll);
        ASSERT_TRUE(spinUntil([&] { return idle(*app); }));
        EXPECT_EQ(app->pendingRatingCount(), 1);
        EXPECT_EQ(app->pendingFinderTagCount(), 1);
        {
            const Asset stored = storedAsset(project.id, photo.id);
            EXPECT_EQ(stored.annotation.rating, item.rating);
            EXPECT_EQ(stored.metadata.value(kRatingUnsentKey), u"true"_s);
            EXPECT_EQ(stored.metadata.value(kUnsentKey), item.clearAll ? u"clearAll"_s : u"true"_s);
        }

        // Ended without the quit: what memory held is gone, what each edit's save stored stays.
        app = &startAgain();
        ASSERT_TRUE(app->project().has_value()) << app->error().value_or(QString()).toStdString();
        ASSERT_TRUE(spinUntil([&] { return idle(*app) && app->pendingRatingCount() == 0; }));
        ASSERT_TRUE(spinUntil([&] { return idle(*app) && app->pendingFinderTagCount() == 0; }));
        EXPECT_FALSE(app->error().has_value()) << app->error()->toStdString();
        EXPECT_EQ(ratingIn(photo.path).value_or(0), item.rating);
        EXPECT_EQ(FinderTagWriter::primaryColor(photo.path), item.colour);
        const QStringList tags = FinderTagWriter::tags(photo.path);
        EXPECT_EQ(tags.contains(u"客户甲"_s), !item.clearAll) << tags.join(u',').toStdString();
        const Asset stored = storedAsset(project.id, photo.id);
        EXPECT_FALSE(stored.metadata.contains(kRatingUnsentKey));
        EXPECT_FALSE(stored.metadata.contains(kUnsentKey));
        EXPECT_EQ(stored.metadata.value(kSyncedKey), u"true"_s);
        EXPECT_EQ(stored.annotation.finderTags, tags);
    }
}

// An undo of "remove every tag" given while the folder takes no new files puts the file's tags back at the next start,
// as it would have at once: the mark remembers that the job was to restore them.
TEST_F(HeldWriteBackTest, AnUndoKeptInTheApplicationPutsTheTagsBackAtTheNextStart)
{
    const Asset photo = photoAt(makeJpeg(u"shoot/a.jpg"_s));
    tagFile(photo.path, ColorLabel::Blue, { u"客户甲"_s });
    const Project project = makeProject(u"shoot"_s, { photo });
    AppModel *app = &startWith(project);
    ASSERT_TRUE(readBack(*app));
    const std::optional<QStringList> tagged = openAsset(photo.id).annotation.finderTags;
    ASSERT_TRUE(tagged && tagged->contains(u"客户甲"_s));
    app->select(photo.id, false);
    app->setSelectedColor(ColorLabel::None, true);
    ASSERT_TRUE(spinUntil([&] { return idle(*app); }));
    ASSERT_EQ(FinderTagWriter::tags(photo.path), QStringList {});

    if (!closeToNewFiles())
        GTEST_SKIP() << kCannotClose << std::strerror(errno);
    app->undo();
    EXPECT_EQ(storedAsset(project.id, photo.id).metadata.value(kUnsentKey), u"restore"_s);
    EXPECT_EQ(openAsset(photo.id).annotation.finderTags, tagged);

    app = &startAgain();
    ASSERT_TRUE(spinUntil([&] { return idle(*app) && app->pendingFinderTagCount() == 0; }));
    EXPECT_EQ(FinderTagWriter::primaryColor(photo.path), ColorLabel::Blue);
    EXPECT_EQ(FinderTagWriter::tags(photo.path), *tagged);
    EXPECT_FALSE(storedAsset(project.id, photo.id).metadata.contains(kUnsentKey));
}

// A colour held in one project is written at a start that opens another: its mark comes off in its own project, so a
// colour another program gives the file afterwards is taken when that project is shown, not overwritten.
TEST_F(HeldWriteBackTest, AHeldColourWrittenWhileAnotherProjectIsOpenLeavesNoMarkInItsOwn)
{
    const Asset photo = photoAt(makeJpeg(u"held/a.jpg"_s));
    const Project held = makeProject(u"held"_s, { photo });
    const Project other = makeProject(u"other"_s, { photoAt(makeJpeg(u"other/b.jpg"_s)) });
    storeProject(other);
    AppModel *app = &startWith(held);
    app->select(photo.id, false);
    app->setSelectedColor(ColorLabel::Red, false);
    ASSERT_TRUE(spinUntil([&] { return idle(*app); }));
    if (!closeToNewFiles())
        GTEST_SKIP() << kCannotClose << std::strerror(errno);
    app->setSelectedColor(ColorLabel::Green, false);
    app->setError(std::nullopt);
    // Opened before the quit: the quit stores the green job, and the mark stays stored with it.
    openToNewFiles();
    ASSERT_EQ(app->prepareToQuit(), AppModel::QuitReadiness::Ready);
    ASSERT_EQ(storedAsset(held.id, photo.id).metadata.value(kUnsentKey), u"true"_s);

    settings().setValue(u"lastProject"_s, other.id);
    app = &startAgain();
    ASSERT_EQ(app->project()->id, other.id);
    ASSERT_TRUE(spinUntil([&] { return idle(*app) && app->pendingFinderTagCount() == 0; }));
    EXPECT_EQ(FinderTagWriter::primaryColor(photo.path), ColorLabel::Green);
    const Asset stored = storedAsset(held.id, photo.id);
    EXPECT_FALSE(stored.metadata.contains(kUnsentKey));
    EXPECT_EQ(stored.metadata.value(kSyncedKey), u"true"_s);
    EXPECT_EQ(stored.annotation.color, ColorLabel::Green);

    tagFile(photo.path, ColorLabel::Purple, {});
    app->open(*std::find_if(app->recent().cbegin(), app->recent().cend(),
        [&](const Project &project) { return project.id == held.id; }));
    ASSERT_TRUE(readBack(*app));
    EXPECT_EQ(openAsset(photo.id).annotation.color, ColorLabel::Purple);
    EXPECT_EQ(FinderTagWriter::primaryColor(photo.path), ColorLabel::Purple);
}

// A star and a colour whose save is taken back are not said to be kept in the application, nor is the folder said to
// keep stars there; the next star that is kept says so.
TEST_F(HeldWriteBackTest, AStarOrColourTakenBackIsNotSaidToBeKept)
{
    const Asset photo = photoAt(makeJpeg(u"shoot/a.jpg"_s));
    const Project project = makeProject(u"shoot"_s, { photo });
    AppModel &app = startWith(project);
    app.select(photo.id, false);
    if (!closeToNewFiles())
        GTEST_SKIP() << kCannotClose << std::strerror(errno);

    refuseProjectWrites(database());
    app.rateSelected(2);
    app.setSelectedColor(ColorLabel::Yellow, false);
    allowProjectWrites(database());
    ASSERT_TRUE(app.error().has_value());
    EXPECT_TRUE(app.error()->contains(u"本次标注已撤回"_s)) << app.error()->toStdString();
    EXPECT_FALSE(app.error()->contains(u"保存在应用内"_s)) << app.error()->toStdString();
    EXPECT_FALSE(app.supportTakesNoNewFiles());
    EXPECT_EQ(openAsset(photo.id).annotation.rating, 0);
    EXPECT_EQ(openAsset(photo.id).annotation.color, ColorLabel::None);
    EXPECT_FALSE(openAsset(photo.id).metadata.contains(kRatingUnsentKey));
    EXPECT_FALSE(openAsset(photo.id).metadata.contains(kUnsentKey));
    app.setError(std::nullopt);

    // Kept, the next star says so once, and the footer's line follows.
    app.rateSelected(2);
    ASSERT_TRUE(app.error().has_value());
    EXPECT_TRUE(app.error()->startsWith(kStarsLead)) << app.error()->toStdString();
    EXPECT_TRUE(app.supportTakesNoNewFiles());
}

// Tags written into their files while the queue's file cannot be stored are said as written, with why the queue could
// not be stored, and nothing is counted as waiting for them.
TEST_F(HeldWriteBackTest, TagsWrittenWhileTheQueueCannotBeStoredAreSaidAsWritten)
{
    const Asset first = photoAt(makeJpeg(u"shoot/a.jpg"_s));
    const Asset second = photoAt(makeJpeg(u"shoot/b.jpg"_s));
    const Project project = makeProject(u"shoot"_s, { first, second });
    AppModel &app = startWith(project);
    // Another task holds the model: the colours are queued, and wait.
    app.setBusy(true);
    for (const auto &[asset, colour] : { std::pair { first, ColorLabel::Red }, std::pair { second, ColorLabel::Blue } }) {
        app.select(asset.id, false);
        app.setSelectedColor(colour, false);
    }
    ASSERT_EQ(app.pendingFinderTagCount(), 2);
    if (!closeToNewFiles())
        GTEST_SKIP() << kCannotClose << std::strerror(errno);
    app.setBusy(false);
    ASSERT_TRUE(spinUntil([&] { return idle(app); }));
    EXPECT_EQ(FinderTagWriter::primaryColor(first.path), ColorLabel::Red);
    EXPECT_EQ(FinderTagWriter::primaryColor(second.path), ColorLabel::Blue);
    EXPECT_EQ(app.pendingFinderTagCount(), 0);
    // The jobs go in the order of their keys, which the assets' random ids make.
    EXPECT_TRUE(app.finderTagStatus() == u"已同步 Finder 标签 · a.jpg"_s || app.finderTagStatus() == u"已同步 Finder 标签 · b.jpg"_s)
        << app.finderTagStatus().toStdString();
    ASSERT_TRUE(app.error().has_value());
    EXPECT_TRUE(app.error()->startsWith(u"Finder 标签已写入文件，但同步队列保存失败："_s)) << app.error()->toStdString();
    EXPECT_FALSE(app.error()->contains(u"Finder 标签未完成"_s)) << app.error()->toStdString();
    // The queue's file still holds both jobs: the next start writes the same tags again, and nothing else.
    AppModel &again = startAgain();
    ASSERT_TRUE(spinUntil([&] { return idle(again) && again.pendingFinderTagCount() == 0; }));
    EXPECT_FALSE(again.error().has_value()) << again.error()->toStdString();
    EXPECT_EQ(FinderTagWriter::primaryColor(first.path), ColorLabel::Red);
    EXPECT_EQ(FinderTagWriter::primaryColor(second.path), ColorLabel::Blue);
}
} // namespace Talvex::Test
