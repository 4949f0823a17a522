#pragma once

#include <functional>
#include <optional>
#include <span>
#include <vector>

#include <QString>

#include <nlohmann/json_fwd.hpp>

#include "Models.h"

namespace Talvex
{

/// The file operation the user asked for.
enum class OrganizerRequest { Copy, Move, Restore };
/// What is done to one file of a plan.
enum class OrganizerAction { Copy, Move, CrossVolumeCopy };

QString rawValue(OrganizerRequest value);
QString rawValue(OrganizerAction value);
QString title(OrganizerRequest value);
QString title(OrganizerAction value);

template <> std::optional<OrganizerRequest> fromRaw<OrganizerRequest>(QStringView raw);
template <> std::optional<OrganizerAction> fromRaw<OrganizerAction>(QStringView raw);
template <> std::span<const OrganizerRequest> allCases<OrganizerRequest>();
template <> std::span<const OrganizerAction> allCases<OrganizerAction>();

/// The states a journal record goes through, written as their raw values. A record keeps its state as text: any
/// text is accepted when a journal is read.
enum class OrganizerState { Pending, Running, Copied, Moved, Failed };

QString rawValue(OrganizerState value);
template <> std::optional<OrganizerState> fromRaw<OrganizerState>(QStringView raw);
template <> std::span<const OrganizerState> allCases<OrganizerState>();

/// One file of a plan.
struct OrganizerItem {
    QString id = newIdentifier();
    /// Canonical source path (copy, move) or the moved file's current path (restore).
    QString source;
    QString target;
    OrganizerAction action = OrganizerAction::Copy;
    /// Taken along as a sidecar or a same-name photo partner, not chosen by the user.
    bool linked = false;
    /// The source as it was when the plan was made.
    FileFingerprint fingerprint;
    /// Restore only: the content the file must still have.
    std::optional<QString> expectedHash {};

    friend bool operator==(const OrganizerItem &, const OrganizerItem &) = default;
};

/// A complete operation as shown for confirmation.
struct OrganizerPlan {
    QString id = newIdentifier();
    QString projectID;
    OrganizerRequest request = OrganizerRequest::Copy;
    /// Entries the user chose; companions and skipped restore records make it differ from the item count.
    qint64 selectedCount = 0;
    QString destination;
    std::vector<OrganizerItem> items {};

    friend bool operator==(const OrganizerPlan &, const OrganizerPlan &) = default;
};

/// One journal entry.
struct OrganizerRecord {
    OrganizerItem item;
    QString state = rawValue(OrganizerState::Pending);
    std::optional<QString> sha256 {};
    std::optional<QString> temporary {};
    std::optional<QString> error {};

    friend bool operator==(const OrganizerRecord &, const OrganizerRecord &) = default;
};

/// The journal of one run, and what the run returns.
struct OrganizerResult {
    OrganizerPlan plan;
    QString logPath;
    std::vector<OrganizerRecord> records {};
    std::optional<QString> error {};

    /// Records that read "copied" or "moved".
    qint64 completedCount() const;
    /// Whether any record reads "moved".
    bool hasMoved() const;

    friend bool operator==(const OrganizerResult &, const OrganizerResult &) = default;
};

nlohmann::json toJson(const OrganizerItem &value);
nlohmann::json toJson(const OrganizerPlan &value);
nlohmann::json toJson(const OrganizerRecord &value);
nlohmann::json toJson(const OrganizerResult &value);
OrganizerItem organizerItemFromJson(const nlohmann::json &json);
OrganizerPlan organizerPlanFromJson(const nlohmann::json &json);
OrganizerRecord organizerRecordFromJson(const nlohmann::json &json);
OrganizerResult organizerResultFromJson(const nlohmann::json &json);

namespace FileOrganizer
{

/// Items completed so far, total items.
using Progress = std::function<void(qint64, qint64)>;

/// The standardized path with its parent folder resolved through symbolic links (shared with the trash
/// engine and the rating writer).
using Talvex::canonicalSourcePath;

/// `Copy` for a copy request; otherwise `Move` on one device and `CrossVolumeCopy` across devices.
OrganizerAction action(OrganizerRequest request, qint64 sourceDevice, qint64 targetDevice);

/// Builds a copy or move plan for the chosen assets and their companions (XMP/ACR sidecars, and for photos
/// the same-name photo partners) into `target`, and validates it. Throws TalvexError with a ready-to-show
/// message, or the system's error, when the plan cannot run.
OrganizerPlan prepare(const std::vector<Asset> &assets, const QString &target, const QString &projectID,
    OrganizerRequest request, bool lightroomImported);

/// Throws when the plan cannot run now: a source changed or is not a readable regular file, a target name
/// is invalid or taken (names compared after NFC and lower-casing), a folder is not writable, a move left
/// its volume, or a destination lacks space. Changes nothing on disk.
void validate(const OrganizerPlan &plan);

/// Where `execute` keeps the journal of the plan with this id: "<plan id>.json" in `logDirectory`.
QString journalPath(const QString &logDirectory, const QString &planID);

/// Runs a confirmed plan item by item with the journal "<plan id>.json" in `logDirectory`: written whole at the
/// start and at the end, and every step before and after it happens flushed as one line of the log beside it
/// (removed at the end). Throws only before the first file is touched (validation, the log folder, the first
/// journal); afterwards the first failing item stops the run and the result carries its message. Copies are
/// written under a hidden temporary name in the target folder, verified by SHA-256, flushed and committed by
/// a rename that never replaces; a temporary copy is never deleted. `progress` is called after each item.
OrganizerResult execute(const OrganizerPlan &plan, const QString &logDirectory, const Progress &progress = {});

/// Whether the journal record's file was moved: the record reads "moved", or it reads "running" for a move whose
/// file is at its target and no longer at its source (a run cut off between the rename and the journal line that
/// would have said so). Looks at the disk only for such a "running" record.
bool moved(const OrganizerRecord &record);

/// A restore plan from a move journal (with the log beside it applied, when a run was cut short): every file the
/// journal shows moved (also a move interrupted after the
/// rename) goes back to where it was, provided its content is still the recorded one. Files already back in
/// place are skipped. Throws when the journal cannot be read, holds nothing to restore, or any file cannot be
/// restored safely; changes nothing on disk.
OrganizerPlan recoveryPlan(const QString &logPath);

} // namespace FileOrganizer

} // namespace Talvex
