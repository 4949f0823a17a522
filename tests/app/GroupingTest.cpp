/*
 * Tests the model's photo grouping: background rebuilds of burst and RAW+JPEG suggestions, manual
 * groups made from the selection, dissolving groups, and the duplicate cue. The fixture starts a
 * model and builds, without opening, a project of three burst frames, a RAW/JPEG pair and a video.
 * Each test opens that project, possibly after seeding groups, drives the model and checks its
 * groups, message, audit events and the database copy. A rebuild finishes later, so tests wait
 * until groupingBusy clears before they check anything.
 */
#include <QUuid>

#include "AppModelTestSupport.h"
#include "ModelTestHelpers.h"
#include "PhotoGrouping.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex::Test
{
namespace
{

// Every shot carries this one camera, so the frames can be related by capture time alone, the only
// other input the applied message names.
const QString kCamera = u"Talvex T1"_s;
// The message a rebuild leaves once its result is applied; compared exactly, so a change of
// wording breaks several tests.
const QString kApplied = u"已更新分组候选，仅依据已知相机与拍摄时间；人工评分保持不变。"_s;
// The error createManualGroup gives when the selection holds fewer than two untrashed photos.
const QString kNeedsTwo = u"请按住 Ctrl 在胶片中选择至少两张照片。"_s;

class GroupingTest : public ModelTest
{
protected:
    // The project is built here but never opened, so each test can change its groups or assets
    // before calling open.
    void SetUp() override
    {
        startModel();
        // Three frames half a second apart make a burst; a RAW and its JPEG an hour later make a pair.
        burst = { shot(u"shoot/IMG_0001.JPG"_s, u"10:00:00"_s), shot(u"shoot/IMG_0002.JPG"_s, u"10:00:00"_s, u"5"_s),
            shot(u"shoot/IMG_0003.JPG"_s, u"10:00:01"_s) };
        // Both files share the base name IMG_0100 and the same time, which the rebuild pairs as
        // RAW and JPEG; the project's asset order is burst 0–2, pair 3–4, video 5, and tests index
        // assets by it.
        pair = { shot(u"shoot/IMG_0100.CR2"_s, u"11:00:00"_s), shot(u"shoot/IMG_0100.JPG"_s, u"11:00:00"_s) };
        video = makeAsset(path(u"shoot/clip.mov"_s), MediaKind::Video);
        std::vector<Asset> all = burst;
        all.insert(all.end(), pair.cbegin(), pair.cend());
        all.push_back(video);
        project = makeProject(u"拍摄"_s, all);
    }

    // Dates use the "yyyy:MM:dd hh:mm:ss" form on a fixed day; IMG_0002 at 10:00:00 with subsecond
    // 5 falls between IMG_0001 at 10:00:00.0 and IMG_0003 at 10:00:01.
    Asset shot(const QString &relative, const QString &time, const QString &subsecond = u"0"_s)
    {
        Asset asset = makeAsset(path(relative));
        asset.metadata.insert(u"camera"_s, kCamera);
        asset.metadata.insert(u"captureDate"_s, u"2024:05:01 "_s + time);
        asset.metadata.insert(u"captureSubsecond"_s, subsecond);
        return asset;
    }

    static QStringList ids(const std::vector<Asset> &assets)
    {
        QStringList result;
        for (const Asset &asset : assets)
            result << asset.id;
        return result;
    }

    // Suggestion ids come from stableID over kind and members, so a hand-built suggestion equals
    // the one a rebuild computes from the same photos; manual groups get a fresh identifier
    // instead.
    static PhotoGroup group(PhotoGroupKind kind, const QString &title, const QStringList &members)
    {
        const QString id = kind == PhotoGroupKind::Manual ? newIdentifier() : PhotoGrouping::stableID(kind, members);
        return PhotoGroup { id, kind, title, members };
    }

    // Kinds in the order the model lists its groups, which is how tests check the front-to-back
    // placement.
    std::vector<PhotoGroupKind> kinds()
    {
        std::vector<PhotoGroupKind> result;
        for (const PhotoGroup &group : model().photoGroups())
            result.push_back(group.kind);
        return result;
    }

    /// The first group of the kind in the open project.
    std::optional<PhotoGroup> find(PhotoGroupKind kind)
    {
        for (const PhotoGroup &group : model().photoGroups())
            if (group.kind == kind)
                return group;
        return std::nullopt;
    }

    // False when waitUntil gives up before the busy flag clears, so the callers' ASSERT stops the
    // test instead of checking a half-done rebuild.
    bool rebuildAndWait()
    {
        model().rebuildPhotoGroups();
        return waitUntil([this] { return !model().groupingBusy(); });
    }

    /// The open project as the database holds it.
    Project stored() const
    {
        ProjectStore store(database());
        for (const Project &candidate : store.projects(true))
            if (candidate.id == project.id)
                return candidate;
        ADD_FAILURE() << "project not stored";
        return {};
    }

    std::vector<Asset> burst;
    std::vector<Asset> pair;
    Asset video;
    Project project;
};

TEST_F(GroupingTest, RebuildReplacesSuggestionsAndKeepsManualAndSimilarGroupsInFront)
{
    // The stale burst sits first in the seeded list, yet the result puts manual and similar groups
    // first and replaces it with the rebuilt burst.
    const PhotoGroup manual = group(PhotoGroupKind::Manual, u"手工组 1"_s, ids({ burst[0], pair[1] }));
    const PhotoGroup similar = group(PhotoGroupKind::Similar, u"IMG_0001.JPG 起 · 2 张"_s, ids({ burst[0], burst[1] }));
    const PhotoGroup stale = group(PhotoGroupKind::Burst, u"旧连拍"_s, ids({ burst[1], burst[2] }));
    project.photoGroups = std::vector<PhotoGroup> { stale, manual, similar };
    model().open(project);

    ASSERT_TRUE(rebuildAndWait());

    EXPECT_EQ(kinds(),
        (std::vector {
            PhotoGroupKind::Manual, PhotoGroupKind::Similar, PhotoGroupKind::Burst, PhotoGroupKind::RawJPEG }));
    const std::vector<PhotoGroup> groups = model().photoGroups();
    EXPECT_EQ(groups[0], manual);
    EXPECT_EQ(groups[1], similar);
    EXPECT_EQ(groups[2].assetIDs, ids(burst));
    // The title counts capture moments: three frames give "3 个拍摄时刻".
    EXPECT_EQ(groups[2].title, u"IMG_0001.JPG 起 · 3 个拍摄时刻"_s);
    EXPECT_EQ(QSet<QString>(groups[3].assetIDs.cbegin(), groups[3].assetIDs.cend()),
        QSet<QString>({ pair[0].id, pair[1].id }));
    EXPECT_EQ(model().message(), kApplied);
    EXPECT_EQ(auditEvents().last(), u"photo_group_suggestions"_s);
    // The rebuilt groups reached the database as well as memory.
    EXPECT_EQ(stored().photoGroups, model().project()->photoGroups);
    // Suggestions never touch annotations.
    for (const Asset &asset : model().project()->assets)
        EXPECT_EQ(asset.annotation, Annotation {});
}

TEST_F(GroupingTest, OnlyTheLatestOfTwoRebuildsApplies)
{
    model().open(project);
    std::vector<bool> busy;
    QObject::connect(
        &model(), &AppModel::groupingBusyChanged, &model(), [this, &busy] { busy.push_back(model().groupingBusy()); });
    int messages = 0;
    QObject::connect(&model(), &AppModel::messageChanged, &model(), [&messages] { ++messages; });

    // Two rebuilds are asked before either finishes; only the second one's request id stays
    // current.
    model().rebuildPhotoGroups();
    const QString first = model().groupingRequest();
    // The second rebuild sees the third burst frame trashed, so its result differs from the first one's.
    model().editProject([](Project &open) { open.assets[2].trashedAt = now(); });
    model().rebuildPhotoGroups();
    EXPECT_NE(model().groupingRequest(), first);
    ASSERT_TRUE(waitUntil([this] { return !model().groupingBusy(); }));

    // The busy flag turns on and off once for both requests, and only one message and one audit
    // event come out.
    EXPECT_EQ(busy, (std::vector { true, false }));
    EXPECT_EQ(messages, 1);
    EXPECT_EQ(auditEvents().count(u"photo_group_suggestions"_s), 1);
    const std::optional<PhotoGroup> bursts = find(PhotoGroupKind::Burst);
    ASSERT_TRUE(bursts);
    EXPECT_EQ(bursts->assetIDs, ids({ burst[0], burst[1] }));
    EXPECT_EQ(bursts->title, u"IMG_0001.JPG 起 · 2 个拍摄时刻"_s);
}

TEST_F(GroupingTest, ARebuildWhoseProjectWasSwitchedOnlyClearsTheBusyFlag)
{
    Project other = makeProject(u"另一个"_s, { shot(u"other/a.jpg"_s, u"09:00:00"_s) });
    other.photoGroups = std::vector { group(PhotoGroupKind::Burst, u"别的"_s, { u"x"_s, u"y"_s }) };
    model().open(project);
    // Switching the project while the rebuild runs leaves its result unapplied: the other project
    // keeps its own seeded group and no suggestion event is saved.
    model().rebuildPhotoGroups();
    model().open(other);
    ASSERT_TRUE(waitUntil([this] { return !model().groupingBusy(); }));

    EXPECT_EQ(model().project(), other);
    EXPECT_TRUE(model().message().isEmpty());
    EXPECT_FALSE(auditEvents().contains(u"photo_group_suggestions"_s));
}

// A photo trashed while the suggestions were computed leaves them; a group left with one photo goes.
TEST_F(GroupingTest, MembersTrashedDuringTheRebuildAreLeftOut)
{
    struct Case {
        const char *name;
        std::size_t trashedFrame;
        QStringList live;
        QString title;
    };
    const Case cases[] = {
        { "middle frame", 1, { burst[0].id, burst[2].id }, u"IMG_0001.JPG 起 · 2 个拍摄时刻"_s },
        { "first frame", 0, { burst[1].id, burst[2].id }, u"IMG_0002.JPG 起 · 2 个拍摄时刻"_s },
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        model().open(project);
        model().rebuildPhotoGroups();
        model().editProject([&item](Project &open) {
            open.assets[item.trashedFrame].trashedAt = now();
            // Trashing the pair's JPEG leaves its RAW alone, so the RawJPEG group disappears and
            // only the burst remains.
            open.assets[4].trashedAt = now(); // the pair's JPEG
        });
        ASSERT_TRUE(waitUntil([this] { return !model().groupingBusy(); }));

        EXPECT_EQ(kinds(), (std::vector { PhotoGroupKind::Burst }));
        const std::optional<PhotoGroup> bursts = find(PhotoGroupKind::Burst);
        ASSERT_TRUE(bursts);
        EXPECT_EQ(bursts->assetIDs, item.live);
        // The id and title are those the remaining photos give, so dissolving the group holds for the photos
        // it shows.
        EXPECT_EQ(bursts->id, PhotoGrouping::stableID(PhotoGroupKind::Burst, item.live));
        EXPECT_EQ(bursts->title, item.title);
        EXPECT_EQ(stored().photoGroups, model().project()->photoGroups);
    }
}

TEST_F(GroupingTest, DissolvedSuggestionsStayDissolvedAndManualGroupsAreNotRemembered)
{
    model().open(project);
    ASSERT_TRUE(rebuildAndWait());
    const PhotoGroup burstGroup = *find(PhotoGroupKind::Burst);
    model().useGroup(burstGroup);

    // A dissolved suggestion's id is recorded in suppressedGroupIDs, and the next rebuild leaves
    // out a burst with that id.
    model().dissolveGroup(burstGroup.id);
    EXPECT_EQ(model().activeGroupID(), std::nullopt);
    EXPECT_EQ(model().project()->suppressedGroupIDs, QStringList { burstGroup.id });
    EXPECT_EQ(auditEvents().last(), u"dissolve_group"_s);
    ASSERT_TRUE(rebuildAndWait());
    EXPECT_EQ(kinds(), (std::vector { PhotoGroupKind::RawJPEG }));

    model().setSelectedIDs({ burst[0].id, burst[1].id });
    model().createManualGroup();
    const PhotoGroup manual = *find(PhotoGroupKind::Manual);
    // Dissolving a manual group removes it without adding its id to the suppressed list.
    model().dissolveGroup(manual.id);
    EXPECT_EQ(model().project()->suppressedGroupIDs, QStringList { burstGroup.id });
    EXPECT_EQ(find(PhotoGroupKind::Manual), std::nullopt);

    // An id that names no group changes nothing and saves nothing.
    const qsizetype events = auditEvents().size();
    model().dissolveGroup(u"no-such-group"_s);
    EXPECT_EQ(auditEvents().size(), events);
    // The database still holds only the burst's suppression, so neither the manual dissolve nor
    // the unknown id saved a change.
    EXPECT_EQ(stored().suppressedGroupIDs, QStringList { burstGroup.id });
}

TEST_F(GroupingTest, RebuildKeepsAnOpenGroupThatStillExistsAndClosesOneThatDoesNot)
{
    model().open(project);
    ASSERT_TRUE(rebuildAndWait());

    // A burst rebuilt from the same photos keeps its id and stays open.
    const PhotoGroup burstGroup = *find(PhotoGroupKind::Burst);
    model().useGroup(burstGroup);
    // The same photos give the same stable id, so the open group survives the rebuild.
    ASSERT_TRUE(rebuildAndWait());
    EXPECT_EQ(model().activeGroupID(), burstGroup.id);

    // Once a frame is gone the burst is another group: the open one closes.
    model().editProject([](Project &open) { open.assets[2].trashedAt = now(); });
    ASSERT_TRUE(rebuildAndWait());
    EXPECT_EQ(model().activeGroupID(), std::nullopt);

    model().setSelectedIDs({ burst[0].id, burst[1].id });
    model().createManualGroup();
    // createManualGroup opens the group it makes, and a later rebuild keeps it open.
    const QString manualID = *model().activeGroupID();
    ASSERT_TRUE(rebuildAndWait());
    EXPECT_EQ(model().activeGroupID(), manualID);
}

TEST_F(GroupingTest, AManualGroupNeedsTwoPhotosAmongTheSelection)
{
    Asset trashed = shot(u"shoot/IMG_0009.JPG"_s, u"12:00:00"_s);
    trashed.trashedAt = now();
    Asset secondVideo = makeAsset(path(u"shoot/clip2.mov"_s), MediaKind::Video);
    project.assets.push_back(trashed);
    project.assets.push_back(secondVideo);
    model().open(project);

    struct Case {
        const char *name;
        QSet<QString> selection;
    };
    // Each selection has fewer than two live photos once videos and trashed photos are left out.
    const Case cases[] = {
        { "one photo and one video", { burst[0].id, video.id } },
        { "two videos", { video.id, secondVideo.id } },
        { "a photo and a trashed photo", { burst[0].id, trashed.id } },
        { "nothing", {} },
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        model().setError(std::nullopt);
        model().setSelectedIDs(item.selection);
        model().createManualGroup();
        EXPECT_EQ(model().error(), kNeedsTwo);
        EXPECT_TRUE(model().photoGroups().empty());
        EXPECT_EQ(model().activeGroupID(), std::nullopt);
    }
}

TEST_F(GroupingTest, ManualGroupsAreOrderedByPathNumberedAndOpened)
{
    model().open(project);
    // Selected in reverse; the video in the selection is left out.
    model().setSelectedIDs({ pair[1].id, burst[2].id, burst[0].id, video.id });
    model().createManualGroup();

    const PhotoGroup first = *find(PhotoGroupKind::Manual);
    EXPECT_EQ(first.title, u"手工组 1"_s);
    EXPECT_EQ(first.assetIDs, ids({ burst[0], burst[2], pair[1] }));
    EXPECT_FALSE(QUuid::fromString(first.id).isNull());
    EXPECT_EQ(model().displayedGroupKind(), PhotoGroupKind::Manual);
    EXPECT_EQ(model().activeGroupID(), first.id);
    // The group's first member by path becomes the selected photo, and comparison shows all three
    // members.
    EXPECT_EQ(model().project()->selectedID, burst[0].id);
    EXPECT_EQ(model().comparison(), 3);
    EXPECT_EQ(auditEvents().last(), u"manual_group"_s);
    EXPECT_EQ(stored().photoGroups, model().project()->photoGroups);

    // Titles number one past the manual groups present: after "手工组 1" and "手工组 2", the first is
    // dissolved, one group remains, and the third is also titled "手工组 2".
    model().setSelectedIDs({ burst[0].id, burst[1].id });
    model().createManualGroup();
    model().dissolveGroup(first.id);
    model().setSelectedIDs({ pair[0].id, pair[1].id });
    model().createManualGroup();
    QStringList titles;
    for (const PhotoGroup &group : model().photoGroups())
        titles << group.title;
    EXPECT_EQ(titles, (QStringList { u"手工组 2"_s, u"手工组 2"_s }));
}

TEST_F(GroupingTest, DissolvingASimilarGroupTakesItsMembersOffTheDuplicateCue)
{
    const PhotoGroup similar = group(PhotoGroupKind::Similar, u"IMG_0001.JPG 起 · 2 张"_s, ids({ burst[0], burst[1] }));
    project.photoGroups = std::vector { similar };
    model().open(project);
    // pair[0] is outside the similar group, so it keeps its duplicate cue after the dissolve.
    model().setScreeningDuplicateIDs({ burst[0].id, burst[1].id, pair[0].id });
    model().setScreeningFilter(u"重复"_s);
    model().setActiveGroupID(similar.id);

    model().dissolveGroup(similar.id);

    EXPECT_EQ(model().screeningDuplicateIDs(), QSet<QString> { pair[0].id });
    EXPECT_EQ(model().activeGroupID(), std::nullopt);
    EXPECT_EQ(model().project()->suppressedGroupIDs, QStringList { similar.id });
    EXPECT_TRUE(model().photoGroups().empty());
}

TEST_F(GroupingTest, ReturningToTheSimilarStacksActsOnlyUnderTheDuplicateCue)
{
    model().open(project);
    model().setActiveGroupID(u"g"_s);
    model().setSelectedIDs({ burst[0].id });

    // Under any filter other than the duplicate one, returnToSimilarGroups leaves the open group
    // and selection alone.
    model().setScreeningFilter(u"过曝"_s);
    model().returnToSimilarGroups();
    EXPECT_EQ(model().activeGroupID(), u"g"_s);
    EXPECT_EQ(model().selectedIDs().size(), 1);

    model().setScreeningFilter(u"重复"_s);
    model().returnToSimilarGroups();
    EXPECT_EQ(model().activeGroupID(), std::nullopt);
    EXPECT_TRUE(model().selectedIDs().isEmpty());
}

TEST_F(GroupingTest, AFailedSaveIsShownAndTheGroupsStayChangedInMemory)
{
    model().open(project);
    // Every save is refused, so nothing reaches the audit log, while the rebuilt and manual groups
    // still change in memory.
    refuseEverySave(database());

    ASSERT_TRUE(rebuildAndWait());
    ASSERT_TRUE(model().error());
    EXPECT_TRUE(model().error()->startsWith(u"保存失败："_s)) << model().error()->toStdString();
    EXPECT_EQ(model().message(), kApplied);
    EXPECT_EQ(kinds(), (std::vector { PhotoGroupKind::Burst, PhotoGroupKind::RawJPEG }));

    model().setError(std::nullopt);
    model().setSelectedIDs({ burst[0].id, burst[1].id });
    model().createManualGroup();
    EXPECT_TRUE(model().error()->startsWith(u"保存失败："_s));
    EXPECT_TRUE(find(PhotoGroupKind::Manual));
    EXPECT_TRUE(auditEvents().isEmpty());
}

// Grouping neither takes nor respects the model's busy flag: a long operation does not hold it up.
TEST_F(GroupingTest, RebuildRunsWhileAnotherOperationHoldsTheModel)
{
    model().open(project);
    // The busy flag belongs to other operations; the rebuild neither waits for it nor clears it.
    model().setBusy(true);
    ASSERT_TRUE(rebuildAndWait());
    EXPECT_EQ(model().message(), kApplied);
    EXPECT_TRUE(model().busy());
}

TEST_F(GroupingTest, RebuildWithoutAnOpenProjectDoesNothing)
{
    // With no project open, no rebuild starts, and dissolving or returning to stacks sets no
    // message or error.
    model().rebuildPhotoGroups();
    EXPECT_FALSE(model().groupingBusy());
    model().dissolveGroup(u"g"_s);
    model().returnToSimilarGroups();
    EXPECT_TRUE(model().message().isEmpty());
    EXPECT_EQ(model().error(), std::nullopt);
}

} // namespace
} // namespace Talvex::Test
