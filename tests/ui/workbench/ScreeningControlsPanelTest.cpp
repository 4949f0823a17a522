// The screening controls follow the findings and the run.
#include "workbench/ScreeningControlsPanel.h"

#include "workbench/PanelTestSupport.h"
#include "workbench/ScreeningProgressPanel.h"
#include "workbench/ScreeningSettingsPanel.h"

namespace Talvex
{
namespace
{

TEST_F(PanelTest, ScreeningControlsFollowTheFindingsAndTheRun)
{
    openPhotos(2);
    ScreeningControlsPanel controls(model());
    controls.resize(280, 44);
    controls.show();
    EXPECT_EQ(controls.cuePicker()->currentText(), u"初筛：全部"_s);
    EXPECT_FALSE(controls.cuePicker()->isEnabled());
    EXPECT_TRUE(controls.startButton()->isEnabled());
    EXPECT_EQ(controls.startButton()->text(), u"本地初筛"_s);
    model().setScreeningProjectID(model().project()->id);
    EXPECT_TRUE(controls.cuePicker()->isEnabled());
    EXPECT_EQ(controls.cuePicker()->itemText(6), u"重复"_s);
    controls.cuePicker()->setFocus();
    QTest::keyClick(controls.cuePicker(), Qt::Key_Down);
    EXPECT_EQ(model().screeningFilter(), u"正常"_s);

    QTest::mouseClick(controls.settingsButton(), Qt::LeftButton);
    ASSERT_TRUE(controls.settingsPopover());
    EXPECT_TRUE(controls.settingsPopover()->findChild<ScreeningSettingsPanel *>());
    controls.setShowSettings(false);
    QApplication::processEvents();
    EXPECT_FALSE(controls.showSettings());

    // A real run over the two photos: the start button starts it and the panel shows its end.
    ScreeningProgressPanel progress(model());
    QTest::mouseClick(controls.startButton(), Qt::LeftButton);
    EXPECT_TRUE(model().screeningBusy());
    EXPECT_EQ(controls.startButton()->text(), u"初筛中…"_s);
    EXPECT_TRUE(model().showScreeningProgress());
    // The first run in a process reads the face landmark model and unpacks the face detector: about two seconds
    // of one core, where later runs over these photos take milliseconds. A loaded two-core machine makes that
    // many times longer.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model().screeningBusy(); }, 120000));
    EXPECT_TRUE(model().screeningStatus().startsWith(u"初筛完成"_s)) << model().screeningStatus().toStdString();
    EXPECT_TRUE(progress.visibleTexts().contains(u"2 / 2"_s));
    EXPECT_TRUE(controls.cuePicker()->isEnabled());

    model().setScreeningBusy(true);
    EXPECT_EQ(controls.startButton()->text(), u"初筛中…"_s);
    EXPECT_FALSE(controls.startButton()->isEnabled());
    EXPECT_FALSE(controls.settingsButton()->isEnabled());
    model().setScreeningBusy(false);
    model().editProject([](Project &project) {
        for (Asset &asset : project.assets)
            asset.trashedAt = now();
    });
    EXPECT_FALSE(controls.startButton()->isEnabled());
}

} // namespace
} // namespace Talvex
