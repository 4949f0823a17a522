// The delivery page: the preview's counts, the mapping export and the named copies prepared in the background.
#include "naming/DeliveryView.h"

#include <algorithm>

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QThreadPool>
#include <QTimer>
#include <QUuid>
#include <QVBoxLayout>

#include "AppModel.h"
#include "BackgroundTask.h"
#include "foundation/Glyphs.h"
#include "foundation/Theme.h"
#include "naming/NamingScopeControls.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{

namespace
{

// Adds up the segments of every row, counting those of rows that are not valid too.
qsizetype segmentCount(const std::vector<NamingRow> &rows)
{
    qsizetype count = 0;
    for (const NamingRow &row : rows)
        count += static_cast<qsizetype>(row.segments.size());
    return count;
}

// Rows whose valid() is false; while any remain, updateControls keeps the copy preparation
// disabled, though the mapping export stays available.
qsizetype blockingCount(const std::vector<NamingRow> &rows)
{
    return std::count_if(rows.begin(), rows.end(), [](const NamingRow &row) { return !row.valid(); });
}

// A heading row: a 26 px accent symbol, the title above the muted detail, a stretch, and the given
// tag pushed to the right edge, where the layout takes it as a child.
QWidget *deliveryHeading(const QString &symbol, const QString &title, const QString &detail, QWidget *tag)
{
    auto *row = new QWidget;
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *icon = new QLabel;
    icon->setPixmap(Theme::symbol(symbol, Theme::accent(), 26, row->devicePixelRatioF()));
    layout->addWidget(icon);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(6);
    for (QLabel *label : { textLabel(title, uiFont(17, QFont::DemiBold), Theme::text()),
             textLabel(detail, uiFont(11), Theme::muted()) }) {
        // Neither label wraps, so the title and the detail each stay on a single line.
        label->setWordWrap(false);
        texts->addWidget(label);
    }
    layout->addLayout(texts);
    layout->addStretch(1);
    layout->addWidget(tag);
    return row;
}

} // namespace

DeliveryView::DeliveryView(AppModel &model, QWidget *parent)
    : QWidget(parent)
    , m_model(model)
{
    setObjectName(u"deliveryPage"_s);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The vertical bar is always shown so the page's width does not change when the content grows
    // past the viewport.
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll->viewport()->setAutoFillBackground(false);
    outer->addWidget(scroll);
    auto *content = new QWidget;
    content->setAutoFillBackground(false);
    auto *row = new QHBoxLayout(content);
    row->setContentsMargins(32, 32, 32, 32);
    auto *column = new QWidget(content);
    // The cap is 1020 less the 64 px of left and right margins; beyond it the trailing stretch
    // takes the extra width, so the column stays at the left.
    column->setMaximumWidth(1020 - 64);
    row->addWidget(column, 1);
    row->addStretch(0);
    auto *layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(26);

    auto *header = new QVBoxLayout;
    header->setSpacing(10);
    header->addWidget(new Eyebrow(u"03 / READY FOR EDITING"_s));
    header->addWidget(textLabel(u"精选就绪，带着线索去创作"_s, uiFont(27, QFont::DemiBold), Theme::text()));
    header->addWidget(
        textLabel(u"选择清单或带新名称的校验副本，衔接你的修图与剪辑流程。"_s, uiFont(12), Theme::muted()));
    layout->addLayout(header);

    auto *statsRow = new QWidget;
    auto *stats = new QHBoxLayout(statsRow);
    stats->setContentsMargins(0, 0, 0, 0);
    stats->setSpacing(30);
    // The tiles are made in this order and refresh writes m_stats by index 0, 1, 2, so the two
    // must stay in step.
    for (const QString &label : { u"待交付素材"_s, u"视频选段"_s, u"命名阻止项"_s }) {
        auto *tile = new QVBoxLayout;
        tile->setSpacing(7);
        QLabel *value = textLabel(u"0"_s, uiFont(28, QFont::Light, true), Theme::accent());
        value->setWordWrap(false);
        tile->addWidget(value);
        tile->addWidget(textLabel(label, uiFont(11), Theme::muted()));
        stats->addLayout(tile);
        m_stats.append(value);
    }
    stats->addStretch(1);
    m_back = new QPushButton(u"回到命名预览"_s);
    m_back->setAutoDefault(false);
    // The back button only switches the model's page; this view is left as it is.
    connect(m_back, &QPushButton::clicked, this, [this] { m_model.setPage(WorkspacePage::Naming); });
    stats->addWidget(m_back);
    layout->addWidget(archivePanel(statsRow));

    layout->addWidget(new NamingScopeControls(m_model, column));

    auto *mapping = new QWidget;
    auto *mappingLayout = new QVBoxLayout(mapping);
    mappingLayout->setContentsMargins(0, 0, 0, 0);
    mappingLayout->setSpacing(18);
    QLabel *listTag = textLabel(u"清单导出"_s, uiFont(10), Theme::accent());
    listTag->setWordWrap(false);
    mappingLayout->addWidget(
        deliveryHeading(u"list.bullet.rectangle"_s, u"仅导出命名映射"_s, u"轻量交接 · 继续使用原路径"_s, listTag));
    mappingLayout->addWidget(textLabel(
        u"包含原路径、预览名称、评级、颜色、状态，以及视频各选段的整数时间码与备注。存在缺失或冲突时也能导出诊断清单，清单不会执行改名。"_s,
        uiFont(12), Theme::muted()));
    auto *exports = new QHBoxLayout;
    m_csv = new QPushButton(u"导出 CSV…"_s);
    m_json = new QPushButton(u"导出 JSON…"_s);
    // The flag chooses the format: false for CSV, true for JSON.
    connect(m_csv, &QPushButton::clicked, this, [this] { m_model.exportMapping(false); });
    connect(m_json, &QPushButton::clicked, this, [this] { m_model.exportMapping(true); });
    exports->addWidget(m_csv);
    exports->addWidget(m_json);
    exports->addStretch(1);
    mappingLayout->addLayout(exports);
    layout->addWidget(archivePanel(mapping));

    auto *copies = new QWidget;
    auto *copiesLayout = new QVBoxLayout(copies);
    copiesLayout->setContentsMargins(0, 0, 0, 0);
    copiesLayout->setSpacing(18);
    QLabel *pill = textLabel(u"推荐"_s, uiFont(10, QFont::DemiBold), Theme::text());
    pill->setWordWrap(false);
    pill->setContentsMargins(9, 5, 9, 5);
    copiesLayout->addWidget(
        deliveryHeading(u"doc.on.doc"_s, u"导出命名副本"_s, u"独立交付目录 · SHA-256逐件校验"_s, pill));
    copiesLayout->addWidget(textLabel(
        u"原片留在衡匣目录。新副本携带预览名称，相关 XMP / ACR 一同输出；生成命名映射与操作日志。你可以把副本作为新素材导入编辑软件。副本会额外占用磁盘空间。"_s,
        uiFont(12), Theme::muted()));
    m_lightroom = textLabel(
        u"项目已纳入 Lightroom：请将副本作为新文件导入，已有目录仍引用原片。"_s, uiFont(11), Theme::accent());
    copiesLayout->addWidget(m_lightroom);
    auto *action = new QHBoxLayout;
    m_prepare = new QPushButton(u"选择交付目录并预检…"_s);
    m_prepare->setObjectName(u"prepareDelivery"_s);
    m_prepare->setAutoDefault(false);
    makeProminent(m_prepare);
    connect(m_prepare, &QPushButton::clicked, this, &DeliveryView::prepare);
    m_spinner = new QProgressBar;
    // A range of 0 to 0 turns the bar into an indeterminate busy indicator while a preparation
    // runs.
    m_spinner->setRange(0, 0);
    m_spinner->setFixedSize(60, 8);
    m_spinner->setTextVisible(false);
    m_spinner->hide();
    m_warning = textLabel(u"请先解决命名阻止项"_s, uiFont(11), standardColor(StandardColor::Orange));
    m_warning->setWordWrap(false);
    action->addWidget(m_prepare);
    action->addWidget(m_spinner);
    action->addStretch(1);
    action->addWidget(m_warning);
    copiesLayout->addLayout(action);
    layout->addWidget(archivePanel(copies));

    auto *notice = new QWidget;
    notice->setObjectName(u"inPlaceNotice"_s);
    auto *noticeLayout = new QVBoxLayout(notice);
    noticeLayout->setContentsMargins(20, 20, 20, 20);
    noticeLayout->setSpacing(10);
    noticeLayout->addWidget(textLabel(u"原地重命名与原名整理"_s, uiFont(13, QFont::DemiBold), Theme::text()));
    noticeLayout->addWidget(textLabel(
        u"原地重命名尚未开放。保留原名复制或移动，请在逐项预览中勾选素材后执行；视频选段只保存在清单中，不裁切源视频。"_s,
        uiFont(12), Theme::muted()));
    notice->setAutoFillBackground(true);
    QPalette noticePalette = notice->palette();
    QColor fill = Theme::sidebar();
    fill.setAlphaF(0.5);
    noticePalette.setColor(QPalette::Window, fill);
    notice->setPalette(noticePalette);
    layout->addWidget(notice);
    layout->addStretch(1);
    scroll->setWidget(content);

    // Only the project and the scope change the rows; the busy flag changes the enabling rules alone.
    for (auto signal : { &AppModel::projectChanged, &AppModel::namingAllChanged, &AppModel::namingRatingChanged,
             &AppModel::namingColorChanged, &AppModel::namingStatusChanged })
        connect(&m_model, signal, this, &DeliveryView::refresh);
    connect(&m_model, &AppModel::busyChanged, this, &DeliveryView::updateControls);
    // The first refresh fills the counts and the enabling before the page is ever shown.
    refresh();
}

// The sheet is parented to the window, not the page, so it would outlive the page; its buttons
// call back into this page, so it is hidden and deleted along with it.
DeliveryView::~DeliveryView()
{
    if (m_confirmation) {
        m_confirmation->hide();
        m_confirmation->deleteLater();
    }
}

QStringList DeliveryView::statValues() const
{
    QStringList values;
    for (const QLabel *label : m_stats)
        values << label->text();
    return values;
}

void DeliveryView::refresh()
{
    // The counts are kept so updateControls, which also runs on busy changes, does not rebuild the
    // rows.
    const std::vector<NamingRow> rows = m_model.namingRows();
    m_rowCount = qsizetype(rows.size());
    m_blockingCount = blockingCount(rows);
    m_stats[0]->setText(QString::number(m_rowCount));
    m_stats[1]->setText(QString::number(segmentCount(rows)));
    m_stats[2]->setText(QString::number(m_blockingCount));
    updateControls();
}

void DeliveryView::updateControls()
{
    const bool busy = m_model.busy();
    const bool rows = m_rowCount > 0;
    m_csv->setEnabled(rows && !busy);
    m_json->setEnabled(rows && !busy);
    // Preparing needs at least one row, no blocking row, an idle model and no preparation already
    // running.
    m_prepare->setEnabled(rows && m_blockingCount == 0 && !busy && !m_preparing);
    m_prepare->setText(m_preparing ? u"预检中…"_s : u"选择交付目录并预检…"_s);
    m_spinner->setVisible(m_preparing);
    m_warning->setVisible(m_blockingCount > 0);
    // The Lightroom note shows only when there is a project and it is marked as imported.
    m_lightroom->setVisible(m_model.project() && m_model.project()->lightroomImported);
}

void DeliveryView::setPreparing(bool preparing)
{
    m_preparing = preparing;
    updateControls();
}

void DeliveryView::prepare()
{
    // The button is disabled while preparing, but the slot can still be called directly, so a
    // second preparation is refused here.
    if (m_preparing)
        return;
    PlatformServices *platform = m_model.platform();
    if (!platform)
        return;
    OpenPanelOptions options;
    options.chooseFolders = true;
    options.chooseFiles = false;
    options.multipleSelection = false;
    options.prompt = u"预检交付目录"_s;
    const std::optional<QList<QUrl>> folder = platform->runOpenPanel(options);
    // A cancelled panel, an empty choice or a URL that is not a local file all end quietly; the
    // copies need a local path.
    if (!folder || folder->isEmpty() || !folder->first().isLocalFile())
        return;
    const QUrl target = folder->first();
    // The snapshot is taken now, as values; the rows are made from it in the background, with the entries and the
    // preflight, so a large scope never holds up the page.
    NamingSnapshot snapshot = m_model.namingSnapshot();

    setPreparing(true);
    // The work can finish after the page is gone; the guarded pointer lets the callback tell.
    QPointer<DeliveryView> page(this);
    AppModel *model = &m_model;
    const QString targetPath = target.toLocalFile();
    using Prepared = std::pair<std::vector<NamingRow>, std::vector<CopyEntry>>;
    Background::deliver(&m_model,
        Background::run(*QThreadPool::globalInstance(),
            [snapshot = std::move(snapshot), targetPath] {
                std::vector<NamingRow> rows = snapshot.rows();
                std::vector<CopyEntry> entries = SafeDelivery::entries(rows);
                SafeDelivery::preflight(entries, targetPath);
                return Prepared { std::move(rows), std::move(entries) };
            }),
        [page, model, target](Background::Outcome<Prepared> outcome) {
            // The failure reaches the model even when the page is gone; the sheet only a page still shown.
            if (outcome.error) {
                // The error goes to the model whether or not the page still exists; only a live
                // page is taken out of preparing.
                model->setError(*outcome.error);
                if (page)
                    page->setPreparing(false);
            } else if (page) {
                // `preparing` stays set until the sheet is up (presentPlan clears it), so the button cannot start a
                // second preparation in between.
                page->presentPlan(DeliveryPlan { QUuid::createUuid().toString(QUuid::WithoutBraces),
                    std::move(outcome.value->first), std::move(outcome.value->second), target });
            }
        });
}

void DeliveryView::presentPlan(DeliveryPlan plan)
{
    // The plan is kept once, by the page; the sheet's buttons act on it by its id (a plan of 20,000 rows is not
    // copied for each of them).
    m_plan = std::move(plan);
    // A sheet left from an earlier plan is deleted later, so a callback it is in the middle of can
    // finish.
    if (m_confirmation)
        m_confirmation->deleteLater();
    // Each closure keeps the id, so a button on a sheet whose plan has since been replaced or
    // cleared does nothing.
    const QString id = m_plan->id;
    m_confirmation = new DeliveryConfirmation(
        *m_plan, m_model,
        [this, id] {
            if (!m_plan || m_plan->id != id)
                return;
            // The plan is moved out and cleared before delivering, so a second press of confirm
            // finds no plan and returns.
            const DeliveryPlan confirmed = std::move(*m_plan);
            clearPlan();
            m_model.deliver(confirmed.rows, confirmed.entries, confirmed.target);
        },
        [this, id] {
            if (m_plan && m_plan->id == id)
                clearPlan();
        },
        window());
    // Closing the sheet deletes it, which is why the deferred open below checks that it still
    // exists.
    m_confirmation->setAttribute(Qt::WA_DeleteOnClose);
    // Building the sheet and showing it are two turns of the event loop: each is a few milliseconds for any number of
    // entries, and the window keeps answering between them. The page is the timer's context: a page gone by then
    // opens nothing (its sheet goes with it).
    QTimer::singleShot(0, this, [this, sheet = m_confirmation] {
        // The sheet may already be gone, replaced by a newer plan or closed, before this turn of
        // the loop.
        if (sheet)
            sheet->open();
        // Preparing ends here whether or not the sheet opened, which enables the button again.
        setPreparing(false);
    });
}

// Dropping the plan frees its rows and entries; the sheet's buttons then find no plan and do
// nothing.
void DeliveryView::clearPlan() { m_plan.reset(); }

} // namespace Talvex
