// The window on the screen it opens on: inside the screen's available area, at its last frame and maximized
// state, with every page whole at the smallest window; on a large desktop and on laptop screens of 1366 × 768
// and 1440 × 900 (each run in a child process whose offscreen screen has that size).
#include "shell/WindowFit.h"

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMainWindow>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QTest>
#include <QTextEdit>
#include <QWheelEvent>

#include "MediaFixtures.h"
#include "ShellTestSupport.h"
#include "foundation/Theme.h"
#include "naming/NamingView.h"
#include "pages/TrashConfirmationView.h"
#include "shell/WorkspaceView.h"
#include "workbench/WorkbenchView.h"

using namespace Qt::StringLiterals;

// Failing comparisons of frames print the frame.
static void PrintTo(const QRect &value, std::ostream *out)
{
    *out << value.x() << ',' << value.y() << ' ' << value.width() << 'x' << value.height();
}

namespace Talvex::Test
{
namespace
{

// The screen size a child run was started for; empty in the ordinary run.
const char *const kScreenVariable = "TALVEX_FIT_SCREEN";
// Set in a child run whose windows get no frame from the platform.
const char *const kFramelessVariable = "TALVEX_FIT_FRAMELESS";
// The file through which one child run hands the frame it stored to the next, on a screen of another width.
const char *const kHandoverVariable = "TALVEX_FIT_HANDOVER";

QRect globalRect(const QWidget *widget) { return QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size()); }

// What a user sees of the widget: its rectangle clipped by every ancestor's, in screen coordinates.
QRect seenRect(const QWidget *widget)
{
    QRect seen = globalRect(widget);
    for (const QWidget *ancestor = widget->parentWidget(); ancestor; ancestor = ancestor->parentWidget()) {
        seen &= globalRect(ancestor);
        if (ancestor->isWindow())
            break;
    }
    return seen;
}

QString describe(const QWidget *widget)
{
    QString text;
    if (const auto *button = qobject_cast<const QAbstractButton *>(widget))
        text = button->text();
    else if (const auto *label = qobject_cast<const QLabel *>(widget))
        text = label->text().left(24);
    else if (const auto *field = qobject_cast<const QLineEdit *>(widget))
        text = field->placeholderText();
    if (text.isEmpty())
        text = widget->accessibleName();
    return QString::fromLatin1(widget->metaObject()->className()) + u" '"_s + widget->objectName() + u"' «"_s + text
        + u"» "_s + QString::number(widget->width()) + u'x' + QString::number(widget->height());
}

// A widget a user reads or works: the outermost one (a combo box, not the line edit inside it).
bool isControl(const QWidget *widget)
{
    if (qobject_cast<const QAbstractSlider *>(widget))
        return false;
    if (const auto *label = qobject_cast<const QLabel *>(widget))
        return !label->text().isEmpty() || (label->pixmap().isNull() == false);
    return qobject_cast<const QAbstractButton *>(widget) || qobject_cast<const QComboBox *>(widget)
        || qobject_cast<const QLineEdit *>(widget) || qobject_cast<const QAbstractSpinBox *>(widget)
        || qobject_cast<const QTextEdit *>(widget) || qobject_cast<const QPlainTextEdit *>(widget)
        || qobject_cast<const QProgressBar *>(widget) || dynamic_cast<const TokenLabel *>(widget);
}

bool insideControl(const QWidget *widget, const QWidget *root)
{
    for (const QWidget *ancestor = widget->parentWidget(); ancestor && ancestor != root;
         ancestor = ancestor->parentWidget())
        if (isControl(ancestor))
            return true;
    return false;
}

// The smallest size a layout ever gives the widget (as Qt's layouts compute it), and for a wrapping text the
// height its lines need at the width it has.
QSize smallestWhole(const QWidget *widget)
{
    const QSizePolicy policy = widget->sizePolicy();
    const QSize hint = widget->sizeHint();
    const QSize minimumHint = widget->minimumSizeHint();
    QSize smallest(0, 0);
    if (policy.horizontalPolicy() != QSizePolicy::Ignored)
        smallest.setWidth(policy.horizontalPolicy() & QSizePolicy::ShrinkFlag
                ? minimumHint.width()
                : std::max(hint.width(), minimumHint.width()));
    if (policy.verticalPolicy() != QSizePolicy::Ignored)
        smallest.setHeight(policy.verticalPolicy() & QSizePolicy::ShrinkFlag
                ? minimumHint.height()
                : std::max(hint.height(), minimumHint.height()));
    if (widget->hasHeightForWidth())
        smallest.setHeight(widget->heightForWidth(widget->width()));
    smallest = smallest.boundedTo(widget->maximumSize());
    if (widget->minimumWidth() > 0)
        smallest.setWidth(widget->minimumWidth());
    if (widget->minimumHeight() > 0)
        smallest.setHeight(widget->minimumHeight());
    return smallest;
}

// Every visible control under `root` that is squashed below its smallest whole size, and every two that overlap.
QStringList squashedControls(QWidget *root)
{
    std::vector<const QWidget *> controls;
    for (const QWidget *widget : root->findChildren<QWidget *>()) {
        if (!widget->isVisible() || !isControl(widget) || insideControl(widget, root) || widget->isWindow())
            continue;
        if (seenRect(widget).isEmpty())
            continue;
        controls.push_back(widget);
    }
    QStringList problems;
    for (const QWidget *control : controls) {
        const QSize smallest = smallestWhole(control);
        if (control->width() < smallest.width() || control->height() < smallest.height())
            problems << u"squashed: "_s + describe(control) + u" < "_s + QString::number(smallest.width()) + u'x'
                    + QString::number(smallest.height());
    }
    for (std::size_t a = 0; a < controls.size(); ++a)
        for (std::size_t b = a + 1; b < controls.size(); ++b)
            if (seenRect(controls[a]).intersects(seenRect(controls[b])))
                problems << u"overlap: "_s + describe(controls[a]) + u" / "_s + describe(controls[b]);
    return problems;
}

class WindowFitTest : public ShellTest
{
protected:
    QRect available() { return app().window()->screen()->availableGeometry(); }

    void settle()
    {
        for (int round = 0; round < 5; ++round) {
            QCoreApplication::processEvents();
            QTest::qWait(20);
        }
    }

    // The whole of the widget is inside `area` and nothing of the window hides it.
    void expectInView(const QWidget *widget, const QRect &area, const char *what)
    {
        SCOPED_TRACE(what);
        ASSERT_NE(widget, nullptr);
        EXPECT_TRUE(widget->isVisible());
        EXPECT_EQ(seenRect(widget), globalRect(widget));
        EXPECT_TRUE(area.contains(globalRect(widget)));
    }

    // The window's frame inside the screen, and the workbench's footer and filmstrip whole on it.
    void expectFooterAndFilmstripInView()
    {
        settle();
        MainWindow *window = app().window();
        QRect area = available();
        if (window->isMaximized()) {
            // The offscreen platform maximizes a window where it stands; a window manager moves it to the
            // corner. Either way it takes the area's size, and all of it is seen.
            const QMargins frame = window->windowHandle()->frameMargins();
            EXPECT_EQ(window->size(), available().marginsRemoved(frame).size());
            area = window->geometry();
        } else {
            // Back from maximized, the window is fitted again once its frame has stopped changing.
            EXPECT_TRUE(QTest::qWaitFor([&] { return available().contains(window->frameGeometry()); }, 5000))
                << testing::PrintToString(window->frameGeometry());
        }
        EXPECT_GE(window->height(), window->minimumHeight());
        auto *workbench = qobject_cast<WorkbenchView *>(app().workspace()->currentPage());
        ASSERT_NE(workbench, nullptr);
        expectInView(app().workspace()->findChild<QWidget *>(u"footer"_s), area, "footer");
        expectInView(workbench->filmstrip(), area, "filmstrip");
    }

    // Twelve photos and a video with a segment; the video is the asset at `videoID`.
    Project seedShoot()
    {
        Project project = seedProject(12);
        Asset video;
        video.path = path(u"shoot/clip.mp4"_s);
        video.kind = MediaKind::Video;
        EXPECT_TRUE(Fixtures::writeMovie(video.path, {}));
        VideoSegment segment;
        segment.title = u"选段 1"_s;
        segment.endTicks = 60000;
        video.segments = { segment };
        project.assets.push_back(video);
        videoID = video.id;
        ProjectStore(database()).save(project, u"import"_s);
        return project;
    }

    // Every page, shown in the window at its smallest, keeps its controls whole and apart; and so does the
    // workbench comparing two locked photos, and showing the video with its segment.
    void expectEveryPageWholeAtTheSmallestWindow()
    {
        App &shell = app();
        shell.window()->showNormal();
        settle();
        shell.window()->resize(shell.window()->minimumSize());
        settle();
        EXPECT_TRUE(available().contains(shell.window()->frameGeometry()));
        for (const WorkspacePage page : { WorkspacePage::Projects, WorkspacePage::Workbench, WorkspacePage::Naming,
                 WorkspacePage::Delivery, WorkspacePage::Settings, WorkspacePage::Help }) {
            SCOPED_TRACE(rawValue(page).toStdString());
            model().setPage(page);
            settle();
            const QStringList problems = squashedControls(shell.workspace());
            EXPECT_TRUE(problems.isEmpty()) << problems.join(u"\n"_s).toStdString();
        }
        model().setPage(WorkspacePage::Workbench);
        auto *workbench = qobject_cast<WorkbenchView *>(shell.workspace()->currentPage());
        ASSERT_NE(workbench, nullptr);
        model().setComparison(2);
        workbench->state().setInspectionLocked(true);
        settle();
        QStringList problems = squashedControls(shell.workspace());
        EXPECT_TRUE(problems.isEmpty()) << "two locked: " << problems.join(u"\n"_s).toStdString();
        workbench->state().setInspectionLocked(false);
        model().setComparison(1);
        model().select(videoID, false);
        settle();
        ASSERT_EQ(workbench->viewer(), WorkbenchView::Viewer::Video);
        problems = squashedControls(shell.workspace());
        EXPECT_TRUE(problems.isEmpty()) << "video: " << problems.join(u"\n"_s).toStdString();
    }

    // Runs the tests of `filter` in a child process whose offscreen screen is `size`, its windows framed or not,
    // with the handover file `handover` when one is given; returns what it printed.
    QString runOnScreen(QSize size, bool framed, const QString &filter, const QString &handover = {})
    {
        const QString name = QString::number(size.width()) + u'x' + QString::number(size.height());
        const QString config = writeFile(u"screen-"_s + name + (framed ? u""_s : u"-frameless"_s) + u".json"_s,
            QByteArray(R"({"windowFrameMargins": )") + (framed ? "true" : "false")
                + R"(, "screens": [{"name": "laptop", "x": 0, "y": 0, "width": )" + QByteArray::number(size.width())
                + R"(, "height": )" + QByteArray::number(size.height()) + R"(, "logicalDpi": 96}]})");
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"QT_QPA_PLATFORM"_s, u"offscreen:configfile="_s + config);
        environment.insert(QString::fromLatin1(kScreenVariable), name);
        if (!framed)
            environment.insert(QString::fromLatin1(kFramelessVariable), u"1"_s);
        if (!handover.isEmpty())
            environment.insert(QString::fromLatin1(kHandoverVariable), handover);
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(), { u"--gtest_filter="_s + filter });
        EXPECT_TRUE(child.waitForFinished(240000));
        const QString output = QString::fromUtf8(child.readAll());
        EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
        return output;
    }

    QString videoID;
};

TEST_F(WindowFitTest, OpensCentredAtTheDefaultSizeAndComesBackAtItsLastFrameAndState)
{
    seedProject(6);
    App &first = startApp();
    // Nothing stored: the default content size, centred in the screen's available area.
    EXPECT_EQ(first.workspace()->size(), QSize(1440, 920));
    // Centred for the frame the window was expected to get; the platform's own frame may be a little lower.
    const QPoint offCentre = first.window()->frameGeometry().center() - available().center();
    EXPECT_EQ(offCentre.x(), 0);
    EXPECT_LE(std::abs(offCentre.y()), 16);
    first.window()->setGeometry(QRect(140, 120, 1500, 1010));
    settle();
    ASSERT_TRUE(first.requestQuit());
    EXPECT_FALSE(settings().value(QString::fromLatin1(WindowFit::kGeometryKey)).toByteArray().isEmpty());
    endApp();

    App &second = startApp();
    EXPECT_EQ(second.window()->geometry(), QRect(140, 120, 1500, 1010));
    EXPECT_FALSE(second.window()->isMaximized());
    second.window()->showMaximized();
    settle();
    ASSERT_TRUE(second.requestQuit());
    endApp();

    App &third = startApp();
    EXPECT_TRUE(third.window()->isMaximized());
    // The frame it had before it was maximized comes back when it is no longer.
    third.window()->showNormal();
    settle();
    EXPECT_EQ(third.window()->geometry(), QRect(140, 120, 1500, 1010));
}

TEST_F(WindowFitTest, AFrameStoredOnAnotherScreenOpensInsideThisOne)
{
    seedProject(6);
    // A frame from a wider screen, partly beyond this one's right and bottom edges.
    {
        QMainWindow elsewhere;
        elsewhere.setGeometry(QRect(2200, 1300, 2400, 1500));
        settings().setValue(QString::fromLatin1(WindowFit::kGeometryKey), elsewhere.saveGeometry());
    }
    App &shell = startApp();
    settle();
    EXPECT_TRUE(available().contains(shell.window()->frameGeometry()));
    EXPECT_GE(shell.workspace()->width(), 1180);
    EXPECT_GE(shell.workspace()->height(), 760);
}

TEST_F(WindowFitTest, EveryPageKeepsItsControlsWholeAtTheSmallestWindow)
{
    seedShoot();
    App &shell = startApp();
    EXPECT_EQ(shell.workspace()->minimumSize(), QSize(1180, 760));
    expectEveryPageWholeAtTheSmallestWindow();
    EXPECT_EQ(shell.workspace()->size(), QSize(1180, 760));
}

TEST_F(WindowFitTest, TheNamingPageScrollsUnderTheWheelWithoutTurningItsPickers)
{
    seedProject(12);
    App &shell = startApp();
    shell.window()->resize(shell.window()->minimumSize());
    model().setPage(WorkspacePage::Naming);
    settle();
    auto *scroll = shell.workspace()->findChild<QScrollArea *>(u"namingScroll"_s);
    ASSERT_NE(scroll, nullptr);
    QScrollBar *bar = scroll->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0) << "the page is taller than the smallest window";
    auto *scope = shell.workspace()->findChild<NamingScopeControls *>();
    ASSERT_NE(scope, nullptr);
    // The wheel turned over a picker the user has not clicked scrolls the page, as anywhere else on it.
    for (QComboBox *picker : { scope->colorPicker(), scope->ratingPicker(), scope->statusPicker() }) {
        const int index = picker->currentIndex();
        const int before = bar->value();
        const QPointF at(picker->width() / 2.0, picker->height() / 2.0);
        QWheelEvent wheel(at, picker->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
            Qt::NoScrollPhase, false);
        QApplication::sendEvent(picker, &wheel);
        EXPECT_EQ(picker->currentIndex(), index);
        EXPECT_GT(bar->value(), before);
        bar->setValue(0);
    }
    EXPECT_EQ(model().namingColor(), std::nullopt);
    EXPECT_EQ(model().namingRating(), std::nullopt);
}

// The checks of one laptop screen, in a child process whose offscreen screen has that size.
class WindowFitOnScreen : public WindowFitTest
{
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty(kScreenVariable))
            GTEST_SKIP() << "runs in the child process of WindowFitTest.FitsLaptopScreensOf1366x768And1440x900";
        ASSERT_EQ(QGuiApplication::primaryScreen()->size(), screenSize());
    }

    static QSize screenSize()
    {
        const QStringList parts = qEnvironmentVariable(kScreenVariable).split(u'x');
        return parts.size() == 2 ? QSize(parts[0].toInt(), parts[1].toInt()) : QSize();
    }
};

// A window manager maximizes a window without its side and bottom borders, and it tells the window its new
// state before it gives back the normal size: a maximized window is larger than the screen's area less the frame of
// a normal window, and that is the geometry it still has when it hears it is no longer maximized. A screen whose
// windows have no frame at all is the same to the window.
class WindowFitOnFramelessScreen : public WindowFitOnScreen
{
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty(kFramelessVariable))
            GTEST_SKIP() << "runs in the child process of WindowFitTest.ComesBackToItsNormalFrameOnFramelessScreens";
        WindowFitOnScreen::SetUp();
    }
};

TEST_F(WindowFitOnFramelessScreen, ComesBackToItsNormalFrameFromMaximizedAfterARestartAndFromFullScreen)
{
    seedProject(6);
    App &first = startApp();
    first.window()->resize(first.window()->minimumSize());
    settle();
    const QRect normal = first.window()->geometry();
    ASSERT_LT(normal.width(), available().width());
    first.window()->showMaximized();
    settle();
    ASSERT_TRUE(first.requestQuit());
    endApp();

    App &second = startApp();
    settle();
    MainWindow *window = second.window();
    EXPECT_TRUE(window->isMaximized());
    EXPECT_EQ(window->width(), available().width());
    // Fitted once the platform has stopped changing the frame, it stays where it came back.
    const auto leavesNormal = [&] { return window->geometry() != normal; };
    window->showNormal();
    settle();
    EXPECT_FALSE(window->isMaximized());
    EXPECT_EQ(window->geometry(), normal);
    EXPECT_FALSE(QTest::qWaitFor(leavesNormal, 1000)) << testing::PrintToString(window->geometry());

    // The photo review's full screen, entered and left as the review does it.
    window->setWindowState(window->windowState() ^ Qt::WindowFullScreen);
    settle();
    EXPECT_TRUE(window->isFullScreen());
    window->setWindowState(window->windowState() ^ Qt::WindowFullScreen);
    settle();
    EXPECT_EQ(window->geometry(), normal);
    EXPECT_FALSE(QTest::qWaitFor(leavesNormal, 1000)) << testing::PrintToString(window->geometry());
}

TEST_F(WindowFitOnScreen, OpensInsideTheScreenWithFooterAndFilmstripInViewAlsoMaximized)
{
    seedProject(12);
    App &first = startApp();
    // The content's minimum gives way only where the screen is smaller than it.
    const QSize minimum = first.workspace()->minimumSize();
    EXPECT_EQ(minimum.width(), 1180);
    EXPECT_LE(minimum.height(), 760);
    EXPECT_EQ(minimum.height() == 760, screenSize().height() >= 900);
    expectFooterAndFilmstripInView();

    first.window()->showMaximized();
    expectFooterAndFilmstripInView();
    ASSERT_TRUE(first.requestQuit());
    endApp();

    App &second = startApp();
    EXPECT_TRUE(second.window()->isMaximized());
    expectFooterAndFilmstripInView();
    second.window()->showNormal();
    expectFooterAndFilmstripInView();
}

TEST_F(WindowFitOnScreen, AFrameStoredOnALargerScreenOpensInsideThisOne)
{
    seedProject(12);
    {
        QMainWindow elsewhere;
        elsewhere.setGeometry(QRect(560, 340, 1440, 943));
        settings().setValue(QString::fromLatin1(WindowFit::kGeometryKey), elsewhere.saveGeometry());
    }
    startApp();
    expectFooterAndFilmstripInView();
}

TEST_F(WindowFitOnScreen, TheTrashSheetOfALongListKeepsItsPartsApartInsideTheScreen)
{
    const Project project = seedProject(40);
    App &shell = startApp();
    model().requestTrash(project.assets);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell.workspace()->trashSheet() != nullptr; }, 10000));
    TrashConfirmationView *sheet = shell.workspace()->trashSheet();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    settle();
    EXPECT_TRUE(available().contains(sheet->frameGeometry())) << testing::PrintToString(sheet->frameGeometry());
    QListView *list = sheet->itemList();
    EXPECT_EQ(list->height(), 255);
    EXPECT_EQ(list->model()->rowCount(), 40);
    // Every text and button whole, none over another or over the list, and the buttons in view.
    const QStringList problems = squashedControls(sheet);
    EXPECT_TRUE(problems.isEmpty()) << problems.join(u"\n"_s).toStdString();
    for (const QLabel *label : sheet->findChildren<QLabel *>()) {
        if (label->isVisible() && !label->text().isEmpty()) {
            EXPECT_FALSE(globalRect(label).intersects(globalRect(list))) << describe(label).toStdString();
        }
    }
    expectInView(sheet->cancelButton(), sheet->geometry(), "cancel");
    expectInView(sheet->confirmButton(), sheet->geometry(), "confirm");
    // The footnote under the list, reached by scrolling the sheet's parts where the screen is too low for them all.
    QLabel *footnote = nullptr;
    for (QLabel *label : sheet->findChildren<QLabel *>())
        if (label->text().startsWith(u"不会永久删除或清空回收区。"_s))
            footnote = label;
    ASSERT_NE(footnote, nullptr);
    EXPECT_GE(globalRect(footnote).top(), globalRect(list).bottom());
    auto *parts = sheet->findChild<QScrollArea *>();
    ASSERT_NE(parts, nullptr);
    parts->ensureWidgetVisible(footnote);
    settle();
    expectInView(footnote, sheet->geometry(), "footnote");
}

TEST_F(WindowFitOnScreen, EveryPageKeepsItsControlsWholeAtTheSmallestWindow)
{
    seedShoot();
    startApp();
    expectEveryPageWholeAtTheSmallestWindow();
}

// A laptop taken to a monitor and back: one child run stores the window on its screen, the next opens it on a
// screen more than a quarter narrower or wider, the stored frame handed over in a file.
class WindowFitAcrossScreens : public WindowFitOnScreen
{
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty(kHandoverVariable))
            GTEST_SKIP() << "runs in the child processes of "
                            "WindowFitTest.KeepsTheMaximizedStateAndFitsTheFrameOnAScreenOfAnotherWidth";
        WindowFitOnScreen::SetUp();
    }

    static QString handoverFile() { return qEnvironmentVariable(kHandoverVariable); }
};

TEST_F(WindowFitAcrossScreens, StoresItsNormalFrameMaximized)
{
    seedProject(6);
    MainWindow *window = startApp().window();
    // A normal frame of the user's own: four fifths of this screen, at least the window's minimum.
    const QRect area = available();
    window->setGeometry(
        QRect(area.topLeft() + QPoint(40, 30), (area.size() * 4 / 5).expandedTo(window->minimumSize())));
    settle();
    const QRect normal = window->geometry();
    window->showMaximized();
    settle();
    ASSERT_TRUE(window->isMaximized());
    ASSERT_TRUE(app().requestQuit());
    endApp();
    QSettings out(handoverFile(), QSettings::IniFormat);
    out.setValue(u"geometry"_s, settings().value(QString::fromLatin1(WindowFit::kGeometryKey)));
    out.setValue(u"normal"_s, normal);
    out.sync();
    EXPECT_EQ(out.status(), QSettings::NoError);
}

TEST_F(WindowFitAcrossScreens, OpensMaximizedWithItsNormalFrameFitted)
{
    QSettings in(handoverFile(), QSettings::IniFormat);
    const QByteArray geometry = in.value(u"geometry"_s).toByteArray();
    const QRect normal = in.value(u"normal"_s).toRect();
    ASSERT_FALSE(geometry.isEmpty());
    ASSERT_TRUE(normal.isValid());
    {
        // Qt alone gives up on a frame from a screen this different.
        QMainWindow probe;
        ASSERT_FALSE(probe.restoreGeometry(geometry));
    }
    settings().setValue(QString::fromLatin1(WindowFit::kGeometryKey), geometry);
    seedProject(6);
    MainWindow *window = startApp().window();
    EXPECT_TRUE(window->isMaximized());
    expectFooterAndFilmstripInView();

    window->showNormal();
    expectFooterAndFilmstripInView();
    const QRect inner = available().marginsRemoved(window->windowHandle()->frameMargins());
    if (inner.contains(normal)) {
        // From a smaller screen: the frame comes back where it was, not at the default size; only as large as the
        // window's minimum here where the smaller screen had made that minimum give way.
        EXPECT_EQ(window->geometry(), QRect(normal.topLeft(), normal.size().expandedTo(window->minimumSize())));
    } else {
        // From a larger one: it was larger than this screen in both directions, and now takes all of it.
        ASSERT_GT(normal.width(), inner.width());
        ASSERT_GT(normal.height(), inner.height());
        EXPECT_EQ(window->frameGeometry(), available());
    }
}

TEST_F(WindowFitTest, KeepsTheMaximizedStateAndFitsTheFrameOnAScreenOfAnotherWidth)
{
    if (!qEnvironmentVariableIsEmpty(kScreenVariable))
        GTEST_SKIP() << "this is the child process";
    const QSize laptop(1366, 768);
    const QSize monitor(1920, 1200);
    for (const auto &[from, to] : { std::pair { monitor, laptop }, std::pair { laptop, monitor } }) {
        SCOPED_TRACE(std::to_string(from.width()) + " to " + std::to_string(to.width()));
        const QString handover = path(u"handover-"_s + QString::number(from.width()) + u".ini"_s);
        QString output = runOnScreen(from, true, u"WindowFitAcrossScreens.StoresItsNormalFrameMaximized"_s, handover);
        ASSERT_TRUE(output.contains(u"[  PASSED  ] 1 test."_s)) << output.toStdString();
        output = runOnScreen(to, true, u"WindowFitAcrossScreens.OpensMaximizedWithItsNormalFrameFitted"_s, handover);
        EXPECT_TRUE(output.contains(u"[  PASSED  ] 1 test."_s)) << output.toStdString();
    }
}

TEST_F(WindowFitTest, FitsLaptopScreensOf1366x768And1440x900)
{
    if (!qEnvironmentVariableIsEmpty(kScreenVariable))
        GTEST_SKIP() << "this is the child process";
    for (const QSize size : { QSize(1366, 768), QSize(1440, 900) }) {
        SCOPED_TRACE(size.width());
        const QString output = runOnScreen(size, true, u"WindowFitOnScreen.*"_s);
        EXPECT_TRUE(output.contains(u"[  PASSED  ] 4 tests."_s)) << output.toStdString();
    }
}

TEST_F(WindowFitTest, ComesBackToItsNormalFrameOnFramelessScreens)
{
    if (!qEnvironmentVariableIsEmpty(kScreenVariable))
        GTEST_SKIP() << "this is the child process";
    for (const QSize size : { QSize(1366, 768), QSize(1440, 900) }) {
        SCOPED_TRACE(size.width());
        const QString output = runOnScreen(size, false, u"WindowFitOnFramelessScreen.*"_s);
        EXPECT_TRUE(output.contains(u"[  PASSED  ] 1 test."_s)) << output.toStdString();
    }
}

} // namespace
} // namespace Talvex::Test
