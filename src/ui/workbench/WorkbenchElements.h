// Small elements several workbench panels build with: fonts, labels, token colours, glyphs.
#pragma once

#include <array>
#include <optional>

#include <QColor>
#include <QFont>
#include <QObject>
#include <QPainter>
#include <QString>
#include <QToolButton>
#include <QWidget>

#include "AppModel.h"
#include "foundation/Glyphs.h"
#include "foundation/Theme.h"

class QLabel;

namespace Talvex
{

QString fileName(const QString &path);

// The model's signals after which the workbench list may hold other assets or hold them in another order, besides a
// change of the project itself and of the screening filter.
inline constexpr std::array kListFilterSignals { &AppModel::kindChanged, &AppModel::statusChanged,
    &AppModel::minimumRatingChanged, &AppModel::searchChanged, &AppModel::sortChanged, &AppModel::sourceFilterChanged,
    &AppModel::activeGroupIDChanged, &AppModel::screeningHintsChanged, &AppModel::screeningDuplicateIDsChanged,
    &AppModel::screeningProjectIDChanged };

// The open project's assets that are not in the trash, counted without copying them.
qint64 untrashedCount(const AppModel &model);

// The list reads of the page and of the filmstrip take 10 to 20 ms each on a card of 20,000 photos. On a project that
// large each runs on a later turn of the event loop than the change that made it due, and none runs within a frame of
// another or of the model's own long turns (storing a run's result, reporting it), nor in their pass, so neither the
// turn that applies a run's result nor any turn after it holds the window for several of them together. A smaller
// project's list, read in a millisecond or two, is read at once.
namespace ListReads
{

bool paced(const AppModel &model);
// How long a read due now waits for a frame to pass since the previous one ended, and at least until a later pass of
// the event loop than `dueInPass` (the pass of the change that made it due); 0 when it may run.
int wait(std::optional<quint64> dueInPass = std::nullopt);
// Called when a read (and the update it fed) has ended.
void noteRead();

} // namespace ListReads

QLabel *plainLabel(const QString &text, const QFont &chosen, QWidget *parent = nullptr);

// Keeps a widget's text, or the background it fills, in a token's colour; the page applies it again when the
// appearance changes.
class TokenTint : public QObject
{
public:
    enum class Part { Text, Fill };

    TokenTint(QWidget *widget, Theme::Token token, Part part = Part::Text)
        : QObject(widget)
        , m_token(token)
        , m_part(part)
    {
        if (m_part == Part::Fill)
            widget->setAutoFillBackground(true);
        apply();
    }

    void apply() const
    {
        auto *widget = static_cast<QWidget *>(parent());
        const QColor colour = Theme::color(m_token, Theme::isDark());
        const QPalette::ColorRole role = m_part == Part::Fill ? QPalette::Window : QPalette::WindowText;
        if (widget->palette().color(role) == colour)
            return;
        QPalette colours = widget->palette();
        if (m_part == Part::Fill) {
            colours.setColor(QPalette::Window, colour);
        } else {
            colours.setColor(QPalette::WindowText, colour);
            colours.setColor(QPalette::ButtonText, colour);
            colours.setColor(QPalette::Text, colour);
        }
        widget->setPalette(colours);
    }

private:
    Theme::Token m_token;
    Part m_part;
};

void setTextColour(QWidget *widget, Theme::Token token);

void setTextColor(QWidget *widget, const QColor &color);

QLabel *makeLabel(const QString &text, const QFont &font, const QColor &color, bool wrap = false);

QWidget *divider();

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
    void setGlyph(const QString &symbol)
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
            color = Theme::withAlpha(color, 0.4);
        else if (isDown() || underMouse())
            color = Theme::text();
        drawGlyph(painter, box, m_symbol, color);
    }

private:
    QString m_symbol;
};

} // namespace Talvex
