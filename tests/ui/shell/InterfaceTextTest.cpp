// The texts a user reads: every one of them names this desktop's keys and file manager, and Qt's own texts
// (file panels, standard buttons, text field menus) are Chinese whatever the system language.
#include <algorithm>
#include <functional>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDialogButtonBox>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QSet>
#include <QTabBar>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include "ShellTestSupport.h"
#include "foundation/SmallControls.h"
#include "foundation/Theme.h"
#include "pages/UsageHelpView.h"
#include "shell/WorkspaceFooter.h"
#include "shell/WorkspaceView.h"

using namespace Qt::StringLiterals;

namespace Talvex::Test
{
namespace
{

// What only the other desktop writes: its modifier key glyphs, and its file manager's trash by name.
const QStringList kForeignMarks { u"⌘"_s, u"⌃"_s, u"⌥"_s, u"⇧"_s, u"Finder 废纸篓"_s };

/// Collects texts with where they were found, and keeps those that speak of the other desktop.
class TextWalk
{
public:
    /// Where the walk is (a page, a sheet), named in front of every text it keeps.
    QString scope;

    // Records one text under "scope / where". Empty texts are dropped. Every other text raises
    // count(), repeats included, while m_seen keeps each distinct text once. At most one offending
    // line is kept per text, at the first mark found.
    void add(const QString &where, const QString &text)
    {
        if (text.isEmpty())
            return;
        ++m_count;
        m_seen.insert(text);
        for (const QString &mark : kForeignMarks)
            if (text.contains(mark)) {
                m_offending << scope + u" / "_s + where + u": "_s + text;
                return;
            }
    }

    // Reads the action's texts and each of its shortcuts, then descends into its submenu with " >
    // " and the action's text appended to the place, so a nested item reads as "outer > item > …".
    void walkAction(const QString &where, QAction *action)
    {
        add(where + u" action"_s, action->text());
        add(where + u" action tooltip"_s, action->toolTip());
        add(where + u" action status tip"_s, action->statusTip());
        add(where + u" action what's this"_s, action->whatsThis());
        // NativeText is the form menus show to the user, so a shortcut written with modifier
        // glyphs would be caught here.
        for (const QKeySequence &key : action->shortcuts())
            add(where + u" action key"_s, key.toString(QKeySequence::NativeText));
        if (QMenu *menu = action->menu())
            walkMenu(where + u" > "_s + action->text(), menu);
    }

    // Recursion with walkAction stops at actions that carry no submenu.
    void walkMenu(const QString &where, QMenu *menu)
    {
        add(where + u" menu"_s, menu->title());
        for (QAction *action : menu->actions())
            walkAction(where, action);
    }

    // Reads at most the first 200 rows of each level, in every column, for three roles. Children
    // are looked up only under column 0, where a tree keeps them. Rows past the 200th are never
    // checked.
    void walkModel(const QString &where, const QAbstractItemModel *model, const QModelIndex &parent = {})
    {
        for (int row = 0; row < model->rowCount(parent) && row < 200; ++row)
            for (int column = 0; column < model->columnCount(parent); ++column) {
                const QModelIndex index = model->index(row, column, parent);
                // Each role is cast to int because the braced list needs a single element type.
                for (int role : { int(Qt::DisplayRole), int(Qt::ToolTipRole), int(Qt::AccessibleTextRole) })
                    add(where + u" row"_s, index.data(role).toString());
                if (column == 0)
                    walkModel(where, model, index);
            }
    }

    /// Every text the widget and its descendants show or announce.
    void walkWidget(QWidget *root)
    {
        // findChildren searches recursively by default. The root is prepended so its own texts are
        // read first.
        QList<QWidget *> widgets = root->findChildren<QWidget *>();
        widgets.prepend(root);
        for (QWidget *widget : widgets) {
            // An unnamed widget gives just its class name followed by a space.
            const QString where
                = QString::fromLatin1(widget->metaObject()->className()) + u" "_s + widget->objectName();
            add(where + u" title"_s, widget->windowTitle());
            add(where + u" tooltip"_s, widget->toolTip());
            add(where + u" status tip"_s, widget->statusTip());
            add(where + u" what's this"_s, widget->whatsThis());
            add(where + u" accessible name"_s, widget->accessibleName());
            add(where + u" accessible description"_s, widget->accessibleDescription());
            // Actions attached to a widget, such as those shown by an ActionsContextMenu policy,
            // are read even if they are never displayed.
            for (QAction *action : widget->actions())
                walkAction(where, action);
            if (auto *label = qobject_cast<QLabel *>(widget))
                add(where, label->text());
            if (auto *button = qobject_cast<QAbstractButton *>(widget))
                add(where, button->text());
            if (auto *symbolButton = dynamic_cast<SymbolButton *>(widget))
                add(where, symbolButton->title());
            if (auto *field = qobject_cast<QLineEdit *>(widget)) {
                add(where, field->text());
                add(where + u" placeholder"_s, field->placeholderText());
            }
            if (auto *edit = qobject_cast<QPlainTextEdit *>(widget)) {
                add(where, edit->toPlainText());
                add(where + u" placeholder"_s, edit->placeholderText());
            }
            // QTextEdit and QPlainTextEdit are unrelated classes, so each needs its own check.
            if (auto *edit = qobject_cast<QTextEdit *>(widget)) {
                add(where, edit->toPlainText());
                add(where + u" placeholder"_s, edit->placeholderText());
            }
            if (auto *combo = qobject_cast<QComboBox *>(widget))
                for (int item = 0; item < combo->count(); ++item)
                    add(where + u" item"_s, combo->itemText(item));
            if (auto *group = qobject_cast<QGroupBox *>(widget))
                add(where, group->title());
            if (auto *tabs = qobject_cast<QTabBar *>(widget))
                for (int tab = 0; tab < tabs->count(); ++tab) {
                    add(where + u" tab"_s, tabs->tabText(tab));
                    add(where + u" tab tooltip"_s, tabs->tabToolTip(tab));
                }
            // A view without a model is passed over.
            if (auto *view = qobject_cast<QAbstractItemView *>(widget); view && view->model())
                walkModel(where, view->model());
            // A QMenu met as a child widget is read through its actions, even while it is hidden.
            if (auto *menu = qobject_cast<QMenu *>(widget))
                walkMenu(where, menu);
            // The views' own painted texts.
            if (auto *token = dynamic_cast<TokenLabel *>(widget))
                add(where, token->text());
            if (auto *elided = dynamic_cast<ElidedLabel *>(widget))
                add(where, elided->text());
            if (auto *paragraph = dynamic_cast<HelpParagraph *>(widget))
                add(where, paragraph->text());
        }
    }

    /// Asks every visible widget under `root` for its context menu, walks the menu that opens and closes it.
    void walkContextMenus(QWidget *root)
    {
        // Only the descendants are asked; the root itself gets no context menu event.
        QList<QWidget *> widgets = root->findChildren<QWidget *>();
        for (QWidget *widget : widgets) {
            // Hidden widgets are skipped. So are widgets whose policy produces no menu.
            if (!widget->isVisible() || widget->contextMenuPolicy() == Qt::NoContextMenu
                || widget->contextMenuPolicy() == Qt::PreventContextMenu)
                continue;
            const QString where = u"context menu of "_s + QString::fromLatin1(widget->metaObject()->className());
            // A menu run modally is walked and closed from inside its own loop; one that pops up is walked after.
            QTimer closer;
            closer.setSingleShot(true);
            QObject::connect(&closer, &QTimer::timeout, [this, where] { closePopups(where); });
            closer.start(0);
            // A keyboard-reason event at the widget's centre, with its global position computed,
            // mimics the menu key.
            QContextMenuEvent event(
                QContextMenuEvent::Keyboard, widget->rect().center(), widget->mapToGlobal(widget->rect().center()));
            QApplication::sendEvent(widget, &event);
            closer.stop();
            // Closes whatever is still open, so the next widget starts with no popup.
            closePopups(where);
        }
    }

    const QStringList &offending() const { return m_offending; }
    int count() const { return m_count; }
    /// Whether some text walked so far contains `part`.
    bool saw(const QString &part) const
    {
        return std::any_of(
            m_seen.cbegin(), m_seen.cend(), [&part](const QString &text) { return text.contains(part); });
    }

private:
    void closePopups(const QString &where)
    {
        // Each active popup is walked, as a menu or as a widget tree, then closed. The loop
        // repeats while another popup is active, so stacked submenus are all read.
        while (QWidget *popup = QApplication::activePopupWidget()) {
            if (auto *menu = qobject_cast<QMenu *>(popup)) {
                walkMenu(where, menu);
            } else {
                walkWidget(popup);
            }
            popup->close();
        }
    }

    // Lines of the form "scope / where: text", in the order they were found.
    QStringList m_offending;
    QSet<QString> m_seen;
    int m_count = 0;
};

// The text of every string literal in a C++ source: comments and character literals are passed over.
QStringList literalsOf(const QString &source)
{
    // A small scanner. Each branch leaves `at` on the last character it consumed, and the loop's
    // increment steps past it.
    QStringList literals;
    const qsizetype size = source.size();
    for (qsizetype at = 0; at < size; ++at) {
        const QChar c = source[at];
        // Jumps to the newline that ends the comment. With no newline, the rest of the file is
        // comment.
        if (c == u'/' && at + 1 < size && source[at + 1] == u'/') {
            at = source.indexOf(u'\n', at);
            if (at < 0)
                break;
        } else if (c == u'/' && at + 1 < size && source[at + 1] == u'*') {
            at = source.indexOf(u"*/"_s, at + 2);
            if (at < 0)
                break;
            ++at;
        } else if (c == u'\'') {
            // A character literal such as '"' or '\''.
            at = source.indexOf(u'\'', at + (source[at + 1] == u'\\' ? 3 : 2));
            if (at < 0)
                break;
        } else if (c == u'R' && at + 1 < size && source[at + 1] == u'"') {
            const qsizetype open = source.indexOf(u'(', at + 2);
            const QString close = u")"_s + source.mid(at + 2, open - at - 2) + u"\""_s;
            const qsizetype end = source.indexOf(close, open);
            literals << source.mid(open + 1, end - open - 1);
            at = end + close.size() - 1;
        } else if (c == u'"') {
            QString text;
            // A backslash drops itself and keeps the next character as written. So "\"" gives one
            // quote and "\n" gives the letter n, which is enough for finding marks.
            for (++at; at < size && source[at] != u'"'; ++at) {
                if (source[at] == u'\\')
                    ++at;
                text += source[at];
            }
            // Adjacent literals come out as separate entries. A prefix such as u is passed over
            // before its quote.
            literals << text;
        }
    }
    return literals;
}

class InterfaceTextTest : public ShellTest
{
};

TEST_F(InterfaceTextTest, NoShownTextNamesTheOtherDesktopsKeysOrTrash)
{
    const Project project = seedProject(3);
    App &shell = startApp();
    TextWalk walk;
    // Colour slots in the standard order, so every colour button's help text names its key.
    model().setFinderShortcutColors({ ColorLabel::Red, ColorLabel::Orange, ColorLabel::Yellow, ColorLabel::Green,
        ColorLabel::Blue, ColorLabel::Purple, ColorLabel::Gray });

    walk.scope = u"menu bar"_s;
    for (QAction *action : shell.window()->menuBar()->actions())
        walk.walkAction(u"menu bar"_s, action);
    // For each page: switch to it, let events and layout settle, then read every widget and every
    // context menu under the page's scope.
    for (WorkspacePage page : allCases<WorkspacePage>()) {
        model().setPage(page);
        QCoreApplication::processEvents();
        QTest::qWait(50);
        walk.scope = u"page "_s + rawValue(page);
        walk.walkWidget(shell.window());
        walk.walkContextMenus(shell.window());
    }

    // The photo review.
    walk.scope = u"photo review"_s;
    model().setPage(WorkspacePage::Workbench);
    model().togglePhotoFullscreen();
    // Stops the test if the review did not open, because the walk below would read the wrong
    // screen.
    ASSERT_TRUE(model().photoFullscreen());
    QCoreApplication::processEvents();
    walk.walkWidget(shell.window());
    model().exitPhotoFullscreen();
    QCoreApplication::processEvents();

    // A trash run, from its sheet to the footer's summary.
    walk.scope = u"trash"_s;
    // Asks to trash the first asset. The sheet is read from every visible top-level window, since
    // it may not be a child of the main window.
    model().requestTrash({ model().assets().front() });
    // Polls every 20 ms for up to 10 s. It returns the final check, so a condition met on the last
    // poll still passes.
    const auto waitFor = [](const std::function<bool()> &done) {
        for (int waited = 0; !done() && waited < 10000; waited += 20)
            QTest::qWait(20);
        return done();
    };
    ASSERT_TRUE(waitFor([this] { return model().pendingTrash().has_value(); }));
    QTest::qWait(50);
    for (QWidget *top : QApplication::topLevelWidgets())
        if (top->isVisible())
            walk.walkWidget(top);
    model().moveToTrash(*model().pendingTrash());
    ASSERT_TRUE(waitFor([this] { return !model().busy(); }));
    QTest::qWait(50);
    EXPECT_TRUE(model().message().startsWith(u"已移动到废纸篓 1 / 1 件"_s)) << model().message().toStdString();
    // Reads the main window again after the move, which picks up the footer's summary.
    walk.walkWidget(shell.window());
    // The recovery view is shown only long enough for its windows to be read.
    model().setShowTrashRecovery(true);
    QTest::qWait(50);
    for (QWidget *top : QApplication::topLevelWidgets())
        if (top->isVisible())
            walk.walkWidget(top);
    model().setShowTrashRecovery(false);

    // What the model says: every colour's help text, and the whole help as it is exported.
    walk.scope = u"model"_s;
    for (ColorLabel color : allCases<ColorLabel>())
        walk.add(u"colour hint"_s, model().finderShortcutHint(color));
    // The exported help is checked as one long text.
    walk.add(u"help export"_s, UsageHelp::markdown());

    // The walk reached the menus, the context menus, the colour buttons, the sheets and the footer.
    EXPECT_GT(walk.count(), 500);
    for (const QString &part : { u"撤销"_s, u"移动到废纸篓…"_s, u"红色 · Alt+1"_s, u"确认将以下 1 件素材"_s,
             u"可从文件管理器废纸篓移回原目录。"_s, u"Alt+1～7"_s })
        EXPECT_TRUE(walk.saw(part)) << part.toStdString();
    // Lists one offending text per line in the failure message.
    EXPECT_TRUE(walk.offending().isEmpty()) << walk.offending().join(u'\n').toStdString();
}

TEST(InterfaceSourceTextTest, NoTextInTheSourcesNamesTheOtherDesktopsKeysOrTrash)
{
    // Messages of the model and the core are built from the literals of the sources: every one is read.
    const QString sources = QStringLiteral(TALVEX_SOURCE_DIRECTORY);
    // The directory path is fixed when the test is built; if it is absent, the test is skipped
    // rather than failed.
    if (!QDir(sources).exists())
        GTEST_SKIP() << "sources not found at " << sources.toStdString();
    QStringList offending;
    int files = 0;
    // kForeignMarks is itself made of literals, so this test can pass only if this file lies
    // outside the scanned directory.
    QDirIterator it(sources, { u"*.cpp"_s, u"*.h"_s }, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        QFile source(file);
        ASSERT_TRUE(source.open(QIODevice::ReadOnly)) << file.toStdString();
        ++files;
        for (const QString &literal : literalsOf(QString::fromUtf8(source.readAll())))
            for (const QString &mark : kForeignMarks)
                if (literal.contains(mark))
                    offending << QDir(sources).relativeFilePath(file) + u": "_s + literal;
    }
    // Guards against pointing at a directory with too few sources.
    EXPECT_GT(files, 40);
    EXPECT_TRUE(offending.isEmpty()) << offending.join(u'\n').toStdString();
}

// The checks of Qt's own texts, run in a child started under the C locale.
void expectQtTextsInChinese()
{
    // This holds only in the child process, whose environment sets the C locale.
    ASSERT_EQ(QLocale::system().name(), u"C"_s);
    // From here on there is no system language to supply Chinese, so any Chinese text seen below
    // comes from the application's own setup.
    App::prepare(*qApp);

    QDialogButtonBox buttons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    EXPECT_EQ(buttons.button(QDialogButtonBox::Cancel)->text(), u"取消"_s);
    EXPECT_EQ(buttons.button(QDialogButtonBox::Ok)->text(), u"确定"_s);

    ImportPanel panel(OpenPanelOptions { true, true, true, u"开始甄选"_s, u"导入"_s });
    // lookInLabel is the object name of a label in Qt's widget-based file dialog, so finding it
    // shows the panel uses Qt's own dialog.
    auto *lookIn = panel.findChild<QLabel *>(u"lookInLabel"_s);
    ASSERT_NE(lookIn, nullptr);
    EXPECT_TRUE(lookIn->text().startsWith(u"查找范围"_s)) << lookIn->text().toStdString();
    auto *panelButtons = panel.findChild<QDialogButtonBox *>();
    ASSERT_NE(panelButtons, nullptr);
    ASSERT_NE(panelButtons->button(QDialogButtonBox::Cancel), nullptr);
    EXPECT_EQ(panelButtons->button(QDialogButtonBox::Cancel)->text(), u"取消"_s);
    EXPECT_EQ(panel.labelText(QFileDialog::Accept), u"开始甄选"_s);

    QLineEdit field(u"文字"_s);
    // The caller owns the menu returned by createStandardContextMenu; unique_ptr deletes it.
    std::unique_ptr<QMenu> menu(field.createStandardContextMenu());
    QStringList items;
    for (QAction *action : menu->actions())
        if (!action->isSeparator())
            items << action->text();
    EXPECT_FALSE(items.join(u'|').contains(u"Copy"_s)) << items.join(u'|').toStdString();
}

TEST(QtOwnTextTest, AStandardButtonAndTheFilePanelReadChineseUnderTheCLocale)
{
    // In the child, only the checks run.
    if (qEnvironmentVariableIsSet("TALVEX_QT_TEXT_CHILD")) {
        expectQtTextsInChinese();
        return;
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // LC_ALL overrides the other locale variables. LANGUAGE is removed so no language list from
    // the parent reaches the child.
    environment.insert(u"LANG"_s, u"C.UTF-8"_s);
    environment.insert(u"LC_ALL"_s, u"C.UTF-8"_s);
    environment.remove(u"LANGUAGE"_s);
    environment.insert(u"TALVEX_QT_TEXT_CHILD"_s, u"1"_s);
    QProcess child;
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    // Reruns this same binary, filtered to this one test, which takes the branch above once the
    // child's variable is set.
    child.start(QCoreApplication::applicationFilePath(),
        { u"--gtest_filter=QtOwnTextTest.AStandardButtonAndTheFilePanelReadChineseUnderTheCLocale"_s });
    ASSERT_TRUE(child.waitForFinished(60000));
    const QByteArray output = child.readAll();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    // A filter that matched no test would still exit with 0, so the PASSED line proves the check
    // actually ran.
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
}

} // namespace
} // namespace Talvex::Test
