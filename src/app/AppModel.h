#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <QCollator>
#include <QFuture>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <QUrl>

#include "BackgroundTask.h"
#include "FileOrganizer.h"
#include "FileSystem.h"
#include "FinderTagWriter.h"
#include "ImageViewport.h"
#include "Models.h"
#include "Naming.h"
#include "NamingTemplateFile.h"
#include "PhotoScreening.h"
#include "PlatformServices.h"
#include "RatingMetadataWriter.h"
#include "ScreenshotDetection.h"
#include "TrashOrganizer.h"

class QLockFile;
class QSettings;

namespace Talvex
{

class ProjectStore;

/// The page shown in the window.
enum class WorkspacePage { Projects, Workbench, Naming, Delivery, Settings, Help };
QString rawValue(WorkspacePage value);
template <> std::optional<WorkspacePage> fromRaw<WorkspacePage>(QStringView raw);
template <> std::span<const WorkspacePage> allCases<WorkspacePage>();

/// The annotations one edit replaced: (asset id, annotation) in the order of the project's assets.
using UndoSnapshot = std::vector<std::pair<QString, Annotation>>;
/// Undo or redo history, the newest snapshot last.
using UndoStack = std::vector<UndoSnapshot>;
using ShortcutColors = std::vector<std::optional<ColorLabel>>;
using ScreeningHints = QMap<QString, PhotoScreening::Hint>;

/// Fixed texts of the model that views and tests compare against.
namespace ModelText
{
inline const QString kReady = QStringLiteral("本地就绪");
inline const QString kSortFileName = QStringLiteral("文件名");
inline const QString kSortCaptureTime = QStringLiteral("拍摄时间");
inline const QString kSortRating = QStringLiteral("评分");
inline const QString kScreeningAll = QStringLiteral("全部");
inline const QString kRatingStatusIdle = QStringLiteral("评星后自动写入原位元数据");
inline const QString kFinderStatusIdle = QStringLiteral("颜色标签同步 Finder");
} // namespace ModelText

/// What a long operation's background work gets: a progress reporter and the model's stop flag.
struct OperationContext {
    std::function<void(double value, const QString &activity)> report;
    std::shared_ptr<const std::atomic<bool>> stop;

    /// Reports progress 0…1 and, when not empty, a new activity text; safe from any thread.
    void progress(double value, const QString &activity = {}) const { report(value, activity); }
    /// True once the model is shutting down; long work should return early.
    bool stopped() const { return stop->load(); }
};

/// What the naming rows are made of, taken by value: the rows of the moment it was taken can then be made on
/// another thread, without the model.
struct NamingSnapshot {
    /// The assets in the naming scope, in project order (not yet sorted). Held in a deque: the copy is taken on
    /// the main thread, and in blocks it goes into memory the process has used before, where one large new block
    /// would be touched page by page for the first time (about 16 ms for 20,000 assets where page faults are slow).
    std::deque<Asset> assets;
    NamingTemplate naming;
    QString projectName;
    bool hasProject = false;

    /// The scope's assets by path in the file browsers' order.
    std::vector<Asset> sortedAssets() const;
    /// The naming preview of `sortedAssets`; empty without a project.
    std::vector<NamingRow> rows() const;
};

/// How long the write-back workers wait; the defaults are the ones the application runs with, tests make
/// them short.
struct WriteBackTimings {
    /// Between two looks at `busy` while another operation holds it.
    std::chrono::milliseconds busyPoll { 50 };
    /// After the rating worker took `busy`, before its first write.
    std::chrono::milliseconds ratingPause { 180 };
    /// After the Finder tag worker took `busy`, before its first write.
    std::chrono::milliseconds finderTagPause { 100 };
};

/// The support folder: `argument` when given; else, for an identifier ending in ".qa", `testDataDirectory`
/// when it is not empty; else "ZandrelTalvex" in the user's data folder. Creates nothing.
QString resolveSupportFolder(
    const std::optional<QString> &argument, QStringView bundleIdentifier, QStringView testDataDirectory);

/// The one application state object, confined to the main thread. Views read its properties and call its
/// operations; they never touch files or the database themselves.
class AppModel : public QObject
{
    Q_OBJECT
    Q_PROPERTY(Talvex::WorkspacePage page READ page WRITE setPage NOTIFY pageChanged)
    Q_PROPERTY(std::optional<Talvex::Project> project READ project WRITE setProject NOTIFY projectChanged)
    Q_PROPERTY(std::vector<Talvex::Project> recent READ recent WRITE setRecent NOTIFY recentChanged)
    Q_PROPERTY(std::vector<Talvex::Project> removedWork READ removedWork WRITE setRemovedWork NOTIFY removedWorkChanged)
    Q_PROPERTY(bool busy READ busy WRITE setBusy NOTIFY busyChanged)
    Q_PROPERTY(QString activity READ activity WRITE setActivity NOTIFY activityChanged)
    Q_PROPERTY(double progress READ progress WRITE setProgress NOTIFY progressChanged)
    Q_PROPERTY(std::optional<QString> error READ error WRITE setError NOTIFY errorChanged)
    Q_PROPERTY(QString message READ message WRITE setMessage NOTIFY messageChanged)
    Q_PROPERTY(std::optional<Talvex::MediaCategory> kind READ kind WRITE setKind NOTIFY kindChanged)
    Q_PROPERTY(bool classifyingScreenshots READ classifyingScreenshots WRITE setClassifyingScreenshots NOTIFY
            classifyingScreenshotsChanged)
    Q_PROPERTY(std::optional<Talvex::ReviewStatus> status READ status WRITE setStatus NOTIFY statusChanged)
    Q_PROPERTY(qint64 minimumRating READ minimumRating WRITE setMinimumRating NOTIFY minimumRatingChanged)
    Q_PROPERTY(QString search READ search WRITE setSearch NOTIFY searchChanged)
    Q_PROPERTY(QString sort READ sort WRITE setSort NOTIFY sortChanged)
    Q_PROPERTY(qint64 comparison READ comparison WRITE setComparison NOTIFY comparisonChanged)
    Q_PROPERTY(bool photoFullscreen READ photoFullscreen WRITE setPhotoFullscreen NOTIFY photoFullscreenChanged)
    Q_PROPERTY(std::optional<Talvex::TrashPlan> pendingTrash READ pendingTrash WRITE setPendingTrash NOTIFY
            pendingTrashChanged)
    Q_PROPERTY(bool showTrashRecovery READ showTrashRecovery WRITE setShowTrashRecovery NOTIFY showTrashRecoveryChanged)
    Q_PROPERTY(bool autoWriteRatings READ autoWriteRatings WRITE setAutoWriteRatings NOTIFY autoWriteRatingsChanged)
    Q_PROPERTY(bool supportTakesNoNewFiles READ supportTakesNoNewFiles WRITE setSupportTakesNoNewFiles NOTIFY
            supportTakesNoNewFilesChanged)
    Q_PROPERTY(
        qint64 pendingRatingCount READ pendingRatingCount WRITE setPendingRatingCount NOTIFY pendingRatingCountChanged)
    Q_PROPERTY(
        QString ratingWriteStatus READ ratingWriteStatus WRITE setRatingWriteStatus NOTIFY ratingWriteStatusChanged)
    Q_PROPERTY(qint64 pendingFinderTagCount READ pendingFinderTagCount WRITE setPendingFinderTagCount NOTIFY
            pendingFinderTagCountChanged)
    Q_PROPERTY(QString finderTagStatus READ finderTagStatus WRITE setFinderTagStatus NOTIFY finderTagStatusChanged)
    Q_PROPERTY(Talvex::ShortcutColors finderShortcutColors READ finderShortcutColors WRITE setFinderShortcutColors
            NOTIFY finderShortcutColorsChanged)
    Q_PROPERTY(QSet<QString> selectedIDs READ selectedIDs WRITE setSelectedIDs NOTIFY selectedIDsChanged)
    Q_PROPERTY(
        std::optional<QString> activeGroupID READ activeGroupID WRITE setActiveGroupID NOTIFY activeGroupIDChanged)
    Q_PROPERTY(Talvex::PhotoGroupKind displayedGroupKind READ displayedGroupKind WRITE setDisplayedGroupKind NOTIFY
            displayedGroupKindChanged)
    Q_PROPERTY(bool groupingBusy READ groupingBusy WRITE setGroupingBusy NOTIFY groupingBusyChanged)
    Q_PROPERTY(bool screeningBusy READ screeningBusy WRITE setScreeningBusy NOTIFY screeningBusyChanged)
    Q_PROPERTY(QString screeningFilter READ screeningFilter WRITE setScreeningFilter NOTIFY screeningFilterChanged)
    Q_PROPERTY(Talvex::PhotoScreening::Settings screeningSettings READ screeningSettings WRITE setScreeningSettings
            NOTIFY screeningSettingsChanged)
    Q_PROPERTY(Talvex::PhotoScreening::Settings screeningUsedSettings READ screeningUsedSettings WRITE
            setScreeningUsedSettings NOTIFY screeningUsedSettingsChanged)
    Q_PROPERTY(std::optional<Talvex::PhotoScreening::Progress> screeningProgress READ screeningProgress WRITE
            setScreeningProgress NOTIFY screeningProgressChanged)
    Q_PROPERTY(QString screeningStatus READ screeningStatus WRITE setScreeningStatus NOTIFY screeningStatusChanged)
    Q_PROPERTY(double screeningElapsed READ screeningElapsed WRITE setScreeningElapsed NOTIFY screeningElapsedChanged)
    Q_PROPERTY(bool showScreeningProgress READ showScreeningProgress WRITE setShowScreeningProgress NOTIFY
            showScreeningProgressChanged)
    Q_PROPERTY(
        Talvex::ScreeningHints screeningHints READ screeningHints WRITE setScreeningHints NOTIFY screeningHintsChanged)
    Q_PROPERTY(QSet<QString> screeningDuplicateIDs READ screeningDuplicateIDs WRITE setScreeningDuplicateIDs NOTIFY
            screeningDuplicateIDsChanged)
    Q_PROPERTY(std::optional<QString> screeningProjectID READ screeningProjectID WRITE setScreeningProjectID NOTIFY
            screeningProjectIDChanged)
    Q_PROPERTY(std::vector<Talvex::SavedNamingTemplate> templateLibrary READ templateLibrary WRITE setTemplateLibrary
            NOTIFY templateLibraryChanged)
    Q_PROPERTY(bool namingAll READ namingAll WRITE setNamingAll NOTIFY namingAllChanged)
    Q_PROPERTY(std::optional<qint64> namingRating READ namingRating WRITE setNamingRating NOTIFY namingRatingChanged)
    Q_PROPERTY(
        std::optional<Talvex::ColorLabel> namingColor READ namingColor WRITE setNamingColor NOTIFY namingColorChanged)
    Q_PROPERTY(std::optional<Talvex::ReviewStatus> namingStatus READ namingStatus WRITE setNamingStatus NOTIFY
            namingStatusChanged)
    Q_PROPERTY(bool showSidebar READ showSidebar WRITE setShowSidebar NOTIFY showSidebarChanged)
    Q_PROPERTY(bool showInspector READ showInspector WRITE setShowInspector NOTIFY showInspectorChanged)
    Q_PROPERTY(bool showFilmstrip READ showFilmstrip WRITE setShowFilmstrip NOTIFY showFilmstripChanged)
    Q_PROPERTY(std::optional<QString> sourceFilter READ sourceFilter WRITE setSourceFilter NOTIFY sourceFilterChanged)
    Q_PROPERTY(Talvex::UndoStack history READ history WRITE setHistory NOTIFY historyChanged)
    Q_PROPERTY(Talvex::UndoStack redoHistory READ redoHistory WRITE setRedoHistory NOTIFY redoHistoryChanged)

public:
    /// What the import panel offers.
    enum class ImportKind { Any, Folder, Files };
    /// What the shell may do with a quit request.
    enum class QuitReadiness {
        /// The open project is stored (or there is none): quit.
        Ready,
        /// A long operation or a write-back worker runs; `error` says so.
        Busy,
        /// The closing save failed: edits may be lost, or what was stored may not be where the next start looks.
        Unsaved,
        /// The project is stored, but stars whose write jobs could not be stored during the session still cannot
        /// be: `error` says how many will not reach their files, and how to send them later.
        StarsHeld
    };

    /// The most snapshots `history` keeps.
    static constexpr std::size_t kHistoryLimit = 100;

    /// Starts the model: resolves the support folder (see `resolveSupportFolder`), claims it for this
    /// instance, opens the project database, reopens the last project, restores the stored settings and
    /// loads the template library and both outboxes. Never fails: every failure is shown in `error`. When
    /// another instance holds the folder, or no lock on it can be held, nothing there is read or written and
    /// `instanceRefused()` is true.
    /// `platform` may be null (no panels, no windows).
    /// `timings` paces the write-back workers (the defaults are the application's).
    AppModel(const std::optional<QString> &supportDirectory, QSettings &preferences,
        PlatformServices *platform = nullptr, QObject *parent = nullptr, const WriteBackTimings &timings = {});
    ~AppModel() override;

    Talvex::WorkspacePage page() const { return m_page; }
    const std::optional<Talvex::Project> &project() const { return m_project; }
    const std::vector<Talvex::Project> &recent() const { return m_recent; }
    const std::vector<Talvex::Project> &removedWork() const { return m_removedWork; }
    bool busy() const { return m_busy; }
    const QString &activity() const { return m_activity; }
    double progress() const { return m_progress; }
    const std::optional<QString> &error() const { return m_error; }
    const QString &message() const { return m_message; }
    const std::optional<Talvex::MediaCategory> &kind() const { return m_kind; }
    bool classifyingScreenshots() const { return m_classifyingScreenshots; }
    const std::optional<Talvex::ReviewStatus> &status() const { return m_status; }
    qint64 minimumRating() const { return m_minimumRating; }
    const QString &search() const { return m_search; }
    const QString &sort() const { return m_sort; }
    qint64 comparison() const { return m_comparison; }
    bool photoFullscreen() const { return m_photoFullscreen; }
    const std::optional<Talvex::TrashPlan> &pendingTrash() const { return m_pendingTrash; }
    bool showTrashRecovery() const { return m_showTrashRecovery; }
    bool autoWriteRatings() const { return m_autoWriteRatings; }
    /// True when the support folder was found to take no new files, at the start or when a star or a colour could not
    /// be queued there: stars and colours then stay in the application. False again once a queue is stored there.
    bool supportTakesNoNewFiles() const { return m_supportTakesNoNewFiles; }
    qint64 pendingRatingCount() const { return m_pendingRatingCount; }
    const QString &ratingWriteStatus() const { return m_ratingWriteStatus; }
    qint64 pendingFinderTagCount() const { return m_pendingFinderTagCount; }
    const QString &finderTagStatus() const { return m_finderTagStatus; }
    const Talvex::ShortcutColors &finderShortcutColors() const { return m_finderShortcutColors; }
    const QSet<QString> &selectedIDs() const { return m_selectedIDs; }
    const std::optional<QString> &activeGroupID() const { return m_activeGroupID; }
    Talvex::PhotoGroupKind displayedGroupKind() const { return m_displayedGroupKind; }
    bool groupingBusy() const { return m_groupingBusy; }
    bool screeningBusy() const { return m_screeningBusy; }
    const QString &screeningFilter() const { return m_screeningFilter; }
    const Talvex::PhotoScreening::Settings &screeningSettings() const { return m_screeningSettings; }
    const Talvex::PhotoScreening::Settings &screeningUsedSettings() const { return m_screeningUsedSettings; }
    const std::optional<Talvex::PhotoScreening::Progress> &screeningProgress() const { return m_screeningProgress; }
    const QString &screeningStatus() const { return m_screeningStatus; }
    double screeningElapsed() const { return m_screeningElapsed; }
    bool showScreeningProgress() const { return m_showScreeningProgress; }
    const Talvex::ScreeningHints &screeningHints() const { return m_screeningHints; }
    const QSet<QString> &screeningDuplicateIDs() const { return m_screeningDuplicateIDs; }
    const std::optional<QString> &screeningProjectID() const { return m_screeningProjectID; }
    const std::vector<Talvex::SavedNamingTemplate> &templateLibrary() const { return m_templateLibrary; }
    bool namingAll() const { return m_namingAll; }
    const std::optional<qint64> &namingRating() const { return m_namingRating; }
    const std::optional<Talvex::ColorLabel> &namingColor() const { return m_namingColor; }
    const std::optional<Talvex::ReviewStatus> &namingStatus() const { return m_namingStatus; }
    bool showSidebar() const { return m_showSidebar; }
    bool showInspector() const { return m_showInspector; }
    bool showFilmstrip() const { return m_showFilmstrip; }
    const std::optional<QString> &sourceFilter() const { return m_sourceFilter; }
    const Talvex::UndoStack &history() const { return m_history; }
    const Talvex::UndoStack &redoHistory() const { return m_redoHistory; }

    void setPage(Talvex::WorkspacePage value);
    void setProject(std::optional<Talvex::Project> value);
    void setRecent(const std::vector<Talvex::Project> &value);
    void setRemovedWork(const std::vector<Talvex::Project> &value);
    void setBusy(bool value);
    void setActivity(const QString &value);
    void setProgress(double value);
    void setError(const std::optional<QString> &value);
    void setMessage(const QString &value);
    void setKind(const std::optional<Talvex::MediaCategory> &value);
    void setClassifyingScreenshots(bool value);
    void setStatus(const std::optional<Talvex::ReviewStatus> &value);
    void setMinimumRating(qint64 value);
    void setSearch(const QString &value);
    void setSort(const QString &value);
    void setComparison(qint64 value);
    void setPhotoFullscreen(bool value);
    void setPendingTrash(const std::optional<Talvex::TrashPlan> &value);
    void setShowTrashRecovery(bool value);
    void setAutoWriteRatings(bool value);
    void setSupportTakesNoNewFiles(bool value);
    void setPendingRatingCount(qint64 value);
    void setRatingWriteStatus(const QString &value);
    void setPendingFinderTagCount(qint64 value);
    void setFinderTagStatus(const QString &value);
    void setFinderShortcutColors(const Talvex::ShortcutColors &value);
    void setSelectedIDs(const QSet<QString> &value);
    void setActiveGroupID(const std::optional<QString> &value);
    void setDisplayedGroupKind(Talvex::PhotoGroupKind value);
    void setGroupingBusy(bool value);
    void setScreeningBusy(bool value);
    void setScreeningFilter(const QString &value);
    void setScreeningSettings(const Talvex::PhotoScreening::Settings &value);
    void setScreeningUsedSettings(const Talvex::PhotoScreening::Settings &value);
    void setScreeningProgress(const std::optional<Talvex::PhotoScreening::Progress> &value);
    void setScreeningStatus(const QString &value);
    void setScreeningElapsed(double value);
    void setShowScreeningProgress(bool value);
    void setScreeningHints(const Talvex::ScreeningHints &value);
    void setScreeningDuplicateIDs(const QSet<QString> &value);
    void setScreeningProjectID(const std::optional<QString> &value);
    void setTemplateLibrary(const std::vector<Talvex::SavedNamingTemplate> &value);
    void setNamingAll(bool value);
    void setNamingRating(const std::optional<qint64> &value);
    void setNamingColor(const std::optional<Talvex::ColorLabel> &value);
    void setNamingStatus(const std::optional<Talvex::ReviewStatus> &value);
    void setShowSidebar(bool value);
    void setShowInspector(bool value);
    void setShowFilmstrip(bool value);
    void setSourceFilter(const std::optional<QString> &value);
    void setHistory(const Talvex::UndoStack &value);
    void setRedoHistory(const Talvex::UndoStack &value);

    // ---- State that is not published --------------------------------------------------------------

    const QString &support() const { return m_support; }
    QSettings &preferences() const { return m_preferences; }
    /// The panels and windows of the desktop; null when the model was made without them.
    PlatformServices *platform() const { return m_platform; }
    /// The project database; null when it could not be opened.
    ProjectStore *store() const { return m_store.get(); }
    /// True when another instance holds the support folder, or no lock on it can be held (`error` says which); the
    /// model then has no store.
    bool instanceRefused() const { return m_instanceRefused; }
    /// For a model whose start was refused: takes the support folder when it is free now (the instance that held it
    /// has ended) and starts there as the constructor does, `instanceRefused()` then false; true. False, with nothing
    /// read or written there, while the folder is still held (`error` says why). True at once for a model that was not
    /// refused.
    bool startIfSupportFolderFree();
    const std::map<QString, RatingWriteJob> &ratingOutbox() const { return m_ratingOutbox; }
    const std::set<QString> &ratingWork() const { return m_ratingWork; }
    bool ratingOutboxReadable() const { return m_ratingOutboxReadable; }
    const std::map<QString, FinderTagJob> &finderTagOutbox() const { return m_finderTagOutbox; }
    const std::set<QString> &finderTagWork() const { return m_finderTagWork; }
    bool finderTagOutboxReadable() const { return m_finderTagOutboxReadable; }
    bool templateLibraryReadable() const { return m_templateLibraryReadable; }
    const std::optional<QString> &selectionAnchor() const { return m_selectionAnchor; }
    const QString &screeningRequest() const { return m_screeningRequest; }
    const QString &groupingRequest() const { return m_groupingRequest; }

    /// Edits the open project in place and publishes the change; nothing happens without one. Store the
    /// change with `save` afterwards.
    void editProject(const std::function<void(Project &)> &edit);

    // ---- Derived collections, computed on every read -----------------------------------------------

    /// The open project's assets that are not in the trash, in project order.
    std::vector<Asset> assets() const;
    /// The open project's photo groups in stored order.
    std::vector<PhotoGroup> photoGroups() const;
    /// The workbench list: every filter applied, in the chosen order.
    std::vector<Asset> filtered() const;
    /// Whether the asset passes the screening cue filter.
    bool screeningMatches(const Asset &asset) const;
    /// The current asset; nullopt when none is open, or it is trashed or gone.
    std::optional<Asset> selected() const;
    /// The assets of `filtered` whose ids are selected, in that order.
    std::vector<Asset> selectedVisibleAssets() const;
    /// The assets in the naming scope, by path in the file browsers' order.
    std::vector<Asset> namingAssets() const;
    /// The naming preview of `namingAssets`; empty without a project.
    std::vector<NamingRow> namingRows() const;
    /// The inputs of `namingRows` at this moment, for making the same rows away from the main thread.
    NamingSnapshot namingSnapshot() const;
    /// Assets with a review status or a human annotation.
    qint64 reviewedCount() const;
    /// The journal of the open project's last move; nullopt without a project or when none is stored.
    std::optional<QString> lastMoveLog() const;

    /// Clears the workbench filters; sort, comparison, selection and naming scope stay.
    void resetFilters();

    // ---- Saving and the recent work lists ---------------------------------------------------------

    /// Stores the open project with the audit event. True when stored or when no project is open (nothing is
    /// written then); false (with "保存失败：" and the reason in `error`) when there is no database or the store
    /// refuses.
    bool save(const QString &event);
    /// Archives the projects. False without a change while busy, for no ids or without a database, and
    /// when the open project among them cannot be saved first.
    bool removeRecentWork(const QSet<QString> &ids);
    /// Un-archives the projects. False without a change while busy, for no ids or without a database.
    bool restoreRecentWork(const QSet<QString> &ids);
    /// The quit check: refuses while busy, otherwise stores the write jobs still held in memory and saves the open
    /// project with "close" (with none open, stores the records operations still owe). Reports `Unsaved` when that
    /// save fails, `StarsHeld` when star jobs still cannot be stored.
    QuitReadiness prepareToQuit();
    /// For a process that ends without tearing the model down: gives back what the model holds outside the
    /// process, the database connection and the support folder's lock, and stops its background work. The
    /// model must not be used afterwards.
    void releaseForExit();

    // ---- Annotation with undo and redo -----------------------------------------------------------

    /// Applies the edit to the targets (the multi-selection, else the current asset) as one undoable,
    /// stored edit. False when no asset matched or the save failed; a failed save takes the edit and its
    /// undo snapshot back.
    bool annotate(const std::function<void(Annotation &)> &edit);
    /// Rates the targets; ratings outside 0…5 are ignored.
    void rateSelected(qint64 rating);
    /// Sets the colour label of the targets and queues their Finder tags.
    void setSelectedColor(ColorLabel color, bool clearAll);
    /// Steps back (forward) through the undo history and stores the project; a failed save takes the step back.
    void undo();
    void redo();

    // ---- Navigation, selection and the photo review -----------------------------------------------

    /// Moves the current asset `delta` places within the workbench list (its photos during the review).
    void step(qint64 delta);
    /// Opens the import panel and imports what the user chose; refused while busy. When a write-back worker
    /// took `busy` while the panel was open, the import starts as soon as `busy` clears.
    void chooseImport(ImportKind kind, bool appendToCurrent);
    void togglePhotoFullscreen();
    void exitPhotoFullscreen();
    /// Makes the project the open one; refused while busy. The previous project is not saved again.
    void open(const Project &project);
    /// Makes the asset current and the range anchor; sets (or, extending, toggles) the multi-selection.
    void select(const QString &id, bool extend);
    /// A filmstrip click: plain, extending (toggle) or a range from the anchor.
    void selectFilmstrip(const QString &id, bool extending, bool range);
    void selectAllVisible();
    /// The assets a context menu on this asset acts on.
    std::vector<Asset> contextSelection(const QString &id) const;
    void openPhotoFullscreen(const QString &id);
    /// The window left full screen by itself: ends the review when it is the review's window.
    void nativePhotoFullscreenEnded(const std::shared_ptr<PlatformWindow> &window);
    void openSimilarGroup(const PhotoGroup &group);
    void useGroup(const PhotoGroup &group);
    std::optional<LinkedViewportState> savedInspection() const;
    void rememberInspection(const LinkedViewportState &state);

    // ---- Video segments ---------------------------------------------------------------------------

    /// Adds a segment from `start` to `end` seconds; refused (with the reason in `error`) unless
    /// 0 ≤ start < end ≤ the asset's duration.
    void addSegment(const QString &assetID, double start, double end);
    void updateSegment(const QString &assetID, const VideoSegment &segment);
    void removeSegment(const QString &assetID, const QString &segmentID);

    // ---- Rating write-back queue --------------------------------------------------------------------

    const WriteBackTimings &writeBackTimings() const { return m_writeBackTimings; }

    /// Stores "RatingOutbox.json" atomically (creating the support folder) and updates `pendingRatingCount`.
    /// Throws when the folder cannot be made or the file cannot be written, and always while the outbox that
    /// was found at start-up could not be read: that file is never overwritten.
    void persistRatingOutbox();
    /// Starts the single rating worker when none runs, write-back is on and there is work. It takes `busy`
    /// at once when clear, else as soon as it clears, and holds it until its work is done.
    void startRatingWrites();
    /// Queues every photo of the open project that carries a rating the user gave.
    void writeCurrentRatings();
    /// True while the rating worker exists (waiting for `busy`, pausing or writing).
    bool ratingWorkerRunning() const { return m_ratingTaskRunning; }

    // ---- Finder tag outbox, worker and read-back (FinderTagSync.cpp) ---------------------------------

    /// Stores "FinderTagOutbox.json" atomically and updates `pendingFinderTagCount`. Throws when the file
    /// cannot be written (the support folder is not created here) and always while the outbox found at
    /// start-up could not be read ("Finder 标签队列损坏，停止覆盖。").
    void persistFinderTags();
    /// Starts the single Finder tag worker when none runs and there is work.
    void startFinderTags();
    /// Sets the colour on the targets, or no colour when every target already has it.
    void toggleFinderColor(ColorLabel color);
    /// The colour's name with its Alt shortcut, for the colour buttons' help text.
    QString finderShortcutHint(ColorLabel color) const;
    /// Brings Finder tags changed outside into the open project, or sends the application's colour to files
    /// never synchronised. Does nothing but reload the shortcut colours while busy, while tag jobs wait (stored or
    /// held in memory after their store failed), while the queue cannot keep jobs (the support folder takes no new
    /// files, or the queue found at start-up could not be read) or without a project. The future finishes when the
    /// read has been applied or dropped.
    QFuture<void> refreshFinderTags();
    /// Drops the result of the running read-back and stops its reading early.
    void cancelFinderTagRefresh();
    /// True while the Finder tag worker exists.
    bool finderTagWorkerRunning() const { return m_finderTagTaskRunning; }

    // ---- Trash requests, execution and the recovery area -----------------------------------------

    /// The assets in a recovery area on a network volume: trashed assets of the open project whose trash
    /// path lies in one, in project order.
    std::vector<Asset> nasRecycledAssets() const;
    /// The Delete key: asks for the trash of the selection on the workbench or in the photo review, unless a
    /// sheet is shown or the user is typing.
    void requestTrashFromKeyboard();
    /// Asks to trash the visible selection, else the current asset when it is visible.
    void requestSelectedTrash();
    /// Prepares a trash plan for the assets in the background and publishes it in `pendingTrash`; refused
    /// while busy, while a plan is pending, without a project or for no assets.
    void requestTrash(const std::vector<Asset> &assets);
    /// Runs the confirmed plan: saves "before_trash", moves the files (through `recycle` when given, else to
    /// the desktop trash, and on a network volume that refuses into the recovery area), marks the moved assets
    /// trashed and saves "trash_result". A refused check leaves the plan pending.
    void moveToTrash(const TrashPlan &plan, const TrashOrganizer::Recycle &recycle = {});
    /// Moves the chosen recovery-area assets back to their places, one at a time, saving after each.
    void restoreNASAssets(const QSet<QString> &ids);
    /// Which files the trash run counts as lying on a network volume; the system's test by default.
    void setNetworkVolumeTest(TrashOrganizer::NetworkVolumeTest test) { m_networkVolumeTest = std::move(test); }

    // ---- Operations that later work fills in ---------------------------------------------------------

    /// Imports folders and files into a work project; refused while busy or for no items.
    void importURLs(const QList<QUrl> &urls, bool appendToCurrent);
    /// Files dropped on the window: imported as new work; refused while busy, with `error` saying so.
    void importDroppedFiles(const QList<QUrl> &urls);
    /// Queues rating write jobs for the listed photos.
    void enqueueRatings(const QSet<QString> &ids);
    /// Refreshes every queued rating job from the stored projects and restarts the worker.
    void retryRatingWrites();
    /// Queues Finder tag jobs for the listed assets.
    void enqueueFinderTags(const QSet<QString> &ids, bool clearAll, bool restoring);
    /// Puts every Finder tag job back to work and starts the worker.
    void retryFinderTags();

    // ---- Screenshot classification, photo groups and screening ---------------------------------------

    /// Classifies, one file after another in the background, the open project's photos not yet classified
    /// with the current rules, and merges the findings into their metadata when the results arrive, but only
    /// while the same project is open and only for photos whose path did not change; saves when anything came
    /// back. The future finishes once that is done or dropped; it is already finished when there was nothing
    /// to classify. Setting `cancelled` (or closing the model) stops the loop before its next file and drops
    /// every result. Not guarded by `busy`.
    QFuture<void> refreshScreenshotClassification(std::shared_ptr<const std::atomic<bool>> cancelled = {});
    /// Recomputes the RAW+JPEG and burst suggestions of the open project in the background; nothing without
    /// one. A newer rebuild supersedes an older one, whose result then touches nothing; a result for a project
    /// that is no longer open only clears `groupingBusy`. Members trashed meanwhile are left out, and a group
    /// left with fewer than two members is not added.
    void rebuildPhotoGroups();
    /// Makes a manual group of the multi-selected photos (at least two, else `error`) and opens it.
    void createManualGroup();
    /// Removes the group from the open project; a suggested or similar group's id is remembered so that it
    /// is not suggested again. An unknown id does nothing.
    void dissolveGroup(const QString &id);
    /// Closes the open group while the cue filter is "重复"; otherwise does nothing.
    void returnToSimilarGroups();
    /// Starts a screening run over the open project's photos; nothing without a project or while one runs.
    /// The findings are applied only when the run was not cancelled and the project and its asset list are
    /// unchanged at its end; otherwise `screeningStatus` says why nothing was applied.
    void screenPhotos();
    /// Asks the running screening run to stop after the photos its workers hold; nothing when none runs.
    void cancelScreening();
    // ---- Import, file operations, naming templates and delivery -------------------------------------

    /// Runs a confirmed copy, move or restore plan of the open project in the background and brings the
    /// project's paths in line with what moved. Nothing happens with no open project or for a plan of another
    /// project, or while busy.
    void organize(const OrganizerPlan &plan);
    /// Saves the rule (the open project's when none is given) into the template library under the trimmed
    /// name, made unique. True when the library file was written; false with the reason in `error` (nothing
    /// shown when there is no rule at all).
    bool saveReusableTemplate(const QString &name, const std::optional<NamingTemplate> &rule = std::nullopt);
    /// Asks for a template file and takes it into the library and the open project.
    void importNamingTemplate();
    /// Asks for a location and writes the open project's rule there as a template file.
    void exportNamingTemplate();
    /// Asks for a location and writes the name mapping of `rows` (the naming preview when absent) as JSON or
    /// CSV, then shows it in the file manager.
    void exportMapping(bool json, const std::optional<std::vector<NamingRow>> &rows = std::nullopt);
    /// Delivers verified copies of the entries into a new folder inside `target`; refused while busy.
    void deliver(const std::vector<NamingRow> &rows, const std::vector<CopyEntry> &entries, const QUrl &target);
    /// True while an operation changed the project and its record could not be stored yet; the record is
    /// stored again by the next successful save and on quit.
    bool projectRecordPending() const { return !m_pendingRecords.empty(); }

    // ---- The operation runner ------------------------------------------------------------------------

    /// Runs one long operation: refused (false) while busy. Takes `busy` with the activity, runs `work` on
    /// the model's pool with a copy of what it needs, then on the main thread calls `finish` with the
    /// result, whose text becomes `message`; an exception from either becomes `error`. Afterwards `busy`
    /// is clear, `progress` 0 and `activity` "本地就绪". `work` must not touch the model.
    template <typename Result, typename Finish>
    bool runOperation(const QString &activity, std::function<Result(const OperationContext &)> work, Finish finish);
    /// Called from a `finish` of the running operation: runs a further stage of it under the same `busy`,
    /// activity and request, in the same way. The operation ends when a stage's `finish` starts no other.
    template <typename Result, typename Finish>
    void continueOperation(std::function<Result(const OperationContext &)> work, Finish finish);
    /// Waits until the running operation has ended (tests and the quit path).
    void waitForOperation();
    /// The stored form of the open project being made in the background since it opened, so that its first
    /// save costs what later ones do; finished when none is being made (tests and benchmarks wait on it).
    QFuture<void> storedFormPreparation() const { return m_storedFormPreparation; }

Q_SIGNALS:
    void pageChanged();
    void projectChanged();
    void recentChanged();
    void removedWorkChanged();
    void busyChanged();
    void activityChanged();
    void progressChanged();
    void errorChanged();
    void messageChanged();
    void kindChanged();
    void classifyingScreenshotsChanged();
    void statusChanged();
    void minimumRatingChanged();
    void searchChanged();
    void sortChanged();
    void comparisonChanged();
    void photoFullscreenChanged();
    void pendingTrashChanged();
    void showTrashRecoveryChanged();
    void autoWriteRatingsChanged();
    void supportTakesNoNewFilesChanged();
    void pendingRatingCountChanged();
    void ratingWriteStatusChanged();
    void pendingFinderTagCountChanged();
    void finderTagStatusChanged();
    void finderShortcutColorsChanged();
    void selectedIDsChanged();
    void activeGroupIDChanged();
    void displayedGroupKindChanged();
    void groupingBusyChanged();
    void screeningBusyChanged();
    void screeningFilterChanged();
    void screeningSettingsChanged();
    void screeningUsedSettingsChanged();
    void screeningProgressChanged();
    void screeningStatusChanged();
    void screeningElapsedChanged();
    void showScreeningProgressChanged();
    void screeningHintsChanged();
    void screeningDuplicateIDsChanged();
    void screeningProjectIDChanged();
    void templateLibraryChanged();
    void namingAllChanged();
    void namingRatingChanged();
    void namingColorChanged();
    void namingStatusChanged();
    void showSidebarChanged();
    void showInspectorChanged();
    void showFilmstripChanged();
    void sourceFilterChanged();
    void historyChanged();
    void redoHistoryChanged();
    /// The rating worker ended its run.
    void ratingWritesFinished();
    /// The Finder tag worker ended its run.
    void finderTagsFinished();

private:
    void start(const std::optional<QString> &supportDirectory);
    // Takes the support folder for this instance; false, the start refused with the reason in `error`, when it cannot.
    bool takeSupportFolder();
    // Takes the support folder for this instance; the text that refuses the start when it cannot.
    std::optional<QString> claimSupportFolder();
    // The start in a support folder this instance holds: the database, the settings, the library and the queues.
    void openSupportFolder();
    // What the start says of a support folder that takes no new files, up to its path: what still can be done there, or
    // that nothing can be saved when the database cannot be written either.
    QString unwritableSupportText() const;
    void loadProjects();
    void loadTemplateLibrary();
    void loadRatingOutbox();
    void initializeFinderTags();
    void reloadLists();
    void storeAutoWriteRatings();
    QSet<QString> annotationTargets() const;
    Asset *findAsset(const QString &id);
    // `annotate`, queueing besides the changed values the write-back of `alsoRate` and `alsoTag` (with `clearAll`).
    bool annotateAndQueue(const std::function<void(Annotation &)> &edit, const QSet<QString> &alsoRate,
        const QSet<QString> &alsoTag, bool clearAll);
    void applySnapshot(bool fromHistory);
    // Puts back the annotations a change replaced and the stacks as they were, after its save failed.
    void takeBackAnnotations(
        const UndoSnapshot &replaced, const UndoStack &history, const UndoStack &redo, quint64 failedTicket);
    bool isVisible(const QString &id, const std::vector<Asset> &visible) const;
    /// Orders the list stably: by `rule` (true or false when it decides a pair, nullopt when it leaves the pair
    /// to the path) and then by path in the file browsers' order.
    template <typename Rule> void orderByPath(std::vector<const Asset *> &list, Rule rule) const;
    void storeSelected(const QString &id);
    void finishOperation(quint64 request);
    void reportProgress(quint64 request, double value, const QString &activity);
    QString uuidText() const;

    // Why an outbox could not be stored: the failure's text and the system error it came from (0 when none).
    struct StoreFailure {
        QString reason;
        int systemError = 0;
    };
    // Write-back queued ahead of a save: the outbox entries it replaced (none where the key was free), so that a
    // save that fails takes the jobs back, and whether each outbox was stored, so that its worker may start.
    struct QueuedWriteBack {
        std::vector<std::pair<QString, std::optional<RatingWriteJob>>> ratings;
        std::map<QString, FileFingerprint> ratingStamps;
        std::vector<std::pair<QString, std::optional<FinderTagJob>>> tags;
        // The metadata of the assets marked as holding a star or a colour not yet sent to their files, as it was
        // before: one entry per asset, the first.
        std::vector<std::pair<QString, Metadata>> marks;
        bool ratingsStored = false;
        bool tagsStored = false;
        // Why an outbox could not be stored: said once the change is saved, and not at all when it is taken back.
        std::optional<StoreFailure> ratingsFailure;
        std::optional<StoreFailure> tagsFailure;
    };
    // `enqueueRatings` and `enqueueFinderTags` without starting the worker; true when the outbox was stored.
    bool queueRatings(const QSet<QString> &ids, QueuedWriteBack *queued);
    bool queueFinderTags(const QSet<QString> &ids, bool clearAll, bool restoring, QueuedWriteBack *queued);
    void takeBackWriteBack(const QueuedWriteBack &queued);
    /// After the save of an annotation, undo or redo failed: takes the change and its write-back back, or, when the
    /// save could not tell whether the database took it, keeps both and says so.
    void settleUnsavedAnnotation(const QueuedWriteBack &queued, const UndoSnapshot &replaced, const UndoStack &history,
        const UndoStack &redo, quint64 failedTicket);
    /// Once the change that queued them is saved: says why an outbox could not be stored, and starts the workers of
    /// those that were.
    void startWriteBack(const QueuedWriteBack &queued);

    // Rating write-back.
    /// Says that an outbox could not be stored (`lead`, then the failure), and what becomes of the stars or colours
    /// held meanwhile: once per cause (a folder that takes no new files, a full disk, any other error), until a
    /// store of that outbox succeeds again (`told` keeps the cause said).
    void tellQueueFailed(
        const QString &lead, const StoreFailure &failure, std::optional<QString> &told, bool ratings);
    static StoreFailure storeFailure(const std::exception &failure);
    /// Marks these assets of the open project as holding what their jobs, which could not be stored, were to write:
    /// under `key` with `value`. A colour's mark also drops the mark of being in step with the file. The marks are
    /// stored with the next save (an edit's own), so that whatever ends the session the next start sends them.
    void markUnsent(const QSet<QString> &ids, const QString &key, const QString &value, QueuedWriteBack *queued);
    /// Puts a job into the outbox in memory for every asset of the open and the listed projects whose mark says its
    /// star (or colour) has not reached its file and that has no job there yet, made from the project; the number
    /// queued. The caller stores the outbox.
    qint64 queueMarkedRatings();
    qint64 queueMarkedColours();
    /// After a write: applies `change` to every asset of the project that is not in the trash (it says whether it
    /// changed the asset) and, where one changed, saves that project with `event`: the open one through `save`, a
    /// listed one as the database holds it. False when that save failed (`error` says why).
    bool settleWritten(const QString &projectID, const std::function<bool(Asset &)> &change, const QString &event);
    /// At the quit: stores again the outboxes whose last store failed. The number of star jobs and of colour jobs
    /// that the stored lists lack or hold in an older form.
    std::pair<qint64, qint64> storeHeldWriteBack();
    void putRatingJob(RatingWriteJob job);
    void eraseRatingJob(const QString &key);
    void waitForBusyThen(void (AppModel::*run)());
    void beginRatingRun();
    void continueRatingRun();
    void finishRatingJob(const QString &key, const RatingWriteJob &job, const QString &fileName,
        const Background::Outcome<RatingWriteResult> &outcome);
    void failRatingJob(const QString &fileName, const QString &reason);
    void endRatingRun();
    // True when the request must not run now; a worker holding `busy` says so in `message`.
    bool refuseWhileBusy();

    // Finder tags.
    void beginFinderTagRun();
    void continueFinderTagRun();
    void finishFinderTagJob(const QString &key, const FinderTagJob &job,
        const Background::Outcome<std::pair<ColorLabel, QStringList>> &outcome);
    void failFinderTagJob(const QString &reason);
    void endFinderTagRun();
    // True while reading the files' tags back could undo a colour not yet written to its file.
    bool finderTagReadBackHeld() const;
    const Project *ownerProject(const QString &projectID) const;

    // Trash.
    // The confirmed plan's run, once the project is stored.
    void runTrash(const TrashPlan &plan, const TrashOrganizer::Recycle &recycle);
    // Marks the run's completed items trashed and gives copies of the assets it marked; the project is then
    // stored, the stored run forgotten and, on later turns of the event loop, `reportTrashResult` reports it.
    std::vector<Asset> markTrashed(
        const TrashResult &result, const std::vector<QString> &listBefore, const std::optional<QString> &currentBefore);
    void reportTrashResult(const TrashResult &result, bool saved);
    // Marks the assets trashed (id to trash path), moves the selection and the current asset off them and gives
    // copies of the assets it marked.
    std::vector<Asset> markTrashed(const QHash<QString, std::optional<QString>> &trashed,
        const std::vector<QString> &listBefore, const std::optional<QString> &currentBefore);
    struct NASRestoreRun;
    void restoreNextNASAsset(const std::shared_ptr<NASRestoreRun> &run);

    QSettings &m_preferences;
    PlatformServices *m_platform = nullptr;
    QString m_support;
    // The instance's hold on the support folder: a lock on the folder itself, which needs no file of its own and which
    // the kernel lets go of when the process ends however it ends; and the lock file, which a folder that takes new
    // files also holds, where a file system without folder locks and an instance that knows only the file see it.
    FileSystem::Descriptor m_folderLock;
    std::unique_ptr<QLockFile> m_lockFile;
    bool m_instanceRefused = false;
    std::unique_ptr<ProjectStore> m_store;
    // What the database's opening did beside it (a log set aside, and where): the start says it first, and every error
    // keeps it in front until the user closes the error that shows it.
    QString m_openingNotice;

    WorkspacePage m_page = WorkspacePage::Workbench;
    std::optional<Project> m_project;
    std::vector<Project> m_recent;
    std::vector<Project> m_removedWork;
    bool m_busy = false;
    QString m_activity = ModelText::kReady;
    double m_progress = 0;
    std::optional<QString> m_error;
    QString m_message;
    std::optional<MediaCategory> m_kind;
    bool m_classifyingScreenshots = false;
    std::optional<ReviewStatus> m_status;
    qint64 m_minimumRating = 0;
    QString m_search;
    QString m_sort = ModelText::kSortFileName;
    qint64 m_comparison = 1;
    bool m_photoFullscreen = false;
    std::optional<TrashPlan> m_pendingTrash;
    bool m_showTrashRecovery = false;
    bool m_autoWriteRatings = true;
    bool m_supportTakesNoNewFiles = false;
    qint64 m_pendingRatingCount = 0;
    QString m_ratingWriteStatus = ModelText::kRatingStatusIdle;
    qint64 m_pendingFinderTagCount = 0;
    QString m_finderTagStatus = ModelText::kFinderStatusIdle;
    ShortcutColors m_finderShortcutColors;
    QSet<QString> m_selectedIDs;
    std::optional<QString> m_activeGroupID;
    PhotoGroupKind m_displayedGroupKind = PhotoGroupKind::Burst;
    bool m_groupingBusy = false;
    bool m_screeningBusy = false;
    QString m_screeningFilter = ModelText::kScreeningAll;
    PhotoScreening::Settings m_screeningSettings;
    PhotoScreening::Settings m_screeningUsedSettings;
    std::optional<PhotoScreening::Progress> m_screeningProgress;
    QString m_screeningStatus;
    double m_screeningElapsed = 0;
    bool m_showScreeningProgress = false;
    ScreeningHints m_screeningHints;
    // Keys of the file browsers' order by path, each worked out on first use (a path's key never changes), so the
    // workbench list, ordered on every read, and the naming order do not collate every pair of paths again. Main
    // thread only.
    mutable QHash<QString, qsizetype> m_pathOrderIndex;
    mutable std::deque<QCollatorSortKey> m_pathOrderKeys;
    QSet<QString> m_screeningDuplicateIDs;
    std::optional<QString> m_screeningProjectID;
    std::vector<SavedNamingTemplate> m_templateLibrary;
    bool m_namingAll = false;
    std::optional<qint64> m_namingRating;
    std::optional<ColorLabel> m_namingColor;
    std::optional<ReviewStatus> m_namingStatus;
    bool m_showSidebar = true;
    bool m_showInspector = true;
    bool m_showFilmstrip = true;
    std::optional<QString> m_sourceFilter;
    UndoStack m_history;
    UndoStack m_redoHistory;

    std::map<QString, RatingWriteJob> m_ratingOutbox;
    std::set<QString> m_ratingWork;
    bool m_ratingTaskRunning = false;
    bool m_ratingOutboxReadable = true;
    // Whether the start has read each outbox's file (or found none): jobs of marked assets are queued only after.
    bool m_ratingOutboxLoaded = false;
    bool m_finderTagOutboxLoaded = false;
    std::map<QString, FinderTagJob> m_finderTagOutbox;
    std::set<QString> m_finderTagWork;
    bool m_finderTagTaskRunning = false;
    bool m_finderTagOutboxReadable = true;
    WriteBackTimings m_writeBackTimings;
    // The file each queued rating job was made for (by job id), checked before a job whose project is gone
    // is written from its own copy of the asset.
    std::map<QString, FileFingerprint> m_ratingStamps;
    bool m_ratingHoldsBusy = false;
    // The jobs this run wrote that were the newest of their photos: the marks of stars kept in the application alone
    // come off at the end of the run.
    std::vector<RatingWriteJob> m_ratingsWritten;
    qint64 m_ratingWritten = 0;
    qint64 m_ratingFailed = 0;
    bool m_finderTagHoldsBusy = false;
    // The store listed every stored project at start-up: a project missing from the lists is really gone.
    bool m_projectListingComplete = false;
    std::shared_ptr<std::atomic<bool>> m_finderRefreshCancel;
    TrashOrganizer::NetworkVolumeTest m_networkVolumeTest = TrashOrganizer::isNetworkVolume;
    // Counts trash runs, so a late progress report of an ended run is dropped.
    quint64 m_trashRun = 0;
    std::weak_ptr<PlatformWindow> m_photoPreviewWindow;
    bool m_windowWasFullscreen = false;
    std::shared_ptr<PhotoScreening::Cancellation> m_screeningCancellation;
    QString m_screeningRequest;
    std::optional<QString> m_selectionAnchor;
    QString m_groupingRequest;
    bool m_templateLibraryReadable = true;
    // The newest failed save whose outcome was taken (0: none). It stands until a save asked for after it has
    // stored the project: until then the project in memory may hold what the database lacks.
    quint64 m_failedTicket = 0;
    /// Whether the last failed save could not tell whether the database took the project (a commit the disk
    /// failed, with the database unreadable afterwards): its change is then kept, not taken back.
    bool m_saveOutcomeUnknown = false;
    /// A change the window keeps whose save may or may not have been stored: nothing more is written into the files
    /// until a save stores it, or a file could keep a star the database lacks for good.
    bool m_writeBackHeld = false;
    /// The ticket of the save that left the change held (the newest such save). A save asked for before it, also
    /// one whose outcome comes later, never held that change, so its storing says nothing of it.
    quint64 m_writeBackHeldBy = 0;
    /// After the save with this ticket stored the project: write-back held for a change made before that save was
    /// asked for goes on, except after the closing save.
    void releaseWriteBack(quint64 ticket);
    // While the quit's closing save runs.
    bool m_closingSave = false;
    // The support folder took no new files at the start (found when its lock file could not be made).
    bool m_supportUnwritable = false;
    // An outbox's file against the jobs in memory: whether its last store failed (memory then holds jobs the file
    // lacks, or holds in an older form) and why, what the file holds under each key since its last store or the
    // start's read, and the cause a failure to store it has been said for since the last store that succeeded.
    struct OutboxFile {
        bool held = false;
        QString failure;
        QHash<QString, QString> writes;
        std::optional<QString> refusalTold;

        // What a job writes into which file: two jobs alike but for their ids are one.
        static QString writeOf(const RatingWriteJob &job)
        {
            return job.asset.path + u'\n' + QString::number(job.asset.annotation.rating);
        }
        static QString writeOf(const FinderTagJob &job)
        {
            QString write = job.path + u'\n' + rawValue(job.color);
            if (job.clearAll)
                write += QStringLiteral("\nclearAll");
            if (job.restoreTags)
                write += QStringLiteral("\nrestore\n") + job.restoreTags->join(u'\n');
            return write;
        }
        template <typename Outbox> void stored(const Outbox &outbox)
        {
            held = false;
            refusalTold.reset();
            writes.clear();
            for (const auto &[key, job] : outbox)
                writes.insert(key, writeOf(job));
        }
        void failed(const std::exception &error)
        {
            held = true;
            failure = TalvexError::describe(error);
        }
        // Whether the file holds a job under the key that writes something else than `job`.
        template <typename Job> bool holdsOther(const QString &key, const Job &job) const
        {
            const auto found = writes.constFind(key);
            return found != writes.cend() && *found != writeOf(job);
        }
        // How many jobs in memory the file lacks, or holds in an older form.
        template <typename Outbox> qint64 unstored(const Outbox &outbox) const
        {
            qint64 count = 0;
            for (const auto &[key, job] : outbox)
                count += writes.value(key) == writeOf(job) ? 0 : 1;
            return count;
        }
    };
    OutboxFile m_ratingFile;
    OutboxFile m_finderTagFile;

    // The path order over every asset of the open project (trashed ones included), kept while the paths stay the
    // same: neither a naming rule edit nor a read of the workbench list sorts the project again. Used from the main
    // thread only.
    struct PathOrder {
        std::vector<QString> paths;
        std::vector<std::size_t> order;
    };
    const std::vector<std::size_t> &pathOrder() const;
    // The assets of `namingAssets`, where the project holds them.
    std::vector<const Asset *> namingScope() const;
    mutable PathOrder m_pathOrder;
    // What the preview keeps between rule edits; it checks itself against the assets it is given.
    mutable NamingEngine::PreviewCache m_namingPreviewCache;

    // ---- Import, file operations, naming templates and delivery -------------------------------------
    // An operation changed a project on disk and in memory, but storing it failed: the project as it last
    // stood in memory and the audit events still owed. Stored again by the next successful save or on quit.
    struct PendingRecord {
        Project project;
        QStringList events;
    };
    void holdPendingRecord(const QString &event);
    void keepPendingRecord(const std::optional<Project> &next);
    bool storePendingRecord();
    void storeOwedEvents();
    QString operationSaveFailed(const QString &summary, const QString &event);
    void rebuildGroupsAfterImport();
    struct ImportDiscovery;
    struct IndexedAsset;
    struct ImportReading;
    struct OrganizeOutcome;
    QString receiveImport(const ImportDiscovery &discovery, bool appendToCurrent);
    QString finishImport(const QString &projectID, const QStringList &roots, ImportReading reading);
    static ImportReading readImport(const QStringList &found, const std::vector<IndexedAsset> &indexed,
        const OperationContext &context, QThreadPool &encoders);
    QString finishOrganize(
        const OrganizerPlan &plan, const OrganizeOutcome &outcome, const std::optional<QString> &previousMoveLog);
    // "lastMoveLog-<project>" after a run with this journal: the last move is the journal of a move that moved
    // something, the one before it after a move that moved nothing, and none after a restore without error.
    void settleMoveLog(OrganizerRequest request, const QString &projectID, const QString &journal, bool moved,
        bool completed, const std::optional<QString> &previousMoveLog);
    // A file operation under way is remembered in the user defaults from before its first file is touched until
    // its result is stored, so that the start after a crash brings the project in line with its journal.
    void rememberOperation(const QString &journal, const QString &projectID, const QString &request,
        const std::optional<QString> &previousMoveLog = std::nullopt);
    void forgetOperation();
    void recoverUnfinishedOperation();
    // Apply what the journal of a run cut short says to its project (opened when something is left to apply);
    // true once nothing is left or the project is stored.
    bool recoverOrganizerRun(
        const Project &project, const QString &journal, const std::optional<QString> &previousMoveLog);
    bool recoverTrashRun(const Project &project, const QString &journal);
    void openForRecovery(const Project &project);
    std::vector<PendingRecord> m_pendingRecords;
    // Imports the chosen items now, or once `busy` clears.
    void importWhenIdle(const QList<QUrl> &urls, bool appendToCurrent);
    // A choice of the import panel waits for `busy` to clear.
    bool m_importWaiting = false;

    void prepareStoredForm();
    /// The open project as its stored payload holds it, where the model knows it.
    const Project *storedCopy() const;
    /// Stores the open project as `save` does, without the main thread waiting for the database: `settled` is
    /// called once the save has ended (at once when nothing is to be written), with whether the project is
    /// stored. A failure is reported as `save` reports it. Saves asked for afterwards are stored after it.
    void saveInBackground(const QString &event, std::function<void(bool stored)> settled);
    /// The lists and "lastProject" after a save of the project with this id: `saved` is what it stored, or null
    /// when the list entry already holds that (only the time of saving and the audit row were written).
    void settleSave(const QString &id, bool archived, std::shared_ptr<Project> saved, quint64 ticket);
    // Each save's number, in the order they were asked for (which is the order the store writes them in), and the
    // newest one that stored the project and whose outcome was taken: the lists show what it stored. An earlier
    // save that ends later (one in the background) leaves them as they are.
    quint64 m_saveTicket = 0;
    quint64 m_settledTicket = 0;
    // Projects with a save in the background that stores more than its time: until it ends, their list entries
    // may not be what the database holds.
    std::map<QString, int> m_changedSavesInFlight;
    QFuture<void> m_storedFormPreparation = QtFuture::makeReadyFuture();

    QThreadPool m_pool;
    std::shared_ptr<std::atomic<bool>> m_stop = std::make_shared<std::atomic<bool>>(false);
    quint64 m_operation = 0;
    QFuture<void> m_operationFuture;

    // Screenshot classification, photo groups and screening.
    struct ScreeningRun;
    void screeningReported(const ScreeningRun &run, const PhotoScreening::Progress &report);
    void screeningFinished(const ScreeningRun &run, PhotoScreening::Result result);
    void applyScreening(const ScreeningRun &run, PhotoScreening::Result result);
    void stopScreening();
    // Screening runs here, apart from the other background work: one run at a time, whose engine spreads
    // its photos over at most three threads (this pool's one included).
    QThreadPool m_screeningPool;
    // Set while a stage's finish has started the next stage of the same operation.
    bool m_operationContinues = false;

    template <typename Result>
    void launchStage(
        quint64 request, std::function<Result(const OperationContext &)> work, std::function<QString(Result)> finish);
};

// A finish must return a QString itself: a string concatenation returned as it stands would be a builder
// holding references to temporaries that are gone once the lambda has returned.
template <typename Result, typename Finish>
constexpr bool finishReturnsText = std::is_same_v<std::invoke_result_t<Finish &, Result>, QString>;

template <typename Result, typename Finish>
bool AppModel::runOperation(
    const QString &activity, std::function<Result(const OperationContext &)> work, Finish finish)
{
    static_assert(finishReturnsText<Result, Finish>, "an operation's finish must return QString (write -> QString)");
    if (m_busy)
        return false;
    const quint64 request = ++m_operation;
    setBusy(true);
    setActivity(activity);
    setProgress(0);
    launchStage<Result>(request, std::move(work), std::function<QString(Result)>(std::move(finish)));
    return true;
}

template <typename Result, typename Finish>
void AppModel::continueOperation(std::function<Result(const OperationContext &)> work, Finish finish)
{
    static_assert(finishReturnsText<Result, Finish>, "an operation's finish must return QString (write -> QString)");
    m_operationContinues = true;
    launchStage<Result>(m_operation, std::move(work), std::function<QString(Result)>(std::move(finish)));
}

template <typename Result>
void AppModel::launchStage(
    quint64 request, std::function<Result(const OperationContext &)> work, std::function<QString(Result)> finish)
{
    // The work sees a reporter that posts to the main thread; a report of an older request is dropped there.
    OperationContext context { [this, request](double value, const QString &text) {
                                  QMetaObject::invokeMethod(
                                      this, [this, request, value, text] { reportProgress(request, value, text); },
                                      Qt::QueuedConnection);
                              },
        m_stop };
    auto future = Background::run(m_pool, [work = std::move(work), context] { return work(context); });
    // The outcome always comes back through the event loop, never inside the call that started the work.
    m_operationFuture = Background::deliver(
        this, future, [this, request, finish = std::move(finish)](Background::Outcome<Result> outcome) {
            if (request != m_operation)
                return;
            m_operationContinues = false;
            if (outcome.error) {
                setError(*outcome.error);
            } else {
                try {
                    const QString summary = finish(std::move(*outcome.value));
                    if (!summary.isEmpty())
                        setMessage(summary);
                } catch (const std::exception &failure) {
                    setError(TalvexError::describe(failure));
                }
            }
            // A finish that started a further stage leaves the operation running until that stage ends.
            if (!m_operationContinues)
                finishOperation(request);
        });
}

} // namespace Talvex
