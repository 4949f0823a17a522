// The workspace's header: the brand, the sidebar toggle, the help button and the import button.
#include "shell/WorkspaceHeader.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "foundation/Glyphs.h"
#include "foundation/Theme.h"

using namespace Qt::StringLiterals;

namespace Talvex
{

// Builds the header left to right: the logo, the stacked titles, a stretch that pushes the three
// controls to the right edge, then the sidebar toggle, help and import buttons.
WorkspaceHeader::WorkspaceHeader(AppModel &model, QWidget *parent)
    : QWidget(parent)
    , m_model(model)
{
    setObjectName(u"header"_s);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(24, 30, 24, 19);
    layout->setSpacing(12);

    auto *logo = new BrandLogo(this);
    logo->setFixedSize(48, 48);
    layout->addWidget(logo);

    auto *titles = new QVBoxLayout;
    titles->setSpacing(5);
    auto *names = new QHBoxLayout;
    names->setSpacing(12);
    names->addWidget(
        new TokenLabel(u"Vorniq Talvex"_s, uiFont(23, QFont::Bold), Theme::Token::Accent, this), 0, Qt::AlignBottom);
    QFont chinese = uiFont(17, QFont::DemiBold);
    chinese.setLetterSpacing(QFont::AbsoluteSpacing, 1);
    names->addWidget(new TokenLabel(u"澄拣"_s, chinese, Theme::Token::Accent, this), 0, Qt::AlignBottom);
    names->addStretch();
    titles->addLayout(names);
    QFont subtitle = uiFont(9, QFont::Medium);
    subtitle.setLetterSpacing(QFont::AbsoluteSpacing, 2);
    titles->addWidget(
        new TokenLabel(u"甄选与命名  →  为编辑准备    /    LINUX"_s, subtitle, Theme::Token::Muted, this));
    layout->addLayout(titles);
    layout->addStretch(1);
    layout->addSpacing(12);

    // The toggle only flips the model's flag; the sidebar's visibility follows from whatever
    // watches the model, not from this widget.
    m_sidebarToggle = new SmallIconButton(
        u"sidebar.left"_s, u"显示 / 隐藏左栏（Ctrl+Alt+S）"_s,
        [this] { m_model.setShowSidebar(!m_model.showSidebar()); }, this);
    m_sidebarToggle->setObjectName(u"sidebarToggle"_s);
    layout->addWidget(m_sidebarToggle);

    auto *help = new QPushButton(u"使用帮助"_s, this);
    help->setObjectName(u"helpButton"_s);
    help->setFlat(true);
    // Auto-default is off so these buttons never become a dialog's default button and are never
    // pressed by Enter.
    help->setAutoDefault(false);
    help->setFont(uiFont(11, QFont::Medium));
    connect(help, &QPushButton::clicked, this, [this] { m_model.setPage(WorkspacePage::Help); });
    layout->addWidget(help);

    m_importButton = new QPushButton(u"导入素材"_s, this);
    m_importButton->setObjectName(u"importButton"_s);
    m_importButton->setAutoDefault(false);
    m_importButton->setFont(uiFont(11, QFont::Medium));
    // The icon is drawn once here and again on every palette change, because it is a pixmap
    // coloured with the accent at the time it is drawn.
    updateImportIcon();
    connect(m_importButton, &QPushButton::clicked, this,
        [this] { m_model.chooseImport(AppModel::ImportKind::Any, false); });
    layout->addWidget(m_importButton);
}

void WorkspaceHeader::updateImportIcon()
{
    // The pixmap is drawn at the widget's device pixel ratio, so it stays sharp on high-density
    // screens. It must be redrawn when that ratio or the accent changes.
    m_importButton->setIcon(QIcon(Theme::symbol(u"plus"_s, Theme::accent(), 14, devicePixelRatioF())));
}

void WorkspaceHeader::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // The appearance changed: the one drawn icon that does not paint itself follows.
    if (event->type() == QEvent::PaletteChange && m_importButton)
        updateImportIcon();
}

void WorkspaceHeader::refresh()
{
    // The toggle is hidden only on the workbench page and shown on every other page.
    m_sidebarToggle->setVisible(m_model.page() != WorkspacePage::Workbench);
    // While the model is busy, the button is disabled, so no second import can start during one
    // that is running.
    m_importButton->setEnabled(!m_model.busy());
}

} // namespace Talvex
