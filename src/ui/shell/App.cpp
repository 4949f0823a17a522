/*
 * Runs the desktop application on Qt widgets. App::start builds the model on the support folder;
 * when the model finds that folder held, it asks the holding instance over a local socket to raise
 * its window, and otherwise it listens itself, then builds the window, menus and geometry.
 * DesktopPlatform gives the model file panels and one window object per top-level widget, and
 * opens panels over the active modal widget or the main window. Closing MainWindow only calls
 * requestQuit, which alone lets the close through. run() ties these steps together and, after an
 * accepted quit, may end the process at once.
 */
#include "shell/App.h"

#include <cstdio>
#include <cstdlib>

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QCryptographicHash>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QDesktopServices>
#include <QDir>
#include <QEventLoop>
#include <QFileSystemModel>
#include <QItemSelectionModel>
#include <QLibraryInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QSettings>
#include <QTimer>
#include <QTranslator>

#include "foundation/VideoSurface.h"
#include "shell/SelectionDeleteKeyHandler.h"
#include "shell/WindowFit.h"
#include "shell/WorkspaceView.h"

using namespace Qt::StringLiterals;

namespace Talvex
{

namespace
{

const QString kWindowTitle = u"澄拣"_s;
// The receiver looks for these bytes without the newline anywhere in what it reads, so a request
// split or padded differently still counts.
const QByteArray kRaiseRequest = "raise\n";
// How often a start that found the support folder held asks again while the holder is not yet listening.
constexpr std::chrono::milliseconds kRunningInstanceRetry { 20 };
// Default and smallest window size in pixels, handed to WindowFit in start().
constexpr int kDefaultWidth = 1440;
constexpr int kDefaultHeight = 920;
constexpr int kMinimumWidth = 1180;
constexpr int kMinimumHeight = 760;
// Base name of Qt's own translation file, which prepare() looks for in Qt's translations path.
const QString kQtTranslation = u"qtbase_zh_CN"_s;

Q_LOGGING_CATEGORY(lcApp, "talvex.app")

// Menu texts treat "&" as a mnemonic marker; names shown in menus keep theirs.
QString menuText(const QString &text)
{
    // A copy is needed because replace works in place; "A&B" becomes "A&&B", which a menu shows as
    // "A&B".
    QString escaped = text;
    return escaped.replace(u'&', u"&&"_s);
}

// A top-level widget as the model sees it.
class WidgetWindow : public PlatformWindow
{
public:
    // Held through a QPointer, so once the widget is destroyed widget() returns null and every
    // query below answers false.
    explicit WidgetWindow(QWidget *widget)
        : m_widget(widget)
    {
    }
    QWidget *widget() const { return m_widget; }
    bool isVisible() const override { return m_widget && m_widget->isVisible(); }
    bool canBecomeMain() const override { return qobject_cast<QMainWindow *>(m_widget.data()) != nullptr; }
    // Only window-modal widgets count as sheets; an application-modal panel opened without a
    // parent does not.
    bool isSheet() const override { return m_widget && m_widget->windowModality() == Qt::WindowModal; }
    bool isFullScreen() const override { return m_widget && m_widget->isFullScreen(); }
    void toggleFullScreen() override
    {
        if (!m_widget)
            return;
        // XOR flips only the full-screen bit and keeps maximized or minimized as they were; show()
        // applies the new state and shows a hidden widget.
        m_widget->setWindowState(m_widget->windowState() ^ Qt::WindowFullScreen);
        m_widget->show();
    }

private:
    QPointer<QWidget> m_widget;
};

} // namespace

// ---- The open panel -------------------------------------------------------------------------------------

ImportPanel::ImportPanel(const OpenPanelOptions &options, QWidget *parent)
    : QFileDialog(parent)
{
    setObjectName(u"importPanel"_s);
    // The widget-based dialog has the child views named listView and treeView that accept() reads.
    setOption(QFileDialog::DontUseNativeDialog);
    setWindowTitle(options.message);
    setLabelText(QFileDialog::Accept, options.prompt);
    setDirectory(QDir::homePath());
    // Every suffix joins one filter, e.g. {"jpg","png"} gives "*.jpg *.png"; an empty list leaves
    // every file shown.
    if (!options.allowedSuffixes.isEmpty()) {
        QStringList patterns;
        for (const QString &suffix : options.allowedSuffixes)
            patterns << u"*."_s + suffix;
        setNameFilter(patterns.join(u' '));
    }
    // Folders only: the dialog's own accept serves, and m_foldersAndFiles stays false.
    if (options.chooseFolders && !options.chooseFiles) {
        setFileMode(QFileDialog::Directory);
        setOption(QFileDialog::ShowDirsOnly);
        return;
    }
    setFileMode(options.multipleSelection ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    // Set when folders are wanted alongside files, which sends accept() down its own path.
    m_foldersAndFiles = options.chooseFolders;
}

void ImportPanel::accept()
{
    // The base accept may not close the dialog, for example when it enters a folder, so m_chosen
    // is taken only once the result is Accepted.
    if (!m_foldersAndFiles) {
        QFileDialog::accept();
        if (result() == QDialog::Accepted)
            m_chosen = selectedUrls();
        return;
    }
    // The dialog's own accept enters a selected folder; here a selected folder is an answer like a file.
    QStringList paths;
    // Only visible views with a selection model are read; selectedRows yields one index per
    // selected row, in selection order.
    for (QAbstractItemView *view : findChildren<QAbstractItemView *>()) {
        const QString name = view->objectName();
        if ((name != u"listView"_s && name != u"treeView"_s) || !view->isVisible() || !view->selectionModel())
            continue;
        for (const QModelIndex &index : view->selectionModel()->selectedRows())
            paths.append(index.data(QFileSystemModel::FilePathRole).toString());
    }
    // With nothing selected in the views, the dialog's own answer is used, such as a name typed
    // into the file name field.
    if (paths.isEmpty())
        paths = selectedFiles();
    m_chosen.clear();
    for (const QString &path : paths) {
        const QFileInfo info(path);
        // One path that does not exist keeps the dialog open.
        if (!info.exists())
            return;
        m_chosen.append(QUrl::fromLocalFile(info.absoluteFilePath()));
    }
    if (m_chosen.isEmpty())
        return;
    // QDialog::accept skips QFileDialog's accept, which would enter a selected folder instead of
    // closing.
    QDialog::accept();
}

// ---- The desktop ----------------------------------------------------------------------------------------

DesktopPlatform::DesktopPlatform(std::function<QWidget *()> panelParent)
    : m_panelParent(std::move(panelParent))
{
}

std::optional<QList<QUrl>> DesktopPlatform::runOpenPanel(const OpenPanelOptions &options)
{
    ImportPanel panel(options, m_panelParent ? m_panelParent() : nullptr);
    // With a parent the panel is window-modal and so a sheet to WidgetWindow::isSheet; without one
    // it blocks the whole application.
    panel.setWindowModality(panel.parentWidget() ? Qt::WindowModal : Qt::ApplicationModal);
    if (panel.exec() != QDialog::Accepted)
        return std::nullopt;
    return panel.chosen();
}

std::optional<QUrl> DesktopPlatform::runSavePanel(const SavePanelOptions &options)
{
    // The parent is looked up once and serves for both the dialog and its modality.
    QWidget *parent = m_panelParent ? m_panelParent() : nullptr;
    QFileDialog panel(parent);
    panel.setObjectName(u"savePanel"_s);
    panel.setOption(QFileDialog::DontUseNativeDialog);
    panel.setAcceptMode(QFileDialog::AcceptSave);
    panel.setFileMode(QFileDialog::AnyFile);
    panel.setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    if (!options.message.isEmpty())
        panel.setWindowTitle(options.message);
    if (!options.prompt.isEmpty())
        panel.setLabelText(QFileDialog::Accept, options.prompt);
    if (!options.allowedSuffixes.isEmpty()) {
        QStringList patterns;
        for (const QString &suffix : options.allowedSuffixes)
            patterns << u"*."_s + suffix;
        panel.setNameFilter(patterns.join(u' '));
        // A name typed without an extension gets the first suffix, e.g. suffixes {"csv","txt"}
        // turn "report" into "report.csv".
        panel.setDefaultSuffix(options.allowedSuffixes.front());
    }
    panel.setDirectory(QDir::homePath());
    // Selected after setDirectory, so the proposed name is offered inside the home folder.
    panel.selectFile(options.proposedName);
    // Cancelled, or accepted without any URL: both give no answer.
    if (panel.exec() != QDialog::Accepted || panel.selectedUrls().isEmpty())
        return std::nullopt;
    return panel.selectedUrls().front();
}

void DesktopPlatform::revealInFileManager(const QString &path)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        QDBusMessage call = QDBusMessage::createMethodCall(u"org.freedesktop.FileManager1"_s,
            u"/org/freedesktop/FileManager1"_s, u"org.freedesktop.FileManager1"_s, u"ShowItems"_s);
        // ShowItems takes a list of file URLs and a second text argument, left empty here.
        call << QStringList { QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded) } << QString();
        // Blocks for at most 2000 ms; an error reply or a timeout falls through to opening the
        // containing folder, as does having no session bus.
        if (bus.call(call, QDBus::Block, 2000).type() == QDBusMessage::ReplyMessage)
            return;
    }
    openFolder(QFileInfo(path).absolutePath());
}

void DesktopPlatform::openFolder(const QString &path) { QDesktopServices::openUrl(QUrl::fromLocalFile(path)); }

// Any modal widget counts, whichever window it sits over.
bool DesktopPlatform::keyWindowHasSheet() const { return QApplication::activeModalWidget() != nullptr; }

bool DesktopPlatform::editingText() const
{
    return SelectionDeleteKeyHandler::focusEditsText(QApplication::focusWidget());
}

std::shared_ptr<PlatformWindow> DesktopPlatform::windowFor(QWidget *widget) const
{
    // Entries of widgets that are gone are dropped first, so a new widget at a reused address is new.
    for (auto entry = m_windows.begin(); entry != m_windows.end();) {
        // An entry is dropped when its object has expired or its widget has gone, since the
        // QPointer then reads null.
        const auto window = std::static_pointer_cast<WidgetWindow>(entry->second.lock());
        if (!window || !window->widget())
            entry = m_windows.erase(entry);
        else
            ++entry;
    }
    // The pruning above runs on every call, a null widget included.
    if (!widget)
        return nullptr;
    if (const auto found = m_windows.find(widget); found != m_windows.end())
        return found->second.lock();
    // The widget keeps its window object alive for as long as it lives.
    auto window = std::make_shared<WidgetWindow>(widget);
    // The property keeps a strong reference on the widget, and the map only a weak one, so the
    // object dies with the widget's properties.
    widget->setProperty("talvexPlatformWindow", QVariant::fromValue(std::shared_ptr<PlatformWindow>(window)));
    m_windows[widget] = window;
    return window;
}

std::shared_ptr<PlatformWindow> DesktopPlatform::mainWindow() const
{
    // The first visible QMainWindow in Qt's top-level list; null before start() shows the window.
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (qobject_cast<QMainWindow *>(widget) && widget->isVisible())
            return windowFor(widget);
    return nullptr;
}

// With no active window windowFor gets null and returns null.
std::shared_ptr<PlatformWindow> DesktopPlatform::keyWindow() const { return windowFor(QApplication::activeWindow()); }

std::vector<std::shared_ptr<PlatformWindow>> DesktopPlatform::windows() const
{
    std::vector<std::shared_ptr<PlatformWindow>> all;
    // The active window first: Qt keeps no stacking order of its own.
    if (QWidget *active = QApplication::activeWindow())
        all.push_back(windowFor(active));
    // The active window is skipped here so it appears once; the rest follow in the top-level
    // list's order, hidden ones left out.
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (widget->isWindow() && widget != QApplication::activeWindow() && widget->isVisible())
            all.push_back(windowFor(widget));
    return all;
}

// ---- The window -----------------------------------------------------------------------------------------

MainWindow::MainWindow(std::function<bool()> quitRequest, std::function<void()> leftFullScreen)
    : m_quitRequest(std::move(quitRequest))
    , m_leftFullScreen(std::move(leftFullScreen))
{
    setObjectName(u"mainWindow"_s);
    setWindowTitle(kWindowTitle);
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    // Set only by allowClose, which requestQuit calls just before it closes the window itself.
    if (m_closing) {
        event->accept();
        return;
    }
    // Closing the window asks to quit; the application decides, and closes the window itself when it may.
    event->ignore();
    // The answer is not needed here: an accepted quit closes the window again through allowClose
    // and close().
    if (m_quitRequest)
        m_quitRequest();
}

void MainWindow::changeEvent(QEvent *event)
{
    // The base handler runs first; only a change that clears the full-screen bit, from any cause,
    // reaches m_leftFullScreen.
    QMainWindow::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange)
        return;
    const auto *change = static_cast<QWindowStateChangeEvent *>(event);
    if ((change->oldState() & Qt::WindowFullScreen) && !(windowState() & Qt::WindowFullScreen) && m_leftFullScreen)
        m_leftFullScreen();
}

// ---- The application ------------------------------------------------------------------------------------

App::App(AppOptions options)
    : m_settings(options.settings)
    , m_supportDirectory(std::move(options.supportDirectory))
    , m_runningInstanceWait(options.runningInstanceWait)
{
    // From here on m_settings is never null; only settings created here are owned.
    if (!m_settings) {
        m_ownSettings = std::make_unique<QSettings>(u"ZandrelTalvex"_s, u"VorniqTalvex"_s);
        m_settings = m_ownSettings.get();
    }
    // A panel opened from a dialog sits over that dialog; otherwise over the main window, which is
    // null until start() builds it.
    m_platform = std::make_unique<DesktopPlatform>([this]() -> QWidget * {
        if (QWidget *modal = QApplication::activeModalWidget())
            return modal;
        return m_window;
    });
    // Reads the settings now; its apply() waits for start().
    m_appearance = std::make_unique<AppearanceSetting>(*m_settings);
}

App::~App()
{
    // Pages react to being hidden; they do it while the window is still whole, not inside its destructor.
    if (m_window) {
        // Hidden first, then the workspace taken out and deleted while the window is still whole,
        // and only then the window; QPointer makes both steps skip a window already gone.
        m_window->hide();
        delete m_window->takeCentralWidget();
    }
    delete m_window;
}

QString App::serverName(const QString &supportFolder)
{
    // cleanPath makes "/a/b/" and "/a/b" give the same name; the hex digest has 64 characters, of
    // which the first 24 are kept, so the name's length never depends on the path.
    const QByteArray digest
        = QCryptographicHash::hash(QDir::cleanPath(supportFolder).toUtf8(), QCryptographicHash::Sha256).toHex();
    return u"VorniqTalvex-"_s + QString::fromLatin1(digest.left(24));
}

App::StartResult App::start()
{
    // Applied before any widget exists, so every widget is built with the chosen appearance.
    m_appearance->apply();
    m_model = std::make_unique<AppModel>(m_supportDirectory, *m_settings, m_platform.get());
    // The model's constructor tried to take the support folder; a refusal means another process
    // holds it.
    if (m_model->instanceRefused()) {
        switch (waitForRunningInstance()) {
        case Handover::Raised:
            return StartResult::RaisedRunningInstance;
        // The model started during the wait, so this start goes on like one that found the folder
        // free.
        case Handover::FolderFreed:
            break;
        case Handover::NoAnswer: {
            // The other instance did not answer: say why this one does not start.
            QMessageBox refusal(QMessageBox::Warning, u"需要处理"_s, m_model->error().value_or(QString()));
            refusal.setTextFormat(Qt::PlainText);
            refusal.addButton(u"知道了"_s, QMessageBox::AcceptRole);
            refusal.setObjectName(u"instanceRefusal"_s);
            refusal.exec();
            return StartResult::Refused;
        }
        }
    }
    // Listening starts only now, with the model started; a start made earlier than this finds no
    // server and retries.
    listen();

    m_window = new MainWindow([this] { return requestQuit(); },
        [this] { m_model->nativePhotoFullscreenEnded(m_platform->windowFor(m_window)); });
    m_workspace = new WorkspaceView(*m_model, m_window, m_appearance.get());
    m_window->setCentralWidget(m_workspace);
    buildMenus();
    m_fit = new WindowFit(
        m_window, m_workspace, *m_settings, QSize(kMinimumWidth, kMinimumHeight), QSize(kDefaultWidth, kDefaultHeight));
    // Saved geometry is restored before the first show, so the window never appears at the wrong
    // size.
    m_fit->restore();
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
    return StartResult::Started;
}

void App::listen()
{
    m_server = new QLocalServer(this);
    // Limits the socket to the current user.
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    const QString name = serverName(m_model->support());
    // This instance holds the support folder's lock, so a server left under the name is a dead one's.
    if (!m_server->listen(name)) {
        // A failed listen is taken as a name left by an ended instance: it is removed and
        // listening is tried once more.
        QLocalServer::removeServer(name);
        m_server->listen(name);
    }
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        // Drains every pending connection, since one signal can stand for several.
        while (QLocalSocket *socket = m_server->nextPendingConnection()) {
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                // Any read containing the request raises the window; any other data just ends the
                // connection.
                if (socket->readAll().contains(kRaiseRequest.trimmed()))
                    raiseWindow();
                socket->disconnectFromServer();
            });
            // Each socket deletes itself once disconnected, whatever it sent.
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
}

App::Handover App::waitForRunningInstance()
{
    // The instance holding the folder listens only once its model has started, which can take a while after it
    // took the folder: two starts a few milliseconds apart find the folder held and nobody listening yet.
    const QString name = serverName(m_model->support());
    // Counts from here: each round's connect attempt and pause use up the same budget.
    const QDeadlineTimer deadline(m_runningInstanceWait);
    while (true) {
        QLocalSocket socket;
        socket.connectToServer(name);
        // Each connect attempt waits at most one second; a success sends the request and waits up
        // to a second more for it to leave.
        if (socket.waitForConnected(1000)) {
            socket.write(kRaiseRequest);
            socket.waitForBytesWritten(1000);
            socket.disconnectFromServer();
            return Handover::Raised;
        }
        // An instance that ended before it listened (killed, crashed while it started) let go of the folder with its
        // process: nobody will answer, and the folder is this start's to take.
        if (m_model->startIfSupportFolderFree())
            return Handover::FolderFreed;
        // Checked after the folder, so even a zero wait looks at the folder once.
        if (deadline.hasExpired())
            return Handover::NoAnswer;
        // The thread waits in an event loop, as it would in the refusal that may follow, not asleep.
        QEventLoop pause;
        // A round ends with at least a 20 ms pause, during which queued events keep being handled.
        QTimer::singleShot(kRunningInstanceRetry, &pause, &QEventLoop::quit);
        pause.exec();
    }
}

void App::raiseWindow()
{
    if (!m_window)
        return;
    // Clears only the minimized bit, so a maximized or full-screen window comes back that way.
    m_window->setWindowState(m_window->windowState() & ~Qt::WindowMinimized);
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
    Q_EMIT windowRaised();
}

bool App::requestQuit()
{
    // Once a quit is accepted, any further request is accepted at once without asking the model
    // again.
    if (m_quitting)
        return true;
    if (m_model) {
        // Asked on every request until the quit goes through, so each request gets the model's
        // current answer.
        switch (m_model->prepareToQuit()) {
        case AppModel::QuitReadiness::Busy:
            // Busy refuses every request, with no count kept.
            return false;
        case AppModel::QuitReadiness::Unsaved:
            // Edits that only live in memory would be lost: this request is refused with the save's error in
            // view. Asked again, the application saves once more and quits whatever comes of it.
            if (!m_unsavedQuitRefused) {
                m_unsavedQuitRefused = true;
                return false;
            }
            // The flags are never reset: after one refusal, every later unsaved or held-stars
            // request goes on.
            break;
        case AppModel::QuitReadiness::StarsHeld:
            // Stars that will not reach their photos: said once, with how to send them later.
            if (!m_heldStarsQuitRefused) {
                m_heldStarsQuitRefused = true;
                return false;
            }
            break;
        case AppModel::QuitReadiness::Ready:
            break;
        }
    }
    // Set before close(), so this method's own close and any request it sets off meet the check
    // above.
    m_quitting = true;
    if (m_fit)
        m_fit->save();
    if (m_window) {
        m_window->allowClose();
        m_window->close();
    }
    Q_EMIT quitAccepted();
    // Only ends QApplication::exec once control returns to the event loop; run() then calls
    // exitAtOnce.
    QCoreApplication::quit();
    return true;
}

void App::exitAtOnce(int code)
{
    // No accepted quit, or clipboard content still owned: return and let the normal teardown run.
    if (!m_quitting || QGuiApplication::clipboard()->ownsClipboard())
        return;
    if (m_model)
        m_model->releaseForExit();
    m_settings->sync();
    // Closing the server frees its name before the process ends.
    if (m_server)
        m_server->close();
    // Flushes every open C stream, because _Exit ends the process without destructors or atexit
    // handlers.
    std::fflush(nullptr);
    std::_Exit(code);
}

QAction *App::action(const QString &name) const
{
    const auto found = m_actions.find(name);
    // Null for an unknown name; updateActions calls the result directly, so it uses only names
    // buildMenus creates.
    return found == m_actions.end() ? nullptr : found->second;
}

QAction *App::addAction(QMenu *menu, const QString &name, const QString &title, const QList<QKeySequence> &keys,
    std::function<void()> action)
{
    // The title is escaped, so any "&" in it shows as text and not as a mnemonic marker.
    auto *item = menu->addAction(menuText(title));
    item->setObjectName(name);
    item->setShortcuts(keys);
    item->setShortcutContext(Qt::WindowShortcut);
    // The command is moved into the connection; an empty function makes the action do nothing.
    connect(item, &QAction::triggered, this, [action = std::move(action)] {
        if (action)
            action();
    });
    // The window holds every command as well, so the keys work wherever the window has the focus.
    m_window->addAction(item);
    // A repeated name replaces the earlier map entry.
    m_actions[name] = item;
    return item;
}

void App::buildMenus()
{
    // The commands keep this reference; the window and its actions are deleted in ~App's body,
    // before m_model is destroyed.
    AppModel &model = *m_model;
    QMenuBar *bar = m_window->menuBar();

    QMenu *file = bar->addMenu(u"文件"_s);
    addAction(file, u"import"_s, u"导入素材…"_s, { QKeySequence(Qt::CTRL | Qt::Key_O) },
        [&model] { model.chooseImport(AppModel::ImportKind::Any, false); });
    addAction(file, u"append"_s, u"追加素材到目前工作…"_s, { QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O) },
        [&model] { model.chooseImport(AppModel::ImportKind::Any, true); });
    file->addSeparator();
    addAction(file, u"quit"_s, u"退出"_s, { QKeySequence(Qt::CTRL | Qt::Key_Q) }, [this] { requestQuit(); });

    QMenu *edit = bar->addMenu(u"编辑"_s);
    addAction(edit, u"undo"_s, u"撤销标注"_s, { QKeySequence(Qt::CTRL | Qt::Key_Z) }, [&model] { model.undo(); });
    addAction(
        edit, u"redo"_s, u"重做标注"_s, { QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z) }, [&model] { model.redo(); });
    edit->addSeparator();
    addAction(edit, u"settings"_s, u"外观与偏好…"_s, { QKeySequence(Qt::CTRL | Qt::Key_Comma) },
        [&model] { model.setPage(WorkspacePage::Settings); });

    QMenu *view = bar->addMenu(u"显示"_s);
    addAction(view, u"workbench"_s, u"甄选工作台"_s, { QKeySequence(Qt::CTRL | Qt::Key_1) },
        [&model] { model.setPage(WorkspacePage::Workbench); });
    addAction(view, u"naming"_s, u"智能批量命名"_s, { QKeySequence(Qt::CTRL | Qt::Key_2) },
        [&model] { model.setPage(WorkspacePage::Naming); });
    addAction(view, u"delivery"_s, u"为编辑准备"_s, { QKeySequence(Qt::CTRL | Qt::Key_3) },
        [&model] { model.setPage(WorkspacePage::Delivery); });
    addAction(view, u"toggleSidebar"_s, u"显示 / 隐藏左栏"_s, { QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_S) },
        [&model] { model.setShowSidebar(!model.showSidebar()); });
    addAction(view, u"toggleInspector"_s, u"显示 / 隐藏信息栏"_s, { QKeySequence(Qt::CTRL | Qt::Key_I) },
        [&model] { model.setShowInspector(!model.showInspector()); });

    QMenu *culling = bar->addMenu(u"Talvex"_s);
    addAction(culling, u"photoReview"_s, u"图片全屏预览"_s,
        { QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter),
            QKeySequence(QKeyCombination(Qt::ControlModifier | Qt::KeypadModifier, Qt::Key_Enter)) },
        [&model] { model.togglePhotoFullscreen(); });
    culling->addSeparator();
    addAction(culling, u"previous"_s, u"上一件"_s, { QKeySequence(Qt::Key_Left) }, [&model] { model.step(-1); });
    addAction(culling, u"next"_s, u"下一件"_s, { QKeySequence(Qt::Key_Right) }, [&model] { model.step(1); });
    culling->addSeparator();
    // Six commands, e.g. stars 3 gives "rate3" on the 3 key and on keypad 3; Qt's digit keys are
    // consecutive, so Key_0 + stars names the digit.
    for (int stars = 0; stars <= 5; ++stars) {
        const auto key = static_cast<Qt::Key>(Qt::Key_0 + stars);
        addAction(culling, u"rate"_s + QString::number(stars), QString::number(stars) + u" 星"_s,
            { QKeySequence(key), QKeySequence(Qt::KeypadModifier | key) },
            [&model, stars] { model.rateSelected(stars); });
    }
    culling->addSeparator();
    m_colorMenu = culling->addMenu(u"Finder 颜色标签"_s);
    m_colorMenu->setObjectName(u"finderColors"_s);
    culling->addSeparator();
    // Each call returns a command bound to one status, which sets that status on every annotation
    // the model's annotate hands over.
    const auto setStatus = [&model](ReviewStatus status) {
        return [&model, status] { model.annotate([status](Annotation &annotation) { annotation.status = status; }); };
    };
    addAction(culling, u"pick"_s, u"精选"_s, { QKeySequence(Qt::Key_P) }, setStatus(ReviewStatus::Pick));
    addAction(culling, u"keep"_s, u"保留"_s, { QKeySequence(Qt::Key_K) }, setStatus(ReviewStatus::Keep));
    addAction(culling, u"review"_s, u"待复核"_s, { QKeySequence(Qt::Key_U) }, setStatus(ReviewStatus::Review));
    addAction(
        culling, u"reject"_s, u"待淘汰（仅标记）"_s, { QKeySequence(Qt::Key_X) }, setStatus(ReviewStatus::Reject));

    QMenu *help = bar->addMenu(u"帮助"_s);
    addAction(help, u"help"_s, u"Vorniq Talvex 使用帮助"_s, {}, [&model] { model.setPage(WorkspacePage::Help); });

    // Colour items are built last and rebuilt when the model's colour list changes; the state
    // signals keep enabled flags current, and the first updateActions sets them now.
    rebuildColorMenu();
    connect(&model, &AppModel::finderShortcutColorsChanged, this, &App::rebuildColorMenu);
    connect(&model, &AppModel::busyChanged, this, &App::updateActions);
    connect(&model, &AppModel::historyChanged, this, &App::updateActions);
    connect(&model, &AppModel::redoHistoryChanged, this, &App::updateActions);
    updateActions();
}

void App::rebuildColorMenu()
{
    // Old items, separators included, leave the map, the window and the menu; deleteLater puts off
    // deleting each until control returns to the event loop.
    for (QAction *item : m_colorMenu->actions()) {
        m_actions.erase(item->objectName());
        m_window->removeAction(item);
        m_colorMenu->removeAction(item);
        item->deleteLater();
    }
    AppModel &model = *m_model;
    const ShortcutColors &colors = model.finderShortcutColors();
    // Slots with a colour get Alt with the slot's digit plus one, e.g. colours in slots 0 and 2
    // give "color1" on Alt+1 and "color3" on Alt+3, and Alt+2 stays free.
    for (std::size_t slot = 0; slot < colors.size(); ++slot) {
        if (!colors[slot])
            continue;
        // The slot's digit stays its own: a slot without a colour leaves a gap in the keys.
        const auto key = static_cast<Qt::Key>(Qt::Key_1 + static_cast<int>(slot));
        const ColorLabel color = *colors[slot];
        addAction(m_colorMenu, u"color"_s + QString::number(slot + 1), title(color),
            { QKeySequence(Qt::ALT | key), QKeySequence(QKeyCombination(Qt::AltModifier | Qt::KeypadModifier, key)) },
            [&model, color] { model.toggleFinderColor(color); });
    }
    m_colorMenu->addSeparator();
    // Alt+0 removes every colour label from the selection.
    addAction(m_colorMenu, u"clearColors"_s, u"移除全部 Finder 标签"_s,
        { QKeySequence(Qt::ALT | Qt::Key_0),
            QKeySequence(QKeyCombination(Qt::AltModifier | Qt::KeypadModifier, Qt::Key_0)) },
        [&model] { model.setSelectedColor(ColorLabel::None, true); });
}

void App::updateActions()
{
    const bool busy = m_model->busy();
    // Import and append are off while the model is busy; undo and redo follow whether their
    // histories hold anything.
    action(u"import"_s)->setEnabled(!busy);
    action(u"append"_s)->setEnabled(!busy);
    action(u"undo"_s)->setEnabled(!m_model->history().empty());
    action(u"redo"_s)->setEnabled(!m_model->redoHistory().empty());
}

void App::prepare(QApplication &application)
{
    QApplication::setOrganizationName(u"ZandrelTalvex"_s);
    QApplication::setApplicationName(u"VorniqTalvex"_s);
    // Closing the window is a quit request that the application answers itself.
    QApplication::setQuitOnLastWindowClosed(false);
    // The interface is Chinese whatever the system language, Qt's own texts included. Without the translation
    // (package qt6-translations-l10n) they stay English; nothing else depends on it.
    auto *translator = new QTranslator(&application);
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    // A translation that fails to load is only logged; the interface then shows Qt's default
    // texts.
    if (translator->load(kQtTranslation, folder))
        QCoreApplication::installTranslator(translator);
    else
        qCWarning(lcApp) << "Qt's own translation" << kQtTranslation << "not found in" << folder;
}

int App::run(int argc, char **argv)
{
    QApplication application(argc, argv);
    prepare(application);
    // Stays 1 unless the event loop runs and returns its own code.
    int code = 1;
    {
        // The inner scope destroys App, window and model before retired players are finished and
        // before the application object goes.
        App app;
        switch (app.start()) {
        case StartResult::Started:
            code = QApplication::exec();
            // Returns only when no quit was accepted or the clipboard is still owned; otherwise
            // the process ends inside it.
            app.exitAtOnce(code);
            break;
        case StartResult::RaisedRunningInstance:
            // Both early returns leave through the scope, so App is destroyed before the
            // application object.
            return 0;
        case StartResult::Refused:
            return 1;
        }
    }
    // Still here with the window gone: the process ends the ordinary way, which unloads libraries that the threads
    // of a video player still loading its clip may use.
    VideoSurface::finishRetiredPlayers();
    return code;
}

} // namespace Talvex
