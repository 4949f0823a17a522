#include "shell/WorkspaceView.h"

#include <algorithm>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDesktopServices>
#include <QDragEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "foundation/AppearanceSetting.h"
#include "foundation/Glyphs.h"
#include "foundation/Theme.h"
#include "naming/NamingView.h"
#include "pages/TrashConfirmationView.h"
#include "pages/UsageHelpView.h"
#include "shell/SelectionDeleteKeyHandler.h"
#include "shell/WorkspaceFooter.h"
#include "shell/WorkspaceHeader.h"
#include "workbench/FullScreenPhotoView.h"
#include "workbench/WorkbenchView.h"

using namespace Qt::StringLiterals;

namespace Talvex
{

namespace WorkspaceText
{
const QString kAlertTitle = u"需要处理"_s;
const QString kAlertButton = u"知道了"_s;
} // namespace WorkspaceText

namespace
{

// A page inside a vertical scroll view that spans the page area's width.
QWidget *scrolledPage(QWidget *content, QWidget *parent)
{
    auto *scroll = new QScrollArea(parent);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll->viewport()->setAutoFillBackground(false);
    content->setAutoFillBackground(false);
    scroll->setWidget(content);
    return scroll;
}

} // namespace

// The dashed outline shown while files are dragged over the window; clicks pass through it.
class DropHighlight : public QWidget
{
public:
    explicit DropHighlight(QWidget *parent)
        : QWidget(parent)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        hide();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPen pen(Theme::accent(), 3);
        // Dashes of 8 points: Qt counts dash lengths in pen widths.
        pen.setDashPattern({ 8.0 / 3, 8.0 / 3 });
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(rect()).adjusted(6, 6, -6, -6), 10, 10);
    }
};

// ---- The workspace ----------------------------------------------------------------------------------------

WorkspaceView::WorkspaceView(AppModel &model, QWidget *parent, AppearanceSetting *appearance)
    : PageHost(model, parent, appearance)
{
    setObjectName(u"workspace"_s);
    setAcceptDrops(true);
    m_roots = std::make_unique<RootAvailability>(this, [this] { scheduleSidebar(); });

    auto *rootLayout = new QVBoxLayout(this);
    rootLayout->setContentsMargins(0, 0, 0, 0);
    m_root = new QStackedWidget(this);
    rootLayout->addWidget(m_root);

    m_frame = new FilledBox(Theme::Token::Background, m_root);
    auto *frameLayout = new QVBoxLayout(m_frame);
    frameLayout->setContentsMargins(0, 0, 0, 0);
    frameLayout->setSpacing(0);
    m_header = new WorkspaceHeader(m_model, m_frame);
    frameLayout->addWidget(m_header);
    frameLayout->addWidget(new Divider(Qt::Horizontal, m_frame));

    auto *middle = new QHBoxLayout;
    middle->setSpacing(0);
    m_sidebarColumn = new QWidget(m_frame);
    auto *columnLayout = new QHBoxLayout(m_sidebarColumn);
    columnLayout->setContentsMargins(0, 0, 0, 0);
    columnLayout->setSpacing(0);
    auto *sidebarFill = new FilledBox(Theme::Token::Sidebar, m_sidebarColumn);
    sidebarFill->setFixedWidth(kSidebarWidth);
    auto *fillLayout = new QVBoxLayout(sidebarFill);
    fillLayout->setContentsMargins(0, 0, 0, 0);
    m_sidebar = new WorkspaceSidebar(m_model, *m_roots, sidebarFill);
    fillLayout->addWidget(m_sidebar);
    columnLayout->addWidget(sidebarFill);
    columnLayout->addWidget(new Divider(Qt::Vertical, m_sidebarColumn));
    middle->addWidget(m_sidebarColumn);
    m_pages = new QStackedWidget(m_frame);
    m_pages->setObjectName(u"pages"_s);
    middle->addWidget(m_pages, 1);
    frameLayout->addLayout(middle, 1);

    frameLayout->addWidget(new Divider(Qt::Horizontal, m_frame));
    m_footer = new WorkspaceFooter(m_model, m_frame);
    frameLayout->addWidget(m_footer);
    m_root->addWidget(m_frame);

    m_fullscreen = new FilledBox(Theme::Token::Background, m_root);
    m_fullscreen->setObjectName(u"photoReview"_s);
    (new QVBoxLayout(m_fullscreen))->setContentsMargins(0, 0, 0, 0);
    m_root->addWidget(m_fullscreen);

    m_dropHighlight = new DropHighlight(this);
    m_deleteKey = std::make_unique<SelectionDeleteKeyHandler>(this);
    m_deleteKey->setAction([this] { m_model.requestTrashFromKeyboard(); });
    // Each time the application comes to the front, Finder tags changed meanwhile are read back; the model drops
    // a result that became stale, so the call is neither kept nor cancelled.
    // A focus gap inside the application (a dialog closing hands the focus back to the window) is reported as a
    // short inactive spell; only a real stay in the background counts as coming back to the front, or closing
    // the alert of a failed save would start a read-back whose save fails and shows the alert again.
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state != Qt::ApplicationActive) {
            if (!m_inactiveSince.isValid())
                m_inactiveSince.start();
            return;
        }
        const bool cameBack = m_inactiveSince.isValid() && m_inactiveSince.elapsed() >= kBackgroundMs;
        m_inactiveSince.invalidate();
        if (cameBack)
            m_model.refreshFinderTags();
    });

    connect(&m_model, &AppModel::pageChanged, this, [this] {
        showPage();
        m_header->refresh();
        updateDeleteKey();
        scheduleSidebar();
    });
    connect(&m_model, &AppModel::photoFullscreenChanged, this, [this] {
        showFullscreen();
        updateDeleteKey();
    });
    connect(
        &m_model, &AppModel::showSidebarChanged, this, [this] { m_sidebarColumn->setVisible(m_model.showSidebar()); });
    connect(&m_model, &AppModel::busyChanged, this, [this] {
        m_header->refresh();
        m_footer->refresh();
        scheduleSidebar();
    });
    connect(&m_model, &AppModel::progressChanged, m_footer, &WorkspaceFooter::refresh);
    connect(&m_model, &AppModel::activityChanged, m_footer, &WorkspaceFooter::refresh);
    connect(&m_model, &AppModel::messageChanged, m_footer, &WorkspaceFooter::refresh);
    connect(&m_model, &AppModel::autoWriteRatingsChanged, this, [this] {
        m_footer->refresh();
        scheduleSidebar();
    });
    connect(&m_model, &AppModel::errorChanged, this, &WorkspaceView::updateError);
    connect(&m_model, &AppModel::pendingTrashChanged, this, &WorkspaceView::updateTrashSheet);
    connect(&m_model, &AppModel::showTrashRecoveryChanged, this, &WorkspaceView::updateRecoverySheet);
    for (auto signal : { &AppModel::projectChanged, &AppModel::statusChanged, &AppModel::sourceFilterChanged,
             &AppModel::displayedGroupKindChanged, &AppModel::groupingBusyChanged, &AppModel::activeGroupIDChanged })
        connect(&m_model, signal, this, &WorkspaceView::scheduleSidebar);

    m_sidebarColumn->setVisible(m_model.showSidebar());
    showPage();
    showFullscreen();
    m_header->refresh();
    m_footer->refresh();
    updateDeleteKey();
    // An error of the start-up is shown once the window is up.
    QTimer::singleShot(0, this, &WorkspaceView::updateError);
    QTimer::singleShot(0, this, [this] {
        updateTrashSheet();
        updateRecoverySheet();
    });
}

WorkspaceView::~WorkspaceView() = default;

bool WorkspaceView::pageStartsAfresh(WorkspacePage page)
{
    return page == WorkspacePage::Naming || page == WorkspacePage::Delivery || page == WorkspacePage::Help;
}

QWidget *WorkspaceView::currentPage() const { return m_model.photoFullscreen() ? nullptr : m_pages->currentWidget(); }

bool WorkspaceView::dropHighlighted() const { return m_dropHighlight->isVisible(); }

QWidget *WorkspaceView::makePage(WorkspacePage page)
{
    QWidget *widget = nullptr;
    switch (page) {
    case WorkspacePage::Workbench:
        widget = new WorkbenchView(m_model, m_pages);
        break;
    case WorkspacePage::Projects:
        widget = scrolledPage(new ProjectsPage(*this), m_pages);
        break;
    case WorkspacePage::Settings:
        widget = scrolledPage(new SettingsPage(*this), m_pages);
        break;
    case WorkspacePage::Help:
        widget = new UsageHelpView(m_model, m_pages);
        break;
    case WorkspacePage::Naming:
        widget = new NamingView(m_model, m_pages);
        break;
    case WorkspacePage::Delivery:
        widget = new DeliveryView(m_model, m_pages);
        break;
    }
    widget->setObjectName(u"page-"_s + rawValue(page));
    return widget;
}

void WorkspaceView::showPage()
{
    const WorkspacePage page = m_model.page();
    // A page whose state starts afresh is dropped when left, and made anew when shown.
    for (auto &[shown, widget] : m_pageWidgets) {
        if (shown != page && pageStartsAfresh(shown) && widget) {
            m_pages->removeWidget(widget);
            widget->deleteLater();
            widget = nullptr;
        }
    }
    QPointer<QWidget> &widget = m_pageWidgets[page];
    if (!widget) {
        widget = makePage(page);
        m_pages->addWidget(widget);
    }
    m_pages->setCurrentWidget(widget);
}

void WorkspaceView::showFullscreen()
{
    if (!m_model.photoFullscreen()) {
        m_root->setCurrentWidget(m_frame);
        // The review starts afresh each time it is entered.
        while (QLayoutItem *item = m_fullscreen->layout()->takeAt(0)) {
            if (QWidget *widget = item->widget())
                widget->deleteLater();
            delete item;
        }
        return;
    }
    if (m_fullscreen->layout()->count() == 0)
        m_fullscreen->layout()->addWidget(new FullScreenPhotoView(m_model, m_fullscreen));
    m_root->setCurrentWidget(m_fullscreen);
}

void WorkspaceView::updateError()
{
    const std::optional<QString> &error = m_model.error();
    if (!error) {
        // The closing alert is deleted later; a new error must open a new one at once.
        if (QMessageBox *closing = m_alert) {
            m_alert.clear();
            closing->close();
        }
        return;
    }
    if (m_alert) {
        // A newer error replaces the text of the alert already shown.
        m_alert->setText(*error);
        return;
    }
    // Above an open sheet when there is one, else on the window.
    QWidget *owner = QApplication::activeModalWidget();
    if (!owner)
        owner = window();
    auto *alert = new QMessageBox(owner);
    alert->setObjectName(u"errorAlert"_s);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowTitle(WorkspaceText::kAlertTitle);
    alert->setIcon(QMessageBox::Warning);
    alert->setTextFormat(Qt::PlainText);
    alert->setText(*error);
    QPushButton *ok = alert->addButton(WorkspaceText::kAlertButton, QMessageBox::AcceptRole);
    alert->setDefaultButton(ok);
    alert->setEscapeButton(ok);
    alert->setWindowModality(Qt::WindowModal);
    // However the alert is closed, the error is cleared.
    connect(alert, &QDialog::finished, this, [this, alert] {
        if (m_alert == alert)
            m_alert.clear();
        m_model.setError(std::nullopt);
    });
    m_alert = alert;
    alert->open();
}

void WorkspaceView::updateDeleteKey()
{
    m_deleteKey->setEnabled(m_model.page() == WorkspacePage::Workbench || m_model.photoFullscreen());
}

void WorkspaceView::scheduleSidebar()
{
    if (m_sidebarScheduled)
        return;
    m_sidebarScheduled = true;
    QTimer::singleShot(0, this, [this] {
        m_sidebarScheduled = false;
        m_sidebar->refresh();
    });
}

void WorkspaceView::setDropActive(bool active)
{
    m_dropHighlight->setGeometry(rect());
    m_dropHighlight->setVisible(active);
    if (active)
        m_dropHighlight->raise();
}

namespace
{

QList<QUrl> localFileURLs(const QMimeData *data)
{
    QList<QUrl> files;
    if (!data || !data->hasUrls())
        return files;
    for (const QUrl &url : data->urls())
        if (url.isLocalFile() && !url.toLocalFile().isEmpty())
            files.append(url);
    return files;
}

} // namespace

void WorkspaceView::dragEnterEvent(QDragEnterEvent *event)
{
    if (localFileURLs(event->mimeData()).isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    setDropActive(true);
}

void WorkspaceView::dragMoveEvent(QDragMoveEvent *event)
{
    if (localFileURLs(event->mimeData()).isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
}

void WorkspaceView::dragLeaveEvent(QDragLeaveEvent *) { setDropActive(false); }

void WorkspaceView::dropEvent(QDropEvent *event)
{
    setDropActive(false);
    const QList<QUrl> files = localFileURLs(event->mimeData());
    if (files.isEmpty()) {
        event->ignore();
        return;
    }
    // While the model is busy the drop is refused (the files go back) and the model says why.
    if (m_model.busy())
        event->ignore();
    else
        event->acceptProposedAction();
    m_model.importDroppedFiles(files);
}

void WorkspaceView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    m_dropHighlight->setGeometry(rect());
}

// ---- Trash sheets -------------------------------------------------------------------------------------------

void WorkspaceView::updateTrashSheet()
{
    const std::optional<TrashPlan> &plan = m_model.pendingTrash();
    if (!plan) {
        if (TrashConfirmationView *sheet = m_trashSheet) {
            m_trashSheet.clear();
            sheet->dismiss();
            sheet->deleteLater();
        }
        return;
    }
    if (m_trashSheet)
        return;
    const TrashPlan shown = *plan;
    auto *sheet = new TrashConfirmationView(
        shown, [this, shown] { m_model.moveToTrash(shown); }, [this] { m_model.setPendingTrash(std::nullopt); },
        window());
    m_trashSheet = sheet;
    sheet->open();
}

void WorkspaceView::updateRecoverySheet()
{
    if (!m_model.showTrashRecovery()) {
        if (NASTrashRecoveryView *sheet = m_recoverySheet) {
            m_recoverySheet.clear();
            sheet->dismiss();
            sheet->deleteLater();
        }
        return;
    }
    if (m_recoverySheet)
        return;
    m_recoverySheet = new NASTrashRecoveryView(m_model, window());
    m_recoverySheet->open();
}

// ---- Projects page -----------------------------------------------------------------------------------------

namespace
{

QLabel *plainLabel(const QString &text, const QFont &font, Theme::Token token, QWidget *parent = nullptr)
{
    return new ThemedLabel(text, font, token, parent);
}

// An import card: a symbol, the title and a detail line, in the shared panel; the whole card takes clicks.
class ProjectActionCard : public QAbstractButton
{
public:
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
        QLabel *detailLabel = plainLabel(detail, uiFont(11), Theme::Token::Muted, this);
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
        const QRectF shape = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        painter.setPen(QPen(hasFocus() ? Theme::accent() : Theme::line(), 1));
        painter.setBrush(Theme::panel());
        painter.drawRoundedRect(shape, 10, 10);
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

QWidget *flowStep(const QString &number, const QString &title, const QString &text, QWidget *parent)
{
    auto *step = new QWidget(parent);
    auto *layout = new QHBoxLayout(step);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    QFont numberFont = uiFont(23, QFont::Light);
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

qsizetype liveAssetCount(const Project &project)
{
    return std::count_if(
        project.assets.begin(), project.assets.end(), [](const Asset &asset) { return !asset.trashedAt.has_value(); });
}

} // namespace

ProjectsPage::ProjectsPage(WorkspaceView &workspace, QWidget *parent)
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
    const std::array<std::array<QString, 3>, 3> steps { { { u"01"_s, u"进仓归类"_s, u"衡匣"_s },
        { u"02"_s, u"甄选与命名"_s, u"澄拣"_s }, { u"03"_s, u"编辑创作"_s, u"Lightroom / Photoshop / Resolve"_s } } };
    for (std::size_t index = 0; index < steps.size(); ++index) {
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
    m_switch = new QPushButton(this);
    m_switch->setObjectName(u"recentListSwitch"_s);
    m_selectAll = new QPushButton(u"全选"_s, this);
    m_clear = new QPushButton(u"取消选择"_s, this);
    m_action = new QPushButton(this);
    m_action->setObjectName(u"recentAction"_s);
    for (QPushButton *button : { m_switch, m_selectAll, m_clear, m_action }) {
        button->setFont(uiFont(11));
        button->setAutoDefault(false);
        header->addWidget(button);
    }
    connect(m_switch, &QPushButton::clicked, this,
        [this] { m_workspace.setShowRemovedWork(!m_workspace.showRemovedWork()); });
    connect(m_selectAll, &QPushButton::clicked, this, [this] {
        QSet<QString> all;
        for (const Project &project : m_workspace.displayedRecentWork())
            all.insert(project.id);
        m_workspace.setSelectedRecentIDs(all);
    });
    connect(m_clear, &QPushButton::clicked, this, [this] { m_workspace.setSelectedRecentIDs({}); });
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

    connect(&m_workspace, &WorkspaceView::recentSelectionChanged, this, [this] {
        rebuildRows();
        updateHeader();
    });
    for (auto signal : { &AppModel::recentChanged, &AppModel::removedWorkChanged, &AppModel::busyChanged })
        connect(&m_model, signal, this, [this] {
            rebuildRows();
            updateHeader();
        });
    rebuildRows();
    updateHeader();
}

QWidget *ProjectsPage::row(const QString &projectID) const
{
    const auto found = m_rowWidgets.find(projectID);
    return found == m_rowWidgets.end() ? nullptr : found->second.data();
}

void ProjectsPage::updateHeader()
{
    const bool removed = m_workspace.showRemovedWork();
    const bool busy = m_model.busy();
    const bool empty = m_workspace.displayedRecentWork().empty();
    const bool noneTicked = m_workspace.selectedRecentIDs().isEmpty();
    if (!m_listTitle || m_showingRemoved != removed) {
        delete m_listTitle;
        m_listTitle = new SectionTitle(u"RECENT"_s, removed ? u"已移除的工作"_s : u"最近工作"_s, this);
        m_listTitleSlot->addWidget(m_listTitle);
        m_showingRemoved = removed;
    }
    m_switch->setText(removed ? u"返回最近工作"_s : u"已移除（%1）"_s.arg(m_model.removedWork().size()));
    m_selectAll->setEnabled(!empty);
    m_clear->setEnabled(!noneTicked);
    m_action->setText(removed ? u"恢复所选"_s : u"删除所选…"_s);
    m_action->setEnabled(!noneTicked && !busy);
    m_cards->setEnabled(!busy);
}

void ProjectsPage::rebuildRows()
{
    // The rows are few (one per recent project) and drawn again whenever the list, ticks or busy state change.
    while (QLayoutItem *item = m_rowsLayout->takeAt(0)) {
        if (QWidget *widget = item->widget())
            widget->deleteLater();
        delete item;
    }
    m_rowWidgets.clear();
    const bool removed = m_workspace.showRemovedWork();
    const bool busy = m_model.busy();
    const std::vector<Project> &projects = m_workspace.displayedRecentWork();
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
        tick->setChecked(m_workspace.selectedRecentIDs().contains(project.id));
        const QString id = project.id;
        connect(tick, &QCheckBox::toggled, this, [this, id](bool on) {
            QSet<QString> ids = m_workspace.selectedRecentIDs();
            if (on)
                ids.insert(id);
            else
                ids.remove(id);
            m_workspace.setSelectedRecentIDs(ids);
        });
        row->addWidget(tick);
        row->addWidget(new SymbolView(u"photo.stack"_s, 28, Theme::Token::Accent, content));
        auto *texts = new QVBoxLayout;
        texts->setSpacing(7);
        QLabel *name = plainLabel(project.name, uiFont(15, QFont::DemiBold), Theme::Token::Text, content);
        name->setObjectName(u"recentName"_s);
        name->setWordWrap(false);
        texts->addWidget(name);
        QLabel *counts = plainLabel(u"%1 件素材 · %2 个目录"_s.arg(liveAssetCount(project)).arg(project.roots.size()),
            uiFont(11), Theme::Token::Muted, content);
        counts->setObjectName(u"recentCounts"_s);
        texts->addWidget(counts);
        row->addLayout(texts, 1);
        if (removed) {
            auto *restore = new QPushButton(u"恢复记录"_s, content);
            restore->setObjectName(u"recentRestore"_s);
            restore->setAutoDefault(false);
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
            open->setLayoutDirection(Qt::RightToLeft);
            open->setIcon(QIcon(Theme::symbol(u"arrow.up.right"_s, Theme::accent(), 14, devicePixelRatioF())));
            const Project opened = project;
            connect(open, &QPushButton::clicked, this, [this, opened] { m_model.open(opened); });
            row->addWidget(open);
        }
        Panel *panel = archivePanel(content);
        panel->setObjectName(u"recent-"_s + project.id);
        panel->setEnabled(!busy);
        m_rowsLayout->addWidget(panel);
        m_rowWidgets[project.id] = panel;
    }
}

// ---- Settings page -----------------------------------------------------------------------------------------

namespace
{

const std::array<std::pair<const char16_t *, AppAppearance>, 3> kAppearanceSegments { {
    { u"跟随系统", AppAppearance::System },
    { u"浅色", AppAppearance::Light },
    { u"深色", AppAppearance::Dark },
} };

QWidget *panelColumn(QVBoxLayout *&layout)
{
    auto *content = new QWidget;
    layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    return content;
}

QLabel *panelTitle(const QString &text) { return plainLabel(text, uiFont(14, QFont::DemiBold), Theme::Token::Text); }

} // namespace

SettingsPage::SettingsPage(WorkspaceView &workspace, QWidget *parent)
    : QWidget(parent)
    , m_workspace(workspace)
    , m_model(workspace.model())
{
    setObjectName(u"settingsPage"_s);
    auto *outer = new QHBoxLayout(this);
    outer->setContentsMargins(32, 32, 32, 32);
    auto *column = new QWidget(this);
    column->setMaximumWidth(850 - 64);
    auto *layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(26);
    outer->addWidget(column, 1);
    outer->addStretch(0);

    layout->addWidget(new SectionTitle(u"01"_s, u"外观与偏好"_s, column));

    // Appearance: three segments that write the stored setting through the shell.
    auto *picker = new QWidget;
    picker->setObjectName(u"appearancePicker"_s);
    auto *pickerRow = new QHBoxLayout(picker);
    pickerRow->setContentsMargins(0, 0, 0, 0);
    pickerRow->setSpacing(12);
    pickerRow->addWidget(plainLabel(u"应用外观"_s, uiFont(13), Theme::Token::Text));
    auto *segments = new QHBoxLayout;
    segments->setSpacing(0);
    for (const auto &[title, mode] : kAppearanceSegments) {
        auto *segment = new SegmentButton(QString::fromUtf16(title), picker);
        segment->setObjectName(u"appearance-"_s + rawValue(mode));
        const QString value = rawValue(mode);
        connect(segment, &QPushButton::clicked, this, [this, value] {
            if (AppearanceSetting *appearance = m_workspace.appearance())
                appearance->setValue(value);
            updateAppearance();
        });
        segments->addWidget(segment);
        m_segments.append(segment);
    }
    pickerRow->addLayout(segments);
    pickerRow->addStretch(1);
    layout->addWidget(archivePanel(picker));
    if (AppearanceSetting *appearance = m_workspace.appearance())
        connect(appearance, &AppearanceSetting::changed, this, &SettingsPage::updateAppearance);

    QVBoxLayout *ratings = nullptr;
    QWidget *ratingPanel = panelColumn(ratings);
    ratings->addWidget(panelTitle(u"Lightroom 星级写入"_s));
    m_autoWrite = new QCheckBox(u"照片评星后自动写入原位元数据"_s);
    m_autoWrite->setObjectName(u"autoWriteRatings"_s);
    connect(m_autoWrite, &QCheckBox::clicked, this, [this](bool on) { m_model.setAutoWriteRatings(on); });
    ratings->addWidget(m_autoWrite);
    ratings->addWidget(plainLabel(
        u"RAW 写入同目录 XMP；JPEG / DNG / TIFF / PNG / HEIC 等写入文件内评级。素材路径不变，写入前保留首份原始备份（可能额外占用磁盘空间）。Lightroom 只同步0–5星；颜色同步 Finder，状态与备注保存在软件内。"_s,
        uiFont(12), Theme::Token::Muted));
    m_ratingStatus = plainLabel(QString(), uiFont(11), Theme::Token::Muted);
    m_ratingStatus->setObjectName(u"ratingWriteStatus"_s);
    ratings->addWidget(m_ratingStatus);
    ratings->addWidget(plainLabel(
        u"Lightroom Classic 已导入的照片可能需要“元数据 → 从文件读取元数据”。先在 Lightroom 保存已有调整到文件，再读取外部变动，以保留尚未写出到文件的修图设置。"_s,
        uiFont(11), Theme::Token::Muted));
    auto *ratingButtons = new QHBoxLayout;
    m_writeRatings = new QPushButton(u"写入现有非零星级"_s);
    m_writeRatings->setObjectName(u"writeCurrentRatings"_s);
    m_retryRatings = new QPushButton;
    m_retryRatings->setObjectName(u"retryRatingWrites"_s);
    connect(m_writeRatings, &QPushButton::clicked, this, [this] { m_model.writeCurrentRatings(); });
    connect(m_retryRatings, &QPushButton::clicked, this, [this] { m_model.retryRatingWrites(); });
    ratingButtons->addWidget(m_writeRatings);
    ratingButtons->addWidget(m_retryRatings);
    ratingButtons->addStretch(1);
    ratings->addLayout(ratingButtons);
    layout->addWidget(archivePanel(ratingPanel));

    QVBoxLayout *tags = nullptr;
    QWidget *tagPanel = panelColumn(tags);
    tags->addWidget(panelTitle(u"Finder 颜色标签同步"_s));
    tags->addWidget(plainLabel(
        u"颜色标注直接写入文件的 Finder 标签，并保留其他自定义标签；切回软件时读取 Finder 的颜色变化。无色只清除标准颜色标签；Alt+0 会移除全部 Finder 标签。"_s,
        uiFont(12), Theme::Token::Muted));
    tags->addWidget(plainLabel(u"Alt+1～7 对应 Finder 个人收藏中的标准颜色标签顺序。未加修饰键的 0～5 仍用于评星。"_s,
        uiFont(11), Theme::Token::Muted));
    m_tagStatus = plainLabel(QString(), uiFont(11), Theme::Token::Muted);
    m_tagStatus->setObjectName(u"finderTagStatus"_s);
    tags->addWidget(m_tagStatus);
    auto *tagButtons = new QHBoxLayout;
    m_readTags = new QPushButton(u"读取 Finder 标签"_s);
    m_readTags->setObjectName(u"refreshFinderTags"_s);
    m_retryTags = new QPushButton;
    m_retryTags->setObjectName(u"retryFinderTags"_s);
    // The read-back runs on its own; the button does not wait for it.
    connect(m_readTags, &QPushButton::clicked, this, [this] { m_model.refreshFinderTags(); });
    connect(m_retryTags, &QPushButton::clicked, this, [this] { m_model.retryFinderTags(); });
    tagButtons->addWidget(m_readTags);
    tagButtons->addWidget(m_retryTags);
    tagButtons->addStretch(1);
    tags->addLayout(tagButtons);
    layout->addWidget(archivePanel(tagPanel));

    m_projectGroup = new QWidget(column);
    m_projectGroup->setObjectName(u"projectSettings"_s);
    auto *project = new QVBoxLayout(m_projectGroup);
    project->setContentsMargins(0, 0, 0, 0);
    project->setSpacing(26);
    QVBoxLayout *naming = nullptr;
    QWidget *namePanel = panelColumn(naming);
    naming->addWidget(panelTitle(u"当前项目名称"_s));
    m_name = new QLineEdit;
    m_name->setObjectName(u"projectName"_s);
    m_name->setPlaceholderText(u"项目名称"_s);
    // Every edit is saved as typed: no trimming, no confirm step.
    connect(m_name, &QLineEdit::textEdited, this, [this](const QString &text) {
        std::optional<Project> edited = m_model.project();
        if (!edited)
            return;
        edited->name = text;
        m_model.setProject(edited);
        m_model.save(u"rename_project"_s);
    });
    naming->addWidget(m_name);
    project->addWidget(archivePanel(namePanel));
    m_recovery = new QPushButton;
    m_recovery->setObjectName(u"showTrashRecovery"_s);
    connect(m_recovery, &QPushButton::clicked, this, [this] { m_model.setShowTrashRecovery(true); });
    auto *recoveryRow = new QHBoxLayout;
    recoveryRow->addWidget(m_recovery);
    recoveryRow->addStretch(1);
    project->addLayout(recoveryRow);
    m_lightroom = new QCheckBox(u"此项目素材已经纳入 Lightroom Classic 目录"_s);
    m_lightroom->setObjectName(u"lightroomImported"_s);
    connect(m_lightroom, &QCheckBox::clicked, this, [this](bool on) {
        std::optional<Project> edited = m_model.project();
        if (!edited)
            return;
        edited->lightroomImported = on;
        m_model.setProject(edited);
        m_model.save(u"lightroom_project_flag"_s);
    });
    project->addWidget(archivePanel(m_lightroom));
    layout->addWidget(m_projectGroup);

    QVBoxLayout *database = nullptr;
    QWidget *databasePanel = panelColumn(database);
    database->addWidget(panelTitle(u"项目数据库与审计日志"_s));
    QFont mono = uiFont(11);
    mono.setFamily(u"monospace"_s);
    m_supportPath = plainLabel(m_model.support(), mono, Theme::Token::Text);
    m_supportPath->setObjectName(u"supportPath"_s);
    m_supportPath->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    database->addWidget(m_supportPath);
    database->addWidget(plainLabel(
        u"SQLite WAL 持久化；评分、备注、视频选段与命名模板均保存在此。尚未提供数据库自动备份恢复；重要标注请同时导出清单。"_s,
        uiFont(12), Theme::Token::Muted));
    m_openFolder = new QPushButton(u"在文件管理器中打开"_s);
    m_openFolder->setObjectName(u"openSupportFolder"_s);
    connect(m_openFolder, &QPushButton::clicked, this,
        [this] { QDesktopServices::openUrl(QUrl::fromLocalFile(m_model.support())); });
    auto *folderRow = new QHBoxLayout;
    folderRow->addWidget(m_openFolder);
    folderRow->addStretch(1);
    database->addLayout(folderRow);
    layout->addWidget(archivePanel(databasePanel));
    layout->addStretch(1);

    for (auto signal : { &AppModel::busyChanged, &AppModel::projectChanged, &AppModel::autoWriteRatingsChanged,
             &AppModel::pendingRatingCountChanged, &AppModel::ratingWriteStatusChanged,
             &AppModel::pendingFinderTagCountChanged, &AppModel::finderTagStatusChanged })
        connect(&m_model, signal, this, &SettingsPage::update);
    update();
    updateAppearance();
}

void SettingsPage::updateAppearance()
{
    const QString stored = m_workspace.appearance() ? m_workspace.appearance()->value() : QString();
    // A stored text that is none of the three checks no segment.
    for (QPushButton *segment : m_segments)
        segment->setChecked(segment->objectName() == u"appearance-"_s + stored);
}

void SettingsPage::update()
{
    const bool busy = m_model.busy();
    const bool autoWrite = m_model.autoWriteRatings();
    m_autoWrite->setChecked(autoWrite);
    m_ratingStatus->setText(m_model.ratingWriteStatus());
    m_ratingStatus->setVisible(!m_model.ratingWriteStatus().isEmpty());
    m_writeRatings->setEnabled(!busy && autoWrite && !m_model.assets().empty());
    m_retryRatings->setText(u"重试待写入（%1）"_s.arg(m_model.pendingRatingCount()));
    m_retryRatings->setEnabled(!busy && autoWrite && m_model.pendingRatingCount() > 0);
    m_tagStatus->setText(m_model.finderTagStatus());
    m_tagStatus->setVisible(!m_model.finderTagStatus().isEmpty());
    m_readTags->setEnabled(!busy);
    m_retryTags->setText(u"重试待同步（%1）"_s.arg(m_model.pendingFinderTagCount()));
    m_retryTags->setEnabled(!busy && m_model.pendingFinderTagCount() > 0);

    const std::optional<Project> &project = m_model.project();
    m_projectGroup->setVisible(project.has_value());
    if (project) {
        // The field keeps the user's cursor: only a name changed elsewhere replaces its text.
        if (m_name->text() != project->name)
            m_name->setText(project->name);
        m_lightroom->setChecked(project->lightroomImported);
        m_recovery->setText(u"查看与恢复 NAS 回收素材（%1）"_s.arg(m_model.nasRecycledAssets().size()));
        m_recovery->setEnabled(!busy);
    }
}

} // namespace Talvex
