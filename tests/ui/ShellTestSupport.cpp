/*
 * Holds the helpers of the ShellTest fixture. They start the real App on the temporary support
 * folder and INI settings, seed projects through ProjectStore with JPEGs written to disk, and read
 * or change the SQLite database over connections of their own. settings() is made once and kept,
 * so every App that startApp makes shares one QSettings object, and the lastProject key that
 * seedProject writes is there when the next app starts. auditEvents and refuseProjectUpdates each
 * open the database file beside the store's connection. They see only what the store has
 * committed, and they close their connection before returning.
 */
#include "ShellTestSupport.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QTest>

#include <sqlite3.h>

using namespace Qt::StringLiterals;

namespace Talvex::Test
{

void ShellTest::TearDown()
{
    // Dialogs left open by a failed test must not leak into the next one.
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (widget->isVisible() && widget->windowModality() != Qt::NonModal)
            widget->close();
    // Modal dialogs are closed before the App ends, and the events still pending are handled here
    // so that none reach the next test's application.
    m_app.reset();
    QCoreApplication::processEvents();
}

QSettings &ShellTest::settings()
{
    // Made on first use. Values a test sets before startApp are then the ones the app reads.
    if (!m_settings)
        m_settings = std::make_unique<QSettings>(path(u"settings.ini"_s), QSettings::IniFormat);
    return *m_settings;
}

App &ShellTest::startApp()
{
    // The old App is destroyed before the new one is built, so two never hold the same settings
    // and database at once.
    m_app.reset();
    m_app = std::make_unique<App>(AppOptions { support(), &settings() });
    // EXPECT rather than ASSERT because this returns a reference: a failed start is recorded and
    // the test goes on.
    EXPECT_EQ(m_app->start(), App::StartResult::Started);
    EXPECT_TRUE(QTest::qWaitForWindowExposed(m_app->window(), kEventWaitMs));
    // Exposure alone does not make the window active, and key presses sent by type() need it
    // active.
    m_app->window()->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(m_app->window(), kEventWaitMs));
    QCoreApplication::processEvents();
    return *m_app;
}

void writeJpeg(const QString &path, QColor color)
{
    QDir().mkpath(QFileInfo(path).path());
    QImage image(64, 48, QImage::Format_RGB32);
    image.fill(color);
    ASSERT_TRUE(image.save(path, "JPEG"));
}

Project ShellTest::seedProject(int count, const QString &name, const QString &folder)
{
    Project project;
    project.name = name;
    project.roots = { path(folder) };
    for (int index = 0; index < count; ++index) {
        Asset asset;
        // Names are zero-padded to four digits: index 0 gives IMG_0001.jpg and index 11 gives
        // IMG_0012.jpg.
        asset.path = path(folder + u"/IMG_%1.jpg"_s.arg(index + 1, 4, 10, QChar(u'0')));
        asset.kind = MediaKind::Photo;
        // The red part is (40 * index) % 255, so index 6 gives 240 and index 7 wraps to 25; the
        // photos differ, though not always by much.
        writeJpeg(asset.path, QColor(40 * index % 255, 120, 200));
        project.assets.push_back(asset);
    }
    // With a count of zero no asset is selected.
    if (!project.assets.empty())
        project.selectedID = project.assets.front().id;
    // The support folder must exist before ProjectStore opens the database file inside it.
    QDir().mkpath(support());
    ProjectStore(database()).save(project, u"import"_s);
    settings().setValue(u"lastProject"_s, project.id);
    return project;
}

Project ShellTest::stored(const QString &id) const
{
    // On no match a failure is recorded and a default Project is returned, so the caller's checks
    // still run.
    for (const Project &project : ProjectStore(database()).projects(true))
        if (project.id == id)
            return project;
    ADD_FAILURE() << "no stored project " << id.toStdString();
    return {};
}

QStringList ShellTest::auditEvents() const
{
    QStringList events;
    sqlite3 *db = nullptr;
    // A handle can be given even when opening fails, so it is closed on that path as well.
    if (sqlite3_open_v2(database().toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        ADD_FAILURE() << "cannot open the database";
        return events;
    }
    sqlite3_stmt *statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT event FROM audit ORDER BY id", -1, &statement, nullptr);
    while (sqlite3_step(statement) == SQLITE_ROW)
        events << QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(statement, 0)));
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return events;
}

void ShellTest::refuseProjectUpdates() const
{
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(database().toUtf8().constData(), &db), SQLITE_OK);
    // The store may be writing on its own thread; wait for it as any second writer would.
    sqlite3_busy_timeout(db, 10000);
    // The trigger aborts every UPDATE on the project table; inserts and deletes still succeed.
    ASSERT_EQ(
        sqlite3_exec(db, "CREATE TRIGGER refuse BEFORE UPDATE ON project BEGIN SELECT RAISE(ABORT, 'refused'); END;",
            nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(db);
}

void ShellTest::waitForStartUpWork()
{
    // The read-back saves once it has read the project's files, which every fixture here makes.
    ASSERT_TRUE(QTest::qWaitFor(
        [this] { return !model().classifyingScreenshots() && auditEvents().contains(u"finder_tags_read"_s); },
        kEventWaitMs))
        << auditEvents().join(u' ').toStdString();
}

void ShellTest::type(int key, Qt::KeyboardModifiers modifiers, QWidget *to)
{
    // A closed dialog may leave no window active on the offscreen platform; a user would be typing into the
    // window again.
    if (!to && !QApplication::activeModalWidget() && !m_app->window()->isActiveWindow()) {
        m_app->window()->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(m_app->window()));
    }
    // The target is the one given, else the focus widget, else the main window.
    QWidget *target = to ? to : QApplication::focusWidget();
    if (!target)
        target = m_app->window();
    QTest::keyClick(target, static_cast<Qt::Key>(key), modifiers);
    QCoreApplication::processEvents();
}

} // namespace Talvex::Test
