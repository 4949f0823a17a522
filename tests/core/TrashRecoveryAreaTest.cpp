// The trash organizer's own recovery area on network volumes: moving refused files into it, and restoring them.
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FileSystem.h"
#include "JsonCodec.h"
#include "MediaFixtures.h"
#include "Models.h"
#include "TestSupport.h"
#include "TrashOrganizer.h"
#include "TrashOrganizerTestSupport.h"

using namespace Qt::Literals::StringLiterals;
using namespace Talvex;

namespace
{

using namespace Talvex::Test::Trash;

// The path of the level that was refused is appended to this prefix, as the checks on the error
// messages in both anomaly tests show.
const QString kAnomaly = u"NAS 回收目录异常，原文件保留："_s;
// Expected when an asset is not trashed, or when its trash path does not lie inside a recovery
// area that the organizer manages.
const QString kUseSystemTrash = u"请从文件管理器废纸篓恢复此素材。"_s;
const QString kMismatch = u"NAS 回收路径不匹配，停止恢复。"_s;
const QString kIsLink = u"回收路径为符号链接，停止恢复。"_s;
const QString kContentMismatch = u"回收文件与原记录不一致，停止恢复。"_s;

using Talvex::Test::Fixtures::readAll;

// ---- Recovery area --------------------------------------------------------------------------------------

TEST_F(TrashOrganizerTest, RefusalOnALocalVolumeFailsWithoutARecoveryArea)
{
    const Asset a = assetAt(u"shoot/a.jpg"_s);
    const TrashPlan plan = TrashOrganizer::prepare({ a }, u"P"_s, false);
    // Here the volume check reports a local disk, so the refusal is final: the record fails with
    // the refusal message and has no resulting path. The file stays where it was, and no recovery
    // folder is created.
    const TrashResult result = TrashOrganizer::execute(plan, logs(), refuse, onLocalDisk);
    EXPECT_EQ(result.records[0].state, rawValue(TrashState::Failed));
    EXPECT_EQ(result.records[0].error, kRefused);
    EXPECT_FALSE(result.records[0].resultingPath);
    EXPECT_TRUE(exists(a.path));
    EXPECT_FALSE(exists(path(u"shoot/.VorniqTalvexTrash"_s)));
}

TEST_F(TrashOrganizerTest, RefusalOnANetworkVolumeMovesTheFileIntoTheRecoveryArea)
{
    const Asset a = assetAt(u"nas/shoot/IMG_0042.CR3"_s, "raw data");
    const TrashPlan plan = TrashOrganizer::prepare({ a }, u"P"_s, false);

    const TrashResult result = TrashOrganizer::execute(plan, logs(), refuse, onNetwork);

    const QString assetFolder = path(u"nas/shoot/.VorniqTalvexTrash/"_s) + plan.id + u"/"_s + a.id;
    const QString destination = assetFolder + u"/payload/IMG_0042.CR3"_s;
    ASSERT_EQ(result.records[0].state, rawValue(TrashState::Trashed)) << result.error.value_or(QString()).toStdString();
    EXPECT_EQ(result.records[0].resultingPath, destination);
    EXPECT_TRUE(TrashOrganizer::isManagedTrash(result.records[0].resultingPath));
    EXPECT_FALSE(exists(a.path));
    EXPECT_EQ(readAll(destination), "raw data");
    // restore.json sits beside payload in the asset's folder. It keeps the plan item and the
    // SHA-256 of the moved bytes, which a later restore compares against.
    const ManagedTrashManifest manifest
        = managedTrashManifestFromJson(Json::parse(readAll(assetFolder + u"/restore.json"_s)));
    EXPECT_EQ(manifest.item, plan.items[0]);
    EXPECT_EQ(manifest.hash, FileSystem::sha256("raw data"));
    // The journal written during the run must read back equal to the result that execute returned.
    EXPECT_EQ(readJournal(result.logPath), result);
}

TEST_F(TrashOrganizerTest, TwoRunsInOneFolderShareOneRecoveryRoot)
{
    const Asset a = assetAt(u"nas/a.jpg"_s);
    const Asset b = assetAt(u"nas/b.jpg"_s);
    const TrashPlan first = TrashOrganizer::prepare({ a }, u"P"_s, false);
    const TrashPlan second = TrashOrganizer::prepare({ b }, u"P"_s, false);
    EXPECT_EQ(TrashOrganizer::execute(first, logs(), refuse, onNetwork).completed().size(), 1u);
    EXPECT_EQ(TrashOrganizer::execute(second, logs(), refuse, onNetwork).completed().size(), 1u);
    // Both plans use the same .VorniqTalvexTrash root, and each adds only a folder named by its
    // own plan id, so exactly two entries appear.
    const QStringList runs = QDir(path(u"nas/.VorniqTalvexTrash"_s)).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    EXPECT_EQ(runs.size(), 2);
    EXPECT_TRUE(runs.contains(first.id));
    EXPECT_TRUE(runs.contains(second.id));
}

TEST_F(TrashOrganizerTest, RefusesARecoveryLevelThatIsNotARealFolder)
{
    // Each case spoils one level of the recovery path before execute runs. It returns that level's
    // path, which the error message must then name.
    const struct Case {
        const char *name;
        std::function<QString(const QString &folder, const TrashPlan &plan)> spoil; // returns the refused level
    } cases[] = {
        { "regular file as root",
            [this](const QString &folder, const TrashPlan &) {
                return writeFile(folder + u"/.VorniqTalvexTrash"_s, "not a folder");
            } },
        { "root linked to another folder",
            [this](const QString &folder, const TrashPlan &) {
                // The link target is relative, so it resolves to the sibling elsewhere folder. The
                // check at the end of the loop confirms that nothing was moved through the link.
                QDir().mkpath(path(folder + u"/elsewhere"_s));
                const QString root = path(folder + u"/.VorniqTalvexTrash"_s);
                ::symlink("elsewhere", root.toUtf8().constData());
                return root;
            } },
        { "dangling link as root",
            [this](const QString &folder, const TrashPlan &) {
                const QString root = path(folder + u"/.VorniqTalvexTrash"_s);
                ::symlink("nowhere", root.toUtf8().constData());
                return root;
            } },
        { "regular file as run folder",
            [this](const QString &folder, const TrashPlan &plan) {
                // The root is an ordinary folder here, but the level named by the plan id is a
                // regular file.
                return writeFile(folder + u"/.VorniqTalvexTrash/"_s + plan.id, "not a folder");
            } },
    };
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case uses its own folder, nas0, nas1 and so on, so a spoiled level cannot affect
        // the next case.
        const QString folder = u"nas"_s + QString::number(round++);
        const Asset a = assetAt(folder + u"/a.jpg"_s);
        const TrashPlan plan = TrashOrganizer::prepare({ a }, u"P"_s, false);
        const QString level = c.spoil(folder, plan);

        const TrashResult result = TrashOrganizer::execute(plan, logs(), refuse, onNetwork);
        EXPECT_EQ(result.records[0].state, rawValue(TrashState::Failed));
        EXPECT_EQ(result.records[0].error, kAnomaly + level);
        // Whichever level is refused, the original file keeps its bytes.
        EXPECT_EQ(readAll(a.path), "photo bytes");
        EXPECT_TRUE(QDir(path(folder + u"/elsewhere"_s)).isEmpty());
    }
}

// The identifiers are joined into the path unchanged. The expected level is the raw, uncleaned
// join. For example, asset id ".." under plan "RUN" gives <folder>/nas/.VorniqTalvexTrash/RUN/..
TEST_F(TrashOrganizerTest, IdentifiersThatAreNotPlainNamesNeverLeadOutOfTheRecoveryArea)
{
    const struct Case {
        const char *name;
        QString planID;
        QString assetID;
        QString refusedLevel; // relative to the asset's folder
    } cases[] = {
        { "asset id climbing out", u"RUN"_s, u".."_s, u".VorniqTalvexTrash/RUN/.."_s },
        { "asset id with a slash", u"RUN"_s, u"../../escape"_s, u".VorniqTalvexTrash/RUN/../../escape"_s },
        { "plan id climbing out", u".."_s, u"A"_s, u".VorniqTalvexTrash/.."_s },
    };
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder = u"ids"_s + QString::number(round++);
        Asset asset = assetAt(folder + u"/nas/a.jpg"_s);
        // The asset id is replaced before prepare so that the plan item carries it; the plan id is
        // replaced after prepare.
        asset.id = c.assetID;
        TrashPlan plan = TrashOrganizer::prepare({ asset }, u"P"_s, false);
        plan.id = c.planID;

        const TrashResult result = TrashOrganizer::execute(plan, logs(), refuse, onNetwork);
        EXPECT_EQ(result.records[0].state, rawValue(TrashState::Failed));
        EXPECT_EQ(result.records[0].error, kAnomaly + path(folder + u"/nas/"_s) + c.refusedLevel);
        EXPECT_EQ(readAll(asset.path), "photo bytes");
        // If it were resolved, "../../escape" from .VorniqTalvexTrash/RUN would land on
        // nas/escape. Asset ".." would land on the root itself, and that is why the root must hold
        // no restore.json or payload.
        EXPECT_FALSE(exists(path(folder + u"/escape"_s)));
        EXPECT_FALSE(exists(path(folder + u"/nas/escape"_s)));
        EXPECT_FALSE(exists(path(folder + u"/nas/.VorniqTalvexTrash/restore.json"_s)));
        EXPECT_FALSE(exists(path(folder + u"/nas/.VorniqTalvexTrash/payload"_s)));
    }
}

TEST_F(TrashOrganizerTest, RunningAPlanAgainNeverReplacesItsManifest)
{
    const Asset a = assetAt(u"nas/a.jpg"_s);
    const TrashPlan plan = TrashOrganizer::prepare({ a }, u"P"_s, false);
    const TrashResult first = TrashOrganizer::execute(plan, logs(), refuse, onNetwork);
    // The manifest lies one level above the payload folder that holds the trashed file.
    const QString manifestPath = QFileInfo(*first.records[0].resultingPath).absolutePath() + u"/../restore.json"_s;
    const QByteArray manifest = readAll(manifestPath);
    Asset stored = a;
    stored.trashedAt = now();
    stored.trashPath = first.records[0].resultingPath;
    // The restore brings the file back but leaves the manifest in place. A second run of the same
    // plan therefore reaches an asset folder whose restore.json already exists.
    TrashOrganizer::restore(stored);

    const TrashResult second = TrashOrganizer::execute(plan, logs(), refuse, onNetwork);
    EXPECT_EQ(second.records[0].state, rawValue(TrashState::Failed));
    // The manifest is written exclusively, so the second run fails with EEXIST on the cleaned
    // manifest path. Its bytes stay as they were, and the file is not moved again.
    EXPECT_EQ(second.records[0].error, TalvexError::fromErrno(EEXIST, QDir::cleanPath(manifestPath)).message());
    EXPECT_EQ(readAll(manifestPath), manifest);
    EXPECT_TRUE(exists(a.path));
}

// ---- Restore from the recovery area ---------------------------------------------------------------------

TEST_F(TrashOrganizerTest, RestoreMovesTheFileBackAndKeepsTheManifest)
{
    const Asset asset = recycled(u"nas"_s, "keep me");
    // payload/.. is the asset's own folder inside the run folder.
    const QString assetFolder = QFileInfo(*asset.trashPath).absolutePath() + u"/.."_s;

    TrashOrganizer::restore(asset);

    EXPECT_EQ(readAll(asset.path), "keep me");
    EXPECT_FALSE(exists(*asset.trashPath));
    EXPECT_TRUE(exists(assetFolder + u"/restore.json"_s));
    // The payload folder itself survives the restore, left empty.
    EXPECT_TRUE(QDir(assetFolder + u"/payload"_s).isEmpty());
    // With the payload gone, a second restore fails with ENOENT on the trash path rather than
    // finding anything to move.
    EXPECT_EQ(Talvex::Test::errorOf([&] { TrashOrganizer::restore(asset); }),
        TalvexError::fromErrno(ENOENT, *asset.trashPath).message());
}

TEST_F(TrashOrganizerTest, RestoreRefusesAnythingThatDoesNotLeadBackToTheSameFile)
{
    // Each case starts from a freshly recycled asset in its own folder, spoils one thing, and
    // expects restore to throw exactly the returned message.
    const struct Case {
        const char *name;
        // Spoils the recovered asset or its area; returns the message expected.
        std::function<QString(Asset &)> spoil;
        bool fileStays = true;
    } cases[] = {
        { "not trashed",
            [](Asset &asset) -> QString {
                asset.trashedAt.reset();
                return kUseSystemTrash;
            } },
        { "in the system trash",
            [](Asset &asset) -> QString {
                // This path lies outside any recovery area, so the asset is sent to the system
                // trash instead.
                asset.trashPath = u"/root/.local/share/Trash/files/IMG_0001.CR3"_s;
                return kUseSystemTrash;
            } },
        { "not inside payload",
            [](Asset &asset) -> QString {
                // The path is still inside the asset's folder, but not under payload.
                asset.trashPath = QFileInfo(*asset.trashPath).absolutePath() + u"/../other/IMG_0001.CR3"_s;
                return u"回收文件路径不正确。"_s;
            } },
        { "another asset id",
            [](Asset &asset) -> QString {
                // A fresh id no longer matches the asset folder's name in the trash path.
                asset.id = newIdentifier();
                return kMismatch;
            } },
        { "recovery area moved to another folder",
            [this](Asset &asset) -> QString {
                const QString root = recoveryFolderOf(asset);
                const QString moved = path(u"moved-"_s + asset.id);
                QDir().mkpath(moved);
                // The trash path is rewritten to match the move, so it is consistent on its own.
                // The area it names, though, no longer sits beside the asset's original folder.
                QDir().rename(root, moved + u"/.VorniqTalvexTrash"_s);
                asset.trashPath->replace(root, moved + u"/.VorniqTalvexTrash"_s);
                return kMismatch;
            } },
        { "content changed",
            [](Asset &asset) -> QString {
                QFile file(*asset.trashPath);
                file.open(QIODevice::Append);
                // Appending one byte changes the SHA-256, so the content no longer matches the
                // manifest.
                file.write("!");
                return kContentMismatch;
            } },
        { "payload replaced by a link",
            [this](Asset &asset) -> QString {
                // The link points to a copy with identical bytes, so only the link check can
                // refuse it.
                const QString copy = writeFile(u"copy-"_s + asset.id, readAll(*asset.trashPath));
                QFile::remove(*asset.trashPath);
                ::symlink(copy.toUtf8().constData(), asset.trashPath->toUtf8().constData());
                return kIsLink;
            } },
        { "run folder replaced by a link",
            [](Asset &asset) -> QString {
                // The run folder is two levels above the file. It is renamed to "<run>-real", and
                // a relative link takes its place, so the path still resolves.
                const QString run = QDir::cleanPath(QFileInfo(*asset.trashPath).absolutePath() + u"/../.."_s);
                QDir().rename(run, run + u"-real"_s);
                ::symlink((QFileInfo(run).fileName() + u"-real"_s).toUtf8().constData(), run.toUtf8().constData());
                return kIsLink;
            } },
        { "manifest names another path",
            [](Asset &asset) -> QString {
                const QString manifestPath = QFileInfo(*asset.trashPath).absolutePath() + u"/../restore.json"_s;
                ManagedTrashManifest manifest = managedTrashManifestFromJson(Json::parse(readAll(manifestPath)));
                manifest.item.asset.path += u"x"_s;
                // The old manifest is removed first, because writeExclusively refuses to replace
                // an existing file.
                QFile::remove(manifestPath);
                FileSystem::writeExclusively(manifestPath, Json::compact(toJson(manifest)));
                return kContentMismatch;
            } },
        { "original place occupied",
            [](Asset &asset) -> QString {
                QFile occupant(asset.path);
                occupant.open(QIODevice::WriteOnly);
                // The occupant must survive: restore refuses to overwrite it and names the
                // original path in the error.
                occupant.write("newcomer");
                return u"原位置已有同名文件，未覆盖："_s + asset.path;
            } },
    };
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Asset asset = recycled(u"nas"_s + QString::number(round++));
        const Asset original = asset;
        const QString expected = c.spoil(asset);
        EXPECT_EQ(Talvex::Test::errorOf([&] { TrashOrganizer::restore(asset); }), expected);
        // Whatever the spoil did, the trashed file is still at either the spoiled trash path or
        // the original one.
        EXPECT_TRUE(exists(*asset.trashPath) || exists(*original.trashPath));
        // Only the occupant case puts a file at the original path, so whatever is found there must
        // be the newcomer's bytes, never the recycled ones.
        if (exists(original.path)) {
            EXPECT_EQ(readAll(original.path), "newcomer");
        }
    }
}

TEST_F(TrashOrganizerTest, RestoreFailsOnAManifestWithoutHash)
{
    const Asset asset = recycled(u"nas"_s);
    const QString manifestPath = QFileInfo(*asset.trashPath).absolutePath() + u"/../restore.json"_s;
    nlohmann::json manifest = Json::parse(readAll(manifestPath));
    // A manifest without a hash cannot be checked against the payload, so restore throws. The file
    // stays in the trash, and nothing is written to the original path.
    manifest.erase("hash");
    QFile::remove(manifestPath);
    FileSystem::writeExclusively(manifestPath, Json::compact(manifest));
    EXPECT_THROW(TrashOrganizer::restore(asset), TalvexError);
    EXPECT_TRUE(exists(*asset.trashPath));
    EXPECT_FALSE(exists(asset.path));
}

} // namespace
