#pragma once

#include <optional>
#include <string>

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

// The journal that the file organizer, the trash engine and delivery keep of a run. Rewriting the whole
// journal at every change costs the square of the number of files, so a run writes it whole once at the
// start, appends each change as one short JSON line to the log "<journal>.log" beside it, and writes it whole
// once more at the end, when the log is removed. A finished run therefore leaves the journal alone, in its
// usual form; a run cut short leaves the journal of its start and the log, which `read` puts together.
//
// The log's first line names the journal it belongs to: {"journal":"<SHA-256 of the journal's bytes>"}. Each
// further line changes one object, a record (the element "index" of the journal's records: the array under
// "records", or the journal itself when it is an array) or, without "index", the journal's top object:
// {"index":3,"set":{"state":"moved"},"unset":["temporary"]}.
namespace Talvex::Journal
{

/// How hard each change is pressed to disk.
enum class Durability {
    /// The journal, the log's creation and every line are flushed to stable storage before the call returns.
    Flushed,
    /// Written, but left to the system's own write-back.
    Unflushed,
};

/// When a line of a `Flushed` journal reaches stable storage.
enum class Flush {
    /// Before the call returns: for a change that must be on disk before the file operation it announces.
    Now,
    /// With the next line flushed, or at the end: for a change that reports a file operation done. The line is
    /// written at once, so a crash of the process keeps it; only a power failure can lose it, and then the
    /// record still reads as under way, which is what it was until that operation.
    Later,
};

/// The log kept beside the journal at `journalPath`.
QString logPath(const QString &journalPath);

/// Writes one run's journal. Not copyable; one writer per run.
class Writer
{
public:
    /// Writes `document` whole to `path` (indented, keys sorted, replacing a file there atomically) and starts an
    /// empty log beside it, removing a log left there by an earlier run. Throws the system's error.
    Writer(QString path, nlohmann::json document, Durability durability);
    /// A run left without `finish` (an exception from a caller's callback) still ends with the journal whole:
    /// the changes logged so far are written in its place. Failures are ignored; the log then stays.
    ~Writer();
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    /// Record `index` now reads `record`: appends one line with the keys that changed, nothing when none did.
    /// Throws the system's error; after a failed append the log takes no further lines (each later change
    /// throws), so a torn line can only ever be its last.
    void recordChanged(std::size_t index, const nlohmann::json &record, Flush flush = Flush::Now);
    /// The journal's top-level `key` now holds `value`, or is gone when nullopt. Throws as `recordChanged`.
    void fieldChanged(const std::string &key, const std::optional<nlohmann::json> &value);
    /// Writes `document` whole in the journal's place and removes the log. Throws the system's error; the log
    /// then stays, and with the journal still tells every change.
    void finish(const nlohmann::json &document);

    const QString &path() const { return m_path; }

private:
    void append(const nlohmann::json &line, Flush flush);

    QString m_path;
    QString m_logPath;
    nlohmann::json m_document;
    Durability m_durability;
    std::optional<QString> m_broken;
    bool m_finished = false;
};

/// The journal at `path` with the lines of its log applied in order. A last line without its line feed (cut off
/// by a crash) is ignored, and so is a log that names another journal (left behind by a finished run that could
/// not remove it). Throws the system's error when the journal or an existing log cannot be read, and
/// TalvexError when the journal or a complete line of its log is not what the writer writes.
nlohmann::json read(const QString &path);

} // namespace Talvex::Journal
