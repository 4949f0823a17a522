// The label, symbol and menu-text helpers that the files of the naming page share.
#pragma once

#include <QPixmap>
#include <QString>

class QColor;
class QFont;
class QLabel;
class QWidget;

namespace Talvex::NamingLabels
{

/// The page's symbols, drawn sharp on screens of up to twice the density.
QPixmap pageSymbol(const QString &symbol, const QColor &color, int size, qreal ratio = 2);
/// Menu texts take "&" as a mnemonic marker; a user's name shows it literally.
QString menuText(const QString &text);
/// A label of plain text (never markup) in one font and colour.
QLabel *plainLabel(const QString &text, const QFont &font, const QColor &color, QWidget *parent = nullptr);

} // namespace Talvex::NamingLabels
