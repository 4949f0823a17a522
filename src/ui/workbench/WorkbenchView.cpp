#include "workbench/WorkbenchView.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <QAbstractButton>
#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSettings>
#include <QShortcut>
#include <QSlider>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>
#include <QUrl>
#include <QUuid>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include "AppModel.h"
#include "BackgroundTask.h"
#include "Foundation.h"
#include "ScreenshotDetection.h"
#include "foundation/Glyphs.h"
#include "foundation/ImageLoader.h"
#include "foundation/PaintHooks.h"
#include "foundation/PhotoSurface.h"
#include "foundation/SmallControls.h"
#include "foundation/Theme.h"
#include "foundation/Thumbnails.h"
#include "foundation/VideoSurface.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{

namespace
{

// How long the neighbours' prefetch waits at most for the photos on show to get their previews.
constexpr int kPrefetchFallback = 400;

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

QString fileName(const QString &path) { return QFileInfo(path).fileName(); }

// The model's signals after which the workbench list may hold other assets or hold them in another order, besides a
// change of the project itself and of the screening filter.
constexpr std::array kListFilterSignals { &AppModel::kindChanged, &AppModel::statusChanged,
    &AppModel::minimumRatingChanged, &AppModel::searchChanged, &AppModel::sortChanged, &AppModel::sourceFilterChanged,
    &AppModel::activeGroupIDChanged, &AppModel::screeningHintsChanged, &AppModel::screeningDuplicateIDsChanged,
    &AppModel::screeningProjectIDChanged };

// The open project's assets that are not in the trash, counted without copying them.
qint64 untrashedCount(const AppModel &model)
{
    const std::optional<Project> &project = model.project();
    if (!project)
        return 0;
    return std::count_if(
        project->assets.cbegin(), project->assets.cend(), [](const Asset &asset) { return !asset.trashedAt; });
}

} // namespace

// ---- Page state ------------------------------------------------------------------------------------------------

WorkbenchState::WorkbenchState(QSettings &settings, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
{
    m_synchronized = storedBool(m_settings, WorkbenchText::kSynchronizeSetting, true);
    m_inspectionLocked = storedBool(m_settings, WorkbenchText::kLockSetting, false);
}

void WorkbenchState::requestZoom(int percentage)
{
    m_zoom = PhotoZoomRequest { QUuid::createUuid(), percentage };
    Q_EMIT zoomChanged();
}

void WorkbenchState::setReportedZoom(double percentage, bool fitted)
{
    if (percentage == m_zoomPercentage && fitted == m_zoomFitted)
        return;
    m_zoomPercentage = percentage;
    m_zoomFitted = fitted;
    Q_EMIT reportedZoomChanged();
}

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
    m_settings.setValue(WorkbenchText::kSynchronizeSetting, value);
    Q_EMIT synchronizedChanged();
}

void WorkbenchState::setInspectionLocked(bool value)
{
    if (value == m_inspectionLocked)
        return;
    m_inspectionLocked = value;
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
    std::vector<const Asset *> photos;
    for (const Asset &asset : filtered)
        if (asset.kind == MediaKind::Photo)
            photos.push_back(&asset);
    std::vector<const Asset *> result;
    QSet<QString> taken;
    for (const Asset *photo : photos)
        if (selectedIDs.contains(photo->id))
            result.push_back(photo);
    if (current && current->kind == MediaKind::Photo) {
        std::erase_if(result, [&](const Asset *asset) { return asset->id == current->id; });
        result.insert(result.begin(), &*current);
    }
    for (const Asset *asset : result)
        taken.insert(asset->id);
    std::size_t start = 0;
    if (current) {
        const auto found
            = std::find_if(photos.begin(), photos.end(), [&](const Asset *asset) { return asset->id == current->id; });
        if (found != photos.end())
            start = std::size_t(found - photos.begin());
    }
    for (std::size_t step = 0; step < photos.size(); ++step) {
        const Asset *asset = photos[(start + step) % photos.size()];
        if (!taken.contains(asset->id)) {
            taken.insert(asset->id);
            result.push_back(asset);
        }
    }
    std::vector<Asset> kept;
    for (const Asset *asset : result) {
        if (qint64(kept.size()) >= comparison)
            break;
        kept.push_back(*asset);
    }
    return kept;
}

int comparisonColumns(qint64 comparison, int count)
{
    if (comparison == 3)
        return count == 0 ? 1 : std::min(count, 3);
    return 2;
}

// ---- Small pieces ----------------------------------------------------------------------------------------------

namespace
{

QFont pixelFont(int pixels, QFont::Weight weight = QFont::Normal)
{
    QFont chosen;
    chosen.setPixelSize(pixels);
    chosen.setWeight(weight);
    return chosen;
}

QFont monoFont(int pixels)
{
    QFont chosen = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    chosen.setPixelSize(pixels);
    return chosen;
}

QLabel *plainLabel(const QString &text, const QFont &chosen, QWidget *parent = nullptr)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(chosen);
    return label;
}

// Keeps a widget's text, or the background it fills, in a token's colour; the page applies it again when the
// appearance changes.
class TokenTint : public QObject
{
public:
    enum class Part { Text, Fill };

    TokenTint(QWidget *widget, Theme::Token token, Part part = Part::Text)
        : QObject(widget)
        , m_token(token)
        , m_part(part)
    {
        if (m_part == Part::Fill)
            widget->setAutoFillBackground(true);
        apply();
    }

    void apply() const
    {
        auto *widget = static_cast<QWidget *>(parent());
        const QColor colour = Theme::color(m_token, Theme::isDark());
        const QPalette::ColorRole role = m_part == Part::Fill ? QPalette::Window : QPalette::WindowText;
        if (widget->palette().color(role) == colour)
            return;
        QPalette colours = widget->palette();
        if (m_part == Part::Fill) {
            colours.setColor(QPalette::Window, colour);
        } else {
            colours.setColor(QPalette::WindowText, colour);
            colours.setColor(QPalette::ButtonText, colour);
            colours.setColor(QPalette::Text, colour);
        }
        widget->setPalette(colours);
    }

private:
    Theme::Token m_token;
    Part m_part;
};

void setTextColour(QWidget *widget, Theme::Token token) { new TokenTint(widget, token); }

QColor withAlpha(QColor colour, double alpha)
{
    colour.setAlphaF(float(alpha));
    return colour;
}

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
        painter.setPen(QPen(withAlpha(Theme::muted(), 0.3), 2));
        painter.drawEllipse(ring);
        painter.setPen(QPen(Theme::muted(), 2, Qt::SolidLine, Qt::RoundCap));
        painter.drawArc(ring, -m_angle * 16, 90 * 16);
    }

private:
    QTimer *m_timer;
    int m_angle = 0;
};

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
        connect(m_tag, &QPushButton::clicked, this, [action = std::move(onTag)] { action(); });
    }

    PhotoSurface *surface() const { return m_surface; }
    QPushButton *tag() const { return m_tag; }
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
    ComparisonGrid(
        std::function<void(const QString &)> onTag, std::function<void()> onDisplay, QWidget *parent = nullptr)
        : QWidget(parent)
        , m_layout(new QGridLayout(this))
        , m_onTag(std::move(onTag))
        , m_onDisplay(std::move(onDisplay))
    {
        setObjectName(u"comparisonGrid"_s);
        setAutoFillBackground(true);
        QPalette colours = palette();
        colours.setColor(QPalette::Window, Qt::black);
        setPalette(colours);
        m_layout->setContentsMargins(0, 0, 0, 0);
        m_layout->setSpacing(2);
    }

    void arrange(const std::vector<Asset> &assets, int columns, bool tags)
    {
        QHash<QString, ComparisonCell *> kept;
        for (const Asset &asset : assets) {
            ComparisonCell *cell = m_cells.take(asset.id);
            if (!cell) {
                cell = new ComparisonCell([this, id = asset.id] { m_onTag(id); }, this);
                connect(cell->surface(), &PhotoSurface::displayChanged, this, [this] { m_onDisplay(); });
            }
            cell->surface()->setAsset(asset);
            cell->setTag(fileName(asset.path), tags);
            kept.insert(asset.id, cell);
        }
        qDeleteAll(m_cells);
        m_cells = kept;

        std::vector<QString> order;
        for (const Asset &asset : assets)
            order.push_back(asset.id);
        columns = std::max(1, columns);
        if (order == m_order && columns == m_columns)
            return;
        m_order = order;
        m_columns = columns;
        while (QLayoutItem *item = m_layout->takeAt(0))
            delete item;
        qDeleteAll(m_fillers);
        m_fillers.clear();
        const int count = int(assets.size());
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
        for (int c = 0; c < 4; ++c)
            m_layout->setColumnStretch(c, c < columns ? 1 : 0);
        for (int r = 0; r < 4; ++r)
            m_layout->setRowStretch(r, r < rows ? 1 : 0);
        // New cells show and take their places now, not after the next pass of the event loop.
        for (ComparisonCell *cell : std::as_const(m_cells))
            cell->show();
        m_layout->activate();
    }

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
    std::function<void()> m_onDisplay;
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
        // The key and the button change the switch without any change of the model: the button follows it.
        connect(&m_state, &WorkbenchState::magnifierChanged, this, [this] { refreshMagnifier(); });
    }

    void refreshMagnifier()
    {
        m_magnifier->setColour(m_state.magnifier() ? Theme::accent() : Theme::muted());
        m_magnifier->setPlate(m_state.magnifier() ? withAlpha(Theme::accent(), 0.14) : QColor(Qt::transparent));
    }

    // The screenshot check's spinner is all that follows the model's classifying flag.
    void refreshSpinner() { m_spinner->setVisible(m_model.classifyingScreenshots()); }

    void refresh(std::size_t shown, std::size_t all)
    {
        m_counter->setText(counterText(shown, all));
        const qint64 comparison = m_model.comparison();
        if (QAbstractButton *button = m_comparison->button(int(comparison)); button && !button->isChecked())
            button->setChecked(true);
        m_zoom->setText(zoomLabel());
        refreshMagnifier();
        m_lock->setSymbol(m_state.inspectionLocked() ? u"lock.fill"_s : u"lock.open"_s);
        m_lock->setColour(m_state.inspectionLocked() ? Theme::accent() : Theme::muted());

        {
            const QSignalBlocker quiet(m_kind);
            const std::optional<MediaCategory> kind = m_model.kind();
            m_kind->setCurrentIndex(kind ? int(*kind) + 1 : 0);
        }
        refreshSpinner();
        {
            const QSignalBlocker quiet(m_rating);
            m_rating->setCurrentIndex(int(std::clamp<qint64>(m_model.minimumRating(), 0, 5)));
        }
        {
            const QSignalBlocker quiet(m_sort);
            const int index = m_sort->findText(m_model.sort());
            m_sort->setCurrentIndex(std::max(0, index));
        }
        if (m_search->text() != m_model.search()) {
            const QSignalBlocker quiet(m_search);
            m_search->setText(m_model.search());
        }
        m_clear->setVisible(filterActive());
        m_screening->setText(m_model.screeningBusy() ? u"初筛进行中"_s : u"初筛"_s);
        m_screening->setVisible(!m_model.showInspector());

        // The status row.
        const bool comparing = comparison > 1;
        const bool locked = m_state.inspectionLocked();
        const std::optional<QString> groupID = m_model.activeGroupID();
        m_statusRow->setVisible(comparing || locked || groupID);
        m_synchronize->setVisible(comparing);
        {
            const QSignalBlocker quiet(m_synchronize);
            m_synchronize->setChecked(m_state.synchronized() || locked);
        }
        m_synchronize->setEnabled(!locked);
        m_lockedNote->setVisible(locked);
        std::optional<PhotoGroup> group;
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

    QString zoomLabel() const
    {
        if (m_state.zoomFitted())
            return u"适应"_s;
        return QString::number(std::lround(m_state.zoomPercentage())) + u'%';
    }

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
        setTextColour(m_counter, Theme::Token::Muted);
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
            auto *button = new SegmentButton(names[std::size_t(n - 1)]);
            button->setFocusPolicy(Qt::NoFocus);
            button->setFont(pixelFont(11));
            m_comparison->addButton(button, n);
            segmentRow->addWidget(button);
        }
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
        m_sort->addItems({ ModelText::kSortFileName, ModelText::kSortCaptureTime, ModelText::kSortRating });
        connect(m_sort, &QComboBox::currentTextChanged, this, [this](const QString &value) { m_model.setSort(value); });
        row->addWidget(m_sort);

        m_search = new QLineEdit;
        m_search->setObjectName(u"search"_s);
        m_search->setFont(text);
        m_search->setPlaceholderText(u"搜索文件名或备注"_s);
        m_search->setMaximumWidth(210);
        m_search->setClearButtonEnabled(true);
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
        setTextColour(hint, Theme::Token::Muted);
        row->addWidget(hint);
        return container;
    }

    void fillGroupMenu()
    {
        m_groupMenu->clear();
        QAction *rebuild = m_groupMenu->addAction(u"生成分组候选"_s);
        rebuild->setEnabled(!m_model.groupingBusy() && untrashedCount(m_model) > 0);
        connect(rebuild, &QAction::triggered, this, [this] { rebuildGroups(); });
        QAction *manual = m_groupMenu->addAction(u"将所选照片合为手工组"_s);
        manual->setEnabled(m_model.selectedIDs().size() >= 2);
        connect(manual, &QAction::triggered, this, [this] { makeManualGroup(); });
        if (const std::optional<QString> open = m_model.activeGroupID()) {
            QAction *dissolve = m_groupMenu->addAction(u"拆分当前组"_s);
            connect(dissolve, &QAction::triggered, this, [this, id = *open] { dissolveGroup(id); });
            QAction *leave = m_groupMenu->addAction(u"退出当前组"_s);
            connect(leave, &QAction::triggered, this, [this] { m_model.setActiveGroupID(std::nullopt); });
        }
    }

    void rebuildGroups() { m_model.rebuildPhotoGroups(); }
    void makeManualGroup() { m_model.createManualGroup(); }
    void dissolveGroup(const QString &id) { m_model.dissolveGroup(id); }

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
        for (const StatusButton &entry :
            { StatusButton { ReviewStatus::Keep, Theme::statusSymbol(ReviewStatus::Keep), u"保留"_s },
                StatusButton { ReviewStatus::Pick, Theme::statusSymbol(ReviewStatus::Pick), u"精选"_s },
                StatusButton { ReviewStatus::Review, Theme::statusSymbol(ReviewStatus::Review), u"待复核"_s },
                StatusButton { ReviewStatus::Reject, Theme::statusSymbol(ReviewStatus::Reject),
                    u"只更新甄选状态，不删除文件"_s } }) {
            auto *button = new SymbolButton(entry.symbol, 12);
            button->setObjectName(u"status-"_s + rawValue(entry.status));
            button->setTitle(title(entry.status), pixelFont(11));
            button->setPadding(QMargins(9, 7, 9, 7));
            button->setToolTip(entry.help);
            button->setAccessibleName(title(entry.status));
            button->setColour(Theme::text());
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
        connect(m_trash, &QWidget::customContextMenuRequested, this, [this](const QPoint &at) {
            QMenu menu(this);
            QAction *recover = recoveryAction(menu);
            Q_UNUSED(recover);
            menu.exec(m_trash->mapToGlobal(at));
        });
        row->addWidget(m_trash);
    }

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
        m_trash->setEnabled(!m_model.busy() && !m_state.preparingOperation());
    }

    /// The recovery entry of the trash button's context menu, added to `menu`.
    QAction *recoveryAction(QMenu &menu)
    {
        QAction *recover = menu.addAction(u"查看与恢复 NAS 回收素材…"_s);
        recover->setEnabled(!m_model.busy() && hasRecycledAssets());
        connect(recover, &QAction::triggered, this, [this] { m_model.setShowTrashRecovery(true); });
        return recover;
    }

private:
    void pressStar(int n)
    {
        const std::optional<Asset> current = m_model.selected();
        m_model.rateSelected(current && current->annotation.rating == n ? 0 : n);
    }

    bool hasRecycledAssets() const { return !m_model.nasRecycledAssets().empty(); }
    void requestTrash()
    {
        if (m_model.busy() || m_state.preparingOperation())
            return;
        // The model prepares a plan and asks for confirmation before anything is moved.
        m_model.requestSelectedTrash();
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
        setTextColour(line, Theme::Token::Muted);
        centred(line);
        m_import = new QPushButton(u"导入文件夹或素材…"_s);
        m_import->setObjectName(u"import"_s);
        m_import->setAutoDefault(false);
        m_import->setDefault(true);
        connect(
            m_import, &QPushButton::clicked, this, [this] { m_model.chooseImport(AppModel::ImportKind::Any, false); });
        centred(m_import);
        auto *drop = plainLabel(u"也可以直接拖入文件或文件夹"_s, pixelFont(10));
        setTextColour(drop, Theme::Token::Muted);
        centred(drop);
        m_progress = new QProgressBar;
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
        refreshProgress();
    }

    void refreshProgress()
    {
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
        setTextColour(m_text, Theme::Token::Muted);
        column->addWidget(m_text, 0, Qt::AlignHCenter);
        m_button = new QPushButton;
        m_button->setObjectName(u"noMatchButton"_s);
        m_button->setAutoDefault(false);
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
        m_name = plainLabel(QString(), pixelFont(16, QFont::Medium));
        m_name->setObjectName(u"cardName"_s);
        column->addWidget(m_name, 0, Qt::AlignHCenter);
        auto *line = plainLabel(u"可读取元数据并参与批量命名"_s, pixelFont(12));
        setTextColour(line, Theme::Token::Muted);
        column->addWidget(line, 0, Qt::AlignHCenter);
        column->addStretch(1);
    }

    void show(const Asset &asset)
    {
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
        m_name = plainLabel(QString(), pixelFont(12, QFont::Medium));
        m_name->setObjectName(u"assetName"_s);
        row->addWidget(m_name, 1);
        m_category = plainLabel(QString(), pixelFont(10));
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
    m_grid = new ComparisonGrid(
        [this](const QString &id) { m_model.select(id, false); }, [this] { startPendingPrefetch(); });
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
    magnifierKey->setContext(Qt::WindowShortcut);
    connect(magnifierKey, &QShortcut::activated, this, [this] {
        if (!textInputHasFocus())
            m_state->setMagnifier(!m_state->magnifier());
    });

    // The visible list is read again only after a change that can add, remove or reorder its assets.
    const auto listChanged = [this] {
        m_listStale = true;
        refresh();
    };
    connect(&m_model, &AppModel::projectChanged, this, listChanged);
    for (const auto signal : kListFilterSignals)
        connect(&m_model, signal, this, listChanged);
    for (const auto signal : { &AppModel::selectedIDsChanged, &AppModel::comparisonChanged,
             &AppModel::showFilmstripChanged, &AppModel::showInspectorChanged, &AppModel::busyChanged,
             &AppModel::screeningBusyChanged, &AppModel::groupingBusyChanged, &AppModel::showSidebarChanged })
        connect(&m_model, signal, this, &WorkbenchView::refresh);
    // A long run reports its progress after every file: only the reading prompt of an empty project shows it here.
    for (const auto signal : { &AppModel::progressChanged, &AppModel::activityChanged })
        connect(&m_model, signal, this, [this] {
            if (m_active && m_mainState == MainState::Empty)
                static_cast<EmptyState *>(m_emptyPage)->refreshProgress();
        });
    connect(&m_model, &AppModel::screeningFilterChanged, this, [this] {
        m_listStale = true;
        screeningFilterChanged();
        refresh();
    });
    // The check starts as the page first shows; a whole refresh for its flag would read the list once more.
    connect(&m_model, &AppModel::classifyingScreenshotsChanged, this, [this] {
        if (m_active)
            m_toolbar->refreshSpinner();
    });
    connect(&m_model, &AppModel::photoFullscreenChanged, this, [this] {
        if (m_active && !m_model.photoFullscreen())
            restoreInspection();
    });

    for (const auto signal :
        { &WorkbenchState::zoomChanged, &WorkbenchState::magnifierChanged, &WorkbenchState::linkedCommandChanged })
        connect(m_state, signal, this, &WorkbenchView::refreshSurfaces);
    connect(m_state, &WorkbenchState::reportedZoomChanged, this, &WorkbenchView::refresh);
    connect(m_state, &WorkbenchState::preparingOperationChanged, this, &WorkbenchView::refresh);
    connect(m_state, &WorkbenchState::inspectionLockedChanged, this, &WorkbenchView::inspectionLockChanged);
    connect(m_state, &WorkbenchState::synchronizedChanged, this, &WorkbenchView::synchronizationChanged);
    installPanels();
}

WorkbenchView::~WorkbenchView()
{
    if (m_prefetch)
        m_prefetch->cancel();
}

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

bool WorkbenchView::linkingEnabled() const
{
    return m_state->inspectionLocked() || (m_state->synchronized() && m_model.comparison() > 1);
}

std::vector<PhotoSurface *> WorkbenchView::photoSurfaces() const
{
    if (m_viewer != Viewer::Photo && m_viewer != Viewer::Comparison)
        return {};
    return m_grid->surfaces();
}

PhotoSurface *WorkbenchView::primarySurface() const
{
    for (PhotoSurface *surface : photoSurfaces())
        if (surface->inputs().primary)
            return surface;
    return nullptr;
}

void WorkbenchView::focusViewer()
{
    QWidget *viewer = this;
    if (PhotoSurface *surface = primarySurface(); surface && surface->isVisible())
        viewer = surface->canvas();
    else if (m_video && m_video->isVisible())
        viewer = m_video;
    viewer->setFocus(Qt::OtherFocusReason);
}

void WorkbenchView::restoreInspection()
{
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
    if (event->spontaneous() || m_active)
        return;
    // Each showing of the page starts its own state afresh; the change handlers act only on later changes, so the
    // values present now are recorded first, while the page is not yet active.
    m_visibleKnown = false;
    m_listStale = true;
    m_projectKnown = false;
    m_currentKnown = false;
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
    if (m_projectCancel)
        m_projectCancel->store(true);
    m_projectCancel.reset();
    ++m_projectTask;
    // Nothing keeps loading or playing for a page that is not on show, and its list is read afresh when it shows.
    m_filtered = {};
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
    for (QObject *object : findChildren<QObject *>())
        if (const auto *tint = dynamic_cast<const TokenTint *>(object))
            tint->apply();
    refresh();
}

void WorkbenchView::refresh()
{
    if (!m_active)
        return;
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
    if (m_listStale) {
        m_listStale = false;
        ++m_listRebuilds;
        m_filtered = m_model.filtered();
        m_assetCount = untrashedCount(m_model);
        if (visibleSetChanged(m_filtered) && m_refreshAgain)
            return;
    }
    const std::vector<Asset> &filtered = m_filtered;
    const std::optional<Asset> selected = m_model.selected();

    const std::optional<QString> projectID
        = m_model.project() ? std::optional<QString>(m_model.project()->id) : std::nullopt;
    if (!m_projectKnown) {
        m_projectKnown = true;
        m_projectID = projectID;
    } else if (projectID != m_projectID) {
        m_projectID = projectID;
        restoreInspection();
        refreshProject();
    }
    const std::optional<QString> currentID = selected ? std::optional<QString>(selected->id) : std::nullopt;
    if (!m_currentKnown || currentID != m_currentID) {
        m_currentKnown = true;
        m_currentID = currentID;
        startPrefetch(filtered);
    }

    m_toolbar->refresh(filtered.size(), std::size_t(m_assetCount));

    const bool currentVisible = selected
        && std::any_of(filtered.begin(), filtered.end(), [&](const Asset &asset) { return asset.id == selected->id; });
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
    startPendingPrefetch();
}

bool WorkbenchView::visibleSetChanged(const std::vector<Asset> &filtered)
{
    std::vector<QString> order;
    order.reserve(filtered.size());
    for (const Asset &asset : filtered)
        order.push_back(asset.id);
    if (!m_visibleKnown) {
        m_visibleKnown = true;
        m_visibleIDs = std::move(order);
        return false;
    }
    // The same ids in the same order are the same set: the sets, some 10 ms to make on a 20,000-photo card, are
    // made only when the order differs.
    if (order == m_visibleIDs)
        return false;
    const QSet<QString> visible(order.cbegin(), order.cend());
    const bool same = visible == QSet<QString>(m_visibleIDs.cbegin(), m_visibleIDs.cend());
    m_visibleIDs = std::move(order);
    if (same)
        return false;
    // Multi-selected assets that are no longer visible leave the selection.
    const QSet<QString> kept = m_model.selectedIDs() & visible;
    if (kept != m_model.selectedIDs())
        m_model.setSelectedIDs(kept);
    if (!m_model.kind())
        return true;
    const QString current
        = m_model.project() && m_model.project()->selectedID ? *m_model.project()->selectedID : QString();
    if (visible.contains(current))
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
    if (m_state->inspectionLocked() && m_state->linkedCommand())
        m_model.rememberInspection(m_state->linkedCommand()->state);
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
        if (comparison <= 1) {
            m_viewer = Viewer::Photo;
            m_grid->arrange({ current }, 1, false);
        } else {
            m_viewer = Viewer::Comparison;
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
    if (!m_state->inspectionLocked() && !(m_state->synchronized() && m_model.comparison() > 1))
        return;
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
        const auto from = current - std::min<std::ptrdiff_t>(2, current - filtered.begin());
        const auto to = current + std::min<std::ptrdiff_t>(3, filtered.end() - current);
        m_prefetchAssets.assign(from, to);
    }
    // The photos on show come first: the neighbours load once they have their previews (or after a short wait).
    m_prefetchPending = true;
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
    const quint64 task = ++m_projectTask;
    if (!m_active || !m_model.project())
        return;
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    m_projectCancel = cancelled;
    QFuture<void> classified = m_model.refreshScreenshotClassification(cancelled);
    const auto readBack = [this, task, cancelled] {
        if (task != m_projectTask || cancelled->load() || !m_active)
            return;
        m_model.refreshFinderTags();
    };
    // With nothing to classify, the read-back (a copy of every asset, and every file read on a thread of its
    // own) waits until the page has been drawn.
    if (classified.isFinished())
        afterNextPaint(this, readBack);
    else
        classified.then(this, readBack);
}

void WorkbenchView::confirmOrganizerPlan()
{
    const std::optional<OrganizerPlan> plan = m_state->organizerPlan();
    if (!plan)
        return;
    m_state->setOrganizerPlan(std::nullopt);
    m_model.organize(*plan);
}

void WorkbenchView::cancelOrganizerPlan() { m_state->setOrganizerPlan(std::nullopt); }

} // namespace Talvex

namespace Talvex
{
namespace
{

void setTextColor(QWidget *widget, const QColor &color)
{
    // A colour that is one of the theme's tokens stays that token when the appearance changes (the page
    // applies every tint again); any other colour (the standard orange) stays as given.
    const QObjectList children = widget->children();
    for (QObject *child : children)
        if (dynamic_cast<TokenTint *>(child))
            delete child;
    for (const Theme::Token token : Theme::allTokens()) {
        if (Theme::color(token, Theme::isDark()) == color) {
            new TokenTint(widget, token);
            return;
        }
    }
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    palette.setColor(QPalette::ButtonText, color);
    widget->setPalette(palette);
}

QLabel *makeLabel(const QString &text, const QFont &font, const QColor &color, bool wrap = false)
{
    auto *label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    label->setWordWrap(wrap);
    setTextColor(label, color);
    return label;
}

QWidget *divider() { return new Divider(Qt::Horizontal); }

// hours:minutes:seconds.milliseconds; "--:--" for a time that is not finite or is negative.
QString clockText(double seconds)
{
    if (!std::isfinite(seconds) || seconds < 0)
        return u"--:--"_s;
    const auto milliseconds = static_cast<qint64>(std::floor(seconds * 1000.0 + 1e-6));
    const qint64 hours = milliseconds / 3'600'000;
    const qint64 minutes = milliseconds / 60'000 % 60;
    const qint64 secs = milliseconds / 1000 % 60;
    return QString::asprintf("%02lld:%02lld:%02lld.%03lld", hours, minutes, secs, milliseconds % 1000);
}

QStringList visibleLabelTexts(const QWidget *root)
{
    QStringList texts;
    for (const QWidget *child : root->findChildren<QWidget *>()) {
        if (!child->isVisibleTo(root))
            continue;
        if (const auto *label = qobject_cast<const QLabel *>(child); label && !label->text().isEmpty())
            texts << label->text();
        else if (const auto *button = qobject_cast<const QAbstractButton *>(child); button && !button->text().isEmpty())
            texts << button->text();
    }
    return texts;
}

// A colour label button: a 19-point circle, ringed when the label is the current asset's.
class ColorButton : public QAbstractButton
{
public:
    explicit ColorButton(ColorLabel label, QWidget *parent = nullptr)
        : QAbstractButton(parent)
        , m_label(label)
    {
        setCheckable(true);
        setFixedSize(25, 25);
        setCursor(Qt::PointingHandCursor);
        setAccessibleName(title(label));
    }
    ColorLabel label() const { return m_label; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QPointF centre = QRectF(rect()).center();
        painter.setPen(Qt::NoPen);
        painter.setBrush(labelColor(m_label));
        painter.drawEllipse(centre, 9.5, 9.5);
        if (isChecked()) {
            painter.setBrush(Qt::NoBrush);
            painter.setPen(QPen(Theme::text(), 1.5));
            painter.drawEllipse(centre, 11.75, 11.75);
        }
    }

private:
    ColorLabel m_label;
};

// A read-only text that wraps anywhere (paths have no spaces) and can be selected, at most `maxLines` high.
class WrappedText : public QPlainTextEdit
{
public:
    WrappedText(const QFont &font, const QColor &color, int maxLines)
        : m_maxLines(maxLines)
    {
        setReadOnly(true);
        setFrameShape(QFrame::NoFrame);
        setFont(font);
        setWordWrapMode(QTextOption::WrapAnywhere);
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setFocusPolicy(Qt::ClickFocus);
        document()->setDocumentMargin(0);
        viewport()->setAutoFillBackground(false);
        setAutoFillBackground(false);
        setStyleSheet(u"background: transparent;"_s);
        QPalette palette = this->palette();
        palette.setColor(QPalette::Text, color);
        setPalette(palette);
        fit();
    }
    void setText(const QString &text)
    {
        if (toPlainText() == text)
            return;
        setPlainText(text);
        fit();
    }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QPlainTextEdit::resizeEvent(event);
        fit();
    }

private:
    void fit()
    {
        // Lines are as tall as their tallest glyph: a path with Chinese folder names falls back to a CJK face
        // whose lines are taller than the widget font's, so the height adds up the laid-out lines themselves.
        const qreal fontLine = QFontMetricsF(font()).lineSpacing();
        qreal height = 0;
        int lines = 0;
        for (QTextBlock block = document()->begin(); block.isValid() && lines < m_maxLines; block = block.next()) {
            const QTextLayout *layout = block.layout();
            const int count = layout ? layout->lineCount() : 0;
            if (count == 0) {
                height += fontLine;
                ++lines;
                continue;
            }
            for (int index = 0; index < count && lines < m_maxLines; ++index, ++lines) {
                const QTextLine line = layout->lineAt(index);
                height += line.height() + std::max<qreal>(0, line.leading());
            }
        }
        const int fixed = int(std::ceil(std::max(height, fontLine))) + 2;
        if (this->height() != fixed)
            setFixedHeight(fixed);
    }

    int m_maxLines;
};

// A glyph drawn in a label-sized widget.
class GlyphLabel : public QWidget
{
public:
    GlyphLabel(const QString &symbol, int size, QColor (*color)())
        : m_symbol(symbol)
        , m_color(color)
    {
        setFixedSize(size, size);
    }
    void setGlyph(const QString &symbol)
    {
        if (symbol == m_symbol)
            return;
        m_symbol = symbol;
        update();
    }
    QString symbol() const { return m_symbol; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        drawGlyph(painter, QRectF(rect()), m_symbol, m_color());
    }

private:
    QString m_symbol;
    QColor (*m_color)();
};

// A bezel-less button showing a glyph in `muted`.
class GlyphButton : public QToolButton
{
public:
    GlyphButton(const QString &symbol, const QString &help, int side)
        : m_symbol(symbol)
    {
        setToolTip(help);
        setAccessibleName(help);
        setFixedSize(side, side);
        setAutoRaise(true);
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        const qreal side = std::min(width(), height()) * 0.62;
        const QRectF box(QPointF((width() - side) / 2, (height() - side) / 2), QSizeF(side, side));
        QColor color = Theme::muted();
        if (!isEnabled())
            color = withAlpha(color, 0.4);
        else if (isDown() || underMouse())
            color = Theme::text();
        drawGlyph(painter, box, m_symbol, color);
    }

private:
    QString m_symbol;
};

QString formatValue(const QString &format, double value)
{
    // Numbers are shown in the C locale, never the user's.
    return QString::asprintf(format.toLatin1().constData(), value);
}

} // namespace

// ---- Note editor ----------------------------------------------------------------------------------------

namespace
{

// A field of the inspector hands the keyboard back to the photo or video on show, so that the arrows and the
// digits review again; outside a workbench page it only lets go.
void leaveField(QWidget *field)
{
    for (QWidget *ancestor = field->parentWidget(); ancestor; ancestor = ancestor->parentWidget()) {
        if (auto *page = qobject_cast<WorkbenchView *>(ancestor)) {
            page->focusViewer();
            return;
        }
    }
    field->clearFocus();
}

} // namespace

NoteEditor::NoteEditor(AppModel &model, QWidget *parent)
    : QPlainTextEdit(parent)
    , m_model(model)
{
    setPlaceholderText(WorkbenchText::kNotePlaceholder);
    setFont(uiFont(11));
    setTabChangesFocus(true);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(this, &QPlainTextEdit::textChanged, this, &NoteEditor::textEdited);
    connect(
        document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this, &NoteEditor::fitHeight);
    fitHeight();
}

void NoteEditor::setAsset(const Asset &asset)
{
    const QString &stored = asset.annotation.note;
    const bool another = m_assetID != asset.id;
    const bool storedChanged = stored != m_storedNote;
    m_assetID = asset.id;
    m_storedNote = stored;
    // A new asset starts from its note; the same asset follows its stored note only when that note changed
    // by other means (undo, redo) — never while the user's own text is ahead of a refused save.
    if ((another || storedChanged) && toPlainText() != stored) {
        m_applying = true;
        setPlainText(stored);
        moveCursor(QTextCursor::End);
        m_applying = false;
    }
}

void NoteEditor::textEdited()
{
    if (m_applying || !m_assetID)
        return;
    // Text still being composed by an input method is not in the document, so it is never written.
    const QString text = toPlainText();
    if (text == m_storedNote)
        return;
    m_storedNote = text;
    m_model.annotate([text](Annotation &annotation) { annotation.note = text; });
}

void NoteEditor::keyPressEvent(QKeyEvent *event)
{
    // Return stays a line break of the note; Escape ends the typing.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        leaveField(this);
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

void NoteEditor::resizeEvent(QResizeEvent *event)
{
    QPlainTextEdit::resizeEvent(event);
    fitHeight();
}

void NoteEditor::fitHeight()
{
    int lines = 0;
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next())
        lines += std::max(1, block.layout() ? block.layout()->lineCount() : 1);
    lines = std::clamp(lines, 3, 6);
    const QMargins margins = contentsMargins();
    const int height = QFontMetrics(font()).lineSpacing() * lines + static_cast<int>(document()->documentMargin() * 2)
        + margins.top() + margins.bottom() + 2;
    if (this->height() != height)
        setFixedHeight(height);
}

// ---- Segment editor -------------------------------------------------------------------------------------

QString SegmentEditor::timeLine(const VideoSegment &segment)
{
    const double scale = static_cast<double>(segment.timeScale);
    const double start = static_cast<double>(segment.startTicks) / scale;
    const double end = static_cast<double>(segment.endTicks) / scale;
    return clockText(start) + u" → "_s + clockText(end);
}

SegmentEditor::SegmentEditor(AppModel &model, const QString &assetID, const VideoSegment &segment, QWidget *parent)
    : QFrame(parent)
    , m_model(model)
    , m_assetID(assetID)
    , m_segment(segment)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(9);
    m_title = new QLineEdit(segment.title);
    m_title->setPlaceholderText(u"选段名称"_s);
    m_title->setFont(uiFont(11, QFont::Medium));
    layout->addWidget(m_title);
    m_time = makeLabel(timeLine(segment), uiFont(8, QFont::Normal, true), Theme::muted());
    layout->addWidget(m_time);
    auto *row = new QHBoxLayout;
    m_rating = new QComboBox;
    m_rating->setAccessibleName(u"星级"_s);
    m_rating->setFont(uiFont(11));
    for (int n = 0; n <= 5; ++n)
        m_rating->addItem(QString::number(n) + u" 星"_s, n);
    m_rating->setCurrentIndex(static_cast<int>(std::clamp<qint64>(segment.rating, 0, 5)));
    row->addWidget(m_rating);
    row->addStretch(1);
    m_remove = new GlyphButton(u"minus.circle"_s, u"移除此虚拟选段，原视频不变"_s, 22);
    row->addWidget(m_remove);
    layout->addLayout(row);
    m_note = new QLineEdit(segment.note);
    m_note->setPlaceholderText(u"选段备注"_s);
    m_note->setFont(uiFont(10));
    layout->addWidget(m_note);

    connect(m_title, &QLineEdit::textEdited, this, [this](const QString &text) {
        VideoSegment copy = m_segment;
        copy.title = text;
        m_segment = copy;
        m_model.updateSegment(m_assetID, copy);
    });
    connect(m_note, &QLineEdit::textEdited, this, [this](const QString &text) {
        VideoSegment copy = m_segment;
        copy.note = text;
        m_segment = copy;
        m_model.updateSegment(m_assetID, copy);
    });
    connect(m_rating, &QComboBox::activated, this, [this](int index) {
        VideoSegment copy = m_segment;
        copy.rating = m_rating->itemData(index).toLongLong();
        m_segment = copy;
        m_model.updateSegment(m_assetID, copy);
    });
    connect(m_remove, &QAbstractButton::clicked, this, [this] { m_model.removeSegment(m_assetID, m_segment.id); });
    // Escape and Return end the typing in the two single-line fields.
    m_title->installEventFilter(this);
    m_note->installEventFilter(this);
}

bool SegmentEditor::eventFilter(QObject *watched, QEvent *event)
{
    if ((watched == m_title || watched == m_note) && event->type() == QEvent::KeyPress) {
        const auto *key = static_cast<QKeyEvent *>(event);
        if ((key->key() == Qt::Key_Escape || isReturnKey(key)) && !(key->modifiers() & ~Qt::KeypadModifier)) {
            leaveField(static_cast<QWidget *>(watched));
            return true;
        }
    }
    return QFrame::eventFilter(watched, event);
}

void SegmentEditor::setSegment(const VideoSegment &segment)
{
    m_segment = segment;
    // Fields whose text already matches keep their cursor and selection.
    if (m_title->text() != segment.title)
        m_title->setText(segment.title);
    if (m_note->text() != segment.note)
        m_note->setText(segment.note);
    const int rating = static_cast<int>(std::clamp<qint64>(segment.rating, 0, 5));
    if (m_rating->currentIndex() != rating)
        m_rating->setCurrentIndex(rating);
    m_time->setText(timeLine(segment));
}

void SegmentEditor::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Theme::background());
    painter.drawRoundedRect(QRectF(rect()), 6, 6);
}

// ---- Inspector ------------------------------------------------------------------------------------------

const std::vector<std::pair<QString, QString>> &InspectorView::metadataRows()
{
    static const std::vector<std::pair<QString, QString>> rows {
        { u"captureDate"_s, u"拍摄 / 录制时间"_s },
        { u"camera"_s, u"相机型号"_s },
        { u"lens"_s, u"镜头"_s },
        { u"iso"_s, u"ISO"_s },
        { u"dimensions"_s, u"像素尺寸"_s },
        { u"duration"_s, u"时长（秒）"_s },
        { u"fps"_s, u"标称帧率"_s },
        { u"title"_s, u"标题"_s },
        { u"artist"_s, u"艺人"_s },
        { u"albumName"_s, u"专辑"_s },
        { u"author"_s, u"作者"_s },
    };
    return rows;
}

InspectorView::InfoRow InspectorView::addInfoRow(QVBoxLayout *layout, const QString &label)
{
    InfoRow row;
    row.row = new QWidget;
    auto *line = new QHBoxLayout(row.row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    row.label = makeLabel(label, uiFont(10), Theme::muted());
    row.label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    row.value = makeLabel(QString(), uiFont(10), Theme::text(), true);
    row.value->setAlignment(Qt::AlignRight | Qt::AlignTop);
    row.value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    row.value->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    line->addWidget(row.label, 0, Qt::AlignTop);
    line->addWidget(row.value, 1);
    layout->addWidget(row.row);
    return row;
}

InspectorView::InspectorView(AppModel &model, QWidget *parent)
    : QScrollArea(parent)
    , m_model(model)
{
    m_checkPool.setMaxThreadCount(2);
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto *content = new QWidget;
    new TokenTint(content, Theme::Token::Panel, TokenTint::Part::Fill);
    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(20);

    auto *heading = new QHBoxLayout;
    heading->setSpacing(9);
    heading->addWidget(makeLabel(u"INFO"_s, uiFont(11, QFont::Medium, true), Theme::accent()));
    heading->addWidget(makeLabel(u"素材信息"_s, uiFont(12, QFont::DemiBold), Theme::text()));
    heading->addStretch(1);
    layout->addLayout(heading);

    m_empty = makeLabel(WorkbenchText::kNoAsset, uiFont(12), Theme::muted(), true);
    layout->addWidget(m_empty);

    m_details = new QWidget;
    auto *details = new QVBoxLayout(m_details);
    details->setContentsMargins(0, 0, 0, 0);
    details->setSpacing(20);
    layout->addWidget(m_details);
    layout->addStretch(1);

    auto *facts = new QVBoxLayout;
    facts->setSpacing(8);
    m_name = makeLabel(QString(), uiFont(11, QFont::Medium), Theme::text(), true);
    m_name->setTextInteractionFlags(Qt::TextSelectableByMouse);
    facts->addWidget(m_name);
    m_path = new WrappedText(uiFont(10), Theme::muted(), 3);
    facts->addWidget(m_path);
    m_availability = makeLabel(QString(), uiFont(10), Theme::accent());
    facts->addWidget(m_availability);
    details->addLayout(facts);
    details->addWidget(divider());

    // Information rows stand 8 apart inside the section spacing, so the table reads as one block.
    auto *infoBox = new QWidget;
    auto *info = new QVBoxLayout(infoBox);
    info->setContentsMargins(0, 0, 0, 0);
    info->setSpacing(8);
    m_size = addInfoRow(info, u"文件大小"_s);
    m_type = addInfoRow(info, u"文件类型"_s);
    for (const auto &[key, label] : metadataRows())
        m_metadata.push_back(addInfoRow(info, label));
    details->addWidget(infoBox);
    m_issue = makeLabel(QString(), uiFont(11), standardColor(StandardColor::Orange), true);
    details->addWidget(m_issue);
    details->addWidget(divider());

    auto *colorBox = new QVBoxLayout;
    colorBox->setSpacing(10);
    colorBox->addWidget(makeLabel(u"颜色标签 · Finder 同步"_s, uiFont(12, QFont::DemiBold), Theme::text()));
    auto *colors = new QHBoxLayout;
    colors->setSpacing(11 - 6);
    for (const ColorLabel label : allCases<ColorLabel>()) {
        auto *button = new ColorButton(label);
        connect(button, &QAbstractButton::clicked, this, [this, label] {
            m_model.setSelectedColor(label, false);
            refresh();
        });
        colors->addWidget(button);
        m_colorButtons.push_back(button);
    }
    colors->addStretch(1);
    colorBox->addLayout(colors);
    details->addLayout(colorBox);

    auto *noteBox = new QVBoxLayout;
    noteBox->setSpacing(10);
    noteBox->addWidget(makeLabel(u"备注"_s, uiFont(12, QFont::DemiBold), Theme::text()));
    m_note = new NoteEditor(model);
    noteBox->addWidget(m_note);
    details->addLayout(noteBox);

    m_segmentSection = new QWidget;
    auto *segments = new QVBoxLayout(m_segmentSection);
    segments->setContentsMargins(0, 0, 0, 0);
    segments->setSpacing(12);
    segments->addWidget(divider());
    m_segmentHeading = makeLabel(QString(), uiFont(12, QFont::DemiBold), Theme::text());
    segments->addWidget(m_segmentHeading);
    m_segmentLayout = new QVBoxLayout;
    m_segmentLayout->setSpacing(10);
    segments->addLayout(m_segmentLayout);
    details->addWidget(m_segmentSection);
    details->addWidget(divider());

    auto *findings = new QVBoxLayout;
    findings->setSpacing(8);
    auto *findingsHeading = new QHBoxLayout;
    findingsHeading->setSpacing(5);
    findingsHeading->addWidget(new GlyphLabel(u"sparkles"_s, 14, &Theme::text));
    findingsHeading->addWidget(makeLabel(u"本地初筛"_s, uiFont(12, QFont::DemiBold), Theme::text()));
    findingsHeading->addStretch(1);
    findings->addLayout(findingsHeading);
    m_summary = makeLabel(QString(), uiFont(11), Theme::muted(), true);
    m_duplicate = makeLabel(WorkbenchText::kDuplicateFinding, uiFont(11), Theme::muted(), true);
    m_caution = makeLabel(WorkbenchText::kFindingsCaution, uiFont(10), Theme::muted(), true);
    m_noFindings = makeLabel(WorkbenchText::kNoFindings, uiFont(11), Theme::muted(), true);
    for (QLabel *label : { m_summary, m_duplicate, m_caution, m_noFindings })
        findings->addWidget(label);
    details->addLayout(findings);

    setWidget(content);

    m_checkTimeout = new QTimer(this);
    m_checkTimeout->setSingleShot(true);
    m_checkTimeout->setInterval(kAvailabilityTimeoutMilliseconds);
    connect(m_checkTimeout, &QTimer::timeout, this, [this] {
        if (!m_answers.contains(m_checkedPath))
            m_availability->setText(WorkbenchText::kOffline),
                setTextColor(m_availability, standardColor(StandardColor::Orange));
    });

    for (const auto signal :
        { &AppModel::projectChanged, &AppModel::screeningHintsChanged, &AppModel::screeningDuplicateIDsChanged,
            &AppModel::screeningProjectIDChanged, &AppModel::finderShortcutColorsChanged })
        connect(&m_model, signal, this, &InspectorView::refresh);
    refresh();
}

std::vector<SegmentEditor *> InspectorView::segmentEditors() const
{
    std::vector<SegmentEditor *> editors;
    for (int i = 0; i < m_segmentLayout->count(); ++i)
        if (auto *editor = qobject_cast<SegmentEditor *>(m_segmentLayout->itemAt(i)->widget()))
            editors.push_back(editor);
    return editors;
}

QString InspectorView::availability() const { return m_availability->text(); }

void InspectorView::refresh()
{
    const std::optional<Asset> asset = m_model.selected();
    m_empty->setVisible(!asset);
    m_details->setVisible(asset.has_value());
    if (!asset)
        return;

    m_name->setText(fileName(asset->path));
    static_cast<WrappedText *>(m_path)->setText(asset->path);
    checkAvailability(asset->path);
    m_size.value->setText(byteCountText(asset->size));
    m_type.value->setText(FileName::extension(asset->path).toUpper());
    const auto &rows = metadataRows();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const QString value = asset->metadata.value(rows[i].first);
        m_metadata[i].row->setVisible(!value.isEmpty());
        if (!value.isEmpty())
            m_metadata[i].value->setText(value);
    }
    m_issue->setVisible(asset->issue.has_value());
    m_issue->setText(asset->issue.value_or(QString()));

    for (QAbstractButton *button : m_colorButtons) {
        const auto *colorButton = static_cast<ColorButton *>(button);
        button->setChecked(colorButton->label() == asset->annotation.color);
        button->setToolTip(m_model.finderShortcutHint(colorButton->label()));
    }
    m_note->setAsset(*asset);
    refreshSegments(*asset);
    refreshFindings(*asset);
}

void InspectorView::refreshSegments(const Asset &asset)
{
    const bool video = asset.kind == MediaKind::Video;
    m_segmentSection->setVisible(video);
    if (!video) {
        for (auto &[id, editor] : m_segments)
            editor->deleteLater();
        m_segments.clear();
        return;
    }
    m_segmentHeading->setText(u"视频选段 · "_s + QString::number(asset.segments.size()));
    // Editors are kept by segment id and refilled in place, so the one being typed into keeps its focus.
    std::map<QString, SegmentEditor *> kept;
    for (const VideoSegment &segment : asset.segments) {
        auto found = m_segments.find(segment.id);
        SegmentEditor *editor = nullptr;
        if (found != m_segments.end() && found->second->property("assetID").toString() == asset.id) {
            editor = found->second;
            m_segments.erase(found);
            editor->setSegment(segment);
        } else {
            editor = new SegmentEditor(m_model, asset.id, segment);
            editor->setProperty("assetID", asset.id);
        }
        kept.emplace(segment.id, editor);
    }
    for (auto &[id, editor] : m_segments)
        delete editor;
    m_segments = std::move(kept);
    for (int position = 0; position < static_cast<int>(asset.segments.size()); ++position) {
        SegmentEditor *editor = m_segments.at(asset.segments[static_cast<std::size_t>(position)].id);
        if (m_segmentLayout->indexOf(editor) != position) {
            m_segmentLayout->removeWidget(editor);
            m_segmentLayout->insertWidget(position, editor);
        }
    }
}

void InspectorView::refreshFindings(const Asset &asset)
{
    const std::optional<Project> &project = m_model.project();
    const bool ours = project && m_model.screeningProjectID() == project->id;
    const auto hint = m_model.screeningHints().constFind(asset.id);
    const bool shown = ours && hint != m_model.screeningHints().constEnd();
    m_summary->setVisible(shown);
    m_duplicate->setVisible(shown && m_model.screeningDuplicateIDs().contains(asset.id));
    m_caution->setVisible(shown);
    m_noFindings->setVisible(!shown);
    if (shown)
        m_summary->setText(hint->summary());
}

void InspectorView::checkAvailability(const QString &path)
{
    if (path != m_checkedPath) {
        m_checkedPath = path;
        m_checkTimeout->stop();
    }
    showAvailability(path);
    ++m_checkGeneration;
    if (m_checkRunning) {
        // One check at a time: a volume that hangs holds one thread, not one per redraw.
        m_pendingCheck = path;
        return;
    }
    if (!m_answers.contains(path) && !m_checkTimeout->isActive())
        m_checkTimeout->start();
    m_checkRunning = true;
    QtConcurrent::run(&m_checkPool, [path] { return QFileInfo::exists(path); }).then(this, [this, path](bool exists) {
        m_checkRunning = false;
        m_answers.insert(path, exists);
        if (path == m_checkedPath) {
            m_checkTimeout->stop();
            showAvailability(path);
        }
        if (!m_pendingCheck.isEmpty()) {
            const QString next = std::exchange(m_pendingCheck, QString());
            if (next == m_checkedPath)
                checkAvailability(next);
        }
    });
}

void InspectorView::showAvailability(const QString &path)
{
    const auto answer = m_answers.constFind(path);
    if (answer == m_answers.constEnd()) {
        // Before the first answer the line stays empty; after a second without one it reads offline.
        if (!m_checkTimeout->isActive() && m_availability->text() == WorkbenchText::kOffline)
            return;
        m_availability->setText(QString());
        return;
    }
    m_availability->setText(*answer ? WorkbenchText::kLocalFile : WorkbenchText::kOffline);
    setTextColor(m_availability, *answer ? Theme::accent() : standardColor(StandardColor::Orange));
}

QStringList InspectorView::visibleTexts() const
{
    QStringList texts;
    const QWidget *content = widget();
    for (const QWidget *child : content->findChildren<QWidget *>()) {
        if (!child->isVisibleTo(content))
            continue;
        if (const auto *label = qobject_cast<const QLabel *>(child)) {
            if (label->text().isEmpty())
                continue;
            // An information value is reported with its label.
            bool isValue = false;
            for (const InfoRow *row : { &m_size, &m_type })
                isValue = isValue || row->value == label || row->label == label;
            for (const InfoRow &row : m_metadata)
                isValue = isValue || row.value == label || row.label == label;
            if (isValue) {
                for (const InfoRow *row : { &m_size, &m_type })
                    if (row->value == label)
                        texts << row->label->text() + u": "_s + label->text();
                for (const InfoRow &row : m_metadata)
                    if (row.value == label)
                        texts << row.label->text() + u": "_s + label->text();
                continue;
            }
            texts << label->text();
        } else if (const auto *text = dynamic_cast<const WrappedText *>(child)) {
            texts << text->toPlainText();
        }
    }
    return texts;
}

// ---- Screening settings -----------------------------------------------------------------------------------

double ScreeningSettingsPanel::snapped(double value, double minimum, double maximum, double step)
{
    if (!std::isfinite(value))
        value = minimum;
    const double steps = std::round((std::clamp(value, minimum, maximum) - minimum) / step);
    // The step's own decimals: 0.05 → 2, 1 → 0; the value is then the double nearest that decimal text.
    int decimals = 0;
    while (
        decimals < 6 && std::abs(step * std::pow(10.0, decimals) - std::round(step * std::pow(10.0, decimals))) > 1e-9)
        ++decimals;
    const double scale = std::pow(10.0, decimals);
    const double result = std::round((minimum + steps * step) * scale) / scale;
    return std::clamp(result, minimum, maximum);
}

QLabel *ScreeningSettingsPanel::note(const QString &text)
{
    auto *label = makeLabel(text, uiFont(10), Theme::muted(), true);
    m_layout->addWidget(label);
    return label;
}

QCheckBox *ScreeningSettingsPanel::toggleRow(const QString &title, bool PhotoScreening::Settings::*field)
{
    auto *box = new QCheckBox(title);
    box->setFont(uiFont(12));
    connect(box, &QCheckBox::toggled, this, [this, field](bool on) {
        if (m_applying)
            return;
        PhotoScreening::Settings settings = m_model.screeningSettings();
        settings.*field = on;
        m_model.setScreeningSettings(settings);
    });
    m_layout->addWidget(box);
    m_toggles.emplace(title, std::pair { box, field });
    return box;
}

QWidget *ScreeningSettingsPanel::sliderRow(const QString &title, double PhotoScreening::Settings::*field,
    double minimum, double maximum, double step, const QString &format, double scale)
{
    SliderRow row { new QWidget, new QSlider(Qt::Horizontal), nullptr, field, minimum, maximum, step, format, scale };
    auto *layout = new QVBoxLayout(row.row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    auto *top = new QHBoxLayout;
    top->addWidget(makeLabel(title, uiFont(11), Theme::text()));
    top->addStretch(1);
    row.value = makeLabel(QString(), uiFont(11, QFont::Normal, true), Theme::muted());
    top->addWidget(row.value);
    layout->addLayout(top);
    row.slider->setRange(0, static_cast<int>(std::lround((maximum - minimum) / step)));
    row.slider->setSingleStep(1);
    row.slider->setPageStep(1);
    row.slider->setAccessibleName(title);
    QPalette palette = row.slider->palette();
    palette.setColor(QPalette::Highlight, Theme::accent());
    row.slider->setPalette(palette);
    layout->addWidget(row.slider);
    connect(row.slider, &QSlider::valueChanged, this, [this, title](int position) {
        if (m_applying)
            return;
        const SliderRow &entry = m_sliders.at(title);
        PhotoScreening::Settings settings = m_model.screeningSettings();
        settings.*entry.field
            = snapped(entry.minimum + position * entry.step, entry.minimum, entry.maximum, entry.step);
        if (settings == m_model.screeningSettings())
            return;
        m_model.setScreeningSettings(settings);
    });
    m_layout->addWidget(row.row);
    m_sliders.emplace(title, row);
    return row.row;
}

ScreeningSettingsPanel::ScreeningSettingsPanel(AppModel &model, QWidget *parent)
    : QScrollArea(parent)
    , m_model(model)
{
    setFixedSize(390, 610);
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_content = new QWidget;
    new TokenTint(m_content, Theme::Token::Panel, TokenTint::Part::Fill);
    auto *outer = new QVBoxLayout(m_content);
    outer->setContentsMargins(20, 20, 20, 20);
    outer->setSpacing(16);
    m_layout = outer;

    auto *header = new QHBoxLayout;
    auto *titles = new QVBoxLayout;
    titles->setSpacing(4);
    titles->addWidget(new Eyebrow(u"SCREENING / PREFERENCES"_s));
    titles->addWidget(makeLabel(u"初筛设置"_s, uiFont(17, QFont::DemiBold), Theme::text()));
    header->addLayout(titles);
    header->addStretch(1);
    m_restore = new QPushButton(u"恢复默认"_s);
    m_restore->setAutoDefault(false);
    connect(
        m_restore, &QPushButton::clicked, this, [this] { m_model.setScreeningSettings(PhotoScreening::Settings {}); });
    header->addWidget(m_restore, 0, Qt::AlignTop);
    m_layout->addLayout(header);

    using S = PhotoScreening::Settings;
    note(u"调整后需重新初筛。阈值适用于本软件，不能与其他软件的数值直接比较。"_s);
    m_layout->addWidget(divider());
    toggleRow(u"曝光线索"_s, &S::exposure);
    m_dependent.emplace_back(
        sliderRow(u"高亮面积阈值"_s, &S::brightArea, 0.05, 0.8, 0.05, u"%.0f%%"_s, 100), &S::exposure);
    m_dependent.emplace_back(
        sliderRow(u"深暗面积阈值"_s, &S::darkArea, 0.05, 0.8, 0.05, u"%.0f%%"_s, 100), &S::exposure);
    m_dependent.emplace_back(note(u"面积阈值越低，提示越多。依据预览，不等同于 RAW 可恢复范围。"_s), &S::exposure);
    m_layout->addWidget(divider());
    toggleRow(u"模糊线索"_s, &S::blur);
    m_dependent.emplace_back(sliderRow(u"低细节阈值"_s, &S::blurThreshold, 2, 60, 1, u"%.0f"_s, 1), &S::blur);
    m_dependent.emplace_back(note(u"数值越高，提示越多；纯色、浅景深和低纹理画面容易误判。"_s), &S::blur);
    m_layout->addWidget(divider());
    toggleRow(u"闭眼线索"_s, &S::blink);
    m_dependent.emplace_back(sliderRow(u"眼部开合阈值"_s, &S::eyeThreshold, 0.05, 0.25, 0.01, u"%.2f"_s, 1), &S::blink);
    m_dependent.emplace_back(
        note(u"数值越高，提示越多。侧脸、小人脸和遮挡可能无法判断；尚需真实人像验证。"_s), &S::blink);
    m_layout->addWidget(divider());
    toggleRow(u"相似照片分组"_s, &S::duplicates);
    m_dependent.emplace_back(sliderRow(u"相似距离"_s, &S::duplicateDistance, 0, 8, 1, u"%.0f"_s, 1), &S::duplicates);
    m_dependent.emplace_back(note(u"数值越高，分组越宽松；相似不等于重复或废片。"_s), &S::duplicates);
    note(u"停用某项后，未命中其他线索的照片仍列入“未能分析”，不会当作完全正常。"_s);
    m_layout->addStretch(1);
    setWidget(m_content);

    connect(&m_model, &AppModel::screeningSettingsChanged, this, &ScreeningSettingsPanel::refresh);
    connect(&m_model, &AppModel::screeningBusyChanged, this, &ScreeningSettingsPanel::refresh);
    refresh();
}

void ScreeningSettingsPanel::refresh()
{
    // Showing the model's values must not write them back.
    m_applying = true;
    const PhotoScreening::Settings &settings = m_model.screeningSettings();
    for (auto &[title, entry] : m_toggles)
        entry.first->setChecked(settings.*entry.second);
    for (auto &[title, row] : m_sliders) {
        const double value = settings.*row.field;
        row.slider->setValue(
            static_cast<int>(std::lround((std::clamp(value, row.minimum, row.maximum) - row.minimum) / row.step)));
        row.value->setText(formatValue(row.format, value * row.scale));
    }
    for (const auto &[widget, field] : m_dependent)
        widget->setVisible(settings.*field);
    m_content->setEnabled(!m_model.screeningBusy());
    m_applying = false;
}

QSlider *ScreeningSettingsPanel::slider(const QString &title) const
{
    const auto found = m_sliders.find(title);
    return found == m_sliders.end() ? nullptr : found->second.slider;
}

QCheckBox *ScreeningSettingsPanel::toggle(const QString &title) const
{
    const auto found = m_toggles.find(title);
    return found == m_toggles.end() ? nullptr : found->second.first;
}

QLabel *ScreeningSettingsPanel::valueText(const QString &title) const
{
    const auto found = m_sliders.find(title);
    return found == m_sliders.end() ? nullptr : found->second.value;
}

// ---- Screening progress -----------------------------------------------------------------------------------

ScreeningProgressPanel::ScreeningProgressPanel(AppModel &model, QWidget *parent)
    : QWidget(parent)
    , m_model(model)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 17);
    layout->setSpacing(9);

    auto *header = new QHBoxLayout;
    header->setSpacing(8);
    m_glyph = new GlyphLabel(u"viewfinder"_s, 18, &Theme::accent);
    header->addWidget(m_glyph);
    m_title = makeLabel(QString(), uiFont(12, QFont::DemiBold), Theme::text());
    header->addWidget(m_title);
    header->addStretch(1);
    m_cancel = new QPushButton(u"取消"_s);
    m_cancel->setFont(uiFont(10));
    m_cancel->setAutoDefault(false);
    connect(m_cancel, &QPushButton::clicked, this, [this] { m_model.cancelScreening(); });
    header->addWidget(m_cancel);
    m_close = new SmallIconButton(u"xmark"_s, u"关闭初筛进度"_s, [this] { m_model.setShowScreeningProgress(false); });
    header->addWidget(m_close);
    layout->addLayout(header);

    m_status = makeLabel(QString(), uiFont(10), Theme::muted(), true);
    m_status->setMaximumHeight(QFontMetrics(m_status->font()).lineSpacing() * 2 + 2);
    layout->addWidget(m_status);

    m_counts = new QWidget;
    auto *counts = new QVBoxLayout(m_counts);
    counts->setContentsMargins(0, 0, 0, 0);
    counts->setSpacing(9);
    auto *countRow = new QHBoxLayout;
    m_done = makeLabel(QString(), uiFont(11, QFont::Medium, true), Theme::text());
    m_elapsed = makeLabel(QString(), uiFont(10), Theme::muted());
    countRow->addWidget(m_done);
    countRow->addStretch(1);
    countRow->addWidget(m_elapsed);
    counts->addLayout(countRow);
    m_bar = new QProgressBar;
    m_bar->setTextVisible(false);
    m_bar->setFixedHeight(6);
    QPalette barPalette = m_bar->palette();
    barPalette.setColor(QPalette::Highlight, Theme::accent());
    m_bar->setPalette(barPalette);
    counts->addWidget(m_bar);
    auto *rateRow = new QHBoxLayout;
    m_rate = makeLabel(QString(), uiFont(10), Theme::muted());
    m_remaining = makeLabel(QString(), uiFont(10), Theme::muted());
    rateRow->addWidget(m_rate);
    rateRow->addStretch(1);
    rateRow->addWidget(m_remaining);
    counts->addLayout(rateRow);
    auto *grid = new QGridLayout;
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(6);
    for (int i = 0; i < 6; ++i) {
        if (i == 4) {
            m_duplicates = new QPushButton;
            m_duplicates->setFlat(true);
            m_duplicates->setFont(uiFont(10));
            m_duplicates->setToolTip(u"查看按组折叠的相似照片"_s);
            m_duplicates->setStyleSheet(u"QPushButton { text-align: left; padding: 0; border: none; }"_s);
            m_duplicates->setAutoDefault(false);
            setTextColor(m_duplicates, Theme::muted());
            connect(m_duplicates, &QPushButton::clicked, this, [this] {
                m_model.setActiveGroupID(std::nullopt);
                m_model.setScreeningFilter(WorkbenchText::kDuplicates);
                m_model.setSelectedIDs({});
            });
            grid->addWidget(m_duplicates, i / 2, i % 2, Qt::AlignLeft);
            m_cues.push_back(nullptr);
            continue;
        }
        QLabel *cue = makeLabel(QString(), uiFont(10), Theme::muted());
        grid->addWidget(cue, i / 2, i % 2, Qt::AlignLeft);
        m_cues.push_back(cue);
    }
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    counts->addLayout(grid);
    layout->addWidget(m_counts);

    m_waiting = new QProgressBar;
    m_waiting->setRange(0, 0);
    m_waiting->setTextVisible(false);
    m_waiting->setFixedSize(60, 6);
    layout->addWidget(m_waiting);

    for (const auto signal : { &AppModel::screeningBusyChanged, &AppModel::screeningStatusChanged,
             &AppModel::screeningProgressChanged, &AppModel::screeningElapsedChanged,
             &AppModel::screeningSettingsChanged, &AppModel::screeningUsedSettingsChanged,
             &AppModel::screeningDuplicateIDsChanged, &AppModel::screeningProjectIDChanged, &AppModel::projectChanged })
        connect(&m_model, signal, this, &ScreeningProgressPanel::refresh);
    refresh();
}

void ScreeningProgressPanel::refresh()
{
    const bool busy = m_model.screeningBusy();
    static_cast<GlyphLabel *>(m_glyph)->setGlyph(busy ? u"viewfinder"_s : u"checkmark.circle"_s);
    m_title->setText(busy ? u"本地初筛进行中"_s : u"本地初筛"_s);
    m_cancel->setVisible(busy);
    m_cancel->setEnabled(!m_model.screeningStatus().startsWith(u"正在停止"_s));
    m_close->setVisible(!busy);
    m_status->setText(m_model.screeningStatus());

    const std::optional<PhotoScreening::Progress> &progress = m_model.screeningProgress();
    const bool counted = progress && progress->total > 0;
    m_counts->setVisible(counted);
    m_waiting->setVisible(!counted && busy);
    if (!counted)
        return;

    const double elapsed = m_model.screeningElapsed();
    m_done->setText(QString::number(progress->completed) + u" / "_s + QString::number(progress->total));
    m_elapsed->setText(QString::asprintf("%.1f", elapsed) + u" 秒"_s);
    m_bar->setRange(0, static_cast<int>(std::min<qint64>(progress->total, INT_MAX)));
    m_bar->setValue(static_cast<int>(std::clamp<qint64>(progress->completed, 0, progress->total)));
    m_rate->setText(elapsed > 0.3
            ? QString::asprintf("%.1f", static_cast<double>(progress->completed) / elapsed) + u" 张 / 秒"_s
            : QString());
    if (busy && progress->completed > 2 && progress->completed < progress->total) {
        const auto left = static_cast<qint64>(elapsed * static_cast<double>(progress->total - progress->completed)
            / static_cast<double>(progress->completed));
        m_remaining->setText(u"约剩 "_s + QString::number(left) + u" 秒"_s);
    } else {
        m_remaining->setText(QString());
    }

    // During a run the cells follow the settings the run started with; afterwards those of the run shown.
    const PhotoScreening::Settings &settings = busy ? m_model.screeningSettings() : m_model.screeningUsedSettings();
    const auto cell = [](const QString &label, bool on, qint64 value) -> QString {
        return label + u"  "_s + (on ? QString::number(value) : u"—"_s);
    };
    m_cues[0]->setText(cell(u"过曝"_s, settings.exposure, progress->bright));
    m_cues[1]->setText(cell(u"欠曝"_s, settings.exposure, progress->dark));
    m_cues[2]->setText(cell(u"模糊"_s, settings.blur, progress->blur));
    m_cues[3]->setText(cell(u"闭眼"_s, settings.blink, progress->blink));
    m_cues[5]->setText(cell(u"解码失败"_s, true, progress->failed));
    const QString duplicates = busy ? u"整理中"_s
        : settings.duplicates       ? QString::number(m_model.screeningDuplicateIDs().size())
                                    : u"—"_s;
    m_duplicates->setText(u"重复  "_s + duplicates);
    const std::optional<QString> openID
        = m_model.project() ? std::optional<QString>(m_model.project()->id) : std::nullopt;
    m_duplicates->setEnabled(!busy && settings.duplicates && m_model.screeningProjectID() == openID);
}

QStringList ScreeningProgressPanel::visibleTexts() const { return visibleLabelTexts(this); }

void ScreeningProgressPanel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), withAlpha(Theme::sidebar(), 0.65));
    painter.fillRect(QRect(0, height() - 1, width(), 1), Theme::line());
}

// ---- Screening controls -----------------------------------------------------------------------------------

const QStringList &ScreeningControlsPanel::cueFilters()
{
    static const QStringList filters { u"全部"_s, u"正常"_s, u"过曝"_s, u"欠曝"_s, u"模糊"_s, u"闭眼"_s, u"重复"_s,
        u"未能分析"_s };
    return filters;
}

ScreeningControlsPanel::ScreeningControlsPanel(AppModel &model, QWidget *parent)
    : QWidget(parent)
    , m_model(model)
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 10, 12, 11);
    layout->setSpacing(6);
    layout->addStretch(1);
    m_picker = new QComboBox;
    m_picker->setFont(uiFont(10));
    m_picker->setFixedWidth(116);
    m_picker->setAccessibleName(u"初筛分类"_s);
    m_picker->setToolTip(u"按初筛线索分类；各类可重叠，正常表示未发现线索，不保证没有问题"_s);
    for (const QString &filter : cueFilters())
        m_picker->addItem(filter == ModelText::kScreeningAll ? u"初筛："_s + filter : filter, filter);
    connect(m_picker, &QComboBox::activated, this,
        [this](int index) { m_model.setScreeningFilter(m_picker->itemData(index).toString()); });
    layout->addWidget(m_picker);
    m_settings = new GlyphButton(u"slider.horizontal.3"_s, u"初筛检测设置"_s, 24);
    connect(m_settings, &QToolButton::clicked, this, [this] { setShowSettings(!showSettings()); });
    layout->addWidget(m_settings);
    m_start = new QPushButton;
    m_start->setFont(uiFont(10));
    m_start->setAutoDefault(false);
    m_start->setToolTip(u"基于照片预览生成问题分类和相似候选，不更改照片或标注"_s);
    connect(m_start, &QPushButton::clicked, this, [this] { m_model.screenPhotos(); });
    layout->addWidget(m_start);

    for (const auto signal : { &AppModel::screeningFilterChanged, &AppModel::screeningProjectIDChanged,
             &AppModel::screeningBusyChanged, &AppModel::projectChanged })
        connect(&m_model, signal, this, &ScreeningControlsPanel::refresh);
    refresh();
}

void ScreeningControlsPanel::setShowSettings(bool show)
{
    if (show == showSettings())
        return;
    if (!show) {
        m_popover->close();
        return;
    }
    // A popup beside the button, on the side towards the window's centre, with no arrow.
    auto *popover = new QFrame(this, Qt::Popup);
    popover->setAttribute(Qt::WA_DeleteOnClose);
    popover->setFrameShape(QFrame::StyledPanel);
    auto *layout = new QVBoxLayout(popover);
    layout->setContentsMargins(1, 1, 1, 1);
    layout->addWidget(new ScreeningSettingsPanel(m_model, popover));
    popover->adjustSize();
    const QPoint anchor = m_settings->mapToGlobal(QPoint(0, 0));
    QPoint position(anchor.x() - popover->width() - 6, anchor.y());
    if (const QScreen *screen = m_settings->screen()) {
        const QRect available = screen->availableGeometry();
        if (position.x() < available.left())
            position.setX(anchor.x() + m_settings->width() + 6);
        position.setY(std::clamp(
            position.y(), available.top(), std::max(available.top(), available.bottom() - popover->height())));
    }
    popover->move(position);
    m_popover = popover;
    connect(popover, &QObject::destroyed, this, [this] { refresh(); });
    popover->show();
}

void ScreeningControlsPanel::refresh()
{
    const std::optional<Project> &project = m_model.project();
    const int index = static_cast<int>(cueFilters().indexOf(m_model.screeningFilter()));
    if (index >= 0 && m_picker->currentIndex() != index)
        m_picker->setCurrentIndex(index);
    m_picker->setEnabled(project && m_model.screeningProjectID() == project->id);
    const bool busy = m_model.screeningBusy();
    m_settings->setEnabled(!busy);
    m_start->setText(busy ? u"初筛中…"_s : u"本地初筛"_s);
    m_start->setEnabled(!busy && untrashedCount(m_model) > 0);
}

void ScreeningControlsPanel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), withAlpha(Theme::sidebar(), 0.35));
    painter.fillRect(QRect(0, height() - 1, width(), 1), Theme::line());
}

// ---- Filmstrip --------------------------------------------------------------------------------------------

std::vector<SimilarStack> collapsedSimilarGroups(
    const std::vector<Asset> &visible, const std::vector<PhotoGroup> &groups)
{
    QHash<QString, const Asset *> index;
    index.reserve(static_cast<qsizetype>(visible.size()));
    for (const Asset &asset : visible)
        index.insert(asset.id, &asset);
    std::vector<SimilarStack> stacks;
    for (const PhotoGroup &group : groups) {
        if (group.kind != PhotoGroupKind::Similar)
            continue;
        const Asset *cover = nullptr;
        qint64 count = 0;
        for (const QString &id : group.assetIDs) {
            const auto found = index.constFind(id);
            if (found == index.constEnd())
                continue;
            if (!cover)
                cover = *found;
            ++count;
        }
        if (cover)
            stacks.push_back({ group, *cover, count });
    }
    std::stable_sort(stacks.begin(), stacks.end(), [](const SimilarStack &a, const SimilarStack &b) {
        return Text::localizedStandardCompare(a.cover.path, b.cover.path) < 0;
    });
    return stacks;
}

FilmstripModel::FilmstripModel(QObject *parent)
    : QAbstractListModel(parent)
{
}

int FilmstripModel::rowCount(const QModelIndex &parent) const
{
    if (parent.isValid())
        return 0;
    return static_cast<int>(m_stackMode ? m_stacks.size() : m_assets.size());
}

QVariant FilmstripModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const auto row = static_cast<std::size_t>(index.row());
    if (role == Qt::DisplayRole)
        return m_stackMode ? m_stacks[row].cover.filename() : m_assets[row].filename();
    if (role == Qt::ToolTipRole)
        return m_stackMode ? u"展开这组相似照片；封面仅用于展示，不代表推荐"_s : u"双击照片全屏预览"_s;
    if (role == Qt::AccessibleTextRole && m_stackMode)
        return u"相似组，%1 张：%2"_s.arg(m_stacks[row].visibleCount).arg(m_stacks[row].cover.filename());
    return {};
}

void FilmstripModel::reindex() const
{
    m_rows.emplace();
    if (m_stackMode) {
        for (std::size_t i = 0; i < m_stacks.size(); ++i)
            m_rows->insert(m_stacks[i].group.id, static_cast<int>(i));
    } else {
        m_rows->reserve(static_cast<qsizetype>(m_assets.size()));
        for (std::size_t i = 0; i < m_assets.size(); ++i)
            m_rows->insert(m_assets[i].id, static_cast<int>(i));
    }
}

void FilmstripModel::setAssets(std::vector<Asset> assets)
{
    const bool sameIDs = !m_stackMode && assets.size() == m_assets.size()
        && std::equal(assets.begin(), assets.end(), m_assets.begin(),
            [](const Asset &a, const Asset &b) { return a.id == b.id; });
    if (sameIDs) {
        for (std::size_t i = 0; i < assets.size(); ++i) {
            if (assets[i] == m_assets[i])
                continue;
            m_assets[i] = std::move(assets[i]);
            ++m_rowUpdates;
            const QModelIndex changed = index(static_cast<int>(i));
            Q_EMIT dataChanged(changed, changed);
        }
        return;
    }
    beginResetModel();
    m_stackMode = false;
    m_assets = std::move(assets);
    m_stacks.clear();
    m_rows.reset();
    ++m_resets;
    endResetModel();
}

void FilmstripModel::setStacks(std::vector<SimilarStack> stacks)
{
    const bool same = m_stackMode && stacks.size() == m_stacks.size()
        && std::equal(stacks.begin(), stacks.end(), m_stacks.begin(), [](const SimilarStack &a, const SimilarStack &b) {
               return a.group == b.group && a.cover == b.cover && a.visibleCount == b.visibleCount;
           });
    if (same)
        return;
    beginResetModel();
    m_stackMode = true;
    m_stacks = std::move(stacks);
    m_assets.clear();
    m_rows.reset();
    ++m_resets;
    endResetModel();
}

int FilmstripModel::rowOf(const QString &id) const
{
    if (!m_rows)
        reindex();
    return m_rows->value(id, -1);
}

void FilmstripModel::updateAsset(const Asset &asset)
{
    if (m_stackMode)
        return;
    const int row = rowOf(asset.id);
    if (row < 0 || m_assets[static_cast<std::size_t>(row)] == asset)
        return;
    m_assets[static_cast<std::size_t>(row)] = asset;
    ++m_rowUpdates;
    const QModelIndex changed = index(row);
    Q_EMIT dataChanged(changed, changed);
}

namespace
{

// Paints the strip's cells from the model's state: current and selected outlines, marks, badge, stars, dot.
class FilmstripDelegateImpl : public QStyledItemDelegate
{
public:
    explicit FilmstripDelegateImpl(Filmstrip &strip)
        : QStyledItemDelegate(&strip)
        , m_strip(strip)
    {
    }

    QSize sizeHint(const QStyleOptionViewItem &, const QModelIndex &index) const override
    {
        const auto *model = static_cast<const FilmstripModel *>(index.model());
        const QSize cell = model->stackMode() ? Filmstrip::kStackCell : Filmstrip::kAssetCell;
        return { cell.width() + Filmstrip::kCellSpacing, 120 };
    }

    bool helpEvent(QHelpEvent *event, QAbstractItemView *view, const QStyleOptionViewItem &option,
        const QModelIndex &index) override
    {
        // Over the retry symbol of a failed thumbnail, its own help.
        if (event->type() == QEvent::ToolTip && index.isValid()
            && m_strip.thumbnailRect(index.row()).contains(event->pos())
            && m_strip.thumbnails().state(m_strip.thumbnailAsset(index.row()).id)->failed()) {
            QToolTip::showText(event->globalPos(), QString::fromUtf16(kThumbnailRetryHelp), view);
            return true;
        }
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    }

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const auto *model = static_cast<const FilmstripModel *>(index.model());
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        if (model->stackMode())
            paintStack(*painter, option.rect, model->stacks()[static_cast<std::size_t>(index.row())]);
        else
            paintAsset(*painter, option.rect, model->assets()[static_cast<std::size_t>(index.row())]);
        painter->restore();
    }

private:
    static QRectF cellBox(const QRect &rect, QSize cell)
    {
        return { QPointF(rect.left(), rect.top() + (rect.height() - cell.height()) / 2.0), QSizeF(cell) };
    }

    void paintThumb(QPainter &painter, const QRectF &thumb, const Asset &asset) const
    {
        // Asks once per showing of the strip: painting the cell again starts nothing.
        ThumbnailState *state = m_strip.thumbnails().request(asset);
        QPainterPath clip;
        clip.addRoundedRect(thumb, 4, 4);
        painter.save();
        painter.setClipPath(clip);
        paintThumbnail(painter, thumb, *state, asset.kind);
        painter.restore();
    }

    void paintAsset(QPainter &painter, const QRect &rect, const Asset &asset) const
    {
        const QRectF cell = cellBox(rect, Filmstrip::kAssetCell);
        const bool current = asset.id == m_strip.currentID();
        const bool selected = m_strip.selectedIDs().contains(asset.id);
        const QRectF shape = cell.adjusted(0.5, 0.5, -0.5, -0.5);
        painter.setPen(Qt::NoPen);
        painter.setBrush(selected || current ? withAlpha(Theme::accent(), 0.1) : Theme::panel());
        painter.drawRoundedRect(shape, 6, 6);

        const QRectF thumb(cell.left() + 5, cell.top() + 5, 104, 72);
        paintThumb(painter, thumb, asset);
        if (asset.annotation.status != ReviewStatus::Unreviewed) {
            const QString badge = Theme::statusSymbol(asset.annotation.status);
            const QRectF disc(thumb.right() - 4 - 18, thumb.top() + 4, 18, 18);
            painter.setPen(Qt::NoPen);
            painter.setBrush(withAlpha(Theme::panel(), 0.9));
            painter.drawEllipse(disc);
            drawGlyph(painter, disc.adjusted(4, 4, -4, -4), badge, Theme::text());
        }
        painter.setFont(uiFont(9));
        painter.setPen(Theme::text());
        const QRectF name(cell.left() + 5, thumb.bottom() + 5, 104, 12);
        painter.drawText(name, Qt::AlignLeft | Qt::AlignVCenter,
            QFontMetricsF(painter.font()).elidedText(asset.filename(), Qt::ElideRight, name.width()));
        const qreal rowTop = name.bottom() + 5;
        for (qint64 star = 0; star < std::clamp<qint64>(asset.annotation.rating, 0, 5); ++star)
            drawGlyph(painter, QRectF(cell.left() + 5 + star * 9, rowTop, 7, 8), u"star.fill"_s, Theme::text());
        painter.setPen(Qt::NoPen);
        painter.setBrush(labelColor(asset.annotation.color));
        painter.drawEllipse(QRectF(cell.left() + 5 + 104 - 6, rowTop + 1, 6, 6));

        painter.setBrush(Qt::NoBrush);
        if (current)
            painter.setPen(QPen(Theme::accent(), 2));
        else if (selected)
            painter.setPen(QPen(withAlpha(Theme::accent(), 0.5), 1));
        else
            painter.setPen(QPen(Theme::line(), 1));
        painter.drawRoundedRect(current ? cell.adjusted(1, 1, -1, -1) : shape, 6, 6);

        if (m_strip.marksShown()) {
            const QRectF disc(cell.left() + 8, cell.top() + 8, 19, 19);
            painter.setPen(Qt::NoPen);
            painter.setBrush(selected ? Theme::accent() : Theme::panel());
            painter.drawEllipse(disc);
            drawGlyph(painter, disc.adjusted(2, 2, -2, -2), selected ? u"checkmark.circle.fill"_s : u"circle"_s,
                selected ? Theme::onAccent() : Theme::text(), Theme::accent());
        }
    }

    void paintStack(QPainter &painter, const QRect &rect, const SimilarStack &stack) const
    {
        const QRectF cell = cellBox(rect, Filmstrip::kStackCell);
        painter.setPen(QPen(Theme::line(), 1));
        painter.setBrush(Theme::panel());
        painter.drawRoundedRect(cell.adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
        const QRectF area(cell.left() + 5, cell.top() + 5, 110, 76);
        const QRectF thumb(area.right() - 104, area.top(), 104, 72);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Theme::raised());
        painter.drawRoundedRect(thumb.translated(5, -4).intersected(area.adjusted(0, -4, 5, 0)), 5, 5);
        paintThumb(painter, thumb, stack.cover);
        const QString badge = QString::number(stack.visibleCount) + u" 张"_s;
        painter.setFont(uiFont(10, QFont::DemiBold));
        const QFontMetricsF metrics(painter.font());
        const QRectF capsule(thumb.right() - 4 - metrics.horizontalAdvance(badge) - 12, thumb.top() + 4,
            metrics.horizontalAdvance(badge) + 12, metrics.height() + 6);
        painter.setBrush(QColor(0, 0, 0, 184));
        painter.drawRoundedRect(capsule, capsule.height() / 2, capsule.height() / 2);
        painter.setPen(Qt::white);
        painter.drawText(capsule, Qt::AlignCenter, badge);
        painter.setFont(uiFont(9));
        painter.setPen(Theme::text());
        const QRectF name(cell.left() + 5, area.bottom() + 4, 104, 12);
        painter.drawText(name, Qt::AlignLeft | Qt::AlignVCenter,
            QFontMetricsF(painter.font()).elidedText(stack.cover.filename(), Qt::ElideRight, name.width()));
    }

    Filmstrip &m_strip;
};

// The strip's list: clicks carry the event's modifiers; double clicks and context menus go to the filmstrip.
class StripView : public QListView
{
public:
    std::function<void(int, Qt::KeyboardModifiers, QPoint)> onClick;
    std::function<void(int)> onDoubleClick;
    std::function<void(int, QPoint)> onContextMenu;

    void setMargins(const QMargins &margins) { setViewportMargins(margins); }

protected:
    void mousePressEvent(QMouseEvent *event) override
    {
        const QModelIndex index = indexAt(event->position().toPoint());
        if (event->button() == Qt::LeftButton && index.isValid() && onClick)
            onClick(index.row(), event->modifiers(), event->position().toPoint());
        event->accept();
    }
    void mouseDoubleClickEvent(QMouseEvent *event) override
    {
        const QModelIndex index = indexAt(event->position().toPoint());
        if (event->button() == Qt::LeftButton && index.isValid() && onDoubleClick)
            onDoubleClick(index.row());
        event->accept();
    }
    void mouseMoveEvent(QMouseEvent *event) override { event->accept(); }
    void mouseReleaseEvent(QMouseEvent *event) override { event->accept(); }
    void contextMenuEvent(QContextMenuEvent *event) override
    {
        const QModelIndex index = indexAt(event->pos());
        if (index.isValid() && onContextMenu)
            onContextMenu(index.row(), event->globalPos());
        event->accept();
    }
};

} // namespace

Filmstrip::Filmstrip(AppModel &model, ThumbnailStore &thumbnails, QWidget *parent)
    : QWidget(parent)
    , m_model(model)
    , m_thumbnails(thumbnails)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(divider());

    auto *header = new QHBoxLayout;
    header->setContentsMargins(16, 8, 16, 8);
    header->setSpacing(12);
    const QFont small = uiFont(9);
    const auto headerButton = [&small](const QString &text) {
        auto *button = new QPushButton(text);
        button->setFont(small);
        button->setAutoDefault(false);
        button->setFocusPolicy(Qt::NoFocus);
        return button;
    };
    m_stackCount = makeLabel(QString(), small, Theme::muted());
    m_stackHint = makeLabel(u"点击展开同场景照片"_s, small, Theme::muted());
    m_back = headerButton(u"返回重复组"_s);
    connect(m_back, &QPushButton::clicked, this, [this] { m_model.returnToSimilarGroups(); });
    m_count = makeLabel(QString(), small, Theme::muted());
    // Digits of equal width, so the count does not make the header jump.
    m_selected = makeLabel(QString(), uiFont(9, QFont::Normal, true), Theme::muted());
    m_multi = new QCheckBox(u"多选"_s);
    m_multi->setFont(small);
    m_multi->setFocusPolicy(Qt::NoFocus);
    connect(m_multi, &QCheckBox::toggled, this, &Filmstrip::setMultipleSelection);
    m_selectAll = headerButton(u"全选"_s);
    connect(m_selectAll, &QPushButton::clicked, this, [this] { m_model.selectAllVisible(); });
    m_clear = headerButton(u"取消选择"_s);
    connect(m_clear, &QPushButton::clicked, this, [this] { m_model.setSelectedIDs({}); });
    m_preparingIndicator = new QProgressBar;
    m_preparingIndicator->setRange(0, 0);
    m_preparingIndicator->setTextVisible(false);
    m_preparingIndicator->setFixedSize(40, 6);
    m_preparingText = makeLabel(WorkbenchText::kPreparing, small, Theme::muted());
    m_hint = makeLabel(WorkbenchText::kFilmstripHint, small, Theme::muted());
    for (QWidget *widget : std::initializer_list<QWidget *> { m_stackCount, m_stackHint, m_back, m_count, m_selected,
             m_multi, m_selectAll, m_clear, m_preparingIndicator, m_preparingText })
        header->addWidget(widget);
    header->addStretch(1);
    header->addWidget(m_hint);
    layout->addLayout(header);

    m_listModel = new FilmstripModel(this);
    auto *strip = new StripView;
    m_strip = strip;
    strip->setModel(m_listModel);
    strip->setItemDelegate(new FilmstripDelegateImpl(*this));
    strip->setFlow(QListView::LeftToRight);
    strip->setWrapping(false);
    strip->setUniformItemSizes(true);
    strip->setLayoutMode(QListView::SinglePass);
    strip->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    strip->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    strip->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    strip->setSelectionMode(QAbstractItemView::NoSelection);
    strip->setFocusPolicy(Qt::NoFocus);
    strip->setFrameShape(QFrame::NoFrame);
    strip->setFixedHeight(kStripHeight);
    strip->setMargins(QMargins(15, 0, 15 - kCellSpacing, 12));
    strip->setAutoFillBackground(false);
    strip->viewport()->setAutoFillBackground(false);
    strip->onClick = [this](int row, Qt::KeyboardModifiers modifiers, QPoint at) { clicked(row, modifiers, at); };
    strip->onDoubleClick = [this](int row) { doubleClicked(row); };
    strip->onContextMenu = [this](int row, QPoint position) { showContextMenu(row, position); };
    layout->addWidget(strip);
    m_scroll = new QPropertyAnimation(strip->horizontalScrollBar(), "value", this);
    m_scroll->setDuration(250);
    m_scroll->setEasingCurve(QEasingCurve::InOutQuad);

    // Shown again after being hidden, each cell asks once more (a failed thumbnail is tried again then).
    m_thumbnails.followShowing(this);
    connect(&m_thumbnails, &ThumbnailStore::changed, this, [this](const QString &assetID) {
        if (m_listModel->stackMode()) {
            m_strip->viewport()->update();
            return;
        }
        const int row = m_listModel->rowOf(assetID);
        if (row >= 0)
            m_strip->update(m_listModel->index(row));
    });
    connect(&m_model, &AppModel::projectChanged, this, &Filmstrip::scheduleRefresh);
    const auto listingChanged = [this] {
        m_listingChanged = true;
        scheduleRefresh();
    };
    connect(&m_model, &AppModel::screeningFilterChanged, this, listingChanged);
    for (const auto signal : kListFilterSignals)
        connect(&m_model, signal, this, listingChanged);
    connect(&m_model, &AppModel::selectedIDsChanged, this, [this] {
        refreshHeader();
        m_strip->viewport()->update();
    });
    connect(&m_model, &AppModel::busyChanged, this, &Filmstrip::refreshHeader);
    refresh();
}

QString Filmstrip::currentID() const
{
    const std::optional<Project> &project = m_model.project();
    return project ? project->selectedID.value_or(QString()) : QString();
}

const QSet<QString> &Filmstrip::selectedIDs() const { return m_model.selectedIDs(); }

bool Filmstrip::marksShown() const { return m_multipleSelection || m_model.selectedIDs().size() >= 2; }

void Filmstrip::setMultipleSelection(bool on)
{
    if (m_multi->isChecked() != on)
        m_multi->setChecked(on);
    if (m_multipleSelection == on)
        return;
    m_multipleSelection = on;
    m_strip->viewport()->update();
    Q_EMIT multipleSelectionChanged(on);
}

void Filmstrip::setPreparingOperation(bool on)
{
    if (m_preparing == on)
        return;
    m_preparing = on;
    refreshHeader();
}

void Filmstrip::scheduleRefresh()
{
    if (m_refreshQueued)
        return;
    m_refreshQueued = true;
    QMetaObject::invokeMethod(this, &Filmstrip::refresh, Qt::QueuedConnection);
}

namespace
{

bool sameExceptAnnotation(const Asset &a, const Asset &b)
{
    return a.id == b.id && a.path == b.path && a.kind == b.kind && a.size == b.size && a.metadata == b.metadata
        && a.segments == b.segments && a.trashedAt == b.trashedAt && a.trashPath == b.trashPath && a.issue == b.issue;
}

} // namespace

bool Filmstrip::updateAnnotationsInPlace()
{
    const std::optional<Project> &project = m_model.project();
    // Filters and sorts that read annotations can move or hide rows: those take the whole list again.
    const bool annotationsPlaceNothing = !m_model.status() && m_model.minimumRating() == 0 && m_model.search().isEmpty()
        && m_model.sort() != ModelText::kSortRating;
    if (m_listingChanged || m_listModel->stackMode() || !project || m_projectID != project->id
        || !annotationsPlaceNothing || project->assets.size() != m_projectAssets.size())
        return false;
    for (std::size_t i = 0; i < project->assets.size(); ++i)
        if (!sameExceptAnnotation(project->assets[i], m_projectAssets[i]))
            return false;
    for (std::size_t i = 0; i < project->assets.size(); ++i)
        if (project->assets[i].annotation != m_projectAssets[i].annotation)
            m_listModel->updateAsset(project->assets[i]);
    return true;
}

void Filmstrip::refresh()
{
    m_refreshQueued = false;
    const bool stacks = m_model.screeningFilter() == WorkbenchText::kDuplicates && !m_model.activeGroupID();
    if (!updateAnnotationsInPlace()) {
        if (stacks)
            m_listModel->setStacks(collapsedSimilarGroups(m_model.filtered(), m_model.photoGroups()));
        else
            m_listModel->setAssets(m_model.filtered());
    }
    m_listingChanged = false;
    m_projectID = m_model.project() ? std::optional<QString>(m_model.project()->id) : std::nullopt;
    m_projectAssets = m_model.project() ? m_model.project()->assets : std::vector<Asset> {};
    refreshHeader();
    m_strip->viewport()->update();

    // Follow the current asset when it changes to another one (not when the strip first shows).
    const std::optional<QString> selectedID = m_model.project() ? m_model.project()->selectedID : std::nullopt;
    if (!m_seenFirst) {
        m_seenFirst = true;
        m_lastSelectedID = selectedID;
        return;
    }
    if (selectedID != m_lastSelectedID) {
        m_lastSelectedID = selectedID;
        if (selectedID)
            followCurrent(*selectedID);
    }
}

void Filmstrip::followCurrent(const QString &id)
{
    if (m_listModel->stackMode())
        return;
    const int row = m_listModel->rowOf(id);
    if (row < 0)
        return;
    QScrollBar *bar = m_strip->horizontalScrollBar();
    const QRect rect = m_strip->visualRect(m_listModel->index(row));
    const int target = std::clamp(
        bar->value() + rect.center().x() - m_strip->viewport()->width() / 2, bar->minimum(), bar->maximum());
    m_scroll->stop();
    m_scroll->setStartValue(bar->value());
    m_scroll->setEndValue(target);
    m_scroll->start();
}

QRect Filmstrip::cellRect(int row) const
{
    const QRect item = m_strip->visualRect(m_listModel->index(row));
    const QSize cell = m_listModel->stackMode() ? kStackCell : kAssetCell;
    return { QPoint(item.left(), item.top() + (item.height() - cell.height()) / 2), cell };
}

QRect Filmstrip::thumbnailRect(int row) const
{
    // The cover of a stack sits at the right of its 110-wide area; an asset's picture at the cell's inset.
    const QRect cell = cellRect(row);
    return { cell.topLeft() + QPoint(m_listModel->stackMode() ? 11 : 5, 5), QSize(104, 72) };
}

const Asset &Filmstrip::thumbnailAsset(int row) const
{
    const auto at = static_cast<std::size_t>(row);
    return m_listModel->stackMode() ? m_listModel->stacks()[at].cover : m_listModel->assets()[at];
}

void Filmstrip::refreshHeader()
{
    const bool stacks = m_listModel->stackMode();
    const std::vector<Asset> &assets = m_listModel->assets();
    qint64 selected = 0;
    for (const Asset &asset : assets)
        selected += m_model.selectedIDs().contains(asset.id) ? 1 : 0;
    m_stackCount->setVisible(stacks);
    m_stackHint->setVisible(stacks);
    m_stackCount->setText(u"相似照片 · %1 组"_s.arg(m_listModel->stacks().size()));
    m_back->setVisible(
        !stacks && m_model.screeningFilter() == WorkbenchText::kDuplicates && m_model.activeGroupID().has_value());
    for (QWidget *widget :
        std::initializer_list<QWidget *> { m_count, m_selected, m_multi, m_selectAll, m_clear, m_hint })
        widget->setVisible(!stacks);
    m_count->setText(u"胶片 · %1 件"_s.arg(assets.size()));
    m_selected->setText(u"已选 %1 件"_s.arg(selected));
    m_selectAll->setEnabled(!assets.empty() && !m_model.busy());
    m_clear->setEnabled(!m_model.selectedIDs().isEmpty());
    m_preparingIndicator->setVisible(m_preparing);
    m_preparingText->setVisible(m_preparing);
}

QStringList Filmstrip::headerTexts() const
{
    QStringList texts;
    for (QWidget *widget : std::initializer_list<QWidget *> { m_stackCount, m_stackHint, m_back, m_count, m_selected,
             m_multi, m_selectAll, m_clear, m_preparingText, m_hint }) {
        if (!widget->isVisibleTo(this))
            continue;
        if (const auto *label = qobject_cast<QLabel *>(widget))
            texts << label->text();
        else if (const auto *button = qobject_cast<QAbstractButton *>(widget))
            texts << button->text();
    }
    return texts;
}

void Filmstrip::clicked(int row, Qt::KeyboardModifiers modifiers, QPoint at)
{
    // The retry symbol of a failed thumbnail loads it again; the click acts on the cell as well.
    const Asset &shown = thumbnailAsset(row);
    if (thumbnailRect(row).contains(at) && m_thumbnails.state(shown.id)->failed())
        m_thumbnails.retry(shown);
    if (m_listModel->stackMode()) {
        m_model.openSimilarGroup(m_listModel->stacks()[static_cast<std::size_t>(row)].group);
    } else {
        const bool extending = m_multipleSelection || modifiers.testFlag(Qt::ControlModifier);
        const bool range = modifiers.testFlag(Qt::ShiftModifier);
        m_model.selectFilmstrip(m_listModel->assets()[static_cast<std::size_t>(row)].id, extending, range);
    }
    // A click in the strip takes the keyboard focus away from a text field.
    if (QWidget *focus = QApplication::focusWidget())
        focus->clearFocus();
}

void Filmstrip::doubleClicked(int row)
{
    if (m_listModel->stackMode())
        return;
    m_model.openPhotoFullscreen(m_listModel->assets()[static_cast<std::size_t>(row)].id);
}

QMenu *Filmstrip::contextMenu(const QString &assetID)
{
    auto *menu = new QMenu(this);
    const std::vector<Asset> context = m_model.contextSelection(assetID);
    QAction *titleLine = menu->addAction(u"%1 件素材"_s.arg(context.size()));
    titleLine->setEnabled(false);
    const bool lightroom = m_model.project() && m_model.project()->lightroomImported;
    const bool blocked = m_model.busy() || m_preparing;
    QAction *copy = menu->addAction(u"复制到指定文件夹…"_s);
    copy->setEnabled(!blocked);
    connect(copy, &QAction::triggered, this,
        [this, assetID] { Q_EMIT organizeRequested(OrganizerRequest::Copy, assetID); });
    QAction *move = menu->addAction(u"移动到指定文件夹…"_s);
    move->setEnabled(!blocked && !lightroom);
    connect(move, &QAction::triggered, this,
        [this, assetID] { Q_EMIT organizeRequested(OrganizerRequest::Move, assetID); });
    menu->addSeparator();
    connect(menu->addAction(u"全选当前筛选结果"_s), &QAction::triggered, this, [this] { m_model.selectAllVisible(); });
    connect(menu->addAction(u"取消选择"_s), &QAction::triggered, this, [this] { m_model.setSelectedIDs({}); });
    menu->addSeparator();
    QAction *trash = menu->addAction(u"移动到废纸篓…"_s);
    trash->setEnabled(!blocked && !lightroom);
    connect(trash, &QAction::triggered, this, [this, assetID] {
        const std::vector<Asset> targets = m_model.contextSelection(assetID);
        if (!m_model.selectedIDs().contains(assetID))
            m_model.select(assetID, false);
        m_model.requestTrash(targets);
    });
    return menu;
}

void Filmstrip::showContextMenu(int row, const QPoint &globalPosition)
{
    if (m_listModel->stackMode())
        return;
    QMenu *menu = contextMenu(m_listModel->assets()[static_cast<std::size_t>(row)].id);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(globalPosition);
}

void Filmstrip::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), withAlpha(Theme::sidebar(), 0.4));
}

// ---- Organizer preparation --------------------------------------------------------------------------------

OrganizerPreparation::OrganizerPreparation(WorkbenchView &page)
    : QObject(&page)
    , m_page(page)
    , m_model(page.model())
    , m_state(page.state())
{
    m_pool.setMaxThreadCount(1);
    connect(&m_state, &WorkbenchState::organizerPlanChanged, this, &OrganizerPreparation::present);
}

OrganizerPreparation::~OrganizerPreparation() { m_pool.waitForDone(); }

OrganizerConfirmation *OrganizerPreparation::sheet() const { return m_sheet; }

void OrganizerPreparation::present()
{
    const std::optional<OrganizerPlan> &plan = m_state.organizerPlan();
    if (m_sheet && (!plan || m_sheet->plan() != *plan)) {
        OrganizerConfirmation *sheet = m_sheet;
        m_sheet = nullptr;
        sheet->close();
    }
    if (!plan || m_sheet)
        return;
    auto *sheet = new OrganizerConfirmation(
        *plan, m_model,
        [this] {
            m_sheet = nullptr;
            m_page.confirmOrganizerPlan();
        },
        [this] {
            m_sheet = nullptr;
            m_page.cancelOrganizerPlan();
        },
        m_page.window());
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    m_sheet = sheet;
    sheet->open();
}

void OrganizerPreparation::prepareOrganizer(OrganizerRequest request, const QString &clickedID)
{
    const std::optional<Project> &project = m_model.project();
    if (m_model.busy() || m_state.preparingOperation() || !project)
        return;
    const QString projectID = project->id;
    const bool lightroom = project->lightroomImported;
    const std::vector<Asset> assets = m_model.contextSelection(clickedID);
    if (assets.empty())
        return;
    if (!m_model.selectedIDs().contains(clickedID))
        m_model.select(clickedID, false);
    PlatformServices *platform = m_model.platform();
    if (!platform)
        return;
    OpenPanelOptions options;
    options.chooseFolders = true;
    options.chooseFiles = false;
    options.multipleSelection = false;
    options.prompt = u"选择"_s + title(request) + u"目标"_s;
    options.message = u"将"_s + title(request) + u" "_s + QString::number(assets.size())
        + u" 件所选素材，保留原文件名；接下来预检并确认。"_s;
    const std::optional<QList<QUrl>> chosen = platform->runOpenPanel(options);
    if (!chosen || chosen->isEmpty() || !chosen->first().isLocalFile())
        return;
    const QString target = chosen->first().toLocalFile();

    m_state.setPreparingOperation(true);
    Background::run(m_pool, [assets, target, projectID, request, lightroom] {
        return FileOrganizer::prepare(assets, target, projectID, request, lightroom);
    }).then(this, [this, projectID](Background::Outcome<OrganizerPlan> outcome) {
        if (outcome.error)
            m_model.setError(*outcome.error);
        else if (m_model.project() && m_model.project()->id == projectID)
            m_state.setOrganizerPlan(*outcome.value);
        m_state.setPreparingOperation(false);
    });
}

// ---- The page's panels --------------------------------------------------------------------------------------

void WorkbenchView::installPanels()
{
    auto *thumbnails = new ThumbnailStore(this);
    auto *filmstrip = new Filmstrip(m_model, *thumbnails);
    filmstrip->setMultipleSelection(m_state->multipleSelection());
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
    followProgress();
    setRightColumn(column);
}

Filmstrip *WorkbenchView::filmstripPanel() const { return findChild<Filmstrip *>(); }
InspectorView *WorkbenchView::inspector() const { return findChild<InspectorView *>(); }
ScreeningProgressPanel *WorkbenchView::screeningProgressPanel() const { return findChild<ScreeningProgressPanel *>(); }
ScreeningControlsPanel *WorkbenchView::screeningControls() const { return findChild<ScreeningControlsPanel *>(); }
OrganizerPreparation *WorkbenchView::organizerPreparation() const { return findChild<OrganizerPreparation *>(); }

} // namespace Talvex
