// Writes pictures of the projects, settings and help pages and of the two trash sheets, light and dark, at the
// smallest content size, into the folder named by TALVEX_GRAB_DIR. Skips when that is not set.
#include <QDir>
#include <QMenuBar>
#include <QTest>

#include "ShellTestSupport.h"
#include "pages/TrashConfirmationView.h"
#include "shell/App.h"
#include "shell/WorkspaceView.h"

using namespace Qt::StringLiterals;

namespace Talvex::Test
{
namespace
{

class PagesGallery : public ShellTest
{
};

TEST_F(PagesGallery, WritesPageAndSheetGrabsWhenAsked)
{
    const QString folder = qEnvironmentVariable("TALVEX_GRAB_DIR");
    if (folder.isEmpty())
        GTEST_SKIP() << "set TALVEX_GRAB_DIR to write the pictures";
    QDir().mkpath(folder);

    seedProject(3, u"2025 秋季 · 外景 <备份>"_s, u"Autumn"_s);
    Project project = seedProject(12, u"2026-11 青岛婚礼 · 外景 & 晚宴"_s, u"Shoot/青岛外景"_s);
    project.roots.append(path(u"Shoot/晚宴现场"_s));
    project.assets[2].trashedAt = 800000000.0;
    project.assets[2].trashPath = path(u"Shoot/青岛外景/.VorniqTalvexTrash/x/IMG_0003.jpg"_s);
    ProjectStore(database()).save(project, u"import"_s);
    App &shell = startApp();
    model().setPendingRatingCount(2);
    model().setRatingWriteStatus(u"有 2 件星级待写入，可在偏好中重试"_s);

    for (const QString &appearance : { u"light"_s, u"dark"_s }) {
        shell.appearance().setValue(appearance);
        // The height adds the menu bar's height, so the area under the menu bar is 1180 by 760,
        // the smallest content size named in the header.
        shell.window()->resize(1180, 760 + shell.window()->menuBar()->height());
        for (const WorkspacePage page :
            { WorkspacePage::Projects, WorkspacePage::Settings, WorkspacePage::Help, WorkspacePage::Delivery }) {
            model().setPage(page);
            // The short wait lets the page lay itself out and paint before the window is grabbed;
            // the names come out as page-<raw page value>-light.png and so on.
            QTest::qWait(80);
            EXPECT_TRUE(shell.window()->grab().save(
                QDir(folder).filePath(u"page-%1-%2.png"_s.arg(rawValue(page), appearance))));
        }
        // Trashing assets 0 and 1 makes the workspace show its trash sheet; qWaitFor polls for up
        // to 3000 ms, and the ASSERT ends the test if no sheet appears.
        model().requestTrash({ project.assets[0], project.assets[1] });
        ASSERT_TRUE(QTest::qWaitFor([&] { return shell.workspace()->trashSheet() != nullptr; }, 3000));
        QTest::qWait(80);
        EXPECT_TRUE(shell.workspace()->trashSheet()->grab().save(
            QDir(folder).filePath(u"sheet-trash-"_s + appearance + u".png"_s)));
        // The pending trash is cleared before recovery is asked for, and the same is done with
        // recovery at the end, so each pass of the loop starts with no sheet requested.
        model().setPendingTrash(std::nullopt);
        QTest::qWait(50);
        model().setShowTrashRecovery(true);
        ASSERT_TRUE(QTest::qWaitFor([&] { return shell.workspace()->recoverySheet() != nullptr; }, 3000));
        QTest::qWait(80);
        EXPECT_TRUE(shell.workspace()->recoverySheet()->grab().save(
            QDir(folder).filePath(u"sheet-recovery-"_s + appearance + u".png"_s)));
        model().setShowTrashRecovery(false);
        QTest::qWait(50);
    }
    // The pending rating count set before the loop is put back to zero.
    model().setPendingRatingCount(0);
}

} // namespace
} // namespace Talvex::Test
