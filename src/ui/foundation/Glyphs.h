#pragma once

// The small drawing helpers every page shares: the desktop's standard colours and the colour label fills, the
// interface font, byte counts as file browsers show them, and the glyphs drawn by hand.

#include <QColor>
#include <QFont>
#include <QRectF>
#include <QString>

#include "Models.h"

class QPainter;

namespace Talvex
{

/// The desktop's standard colours, used for colour labels and warnings; one fixed table.
enum class StandardColor { Red, Orange, Yellow, Green, Blue, Purple, Gray };
QColor standardColor(StandardColor color);
/// The fill of a colour label's dot or button: the standard colour of that name, `muted` at 30 % for none.
QColor labelColor(ColorLabel label);
/// The interface font at `pixels` logical pixels.
QFont uiFont(int pixels, QFont::Weight weight = QFont::Normal, bool monospaced = false);
/// A byte count in decimal units as file browsers show it: "0 B", "512 B", "12 KB", "3.4 MB", "1.25 GB".
QString byteCountText(qint64 bytes);
/// Draws one of the workbench's symbols ("star.fill", "checkmark.circle", "xmark", "sparkles", …) into
/// `target` in one colour; `knockout` fills the marks cut out of filled symbols.
void drawGlyph(QPainter &painter, const QRectF &target, const QString &symbol, const QColor &color,
    const QColor &knockout = Qt::transparent);

} // namespace Talvex
