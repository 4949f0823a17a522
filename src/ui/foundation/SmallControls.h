#pragma once

// Small controls the pages share beside Theme's: the symbol button, and whether a text field has the keyboard.

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QMargins>
#include <QString>

namespace Talvex
{

/// A bezel-less button drawing a symbol, and optionally a title beside it, in a colour the owner sets, on an
/// optional rounded plate (radius 5). Disabled, it draws at 35 % of its colour.
class SymbolButton : public QAbstractButton
{
public:
    SymbolButton(const QString &symbol, int symbolSize, QWidget *parent = nullptr);

    void setSymbol(const QString &symbol);
    QString symbol() const { return m_symbol; }
    void setColour(const QColor &colour);
    QColor colour() const { return m_colour; }
    void setPlate(const QColor &plate);
    QColor plate() const { return m_plate; }
    void setPadding(QMargins padding);
    void setTitle(const QString &title, const QFont &font);
    QString title() const { return m_title; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_symbol;
    int m_symbolSize;
    QColor m_colour;
    QColor m_plate = Qt::transparent;
    QMargins m_padding;
    QString m_title;
};

/// Whether a widget that takes typed text has the keyboard focus: single-letter keys then belong to it.
bool textInputHasFocus();

} // namespace Talvex
