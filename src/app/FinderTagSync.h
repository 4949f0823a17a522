#pragma once

#include <functional>
#include <map>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "FinderTagWriter.h"
#include "Models.h"

// The Finder tag part of the model: the outbox file's form, the shortcut hint and the background read of the
// read-back. The operations themselves are members of AppModel, defined in FinderTagSync.cpp.
namespace Talvex::FinderTagSync
{

/// The outbox file in the support folder.
inline const QString kOutboxFile = QStringLiteral("FinderTagOutbox.json");

/// The outbox as the file holds it: a compact JSON array of every job.
QByteArray encodeOutbox(const std::map<QString, FinderTagJob> &outbox);

/// The help text of a colour button: the colour's title with " · Alt+" and the first slot holding it (slots
/// counted from 1), the fixed text for no colour.
QString shortcutHint(ColorLabel color, const std::vector<std::optional<ColorLabel>> &slots);

/// The metadata key and value that mark an asset whose colour has been synchronised with its file.
inline const QString kSyncedKey = QStringLiteral("finderColorSynced");
inline const QString kSyncedValue = QStringLiteral("true");
/// The metadata key that marks an asset whose colour, given in the application, has not reached its file: its job
/// could not be stored. Its value says what that job was to do: "true" sets the colour and keeps the file's other
/// tags, "clearAll" removes every tag first, "restore" puts back exactly the annotation's tag list (an undo). Every
/// start in a support folder that takes files queues the job again from the stored project, a job found queued for
/// such an asset is made anew from it, and a read of the files' tags keeps the application's colour (none included)
/// and sends it; a write that leaves no older job for the asset in the outbox file removes the mark.
inline const QString kUnsentKey = QStringLiteral("finderColorUnsent");
inline const QString kUnsentClearAll = QStringLiteral("clearAll");
inline const QString kUnsentRestore = QStringLiteral("restore");

/// The value of the mark for a job with these flags.
QString unsentMark(bool clearAll, bool restoring);

/// The job an asset's mark asks for, made from the asset as the project holds it; nullopt for an asset without the
/// mark. The job has a new id.
std::optional<FinderTagJob> heldJob(const QString &projectID, const Asset &asset);

/// Whether two jobs write the same thing into the same file (their ids aside).
bool sameWrite(const FinderTagJob &a, const FinderTagJob &b);

/// What the read-back found in one file.
struct ReadBack {
    QString id;
    QString path;
    ColorLabel color = ColorLabel::None;
    QStringList tags;
    /// The asset's metadata as read, marked as synchronised, where it was not marked yet: made here rather than on
    /// the main thread, where marking every asset of a large project would copy every asset's metadata at once.
    std::optional<Metadata> synced;
};

/// Reads the colour and tags of every asset's file in order, stopping early when `cancelled` turns true; a
/// file whose colour or tags cannot be read is left out. Never throws.
std::vector<ReadBack> readAll(const std::vector<Asset> &assets, const std::function<bool()> &cancelled);

} // namespace Talvex::FinderTagSync
