/*
 * Tests the application model's photo screening run on a small project written to disk: a white
 * frame, a black frame, two identical textured frames, a file that is no picture, and a video. The
 * fixture starts the model with the blink check off and writes real JPEGs through save(). Each
 * test opens the project, calls screenPhotos() and waits until screeningBusy() turns false. It
 * then checks the status, progress counts, hints, duplicate IDs, similar groups and audit events
 * the model publishes. Other tests check that a cancelled, superseded or stale run leaves the
 * earlier findings exactly as they were seeded.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QRandomGenerator>

#include "AppModelTestSupport.h"
#include "ModelTestHelpers.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex::Test
{
namespace
{

// A run that is thrown away ends with one of these three statuses.
// ARunAppliesOnlyWhenItsProjectAndAssetListAreUnchanged pairs each status with the change that
// causes it.
const QString kCancelled = u"已取消，本次结果未应用。"_s;
const QString kSwitched = u"工作项目已切换，本次结果未应用。"_s;
const QString kAssetsChanged = u"素材列表已变化，本次结果未应用，请重新初筛。"_s;
// Shown from cancelScreening() until the run has really ended, which can be while a photo is still
// being processed.
const QString kStopping = u"正在停止，等待当前照片处理完成…"_s;
// An applied run's message() is its summary status followed by this text.
const QString kUntouched = u"。结果仅供复核，未更改评分或甄选状态。"_s;
// The audit event of an applied and stored run; tests compare its count before and after to tell
// whether a run was applied.
const QString kEvent = u"photo_screening_groups"_s;

class ScreeningTest : public ModelTest
{
protected:
    void SetUp() override
    {
        startModel();
        // The closed-eyes check is left to the core's tests; here it would only slow every run down.
        settingsUsed.blink = false;
        // settingsUsed stays a field so the applied run can be compared with it through
        // screeningUsedSettings().
        model().setScreeningSettings(settingsUsed);

        // An over-exposed and an under-exposed frame, each alone in its folder (both hash alike), two
        // identical textured frames that form a similar group, a file that is no picture, and a video.
        bright = makeAsset(picture(u"a/bright.jpg"_s, Qt::white));
        dark = makeAsset(picture(u"b/dark.jpg"_s, Qt::black));
        duplicate = makeAsset(texture(u"c/dup1.jpg"_s));
        // dup2 is a byte copy of dup1, so the two must match and form the single similar group the
        // summaries count.
        QFile::copy(duplicate.path, path(u"c/dup2.jpg"_s));
        copy = makeAsset(path(u"c/dup2.jpg"_s));
        // Text bytes under a .jpg name give the one decode failure that every summary reports.
        broken = makeAsset(writeFile(u"d/broken.jpg"_s, "not a picture"));
        // Being a video, this asset is not screened, so progress totals count five assets, not
        // six.
        video = makeAsset(path(u"d/clip.mov"_s), MediaKind::Video);
        // The asset order matters: the cases in
        // ARunAppliesOnlyWhenItsProjectAndAssetListAreUnchanged edit assets[0] (bright) and
        // assets[4] (broken) by index.
        project = makeProject(u"拍摄"_s, { bright, dark, duplicate, copy, broken, video });
    }

    QString picture(const QString &relative, Qt::GlobalColor colour)
    {
        // A flat 160x120 frame; white gives the over-exposed count and black the under-exposed
        // one.
        QImage image(160, 120, QImage::Format_RGB32);
        image.fill(colour);
        return save(relative, image);
    }

    QString texture(const QString &relative)
    {
        QImage image(160, 120, QImage::Format_RGB32);
        // The fixed seed makes the red noise the same on every run. Green and blue are gradients
        // that wrap at x or y = 128, so the frame has texture to hash.
        QRandomGenerator random(7);
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                image.setPixel(x, y, qRgb(int(random.bounded(256)), (x * 2) % 256, (y * 2) % 256));
        return save(relative, image);
    }

    // Failure is recorded with EXPECT_TRUE but the path is still returned, so the test carries on
    // and fails later too.
    QString save(const QString &relative, const QImage &image)
    {
        const QString file = path(relative);
        // The parent folder is made first because QImage::save does not create directories.
        QDir().mkpath(QFileInfo(file).path());
        EXPECT_TRUE(image.save(file, "JPEG", 95)) << file.toStdString();
        return file;
    }

    // Returns false when waitUntil gives up before the run ends, which is why callers ASSERT on
    // it.
    bool screenAndWait()
    {
        model().screenPhotos();
        return waitUntil([this] { return !model().screeningBusy(); });
    }

    // Keeps the model's group order, so front() is the first group of that kind.
    std::vector<PhotoGroup> groupsOf(PhotoGroupKind kind)
    {
        std::vector<PhotoGroup> result;
        for (const PhotoGroup &group : model().photoGroups())
            if (group.kind == kind)
                result.push_back(group);
        return result;
    }

    PhotoScreening::Settings settingsUsed;
    Asset bright;
    Asset dark;
    Asset duplicate;
    Asset copy;
    Asset broken;
    Asset video;
    Project project;
};

TEST_F(ScreeningTest, AnAppliedRunPublishesFindingsAndReplacesTheSimilarGroups)
{
    // The manual group must survive the run unchanged, while oldSimilar must be replaced by what
    // the run finds.
    const PhotoGroup manual { newIdentifier(), PhotoGroupKind::Manual, u"手工组 1"_s, { bright.id, dark.id } };
    const PhotoGroup oldSimilar { u"old"_s, PhotoGroupKind::Similar, u"旧相似"_s, { bright.id, dark.id } };
    project.photoGroups = std::vector { oldSimilar, manual };
    model().open(project);
    model().setShowInspector(false);
    // Set before the run to show that an applied run resets the filter (checked further down).
    model().setScreeningFilter(u"过曝"_s);
    std::vector<qint64> shown;
    // Records each completed count so the test can check that progress never goes backwards.
    QObject::connect(&model(), &AppModel::screeningProgressChanged, &model(), [this, &shown] {
        if (model().screeningProgress())
            shown.push_back(model().screeningProgress()->completed);
    });

    // Screening neither takes nor respects the model's busy flag.
    model().setBusy(true);
    model().screenPhotos();
    EXPECT_TRUE(model().screeningBusy());
    EXPECT_TRUE(model().showScreeningProgress());
    EXPECT_TRUE(model().showInspector());
    EXPECT_EQ(model().screeningStatus(), u"准备照片预览…"_s);
    ASSERT_TRUE(waitUntil([this] { return !model().screeningBusy(); }));

    // One similar group (dup1 and dup2) and one decode failure (broken.jpg).
    const QString summary = u"初筛完成 · 相似候选 1 组 · 解码失败 1 张"_s;
    EXPECT_EQ(model().screeningStatus(), summary);
    EXPECT_EQ(model().message(), summary + kUntouched);
    EXPECT_TRUE(std::is_sorted(shown.cbegin(), shown.cend()));

    const std::optional<PhotoScreening::Progress> counts = model().screeningProgress();
    ASSERT_TRUE(counts);
    // 5 = the six assets less the video.
    EXPECT_EQ(counts->completed, 5);
    EXPECT_EQ(counts->total, 5);
    EXPECT_EQ(counts->failed, 1);
    EXPECT_EQ(counts->bright, 1);
    EXPECT_EQ(counts->dark, 1);
    EXPECT_TRUE(counts->filename.isEmpty());

    const ScreeningHints hints = model().screeningHints();
    // Only the four decodable photos get hints; the broken file and the video get none.
    EXPECT_EQ(
        QSet<QString>(hints.keyBegin(), hints.keyEnd()), QSet<QString>({ bright.id, dark.id, duplicate.id, copy.id }));
    EXPECT_TRUE(hints.value(bright.id).overHint);
    EXPECT_TRUE(hints.value(dark.id).underHint);
    EXPECT_EQ(model().screeningDuplicateIDs(), QSet<QString>({ duplicate.id, copy.id }));
    EXPECT_EQ(model().screeningProjectID(), project.id);
    EXPECT_EQ(model().screeningUsedSettings(), settingsUsed);
    EXPECT_EQ(model().screeningFilter(), u"全部"_s);
    EXPECT_EQ(model().displayedGroupKind(), PhotoGroupKind::Similar);
    EXPECT_TRUE(model().showScreeningProgress());
    // Still true from the setBusy(true) above, because screening never clears the flag.
    EXPECT_TRUE(model().busy());

    const std::vector<PhotoGroup> groups = model().photoGroups();
    ASSERT_EQ(groups.size(), 2u);
    // The manual group keeps its place at the front, the new similar group follows it, and the old
    // similar group is gone.
    EXPECT_EQ(groups[0], manual);
    EXPECT_EQ(groups[1].kind, PhotoGroupKind::Similar);
    EXPECT_EQ(QSet<QString>(groups[1].assetIDs.cbegin(), groups[1].assetIDs.cend()),
        QSet<QString>({ duplicate.id, copy.id }));
    EXPECT_EQ(auditEvents(), QStringList { kEvent });
    // A separate store reading the file shows the new groups were written, not only held in
    // memory.
    ProjectStore store(database());
    EXPECT_EQ(store.projects(false).front().photoGroups, model().project()->photoGroups);
    // Findings never touch annotations.
    for (const Asset &asset : model().project()->assets)
        EXPECT_EQ(asset.annotation, Annotation {});
}

// A run whose project or asset list changed meanwhile, or that was cancelled, applies nothing and says why;
// an annotation made meanwhile does not void it.
TEST_F(ScreeningTest, ARunAppliesOnlyWhenItsProjectAndAssetListAreUnchanged)
{
    // during runs between screenPhotos() and the wait. An empty status means the run must still
    // apply.
    struct Case {
        const char *name;
        std::function<void()> during;
        QString status;
    };
    const Project other = makeProject(u"另一个"_s, { makeAsset(path(u"e/x.jpg"_s)) });
    const auto edit = [this](const std::function<void(Project &)> &change) { model().editProject(change); };
    // assets[4] is the broken file and assets[6] is the trashed asset appended below. A rating is
    // the only change that leaves the run valid.
    const Case cases[] = {
        { "cancelled", [this] { model().cancelScreening(); }, kCancelled },
        { "another project opened", [this, &other] { model().open(other); }, kSwitched },
        { "project closed", [this] { model().setProject(std::nullopt); }, kSwitched },
        { "an asset trashed", [&edit] { edit([](Project &open) { open.assets[0].trashedAt = now(); }); },
            kAssetsChanged },
        { "an asset moved",
            [this, &edit] { edit([this](Project &open) { open.assets[4].path = path(u"f/b.jpg"_s); }); },
            kAssetsChanged },
        { "an asset imported",
            [this, &edit] { edit([this](Project &open) { open.assets.push_back(makeAsset(path(u"g/new.jpg"_s))); }); },
            kAssetsChanged },
        { "a trashed asset restored", [&edit] { edit([](Project &open) { open.assets[6].trashedAt.reset(); }); },
            kAssetsChanged },
        { "a rating given", [this] { model().rateSelected(3); }, QString() },
    };

    const PhotoGroup earlier { u"earlier"_s, PhotoGroupKind::Similar, u"旧相似"_s, { bright.id, dark.id } };
    project.photoGroups = std::vector { earlier };
    // Appended as the seventh asset (index 6) so the restore case has a trashed asset to bring
    // back.
    Asset trashed = makeAsset(path(u"d/gone.jpg"_s));
    trashed.trashedAt = now();
    project.assets.push_back(trashed);
    const ScreeningHints earlierHints { { bright.id, PhotoScreening::Hint { .overHint = true } } };

    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        // Each case reopens the fixture's project value and seeds earlier findings, so a discarded
        // run can be seen to leave them as they were.
        model().open(project);
        model().setScreeningHints(earlierHints);
        model().setScreeningDuplicateIDs({ bright.id });
        // This ID differs from every real project, so an applied run shows up as a change of
        // screeningProjectID().
        model().setScreeningProjectID(u"earlier-project"_s);
        model().setScreeningFilter(u"重复"_s);
        model().setMessage(QString());
        const qsizetype events = auditEvents().count(kEvent);

        model().screenPhotos();
        item.during();
        ASSERT_TRUE(waitUntil([this] { return !model().screeningBusy(); }));

        if (item.status.isEmpty()) {
            EXPECT_TRUE(model().screeningStatus().startsWith(u"初筛完成"_s)) << model().screeningStatus().toStdString();
            EXPECT_EQ(model().screeningProjectID(), project.id);
            EXPECT_EQ(auditEvents().count(kEvent), events + 1);
            continue;
        }
        EXPECT_EQ(model().screeningStatus(), item.status);
        EXPECT_EQ(model().screeningHints(), earlierHints);
        EXPECT_EQ(model().screeningDuplicateIDs(), QSet<QString> { bright.id });
        EXPECT_EQ(model().screeningProjectID(), u"earlier-project"_s);
        EXPECT_TRUE(model().message().isEmpty());
        EXPECT_EQ(auditEvents().count(kEvent), events);
        // Opening another project resets the filters by itself; otherwise the cue filter stays.
        if (model().project() && model().project()->id == project.id) {
            EXPECT_EQ(model().photoGroups(), std::vector { earlier });
            EXPECT_EQ(model().screeningFilter(), u"重复"_s);
        }
    }
}

TEST_F(ScreeningTest, AfterCancellingNoReportIsShownUntilTheRunHasEnded)
{
    model().open(project);
    model().screenPhotos();
    // Taken before the cancel; no later report may change it.
    const std::optional<PhotoScreening::Progress> before = model().screeningProgress();
    model().cancelScreening();
    EXPECT_EQ(model().screeningStatus(), kStopping);
    EXPECT_TRUE(model().screeningBusy());

    // The signals are connected only after the cancel, so they count just what arrives during the
    // stop.
    QStringList statuses;
    QObject::connect(&model(), &AppModel::screeningStatusChanged, &model(),
        [this, &statuses] { statuses << model().screeningStatus(); });
    int progressChanges = 0;
    QObject::connect(
        &model(), &AppModel::screeningProgressChanged, &model(), [&progressChanges] { ++progressChanges; });
    ASSERT_TRUE(waitUntil([this] { return !model().screeningBusy(); }));
    // Reports still queued when the run ends are dropped as well.
    waitUntil([] { return false; }, 300);

    // The only status change after cancelling is the final kCancelled; queued reports never show
    // up.
    EXPECT_EQ(statuses, QStringList { kCancelled });
    EXPECT_EQ(progressChanges, 0);
    EXPECT_EQ(model().screeningProgress(), before);
    // Cancelling with no run in flight changes nothing.
    model().cancelScreening();
    EXPECT_EQ(model().screeningStatus(), kCancelled);
}

TEST_F(ScreeningTest, ASecondStartDuringARunLeavesItAlone)
{
    model().open(project);
    model().screenPhotos();
    // Compared after the second start: since the first run is still stopping, the request stays
    // the same.
    const QString request = model().screeningRequest();
    model().cancelScreening();
    model().screenPhotos();
    EXPECT_EQ(model().screeningRequest(), request);
    EXPECT_EQ(model().screeningStatus(), kStopping);
    ASSERT_TRUE(waitUntil([this] { return !model().screeningBusy(); }));
    EXPECT_EQ(model().screeningStatus(), kCancelled);

    // Without an open project nothing starts.
    model().setProject(std::nullopt);
    model().screenPhotos();
    EXPECT_FALSE(model().screeningBusy());
    // With no project open, screenPhotos() neither starts a run nor issues a new request.
    EXPECT_EQ(model().screeningRequest(), request);
}

TEST_F(ScreeningTest, AProjectWithoutPhotosIsAppliedAndLosesItsSimilarGroups)
{
    Project videos = makeProject(u"视频"_s, { video });
    // This group names the IDs "a" and "b", which match no asset; it is dropped all the same
    // because the run applies to the project as a whole.
    videos.photoGroups = std::vector { PhotoGroup { u"s"_s, PhotoGroupKind::Similar, u"旧"_s, { u"a"_s, u"b"_s } } };
    model().open(videos);

    ASSERT_TRUE(screenAndWait());

    // With no photos, the run still completes with zero counts and sets screeningProjectID().
    EXPECT_EQ(model().screeningStatus(), u"初筛完成 · 相似候选 0 组 · 解码失败 0 张"_s);
    ASSERT_TRUE(model().screeningProgress());
    EXPECT_EQ(model().screeningProgress()->completed, 0);
    EXPECT_EQ(model().screeningProgress()->total, 0);
    EXPECT_TRUE(model().photoGroups().empty());
    EXPECT_EQ(model().screeningProjectID(), videos.id);
}

TEST_F(ScreeningTest, ADissolvedSimilarGroupFoundAgainIsNeitherAddedNorCounted)
{
    model().open(project);
    ASSERT_TRUE(screenAndWait());
    const std::vector<PhotoGroup> found = groupsOf(PhotoGroupKind::Similar);
    ASSERT_EQ(found.size(), 1u);
    // After dissolving, the same pair found again is neither regrouped nor counted as a group, and
    // gets no duplicate IDs. The hints for all four photos remain.
    model().dissolveGroup(found.front().id);

    ASSERT_TRUE(screenAndWait());

    EXPECT_EQ(model().screeningStatus(), u"初筛完成 · 相似候选 0 组 · 解码失败 1 张"_s);
    EXPECT_TRUE(groupsOf(PhotoGroupKind::Similar).empty());
    EXPECT_TRUE(model().screeningDuplicateIDs().isEmpty());
    EXPECT_EQ(model().screeningHints().size(), 4);
}

TEST_F(ScreeningTest, AnOpenGroupStaysOpenOnlyWhenItStillExists)
{
    const PhotoGroup manual { newIdentifier(), PhotoGroupKind::Manual, u"手工组 1"_s, { bright.id, dark.id } };
    const PhotoGroup stale { u"stale"_s, PhotoGroupKind::Similar, u"旧相似"_s, { bright.id, dark.id } };
    project.photoGroups = std::vector { manual, stale };
    model().open(project);

    // The run replaces the stale similar group, so the open group is cleared.
    model().setActiveGroupID(stale.id);
    ASSERT_TRUE(screenAndWait());
    EXPECT_EQ(model().activeGroupID(), std::nullopt);

    // A similar group found again under the same id stays open, as does a manual group.
    const PhotoGroup again = groupsOf(PhotoGroupKind::Similar).front();
    model().setActiveGroupID(again.id);
    ASSERT_TRUE(screenAndWait());
    EXPECT_EQ(model().activeGroupID(), again.id);
    model().setActiveGroupID(manual.id);
    ASSERT_TRUE(screenAndWait());
    EXPECT_EQ(model().activeGroupID(), manual.id);
}

TEST_F(ScreeningTest, AFailedSaveIsShownAndTheFindingsAreAppliedAllTheSame)
{
    model().open(project);
    // The findings are still applied in memory and the error is set. kEvent is not recorded when
    // the store refuses.
    refuseEverySave(database());

    ASSERT_TRUE(screenAndWait());

    ASSERT_TRUE(model().error());
    EXPECT_TRUE(model().error()->startsWith(u"保存失败："_s)) << model().error()->toStdString();
    const QString summary = u"初筛完成 · 相似候选 1 组 · 解码失败 1 张"_s;
    EXPECT_EQ(model().screeningStatus(), summary);
    EXPECT_EQ(model().message(), summary + kUntouched);
    EXPECT_EQ(groupsOf(PhotoGroupKind::Similar).size(), 1u);
    EXPECT_EQ(model().screeningHints().size(), 4);
    EXPECT_FALSE(auditEvents().contains(kEvent));
}

TEST_F(ScreeningTest, ClosingTheModelDuringARunStopsItWithoutApplying)
{
    model().open(project);
    model().screenPhotos();
    // The restarted model finds no run in progress and no applied-run event, so the interrupted
    // run left nothing behind.
    closeModel();
    startModel();
    EXPECT_FALSE(model().screeningBusy());
    EXPECT_FALSE(auditEvents().contains(kEvent));
}

} // namespace
} // namespace Talvex::Test
