#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QAbstractListModel>
#include <QFont>
#include <QFrame>
#include <QHash>
#include <QListView>
#include <QObject>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollArea>
#include <QSet>
#include <QString>
#include <QThreadPool>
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

class QAbstractButton;
class QCheckBox;
class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPropertyAnimation;
class QPushButton;
class QSettings;
class QSlider;
class QStackedWidget;
class QTimer;
class QToolButton;
class QVBoxLayout;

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

/// The photos of the comparison grid: the multi-selected visible photos, the current photo moved to the front,
/// then the other visible photos from the current one's place onwards, wrapping around once; the first
/// `comparison` of them.
std::vector<Asset> comparisonAssets(const std::vector<Asset> &filtered, const std::optional<Asset> &current,
    const QSet<QString> &selectedIDs, qint64 comparison);
/// Columns of the grid: up to three for a comparison of three (one when empty), else two.
int comparisonColumns(qint64 comparison, int count);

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

    /// Gives the keyboard focus to what the viewer shows (the current photo's canvas, the video), or to the page
    /// itself, so that no text field keeps the review keys.
    void focusViewer();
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

namespace Talvex
{

class AppModel;
class OrganizerConfirmation;
class ThumbnailStore;

/// Fixed texts of the workbench panels that tests and other views compare against.
namespace WorkbenchText
{
inline const QString kDuplicates = QStringLiteral("重复");
inline const QString kNoAsset = QStringLiteral("选择素材查看元数据与标注");
inline const QString kLocalFile = QStringLiteral("本地素材 · 浏览只读");
inline const QString kOffline = QStringLiteral("素材盘离线");
inline const QString kNotePlaceholder = QStringLiteral("记录甄选理由…");
inline const QString kNoFindings = QStringLiteral("点击工作台“本地初筛”生成问题分类和相似候选。");
inline const QString kDuplicateFinding = QStringLiteral("重复：已归入相似候选组，请逐张比较");
inline const QString kFindingsCaution = QStringLiteral(
    "基于预览的线索可能误判或漏判；“正常”仅表示未发现线索。照片可能属于多个分类，请人工复核。结果仅在本次运行中保留。");
inline const QString kFilmstripHint = QStringLiteral("Ctrl 多选 · Shift 连选 · 右键复制/移动");
inline const QString kPreparing = PlanText::kPreparing;
} // namespace WorkbenchText

/// The free-text note of the current asset. Every change that makes the text differ from the stored note is
/// written through `AppModel::annotate` at once (one undo step each); a stored note changed by other means
/// (undo, redo) replaces the text without writing. Text being composed by an input method is not part of the
/// text until it is committed.
class NoteEditor : public QPlainTextEdit
{
    Q_OBJECT

public:
    explicit NoteEditor(AppModel &model, QWidget *parent = nullptr);

    /// Hands over the current asset. Another asset starts from its stored note; the same asset with a new
    /// stored note takes it unless the text already equals it. Never writes.
    void setAsset(const Asset &asset);
    const std::optional<QString> &assetID() const { return m_assetID; }

protected:
    void resizeEvent(QResizeEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void textEdited();
    void fitHeight();

    AppModel &m_model;
    std::optional<QString> m_assetID;
    QString m_storedNote;
    bool m_applying = false;
};

/// One virtual segment of a video: title, in and out times, rating and note, and its removal. Every edit
/// replaces the stored segment through `AppModel::updateSegment`.
class SegmentEditor : public QFrame
{
    Q_OBJECT

public:
    SegmentEditor(AppModel &model, const QString &assetID, const VideoSegment &segment, QWidget *parent = nullptr);

    /// A fresh copy of the stored segment; fields being edited keep their cursor when the value is unchanged.
    void setSegment(const VideoSegment &segment);
    const VideoSegment &segment() const { return m_segment; }
    QLineEdit *titleField() const { return m_title; }
    QLineEdit *noteField() const { return m_note; }
    QComboBox *ratingPicker() const { return m_rating; }
    QAbstractButton *removeButton() const { return m_remove; }
    QLabel *timeLabel() const { return m_time; }

    /// The in and out times as shown: "00:01:30.500 → 00:01:32.000"; "--:--" for a time scale of 0.
    static QString timeLine(const VideoSegment &segment);

protected:
    void paintEvent(QPaintEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    AppModel &m_model;
    QString m_assetID;
    VideoSegment m_segment;
    QLineEdit *m_title = nullptr;
    QLabel *m_time = nullptr;
    QComboBox *m_rating = nullptr;
    QAbstractButton *m_remove = nullptr;
    QLineEdit *m_note = nullptr;
};

/// Everything known about the current asset: file facts and whether the file is reachable, size, type,
/// metadata, a reading problem, colour label, note, video segments and the screening findings. Its rows are
/// built once and refilled whenever the model changes.
class InspectorView : public QScrollArea
{
    Q_OBJECT

public:
    explicit InspectorView(AppModel &model, QWidget *parent = nullptr);

    /// The metadata rows: key in the asset's metadata and the label shown, in display order.
    static const std::vector<std::pair<QString, QString>> &metadataRows();

    NoteEditor *noteEditor() const { return m_note; }
    /// The segment editors in display order.
    std::vector<SegmentEditor *> segmentEditors() const;
    /// The colour buttons in `ColorLabel` order.
    const std::vector<QAbstractButton *> &colorButtons() const { return m_colorButtons; }
    /// The texts a user sees, top to bottom, with hidden rows left out ("label: value" for information rows).
    QStringList visibleTexts() const;
    /// The availability line's text (empty until the first answer for this path).
    QString availability() const;

    /// How long the file check may take before the line reads "素材盘离线".
    static constexpr int kAvailabilityTimeoutMilliseconds = 1000;

public Q_SLOTS:
    void refresh();

private:
    struct InfoRow {
        QWidget *row = nullptr;
        QLabel *label = nullptr;
        QLabel *value = nullptr;
    };
    InfoRow addInfoRow(QVBoxLayout *layout, const QString &label);
    void checkAvailability(const QString &path);
    void showAvailability(const QString &path);
    void refreshSegments(const Asset &asset);
    void refreshFindings(const Asset &asset);

    AppModel &m_model;
    QWidget *m_empty = nullptr;
    QWidget *m_details = nullptr;
    QLabel *m_name = nullptr;
    QPlainTextEdit *m_path = nullptr;
    QLabel *m_availability = nullptr;
    InfoRow m_size;
    InfoRow m_type;
    std::vector<InfoRow> m_metadata;
    QLabel *m_issue = nullptr;
    std::vector<QAbstractButton *> m_colorButtons;
    NoteEditor *m_note = nullptr;
    QWidget *m_segmentSection = nullptr;
    QLabel *m_segmentHeading = nullptr;
    QVBoxLayout *m_segmentLayout = nullptr;
    std::map<QString, SegmentEditor *> m_segments;
    QLabel *m_summary = nullptr;
    QLabel *m_duplicate = nullptr;
    QLabel *m_caution = nullptr;
    QLabel *m_noFindings = nullptr;

    // The file check runs off the main thread: a volume that stopped answering never freezes the window.
    QString m_checkedPath;
    QHash<QString, bool> m_answers;
    quint64 m_checkGeneration = 0;
    bool m_checkRunning = false;
    QString m_pendingCheck;
    QTimer *m_checkTimeout = nullptr;
    QThreadPool m_checkPool;
};

/// The settings of the next screening run: four checks and five thresholds, written straight into
/// `AppModel::screeningSettings` (which stores them). Slider values are stored rounded to their step. Showing
/// the model's values writes nothing back. Disabled while a run is in flight.
class ScreeningSettingsPanel : public QScrollArea
{
    Q_OBJECT

public:
    explicit ScreeningSettingsPanel(AppModel &model, QWidget *parent = nullptr);

    /// `value` moved to the nearest step of `minimum` + n × `step` within the range, with the step's decimals
    /// (0.35, never 0.35000000000000003).
    static double snapped(double value, double minimum, double maximum, double step);

    QSlider *slider(const QString &title) const;
    QCheckBox *toggle(const QString &title) const;
    QLabel *valueText(const QString &title) const;
    QPushButton *restoreButton() const { return m_restore; }

public Q_SLOTS:
    void refresh();

private:
    struct SliderRow {
        QWidget *row = nullptr;
        QSlider *slider = nullptr;
        QLabel *value = nullptr;
        double PhotoScreening::Settings::*field = nullptr;
        double minimum = 0;
        double maximum = 0;
        double step = 1;
        QString format;
        double scale = 1;
    };
    QWidget *sliderRow(const QString &title, double PhotoScreening::Settings::*field, double minimum, double maximum,
        double step, const QString &format, double scale);
    QCheckBox *toggleRow(const QString &title, bool PhotoScreening::Settings::*field);
    QLabel *note(const QString &text);

    AppModel &m_model;
    QWidget *m_content = nullptr;
    QVBoxLayout *m_layout = nullptr;
    QPushButton *m_restore = nullptr;
    std::map<QString, SliderRow> m_sliders;
    std::map<QString, std::pair<QCheckBox *, bool PhotoScreening::Settings::*>> m_toggles;
    std::vector<std::pair<QWidget *, bool PhotoScreening::Settings::*>> m_dependent;
    bool m_applying = false;
};

/// A screening run's state: running or finished, status, counts, elapsed time, rate, time left, the photos
/// flagged per cue, cancel during the run, close afterwards and the way into the similar-photo stacks.
class ScreeningProgressPanel : public QWidget
{
    Q_OBJECT

public:
    explicit ScreeningProgressPanel(AppModel &model, QWidget *parent = nullptr);

    /// The texts a user sees, top to bottom (hidden ones left out).
    QStringList visibleTexts() const;
    QPushButton *cancelButton() const { return m_cancel; }
    QAbstractButton *closeButton() const { return m_close; }
    QPushButton *duplicatesButton() const { return m_duplicates; }

public Q_SLOTS:
    void refresh();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    AppModel &m_model;
    // The header's symbol: the viewfinder while a run lasts, a check mark after it.
    QWidget *m_glyph = nullptr;
    QLabel *m_title = nullptr;
    QPushButton *m_cancel = nullptr;
    QAbstractButton *m_close = nullptr;
    QLabel *m_status = nullptr;
    QWidget *m_counts = nullptr;
    QLabel *m_done = nullptr;
    QLabel *m_elapsed = nullptr;
    QProgressBar *m_bar = nullptr;
    QLabel *m_rate = nullptr;
    QLabel *m_remaining = nullptr;
    std::vector<QLabel *> m_cues;
    QPushButton *m_duplicates = nullptr;
    QProgressBar *m_waiting = nullptr;
};

/// The control row of the right-hand column: the screening cue filter, the settings popover and the start
/// button.
class ScreeningControlsPanel : public QWidget
{
    Q_OBJECT

public:
    explicit ScreeningControlsPanel(AppModel &model, QWidget *parent = nullptr);

    /// The cue filter values in picker order; "全部" shows as "初筛：全部".
    static const QStringList &cueFilters();

    QComboBox *cuePicker() const { return m_picker; }
    QToolButton *settingsButton() const { return m_settings; }
    QPushButton *startButton() const { return m_start; }
    /// The settings popover while it is open; null otherwise.
    QWidget *settingsPopover() const { return m_popover; }
    bool showSettings() const { return m_popover != nullptr; }
    void setShowSettings(bool show);

public Q_SLOTS:
    void refresh();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    AppModel &m_model;
    QComboBox *m_picker = nullptr;
    QToolButton *m_settings = nullptr;
    QPushButton *m_start = nullptr;
    QPointer<QWidget> m_popover;
};

/// One element of the strip in stack mode: a similar group, its first visible member and how many of its
/// members are visible.
struct SimilarStack {
    PhotoGroup group;
    Asset cover;
    qint64 visibleCount = 1;
};

/// The similar groups of `groups` with a visible member, each with its cover, ordered by the cover's path in
/// the file browsers' order (numeric runs by value, case-insensitive), stably.
std::vector<SimilarStack> collapsedSimilarGroups(
    const std::vector<Asset> &visible, const std::vector<PhotoGroup> &groups);

/// The filmstrip's rows: the visible assets, or the similar stacks. An annotation change updates its row;
/// only a new list of ids resets the rows.
class FilmstripModel : public QAbstractListModel
{
    Q_OBJECT

public:
    explicit FilmstripModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;

    bool stackMode() const { return m_stackMode; }
    /// Replaces the assets (leaving stack mode); rows whose asset changed under the same ids are updated alone.
    void setAssets(std::vector<Asset> assets);
    void setStacks(std::vector<SimilarStack> stacks);
    /// Replaces the row of that asset's id, when it is shown and differs; nothing else moves.
    void updateAsset(const Asset &asset);
    const std::vector<Asset> &assets() const { return m_assets; }
    const std::vector<SimilarStack> &stacks() const { return m_stacks; }
    /// The row of an asset (asset mode) or a group (stack mode); -1 when absent.
    int rowOf(const QString &id) const;
    /// Counts of the resets and single-row updates since the model was made (benchmarks and tests).
    qint64 resets() const { return m_resets; }
    qint64 rowUpdates() const { return m_rowUpdates; }

private:
    void reindex() const;

    bool m_stackMode = false;
    std::vector<Asset> m_assets;
    std::vector<SimilarStack> m_stacks;
    // Made when a row is first looked up, not with each new list (20,000 ids take some 5 ms).
    mutable std::optional<QHash<QString, int>> m_rows;
    qint64 m_resets = 0;
    qint64 m_rowUpdates = 0;
};

/// The horizontal strip of thumbnails at the foot of the workbench: selection with Ctrl, Shift and the
/// multi-select mode, double click for the photo review, a context menu for copy, move, selection and trash,
/// and similar-photo stacks while the cue filter is "重复" with no group open. It follows the current asset.
class Filmstrip : public QWidget
{
    Q_OBJECT

public:
    Filmstrip(AppModel &model, ThumbnailStore &thumbnails, QWidget *parent = nullptr);

    bool multipleSelection() const { return m_multipleSelection; }
    void setMultipleSelection(bool on);
    bool preparingOperation() const { return m_preparing; }
    void setPreparingOperation(bool on);

    QListView *strip() const { return m_strip; }
    FilmstripModel *listModel() const { return m_listModel; }
    /// The header texts a user sees, left to right.
    QStringList headerTexts() const;
    QCheckBox *multipleSelectionBox() const { return m_multi; }
    QPushButton *selectAllButton() const { return m_selectAll; }
    QPushButton *clearSelectionButton() const { return m_clear; }
    QPushButton *backToStacksButton() const { return m_back; }
    /// The context menu of an asset, as it would open (the caller owns it).
    QMenu *contextMenu(const QString &assetID);
    /// The cell rectangle of a row in the strip's viewport.
    QRect cellRect(int row) const;
    /// The thumbnail's rectangle inside that cell (an asset's picture, or a stack's cover).
    QRect thumbnailRect(int row) const;

    /// Cell sizes.
    static constexpr QSize kAssetCell { 114, 112 };
    static constexpr QSize kStackCell { 120, 101 };
    static constexpr int kCellSpacing = 9;
    static constexpr int kStripHeight = 132;

Q_SIGNALS:
    void multipleSelectionChanged(bool on);
    /// "复制到指定文件夹…" or "移动到指定文件夹…" on the asset.
    void organizeRequested(Talvex::OrganizerRequest request, const QString &assetID);

public Q_SLOTS:
    /// Takes the model's visible list again (coalesced: runs once per turn of the event loop).
    void scheduleRefresh();
    void refresh();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    friend class FilmstripDelegate;
    void clicked(int row, Qt::KeyboardModifiers modifiers, QPoint at);
    void doubleClicked(int row);
    void showContextMenu(int row, const QPoint &globalPosition);
    void refreshHeader();
    void followCurrent(const QString &id);
    bool updateAnnotationsInPlace();

    AppModel &m_model;
    ThumbnailStore &m_thumbnails;
    FilmstripModel *m_listModel = nullptr;
    QListView *m_strip = nullptr;
    QPushButton *m_back = nullptr;
    QLabel *m_count = nullptr;
    QLabel *m_selected = nullptr;
    QCheckBox *m_multi = nullptr;
    QPushButton *m_selectAll = nullptr;
    QPushButton *m_clear = nullptr;
    QLabel *m_stackCount = nullptr;
    QLabel *m_stackHint = nullptr;
    QProgressBar *m_preparingIndicator = nullptr;
    QLabel *m_preparingText = nullptr;
    QLabel *m_hint = nullptr;
    QPropertyAnimation *m_scroll = nullptr;
    bool m_multipleSelection = false;
    bool m_preparing = false;
    bool m_refreshQueued = false;
    // Set by every change that can alter which assets are listed or their order; an edit of the project that
    // only changes annotations (with no filter or sort reading them) updates the changed rows alone.
    bool m_listingChanged = true;
    std::optional<QString> m_projectID;
    std::vector<Asset> m_projectAssets;
    std::optional<QString> m_lastSelectedID;
    bool m_seenFirst = false;

public:
    // What the delegate paints from.
    QString currentID() const;
    const QSet<QString> &selectedIDs() const;
    bool marksShown() const;
    ThumbnailStore &thumbnails() const { return m_thumbnails; }
    /// The asset whose thumbnail a row shows: the asset itself, or a stack's cover.
    const Asset &thumbnailAsset(int row) const;
};

/// The copy and move preparation of the workbench: asks for a folder through the model's panel interface,
/// prepares the plan in the background into the page state and presents the confirmation sheet while the page
/// state holds a plan.
class OrganizerPreparation : public QObject
{
    Q_OBJECT

public:
    /// Works on the page's state; the sheet is shown over the page's window and its answers are the page's
    /// confirm and cancel actions.
    explicit OrganizerPreparation(WorkbenchView &page);
    ~OrganizerPreparation() override;

    /// The sheet while a plan is shown; null otherwise.
    OrganizerConfirmation *sheet() const;

    /// Prepares a copy or move of the context selection of `clickedID`.
    void prepareOrganizer(OrganizerRequest request, const QString &clickedID);

private:
    void present();

    WorkbenchView &m_page;
    AppModel &m_model;
    WorkbenchState &m_state;
    QPointer<OrganizerConfirmation> m_sheet;
    QThreadPool m_pool;
};

} // namespace Talvex
