// What the window draws in the dark appearance (and the light one), read back from grabs of the real pages: the
// chosen segment of every segmented control stands out, and the secondary lines of the projects page are muted.
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "ShellTestSupport.h"
#include "foundation/Theme.h"
#include "naming/NamingView.h"
#include "pages/ProjectsPage.h"
#include "pages/SettingsPage.h"
#include "shell/WorkspaceView.h"
#include "workbench/WorkbenchView.h"

using namespace Qt::StringLiterals;

namespace Talvex::Test
{
namespace
{

// The mean colour of a short vertical band inside the button's bevel, left of its label.
QColor fillOf(QPushButton *button)
{
    // The grab is scaled by the device pixel ratio, so widget coordinates are multiplied by it.
    // The band is rows height/2−3 through height/2+3 and columns 4 to 6, which gives 21 samples,
    // so count is never zero. For a 30-pixel-high button it reads rows 12 to 18.
    const QImage image = button->grab().toImage();
    const qreal ratio = image.devicePixelRatio();
    double red = 0, green = 0, blue = 0;
    int count = 0;
    for (int y = button->height() / 2 - 3; y <= button->height() / 2 + 3; ++y)
        for (int x = 4; x <= 6; ++x) {
            // At ratio 2, widget point (5, 15) reads physical pixel (10, 30) of the grab.
            const QColor pixel = image.pixelColor(qRound(x * ratio), qRound(y * ratio));
            red += pixel.red();
            green += pixel.green();
            blue += pixel.blue();
            ++count;
        }
    return QColor(qRound(red / count), qRound(green / count), qRound(blue / count));
}

// Gives the largest single-channel gap between the two colours. For example, (10,20,30) against
// (14,25,28) gives 5.
int distance(const QColor &a, const QColor &b)
{
    return std::max({ std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue()) });
}

// The ink of a line of text on the page: its brightest pixel on a dark ground, its darkest on a light one.
QColor inkOf(QWidget *page, const QWidget *line, bool dark)
{
    const QImage image = page->grab().toImage();
    const qreal ratio = image.devicePixelRatio();
    // The line's rectangle is mapped into page coordinates so that it indexes the page's grab, not
    // the line's own.
    const QRect area(line->mapTo(page, QPoint(0, 0)), line->size());
    // Ink starts at the opposite extreme, so any strictly brighter (dark) or darker (light) pixel
    // replaces it. On ties the earlier pixel, scanned row by row, is kept.
    QColor ink = dark ? QColor(0, 0, 0) : QColor(255, 255, 255);
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor pixel = image.pixelColor(qRound(x * ratio), qRound(y * ratio));
            if (dark ? pixel.lightness() > ink.lightness() : pixel.lightness() < ink.lightness())
                ink = pixel;
        }
    return ink;
}

class DarkAppearanceTest : public ShellTest
{
protected:
    // Theme's appearance is static state, so it is put back to Light for the next test, but only
    // while an application instance still exists.
    void TearDown() override
    {
        if (QCoreApplication::instance())
            Theme::setAppearance(AppAppearance::Light);
        ShellTest::TearDown();
    }

    // Three rounds of event processing with 20 ms waits, at least 60 ms in all, let page switches
    // and appearance changes lay out and repaint before anything is grabbed.
    void settle()
    {
        for (int round = 0; round < 3; ++round) {
            QCoreApplication::processEvents();
            QTest::qWait(20);
        }
    }

    // The chosen segment's fill differs clearly in lightness from every other segment's.
    void expectCheckedStandsOut(const QList<QPushButton *> &segments, const char *what)
    {
        SCOPED_TRACE(what);
        // A standout can only be judged against at least one other segment.
        ASSERT_GE(segments.size(), 2);
        const QPushButton *checked = nullptr;
        // If several segments report checked, the last one found is taken as the chosen one.
        for (QPushButton *segment : segments)
            if (segment->isChecked())
                checked = segment;
        ASSERT_NE(checked, nullptr);
        // fillOf takes a non-const pointer, hence the cast.
        const QColor chosen = fillOf(const_cast<QPushButton *>(checked));
        for (QPushButton *segment : segments) {
            if (segment == checked)
                continue;
            const QColor other = fillOf(segment);
            // Lightness runs from 0 to 255. A chosen fill of 120 against 85 differs by 35 and
            // passes, while 120 against 100 fails.
            EXPECT_GE(std::abs(chosen.lightness() - other.lightness()), 30)
                << segment->text().toStdString() << ": " << chosen.name().toStdString() << " against "
                << other.name().toStdString();
        }
    }
};

TEST_F(DarkAppearanceTest, TheCheckedSegmentStandsOutInBothAppearances)
{
    seedProject(4);
    App &shell = startApp();
    // Both appearances run on the same app, dark first, so the light pass also checks switching
    // back from dark.
    for (const QString &appearance : { u"dark"_s, u"light"_s }) {
        SCOPED_TRACE(appearance.toStdString());
        shell.appearance().setValue(appearance);

        model().setPage(WorkspacePage::Settings);
        settle();
        auto *settings = shell.workspace()->findChild<SettingsPage *>();
        ASSERT_NE(settings, nullptr);
        expectCheckedStandsOut(settings->appearanceSegments(), "appearance");

        model().setPage(WorkspacePage::Naming);
        settle();
        auto *naming = shell.workspace()->findChild<NamingView *>();
        ASSERT_NE(naming, nullptr);
        expectCheckedStandsOut({ naming->listButton(), naming->gridButton() }, "naming preview");

        model().setPage(WorkspacePage::Workbench);
        // The comparison page is entered with 2, and every push button under the widget named
        // comparison is treated as one segment.
        model().setComparison(2);
        settle();
        auto *comparison = shell.workspace()->findChild<QWidget *>(u"comparison"_s);
        ASSERT_NE(comparison, nullptr);
        expectCheckedStandsOut(comparison->findChildren<QPushButton *>(), "comparison");
    }
}

TEST_F(DarkAppearanceTest, ProjectsPageDrawsItsDetailLinesMuted)
{
    App &shell = startApp();
    model().setPage(WorkspacePage::Projects);
    settle();
    auto *page = shell.workspace()->findChild<ProjectsPage *>();
    ASSERT_NE(page, nullptr);
    // Lines are gathered once, before the appearance loop, by exact text match on either a QLabel
    // or a TokenLabel.
    std::vector<const QWidget *> lines;
    for (const QWidget *widget : page->findChildren<QWidget *>()) {
        QString text;
        if (const auto *label = qobject_cast<const QLabel *>(widget))
            text = label->text();
        else if (const auto *token = dynamic_cast<const TokenLabel *>(widget))
            text = token->text();
        if (QStringList { u"文件夹名称自动成为工作项目名称"_s, u"直接开始，默认未命名工作项目"_s, u"衡匣"_s, u"澄拣"_s,
                u"Lightroom / Photoshop / Resolve"_s }
                .contains(text))
            lines.push_back(widget);
    }
    // The five listed texts must yield exactly five widgets; the assertion stops the test before
    // anything is measured.
    ASSERT_EQ(lines.size(), 5u);
    for (const bool dark : { true, false }) {
        shell.appearance().setValue(dark ? u"dark"_s : u"light"_s);
        settle();
        for (const QWidget *line : lines) {
            // Each line's ink must sit within 10 per channel of the muted colour yet at least 40
            // away from the main text colour, so muted text stays visibly distinct in both
            // appearances.
            const QColor ink = inkOf(page, line, dark);
            SCOPED_TRACE((dark ? "dark " : "light ") + ink.name().toStdString());
            EXPECT_LE(distance(ink, Theme::muted()), 10) << line->metaObject()->className();
            EXPECT_GE(distance(ink, Theme::text()), 40) << line->metaObject()->className();
        }
    }
}

} // namespace
} // namespace Talvex::Test
