#pragma once

#include <functional>

#include <QObject>
#include <QPointer>

class QKeyEvent;
class QWidget;

namespace Talvex
{

/// Catches the Delete key (Backspace) and the Forward Delete key (Delete) for the window of one widget, through an
/// event filter on the application, and turns an accepted press into `action`. A press is accepted only when the
/// handler is enabled, the key event is meant for that window, no modal dialog or popup is open, no modifier
/// other than the keypad is held and the focus is not in a widget that edits text or values. An accepted press
/// is consumed; its automatic repeats are consumed without running the action; every other key event passes
/// through untouched.
class SelectionDeleteKeyHandler : public QObject
{
public:
    /// Installs the filter on the application (which must exist) for the window `anchor` is in (looked up at
    /// each key, so the anchor may move into a window later); removes it when destroyed.
    explicit SelectionDeleteKeyHandler(QWidget *anchor, QObject *parent = nullptr);
    ~SelectionDeleteKeyHandler() override;

    bool enabled() const { return m_enabled; }
    void setEnabled(bool enabled) { m_enabled = enabled; }
    /// Replaces the action an accepted press runs; without one every key passes through.
    void setAction(std::function<void()> action) { m_action = std::move(action); }

    /// Whether the focus widget edits text or values, so that Delete belongs to it.
    static bool focusEditsText(const QWidget *focus);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    bool accepts(QObject *receiver, const QKeyEvent &event) const;

    QPointer<QWidget> m_anchor;
    bool m_enabled = false;
    std::function<void()> m_action;
};

} // namespace Talvex
