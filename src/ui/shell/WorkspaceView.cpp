// The workspace frame: the page stack, the full-screen review in its place, the error alert, trash sheets and drops.
#include "shell/WorkspaceView.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "foundation/FocusKeeping.h"
#include "foundation/Theme.h"
#include "naming/DeliveryView.h"
#include "naming/NamingView.h"
#include "pages/ProjectsPage.h"
#include "pages/SettingsPage.h"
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
    connect(&m_model, &AppModel::progressChanged, m_footer, &WorkspaceFooter::refreshProgress);
    connect(&m_model, &AppModel::activityChanged, m_footer, &WorkspaceFooter::refreshProgress);
    connect(&m_model, &AppModel::messageChanged, m_footer, &WorkspaceFooter::refresh);
    // The footer and the sidebar's note both say where the stars are kept.
    for (auto signal : { &AppModel::supportTakesNoNewFilesChanged, &AppModel::autoWriteRatingsChanged })
        connect(&m_model, signal, this, [this] {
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

bool WorkspaceView::focusNextPrevChild(bool next)
{
    // The page on screen holds the focus: a page that scrolls is its scroll area, which keeps its place.
    QWidget *page = m_model.photoFullscreen() ? m_fullscreen : m_pages->currentWidget();
    return keepFocusOfDisabledControl(this, page) || PageHost::focusNextPrevChild(next);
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

} // namespace Talvex
