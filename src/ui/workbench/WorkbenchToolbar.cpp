// The workbench toolbar and filter bar.
#include "workbench/WorkbenchToolbar.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "AppModel.h"
#include "ScreenshotDetection.h"
#include "foundation/SmallControls.h"
#include "foundation/Theme.h"
#include "workbench/WorkbenchElements.h"
#include "workbench/WorkbenchView.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{

namespace
{

// Takes the system's fixed-pitch font, so the counter's digits keep the same width as the numbers
// change.
QFont monoFont(int pixels)
{
    QFont chosen = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    chosen.setPixelSize(pixels);
    return chosen;
}

// Joins the shown and total counts with a slash; for example, 12 shown out of 340 gives "12 /
// 340".
QString counterText(std::size_t shown, std::size_t all)
{
    return QString::number(shown) + u" / "_s + QString::number(all);
}

} // namespace

// A small spinning ring in the muted colour.
class SmallSpinner : public QWidget
{
public:
    // Each 50 ms tick turns the arc 30 degrees, so one full turn takes 12 ticks, which is 600 ms.
    explicit SmallSpinner(QWidget *parent = nullptr)
        : QWidget(parent)
        , m_timer(new QTimer(this))
    {
        setFixedSize(16, 16);
        m_timer->setInterval(50);
        connect(m_timer, &QTimer::timeout, this, [this] {
            m_angle = (m_angle + 30) % 360;
            update();
        });
    }

protected:
    // The timer runs only while the widget is shown, so a hidden spinner schedules no repaints.
    void showEvent(QShowEvent *event) override
    {
        QWidget::showEvent(event);
        m_timer->start();
    }
    void hideEvent(QHideEvent *event) override
    {
        QWidget::hideEvent(event);
        m_timer->stop();
    }
    // Draws a faint full ring and then a quarter-circle arc. Qt angles are in sixteenths of a
    // degree and run counter-clockwise, so the negative start angle moves the arc clockwise as
    // m_angle grows. The 2 px inset keeps the 2 px pen inside the 16 px widget.
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF ring = QRectF(rect()).adjusted(2, 2, -2, -2);
        painter.setPen(QPen(Theme::withAlpha(Theme::muted(), 0.3), 2));
        painter.drawEllipse(ring);
        painter.setPen(QPen(Theme::muted(), 2, Qt::SolidLine, Qt::RoundCap));
        painter.drawArc(ring, -m_angle * 16, 90 * 16);
    }

private:
    QTimer *m_timer;
    int m_angle = 0;
};

// Builds the three rows before anything calls refresh(), because refresh dereferences every
// control pointer those builders set.
WorkbenchToolbar::WorkbenchToolbar(AppModel &model, WorkbenchState &state, QWidget *parent)
    : QWidget(parent)
    , m_model(model)
    , m_state(state)
{
    setObjectName(u"workbenchToolbar"_s);
    auto *rows = new QVBoxLayout(this);
    rows->setContentsMargins(20, 15, 20, 15);
    rows->setSpacing(11);
    rows->addLayout(firstRow());
    rows->addLayout(filterRow());
    m_statusRow = statusRow();
    rows->addWidget(m_statusRow);
    // The key and the button change the switch without any change of the model: the button follows it.
    connect(&m_state, &WorkbenchState::magnifierChanged, this, [this] { refreshMagnifier(); });
}

// Handles key presses in the search field only. Escape or Return moves focus to the viewer and is
// consumed, so the line edit never sees it. Every other event goes to the base class.
bool WorkbenchToolbar::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_search && event->type() == QEvent::KeyPress
        && WorkbenchView::leaveTextFieldOn(m_search, static_cast<QKeyEvent *>(event)))
        return true;
    return QWidget::eventFilter(watched, event);
}

// When the magnifier is on, the symbol is drawn in the accent colour on a 14% accent plate. When
// it is off, the symbol is muted on a transparent plate.
void WorkbenchToolbar::refreshMagnifier()
{
    m_magnifier->setColour(m_state.magnifier() ? Theme::accent() : Theme::muted());
    m_magnifier->setPlate(m_state.magnifier() ? Theme::withAlpha(Theme::accent(), 0.14) : QColor(Qt::transparent));
}

// Copies the model's and state's current values into every control. The comparison button ids are
// the photo counts 1–4, so a count with no button leaves the checks as they are. Checking a button
// from code does not emit idClicked, so this does not write back to the model.
void WorkbenchToolbar::refresh(std::size_t shown, std::size_t all)
{
    m_counter->setText(counterText(shown, all));
    const qint64 comparison = m_model.comparison();
    if (QAbstractButton *button = m_comparison->button(int(comparison)); button && !button->isChecked())
        button->setChecked(true);
    m_zoom->setText(zoomLabel());
    refreshMagnifier();
    m_lock->setSymbol(m_state.inspectionLocked() ? u"lock.fill"_s : u"lock.open"_s);
    m_lock->setColour(m_state.inspectionLocked() ? Theme::accent() : Theme::muted());

    {
        // Signals are blocked so that putting the model's value back does not fire
        // currentIndexChanged and set the model again. Index 0 is "all types", and category n sits
        // at n + 1.
        const QSignalBlocker quiet(m_kind);
        const std::optional<MediaCategory> kind = m_model.kind();
        m_kind->setCurrentIndex(kind ? int(*kind) + 1 : 0);
    }
    refreshSpinner();
    {
        const QSignalBlocker quiet(m_rating);
        // The rating index equals the minimum number of stars. The value is clamped to 0–5, so an
        // out-of-range value shows as "all" or "5 stars".
        m_rating->setCurrentIndex(int(std::clamp<qint64>(m_model.minimumRating(), 0, 5)));
    }
    {
        const QSignalBlocker quiet(m_sort);
        // findText gives -1 for a sort text that is not in the list; that case displays the first
        // entry.
        const int index = m_sort->findText(m_model.sort());
        m_sort->setCurrentIndex(std::max(0, index));
    }
    // The field is rewritten only when it differs, because setText moves the cursor to the end and
    // would disturb someone who is typing.
    if (m_search->text() != m_model.search()) {
        const QSignalBlocker quiet(m_search);
        m_search->setText(m_model.search());
    }
    m_clear->setVisible(filterActive());
    m_screening->setText(m_model.screeningBusy() ? u"初筛进行中"_s : u"初筛"_s);
    // The button only opens the inspector, so it is hidden while the inspector is already shown.
    m_screening->setVisible(!m_model.showInspector());

    // The status row.
    const bool comparing = comparison > 1;
    const bool locked = m_state.inspectionLocked();
    const std::optional<QString> groupID = m_model.activeGroupID();
    // The row shows while comparing two or more photos, while the view is locked, or while a group
    // id is set. If the id names no existing group, the row still shows but the group text and
    // leave button stay hidden.
    m_statusRow->setVisible(comparing || locked || groupID);
    m_synchronize->setVisible(comparing);
    {
        const QSignalBlocker quiet(m_synchronize);
        // While the view is locked, the box shows as checked and disabled, because the lock links
        // the views regardless of synchronisation. Signals are blocked so this forced check is
        // never written into the state or the settings.
        m_synchronize->setChecked(m_state.synchronized() || locked);
    }
    m_synchronize->setEnabled(!locked);
    m_lockedNote->setVisible(locked);
    std::optional<PhotoGroup> group;
    if (groupID) {
        // A linear search for the open group's id. The first match wins.
        for (const PhotoGroup &candidate : m_model.photoGroups()) {
            if (candidate.id == *groupID) {
                group = candidate;
                break;
            }
        }
    }
    m_groupText->setVisible(group.has_value());
    m_leaveGroup->setVisible(group.has_value());
    if (group)
        m_groupText->setText(title(group->kind) + u" · "_s + QString::number(group->assetIDs.size()) + u" 件"_s);
}

// When the zoom is fitted, the label reads "适应". Otherwise it shows the reported percentage
// rounded to a whole number; for example, 149.6 becomes "150%".
QString WorkbenchToolbar::zoomLabel() const
{
    if (m_state.zoomFitted())
        return u"适应"_s;
    return QString::number(std::lround(m_state.zoomPercentage())) + u'%';
}

// True when any filter differs from its default: the screening filter is not "all", a status,
// source or kind is set, the rating is 1 or more, or the search is not empty. This decides whether
// the clear button is shown.
bool WorkbenchToolbar::filterActive() const
{
    return m_model.screeningFilter() != ModelText::kScreeningAll || m_model.status() || m_model.sourceFilter()
        || m_model.kind() || m_model.minimumRating() >= 1 || !m_model.search().isEmpty();
}

QHBoxLayout *WorkbenchToolbar::firstRow()
{
    auto *row = new QHBoxLayout;
    row->setSpacing(12);
    row->addWidget(plainLabel(u"甄选工作台"_s, uiFont(17, QFont::DemiBold)));
    m_counter = plainLabel(counterText(0, 0), monoFont(10));
    m_counter->setObjectName(u"counter"_s);
    setTextColour(m_counter, Theme::Token::Muted);
    row->addWidget(m_counter);
    row->addStretch(1);

    auto *segments = new QWidget;
    segments->setObjectName(u"comparison"_s);
    segments->setAccessibleName(u"对比"_s);
    segments->setFixedWidth(180);
    auto *segmentRow = new QHBoxLayout(segments);
    segmentRow->setContentsMargins(0, 0, 0, 0);
    segmentRow->setSpacing(0);
    m_comparison = new QButtonGroup(this);
    m_comparison->setExclusive(true);
    // The button ids 1–4 are the number of photos compared. idClicked therefore passes the count
    // straight to setComparison, and refresh() maps it back to a button.
    const std::array<QString, 4> names { u"单图"_s, u"双图"_s, u"三图"_s, u"四图"_s };
    for (int n = 1; n <= 4; ++n) {
        auto *button = new SegmentButton(names[std::size_t(n - 1)]);
        // With NoFocus, clicking a segment does not take keyboard focus away from where it was.
        button->setFocusPolicy(Qt::NoFocus);
        button->setFont(uiFont(11));
        m_comparison->addButton(button, n);
        segmentRow->addWidget(button);
    }
    connect(m_comparison, &QButtonGroup::idClicked, this, [this](int n) { m_model.setComparison(n); });
    row->addWidget(segments);

    m_zoom = new QToolButton;
    m_zoom->setObjectName(u"zoomMenu"_s);
    m_zoom->setPopupMode(QToolButton::InstantPopup);
    m_zoom->setToolButtonStyle(Qt::ToolButtonTextOnly);
    m_zoom->setFixedWidth(85);
    m_zoom->setToolTip(u"滚轮以鼠标位置缩放；双击照片全屏；此菜单可恢复适应"_s);
    auto *zoomMenu = new QMenu(m_zoom);
    // Percentage 0 is the fit-to-window choice. requestZoom gives each request a new id, so
    // choosing the same entry twice still produces two different requests.
    for (const auto &[label, percentage] :
        { std::pair { u"适应窗口"_s, 0 }, std::pair { u"100%"_s, 100 }, std::pair { u"200%"_s, 200 } }) {
        QAction *action = zoomMenu->addAction(label);
        connect(action, &QAction::triggered, this, [this, percentage] { m_state.requestZoom(percentage); });
    }
    m_zoom->setMenu(zoomMenu);
    row->addWidget(m_zoom);

    m_magnifier = new SymbolButton(u"plus.magnifyingglass"_s, 14);
    m_magnifier->setObjectName(u"magnifier"_s);
    m_magnifier->setPadding(QMargins(6, 6, 6, 6));
    m_magnifier->setToolTip(u"放大镜（M）：移动鼠标检查原图细节"_s);
    m_magnifier->setAccessibleName(u"放大镜"_s);
    // This only flips the state. The button's colours follow through the magnifierChanged
    // connection made in the constructor.
    connect(m_magnifier, &QAbstractButton::clicked, this, [this] { m_state.setMagnifier(!m_state.magnifier()); });
    row->addWidget(m_magnifier);

    // Each panel switch flips a model flag. The workbench page reacts through that flag's change
    // signal.
    auto *sidebar = new SmallIconButton(u"sidebar.left"_s, u"显示 / 隐藏左栏（Ctrl+Alt+S）"_s,
        [this] { m_model.setShowSidebar(!m_model.showSidebar()); });
    sidebar->setObjectName(u"toggleSidebar"_s);
    auto *filmstrip = new SmallIconButton(u"rectangle.bottomthird.inset.filled"_s, u"显示 / 隐藏胶片"_s,
        [this] { m_model.setShowFilmstrip(!m_model.showFilmstrip()); });
    filmstrip->setObjectName(u"toggleFilmstrip"_s);
    auto *inspector = new SmallIconButton(
        u"sidebar.right"_s, u"显示 / 隐藏信息栏"_s, [this] { m_model.setShowInspector(!m_model.showInspector()); });
    inspector->setObjectName(u"toggleInspector"_s);
    for (QWidget *button :
        { static_cast<QWidget *>(sidebar), static_cast<QWidget *>(filmstrip), static_cast<QWidget *>(inspector) })
        row->addWidget(button);

    m_lock = new SymbolButton(u"lock.open"_s, 14);
    m_lock->setObjectName(u"lock"_s);
    m_lock->setToolTip(u"锁定查看点：切换照片后保持相同相对位置与像素倍率"_s);
    m_lock->setAccessibleName(u"锁定查看点"_s);
    // Flipping the lock reaches WorkbenchView::inspectionLockChanged. That handler remembers the
    // view point and updates the surfaces.
    connect(
        m_lock, &QAbstractButton::clicked, this, [this] { m_state.setInspectionLocked(!m_state.inspectionLocked()); });
    row->addWidget(m_lock);

    auto *fullScreen = new SmallIconButton(u"arrow.up.left.and.arrow.down.right"_s,
        u"图片全屏预览（Ctrl+Return）；Esc 返回"_s, [this] { m_model.togglePhotoFullscreen(); });
    fullScreen->setObjectName(u"fullScreen"_s);
    row->addWidget(fullScreen);
    return row;
}

QHBoxLayout *WorkbenchToolbar::filterRow()
{
    auto *row = new QHBoxLayout;
    row->setSpacing(12);
    const QFont text = uiFont(11);

    m_kind = new QComboBox;
    m_kind->setObjectName(u"kindFilter"_s);
    m_kind->setAccessibleName(u"类型"_s);
    m_kind->setFont(text);
    m_kind->setFixedWidth(112);
    m_kind->addItem(u"全部类型"_s);
    // The entries follow the order of allCases, so index n maps back to allCases()[n - 1].
    for (const MediaCategory category : allCases<MediaCategory>())
        m_kind->addItem(title(category));
    connect(m_kind, &QComboBox::currentIndexChanged, this, [this](int index) {
        // Index 0 ("all types") and -1 (no current item) both clear the kind filter.
        if (index <= 0)
            m_model.setKind(std::nullopt);
        else
            m_model.setKind(allCases<MediaCategory>()[std::size_t(index - 1)]);
    });
    row->addWidget(m_kind);

    m_spinner = new SmallSpinner;
    m_spinner->setToolTip(u"正在补充手机与电脑截图识别…"_s);
    // The spinner starts hidden; refreshSpinner shows it only while the model reports screenshot
    // classification.
    m_spinner->hide();
    row->addWidget(m_spinner);

    m_rating = new QComboBox;
    m_rating->setObjectName(u"ratingFilter"_s);
    m_rating->setAccessibleName(u"评级"_s);
    m_rating->setFont(text);
    m_rating->setFixedWidth(118);
    m_rating->addItem(u"全部星级"_s);
    // Entries 1–5 sit at indexes 1–5, so the index is the minimum rating. max(0, …) turns -1 (no
    // current item) into 0, which means all ratings.
    for (int n = 1; n <= 5; ++n)
        m_rating->addItem(QString::number(n) + u" 星及以上"_s);
    connect(m_rating, &QComboBox::currentIndexChanged, this,
        [this](int index) { m_model.setMinimumRating(std::max(0, index)); });
    row->addWidget(m_rating);

    m_sort = new QComboBox;
    m_sort->setObjectName(u"sort"_s);
    m_sort->setAccessibleName(u"排序"_s);
    m_sort->setFont(text);
    m_sort->setFixedWidth(115);
    m_sort->addItems({ ModelText::kSortFileName, ModelText::kSortCaptureTime, ModelText::kSortRating });
    // The model stores the displayed text itself, which is why refresh() finds it again with
    // findText.
    connect(m_sort, &QComboBox::currentTextChanged, this, [this](const QString &value) { m_model.setSort(value); });
    row->addWidget(m_sort);

    m_search = new QLineEdit;
    m_search->setObjectName(u"search"_s);
    m_search->setFont(text);
    m_search->setPlaceholderText(u"搜索文件名或备注"_s);
    m_search->setMaximumWidth(210);
    m_search->setClearButtonEnabled(true);
    // Every keystroke updates the model's search at once.
    connect(m_search, &QLineEdit::textChanged, this, [this](const QString &value) { m_model.setSearch(value); });
    // Escape and Return end the typing and leave the search as it stands.
    m_search->installEventFilter(this);
    row->addWidget(m_search, 1);
    row->addStretch(1);

    m_clear = new QPushButton(WorkbenchText::kClearFilters);
    m_clear->setObjectName(u"clearFilters"_s);
    m_clear->setFlat(true);
    m_clear->setAutoDefault(false);
    m_clear->setFont(uiFont(10));
    // The button stays hidden unless filterActive() is true; refresh() sets its visibility.
    connect(m_clear, &QPushButton::clicked, this, [this] { m_model.resetFilters(); });
    row->addWidget(m_clear);

    m_screening = new QPushButton(u"初筛"_s);
    m_screening->setObjectName(u"openScreening"_s);
    m_screening->setAutoDefault(false);
    m_screening->setFont(text);
    m_screening->setToolTip(u"打开右侧初筛操作与结果"_s);
    connect(m_screening, &QPushButton::clicked, this, [this] { m_model.setShowInspector(true); });
    row->addWidget(m_screening);

    m_groups = new QToolButton;
    m_groups->setObjectName(u"groupMenu"_s);
    m_groups->setText(u"分组"_s);
    m_groups->setFont(text);
    m_groups->setPopupMode(QToolButton::InstantPopup);
    m_groups->setFixedWidth(72);
    m_groupMenu = new QMenu(m_groups);
    // The menu is rebuilt each time it is about to open, so its enabled states match that moment.
    connect(m_groupMenu, &QMenu::aboutToShow, this, [this] { fillGroupMenu(); });
    m_groups->setMenu(m_groupMenu);
    row->addWidget(m_groups);
    return row;
}

// Returns the container rather than the layout, so refresh() can hide the whole row at once.
QWidget *WorkbenchToolbar::statusRow()
{
    auto *container = new QWidget;
    container->setObjectName(u"statusRow"_s);
    auto *row = new QHBoxLayout(container);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(15);
    const QFont text = uiFont(10);

    m_synchronize = new QCheckBox(u"同步缩放与查看点"_s);
    m_synchronize->setObjectName(u"synchronize"_s);
    m_synchronize->setFont(text);
    // Writes to WorkbenchState::setSynchronized, which also stores the value in the settings.
    connect(m_synchronize, &QCheckBox::toggled, this, [this](bool on) { m_state.setSynchronized(on); });
    row->addWidget(m_synchronize);

    m_lockedNote = new QWidget;
    m_lockedNote->setObjectName(u"lockedNote"_s);
    auto *note = new QHBoxLayout(m_lockedNote);
    note->setContentsMargins(0, 0, 0, 0);
    note->setSpacing(4);
    note->addWidget(new SymbolView(u"lock.fill"_s, 11, Theme::Token::Text));
    note->addWidget(plainLabel(u"查看点已锁定"_s, text));
    row->addWidget(m_lockedNote);

    m_groupText = plainLabel(QString(), text);
    m_groupText->setObjectName(u"groupText"_s);
    row->addWidget(m_groupText);
    m_leaveGroup = new QPushButton(u"退出分组"_s);
    m_leaveGroup->setObjectName(u"leaveGroup"_s);
    m_leaveGroup->setAutoDefault(false);
    m_leaveGroup->setFont(text);
    connect(m_leaveGroup, &QPushButton::clicked, this, [this] { m_model.setActiveGroupID(std::nullopt); });
    row->addWidget(m_leaveGroup);
    row->addStretch(1);
    auto *hint = plainLabel(u"位置按画面比例；适应各自窗口，检查倍率按像素"_s, text);
    setTextColour(hint, Theme::Token::Muted);
    row->addWidget(hint);
    return container;
}

void WorkbenchToolbar::fillGroupMenu()
{
    // Clearing deletes the previous actions; the menu owns them.
    m_groupMenu->clear();
    QAction *rebuild = m_groupMenu->addAction(u"生成分组候选"_s);
    // Rebuilding needs at least one untrashed asset and no grouping already running.
    rebuild->setEnabled(!m_model.groupingBusy() && untrashedCount(m_model) > 0);
    connect(rebuild, &QAction::triggered, this, [this] { rebuildGroups(); });
    QAction *manual = m_groupMenu->addAction(u"将所选照片合为手工组"_s);
    // A manual group needs at least two selected photos.
    manual->setEnabled(m_model.selectedIDs().size() >= 2);
    connect(manual, &QAction::triggered, this, [this] { makeManualGroup(); });
    if (const std::optional<QString> open = m_model.activeGroupID()) {
        QAction *dissolve = m_groupMenu->addAction(u"拆分当前组"_s);
        // The open id is captured by value, so dissolving targets the group that was open when the
        // menu appeared, even if another opens later.
        connect(dissolve, &QAction::triggered, this, [this, id = *open] { dissolveGroup(id); });
        QAction *leave = m_groupMenu->addAction(u"退出当前组"_s);
        connect(leave, &QAction::triggered, this, [this] { m_model.setActiveGroupID(std::nullopt); });
    }
}

// Kept separate so the page can update the spinner alone when the classifying flag changes,
// without a full refresh.
void WorkbenchToolbar::refreshSpinner() { m_spinner->setVisible(m_model.classifyingScreenshots()); }

void WorkbenchToolbar::rebuildGroups() { m_model.rebuildPhotoGroups(); }

void WorkbenchToolbar::makeManualGroup() { m_model.createManualGroup(); }

void WorkbenchToolbar::dissolveGroup(const QString &id) { m_model.dissolveGroup(id); }

} // namespace Talvex
