#pragma once

#include <utility>
#include <vector>

#include <QString>
#include <QStringList>
#include <QWidget>

class QLineEdit;
class QPushButton;
class QScrollArea;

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
