/*
 * Runs a callback once after a widget's next paint: a watcher parented to the widget filters its
 * events and, on the first paint, detaches, queues the action in the widget's context and deletes
 * itself.
 */
#include "foundation/PaintHooks.h"

#include <QEvent>
#include <QTimer>
#include <QWidget>

namespace Talvex
{

namespace
{

class PaintWatcher : public QObject
{
public:
    PaintWatcher(QWidget *widget, std::function<void()> action)
        : QObject(widget)
        , m_action(std::move(action))
    {
        widget->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && m_action) {
            watched->removeEventFilter(this);
            // After the paint itself, so the frame is not held back.
            QTimer::singleShot(0, parent(), std::exchange(m_action, {}));
            deleteLater();
        }
        // Returns false so the paint still reaches the widget.
        return false;
    }

private:
    std::function<void()> m_action;
};

} // namespace

void afterNextPaint(QWidget *widget, std::function<void()> action) { new PaintWatcher(widget, std::move(action)); }

} // namespace Talvex
