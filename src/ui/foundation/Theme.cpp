/*
 * Supplies the app's colours, its appearance switching, symbol drawing and the small themed
 * widgets the pages are built from. Colours come from kTokens, a table indexed by Token that holds
 * a dark and a light RGB triple for each token. The appearance state lives in two atomics that
 * isDark combines, and setAppearance installs a palette built from the tokens on the whole
 * application. A symbol name is mapped to a theme icon and tinted; otherwise one of two hand-drawn
 * shapes is used, or a plain frame whose name is recorded. Most widgets here look up their token
 * colours each time they paint, so they follow an appearance change when repainted.
 */
#include "foundation/Theme.h"

#include <atomic>
#include <cmath>
#include <mutex>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHash>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QLoggingCategory>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPushButton>
#include <QSet>
#include <QStyleFactory>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QVBoxLayout>

#include "EnumTable.h"
#include "foundation/Glyphs.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{

namespace
{

// Each case pairs an appearance with its stored raw value and its displayed title. The cases are
// kept in declaration order.
constexpr std::array<EnumTable::Case<AppAppearance>, 3> kAppearances { {
    { AppAppearance::System, "system", u"跟随系统" },
    { AppAppearance::Light, "light", u"浅色" },
    { AppAppearance::Dark, "dark", u"深色" },
} };
static_assert(EnumTable::inDeclarationOrder(kAppearances));

// Holds the name that colorName returns and the dark and light RGB components, each in the range
// 0..1.
struct TokenEntry {
    Theme::Token token;
    const char *name;
    float dark[3];
    float light[3];
};

// Row i must describe the Token whose value is i, because color() and colorName() index this array
// by the enum's value. tokensInOrder checks this at compile time.
constexpr std::array<TokenEntry, 9> kTokens { {
    { Theme::Token::Background, "ArchiveBackground", { 0.075f, 0.075f, 0.075f }, { 0.965f, 0.97f, 0.965f } },
    { Theme::Token::Sidebar, "ArchiveSidebar", { 0.105f, 0.105f, 0.105f }, { 0.925f, 0.943f, 0.933f } },
    { Theme::Token::Panel, "ArchivePanel", { 0.14f, 0.14f, 0.14f }, { 1.0f, 1.0f, 1.0f } },
    { Theme::Token::Raised, "ArchiveRaised", { 0.2f, 0.2f, 0.2f }, { 0.9f, 0.922f, 0.91f } },
    { Theme::Token::Line, "ArchiveLine", { 0.29f, 0.29f, 0.29f }, { 0.815f, 0.842f, 0.825f } },
    { Theme::Token::Accent, "ArchiveAccent", { 0.88f, 0.88f, 0.88f }, { 0.145f, 0.38f, 0.255f } },
    { Theme::Token::Muted, "ArchiveMuted", { 0.65f, 0.65f, 0.65f }, { 0.365f, 0.41f, 0.39f } },
    { Theme::Token::Text, "ArchiveText", { 0.94f, 0.94f, 0.94f }, { 0.145f, 0.153f, 0.145f } },
    { Theme::Token::OnAccent, "ArchiveOnAccent", { 0.075f, 0.075f, 0.075f }, { 1.0f, 1.0f, 1.0f } },
} };

constexpr bool tokensInOrder()
{
    for (std::size_t i = 0; i < kTokens.size(); ++i)
        if (static_cast<std::size_t>(kTokens[i].token) != i)
            return false;
    return true;
}
static_assert(tokensInOrder());

Q_LOGGING_CATEGORY(lcTheme, "talvex.theme")

std::atomic<AppAppearance> g_appearance { AppAppearance::System };
// g_systemDark is set by the first setAppearance only. g_appearance either forces dark or light,
// or defers to g_systemDark.
std::atomic<bool> g_systemDark { false };

// Symbol names used by the views, and the Breeze icon drawn for each.
const QHash<QString, QString> &iconTable()
{
    // The table is built on first use, and C++ guarantees that initialisation of this static
    // happens once even with concurrent callers.
    static const QHash<QString, QString> table {
        { u"photo"_s, u"photo"_s },
        { u"film"_s, u"camera-video"_s },
        { u"music.note"_s, u"view-media-track"_s },
        { u"doc.text"_s, u"document-preview"_s },
        { u"arrow.clockwise.circle"_s, u"view-refresh"_s },
        { u"arrow.clockwise"_s, u"view-refresh"_s },
        // Media surfaces, the photo review and the workbench.
        { u"playpause"_s, u"media-playback-start"_s },
        { u"play.fill"_s, u"media-playback-start"_s },
        { u"pause.fill"_s, u"media-playback-pause"_s },
        { u"plus.magnifyingglass"_s, u"zoom-in"_s },
        { u"lock.fill"_s, u"object-locked"_s },
        { u"lock.open"_s, u"object-unlocked"_s },
        { u"chevron.left"_s, u"go-previous"_s },
        { u"chevron.right"_s, u"go-next"_s },
        { u"chevron.left.circle.fill"_s, u"go-previous"_s },
        { u"chevron.right.circle.fill"_s, u"go-next"_s },
        { u"star"_s, u"non-starred-symbolic"_s },
        { u"star.fill"_s, u"starred-symbolic"_s },
        { u"trash"_s, u"edit-delete"_s },
        { u"checkmark.circle"_s, u"dialog-ok-apply"_s },
        { u"flag.fill"_s, u"flag"_s },
        { u"questionmark.circle"_s, u"help-contextual"_s },
        { u"xmark.circle"_s, u"dialog-cancel"_s },
        { u"arrow.up.forward.square"_s, u"document-open-folder"_s },
        { u"sidebar.left"_s, u"view-left-new"_s },
        { u"sidebar.right"_s, u"view-right-new"_s },
        { u"rectangle.bottomthird.inset.filled"_s, u"view-split-top-bottom"_s },
        { u"arrow.up.left.and.arrow.down.right"_s, u"view-fullscreen"_s },
        { u"line.3.horizontal.decrease.circle"_s, u"view-filter"_s },
        { u"photo.on.rectangle.angled"_s, u"document-import"_s },
        { u"photo.badge.exclamationmark"_s, u"image-missing"_s },
        // The window frame: header, sidebar and footer.
        { u"plus"_s, u"list-add"_s },
        { u"internaldrive"_s, u"drive-harddisk-symbolic"_s },
        { u"folder"_s, u"folder"_s },
        { u"externaldrive.badge.xmark"_s, u"emblem-unavailable"_s },
        { u"square.grid.2x2"_s, u"view-grid"_s },
        { u"square.stack"_s, u"edit-copy"_s },
        { u"checkmark.shield"_s, u"security-high"_s },
        { u"rectangle.on.rectangle"_s, u"window-duplicate"_s },
        { u"tag"_s, u"tag"_s },
        { u"square.and.arrow.up"_s, u"document-share"_s },
        { u"slider.horizontal.3"_s, u"configure"_s },
        { u"folder.badge.plus"_s, u"folder-new"_s },
        { u"square.and.arrow.down"_s, u"document-import"_s },
        { u"arrow.right"_s, u"arrow-right"_s },
        { u"arrow.up.right"_s, u"window-new"_s },
        { u"magnifyingglass"_s, u"edit-find"_s },
        { u"rectangle.stack"_s, u"view-list-details"_s },
        { u"list.bullet.rectangle"_s, u"view-list-text"_s },
        { u"doc.on.doc"_s, u"edit-copy"_s },
        // Closing and removing: the screening panel's close button, a field chip's remove button.
        { u"xmark"_s, u"edit-delete-remove"_s },
        // The naming page.
        { u"checkmark"_s, u"checkmark"_s },
        { u"line.3.horizontal"_s, u"application-menu"_s },
        { u"list.bullet"_s, u"view-list-details"_s },
        { u"exclamationmark.circle"_s, u"data-warning"_s },
    };
    return table;
}

void useBreeze()
{
    static std::once_flag once;
    // This runs once per process. It adds /usr/share/icons to the search paths when absent and
    // selects the breeze theme before the first lookup in symbol().
    std::call_once(once, [] {
        QStringList paths = QIcon::themeSearchPaths();
        if (!paths.contains(u"/usr/share/icons"_s))
            paths.append(u"/usr/share/icons"_s);
        QIcon::setThemeSearchPaths(paths);
        QIcon::setThemeName(u"breeze"_s);
    });
}

// A stack of two photographs: the back one offset up and to the right, the front one showing hills and a sun.
void drawPhotoStack(QPainter &painter, const QRectF &box, const QColor &color)
{
    // Coordinates lie on a 24-unit grid scaled to the box width. At 48 px each unit is 2 px and
    // the pen is 3.2 px wide, and the pen is never thinner than 1 px.
    const qreal unit = box.width() / 24.0;
    QPen pen(color, std::max<qreal>(1.0, 1.6 * unit));
    pen.setJoinStyle(Qt::RoundJoin);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    const QPointF origin = box.topLeft();
    const auto at = [&](qreal x, qreal y) { return origin + QPointF(x * unit, y * unit); };
    QPainterPath back;
    // The back photo is an open path. Its left edge stops at y 6 and its bottom edge at x 19, just
    // outside the front photo, which spans 3..18 by 7..20.
    back.moveTo(at(7, 6));
    back.lineTo(at(7, 4));
    back.lineTo(at(21, 4));
    back.lineTo(at(21, 15));
    back.lineTo(at(19, 15));
    painter.drawPath(back);
    const QRectF front(at(3, 7), at(18, 20));
    painter.drawRoundedRect(front, 1.5 * unit, 1.5 * unit);
    QPainterPath hills;
    hills.moveTo(at(3.5, 18));
    hills.lineTo(at(8, 13));
    hills.lineTo(at(11, 16));
    hills.lineTo(at(13.5, 13.5));
    hills.lineTo(at(17.5, 18));
    painter.drawPath(hills);
    painter.drawEllipse(at(13.5, 10.5), 1.4 * unit, 1.4 * unit);
}

// An unreviewed asset's mark: a ring of twelve dots.
void drawDottedCircle(QPainter &painter, const QRectF &box, const QColor &color)
{
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    const QPointF centre = box.center();
    // Twelve dots sit 30° (π/6) apart on a circle of radius 0.38 of the width. Each dot's radius
    // is width/22, at least 0.6, so a 22 px box gives 1 px dots.
    const qreal radius = box.width() * 0.38;
    const qreal dot = std::max<qreal>(0.6, box.width() / 22.0);
    for (int index = 0; index < 12; ++index) {
        const qreal angle = index * M_PI / 6.0;
        painter.drawEllipse(centre + QPointF(std::cos(angle) * radius, std::sin(angle) * radius), dot, dot);
    }
}

// The names drawn as the plain frame so far; each is reported once.
QSet<QString> &unknownNames()
{
    // The set lasts for the whole process and is shared by symbol(), unknownSymbolsDrawn() and
    // forgetUnknownSymbolsDrawn().
    static QSet<QString> names;
    return names;
}

void drawFallback(QPainter &painter, const QRectF &box, const QColor &color)
{
    // At 24 px the inset is 4, so the frame is 16 px square with a corner radius of 2 and a pen
    // 24/14 ≈ 1.71 px wide.
    painter.setPen(QPen(color, std::max<qreal>(1.0, box.width() / 14.0)));
    painter.setBrush(Qt::NoBrush);
    const qreal inset = box.width() / 6.0;
    painter.drawRoundedRect(box.adjusted(inset, inset, -inset, -inset), inset / 2, inset / 2);
}

} // namespace

// These three lookups delegate to EnumTable over kAppearances.
QString rawValue(AppAppearance value) { return EnumTable::rawValue(kAppearances, value); }
QString title(AppAppearance value) { return EnumTable::title(kAppearances, value); }
std::optional<AppAppearance> appAppearanceFromRaw(QStringView raw) { return EnumTable::find(kAppearances, raw); }
const std::array<AppAppearance, 3> &allAppAppearances()
{
    static constexpr std::array<AppAppearance, 3> values = EnumTable::values(kAppearances);
    return values;
}

namespace Theme
{

const std::array<Token, 9> &allTokens()
{
    // Listed in the same order as kTokens, which is enum order.
    static constexpr std::array<Token, 9> tokens { Token::Background, Token::Sidebar, Token::Panel, Token::Raised,
        Token::Line, Token::Accent, Token::Muted, Token::Text, Token::OnAccent };
    return tokens;
}

// The array is indexed by the enum's value, so the token must be one of the nine declared.
QString colorName(Token token) { return QString::fromLatin1(kTokens[static_cast<std::size_t>(token)].name); }

QColor color(Token token, bool dark)
{
    const TokenEntry &entry = kTokens[static_cast<std::size_t>(token)];
    const float *triple = dark ? entry.dark : entry.light;
    // The alpha is always opaque. Callers that need transparency use withAlpha.
    return QColor::fromRgbF(triple[0], triple[1], triple[2], 1.0f);
}

// A lightness below 128 (of 255) counts as dark. A window colour of lightness 30 is dark and one
// of 200 is light.
bool prefersDark(const QPalette &platformPalette) { return platformPalette.color(QPalette::Window).lightness() < 128; }

bool isDark()
{
    switch (g_appearance.load()) {
    case AppAppearance::Dark:
        return true;
    case AppAppearance::Light:
        return false;
    case AppAppearance::System:
        return g_systemDark.load();
    }
    // Reached only for a value outside the three declared cases.
    return false;
}

AppAppearance appearance() { return g_appearance.load(); }

// Maps the tokens onto palette roles. Line serves as both Mid and Dark, and the disabled text
// roles take Muted.
QPalette palette(bool dark)
{
    QPalette result;
    const auto token = [dark](Token t) { return color(t, dark); };
    result.setColor(QPalette::Window, token(Token::Background));
    result.setColor(QPalette::WindowText, token(Token::Text));
    result.setColor(QPalette::Base, token(Token::Panel));
    result.setColor(QPalette::AlternateBase, token(Token::Raised));
    result.setColor(QPalette::Text, token(Token::Text));
    result.setColor(QPalette::Button, token(Token::Raised));
    result.setColor(QPalette::ButtonText, token(Token::Text));
    result.setColor(QPalette::Highlight, token(Token::Accent));
    result.setColor(QPalette::HighlightedText, token(Token::OnAccent));
    result.setColor(QPalette::ToolTipBase, token(Token::Panel));
    result.setColor(QPalette::ToolTipText, token(Token::Text));
    result.setColor(QPalette::PlaceholderText, token(Token::Muted));
    result.setColor(QPalette::Mid, token(Token::Line));
    result.setColor(QPalette::Dark, token(Token::Line));
    result.setColor(QPalette::Light, token(Token::Raised));
    result.setColor(QPalette::BrightText, token(Token::OnAccent));
    result.setColor(QPalette::Link, token(Token::Accent));
    result.setColor(QPalette::Disabled, QPalette::WindowText, token(Token::Muted));
    result.setColor(QPalette::Disabled, QPalette::Text, token(Token::Muted));
    result.setColor(QPalette::Disabled, QPalette::ButtonText, token(Token::Muted));
    return result;
}

void setAppearance(AppAppearance value)
{
    static std::once_flag once;
    // Only on the first call: the platform's darkness is recorded and the Fusion style is
    // installed. Later calls keep both.
    std::call_once(once, [] {
        // The platform's palette, before ours replaces it, is what "system" follows.
        g_systemDark = prefersDark(QGuiApplication::palette());
        QApplication::setStyle(QStyleFactory::create(u"Fusion"_s));
    });
    g_appearance = value;
    // The new appearance is stored before isDark() is read, so the installed palette matches it.
    QApplication::setPalette(palette(isDark()));
    // Views that draw tokens themselves repaint; the palette change repaints the rest.
    for (QWidget *widget : QApplication::allWidgets())
        widget->update();
}

QColor background() { return color(Token::Background, isDark()); }
QColor sidebar() { return color(Token::Sidebar, isDark()); }
QColor panel() { return color(Token::Panel, isDark()); }
QColor raised() { return color(Token::Raised, isDark()); }
QColor line() { return color(Token::Line, isDark()); }
QColor accent() { return color(Token::Accent, isDark()); }
QColor muted() { return color(Token::Muted, isDark()); }
QColor text() { return color(Token::Text, isDark()); }
QColor onAccent() { return color(Token::OnAccent, isDark()); }

// The colour is taken by value, so the caller's colour is left unchanged.
QColor withAlpha(QColor color, qreal alpha)
{
    color.setAlphaF(alpha);
    return color;
}

std::optional<QString> themeIconName(const QString &symbol)
{
    const auto found = iconTable().constFind(symbol);
    // A name that is not in the table gives nullopt. symbol() then uses its hand-drawn shapes or
    // the fallback frame.
    if (found == iconTable().constEnd())
        return std::nullopt;
    return *found;
}

QPixmap symbol(const QString &name, const QColor &color, int size, qreal devicePixelRatio)
{
    // The pixel size is the logical size times the ratio, rounded and at least 1. For example, 16
    // at ratio 1.5 gives 24 px.
    const int pixels = std::max(1, qRound(size * devicePixelRatio));
    QPixmap pixmap(pixels, pixels);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    bool drawn = false;
    if (const std::optional<QString> iconName = themeIconName(name)) {
        useBreeze();
        const QIcon icon = QIcon::fromTheme(*iconName);
        if (!icon.isNull()) {
            // The icon is asked for at the full pixel size and stretched to fill the pixmap.
            painter.drawPixmap(QRect(0, 0, pixels, pixels), icon.pixmap(QSize(pixels, pixels)));
            // The icon's own colours become one: every drawn pixel takes the tint, keeping its coverage.
            painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
            painter.fillRect(QRect(0, 0, pixels, pixels), color);
            drawn = true;
        }
    }
    // This is reached when the name has no table entry or the theme has no icon for it. Two names
    // have their own drawings, and every other name gets the frame.
    if (!drawn) {
        const QRectF box(0, 0, pixels, pixels);
        if (name == u"photo.stack"_s) {
            drawPhotoStack(painter, box, color);
        } else if (name == u"circle.dotted"_s) {
            drawDottedCircle(painter, box, color);
        } else {
            // Each unknown name is recorded and warned about only once. Later draws of the same
            // name skip the log.
            if (!unknownNames().contains(name)) {
                unknownNames().insert(name);
                qCWarning(lcTheme) << "no drawing for the symbol" << name << "- a plain frame stands in";
            }
            drawFallback(painter, box, color);
        }
    }
    painter.end();
    // With the ratio set, the pixmap paints at its logical size: 24 device pixels at 1.5 draw as
    // 16.
    pixmap.setDevicePixelRatio(devicePixelRatio);
    return pixmap;
}

QStringList unknownSymbolsDrawn()
{
    // The names are sorted because the set's iteration order is unspecified.
    QStringList names(unknownNames().begin(), unknownNames().end());
    names.sort();
    return names;
}

void forgetUnknownSymbolsDrawn() { unknownNames().clear(); }

QString statusSymbol(ReviewStatus status)
{
    switch (status) {
    case ReviewStatus::Unreviewed:
        // Not in the icon table, so it is drawn as the ring of dots.
        return u"circle.dotted"_s;
    case ReviewStatus::Keep:
        return u"checkmark.circle"_s;
    case ReviewStatus::Pick:
        return u"flag.fill"_s;
    case ReviewStatus::Review:
        return u"questionmark.circle"_s;
    case ReviewStatus::Reject:
        return u"xmark.circle"_s;
    }
    // Reached only for a value outside the declared cases.
    return {};
}

void drawSymbol(QPainter &painter, const QRectF &target, const QString &name, const QColor &color)
{
    // The symbol is a square whose side is the shorter side of the target. An empty or negative
    // target draws nothing.
    const qreal side = std::min(target.width(), target.height());
    if (side <= 0)
        return;
    // Uses the painted device's ratio so the pixmap is sharp on high-density screens, or 1 when
    // there is no device.
    const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const QPixmap pixmap = symbol(name, color, std::max(1, qRound(side)), ratio);
    // The square is centred in the target. A 40×20 target gets a 20 px square starting 10 px in
    // from the left.
    const QRectF square(target.center().x() - side / 2, target.center().y() - side / 2, side, side);
    painter.drawPixmap(square, pixmap, QRectF(QPointF(0, 0), QSizeF(pixmap.size())));
}

} // namespace Theme

TokenLabel::TokenLabel(const QString &text, const QFont &font, Theme::Token token, QWidget *parent)
    : QWidget(parent)
    , m_text(text)
    , m_token(token)
{
    setFont(font);
    // The widget paints its own text, so the accessible name carries it.
    setAccessibleName(text);
    // The height is fixed to the font's line height from sizeHint.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void TokenLabel::setText(const QString &text)
{
    m_text = text;
    setAccessibleName(text);
    updateGeometry();
    update();
}

QSize TokenLabel::sizeHint() const
{
    const QFontMetrics metrics(font());
    // There are two pixels of slack beyond the text's advance.
    return QSize(metrics.horizontalAdvance(m_text) + 2, metrics.height());
}

void TokenLabel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // The token colour is looked up at each paint, so the label follows an appearance change when
    // repainted.
    painter.setPen(Theme::color(m_token, Theme::isDark()));
    painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, m_text);
}

Eyebrow::Eyebrow(const QString &text, QWidget *parent)
    : TokenLabel(
        text,
        [] {
            QFont font = uiFont(10, QFont::DemiBold, true);
            // 1.8 px of absolute spacing is added between letters.
            font.setLetterSpacing(QFont::AbsoluteSpacing, 1.8);
            return font;
        }(),
        Theme::Token::Muted, parent)
{
}

SectionTitle::SectionTitle(const QString &number, const QString &title, QWidget *parent)
    : QWidget(parent)
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(9);
    // The number is a TokenLabel, not a QLabel, so sheetTexts leaves it out while it includes the
    // title.
    auto *numberLabel = new TokenLabel(number, uiFont(11, QFont::Medium, true), Theme::Token::Accent, this);
    auto *titleLabel = new QLabel(title, this);
    titleLabel->setTextFormat(Qt::PlainText);
    titleLabel->setFont(uiFont(14, QFont::DemiBold, false));
    layout->addWidget(numberLabel, 0, Qt::AlignVCenter);
    layout->addWidget(titleLabel, 0, Qt::AlignVCenter);
    layout->addStretch(1);
}

SmallIconButton::SmallIconButton(
    const QString &symbol, const QString &help, std::function<void()> action, QWidget *parent)
    : QAbstractButton(parent)
    , m_symbol(symbol)
{
    // The button is fixed at 28 × 28 and is reached by Tab but not by clicking.
    setFixedSize(28, 28);
    setToolTip(help);
    setAccessibleName(help);
    setCursor(Qt::ArrowCursor);
    setFocusPolicy(Qt::TabFocus);
    // With a null action nothing is connected, and a click only emits clicked.
    if (action)
        connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] { action(); });
}

void SmallIconButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A 13 px glyph is centred in the button.
    const QRectF glyph(QPointF(0, 0), QSizeF(13, 13));
    // Only a checkable button that is checked draws the tinted plate and the accent colour.
    const bool on = isCheckable() && isChecked();
    if (on) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(Theme::withAlpha(Theme::accent(), 0.14));
        painter.drawRoundedRect(QRectF(rect()).adjusted(2, 2, -2, -2), 5, 5);
    }
    Theme::drawSymbol(painter, glyph.translated(QRectF(rect()).center() - glyph.center()), m_symbol,
        on ? Theme::accent() : Theme::muted());
}

Panel::Panel(QWidget *parent)
    : QFrame(parent)
{
    // These margins shrink the contents rect, so any layout set on the panel starts 18 px in from
    // each edge.
    setContentsMargins(18, 18, 18, 18);
}

void Panel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The stroke is centred on the outline; half a pixel in keeps all of it inside the widget.
    const QRectF shape = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(QPen(Theme::line(), 1));
    painter.setBrush(Theme::panel());
    painter.drawRoundedRect(shape, 10, 10);
}

// The layout's own margins are zero, but the panel's 18 px contents margins still inset the
// content.
Panel *archivePanel(QWidget *content)
{
    auto *panel = new Panel;
    auto *layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(content);
    return panel;
}

ThemedLabel::ThemedLabel(const QString &text, const QFont &font, Theme::Token token, QWidget *parent)
    : QLabel(text, parent)
    , m_token(token)
{
    // Inside a button a label would draw in the button's text colour; it draws in its own token's.
    setForegroundRole(QPalette::WindowText);
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setFont(font);
    recolour();
}

// setAppearance replaces the application palette, which sends PaletteChange. The label then picks
// its token's colour for the new appearance.
void ThemedLabel::changeEvent(QEvent *event)
{
    QLabel::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        recolour();
}

void ThemedLabel::recolour()
{
    const QColor colour = Theme::color(m_token, Theme::isDark());
    // Returning when the colour is already right matters, because setPalette sends another
    // PaletteChange. Without this check, changeEvent and recolour would keep calling each other.
    if (palette().color(QPalette::WindowText) == colour)
        return;
    QPalette changed = palette();
    changed.setColor(QPalette::WindowText, colour);
    setPalette(changed);
}

SymbolView::SymbolView(const QString &symbol, int size, Theme::Token token, QWidget *parent)
    : QWidget(parent)
    , m_symbol(symbol)
    , m_token(token)
{
    // The widget is a fixed square of `size` pixels.
    setFixedSize(size, size);
}

void SymbolView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    Theme::drawSymbol(painter, QRectF(rect()), m_symbol, Theme::color(m_token, Theme::isDark()));
}

void FilledBox::paintEvent(QPaintEvent *) { QPainter(this).fillRect(rect(), Theme::color(m_token, Theme::isDark())); }

Divider::Divider(Qt::Orientation orientation, QWidget *parent)
    : QWidget(parent)
{
    // One pixel thick across the given orientation, stretching along it.
    if (orientation == Qt::Horizontal)
        setFixedHeight(1);
    else
        setFixedWidth(1);
}

void Divider::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), Theme::line());
}

QPushButton *sheetButton(const QString &text, bool prominent)
{
    // The button has no parent until the caller places it. The caller owns it.
    auto *button = new QPushButton(text);
    // Return must press no button of these sheets.
    button->setAutoDefault(false);
    button->setDefault(false);
    if (prominent)
        makeProminent(button);
    return button;
}

void makeProminent(QPushButton *button)
{
    // Only the groups of a button that can be pressed: the disabled group stays the one every button inherits, so a
    // button that would do nothing does not look as if it would.
    QPalette palette = button->palette();
    for (const QPalette::ColorGroup group : { QPalette::Active, QPalette::Inactive }) {
        palette.setColor(group, QPalette::Button, Theme::accent());
        palette.setColor(group, QPalette::ButtonText, Theme::onAccent());
    }
    button->setPalette(palette);
}

QListView *sheetList(int height, std::function<QStringList(const QModelIndex &row)> rowLines, const QString &separator)
{
    auto *list = new QListView;
    // Uniform sizes let the view lay out rows without asking each one. Extended selection allows
    // Shift and Ctrl ranges.
    list->setUniformItemSizes(true);
    list->setFixedHeight(height);
    list->setFrameShape(QFrame::NoFrame);
    list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->setAutoFillBackground(false);
    list->viewport()->setAutoFillBackground(false);
    // Right-clicking shows the list's actions as its menu, so "拷贝" appears there.
    list->setContextMenuPolicy(Qt::ActionsContextMenu);
    auto *copy = new QAction(u"拷贝"_s, list);
    copy->setShortcut(QKeySequence::Copy);
    // The widget shortcut context means Ctrl+C copies only while the list itself has focus.
    copy->setShortcutContext(Qt::WidgetShortcut);
    QObject::connect(copy, &QAction::triggered, list, [list, rowLines = std::move(rowLines), separator] {
        // selectedRows comes in selection order, so the rows are sorted to copy them top to
        // bottom.
        QModelIndexList rows = list->selectionModel()->selectedRows();
        std::sort(
            rows.begin(), rows.end(), [](const QModelIndex &a, const QModelIndex &b) { return a.row() < b.row(); });
        QStringList lines;
        for (const QModelIndex &row : rows)
            lines << rowLines(row);
        // An empty selection leaves the clipboard untouched.
        if (!lines.isEmpty())
            QApplication::clipboard()->setText(lines.join(separator));
    });
    list->addAction(copy);
    return list;
}

QStringList sheetTexts(const QWidget *sheet)
{
    QStringList result;
    // Labels are searched recursively, and labels with empty text are skipped. Widgets that paint
    // their own text, such as TokenLabel, are not QLabels and are left out.
    for (const QLabel *label : sheet->findChildren<QLabel *>())
        if (!label->text().isEmpty())
            result << label->text();
    return result;
}

// Both the main Return key and the keypad Enter key count.
bool isReturnKey(const QKeyEvent *event) { return event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter; }

SegmentButton::SegmentButton(const QString &text, QWidget *parent)
    : QPushButton(text, parent)
{
    // The button toggles on click, and Return never presses it.
    setCheckable(true);
    setAutoDefault(false);
}

QColor SegmentButton::checkedFill()
{
    // The style's own checked look only darkens the button a shade, which the dark palette's grey swallows. A
    // third of the accent stands out in both appearances and keeps the label readable on it.
    const QColor base = Theme::raised();
    const QColor accent = Theme::accent();
    constexpr qreal share = 0.3;
    // This is a linear mix 30 % of the way from Raised to Accent. In dark mode each channel is 0.2
    // + (0.88 − 0.2) × 0.3 = 0.404.
    return QColor::fromRgbF(base.redF() + (accent.redF() - base.redF()) * share,
        base.greenF() + (accent.greenF() - base.greenF()) * share,
        base.blueF() + (accent.blueF() - base.blueF()) * share);
}

QSize SegmentButton::sizeHint() const
{
    // The label's width, plus the icon and a 4 px gap when there is an icon.
    QSize contents(fontMetrics().horizontalAdvance(text()), fontMetrics().height());
    if (!icon().isNull())
        contents += QSize(iconSize().width() + 4, 0);
    // The push button's height, with ten pixels of room on either side of the label.
    return QSize(contents.width() + 20, QPushButton::sizeHint().height());
}

void SegmentButton::paintEvent(QPaintEvent *)
{
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    if (isChecked()) {
        // The on and sunken states are cleared so the style draws a normal button in the mixed
        // fill, not its own pressed shading.
        option.state &= ~(QStyle::State_On | QStyle::State_Sunken);
        option.palette.setColor(QPalette::Button, checkedFill());
        option.palette.setColor(QPalette::ButtonText, Theme::text());
    }
    painter.drawControl(QStyle::CE_PushButton, option);
}

BrandLogo::BrandLogo(QWidget *parent)
    : QWidget(parent)
{
    setAccessibleName(u"澄拣标志"_s);
}

QStringList BrandLogo::logoCandidates()
{
    QStringList candidates;
    if (QCoreApplication::instance()) {
        // The first candidate is a share folder next to the executable's directory, used only when
        // that folder exists. The second is always a path under the current working directory.
        const QString resources = QDir::cleanPath(QCoreApplication::applicationDirPath() + u"/../share/VorniqTalvex"_s);
        if (QFileInfo(resources).isDir())
            candidates.append(resources + u"/VorniqTalvexLogo.png"_s);
    }
    candidates.append(QDir::current().filePath(u"packaging/VorniqTalvexLogo.png"_s));
    return candidates;
}

QImage BrandLogo::loadLogo(const QStringList &candidates)
{
    for (const QString &candidate : candidates) {
        QImage image(candidate);
        if (!image.isNull())
            return image;
    }
    return {};
}

const QImage &BrandLogo::logo()
{
    // The logo is loaded on first use and kept for the process. A null result from a failed load
    // is kept too and never retried.
    static const QImage image = loadLogo(logoCandidates());
    return image;
}

void BrandLogo::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    // Everything painted here is clipped to a rectangle with 9 px corners.
    clip.addRoundedRect(QRectF(rect()), 9, 9);
    painter.setClipPath(clip);
    const QImage &image = logo();
    if (image.isNull()) {
        // Without a logo image, the hand-drawn photo stack is drawn in the accent colour.
        Theme::drawSymbol(painter, QRectF(rect()), u"photo.stack"_s, Theme::accent());
        return;
    }
    // The image is fitted keeping its aspect and centred. A 200×100 image in 50×50 becomes 50×25
    // at y 12.5.
    const QSizeF fitted = QSizeF(image.size()).scaled(QSizeF(size()), Qt::KeepAspectRatio);
    const QRectF target(QPointF((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
    painter.drawImage(target, image);
}

} // namespace Talvex
