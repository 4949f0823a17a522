/*
 * Moves confirmed assets to a trash and brings back those that went into its own recovery area.
 * prepare drops duplicate sources, refuses unfit files and fingerprints each file. execute checks
 * every fingerprint again, then runs the items in order under a journal that records each state
 * change before the move it announces, and stops at the first failure. An item goes to the recycle
 * callback or the desktop trash; if that refuses and the file is on a network volume, it goes into
 * "<folder>/<recovery folder>/<plan id>/<asset id>/payload/" beside a restore.json manifest.
 * restore walks that layout back by descriptors, checks the manifest and content hash, and moves
 * the file home without replacing anything.
 */
#include "TrashOrganizer.h"

#include <cerrno>
#include <cstdio>

#include <QDir>
#include <QSet>
#include <QStorageInfo>

#include <fcntl.h>
#include <linux/magic.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "EnumTable.h"
#include "FileSystem.h"
#include "Journal.h"
#include "JsonCodec.h"
#include "SystemTrash.h"

using namespace Qt::StringLiterals;

namespace Talvex
{

// ---- Journal states --------------------------------------------------------------------------------

namespace
{

// Journal states have no title: they are never shown.
constexpr std::array kStates {
    EnumTable::Case<TrashState> { TrashState::Pending, "pending", u"" },
    EnumTable::Case<TrashState> { TrashState::Running, "running", u"" },
    EnumTable::Case<TrashState> { TrashState::Trashed, "trashed", u"" },
    EnumTable::Case<TrashState> { TrashState::Failed, "failed", u"" },
};
// Records store the raw text of a state, and every state test in this file compares that text.
constexpr auto kStateValues = EnumTable::values(kStates);
// The table is indexed by the enumerator's value.
static_assert(EnumTable::inDeclarationOrder(kStates));

} // namespace

QString rawValue(TrashState value) { return EnumTable::rawValue(kStates, value); }
template <> std::optional<TrashState> fromRaw<TrashState>(QStringView raw) { return EnumTable::find(kStates, raw); }
template <> std::span<const TrashState> allCases<TrashState>() { return kStateValues; }

namespace
{

// Messages ending in a colon get a path appended where they are thrown.
const QString kLightroomRefusal = u"此工作已纳入 Lightroom 目录，请在 Lightroom 中删除素材，避免目录失去引用。"_s;
const QString kNothingChosen = u"请先选择要移动到废纸篓的素材。"_s;
const QString kNotTrashable = u"素材离线、为符号链接或已移入废纸篓："_s;
const QString kEmptyPlan = u"废纸篓操作集合为空。"_s;
const QString kChangedSinceConfirmation = u"确认后源文件已改变或离线，请重新检查："_s;
const QString kTargetOccupied = u"目标已有同名文件，未覆盖："_s;
const QString kRecoveryFolderAnomaly = u"NAS 回收目录异常，原文件保留："_s;
const QString kUseSystemTrash = u"请从文件管理器废纸篓恢复此素材。"_s;
const QString kBadRecoveryPath = u"回收文件路径不正确。"_s;
const QString kRecoveryPathMismatch = u"NAS 回收路径不匹配，停止恢复。"_s;
const QString kRecoveryPathIsLink = u"回收路径为符号链接，停止恢复。"_s;
const QString kRecoveryContentMismatch = u"回收文件与原记录不一致，停止恢复。"_s;
const QString kOriginalOccupied = u"原位置已有同名文件，未覆盖："_s;
const QString kUnknownFailure = u"未知错误"_s;
const QString kFolderReadOnly = u"素材所在文件夹为只读，无法移到废纸篓："_s;

const QString kManifestName = u"restore.json"_s;
const QString kPayloadName = u"payload"_s;

// The errno value goes into the message because the failure has no more specific wording.
QString unsafeMoveMessage(int error, const QString &source)
{
    return u"无法安全移动文件（"_s + QString::number(error) + u"），请检查 NAS 权限及连接："_s + source;
}

using FileSystem::Descriptor;

QByteArray encode(const QString &path) { return FileSystem::encodePath(path); }

// lstat reports a symbolic link as itself, so a link never passes as the regular file it points
// to.
struct stat statusOf(const QString &path)
{
    struct stat status {
    };
    if (::lstat(encode(path).constData(), &status) != 0)
        throw TalvexError::fromErrno(errno, path);
    return status;
}

// The file must still be a regular file, not a link, with the fingerprint taken when the plan was
// made; anything else stops the item as changed since confirmation.
void validate(const TrashItem &item)
{
    const QString &path = item.asset.path;
    const struct stat status = statusOf(path);
    if (!S_ISREG(status.st_mode) || FileFingerprint::read(path) != item.fingerprint)
        throw TalvexError(kChangedSinceConfirmation + path);
}

/// One run's journal: each change of a record is one line of the log beside the journal, flushed before the
/// move it announces; the line that reports a file trashed goes to disk with the next one.
struct RunJournal {
    // A reference to the caller's result: every journal line is built from it, so the journal must
    // not outlive it.
    TrashResult &result;
    Journal::Writer writer;

    void recordChanged(std::size_t index, Journal::Flush flush = Journal::Flush::Now)
    {
        writer.recordChanged(index, toJson(result.records[index]), flush);
    }

    /// Writes the journal whole once more and removes its log. A failure is ignored: the journal of the start
    /// and the log beside it still tell every change.
    void finish()
    {
        try {
            writer.finish(toJson(result));
        } catch (...) {
        }
    }
};

// EEXIST becomes the "target occupied" message; other errors keep the system's wording for the
// source.
void linkThenUnlinkAt(
    int fromDir, const QString &fromName, int toDir, const QString &toName, const QString &from, const QString &to)
{
    const int error = FileSystem::linkThenUnlinkAt(fromDir, encode(fromName), toDir, encode(toName));
    if (error == EEXIST)
        throw TalvexError(kTargetOccupied + to);
    if (error != 0)
        throw TalvexError::fromErrno(error, from);
}

/// Moves `fromName` (relative to `fromDir`) to `toName` (relative to `toDir`) without replacing anything;
/// `from` and `to` are the full paths for messages.
void moveExclusivelyAt(
    int fromDir, const QString &fromName, int toDir, const QString &toName, const QString &from, const QString &to)
{
    // RENAME_NOREPLACE never overwrites. Only when the file system refuses the flag itself does
    // the code fall back to link then unlink, which also fails on an occupied target. Any other
    // error is reported as an unsafe move.
    if (::renameat2(fromDir, encode(fromName).constData(), toDir, encode(toName).constData(), RENAME_NOREPLACE) == 0)
        return;
    const int error = errno;
    if (!FileSystem::noReplaceRefused(error))
        throw TalvexError(unsafeMoveMessage(error, from));
    linkThenUnlinkAt(fromDir, fromName, toDir, toName, from, to);
}

/// The trash's refusal, saying besides it when the file's folder cannot be written (a read-only volume, or a folder
/// the user may not change): the system's own words there ("Invalid cross-device link") do not say so.
QString explainedRefusal(const QString &path, const QString &refusal)
{
    // The parent is tested for writing. The refusal is wrapped only when access fails with EROFS,
    // EACCES or EPERM: a refusal "R" in read-only "/mnt/a" becomes kFolderReadOnly + "/mnt/a（R）".
    const QString folder = Path::parent(Path::standardized(path));
    if (::access(encode(folder).constData(), W_OK) == 0 || (errno != EROFS && errno != EACCES && errno != EPERM))
        return refusal;
    return kFolderReadOnly + folder + u"（"_s + refusal + u"）"_s;
}

// The result is always set; a failure arrives as an exception, which runItem turns into a refusal.
std::optional<QString> moveToSystemTrash(const QString &path)
{
    return QString::fromUtf8(SystemTrash::moveToTrash(encode(path)));
}

// The plan id and asset id come from data and are used as single path components, so any name that
// could leave or stay on the current level is refused.
bool isPlainName(const QString &name)
{
    return !name.isEmpty() && name != u"."_s && name != u".."_s && !name.contains(u'/') && !name.contains(u'\0');
}

/// Opens one level of the recovery area below `parent`, creating it when absent. A level that is a symbolic
/// link or not a folder is refused; working on the descriptor means a link swapped in later is never followed.
Descriptor openRecoveryLevel(int parent, const QString &name, const QString &levelPath)
{
    if (!isPlainName(name))
        throw TalvexError(kRecoveryFolderAnomaly + levelPath);
    const QByteArray encoded = encode(name);
    const auto open = [&] {
        return Descriptor(::openat(parent, encoded.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    };

    // The code opens first and creates only on ENOENT. EEXIST from mkdirat is accepted because
    // someone else may have made the folder meanwhile, and the second open still refuses a link or
    // a non-folder.
    Descriptor level = open();
    if (!level.valid() && errno == ENOENT) {
        if (::mkdirat(parent, encoded.constData(), 0777) != 0 && errno != EEXIST)
            throw TalvexError::fromErrno(errno, levelPath);
        level = open();
    }
    if (level.valid())
        return level;
    const int error = errno;
    // O_NOFOLLOW gives ELOOP for a link, and O_DIRECTORY gives ENOTDIR for a non-folder; both
    // report the recovery area as anomalous.
    if (error == ELOOP || error == ENOTDIR)
        throw TalvexError(kRecoveryFolderAnomaly + levelPath);
    throw TalvexError::fromErrno(error, levelPath);
}

/// Writes the manifest once: an existing one is never replaced. It is flushed to disk, since it is the only
/// way back for the file.
void writeManifest(int assetFolder, const QByteArray &bytes, const QString &path)
{
    const QByteArray name = encode(kManifestName);
    // O_EXCL makes an existing manifest fail with EEXIST, so an earlier item's way back is never
    // overwritten.
    Descriptor fd(::openat(assetFolder, name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.valid())
        throw TalvexError::fromErrno(errno, path);
    try {
        FileSystem::writeAll(fd.get(), bytes.constData(), size_t(bytes.size()), path);
        if (::fsync(fd.get()) != 0)
            throw TalvexError::fromErrno(errno, path);
    } catch (...) {
        // A half-written manifest would only block this folder; the file has not moved yet.
        ::unlinkat(assetFolder, name.constData(), 0);
        throw;
    }
    // Syncing the folder makes the manifest's name itself durable, not just its bytes.
    if (::fsync(assetFolder) != 0)
        throw TalvexError::fromErrno(errno, path);
}

/// A prepared place in the recovery area: its path and the open "payload" folder the file is moved into.
struct Destination {
    QString path;
    QString name;
    Descriptor payload;
};

// Builds the recovery levels under the source's own folder, which keeps the move on one file
// system. The manifest records the item and the source's hash before anything moves. A payload
// folder left from an earlier attempt makes mkdirat fail, since EEXIST is not accepted there.
Destination managedDestination(const TrashItem &item, const QString &operationID)
{
    const QString source = item.asset.path;
    const QString clean = Path::standardized(source);
    const QString base = Path::parent(clean);

    Descriptor folder(::open(encode(base).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid())
        throw TalvexError::fromErrno(errno, base);
    QString levelPath = base;
    for (const QString &name : { TrashOrganizer::kRecoveryFolderName, operationID, item.asset.id }) {
        levelPath = Path::join(levelPath, name);
        folder = openRecoveryLevel(folder.get(), name, levelPath);
    }

    const QString hash = SafeDelivery::hash(source);
    writeManifest(
        folder.get(), Json::compact(toJson(ManagedTrashManifest { item, hash })), Path::join(levelPath, kManifestName));

    const QString payloadPath = Path::join(levelPath, kPayloadName);
    if (::mkdirat(folder.get(), encode(kPayloadName).constData(), 0777) != 0)
        throw TalvexError::fromErrno(errno, payloadPath);
    Descriptor payload(
        ::openat(folder.get(), encode(kPayloadName).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!payload.valid())
        throw TalvexError::fromErrno(errno, payloadPath);

    const QString name = Path::fileName(clean);
    // The file keeps its own name inside payload, and the descriptor lets the move target the
    // folder that was checked.
    return Destination { Path::join(payloadPath, name), name, std::move(payload) };
}

/// Takes the file through the recovery area: the journal names the destination before the file moves.
QString moveIntoRecoveryArea(RunJournal &journal, std::size_t index)
{
    // The journal records resultingPath before the move, so a crash after it still says where the
    // file went. validate runs again just before the move, because hashing and writing the
    // manifest take time in which the source may change.
    TrashRecord &record = journal.result.records[index];
    const TrashItem &item = record.item;
    validate(item);
    const Destination destination = managedDestination(item, journal.result.plan.id);
    record.resultingPath = destination.path;
    journal.recordChanged(index);
    validate(item);
    moveExclusivelyAt(
        AT_FDCWD, item.asset.path, destination.payload.get(), destination.name, item.asset.path, destination.path);
    return destination.path;
}

// A record already Trashed stays Trashed (for example, when the progress report throws after the
// move), so the result still reports where the file is. Any other record becomes Failed. Journal
// write errors here are swallowed.
void failRun(RunJournal &journal, std::size_t index, const QString &message)
{
    TrashRecord &record = journal.result.records[index];
    if (record.state != rawValue(TrashState::Trashed))
        record.state = rawValue(TrashState::Failed);
    record.error = message;
    journal.result.error = message;
    try {
        journal.recordChanged(index);
        journal.writer.fieldChanged("error", Json::text(message));
    } catch (...) {
        // The run has already stopped; the returned result still carries the failure.
    }
    journal.finish();
}

/// Runs one item; throws the failure that stops the run.
void runItem(RunJournal &journal, std::size_t index, const TrashOrganizer::Recycle &recycle,
    const TrashOrganizer::NetworkVolumeTest &networkVolume)
{
    // Running is flushed before any move is attempted. An exception from the trash attempt becomes
    // refusal text. Off a network volume that refusal stops the run; on one, the recovery area is
    // tried instead.
    TrashRecord &record = journal.result.records[index];
    const QString &path = record.item.asset.path;
    validate(record.item);
    record.state = rawValue(TrashState::Running);
    journal.recordChanged(index);

    std::optional<QString> resulting;
    std::optional<QString> refusal;
    try {
        resulting = recycle ? recycle(path) : moveToSystemTrash(path);
    } catch (const std::exception &error) {
        refusal = TalvexError::describe(error);
    }
    if (refusal) {
        if (!networkVolume(path))
            throw TalvexError(explainedRefusal(path, *refusal));
        resulting = moveIntoRecoveryArea(journal, index);
    }
    FaultPoint::reach("trash-moved", Path::fileName(path));

    record.state = rawValue(TrashState::Trashed);
    record.resultingPath = resulting;
    // Flush::Later: this line reaches disk with the next change or at finish, which rewrites the
    // whole journal.
    journal.recordChanged(index, Journal::Flush::Later);
}

/// The status of one level of a recovery path, refusing a symbolic link.
void requireNoLink(const QString &path)
{
    if (S_ISLNK(statusOf(path).st_mode))
        throw TalvexError(kRecoveryPathIsLink);
}

// Unlike openRecoveryLevel, this never creates a level: a missing one is an error with the
// system's errno.
Descriptor openRestoreLevel(int parent, const QString &name, const QString &levelPath)
{
    Descriptor level(::openat(parent, encode(name).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (level.valid())
        return level;
    const int error = errno;
    // With O_DIRECTORY a link is refused as ENOTDIR rather than ELOOP; lstat tells a link from a plain file.
    struct stat status {
    };
    if (error == ELOOP
        || (error == ENOTDIR && ::fstatat(parent, encode(name).constData(), &status, AT_SYMLINK_NOFOLLOW) == 0
            && S_ISLNK(status.st_mode)))
        throw TalvexError(kRecoveryPathIsLink);
    throw TalvexError::fromErrno(error, levelPath);
}

// Device, inode, size and modification time to the nanosecond must all agree; a rewrite or a
// swapped-in file changes at least one of them.
bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size
        && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

struct stat statusAt(int folder, const QString &name, const QString &path)
{
    struct stat status {
    };
    if (::fstatat(folder, encode(name).constData(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        throw TalvexError::fromErrno(errno, path);
    return status;
}

} // namespace

// ---- Records ------------------------------------------------------------------------------------------------

std::vector<TrashRecord> TrashResult::completed() const
{
    // Returns copies of the Trashed records, in plan order.
    std::vector<TrashRecord> done;
    for (const TrashRecord &record : records) {
        if (record.state == rawValue(TrashState::Trashed))
            done.push_back(record);
    }
    return done;
}

nlohmann::json toJson(const TrashItem &value)
{
    return nlohmann::json { { "asset", toJson(value.asset) }, { "fingerprint", toJson(value.fingerprint) } };
}

nlohmann::json toJson(const TrashPlan &value)
{
    nlohmann::json items = nlohmann::json::array();
    for (const TrashItem &item : value.items)
        items.push_back(toJson(item));
    return nlohmann::json { { "id", Json::text(value.id) }, { "projectID", Json::text(value.projectID) },
        { "items", std::move(items) } };
}

nlohmann::json toJson(const TrashRecord &value)
{
    // resultingPath and error are written only when set; trashRecordFromJson reads them back as
    // optional.
    nlohmann::json json { { "item", toJson(value.item) }, { "state", Json::text(value.state) } };
    if (value.resultingPath)
        json["resultingPath"] = Json::text(*value.resultingPath);
    if (value.error)
        json["error"] = Json::text(*value.error);
    return json;
}

nlohmann::json toJson(const TrashResult &value)
{
    nlohmann::json records = nlohmann::json::array();
    for (const TrashRecord &record : value.records)
        records.push_back(toJson(record));
    nlohmann::json json { { "plan", toJson(value.plan) }, { "logPath", Json::text(value.logPath) },
        { "records", std::move(records) } };
    if (value.error)
        json["error"] = Json::text(*value.error);
    return json;
}

nlohmann::json toJson(const ManagedTrashManifest &value)
{
    return nlohmann::json { { "item", toJson(value.item) }, { "hash", Json::text(value.hash) } };
}

TrashItem trashItemFromJson(const nlohmann::json &json)
{
    return TrashItem { assetFromJson(Json::required(json, "asset")),
        fileFingerprintFromJson(Json::required(json, "fingerprint")) };
}

TrashPlan trashPlanFromJson(const nlohmann::json &json)
{
    TrashPlan plan;
    plan.id = Json::requiredString(json, "id");
    plan.projectID = Json::requiredString(json, "projectID");
    plan.items = Json::requiredArray<TrashItem>(json, "items", trashItemFromJson);
    return plan;
}

TrashRecord trashRecordFromJson(const nlohmann::json &json)
{
    TrashRecord record;
    record.item = trashItemFromJson(Json::required(json, "item"));
    record.state = Json::requiredString(json, "state");
    record.resultingPath = Json::optionalString(json, "resultingPath");
    record.error = Json::optionalString(json, "error");
    return record;
}

TrashResult trashResultFromJson(const nlohmann::json &json)
{
    TrashResult result;
    result.plan = trashPlanFromJson(Json::required(json, "plan"));
    result.logPath = Json::requiredString(json, "logPath");
    result.records = Json::requiredArray<TrashRecord>(json, "records", trashRecordFromJson);
    result.error = Json::optionalString(json, "error");
    return result;
}

ManagedTrashManifest managedTrashManifestFromJson(const nlohmann::json &json)
{
    return ManagedTrashManifest { trashItemFromJson(Json::required(json, "item")), Json::requiredString(json, "hash") };
}

// ---- Engine -------------------------------------------------------------------------------------------------

namespace TrashOrganizer
{

// A path that statfs cannot examine counts as local, so the recovery area is never used for it.
// For FUSE, the mount's type name must be one of the listed network file systems.
bool isNetworkVolume(const QString &path)
{
    struct statfs volume {
    };
    if (::statfs(encode(path).constData(), &volume) != 0)
        return false;
    switch (static_cast<quint32>(volume.f_type)) {
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case 0xFF534D42u: // CIFS
    case 0xFE534D42u: // SMB2
    case AFS_SUPER_MAGIC:
    case 0x6B414653u: // kAFS
    case CODA_SUPER_MAGIC:
    case 0x00C36400u: // Ceph
    case V9FS_MAGIC:
        return true;
    case FUSE_SUPER_MAGIC: {
        static const QSet<QByteArray> networkFuse { "fuse.sshfs", "fuse.rclone", "fuse.gvfsd-fuse", "fuse.s3fs",
            "davfs", "fuse.davfs", "fuse.glusterfs", "glusterfs", "fuse.davfs2" };
        return networkFuse.contains(QStorageInfo(path).fileSystemType());
    }
    default:
        return false;
    }
}

bool isManagedTrash(const std::optional<QString> &path)
{
    if (!path)
        return false;
    // Any whole component equal to the recovery folder name counts, case-sensitively:
    // "/a/<name>/x" does, "/a/<name>x/y" does not.
    const QStringList components = path->split(u'/', Qt::SkipEmptyParts);
    return components.contains(kRecoveryFolderName, Qt::CaseSensitive);
}

TrashPlan prepare(const std::vector<Asset> &assets, const QString &projectID, bool lightroomImported)
{
    if (lightroomImported)
        throw TalvexError(kLightroomRefusal);
    if (assets.empty())
        throw TalvexError(kNothingChosen);

    QSet<QString> seen;
    std::vector<const Asset *> kept;
    for (const Asset &asset : assets) {
        // Duplicates are keyed on the canonical path in NFC form, so two assets naming one file in
        // different spellings or Unicode forms give one item, and the first is kept.
        const QString key = Text::nfc(canonicalSourcePath(asset.path));
        if (seen.contains(key))
            continue;
        seen.insert(key);
        kept.push_back(&asset);
    }

    TrashPlan plan;
    plan.projectID = projectID;
    // One trashed or non-regular asset refuses the whole plan; nothing partial is returned.
    for (const Asset *asset : kept) {
        const struct stat status = statusOf(asset->path);
        if (asset->trashedAt || !S_ISREG(status.st_mode))
            throw TalvexError(kNotTrashable + asset->path);
        plan.items.push_back(TrashItem { *asset, FileFingerprint::read(asset->path) });
    }
    return plan;
}

// For example, plan id "p1" gives "trash-p1.json" inside logDirectory.
QString journalPath(const QString &logDirectory, const QString &planID)
{
    return QDir(logDirectory).filePath(u"trash-"_s + planID + u".json"_s);
}

TrashResult execute(const TrashPlan &plan, const QString &logDirectory, const Recycle &recycle,
    const NetworkVolumeTest &networkVolume, const Progress &progress)
{
    if (plan.items.empty())
        throw TalvexError(kEmptyPlan);
    // Every item is checked before the journal is made, so a stale plan moves nothing and leaves
    // no journal behind.
    for (const TrashItem &item : plan.items)
        validate(item);
    FileSystem::makeFolders(logDirectory);

    TrashResult result;
    result.plan = plan;
    result.logPath = journalPath(logDirectory, plan.id);
    for (const TrashItem &item : plan.items) {
        TrashRecord record;
        record.item = item;
        result.records.push_back(record);
    }
    // The journal is created with every record before the first move, using Durability::Flushed.
    RunJournal journal { result, Journal::Writer(result.logPath, toJson(result), Journal::Durability::Flushed) };

    // Without a supplied test, the statfs-based check above decides.
    const NetworkVolumeTest onNetwork = networkVolume ? networkVolume : NetworkVolumeTest(isNetworkVolume);
    const auto total = static_cast<qint64>(plan.items.size());
    for (std::size_t index = 0; index < result.records.size(); ++index) {
        try {
            runItem(journal, index, recycle, onNetwork);
            // A failing report stops the run like any other failure: files have moved, so the caller must
            // still get the result that says where they are. The run stops at its first failure, so every
            // item up to this one is trashed.
            if (progress)
                progress(static_cast<qint64>(index) + 1, total);
        } catch (const std::exception &error) {
            // The failure is recorded and the partial result returned rather than thrown, since
            // earlier items have already moved.
            failRun(journal, index, TalvexError::describe(error));
            return result;
        } catch (...) {
            failRun(journal, index, kUnknownFailure);
            return result;
        }
    }
    journal.finish();
    return result;
}

void restore(const Asset &asset)
{
    // Only assets trashed into the recovery area come back here; anything else must be restored
    // from the desktop trash.
    if (!asset.trashedAt || !isManagedTrash(asset.trashPath))
        throw TalvexError(kUseSystemTrash);

    const QString file = Path::standardized(*asset.trashPath);
    const QString payload = Path::parent(file);
    if (Path::fileName(payload) != kPayloadName)
        throw TalvexError(kBadRecoveryPath);
    const QString assetFolder = Path::parent(payload);
    const QString runFolder = Path::parent(assetFolder);
    const QString root = Path::parent(runFolder);
    if (Path::fileName(root) != kRecoveryFolderName || Path::fileName(assetFolder) != asset.id
        || Path::parent(root) != Path::parent(Path::standardized(asset.path)))
        throw TalvexError(kRecoveryPathMismatch);

    // lstat on each level refuses a link anywhere in the chain before anything is opened.
    for (const QString &level : { file, payload, assetFolder, runFolder, root })
        requireNoLink(level);

    // The same walk again on descriptors, so that a link swapped in after the checks above is never followed.
    const QString base = Path::parent(root);
    Descriptor folder(::open(encode(base).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid())
        throw TalvexError::fromErrno(errno, base);
    folder = openRestoreLevel(folder.get(), kRecoveryFolderName, root);
    folder = openRestoreLevel(folder.get(), Path::fileName(runFolder), runFolder);
    Descriptor assetFolderFd = openRestoreLevel(folder.get(), asset.id, assetFolder);
    Descriptor payloadFd = openRestoreLevel(assetFolderFd.get(), kPayloadName, payload);
    const QString name = Path::fileName(file);
    // listed comes from the checked payload folder, not from a fresh path walk.
    const struct stat listed = statusAt(payloadFd.get(), name, file);
    if (S_ISLNK(listed.st_mode))
        throw TalvexError(kRecoveryPathIsLink);

    const QString manifestPath = Path::join(assetFolder, kManifestName);
    Descriptor manifestFd(
        ::openat(assetFolderFd.get(), encode(kManifestName).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!manifestFd.valid())
        throw TalvexError::fromErrno(errno, manifestPath);
    const ManagedTrashManifest manifest
        = managedTrashManifestFromJson(Json::parse(FileSystem::readAll(manifestFd.get(), manifestPath)));
    // The manifest must name the same asset and original path as the library's record.
    if (manifest.item.asset.id != asset.id || manifest.item.asset.path != asset.path)
        throw TalvexError(kRecoveryContentMismatch);

    if (!S_ISREG(listed.st_mode))
        throw TalvexError(kRecoveryContentMismatch);
    Descriptor content(::openat(payloadFd.get(), encode(name).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!content.valid())
        throw TalvexError::fromErrno(errno, file);
    // The status is taken before hashing and compared afterwards, both on the descriptor and by
    // name in the folder. A write during hashing, or a file put in place of the name, therefore
    // stops the restore.
    struct stat hashed {
    };
    if (::fstat(content.get(), &hashed) != 0)
        throw TalvexError::fromErrno(errno, file);
    if (FileSystem::hashDescriptor(content.get(), file) != manifest.hash)
        throw TalvexError(kRecoveryContentMismatch);

    struct stat occupant {
    };
    // Any existing file at the original path refuses early with its own message; the move itself
    // would not replace it either.
    if (::stat(encode(asset.path).constData(), &occupant) == 0)
        throw TalvexError(kOriginalOccupied + asset.path);

    // The file that was hashed is the one that moves: anything written or swapped in since is refused.
    struct stat current {
    };
    if (::fstat(content.get(), &current) != 0 || !sameFile(hashed, current)
        || !sameFile(hashed, statusAt(payloadFd.get(), name, file)))
        throw TalvexError(kRecoveryContentMismatch);
    // The move goes from the checked payload descriptor to the original path, never replacing.
    moveExclusivelyAt(payloadFd.get(), name, AT_FDCWD, asset.path, file, asset.path);
}

namespace Detail
{

// Both ends are relative to the current folder, and the paths double as the names shown in
// messages.
void moveExclusively(const QString &from, const QString &to)
{
    moveExclusivelyAt(AT_FDCWD, from, AT_FDCWD, to, from, to);
}

void linkThenUnlink(const QString &from, const QString &to)
{
    linkThenUnlinkAt(AT_FDCWD, from, AT_FDCWD, to, from, to);
}

} // namespace Detail

} // namespace TrashOrganizer

} // namespace Talvex
