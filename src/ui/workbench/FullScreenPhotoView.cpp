/*
 * Shows the visible photos one at a time, full screen on black, with a top bar, two step buttons
 * and a bottom bar over a PhotoSurface. Every button and shortcut calls the AppModel, and the
 * model's change signals lead back to refresh(). refresh() rebuilds the bars from the model's
 * current asset and hands the surface its asset and its inputs through refreshSurface(). The
 * view's own state (zoom request, reported percentage, magnifier, linked command) is reset in
 * showEvent. The surface reports pans and zooms back through callbacks, which only update a label
 * or, while the lock is on, store the inspection point.
 */
#include "workbench/FullScreenPhotoView.h"

#include <algorithm>
#include <cmath>

#include <QEvent>
#include <QFileInfo>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QSettings>
#include <QShortcut>
#include <QShowEvent>
#include <QToolButton>
#include <QUuid>
#include <QVBoxLayout>

#include "AppModel.h"
#include "foundation/Glyphs.h"
#include "foundation/Theme.h"
#include "workbench/WorkbenchView.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{

namespace
{

constexpr int kMargin = 18;

// Builds white with a fractional alpha, so every overlay text and symbol shares one colour at
// different strengths.
QColor white(double opacity)
{
    QColor colour(Qt::white);
    colour.setAlphaF(float(opacity));
    return colour;
}

QLabel *whiteLabel(const QString &text, const QFont &font, double opacity)
{
    auto *label = new QLabel(text);
    // Plain text, so a file name or status containing markup is shown as typed and never rendered
    // as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    QPalette colours = label->palette();
    colours.setColor(QPalette::WindowText, white(opacity));
    label->setPalette(colours);
    return label;
}

// A bar on a plate of black at 68 %, with rounded corners of radius 8.
class Plate : public QWidget
{
public:
    explicit Plate(QWidget *parent)
        : QWidget(parent)
    {
        // The buttons have no background of their own, so the rounded plate painted below shows
        // through them; the menu arrow of the zoom button is hidden.
        setStyleSheet(u"QPushButton, QToolButton { color: white; background: transparent; border: none; }"
                      " QToolButton::menu-indicator { image: none; }"_s);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        // An alpha of 173 out of 255 gives the 68 % black.
        painter.setBrush(QColor(0, 0, 0, 173));
        painter.drawRoundedRect(QRectF(rect()), 8, 8);
    }
};

// A large round step button: the symbol at 36 px on a circle of black at 35 %.
class StepButton : public QAbstractButton
{
public:
    StepButton(const QString &symbol, const QString &help, QWidget *parent)
        : QAbstractButton(parent)
        , m_symbol(symbol)
    {
        setToolTip(help);
        setAccessibleName(help);
        // At 54 px with 9 px trimmed from each side, the symbol is drawn in a 36 px square.
        setFixedSize(54, 54);
        setCursor(Qt::PointingHandCursor);
        // No focus, so a click leaves the keyboard focus (and the window shortcuts) where it was.
        setFocusPolicy(Qt::NoFocus);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0, 0, 0, 89));
        painter.drawEllipse(QRectF(rect()));
        // A disabled step button, at either end of the photo list, dims its symbol from 0.9 to
        // 0.25.
        Theme::drawSymbol(painter, QRectF(rect()).adjusted(9, 9, -9, -9), m_symbol, white(isEnabled() ? 0.9 : 0.25));
    }

private:
    QString m_symbol;
};

} // namespace

FullScreenPhotoView::FullScreenPhotoView(AppModel &model, QWidget *parent)
    : QWidget(parent)
    , m_model(model)
{
    setObjectName(u"fullScreenReview"_s);
    // paintEvent fills the whole rectangle with black, so Qt need not erase the background first.
    setAttribute(Qt::WA_OpaquePaintEvent);

    m_surface = new PhotoSurface(this);
    // Stays hidden until refresh() finds a photo to show.
    m_surface->hide();

    // The top bar.
    m_topBar = new Plate(this);
    m_topBar->setObjectName(u"topBar"_s);
    auto *top = new QHBoxLayout(m_topBar);
    top->setContentsMargins(14, 14, 14, 14);
    top->setSpacing(14);
    m_name = whiteLabel(QString(), uiFont(13, QFont::Medium), 1.0);
    m_name->setObjectName(u"fileName"_s);
    top->addWidget(m_name);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(11);
    m_position = whiteLabel(QString(), mono, 0.7);
    m_position->setObjectName(u"position"_s);
    top->addWidget(m_position);
    top->addStretch(1);
    m_zoomMenu = new QToolButton;
    m_zoomMenu->setObjectName(u"zoomMenu"_s);
    m_zoomMenu->setPopupMode(QToolButton::InstantPopup);
    m_zoomMenu->setFixedWidth(90);
    auto *zoomMenu = new QMenu(m_zoomMenu);
    // A value of 0 asks the surface to fit the window; 100 and 200 are percentages.
    for (const auto &[label, value] :
        { std::pair { u"适应窗口"_s, 0 }, std::pair { u"100%"_s, 100 }, std::pair { u"200%"_s, 200 } }) {
        QAction *action = zoomMenu->addAction(label);
        // chooseZoom makes a new request id each time, so choosing the same entry twice still
        // counts as a new request.
        connect(action, &QAction::triggered, this, [this, value] { chooseZoom(value); });
    }
    m_zoomMenu->setMenu(zoomMenu);
    top->addWidget(m_zoomMenu);
    m_magnifierButton = new SymbolButton(u"plus.magnifyingglass"_s, 16);
    m_magnifierButton->setObjectName(u"magnifier"_s);
    m_magnifierButton->setToolTip(u"放大镜（M）"_s);
    m_magnifierButton->setAccessibleName(u"放大镜"_s);
    connect(m_magnifierButton, &QAbstractButton::clicked, this, &FullScreenPhotoView::toggleMagnifier);
    top->addWidget(m_magnifierButton);
    m_lockButton = new SymbolButton(u"lock.open"_s, 16);
    m_lockButton->setObjectName(u"lock"_s);
    m_lockButton->setToolTip(u"锁定查看点"_s);
    m_lockButton->setAccessibleName(u"锁定查看点"_s);
    m_lockButton->setColour(Qt::white);
    connect(m_lockButton, &QAbstractButton::clicked, this, &FullScreenPhotoView::toggleLock);
    top->addWidget(m_lockButton);
    auto *exit = new QPushButton(FullScreenText::kExit);
    exit->setObjectName(u"exit"_s);
    // Not an auto-default button and taking no focus, so Enter and the arrow keys are never caught
    // by this button.
    exit->setAutoDefault(false);
    exit->setFocusPolicy(Qt::NoFocus);
    connect(exit, &QPushButton::clicked, this, [this] { m_model.exitPhotoFullscreen(); });
    top->addWidget(exit);

    // The step buttons.
    auto *previous = new StepButton(u"chevron.left.circle.fill"_s, u"上一张（←）"_s, this);
    previous->setObjectName(u"previous"_s);
    // Steps through the model; the button is enabled and disabled by refresh() from the current
    // place in the list.
    connect(previous, &QAbstractButton::clicked, this, [this] { m_model.step(-1); });
    m_previous = previous;
    auto *next = new StepButton(u"chevron.right.circle.fill"_s, u"下一张（→）"_s, this);
    next->setObjectName(u"next"_s);
    connect(next, &QAbstractButton::clicked, this, [this] { m_model.step(1); });
    m_next = next;

    // The bottom bar.
    m_bottomBar = new Plate(this);
    m_bottomBar->setObjectName(u"bottomBar"_s);
    auto *bottom = new QHBoxLayout(m_bottomBar);
    bottom->setContentsMargins(14, 14, 14, 14);
    bottom->setSpacing(14);
    auto *clear = new QPushButton(FullScreenText::kClearStars);
    clear->setObjectName(u"clearStars"_s);
    clear->setFont(uiFont(11));
    clear->setAutoDefault(false);
    clear->setFocusPolicy(Qt::NoFocus);
    // Rating 0 clears the stars of the selection.
    connect(clear, &QPushButton::clicked, this, [this] { m_model.rateSelected(0); });
    bottom->addWidget(clear);
    for (int n = 1; n <= 5; ++n) {
        auto *star = new SymbolButton(u"star"_s, 19);
        star->setObjectName(u"star"_s + QString::number(n));
        star->setColour(Qt::white);
        star->setToolTip(QString::number(n) + u" 星（数字键 "_s + QString::number(n) + u"）"_s);
        star->setAccessibleName(star->toolTip());
        // Always that many stars, also when the photo has them already: the review never clears by a star.
        connect(star, &QAbstractButton::clicked, this, [this, n] { m_model.rateSelected(n); });
        m_stars.push_back(star);
        bottom->addWidget(star);
    }
    m_status = whiteLabel(QString(), uiFont(11), 0.8);
    m_status->setObjectName(u"status"_s);
    bottom->addWidget(m_status);
    bottom->addStretch(1);
    // The hint label is kept by no member, since its text never changes.
    bottom->addWidget(whiteLabel(FullScreenText::kHint, uiFont(10), 0.75));

    // No photo to show.
    m_noPhoto = new QWidget(this);
    // Covers the whole view (see place()) and is shown instead of the surface and bars when the
    // current asset is no photo.
    m_noPhoto->setObjectName(u"noPhoto"_s);
    m_noPhoto->setStyleSheet(u"QPushButton { color: white; }"_s);
    auto *column = new QVBoxLayout(m_noPhoto);
    column->setSpacing(18);
    column->addStretch(1);
    column->addWidget(whiteLabel(FullScreenText::kNoPhoto, uiFont(15), 1.0), 0, Qt::AlignHCenter);
    auto *back = new QPushButton(FullScreenText::kBackToWorkbench);
    back->setObjectName(u"backToWorkbench"_s);
    back->setAutoDefault(false);
    connect(back, &QPushButton::clicked, this, [this] { m_model.exitPhotoFullscreen(); });
    column->addWidget(back, 0, Qt::AlignHCenter);
    column->addStretch(1);

    auto *magnifierKey = new QShortcut(QKeySequence(Qt::Key_M), this);
    // Window-wide, so the key works while focus sits on any child; a focused text input keeps the
    // letter for typing.
    magnifierKey->setContext(Qt::WindowShortcut);
    connect(magnifierKey, &QShortcut::activated, this, [this] {
        if (!textInputHasFocus())
            toggleMagnifier();
    });
    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escape->setContext(Qt::WindowShortcut);
    connect(escape, &QShortcut::activated, this, [this] {
        if (!textInputHasFocus())
            m_model.exitPhotoFullscreen();
    });

    // Each listed model signal calls refresh(), which does nothing while the view is not active.
    for (const auto signal :
        { &AppModel::projectChanged, &AppModel::kindChanged, &AppModel::statusChanged, &AppModel::minimumRatingChanged,
            &AppModel::searchChanged, &AppModel::sortChanged, &AppModel::sourceFilterChanged,
            &AppModel::activeGroupIDChanged, &AppModel::screeningFilterChanged, &AppModel::screeningHintsChanged,
            &AppModel::screeningDuplicateIDsChanged, &AppModel::screeningProjectIDChanged })
        connect(&m_model, signal, this, &FullScreenPhotoView::refresh);
}

FullScreenPhotoView::~FullScreenPhotoView()
{
    // Stops neighbour preloading that would otherwise keep running for a destroyed view.
    if (m_prefetch)
        m_prefetch->cancel();
}

std::vector<Asset> FullScreenPhotoView::photos() const
{
    std::vector<Asset> found;
    // Keeps the model's filtered order; videos and other kinds are dropped.
    for (const Asset &asset : m_model.filtered())
        if (asset.kind == MediaKind::Photo)
            found.push_back(asset);
    return found;
}

int FullScreenPhotoView::index() const
{
    // With no current asset, or one that is no photo in the list, the answer is 0, the same as the
    // first photo.
    const std::optional<Asset> current = m_model.selected();
    if (!current)
        return 0;
    const std::vector<Asset> list = photos();
    const auto found
        = std::find_if(list.begin(), list.end(), [&](const Asset &asset) { return asset.id == current->id; });
    return found == list.end() ? 0 : int(found - list.begin());
}

bool FullScreenPhotoView::inspectionLocked() const
{
    // The setting may be stored as a bool or as text; the text counts as on only when it reads
    // "true" in any case, with spaces trimmed. A missing value reads as an empty string and so as
    // off.
    const QVariant value = m_model.preferences().value(WorkbenchText::kLockSetting);
    if (value.typeId() == QMetaType::Bool)
        return value.toBool();
    return value.toString().trimmed().toLower() == u"true"_s;
}

// Uses isVisibleTo(this), so the answer follows refresh()'s choice even while the view itself is
// hidden.
PhotoSurface *FullScreenPhotoView::surface() const { return m_surface->isVisibleTo(this) ? m_surface : nullptr; }

void FullScreenPhotoView::chooseZoom(int percentage)
{
    m_zoom = PhotoZoomRequest { QUuid::createUuid(), percentage };
    // Only the surface's inputs change; the shown percentage is updated later by the surface's
    // onZoomChanged callback.
    refreshSurface();
}

void FullScreenPhotoView::toggleMagnifier()
{
    m_magnifier = !m_magnifier;
    refresh();
}

void FullScreenPhotoView::toggleLock()
{
    const bool locked = !inspectionLocked();
    m_model.preferences().setValue(WorkbenchText::kLockSetting, locked);
    // Turning the lock off drops the linked command, so the surface stops receiving a remembered
    // inspection point.
    if (!locked)
        m_linkedCommand.reset();
    refresh();
}

void FullScreenPhotoView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // A spontaneous show (the window system showing the window again) and a repeated show while
    // active keep the current state.
    if (event->spontaneous() || m_active)
        return;
    // Every entry into the review starts afresh, at the remembered inspection point while the lock is on.
    m_active = true;
    m_zoom = PhotoZoomRequest {};
    m_percentage = 0;
    m_magnifier = false;
    m_linkedCommand.reset();
    // Cleared so the next refresh() starts a prefetch even when the current asset is the same as
    // last time.
    m_prefetchKnown = false;
    if (inspectionLocked()) {
        // The saved point comes back as a command from the restored source, so the surface opens
        // at it.
        if (const std::optional<LinkedViewportState> saved = m_model.savedInspection())
            m_linkedCommand = LinkedViewportCommand { QUuid::createUuid(), WorkbenchText::kRestoredSource, *saved };
    }
    refresh();
}

void FullScreenPhotoView::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // Mirrors showEvent: only a real hide of an active view stops it and its preloading.
    if (event->spontaneous() || !m_active)
        return;
    m_active = false;
    if (m_prefetch)
        m_prefetch->cancel();
    m_prefetch.reset();
}

void FullScreenPhotoView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    place();
}

void FullScreenPhotoView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
}

void FullScreenPhotoView::refresh()
{
    // While hidden the view neither reads the model nor starts preloading.
    if (!m_active)
        return;
    const std::optional<Asset> current = m_model.selected();
    const bool photo = current && current->kind == MediaKind::Photo;

    // Neighbours of the current asset are preloaded; a new current asset cancels the previous run.
    const std::optional<QString> key = current ? std::optional<QString>(current->id) : std::nullopt;
    // The prefetch restarts only when the current id changes, including a change to or from no
    // current asset; other model changes reuse the running one.
    if (!m_prefetchKnown || key != m_prefetchKey) {
        m_prefetchKnown = true;
        m_prefetchKey = key;
        if (m_prefetch)
            m_prefetch->cancel();
        // The preview size follows the view's current size, so neighbours are loaded at the size
        // they will be shown at.
        m_prefetch = ImageLoader::prefetchNeighbors(m_model.filtered(), key, PhotoSurface::previewPixelsFor(size()));
    }

    for (QWidget *widget : { static_cast<QWidget *>(m_surface), m_topBar, m_previous, m_next, m_bottomBar })
        widget->setVisible(photo);
    m_noPhoto->setVisible(!photo);
    if (!photo) {
        // Still lays out, so the no-photo panel fills the current size.
        place();
        return;
    }
    const std::vector<Asset> list = photos();
    const int at = index();
    m_name->setText(QFileInfo(current->path).fileName());
    // The place is one-based: the third of 12 photos reads "3 / 12".
    m_position->setText(QString::number(at + 1) + u" / "_s + QString::number(list.size()));
    // Before the surface first reports a zoom this reads "0%".
    m_zoomMenu->setText(QString::number(std::lround(m_percentage)) + u'%');
    m_magnifierButton->setColour(m_magnifier ? QColor(Qt::white) : QColor(Qt::gray));
    m_lockButton->setSymbol(inspectionLocked() ? u"lock.fill"_s : u"lock.open"_s);
    m_previous->setEnabled(at > 0);
    // With one photo both step buttons are disabled; with 12, at index 11 only the previous one is
    // enabled.
    m_next->setEnabled(at < int(list.size()) - 1);
    for (int n = 1; n <= 5; ++n)
        m_stars[std::size_t(n - 1)]->setSymbol(current->annotation.rating >= n ? u"star.fill"_s : u"star"_s);
    m_status->setText(title(current->annotation.status));
    m_surface->setAsset(*current);
    // refreshSurface() reads the surface's asset id, so it has to run after setAsset.
    refreshSurface();
    place();
}

void FullScreenPhotoView::refreshSurface()
{
    const bool locked = inspectionLocked();
    PhotoSurfaceInputs inputs;
    inputs.zoom = m_zoom;
    inputs.magnifier = m_magnifier;
    // The linked command reaches the surface only while the lock is on, even if one is still
    // stored.
    inputs.linkedCommand = locked ? m_linkedCommand : std::nullopt;
    inputs.linkingEnabled = locked;
    inputs.primary = true;
    // The callbacks are held by the surface and may run after this view is gone; the guarded
    // pointer makes them do nothing then.
    QPointer<FullScreenPhotoView> self(this);
    // The id is taken now, so an interaction is credited to the asset the inputs were made for.
    const QString id = m_surface->asset().id;
    inputs.onInteraction = [self, id](const LinkedViewportState &state) {
        if (self)
            self->inspection(id, state);
    };
    // Only the label and stored percentage change; no full refresh runs on each zoom step.
    inputs.onZoomChanged = [self](double percentage, bool) {
        if (!self)
            return;
        self->m_percentage = percentage;
        self->m_zoomMenu->setText(QString::number(std::lround(percentage)) + u'%');
    };
    m_surface->setInputs(inputs);
}

void FullScreenPhotoView::inspection(const QString &assetID, const LinkedViewportState &state)
{
    if (!inspectionLocked())
        return;
    // A new id per report, so the surface treats each as a fresh command coming from this asset.
    m_linkedCommand = LinkedViewportCommand { QUuid::createUuid(), assetID, state };
    // Stored in the model, so the next showEvent with the lock on restores this point.
    m_model.rememberInspection(state);
    refreshSurface();
}

void FullScreenPhotoView::place()
{
    m_surface->setGeometry(rect());
    m_noPhoto->setGeometry(rect());
    // With a width of 1280 the bars are 1244 wide and start 18 from the left.
    const int inner = width() - 2 * kMargin;
    const int topHeight = m_topBar->sizeHint().height();
    m_topBar->setGeometry(kMargin, kMargin, inner, topHeight);
    const int bottomHeight = m_bottomBar->sizeHint().height();
    // The bottom bar sits 18 above the bottom edge, at its preferred height.
    m_bottomBar->setGeometry(kMargin, height() - kMargin - bottomHeight, inner, bottomHeight);
    // The surface's status line stands above the bottom bar instead of under it.
    m_surface->setStatusInset(bottomHeight + kMargin);
    // For a height of 800 and 54 px buttons, both buttons stand at y = 373.
    const int middle = height() / 2 - m_previous->height() / 2;
    m_previous->move(kMargin, middle);
    m_next->move(width() - kMargin - m_next->width(), middle);
    // Raised above the full-size surface and the no-photo panel, so the bars and buttons stay on
    // top of the photo.
    for (QWidget *widget : { m_topBar, m_previous, m_next, m_bottomBar })
        widget->raise();
}

} // namespace Talvex
