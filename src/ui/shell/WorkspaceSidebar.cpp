// The workspace's left column: its page, filter, folder and group rows, and how it is rebuilt from the model.
#include "shell/WorkspaceSidebar.h"

#include <algorithm>
#include <functional>

#include <QAbstractButton>
#include <QAction>
#include <QComboBox>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include "foundation/Glyphs.h"
#include "foundation/PaintHooks.h"
#include "foundation/Theme.h"
#include "shell/RootAvailability.h"

using namespace Qt::StringLiterals;

namespace Talvex
{

namespace
{

// Every count is both measured and drawn with this font, so the width reserved for a number
// matches the width drawn.
QFont monospacedDigits(int pixels)
{
    // The interface fonts draw their digits at one width already (tabular figures), which keeps counts
    // aligned; Qt 6.4 cannot ask for the feature by itself.
    return uiFont(pixels);
}

// A rounded panel filled with `panel` at an opacity, holding its layout inside the given padding.
class SoftPanel : public QWidget
{
public:
    SoftPanel(qreal opacity, qreal radius, QWidget *parent = nullptr)
        : QWidget(parent)
        , m_opacity(opacity)
        , m_radius(radius)
    {
    }

protected:
    // The widget paints only its rounded fill; its children and their layout draw on top of it.
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        // The panel colour is read at each paint, so the fill follows theme changes without any
        // rebuild.
        painter.setBrush(Theme::withAlpha(Theme::panel(), m_opacity));
        painter.drawRoundedRect(QRectF(rect()), m_radius, m_radius);
    }

private:
    qreal m_opacity;
    qreal m_radius;
};

QString pageTitle(WorkspacePage page)
{
    switch (page) {
    case WorkspacePage::Projects:
        return u"素材与最近工作"_s;
    case WorkspacePage::Workbench:
        return u"甄选工作台"_s;
    case WorkspacePage::Naming:
        return u"智能批量命名"_s;
    case WorkspacePage::Delivery:
        return u"为编辑准备"_s;
    case WorkspacePage::Settings:
        return u"外观与偏好"_s;
    case WorkspacePage::Help:
        return u"功能与使用帮助"_s;
    }
    // This is reached only for a value outside the listed pages, which then gets an empty title.
    return {};
}

// An empty shortcut means no shortcut text is drawn on the row. The fields point at string
// literals, so the table below can be constexpr.
struct PageRowSpec {
    WorkspacePage page;
    const char16_t *symbol;
    const char16_t *shortcut;
};

// The rows appear in the order of this table.
constexpr PageRowSpec kPageRows[] = {
    { WorkspacePage::Projects, u"folder", u"" },
    { WorkspacePage::Workbench, u"rectangle.on.rectangle", u"Ctrl+1" },
    { WorkspacePage::Naming, u"tag", u"Ctrl+2" },
    { WorkspacePage::Delivery, u"square.and.arrow.up", u"Ctrl+3" },
    { WorkspacePage::Settings, u"slider.horizontal.3", u"" },
    { WorkspacePage::Help, u"questionmark.circle", u"" },
};

// The sidebar's status rows, in their order.
constexpr ReviewStatus kStatusRows[]
    = { ReviewStatus::Pick, ReviewStatus::Keep, ReviewStatus::Review, ReviewStatus::Reject };

} // namespace

// One page of the sidebar's page list.
class WorkspaceSidebar::PageRow : public QAbstractButton
{
public:
    PageRow(const PageRowSpec &spec, QWidget *parent)
        : QAbstractButton(parent)
        , m_spec(spec)
    {
        setText(pageTitle(spec.page));
        setAccessibleName(text());
        // The object name is built from the page's raw value, so each page row can be found by
        // name.
        setObjectName(u"page-"_s + rawValue(spec.page));
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        setProperty("current", false);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::NoFocus);
    }
    WorkspacePage page() const { return m_spec.page; }
    void setCurrent(bool current)
    {
        // Returning early when nothing changed avoids a property write and a repaint on every
        // refresh.
        if (m_current == current)
            return;
        m_current = current;
        setProperty("current", current);
        update();
    }
    bool current() const { return m_current; }
    // The width is the sidebar's 226 pixels minus the page list's 12-pixel margins on each side.
    // The height is one line of the 12-pixel font plus 24 pixels of padding.
    QSize sizeHint() const override { return QSize(226 - 24, QFontMetrics(uiFont(12)).height() + 24); }
    // In a short window the rows give up part of their padding first, so the project's list below keeps room.
    QSize minimumSizeHint() const override { return QSize(226 - 24, QFontMetrics(uiFont(12)).height() + 12); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor colour = m_current ? Theme::accent() : Theme::muted();
        if (m_current) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(Theme::withAlpha(Theme::accent(), 0.09));
            painter.drawRoundedRect(QRectF(rect()), 7, 7);
        }
        // Inside a 13-pixel inset, the symbol is 15 pixels wide at offset 2. The title starts 30
        // pixels in and loses those 30 pixels of width.
        const QRect inner = rect().adjusted(13, 0, -13, 0);
        Theme::drawSymbol(
            painter, QRectF(inner.left() + 2, height() / 2.0 - 7.5, 15, 15), QString::fromUtf16(m_spec.symbol), colour);
        painter.setPen(colour);
        painter.setFont(uiFont(12, m_current ? QFont::DemiBold : QFont::Normal));
        const QRect titleBox(inner.left() + 19 + 11, 0, inner.width() - 30, height());
        painter.drawText(titleBox, Qt::AlignVCenter | Qt::AlignLeft, text());
        const QString shortcut = QString::fromUtf16(m_spec.shortcut);
        if (!shortcut.isEmpty()) {
            painter.setFont(uiFont(9));
            // The shortcut is right-aligned in the same inset box, over the right end of the
            // title's box.
            painter.drawText(inner, Qt::AlignVCenter | Qt::AlignRight, shortcut);
        }
    }

private:
    PageRowSpec m_spec;
    bool m_current = false;
};

namespace
{

// One filter row: symbol, title, and the count in digits of equal width.
class FilterRow : public QAbstractButton
{
public:
    FilterRow(const QString &title, const QString &symbol, qint64 count, bool selected, QWidget *parent)
        : QAbstractButton(parent)
        , m_symbol(symbol)
        , m_count(count)
        , m_selected(selected)
    {
        setText(title);
        setAccessibleName(title);
        setAccessibleDescription(QString::number(count));
        // What the row shows, readable by tests and accessibility tools alike.
        setProperty("count", count);
        setProperty("selected", selected);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::NoFocus);
    }
    qint64 count() const { return m_count; }
    bool selected() const { return m_selected; }
    QSize sizeHint() const override { return QSize(180, QFontMetrics(uiFont(11)).height() + 12); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor colour = m_selected ? Theme::accent() : Theme::muted();
        Theme::drawSymbol(painter, QRectF(2, height() / 2.0 - 7, 14, 14), m_symbol, colour);
        painter.setPen(colour);
        painter.setFont(uiFont(11));
        const QString number = QString::number(m_count);
        const int numberWidth = QFontMetrics(monospacedDigits(11)).horizontalAdvance(number);
        // The title box runs from x = 22 to the number, with an 8-pixel gap. At a width of 180 and
        // a number 28 pixels wide, the title gets 180 − 22 − 28 − 8 = 122 pixels and is elided
        // beyond that.
        const QRect titleBox(18 + 4, 0, width() - 22 - numberWidth - 8, height());
        painter.drawText(titleBox, Qt::AlignVCenter | Qt::AlignLeft,
            painter.fontMetrics().elidedText(text(), Qt::ElideRight, titleBox.width()));
        painter.setFont(monospacedDigits(11));
        // The number is right-aligned across the whole row, so the counts of all rows line up on
        // their last digit.
        painter.drawText(rect(), Qt::AlignVCenter | Qt::AlignRight, number);
    }

private:
    QString m_symbol;
    qint64 m_count;
    bool m_selected;
};

// A source folder: its symbol says whether the folder was there at the last test.
class FolderRow : public QAbstractButton
{
public:
    FolderRow(const QString &root, bool available, QWidget *parent)
        : QAbstractButton(parent)
        , m_available(available)
    {
        // The file name of a path ending in a separator, such as "/", is empty. In that case the
        // full root is shown, and the tooltip always holds the full root.
        const QString name = QFileInfo(root).fileName();
        setText(name.isEmpty() ? root : name);
        setToolTip(root);
        setAccessibleName(text());
        setProperty("symbol", symbol());
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::NoFocus);
    }
    // The symbol depends only on the availability passed in at construction. A folder that appears
    // or disappears is shown correctly only after the next rebuild.
    QString symbol() const { return m_available ? u"folder"_s : u"externaldrive.badge.xmark"_s; }
    QSize sizeHint() const override { return QSize(180, QFontMetrics(uiFont(11)).height() + 14); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        Theme::drawSymbol(painter, QRectF(0, height() / 2.0 - 7, 14, 14), symbol(), Theme::muted());
        painter.setPen(Theme::muted());
        painter.setFont(uiFont(11));
        const QRect box(14 + 8, 0, width() - 22, height());
        painter.drawText(box, Qt::AlignVCenter | Qt::AlignLeft,
            painter.fontMetrics().elidedText(text(), Qt::ElideMiddle, box.width()));
    }

private:
    bool m_available;
};

// One photo group; its context menu dissolves it.
class GroupRow : public QAbstractButton
{
public:
    GroupRow(const PhotoGroup &group, bool open, QWidget *parent)
        : QAbstractButton(parent)
        , m_group(group)
        , m_open(open)
    {
        setText(group.title);
        setToolTip(title(group.kind) + u"："_s + group.title + u"，"_s + QString::number(group.assetIDs.size())
            + u"件。只分组浏览，不自动标记或删除。"_s);
        setAccessibleName(group.title);
        setProperty("open", open);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::NoFocus);
    }
    const PhotoGroup &group() const { return m_group; }
    bool open() const { return m_open; }
    // The height is static, so the list can work out its row pitch before any group row exists.
    static int rowHeight() { return QFontMetrics(uiFont(10)).height() + 10; }
    QSize sizeHint() const override { return QSize(180, rowHeight()); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor colour = m_open ? Theme::accent() : Theme::muted();
        Theme::drawSymbol(painter, QRectF(0, height() / 2.0 - 6, 12, 12), u"square.stack"_s, colour);
        painter.setPen(colour);
        const QString number = QString::number(m_group.assetIDs.size());
        painter.setFont(monospacedDigits(10));
        const int numberWidth = painter.fontMetrics().horizontalAdvance(number);
        // The count is drawn first, so its measured width can shorten the title's box. The title
        // keeps a 6-pixel gap from the count.
        painter.drawText(rect(), Qt::AlignVCenter | Qt::AlignRight, number);
        painter.setFont(uiFont(10));
        const QRect box(18, 0, width() - 18 - numberWidth - 6, height());
        painter.drawText(box, Qt::AlignVCenter | Qt::AlignLeft,
            painter.fontMetrics().elidedText(text(), Qt::ElideRight, box.width()));
    }

private:
    PhotoGroup m_group;
    bool m_open;
};

// The sidebar's scrolling project list asks only for its minimum: the rows above it keep their full height while
// the window allows, and the list takes whatever height is left.
class ProjectListScroll : public QScrollArea
{
public:
    using QScrollArea::QScrollArea;
    QSize sizeHint() const override { return QSize(QScrollArea::sizeHint().width(), minimumHeight()); }
};

} // namespace

WorkspaceSidebar::WorkspaceSidebar(AppModel &model, RootAvailability &roots, QWidget *parent)
    : QWidget(parent)
    , m_model(model)
    , m_roots(roots)
{
    // The fixed parts are built once: the caption, the page rows, the heading with its append
    // button, the body host and the safety note. Only the body host's contents are replaced on
    // each refresh.
    setObjectName(u"sidebar"_s);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto *caption = new QWidget(this);
    auto *captionLayout = new QHBoxLayout(caption);
    captionLayout->setContentsMargins(22, 25, 22, 14);
    captionLayout->addWidget(new Eyebrow(u"工作空间"_s, caption));
    layout->addWidget(caption);

    auto *pages = new QWidget(this);
    auto *pagesLayout = new QVBoxLayout(pages);
    pagesLayout->setContentsMargins(12, 0, 12, 0);
    pagesLayout->setSpacing(0);
    for (const PageRowSpec &spec : kPageRows) {
        auto *row = new PageRow(spec, pages);
        // Each row captures its own page by value and only asks the model to switch. The highlight
        // comes from the next refresh.
        QObject::connect(row, &QAbstractButton::clicked, this, [this, page = spec.page] { m_model.setPage(page); });
        pagesLayout->addWidget(row);
        m_pageRows.push_back(row);
    }
    layout->addWidget(pages);

    auto *heading = new QWidget(this);
    auto *headingLayout = new QHBoxLayout(heading);
    headingLayout->setContentsMargins(22, 25, 14, 0);
    headingLayout->addWidget(new Eyebrow(u"当前工作项目"_s, heading));
    headingLayout->addStretch();
    m_append = new SmallIconButton(
        u"plus"_s, u"追加素材到目前工作"_s, [this] { m_model.chooseImport(AppModel::ImportKind::Any, true); }, heading);
    m_append->setObjectName(u"append"_s);
    headingLayout->addWidget(m_append);
    layout->addWidget(heading);

    m_bodyHost = new QWidget(this);
    m_bodyLayout = new QVBoxLayout(m_bodyHost);
    m_bodyLayout->setContentsMargins(0, 0, 0, 0);
    m_bodyLayout->setSpacing(0);
    layout->addWidget(m_bodyHost, 1);

    layout->addWidget(buildSafetyNote());
    // This runs last because refresh uses m_append and m_safetyText, which exist only from here
    // on.
    refresh();
}

void WorkspaceSidebar::refresh()
{
    for (PageRow *row : m_pageRows)
        row->setCurrent(row->page() == m_model.page());
    m_append->setEnabled(!m_model.busy());
    // Where the support folder takes no new files no star is queued for a photo, as with the write-back switched off.
    const bool starsWritten = m_model.autoWriteRatings() && !m_model.supportTakesNoNewFiles();
    m_safetyText->setText(starsWritten ? u"星级原位写入 · 标注独立保存\n整理前确认 · 文件操作留日志"_s
                                       : u"评级独立保存 · 整理前确认\n复制逐件校验 · 移动保留日志"_s);
    // Every refresh rebuilds the whole body, even when only the page or the busy state changed.
    rebuildBody();
}

QWidget *WorkspaceSidebar::buildSafetyNote()
{
    auto *outer = new QWidget(this);
    auto *outerLayout = new QVBoxLayout(outer);
    outerLayout->setContentsMargins(14, 14, 14, 14);
    auto *note = new SoftPanel(0.55, 8, outer);
    note->setObjectName(u"safetyNote"_s);
    auto *noteLayout = new QVBoxLayout(note);
    noteLayout->setContentsMargins(18, 18, 18, 18);
    noteLayout->setSpacing(9);
    noteLayout->addWidget(new SymbolView(u"checkmark.shield"_s, 20, Theme::Token::Accent, note));
    auto *title = new QLabel(u"原片操作由你确认"_s, note);
    title->setFont(uiFont(11, QFont::Medium));
    noteLayout->addWidget(title);
    m_safetyText = new QLabel(note);
    m_safetyText->setFont(uiFont(10));
    m_safetyText->setTextFormat(Qt::PlainText);
    m_safetyText->setObjectName(u"safetyText"_s);
    QPalette palette = m_safetyText->palette();
    palette.setColor(QPalette::WindowText, Theme::muted());
    m_safetyText->setPalette(palette);
    noteLayout->addWidget(m_safetyText);
    outerLayout->addWidget(note);
    return outer;
}

void WorkspaceSidebar::rebuildBody()
{
    int scrolled = 0;
    // The scroll position is read before the old list is destroyed, so it can be restored on the
    // new list at the end.
    if (m_scroll)
        scrolled = m_scroll->verticalScrollBar()->value();
    while (QLayoutItem *item = m_bodyLayout->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            // Hiding first keeps the old widgets from being painted again. The deferred delete
            // lets a row whose own click led here return from its signal before it is destroyed.
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    // The pointer is cleared at once, so the branch with no project leaves no pointer to a scroll
    // area that is already being deleted.
    m_scroll = nullptr;

    const std::optional<Project> &project = m_model.project();
    if (!project) {
        auto *holder = new QWidget(m_bodyHost);
        auto *holderLayout = new QVBoxLayout(holder);
        holderLayout->setContentsMargins(22, 22, 22, 22);
        auto *hint = new QLabel(u"导入文件夹或单独素材即可开始"_s, holder);
        hint->setObjectName(u"noProjectHint"_s);
        hint->setFont(uiFont(11));
        hint->setWordWrap(true);
        QPalette palette = hint->palette();
        palette.setColor(QPalette::WindowText, Theme::muted());
        hint->setPalette(palette);
        holderLayout->addWidget(hint);
        m_bodyLayout->addWidget(holder);
        m_bodyLayout->addStretch();
        showBody();
        return;
    }

    qint64 total = 0;
    qint64 reviewed = 0;
    std::map<ReviewStatus, qint64> byStatus;
    for (const Asset &asset : project->assets) {
        // Trashed assets are left out of every count: the total, the reviewed count and the
        // per-status counts.
        if (asset.trashedAt)
            continue;
        ++total;
        // An asset counts as reviewed if its status is not Unreviewed or if a person changed it.
        // So an asset set back to Unreviewed by hand still counts.
        if (asset.annotation.status != ReviewStatus::Unreviewed || asset.annotation.humanModified)
            ++reviewed;
        // Every status is counted, including Unreviewed, but only the four in kStatusRows get a
        // row. Statuses with no assets read as 0 through the map's operator[].
        ++byStatus[asset.annotation.status];
    }
    m_bodyLayout->addWidget(buildProjectBlock(*project, total, reviewed));

    m_scroll = new ProjectListScroll(m_bodyHost);
    m_scroll->setObjectName(u"sidebarScroll"_s);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The list lies on the sidebar's own colour.
    m_scroll->setAutoFillBackground(false);
    m_scroll->viewport()->setAutoFillBackground(false);
    QPalette clear = m_scroll->palette();
    clear.setColor(QPalette::Window, Qt::transparent);
    clear.setColor(QPalette::Base, Qt::transparent);
    m_scroll->setPalette(clear);
    m_scroll->viewport()->setPalette(clear);
    auto *content = new QWidget(m_scroll);
    content->setAutoFillBackground(false);
    auto *list = new QVBoxLayout(content);
    list->setContentsMargins(22, 18, 22, 12);
    list->setSpacing(4);

    // The all-assets row is selected only when neither a status filter nor a source folder filter
    // is set.
    const bool allSelected = !m_model.status() && !m_model.sourceFilter();
    auto *all = new FilterRow(u"全部素材"_s, u"square.grid.2x2"_s, total, allSelected, content);
    all->setObjectName(u"filter-all"_s);
    QObject::connect(all, &QAbstractButton::clicked, this, [this] {
        m_model.resetFilters();
        m_model.setPage(WorkspacePage::Workbench);
    });
    list->addWidget(all);
    for (const ReviewStatus status : kStatusRows) {
        auto *row = new FilterRow(
            title(status), Theme::statusSymbol(status), byStatus[status], m_model.status() == status, content);
        row->setObjectName(u"filter-"_s + rawValue(status));
        QObject::connect(row, &QAbstractButton::clicked, this, [this, status] {
            m_model.setStatus(status);
            // A status row and a folder row each clear the other filter, so a click in the sidebar
            // leaves at most one of the two set.
            m_model.setSourceFilter(std::nullopt);
            m_model.setPage(WorkspacePage::Workbench);
        });
        list->addWidget(row);
    }

    list->addSpacing(20);
    list->addWidget(new Eyebrow(u"素材目录"_s, content));
    list->addSpacing(7);
    for (const QString &root : project->roots) {
        auto *row = new FolderRow(root, m_roots.available(root), content);
        row->setObjectName(u"root"_s);
        QObject::connect(row, &QAbstractButton::clicked, this, [this, root] {
            m_model.setSourceFilter(root);
            m_model.setStatus(std::nullopt);
            m_model.setPage(WorkspacePage::Workbench);
        });
        list->addWidget(row);
    }

    list->addSpacing(15);
    auto *groupHeading = new QHBoxLayout;
    groupHeading->addWidget(new Eyebrow(u"照片分组"_s, content));
    groupHeading->addStretch();
    auto *rebuild = new SmallIconButton(
        u"arrow.clockwise"_s, u"更新分组候选"_s, [this] { m_model.rebuildPhotoGroups(); }, content);
    rebuild->setObjectName(u"rebuildGroups"_s);
    // The rebuild button is disabled while grouping runs and is enabled again on the rebuild that
    // follows the busy state.
    rebuild->setEnabled(!m_model.groupingBusy());
    groupHeading->addWidget(rebuild);
    list->addLayout(groupHeading);

    auto *kinds = new QComboBox(content);
    kinds->setObjectName(u"groupKind"_s);
    kinds->setAccessibleName(u"分组类型"_s);
    for (PhotoGroupKind kind : allCases<PhotoGroupKind>())
        kinds->addItem(title(kind), QVariant::fromValue(static_cast<int>(kind)));
    kinds->setCurrentIndex(static_cast<int>(m_model.displayedGroupKind()));
    QObject::connect(kinds, &QComboBox::activated, this,
        [this](int index) { m_model.setDisplayedGroupKind(static_cast<PhotoGroupKind>(index)); });
    list->addWidget(kinds);

    if (m_model.groupingBusy()) {
        auto *busyRow = new QHBoxLayout;
        auto *spinner = new QProgressBar(content);
        // A range of 0 to 0 makes the progress bar show an indeterminate busy animation instead of
        // a value.
        spinner->setRange(0, 0);
        spinner->setFixedSize(40, 6);
        spinner->setTextVisible(false);
        busyRow->addWidget(spinner);
        auto *busyText = new QLabel(u"正在生成分组候选…"_s, content);
        busyText->setFont(uiFont(10));
        busyRow->addWidget(busyText);
        busyRow->addStretch();
        list->addLayout(busyRow);
    }

    // The groups are held in a shared vector because the rows added later read it after this
    // method has returned.
    auto groups = std::make_shared<std::vector<PhotoGroup>>();
    for (const PhotoGroup &group : m_model.photoGroups())
        if (group.kind == m_model.displayedGroupKind())
            groups->push_back(group);
    // A card holds thousands of bursts: the rows a screen can show are made now, the others in short turns
    // after it (their place is kept, so the list scrolls as it will), and a newer rebuild drops the rest.
    const int pitch = GroupRow::rowHeight() + list->spacing();
    const int screenHeight = screen() ? screen()->availableGeometry().height() : 1440;
    // For example, at a pitch of 28, with no scrolling and a screen 1440 pixels high, this gives
    // 1440 / 28 + 1 = 52 rows built at once. Scrolling further down builds more at once, so the
    // restored position is already filled.
    const std::size_t atOnce = std::size_t(std::max(0, scrolled + screenHeight) / pitch + 1);
    for (std::size_t index = 0; index < std::min(atOnce, groups->size()); ++index)
        list->addWidget(groupRow((*groups)[index], content));
    // The counter is raised on every rebuild, even when nothing is deferred. Any turns still
    // pending from an earlier rebuild then see a different number and stop.
    ++m_groupRowTurns;
    if (groups->size() > atOnce) {
        const int later = int(groups->size() - atOnce);
        // The layout puts no spacing beside an empty item: the place holds the rows and their spacings.
        auto *place = new QSpacerItem(0, later * pitch, QSizePolicy::Minimum, QSizePolicy::Fixed);
        list->addSpacerItem(place);
        addGroupRowsLater(groups, atOnce, list, place, content);
    }
    if (groups->empty()) {
        auto *none = new QLabel(u"暂无此类分组"_s, content);
        none->setObjectName(u"noGroups"_s);
        none->setFont(uiFont(10));
        none->setContentsMargins(0, 6, 0, 6);
        QPalette palette = none->palette();
        palette.setColor(QPalette::WindowText, Theme::muted());
        none->setPalette(palette);
        list->addWidget(none);
    }
    list->addStretch();
    m_scroll->setWidget(content);
    // However short the window, the list shows its all-assets row and two status rows before it scrolls.
    m_scroll->setMinimumHeight(list->contentsMargins().top() + 3 * all->sizeHint().height() + 2 * list->spacing());
    m_bodyLayout->addWidget(m_scroll, 1);
    showBody();
    // The position can be restored here because showBody has laid the list out at its full height,
    // spacer included.
    m_scroll->verticalScrollBar()->setValue(scrolled);
}

QWidget *WorkspaceSidebar::groupRow(const PhotoGroup &group, QWidget *content)
{
    auto *row = new GroupRow(group, m_model.activeGroupID() == group.id, content);
    row->setObjectName(u"group"_s);
    // The group is captured by value, so the click still works on that group after the model's
    // list changes.
    QObject::connect(row, &QAbstractButton::clicked, this, [this, group] { m_model.useGroup(group); });
    auto *dissolve = new QAction(u"拆分此组"_s, row);
    dissolve->setObjectName(u"dissolveGroup"_s);
    QObject::connect(dissolve, &QAction::triggered, this, [this, id = group.id] { m_model.dissolveGroup(id); });
    row->addAction(dissolve);
    // The row's own actions make up its right-click menu, so dissolving a group needs no separate
    // menu code.
    row->setContextMenuPolicy(Qt::ActionsContextMenu);
    return row;
}

// The other rows of the photo groups in their kept place, once the list has been drawn, a turn of the event
// loop at a time. Each turn's rows come in a box of their own, so a turn lays out only its own rows.
void WorkspaceSidebar::addGroupRowsLater(std::shared_ptr<std::vector<PhotoGroup>> groups, std::size_t from,
    QVBoxLayout *list, QSpacerItem *place, QWidget *content)
{
    // The rebuild number at scheduling time is stored, so every later turn can tell whether its
    // list is still the current one.
    const quint64 turn = m_groupRowTurns;
    auto addTurn = std::make_shared<std::function<void(std::size_t)>>();
    // The turns waiting in the event loop hold the action; it holds itself only weakly.
    *addTurn = [this, groups, list, place, content, turn, self = std::weak_ptr(addTurn)](std::size_t next) {
        if (turn != m_groupRowTurns)
            return;
        constexpr std::size_t kRowsPerTurn = 200;
        // Continuing the example of 500 groups: the turns cover 52 to 252, 252 to 452 and 452 to
        // 500. The last turn removes the spacer instead of shrinking it.
        const std::size_t to = std::min(groups->size(), next + kRowsPerTurn);
        auto *box = new QWidget(content);
        auto *rows = new QVBoxLayout(box);
        rows->setContentsMargins(0, 0, 0, 0);
        rows->setSpacing(list->spacing());
        for (std::size_t index = next; index < to; ++index)
            rows->addWidget(groupRow((*groups)[index], box));
        // The box goes in just before the spacer, so the rows stay in order and the spacer stays
        // at the end of the rows built so far.
        list->insertWidget(list->indexOf(place), box);
        if (to == groups->size()) {
            list->removeItem(place);
            delete place;
        } else {
            const int pitch = GroupRow::rowHeight() + list->spacing();
            // The spacer shrinks by the height of the rows just added. After the first turn above
            // it holds 248 × 28 = 6,944 pixels, so the content below keeps its place.
            place->changeSize(0, int(groups->size() - to) * pitch, QSizePolicy::Minimum, QSizePolicy::Fixed);
            list->invalidate();
            // The next turn holds a strong reference locked from the weak one, which keeps the
            // action alive while a turn is queued. Giving content as the context drops the turn if
            // content is deleted first.
            QTimer::singleShot(0, content, [next = self.lock(), to] { (*next)(to); });
        }
        box->show();
    };
    // The first turn is held strongly by this callback and starts from the first row not built in
    // rebuildBody.
    afterNextPaint(content, [addTurn, from] { (*addTurn)(from); });
}

// New rows are shown at once, not on the next turn of the event loop, so no frame ever lacks them.
void WorkspaceSidebar::showBody()
{
    for (int index = 0; index < m_bodyLayout->count(); ++index)
        if (QWidget *widget = m_bodyLayout->itemAt(index)->widget())
            widget->show();
    // Activating the layout at once gives the scroll area its real content height before
    // rebuildBody restores the scroll position.
    m_bodyLayout->activate();
}

QWidget *WorkspaceSidebar::buildProjectBlock(const Project &project, qint64 total, qint64 reviewed)
{
    auto *outer = new QWidget(m_bodyHost);
    auto *outerLayout = new QVBoxLayout(outer);
    outerLayout->setContentsMargins(14, 10, 14, 0);
    auto *block = new SoftPanel(0.7, 8, outer);
    block->setObjectName(u"projectBlock"_s);
    auto *layout = new QVBoxLayout(block);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(12);
    auto *name = new QLabel(project.name, block);
    name->setObjectName(u"projectName"_s);
    name->setTextFormat(Qt::PlainText);
    name->setFont(uiFont(13, QFont::DemiBold));
    name->setWordWrap(true);
    // The name shows at most two lines; the extra 2 pixels leave room below the second line.
    name->setMaximumHeight(QFontMetrics(name->font()).lineSpacing() * 2 + 2);
    // The column has a fixed width, so the name's height is known now: it is never cut to make room below.
    name->setMinimumHeight(std::min(name->heightForWidth(kWidth - 4 * 14), name->maximumHeight()));
    layout->addWidget(name);
    auto *counts = new QHBoxLayout;
    auto *assets = new TokenLabel(QString::number(total) + u" 件素材"_s, uiFont(10), Theme::Token::Muted, block);
    assets->setObjectName(u"assetCount"_s);
    auto *done = new TokenLabel(QString::number(reviewed) + u" 已标注"_s, uiFont(10), Theme::Token::Muted, block);
    done->setObjectName(u"reviewedCount"_s);
    counts->addWidget(assets);
    counts->addStretch();
    counts->addWidget(done);
    layout->addLayout(counts);
    auto *bar = new QProgressBar(block);
    bar->setObjectName(u"reviewProgress"_s);
    bar->setTextVisible(false);
    bar->setFixedHeight(6);
    // Progress bars hold ints: large projects are shown in thousandths.
    bar->setRange(0, 1000);
    // For example, 3 reviewed out of 8 gives 1000 × 3 / 8 = 375. An empty project divides by 1 and
    // shows 0 instead of dividing by zero.
    bar->setValue(static_cast<int>(1000 * reviewed / std::max<qint64>(total, 1)));
    layout->addWidget(bar);
    outerLayout->addWidget(block);
    return outer;
}

} // namespace Talvex
