#pragma once

#include <algorithm>
#include <memory>
#include <vector>

#include <QColor>
#include <QEvent>
#include <QImage>
#include <QPainter>
#include <QSettings>
#include <QTest>

#include "AppModel.h"
#include "TestSupport.h"
#include "foundation/Thumbnails.h"

namespace Talvex::Test
{

/// Counts the events of one type that reach an object (paints of a view, say), from its making on.
class EventCounter : public QObject
{
public:
    EventCounter(QObject *watched, QEvent::Type type)
        : m_type(type)
    {
        watched->installEventFilter(this);
    }
    int count = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        count += event->type() == m_type ? 1 : 0;
        return false;
    }

private:
    QEvent::Type m_type;
};

/// Every asset's thumbnail in the store was asked for its present path and is no longer loading: it shows an
/// image, the retry symbol or its kind's symbol.
inline bool thumbnailsSettled(ThumbnailStore &store, const std::vector<Asset> &assets)
{
    return std::all_of(assets.begin(), assets.end(), [&](const Asset &asset) {
        const ThumbnailState *state = store.state(asset.id);
        return state->sourcePath() == asset.path && !state->loading();
    });
}

/// A window that takes what the photo review does to it.
class TestWindow : public PlatformWindow
{
public:
    bool fullScreen = false;
    bool isVisible() const override { return true; }
    bool canBecomeMain() const override { return true; }
    bool isSheet() const override { return false; }
    bool isFullScreen() const override { return fullScreen; }
    void toggleFullScreen() override { fullScreen = !fullScreen; }
};

/// One main window and no panels.
class TestPlatform : public PlatformServices
{
public:
    std::shared_ptr<TestWindow> window = std::make_shared<TestWindow>();
    std::optional<QList<QUrl>> runOpenPanel(const OpenPanelOptions &) override { return std::nullopt; }
    std::optional<QUrl> runSavePanel(const SavePanelOptions &) override { return std::nullopt; }
    void revealInFileManager(const QString &) override { }
    void openFolder(const QString &) override { }
    std::shared_ptr<PlatformWindow> mainWindow() const override { return window; }
    std::shared_ptr<PlatformWindow> keyWindow() const override { return nullptr; }
    std::vector<std::shared_ptr<PlatformWindow>> windows() const override { return { window }; }
};

/// A model on a support folder and an INI settings file of the test's own, with photos written by the test.
class UiModelTest : public TempDirTest
{
protected:
    QSettings &settings()
    {
        if (!m_settings)
            m_settings = std::make_unique<QSettings>(path(QStringLiteral("settings.ini")), QSettings::IniFormat);
        return *m_settings;
    }

    AppModel &startModel()
    {
        m_model.reset();
        m_model = std::make_unique<AppModel>(path(QStringLiteral("support")), settings(), &m_platform);
        return *m_model;
    }
    AppModel &model() { return *m_model; }

    /// A JPEG of the size, filled with the colour and a diagonal so that pans and zooms show.
    QString writePhoto(const QString &name, int width = 640, int height = 480, QColor colour = QColor(90, 140, 200))
    {
        QImage image(width, height, QImage::Format_RGB32);
        image.fill(colour);
        QPainter painter(&image);
        painter.setPen(QPen(Qt::white, 6));
        painter.drawLine(0, 0, width, height);
        painter.end();
        const QString file = path(name);
        EXPECT_TRUE(image.save(file, "JPEG", 90)) << file.toStdString();
        return file;
    }

    static Asset asset(const QString &file, MediaKind kind = MediaKind::Photo, qint64 rating = 0)
    {
        Asset made;
        made.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        made.path = file;
        made.kind = kind;
        made.size = 1;
        made.annotation.rating = rating;
        return made;
    }

    /// Opens a project of the assets (the first one current) and stores it, so that edits can be saved.
    void openProject(const std::vector<Asset> &assets, const QString &name = QStringLiteral("测试项目"))
    {
        Project project;
        project.name = name;
        project.assets = assets;
        if (!assets.empty())
            project.selectedID = assets.front().id;
        model().open(project);
        ASSERT_TRUE(model().save(QStringLiteral("import")));
    }

private:
    TestPlatform m_platform;
    std::unique_ptr<QSettings> m_settings;
    std::unique_ptr<AppModel> m_model;
};

} // namespace Talvex::Test
