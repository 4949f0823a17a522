/*
 * Checks that refreshing screenshot classification runs in the background over the open project
 * and merges a capture verdict, a version and evidence into each photo's metadata. Only photos
 * that are not in the trash and whose version is not already "1" are looked at. SetUp records
 * every value of classifyingScreenshots as it changes, so each test can check that the flag rose
 * once and fell once. The picture and photo helpers build real image files and assets in a chosen
 * classification state. refreshAndWait starts a refresh and blocks until its future finishes.
 */
#include <QDir>
#include <QFileInfo>
#include <QImage>

#include "AppModelTestSupport.h"
#include "ModelTestHelpers.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex::Test
{
namespace
{

// An asset whose version is "1" counts as classified and is skipped, while "0" is classified
// again, as the tool asset in the first test shows.
const QString kVersionKey = u"screenCaptureVersion"_s;
const QString kCaptureKey = u"screenCapture"_s;
const QString kEvidenceKey = u"screenCaptureEvidence"_s;
// Audit event written once for a refresh that stored results. Refreshes that store nothing leave
// the audit log empty.
const QString kEvent = u"screenshot_classification"_s;

class ScreenshotRefreshTest : public ModelTest
{
protected:
    void SetUp() override
    {
        startModel();
        // Pushes the new value after each change, so one refresh that does any work leaves exactly
        // { true, false }.
        QObject::connect(&model(), &AppModel::classifyingScreenshotsChanged, &model(),
            [this] { flags.push_back(model().classifyingScreenshots()); });
    }

    /// A small picture written by Qt; `software` goes into the PNG text chunks as a capture tool would.
    QString picture(const QString &relative, const QString &software = {})
    {
        const QString file = path(relative);
        // The relative path may name folders that do not exist yet, and QImage::save does not
        // create them.
        QDir().mkpath(QFileInfo(file).path());
        QImage image(64, 48, QImage::Format_RGB32);
        image.fill(QColor(90, 120, 150));
        // Only tool pictures carry the text, so a plain picture gives the classifier no tool hint.
        if (!software.isEmpty())
            image.setText(u"Software"_s, software);
        // The file name is streamed on failure so a broken fixture shows which write failed. The
        // test then goes on with a path that may not exist.
        EXPECT_TRUE(image.save(file)) << file.toStdString();
        return file;
    }

    // With no version the key stays absent, which marks the photo as unclassified.
    static Asset photo(const QString &file, const std::optional<QString> &version = std::nullopt)
    {
        Asset asset = makeAsset(file);
        if (version)
            asset.metadata.insert(kVersionKey, *version);
        return asset;
    }

    // Indexes the open project's assets in the order the project was opened with them.
    const Asset &asset(qsizetype index) { return model().project()->assets[std::size_t(index)]; }

    void refreshAndWait(const std::shared_ptr<const std::atomic<bool>> &cancelled = {})
    {
        QFuture<void> done = model().refreshScreenshotClassification(cancelled);
        // ASSERT_TRUE inside a helper returns only from the helper on timeout. The calling test
        // goes on and fails at its own expectations.
        ASSERT_TRUE(waitUntil([&done] { return done.isFinished(); }));
    }

    std::vector<bool> flags;
};

TEST_F(ScreenshotRefreshTest, UnclassifiedPhotosAreClassifiedAndMergedIntoTheirMetadata)
{
    // No tool text and a generic name, so it is classified as no capture. The camera entry checks
    // that the merge keeps other metadata.
    Asset plain = photo(picture(u"shoot/plain.jpg"_s));
    plain.metadata.insert(u"camera"_s, u"Talvex T1"_s);
    const Asset tool = photo(picture(u"shoot/capture.png"_s, u"gnome-screenshot 41"_s), u"0"_s);
    // Only the file name hints at a screenshot here, and that alone yields "true".
    const Asset named = photo(picture(u"shoot/Screenshot 2024-05-01.png"_s));
    const Asset done = photo(picture(u"shoot/Screenshot done.png"_s), u"1"_s);
    Asset trashed = photo(picture(u"shoot/Screenshot trashed.png"_s));
    trashed.trashedAt = now();
    const Asset video = makeAsset(path(u"shoot/clip.mov"_s), MediaKind::Video);
    // Order matters: asset(0) to asset(5) below follow this list.
    model().open(makeProject(u"拍摄"_s, { plain, tool, named, done, trashed, video }));
    // The refresh is not held up by a long operation.
    model().setBusy(true);

    refreshAndWait();

    EXPECT_EQ(asset(0).metadata.value(kVersionKey), u"1"_s);
    EXPECT_EQ(asset(0).metadata.value(kCaptureKey), u"false"_s);
    EXPECT_EQ(asset(0).metadata.value(u"camera"_s), u"Talvex T1"_s);
    EXPECT_EQ(asset(1).metadata.value(kVersionKey), u"1"_s);
    EXPECT_EQ(asset(1).metadata.value(kCaptureKey), u"true"_s);
    EXPECT_FALSE(asset(1).metadata.value(kEvidenceKey).isEmpty());
    EXPECT_EQ(mediaCategory(asset(1)), MediaCategory::Screenshot);
    EXPECT_EQ(asset(2).metadata.value(kCaptureKey), u"true"_s);
    // Classified already, in the trash, or no photo: never looked at.
    EXPECT_EQ(asset(3).metadata, done.metadata);
    EXPECT_EQ(asset(4).metadata, trashed.metadata);
    EXPECT_EQ(asset(5).metadata, video.metadata);

    // One rise and one fall, even though six assets were given.
    EXPECT_EQ(flags, (std::vector { true, false }));
    EXPECT_EQ(auditEvents(), QStringList { kEvent });
    ProjectStore store(database());
    // The reloaded store must match the model, so the merged results were saved and not only held
    // in memory.
    EXPECT_EQ(store.projects(false).front().assets, model().project()->assets);
}

TEST_F(ScreenshotRefreshTest, NothingToClassifyReturnsAtOnceWithoutTouchingTheFlag)
{
    const Asset done = photo(picture(u"shoot/a.jpg"_s), u"1"_s);
    Asset trashed = photo(picture(u"shoot/b.jpg"_s));
    trashed.trashedAt = now();
    const Asset video = makeAsset(path(u"shoot/clip.mov"_s), MediaKind::Video);

    // With no project open, the returned future is already finished.
    EXPECT_TRUE(model().refreshScreenshotClassification().isFinished());
    model().open(makeProject(u"拍摄"_s, { done, trashed, video }));
    // Every asset here is excluded (classified, trashed or a video), so the refresh again returns
    // a finished future.
    EXPECT_TRUE(model().refreshScreenshotClassification().isFinished());

    EXPECT_TRUE(flags.empty());
    EXPECT_TRUE(auditEvents().isEmpty());
}

TEST_F(ScreenshotRefreshTest, AnnotationsMadeMeanwhileSurviveAndAMovedFileIsSkipped)
{
    const Asset first = photo(picture(u"shoot/a.jpg"_s));
    const Asset second = photo(picture(u"shoot/b.jpg"_s));
    model().open(makeProject(u"拍摄"_s, { first, second }));

    // Not waited on, so the rating and the path change below happen while classification is under
    // way.
    QFuture<void> done = model().refreshScreenshotClassification();
    // The rating goes to asset 0, the current asset after opening. Its verdict must still be
    // merged without losing the rating.
    model().rateSelected(4);
    // A file operation moved the second photo before the results came back.
    const QString moved = path(u"elsewhere/b.jpg"_s);
    // The second asset now has a different path, so the result computed for the old path is not
    // applied to it.
    model().editProject([&moved](Project &project) { project.assets[1].path = moved; });
    ASSERT_TRUE(waitUntil([&done] { return done.isFinished(); }));

    EXPECT_EQ(asset(0).annotation.rating, 4);
    EXPECT_EQ(asset(0).metadata.value(kVersionKey), u"1"_s);
    EXPECT_FALSE(asset(1).metadata.contains(kVersionKey));
    EXPECT_EQ(auditEvents().last(), kEvent);
    EXPECT_FALSE(model().classifyingScreenshots());
}

TEST_F(ScreenshotRefreshTest, ResultsForAProjectNoLongerOpenOrACancelledRefreshAreDropped)
{
    struct Case {
        const char *name;
        bool switchProject;
        bool cancel;
    };
    // One case changes the open project mid-run and the other sets the cancel flag. In both,
    // nothing may be stored.
    const Case cases[] = { { "project switched", true, false }, { "cancelled", false, true } };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        // Both cases share one fixture, so the flag history from the first case is cleared.
        flags.clear();
        const Project first = makeProject(u"一"_s, { photo(picture(u"one/Screenshot 1.png"_s)) });
        const Project second = makeProject(u"二"_s, { photo(picture(u"two/Screenshot 2.png"_s)) });
        model().open(first);
        auto cancelled = std::make_shared<std::atomic<bool>>(false);
        QFuture<void> done = model().refreshScreenshotClassification(cancelled);
        if (item.switchProject)
            model().open(second);
        if (item.cancel)
            cancelled->store(true);
        ASSERT_TRUE(waitUntil([&done] { return done.isFinished(); }));

        // The late results must neither reopen the first project nor change whichever project is
        // open.
        EXPECT_EQ(model().project(), item.switchProject ? second : first);
        EXPECT_EQ(flags, (std::vector { true, false }));
        EXPECT_TRUE(auditEvents().isEmpty());
    }
}

TEST_F(ScreenshotRefreshTest, AFileThatCannotBeReadStaysUnclassifiedAndNothingIsSaved)
{
    // Bytes that are no image, next to a path where no file exists.
    const Asset broken = photo(writeFile(u"shoot/broken.jpg"_s, "not a picture"));
    const Asset missing = photo(path(u"shoot/missing.jpg"_s));
    model().open(makeProject(u"拍摄"_s, { broken, missing }));

    refreshAndWait();

    EXPECT_FALSE(asset(0).metadata.contains(kVersionKey));
    EXPECT_FALSE(asset(1).metadata.contains(kVersionKey));
    EXPECT_EQ(flags, (std::vector { true, false }));
    EXPECT_TRUE(auditEvents().isEmpty());
    // Unreadable files are skipped quietly, without setting an error.
    EXPECT_EQ(model().error(), std::nullopt);
}

} // namespace
} // namespace Talvex::Test
