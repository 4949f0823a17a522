// The filmstrip, its list model, delegate and the similar-photo stacks.
#include "workbench/Filmstrip.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>

#include "AppModel.h"
#include "BackgroundTask.h"
#include "Foundation.h"
#include "foundation/Glyphs.h"
#include "foundation/Theme.h"
#include "foundation/Thumbnails.h"
#include "workbench/WorkbenchElements.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{

// Builds one stack for each Similar group that has at least one visible member. The cover is the
// first id in the group's own order that is visible, and the count covers only visible members.
// For example, a group [a, b, c] with only b and c visible gives cover b and count 2. A group with
// no visible member yields no stack.
std::vector<SimilarStack> collapsedSimilarGroups(
    const std::vector<Asset> &visible, const std::vector<PhotoGroup> &groups)
{
    // Maps ids to pointers into `visible`, so the pointers are valid only during this call. If an
    // id appears twice in `visible`, `insert` replaces the first entry and the later asset wins.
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
    // Stacks are ordered by their covers' paths using the localized standard comparison. The sort
    // is stable, so stacks whose covers share a path keep the order of `groups`.
    std::stable_sort(stacks.begin(), stacks.end(), [](const SimilarStack &a, const SimilarStack &b) {
        return Text::localizedStandardCompare(a.cover.path, b.cover.path) < 0;
    });
    return stacks;
}

FilmstripModel::FilmstripModel(QObject *parent)
    : QAbstractListModel(parent)
{
}

// The model is a flat list: a valid parent has no children. The row count comes from the stacks or
// the assets, depending on the mode.
int FilmstripModel::rowCount(const QModelIndex &parent) const
{
    if (parent.isValid())
        return 0;
    return static_cast<int>(m_stackMode ? m_stacks.size() : m_assets.size());
}

QVariant FilmstripModel::data(const QModelIndex &index, int role) const
{
    // Rows past the end of the current mode's list return an empty QVariant instead of indexing
    // out of range.
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const auto row = static_cast<std::size_t>(index.row());
    if (role == Qt::DisplayRole)
        return m_stackMode ? m_stacks[row].cover.filename() : m_assets[row].filename();
    if (role == Qt::ToolTipRole)
        return m_stackMode ? u"展开这组相似照片；封面仅用于展示，不代表推荐"_s : u"双击照片全屏预览"_s;
    // Only stack rows carry an accessible text; it gives the visible count followed by the cover's
    // file name.
    if (role == Qt::AccessibleTextRole && m_stackMode)
        return u"相似组，%1 张：%2"_s.arg(m_stacks[row].visibleCount).arg(m_stacks[row].cover.filename());
    return {};
}

// Builds the id-to-row map lazily on the first `rowOf` after a reset. In stack mode it is keyed by
// group id and in asset mode by asset id, so callers must pass the kind of id that matches the
// mode. If an id is duplicated, the later row overwrites the earlier one.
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
    // An in-place update is possible only in asset mode, when the new list holds the same ids in
    // the same order. In that case each row keeps its id, so the row map stays valid and is not
    // reset.
    const bool sameIDs = !m_stackMode && assets.size() == m_assets.size()
        && std::equal(assets.begin(), assets.end(), m_assets.begin(),
            [](const Asset &a, const Asset &b) { return a.id == b.id; });
    if (sameIDs) {
        // Each changed row gets its own `dataChanged`, so the view keeps its scroll position. For
        // example, going from old [a, b] to new [a, b'] signals row 1 only and adds one to
        // `m_rowUpdates`.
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
    // A different set or order of ids, or a switch out of stack mode, resets the whole model and
    // drops the row map. The map is rebuilt on demand.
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
    // Stacks have no per-row path: an identical list does nothing, and any difference resets the
    // model.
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

// Returns -1 for an id that is not listed in the current mode, including an asset id looked up
// while in stack mode.
int FilmstripModel::rowOf(const QString &id) const
{
    if (!m_rows)
        reindex();
    return m_rows->value(id, -1);
}

// Does nothing in stack mode, for an asset not in the list (for example one filtered out), or when
// the stored asset is already equal.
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
    // The strip is the delegate's QObject parent, so the delegate is destroyed with it. The
    // delegate reads the current, selected and marks state back from the strip.
    explicit FilmstripDelegateImpl(Filmstrip &strip)
        : QStyledItemDelegate(&strip)
        , m_strip(strip)
    {
    }

    QSize sizeHint(const QStyleOptionViewItem &, const QModelIndex &index) const override
    {
        const auto *model = static_cast<const FilmstripModel *>(index.model());
        const QSize cell = model->stackMode() ? Filmstrip::kStackCell : Filmstrip::kAssetCell;
        // Each item is one cell wide plus `kCellSpacing`, and the row is 120 high. The cell is
        // drawn at the item's left, so the spacing falls to its right.
        return { cell.width() + Filmstrip::kCellSpacing, 120 };
    }

    // This tooltip overrides the model's only when the pointer is inside the thumbnail rectangle
    // and that thumbnail has failed. Every other case falls back to the default tooltip from
    // `Qt::ToolTipRole`.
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
        // save/restore keeps the antialiasing, pens and fonts set for one cell from leaking into
        // the next.
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        if (model->stackMode())
            paintStack(*painter, option.rect, model->stacks()[static_cast<std::size_t>(index.row())]);
        else
            paintAsset(*painter, option.rect, model->assets()[static_cast<std::size_t>(index.row())]);
        painter->restore();
    }

private:
    // Centres a cell of fixed size vertically in the item's rectangle, aligned left. A cell of
    // height h starts (120 − h) / 2 below the top of the 120-high row.
    static QRectF cellBox(const QRect &rect, QSize cell)
    {
        return { QPointF(rect.left(), rect.top() + (rect.height() - cell.height()) / 2.0), QSizeF(cell) };
    }

    void paintThumb(QPainter &painter, const QRectF &thumb, const Asset &asset) const
    {
        // Asks once per showing of the strip: painting the cell again starts nothing.
        ThumbnailState *state = m_strip.thumbnails().request(asset);
        QPainterPath clip;
        // Rounds the thumbnail's corners by clipping to a 4-radius rounded rectangle. The inner
        // save/restore drops the clip before the badges and text are drawn.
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
        // Inset by half a pixel so a 1-pixel stroke falls on whole pixels inside the cell.
        const QRectF shape = cell.adjusted(0.5, 0.5, -0.5, -0.5);
        painter.setPen(Qt::NoPen);
        painter.setBrush(selected || current ? Theme::withAlpha(Theme::accent(), 0.1) : Theme::panel());
        painter.drawRoundedRect(shape, 6, 6);

        // The picture is 104 by 72 at a 5-pixel inset. `Filmstrip::thumbnailRect` repeats these
        // numbers for hit testing, so the two must change together.
        const QRectF thumb(cell.left() + 5, cell.top() + 5, 104, 72);
        paintThumb(painter, thumb, asset);
        if (asset.annotation.status != ReviewStatus::Unreviewed) {
            const QString badge = Theme::statusSymbol(asset.annotation.status);
            // An 18-pixel disc sits 4 pixels in from the thumbnail's top-right corner. It is drawn
            // only for reviewed photos.
            const QRectF disc(thumb.right() - 4 - 18, thumb.top() + 4, 18, 18);
            painter.setPen(Qt::NoPen);
            painter.setBrush(Theme::withAlpha(Theme::panel(), 0.9));
            painter.drawEllipse(disc);
            drawGlyph(painter, disc.adjusted(4, 4, -4, -4), badge, Theme::text());
        }
        painter.setFont(uiFont(9));
        painter.setPen(Theme::text());
        const QRectF name(cell.left() + 5, thumb.bottom() + 5, 104, 12);
        painter.drawText(name, Qt::AlignLeft | Qt::AlignVCenter,
            QFontMetricsF(painter.font()).elidedText(asset.filename(), Qt::ElideRight, name.width()));
        const qreal rowTop = name.bottom() + 5;
        // Ratings are clamped to 0–5 before drawing, so a rating of 7 draws five stars and −1
        // draws none. Stars step 9 pixels apart, starting from the thumbnail's left edge.
        for (qint64 star = 0; star < std::clamp<qint64>(asset.annotation.rating, 0, 5); ++star)
            drawGlyph(painter, QRectF(cell.left() + 5 + star * 9, rowTop, 7, 8), u"star.fill"_s, Theme::text());
        painter.setPen(Qt::NoPen);
        painter.setBrush(labelColor(asset.annotation.color));
        // The 6-pixel colour dot ends at x = left + 5 + 104, which lines its right edge up with
        // the thumbnail's right edge.
        painter.drawEllipse(QRectF(cell.left() + 5 + 104 - 6, rowTop + 1, 6, 6));

        painter.setBrush(Qt::NoBrush);
        // The outline is drawn after the contents so it lies on top. Current gets a 2-pixel accent
        // line, selected a half-transparent 1-pixel accent line, and anything else the plain line
        // colour.
        if (current)
            painter.setPen(QPen(Theme::accent(), 2));
        else if (selected)
            painter.setPen(QPen(Theme::withAlpha(Theme::accent(), 0.5), 1));
        else
            painter.setPen(QPen(Theme::line(), 1));
        // The 2-pixel pen is centred on a path inset by 1, so the whole stroke stays inside the
        // cell box.
        painter.drawRoundedRect(current ? cell.adjusted(1, 1, -1, -1) : shape, 6, 6);

        // Selection marks are drawn last so they sit above the outline. They appear in
        // multiple-selection mode, or whenever two or more photos are selected.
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
        // The stack's 110-wide area holds the 104-wide cover aligned right, 6 pixels in. This
        // gives the 11 used by `thumbnailRect` (5 + 6).
        const QRectF area(cell.left() + 5, cell.top() + 5, 110, 76);
        const QRectF thumb(area.right() - 104, area.top(), 104, 72);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Theme::raised());
        // A card behind the cover is offset 5 right and 4 up, then clipped to the area extended by
        // those same amounts. Only the offset edges show, which gives the stacked look.
        painter.drawRoundedRect(thumb.translated(5, -4).intersected(area.adjusted(0, -4, 5, 0)), 5, 5);
        paintThumb(painter, thumb, stack.cover);
        const QString badge = QString::number(stack.visibleCount) + u" 张"_s;
        painter.setFont(uiFont(10, QFont::DemiBold));
        const QFontMetricsF metrics(painter.font());
        // The count capsule is the text's advance plus 12 wide and the font height plus 6 high,
        // right-aligned 4 pixels inside the cover. Its radius of half the height makes the ends
        // round.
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
    // Each callback is optional; an event whose callback is unset is still accepted and does
    // nothing more.
    std::function<void(int, Qt::KeyboardModifiers, QPoint)> onClick;
    std::function<void(int)> onDoubleClick;
    std::function<void(int, QPoint)> onContextMenu;

    void setMargins(const QMargins &margins) { setViewportMargins(margins); }

protected:
    // Only a left press on a row reports the click. The base QListView handler is never called, so
    // the view's own selection, current-index and drag handling do not run. Selection lives in the
    // app model instead.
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
    // Moves and releases are swallowed as well, so no rubber band or drag starts from the view's
    // defaults.
    void mouseMoveEvent(QMouseEvent *event) override { event->accept(); }
    void mouseReleaseEvent(QMouseEvent *event) override { event->accept(); }
    void contextMenuEvent(QContextMenuEvent *event) override
    {
        const QModelIndex index = indexAt(event->pos());
        // Every valid row is passed on; the filmstrip decides which mode allows a menu.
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
    // The divider is the first thing in the layout, so it draws the top edge above the header.
    layout->addWidget(divider());

    auto *header = new QHBoxLayout;
    header->setContentsMargins(16, 8, 16, 8);
    header->setSpacing(12);
    const QFont small = uiFont(9);
    // Header buttons are not auto-default and take no focus, so clicking them leaves the keyboard
    // focus where it was.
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
    // Toggling the box calls `setMultipleSelection`, which in turn keeps the box in step when the
    // mode is set from elsewhere.
    connect(m_multi, &QCheckBox::toggled, this, &Filmstrip::setMultipleSelection);
    m_selectAll = headerButton(u"全选"_s);
    connect(m_selectAll, &QPushButton::clicked, this, [this] { m_model.selectAllVisible(); });
    m_clear = headerButton(u"取消选择"_s);
    connect(m_clear, &QPushButton::clicked, this, [this] { m_model.setSelectedIDs({}); });
    m_preparingIndicator = new QProgressBar;
    // A 0–0 range puts QProgressBar into its busy, indeterminate animation.
    m_preparingIndicator->setRange(0, 0);
    m_preparingIndicator->setTextVisible(false);
    m_preparingIndicator->setFixedSize(40, 6);
    m_preparingText = makeLabel(WorkbenchText::kPreparing, small, Theme::muted());
    m_hint = makeLabel(WorkbenchText::kFilmstripHint, small, Theme::muted());
    for (QWidget *widget : std::initializer_list<QWidget *> { m_stackCount, m_stackHint, m_back, m_count, m_selected,
             m_multi, m_selectAll, m_clear, m_preparingIndicator, m_preparingText })
        header->addWidget(widget);
    // The stretch pushes the hint to the header's far right, after every other item.
    header->addStretch(1);
    header->addWidget(m_hint);
    layout->addLayout(header);

    m_listModel = new FilmstripModel(this);
    auto *strip = new StripView;
    m_strip = strip;
    strip->setModel(m_listModel);
    // The delegate holds a reference to this filmstrip, so it is created only once the filmstrip's
    // members exist.
    strip->setItemDelegate(new FilmstripDelegateImpl(*this));
    strip->setFlow(QListView::LeftToRight);
    strip->setWrapping(false);
    // Uniform sizes let the view take one item's size for all rows instead of asking each one.
    strip->setUniformItemSizes(true);
    strip->setLayoutMode(QListView::SinglePass);
    strip->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    strip->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    strip->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The view keeps no selection of its own: the delegate paints selection from `AppModel`.
    strip->setSelectionMode(QAbstractItemView::NoSelection);
    strip->setFocusPolicy(Qt::NoFocus);
    strip->setFrameShape(QFrame::NoFrame);
    strip->setFixedHeight(kStripHeight);
    // The right margin is reduced by `kCellSpacing` because the last item already carries that
    // spacing, so the visible gap on each side is 15.
    strip->setMargins(QMargins(15, 0, 15 - kCellSpacing, 12));
    strip->setAutoFillBackground(false);
    // The view and its viewport paint no background, so the tint from `paintEvent` shows through
    // the strip.
    strip->viewport()->setAutoFillBackground(false);
    strip->onClick = [this](int row, Qt::KeyboardModifiers modifiers, QPoint at) { clicked(row, modifiers, at); };
    strip->onDoubleClick = [this](int row) { doubleClicked(row); };
    strip->onContextMenu = [this](int row, QPoint position) { showContextMenu(row, position); };
    layout->addWidget(strip);
    // The glide animates the horizontal scroll bar's value directly. `glideTo` sets its start and
    // end values for each run.
    m_scroll = new QPropertyAnimation(strip->horizontalScrollBar(), "value", this);
    m_scroll->setDuration(250);
    m_scroll->setEasingCurve(QEasingCurve::InOutQuad);
    // The strip keeps the current asset centred through the changes of its width and range that come after the
    // selection (the viewer above it taking another height as a video and its storyboard appear, the window
    // resized), until the user scrolls it.
    connect(strip->horizontalScrollBar(), &QScrollBar::rangeChanged, this, &Filmstrip::scheduleRecentre);
    // Any action triggered on the scroll bar means the user scrolled. Following stops and any
    // glide in progress is cut short, so the strip stays where the user put it.
    connect(strip->horizontalScrollBar(), &QScrollBar::actionTriggered, this, [this] {
        m_followed.reset();
        m_scroll->stop();
    });
    // When a glide ends, a recentre runs if the geometry changed while it was moving.
    connect(m_scroll, &QPropertyAnimation::finished, this, &Filmstrip::scheduleRecentre);
    // Watches the viewport for resizes, which change the centre the glide aims at.
    strip->viewport()->installEventFilter(this);

    // Shown again after being hidden, each cell asks once more (a failed thumbnail is tried again then).
    m_thumbnails.followShowing(this);
    connect(&m_thumbnails, &ThumbnailStore::changed, this, [this](const QString &assetID) {
        // In stack mode the rows are keyed by group id, not asset id, so the whole viewport is
        // repainted instead of looking up a row.
        if (m_listModel->stackMode()) {
            m_strip->viewport()->update();
            return;
        }
        const int row = m_listModel->rowOf(assetID);
        if (row >= 0)
            m_strip->update(m_listModel->index(row));
    });
    // The single-shot timer runs the paced refresh; starting it again restarts the countdown.
    m_listRead = new QTimer(this);
    m_listRead->setSingleShot(true);
    connect(m_listRead, &QTimer::timeout, this, &Filmstrip::refresh);
    // A project change alone does not set `m_listingChanged`, so the refresh may still take the
    // annotation-only path.
    connect(&m_model, &AppModel::projectChanged, this, &Filmstrip::scheduleRefresh);
    // Filter and list changes set the flag, which forces the next refresh to read the whole list
    // again.
    const auto listingChanged = [this] {
        m_listingChanged = true;
        scheduleRefresh();
    };
    connect(&m_model, &AppModel::screeningFilterChanged, this, listingChanged);
    for (const auto signal : kListFilterSignals)
        connect(&m_model, signal, this, listingChanged);
    // Selection changes only alter counts and painting, not the list, so no refresh is scheduled.
    connect(&m_model, &AppModel::selectedIDsChanged, this, [this] {
        refreshHeader();
        m_strip->viewport()->update();
    });
    connect(&m_model, &AppModel::busyChanged, this, &Filmstrip::refreshHeader);
    // The first refresh runs at once, so the strip has content before it is shown.
    refresh();
}

QString Filmstrip::currentID() const
{
    const std::optional<Project> &project = m_model.project();
    // Returns an empty string when there is no project or nothing is current. Comparisons with
    // asset ids then match nothing.
    return project ? project->selectedID.value_or(QString()) : QString();
}

const QSet<QString> &Filmstrip::selectedIDs() const { return m_model.selectedIDs(); }

bool Filmstrip::marksShown() const { return m_multipleSelection || m_model.selectedIDs().size() >= 2; }

// When called from outside, `setChecked` emits `toggled`, which re-enters with the same value and
// does the update and signal. The outer call then finds `m_multipleSelection == on` and returns,
// so `multipleSelectionChanged` is emitted once.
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
    // Requests coalesce: `refresh` clears the flag, and any requests before then share one run.
    if (m_refreshQueued)
        return;
    m_refreshQueued = true;
    // On a large project the refresh can read the list: a timer lets input and painting in before it.
    if (ListReads::paced(m_model)) {
        // Remembers the pass the request was made in. The timer's wait is computed from it, and
        // `refresh` uses it again to check whether it is still too early.
        m_listReadDue = Background::currentPass();
        m_listRead->start(ListReads::wait(m_listReadDue));
    } else
        QMetaObject::invokeMethod(this, &Filmstrip::refresh, Qt::QueuedConnection);
}

namespace
{

// Compares every listed field except `annotation`. A new field on Asset that can change the list
// needs adding here, or an in-place update would miss it.
bool sameExceptAnnotation(const Asset &a, const Asset &b)
{
    return a.id == b.id && a.path == b.path && a.kind == b.kind && a.size == b.size && a.metadata == b.metadata
        && a.segments == b.segments && a.trashedAt == b.trashedAt && a.trashPath == b.trashPath && a.issue == b.issue;
}

} // namespace

// Returns true when the only change since the last full read is annotations that cannot move or
// hide a row. Those rows are then updated one by one. Returning false tells `refresh` to read the
// whole list.
bool Filmstrip::updateAnnotationsInPlace()
{
    const std::optional<Project> &project = m_model.project();
    // Filters and sorts that read annotations can move or hide rows: those take the whole list again.
    const bool annotationsPlaceNothing = !m_model.status() && m_model.minimumRating() == 0 && m_model.search().isEmpty()
        && m_model.sort() != ModelText::kSortRating;
    // Any pending list change, stack mode, a missing or different project, or a change in asset
    // count rules out the in-place path.
    if (m_listingChanged || m_listModel->stackMode() || !project || m_projectID != project->id
        || !annotationsPlaceNothing || project->assets.size() != m_projectAssets.size())
        return false;
    // The snapshot is compared index by index, so a reorder also counts as a change to the list.
    for (std::size_t i = 0; i < project->assets.size(); ++i)
        if (!sameExceptAnnotation(project->assets[i], m_projectAssets[i]))
            return false;
    // For example, if sorting is by name with no filters and only the third asset's rating
    // changed, only that asset's row is signalled. `updateAsset` ignores assets that are not
    // listed.
    for (std::size_t i = 0; i < project->assets.size(); ++i)
        if (project->assets[i].annotation != m_projectAssets[i].annotation)
            m_listModel->updateAsset(project->assets[i]);
    return true;
}

void Filmstrip::refresh()
{
    m_refreshQueued = false;
    // Takes the pending due pass and clears it, so a later direct refresh does not reuse it.
    const std::optional<quint64> due = std::exchange(m_listReadDue, std::nullopt);
    // Collapsed stacks are shown only with the duplicates filter and no group opened.
    const bool stacks = m_model.screeningFilter() == WorkbenchText::kDuplicates && !m_model.activeGroupID();
    if (!updateAnnotationsInPlace()) {
        // A list read waits for the frame of the one before (the page's, most often) to pass.
        if (const int wait = ListReads::wait(due); ListReads::paced(m_model) && wait > 0) {
            // The read is put off again: the flag and the due pass are restored so the later run
            // still does a full read. The snapshot and header are left as they were until then.
            m_listingChanged = true;
            m_listReadDue = due;
            m_listRead->start(wait);
            return;
        }
        if (stacks)
            m_listModel->setStacks(collapsedSimilarGroups(m_model.filtered(), m_model.photoGroups()));
        else
            m_listModel->setAssets(m_model.filtered());
        // Another list: the strip starts from where it lands, unless the current asset changes with it.
        m_followed.reset();
        // The next list read waits a frame from the end of this one, however long it took.
        ListReads::noteRead();
    }
    // The snapshot of the project's full asset list is what the next `updateAnnotationsInPlace`
    // compares against.
    m_listingChanged = false;
    m_projectID = m_model.project() ? std::optional<QString>(m_model.project()->id) : std::nullopt;
    m_projectAssets = m_model.project() ? m_model.project()->assets : std::vector<Asset> {};
    refreshHeader();
    m_strip->viewport()->update();

    // Follow the current asset when it changes to another one (not when the strip first shows).
    const std::optional<QString> selectedID = m_model.project() ? m_model.project()->selectedID : std::nullopt;
    // The first refresh only records the current id, so opening the strip does not scroll it.
    if (!m_seenFirst) {
        m_seenFirst = true;
        m_lastSelectedID = selectedID;
        return;
    }
    // Only a change to another id, or from none to one, starts a glide. Losing the current id just
    // stops following.
    if (selectedID != m_lastSelectedID) {
        m_lastSelectedID = selectedID;
        m_followed.reset();
        if (selectedID)
            followCurrent(*selectedID);
    }
}

void Filmstrip::followCurrent(const QString &id)
{
    // The id is stored so that later geometry changes can bring the strip back to it. `restart` is
    // true because the current asset has changed.
    m_followed = id;
    glideTo(id, true);
}

bool Filmstrip::glideTo(const QString &id, bool restart)
{
    // Returns false in stack mode or for an id that is not listed. `recentre` then stops
    // following.
    if (m_listModel->stackMode())
        return false;
    const int row = m_listModel->rowOf(id);
    if (row < 0)
        return false;
    // From the geometry of this moment: a later change of it brings the strip here again (`recentre`).
    QScrollBar *bar = m_strip->horizontalScrollBar();
    const QRect rect = m_strip->visualRect(m_listModel->index(row));
    // The target scroll value brings the row's centre to the viewport's centre, clamped to the
    // scroll range. For example, value 300, row centre x 700 and viewport width 800 give 300 + 700
    // − 400 = 600.
    const int target = std::clamp(
        bar->value() + rect.center().x() - m_strip->viewport()->width() / 2, bar->minimum(), bar->maximum());
    const bool gliding = m_scroll->state() == QAbstractAnimation::Running;
    // When not restarting, a glide already heading to the target, or a bar already there, is left
    // alone. Repeated recentres then do not restart the animation.
    if (!restart && (gliding ? m_scroll->endValue().toInt() == target : bar->value() == target))
        return true;
    m_scroll->stop();
    m_scroll->setStartValue(bar->value());
    m_scroll->setEndValue(target);
    m_scroll->start();
    return true;
}

void Filmstrip::scheduleRecentre()
{
    // Nothing is scheduled unless an asset is being followed. Several range or size changes in one
    // pass queue a single recentre.
    if (!m_followed || m_recentreQueued)
        return;
    m_recentreQueued = true;
    // Once the layout that changed the range or the width has finished: the cells' places are final then.
    QMetaObject::invokeMethod(this, &Filmstrip::recentre, Qt::QueuedConnection);
}

void Filmstrip::recentre()
{
    m_recentreQueued = false;
    // If the followed asset has left the list, following ends.
    if (m_followed && !glideTo(*m_followed, false))
        m_followed.reset();
}

bool Filmstrip::eventFilter(QObject *watched, QEvent *event)
{
    // The event is passed on unchanged; the filter only notes viewport resizes.
    if (watched == m_strip->viewport() && event->type() == QEvent::Resize)
        scheduleRecentre();
    return QWidget::eventFilter(watched, event);
}

QRect Filmstrip::cellRect(int row) const
{
    const QRect item = m_strip->visualRect(m_listModel->index(row));
    const QSize cell = m_listModel->stackMode() ? kStackCell : kAssetCell;
    // Uses the same vertical centring as the delegate's `cellBox`, in whole pixels, so the hit
    // rectangle matches the painted cell.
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
    // In stack mode the row's asset is the stack's cover.
    return m_listModel->stackMode() ? m_listModel->stacks()[at].cover : m_listModel->assets()[at];
}

void Filmstrip::refreshHeader()
{
    const bool stacks = m_listModel->stackMode();
    // In stack mode `assets()` is empty, so the file count and selected count are both 0 there.
    const std::vector<Asset> &assets = m_listModel->assets();
    qint64 selected = 0;
    // Counts only selected photos that are listed in the strip; selected photos hidden by the
    // filter are not included.
    for (const Asset &asset : assets)
        selected += m_model.selectedIDs().contains(asset.id) ? 1 : 0;
    m_stackCount->setVisible(stacks);
    m_stackHint->setVisible(stacks);
    m_stackCount->setText(u"相似照片 · %1 组"_s.arg(m_listModel->stacks().size()));
    // The back button appears when a similar group is opened under the duplicates filter, and is
    // hidden while the stacks are shown.
    m_back->setVisible(
        !stacks && m_model.screeningFilter() == WorkbenchText::kDuplicates && m_model.activeGroupID().has_value());
    for (QWidget *widget :
        std::initializer_list<QWidget *> { m_count, m_selected, m_multi, m_selectAll, m_clear, m_hint })
        widget->setVisible(!stacks);
    m_count->setText(u"胶片 · %1 件"_s.arg(assets.size()));
    m_selected->setText(u"已选 %1 件"_s.arg(selected));
    // Select-all needs something listed and no busy operation; clearing needs a selection.
    m_selectAll->setEnabled(!assets.empty() && !m_model.busy());
    m_clear->setEnabled(!m_model.selectedIDs().isEmpty());
    m_preparingIndicator->setVisible(m_preparing);
    m_preparingText->setVisible(m_preparing);
}

// Collects the texts of the header items that would be visible, in header order. The check box is
// a QAbstractButton, so its text is included too.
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
    // A click on a failed thumbnail's rectangle retries the load; the code then goes on to act on
    // the cell as usual.
    if (thumbnailRect(row).contains(at) && m_thumbnails.state(shown.id)->failed())
        m_thumbnails.retry(shown);
    if (m_listModel->stackMode()) {
        m_model.openSimilarGroup(m_listModel->stacks()[static_cast<std::size_t>(row)].group);
    } else {
        // The multiple-selection mode or Ctrl extends the selection, and Shift asks for a range.
        // `AppModel::selectFilmstrip` combines the two flags.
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
    // Double clicks on stacks do nothing; opening a stack takes one click.
    if (m_listModel->stackMode())
        return;
    m_model.openPhotoFullscreen(m_listModel->assets()[static_cast<std::size_t>(row)].id);
}

QMenu *Filmstrip::contextMenu(const QString &assetID)
{
    // The menu is parented to the filmstrip; the caller decides when it is deleted.
    auto *menu = new QMenu(this);
    const std::vector<Asset> context = m_model.contextSelection(assetID);
    QAction *titleLine = menu->addAction(u"%1 件素材"_s.arg(context.size()));
    titleLine->setEnabled(false);
    // Photos imported from Lightroom can be copied but not moved or trashed. Everything is blocked
    // while busy or preparing.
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
    // The targets are read again when the action is triggered, before the asset is selected. An
    // asset right-clicked without being selected becomes the selection before the trash request.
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
    // Stacks have no context menu.
    if (m_listModel->stackMode())
        return;
    QMenu *menu = contextMenu(m_listModel->assets()[static_cast<std::size_t>(row)].id);
    // The menu deletes itself once closed; `popup` returns without waiting.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(globalPosition);
}

void Filmstrip::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // Tints the whole filmstrip with the sidebar colour at 40% alpha; the transparent list lets it
    // show behind the cells.
    painter.fillRect(rect(), Theme::withAlpha(Theme::sidebar(), 0.4));
}

} // namespace Talvex
