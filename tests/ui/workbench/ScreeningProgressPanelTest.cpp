// The screening progress panel's figures, and that it leaves nothing behind when closed.
#include "workbench/ScreeningProgressPanel.h"

#include "workbench/PanelTestSupport.h"

namespace Talvex
{
namespace
{

// A closed panel takes every widget it made along: a hidden label without a parent once stayed behind as a window.
TEST_F(PanelTest, AClosedScreeningPanelLeavesNoWidgetBehind)
{
    // A model with no project open is enough to build the panel, so the count taken next includes
    // only what the model itself created.
    startModel();
    const qsizetype before = QApplication::allWidgets().size();
    {
        ScreeningProgressPanel panel(model());
        panel.refresh();
    }
    // Widgets handed to deleteLater are only destroyed when DeferredDelete events are delivered,
    // so they are flushed here before counting; otherwise a widget waiting for deletion would
    // still be listed.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(QApplication::allWidgets().size(), before);
}

TEST_F(PanelTest, ProgressPanelFigures)
{
    openPhotos(1);
    ScreeningProgressPanel panel(model());
    panel.resize(280, 300);
    panel.show();
    // While busy, the panel shows the running title, the cancel button and the status line, all
    // read back through visibleTexts.
    model().setScreeningBusy(true);
    model().setScreeningStatus(u"准备照片预览…"_s);
    QStringList texts = panel.visibleTexts();
    EXPECT_TRUE(texts.contains(u"本地初筛进行中"_s));
    EXPECT_TRUE(texts.contains(u"取消"_s));
    EXPECT_TRUE(texts.contains(u"准备照片预览…"_s));

    struct Case {
        qint64 completed;
        qint64 total;
        double elapsed;
        QString rate;
        QString left;
    };
    // Worked figures: 3 of 10 in 6.0 s is 0.5 a second, and the 7 left take 7 / 0.5 = 14 s. 2 in
    // 6.0 s rounds to 0.3 a second with no time-left line. 2 in 0.3 s shows no rate, but 2 in 0.4
    // s shows 5.0. At 10 of 10 nothing is left to estimate.
    const Case cases[] {
        { 3, 10, 6.0, u"0.5 张 / 秒"_s, u"约剩 14 秒"_s },
        { 2, 10, 6.0, u"0.3 张 / 秒"_s, QString() },
        { 2, 10, 0.3, QString(), QString() },
        { 2, 10, 0.4, u"5.0 张 / 秒"_s, QString() },
        { 10, 10, 4.0, u"2.5 张 / 秒"_s, QString() },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.completed);
        PhotoScreening::Progress progress;
        progress.completed = c.completed;
        progress.total = c.total;
        model().setScreeningProgress(progress);
        model().setScreeningElapsed(c.elapsed);
        texts = panel.visibleTexts();
        EXPECT_TRUE(texts.contains(QString::number(c.completed) + u" / "_s + QString::number(c.total)));
        EXPECT_TRUE(texts.contains(QString::asprintf("%.1f", c.elapsed) + u" 秒"_s));
        EXPECT_EQ(texts.filter(u"张 / 秒"_s), c.rate.isEmpty() ? QStringList() : QStringList { c.rate });
        EXPECT_EQ(texts.filter(u"约剩"_s), c.left.isEmpty() ? QStringList() : QStringList { c.left });
    }
    // During a run, the duplicate cell shows the in-progress wording instead of a count.
    EXPECT_TRUE(texts.contains(u"重复  整理中"_s));

    model().setScreeningStatus(u"正在停止，等待当前照片处理完成…"_s);
    // Once the status says the run is stopping, the cancel button is disabled.
    EXPECT_FALSE(panel.cancelButton()->isEnabled());

    // Finished: the cue cells follow the settings the shown run used.
    PhotoScreening::Settings used;
    used.blur = false;
    // The finished run used settings with blur off, so its blur cell shows a dash. The later
    // change to the current settings must not alter it.
    model().setScreeningUsedSettings(used);
    PhotoScreening::Progress done;
    done.completed = 3;
    done.total = 10;
    done.bright = 1;
    done.failed = 2;
    model().setScreeningProgress(done);
    // Two duplicate ids give the duplicate count 2. Setting the open project's id makes these
    // findings belong to that project.
    model().setScreeningDuplicateIDs({ u"x"_s, u"y"_s });
    model().setScreeningProjectID(model().project()->id);
    model().setScreeningBusy(false);
    texts = panel.visibleTexts();
    EXPECT_TRUE(texts.contains(u"本地初筛"_s));
    EXPECT_TRUE(texts.contains(u"过曝  1"_s));
    EXPECT_TRUE(texts.contains(u"模糊  —"_s));
    EXPECT_TRUE(texts.contains(u"重复  2"_s));
    EXPECT_TRUE(texts.contains(u"解码失败  2"_s));
    EXPECT_TRUE(texts.filter(u"约剩"_s).isEmpty());
    EXPECT_FALSE(panel.cancelButton()->isVisible());
    PhotoScreening::Settings next;
    next.blur = true;
    model().setScreeningSettings(next);
    EXPECT_TRUE(panel.visibleTexts().contains(u"模糊  —"_s)) << "editing the settings does not change a finished run";

    ASSERT_TRUE(panel.duplicatesButton()->isEnabled());
    model().setSelectedIDs({ u"x"_s });
    // With a selection in place, the duplicates button switches the filter to duplicates and
    // empties the selection.
    QTest::mouseClick(panel.duplicatesButton(), Qt::LeftButton);
    EXPECT_EQ(model().screeningFilter(), WorkbenchText::kDuplicates);
    EXPECT_TRUE(model().selectedIDs().isEmpty());
    // Findings that belong to another project disable the duplicates button.
    model().setScreeningProjectID(u"other"_s);
    EXPECT_FALSE(panel.duplicatesButton()->isEnabled());

    // Closing clears the model's showScreeningProgress flag, which is what hides the panel.
    QTest::mouseClick(panel.closeButton(), Qt::LeftButton);
    EXPECT_FALSE(model().showScreeningProgress());
}

} // namespace
} // namespace Talvex
