// The free functions of the workbench panel tests' fixture.
#include "workbench/PanelTestSupport.h"

namespace Talvex
{

// The characters go straight to the given widget instead of the focused one, as a press and
// release with Key_unknown and the character as text, so the widget acts on the text and not on a
// key code.
void typeText(QWidget *widget, const QString &text)
{
    for (const QChar character : text) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(character));
        QApplication::sendEvent(widget, &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(character));
        QApplication::sendEvent(widget, &release);
    }
}

Asset makeAsset(const QString &file, MediaKind kind)
{
    Asset asset;
    asset.path = file;
    asset.kind = kind;
    return asset;
}

Project makeProject(const QString &name, std::vector<Asset> assets)
{
    Project project;
    project.name = name;
    project.assets = std::move(assets);
    // The first asset becomes the current one, and an empty list leaves no current asset.
    if (!project.assets.empty())
        project.selectedID = project.assets.front().id;
    return project;
}

// Each plan has project "p", one selected asset, and items numbered from 0, so two items go from
// IMG_0 and IMG_1 under /照片 to the same names under /目标/文件夹. A Restore plan instead names the
// original folders as its destination.
OrganizerPlan plan(OrganizerRequest request, std::vector<std::pair<OrganizerAction, bool>> items)
{
    OrganizerPlan made;
    made.projectID = u"p"_s;
    made.request = request;
    made.selectedCount = 1;
    made.destination = request == OrganizerRequest::Restore ? u"原始目录（逐项见下方）"_s : u"/目标/文件夹"_s;
    int n = 0;
    for (const auto &[action, linked] : items) {
        OrganizerItem item;
        item.source = u"/照片/IMG_%1.CR3"_s.arg(n);
        // The source reads n before the increment here, so an item's source and target carry the
        // same number.
        item.target = u"/目标/文件夹/IMG_%1.CR3"_s.arg(n++);
        item.action = action;
        item.linked = linked;
        made.items.push_back(item);
    }
    return made;
}

} // namespace Talvex
