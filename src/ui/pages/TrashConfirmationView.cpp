/*
 * Builds two modal sheets that share one list model and one delegate. TrashConfirmationView copies
 * each asset of a TrashPlan into a TrashAssetListModel that has no selection set, shows the list
 * read-only and leaves the decision to the confirm and cancel callbacks; it closes only through
 * dismiss or a cancel. NASTrashRecoveryView points its model at its own m_selected set, so ticking
 * a row edits that set. Every dataChanged, busyChanged or projectChanged signal then runs refresh,
 * which rereads the model's recycled assets and resets the counts and button states. While the
 * model reports busy, the recovery sheet refuses every way of closing.
 */
#include "pages/TrashConfirmationView.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QFileInfo>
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
#include "foundation/SheetFrame.h"
#include "foundation/Theme.h"

using namespace Qt::StringLiterals;

namespace Talvex
{

namespace TrashText
{
const QString kTitle = u"移动到废纸篓"_s;
const QString kNotice
    = u"仅处理下面列出的文件；同名 RAW、JPEG 和 XMP/ACR 不自动加入。文件会从选片列表隐藏，评分与备注保留。本地可从文件管理器废纸篓移回原目录；NAS 不支持系统废纸篓时，会移入素材同目录的隐藏 .VorniqTalvexTrash 回收区，可在“外观与偏好 → 查看与恢复 NAS 回收素材”恢复。"_s;
const QString kFootnote = u"不会永久删除或清空回收区。Ctrl+Z 仅撤销标注，不撤销此文件操作。"_s;
const QString kCancel = u"取消"_s;
const QString kRecoveryTitle = u"NAS 回收素材"_s;
const QString kRecoveryNotice
    = u"恢复到各自原位置，保留星级与备注；原位置有同名文件时停止，不覆盖。NAS 回收区不等于服务器的 #recycle，也不在 Linux 废纸篓内。"_s;
const QString kSelectAll = u"全选"_s;
const QString kClearSelection = u"取消选择"_s;
const QString kClose = u"关闭"_s;
const QString kNothingRecycled = u"当前工作没有 NAS 回收素材。"_s;
} // namespace TrashText

namespace
{

// Row heights for the two lists. A plan row holds 4 px of top margin, a 17 px name line, a 4 px
// gap and one 14 px path line, and its divider sits 6 px above the bottom edge. A recovery row
// adds a second path line and its 4 px gap, hence the larger value.
constexpr int kPlanEntryHeight = 50;
constexpr int kRecoveryEntryHeight = 74;
// The check box square and the space after it. editorEvent builds its hit area from the same two
// values, so they must stay in step with paint.
constexpr int kCheckSize = 16;
constexpr int kCheckGap = 10;

// The custom roles start above Qt::UserRole so they cannot collide with Qt's own roles. The model
// answers PathRole with the original path and TrashPathRole with the recovery-area path, which is
// empty when there is none.
enum Role { PathRole = Qt::UserRole + 1, TrashPathRole };

QString fileName(const QString &path) { return QFileInfo(path).fileName(); }

// The plain text format keeps markup-like characters in file names or notices from being
// interpreted. The colour goes through the palette's WindowText entry.
QLabel *textLabel(const QString &text, const QFont &font, const QColor &color)
{
    auto *label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    return label;
}

// The heading: the trash symbol and a title at 22 px.
QWidget *sheetTitle(const QString &text)
{
    auto *row = new QWidget;
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto *icon = new QLabel;
    // The symbol is rendered at the row's device pixel ratio so the 22 px pixmap is not scaled up
    // on high-density screens.
    icon->setPixmap(Theme::symbol(u"trash"_s, Theme::text(), 22, row->devicePixelRatioF()));
    layout->addWidget(icon);
    layout->addWidget(textLabel(text, uiFont(22, QFont::DemiBold), Theme::text()), 1);
    return row;
}

// One file: its name at 12 px semibold and its paths in `muted` below, with a divider under the entry; the
// recovery list draws a check box before them.
class AssetDelegate : public QStyledItemDelegate
{
public:
    AssetDelegate(bool recovery, QObject *parent)
        : QStyledItemDelegate(parent)
        , m_recovery(recovery)
    {
    }

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const override
    {
        // The height is fixed for each kind of list and ignores the index, so every row of one
        // list has the same size; the width follows the view.
        return { option.rect.width(), m_recovery ? kRecoveryEntryHeight : kPlanEntryHeight };
    }

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        painter->save();
        // The text box starts 4 px below the row top and stops 4 px short of the right edge. The
        // selection tint stops 7 px above the bottom so that it ends just above the divider, which
        // is drawn 6 px up.
        QRectF box = QRectF(option.rect).adjusted(0, 4, -4, 0);
        if (option.state & QStyle::State_Selected) {
            QColor tint = Theme::accent();
            tint.setAlphaF(0.1);
            painter->fillRect(QRectF(option.rect).adjusted(0, 0, -2, -7), tint);
        }
        if (m_recovery) {
            // The widget's style draws the check box from the model's check state. The box is
            // greyed when the model clears ItemIsEnabled during a busy spell, and the text then
            // moves right by the 16 px box plus the 10 px gap.
            const bool checked = index.data(Qt::CheckStateRole).toInt() == Qt::Checked;
            const bool enabled = index.flags() & Qt::ItemIsEnabled;
            QStyleOptionButton check;
            check.rect = QRect(int(box.left()), int(box.top()), kCheckSize, kCheckSize);
            check.state = (checked ? QStyle::State_On : QStyle::State_Off)
                | (enabled ? QStyle::State_Enabled : QStyle::State_None);
            const QWidget *widget = option.widget;
            QStyle *style = widget ? widget->style() : QApplication::style();
            style->drawPrimitive(QStyle::PE_IndicatorCheckBox, &check, painter, widget);
            box.setLeft(box.left() + kCheckSize + kCheckGap);
        }
        const QFont nameFont = uiFont(12, QFont::DemiBold);
        painter->setFont(nameFont);
        painter->setPen(Theme::text());
        qreal y = box.top();
        // Names and paths are elided in the middle, so both the start of a path and the end of a
        // file name stay visible in a narrow row.
        const QString path = index.data(PathRole).toString();
        painter->drawText(QRectF(box.left(), y, box.width(), 17), Qt::AlignLeft | Qt::AlignVCenter,
            QFontMetricsF(nameFont).elidedText(fileName(path), Qt::ElideMiddle, box.width()));
        y += 17 + 4;
        const QFont pathFont = uiFont(10);
        painter->setFont(pathFont);
        painter->setPen(Theme::muted());
        // Plan rows show only the path. Recovery rows show the original location and the recovery
        // location on two lines, which is why recovery rows are taller.
        const QStringList lines = m_recovery
            ? QStringList { u"原位置："_s + path, u"回收位置："_s + index.data(TrashPathRole).toString() }
            : QStringList { path };
        for (const QString &line : lines) {
            painter->drawText(QRectF(box.left(), y, box.width(), 14), Qt::AlignLeft | Qt::AlignVCenter,
                QFontMetricsF(pathFont).elidedText(line, Qt::ElideMiddle, box.width()));
            y += 14 + 4;
        }
        painter->setPen(QPen(Theme::line(), 1));
        // rect.bottom() is the last pixel row, so for a 50 px row at top 0 the line lands at y
        // 43.5. The half pixel centres the 1 px pen on one device pixel.
        const qreal divider = option.rect.bottom() - 6 + 0.5;
        painter->drawLine(QPointF(option.rect.left(), divider), QPointF(option.rect.right() - 4, divider));
        painter->restore();
    }

    bool editorEvent(
        QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option, const QModelIndex &index) override
    {
        // Only a checkable, enabled recovery row reacts. Plan rows, and rows disabled while the
        // model is busy, hand every event on to the view.
        if (!m_recovery || !(index.flags() & Qt::ItemIsUserCheckable) || !(index.flags() & Qt::ItemIsEnabled))
            return false;
        const bool toggle = [&] {
            if (event->type() == QEvent::MouseButtonRelease) {
                const auto *mouse = static_cast<QMouseEvent *>(event);
                // The hit area spans the 16 px box and the 10 px gap and is 20 px tall, starting 4
                // px below the row top. A click on the text therefore selects the row instead of
                // toggling it.
                const QRect check(option.rect.left(), option.rect.top() + 4, kCheckSize + kCheckGap, kCheckSize + 4);
                return mouse->button() == Qt::LeftButton && check.contains(mouse->position().toPoint());
            }
            if (event->type() == QEvent::KeyPress) {
                const int key = static_cast<QKeyEvent *>(event)->key();
                // Space and Select toggle the current row from the keyboard.
                return key == Qt::Key_Space || key == Qt::Key_Select;
            }
            return false;
        }();
        if (!toggle)
            return false;
        const bool checked = index.data(Qt::CheckStateRole).toInt() == Qt::Checked;
        // The flip goes through setData, which edits the selection set and emits dataChanged.
        // Returning true tells the view that the event was used.
        return model->setData(index, checked ? Qt::Unchecked : Qt::Checked, Qt::CheckStateRole);
    }

private:
    bool m_recovery;
};

QListView *assetListView(TrashAssetListModel *items, bool recovery, int height)
{
    // Only the entries scrolled into view are painted, however many files there are. The paths are text the user
    // may take along: Ctrl+C copies the selected entries.
    QListView *list = sheetList(
        height,
        [](const QModelIndex &row) {
            // The copy text for one row is its path, followed by the recovery path when there is
            // one; the rows are joined with line feeds.
            QStringList lines { row.data(PathRole).toString() };
            if (const QString trash = row.data(TrashPathRole).toString(); !trash.isEmpty())
                lines << trash;
            return lines;
        },
        u"\n"_s);
    list->setModel(items);
    // Both callers create the model without a parent, so reparenting it to the list deletes it
    // together with the view that shows it.
    items->setParent(list);
    list->setItemDelegate(new AssetDelegate(recovery, list));
    return list;
}

void prepareSheet(QDialog *sheet, int width)
{
    // Window modality blocks only the parent window chain, not the whole application. The fixed
    // width leaves the height to the layout.
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setFixedWidth(width);
    sheet->setAutoFillBackground(true);
    QPalette palette = sheet->palette();
    palette.setColor(QPalette::Window, Theme::background());
    palette.setColor(QPalette::WindowText, Theme::text());
    sheet->setPalette(palette);
}

} // namespace

// ---- The list model -----------------------------------------------------------------------------------------

TrashAssetListModel::TrashAssetListModel(std::vector<Asset> assets, QSet<QString> *selected, QObject *parent)
    : QAbstractListModel(parent)
    , m_assets(std::move(assets))
    , m_selected(selected)
{
}

void TrashAssetListModel::setAssets(std::vector<Asset> assets)
{
    beginResetModel();
    m_assets = std::move(assets);
    endResetModel();
}

int TrashAssetListModel::rowCount(const QModelIndex &parent) const
{
    // The list is flat: a valid parent means a child index, which has no rows.
    return parent.isValid() ? 0 : static_cast<int>(m_assets.size());
}

QVariant TrashAssetListModel::data(const QModelIndex &index, int role) const
{
    // Invalid or out-of-range indexes get an empty variant, so a stale index held by a view after
    // a reset reads nothing.
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const Asset &item = asset(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        // The display and accessible text are the bare file name, while the tooltip and PathRole
        // carry the full path.
        return fileName(item.path);
    case Qt::ToolTipRole:
    case PathRole:
        return item.path;
    case TrashPathRole:
        return item.trashPath.value_or(QString());
    case Qt::CheckStateRole:
        // Without a selection set the model returns no check state, so the plan list paints no
        // check boxes.
        if (!m_selected)
            return {};
        return m_selected->contains(item.id) ? Qt::Checked : Qt::Unchecked;
    default:
        return {};
    }
}

bool TrashAssetListModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    // A write succeeds only for the check state, only with a selection set and only while check
    // boxes are on. The row's id, not its position, goes into the set, so ticks survive a reload
    // of the rows.
    if (!m_selected || role != Qt::CheckStateRole || !index.isValid() || !m_checkable)
        return false;
    const QString &id = asset(index.row()).id;
    if (value.toInt() == Qt::Checked)
        m_selected->insert(id);
    else
        m_selected->remove(id);
    Q_EMIT dataChanged(index, index, { Qt::CheckStateRole });
    return true;
}

Qt::ItemFlags TrashAssetListModel::flags(const QModelIndex &index) const
{
    // ItemIsUserCheckable is added only when a selection set exists. While check boxes are off,
    // the row also loses ItemIsEnabled, which both the delegate's paint and its editorEvent read.
    Qt::ItemFlags flags = QAbstractListModel::flags(index);
    if (m_selected) {
        flags |= Qt::ItemIsUserCheckable;
        if (!m_checkable)
            flags &= ~Qt::ItemIsEnabled;
    }
    return flags;
}

void TrashAssetListModel::setCheckable(bool enabled)
{
    if (m_checkable == enabled)
        return;
    m_checkable = enabled;
    // The flags of every row change at once, so one dataChanged over the whole range repaints the
    // views, and the empty check keeps index(-1) out. The early return above also ends the loop in
    // which refresh calls setCheckable and the resulting dataChanged calls refresh again.
    if (!m_assets.empty())
        Q_EMIT dataChanged(index(0), index(rowCount() - 1));
}

// ---- The confirmation sheet ---------------------------------------------------------------------------------

TrashConfirmationView::TrashConfirmationView(const TrashPlan &plan, Action confirm, Action cancel, QWidget *parent)
    : QDialog(parent)
    , m_confirm(std::move(confirm))
    , m_cancel(std::move(cancel))
{
    setObjectName(u"trashConfirmation"_s);
    setWindowTitle(TrashText::kTitle);
    prepareSheet(this, 650);
    // The count appears both in the question and on the confirm button; for example, a plan of 3
    // items puts 3 in both texts.
    const qsizetype count = static_cast<qsizetype>(plan.items.size());

    // On a low screen the parts scroll above the buttons, the list keeping its height.
    auto *frame = new SheetFrame(this, 18);
    QVBoxLayout *layout = frame->parts();
    layout->addWidget(sheetTitle(TrashText::kTitle));
    layout->addWidget(
        textLabel(u"确认将以下 %1 件素材移入废纸篓或 NAS 回收区？"_s.arg(count), uiFont(14), Theme::text()));
    layout->addWidget(textLabel(TrashText::kNotice, uiFont(12), Theme::muted()));

    std::vector<Asset> assets;
    assets.reserve(plan.items.size());
    for (const TrashItem &item : plan.items)
        assets.push_back(item.asset);
    // The plan list gets no selection set, so its rows carry no check boxes; the list is shown at
    // 255 px.
    m_list = assetListView(new TrashAssetListModel(std::move(assets), nullptr), false, 255);
    layout->addWidget(m_list);
    layout->addWidget(textLabel(TrashText::kFootnote, uiFont(11), Theme::muted()));

    QHBoxLayout *buttons = frame->buttons();
    m_cancelButton = sheetButton(TrashText::kCancel, false);
    m_cancelButton->setObjectName(u"trashCancel"_s);
    m_confirmButton = sheetButton(u"移动 %1 件到废纸篓"_s.arg(count), true);
    m_confirmButton->setObjectName(u"trashConfirm"_s);
    // Cancel goes through reject, the same path that Esc and the close box take.
    connect(m_cancelButton, &QPushButton::clicked, this, &TrashConfirmationView::reject);
    // Confirm runs the callback but leaves the sheet open. Once the sheet is dismissed, further
    // clicks do nothing.
    connect(m_confirmButton, &QPushButton::clicked, this, [this] {
        if (m_confirm && !m_dismissed)
            m_confirm();
    });
    buttons->addWidget(m_cancelButton);
    buttons->addStretch(1);
    buttons->addWidget(m_confirmButton);
}

QStringList TrashConfirmationView::texts() const { return sheetTexts(this); }

void TrashConfirmationView::dismiss()
{
    // The flag is set before QDialog::reject, so that if reject is reached again it only closes
    // and does not call cancel.
    m_dismissed = true;
    QDialog::reject();
}

void TrashConfirmationView::reject()
{
    // After a dismissal, reject only closes the sheet.
    if (m_dismissed)
        return QDialog::reject();
    // The workspace closes the sheet once the model has dropped the plan.
    if (m_cancel)
        m_cancel();
    // If the cancel callback has not already dismissed the sheet, the sheet dismisses itself so
    // that it still closes.
    if (!m_dismissed)
        dismiss();
}

void TrashConfirmationView::keyPressEvent(QKeyEvent *event)
{
    // Return is swallowed before QDialog's own handling, which could otherwise press a default
    // button and confirm the move.
    if (isReturnKey(event)) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

// ---- The recovery sheet -------------------------------------------------------------------------------------

NASTrashRecoveryView::NASTrashRecoveryView(AppModel &model, QWidget *parent)
    : QDialog(parent)
    , m_model(model)
{
    setObjectName(u"nasTrashRecovery"_s);
    setWindowTitle(TrashText::kRecoveryTitle);
    prepareSheet(this, 700);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(28, 28, 28, 28);
    layout->setSpacing(16);
    layout->addWidget(sheetTitle(TrashText::kRecoveryTitle));
    layout->addWidget(textLabel(TrashText::kRecoveryNotice, uiFont(12), Theme::muted()));

    // Select all, clear and the count share one row, so refresh can disable both buttons together
    // during a busy spell.
    m_selectionRow = new QWidget;
    auto *selection = new QHBoxLayout(m_selectionRow);
    selection->setContentsMargins(0, 0, 0, 0);
    m_selectAll = sheetButton(TrashText::kSelectAll, false);
    m_clear = sheetButton(TrashText::kClearSelection, false);
    m_count = textLabel(QString(), uiFont(13), Theme::muted());
    m_count->setWordWrap(false);
    selection->addWidget(m_selectAll);
    selection->addWidget(m_clear);
    selection->addStretch(1);
    selection->addWidget(m_count);
    layout->addWidget(m_selectionRow);
    connect(m_selectAll, &QPushButton::clicked, this, [this] {
        // Select all replaces the set with the ids listed now, dropping any earlier ticks for
        // assets that are no longer listed.
        m_selected.clear();
        for (const Asset &asset : m_model.nasRecycledAssets())
            m_selected.insert(asset.id);
        refresh();
    });
    connect(m_clear, &QPushButton::clicked, this, [this] {
        m_selected.clear();
        refresh();
    });

    // The model keeps a pointer to m_selected. The set lives in this view, and the view also owns
    // the list and, through it, the model.
    m_items = new TrashAssetListModel({}, &m_selected);
    m_list = assetListView(m_items, true, 300);
    // Each tick emits dataChanged, which recounts the selection and updates the restore button.
    connect(m_items, &QAbstractItemModel::dataChanged, this, [this] { refresh(); });
    layout->addWidget(m_list);
    // The empty state sits in the list's place, at the list's height.
    m_empty = textLabel(TrashText::kNothingRecycled, uiFont(13), Theme::muted());
    m_empty->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    m_empty->setContentsMargins(0, 40, 0, 40);
    // The notice has the same 300 px height as the list, so switching between the two keeps the
    // sheet's height.
    m_empty->setFixedHeight(300);
    layout->addWidget(m_empty);

    auto *buttons = new QHBoxLayout;
    m_close = sheetButton(TrashText::kClose, false);
    m_close->setObjectName(u"recoveryClose"_s);
    m_restore = sheetButton(QString(), true);
    m_restore->setObjectName(u"recoveryRestore"_s);
    connect(m_close, &QPushButton::clicked, this, &NASTrashRecoveryView::reject);
    connect(m_restore, &QPushButton::clicked, this, [this] {
        // The button's disabled state already reflects both conditions; the lambda checks them
        // again at click time.
        if (!m_model.busy() && !effectiveSelection().isEmpty())
            m_model.restoreNASAssets(m_selected);
    });
    buttons->addWidget(m_close);
    buttons->addStretch(1);
    buttons->addWidget(m_restore);
    layout->addLayout(buttons);

    // A busy change enables or disables every control, and a project change can change the listed
    // assets; both signals rerun refresh.
    for (auto signal : { &AppModel::busyChanged, &AppModel::projectChanged })
        connect(&m_model, signal, this, &NASTrashRecoveryView::refresh);
    // The first refresh fills the list and sets every control before the sheet is shown.
    refresh();
}

// Ticks for assets that have left the list stay in m_selected, and this intersection keeps them
// out of the count. For example, ticks {a, b} with only b still listed give {b}, and the button
// shows one.
QSet<QString> NASTrashRecoveryView::effectiveSelection() const
{
    QSet<QString> listed;
    for (const Asset &asset : m_model.nasRecycledAssets())
        if (m_selected.contains(asset.id))
            listed.insert(asset.id);
    return listed;
}

void NASTrashRecoveryView::refresh()
{
    const std::vector<Asset> assets = m_model.nasRecycledAssets();
    const bool busy = m_model.busy();
    // Resetting the model clears the view's current row and scroll position, so the rows are
    // replaced only when the count or some asset differs.
    const bool sameRows = [&] {
        if (static_cast<std::size_t>(m_items->rowCount()) != assets.size())
            return false;
        for (std::size_t row = 0; row < assets.size(); ++row)
            if (!(m_items->asset(static_cast<int>(row)) == assets[row]))
                return false;
        return true;
    }();
    if (!sameRows)
        m_items->setAssets(assets);
    m_items->setCheckable(!busy);
    // When nothing is recycled, the notice takes the list's place.
    m_list->setVisible(!assets.empty());
    m_empty->setVisible(assets.empty());
    m_selectionRow->setEnabled(!busy);
    m_count->setText(u"%1 件"_s.arg(assets.size()));
    const qsizetype chosen = effectiveSelection().size();
    m_restore->setText(u"恢复所选（%1）"_s.arg(chosen));
    // Restore needs an idle model and at least one listed tick. Closing also waits until the model
    // is idle.
    m_restore->setEnabled(!busy && chosen > 0);
    m_close->setEnabled(!busy);
}

void NASTrashRecoveryView::dismiss()
{
    m_dismissed = true;
    QDialog::reject();
}

void NASTrashRecoveryView::reject()
{
    if (m_dismissed)
        return QDialog::reject();
    // A running restore keeps the sheet: Esc, the close box and "关闭" do nothing meanwhile.
    if (m_model.busy())
        return;
    // If the sheet is still open after the model call, it closes itself; otherwise the check
    // prevents a second close.
    m_model.setShowTrashRecovery(false);
    if (!m_dismissed)
        dismiss();
}

void NASTrashRecoveryView::keyPressEvent(QKeyEvent *event)
{
    if (isReturnKey(event)) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void NASTrashRecoveryView::closeEvent(QCloseEvent *event)
{
    // The close box reaches closeEvent rather than reject. While the model is busy the close is
    // ignored, unless the sheet was dismissed from outside.
    if (!m_dismissed && m_model.busy()) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

} // namespace Talvex
