// The projects page: import cards, the workflow strip and the recent or removed work with its ticks.
#pragma once

#include <map>

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "AppModel.h"
#include "pages/PageHost.h"

class QPushButton;
class QVBoxLayout;

namespace Talvex
{

/// The home page: import cards, the workflow strip and the recent (or removed) work with ticks.
class ProjectsPage : public QWidget
{
    Q_OBJECT

public:
    ProjectsPage(PageHost &workspace, QWidget *parent = nullptr);

    QWidget *importCards() const { return m_cards; }
    QPushButton *listSwitch() const { return m_switch; }
    QPushButton *selectAllButton() const { return m_selectAll; }
    QPushButton *clearSelectionButton() const { return m_clear; }
    /// "删除所选…" in the recent list, "恢复所选" in the removed one.
    QPushButton *actionButton() const { return m_action; }
    /// The row of a project; null when it is not displayed.
    QWidget *row(const QString &projectID) const;

private:
    void rebuildRows();
    void updateHeader();

    PageHost &m_workspace;
    AppModel &m_model;
    QWidget *m_cards = nullptr;
    QWidget *m_listTitle = nullptr;
    QVBoxLayout *m_listTitleSlot = nullptr;
    QPushButton *m_switch = nullptr;
    QPushButton *m_selectAll = nullptr;
    QPushButton *m_clear = nullptr;
    QPushButton *m_action = nullptr;
    QWidget *m_rows = nullptr;
    QVBoxLayout *m_rowsLayout = nullptr;
    std::map<QString, QPointer<QWidget>> m_rowWidgets;
    QStringList m_shownIDs;
    bool m_showingRemoved = false;
};

} // namespace Talvex
