/*
 * Tests the model's selection rules, group opening, saved inspection viewports and video segments.
 * SelectionTest opens six photos numbered 1 to 6 in display order, and SegmentTest opens one
 * 10-second video and one still. The id and ids helpers turn those 1-based numbers into the
 * generated asset ids. Each test drives AppModel calls and checks the resulting selection, anchor,
 * settings or audit events.
 */
#include "AppModelTestSupport.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex::Test
{
namespace
{

class SelectionTest : public ModelTest
{
protected:
    void SetUp() override
    {
        startModel();
        std::vector<Asset> assets;
        for (int i = 1; i <= 6; ++i)
            assets.push_back(makeAsset(u"/s/"_s + QString::number(i) + u".jpg"_s, MediaKind::Photo, i % 2));
        // Kept so numbers map back to the generated ids.
        opened = makeProject(u"sel"_s, assets);
        model().open(opened);
    }
    // Number 1 maps to index 0.
    const QString &id(int number) const { return opened.assets[std::size_t(number - 1)].id; }
    QSet<QString> ids(std::initializer_list<int> numbers) const
    {
        QSet<QString> result;
        for (const int number : numbers)
            result.insert(id(number));
        return result;
    }

    Project opened;
};

TEST_F(SelectionTest, SelectTogglesWhenExtendingAndRemembersTheCurrentAsset)
{
    model().select(id(2), true);
    // Extending onto an already selected id removes it, so the set ends empty. The current asset
    // and the anchor still stay on 2.
    model().select(id(2), true);
    EXPECT_TRUE(model().selectedIDs().isEmpty());
    EXPECT_EQ(model().project()->selectedID, id(2));
    EXPECT_EQ(model().selectionAnchor(), id(2));
    // The current asset is remembered per project under "selected-" plus the project id.
    EXPECT_EQ(settings().value(u"selected-"_s + opened.id).toString(), id(2));
}

TEST_F(SelectionTest, ShiftRangesExtendFromTheAnchorInDisplayOrder)
{
    model().selectFilmstrip(id(3), false, false);
    // A plain click on 3 set the anchor, so a shift click on 5 selects 3, 4 and 5 and makes 5
    // current.
    model().selectFilmstrip(id(5), false, true);
    EXPECT_EQ(model().selectedIDs(), ids({ 3, 4, 5 }));
    EXPECT_EQ(model().project()->selectedID, id(5));
    // Above the anchor selects the same kind of range, replacing the earlier one.
    model().selectFilmstrip(id(1), false, true);
    EXPECT_EQ(model().selectedIDs(), ids({ 1, 2, 3 }));
    // With extend and shift together, the range 3 to 6 is added to the existing 1 to 3, which
    // gives all six. The anchor stays on 3.
    model().selectFilmstrip(id(6), true, true);
    EXPECT_EQ(model().selectedIDs(), ids({ 1, 2, 3, 4, 5, 6 }));
    EXPECT_EQ(model().selectionAnchor(), id(3));
}

TEST_F(SelectionTest, AHiddenAnchorOrClickChangesLittle)
{
    model().selectFilmstrip(id(2), false, false);
    model().setMinimumRating(1); // shows 1, 3 and 5 only
    // The anchor 2 is now hidden, so the shift click selects only 5 and moves the anchor there.
    model().selectFilmstrip(id(5), false, true);
    EXPECT_EQ(model().selectedIDs(), ids({ 5 }));
    EXPECT_EQ(model().selectionAnchor(), id(5));

    model().selectFilmstrip(id(4), false, false);
    // Clicking the hidden 4 leaves the selection alone, and a context menu on a hidden asset acts
    // on nothing.
    EXPECT_EQ(model().selectedIDs(), ids({ 5 }));
    EXPECT_TRUE(model().contextSelection(id(4)).empty());
}

TEST_F(SelectionTest, SelectAllVisibleAndContextSelection)
{
    model().setMinimumRating(1);
    model().select(id(2), false);
    // Asset 2 was current but hidden, so only the visible 1, 3 and 5 are selected and the first of
    // them becomes current.
    model().selectAllVisible();
    EXPECT_EQ(model().selectedIDs(), ids({ 1, 3, 5 }));
    EXPECT_EQ(model().project()->selectedID, id(1));
    // A context menu on a selected asset acts on the whole selection.
    EXPECT_EQ(model().contextSelection(id(3)).size(), 3u);

    model().select(id(3), false);
    ASSERT_EQ(model().contextSelection(id(5)).size(), 1u);
    EXPECT_EQ(model().contextSelection(id(5)).front().id, id(5));

    model().setSearch(u"nothing matches"_s);
    model().selectAllVisible();
    // When nothing is visible, selecting all clears the selection.
    EXPECT_TRUE(model().selectedIDs().isEmpty());
}

TEST_F(SelectionTest, OpeningAProjectResetsTheViewButKeepsTheAnchor)
{
    model().select(id(2), false);
    model().rateSelected(5);
    model().setNamingAll(true);
    model().setSearch(u"x"_s);
    model().setBusy(true);
    const Project other = makeProject(u"other"_s, { makeAsset(u"/t/a.jpg"_s) });
    model().open(other);
    // While busy, opening is refused and the first project stays.
    EXPECT_EQ(model().project()->id, opened.id);
    model().setBusy(false);
    model().setPage(WorkspacePage::Settings);
    model().open(other);
    EXPECT_EQ(model().project()->id, other.id);
    EXPECT_TRUE(model().history().empty());
    EXPECT_TRUE(model().selectedIDs().isEmpty());
    EXPECT_FALSE(model().namingAll());
    EXPECT_TRUE(model().search().isEmpty());
    EXPECT_EQ(model().page(), WorkspacePage::Workbench);
    // The anchor still names asset 2 of the previous project after the reset.
    EXPECT_EQ(model().selectionAnchor(), id(2));
    EXPECT_EQ(settings().value(u"lastProject"_s).toString(), other.id);
}

TEST_F(SelectionTest, GroupsOpenForComparison)
{
    const PhotoGroup six { u"G6"_s, PhotoGroupKind::Burst, u"six"_s, { id(1), id(2), id(3), id(4), id(5), id(6) } };
    const PhotoGroup one { u"G1"_s, PhotoGroupKind::Manual, u"one"_s, { id(4) } };
    model().editProject([&](Project &project) { project.photoGroups = std::vector<PhotoGroup> { six, one }; });
    model().setMinimumRating(3);
    model().useGroup(six);
    // A minimum rating of 3 would hide every photo, so opening the group clears it to 0. The
    // comparison count becomes 4 for six members and 2 for one.
    EXPECT_EQ(model().comparison(), 4);
    EXPECT_EQ(model().minimumRating(), 0);
    EXPECT_EQ(model().kind(), MediaCategory::Photo);
    EXPECT_EQ(model().project()->selectedID, id(1));
    model().useGroup(one);
    EXPECT_EQ(model().comparison(), 2);

    // Similar groups open only under the duplicate cue and while no group is open.
    const PhotoGroup similar { u"S"_s, PhotoGroupKind::Similar, u"s"_s, { id(2), id(3) } };
    model().resetFilters();
    // Refused here because no screening state is set yet.
    model().openSimilarGroup(similar);
    EXPECT_FALSE(model().activeGroupID().has_value());
    model().setScreeningProjectID(opened.id);
    model().setScreeningDuplicateIDs(ids({ 2, 3 }));
    model().setScreeningHints({ { id(2), {} }, { id(3), {} } });
    model().setScreeningFilter(u"重复"_s);
    // After the screening project, duplicate ids, hints and filter are set, the group opens and
    // its first member becomes current.
    model().openSimilarGroup(similar);
    EXPECT_EQ(model().activeGroupID(), u"S"_s);
    EXPECT_EQ(model().project()->selectedID, id(2));
}

TEST_F(SelectionTest, InspectionPointsAreStoredOnlyWhenValid)
{
    EXPECT_FALSE(model().savedInspection().has_value());
    const LinkedViewportState good { 0.25, 0.75, 200, false };
    model().rememberInspection(good);
    EXPECT_EQ(model().savedInspection(), good);
    // Each bad value differs from good in one respect: the third field at 0, the third field at
    // 100001, or the first field at 1.5. None replaces the stored state.
    for (const LinkedViewportState bad : { LinkedViewportState { 0.5, 0.5, 0, false },
             LinkedViewportState { 0.5, 0.5, 100001, false }, LinkedViewportState { 1.5, 0.5, 100, true } }) {
        model().rememberInspection(bad);
        EXPECT_EQ(model().savedInspection(), good);
    }
    settings().setValue(u"inspection-"_s + opened.id, QByteArray("{\"x\":1}"));
    // Stored JSON that does not decode reads back as no saved inspection.
    EXPECT_FALSE(model().savedInspection().has_value());
}

class SegmentTest : public ModelTest
{
protected:
    void SetUp() override
    {
        startModel();
        Asset video = makeAsset(u"/s/clip.mov"_s, MediaKind::Video);
        // The duration limits every segment below to at most 10 seconds.
        video.metadata[u"duration"_s] = u"10.000"_s;
        opened = makeProject(u"seg"_s, { video, makeAsset(u"/s/still.jpg"_s) });
        model().open(opened);
    }
    const std::vector<VideoSegment> &segments() { return model().project()->assets[0].segments; }
    QString videoID() const { return opened.assets[0].id; }

    Project opened;
};

TEST_F(SegmentTest, AddsSegmentsInTicksWithRunningTitles)
{
    model().addSegment(videoID(), 1.5, 2);
    ASSERT_EQ(segments().size(), 1u);
    EXPECT_EQ(segments()[0].title, u"选段 1"_s);
    // At a time scale of 60000 ticks per second, 1.5 s gives 90000 and 2 s gives 120000.
    EXPECT_EQ(segments()[0].startTicks, 90000);
    EXPECT_EQ(segments()[0].endTicks, 120000);
    EXPECT_EQ(segments()[0].timeScale, 60000);
    EXPECT_EQ(auditEvents().last(), u"video_segment"_s);

    model().addSegment(videoID(), 0, 10);
    model().addSegment(videoID(), 3, 4);
    model().removeSegment(videoID(), segments()[0].id);
    EXPECT_EQ(auditEvents().last(), u"remove_segment"_s);
    model().addSegment(videoID(), 5, 6);
    // After the removal two segments remain, and the expected title matches the new count of three
    // rather than the highest title used.
    EXPECT_EQ(segments().back().title, u"选段 3"_s);
}

TEST_F(SegmentTest, RefusesSegmentsOutsideTheDuration)
{
    const double infinity = std::numeric_limits<double>::infinity();
    const std::pair<double, double> refused[]
        = { { 2, 2 }, { -1, 2 }, { 0, 10.5 }, { 3, 1 }, { 0, infinity }, { std::nan(""), 1 } };
    for (const auto &[start, end] : refused) {
        model().setError(std::nullopt);
        model().addSegment(videoID(), start, end);
        EXPECT_EQ(model().error(), u"片段须满足 0 ≤ 入点 < 出点 ≤ 视频时长"_s) << start << " " << end;
    }
    // A segment on the still photo and one on an unknown id both leave no segment and, as checked
    // below, no audit event.
    model().addSegment(opened.assets[1].id, 0, 1);
    model().addSegment(u"missing"_s, 0, 1);
    EXPECT_TRUE(segments().empty());
    EXPECT_EQ(model().project()->assets[1].segments.size(), 0u);
    EXPECT_EQ(auditEvents(), QStringList {});
}

TEST_F(SegmentTest, UpdatesOnlyExistingSegmentsAndRemovesSavingAlways)
{
    model().addSegment(videoID(), 1, 2);
    VideoSegment changed = segments()[0];
    changed.title = u"开场"_s;
    changed.rating = 4;
    model().updateSegment(videoID(), changed);
    EXPECT_EQ(segments()[0], changed);
    EXPECT_EQ(auditEvents().last(), u"segment_annotation"_s);

    VideoSegment stranger = changed;
    stranger.id = newIdentifier();
    const qsizetype before = auditEvents().size();
    // An update whose id matches no segment changes nothing and writes no audit event.
    model().updateSegment(videoID(), stranger);
    EXPECT_EQ(auditEvents().size(), before);
    // Removing an unknown id still writes an audit event, even though the one existing segment
    // stays.
    model().removeSegment(videoID(), stranger.id);
    EXPECT_EQ(auditEvents().size(), before + 1);
    EXPECT_EQ(segments().size(), 1u);
}

} // namespace
} // namespace Talvex::Test
