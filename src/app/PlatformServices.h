#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

// The window-system calls of the model, behind an interface the interface layer implements, so the model
// runs headless in tests.
namespace Talvex
{

/// A top-level window as the photo review sees it.
class PlatformWindow
{
public:
    virtual ~PlatformWindow() = default;
    virtual bool isVisible() const = 0;
    /// Whether the window can be the application's main window (a document window, not a panel).
    virtual bool canBecomeMain() const = 0;
    /// Whether the window is a sheet (a window-modal dialog).
    virtual bool isSheet() const = 0;
    virtual bool isFullScreen() const = 0;
    virtual void toggleFullScreen() = 0;
};

/// What the open panel offers and says.
struct OpenPanelOptions {
    bool chooseFolders = true;
    bool chooseFiles = true;
    bool multipleSelection = true;
    /// The confirm button's text.
    QString prompt;
    QString message;
    /// File name extensions that may be chosen (without the dot, lower case); empty allows every file.
    QStringList allowedSuffixes;
};

/// What the save panel offers and says.
struct SavePanelOptions {
    /// The file name proposed in the name field.
    QString proposedName;
    /// File name extensions that may be saved (without the dot, lower case); empty allows any name.
    QStringList allowedSuffixes;
    QString prompt;
    QString message;
};

/// Panels and windows of the desktop.
class PlatformServices
{
public:
    virtual ~PlatformServices() = default;
    /// Runs the open panel modally; nullopt when the user cancels.
    virtual std::optional<QList<QUrl>> runOpenPanel(const OpenPanelOptions &options) = 0;
    /// Runs the save panel modally; the chosen file location, nullopt when the user cancels. The panel has
    /// already asked before an existing file is chosen.
    virtual std::optional<QUrl> runSavePanel(const SavePanelOptions &options) = 0;
    /// Shows the file selected in its folder in the file manager.
    virtual void revealInFileManager(const QString &path) = 0;
    /// Opens the folder in the file manager.
    virtual void openFolder(const QString &path) = 0;
    /// The application's main window; null when there is none.
    virtual std::shared_ptr<PlatformWindow> mainWindow() const = 0;
    /// The window that receives key presses; null when there is none.
    virtual std::shared_ptr<PlatformWindow> keyWindow() const = 0;
    /// Every window of the application, front to back.
    virtual std::vector<std::shared_ptr<PlatformWindow>> windows() const = 0;
    /// Whether the key window has a sheet attached; the Delete key then belongs to the sheet.
    virtual bool keyWindowHasSheet() const { return false; }
    /// Whether the key window's focus is an editable text field; the Delete key then belongs to the text.
    virtual bool editingText() const { return false; }
};

} // namespace Talvex
