// Small elements several workbench panels build with.
#include "workbench/WorkbenchElements.h"

#include <QFileInfo>
#include <QLabel>

#include "AppModel.h"
#include "BackgroundTask.h"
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

constexpr std::size_t kPacedFrom = 2000;

} // namespace

bool paced(const AppModel &model)
{
    const std::optional<Project> &project = model.project();
    return project && project->assets.size() >= kPacedFrom;
}

// A read is one of the main thread's long turns, paced with the model's own (storing and reporting a run's result).
int wait(std::optional<quint64> dueInPass)
{
    // A timer set in the pass of the change can come due in that same pass: it waits for the next.
    return std::max(Background::LongTurns::wait(), dueInPass == Background::currentPass() ? 1 : 0);
}

void noteRead() { Background::LongTurns::noteEnded(); }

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
