// The naming page's preview: its row model, the list rows and grid cards that draw it, and the page's list and grid.
#include "naming/NamingPreview.h"

#include <algorithm>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QTextDocument>
#include <QToolTip>
#include <QVBoxLayout>

#include "AppModel.h"
#include "foundation/Glyphs.h"
#include "foundation/Theme.h"
#include "foundation/Thumbnails.h"
#include "naming/NamingLabels.h"
#include "naming/NamingView.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{

using namespace NamingLabels;

namespace
{

// The preview's least height: a few rows of the list, the top of a card, or the whole empty state.
constexpr int kPreviewMinimumHeight = 240;

// Joins the messages of an issue line.
const QString kMiddleDot = u" · "_s;

// A valid row gets the accent check symbol. Any other row gets an orange exclamation pixmap, drawn
// at the device's pixel ratio and at the box's width so it stays sharp on dense screens.
void drawValidity(QPainter &painter, const QRectF &box, bool valid)
{
    if (valid)
        Theme::drawSymbol(painter, box, u"checkmark.circle"_s, Theme::accent());
    else
        painter.drawPixmap(box.toRect(),
            pageSymbol(u"exclamationmark.circle"_s, standardColor(StandardColor::Orange), int(box.width()),
                painter.device()->devicePixelRatioF()));
}

// The part after the last "/", or the whole path when there is none: "a/b/c.jpg" gives "c.jpg",
// and "a/b/" gives an empty name.
QString fileName(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(u'/');
    return slash < 0 ? path : path.mid(slash + 1);
}

// The row's issue line: its errors, else its warnings, joined by " · "; empty when it has neither.
QString issueLine(const NamingRow &row)
{
    // Errors win: while a row has any error, its warnings are not shown.
    if (!row.errors.isEmpty())
        return row.errors.join(kMiddleDot);
    return row.warnings.join(kMiddleDot);
}

// Draws a check box of the style into `box`.
void paintCheck(QPainter *painter, const QStyleOptionViewItem &option, const QRect &box, bool checked)
{
    QStyleOptionButton check;
    check.rect = box;
    check.state = QStyle::State_Enabled | (checked ? QStyle::State_On : QStyle::State_Off);
    const QWidget *widget = option.widget;
    // Uses the view's own style when the option names a widget, else the application's style.
    QStyle *style = widget ? widget->style() : QApplication::style();
    style->drawPrimitive(QStyle::PE_IndicatorCheckBox, &check, painter, widget);
}

// Handles only a left-button release or double-click that falls within the check box grown by 4 px
// on each side. The double-click is consumed without toggling. A release flips the state read
// through data() and returns whether the model accepted it.
bool toggleOnRelease(QEvent *event, QAbstractItemModel *model, const QModelIndex &index, const QRect &box)
{
    if (event->type() != QEvent::MouseButtonRelease && event->type() != QEvent::MouseButtonDblClick)
        return false;
    const auto *mouse = static_cast<QMouseEvent *>(event);
    if (mouse->button() != Qt::LeftButton || !box.adjusted(-4, -4, 4, 4).contains(mouse->position().toPoint()))
        return false;
    if (event->type() == QEvent::MouseButtonDblClick)
        return true;
    const bool checked = index.data(Qt::CheckStateRole).toInt() == Qt::Checked;
    return model->setData(index, checked ? Qt::Unchecked : Qt::Checked, Qt::CheckStateRole);
}

bool toggleOnSpace(QEvent *event, QAbstractItemModel *model, const QModelIndex &index)
{
    // Space toggles the index the view passes in, with no position test, so the keyboard reaches
    // the check box of the current row.
    if (event->type() != QEvent::KeyPress || static_cast<QKeyEvent *>(event)->key() != Qt::Key_Space)
        return false;
    const bool checked = index.data(Qt::CheckStateRole).toInt() == Qt::Checked;
    return model->setData(index, checked ? Qt::Unchecked : Qt::Checked, Qt::CheckStateRole);
}

// ---- List rows ----

constexpr int kListPadX = 39;
constexpr int kListPadY = 13;
constexpr int kListGap = 16;
constexpr int kCheckSize = 16;
constexpr int kValidityBox = 15;

// The row's areas, left to right: check box, old name, new name with its issue line, and validity
// symbol.
struct ListGeometry {
    QRect check;
    QRect name;
    QRect newName;
    QRect validity;
};

// The two text columns split what is left after the pads, the check box, the validity box and
// three gaps. Example: a 600 px row gives width 443 and column 221; the name starts at 71, the new
// name at 308 (222 wide) and the validity box at 546. The 80 px floor keeps columns at least 40
// wide.
ListGeometry listGeometry(const QRect &rect)
{
    ListGeometry g;
    const int left = rect.left() + kListPadX;
    const int top = rect.top() + kListPadY;
    const int width = std::max(80, rect.width() - 2 * kListPadX - kCheckSize - kValidityBox - 3 * kListGap);
    const int column = width / 2;
    g.check = QRect(left, top, kCheckSize, kCheckSize);
    g.name = QRect(g.check.right() + 1 + kListGap, top, column, rect.height() - 2 * kListPadY);
    g.newName = QRect(g.name.right() + 1 + kListGap, top, width - column, rect.height() - 2 * kListPadY);
    g.validity = QRect(g.newName.right() + 1 + kListGap, top, kValidityBox, kValidityBox);
    return g;
}

class ListDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const NamingRow &row = static_cast<const NamingPreviewModel *>(index.model())->row(index.row());
        // Only widths matter here, so a dummy rect of height 100 stands in for the row.
        const ListGeometry g = listGeometry(QRect(0, 0, option.rect.width(), 100));
        int height = textHeight(row.newName, uiFont(11, QFont::Medium, true), g.newName.width());
        const QString issue = issueLine(row);
        if (!issue.isEmpty())
            height += 6 + textHeight(issue, uiFont(9), g.newName.width());
        // The row is never shorter than the check box or the 15 px validity box. The extra pixel
        // in the return is the divider line that paint draws on the bottom edge.
        height = std::max({ height, kCheckSize, 15 });
        return { option.rect.width(), height + 2 * kListPadY + 1 };
    }

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const auto *preview = static_cast<const NamingPreviewModel *>(index.model());
        const NamingRow &row = preview->row(index.row());
        const ListGeometry g = listGeometry(option.rect);
        painter->save();
        // The view selects nothing, so this light tint on the focused row is the only mark of the
        // current row.
        if (option.state & QStyle::State_HasFocus) {
            QColor tint = Theme::accent();
            tint.setAlphaF(0.08);
            painter->fillRect(option.rect, tint);
        }
        paintCheck(painter, option, g.check, index.data(Qt::CheckStateRole).toInt() == Qt::Checked);

        const QFont nameFont = uiFont(11);
        painter->setFont(nameFont);
        painter->setPen(Theme::text());
        const QFontMetrics nameMetrics(nameFont);
        // The old name takes one line, elided in the middle so the start of the name and its
        // extension both stay visible.
        painter->drawText(QRect(g.name.left(), g.name.top(), g.name.width(), nameMetrics.height()),
            Qt::AlignLeft | Qt::AlignVCenter,
            nameMetrics.elidedText(fileName(row.oldPath), Qt::ElideMiddle, g.name.width()));

        const QFont newFont = uiFont(11, QFont::Medium, true);
        painter->setFont(newFont);
        // Measured the same way as in sizeHint, so the issue line starts where sizeHint made room
        // for it.
        const int newHeight = textHeight(row.newName, newFont, g.newName.width());
        painter->drawText(QRect(g.newName.left(), g.newName.top(), g.newName.width(), newHeight),
            Qt::AlignLeft | Qt::TextWrapAnywhere, row.newName);
        const QString issue = issueLine(row);
        if (!issue.isEmpty()) {
            painter->setFont(uiFont(9));
            // Issue text is muted when the row is valid (warnings only) and orange when it has
            // errors.
            painter->setPen(row.valid() ? Theme::muted() : standardColor(StandardColor::Orange));
            painter->drawText(QRect(g.newName.left(), g.newName.top() + newHeight + 6, g.newName.width(),
                                  textHeight(issue, uiFont(9), g.newName.width())),
                Qt::AlignLeft | Qt::TextWordWrap, issue);
        }
        drawValidity(*painter, QRectF(g.validity), row.valid());

        QColor divider = Theme::line();
        divider.setAlphaF(0.4);
        painter->setPen(QPen(divider, 1));
        painter->drawLine(option.rect.left(), option.rect.bottom(), option.rect.right(), option.rect.bottom());
        painter->restore();
    }

    bool editorEvent(
        QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option, const QModelIndex &index) override
    {
        // Only check-box clicks and Space are handled. Every other event returns false without
        // reaching the base class.
        return toggleOnRelease(event, model, index, listGeometry(option.rect).check)
            || toggleOnSpace(event, model, index);
    }

private:
    static int textHeight(const QString &text, const QFont &font, int width)
    {
        // Measured with the fonts that really draw the text (Chinese falls back to a taller font).
        const QFontMetrics metrics(font);
        // The 100000 px bound means the wrapped height is never cut off. The 2 px added is slack
        // below the last line.
        return metrics.boundingRect(QRect(0, 0, width, 100000), Qt::TextWrapAnywhere, text).height() + 2;
    }
};

// ---- Grid cards ----

constexpr int kCardGap = 14;
constexpr int kCardMin = 205;
constexpr int kCardMax = 320;
constexpr int kCardHeight = 320;
constexpr int kCardPad = 12;
constexpr int kThumbHeight = 135;

// The card's parts from top to bottom. The divider is a y coordinate only, drawn across the name's
// width.
struct CardGeometry {
    QRectF card;
    QRect check;
    QRect status;
    QRectF thumb;
    QRect name;
    QRect stars;
    int divider = 0;
    QRect validity;
    QRect newName;
    QRect issue;
};

// Stacks fixed-height bands with 9 px between them. Example: the default 219×334 cell gives a card
// at (7,7) of 205×320, content x 19 and width 181. The check box sits at y 19, the thumbnail at
// 44, the name at 188, the stars at 212, the divider at 233, the new name at 243 (40 tall) and the
// issue at 292, which ends at 318, 9 px above the card's bottom.
CardGeometry cardGeometry(const QRect &cell)
{
    CardGeometry g;
    g.card = QRectF(cell).adjusted(kCardGap / 2.0, kCardGap / 2.0, -kCardGap / 2.0, -kCardGap / 2.0);
    const int left = int(g.card.left()) + kCardPad;
    const int width = int(g.card.width()) - 2 * kCardPad;
    int y = int(g.card.top()) + kCardPad;
    g.check = QRect(left, y, kCheckSize, kCheckSize);
    g.status = QRect(left + kCheckSize + 6, y, width - kCheckSize - 6, kCheckSize);
    y += kCheckSize + 9;
    g.thumb = QRectF(left, y, width, kThumbHeight);
    y += kThumbHeight + 9;
    g.name = QRect(left, y, width, 15);
    y += 15 + 9;
    g.stars = QRect(left, y, width, 12);
    y += 12 + 9;
    g.divider = y;
    y += 1 + 9;
    g.validity = QRect(left, y + 1, 12, 12);
    g.newName = QRect(left + 18, y, width - 18, 40);
    y += 40 + 9;
    g.issue = QRect(left, y, width, 26);
    return g;
}

// The text cut to at most `lines` lines of `width`, the last one elided.
QString clampLines(const QString &text, const QFont &font, int width, int lines)
{
    // Breaks greedily by character, not by word: each line takes the longest prefix that fits the
    // width. The last allowed line takes all the rest, elided on the right. An empty text gives an
    // empty string.
    const QFontMetrics metrics(font);
    QString rest = text;
    QStringList out;
    while (!rest.isEmpty() && out.size() < lines) {
        if (out.size() == lines - 1) {
            out << metrics.elidedText(rest, Qt::ElideRight, width);
            break;
        }
        // Starting at one character means a single glyph wider than the column still moves the
        // loop forward.
        int take = 1;
        while (take < rest.size() && metrics.horizontalAdvance(rest.left(take + 1)) <= width)
            ++take;
        out << rest.left(take);
        rest = rest.mid(take);
    }
    return out.join(u'\n');
}

class CardDelegate : public QStyledItemDelegate
{
public:
    CardDelegate(NamingView &page, QObject *parent)
        : QStyledItemDelegate(parent)
        , m_page(page)
    {
    }

    // Every index gets the same cell, the one layoutGrid last chose. This matches the grid's
    // uniform item sizes.
    QSize sizeHint(const QStyleOptionViewItem &, const QModelIndex &) const override { return m_cell; }
    void setCell(QSize cell) { m_cell = cell; }

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const auto *preview = static_cast<const NamingPreviewModel *>(index.model());
        const NamingRow &row = preview->row(index.row());
        const Asset *asset = preview->asset(row.assetID);
        // A row whose asset is not found leaves its cell blank.
        if (!asset)
            return;
        const CardGeometry g = cardGeometry(option.rect);
        // The accent border needs the asset to be both selected and among visibleIDs. The check
        // box below only reads isSelected.
        const bool selected = m_page.isSelected(row.assetID) && m_page.visibleIDs().contains(row.assetID);
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(g.card.adjusted(1, 1, -1, -1), 8, 8);
        painter->fillPath(shape, Theme::panel());
        painter->setPen(selected ? QPen(Theme::accent(), 2) : QPen(Theme::line(), 1));
        painter->drawPath(shape);

        paintCheck(painter, option, g.check, selected || m_page.isSelected(row.assetID));
        painter->setFont(uiFont(10));
        painter->setPen(Theme::muted());
        painter->drawText(g.status, Qt::AlignLeft | Qt::AlignVCenter, title(asset->annotation.status));

        // Only a card that is painted asks for its thumbnail, once per showing of the grid.
        ThumbnailState *state = m_page.thumbnails().request(*asset);
        m_page.countThumbnailRequest();
        painter->save();
        QPainterPath clip;
        clip.addRoundedRect(g.thumb, 5, 5);
        painter->setClipPath(clip);
        // The nested save and restore keep the rounded clip to the thumbnail alone.
        paintThumbnail(*painter, g.thumb, *state, asset->kind);
        painter->restore();
        // A 22 px circle inset 6 px from the thumbnail's top-right corner. The status symbol
        // inside is inset another 6 px, so it is 10 px across.
        const QRectF badge(g.thumb.right() - 6 - 22, g.thumb.top() + 6, 22, 22);
        QColor badgeFill = Theme::panel();
        badgeFill.setAlphaF(0.9);
        painter->setPen(Qt::NoPen);
        painter->setBrush(badgeFill);
        painter->drawEllipse(badge);
        Theme::drawSymbol(
            *painter, badge.adjusted(6, 6, -6, -6), Theme::statusSymbol(asset->annotation.status), Theme::text());

        const QFont nameFont = uiFont(11, QFont::Medium);
        painter->setFont(nameFont);
        painter->setPen(Theme::text());
        painter->drawText(g.name, Qt::AlignLeft | Qt::AlignVCenter,
            QFontMetrics(nameFont).elidedText(fileName(row.oldPath), Qt::ElideMiddle, g.name.width()));

        // One 10 px star per rating step at a 13 px pitch: a rating of 3 draws stars at x offsets
        // 0, 13 and 26.
        if (asset->annotation.rating > 0) {
            for (qint64 star = 0; star < asset->annotation.rating; ++star)
                drawGlyph(*painter, QRectF(g.stars.left() + star * 13, g.stars.top() + 1, 10, 10), u"star.fill"_s,
                    Theme::accent());
        } else {
            painter->setFont(uiFont(9));
            painter->setPen(Theme::muted());
            painter->drawText(g.stars, Qt::AlignLeft | Qt::AlignVCenter, u"未评级"_s);
        }
        painter->setFont(uiFont(9));
        const QString colorTitle = title(asset->annotation.color);
        // The colour's title is right-aligned to the star band's right edge, and its 8 px dot sits
        // 4 px to its left. For a 30 px title, the dot starts 42 px from the right edge.
        const int colorWidth = QFontMetrics(uiFont(9)).horizontalAdvance(colorTitle);
        painter->setPen(Theme::muted());
        painter->drawText(QRect(g.stars.right() - colorWidth, g.stars.top(), colorWidth + 1, g.stars.height()),
            Qt::AlignRight | Qt::AlignVCenter, colorTitle);
        painter->setPen(Qt::NoPen);
        painter->setBrush(labelColor(asset->annotation.color));
        painter->drawEllipse(QRectF(g.stars.right() - colorWidth - 4 - 8, g.stars.center().y() - 3.5, 8, 8));

        painter->setPen(QPen(Theme::line(), 1));
        painter->drawLine(g.name.left(), g.divider, g.name.right(), g.divider);

        drawValidity(*painter, QRectF(g.validity), row.valid());
        const QFont newFont = uiFont(10, QFont::Medium, true);
        painter->setFont(newFont);
        painter->setPen(Theme::text());
        // The new name gets at most three lines of the 40 px band, and the issue gets at most two
        // lines of its 26 px band.
        painter->drawText(
            g.newName, Qt::AlignLeft | Qt::AlignTop, clampLines(row.newName, newFont, g.newName.width(), 3));
        const QString issue = issueLine(row);
        if (!issue.isEmpty()) {
            painter->setFont(uiFont(9));
            painter->setPen(row.valid() ? Theme::muted() : standardColor(StandardColor::Orange));
            painter->drawText(g.issue, Qt::AlignLeft | Qt::AlignTop, clampLines(issue, uiFont(9), g.issue.width(), 2));
        }
        painter->restore();
    }

    bool editorEvent(
        QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option, const QModelIndex &index) override
    {
        return toggleOnRelease(event, model, index, cardGeometry(option.rect).check)
            || toggleOnSpace(event, model, index);
    }

private:
    NamingView &m_page;
    // The cell used until layoutGrid first sets one: the narrowest card plus the full gap on each
    // axis.
    QSize m_cell { kCardMin + kCardGap, kCardHeight + kCardGap };
};

} // namespace

// ---- Preview model ----

NamingPreviewModel::NamingPreviewModel(NamingView &page)
    : QAbstractListModel(&page)
    , m_page(page)
{
}

int NamingPreviewModel::rowCount(const QModelIndex &parent) const
{
    // A flat list: a valid parent has no children. The count follows the page's visible rows live.
    return parent.isValid() ? 0 : static_cast<int>(m_page.visibleRows().size());
}

const NamingRow &NamingPreviewModel::row(int index) const
{
    // Indexes straight into the page's visible rows. Callers pass rows below rowCount().
    return m_page.visibleRows()[static_cast<std::size_t>(index)];
}

const Asset *NamingPreviewModel::asset(const QString &id) const
{
    // The first lookup after invalidateAssets calls the source once and indexes its assets by id.
    // Later lookups only read the hash. With no source set, the hash stays empty and every lookup
    // returns nullptr.
    if (m_assetsStale && m_source) {
        m_assetsStale = false;
        std::vector<Asset> assets = m_source();
        m_assets.reserve(static_cast<qsizetype>(assets.size()));
        for (Asset &each : assets)
            m_assets.insert(each.id, std::move(each));
    }
    const auto found = m_assets.constFind(id);
    // The pointer stays valid until the next invalidateAssets clears the hash.
    return found == m_assets.constEnd() ? nullptr : &found.value();
}

QVariant NamingPreviewModel::data(const QModelIndex &index, int role) const
{
    // Also rejects rows past the current count, as the page's visible rows may have shrunk since
    // the index was made.
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const NamingRow &entry = row(index.row());
    switch (role) {
    case Qt::DisplayRole:
        return entry.newName;
    case Qt::CheckStateRole:
        // The check state is not stored here; it is read from the page's selection each time.
        return m_page.isSelected(entry.assetID) ? Qt::Checked : Qt::Unchecked;
    case Qt::AccessibleTextRole:
        return QString(u"选择"_s + fileName(entry.oldPath));
    case Qt::ToolTipRole:
        // A path is shown as it is, also one that looks like markup.
        return Qt::convertFromPlainText(entry.oldPath, Qt::WhiteSpaceNormal);
    case RowRole:
        return entry.assetID;
    default:
        return {};
    }
}

bool NamingPreviewModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    // Only check-state writes go through, and they are forwarded to the page's selection. Any
    // in-range index with that role reports success.
    if (!index.isValid() || role != Qt::CheckStateRole || index.row() >= rowCount())
        return false;
    const QString id = row(index.row()).assetID;
    m_page.setSelected(id, value.toInt() == Qt::Checked);
    return true;
}

Qt::ItemFlags NamingPreviewModel::flags(const QModelIndex &index) const
{
    // User-checkable lets the view show the check state, and the delegates' editorEvent does the
    // toggling.
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable : Qt::NoItemFlags;
}

void NamingPreviewModel::invalidateAssets(std::function<std::vector<Asset>()> source)
{
    // Nothing is loaded now: the cache is emptied and refilled from the new source on the next
    // asset() call.
    m_source = std::move(source);
    m_assetsStale = true;
    m_assets.clear();
}

// The swap of the page's rows runs between the reset calls, so attached views drop their indexes
// before the rows change and rebuild after.
void NamingPreviewModel::replaceRows(const std::function<void()> &swap)
{
    beginResetModel();
    swap();
    endResetModel();
}

void NamingPreviewModel::selectionChanged()
{
    // One dataChanged across all rows for the check role alone. An empty model is skipped, because
    // index(rowCount() - 1) would then be invalid.
    if (rowCount() > 0)
        Q_EMIT dataChanged(index(0), index(rowCount() - 1), { Qt::CheckStateRole });
}

// ---- The page's list and grid ----

QWidget *NamingView::buildPreview()
{
    // The stack's pages, in the order added: the empty state, the list, then the grid.
    m_previewStack = new QStackedWidget(this);
    m_previewStack->setMinimumHeight(kPreviewMinimumHeight);

    // Empty result state.
    m_emptyState = new QWidget(m_previewStack);
    auto *empty = new QVBoxLayout(m_emptyState);
    empty->setSpacing(12);
    empty->addStretch(1);
    auto *symbol = new QLabel(m_emptyState);
    symbol->setPixmap(Theme::symbol(u"line.3.horizontal.decrease.circle"_s, Theme::muted(), 30, 2));
    empty->addWidget(symbol, 0, Qt::AlignHCenter);
    empty->addWidget(
        plainLabel(u"没有符合当前条件的素材"_s, uiFont(13), Theme::muted(), m_emptyState), 0, Qt::AlignHCenter);
    empty->addWidget(
        plainLabel(u"检查素材范围、星级与颜色，或先在工作台标记素材。"_s, uiFont(12), Theme::muted(), m_emptyState), 0,
        Qt::AlignHCenter);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_clearRatingColor = new QPushButton(u"清除星级与颜色"_s, m_emptyState);
    m_widenScope = new QPushButton(u"范围改为全部素材"_s, m_emptyState);
    for (QPushButton *button : { m_clearRatingColor, m_widenScope }) {
        button->setAutoDefault(false);
        buttons->addWidget(button);
    }
    buttons->addStretch(1);
    empty->addLayout(buttons);
    empty->addStretch(1);
    // Clears both the rating filter and the colour filter in one click.
    connect(m_clearRatingColor, &QPushButton::clicked, this, [this] {
        m_model.setNamingRating(std::nullopt);
        m_model.setNamingColor(std::nullopt);
    });
    connect(m_widenScope, &QPushButton::clicked, this, [this] { m_model.setNamingAll(true); });
    m_previewStack->addWidget(m_emptyState);

    // Gives a view a context-menu action and the Copy shortcut, limited to that view and its
    // children, so the list and the grid each copy from their own current index.
    const auto copyName = [this](QListView *view) {
        view->setContextMenuPolicy(Qt::ActionsContextMenu);
        auto *copy = new QAction(u"拷贝新文件名"_s, view);
        copy->setShortcut(QKeySequence::Copy);
        copy->setShortcutContext(Qt::WidgetWithChildrenShortcut);
        connect(copy, &QAction::triggered, this, [this, view] { copyCurrentName(view); });
        view->addAction(copy);
        return view;
    };

    // List.
    auto *listPage = new QWidget(m_previewStack);
    auto *listLayout = new QVBoxLayout(listPage);
    listLayout->setContentsMargins(0, 0, 0, 0);
    listLayout->setSpacing(0);
    auto *columns = new QWidget(listPage);
    columns->setAutoFillBackground(true);
    QPalette bar = columns->palette();
    bar.setColor(QPalette::Window, Theme::sidebar());
    columns->setPalette(bar);
    auto *columnRow = new QHBoxLayout(columns);
    // The header mirrors listGeometry: the same side pads and gap, a spacer for the check box, two
    // equal stretch labels for the two columns and a spacer for the validity box, so the titles
    // line up with the row columns.
    columnRow->setContentsMargins(kListPadX, 11, kListPadX, 11);
    columnRow->setSpacing(kListGap);
    columnRow->addSpacing(kCheckSize);
    columnRow->addWidget(plainLabel(u"原文件名"_s, uiFont(10, QFont::DemiBold), Theme::muted(), columns), 1);
    columnRow->addWidget(
        plainLabel(u"预览新文件名 / 检查结果"_s, uiFont(10, QFont::DemiBold), Theme::muted(), columns), 1);
    columnRow->addSpacing(kValidityBox);
    listLayout->addWidget(columns);
    m_list = new QListView(listPage);
    m_list->setObjectName(u"namingList"_s);
    m_list->setModel(m_preview);
    m_list->setItemDelegate(new ListDelegate(m_list));
    // Selection lives in the page and shows through the check state, so the view's own selection
    // is turned off.
    m_list->setSelectionMode(QAbstractItemView::NoSelection);
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // Adjust re-lays items on resize so that sizeHint re-wraps rows to the new width. Batched
    // layout handles long lists 200 items at a time.
    m_list->setResizeMode(QListView::Adjust);
    m_list->setLayoutMode(QListView::Batched);
    m_list->setBatchSize(200);
    m_list->setMouseTracking(false);
    copyName(m_list);
    listLayout->addWidget(m_list, 1);
    m_previewStack->addWidget(listPage);

    // Grid.
    auto *gridPage = new QWidget(m_previewStack);
    auto *gridLayout = new QVBoxLayout(gridPage);
    // Each cell already carries half the card gap on every side, so subtracting it leaves the
    // visible card edges 26 px from the sides and 12 px from the top.
    gridLayout->setContentsMargins(26 - kCardGap / 2, 12 - kCardGap / 2, 26 - kCardGap / 2, 12);
    gridLayout->setSpacing(0);
    m_grid = new QListView(gridPage);
    m_grid->setObjectName(u"namingGrid"_s);
    m_grid->setViewMode(QListView::IconMode);
    m_grid->setFlow(QListView::LeftToRight);
    m_grid->setWrapping(true);
    m_grid->setResizeMode(QListView::Adjust);
    m_grid->setMovement(QListView::Static);
    // This relies on CardDelegate returning one size for every index.
    m_grid->setUniformItemSizes(true);
    m_grid->setSpacing(0);
    m_grid->setModel(m_preview);
    m_grid->setItemDelegate(new CardDelegate(*this, m_grid));
    m_grid->setSelectionMode(QAbstractItemView::NoSelection);
    m_grid->setFrameShape(QFrame::NoFrame);
    m_grid->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_grid->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_grid->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // The viewport filter drives cell sizing on resize, the retry click and tooltip on failed
    // thumbnails, and double-click to open an asset.
    m_grid->viewport()->installEventFilter(this);
    // Shown again after being hidden, each card asks once more for its thumbnail (a failed one is tried again).
    m_thumbnails->followShowing(m_grid);
    m_grid->setAutoFillBackground(false);
    m_grid->viewport()->setAutoFillBackground(false);
    copyName(m_grid);
    gridLayout->addWidget(m_grid, 1);
    m_gridEmpty = plainLabel(u"当前范围没有缺失或冲突项"_s, uiFont(12), Theme::muted(), gridPage);
    m_gridEmpty->setContentsMargins(25, 25, 25, 25);
    gridLayout->addWidget(m_gridEmpty);
    m_previewStack->addWidget(gridPage);
    return m_previewStack;
}

bool NamingView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_grid->viewport()) {
        // A new viewport width can change the number of columns and the cell width.
        if (event->type() == QEvent::Resize)
            layoutGrid();
        if (event->type() == QEvent::MouseButtonRelease || event->type() == QEvent::ToolTip) {
            // The retry symbol of a failed thumbnail: a click loads it again, and it has its own help.
            const QPoint at = event->type() == QEvent::ToolTip
                ? static_cast<QHelpEvent *>(event)->pos()
                : static_cast<QMouseEvent *>(event)->position().toPoint();
            const QModelIndex index = m_grid->indexAt(at);
            const Asset *asset = index.isValid() ? m_preview->asset(m_preview->row(index.row()).assetID) : nullptr;
            // Acts only when the point is inside the thumbnail of a card whose thumbnail failed.
            if (asset && cardGeometry(m_grid->visualRect(index)).thumb.contains(at)
                && m_thumbnails->state(asset->id)->failed()) {
                if (event->type() == QEvent::ToolTip) {
                    QToolTip::showText(static_cast<QHelpEvent *>(event)->globalPos(),
                        QString::fromUtf16(kThumbnailRetryHelp), m_grid->viewport());
                    // The tooltip is consumed here, but the click falls through so the view still
                    // handles it.
                    return true;
                }
                m_thumbnails->retry(*asset);
            }
        }
        if (event->type() == QEvent::MouseButtonDblClick) {
            const auto *mouse = static_cast<QMouseEvent *>(event);
            const QPoint at = mouse->position().toPoint();
            const QModelIndex index = m_grid->indexAt(at);
            if (index.isValid()) {
                const CardGeometry g = cardGeometry(m_grid->visualRect(index));
                // Only a double-click on the thumbnail opens the asset. Elsewhere on the card, the
                // event goes on to the view.
                if (g.thumb.contains(at)) {
                    // A copy: the review's change of the model takes a new snapshot of the rows.
                    const QString id = m_preview->row(index.row()).assetID;
                    m_model.openPhotoFullscreen(id);
                    return true;
                }
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

void NamingView::layoutGrid()
{
    const int width = m_grid->viewport()->width();
    // Columns 205 to 320 wide with 14 between them; the cell carries half the gap on each side.
    int columns = std::max(1, width / (kCardMin + kCardGap));
    // Example: a 700 px viewport gives 700 / 219 = 3 columns of 233, i.e. cards 219 wide. When a
    // card would exceed 320, another column is added.
    int cell = width / columns;
    while (cell - kCardGap > kCardMax) {
        ++columns;
        cell = width / columns;
    }
    // A viewport narrower than one card still gets a 219 px cell, so a card is never narrower than
    // 205.
    cell = std::max(cell, kCardMin + kCardGap);
    const QSize size(cell, kCardHeight + kCardGap);
    // Skips the relayout when the size is unchanged, since resize events arrive often.
    if (m_grid->gridSize() == size)
        return;
    // The delegate's cell and the grid size are set together, so sizeHint and the grid agree.
    static_cast<CardDelegate *>(m_grid->itemDelegate())->setCell(size);
    m_grid->setGridSize(size);
}

void NamingView::copyCurrentName(QListView *view)
{
    const QModelIndex current = view->currentIndex();
    // With no current index, the clipboard is left untouched.
    if (current.isValid())
        QApplication::clipboard()->setText(m_preview->row(current.row()).newName);
}

} // namespace Talvex
