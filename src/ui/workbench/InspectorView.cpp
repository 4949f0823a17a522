// The inspector of the workbench's right-hand column.
#include "workbench/InspectorView.h"

#include <algorithm>
#include <cmath>

#include <QAbstractButton>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include "AppModel.h"
#include "BackgroundTask.h"
#include "Foundation.h"
#include "foundation/Glyphs.h"
#include "foundation/Theme.h"
#include "workbench/AnnotationEditors.h"
#include "workbench/WorkbenchElements.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{

namespace
{

// A colour label button: a 19-point circle, ringed when the label is the current asset's.
class ColorButton : public QAbstractButton
{
public:
    // Checkable, so the ring shows the current asset's label; refresh() sets the check from the
    // model after each click.
    explicit ColorButton(ColorLabel label, QWidget *parent = nullptr)
        : QAbstractButton(parent)
        , m_label(label)
    {
        setCheckable(true);
        setFixedSize(25, 25);
        setCursor(Qt::PointingHandCursor);
        setAccessibleName(title(label));
    }
    ColorLabel label() const { return m_label; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QPointF centre = QRectF(rect()).center();
        painter.setPen(Qt::NoPen);
        painter.setBrush(labelColor(m_label));
        // A radius of 9.5 gives the 19-point circle inside the 25 px button.
        painter.drawEllipse(centre, 9.5, 9.5);
        if (isChecked()) {
            painter.setBrush(Qt::NoBrush);
            painter.setPen(QPen(Theme::text(), 1.5));
            // The ring's radius of 11.75 with a 1.5 pen reaches 12.5, just the button's
            // half-width.
            painter.drawEllipse(centre, 11.75, 11.75);
        }
    }

private:
    ColorLabel m_label;
};

// A read-only text that wraps anywhere (paths have no spaces) and can be selected, at most `maxLines` high.
class WrappedText : public QPlainTextEdit
{
public:
    WrappedText(const QFont &font, const QColor &color, int maxLines)
        : m_maxLines(maxLines)
    {
        setReadOnly(true);
        setFrameShape(QFrame::NoFrame);
        setFont(font);
        setWordWrapMode(QTextOption::WrapAnywhere);
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setFocusPolicy(Qt::ClickFocus);
        document()->setDocumentMargin(0);
        viewport()->setAutoFillBackground(false);
        setAutoFillBackground(false);
        setStyleSheet(u"background: transparent;"_s);
        QPalette palette = this->palette();
        palette.setColor(QPalette::Text, color);
        setPalette(palette);
        fit();
    }
    void setText(const QString &text)
    {
        // An unchanged path keeps the text, its selection and its height as they are.
        if (toPlainText() == text)
            return;
        setPlainText(text);
        fit();
    }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QPlainTextEdit::resizeEvent(event);
        // A new width can change where the path wraps, so the height is fitted again.
        fit();
    }

private:
    void fit()
    {
        // Lines are as tall as their tallest glyph: a path with Chinese folder names falls back to a CJK face
        // whose lines are taller than the widget font's, so the height adds up the laid-out lines themselves.
        const qreal fontLine = QFontMetricsF(font()).lineSpacing();
        qreal height = 0;
        int lines = 0;
        // Counts laid-out lines over all blocks, stopping at m_maxLines; with a limit of 3 a path
        // laid out in 5 lines is only 3 lines high.
        for (QTextBlock block = document()->begin(); block.isValid() && lines < m_maxLines; block = block.next()) {
            const QTextLayout *layout = block.layout();
            const int count = layout ? layout->lineCount() : 0;
            // A block with no laid-out lines yet still takes one line of the widget font.
            if (count == 0) {
                height += fontLine;
                ++lines;
                continue;
            }
            for (int index = 0; index < count && lines < m_maxLines; ++index, ++lines) {
                const QTextLine line = layout->lineAt(index);
                // A negative leading is counted as 0, so lines never overlap in the sum.
                height += line.height() + std::max<qreal>(0, line.leading());
            }
        }
        // At least one font line high even for empty text, plus 2 px so the last line's descenders
        // are not cut.
        const int fixed = int(std::ceil(std::max(height, fontLine))) + 2;
        if (this->height() != fixed)
            setFixedHeight(fixed);
    }

    int m_maxLines;
};

} // namespace

const std::vector<std::pair<QString, QString>> &InspectorView::metadataRows()
{
    // The order here is the order of the rows on screen, and m_metadata is built in the same
    // order, so refresh() pairs them by index.
    static const std::vector<std::pair<QString, QString>> rows {
        { u"captureDate"_s, u"拍摄 / 录制时间"_s },
        { u"camera"_s, u"相机型号"_s },
        { u"lens"_s, u"镜头"_s },
        { u"iso"_s, u"ISO"_s },
        { u"dimensions"_s, u"像素尺寸"_s },
        { u"duration"_s, u"时长（秒）"_s },
        { u"fps"_s, u"标称帧率"_s },
        { u"title"_s, u"标题"_s },
        { u"artist"_s, u"艺人"_s },
        { u"albumName"_s, u"专辑"_s },
        { u"author"_s, u"作者"_s },
    };
    return rows;
}

InspectorView::InfoRow InspectorView::addInfoRow(QVBoxLayout *layout, const QString &label)
{
    // The label is top-aligned, so a value that wraps to several lines grows downwards beside it.
    InfoRow row;
    row.row = new QWidget;
    auto *line = new QHBoxLayout(row.row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    row.label = makeLabel(label, uiFont(10), Theme::muted());
    row.label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    row.value = makeLabel(QString(), uiFont(10), Theme::text(), true);
    row.value->setAlignment(Qt::AlignRight | Qt::AlignTop);
    // Values can be selected and copied with the mouse; the expanding value column takes all the
    // width the label leaves.
    row.value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    row.value->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    line->addWidget(row.label, 0, Qt::AlignTop);
    line->addWidget(row.value, 1);
    layout->addWidget(row.row);
    return row;
}

InspectorView::InspectorView(AppModel &model, QWidget *parent)
    : QScrollArea(parent)
    , m_model(model)
{
    // At most two probe threads, though checkAvailability() runs only one check at a time.
    m_checkPool.setMaxThreadCount(2);
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The scroll bar is always shown, so the content width does not jump when the details grow
    // past the height.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto *content = new QWidget;
    new TokenTint(content, Theme::Token::Panel, TokenTint::Part::Fill);
    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(20);

    auto *heading = new QHBoxLayout;
    heading->setSpacing(9);
    heading->addWidget(makeLabel(u"INFO"_s, uiFont(11, QFont::Medium, true), Theme::accent()));
    heading->addWidget(makeLabel(u"素材信息"_s, uiFont(12, QFont::DemiBold), Theme::text()));
    heading->addStretch(1);
    layout->addLayout(heading);

    m_empty = makeLabel(WorkbenchText::kNoAsset, uiFont(12), Theme::muted(), true);
    layout->addWidget(m_empty);

    m_details = new QWidget;
    auto *details = new QVBoxLayout(m_details);
    details->setContentsMargins(0, 0, 0, 0);
    details->setSpacing(20);
    layout->addWidget(m_details);
    layout->addStretch(1);

    auto *facts = new QVBoxLayout;
    facts->setSpacing(8);
    m_name = makeLabel(QString(), uiFont(11, QFont::Medium), Theme::text(), true);
    m_name->setTextInteractionFlags(Qt::TextSelectableByMouse);
    facts->addWidget(m_name);
    m_path = new WrappedText(uiFont(10), Theme::muted(), 3);
    facts->addWidget(m_path);
    m_availability = makeLabel(QString(), uiFont(10), Theme::accent());
    facts->addWidget(m_availability);
    details->addLayout(facts);
    details->addWidget(divider());

    // Information rows stand 8 apart inside the section spacing, so the table reads as one block.
    auto *infoBox = new QWidget;
    auto *info = new QVBoxLayout(infoBox);
    info->setContentsMargins(0, 0, 0, 0);
    info->setSpacing(8);
    m_size = addInfoRow(info, u"文件大小"_s);
    m_type = addInfoRow(info, u"文件类型"_s);
    for (const auto &[key, label] : metadataRows())
        m_metadata.push_back(addInfoRow(info, label));
    details->addWidget(infoBox);
    m_issue = makeLabel(QString(), uiFont(11), standardColor(StandardColor::Orange), true);
    details->addWidget(m_issue);
    details->addWidget(divider());

    auto *colorBox = new QVBoxLayout;
    colorBox->setSpacing(10);
    colorBox->addWidget(makeLabel(u"颜色标签 · Finder 同步"_s, uiFont(12, QFont::DemiBold), Theme::text()));
    auto *colors = new QHBoxLayout;
    // Each 25 px button leaves 3 px around its circle, so a spacing of 5 puts 11 px between
    // neighbouring circles.
    colors->setSpacing(11 - 6);
    for (const ColorLabel label : allCases<ColorLabel>()) {
        auto *button = new ColorButton(label);
        connect(button, &QAbstractButton::clicked, this, [this, label] {
            // The click has already toggled the button's check; refresh() puts every check back to
            // match the model's label.
            m_model.setSelectedColor(label, false);
            refresh();
        });
        colors->addWidget(button);
        m_colorButtons.push_back(button);
    }
    colors->addStretch(1);
    colorBox->addLayout(colors);
    details->addLayout(colorBox);

    auto *noteBox = new QVBoxLayout;
    noteBox->setSpacing(10);
    noteBox->addWidget(makeLabel(u"备注"_s, uiFont(12, QFont::DemiBold), Theme::text()));
    m_note = new NoteEditor(model);
    noteBox->addWidget(m_note);
    details->addLayout(noteBox);

    m_segmentSection = new QWidget;
    auto *segments = new QVBoxLayout(m_segmentSection);
    segments->setContentsMargins(0, 0, 0, 0);
    segments->setSpacing(12);
    segments->addWidget(divider());
    m_segmentHeading = makeLabel(QString(), uiFont(12, QFont::DemiBold), Theme::text());
    segments->addWidget(m_segmentHeading);
    m_segmentLayout = new QVBoxLayout;
    m_segmentLayout->setSpacing(10);
    segments->addLayout(m_segmentLayout);
    details->addWidget(m_segmentSection);
    details->addWidget(divider());

    auto *findings = new QVBoxLayout;
    findings->setSpacing(8);
    auto *findingsHeading = new QHBoxLayout;
    findingsHeading->setSpacing(5);
    findingsHeading->addWidget(new GlyphLabel(u"sparkles"_s, 14, &Theme::text));
    findingsHeading->addWidget(makeLabel(u"本地初筛"_s, uiFont(12, QFont::DemiBold), Theme::text()));
    findingsHeading->addStretch(1);
    findings->addLayout(findingsHeading);
    m_summary = makeLabel(QString(), uiFont(11), Theme::muted(), true);
    m_duplicate = makeLabel(WorkbenchText::kDuplicateFinding, uiFont(11), Theme::muted(), true);
    m_caution = makeLabel(WorkbenchText::kFindingsCaution, uiFont(10), Theme::muted(), true);
    m_noFindings = makeLabel(WorkbenchText::kNoFindings, uiFont(11), Theme::muted(), true);
    for (QLabel *label : { m_summary, m_duplicate, m_caution, m_noFindings })
        findings->addWidget(label);
    details->addLayout(findings);

    setWidget(content);

    m_checkTimeout = new QTimer(this);
    m_checkTimeout->setSingleShot(true);
    // If no answer for the shown path arrives within this time, the line reads offline until one
    // does.
    m_checkTimeout->setInterval(kAvailabilityTimeoutMilliseconds);
    connect(m_checkTimeout, &QTimer::timeout, this, [this] {
        // Only a path still without an answer turns offline; a late answer replaces the text
        // through showAvailability.
        if (!m_answers.contains(m_checkedPath))
            m_availability->setText(WorkbenchText::kOffline),
                setTextColor(m_availability, standardColor(StandardColor::Orange));
    });

    // Each listed model signal rebuilds the whole inspector.
    for (const auto signal :
        { &AppModel::projectChanged, &AppModel::screeningHintsChanged, &AppModel::screeningDuplicateIDsChanged,
            &AppModel::screeningProjectIDChanged, &AppModel::finderShortcutColorsChanged })
        connect(&m_model, signal, this, &InspectorView::refresh);
    refresh();
}

std::vector<SegmentEditor *> InspectorView::segmentEditors() const
{
    std::vector<SegmentEditor *> editors;
    // Only the layout's items that are segment editors are returned, in layout order, which
    // refreshSegments keeps equal to the segment order.
    for (int i = 0; i < m_segmentLayout->count(); ++i)
        if (auto *editor = qobject_cast<SegmentEditor *>(m_segmentLayout->itemAt(i)->widget()))
            editors.push_back(editor);
    return editors;
}

QString InspectorView::availability() const { return m_availability->text(); }

void InspectorView::refresh()
{
    const std::optional<Asset> asset = m_model.selected();
    // With no current asset only the empty notice is shown and the details keep their old
    // contents, hidden.
    m_empty->setVisible(!asset);
    m_details->setVisible(asset.has_value());
    if (!asset)
        return;

    m_name->setText(fileName(asset->path));
    // WrappedText::setText skips an unchanged path, so its height is refitted only for a new one.
    static_cast<WrappedText *>(m_path)->setText(asset->path);
    // Starts or queues a check of the path's reachability; the line updates when the answer comes.
    checkAvailability(asset->path);
    m_size.value->setText(byteCountText(asset->size));
    m_type.value->setText(FileName::extension(asset->path).toUpper());
    const auto &rows = metadataRows();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const QString value = asset->metadata.value(rows[i].first);
        // A row whose value is empty is hidden; its old text stays but is not seen.
        m_metadata[i].row->setVisible(!value.isEmpty());
        if (!value.isEmpty())
            m_metadata[i].value->setText(value);
    }
    m_issue->setVisible(asset->issue.has_value());
    m_issue->setText(asset->issue.value_or(QString()));

    for (QAbstractButton *button : m_colorButtons) {
        const auto *colorButton = static_cast<ColorButton *>(button);
        // Exactly the button of the asset's label is checked; the rest are cleared.
        button->setChecked(colorButton->label() == asset->annotation.color);
        // The tool tip follows the model, so a change of the shortcut colours shows on the next
        // refresh.
        button->setToolTip(m_model.finderShortcutHint(colorButton->label()));
    }
    m_note->setAsset(*asset);
    refreshSegments(*asset);
    refreshFindings(*asset);
}

void InspectorView::refreshSegments(const Asset &asset)
{
    const bool video = asset.kind == MediaKind::Video;
    m_segmentSection->setVisible(video);
    if (!video) {
        // Leaving a video drops all its editors; deleteLater lets a signal being handled finish
        // first.
        for (auto &[id, editor] : m_segments)
            editor->deleteLater();
        m_segments.clear();
        return;
    }
    m_segmentHeading->setText(u"视频选段 · "_s + QString::number(asset.segments.size()));
    // Editors are kept by segment id and refilled in place, so the one being typed into keeps its focus.
    std::map<QString, SegmentEditor *> kept;
    for (const VideoSegment &segment : asset.segments) {
        auto found = m_segments.find(segment.id);
        SegmentEditor *editor = nullptr;
        // An editor is reused only for the same segment id on the same asset; the same id on
        // another asset gets a new editor.
        if (found != m_segments.end() && found->second->property("assetID").toString() == asset.id) {
            editor = found->second;
            m_segments.erase(found);
            editor->setSegment(segment);
        } else {
            editor = new SegmentEditor(m_model, asset.id, segment);
            editor->setProperty("assetID", asset.id);
        }
        kept.emplace(segment.id, editor);
    }
    // What is left is editors of segments that are gone.
    for (auto &[id, editor] : m_segments)
        delete editor;
    m_segments = std::move(kept);
    for (int position = 0; position < static_cast<int>(asset.segments.size()); ++position) {
        SegmentEditor *editor = m_segments.at(asset.segments[static_cast<std::size_t>(position)].id);
        // A new editor is not in the layout yet, so its index is -1 and it is inserted; a reused
        // one is moved only when out of place.
        if (m_segmentLayout->indexOf(editor) != position) {
            m_segmentLayout->removeWidget(editor);
            m_segmentLayout->insertWidget(position, editor);
        }
    }
}

void InspectorView::refreshFindings(const Asset &asset)
{
    const std::optional<Project> &project = m_model.project();
    // Findings count only when the screening results belong to the open project.
    const bool ours = project && m_model.screeningProjectID() == project->id;
    const auto hint = m_model.screeningHints().constFind(asset.id);
    const bool shown = ours && hint != m_model.screeningHints().constEnd();
    m_summary->setVisible(shown);
    // The duplicate line shows only for an asset the screening listed among its duplicates.
    m_duplicate->setVisible(shown && m_model.screeningDuplicateIDs().contains(asset.id));
    m_caution->setVisible(shown);
    // Exactly one of the two states is shown: the findings with summary and caution, or the
    // no-findings line.
    m_noFindings->setVisible(!shown);
    if (shown)
        m_summary->setText(hint->summary());
}

void InspectorView::checkAvailability(const QString &path)
{
    // A new path restarts the offline timeout; the same path keeps the one already running.
    if (path != m_checkedPath) {
        m_checkedPath = path;
        m_checkTimeout->stop();
    }
    // A cached answer from an earlier check shows at once, before the new probe finishes.
    showAvailability(path);
    if (m_checkRunning) {
        // One check at a time: a volume that hangs holds one thread, not one per redraw.
        m_pendingCheck = path;
        return;
    }
    // The timer starts only for a path with no answer yet, so a known path never flips to offline
    // while it is checked again.
    if (!m_answers.contains(path) && !m_checkTimeout->isActive())
        m_checkTimeout->start();
    m_checkRunning = true;
    // The probe is copied into the task, so the worker does not read the member while it runs.
    auto check = QtConcurrent::run(&m_checkPool, [probe = m_probe, path] { return probe(path); });
    Background::deliver(this, check, [this, path](bool exists) {
        m_checkRunning = false;
        // Answers are kept for each path, also for paths no longer shown.
        m_answers.insert(path, exists);
        // An answer for a path that is no longer shown is stored but not displayed.
        if (path == m_checkedPath) {
            m_checkTimeout->stop();
            showAvailability(path);
        }
        if (!m_pendingCheck.isEmpty()) {
            const QString next = std::exchange(m_pendingCheck, QString());
            // A queued path is checked only if it is still the one shown; otherwise it is dropped.
            if (next == m_checkedPath)
                checkAvailability(next);
        }
    });
}

void InspectorView::showAvailability(const QString &path)
{
    const auto answer = m_answers.constFind(path);
    if (answer == m_answers.constEnd()) {
        // Before the first answer the line stays empty; after a second without one it reads offline.
        if (!m_checkTimeout->isActive() && m_availability->text() == WorkbenchText::kOffline)
            return;
        m_availability->setText(QString());
        return;
    }
    // With an answer, the line reads local in the accent colour or offline in orange.
    m_availability->setText(*answer ? WorkbenchText::kLocalFile : WorkbenchText::kOffline);
    setTextColor(m_availability, *answer ? Theme::accent() : standardColor(StandardColor::Orange));
}

QStringList InspectorView::visibleTexts() const
{
    QStringList texts;
    const QWidget *content = widget();
    // Only widgets shown under the content (judged by isVisibleTo) are reported, so hidden rows
    // and sections are left out.
    for (const QWidget *child : content->findChildren<QWidget *>()) {
        if (!child->isVisibleTo(content))
            continue;
        if (const auto *label = qobject_cast<const QLabel *>(child)) {
            if (label->text().isEmpty())
                continue;
            // An information value is reported with its label.
            bool isValue = false;
            for (const InfoRow *row : { &m_size, &m_type })
                isValue = isValue || row->value == label || row->label == label;
            for (const InfoRow &row : m_metadata)
                isValue = isValue || row.value == label || row.label == label;
            if (isValue) {
                for (const InfoRow *row : { &m_size, &m_type })
                    if (row->value == label)
                        texts << row->label->text() + u": "_s + label->text();
                for (const InfoRow &row : m_metadata)
                    if (row.value == label)
                        texts << row.label->text() + u": "_s + label->text();
                continue;
            }
            texts << label->text();
        } else if (const auto *text = dynamic_cast<const WrappedText *>(child)) {
            texts << text->toPlainText();
        }
    }
    return texts;
}

} // namespace Talvex
