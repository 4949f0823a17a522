// The workspace frame as the user sees it: sidebar rows and counts, header, footer, pages and drops.
#include "shell/WorkspaceView.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>
#include <QSemaphore>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>

#include "ShellTestSupport.h"
#include "foundation/Theme.h"
#include "shell/SelectionDeleteKeyHandler.h"
#include "shell/WorkspaceFooter.h"

using namespace Qt::StringLiterals;

namespace Talvex::Test
{
namespace
{

const QString kKeptInApp = u"本地工作 · 星级只保存在应用内"_s;
const QString kStarsWrittenNote = u"星级原位写入 · 标注独立保存\n整理前确认 · 文件操作留日志"_s;
const QString kStarsKeptNote = u"评级独立保存 · 整理前确认\n复制逐件校验 · 移动保留日志"_s;
const QString kTakesNoNewFiles = u"这个支持文件夹无法新建文件："_s;
const QString kStarsToldOnce = u"这个支持文件夹无法新建文件，之后的星级也先只保存在应用内；文件夹可以新建文件后，"
                               u"下次评星或退出时会一并存入写入队列，再写入原位元数据；若应用在此之前结束，下次启动时"
                          u"写入。不再逐一提示。"_s;
const char *const kCannotClose
    = "cannot close a folder to new files here (as root that needs a file system with the immutable flag): ";

class WorkspaceViewTest : public ShellTest
{
protected:
    WorkspaceView &workspace() { return *app().workspace(); }

    // The alert showing the model's error, once the window has had a moment to show it.
    QMessageBox *shownAlert()
    {
        QCoreApplication::processEvents();
        QMessageBox *alert = workspace().errorAlert();
        return alert && alert->isVisible() ? alert : nullptr;
    }

    // Lets the sidebar rebuild and its new rows show (both are queued).
    static void settle()
    {
        for (int round = 0; round < 3; ++round)
            QCoreApplication::processEvents();
    }

    template <typename T = QWidget> T *child(const QString &name)
    {
        settle();
        for (T *widget : workspace().findChildren<T *>(name))
            if (widget->isVisibleTo(&workspace()))
                return widget;
        return nullptr;
    }
    QList<QWidget *> children(const QString &name)
    {
        settle();
        QList<QWidget *> shown;
        for (QWidget *widget : workspace().findChildren<QWidget *>(name))
            if (widget->isVisibleTo(&workspace()))
                shown << widget;
        return shown;
    }
    void click(QWidget *widget)
    {
        ASSERT_NE(widget, nullptr);
        QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, QPoint(widget->width() / 2, widget->height() / 2));
        QCoreApplication::processEvents();
    }
    QString text(const QString &name)
    {
        QWidget *widget = child(name);
        if (!widget)
            return u"<none>"_s;
        if (auto *label = qobject_cast<QLabel *>(widget))
            return label->text();
        return widget->accessibleName();
    }

    // Waits until `done` holds, at most `ms` milliseconds.
    template <typename Done> bool waitFor(Done done, int ms)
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

    // Sends a drag over the workspace and, when `drop`, drops it; returns whether the drop was accepted.
    bool drag(const QList<QUrl> &urls, bool drop)
    {
        QMimeData data;
        data.setUrls(urls);
        const QPoint at(600, 400);
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&workspace(), &enter);
        if (!enter.isAccepted() || !drop)
            return false;
        QDropEvent dropped(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&workspace(), &dropped);
        return dropped.isAccepted();
    }
};

TEST_F(WorkspaceViewTest, SidebarCountsLiveAssetsAndHighlightsTheFilterInForce)
{
    Project project = seedProject(6);
    project.assets[0].annotation.status = ReviewStatus::Pick;
    project.assets[1].annotation.status = ReviewStatus::Keep;
    project.assets[2].annotation.status = ReviewStatus::Keep;
    project.assets[3].annotation.rating = 2;
    project.assets[3].annotation.humanModified = true;
    project.assets[4].annotation.status = ReviewStatus::Reject;
    project.assets[4].trashedAt = 800000000.0;
    ProjectStore(database()).save(project, u"import"_s);
    startApp();

    EXPECT_EQ(text(u"projectName"_s), u"婚礼 & 晚宴"_s);
    EXPECT_EQ(text(u"assetCount"_s), u"5 件素材"_s);
    EXPECT_EQ(text(u"reviewedCount"_s), u"4 已标注"_s);
    EXPECT_EQ(child<QProgressBar>(u"reviewProgress"_s)->value(), 800);
    const struct {
        const char *row;
        qint64 count;
    } counts[] = { { "filter-all", 5 }, { "filter-pick", 1 }, { "filter-keep", 2 }, { "filter-review", 0 },
        { "filter-reject", 0 } };
    for (const auto &entry : counts) {
        SCOPED_TRACE(entry.row);
        QWidget *row = child(QString::fromLatin1(entry.row));
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->property("count").toLongLong(), entry.count);
    }
    EXPECT_TRUE(child(u"filter-all"_s)->property("selected").toBool());

    // A status row filters by status alone and shows the workbench.
    model().setPage(WorkspacePage::Settings);
    click(child(u"filter-keep"_s));
    EXPECT_EQ(model().status(), ReviewStatus::Keep);
    EXPECT_EQ(model().page(), WorkspacePage::Workbench);
    EXPECT_TRUE(child(u"filter-keep"_s)->property("selected").toBool());
    EXPECT_FALSE(child(u"filter-all"_s)->property("selected").toBool());

    // A folder row replaces the status; then nothing is highlighted, since a folder is set.
    const QList<QWidget *> roots = children(u"root"_s);
    ASSERT_EQ(roots.size(), 1);
    EXPECT_EQ(roots[0]->toolTip(), path(u"shoot"_s));
    EXPECT_EQ(roots[0]->accessibleName(), u"shoot"_s);
    click(roots[0]);
    EXPECT_EQ(model().status(), std::nullopt);
    EXPECT_EQ(model().sourceFilter(), path(u"shoot"_s));
    for (const char *row : { "filter-all", "filter-pick", "filter-keep", "filter-review", "filter-reject" })
        EXPECT_FALSE(child(QString::fromLatin1(row))->property("selected").toBool()) << row;
    click(child(u"filter-all"_s));
    EXPECT_EQ(model().sourceFilter(), std::nullopt);
    EXPECT_TRUE(child(u"filter-all"_s)->property("selected").toBool());

    // Rating an unreviewed asset counts it as reviewed; trashing lowers every count at once.
    model().editProject([](Project &edited) { edited.assets[2].trashedAt = 800000001.0; });
    EXPECT_EQ(text(u"assetCount"_s), u"4 件素材"_s);
    EXPECT_EQ(child(u"filter-keep"_s)->property("count").toLongLong(), 1);
    EXPECT_EQ(child(u"filter-all"_s)->property("count").toLongLong(), 4);
}

TEST_F(WorkspaceViewTest, PageRowsSwitchPagesAndPagesWithTheirOwnStateStartAfresh)
{
    startApp();
    const WorkspacePage order[] = { WorkspacePage::Projects, WorkspacePage::Workbench, WorkspacePage::Naming,
        WorkspacePage::Delivery, WorkspacePage::Settings, WorkspacePage::Help };
    for (const WorkspacePage page : order) {
        SCOPED_TRACE(rawValue(page).toStdString());
        click(child(u"page-"_s + rawValue(page)));
        EXPECT_EQ(model().page(), page);
        for (const WorkspacePage other : order)
            EXPECT_EQ(child(u"page-"_s + rawValue(other))->property("current").toBool(), other == page);
        EXPECT_EQ(workspace().currentPage()->objectName(), u"page-"_s + rawValue(page));
    }

    // The naming, delivery and help pages are made anew; the others keep their widget.
    model().setPage(WorkspacePage::Naming);
    QPointer<QWidget> naming = workspace().currentPage();
    model().setPage(WorkspacePage::Projects);
    QPointer<QWidget> projects = workspace().currentPage();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(naming.isNull());
    model().setPage(WorkspacePage::Naming);
    EXPECT_NE(workspace().currentPage(), nullptr);
    model().setPage(WorkspacePage::Projects);
    EXPECT_EQ(workspace().currentPage(), projects.data());
}

TEST_F(WorkspaceViewTest, TheDeleteKeyIsTakenOnTheWorkbenchAndInThePhotoReviewOnly)
{
    seedProject(1);
    startApp();
    const struct {
        WorkspacePage page;
        bool review;
        bool enabled;
    } cases[] = {
        { WorkspacePage::Workbench, false, true },
        { WorkspacePage::Projects, false, false },
        { WorkspacePage::Naming, false, false },
        { WorkspacePage::Delivery, false, false },
        { WorkspacePage::Settings, false, false },
        { WorkspacePage::Help, false, false },
        { WorkspacePage::Settings, true, true },
    };
    for (const auto &entry : cases) {
        SCOPED_TRACE(rawValue(entry.page).toStdString() + (entry.review ? " in the review" : ""));
        model().setPage(entry.page);
        if (entry.review != model().photoFullscreen())
            model().togglePhotoFullscreen();
        EXPECT_EQ(model().photoFullscreen(), entry.review);
        EXPECT_EQ(workspace().deleteKeyHandler().enabled(), entry.enabled);
    }
}

TEST_F(WorkspaceViewTest, WithoutAProjectTheSidebarInvitesAnImport)
{
    startApp();
    EXPECT_EQ(text(u"noProjectHint"_s), u"导入文件夹或单独素材即可开始"_s);
    EXPECT_EQ(child(u"filter-all"_s), nullptr);
    EXPECT_EQ(child(u"projectBlock"_s), nullptr);
    EXPECT_NE(child(u"safetyNote"_s), nullptr);
    EXPECT_TRUE(child(u"append"_s)->isEnabled());
    model().setBusy(true);
    EXPECT_FALSE(child(u"append"_s)->isEnabled());
    model().setBusy(false);

    EXPECT_EQ(text(u"safetyText"_s), u"星级原位写入 · 标注独立保存\n整理前确认 · 文件操作留日志"_s);
    model().setAutoWriteRatings(false);
    EXPECT_EQ(text(u"safetyText"_s), u"评级独立保存 · 整理前确认\n复制逐件校验 · 移动保留日志"_s);
}

TEST_F(WorkspaceViewTest, GroupsOfTheChosenKindAreListedAndOpened)
{
    Project project = seedProject(4);
    PhotoGroup burst;
    burst.id = u"burst-1"_s;
    burst.kind = PhotoGroupKind::Burst;
    burst.title = u"连拍 1"_s;
    burst.assetIDs = { project.assets[0].id, project.assets[1].id, project.assets[2].id };
    PhotoGroup manual;
    manual.id = u"manual-1"_s;
    manual.kind = PhotoGroupKind::Manual;
    manual.title = u"手工 <b>组</b>"_s;
    manual.assetIDs = { project.assets[3].id, project.assets[0].id };
    project.photoGroups = { burst, manual };
    ProjectStore(database()).save(project, u"import"_s);
    startApp();

    QList<QWidget *> groups = children(u"group"_s);
    ASSERT_EQ(groups.size(), 1);
    EXPECT_EQ(groups[0]->accessibleName(), u"连拍 1"_s);
    EXPECT_EQ(groups[0]->toolTip(), u"连拍候选：连拍 1，3件。只分组浏览，不自动标记或删除。"_s);
    click(groups[0]);
    EXPECT_EQ(model().activeGroupID(), u"burst-1"_s);
    EXPECT_TRUE(children(u"group"_s).value(0)->property("open").toBool());

    auto *kinds = child<QComboBox>(u"groupKind"_s);
    ASSERT_NE(kinds, nullptr);
    EXPECT_EQ(kinds->currentText(), u"连拍候选"_s);
    kinds->setCurrentIndex(0);
    Q_EMIT kinds->activated(0);
    EXPECT_EQ(model().displayedGroupKind(), PhotoGroupKind::RawJPEG);
    EXPECT_TRUE(children(u"group"_s).isEmpty());
    EXPECT_EQ(text(u"noGroups"_s), u"暂无此类分组"_s);
    kinds = child<QComboBox>(u"groupKind"_s);
    kinds->setCurrentIndex(2);
    Q_EMIT kinds->activated(2);
    ASSERT_EQ(children(u"group"_s).size(), 1);
    EXPECT_EQ(children(u"group"_s)[0]->accessibleName(), u"手工 <b>组</b>"_s);
}

TEST_F(WorkspaceViewTest, AThousandPhotoGroupsAllListInOrderWithTheirPlaceKeptFromTheFirstFrame)
{
    Project project = seedProject(4);
    std::vector<PhotoGroup> groups;
    for (int index = 0; index < 1000; ++index) {
        PhotoGroup group;
        group.id = u"burst-%1"_s.arg(index);
        group.kind = PhotoGroupKind::Burst;
        group.title = u"连拍 %1"_s.arg(index, 4, 10, QLatin1Char('0'));
        group.assetIDs = { project.assets[index % 4].id, project.assets[(index + 1) % 4].id };
        groups.push_back(group);
    }
    project.photoGroups = groups;
    ProjectStore(database()).save(project, u"import"_s);
    startApp();

    auto *scroll = child<QScrollArea>(u"sidebarScroll"_s);
    ASSERT_NE(scroll, nullptr);
    const int listHeight = scroll->widget()->height();
    const auto rowTitles = [&] {
        QStringList titles;
        for (QWidget *row : workspace().findChildren<QWidget *>(u"group"_s))
            if (row->isVisibleTo(&workspace()))
                titles << row->accessibleName();
        return titles;
    };
    QStringList expected;
    for (const PhotoGroup &group : groups)
        expected << group.title;
    // However the rows are made, the list is as long from the first frame as with every row in it. The sidebar may
    // be drawn anew while the rows come (a source folder whose check is late shows as missing, then as there
    // again), so the list is looked up afresh after each wait.
    ASSERT_TRUE(waitFor([&] { return rowTitles().size() == 1000; }, kEventWaitMs)) << rowTitles().size();
    EXPECT_EQ(rowTitles(), expected);
    scroll = child<QScrollArea>(u"sidebarScroll"_s);
    ASSERT_NE(scroll, nullptr);
    EXPECT_EQ(scroll->widget()->height(), listHeight);

    // The last row is where the list said it would be, and it opens its group.
    QWidget *last = nullptr;
    for (QWidget *row : workspace().findChildren<QWidget *>(u"group"_s))
        if (row->isVisibleTo(&workspace()))
            last = row;
    ASSERT_NE(last, nullptr);
    scroll->ensureWidgetVisible(last);
    click(last);
    EXPECT_EQ(model().activeGroupID(), u"burst-999"_s);

    // Rebuilt twice in a row, scrolled down: no row is lost or doubled, and the list stays where it was.
    scroll = child<QScrollArea>(u"sidebarScroll"_s);
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum() / 2);
    const int scrolled = scroll->verticalScrollBar()->value();
    model().setDisplayedGroupKind(PhotoGroupKind::Manual);
    model().setDisplayedGroupKind(PhotoGroupKind::Burst);
    settle();
    scroll = child<QScrollArea>(u"sidebarScroll"_s);
    EXPECT_EQ(scroll->verticalScrollBar()->value(), scrolled);
    ASSERT_TRUE(waitFor([&] { return rowTitles().size() >= 1000; }, kEventWaitMs));
    settle();
    EXPECT_EQ(rowTitles(), expected);
    scroll = child<QScrollArea>(u"sidebarScroll"_s);
    ASSERT_NE(scroll, nullptr);
    EXPECT_EQ(scroll->verticalScrollBar()->value(), scrolled);
}

TEST_F(WorkspaceViewTest, HeaderToggleIsOffTheWorkbenchOnlyAndHelpOpensEvenWhileBusy)
{
    startApp();
    QWidget *pages = child(u"pages"_s);
    EXPECT_EQ(child(u"sidebarToggle"_s), nullptr);
    model().setPage(WorkspacePage::Naming);
    ASSERT_NE(child(u"sidebarToggle"_s), nullptr);
    const int narrow = pages->width();
    click(child(u"sidebarToggle"_s));
    EXPECT_FALSE(model().showSidebar());
    EXPECT_EQ(child(u"sidebar"_s), nullptr);
    // The column and its divider give their width to the page.
    EXPECT_EQ(pages->width(), narrow + WorkspaceView::kSidebarWidth + 1);
    EXPECT_EQ(settings().value(u"showSidebar"_s).toBool(), false);

    model().setBusy(true);
    EXPECT_FALSE(child<QPushButton>(u"importButton"_s)->isEnabled());
    click(child(u"helpButton"_s));
    EXPECT_EQ(model().page(), WorkspacePage::Help);
}

TEST_F(WorkspaceViewTest, FooterShowsProgressWhileBusyElseTheMessageOrTheWriteBackMode)
{
    startApp();
    auto *status = workspace().findChild<QWidget *>(u"footerStatus"_s);
    EXPECT_EQ(status->accessibleName(), u"本地工作 · 照片星级自动写入"_s);
    model().setAutoWriteRatings(false);
    EXPECT_EQ(status->accessibleName(), u"本地工作 · 标注独立保存"_s);
    model().setMessage(u"已加入 3 件素材；跳过 0 件已索引文件。"_s);
    EXPECT_EQ(status->accessibleName(), u"已加入 3 件素材；跳过 0 件已索引文件。"_s);

    model().setBusy(true);
    model().setActivity(u"正在索引素材…"_s);
    QCoreApplication::processEvents();
    EXPECT_FALSE(status->isVisible());
    EXPECT_TRUE(child(u"footerProgress"_s) != nullptr);
    EXPECT_EQ(child<QProgressBar>(u"footerProgress"_s)->value(), 0);
    EXPECT_EQ(text(u"footerActivity"_s), u"正在索引素材…"_s);
    model().setProgress(0.5);
    EXPECT_EQ(child<QProgressBar>(u"footerProgress"_s)->value(), 500);
    model().setBusy(false);
    QCoreApplication::processEvents();
    EXPECT_TRUE(status->isVisible());
    EXPECT_EQ(child(u"footerProgress"_s), nullptr);

    // A long message is cut in the middle; the version stays.
    const QString longMessage = u"映射清单已导出："_s + QString(400, u'长') + u"结尾.csv"_s;
    model().setMessage(longMessage);
    QCoreApplication::processEvents();
    const QString shown = static_cast<ElidedLabel *>(status)->shownText();
    EXPECT_TRUE(shown.startsWith(u"映射清单已导出："_s));
    EXPECT_TRUE(shown.endsWith(u"结尾.csv"_s));
    EXPECT_TRUE(shown.contains(u'…'));
    EXPECT_TRUE(child(u"version"_s)->isVisible());
    EXPECT_EQ(child(u"version"_s)->accessibleName(), u"Linux 1.0"_s);
}

// Where the support folder takes no new files, no star reaches the photos: once the alert that says so is closed, the
// footer says that stars are kept in the application only, drawn whole, rather than that they are written into the
// photos, and the sidebar's note says what it says with the write-back switched off. The folder here was closed after a
// run of the application was killed, as a user's chmod 0555 or an immutable flag leaves it, and the window starts
// there.
TEST_F(WorkspaceViewTest, AfterAStartInAFolderThatTakesNoNewFilesTheFooterAndTheSidebarSayStarsStayInTheApplication)
{
    seedProject(2);
    settings().sync();
    ASSERT_EQ(runInChild([this] {
        QSettings preferences(path(u"settings.ini"_s), QSettings::IniFormat);
        AppModel killed(support(), preferences);
        // Ends here, before anything is closed or let go.
        ::_exit(killed.project().has_value() && killed.save(u"close"_s) ? 0 : 1);
        return 1;
    }),
        0);
    const std::function<void()> reopen = closeToNewFiles(support());
    if (!reopen)
        GTEST_SKIP() << kCannotClose << std::strerror(errno);
    const auto reopenAtTheEnd = qScopeGuard(reopen);

    startApp();
    ASSERT_TRUE(QTest::qWaitFor([this] { return shownAlert() != nullptr; }, kEventWaitMs));
    EXPECT_TRUE(shownAlert()->text().startsWith(kTakesNoNewFiles)) << shownAlert()->text().toStdString();
    shownAlert()->buttons().front()->click();
    ASSERT_TRUE(QTest::qWaitFor([this] { return shownAlert() == nullptr && !model().busy(); }, kEventWaitMs));
    auto *status = static_cast<ElidedLabel *>(child(u"footerStatus"_s));
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->accessibleName(), kKeptInApp);
    EXPECT_EQ(status->shownText(), kKeptInApp);
    EXPECT_EQ(text(u"safetyText"_s), kStarsKeptNote);
    model().setAutoWriteRatings(false);
    EXPECT_EQ(status->accessibleName(), u"本地工作 · 标注独立保存"_s);
    EXPECT_EQ(text(u"safetyText"_s), kStarsKeptNote);
}

// The folder is closed to new files while the window is open: the first star typed then says once why it cannot be
// queued for the photo, in an alert; the stars typed after it bring up no alert, and the footer and the sidebar's note
// say from then on that stars are kept in the application only. Opened again, the folder takes the next star, and the
// note says again that stars are written into the photos.
TEST_F(WorkspaceViewTest, AFolderClosedWhileTheWindowIsOpenAsksOneClickAndTheFooterAndTheSidebarFollowIt)
{
    const Project project = seedProject(3);
    startApp();
    waitForStartUpWork();
    ASSERT_TRUE(QTest::qWaitFor([this] { return !model().busy(); }, kEventWaitMs));
    auto *status = static_cast<ElidedLabel *>(child(u"footerStatus"_s));
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->accessibleName(), u"本地工作 · 照片星级自动写入"_s);
    EXPECT_EQ(text(u"safetyText"_s), kStarsWrittenNote);
    const std::function<void()> reopen = closeToNewFiles(support());
    if (!reopen)
        GTEST_SKIP() << kCannotClose << std::strerror(errno);
    auto reopenAtTheEnd = qScopeGuard(reopen);

    int alerts = 0;
    for (int star = 0; star < 10; ++star) {
        SCOPED_TRACE(star);
        model().select(project.assets[std::size_t(star) % project.assets.size()].id, false);
        type(Qt::Key_1 + star % 5);
        QMessageBox *alert = shownAlert();
        if (!alert)
            continue;
        ++alerts;
        EXPECT_TRUE(alert->text().startsWith(u"星级已保存在应用内，但原位写入队列保存失败："_s))
            << alert->text().toStdString();
        EXPECT_TRUE(alert->text().endsWith(kStarsToldOnce)) << alert->text().toStdString();
        alert->buttons().front()->click();
        ASSERT_TRUE(QTest::qWaitFor([this] { return shownAlert() == nullptr; }, kEventWaitMs));
    }
    EXPECT_EQ(alerts, 1);
    // Each star is stored all the same: the first photo's last was a five.
    EXPECT_EQ(model().project()->assets[0].annotation.rating, 5);
    EXPECT_EQ(stored(project.id).assets[0].annotation.rating, 5);
    ASSERT_TRUE(QTest::qWaitFor([this] { return !model().busy(); }, kEventWaitMs));
    EXPECT_EQ(status->accessibleName(), kKeptInApp);
    EXPECT_EQ(status->shownText(), kKeptInApp);
    EXPECT_EQ(text(u"safetyText"_s), kStarsKeptNote);

    reopenAtTheEnd.dismiss();
    reopen();
    QSignalSpy written(&model(), &AppModel::ratingWritesFinished);
    type(Qt::Key_3);
    EXPECT_EQ(shownAlert(), nullptr);
    EXPECT_EQ(text(u"safetyText"_s), kStarsWrittenNote);
    // The queue stored now holds the stars kept while the folder was closed too: the worker writes each of the three
    // photos, with three runs of ExifTool apiece, which on a busy machine takes its time.
    ASSERT_TRUE(written.count() > 0 || written.wait(kEventWaitMs));
    ASSERT_TRUE(QTest::qWaitFor([this] { return !model().busy(); }, kEventWaitMs));
}

TEST_F(WorkspaceViewTest, ProgressReportsOfALongRunRedrawOnlyTheFooterAtMostOncePerFrame)
{
    seedProject(3);
    startApp();
    ASSERT_EQ(model().page(), WorkspacePage::Workbench);
    model().setBusy(true);
    model().setActivity(u"正在复制并核验文件…"_s);
    model().setActivity(u"复制 999 / 20000"_s);
    QTest::qWait(50);
    auto *activity = child<QLabel>(u"footerActivity"_s);
    ASSERT_NE(activity, nullptr);

    // What the reports of a run cause: layout passes at the counter's own row (where a change of the counter's size
    // would ask first; the rest of the window may lay itself out for reasons of its own on a busy machine), and
    // paints of the counter.
    struct Counter : QObject {
        QEvent::Type type;
        int count = 0;
        explicit Counter(QEvent::Type watched)
            : type(watched)
        {
        }
        bool eventFilter(QObject *, QEvent *event) override
        {
            if (event->type() == type)
                ++count;
            return false;
        }
    };
    Counter layouts(QEvent::LayoutRequest);
    Counter paints(QEvent::Paint);
    activity->parentWidget()->installEventFilter(&layouts);
    activity->installEventFilter(&paints);

    // A report per copied file, about one a millisecond: the thousandth adds a digit, then the counter counts on.
    constexpr int kReports = 150;
    QElapsedTimer clock;
    clock.start();
    for (int done = 1000; done < 1000 + kReports; ++done) {
        model().setProgress(done / 20000.0);
        model().setActivity(u"复制 %1 / 20000"_s.arg(done));
        QCoreApplication::processEvents();
        QTest::qSleep(1);
    }
    // However long the reports took, the counter is drawn at most once a frame (16 ms), and not once a report.
    const qint64 frames = clock.elapsed() / 16;
    // One layout pass for the added digit (and at most one left from the text before), none for the counting.
    EXPECT_LE(layouts.count, 2);
    EXPECT_LE(paints.count, frames + 3) << "over " << clock.elapsed() << " ms";
    EXPECT_EQ(child<QProgressBar>(u"footerProgress"_s)->value(), qRound((1000 + kReports - 1) / 20.0));
    // The last report shows once its frame comes.
    const QString last = u"复制 %1 / 20000"_s.arg(1000 + kReports - 1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return activity->text() == last; }, 10000)) << activity->text().toStdString();
    // A counter that needs more room makes it: the whole text shows.
    model().setActivity(u"复制 12345 / 20000"_s);
    EXPECT_TRUE(QTest::qWaitFor([&] { return activity->text() == u"复制 12345 / 20000"_s; }, 10000));
    QCoreApplication::processEvents();
    EXPECT_GE(activity->width(), activity->fontMetrics().horizontalAdvance(activity->text()));
    model().setBusy(false);
}

TEST_F(WorkspaceViewTest, OnlyLocalFilesAreAcceptedAndNeverWhileBusy)
{
    startApp();
    const QString first = path(u"drop/a.jpg"_s);
    writeJpeg(first);
    EXPECT_FALSE(drag({ QUrl(u"https://example.com/a.jpg"_s) }, false));
    EXPECT_FALSE(workspace().dropHighlighted());

    QMimeData data;
    data.setUrls({ QUrl::fromLocalFile(first) });
    QDragEnterEvent enter(QPoint(600, 400), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&workspace(), &enter);
    EXPECT_TRUE(enter.isAccepted());
    EXPECT_TRUE(workspace().dropHighlighted());
    QDragLeaveEvent leave;
    QApplication::sendEvent(&workspace(), &leave);
    EXPECT_FALSE(workspace().dropHighlighted());

    model().setBusy(true);
    EXPECT_FALSE(drag({ QUrl::fromLocalFile(first) }, true));
    EXPECT_FALSE(workspace().dropHighlighted());
    model().setBusy(false);
}

// A folder on a volume that stopped answering: its row is there at once, and the window never waits for the test of
// whether the folder is there. While that test has not answered, the folder shows as there, until the window's
// patience has passed; from then on as missing, until the test answers. First the window is given a patience far
// beyond any wait here, so that the folder whose test answered shows as missing while the other still shows as
// there, however slow the machine; then a second folder whose test never answers shows as missing with the window's
// own patience, never before that second has passed.
TEST_F(WorkspaceViewTest, AFolderWhoseTestNeverAnswersShowsAsMissingAfterASecond)
{
    seedProject(1);
    startApp();
    auto gate = std::make_shared<QSemaphore>(0);
    const QString hung = path(u"network/share"_s);
    const QString hungToo = path(u"network/other"_s);
    const QString missing = path(u"unplugged"_s);
    RootAvailability &roots = workspace().rootAvailability();
    roots.setProbe([gate, hung, hungToo](const QString &root) {
        if (root == hung || root == hungToo)
            gate->acquire();
        return QFileInfo::exists(root);
    });
    // Whatever happens, the tests that wait are let go before the window goes.
    const auto answerAtTheEnd = qScopeGuard([gate] { gate->release(16); });

    const auto symbolOf = [this](const QString &root) {
        for (QWidget *row : children(u"root"_s))
            if (row->toolTip() == root)
                return row->property("symbol").toString();
        return u"<none>"_s;
    };
    const auto shows = [&](const QString &root, const QString &symbol) {
        return waitFor([&] { return symbolOf(root) == symbol; }, kEventWaitMs);
    };
    roots.setPatience(std::chrono::hours(1));
    model().editProject([&](Project &edited) { edited.roots = { hung, missing }; });
    EXPECT_EQ(symbolOf(hung), u"folder"_s);
    EXPECT_TRUE(shows(missing, u"externaldrive.badge.xmark"_s));
    EXPECT_EQ(symbolOf(hung), u"folder"_s);

    roots.setPatience(RootAvailability::kPatience);
    QElapsedTimer sinceAdded;
    sinceAdded.start();
    model().editProject([&](Project &edited) { edited.roots = { hung, missing, hungToo }; });
    EXPECT_TRUE(shows(hungToo, u"externaldrive.badge.xmark"_s));
    EXPECT_GE(sinceAdded.elapsed(), 1000);
    EXPECT_EQ(symbolOf(hung), u"folder"_s);

    // The volume answers at last: the folders are there.
    QDir().mkpath(hung);
    QDir().mkpath(hungToo);
    gate->release(16);
    EXPECT_TRUE(shows(hung, u"folder"_s));
    EXPECT_TRUE(shows(hungToo, u"folder"_s));
}

// The footer showed a summary (a colour written into its file) when the folder is closed to new files: from the first
// star typed there on it says that stars are kept in the application, over that summary, through every star and colour
// typed there. Opened again, the folder takes the next star, and the footer shows its summary again.
TEST_F(WorkspaceViewTest, WhileTheFolderTakesNoNewFilesTheFooterSaysSoOverAnEarlierSummary)
{
    const Project project = seedProject(2);
    startApp();
    waitForStartUpWork();
    auto *status = static_cast<ElidedLabel *>(child(u"footerStatus"_s));
    ASSERT_NE(status, nullptr);
    model().select(project.assets[0].id, false);
    QSignalSpy tagsWritten(&model(), &AppModel::finderTagsFinished);
    type(Qt::Key_1, Qt::AltModifier);
    ASSERT_TRUE(tagsWritten.wait(kEventWaitMs));
    ASSERT_TRUE(QTest::qWaitFor([this] { return !model().busy(); }, kEventWaitMs));
    const QString summary = model().message();
    ASSERT_TRUE(summary.startsWith(u"已同步 Finder 标签 · "_s)) << summary.toStdString();
    EXPECT_EQ(status->accessibleName(), summary);

    const std::function<void()> reopen = closeToNewFiles(support());
    if (!reopen)
        GTEST_SKIP() << kCannotClose << std::strerror(errno);
    auto reopenAtTheEnd = qScopeGuard(reopen);
    for (int given = 0; given < 6; ++given) {
        SCOPED_TRACE(given);
        model().select(project.assets[std::size_t(given) % project.assets.size()].id, false);
        if (given % 2 == 0)
            type(Qt::Key_1 + given % 5);
        else
            type(Qt::Key_2 + given % 5, Qt::AltModifier);
        if (QMessageBox *alert = shownAlert()) {
            alert->buttons().front()->click();
            ASSERT_TRUE(QTest::qWaitFor([this] { return shownAlert() == nullptr; }, kEventWaitMs));
        }
        EXPECT_FALSE(model().busy());
        EXPECT_EQ(status->accessibleName(), kKeptInApp);
        EXPECT_EQ(status->shownText(), kKeptInApp);
    }
    EXPECT_EQ(model().message(), summary);

    reopenAtTheEnd.dismiss();
    reopen();
    QSignalSpy starsWritten(&model(), &AppModel::ratingWritesFinished);
    type(Qt::Key_3);
    EXPECT_EQ(shownAlert(), nullptr);
    ASSERT_TRUE(starsWritten.wait(kEventWaitMs));
    ASSERT_TRUE(QTest::qWaitFor([this] { return !model().busy(); }, kEventWaitMs));
    EXPECT_NE(status->accessibleName(), kKeptInApp);
    EXPECT_EQ(status->accessibleName(), model().message());
    EXPECT_FALSE(model().message().isEmpty());
}

} // namespace
} // namespace Talvex::Test
