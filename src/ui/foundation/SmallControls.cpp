// The symbol button, and the check whether a text field has the keyboard.
#include "foundation/SmallControls.h"

#include <algorithm>

#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QTextEdit>

#include "foundation/Theme.h"

namespace Talvex
{

// The button starts in the muted colour with a transparent plate and takes no keyboard focus, so
// it is pressed by the mouse only.
SymbolButton::SymbolButton(const QString &symbol, int symbolSize, QWidget *parent)
    : QAbstractButton(parent)
    , m_symbol(symbol)
    , m_symbolSize(symbolSize)
    , m_colour(Theme::muted())
{
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
}

void SymbolButton::setSymbol(const QString &symbol)
{
    // An equal symbol returns early to skip a needless repaint. The size is untouched because the
    // symbol size does not change.
    if (symbol == m_symbol)
        return;
    m_symbol = symbol;
    update();
}

void SymbolButton::setColour(const QColor &colour)
{
    if (colour == m_colour)
        return;
    m_colour = colour;
    update();
}

void SymbolButton::setPlate(const QColor &plate)
{
    if (plate == m_plate)
        return;
    m_plate = plate;
    update();
}

void SymbolButton::setPadding(QMargins padding)
{
    // Padding and title change sizeHint, so these two ask the layout to recompute instead of only
    // repainting.
    m_padding = padding;
    updateGeometry();
}

void SymbolButton::setTitle(const QString &title, const QFont &font)
{
    m_title = title;
    setFont(font);
    updateGeometry();
}

QSize SymbolButton::sizeHint() const
{
    int width = m_symbolSize;
    // There is a 4 px gap between the symbol and the title. For example, symbol 16, title 40 px
    // and padding 6 on each side give 16 + 4 + 40 + 12 = 72 px.
    if (!m_title.isEmpty())
        width += 4 + fontMetrics().horizontalAdvance(m_title);
    const int height = std::max(m_symbolSize, fontMetrics().height());
    return QSize(width + m_padding.left() + m_padding.right(), height + m_padding.top() + m_padding.bottom());
}

void SymbolButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor colour = m_colour;
    if (!isEnabled())
        colour.setAlphaF(colour.alphaF() * 0.35f);
    // The plate is drawn only when its alpha is above zero. The default transparent plate draws
    // nothing.
    if (m_plate.alpha() > 0) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(m_plate);
        painter.drawRoundedRect(QRectF(rect()), 5, 5);
    }
    const QRect inner = rect().marginsRemoved(m_padding);
    // The symbol sits at the inner box's left edge and is centred vertically.
    const QRectF symbolBox(inner.left(), inner.center().y() - m_symbolSize / 2.0 + 0.5, m_symbolSize, m_symbolSize);
    Theme::drawSymbol(painter, symbolBox, m_symbol, colour);
    if (!m_title.isEmpty()) {
        painter.setPen(colour);
        painter.setFont(font());
        painter.drawText(
            QRectF(symbolBox.right() + 4, inner.top(), inner.right() - symbolBox.right() - 3, inner.height()),
            Qt::AlignVCenter | Qt::AlignLeft, m_title);
    }
}

bool textInputHasFocus()
{
    const QWidget *focus = QApplication::focusWidget();
    if (!focus)
        return false;
    // Line and text edits and spin boxes take typed text. A combo box counts only when it is
    // editable.
    if (qobject_cast<const QLineEdit *>(focus) || qobject_cast<const QTextEdit *>(focus)
        || qobject_cast<const QPlainTextEdit *>(focus) || qobject_cast<const QAbstractSpinBox *>(focus))
        return true;
    if (const auto *combo = qobject_cast<const QComboBox *>(focus))
        return combo->isEditable();
    return false;
}

} // namespace Talvex
