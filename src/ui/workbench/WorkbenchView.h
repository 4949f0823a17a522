// The workbench page and the view state its panels share.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "FileOrganizer.h"
#include "Models.h"
#include "PhotoScreening.h"
#include "foundation/ImageLoader.h"
#include "foundation/PhotoCanvas.h"
#include "foundation/PhotoSurface.h"
#include "foundation/PlanConfirmation.h"
#include "foundation/Thumbnails.h"
#include "foundation/VideoSurface.h"

class QKeyEvent;
class QSettings;
class QStackedWidget;
class QTimer;

namespace Talvex
{

class AppModel;
class AssetHeader;
class ComparisonGrid;
class Filmstrip;
class InspectorView;
class OrganizerPreparation;
class ReviewBar;
class ScreeningControlsPanel;
class ScreeningProgressPanel;
class WorkbenchToolbar;

/// Fixed texts of the workbench page.
namespace WorkbenchText
{
inline const QString kSynchronizeSetting = QStringLiteral("synchronizePhotoComparison");
inline const QString kLockSetting = QStringLiteral("lockPhotoInspectionPoint");
inline const QString kRestoredSource = QStringLiteral("restored");
inline const QString kNoMatch = QStringLiteral("没有符合筛选条件的素材");
inline const QString kPickFromFilmstrip = QStringLiteral("从下方胶片中选择素材");
inline const QString kClearFilters = QStringLiteral("清除筛选");
inline const QString kShowFirst = QStringLiteral("查看第一件");
inline const QString kRevealHelp = QStringLiteral("在文件管理器中显示");
} // namespace WorkbenchText

/// The view state the pieces of the workbench share and that no project stores: the zoom order for every photo
/// surface and the zoom the primary one reported, the magnifier, the filmstrip's multi-select mode, a copy or move
/// plan awaiting confirmation, and the linking of photo viewports. `synchronized` and `inspectionLocked` are the
/// stored settings "synchronizePhotoComparison" (default true) and "lockPhotoInspectionPoint" (default false);
/// every other field starts afresh with each showing of the page. Setters signal only on a change.
class WorkbenchState : public QObject
{
    Q_OBJECT

public:
    explicit WorkbenchState(QSettings &settings, QObject *parent = nullptr);

    const PhotoZoomRequest &zoom() const { return m_zoom; }
    /// Replaces the zoom order with a fresh one (a new id, so the same percentage acts again); 0 fits.
    void requestZoom(int percentage);
    double zoomPercentage() const { return m_zoomPercentage; }
    bool zoomFitted() const { return m_zoomFitted; }
    /// The primary photo surface's zoom report.
    void setReportedZoom(double percentage, bool fitted);
    bool magnifier() const { return m_magnifier; }
    void setMagnifier(bool value);
    bool multipleSelection() const { return m_multipleSelection; }
    void setMultipleSelection(bool value);
    const std::optional<OrganizerPlan> &organizerPlan() const { return m_organizerPlan; }
    void setOrganizerPlan(const std::optional<OrganizerPlan> &value);
    bool preparingOperation() const { return m_preparingOperation; }
    void setPreparingOperation(bool value);
    bool synchronized() const { return m_synchronized; }
    void setSynchronized(bool value);
    bool inspectionLocked() const { return m_inspectionLocked; }
    void setInspectionLocked(bool value);
    const std::optional<LinkedViewportCommand> &linkedCommand() const { return m_linkedCommand; }
    void setLinkedCommand(const std::optional<LinkedViewportCommand> &value);

    /// Starts the page's own fields afresh (the stored settings are read again).
    void reset();

Q_SIGNALS:
    void zoomChanged();
    void reportedZoomChanged();
    void magnifierChanged();
    void multipleSelectionChanged();
    void organizerPlanChanged();
    void preparingOperationChanged();
    void synchronizedChanged();
    void inspectionLockedChanged();
    void linkedCommandChanged();

private:
    QSettings &m_settings;
    PhotoZoomRequest m_zoom;
    double m_zoomPercentage = 0;
    bool m_zoomFitted = true;
    bool m_magnifier = false;
    bool m_multipleSelection = false;
    std::optional<OrganizerPlan> m_organizerPlan;
    bool m_preparingOperation = false;
    bool m_synchronized = true;
    bool m_inspectionLocked = false;
    std::optional<LinkedViewportCommand> m_linkedCommand;
};

/// The culling workbench: toolbar and filter bar over a body whose left column shows the current asset (one
/// photo, up to four compared photos, a video, or a card for music and documents) with its header and the review
/// bar, above the filmstrip's place; the right-hand column's place is beside it. Updates in place on the model's
/// signals; every action is a call on the model or a change of the page state.
class WorkbenchView : public QWidget
{
    Q_OBJECT

public:
    enum class MainState { Empty, NoMatch, Asset };
    enum class Viewer { None, Photo, Comparison, Video, Card };

    explicit WorkbenchView(AppModel &model, QWidget *parent = nullptr);
    ~WorkbenchView() override;

    AppModel &model() const { return m_model; }
    WorkbenchState &state() const { return *m_state; }

    /// Places the filmstrip under the main area (shown while the model's filmstrip switch is on and the project
    /// has assets). The page takes ownership; a later call replaces the earlier widget.
    void setFilmstrip(QWidget *filmstrip);
    QWidget *filmstrip() const { return m_filmstrip; }
    /// Places the right-hand column's content (screening panels and inspector), 280 wide, shown while the model's
    /// inspector switch is on. The page takes ownership.
    void setRightColumn(QWidget *column);
    QWidget *rightColumn() const { return m_rightColumnContent; }

    /// True when the lock is on, or synchronisation is on and more than one photo is compared.
    bool linkingEnabled() const;
    MainState mainState() const { return m_mainState; }
    Viewer viewer() const { return m_viewer; }
    /// The photo surfaces on show, in grid order; the primary one shows the current photo.
    std::vector<PhotoSurface *> photoSurfaces() const;
    PhotoSurface *primarySurface() const;
    VideoSurface *videoSurface() const { return m_video; }
    WorkbenchToolbar *toolbar() const { return m_toolbar; }
    ReviewBar *reviewBar() const { return m_reviewBar; }
    /// How often the page has read the visible list afresh since it was made.
    qint64 listRebuilds() const { return m_listRebuilds; }
    /// Whether a read of the visible list is waiting for a later turn of the event loop (tests).
    bool listReadDue() const;

    /// Gives the keyboard focus to what the viewer shows (the current photo's canvas, the video), or to the page
    /// itself, so that no text field keeps the review keys.
    void focusViewer();
    /// Ends the typing in a text field of a workbench page: the page that holds `field` gives the keyboard to its
    /// viewer (`focusViewer`), so that the arrows and the digits review again; outside a page the field only lets go.
    static void leaveTextField(QWidget *field);
    /// A single-line field of a workbench page ends its typing on Escape, Return or Enter (with no modifier but the
    /// keypad's), leaving its text as it stands: true when `key` is one of them and the field was left.
    static bool leaveTextFieldOn(QWidget *field, const QKeyEvent *key);
    /// The remembered inspection point becomes the linked command while the lock is on; otherwise the command
    /// is cleared.
    void restoreInspection();
    /// The confirmation sheet's confirm action: clears the plan awaiting confirmation, then hands it to the
    /// model to run. Nothing without a plan.
    void confirmOrganizerPlan();
    /// The sheet's cancel action (and any other dismissal): clears the plan.
    void cancelOrganizerPlan();

    /// The panels the page puts in its places: the filmstrip, and in the right-hand column the screening
    /// progress, the screening controls and the inspector; the copy and move preparation with its sheet.
    Filmstrip *filmstripPanel() const;
    InspectorView *inspector() const;
    ScreeningProgressPanel *screeningProgressPanel() const;
    ScreeningControlsPanel *screeningControls() const;
    OrganizerPreparation *organizerPreparation() const;

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void refresh();
    void refreshOnce();
    void scheduleListRead();
    void readListLater();
    bool visibleSetChanged(const std::vector<Asset> &filtered);
    void screeningFilterChanged();
    void inspectionLockChanged();
    void synchronizationChanged();
    void showViewer(const Asset &current, const std::vector<Asset> &filtered);
    void refreshSurfaces();
    PhotoSurfaceInputs photoInputs(const Asset &asset, bool primary);
    void interaction(const QString &assetID, const LinkedViewportState &state);
    void startPrefetch(const std::vector<Asset> &filtered);
    void startPendingPrefetch();
    void refreshProject();
    void installPanels();

    AppModel &m_model;
    WorkbenchState *m_state;
    WorkbenchToolbar *m_toolbar = nullptr;
    QStackedWidget *m_main = nullptr;
    QWidget *m_emptyPage = nullptr;
    QWidget *m_noMatchPage = nullptr;
    QWidget *m_assetPage = nullptr;
    AssetHeader *m_header = nullptr;
    QStackedWidget *m_viewerStack = nullptr;
    ComparisonGrid *m_grid = nullptr;
    QWidget *m_videoHolder = nullptr;
    QPointer<VideoSurface> m_video;
    QWidget *m_card = nullptr;
    ReviewBar *m_reviewBar = nullptr;
    QWidget *m_filmstripSlot = nullptr;
    QPointer<QWidget> m_filmstrip;
    QWidget *m_rightDivider = nullptr;
    QWidget *m_rightColumnSlot = nullptr;
    QPointer<QWidget> m_rightColumnContent;

    MainState m_mainState = MainState::Empty;
    Viewer m_viewer = Viewer::None;
    bool m_active = false;
    bool m_refreshing = false;
    bool m_refreshAgain = false;
    bool m_visibleKnown = false;
    std::vector<QString> m_visibleIDs;
    // The visible list as last read, and the project's assets not in the trash; read again when stale.
    std::vector<Asset> m_filtered;
    qint64 m_assetCount = 0;
    bool m_listStale = true;
    // A list read on a later turn, at once or once the frame of another read has passed; and the pass of the event
    // loop that made it due.
    QTimer *m_listRead = nullptr;
    quint64 m_listReadDue = 0;
    qint64 m_listRebuilds = 0;
    std::optional<QString> m_projectID;
    bool m_projectKnown = false;
    std::optional<QString> m_currentID;
    bool m_currentKnown = false;
    ImageLoader::Request m_prefetch;
    std::vector<Asset> m_prefetchAssets;
    bool m_prefetchPending = false;
    QTimer *m_prefetchFallback = nullptr;
    quint64 m_projectTask = 0;
    std::shared_ptr<std::atomic<bool>> m_projectCancel;
};

} // namespace Talvex
