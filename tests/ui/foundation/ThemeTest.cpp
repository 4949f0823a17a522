/*
 * Tests the theme, whose appearance and colours are global: raw appearance names, the colour of
 * each token in both appearances, and the application palette a switch of appearance sets. They
 * also check that themed widgets repaint in the current colours, take clicks over their whole
 * square, pad their content and grey out when disabled. Symbols are drawn either as tinted Breeze
 * icons or, for names with no icon, by the theme itself, and the logo falls back to that symbol.
 * Tests that switch the appearance rely on the fixture's teardown to put Light back for the next
 * test.
 */
#include "foundation/Theme.h"

#include <cstdlib>
#include <memory>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QIcon>
#include <QLayout>
#include <QPalette>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include "TestSupport.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{
namespace
{

using Theme::Token;

class ThemeTest : public Test::TempDirTest
{
protected:
    // The appearance outlives each test, so a switch to Dark must be undone here, or every later
    // pixel check would read dark colours.
    void TearDown() override { Theme::setAppearance(AppAppearance::Light); }
};

TEST(AppAppearanceModes, RawValuesMatchExactly)
{
    EXPECT_EQ(appAppearanceFromRaw(u"dark"), AppAppearance::Dark);
    EXPECT_EQ(appAppearanceFromRaw(u"system"), AppAppearance::System);
    EXPECT_EQ(appAppearanceFromRaw(u"light"), AppAppearance::Light);
    // Matching is exact and case-sensitive: a capitalised or empty name gives no appearance.
    EXPECT_FALSE(appAppearanceFromRaw(u"Dark"));
    EXPECT_FALSE(appAppearanceFromRaw(u""));
    // This order, System, Light, Dark, is the order the appearances are listed in.
    EXPECT_EQ(allAppAppearances(), (std::array { AppAppearance::System, AppAppearance::Light, AppAppearance::Dark }));
    EXPECT_EQ(rawValue(AppAppearance::System), u"system"_s);
    EXPECT_EQ(title(AppAppearance::Dark), u"深色"_s);
}

TEST(ThemeTokens, EveryTokenHasItsNameAndTwoOpaqueSrgbValues)
{
    struct Case {
        Token token;
        QString name;
        QColor dark;
        QColor light;
    };
    // Expected colours are built from float channels with full alpha, so each compares equal only
    // if the theme stores the same opaque RGB value.
    const auto rgb = [](float r, float g, float b) { return QColor::fromRgbF(r, g, b, 1.0f); };
    const Case cases[] = {
        { Token::Background, u"ArchiveBackground"_s, rgb(0.075f, 0.075f, 0.075f), rgb(0.965f, 0.97f, 0.965f) },
        { Token::Sidebar, u"ArchiveSidebar"_s, rgb(0.105f, 0.105f, 0.105f), rgb(0.925f, 0.943f, 0.933f) },
        { Token::Panel, u"ArchivePanel"_s, rgb(0.14f, 0.14f, 0.14f), rgb(1, 1, 1) },
        { Token::Raised, u"ArchiveRaised"_s, rgb(0.2f, 0.2f, 0.2f), rgb(0.9f, 0.922f, 0.91f) },
        { Token::Line, u"ArchiveLine"_s, rgb(0.29f, 0.29f, 0.29f), rgb(0.815f, 0.842f, 0.825f) },
        { Token::Accent, u"ArchiveAccent"_s, rgb(0.88f, 0.88f, 0.88f), rgb(0.145f, 0.38f, 0.255f) },
        { Token::Muted, u"ArchiveMuted"_s, rgb(0.65f, 0.65f, 0.65f), rgb(0.365f, 0.41f, 0.39f) },
        { Token::Text, u"ArchiveText"_s, rgb(0.94f, 0.94f, 0.94f), rgb(0.145f, 0.153f, 0.145f) },
        { Token::OnAccent, u"ArchiveOnAccent"_s, rgb(0.075f, 0.075f, 0.075f), rgb(1, 1, 1) },
    };
    // Asserting the count first means a new token with no row here fails at once, instead of going
    // untested.
    ASSERT_EQ(std::size(cases), Theme::allTokens().size());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        EXPECT_EQ(Theme::colorName(c.token), c.name);
        EXPECT_EQ(Theme::color(c.token, true), c.dark);
        EXPECT_EQ(Theme::color(c.token, false), c.light);
        // Only the dark value of each token is checked for full alpha and the plain RGB spec.
        EXPECT_EQ(Theme::color(c.token, true).alphaF(), 1.0f);
        EXPECT_EQ(Theme::color(c.token, true).spec(), QColor::Rgb);
    }
}

TEST_F(ThemeTest, AppearanceRecoloursWithoutRebuildingAndSystemFollowsThePalette)
{
    Theme::setAppearance(AppAppearance::Dark);
    EXPECT_TRUE(Theme::isDark());
    EXPECT_EQ(Theme::accent(), Theme::color(Token::Accent, true));
    // Switching the appearance also sets the application palette, whose window colour follows the
    // background token.
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), Theme::color(Token::Background, true));
    Theme::setAppearance(AppAppearance::Light);
    EXPECT_FALSE(Theme::isDark());
    EXPECT_EQ(Theme::accent(), Theme::color(Token::Accent, false));
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), Theme::color(Token::Background, false));

    QPalette night;
    night.setColor(QPalette::Window, QColor(30, 30, 30));
    QPalette day;
    day.setColor(QPalette::Window, QColor(240, 240, 240));
    // A dark window colour (grey 30) counts as preferring dark, a light one (grey 240) does not.
    EXPECT_TRUE(Theme::prefersDark(night));
    EXPECT_FALSE(Theme::prefersDark(day));

    // A painted element picks the new colours on its next paint.
    Eyebrow eyebrow(u"ABC"_s);
    eyebrow.resize(eyebrow.sizeHint());
    // The darkest grey level over the grabbed widget tracks its text colour: low for dark text on
    // a light theme, higher once the same widget repaints under Dark.
    const auto darkestPixel = [&] {
        const QImage image = eyebrow.grab().toImage();
        int darkest = 255;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                darkest = std::min(darkest, qGray(image.pixel(x, y)));
        return darkest;
    };
    const int light = darkestPixel();
    Theme::setAppearance(AppAppearance::Dark);
    // The eyebrow is not rebuilt between the two grabs, so the change can only come from reading
    // the theme at paint time.
    EXPECT_GT(darkestPixel(), light);
}

TEST_F(ThemeTest, EyebrowAndSectionTitleUseTheirFonts)
{
    const Eyebrow eyebrow(u"素材 · PHOTO"_s);
    EXPECT_EQ(eyebrow.font().pixelSize(), 10);
    EXPECT_EQ(eyebrow.font().weight(), QFont::DemiBold);
    // Qt keeps the spacing in 1/64 pixel.
    EXPECT_NEAR(eyebrow.font().letterSpacing(), 1.8, 1.0 / 64);
    EXPECT_EQ(eyebrow.text(), u"素材 · PHOTO"_s);

    SectionTitle heading(u"01"_s, u"命名规则"_s);
    heading.adjustSize();
    EXPECT_EQ(heading.layout()->spacing(), 9);
    // Only direct children count, in order: first the number label, then the title label.
    const QList<QWidget *> children = heading.findChildren<QWidget *>(Qt::FindDirectChildrenOnly);
    ASSERT_EQ(children.size(), 2);
    EXPECT_EQ(children[0]->font().pixelSize(), 11);
    EXPECT_EQ(children[1]->font().pixelSize(), 14);
    EXPECT_EQ(children[1]->font().weight(), QFont::DemiBold);
}

TEST_F(ThemeTest, SmallIconButtonTakesClicksAnywhereInItsSquare)
{
    int clicks = 0;
    SmallIconButton button(u"arrow.clockwise"_s, u"重新载入"_s, [&] { ++clicks; });
    button.show();
    EXPECT_EQ(button.size(), QSize(28, 28));
    EXPECT_EQ(button.toolTip(), u"重新载入"_s);
    EXPECT_EQ(button.accessibleName(), u"重新载入"_s);
    // The four corners and the centre of the 28×28 square each count one click.
    for (const QPoint corner : { QPoint(0, 0), QPoint(27, 0), QPoint(0, 27), QPoint(27, 27), QPoint(14, 14) })
        QTest::mouseClick(&button, Qt::LeftButton, {}, corner);
    EXPECT_EQ(clicks, 5);
    // x = 29 lies outside the square, so the count must stay at five.
    QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(29, 14));
    EXPECT_EQ(clicks, 5);
}

TEST_F(ThemeTest, PanelPadsItsContentBy18)
{
    auto *content = new QWidget;
    content->setFixedSize(100, 40);
    Panel *panel = archivePanel(content);
    panel->adjustSize();
    panel->show();
    // Padding of 18 on each side gives 100 + 2 × 18 = 136 wide and 40 + 2 × 18 = 76 high.
    EXPECT_EQ(panel->size(), QSize(136, 76));
    EXPECT_EQ(content->geometry(), QRect(18, 18, 100, 40));
    // The fill is the panel colour and the outline the line colour.
    Theme::setAppearance(AppAppearance::Dark);
    const QImage image = panel->grab().toImage();
    // At y = 8 the pixel lies inside the padding, clear of the outline, so it shows the fill
    // exactly.
    EXPECT_EQ(image.pixelColor(60, 8).rgb(), Theme::panel().rgb());
    const QColor edge = image.pixelColor(60, 0);
    // The top row is the outline; antialiasing blends it with the fill, so only the red channel is
    // compared, within 40.
    EXPECT_NEAR(edge.red(), Theme::line().red(), 40);
    delete panel;
}

int distance(const QColor &a, const QColor &b)
{
    // Sum of the absolute channel differences, e.g. (10,20,30) against (13,18,30) gives 3 + 2 + 0
    // = 5.
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
}

// Whether the button's fill, left of its centred text, is nearer the accent than the raised colour of plain buttons.
bool filledWithAccent(const QImage &grab)
{
    // x = 12 at mid-height lies left of the centred label, so the sample is fill and not text.
    const QColor fill = grab.pixelColor(12, grab.height() / 2);
    return distance(fill, Theme::accent()) < distance(fill, Theme::raised());
}

TEST_F(ThemeTest, AProminentButtonThatCannotBePressedLooksLikeAnyDisabledButton)
{
    for (const AppAppearance appearance : { AppAppearance::Light, AppAppearance::Dark }) {
        SCOPED_TRACE(rawValue(appearance).toStdString());
        Theme::setAppearance(appearance);
        // The buttons have no parent, so the unique_ptrs own them; true asks for the prominent
        // style.
        const std::unique_ptr<QPushButton> prominent(sheetButton(u"确认生成 3 件校验副本"_s, true));
        const std::unique_ptr<QPushButton> plain(sheetButton(u"确认生成 3 件校验副本"_s, false));
        prominent->resize(220, 32);
        plain->resize(220, 32);
        const QImage enabled = prominent->grab().toImage();
        EXPECT_TRUE(filledWithAccent(enabled));
        EXPECT_NE(enabled, plain->grab().toImage());

        prominent->setEnabled(false);
        plain->setEnabled(false);
        const QImage disabled = prominent->grab().toImage();
        EXPECT_NE(disabled, enabled);
        EXPECT_FALSE(filledWithAccent(disabled));
        // Disabled, the prominent button must match the plain one pixel for pixel, not merely lose
        // its accent.
        EXPECT_EQ(disabled, plain->grab().toImage());

        // Pressable again, it is filled with the accent again.
        prominent->setEnabled(true);
        // Enabling it again must restore exactly the first enabled image.
        EXPECT_EQ(prominent->grab().toImage(), enabled);
    }
}

TEST_F(ThemeTest, BreezeIconsStandInForTheSymbolsAndAreTinted)
{
    for (const QString &symbol :
        { u"photo"_s, u"film"_s, u"music.note"_s, u"doc.text"_s, u"arrow.clockwise.circle"_s }) {
        SCOPED_TRACE(symbol.toStdString());
        // Each of these names has a matching theme icon name.
        const std::optional<QString> icon = Theme::themeIconName(symbol);
        ASSERT_TRUE(icon);
        const QImage drawn = Theme::symbol(symbol, QColor(200, 10, 10), 25).toImage();
        // Drawing a symbol chose the Breeze theme, which has this icon.
        EXPECT_EQ(QIcon::themeName(), u"breeze"_s);
        EXPECT_FALSE(QIcon::fromTheme(*icon).isNull());
        int coloured = 0;
        for (int y = 0; y < drawn.height(); ++y)
            for (int x = 0; x < drawn.width(); ++x) {
                const QColor pixel = drawn.pixelColor(x, y);
                // Only nearly opaque pixels are checked, since the premultiplied, faded edges
                // drift further from the tint.
                if (pixel.alpha() > 200) {
                    ++coloured;
                    // Premultiplied edges round by a step or two.
                    EXPECT_NEAR(pixel.red(), 200, 3);
                    EXPECT_NEAR(pixel.green(), 10, 3);
                    EXPECT_NEAR(pixel.blue(), 10, 3);
                }
            }
        EXPECT_GT(coloured, 20);
    }
    // This name has no theme icon, yet drawing it at 40 pixels must still cover more than 100
    // opaque pixels.
    EXPECT_FALSE(Theme::themeIconName(u"photo.stack"_s));
    const QImage stack = Theme::symbol(u"photo.stack"_s, Qt::blue, 40).toImage();
    int drawn = 0;
    for (int y = 0; y < stack.height(); ++y)
        for (int x = 0; x < stack.width(); ++x)
            drawn += qAlpha(stack.pixel(x, y)) > 128;
    EXPECT_GT(drawn, 100);
}

TEST_F(ThemeTest, LogoIsTheFirstCandidateThatLoadsElseTheSymbol)
{
    QImage red(20, 10, QImage::Format_RGB32);
    red.fill(Qt::red);
    const QString broken = writeFile(u"broken.png"_s, "not an image");
    const QString good = path(u"logo.png"_s);
    ASSERT_TRUE(red.save(good));
    // The missing file and the one that does not decode are both skipped, so the 20×10 image from
    // the third candidate is returned.
    EXPECT_EQ(BrandLogo::loadLogo({ path(u"missing.png"_s), broken, good }).size(), QSize(20, 10));
    // A list whose only candidate fails to decode gives a null image, not an error.
    EXPECT_TRUE(BrandLogo::loadLogo({ broken }).isNull());
    EXPECT_TRUE(BrandLogo::logoCandidates().constLast().endsWith(u"packaging/VorniqTalvexLogo.png"_s));

    // None ships: the logo is the accent-coloured symbol, clipped and labelled.
    ASSERT_TRUE(BrandLogo::logo().isNull());
    Theme::setAppearance(AppAppearance::Light);
    // The logo is drawn from the symbol in the accent colour, since the assert above found no logo
    // image.
    BrandLogo logo;
    logo.resize(64, 64);
    EXPECT_EQ(logo.accessibleName(), u"澄拣标志"_s);
    const QImage shown = logo.grab().toImage();
    int accent = 0;
    for (int y = 0; y < shown.height(); ++y)
        for (int x = 0; x < shown.width(); ++x)
            accent += shown.pixelColor(x, y).rgb() == Theme::accent().rgb();
    EXPECT_GT(accent, 50);
}

} // namespace
} // namespace Talvex
