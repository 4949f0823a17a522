#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>

#include <QFileDialog>
#include <QMainWindow>
#include <QObject>
#include <QPointer>
#include <QString>

#include "AppModel.h"
#include "PlatformServices.h"
#include "foundation/AppearanceSetting.h"

class QAction;
class QApplication;
class QLocalServer;
class QMenu;
class QSettings;

namespace Talvex
{

class WindowFit;
class WorkspaceView;

/// The open panel: a non-native file dialog that, when asked for folders and files together, accepts any
/// mix of selected folders and files instead of entering a selected folder.
class ImportPanel : public QFileDialog
{
public:
    ImportPanel(const OpenPanelOptions &options, QWidget *parent = nullptr);

    /// The chosen items, in the order the views list them.
    QList<QUrl> chosen() const { return m_chosen; }

    void accept() override;

private:
    bool m_foldersAndFiles = false;
    QList<QUrl> m_chosen;
};

/// The desktop as the model sees it: the import panel and the application's top-level windows. Each widget
/// keeps one window object for as long as it lives, so the model can recognise a window it met before.
class DesktopPlatform : public PlatformServices
{
public:
    /// `panelParent` gives the window panels open over (may be null).
    explicit DesktopPlatform(std::function<QWidget *()> panelParent = {});

    std::optional<QList<QUrl>> runOpenPanel(const OpenPanelOptions &options) override;
    /// A non-native save dialog that asks before replacing a file and adds the first allowed extension to a
    /// name typed without one.
    std::optional<QUrl> runSavePanel(const SavePanelOptions &options) override;
    /// Asks the file manager over D-Bus (org.freedesktop.FileManager1.ShowItems) to show the file selected;
    /// opens its folder when no file manager answers.
    void revealInFileManager(const QString &path) override;
    void openFolder(const QString &path) override;
    std::shared_ptr<PlatformWindow> mainWindow() const override;
    std::shared_ptr<PlatformWindow> keyWindow() const override;
    std::vector<std::shared_ptr<PlatformWindow>> windows() const override;
    /// True while a modal dialog (a sheet) is open.
    bool keyWindowHasSheet() const override;
    /// True while the focus is in a widget that edits text or values.
    bool editingText() const override;

    /// The window object of a top-level widget; null for null.
    std::shared_ptr<PlatformWindow> windowFor(QWidget *widget) const;

private:
    std::function<QWidget *()> m_panelParent;
    mutable std::map<QWidget *, std::weak_ptr<PlatformWindow>> m_windows;
};

/// The one window: the workspace with the menu bar. Closing it is a quit request.
class MainWindow : public QMainWindow
{
public:
    MainWindow(std::function<bool()> quitRequest, std::function<void()> leftFullScreen);

    /// Lets the next close through (the quit was accepted).
    void allowClose() { m_closing = true; }

protected:
    void closeEvent(QCloseEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    std::function<bool()> m_quitRequest;
    std::function<void()> m_leftFullScreen;
    bool m_closing = false;
};

/// What the application starts on.
struct AppOptions {
    /// The support folder; the standard one when absent.
    std::optional<QString> supportDirectory;
    /// The user settings; the application's own when null (organization "ZandrelTalvex", application
    /// "VorniqTalvex").
    QSettings *settings = nullptr;
    /// How long a start that finds the support folder held waits for the instance holding it to answer. That
    /// instance listens only once its model has started, so a start made a moment after it asks too early; one that
    /// ends before it listens lets go of the folder, which ends the wait at once.
    std::chrono::milliseconds runningInstanceWait = std::chrono::seconds(10);
};

/// The application: one model on the support folder, one window with its menus, the quit rules and the
/// single instance per support folder.
class App : public QObject
{
    Q_OBJECT

public:
    enum class StartResult {
        /// The window is shown.
        Started,
        /// Another instance holds the support folder and was asked to raise its window.
        RaisedRunningInstance,
        /// Another instance holds the support folder and did not answer within the wait; the error was shown.
        Refused
    };

    explicit App(AppOptions options = AppOptions());
    ~App() override;

    /// Starts the model and, unless another instance holds the support folder, shows the window. Where another
    /// instance holds it, asks that one to raise its window, waiting up to AppOptions::runningInstanceWait for it to
    /// listen; when that instance ends meanwhile without answering, starts in the folder it let go of.
    StartResult start();

    AppModel &model() const { return *m_model; }
    MainWindow *window() const { return m_window; }
    WorkspaceView *workspace() const { return m_workspace; }
    DesktopPlatform &platform() const { return *m_platform; }
    AppearanceSetting &appearance() const { return *m_appearance; }
    /// The menu action with the given object name, for the key tests.
    QAction *action(const QString &name) const;
    /// The Finder colour submenu.
    QMenu *finderColorMenu() const { return m_colorMenu; }

    /// A quit request (the quit command, closing the window): refused while the model is busy, and once when
    /// the closing save fails after an earlier failed save (edits would be lost; the error is shown). True
    /// when the application quits.
    bool requestQuit();
    /// Brings the window to the front (a second start asked for it).
    void raiseWindow();
    /// Once the event loop has ended on an accepted quit, ends the process with `code` without freeing what it
    /// holds object by object (for a large project that took longer than the rest of the quit): the settings
    /// are written, the database closed, the support folder and the local server given back first. Returns,
    /// for the normal teardown, when no quit was accepted or while the application owns the clipboard (only
    /// the teardown hands that to the desktop's clipboard manager).
    void exitAtOnce(int code);

    /// The name of the local server that a second start on the same support folder reaches.
    static QString serverName(const QString &supportFolder);

    /// Readies the application object as the executable runs it: its names, its quit rule, and Qt's own texts
    /// (file panels, standard buttons, text field menus) in Simplified Chinese whatever the system language.
    static void prepare(QApplication &application);
    /// Runs the application; the entry point of the executable.
    static int run(int argc, char **argv);

Q_SIGNALS:
    /// A quit request was accepted; the event loop ends next.
    void quitAccepted();
    /// The window was brought to the front for a second start.
    void windowRaised();

private:
    void buildMenus();
    void rebuildColorMenu();
    void updateActions();
    void listen();
    /// How a start that found the support folder held ended its wait for the instance holding it.
    enum class Handover {
        /// That instance answered and was asked to raise its window.
        Raised,
        /// That instance ended without answering; the model has started on the folder it let go of.
        FolderFreed,
        /// The folder stayed held, and nobody answered within the wait.
        NoAnswer
    };
    /// Asks the instance holding the support folder to raise its window, waiting up to `m_runningInstanceWait` for it
    /// to listen, and looks at the folder again each time nobody answers.
    Handover waitForRunningInstance();
    QAction *addAction(QMenu *menu, const QString &name, const QString &title, const QList<QKeySequence> &keys,
        std::function<void()> action);

    std::unique_ptr<QSettings> m_ownSettings;
    QSettings *m_settings = nullptr;
    std::optional<QString> m_supportDirectory;
    std::chrono::milliseconds m_runningInstanceWait;
    std::unique_ptr<DesktopPlatform> m_platform;
    std::unique_ptr<AppearanceSetting> m_appearance;
    std::unique_ptr<AppModel> m_model;
    QPointer<MainWindow> m_window;
    QPointer<WindowFit> m_fit;
    WorkspaceView *m_workspace = nullptr;
    QMenu *m_colorMenu = nullptr;
    std::map<QString, QAction *> m_actions;
    QLocalServer *m_server = nullptr;
    bool m_unsavedQuitRefused = false;
    bool m_heldStarsQuitRefused = false;
    bool m_quitting = false;
};

} // namespace Talvex
