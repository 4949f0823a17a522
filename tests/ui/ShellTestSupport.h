#pragma once

#include <memory>

#include <QSettings>
#include <QWidget>

#include "ProjectStore.h"
#include "TestSupport.h"
#include "shell/App.h"

namespace Talvex::Test
{

/// A support folder, an INI settings file and the real application on them, its window shown and active.
class ShellTest : public TempDirTest
{
protected:
    void TearDown() override;

    QString support() const { return path(QStringLiteral("support")); }
    QString database() const { return path(QStringLiteral("support/projects.sqlite")); }
    QSettings &settings();

    /// Starts the application (a running one is ended first) and waits until its window is active.
    App &startApp();
    App &app() { return *m_app; }
    AppModel &model() { return m_app->model(); }
    void endApp() { m_app.reset(); }

    /// Stores a project of `count` photos (real JPEG files written under `folder`) and makes it the last one.
    Project seedProject(int count, const QString &name = QStringLiteral("婚礼 & 晚宴"),
        const QString &folder = QStringLiteral("shoot"));
    /// The project as stored in the database now.
    Project stored(const QString &id) const;
    /// The audit events of the database, oldest first.
    QStringList auditEvents() const;
    /// Makes every later update of the stored projects fail (a trigger refuses it).
    void refuseProjectUpdates() const;
    /// Waits until the work the workbench starts as it shows the open project has ended: the screenshot check, the
    /// tag read-back that follows it and that read's save. On a busy machine it can end well after the window shows,
    /// and meet whatever the test set up meanwhile (a database that refuses writes).
    void waitForStartUpWork();

    /// Sends a key press and release to the window's focus widget (or the window), as a user types it.
    void type(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier, QWidget *to = nullptr);

private:
    std::unique_ptr<QSettings> m_settings;
    std::unique_ptr<App> m_app;
};

/// Writes a small JPEG of the colour to `path` (folders created).
void writeJpeg(const QString &path, QColor color = QColor(120, 160, 200));

} // namespace Talvex::Test
