// The note and segment editors of the inspector.
#include "workbench/AnnotationEditors.h"

#include <QAbstractButton>
#include <QAbstractTextDocumentLayout>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QTextBlock>
#include <QVBoxLayout>

#include "AppModel.h"
#include "foundation/Glyphs.h"
#include "foundation/Theme.h"
#include "foundation/VideoSurface.h"
#include "workbench/WorkbenchElements.h"
#include "workbench/WorkbenchView.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{

// Each text change goes to textEdited, and each change in the laid-out document size refits the
// height, so the box grows and shrinks with the note. It takes its first height here, before any
// asset is handed over.
NoteEditor::NoteEditor(AppModel &model, QWidget *parent)
    : QPlainTextEdit(parent)
    , m_model(model)
{
    setPlaceholderText(WorkbenchText::kNotePlaceholder);
    setFont(uiFont(11));
    // Tab moves the focus on instead of typing a tab into the note.
    setTabChangesFocus(true);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The vertical policy is fixed because fitHeight sets the exact height itself.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(this, &QPlainTextEdit::textChanged, this, &NoteEditor::textEdited);
    connect(
        document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this, &NoteEditor::fitHeight);
    fitHeight();
}

void NoteEditor::setAsset(const Asset &asset)
{
    const QString &stored = asset.annotation.note;
    // Both comparisons use the previous values, so m_assetID and m_storedNote must be read before
    // they are overwritten just below.
    const bool another = m_assetID != asset.id;
    const bool storedChanged = stored != m_storedNote;
    m_assetID = asset.id;
    m_storedNote = stored;
    // A new asset starts from its note; the same asset follows its stored note only when that note changed
    // by other means (undo, redo) — never while the user's own text is ahead of a refused save.
    if ((another || storedChanged) && toPlainText() != stored) {
        // m_applying makes textEdited ignore the textChanged that setPlainText emits, so loading a
        // note never writes it back.
        m_applying = true;
        setPlainText(stored);
        moveCursor(QTextCursor::End);
        m_applying = false;
    }
}

void NoteEditor::textEdited()
{
    // With no asset handed over yet there is nothing to annotate, so typing is not written.
    if (m_applying || !m_assetID)
        return;
    // Text still being composed by an input method is not in the document, so it is never written.
    const QString text = toPlainText();
    if (text == m_storedNote)
        return;
    // The stored copy is updated before the write, so a later setAsset carrying this same text
    // sees no change and leaves the text and cursor alone.
    m_storedNote = text;
    m_model.annotate([text](Annotation &annotation) { annotation.note = text; });
}

// Escape with any modifier, and every other key, goes to the base editor; that is why Return stays
// a line break in the note.
void NoteEditor::keyPressEvent(QKeyEvent *event)
{
    // Return stays a line break of the note; Escape ends the typing.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        WorkbenchView::leaveTextField(this);
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

void NoteEditor::resizeEvent(QResizeEvent *event)
{
    QPlainTextEdit::resizeEvent(event);
    fitHeight();
}

// Counts laid-out lines, so a wrapped paragraph counts once per visual line. The count is held
// between 3 and 6; a longer note scrolls. Example: a line spacing of 16, 4 lines, a document
// margin of 4 and contents margins of 1 give 16·4 + 8 + 1 + 1 + 2 = 76.
void NoteEditor::fitHeight()
{
    int lines = 0;
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next())
        lines += std::max(1, block.layout() ? block.layout()->lineCount() : 1);
    lines = std::clamp(lines, 3, 6);
    const QMargins margins = contentsMargins();
    const int height = QFontMetrics(font()).lineSpacing() * lines + static_cast<int>(document()->documentMargin() * 2)
        + margins.top() + margins.bottom() + 2;
    // The height is set only when it differs, so a resize that calls this again does nothing.
    if (this->height() != height)
        setFixedHeight(height);
}

// ---- Segment editor -------------------------------------------------------------------------------------

QString SegmentEditor::timeLine(const VideoSegment &segment)
{
    // Ticks over the time scale give seconds: startTicks 90500 with timeScale 1000 is 90.5
    // seconds.
    const double scale = static_cast<double>(segment.timeScale);
    const double start = static_cast<double>(segment.startTicks) / scale;
    const double end = static_cast<double>(segment.endTicks) / scale;
    return timeText(start) + u" → "_s + timeText(end);
}

// Each edit copies m_segment, changes one field, keeps the copy as m_segment and sends the whole
// segment to the model. A later edit in another field therefore builds on this one.
SegmentEditor::SegmentEditor(AppModel &model, const QString &assetID, const VideoSegment &segment, QWidget *parent)
    : QFrame(parent)
    , m_model(model)
    , m_assetID(assetID)
    , m_segment(segment)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(9);
    // The fields are created without a parent; adding them to this frame's layout reparents them.
    m_title = new QLineEdit(segment.title);
    m_title->setPlaceholderText(u"选段名称"_s);
    m_title->setFont(uiFont(11, QFont::Medium));
    layout->addWidget(m_title);
    m_time = makeLabel(timeLine(segment), uiFont(8, QFont::Normal, true), Theme::muted());
    layout->addWidget(m_time);
    auto *row = new QHBoxLayout;
    m_rating = new QComboBox;
    m_rating->setAccessibleName(u"星级"_s);
    m_rating->setFont(uiFont(11));
    // Item n holds the value n, so the index of an item equals its rating.
    for (int n = 0; n <= 5; ++n)
        m_rating->addItem(QString::number(n) + u" 星"_s, n);
    // An out-of-range rating is shown clamped: 7 shows "5 星" and −1 shows "0 星".
    m_rating->setCurrentIndex(static_cast<int>(std::clamp<qint64>(segment.rating, 0, 5)));
    row->addWidget(m_rating);
    row->addStretch(1);
    m_remove = new GlyphButton(u"minus.circle"_s, u"移除此虚拟选段，原视频不变"_s, 22);
    row->addWidget(m_remove);
    layout->addLayout(row);
    m_note = new QLineEdit(segment.note);
    m_note->setPlaceholderText(u"选段备注"_s);
    m_note->setFont(uiFont(10));
    layout->addWidget(m_note);

    // textEdited fires only for the user's typing, not for setText, so setSegment never writes
    // back through these handlers.
    connect(m_title, &QLineEdit::textEdited, this, [this](const QString &text) {
        VideoSegment copy = m_segment;
        copy.title = text;
        m_segment = copy;
        m_model.updateSegment(m_assetID, copy);
    });
    connect(m_note, &QLineEdit::textEdited, this, [this](const QString &text) {
        VideoSegment copy = m_segment;
        copy.note = text;
        m_segment = copy;
        m_model.updateSegment(m_assetID, copy);
    });
    // activated fires only for the user's choice, not for setCurrentIndex in setSegment.
    connect(m_rating, &QComboBox::activated, this, [this](int index) {
        VideoSegment copy = m_segment;
        copy.rating = m_rating->itemData(index).toLongLong();
        m_segment = copy;
        m_model.updateSegment(m_assetID, copy);
    });
    // The segment is removed by its id from this editor's asset; the editor itself is not touched
    // here.
    connect(m_remove, &QAbstractButton::clicked, this, [this] { m_model.removeSegment(m_assetID, m_segment.id); });
    // Escape and Return end the typing in the two single-line fields.
    m_title->installEventFilter(this);
    m_note->installEventFilter(this);
}

// Only key presses in the two fields go to leaveTextFieldOn; when it handles the key, returning
// true keeps the key from the field.
bool SegmentEditor::eventFilter(QObject *watched, QEvent *event)
{
    if ((watched == m_title || watched == m_note) && event->type() == QEvent::KeyPress
        && WorkbenchView::leaveTextFieldOn(static_cast<QWidget *>(watched), static_cast<QKeyEvent *>(event)))
        return true;
    return QFrame::eventFilter(watched, event);
}

void SegmentEditor::setSegment(const VideoSegment &segment)
{
    // m_segment is replaced first, so the next edit copies the new stored values.
    m_segment = segment;
    // Fields whose text already matches keep their cursor and selection.
    if (m_title->text() != segment.title)
        m_title->setText(segment.title);
    if (m_note->text() != segment.note)
        m_note->setText(segment.note);
    const int rating = static_cast<int>(std::clamp<qint64>(segment.rating, 0, 5));
    if (m_rating->currentIndex() != rating)
        m_rating->setCurrentIndex(rating);
    // The time label has no cursor to keep, so it is always rewritten.
    m_time->setText(timeLine(segment));
}

// Fills a rounded rectangle with the background colour and no outline; the base frame is not
// painted.
void SegmentEditor::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Theme::background());
    painter.drawRoundedRect(QRectF(rect()), 6, 6);
}

} // namespace Talvex
