#pragma once

#include <functional>
#include <optional>
#include <vector>

#include <QString>

#include <nlohmann/json_fwd.hpp>

#include "Models.h"

// The trash engine: a confirmed plan moves files to the system trash or, where a network volume refuses it,
// into a recovery area beside the files; every run leaves a journal that says where each file is.
namespace Talvex
{

/// One asset to trash: the asset as it was when the plan was made and its file's fingerprint then.
struct TrashItem {
    Asset asset;
    FileFingerprint fingerprint;

    /// The asset's id.
    const QString &id() const { return asset.id; }

    friend bool operator==(const TrashItem &, const TrashItem &) = default;
};

/// A trash operation as the user confirms it.
struct TrashPlan {
    QString id = newIdentifier();
    QString projectID;
    std::vector<TrashItem> items;

    friend bool operator==(const TrashPlan &, const TrashPlan &) = default;
};

/// Journal states of one item, written exactly as their raw values.
enum class TrashState { Pending, Running, Trashed, Failed };

QString rawValue(TrashState value);
template <> std::optional<TrashState> fromRaw<TrashState>(QStringView raw);
template <> std::span<const TrashState> allCases<TrashState>();

/// One journal entry.
struct TrashRecord {
    TrashItem item;
    /// Any text is accepted when read; the engine writes the four states above.
    QString state = rawValue(TrashState::Pending);
    /// Where the file went (system trash or recovery area). On a "failed" record: the recovery-area
    /// destination that was prepared, while the file is still at its place.
    std::optional<QString> resultingPath;
    std::optional<QString> error;

    friend bool operator==(const TrashRecord &, const TrashRecord &) = default;
};

/// The journal of one run, and the value returned to the caller.
struct TrashResult {
    TrashPlan plan;
    QString logPath;
    std::vector<TrashRecord> records;
    /// The message that stopped the run; absent after a complete run.
    std::optional<QString> error;

    /// The records whose state is exactly "trashed", in record order.
    std::vector<TrashRecord> completed() const;

    friend bool operator==(const TrashResult &, const TrashResult &) = default;
};

/// The record kept beside each file in a recovery area ("restore.json"): what the file is and its content hash.
struct ManagedTrashManifest {
    TrashItem item;
    QString hash;

    friend bool operator==(const ManagedTrashManifest &, const ManagedTrashManifest &) = default;
};

nlohmann::json toJson(const TrashItem &value);
nlohmann::json toJson(const TrashPlan &value);
nlohmann::json toJson(const TrashRecord &value);
nlohmann::json toJson(const TrashResult &value);
nlohmann::json toJson(const ManagedTrashManifest &value);

// Readers throw TalvexError for a missing required key or a value of the wrong type; unknown keys are ignored.
TrashItem trashItemFromJson(const nlohmann::json &json);
TrashPlan trashPlanFromJson(const nlohmann::json &json);
TrashRecord trashRecordFromJson(const nlohmann::json &json);
TrashResult trashResultFromJson(const nlohmann::json &json);
ManagedTrashManifest managedTrashManifestFromJson(const nlohmann::json &json);

namespace TrashOrganizer
{

/// The name of the hidden recovery folder beside trashed files on a network volume.
inline const QString kRecoveryFolderName = QStringLiteral(".VorniqTalvexTrash");

/// Moves the file at the path away and returns where it went (or nullopt when unknown); may throw.
using Recycle = std::function<std::optional<QString>(const QString &path)>;
/// Whether the file at the path lies on a network volume.
using NetworkVolumeTest = std::function<bool(const QString &path)>;
/// Called with the number of items trashed so far and the number of items in the plan.
using Progress = std::function<void(qint64 done, qint64 total)>;

/// Whether the file's volume is a network file system (NFS, SMB, AFS, Coda, Ceph, 9p, or a network FUSE
/// file system). A volume that cannot be examined counts as local. Never throws.
bool isNetworkVolume(const QString &path);

/// Whether a trash path lies in a recovery area: one of its components is exactly ".VorniqTalvexTrash".
/// False for nullopt. Never throws.
bool isManagedTrash(const std::optional<QString> &path);

/// Builds the plan for the confirmation sheet. Assets whose paths lead to the same file name in the same
/// real folder are kept once (the first). Throws the Lightroom refusal before anything else, then for an
/// empty list, the system's error for a file that cannot be examined, "素材离线、为符号链接或已移入废纸篓："
/// for a trashed asset or a path that is not a regular file, and the fingerprint's own error.
TrashPlan prepare(const std::vector<Asset> &assets, const QString &projectID, bool lightroomImported);

/// Where `execute` keeps the journal of the plan with this id: "trash-<plan id>.json" in `logDirectory`.
QString journalPath(const QString &logDirectory, const QString &planID);

/// Runs a confirmed plan with the journal "trash-<plan id>.json" in `logDirectory`: written whole at the start and
/// at the end, and every change in between flushed to disk as one line of the log beside it (removed at the end). Each
/// file goes through `recycle` when given, else to the system trash; when that fails and `networkVolume` says the file
/// is on a network volume, into the recovery area beside it. Throws (with nothing moved) for an empty plan, an item
/// that changed since the plan was made, a log folder that cannot be created or a first journal that cannot be written.
/// After that it never throws: the run stops at the first failure, which is recorded in the record and the result.
TrashResult execute(const TrashPlan &plan, const QString &logDirectory, const Recycle &recycle = {},
    const NetworkVolumeTest &networkVolume = isNetworkVolume, const Progress &progress = {});

/// Moves a file trashed into a recovery area back to the asset's path, after checking that the asset is
/// trashed there, that the area's layout leads back to this asset and its folder, that no part of it is a
/// symbolic link, that the manifest names this asset and path with the file's current content, and that the
/// asset's path is free. Throws at the first failed check with nothing moved. The manifest and the emptied
/// folders stay.
void restore(const Asset &asset);

// Shared by the trash run and the restore; declared here so that the fallback can be tested on a file
// system that has the exclusive rename.
namespace Detail
{
/// Renames without ever replacing: renameat2 with RENAME_NOREPLACE, or link() then unlink() where the file
/// system refuses that flag. Throws "目标已有同名文件，未覆盖：<to>" when the fallback meets an existing
/// target and "无法安全移动文件（<errno>），请检查 NAS 权限及连接：<from>" for any other rename failure.
void moveExclusively(const QString &from, const QString &to);
/// The fallback alone: link() then unlink(); an existing target throws "目标已有同名文件，未覆盖：<to>".
void linkThenUnlink(const QString &from, const QString &to);
} // namespace Detail

} // namespace TrashOrganizer

} // namespace Talvex
