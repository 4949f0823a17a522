#include "WorkbenchView.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QCheckBox>
#include <QCollator>
#include <QComboBox>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSlider>
#include <QStyledItemDelegate>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include "AppModel.h"
#include "BackgroundTask.h"
#include "MediaViews.h"
#include "NamingView.h"
#include "Theme.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{
namespace
{

QColor withAlpha(QColor color, qreal alpha)
{
    color.setAlphaF(alpha);
    return color;
}

void setTextColor(QWidget *widget, const QColor &color)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    palette.setColor(QPalette::ButtonText, color);
    widget->setPalette(palette);
}

QLabel *makeLabel(const QString &text, const QFont &font, const QColor &color, bool wrap = false)
{
    auto *label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    label->setWordWrap(wrap);
    setTextColor(label, color);
    return label;
}

QFrame *divider()
{
    auto *line = new QFrame;
    line->setFixedHeight(1);
    line->setAutoFillBackground(true);
    QPalette palette = line->palette();
    palette.setColor(QPalette::Window, Theme::line());
    line->setPalette(palette);
    return line;
}

QString fileName(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(u'/');
    return slash < 0 ? path : path.mid(slash + 1);
}

// hours:minutes:seconds.milliseconds; "--:--" for a time that is not finite or is negative.
QString clockText(double seconds)
{
    if (!std::isfinite(seconds) || seconds < 0)
        return u"--:--"_s;
    const auto milliseconds = static_cast<qint64>(std::floor(seconds * 1000.0 + 1e-6));
    const qint64 hours = milliseconds / 3'600'000;
    const qint64 minutes = milliseconds / 60'000 % 60;
    const qint64 secs = milliseconds / 1000 % 60;
    return QString::asprintf("%02lld:%02lld:%02lld.%03lld", hours, minutes, secs, milliseconds % 1000);
}

QStringList visibleLabelTexts(const QWidget *root)
{
    QStringList texts;
    for (const QWidget *child : root->findChildren<QWidget *>()) {
        if (!child->isVisibleTo(root))
            continue;
        if (const auto *label = qobject_cast<const QLabel *>(child); label && !label->text().isEmpty())
            texts << label->text();
        else if (const auto *button = qobject_cast<const QAbstractButton *>(child); button && !button->text().isEmpty())
            texts << button->text();
    }
    return texts;
}

// A colour label button: a 19-point circle, ringed when the label is the current asset's.
class ColorButton : public QAbstractButton
{
public:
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
        painter.drawEllipse(centre, 9.5, 9.5);
        if (isChecked()) {
            painter.setBrush(Qt::NoBrush);
            painter.setPen(QPen(Theme::text(), 1.5));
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
        if (toPlainText() == text)
            return;
        setPlainText(text);
        fit();
    }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QPlainTextEdit::resizeEvent(event);
        fit();
    }

private:
    void fit()
    {
        int lines = 0;
        for (QTextBlock block = document()->begin(); block.isValid(); block = block.next())
            lines += std::max(1, block.layout() ? block.layout()->lineCount() : 1);
        lines = std::clamp(lines, 1, m_maxLines);
        const int height = QFontMetrics(font()).lineSpacing() * lines + 2;
        if (this->height() != height)
            setFixedHeight(height);
    }

    int m_maxLines;
};

// A glyph drawn in a label-sized widget.
class GlyphLabel : public QWidget
{
public:
    GlyphLabel(const QString &symbol, int size, QColor (*color)())
        : m_symbol(symbol)
        , m_color(color)
    {
        setFixedSize(size, size);
    }
    void setSymbol(const QString &symbol)
    {
        if (symbol == m_symbol)
            return;
        m_symbol = symbol;
        update();
    }
    QString symbol() const { return m_symbol; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        drawGlyph(painter, QRectF(rect()), m_symbol, m_color());
    }

private:
    QString m_symbol;
    QColor (*m_color)();
};

// A bezel-less button showing a glyph in `muted`.
class GlyphButton : public QToolButton
{
public:
    GlyphButton(const QString &symbol, const QString &help, int side)
        : m_symbol(symbol)
    {
        setToolTip(help);
        setAccessibleName(help);
        setFixedSize(side, side);
        setAutoRaise(true);
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        const qreal side = std::min(width(), height()) * 0.62;
        const QRectF box(QPointF((width() - side) / 2, (height() - side) / 2), QSizeF(side, side));
        QColor color = Theme::muted();
        if (!isEnabled())
            color = withAlpha(color, 0.4);
        else if (isDown() || underMouse())
            color = Theme::text();
        drawGlyph(painter, box, m_symbol, color);
    }

private:
    QString m_symbol;
};

struct PathStroke {
    QPainter &painter;
    QRectF box;
    QPointF at(qreal x, qreal y) const { return box.topLeft() + QPointF(x * box.width() / 24, y * box.height() / 24); }
};

QPainterPath starPath(const QPointF &centre, qreal outer, qreal inner, int points)
{
    QPainterPath path;
    for (int i = 0; i < points * 2; ++i) {
        const qreal radius = i % 2 == 0 ? outer : inner;
        const qreal angle = -M_PI / 2 + i * M_PI / points;
        const QPointF point = centre + QPointF(std::cos(angle) * radius, std::sin(angle) * radius);
        if (i == 0)
            path.moveTo(point);
        else
            path.lineTo(point);
    }
    path.closeSubpath();
    return path;
}

QString formatValue(const QString &format, double value)
{
    // Numbers are shown in the C locale, never the user's.
    return QString::asprintf(format.toLatin1().constData(), value);
}

const std::array<QColor, 7> &standardColors()
{
    // The desktop's standard red, orange, yellow, green, blue, purple and gray.
    static const std::array<QColor, 7> colors { QColor(255, 59, 48), QColor(255, 149, 0), QColor(255, 204, 0),
        QColor(40, 205, 65), QColor(0, 122, 255), QColor(175, 82, 222), QColor(142, 142, 147) };
    return colors;
}

// Model operations that other work adds; called directly once the model has them.
template <typename M> void callCancelScreening(M &model)
{
    if constexpr (requires { model.cancelScreening(); })
        model.cancelScreening();
}
template <typename M> void callScreenPhotos(M &model)
{
    if constexpr (requires { model.screenPhotos(); })
        model.screenPhotos();
}
template <typename M> void callReturnToSimilarGroups(M &model)
{
    if constexpr (requires { model.returnToSimilarGroups(); })
        model.returnToSimilarGroups();
}
template <typename M> void callRequestTrash(M &model, const std::vector<Asset> &assets)
{
    if constexpr (requires { model.requestTrash(assets); })
        model.requestTrash(assets);
}
template <typename M> void callOrganize(M &model, const OrganizerPlan &plan)
{
    if constexpr (requires { model.organize(plan); })
        model.organize(plan);
}

} // namespace

// ---- Shared helpers -------------------------------------------------------------------------------------

QColor standardColor(StandardColor color) { return standardColors()[static_cast<std::size_t>(color)]; }

QColor labelColor(ColorLabel label)
{
    switch (label) {
    case ColorLabel::None:
        return withAlpha(Theme::muted(), 0.3);
    case ColorLabel::Red:
        return standardColor(StandardColor::Red);
    case ColorLabel::Orange:
        return standardColor(StandardColor::Orange);
    case ColorLabel::Yellow:
        return standardColor(StandardColor::Yellow);
    case ColorLabel::Green:
        return standardColor(StandardColor::Green);
    case ColorLabel::Blue:
        return standardColor(StandardColor::Blue);
    case ColorLabel::Purple:
        return standardColor(StandardColor::Purple);
    case ColorLabel::Gray:
        return standardColor(StandardColor::Gray);
    }
    return Theme::muted();
}

QFont uiFont(int pixels, QFont::Weight weight, bool monospaced)
{
    QFont font = monospaced ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : QApplication::font();
    font.setPixelSize(pixels);
    font.setWeight(weight);
    return font;
}

QString byteCountText(qint64 bytes)
{
    if (bytes < 1000)
        return QString::number(std::max<qint64>(bytes, 0)) + u" B"_s;
    static const std::array<std::pair<const char *, int>, 5> units { { { "KB", 0 }, { "MB", 1 }, { "GB", 2 },
        { "TB", 2 }, { "PB", 2 } } };
    double value = static_cast<double>(bytes);
    for (std::size_t i = 0; i < units.size(); ++i) {
        value /= 1000.0;
        const auto [unit, decimals] = units[i];
        const double rounded = std::round(value * std::pow(10.0, decimals)) / std::pow(10.0, decimals);
        if (rounded < 1000.0 || i + 1 == units.size()) {
            QString number = QString::number(rounded, 'f', decimals);
            if (number.contains(u'.')) {
                while (number.endsWith(u'0'))
                    number.chop(1);
                if (number.endsWith(u'.'))
                    number.chop(1);
            }
            return number + u' ' + QString::fromLatin1(unit);
        }
    }
    return {};
}

void drawGlyph(
    QPainter &painter, const QRectF &target, const QString &symbol, const QColor &color, const QColor &knockout)
{
    const qreal side = std::min(target.width(), target.height());
    const QRectF box(target.center() - QPointF(side / 2, side / 2), QSizeF(side, side));
    const PathStroke s { painter, box };
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(color, std::max<qreal>(1.0, side / 12));
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    const QRectF ring = box.adjusted(side / 12, side / 12, -side / 12, -side / 12);
    const auto check = [&] {
        QPainterPath path;
        path.moveTo(s.at(7.5, 12.5));
        path.lineTo(s.at(10.5, 15.5));
        path.lineTo(s.at(16.5, 8.5));
        painter.drawPath(path);
    };
    const auto cross = [&](qreal inset) {
        painter.drawLine(s.at(inset, inset), s.at(24 - inset, 24 - inset));
        painter.drawLine(s.at(24 - inset, inset), s.at(inset, 24 - inset));
    };
    if (symbol == u"circle"_s) {
        painter.drawEllipse(ring);
    } else if (symbol == u"checkmark.circle.fill"_s) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawEllipse(ring);
        pen.setColor(knockout);
        painter.setPen(pen);
        if (knockout.alpha() == 0)
            painter.setCompositionMode(QPainter::CompositionMode_Clear);
        check();
    } else if (symbol == u"checkmark.circle"_s) {
        painter.drawEllipse(ring);
        check();
    } else if (symbol == u"xmark.circle"_s) {
        painter.drawEllipse(ring);
        cross(8.5);
    } else if (symbol == u"xmark"_s) {
        cross(6);
    } else if (symbol == u"minus.circle"_s) {
        painter.drawEllipse(ring);
        painter.drawLine(s.at(7.5, 12), s.at(16.5, 12));
    } else if (symbol == u"questionmark.circle"_s) {
        painter.drawEllipse(ring);
        QFont font = uiFont(std::max(6, static_cast<int>(side * 0.6)), QFont::Bold);
        painter.setFont(font);
        painter.drawText(box, Qt::AlignCenter, u"?"_s);
    } else if (symbol == u"star.fill"_s) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawPath(starPath(box.center(), side / 2, side / 4.6, 5));
    } else if (symbol == u"flag.fill"_s) {
        painter.drawLine(s.at(6, 3), s.at(6, 21));
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        QPainterPath flag;
        flag.moveTo(s.at(6, 4));
        flag.cubicTo(s.at(10, 2), s.at(14, 7), s.at(19, 4.5));
        flag.lineTo(s.at(19, 13));
        flag.cubicTo(s.at(14, 15.5), s.at(10, 10.5), s.at(6, 12.5));
        flag.closeSubpath();
        painter.drawPath(flag);
    } else if (symbol == u"sparkles"_s) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawPath(starPath(s.at(10, 13), side * 0.36, side * 0.09, 4));
        painter.drawPath(starPath(s.at(18.5, 5.5), side * 0.18, side * 0.05, 4));
    } else if (symbol == u"viewfinder"_s) {
        const qreal a = 3, b = 9, c = 15, d = 21;
        for (const auto &[corner, h, v] :
            std::array<std::tuple<QPointF, QPointF, QPointF>, 4> { std::tuple { s.at(a, a), s.at(b, a), s.at(a, b) },
                std::tuple { s.at(d, a), s.at(c, a), s.at(d, b) }, std::tuple { s.at(a, d), s.at(b, d), s.at(a, c) },
                std::tuple { s.at(d, d), s.at(c, d), s.at(d, c) } }) {
            painter.drawLine(corner, h);
            painter.drawLine(corner, v);
        }
        painter.drawEllipse(s.at(12, 12), side / 10, side / 10);
    } else if (symbol == u"slider.horizontal.3"_s) {
        const std::array<std::pair<qreal, qreal>, 3> rows { { { 6, 15 }, { 12, 8 }, { 18, 13 } } };
        for (const auto &[y, knob] : rows) {
            painter.drawLine(s.at(3, y), s.at(21, y));
            painter.setBrush(color);
            painter.drawEllipse(s.at(knob, y), side / 11, side / 11);
            painter.setBrush(Qt::NoBrush);
        }
    } else {
        painter.restore();
        Theme::drawSymbol(painter, target, symbol, color);
        return;
    }
    painter.restore();
}

// ---- Note editor ----------------------------------------------------------------------------------------

NoteEditor::NoteEditor(AppModel &model, QWidget *parent)
    : QPlainTextEdit(parent)
    , m_model(model)
{
    setPlaceholderText(WorkbenchText::kNotePlaceholder);
    setFont(uiFont(11));
    setTabChangesFocus(true);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(this, &QPlainTextEdit::textChanged, this, &NoteEditor::textEdited);
    connect(
        document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this, &NoteEditor::fitHeight);
    fitHeight();
}

void NoteEditor::setAsset(const Asset &asset)
{
    const QString &stored = asset.annotation.note;
    const bool another = m_assetID != asset.id;
    const bool storedChanged = stored != m_storedNote;
    m_assetID = asset.id;
    m_storedNote = stored;
    // A new asset starts from its note; the same asset follows its stored note only when that note changed
    // by other means (undo, redo) — never while the user's own text is ahead of a refused save.
    if ((another || storedChanged) && toPlainText() != stored) {
        m_applying = true;
        setPlainText(stored);
        moveCursor(QTextCursor::End);
        m_applying = false;
    }
}

void NoteEditor::textEdited()
{
    if (m_applying || !m_assetID)
        return;
    // Text still being composed by an input method is not in the document, so it is never written.
    const QString text = toPlainText();
    if (text == m_storedNote)
        return;
    m_storedNote = text;
    m_model.annotate([text](Annotation &annotation) { annotation.note = text; });
}

void NoteEditor::resizeEvent(QResizeEvent *event)
{
    QPlainTextEdit::resizeEvent(event);
    fitHeight();
}

void NoteEditor::fitHeight()
{
    int lines = 0;
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next())
        lines += std::max(1, block.layout() ? block.layout()->lineCount() : 1);
    lines = std::clamp(lines, 3, 6);
    const QMargins margins = contentsMargins();
    const int height = QFontMetrics(font()).lineSpacing() * lines + static_cast<int>(document()->documentMargin() * 2)
        + margins.top() + margins.bottom() + 2;
    if (this->height() != height)
        setFixedHeight(height);
}

// ---- Segment editor -------------------------------------------------------------------------------------

QString SegmentEditor::timeLine(const VideoSegment &segment)
{
    const double scale = static_cast<double>(segment.timeScale);
    const double start = static_cast<double>(segment.startTicks) / scale;
    const double end = static_cast<double>(segment.endTicks) / scale;
    return clockText(start) + u" → "_s + clockText(end);
}

SegmentEditor::SegmentEditor(AppModel &model, const QString &assetID, const VideoSegment &segment, QWidget *parent)
    : QFrame(parent)
    , m_model(model)
    , m_assetID(assetID)
    , m_segment(segment)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(9);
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
    for (int n = 0; n <= 5; ++n)
        m_rating->addItem(QString::number(n) + u" 星"_s, n);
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
    connect(m_rating, &QComboBox::activated, this, [this](int index) {
        VideoSegment copy = m_segment;
        copy.rating = m_rating->itemData(index).toLongLong();
        m_segment = copy;
        m_model.updateSegment(m_assetID, copy);
    });
    connect(m_remove, &QAbstractButton::clicked, this, [this] { m_model.removeSegment(m_assetID, m_segment.id); });
}

void SegmentEditor::setSegment(const VideoSegment &segment)
{
    m_segment = segment;
    // Fields whose text already matches keep their cursor and selection.
    if (m_title->text() != segment.title)
        m_title->setText(segment.title);
    if (m_note->text() != segment.note)
        m_note->setText(segment.note);
    const int rating = static_cast<int>(std::clamp<qint64>(segment.rating, 0, 5));
    if (m_rating->currentIndex() != rating)
        m_rating->setCurrentIndex(rating);
    m_time->setText(timeLine(segment));
}

void SegmentEditor::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Theme::background());
    painter.drawRoundedRect(QRectF(rect()), 6, 6);
}

// ---- Inspector ------------------------------------------------------------------------------------------

const std::vector<std::pair<QString, QString>> &InspectorView::metadataRows()
{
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
    InfoRow row;
    row.row = new QWidget;
    auto *line = new QHBoxLayout(row.row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    row.label = makeLabel(label, uiFont(10), Theme::muted());
    row.label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    row.value = makeLabel(QString(), uiFont(10), Theme::text(), true);
    row.value->setAlignment(Qt::AlignRight | Qt::AlignTop);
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
    m_checkPool.setMaxThreadCount(2);
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto *content = new QWidget;
    content->setAutoFillBackground(true);
    QPalette palette = content->palette();
    palette.setColor(QPalette::Window, Theme::panel());
    content->setPalette(palette);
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
    colors->setSpacing(11 - 6);
    for (const ColorLabel label : allCases<ColorLabel>()) {
        auto *button = new ColorButton(label);
        connect(button, &QAbstractButton::clicked, this, [this, label] {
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
    m_checkTimeout->setInterval(kAvailabilityTimeoutMilliseconds);
    connect(m_checkTimeout, &QTimer::timeout, this, [this] {
        if (!m_answers.contains(m_checkedPath))
            m_availability->setText(WorkbenchText::kOffline),
                setTextColor(m_availability, standardColor(StandardColor::Orange));
    });

    for (const auto signal :
        { &AppModel::projectChanged, &AppModel::screeningHintsChanged, &AppModel::screeningDuplicateIDsChanged,
            &AppModel::screeningProjectIDChanged, &AppModel::finderShortcutColorsChanged })
        connect(&m_model, signal, this, &InspectorView::refresh);
    refresh();
}

std::vector<SegmentEditor *> InspectorView::segmentEditors() const
{
    std::vector<SegmentEditor *> editors;
    for (int i = 0; i < m_segmentLayout->count(); ++i)
        if (auto *editor = qobject_cast<SegmentEditor *>(m_segmentLayout->itemAt(i)->widget()))
            editors.push_back(editor);
    return editors;
}

QString InspectorView::availability() const { return m_availability->text(); }

void InspectorView::refresh()
{
    const std::optional<Asset> asset = m_model.selected();
    m_empty->setVisible(!asset);
    m_details->setVisible(asset.has_value());
    if (!asset)
        return;

    m_name->setText(fileName(asset->path));
    static_cast<WrappedText *>(m_path)->setText(asset->path);
    checkAvailability(asset->path);
    m_size.value->setText(byteCountText(asset->size));
    m_type.value->setText(QFileInfo(asset->path).suffix().toUpper());
    const auto &rows = metadataRows();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const QString value = asset->metadata.value(rows[i].first);
        m_metadata[i].row->setVisible(!value.isEmpty());
        if (!value.isEmpty())
            m_metadata[i].value->setText(value);
    }
    m_issue->setVisible(asset->issue.has_value());
    m_issue->setText(asset->issue.value_or(QString()));

    for (QAbstractButton *button : m_colorButtons) {
        const auto *colorButton = static_cast<ColorButton *>(button);
        button->setChecked(colorButton->label() == asset->annotation.color);
        // The model's hint names the colour with its shortcut; without a model hint the title alone.
        button->setToolTip(title(colorButton->label()));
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
    for (auto &[id, editor] : m_segments)
        delete editor;
    m_segments = std::move(kept);
    for (int position = 0; position < static_cast<int>(asset.segments.size()); ++position) {
        SegmentEditor *editor = m_segments.at(asset.segments[static_cast<std::size_t>(position)].id);
        if (m_segmentLayout->indexOf(editor) != position) {
            m_segmentLayout->removeWidget(editor);
            m_segmentLayout->insertWidget(position, editor);
        }
    }
}

void InspectorView::refreshFindings(const Asset &asset)
{
    const std::optional<Project> &project = m_model.project();
    const bool ours = project && m_model.screeningProjectID() == project->id;
    const auto hint = m_model.screeningHints().constFind(asset.id);
    const bool shown = ours && hint != m_model.screeningHints().constEnd();
    m_summary->setVisible(shown);
    m_duplicate->setVisible(shown && m_model.screeningDuplicateIDs().contains(asset.id));
    m_caution->setVisible(shown);
    m_noFindings->setVisible(!shown);
    if (shown)
        m_summary->setText(hint->summary());
}

void InspectorView::checkAvailability(const QString &path)
{
    if (path != m_checkedPath) {
        m_checkedPath = path;
        m_checkTimeout->stop();
    }
    showAvailability(path);
    ++m_checkGeneration;
    if (m_checkRunning) {
        // One check at a time: a volume that hangs holds one thread, not one per redraw.
        m_pendingCheck = path;
        return;
    }
    if (!m_answers.contains(path) && !m_checkTimeout->isActive())
        m_checkTimeout->start();
    m_checkRunning = true;
    QtConcurrent::run(&m_checkPool, [path] { return QFileInfo::exists(path); }).then(this, [this, path](bool exists) {
        m_checkRunning = false;
        m_answers.insert(path, exists);
        if (path == m_checkedPath) {
            m_checkTimeout->stop();
            showAvailability(path);
        }
        if (!m_pendingCheck.isEmpty()) {
            const QString next = std::exchange(m_pendingCheck, QString());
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
    m_availability->setText(*answer ? WorkbenchText::kLocalFile : WorkbenchText::kOffline);
    setTextColor(m_availability, *answer ? Theme::accent() : standardColor(StandardColor::Orange));
}

QStringList InspectorView::visibleTexts() const
{
    QStringList texts;
    const QWidget *content = widget();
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

// ---- Screening settings -----------------------------------------------------------------------------------

double ScreeningSettingsPanel::snapped(double value, double minimum, double maximum, double step)
{
    if (!std::isfinite(value))
        value = minimum;
    const double steps = std::round((std::clamp(value, minimum, maximum) - minimum) / step);
    // The step's own decimals: 0.05 → 2, 1 → 0; the value is then the double nearest that decimal text.
    int decimals = 0;
    while (
        decimals < 6 && std::abs(step * std::pow(10.0, decimals) - std::round(step * std::pow(10.0, decimals))) > 1e-9)
        ++decimals;
    const double scale = std::pow(10.0, decimals);
    const double result = std::round((minimum + steps * step) * scale) / scale;
    return std::clamp(result, minimum, maximum);
}

QLabel *ScreeningSettingsPanel::note(const QString &text)
{
    auto *label = makeLabel(text, uiFont(10), Theme::muted(), true);
    m_layout->addWidget(label);
    return label;
}

QCheckBox *ScreeningSettingsPanel::toggleRow(const QString &title, bool PhotoScreening::Settings::*field)
{
    auto *box = new QCheckBox(title);
    box->setFont(uiFont(12));
    connect(box, &QCheckBox::toggled, this, [this, field](bool on) {
        if (m_applying)
            return;
        PhotoScreening::Settings settings = m_model.screeningSettings();
        settings.*field = on;
        m_model.setScreeningSettings(settings);
    });
    m_layout->addWidget(box);
    m_toggles.emplace(title, std::pair { box, field });
    return box;
}

QWidget *ScreeningSettingsPanel::sliderRow(const QString &title, double PhotoScreening::Settings::*field,
    double minimum, double maximum, double step, const QString &format, double scale)
{
    SliderRow row { new QWidget, new QSlider(Qt::Horizontal), nullptr, field, minimum, maximum, step, format, scale };
    auto *layout = new QVBoxLayout(row.row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    auto *top = new QHBoxLayout;
    top->addWidget(makeLabel(title, uiFont(11), Theme::text()));
    top->addStretch(1);
    row.value = makeLabel(QString(), uiFont(11, QFont::Normal, true), Theme::muted());
    top->addWidget(row.value);
    layout->addLayout(top);
    row.slider->setRange(0, static_cast<int>(std::lround((maximum - minimum) / step)));
    row.slider->setSingleStep(1);
    row.slider->setPageStep(1);
    row.slider->setAccessibleName(title);
    QPalette palette = row.slider->palette();
    palette.setColor(QPalette::Highlight, Theme::accent());
    row.slider->setPalette(palette);
    layout->addWidget(row.slider);
    connect(row.slider, &QSlider::valueChanged, this, [this, title](int position) {
        if (m_applying)
            return;
        const SliderRow &entry = m_sliders.at(title);
        PhotoScreening::Settings settings = m_model.screeningSettings();
        settings.*entry.field
            = snapped(entry.minimum + position * entry.step, entry.minimum, entry.maximum, entry.step);
        if (settings == m_model.screeningSettings())
            return;
        m_model.setScreeningSettings(settings);
    });
    m_layout->addWidget(row.row);
    m_sliders.emplace(title, row);
    return row.row;
}

ScreeningSettingsPanel::ScreeningSettingsPanel(AppModel &model, QWidget *parent)
    : QScrollArea(parent)
    , m_model(model)
{
    setFixedSize(390, 610);
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_content = new QWidget;
    m_content->setAutoFillBackground(true);
    QPalette palette = m_content->palette();
    palette.setColor(QPalette::Window, Theme::panel());
    m_content->setPalette(palette);
    auto *outer = new QVBoxLayout(m_content);
    outer->setContentsMargins(20, 20, 20, 20);
    outer->setSpacing(16);
    m_layout = outer;

    auto *header = new QHBoxLayout;
    auto *titles = new QVBoxLayout;
    titles->setSpacing(4);
    titles->addWidget(new Eyebrow(u"SCREENING / PREFERENCES"_s));
    titles->addWidget(makeLabel(u"初筛设置"_s, uiFont(17, QFont::DemiBold), Theme::text()));
    header->addLayout(titles);
    header->addStretch(1);
    m_restore = new QPushButton(u"恢复默认"_s);
    m_restore->setAutoDefault(false);
    connect(
        m_restore, &QPushButton::clicked, this, [this] { m_model.setScreeningSettings(PhotoScreening::Settings {}); });
    header->addWidget(m_restore, 0, Qt::AlignTop);
    m_layout->addLayout(header);

    using S = PhotoScreening::Settings;
    note(u"调整后需重新初筛。阈值适用于本软件，不能与其他软件的数值直接比较。"_s);
    m_layout->addWidget(divider());
    toggleRow(u"曝光线索"_s, &S::exposure);
    m_dependent.emplace_back(
        sliderRow(u"高亮面积阈值"_s, &S::brightArea, 0.05, 0.8, 0.05, u"%.0f%%"_s, 100), &S::exposure);
    m_dependent.emplace_back(
        sliderRow(u"深暗面积阈值"_s, &S::darkArea, 0.05, 0.8, 0.05, u"%.0f%%"_s, 100), &S::exposure);
    m_dependent.emplace_back(note(u"面积阈值越低，提示越多。依据预览，不等同于 RAW 可恢复范围。"_s), &S::exposure);
    m_layout->addWidget(divider());
    toggleRow(u"模糊线索"_s, &S::blur);
    m_dependent.emplace_back(sliderRow(u"低细节阈值"_s, &S::blurThreshold, 2, 60, 1, u"%.0f"_s, 1), &S::blur);
    m_dependent.emplace_back(note(u"数值越高，提示越多；纯色、浅景深和低纹理画面容易误判。"_s), &S::blur);
    m_layout->addWidget(divider());
    toggleRow(u"闭眼线索"_s, &S::blink);
    m_dependent.emplace_back(sliderRow(u"眼部开合阈值"_s, &S::eyeThreshold, 0.05, 0.25, 0.01, u"%.2f"_s, 1), &S::blink);
    m_dependent.emplace_back(
        note(u"数值越高，提示越多。侧脸、小人脸和遮挡可能无法判断；尚需真实人像验证。"_s), &S::blink);
    m_layout->addWidget(divider());
    toggleRow(u"相似照片分组"_s, &S::duplicates);
    m_dependent.emplace_back(sliderRow(u"相似距离"_s, &S::duplicateDistance, 0, 8, 1, u"%.0f"_s, 1), &S::duplicates);
    m_dependent.emplace_back(note(u"数值越高，分组越宽松；相似不等于重复或废片。"_s), &S::duplicates);
    note(u"停用某项后，未命中其他线索的照片仍列入“未能分析”，不会当作完全正常。"_s);
    m_layout->addStretch(1);
    setWidget(m_content);

    connect(&m_model, &AppModel::screeningSettingsChanged, this, &ScreeningSettingsPanel::refresh);
    connect(&m_model, &AppModel::screeningBusyChanged, this, &ScreeningSettingsPanel::refresh);
    refresh();
}

void ScreeningSettingsPanel::refresh()
{
    // Showing the model's values must not write them back.
    m_applying = true;
    const PhotoScreening::Settings &settings = m_model.screeningSettings();
    for (auto &[title, entry] : m_toggles)
        entry.first->setChecked(settings.*entry.second);
    for (auto &[title, row] : m_sliders) {
        const double value = settings.*row.field;
        row.slider->setValue(
            static_cast<int>(std::lround((std::clamp(value, row.minimum, row.maximum) - row.minimum) / row.step)));
        row.value->setText(formatValue(row.format, value * row.scale));
    }
    for (const auto &[widget, field] : m_dependent)
        widget->setVisible(settings.*field);
    m_content->setEnabled(!m_model.screeningBusy());
    m_applying = false;
}

QSlider *ScreeningSettingsPanel::slider(const QString &title) const
{
    const auto found = m_sliders.find(title);
    return found == m_sliders.end() ? nullptr : found->second.slider;
}

QCheckBox *ScreeningSettingsPanel::toggle(const QString &title) const
{
    const auto found = m_toggles.find(title);
    return found == m_toggles.end() ? nullptr : found->second.first;
}

QLabel *ScreeningSettingsPanel::valueText(const QString &title) const
{
    const auto found = m_sliders.find(title);
    return found == m_sliders.end() ? nullptr : found->second.value;
}

// ---- Screening progress -----------------------------------------------------------------------------------

ScreeningProgressPanel::ScreeningProgressPanel(AppModel &model, QWidget *parent)
    : QWidget(parent)
    , m_model(model)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 17);
    layout->setSpacing(9);

    auto *header = new QHBoxLayout;
    header->setSpacing(8);
    m_symbol = new QLabel;
    auto *glyph = new GlyphLabel(u"viewfinder"_s, 18, &Theme::accent);
    header->addWidget(glyph);
    m_symbol->setVisible(false);
    m_symbol->setProperty("glyph", QVariant::fromValue(static_cast<void *>(glyph)));
    m_title = makeLabel(QString(), uiFont(12, QFont::DemiBold), Theme::text());
    header->addWidget(m_title);
    header->addStretch(1);
    m_cancel = new QPushButton(u"取消"_s);
    m_cancel->setFont(uiFont(10));
    m_cancel->setAutoDefault(false);
    connect(m_cancel, &QPushButton::clicked, this, [this] { callCancelScreening(m_model); });
    header->addWidget(m_cancel);
    m_close = new SmallIconButton(u"xmark"_s, u"关闭初筛进度"_s, [this] { m_model.setShowScreeningProgress(false); });
    header->addWidget(m_close);
    layout->addLayout(header);

    m_status = makeLabel(QString(), uiFont(10), Theme::muted(), true);
    m_status->setMaximumHeight(QFontMetrics(m_status->font()).lineSpacing() * 2 + 2);
    layout->addWidget(m_status);

    m_counts = new QWidget;
    auto *counts = new QVBoxLayout(m_counts);
    counts->setContentsMargins(0, 0, 0, 0);
    counts->setSpacing(9);
    auto *countRow = new QHBoxLayout;
    m_done = makeLabel(QString(), uiFont(11, QFont::Medium, true), Theme::text());
    m_elapsed = makeLabel(QString(), uiFont(10), Theme::muted());
    countRow->addWidget(m_done);
    countRow->addStretch(1);
    countRow->addWidget(m_elapsed);
    counts->addLayout(countRow);
    m_bar = new QProgressBar;
    m_bar->setTextVisible(false);
    m_bar->setFixedHeight(6);
    QPalette barPalette = m_bar->palette();
    barPalette.setColor(QPalette::Highlight, Theme::accent());
    m_bar->setPalette(barPalette);
    counts->addWidget(m_bar);
    auto *rateRow = new QHBoxLayout;
    m_rate = makeLabel(QString(), uiFont(10), Theme::muted());
    m_remaining = makeLabel(QString(), uiFont(10), Theme::muted());
    rateRow->addWidget(m_rate);
    rateRow->addStretch(1);
    rateRow->addWidget(m_remaining);
    counts->addLayout(rateRow);
    auto *grid = new QGridLayout;
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(6);
    for (int i = 0; i < 6; ++i) {
        if (i == 4) {
            m_duplicates = new QPushButton;
            m_duplicates->setFlat(true);
            m_duplicates->setFont(uiFont(10));
            m_duplicates->setToolTip(u"查看按组折叠的相似照片"_s);
            m_duplicates->setStyleSheet(u"QPushButton { text-align: left; padding: 0; border: none; }"_s);
            m_duplicates->setAutoDefault(false);
            setTextColor(m_duplicates, Theme::muted());
            connect(m_duplicates, &QPushButton::clicked, this, [this] {
                m_model.setActiveGroupID(std::nullopt);
                m_model.setScreeningFilter(WorkbenchText::kDuplicates);
                m_model.setSelectedIDs({});
            });
            grid->addWidget(m_duplicates, i / 2, i % 2, Qt::AlignLeft);
            m_cues.push_back(nullptr);
            continue;
        }
        QLabel *cue = makeLabel(QString(), uiFont(10), Theme::muted());
        grid->addWidget(cue, i / 2, i % 2, Qt::AlignLeft);
        m_cues.push_back(cue);
    }
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    counts->addLayout(grid);
    layout->addWidget(m_counts);

    m_waiting = new QProgressBar;
    m_waiting->setRange(0, 0);
    m_waiting->setTextVisible(false);
    m_waiting->setFixedSize(60, 6);
    layout->addWidget(m_waiting);

    for (const auto signal : { &AppModel::screeningBusyChanged, &AppModel::screeningStatusChanged,
             &AppModel::screeningProgressChanged, &AppModel::screeningElapsedChanged,
             &AppModel::screeningSettingsChanged, &AppModel::screeningUsedSettingsChanged,
             &AppModel::screeningDuplicateIDsChanged, &AppModel::screeningProjectIDChanged, &AppModel::projectChanged })
        connect(&m_model, signal, this, &ScreeningProgressPanel::refresh);
    refresh();
}

void ScreeningProgressPanel::refresh()
{
    const bool busy = m_model.screeningBusy();
    static_cast<GlyphLabel *>(m_symbol->property("glyph").value<void *>())
        ->setSymbol(busy ? u"viewfinder"_s : u"checkmark.circle"_s);
    m_title->setText(busy ? u"本地初筛进行中"_s : u"本地初筛"_s);
    m_cancel->setVisible(busy);
    m_cancel->setEnabled(!m_model.screeningStatus().startsWith(u"正在停止"_s));
    m_close->setVisible(!busy);
    m_status->setText(m_model.screeningStatus());

    const std::optional<PhotoScreening::Progress> &progress = m_model.screeningProgress();
    const bool counted = progress && progress->total > 0;
    m_counts->setVisible(counted);
    m_waiting->setVisible(!counted && busy);
    if (!counted)
        return;

    const double elapsed = m_model.screeningElapsed();
    m_done->setText(QString::number(progress->completed) + u" / "_s + QString::number(progress->total));
    m_elapsed->setText(QString::asprintf("%.1f", elapsed) + u" 秒"_s);
    m_bar->setRange(0, static_cast<int>(std::min<qint64>(progress->total, INT_MAX)));
    m_bar->setValue(static_cast<int>(std::clamp<qint64>(progress->completed, 0, progress->total)));
    m_rate->setText(elapsed > 0.3
            ? QString::asprintf("%.1f", static_cast<double>(progress->completed) / elapsed) + u" 张 / 秒"_s
            : QString());
    if (busy && progress->completed > 2 && progress->completed < progress->total) {
        const auto left = static_cast<qint64>(elapsed * static_cast<double>(progress->total - progress->completed)
            / static_cast<double>(progress->completed));
        m_remaining->setText(u"约剩 "_s + QString::number(left) + u" 秒"_s);
    } else {
        m_remaining->setText(QString());
    }

    // During a run the cells follow the settings the run started with; afterwards those of the run shown.
    const PhotoScreening::Settings &settings = busy ? m_model.screeningSettings() : m_model.screeningUsedSettings();
    const auto cell = [](const QString &label, bool on, qint64 value) {
        return label + u"  "_s + (on ? QString::number(value) : u"—"_s);
    };
    m_cues[0]->setText(cell(u"过曝"_s, settings.exposure, progress->bright));
    m_cues[1]->setText(cell(u"欠曝"_s, settings.exposure, progress->dark));
    m_cues[2]->setText(cell(u"模糊"_s, settings.blur, progress->blur));
    m_cues[3]->setText(cell(u"闭眼"_s, settings.blink, progress->blink));
    m_cues[5]->setText(cell(u"解码失败"_s, true, progress->failed));
    const QString duplicates = busy ? u"整理中"_s
        : settings.duplicates       ? QString::number(m_model.screeningDuplicateIDs().size())
                                    : u"—"_s;
    m_duplicates->setText(u"重复  "_s + duplicates);
    const std::optional<QString> openID
        = m_model.project() ? std::optional<QString>(m_model.project()->id) : std::nullopt;
    m_duplicates->setEnabled(!busy && settings.duplicates && m_model.screeningProjectID() == openID);
}

QStringList ScreeningProgressPanel::visibleTexts() const { return visibleLabelTexts(this); }

void ScreeningProgressPanel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), withAlpha(Theme::sidebar(), 0.65));
    painter.fillRect(QRect(0, height() - 1, width(), 1), Theme::line());
}

// ---- Screening controls -----------------------------------------------------------------------------------

const QStringList &ScreeningControlsPanel::cueFilters()
{
    static const QStringList filters { u"全部"_s, u"正常"_s, u"过曝"_s, u"欠曝"_s, u"模糊"_s, u"闭眼"_s, u"重复"_s,
        u"未能分析"_s };
    return filters;
}

ScreeningControlsPanel::ScreeningControlsPanel(AppModel &model, QWidget *parent)
    : QWidget(parent)
    , m_model(model)
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 10, 12, 11);
    layout->setSpacing(6);
    layout->addStretch(1);
    m_picker = new QComboBox;
    m_picker->setFont(uiFont(10));
    m_picker->setFixedWidth(116);
    m_picker->setAccessibleName(u"初筛分类"_s);
    m_picker->setToolTip(u"按初筛线索分类；各类可重叠，正常表示未发现线索，不保证没有问题"_s);
    for (const QString &filter : cueFilters())
        m_picker->addItem(filter == ModelText::kScreeningAll ? u"初筛："_s + filter : filter, filter);
    connect(m_picker, &QComboBox::activated, this,
        [this](int index) { m_model.setScreeningFilter(m_picker->itemData(index).toString()); });
    layout->addWidget(m_picker);
    m_settings = new GlyphButton(u"slider.horizontal.3"_s, u"初筛检测设置"_s, 24);
    connect(m_settings, &QToolButton::clicked, this, [this] { setShowSettings(!showSettings()); });
    layout->addWidget(m_settings);
    m_start = new QPushButton;
    m_start->setFont(uiFont(10));
    m_start->setAutoDefault(false);
    m_start->setToolTip(u"基于照片预览生成问题分类和相似候选，不更改照片或标注"_s);
    connect(m_start, &QPushButton::clicked, this, [this] { callScreenPhotos(m_model); });
    layout->addWidget(m_start);

    for (const auto signal : { &AppModel::screeningFilterChanged, &AppModel::screeningProjectIDChanged,
             &AppModel::screeningBusyChanged, &AppModel::projectChanged })
        connect(&m_model, signal, this, &ScreeningControlsPanel::refresh);
    refresh();
}

void ScreeningControlsPanel::setShowSettings(bool show)
{
    if (show == showSettings())
        return;
    if (!show) {
        m_popover->close();
        return;
    }
    // A popup beside the button, on the side towards the window's centre, with no arrow.
    auto *popover = new QFrame(this, Qt::Popup);
    popover->setAttribute(Qt::WA_DeleteOnClose);
    popover->setFrameShape(QFrame::StyledPanel);
    auto *layout = new QVBoxLayout(popover);
    layout->setContentsMargins(1, 1, 1, 1);
    layout->addWidget(new ScreeningSettingsPanel(m_model, popover));
    popover->adjustSize();
    const QPoint anchor = m_settings->mapToGlobal(QPoint(0, 0));
    QPoint position(anchor.x() - popover->width() - 6, anchor.y());
    if (const QScreen *screen = m_settings->screen()) {
        const QRect available = screen->availableGeometry();
        if (position.x() < available.left())
            position.setX(anchor.x() + m_settings->width() + 6);
        position.setY(std::clamp(
            position.y(), available.top(), std::max(available.top(), available.bottom() - popover->height())));
    }
    popover->move(position);
    m_popover = popover;
    connect(popover, &QObject::destroyed, this, [this] { refresh(); });
    popover->show();
}

void ScreeningControlsPanel::refresh()
{
    const std::optional<Project> &project = m_model.project();
    const int index = static_cast<int>(cueFilters().indexOf(m_model.screeningFilter()));
    if (index >= 0 && m_picker->currentIndex() != index)
        m_picker->setCurrentIndex(index);
    m_picker->setEnabled(project && m_model.screeningProjectID() == project->id);
    const bool busy = m_model.screeningBusy();
    m_settings->setEnabled(!busy);
    m_start->setText(busy ? u"初筛中…"_s : u"本地初筛"_s);
    m_start->setEnabled(!busy && !m_model.assets().empty());
}

void ScreeningControlsPanel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), withAlpha(Theme::sidebar(), 0.35));
    painter.fillRect(QRect(0, height() - 1, width(), 1), Theme::line());
}

// ---- Filmstrip --------------------------------------------------------------------------------------------

std::vector<SimilarStack> collapsedSimilarGroups(
    const std::vector<Asset> &visible, const std::vector<PhotoGroup> &groups)
{
    QHash<QString, const Asset *> index;
    index.reserve(static_cast<qsizetype>(visible.size()));
    for (const Asset &asset : visible)
        index.insert(asset.id, &asset);
    std::vector<SimilarStack> stacks;
    for (const PhotoGroup &group : groups) {
        if (group.kind != PhotoGroupKind::Similar)
            continue;
        const Asset *cover = nullptr;
        qint64 count = 0;
        for (const QString &id : group.assetIDs) {
            const auto found = index.constFind(id);
            if (found == index.constEnd())
                continue;
            if (!cover)
                cover = *found;
            ++count;
        }
        if (cover)
            stacks.push_back({ group, *cover, count });
    }
    QCollator collator;
    collator.setNumericMode(true);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(stacks.begin(), stacks.end(), [&collator](const SimilarStack &a, const SimilarStack &b) {
        return collator.compare(a.cover.path, b.cover.path) < 0;
    });
    return stacks;
}

FilmstripModel::FilmstripModel(QObject *parent)
    : QAbstractListModel(parent)
{
}

int FilmstripModel::rowCount(const QModelIndex &parent) const
{
    if (parent.isValid())
        return 0;
    return static_cast<int>(m_stackMode ? m_stacks.size() : m_assets.size());
}

QVariant FilmstripModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const auto row = static_cast<std::size_t>(index.row());
    if (role == Qt::DisplayRole)
        return m_stackMode ? m_stacks[row].cover.filename() : m_assets[row].filename();
    if (role == Qt::ToolTipRole)
        return m_stackMode ? u"展开这组相似照片；封面仅用于展示，不代表推荐"_s : u"双击照片全屏预览"_s;
    if (role == Qt::AccessibleTextRole && m_stackMode)
        return u"相似组，%1 张：%2"_s.arg(m_stacks[row].visibleCount).arg(m_stacks[row].cover.filename());
    return {};
}

void FilmstripModel::reindex()
{
    m_rows.clear();
    if (m_stackMode) {
        for (std::size_t i = 0; i < m_stacks.size(); ++i)
            m_rows.insert(m_stacks[i].group.id, static_cast<int>(i));
    } else {
        m_rows.reserve(static_cast<qsizetype>(m_assets.size()));
        for (std::size_t i = 0; i < m_assets.size(); ++i)
            m_rows.insert(m_assets[i].id, static_cast<int>(i));
    }
}

void FilmstripModel::setAssets(std::vector<Asset> assets)
{
    const bool sameIDs = !m_stackMode && assets.size() == m_assets.size()
        && std::equal(assets.begin(), assets.end(), m_assets.begin(),
            [](const Asset &a, const Asset &b) { return a.id == b.id; });
    if (sameIDs) {
        for (std::size_t i = 0; i < assets.size(); ++i) {
            if (assets[i] == m_assets[i])
                continue;
            m_assets[i] = std::move(assets[i]);
            ++m_rowUpdates;
            const QModelIndex changed = index(static_cast<int>(i));
            Q_EMIT dataChanged(changed, changed);
        }
        return;
    }
    beginResetModel();
    m_stackMode = false;
    m_assets = std::move(assets);
    m_stacks.clear();
    reindex();
    ++m_resets;
    endResetModel();
}

void FilmstripModel::setStacks(std::vector<SimilarStack> stacks)
{
    const bool same = m_stackMode && stacks.size() == m_stacks.size()
        && std::equal(stacks.begin(), stacks.end(), m_stacks.begin(), [](const SimilarStack &a, const SimilarStack &b) {
               return a.group == b.group && a.cover == b.cover && a.visibleCount == b.visibleCount;
           });
    if (same)
        return;
    beginResetModel();
    m_stackMode = true;
    m_stacks = std::move(stacks);
    m_assets.clear();
    reindex();
    ++m_resets;
    endResetModel();
}

int FilmstripModel::rowOf(const QString &id) const { return m_rows.value(id, -1); }

namespace
{

// Paints the strip's cells from the model's state: current and selected outlines, marks, badge, stars, dot.
class FilmstripDelegateImpl : public QStyledItemDelegate
{
public:
    explicit FilmstripDelegateImpl(Filmstrip &strip)
        : QStyledItemDelegate(&strip)
        , m_strip(strip)
    {
    }

    QSize sizeHint(const QStyleOptionViewItem &, const QModelIndex &index) const override
    {
        const auto *model = static_cast<const FilmstripModel *>(index.model());
        const QSize cell = model->stackMode() ? Filmstrip::kStackCell : Filmstrip::kAssetCell;
        return { cell.width() + Filmstrip::kCellSpacing, 120 };
    }

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const auto *model = static_cast<const FilmstripModel *>(index.model());
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        if (model->stackMode())
            paintStack(*painter, option.rect, model->stacks()[static_cast<std::size_t>(index.row())]);
        else
            paintAsset(*painter, option.rect, model->assets()[static_cast<std::size_t>(index.row())]);
        painter->restore();
    }

private:
    static QRectF cellBox(const QRect &rect, QSize cell)
    {
        return { QPointF(rect.left(), rect.top() + (rect.height() - cell.height()) / 2.0), QSizeF(cell) };
    }

    void paintThumb(QPainter &painter, const QRectF &thumb, const Asset &asset) const
    {
        ThumbnailState *state = m_strip.thumbnails().request(asset);
        QPainterPath clip;
        clip.addRoundedRect(thumb, 4, 4);
        painter.save();
        painter.setClipPath(clip);
        paintThumbnail(painter, thumb, *state, asset.kind);
        painter.restore();
    }

    void paintAsset(QPainter &painter, const QRect &rect, const Asset &asset) const
    {
        const QRectF cell = cellBox(rect, Filmstrip::kAssetCell);
        const bool current = asset.id == m_strip.currentID();
        const bool selected = m_strip.selectedIDs().contains(asset.id);
        const QRectF shape = cell.adjusted(0.5, 0.5, -0.5, -0.5);
        painter.setPen(Qt::NoPen);
        painter.setBrush(selected || current ? withAlpha(Theme::accent(), 0.1) : Theme::panel());
        painter.drawRoundedRect(shape, 6, 6);

        const QRectF thumb(cell.left() + 5, cell.top() + 5, 104, 72);
        paintThumb(painter, thumb, asset);
        static const std::array<const char16_t *, 5> badges { nullptr, u"checkmark.circle", u"flag.fill",
            u"questionmark.circle", u"xmark.circle" };
        if (const char16_t *badge = badges[static_cast<std::size_t>(asset.annotation.status)]) {
            const QRectF disc(thumb.right() - 4 - 18, thumb.top() + 4, 18, 18);
            painter.setPen(Qt::NoPen);
            painter.setBrush(withAlpha(Theme::panel(), 0.9));
            painter.drawEllipse(disc);
            drawGlyph(painter, disc.adjusted(4, 4, -4, -4), QString::fromUtf16(badge), Theme::text());
        }
        painter.setFont(uiFont(9));
        painter.setPen(Theme::text());
        const QRectF name(cell.left() + 5, thumb.bottom() + 5, 104, 12);
        painter.drawText(name, Qt::AlignLeft | Qt::AlignVCenter,
            QFontMetricsF(painter.font()).elidedText(asset.filename(), Qt::ElideRight, name.width()));
        const qreal rowTop = name.bottom() + 5;
        for (qint64 star = 0; star < std::clamp<qint64>(asset.annotation.rating, 0, 5); ++star)
            drawGlyph(painter, QRectF(cell.left() + 5 + star * 9, rowTop, 7, 8), u"star.fill"_s, Theme::text());
        painter.setPen(Qt::NoPen);
        painter.setBrush(labelColor(asset.annotation.color));
        painter.drawEllipse(QRectF(cell.left() + 5 + 104 - 6, rowTop + 1, 6, 6));

        painter.setBrush(Qt::NoBrush);
        if (current)
            painter.setPen(QPen(Theme::accent(), 2));
        else if (selected)
            painter.setPen(QPen(withAlpha(Theme::accent(), 0.5), 1));
        else
            painter.setPen(QPen(Theme::line(), 1));
        painter.drawRoundedRect(current ? cell.adjusted(1, 1, -1, -1) : shape, 6, 6);

        if (m_strip.marksShown()) {
            const QRectF disc(cell.left() + 8, cell.top() + 8, 19, 19);
            painter.setPen(Qt::NoPen);
            painter.setBrush(selected ? Theme::accent() : Theme::panel());
            painter.drawEllipse(disc);
            drawGlyph(painter, disc.adjusted(2, 2, -2, -2), selected ? u"checkmark.circle.fill"_s : u"circle"_s,
                selected ? Theme::onAccent() : Theme::text(), Theme::accent());
        }
    }

    void paintStack(QPainter &painter, const QRect &rect, const SimilarStack &stack) const
    {
        const QRectF cell = cellBox(rect, Filmstrip::kStackCell);
        painter.setPen(QPen(Theme::line(), 1));
        painter.setBrush(Theme::panel());
        painter.drawRoundedRect(cell.adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
        const QRectF area(cell.left() + 5, cell.top() + 5, 110, 76);
        const QRectF thumb(area.right() - 104, area.top(), 104, 72);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Theme::raised());
        painter.drawRoundedRect(thumb.translated(5, -4).intersected(area.adjusted(0, -4, 5, 0)), 5, 5);
        paintThumb(painter, thumb, stack.cover);
        const QString badge = QString::number(stack.visibleCount) + u" 张"_s;
        painter.setFont(uiFont(10, QFont::DemiBold));
        const QFontMetricsF metrics(painter.font());
        const QRectF capsule(thumb.right() - 4 - metrics.horizontalAdvance(badge) - 12, thumb.top() + 4,
            metrics.horizontalAdvance(badge) + 12, metrics.height() + 6);
        painter.setBrush(QColor(0, 0, 0, 184));
        painter.drawRoundedRect(capsule, capsule.height() / 2, capsule.height() / 2);
        painter.setPen(Qt::white);
        painter.drawText(capsule, Qt::AlignCenter, badge);
        painter.setFont(uiFont(9));
        painter.setPen(Theme::text());
        const QRectF name(cell.left() + 5, area.bottom() + 4, 104, 12);
        painter.drawText(name, Qt::AlignLeft | Qt::AlignVCenter,
            QFontMetricsF(painter.font()).elidedText(stack.cover.filename(), Qt::ElideRight, name.width()));
    }

    Filmstrip &m_strip;
};

// The strip's list: clicks carry the event's modifiers; double clicks and context menus go to the filmstrip.
class StripView : public QListView
{
public:
    std::function<void(int, Qt::KeyboardModifiers)> onClick;
    std::function<void(int)> onDoubleClick;
    std::function<void(int, QPoint)> onContextMenu;

    void setMargins(const QMargins &margins) { setViewportMargins(margins); }

protected:
    void mousePressEvent(QMouseEvent *event) override
    {
        const QModelIndex index = indexAt(event->position().toPoint());
        if (event->button() == Qt::LeftButton && index.isValid() && onClick)
            onClick(index.row(), event->modifiers());
        event->accept();
    }
    void mouseDoubleClickEvent(QMouseEvent *event) override
    {
        const QModelIndex index = indexAt(event->position().toPoint());
        if (event->button() == Qt::LeftButton && index.isValid() && onDoubleClick)
            onDoubleClick(index.row());
        event->accept();
    }
    void mouseMoveEvent(QMouseEvent *event) override { event->accept(); }
    void mouseReleaseEvent(QMouseEvent *event) override { event->accept(); }
    void contextMenuEvent(QContextMenuEvent *event) override
    {
        const QModelIndex index = indexAt(event->pos());
        if (index.isValid() && onContextMenu)
            onContextMenu(index.row(), event->globalPos());
        event->accept();
    }
};

} // namespace

Filmstrip::Filmstrip(AppModel &model, ThumbnailStore &thumbnails, QWidget *parent)
    : QWidget(parent)
    , m_model(model)
    , m_thumbnails(thumbnails)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(divider());

    auto *header = new QHBoxLayout;
    header->setContentsMargins(16, 8, 16, 8);
    header->setSpacing(12);
    const QFont small = uiFont(9);
    const auto headerButton = [&small](const QString &text) {
        auto *button = new QPushButton(text);
        button->setFont(small);
        button->setAutoDefault(false);
        button->setFocusPolicy(Qt::NoFocus);
        return button;
    };
    m_stackCount = makeLabel(QString(), small, Theme::muted());
    m_stackHint = makeLabel(u"点击展开同场景照片"_s, small, Theme::muted());
    m_back = headerButton(u"返回重复组"_s);
    connect(m_back, &QPushButton::clicked, this, [this] { callReturnToSimilarGroups(m_model); });
    m_count = makeLabel(QString(), small, Theme::muted());
    // Digits of equal width, so the count does not make the header jump.
    m_selected = makeLabel(QString(), uiFont(9, QFont::Normal, true), Theme::muted());
    m_multi = new QCheckBox(u"多选"_s);
    m_multi->setFont(small);
    m_multi->setFocusPolicy(Qt::NoFocus);
    connect(m_multi, &QCheckBox::toggled, this, &Filmstrip::setMultipleSelection);
    m_selectAll = headerButton(u"全选"_s);
    connect(m_selectAll, &QPushButton::clicked, this, [this] { m_model.selectAllVisible(); });
    m_clear = headerButton(u"取消选择"_s);
    connect(m_clear, &QPushButton::clicked, this, [this] { m_model.setSelectedIDs({}); });
    m_preparingIndicator = new QProgressBar;
    m_preparingIndicator->setRange(0, 0);
    m_preparingIndicator->setTextVisible(false);
    m_preparingIndicator->setFixedSize(40, 6);
    m_preparingText = makeLabel(WorkbenchText::kPreparing, small, Theme::muted());
    m_hint = makeLabel(WorkbenchText::kFilmstripHint, small, Theme::muted());
    for (QWidget *widget : std::initializer_list<QWidget *> { m_stackCount, m_stackHint, m_back, m_count, m_selected,
             m_multi, m_selectAll, m_clear, m_preparingIndicator, m_preparingText })
        header->addWidget(widget);
    header->addStretch(1);
    header->addWidget(m_hint);
    layout->addLayout(header);

    m_listModel = new FilmstripModel(this);
    auto *strip = new StripView;
    m_strip = strip;
    strip->setModel(m_listModel);
    strip->setItemDelegate(new FilmstripDelegateImpl(*this));
    strip->setFlow(QListView::LeftToRight);
    strip->setWrapping(false);
    strip->setUniformItemSizes(true);
    strip->setLayoutMode(QListView::SinglePass);
    strip->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    strip->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    strip->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    strip->setSelectionMode(QAbstractItemView::NoSelection);
    strip->setFocusPolicy(Qt::NoFocus);
    strip->setFrameShape(QFrame::NoFrame);
    strip->setFixedHeight(kStripHeight);
    strip->setMargins(QMargins(15, 0, 15 - kCellSpacing, 12));
    strip->setAutoFillBackground(false);
    strip->viewport()->setAutoFillBackground(false);
    strip->onClick = [this](int row, Qt::KeyboardModifiers modifiers) { clicked(row, modifiers); };
    strip->onDoubleClick = [this](int row) { doubleClicked(row); };
    strip->onContextMenu = [this](int row, QPoint position) { showContextMenu(row, position); };
    layout->addWidget(strip);
    m_scroll = new QPropertyAnimation(strip->horizontalScrollBar(), "value", this);
    m_scroll->setDuration(250);
    m_scroll->setEasingCurve(QEasingCurve::InOutQuad);

    connect(&m_thumbnails, &ThumbnailStore::changed, this, [this](const QString &assetID) {
        if (m_listModel->stackMode()) {
            m_strip->viewport()->update();
            return;
        }
        const int row = m_listModel->rowOf(assetID);
        if (row >= 0)
            m_strip->update(m_listModel->index(row));
    });
    for (const auto signal :
        { &AppModel::projectChanged, &AppModel::kindChanged, &AppModel::statusChanged, &AppModel::minimumRatingChanged,
            &AppModel::searchChanged, &AppModel::sortChanged, &AppModel::sourceFilterChanged,
            &AppModel::screeningFilterChanged, &AppModel::activeGroupIDChanged, &AppModel::screeningHintsChanged,
            &AppModel::screeningDuplicateIDsChanged, &AppModel::screeningProjectIDChanged })
        connect(&m_model, signal, this, &Filmstrip::scheduleRefresh);
    connect(&m_model, &AppModel::selectedIDsChanged, this, [this] {
        refreshHeader();
        m_strip->viewport()->update();
    });
    connect(&m_model, &AppModel::busyChanged, this, &Filmstrip::refreshHeader);
    refresh();
}

QString Filmstrip::currentID() const
{
    const std::optional<Project> &project = m_model.project();
    return project ? project->selectedID.value_or(QString()) : QString();
}

const QSet<QString> &Filmstrip::selectedIDs() const { return m_model.selectedIDs(); }

bool Filmstrip::marksShown() const { return m_multipleSelection || m_model.selectedIDs().size() >= 2; }

void Filmstrip::setMultipleSelection(bool on)
{
    if (m_multi->isChecked() != on)
        m_multi->setChecked(on);
    if (m_multipleSelection == on)
        return;
    m_multipleSelection = on;
    m_strip->viewport()->update();
    Q_EMIT multipleSelectionChanged(on);
}

void Filmstrip::setPreparingOperation(bool on)
{
    if (m_preparing == on)
        return;
    m_preparing = on;
    refreshHeader();
}

void Filmstrip::scheduleRefresh()
{
    if (m_refreshQueued)
        return;
    m_refreshQueued = true;
    QTimer::singleShot(0, this, &Filmstrip::refresh);
}

void Filmstrip::refresh()
{
    m_refreshQueued = false;
    const bool stacks = m_model.screeningFilter() == WorkbenchText::kDuplicates && !m_model.activeGroupID();
    if (stacks)
        m_listModel->setStacks(collapsedSimilarGroups(m_model.filtered(), m_model.photoGroups()));
    else
        m_listModel->setAssets(m_model.filtered());
    refreshHeader();
    m_strip->viewport()->update();

    // Follow the current asset when it changes to another one (not when the strip first shows).
    const std::optional<QString> selectedID = m_model.project() ? m_model.project()->selectedID : std::nullopt;
    if (!m_seenFirst) {
        m_seenFirst = true;
        m_lastSelectedID = selectedID;
        return;
    }
    if (selectedID != m_lastSelectedID) {
        m_lastSelectedID = selectedID;
        if (selectedID)
            followCurrent(*selectedID);
    }
}

void Filmstrip::followCurrent(const QString &id)
{
    if (m_listModel->stackMode())
        return;
    const int row = m_listModel->rowOf(id);
    if (row < 0)
        return;
    QScrollBar *bar = m_strip->horizontalScrollBar();
    const QRect rect = m_strip->visualRect(m_listModel->index(row));
    const int target = std::clamp(
        bar->value() + rect.center().x() - m_strip->viewport()->width() / 2, bar->minimum(), bar->maximum());
    m_scroll->stop();
    m_scroll->setStartValue(bar->value());
    m_scroll->setEndValue(target);
    m_scroll->start();
}

QRect Filmstrip::cellRect(int row) const
{
    const QRect item = m_strip->visualRect(m_listModel->index(row));
    const QSize cell = m_listModel->stackMode() ? kStackCell : kAssetCell;
    return { QPoint(item.left(), item.top() + (item.height() - cell.height()) / 2), cell };
}

void Filmstrip::refreshHeader()
{
    const bool stacks = m_listModel->stackMode();
    const std::vector<Asset> &assets = m_listModel->assets();
    qint64 selected = 0;
    for (const Asset &asset : assets)
        selected += m_model.selectedIDs().contains(asset.id) ? 1 : 0;
    m_stackCount->setVisible(stacks);
    m_stackHint->setVisible(stacks);
    m_stackCount->setText(u"相似照片 · %1 组"_s.arg(m_listModel->stacks().size()));
    m_back->setVisible(
        !stacks && m_model.screeningFilter() == WorkbenchText::kDuplicates && m_model.activeGroupID().has_value());
    for (QWidget *widget :
        std::initializer_list<QWidget *> { m_count, m_selected, m_multi, m_selectAll, m_clear, m_hint })
        widget->setVisible(!stacks);
    m_count->setText(u"胶片 · %1 件"_s.arg(assets.size()));
    m_selected->setText(u"已选 %1 件"_s.arg(selected));
    m_selectAll->setEnabled(!assets.empty() && !m_model.busy());
    m_clear->setEnabled(!m_model.selectedIDs().isEmpty());
    m_preparingIndicator->setVisible(m_preparing);
    m_preparingText->setVisible(m_preparing);
}

QStringList Filmstrip::headerTexts() const
{
    QStringList texts;
    for (QWidget *widget : std::initializer_list<QWidget *> { m_stackCount, m_stackHint, m_back, m_count, m_selected,
             m_multi, m_selectAll, m_clear, m_preparingText, m_hint }) {
        if (!widget->isVisibleTo(this))
            continue;
        if (const auto *label = qobject_cast<QLabel *>(widget))
            texts << label->text();
        else if (const auto *button = qobject_cast<QAbstractButton *>(widget))
            texts << button->text();
    }
    return texts;
}

void Filmstrip::clicked(int row, Qt::KeyboardModifiers modifiers)
{
    if (m_listModel->stackMode()) {
        m_model.openSimilarGroup(m_listModel->stacks()[static_cast<std::size_t>(row)].group);
    } else {
        const bool extending = m_multipleSelection || modifiers.testFlag(Qt::ControlModifier);
        const bool range = modifiers.testFlag(Qt::ShiftModifier);
        m_model.selectFilmstrip(m_listModel->assets()[static_cast<std::size_t>(row)].id, extending, range);
    }
    // A click in the strip takes the keyboard focus away from a text field.
    if (QWidget *focus = QApplication::focusWidget())
        focus->clearFocus();
}

void Filmstrip::doubleClicked(int row)
{
    if (m_listModel->stackMode())
        return;
    m_model.openPhotoFullscreen(m_listModel->assets()[static_cast<std::size_t>(row)].id);
}

QMenu *Filmstrip::contextMenu(const QString &assetID)
{
    auto *menu = new QMenu(this);
    const std::vector<Asset> context = m_model.contextSelection(assetID);
    QAction *titleLine = menu->addAction(u"%1 件素材"_s.arg(context.size()));
    titleLine->setEnabled(false);
    const bool lightroom = m_model.project() && m_model.project()->lightroomImported;
    const bool blocked = m_model.busy() || m_preparing;
    QAction *copy = menu->addAction(u"复制到指定文件夹…"_s);
    copy->setEnabled(!blocked);
    connect(copy, &QAction::triggered, this,
        [this, assetID] { Q_EMIT organizeRequested(OrganizerRequest::Copy, assetID); });
    QAction *move = menu->addAction(u"移动到指定文件夹…"_s);
    move->setEnabled(!blocked && !lightroom);
    connect(move, &QAction::triggered, this,
        [this, assetID] { Q_EMIT organizeRequested(OrganizerRequest::Move, assetID); });
    menu->addSeparator();
    connect(menu->addAction(u"全选当前筛选结果"_s), &QAction::triggered, this, [this] { m_model.selectAllVisible(); });
    connect(menu->addAction(u"取消选择"_s), &QAction::triggered, this, [this] { m_model.setSelectedIDs({}); });
    menu->addSeparator();
    QAction *trash = menu->addAction(u"移动到废纸篓…"_s);
    trash->setEnabled(!blocked && !lightroom);
    QPalette palette = menu->palette();
    trash->setData(u"destructive"_s);
    connect(trash, &QAction::triggered, this, [this, assetID] {
        const std::vector<Asset> targets = m_model.contextSelection(assetID);
        if (!m_model.selectedIDs().contains(assetID))
            m_model.select(assetID, false);
        callRequestTrash(m_model, targets);
    });
    return menu;
}

void Filmstrip::showContextMenu(int row, const QPoint &globalPosition)
{
    if (m_listModel->stackMode())
        return;
    QMenu *menu = contextMenu(m_listModel->assets()[static_cast<std::size_t>(row)].id);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(globalPosition);
}

void Filmstrip::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), withAlpha(Theme::sidebar(), 0.4));
}

// ---- Organizer preparation --------------------------------------------------------------------------------

OrganizerPreparation::OrganizerPreparation(AppModel &model, QWidget *sheetParent)
    : QObject(sheetParent)
    , m_model(model)
    , m_sheetParent(sheetParent)
{
    m_pool.setMaxThreadCount(1);
}

OrganizerPreparation::~OrganizerPreparation() { m_pool.waitForDone(); }

void OrganizerPreparation::setPreparing(bool on)
{
    if (m_preparing == on)
        return;
    m_preparing = on;
    Q_EMIT preparingOperationChanged(on);
}

void OrganizerPreparation::setOrganizerPlan(const std::optional<OrganizerPlan> &plan)
{
    m_plan = plan;
    if (m_sheet) {
        OrganizerConfirmation *sheet = m_sheet;
        m_sheet = nullptr;
        sheet->close();
        sheet->deleteLater();
    }
    if (m_plan) {
        auto *sheet = new OrganizerConfirmation(
            *m_plan, m_model,
            [this] {
                if (!m_plan)
                    return;
                const OrganizerPlan confirmed = *m_plan;
                m_sheet = nullptr;
                setOrganizerPlan(std::nullopt);
                callOrganize(m_model, confirmed);
            },
            [this] {
                m_sheet = nullptr;
                setOrganizerPlan(std::nullopt);
            },
            m_sheetParent ? m_sheetParent->window() : nullptr);
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        m_sheet = sheet;
        sheet->open();
    }
    Q_EMIT organizerPlanChanged();
}

void OrganizerPreparation::prepareOrganizer(OrganizerRequest request, const QString &clickedID)
{
    const std::optional<Project> &project = m_model.project();
    if (m_model.busy() || m_preparing || !project)
        return;
    const QString projectID = project->id;
    const bool lightroom = project->lightroomImported;
    const std::vector<Asset> assets = m_model.contextSelection(clickedID);
    if (assets.empty())
        return;
    if (!m_model.selectedIDs().contains(clickedID))
        m_model.select(clickedID, false);
    PlatformServices *platform = m_model.platform();
    if (!platform)
        return;
    OpenPanelOptions options;
    options.chooseFolders = true;
    options.chooseFiles = false;
    options.multipleSelection = false;
    options.prompt = u"选择"_s + title(request) + u"目标"_s;
    options.message = u"将"_s + title(request) + u" "_s + QString::number(assets.size())
        + u" 件所选素材，保留原文件名；接下来预检并确认。"_s;
    const std::optional<QList<QUrl>> chosen = platform->runOpenPanel(options);
    if (!chosen || chosen->isEmpty() || !chosen->first().isLocalFile())
        return;
    const QString target = chosen->first().toLocalFile();

    setPreparing(true);
    Background::run(m_pool, [assets, target, projectID, request, lightroom] {
        return FileOrganizer::prepare(assets, target, projectID, request, lightroom);
    }).then(this, [this, projectID](Background::Outcome<OrganizerPlan> outcome) {
        if (outcome.error) {
            m_model.setError(*outcome.error);
        } else if (m_model.project() && m_model.project()->id == projectID) {
            setOrganizerPlan(*outcome.value);
        }
        setPreparing(false);
    });
}

} // namespace Talvex
