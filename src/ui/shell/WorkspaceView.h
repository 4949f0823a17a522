// The workspace frame: the page stack, the full-screen review in its place, the error alert, trash sheets and drops.
#pragma once

#include <map>
#include <memory>

#include <QElapsedTimer>
#include <QMessageBox>
#include <QPointer>

#include "AppModel.h"
#include "pages/PageHost.h"
#include "pages/TrashConfirmationView.h"
#include "shell/RootAvailability.h"
#include "shell/WorkspaceSidebar.h"

class QStackedWidget;

namespace Talvex
{

class AppearanceSetting;
class DropHighlight;
class SelectionDeleteKeyHandler;
class WorkspaceFooter;
class WorkspaceHeader;

/// The root of the window: the header, the sidebar, the page chosen in the model and the status footer, or the
/// full-screen photo review in their place; around them the error alert, the Delete key and the drop target
/// for files. Reads and changes application state only through the model.
class WorkspaceView : public PageHost
{
    Q_OBJECT

public:
    static constexpr int kSidebarWidth = WorkspaceSidebar::kWidth;
    /// How long the application must have been in the background for its return to read Finder tags again.
    static constexpr int kBackgroundMs = 300;

    /// `appearance` is the stored appearance the settings page writes through (may be null: no picker acts).
    explicit WorkspaceView(AppModel &model, QWidget *parent = nullptr, AppearanceSetting *appearance = nullptr);
    ~WorkspaceView() override;

    /// The trash sheets while shown; null otherwise.
    TrashConfirmationView *trashSheet() const { return m_trashSheet; }
    NASTrashRecoveryView *recoverySheet() const { return m_recoverySheet; }

    /// The page widget shown now; null while the photo review replaces the frame.
    QWidget *currentPage() const;
    /// The alert showing the model's error; null while there is none.
    QMessageBox *errorAlert() const { return m_alert; }
    bool dropHighlighted() const;
    SelectionDeleteKeyHandler &deleteKeyHandler() const { return *m_deleteKey; }
    RootAvailability &rootAvailability() const { return *m_roots; }
    /// Makes the page of `page` anew the next time it is shown (pages whose state must start afresh).
    static bool pageStartsAfresh(WorkspacePage page);

protected:
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dragLeaveEvent(QDragLeaveEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    /// A control that greys itself while its work runs leaves the focus on the page it is on, rather than handing
    /// it to the next control (the project's name field, say) and scrolling there.
    bool focusNextPrevChild(bool next) override;

private:
    QWidget *makePage(WorkspacePage page);
    void showPage();
    void showFullscreen();
    void updateError();
    void updateDeleteKey();
    void scheduleSidebar();
    void setDropActive(bool active);
    void updateTrashSheet();
    void updateRecoverySheet();

    QStackedWidget *m_root = nullptr;
    QWidget *m_frame = nullptr;
    QWidget *m_fullscreen = nullptr;
    QWidget *m_sidebarColumn = nullptr;
    WorkspaceHeader *m_header = nullptr;
    WorkspaceSidebar *m_sidebar = nullptr;
    WorkspaceFooter *m_footer = nullptr;
    QStackedWidget *m_pages = nullptr;
    std::map<WorkspacePage, QPointer<QWidget>> m_pageWidgets;
    QPointer<QMessageBox> m_alert;
    DropHighlight *m_dropHighlight = nullptr;
    std::unique_ptr<SelectionDeleteKeyHandler> m_deleteKey;
    std::unique_ptr<RootAvailability> m_roots;
    bool m_sidebarScheduled = false;
    QElapsedTimer m_inactiveSince;
    QPointer<TrashConfirmationView> m_trashSheet;
    QPointer<NASTrashRecoveryView> m_recoverySheet;
};

} // namespace Talvex
