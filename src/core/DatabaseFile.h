#pragma once

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QString>

namespace Talvex
{

/// The project database's file as the store opened it, and the log and its index beside it that the store's
/// connections use (beside the file the library opened, symbolic links resolved).
///
/// The file is told apart from another one put at its path by device and inode, and from content written over it in
/// place (a backup copied over it) by its first page. Going through the database library, the file only ever changes
/// where a connection copies the log into it, the store's own or another program's, and only while that connection
/// holds the index's copy lock; a copy takes, for each page, the last version among the frames past those the index
/// counts as copied, up to those it counts once done. So whenever no other process holds that lock, the file's first
/// page is the last version of it among the frames copied since the last look, or, when there is none, the page found
/// at that look (and, after a copy cut short, any version it had begun to copy). A first page that is none of these was
/// written by something else. The first pages of the log are read as the log grows; when the store's own write starts
/// the log anew the frames before are known whole, so the check stays exact. When another program started the log
/// anew since the last look, the versions it copied last are gone, and the file is taken as found. A look that cannot
/// tell (a copy under way, a file cut short or without a database header, as a copy is while it is written) counts the
/// file as in place, and a foreign first page counts only once a later look finds it again: a check never refuses
/// what it cannot prove. Used from the store's threads at once.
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
    /// Whether the file the store opened has no name left: deleted, or replaced by another file renamed over it.
    bool nameless() const;
    /// Whether the log holds nothing that a connection other than the store's has committed since the store opened the
    /// file, or nothing left to copy into the file at all. Only while no other connection can commit: the store holds
    /// the write lock, or is alone on the log.
    bool logHoldsOnlyOwnCommits() const;

    /// Whether another process has a connection on the log's index: each connection holds a lock on it while open.
    bool othersConnected() const;
    /// Whether any connection, this process's own included, is on the log index at `indexPath`: each connection holds a
    /// lock on it while open. True when that cannot be told.
    static bool connectedAt(const QByteArray &indexPath);
    /// At the opening, before this process has a connection on the database at `libraryPath`: the log left beside it
    /// with nobody connected, whose index tells that every frame of it was copied into a database file and whose last
    /// commit is the last one that index counts, holds nothing a database file lacks. The library would read it anew
    /// into whatever file is at the path now, which need not be the one it was copied into (the file may have been
    /// moved away, and another one put there): it is removed with its index. True when removed.
    static bool dropCopiedLogLeftAt(const QByteArray &libraryPath);
    /// Writes what the file the store opened holds into `file`, and its log whole into `log` (nothing when the store
    /// has none), both open for writing, through the store's own descriptors: a file or a log without a name is read
    /// all the same. Throws the system's error, naming `target` for a failed write.
    void copyFileAndLog(int file, int log, const QString &target) const;
    /// Runs `work` while no other process can open a connection on the log's index, and returns true; returns false
    /// without running it when another process has one. Only while the store's connections are open.
    bool whileAlone(const std::function<void()> &work);
    /// Moves the log the store's connections use away from the path, under a name the database library never reads,
    /// and removes its index (which holds nothing but where things are in that log), so that nothing of it is read into
    /// the file at the path. Only within `whileAlone`. Returns the log's new path; empty when no log of the store's
    /// with anything in it is at the path; nullopt when it could not be moved.
    std::optional<QByteArray> setLogAside() const;
    /// The name of a file set aside from `path`, "<path>.set-aside-<yyyyMMdd-HHmmss>", with "-<attempt>" after it from
    /// the second attempt on: a name the database library never reads.
    static QByteArray asideName(const QByteArray &path, int attempt);
    /// How many names are tried for files set aside within the same second.
    static constexpr int kAsideAttempts = 100;
    /// Renames the file at `path` to the first free `asideName`, never replacing a file, and flushes the folder.
    /// Returns the new path; nullopt when it could not be renamed.
    static std::optional<QByteArray> moveAside(const QByteArray &path);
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
    /// Whether the two hold the same commits: what was copied of them aside.
    static bool sameCommits(const LogState &a, const LogState &b)
    {
        return a.salt == b.salt && a.frames == b.frames && a.change == b.change;
    }
    enum class Content { Known, CannotTell, Foreign };
    struct Reading {
        Content content = Content::CannotTell;
        std::size_t digest = 0;
    };
    Standing standingLocked(bool forWriting);
    Content examineContent(bool forWriting);
    Reading lookOnce(bool forWriting);
    std::optional<LogState> readLogState() const;
    bool copyByOthers() const;
    /// The page size the file's header gives; nullopt when it cannot be read.
    std::optional<qint64> filePageSize() const;
    /// Reads the first-page versions of the frames added to the log of the start followed since the last read.
    bool readVersions(const LogState &state);
    /// Follows the log from a start of it that the store did not see: its versions are read from its first frame.
    void restartFollowing(const std::array<quint32, 2> &salt);
    /// Whether the file can hold the first page `digest` with the log as `state` tells it.
    bool couldHold(std::size_t digest, const LogState &state) const;
    /// The file holds `digest` with every frame up to `copied` in it.
    void settleOn(std::size_t digest, quint32 copied);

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
    // Whether the first pages below account for every one the file can hold: false until the first look that can tell,
    // and again once the log started anew unseen.
    bool m_following = false;
    // What the file held at the last look (one of `m_found`), with every frame up to `m_foundCopied` of the log's start
    // `m_salt` copied into it.
    std::unordered_set<std::size_t> m_found;
    quint32 m_foundCopied = 0;
    std::array<quint32, 2> m_salt {};
    // The first-page versions of that start of the log, by frame, as far as read.
    std::vector<std::pair<quint32, std::size_t>> m_versions;
    quint32 m_readFrames = 0;
    // The log as the check before the store's write under way found it, whole.
    std::optional<LogState> m_writeCheck;
    // The log as it stood when the store first looked, or as its own last commit left it, when nobody else had
    // committed between.
    std::optional<LogState> m_ownState;
    bool m_opening = true;
};

} // namespace Talvex
