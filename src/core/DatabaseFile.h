#pragma once

#include <array>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>

#include <QByteArray>

namespace Talvex
{

/// The project database's file as the store opened it, and the log and its index beside it that the store's
/// connections use (beside the file the library opened, symbolic links resolved).
///
/// The file is told apart from another one put at its path by device and inode, and from content written over it in
/// place (a backup copied over it) by its first page. Going through the database library, the file only ever changes
/// where a connection copies the log into it, the store's own or another program's, and only while that connection
/// holds the index's copy lock: so whenever no other process holds that lock, the file's first page is either the one
/// last found there or one of the first-page versions the log holds. A first page that is neither, while the log is
/// the one seen before, was written by something else. While the look cannot tell (a copy under way, the log started
/// anew by another program), the file counts as in place: a check never refuses what it cannot prove. Used from the
/// store's threads at once.
class DatabaseFile
{
public:
    /// A file as the system tells it apart: device and inode.
    using Identity = std::pair<quint64, quint64>;

    enum class Standing {
        InPlace,
        /// Moved, deleted, or another file put at the path.
        Elsewhere,
        /// The same file with content that no copy of the log wrote. Once found, for good.
        WrittenOver,
        /// The system could not tell where the file is: left to the database's own outcome.
        Unknown,
    };

    /// What the system says of the file at `path`: its identity, nullopt when no file is there, or an error for a
    /// look that failed otherwise. A look that fails for a moment (an interrupted call, a stale network handle, a
    /// permission being changed) is taken once more.
    struct Look {
        enum class Kind { There, Missing, Unknown };
        Kind kind = Kind::Unknown;
        Identity id;
    };
    static Look lookAt(const QByteArray &path);

    /// Looks at the file at `path`, as the store's connection has just opened it as `libraryPath` (the same file, with
    /// symbolic links resolved), and at the log and its index beside `libraryPath`. `known` is the file's identity
    /// when the store learnt it before; else it is taken from the file opened now, or at the first look that succeeds.
    DatabaseFile(QByteArray path, QByteArray libraryPath, std::optional<Identity> known);
    /// Only once the store's connections are closed: a descriptor closed on a file lets go of every lock this
    /// process holds on it.
    ~DatabaseFile();
    DatabaseFile(const DatabaseFile &) = delete;
    DatabaseFile &operator=(const DatabaseFile &) = delete;

    /// How the file at the path stands.
    Standing standing();
    /// Which file the store opened, once known.
    std::optional<Identity> identity() const;
    /// Before each write of the store's, once its lock on the log is held: `standing`, after which the log changes
    /// only by that write until its commit.
    Standing standingForWriting();
    /// After each commit of the store's, which left `frames` frames in the log: the first-page versions it added to the
    /// log, and the log started anew by it.
    void noteCommit(int frames);
    /// Bracket each copy of the store's own into the file.
    void beginOwnWrite();
    void endOwnWrite();

    /// Whether another process has a connection on the log's index: each connection holds a lock on it while open.
    bool othersConnected() const;
    /// Runs `work` while no other process can open a connection on the log's index, and returns true; returns false
    /// without running it when another process has one. Only while the store's connections are open.
    bool whileAlone(const std::function<void()> &work);
    /// Moves the log the store's connections use away from the path, under a name the database library never reads,
    /// and removes its index (which holds nothing but where things are in that log), so that nothing of it is read into
    /// the file at the path. Only within `whileAlone`. Returns the log's new path; empty when no log of the store's
    /// with anything in it is at the path; nullopt when it could not be moved.
    std::optional<QByteArray> setLogAside() const;
    /// Removes the log and its index left at the path once the store's connections are closed, when they are the
    /// ones these connections used, the log holds nothing and no other process has the index open.
    void dropEmptyLogLeftAt() const;
    /// The log's path.
    QByteArray logPath() const;

private:
    // The state of the log as its index tells it, read whole.
    struct LogState {
        quint32 change = 0;
        quint32 frames = 0;
        std::array<quint32, 2> salt {};
        quint32 copied = 0;
        quint32 copyBegun = 0;
        qint64 pageSize = 0;
        friend bool operator==(const LogState &, const LogState &) = default;
    };
    enum class Content { Known, CannotTell, Foreign };
    Standing standingLocked(bool forWriting);
    Content examineContent(bool forWriting);
    std::optional<LogState> readLogState() const;
    bool copyByOthers() const;
    /// The page size the file's header gives; nullopt when it cannot be read.
    std::optional<qint64> filePageSize() const;
    QByteArray readFirstPage(qint64 pageSize) const;
    bool learnFrames(const LogState &state);
    std::unordered_set<std::size_t> &generation(const std::array<quint32, 2> &salt);
    bool known(std::size_t digest) const;

    QByteArray m_path;
    QByteArray m_library;
    std::optional<Identity> m_id;
    std::optional<Identity> m_log;
    std::optional<Identity> m_index;
    int m_file = -1;
    int m_logFile = -1;
    int m_indexFile = -1;
    bool m_indexWritable = false;
    mutable std::mutex m_mutex;
    int m_writing = 0;
    bool m_writtenOver = false;
    // The first-page versions seen in the file and in the log, per start of the log (its salt), for the last few.
    std::deque<std::pair<std::array<quint32, 2>, std::unordered_set<std::size_t>>> m_versions;
    // How far the log of each salt has been read for first-page versions.
    std::array<quint32, 2> m_readSalt {};
    quint32 m_readFrames = 0;
    // The start of the log up to which every first-page version is known.
    std::optional<std::array<quint32, 2>> m_knownSalt;
    // The log as the check before the store's write under way found it, whole.
    std::optional<LogState> m_writeCheck;
};

} // namespace Talvex
