#pragma once

#include <array>
#include <mutex>
#include <optional>
#include <utility>

#include <QByteArray>

namespace Talvex
{

/// The project database's file as the store opened it, and the log and its index beside it that the store's
/// connection uses. The file changes only where a connection copies the log into it: the store's own, or another
/// program's going through the database library, which the log's index then shows (how much of the log was copied,
/// and the log's salt, which changes when it starts anew). How the file was left when last found in place (size and
/// time of change) is kept with that state of the index, so that a file written over in place by another program
/// (a backup copied over it) is told apart from a copy of the log, as one moved, deleted or replaced is by device
/// and inode. Used from the store's threads at once.
class DatabaseFile
{
public:
    enum class Standing {
        InPlace,
        /// Moved, deleted, or another file put at the path.
        Elsewhere,
        /// The same file with content that no copy of the log wrote.
        WrittenOver,
        /// The system could not tell: left to the database's own outcome.
        Unknown,
    };

    /// Looks at the file, its log and the log's index at `path` as the store's connection has just opened them.
    explicit DatabaseFile(QByteArray path);
    /// Only once the store's connections are closed: a descriptor closed on a file lets go of every lock this
    /// process holds on it.
    ~DatabaseFile();
    DatabaseFile(const DatabaseFile &) = delete;
    DatabaseFile &operator=(const DatabaseFile &) = delete;

    /// How the file at the path stands. A look that fails for a moment (an interrupted call, a stale network handle,
    /// a permission being changed) is taken once more; only the errors that say so mean that no file is there.
    Standing standing() const;
    /// After each commit of the store's: the log may have started anew.
    void noteCommit();
    /// Bracket each copy of the store's own into the file.
    void beginOwnWrite();
    void endOwnWrite();

    /// Removes the log and its index from the path while the store's connections are still open, when they are the
    /// ones these connections use: a file written over in place would otherwise have the log of the file that was
    /// there read into it by the next opening, also after a crash.
    void dropLogInUse() const;
    /// Removes the log and its index left at the path once the store's connections are closed, when they are the
    /// ones these connections used and no other process has the index open: one that opened the file found at the
    /// path would be using them as its own. With `emptyOnly`, a log that still holds anything is kept.
    void dropLogLeftAt(bool emptyOnly) const;

private:
    /// How much of the log has been copied into the file and the log's salt, as the index tells them; zeros without
    /// an index.
    std::array<quint32, 3> copiedLog() const;

    QByteArray m_path;
    std::optional<std::pair<quint64, quint64>> m_id;
    std::optional<std::pair<quint64, quint64>> m_log;
    std::optional<std::pair<quint64, quint64>> m_index;
    int m_indexFile = -1;
    const unsigned char *m_indexView = nullptr;
    mutable std::mutex m_mutex;
    mutable std::optional<std::array<qint64, 3>> m_content;
    mutable std::array<quint32, 3> m_copied {};
    int m_writing = 0;
    quint64 m_generation = 0;
};

} // namespace Talvex
