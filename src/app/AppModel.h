#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <QFuture>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <QUrl>

#include "BackgroundTask.h"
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
        /// Saving failed before and the closing save failed again: edits would be lost.
        Unsaved
    };

    /// The most snapshots `history` keeps.
    static constexpr std::size_t kHistoryLimit = 100;

    /// Starts the model: resolves the support folder (see `resolveSupportFolder`), claims it for this
    /// instance, opens the project database, reopens the last project, restores the stored settings and
    /// loads the template library and both outboxes. Never fails: every failure is shown in `error`. When
    /// another instance holds the folder, nothing there is read or written and `instanceRefused()` is true.
    /// `platform` may be null (no panels, no windows).
    AppModel(const std::optional<QString> &supportDirectory, QSettings &preferences,
        PlatformServices *platform = nullptr, QObject *parent = nullptr);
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
    void setProject(const std::optional<Talvex::Project> &value);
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
    /// True when another instance holds the support folder; the model then has no store.
    bool instanceRefused() const { return m_instanceRefused; }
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
    /// Assets with a review status or a human annotation.
    qint64 reviewedCount() const;
    /// The journal of the open project's last move; nullopt without a project or when none is stored.
    std::optional<QString> lastMoveLog() const;

    /// Clears the workbench filters; sort, comparison, selection and naming scope stay.
    void resetFilters();

    // ---- Saving and the recent work lists ---------------------------------------------------------

    /// Stores the open project with the audit event. True when stored or when no project is open; false
    /// (with "保存失败：" and the reason in `error`) when there is no database or the store refuses.
    bool save(const QString &event);
    /// Archives the projects. False without a change while busy, for no ids or without a database, and
    /// when the open project among them cannot be saved first.
    bool removeRecentWork(const QSet<QString> &ids);
    /// Un-archives the projects. False without a change while busy, for no ids or without a database.
    bool restoreRecentWork(const QSet<QString> &ids);
    /// The quit check: refuses while busy, otherwise saves the open project with "close". Reports
    /// `Unsaved` only when an earlier save had already failed and this one fails too.
    QuitReadiness prepareToQuit();

    // ---- Annotation with undo and redo -----------------------------------------------------------

    /// Applies the edit to the targets (the multi-selection, else the current asset) as one undoable,
    /// stored edit. False when no asset matched or the save failed; a failed save takes the edit and its
    /// undo snapshot back.
    bool annotate(const std::function<void(Annotation &)> &edit);
    /// Rates the targets; ratings outside 0…5 are ignored.
    void rateSelected(qint64 rating);
    /// Sets the colour label of the targets and queues their Finder tags.
    void setSelectedColor(ColorLabel color, bool clearAll);
    void undo();
    void redo();

    // ---- Navigation, selection and the photo review -----------------------------------------------

    /// Moves the current asset `delta` places within the workbench list (its photos during the review).
    void step(qint64 delta);
    /// Opens the import panel and imports what the user chose; refused while busy.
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

    // ---- Operations that later work fills in ---------------------------------------------------------

    /// Imports folders and files into a work project; refused while busy or for no items.
    void importURLs(const QList<QUrl> &urls, bool appendToCurrent);
    /// Queues rating write jobs for the listed photos.
    void enqueueRatings(const QSet<QString> &ids);
    /// Refreshes every queued rating job from the stored projects and restarts the worker.
    void retryRatingWrites();
    /// Queues Finder tag jobs for the listed assets.
    void enqueueFinderTags(const QSet<QString> &ids, bool clearAll, bool restoring);
    /// Puts every Finder tag job back to work and starts the worker.
    void retryFinderTags();

    // ---- The operation runner ------------------------------------------------------------------------

    /// Runs one long operation: refused (false) while busy. Takes `busy` with the activity, runs `work` on
    /// the model's pool with a copy of what it needs, then on the main thread calls `finish` with the
    /// result, whose text becomes `message`; an exception from either becomes `error`. Afterwards `busy`
    /// is clear, `progress` 0 and `activity` "本地就绪". `work` must not touch the model.
    template <typename Result>
    bool runOperation(const QString &activity, std::function<Result(const OperationContext &)> work,
        std::function<QString(Result)> finish);
    /// Waits until the running operation has ended (tests and the quit path).
    void waitForOperation();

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

private:
    void start(const std::optional<QString> &supportDirectory);
    bool claimSupportFolder();
    void loadProjects();
    void loadTemplateLibrary();
    void loadRatingOutbox();
    void initializeFinderTags();
    void reloadLists();
    void storeAutoWriteRatings();
    QSet<QString> annotationTargets() const;
    Asset *findAsset(const QString &id);
    void applySnapshot(bool fromHistory);
    bool isVisible(const QString &id, const std::vector<Asset> &visible) const;
    void storeSelected(const QString &id);
    void finishOperation(quint64 request);
    void reportProgress(quint64 request, double value, const QString &activity);
    QString uuidText() const;

    QSettings &m_preferences;
    PlatformServices *m_platform = nullptr;
    QString m_support;
    std::unique_ptr<QLockFile> m_lock;
    bool m_instanceRefused = false;
    std::unique_ptr<ProjectStore> m_store;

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
    std::map<QString, FinderTagJob> m_finderTagOutbox;
    std::set<QString> m_finderTagWork;
    bool m_finderTagTaskRunning = false;
    bool m_finderTagOutboxReadable = true;
    std::weak_ptr<PlatformWindow> m_photoPreviewWindow;
    bool m_windowWasFullscreen = false;
    std::shared_ptr<PhotoScreening::Cancellation> m_screeningCancellation;
    QString m_screeningRequest;
    std::optional<QString> m_selectionAnchor;
    QString m_groupingRequest;
    bool m_templateLibraryReadable = true;
    // A save failed and nothing has been stored since: the project in memory differs from the database.
    bool m_saveFailed = false;

    QThreadPool m_pool;
    std::shared_ptr<std::atomic<bool>> m_stop = std::make_shared<std::atomic<bool>>(false);
    quint64 m_operation = 0;
    QFuture<void> m_operationFuture;
};

template <typename Result>
bool AppModel::runOperation(const QString &activity, std::function<Result(const OperationContext &)> work,
    std::function<QString(Result)> finish)
{
    if (m_busy)
        return false;
    const quint64 request = ++m_operation;
    setBusy(true);
    setActivity(activity);
    setProgress(0);

    // The work sees a reporter that posts to the main thread; a report of an older request is dropped there.
    OperationContext context { [this, request](double value, const QString &text) {
                                  QMetaObject::invokeMethod(
                                      this, [this, request, value, text] { reportProgress(request, value, text); },
                                      Qt::QueuedConnection);
                              },
        m_stop };
    auto future = Background::run(m_pool, [work = std::move(work), context] { return work(context); });
    m_operationFuture
        = future.then(this, [this, request, finish = std::move(finish)](Background::Outcome<Result> outcome) {
              if (request != m_operation)
                  return;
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
              finishOperation(request);
          });
    return true;
}

} // namespace Talvex
