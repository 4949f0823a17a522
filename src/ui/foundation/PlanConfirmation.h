#pragma once

// The confirmation sheets of a copy, move, restore or delivery plan: what every such sheet shares (its buttons,
// modality and the confirm or cancel run once) and the sheet of a copy, move or restore plan, shown by the
// workbench and the naming page.

#include <functional>
#include <vector>

#include <QAbstractListModel>
#include <QDialog>
#include <QString>

#include "FileOrganizer.h"

class QColor;
class QFont;
class QLabel;
class QListView;
class QPushButton;
class QVBoxLayout;

namespace Talvex
{

class AppModel;

/// Texts of the plans' preparation that several pages show.
namespace PlanText
{
inline const QString kPreparing = QStringLiteral("正在预检…");
} // namespace PlanText

/// A plain text label that wraps, in one colour; selectable by mouse and keyboard when asked.
QLabel *textLabel(const QString &text, const QFont &font, const QColor &color, bool selectable = false);
/// The list of a confirmation sheet, `height` tall, for the caller's model and delegate: several rows can be
/// selected and "拷贝" (Ctrl+C) copies their texts in list order, a blank line between two.
QListView *planList(int height);

/// The rows of a plan's item list: one per file, in plan order.
class OrganizerItemListModel : public QAbstractListModel
{
public:
    explicit OrganizerItemListModel(std::vector<OrganizerItem> items, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    const OrganizerItem &item(int row) const { return m_items[static_cast<std::size_t>(row)]; }

private:
    std::vector<OrganizerItem> m_items;
};

/// What the confirmation sheets of a plan share: "取消" and the prominent confirm button at the bottom, window
/// modality, and the confirm or cancel run once. Return confirms nothing; Esc and closing the window cancel.
/// While the model is busy the confirm button is disabled and the sheet stays open with its plan, so a
/// confirmed plan is never handed to a model that would drop it.
class PlanConfirmation : public QDialog
{
    Q_OBJECT

public:
    using Action = std::function<void()>;

    QPushButton *confirmButton() const { return m_confirmButton; }
    QPushButton *cancelButton() const { return m_cancelButton; }
    /// The texts of the sheet from top to bottom, for tests and accessibility checks.
    QStringList texts() const;

public Q_SLOTS:
    void reject() override;

protected:
    PlanConfirmation(AppModel &model, Action confirm, Action cancel, QWidget *parent);

    void keyPressEvent(QKeyEvent *event) override;
    /// Titles the sheet (window and "CONFIRM" header), fixes its width, fills it with the background colour
    /// and returns its layout, whose rows stand `spacing` apart.
    QVBoxLayout *beginSheet(const QString &title, int width, int spacing);
    /// Adds the row of "取消" and the confirm button (`confirmText`) to the bottom of `layout`; the confirm
    /// button then follows the model's busy state.
    void addButtons(QVBoxLayout *layout, const QString &confirmText);

private:
    void runConfirm();

    AppModel &m_model;
    Action m_confirm;
    Action m_cancel;
    bool m_finished = false;
    QPushButton *m_confirmButton = nullptr;
    QPushButton *m_cancelButton = nullptr;
};

/// The one confirmation sheet of a copy, move or restore plan: it lists every file and runs `confirm` or
/// `cancel`, then closes.
class OrganizerConfirmation : public PlanConfirmation
{
    Q_OBJECT

public:
    OrganizerConfirmation(
        const OrganizerPlan &plan, AppModel &model, Action confirm, Action cancel, QWidget *parent = nullptr);

    const OrganizerPlan &plan() const { return m_plan; }
    QListView *itemList() const { return m_list; }

    /// "确认%@ %lld 件文件".
    static QString confirmTitle(const OrganizerPlan &plan);

private:
    OrganizerPlan m_plan;
    QListView *m_list = nullptr;
};

} // namespace Talvex
