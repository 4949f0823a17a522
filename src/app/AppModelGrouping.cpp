// Photo groups (RAW+JPEG, bursts, manual and similar) and the screening runs with their hints.
#include <algorithm>
#include <chrono>

#include <QHash>

#include "AppModel.h"
#include "AppModelPrivate.h"
#include "PhotoGrouping.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{

using namespace AppModelPrivate;

namespace
{

// The screening filter value under which returnToSimilarGroups acts; under any other filter it
// does nothing.
const QString kDuplicateCue = u"重复"_s;
// Followed by a one-based count of the manual groups that already exist, so with two manual groups
// present the new one gets this prefix plus "3".
const QString kManualGroupTitlePrefix = u"手工组 "_s;
// Reported as an error when fewer than two photos are selected.
const QString kManualGroupNeedsTwo = u"请按住 Ctrl 在胶片中选择至少两张照片。"_s;
const QString kGroupingApplied = u"已更新分组候选，仅依据已知相机与拍摄时间；人工评分保持不变。"_s;
const QString kScreeningPreparing = u"准备照片预览…"_s;
const QString kScreeningStopping = u"正在停止，等待当前照片处理完成…"_s;
const QString kScreeningGrouping = u"正在整理相似候选…"_s;
// Followed directly by the filename of the report being shown.
const QString kScreeningAnalysing = u"分析预览："_s;
const QString kScreeningCancelled = u"已取消，本次结果未应用。"_s;
const QString kScreeningProjectSwitched = u"工作项目已切换，本次结果未应用。"_s;
const QString kScreeningAssetsChanged = u"素材列表已变化，本次结果未应用，请重新初筛。"_s;
// Appended to the screening summary to form the message shown after the results are applied.
const QString kScreeningUntouched = u"。结果仅供复核，未更改评分或甄选状态。"_s;

// Suggestions are cut where two frames lie more than a second apart or a run spans more than eight.
constexpr double kBurstGap = 1.0;
// Every PhotoGrouping::build call here uses these two limits, so the trimmed-group check in
// withLiveMembers cuts runs exactly as a full rebuild does.
constexpr double kBurstMaximumSpan = 8.0;

// Maps the id of each untrashed asset to a pointer into project.assets, so the pointers hold only
// until that vector next changes.
QHash<QString, const Asset *> liveAssets(const Project &project)
{
    QHash<QString, const Asset *> live;
    for (const Asset &asset : project.assets)
        if (!isTrashed(asset))
            live.insert(asset.id, &asset);
    return live;
}

// The suggestion limited to members that are still in the project and not trashed. A group that lost
// members gets the id those members give, so that dissolving it holds for the photos it shows, and the
// title the same suggestion made of those photos alone carries.
std::optional<PhotoGroup> withLiveMembers(PhotoGroup group, const QHash<QString, const Asset *> &live)
{
    // Surviving members keep the order they had in the group.
    QStringList members;
    std::vector<Asset> memberAssets;
    for (const QString &id : std::as_const(group.assetIDs)) {
        if (const Asset *asset = live.value(id)) {
            members.append(id);
            memberAssets.push_back(*asset);
        }
    }
    // A group left with fewer than two live members is dropped entirely.
    if (members.size() < 2)
        return std::nullopt;
    // An untouched group keeps its id and title as they were.
    if (members.size() == group.assetIDs.size())
        return group;
    group.assetIDs = members;
    // The id is derived from the kind and the surviving members, so the id that dissolving
    // suppresses is the same id a later rebuild gives those photos.
    group.id = PhotoGrouping::stableID(group.kind, members);
    const QSet<QString> wanted(members.cbegin(), members.cend());
    // Grouping the survivors on their own either yields a group of the same kind with exactly the
    // same member set, which is returned with its own title, or yields none, in which case the
    // trimmed group keeps its old title.
    for (PhotoGroup &alone : PhotoGrouping::build(memberAssets, kBurstGap, kBurstMaximumSpan)) {
        if (alone.kind == group.kind && QSet<QString>(alone.assetIDs.cbegin(), alone.assetIDs.cend()) == wanted)
            return alone;
    }
    return group;
}

// Empty when the project has never stored a suppression.
QSet<QString> suppressedIDs(const Project &project)
{
    if (!project.suppressedGroupIDs)
        return {};
    return QSet<QString>(project.suppressedGroupIDs->cbegin(), project.suppressedGroupIDs->cend());
}

// False when the project has no group list at all.
bool hasGroup(const Project &project, const QString &id)
{
    if (!project.photoGroups)
        return false;
    return std::any_of(project.photoGroups->cbegin(), project.photoGroups->cend(),
        [&id](const PhotoGroup &group) { return group.id == id; });
}

// For 3 groups and 1 failure, both numbers are spliced into the fixed text in that order.
QString screeningSummary(qint64 groups, qint64 failed)
{
    return u"初筛完成 · 相似候选 "_s + QString::number(groups) + u" 组 · 解码失败 "_s + QString::number(failed)
        + u" 张"_s;
}

} // namespace

void AppModel::rebuildPhotoGroups()
{
    if (!m_project)
        return;
    // A newer call overwrites this token, so an earlier result is ignored on arrival and leaves
    // the busy flag to the newer request.
    const QString request = uuidText();
    m_groupingRequest = request;
    setGroupingBusy(true);
    const QString projectID = m_project->id;
    // The worker groups a copy of the assets taken now and never reads the live project.
    auto work = [captured = assets()] { return PhotoGrouping::build(captured, kBurstGap, kBurstMaximumSpan); };
    Background::deliver(this, Background::run(m_pool, std::move(work)),
        [this, request, projectID](Background::Outcome<std::vector<PhotoGroup>> outcome) {
            if (request != m_groupingRequest)
                return;
            // The project changed while grouping ran, so the result is dropped but the busy flag
            // is still cleared.
            if (!m_project || m_project->id != projectID) {
                setGroupingBusy(false);
                return;
            }
            if (outcome.error) {
                setError(*outcome.error);
                setGroupingBusy(false);
                return;
            }
            const QSet<QString> suppressed = suppressedIDs(*m_project);
            // The list was captured at the start: photos trashed since then no longer belong in a group.
            const QHash<QString, const Asset *> live = liveAssets(*m_project);
            std::vector<PhotoGroup> groups;
            // Manual and similar groups are carried over unchanged, and every other kind is
            // replaced by the fresh suggestions.
            for (const PhotoGroup &group : photoGroups())
                if (group.kind == PhotoGroupKind::Manual || group.kind == PhotoGroupKind::Similar)
                    groups.push_back(group);
            for (PhotoGroup &built : *outcome.value) {
                std::optional<PhotoGroup> group = withLiveMembers(std::move(built), live);
                // Suppression is checked against the id after trimming, so a dissolved trimmed
                // group stays gone.
                if (group && !suppressed.contains(group->id))
                    groups.push_back(std::move(*group));
            }
            editProject([&groups](Project &project) { project.photoGroups = std::move(groups); });
            // The active group is cleared when its id no longer exists in the new list.
            if (m_activeGroupID && !hasGroup(*m_project, *m_activeGroupID))
                setActiveGroupID(std::nullopt);
            save(u"photo_group_suggestions"_s);
            setMessage(kGroupingApplied);
            setGroupingBusy(false);
        });
}

void AppModel::createManualGroup()
{
    if (!m_project)
        return;
    std::vector<Asset> candidates;
    // Only photos among the selection count, and other media kinds are ignored.
    for (const Asset &asset : assets())
        if (asset.kind == MediaKind::Photo && m_selectedIDs.contains(asset.id))
            candidates.push_back(asset);
    if (candidates.size() < 2) {
        setError(kManualGroupNeedsTwo);
        return;
    }
    // The sort is stable, so assets whose paths compare equal keep their order from assets().
    std::stable_sort(candidates.begin(), candidates.end(),
        [](const Asset &a, const Asset &b) { return Text::plainLess(a.path, b.path); });
    const std::vector<PhotoGroup> existing = photoGroups();
    const auto manualCount = std::count_if(existing.cbegin(), existing.cend(),
        [](const PhotoGroup &group) { return group.kind == PhotoGroupKind::Manual; });
    PhotoGroup group;
    // A random id is enough because manual groups are never suppressed: dissolveGroup only removes
    // them.
    group.id = uuidText();
    group.kind = PhotoGroupKind::Manual;
    group.title = kManualGroupTitlePrefix + QString::number(manualCount + 1);
    for (const Asset &asset : candidates)
        group.assetIDs.append(asset.id);
    editProject([&group](Project &project) {
        if (!project.photoGroups)
            project.photoGroups.emplace();
        project.photoGroups->push_back(group);
    });
    // The display switches to manual groups before the new group is saved and then activated
    // through useGroup.
    setDisplayedGroupKind(PhotoGroupKind::Manual);
    save(u"manual_group"_s);
    useGroup(group);
}

void AppModel::dissolveGroup(const QString &id)
{
    const std::vector<PhotoGroup> groups = photoGroups();
    const auto found
        = std::find_if(groups.cbegin(), groups.cend(), [&id](const PhotoGroup &group) { return group.id == id; });
    if (found == groups.cend())
        return;
    const PhotoGroup group = *found;
    editProject([&group](Project &project) {
        // A non-manual group's id is added to the suppressed list once, so later rebuilds and
        // screenings skip it.
        if (group.kind != PhotoGroupKind::Manual) {
            if (!project.suppressedGroupIDs)
                project.suppressedGroupIDs.emplace();
            if (!project.suppressedGroupIDs->contains(group.id))
                project.suppressedGroupIDs->append(group.id);
        }
        std::erase_if(*project.photoGroups, [&group](const PhotoGroup &candidate) { return candidate.id == group.id; });
    });
    // Members of a dissolved similar group lose their duplicate mark.
    if (group.kind == PhotoGroupKind::Similar) {
        QSet<QString> duplicates = m_screeningDuplicateIDs;
        for (const QString &member : group.assetIDs)
            duplicates.remove(member);
        setScreeningDuplicateIDs(duplicates);
    }
    if (m_activeGroupID == id)
        setActiveGroupID(std::nullopt);
    save(u"dissolve_group"_s);
}

void AppModel::returnToSimilarGroups()
{
    if (m_screeningFilter != kDuplicateCue)
        return;
    setActiveGroupID(std::nullopt);
    setSelectedIDs({});
}

// What a screening run keeps from its start: the engine's workers and the main thread share it.
struct AppModel::ScreeningRun {
    // Compared with m_screeningRequest so that only the latest run's reports and result take
    // effect.
    QString request;
    // Shared with the worker, which polls it, and with cancelScreening through
    // m_screeningCancellation.
    std::shared_ptr<PhotoScreening::Cancellation> cancellation;
    std::chrono::steady_clock::time_point started;
    QString projectID;
    // The asset snapshot the engine screens, compared with the project's assets when the run
    // finishes.
    std::vector<Asset> assets;
    PhotoScreening::Settings settings;

    // Seconds since the run started.
    double elapsed() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); }
};

void AppModel::screenPhotos()
{
    // A second request while a run is busy is ignored.
    if (!m_project || m_screeningBusy)
        return;
    auto run = std::make_shared<ScreeningRun>();
    run->request = uuidText();
    run->cancellation = std::make_shared<PhotoScreening::Cancellation>();
    run->started = std::chrono::steady_clock::now();
    run->projectID = m_project->id;
    run->assets = assets();
    run->settings = m_screeningSettings;
    m_screeningRequest = run->request;
    m_screeningCancellation = run->cancellation;

    setScreeningBusy(true);
    setShowScreeningProgress(true);
    setShowInspector(true);
    // Progress is cleared so that the ordering check in screeningReported starts from nothing.
    setScreeningProgress(std::nullopt);
    setScreeningElapsed(0);
    setScreeningStatus(kScreeningPreparing);

    // Each report is copied onto the main thread on its own; there the run decides whether it still counts.
    PhotoScreening::ProgressFunction progress = [this, run](const PhotoScreening::Progress &report) {
        // The report is copied into the queued call, and the shared run stays alive until that
        // call executes.
        QMetaObject::invokeMethod(
            this, [this, run, report] { screeningReported(*run, report); }, Qt::QueuedConnection);
    };
    auto work = [run, progress = std::move(progress)] {
        return PhotoScreening::run(run->assets, run->settings, *run->cancellation, progress);
    };
    Background::deliver(this, Background::run(m_screeningPool, std::move(work)),
        [this, run](Background::Outcome<PhotoScreening::Result> outcome) {
            if (outcome.value) {
                screeningFinished(*run, std::move(*outcome.value));
                return;
            }
            // The engine does not throw; running out of memory is the one way here.
            if (run->request == m_screeningRequest) {
                // Only the current run resets the state; a failure from a superseded run is
                // dropped.
                setScreeningBusy(false);
                m_screeningCancellation.reset();
                setScreeningStatus(QString());
                setError(*outcome.error);
            }
        });
}

void AppModel::cancelScreening()
{
    // Cancelling only signals the worker: busy stays set until screeningFinished arrives and
    // reports the cancellation.
    if (!m_screeningBusy)
        return;
    if (m_screeningCancellation)
        m_screeningCancellation->cancel();
    setScreeningStatus(kScreeningStopping);
}

void AppModel::stopScreening()
{
    // Unlike cancelScreening, this blocks until every worker in the screening pool has returned
    // and leaves the status untouched.
    if (m_screeningCancellation)
        m_screeningCancellation->cancel();
    m_screeningPool.waitForDone();
}

void AppModel::screeningReported(const ScreeningRun &run, const PhotoScreening::Progress &report)
{
    // Reports from older runs, from a run that has ended, or from a cancelled run are ignored.
    if (run.request != m_screeningRequest || !m_screeningBusy || run.cancellation->isCancelled())
        return;
    // Queued reports may arrive out of order; with 5 completed already shown, a report of 4 is
    // dropped.
    if (m_screeningProgress && report.completed < m_screeningProgress->completed)
        return;
    setScreeningProgress(report);
    setScreeningElapsed(run.elapsed());
    // Once every photo is analysed the status moves to the grouping stage; until then it names the
    // current file.
    setScreeningStatus(report.completed == report.total ? kScreeningGrouping : kScreeningAnalysing + report.filename);
}

void AppModel::screeningFinished(const ScreeningRun &run, PhotoScreening::Result result)
{
    if (run.request != m_screeningRequest)
        return;
    // Busy is cleared before any check, so every outcome ends the run.
    setScreeningBusy(false);
    m_screeningCancellation.reset();
    setScreeningElapsed(run.elapsed());
    // A cancelled run's result is discarded even if the engine finished it.
    if (run.cancellation->isCancelled()) {
        setScreeningStatus(kScreeningCancelled);
        return;
    }
    if (!m_project || m_project->id != run.projectID) {
        setScreeningStatus(kScreeningProjectSwitched);
        return;
    }
    QHash<QString, QString> current;
    for (const Asset &asset : assets())
        current.insert(asset.id, asset.path);
    // The result applies only if the snapshot and the current assets have the same count and every
    // snapshot id maps to the same path; one renamed or added asset rejects it all.
    const bool unchanged = qsizetype(run.assets.size()) == current.size()
        && std::all_of(run.assets.cbegin(), run.assets.cend(), [&current](const Asset &asset) {
               const auto found = current.constFind(asset.id);
               return found != current.cend() && *found == asset.path;
           });
    if (!unchanged) {
        setScreeningStatus(kScreeningAssetsChanged);
        return;
    }
    applyScreening(run, std::move(result));
}

void AppModel::applyScreening(const ScreeningRun &run, PhotoScreening::Result result)
{
    // Relies on screeningFinished having confirmed that the project is open and is the one the run
    // screened.
    const QSet<QString> suppressed = suppressedIDs(*m_project);
    std::vector<PhotoGroup> groups;
    // Groups of every other kind are kept, and the previous similar groups are replaced by this
    // run's.
    for (const PhotoGroup &group : photoGroups())
        if (group.kind != PhotoGroupKind::Similar)
            groups.push_back(group);
    qint64 added = 0;
    QSet<QString> duplicates;
    for (PhotoGroup &group : result.groups) {
        // Suppressed groups are skipped, neither counted nor marking their members as duplicates.
        if (suppressed.contains(group.id))
            continue;
        for (const QString &member : std::as_const(group.assetIDs))
            duplicates.insert(member);
        groups.push_back(std::move(group));
        ++added;
    }
    editProject([&groups](Project &project) { project.photoGroups = std::move(groups); });

    PhotoScreening::Progress counts;
    // Completed and total are both the number of photos in the snapshot, so the final progress
    // reads as full.
    counts.completed = std::count_if(
        run.assets.cbegin(), run.assets.cend(), [](const Asset &asset) { return asset.kind == MediaKind::Photo; });
    counts.total = counts.completed;
    counts.failed = result.failed;
    for (const PhotoScreening::Hint &hint : std::as_const(result.hints)) {
        // One hint can count toward several categories at once.
        counts.bright += hint.overHint ? 1 : 0;
        counts.dark += hint.underHint ? 1 : 0;
        counts.blur += hint.blurHint ? 1 : 0;
        counts.blink += hint.blinkHint ? 1 : 0;
    }
    setScreeningProgress(counts);
    setScreeningUsedSettings(run.settings);
    setScreeningHints(result.hints);
    setScreeningDuplicateIDs(duplicates);
    setScreeningProjectID(run.projectID);
    // The filter is reset and the display moved to similar groups so the new results are what is
    // shown.
    setScreeningFilter(ModelText::kScreeningAll);
    setDisplayedGroupKind(PhotoGroupKind::Similar);
    if (m_activeGroupID && !hasGroup(*m_project, *m_activeGroupID))
        setActiveGroupID(std::nullopt);
    save(u"photo_screening_groups"_s);
    setScreeningStatus(screeningSummary(added, result.failed));
    // The message repeats the summary and adds the note appended to it.
    setMessage(m_screeningStatus + kScreeningUntouched);
}

} // namespace Talvex
