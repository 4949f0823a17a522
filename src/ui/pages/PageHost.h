// The window the pages are shown in, as they see it: the model, the stored appearance, the projects page's ticks.
#pragma once

#include <vector>

#include <QMessageBox>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QWidget>

#include "AppModel.h"

namespace Talvex
{

class AppearanceSetting;

/// What the projects and settings pages reach through the window that shows them: the model, the stored
/// appearance, and the projects page's ticked projects and list mode, which outlive the page's visits. The
/// workspace frame is one.
class PageHost : public QWidget
{
    Q_OBJECT

public:
    /// `appearance` is the stored appearance the settings page writes through (may be null: no picker acts).
    PageHost(AppModel &model, QWidget *parent = nullptr, AppearanceSetting *appearance = nullptr);

    AppModel &model() const { return m_model; }
    AppearanceSetting *appearance() const { return m_appearance; }
    /// The projects page's ticked projects and list mode; they outlive the page's visits.
    const QSet<QString> &selectedRecentIDs() const { return m_selectedRecentIDs; }
    void setSelectedRecentIDs(const QSet<QString> &ids);
    bool showRemovedWork() const { return m_showRemovedWork; }
    void setShowRemovedWork(bool removed);
    /// The removed projects while `showRemovedWork` is on, else the recent ones, in the model's order.
    const std::vector<Project> &displayedRecentWork() const;
    /// Asks before removing the ticked projects from the recent list; "取消" is default and escape.
    void confirmRemoveRecent();
    QMessageBox *removeRecentAlert() const { return m_removeAlert; }

Q_SIGNALS:
    /// The projects page's ticks or list mode changed.
    void recentSelectionChanged();

protected:
    AppModel &m_model;

private:
    AppearanceSetting *m_appearance = nullptr;
    QSet<QString> m_selectedRecentIDs;
    bool m_showRemovedWork = false;
    QPointer<QMessageBox> m_removeAlert;
};

} // namespace Talvex
