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

class QLabel;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QThreadPool;

namespace Talvex
{

class DropHighlight;
class SelectionDeleteKeyHandler;
class SmallIconButton;
class WorkspaceSidebar;

/// A one-line text in `muted`, shortened in the middle when it does not fit (the footer's status).
class ElidedLabel : public QWidget
{
public:
    explicit ElidedLabel(QWidget *parent = nullptr);
    QString text() const { return m_text; }
    void setText(const QString &text);
    /// The text as drawn at the present width.
    QString shownText() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_text;
};

/// Tests in the background whether the root folders of a project are there, so that a network volume that
/// stopped answering never holds up the window. Each root keeps its last answer; a root whose test has not
/// answered within `kPatience` counts as missing until it does.
class RootAvailability
{
public:
    using Probe = std::function<bool(const QString &path)>;
    static constexpr int kPatienceMs = 1000;

    /// `changed` runs on the main thread whenever a row should be drawn again.
    RootAvailability(QObject *context, std::function<void()> changed);
    ~RootAvailability();

    /// Replaces the test (the file system's by default); it runs on a worker thread.
    void setProbe(Probe probe) { m_probe = std::move(probe); }
    /// Whether to show the root as present, starting a test unless one is running.
    bool available(const QString &root);

private:
    struct State {
        std::optional<bool> answer;
        bool running = false;
        qint64 startedMs = 0;
        bool overdue = false;
    };
    void startTest(const QString &root, State &state);

    QPointer<QObject> m_context;
    std::function<void()> m_changed;
    Probe m_probe;
    // Never deleted: a test stuck on a dead volume must not hold up quitting.
    QThreadPool *m_pool;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    std::map<QString, State> m_states;
};

/// The root of the window: the header, the sidebar, the page chosen in the model and the status footer, or the
/// full-screen photo review in their place; around them the error alert, the Delete key and the drop target
/// for files. Reads and changes application state only through the model.
class WorkspaceView : public QWidget
{
    Q_OBJECT

public:
    static constexpr int kSidebarWidth = 226;
    /// How long the application must have been in the background for its return to read Finder tags again.
    static constexpr int kBackgroundMs = 300;

    explicit WorkspaceView(AppModel &model, QWidget *parent = nullptr);
    ~WorkspaceView() override;

    AppModel &model() const { return m_model; }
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
    void changeEvent(QEvent *event) override;

private:
    QWidget *buildHeader();
    QWidget *buildFooter();
    QWidget *makePage(WorkspacePage page);
    void showPage();
    void showFullscreen();
    void updateHeader();
    void updateImportIcon();
    void updateFooter();
    void updateError();
    void updateDeleteKey();
    void scheduleSidebar();
    void setDropActive(bool active);

    AppModel &m_model;
    QStackedWidget *m_root = nullptr;
    QWidget *m_frame = nullptr;
    QWidget *m_fullscreen = nullptr;
    QWidget *m_sidebarColumn = nullptr;
    WorkspaceSidebar *m_sidebar = nullptr;
    QStackedWidget *m_pages = nullptr;
    std::map<WorkspacePage, QPointer<QWidget>> m_pageWidgets;
    SmallIconButton *m_sidebarToggle = nullptr;
    QPushButton *m_importButton = nullptr;
    QProgressBar *m_progress = nullptr;
    ElidedLabel *m_status = nullptr;
    QWidget *m_busyStatus = nullptr;
    QLabel *m_activity = nullptr;
    QPointer<QMessageBox> m_alert;
    DropHighlight *m_dropHighlight = nullptr;
    std::unique_ptr<SelectionDeleteKeyHandler> m_deleteKey;
    std::unique_ptr<RootAvailability> m_roots;
    bool m_sidebarScheduled = false;
    QElapsedTimer m_inactiveSince;
};

} // namespace Talvex
