// Where the keyboard focus goes when the control that holds it is disabled.
#pragma once

class QWidget;

namespace Talvex
{

/// Keeps the keyboard focus of a control that is being disabled on `holder`, instead of letting Qt hand it on.
///
/// Qt gives the focus of a control that is disabled to the next control of the tab chain. A button that greys itself
/// while the work it started runs thus passes the focus to whatever follows it: a text field, whose whole text a focus
/// gained that way selects, so that the next key typed replaces it, or another button, which the space bar then
/// presses; and a scroll area on the way scrolls to show that control.
///
/// Called first in the focusNextPrevChild of `container` (Qt asks each parent of the control in turn), it gives the
/// focus to `holder`, which scrolls nothing, when the control holding it inside `container` is disabled, and answers
/// true: the focus has moved. Otherwise (a Tab on an enabled control, or a holder that cannot take the focus) it
/// answers false, and the focus moves on as usual.
bool keepFocusOfDisabledControl(QWidget *container, QWidget *holder);

} // namespace Talvex
