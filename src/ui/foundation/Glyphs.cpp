/*
 * Supplies the drawing helpers the pages share: a fixed seven-colour table indexed by
 * `StandardColor`, the colour-label fills built on it, a pixel-sized interface font, a decimal
 * byte-count formatter, and `drawGlyph`. `drawGlyph` squares the target and maps each symbol's
 * points from a 24-unit design grid through `PathStroke`. It saves and restores the painter around
 * the drawing, and hands names it does not know to `Theme::drawSymbol`.
 */
#include "foundation/Glyphs.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <QApplication>
#include <QFontDatabase>
#include <QPainter>
#include <QPainterPath>

#include "foundation/Theme.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{
namespace
{

// Maps a point on the 24×24 design grid into `box`. For example, with a 48-wide box at the origin,
// `at(12, 12)` gives (24, 24). Only `at` uses `box`; the painter is carried along and not read
// here.
struct PathStroke {
    QPainter &painter;
    QRectF box;
    QPointF at(qreal x, qreal y) const { return box.topLeft() + QPointF(x * box.width() / 24, y * box.height() / 24); }
};

// Builds `points * 2` vertices that alternate between the outer and inner radius. The first vertex
// points straight up (-π/2) and each later one turns π/points further; five points gives ten
// vertices 36° apart.
QPainterPath starPath(const QPointF &centre, qreal outer, qreal inner, int points)
{
    QPainterPath path;
    for (int i = 0; i < points * 2; ++i) {
        const qreal radius = i % 2 == 0 ? outer : inner;
        const qreal angle = -M_PI / 2 + i * M_PI / points;
        const QPointF point = centre + QPointF(std::cos(angle) * radius, std::sin(angle) * radius);
        if (i == 0)
            path.moveTo(point);
        else
            path.lineTo(point);
    }
    path.closeSubpath();
    return path;
}

// The order must match the `StandardColor` enum, because `standardColor` casts the enum value
// straight to an index.
const std::array<QColor, 7> &standardColors()
{
    // The desktop's standard red, orange, yellow, green, blue, purple and gray.
    static const std::array<QColor, 7> colors { QColor(255, 59, 48), QColor(255, 149, 0), QColor(255, 204, 0),
        QColor(40, 205, 65), QColor(0, 122, 255), QColor(175, 82, 222), QColor(142, 142, 147) };
    return colors;
}
} // namespace

// ---- Shared helpers -------------------------------------------------------------------------------------

QColor standardColor(StandardColor color) { return standardColors()[static_cast<std::size_t>(color)]; }

QColor labelColor(ColorLabel label)
{
    switch (label) {
    case ColorLabel::None:
        return Theme::withAlpha(Theme::muted(), 0.3);
    case ColorLabel::Red:
        return standardColor(StandardColor::Red);
    case ColorLabel::Orange:
        return standardColor(StandardColor::Orange);
    case ColorLabel::Yellow:
        return standardColor(StandardColor::Yellow);
    case ColorLabel::Green:
        return standardColor(StandardColor::Green);
    case ColorLabel::Blue:
        return standardColor(StandardColor::Blue);
    case ColorLabel::Purple:
        return standardColor(StandardColor::Purple);
    case ColorLabel::Gray:
        return standardColor(StandardColor::Gray);
    }
    // Reached only for a value outside the enum's named cases.
    return Theme::muted();
}

// The size is set in pixels, not points. A monospaced request starts from the system fixed font
// instead of the application font, and the weight is applied to either.
QFont uiFont(int pixels, QFont::Weight weight, bool monospaced)
{
    QFont font = monospaced ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : QApplication::font();
    font.setPixelSize(pixels);
    font.setWeight(weight);
    return font;
}

QString byteCountText(qint64 bytes)
{
    // Negative counts print as "0 B"; anything below 1000 prints as a whole number of bytes.
    if (bytes < 1000)
        return QString::number(std::max<qint64>(bytes, 0)) + u" B"_s;
    // Decimals per unit: none for KB, one for MB, two from GB up. PB is last, so larger counts
    // stay in PB.
    static const std::array<std::pair<const char *, int>, 5> units { { { "KB", 0 }, { "MB", 1 }, { "GB", 2 },
        { "TB", 2 }, { "PB", 2 } } };
    double value = static_cast<double>(bytes);
    for (std::size_t i = 0; i < units.size(); ++i) {
        value /= 1000.0;
        const auto [unit, decimals] = units[i];
        // Rounding happens before the unit test, so a value that rounds up to 1000 moves on to the
        // next unit. For example, 999,999 bytes gives 999.999 KB, which rounds to 1000. It then
        // becomes 0.999999 MB, which rounds to 1.0 and is trimmed to "1 MB".
        const double rounded = std::round(value * std::pow(10.0, decimals)) / std::pow(10.0, decimals);
        if (rounded < 1000.0 || i + 1 == units.size()) {
            QString number = QString::number(rounded, 'f', decimals);
            // Zeros are trimmed only after a decimal point, so "100 KB" keeps its zeros while
            // "1.50 GB" becomes "1.5 GB".
            if (number.contains(u'.')) {
                while (number.endsWith(u'0'))
                    number.chop(1);
                if (number.endsWith(u'.'))
                    number.chop(1);
            }
            return number + u' ' + QString::fromLatin1(unit);
        }
    }
    return {};
}

void drawGlyph(
    QPainter &painter, const QRectF &target, const QString &symbol, const QColor &color, const QColor &knockout)
{
    // Glyphs are drawn in a square, centred in `target` and sized by its shorter edge.
    const qreal side = std::min(target.width(), target.height());
    const QRectF box(target.center() - QPointF(side / 2, side / 2), QSizeF(side, side));
    const PathStroke s { painter, box };
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // The stroke width is a twelfth of the side, never thinner than one pixel.
    QPen pen(color, std::max<qreal>(1.0, side / 12));
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // The ring is inset by one stroke width on each side, so its stroke stays within `box`.
    const QRectF ring = box.adjusted(side / 12, side / 12, -side / 12, -side / 12);
    const auto check = [&] {
        QPainterPath path;
        path.moveTo(s.at(7.5, 12.5));
        path.lineTo(s.at(10.5, 15.5));
        path.lineTo(s.at(16.5, 8.5));
        painter.drawPath(path);
    };
    const auto cross = [&](qreal inset) {
        painter.drawLine(s.at(inset, inset), s.at(24 - inset, 24 - inset));
        painter.drawLine(s.at(24 - inset, inset), s.at(inset, 24 - inset));
    };
    if (symbol == u"circle"_s) {
        painter.drawEllipse(ring);
    } else if (symbol == u"checkmark.circle.fill"_s) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawEllipse(ring);
        pen.setColor(knockout);
        painter.setPen(pen);
        // A fully transparent knockout switches to Clear composition, so the check erases the disc
        // and whatever lies under it shows through. The later `restore` resets the composition
        // mode.
        if (knockout.alpha() == 0)
            painter.setCompositionMode(QPainter::CompositionMode_Clear);
        check();
    } else if (symbol == u"checkmark.circle"_s) {
        painter.drawEllipse(ring);
        check();
    } else if (symbol == u"xmark.circle"_s) {
        painter.drawEllipse(ring);
        cross(8.5);
    } else if (symbol == u"xmark"_s) {
        cross(6);
    } else if (symbol == u"minus.circle"_s) {
        painter.drawEllipse(ring);
        painter.drawLine(s.at(7.5, 12), s.at(16.5, 12));
    } else if (symbol == u"questionmark.circle"_s) {
        painter.drawEllipse(ring);
        // The question mark uses a bold font at 60 % of the side, never below 6 pixels.
        QFont font = uiFont(std::max(6, static_cast<int>(side * 0.6)), QFont::Bold);
        painter.setFont(font);
        painter.drawText(box, Qt::AlignCenter, u"?"_s);
    } else if (symbol == u"star.fill"_s) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawPath(starPath(box.center(), side / 2, side / 4.6, 5));
    } else if (symbol == u"flag.fill"_s) {
        painter.drawLine(s.at(6, 3), s.at(6, 21));
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        QPainterPath flag;
        flag.moveTo(s.at(6, 4));
        flag.cubicTo(s.at(10, 2), s.at(14, 7), s.at(19, 4.5));
        flag.lineTo(s.at(19, 13));
        flag.cubicTo(s.at(14, 15.5), s.at(10, 10.5), s.at(6, 12.5));
        flag.closeSubpath();
        painter.drawPath(flag);
    } else if (symbol == u"sparkles"_s) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawPath(starPath(s.at(10, 13), side * 0.36, side * 0.09, 4));
        painter.drawPath(starPath(s.at(18.5, 5.5), side * 0.18, side * 0.05, 4));
    } else if (symbol == u"viewfinder"_s) {
        // Each corner bracket runs from its corner 6 grid units along each edge: 3 to 9 and 15 to
        // 21.
        const qreal a = 3, b = 9, c = 15, d = 21;
        for (const auto &[corner, h, v] :
            std::array<std::tuple<QPointF, QPointF, QPointF>, 4> { std::tuple { s.at(a, a), s.at(b, a), s.at(a, b) },
                std::tuple { s.at(d, a), s.at(c, a), s.at(d, b) }, std::tuple { s.at(a, d), s.at(b, d), s.at(a, c) },
                std::tuple { s.at(d, d), s.at(c, d), s.at(d, c) } }) {
            painter.drawLine(corner, h);
            painter.drawLine(corner, v);
        }
        painter.drawEllipse(s.at(12, 12), side / 10, side / 10);
    } else if (symbol == u"slider.horizontal.3"_s) {
        const std::array<std::pair<qreal, qreal>, 3> rows { { { 6, 15 }, { 12, 8 }, { 18, 13 } } };
        for (const auto &[y, knob] : rows) {
            painter.drawLine(s.at(3, y), s.at(21, y));
            // Knobs are filled in the glyph colour, and the brush is cleared again before the next
            // track.
            painter.setBrush(color);
            painter.drawEllipse(s.at(knob, y), side / 11, side / 11);
            painter.setBrush(Qt::NoBrush);
        }
    } else {
        // The painter state is restored before delegating, so `Theme::drawSymbol` gets the
        // caller's painter and the original `target`, not the squared box.
        painter.restore();
        Theme::drawSymbol(painter, target, symbol, color);
        return;
    }
    painter.restore();
}

} // namespace Talvex
