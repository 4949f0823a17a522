// The Delete key rules, on real widgets: which presses ask for the trash and which reach the focused control.
#include "shell/SelectionDeleteKeyHandler.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QSpinBox>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include "TestSupport.h"

using namespace Qt::StringLiterals;

namespace Talvex
{
namespace
{

// A focusable widget that counts the key presses that reach it.
class KeySink : public QWidget
{
public:
    int presses = 0;
    // Strong focus lets setFocus give the sink the keyboard so presses land on it.
    KeySink() { setFocusPolicy(Qt::StrongFocus); }

protected:
    void keyPressEvent(QKeyEvent *event) override
    {
        // The presses of the modifier keys themselves do not count.
        if (event->key() != Qt::Key_Shift && event->key() != Qt::Key_Control && event->key() != Qt::Key_Alt
            && event->key() != Qt::Key_Meta)
            ++presses;
        // Accepting stops the press from travelling up to the window.
        event->accept();
    }
};

class SelectionDeleteKeyHandlerTest : public ::testing::Test
{
protected:
    // Widgets join the window through the layout. The window must be active before key clicks
    // reach the focused widget. The sink is focused last so that presses start there.
    void SetUp() override
    {
        auto *layout = new QVBoxLayout(&window);
        sink = new KeySink;
        line = new QLineEdit(u"abc"_s);
        readOnlyText = new QPlainTextEdit(u"说明"_s);
        readOnlyText->setReadOnly(true);
        spin = new QSpinBox;
        combo = new QComboBox;
        combo->addItems({ u"一"_s, u"二"_s });
        for (QWidget *widget : std::initializer_list<QWidget *> { sink, line, readOnlyText, spin, combo })
            layout->addWidget(widget);
        window.resize(300, 300);
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        handler = std::make_unique<SelectionDeleteKeyHandler>(sink);
        handler->setEnabled(true);
        handler->setAction([this] { ++actions; });
        sink->setFocus();
    }

    // keyClick sends both press and release. processEvents then runs anything the handler queued
    // before the counters are read.
    void press(QWidget *target, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QTest::keyClick(target, key, modifiers);
        QCoreApplication::processEvents();
    }

    // The window owns the child widgets and deletes them. The handler is declared later, so it is
    // destroyed before the window and its widgets.
    QWidget window;
    KeySink *sink = nullptr;
    QLineEdit *line = nullptr;
    QPlainTextEdit *readOnlyText = nullptr;
    QSpinBox *spin = nullptr;
    QComboBox *combo = nullptr;
    std::unique_ptr<SelectionDeleteKeyHandler> handler;
    int actions = 0;
};

TEST_F(SelectionDeleteKeyHandlerTest, KeysAndModifiers)
{
    const struct {
        const char *name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        bool acts;
    } cases[] = {
        { "Backspace (the Delete key)", Qt::Key_Backspace, Qt::NoModifier, true },
        { "Delete (Forward Delete)", Qt::Key_Delete, Qt::NoModifier, true },
        { "Delete on the keypad", Qt::Key_Delete, Qt::KeypadModifier, true },
        { "Shift", Qt::Key_Backspace, Qt::ShiftModifier, false },
        { "Ctrl", Qt::Key_Backspace, Qt::ControlModifier, false },
        { "Alt", Qt::Key_Delete, Qt::AltModifier, false },
        { "Meta", Qt::Key_Delete, Qt::MetaModifier, false },
        { "another key", Qt::Key_D, Qt::NoModifier, false },
    };
    for (const auto &entry : cases) {
        SCOPED_TRACE(entry.name);
        // Both counters are reset for each case, so each expectation sees only its own press.
        actions = 0;
        sink->presses = 0;
        press(sink, entry.key, entry.modifiers);
        EXPECT_EQ(actions, entry.acts ? 1 : 0);
        // An accepted press is consumed; any other reaches the focused control.
        EXPECT_EQ(sink->presses, entry.acts ? 0 : 1);
    }
}

TEST_F(SelectionDeleteKeyHandlerTest, AHeldKeyActsOnceAndItsRepeatsAreSwallowed)
{
    // The last argument marks autorepeat. The first press is not a repeat; the three after it are.
    QKeyEvent first(QEvent::KeyPress, Qt::Key_Backspace, Qt::NoModifier, QString(), false);
    QApplication::sendEvent(sink, &first);
    for (int repeat = 0; repeat < 3; ++repeat) {
        QKeyEvent again(QEvent::KeyPress, Qt::Key_Backspace, Qt::NoModifier, QString(), true);
        QApplication::sendEvent(sink, &again);
    }
    EXPECT_EQ(actions, 1);
    // The repeats are swallowed as well, not passed to the sink.
    EXPECT_EQ(sink->presses, 0);
}

TEST_F(SelectionDeleteKeyHandlerTest, FieldsThatEditKeepTheKey)
{
    const struct {
        const char *name;
        QWidget *focus;
        bool acts;
    } cases[] = {
        { "line edit", line, false },
        { "read-only text", readOnlyText, true },
        { "spin box", spin, false },
        { "combo box", combo, false },
    };
    for (const auto &entry : cases) {
        SCOPED_TRACE(entry.name);
        actions = 0;
        entry.focus->setFocus();
        QCoreApplication::processEvents();
        // The press goes to whichever widget actually holds focus, which for a combo or spin box
        // may be an inner child.
        press(QApplication::focusWidget(), Qt::Key_Backspace);
        EXPECT_EQ(actions, entry.acts ? 1 : 0);
    }
    // "abc" became "ab", which proves the field received the Backspace. The read-only text cannot
    // edit, so there the key asks for the trash.
    EXPECT_EQ(line->text(), u"ab"_s);
}

TEST_F(SelectionDeleteKeyHandlerTest, DisabledModalDialogPopupAndOtherWindowsPassTheKey)
{
    handler->setEnabled(false);
    // While disabled, the key reaches the sink untouched.
    press(sink, Qt::Key_Backspace);
    EXPECT_EQ(actions, 0);
    EXPECT_EQ(sink->presses, 1);
    handler->setEnabled(true);

    // A sheet on the window takes the key.
    QDialog sheet(&window);
    sheet.setWindowModality(Qt::WindowModal);
    sheet.show();
    QCoreApplication::processEvents();
    press(sink, Qt::Key_Backspace);
    // Neither a press on the window nor one on the window-modal sheet acts.
    press(&sheet, Qt::Key_Delete);
    EXPECT_EQ(actions, 0);
    sheet.close();
    QCoreApplication::processEvents();

    QMenu popup;
    popup.addAction(u"项目"_s);
    popup.popup(window.mapToGlobal(QPoint(10, 10)));
    QCoreApplication::processEvents();
    ASSERT_NE(QApplication::activePopupWidget(), nullptr);
    // An open popup blocks the action, even for a press sent to the sink.
    press(sink, Qt::Key_Backspace);
    EXPECT_EQ(actions, 0);
    popup.close();
    QCoreApplication::processEvents();

    // A key of another window (a separate panel) is that window's.
    KeySink other;
    other.show();
    press(&other, Qt::Key_Backspace);
    EXPECT_EQ(actions, 0);
    EXPECT_EQ(other.presses, 1);

    // With every blocker closed, the same press acts once. This shows the earlier refusals came
    // from those conditions.
    press(sink, Qt::Key_Backspace);
    EXPECT_EQ(actions, 1);
}

} // namespace
} // namespace Talvex
