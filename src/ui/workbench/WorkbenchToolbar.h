// The block over the workbench: toolbar, filter row and status row.
#pragma once

#include <cstddef>

#include <QString>
#include <QWidget>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QToolButton;

namespace Talvex
{

class AppModel;
class SmallSpinner;
class SymbolButton;
class WorkbenchState;

/// The block over the workbench: title, counter, comparison, zoom, magnifier, panel switches, lock and full
/// screen; the filter row; and the status row while photos are compared, the point is locked or a group is open.
class WorkbenchToolbar : public QWidget
{
public:
    WorkbenchToolbar(AppModel &model, WorkbenchState &state, QWidget *parent);
    void refreshMagnifier();

    // The screenshot check's spinner is all that follows the model's classifying flag.
    void refreshSpinner();
    void refresh(std::size_t shown, std::size_t all);
    QString zoomLabel() const;
    bool filterActive() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QHBoxLayout *firstRow();
    QHBoxLayout *filterRow();
    QWidget *statusRow();
    void fillGroupMenu();
    void rebuildGroups();
    void makeManualGroup();
    void dissolveGroup(const QString &id);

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

} // namespace Talvex
