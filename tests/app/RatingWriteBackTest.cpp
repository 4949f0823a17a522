/*
 * Tests rating write-back from the model's side: rating photos queues one job per photo in an
 * outbox kept in memory and stored as RatingOutbox.json, and a worker then holds the model busy,
 * writes each rating into its photo and reports through ratingWritesFinished, the status text and
 * the message. The fixture reads back what is on disk, both the stored outbox and the photo's own
 * rating, so each test checks files and not only model state. The cases cover a failed write kept
 * for the next start, an unreadable outbox that is never overwritten, an outbox that cannot be
 * stored, a newer rating replacing a job already in flight, trashed photos and videos, waiting for
 * another operation, switching write-back off and on, jobs whose project is gone, and cleanup of
 * interrupted writes at start-up.
 */
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>

#include <nlohmann/json.hpp>

#include "FileSystem.h"
#include "JsonCodec.h"
#include "WriteBackTestSupport.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex::Test
{
namespace
{

// The activity shown while the rating worker holds the model; tests compare against it to tell the
// worker apart from another operation.
const QString kWorking = u"正在写入原位星级…"_s;

// Adds on-disk readers to WriteBackTest so a test can check the stored outbox and the photos
// themselves.
class RatingWriteBackTest : public WriteBackTest
{
protected:
    // The same path the damaged-outbox and fingerprint tests write by hand before the model
    // starts.
    QString outboxFile() const { return path(u"support/RatingOutbox.json"_s); }

    /// The jobs "RatingOutbox.json" holds now.
    std::vector<RatingWriteJob> storedJobs() const
    {
        // A file that cannot be opened reads as no jobs, so an empty result covers both a removed
        // outbox and an empty array.
        QFile file(outboxFile());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        std::vector<RatingWriteJob> jobs;
        // Each array element becomes one job, in file order.
        for (const nlohmann::json &element : Json::parse(file.readAll()))
            jobs.push_back(ratingWriteJobFromJson(element));
        return jobs;
    }

    // Reads the rating back out of the photo file; nullopt means the photo has no rating, which is
    // how the tests show that a photo was never written.
    static std::optional<qint64> ratingIn(const QString &file) { return RatingMetadataWriter::readRating(file); }
};

TEST_F(RatingWriteBackTest, WritesEveryQueuedRatingIntoItsPhotoAndReportsTheRun)
{
    Project project = makeProject(u"shoot"_s,
        { photoAt(makeJpeg(u"shoot/a.jpg"_s)), photoAt(makeJpeg(u"shoot/b.jpg"_s)),
            photoAt(makeJpeg(u"shoot/c.jpg"_s)) });
    // All three photos are selected, so a single rating queues three jobs.
    AppModel &app = startWith(project);
    app.selectAllVisible();
    QSignalSpy finished(&app, &AppModel::ratingWritesFinished);
    QList<double> progress;
    // Records every progress value the model reports; with three jobs each write adds a third,
    // then the end of the run resets it to zero.
    QObject::connect(&app, &AppModel::progressChanged, &app, [&] { progress << app.progress(); });

    // The checks below run before any event is processed, so busy, activity and the stored outbox
    // are already set by the time rateSelected returns.
    app.rateSelected(4);
    // The worker holds the model at once: other work and quitting wait for it, and say why.
    EXPECT_TRUE(app.busy());
    EXPECT_EQ(app.activity(), kWorking);
    EXPECT_EQ(app.pendingRatingCount(), 3);
    EXPECT_EQ(storedJobs().size(), 3u);
    EXPECT_EQ(app.prepareToQuit(), AppModel::QuitReadiness::Busy);
    EXPECT_EQ(app.error(), u"素材任务仍在运行，请完成后退出。"_s);
    Project other = makeProject(u"other"_s, {});
    app.open(other);
    EXPECT_EQ(app.project()->id, project.id);
    EXPECT_EQ(app.message(), u"后台写入进行中，请稍后重试。"_s);
    // Cleared so the next check shows that removeRecentWork sets the refusal message itself.
    app.setMessage(QString());
    EXPECT_FALSE(app.removeRecentWork({ project.id }));
    EXPECT_EQ(app.message(), u"后台写入进行中，请稍后重试。"_s);

    // The timeout is generous so that a slow machine is not taken for a hang.
    ASSERT_TRUE(finished.wait(120000));
    for (const Asset &asset : project.assets)
        EXPECT_EQ(ratingIn(asset.path), 4) << asset.path.toStdString();
    EXPECT_TRUE(app.ratingOutbox().empty());
    EXPECT_TRUE(storedJobs().empty());
    EXPECT_EQ(app.pendingRatingCount(), 0);
    EXPECT_EQ(app.message(), u"已原位写入 3 件星级；Lightroom 可读取同一素材的元数据。"_s);
    EXPECT_TRUE(app.ratingWriteStatus().startsWith(u"已写入 4 星 · "_s)) << app.ratingWriteStatus().toStdString();
    EXPECT_FALSE(app.busy());
    EXPECT_EQ(app.activity(), u"本地就绪"_s);
    EXPECT_EQ(app.progress(), 0);
    // Three jobs give 1/3, 2/3 and 1, and the final 0.0 is the reset after the run.
    EXPECT_EQ(progress, (QList<double> { 1.0 / 3, 2.0 / 3, 1.0, 0.0 }));
}

TEST_F(RatingWriteBackTest, AFailedWriteStaysQueuedAndIsWrittenAtTheNextStart)
{
    const QString good = makeJpeg(u"shoot/a.jpg"_s);
    // A text file under a photo name, so writing its rating fails while the other photo succeeds.
    const QString broken = writeFile(u"shoot/b.jpg"_s, "not a photo at all");
    Project project = makeProject(u"shoot"_s, { photoAt(good), photoAt(broken) });
    AppModel &app = startWith(project);
    app.selectAllVisible();
    QSignalSpy finished(&app, &AppModel::ratingWritesFinished);
    QStringList statuses;
    QObject::connect(&app, &AppModel::ratingWriteStatusChanged, &app, [&] { statuses << app.ratingWriteStatus(); });
    app.rateSelected(2);
    ASSERT_TRUE(finished.wait(120000));

    EXPECT_EQ(ratingIn(good), 2);
    ASSERT_TRUE(app.error().has_value());
    EXPECT_TRUE(app.error()->startsWith(u"星级已保存在应用内，原位元数据未完成：b.jpg\n"_s))
        << app.error()->toStdString();
    EXPECT_TRUE(app.error()->endsWith(u"\n请在外观与偏好中重试待写入评级。"_s));
    // The jobs run in key order, so either may come first; the failure shows the jobs still in the outbox
    // then (two when it came first).
    const QStringList pending = statuses.filter(u"件星级待写入，可在偏好中重试"_s);
    ASSERT_EQ(pending.size(), 1) << statuses.join(u'|').toStdString();
    // A status with two pending jobs can only be the first status seen, when the broken photo was
    // tried before the good one.
    EXPECT_TRUE(pending.front() == u"有 1 件星级待写入，可在偏好中重试"_s
        || (pending.front() == u"有 2 件星级待写入，可在偏好中重试"_s && statuses.front() == pending.front()));
    EXPECT_TRUE(statuses.contains(u"已写入 2 星 · a.jpg"_s)) << statuses.join(u'|').toStdString();
    EXPECT_EQ(app.pendingRatingCount(), 1);
    EXPECT_FALSE(app.message().startsWith(u"已原位写入"_s));
    // Only the failed photo's job stays stored, identified by its asset id.
    ASSERT_EQ(storedJobs().size(), 1u);
    EXPECT_EQ(storedJobs().front().asset.id, project.assets[1].id);
    EXPECT_FALSE(app.busy());

    // The photo is repaired; the next start writes the job still queued.
    closeModel();
    // A real JPEG now sits at the broken path; the new model reads the stored outbox and starts
    // its worker at once, so it is busy right after construction.
    makeJpeg(u"shoot/b.jpg"_s);
    AppModel &again = startModel();
    QSignalSpy rerun(&again, &AppModel::ratingWritesFinished);
    EXPECT_TRUE(again.busy());
    ASSERT_TRUE(rerun.wait(120000));
    EXPECT_EQ(ratingIn(broken), 2);
    EXPECT_TRUE(storedJobs().empty());
    EXPECT_EQ(again.message(), u"已原位写入 1 件星级；Lightroom 可读取同一素材的元数据。"_s);
}

TEST_F(RatingWriteBackTest, AnUnreadableOutboxIsNeverOverwrittenWhateverTheUserRates)
{
    // A well-formed array whose element lacks a job's fields, so the outbox cannot be read.
    const QByteArray damaged = R"([{"id":"A","projectID":"P"}])";
    writeFile(u"support/RatingOutbox.json"_s, damaged);
    Project project = makeProject(u"shoot"_s, { photoAt(makeJpeg(u"shoot/a.jpg"_s)) });
    AppModel &app = startWith(project);
    EXPECT_FALSE(app.ratingOutboxReadable());

    // The rating still changes the project in memory; only the write-back refuses.
    app.rateSelected(5);
    EXPECT_EQ(app.project()->assets[0].annotation.rating, 5);
    EXPECT_EQ(app.error(), u"评级队列损坏，禁止覆盖，请先备份并处理存储错误。"_s);
    // Each route that could store or run the outbox is tried in turn (toggling, writing current
    // ratings, retrying), and none of them starts a worker or touches the file.
    app.setAutoWriteRatings(false);
    app.setAutoWriteRatings(true);
    app.writeCurrentRatings();
    app.retryRatingWrites();
    EXPECT_FALSE(app.busy());
    EXPECT_THROW(app.persistRatingOutbox(), TalvexError);
    closeModel();
    // After closing, the file still holds its damaged bytes and the photo was never written.
    EXPECT_EQ(readBytes(outboxFile()), damaged);
    EXPECT_EQ(ratingIn(project.assets[0].path), std::nullopt);
}

TEST_F(RatingWriteBackTest, AnOutboxThatCannotBeStoredKeepsTheJobsInMemoryUntilTheNextStore)
{
    Project project
        = makeProject(u"shoot"_s, { photoAt(makeJpeg(u"shoot/a.jpg"_s)), photoAt(makeJpeg(u"shoot/b.jpg"_s)) });
    AppModel &app = startWith(project);
    // Something that is not a file holds the outbox's name.
    ASSERT_TRUE(QDir().mkpath(outboxFile()));
    // The rating is saved in the app, but the outbox cannot be stored, so the job is kept in
    // memory only.
    app.rateSelected(3);
    ASSERT_TRUE(app.error().has_value());
    EXPECT_TRUE(app.error()->startsWith(u"星级已保存在应用内，但原位写入队列保存失败："_s))
        << app.error()->toStdString();
    EXPECT_EQ(app.ratingOutbox().size(), 1u);
    EXPECT_FALSE(app.busy());
    // The job held in memory waits all the same: the settings page counts it for its retry.
    EXPECT_EQ(app.pendingRatingCount(), 1);

    // A retry cannot store the refreshed jobs either, and says so.
    app.setError(std::nullopt);
    // Turning auto-write on retries, which tries to store the refreshed jobs; the error is cleared
    // first so the message comes from the retry.
    app.setAutoWriteRatings(true);
    ASSERT_TRUE(app.error().has_value());
    EXPECT_TRUE(app.error()->startsWith(u"评级重试记录保存失败："_s)) << app.error()->toStdString();
    EXPECT_FALSE(app.busy());

    // Once the name is free, the next rating stores both jobs and the worker writes both photos.
    ASSERT_TRUE(QDir(outboxFile()).removeRecursively());
    QSignalSpy finished(&app, &AppModel::ratingWritesFinished);
    // Only the second photo is rated now, yet storing writes both jobs, because the first is still
    // held in memory.
    app.select(project.assets[1].id, false);
    app.rateSelected(5);
    ASSERT_TRUE(finished.wait(120000));
    EXPECT_EQ(ratingIn(project.assets[0].path), 3);
    EXPECT_EQ(ratingIn(project.assets[1].path), 5);
    EXPECT_TRUE(storedJobs().empty());
}

TEST_F(RatingWriteBackTest, ANewerRatingGivenDuringAWriteIsWrittenAfterItInTheSameRun)
{
    Project project = makeProject(u"shoot"_s, { photoAt(makeJpeg(u"shoot/a.jpg"_s)) });
    AppModel &app = startWith(project);
    QSignalSpy finished(&app, &AppModel::ratingWritesFinished);
    // Three quick ratings before the worker looks leave one job, the newest.
    app.rateSelected(1);
    app.rateSelected(2);
    app.rateSelected(3);
    ASSERT_EQ(app.ratingOutbox().size(), 1u);
    // The outbox is keyed per photo, so the three ratings collapsed into one entry holding the
    // newest rating, 3.
    EXPECT_EQ(app.ratingOutbox().begin()->second.asset.annotation.rating, 3);

    // Once the worker has taken the job its write is in flight; a rating given now replaces the job.
    ASSERT_TRUE(spinUntil([&] { return app.ratingWork().empty(); }));
    ASSERT_EQ(finished.count(), 0);
    app.rateSelected(5);
    ASSERT_TRUE(finished.wait(120000));
    EXPECT_EQ(ratingIn(project.assets[0].path), 5);
    EXPECT_TRUE(app.ratingOutbox().empty());
    EXPECT_TRUE(storedJobs().empty());
    // Two writes in one run: first 3, then the replacing 5.
    EXPECT_EQ(app.message(), u"已原位写入 2 件星级；Lightroom 可读取同一素材的元数据。"_s);
}

TEST_F(RatingWriteBackTest, OnlyPhotosAreQueuedAndATrashedPhotosJobIsDropped)
{
    const QString photo = makeJpeg(u"shoot/a.jpg"_s);
    const QString movie = writeFile(u"shoot/clip.mov"_s, "movie");
    // The second asset is made as a video, which write-back does not queue.
    Project project = makeProject(u"shoot"_s, { photoAt(photo), makeAsset(movie, MediaKind::Video) });
    AppModel &app = startWith(project);

    // A video queues nothing, yet the outbox file is written and no worker starts.
    app.select(project.assets[1].id, false);
    app.rateSelected(3);
    EXPECT_FALSE(app.busy());
    // The outbox file is still written, holding an empty array.
    EXPECT_TRUE(QFileInfo::exists(outboxFile()));
    EXPECT_TRUE(storedJobs().empty());

    // A photo trashed after its rating was queued is never written.
    QSignalSpy finished(&app, &AppModel::ratingWritesFinished);
    app.select(project.assets[0].id, false);
    app.rateSelected(4);
    ASSERT_EQ(app.ratingOutbox().size(), 1u);
    // The photo is trashed after its job was queued; the worker drops the job, still emits
    // finished, and the photo keeps no rating.
    app.editProject([](Project &open) { open.assets[0].trashedAt = now(); });
    ASSERT_TRUE(finished.wait(60000));
    EXPECT_EQ(ratingIn(photo), std::nullopt);
    EXPECT_TRUE(app.ratingOutbox().empty());
    EXPECT_TRUE(storedJobs().empty());
    EXPECT_EQ(app.pendingRatingCount(), 0);
}

TEST_F(RatingWriteBackTest, TheWorkerWaitsForAnotherOperationAndThenTakesTheModel)
{
    Project project = makeProject(u"shoot"_s, { photoAt(makeJpeg(u"shoot/a.jpg"_s)) });
    AppModel &app = startWith(project);
    QSignalSpy finished(&app, &AppModel::ratingWritesFinished);
    // Another operation is imitated by setting busy and activity directly; the worker starts but
    // only polls.
    app.setBusy(true);
    app.setActivity(u"正在索引素材…"_s);
    app.rateSelected(2);
    EXPECT_TRUE(app.ratingWorkerRunning());
    // Polling leaves the other operation alone.
    QElapsedTimer waited;
    waited.start();
    // Events run for 50 ms so the worker gets several polls while the model is taken.
    while (waited.elapsed() < 50)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    EXPECT_EQ(app.activity(), u"正在索引素材…"_s);
    EXPECT_EQ(app.ratingWork().size(), 1u);

    app.setBusy(false);
    app.setActivity(u"本地就绪"_s);
    // Once the model is free, the worker takes it within the bound and shows its own activity.
    ASSERT_TRUE(spinUntil([&] { return app.busy(); }, 5000));
    EXPECT_EQ(app.activity(), kWorking);
    ASSERT_TRUE(finished.wait(60000));
    EXPECT_EQ(ratingIn(project.assets[0].path), 2);
    EXPECT_FALSE(app.busy());
}

TEST_F(RatingWriteBackTest, TheApplicationsWorkersPauseAfterTakingTheModel)
{
    // Puts back the default timings, whose busy poll is checked to be 50 ms; the elapsed times
    // below are lower bounds only.
    timings = WriteBackTimings {};
    EXPECT_EQ(timings.busyPoll, std::chrono::milliseconds(50));
    Project project = makeProject(u"shoot"_s, { photoAt(makeJpeg(u"shoot/a.jpg"_s)) });
    AppModel &app = startWith(project);
    QSignalSpy ratings(&app, &AppModel::ratingWritesFinished);
    QSignalSpy tags(&app, &AppModel::finderTagsFinished);

    // Only lower bounds are checked: a loaded machine may be late, never early. A run may also end while the
    // test still spins, before the spy waits.
    QElapsedTimer clock;
    clock.start();
    app.rateSelected(4);
    ASSERT_TRUE(app.busy());
    ASSERT_TRUE(spinUntil([&] { return app.ratingWork().empty(); }));
    EXPECT_GE(clock.elapsed(), 180);
    // The run may have ended while the test was spinning, so the spy is checked before it waits.
    ASSERT_TRUE(!ratings.isEmpty() || ratings.wait(60000));

    clock.restart();
    // A colour label starts the Finder tag worker, seen through busy and its own work list.
    app.setSelectedColor(ColorLabel::Red, false);
    ASSERT_TRUE(app.busy());
    ASSERT_TRUE(spinUntil([&] { return app.finderTagWork().empty(); }));
    EXPECT_GE(clock.elapsed(), 100);
    ASSERT_TRUE(!tags.isEmpty() || tags.wait(30000));
}

TEST_F(RatingWriteBackTest, SwitchingWriteBackOffEndsTheRunAndOnAgainWritesWhatWasLeft)
{
    Project project
        = makeProject(u"shoot"_s, { photoAt(makeJpeg(u"shoot/a.jpg"_s)), photoAt(makeJpeg(u"shoot/b.jpg"_s)) });
    AppModel &app = startWith(project);
    app.selectAllVisible();
    QSignalSpy finished(&app, &AppModel::ratingWritesFinished);
    app.rateSelected(3);
    // The worker has taken one of the two jobs and one still waits; switching off now ends the run
    // after the write in flight, leaving that one job stored.
    ASSERT_TRUE(spinUntil([&] { return app.ratingWork().size() == 1; }));
    app.setAutoWriteRatings(false);
    ASSERT_TRUE(finished.wait(60000));
    EXPECT_EQ(storedJobs().size(), 1u);
    EXPECT_EQ(app.pendingRatingCount(), 1);

    // Ratings given while write-back is off are not queued; switching it on writes only the waiting job.
    ASSERT_EQ(app.ratingOutbox().size(), 1u);
    // Which photo is left depends on key order, so both photos are named from the waiting job's
    // id.
    const QString waiting = app.ratingOutbox().begin()->second.asset.id;
    const Asset &other = project.assets[0].id == waiting ? project.assets[1] : project.assets[0];
    const Asset &left = project.assets[0].id == waiting ? project.assets[0] : project.assets[1];
    EXPECT_EQ(ratingIn(left.path), std::nullopt);
    app.select(other.id, false);
    // Write-back is off, so this rating is not queued and the outbox still holds one job.
    app.rateSelected(1);
    EXPECT_EQ(app.ratingOutbox().size(), 1u);
    // Switching on writes only the waiting job; the other photo keeps the 3 written earlier.
    app.setAutoWriteRatings(true);
    ASSERT_TRUE(finished.wait(60000));
    EXPECT_TRUE(storedJobs().empty());
    EXPECT_EQ(ratingIn(left.path), 3);
    EXPECT_EQ(ratingIn(other.path), 3);

    // Writing the current ratings queues every photo the user rated.
    app.writeCurrentRatings();
    ASSERT_TRUE(finished.wait(60000));
    EXPECT_EQ(ratingIn(other.path), 1);
    EXPECT_EQ(ratingIn(left.path), 3);
}

TEST_F(RatingWriteBackTest, AJobWhoseProjectIsGoneIsWrittenOnlyIntoTheSamePhoto)
{
    // The same stored job is run against an unchanged file and against another file at the same
    // path.
    struct Case {
        const char *name;
        bool replaced;
    };
    for (const Case &item : { Case { "same photo", false }, Case { "another file at the path", true } }) {
        SCOPED_TRACE(item.name);
        const QString file = makeJpeg(u"gone/"_s + QString::fromLatin1(item.name) + u".jpg"_s);
        // Fresh identifiers give a project that is in no database; a fileStamp taken from the
        // photo is added by hand so the start can compare the file.
        RatingWriteJob job { newIdentifier(), newIdentifier(), photoAt(file, 4) };
        nlohmann::json element = toJson(job);
        const FileFingerprint stamp = FileFingerprint::read(file);
        element["fileStamp"] = { { "size", stamp.size }, { "modifiedSeconds", stamp.modifiedSeconds },
            { "modifiedNanoseconds", stamp.modifiedNanoseconds } };
        writeFile(u"support/RatingOutbox.json"_s, Json::compact(nlohmann::json::array({ element })));
        if (item.replaced) {
            QFile::remove(file);
            // A JPEG of another colour at the same path gives a different fingerprint, which the
            // next line asserts.
            makeJpeg(u"gone/"_s + QString::fromLatin1(item.name) + u".jpg"_s, qRgb(200, 10, 10));
            ASSERT_NE(FileFingerprint::read(file), stamp);
        }

        // Starting is enough: the model reads the stored outbox and runs it without any rating
        // being given.
        AppModel &app = startModel();
        QSignalSpy finished(&app, &AppModel::ratingWritesFinished);
        ASSERT_TRUE(finished.wait(60000));
        // A replaced file is left unwritten, the error says so, and the job stays stored.
        if (item.replaced) {
            EXPECT_EQ(ratingIn(file), std::nullopt);
            ASSERT_TRUE(app.error().has_value());
            EXPECT_TRUE(app.error()->contains(u"照片已不是排入写入队列时的文件"_s)) << app.error()->toStdString();
            EXPECT_EQ(storedJobs().size(), 1u);
        } else {
            EXPECT_EQ(ratingIn(file), 4);
            EXPECT_TRUE(storedJobs().empty());
        }
        // Closed on each pass so the next case starts a model that reads its own outbox.
        closeModel();
    }
}

TEST_F(RatingWriteBackTest, StartUpRemovesWhatUnfinishedWritesLeftBeforeWritingAgain)
{
    const QString photo = makeJpeg(u"shoot/a.jpg"_s);
    // Both files carry the temporary-file prefix, but only the first is named by a journal.
    const QString leftover = writeFile(u"shoot/.VorniqTalvex-rating-"_s + newIdentifier() + u".jpg"_s, "partial");
    const QString unrelated = writeFile(u"shoot/.VorniqTalvex-rating-"_s + newIdentifier() + u".jpg"_s, "not named");
    RatingWriteResult result;
    result.source = photo;
    result.target = photo;
    result.rating = 3;
    // A journal in the prepared phase names its temporary file; start-up removes that file only.
    const nlohmann::json journal
        = { { "result", toJson(result) }, { "phase", "prepared" }, { "temporary", leftover.toStdString() } };
    writeFile(u"support/MetadataWrites/"_s + newIdentifier() + u".json"_s, Json::compact(journal));

    startModel();
    // Removed before the constructor returned, before any write of this run could start.
    EXPECT_FALSE(QFileInfo::exists(leftover));
    // The file no journal names and the photo itself are left alone.
    EXPECT_TRUE(QFileInfo::exists(unrelated));
    EXPECT_TRUE(QFileInfo::exists(photo));
}

} // namespace
} // namespace Talvex::Test
