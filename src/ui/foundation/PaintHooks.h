#pragma once

#include <functional>

class QWidget;

namespace Talvex
{

/// Runs `action` once, on a turn of the event loop after the widget's next paint: work the user does not see
/// at once waits until the widget has been drawn. Nothing runs if the widget goes first.
void afterNextPaint(QWidget *widget, std::function<void()> action);

} // namespace Talvex
