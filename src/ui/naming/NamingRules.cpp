// The naming page's rules editor: the field chips, the presets and field menu, the rule controls and every rule edit.
#include <algorithm>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDrag>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "AppModel.h"
#include "foundation/Glyphs.h"
#include "foundation/Theme.h"
#include "naming/NamingLabels.h"
#include "naming/NamingView.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{

using namespace NamingLabels;

namespace
{

const QString kFieldsPlaceholder = u"从右上角添加命名字段"_s;

// Defines a menu title and the ordered field list that preset() copies over the template's fields
// as a whole.
struct PresetSpec {
    QString title;
    std::vector<NamingField> fields;
};

// The table is a function-local static built on first call; its order is the order of the preset
// menu entries added in buildRules.
const std::vector<PresetSpec> &presets()
{
    using F = NamingField;
    static const std::vector<PresetSpec> table {
        { u"摄影旅拍：日期 / 场景 / 相机 / 序号"_s, { F::CaptureDate, F::Custom, F::Camera, F::Sequence } },
        { u"航拍视频：日期 / 场景 / 尺寸 / 时长 / 序号"_s,
            { F::CaptureDate, F::Custom, F::Dimensions, F::Duration, F::Sequence } },
        { u"音乐：标题 / 专辑 / 艺人 / 序号"_s, { F::Title, F::AlbumName, F::Artist, F::Sequence } },
        { u"文档：标题 / 序号"_s, { F::Title, F::Sequence } },
        { u"交给后期：项目 / 星级 / 场景 / 序号"_s, { F::Project, F::Rating, F::Custom, F::Sequence } },
        { u"基础命名：原文件名 / 序号"_s, { F::Original, F::Sequence } },
    };
    return table;
}

// ---- Field chips ----

QToolButton *chipButton(const QString &symbol, const QString &help, int size, QWidget *parent)
{
    // Tool button whose icon is drawn at `size` and whose fixed square adds 8 pixels around it;
    // the help text is both tooltip and accessible name.
    auto *button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setIcon(QIcon(pageSymbol(symbol, Theme::muted(), size)));
    button->setIconSize(QSize(size, size));
    button->setFixedSize(size + 8, size + 8);
    button->setToolTip(help);
    button->setAccessibleName(help);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

// One chip per field of the current template. Its buttons remove the field or swap it with a
// neighbour, and it is both a drag source and a drop target for reordering. It holds the page by
// reference for all of these.
class FieldChip : public QFrame
{
public:
    FieldChip(NamingView &page, NamingField field, QWidget *parent)
        : QFrame(parent)
        , m_page(page)
        , m_field(field)
    {
        // The object name joins a prefix with the field's raw value, so a chip can be found by its
        // field.
        setObjectName(u"chip-"_s + rawValue(field));
        setAccessibleName(title(field));
        setAcceptDrops(true);
        setMinimumWidth(125);
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(12, 12, 12, 12);
        layout->setSpacing(8);
        auto *top = new QHBoxLayout;
        top->setSpacing(7);
        auto *handle = new QLabel(this);
        handle->setPixmap(pageSymbol(u"line.3.horizontal"_s, Theme::muted(), 12));
        top->addWidget(handle);
        top->addWidget(plainLabel(title(field), uiFont(12, QFont::DemiBold), Theme::text(), this));
        top->addStretch(1);
        m_remove = chipButton(u"xmark"_s, u"移除字段"_s, 10, this);
        top->addWidget(m_remove);
        layout->addLayout(top);
        auto *bottom = new QHBoxLayout;
        bottom->setSpacing(4);
        m_back = chipButton(u"chevron.left"_s, u"向前移动字段"_s, 9, this);
        m_forward = chipButton(u"chevron.right"_s, u"向后移动字段"_s, 9, this);
        bottom->addWidget(m_back);
        bottom->addStretch(1);
        bottom->addWidget(plainLabel(sourceLabel(field), uiFont(9), Theme::muted(), this));
        bottom->addStretch(1);
        bottom->addWidget(m_forward);
        layout->addLayout(bottom);

        // Each click is one edit; the chips are rebuilt afterwards, so the work leaves this chip first.
        QObject::connect(m_remove, &QToolButton::clicked, &page,
            [&page, field] { page.editTemplate([field](NamingTemplate &rule) { std::erase(rule.fields, field); }); });
        QObject::connect(m_back, &QToolButton::clicked, &page, [&page, field] { page.move(field, -1); });
        QObject::connect(m_forward, &QToolButton::clicked, &page, [&page, field] { page.move(field, 1); });
    }

    NamingField field() const { return m_field; }
    QToolButton *removeButton() const { return m_remove; }
    QToolButton *backButton() const { return m_back; }
    QToolButton *forwardButton() const { return m_forward; }

protected:
    // The rounded rectangle is inset by half a pixel so the 1-pixel stroke falls on pixel centres.
    // The fill and stroke are the accent colour at 7% and 35% opacity.
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 7, 7);
        QColor fill = Theme::accent();
        fill.setAlphaF(0.07);
        QColor stroke = Theme::accent();
        stroke.setAlphaF(0.35);
        painter.fillPath(shape, fill);
        painter.setPen(QPen(stroke, 1));
        painter.drawPath(shape);
    }

    // Only a left press is recorded; mouseMoveEvent measures the drag distance from this point.
    void mousePressEvent(QMouseEvent *event) override
    {
        if (event->button() == Qt::LeftButton)
            m_pressAt = event->position().toPoint();
        QFrame::mousePressEvent(event);
    }

    void mouseMoveEvent(QMouseEvent *event) override
    {
        // A drag starts only while the left button is held after a recorded press, once the
        // Manhattan distance reaches the platform's start distance. For example, with a distance
        // of 10, a move of (6, 5) gives 11 and starts it.
        if (!(event->buttons() & Qt::LeftButton) || !m_pressAt
            || (event->position().toPoint() - *m_pressAt).manhattanLength() < QApplication::startDragDistance())
            return;
        // Clearing the press means one press starts at most one drag.
        m_pressAt.reset();
        auto *drag = new QDrag(this);
        auto *payload = new QMimeData;
        // The payload is the field's raw value as plain text; dropAllowed parses it back into a
        // field.
        payload->setText(rawValue(m_field));
        drag->setMimeData(payload);
        drag->setPixmap(grab());
        // exec runs its own event loop until the drop or cancel.
        drag->exec(Qt::MoveAction);
        // The chips may have been rebuilt by the drop: touch nothing of this one any more.
    }

    void dragEnterEvent(QDragEnterEvent *event) override
    {
        // Any text is accepted while hovering; whether it names a field of the template is checked
        // only in dropEvent.
        if (event->mimeData()->hasText())
            event->acceptProposedAction();
    }

    void dragMoveEvent(QDragMoveEvent *event) override
    {
        if (event->mimeData()->hasText())
            event->acceptProposedAction();
    }

    void dropEvent(QDropEvent *event) override
    {
        // A payload without text becomes an empty list, which dropAllowed rejects.
        const QStringList strings
            = event->mimeData()->hasText() ? QStringList { event->mimeData()->text() } : QStringList {};
        if (!m_page.dropAllowed(strings, m_field)) {
            event->ignore();
            return;
        }
        event->acceptProposedAction();
        // The edit rebuilds the chips, this one included: it runs once the drop has been handled.
        QPointer<NamingView> page(&m_page);
        const NamingField target = m_field;
        QMetaObject::invokeMethod(
            &m_page,
            [page, strings, target] {
                if (page)
                    page->dropField(strings, target);
            },
            Qt::QueuedConnection);
    }

private:
    NamingView &m_page;
    NamingField m_field;
    // Empty before any left press and after a drag has started.
    std::optional<QPoint> m_pressAt;
    QToolButton *m_remove = nullptr;
    QToolButton *m_back = nullptr;
    QToolButton *m_forward = nullptr;
};

// The start field shows and reads whole numbers in the user's locale; plain digits with a minus sign are
// understood too.
std::optional<qint64> parseWhole(const QString &text)
{
    // Empty or blank text fails all three parses and gives nullopt.
    const QString trimmed = text.trimmed();
    bool ok = false;
    // The user's locale is tried first, then the C locale. Last comes a plain parse with the
    // locale's group separator stripped, which accepts text carrying separators the locale parse
    // rejected.
    qint64 value = QLocale().toLongLong(trimmed, &ok);
    if (ok)
        return value;
    value = QLocale::c().toLongLong(trimmed, &ok);
    if (ok)
        return value;
    QString compact = trimmed;
    compact.remove(QLocale().groupSeparator());
    value = compact.toLongLong(&ok);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

} // namespace

// ---- The rules editor ----

QList<QFrame *> NamingView::chips() const
{
    // Hidden chips are the ones rebuildChips has queued for deletion but which are still children,
    // so they are skipped. New chips are created in field order, so the result follows the
    // template.
    QList<QFrame *> result;
    // Before buildRules has run there is no chip row and the list is empty.
    if (!m_chipRow)
        return result;
    for (QObject *child : m_chipRow->children())
        if (auto *chip = dynamic_cast<FieldChip *>(child); chip && !chip->isHidden())
            result << chip;
    return result;
}

QWidget *NamingView::buildRules()
{
    // Every control built here writes through editTemplate; refreshRules is what copies the stored
    // template back into the controls.
    auto *panel = new Panel;
    auto *editor = new QVBoxLayout(panel);
    // The panel pads 18 itself; the editor sits 20 in.
    editor->setContentsMargins(2, 2, 2, 2);
    editor->setSpacing(17);

    // Header row.
    auto *header = new QHBoxLayout;
    header->addWidget(new SectionTitle(u"01"_s, u"命名字段"_s, panel));
    // Appends the Original field; refreshRules disables this button once the template has that
    // field.
    m_originalButton = new QPushButton(panel);
    m_originalButton->setAutoDefault(false);
    m_originalButton->setToolTip(u"使用原文件名（不含扩展名）；添加后可拖动排序，扩展名在末尾保留一次"_s);
    connect(m_originalButton, &QPushButton::clicked, this,
        [this] { editTemplate([](NamingTemplate &rule) { rule.fields.push_back(NamingField::Original); }); });
    header->addWidget(m_originalButton);
    header->addStretch(1);
    // The menu is handed back through the reference parameter, so the caller's member points at
    // the new menu, which the button owns.
    const auto menuButton = [panel](const QString &text, int width, QMenu *&menu) {
        auto *button = new QToolButton(panel);
        button->setText(text);
        button->setFixedWidth(width);
        button->setPopupMode(QToolButton::InstantPopup);
        button->setToolButtonStyle(Qt::ToolButtonTextOnly);
        menu = new QMenu(button);
        button->setMenu(menu);
        return button;
    };
    m_templateButton = menuButton(u"我的模板"_s, 112, m_templateMenu);
    header->addWidget(m_templateButton);
    header->addWidget(menuButton(u"载入预设"_s, 116, m_presetMenu));
    header->addWidget(menuButton(u"添加字段"_s, 110, m_fieldMenu));
    for (const PresetSpec &spec : presets()) {
        // Each preset action keeps its own copy of the field list.
        const std::vector<NamingField> fields = spec.fields;
        connect(m_presetMenu->addAction(menuText(spec.title)), &QAction::triggered, this,
            [this, fields] { preset(fields); });
    }
    for (NamingField field : allCases<NamingField>()) {
        QAction *action = m_fieldMenu->addAction(menuText(title(field)));
        // The raw value stored on the action lets refreshRules map the action back to its field
        // and disable fields already in use.
        action->setData(rawValue(field));
        connect(action, &QAction::triggered, this,
            [this, field] { editTemplate([field](NamingTemplate &rule) { rule.fields.push_back(field); }); });
    }
    editor->addLayout(header);

    // Field strip.
    m_strip = new QScrollArea(panel);
    m_strip->setWidgetResizable(true);
    m_strip->setFrameShape(QFrame::NoFrame);
    m_strip->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_strip->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_strip->setAutoFillBackground(false);
    m_chipRow = new QWidget;
    m_chipRow->setAutoFillBackground(false);
    auto *chipLayout = new QHBoxLayout(m_chipRow);
    chipLayout->setContentsMargins(0, 2, 0, 2);
    chipLayout->setSpacing(9);
    // The placeholder sits before the trailing stretch; rebuildChips inserts chips from position
    // 0, so they come ahead of both.
    m_emptyFields = plainLabel(kFieldsPlaceholder, uiFont(12), Theme::muted(), m_chipRow);
    m_emptyFields->setContentsMargins(20, 20, 20, 20);
    chipLayout->addWidget(m_emptyFields);
    chipLayout->addStretch(1);
    m_strip->setWidget(m_chipRow);
    // The scroll area fills its widget's background; the chips sit on the panel.
    m_chipRow->setAutoFillBackground(false);
    m_strip->viewport()->setAutoFillBackground(false);
    m_strip->setFixedHeight(82);
    editor->addWidget(m_strip);

    // Controls row.
    auto *controls = new QHBoxLayout;
    controls->setSpacing(16);
    // Puts a small muted label above the control and adds the pair to the controls row.
    const auto column = [panel, controls](const QString &label, QWidget *control) {
        auto *box = new QVBoxLayout;
        box->setSpacing(7);
        box->addWidget(plainLabel(label, uiFont(10), Theme::muted(), panel));
        box->addWidget(control);
        controls->addLayout(box);
    };
    m_scene = new QLineEdit(panel);
    m_scene->setPlaceholderText(u"例如：赛里木湖日出"_s);
    m_scene->setMaximumWidth(230);
    m_scene->setMinimumWidth(160);
    m_scene->setAccessibleName(u"场景文本（人工填写）"_s);
    column(u"场景文本（人工填写）"_s, m_scene);
    m_separator = new QComboBox(panel);
    m_separator->setAccessibleName(u"分隔符"_s);
    m_separator->setFixedWidth(100);
    m_separator->addItem(u"下划线 _"_s, u"_"_s);
    m_separator->addItem(u"短横线 -"_s, u"-"_s);
    m_separator->addItem(u"空格"_s, u" "_s);
    // The no-separator entry stores an empty string; refreshRules finds it by that data.
    m_separator->addItem(u"无"_s, QString(u""_s));
    column(u"分隔符"_s, m_separator);
    m_start = new QLineEdit(panel);
    m_start->setPlaceholderText(u"1"_s);
    m_start->setFixedWidth(65);
    m_start->setAccessibleName(u"序号起始"_s);
    column(u"序号起始"_s, m_start);
    m_digits = new QComboBox(panel);
    m_digits->setAccessibleName(u"位数"_s);
    m_digits->setFixedWidth(70);
    // Digit counts 1 to 8 are stored as qint64 data; a stored digit count outside this range
    // matches no entry, and refreshRules then leaves the combo blank.
    for (qint64 digits = 1; digits <= 8; ++digits)
        m_digits->addItem(u"%1 位"_s.arg(digits), digits);
    column(u"序号位数"_s, m_digits);
    m_missing = new QComboBox(panel);
    m_missing->setAccessibleName(u"处理策略"_s);
    m_missing->setMinimumWidth(130);
    for (MissingPolicy policy : allCases<MissingPolicy>())
        m_missing->addItem(title(policy), rawValue(policy));
    column(u"缺失字段处理"_s, m_missing);
    controls->addStretch(1);
    editor->addLayout(controls);

    // User actions only: a refresh under a signal blocker never saves.
    connect(m_scene, &QLineEdit::textEdited, this,
        [this](const QString &text) { editTemplate([&text](NamingTemplate &rule) { rule.custom = text; }); });
    connect(m_separator, &QComboBox::activated, this, [this](int index) {
        const QString value = m_separator->itemData(index).toString();
        editTemplate([&value](NamingTemplate &rule) { rule.separator = value; });
    });
    // Return, or leaving the field with a changed text, hands the number over.
    connect(m_start, &QLineEdit::editingFinished, this, &NamingView::commitStart);
    connect(m_digits, &QComboBox::activated, this, [this](int index) {
        const qint64 value = m_digits->itemData(index).toLongLong();
        editTemplate([value](NamingTemplate &rule) { rule.digits = value; });
    });
    connect(m_missing, &QComboBox::activated, this, [this](int index) {
        // An entry whose data does not parse as a policy changes nothing.
        const std::optional<MissingPolicy> value = fromRaw<MissingPolicy>(m_missing->itemData(index).toString());
        if (value)
            editTemplate([value](NamingTemplate &rule) { rule.missing = *value; });
    });

    auto *footnote = plainLabel(
        u"模板自动保存在项目中。日期取自 EXIF / 媒体元数据；不以文件修改时间替代。原文件名字段使用不含扩展名的原名，可拖动排序；RAW+JPEG 使用共用序号，扩展名在末尾保留一次。"_s,
        uiFont(10), Theme::muted(), panel);
    footnote->setWordWrap(true);
    editor->addWidget(footnote);
    return panel;
}

void NamingView::commitStart()
{
    // For example, "abc" is replaced by the stored start, while " 12 " saves 12 and is rewritten
    // as "12". Rewriting in locale form can add group separators to large numbers.
    const std::optional<qint64> value = parseWhole(m_start->text());
    if (!value) {
        // Text that is no whole number is put back to the stored value; nothing is saved.
        const QSignalBlocker block(m_start);
        m_start->setText(QLocale().toString(currentTemplate().start));
        return;
    }
    editTemplate([value](NamingTemplate &rule) { rule.start = *value; });
    const QSignalBlocker block(m_start);
    m_start->setText(QLocale().toString(currentTemplate().start));
}

void NamingView::refreshRules()
{
    const NamingTemplate rule = currentTemplate();
    // Chips are rebuilt only the first time or when the field list differs from the one shown, so
    // edits to the scene text, separator or numbers keep the existing chips.
    if (!m_chipsShown || rule.fields != m_shownFields)
        rebuildChips(rule.fields);
    const bool hasOriginal
        = std::find(rule.fields.begin(), rule.fields.end(), NamingField::Original) != rule.fields.end();
    m_originalButton->setText(hasOriginal ? u"已添加原文件名"_s : u"原文件名"_s);
    m_originalButton->setIcon(QIcon(pageSymbol(hasOriginal ? u"checkmark"_s : u"plus"_s, Theme::text(), 12)));
    m_originalButton->setEnabled(!hasOriginal);
    for (QAction *action : m_fieldMenu->actions()) {
        const std::optional<NamingField> field = fromRaw<NamingField>(action->data().toString());
        // A field action is enabled only when its data parses to a field that is not yet in the
        // template.
        action->setEnabled(field && std::find(rule.fields.begin(), rule.fields.end(), *field) == rule.fields.end());
    }
    const QSignalBlocker blockScene(m_scene);
    // Comparing first avoids resetting the text, and so the cursor, when it already matches.
    if (m_scene->text() != rule.custom)
        m_scene->setText(rule.custom);
    const QSignalBlocker blockSeparator(m_separator);
    const int separator = m_separator->findData(rule.separator);
    // A separator missing from the list gives -1, which clears the combo's selection.
    m_separator->setCurrentIndex(separator);
    const QSignalBlocker blockStart(m_start);
    // While the field has focus and its text already parses to the stored start, the user's typing
    // is left alone; otherwise it is reformatted in the locale.
    if (!m_start->hasFocus() || parseWhole(m_start->text()) != rule.start)
        m_start->setText(QLocale().toString(rule.start));
    const QSignalBlocker blockDigits(m_digits);
    m_digits->setCurrentIndex(m_digits->findData(rule.digits));
    const QSignalBlocker blockMissing(m_missing);
    m_missing->setCurrentIndex(m_missing->findData(rawValue(rule.missing)));
}

void NamingView::rebuildChips(const std::vector<NamingField> &fields)
{
    // This relies on the layout being the QHBoxLayout set up in buildRules.
    auto *layout = static_cast<QHBoxLayout *>(m_chipRow->layout());
    // The chip whose button or drop started this edit is still on the stack: old chips go later.
    for (QObject *child : m_chipRow->children())
        if (auto *chip = dynamic_cast<FieldChip *>(child)) {
            // Hiding first keeps the doomed chips out of chips() until deleteLater removes them.
            chip->hide();
            layout->removeWidget(chip);
            chip->deleteLater();
        }
    int position = 0;
    for (NamingField field : fields) {
        auto *chip = new FieldChip(*this, field, m_chipRow);
        // Inserting at increasing positions keeps chips in field order, ahead of the placeholder
        // and stretch.
        layout->insertWidget(position++, chip);
        chip->show();
    }
    m_emptyFields->setVisible(fields.empty());
    // Recording the shown fields lets refreshRules skip a rebuild when they are unchanged.
    m_shownFields = fields;
    m_chipsShown = true;
}

// ---- Rule edits ----

void NamingView::editTemplate(const std::function<void(NamingTemplate &)> &change)
{
    // The change is applied to a copy of the current template. The copy replaces the project's
    // template and is saved under the naming template key. Every rule edit in this file goes
    // through here.
    NamingTemplate rule = currentTemplate();
    change(rule);
    m_model.editProject([&rule](Project &project) { project.template_ = rule; });
    m_model.save(u"naming_template"_s);
}

void NamingView::preset(const std::vector<NamingField> &fields)
{
    editTemplate([&fields](NamingTemplate &rule) { rule.fields = fields; });
}

void NamingView::move(NamingField field, int offset)
{
    // For example, with [Date, Custom, Sequence], move(Custom, -1) swaps positions 0 and 1, giving
    // [Custom, Date, Sequence]. move(Sequence, 1) targets position 3, which is past the end, so
    // nothing changes. A field not in the template also changes nothing.
    const std::vector<NamingField> fields = currentTemplate().fields;
    const auto found = std::find(fields.begin(), fields.end(), field);
    if (found == fields.end())
        return;
    const qint64 from = found - fields.begin();
    const qint64 to = from + offset;
    if (to < 0 || to >= static_cast<qint64>(fields.size()))
        return;
    editTemplate([from, to](NamingTemplate &rule) {
        std::swap(rule.fields[static_cast<std::size_t>(from)], rule.fields[static_cast<std::size_t>(to)]);
    });
}

bool NamingView::dropAllowed(const QStringList &strings, NamingField target) const
{
    if (strings.isEmpty())
        return false;
    // Only the first string is read, and it must parse as a field.
    const std::optional<NamingField> dragged = fromRaw<NamingField>(strings.first());
    if (!dragged)
        return false;
    const std::vector<NamingField> fields = currentTemplate().fields;
    const auto from = std::find(fields.begin(), fields.end(), *dragged);
    const auto onto = std::find(fields.begin(), fields.end(), target);
    // Both fields must be in the template and must be different entries.
    return from != fields.end() && onto != fields.end() && from != onto;
}

bool NamingView::dropField(const QStringList &strings, NamingField target)
{
    // The check runs again because the template may have changed between the drop and this queued
    // call.
    if (!dropAllowed(strings, target))
        return false;
    // Dereferencing is fine here because dropAllowed has just parsed the same string.
    const NamingField dragged = *fromRaw<NamingField>(strings.first());
    editTemplate([dragged, target](NamingTemplate &rule) {
        const auto from = std::find(rule.fields.begin(), rule.fields.end(), dragged);
        const auto onto = std::find(rule.fields.begin(), rule.fields.end(), target);
        // The target's index is taken before the erase, so the field lands after a later target
        // and before an earlier one. With [A, B, C, D], dragging A onto C gives [B, C, A, D], and
        // dragging D onto B gives [A, D, B, C].
        const std::ptrdiff_t j = onto - rule.fields.begin();
        rule.fields.erase(from);
        rule.fields.insert(rule.fields.begin() + j, dragged);
    });
    return true;
}

void NamingView::applySaved(const SavedNamingTemplate &entry)
{
    // The whole template is replaced, not only its fields.
    const NamingTemplate saved = entry.template_;
    editTemplate([&saved](NamingTemplate &rule) { rule = saved; });
}

} // namespace Talvex
