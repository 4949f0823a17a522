#pragma once

#include <functional>

#include <QAbstractListModel>
#include <QDialog>

#include "FileOrganizer.h"

class QListView;
class QPushButton;

namespace Talvex
{

class AppModel;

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

/// The one confirmation sheet of a copy, move or restore plan: it lists every file and runs `confirm` or
/// `cancel`, then closes. Return confirms nothing; Esc and closing the window cancel. While the model is busy
/// (a write-back worker or another operation holds it) the confirm button is disabled and the sheet stays
/// open with its plan, so a confirmed plan is never handed to a model that would drop it.
class OrganizerConfirmation : public QDialog
{
    Q_OBJECT

public:
    using Action = std::function<void()>;

    OrganizerConfirmation(
        const OrganizerPlan &plan, AppModel &model, Action confirm, Action cancel, QWidget *parent = nullptr);

    const OrganizerPlan &plan() const { return m_plan; }
    QPushButton *confirmButton() const { return m_confirmButton; }
    QPushButton *cancelButton() const { return m_cancelButton; }
    QListView *itemList() const { return m_list; }
    /// The texts of the sheet from top to bottom, for tests and accessibility checks.
    QStringList texts() const;

    /// "确认%@ %lld 件文件".
    static QString confirmTitle(const OrganizerPlan &plan);

public Q_SLOTS:
    void reject() override;

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    void runConfirm();
    void copySelection() const;

    OrganizerPlan m_plan;
    AppModel &m_model;
    Action m_confirm;
    Action m_cancel;
    bool m_finished = false;
    QListView *m_list = nullptr;
    QPushButton *m_confirmButton = nullptr;
    QPushButton *m_cancelButton = nullptr;
};

} // namespace Talvex
