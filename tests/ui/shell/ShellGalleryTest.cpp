// Writes pictures of the whole window, light and dark, at the default and the smallest content size, with
// and without the sidebar, into the folder named by TALVEX_GRAB_DIR, so a person can look at them. Skips when
// that is not set.
#include <QDir>
#include <QMenuBar>
#include <QTest>

#include "ShellTestSupport.h"
#include "shell/WorkspaceView.h"

using namespace Qt::StringLiterals;

namespace Talvex::Test
{
namespace
{

class ShellGallery : public ShellTest
{
};

TEST_F(ShellGallery, WritesWindowGrabsWhenAsked)
{
    const QString folder = qEnvironmentVariable("TALVEX_GRAB_DIR");
    if (folder.isEmpty())
        GTEST_SKIP() << "set TALVEX_GRAB_DIR to write the pictures";
    // Creates any missing parent folders; a folder that already exists is accepted.
    QDir().mkpath(folder);

    // Twelve assets with mixed statuses, a three-photo burst, and an extra root not created
    // through path(), which give the sidebar something to show.
    Project project = seedProject(12, u"2026-11 青岛婚礼 · 外景 & 晚宴"_s, u"Shoot/青岛外景"_s);
    project.roots.append(path(u"Shoot/晚宴现场"_s));
    project.roots.append(u"/media/离线移动硬盘/备份"_s);
    const ReviewStatus statuses[]
        = { ReviewStatus::Pick, ReviewStatus::Keep, ReviewStatus::Keep, ReviewStatus::Review, ReviewStatus::Reject };
    for (std::size_t index = 0; index < std::size(statuses); ++index)
        project.assets[index].annotation.status = statuses[index];
    PhotoGroup burst;
    burst.id = u"burst"_s;
    burst.kind = PhotoGroupKind::Burst;
    burst.title = u"IMG_0001 起 3 张"_s;
    burst.assetIDs = { project.assets[0].id, project.assets[1].id, project.assets[2].id };
    project.photoGroups = { burst };
    // Saved before startApp so the shell opens on this project.
    ProjectStore(database()).save(project, u"import"_s);
    App &shell = startApp();
    model().setMessage(u"已加入 12 件素材；跳过 0 件已索引文件。"_s);

    for (const QString &appearance : { u"light"_s, u"dark"_s }) {
        shell.appearance().setValue(appearance);
        // Two sizes times sidebar on and off gives four grabs per appearance. Without the sidebar,
        // the settings page is shown instead.
        for (const QSize &content : { QSize(1440, 920), QSize(1180, 760) }) {
            for (const bool sidebar : { true, false }) {
                model().setShowSidebar(sidebar);
                model().setPage(sidebar ? WorkspacePage::Workbench : WorkspacePage::Settings);
                // The menu bar's height is added so that the workspace itself gets exactly the
                // content size, which the next check confirms.
                shell.window()->resize(content.width(), content.height() + shell.window()->menuBar()->height());
                QTest::qWait(50);
                EXPECT_EQ(shell.workspace()->size(), content);
                // For example, "window-dark-1180x760-nosidebar.png".
                const QString name = u"window-%1-%2x%3%4.png"_s.arg(appearance)
                                         .arg(content.width())
                                         .arg(content.height())
                                         .arg(sidebar ? QString() : u"-nosidebar"_s);
                EXPECT_TRUE(shell.window()->grab().save(QDir(folder).filePath(name)));
            }
        }
        // An error is set so the alert appears, then the alert is grabbed on its own and cleared
        // before the next appearance.
        model().setError(u"保存失败：数据库不可用，标注尚未保存。请先处理存储错误。"_s);
        QTest::qWait(50);
        ASSERT_NE(shell.workspace()->errorAlert(), nullptr);
        EXPECT_TRUE(
            shell.workspace()->errorAlert()->grab().save(QDir(folder).filePath(u"alert-"_s + appearance + u".png"_s)));
        model().setError(std::nullopt);
    }
}

} // namespace
} // namespace Talvex::Test
