/*
 * Tests the lists the model derives from the open project: the filtered workbench list with its
 * sorts and filters, the screening cues, the naming scope and its preview rows, stepping the
 * current asset, the full-screen photo review, and the import panels. The fixture starts the model
 * with no project. openAssets builds a project and opens it, keeping it in opened so that idOf
 * maps a stored index to its id. filteredPaths reads the visible list back as paths, so each case
 * compares the result as an ordered list of paths.
 */
#include <algorithm>

#include "AppModelTestSupport.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex::Test
{
namespace
{

class WorkbenchListTest : public ModelTest
{
protected:
    // No project is opened here; each test opens its own through openAssets, and the first test
    // relies on this empty start.
    void SetUp() override { startModel(); }

    /// Opens a project of these assets (the first one current) and returns the ids in list order.
    void openAssets(std::vector<Asset> assets)
    {
        opened = makeProject(u"list"_s, std::move(assets));
        model().open(opened);
    }
    QStringList filteredPaths() const
    {
        QStringList paths;
        // model() is not const, so the const helper casts this to read the list.
        for (const Asset &asset : const_cast<WorkbenchListTest *>(this)->model().filtered())
            paths << asset.path;
        return paths;
    }
    // The index counts in stored order, not in the sorted list order.
    const QString &idOf(std::size_t index) const { return opened.assets[index].id; }
    // An empty string stands for no current asset, so comparisons still work once the selection is
    // reset.
    QString currentID() { return model().project()->selectedID.value_or(QString()); }

    Project opened;
};

TEST_F(WorkbenchListTest, WithoutAProjectEveryListIsEmpty)
{
    EXPECT_TRUE(model().assets().empty());
    EXPECT_TRUE(model().filtered().empty());
    EXPECT_TRUE(model().namingRows().empty());
    EXPECT_FALSE(model().selected().has_value());
    EXPECT_EQ(model().reviewedCount(), 0);
    EXPECT_FALSE(model().lastMoveLog().has_value());
}

// The trashed asset is first and so current, and it is marked Keep, yet the list leaves it out,
// nothing counts as selected and it adds nothing to the reviewed count.
TEST_F(WorkbenchListTest, TrashedAssetsAreInNoListEvenWhenCurrent)
{
    Asset trashed = makeAsset(u"/s/a.jpg"_s);
    trashed.trashedAt = now();
    trashed.annotation.status = ReviewStatus::Keep;
    openAssets({ trashed, makeAsset(u"/s/b.jpg"_s) });
    EXPECT_EQ(filteredPaths(), QStringList { u"/s/b.jpg"_s });
    EXPECT_FALSE(model().selected().has_value());
    EXPECT_EQ(model().reviewedCount(), 0);
}

// The 5 and 3 given to makeAsset are ratings. File-name order compares whole paths with numbers by
// value, so IMG_2 comes before IMG_10. Rating goes from high to low and breaks ties by path, so z
// and IMG_10 both have 5. Capture time puts dated assets first, 2 January before 3 January, then
// the undated ones by path. An unknown sort name falls back to path order.
TEST_F(WorkbenchListTest, SortsByFileNameCaptureTimeAndRating)
{
    Asset ten = makeAsset(u"/s/IMG_10.jpg"_s, MediaKind::Photo, 5);
    Asset two = makeAsset(u"/s/IMG_2.jpg"_s, MediaKind::Photo, 3);
    Asset other = makeAsset(u"/a/z.jpg"_s, MediaKind::Photo, 5);
    Asset late = makeAsset(u"/b/a.jpg"_s);
    ten.metadata[u"captureDate"_s] = u"2024:01:02 10:00:00"_s;
    late.metadata[u"captureDate"_s] = u"2024:01:03 10:00:00"_s;
    openAssets({ ten, two, other, late });

    struct Case {
        QString sort;
        QStringList expected;
    };
    const Case cases[] = {
        { u"文件名"_s, { u"/a/z.jpg"_s, u"/b/a.jpg"_s, u"/s/IMG_2.jpg"_s, u"/s/IMG_10.jpg"_s } },
        { u"评分"_s, { u"/a/z.jpg"_s, u"/s/IMG_10.jpg"_s, u"/s/IMG_2.jpg"_s, u"/b/a.jpg"_s } },
        { u"拍摄时间"_s, { u"/s/IMG_10.jpg"_s, u"/b/a.jpg"_s, u"/a/z.jpg"_s, u"/s/IMG_2.jpg"_s } },
        { u"anything"_s, { u"/a/z.jpg"_s, u"/b/a.jpg"_s, u"/s/IMG_2.jpg"_s, u"/s/IMG_10.jpg"_s } },
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.sort.toStdString());
        model().setSort(item.sort);
        EXPECT_EQ(filteredPaths(), item.expected);
    }
}

TEST_F(WorkbenchListTest, PathOrderHoldsWhateverOrderThePathsWereStoredAndSeenIn)
{
    // Names that differ only in letter case collate as equal and keep their stored order; numbers go by value.
    const QStringList stored = { u"/s/IMG_9.jpg"_s, u"/s/img_3.JPG"_s, u"/s/IMG_3.jpg"_s, u"/s/IMG_10.jpg"_s,
        u"/a/IMG_3.jpg"_s, u"/s/IMG_0003.jpg"_s, u"/s/b/IMG_1.jpg"_s };
    // The expected order is a stable sort by the same localized comparison, so paths that compare
    // as equal keep their stored order.
    const auto reference = [](QStringList paths) {
        std::stable_sort(paths.begin(), paths.end(),
            [](const QString &a, const QString &b) { return Text::localizedStandardCompare(a, b) < 0; });
        return paths;
    };
    const auto namingPaths = [this] {
        QStringList paths;
        for (const Asset &asset : model().namingAssets())
            paths << asset.path;
        return paths;
    };
    const auto open = [&](const QStringList &paths) {
        std::vector<Asset> assets;
        for (const QString &path : paths)
            assets.push_back(makeAsset(path));
        openAssets(assets);
    };

    // Stored out of order, read twice (the second read goes by what the first worked out), then in order.
    open(stored);
    // Makes the naming scope take every asset and not only the kept and picked ones, so its order
    // can be compared with the full list.
    model().setNamingAll(true);
    EXPECT_EQ(filteredPaths(), reference(stored));
    EXPECT_EQ(filteredPaths(), reference(stored));
    EXPECT_EQ(namingPaths(), reference(stored));
    // New paths under /t/ that are already stored in order, so no order worked out earlier for /s/
    // applies to them.
    QStringList fresh = stored;
    fresh.replaceInStrings(u"/s/"_s, u"/t/"_s);
    open(reference(fresh));
    EXPECT_EQ(filteredPaths(), reference(fresh));
    open(reference(stored));
    EXPECT_EQ(filteredPaths(), reference(stored));

    // Paths met for the first time beside known ones: a renamed asset and a new one.
    QStringList changed = reference(stored);
    // One path changes and one is added inside the same edit, so both are new to any order worked
    // out before and must fit among the known paths.
    model().editProject([](Project &project) {
        project.assets[0].path = u"/s/IMG_11.jpg"_s;
        project.assets.push_back(makeAsset(u"/s/IMG_1.jpg"_s));
    });
    changed[0] = u"/s/IMG_11.jpg"_s;
    changed << u"/s/IMG_1.jpg"_s;
    model().setNamingAll(true);
    EXPECT_EQ(filteredPaths(), reference(changed));
    EXPECT_EQ(namingPaths(), reference(changed));
}

TEST_F(WorkbenchListTest, FiltersBySearchSourceStatusRatingKindAndGroup)
{
    Asset beach = makeAsset(u"/Volumes/Card/DCIM/100/Beach_01.JPG"_s, MediaKind::Photo, 4);
    Asset noted = makeAsset(u"/Volumes/Card/DCIM/100/x.jpg"_s, MediaKind::Photo, 1);
    noted.annotation.note = u"BEACH day"_s;
    noted.annotation.status = ReviewStatus::Pick;
    Asset folder = makeAsset(u"/Volumes/Card/DCIM2/beach/a.jpg"_s);
    Asset video = makeAsset(u"/Volumes/Card/DCIM/100/clip.mov"_s, MediaKind::Video);
    openAssets({ beach, noted, folder, video });

    // The search matches file names and notes ignoring case: Beach_01.JPG by its name and x.jpg by
    // its note. The folder named beach under DCIM2 is not matched.
    model().setSearch(u"beach"_s);
    EXPECT_EQ(filteredPaths(), (QStringList { beach.path, noted.path }));
    model().setSearch(QString());

    // The source filter keeps the DCIM folder and drops DCIM2, though DCIM2 shares the text as a
    // prefix. The results stay in path order, so clip.mov comes before x.jpg.
    model().setSourceFilter(u"/Volumes/Card/DCIM"_s);
    EXPECT_EQ(filteredPaths(), (QStringList { beach.path, video.path, noted.path }));
    model().setStatus(ReviewStatus::Pick);
    EXPECT_EQ(filteredPaths(), QStringList { noted.path });
    model().setStatus(std::nullopt);
    model().setMinimumRating(2);
    EXPECT_EQ(filteredPaths(), QStringList { beach.path });
    model().setMinimumRating(0);
    model().setKind(MediaCategory::Video);
    EXPECT_EQ(filteredPaths(), QStringList { video.path });
    model().setKind(std::nullopt);

    model().editProject([&](Project &project) {
        project.photoGroups = std::vector<PhotoGroup> { { u"G"_s, PhotoGroupKind::Manual, u"g"_s, { noted.id } } };
    });
    model().setActiveGroupID(u"G"_s);
    EXPECT_EQ(filteredPaths(), QStringList { noted.path });
    // A group id that names no group filters nothing. The 3 results are the assets the source
    // filter still keeps.
    model().setActiveGroupID(u"gone"_s);
    EXPECT_EQ(filteredPaths().size(), 3);

    // resetFilters clears the source filter and the group but keeps the sort that was chosen.
    model().setSort(u"评分"_s);
    model().resetFilters();
    EXPECT_EQ(filteredPaths().size(), 4);
    EXPECT_EQ(model().sort(), u"评分"_s);
}

TEST_F(WorkbenchListTest, ScreeningCuesFollowTheScreenedProjectAndTheChecksUsed)
{
    Asset over = makeAsset(u"/s/over.jpg"_s);
    Asset clean = makeAsset(u"/s/clean.jpg"_s);
    Asset failed = makeAsset(u"/s/failed.jpg"_s);
    Asset video = makeAsset(u"/s/v.mov"_s, MediaKind::Video);
    openAssets({ over, clean, failed, video });
    PhotoScreening::Hint overHint;
    overHint.overHint = true;
    // failed gets no hint, so it lands in the not-analysed filter. The video is only in the first
    // case, which lists everything. Cues count only while the screened project id matches the open
    // project.
    model().setScreeningHints({ { over.id, overHint }, { clean.id, PhotoScreening::Hint {} } });
    model().setScreeningProjectID(opened.id);

    struct Case {
        QString filter;
        QStringList expected;
    };
    const Case cases[] = {
        { u"全部"_s, { clean.path, failed.path, over.path, video.path } },
        { u"过曝"_s, { over.path } },
        { u"正常"_s, { clean.path } },
        { u"未能分析"_s, { failed.path } },
        { u"模糊"_s, {} },
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.filter.toStdString());
        model().setScreeningFilter(item.filter);
        EXPECT_EQ(filteredPaths(), item.expected);
    }

    // After a run without the blink check every screened photo counts as not fully analysed.
    PhotoScreening::Settings partial;
    partial.blink = false;
    model().setScreeningUsedSettings(partial);
    model().setScreeningFilter(u"未能分析"_s);
    EXPECT_EQ(filteredPaths(), (QStringList { clean.path, failed.path, over.path }));
    model().setScreeningFilter(u"正常"_s);
    EXPECT_TRUE(filteredPaths().isEmpty());

    // Another project's findings show nothing until it is screened.
    model().setScreeningFilter(u"过曝"_s);
    // With another project marked as screened, the open project's hints no longer match any
    // filter, so even the filter that matched over now lists nothing.
    model().setScreeningProjectID(u"other"_s);
    EXPECT_TRUE(filteredPaths().isEmpty());
}

TEST_F(WorkbenchListTest, NamingScopeTakesKeptAndPickedAssetsInPathOrder)
{
    // Only Keep and Pick go into the naming scope, in path order, so IMG_2 comes before IMG_10.
    // IMG_1 is left out until the scope takes every asset. Then a minimum rating of 3 keeps only
    // picked.
    Asset kept = makeAsset(u"/s/IMG_10.jpg"_s);
    kept.annotation.status = ReviewStatus::Keep;
    Asset picked = makeAsset(u"/s/IMG_2.jpg"_s, MediaKind::Photo, 3);
    picked.annotation.status = ReviewStatus::Pick;
    openAssets({ kept, picked, makeAsset(u"/s/IMG_1.jpg"_s) });
    std::vector<Asset> scope = model().namingAssets();
    ASSERT_EQ(scope.size(), 2u);
    EXPECT_EQ(scope[0].path, picked.path);
    EXPECT_EQ(model().namingRows().size(), 2u);
    model().setNamingAll(true);
    EXPECT_EQ(model().namingAssets().size(), 3u);
    model().setNamingRating(3);
    EXPECT_EQ(model().namingAssets().size(), 1u);
}

// The preview keeps its path order and per-file work between rule edits; a renamed file, a new date, a trashed
// file or another project must still show at once.
TEST_F(WorkbenchListTest, NamingPreviewFollowsEveryChangeOfTheAssets)
{
    std::vector<Asset> assets { makeAsset(u"/s/IMG_10.jpg"_s), makeAsset(u"/s/IMG_2.jpg"_s),
        makeAsset(u"/s/IMG_1.jpg"_s) };
    for (Asset &asset : assets) {
        asset.annotation.status = ReviewStatus::Keep;
        asset.metadata[u"captureDate"_s] = u"2024:03:15 10:20:30"_s;
    }
    openAssets(assets);
    const auto newNames = [this] {
        QStringList names;
        for (const NamingRow &row : model().namingRows())
            names.append(row.newName);
        return names;
    };
    // The path order and the work done per file are kept between rule edits, so each of the
    // following edits changes the assets or the project to check that the rows still follow.
    model().editProject([](Project &project) { project.template_.fields = { NamingField::Original }; });
    EXPECT_EQ(newNames(), (QStringList { u"IMG_1.jpg"_s, u"IMG_2.jpg"_s, u"IMG_10.jpg"_s }));

    // The rename moves IMG_1 to IMG_30.JPG, which now sorts last. The new name keeps the
    // upper-case extension.
    model().editProject([](Project &project) { project.assets[2].path = u"/s/IMG_30.JPG"_s; });
    EXPECT_EQ(newNames(), (QStringList { u"IMG_2.jpg"_s, u"IMG_10.jpg"_s, u"IMG_30.JPG"_s }));

    model().editProject([](Project &project) {
        project.template_.fields = { NamingField::CaptureDate, NamingField::Sequence };
        project.assets[0].metadata[u"captureDate"_s] = u"2025:01:02 03:04:05"_s;
        project.assets[1].trashedAt = now();
    });
    // IMG_2 is trashed and drops out. The rest are numbered in path order: IMG_10 with its new
    // 2025 date, then IMG_30.JPG with the old date and its extension as stored.
    EXPECT_EQ(newNames(), (QStringList { u"20250102_0001.jpg"_s, u"20240315_0002.JPG"_s }));

    std::vector<Asset> other { makeAsset(u"/t/b.jpg"_s), makeAsset(u"/t/a.jpg"_s) };
    for (Asset &asset : other)
        asset.annotation.status = ReviewStatus::Pick;
    // A new project replaces the rows entirely. Its two picked assets appear in path order, a then
    // b, not in stored order.
    openAssets(other);
    model().editProject([](Project &project) { project.template_.fields = { NamingField::Original }; });
    EXPECT_EQ(newNames(), (QStringList { u"a.jpg"_s, u"b.jpg"_s }));
}

TEST_F(WorkbenchListTest, StepsThroughTheListAndThroughPhotosDuringTheReview)
{
    openAssets({ makeAsset(u"/s/1.jpg"_s), makeAsset(u"/s/2.mov"_s, MediaKind::Video), makeAsset(u"/s/3.jpg"_s),
        makeAsset(u"/s/4.jpg"_s), makeAsset(u"/s/5.jpg"_s) });
    model().select(idOf(2), false);
    // Steps move through the list and stop at its ends: 2 plus 5 stays at the last, index 4, and 4
    // minus 9 stays at the first. A step also makes the new current asset the only one selected.
    model().step(1);
    EXPECT_EQ(currentID(), idOf(3));
    model().step(5);
    EXPECT_EQ(currentID(), idOf(4));
    model().step(-9);
    EXPECT_EQ(currentID(), idOf(0));
    EXPECT_EQ(model().selectedIDs(), QSet<QString> { idOf(0) });

    // With no current asset the position counts as the first.
    model().editProject([](Project &project) { project.selectedID.reset(); });
    // Counting from the first position, one step lands on index 1, which is the video, because the
    // plain list holds every kind.
    model().step(1);
    EXPECT_EQ(currentID(), idOf(1));

    model().select(idOf(0), false);
    model().togglePhotoFullscreen();
    ASSERT_TRUE(model().photoFullscreen());
    // During the review steps go over photos only, so the video at index 1 is skipped and index 2
    // becomes current.
    model().step(1);
    EXPECT_EQ(currentID(), idOf(2));
}

TEST_F(WorkbenchListTest, ThePhotoReviewNeedsAPhotoAndGivesTheWindowBack)
{
    openAssets({ makeAsset(u"/s/1.jpg"_s), makeAsset(u"/s/2.mov"_s, MediaKind::Video) });
    // A video as the current asset is refused with an error.
    model().select(idOf(1), false);
    model().togglePhotoFullscreen();
    EXPECT_FALSE(model().photoFullscreen());
    EXPECT_EQ(model().error(), u"请先选择一张照片。"_s);

    // The photo added to the selection becomes current. The review then narrows the selection to
    // that photo and puts the window in full screen. Leaving the review takes the window out of
    // full screen again.
    model().select(idOf(1), false);
    model().select(idOf(0), true);
    model().togglePhotoFullscreen();
    EXPECT_TRUE(model().photoFullscreen());
    EXPECT_EQ(model().selectedIDs(), QSet<QString> { idOf(0) });
    EXPECT_TRUE(platform.window->fullScreen);
    model().togglePhotoFullscreen();
    EXPECT_FALSE(model().photoFullscreen());
    EXPECT_FALSE(platform.window->fullScreen);

    // A window already in full screen stays there.
    platform.window->fullScreen = true;
    model().togglePhotoFullscreen();
    model().exitPhotoFullscreen();
    EXPECT_TRUE(platform.window->fullScreen);

    // The window leaving full screen by itself ends the review without touching the window again.
    platform.window->fullScreen = false;
    model().togglePhotoFullscreen();
    const int toggles = platform.window->toggles;
    // An end reported by another window is ignored. The model's own window ending full screen
    // closes the review without a further toggle of the window.
    model().nativePhotoFullscreenEnded(std::make_shared<FakeWindow>());
    EXPECT_TRUE(model().photoFullscreen());
    model().nativePhotoFullscreenEnded(platform.window);
    EXPECT_FALSE(model().photoFullscreen());
    EXPECT_EQ(platform.window->toggles, toggles);

    // A sheet in front keeps the review off.
    platform.window->sheet = true;
    model().togglePhotoFullscreen();
    EXPECT_FALSE(model().photoFullscreen());
}

TEST_F(WorkbenchListTest, OpeningAPhotoForReviewClearsFiltersThatHideIt)
{
    openAssets({ makeAsset(u"/s/1.jpg"_s), makeAsset(u"/s/2.jpg"_s, MediaKind::Photo, 1),
        makeAsset(u"/s/3.mov"_s, MediaKind::Video) });
    model().setMinimumRating(1);
    // Index 2 is a video, so it cannot be reviewed. Index 0 has rating 0 and is hidden by the
    // minimum rating of 1. Opening it clears that filter, and the photo becomes current.
    model().openPhotoFullscreen(idOf(2));
    EXPECT_FALSE(model().photoFullscreen());
    model().openPhotoFullscreen(idOf(0));
    EXPECT_TRUE(model().photoFullscreen());
    EXPECT_EQ(model().minimumRating(), 0);
    model().openPhotoFullscreen(idOf(1));
    EXPECT_TRUE(model().photoFullscreen());
    EXPECT_EQ(currentID(), idOf(1));
}

TEST_F(WorkbenchListTest, ChoosingAnImportOffersWhatTheKindAllowsAndNothingWhileBusy)
{
    // A folder import shows a panel that chooses folders only. A file import that appends to the
    // open project shows its own prompt and message. While the model is busy no panel is shown, so
    // the count stays at 2.
    model().chooseImport(AppModel::ImportKind::Folder, false);
    ASSERT_EQ(platform.panelsShown.size(), 1u);
    EXPECT_TRUE(platform.panelsShown[0].chooseFolders);
    EXPECT_FALSE(platform.panelsShown[0].chooseFiles);
    EXPECT_EQ(platform.panelsShown[0].prompt, u"开始甄选"_s);
    model().chooseImport(AppModel::ImportKind::Files, true);
    EXPECT_FALSE(platform.panelsShown[1].chooseFolders);
    EXPECT_EQ(platform.panelsShown[1].prompt, u"追加素材"_s);
    EXPECT_EQ(platform.panelsShown[1].message, u"将素材加入目前工作项目，保持当前名称与标注。"_s);
    model().setBusy(true);
    model().chooseImport(AppModel::ImportKind::Any, false);
    EXPECT_EQ(platform.panelsShown.size(), 2u);
}

} // namespace
} // namespace Talvex::Test
