#include "AppModel.h"

#include <algorithm>
#include <chrono>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QLockFile>
#include <QSettings>
#include <QStandardPaths>
#include <QUuid>

#include "AppModelPrivate.h"
#include "EnumTable.h"
#include "FileSystem.h"
#include "JsonCodec.h"
#include "PhotoGrouping.h"
#include "ProjectStore.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{

using namespace AppModelPrivate;

namespace
{

constexpr std::array<EnumTable::Case<WorkspacePage>, 6> kPages { {
    { WorkspacePage::Projects, "projects", u"" },
    { WorkspacePage::Workbench, "workbench", u"" },
    { WorkspacePage::Naming, "naming", u"" },
    { WorkspacePage::Delivery, "delivery", u"" },
    { WorkspacePage::Settings, "settings", u"" },
    { WorkspacePage::Help, "help", u"" },
} };
static_assert(EnumTable::inDeclarationOrder(kPages));
constexpr auto kPageCases = EnumTable::values(kPages);

// User defaults.
const QString kShowSidebarKey = u"showSidebar"_s;
const QString kAutoWriteRatingsKey = u"autoWriteRatings"_s;
const QString kScreeningSettingsKey = u"screeningSettings"_s;

// Files of the support folder.
const QString kDatabaseFile = u"projects.sqlite"_s;
const QString kFinderTagOutboxFile = u"FinderTagOutbox.json"_s;
const QString kLockFile = u"VorniqTalvex.lock"_s;

// Messages.
const QString kInstanceRefused
    = u"澄拣已在使用这个支持文件夹：同一时间只能运行一个实例。本次启动没有读取或改动任何数据，请先退出另一个实例。"_s;
const QString kFinderTagOutboxUnreadable = u"Finder 标签待同步记录读取失败，已停止写入："_s;

// Assigns when the value differs (or cannot be compared); true when the member changed.
template <typename T> bool assign(T &member, const T &value)
{
    if constexpr (std::equality_comparable<T>) {
        if (member == value)
            return false;
    }
    member = value;
    return true;
}

// A Boolean user default: an INI file gives "true" and "false" back as text, which counts as a Boolean too.
std::optional<bool> storedBool(const QSettings &settings, const QString &key)
{
    const QVariant value = settings.value(key);
    if (!value.isValid())
        return std::nullopt;
    if (value.typeId() == QMetaType::Bool)
        return value.toBool();
    if (value.typeId() == QMetaType::QString) {
        const QString text = value.toString();
        if (text == u"true"_s)
            return true;
        if (text == u"false"_s)
            return false;
    }
    return std::nullopt;
}

QString unreadableProjectsText(qint64 count)
{
    return u"有 "_s + QString::number(count)
        + u" 个工作项目的记录无法读取，已在数据库中原样保留；其余工作项目照常列出。"_s;
}

const QString kDuplicateCue = u"重复"_s;
const QString kManualGroupTitlePrefix = u"手工组 "_s;
const QString kManualGroupNeedsTwo = u"请按住 Ctrl 在胶片中选择至少两张照片。"_s;
const QString kGroupingApplied = u"已更新分组候选，仅依据已知相机与拍摄时间；人工评分保持不变。"_s;
const QString kScreeningPreparing = u"准备照片预览…"_s;
const QString kScreeningStopping = u"正在停止，等待当前照片处理完成…"_s;
const QString kScreeningGrouping = u"正在整理相似候选…"_s;
const QString kScreeningAnalysing = u"分析预览："_s;
const QString kScreeningCancelled = u"已取消，本次结果未应用。"_s;
const QString kScreeningProjectSwitched = u"工作项目已切换，本次结果未应用。"_s;
const QString kScreeningAssetsChanged = u"素材列表已变化，本次结果未应用，请重新初筛。"_s;
const QString kScreeningUntouched = u"。结果仅供复核，未更改评分或甄选状态。"_s;

// Suggestions are cut where two frames lie more than a second apart or a run spans more than eight.
constexpr double kBurstGap = 1.0;
constexpr double kBurstMaximumSpan = 8.0;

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
    QStringList members;
    std::vector<Asset> memberAssets;
    for (const QString &id : std::as_const(group.assetIDs)) {
        if (const Asset *asset = live.value(id)) {
            members.append(id);
            memberAssets.push_back(*asset);
        }
    }
    if (members.size() < 2)
        return std::nullopt;
    if (members.size() == group.assetIDs.size())
        return group;
    group.assetIDs = members;
    group.id = PhotoGrouping::stableID(group.kind, members);
    const QSet<QString> wanted(members.cbegin(), members.cend());
    for (PhotoGroup &alone : PhotoGrouping::build(memberAssets, kBurstGap, kBurstMaximumSpan)) {
        if (alone.kind == group.kind && QSet<QString>(alone.assetIDs.cbegin(), alone.assetIDs.cend()) == wanted)
            return alone;
    }
    return group;
}

QSet<QString> suppressedIDs(const Project &project)
{
    if (!project.suppressedGroupIDs)
        return {};
    return QSet<QString>(project.suppressedGroupIDs->cbegin(), project.suppressedGroupIDs->cend());
}

bool hasGroup(const Project &project, const QString &id)
{
    if (!project.photoGroups)
        return false;
    return std::any_of(project.photoGroups->cbegin(), project.photoGroups->cend(),
        [&id](const PhotoGroup &group) { return group.id == id; });
}

QString screeningSummary(qint64 groups, qint64 failed)
{
    return u"初筛完成 · 相似候选 "_s + QString::number(groups) + u" 组 · 解码失败 "_s + QString::number(failed)
        + u" 张"_s;
}

} // namespace

QString rawValue(WorkspacePage value) { return EnumTable::rawValue(kPages, value); }

template <> std::optional<WorkspacePage> fromRaw<WorkspacePage>(QStringView raw)
{
    return EnumTable::find(kPages, raw);
}

template <> std::span<const WorkspacePage> allCases<WorkspacePage>() { return kPageCases; }

QString resolveSupportFolder(
    const std::optional<QString> &argument, QStringView bundleIdentifier, QStringView testDataDirectory)
{
    if (argument)
        return *argument;
    if (bundleIdentifier.endsWith(u".qa") && !testDataDirectory.isEmpty())
        return testDataDirectory.toString();
    QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    // The platform always reports a data folder in practice; the freedesktop default stands in otherwise.
    if (data.isEmpty())
        data = QDir::homePath() + u"/.local/share"_s;
    return data + u"/ZandrelTalvex"_s;
}

// ---- Start-up ------------------------------------------------------------------------------------------

AppModel::AppModel(const std::optional<QString> &supportDirectory, QSettings &preferences, PlatformServices *platform,
    QObject *parent, const WriteBackTimings &timings)
    : QObject(parent)
    , m_preferences(preferences)
    , m_platform(platform)
    , m_finderShortcutColors(FinderTagWriter::shortcutColors())
    , m_screeningRequest(uuidText())
    , m_groupingRequest(uuidText())
{
    m_writeBackTimings = timings;
    m_pool.setObjectName(u"AppModel"_s);
    m_screeningPool.setObjectName(u"AppModel screening"_s);
    m_screeningPool.setMaxThreadCount(1);
    start(supportDirectory);
}

AppModel::~AppModel()
{
    m_stop->store(true);
    stopScreening();
    m_pool.waitForDone();
}

QString AppModel::uuidText() const { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); }

void AppModel::start(const std::optional<QString> &supportDirectory)
{
    m_support = resolveSupportFolder(
        supportDirectory, QStringLiteral(TALVEX_BUNDLE_ID), QString::fromUtf8(TALVEX_TEST_DATA_DIRECTORY));
    if (!claimSupportFolder()) {
        m_instanceRefused = true;
        setError(kInstanceRefused);
        return;
    }

    // Queue writes cut off before their rename leave their temporaries; the queue files themselves are whole.
    for (const QString &queue : { kRatingOutboxFile, kFinderTagOutboxFile })
        FileSystem::removeAtomicLeftovers(QDir(m_support).filePath(queue));
    loadProjects();
    recoverUnfinishedOperation();

    if (const std::optional<QByteArray> data = storedData(m_preferences, kScreeningSettingsKey)) {
        // A stored value that does not decode is ignored and left as it is.
        try {
            setScreeningSettings(PhotoScreening::settingsFromJson(Json::parse(*data)));
        } catch (const TalvexError &) {
        }
    }
    setShowSidebar(storedBool(m_preferences, kShowSidebarKey).value_or(true));
    loadTemplateLibrary();
    setAutoWriteRatings(storedBool(m_preferences, kAutoWriteRatingsKey).value_or(true));
    loadRatingOutbox();
    // Copies left beside photos by rating writes killed before their commit go before any new write starts.
    RatingMetadataWriter::removeUnfinishedTemporaries(m_support);
    if (m_autoWriteRatings)
        retryRatingWrites();
    initializeFinderTags();
}

bool AppModel::claimSupportFolder()
{
    // The folder must exist for the lock; the database would create it next anyway.
    QDir().mkpath(m_support);
    m_lock = std::make_unique<QLockFile>(QDir(m_support).filePath(kLockFile));
    // Only a live holder counts: a lock left by a crashed run is taken over, however old.
    m_lock->setStaleLockTime(0);
    if (m_lock->tryLock(0))
        return true;
    // A folder that cannot hold a lock file is not another instance; the database reports the real problem.
    return m_lock->error() != QLockFile::LockFailedError;
}

void AppModel::loadProjects()
{
    try {
        m_store = std::make_unique<ProjectStore>(QDir(m_support).filePath(kDatabaseFile));
    } catch (const std::exception &failure) {
        setError(TalvexError::describe(failure));
        return;
    }
    qint64 unreadable = 0;
    try {
        // One reading of the store gives both lists, each in the store's order: a large project is decoded once.
        ProjectStore::Listing listing = m_store->readableProjects(true);
        unreadable = listing.unreadable;
        std::vector<Project> recent;
        std::vector<Project> removed;
        for (Project &project : listing.projects)
            (project.archivedAt ? removed : recent).push_back(std::move(project));
        m_recent = std::move(recent);
        Q_EMIT recentChanged();
        m_removedWork = std::move(removed);
        Q_EMIT removedWorkChanged();
        m_projectListingComplete = unreadable == 0;
    } catch (const std::exception &) {
        // Read again as the recent and then all projects, so that when only the second listing fails the
        // recent projects are still listed.
        try {
            ProjectStore::Listing recentListing = m_store->readableProjects(false);
            unreadable = recentListing.unreadable;
            setRecent(recentListing.projects);
            std::vector<Project> removed;
            ProjectStore::Listing fullListing = m_store->readableProjects(true);
            for (Project &project : fullListing.projects)
                if (project.archivedAt)
                    removed.push_back(std::move(project));
            setRemovedWork(removed);
            m_projectListingComplete = unreadable == 0 && fullListing.unreadable == 0;
        } catch (const std::exception &failure) {
            setError(TalvexError::describe(failure));
            return;
        }
    }
    // Undecodable rows are reported once and kept; every readable project is listed and can be reopened.
    if (unreadable > 0)
        setError(unreadableProjectsText(unreadable));

    const QString last = m_preferences.value(kLastProjectKey).toString();
    if (last.isEmpty())
        return;
    for (const Project &project : m_recent) {
        if (project.id == last) {
            setProject(project);
            setPage(WorkspacePage::Workbench);
            prepareStoredForm();
            return;
        }
    }
}

void AppModel::initializeFinderTags()
{
    const QString path = QDir(m_support).filePath(kFinderTagOutboxFile);
    if (QFileInfo::exists(path)) {
        try {
            std::map<QString, FinderTagJob> outbox;
            for (FinderTagJob &job : readJobList<FinderTagJob>(path, finderTagJobFromJson))
                outbox.insert_or_assign(job.key(), std::move(job));
            m_finderTagOutbox = std::move(outbox);
            setPendingFinderTagCount(qint64(m_finderTagOutbox.size()));
        } catch (const std::exception &failure) {
            m_finderTagOutboxReadable = false;
            setError(kFinderTagOutboxUnreadable + TalvexError::describe(failure));
        }
    }
    retryFinderTags();
}

// ---- Settings that act on every assignment -------------------------------------------------------------

void AppModel::setShowSidebar(bool value)
{
    if (assign(m_showSidebar, value))
        Q_EMIT showSidebarChanged();
    m_preferences.setValue(kShowSidebarKey, m_showSidebar);
}

void AppModel::setScreeningSettings(const PhotoScreening::Settings &value)
{
    if (assign(m_screeningSettings, value))
        Q_EMIT screeningSettingsChanged();
    try {
        m_preferences.setValue(kScreeningSettingsKey, Json::compact(PhotoScreening::toJson(m_screeningSettings)));
    } catch (const TalvexError &) {
        // Settings that cannot be encoded (a threshold that is not a finite number) leave the stored ones.
    }
}

void AppModel::setAutoWriteRatings(bool value)
{
    if (assign(m_autoWriteRatings, value))
        Q_EMIT autoWriteRatingsChanged();
    m_preferences.setValue(kAutoWriteRatingsKey, m_autoWriteRatings);
    if (m_autoWriteRatings)
        retryRatingWrites();
}

// ---- Plain setters: they publish a change only ------------------------------------------------------

void AppModel::setPage(WorkspacePage value)
{
    if (assign(m_page, value))
        Q_EMIT pageChanged();
}

void AppModel::setProject(std::optional<Project> value)
{
    keepPendingRecord(value);
    m_project = std::move(value);
    Q_EMIT projectChanged();
}

void AppModel::setRecent(const std::vector<Project> &value)
{
    m_recent = value;
    Q_EMIT recentChanged();
}

void AppModel::setRemovedWork(const std::vector<Project> &value)
{
    m_removedWork = value;
    Q_EMIT removedWorkChanged();
}

void AppModel::setBusy(bool value)
{
    if (assign(m_busy, value))
        Q_EMIT busyChanged();
}

void AppModel::setActivity(const QString &value)
{
    if (assign(m_activity, value))
        Q_EMIT activityChanged();
}

void AppModel::setProgress(double value)
{
    if (assign(m_progress, value))
        Q_EMIT progressChanged();
}

void AppModel::setError(const std::optional<QString> &value)
{
    if (assign(m_error, value))
        Q_EMIT errorChanged();
}

void AppModel::setMessage(const QString &value)
{
    if (assign(m_message, value))
        Q_EMIT messageChanged();
}

void AppModel::setKind(const std::optional<MediaCategory> &value)
{
    if (assign(m_kind, value))
        Q_EMIT kindChanged();
}

void AppModel::setClassifyingScreenshots(bool value)
{
    if (assign(m_classifyingScreenshots, value))
        Q_EMIT classifyingScreenshotsChanged();
}

void AppModel::setStatus(const std::optional<ReviewStatus> &value)
{
    if (assign(m_status, value))
        Q_EMIT statusChanged();
}

void AppModel::setMinimumRating(qint64 value)
{
    if (assign(m_minimumRating, value))
        Q_EMIT minimumRatingChanged();
}

void AppModel::setSearch(const QString &value)
{
    if (assign(m_search, value))
        Q_EMIT searchChanged();
}

void AppModel::setSort(const QString &value)
{
    if (assign(m_sort, value))
        Q_EMIT sortChanged();
}

void AppModel::setComparison(qint64 value)
{
    if (assign(m_comparison, value))
        Q_EMIT comparisonChanged();
}

void AppModel::setPhotoFullscreen(bool value)
{
    if (assign(m_photoFullscreen, value))
        Q_EMIT photoFullscreenChanged();
}

void AppModel::setPendingTrash(const std::optional<TrashPlan> &value)
{
    if (assign(m_pendingTrash, value))
        Q_EMIT pendingTrashChanged();
}

void AppModel::setShowTrashRecovery(bool value)
{
    if (assign(m_showTrashRecovery, value))
        Q_EMIT showTrashRecoveryChanged();
}

void AppModel::setPendingRatingCount(qint64 value)
{
    if (assign(m_pendingRatingCount, value))
        Q_EMIT pendingRatingCountChanged();
}

void AppModel::setRatingWriteStatus(const QString &value)
{
    if (assign(m_ratingWriteStatus, value))
        Q_EMIT ratingWriteStatusChanged();
}

void AppModel::setPendingFinderTagCount(qint64 value)
{
    if (assign(m_pendingFinderTagCount, value))
        Q_EMIT pendingFinderTagCountChanged();
}

void AppModel::setFinderTagStatus(const QString &value)
{
    if (assign(m_finderTagStatus, value))
        Q_EMIT finderTagStatusChanged();
}

void AppModel::setFinderShortcutColors(const ShortcutColors &value)
{
    if (assign(m_finderShortcutColors, value))
        Q_EMIT finderShortcutColorsChanged();
}

void AppModel::setSelectedIDs(const QSet<QString> &value)
{
    if (assign(m_selectedIDs, value))
        Q_EMIT selectedIDsChanged();
}

void AppModel::setActiveGroupID(const std::optional<QString> &value)
{
    if (assign(m_activeGroupID, value))
        Q_EMIT activeGroupIDChanged();
}

void AppModel::setDisplayedGroupKind(PhotoGroupKind value)
{
    if (assign(m_displayedGroupKind, value))
        Q_EMIT displayedGroupKindChanged();
}

void AppModel::setGroupingBusy(bool value)
{
    if (assign(m_groupingBusy, value))
        Q_EMIT groupingBusyChanged();
}

void AppModel::setScreeningBusy(bool value)
{
    if (assign(m_screeningBusy, value))
        Q_EMIT screeningBusyChanged();
}

void AppModel::setScreeningFilter(const QString &value)
{
    if (assign(m_screeningFilter, value))
        Q_EMIT screeningFilterChanged();
}

void AppModel::setScreeningUsedSettings(const PhotoScreening::Settings &value)
{
    if (assign(m_screeningUsedSettings, value))
        Q_EMIT screeningUsedSettingsChanged();
}

void AppModel::setScreeningProgress(const std::optional<PhotoScreening::Progress> &value)
{
    if (assign(m_screeningProgress, value))
        Q_EMIT screeningProgressChanged();
}

void AppModel::setScreeningStatus(const QString &value)
{
    if (assign(m_screeningStatus, value))
        Q_EMIT screeningStatusChanged();
}

void AppModel::setScreeningElapsed(double value)
{
    if (assign(m_screeningElapsed, value))
        Q_EMIT screeningElapsedChanged();
}

void AppModel::setShowScreeningProgress(bool value)
{
    if (assign(m_showScreeningProgress, value))
        Q_EMIT showScreeningProgressChanged();
}

void AppModel::setScreeningHints(const ScreeningHints &value)
{
    if (assign(m_screeningHints, value))
        Q_EMIT screeningHintsChanged();
}

void AppModel::setScreeningDuplicateIDs(const QSet<QString> &value)
{
    if (assign(m_screeningDuplicateIDs, value))
        Q_EMIT screeningDuplicateIDsChanged();
}

void AppModel::setScreeningProjectID(const std::optional<QString> &value)
{
    if (assign(m_screeningProjectID, value))
        Q_EMIT screeningProjectIDChanged();
}

void AppModel::setTemplateLibrary(const std::vector<SavedNamingTemplate> &value)
{
    if (assign(m_templateLibrary, value))
        Q_EMIT templateLibraryChanged();
}

void AppModel::setNamingAll(bool value)
{
    if (assign(m_namingAll, value))
        Q_EMIT namingAllChanged();
}

void AppModel::setNamingRating(const std::optional<qint64> &value)
{
    if (assign(m_namingRating, value))
        Q_EMIT namingRatingChanged();
}

void AppModel::setNamingColor(const std::optional<ColorLabel> &value)
{
    if (assign(m_namingColor, value))
        Q_EMIT namingColorChanged();
}

void AppModel::setNamingStatus(const std::optional<ReviewStatus> &value)
{
    if (assign(m_namingStatus, value))
        Q_EMIT namingStatusChanged();
}

void AppModel::setShowInspector(bool value)
{
    if (assign(m_showInspector, value))
        Q_EMIT showInspectorChanged();
}

void AppModel::setShowFilmstrip(bool value)
{
    if (assign(m_showFilmstrip, value))
        Q_EMIT showFilmstripChanged();
}

void AppModel::setSourceFilter(const std::optional<QString> &value)
{
    if (assign(m_sourceFilter, value))
        Q_EMIT sourceFilterChanged();
}

void AppModel::setHistory(const UndoStack &value)
{
    if (assign(m_history, value))
        Q_EMIT historyChanged();
}

void AppModel::setRedoHistory(const UndoStack &value)
{
    if (assign(m_redoHistory, value))
        Q_EMIT redoHistoryChanged();
}

void AppModel::editProject(const std::function<void(Project &)> &edit)
{
    if (!m_project)
        return;
    edit(*m_project);
    Q_EMIT projectChanged();
}

// ---- Screenshot classification, photo groups and screening ---------------------------------------------

void AppModel::rebuildPhotoGroups()
{
    if (!m_project)
        return;
    const QString request = uuidText();
    m_groupingRequest = request;
    setGroupingBusy(true);
    const QString projectID = m_project->id;
    auto work = [captured = assets()] { return PhotoGrouping::build(captured, kBurstGap, kBurstMaximumSpan); };
    Background::deliver(this, Background::run(m_pool, std::move(work)),
        [this, request, projectID](Background::Outcome<std::vector<PhotoGroup>> outcome) {
            if (request != m_groupingRequest)
                return;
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
            for (const PhotoGroup &group : photoGroups())
                if (group.kind == PhotoGroupKind::Manual || group.kind == PhotoGroupKind::Similar)
                    groups.push_back(group);
            for (PhotoGroup &built : *outcome.value) {
                std::optional<PhotoGroup> group = withLiveMembers(std::move(built), live);
                if (group && !suppressed.contains(group->id))
                    groups.push_back(std::move(*group));
            }
            editProject([&groups](Project &project) { project.photoGroups = std::move(groups); });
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
    for (const Asset &asset : assets())
        if (asset.kind == MediaKind::Photo && m_selectedIDs.contains(asset.id))
            candidates.push_back(asset);
    if (candidates.size() < 2) {
        setError(kManualGroupNeedsTwo);
        return;
    }
    std::stable_sort(candidates.begin(), candidates.end(),
        [](const Asset &a, const Asset &b) { return Text::plainLess(a.path, b.path); });
    const std::vector<PhotoGroup> existing = photoGroups();
    const auto manualCount = std::count_if(existing.cbegin(), existing.cend(),
        [](const PhotoGroup &group) { return group.kind == PhotoGroupKind::Manual; });
    PhotoGroup group;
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
        if (group.kind != PhotoGroupKind::Manual) {
            if (!project.suppressedGroupIDs)
                project.suppressedGroupIDs.emplace();
            if (!project.suppressedGroupIDs->contains(group.id))
                project.suppressedGroupIDs->append(group.id);
        }
        std::erase_if(*project.photoGroups, [&group](const PhotoGroup &candidate) { return candidate.id == group.id; });
    });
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
    QString request;
    std::shared_ptr<PhotoScreening::Cancellation> cancellation;
    std::chrono::steady_clock::time_point started;
    QString projectID;
    std::vector<Asset> assets;
    PhotoScreening::Settings settings;

    double elapsed() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); }
};

void AppModel::screenPhotos()
{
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
    setScreeningProgress(std::nullopt);
    setScreeningElapsed(0);
    setScreeningStatus(kScreeningPreparing);

    // Each report is copied onto the main thread on its own; there the run decides whether it still counts.
    PhotoScreening::ProgressFunction progress = [this, run](const PhotoScreening::Progress &report) {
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
                setScreeningBusy(false);
                m_screeningCancellation.reset();
                setScreeningStatus(QString());
                setError(*outcome.error);
            }
        });
}

void AppModel::cancelScreening()
{
    if (!m_screeningBusy)
        return;
    if (m_screeningCancellation)
        m_screeningCancellation->cancel();
    setScreeningStatus(kScreeningStopping);
}

void AppModel::stopScreening()
{
    if (m_screeningCancellation)
        m_screeningCancellation->cancel();
    m_screeningPool.waitForDone();
}

void AppModel::screeningReported(const ScreeningRun &run, const PhotoScreening::Progress &report)
{
    if (run.request != m_screeningRequest || !m_screeningBusy || run.cancellation->isCancelled())
        return;
    if (m_screeningProgress && report.completed < m_screeningProgress->completed)
        return;
    setScreeningProgress(report);
    setScreeningElapsed(run.elapsed());
    setScreeningStatus(report.completed == report.total ? kScreeningGrouping : kScreeningAnalysing + report.filename);
}

void AppModel::screeningFinished(const ScreeningRun &run, PhotoScreening::Result result)
{
    if (run.request != m_screeningRequest)
        return;
    setScreeningBusy(false);
    m_screeningCancellation.reset();
    setScreeningElapsed(run.elapsed());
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
    const QSet<QString> suppressed = suppressedIDs(*m_project);
    std::vector<PhotoGroup> groups;
    for (const PhotoGroup &group : photoGroups())
        if (group.kind != PhotoGroupKind::Similar)
            groups.push_back(group);
    qint64 added = 0;
    QSet<QString> duplicates;
    for (PhotoGroup &group : result.groups) {
        if (suppressed.contains(group.id))
            continue;
        for (const QString &member : std::as_const(group.assetIDs))
            duplicates.insert(member);
        groups.push_back(std::move(group));
        ++added;
    }
    editProject([&groups](Project &project) { project.photoGroups = std::move(groups); });

    PhotoScreening::Progress counts;
    counts.completed = std::count_if(
        run.assets.cbegin(), run.assets.cend(), [](const Asset &asset) { return asset.kind == MediaKind::Photo; });
    counts.total = counts.completed;
    counts.failed = result.failed;
    for (const PhotoScreening::Hint &hint : std::as_const(result.hints)) {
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
    setScreeningFilter(ModelText::kScreeningAll);
    setDisplayedGroupKind(PhotoGroupKind::Similar);
    if (m_activeGroupID && !hasGroup(*m_project, *m_activeGroupID))
        setActiveGroupID(std::nullopt);
    save(u"photo_screening_groups"_s);
    setScreeningStatus(screeningSummary(added, result.failed));
    setMessage(m_screeningStatus + kScreeningUntouched);
}

// ---- The operation runner ------------------------------------------------------------------------------

void AppModel::reportProgress(quint64 request, double value, const QString &activity)
{
    if (request != m_operation || !m_busy)
        return;
    setProgress(value);
    if (!activity.isEmpty())
        setActivity(activity);
}

void AppModel::finishOperation(quint64 request)
{
    if (request != m_operation)
        return;
    setBusy(false);
    setActivity(ModelText::kReady);
    setProgress(0);
}

void AppModel::waitForOperation()
{
    while (!m_operationFuture.isFinished())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QCoreApplication::processEvents();
}

} // namespace Talvex
