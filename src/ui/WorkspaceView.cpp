/*
 * Builds the main workspace window: a stack that shows either the framed layout (header, sidebar
 * column, page stack and footer) or a full-screen photo review, all driven by AppModel signals.
 * WorkspaceView connects each model signal to a small update method. Sidebar requests are merged
 * by scheduleSidebar into one WorkspaceSidebar::refresh per event-loop turn, and that refresh
 * tears down and recreates the sidebar body from the model's project, filters and photo groups.
 * RootAvailability tests source folders on a thread pool, records each answer on the context
 * object's thread, and asks for a sidebar redraw when a shown answer changes or a test runs too
 * long. Dropped local files are imported through the model, and model errors appear in one
 * window-modal alert whose closing clears the error.
 */
#include "WorkspaceView.h"

#include <algorithm>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDateTime>
#include <QDragEnterEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>

#include "FullScreenPhotoView.h"
#include "NamingView.h"
#include "SelectionDeleteKeyHandler.h"
#include "Theme.h"
#include "WorkbenchView.h"

using namespace Qt::StringLiterals;

namespace Talvex
{

namespace WorkspaceText
{
// Strings for the error alert built in updateError, and the two footer lines that updateFooter
// shows when the model has no message.
const QString kAlertTitle = u"需要处理"_s;
const QString kAlertButton = u"知道了"_s;
const QString kAutoWriteLine = u"本地工作 · 照片星级自动写入"_s;
const QString kManualLine = u"本地工作 · 标注独立保存"_s;
} // namespace WorkspaceText

namespace
{

// Starts from the application font so the family follows the platform. The size is set in pixels,
// not points, so text lines up with the pixel margins and fixed sizes used by the layouts below.
QFont pixelFont(int pixels, QFont::Weight weight = QFont::Normal)
{
    QFont font = QApplication::font();
    font.setPixelSize(pixels);
    font.setWeight(weight);
    return font;
}

QFont monospacedDigits(int pixels)
{
    // The interface fonts draw their digits at one width already (tabular figures), which keeps counts
    // aligned; Qt 6.4 cannot ask for the feature by itself.
    return pixelFont(pixels);
}

// The colour is taken by value, so the caller's colour keeps its alpha. The alpha is expected in
// the range 0 to 1.
QColor withAlpha(QColor color, qreal alpha)
{
    color.setAlphaF(alpha);
    return color;
}

// A one-pixel rule in the line colour; horizontal or vertical.
class Divider : public QWidget
{
public:
    // Only the thickness is fixed; the length comes from whatever space the parent layout gives
    // the divider.
    explicit Divider(Qt::Orientation orientation, QWidget *parent = nullptr)
        : QWidget(parent)
    {
        if (orientation == Qt::Horizontal)
            setFixedHeight(1);
        else
            setFixedWidth(1);
    }

protected:
    // The line colour is read at every paint, so a theme change needs only a repaint, not a new
    // widget.
    void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(rect(), Theme::line()); }
};

// A plain area filled with one token's colour.
class FilledBox : public QWidget
{
public:
    explicit FilledBox(Theme::Token token, QWidget *parent = nullptr)
        : QWidget(parent)
        , m_token(token)
    {
    }

protected:
    // The token is resolved against the current light or dark mode at paint time, so no colour is
    // stored.
    void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(rect(), Theme::color(m_token, Theme::isDark())); }

private:
    Theme::Token m_token;
};

// A rounded panel filled with `panel` at an opacity, holding its layout inside the given padding.
class SoftPanel : public QWidget
{
public:
    // The opacity scales the alpha of Theme::panel() from 0 to 1, and the radius is in pixels.
    // Callers set the inner padding on the layout they install.
    SoftPanel(qreal opacity, qreal radius, QWidget *parent = nullptr)
        : QWidget(parent)
        , m_opacity(opacity)
        , m_radius(radius)
    {
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(withAlpha(Theme::panel(), m_opacity));
        // The rectangle covers the whole widget, with no pen, so the fill reaches the edges and
        // antialiasing softens the corners.
        painter.drawRoundedRect(QRectF(rect()), m_radius, m_radius);
    }

private:
    qreal m_opacity;
    qreal m_radius;
};

// A symbol drawn in one token's colour at a fixed size.
class SymbolView : public QWidget
{
public:
    SymbolView(const QString &symbol, int size, Theme::Token token, QWidget *parent = nullptr)
        : QWidget(parent)
        , m_symbol(symbol)
        , m_token(token)
    {
        // The symbol is always square; paintEvent fits it into the full widget rectangle.
        setFixedSize(size, size);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        Theme::drawSymbol(painter, QRectF(rect()), m_symbol, Theme::color(m_token, Theme::isDark()));
    }

private:
    QString m_symbol;
    Theme::Token m_token;
};

// The placeholder of a page that this version does not offer yet: it says so instead of pretending.
QWidget *unbuiltPage(const QString &title, QWidget *parent)
{
    // The two stretches around the heading and note centre them vertically on the page.
    auto *page = new QWidget(parent);
    auto *layout = new QVBoxLayout(page);
    layout->addStretch();
    auto *heading = new TokenLabel(title, pixelFont(17, QFont::DemiBold), Theme::Token::Text, page);
    auto *note = new TokenLabel(u"这一页尚未构建，本版本还不能使用。"_s, pixelFont(12), Theme::Token::Muted, page);
    layout->addWidget(heading, 0, Qt::AlignHCenter);
    layout->addSpacing(8);
    layout->addWidget(note, 0, Qt::AlignHCenter);
    layout->addStretch();
    // The page takes its title as its accessible name, so assistive tools and tests can tell the
    // placeholders apart.
    page->setAccessibleName(title);
    return page;
}

QString pageTitle(WorkspacePage page)
{
    // Each page has its own title. The trailing empty return covers only a value outside the
    // listed enumerators, which would give an empty title.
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
    return {};
}

// symbol names a drawing for Theme::drawSymbol. shortcut is only drawn as a hint on the row, and
// an empty string means no hint is drawn.
struct PageRowSpec {
    WorkspacePage page;
    const char16_t *symbol;
    const char16_t *shortcut;
};

// The order of this array is the order of the page rows in the sidebar. The char16_t literals are
// turned into QString only when a row is built or painted.
constexpr PageRowSpec kPageRows[] = {
    { WorkspacePage::Projects, u"folder", u"" },
    { WorkspacePage::Workbench, u"rectangle.on.rectangle", u"Ctrl+1" },
    { WorkspacePage::Naming, u"tag", u"Ctrl+2" },
    { WorkspacePage::Delivery, u"square.and.arrow.up", u"Ctrl+3" },
    { WorkspacePage::Settings, u"slider.horizontal.3", u"" },
    { WorkspacePage::Help, u"questionmark.circle", u"" },
};

struct StatusRowSpec {
    ReviewStatus status;
    const char16_t *symbol;
};

// Order of the status filter rows under the all-assets row. Unreviewed has no row here, so those
// assets are counted only in the all-assets total.
constexpr StatusRowSpec kStatusRows[] = {
    { ReviewStatus::Pick, u"flag.fill" },
    { ReviewStatus::Keep, u"checkmark.circle" },
    { ReviewStatus::Review, u"questionmark.circle" },
    { ReviewStatus::Reject, u"xmark.circle" },
};

// One page of the sidebar's page list.
class PageRow : public QAbstractButton
{
public:
    PageRow(const PageRowSpec &spec, QWidget *parent)
        : QAbstractButton(parent)
        , m_spec(spec)
    {
        // The row's text is the page title, and it is both painted and used as the accessible
        // name.
        setText(pageTitle(spec.page));
        setAccessibleName(text());
        // The object name joins the page's raw value to a fixed prefix, giving each row a stable
        // name that tests can look up.
        setObjectName(u"page-"_s + rawValue(spec.page));
        // The dynamic property mirrors m_current so that style sheets and tests can read it;
        // setCurrent keeps the two in step.
        setProperty("current", false);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::NoFocus);
    }
    WorkspacePage page() const { return m_spec.page; }
    void setCurrent(bool current)
    {
        // refresh calls setCurrent on every row on every rebuild, so an unchanged state returns
        // early without a repaint.
        if (m_current == current)
            return;
        m_current = current;
        setProperty("current", current);
        update();
    }
    bool current() const { return m_current; }
    // The width is 226 less the 12-pixel margins that the pages layout puts on each side. The
    // height is the 12-pixel font's line height plus 24, for example 16 + 24 = 40.
    QSize sizeHint() const override { return QSize(226 - 24, QFontMetrics(pixelFont(12)).height() + 24); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor colour = m_current ? Theme::accent() : Theme::muted();
        if (m_current) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(withAlpha(Theme::accent(), 0.09));
            painter.drawRoundedRect(QRectF(rect()), 7, 7);
        }
        // Contents are inset 13 pixels on each side. The 15-pixel symbol starts 2 pixels into this
        // area, centred vertically. The title starts 30 pixels in, after the symbol and an
        // 11-pixel gap: on a 202-wide row, inner spans x 13 to 189, so the title box starts at x
        // 43 and is 146 wide.
        const QRect inner = rect().adjusted(13, 0, -13, 0);
        Theme::drawSymbol(
            painter, QRectF(inner.left() + 2, height() / 2.0 - 7.5, 15, 15), QString::fromUtf16(m_spec.symbol), colour);
        painter.setPen(colour);
        painter.setFont(pixelFont(12, m_current ? QFont::DemiBold : QFont::Normal));
        const QRect titleBox(inner.left() + 19 + 11, 0, inner.width() - 30, height());
        painter.drawText(titleBox, Qt::AlignVCenter | Qt::AlignLeft, text());
        const QString shortcut = QString::fromUtf16(m_spec.shortcut);
        // The shortcut hint is drawn in 9-pixel type, right-aligned within the same inset area,
        // and only for rows whose spec names a shortcut.
        if (!shortcut.isEmpty()) {
            painter.setFont(pixelFont(9));
            painter.drawText(inner, Qt::AlignVCenter | Qt::AlignRight, shortcut);
        }
    }

private:
    // A copy of the spec; its symbol and shortcut pointers refer to the static literals in
    // kPageRows.
    PageRowSpec m_spec;
    bool m_current = false;
};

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
        // The count is also given as the accessible description, so a screen reader can announce
        // it after the title.
        setAccessibleDescription(QString::number(count));
        // What the row shows, readable by tests and accessibility tools alike.
        setProperty("count", count);
        // The selected state is fixed for the row's lifetime; a changed filter leads to a new row
        // on the next sidebar rebuild.
        setProperty("selected", selected);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::NoFocus);
    }
    qint64 count() const { return m_count; }
    bool selected() const { return m_selected; }
    QSize sizeHint() const override { return QSize(180, QFontMetrics(pixelFont(11)).height() + 12); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor colour = m_selected ? Theme::accent() : Theme::muted();
        Theme::drawSymbol(painter, QRectF(2, height() / 2.0 - 7, 14, 14), m_symbol, colour);
        painter.setPen(colour);
        painter.setFont(pixelFont(11));
        const QString number = QString::number(m_count);
        // The number is measured first so the title can end 8 pixels before it. On a 180-wide row
        // with a 28-pixel number, the title box starts at x 22 and is 180 - 22 - 28 - 8 = 122
        // wide, and longer titles are cut with an ellipsis at the end.
        const int numberWidth = QFontMetrics(monospacedDigits(11)).horizontalAdvance(number);
        const QRect titleBox(18 + 4, 0, width() - 22 - numberWidth - 8, height());
        painter.drawText(titleBox, Qt::AlignVCenter | Qt::AlignLeft,
            painter.fontMetrics().elidedText(text(), Qt::ElideRight, titleBox.width()));
        painter.setFont(monospacedDigits(11));
        // The count is drawn right-aligned over the full row, so it always ends at the row's right
        // edge whatever the title's length.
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
        // QFileInfo gives an empty file name for a path such as "/" or one ending in a slash. In
        // that case the full root path is shown instead.
        const QString name = QFileInfo(root).fileName();
        setText(name.isEmpty() ? root : name);
        // The tooltip always carries the full path, since the shown name may be only its last part
        // and may be cut in the middle.
        setToolTip(root);
        setAccessibleName(text());
        // The symbol is fixed when the row is built. A later answer from RootAvailability appears
        // only when the sidebar rebuilds its rows.
        setProperty("symbol", symbol());
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::NoFocus);
    }
    QString symbol() const { return m_available ? u"folder"_s : u"externaldrive.badge.xmark"_s; }
    QSize sizeHint() const override { return QSize(180, QFontMetrics(pixelFont(11)).height() + 14); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        Theme::drawSymbol(painter, QRectF(0, height() / 2.0 - 7, 14, 14), symbol(), Theme::muted());
        painter.setPen(Theme::muted());
        painter.setFont(pixelFont(11));
        // The text starts after the 14-pixel symbol and an 8-pixel gap. Eliding in the middle
        // keeps both the start and the end of a long folder name visible.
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
    // The group is copied, so the row and its click handler keep the group as it was at build time
    // even if the model's list changes before the next rebuild.
    GroupRow(const PhotoGroup &group, bool open, QWidget *parent)
        : QAbstractButton(parent)
        , m_group(group)
        , m_open(open)
    {
        setText(group.title);
        // The tooltip joins the group kind's title, the group title and its number of assets.
        setToolTip(title(group.kind) + u"："_s + group.title + u"，"_s + QString::number(group.assetIDs.size())
            + u"件。只分组浏览，不自动标记或删除。"_s);
        setAccessibleName(group.title);
        setProperty("open", open);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::NoFocus);
    }
    const PhotoGroup &group() const { return m_group; }
    bool open() const { return m_open; }
    QSize sizeHint() const override { return QSize(180, QFontMetrics(pixelFont(10)).height() + 10); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor colour = m_open ? Theme::accent() : Theme::muted();
        Theme::drawSymbol(painter, QRectF(0, height() / 2.0 - 6, 12, 12), u"square.stack"_s, colour);
        painter.setPen(colour);
        // The count is drawn and measured in the digit font first. The title box then ends 6
        // pixels before the count and starts at x 18, after the 12-pixel symbol.
        const QString number = QString::number(m_group.assetIDs.size());
        painter.setFont(monospacedDigits(10));
        const int numberWidth = painter.fontMetrics().horizontalAdvance(number);
        painter.drawText(rect(), Qt::AlignVCenter | Qt::AlignRight, number);
        painter.setFont(pixelFont(10));
        const QRect box(18, 0, width() - 18 - numberWidth - 6, height());
        painter.drawText(box, Qt::AlignVCenter | Qt::AlignLeft,
            painter.fontMetrics().elidedText(text(), Qt::ElideRight, box.width()));
    }

private:
    // An owned copy of the group, read by group() and by the painter for the count.
    PhotoGroup m_group;
    bool m_open;
};

} // namespace

ElidedLabel::ElidedLabel(QWidget *parent)
    : QWidget(parent)
{
    // The label grows horizontally to take leftover width and keeps one line of height. The footer
    // gives it stretch 1.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void ElidedLabel::setText(const QString &text)
{
    // An unchanged text returns early and skips the repaint. Otherwise the accessible name and
    // tooltip keep the full text while the painted text is elided.
    if (m_text == text)
        return;
    m_text = text;
    setAccessibleName(text);
    setToolTip(text);
    update();
}

// The text is elided in the middle to the current width at call time, so a resize only needs a
// repaint to refit it.
QString ElidedLabel::shownText() const { return fontMetrics().elidedText(m_text, Qt::ElideMiddle, width()); }

// The size hints are small on purpose. The label takes its real width from the layout and shows as
// much of the text as fits.
QSize ElidedLabel::sizeHint() const { return QSize(40, fontMetrics().height()); }

QSize ElidedLabel::minimumSizeHint() const { return QSize(20, fontMetrics().height()); }

void ElidedLabel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setPen(Theme::muted());
    // The label is drawn right-aligned in the muted colour, which is read at paint time so it
    // follows the theme.
    painter.drawText(rect(), Qt::AlignVCenter | Qt::AlignRight, shownText());
}

// The dashed outline shown while files are dragged over the window; clicks pass through it.
class DropHighlight : public QWidget
{
public:
    explicit DropHighlight(QWidget *parent)
        : QWidget(parent)
    {
        // Mouse events pass through to the widgets below, and the outline starts hidden.
        // setDropActive shows it and sets its size.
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
        // The inset of 6 pixels keeps the 3-pixel pen and the rounded corners clear of the widget
        // edges, where they would be clipped.
        painter.drawRoundedRect(QRectF(rect()).adjusted(6, 6, -6, -6), 10, 10);
    }
};

// The left column: pages, the open work with its counts, quick filters, source folders, photo groups and the
// note on how originals are treated. Rebuilt from the model whenever what it shows changes.
class WorkspaceSidebar : public QWidget
{
public:
    // Only the body host's contents are rebuilt later. The caption, page rows, heading with its
    // append button and the safety note are built once here.
    WorkspaceSidebar(AppModel &model, RootAvailability &roots, QWidget *parent)
        : QWidget(parent)
        , m_model(model)
        , m_roots(roots)
    {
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
            // The page is captured by value, so each row sets its own page however the rows are
            // later changed.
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
            u"plus"_s, u"追加素材到目前工作"_s, [this] { m_model.chooseImport(AppModel::ImportKind::Any, true); },
            heading);
        m_append->setObjectName(u"append"_s);
        headingLayout->addWidget(m_append);
        layout->addWidget(heading);

        m_bodyHost = new QWidget(this);
        m_bodyLayout = new QVBoxLayout(m_bodyHost);
        m_bodyLayout->setContentsMargins(0, 0, 0, 0);
        m_bodyLayout->setSpacing(0);
        layout->addWidget(m_bodyHost, 1);

        // The safety note must be built before refresh, because refresh writes into m_safetyText,
        // which buildSafetyNote creates.
        layout->addWidget(buildSafetyNote());
        refresh();
    }

    void refresh()
    {
        // Marks exactly the row whose page equals the model's page. The append button is disabled
        // while the model is busy, like the header's import button.
        for (PageRow *row : m_pageRows)
            row->setCurrent(row->page() == m_model.page());
        m_append->setEnabled(!m_model.busy());
        // The two-line safety text depends on whether ratings are written automatically.
        m_safetyText->setText(m_model.autoWriteRatings() ? u"星级原位写入 · 标注独立保存\n整理前确认 · 文件操作留日志"_s
                                                         : u"评级独立保存 · 整理前确认\n复制逐件校验 · 移动保留日志"_s);
        // rebuildBody runs on every refresh, so counts, filters, folders and groups are always
        // recreated from the model, never patched in place.
        rebuildBody();
    }

private:
    QWidget *buildSafetyNote()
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
        title->setFont(pixelFont(11, QFont::Medium));
        noteLayout->addWidget(title);
        // m_safetyText is kept so refresh can replace the text without rebuilding the panel. Plain
        // text format keeps the line break as text, not markup.
        m_safetyText = new QLabel(note);
        m_safetyText->setFont(pixelFont(10));
        m_safetyText->setTextFormat(Qt::PlainText);
        m_safetyText->setObjectName(u"safetyText"_s);
        QPalette palette = m_safetyText->palette();
        palette.setColor(QPalette::WindowText, Theme::muted());
        m_safetyText->setPalette(palette);
        noteLayout->addWidget(m_safetyText);
        outerLayout->addWidget(note);
        return outer;
    }

    void rebuildBody()
    {
        // The scroll position is saved before the old list is destroyed, so the new list opens
        // where the old one was.
        int scrolled = 0;
        if (m_scroll)
            scrolled = m_scroll->verticalScrollBar()->value();
        while (QLayoutItem *item = m_bodyLayout->takeAt(0)) {
            if (QWidget *widget = item->widget()) {
                // Old widgets are hidden at once so they never show beside the new ones.
                // deleteLater defers their deletion to the event loop.
                widget->hide();
                widget->deleteLater();
            }
            delete item;
        }
        // m_scroll is nulled because the old scroll area is now scheduled for deletion. Without a
        // project it stays null, so the next rebuild starts at the top.
        m_scroll = nullptr;

        const std::optional<Project> &project = m_model.project();
        if (!project) {
            auto *holder = new QWidget(m_bodyHost);
            auto *holderLayout = new QVBoxLayout(holder);
            holderLayout->setContentsMargins(22, 22, 22, 22);
            auto *hint = new QLabel(u"导入文件夹或单独素材即可开始"_s, holder);
            hint->setObjectName(u"noProjectHint"_s);
            hint->setFont(pixelFont(11));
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

        // Trashed assets are skipped. An asset counts as reviewed if it has any status other than
        // Unreviewed or a human change. For example, with one trashed asset, one Pick and one
        // untouched Unreviewed asset, total is 2, reviewed is 1, and byStatus holds Pick 1 and
        // Unreviewed 1.
        qint64 total = 0;
        qint64 reviewed = 0;
        std::map<ReviewStatus, qint64> byStatus;
        for (const Asset &asset : project->assets) {
            if (asset.trashedAt)
                continue;
            ++total;
            if (asset.annotation.status != ReviewStatus::Unreviewed || asset.annotation.humanModified)
                ++reviewed;
            ++byStatus[asset.annotation.status];
        }
        m_bodyLayout->addWidget(buildProjectBlock(*project, total, reviewed));

        m_scroll = new QScrollArea(m_bodyHost);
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

        // The all-assets row is selected only when neither a status filter nor a source-folder
        // filter is set.
        const bool allSelected = !m_model.status() && !m_model.sourceFilter();
        auto *all = new FilterRow(u"全部素材"_s, u"square.grid.2x2"_s, total, allSelected, content);
        all->setObjectName(u"filter-all"_s);
        // Clearing all filters also jumps to the workbench, where the filtered assets are shown.
        QObject::connect(all, &QAbstractButton::clicked, this, [this] {
            m_model.resetFilters();
            m_model.setPage(WorkspacePage::Workbench);
        });
        list->addWidget(all);
        for (const StatusRowSpec &spec : kStatusRows) {
            // The map's operator[] yields 0 for a status with no assets, so every status row shows
            // a count, possibly zero.
            auto *row = new FilterRow(title(spec.status), QString::fromUtf16(spec.symbol), byStatus[spec.status],
                m_model.status() == spec.status, content);
            row->setObjectName(u"filter-"_s + rawValue(spec.status));
            // Choosing a status clears the source-folder filter, and choosing a folder clears the
            // status filter. From the sidebar, only one of the two is ever set.
            QObject::connect(row, &QAbstractButton::clicked, this, [this, status = spec.status] {
                m_model.setStatus(status);
                m_model.setSourceFilter(std::nullopt);
                m_model.setPage(WorkspacePage::Workbench);
            });
            list->addWidget(row);
        }

        list->addSpacing(20);
        list->addWidget(new Eyebrow(u"素材目录"_s, content));
        list->addSpacing(7);
        for (const QString &root : project->roots) {
            // Asking for availability may start a background test. Until a test answers, the
            // folder is shown as present.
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
        // Rebuilding groups is disabled while grouping is already running. The grouping busy
        // signal triggers a rebuild that enables the button again.
        rebuild->setEnabled(!m_model.groupingBusy());
        groupHeading->addWidget(rebuild);
        list->addLayout(groupHeading);

        auto *kinds = new QComboBox(content);
        kinds->setObjectName(u"groupKind"_s);
        kinds->setAccessibleName(u"分组类型"_s);
        // The combo index is later cast straight to PhotoGroupKind, so the items must be added in
        // the enum's value order from 0, as allCases gives them here.
        for (PhotoGroupKind kind : allCases<PhotoGroupKind>())
            kinds->addItem(title(kind), QVariant::fromValue(static_cast<int>(kind)));
        kinds->setCurrentIndex(static_cast<int>(m_model.displayedGroupKind()));
        // activated fires only on a user choice, not on the setCurrentIndex call above, so
        // building the box does not write back to the model.
        QObject::connect(kinds, &QComboBox::activated, this,
            [this](int index) { m_model.setDisplayedGroupKind(static_cast<PhotoGroupKind>(index)); });
        list->addWidget(kinds);

        if (m_model.groupingBusy()) {
            auto *busyRow = new QHBoxLayout;
            auto *spinner = new QProgressBar(content);
            // A range of 0 to 0 turns the progress bar into an indeterminate busy indicator.
            spinner->setRange(0, 0);
            spinner->setFixedSize(40, 6);
            spinner->setTextVisible(false);
            busyRow->addWidget(spinner);
            auto *busyText = new QLabel(u"正在生成分组候选…"_s, content);
            busyText->setFont(pixelFont(10));
            busyRow->addWidget(busyText);
            busyRow->addStretch();
            list->addLayout(busyRow);
        }

        bool anyGroup = false;
        for (const PhotoGroup &group : m_model.photoGroups()) {
            // Only groups of the kind chosen in the combo are listed. The model's active group is
            // drawn as open.
            if (group.kind != m_model.displayedGroupKind())
                continue;
            anyGroup = true;
            auto *row = new GroupRow(group, m_model.activeGroupID() == group.id, content);
            row->setObjectName(u"group"_s);
            QObject::connect(row, &QAbstractButton::clicked, this, [this, group] { m_model.useGroup(group); });
            // The action is parented to the row and goes with it on the next rebuild.
            // ActionsContextMenu shows it when the row is right-clicked.
            auto *dissolve = new QAction(u"拆分此组"_s, row);
            dissolve->setObjectName(u"dissolveGroup"_s);
            QObject::connect(dissolve, &QAction::triggered, this, [this, id = group.id] { m_model.dissolveGroup(id); });
            row->addAction(dissolve);
            row->setContextMenuPolicy(Qt::ActionsContextMenu);
            list->addWidget(row);
        }
        // Without this label, an empty kind would show nothing under the combo box.
        if (!anyGroup) {
            auto *none = new QLabel(u"暂无此类分组"_s, content);
            none->setObjectName(u"noGroups"_s);
            none->setFont(pixelFont(10));
            none->setContentsMargins(0, 6, 0, 6);
            QPalette palette = none->palette();
            palette.setColor(QPalette::WindowText, Theme::muted());
            none->setPalette(palette);
            list->addWidget(none);
        }
        list->addStretch();
        // The content is installed only after it is filled. Because the scroll area resizes its
        // widget, the list always spans the sidebar's width.
        m_scroll->setWidget(content);
        m_bodyLayout->addWidget(m_scroll, 1);
        showBody();
        // The scroll bar's range is known only after showBody activates the layout. The saved
        // value is then limited to that range, so a shorter list ends at its bottom.
        m_scroll->verticalScrollBar()->setValue(scrolled);
    }

    // New rows are shown at once, not on the next turn of the event loop, so no frame ever lacks them.
    void showBody()
    {
        for (int index = 0; index < m_bodyLayout->count(); ++index)
            if (QWidget *widget = m_bodyLayout->itemAt(index)->widget())
                widget->show();
        // activate applies the geometry now instead of waiting for a later layout request.
        m_bodyLayout->activate();
    }

    QWidget *buildProjectBlock(const Project &project, qint64 total, qint64 reviewed)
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
        name->setFont(pixelFont(13, QFont::DemiBold));
        name->setWordWrap(true);
        // The project name wraps to at most two lines. The height is two line spacings plus 2
        // pixels, and longer names are cut off.
        name->setMaximumHeight(QFontMetrics(name->font()).lineSpacing() * 2 + 2);
        layout->addWidget(name);
        auto *counts = new QHBoxLayout;
        auto *assets = new TokenLabel(QString::number(total) + u" 件素材"_s, pixelFont(10), Theme::Token::Muted, block);
        assets->setObjectName(u"assetCount"_s);
        auto *done
            = new TokenLabel(QString::number(reviewed) + u" 已标注"_s, pixelFont(10), Theme::Token::Muted, block);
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
        // Products are formed in 64 bits before the cast. For example, 37 reviewed out of 120
        // gives 1000 * 37 / 120 = 308 with integer division. An empty project divides by 1 and
        // shows 0.
        bar->setValue(static_cast<int>(1000 * reviewed / std::max<qint64>(total, 1)));
        layout->addWidget(bar);
        outerLayout->addWidget(block);
        return outer;
    }

    // A reference to the model, which must outlive the sidebar.
    AppModel &m_model;
    // Refers to the availability tester owned by WorkspaceView.
    RootAvailability &m_roots;
    std::vector<PageRow *> m_pageRows;
    SmallIconButton *m_append = nullptr;
    QWidget *m_bodyHost = nullptr;
    QVBoxLayout *m_bodyLayout = nullptr;
    // Null when no project is open; rebuildBody reads it to keep the scroll position.
    QScrollArea *m_scroll = nullptr;
    // Created in buildSafetyNote and rewritten by each refresh.
    QLabel *m_safetyText = nullptr;
};

// ---- Root availability ------------------------------------------------------------------------------------

RootAvailability::RootAvailability(QObject *context, std::function<void()> changed)
    : m_context(context)
    , m_changed(std::move(changed))
    , m_probe([](const QString &path) { return QFileInfo::exists(path); })
    , m_pool(new QThreadPool)
{
    // At most four folder tests run at once. Idle pool threads end after five seconds, so no
    // threads linger between sidebar rebuilds.
    m_pool->setMaxThreadCount(4);
    m_pool->setExpiryTimeout(5000);
}

// The flag is shared with queued callbacks and timers. Clearing it makes them return without
// touching the destroyed object.
RootAvailability::~RootAvailability() { *m_alive = false; }

bool RootAvailability::available(const QString &root)
{
    // operator[] creates an empty state for a root not seen before. A root with no test running
    // gets a new test, so each sidebar rebuild tests its folders again.
    State &state = m_states[root];
    if (state.running) {
        // Once a running test has lasted at least kPatienceMs, the folder is marked overdue and
        // reported missing until the test answers.
        if (!state.overdue && QDateTime::currentMSecsSinceEpoch() - state.startedMs >= kPatienceMs)
            state.overdue = true;
    } else {
        startTest(root, state);
    }
    if (state.overdue)
        return false;
    // Until the first answer the folder is taken to be there, so a healthy project never flickers.
    return state.answer.value_or(true);
}

void RootAvailability::startTest(const QString &root, State &state)
{
    // The state records that a test is running and when it started. available() uses these to
    // detect overdue tests.
    state.running = true;
    state.overdue = false;
    state.startedMs = QDateTime::currentMSecsSinceEpoch();
    const std::shared_ptr<bool> alive = m_alive;
    QPointer<QObject> context = m_context;
    // The worker lambda gets its own copies of the flag, context pointer and probe, so the thread
    // does not read this object's members while it runs.
    Probe probe = m_probe;
    m_pool->start([this, alive, context, probe, root] {
        const bool present = probe(root);
        // If the context object has been destroyed, there is nowhere to deliver the answer, so it
        // is dropped.
        if (!context)
            return;
        // The answer is queued onto the context object's thread, so m_states is read and written
        // only on that thread.
        QMetaObject::invokeMethod(
            context,
            [this, alive, root, present] {
                if (!*alive)
                    return;
                State &answered = m_states[root];
                // shownBefore is what available() would have returned just before this answer. The
                // change callback fires only when the visible answer flips. On a first test,
                // shownBefore is true, so a present folder calls nothing and a missing one calls
                // back.
                const bool shownBefore = !answered.overdue && answered.answer.value_or(true);
                answered.answer = present;
                answered.running = false;
                answered.overdue = false;
                if (shownBefore != present && m_changed)
                    m_changed();
            },
            Qt::QueuedConnection);
    });
    // The row is drawn again when the test takes too long, to show the folder as missing.
    QTimer::singleShot(kPatienceMs + 10, m_context, [this, alive, root] {
        if (!*alive)
            return;
        const auto found = m_states.find(root);
        if (found != m_states.end() && found->second.running && m_changed)
            m_changed();
    });
}

// ---- The workspace ----------------------------------------------------------------------------------------

WorkspaceView::WorkspaceView(AppModel &model, QWidget *parent)
    : QWidget(parent)
    , m_model(model)
{
    setObjectName(u"workspace"_s);
    setAcceptDrops(true);
    // The tester is created before the sidebar, which keeps a reference to it. Its change callback
    // only schedules a sidebar refresh.
    m_roots = std::make_unique<RootAvailability>(this, [this] { scheduleSidebar(); });

    auto *rootLayout = new QVBoxLayout(this);
    rootLayout->setContentsMargins(0, 0, 0, 0);
    // The root stack has two pages: the normal frame and the full-screen review host.
    // showFullscreen switches between them.
    m_root = new QStackedWidget(this);
    rootLayout->addWidget(m_root);

    m_frame = new FilledBox(Theme::Token::Background, m_root);
    auto *frameLayout = new QVBoxLayout(m_frame);
    frameLayout->setContentsMargins(0, 0, 0, 0);
    frameLayout->setSpacing(0);
    frameLayout->addWidget(buildHeader());
    frameLayout->addWidget(new Divider(Qt::Horizontal, m_frame));

    auto *middle = new QHBoxLayout;
    middle->setSpacing(0);
    m_sidebarColumn = new QWidget(m_frame);
    auto *columnLayout = new QHBoxLayout(m_sidebarColumn);
    columnLayout->setContentsMargins(0, 0, 0, 0);
    columnLayout->setSpacing(0);
    auto *sidebarFill = new FilledBox(Theme::Token::Sidebar, m_sidebarColumn);
    // The sidebar's fill has a fixed width. The page stack takes all remaining width through its
    // stretch factor of 1.
    sidebarFill->setFixedWidth(kSidebarWidth);
    auto *fillLayout = new QVBoxLayout(sidebarFill);
    fillLayout->setContentsMargins(0, 0, 0, 0);
    m_sidebar = new WorkspaceSidebar(m_model, *m_roots, sidebarFill);
    fillLayout->addWidget(m_sidebar);
    columnLayout->addWidget(sidebarFill);
    // The vertical divider sits inside the sidebar column, so hiding the column hides the divider
    // too.
    columnLayout->addWidget(new Divider(Qt::Vertical, m_sidebarColumn));
    middle->addWidget(m_sidebarColumn);
    m_pages = new QStackedWidget(m_frame);
    m_pages->setObjectName(u"pages"_s);
    middle->addWidget(m_pages, 1);
    frameLayout->addLayout(middle, 1);

    frameLayout->addWidget(new Divider(Qt::Horizontal, m_frame));
    frameLayout->addWidget(buildFooter());
    m_root->addWidget(m_frame);

    // The review host starts with an empty layout. showFullscreen adds the review view when the
    // model enters full-screen.
    m_fullscreen = new FilledBox(Theme::Token::Background, m_root);
    m_fullscreen->setObjectName(u"photoReview"_s);
    (new QVBoxLayout(m_fullscreen))->setContentsMargins(0, 0, 0, 0);
    m_root->addWidget(m_fullscreen);

    // The highlight is a child of the view but not in any layout. setDropActive and resizeEvent
    // set its geometry by hand.
    m_dropHighlight = new DropHighlight(this);
    // The Delete key handler only asks the model to trash the selection. updateDeleteKey decides
    // when it is active.
    m_deleteKey = std::make_unique<SelectionDeleteKeyHandler>(this);
    m_deleteKey->setAction([this] { m_model.requestTrashFromKeyboard(); });
    // Each time the application comes to the front, Finder tags changed meanwhile are read back; the model drops
    // a result that became stale, so the call is neither kept nor cancelled.
    // A focus gap inside the application (a dialog closing hands the focus back to the window) is reported as a
    // short inactive spell; only a real stay in the background counts as coming back to the front, or closing
    // the alert of a failed save would start a read-back whose save fails and shows the alert again.
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state != Qt::ApplicationActive) {
            // The timer starts at the first inactive state and is not restarted by later ones, so
            // the time away is measured from when the application first left the front.
            if (!m_inactiveSince.isValid())
                m_inactiveSince.start();
            return;
        }
        const bool cameBack = m_inactiveSince.isValid() && m_inactiveSince.elapsed() >= kBackgroundMs;
        m_inactiveSince.invalidate();
        if (cameBack)
            m_model.refreshFinderTags();
    });

    // A page change switches the stacked page, updates the header buttons and the Delete key, and
    // schedules a sidebar refresh so the current page row is marked.
    connect(&m_model, &AppModel::pageChanged, this, [this] {
        showPage();
        updateHeader();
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
        updateHeader();
        updateFooter();
        scheduleSidebar();
    });
    connect(&m_model, &AppModel::progressChanged, this, &WorkspaceView::updateFooter);
    connect(&m_model, &AppModel::activityChanged, this, &WorkspaceView::updateFooter);
    connect(&m_model, &AppModel::messageChanged, this, &WorkspaceView::updateFooter);
    connect(&m_model, &AppModel::autoWriteRatingsChanged, this, [this] {
        updateFooter();
        scheduleSidebar();
    });
    connect(&m_model, &AppModel::errorChanged, this, &WorkspaceView::updateError);
    // All of these signals lead to the same coalesced refresh, so several changes in one turn
    // rebuild the sidebar once.
    for (auto signal : { &AppModel::projectChanged, &AppModel::statusChanged, &AppModel::sourceFilterChanged,
             &AppModel::displayedGroupKindChanged, &AppModel::groupingBusyChanged, &AppModel::activeGroupIDChanged })
        connect(&m_model, signal, this, &WorkspaceView::scheduleSidebar);

    // The signals report only changes, so the starting state is applied once here.
    m_sidebarColumn->setVisible(m_model.showSidebar());
    showPage();
    showFullscreen();
    updateHeader();
    updateFooter();
    updateDeleteKey();
    // An error of the start-up is shown once the window is up.
    QTimer::singleShot(0, this, &WorkspaceView::updateError);
}

WorkspaceView::~WorkspaceView() = default;

// Naming, Delivery and Help are rebuilt each time they are shown. The other pages keep their
// widgets and state across visits.
bool WorkspaceView::pageStartsAfresh(WorkspacePage page)
{
    return page == WorkspacePage::Naming || page == WorkspacePage::Delivery || page == WorkspacePage::Help;
}

// Returns null while the full-screen review covers the frame, because no page is visible then.
QWidget *WorkspaceView::currentPage() const { return m_model.photoFullscreen() ? nullptr : m_pages->currentWidget(); }

bool WorkspaceView::dropHighlighted() const { return m_dropHighlight->isVisible(); }

// Sets m_sidebarToggle and m_importButton, which updateHeader, updateImportIcon and changeEvent
// use afterwards.
QWidget *WorkspaceView::buildHeader()
{
    auto *header = new QWidget(m_frame);
    header->setObjectName(u"header"_s);
    auto *layout = new QHBoxLayout(header);
    layout->setContentsMargins(24, 30, 24, 19);
    layout->setSpacing(12);

    auto *logo = new BrandLogo(header);
    logo->setFixedSize(48, 48);
    layout->addWidget(logo);

    auto *titles = new QVBoxLayout;
    titles->setSpacing(5);
    auto *names = new QHBoxLayout;
    names->setSpacing(12);
    // The name labels are bottom-aligned, so the different type sizes sit on a common lower edge.
    names->addWidget(new TokenLabel(u"Vorniq Talvex"_s, pixelFont(23, QFont::Bold), Theme::Token::Accent, header), 0,
        Qt::AlignBottom);
    QFont chinese = pixelFont(17, QFont::DemiBold);
    chinese.setLetterSpacing(QFont::AbsoluteSpacing, 1);
    names->addWidget(new TokenLabel(u"澄拣"_s, chinese, Theme::Token::Accent, header), 0, Qt::AlignBottom);
    names->addStretch();
    titles->addLayout(names);
    QFont subtitle = pixelFont(9, QFont::Medium);
    subtitle.setLetterSpacing(QFont::AbsoluteSpacing, 2);
    titles->addWidget(
        new TokenLabel(u"甄选与命名  →  为编辑准备    /    LINUX"_s, subtitle, Theme::Token::Muted, header));
    layout->addLayout(titles);
    // The stretch pushes the toggle, help and import buttons to the right edge.
    layout->addStretch(1);
    layout->addSpacing(12);

    // The toggle only flips the model's flag. The column is shown or hidden by the
    // showSidebarChanged connection.
    m_sidebarToggle = new SmallIconButton(
        u"sidebar.left"_s, u"显示 / 隐藏左栏（Ctrl+Alt+S）"_s,
        [this] { m_model.setShowSidebar(!m_model.showSidebar()); }, header);
    m_sidebarToggle->setObjectName(u"sidebarToggle"_s);
    layout->addWidget(m_sidebarToggle);

    auto *help = new QPushButton(u"使用帮助"_s, header);
    help->setObjectName(u"helpButton"_s);
    help->setFlat(true);
    help->setAutoDefault(false);
    help->setFont(pixelFont(11, QFont::Medium));
    connect(help, &QPushButton::clicked, this, [this] { m_model.setPage(WorkspacePage::Help); });
    layout->addWidget(help);

    m_importButton = new QPushButton(u"导入素材"_s, header);
    m_importButton->setObjectName(u"importButton"_s);
    m_importButton->setAutoDefault(false);
    m_importButton->setFont(pixelFont(11, QFont::Medium));
    // Called only after m_importButton is assigned, since it sets the icon on that button.
    updateImportIcon();
    connect(m_importButton, &QPushButton::clicked, this,
        [this] { m_model.chooseImport(AppModel::ImportKind::Any, false); });
    layout->addWidget(m_importButton);
    return header;
}

// The busy group (progress bar and activity text) and the status label share the right side of the
// footer. updateFooter shows exactly one of them.
QWidget *WorkspaceView::buildFooter()
{
    auto *footer = new FilledBox(Theme::Token::Sidebar, m_frame);
    footer->setObjectName(u"footer"_s);
    footer->setFixedHeight(32);
    auto *layout = new QHBoxLayout(footer);
    layout->setContentsMargins(22, 0, 22, 0);
    layout->setSpacing(8);
    layout->addWidget(new SymbolView(u"internaldrive"_s, 12, Theme::Token::Muted, footer));
    layout->addWidget(new TokenLabel(u"·"_s, pixelFont(10), Theme::Token::Muted, footer));
    auto *version = new TokenLabel(u"Linux 1.0"_s, pixelFont(10), Theme::Token::Muted, footer);
    version->setObjectName(u"version"_s);
    layout->addWidget(version);
    layout->addStretch();

    m_busyStatus = new QWidget(footer);
    auto *busyLayout = new QHBoxLayout(m_busyStatus);
    busyLayout->setContentsMargins(0, 0, 0, 0);
    busyLayout->setSpacing(8);
    m_progress = new QProgressBar(m_busyStatus);
    m_progress->setObjectName(u"footerProgress"_s);
    // The footer progress works in thousandths, matching updateFooter's scaling of the model's 0
    // to 1 progress.
    m_progress->setRange(0, 1000);
    m_progress->setTextVisible(false);
    m_progress->setFixedSize(110, 6);
    busyLayout->addWidget(m_progress);
    m_activity = new QLabel(m_busyStatus);
    m_activity->setObjectName(u"footerActivity"_s);
    m_activity->setTextFormat(Qt::PlainText);
    m_activity->setFont(pixelFont(10));
    busyLayout->addWidget(m_activity);
    layout->addWidget(m_busyStatus);

    m_status = new ElidedLabel(footer);
    m_status->setObjectName(u"footerStatus"_s);
    m_status->setFont(pixelFont(10));
    layout->addWidget(m_status, 1);
    return footer;
}

QWidget *WorkspaceView::makePage(WorkspacePage page)
{
    QWidget *widget = nullptr;
    // Only the workbench and naming pages have real views. Every other page gets the placeholder
    // with its title.
    if (page == WorkspacePage::Workbench)
        widget = new WorkbenchView(m_model, m_pages);
    else if (page == WorkspacePage::Naming)
        widget = new NamingView(m_model, m_pages);
    else
        widget = unbuiltPage(pageTitle(page), m_pages);
    // Every page is named with the same prefix and raw value scheme as its sidebar row.
    widget->setObjectName(u"page-"_s + rawValue(page));
    return widget;
}

void WorkspaceView::showPage()
{
    const WorkspacePage page = m_model.page();
    // A page whose state starts afresh is dropped when left, and made anew when shown.
    for (auto &[shown, widget] : m_pageWidgets) {
        // The widget is removed from the stack before deleteLater so the stack never shows it
        // again. Nulling the entry makes the next visit build a new page.
        if (shown != page && pageStartsAfresh(shown) && widget) {
            m_pages->removeWidget(widget);
            widget->deleteLater();
            widget = nullptr;
        }
    }
    // The map's operator[] adds a null entry on a first visit. A page deleted elsewhere also reads
    // as null, so it is rebuilt.
    QPointer<QWidget> &widget = m_pageWidgets[page];
    if (!widget) {
        widget = makePage(page);
        m_pages->addWidget(widget);
    }
    // For example, going from Naming to Workbench deletes the naming page and reuses the workbench
    // widget if one exists.
    m_pages->setCurrentWidget(widget);
}

void WorkspaceView::showFullscreen()
{
    if (!m_model.photoFullscreen()) {
        // On leaving the review, the frame is shown first, then the review widget is scheduled for
        // deletion.
        m_root->setCurrentWidget(m_frame);
        // The review starts afresh each time it is entered.
        while (QLayoutItem *item = m_fullscreen->layout()->takeAt(0)) {
            if (QWidget *widget = item->widget())
                widget->deleteLater();
            delete item;
        }
        return;
    }
    // A view is added only when the host is empty, so a repeated signal during full-screen does
    // not stack a second review.
    if (m_fullscreen->layout()->count() == 0)
        m_fullscreen->layout()->addWidget(new FullScreenPhotoView(m_model, m_fullscreen));
    m_root->setCurrentWidget(m_fullscreen);
}

void WorkspaceView::updateImportIcon()
{
    // The icon is a pixmap drawn once in the accent colour at the screen's pixel ratio, so it does
    // not follow theme changes on its own.
    m_importButton->setIcon(QIcon(Theme::symbol(u"plus"_s, Theme::accent(), 14, devicePixelRatioF())));
}

void WorkspaceView::changeEvent(QEvent *event)
{
    // The base handler runs first. The button check matters because a palette change can arrive
    // while the constructor is still running, before the header exists.
    QWidget::changeEvent(event);
    // The appearance changed: the one drawn icon that does not paint itself follows.
    if (event->type() == QEvent::PaletteChange && m_importButton)
        updateImportIcon();
}

void WorkspaceView::updateHeader()
{
    // The sidebar toggle is hidden on the workbench page. Import is disabled while the model is
    // busy, as is the sidebar's append button.
    m_sidebarToggle->setVisible(m_model.page() != WorkspacePage::Workbench);
    m_importButton->setEnabled(!m_model.busy());
}

void WorkspaceView::updateFooter()
{
    // While busy, progress and activity replace the status line; otherwise only the status line is
    // visible.
    const bool busy = m_model.busy();
    m_busyStatus->setVisible(busy);
    m_status->setVisible(!busy);
    if (busy) {
        // Progress is clamped to 0 to 1 and scaled to thousandths. For example, 0.4567 gives 457,
        // and 1.2 gives 1000.
        m_progress->setValue(qRound(std::clamp(m_model.progress(), 0.0, 1.0) * 1000));
        m_activity->setText(m_model.activity());
        return;
    }
    // A model message takes priority. Without one, the footer names the rating mode.
    if (!m_model.message().isEmpty())
        m_status->setText(m_model.message());
    else
        m_status->setText(m_model.autoWriteRatings() ? WorkspaceText::kAutoWriteLine : WorkspaceText::kManualLine);
}

void WorkspaceView::updateError()
{
    const std::optional<QString> &error = m_model.error();
    if (!error) {
        // The closing alert is deleted later; a new error must open a new one at once.
        if (QMessageBox *closing = m_alert) {
            // m_alert is cleared before close, so the finished handler's identity check does not
            // match. Any error arriving meanwhile then opens a fresh alert.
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
    // The alert deletes itself when closed, so nothing else has to free it.
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowTitle(WorkspaceText::kAlertTitle);
    alert->setIcon(QMessageBox::Warning);
    alert->setTextFormat(Qt::PlainText);
    alert->setText(*error);
    // The single button is both the default and the escape button, so Enter, Escape and clicking
    // all close the alert the same way.
    QPushButton *ok = alert->addButton(WorkspaceText::kAlertButton, QMessageBox::AcceptRole);
    alert->setDefaultButton(ok);
    alert->setEscapeButton(ok);
    // open() returns at once, so this handler and the constructor's deferred call do not block
    // while the alert is shown.
    alert->setWindowModality(Qt::WindowModal);
    // However the alert is closed, the error is cleared.
    connect(alert, &QDialog::finished, this, [this, alert] {
        // An older alert finishing after a newer one was opened must not clear the newer one.
        // Clearing the error then sends errorChanged back into updateError, which finds nothing
        // left to close.
        if (m_alert == alert)
            m_alert.clear();
        m_model.setError(std::nullopt);
    });
    m_alert = alert;
    alert->open();
}

void WorkspaceView::updateDeleteKey()
{
    // The Delete key trashes only on the workbench page or in the full-screen review. On other
    // pages the key is left alone.
    m_deleteKey->setEnabled(m_model.page() == WorkspacePage::Workbench || m_model.photoFullscreen());
}

void WorkspaceView::scheduleSidebar()
{
    // A refresh is already queued for this turn, so this request is covered by it.
    if (m_sidebarScheduled)
        return;
    m_sidebarScheduled = true;
    QTimer::singleShot(0, this, [this] {
        // The flag is cleared before the refresh, so a request made during the refresh queues one
        // more turn instead of being lost.
        m_sidebarScheduled = false;
        m_sidebar->refresh();
    });
}

void WorkspaceView::setDropActive(bool active)
{
    // The geometry is set on every change so the outline covers the whole view. raise puts it
    // above the stacked frame.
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
    // Null or URL-less data gives an empty list. Remote URLs and local URLs with an empty path are
    // also left out.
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
    // A drag without local files is ignored, so the window neither offers the drop nor shows the
    // highlight.
    if (localFileURLs(event->mimeData()).isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    setDropActive(true);
}

void WorkspaceView::dragMoveEvent(QDragMoveEvent *event)
{
    // Each move is checked again and accepted only when local files are present.
    if (localFileURLs(event->mimeData()).isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
}

// The highlight is hidden when the drag leaves the window without dropping.
void WorkspaceView::dragLeaveEvent(QDragLeaveEvent *) { setDropActive(false); }

void WorkspaceView::dropEvent(QDropEvent *event)
{
    // The highlight is hidden first, whether the drop is then taken or refused.
    setDropActive(false);
    const QList<QUrl> files = localFileURLs(event->mimeData());
    // Drops while the model is busy are refused, as the header's import button is disabled then.
    // An empty file list is also refused.
    if (m_model.busy() || files.isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    // The second argument is false, the same as the header's import button passes to chooseImport.
    m_model.importURLs(files, false);
}

void WorkspaceView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The outline is kept the size of the view, so a resize during a drag leaves no gap.
    m_dropHighlight->setGeometry(rect());
}

} // namespace Talvex
