#pragma once

#include <optional>

#include <QString>

#include "TestSupport.h"
#include "TrashOrganizer.h"

// What the trash organizer's test files share: the stand-ins a run is handed for the system trash and the volume
// check, and the fixture that makes assets and recycles them.
namespace Talvex::Test::Trash
{

using namespace Qt::Literals::StringLiterals;

extern const QString kRefused;

bool exists(const QString &path);

std::optional<QString> refuse(const QString &);

bool onNetwork(const QString &);

bool onLocalDisk(const QString &);

// The journal with the log of a run cut short applied.
TrashResult readJournal(const QString &path);

class TrashOrganizerTest : public Test::TempDirTest
{
protected:
    explicit TrashOrganizerTest(Reach reach = Reach::Owner)
        : TempDirTest(reach)
    {
    }

    Asset assetAt(const QString &relative, const QByteArray &bytes = "photo bytes")
    {
        Asset asset;
        asset.path = writeFile(relative, bytes);
        asset.kind = MediaKind::Photo;
        asset.size = bytes.size();
        return asset;
    }

    QString logs() const { return path(u"logs"_s); }

    /// A file of its own folder, trashed into the recovery area; returned as the project stores it afterwards.
    Asset recycled(const QString &folder, const QByteArray &bytes = "recycled bytes")
    {
        Asset asset = assetAt(folder + u"/IMG_0001.CR3"_s, bytes);
        const TrashPlan plan = TrashOrganizer::prepare({ asset }, u"P"_s, false);
        const TrashResult result = TrashOrganizer::execute(plan, logs(), refuse, onNetwork);
        EXPECT_EQ(result.records.at(0).state, rawValue(TrashState::Trashed));
        asset.trashedAt = now();
        asset.trashPath = result.records.at(0).resultingPath;
        return asset;
    }

    static QString recoveryFolderOf(const Asset &asset)
    {
        return QFileInfo(asset.path).absolutePath() + u"/.VorniqTalvexTrash"_s;
    }
};

} // namespace Talvex::Test::Trash
