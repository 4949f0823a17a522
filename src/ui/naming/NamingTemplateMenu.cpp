// The naming page's template menu (save, import, export and the saved templates) and its save-template sheet.
#include <QAction>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>

#include "AppModel.h"
#include "foundation/Glyphs.h"
#include "foundation/Theme.h"
#include "naming/NamingLabels.h"
#include "naming/NamingView.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{

using namespace NamingLabels;

namespace
{

// Differs from a plain QDialog only in its key handling, so the sheet saves only when the save
// button is clicked.
class SaveTemplateSheet : public QDialog
{
public:
    using QDialog::QDialog;

protected:
    void keyPressEvent(QKeyEvent *event) override
    {
        // Return neither saves nor closes.
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
            // Accepting and returning keeps the event from QDialog's own handler, which would
            // otherwise press a default button on Return or Enter.
            event->accept();
            return;
        }
        // Every other key takes the base path, so Escape still closes the sheet through QDialog.
        QDialog::keyPressEvent(event);
    }
};

} // namespace

// ---- The template menu ----

void NamingView::refreshTemplateMenu()
{
    // The menu is rebuilt from nothing on each call (the page calls it at start and on every
    // library change), so clearing first keeps the fixed actions and old entries from piling up.
    m_templateMenu->clear();
    connect(m_templateMenu->addAction(u"保存当前规则…"_s), &QAction::triggered, this, &NamingView::openSaveTemplate);
    connect(m_templateMenu->addAction(u"导入模板…"_s), &QAction::triggered, this,
        [this] { m_model.importNamingTemplate(); });
    connect(m_templateMenu->addAction(u"导出当前规则…"_s), &QAction::triggered, this,
        [this] { m_model.exportNamingTemplate(); });
    m_templateMenu->addSeparator();
    const std::vector<SavedNamingTemplate> &library = m_model.templateLibrary();
    if (library.empty()) {
        // With an empty library the menu ends on a disabled placeholder after the separator.
        m_templateMenu->addAction(u"暂无已保存模板"_s)->setEnabled(false);
        return;
    }
    for (const SavedNamingTemplate &entry : library) {
        QAction *action = m_templateMenu->addAction(menuText(entry.name));
        action->setData(entry.id);
        // Only the id is captured, not the entry: on trigger the library is searched afresh, so an
        // entry removed since the menu was built applies nothing.
        const QString id = entry.id;
        connect(action, &QAction::triggered, this, [this, id] {
            for (const SavedNamingTemplate &saved : m_model.templateLibrary())
                if (saved.id == id) {
                    applySaved(saved);
                    return;
                }
        });
    }
}

// ---- The save-template sheet ----

void NamingView::openSaveTemplate()
{
    // Resets the stored name so a new sheet never saves the name typed into an earlier one.
    m_templateName.clear();
    // An earlier sheet is deleted before the new one takes its place; m_saveSheet is a QPointer,
    // so it turns null once a closed sheet is destroyed, which is what showSaveTemplate reads.
    if (m_saveSheet)
        m_saveSheet->deleteLater();
    auto *sheet = new SaveTemplateSheet(this);
    m_saveSheet = sheet;
    // Closing by cancel, save or Escape destroys the sheet.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setWindowTitle(u"保存命名模板"_s);
    sheet->setFixedWidth(470);
    sheet->setAutoFillBackground(true);
    QPalette palette = sheet->palette();
    palette.setColor(QPalette::Window, Theme::background());
    sheet->setPalette(palette);
    auto *layout = new QVBoxLayout(sheet);
    layout->setContentsMargins(28, 28, 28, 28);
    layout->setSpacing(20);
    layout->addWidget(plainLabel(u"保存命名模板"_s, uiFont(18, QFont::DemiBold), Theme::text(), sheet));
    auto *name = new QLineEdit(sheet);
    name->setObjectName(u"templateName"_s);
    name->setPlaceholderText(u"模板名称"_s);
    layout->addWidget(name);
    auto *explanation = plainLabel(
        u"字段顺序、场景文本、分隔符、序号和缺失处理会一并保存，可在其他工作中复用。同名模板会另存为新名称。"_s,
        uiFont(12), Theme::muted(), sheet);
    explanation->setWordWrap(true);
    layout->addWidget(explanation);
    auto *buttons = new QHBoxLayout;
    auto *cancel = new QPushButton(u"取消"_s, sheet);
    auto *save = new QPushButton(u"保存"_s, sheet);
    save->setObjectName(u"saveTemplate"_s);
    cancel->setObjectName(u"cancelTemplate"_s);
    // No button is default or auto-default, so no button answers Return.
    for (QPushButton *button : { cancel, save }) {
        button->setAutoDefault(false);
        button->setDefault(false);
    }
    makeProminent(save);
    // Save stays disabled until a name with some non-blank character is typed.
    save->setEnabled(false);
    buttons->addWidget(cancel);
    buttons->addStretch(1);
    buttons->addWidget(save);
    layout->addLayout(buttons);

    // textEdited fires only for the user's typing; "  " keeps save disabled, while "  a" enables
    // it and is stored untrimmed.
    connect(name, &QLineEdit::textEdited, this, [this, save](const QString &text) {
        m_templateName = text;
        save->setEnabled(!text.trimmed().isEmpty());
    });
    connect(cancel, &QPushButton::clicked, sheet, &QDialog::close);
    // On a failed save the sheet stays open with the typed name.
    connect(save, &QPushButton::clicked, this, [this, sheet] {
        // The name goes as typed; the model trims it and makes it unique.
        if (m_model.saveReusableTemplate(m_templateName))
            sheet->close();
    });
    // open() shows the window-modal sheet without blocking, so focus is set right after.
    sheet->open();
    name->setFocus();
}

} // namespace Talvex
