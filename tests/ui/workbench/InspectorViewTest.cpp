// The inspector's facts, colour buttons, findings and texts as a user sees them.
#include "workbench/InspectorView.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>

#include "workbench/PanelTestSupport.h"
#include "workbench/WorkbenchView.h"

namespace Talvex
{
namespace
{

TEST_F(PanelTest, InspectorShowsTheFactsOfTheCurrentAsset)
{
    Asset photo = makeAsset(writeJpeg(u"DSC_0001.jpg"_s));
    photo.size = 0;
    photo.metadata.insert(u"camera"_s, QString());
    photo.metadata.insert(u"lens"_s, u"50 mm f/1.8"_s);
    photo.metadata.insert(u"iso"_s, u"400"_s);
    photo.issue = u"元数据读取不完整"_s;
    Asset bare = makeAsset(path(u"gone/README"_s), MediaKind::Document);
    bare.size = 1'234'567;
    openProject({ photo, bare });
    InspectorWindow view(model());
    QStringList texts = view.inspector->visibleTexts();
    EXPECT_TRUE(texts.contains(u"文件大小: 0 B"_s));
    EXPECT_TRUE(texts.contains(u"文件类型: JPG"_s));
    EXPECT_TRUE(texts.contains(u"镜头: 50 mm f/1.8"_s));
    EXPECT_TRUE(texts.contains(u"ISO: 400"_s));
    EXPECT_FALSE(texts.join(u'|').contains(u"相机型号"_s)) << "an empty value shows no row";
    EXPECT_TRUE(texts.contains(u"元数据读取不完整"_s));
    EXPECT_TRUE(texts.contains(WorkbenchText::kNoFindings));
    EXPECT_FALSE(texts.join(u'|').contains(u"视频选段"_s));
    EXPECT_TRUE(texts.contains(u"颜色标签 · Finder 同步"_s));
    EXPECT_TRUE(view.inspector->colorButtons()[0]->isChecked()) << "no label rings the grey circle";
    // The file is looked for on a thread of the inspector's own, and the answer reaches the line through the
    // event loop: on a loaded two-core machine both wait their turn.
    EXPECT_TRUE(QTest::qWaitFor([&] { return view.inspector->availability() == WorkbenchText::kLocalFile; }, 20000));

    model().select(bare.id, false);
    texts = view.inspector->visibleTexts();
    EXPECT_TRUE(texts.contains(u"文件大小: 1.2 MB"_s));
    EXPECT_TRUE(texts.contains(u"文件类型: "_s) || !texts.join(u'|').contains(u"文件类型: R"_s));
    EXPECT_TRUE(QTest::qWaitFor([&] { return view.inspector->availability() == WorkbenchText::kOffline; }, 20000));

    model().setSelectedIDs({});
    model().editProject([](Project &project) { project.selectedID = u"nothing"_s; });
    EXPECT_TRUE(view.inspector->visibleTexts().contains(WorkbenchText::kNoAsset));
}

// The file check answers on its own thread at random times while the user steps through assets faster than it
// answers: every answer reaches the line on the window's thread, and the line ends with the last asset's.
TEST_F(PanelTest, AvailabilityShownAfterManyAssetChangesIsTheLastAssets)
{
    // Every other asset's file exists; the check of a missing one answers as fast as that of one on disk.
    std::vector<Asset> assets;
    for (int i = 0; i < 12; ++i)
        assets.push_back(makeAsset(i % 2 == 0 ? writeJpeg(u"IMG_%1.jpg"_s.arg(i)) : path(u"gone/IMG_%1.jpg"_s.arg(i))));
    openProject(assets);
    struct Checks {
        std::atomic<int> running = 0;
        std::atomic<int> answered = 0;
    };
    auto checks = std::make_shared<Checks>();
    InspectorWindow view(model());
    view.inspector->setAvailabilityProbe([checks](const QString &file) {
        ++checks->running;
        // The answer comes at once, or after up to two milliseconds.
        thread_local std::mt19937 random(std::random_device {}());
        if (const int micros = int(random() % 3000) - 1000; micros > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(micros));
        const bool exists = QFileInfo::exists(file);
        ++checks->answered;
        --checks->running;
        return exists;
    });

    std::mt19937 random(20261216);
    std::size_t last = 0;
    for (int step = 0; step < 600; ++step) {
        last = random() % assets.size();
        model().select(assets[last].id, false);
        // The window's thread turns now and then, sometimes after the check could answer.
        switch (random() % 4) {
        case 0:
            QApplication::processEvents();
            break;
        case 1:
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 1500));
            QApplication::processEvents();
            break;
        default:
            break;
        }
    }
    const QString expected = last % 2 == 0 ? WorkbenchText::kLocalFile : WorkbenchText::kOffline;
    // Every check asked for has answered, the last one after the last change.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !view.inspector->checkUnderWay(); }, 20000));
    EXPECT_EQ(view.inspector->availability(), expected);
    EXPECT_EQ(checks->running, 0);
    const int answered = checks->answered;
    EXPECT_GT(answered, 1);
}

TEST_F(PanelTest, ColourButtonsSetTheLabelOfTheTargets)
{
    openPhotos(1);
    InspectorWindow view(model());
    QTest::mouseClick(view.inspector->colorButtons()[static_cast<std::size_t>(ColorLabel::Green)], Qt::LeftButton);
    EXPECT_EQ(model().selected()->annotation.color, ColorLabel::Green);
    EXPECT_TRUE(view.inspector->colorButtons()[static_cast<std::size_t>(ColorLabel::Green)]->isChecked());
    EXPECT_FALSE(view.inspector->colorButtons()[0]->isChecked());
}

TEST_F(PanelTest, ScreeningFindingsOfTheOpenProjectOnly)
{
    const std::vector<Asset> assets = openPhotos(2);
    PhotoScreening::Hint hint;
    hint.overHint = true;
    hint.brightFraction = 0.42;
    ScreeningHints hints;
    hints.insert(assets[0].id, hint);
    model().setScreeningHints(hints);
    model().setScreeningDuplicateIDs({ assets[0].id });
    model().setScreeningProjectID(u"another project"_s);
    InspectorWindow view(model());
    EXPECT_TRUE(view.inspector->visibleTexts().contains(WorkbenchText::kNoFindings));
    model().setScreeningProjectID(model().project()->id);
    const QStringList texts = view.inspector->visibleTexts();
    const qsizetype summary = texts.indexOf(u"疑似过曝：高亮区域 42%"_s);
    ASSERT_GE(summary, 0);
    EXPECT_EQ(texts.value(summary + 1), WorkbenchText::kDuplicateFinding);
    EXPECT_EQ(texts.value(summary + 2), WorkbenchText::kFindingsCaution);
}

TEST_F(PanelTest, PanelTextsFollowAChangeOfAppearance)
{
    openPhotos(1);
    WorkbenchView page(model());
    page.resize(1180, 760);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    const auto colourOf = [&](const QString &text) {
        for (const QLabel *label : page.inspector()->findChildren<QLabel *>())
            if (label->text() == text)
                return label->palette().color(QPalette::WindowText);
        return QColor();
    };
    // The panel behind those texts turns with them, or dark texts would stand on a light panel.
    const auto backdrop = [&] { return page.inspector()->widget()->grab().toImage().pixelColor(4, 4).name(); };
    EXPECT_EQ(colourOf(u"文件大小"_s), Theme::color(Theme::Token::Muted, false));
    EXPECT_EQ(backdrop(), Theme::color(Theme::Token::Panel, false).name());
    Theme::setAppearance(AppAppearance::Dark);
    QApplication::processEvents();
    EXPECT_EQ(colourOf(u"文件大小"_s), Theme::color(Theme::Token::Muted, true));
    EXPECT_EQ(colourOf(u"素材信息"_s), Theme::color(Theme::Token::Text, true));
    EXPECT_EQ(backdrop(), Theme::color(Theme::Token::Panel, true).name());
    Theme::setAppearance(AppAppearance::Light);
    QApplication::processEvents();
    EXPECT_EQ(colourOf(u"文件大小"_s), Theme::color(Theme::Token::Muted, false));
    EXPECT_EQ(backdrop(), Theme::color(Theme::Token::Panel, false).name());
}

TEST_F(PanelTest, AWrappedPathWithChineseFoldersShowsEveryLine)
{
    // Chinese folder names are drawn in a CJK face whose lines are taller than the interface font's.
    ASSERT_TRUE(QDir().mkpath(path(u"青岛外景/晚宴现场"_s)));
    Asset asset = makeAsset(writeJpeg(u"青岛外景/晚宴现场/IMG_0001.jpg"_s));
    openProject({ asset });
    WorkbenchView page(model());
    page.resize(1180, 760);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    QApplication::processEvents();

    const QPlainTextEdit *shown = nullptr;
    for (const QPlainTextEdit *edit : page.inspector()->findChildren<QPlainTextEdit *>())
        if (edit->toPlainText() == asset.path)
            shown = edit;
    ASSERT_NE(shown, nullptr);
    const QTextBlock block = shown->document()->firstBlock();
    ASSERT_GE(block.layout()->lineCount(), 2) << "the path should wrap in the inspector";
    ASSERT_LE(block.layout()->lineCount(), 3);
    const qreal needed = shown->document()->documentLayout()->blockBoundingRect(block).height();
    EXPECT_GE(shown->contentsRect().height(), int(std::ceil(needed)));
}

TEST_F(PanelTest, ColourButtonTooltipsAreTheModelsShortcutHints)
{
    openPhotos(1);
    InspectorWindow view(model());
    for (const ColorLabel label : allCases<ColorLabel>())
        EXPECT_EQ(view.inspector->colorButtons()[static_cast<std::size_t>(label)]->toolTip(),
            model().finderShortcutHint(label));
}

TEST(PanelFormatTest, ByteCountsInDecimalUnits)
{
    const std::pair<qint64, QString> cases[] { { 0, u"0 B"_s }, { 999, u"999 B"_s }, { 1000, u"1 KB"_s },
        { 12'345, u"12 KB"_s }, { 3'400'000, u"3.4 MB"_s }, { 1'250'000'000, u"1.25 GB"_s }, { 999'999, u"1 MB"_s } };
    for (const auto &[bytes, text] : cases)
        EXPECT_EQ(byteCountText(bytes), text) << bytes;
}

} // namespace
} // namespace Talvex
