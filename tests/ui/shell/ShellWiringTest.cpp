// The shell driving the model's long operations: files dropped on the window, the Delete key's trash request,
// Finder colour keys, group suggestions, and Finder tags read back when the application comes to the front.
#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QTest>
#include <QTimer>

#include "ShellTestSupport.h"
#include "shell/WorkspaceView.h"

using namespace Qt::StringLiterals;

namespace Talvex::Test
{
namespace
{

class ShellWiringTest : public ShellTest
{
protected:
    void SetUp() override
    {
        QSettings finder(u"ZandrelTalvex"_s, u"VorniqTalvex"_s);
        finder.remove(u"FavoriteTagNames"_s);
        finder.sync();
    }

    // The work waited for runs ExifTool (a rating written, an import read), a few seconds on a loaded two-core
    // machine; a minute only bounds a wait that would otherwise never end.
    template <typename Done> bool waitFor(Done done, int ms = 60000)
    {
        QElapsedTimer clock;
        clock.start();
        while (!done()) {
            if (clock.elapsed() > ms)
                return false;
            QTest::qWait(20);
        }
        return true;
    }

    bool idle() { return !model().busy() && !model().groupingBusy(); }

    // Drops the URLs on the window as a file manager would; true when the drop was taken.
    bool drop(const QList<QUrl> &urls)
    {
        QMimeData data;
        data.setUrls(urls);
        WorkspaceView &workspace = *app().workspace();
        QDragEnterEvent enter(QPoint(600, 400), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&workspace, &enter);
        QDropEvent dropped(QPointF(600, 400), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&workspace, &dropped);
        return dropped.isAccepted();
    }
};

TEST_F(ShellWiringTest, DroppedFilesAreImportedInOneCallInTheirOrderAndNeverWhileBusy)
{
    startApp();
    const QStringList names { u"c.jpg"_s, u"a.jpg"_s, u"b.jpg"_s };
    QList<QUrl> urls;
    for (const QString &name : names) {
        writeJpeg(path(u"drop/"_s + name));
        urls << QUrl::fromLocalFile(path(u"drop/"_s + name));
    }
    // A web address among them is left out; the files still go.
    ASSERT_TRUE(drop(urls + QList<QUrl> { QUrl(u"https://example.com/d.jpg"_s) }));
    ASSERT_TRUE(waitFor([this] { return idle() && model().project(); }));
    ASSERT_TRUE(model().project());
    QStringList imported;
    for (const Asset &asset : model().project()->assets)
        imported << QFileInfo(asset.path).fileName();
    imported.sort();
    EXPECT_EQ(imported, (QStringList { u"a.jpg"_s, u"b.jpg"_s, u"c.jpg"_s }));
    EXPECT_EQ(auditEvents().count(u"import"_s), 1);
    EXPECT_EQ(model().page(), WorkspacePage::Workbench);

    // The order reaches the model: two folders dropped name the work after the first of them.
    writeJpeg(path(u"晚宴/1.jpg"_s));
    writeJpeg(path(u"外景/2.jpg"_s));
    ASSERT_TRUE(drop({ QUrl::fromLocalFile(path(u"晚宴"_s)), QUrl::fromLocalFile(path(u"外景"_s)) }));
    ASSERT_TRUE(waitFor([this] { return idle() && model().project() && model().project()->name == u"晚宴"_s; }));

    // While the model is busy nothing is imported, and the alert says so.
    const qsizetype imports = auditEvents().count(u"import"_s);
    model().setBusy(true);
    writeJpeg(path(u"late/x.jpg"_s));
    EXPECT_FALSE(drop({ QUrl::fromLocalFile(path(u"late/x.jpg"_s)) }));
    model().setBusy(false);
    QTest::qWait(200);
    EXPECT_EQ(auditEvents().count(u"import"_s), imports);
    ASSERT_NE(app().workspace()->errorAlert(), nullptr);
    EXPECT_EQ(app().workspace()->errorAlert()->text(), u"素材任务仍在运行，拖入的文件未导入；请完成后重新拖入。"_s);
}

TEST_F(ShellWiringTest, AWriteBackWorkerHoldingTheModelNeverMakesAnImportVanish)
{
    const Project project = seedProject(2);
    App &shell = startApp();
    writeJpeg(path(u"more/1.jpg"_s));
    writeJpeg(path(u"more/2.jpg"_s));

    // Files dropped while the rating worker writes: refused, visibly.
    model().rateSelected(3);
    ASSERT_TRUE(model().busy());
    EXPECT_FALSE(drop({ QUrl::fromLocalFile(path(u"more"_s)) }));
    ASSERT_NE(shell.workspace()->errorAlert(), nullptr);
    EXPECT_EQ(shell.workspace()->errorAlert()->text(), u"素材任务仍在运行，拖入的文件未导入；请完成后重新拖入。"_s);
    ASSERT_TRUE(waitFor([this] { return idle(); }));
    EXPECT_EQ(auditEvents().count(u"import"_s), 1);
    model().setError(std::nullopt);
    QCoreApplication::processEvents();

    // Chosen in the panel while the worker took the model: imported once the worker is done.
    bool workerTookTheModel = false;
    QTimer chooser;
    QObject::connect(&chooser, &QTimer::timeout, [&] {
        ImportPanel *panel = nullptr;
        for (QWidget *top : QApplication::topLevelWidgets())
            if (auto *candidate = dynamic_cast<ImportPanel *>(top); candidate && candidate->isVisible())
                panel = candidate;
        if (!panel)
            return;
        chooser.stop();
        model().rateSelected(5);
        workerTookTheModel = model().busy() && model().ratingWorkerRunning();
        auto *name = panel->findChild<QLineEdit *>(u"fileNameEdit"_s);
        if (name) {
            name->setText(path(u"more/1.jpg"_s));
            panel->accept();
        }
        if (panel->isVisible()) {
            ADD_FAILURE() << "the panel did not take the chosen file";
            panel->reject();
        }
    });
    chooser.start(50);
    ASSERT_FALSE(model().busy());
    model().chooseImport(AppModel::ImportKind::Files, true);
    chooser.stop();
    EXPECT_TRUE(workerTookTheModel);
    ASSERT_TRUE(waitFor([this] { return idle() && model().project()->assets.size() == 3u; }));
    EXPECT_EQ(model().project()->id, project.id);
    EXPECT_EQ(model().project()->assets.back().path, path(u"more/1.jpg"_s));
    EXPECT_FALSE(model().error().has_value()) << model().error().value_or(QString()).toStdString();
}

TEST_F(ShellWiringTest, DeleteOnTheWorkbenchAsksToTrashTheCurrentPhotoAndLeavesTheFileAlone)
{
    const Project project = seedProject(2);
    App &shell = startApp();

    // Typing in a field or another page: no request.
    auto *field = new QLineEdit(u"ab"_s, shell.workspace()->currentPage());
    field->show();
    field->setFocus();
    QCoreApplication::processEvents();
    type(Qt::Key_Backspace, Qt::NoModifier, field);
    EXPECT_EQ(field->text(), u"a"_s);
    delete field;
    model().setPage(WorkspacePage::Settings);
    type(Qt::Key_Backspace);
    QTest::qWait(100);
    EXPECT_FALSE(model().pendingTrash());

    model().setPage(WorkspacePage::Workbench);
    shell.window()->setFocus();
    type(Qt::Key_Backspace);
    ASSERT_TRUE(waitFor([this] { return idle() && model().pendingTrash(); }));
    ASSERT_EQ(model().pendingTrash()->items.size(), 1u);
    EXPECT_EQ(model().pendingTrash()->items[0].asset.id, project.assets[0].id);
    EXPECT_TRUE(QFileInfo::exists(project.assets[0].path));
    EXPECT_FALSE(stored(project.id).assets[0].trashedAt);
}

TEST_F(ShellWiringTest, ColourKeysToggleTheSlotColour)
{
    const Project project = seedProject(2);
    App &shell = startApp();
    ASSERT_NE(shell.action(u"color1"_s), nullptr);
    EXPECT_TRUE(shell.action(u"color1"_s)->isEnabled());
    EXPECT_EQ(shell.action(u"color1"_s)->text(), u"红色"_s);

    type(Qt::Key_1, Qt::AltModifier);
    EXPECT_EQ(stored(project.id).assets[0].annotation.color, ColorLabel::Red);
    type(Qt::Key_5, Qt::AltModifier | Qt::KeypadModifier);
    EXPECT_EQ(stored(project.id).assets[0].annotation.color, ColorLabel::Blue);
    // The same colour again takes it off.
    type(Qt::Key_5, Qt::AltModifier);
    EXPECT_EQ(stored(project.id).assets[0].annotation.color, ColorLabel::None);
    ASSERT_TRUE(waitFor([this] { return idle(); }));
}

TEST_F(ShellWiringTest, GroupSuggestionsAreRebuiltAndDissolvedFromTheSidebar)
{
    Project project = seedProject(3);
    PhotoGroup manual;
    manual.id = u"manual-1"_s;
    manual.kind = PhotoGroupKind::Manual;
    manual.title = u"手工组 1"_s;
    manual.assetIDs = { project.assets[0].id, project.assets[1].id };
    project.photoGroups = { manual };
    ProjectStore(database()).save(project, u"import"_s);
    App &shell = startApp();
    WorkspaceView &workspace = *shell.workspace();

    QCoreApplication::processEvents();
    auto *refresh = workspace.findChild<QWidget *>(u"rebuildGroups"_s);
    ASSERT_NE(refresh, nullptr);
    ASSERT_TRUE(refresh->isEnabled());
    QTest::mouseClick(refresh, Qt::LeftButton);
    ASSERT_TRUE(waitFor([this] { return idle() && auditEvents().contains(u"photo_group_suggestions"_s); }));

    model().setDisplayedGroupKind(PhotoGroupKind::Manual);
    QWidget *row = nullptr;
    ASSERT_TRUE(waitFor(
        [&] {
            for (QWidget *candidate : workspace.findChildren<QWidget *>(u"group"_s))
                if (candidate->isVisibleTo(&workspace))
                    row = candidate;
            return row != nullptr;
        },
        2000));
    EXPECT_EQ(row->contextMenuPolicy(), Qt::ActionsContextMenu);
    ASSERT_EQ(row->actions().size(), 1);
    EXPECT_EQ(row->actions()[0]->text(), u"拆分此组"_s);
    row->actions()[0]->trigger();
    for (const PhotoGroup &group : stored(project.id).photoGroups.value_or(std::vector<PhotoGroup> {}))
        EXPECT_NE(group.id, u"manual-1"_s);
    EXPECT_TRUE(waitFor([&] { return workspace.findChild<QWidget *>(u"noGroups"_s) != nullptr; }, 2000));
}

TEST_F(ShellWiringTest, ComingToTheFrontReadsTheFinderFavouritesAgain)
{
    seedProject(1);
    App &shell = startApp();
    ASSERT_NE(shell.action(u"color3"_s), nullptr);
    // The page's start-up read-back reads the favourites too: it ends before they change.
    waitForStartUpWork();
    ASSERT_NE(shell.action(u"color3"_s), nullptr);
    QSettings finder(u"ZandrelTalvex"_s, u"VorniqTalvex"_s);
    finder.setValue(u"FavoriteTagNames"_s, QStringList { u"Blue"_s, u"项目"_s });
    finder.sync();
    // A short focus gap (a dialog closing) is not a return to the front.
    Q_EMIT qApp->applicationStateChanged(Qt::ApplicationInactive);
    Q_EMIT qApp->applicationStateChanged(Qt::ApplicationActive);
    QTest::qWait(300);
    ASSERT_NE(shell.action(u"color3"_s), nullptr);
    Q_EMIT qApp->applicationStateChanged(Qt::ApplicationInactive);
    QTest::qWait(WorkspaceView::kBackgroundMs + 50);
    Q_EMIT qApp->applicationStateChanged(Qt::ApplicationActive);
    ASSERT_TRUE(waitFor([&] { return shell.action(u"color3"_s) == nullptr; }, 3000));
    ASSERT_NE(shell.action(u"color1"_s), nullptr);
    EXPECT_EQ(shell.action(u"color1"_s)->text(), u"蓝色"_s);
    EXPECT_EQ(shell.action(u"color2"_s), nullptr);
    ASSERT_TRUE(waitFor([this] { return idle(); }));
}

} // namespace
} // namespace Talvex::Test
