// The help page driven as a user does: chips, the search field, the empty state and the export through the
// real save panel, with the exported bytes checked on disk.
#include "pages/UsageHelpView.h"

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include "ShellTestSupport.h"
#include "UiModelFixture.h"
#include "shell/WorkspaceView.h"

using namespace Qt::StringLiterals;

namespace Talvex::Test
{
namespace
{

// Types text key by key, as a keyboard that sends characters beyond Latin-1 does.
void typeText(QWidget *widget, const QString &text)
{
    for (const QChar character : text) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(character));
        QApplication::sendEvent(widget, &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(character));
        QApplication::sendEvent(widget, &release);
    }
}

QStringList shownArticleIDs(const UsageHelpView &view)
{
    QStringList ids;
    for (const HelpArticle &article : UsageHelp::articles())
        if (view.findChild<QWidget *>(u"article-"_s + article.id)->isVisibleTo(&view))
            ids << article.id;
    return ids;
}

QStringList shownShortcutKeys(const UsageHelpView &view)
{
    QStringList keys;
    if (!view.findChild<QWidget *>(u"shortcutCard"_s)->isVisibleTo(&view))
        return keys;
    for (const auto &[key, description] : UsageHelp::shortcuts())
        if (view.findChild<QWidget *>(u"shortcut-"_s + key)->isVisibleTo(&view))
            keys << key;
    return keys;
}

bool emptyStateShown(const UsageHelpView &view)
{
    return view.findChild<QWidget *>(u"helpEmpty"_s)->isVisibleTo(&view);
}

class UsageHelpPageTest : public ShellTest
{
protected:
    UsageHelpView *openHelp()
    {
        startApp();
        app().window()->resize(1180, 800);
        model().setPage(WorkspacePage::Help);
        QCoreApplication::processEvents();
        auto *view = qobject_cast<UsageHelpView *>(app().workspace()->currentPage());
        EXPECT_NE(view, nullptr);
        return view;
    }

    // Answers the next save panel with `file` typed into its name field, once it is up.
    void answerSavePanel(const QString &file, bool confirmReplace = false)
    {
        QTimer::singleShot(50, [file, confirmReplace] {
            auto *panel = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
            ASSERT_NE(panel, nullptr);
            EXPECT_EQ(panel->windowTitle(), u"导出离线使用帮助"_s);
            EXPECT_TRUE(panel->testOption(QFileDialog::DontUseNativeDialog));
            EXPECT_EQ(panel->nameFilters(), QStringList { u"*.md"_s });
            auto *name = panel->findChild<QLineEdit *>(u"fileNameEdit"_s);
            ASSERT_NE(name, nullptr);
            EXPECT_EQ(name->text(), u"Vorniq Talvex 使用帮助.md"_s);
            name->setText(file);
            if (confirmReplace) {
                // The panel asks before replacing; the answer comes from its own question box.
                QTimer::singleShot(100, [] {
                    auto *question = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
                    ASSERT_NE(question, nullptr);
                    question->button(QMessageBox::Yes)->click();
                });
            }
            QMetaObject::invokeMethod(panel, "accept");
        });
    }
};

TEST_F(UsageHelpPageTest, ChipsAndSearchesNarrowArticlesAndShortcuts)
{
    UsageHelpView *view = openHelp();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(UsageHelpView::categories(),
        (QStringList { u"全部"_s, u"开始使用"_s, u"查看照片"_s, u"甄选与筛选"_s, u"命名与模板"_s, u"复制与交付"_s,
            u"设置与排查"_s, u"功能边界"_s, u"快捷键"_s }));
    EXPECT_EQ(UsageHelp::articles().size(), 22u);
    EXPECT_EQ(UsageHelp::shortcuts().size(), 22u);
    EXPECT_EQ(shownArticleIDs(*view).size(), 22);
    EXPECT_EQ(shownShortcutKeys(*view).size(), 22);
    EXPECT_TRUE(view->chip(u"全部"_s)->isChecked());

    struct Case {
        QString chip;
        QString search;
        QStringList articles;
        QStringList shortcuts;
        bool empty;
    };
    const Case cases[] = {
        { u"快捷键"_s, {}, {},
            [] {
                QStringList all;
                for (const auto &row : UsageHelp::shortcuts())
                    all << row.first;
                return all;
            }(),
            false },
        { u"开始使用"_s, {}, { u"overview"_s, u"start"_s, u"recent"_s }, {}, false },
        // Case is ignored: the article on full screen says "Esc" and so does one shortcut key.
        { u"全部"_s, u"esc"_s, { u"photo"_s }, { u"Esc"_s }, false },
        // The haystack joins title and category without a separator.
        { u"全部"_s, u"推荐流程开始"_s, { u"overview"_s }, {}, false },
        { u"快捷键"_s, u"没有这样的词"_s, {}, {}, true },
    };
    for (const Case &entry : cases) {
        SCOPED_TRACE(entry.chip.toStdString() + " / " + entry.search.toStdString());
        QTest::mouseClick(view->chip(entry.chip), Qt::LeftButton);
        view->searchField()->clear();
        typeText(view->searchField(), entry.search);
        EXPECT_TRUE(view->chip(entry.chip)->isChecked());
        EXPECT_EQ(shownArticleIDs(*view), entry.articles);
        EXPECT_EQ(shownShortcutKeys(*view), entry.shortcuts);
        EXPECT_EQ(emptyStateShown(*view), entry.empty);
    }

    // "显示全部帮助" resets both the chip and the field.
    view->findChild<QPushButton *>(u"showAllHelp"_s)->click();
    EXPECT_EQ(view->searchField()->text(), QString());
    EXPECT_EQ(view->category(), u"全部"_s);
    EXPECT_EQ(shownArticleIDs(*view).size(), 22);
}

TEST_F(UsageHelpPageTest, ABlankIsASearchAndEachKeystrokeStartsAtTheTop)
{
    UsageHelpView *view = openHelp();
    ASSERT_NE(view, nullptr);
    QScrollBar *scroll = view->contentArea()->verticalScrollBar();
    ASSERT_GT(scroll->maximum(), 0);
    scroll->setValue(scroll->maximum());

    QTest::keyClick(view->searchField(), Qt::Key_Space);
    EXPECT_EQ(view->search(), u" "_s);
    EXPECT_EQ(scroll->value(), 0);
    // Only entries holding a blank stay; one article has none.
    QStringList withBlank;
    for (const HelpArticle &article : UsageHelp::articles())
        if (QString(article.title + article.category + article.text).contains(u' '))
            withBlank << article.id;
    ASSERT_LT(withBlank.size(), 22);
    EXPECT_EQ(shownArticleIDs(*view), withBlank);
    EXPECT_FALSE(shownShortcutKeys(*view).contains(u"Esc"_s));
    EXPECT_TRUE(shownShortcutKeys(*view).contains(u"Ctrl+Z / Ctrl+Shift+Z"_s));

    scroll->setValue(scroll->maximum());
    QTest::keyClicks(view->searchField(), u"R"_s);
    EXPECT_EQ(view->search(), u" R"_s);
    EXPECT_EQ(scroll->value(), 0);
}

HelpParagraph *articleText(const UsageHelpView &view, const QString &id)
{
    auto *card = view.findChild<QWidget *>(u"article-"_s + id);
    return card ? card->findChild<HelpParagraph *>(u"articleText"_s) : nullptr;
}

// The wrapped article texts keep their heights per width across keystrokes; a narrower or wider page must still
// give every shown text the whole height it needs at its new width, never a height kept from another width.
TEST_F(UsageHelpPageTest, ArticleTextsTakeTheirFullHeightAfterSearchesAndResizes)
{
    UsageHelpView *view = openHelp();
    ASSERT_NE(view, nullptr);
    const auto checkShownTexts = [view](const char *when) {
        int checked = 0;
        for (const HelpArticle &article : UsageHelp::articles()) {
            if (!view->findChild<QWidget *>(u"article-"_s + article.id)->isVisibleTo(view))
                continue;
            HelpParagraph *body = articleText(*view, article.id);
            ASSERT_NE(body, nullptr) << article.id.toStdString();
            EXPECT_EQ(body->text(), article.text);
            // A paragraph never asked for any other width lays the text out afresh.
            HelpParagraph fresh(article.text, body->font(), Theme::Token::Muted, 7);
            EXPECT_EQ(body->height(), fresh.heightForWidth(body->width()))
                << when << " " << article.id.toStdString() << " at width " << body->width();
            ++checked;
        }
        EXPECT_GT(checked, 0) << when;
    };
    checkShownTexts("first shown");
    typeText(view->searchField(), u"全屏"_s);
    QCoreApplication::processEvents();
    checkShownTexts("after a search");
    // The window cannot be made narrower than it is; a wider one gives the column its full 1000 points.
    const int narrow = view->findChild<QWidget *>(u"article-overview"_s)->width();
    app().window()->resize(1700, 800);
    QCoreApplication::processEvents();
    checkShownTexts("wider");
    view->searchField()->clear();
    QCoreApplication::processEvents();
    checkShownTexts("wider, search cleared");
    EXPECT_GT(view->findChild<QWidget *>(u"article-overview"_s)->width(), narrow);
    app().window()->resize(1180, 800);
    QCoreApplication::processEvents();
    typeText(view->searchField(), u"e"_s);
    QCoreApplication::processEvents();
    checkShownTexts("narrow again");
}

// The article text is drawn with 7 points between its lines, and the user can still mark it and copy it.
TEST_F(UsageHelpPageTest, ArticleTextIsSpacedSelectableAndCopied)
{
    UsageHelpView *view = openHelp();
    ASSERT_NE(view, nullptr);
    HelpParagraph *body = articleText(*view, u"overview"_s);
    ASSERT_NE(body, nullptr);
    const QStringList lines = body->text().split(u'\n');
    ASSERT_EQ(lines.size(), 6);
    HelpParagraph tight(body->text(), body->font(), Theme::Token::Muted, 0);
    const int wrappedGaps = (body->height() - tight.heightForWidth(body->width())) / 7;
    EXPECT_EQ(body->height() - tight.heightForWidth(body->width()), wrappedGaps * 7);
    EXPECT_GE(wrappedGaps, 5) << "one gap of 7 between each two of the six lines at least";

    // A drag across the top line marks its start; Ctrl+C copies exactly that.
    QGuiApplication::clipboard()->clear();
    const int lineHeight = QFontMetrics(body->font()).height();
    QTest::mousePress(body, Qt::LeftButton, {}, QPoint(0, lineHeight / 2));
    QMouseEvent move(QEvent::MouseMove,
        QPointF(body->fontMetrics().horizontalAdvance(lines[0].left(5)), lineHeight / 2),
        body->mapToGlobal(QPointF(0, 0)), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(body, &move);
    QTest::mouseRelease(
        body, Qt::LeftButton, {}, QPoint(body->fontMetrics().horizontalAdvance(lines[0].left(5)), lineHeight / 2));
    EXPECT_EQ(body->selectedText(), lines[0].left(5));
    QTest::keyClick(body, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), lines[0].left(5));

    // Select all keeps the line feeds of the text.
    QTest::keyClick(body, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(body, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), body->text());

    // Marking survives a search that hides and shows the card again.
    typeText(view->searchField(), u"总览"_s);
    EXPECT_TRUE(body->isVisibleTo(view));
    EXPECT_EQ(body->selectedText(), body->text());
}

TEST_F(UsageHelpPageTest, MarkdownHasTheFixedLayout)
{
    const QString text = UsageHelp::markdown();
    EXPECT_TRUE(text.startsWith(
        u"# Vorniq Talvex 使用帮助\n\n版本 1.0 · Linux\n\n## 开始使用 · 功能总览与推荐流程\n\n素材与最近工作："_s));
    EXPECT_TRUE(text.endsWith(u"\n- Ctrl+,：外观与偏好\n"_s));
    EXPECT_TRUE(text.contains(u"\n\n## 快捷键\n\n- Ctrl+O：导入素材并切换工作\n- Ctrl+Shift+O：追加到目前工作\n"_s));
    EXPECT_EQ(text.count(u"\n## "_s), 23);
    EXPECT_FALSE(text.contains(u"\n\n\n"_s));
    for (const QString &line : text.split(u'\n'))
        EXPECT_EQ(line, line.trimmed()) << line.toStdString();
    EXPECT_EQ(text, UsageHelp::markdown());
    // No wording of the other desktop is left.
    for (const QString &word : { u"Command"_s, u"Control"_s, u"macOS"_s, u"Forward Delete"_s, u"~/Library"_s })
        EXPECT_FALSE(text.contains(word)) << word.toStdString();
}

TEST_F(UsageHelpPageTest, ExportWritesTheWholeHelpWhateverIsShownAndReplacesAfterAsking)
{
    UsageHelpView *view = openHelp();
    ASSERT_NE(view, nullptr);
    QTest::mouseClick(view->chip(u"快捷键"_s), Qt::LeftButton);
    QTest::keyClicks(view->searchField(), u"esc"_s);
    const QString file = path(u"导出/帮助.md"_s);
    QDir().mkpath(path(u"导出"_s));

    answerSavePanel(file);
    QTest::mouseClick(view->exportButton(), Qt::LeftButton);
    QFile written(file);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(written.readAll(), UsageHelp::markdown().toUtf8());
    written.close();
    EXPECT_EQ(model().message(), u"使用帮助已导出。"_s);
    EXPECT_FALSE(model().error().has_value());

    // A second export over the same file asks first, then replaces it whole.
    ASSERT_TRUE(written.open(QIODevice::WriteOnly | QIODevice::Truncate));
    written.write("old");
    written.close();
    model().setMessage(QString());
    answerSavePanel(file, true);
    QTest::mouseClick(view->exportButton(), Qt::LeftButton);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(written.readAll(), UsageHelp::markdown().toUtf8());
    EXPECT_EQ(model().message(), u"使用帮助已导出。"_s);
}

// A desktop whose save panel answers with a fixed location.
class FixedSavePlatform : public TestPlatform
{
public:
    std::optional<QUrl> answer;
    std::optional<QUrl> runSavePanel(const SavePanelOptions &) override { return answer; }
};

class UsageHelpExportFailureTest : public TempDirTest
{
protected:
    // Some of its tests act as the user 65534, who must reach the folder.
    UsageHelpExportFailureTest()
        : TempDirTest(Reach::UnprivilegedUser)
    {
    }
};

TEST_F(UsageHelpExportFailureTest, AFailedWriteKeepsTheOldFileAndSaysWhy)
{
    TALVEX_SKIP_WITHOUT_USER_SWITCH();
    // The folder is read-only for the unprivileged user the child becomes; root would write anyway.
    const QString folder = path(u"只读"_s);
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString file = folder + u"/help.md"_s;
    {
        QFile old(file);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("old help");
    }
    QFile::setPermissions(path(QString()),
        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther | QFile::ReadGroup
            | QFile::ExeGroup);
    QFile::setPermissions(folder,
        QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther | QFile::ReadGroup | QFile::ExeGroup);
    QSettings settings(path(u"settings.ini"_s), QSettings::IniFormat);
    FixedSavePlatform platform;
    platform.answer = QUrl::fromLocalFile(file);
    AppModel model(path(u"support"_s), settings, &platform);
    UsageHelpView view(model);

    EXPECT_EQ(runUnprivileged([&] {
        view.exportHelp();
        const QString error = model.error().value_or(QString());
        return error.startsWith(u"使用帮助导出失败："_s) && error.size() > 9 && model.message().isEmpty() ? 0 : 1;
    }),
        0);
    QFile old(file);
    ASSERT_TRUE(old.open(QIODevice::ReadOnly));
    EXPECT_EQ(old.readAll(), QByteArray("old help"));
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList { u"help.md"_s });
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

} // namespace
} // namespace Talvex::Test
