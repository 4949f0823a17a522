// The window the pages are shown in, as they see it: the model, the stored appearance, the projects page's ticks.
#include "pages/PageHost.h"

#include <QAbstractButton>
#include <QPushButton>

using namespace Qt::StringLiterals;

namespace Talvex
{

// The model is held by reference and so must outlive the host; the appearance pointer is kept as
// given, null included.
PageHost::PageHost(AppModel &model, QWidget *parent, AppearanceSetting *appearance)
    : QWidget(parent)
    , m_model(model)
    , m_appearance(appearance)
{
    // Ticks of projects that left the displayed list are dropped.
    for (auto signal : { &AppModel::recentChanged, &AppModel::removedWorkChanged })
        connect(&m_model, signal, this, [this] {
            // Intersecting with the displayed list keeps only ticks that can still be seen. For
            // example, ticks {a, b} with a displayed list of {b, c} become {b}. When nothing was
            // dropped, the setter's equality check emits nothing.
            QSet<QString> shown;
            for (const Project &project : displayedRecentWork())
                shown.insert(project.id);
            setSelectedRecentIDs(m_selectedRecentIDs & shown);
        });
}

void PageHost::setSelectedRecentIDs(const QSet<QString> &ids)
{
    // Equal sets return early, so rewriting the same ticks emits no recentSelectionChanged and the
    // projects page does not rebuild its rows.
    if (ids == m_selectedRecentIDs)
        return;
    m_selectedRecentIDs = ids;
    Q_EMIT recentSelectionChanged();
}

void PageHost::setShowRemovedWork(bool removed)
{
    m_showRemovedWork = removed;
    // Ticks are cleared on every call, even when the mode does not change, because ids ticked in
    // one list name projects of the other list.
    m_selectedRecentIDs.clear();
    // Emitted unconditionally, unlike setSelectedRecentIDs, so listeners also learn of the mode
    // change itself.
    Q_EMIT recentSelectionChanged();
}

const std::vector<Project> &PageHost::displayedRecentWork() const
{
    // The reference points into the model's own list, so it follows the model's later changes and
    // the mode at the time of each call.
    return m_showRemovedWork ? m_model.removedWork() : m_model.recent();
}

void PageHost::confirmRemoveRecent()
{
    // One alert at a time: m_removeAlert is a QPointer, so it becomes null once the alert deletes
    // itself on close, and a new alert can then open.
    if (m_removeAlert || m_selectedRecentIDs.isEmpty())
        return;
    auto *alert = new QMessageBox(window());
    alert->setObjectName(u"removeRecentAlert"_s);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setIcon(QMessageBox::Warning);
    alert->setWindowTitle(u"删除所选最近工作记录？"_s);
    alert->setTextFormat(Qt::PlainText);
    alert->setText(u"删除所选最近工作记录？"_s);
    alert->setInformativeText(u"只从最近工作列表移除，不删除磁盘素材、评分或视频选段。可在“已移除的工作”中恢复。"_s);
    QPushButton *cancel = alert->addButton(u"取消"_s, QMessageBox::RejectRole);
    // The button shows how many projects are ticked; with three ticks, %1 becomes 3.
    QPushButton *remove
        = alert->addButton(u"从列表删除 %1 条"_s.arg(m_selectedRecentIDs.size()), QMessageBox::DestructiveRole);
    remove->setObjectName(u"removeRecentConfirm"_s);
    remove->setAutoDefault(false);
    // Return never removes: the safe button is both default and escape.
    alert->setDefaultButton(cancel);
    alert->setEscapeButton(cancel);
    alert->setWindowModality(Qt::WindowModal);
    connect(alert, &QMessageBox::buttonClicked, this, [this, remove](QAbstractButton *button) {
        if (button != remove)
            return;
        // The ticks are cleared only when the model reports that the removal happened; otherwise
        // they stay as they were.
        if (m_model.removeRecentWork(m_selectedRecentIDs))
            setSelectedRecentIDs({});
    });
    m_removeAlert = alert;
    // open() shows the window-modal alert and returns at once; the choice arrives later through
    // buttonClicked.
    alert->open();
}

} // namespace Talvex
