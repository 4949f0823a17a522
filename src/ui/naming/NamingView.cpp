#include "naming/NamingView.h"

#include <algorithm>
#include <memory>
#include <utility>

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDrag>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QLocale>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QTextDocument>
#include <QThreadPool>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>
#include <QUuid>
#include <QVBoxLayout>

#include "AppModel.h"
#include "BackgroundTask.h"
#include "foundation/Glyphs.h"
#include "foundation/Theme.h"
#include "foundation/Thumbnails.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{
namespace
{

// The preview's least height: a few rows of the list, the top of a card, or the whole empty state.
constexpr int kPreviewMinimumHeight = 240;

} // namespace

// ---- The naming scope ----------------------------------------------------------------------------------------

namespace
{

const QString kScopeApproved = u"approved"_s;
const QString kScopeAll = u"all"_s;

// The colour picker's swatch: a ring for "no colour", a filled dot for the others.
QIcon swatchIcon(ColorLabel label)
{
    QPixmap pixmap(QSize(24, 24));
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor colour = labelColor(label);
    if (label == ColorLabel::None) {
        painter.setPen(QPen(colour, 2));
        painter.setBrush(Qt::NoBrush);
    } else {
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour);
    }
    painter.drawEllipse(QRectF(5, 5, 14, 14));
    return QIcon(pixmap);
}

QComboBox *scopePicker(const QString &accessibleName, int width, QWidget *parent)
{
    auto *picker = new QComboBox(parent);
    picker->setAccessibleName(accessibleName);
    picker->setFixedWidth(width);
    picker->setFont(uiFont(11));
    return picker;
}

} // namespace

NamingScopeControls::NamingScopeControls(AppModel &model, QWidget *parent)
    : QWidget(parent)
    , m_model(model)
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);

    m_status = scopePicker(u"素材状态范围"_s, 185, this);
    m_status->addItem(u"精选与保留"_s, kScopeApproved);
    m_status->addItem(u"全部素材（含待淘汰）"_s, kScopeAll);
    for (ReviewStatus status : allCases<ReviewStatus>())
        m_status->addItem(title(status), rawValue(status));

    m_rating = scopePicker(u"星级筛选"_s, 125, this);
    m_rating->addItem(u"全部星级"_s, QVariant());
    m_rating->addItem(u"未评级（0 星）"_s, qint64(0));
    for (qint64 stars = 1; stars <= 5; ++stars)
        m_rating->addItem(u"%1 星"_s.arg(stars), stars);

    m_color = scopePicker(u"颜色筛选"_s, 125, this);
    m_color->addItem(u"全部颜色"_s, QVariant());
    for (ColorLabel label : allCases<ColorLabel>()) {
        m_color->addItem(swatchIcon(label), title(label), rawValue(label));
        m_color->setItemData(m_color->count() - 1, labelColor(label), Qt::ForegroundRole);
    }

    m_clear = new QPushButton(u"清除筛选"_s, this);
    m_clear->setFlat(true);
    m_clear->setFont(uiFont(11));
    m_clear->setCursor(Qt::PointingHandCursor);
    QPalette accent = m_clear->palette();
    accent.setColor(QPalette::ButtonText, Theme::accent());
    m_clear->setPalette(accent);

    layout->addWidget(m_status);
    layout->addWidget(m_rating);
    layout->addWidget(m_color);
    layout->addWidget(m_clear);
    layout->addStretch(1);

    // Only a user's choice writes: `activated` fires for a chosen entry (also the one already shown), never
    // for the refresh below.
    connect(m_status, &QComboBox::activated, this,
        [this](int index) { applyScopeTag(m_model, m_status->itemData(index).toString()); });
    connect(m_rating, &QComboBox::activated, this, [this](int index) {
        const QVariant value = m_rating->itemData(index);
        m_model.setNamingRating(value.isValid() ? std::optional<qint64>(value.toLongLong()) : std::nullopt);
    });
    connect(m_color, &QComboBox::activated, this, [this](int index) {
        const QVariant value = m_color->itemData(index);
        m_model.setNamingColor(value.isValid() ? fromRaw<ColorLabel>(value.toString()) : std::nullopt);
    });
    connect(m_clear, &QPushButton::clicked, this, [this] {
        m_model.setNamingRating(std::nullopt);
        m_model.setNamingColor(std::nullopt);
    });
    for (auto signal : { &AppModel::namingAllChanged, &AppModel::namingStatusChanged, &AppModel::namingRatingChanged,
             &AppModel::namingColorChanged })
        connect(&m_model, signal, this, &NamingScopeControls::refresh);
    refresh();
}

QString NamingScopeControls::scopeTag(const AppModel &model)
{
    if (model.namingStatus())
        return rawValue(*model.namingStatus());
    return model.namingAll() ? kScopeAll : kScopeApproved;
}

void NamingScopeControls::applyScopeTag(AppModel &model, const QString &tag)
{
    model.setNamingStatus(fromRaw<ReviewStatus>(tag));
    model.setNamingAll(tag != kScopeApproved);
}

void NamingScopeControls::refresh()
{
    const QSignalBlocker blockStatus(m_status);
    const QSignalBlocker blockRating(m_rating);
    const QSignalBlocker blockColor(m_color);
    m_status->setCurrentIndex(std::max(0, m_status->findData(scopeTag(m_model))));
    const std::optional<qint64> rating = m_model.namingRating();
    m_rating->setCurrentIndex(rating ? std::max(0, m_rating->findData(*rating)) : 0);
    const std::optional<ColorLabel> color = m_model.namingColor();
    m_color->setCurrentIndex(color ? std::max(0, m_color->findData(rawValue(*color))) : 0);
    // The closed picker shows the chosen colour's swatch colour too.
    QPalette palette = m_color->palette();
    palette.setColor(QPalette::ButtonText, color ? labelColor(*color) : Theme::text());
    m_color->setPalette(palette);
    m_clear->setVisible(rating.has_value() || color.has_value());
}

// ---- The naming page --------------------------------------------------------------------------------------------

namespace
{

const QString kLayoutList = u"list"_s;
const QString kLayoutGrid = u"grid"_s;
const QString kFieldsPlaceholder = u"从右上角添加命名字段"_s;
const QString kMiddleDot = u" · "_s;

struct PresetSpec {
    QString title;
    std::vector<NamingField> fields;
};

const std::vector<PresetSpec> &presets()
{
    using F = NamingField;
    static const std::vector<PresetSpec> table {
        { u"摄影旅拍：日期 / 场景 / 相机 / 序号"_s, { F::CaptureDate, F::Custom, F::Camera, F::Sequence } },
        { u"航拍视频：日期 / 场景 / 尺寸 / 时长 / 序号"_s,
            { F::CaptureDate, F::Custom, F::Dimensions, F::Duration, F::Sequence } },
        { u"音乐：标题 / 专辑 / 艺人 / 序号"_s, { F::Title, F::AlbumName, F::Artist, F::Sequence } },
        { u"文档：标题 / 序号"_s, { F::Title, F::Sequence } },
        { u"交给后期：项目 / 星级 / 场景 / 序号"_s, { F::Project, F::Rating, F::Custom, F::Sequence } },
        { u"基础命名：原文件名 / 序号"_s, { F::Original, F::Sequence } },
    };
    return table;
}

// The page's symbols, drawn sharp on screens of up to twice the density.
QPixmap pageSymbol(const QString &symbol, const QColor &color, int size, qreal ratio = 2)
{
    return Theme::symbol(symbol, color, size, ratio);
}

void drawValidity(QPainter &painter, const QRectF &box, bool valid)
{
    if (valid)
        Theme::drawSymbol(painter, box, u"checkmark.circle"_s, Theme::accent());
    else
        painter.drawPixmap(box.toRect(),
            pageSymbol(u"exclamationmark.circle"_s, standardColor(StandardColor::Orange), int(box.width()),
                painter.device()->devicePixelRatioF()));
}

// Menu texts take "&" as a mnemonic marker; a user's name shows it literally.
QString menuText(const QString &text)
{
    QString escaped = text;
    return escaped.replace(u'&', u"&&"_s);
}

QString fileName(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(u'/');
    return slash < 0 ? path : path.mid(slash + 1);
}

// The row's issue line: its errors, else its warnings, joined by " · "; empty when it has neither.
QString issueLine(const NamingRow &row)
{
    if (!row.errors.isEmpty())
        return row.errors.join(kMiddleDot);
    return row.warnings.join(kMiddleDot);
}

void setTextColor(QWidget *widget, const QColor &color)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    palette.setColor(QPalette::ButtonText, color);
    widget->setPalette(palette);
}

QLabel *plainLabel(const QString &text, const QFont &font, const QColor &color, QWidget *parent = nullptr)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    setTextColor(label, color);
    return label;
}

// Draws a check box of the style into `box`.
void paintCheck(QPainter *painter, const QStyleOptionViewItem &option, const QRect &box, bool checked)
{
    QStyleOptionButton check;
    check.rect = box;
    check.state = QStyle::State_Enabled | (checked ? QStyle::State_On : QStyle::State_Off);
    const QWidget *widget = option.widget;
    QStyle *style = widget ? widget->style() : QApplication::style();
    style->drawPrimitive(QStyle::PE_IndicatorCheckBox, &check, painter, widget);
}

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

struct ListGeometry {
    QRect check;
    QRect name;
    QRect newName;
    QRect validity;
};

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
        const ListGeometry g = listGeometry(QRect(0, 0, option.rect.width(), 100));
        int height = textHeight(row.newName, uiFont(11, QFont::Medium, true), g.newName.width());
        const QString issue = issueLine(row);
        if (!issue.isEmpty())
            height += 6 + textHeight(issue, uiFont(9), g.newName.width());
        height = std::max({ height, kCheckSize, 15 });
        return { option.rect.width(), height + 2 * kListPadY + 1 };
    }

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const auto *preview = static_cast<const NamingPreviewModel *>(index.model());
        const NamingRow &row = preview->row(index.row());
        const ListGeometry g = listGeometry(option.rect);
        painter->save();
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
        painter->drawText(QRect(g.name.left(), g.name.top(), g.name.width(), nameMetrics.height()),
            Qt::AlignLeft | Qt::AlignVCenter,
            nameMetrics.elidedText(fileName(row.oldPath), Qt::ElideMiddle, g.name.width()));

        const QFont newFont = uiFont(11, QFont::Medium, true);
        painter->setFont(newFont);
        const int newHeight = textHeight(row.newName, newFont, g.newName.width());
        painter->drawText(QRect(g.newName.left(), g.newName.top(), g.newName.width(), newHeight),
            Qt::AlignLeft | Qt::TextWrapAnywhere, row.newName);
        const QString issue = issueLine(row);
        if (!issue.isEmpty()) {
            painter->setFont(uiFont(9));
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
        return toggleOnRelease(event, model, index, listGeometry(option.rect).check)
            || toggleOnSpace(event, model, index);
    }

private:
    static int textHeight(const QString &text, const QFont &font, int width)
    {
        // Measured with the fonts that really draw the text (Chinese falls back to a taller font).
        const QFontMetrics metrics(font);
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
    const QFontMetrics metrics(font);
    QString rest = text;
    QStringList out;
    while (!rest.isEmpty() && out.size() < lines) {
        if (out.size() == lines - 1) {
            out << metrics.elidedText(rest, Qt::ElideRight, width);
            break;
        }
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

    QSize sizeHint(const QStyleOptionViewItem &, const QModelIndex &) const override { return m_cell; }
    void setCell(QSize cell) { m_cell = cell; }

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const auto *preview = static_cast<const NamingPreviewModel *>(index.model());
        const NamingRow &row = preview->row(index.row());
        const Asset *asset = preview->asset(row.assetID);
        if (!asset)
            return;
        const CardGeometry g = cardGeometry(option.rect);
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
        paintThumbnail(*painter, g.thumb, *state, asset->kind);
        painter->restore();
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
    QSize m_cell { kCardMin + kCardGap, kCardHeight + kCardGap };
};

// ---- Field chips ----

QToolButton *chipButton(const QString &symbol, const QString &help, int size, QWidget *parent)
{
    auto *button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setIcon(QIcon(pageSymbol(symbol, Theme::muted(), size)));
    button->setIconSize(QSize(size, size));
    button->setFixedSize(size + 8, size + 8);
    button->setToolTip(help);
    button->setAccessibleName(help);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

class FieldChip : public QFrame
{
public:
    FieldChip(NamingView &page, NamingField field, QWidget *parent)
        : QFrame(parent)
        , m_page(page)
        , m_field(field)
    {
        setObjectName(u"chip-"_s + rawValue(field));
        setAccessibleName(title(field));
        setAcceptDrops(true);
        setMinimumWidth(125);
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(12, 12, 12, 12);
        layout->setSpacing(8);
        auto *top = new QHBoxLayout;
        top->setSpacing(7);
        auto *handle = new QLabel(this);
        handle->setPixmap(pageSymbol(u"line.3.horizontal"_s, Theme::muted(), 12));
        top->addWidget(handle);
        top->addWidget(plainLabel(title(field), uiFont(12, QFont::DemiBold), Theme::text(), this));
        top->addStretch(1);
        m_remove = chipButton(u"xmark"_s, u"移除字段"_s, 10, this);
        top->addWidget(m_remove);
        layout->addLayout(top);
        auto *bottom = new QHBoxLayout;
        bottom->setSpacing(4);
        m_back = chipButton(u"chevron.left"_s, u"向前移动字段"_s, 9, this);
        m_forward = chipButton(u"chevron.right"_s, u"向后移动字段"_s, 9, this);
        bottom->addWidget(m_back);
        bottom->addStretch(1);
        bottom->addWidget(plainLabel(sourceLabel(field), uiFont(9), Theme::muted(), this));
        bottom->addStretch(1);
        bottom->addWidget(m_forward);
        layout->addLayout(bottom);

        // Each click is one edit; the chips are rebuilt afterwards, so the work leaves this chip first.
        QObject::connect(m_remove, &QToolButton::clicked, &page,
            [&page, field] { page.editTemplate([field](NamingTemplate &rule) { std::erase(rule.fields, field); }); });
        QObject::connect(m_back, &QToolButton::clicked, &page, [&page, field] { page.move(field, -1); });
        QObject::connect(m_forward, &QToolButton::clicked, &page, [&page, field] { page.move(field, 1); });
    }

    NamingField field() const { return m_field; }
    QToolButton *removeButton() const { return m_remove; }
    QToolButton *backButton() const { return m_back; }
    QToolButton *forwardButton() const { return m_forward; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 7, 7);
        QColor fill = Theme::accent();
        fill.setAlphaF(0.07);
        QColor stroke = Theme::accent();
        stroke.setAlphaF(0.35);
        painter.fillPath(shape, fill);
        painter.setPen(QPen(stroke, 1));
        painter.drawPath(shape);
    }

    void mousePressEvent(QMouseEvent *event) override
    {
        if (event->button() == Qt::LeftButton)
            m_pressAt = event->position().toPoint();
        QFrame::mousePressEvent(event);
    }

    void mouseMoveEvent(QMouseEvent *event) override
    {
        if (!(event->buttons() & Qt::LeftButton) || !m_pressAt
            || (event->position().toPoint() - *m_pressAt).manhattanLength() < QApplication::startDragDistance())
            return;
        m_pressAt.reset();
        auto *drag = new QDrag(this);
        auto *payload = new QMimeData;
        payload->setText(rawValue(m_field));
        drag->setMimeData(payload);
        drag->setPixmap(grab());
        drag->exec(Qt::MoveAction);
        // The chips may have been rebuilt by the drop: touch nothing of this one any more.
    }

    void dragEnterEvent(QDragEnterEvent *event) override
    {
        if (event->mimeData()->hasText())
            event->acceptProposedAction();
    }

    void dragMoveEvent(QDragMoveEvent *event) override
    {
        if (event->mimeData()->hasText())
            event->acceptProposedAction();
    }

    void dropEvent(QDropEvent *event) override
    {
        const QStringList strings
            = event->mimeData()->hasText() ? QStringList { event->mimeData()->text() } : QStringList {};
        if (!m_page.dropAllowed(strings, m_field)) {
            event->ignore();
            return;
        }
        event->acceptProposedAction();
        // The edit rebuilds the chips, this one included: it runs once the drop has been handled.
        QPointer<NamingView> page(&m_page);
        const NamingField target = m_field;
        QMetaObject::invokeMethod(
            &m_page,
            [page, strings, target] {
                if (page)
                    page->dropField(strings, target);
            },
            Qt::QueuedConnection);
    }

private:
    NamingView &m_page;
    NamingField m_field;
    std::optional<QPoint> m_pressAt;
    QToolButton *m_remove = nullptr;
    QToolButton *m_back = nullptr;
    QToolButton *m_forward = nullptr;
};

// ---- The save-template sheet ----

// The page scrolls under the wheel also where a picker lies under the pointer; the picker turns only once the
// user has clicked it (as the platform's own pickers do).
class WheelScrollsPage : public QObject
{
public:
    explicit WheelScrollsPage(QScrollArea *page)
        : QObject(page)
        , m_page(page)
    {
    }

    void watch(QWidget *picker)
    {
        picker->setFocusPolicy(Qt::StrongFocus);
        picker->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::Wheel || static_cast<QWidget *>(watched)->hasFocus())
            return false;
        QApplication::sendEvent(m_page->verticalScrollBar(), event);
        return true;
    }

private:
    QScrollArea *m_page;
};

class SaveTemplateSheet : public QDialog
{
public:
    using QDialog::QDialog;

protected:
    void keyPressEvent(QKeyEvent *event) override
    {
        // Return neither saves nor closes.
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
            event->accept();
            return;
        }
        QDialog::keyPressEvent(event);
    }
};

// The start field shows and reads whole numbers in the user's locale; plain digits with a minus sign are
// understood too.
std::optional<qint64> parseWhole(const QString &text)
{
    const QString trimmed = text.trimmed();
    bool ok = false;
    qint64 value = QLocale().toLongLong(trimmed, &ok);
    if (ok)
        return value;
    value = QLocale::c().toLongLong(trimmed, &ok);
    if (ok)
        return value;
    QString compact = trimmed;
    compact.remove(QLocale().groupSeparator());
    value = compact.toLongLong(&ok);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

} // namespace

// ---- Preview model ----

NamingPreviewModel::NamingPreviewModel(NamingView &page)
    : QAbstractListModel(&page)
    , m_page(page)
{
}

int NamingPreviewModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_page.visibleRows().size());
}

const NamingRow &NamingPreviewModel::row(int index) const
{
    return m_page.visibleRows()[static_cast<std::size_t>(index)];
}

const Asset *NamingPreviewModel::asset(const QString &id) const
{
    if (m_assetsStale && m_source) {
        m_assetsStale = false;
        std::vector<Asset> assets = m_source();
        m_assets.reserve(static_cast<qsizetype>(assets.size()));
        for (Asset &each : assets)
            m_assets.insert(each.id, std::move(each));
    }
    const auto found = m_assets.constFind(id);
    return found == m_assets.constEnd() ? nullptr : &found.value();
}

QVariant NamingPreviewModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const NamingRow &entry = row(index.row());
    switch (role) {
    case Qt::DisplayRole:
        return entry.newName;
    case Qt::CheckStateRole:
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
    if (!index.isValid() || role != Qt::CheckStateRole || index.row() >= rowCount())
        return false;
    const QString id = row(index.row()).assetID;
    m_page.setSelected(id, value.toInt() == Qt::Checked);
    return true;
}

Qt::ItemFlags NamingPreviewModel::flags(const QModelIndex &index) const
{
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable : Qt::NoItemFlags;
}

void NamingPreviewModel::invalidateAssets(std::function<std::vector<Asset>()> source)
{
    m_source = std::move(source);
    m_assetsStale = true;
    m_assets.clear();
}

void NamingPreviewModel::replaceRows(const std::function<void()> &swap)
{
    beginResetModel();
    swap();
    endResetModel();
}

void NamingPreviewModel::selectionChanged()
{
    if (rowCount() > 0)
        Q_EMIT dataChanged(index(0), index(rowCount() - 1), { Qt::CheckStateRole });
}

// ---- The page ----

NamingView::NamingView(AppModel &model, QWidget *parent)
    : QWidget(parent)
    , m_model(model)
{
    setObjectName(u"namingView"_s);
    m_thumbnails = new ThumbnailStore(this);
    m_preview = new NamingPreviewModel(*this);

    // Where the window is too low for the header, the rules, the scope and a usable preview, the page scrolls
    // rather than squash them.
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(this);
    scroll->setObjectName(u"namingScroll"_s);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->viewport()->setAutoFillBackground(false);
    auto *body = new QWidget(scroll);
    body->setAutoFillBackground(false);
    scroll->setWidget(body);
    outer->addWidget(scroll);

    auto *layout = new QVBoxLayout(body);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(buildHeader());
    m_noProject = plainLabel(u"导入文件夹或单独素材，即可开始命名。"_s, uiFont(13), Theme::muted(), this);
    m_noProject->setContentsMargins(26, 26, 26, 26);
    layout->addWidget(m_noProject);

    m_projectContent = new QWidget(this);
    auto *content = new QVBoxLayout(m_projectContent);
    content->setContentsMargins(0, 0, 0, 0);
    content->setSpacing(0);
    auto *rulesBlock = new QWidget(m_projectContent);
    auto *rulesLayout = new QVBoxLayout(rulesBlock);
    rulesLayout->setContentsMargins(26, 0, 26, 0);
    rulesLayout->addWidget(buildRules());
    m_rulesPanel = rulesBlock;
    content->addWidget(rulesBlock);
    content->addWidget(buildScope());
    content->addWidget(buildPreview(), 1);
    layout->addWidget(m_projectContent, 1);
    layout->addStretch(0);

    connect(&m_model, &AppModel::projectChanged, this, &NamingView::reload);
    for (auto signal : { &AppModel::namingAllChanged, &AppModel::namingStatusChanged, &AppModel::namingRatingChanged,
             &AppModel::namingColorChanged })
        connect(&m_model, signal, this, &NamingView::reload);
    connect(&m_model, &AppModel::busyChanged, this, &NamingView::refreshSelectionBar);
    connect(&m_model, &AppModel::templateLibraryChanged, this, &NamingView::refreshTemplateMenu);
    connect(m_thumbnails, &ThumbnailStore::changed, this, [this] {
        if (m_grid->isVisible())
            m_grid->viewport()->update();
    });

    auto *wheel = new WheelScrollsPage(scroll);
    for (QComboBox *picker : body->findChildren<QComboBox *>())
        wheel->watch(picker);

    showRulesExpanded(rulesExpanded());
    refreshTemplateMenu();
    reload();
}

NamingView::~NamingView() = default;

NamingTemplate NamingView::currentTemplate() const
{
    return m_model.project() ? m_model.project()->template_ : NamingTemplate();
}

QString NamingView::previewLayout() const { return m_model.preferences().value(kLayoutKey, kLayoutList).toString(); }

bool NamingView::rulesExpanded() const { return m_model.preferences().value(kRulesExpandedKey, true).toBool(); }

QList<QFrame *> NamingView::chips() const
{
    QList<QFrame *> result;
    if (!m_chipRow)
        return result;
    for (QObject *child : m_chipRow->children())
        if (auto *chip = dynamic_cast<FieldChip *>(child); chip && !chip->isHidden())
            result << chip;
    return result;
}

QDialog *NamingView::confirmationSheet() const { return m_confirmation; }

QWidget *NamingView::buildHeader()
{
    auto *header = new QWidget(this);
    auto *row = new QHBoxLayout(header);
    row->setContentsMargins(26, 26, 26, 26);
    row->setSpacing(12);
    auto *titles = new QVBoxLayout;
    titles->setSpacing(8);
    titles->addWidget(new Eyebrow(u"02 / NAME YOUR SELECTS"_s, header));
    titles->addWidget(plainLabel(u"把文件名，变成素材线索"_s, uiFont(25, QFont::DemiBold), Theme::text(), header));
    titles->addWidget(plainLabel(u"拖动字段改变命名顺序，逐件预览后再交付。"_s, uiFont(12), Theme::muted(), header));
    row->addLayout(titles);
    row->addStretch(1);
    m_rulesButton = new QPushButton(header);
    m_rulesButton->setFont(uiFont(11));
    m_rulesButton->setAutoDefault(false);
    row->addWidget(m_rulesButton, 0, Qt::AlignTop);
    m_deliveryButton = new QPushButton(u"为编辑准备"_s, header);
    m_deliveryButton->setIcon(QIcon(pageSymbol(u"arrow.right"_s, Theme::onAccent(), 14)));
    m_deliveryButton->setAutoDefault(false);
    makeProminent(m_deliveryButton);
    row->addWidget(m_deliveryButton, 0, Qt::AlignTop);
    connect(m_rulesButton, &QPushButton::clicked, this, [this] { setRulesExpanded(!rulesExpanded()); });
    connect(m_deliveryButton, &QPushButton::clicked, this, [this] { m_model.setPage(WorkspacePage::Delivery); });
    return header;
}

QWidget *NamingView::buildRules()
{
    auto *panel = new Panel;
    auto *editor = new QVBoxLayout(panel);
    // The panel pads 18 itself; the editor sits 20 in.
    editor->setContentsMargins(2, 2, 2, 2);
    editor->setSpacing(17);

    // Header row.
    auto *header = new QHBoxLayout;
    header->addWidget(new SectionTitle(u"01"_s, u"命名字段"_s, panel));
    m_originalButton = new QPushButton(panel);
    m_originalButton->setAutoDefault(false);
    m_originalButton->setToolTip(u"使用原文件名（不含扩展名）；添加后可拖动排序，扩展名在末尾保留一次"_s);
    connect(m_originalButton, &QPushButton::clicked, this,
        [this] { editTemplate([](NamingTemplate &rule) { rule.fields.push_back(NamingField::Original); }); });
    header->addWidget(m_originalButton);
    header->addStretch(1);
    const auto menuButton = [panel](const QString &text, int width, QMenu *&menu) {
        auto *button = new QToolButton(panel);
        button->setText(text);
        button->setFixedWidth(width);
        button->setPopupMode(QToolButton::InstantPopup);
        button->setToolButtonStyle(Qt::ToolButtonTextOnly);
        menu = new QMenu(button);
        button->setMenu(menu);
        return button;
    };
    m_templateButton = menuButton(u"我的模板"_s, 112, m_templateMenu);
    header->addWidget(m_templateButton);
    header->addWidget(menuButton(u"载入预设"_s, 116, m_presetMenu));
    header->addWidget(menuButton(u"添加字段"_s, 110, m_fieldMenu));
    for (const PresetSpec &spec : presets()) {
        const std::vector<NamingField> fields = spec.fields;
        connect(m_presetMenu->addAction(menuText(spec.title)), &QAction::triggered, this,
            [this, fields] { preset(fields); });
    }
    for (NamingField field : allCases<NamingField>()) {
        QAction *action = m_fieldMenu->addAction(menuText(title(field)));
        action->setData(rawValue(field));
        connect(action, &QAction::triggered, this,
            [this, field] { editTemplate([field](NamingTemplate &rule) { rule.fields.push_back(field); }); });
    }
    editor->addLayout(header);

    // Field strip.
    m_strip = new QScrollArea(panel);
    m_strip->setWidgetResizable(true);
    m_strip->setFrameShape(QFrame::NoFrame);
    m_strip->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_strip->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_strip->setAutoFillBackground(false);
    m_chipRow = new QWidget;
    m_chipRow->setAutoFillBackground(false);
    auto *chipLayout = new QHBoxLayout(m_chipRow);
    chipLayout->setContentsMargins(0, 2, 0, 2);
    chipLayout->setSpacing(9);
    m_emptyFields = plainLabel(kFieldsPlaceholder, uiFont(12), Theme::muted(), m_chipRow);
    m_emptyFields->setContentsMargins(20, 20, 20, 20);
    chipLayout->addWidget(m_emptyFields);
    chipLayout->addStretch(1);
    m_strip->setWidget(m_chipRow);
    // The scroll area fills its widget's background; the chips sit on the panel.
    m_chipRow->setAutoFillBackground(false);
    m_strip->viewport()->setAutoFillBackground(false);
    m_strip->setFixedHeight(82);
    editor->addWidget(m_strip);

    // Controls row.
    auto *controls = new QHBoxLayout;
    controls->setSpacing(16);
    const auto column = [panel, controls](const QString &label, QWidget *control) {
        auto *box = new QVBoxLayout;
        box->setSpacing(7);
        box->addWidget(plainLabel(label, uiFont(10), Theme::muted(), panel));
        box->addWidget(control);
        controls->addLayout(box);
    };
    m_scene = new QLineEdit(panel);
    m_scene->setPlaceholderText(u"例如：赛里木湖日出"_s);
    m_scene->setMaximumWidth(230);
    m_scene->setMinimumWidth(160);
    m_scene->setAccessibleName(u"场景文本（人工填写）"_s);
    column(u"场景文本（人工填写）"_s, m_scene);
    m_separator = new QComboBox(panel);
    m_separator->setAccessibleName(u"分隔符"_s);
    m_separator->setFixedWidth(100);
    m_separator->addItem(u"下划线 _"_s, u"_"_s);
    m_separator->addItem(u"短横线 -"_s, u"-"_s);
    m_separator->addItem(u"空格"_s, u" "_s);
    m_separator->addItem(u"无"_s, QString(u""_s));
    column(u"分隔符"_s, m_separator);
    m_start = new QLineEdit(panel);
    m_start->setPlaceholderText(u"1"_s);
    m_start->setFixedWidth(65);
    m_start->setAccessibleName(u"序号起始"_s);
    column(u"序号起始"_s, m_start);
    m_digits = new QComboBox(panel);
    m_digits->setAccessibleName(u"位数"_s);
    m_digits->setFixedWidth(70);
    for (qint64 digits = 1; digits <= 8; ++digits)
        m_digits->addItem(u"%1 位"_s.arg(digits), digits);
    column(u"序号位数"_s, m_digits);
    m_missing = new QComboBox(panel);
    m_missing->setAccessibleName(u"处理策略"_s);
    m_missing->setMinimumWidth(130);
    for (MissingPolicy policy : allCases<MissingPolicy>())
        m_missing->addItem(title(policy), rawValue(policy));
    column(u"缺失字段处理"_s, m_missing);
    controls->addStretch(1);
    editor->addLayout(controls);

    // User actions only: a refresh under a signal blocker never saves.
    connect(m_scene, &QLineEdit::textEdited, this,
        [this](const QString &text) { editTemplate([&text](NamingTemplate &rule) { rule.custom = text; }); });
    connect(m_separator, &QComboBox::activated, this, [this](int index) {
        const QString value = m_separator->itemData(index).toString();
        editTemplate([&value](NamingTemplate &rule) { rule.separator = value; });
    });
    // Return, or leaving the field with a changed text, hands the number over.
    connect(m_start, &QLineEdit::editingFinished, this, &NamingView::commitStart);
    connect(m_digits, &QComboBox::activated, this, [this](int index) {
        const qint64 value = m_digits->itemData(index).toLongLong();
        editTemplate([value](NamingTemplate &rule) { rule.digits = value; });
    });
    connect(m_missing, &QComboBox::activated, this, [this](int index) {
        const std::optional<MissingPolicy> value = fromRaw<MissingPolicy>(m_missing->itemData(index).toString());
        if (value)
            editTemplate([value](NamingTemplate &rule) { rule.missing = *value; });
    });

    auto *footnote = plainLabel(
        u"模板自动保存在项目中。日期取自 EXIF / 媒体元数据；不以文件修改时间替代。原文件名字段使用不含扩展名的原名，可拖动排序；RAW+JPEG 使用共用序号，扩展名在末尾保留一次。"_s,
        uiFont(10), Theme::muted(), panel);
    footnote->setWordWrap(true);
    editor->addWidget(footnote);
    return panel;
}

void NamingView::commitStart()
{
    const std::optional<qint64> value = parseWhole(m_start->text());
    if (!value) {
        // Text that is no whole number is put back to the stored value; nothing is saved.
        const QSignalBlocker block(m_start);
        m_start->setText(QLocale().toString(currentTemplate().start));
        return;
    }
    editTemplate([value](NamingTemplate &rule) { rule.start = *value; });
    const QSignalBlocker block(m_start);
    m_start->setText(QLocale().toString(currentTemplate().start));
}

QWidget *NamingView::buildScope()
{
    auto *scope = new QWidget(this);
    auto *column = new QVBoxLayout(scope);
    column->setContentsMargins(26, 20, 26, 13);
    column->setSpacing(12);

    auto *toolbar = new QHBoxLayout;
    toolbar->setSpacing(16);
    toolbar->addWidget(plainLabel(u"逐项预览"_s, uiFont(13, QFont::DemiBold), Theme::text(), scope));
    m_count = plainLabel({}, uiFont(10), Theme::muted(), scope);
    toolbar->addWidget(m_count);
    toolbar->addStretch(1);
    m_missingOnlyBox = new QCheckBox(u"只看缺失与冲突"_s, scope);
    m_missingOnlyBox->setFont(uiFont(10));
    connect(m_missingOnlyBox, &QCheckBox::clicked, this, &NamingView::setMissingOnly);
    toolbar->addWidget(m_missingOnlyBox);
    auto *segments = new QWidget(scope);
    segments->setAccessibleName(u"预览显示"_s);
    segments->setFixedWidth(160);
    auto *segmentRow = new QHBoxLayout(segments);
    segmentRow->setContentsMargins(0, 0, 0, 0);
    segmentRow->setSpacing(0);
    auto *group = new QButtonGroup(segments);
    const auto segment = [&](const QString &text, const QString &symbol, const QString &value) {
        auto *button = new SegmentButton(text, segments);
        button->setIcon(QIcon(pageSymbol(symbol, Theme::text(), 12)));
        group->addButton(button);
        segmentRow->addWidget(button, 1);
        connect(button, &QPushButton::clicked, this, [this, value] { setPreviewLayout(value); });
        return button;
    };
    m_listButton = segment(u"列表"_s, u"list.bullet"_s, kLayoutList);
    m_gridButton = segment(u"缩略图"_s, u"square.grid.2x2"_s, kLayoutGrid);
    toolbar->addWidget(segments);
    column->addLayout(toolbar);

    m_scope = new NamingScopeControls(m_model, scope);
    column->addWidget(m_scope);

    auto *bar = new QHBoxLayout;
    bar->setSpacing(13);
    m_selectAll = new QCheckBox(u"全选筛选结果"_s, scope);
    m_selectAll->setFont(uiFont(11));
    connect(m_selectAll, &QCheckBox::clicked, this,
        [this](bool on) { replaceSelection(on ? m_visibleIDs : QSet<QString>()); });
    bar->addWidget(m_selectAll);
    m_selectionCount = plainLabel({}, uiFont(11), Theme::muted(), scope);
    bar->addWidget(m_selectionCount);
    m_clearSelection = new QPushButton(u"取消选择"_s, scope);
    m_clearSelection->setFlat(true);
    m_clearSelection->setFont(uiFont(11));
    m_clearSelection->setAutoDefault(false);
    connect(m_clearSelection, &QPushButton::clicked, this, [this] { replaceSelection({}); });
    bar->addWidget(m_clearSelection);
    bar->addStretch(1);
    const auto action = [&](const QString &text) {
        auto *button = new QPushButton(text, scope);
        button->setFont(uiFont(11));
        button->setAutoDefault(false);
        bar->addWidget(button);
        return button;
    };
    m_restore = action(u"恢复上次移动…"_s);
    m_copy = action(u"复制所选素材…"_s);
    m_move = action(u"移动所选素材…"_s);
    connect(m_restore, &QPushButton::clicked, this, &NamingView::prepareRecovery);
    connect(m_copy, &QPushButton::clicked, this, [this] { prepareOrganizer(OrganizerRequest::Copy); });
    connect(m_move, &QPushButton::clicked, this, [this] { prepareOrganizer(OrganizerRequest::Move); });
    m_preparingIndicator = new QProgressBar(scope);
    m_preparingIndicator->setRange(0, 0);
    m_preparingIndicator->setFixedSize(60, 10);
    m_preparingIndicator->setTextVisible(false);
    m_preparingIndicator->setAccessibleName(PlanText::kPreparing);
    bar->addWidget(m_preparingIndicator);
    column->addLayout(bar);

    auto *note = plainLabel(u"星级、颜色与状态共同筛选。复制/移动保留原文件名；按新名称输出请使用“为编辑准备”。"_s,
        uiFont(10), Theme::muted(), scope);
    note->setWordWrap(true);
    column->addWidget(note);
    return scope;
}

QWidget *NamingView::buildPreview()
{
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
    connect(m_clearRatingColor, &QPushButton::clicked, this, [this] {
        m_model.setNamingRating(std::nullopt);
        m_model.setNamingColor(std::nullopt);
    });
    connect(m_widenScope, &QPushButton::clicked, this, [this] { m_model.setNamingAll(true); });
    m_previewStack->addWidget(m_emptyState);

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
    m_list->setSelectionMode(QAbstractItemView::NoSelection);
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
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
    gridLayout->setContentsMargins(26 - kCardGap / 2, 12 - kCardGap / 2, 26 - kCardGap / 2, 12);
    gridLayout->setSpacing(0);
    m_grid = new QListView(gridPage);
    m_grid->setObjectName(u"namingGrid"_s);
    m_grid->setViewMode(QListView::IconMode);
    m_grid->setFlow(QListView::LeftToRight);
    m_grid->setWrapping(true);
    m_grid->setResizeMode(QListView::Adjust);
    m_grid->setMovement(QListView::Static);
    m_grid->setUniformItemSizes(true);
    m_grid->setSpacing(0);
    m_grid->setModel(m_preview);
    m_grid->setItemDelegate(new CardDelegate(*this, m_grid));
    m_grid->setSelectionMode(QAbstractItemView::NoSelection);
    m_grid->setFrameShape(QFrame::NoFrame);
    m_grid->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_grid->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_grid->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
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
        if (event->type() == QEvent::Resize)
            layoutGrid();
        if (event->type() == QEvent::MouseButtonRelease || event->type() == QEvent::ToolTip) {
            // The retry symbol of a failed thumbnail: a click loads it again, and it has its own help.
            const QPoint at = event->type() == QEvent::ToolTip
                ? static_cast<QHelpEvent *>(event)->pos()
                : static_cast<QMouseEvent *>(event)->position().toPoint();
            const QModelIndex index = m_grid->indexAt(at);
            const Asset *asset = index.isValid() ? m_preview->asset(m_preview->row(index.row()).assetID) : nullptr;
            if (asset && cardGeometry(m_grid->visualRect(index)).thumb.contains(at)
                && m_thumbnails->state(asset->id)->failed()) {
                if (event->type() == QEvent::ToolTip) {
                    QToolTip::showText(static_cast<QHelpEvent *>(event)->globalPos(),
                        QString::fromUtf16(kThumbnailRetryHelp), m_grid->viewport());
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
    int cell = width / columns;
    while (cell - kCardGap > kCardMax) {
        ++columns;
        cell = width / columns;
    }
    cell = std::max(cell, kCardMin + kCardGap);
    const QSize size(cell, kCardHeight + kCardGap);
    if (m_grid->gridSize() == size)
        return;
    static_cast<CardDelegate *>(m_grid->itemDelegate())->setCell(size);
    m_grid->setGridSize(size);
}

void NamingView::copyCurrentName(QListView *view)
{
    const QModelIndex current = view->currentIndex();
    if (current.isValid())
        QApplication::clipboard()->setText(m_preview->row(current.row()).newName);
}

// ---- State ----

void NamingView::reload()
{
    const std::optional<QString> projectID = m_model.project() ? std::optional(m_model.project()->id) : std::nullopt;
    const bool projectSwitched = projectID != m_projectID;
    m_projectID = projectID;
    if (projectSwitched)
        m_selectedIDs.clear();
    // One snapshot per change: the model computes its rows afresh on every read.
    std::vector<NamingRow> rows = m_model.namingRows();
    // The cards' lookup: every asset of the project, which covers every row of the scope.
    m_preview->invalidateAssets([this] { return m_model.assets(); });
    applyVisible(&rows);

    const bool open = m_model.project().has_value();
    m_noProject->setVisible(!open);
    m_projectContent->setVisible(open);
    m_deliveryButton->setEnabled(!m_rows.empty());
    qint64 blocking = 0;
    for (const NamingRow &row : m_rows)
        blocking += row.valid() ? 0 : 1;
    m_count->setText(u"%1 件 · %2 件阻止执行"_s.arg(m_rows.size()).arg(blocking));
    refreshRules();
    refreshPreviewForm();
}

void NamingView::applyVisible(std::vector<NamingRow> *rows)
{
    std::vector<NamingRow> filtered;
    if (m_missingOnly)
        for (const NamingRow &row : rows ? *rows : m_rows)
            if (!row.warnings.isEmpty() || !row.valid())
                filtered.push_back(row);
    // The previous snapshot is freed after the views have repainted, not before.
    auto retired = std::make_shared<std::pair<std::vector<NamingRow>, std::vector<NamingRow>>>();
    m_preview->replaceRows([this, rows, &filtered, &retired] {
        if (rows)
            retired->first = std::exchange(m_rows, std::move(*rows));
        retired->second = std::exchange(m_visibleRows, std::move(filtered));
    });
    if (!retired->first.empty() || !retired->second.empty())
        QTimer::singleShot(0, this, [retired] {});
    const std::vector<NamingRow> &visible = visibleRows();
    QSet<QString> ids;
    ids.reserve(static_cast<qsizetype>(visible.size()));
    for (const NamingRow &row : visible)
        ids.insert(row.assetID);
    if (ids != m_visibleIDs) {
        m_visibleIDs = std::move(ids);
        // An id that left the preview leaves the selection for good.
        m_selectedIDs.intersect(m_visibleIDs);
    }
    m_gridEmpty->setVisible(visible.empty());
    refreshSelectionBar();
}

void NamingView::setSelected(const QString &id, bool selected)
{
    QSet<QString> next = m_selectedIDs;
    if (selected)
        next.insert(id);
    else
        next.remove(id);
    replaceSelection(std::move(next));
}

void NamingView::replaceSelection(QSet<QString> ids)
{
    if (ids == m_selectedIDs)
        return;
    m_selectedIDs = std::move(ids);
    m_preview->selectionChanged();
    refreshSelectionBar();
}

void NamingView::setMissingOnly(bool on)
{
    m_missingOnly = on;
    {
        const QSignalBlocker block(m_missingOnlyBox);
        m_missingOnlyBox->setChecked(on);
    }
    applyVisible();
}

void NamingView::setPreviewLayout(const QString &layout)
{
    m_model.preferences().setValue(kLayoutKey, layout);
    refreshPreviewForm();
}

void NamingView::setRulesExpanded(bool expanded)
{
    m_model.preferences().setValue(kRulesExpandedKey, expanded);
    showRulesExpanded(expanded);
}

void NamingView::showRulesExpanded(bool expanded)
{
    m_rulesButton->setText(expanded ? u"收起命名规则"_s : u"展开命名规则"_s);
    m_rulesPanel->setVisible(expanded);
}

void NamingView::refreshPreviewForm()
{
    const bool grid = previewLayout() == kLayoutGrid;
    {
        const QSignalBlocker blockList(m_listButton);
        const QSignalBlocker blockGrid(m_gridButton);
        m_listButton->setChecked(!grid);
        m_gridButton->setChecked(grid);
    }
    m_widenScope->setVisible(!m_model.namingAll());
    if (m_rows.empty())
        m_previewStack->setCurrentWidget(m_emptyState);
    else
        m_previewStack->setCurrentIndex(grid ? 2 : 1);
}

void NamingView::refreshSelectionBar()
{
    qint64 chosen = 0;
    for (const QString &id : m_selectedIDs)
        chosen += m_visibleIDs.contains(id) ? 1 : 0;
    {
        const QSignalBlocker block(m_selectAll);
        m_selectAll->setChecked(!m_visibleIDs.isEmpty() && chosen == m_visibleIDs.size());
    }
    m_selectAll->setEnabled(!m_visibleIDs.isEmpty());
    m_selectionCount->setText(u"已选 %1 / %2"_s.arg(chosen).arg(visibleRows().size()));
    m_clearSelection->setEnabled(chosen > 0);
    const bool idle = !m_model.busy() && !m_preparing;
    m_restore->setVisible(m_model.lastMoveLog().has_value());
    m_restore->setEnabled(idle);
    m_copy->setEnabled(chosen > 0 && idle);
    m_move->setEnabled(chosen > 0 && idle);
    m_preparingIndicator->setVisible(m_preparing);
}

void NamingView::refreshRules()
{
    const NamingTemplate rule = currentTemplate();
    if (!m_chipsShown || rule.fields != m_shownFields)
        rebuildChips(rule.fields);
    const bool hasOriginal
        = std::find(rule.fields.begin(), rule.fields.end(), NamingField::Original) != rule.fields.end();
    m_originalButton->setText(hasOriginal ? u"已添加原文件名"_s : u"原文件名"_s);
    m_originalButton->setIcon(QIcon(pageSymbol(hasOriginal ? u"checkmark"_s : u"plus"_s, Theme::text(), 12)));
    m_originalButton->setEnabled(!hasOriginal);
    for (QAction *action : m_fieldMenu->actions()) {
        const std::optional<NamingField> field = fromRaw<NamingField>(action->data().toString());
        action->setEnabled(field && std::find(rule.fields.begin(), rule.fields.end(), *field) == rule.fields.end());
    }
    const QSignalBlocker blockScene(m_scene);
    if (m_scene->text() != rule.custom)
        m_scene->setText(rule.custom);
    const QSignalBlocker blockSeparator(m_separator);
    const int separator = m_separator->findData(rule.separator);
    m_separator->setCurrentIndex(separator);
    const QSignalBlocker blockStart(m_start);
    if (!m_start->hasFocus() || parseWhole(m_start->text()) != rule.start)
        m_start->setText(QLocale().toString(rule.start));
    const QSignalBlocker blockDigits(m_digits);
    m_digits->setCurrentIndex(m_digits->findData(rule.digits));
    const QSignalBlocker blockMissing(m_missing);
    m_missing->setCurrentIndex(m_missing->findData(rawValue(rule.missing)));
}

void NamingView::rebuildChips(const std::vector<NamingField> &fields)
{
    auto *layout = static_cast<QHBoxLayout *>(m_chipRow->layout());
    // The chip whose button or drop started this edit is still on the stack: old chips go later.
    for (QObject *child : m_chipRow->children())
        if (auto *chip = dynamic_cast<FieldChip *>(child)) {
            chip->hide();
            layout->removeWidget(chip);
            chip->deleteLater();
        }
    int position = 0;
    for (NamingField field : fields) {
        auto *chip = new FieldChip(*this, field, m_chipRow);
        layout->insertWidget(position++, chip);
        chip->show();
    }
    m_emptyFields->setVisible(fields.empty());
    m_shownFields = fields;
    m_chipsShown = true;
}

void NamingView::refreshTemplateMenu()
{
    m_templateMenu->clear();
    connect(m_templateMenu->addAction(u"保存当前规则…"_s), &QAction::triggered, this, &NamingView::openSaveTemplate);
    connect(m_templateMenu->addAction(u"导入模板…"_s), &QAction::triggered, this,
        [this] { m_model.importNamingTemplate(); });
    connect(m_templateMenu->addAction(u"导出当前规则…"_s), &QAction::triggered, this,
        [this] { m_model.exportNamingTemplate(); });
    m_templateMenu->addSeparator();
    const std::vector<SavedNamingTemplate> &library = m_model.templateLibrary();
    if (library.empty()) {
        m_templateMenu->addAction(u"暂无已保存模板"_s)->setEnabled(false);
        return;
    }
    for (const SavedNamingTemplate &entry : library) {
        QAction *action = m_templateMenu->addAction(menuText(entry.name));
        action->setData(entry.id);
        const QString id = entry.id;
        connect(action, &QAction::triggered, this, [this, id] {
            for (const SavedNamingTemplate &saved : m_model.templateLibrary())
                if (saved.id == id) {
                    applySaved(saved);
                    return;
                }
        });
    }
}

// ---- Rule edits ----

void NamingView::editTemplate(const std::function<void(NamingTemplate &)> &change)
{
    NamingTemplate rule = currentTemplate();
    change(rule);
    m_model.editProject([&rule](Project &project) { project.template_ = rule; });
    m_model.save(u"naming_template"_s);
}

void NamingView::preset(const std::vector<NamingField> &fields)
{
    editTemplate([&fields](NamingTemplate &rule) { rule.fields = fields; });
}

void NamingView::move(NamingField field, int offset)
{
    const std::vector<NamingField> fields = currentTemplate().fields;
    const auto found = std::find(fields.begin(), fields.end(), field);
    if (found == fields.end())
        return;
    const qint64 from = found - fields.begin();
    const qint64 to = from + offset;
    if (to < 0 || to >= static_cast<qint64>(fields.size()))
        return;
    editTemplate([from, to](NamingTemplate &rule) {
        std::swap(rule.fields[static_cast<std::size_t>(from)], rule.fields[static_cast<std::size_t>(to)]);
    });
}

bool NamingView::dropAllowed(const QStringList &strings, NamingField target) const
{
    if (strings.isEmpty())
        return false;
    const std::optional<NamingField> dragged = fromRaw<NamingField>(strings.first());
    if (!dragged)
        return false;
    const std::vector<NamingField> fields = currentTemplate().fields;
    const auto from = std::find(fields.begin(), fields.end(), *dragged);
    const auto onto = std::find(fields.begin(), fields.end(), target);
    return from != fields.end() && onto != fields.end() && from != onto;
}

bool NamingView::dropField(const QStringList &strings, NamingField target)
{
    if (!dropAllowed(strings, target))
        return false;
    const NamingField dragged = *fromRaw<NamingField>(strings.first());
    editTemplate([dragged, target](NamingTemplate &rule) {
        const auto from = std::find(rule.fields.begin(), rule.fields.end(), dragged);
        const auto onto = std::find(rule.fields.begin(), rule.fields.end(), target);
        const std::ptrdiff_t j = onto - rule.fields.begin();
        rule.fields.erase(from);
        rule.fields.insert(rule.fields.begin() + j, dragged);
    });
    return true;
}

void NamingView::applySaved(const SavedNamingTemplate &entry)
{
    const NamingTemplate saved = entry.template_;
    editTemplate([&saved](NamingTemplate &rule) { rule = saved; });
}

// ---- The save-template sheet ----

void NamingView::openSaveTemplate()
{
    m_templateName.clear();
    if (m_saveSheet)
        m_saveSheet->deleteLater();
    auto *sheet = new SaveTemplateSheet(this);
    m_saveSheet = sheet;
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setWindowTitle(u"保存命名模板"_s);
    sheet->setFixedWidth(470);
    sheet->setAutoFillBackground(true);
    QPalette palette = sheet->palette();
    palette.setColor(QPalette::Window, Theme::background());
    sheet->setPalette(palette);
    auto *layout = new QVBoxLayout(sheet);
    layout->setContentsMargins(28, 28, 28, 28);
    layout->setSpacing(20);
    layout->addWidget(plainLabel(u"保存命名模板"_s, uiFont(18, QFont::DemiBold), Theme::text(), sheet));
    auto *name = new QLineEdit(sheet);
    name->setObjectName(u"templateName"_s);
    name->setPlaceholderText(u"模板名称"_s);
    layout->addWidget(name);
    auto *explanation = plainLabel(
        u"字段顺序、场景文本、分隔符、序号和缺失处理会一并保存，可在其他工作中复用。同名模板会另存为新名称。"_s,
        uiFont(12), Theme::muted(), sheet);
    explanation->setWordWrap(true);
    layout->addWidget(explanation);
    auto *buttons = new QHBoxLayout;
    auto *cancel = new QPushButton(u"取消"_s, sheet);
    auto *save = new QPushButton(u"保存"_s, sheet);
    save->setObjectName(u"saveTemplate"_s);
    cancel->setObjectName(u"cancelTemplate"_s);
    for (QPushButton *button : { cancel, save }) {
        button->setAutoDefault(false);
        button->setDefault(false);
    }
    makeProminent(save);
    save->setEnabled(false);
    buttons->addWidget(cancel);
    buttons->addStretch(1);
    buttons->addWidget(save);
    layout->addLayout(buttons);

    connect(name, &QLineEdit::textEdited, this, [this, save](const QString &text) {
        m_templateName = text;
        save->setEnabled(!text.trimmed().isEmpty());
    });
    connect(cancel, &QPushButton::clicked, sheet, &QDialog::close);
    connect(save, &QPushButton::clicked, this, [this, sheet] {
        // The name goes as typed; the model trims it and makes it unique.
        if (m_model.saveReusableTemplate(m_templateName))
            sheet->close();
    });
    sheet->open();
    name->setFocus();
}

// ---- File operations ----

void NamingView::setPreparing(bool preparing)
{
    m_preparing = preparing;
    refreshSelectionBar();
}

void NamingView::prepareOrganizer(OrganizerRequest request)
{
    std::vector<Asset> chosen;
    for (const Asset &asset : m_model.assets())
        if (m_selectedIDs.contains(asset.id) && m_visibleIDs.contains(asset.id))
            chosen.push_back(asset);
    if (!m_model.project())
        return;
    const QString projectID = m_model.project()->id;
    const bool lightroom = m_model.project()->lightroomImported;
    if (chosen.empty())
        return;
    PlatformServices *platform = m_model.platform();
    if (!platform)
        return;
    OpenPanelOptions options;
    options.chooseFolders = true;
    options.chooseFiles = false;
    options.multipleSelection = false;
    options.prompt = u"选择"_s + title(request) + u"目标"_s;
    options.message = u"保持原文件名；接下来逐项预检目标路径和关联文件。"_s;
    const std::optional<QList<QUrl>> folder = platform->runOpenPanel(options);
    if (!folder || folder->isEmpty() || !folder->first().isLocalFile())
        return;
    const QString target = folder->first().toLocalFile();

    setPreparing(true);
    QPointer<NamingView> page(this);
    AppModel *model = &m_model;
    Background::deliver(&m_model,
        Background::run(*QThreadPool::globalInstance(),
            [chosen, target, projectID, request, lightroom] {
                return FileOrganizer::prepare(chosen, target, projectID, request, lightroom);
            }),
        [page, model, projectID](Background::Outcome<OrganizerPlan> outcome) {
            // The failure reaches the model even when the page is gone; a plan only a page still showing the
            // same project.
            if (outcome.error)
                model->setError(*outcome.error);
            else if (page && model->project() && model->project()->id == projectID)
                page->presentPlan(*outcome.value);
            if (page)
                page->setPreparing(false);
        });
}

void NamingView::prepareRecovery()
{
    const std::optional<QString> log = m_model.lastMoveLog();
    if (!log || !m_model.project())
        return;
    const QString projectID = m_model.project()->id;
    setPreparing(true);
    QPointer<NamingView> page(this);
    AppModel *model = &m_model;
    const QString logPath = *log;
    Background::deliver(&m_model,
        Background::run(*QThreadPool::globalInstance(), [logPath] { return FileOrganizer::recoveryPlan(logPath); }),
        [page, model, projectID](Background::Outcome<OrganizerPlan> outcome) {
            if (outcome.error)
                model->setError(*outcome.error);
            else if (page && model->project() && model->project()->id == projectID)
                page->presentPlan(*outcome.value);
            if (page)
                page->setPreparing(false);
        });
}

void NamingView::presentPlan(const OrganizerPlan &plan)
{
    m_organizerPlan = plan;
    if (m_confirmation)
        m_confirmation->deleteLater();
    // The sheet stays open while the model is busy (its confirm button waits), so a confirmed plan is never
    // handed to a model that would drop it.
    auto *sheet = new OrganizerConfirmation(
        plan, m_model,
        [this] {
            const std::optional<OrganizerPlan> confirmed = m_organizerPlan;
            m_organizerPlan.reset();
            if (confirmed)
                m_model.organize(*confirmed);
        },
        [this] { m_organizerPlan.reset(); }, this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    m_confirmation = sheet;
    sheet->open();
}

// ---- Delivery page -------------------------------------------------------------------------------------------

namespace
{

// The copy entries of a delivery plan: the source path and "→ " with the new name.
class DeliveryEntryListModel : public QAbstractListModel
{
public:
    DeliveryEntryListModel(std::vector<CopyEntry> entries, QObject *parent)
        : QAbstractListModel(parent)
        , m_entries(std::move(entries))
    {
    }

    int rowCount(const QModelIndex &parent = {}) const override
    {
        return parent.isValid() ? 0 : static_cast<int>(m_entries.size());
    }

    QVariant data(const QModelIndex &index, int role) const override
    {
        if (!index.isValid() || index.row() >= rowCount())
            return {};
        const CopyEntry &entry = m_entries[static_cast<std::size_t>(index.row())];
        if (role == Qt::DisplayRole)
            return QVariant(entry.source + u"\n→ "_s + entry.name);
        if (role == Qt::UserRole)
            return entry.source;
        if (role == Qt::UserRole + 1)
            return entry.name;
        return {};
    }

private:
    std::vector<CopyEntry> m_entries;
};

class DeliveryEntryDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const override
    {
        return { option.rect.width(), 48 };
    }

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        painter->save();
        const QRectF box = QRectF(option.rect).adjusted(0, 2, -4, 0);
        if (option.state & QStyle::State_Selected) {
            QColor tint = Theme::accent();
            tint.setAlphaF(0.1);
            painter->fillRect(box.adjusted(-2, -2, 2, -6), tint);
        }
        const QFont sourceFont = uiFont(9);
        painter->setFont(sourceFont);
        painter->setPen(Theme::muted());
        painter->drawText(QRectF(box.left(), box.top(), box.width(), 13), Qt::AlignLeft | Qt::AlignVCenter,
            QFontMetricsF(sourceFont).elidedText(index.data(Qt::UserRole).toString(), Qt::ElideMiddle, box.width()));
        const QFont nameFont = uiFont(11, QFont::Medium, true);
        painter->setFont(nameFont);
        painter->setPen(Theme::text());
        painter->drawText(QRectF(box.left(), box.top() + 17, box.width(), 16), Qt::AlignLeft | Qt::AlignVCenter,
            QFontMetricsF(nameFont).elidedText(
                u"→ "_s + index.data(Qt::UserRole + 1).toString(), Qt::ElideMiddle, box.width()));
        painter->setPen(QPen(Theme::line(), 1));
        const qreal divider = option.rect.bottom() - 5.5;
        painter->drawLine(QPointF(box.left(), divider), QPointF(box.right(), divider));
        painter->restore();
    }
};

qsizetype segmentCount(const std::vector<NamingRow> &rows)
{
    qsizetype count = 0;
    for (const NamingRow &row : rows)
        count += static_cast<qsizetype>(row.segments.size());
    return count;
}

qsizetype blockingCount(const std::vector<NamingRow> &rows)
{
    return std::count_if(rows.begin(), rows.end(), [](const NamingRow &row) { return !row.valid(); });
}

QWidget *deliveryHeading(const QString &symbol, const QString &title, const QString &detail, QWidget *tag)
{
    auto *row = new QWidget;
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *icon = new QLabel;
    icon->setPixmap(Theme::symbol(symbol, Theme::accent(), 26, row->devicePixelRatioF()));
    layout->addWidget(icon);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(6);
    for (QLabel *label : { textLabel(title, uiFont(17, QFont::DemiBold), Theme::text()),
             textLabel(detail, uiFont(11), Theme::muted()) }) {
        label->setWordWrap(false);
        texts->addWidget(label);
    }
    layout->addLayout(texts);
    layout->addStretch(1);
    layout->addWidget(tag);
    return row;
}

} // namespace

DeliveryConfirmation::DeliveryConfirmation(
    const DeliveryPlan &plan, AppModel &model, Action confirm, Action cancel, QWidget *parent)
    : PlanConfirmation(model, std::move(confirm), std::move(cancel), parent)
{
    setObjectName(u"deliveryConfirmation"_s);
    QVBoxLayout *layout = beginSheet(u"确认生成命名副本"_s, 680, 18);
    const qsizetype rows = static_cast<qsizetype>(plan.rows.size());
    const qsizetype entries = static_cast<qsizetype>(plan.entries.size());
    layout->addWidget(textLabel(
        u"%1 件素材 + %2 件关联侧车"_s.arg(rows).arg(entries - rows), uiFont(16, QFont::DemiBold), Theme::text()));
    layout->addWidget(
        textLabel(u"目标："_s + plan.target.toLocalFile() + u"\n将在目标下建立独立交付子目录；原片路径及内容保留。"_s,
            uiFont(11), Theme::muted(), true));

    // Only the entries scrolled into view are painted, however many copies the plan holds.
    m_list = planList(280);
    m_list->setModel(new DeliveryEntryListModel(plan.entries, m_list));
    m_list->setItemDelegate(new DeliveryEntryDelegate(m_list));
    layout->addWidget(m_list);

    addButtons(layout, u"确认生成 %1 件校验副本"_s.arg(entries));
    confirmButton()->setObjectName(u"deliveryConfirm"_s);
}

DeliveryView::DeliveryView(AppModel &model, QWidget *parent)
    : QWidget(parent)
    , m_model(model)
{
    setObjectName(u"deliveryPage"_s);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll->viewport()->setAutoFillBackground(false);
    outer->addWidget(scroll);
    auto *content = new QWidget;
    content->setAutoFillBackground(false);
    auto *row = new QHBoxLayout(content);
    row->setContentsMargins(32, 32, 32, 32);
    auto *column = new QWidget(content);
    column->setMaximumWidth(1020 - 64);
    row->addWidget(column, 1);
    row->addStretch(0);
    auto *layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(26);

    auto *header = new QVBoxLayout;
    header->setSpacing(10);
    header->addWidget(new Eyebrow(u"03 / READY FOR EDITING"_s));
    header->addWidget(textLabel(u"精选就绪，带着线索去创作"_s, uiFont(27, QFont::DemiBold), Theme::text()));
    header->addWidget(
        textLabel(u"选择清单或带新名称的校验副本，衔接你的修图与剪辑流程。"_s, uiFont(12), Theme::muted()));
    layout->addLayout(header);

    auto *statsRow = new QWidget;
    auto *stats = new QHBoxLayout(statsRow);
    stats->setContentsMargins(0, 0, 0, 0);
    stats->setSpacing(30);
    for (const QString &label : { u"待交付素材"_s, u"视频选段"_s, u"命名阻止项"_s }) {
        auto *tile = new QVBoxLayout;
        tile->setSpacing(7);
        QLabel *value = textLabel(u"0"_s, uiFont(28, QFont::Light, true), Theme::accent());
        value->setWordWrap(false);
        tile->addWidget(value);
        tile->addWidget(textLabel(label, uiFont(11), Theme::muted()));
        stats->addLayout(tile);
        m_stats.append(value);
    }
    stats->addStretch(1);
    m_back = new QPushButton(u"回到命名预览"_s);
    m_back->setAutoDefault(false);
    connect(m_back, &QPushButton::clicked, this, [this] { m_model.setPage(WorkspacePage::Naming); });
    stats->addWidget(m_back);
    layout->addWidget(archivePanel(statsRow));

    layout->addWidget(new NamingScopeControls(m_model, column));

    auto *mapping = new QWidget;
    auto *mappingLayout = new QVBoxLayout(mapping);
    mappingLayout->setContentsMargins(0, 0, 0, 0);
    mappingLayout->setSpacing(18);
    QLabel *listTag = textLabel(u"清单导出"_s, uiFont(10), Theme::accent());
    listTag->setWordWrap(false);
    mappingLayout->addWidget(
        deliveryHeading(u"list.bullet.rectangle"_s, u"仅导出命名映射"_s, u"轻量交接 · 继续使用原路径"_s, listTag));
    mappingLayout->addWidget(textLabel(
        u"包含原路径、预览名称、评级、颜色、状态，以及视频各选段的整数时间码与备注。存在缺失或冲突时也能导出诊断清单，清单不会执行改名。"_s,
        uiFont(12), Theme::muted()));
    auto *exports = new QHBoxLayout;
    m_csv = new QPushButton(u"导出 CSV…"_s);
    m_json = new QPushButton(u"导出 JSON…"_s);
    connect(m_csv, &QPushButton::clicked, this, [this] { m_model.exportMapping(false); });
    connect(m_json, &QPushButton::clicked, this, [this] { m_model.exportMapping(true); });
    exports->addWidget(m_csv);
    exports->addWidget(m_json);
    exports->addStretch(1);
    mappingLayout->addLayout(exports);
    layout->addWidget(archivePanel(mapping));

    auto *copies = new QWidget;
    auto *copiesLayout = new QVBoxLayout(copies);
    copiesLayout->setContentsMargins(0, 0, 0, 0);
    copiesLayout->setSpacing(18);
    QLabel *pill = textLabel(u"推荐"_s, uiFont(10, QFont::DemiBold), Theme::text());
    pill->setWordWrap(false);
    pill->setContentsMargins(9, 5, 9, 5);
    copiesLayout->addWidget(
        deliveryHeading(u"doc.on.doc"_s, u"导出命名副本"_s, u"独立交付目录 · SHA-256逐件校验"_s, pill));
    copiesLayout->addWidget(textLabel(
        u"原片留在衡匣目录。新副本携带预览名称，相关 XMP / ACR 一同输出；生成命名映射与操作日志。你可以把副本作为新素材导入编辑软件。副本会额外占用磁盘空间。"_s,
        uiFont(12), Theme::muted()));
    m_lightroom = textLabel(
        u"项目已纳入 Lightroom：请将副本作为新文件导入，已有目录仍引用原片。"_s, uiFont(11), Theme::accent());
    copiesLayout->addWidget(m_lightroom);
    auto *action = new QHBoxLayout;
    m_prepare = new QPushButton(u"选择交付目录并预检…"_s);
    m_prepare->setObjectName(u"prepareDelivery"_s);
    m_prepare->setAutoDefault(false);
    makeProminent(m_prepare);
    connect(m_prepare, &QPushButton::clicked, this, &DeliveryView::prepare);
    m_spinner = new QProgressBar;
    m_spinner->setRange(0, 0);
    m_spinner->setFixedSize(60, 8);
    m_spinner->setTextVisible(false);
    m_spinner->hide();
    m_warning = textLabel(u"请先解决命名阻止项"_s, uiFont(11), standardColor(StandardColor::Orange));
    m_warning->setWordWrap(false);
    action->addWidget(m_prepare);
    action->addWidget(m_spinner);
    action->addStretch(1);
    action->addWidget(m_warning);
    copiesLayout->addLayout(action);
    layout->addWidget(archivePanel(copies));

    auto *notice = new QWidget;
    notice->setObjectName(u"inPlaceNotice"_s);
    auto *noticeLayout = new QVBoxLayout(notice);
    noticeLayout->setContentsMargins(20, 20, 20, 20);
    noticeLayout->setSpacing(10);
    noticeLayout->addWidget(textLabel(u"原地重命名与原名整理"_s, uiFont(13, QFont::DemiBold), Theme::text()));
    noticeLayout->addWidget(textLabel(
        u"原地重命名尚未开放。保留原名复制或移动，请在逐项预览中勾选素材后执行；视频选段只保存在清单中，不裁切源视频。"_s,
        uiFont(12), Theme::muted()));
    notice->setAutoFillBackground(true);
    QPalette noticePalette = notice->palette();
    QColor fill = Theme::sidebar();
    fill.setAlphaF(0.5);
    noticePalette.setColor(QPalette::Window, fill);
    notice->setPalette(noticePalette);
    layout->addWidget(notice);
    layout->addStretch(1);
    scroll->setWidget(content);

    // Only the project and the scope change the rows; the busy flag changes the enabling rules alone.
    for (auto signal : { &AppModel::projectChanged, &AppModel::namingAllChanged, &AppModel::namingRatingChanged,
             &AppModel::namingColorChanged, &AppModel::namingStatusChanged })
        connect(&m_model, signal, this, &DeliveryView::refresh);
    connect(&m_model, &AppModel::busyChanged, this, &DeliveryView::updateControls);
    refresh();
}

DeliveryView::~DeliveryView()
{
    if (m_confirmation) {
        m_confirmation->hide();
        m_confirmation->deleteLater();
    }
}

QStringList DeliveryView::statValues() const
{
    QStringList values;
    for (const QLabel *label : m_stats)
        values << label->text();
    return values;
}

void DeliveryView::refresh()
{
    const std::vector<NamingRow> rows = m_model.namingRows();
    m_rowCount = qsizetype(rows.size());
    m_blockingCount = blockingCount(rows);
    m_stats[0]->setText(QString::number(m_rowCount));
    m_stats[1]->setText(QString::number(segmentCount(rows)));
    m_stats[2]->setText(QString::number(m_blockingCount));
    updateControls();
}

void DeliveryView::updateControls()
{
    const bool busy = m_model.busy();
    const bool rows = m_rowCount > 0;
    m_csv->setEnabled(rows && !busy);
    m_json->setEnabled(rows && !busy);
    m_prepare->setEnabled(rows && m_blockingCount == 0 && !busy && !m_preparing);
    m_prepare->setText(m_preparing ? u"预检中…"_s : u"选择交付目录并预检…"_s);
    m_spinner->setVisible(m_preparing);
    m_warning->setVisible(m_blockingCount > 0);
    m_lightroom->setVisible(m_model.project() && m_model.project()->lightroomImported);
}

void DeliveryView::setPreparing(bool preparing)
{
    m_preparing = preparing;
    updateControls();
}

void DeliveryView::prepare()
{
    if (m_preparing)
        return;
    PlatformServices *platform = m_model.platform();
    if (!platform)
        return;
    OpenPanelOptions options;
    options.chooseFolders = true;
    options.chooseFiles = false;
    options.multipleSelection = false;
    options.prompt = u"预检交付目录"_s;
    const std::optional<QList<QUrl>> folder = platform->runOpenPanel(options);
    if (!folder || folder->isEmpty() || !folder->first().isLocalFile())
        return;
    const QUrl target = folder->first();
    // The snapshot is taken now, as values; the rows are made from it in the background, with the entries and the
    // preflight, so a large scope never holds up the page.
    NamingSnapshot snapshot = m_model.namingSnapshot();

    setPreparing(true);
    QPointer<DeliveryView> page(this);
    AppModel *model = &m_model;
    const QString targetPath = target.toLocalFile();
    using Prepared = std::pair<std::vector<NamingRow>, std::vector<CopyEntry>>;
    Background::deliver(&m_model,
        Background::run(*QThreadPool::globalInstance(),
            [snapshot = std::move(snapshot), targetPath] {
                std::vector<NamingRow> rows = snapshot.rows();
                std::vector<CopyEntry> entries = SafeDelivery::entries(rows);
                SafeDelivery::preflight(entries, targetPath);
                return Prepared { std::move(rows), std::move(entries) };
            }),
        [page, model, target](Background::Outcome<Prepared> outcome) {
            // The failure reaches the model even when the page is gone; the sheet only a page still shown.
            if (outcome.error) {
                model->setError(*outcome.error);
                if (page)
                    page->setPreparing(false);
            } else if (page) {
                // `preparing` stays set until the sheet is up (presentPlan clears it), so the button cannot start a
                // second preparation in between.
                page->presentPlan(DeliveryPlan { QUuid::createUuid().toString(QUuid::WithoutBraces),
                    std::move(outcome.value->first), std::move(outcome.value->second), target });
            }
        });
}

void DeliveryView::presentPlan(DeliveryPlan plan)
{
    // The plan is kept once, by the page; the sheet's buttons act on it by its id (a plan of 20,000 rows is not
    // copied for each of them).
    m_plan = std::move(plan);
    if (m_confirmation)
        m_confirmation->deleteLater();
    const QString id = m_plan->id;
    m_confirmation = new DeliveryConfirmation(
        *m_plan, m_model,
        [this, id] {
            if (!m_plan || m_plan->id != id)
                return;
            const DeliveryPlan confirmed = std::move(*m_plan);
            clearPlan();
            m_model.deliver(confirmed.rows, confirmed.entries, confirmed.target);
        },
        [this, id] {
            if (m_plan && m_plan->id == id)
                clearPlan();
        },
        window());
    m_confirmation->setAttribute(Qt::WA_DeleteOnClose);
    // Building the sheet and showing it are two turns of the event loop: each is a few milliseconds for any number of
    // entries, and the window keeps answering between them. The page is the timer's context: a page gone by then
    // opens nothing (its sheet goes with it).
    QTimer::singleShot(0, this, [this, sheet = m_confirmation] {
        if (sheet)
            sheet->open();
        setPreparing(false);
    });
}

void DeliveryView::clearPlan() { m_plan.reset(); }

} // namespace Talvex
