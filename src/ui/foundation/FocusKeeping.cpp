/*
 * Moves the focus of a disabled control inside `container` onto an enabled, visible `holder`, and
 * reports whether it landed there.
 */
#include "foundation/FocusKeeping.h"

#include <QWidget>

namespace Talvex
{

bool keepFocusOfDisabledControl(QWidget *container, QWidget *holder)
{
    QWidget *window = container->window();
    QWidget *focus = window->focusWidget();
    if (!focus || focus->isEnabled() || !container->isAncestorOf(focus) || !holder || !holder->isEnabled()
        || !holder->isVisible())
        return false;
    holder->setFocus(Qt::OtherFocusReason);
    // Checks where the window's focus actually ended up instead of assuming that setFocus took
    // effect.
    return window->focusWidget() == holder;
}

} // namespace Talvex
