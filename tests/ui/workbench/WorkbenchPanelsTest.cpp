// The workbench's panels driven as a user drives them: clicks with modifiers in the filmstrip, typing into the
// note and segment editors (with the audit rows read back from the real database), the confirmation sheet's
// keys and buttons, and the screening panels' figures and stored settings.

#include "foundation/PlanConfirmation.h"
#include "workbench/PanelTestSupport.h"
#include "workbench/ScreeningControlsPanel.h"
#include "workbench/ScreeningSettingsPanel.h"
#include "workbench/WorkbenchView.h"

namespace Talvex
{
namespace
{

// Pictures of the workbench with its panels at the smallest window content size, the confirmation sheet and the
// settings popover, light and dark, written into TALVEX_GRAB_DIR for a person to look at.
TEST_F(PanelTest, WritesGrabsWhenAsked)
{
    const QString folder = qEnvironmentVariable("TALVEX_GRAB_DIR");
    if (folder.isEmpty())
        GTEST_SKIP() << "set TALVEX_GRAB_DIR to write the pictures";
    QDir().mkpath(folder);
    std::vector<Asset> assets;
    // The sample photos when they are there, then photos made here.
    if (const QString corpus = Talvex::Test::corpusDirectory(); !corpus.isEmpty()) {
        const QDir photos(corpus + u"/photos"_s);
        for (const QString &name : photos.entryList({ u"*.jpg"_s }, QDir::Files, QDir::Name))
            if (std::optional<Asset> read = MediaReader::read(photos.filePath(name)))
                assets.push_back(*read);
    }
    for (int i = 0; i < 24; ++i) {
        Asset asset = makeAsset(writeJpeg(
            u"DSC_%1.jpg"_s.arg(i + 1, 4, 10, QChar(u'0')), QColor::fromHsv(i * 15 % 360, 120, 200), QSize(600, 400)));
        asset.size = 4'200'000 + i * 1000;
        asset.annotation.rating = i % 6;
        asset.annotation.color = static_cast<ColorLabel>(i % 8);
        asset.annotation.status = static_cast<ReviewStatus>(i % 5);
        assets.push_back(asset);
    }
    assets.front().annotation.note = u"构图好，保留；第二张对焦更准。"_s;
    Asset video = makeAsset(path(u"采访片段.mov"_s), MediaKind::Video);
    video.metadata.insert(u"duration"_s, u"95.500"_s);
    video.metadata.insert(u"fps"_s, u"25.000"_s);
    VideoSegment opening;
    opening.title = u"开场白"_s;
    opening.startTicks = 90'500 * 60;
    opening.endTicks = 95'000 * 60;
    opening.rating = 4;
    opening.note = u"可用于片头"_s;
    VideoSegment second;
    second.title = u"选段 2"_s;
    second.endTicks = 12 * 60'000;
    video.segments = { opening, second };
    assets.push_back(video);
    openProject(assets);
    model().setSelectedIDs({ assets[0].id, assets[2].id });
    PhotoScreening::Hint hint;
    hint.underHint = true;
    hint.darkFraction = 0.57;
    model().setScreeningHints({ { assets[0].id, hint } });
    model().setScreeningDuplicateIDs({ assets[0].id });
    model().setScreeningProjectID(model().project()->id);
    model().setShowScreeningProgress(true);
    model().setScreeningBusy(true);
    PhotoScreening::Progress progress;
    progress.completed = 3;
    progress.total = 10;
    progress.bright = 1;
    progress.dark = 2;
    model().setScreeningProgress(progress);
    model().setScreeningElapsed(6.0);
    model().setScreeningStatus(u"分析预览：DSC_0003.jpg"_s);

    for (const AppAppearance appearance : { AppAppearance::Light, AppAppearance::Dark }) {
        Theme::setAppearance(appearance);
        const QString suffix = rawValue(appearance);
        WorkbenchView page(model());
        page.resize(1180, 760);
        page.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
        QTest::qWait(1500);
        page.grab().save(folder + u"/panels-workbench-"_s + suffix + u".png"_s);
        page.inspector()->widget()->grab().save(folder + u"/panels-inspector-"_s + suffix + u".png"_s);
        const QString photoID = *model().project()->selectedID;
        model().select(video.id, false);
        QTest::qWait(200);
        page.inspector()->widget()->grab().save(folder + u"/panels-inspector-video-"_s + suffix + u".png"_s);
        model().select(photoID, false);
        model().setSelectedIDs({ assets[0].id, assets[2].id });

        ScreeningSettingsPanel settingsPanel(model());
        settingsPanel.show();
        QApplication::processEvents();
        settingsPanel.grab().save(folder + u"/panels-settings-"_s + suffix + u".png"_s);

        OrganizerPlan shown = plan(OrganizerRequest::Move,
            { { OrganizerAction::Move, false }, { OrganizerAction::Move, true },
                { OrganizerAction::CrossVolumeCopy, false }, { OrganizerAction::CrossVolumeCopy, true },
                { OrganizerAction::Move, false } });
        OrganizerConfirmation sheet(shown, model(), {}, {});
        sheet.show();
        QApplication::processEvents();
        sheet.grab().save(folder + u"/panels-sheet-"_s + suffix + u".png"_s);
    }
    Theme::setAppearance(AppAppearance::Light);
}

} // namespace
} // namespace Talvex
