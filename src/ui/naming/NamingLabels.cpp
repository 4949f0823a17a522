// The label, symbol and menu-text helpers that the files of the naming page share.
#include "naming/NamingLabels.h"

#include <QLabel>
#include <QPalette>

#include "foundation/Theme.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex::NamingLabels
{

namespace
{

// Sets the one colour on the three palette roles that labels, text fields and buttons draw their
// text with, so the helper fits any of those widgets.
void setTextColor(QWidget *widget, const QColor &color)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    palette.setColor(QPalette::ButtonText, color);
    widget->setPalette(palette);
}

} // namespace

QPixmap pageSymbol(const QString &symbol, const QColor &color, int size, qreal ratio)
{
    return Theme::symbol(symbol, color, size, ratio);
}

// Each "&" is doubled, so "R&D" becomes "R&&D" and a menu shows "R&D" with no mnemonic. The copy
// is needed because QString::replace works in place.
QString menuText(const QString &text)
{
    QString escaped = text;
    return escaped.replace(u'&', u"&&"_s);
}

QLabel *plainLabel(const QString &text, const QFont &font, const QColor &color, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    // Qt::PlainText stops the label from detecting markup in a name and rendering it as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    setTextColor(label, color);
    return label;
}

} // namespace Talvex::NamingLabels
