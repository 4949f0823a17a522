// The workspace's left column: pages, the open project, quick filters, source folders and photo groups.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include <QWidget>

#include "AppModel.h"

class QLabel;
class QScrollArea;
class QSpacerItem;
class QVBoxLayout;

namespace Talvex
{

class RootAvailability;
class SmallIconButton;

/// The left column: pages, the open work with its counts, quick filters, source folders, photo groups and the
/// note on how originals are treated. Rebuilt from the model whenever what it shows changes.
class WorkspaceSidebar : public QWidget
{
public:
    static constexpr int kWidth = 226;

    WorkspaceSidebar(AppModel &model, RootAvailability &roots, QWidget *parent);

    void refresh();

private:
    class PageRow;

    QWidget *buildSafetyNote();
    void rebuildBody();
    QWidget *groupRow(const PhotoGroup &group, QWidget *content);
    void addGroupRowsLater(std::shared_ptr<std::vector<PhotoGroup>> groups, std::size_t from, QVBoxLayout *list,
        QSpacerItem *place, QWidget *content);
    void showBody();
    QWidget *buildProjectBlock(const Project &project, qint64 total, qint64 reviewed);

    AppModel &m_model;
    RootAvailability &m_roots;
    std::vector<PageRow *> m_pageRows;
    SmallIconButton *m_append = nullptr;
    QWidget *m_bodyHost = nullptr;
    QVBoxLayout *m_bodyLayout = nullptr;
    QScrollArea *m_scroll = nullptr;
    QLabel *m_safetyText = nullptr;
    // Counts the rebuilds: rows still to be added for an earlier one are dropped.
    quint64 m_groupRowTurns = 0;
};

} // namespace Talvex
