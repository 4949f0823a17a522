#pragma once

#include <array>
#include <functional>
#include <optional>

#include <QAbstractButton>
#include <QColor>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "Models.h"

class QListView;
class QModelIndex;

class QKeyEvent;
class QPainter;
class QPalette;

namespace Talvex
{

/// The appearance modes, stored under the setting "appAppearance" by their raw values.
enum class AppAppearance { System, Light, Dark };

/// "system", "light", "dark".
QString rawValue(AppAppearance value);
/// "跟随系统", "浅色", "深色".
QString title(AppAppearance value);
/// The mode of exactly one of the raw values (case-sensitive); nullopt for any other text.
std::optional<AppAppearance> appAppearanceFromRaw(QStringView raw);
/// The modes in the order a picker shows them.
const std::array<AppAppearance, 3> &allAppAppearances();

// The one palette every view draws with: nine tokens, each with a light and a dark value. A token is read at
// the moment a view draws, so changing the appearance recolours every view on its next paint without any view
// being rebuilt.
namespace Theme
{

enum class Token { Background, Sidebar, Panel, Raised, Line, Accent, Muted, Text, OnAccent };

/// The nine tokens in declaration order.
const std::array<Token, 9> &allTokens();
/// "Archive" followed by the token's name with a capital initial ("ArchiveOnAccent").
QString colorName(Token token);
/// The token's opaque sRGB colour for a dark or a light appearance.
QColor color(Token token, bool dark);

/// Whether views currently draw dark: "dark" forces it, "light" forbids it, "system" follows the lightness of the
/// platform's palette.
bool isDark();
/// True when the palette's window colour is darker than mid-grey (Qt 6.4 offers no colour-scheme query).
bool prefersDark(const QPalette &platformPalette);
/// Chooses the appearance and gives the application the Fusion style with the matching palette. Needs a
/// QApplication. The platform's own palette is remembered at the first call, for "system".
void setAppearance(AppAppearance appearance);
AppAppearance appearance();
/// The widget palette made of the tokens.
QPalette palette(bool dark);

QColor background();
QColor sidebar();
QColor panel();
QColor raised();
QColor line();
QColor accent();
QColor muted();
QColor text();
QColor onAccent();
/// `color` at the opacity `alpha` (0 to 1).
QColor withAlpha(QColor color, qreal alpha);

/// The theme icon that stands for a symbol name ("photo", "film", "arrow.clockwise.circle", …); nullopt for a
/// symbol the icon theme has no fitting icon for (those are drawn by hand).
std::optional<QString> themeIconName(const QString &symbol);
/// The symbol drawn in one colour into a square of `size` logical pixels at the device pixel ratio: the Breeze
/// icon tinted, or a hand-drawn figure for the symbols Breeze lacks ("photo.stack", "circle.dotted"). A name
/// the table does not know is drawn as a plain frame, and reported once (category "talvex.theme").
QPixmap symbol(const QString &symbol, const QColor &color, int size, qreal devicePixelRatio = 1);
/// Draws the symbol fitted into `target`, keeping it square and centred.
void drawSymbol(QPainter &painter, const QRectF &target, const QString &symbol, const QColor &color);
/// The names drawn as a plain frame since the start (or the last forgetting), sorted: a view asked for a symbol
/// the table does not know.
QStringList unknownSymbolsDrawn();
void forgetUnknownSymbolsDrawn();
/// The symbol of a review status wherever one is shown ("circle.dotted" for an unreviewed asset).
QString statusSymbol(ReviewStatus status);

} // namespace Theme

/// A one-line text drawn in a token's colour.
class TokenLabel : public QWidget
{
public:
    TokenLabel(const QString &text, const QFont &font, Theme::Token token, QWidget *parent = nullptr);

    QString text() const { return m_text; }
    void setText(const QString &text);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_text;
    Theme::Token m_token;
};

/// A wrapping plain-text label in one token's colour; it takes the token's new colour when the appearance
/// changes.
class ThemedLabel : public QLabel
{
public:
    ThemedLabel(const QString &text, const QFont &font, Theme::Token token, QWidget *parent = nullptr);

protected:
    void changeEvent(QEvent *event) override;

private:
    void recolour();

    Theme::Token m_token;
};

/// A symbol drawn in one token's colour at a fixed size.
class SymbolView : public QWidget
{
public:
    SymbolView(const QString &symbol, int size, Theme::Token token, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_symbol;
    Theme::Token m_token;
};

/// A plain area filled with one token's colour.
class FilledBox : public QWidget
{
public:
    explicit FilledBox(Theme::Token token, QWidget *parent = nullptr)
        : QWidget(parent)
        , m_token(token)
    {
    }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    Theme::Token m_token;
};

/// A one-pixel rule in the line colour; horizontal or vertical.
class Divider : public QWidget
{
public:
    explicit Divider(Qt::Orientation orientation, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};

/// A small caption over a section: the text verbatim, 10 px semibold monospaced, tracking 1.8, in `muted`.
class Eyebrow : public TokenLabel
{
public:
    explicit Eyebrow(const QString &text, QWidget *parent = nullptr);
};

/// A numbered heading: the number (11 px medium monospaced, `accent`) and the title (14 px semibold, in the
/// inherited text colour), 9 px apart.
class SectionTitle : public QWidget
{
public:
    SectionTitle(const QString &number, const QString &title, QWidget *parent = nullptr);
};

/// A bezel-less 28 × 28 button showing a symbol at 13 px in `muted`; the whole square takes clicks. Its tooltip
/// and accessible name are `help`. Made checkable and checked, it shows the symbol in `accent` on a plate of it.
class SmallIconButton : public QAbstractButton
{
public:
    SmallIconButton(
        const QString &symbol, const QString &help, std::function<void()> action = {}, QWidget *parent = nullptr);

    QString symbol() const { return m_symbol; }
    void setSymbol(const QString &symbol)
    {
        m_symbol = symbol;
        update();
    }
    QSize sizeHint() const override { return QSize(28, 28); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_symbol;
};

/// The panel look: 18 px of padding on every side, over a rounded rectangle (radius 10) filled with `panel` and
/// stroked with `line` at 1 px.
class Panel : public QFrame
{
public:
    explicit Panel(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};

/// Puts `content` inside a new Panel (which takes ownership) and returns the panel.
Panel *archivePanel(QWidget *content);

/// A button of a confirmation sheet: Return never presses it (never the default, never auto-default); a
/// prominent one is filled with the accent colour (`makeProminent`).
QPushButton *sheetButton(const QString &text, bool prominent);
/// The prominent look: filled with `accent`, its text in `onAccent`, while the button can be pressed. A disabled
/// prominent button looks like any other disabled button.
void makeProminent(QPushButton *button);
/// The list of a confirmation sheet, `height` tall, for the caller's model and delegate: only the rows scrolled into
/// view are painted, several rows can be selected, and "拷贝" (Ctrl+C, or the context menu) puts the lines `rowLines`
/// gives for each selected row on the clipboard, in list order, joined by `separator`.
QListView *sheetList(int height, std::function<QStringList(const QModelIndex &row)> rowLines, const QString &separator);
/// The non-empty texts of the labels of `sheet`, from top to bottom.
QStringList sheetTexts(const QWidget *sheet);
/// Return or Enter: the keys a sheet without a default button swallows.
bool isReturnKey(const QKeyEvent *event);

/// One segment of a segmented control: a checkable button no wider than its text needs (not a push button's
/// 80 px), never the default button. The checked segment is filled with `accent` mixed into `raised`, so that
/// it stands out from the others in the dark appearance as in the light one.
class SegmentButton : public QPushButton
{
public:
    explicit SegmentButton(const QString &text, QWidget *parent = nullptr);

    /// The fill of a checked segment in the current appearance.
    static QColor checkedFill();

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;
};

/// The product logo, clipped to a rounded rectangle (radius 9), fitted into the size its parent gives; the
/// symbol "photo.stack" in `accent` when no logo image loads. Accessible name "澄拣标志".
class BrandLogo : public QWidget
{
public:
    explicit BrandLogo(QWidget *parent = nullptr);

    /// The logo of this process: looked up once, on first use, in `logoCandidates()`; a null image when none
    /// loads (the lookup is not repeated).
    static const QImage &logo();
    /// "VorniqTalvexLogo.png" in the application's data folder ("share/VorniqTalvex" beside the executable's
    /// folder, when it exists), then "packaging/VorniqTalvexLogo.png" under the working folder.
    static QStringList logoCandidates();
    /// The first candidate that loads as an image; null when none does.
    static QImage loadLogo(const QStringList &candidates);

protected:
    void paintEvent(QPaintEvent *event) override;
};

} // namespace Talvex
