#include "shell/SelectionDeleteKeyHandler.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QWidget>

namespace Talvex
{

namespace
{

bool isDeleteKey(int key) { return key == Qt::Key_Backspace || key == Qt::Key_Delete; }

bool holdsCommandModifier(Qt::KeyboardModifiers modifiers)
{
    // The keypad flag does not count: Delete on the numeric pad acts like the main key.
    return (modifiers & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) != 0;
}

QWidget *widgetOf(QObject *object)
{
    if (auto *widget = qobject_cast<QWidget *>(object))
        return widget;
    return nullptr;
}

} // namespace

SelectionDeleteKeyHandler::SelectionDeleteKeyHandler(QWidget *anchor, QObject *parent)
    : QObject(parent)
    , m_anchor(anchor)
{
    qApp->installEventFilter(this);
}

SelectionDeleteKeyHandler::~SelectionDeleteKeyHandler()
{
    if (qApp)
        qApp->removeEventFilter(this);
}

bool SelectionDeleteKeyHandler::focusEditsText(const QWidget *focus)
{
    if (!focus)
        return false;
    if (const auto *line = qobject_cast<const QLineEdit *>(focus))
        return !line->isReadOnly();
    if (const auto *text = qobject_cast<const QTextEdit *>(focus))
        return !text->isReadOnly();
    if (const auto *plain = qobject_cast<const QPlainTextEdit *>(focus))
        return !plain->isReadOnly();
    // A spin box's and an editable combo box's own line edits are caught above; the focus may also sit on
    // the box itself.
    return qobject_cast<const QAbstractSpinBox *>(focus) || qobject_cast<const QComboBox *>(focus);
}

bool SelectionDeleteKeyHandler::accepts(QObject *receiver, const QKeyEvent &event) const
{
    if (!m_enabled || !m_anchor || !m_action)
        return false;
    QWidget *target = widgetOf(receiver);
    if (!target || target->window() != m_anchor->window())
        return false;
    if (QApplication::activeModalWidget() || QApplication::activePopupWidget())
        return false;
    if (!isDeleteKey(event.key()) || holdsCommandModifier(event.modifiers()))
        return false;
    return !focusEditsText(QApplication::focusWidget());
}

bool SelectionDeleteKeyHandler::eventFilter(QObject *watched, QEvent *event)
{
    const QEvent::Type type = event->type();
    if (type != QEvent::KeyPress && type != QEvent::ShortcutOverride)
        return false;
    const auto &key = static_cast<const QKeyEvent &>(*event);
    if (!accepts(watched, key))
        return false;
    if (type == QEvent::ShortcutOverride) {
        // Claims the key so that no shortcut takes it; the press itself comes next.
        event->accept();
        return true;
    }
    if (!key.isAutoRepeat())
        m_action();
    return true;
}

} // namespace Talvex
