// Start-up of the model, its settings and the setters that publish each property.
#include "AppModel.h"

#include <cerrno>
#include <climits>
#include <csignal>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QSettings>
#include <QStandardPaths>
#include <QSysInfo>
#include <QUuid>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "AppModelPrivate.h"
#include "EnumTable.h"
#include "FileSystem.h"
#include "JsonCodec.h"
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
const QString kSupportFolderUnwritable = u"这个支持文件夹无法写入：没有其他实例在使用它，但澄拣无法在这里保存任何更改。"
                                         u"请检查该文件夹的写入权限，或磁盘是否为只读："_s;
// What a support folder that takes no new files still allows and what it does not; the journals of file operations
// go into a folder of their own, which an earlier run may have left there.
const QString kSupportFolderTakesNoNewFiles = u"这个支持文件夹无法新建文件：标注和工作项目仍会存入已有的数据库，"
                                              u"但星级无法写入原位元数据，颜色标签无法同步 Finder，命名模板无法保存"_s;
const QString kNoFileOperations = u"，也无法复制、移动、恢复上次移动或移到废纸篓"_s;
const QString kCheckSupportFolder = u"。请检查该文件夹的写入权限，或磁盘是否为只读："_s;
const QString kSupportDiskFull = u"支持文件夹所在的磁盘已满，请先释放空间："_s;
const QString kSupportFolderUnlockable
    = u"澄拣无法锁定这个支持文件夹，也无法在其中写入锁文件，因此无法确认没有其他实例在使用它。"
      u"本次启动没有读取或改动任何数据，请检查该文件夹的写入权限，或磁盘是否为只读："_s;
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

// How taking the lock on the support folder itself went.
enum class FolderLock {
    Held,
    // Another instance holds it.
    HeldElsewhere,
    // The folder cannot be opened, or its file system has no such locks (a network share answers ENOLCK or EBADF).
    Unavailable,
};

// Locks the folder for this process alone, through a descriptor of the folder that `holder` keeps: the lock lasts
// until the descriptor is closed, and the kernel lets go of it when the process ends, however it ends.
FolderLock lockFolder(const QByteArray &folder, FileSystem::Descriptor &holder)
{
    FileSystem::Descriptor descriptor(::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!descriptor.valid())
        return FolderLock::Unavailable;
    int locked = 0;
    do
        locked = ::flock(descriptor.get(), LOCK_EX | LOCK_NB);
    while (locked != 0 && errno == EINTR);
    if (locked == 0) {
        holder = std::move(descriptor);
        return FolderLock::Held;
    }
    return errno == EWOULDBLOCK ? FolderLock::HeldElsewhere : FolderLock::Unavailable;
}

// Whether the lock file names a process of this machine that still runs the application that wrote it. A process that
// has ended but is not yet reaped, or whose number another program has taken since, runs nothing of it: the system
// then has no program file for it, or one of another name. One whose program file cannot be read counts as running.
bool namesLiveHolder(const QLockFile &lock)
{
    qint64 pid = 0;
    QString host;
    QString application;
    if (!lock.getLockInfo(&pid, &host, &application) || pid <= 0 || host != QSysInfo::machineHostName()
        || (::kill(pid_t(pid), 0) != 0 && errno != EPERM))
        return false;
    const QByteArray link = "/proc/" + QByteArray::number(pid) + "/exe";
    char target[PATH_MAX];
    const ssize_t length = ::readlink(link.constData(), target, sizeof target);
    if (length < 0)
        return errno != ENOENT && errno != ESRCH;
    QByteArray program(target, length);
    if (program.endsWith(" (deleted)"))
        program.chop(10);
    return QFileInfo(QFile::decodeName(program)).fileName() == QFileInfo(application).fileName();
}

// Whether a process still holds the lock file: its maker keeps a lock on it (flock) for as long as it runs, and the
// system lets go of that lock when the process ends, however it ends. Only where such locks work: where they cannot
// be asked here (the file cannot be opened, or the file system has none), the process the file names is asked for.
bool lockFileHeld(const QString &file, const QLockFile &lock)
{
    const FileSystem::Descriptor probe(::open(QFile::encodeName(file).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!probe.valid())
        return errno != ENOENT && namesLiveHolder(lock);
    int locked = 0;
    do
        locked = ::flock(probe.get(), LOCK_EX | LOCK_NB);
    while (locked != 0 && errno == EINTR);
    if (locked == 0)
        return false;
    return errno == EWOULDBLOCK || namesLiveHolder(lock);
}

// Whether the file system of `folder` has no room left for an ordinary user: no free block, or no free file where it
// counts its files. One that tells no sizes is not taken for full.
bool noRoomOn(const QByteArray &folder)
{
    struct statvfs volume {
    };
    if (::statvfs(folder.constData(), &volume) != 0)
        return false;
    return (volume.f_blocks > 0 && volume.f_bavail == 0) || (volume.f_files > 0 && volume.f_favail == 0);
}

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
    if (takeSupportFolder())
        openSupportFolder();
}

bool AppModel::startIfSupportFolderFree()
{
    if (!m_instanceRefused)
        return true;
    if (!takeSupportFolder())
        return false;
    m_instanceRefused = false;
    setError(std::nullopt);
    openSupportFolder();
    return true;
}

bool AppModel::takeSupportFolder()
{
    const std::optional<QString> refusal = claimSupportFolder();
    if (!refusal)
        return true;
    // A start refused for the lock file alone may have taken the folder's lock: it holds nothing it keeps.
    m_folderLock.reset();
    m_instanceRefused = true;
    setError(*refusal);
    return false;
}

void AppModel::openSupportFolder()
{
    // Queue writes cut off before their rename leave their temporaries; the queue files themselves are whole.
    for (const QString &queue : { kRatingOutboxFile, kFinderTagOutboxFile })
        FileSystem::removeAtomicLeftovers(QDir(m_support).filePath(queue));
    const bool diskFull = !m_supportUnwritable && noRoomOn(QFile::encodeName(m_support));
    loadProjects();
    // A database that cannot be opened on a full disk says so itself; one that opened as an earlier run left it (a
    // crashed one leaves its log and index) is written until its log must grow, while nothing new can be written
    // beside it: the start says so first.
    if (m_supportUnwritable || (diskFull && m_store)) {
        if (m_supportUnwritable)
            setSupportTakesNoNewFiles(true);
        // Said before whatever the database said of the same folder, and after what its opening did beside it, which
        // the error keeps in front.
        QString databaseSaid = m_error.value_or(QString());
        if (!m_openingNotice.isEmpty())
            databaseSaid = databaseSaid.mid(m_openingNotice.size() + 1);
        setError((m_supportUnwritable ? unwritableSupportText() : kSupportDiskFull) + m_support
            + (databaseSaid.isEmpty() ? QString() : u"\n"_s + databaseSaid));
    }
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
    // In a support folder that takes no new files the queue cannot be rewritten nor a star written, as the start says:
    // the stars a run left queued stay in their file as they are, for a start in a folder that takes files.
    if (m_autoWriteRatings && !m_supportUnwritable)
        retryRatingWrites();
    initializeFinderTags();
}

std::optional<QString> AppModel::claimSupportFolder()
{
    // Found again at each claim: a start refused earlier may find the folder mended.
    m_supportUnwritable = false;
    // A folder that cannot be made holds nothing another instance could use; the database then says why it cannot
    // be opened.
    if (!QDir().mkpath(m_support))
        return std::nullopt;
    const QByteArray folder = QFile::encodeName(m_support);
    const FolderLock folderLock = lockFolder(folder, m_folderLock);
    if (folderLock == FolderLock::HeldElsewhere)
        return kInstanceRefused;
    // Only a live holder of the lock file counts: a crashed run's file is taken over, however old.
    const QString lockFile = QDir(m_support).filePath(kLockFile);
    m_lockFile = std::make_unique<QLockFile>(lockFile);
    m_lockFile->setStaleLockTime(0);
    if (m_lockFile->tryLock(0))
        return std::nullopt;
    m_supportUnwritable = !takesNewFiles(folder);
    if (m_lockFile->error() == QLockFile::LockFailedError) {
        // Only a process that still holds the lock file is another instance. The file of a run that ended stays where
        // the library cannot take it over: in a folder that takes no new files, on a full disk, where the file
        // through which it removes another cannot be made, and where the file system has no locks.
        if (folderLock == FolderLock::Held ? lockFileHeld(lockFile, *m_lockFile) : namesLiveHolder(*m_lockFile))
            return kInstanceRefused;
        // With the folder's lock held nobody else takes the file over meanwhile: it goes, and this start takes the
        // lock file anew where the folder and its disk let it, as a start after a quit would.
        if (folderLock == FolderLock::Held && m_lockFile->removeStaleLockFile() && m_lockFile->tryLock(0))
            return std::nullopt;
    }
    if (folderLock == FolderLock::Held)
        return std::nullopt;
    // Neither lock holds: nothing would keep a second window off the same database, where each would silently
    // undo the other's stars. Refusing loses nothing; the user can mend the folder and start again.
    return kSupportFolderUnlockable + m_support;
}

QString AppModel::unwritableSupportText() const
{
    if (!m_store)
        return kSupportFolderUnwritable;
    // The log and its index cannot be made here, so each must be there already for a save to reach the database.
    const QString database = QDir(m_support).filePath(kDatabaseFile);
    for (const QString &file : QStringList { database, database + u"-wal"_s, database + u"-shm"_s })
        if (::faccessat(AT_FDCWD, QFile::encodeName(file).constData(), W_OK, AT_EACCESS) != 0)
            return kSupportFolderUnwritable;
    const QString journals = QDir(m_support).filePath(kFileOperationsFolder);
    const bool fileOperations = QFileInfo(journals).isDir() && takesNewFiles(QFile::encodeName(journals));
    return kSupportFolderTakesNoNewFiles + (fileOperations ? QString() : kNoFileOperations) + kCheckSupportFolder;
}

void AppModel::loadProjects()
{
    try {
        m_store = std::make_unique<ProjectStore>(QDir(m_support).filePath(kDatabaseFile));
    } catch (const std::exception &failure) {
        setError(TalvexError::describe(failure));
        return;
    }
    // What the opening did beside the database (a log set aside) is said first, whatever else the start says: the
    // error keeps it in front until the user closes it.
    m_openingNotice = m_store->openingNotice();
    if (!m_openingNotice.isEmpty())
        setError(m_openingNotice);
    const QString last = m_preferences.value(kLastProjectKey).toString();
    qint64 unreadable = 0;
    try {
        // One reading of the store gives both lists, each in the store's order: a large project is decoded once.
        // What it reads of the last project is kept for that project's first save.
        ProjectStore::Listing listing = m_store->openingListing(last);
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

    if (last.isEmpty())
        return;
    for (const Project &project : m_recent) {
        if (project.id == last) {
            setProject(project);
            setPage(WorkspacePage::Workbench);
            if (!m_store->holdsFormsOf(project.id))
                prepareStoredForm();
            return;
        }
    }
}

void AppModel::initializeFinderTags()
{
    m_finderTagOutboxLoaded = true;
    const QString path = QDir(m_support).filePath(kFinderTagOutboxFile);
    if (QFileInfo::exists(path)) {
        try {
            std::map<QString, FinderTagJob> outbox;
            for (FinderTagJob &job : readJobList<FinderTagJob>(path, finderTagJobFromJson))
                outbox.insert_or_assign(job.key(), std::move(job));
            m_finderTagOutbox = std::move(outbox);
            m_finderTagFile.stored(m_finderTagOutbox);
            setPendingFinderTagCount(qint64(m_finderTagOutbox.size()));
        } catch (const std::exception &failure) {
            m_finderTagOutboxReadable = false;
            setError(kFinderTagOutboxUnreadable + TalvexError::describe(failure));
        }
    }
    // As with the stars: in a support folder that takes no new files the queue cannot be rewritten, and the colours a
    // run left queued stay in their file for a start in a folder that takes files.
    if (!m_supportUnwritable)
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
    // Closed by the user, the opening notice has been read; until then it stays in front of whatever is said, or a
    // text of the start or of a write that failed a moment after it would take the only word of where the log went.
    if (!value)
        m_openingNotice.clear();
    const bool keepsNotice = !value || m_openingNotice.isEmpty() || value->startsWith(m_openingNotice);
    if (assign(m_error, keepsNotice ? value : std::optional(m_openingNotice + u"\n"_s + *value)))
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

void AppModel::setSupportTakesNoNewFiles(bool value)
{
    if (assign(m_supportTakesNoNewFiles, value))
        Q_EMIT supportTakesNoNewFilesChanged();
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

} // namespace Talvex
