/*
 * Builds the photo-review workbench page and keeps it in step with the app model. WorkbenchState
 * holds the page's own view state (zoom requests, reported zoom, magnifier, plan, linked viewport
 * command) and stores the synchronize and lock switches in settings. WorkbenchView connects model
 * and state signals to refresh(). refresh() repeats refreshOnce() until no nested request is left,
 * then shows the empty, no-match or asset page and, for an asset, a photo grid, a video surface or
 * an info card. Comparison photos are chosen by comparisonAssets and laid out by ComparisonGrid,
 * which reuses cells by asset id. Photo surfaces call back into the view, and those calls become
 * linked commands shared by every surface while locking or synchronization is on. Everything works
 * only between showEvent and hideEvent, because m_active gates refresh and hiding drops all
 * viewers and pending tasks.
 */
#include "WorkbenchView.h"

#include <algorithm>
#include <cmath>

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QShortcut>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QUuid>
#include <QVBoxLayout>

#include "AppModel.h"
#include "ScreenshotDetection.h"
#include "Theme.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{

namespace
{

// Reads a boolean setting that may have been stored as a real bool or as text, for example by a
// text-based settings backend. " TRUE " and "1" give true, "false" and "0" give false, and a
// missing key or any other text such as "yes" or "2" gives `fallback`.
bool storedBool(QSettings &settings, const QString &key, bool fallback)
{
    const QVariant value = settings.value(key);
    if (!value.isValid())
        return fallback;
    // A typed bool is returned as it is; only non-bool values go through the text comparison
    // below.
    if (value.typeId() == QMetaType::Bool)
        return value.toBool();
    // Trimming and lowercasing let " True\n" match the same way as "true".
    const QString text = value.toString().trimmed().toLower();
    if (text == u"true"_s || text == u"1"_s)
        return true;
    if (text == u"false"_s || text == u"0"_s)
        return false;
    return fallback;
}

// The last path component only, for example "/a/b/c.jpg" gives "c.jpg"; the folders are dropped.
QString fileName(const QString &path) { return QFileInfo(path).fileName(); }

// Shows the file selected in the desktop's file manager; opens its folder when no file manager answers on D-Bus.
void revealInFileManager(const QString &path)
{
    // The freedesktop FileManager1 ShowItems method takes file URIs, so the path is sent fully
    // encoded; for example, a space becomes %20.
    const QString uri = QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded);
    QDBusMessage call = QDBusMessage::createMethodCall(u"org.freedesktop.FileManager1"_s,
        u"/org/freedesktop/FileManager1"_s, u"org.freedesktop.FileManager1"_s, u"ShowItems"_s);
    // Arguments in call order: a one-item URI list, then an empty startup id string.
    call << QStringList { uri } << QString();
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        // Blocks the calling thread for at most 2000 ms. An error reply or a timeout is not a
        // ReplyMessage, so it falls through to the folder fallback.
        const QDBusMessage reply = bus.call(call, QDBus::Block, 2000);
        if (reply.type() == QDBusMessage::ReplyMessage)
            return;
    }
    // Fallback opens the containing folder rather than selecting the file; for "/a/b/c.jpg" it
    // opens "/a/b".
    QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
}

} // namespace

// ---- Page state ------------------------------------------------------------------------------------------------

WorkbenchState::WorkbenchState(QSettings &settings, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
{
    // Only these two switches persist: synchronization defaults to on and the lock to off when the
    // settings hold nothing usable. Every other field starts at its in-class default.
    m_synchronized = storedBool(m_settings, WorkbenchText::kSynchronizeSetting, true);
    m_inspectionLocked = storedBool(m_settings, WorkbenchText::kLockSetting, false);
}

// Each request gets a fresh UUID, so asking for the same percentage twice still counts as a new
// request and zoomChanged always fires. The toolbar's fit-window entry sends 0.
void WorkbenchState::requestZoom(int percentage)
{
    m_zoom = PhotoZoomRequest { QUuid::createUuid(), percentage };
    Q_EMIT zoomChanged();
}

// Reported by the primary photo surface. The exact comparison keeps an unchanged report silent,
// which matters because reportedZoomChanged drives a full WorkbenchView::refresh.
void WorkbenchState::setReportedZoom(double percentage, bool fitted)
{
    if (percentage == m_zoomPercentage && fitted == m_zoomFitted)
        return;
    m_zoomPercentage = percentage;
    m_zoomFitted = fitted;
    Q_EMIT reportedZoomChanged();
}

// This setter and the ones below emit only when the value really changes, so setting the current
// value again triggers no refresh work.
void WorkbenchState::setMagnifier(bool value)
{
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

// Compares whole optional plans, so handing in an equal plan again emits nothing; std::nullopt
// clears the plan.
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
    // The value goes to settings before the signal, so handlers and a later reset() read the new
    // value back.
    m_settings.setValue(WorkbenchText::kSynchronizeSetting, value);
    Q_EMIT synchronizedChanged();
}

void WorkbenchState::setInspectionLocked(bool value)
{
    if (value == m_inspectionLocked)
        return;
    m_inspectionLocked = value;
    // Stored the same way as synchronization, so the lock survives a hide and show of the page.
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

// Returns every per-showing field to its default but reads the two persisted switches back from
// settings instead of keeping the in-memory values.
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
    // Emits all nine change signals once, whether or not a value changed, so every listener
    // resyncs with the reset state.
    for (const auto signal :
        { &WorkbenchState::zoomChanged, &WorkbenchState::reportedZoomChanged, &WorkbenchState::magnifierChanged,
            &WorkbenchState::multipleSelectionChanged, &WorkbenchState::organizerPlanChanged,
            &WorkbenchState::preparingOperationChanged, &WorkbenchState::synchronizedChanged,
            &WorkbenchState::inspectionLockedChanged, &WorkbenchState::linkedCommandChanged })
        Q_EMIT(this->*signal)();
}

// ---- Comparison ------------------------------------------------------------------------------------------------

std::vector<Asset> comparisonAssets(const std::vector<Asset> &filtered, const std::optional<Asset> &current,
    const QSet<QString> &selectedIDs, qint64 comparison)
{
    // Picks at most `comparison` photos in a fixed order. The current photo comes first, then the
    // multi-selected photos in filtered order, then the remaining photos, walking the filtered
    // list cyclically from the current one. Example: photos A B C D E, current C, selected {A, E},
    // comparison 4: C A E, then D and B are walked, so C A E D is kept. Non-photo assets never
    // appear.
    std::vector<const Asset *> photos;
    for (const Asset &asset : filtered)
        if (asset.kind == MediaKind::Photo)
            photos.push_back(&asset);
    std::vector<const Asset *> result;
    QSet<QString> taken;
    for (const Asset *photo : photos)
        if (selectedIDs.contains(photo->id))
            result.push_back(photo);
    // A current photo leads even when it is not in `filtered`; a current non-photo asset does not
    // lead. The pointer refers to the caller's optional and is used only until the copies are made
    // below.
    if (current && current->kind == MediaKind::Photo) {
        std::erase_if(result, [&](const Asset *asset) { return asset->id == current->id; });
        result.insert(result.begin(), &*current);
    }
    for (const Asset *asset : result)
        taken.insert(asset->id);
    // Without a current asset, or when the current one is not among the filtered photos, the walk
    // starts at the first photo.
    std::size_t start = 0;
    if (current) {
        const auto found
            = std::find_if(photos.begin(), photos.end(), [&](const Asset *asset) { return asset->id == current->id; });
        if (found != photos.end())
            start = std::size_t(found - photos.begin());
    }
    // Visits each photo exactly once. With no photos the loop body never runs, so the modulo never
    // divides by zero.
    for (std::size_t step = 0; step < photos.size(); ++step) {
        const Asset *asset = photos[(start + step) % photos.size()];
        if (!taken.contains(asset->id)) {
            taken.insert(asset->id);
            result.push_back(asset);
        }
    }
    std::vector<Asset> kept;
    for (const Asset *asset : result) {
        // A comparison of 0 or less keeps nothing, and the cap applies after ordering, so the
        // current and selected photos win the limited places.
        if (qint64(kept.size()) >= comparison)
            break;
        kept.push_back(*asset);
    }
    return kept;
}

// Only three-way comparison varies its columns: 2 photos give 2 columns, 0 photos give 1, and 3
// give 3. Every other mode uses 2 columns, so four photos form a 2×2 grid and a single photo takes
// the left column.
int comparisonColumns(qint64 comparison, int count)
{
    if (comparison == 3)
        return count == 0 ? 1 : std::min(count, 3);
    return 2;
}

// ---- Small pieces ----------------------------------------------------------------------------------------------

namespace
{

// Starts from the application's default font and fixes a size in pixels rather than points.
QFont pixelFont(int pixels, QFont::Weight weight = QFont::Normal)
{
    QFont chosen;
    chosen.setPixelSize(pixels);
    chosen.setWeight(weight);
    return chosen;
}

// A fixed-width system font, so every digit of the counter takes the same width.
QFont monoFont(int pixels)
{
    QFont chosen = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    chosen.setPixelSize(pixels);
    return chosen;
}

QLabel *plainLabel(const QString &text, const QFont &chosen, QWidget *parent = nullptr)
{
    auto *label = new QLabel(text, parent);
    // Plain text, so a file name such as "<b>.jpg" shows as written instead of being read as rich
    // text.
    label->setTextFormat(Qt::PlainText);
    label->setFont(chosen);
    return label;
}

// Sets all three text roles so the colour applies to labels, buttons and text inputs alike.
void setTextColour(QWidget *widget, const QColor &colour)
{
    QPalette colours = widget->palette();
    colours.setColor(QPalette::WindowText, colour);
    colours.setColor(QPalette::ButtonText, colour);
    colours.setColor(QPalette::Text, colour);
    widget->setPalette(colours);
}

QColor withAlpha(QColor colour, double alpha)
{
    // Changes only the copy taken by value; `alpha` runs from 0 (clear) to 1 (opaque).
    colour.setAlphaF(float(alpha));
    return colour;
}

// A symbol drawn in a token's colour at a fixed size.
class SymbolView : public QWidget
{
public:
    SymbolView(const QString &symbol, int size, Theme::Token token, QWidget *parent = nullptr)
        : QWidget(parent)
        , m_symbol(symbol)
        , m_token(token)
    {
        setFixedSize(size, size);
    }

protected:
    // The colour is looked up from the theme on every paint, so a light or dark switch shows at
    // the next repaint.
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        Theme::drawSymbol(painter, QRectF(rect()), m_symbol, Theme::color(m_token, Theme::isDark()));
    }

private:
    QString m_symbol;
    Theme::Token m_token;
};

// A thin line in the theme's line colour.
class Divider : public QWidget
{
public:
    Divider(Qt::Orientation orientation, QWidget *parent = nullptr)
        : QWidget(parent)
    {
        if (orientation == Qt::Horizontal)
            setFixedHeight(1);
        else
            setFixedWidth(1);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), Theme::line());
    }
};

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
    // The theme colour is resolved at each paint and drawn at the fixed opacity given to the
    // constructor.
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), withAlpha(Theme::color(m_token, Theme::isDark()), m_opacity));
    }

private:
    Theme::Token m_token;
    double m_opacity;
};

// A small spinning ring in the muted colour.
class SmallSpinner : public QWidget
{
public:
    explicit SmallSpinner(QWidget *parent = nullptr)
        : QWidget(parent)
        , m_timer(new QTimer(this))
    {
        setFixedSize(16, 16);
        // 50 ms ticks of 30 degrees each make a full turn every 12 ticks, about 600 ms.
        m_timer->setInterval(50);
        connect(m_timer, &QTimer::timeout, this, [this] {
            m_angle = (m_angle + 30) % 360;
            update();
        });
    }

protected:
    void showEvent(QShowEvent *event) override
    {
        QWidget::showEvent(event);
        // The timer runs only while the spinner is shown, so a hidden spinner costs no repaints.
        m_timer->start();
    }
    void hideEvent(QHideEvent *event) override
    {
        QWidget::hideEvent(event);
        m_timer->stop();
    }
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF ring = QRectF(rect()).adjusted(2, 2, -2, -2);
        // A faint full ring sits under the moving arc.
        painter.setPen(QPen(withAlpha(Theme::muted(), 0.3), 2));
        painter.drawEllipse(ring);
        painter.setPen(QPen(Theme::muted(), 2, Qt::SolidLine, Qt::RoundCap));
        // QPainter angles are in sixteenths of a degree; the negative start angle makes the
        // 90-degree arc step clockwise.
        painter.drawArc(ring, -m_angle * 16, 90 * 16);
    }

private:
    QTimer *m_timer;
    int m_angle = 0;
};

// Formats the counter as "shown / all", for example "3 / 10".
QString counterText(std::size_t shown, std::size_t all)
{
    return QString::number(shown) + u" / "_s + QString::number(all);
}

} // namespace

/// One cell of the comparison grid: the photo surface with the file-name tag 7 points inside its top-left
/// corner.
class ComparisonCell : public QWidget
{
public:
    ComparisonCell(std::function<void()> onTag, QWidget *parent)
        : QWidget(parent)
        , m_surface(new PhotoSurface(this))
        , m_tag(new QPushButton(this))
    {
        m_tag->setObjectName(u"nameTag"_s);
        m_tag->setFlat(true);
        m_tag->setCursor(Qt::PointingHandCursor);
        m_tag->setFocusPolicy(Qt::NoFocus);
        m_tag->setStyleSheet(u"QPushButton { color: white; background: rgba(0, 0, 0, 153); border: none;"
                             " border-radius: 4px; padding: 8px; font-size: 10px; }"_s);
        // The callback is moved into the lambda, so the cell holds the only copy of it.
        connect(m_tag, &QPushButton::clicked, this, [action = std::move(onTag)] { action(); });
    }

    PhotoSurface *surface() const { return m_surface; }
    QPushButton *tag() const { return m_tag; }
    // adjustSize refits the tag to the new text before it is shown. raise keeps it stacked above
    // the photo surface.
    void setTag(const QString &text, bool shown)
    {
        m_tag->setText(text);
        m_tag->adjustSize();
        m_tag->setVisible(shown);
        m_tag->raise();
    }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QWidget::resizeEvent(event);
        m_surface->setGeometry(rect());
        m_tag->move(7, 7);
        // Leaves 7 pixels free on each side of the tag, but never less than 40 pixels wide; a
        // 30-pixel cell still allows 40.
        m_tag->setMaximumWidth(std::max(40, width() - 14));
    }

private:
    PhotoSurface *m_surface;
    QPushButton *m_tag;
};

/// The photos on show: one surface, or the grid of compared photos on black. Cells are kept by asset id across
/// rearrangements, so a canvas keeps its place while the others change.
class ComparisonGrid : public QWidget
{
public:
    explicit ComparisonGrid(std::function<void(const QString &)> onTag, QWidget *parent = nullptr)
        : QWidget(parent)
        , m_layout(new QGridLayout(this))
        , m_onTag(std::move(onTag))
    {
        setObjectName(u"comparisonGrid"_s);
        setAutoFillBackground(true);
        QPalette colours = palette();
        colours.setColor(QPalette::Window, Qt::black);
        setPalette(colours);
        m_layout->setContentsMargins(0, 0, 0, 0);
        m_layout->setSpacing(2);
    }

    // Works in two phases. First it reconciles cells by asset id, reusing existing cells, creating
    // missing ones and deleting the rest, and it updates every cell's asset and tag on each call.
    // Then it rebuilds the layout only when the order or the column count changed. Example: going
    // from A,B to B,C keeps B's cell, deletes A's and creates C's.
    void arrange(const std::vector<Asset> &assets, int columns, bool tags)
    {
        QHash<QString, ComparisonCell *> kept;
        for (const Asset &asset : assets) {
            // take removes the cell from m_cells, so whatever is left after the loop is exactly
            // the set of stale cells.
            ComparisonCell *cell = m_cells.take(asset.id);
            if (!cell)
                cell = new ComparisonCell([this, id = asset.id] { m_onTag(id); }, this);
            cell->surface()->setAsset(asset);
            cell->setTag(fileName(asset.path), tags);
            kept.insert(asset.id, cell);
        }
        // Deleting the stale cells also deletes their photo surfaces. An empty `assets` list
        // therefore removes every cell, and the view relies on this to stop all photo loading.
        qDeleteAll(m_cells);
        m_cells = kept;

        std::vector<QString> order;
        for (const Asset &asset : assets)
            order.push_back(asset.id);
        // The clamp guarantees at least one column for the division and modulo below.
        columns = std::max(1, columns);
        // Same order and columns: the layout stays as it is, so cells are neither moved nor
        // re-added.
        if (order == m_order && columns == m_columns)
            return;
        m_order = order;
        m_columns = columns;
        // Removes only the layout items; the cell widgets stay children of the grid and are placed
        // again below.
        while (QLayoutItem *item = m_layout->takeAt(0))
            delete item;
        qDeleteAll(m_fillers);
        m_fillers.clear();
        const int count = int(assets.size());
        // Rounds up: 3 photos in 2 columns need 2 rows, and the fourth place gets a filler.
        const int rows = std::max(1, (count + columns - 1) / columns);
        for (int i = 0; i < count; ++i)
            m_layout->addWidget(m_cells.value(m_order[std::size_t(i)]), i / columns, i % columns);
        // Empty places keep their share: a single photo in a two-column grid fills the left half only.
        for (int i = count; i < rows * columns; ++i) {
            auto *filler = new QWidget(this);
            filler->setMinimumWidth(10);
            m_fillers.push_back(filler);
            m_layout->addWidget(filler, i / columns, i % columns);
        }
        // Clears the stretch left over from an earlier, larger arrangement. Columns and rows
        // beyond the current ones get 0, and only the first four of each are touched.
        for (int c = 0; c < 4; ++c)
            m_layout->setColumnStretch(c, c < columns ? 1 : 0);
        for (int r = 0; r < 4; ++r)
            m_layout->setRowStretch(r, r < rows ? 1 : 0);
        // New cells show and take their places now, not after the next pass of the event loop.
        for (ComparisonCell *cell : std::as_const(m_cells))
            cell->show();
        m_layout->activate();
    }

    // Returned in display order. m_order always matches the last `assets`, because the early
    // return happens only when the two are equal.
    std::vector<PhotoSurface *> surfaces() const
    {
        std::vector<PhotoSurface *> found;
        for (const QString &id : m_order)
            if (ComparisonCell *cell = m_cells.value(id))
                found.push_back(cell->surface());
        return found;
    }
    int columns() const { return m_columns; }

private:
    QGridLayout *m_layout;
    std::function<void(const QString &)> m_onTag;
    QHash<QString, ComparisonCell *> m_cells;
    std::vector<QString> m_order;
    std::vector<QWidget *> m_fillers;
    int m_columns = 0;
};

// ---- Toolbar and filter bar ------------------------------------------------------------------------------------

/// The block over the workbench: title, counter, comparison, zoom, magnifier, panel switches, lock and full
/// screen; the filter row; and the status row while photos are compared, the point is locked or a group is open.
class WorkbenchToolbar : public QWidget
{
public:
    WorkbenchToolbar(AppModel &model, WorkbenchState &state, QWidget *parent)
        : QWidget(parent)
        , m_model(model)
        , m_state(state)
    {
        setObjectName(u"workbenchToolbar"_s);
        auto *rows = new QVBoxLayout(this);
        rows->setContentsMargins(20, 15, 20, 15);
        rows->setSpacing(11);
        rows->addLayout(firstRow());
        rows->addLayout(filterRow());
        m_statusRow = statusRow();
        rows->addWidget(m_statusRow);
    }

    // Pulls every control's state from the model and the page state. The signal blockers stop a
    // control's change handler from writing the displayed value back into the model.
    void refresh(std::size_t shown, std::size_t all)
    {
        m_counter->setText(counterText(shown, all));
        const qint64 comparison = m_model.comparison();
        // Button ids equal comparison counts 1 to 4. A value with no button leaves the checked
        // button as it is.
        if (QAbstractButton *button = m_comparison->button(int(comparison)); button && !button->isChecked())
            button->setChecked(true);
        m_zoom->setText(zoomLabel());
        m_magnifier->setColour(m_state.magnifier() ? Theme::accent() : Theme::muted());
        m_magnifier->setPlate(m_state.magnifier() ? withAlpha(Theme::accent(), 0.14) : QColor(Qt::transparent));
        m_lock->setSymbol(m_state.inspectionLocked() ? u"lock.fill"_s : u"lock.open"_s);
        m_lock->setColour(m_state.inspectionLocked() ? Theme::accent() : Theme::muted());

        {
            const QSignalBlocker quiet(m_kind);
            const std::optional<MediaCategory> kind = m_model.kind();
            // Index 0 is the "all types" entry, and category N sits at N + 1, in the same allCases
            // order filterRow used to fill the box.
            m_kind->setCurrentIndex(kind ? int(*kind) + 1 : 0);
        }
        m_spinner->setVisible(m_model.classifyingScreenshots());
        {
            const QSignalBlocker quiet(m_rating);
            // Ratings are clamped to 0 to 5, which are exactly the six combo entries.
            m_rating->setCurrentIndex(int(std::clamp<qint64>(m_model.minimumRating(), 0, 5)));
        }
        {
            const QSignalBlocker quiet(m_sort);
            const int index = m_sort->findText(m_model.sort());
            // An unknown sort text makes findText return -1, which falls back to the first entry.
            m_sort->setCurrentIndex(std::max(0, index));
        }
        // Writes the text only when it differs, so the field is not reset while the user's own
        // typing is already in the model.
        if (m_search->text() != m_model.search()) {
            const QSignalBlocker quiet(m_search);
            m_search->setText(m_model.search());
        }
        m_clear->setVisible(filterActive());
        m_screening->setText(m_model.screeningBusy() ? u"初筛进行中"_s : u"初筛"_s);
        // Hidden while the inspector is shown, since clicking this button only opens the
        // inspector.
        m_screening->setVisible(!m_model.showInspector());

        // The status row.
        const bool comparing = comparison > 1;
        const bool locked = m_state.inspectionLocked();
        const std::optional<QString> groupID = m_model.activeGroupID();
        // The status row appears for any of three reasons: a multi-photo comparison, a locked view
        // point, or an open group id.
        m_statusRow->setVisible(comparing || locked || groupID);
        m_synchronize->setVisible(comparing);
        {
            const QSignalBlocker quiet(m_synchronize);
            // While locked, the box shows as checked and is disabled below, because the lock links
            // viewports on its own. The blocker keeps this forced display from being stored to
            // settings through setSynchronized.
            m_synchronize->setChecked(m_state.synchronized() || locked);
        }
        m_synchronize->setEnabled(!locked);
        m_lockedNote->setVisible(locked);
        std::optional<PhotoGroup> group;
        // The group is found by id. An id with no matching group hides the group text and the
        // leave button, while the row may stay visible for another reason.
        if (groupID) {
            for (const PhotoGroup &candidate : m_model.photoGroups()) {
                if (candidate.id == *groupID) {
                    group = candidate;
                    break;
                }
            }
        }
        m_groupText->setVisible(group.has_value());
        m_leaveGroup->setVisible(group.has_value());
        if (group)
            m_groupText->setText(title(group->kind) + u" · "_s + QString::number(group->assetIDs.size()) + u" 件"_s);
    }

    // Fitted zoom shows the fit label; otherwise the percentage is rounded, so 149.6 shows as
    // "150%".
    QString zoomLabel() const
    {
        if (m_state.zoomFitted())
            return u"适应"_s;
        return QString::number(std::lround(m_state.zoomPercentage())) + u'%';
    }

    // True when any filter is away from its default. A minimum rating of 1 or more counts; 0 does
    // not.
    bool filterActive() const
    {
        return m_model.screeningFilter() != ModelText::kScreeningAll || m_model.status() || m_model.sourceFilter()
            || m_model.kind() || m_model.minimumRating() >= 1 || !m_model.search().isEmpty();
    }

private:
    QHBoxLayout *firstRow()
    {
        auto *row = new QHBoxLayout;
        row->setSpacing(12);
        row->addWidget(plainLabel(u"甄选工作台"_s, pixelFont(17, QFont::DemiBold)));
        m_counter = plainLabel(counterText(0, 0), monoFont(10));
        m_counter->setObjectName(u"counter"_s);
        setTextColour(m_counter, Theme::muted());
        row->addWidget(m_counter);
        row->addStretch(1);

        auto *segments = new QWidget;
        segments->setObjectName(u"comparison"_s);
        segments->setAccessibleName(u"对比"_s);
        segments->setFixedWidth(180);
        auto *segmentRow = new QHBoxLayout(segments);
        segmentRow->setContentsMargins(0, 0, 0, 0);
        segmentRow->setSpacing(0);
        m_comparison = new QButtonGroup(this);
        m_comparison->setExclusive(true);
        const std::array<QString, 4> names { u"单图"_s, u"双图"_s, u"三图"_s, u"四图"_s };
        for (int n = 1; n <= 4; ++n) {
            auto *button = new QPushButton(names[std::size_t(n - 1)]);
            button->setCheckable(true);
            button->setAutoDefault(false);
            button->setFocusPolicy(Qt::NoFocus);
            button->setFont(pixelFont(11));
            m_comparison->addButton(button, n);
            segmentRow->addWidget(button);
        }
        // idClicked fires only on user clicks, so refresh's setChecked never calls setComparison
        // in return.
        connect(m_comparison, &QButtonGroup::idClicked, this, [this](int n) { m_model.setComparison(n); });
        row->addWidget(segments);

        m_zoom = new QToolButton;
        m_zoom->setObjectName(u"zoomMenu"_s);
        m_zoom->setPopupMode(QToolButton::InstantPopup);
        m_zoom->setToolButtonStyle(Qt::ToolButtonTextOnly);
        m_zoom->setFixedWidth(85);
        m_zoom->setToolTip(u"滚轮以鼠标位置缩放；双击照片全屏；此菜单可恢复适应"_s);
        auto *zoomMenu = new QMenu(m_zoom);
        for (const auto &[label, percentage] :
            { std::pair { u"适应窗口"_s, 0 }, std::pair { u"100%"_s, 100 }, std::pair { u"200%"_s, 200 } }) {
            QAction *action = zoomMenu->addAction(label);
            // Each entry sends its own percentage; 0 asks the surfaces to fit the window.
            connect(action, &QAction::triggered, this, [this, percentage] { m_state.requestZoom(percentage); });
        }
        m_zoom->setMenu(zoomMenu);
        row->addWidget(m_zoom);

        m_magnifier = new SymbolButton(u"plus.magnifyingglass"_s, 14);
        m_magnifier->setObjectName(u"magnifier"_s);
        m_magnifier->setPadding(QMargins(6, 6, 6, 6));
        m_magnifier->setToolTip(u"放大镜（M）：移动鼠标检查原图细节"_s);
        m_magnifier->setAccessibleName(u"放大镜"_s);
        connect(m_magnifier, &QAbstractButton::clicked, this, [this] { m_state.setMagnifier(!m_state.magnifier()); });
        row->addWidget(m_magnifier);

        auto *sidebar = new SmallIconButton(u"sidebar.left"_s, u"显示 / 隐藏左栏（Ctrl+Alt+S）"_s,
            [this] { m_model.setShowSidebar(!m_model.showSidebar()); });
        sidebar->setObjectName(u"toggleSidebar"_s);
        auto *filmstrip = new SmallIconButton(u"rectangle.bottomthird.inset.filled"_s, u"显示 / 隐藏胶片"_s,
            [this] { m_model.setShowFilmstrip(!m_model.showFilmstrip()); });
        filmstrip->setObjectName(u"toggleFilmstrip"_s);
        auto *inspector = new SmallIconButton(
            u"sidebar.right"_s, u"显示 / 隐藏信息栏"_s, [this] { m_model.setShowInspector(!m_model.showInspector()); });
        inspector->setObjectName(u"toggleInspector"_s);
        for (QWidget *button :
            { static_cast<QWidget *>(sidebar), static_cast<QWidget *>(filmstrip), static_cast<QWidget *>(inspector) })
            row->addWidget(button);

        m_lock = new SymbolButton(u"lock.open"_s, 14);
        m_lock->setObjectName(u"lock"_s);
        m_lock->setToolTip(u"锁定查看点：切换照片后保持相同相对位置与像素倍率"_s);
        m_lock->setAccessibleName(u"锁定查看点"_s);
        // Toggling the lock reaches WorkbenchView::inspectionLockChanged through the state's
        // signal.
        connect(m_lock, &QAbstractButton::clicked, this,
            [this] { m_state.setInspectionLocked(!m_state.inspectionLocked()); });
        row->addWidget(m_lock);

        auto *fullScreen = new SmallIconButton(u"arrow.up.left.and.arrow.down.right"_s,
            u"图片全屏预览（Ctrl+Return）；Esc 返回"_s, [this] { m_model.togglePhotoFullscreen(); });
        fullScreen->setObjectName(u"fullScreen"_s);
        row->addWidget(fullScreen);
        return row;
    }

    QHBoxLayout *filterRow()
    {
        auto *row = new QHBoxLayout;
        row->setSpacing(12);
        const QFont text = pixelFont(11);

        m_kind = new QComboBox;
        m_kind->setObjectName(u"kindFilter"_s);
        m_kind->setAccessibleName(u"类型"_s);
        m_kind->setFont(text);
        m_kind->setFixedWidth(112);
        m_kind->addItem(u"全部类型"_s);
        for (const MediaCategory category : allCases<MediaCategory>())
            m_kind->addItem(title(category));
        // Index 0, and the -1 of an emptied box, clear the kind filter. Any other index maps back
        // through the same allCases order used to fill the box.
        connect(m_kind, &QComboBox::currentIndexChanged, this, [this](int index) {
            if (index <= 0)
                m_model.setKind(std::nullopt);
            else
                m_model.setKind(allCases<MediaCategory>()[std::size_t(index - 1)]);
        });
        row->addWidget(m_kind);

        m_spinner = new SmallSpinner;
        m_spinner->setToolTip(u"正在补充手机与电脑截图识别…"_s);
        m_spinner->hide();
        row->addWidget(m_spinner);

        m_rating = new QComboBox;
        m_rating->setObjectName(u"ratingFilter"_s);
        m_rating->setAccessibleName(u"评级"_s);
        m_rating->setFont(text);
        m_rating->setFixedWidth(118);
        m_rating->addItem(u"全部星级"_s);
        for (int n = 1; n <= 5; ++n)
            m_rating->addItem(QString::number(n) + u" 星及以上"_s);
        connect(m_rating, &QComboBox::currentIndexChanged, this,
            [this](int index) { m_model.setMinimumRating(std::max(0, index)); });
        row->addWidget(m_rating);

        m_sort = new QComboBox;
        m_sort->setObjectName(u"sort"_s);
        m_sort->setAccessibleName(u"排序"_s);
        m_sort->setFont(text);
        m_sort->setFixedWidth(115);
        // The displayed texts are the model's own sort constants, because the handler below passes
        // the text itself to setSort.
        m_sort->addItems({ ModelText::kSortFileName, ModelText::kSortCaptureTime, ModelText::kSortRating });
        connect(m_sort, &QComboBox::currentTextChanged, this, [this](const QString &value) { m_model.setSort(value); });
        row->addWidget(m_sort);

        m_search = new QLineEdit;
        m_search->setObjectName(u"search"_s);
        m_search->setFont(text);
        m_search->setPlaceholderText(u"搜索文件名或备注"_s);
        m_search->setMaximumWidth(210);
        m_search->setClearButtonEnabled(true);
        // Every edit goes to the model at once; refresh writes the field back only when the
        // model's value differs.
        connect(m_search, &QLineEdit::textChanged, this, [this](const QString &value) { m_model.setSearch(value); });
        row->addWidget(m_search, 1);
        row->addStretch(1);

        m_clear = new QPushButton(WorkbenchText::kClearFilters);
        m_clear->setObjectName(u"clearFilters"_s);
        m_clear->setFlat(true);
        m_clear->setAutoDefault(false);
        m_clear->setFont(pixelFont(10));
        connect(m_clear, &QPushButton::clicked, this, [this] { m_model.resetFilters(); });
        row->addWidget(m_clear);

        m_screening = new QPushButton(u"初筛"_s);
        m_screening->setObjectName(u"openScreening"_s);
        m_screening->setAutoDefault(false);
        m_screening->setFont(text);
        m_screening->setToolTip(u"打开右侧初筛操作与结果"_s);
        connect(m_screening, &QPushButton::clicked, this, [this] { m_model.setShowInspector(true); });
        row->addWidget(m_screening);

        m_groups = new QToolButton;
        m_groups->setObjectName(u"groupMenu"_s);
        m_groups->setText(u"分组"_s);
        m_groups->setFont(text);
        m_groups->setPopupMode(QToolButton::InstantPopup);
        m_groups->setFixedWidth(72);
        m_groupMenu = new QMenu(m_groups);
        connect(m_groupMenu, &QMenu::aboutToShow, this, [this] { fillGroupMenu(); });
        m_groups->setMenu(m_groupMenu);
        row->addWidget(m_groups);
        return row;
    }

    QWidget *statusRow()
    {
        auto *container = new QWidget;
        container->setObjectName(u"statusRow"_s);
        auto *row = new QHBoxLayout(container);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(15);
        const QFont text = pixelFont(10);

        m_synchronize = new QCheckBox(u"同步缩放与查看点"_s);
        m_synchronize->setObjectName(u"synchronize"_s);
        m_synchronize->setFont(text);
        // Fires for programmatic changes too, which is why refresh blocks signals around its own
        // setChecked.
        connect(m_synchronize, &QCheckBox::toggled, this, [this](bool on) { m_state.setSynchronized(on); });
        row->addWidget(m_synchronize);

        m_lockedNote = new QWidget;
        m_lockedNote->setObjectName(u"lockedNote"_s);
        auto *note = new QHBoxLayout(m_lockedNote);
        note->setContentsMargins(0, 0, 0, 0);
        note->setSpacing(4);
        note->addWidget(new SymbolView(u"lock.fill"_s, 11, Theme::Token::Text));
        note->addWidget(plainLabel(u"查看点已锁定"_s, text));
        row->addWidget(m_lockedNote);

        m_groupText = plainLabel(QString(), text);
        m_groupText->setObjectName(u"groupText"_s);
        row->addWidget(m_groupText);
        m_leaveGroup = new QPushButton(u"退出分组"_s);
        m_leaveGroup->setObjectName(u"leaveGroup"_s);
        m_leaveGroup->setAutoDefault(false);
        m_leaveGroup->setFont(text);
        connect(m_leaveGroup, &QPushButton::clicked, this, [this] { m_model.setActiveGroupID(std::nullopt); });
        row->addWidget(m_leaveGroup);
        row->addStretch(1);
        auto *hint = plainLabel(u"位置按画面比例；适应各自窗口，检查倍率按像素"_s, text);
        setTextColour(hint, Theme::muted());
        row->addWidget(hint);
        return container;
    }

    void fillGroupMenu()
    {
        // The menu is rebuilt each time it is about to open, so the enabled states reflect the
        // model at that moment.
        m_groupMenu->clear();
        QAction *rebuild = m_groupMenu->addAction(u"生成分组候选"_s);
        rebuild->setEnabled(!m_model.groupingBusy() && !m_model.assets().empty() && groupingAvailable());
        connect(rebuild, &QAction::triggered, this, [this] { rebuildGroups(); });
        QAction *manual = m_groupMenu->addAction(u"将所选照片合为手工组"_s);
        manual->setEnabled(m_model.selectedIDs().size() >= 2 && groupingAvailable());
        connect(manual, &QAction::triggered, this, [this] { makeManualGroup(); });
        if (const std::optional<QString> open = m_model.activeGroupID()) {
            QAction *dissolve = m_groupMenu->addAction(u"拆分当前组"_s);
            dissolve->setEnabled(groupingAvailable());
            // Captures the group id that was open when the menu was built, not the one open when
            // the action is triggered.
            connect(dissolve, &QAction::triggered, this, [this, id = *open] { dissolveGroup(id); });
            QAction *leave = m_groupMenu->addAction(u"退出当前组"_s);
            connect(leave, &QAction::triggered, this, [this] { m_model.setActiveGroupID(std::nullopt); });
        }
    }

    // The grouping operations of the model.
    static bool groupingAvailable() { return false; }
    void rebuildGroups() { }
    void makeManualGroup() { }
    void dissolveGroup(const QString &) { }

    AppModel &m_model;
    WorkbenchState &m_state;
    QLabel *m_counter = nullptr;
    QButtonGroup *m_comparison = nullptr;
    QToolButton *m_zoom = nullptr;
    SymbolButton *m_magnifier = nullptr;
    SymbolButton *m_lock = nullptr;
    QComboBox *m_kind = nullptr;
    SmallSpinner *m_spinner = nullptr;
    QComboBox *m_rating = nullptr;
    QComboBox *m_sort = nullptr;
    QLineEdit *m_search = nullptr;
    QPushButton *m_clear = nullptr;
    QPushButton *m_screening = nullptr;
    QToolButton *m_groups = nullptr;
    QMenu *m_groupMenu = nullptr;
    QWidget *m_statusRow = nullptr;
    QCheckBox *m_synchronize = nullptr;
    QWidget *m_lockedNote = nullptr;
    QLabel *m_groupText = nullptr;
    QPushButton *m_leaveGroup = nullptr;
};

// ---- Review bar ------------------------------------------------------------------------------------------------

/// The strip under the viewer: previous and next, five stars (pressing the current rating clears it), four review
/// statuses and the trash button with the recovery entry in its context menu.
class ReviewBar : public QWidget
{
public:
    ReviewBar(AppModel &model, WorkbenchState &state, QWidget *parent)
        : QWidget(parent)
        , m_model(model)
        , m_state(state)
    {
        setObjectName(u"reviewBar"_s);
        setFixedHeight(54);
        setAutoFillBackground(false);
        auto *row = new QHBoxLayout(this);
        row->setContentsMargins(12, 0, 12, 0);
        row->setSpacing(10);
        auto *previous = new SmallIconButton(u"chevron.left"_s, u"上一件"_s, [this] { m_model.step(-1); });
        previous->setObjectName(u"previous"_s);
        auto *next = new SmallIconButton(u"chevron.right"_s, u"下一件"_s, [this] { m_model.step(1); });
        next->setObjectName(u"next"_s);
        row->addWidget(previous);
        row->addWidget(next);
        auto *divider = new Divider(Qt::Vertical);
        divider->setFixedHeight(20);
        row->addWidget(divider);
        for (int n = 1; n <= 5; ++n) {
            auto *star = new SymbolButton(u"star"_s, 15);
            star->setObjectName(u"star"_s + QString::number(n));
            star->setToolTip(QString::number(n) + u" 星（数字键 "_s + QString::number(n) + u"）"_s);
            star->setAccessibleName(star->toolTip());
            // Each star passes its own number 1 to 5 to pressStar.
            connect(star, &QAbstractButton::clicked, this, [this, n] { pressStar(n); });
            m_stars.push_back(star);
            row->addWidget(star);
        }
        row->addStretch(1);
        struct StatusButton {
            ReviewStatus status;
            QString symbol;
            QString help;
        };
        for (const StatusButton &entry : { StatusButton { ReviewStatus::Keep, u"checkmark.circle"_s, u"保留"_s },
                 StatusButton { ReviewStatus::Pick, u"flag.fill"_s, u"精选"_s },
                 StatusButton { ReviewStatus::Review, u"questionmark.circle"_s, u"待复核"_s },
                 StatusButton { ReviewStatus::Reject, u"xmark.circle"_s, u"只更新甄选状态，不删除文件"_s } }) {
            auto *button = new SymbolButton(entry.symbol, 12);
            // Object names combine the prefix with the status's raw value, one per status.
            button->setObjectName(u"status-"_s + rawValue(entry.status));
            button->setTitle(title(entry.status), pixelFont(11));
            button->setPadding(QMargins(9, 7, 9, 7));
            button->setToolTip(entry.help);
            button->setAccessibleName(title(entry.status));
            button->setColour(Theme::text());
            // Only the status field of the annotation is changed; annotate decides which assets it
            // applies to.
            connect(button, &QAbstractButton::clicked, this, [this, status = entry.status] {
                m_model.annotate([status](Annotation &annotation) { annotation.status = status; });
            });
            m_statuses.push_back({ entry.status, button });
            row->addWidget(button);
        }
        m_trash = new SmallIconButton(
            u"trash"_s, u"移动所选素材到废纸篓（Delete）；右键恢复 NAS 素材"_s, [this] { requestTrash(); });
        m_trash->setObjectName(u"trash"_s);
        m_trash->setContextMenuPolicy(Qt::CustomContextMenu);
        // The menu lives on the stack. exec blocks until it closes, and its actions are destroyed
        // with it.
        connect(m_trash, &QWidget::customContextMenuRequested, this, [this](const QPoint &at) {
            QMenu menu(this);
            QAction *recover = recoveryAction(menu);
            Q_UNUSED(recover);
            menu.exec(m_trash->mapToGlobal(at));
        });
        row->addWidget(m_trash);
    }

    // Stars are filled up to the rating: a rating of 3 fills stars 1 to 3. With no current asset,
    // every star is an outline and no status plate is highlighted.
    void refresh(const std::optional<Asset> &current)
    {
        const qint64 rating = current ? current->annotation.rating : 0;
        for (int n = 1; n <= 5; ++n) {
            SymbolButton *star = m_stars[std::size_t(n - 1)];
            star->setSymbol(current && rating >= n ? u"star.fill"_s : u"star"_s);
            star->setColour(Theme::accent());
        }
        for (const auto &[status, button] : m_statuses) {
            const bool on = current && current->annotation.status == status;
            button->setPlate(on ? withAlpha(Theme::accent(), 0.16) : withAlpha(Theme::raised(), 0.30));
            button->setColour(Theme::text());
        }
        m_trash->setEnabled(trashAvailable() && !m_model.busy() && !m_state.preparingOperation());
    }

    /// The recovery entry of the trash button's context menu, added to `menu`.
    QAction *recoveryAction(QMenu &menu)
    {
        QAction *recover = menu.addAction(u"查看与恢复 NAS 回收素材…"_s);
        // Enabled only while the model is idle and there are recycled assets to show.
        recover->setEnabled(!m_model.busy() && hasRecycledAssets());
        connect(recover, &QAction::triggered, this, [this] { m_model.setShowTrashRecovery(true); });
        return recover;
    }

private:
    // Pressing the star equal to the current rating sends 0 and clears it; pressing another sends
    // that number. For example, with a rating of 3, star 3 gives 0 and star 4 gives 4. It reads
    // the model's selection at click time, not the last refreshed one.
    void pressStar(int n)
    {
        const std::optional<Asset> current = m_model.selected();
        m_model.rateSelected(current && current->annotation.rating == n ? 0 : n);
    }

    // The trash request of the model.
    static bool trashAvailable() { return false; }
    bool hasRecycledAssets() const { return false; }
    void requestTrash()
    {
        if (m_model.busy() || m_state.preparingOperation() || !trashAvailable())
            return;
    }

    AppModel &m_model;
    WorkbenchState &m_state;
    std::vector<SymbolButton *> m_stars;
    std::vector<std::pair<ReviewStatus, SymbolButton *>> m_statuses;
    SmallIconButton *m_trash = nullptr;
};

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
        m_title = plainLabel(QString(), pixelFont(22, QFont::Medium));
        m_title->setObjectName(u"emptyTitle"_s);
        centred(m_title);
        auto *line = plainLabel(u"文件留在原处，评分与命名在这里完成。"_s, pixelFont(12));
        setTextColour(line, Theme::muted());
        centred(line);
        m_import = new QPushButton(u"导入文件夹或素材…"_s);
        m_import->setObjectName(u"import"_s);
        m_import->setAutoDefault(false);
        m_import->setDefault(true);
        connect(
            m_import, &QPushButton::clicked, this, [this] { m_model.chooseImport(AppModel::ImportKind::Any, false); });
        centred(m_import);
        auto *drop = plainLabel(u"也可以直接拖入文件或文件夹"_s, pixelFont(10));
        setTextColour(drop, Theme::muted());
        centred(drop);
        m_progress = new QProgressBar;
        // A range of 0 to 1000 gives steps of a tenth of a percent.
        m_progress->setRange(0, 1000);
        m_progress->setTextVisible(false);
        m_progress->setFixedWidth(250);
        centred(m_progress);
        m_activity = plainLabel(QString(), pixelFont(11));
        m_activity->setObjectName(u"activity"_s);
        centred(m_activity);
        column->addStretch(1);
    }

    void refresh()
    {
        const bool busy = m_model.busy();
        m_title->setText(busy ? u"正在读取你的素材"_s : u"把素材带进来，开始甄选"_s);
        m_import->setEnabled(!busy);
        m_progress->setVisible(busy);
        m_activity->setVisible(busy);
        // Progress is clamped to 0 to 1 before scaling, so 0.4567 becomes 457 and out-of-range
        // values stay within the bar.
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
        m_text = plainLabel(QString(), pixelFont(13));
        m_text->setObjectName(u"noMatchText"_s);
        setTextColour(m_text, Theme::muted());
        column->addWidget(m_text, 0, Qt::AlignHCenter);
        m_button = new QPushButton;
        m_button->setObjectName(u"noMatchButton"_s);
        m_button->setAutoDefault(false);
        // When nothing passes the filters, the filters are reset first. In either case the first
        // visible asset then becomes current, if any exists.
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
        // An empty filtered list means nothing matches. Otherwise the current asset is hidden or
        // there is none, so the card offers to show the first one.
        m_text->setText(nothingVisible ? WorkbenchText::kNoMatch : WorkbenchText::kPickFromFilmstrip);
        m_button->setText(nothingVisible ? WorkbenchText::kClearFilters : WorkbenchText::kShowFirst);
    }

private:
    AppModel &m_model;
    QLabel *m_text = nullptr;
    QPushButton *m_button = nullptr;
};

// The header over the viewer: file name, category and the reveal button.
class AssetHeader : public Backdrop
{
public:
    explicit AssetHeader(QWidget *parent = nullptr)
        : Backdrop(Theme::Token::Panel, 0.5, parent)
    {
        setObjectName(u"assetHeader"_s);
        setFixedHeight(40);
        auto *row = new QHBoxLayout(this);
        row->setContentsMargins(17, 0, 17, 0);
        m_name = plainLabel(QString(), pixelFont(12, QFont::Medium));
        m_name->setObjectName(u"assetName"_s);
        row->addWidget(m_name, 1);
        m_category = plainLabel(QString(), pixelFont(10));
        m_category->setObjectName(u"assetCategory"_s);
        setTextColour(m_category, Theme::muted());
        row->addWidget(m_category);
        auto *reveal = new SmallIconButton(
            u"arrow.up.forward.square"_s, WorkbenchText::kRevealHelp, [this] { revealInFileManager(m_path); });
        reveal->setObjectName(u"reveal"_s);
        row->addWidget(reveal);
    }

    // The name hides QWidget::show() in this class, so showing the widget itself needs the
    // base-class call.
    void show(const Asset &asset)
    {
        m_path = asset.path;
        m_name->setText(fileName(asset.path));
        m_category->setText(title(mediaCategory(asset)));
    }

private:
    QLabel *m_name = nullptr;
    QLabel *m_category = nullptr;
    QString m_path;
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
        m_name = plainLabel(QString(), pixelFont(16, QFont::Medium));
        m_name->setObjectName(u"cardName"_s);
        column->addWidget(m_name, 0, Qt::AlignHCenter);
        auto *line = plainLabel(u"可读取元数据并参与批量命名"_s, pixelFont(12));
        setTextColour(line, Theme::muted());
        column->addWidget(line, 0, Qt::AlignHCenter);
        column->addStretch(1);
    }

    void show(const Asset &asset)
    {
        // Audio shows the first symbol; every other kind given to the card shows the document
        // symbol.
        m_symbols->setCurrentIndex(asset.kind == MediaKind::Audio ? 0 : 1);
        m_name->setText(fileName(asset.path));
    }

private:
    QStackedWidget *m_symbols = nullptr;
    QLabel *m_name = nullptr;
};

} // namespace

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
    // The state takes the model's preferences by reference, so those settings must outlive the
    // page.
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

    m_main = new QStackedWidget;
    m_main->setObjectName(u"mainArea"_s);
    m_main->setMinimumSize(0, 0);
    m_emptyPage = new EmptyState(m_model);
    m_noMatchPage = new NoMatchCard(m_model);
    m_assetPage = new QWidget;
    // Pages are switched later by widget pointer, so their order in the stack carries no meaning.
    m_main->addWidget(m_emptyPage);
    m_main->addWidget(m_noMatchPage);
    m_main->addWidget(m_assetPage);
    left->addWidget(m_main, 1);

    auto *assetColumn = new QVBoxLayout(m_assetPage);
    assetColumn->setContentsMargins(0, 0, 0, 0);
    assetColumn->setSpacing(0);
    assetColumn->addWidget(new AssetHeader);
    m_viewerStack = new QStackedWidget;
    m_viewerStack->setObjectName(u"viewer"_s);
    // Clicking a cell's name tag selects that photo in the model.
    m_grid = new ComparisonGrid([this](const QString &id) { m_model.select(id, false); });
    m_videoHolder = new QWidget;
    m_videoHolder->setObjectName(u"videoHolder"_s);
    auto *videoLayout = new QVBoxLayout(m_videoHolder);
    videoLayout->setContentsMargins(0, 0, 0, 0);
    m_card = new InfoCard;
    m_viewerStack->addWidget(m_grid);
    m_viewerStack->addWidget(m_videoHolder);
    m_viewerStack->addWidget(m_card);
    assetColumn->addWidget(m_viewerStack, 1);
    // Created without a parent and reparented when the layout below takes it into the backdrop.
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
    // Starts hidden; refresh shows it only when a filmstrip widget has been set and the model asks
    // for it.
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
    // Window-wide, so the key works wherever focus sits in the window, and the lambda checks for
    // text input itself.
    magnifierKey->setContext(Qt::WindowShortcut);
    connect(magnifierKey, &QShortcut::activated, this, [this] {
        if (!textInputHasFocus())
            m_state->setMagnifier(!m_state->magnifier());
    });

    // Every listed model change funnels into refresh, which does nothing while the page is not
    // active.
    for (const auto signal : { &AppModel::projectChanged, &AppModel::selectedIDsChanged, &AppModel::kindChanged,
             &AppModel::statusChanged, &AppModel::minimumRatingChanged, &AppModel::searchChanged,
             &AppModel::sortChanged, &AppModel::sourceFilterChanged, &AppModel::activeGroupIDChanged,
             &AppModel::comparisonChanged, &AppModel::showFilmstripChanged, &AppModel::showInspectorChanged,
             &AppModel::busyChanged, &AppModel::progressChanged, &AppModel::activityChanged,
             &AppModel::classifyingScreenshotsChanged, &AppModel::screeningBusyChanged, &AppModel::groupingBusyChanged,
             &AppModel::screeningHintsChanged, &AppModel::screeningDuplicateIDsChanged,
             &AppModel::screeningProjectIDChanged, &AppModel::showSidebarChanged })
        connect(&m_model, signal, this, &WorkbenchView::refresh);
    // The screening adjustments run before refresh, so the refresh sees the group and selection
    // they may have changed.
    connect(&m_model, &AppModel::screeningFilterChanged, this, [this] {
        screeningFilterChanged();
        refresh();
    });
    // Leaving photo full screen reapplies the saved inspection, but only while the page is active.
    connect(&m_model, &AppModel::photoFullscreenChanged, this, [this] {
        if (m_active && !m_model.photoFullscreen())
            restoreInspection();
    });

    // These three changes only rebuild the surfaces' inputs; they do not trigger a full refresh.
    for (const auto signal :
        { &WorkbenchState::zoomChanged, &WorkbenchState::magnifierChanged, &WorkbenchState::linkedCommandChanged })
        connect(m_state, signal, this, &WorkbenchView::refreshSurfaces);
    connect(m_state, &WorkbenchState::reportedZoomChanged, this, &WorkbenchView::refresh);
    connect(m_state, &WorkbenchState::preparingOperationChanged, this, &WorkbenchView::refresh);
    connect(m_state, &WorkbenchState::inspectionLockedChanged, this, &WorkbenchView::inspectionLockChanged);
    connect(m_state, &WorkbenchState::synchronizedChanged, this, &WorkbenchView::synchronizationChanged);
}

WorkbenchView::~WorkbenchView()
{
    // Stops any outstanding prefetch so it does not run past the page's lifetime.
    if (m_prefetch)
        m_prefetch->cancel();
}

// The page takes ownership: the previous widget is deleted, adding the new one to the slot's
// layout reparents it, and null only removes. Passing the current widget again does nothing.
void WorkbenchView::setFilmstrip(QWidget *filmstrip)
{
    if (m_filmstrip == filmstrip)
        return;
    delete m_filmstrip;
    m_filmstrip = filmstrip;
    if (filmstrip)
        m_filmstripSlot->layout()->addWidget(filmstrip);
    refresh();
}

// Follows the same ownership rules as setFilmstrip, for the fixed-width right column.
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

// Linking is on under a lock alone, or under synchronization with two or more photos compared.
// Synchronization in single view gives false.
bool WorkbenchView::linkingEnabled() const
{
    return m_state->inspectionLocked() || (m_state->synchronized() && m_model.comparison() > 1);
}

std::vector<PhotoSurface *> WorkbenchView::photoSurfaces() const
{
    // Only photo viewers have surfaces; video and card views report none.
    if (m_viewer != Viewer::Photo && m_viewer != Viewer::Comparison)
        return {};
    return m_grid->surfaces();
}

PhotoSurface *WorkbenchView::primarySurface() const
{
    // The first surface whose inputs mark it primary. It is null when the current asset is not
    // among the photos shown.
    for (PhotoSurface *surface : photoSurfaces())
        if (surface->inputs().primary)
            return surface;
    return nullptr;
}

void WorkbenchView::restoreInspection()
{
    // When locked and a saved view point exists, it is broadcast as a new command tagged with the
    // restored-source marker instead of an asset id.
    if (m_state->inspectionLocked()) {
        if (const std::optional<LinkedViewportState> saved = m_model.savedInspection()) {
            m_state->setLinkedCommand(
                LinkedViewportCommand { QUuid::createUuid(), WorkbenchText::kRestoredSource, *saved });
            return;
        }
    }
    // Otherwise any linked command is dropped, so surfaces start from their own views.
    m_state->setLinkedCommand(std::nullopt);
}

void WorkbenchView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Shows caused by the window system, such as restoring a minimized window, and repeat shows
    // while active, are ignored.
    if (event->spontaneous() || m_active)
        return;
    // Each showing of the page starts its own state afresh; the handlers below act only on later changes.
    m_active = true;
    // The reset comes first so restoreInspection reads the persisted lock. Clearing the three
    // "known" flags makes the first refresh record baselines instead of reacting to differences.
    m_state->reset();
    m_visibleKnown = false;
    m_projectKnown = false;
    m_currentKnown = false;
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
    // Raising the task counter makes any project task started under the old number stale.
    ++m_projectTask;
    // Nothing keeps loading or playing for a page that is not on show.
    m_grid->arrange({}, 1, false);
    delete m_video;
    m_viewer = Viewer::None;
}

void WorkbenchView::refresh()
{
    if (!m_active)
        return;
    // A refresh requested while one is running, for example by a model change made inside
    // refreshOnce, is only noted, and the running loop does another pass.
    if (m_refreshing) {
        m_refreshAgain = true;
        return;
    }
    m_refreshing = true;
    int rounds = 0;
    do {
        m_refreshAgain = false;
        refreshOnce();
    } while (m_refreshAgain && ++rounds < 8);
    m_refreshing = false;
}

void WorkbenchView::refreshOnce()
{
    const std::vector<Asset> filtered = m_model.filtered();
    // If the visibility check changed the model and that queued a nested refresh, this pass stops
    // here and the next pass works from the updated model.
    if (visibleSetChanged(filtered) && m_refreshAgain)
        return;
    const std::vector<Asset> assets = m_model.assets();
    const std::optional<Asset> selected = m_model.selected();

    const std::optional<QString> projectID
        = m_model.project() ? std::optional<QString>(m_model.project()->id) : std::nullopt;
    // The first pass after a show only records the project id. A later change reapplies the
    // inspection and restarts the project tasks.
    if (!m_projectKnown) {
        m_projectKnown = true;
        m_projectID = projectID;
    } else if (projectID != m_projectID) {
        m_projectID = projectID;
        restoreInspection();
        refreshProject();
    }
    const std::optional<QString> currentID = selected ? std::optional<QString>(selected->id) : std::nullopt;
    // The prefetch restarts whenever the current asset changes, including the first pass after a
    // show, using this pass's filtered list.
    if (!m_currentKnown || currentID != m_currentID) {
        m_currentKnown = true;
        m_currentID = currentID;
        startPrefetch(filtered);
    }

    m_toolbar->refresh(filtered.size(), assets.size());

    const bool currentVisible = selected
        && std::any_of(filtered.begin(), filtered.end(), [&](const Asset &asset) { return asset.id == selected->id; });
    // No assets at all gives the empty page. A current asset that passes the filters gives the
    // asset page. Anything else, including no selection, gives the no-match card.
    if (assets.empty())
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
        m_assetPage->findChild<QWidget *>(u"assetHeader"_s);
        // The header is found by its object name among the asset page's children.
        static_cast<AssetHeader *>(m_assetPage->findChild<QWidget *>(u"assetHeader"_s))->show(*selected);
        m_main->setCurrentWidget(m_assetPage);
        showViewer(*selected, filtered);
        break;
    }
    // Leaving the asset page drops viewers in the same way as hiding the page, so nothing keeps
    // loading behind the card.
    if (m_mainState != MainState::Asset && m_viewer != Viewer::None) {
        m_grid->arrange({}, 1, false);
        delete m_video;
        m_viewer = Viewer::None;
    }
    m_reviewBar->refresh(selected);

    // Visible only when a filmstrip widget is set, the model shows filmstrips and there are
    // assets.
    m_filmstripSlot->setVisible(m_model.showFilmstrip() && !assets.empty() && m_filmstrip);
    const bool inspector = m_model.showInspector();
    m_rightDivider->setVisible(inspector);
    m_rightColumnSlot->setVisible(inspector);
}

// Compares the visible ids as a set, so a change of sort order alone returns false. The first call
// after a show records a baseline and returns false. Any change returns true after pruning the
// multi-selection, even when nothing else was adjusted.
bool WorkbenchView::visibleSetChanged(const std::vector<Asset> &filtered)
{
    QSet<QString> visible;
    visible.reserve(qsizetype(filtered.size()));
    for (const Asset &asset : filtered)
        visible.insert(asset.id);
    if (!m_visibleKnown) {
        m_visibleKnown = true;
        m_visibleIDs = visible;
        return false;
    }
    if (visible == m_visibleIDs)
        return false;
    m_visibleIDs = visible;
    // Multi-selected assets that are no longer visible leave the selection.
    const QSet<QString> kept = m_model.selectedIDs() & visible;
    if (kept != m_model.selectedIDs())
        m_model.setSelectedIDs(kept);
    // The current asset is moved only while a kind filter is active; otherwise a hidden current
    // asset is left for the no-match card.
    if (!m_model.kind())
        return true;
    const QString current
        = m_model.project() && m_model.project()->selectedID ? *m_model.project()->selectedID : QString();
    if (visible.contains(current))
        return true;
    // Picks the first visible asset, or clears the project's selection when nothing is visible.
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
    // Leaving the 重复 filter closes an open group of the Similar kind. Entering that filter with no
    // group open clears the multi-selection. Other combinations change nothing.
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
    // When locking while a linked command exists, its state is saved as the inspection to restore
    // later.
    if (m_state->inspectionLocked() && m_state->linkedCommand())
        m_model.rememberInspection(m_state->linkedCommand()->state);
    // Example: unlocking in single view disables linking and drops the command, while unlocking in
    // a synchronized comparison keeps it.
    if (!linkingEnabled())
        m_state->setLinkedCommand(std::nullopt);
    refreshSurfaces();
    refresh();
}

void WorkbenchView::synchronizationChanged()
{
    // Turning synchronization off in a comparison drops the linked command unless the lock still
    // holds linking on.
    if (!linkingEnabled())
        m_state->setLinkedCommand(std::nullopt);
    refreshSurfaces();
    refresh();
}

void WorkbenchView::showViewer(const Asset &current, const std::vector<Asset> &filtered)
{
    switch (current.kind) {
    case MediaKind::Video:
        // The video surface is kept only when the video viewer already shows this same asset; any
        // other case builds a new one and clears the photo grid.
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
        delete m_video;
        const qint64 comparison = m_model.comparison();
        // Single view uses the grid with one cell and no tag. A comparison shows the chosen photos
        // with file-name tags.
        if (comparison <= 1) {
            m_viewer = Viewer::Photo;
            m_grid->arrange({ current }, 1, false);
        } else {
            m_viewer = Viewer::Comparison;
            const std::vector<Asset> shown = comparisonAssets(filtered, current, m_model.selectedIDs(), comparison);
            m_grid->arrange(shown, comparisonColumns(comparison, int(shown.size())), true);
        }
        m_viewerStack->setCurrentWidget(m_grid);
        // New cells start without inputs, so the surfaces are configured right after arranging.
        refreshSurfaces();
        return;
    }
    case MediaKind::Audio:
    case MediaKind::Document:
        delete m_video;
        // Cards show no photos, so the grid is emptied and its surfaces are deleted.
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
    // The primary surface is the one showing the project's selected id. Every surface's inputs are
    // rebuilt from the current state on each call.
    const std::optional<QString> current = m_model.project() ? m_model.project()->selectedID : std::nullopt;
    for (PhotoSurface *surface : m_grid->surfaces())
        surface->setInputs(photoInputs(surface->asset(), current && surface->asset().id == *current));
}

PhotoSurfaceInputs WorkbenchView::photoInputs(const Asset &asset, bool primary)
{
    PhotoSurfaceInputs inputs;
    inputs.zoom = m_state->zoom();
    inputs.magnifier = m_state->magnifier();
    // The linked command is passed on only while linking is enabled, so surfaces ignore a stale
    // command after linking turns off.
    const bool linking = linkingEnabled();
    inputs.linkedCommand = linking ? m_state->linkedCommand() : std::nullopt;
    inputs.linkingEnabled = linking;
    inputs.primary = primary;
    // Callbacks hold a QPointer, so a surface calling back after the page is destroyed does
    // nothing.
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
    // Only the primary surface reports zoom, so the toolbar label follows the current photo.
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
    // Uses the same condition as linkingEnabled; without linking, interactions stay local to their
    // surface.
    if (!m_state->inspectionLocked() && !(m_state->synchronized() && m_model.comparison() > 1))
        return;
    // A fresh UUID marks each interaction as a new command, and the originating asset id goes with
    // it.
    m_state->setLinkedCommand(LinkedViewportCommand { QUuid::createUuid(), assetID, state });
    // While locked, the state is also saved in the model, so showing the page again, switching
    // project or leaving full screen can restore it.
    if (m_state->inspectionLocked())
        m_model.rememberInspection(state);
}

void WorkbenchView::startPrefetch(const std::vector<Asset> &filtered)
{
    if (m_prefetch)
        m_prefetch->cancel();
    // Passes the filtered list and current id to the loader and keeps the returned handle, so the
    // next change, hiding or destruction can cancel it.
    m_prefetch = ImageLoader::prefetchNeighbors(filtered, m_currentID);
}

void WorkbenchView::refreshProject()
{
    // Screenshot classification and the Finder tag read-back of the open project; each run belongs to one
    // project id and is superseded by the next.
    ++m_projectTask;
}

} // namespace Talvex
