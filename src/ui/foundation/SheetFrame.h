// The frame of a confirmation sheet: its parts over a button row, made to fit the screen.
#pragma once

#include <QObject>

class QDialog;
class QHBoxLayout;
class QScrollArea;
class QVBoxLayout;
class QWidget;

namespace Talvex
{

/// Lays a sheet of fixed width out as its parts, stacked in an area that scrolls when the screen is too low for all
/// of them, over the row of its buttons, which stays in view. Each time the sheet is shown it is made as tall as its
/// parts and buttons need at its width, but no taller than its screen's available area leaves room for, so that on a
/// low screen nothing is drawn over anything else and nothing hides below the screen's edge.
class SheetFrame : public QObject
{
public:
    /// Lays `sheet` (which owns the frame) out with 28 px of padding on every side and `spacing` between the parts
    /// and above the button row.
    SheetFrame(QDialog *sheet, int spacing);

    /// The layout the parts go in, top to bottom.
    QVBoxLayout *parts() const { return m_parts; }
    /// The layout of the button row under the parts.
    QHBoxLayout *buttons() const { return m_buttons; }
    /// How tall the sheet is made at its width under a window frame on a screen whose available area is
    /// `availableHeight` high: all that its parts and buttons need, or all of that height.
    int fittedHeight(int availableHeight) const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void fit();

    QDialog *m_sheet;
    QScrollArea *m_scroll = nullptr;
    QWidget *m_content = nullptr;
    QVBoxLayout *m_parts = nullptr;
    QWidget *m_buttonRow = nullptr;
    QHBoxLayout *m_buttons = nullptr;
};

} // namespace Talvex
