#pragma once

#include <functional>
#include <vector>

#include <QAbstractListModel>
#include <QDialog>
#include <QSet>

#include "Models.h"
#include "TrashOrganizer.h"

class QLabel;
class QListView;
class QPushButton;

namespace Talvex
{

class AppModel;

/// The files of a trash plan or of the recovery area: one row per asset, the file name and its paths.
class TrashAssetListModel : public QAbstractListModel
{
public:
    /// `selected` (may be null) gives the check boxes: a row is checked while its id is in the set.
    TrashAssetListModel(std::vector<Asset> assets, QSet<QString> *selected, QObject *parent = nullptr);

    void setAssets(std::vector<Asset> assets);
    const Asset &asset(int row) const { return m_assets[static_cast<std::size_t>(row)]; }
    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role) override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    /// Turns the check boxes on or off.
    void setCheckable(bool enabled);

private:
    std::vector<Asset> m_assets;
    QSet<QString> *m_selected;
    bool m_checkable = true;
};

/// The last step before assets leave for the desktop trash: it lists every file of the plan and runs
/// `confirm` or `cancel`. It never closes itself on confirm: the workspace closes it once the model has taken
/// the plan, so a refused confirm leaves it open. Esc and the close box cancel; Return does nothing.
class TrashConfirmationView : public QDialog
{
    Q_OBJECT

public:
    using Action = std::function<void()>;

    TrashConfirmationView(const TrashPlan &plan, Action confirm, Action cancel, QWidget *parent = nullptr);

    QPushButton *confirmButton() const { return m_confirmButton; }
    QPushButton *cancelButton() const { return m_cancelButton; }
    QListView *itemList() const { return m_list; }
    /// Closes the sheet without running `cancel` (the plan is gone from the model).
    void dismiss();
    /// The texts of the sheet from top to bottom.
    QStringList texts() const;

public Q_SLOTS:
    void reject() override;

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    Action m_confirm;
    Action m_cancel;
    bool m_dismissed = false;
    QListView *m_list = nullptr;
    QPushButton *m_confirmButton = nullptr;
    QPushButton *m_cancelButton = nullptr;
};

/// The assets of the open project kept in the recovery area beside their files: the user ticks some and moves
/// them back. While the model is busy nothing but scrolling works and the sheet cannot be closed.
class NASTrashRecoveryView : public QDialog
{
    Q_OBJECT

public:
    explicit NASTrashRecoveryView(AppModel &model, QWidget *parent = nullptr);

    const QSet<QString> &selected() const { return m_selected; }
    /// The ticked ids that are still listed.
    QSet<QString> effectiveSelection() const;
    QListView *assetList() const { return m_list; }
    QPushButton *selectAllButton() const { return m_selectAll; }
    QPushButton *clearButton() const { return m_clear; }
    QPushButton *closeButton() const { return m_close; }
    QPushButton *restoreButton() const { return m_restore; }
    QLabel *countLabel() const { return m_count; }
    QLabel *emptyLabel() const { return m_empty; }
    /// Closes the sheet whatever the model does (the model no longer asks for it).
    void dismiss();

public Q_SLOTS:
    void reject() override;

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void refresh();

    AppModel &m_model;
    QSet<QString> m_selected;
    bool m_dismissed = false;
    TrashAssetListModel *m_items = nullptr;
    QListView *m_list = nullptr;
    QLabel *m_empty = nullptr;
    QLabel *m_count = nullptr;
    QWidget *m_selectionRow = nullptr;
    QPushButton *m_selectAll = nullptr;
    QPushButton *m_clear = nullptr;
    QPushButton *m_close = nullptr;
    QPushButton *m_restore = nullptr;
};

} // namespace Talvex
