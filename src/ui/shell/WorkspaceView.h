#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <QElapsedTimer>
#include <QMessageBox>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QWidget>

#include "AppModel.h"
#include "pages/PageHost.h"
#include "pages/TrashConfirmationView.h"
#include "shell/RootAvailability.h"
#include "shell/WorkspaceSidebar.h"

class QButtonGroup;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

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

/// The settings page: appearance, rating write-back, tag synchronisation, the open project's name, recovery
/// area and Lightroom flag, and where the database lives.
class SettingsPage : public QWidget
{
    Q_OBJECT

public:
    SettingsPage(WorkspaceView &workspace, QWidget *parent = nullptr);

    /// The appearance segments: "跟随系统", "浅色", "深色".
    QList<QPushButton *> appearanceSegments() const { return m_segments; }
    QCheckBox *autoWriteToggle() const { return m_autoWrite; }
    QPushButton *writeRatingsButton() const { return m_writeRatings; }
    QPushButton *retryRatingsButton() const { return m_retryRatings; }
    QPushButton *readTagsButton() const { return m_readTags; }
    QPushButton *retryTagsButton() const { return m_retryTags; }
    QLineEdit *nameField() const { return m_name; }
    QPushButton *recoveryButton() const { return m_recovery; }
    QCheckBox *lightroomToggle() const { return m_lightroom; }
    QPushButton *openFolderButton() const { return m_openFolder; }
    QWidget *projectGroup() const { return m_projectGroup; }
    QLabel *ratingStatus() const { return m_ratingStatus; }
    QLabel *tagStatus() const { return m_tagStatus; }
    QLabel *supportPath() const { return m_supportPath; }

private:
    void update();
    void updateAppearance();

    WorkspaceView &m_workspace;
    AppModel &m_model;
    QList<QPushButton *> m_segments;
    QCheckBox *m_autoWrite = nullptr;
    QLabel *m_ratingStatus = nullptr;
    QPushButton *m_writeRatings = nullptr;
    QPushButton *m_retryRatings = nullptr;
    QLabel *m_tagStatus = nullptr;
    QPushButton *m_readTags = nullptr;
    QPushButton *m_retryTags = nullptr;
    QWidget *m_projectGroup = nullptr;
    QLineEdit *m_name = nullptr;
    QPushButton *m_recovery = nullptr;
    QCheckBox *m_lightroom = nullptr;
    QLabel *m_supportPath = nullptr;
    QPushButton *m_openFolder = nullptr;
};

} // namespace Talvex
