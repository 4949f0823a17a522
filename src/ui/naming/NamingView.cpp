// The naming page's frame: its header, scope bar and selection, the snapshot of the rows, and copy, move and restore.
#include "naming/NamingView.h"

#include <memory>
#include <utility>

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QStackedWidget>
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>

#include "AppModel.h"
#include "BackgroundTask.h"
#include "foundation/Glyphs.h"
#include "foundation/Theme.h"
#include "foundation/Thumbnails.h"
#include "naming/NamingLabels.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{

using namespace NamingLabels;

// ---- The naming page --------------------------------------------------------------------------------------------

namespace
{

// The two stored values of the layout preference; previewLayout falls back to the list when none
// is stored, and refreshPreviewForm treats any value but the grid's as the list.
const QString kLayoutList = u"list"_s;
const QString kLayoutGrid = u"grid"_s;

// The page scrolls under the wheel also where a picker lies under the pointer; the picker turns only once the
// user has clicked it (as the platform's own pickers do).
class WheelScrollsPage : public QObject
{
public:
    // Parented to the scroll area, so the filter lives as long as the page.
    explicit WheelScrollsPage(QScrollArea *page)
        : QObject(page)
        , m_page(page)
    {
    }

    void watch(QWidget *picker)
    {
        // With strong focus a picker takes focus by click or tab but never by the wheel, so an
        // unfocused picker stays unfocused while the wheel passes over it.
        picker->setFocusPolicy(Qt::StrongFocus);
        picker->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Other events, and wheel events over a focused picker, go on to the picker unchanged.
        if (event->type() != QEvent::Wheel || static_cast<QWidget *>(watched)->hasFocus())
            return false;
        // The wheel event goes to the page's vertical scroll bar; returning true keeps the picker
        // from turning.
        QApplication::sendEvent(m_page->verticalScrollBar(), event);
        return true;
    }

private:
    QScrollArea *m_page;
};

} // namespace

// ---- The page ----

NamingView::NamingView(AppModel &model, QWidget *parent)
    : QWidget(parent)
    , m_model(model)
{
    setObjectName(u"namingView"_s);
    // Owned by the page; the grid repaints when it reports new thumbnails.
    m_thumbnails = new ThumbnailStore(this);
    m_preview = new NamingPreviewModel(*this);

    // Where the window is too low for the header, the rules, the scope and a usable preview, the page scrolls
    // rather than squash them.
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(this);
    scroll->setObjectName(u"namingScroll"_s);
    scroll->setFrameShape(QFrame::NoFrame);
    // A resizable widget follows the viewport's size but not below its minimum, so scroll bars
    // appear only when the window is lower or narrower than the content needs.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->viewport()->setAutoFillBackground(false);
    auto *body = new QWidget(scroll);
    body->setAutoFillBackground(false);
    scroll->setWidget(body);
    outer->addWidget(scroll);

    auto *layout = new QVBoxLayout(body);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(buildHeader());
    // The hint and m_projectContent are alternatives; reload shows exactly one of them by whether
    // a project is open.
    m_noProject = plainLabel(u"导入文件夹或单独素材，即可开始命名。"_s, uiFont(13), Theme::muted(), this);
    m_noProject->setContentsMargins(26, 26, 26, 26);
    layout->addWidget(m_noProject);

    m_projectContent = new QWidget(this);
    auto *content = new QVBoxLayout(m_projectContent);
    content->setContentsMargins(0, 0, 0, 0);
    content->setSpacing(0);
    auto *rulesBlock = new QWidget(m_projectContent);
    auto *rulesLayout = new QVBoxLayout(rulesBlock);
    rulesLayout->setContentsMargins(26, 0, 26, 0);
    rulesLayout->addWidget(buildRules());
    m_rulesPanel = rulesBlock;
    content->addWidget(rulesBlock);
    content->addWidget(buildScope());
    // The preview takes the stretch, so spare height goes to it and not to the rules or the scope.
    content->addWidget(buildPreview(), 1);
    layout->addWidget(m_projectContent, 1);
    layout->addStretch(0);

    // Opening, closing or switching a project and each of the four scope changes lead to the same
    // full reload.
    connect(&m_model, &AppModel::projectChanged, this, &NamingView::reload);
    for (auto signal : { &AppModel::namingAllChanged, &AppModel::namingStatusChanged, &AppModel::namingRatingChanged,
             &AppModel::namingColorChanged })
        connect(&m_model, signal, this, &NamingView::reload);
    // Busy changes only enable or disable the file buttons, without reloading the rows.
    connect(&m_model, &AppModel::busyChanged, this, &NamingView::refreshSelectionBar);
    connect(&m_model, &AppModel::templateLibraryChanged, this, &NamingView::refreshTemplateMenu);
    // Only the grid paints thumbnails, so only the grid's viewport is repainted, and only while it
    // is visible.
    connect(m_thumbnails, &ThumbnailStore::changed, this, [this] {
        if (m_grid->isVisible())
            m_grid->viewport()->update();
    });

    // Watches the pickers present now, the scope controls' and the rules editor's included; a
    // picker created later is not watched.
    auto *wheel = new WheelScrollsPage(scroll);
    for (QComboBox *picker : body->findChildren<QComboBox *>())
        wheel->watch(picker);

    // The rules panel takes its stored state, the menu its entries, then reload fills the rows,
    // the counts and the preview form.
    showRulesExpanded(rulesExpanded());
    refreshTemplateMenu();
    reload();
}

NamingView::~NamingView() = default;

NamingTemplate NamingView::currentTemplate() const
{
    return m_model.project() ? m_model.project()->template_ : NamingTemplate();
}

QString NamingView::previewLayout() const { return m_model.preferences().value(kLayoutKey, kLayoutList).toString(); }

bool NamingView::rulesExpanded() const { return m_model.preferences().value(kRulesExpandedKey, true).toBool(); }

QDialog *NamingView::confirmationSheet() const { return m_confirmation; }

QWidget *NamingView::buildHeader()
{
    auto *header = new QWidget(this);
    auto *row = new QHBoxLayout(header);
    row->setContentsMargins(26, 26, 26, 26);
    row->setSpacing(12);
    auto *titles = new QVBoxLayout;
    titles->setSpacing(8);
    titles->addWidget(new Eyebrow(u"02 / NAME YOUR SELECTS"_s, header));
    titles->addWidget(plainLabel(u"把文件名，变成素材线索"_s, uiFont(25, QFont::DemiBold), Theme::text(), header));
    titles->addWidget(plainLabel(u"拖动字段改变命名顺序，逐件预览后再交付。"_s, uiFont(12), Theme::muted(), header));
    row->addLayout(titles);
    row->addStretch(1);
    m_rulesButton = new QPushButton(header);
    m_rulesButton->setFont(uiFont(11));
    m_rulesButton->setAutoDefault(false);
    row->addWidget(m_rulesButton, 0, Qt::AlignTop);
    m_deliveryButton = new QPushButton(u"为编辑准备"_s, header);
    m_deliveryButton->setIcon(QIcon(pageSymbol(u"arrow.right"_s, Theme::onAccent(), 14)));
    m_deliveryButton->setAutoDefault(false);
    makeProminent(m_deliveryButton);
    row->addWidget(m_deliveryButton, 0, Qt::AlignTop);
    // The toggle writes the preference first, so the choice survives the page.
    connect(m_rulesButton, &QPushButton::clicked, this, [this] { setRulesExpanded(!rulesExpanded()); });
    // Enabled by reload only while the snapshot has rows.
    connect(m_deliveryButton, &QPushButton::clicked, this, [this] { m_model.setPage(WorkspacePage::Delivery); });
    return header;
}

QWidget *NamingView::buildScope()
{
    auto *scope = new QWidget(this);
    auto *column = new QVBoxLayout(scope);
    column->setContentsMargins(26, 20, 26, 13);
    column->setSpacing(12);

    auto *toolbar = new QHBoxLayout;
    toolbar->setSpacing(16);
    toolbar->addWidget(plainLabel(u"逐项预览"_s, uiFont(13, QFont::DemiBold), Theme::text(), scope));
    // Text is set by reload from the current snapshot.
    m_count = plainLabel({}, uiFont(10), Theme::muted(), scope);
    toolbar->addWidget(m_count);
    toolbar->addStretch(1);
    m_missingOnlyBox = new QCheckBox(u"只看缺失与冲突"_s, scope);
    m_missingOnlyBox->setFont(uiFont(10));
    connect(m_missingOnlyBox, &QCheckBox::clicked, this, &NamingView::setMissingOnly);
    toolbar->addWidget(m_missingOnlyBox);
    auto *segments = new QWidget(scope);
    segments->setAccessibleName(u"预览显示"_s);
    segments->setFixedWidth(160);
    auto *segmentRow = new QHBoxLayout(segments);
    segmentRow->setContentsMargins(0, 0, 0, 0);
    segmentRow->setSpacing(0);
    auto *group = new QButtonGroup(segments);
    // The buttons share one button group (exclusive by default), so only one layout button is
    // checked at a time.
    const auto segment = [&](const QString &text, const QString &symbol, const QString &value) {
        auto *button = new SegmentButton(text, segments);
        button->setIcon(QIcon(pageSymbol(symbol, Theme::text(), 12)));
        group->addButton(button);
        segmentRow->addWidget(button, 1);
        // The click stores the layout preference; the checked state is then set again from that
        // preference.
        connect(button, &QPushButton::clicked, this, [this, value] { setPreviewLayout(value); });
        return button;
    };
    m_listButton = segment(u"列表"_s, u"list.bullet"_s, kLayoutList);
    m_gridButton = segment(u"缩略图"_s, u"square.grid.2x2"_s, kLayoutGrid);
    toolbar->addWidget(segments);
    column->addLayout(toolbar);

    // The controls write the scope to the model; the model's scope signals then reload this page.
    m_scope = new NamingScopeControls(m_model, scope);
    column->addWidget(m_scope);

    auto *bar = new QHBoxLayout;
    bar->setSpacing(13);
    m_selectAll = new QCheckBox(u"全选筛选结果"_s, scope);
    m_selectAll->setFont(uiFont(11));
    connect(m_selectAll, &QCheckBox::clicked, this,
        [this](bool on) { replaceSelection(on ? m_visibleIDs : QSet<QString>()); });
    bar->addWidget(m_selectAll);
    m_selectionCount = plainLabel({}, uiFont(11), Theme::muted(), scope);
    bar->addWidget(m_selectionCount);
    m_clearSelection = new QPushButton(u"取消选择"_s, scope);
    m_clearSelection->setFlat(true);
    m_clearSelection->setFont(uiFont(11));
    m_clearSelection->setAutoDefault(false);
    connect(m_clearSelection, &QPushButton::clicked, this, [this] { replaceSelection({}); });
    bar->addWidget(m_clearSelection);
    bar->addStretch(1);
    const auto action = [&](const QString &text) {
        auto *button = new QPushButton(text, scope);
        button->setFont(uiFont(11));
        button->setAutoDefault(false);
        bar->addWidget(button);
        return button;
    };
    m_restore = action(u"恢复上次移动…"_s);
    m_copy = action(u"复制所选素材…"_s);
    m_move = action(u"移动所选素材…"_s);
    connect(m_restore, &QPushButton::clicked, this, &NamingView::prepareRecovery);
    connect(m_copy, &QPushButton::clicked, this, [this] { prepareOrganizer(OrganizerRequest::Copy); });
    connect(m_move, &QPushButton::clicked, this, [this] { prepareOrganizer(OrganizerRequest::Move); });
    m_preparingIndicator = new QProgressBar(scope);
    // A range of 0 to 0 shows a busy indicator with no progress value.
    m_preparingIndicator->setRange(0, 0);
    m_preparingIndicator->setFixedSize(60, 10);
    m_preparingIndicator->setTextVisible(false);
    m_preparingIndicator->setAccessibleName(PlanText::kPreparing);
    bar->addWidget(m_preparingIndicator);
    column->addLayout(bar);

    auto *note = plainLabel(u"星级、颜色与状态共同筛选。复制/移动保留原文件名；按新名称输出请使用“为编辑准备”。"_s,
        uiFont(10), Theme::muted(), scope);
    note->setWordWrap(true);
    column->addWidget(note);
    return scope;
}

// ---- State ----

void NamingView::reload()
{
    // The project's id, or no id when no project is open.
    const std::optional<QString> projectID = m_model.project() ? std::optional(m_model.project()->id) : std::nullopt;
    // Opening another project or closing one drops the selection; a reload of the same project
    // keeps it.
    const bool projectSwitched = projectID != m_projectID;
    m_projectID = projectID;
    if (projectSwitched)
        m_selectedIDs.clear();
    // One snapshot per change: the model computes its rows afresh on every read.
    std::vector<NamingRow> rows = m_model.namingRows();
    // The cards' lookup: every asset of the project, which covers every row of the scope.
    m_preview->invalidateAssets([this] { return m_model.assets(); });
    // Passing the new rows makes applyVisible swap the snapshot and filter it in one step.
    applyVisible(&rows);

    const bool open = m_model.project().has_value();
    m_noProject->setVisible(!open);
    m_projectContent->setVisible(open);
    // Enabled with any rows at all, even when every row blocks.
    m_deliveryButton->setEnabled(!m_rows.empty());
    qint64 blocking = 0;
    // Counts blocking rows of the whole snapshot, not just the visible ones: 12 rows of which 3
    // are invalid read "12 件 · 3 件阻止执行".
    for (const NamingRow &row : m_rows)
        blocking += row.valid() ? 0 : 1;
    m_count->setText(u"%1 件 · %2 件阻止执行"_s.arg(m_rows.size()).arg(blocking));
    refreshRules();
    refreshPreviewForm();
}

void NamingView::applyVisible(std::vector<NamingRow> *rows)
{
    // Stays empty while missing only is off; visibleRows then reads m_rows instead.
    std::vector<NamingRow> filtered;
    if (m_missingOnly)
        for (const NamingRow &row : rows ? *rows : m_rows)
            if (!row.warnings.isEmpty() || !row.valid())
                filtered.push_back(row);
    // The previous snapshot is freed after the views have repainted, not before.
    auto retired = std::make_shared<std::pair<std::vector<NamingRow>, std::vector<NamingRow>>>();
    // The swaps happen inside the callable passed to replaceRows; captures by reference are sound
    // because it is called as an argument here, before the function returns.
    m_preview->replaceRows([this, rows, &filtered, &retired] {
        // Without new rows the snapshot stays and only the visible rows are replaced.
        if (rows)
            retired->first = std::exchange(m_rows, std::move(*rows));
        retired->second = std::exchange(m_visibleRows, std::move(filtered));
    });
    // The timer is queued only when something was retired.
    if (!retired->first.empty() || !retired->second.empty())
        QTimer::singleShot(0, this, [retired] {});
    const std::vector<NamingRow> &visible = visibleRows();
    QSet<QString> ids;
    ids.reserve(static_cast<qsizetype>(visible.size()));
    for (const NamingRow &row : visible)
        ids.insert(row.assetID);
    // The selection is pruned only when the visible ids change: turning missing only on and hiding
    // row B drops B, and turning it off again does not bring B back.
    if (ids != m_visibleIDs) {
        m_visibleIDs = std::move(ids);
        // An id that left the preview leaves the selection for good.
        m_selectedIDs.intersect(m_visibleIDs);
    }
    m_gridEmpty->setVisible(visible.empty());
    refreshSelectionBar();
}

void NamingView::setSelected(const QString &id, bool selected)
{
    // Works on a copy, so replaceSelection can compare; selecting an already selected id changes
    // nothing and notifies no one.
    QSet<QString> next = m_selectedIDs;
    if (selected)
        next.insert(id);
    else
        next.remove(id);
    replaceSelection(std::move(next));
}

void NamingView::replaceSelection(QSet<QString> ids)
{
    // An unchanged selection neither notifies the preview nor redraws the bar.
    if (ids == m_selectedIDs)
        return;
    m_selectedIDs = std::move(ids);
    m_preview->selectionChanged();
    refreshSelectionBar();
}

void NamingView::setMissingOnly(bool on)
{
    m_missingOnly = on;
    {
        // The box follows the value without emitting its signals.
        const QSignalBlocker block(m_missingOnlyBox);
        m_missingOnlyBox->setChecked(on);
    }
    // Refilters the current snapshot; the rows themselves are not read again.
    applyVisible();
}

void NamingView::setPreviewLayout(const QString &layout)
{
    // The preference is written first; refreshPreviewForm reads it back to choose the page.
    m_model.preferences().setValue(kLayoutKey, layout);
    refreshPreviewForm();
}

void NamingView::setRulesExpanded(bool expanded)
{
    m_model.preferences().setValue(kRulesExpandedKey, expanded);
    showRulesExpanded(expanded);
}

void NamingView::showRulesExpanded(bool expanded)
{
    m_rulesButton->setText(expanded ? u"收起命名规则"_s : u"展开命名规则"_s);
    m_rulesPanel->setVisible(expanded);
}

void NamingView::refreshPreviewForm()
{
    const bool grid = previewLayout() == kLayoutGrid;
    {
        const QSignalBlocker blockList(m_listButton);
        const QSignalBlocker blockGrid(m_gridButton);
        m_listButton->setChecked(!grid);
        m_gridButton->setChecked(grid);
    }
    // The widen-scope button shows only while the model's scope is not "all".
    m_widenScope->setVisible(!m_model.namingAll());
    // Without rows the empty state shows whatever the layout; otherwise page 1 is the list and
    // page 2 the grid.
    if (m_rows.empty())
        m_previewStack->setCurrentWidget(m_emptyState);
    else
        m_previewStack->setCurrentIndex(grid ? 2 : 1);
}

void NamingView::refreshSelectionBar()
{
    qint64 chosen = 0;
    // Counts only selected ids that are still visible: with 5 visible rows all selected,
    // select-all is checked; with none visible it is unchecked and disabled.
    for (const QString &id : m_selectedIDs)
        chosen += m_visibleIDs.contains(id) ? 1 : 0;
    {
        const QSignalBlocker block(m_selectAll);
        m_selectAll->setChecked(!m_visibleIDs.isEmpty() && chosen == m_visibleIDs.size());
    }
    m_selectAll->setEnabled(!m_visibleIDs.isEmpty());
    m_selectionCount->setText(u"已选 %1 / %2"_s.arg(chosen).arg(visibleRows().size()));
    m_clearSelection->setEnabled(chosen > 0);
    // Copy, move and restore need both an idle model and no preparation running on this page.
    const bool idle = !m_model.busy() && !m_preparing;
    // Restore appears only while the model holds the log of a last move.
    m_restore->setVisible(m_model.lastMoveLog().has_value());
    m_restore->setEnabled(idle);
    m_copy->setEnabled(chosen > 0 && idle);
    m_move->setEnabled(chosen > 0 && idle);
    m_preparingIndicator->setVisible(m_preparing);
}

// ---- File operations ----

void NamingView::setPreparing(bool preparing)
{
    m_preparing = preparing;
    refreshSelectionBar();
}

void NamingView::prepareOrganizer(OrganizerRequest request)
{
    // Takes assets that are both selected and visible, in the model's asset order.
    std::vector<Asset> chosen;
    for (const Asset &asset : m_model.assets())
        if (m_selectedIDs.contains(asset.id) && m_visibleIDs.contains(asset.id))
            chosen.push_back(asset);
    // Without a project, or with nothing chosen, no folder panel opens.
    if (!m_model.project())
        return;
    const QString projectID = m_model.project()->id;
    const bool lightroom = m_model.project()->lightroomImported;
    if (chosen.empty())
        return;
    // Without platform services there is no panel, and nothing happens.
    PlatformServices *platform = m_model.platform();
    if (!platform)
        return;
    OpenPanelOptions options;
    options.chooseFolders = true;
    options.chooseFiles = false;
    options.multipleSelection = false;
    options.prompt = u"选择"_s + title(request) + u"目标"_s;
    options.message = u"保持原文件名；接下来逐项预检目标路径和关联文件。"_s;
    const std::optional<QList<QUrl>> folder = platform->runOpenPanel(options);
    // A cancelled panel, an empty answer or a non-local URL ends the request with nothing
    // prepared.
    if (!folder || folder->isEmpty() || !folder->first().isLocalFile())
        return;
    const QString target = folder->first().toLocalFile();

    // From here until the callback the file buttons are disabled and the indicator shows.
    setPreparing(true);
    // The QPointer turns null if the page is destroyed before the work ends; the model is reached
    // through a plain pointer.
    QPointer<NamingView> page(this);
    AppModel *model = &m_model;
    Background::deliver(&m_model,
        Background::run(*QThreadPool::globalInstance(),
            [chosen, target, projectID, request, lightroom] {
                // Runs on the global pool with copies of the assets, target and flags, touching no
                // member of the page.
                return FileOrganizer::prepare(chosen, target, projectID, request, lightroom);
            }),
        [page, model, projectID](Background::Outcome<OrganizerPlan> outcome) {
            // The failure reaches the model even when the page is gone; a plan only a page still showing the
            // same project.
            if (outcome.error)
                model->setError(*outcome.error);
            else if (page && model->project() && model->project()->id == projectID)
                page->presentPlan(*outcome.value);
            // Preparing ends on every outcome, as long as the page still exists.
            if (page)
                page->setPreparing(false);
        });
}

void NamingView::prepareRecovery()
{
    const std::optional<QString> log = m_model.lastMoveLog();
    if (!log || !m_model.project())
        return;
    // The project's id is captured, so a plan from an earlier project is not shown after a switch.
    const QString projectID = m_model.project()->id;
    setPreparing(true);
    QPointer<NamingView> page(this);
    AppModel *model = &m_model;
    const QString logPath = *log;
    Background::deliver(&m_model,
        Background::run(*QThreadPool::globalInstance(), [logPath] { return FileOrganizer::recoveryPlan(logPath); }),
        [page, model, projectID](Background::Outcome<OrganizerPlan> outcome) {
            if (outcome.error)
                model->setError(*outcome.error);
            else if (page && model->project() && model->project()->id == projectID)
                page->presentPlan(*outcome.value);
            if (page)
                page->setPreparing(false);
        });
}

void NamingView::presentPlan(const OrganizerPlan &plan)
{
    // The plan is kept on the page; the confirm callback takes it from here and not from the
    // sheet.
    m_organizerPlan = plan;
    // A sheet that is still open is replaced; its deletion waits for the event loop.
    if (m_confirmation)
        m_confirmation->deleteLater();
    // The sheet stays open while the model is busy (its confirm button waits), so a confirmed plan is never
    // handed to a model that would drop it.
    auto *sheet = new OrganizerConfirmation(
        plan, m_model,
        [this] {
            // The plan is taken and reset before organizing, so a second confirm finds nothing and
            // cannot run the same plan twice.
            const std::optional<OrganizerPlan> confirmed = m_organizerPlan;
            m_organizerPlan.reset();
            if (confirmed)
                m_model.organize(*confirmed);
        },
        [this] { m_organizerPlan.reset(); }, this);
    // Closing destroys the sheet, and m_confirmation, a QPointer, then turns null.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    m_confirmation = sheet;
    sheet->open();
}

} // namespace Talvex
