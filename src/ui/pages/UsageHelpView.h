#pragma once

#include <memory>
#include <utility>
#include <vector>

#include <QString>
#include <QStringList>
#include <QWidget>

#include "foundation/Theme.h"

class QLineEdit;
class QPushButton;
class QScrollArea;
class QTextLayout;

namespace Talvex
{

class AppModel;

/// One article of the built-in help.
struct HelpArticle {
    QString id;
    QString category;
    QString title;
    /// Lines separated by a single line feed.
    QString text;

    friend bool operator==(const HelpArticle &, const HelpArticle &) = default;
};

/// The built-in help: fixed data, never loaded from disk or the network.
namespace UsageHelp
{
/// The 22 articles, in the order the page shows them.
const std::vector<HelpArticle> &articles();
/// The 22 shortcut rows: the key combination and what it does.
const std::vector<std::pair<QString, QString>> &shortcuts();
/// The whole help as one Markdown text, whatever a page shows; the same text on every call.
QString markdown();
} // namespace UsageHelp

/// A paragraph of fixed help text in one colour token, wrapped to the width it is given, with extra space between
/// its lines. The user marks it with the mouse (drag, Shift+click, double-click for a word) and copies it with
/// Ctrl+C, the context menu or, where the system has one, the primary selection. Its lines are laid out once per
/// width and kept: a layout pass asks for the height at a few widths, and showing the paragraph again after a
/// search shapes no text.
class HelpParagraph : public QWidget
{
public:
    HelpParagraph(
        const QString &text, const QFont &font, Theme::Token token, qreal lineSpacing, QWidget *parent = nullptr);
    ~HelpParagraph() override;

    QString text() const { return m_text; }
    QString selectedText() const;
    void selectAll();

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    struct Laid {
        int width = 0;
        int height = 0;
        std::shared_ptr<QTextLayout> layout;
    };
    const Laid &laidOut(int width) const;
    int positionAt(QPointF point) const;
    std::pair<int, int> selection() const;
    void copy() const;
    void offerPrimarySelection() const;

    QString m_text;
    Theme::Token m_token;
    qreal m_lineSpacing;
    mutable std::vector<Laid> m_laid;
    int m_anchor = -1;
    int m_cursor = -1;
    bool m_dragging = false;
};

/// The usage help page: a search field and category chips narrowing the articles and the shortcut table, and
/// the export of the whole help as a Markdown file. It reports the export's outcome through the model.
class UsageHelpView : public QWidget
{
    Q_OBJECT

public:
    static inline const QString kAllCategories = QStringLiteral("全部");
    static inline const QString kShortcutCategory = QStringLiteral("快捷键");

    explicit UsageHelpView(AppModel &model, QWidget *parent = nullptr);

    QString search() const { return m_search; }
    QString category() const { return m_category; }
    void setSearch(const QString &search);
    void setCategory(const QString &category);

    /// "全部", each article category at its first appearance, then "快捷键".
    static QStringList categories();
    /// The articles shown for the search and category, in table order.
    std::vector<HelpArticle> matches() const;
    /// The shortcut rows whose key and description contain the search; the category plays no part.
    std::vector<std::pair<QString, QString>> matchingShortcuts() const;
    bool showShortcuts() const;

    /// Asks for a location in the save panel and writes the Markdown there atomically; a cancelled panel
    /// reports nothing, a failed write shows "使用帮助导出失败：" with the reason and keeps an existing file.
    void exportHelp();

    QLineEdit *searchField() const { return m_searchField; }
    QScrollArea *contentArea() const { return m_content; }
    QPushButton *exportButton() const { return m_exportButton; }
    /// The chip of a category; null for an unknown one.
    QPushButton *chip(const QString &category) const;

private:
    void refilter();

    AppModel &m_model;
    QString m_search;
    QString m_category = kAllCategories;
    QLineEdit *m_searchField = nullptr;
    QPushButton *m_exportButton = nullptr;
    QScrollArea *m_content = nullptr;
    std::vector<QPushButton *> m_chips;
    std::vector<QWidget *> m_articleCards;
    QWidget *m_shortcutCard = nullptr;
    std::vector<QWidget *> m_shortcutRows;
    QWidget *m_empty = nullptr;
};

} // namespace Talvex
