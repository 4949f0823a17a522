// The projects page: import cards, the workflow strip and the recent or removed work with its ticks.
#include "pages/ProjectsPage.h"

#include <algorithm>
#include <array>

#include <QAbstractButton>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "foundation/Glyphs.h"
#include "foundation/Theme.h"

using namespace Qt::StringLiterals;

namespace Talvex
{

namespace
{

// An import card: a symbol, the title and a detail line, in the shared panel; the whole card takes clicks.
class ProjectActionCard : public QAbstractButton
{
public:
    // The card is its own button, so the child labels only lay out the text and clicks anywhere on
    // the card emit clicked.
    ProjectActionCard(const QString &title, const QString &detail, const QString &icon, QWidget *parent)
        : QAbstractButton(parent)
    {
        setText(title);
        setAccessibleName(title);
        setCursor(Qt::PointingHandCursor);
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(18, 18, 18, 18);
        layout->setSpacing(18);
        layout->addWidget(new SymbolView(icon, 26, Theme::Token::Accent, this));
        auto *texts = new QVBoxLayout;
        texts->setSpacing(8);
        texts->addWidget(new TokenLabel(title, uiFont(14, QFont::DemiBold), Theme::Token::Text, this));
        QLabel *detailLabel = new ThemedLabel(detail, uiFont(11), Theme::Token::Muted, this);
        // Caps the detail at two lines plus 2 px of slack. With a line spacing of 15 px, the cap
        // is 32 px.
        detailLabel->setMaximumHeight(detailLabel->fontMetrics().lineSpacing() * 2 + 2);
        texts->addWidget(detailLabel);
        layout->addLayout(texts);
        setMinimumHeight(116);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The half-pixel inset puts the 1 px pen on pixel centres, so the antialiased border stays
        // sharp and is not clipped at the edges.
        const QRectF shape = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        // The border turns to the accent colour while the card has keyboard focus, and is the
        // plain line colour otherwise.
        painter.setPen(QPen(hasFocus() ? Theme::accent() : Theme::line(), 1));
        painter.setBrush(Theme::panel());
        painter.drawRoundedRect(shape, 10, 10);
        // A disabled card, as set by updateHeader while the model is busy, gets a translucent
        // background wash over it instead of its own disabled look.
        if (!isEnabled()) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(Theme::withAlpha(Theme::background(), 0.45));
            painter.drawRoundedRect(shape, 10, 10);
        }
    }
};

// The workflow strip's ground: `sidebar` at 60 % in a rounded rectangle.
class StripBackground : public QWidget
{
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Theme::withAlpha(Theme::sidebar(), 0.6));
        painter.drawRoundedRect(QRectF(rect()), 10, 10);
    }
};

// Builds one workflow step, a large number beside a title and a muted line, and returns it
// parented to `parent`.
QWidget *flowStep(const QString &number, const QString &title, const QString &text, QWidget *parent)
{
    auto *step = new QWidget(parent);
    auto *layout = new QHBoxLayout(step);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    QFont numberFont = uiFont(23, QFont::Light);
    // The monospace family keeps the step digits at equal width across the strip.
    numberFont.setFamily(u"monospace"_s);
    layout->addWidget(new TokenLabel(number, numberFont, Theme::Token::Accent, step));
    auto *texts = new QVBoxLayout;
    texts->setSpacing(6);
    texts->addWidget(new TokenLabel(title, uiFont(13, QFont::DemiBold), Theme::Token::Text, step));
    texts->addWidget(new TokenLabel(text, uiFont(10), Theme::Token::Muted, step));
    layout->addLayout(texts);
    layout->addStretch(1);
    step->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    return step;
}

// Counts only assets without a trashedAt time. A project with five assets, two of them trashed,
// counts 3.
qsizetype liveAssetCount(const Project &project)
{
    return std::count_if(
        project.assets.begin(), project.assets.end(), [](const Asset &asset) { return !asset.trashedAt.has_value(); });
}

} // namespace

// Everything is built once here; only the list title, the header states and the rows are refreshed
// later.
ProjectsPage::ProjectsPage(PageHost &workspace, QWidget *parent)
    : QWidget(parent)
    , m_workspace(workspace)
    , m_model(workspace.model())
{
    setObjectName(u"projectsPage"_s);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(32, 32, 32, 32);
    layout->setSpacing(26);

    auto *hero = new QVBoxLayout;
    hero->setContentsMargins(0, 6, 0, 0);
    hero->setSpacing(10);
    hero->addWidget(new Eyebrow(u"从衡匣到创作"_s, this));
    hero->addWidget(new TokenLabel(u"让好影像，进入下一程"_s, uiFont(29, QFont::DemiBold), Theme::Token::Text, this));
    hero->addWidget(
        new TokenLabel(u"就地浏览、挑选与命名，为下一步编辑备好素材。"_s, uiFont(13), Theme::Token::Muted, this));
    layout->addLayout(hero);

    m_cards = new QWidget(this);
    m_cards->setObjectName(u"importCards"_s);
    auto *cards = new QHBoxLayout(m_cards);
    cards->setContentsMargins(0, 0, 0, 0);
    cards->setSpacing(16);
    auto *folders = new ProjectActionCard(
        u"导入素材文件夹"_s, u"文件夹名称自动成为工作项目名称"_s, u"folder.badge.plus"_s, m_cards);
    auto *files = new ProjectActionCard(
        u"导入单独素材"_s, u"直接开始，默认未命名工作项目"_s, u"square.and.arrow.down"_s, m_cards);
    connect(folders, &QAbstractButton::clicked, this,
        [this] { m_model.chooseImport(AppModel::ImportKind::Folder, false); });
    connect(
        files, &QAbstractButton::clicked, this, [this] { m_model.chooseImport(AppModel::ImportKind::Files, false); });
    cards->addWidget(folders, 1);
    cards->addWidget(files, 1);
    layout->addWidget(m_cards);

    auto *strip = new StripBackground(this);
    strip->setObjectName(u"workflowStrip"_s);
    auto *stripLayout = new QHBoxLayout(strip);
    stripLayout->setContentsMargins(22, 22, 22, 22);
    stripLayout->setSpacing(14);
    // Each entry holds a step's number, title and detail, in the order they appear from left to
    // right.
    const std::array<std::array<QString, 3>, 3> steps { { { u"01"_s, u"进仓归类"_s, u"衡匣"_s },
        { u"02"_s, u"甄选与命名"_s, u"澄拣"_s }, { u"03"_s, u"编辑创作"_s, u"Lightroom / Photoshop / Resolve"_s } } };
    for (std::size_t index = 0; index < steps.size(); ++index) {
        // Arrows go only between steps, so three steps get two arrows.
        if (index > 0)
            stripLayout->addWidget(new SymbolView(u"arrow.right"_s, 14, Theme::Token::Muted, strip));
        stripLayout->addWidget(flowStep(steps[index][0], steps[index][1], steps[index][2], strip), 1);
    }
    layout->addWidget(strip);

    auto *header = new QHBoxLayout;
    header->setSpacing(13);
    m_listTitleSlot = new QVBoxLayout;
    m_listTitleSlot->setContentsMargins(0, 0, 0, 0);
    header->addLayout(m_listTitleSlot);
    header->addStretch(1);
    // Its text is set by updateHeader, because it depends on the list mode and the removed count.
    m_switch = new QPushButton(this);
    m_switch->setObjectName(u"recentListSwitch"_s);
    m_selectAll = new QPushButton(u"全选"_s, this);
    m_clear = new QPushButton(u"取消选择"_s, this);
    m_action = new QPushButton(this);
    m_action->setObjectName(u"recentAction"_s);
    for (QPushButton *button : { m_switch, m_selectAll, m_clear, m_action }) {
        button->setFont(uiFont(11));
        // With autoDefault off, Return does not fire these header buttons.
        button->setAutoDefault(false);
        header->addWidget(button);
    }
    connect(m_switch, &QPushButton::clicked, this,
        [this] { m_workspace.setShowRemovedWork(!m_workspace.showRemovedWork()); });
    connect(m_selectAll, &QPushButton::clicked, this, [this] {
        // Only the displayed list is ticked, so select-all in the removed list never ticks recent
        // projects.
        QSet<QString> all;
        for (const Project &project : m_workspace.displayedRecentWork())
            all.insert(project.id);
        m_workspace.setSelectedRecentIDs(all);
    });
    connect(m_clear, &QPushButton::clicked, this, [this] { m_workspace.setSelectedRecentIDs({}); });
    // In the recent list, removal goes through the confirmation alert. In the removed list,
    // restoring runs at once, and the ticks are cleared only when the model reports success.
    connect(m_action, &QPushButton::clicked, this, [this] {
        if (!m_workspace.showRemovedWork()) {
            m_workspace.confirmRemoveRecent();
            return;
        }
        if (m_model.restoreRecentWork(m_workspace.selectedRecentIDs()))
            m_workspace.setSelectedRecentIDs({});
    });
    layout->addLayout(header);

    m_rows = new QWidget(this);
    m_rowsLayout = new QVBoxLayout(m_rows);
    m_rowsLayout->setContentsMargins(0, 0, 0, 0);
    m_rowsLayout->setSpacing(26);
    layout->addWidget(m_rows);
    layout->addStretch(1);

    // The host's own pruning connection to the model's list signals is made in its constructor, so
    // Qt runs it first. One model change can therefore rebuild the rows twice.
    connect(&m_workspace, &PageHost::recentSelectionChanged, this, [this] {
        rebuildRows();
        updateHeader();
    });
    for (auto signal : { &AppModel::recentChanged, &AppModel::removedWorkChanged, &AppModel::busyChanged })
        connect(&m_model, signal, this, [this] {
            rebuildRows();
            updateHeader();
        });
    // The first fill, since no signal has fired yet.
    rebuildRows();
    updateHeader();
}

QWidget *ProjectsPage::row(const QString &projectID) const
{
    const auto found = m_rowWidgets.find(projectID);
    // The lookup yields null both for an id with no row and for a panel that has since been
    // deleted, because the map holds QPointers.
    return found == m_rowWidgets.end() ? nullptr : found->second.data();
}

void ProjectsPage::updateHeader()
{
    const bool removed = m_workspace.showRemovedWork();
    const bool busy = m_model.busy();
    const bool empty = m_workspace.displayedRecentWork().empty();
    const bool noneTicked = m_workspace.selectedRecentIDs().isEmpty();
    // The title is recreated only when missing or when the mode differs from the one it was built
    // for; m_showingRemoved records that mode.
    if (!m_listTitle || m_showingRemoved != removed) {
        // On the first call m_listTitle is null, and deleting null does nothing.
        delete m_listTitle;
        m_listTitle = new SectionTitle(u"RECENT"_s, removed ? u"已移除的工作"_s : u"最近工作"_s, this);
        m_listTitleSlot->addWidget(m_listTitle);
        m_showingRemoved = removed;
    }
    // The recent list shows the removed count, for example "已移除（2）" with two removed projects.
    m_switch->setText(removed ? u"返回最近工作"_s : u"已移除（%1）"_s.arg(m_model.removedWork().size()));
    m_selectAll->setEnabled(!empty);
    m_clear->setEnabled(!noneTicked);
    m_action->setText(removed ? u"恢复所选"_s : u"删除所选…"_s);
    // The action needs at least one tick and an idle model. Select-all needs only a non-empty
    // list, and clear needs only ticks.
    m_action->setEnabled(!noneTicked && !busy);
    // Disabling the container disables both import cards, which then paint their dimmed overlay.
    m_cards->setEnabled(!busy);
}

void ProjectsPage::rebuildRows()
{
    // The rows are few (one per recent project) and drawn again whenever the list, ticks or busy state change.
    while (QLayoutItem *item = m_rowsLayout->takeAt(0)) {
        // deleteLater rather than delete, because a rebuild can start inside a signal of a widget
        // in these rows, such as a tick's toggled. Deleting that widget at once would destroy the
        // sender mid-emission.
        if (QWidget *widget = item->widget())
            widget->deleteLater();
        delete item;
    }
    // Old entries would keep pointing at panels that are only queued for deletion.
    m_rowWidgets.clear();
    const bool removed = m_workspace.showRemovedWork();
    const bool busy = m_model.busy();
    const std::vector<Project> &projects = m_workspace.displayedRecentWork();
    // The empty state adds no map entries, so row() returns null for every id.
    if (projects.empty()) {
        auto *content = new QWidget;
        auto *column = new QVBoxLayout(content);
        column->setContentsMargins(0, 55, 0, 55);
        column->setSpacing(12);
        column->addWidget(new SymbolView(u"rectangle.stack"_s, 38, Theme::Token::Muted, content), 0, Qt::AlignHCenter);
        column->addWidget(new TokenLabel(removed ? u"没有已移除的记录"_s : u"还没有最近工作"_s, uiFont(14),
                              Theme::Token::Muted, content),
            0, Qt::AlignHCenter);
        column->addWidget(new TokenLabel(removed ? u"移除的工作可在此恢复，素材与标注不会随列表删除。"_s
                                                 : u"拖入文件夹或单独素材，立即开始。"_s,
                              uiFont(12), Theme::Token::Muted, content),
            0, Qt::AlignHCenter);
        Panel *panel = archivePanel(content);
        panel->setObjectName(u"recentEmpty"_s);
        m_rowsLayout->addWidget(panel);
        return;
    }
    for (const Project &project : projects) {
        auto *content = new QWidget;
        auto *row = new QHBoxLayout(content);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(18);
        auto *tick = new QCheckBox(content);
        tick->setObjectName(u"recentTick"_s);
        tick->setAccessibleName(u"选择工作"_s + project.name);
        // The tick state comes from the host's set, which is why ticks survive every rebuild.
        tick->setChecked(m_workspace.selectedRecentIDs().contains(project.id));
        // The id is copied, because the lambdas below outlive this loop's reference into the
        // model's vector.
        const QString id = project.id;
        // Connected after setChecked, so restoring the tick state does not write back into the
        // host.
        connect(tick, &QCheckBox::toggled, this, [this, id](bool on) {
            QSet<QString> ids = m_workspace.selectedRecentIDs();
            if (on)
                ids.insert(id);
            else
                ids.remove(id);
            // Each toggle writes a whole new set. The resulting signal rebuilds all rows,
            // including the one holding this tick.
            m_workspace.setSelectedRecentIDs(ids);
        });
        row->addWidget(tick);
        row->addWidget(new SymbolView(u"photo.stack"_s, 28, Theme::Token::Accent, content));
        auto *texts = new QVBoxLayout;
        texts->setSpacing(7);
        QLabel *name = new ThemedLabel(project.name, uiFont(15, QFont::DemiBold), Theme::Token::Text, content);
        name->setObjectName(u"recentName"_s);
        name->setWordWrap(false);
        texts->addWidget(name);
        // For example, three live assets in two roots read "3 件素材 · 2 个目录".
        QLabel *counts
            = new ThemedLabel(u"%1 件素材 · %2 个目录"_s.arg(liveAssetCount(project)).arg(project.roots.size()),
                uiFont(11), Theme::Token::Muted, content);
        counts->setObjectName(u"recentCounts"_s);
        texts->addWidget(counts);
        row->addLayout(texts, 1);
        if (removed) {
            auto *restore = new QPushButton(u"恢复记录"_s, content);
            restore->setObjectName(u"recentRestore"_s);
            restore->setAutoDefault(false);
            // Restores just this project, whatever else is ticked, then drops only its id from the
            // ticks.
            connect(restore, &QPushButton::clicked, this, [this, id] {
                m_model.restoreRecentWork({ id });
                QSet<QString> ids = m_workspace.selectedRecentIDs();
                ids.remove(id);
                m_workspace.setSelectedRecentIDs(ids);
            });
            row->addWidget(restore);
        } else {
            auto *open = new QPushButton(u"打开工作"_s, content);
            open->setObjectName(u"recentOpen"_s);
            open->setFlat(true);
            open->setAutoDefault(false);
            // Right-to-left direction places the arrow icon after the text.
            open->setLayoutDirection(Qt::RightToLeft);
            open->setIcon(QIcon(Theme::symbol(u"arrow.up.right"_s, Theme::accent(), 14, devicePixelRatioF())));
            // The whole Project is copied, because the model's vector can change before the click
            // arrives.
            const Project opened = project;
            connect(open, &QPushButton::clicked, this, [this, opened] { m_model.open(opened); });
            row->addWidget(open);
        }
        Panel *panel = archivePanel(content);
        panel->setObjectName(u"recent-"_s + project.id);
        // Rows, like the cards and the action button, are disabled while the model is busy.
        panel->setEnabled(!busy);
        m_rowsLayout->addWidget(panel);
        // Keyed by id. If the same id appeared twice, the later panel would replace the earlier
        // one.
        m_rowWidgets[project.id] = panel;
    }
}

} // namespace Talvex
