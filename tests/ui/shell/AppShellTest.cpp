// The application as a user meets it: the menu bar and its keys, quitting, a second start.
#include <cerrno>
#include <cstring>
#include <functional>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QLocalServer>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ShellTestSupport.h"
#include "shell/WorkspaceView.h"

using namespace Qt::StringLiterals;

namespace Talvex::Test
{
namespace
{

// One menu as the user reads it: "title<TAB>keys" per item, "-" for a separator, "title >" for a submenu.
QStringList menuLines(const QMenu *menu)
{
    QStringList lines;
    for (const QAction *action : menu->actions()) {
        if (action->isSeparator()) {
            lines << u"-"_s;
            continue;
        }
        if (action->menu()) {
            lines << action->text() + u" >"_s;
            continue;
        }
        QStringList keys;
        for (const QKeySequence &key : action->shortcuts())
            keys << key.toString(QKeySequence::PortableText);
        lines << action->text() + u"\t"_s + keys.join(u" | "_s);
    }
    return lines;
}

QString joined(const QStringList &lines) { return lines.join(u"\n"_s); }

// The alert showing the model's error, once the window has had a moment to show it.
QMessageBox *shownAlert(App &app)
{
    QCoreApplication::processEvents();
    QMessageBox *alert = app.workspace()->errorAlert();
    return alert && alert->isVisible() ? alert : nullptr;
}

// While it lives, answers the refusal that a start shows when another instance holds the support folder and does not
// answer (the refusal waits for a click), and keeps what it said.
class RefusalAnswerer
{
public:
    RefusalAnswerer()
    {
        QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [this] {
            for (QWidget *widget : QApplication::topLevelWidgets())
                if (auto *box = qobject_cast<QMessageBox *>(widget);
                    box && box->objectName() == u"instanceRefusal"_s && box->isVisible()) {
                    m_shown = box->text();
                    box->buttons().front()->click();
                }
        });
        m_timer.start(10);
    }

    /// The text of the last refusal answered; empty when none showed.
    QString shown() const { return m_shown; }

private:
    QTimer m_timer;
    QString m_shown;
};

class AppShellTest : public ShellTest
{
protected:
    void SetUp() override
    {
        QSettings finder(u"ZandrelTalvex"_s, u"VorniqTalvex"_s);
        finder.remove(u"FavoriteTagNames"_s);
        finder.sync();
    }

    Asset storedAsset(const Project &project, int index) { return stored(project.id).assets.at(index); }
};

TEST_F(AppShellTest, MenuTreeFollowsTheCommandTables)
{
    // Favourites red, orange, a tag that is no colour, then yellow: the third key stays unassigned.
    QSettings finder(u"ZandrelTalvex"_s, u"VorniqTalvex"_s);
    finder.setValue(u"FavoriteTagNames"_s, QStringList { u"红色"_s, u"Orange"_s, u"工作"_s, u"黄色"_s });
    finder.sync();
    App &shell = startApp();
    EXPECT_EQ(shell.window()->windowTitle(), u"澄拣"_s);
    // The content opens at 1440 × 920 and cannot be made smaller than 1180 × 760.
    EXPECT_EQ(shell.workspace()->size(), QSize(1440, 920));
    EXPECT_EQ(shell.workspace()->minimumSize(), QSize(1180, 760));

    QStringList titles;
    for (const QAction *menu : shell.window()->menuBar()->actions())
        titles << menu->text();
    EXPECT_EQ(titles, (QStringList { u"文件"_s, u"编辑"_s, u"显示"_s, u"Talvex"_s, u"帮助"_s }));

    const QList<QAction *> menus = shell.window()->menuBar()->actions();
    EXPECT_EQ(joined(menuLines(menus[0]->menu())),
        joined({ u"导入素材…\tCtrl+O"_s, u"追加素材到目前工作…\tCtrl+Shift+O"_s, u"-"_s, u"退出\tCtrl+Q"_s }));
    EXPECT_EQ(joined(menuLines(menus[1]->menu())),
        joined({ u"撤销标注\tCtrl+Z"_s, u"重做标注\tCtrl+Shift+Z"_s, u"-"_s, u"外观与偏好…\tCtrl+,"_s }));
    EXPECT_EQ(joined(menuLines(menus[2]->menu())),
        joined({ u"甄选工作台\tCtrl+1"_s, u"智能批量命名\tCtrl+2"_s, u"为编辑准备\tCtrl+3"_s,
            u"显示 / 隐藏左栏\tCtrl+Alt+S"_s, u"显示 / 隐藏信息栏\tCtrl+I"_s }));
    EXPECT_EQ(joined(menuLines(menus[3]->menu())),
        joined({ u"图片全屏预览\tCtrl+Return | Ctrl+Enter | Ctrl+Num+Enter"_s, u"-"_s, u"上一件\tLeft"_s,
            u"下一件\tRight"_s, u"-"_s, u"0 星\t0 | Num+0"_s, u"1 星\t1 | Num+1"_s, u"2 星\t2 | Num+2"_s,
            u"3 星\t3 | Num+3"_s, u"4 星\t4 | Num+4"_s, u"5 星\t5 | Num+5"_s, u"-"_s, u"Finder 颜色标签 >"_s, u"-"_s,
            u"精选\tP"_s, u"保留\tK"_s, u"待复核\tU"_s, u"待淘汰（仅标记）\tX"_s }));
    EXPECT_EQ(joined(menuLines(shell.finderColorMenu())),
        joined({ u"红色\tAlt+1 | Alt+Num+1"_s, u"橙色\tAlt+2 | Alt+Num+2"_s, u"黄色\tAlt+4 | Alt+Num+4"_s, u"-"_s,
            u"移除全部 Finder 标签\tAlt+0 | Alt+Num+0"_s }));
    EXPECT_EQ(joined(menuLines(menus[4]->menu())), joined({ u"Vorniq Talvex 使用帮助\t"_s }));

    // Every command is also the window's, so its key works while the menu bar is out of reach.
    for (const QAction *menu : menus)
        for (QAction *action : menu->menu()->actions())
            if (!action->isSeparator() && !action->menu()) {
                EXPECT_TRUE(shell.window()->actions().contains(action)) << action->objectName().toStdString();
            }
}

TEST_F(AppShellTest, DigitKeysRateOnlyZeroToFiveAndNeverInsideATextField)
{
    const Project project = seedProject(3);
    startApp();

    type(Qt::Key_3);
    EXPECT_EQ(storedAsset(project, 0).annotation.rating, 3);
    type(Qt::Key_7);
    EXPECT_EQ(storedAsset(project, 0).annotation.rating, 3);
    // The numeric pad rates as well.
    type(Qt::Key_5, Qt::KeypadModifier);
    EXPECT_EQ(storedAsset(project, 0).annotation.rating, 5);

    // Typing into a text field of the window types; no command acts.
    auto *field = new QLineEdit(app().workspace()->currentPage());
    field->show();
    field->setFocus();
    QCoreApplication::processEvents();
    ASSERT_EQ(QApplication::focusWidget(), field);
    for (const int key : { Qt::Key_3, Qt::Key_P, Qt::Key_X, Qt::Key_Right })
        type(key, Qt::NoModifier, field);
    EXPECT_EQ(field->text(), u"3px"_s);
    EXPECT_EQ(storedAsset(project, 0).annotation.rating, 5);
    EXPECT_EQ(storedAsset(project, 0).annotation.status, ReviewStatus::Unreviewed);
    EXPECT_EQ(model().project()->selectedID, project.assets[0].id);
    delete field;
}

TEST_F(AppShellTest, StatusNavigationUndoAndRedoKeys)
{
    const Project project = seedProject(3);
    App &shell = startApp();
    EXPECT_FALSE(shell.action(u"undo"_s)->isEnabled());
    EXPECT_FALSE(shell.action(u"redo"_s)->isEnabled());

    const struct {
        Qt::Key key;
        ReviewStatus status;
    } statuses[] = { { Qt::Key_P, ReviewStatus::Pick }, { Qt::Key_K, ReviewStatus::Keep },
        { Qt::Key_U, ReviewStatus::Review }, { Qt::Key_X, ReviewStatus::Reject } };
    for (const auto &entry : statuses) {
        SCOPED_TRACE(title(entry.status).toStdString());
        type(entry.key);
        EXPECT_EQ(storedAsset(project, 0).annotation.status, entry.status);
    }
    EXPECT_TRUE(shell.action(u"undo"_s)->isEnabled());
    type(Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(storedAsset(project, 0).annotation.status, ReviewStatus::Review);
    EXPECT_TRUE(shell.action(u"redo"_s)->isEnabled());
    type(Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(storedAsset(project, 0).annotation.status, ReviewStatus::Reject);

    type(Qt::Key_Right);
    EXPECT_EQ(model().project()->selectedID, project.assets[1].id);
    type(Qt::Key_Right);
    type(Qt::Key_Right);
    EXPECT_EQ(model().project()->selectedID, project.assets[2].id);
    type(Qt::Key_Left);
    EXPECT_EQ(model().project()->selectedID, project.assets[1].id);
}

TEST_F(AppShellTest, ColourKeysFollowTheFavouriteSlots)
{
    QSettings finder(u"ZandrelTalvex"_s, u"VorniqTalvex"_s);
    finder.setValue(u"FavoriteTagNames"_s, QStringList { u"红色"_s, u"Orange"_s, u"工作"_s, u"黄色"_s });
    finder.sync();
    const Project project = seedProject(2);
    App &shell = startApp();
    EXPECT_EQ(shell.action(u"color3"_s), nullptr);
    ASSERT_NE(shell.action(u"color4"_s), nullptr);

    model().setSelectedColor(ColorLabel::Green, false);
    ASSERT_EQ(storedAsset(project, 0).annotation.color, ColorLabel::Green);
    // The gap's key does nothing; Alt+0 clears the colour.
    type(Qt::Key_3, Qt::AltModifier);
    EXPECT_EQ(storedAsset(project, 0).annotation.color, ColorLabel::Green);
    type(Qt::Key_0, Qt::AltModifier);
    EXPECT_EQ(storedAsset(project, 0).annotation.color, ColorLabel::None);
}

TEST_F(AppShellTest, PageAndPanelKeys)
{
    seedProject(1);
    App &shell = startApp();
    const struct {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        WorkspacePage page;
    } cases[] = {
        { Qt::Key_2, Qt::ControlModifier, WorkspacePage::Naming },
        { Qt::Key_3, Qt::ControlModifier, WorkspacePage::Delivery },
        { Qt::Key_Comma, Qt::ControlModifier, WorkspacePage::Settings },
        { Qt::Key_1, Qt::ControlModifier, WorkspacePage::Workbench },
    };
    for (const auto &entry : cases) {
        SCOPED_TRACE(rawValue(entry.page).toStdString());
        type(entry.key, entry.modifiers);
        EXPECT_EQ(model().page(), entry.page);
        EXPECT_EQ(shell.workspace()->currentPage()->objectName(), u"page-"_s + rawValue(entry.page));
    }
    shell.action(u"help"_s)->trigger();
    EXPECT_EQ(model().page(), WorkspacePage::Help);

    type(Qt::Key_I, Qt::ControlModifier);
    EXPECT_FALSE(model().showInspector());
    type(Qt::Key_S, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_FALSE(model().showSidebar());
    EXPECT_FALSE(shell.workspace()->findChild<QWidget *>(u"sidebar"_s)->isVisibleTo(shell.workspace()));

    // The sidebar stays hidden after a restart; the inspector comes back.
    settings().sync();
    startApp();
    EXPECT_FALSE(model().showSidebar());
    EXPECT_TRUE(model().showInspector());
    EXPECT_FALSE(app().workspace()->findChild<QWidget *>(u"sidebar"_s)->isVisibleTo(app().workspace()));
}

TEST_F(AppShellTest, PhotoReviewKeyOnReturnAndEnter)
{
    seedProject(2);
    App &shell = startApp();
    QWidget *header = shell.workspace()->findChild<QWidget *>(u"header"_s);
    for (const auto &[key, modifiers] : { std::pair { Qt::Key_Return, Qt::KeyboardModifiers(Qt::ControlModifier) },
             std::pair { Qt::Key_Enter, Qt::KeyboardModifiers(Qt::ControlModifier | Qt::KeypadModifier) } }) {
        type(key, modifiers);
        EXPECT_TRUE(model().photoFullscreen());
        EXPECT_FALSE(header->isVisible());
        EXPECT_EQ(shell.workspace()->currentPage(), nullptr);
        // The keys of the commands still work in the review.
        type(Qt::Key_Right);
        EXPECT_EQ(model().project()->selectedID, model().project()->assets[1].id);
        type(Qt::Key_Left);
        // A refused quit is shown over the review as well.
        model().setBusy(true);
        type(Qt::Key_Q, Qt::ControlModifier);
        QMessageBox *alert = shownAlert(shell);
        ASSERT_NE(alert, nullptr);
        EXPECT_EQ(alert->text(), u"素材任务仍在运行，请完成后退出。"_s);
        alert->buttons().front()->click();
        model().setBusy(false);
        type(key, modifiers);
        EXPECT_FALSE(model().photoFullscreen());
        EXPECT_TRUE(header->isVisible());
    }
}

TEST_F(AppShellTest, ImportCommandsAreOffWhileBusyButAnnotationGoesOn)
{
    const Project project = seedProject(2);
    App &shell = startApp();
    model().setBusy(true);
    QCoreApplication::processEvents();
    EXPECT_FALSE(shell.action(u"import"_s)->isEnabled());
    EXPECT_FALSE(shell.action(u"append"_s)->isEnabled());
    EXPECT_FALSE(shell.workspace()->findChild<QPushButton *>(u"importButton"_s)->isEnabled());
    type(Qt::Key_O, Qt::ControlModifier);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    type(Qt::Key_4);
    EXPECT_EQ(storedAsset(project, 0).annotation.rating, 4);
    model().setBusy(false);
    // The rating just given is written into the file in the background, and that write holds the model busy for a
    // moment too; the commands come back once nothing holds it.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !model().busy() && shell.action(u"import"_s)->isEnabled(); }, 10000));
}

TEST_F(AppShellTest, QuitIsRefusedWhileBusyAndSavesCloseWhenIdle)
{
    seedProject(1);
    App &shell = startApp();
    QSignalSpy quits(&shell, &App::quitAccepted);

    model().setBusy(true);
    type(Qt::Key_Q, Qt::ControlModifier);
    QMessageBox *alert = shownAlert(shell);
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->windowTitle(), u"需要处理"_s);
    EXPECT_EQ(alert->text(), u"素材任务仍在运行，请完成后退出。"_s);
    EXPECT_EQ(quits.count(), 0);
    // Closing the window is the same request.
    alert->buttons().front()->click();
    QCoreApplication::processEvents();
    EXPECT_EQ(model().error(), std::nullopt);
    shell.window()->close();
    QCoreApplication::processEvents();
    EXPECT_TRUE(shell.window()->isVisible());
    EXPECT_EQ(model().error(), u"素材任务仍在运行，请完成后退出。"_s);
    EXPECT_FALSE(auditEvents().contains(u"close"_s));
    model().setError(std::nullopt);

    model().setBusy(false);
    shell.window()->close();
    EXPECT_EQ(quits.count(), 1);
    EXPECT_EQ(auditEvents().last(), u"close"_s);
}

TEST_F(AppShellTest, AFailedClosingSaveRefusesOnceThenTheSecondRequestQuits)
{
    const Project project = seedProject(1);
    App &shell = startApp();
    QSignalSpy quits(&shell, &App::quitAccepted);
    // The page's start-up work ends first: its tag read-back saving into the refusing database would open a second
    // alert just after the test closed the first.
    waitForStartUpWork();
    refuseProjectUpdates();
    // An edit whose save fails lives only in memory.
    model().editProject([](Project &edited) { edited.name = u"新名字"_s; });
    EXPECT_FALSE(model().save(u"rename_project"_s));
    model().setError(std::nullopt);

    type(Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits.count(), 0);
    QMessageBox *alert = shownAlert(shell);
    ASSERT_NE(alert, nullptr);
    EXPECT_TRUE(alert->text().startsWith(u"保存失败："_s)) << alert->text().toStdString();
    alert->buttons().front()->click();
    // The alert is gone before the second request, also on a machine slow to close it.
    ASSERT_TRUE(QTest::qWaitFor([&shell] { return shownAlert(shell) == nullptr; }));
    EXPECT_FALSE(model().busy());
    EXPECT_EQ(model().error(), std::nullopt);

    type(Qt::Key_Q, Qt::ControlModifier);
    EXPECT_TRUE(QTest::qWaitFor([&quits] { return quits.count() == 1; }, 5000));
    EXPECT_EQ(stored(project.id).name, project.name);
}

TEST_F(AppShellTest, AnAcceptedQuitEndsTheProcessAtOnceWithEverythingStoredAndGivenBack)
{
    // The quitting process is a fresh run of this test; it works on the folder the first run made.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const QByteArray inherited = qgetenv("TALVEX_QUIT_TEST_FOLDER");
    const QString folder = inherited.isEmpty() ? path(u"quit"_s) : QString::fromLocal8Bit(inherited);
    const QString supportFolder = folder + u"/support"_s;
    const QString settingsFile = folder + u"/settings.ini"_s;
    Project project;
    project.name = u"外景"_s;
    project.assets = { Asset { .path = folder + u"/a.jpg"_s }, Asset { .path = folder + u"/b.jpg"_s } };
    project.selectedID = project.assets[0].id;
    // The quitting run ends at once, fixture and all: its own test folder, unused, goes first.
    if (!inherited.isEmpty())
        QDir(root()).removeRecursively();
    if (inherited.isEmpty()) {
        QDir().mkpath(supportFolder);
        ProjectStore(supportFolder + u"/projects.sqlite"_s).save(project, u"import"_s);
        QSettings(settingsFile, QSettings::IniFormat).setValue(u"lastProject"_s, project.id);
        qputenv("TALVEX_QUIT_TEST_FOLDER", folder.toLocal8Bit());
    }

    EXPECT_EXIT(
        {
            QSettings stored(settingsFile, QSettings::IniFormat);
            App shell(AppOptions { supportFolder, &stored });
            if (shell.start() != App::StartResult::Started)
                std::_Exit(3);
            const QString second = shell.model().project()->assets[1].id;
            QTimer::singleShot(0, &shell, [&shell, second] {
                shell.model().select(second, false);
                shell.requestQuit();
            });
            shell.exitAtOnce(QApplication::exec() + 7);
            std::_Exit(4);
        },
        ::testing::ExitedWithCode(7), "");
    qunsetenv("TALVEX_QUIT_TEST_FOLDER");

    // The closing save, the settings written since the last sync, and nothing left holding the folder.
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open((supportFolder + u"/projects.sqlite"_s).toUtf8().constData(), &db), SQLITE_OK);
    sqlite3_stmt *last = nullptr;
    sqlite3_prepare_v2(db, "SELECT event FROM audit ORDER BY id DESC LIMIT 1", -1, &last, nullptr);
    ASSERT_EQ(sqlite3_step(last), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char *>(sqlite3_column_text(last, 0)), "close");
    sqlite3_finalize(last);
    sqlite3_close(db);
    QSettings written(settingsFile, QSettings::IniFormat);
    EXPECT_EQ(written.value(u"selected-"_s + project.id).toString(), project.assets[1].id);
    EXPECT_FALSE(QFileInfo::exists(supportFolder + u"/VorniqTalvex.lock"_s));
    EXPECT_FALSE(QFileInfo::exists(supportFolder + u"/projects.sqlite-wal"_s));
    EXPECT_FALSE(QFileInfo::exists(QDir::tempPath() + u"/"_s + App::serverName(supportFolder)));
}

TEST_F(AppShellTest, TheAlertFollowsTheErrorLive)
{
    App &shell = startApp();
    model().setError(u"第一个错误 <b>不是粗体</b>"_s);
    QMessageBox *alert = shownAlert(shell);
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->textFormat(), Qt::PlainText);
    EXPECT_EQ(alert->text(), u"第一个错误 <b>不是粗体</b>"_s);
    model().setError(u"更新的错误"_s);
    EXPECT_EQ(shownAlert(shell), alert);
    EXPECT_EQ(alert->text(), u"更新的错误"_s);
    ASSERT_EQ(alert->buttons().size(), 1);
    EXPECT_EQ(alert->buttons().front()->text(), u"知道了"_s);
    // Escape closes it too, and any close clears the error.
    QTest::keyClick(alert, Qt::Key_Escape);
    QCoreApplication::processEvents();
    EXPECT_EQ(model().error(), std::nullopt);
    EXPECT_EQ(shownAlert(shell), nullptr);

    // The error vanishing closes the alert; in the photo review it is shown as well.
    model().setError(u"再一个"_s);
    ASSERT_NE(shownAlert(shell), nullptr);
    model().setError(std::nullopt);
    EXPECT_EQ(shownAlert(shell), nullptr);
}

TEST_F(AppShellTest, ASecondStartRaisesTheRunningWindowOrShowsTheLockError)
{
    App &first = startApp();
    QSignalSpy raised(&first, &App::windowRaised);
    {
        App second(AppOptions { support(), &settings() });
        EXPECT_EQ(second.start(), App::StartResult::RaisedRunningInstance);
        EXPECT_EQ(second.window(), nullptr);
    }
    EXPECT_TRUE(raised.wait(kEventWaitMs));

    // Without the first one's server, the second start says why it stops once it has waited for it.
    QLocalServer *server = first.findChild<QLocalServer *>();
    ASSERT_NE(server, nullptr);
    server->close();
    const RefusalAnswerer answerer;
    App third(AppOptions { support(), &settings(), std::chrono::milliseconds(200) });
    EXPECT_EQ(third.start(), App::StartResult::Refused);
    EXPECT_TRUE(answerer.shown().startsWith(u"澄拣已在使用这个支持文件夹"_s)) << answerer.shown().toStdString();
}

// Two starts a few milliseconds apart: the one that did not get the support folder asks for the running window before
// the other listens, which it does only once its model has started. The later start waits for it and hands over,
// rather than showing a refusal that the other's window then covers.
TEST_F(AppShellTest, ASecondStartBeforeTheFirstListensWaitsForItAndRaisesItsWindow)
{
    App &first = startApp();
    QSignalSpy raised(&first, &App::windowRaised);
    // The first as it is after taking the folder and before listening; it listens at the next turn of the event loop,
    // which comes only once the second start has asked and found nobody.
    QLocalServer *server = first.findChild<QLocalServer *>();
    ASSERT_NE(server, nullptr);
    server->close();
    QTimer::singleShot(0, server, [server, name = App::serverName(support())] { server->listen(name); });
    const RefusalAnswerer answerer;
    App second(AppOptions { support(), &settings() });
    EXPECT_EQ(second.start(), App::StartResult::RaisedRunningInstance);
    EXPECT_EQ(second.window(), nullptr);
    EXPECT_EQ(answerer.shown(), QString());
    EXPECT_TRUE(raised.count() > 0 || raised.wait(kEventWaitMs));
}

// A first start that took the support folder dies before it listens (killed, or crashed while it started), half a
// second into a second start's wait for it. The second start becomes the instance at its first look at the folder
// after the first is gone, without saying that another instance uses the folder; and it answers the start after it.
// Its wait is made longer than any test runs, so that it never runs out: a start that took the folder only at the end
// of its wait would still be waiting at the event limit, when a listener in the first one's place ends the wait.
TEST_F(AppShellTest, ASecondStartWhoseFirstDiesBeforeItListensBecomesTheInstance)
{
    const Project project = seedProject(2);
    settings().sync();
    HeldInChild first([this] {
        // Kept until the child is killed; it never listens.
        auto *preferences = new QSettings(path(u"first.ini"_s), QSettings::IniFormat);
        return !(new AppModel(support(), *preferences))->instanceRefused();
    });
    ASSERT_TRUE(first.holding());
    const RefusalAnswerer answerer;
    App second(AppOptions { support(), &settings(), std::chrono::hours(24) });
    QLocalServer standIn;
    QObject context;
    bool firstKilled = false;
    // A look at the folder that finds it held says the refusal again.
    bool heldAfterTheDeath = false;
    QTimer::singleShot(500, &context, [&] {
        first.kill();
        firstKilled = true;
        AppModel &model = second.model();
        model.setError(std::nullopt);
        QObject::connect(&model, &AppModel::errorChanged, &context, [&model, &heldAfterTheDeath] {
            heldAfterTheDeath = heldAfterTheDeath || (model.instanceRefused() && model.error());
        });
    });
    bool stillWaiting = false;
    QTimer::singleShot(kEventWaitMs, &context, [&] {
        stillWaiting = true;
        standIn.listen(App::serverName(support()));
    });
    EXPECT_EQ(second.start(), App::StartResult::Started);
    // It waited for the first as long as that one held the folder, and not a look longer.
    EXPECT_TRUE(firstKilled);
    EXPECT_FALSE(heldAfterTheDeath) << "a look at the folder after the first had died found it held";
    EXPECT_FALSE(stillWaiting) << "the second start was still waiting for the folder when the event limit passed";
    EXPECT_EQ(answerer.shown(), QString());
    ASSERT_NE(second.window(), nullptr);
    EXPECT_TRUE(QTest::qWaitForWindowExposed(second.window()));
    EXPECT_FALSE(second.model().instanceRefused());
    EXPECT_EQ(second.model().error(), std::nullopt);
    ASSERT_TRUE(second.model().project().has_value());
    EXPECT_EQ(second.model().project()->id, project.id);

    QSignalSpy raised(&second, &App::windowRaised);
    App third(AppOptions { support(), &settings() });
    EXPECT_EQ(third.start(), App::StartResult::RaisedRunningInstance);
    EXPECT_EQ(third.window(), nullptr);
    EXPECT_TRUE(raised.count() > 0 || raised.wait(kEventWaitMs));
}

// The support folder takes no new files (a user's chmod 0555, or the immutable flag as root) after a run of the
// application was killed: its database, log and index are there and can be written, and its lock file names a process
// that is gone. A second start still finds the running window and brings it to the front, instead of opening another
// window that writes the same database.
TEST_F(AppShellTest, ASecondStartInAFolderThatTakesNoNewFilesRaisesTheRunningWindow)
{
    seedProject(2);
    settings().sync();
    const pid_t killed = ::fork();
    if (killed == 0) {
        QSettings preferences(path(u"settings.ini"_s), QSettings::IniFormat);
        AppModel model(support(), preferences);
        // Ends here, before anything is closed or let go.
        ::_exit(model.project().has_value() && model.save(u"close"_s) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(killed, &status, 0), killed);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(QFileInfo::exists(database() + u"-wal"_s));
    ASSERT_TRUE(QFileInfo::exists(support() + u"/VorniqTalvex.lock"_s));
    const std::function<void()> reopen = closeToNewFiles(support());
    if (!reopen)
        GTEST_SKIP() << "cannot close a folder to new files here (as root that needs a file system with the immutable "
                        "flag): "
                     << std::strerror(errno);
    const auto reopenAtTheEnd = qScopeGuard(reopen);

    App &first = startApp();
    QSignalSpy raised(&first, &App::windowRaised);
    App second(AppOptions { support(), &settings() });
    EXPECT_EQ(second.start(), App::StartResult::RaisedRunningInstance);
    EXPECT_EQ(second.window(), nullptr);
    EXPECT_TRUE(raised.count() > 0 || raised.wait(kEventWaitMs));
}

// A star typed while the support folder takes no new files is kept in the application. Opened again before the quit,
// the folder takes the star's job at the quit, which goes at once. Still closed, the first quit is refused, saying how
// many stars did not reach their photos and that the next start writes them; the second quits.
TEST_F(AppShellTest, AQuitThatCannotStoreAHeldStarSaysSoOnceThenTheSecondRequestQuits)
{
    for (const bool openedBeforeTheQuit : { true, false }) {
        SCOPED_TRACE(openedBeforeTheQuit ? "opened before the quit" : "still closed");
        endApp();
        ASSERT_TRUE(removeTree(QFile::encodeName(support())));
        const Project project = seedProject(1);
        App &shell = startApp();
        QSignalSpy quits(&shell, &App::quitAccepted);
        waitForStartUpWork();
        std::function<void()> reopen = closeToNewFiles(support());
        if (!reopen)
            GTEST_SKIP() << "cannot close a folder to new files here: " << std::strerror(errno);
        auto reopenAtTheEnd = qScopeGuard([&reopen] {
            if (reopen)
                std::exchange(reopen, nullptr)();
        });
        model().select(project.assets[0].id, false);
        type(Qt::Key_4);
        QMessageBox *alert = shownAlert(shell);
        ASSERT_NE(alert, nullptr);
        alert->buttons().front()->click();
        ASSERT_TRUE(QTest::qWaitFor([&shell] { return shownAlert(shell) == nullptr; }, kEventWaitMs));
        if (openedBeforeTheQuit) {
            std::exchange(reopen, nullptr)();
            type(Qt::Key_Q, Qt::ControlModifier);
            EXPECT_EQ(shownAlert(shell), nullptr);
            EXPECT_TRUE(QTest::qWaitFor([&quits] { return quits.count() == 1; }, kEventWaitMs));
            QFile queue(support() + u"/RatingOutbox.json"_s);
            ASSERT_TRUE(queue.open(QIODevice::ReadOnly));
            EXPECT_TRUE(queue.readAll().contains(project.assets[0].id.toUtf8()));
            continue;
        }
        type(Qt::Key_Q, Qt::ControlModifier);
        EXPECT_EQ(quits.count(), 0);
        alert = shownAlert(shell);
        ASSERT_NE(alert, nullptr);
        EXPECT_TRUE(alert->text().startsWith(u"有 1 件星级还没有写入照片，写入队列仍无法保存："_s))
            << alert->text().toStdString();
        EXPECT_TRUE(alert->text().contains(u"下次启动时会写入照片"_s)) << alert->text().toStdString();
        alert->buttons().front()->click();
        ASSERT_TRUE(QTest::qWaitFor([&shell] { return shownAlert(shell) == nullptr; }, kEventWaitMs));
        type(Qt::Key_Q, Qt::ControlModifier);
        EXPECT_TRUE(QTest::qWaitFor([&quits] { return quits.count() == 1; }, kEventWaitMs));
        EXPECT_EQ(stored(project.id).assets[0].annotation.rating, 4);
    }
}

} // namespace
} // namespace Talvex::Test
