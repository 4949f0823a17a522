// Small elements several workbench panels build with.
#include "workbench/WorkbenchElements.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QLabel>
#include <QTimer>

#include "AppModel.h"
#include "foundation/Theme.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{

QString fileName(const QString &path) { return QFileInfo(path).fileName(); }

// The open project's assets that are not in the trash, counted without copying them.
qint64 untrashedCount(const AppModel &model)
{
    const std::optional<Project> &project = model.project();
    if (!project)
        return 0;
    return std::count_if(
        project->assets.cbegin(), project->assets.cend(), [](const Asset &asset) { return !asset.trashedAt; });
}

namespace ListReads
{

namespace
{

constexpr qint64 kFrameMilliseconds = 16;
constexpr std::size_t kPacedFrom = 2000;

QElapsedTimer &lastRead()
{
    static QElapsedTimer timer;
    return timer;
}

// Set by a read until the event loop's next pass: a read never follows another in the same pass, even where the
// main thread was kept from running for a frame in between.
bool &readThisPass()
{
    static bool value = false;
    return value;
}

} // namespace

bool paced(const AppModel &model)
{
    const std::optional<Project> &project = model.project();
    return project && project->assets.size() >= kPacedFrom;
}

int wait()
{
    const QElapsedTimer &last = lastRead();
    const int frame = last.isValid() ? int(std::max<qint64>(0, kFrameMilliseconds - last.elapsed())) : 0;
    return readThisPass() ? std::max(frame, 1) : frame;
}

void noteRead()
{
    lastRead().start();
    if (!readThisPass()) {
        readThisPass() = true;
        QTimer::singleShot(0, [] { readThisPass() = false; });
    }
}

} // namespace ListReads

QLabel *plainLabel(const QString &text, const QFont &chosen, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(chosen);
    return label;
}

void setTextColour(QWidget *widget, Theme::Token token) { new TokenTint(widget, token); }

void setTextColor(QWidget *widget, const QColor &color)
{
    // A colour that is one of the theme's tokens stays that token when the appearance changes (the page
    // applies every tint again); any other colour (the standard orange) stays as given.
    const QObjectList children = widget->children();
    for (QObject *child : children)
        if (dynamic_cast<TokenTint *>(child))
            delete child;
    for (const Theme::Token token : Theme::allTokens()) {
        if (Theme::color(token, Theme::isDark()) == color) {
            new TokenTint(widget, token);
            return;
        }
    }
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    palette.setColor(QPalette::ButtonText, color);
    widget->setPalette(palette);
}

QLabel *makeLabel(const QString &text, const QFont &font, const QColor &color, bool wrap)
{
    auto *label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    label->setWordWrap(wrap);
    setTextColor(label, color);
    return label;
}

QWidget *divider() { return new Divider(Qt::Horizontal); }

} // namespace Talvex
