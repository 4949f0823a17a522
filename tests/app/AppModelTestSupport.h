#pragma once

#include <functional>
#include <memory>

#include <QSettings>

#include "AppModel.h"
#include "ProjectStore.h"
#include "TestSupport.h"

namespace Talvex::Test
{

/// A window that records what the photo review does to it.
class FakeWindow : public PlatformWindow
{
public:
    bool visible = true;
    bool mainCapable = true;
    bool sheet = false;
    bool fullScreen = false;
    int toggles = 0;

    bool isVisible() const override { return visible; }
    bool canBecomeMain() const override { return mainCapable; }
    bool isSheet() const override { return sheet; }
    bool isFullScreen() const override { return fullScreen; }
    void toggleFullScreen() override
    {
        fullScreen = !fullScreen;
        ++toggles;
    }
};

/// The desktop of a test: one main window and an open panel that answers what the test prepared.
class TestPlatform : public PlatformServices
{
public:
    std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
    bool hasMainWindow = true;
    std::optional<QList<QUrl>> panelAnswer;
    /// Runs while the open panel is shown, before it answers (what happens while the user is choosing).
    std::function<void()> whilePanelOpen;
    std::vector<OpenPanelOptions> panelsShown;
    std::optional<QUrl> savePanelAnswer;
    std::vector<SavePanelOptions> savePanelsShown;
    QStringList revealed;
    QStringList openedFolders;

    std::optional<QList<QUrl>> runOpenPanel(const OpenPanelOptions &options) override
    {
        panelsShown.push_back(options);
        if (whilePanelOpen)
            whilePanelOpen();
        return panelAnswer;
    }
    std::optional<QUrl> runSavePanel(const SavePanelOptions &options) override
    {
        savePanelsShown.push_back(options);
        return savePanelAnswer;
    }
    void revealInFileManager(const QString &path) override { revealed << path; }
    void openFolder(const QString &path) override { openedFolders << path; }
    std::shared_ptr<PlatformWindow> mainWindow() const override { return hasMainWindow ? window : nullptr; }
    std::shared_ptr<PlatformWindow> keyWindow() const override { return nullptr; }
    std::vector<std::shared_ptr<PlatformWindow>> windows() const override { return { window }; }
    bool keyWindowHasSheet() const override { return sheetShown; }
    bool editingText() const override { return typing; }

    /// A sheet is attached to the key window.
    bool sheetShown = false;
    /// The user is typing in a text field.
    bool typing = false;
};

/// A support folder, an INI settings file and a way to start models on them.
class ModelTest : public TempDirTest
{
protected:
    explicit ModelTest(Reach reach = Reach::Owner)
        : TempDirTest(reach)
    {
    }

    QString support() const { return path(QStringLiteral("support")); }
    QString database() const { return path(QStringLiteral("support/projects.sqlite")); }

    QSettings &settings()
    {
        if (!m_settings)
            m_settings = std::make_unique<QSettings>(path(QStringLiteral("settings.ini")), QSettings::IniFormat);
        return *m_settings;
    }

    /// A new model on the test's folder and settings (the previous one is closed first).
    AppModel &startModel()
    {
        m_model.reset();
        m_model = std::make_unique<AppModel>(support(), settings(), &platform, nullptr, timings);
        return *m_model;
    }
    AppModel &model() { return *m_model; }
    void closeModel() { m_model.reset(); }

    /// Stores a project directly in the database.
    void storeProject(const Project &project, const QString &event = QStringLiteral("import"))
    {
        ProjectStore store(database());
        store.save(project, event);
    }

    /// The audit events of the database, oldest first.
    QStringList auditEvents() const;
    /// The payload bytes stored for a project, as another connection finds them in the file; empty without its row.
    QByteArray storedPayload(const QString &projectID) const;

    TestPlatform platform;
    /// How the write-back workers of the next started model wait; the application's pace by default.
    WriteBackTimings timings;

private:
    std::unique_ptr<QSettings> m_settings;
    std::unique_ptr<AppModel> m_model;
};

/// A photo (or other kind) asset at the path, with an optional rating.
Asset makeAsset(const QString &path, MediaKind kind = MediaKind::Photo, qint64 rating = 0);
/// A project named `name` holding the assets, the first one current.
Project makeProject(const QString &name, std::vector<Asset> assets);

} // namespace Talvex::Test
