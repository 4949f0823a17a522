#include "AppModel.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numeric>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLockFile>
#include <QPromise>
#include <QScopeGuard>
#include <QSettings>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>
#include <QUuid>

#include <sys/stat.h>

#include "EnumTable.h"
#include "FileSystem.h"
#include "Journal.h"
#include "JsonCodec.h"
#include "MediaReader.h"
#include "NamingSelection.h"
#include "PhotoGrouping.h"
#include "ProjectStore.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{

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
const QString kLastProjectKey = u"lastProject"_s;
const QString kShowSidebarKey = u"showSidebar"_s;
const QString kAutoWriteRatingsKey = u"autoWriteRatings"_s;
const QString kScreeningSettingsKey = u"screeningSettings"_s;
const QString kSelectedKeyPrefix = u"selected-"_s;
const QString kInspectionKeyPrefix = u"inspection-"_s;
const QString kLastMoveLogKeyPrefix = u"lastMoveLog-"_s;

// Files of the support folder.
const QString kDatabaseFile = u"projects.sqlite"_s;
const QString kTemplateLibraryFile = u"naming-templates.json"_s;
const QString kRatingOutboxFile = u"RatingOutbox.json"_s;
const QString kFinderTagOutboxFile = u"FinderTagOutbox.json"_s;
const QString kLockFile = u"VorniqTalvex.lock"_s;

// Messages.
const QString kSaveFailedPrefix = u"保存失败："_s;
const QString kDatabaseUnavailable = u"数据库不可用，标注尚未保存。请先处理存储错误。"_s;
const QString kAnnotationRolledBack = u"本次标注已撤回，项目保持上次保存的状态。"_s;
const QString kInstanceRefused
    = u"澄拣已在使用这个支持文件夹：同一时间只能运行一个实例。本次启动没有读取或改动任何数据，请先退出另一个实例。"_s;
const QString kQuitWhileBusy = u"素材任务仍在运行，请完成后退出。"_s;
// How long after a project opens its stored form starts being made in the background.
constexpr int kStoredFormDelayMs = 500;
const QString kNoPhotoSelected = u"请先选择一张照片。"_s;
const QString kSegmentRefused = u"片段须满足 0 ≤ 入点 < 出点 ≤ 视频时长"_s;
const QString kTemplateLibraryUnreadable = u"模板库读取失败，原文件已保留："_s;
const QString kRatingOutboxUnreadable = u"评级待写入记录读取失败，原文件已保留："_s;
const QString kFinderTagOutboxUnreadable = u"Finder 标签待同步记录读取失败，已停止写入："_s;
const QString kNotAJobList = u"内容不是任务列表"_s;

constexpr qint64 kSegmentTimeScale = 60000;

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

// Data stored under a user default; text is taken as its UTF-8 bytes.
std::optional<QByteArray> storedData(const QSettings &settings, const QString &key)
{
    const QVariant value = settings.value(key);
    if (!value.isValid())
        return std::nullopt;
    if (value.typeId() == QMetaType::QByteArray)
        return value.toByteArray();
    if (value.typeId() == QMetaType::QString)
        return value.toString().toUtf8();
    return std::nullopt;
}

// The whole file; throws the file system's error.
QByteArray readWholeFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw TalvexError(file.errorString() + u"："_s + path);
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw TalvexError(file.errorString() + u"："_s + path);
    return bytes;
}

// Elements of a JSON array file, each read by `read`.
template <typename T, typename Read> std::vector<T> readJobList(const QString &path, Read read)
{
    const nlohmann::json document = Json::parse(readWholeFile(path));
    if (!document.is_array())
        throw TalvexError(kNotAJobList);
    std::vector<T> jobs;
    jobs.reserve(document.size());
    for (const nlohmann::json &element : document)
        jobs.push_back(read(element));
    return jobs;
}

bool isTrashed(const Asset &asset) { return asset.trashedAt.has_value(); }

// Whether an id is one of the targets of an edit. A single target, the usual case, is compared directly:
// hashing every asset id of a large project would cost more than the edit.
class TargetSet
{
public:
    explicit TargetSet(const QSet<QString> &targets)
        : m_targets(targets)
        , m_single(targets.size() == 1 ? &*targets.cbegin() : nullptr)
    {
    }
    bool contains(const QString &id) const
    {
        if (!m_single)
            return m_targets.contains(id);
        // Texts are equal when their UTF-16 units are. A copy shares them, and the first unit tells most
        // other ids apart without a call.
        const qsizetype size = id.size();
        if (size != m_single->size())
            return false;
        const QChar *a = id.constData();
        const QChar *b = m_single->constData();
        return a == b || size == 0 || (a[0] == b[0] && std::memcmp(a, b, std::size_t(size) * sizeof(QChar)) == 0);
    }

private:
    const QSet<QString> &m_targets;
    const QString *m_single;
};

// The asset with this id, looked for at `position` first.
const Asset *assetWithID(const Project &project, const QString &id, std::size_t position)
{
    if (position < project.assets.size() && project.assets[position].id == id)
        return &project.assets[position];
    const auto found = std::find_if(
        project.assets.cbegin(), project.assets.cend(), [&id](const Asset &asset) { return asset.id == id; });
    return found == project.assets.cend() ? nullptr : &*found;
}

// Makes `entry` equal to `saved`, assigning only the assets that differ: a list entry of the open project is
// refreshed after every save, and copying each of many thousands of assets would cost more than the save.
void refreshEntry(Project &entry, Project &saved)
{
    if (entry.assets.size() != saved.assets.size()) {
        entry = saved;
        return;
    }
    std::vector<Asset> assets = std::move(entry.assets);
    // Everything but the assets is copied whole, so a field added to projects is never missed; the saved
    // project lends its assets out for the copy and gets them back on every path.
    std::vector<Asset> savedAssets = std::move(saved.assets);
    const auto giveBack = qScopeGuard([&] { saved.assets = std::move(savedAssets); });
    entry = saved;
    for (std::size_t i = 0; i < assets.size(); ++i)
        if (!identical(assets[i], savedAssets[i]))
            assets[i] = savedAssets[i];
    entry.assets = std::move(assets);
}

// The stamp a rating job keeps of its photo in the outbox file ("fileStamp"); defined with the rating queue.
FileFingerprint stampFromJson(const nlohmann::json &json);

// Rounds halves away from zero.
qint64 ticks(double seconds) { return qint64(std::round(seconds * double(kSegmentTimeScale))); }

QString unreadableProjectsText(qint64 count)
{
    return u"有 "_s + QString::number(count)
        + u" 个工作项目的记录无法读取，已在数据库中原样保留；其余工作项目照常列出。"_s;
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

void AppModel::loadTemplateLibrary()
{
    const QString path = QDir(m_support).filePath(kTemplateLibraryFile);
    if (!QFileInfo::exists(path))
        return;
    try {
        setTemplateLibrary(NamingTemplateFile::decodeLibrary(readWholeFile(path)));
    } catch (const std::exception &failure) {
        m_templateLibraryReadable = false;
        setError(kTemplateLibraryUnreadable + TalvexError::describe(failure));
    }
}

void AppModel::loadRatingOutbox()
{
    const QString path = QDir(m_support).filePath(kRatingOutboxFile);
    if (!QFileInfo::exists(path))
        return;
    try {
        using StampedJob = std::pair<RatingWriteJob, std::optional<FileFingerprint>>;
        const auto read = [](const nlohmann::json &element) {
            const nlohmann::json *stamp = element.is_object() ? Json::optional(element, "fileStamp") : nullptr;
            return StampedJob { ratingWriteJobFromJson(element),
                stamp ? std::optional(stampFromJson(*stamp)) : std::nullopt };
        };
        std::map<QString, RatingWriteJob> outbox;
        std::map<QString, FileFingerprint> stamps;
        for (auto &[job, stamp] : readJobList<StampedJob>(path, read)) {
            if (stamp)
                stamps.insert_or_assign(job.id, *stamp);
            outbox.insert_or_assign(job.key(), std::move(job));
        }
        m_ratingOutbox = std::move(outbox);
        m_ratingStamps = std::move(stamps);
        setPendingRatingCount(qint64(m_ratingOutbox.size()));
    } catch (const std::exception &failure) {
        m_ratingOutboxReadable = false;
        setError(kRatingOutboxUnreadable + TalvexError::describe(failure));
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

// ---- Derived collections -------------------------------------------------------------------------------

std::vector<Asset> AppModel::assets() const
{
    std::vector<Asset> result;
    if (!m_project)
        return result;
    result.reserve(m_project->assets.size());
    for (const Asset &asset : m_project->assets)
        if (!isTrashed(asset))
            result.push_back(asset);
    return result;
}

std::vector<PhotoGroup> AppModel::photoGroups() const
{
    if (!m_project || !m_project->photoGroups)
        return {};
    return *m_project->photoGroups;
}

bool AppModel::screeningMatches(const Asset &asset) const
{
    if (m_screeningFilter == ModelText::kScreeningAll)
        return true;
    const std::optional<QString> openID = m_project ? std::optional(m_project->id) : std::nullopt;
    if (m_screeningProjectID != openID)
        return false;
    if (asset.kind != MediaKind::Photo)
        return false;
    const auto hint = m_screeningHints.constFind(asset.id);
    if (hint == m_screeningHints.cend())
        return m_screeningFilter == u"未能分析"_s;
    const PhotoScreening::Settings &used = m_screeningUsedSettings;
    const bool complete = used.exposure && used.blur && used.blink && used.duplicates;
    const bool duplicate = m_screeningDuplicateIDs.contains(asset.id);
    if (m_screeningFilter == u"过曝"_s)
        return hint->overHint;
    if (m_screeningFilter == u"欠曝"_s)
        return hint->underHint;
    if (m_screeningFilter == u"模糊"_s)
        return hint->blurHint;
    if (m_screeningFilter == u"闭眼"_s)
        return hint->blinkHint;
    if (m_screeningFilter == u"重复"_s)
        return duplicate;
    if (m_screeningFilter == u"未能分析"_s)
        return !complete || hint->faceAnalysisIncomplete;
    if (m_screeningFilter == u"正常"_s)
        return complete && !hint->overHint && !hint->underHint && !hint->blurHint && !hint->blinkHint && !duplicate
            && !hint->faceAnalysisIncomplete;
    return false;
}

template <typename Rule> void AppModel::orderByPath(std::vector<const Asset *> &list, Rule rule) const
{
    const auto before = [&rule](const Asset &a, const Asset &b, const auto &pathBefore) {
        if (const std::optional<bool> decided = rule(a, b))
            return *decided;
        return pathBefore();
    };
    const auto collated = [&before](const Asset *a, const Asset *b) {
        return before(*a, *b, [a, b] { return Text::localizedStandardCompare(a->path, b->path) < 0; });
    };
    // The keys are the main thread's; a list read elsewhere is ordered by collating its pairs.
    if (QThread::currentThread() != thread()) {
        std::stable_sort(list.begin(), list.end(), collated);
        return;
    }

    // Paths of projects closed since, or of assets renamed or removed, are let go once they outnumber the open ones.
    const std::size_t open = m_project ? m_project->assets.size() : 0;
    if (m_pathOrderKeys.size() > 2 * open + 4096) {
        m_pathOrderIndex.clear();
        m_pathOrderKeys.clear();
    }

    // A list that is already in order (a folder is imported in the order of its file names, and most cameras
    // number them with leading zeros) only needs each pair checked, which costs far less than working out or
    // even looking up every key; a stable sort would leave it as it is. A list out of order shows it early.
    if (std::is_sorted(list.cbegin(), list.cend(), collated))
        return;
    std::vector<const QCollatorSortKey *> keys(list.size(), nullptr);
    bool allKnown = true;
    for (std::size_t index = 0; index < list.size(); ++index) {
        const auto found = m_pathOrderIndex.constFind(list[index]->path);
        if (found == m_pathOrderIndex.cend())
            allKnown = false;
        else
            keys[index] = &m_pathOrderKeys[std::size_t(*found)];
    }
    if (!allKnown) {
        // Paths not met before get their keys.
        for (std::size_t index = 0; index < list.size(); ++index) {
            if (keys[index])
                continue;
            const QString &path = list[index]->path;
            const auto found = m_pathOrderIndex.constFind(path);
            if (found != m_pathOrderIndex.cend()) {
                keys[index] = &m_pathOrderKeys[std::size_t(*found)];
                continue;
            }
            m_pathOrderIndex.insert(path, qsizetype(m_pathOrderKeys.size()));
            // A deque keeps the keys handed out earlier in place while new ones are added.
            keys[index] = &m_pathOrderKeys.emplace_back(Text::localizedStandardSortKey(path));
        }
    }

    std::vector<std::size_t> order(list.size());
    std::iota(order.begin(), order.end(), std::size_t(0));
    std::stable_sort(order.begin(), order.end(), [&](std::size_t left, std::size_t right) {
        return before(*list[left], *list[right], [&] { return keys[left]->compare(*keys[right]) < 0; });
    });
    std::vector<const Asset *> sorted;
    sorted.reserve(list.size());
    for (const std::size_t index : order)
        sorted.push_back(list[index]);
    list = std::move(sorted);
}

std::vector<Asset> AppModel::filtered() const
{
    if (!m_project)
        return {};
    std::optional<QSet<QString>> groupLimit;
    if (m_activeGroupID && m_project->photoGroups) {
        for (const PhotoGroup &group : *m_project->photoGroups) {
            if (group.id == *m_activeGroupID) {
                groupLimit = QSet<QString>(group.assetIDs.cbegin(), group.assetIDs.cend());
                break;
            }
        }
    }
    const QString sourcePrefix = m_sourceFilter ? *m_sourceFilter + u'/' : QString();

    const auto shown = [&](const Asset &asset) {
        if (isTrashed(asset))
            return false;
        if (groupLimit && !groupLimit->contains(asset.id))
            return false;
        if (!screeningMatches(asset))
            return false;
        if (m_kind && mediaCategory(asset) != *m_kind)
            return false;
        if (m_status && asset.annotation.status != *m_status)
            return false;
        if (asset.annotation.rating < m_minimumRating)
            return false;
        if (!m_search.isEmpty() && !asset.filename().contains(m_search, Qt::CaseInsensitive)
            && !asset.annotation.note.contains(m_search, Qt::CaseInsensitive))
            return false;
        return !m_sourceFilter || asset.path.startsWith(sourcePrefix);
    };
    const QString sort = m_sort;
    const auto rule = [&sort](const Asset &a, const Asset &b) -> std::optional<bool> {
        if (sort == ModelText::kSortRating && a.annotation.rating != b.annotation.rating)
            return a.annotation.rating > b.annotation.rating;
        if (sort == ModelText::kSortCaptureTime) {
            const QString left = a.metadata.value(u"captureDate"_s, u"~"_s);
            const QString right = b.metadata.value(u"captureDate"_s, u"~"_s);
            const bool leftPresent = a.metadata.contains(u"captureDate"_s);
            const bool rightPresent = b.metadata.contains(u"captureDate"_s);
            if (leftPresent != rightPresent || (leftPresent && left != right))
                return Text::codePointLess(left, right);
        }
        return std::nullopt;
    };

    // The assets are only pointed at while they are filtered and ordered; the list copies each once, in order.
    std::vector<const Asset *> kept;
    if (QThread::currentThread() == thread()) {
        // The project's path order is kept while its paths stay the same, and a filtered part of it is still in
        // order: a list read again is not collated again. Equal paths keep the project's order, as a stable sort of
        // the filtered assets would; a rule then orders the list stably, paths deciding its ties.
        for (const std::size_t index : pathOrder())
            if (shown(m_project->assets[index]))
                kept.push_back(&m_project->assets[index]);
        if (sort == ModelText::kSortRating || sort == ModelText::kSortCaptureTime)
            std::stable_sort(kept.begin(), kept.end(),
                [&rule](const Asset *a, const Asset *b) { return rule(*a, *b).value_or(false); });
    } else {
        for (const Asset &asset : m_project->assets)
            if (shown(asset))
                kept.push_back(&asset);
        orderByPath(kept, rule);
    }
    std::vector<Asset> result;
    result.reserve(kept.size());
    for (const Asset *asset : kept)
        result.push_back(*asset);
    return result;
}

std::optional<Asset> AppModel::selected() const
{
    if (!m_project || !m_project->selectedID)
        return std::nullopt;
    for (const Asset &asset : m_project->assets)
        if (!isTrashed(asset) && asset.id == *m_project->selectedID)
            return asset;
    return std::nullopt;
}

std::vector<Asset> AppModel::selectedVisibleAssets() const
{
    std::vector<Asset> result;
    for (Asset &asset : filtered())
        if (m_selectedIDs.contains(asset.id))
            result.push_back(std::move(asset));
    return result;
}

const std::vector<std::size_t> &AppModel::pathOrder() const
{
    const std::vector<Asset> &all = m_project->assets;
    PathOrder &cached = m_pathOrder;
    const bool same = cached.paths.size() == all.size()
        && std::equal(cached.paths.cbegin(), cached.paths.cend(), all.cbegin(),
            [](const QString &path, const Asset &asset) { return path == asset.path; });
    if (same)
        return cached.order;
    cached.paths.clear();
    cached.paths.reserve(all.size());
    for (const Asset &asset : all)
        cached.paths.push_back(asset.path);
    // A stable order of every asset, filtered afterwards, is the same as ordering the filtered ones.
    std::vector<const Asset *> ordered;
    ordered.reserve(all.size());
    for (const Asset &asset : all)
        ordered.push_back(&asset);
    orderByPath(ordered, [](const Asset &, const Asset &) -> std::optional<bool> { return std::nullopt; });
    cached.order.clear();
    cached.order.reserve(all.size());
    for (const Asset *asset : ordered)
        cached.order.push_back(std::size_t(asset - all.data()));
    return cached.order;
}

std::vector<const Asset *> AppModel::namingScope() const
{
    std::vector<const Asset *> result;
    if (!m_project)
        return result;
    result.reserve(m_project->assets.size());
    const NamingSelectionFilter filter { m_namingAll, m_namingRating, m_namingColor, m_namingStatus };
    for (const std::size_t index : pathOrder()) {
        const Asset &asset = m_project->assets[index];
        if (!isTrashed(asset) && filter.includes(asset))
            result.push_back(&asset);
    }
    return result;
}

std::vector<Asset> AppModel::namingAssets() const
{
    const std::vector<const Asset *> scope = namingScope();
    std::vector<Asset> result;
    result.reserve(scope.size());
    for (const Asset *asset : scope)
        result.push_back(*asset);
    return result;
}

NamingSnapshot AppModel::namingSnapshot() const
{
    NamingSnapshot snapshot;
    if (!m_project)
        return snapshot;
    snapshot.hasProject = true;
    snapshot.naming = m_project->template_;
    snapshot.projectName = m_project->name;
    const NamingSelectionFilter filter { m_namingAll, m_namingRating, m_namingColor, m_namingStatus };
    for (const Asset &asset : m_project->assets)
        if (!isTrashed(asset) && filter.includes(asset))
            snapshot.assets.push_back(asset);
    return snapshot;
}

std::vector<Asset> NamingSnapshot::sortedAssets() const
{
    std::vector<Asset> result(assets.cbegin(), assets.cend());
    std::stable_sort(result.begin(), result.end(),
        [](const Asset &a, const Asset &b) { return Text::localizedStandardCompare(a.path, b.path) < 0; });
    return result;
}

std::vector<NamingRow> NamingSnapshot::rows() const
{
    if (!hasProject)
        return {};
    return NamingEngine::preview(sortedAssets(), naming, projectName);
}

std::vector<NamingRow> AppModel::namingRows() const
{
    if (!m_project)
        return {};
    return NamingEngine::preview(namingScope(), m_project->template_, m_project->name, m_namingPreviewCache);
}

qint64 AppModel::reviewedCount() const
{
    if (!m_project)
        return 0;
    return std::count_if(m_project->assets.cbegin(), m_project->assets.cend(), [](const Asset &asset) {
        return !isTrashed(asset)
            && (asset.annotation.status != ReviewStatus::Unreviewed || asset.annotation.humanModified);
    });
}

std::optional<QString> AppModel::lastMoveLog() const
{
    if (!m_project)
        return std::nullopt;
    const QVariant value = m_preferences.value(kLastMoveLogKeyPrefix + m_project->id);
    if (value.typeId() != QMetaType::QString)
        return std::nullopt;
    return value.toString();
}

void AppModel::resetFilters()
{
    setScreeningFilter(ModelText::kScreeningAll);
    setKind(std::nullopt);
    setStatus(std::nullopt);
    setMinimumRating(0);
    setSearch(QString());
    setSourceFilter(std::nullopt);
    setActiveGroupID(std::nullopt);
}

// ---- Saving and the recent work lists ------------------------------------------------------------------

bool AppModel::save(const QString &event)
{
    // With no project open nothing of the user's can be lost: nothing is written, and a record an earlier
    // operation still owes waits for a save that stores a project (or for the quit).
    if (!m_project)
        return true;
    QString failure;
    if (!m_store) {
        failure = kDatabaseUnavailable;
    } else {
        try {
            storeOwedEvents();
            m_store->save(*m_project, event, storedCopy());
        } catch (const std::exception &error) {
            failure = TalvexError::describe(error);
        }
    }
    if (!failure.isEmpty()) {
        m_saveFailed = true;
        setError(kSaveFailedPrefix + failure);
        return false;
    }
    m_saveFailed = false;

    const QString id = m_project->id;
    const auto sameID = [&id](const Project &project) { return project.id == id; };
    std::vector<Project> &list = m_project->archivedAt ? m_removedWork : m_recent;
    std::erase_if(m_project->archivedAt ? m_recent : m_removedWork, sameID);
    // The saved project moves to the front. Its earlier entry is overwritten in place: copying a large
    // project into a fresh list entry on every annotation would cost more than the save itself.
    const auto earlier = std::find_if(list.begin(), list.end(), sameID);
    if (earlier == list.end()) {
        list.insert(list.begin(), *m_project);
    } else {
        refreshEntry(*earlier, *m_project);
        std::rotate(list.begin(), earlier, std::next(earlier));
        list.erase(std::remove_if(std::next(list.begin()), list.end(), sameID), list.end());
    }
    Q_EMIT recentChanged();
    Q_EMIT removedWorkChanged();
    m_preferences.setValue(kLastProjectKey, id);
    // A record an earlier operation left unsaved for another project is stored now as well.
    storePendingRecord();
    return true;
}

const Project *AppModel::storedCopy() const
{
    // The listing and every save leave the list entry equal to what the database holds; only a record that
    // could not be stored leaves changes in it that the database lacks.
    const QString &id = m_project->id;
    if (std::any_of(m_pendingRecords.cbegin(), m_pendingRecords.cend(),
            [&id](const PendingRecord &record) { return record.project.id == id; }))
        return nullptr;
    for (const std::vector<Project> *list : { &m_recent, &m_removedWork })
        for (const Project &entry : *list)
            if (entry.id == id)
                return &entry;
    return nullptr;
}

void AppModel::reloadLists()
{
    setRecent(m_store->readableProjects(false).projects);
    std::vector<Project> removed;
    for (Project &project : m_store->readableProjects(true).projects)
        if (project.archivedAt)
            removed.push_back(std::move(project));
    setRemovedWork(removed);
}

bool AppModel::removeRecentWork(const QSet<QString> &chosen)
{
    // A copy: the caller may hand over a selection of its own that the reloaded lists empty before it is counted.
    const QSet<QString> ids = chosen;
    if (ids.isEmpty() || !m_store || refuseWhileBusy())
        return false;
    const bool closesOpen = m_project && ids.contains(m_project->id);
    if (closesOpen && !save(u"before_remove_recent"_s))
        return false;
    try {
        m_store->setArchived(ids, true);
        reloadLists();
    } catch (const std::exception &failure) {
        setError(TalvexError::describe(failure));
        return false;
    }
    if (closesOpen) {
        exitPhotoFullscreen();
        setProject(std::nullopt);
        setSelectedIDs({});
        setHistory({});
        setRedoHistory({});
        resetFilters();
        m_preferences.remove(kLastProjectKey);
        setPage(WorkspacePage::Projects);
    }
    setMessage(u"已从最近工作移除 "_s + QString::number(ids.size()) + u" 条记录，素材与标注保留，可恢复。"_s);
    return true;
}

bool AppModel::restoreRecentWork(const QSet<QString> &ids)
{
    if (ids.isEmpty() || !m_store || refuseWhileBusy())
        return false;
    try {
        m_store->setArchived(ids, false);
        reloadLists();
    } catch (const std::exception &failure) {
        setError(TalvexError::describe(failure));
        return false;
    }
    setMessage(u"已恢复所选最近工作记录。"_s);
    return true;
}

AppModel::QuitReadiness AppModel::prepareToQuit()
{
    if (m_busy || m_importWaiting) {
        setError(kQuitWhileBusy);
        return QuitReadiness::Busy;
    }
    const bool earlierSaveFailed = m_saveFailed;
    const bool stored = m_project ? save(u"close"_s) : storePendingRecord();
    if (stored || !earlierSaveFailed)
        return QuitReadiness::Ready;
    return QuitReadiness::Unsaved;
}

void AppModel::releaseForExit()
{
    m_stop->store(true);
    if (m_screeningCancellation)
        m_screeningCancellation->cancel();
    m_store.reset();
    m_lock.reset();
}

// ---- Annotation with undo and redo ---------------------------------------------------------------------

QSet<QString> AppModel::annotationTargets() const
{
    if (!m_selectedIDs.isEmpty())
        return m_selectedIDs;
    // With no current asset the only target is the empty text, which matches no asset.
    return { m_project && m_project->selectedID ? *m_project->selectedID : QString() };
}

Asset *AppModel::findAsset(const QString &id)
{
    if (!m_project)
        return nullptr;
    for (Asset &asset : m_project->assets)
        if (asset.id == id)
            return &asset;
    return nullptr;
}

bool AppModel::annotate(const std::function<void(Annotation &)> &edit) { return annotateAndQueue(edit, {}, {}, false); }

bool AppModel::annotateAndQueue(const std::function<void(Annotation &)> &edit, const QSet<QString> &alsoRate,
    const QSet<QString> &alsoTag, bool clearAll)
{
    if (!m_project)
        return false;
    const QSet<QString> targetIDs = annotationTargets();
    const TargetSet targets(targetIDs);
    UndoSnapshot snapshot;
    std::vector<std::size_t> positions;
    for (Asset &asset : m_project->assets) {
        if (!targets.contains(asset.id))
            continue;
        positions.push_back(std::size_t(&asset - m_project->assets.data()));
        snapshot.emplace_back(asset.id, asset.annotation);
        edit(asset.annotation);
        asset.annotation.humanModified = true;
    }
    if (snapshot.empty())
        return false;

    const UndoStack previousHistory = m_history;
    const UndoStack previousRedo = m_redoHistory;
    const bool previouslyFailed = m_saveFailed;
    UndoStack history = m_history;
    history.push_back(snapshot);
    if (history.size() > kHistoryLimit)
        history.erase(history.begin());
    setHistory(history);
    setRedoHistory({});
    Q_EMIT projectChanged();

    QSet<QString> ratingIDs = alsoRate;
    QSet<QString> colorIDs = alsoTag;
    for (std::size_t i = 0; i < snapshot.size(); ++i) {
        const auto &[id, previous] = snapshot[i];
        const Asset *asset = assetWithID(*m_project, id, positions[i]);
        if (!asset || isTrashed(*asset))
            continue;
        if (asset->annotation.rating != previous.rating)
            ratingIDs.insert(id);
        if (asset->annotation.color != previous.color)
            colorIDs.insert(id);
    }
    // The jobs reach the disk before the edit does: cut off in between, the next start refreshes the jobs from
    // the stored project and writes what the file already holds, where the other order leaves a stored edit
    // that no job will ever write.
    QueuedWriteBack queued;
    queued.ratingsStored = queueRatings(ratingIDs, &queued);
    queued.tagsStored = queueFinderTags(colorIDs, clearAll, false, &queued);

    if (!save(u"human_annotation"_s)) {
        takeBackWriteBack(queued);
        takeBackAnnotations(snapshot, previousHistory, previousRedo, previouslyFailed);
        return false;
    }
    startWriteBack(queued);
    return true;
}

void AppModel::rateSelected(qint64 rating)
{
    if (rating < 0 || rating > 5)
        return;
    const auto edit = [rating](Annotation &annotation) { annotation.rating = rating; };
    const QSet<QString> targetIDs = annotationTargets();
    const TargetSet targets(targetIDs);
    const std::vector<Asset> none;
    for (const Asset &asset : m_project ? m_project->assets : none) {
        if (!isTrashed(asset) && targets.contains(asset.id) && asset.annotation.rating != rating) {
            annotate(edit);
            return;
        }
    }
    // Pressing the same rating again re-queues the write of every target.
    annotateAndQueue(edit, targetIDs, {}, false);
}

void AppModel::setSelectedColor(ColorLabel color, bool clearAll)
{
    // Every target gets one job carrying this clear-all flag, also when its colour did not change.
    annotateAndQueue([color](Annotation &annotation) { annotation.color = color; }, {}, annotationTargets(), clearAll);
}

void AppModel::takeBackAnnotations(
    const UndoSnapshot &replaced, const UndoStack &history, const UndoStack &redo, bool saveFailed)
{
    // A change left in memory would be stored by some later save without its write-back ever being queued, so
    // the file and the database would disagree: the change is taken back instead.
    for (const auto &[id, annotation] : replaced)
        if (Asset *asset = findAsset(id))
            asset->annotation = annotation;
    setHistory(history);
    setRedoHistory(redo);
    m_saveFailed = saveFailed;
    Q_EMIT projectChanged();
    setError(m_error.value_or(QString()) + u"\n"_s + kAnnotationRolledBack);
}

void AppModel::undo() { applySnapshot(true); }

void AppModel::redo() { applySnapshot(false); }

void AppModel::applySnapshot(bool fromHistory)
{
    // Without an open project nothing is taken off the stack: the snapshot would be lost for nothing.
    if (!m_project)
        return;
    UndoStack source = fromHistory ? m_history : m_redoHistory;
    if (source.empty())
        return;
    const UndoSnapshot snapshot = std::move(source.back());
    source.pop_back();

    UndoSnapshot inverse;
    QSet<QString> ratingIDs;
    QSet<QString> tagIDs;
    for (const auto &[id, previous] : snapshot) {
        Asset *asset = findAsset(id);
        if (!asset)
            continue;
        const Annotation &current = asset->annotation;
        if (current.rating != previous.rating)
            ratingIDs.insert(id);
        if (current.color != previous.color || current.finderTags != previous.finderTags)
            tagIDs.insert(id);
        inverse.emplace_back(id, current);
        asset->annotation = previous;
    }

    const UndoStack previousHistory = m_history;
    const UndoStack previousRedo = m_redoHistory;
    const bool previouslyFailed = m_saveFailed;
    UndoStack target = fromHistory ? m_redoHistory : m_history;
    target.push_back(inverse);
    // The limit holds for every push onto the undo history, redo's included.
    if (!fromHistory && target.size() > kHistoryLimit)
        target.erase(target.begin());
    if (fromHistory) {
        setHistory(source);
        setRedoHistory(target);
    } else {
        setRedoHistory(source);
        setHistory(target);
    }
    Q_EMIT projectChanged();

    // Queued before the save, as an edit's jobs are (see annotate).
    QueuedWriteBack queued;
    queued.ratingsStored = queueRatings(ratingIDs, &queued);
    queued.tagsStored = queueFinderTags(tagIDs, false, true, &queued);
    if (!save(fromHistory ? u"undo"_s : u"redo"_s)) {
        takeBackWriteBack(queued);
        takeBackAnnotations(inverse, previousHistory, previousRedo, previouslyFailed);
        return;
    }
    startWriteBack(queued);
}

// ---- Navigation, selection and the photo review --------------------------------------------------------

void AppModel::step(qint64 delta)
{
    std::vector<Asset> list = filtered();
    if (m_photoFullscreen)
        std::erase_if(list, [](const Asset &asset) { return asset.kind != MediaKind::Photo; });
    if (list.empty())
        return;
    qint64 position = 0;
    if (m_project && m_project->selectedID) {
        const auto current = std::find_if(
            list.cbegin(), list.cend(), [this](const Asset &asset) { return asset.id == *m_project->selectedID; });
        if (current != list.cend())
            position = current - list.cbegin();
    }
    const qint64 index = std::clamp<qint64>(position + delta, 0, qint64(list.size()) - 1);
    select(list[std::size_t(index)].id, false);
}

void AppModel::chooseImport(ImportKind kind, bool appendToCurrent)
{
    if (!m_platform || refuseWhileBusy())
        return;
    OpenPanelOptions options;
    options.chooseFolders = kind != ImportKind::Files;
    options.chooseFiles = kind != ImportKind::Folder;
    options.multipleSelection = true;
    options.prompt = appendToCurrent ? u"追加素材"_s : u"开始甄选"_s;
    options.message = appendToCurrent
        ? u"将素材加入目前工作项目，保持当前名称与标注。"_s
        : u"直接导入即可开始；文件夹名称自动用作工作项目名称，单独文件默认为未命名工作项目。"_s;
    if (const std::optional<QList<QUrl>> urls = m_platform->runOpenPanel(options))
        importWhenIdle(*urls, appendToCurrent);
}

void AppModel::importWhenIdle(const QList<QUrl> &urls, bool appendToCurrent)
{
    // The choice was asked for while the model was idle; a write-back worker that took `busy` while the panel was
    // open does not throw it away: it waits, as the workers themselves do, and starts once `busy` clears.
    m_importWaiting = m_busy;
    if (!m_busy) {
        importURLs(urls, appendToCurrent);
        return;
    }
    QTimer::singleShot(
        m_writeBackTimings.busyPoll, this, [this, urls, appendToCurrent] { importWhenIdle(urls, appendToCurrent); });
}

void AppModel::togglePhotoFullscreen()
{
    if (m_photoFullscreen) {
        exitPhotoFullscreen();
        return;
    }
    const std::optional<Asset> current = selected();
    if (!current || current->kind != MediaKind::Photo) {
        setError(kNoPhotoSelected);
        return;
    }
    if (!m_platform)
        return;
    std::shared_ptr<PlatformWindow> window = m_platform->mainWindow();
    if (!window)
        window = m_platform->keyWindow();
    if (!window) {
        for (const std::shared_ptr<PlatformWindow> &candidate : m_platform->windows()) {
            if (candidate && candidate->isVisible() && candidate->canBecomeMain() && !candidate->isSheet()) {
                window = candidate;
                break;
            }
        }
    }
    if (!window || window->isSheet())
        return;
    setSelectedIDs({ current->id });
    m_photoPreviewWindow = window;
    m_windowWasFullscreen = window->isFullScreen();
    setPhotoFullscreen(true);
    if (!m_windowWasFullscreen)
        window->toggleFullScreen();
}

void AppModel::exitPhotoFullscreen()
{
    setPhotoFullscreen(false);
    if (const std::shared_ptr<PlatformWindow> window = m_photoPreviewWindow.lock()) {
        if (!m_windowWasFullscreen && window->isFullScreen())
            window->toggleFullScreen();
    }
    m_photoPreviewWindow.reset();
}

void AppModel::open(const Project &project)
{
    if (refuseWhileBusy())
        return;
    setProject(project);
    resetFilters();
    setHistory({});
    setRedoHistory({});
    setSelectedIDs({});
    setNamingAll(false);
    setNamingRating(std::nullopt);
    setNamingColor(std::nullopt);
    setNamingStatus(std::nullopt);
    setPage(WorkspacePage::Workbench);
    m_preferences.setValue(kLastProjectKey, project.id);
    prepareStoredForm();
}

void AppModel::prepareStoredForm()
{
    if (!m_store || !m_project)
        return;
    auto prepared = std::make_shared<QPromise<void>>();
    prepared->start();
    m_storedFormPreparation = prepared->future();
    // Not before the window has shown the project: the forms take memory and a core its first frame needs more.
    QTimer::singleShot(kStoredFormDelayMs, this, [this, projectID = m_project->id, prepared] {
        if (!m_store || !m_project || m_project->id != projectID) {
            prepared->finish();
            return;
        }
        auto work = [project = *m_project, stop = m_stop] { return ProjectStore::prepare(project, *stop); };
        Background::deliver(this, Background::run(m_pool, std::move(work)),
            [this, projectID, prepared](Background::Outcome<std::shared_ptr<ProjectStore::Prepared>> outcome) {
                // An encoding that fails is left to the save, which reports it.
                if (outcome.value && m_store && m_project && m_project->id == projectID)
                    m_store->adopt(std::move(*outcome.value));
                prepared->finish();
            });
    });
}

void AppModel::storeSelected(const QString &id)
{
    m_preferences.setValue(kSelectedKeyPrefix + (m_project ? m_project->id : QString()), id);
}

void AppModel::select(const QString &id, bool extend)
{
    editProject([&id](Project &project) { project.selectedID = id; });
    m_selectionAnchor = id;
    QSet<QString> selection = m_selectedIDs;
    if (!extend)
        selection = { id };
    else if (selection.contains(id))
        selection.remove(id);
    else
        selection.insert(id);
    setSelectedIDs(selection);
    storeSelected(id);
}

bool AppModel::isVisible(const QString &id, const std::vector<Asset> &visible) const
{
    return std::any_of(visible.cbegin(), visible.cend(), [&id](const Asset &asset) { return asset.id == id; });
}

void AppModel::selectFilmstrip(const QString &id, bool extending, bool range)
{
    const std::vector<Asset> visible = filtered();
    if (!isVisible(id, visible))
        return;
    if (!range) {
        select(id, extending);
        return;
    }
    std::optional<QString> anchor = m_selectionAnchor;
    if (!anchor && m_project)
        anchor = m_project->selectedID;
    if (!anchor || !isVisible(*anchor, visible)) {
        select(id, extending);
        return;
    }
    const auto position = [&visible](const QString &wanted) {
        return std::find_if(visible.cbegin(), visible.cend(), [&wanted](const Asset &asset) {
            return asset.id == wanted;
        }) - visible.cbegin();
    };
    const auto anchorPosition = position(*anchor);
    const auto clickedPosition = position(id);
    const auto low = std::min(anchorPosition, clickedPosition);
    const auto high = std::max(anchorPosition, clickedPosition);
    QSet<QString> selection = extending ? m_selectedIDs : QSet<QString>();
    for (auto i = low; i <= high; ++i)
        selection.insert(visible[std::size_t(i)].id);
    setSelectedIDs(selection);
    editProject([&id](Project &project) { project.selectedID = id; });
    storeSelected(id);
}

void AppModel::selectAllVisible()
{
    const std::vector<Asset> visible = filtered();
    if (visible.empty()) {
        setSelectedIDs({});
        return;
    }
    const bool currentVisible = m_project && m_project->selectedID && isVisible(*m_project->selectedID, visible);
    if (!currentVisible)
        select(visible.front().id, false);
    QSet<QString> all;
    for (const Asset &asset : visible)
        all.insert(asset.id);
    setSelectedIDs(all);
}

std::vector<Asset> AppModel::contextSelection(const QString &id) const
{
    const std::vector<Asset> visible = filtered();
    if (!isVisible(id, visible))
        return {};
    if (m_selectedIDs.contains(id))
        return selectedVisibleAssets();
    std::vector<Asset> result;
    for (const Asset &asset : visible)
        if (asset.id == id)
            result.push_back(asset);
    return result;
}

void AppModel::openPhotoFullscreen(const QString &id)
{
    if (refuseWhileBusy())
        return;
    const std::vector<Asset> current = assets();
    const auto asset
        = std::find_if(current.cbegin(), current.cend(), [&id](const Asset &candidate) { return candidate.id == id; });
    if (asset == current.cend() || asset->kind != MediaKind::Photo)
        return;
    if (!isVisible(id, filtered()))
        resetFilters();
    select(id, false);
    if (!m_photoFullscreen)
        togglePhotoFullscreen();
}

void AppModel::nativePhotoFullscreenEnded(const std::shared_ptr<PlatformWindow> &window)
{
    const std::shared_ptr<PlatformWindow> remembered = m_photoPreviewWindow.lock();
    if (!m_photoFullscreen || !remembered || remembered.get() != window.get())
        return;
    setPhotoFullscreen(false);
    m_photoPreviewWindow.reset();
}

void AppModel::openSimilarGroup(const PhotoGroup &group)
{
    if (m_screeningFilter != u"重复"_s || group.kind != PhotoGroupKind::Similar || m_activeGroupID)
        return;
    const std::vector<Asset> visible = filtered();
    for (const QString &member : group.assetIDs) {
        if (isVisible(member, visible)) {
            setActiveGroupID(group.id);
            select(member, false);
            return;
        }
    }
}

void AppModel::useGroup(const PhotoGroup &group)
{
    resetFilters();
    setActiveGroupID(group.id);
    setKind(MediaCategory::Photo);
    setPage(WorkspacePage::Workbench);
    if (!group.assetIDs.isEmpty())
        select(group.assetIDs.front(), false);
    setComparison(std::clamp<qint64>(group.assetIDs.size(), 2, 4));
}

std::optional<LinkedViewportState> AppModel::savedInspection() const
{
    if (!m_project)
        return std::nullopt;
    const std::optional<QByteArray> data = storedData(m_preferences, kInspectionKeyPrefix + m_project->id);
    if (!data)
        return std::nullopt;
    try {
        const LinkedViewportState state = linkedViewportStateFromJson(Json::parse(*data));
        if (state.valid())
            return state;
    } catch (const TalvexError &) {
    }
    return std::nullopt;
}

void AppModel::rememberInspection(const LinkedViewportState &state)
{
    if (!state.valid() || !m_project)
        return;
    try {
        m_preferences.setValue(kInspectionKeyPrefix + m_project->id, Json::compact(toJson(state)));
    } catch (const TalvexError &) {
    }
}

// ---- Video segments ------------------------------------------------------------------------------------

void AppModel::addSegment(const QString &assetID, double start, double end)
{
    Asset *asset = findAsset(assetID);
    bool durationRead = false;
    const double duration = asset ? asset->metadata.value(u"duration"_s).toDouble(&durationRead) : 0;
    const bool accepted = durationRead && std::isfinite(duration) && std::isfinite(start) && std::isfinite(end)
        && 0 <= start && start < end && end <= duration;
    if (!accepted) {
        setError(kSegmentRefused);
        return;
    }
    VideoSegment segment;
    segment.id = newIdentifier();
    segment.title = u"选段 "_s + QString::number(asset->segments.size() + 1);
    segment.startTicks = ticks(start);
    segment.endTicks = ticks(end);
    segment.timeScale = kSegmentTimeScale;
    asset->segments.push_back(segment);
    Q_EMIT projectChanged();
    save(u"video_segment"_s);
}

void AppModel::updateSegment(const QString &assetID, const VideoSegment &segment)
{
    Asset *asset = findAsset(assetID);
    if (!asset)
        return;
    const auto existing = std::find_if(asset->segments.begin(), asset->segments.end(),
        [&segment](const VideoSegment &candidate) { return candidate.id == segment.id; });
    if (existing == asset->segments.end())
        return;
    *existing = segment;
    Q_EMIT projectChanged();
    save(u"segment_annotation"_s);
}

void AppModel::removeSegment(const QString &assetID, const QString &segmentID)
{
    Asset *asset = findAsset(assetID);
    if (!asset)
        return;
    std::erase_if(asset->segments, [&segmentID](const VideoSegment &segment) { return segment.id == segmentID; });
    Q_EMIT projectChanged();
    save(u"remove_segment"_s);
}

// ---- Import, file operations, naming templates and delivery ---------------------------------------------

namespace
{

const QString kIndexing = u"正在索引素材…"_s;
const QString kNothingFound = u"未找到支持的照片、视频、音乐或文档，目前工作保持不变。"_s;
const QString kSwitchRefused = u"目前标注未能保存，已停止切换工作项目。"_s;
const QString kDropWhileBusy = u"素材任务仍在运行，拖入的文件未导入；请完成后重新拖入。"_s;
const QString kRecordNotSaved = u"工作项目记录未能保存，将在下次成功保存或退出时再次保存。"_s;
const QString kFileOperationsFolder = u"FileOperations"_s;
const QString kLightroomMoveRefused = u"Lightroom 项目禁止外部移动。"_s;
const QString kLibraryLocked = u"模板库读取失败，禁止覆盖原文件。请先备份并修复模板库。"_s;
const QString kTemplateTooLarge = u"模板文件超过1MB上限。"_s;
const QString kNoDeliveryRows = u"当前交付集合为空，请先保留或精选素材。"_s;
constexpr qint64 kTemplateFileLimit = 1048576;
// Milliseconds between two progress reports of the metadata reading (about one frame at 60 Hz).
constexpr qint64 kReportInterval = 16;

QString counter(qint64 done, qint64 total) { return QString::number(done) + u" / "_s + QString::number(total); }

// Supported files left out because their names are not valid UTF-8; empty when there were none.
QString unencodableText(qint64 count)
{
    if (count == 0)
        return {};
    return u"另有 "_s + QString::number(count)
        + u" 件文件的名称不是有效的 UTF-8 编码，无法记入工作项目，已跳过；请重命名后再导入。"_s;
}

double fraction(qint64 done, qint64 total) { return total > 0 ? double(done) / double(total) : 1.0; }

// Freshly read assets go to the encoder in batches of this many.
constexpr std::size_t kEncodeBatch = 64;

// The stored forms of freshly read assets, made beside the reading so that the save ending the import only
// splices them in. An asset whose form cannot be made is left out: the save then encodes it itself and
// reports the failure as its own.
std::vector<ProjectStore::EncodedAsset> encodeForStore(std::vector<Asset> assets)
{
    std::vector<ProjectStore::EncodedAsset> encoded;
    encoded.reserve(assets.size());
    for (Asset &asset : assets) {
        try {
            QByteArray bytes = ProjectStore::encodeAsset(asset);
            encoded.push_back({ std::move(asset), std::move(bytes) });
        } catch (...) {
            continue;
        }
    }
    return encoded;
}

// The folder part of a path: the path with its last component removed.
QString folderOf(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(u'/');
    return slash > 0 ? path.left(slash) : u"/"_s;
}

// The canonical source path of many files, each parent folder resolved through its links only once: an
// import compares thousands of files that share a handful of folders.
class CanonicalSources
{
public:
    QString operator()(const QString &path)
    {
        const QString standard = Path::standardized(path);
        if (standard == u"/"_s)
            return standard;
        const QString parent = Path::parent(standard);
        auto resolved = m_parents.constFind(parent);
        if (resolved == m_parents.cend())
            resolved = m_parents.insert(parent, realPath(parent).value_or(parent));
        return Path::join(*resolved, Path::fileName(standard));
    }

private:
    QHash<QString, QString> m_parents;
};

void appendRoot(Project &project, const QString &root)
{
    if (!project.roots.contains(root))
        project.roots.append(root);
}

// The assets whose files the run moved, with their new paths: every asset whose canonical path is the source of a
// moved record (partners moved along with a chosen file are assets too when the project indexed them).
template <typename Assets>
std::vector<std::pair<QString, QString>> movedAssetsOf(const OrganizerResult &result, const Assets &assets)
{
    QHash<QString, QString> moved;
    for (const OrganizerRecord &record : result.records)
        if (FileOrganizer::moved(record))
            moved.insert(record.item.source, record.item.target);
    std::vector<std::pair<QString, QString>> found;
    if (moved.isEmpty())
        return found;
    CanonicalSources canonical;
    for (const auto &asset : assets) {
        const auto target = moved.constFind(canonical(asset.path));
        if (target != moved.cend())
            found.emplace_back(asset.id, *target);
    }
    return found;
}

// Gives the moved assets their new paths and adds each new folder to the roots.
void applyMovedPaths(Project &project, const std::vector<std::pair<QString, QString>> &movedAssets)
{
    QHash<QString, QString> paths;
    for (const auto &[id, path] : movedAssets)
        paths.insert(id, path);
    for (Asset &asset : project.assets) {
        const auto target = paths.constFind(asset.id);
        if (target == paths.cend())
            continue;
        asset.path = *target;
        appendRoot(project, folderOf(*target));
    }
}

} // namespace

// What the import finds before any project is touched.
struct AppModel::ImportDiscovery {
    QStringList found;
    // Supported files whose names are not valid UTF-8, left out.
    qint64 unencodable = 0;
    WorkspaceImportSelection selection;
    // The folder each chosen item adds to the roots, in the order chosen.
    QStringList roots;
};

// An asset of the receiving project as the background reading sees it.
struct AppModel::IndexedAsset {
    QString id;
    QString path;
    bool trashed = false;
};

// What the background reading hands back: assets found again (to leave the trash and take fresh file
// facts), and the new assets in the order read.
struct AppModel::ImportReading {
    qint64 foundCount = 0;
    qint64 newCount = 0;
    // Carried from the discovery for the summary.
    qint64 unencodable = 0;
    std::vector<std::pair<QString, std::optional<Asset>>> refreshed;
    std::vector<Asset> imported;
    // The stored forms of the imported assets, for the save.
    std::vector<ProjectStore::EncodedAsset> encoded;
};

AppModel::ImportReading AppModel::readImport(const QStringList &found, const std::vector<IndexedAsset> &indexed,
    const OperationContext &context, QThreadPool &encoders)
{
    // Both sides compare in their canonical form, so a folder reached through a symbolic link is recognised.
    CanonicalSources canonical;
    QStringList canonicalFound;
    canonicalFound.reserve(found.size());
    for (const QString &path : found)
        canonicalFound << canonical(path);
    const QSet<QString> sources(canonicalFound.cbegin(), canonicalFound.cend());
    QSet<QString> indexedPaths;
    std::vector<IndexedAsset> refreshing;
    for (const IndexedAsset &asset : indexed) {
        const QString path = canonical(asset.path);
        indexedPaths.insert(path);
        if (asset.trashed && sources.contains(path))
            refreshing.push_back(asset);
    }
    QStringList toRead;
    for (qsizetype index = 0; index < found.size(); ++index)
        if (!indexedPaths.contains(canonicalFound[index]))
            toRead << found[index];

    ImportReading reading;
    reading.foundCount = found.size();
    reading.newCount = toRead.size();
    const qint64 total = qint64(toRead.size() + refreshing.size());
    qint64 done = 0;
    // After every file, but no more often than the screen can show: a folder of small cached photos reads
    // thousands of files a second, and a report for each would cost the main thread more than the reading.
    QElapsedTimer sinceReport;
    const auto step = [&] {
        ++done;
        if (done > 1 && done < total && sinceReport.isValid() && sinceReport.elapsed() < kReportInterval)
            return;
        sinceReport.start();
        context.progress(fraction(done, total), u"读取元数据 "_s + counter(done, total));
    };
    // While the next file is read, the assets read so far are encoded for the save on another thread.
    std::vector<QFuture<std::vector<ProjectStore::EncodedAsset>>> encoding;
    std::vector<Asset> batch;
    const auto encodeBatch = [&encoding, &batch, &encoders] {
        if (!batch.empty())
            encoding.push_back(QtConcurrent::run(&encoders, encodeForStore, std::exchange(batch, {})));
    };
    // One file at a time: network volumes and slow disks are read in order, never all at once.
    for (const QString &path : toRead) {
        if (context.stopped())
            return reading;
        if (std::optional<Asset> asset = MediaReader::read(path)) {
            batch.push_back(*asset);
            if (batch.size() == kEncodeBatch)
                encodeBatch();
            reading.imported.push_back(std::move(*asset));
        }
        step();
    }
    encodeBatch();
    for (const IndexedAsset &asset : refreshing) {
        if (context.stopped())
            return reading;
        reading.refreshed.emplace_back(asset.id, MediaReader::read(asset.path));
        step();
    }
    reading.encoded.reserve(reading.imported.size());
    for (QFuture<std::vector<ProjectStore::EncodedAsset>> &future : encoding)
        for (ProjectStore::EncodedAsset &item : future.takeResult())
            reading.encoded.push_back(std::move(item));
    return reading;
}

// What a file operation hands back: the organizer's result and the new path of every asset that moved, or the
// organizer's refusal, given before it touched any file.
struct AppModel::OrganizeOutcome {
    OrganizerResult result;
    std::vector<std::pair<QString, QString>> movedAssets;
    std::optional<QString> refusal;
};

namespace
{
QString failureText(const std::optional<QString> &error) { return error.value_or(QString()); }
} // namespace

void AppModel::importURLs(const QList<QUrl> &urls, bool appendToCurrent)
{
    if (m_busy || urls.isEmpty())
        return;
    QStringList chosen;
    for (const QUrl &url : urls)
        if (url.isLocalFile())
            chosen << QDir::cleanPath(url.toLocalFile());
    if (chosen.isEmpty())
        return;
    if (m_photoFullscreen)
        exitPhotoFullscreen();

    const bool started = runOperation<ImportDiscovery>(
        kIndexing,
        [chosen](const OperationContext &) {
            ImportDiscovery discovery;
            const MediaReader::Discovery found = MediaReader::paths(chosen);
            discovery.found = found.paths;
            discovery.unencodable = found.skippedUnencodable;
            if (discovery.found.isEmpty())
                throw TalvexError(kNothingFound + unencodableText(discovery.unencodable));
            discovery.selection = WorkspaceImportSelection::make(chosen);
            for (const QString &path : chosen)
                discovery.roots << (QFileInfo(path).isDir() ? path : folderOf(path));
            return discovery;
        },
        [this, appendToCurrent](ImportDiscovery discovery) { return receiveImport(discovery, appendToCurrent); });
    if (started)
        setPage(WorkspacePage::Workbench);
}

void AppModel::importDroppedFiles(const QList<QUrl> &urls)
{
    // Dropped while another task holds the model, the files are refused as every such request is, but never
    // silently: the user is told to drop them again.
    if (m_busy && !urls.isEmpty()) {
        setError(kDropWhileBusy);
        return;
    }
    importURLs(urls, false);
}

QString AppModel::receiveImport(const ImportDiscovery &discovery, bool appendToCurrent)
{
    if (!appendToCurrent || !m_project) {
        if (!save(u"before_import_switch"_s))
            throw TalvexError(kSwitchRefused);
        std::optional<Project> receiving;
        for (const std::vector<Project> *list : { &m_recent, &m_removedWork }) {
            const auto match = std::find_if(list->cbegin(), list->cend(),
                [&discovery](const Project &project) { return discovery.selection.matches(project); });
            if (match != list->cend()) {
                receiving = *match;
                break;
            }
        }
        if (!receiving) {
            receiving.emplace();
            receiving->name = discovery.selection.name;
        }
        setProject(receiving);
        editProject([&discovery](Project &project) {
            project.archivedAt.reset();
            project.importSourcePaths = discovery.selection.paths;
        });
        resetFilters();
        setHistory({});
        setRedoHistory({});
        setSelectedIDs({});
        setNamingAll(false);
        setNamingRating(std::nullopt);
        setNamingColor(std::nullopt);
        setNamingStatus(std::nullopt);
        setComparison(1);
    }

    std::vector<IndexedAsset> indexed;
    indexed.reserve(m_project->assets.size());
    for (const Asset &asset : m_project->assets)
        indexed.push_back({ asset.id, asset.path, isTrashed(asset) });
    continueOperation<ImportReading>(
        [found = discovery.found, unencodable = discovery.unencodable, indexed = std::move(indexed), pool = &m_pool](
            const OperationContext &context) {
            ImportReading reading = readImport(found, indexed, context, *pool);
            reading.unencodable = unencodable;
            return reading;
        },
        [this, projectID = m_project->id, roots = discovery.roots](
            ImportReading reading) { return finishImport(projectID, roots, std::move(reading)); });
    return {};
}

QString AppModel::finishImport(const QString &projectID, const QStringList &roots, ImportReading reading)
{
    // The open project cannot change while the import holds busy; the check keeps a stray result harmless.
    if (!m_project || m_project->id != projectID)
        return {};
    const qint64 added = qint64(reading.imported.size());
    editProject([&reading, &roots](Project &project) {
        for (auto &[id, fresh] : reading.refreshed) {
            const auto asset = std::find_if(
                project.assets.begin(), project.assets.end(), [&id](const Asset &item) { return item.id == id; });
            if (asset == project.assets.end())
                continue;
            asset->trashedAt.reset();
            asset->trashPath.reset();
            // The file found again may not be the one that went to the trash: its facts are read afresh, while
            // the user's annotation and segments stay.
            if (fresh) {
                asset->size = fresh->size;
                asset->metadata = std::move(fresh->metadata);
                asset->issue = std::move(fresh->issue);
            }
        }
        for (Asset &asset : reading.imported)
            project.assets.push_back(std::move(asset));
        for (const QString &root : roots)
            appendRoot(project, root);
    });
    if (!m_project->selectedID && added > 0)
        select(m_project->assets[m_project->assets.size() - std::size_t(added)].id, false);

    const QString summary = u"已加入 "_s + QString::number(added) + u" 件素材；跳过 "_s
        + QString::number(reading.foundCount - reading.newCount) + u" 件已索引文件。"_s
        + unencodableText(reading.unencodable);
    // The grouping's message follows the summary at once: files left out must also be seen until dismissed.
    if (reading.unencodable > 0)
        setError(unencodableText(reading.unencodable));
    // The suggestions are computed in the background while the save runs; their result comes back through the
    // event loop, so it is applied after the import has been stored and reported.
    rebuildGroupsAfterImport();
    if (m_store)
        m_store->offerEncoded(projectID, std::move(reading.encoded));
    return save(u"import"_s) ? summary : operationSaveFailed(summary, u"import"_s);
}

void AppModel::rebuildGroupsAfterImport()
{
    // Every import ends by rebuilding the photo group suggestions from the assets it leaves.
    rebuildPhotoGroups();
}

// ---- Saving again what an operation could not store ----

QString AppModel::operationSaveFailed(const QString &summary, const QString &event)
{
    holdPendingRecord(event);
    return summary + kRecordNotSaved;
}

void AppModel::holdPendingRecord(const QString &event)
{
    if (!m_project)
        return;
    const auto record = std::find_if(m_pendingRecords.begin(), m_pendingRecords.end(),
        [this](const PendingRecord &item) { return item.project.id == m_project->id; });
    if (record == m_pendingRecords.end()) {
        m_pendingRecords.push_back({ *m_project, { event } });
        return;
    }
    record->project = *m_project;
    record->events << event;
}

void AppModel::keepPendingRecord(const std::optional<Project> &next)
{
    if (!m_project || (next && next->id == m_project->id))
        return;
    const auto record = std::find_if(m_pendingRecords.begin(), m_pendingRecords.end(),
        [this](const PendingRecord &item) { return item.project.id == m_project->id; });
    if (record == m_pendingRecords.end())
        return;
    // The project is left with changes the database lacks: the record and the list entries keep them, so
    // reopening shows the files where they are and the next save stores them.
    record->project = *m_project;
    for (std::vector<Project> *list : { &m_recent, &m_removedWork })
        for (Project &entry : *list)
            if (entry.id == m_project->id)
                entry = *m_project;
    Q_EMIT recentChanged();
    Q_EMIT removedWorkChanged();
}

void AppModel::storeOwedEvents()
{
    const auto record = std::find_if(m_pendingRecords.begin(), m_pendingRecords.end(),
        [this](const PendingRecord &item) { return item.project.id == m_project->id; });
    if (record == m_pendingRecords.end())
        return;
    // The record itself is settled only once the save that follows has succeeded too.
    for (const QString &event : std::as_const(record->events))
        m_store->save(*m_project, event);
}

bool AppModel::storePendingRecord()
{
    // The open project has just been stored: its own record is settled.
    if (m_project)
        std::erase_if(m_pendingRecords, [this](const PendingRecord &item) { return item.project.id == m_project->id; });
    while (!m_pendingRecords.empty()) {
        PendingRecord &record = m_pendingRecords.front();
        // The project may have been removed from or restored to the recent work meanwhile: the lists know.
        Project *listed = nullptr;
        for (std::vector<Project> *list : { &m_recent, &m_removedWork })
            for (Project &entry : *list)
                if (entry.id == record.project.id)
                    listed = &entry;
        if (listed)
            record.project.archivedAt = listed->archivedAt;
        try {
            if (!m_store)
                throw TalvexError(kDatabaseUnavailable);
            for (const QString &event : std::as_const(record.events))
                m_store->save(record.project, event);
        } catch (const std::exception &failure) {
            m_saveFailed = true;
            setError(kSaveFailedPrefix + TalvexError::describe(failure));
            return false;
        }
        if (listed) {
            *listed = record.project;
            Q_EMIT recentChanged();
            Q_EMIT removedWorkChanged();
        }
        m_pendingRecords.erase(m_pendingRecords.begin());
    }
    return true;
}

// ---- Confirmed file operations ----

void AppModel::organize(const OrganizerPlan &plan)
{
    if (refuseWhileBusy() || !m_project || m_project->id != plan.projectID)
        return;
    const QString request = rawValue(plan.request);
    if (!save(u"file_operation_confirmed_"_s + request))
        return;
    if (plan.request == OrganizerRequest::Move && m_project->lightroomImported) {
        setError(kLightroomMoveRefused);
        return;
    }
    const QString name = title(plan.request);
    const QString logDirectory = QDir(m_support).filePath(kFileOperationsFolder);
    std::vector<IndexedAsset> indexed;
    indexed.reserve(m_project->assets.size());
    for (const Asset &asset : m_project->assets)
        indexed.push_back({ asset.id, asset.path, isTrashed(asset) });
    // The journal is known, and the restore offered, before the first file moves: a start after a crash finds
    // them there.
    const QString journal = FileOrganizer::journalPath(logDirectory, plan.id);
    const std::optional<QString> previousMoveLog = lastMoveLog();
    if (plan.request == OrganizerRequest::Move)
        m_preferences.setValue(kLastMoveLogKeyPrefix + plan.projectID, journal);
    rememberOperation(journal, plan.projectID, rawValue(plan.request), previousMoveLog);

    runOperation<OrganizeOutcome>(
        u"正在"_s + name + u"并核验文件…"_s,
        [plan, logDirectory, name, indexed = std::move(indexed)](const OperationContext &context) {
            OrganizeOutcome outcome;
            try {
                outcome.result
                    = FileOrganizer::execute(plan, logDirectory, [&context, &name](qint64 done, qint64 total) {
                          context.progress(fraction(done, total), name + u" "_s + counter(done, total));
                      });
            } catch (const std::exception &failure) {
                outcome.refusal = TalvexError::describe(failure);
                return outcome;
            }
            outcome.movedAssets = movedAssetsOf(outcome.result, indexed);
            return outcome;
        },
        [this, plan, previousMoveLog](
            OrganizeOutcome outcome) { return finishOrganize(plan, outcome, previousMoveLog); });
}

void AppModel::settleMoveLog(OrganizerRequest request, const QString &projectID, const QString &journal, bool moved,
    bool completed, const std::optional<QString> &previousMoveLog)
{
    const QString moveLogKey = kLastMoveLogKeyPrefix + projectID;
    if (moved && request != OrganizerRequest::Restore)
        m_preferences.setValue(moveLogKey, journal);
    else if (request == OrganizerRequest::Move && previousMoveLog)
        m_preferences.setValue(moveLogKey, *previousMoveLog);
    else if (request == OrganizerRequest::Move || (request == OrganizerRequest::Restore && completed))
        m_preferences.remove(moveLogKey);
}

QString AppModel::finishOrganize(
    const OrganizerPlan &plan, const OrganizeOutcome &outcome, const std::optional<QString> &previousMoveLog)
{
    if (outcome.refusal) {
        // Refused before any file was touched: the last move stays the one before.
        settleMoveLog(plan.request, plan.projectID, QString(), false, false, previousMoveLog);
        forgetOperation();
        throw TalvexError(*outcome.refusal);
    }
    const OrganizerResult &result = outcome.result;
    if (m_project && m_project->id == plan.projectID && !outcome.movedAssets.empty())
        editProject([&outcome](Project &project) { applyMovedPaths(project, outcome.movedAssets); });
    settleMoveLog(plan.request, plan.projectID, result.logPath, result.hasMoved(), !result.error, previousMoveLog);

    const QString event = u"file_operation_result_"_s + rawValue(plan.request);
    const bool saved = save(event);
    // A project not stored keeps the run remembered: the start after a crash applies the journal again.
    if (saved)
        forgetOperation();
    const QString saveError = saved ? QString() : failureText(m_error);
    const QString summary = title(plan.request) + u"已完成 "_s
        + counter(result.completedCount(), qint64(plan.items.size())) + u" 件文件；日志已保存。"_s;
    if (result.error) {
        const QString partial = u"部分操作未完成："_s + *result.error + u"\n已完成 "_s
            + QString::number(result.completedCount()) + u" 件；其余停止。日志："_s + result.logPath;
        // Neither text may hide the other: the files stopped part-way and the project record is not stored.
        setError(saved ? partial : saveError + u"\n"_s + partial);
    }
    return saved ? summary : operationSaveFailed(summary, event);
}

// ---- Naming template library ----

bool AppModel::saveReusableTemplate(const QString &name, const std::optional<NamingTemplate> &rule)
{
    std::optional<NamingTemplate> chosen = rule;
    if (!chosen && m_project)
        chosen = m_project->template_;
    if (!chosen)
        return false;
    const QString base = name.trimmed();
    const auto taken = [this](const QString &candidate) {
        const QString folded = candidate.toLower();
        return std::any_of(m_templateLibrary.cbegin(), m_templateLibrary.cend(),
            [&folded](const SavedNamingTemplate &saved) { return saved.name.toLower() == folded; });
    };
    QString unique = base;
    for (qint64 number = 2; taken(unique); ++number)
        unique = base + u" ("_s + QString::number(number) + u")"_s;
    const SavedNamingTemplate entry { uuidText(), unique, *chosen };

    try {
        if (!m_templateLibraryReadable)
            throw TalvexError(kLibraryLocked);
        NamingTemplateFile::validate(entry);
        std::vector<SavedNamingTemplate> library = m_templateLibrary;
        library.push_back(entry);
        const QByteArray bytes = NamingTemplateFile::encodeLibrary(library);
        FileSystem::makeFolders(m_support);
        FileSystem::writeAtomically(QDir(m_support).filePath(kTemplateLibraryFile), bytes, true);
        setTemplateLibrary(library);
    } catch (const std::exception &failure) {
        setError(TalvexError::describe(failure));
        return false;
    }
    setMessage(u"已保存模板："_s + unique + u"，可在其他工作中复用。"_s);
    return true;
}

void AppModel::importNamingTemplate()
{
    if (!m_platform)
        return;
    OpenPanelOptions options;
    options.chooseFolders = false;
    options.chooseFiles = true;
    options.multipleSelection = false;
    options.allowedSuffixes = { u"json"_s };
    options.message = u"导入 Vorniq Talvex 命名模板JSON文件"_s;
    const std::optional<QList<QUrl>> chosen = m_platform->runOpenPanel(options);
    if (!chosen || chosen->isEmpty() || !chosen->front().isLocalFile())
        return;
    const QString path = chosen->front().toLocalFile();

    SavedNamingTemplate imported;
    try {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            throw TalvexError(file.errorString() + u"："_s + path);
        if (file.size() > kTemplateFileLimit)
            throw TalvexError(kTemplateTooLarge);
        // One byte more than the limit is enough for the decoder to refuse a file that grew meanwhile.
        const QByteArray bytes = file.read(kTemplateFileLimit + 1);
        if (file.error() != QFileDevice::NoError)
            throw TalvexError(file.errorString() + u"："_s + path);
        imported = NamingTemplateFile::decode(bytes);
    } catch (const std::exception &failure) {
        setError(TalvexError::describe(failure));
        return;
    }
    if (!saveReusableTemplate(imported.name, imported.template_))
        return;
    editProject([&imported](Project &project) { project.template_ = imported.template_; });
    save(u"naming_template"_s);
}

void AppModel::exportNamingTemplate()
{
    if (!m_project || !m_platform)
        return;
    const SavedNamingTemplate entry { uuidText(), m_project->name.left(80) + u" 命名模板"_s, m_project->template_ };
    QByteArray bytes;
    try {
        bytes = NamingTemplateFile::encode(entry);
    } catch (const std::exception &failure) {
        setError(TalvexError::describe(failure));
        return;
    }
    SavePanelOptions options;
    options.proposedName = u"命名模板.json"_s;
    options.allowedSuffixes = { u"json"_s };
    const std::optional<QUrl> location = m_platform->runSavePanel(options);
    if (!location || !location->isLocalFile())
        return;
    const QString path = location->toLocalFile();
    try {
        FileSystem::writeAtomically(path, bytes, true);
    } catch (const std::exception &failure) {
        setError(TalvexError::describe(failure));
        return;
    }
    setMessage(u"命名模板已导出："_s + QFileInfo(path).fileName());
}

// ---- Mapping export and verified delivery ----

void AppModel::exportMapping(bool json, const std::optional<std::vector<NamingRow>> &rows)
{
    const std::vector<NamingRow> chosen = rows ? *rows : namingRows();
    if (chosen.empty()) {
        setError(kNoDeliveryRows);
        return;
    }
    if (!m_platform)
        return;
    const QString extension = json ? u"json"_s : u"csv"_s;
    SavePanelOptions options;
    options.proposedName = (m_project ? m_project->name : u"项目"_s) + u"-命名映射."_s + extension;
    options.allowedSuffixes = { extension };
    const std::optional<QUrl> location = m_platform->runSavePanel(options);
    if (!location || !location->isLocalFile())
        return;
    const QString path = location->toLocalFile();
    try {
        QByteArray bytes;
        if (json) {
            nlohmann::json document = nlohmann::json::array();
            for (const NamingRow &row : chosen)
                document.push_back(toJson(row));
            bytes = Json::pretty(document);
        } else {
            bytes = NamingEngine::csv(chosen).toUtf8();
        }
        FileSystem::writeAtomically(path, bytes, true);
    } catch (const std::exception &failure) {
        setError(TalvexError::describe(failure));
        return;
    }
    setMessage(u"映射清单已导出："_s + QFileInfo(path).fileName());
    save(u"export_mapping"_s);
    m_platform->revealInFileManager(path);
}

void AppModel::deliver(const std::vector<NamingRow> &rows, const std::vector<CopyEntry> &entries, const QUrl &target)
{
    if (refuseWhileBusy())
        return;
    const QString folder = target.toLocalFile();
    runOperation<QString>(
        u"复制并核验 SHA-256…"_s,
        [rows, entries, folder](const OperationContext &context) {
            return SafeDelivery::copy(entries, rows, folder, [&context](qint64 done, qint64 total) {
                context.progress(fraction(done, total), u"已校验 "_s + counter(done, total));
            });
        },
        [this](QString deliveryFolder) {
            save(u"verified_copy_delivery"_s);
            if (m_platform)
                m_platform->openFolder(deliveryFolder);
            return u"已完成校验副本交付，衡匣原片保持原位。"_s;
        });
}

// ---- Operations that later work fills in ---------------------------------------------------------------

// ---- Rating write-back queue ---------------------------------------------------------------------------

namespace
{

const QString kRatingActivity = u"正在写入原位星级…"_s;
const QString kRatingQueueCorrupt = u"评级队列损坏，禁止覆盖，请先备份并处理存储错误。"_s;
const QString kRatingQueueSaveFailed = u"星级已保存在应用内，但原位写入队列保存失败："_s;
const QString kRatingRetryFailed = u"评级重试记录保存失败："_s;
const QString kRatingWriteFailed = u"星级已保存在应用内，原位元数据未完成："_s;
const QString kRatingRetryHint = u"请在外观与偏好中重试待写入评级。"_s;
const QString kWorkerHoldsBusy = u"后台写入进行中，请稍后重试。"_s;
const QString kPhotoReplaced = u"照片已不是排入写入队列时的文件（大小或修改时间不同），星级未写入，任务保留："_s;
const QString kPhotoUnconfirmed = u"无法确认照片仍是排入写入队列时的文件，星级未写入，任务保留："_s;

QString pendingRatingsText(qint64 count)
{
    return u"有 "_s + QString::number(count) + u" 件星级待写入，可在偏好中重试"_s;
}

// The photo's stamp when the job is made; nullopt when the file cannot be examined (the write then fails anyway).
std::optional<FileFingerprint> stampOf(const QString &path)
{
    try {
        return FileFingerprint::read(path);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

nlohmann::json stampToJson(const FileFingerprint &stamp)
{
    return nlohmann::json { { "size", stamp.size }, { "modifiedSeconds", stamp.modifiedSeconds },
        { "modifiedNanoseconds", stamp.modifiedNanoseconds } };
}

FileFingerprint stampFromJson(const nlohmann::json &json)
{
    FileFingerprint stamp;
    stamp.size = Json::requiredInt64(json, "size");
    stamp.modifiedSeconds = Json::requiredInt64(json, "modifiedSeconds");
    stamp.modifiedNanoseconds = Json::requiredInt64(json, "modifiedNanoseconds");
    return stamp;
}

// Refuses to write a job from its own copy into a file that is not the one the job was made for: the project
// that knew the path is gone, so only the file's size and modification time can say it is still that photo.
void checkStamp(const QString &path, const std::optional<FileFingerprint> &stamp)
{
    if (!stamp)
        throw TalvexError(kPhotoUnconfirmed + path);
    const FileFingerprint now = FileFingerprint::read(path);
    if (now.size != stamp->size || now.modifiedSeconds != stamp->modifiedSeconds
        || now.modifiedNanoseconds != stamp->modifiedNanoseconds)
        throw TalvexError(kPhotoReplaced + path);
}

} // namespace

bool AppModel::refuseWhileBusy()
{
    if (!m_busy)
        return false;
    if (m_ratingHoldsBusy || m_finderTagHoldsBusy)
        setMessage(kWorkerHoldsBusy);
    return true;
}

void AppModel::putRatingJob(RatingWriteJob job)
{
    const QString key = job.key();
    if (const auto earlier = m_ratingOutbox.find(key); earlier != m_ratingOutbox.end())
        m_ratingStamps.erase(earlier->second.id);
    if (const std::optional<FileFingerprint> stamp = stampOf(job.asset.path))
        m_ratingStamps.insert_or_assign(job.id, *stamp);
    m_ratingOutbox.insert_or_assign(key, std::move(job));
}

void AppModel::eraseRatingJob(const QString &key)
{
    const auto found = m_ratingOutbox.find(key);
    if (found == m_ratingOutbox.end())
        return;
    m_ratingStamps.erase(found->second.id);
    m_ratingOutbox.erase(found);
}

void AppModel::persistRatingOutbox()
{
    // An outbox that could not be read stays on disk exactly as it was found.
    if (!m_ratingOutboxReadable)
        throw TalvexError(kRatingQueueCorrupt);
    if (!QDir().mkpath(m_support))
        throw TalvexError(u"无法创建支持文件夹："_s + m_support);
    nlohmann::json jobs = nlohmann::json::array();
    for (const auto &[key, job] : m_ratingOutbox) {
        nlohmann::json element = toJson(job);
        if (const auto stamp = m_ratingStamps.find(job.id); stamp != m_ratingStamps.end())
            element["fileStamp"] = stampToJson(stamp->second);
        jobs.push_back(std::move(element));
    }
    FileSystem::writeAtomically(QDir(m_support).filePath(kRatingOutboxFile), Json::compact(jobs), true);
    setPendingRatingCount(qint64(m_ratingOutbox.size()));
}

void AppModel::enqueueRatings(const QSet<QString> &ids)
{
    if (queueRatings(ids, nullptr))
        startRatingWrites();
}

bool AppModel::queueRatings(const QSet<QString> &ids, QueuedWriteBack *queued)
{
    if (!m_autoWriteRatings || ids.isEmpty() || !m_project)
        return false;
    if (!m_ratingOutboxReadable) {
        setError(kRatingQueueCorrupt);
        return false;
    }
    // Every rating passes here: the project's own list is walked (no copy of every asset) and a single id is
    // compared rather than hashed.
    const TargetSet targets(ids);
    for (const Asset &asset : m_project->assets) {
        if (isTrashed(asset) || !targets.contains(asset.id) || asset.kind != MediaKind::Photo)
            continue;
        RatingWriteJob job { newIdentifier(), m_project->id, asset };
        const QString key = job.key();
        // Each asset is met once, so each key is remembered once.
        if (const auto earlier = m_ratingOutbox.find(key); queued && earlier == m_ratingOutbox.end()) {
            queued->ratings.emplace_back(key, std::nullopt);
        } else if (queued) {
            queued->ratings.emplace_back(key, earlier->second);
            if (const auto stamp = m_ratingStamps.find(earlier->second.id); stamp != m_ratingStamps.end())
                queued->ratingStamps.insert_or_assign(stamp->first, stamp->second);
        }
        m_ratingWork.insert(key);
        putRatingJob(std::move(job));
    }
    try {
        persistRatingOutbox();
    } catch (const std::exception &failure) {
        setError(kRatingQueueSaveFailed + TalvexError::describe(failure));
        return false;
    }
    return true;
}

void AppModel::takeBackWriteBack(const QueuedWriteBack &queued)
{
    // A failed store of the outbox here leaves the newer jobs on disk only; the next start refreshes every
    // job from the stored project, so they write what the file already holds.
    if (!queued.ratings.empty()) {
        for (const auto &[key, earlier] : queued.ratings) {
            eraseRatingJob(key);
            if (!earlier)
                continue;
            if (const auto stamp = queued.ratingStamps.find(earlier->id); stamp != queued.ratingStamps.end())
                m_ratingStamps.insert_or_assign(stamp->first, stamp->second);
            m_ratingOutbox.insert_or_assign(key, *earlier);
        }
        try {
            persistRatingOutbox();
        } catch (const std::exception &) {
        }
    }
    if (!queued.tags.empty()) {
        for (const auto &[key, earlier] : queued.tags) {
            if (earlier)
                m_finderTagOutbox.insert_or_assign(key, *earlier);
            else
                m_finderTagOutbox.erase(key);
        }
        try {
            persistFinderTags();
        } catch (const std::exception &) {
        }
    }
}

void AppModel::startWriteBack(const QueuedWriteBack &queued)
{
    if (queued.ratingsStored)
        startRatingWrites();
    if (queued.tagsStored)
        startFinderTags();
}

void AppModel::writeCurrentRatings()
{
    QSet<QString> ids;
    for (const Asset &asset : assets())
        if (asset.kind == MediaKind::Photo && asset.annotation.humanModified && asset.annotation.rating > 0)
            ids.insert(asset.id);
    enqueueRatings(ids);
}

void AppModel::retryRatingWrites()
{
    if (!m_autoWriteRatings || !m_ratingOutboxReadable)
        return;
    if (!m_ratingOutbox.empty()) {
        std::vector<Project> stored;
        try {
            // Projects that cannot be decoded are left out; their jobs stay as they are.
            if (m_store)
                stored = m_store->readableProjects(true).projects;
        } catch (const std::exception &failure) {
            setError(kRatingRetryFailed + TalvexError::describe(failure));
            return;
        }
        std::vector<RatingWriteJob> refreshed;
        for (const auto &[key, job] : m_ratingOutbox) {
            const auto project = std::find_if(stored.cbegin(), stored.cend(),
                [&job](const Project &candidate) { return candidate.id == job.projectID; });
            if (project == stored.cend())
                continue;
            const auto asset = std::find_if(project->assets.cbegin(), project->assets.cend(),
                [&job](const Asset &candidate) { return candidate.id == job.asset.id; });
            if (asset != project->assets.cend())
                refreshed.push_back(RatingWriteJob { newIdentifier(), project->id, *asset });
        }
        for (RatingWriteJob &job : refreshed)
            putRatingJob(std::move(job));
        try {
            persistRatingOutbox();
        } catch (const std::exception &failure) {
            setError(kRatingRetryFailed + TalvexError::describe(failure));
            return;
        }
    }
    for (const auto &[key, job] : m_ratingOutbox)
        m_ratingWork.insert(key);
    startRatingWrites();
}

void AppModel::startRatingWrites()
{
    if (!m_autoWriteRatings || m_ratingTaskRunning || m_ratingWork.empty())
        return;
    m_ratingTaskRunning = true;
    if (!m_busy) {
        setBusy(true);
        setActivity(kRatingActivity);
        m_ratingHoldsBusy = true;
        beginRatingRun();
        return;
    }
    waitForBusyThen(&AppModel::beginRatingRun);
}

void AppModel::waitForBusyThen(void (AppModel::*run)())
{
    // The look and the taking happen together on the main thread, so nothing can take `busy` in between.
    if (m_busy) {
        QTimer::singleShot(m_writeBackTimings.busyPoll, this, [this, run] { waitForBusyThen(run); });
        return;
    }
    setBusy(true);
    if (run == &AppModel::beginRatingRun)
        m_ratingHoldsBusy = true;
    else
        m_finderTagHoldsBusy = true;
    (this->*run)();
}

void AppModel::beginRatingRun()
{
    setActivity(kRatingActivity);
    setProgress(0);
    m_ratingWritten = 0;
    m_ratingFailed = 0;
    QTimer::singleShot(m_writeBackTimings.ratingPause, this, &AppModel::continueRatingRun);
}

void AppModel::continueRatingRun()
{
    while (m_autoWriteRatings && !m_ratingWork.empty()) {
        const QString key = *m_ratingWork.begin();
        m_ratingWork.erase(m_ratingWork.begin());
        const auto queued = m_ratingOutbox.find(key);
        if (queued == m_ratingOutbox.end())
            continue;
        const RatingWriteJob job = queued->second;

        const Project *owner = ownerProject(job.projectID);
        const Asset *stored = nullptr;
        if (owner) {
            const auto found = std::find_if(owner->assets.cbegin(), owner->assets.cend(),
                [&job](const Asset &candidate) { return candidate.id == job.asset.id; });
            if (found != owner->assets.cend())
                stored = &*found;
        }
        Asset asset = stored ? *stored : job.asset;
        asset.annotation.rating = job.asset.annotation.rating;
        if (asset.trashedAt) {
            eraseRatingJob(key);
            try {
                persistRatingOutbox();
            } catch (const std::exception &) {
                // The next start drops it again.
            }
            continue;
        }

        std::optional<std::optional<FileFingerprint>> stamp;
        if (!stored) {
            const auto found = m_ratingStamps.find(job.id);
            stamp = found == m_ratingStamps.end() ? std::nullopt : std::optional(found->second);
        }
        const QString fileName = asset.filename();
        auto write = Background::run(m_pool, [asset, stamp, support = m_support] {
            if (stamp)
                checkStamp(asset.path, *stamp);
            return RatingMetadataWriter::write(asset, support);
        });
        Background::deliver(
            this, write, [this, key, job, fileName](const Background::Outcome<RatingWriteResult> &outcome) {
                finishRatingJob(key, job, fileName, outcome);
            });
        return;
    }
    endRatingRun();
}

void AppModel::finishRatingJob(const QString &key, const RatingWriteJob &job, const QString &fileName,
    const Background::Outcome<RatingWriteResult> &outcome)
{
    if (outcome.error) {
        failRatingJob(fileName, *outcome.error);
    } else {
        const RatingWriteResult &result = *outcome.value;
        std::optional<FileFingerprint> writtenStamp;
        if (const auto stamp = m_ratingStamps.find(job.id); stamp != m_ratingStamps.end())
            writtenStamp = stamp->second;
        const auto queued = m_ratingOutbox.find(key);
        if (queued != m_ratingOutbox.end() && queued->second.id == job.id) {
            eraseRatingJob(key);
        } else if (queued != m_ratingOutbox.end() && queued->second.asset.path == result.source) {
            // A newer job for the same photo was made before this write changed the file: it is still the
            // same photo, so its stamp follows the file.
            if (const std::optional<FileFingerprint> stamp = stampOf(result.source))
                m_ratingStamps.insert_or_assign(queued->second.id, *stamp);
        }
        try {
            persistRatingOutbox();
            ++m_ratingWritten;
            const QString status
                = u"已写入 "_s + QString::number(result.rating) + u" 星 · "_s + Path::fileName(result.target);
            setRatingWriteStatus(status);
            setMessage(status);
        } catch (const std::exception &failure) {
            if (!m_ratingOutbox.contains(key)) {
                m_ratingOutbox.insert_or_assign(key, job);
                if (writtenStamp)
                    m_ratingStamps.insert_or_assign(job.id, *writtenStamp);
            }
            failRatingJob(fileName, TalvexError::describe(failure));
        }
    }
    const qint64 done = m_ratingWritten + m_ratingFailed;
    setProgress(double(done) / double(std::max<qint64>(1, done + qint64(m_ratingWork.size()))));
    continueRatingRun();
}

void AppModel::failRatingJob(const QString &fileName, const QString &reason)
{
    ++m_ratingFailed;
    setPendingRatingCount(qint64(m_ratingOutbox.size()));
    setRatingWriteStatus(pendingRatingsText(m_pendingRatingCount));
    setError(kRatingWriteFailed + fileName + u"\n"_s + reason + u"\n"_s + kRatingRetryHint);
}

void AppModel::endRatingRun()
{
    if (m_ratingWritten >= 1 && m_ratingFailed == 0)
        setMessage(
            u"已原位写入 "_s + QString::number(m_ratingWritten) + u" 件星级；Lightroom 可读取同一素材的元数据。"_s);
    m_ratingTaskRunning = false;
    m_ratingHoldsBusy = false;
    setBusy(false);
    setActivity(ModelText::kReady);
    setProgress(0);
    Q_EMIT ratingWritesFinished();
}

const Project *AppModel::ownerProject(const QString &projectID) const
{
    if (m_project && m_project->id == projectID)
        return &*m_project;
    for (const std::vector<Project> *list : { &m_recent, &m_removedWork })
        for (const Project &project : *list)
            if (project.id == projectID)
                return &project;
    return nullptr;
}

// ---- Trash requests, execution and the recovery area --------------------------------------------------

namespace
{

const QString kTrashChecking = u"正在检查废纸篓操作…"_s;
const QString kTrashMoving = u"正在移动到废纸篓…"_s;
const QString kNASRestoring = u"正在恢复 NAS 素材…"_s;
const QString kOperationsFolder = u"FileOperations"_s;
const QString kTrashRequest = u"trash"_s;

QString nasRestoredText(qint64 restored, qint64 chosen)
{
    return u"已恢复 NAS 素材 "_s + QString::number(restored) + u" / "_s + QString::number(chosen)
        + u" 件，原有星级与备注保留。"_s;
}

} // namespace

struct AppModel::NASRestoreRun {
    QString projectID;
    std::vector<Asset> chosen;
    std::size_t next = 0;
    qint64 restored = 0;
};

std::vector<Asset> AppModel::nasRecycledAssets() const
{
    std::vector<Asset> result;
    if (!m_project)
        return result;
    for (const Asset &asset : m_project->assets)
        if (asset.trashedAt && TrashOrganizer::isManagedTrash(asset.trashPath))
            result.push_back(asset);
    return result;
}

void AppModel::requestTrashFromKeyboard()
{
    if (m_page != WorkspacePage::Workbench && !m_photoFullscreen)
        return;
    // Delete belongs to a sheet on screen or to the text the user is typing.
    if (m_platform && (m_platform->keyWindowHasSheet() || m_platform->editingText()))
        return;
    requestSelectedTrash();
}

void AppModel::requestSelectedTrash()
{
    std::vector<Asset> chosen = selectedVisibleAssets();
    if (chosen.empty() && m_project && m_project->selectedID) {
        for (Asset &asset : filtered())
            if (asset.id == *m_project->selectedID)
                chosen.push_back(std::move(asset));
    }
    requestTrash(chosen);
}

void AppModel::requestTrash(const std::vector<Asset> &assets)
{
    if (refuseWhileBusy() || m_pendingTrash || !m_project || assets.empty())
        return;
    setBusy(true);
    setActivity(kTrashChecking);
    const QString projectID = m_project->id;
    const bool lightroomImported = m_project->lightroomImported;
    Background::deliver(this,
        Background::run(m_pool,
            [assets, projectID, lightroomImported] {
                return TrashOrganizer::prepare(assets, projectID, lightroomImported);
            }),
        [this, projectID](const Background::Outcome<TrashPlan> &outcome) {
            if (outcome.value) {
                // A plan made for a project that is no longer open is not shown.
                if (m_project && m_project->id == projectID)
                    setPendingTrash(*outcome.value);
            } else {
                setError(*outcome.error);
            }
            setBusy(false);
            setActivity(ModelText::kReady);
        });
}

void AppModel::moveToTrash(const TrashPlan &confirmed, const TrashOrganizer::Recycle &recycle)
{
    // The sheet passes the published plan itself, which is cleared below.
    const TrashPlan plan = confirmed;
    if (refuseWhileBusy() || !m_project || m_project->id != plan.projectID || m_project->lightroomImported)
        return;
    if (!save(u"before_trash"_s))
        return;
    setPendingTrash(std::nullopt);
    setBusy(true);
    setProgress(0);
    setActivity(kTrashMoving);

    const QString logDirectory = QDir(m_support).filePath(kOperationsFolder);
    rememberOperation(TrashOrganizer::journalPath(logDirectory, plan.id), plan.projectID, kTrashRequest);
    std::vector<QString> listBefore;
    for (const Asset &asset : filtered())
        listBefore.push_back(asset.id);
    const std::optional<QString> currentBefore = m_project->selectedID;
    const quint64 run = ++m_trashRun;
    const TrashOrganizer::Progress progress = [this, run](qint64 done, qint64 total) {
        QMetaObject::invokeMethod(
            this,
            [this, run, done, total] {
                if (run == m_trashRun && m_busy && total > 0)
                    setProgress(double(done) / double(total));
            },
            Qt::QueuedConnection);
    };
    Background::deliver(this,
        Background::run(m_pool,
            [plan, logDirectory, recycle, networkVolume = m_networkVolumeTest, progress] {
                return TrashOrganizer::execute(plan, logDirectory, recycle, networkVolume, progress);
            }),
        [this, listBefore, currentBefore](const Background::Outcome<TrashResult> &outcome) {
            const auto finish = [this] {
                ++m_trashRun;
                setBusy(false);
                setActivity(ModelText::kReady);
                setProgress(0);
            };
            if (!outcome.value) {
                // Refused before any file moved.
                forgetOperation();
                setError(*outcome.error);
                finish();
                return;
            }
            // The views take the changed project on this turn of the event loop, and the store once the trashed
            // assets' stored forms have been made in the background, the run still busy meanwhile: a large
            // project's save, its encoding and its listing never hold the window together.
            const TrashResult result = *outcome.value;
            const std::vector<Asset> changed = markTrashed(result, listBefore, currentBefore);
            const QString projectID = m_project ? m_project->id : QString();
            Background::deliver(this,
                Background::run(m_pool,
                    [changed] {
                        std::vector<ProjectStore::EncodedAsset> forms;
                        forms.reserve(changed.size());
                        for (const Asset &asset : changed)
                            forms.push_back({ asset, ProjectStore::encodeAsset(asset) });
                        return forms;
                    }),
                [this, result, projectID, finish](
                    const Background::Outcome<std::vector<ProjectStore::EncodedAsset>> &forms) {
                    // Forms that could not be made are made by the save itself, which reports what fails.
                    if (forms.value && m_store)
                        m_store->offerEncoded(projectID, *forms.value);
                    // Forms made quickly arrive beside the views' list reads: the save waits one turn more.
                    QMetaObject::invokeMethod(
                        this,
                        [this, result, finish] {
                            applyTrashResult(result);
                            finish();
                        },
                        Qt::QueuedConnection);
                });
        });
}

std::vector<Asset> AppModel::markTrashed(
    const TrashResult &result, const std::vector<QString> &listBefore, const std::optional<QString> &currentBefore)
{
    std::map<QString, std::optional<QString>> trashed;
    for (const TrashRecord &record : result.completed())
        trashed.insert_or_assign(record.item.id(), record.resultingPath);
    markTrashed(trashed, listBefore, currentBefore);
    std::vector<Asset> changed;
    if (m_project)
        for (const Asset &asset : m_project->assets)
            if (trashed.contains(asset.id))
                changed.push_back(asset);
    return changed;
}

void AppModel::applyTrashResult(const TrashResult &result)
{
    const std::vector<TrashRecord> completed = result.completed();
    const bool saved = save(u"trash_result"_s);
    // A project not stored keeps the run remembered: the start after a crash applies the journal again.
    if (saved)
        forgetOperation();
    const qint64 recycled = std::count_if(completed.cbegin(), completed.cend(),
        [](const TrashRecord &record) { return TrashOrganizer::isManagedTrash(record.resultingPath); });
    const QString count = QString::number(completed.size()) + u" / "_s + QString::number(result.plan.items.size());
    if (recycled == 0)
        setMessage(u"已移动到废纸篓 "_s + count + u" 件；可从文件管理器废纸篓移回原目录。"_s);
    else
        setMessage(u"已回收 "_s + count + u" 件，其中 "_s + QString::number(recycled)
            + u" 件进入 NAS 回收区；右键废纸篓图标可恢复。"_s);
    if (result.error) {
        const QString partial = u"部分素材未完成："_s + *result.error
            + u"\n已完成项保留在废纸篓或 NAS 回收区；其余停止。日志："_s + result.logPath;
        // A failed save stays in view beside the run's own failure: the project on disk is behind the files.
        setError(saved ? partial : m_error.value_or(QString()) + u"\n"_s + partial);
    }
}

void AppModel::markTrashed(const std::map<QString, std::optional<QString>> &trashed,
    const std::vector<QString> &listBefore, const std::optional<QString> &currentBefore)
{
    const auto isGone = [&trashed](const QString &id) { return trashed.contains(id); };

    if (m_project) {
        const TimePoint when = now();
        for (Asset &asset : m_project->assets) {
            if (const auto found = trashed.find(asset.id); found != trashed.end()) {
                asset.trashedAt = when;
                asset.trashPath = found->second;
            }
        }
        if (m_project->photoGroups) {
            for (PhotoGroup &group : *m_project->photoGroups)
                group.assetIDs.removeIf(isGone);
            std::erase_if(*m_project->photoGroups, [](const PhotoGroup &group) { return group.assetIDs.size() < 2; });
        }
    }
    QSet<QString> selection = m_selectedIDs;
    selection.removeIf(isGone);
    setSelectedIDs(selection);
    setHistory({});
    setRedoHistory({});
    if (m_activeGroupID) {
        const std::vector<PhotoGroup> groups = photoGroups();
        if (std::none_of(groups.cbegin(), groups.cend(),
                [this](const PhotoGroup &group) { return group.id == *m_activeGroupID; }))
            setActiveGroupID(std::nullopt);
    }

    if (m_project && currentBefore && isGone(*currentBefore)) {
        std::vector<Asset> candidates = filtered();
        if (m_photoFullscreen)
            std::erase_if(candidates, [](const Asset &asset) { return asset.kind != MediaKind::Photo; });
        const auto place = std::find(listBefore.cbegin(), listBefore.cend(), *currentBefore);
        const std::size_t position = place == listBefore.cend() ? 0 : std::size_t(place - listBefore.cbegin());
        if (candidates.empty())
            m_project->selectedID = std::nullopt;
        else
            m_project->selectedID = candidates[std::min(position, candidates.size() - 1)].id;
        if (m_project->selectedID)
            setSelectedIDs({ *m_project->selectedID });
    }
    Q_EMIT projectChanged();
    if (m_photoFullscreen) {
        const std::vector<Asset> visible = filtered();
        if (std::none_of(
                visible.cbegin(), visible.cend(), [](const Asset &asset) { return asset.kind == MediaKind::Photo; }))
            exitPhotoFullscreen();
    }
}

void AppModel::restoreNASAssets(const QSet<QString> &ids)
{
    if (refuseWhileBusy() || !m_project)
        return;
    auto run = std::make_shared<NASRestoreRun>();
    run->projectID = m_project->id;
    for (Asset &asset : nasRecycledAssets())
        if (ids.contains(asset.id))
            run->chosen.push_back(std::move(asset));
    if (run->chosen.empty())
        return;
    if (!save(u"before_nas_restore"_s))
        return;
    setBusy(true);
    setActivity(kNASRestoring);
    restoreNextNASAsset(run);
}

void AppModel::restoreNextNASAsset(const std::shared_ptr<NASRestoreRun> &run)
{
    const qint64 chosen = qint64(run->chosen.size());
    const auto finish = [this] {
        setBusy(false);
        setActivity(ModelText::kReady);
    };
    if (run->next >= run->chosen.size()) {
        setMessage(nasRestoredText(run->restored, chosen));
        finish();
        return;
    }
    const Asset asset = run->chosen[run->next];
    Background::deliver(this,
        Background::run(m_pool,
            [asset] {
                TrashOrganizer::restore(asset);
                return true;
            }),
        [this, run, chosen, finish, id = asset.id](const Background::Outcome<bool> &outcome) {
            if (outcome.error) {
                setError(u"已恢复 "_s + QString::number(run->restored) + u" 件，其余停止："_s + *outcome.error);
                setMessage(nasRestoredText(run->restored, chosen));
                finish();
                return;
            }
            Asset *restored = m_project && m_project->id == run->projectID ? findAsset(id) : nullptr;
            if (!restored) {
                finish();
                return;
            }
            restored->trashedAt = std::nullopt;
            restored->trashPath = std::nullopt;
            Q_EMIT projectChanged();
            if (!save(u"nas_restore"_s)) {
                setMessage(nasRestoredText(run->restored + 1, chosen));
                finish();
                return;
            }
            ++run->restored;
            ++run->next;
            restoreNextNASAsset(run);
        });
}

// ---- File operations cut short by a crash ---------------------------------------------------------------

namespace
{

// The file operation under way: {"journal", "projectID", "request" (a request's raw value or "trash") and, when
// one was stored, "previousMoveLog"}.
const QString kUnfinishedOperationKey = u"unfinishedFileOperation"_s;
const QString kJournalUnreadable = u"上次文件操作未正常结束，但其日志无法读取："_s;

bool entryExists(const QString &path)
{
    struct stat status {
    };
    return ::lstat(FileSystem::encodePath(path).constData(), &status) == 0;
}

} // namespace

void AppModel::rememberOperation(const QString &journal, const QString &projectID, const QString &request,
    const std::optional<QString> &previousMoveLog)
{
    nlohmann::json marker { { "journal", journal.toStdString() }, { "projectID", projectID.toStdString() },
        { "request", request.toStdString() } };
    if (previousMoveLog)
        marker["previousMoveLog"] = previousMoveLog->toStdString();
    m_preferences.setValue(kUnfinishedOperationKey, QString::fromUtf8(Json::compact(marker)));
    // On disk before the first file is touched, with the last move stored just before.
    m_preferences.sync();
}

void AppModel::forgetOperation()
{
    m_preferences.remove(kUnfinishedOperationKey);
    m_preferences.sync();
}

void AppModel::recoverUnfinishedOperation()
{
    const std::optional<QByteArray> stored = storedData(m_preferences, kUnfinishedOperationKey);
    // Without the database nothing can be brought in line; a later start tries again.
    if (!stored || !m_store)
        return;
    QString journal;
    QString projectID;
    QString request;
    std::optional<QString> previousMoveLog;
    try {
        const nlohmann::json marker = Json::parse(*stored);
        journal = Json::requiredString(marker, "journal");
        projectID = Json::requiredString(marker, "projectID");
        request = Json::requiredString(marker, "request");
        previousMoveLog = Json::optionalString(marker, "previousMoveLog");
    } catch (const std::exception &) {
        forgetOperation();
        return;
    }
    // The run's project, as the database holds it; it was open when the run was cut off.
    const auto sameID = [&projectID](const Project &project) { return project.id == projectID; };
    const auto listed = std::find_if(m_recent.cbegin(), m_recent.cend(), sameID);
    if (listed == m_recent.cend()) {
        if (m_projectListingComplete)
            forgetOperation();
        return;
    }
    if (!entryExists(journal)) {
        // Cut off before its first journal, so before any file was touched.
        if (request == rawValue(OrganizerRequest::Move))
            settleMoveLog(OrganizerRequest::Move, projectID, journal, false, false, previousMoveLog);
        forgetOperation();
        return;
    }
    try {
        const Project project = *listed;
        if (!(request == kTrashRequest ? recoverTrashRun(project, journal)
                                       : recoverOrganizerRun(project, journal, previousMoveLog)))
            return;
    } catch (const std::exception &failure) {
        setError(kJournalUnreadable + journal + u"\n"_s + TalvexError::describe(failure));
    }
    forgetOperation();
}

void AppModel::openForRecovery(const Project &project)
{
    if (m_project && m_project->id == project.id)
        return;
    setProject(project);
    setPage(WorkspacePage::Workbench);
}

bool AppModel::recoverOrganizerRun(
    const Project &project, const QString &journal, const std::optional<QString> &previousMoveLog)
{
    const OrganizerResult result = organizerResultFromJson(Journal::read(journal));
    const OrganizerPlan &plan = result.plan;
    qint64 done = 0;
    bool moved = false;
    for (const OrganizerRecord &record : result.records) {
        if (FileOrganizer::moved(record)) {
            moved = true;
            ++done;
        } else if (record.state == rawValue(OrganizerState::Copied)) {
            ++done;
        }
    }
    const qint64 total = qint64(result.records.size());
    const bool completed = done == total && !result.error;
    settleMoveLog(plan.request, plan.projectID, journal, moved, completed, previousMoveLog);
    const std::vector<std::pair<QString, QString>> movedAssets = movedAssetsOf(result, project.assets);
    // A run that ended (its log is gone) and whose result was stored leaves nothing to do.
    if (movedAssets.empty() && (done == total || !entryExists(Journal::logPath(journal))))
        return true;

    openForRecovery(project);
    if (!movedAssets.empty())
        editProject([&movedAssets](Project &open) { applyMovedPaths(open, movedAssets); });
    if (!save(u"file_operation_result_"_s + rawValue(plan.request)))
        return false;
    QString text = u"上次"_s + title(plan.request) + u"未正常结束：已完成 "_s + counter(done, total) + u" 件文件"_s
        + (done < total ? u"，其余未执行。"_s : u"。"_s);
    if (!movedAssets.empty())
        text += u"已按日志更新 "_s + QString::number(movedAssets.size()) + u" 件素材的位置。"_s;
    if (moved && plan.request == OrganizerRequest::Move)
        text += u"可从预览页恢复上次移动。"_s;
    setMessage(text + u"日志："_s + journal);
    return true;
}

bool AppModel::recoverTrashRun(const Project &project, const QString &journal)
{
    const TrashResult result = trashResultFromJson(Journal::read(journal));
    std::map<QString, std::optional<QString>> trashed;
    qint64 done = 0;
    for (const TrashRecord &record : result.records) {
        std::optional<QString> trashPath = record.resultingPath;
        if (record.state == rawValue(TrashState::Running) && !entryExists(record.item.asset.path)) {
            // Cut off between the move and the journal line that would have said so: the file is gone from its
            // place; only a recovery area's path was written down before the move.
            if (trashPath && !entryExists(*trashPath))
                trashPath.reset();
        } else if (record.state != rawValue(TrashState::Trashed)) {
            continue;
        }
        ++done;
        const auto asset = std::find_if(project.assets.cbegin(), project.assets.cend(),
            [&record](const Asset &candidate) { return candidate.id == record.item.id(); });
        if (asset != project.assets.cend() && !isTrashed(*asset))
            trashed.insert_or_assign(record.item.id(), trashPath);
    }
    const qint64 total = qint64(result.records.size());
    if (trashed.empty() && (done == total || !entryExists(Journal::logPath(journal))))
        return true;

    openForRecovery(project);
    std::vector<QString> listBefore;
    for (const Asset &asset : filtered())
        listBefore.push_back(asset.id);
    markTrashed(trashed, listBefore, m_project->selectedID);
    if (!save(u"trash_result"_s))
        return false;
    setMessage(u"上次移动到废纸篓未正常结束：已按日志将 "_s + counter(done, total) + u" 件素材标为已移到废纸篓"_s
        + (done < total ? u"，其余未执行。"_s : u"。"_s) + u"日志："_s + journal);
    return true;
}

// ---- Screenshot classification, photo groups and screening ---------------------------------------------

namespace
{

const QString kScreenCaptureVersionKey = u"screenCaptureVersion"_s;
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

// One classified photo as the background loop found it: the path it read stays with the finding, so a
// finding for a file that has moved since is not applied to whatever now sits at the asset.
struct ScreenshotFinding {
    QString assetID;
    QString path;
    Metadata metadata;
};

bool classifiedWithCurrentRules(const Asset &asset)
{
    return asset.metadata.value(kScreenCaptureVersionKey) == QStringView(ScreenshotDetection::kVersion);
}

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

QFuture<void> AppModel::refreshScreenshotClassification(std::shared_ptr<const std::atomic<bool>> cancelled)
{
    if (!m_project)
        return QtFuture::makeReadyFuture();
    const QString projectID = m_project->id;
    std::vector<std::pair<QString, QString>> candidates;
    for (const Asset &asset : m_project->assets)
        if (!isTrashed(asset) && asset.kind == MediaKind::Photo && !classifiedWithCurrentRules(asset))
            candidates.emplace_back(asset.id, asset.path);
    if (candidates.empty())
        return QtFuture::makeReadyFuture();
    setClassifyingScreenshots(true);

    const auto stopped = [cancelled, stop = std::shared_ptr<const std::atomic<bool>>(m_stop)] {
        return stop->load() || (cancelled && cancelled->load());
    };
    auto work = [candidates = std::move(candidates), stopped] {
        std::vector<ScreenshotFinding> findings;
        for (const auto &[id, path] : candidates) {
            if (stopped())
                break;
            if (std::optional<Metadata> found = ScreenshotDetection::classification(path))
                findings.push_back({ id, path, std::move(*found) });
        }
        return findings;
    };
    return Background::deliver(this, Background::run(m_pool, std::move(work)),
        [this, projectID, stopped](Background::Outcome<std::vector<ScreenshotFinding>> outcome) {
            // Nothing the loop found is applied once the caller gave up, or to another project.
            const bool applies = !stopped() && outcome.value && m_project && m_project->id == projectID;
            if (applies) {
                QHash<QString, Asset *> byID;
                for (Asset &asset : m_project->assets)
                    byID.insert(asset.id, &asset);
                bool merged = false;
                for (const ScreenshotFinding &finding : *outcome.value) {
                    Asset *asset = byID.value(finding.assetID);
                    if (!asset || asset->path != finding.path)
                        continue;
                    for (auto entry = finding.metadata.cbegin(); entry != finding.metadata.cend(); ++entry)
                        asset->metadata.insert(entry.key(), entry.value());
                    merged = true;
                }
                if (merged)
                    Q_EMIT projectChanged();
                if (!outcome.value->empty())
                    save(u"screenshot_classification"_s);
            }
            setClassifyingScreenshots(false);
        });
}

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
