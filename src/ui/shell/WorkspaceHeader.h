// The workspace's header: the brand, the sidebar toggle, the help button and the import button.
#pragma once

#include <QWidget>

#include "AppModel.h"

class QPushButton;

namespace Talvex
{

class SmallIconButton;

/// The strip above the sidebar and the page: the brand and its subtitle, the sidebar toggle (away from the
/// workbench, which has its own), "使用帮助" and "导入素材".
class WorkspaceHeader : public QWidget
{
public:
    explicit WorkspaceHeader(AppModel &model, QWidget *parent = nullptr);

    /// Follows the page (the sidebar toggle) and the busy state (the import button).
    void refresh();

protected:
    void changeEvent(QEvent *event) override;

private:
    void updateImportIcon();

    AppModel &m_model;
    SmallIconButton *m_sidebarToggle = nullptr;
    QPushButton *m_importButton = nullptr;
};

} // namespace Talvex
