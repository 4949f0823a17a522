#include "shell/WorkspaceView.h"

#include <algorithm>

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
#include "pages/ProjectsPage.h"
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

QLabel *panelTitle(const QString &text)
{
    return new ThemedLabel(text, uiFont(14, QFont::DemiBold), Theme::Token::Text);
}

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
    pickerRow->addWidget(new ThemedLabel(u"应用外观"_s, uiFont(13), Theme::Token::Text));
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
    ratings->addWidget(new ThemedLabel(
        u"RAW 写入同目录 XMP；JPEG / DNG / TIFF / PNG / HEIC 等写入文件内评级。素材路径不变，写入前保留首份原始备份（可能额外占用磁盘空间）。Lightroom 只同步0–5星；颜色同步 Finder，状态与备注保存在软件内。"_s,
        uiFont(12), Theme::Token::Muted));
    m_ratingStatus = new ThemedLabel(QString(), uiFont(11), Theme::Token::Muted);
    m_ratingStatus->setObjectName(u"ratingWriteStatus"_s);
    ratings->addWidget(m_ratingStatus);
    ratings->addWidget(new ThemedLabel(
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
    tags->addWidget(new ThemedLabel(
        u"颜色标注直接写入文件的 Finder 标签，并保留其他自定义标签；切回软件时读取 Finder 的颜色变化。无色只清除标准颜色标签；Alt+0 会移除全部 Finder 标签。"_s,
        uiFont(12), Theme::Token::Muted));
    tags->addWidget(
        new ThemedLabel(u"Alt+1～7 对应 Finder 个人收藏中的标准颜色标签顺序。未加修饰键的 0～5 仍用于评星。"_s,
            uiFont(11), Theme::Token::Muted));
    m_tagStatus = new ThemedLabel(QString(), uiFont(11), Theme::Token::Muted);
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
    m_supportPath = new ThemedLabel(m_model.support(), mono, Theme::Token::Text);
    m_supportPath->setObjectName(u"supportPath"_s);
    m_supportPath->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    database->addWidget(m_supportPath);
    database->addWidget(new ThemedLabel(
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
