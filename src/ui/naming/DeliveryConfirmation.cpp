// The confirmation sheet of a delivery: its copy entries, listed by source and new name.
#include "naming/DeliveryConfirmation.h"

#include <QListView>
#include <QPainter>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include "foundation/Glyphs.h"
#include "foundation/Theme.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{

namespace
{

// The copy entries of a delivery plan: the source path and "→ " with the new name.
class DeliveryEntryListModel : public QAbstractListModel
{
public:
    // Takes the entries by value and moves them in, so the model holds its own list for as long as
    // it lives; the list view given as parent deletes it along with itself.
    DeliveryEntryListModel(std::vector<CopyEntry> entries, QObject *parent)
        : QAbstractListModel(parent)
        , m_entries(std::move(entries))
    {
    }

    int rowCount(const QModelIndex &parent = {}) const override
    {
        // A flat list: only the invisible root has rows, and any valid parent has none, so a view
        // never asks for children.
        return parent.isValid() ? 0 : static_cast<int>(m_entries.size());
    }

    QVariant data(const QModelIndex &index, int role) const override
    {
        // rowCount() here is the root's count, so the row is checked against the number of
        // entries; an index past the end gives an empty QVariant.
        if (!index.isValid() || index.row() >= rowCount())
            return {};
        const CopyEntry &entry = m_entries[static_cast<std::size_t>(index.row())];
        // DisplayRole joins both parts on two lines for any reader of plain text, while the
        // delegate below draws from the two user roles so it can style the source and the name
        // apart.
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

    // Every row is 48 pixels tall and as wide as the view, so the view can lay out any number of
    // rows without measuring their text.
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
            // The selection tint is the accent at 10% opacity; it spreads 2 px past the box on
            // each side but stops 6 px short of the row's end, near the divider.
            painter->fillRect(box.adjusted(-2, -2, 2, -6), tint);
        }
        const QFont sourceFont = uiFont(9);
        painter->setFont(sourceFont);
        painter->setPen(Theme::muted());
        // The source is drawn on a 13 px line at the top and elided in the middle, so both the
        // start of the path and the file name stay visible in a narrow view.
        painter->drawText(QRectF(box.left(), box.top(), box.width(), 13), Qt::AlignLeft | Qt::AlignVCenter,
            QFontMetricsF(sourceFont).elidedText(index.data(Qt::UserRole).toString(), Qt::ElideMiddle, box.width()));
        const QFont nameFont = uiFont(11, QFont::Medium, true);
        painter->setFont(nameFont);
        painter->setPen(Theme::text());
        // The name line starts 17 px below the box's top and is 16 px tall, so with the 2 px top
        // inset it ends 35 px into the 48 px row.
        painter->drawText(QRectF(box.left(), box.top() + 17, box.width(), 16), Qt::AlignLeft | Qt::AlignVCenter,
            QFontMetricsF(nameFont).elidedText(
                u"→ "_s + index.data(Qt::UserRole + 1).toString(), Qt::ElideMiddle, box.width()));
        painter->setPen(QPen(Theme::line(), 1));
        // For a row at y = 0, bottom() is 47 and the divider lies at 41.5; the half pixel centres
        // the 1 px line on a pixel row so it draws sharp.
        const qreal divider = option.rect.bottom() - 5.5;
        painter->drawLine(QPointF(box.left(), divider), QPointF(box.right(), divider));
        // Restoring keeps this row's font and pen from carrying into the next row's paint.
        painter->restore();
    }
};

} // namespace

DeliveryConfirmation::DeliveryConfirmation(
    const DeliveryPlan &plan, AppModel &model, Action confirm, Action cancel, QWidget *parent)
    : PlanConfirmation(model, std::move(confirm), std::move(cancel), parent)
{
    setObjectName(u"deliveryConfirmation"_s);
    QVBoxLayout *layout = beginSheet(u"确认生成命名副本"_s, 680, 18);
    const qsizetype rows = static_cast<qsizetype>(plan.rows.size());
    const qsizetype entries = static_cast<qsizetype>(plan.entries.size());
    // Entries beyond the row count are reported as sidecars: 10 rows and 14 entries read "10 件素材 +
    // 4 件关联侧车".
    layout->addWidget(textLabel(
        u"%1 件素材 + %2 件关联侧车"_s.arg(rows).arg(entries - rows), uiFont(16, QFont::DemiBold), Theme::text()));
    layout->addWidget(
        textLabel(u"目标："_s + plan.target.toLocalFile() + u"\n将在目标下建立独立交付子目录；原片路径及内容保留。"_s,
            uiFont(11), Theme::muted(), true));

    // Only the entries scrolled into view are painted, however many copies the plan holds.
    m_list = planList(280);
    // The plan comes in as a const reference, so its entries are copied into the model, which the
    // list owns.
    m_list->setModel(new DeliveryEntryListModel(plan.entries, m_list));
    m_list->setItemDelegate(new DeliveryEntryDelegate(m_list));
    layout->addWidget(m_list);

    // The button counts every entry, sidecars included, not just the rows.
    addButtons(layout, u"确认生成 %1 件校验副本"_s.arg(entries));
    confirmButton()->setObjectName(u"deliveryConfirm"_s);
}

} // namespace Talvex
