/*
 * Builds the confirmation sheet of an organizer plan and the parts that plan sheets share.
 * PlanConfirmation holds the model, the confirm and cancel actions and a finished flag. A subclass
 * calls beginSheet for the titled layout, adds its own rows, then calls addButtons, whose confirm
 * button follows AppModel::busy. runConfirm and reject each check m_finished, so at most one of
 * the two actions ever runs before the dialog closes. OrganizerConfirmation fills the sheet with
 * notes chosen from the plan's items, and a planList backed by OrganizerItemListModel and painted
 * by ItemDelegate.
 */
#include "foundation/PlanConfirmation.h"

#include <algorithm>
#include <utility>

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QPainter>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include "AppModel.h"
#include "foundation/Glyphs.h"
#include "foundation/Theme.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{
namespace
{

// Shown after the title of a linked item both by the delegate and in the model's DisplayRole text,
// so copied text matches the painted row.
const QString kLinkedTag = u"关联文件"_s;
// The three text lines take 15+5+14+5+16 = 55 px, which leaves 17 px for the kEntrySpacing gap
// (12) and the divider that sits in it.
constexpr int kEntryHeight = 72;
constexpr int kEntrySpacing = 12;

// One entry: the action's title (with "关联文件" for a companion), the source path and "→ " with the target.
class ItemDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Every row is the view's width by kEntryHeight. This matches the uniform item sizes that
    // sheetList turns on.
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const override
    {
        return { option.rect.width(), kEntryHeight };
    }

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        // The model is cast back to OrganizerItemListModel, so this delegate only works on a view
        // whose model is that class.
        const auto *model = static_cast<const OrganizerItemListModel *>(index.model());
        const OrganizerItem &item = model->item(index.row());
        painter->save();
        // The box stops 4 px short of the row's right edge, and all text and the divider are laid
        // within it.
        const QRectF box = QRectF(option.rect).adjusted(0, 0, -4, 0);
        if (option.state & QStyle::State_Selected) {
            QColor tint = Theme::accent();
            tint.setAlphaF(0.1);
            // The tint widens the box by 2 px on each side and stops half the spacing (6 px) above
            // the row's bottom, where the divider is drawn.
            painter->fillRect(box.adjusted(-2, 0, 2, -kEntrySpacing / 2.0), tint);
        }
        qreal y = box.top();
        QFont action = uiFont(10, QFont::DemiBold);
        painter->setFont(action);
        painter->setPen(Theme::accent());
        const QString actionTitle = title(item.action);
        const QFontMetricsF actionMetrics(action);
        painter->drawText(QRectF(box.left(), y, box.width(), 15), Qt::AlignLeft | Qt::AlignVCenter, actionTitle);
        if (item.linked) {
            painter->setFont(uiFont(9));
            painter->setPen(standardColor(StandardColor::Orange));
            // The tag starts 8 px after the title's measured width in the title font, so it
            // follows a title of any length. Its box is 80 px wide.
            painter->drawText(QRectF(box.left() + actionMetrics.horizontalAdvance(actionTitle) + 8, y, 80, 15),
                Qt::AlignLeft | Qt::AlignVCenter, kLinkedTag);
        }
        y += 15 + 5;
        const QFont sourceFont = uiFont(10);
        painter->setFont(sourceFont);
        painter->setPen(Theme::muted());
        painter->drawText(QRectF(box.left(), y, box.width(), 14), Qt::AlignLeft | Qt::AlignVCenter,
            QFontMetricsF(sourceFont).elidedText(item.source, Qt::ElideMiddle, box.width()));
        y += 14 + 5;
        const QFont targetFont = uiFont(11, QFont::Medium);
        painter->setFont(targetFont);
        painter->setPen(Theme::text());
        painter->drawText(QRectF(box.left(), y, box.width(), 16), Qt::AlignLeft | Qt::AlignVCenter,
            QFontMetricsF(targetFont).elidedText(u"→ "_s + item.target, Qt::ElideMiddle, box.width()));
        painter->setPen(QPen(Theme::line(), 1));
        // For a row spanning y 0..71, bottom() is 71, which gives 71 − 6 + 0.5 = 65.5. The half
        // pixel centres the 1 px pen on a pixel row so the line stays sharp.
        const qreal divider = option.rect.bottom() - kEntrySpacing / 2.0 + 0.5;
        painter->drawLine(QPointF(box.left(), divider), QPointF(box.right(), divider));
        // Restoring undoes this row's font, pen and fill changes before the painter draws the next
        // row.
        painter->restore();
    }
};

// Returns true when at least one item matches the predicate, and false for a plan with no items.
bool anyItem(const OrganizerPlan &plan, const std::function<bool(const OrganizerItem &)> &predicate)
{
    return std::any_of(plan.items.begin(), plan.items.end(), predicate);
}

} // namespace

// The label has no parent until the caller adds it to a layout. Plain text format keeps characters
// such as < and & literal.
QLabel *textLabel(const QString &text, const QFont &font, const QColor &color, bool selectable)
{
    auto *label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    if (selectable)
        label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    return label;
}

// The list of a confirmation sheet, `height` tall, for the caller's model and delegate: several rows can be
// selected and "拷贝" (Ctrl+C) copies their texts in list order, a blank line between two.
QListView *planList(int height)
{
    // Each row contributes its multi-line DisplayRole text as one entry. Joining with two newlines
    // puts a blank line between rows.
    return sheetList(
        height, [](const QModelIndex &row) { return QStringList { row.data(Qt::DisplayRole).toString() }; }, u"\n\n"_s);
}

// The model keeps its own vector of items, and nothing here changes it afterwards, so rows are
// never inserted or removed.
OrganizerItemListModel::OrganizerItemListModel(std::vector<OrganizerItem> items, QObject *parent)
    : QAbstractListModel(parent)
    , m_items(std::move(items))
{
}

int OrganizerItemListModel::rowCount(const QModelIndex &parent) const
{
    // A flat list: only the invalid root index has rows.
    return parent.isValid() ? 0 : static_cast<int>(m_items.size());
}

QVariant OrganizerItemListModel::data(const QModelIndex &index, int role) const
{
    // An invalid index or a row past the end answers an empty QVariant instead of reaching item()
    // out of range.
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const OrganizerItem &entry = item(index.row());
    switch (role) {
    case Qt::DisplayRole:
        // There are three lines: the title (with a space and the tag when linked), the source, and
        // "→ target". This is the text the copy action joins.
        return QString(title(entry.action) + (entry.linked ? QString(u" "_s + kLinkedTag) : QString()) + u"\n"_s
            + entry.source + u"\n→ "_s + entry.target);
    case Qt::ToolTipRole:
        return QString(entry.source + u"\n→ "_s + entry.target);
    default:
        return {};
    }
}

PlanConfirmation::PlanConfirmation(AppModel &model, Action confirm, Action cancel, QWidget *parent)
    : QDialog(parent)
    , m_model(model)
    , m_confirm(std::move(confirm))
    , m_cancel(std::move(cancel))
{
    // Window modality blocks input to the parent window only, not to the whole application.
    setWindowModality(Qt::WindowModal);
}

QVBoxLayout *PlanConfirmation::beginSheet(const QString &title, int width, int spacing)
{
    setWindowTitle(title);
    setFixedWidth(width);
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    // The background colour is read once here and set explicitly on the sheet's own palette.
    palette.setColor(QPalette::Window, Theme::background());
    setPalette(palette);

    // The layout is installed on the dialog itself. It is returned so the subclass adds its rows
    // under the header, before addButtons appends the button row last.
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(28, 28, 28, 28);
    layout->setSpacing(spacing);
    layout->addWidget(new SectionTitle(u"CONFIRM"_s, title));
    return layout;
}

void PlanConfirmation::addButtons(QVBoxLayout *layout, const QString &confirmText)
{
    auto *buttons = new QHBoxLayout;
    // Cancel goes on the left, the stretch pushes confirm to the right.
    m_cancelButton = sheetButton(u"取消"_s, false);
    m_confirmButton = sheetButton(confirmText, true);
    // Cancel goes through reject(), the same path that Esc and closing the window take, so
    // m_cancel runs through one guard whichever is used.
    connect(m_cancelButton, &QPushButton::clicked, this, &PlanConfirmation::reject);
    connect(m_confirmButton, &QPushButton::clicked, this, &PlanConfirmation::runConfirm);
    buttons->addWidget(m_cancelButton);
    buttons->addStretch(1);
    buttons->addWidget(m_confirmButton);
    layout->addLayout(buttons);

    // The lambda runs once at once, so a sheet opened while the model is busy starts disabled, and
    // again on each busyChanged. The connection has this sheet as its context, so it ends with the
    // sheet.
    const auto followBusy = [this] { m_confirmButton->setEnabled(!m_model.busy()); };
    connect(&m_model, &AppModel::busyChanged, this, followBusy);
    followBusy();
}

QStringList PlanConfirmation::texts() const { return sheetTexts(this); }

void PlanConfirmation::runConfirm()
{
    // When the sheet has already finished or the model is busy, it returns without closing, so the
    // sheet stays open with its plan.
    if (m_finished || m_model.busy())
        return;
    // The flag is set before the action runs, so any later reject finds the sheet finished and
    // runs no cancel.
    m_finished = true;
    if (m_confirm)
        m_confirm();
    accept();
}

void PlanConfirmation::reject()
{
    // Only the first call, and only when confirm has not run, invokes m_cancel. The dialog closes
    // in every case.
    if (!m_finished) {
        m_finished = true;
        if (m_cancel)
            m_cancel();
    }
    QDialog::reject();
}

void PlanConfirmation::keyPressEvent(QKeyEvent *event)
{
    // The sheet has no default button: Return and Enter confirm nothing.
    if (isReturnKey(event)) {
        // The event is accepted here so QDialog never sees Return and cannot treat it as a
        // default-button press.
        event->accept();
        return;
    }
    // Every other key reaches QDialog, which turns Esc into reject().
    QDialog::keyPressEvent(event);
}

QString OrganizerConfirmation::confirmTitle(const OrganizerPlan &plan)
{
    // %1 is the request's title and %2 is the item count. The chained arg() calls fill them in
    // that order.
    return u"确认%1 %2 件文件"_s.arg(title(plan.request)).arg(plan.items.size());
}

OrganizerConfirmation::OrganizerConfirmation(
    const OrganizerPlan &plan, AppModel &model, Action confirm, Action cancel, QWidget *parent)
    : PlanConfirmation(model, std::move(confirm), std::move(cancel), parent)
    , m_plan(plan)
{
    // The sheet is 730 px wide, with 16 px between rows.
    QVBoxLayout *layout = beginSheet(u"确认"_s + title(plan.request) + u"所选素材"_s, 730, 16);
    layout->addWidget(textLabel(u"已选 %1 件素材，共处理 %2 件文件"_s.arg(plan.selectedCount).arg(plan.items.size()),
        uiFont(16, QFont::DemiBold), Theme::text()));
    layout->addWidget(textLabel(u"目标："_s + plan.destination, uiFont(11), Theme::muted(), true));
    const QColor orange = standardColor(StandardColor::Orange);
    // Notes are added in this order: the linked-file note, the cross-volume note, then at most one
    // of the restore and move notes.
    if (anyItem(plan, [](const OrganizerItem &item) { return item.linked; }))
        layout->addWidget(
            textLabel(u"另含同基础名照片与 XMP/ACR 关联文件；请逐项复核下面的清单。"_s, uiFont(11), orange));
    if (anyItem(plan, [](const OrganizerItem &item) { return item.action == OrganizerAction::CrossVolumeCopy; }))
        layout->addWidget(
            textLabel(u"跨磁盘项仅执行复制及SHA-256校验，源文件保留。"_s, uiFont(12, QFont::DemiBold), orange));
    // A restore plan always gets the restore note. Any other request gets the move note only when
    // some item moves.
    if (plan.request == OrganizerRequest::Restore)
        layout->addWidget(textLabel(u"将按日志恢复到以下原始路径。原位置被占用或内容发生变化时停止，不覆盖现有文件。"_s,
            uiFont(11), Theme::muted()));
    else if (anyItem(plan, [](const OrganizerItem &item) { return item.action == OrganizerAction::Move; }))
        layout->addWidget(
            textLabel(u"同磁盘项会移至目标位置，原路径不再保留。操作会记录日志，可从预览页恢复上次移动。"_s, uiFont(11),
                Theme::muted()));

    // Only the entries scrolled into view are painted, however many files the plan holds.
    m_list = planList(290);
    // The model copies plan.items and is parented to the list, so it is deleted with the list.
    m_list->setModel(new OrganizerItemListModel(plan.items, m_list));
    m_list->setItemDelegate(new ItemDelegate(m_list));
    layout->addWidget(m_list);

    layout->addWidget(
        textLabel(u"保留现有文件名；任何重名均停止，不覆盖。未完成项保留在操作日志中。"_s, uiFont(10), Theme::muted()));

    // confirmTitle also labels the confirm button, which is added last so its row stays at the
    // bottom.
    addButtons(layout, confirmTitle(plan));
}

} // namespace Talvex
