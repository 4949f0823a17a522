// The screening settings panel: sliders store their values rounded to the step.
#include "workbench/ScreeningSettingsPanel.h"

#include "workbench/PanelTestSupport.h"

namespace Talvex
{
namespace
{

TEST_F(PanelTest, SettingsSlidersStoreValuesRoundedToTheirStep)
{
    openPhotos(1);
    // The key is removed first, so the next check can tell whether merely showing the panel writes
    // settings back.
    settings().remove(u"screeningSettings"_s);
    ScreeningSettingsPanel panel(model());
    panel.show();
    EXPECT_FALSE(settings().contains(u"screeningSettings"_s)) << "showing the values writes nothing back";
    EXPECT_EQ(panel.valueText(u"高亮面积阈值"_s)->text(), u"35%"_s);
    EXPECT_EQ(panel.valueText(u"眼部开合阈值"_s)->text(), u"0.12"_s);

    QSlider *bright = panel.slider(u"高亮面积阈值"_s);
    // The model receives the snapped value, not the raw position: the bright slider's maximum
    // gives exactly 0.8, and its label shows a whole percentage.
    bright->setValue(bright->maximum());
    EXPECT_EQ(model().screeningSettings().brightArea, 0.8);
    EXPECT_EQ(panel.valueText(u"高亮面积阈值"_s)->text(), u"80%"_s);
    bright->setValue(6);
    // The comparison is exact, so position 6 must yield 0.35 with no floating-point residue. The
    // JSON check confirms it is stored as 0.35 and is not the last key.
    EXPECT_EQ(model().screeningSettings().brightArea, 0.35);
    EXPECT_TRUE(settings().value(u"screeningSettings"_s).toString().contains(u"\"brightArea\":0.35,"_s))
        << settings().value(u"screeningSettings"_s).toString().toStdString();
    QSlider *eye = panel.slider(u"眼部开合阈值"_s);
    EXPECT_EQ(eye->maximum(), 20);
    // Position 3 on the 0–20 eye slider gives exactly 0.08, and its label shows two decimals.
    eye->setValue(3);
    EXPECT_EQ(model().screeningSettings().eyeThreshold, 0.08);
    EXPECT_EQ(panel.valueText(u"眼部开合阈值"_s)->text(), u"0.08"_s);
    QSlider *blur = panel.slider(u"低细节阈值"_s);
    blur->setValue(blur->minimum());
    // At its lowest position the blur slider stores 2, which is the minimum the last snap case
    // below clamps to.
    EXPECT_EQ(model().screeningSettings().blurThreshold, 2);
    EXPECT_EQ(panel.slider(u"相似距离"_s)->maximum(), 8);

    struct Snap {
        double value, minimum, maximum, step, expected;
    };
    // Worked snaps: 0.35000000000000003 becomes exactly 0.35. 0.9 is clamped to the maximum 0.8.
    // 0.071 with a step of 0.01 rounds to 0.07. 7.6 with a step of 1 rounds up to 8. 1 is below
    // the minimum and is raised to 2.
    for (const Snap s : { Snap { 0.35000000000000003, 0.05, 0.8, 0.05, 0.35 }, Snap { 0.9, 0.05, 0.8, 0.05, 0.8 },
             Snap { 0.071, 0.05, 0.25, 0.01, 0.07 }, Snap { 7.6, 0, 8, 1, 8 }, Snap { 1, 2, 60, 1, 2 } })
        EXPECT_EQ(ScreeningSettingsPanel::snapped(s.value, s.minimum, s.maximum, s.step), s.expected) << s.value;

    // Turning off similar-photo grouping clears the duplicates setting and hides the distance
    // slider that belongs to it.
    panel.toggle(u"相似照片分组"_s)->setChecked(false);
    EXPECT_FALSE(model().screeningSettings().duplicates);
    EXPECT_FALSE(panel.slider(u"相似距离"_s)->isVisibleTo(&panel));

    // Restore puts back the default Settings and writes them as JSON with alphabetically ordered
    // keys. It also shows the distance slider again.
    QTest::mouseClick(panel.restoreButton(), Qt::LeftButton);
    EXPECT_EQ(model().screeningSettings(), PhotoScreening::Settings {});
    EXPECT_EQ(settings().value(u"screeningSettings"_s).toString(),
        u"{\"blink\":true,\"blur\":true,\"blurThreshold\":12.0,\"brightArea\":0.35,\"darkArea\":0.5,"
        "\"duplicateDistance\":3.0,\"duplicates\":true,\"exposure\":true,\"eyeThreshold\":0.12}"_s);
    EXPECT_TRUE(panel.slider(u"相似距离"_s)->isVisibleTo(&panel));

    // A running screening disables the restore button, the sliders and the toggles.
    model().setScreeningBusy(true);
    EXPECT_FALSE(panel.restoreButton()->isEnabled());
    EXPECT_FALSE(panel.slider(u"相似距离"_s)->isEnabled());
    EXPECT_FALSE(panel.toggle(u"曝光线索"_s)->isEnabled());
}

} // namespace
} // namespace Talvex
