// The workbench page: its state, the main area and how the panels are put in their places.
#include "workbench/WorkbenchView.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QShortcut>
#include <QStackedWidget>
#include <QTimer>
#include <QUuid>
#include <QVBoxLayout>

#include "AppModel.h"
#include "BackgroundTask.h"
#include "ScreenshotDetection.h"
#include "foundation/Glyphs.h"
#include "foundation/ImageLoader.h"
#include "foundation/PaintHooks.h"
#include "foundation/PhotoSurface.h"
#include "foundation/SmallControls.h"
#include "foundation/Theme.h"
#include "foundation/Thumbnails.h"
#include "foundation/VideoSurface.h"
#include "workbench/AnnotationEditors.h"
#include "workbench/ComparisonGrid.h"
#include "workbench/Filmstrip.h"
#include "workbench/InspectorView.h"
#include "workbench/OrganizerPreparation.h"
#include "workbench/ReviewBar.h"
#include "workbench/ScreeningControlsPanel.h"
#include "workbench/ScreeningProgressPanel.h"
#include "workbench/ScreeningSettingsPanel.h"
#include "workbench/WorkbenchElements.h"
#include "workbench/WorkbenchToolbar.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{

namespace
{

// How long the neighbours' prefetch waits at most for the photos on show to get their previews.
constexpr int kPrefetchFallback = 400;

// Reads a bool setting that may have been stored as text. A missing key gives the fallback, and a
// real bool is used as is. Text is trimmed and lower-cased, so "True" or " 1" count as true and
// "false"/"0" as false. Anything else, such as "yes", gives the fallback.
bool storedBool(QSettings &settings, const QString &key, bool fallback)
{
    const QVariant value = settings.value(key);
    if (!value.isValid())
        return fallback;
    if (value.typeId() == QMetaType::Bool)
        return value.toBool();
    const QString text = value.toString().trimmed().toLower();
    if (text == u"true"_s || text == u"1"_s)
        return true;
    if (text == u"false"_s || text == u"0"_s)
        return false;
    return fallback;
}

} // namespace

// ---- Page state ------------------------------------------------------------------------------------------------

WorkbenchState::WorkbenchState(QSettings &settings, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
{
    // Only synchronisation and the lock are persisted. If nothing is stored, synchronisation
    // defaults to on and the lock to off.
    m_synchronized = storedBool(m_settings, WorkbenchText::kSynchronizeSetting, true);
    m_inspectionLocked = storedBool(m_settings, WorkbenchText::kLockSetting, false);
}

void WorkbenchState::requestZoom(int percentage)
{
    // Each request gets a fresh id, so two requests for the same percentage are still different
    // values. The signal is emitted every time.
    m_zoom = PhotoZoomRequest { QUuid::createUuid(), percentage };
    Q_EMIT zoomChanged();
}

void WorkbenchState::setReportedZoom(double percentage, bool fitted)
{
    // The doubles are compared exactly. Any change emits reportedZoomChanged, which the page
    // connects to refresh() so the toolbar's zoom label updates.
    if (percentage == m_zoomPercentage && fitted == m_zoomFitted)
        return;
    m_zoomPercentage = percentage;
    m_zoomFitted = fitted;
    Q_EMIT reportedZoomChanged();
}

void WorkbenchState::setMagnifier(bool value)
{
    // Setting the value it already has emits nothing. The other setters follow the same rule,
    // which stops feedback loops such as the one with the filmstrip.
    if (value == m_magnifier)
        return;
    m_magnifier = value;
    Q_EMIT magnifierChanged();
}

void WorkbenchState::setMultipleSelection(bool value)
{
    if (value == m_multipleSelection)
        return;
    m_multipleSelection = value;
    Q_EMIT multipleSelectionChanged();
}

void WorkbenchState::setOrganizerPlan(const std::optional<OrganizerPlan> &value)
{
    if (value == m_organizerPlan)
        return;
    m_organizerPlan = value;
    Q_EMIT organizerPlanChanged();
}

void WorkbenchState::setPreparingOperation(bool value)
{
    if (value == m_preparingOperation)
        return;
    m_preparingOperation = value;
    Q_EMIT preparingOperationChanged();
}

void WorkbenchState::setSynchronized(bool value)
{
    if (value == m_synchronized)
        return;
    m_synchronized = value;
    // The setting is written before the signal, so handlers that read the preferences already see
    // the new value.
    m_settings.setValue(WorkbenchText::kSynchronizeSetting, value);
    Q_EMIT synchronizedChanged();
}

void WorkbenchState::setInspectionLocked(bool value)
{
    if (value == m_inspectionLocked)
        return;
    m_inspectionLocked = value;
    // Like synchronisation, the lock is stored before the signal is emitted.
    m_settings.setValue(WorkbenchText::kLockSetting, value);
    Q_EMIT inspectionLockedChanged();
}

void WorkbenchState::setLinkedCommand(const std::optional<LinkedViewportCommand> &value)
{
    if (value == m_linkedCommand)
        return;
    m_linkedCommand = value;
    Q_EMIT linkedCommandChanged();
}

// Puts every field back to its default and re-reads the two persisted flags. It then emits every
// change signal, even for values that did not change, so all listeners resync. All signals go out
// only after every field is set, so no handler sees a half-reset state.
void WorkbenchState::reset()
{
    m_zoom = PhotoZoomRequest {};
    m_zoomPercentage = 0;
    m_zoomFitted = true;
    m_magnifier = false;
    m_multipleSelection = false;
    m_organizerPlan.reset();
    m_preparingOperation = false;
    m_linkedCommand.reset();
    m_synchronized = storedBool(m_settings, WorkbenchText::kSynchronizeSetting, true);
    m_inspectionLocked = storedBool(m_settings, WorkbenchText::kLockSetting, false);
    // Iterates over pointers to member signals and emits each one in turn.
    for (const auto signal :
        { &WorkbenchState::zoomChanged, &WorkbenchState::reportedZoomChanged, &WorkbenchState::magnifierChanged,
            &WorkbenchState::multipleSelectionChanged, &WorkbenchState::organizerPlanChanged,
            &WorkbenchState::preparingOperationChanged, &WorkbenchState::synchronizedChanged,
            &WorkbenchState::inspectionLockedChanged, &WorkbenchState::linkedCommandChanged })
        Q_EMIT(this->*signal)();
}

namespace
{

// A widget filled with a token's colour at an opacity.
class Backdrop : public QWidget
{
public:
    Backdrop(Theme::Token token, double opacity, QWidget *parent = nullptr)
        : QWidget(parent)
        , m_token(token)
        , m_opacity(opacity)
    {
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        // The colour is looked up at each paint using the current dark or light setting, so the
        // widget follows appearance changes.
        painter.fillRect(rect(), Theme::withAlpha(Theme::color(m_token, Theme::isDark()), m_opacity));
    }

private:
    Theme::Token m_token;
    double m_opacity;
};

} // namespace

// ---- Main area pages -------------------------------------------------------------------------------------------

namespace
{

// The import prompt of an empty project, with the reading progress while the model is busy.
class EmptyState : public QWidget
{
public:
    explicit EmptyState(AppModel &model, QWidget *parent = nullptr)
        : QWidget(parent)
        , m_model(model)
    {
        setObjectName(u"emptyState"_s);
        auto *column = new QVBoxLayout(this);
        column->setSpacing(18);
        column->addStretch(1);
        const auto centred = [column](QWidget *widget) { column->addWidget(widget, 0, Qt::AlignHCenter); };
        centred(new SymbolView(u"photo.on.rectangle.angled"_s, 60, Theme::Token::Accent));
        m_title = plainLabel(QString(), uiFont(22, QFont::Medium));
        m_title->setObjectName(u"emptyTitle"_s);
        centred(m_title);
        auto *line = plainLabel(u"文件留在原处，评分与命名在这里完成。"_s, uiFont(12));
        setTextColour(line, Theme::Token::Muted);
        centred(line);
        m_import = new QPushButton(u"导入文件夹或素材…"_s);
        m_import->setObjectName(u"import"_s);
        m_import->setAutoDefault(false);
        // setDefault makes this button the default button, so Return in the surrounding dialog
        // presses it. setAutoDefault(false) stops other focused buttons from taking that role.
        m_import->setDefault(true);
        connect(
            m_import, &QPushButton::clicked, this, [this] { m_model.chooseImport(AppModel::ImportKind::Any, false); });
        centred(m_import);
        auto *drop = plainLabel(u"也可以直接拖入文件或文件夹"_s, uiFont(10));
        setTextColour(drop, Theme::Token::Muted);
        centred(drop);
        m_progress = new QProgressBar;
        // A 0–1000 range lets the progress fraction be shown in thousandths.
        m_progress->setRange(0, 1000);
        m_progress->setTextVisible(false);
        m_progress->setFixedWidth(250);
        centred(m_progress);
        m_activity = plainLabel(QString(), uiFont(11));
        m_activity->setObjectName(u"activity"_s);
        centred(m_activity);
        column->addStretch(1);
    }

    // While the model is busy, the title changes, import is disabled, and the progress bar and
    // activity text appear.
    void refresh()
    {
        const bool busy = m_model.busy();
        m_title->setText(busy ? u"正在读取你的素材"_s : u"把素材带进来，开始甄选"_s);
        m_import->setEnabled(!busy);
        m_progress->setVisible(busy);
        m_activity->setVisible(busy);
        refreshProgress();
    }

    void refreshProgress()
    {
        // The progress is clamped to 0–1 and scaled to thousandths. For example, 0.4567 becomes
        // 457, and an out-of-range 1.3 becomes 1000.
        m_progress->setValue(int(std::lround(std::clamp(m_model.progress(), 0.0, 1.0) * 1000)));
        m_activity->setText(m_model.activity());
    }

private:
    AppModel &m_model;
    QLabel *m_title = nullptr;
    QPushButton *m_import = nullptr;
    QProgressBar *m_progress = nullptr;
    QLabel *m_activity = nullptr;
};

// The card shown when the current asset is hidden or there is none.
class NoMatchCard : public QWidget
{
public:
    explicit NoMatchCard(AppModel &model, QWidget *parent = nullptr)
        : QWidget(parent)
        , m_model(model)
    {
        setObjectName(u"noMatch"_s);
        auto *column = new QVBoxLayout(this);
        column->setSpacing(15);
        column->addStretch(1);
        column->addWidget(
            new SymbolView(u"line.3.horizontal.decrease.circle"_s, 35, Theme::Token::Muted), 0, Qt::AlignHCenter);
        m_text = plainLabel(QString(), uiFont(13));
        m_text->setObjectName(u"noMatchText"_s);
        setTextColour(m_text, Theme::Token::Muted);
        column->addWidget(m_text, 0, Qt::AlignHCenter);
        m_button = new QPushButton;
        m_button->setObjectName(u"noMatchButton"_s);
        m_button->setAutoDefault(false);
        // If no asset passes the filters, the filters are reset first. The list is then read again
        // and its first asset selected. If it is still empty, nothing is selected.
        connect(m_button, &QPushButton::clicked, this, [this] {
            if (m_model.filtered().empty())
                m_model.resetFilters();
            const std::vector<Asset> visible = m_model.filtered();
            if (!visible.empty())
                m_model.select(visible.front().id, false);
        });
        column->addWidget(m_button, 0, Qt::AlignHCenter);
        column->addStretch(1);
    }

    void refresh(bool nothingVisible)
    {
        // When no asset passes the filters, the card asks the user to clear them. When some are
        // visible but the current asset is not one of them, it offers to pick from the filmstrip
        // or show the first.
        m_text->setText(nothingVisible ? WorkbenchText::kNoMatch : WorkbenchText::kPickFromFilmstrip);
        m_button->setText(nothingVisible ? WorkbenchText::kClearFilters : WorkbenchText::kShowFirst);
    }

private:
    AppModel &m_model;
    QLabel *m_text = nullptr;
    QPushButton *m_button = nullptr;
};

// Music and documents: the kind's symbol, the file name and what can be done with it.
class InfoCard : public Backdrop
{
public:
    explicit InfoCard(QWidget *parent = nullptr)
        : Backdrop(Theme::Token::Panel, 1.0, parent)
    {
        setObjectName(u"infoCard"_s);
        auto *column = new QVBoxLayout(this);
        column->setSpacing(16);
        column->addStretch(1);
        m_symbols = new QStackedWidget;
        m_symbols->setFixedSize(65, 65);
        m_symbols->addWidget(new SymbolView(u"music.note"_s, 65, Theme::Token::Muted));
        m_symbols->addWidget(new SymbolView(u"doc.text"_s, 65, Theme::Token::Muted));
        column->addWidget(m_symbols, 0, Qt::AlignHCenter);
        m_name = plainLabel(QString(), uiFont(16, QFont::Medium));
        m_name->setObjectName(u"cardName"_s);
        column->addWidget(m_name, 0, Qt::AlignHCenter);
        auto *line = plainLabel(u"可读取元数据并参与批量命名"_s, uiFont(12));
        setTextColour(line, Theme::Token::Muted);
        column->addWidget(line, 0, Qt::AlignHCenter);
        column->addStretch(1);
    }

    void show(const Asset &asset)
    {
        // Page 0 of the stack is the music symbol, used only for audio; every other kind shows the
        // document symbol.
        m_symbols->setCurrentIndex(asset.kind == MediaKind::Audio ? 0 : 1);
        m_name->setText(fileName(asset.path));
    }

private:
    QStackedWidget *m_symbols = nullptr;
    QLabel *m_name = nullptr;
};

} // namespace

/// The header over the viewer: file name, category and the reveal button.
class AssetHeader : public Backdrop
{
public:
    explicit AssetHeader(AppModel &model, QWidget *parent = nullptr)
        : Backdrop(Theme::Token::Panel, 0.5, parent)
        , m_model(model)
    {
        setObjectName(u"assetHeader"_s);
        setFixedHeight(40);
        auto *row = new QHBoxLayout(this);
        row->setContentsMargins(17, 0, 17, 0);
        m_name = plainLabel(QString(), uiFont(12, QFont::Medium));
        m_name->setObjectName(u"assetName"_s);
        row->addWidget(m_name, 1);
        m_category = plainLabel(QString(), uiFont(10));
        m_category->setObjectName(u"assetCategory"_s);
        setTextColour(m_category, Theme::Token::Muted);
        row->addWidget(m_category);
        auto *reveal = new SmallIconButton(u"arrow.up.forward.square"_s, WorkbenchText::kRevealHelp, [this] {
            // The desktop's own file manager, through the same service as every other reveal.
            if (PlatformServices *platform = m_model.platform())
                platform->revealInFileManager(m_path);
        });
        reveal->setObjectName(u"reveal"_s);
        row->addWidget(reveal);
    }

    void show(const Asset &asset)
    {
        m_path = asset.path;
        m_name->setText(fileName(asset.path));
        m_category->setText(title(mediaCategory(asset)));
    }

private:
    AppModel &m_model;
    QLabel *m_name = nullptr;
    QLabel *m_category = nullptr;
    QString m_path;
};

// ---- The page --------------------------------------------------------------------------------------------------

WorkbenchView::WorkbenchView(AppModel &model, QWidget *parent)
    : QWidget(parent)
    , m_model(model)
    , m_state(new WorkbenchState(model.preferences(), this))
{
    setObjectName(u"workbench"_s);
    auto *page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);
    m_toolbar = new WorkbenchToolbar(m_model, *m_state, this);
    page->addWidget(m_toolbar);
    page->addWidget(new Divider(Qt::Horizontal));

    auto *body = new QHBoxLayout;
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);
    page->addLayout(body, 1);

    auto *left = new QVBoxLayout;
    left->setContentsMargins(0, 0, 0, 0);
    left->setSpacing(0);
    body->addLayout(left, 1);

    // The stack holds the empty, no-match and asset pages. refreshOnce picks a page by widget, not
    // by index.
    m_main = new QStackedWidget;
    m_main->setObjectName(u"mainArea"_s);
    m_main->setMinimumSize(0, 0);
    m_emptyPage = new EmptyState(m_model);
    m_noMatchPage = new NoMatchCard(m_model);
    m_assetPage = new QWidget;
    m_main->addWidget(m_emptyPage);
    m_main->addWidget(m_noMatchPage);
    m_main->addWidget(m_assetPage);
    left->addWidget(m_main, 1);

    auto *assetColumn = new QVBoxLayout(m_assetPage);
    assetColumn->setContentsMargins(0, 0, 0, 0);
    assetColumn->setSpacing(0);
    m_header = new AssetHeader(m_model);
    assetColumn->addWidget(m_header);
    m_viewerStack = new QStackedWidget;
    m_viewerStack->setObjectName(u"viewer"_s);
    // The first callback selects an asset that was clicked in the grid. The second lets the grid
    // start the neighbour prefetch that startPendingPrefetch holds back while photos are loading.
    m_grid = new ComparisonGrid(
        [this](const QString &id) { m_model.select(id, false); }, [this] { startPendingPrefetch(); });
    // A single-shot timer that caps how long the prefetch waits for the photos on show.
    m_prefetchFallback = new QTimer(this);
    m_prefetchFallback->setSingleShot(true);
    m_prefetchFallback->setInterval(kPrefetchFallback);
    connect(m_prefetchFallback, &QTimer::timeout, this, [this] { startPendingPrefetch(); });
    m_videoHolder = new QWidget;
    m_videoHolder->setObjectName(u"videoHolder"_s);
    auto *videoLayout = new QVBoxLayout(m_videoHolder);
    videoLayout->setContentsMargins(0, 0, 0, 0);
    m_card = new InfoCard;
    m_viewerStack->addWidget(m_grid);
    m_viewerStack->addWidget(m_videoHolder);
    m_viewerStack->addWidget(m_card);
    assetColumn->addWidget(m_viewerStack, 1);
    m_reviewBar = new ReviewBar(m_model, *m_state, nullptr);
    auto *barBackdrop = new Backdrop(Theme::Token::Panel, 1.0);
    auto *barLayout = new QVBoxLayout(barBackdrop);
    barLayout->setContentsMargins(0, 0, 0, 0);
    barLayout->addWidget(m_reviewBar);
    assetColumn->addWidget(barBackdrop);

    m_filmstripSlot = new Backdrop(Theme::Token::Sidebar, 0.4);
    m_filmstripSlot->setObjectName(u"filmstripSlot"_s);
    auto *filmstripLayout = new QVBoxLayout(m_filmstripSlot);
    filmstripLayout->setContentsMargins(0, 0, 0, 0);
    // The filmstrip slot stays hidden until refreshOnce finds a filmstrip, the flag set and at
    // least one asset.
    m_filmstripSlot->hide();
    left->addWidget(m_filmstripSlot);

    m_rightDivider = new Divider(Qt::Vertical);
    body->addWidget(m_rightDivider);
    m_rightColumnSlot = new QWidget;
    m_rightColumnSlot->setObjectName(u"rightColumnSlot"_s);
    m_rightColumnSlot->setFixedWidth(280);
    auto *rightLayout = new QVBoxLayout(m_rightColumnSlot);
    rightLayout->setContentsMargins(0, 0, 0, 0);
    rightLayout->setSpacing(0);
    body->addWidget(m_rightColumnSlot);

    // "m" toggles the magnifier while the page is on show and no text field takes the letter.
    auto *magnifierKey = new QShortcut(QKeySequence(Qt::Key_M), this);
    // The shortcut is window-wide, so the handler itself checks that no text field has focus.
    magnifierKey->setContext(Qt::WindowShortcut);
    connect(magnifierKey, &QShortcut::activated, this, [this] {
        if (!textInputHasFocus())
            m_state->setMagnifier(!m_state->magnifier());
    });

    // The visible list is read again only after a change that can add, remove or reorder its assets, on a later turn
    // of the event loop; until then the page keeps showing what it showed.
    m_listRead = new QTimer(this);
    m_listRead->setSingleShot(true);
    connect(m_listRead, &QTimer::timeout, this, &WorkbenchView::readListLater);
    // Marks the list stale. If list reads are paced, the read waits for the timer; otherwise the
    // page refreshes at once.
    const auto listChanged = [this] {
        m_listStale = true;
        if (ListReads::paced(m_model))
            scheduleListRead();
        else
            refresh();
    };
    connect(&m_model, &AppModel::projectChanged, this, listChanged);
    for (const auto signal : kListFilterSignals)
        connect(&m_model, signal, this, listChanged);
    // These changes cannot alter the visible list, so they refresh without marking it stale and
    // reuse m_filtered.
    for (const auto signal : { &AppModel::selectedIDsChanged, &AppModel::comparisonChanged,
             &AppModel::showFilmstripChanged, &AppModel::showInspectorChanged, &AppModel::busyChanged,
             &AppModel::screeningBusyChanged, &AppModel::groupingBusyChanged, &AppModel::showSidebarChanged })
        connect(&m_model, signal, this, &WorkbenchView::refresh);
    // A long run reports its progress after every file: only the reading prompt of an empty project shows it here.
    for (const auto signal : { &AppModel::progressChanged, &AppModel::activityChanged })
        connect(&m_model, signal, this, [this] {
            // Progress and activity updates touch only the empty page's bar and text, and only
            // while that page is on show.
            if (m_active && m_mainState == MainState::Empty)
                static_cast<EmptyState *>(m_emptyPage)->refreshProgress();
        });
    connect(&m_model, &AppModel::screeningFilterChanged, this, [this] {
        m_listStale = true;
        // The group and selection are adjusted before the list is read, so the read sees the
        // result.
        screeningFilterChanged();
        if (ListReads::paced(m_model))
            scheduleListRead();
        else
            refresh();
    });
    // The check starts as the page first shows; a whole refresh for its flag would read the list once more.
    connect(&m_model, &AppModel::classifyingScreenshotsChanged, this, [this] {
        if (m_active)
            m_toolbar->refreshSpinner();
    });
    connect(&m_model, &AppModel::photoFullscreenChanged, this, [this] {
        // Leaving photo full screen restores the locked view point, if there is one.
        if (m_active && !m_model.photoFullscreen())
            restoreInspection();
    });

    // Zoom, magnifier and linked-command changes only push fresh inputs to the photo surfaces.
    for (const auto signal :
        { &WorkbenchState::zoomChanged, &WorkbenchState::magnifierChanged, &WorkbenchState::linkedCommandChanged })
        connect(m_state, signal, this, &WorkbenchView::refreshSurfaces);
    connect(m_state, &WorkbenchState::reportedZoomChanged, this, &WorkbenchView::refresh);
    connect(m_state, &WorkbenchState::preparingOperationChanged, this, &WorkbenchView::refresh);
    connect(m_state, &WorkbenchState::inspectionLockedChanged, this, &WorkbenchView::inspectionLockChanged);
    connect(m_state, &WorkbenchState::synchronizedChanged, this, &WorkbenchView::synchronizationChanged);
    // The panels go in last, because setFilmstrip and setRightColumn need the slots built above.
    // Their refresh() calls return early while the page is not yet active.
    installPanels();
}

WorkbenchView::~WorkbenchView()
{
    // Cancels any running prefetch so it does not outlive the page.
    if (m_prefetch)
        m_prefetch->cancel();
}

void WorkbenchView::setFilmstrip(QWidget *filmstrip)
{
    // Passing the current widget again returns early, so it is not deleted. A new widget replaces
    // the old one, which is deleted, and nullptr removes the old one.
    if (m_filmstrip == filmstrip)
        return;
    delete m_filmstrip;
    m_filmstrip = filmstrip;
    if (filmstrip)
        m_filmstripSlot->layout()->addWidget(filmstrip);
    refresh();
}

void WorkbenchView::setRightColumn(QWidget *column)
{
    if (m_rightColumnContent == column)
        return;
    delete m_rightColumnContent;
    m_rightColumnContent = column;
    if (column)
        m_rightColumnSlot->layout()->addWidget(column);
    refresh();
}

// Views are linked when the lock is on, or when synchronisation is on while two or more photos are
// compared. For example, synchronisation on with a single photo does not link.
bool WorkbenchView::linkingEnabled() const
{
    return m_state->inspectionLocked() || (m_state->synchronized() && m_model.comparison() > 1);
}

std::vector<PhotoSurface *> WorkbenchView::photoSurfaces() const
{
    // Only the single-photo and comparison viewers have surfaces; every other viewer gives an
    // empty list.
    if (m_viewer != Viewer::Photo && m_viewer != Viewer::Comparison)
        return {};
    return m_grid->surfaces();
}

PhotoSurface *WorkbenchView::primarySurface() const
{
    // Returns the first surface marked primary, or null if there is none.
    for (PhotoSurface *surface : photoSurfaces())
        if (surface->inputs().primary)
            return surface;
    return nullptr;
}

void WorkbenchView::focusViewer()
{
    // Focus goes to the primary photo's canvas, else to a visible video, else to the page itself.
    QWidget *viewer = this;
    if (PhotoSurface *surface = primarySurface(); surface && surface->isVisible())
        viewer = surface->canvas();
    else if (m_video && m_video->isVisible())
        viewer = m_video;
    viewer->setFocus(Qt::OtherFocusReason);
}

void WorkbenchView::leaveTextField(QWidget *field)
{
    // Walks up the parents to the nearest workbench page and focuses its viewer. A field outside
    // any page just loses focus.
    for (QWidget *ancestor = field->parentWidget(); ancestor; ancestor = ancestor->parentWidget()) {
        if (auto *page = qobject_cast<WorkbenchView *>(ancestor)) {
            page->focusViewer();
            return;
        }
    }
    field->clearFocus();
}

bool WorkbenchView::leaveTextFieldOn(QWidget *field, const QKeyEvent *key)
{
    // Only Escape or Return count. The keypad modifier is ignored, so keypad Enter counts too. Any
    // other modifier, such as Shift+Return, leaves the key to the field.
    if ((key->key() != Qt::Key_Escape && !isReturnKey(key)) || (key->modifiers() & ~Qt::KeypadModifier))
        return false;
    leaveTextField(field);
    return true;
}

void WorkbenchView::restoreInspection()
{
    // When the lock is on and the model holds a saved view point, a fresh command from the
    // restored source replays it. Otherwise the linked command is cleared.
    if (m_state->inspectionLocked()) {
        if (const std::optional<LinkedViewportState> saved = m_model.savedInspection()) {
            m_state->setLinkedCommand(
                LinkedViewportCommand { QUuid::createUuid(), WorkbenchText::kRestoredSource, *saved });
            return;
        }
    }
    m_state->setLinkedCommand(std::nullopt);
}

void WorkbenchView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Spontaneous shows, such as a window restored from minimised, and repeat shows while already
    // active are ignored.
    if (event->spontaneous() || m_active)
        return;
    // Each showing of the page starts its own state afresh; the change handlers act only on later changes, so the
    // values present now are recorded first, while the page is not yet active.
    m_visibleKnown = false;
    m_listStale = true;
    m_listRead->stop();
    m_projectKnown = false;
    m_currentKnown = false;
    // The reset runs while m_active is still false, so the change handlers and refresh() that its
    // signals reach return at once.
    m_state->reset();
    m_active = true;
    restoreInspection();
    refresh();
    refreshProject();
}

void WorkbenchView::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    if (event->spontaneous() || !m_active)
        return;
    m_active = false;
    if (m_prefetch)
        m_prefetch->cancel();
    m_prefetch.reset();
    m_prefetchPending = false;
    m_prefetchFallback->stop();
    // Raising the cancel flag and bumping the task number makes any pending read-back see a stale
    // task and do nothing.
    if (m_projectCancel)
        m_projectCancel->store(true);
    m_projectCancel.reset();
    ++m_projectTask;
    // Nothing keeps loading or playing for a page that is not on show, and its list is read afresh when it shows.
    m_filtered = {};
    // Empty arrangements release the photo surfaces, and deleting the video stops its player.
    m_grid->arrange({}, 1, false);
    delete m_video;
    m_viewer = Viewer::None;
}

void WorkbenchView::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // A new appearance: texts, symbols and plates drawn in token colours take the new ones.
    if (event->type() != QEvent::PaletteChange)
        return;
    // Every child that carries a token tint repaints it in the new palette's colours.
    for (QObject *object : findChildren<QObject *>())
        if (const auto *tint = dynamic_cast<const TokenTint *>(object))
            tint->apply();
    refresh();
}

void WorkbenchView::refresh()
{
    // A list read on its way brings the whole page up to date at once.
    if (!m_active || (m_listStale && m_listRead->isActive()))
        return;
    // A refresh reached from inside refreshOnce, for example through a selection signal, only asks
    // for another round. The loop runs refreshOnce at most 8 times in a row.
    if (m_refreshing) {
        m_refreshAgain = true;
        return;
    }
    m_refreshing = true;
    const qint64 listReads = m_listRebuilds;
    int rounds = 0;
    do {
        m_refreshAgain = false;
        refreshOnce();
    } while (m_refreshAgain && ++rounds < 8);
    m_refreshing = false;
    // The next list read waits a frame from the end of this page's update, however long it took.
    if (m_listRebuilds != listReads)
        ListReads::noteRead();
}

bool WorkbenchView::listReadDue() const { return m_listStale && m_listRead->isActive(); }

void WorkbenchView::scheduleListRead()
{
    // A timer, not a posted call: the turn that made the list stale is often a long one, and a call posted from it
    // would run in the same pass of the event loop, before any input or painting.
    if (!m_listRead->isActive()) {
        m_listReadDue = Background::currentPass();
        m_listRead->start(ListReads::wait(m_listReadDue));
    }
}

void WorkbenchView::readListLater()
{
    // If the pacing still asks for a wait, the timer is armed again. Otherwise the timer has
    // stopped, so refresh() passes its pending-read check and runs.
    if (const int wait = ListReads::wait(m_listReadDue); wait > 0)
        m_listRead->start(wait);
    else
        refresh();
}

void WorkbenchView::refreshOnce()
{
    if (m_listStale) {
        m_listStale = false;
        ++m_listRebuilds;
        m_filtered = m_model.filtered();
        m_assetCount = untrashedCount(m_model);
        // visibleSetChanged may change the selection. That emits signals which re-enter refresh()
        // and set m_refreshAgain, so this round stops and the next one works from the new
        // selection.
        if (visibleSetChanged(m_filtered) && m_refreshAgain)
            return;
    }
    const std::vector<Asset> &filtered = m_filtered;
    const std::optional<Asset> selected = m_model.selected();

    const std::optional<QString> projectID
        = m_model.project() ? std::optional<QString>(m_model.project()->id) : std::nullopt;
    // The first refresh after showing only records the project. A later change of id restores the
    // view point and restarts the project's background work.
    if (!m_projectKnown) {
        m_projectKnown = true;
        m_projectID = projectID;
    } else if (projectID != m_projectID) {
        m_projectID = projectID;
        restoreInspection();
        refreshProject();
    }
    const std::optional<QString> currentID = selected ? std::optional<QString>(selected->id) : std::nullopt;
    // A new current asset, or the first one seen, restarts the neighbour prefetch around it.
    if (!m_currentKnown || currentID != m_currentID) {
        m_currentKnown = true;
        m_currentID = currentID;
        startPrefetch(filtered);
    }

    m_toolbar->refresh(filtered.size(), std::size_t(m_assetCount));

    const bool currentVisible = selected
        && std::any_of(filtered.begin(), filtered.end(), [&](const Asset &asset) { return asset.id == selected->id; });
    // Empty means there are no untrashed assets. For example, with 50 assets and a filter that
    // hides the current one, the state is NoMatch.
    if (m_assetCount == 0)
        m_mainState = MainState::Empty;
    else if (currentVisible)
        m_mainState = MainState::Asset;
    else
        m_mainState = MainState::NoMatch;

    switch (m_mainState) {
    case MainState::Empty:
        static_cast<EmptyState *>(m_emptyPage)->refresh();
        m_main->setCurrentWidget(m_emptyPage);
        break;
    case MainState::NoMatch:
        static_cast<NoMatchCard *>(m_noMatchPage)->refresh(filtered.empty());
        m_main->setCurrentWidget(m_noMatchPage);
        break;
    case MainState::Asset:
        m_header->show(*selected);
        m_main->setCurrentWidget(m_assetPage);
        showViewer(*selected, filtered);
        break;
    }
    // Leaving the asset page releases the surfaces and the video, so nothing keeps loading behind
    // another page.
    if (m_mainState != MainState::Asset && m_viewer != Viewer::None) {
        m_grid->arrange({}, 1, false);
        delete m_video;
        m_viewer = Viewer::None;
    }
    m_reviewBar->refresh(selected);

    m_filmstripSlot->setVisible(m_model.showFilmstrip() && m_assetCount > 0 && m_filmstrip);
    const bool inspector = m_model.showInspector();
    m_rightDivider->setVisible(inspector);
    m_rightColumnSlot->setVisible(inspector);
    // This runs last, because showViewer may have just arranged the surfaces that the prefetch
    // waits on.
    startPendingPrefetch();
}

bool WorkbenchView::visibleSetChanged(const std::vector<Asset> &filtered)
{
    std::vector<QString> order;
    order.reserve(filtered.size());
    for (const Asset &asset : filtered)
        order.push_back(asset.id);
    // The first list after showing is only recorded; no change is reported.
    if (!m_visibleKnown) {
        m_visibleKnown = true;
        m_visibleIDs = std::move(order);
        return false;
    }
    // The same ids in the same order are the same set: the sets, some 10 ms to make on a 20,000-photo card, are
    // made only when the order differs.
    if (order == m_visibleIDs)
        return false;
    // Ids are unique, so lists of different lengths hold different sets; only a reordering needs both sets.
    const bool same = order.size() == m_visibleIDs.size()
        && QSet<QString>(order.cbegin(), order.cend()) == QSet<QString>(m_visibleIDs.cbegin(), m_visibleIDs.cend());
    m_visibleIDs = std::move(order);
    if (same)
        return false;
    // Multi-selected assets that are no longer visible leave the selection; the current asset is looked up with
    // them, in one pass over the list.
    const QString current
        = m_model.project() && m_model.project()->selectedID ? *m_model.project()->selectedID : QString();
    const QSet<QString> &selected = m_model.selectedIDs();
    QSet<QString> kept;
    bool currentVisible = false;
    for (const QString &id : m_visibleIDs) {
        if (selected.contains(id))
            kept.insert(id);
        currentVisible = currentVisible || id == current;
    }
    // The selection is replaced only when some selected asset dropped out of view.
    if (kept != selected)
        m_model.setSelectedIDs(kept);
    // Without a kind filter, the current asset stays where it is even when hidden, and the
    // no-match card shows. With a kind filter, a hidden current asset moves to the first visible
    // one, or the selection is cleared.
    if (!m_model.kind())
        return true;
    if (currentVisible)
        return true;
    if (!filtered.empty())
        m_model.select(filtered.front().id, false);
    else if (m_model.project() && m_model.project()->selectedID)
        m_model.editProject([](Project &project) { project.selectedID.reset(); });
    return true;
}

void WorkbenchView::screeningFilterChanged()
{
    if (!m_active)
        return;
    const QString filter = m_model.screeningFilter();
    const std::optional<QString> open = m_model.activeGroupID();
    // Leaving the duplicates filter while a similar group is open closes that group. Switching to
    // the duplicates filter with no group open clears the multi-selection.
    if (filter != u"重复"_s && open) {
        for (const PhotoGroup &group : m_model.photoGroups()) {
            if (group.id == *open && group.kind == PhotoGroupKind::Similar) {
                m_model.setActiveGroupID(std::nullopt);
                break;
            }
        }
    } else if (filter == u"重复"_s && !open) {
        m_model.setSelectedIDs({});
    }
}

void WorkbenchView::inspectionLockChanged()
{
    if (!m_active)
        return;
    // Locking remembers the current linked view point, so a later restoreInspection can replay it.
    if (m_state->inspectionLocked() && m_state->linkedCommand())
        m_model.rememberInspection(m_state->linkedCommand()->state);
    // If linking is now off, the command is cleared so the surfaces stop following it.
    if (!linkingEnabled())
        m_state->setLinkedCommand(std::nullopt);
    refreshSurfaces();
    refresh();
}

void WorkbenchView::synchronizationChanged()
{
    if (!m_active)
        return;
    if (!linkingEnabled())
        m_state->setLinkedCommand(std::nullopt);
    refreshSurfaces();
    refresh();
}

void WorkbenchView::showViewer(const Asset &current, const std::vector<Asset> &filtered)
{
    switch (current.kind) {
    case MediaKind::Video:
        // The surface is kept when the same video is still current. A new asset or another viewer
        // replaces it, after the grid has been emptied.
        if (m_viewer != Viewer::Video || !m_video || m_video->asset().id != current.id) {
            m_grid->arrange({}, 1, false);
            // Every video gets a fresh player; the old one stops with its surface.
            delete m_video;
            m_video = new VideoSurface(m_model, current, m_videoHolder);
            m_videoHolder->layout()->addWidget(m_video);
        }
        m_viewer = Viewer::Video;
        m_viewerStack->setCurrentWidget(m_videoHolder);
        return;
    case MediaKind::Photo: {
        // Deleting a null pointer does nothing, so this is harmless when no video exists.
        delete m_video;
        const qint64 comparison = m_model.comparison();
        if (comparison <= 1) {
            m_viewer = Viewer::Photo;
            m_grid->arrange({ current }, 1, false);
        } else {
            m_viewer = Viewer::Comparison;
            // Beyond one photo, the grid shows up to the comparison count of assets taken from the
            // visible list, the current asset and the selection. The column count depends on how
            // many were found.
            const std::vector<Asset> shown = comparisonAssets(filtered, current, m_model.selectedIDs(), comparison);
            m_grid->arrange(shown, comparisonColumns(comparison, int(shown.size())), true);
        }
        m_viewerStack->setCurrentWidget(m_grid);
        refreshSurfaces();
        return;
    }
    case MediaKind::Audio:
    case MediaKind::Document:
        delete m_video;
        m_grid->arrange({}, 1, false);
        m_viewer = Viewer::Card;
        static_cast<InfoCard *>(m_card)->show(current);
        m_viewerStack->setCurrentWidget(m_card);
        return;
    }
}

void WorkbenchView::refreshSurfaces()
{
    if (m_viewer != Viewer::Photo && m_viewer != Viewer::Comparison)
        return;
    // A surface is primary when its asset is the project's selected one.
    const std::optional<QString> current = m_model.project() ? m_model.project()->selectedID : std::nullopt;
    for (PhotoSurface *surface : m_grid->surfaces())
        surface->setInputs(photoInputs(surface->asset(), current && surface->asset().id == *current));
}

PhotoSurfaceInputs WorkbenchView::photoInputs(const Asset &asset, bool primary)
{
    PhotoSurfaceInputs inputs;
    inputs.zoom = m_state->zoom();
    inputs.magnifier = m_state->magnifier();
    const bool linking = linkingEnabled();
    inputs.linkedCommand = linking ? m_state->linkedCommand() : std::nullopt;
    inputs.linkingEnabled = linking;
    inputs.primary = primary;
    // The callbacks hold a QPointer, so they do nothing once the page has been destroyed.
    QPointer<WorkbenchView> self(this);
    const QString id = asset.id;
    inputs.onInteraction = [self, id](const LinkedViewportState &state) {
        if (self)
            self->interaction(id, state);
    };
    inputs.onDoubleClick = [self, id] {
        if (self)
            self->m_model.openPhotoFullscreen(id);
    };
    // Only the primary surface reports its zoom, so the toolbar label follows the current photo.
    if (primary) {
        inputs.onZoomChanged = [self](double percentage, bool fitted) {
            if (self)
                self->m_state->setReportedZoom(percentage, fitted);
        };
    }
    return inputs;
}

void WorkbenchView::interaction(const QString &assetID, const LinkedViewportState &state)
{
    // This is the same condition as linkingEnabled. When it fails, a pan or zoom stays local to
    // its surface.
    if (!m_state->inspectionLocked() && !(m_state->synchronized() && m_model.comparison() > 1))
        return;
    // A fresh id makes each interaction a new command, even for an identical view point. While
    // locked, the model also keeps the point so it can be restored later.
    m_state->setLinkedCommand(LinkedViewportCommand { QUuid::createUuid(), assetID, state });
    if (m_state->inspectionLocked())
        m_model.rememberInspection(state);
}

void WorkbenchView::startPrefetch(const std::vector<Asset> &filtered)
{
    if (m_prefetch)
        m_prefetch->cancel();
    m_prefetch.reset();
    // Only the neighbours within two places matter; keep those instead of the whole list.
    m_prefetchAssets.clear();
    const auto current = std::find_if(
        filtered.begin(), filtered.end(), [&](const Asset &asset) { return m_currentID && asset.id == *m_currentID; });
    if (current != filtered.end()) {
        // The window is up to 2 assets before and 2 after the current one. In a 10-asset list with
        // the current asset at index 1, from is index 0 and to is index 4, so assets 0–3 are
        // prefetched. At index 9 it covers 7–9. If the current asset is not in the list, the
        // window is empty.
        const auto from = current - std::min<std::ptrdiff_t>(2, current - filtered.begin());
        const auto to = current + std::min<std::ptrdiff_t>(3, filtered.end() - current);
        m_prefetchAssets.assign(from, to);
    }
    // The photos on show come first: the neighbours load once they have their previews (or after a short wait).
    m_prefetchPending = true;
    // The prefetch only becomes pending here. startPendingPrefetch starts it once the shown photos
    // load, or when the timer fires.
    m_prefetchFallback->start();
}

void WorkbenchView::startPendingPrefetch()
{
    if (!m_prefetchPending || !m_active)
        return;
    const std::vector<PhotoSurface *> surfaces = photoSurfaces();
    // A photo viewer whose surfaces are still being arranged has not asked for anything yet either.
    const bool arranging = surfaces.empty() && (m_viewer == Viewer::Photo || m_viewer == Viewer::Comparison);
    const bool waiting = arranging || std::any_of(surfaces.begin(), surfaces.end(), [](const PhotoSurface *surface) {
        return surface->stage() == PhotoSurface::Stage::Loading;
    });
    // The prefetch waits while a surface is still loading, or while the photo viewer has no
    // surfaces yet, but only until the fallback timer runs out.
    if (waiting && m_prefetchFallback->isActive())
        return;
    m_prefetchPending = false;
    m_prefetchFallback->stop();
    // At the size the photo on show asked for, so a neighbour stepped onto shows as its own preview would.
    const int pixels = surfaces.empty() ? 0 : surfaces.front()->previewPixels();
    m_prefetch = ImageLoader::prefetchNeighbors(m_prefetchAssets, m_currentID, pixels);
}

void WorkbenchView::refreshProject()
{
    // Screenshot classification, then the Finder tag read-back, of the open project; a new project id or hiding
    // the page cancels the run, and its next step is checked again on the main thread.
    if (m_projectCancel)
        m_projectCancel->store(true);
    m_projectCancel.reset();
    // Each run gets a new task number, and the previous run's flag is raised. This happens even
    // when no new run starts, so a read-back left over from an earlier run never fires.
    const quint64 task = ++m_projectTask;
    if (!m_active || !m_model.project())
        return;
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    m_projectCancel = cancelled;
    QFuture<void> classified = m_model.refreshScreenshotClassification(cancelled);
    const auto readBack = [this, task, cancelled] {
        // Checked on the main thread when the step runs: a newer task, a cancel or a hidden page
        // all skip the read-back.
        if (task != m_projectTask || cancelled->load() || !m_active)
            return;
        m_model.refreshFinderTags();
    };
    // With nothing to classify, the read-back (a copy of every asset, and every file read on a thread of its
    // own) waits until the page has been drawn.
    if (classified.isFinished())
        afterNextPaint(this, readBack);
    else
        Background::deliver(this, classified, readBack);
}

void WorkbenchView::confirmOrganizerPlan()
{
    const std::optional<OrganizerPlan> plan = m_state->organizerPlan();
    if (!plan)
        return;
    // The plan is cleared before organize runs, so its listeners see it gone before the organizing
    // starts.
    m_state->setOrganizerPlan(std::nullopt);
    m_model.organize(*plan);
}

void WorkbenchView::cancelOrganizerPlan() { m_state->setOrganizerPlan(std::nullopt); }

// ---- The page's panels --------------------------------------------------------------------------------------

void WorkbenchView::installPanels()
{
    auto *thumbnails = new ThumbnailStore(this);
    auto *filmstrip = new Filmstrip(m_model, *thumbnails);
    filmstrip->setMultipleSelection(m_state->multipleSelection());
    // Multiple selection is synced both ways. The state's equal-value check stops the round trip
    // from looping.
    connect(filmstrip, &Filmstrip::multipleSelectionChanged, m_state, &WorkbenchState::setMultipleSelection);
    connect(m_state, &WorkbenchState::multipleSelectionChanged, filmstrip,
        [this, filmstrip] { filmstrip->setMultipleSelection(m_state->multipleSelection()); });
    connect(m_state, &WorkbenchState::preparingOperationChanged, filmstrip,
        [this, filmstrip] { filmstrip->setPreparingOperation(m_state->preparingOperation()); });
    auto *preparation = new OrganizerPreparation(*this);
    connect(filmstrip, &Filmstrip::organizeRequested, preparation, &OrganizerPreparation::prepareOrganizer);
    setFilmstrip(filmstrip);

    auto *column = new QWidget;
    auto *layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto *progress = new ScreeningProgressPanel(m_model);
    layout->addWidget(progress);
    layout->addWidget(new ScreeningControlsPanel(m_model));
    layout->addWidget(new InspectorView(m_model), 1);
    const auto followProgress = [this, progress] { progress->setVisible(m_model.showScreeningProgress()); };
    connect(&m_model, &AppModel::showScreeningProgressChanged, progress, followProgress);
    // Called once to apply the current value. After that, the connection keeps the panel in step.
    followProgress();
    setRightColumn(column);
}

// Each lookup returns the first child of that type found among the page's descendants, or null if
// there is none.
Filmstrip *WorkbenchView::filmstripPanel() const { return findChild<Filmstrip *>(); }
InspectorView *WorkbenchView::inspector() const { return findChild<InspectorView *>(); }
ScreeningProgressPanel *WorkbenchView::screeningProgressPanel() const { return findChild<ScreeningProgressPanel *>(); }
ScreeningControlsPanel *WorkbenchView::screeningControls() const { return findChild<ScreeningControlsPanel *>(); }
OrganizerPreparation *WorkbenchView::organizerPreparation() const { return findChild<OrganizerPreparation *>(); }

} // namespace Talvex
