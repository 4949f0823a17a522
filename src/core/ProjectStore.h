#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include <QByteArray>
#include <QSet>
#include <QString>

#include "Models.h"

struct sqlite3;
struct sqlite3_stmt;

namespace Talvex
{

namespace PayloadReader
{
struct Forms;
}
class DatabaseFile;

/// A save whose commit failed at the disk and whose outcome could not be read back afterwards: the database may
/// hold the change or not.
class SaveOutcomeUnknown : public TalvexError
{
public:
    using TalvexError::TalvexError;
    void raise() const override { throw *this; }
    SaveOutcomeUnknown *clone() const override { return new SaveOutcomeUnknown(*this); }
};

/// The project database: every work project as one JSON payload, and an audit row per save.
/// Used from one thread at a time; its work on the database runs on a thread of its own, which the caller waits for.
class ProjectStore
{
public:
    /// Opens or creates the database, creating missing folders. Throws "项目数据库无法打开", the database's
    /// own message when the schema cannot be set up, or the file system's error for the folder.
    explicit ProjectStore(const QString &path);
    ~ProjectStore();
    ProjectStore(const ProjectStore &) = delete;
    ProjectStore &operator=(const ProjectStore &) = delete;

    /// Stores the project and one audit row in one transaction; on any failure the database is unchanged.
    /// `stored`, when the caller knows it, is the project as its stored payload holds it (as last read from or
    /// written to this database): a project identical to it keeps that payload, and only its time of saving
    /// and the audit row are written, so a save with nothing changed encodes and rewrites nothing.
    void save(const Project &project, const QString &event, const Project *stored = nullptr);
    /// Whether a save of one project over the other keeps the stored payload: the same project, and the same
    /// bytes when encoded.
    static bool storedAlike(const Project &a, const Project &b);

    /// How a save made in the background ended.
    enum class Outcome {
        Stored,
        /// Nothing was written: the database holds no row of the project any more.
        RowGone,
        Failed,
    };
    /// Told on the store's own thread how a save made in the background ended, with the failure's description.
    using Finished = std::function<void(Outcome outcome, const QString &failure)>;
    /// Writes the time of saving and one audit row, for a project stored alike to what the database holds, as
    /// `save` does for one, without waiting: on the store's own thread, after what was asked for before, and
    /// before what is asked for after. A row that is gone is not written (`RowGone`).
    void touchInBackground(const QString &projectID, qint64 assets, const QString &event, const Finished &finished);
    /// Stores the project and one audit row as `save` does without a stored copy, without waiting, in the same
    /// order as `touchInBackground`.
    void saveInBackground(std::shared_ptr<const Project> project, const QString &event, const Finished &finished);
    /// Waits until every save asked for before has ended and told how it ended.
    void finishQueued();
    /// Stamps or clears `archivedAt` on the stored projects with these ids and saves them with
    /// "remove_from_recent" or "restore_recent".
    void setArchived(const QSet<QString> &ids, bool archived);
    /// Every stored project, the most recently saved first; archived ones only with `includeArchived`.
    /// One unreadable project, or a database error while reading, fails the whole listing.
    std::vector<Project> projects(bool includeArchived) const;

    /// The projects that decode and how many stored projects do not.
    struct Listing {
        std::vector<Project> projects;
        qint64 unreadable = 0;
    };
    /// Like `projects`, except that a project whose payload cannot be read is counted instead of failing
    /// the listing (its row stays as it is). A database error while reading still throws.
    Listing readableProjects(bool includeArchived) const;
    /// The listing of `readableProjects(true)` at the opening of the project with id `openingID`: the stored
    /// payload of that project, when it is listed and not archived, is kept as its previous payload, so that its
    /// first save encodes only what changed since, as later saves do. The payload's text serves only where it
    /// is byte for byte what the encoder writes; anything else is encoded at that save.
    Listing openingListing(const QString &openingID);
    /// Whether this store holds the forms of the project's previous payload (read by `openingListing`, made by
    /// a save, or adopted), so that its next save encodes only what changed.
    bool holdsFormsOf(const QString &projectID) const;

    /// The stored form of the project: byte for byte `Json::compact(toJson(project))`. The encoded form of
    /// each asset, and of the rest of the project, that is unchanged since the previous payload of the same
    /// project is reused, and the previous payload is patched in place when the changed pieces keep their
    /// sizes, so a save after one edit encodes and copies only what changed. Throws what the encoding
    /// throws; the returned bytes stay valid however later calls go.
    QByteArray encodePayload(const Project &project);

    /// The stored form of one asset, byte for byte as a payload holds it. It depends on the asset alone, so it
    /// can be made on any thread ahead of a save. Throws what the encoding throws.
    static QByteArray encodeAsset(const Asset &asset);
    /// An asset with the stored form made of it ahead of a save.
    struct EncodedAsset {
        Asset asset;
        QByteArray encoded;
    };
    /// Offers the next save of the project with this id forms made ahead with `encodeAsset`: an asset that
    /// save has to encode and that is still identical to the offered copy with its id is spliced from the
    /// offered form instead of being encoded again. The offer is used by that one save, whatever its outcome,
    /// and replaces any earlier offer.
    void offerEncoded(const QString &projectID, std::vector<EncodedAsset> assets);

    /// What a save of one project encodes, made ahead with `prepare`.
    struct Prepared;
    /// Encodes the whole project as its next save would, on any thread (it touches no store), so that the first
    /// save after a large project opens costs what later ones do. Null when `stop` turned true before the end.
    /// Throws what the encoding throws.
    static std::shared_ptr<Prepared> prepare(const Project &project, const std::atomic<bool> &stop);
    /// Takes prepared forms as the previous payload of their project, unless this store already holds forms
    /// of that project (made by one of its own saves, as fresh). The next save still compares every asset with
    /// the copy its form was made of, so whatever changed meanwhile is encoded then.
    void adopt(std::shared_ptr<Prepared> prepared);
    /// How many assets this store has encoded for its payloads; forms prepared or offered ahead do not count.
    qint64 encodedAssets() const { return m_encodedAssets.load(); }
    /// How many times this store has encoded a project's photo groups for its payloads.
    qint64 encodedGroups() const { return m_encodedGroups.load(); }

    /// Lowers the largest payload the connection accepts (never raises it above the database's own limit).
    void limitPayloadSize(int bytes);

    /// How many times the log's committed pages have been copied into the database file in the background.
    qint64 backgroundCheckpoints() const;

    /// What the opening did that the user should know of (a log left without its database and moved aside); empty when
    /// nothing.
    QString openingNotice() const { return m_openingNotice; }

private:
    class Worker;
    /// Runs `job` on the store's own thread and waits for it.
    template <typename Job> std::invoke_result_t<Job &> onWorker(Job job) const;
    /// Runs `job` on the caller's thread while the store's own thread waits.
    template <typename Job> std::invoke_result_t<Job &> onCaller(Job job) const;
    void saveNow(const Project &project, const QString &event, const Project *stored);
    void inBackground(std::function<Outcome()> work, const Finished &finished);
    QByteArray encodeNow(const Project &project);
    void offerNow(const QString &projectID, std::vector<EncodedAsset> assets);
    /// Makes the connection ready for the next save of the project whose stored forms it keeps.
    void warmUp(const QString &projectID);
    void saveBatch(std::span<const Project> projects, const QString &event);
    bool touch(const QString &projectID, qint64 assets, const QString &event);
    void insertAudit(const QString &projectID, qint64 assets, const QString &event);
    void execute(const char *sql);
    /// Opens the store's connection on the database file (created only with `create`) and sets it up.
    void openConnection(bool create);
    /// Closes the store's connections, and opens them again on the file the store opened. The database library
    /// reads the log anew then, as the next start would: afterwards the connection holds what that start would find.
    void reconnect();
    /// Before a write: a connection that was opened read-only (the library's fallback when the file could not be
    /// written), or that was refused a write, is opened again read-write, so a permission mended meanwhile counts.
    void connectForWriting();
    /// Gives the log and its index, when this user owns them and cannot write them, the write permissions of the
    /// database file, once that file can be written.
    void alignLogModes() const;
    /// Commits the transaction in which each project of `written` got its `updated` time. When the commit fails at
    /// the disk the change may have reached the log anyway, and the next start would read it back: what the database
    /// holds is then read back through a new connection. Returns when the change is stored; throws the failure when
    /// it is not, and `SaveOutcomeUnknown` when that cannot be told.
    void commit(std::span<const std::pair<QString, double>> written);
    /// Whether the database file, its log or its folder cannot be written by this process (a read-only file system or
    /// mount, an immutable file, missing permission).
    bool writeRefused() const;
    /// Rolls the transaction back after a failure.
    void abandon();
    bool m_reconnectDue = false;
    // The database file the store opened (device and inode), which a connection opened again must find at the path.
    // Taken at the first look at the file that succeeds.
    std::optional<std::pair<quint64, quint64>> m_identity;
    /// The database file as the library opened it (symbolic links resolved): its log and the log's index are beside
    /// it.
    QByteArray m_libraryPath;
    int m_payloadLimit = 0;
    /// The failure `text`, with what happened and what the user can do said before it when the disk of the
    /// database's folder is full, the database is locked by another program, cannot be written, or cannot be read
    /// or written at all: the database's own words there ("disk I/O error", "database is locked") do not.
    TalvexError failure(const QString &text) const;
    /// Raises the connection's page cache to hold a payload of this size twice over (never lowers it).
    void fitPageCache(qint64 payloadBytes);
    struct PayloadCache;
    /// `keep`, when given, receives the stored forms of the listed project with the id `keepID`.
    Listing list(bool includeArchived, bool tolerant, const QString &keepID = QString(),
        std::unique_ptr<PayloadCache> *keep = nullptr) const;

    sqlite3 *m_db = nullptr;
    QString m_folder;
    QString m_path;
    QByteArray m_encodedPath;
    /// The database file the store opened, its log beside it, and how the last copy of the log left the file.
    std::shared_ptr<DatabaseFile> m_opened;
    /// Throws, with the transaction under way rolled back, when the file at the database's path is no longer the
    /// one the store opened as its own writes left it: moved, deleted or replaced while the application runs, or
    /// written over in place by another program. What the store would write then goes into a file the user no
    /// longer has at that path, or mixes into the one that is there. What its log holds is first settled so that
    /// nothing of it is left at the path for the next opening to read into the file found there, as far as no other
    /// program shares that log. `forWriting`: the store's write lock is held.
    void checkInPlace(bool forWriting);
    /// A file no longer at the path: what the log holds is copied into the store's own file and the log emptied, while
    /// no other program has a connection on the log; with one connected, it is only copied, when nothing in it is that
    /// program's, and emptied once the store is alone. Returns the text to add to the refusal (empty when nothing needs
    /// saying).
    QString settleMoved();
    /// A file written over in place: the log, which belongs with the content that was there, is moved aside while no
    /// other program has a connection on it. Returns the text to add to the refusal.
    QString settleWrittenOver();
    /// With another program connected to the log: copies it into the store's own file when it holds nothing that
    /// program committed. True once copied whole.
    bool copyWhileShared();
    /// A file with no name left (deleted, or replaced by a file renamed over it): the file and its log are kept whole
    /// in a new file beside the path, and the log is then settled as for a file moved. Only a copy checked to hold what
    /// the store last stored is called whole: where it does not, the log was changed by another program, which is left
    /// to it, and the refusal says whether the file at the path holds that. Where the copy cannot be written, the log
    /// is set aside. Returns the whole refusal.
    QString settleNameless();
    enum class Kept {
        Whole,
        /// Written, but not holding what the store last stored.
        Unchecked,
        NotWritten,
    };
    /// Writes the file the store opened with its log, through the store's own descriptors, into a new database file
    /// "<path>.set-aside-<date>-<time>" and checks it (kept as `m_namelessKept` when whole, removed otherwise).
    /// `failure` says why it was not written.
    Kept keepWholeCopy(QString &failure);
    /// Whether the file at the path, read with the log beside it as the next opening reads them, holds what the store
    /// last stored. Read from copies of them in a folder of its own.
    bool heldAtPath() const;
    /// After a whole copy could not be written: the log moved aside while no other program has it open. The text to
    /// add to the refusal.
    QString setNamelessLogAside();
    // The whole copy of a file with no name left, once written.
    std::optional<QByteArray> m_namelessKept;
    // What was said for good of a file with no name left whose copy did not hold what the store last stored.
    std::optional<QString> m_namelessFinal;
    // The log of a file with no name left, moved aside because no whole copy could be written (empty when there was
    // nothing of the store's at the path to move).
    std::optional<QByteArray> m_namelessLogAside;
    // The projects the store's last commit stored, with their times of saving.
    std::vector<std::pair<QString, double>> m_lastStored;
    /// A log left by an earlier run beside a database file that is missing or empty: the library would delete it when
    /// it makes the file anew, so it is moved aside before the opening (said by `openingNotice`). Throws, opening
    /// nothing, when it cannot be moved or another program has it open.
    void setAsideLogWithoutDatabase();
    QString m_openingNotice;
    // Whether the log of a file no longer at the path has been copied into that file and emptied since the store's last
    // commit.
    bool m_movedSettled = false;
    // What was said of the log of a file written over in place, once settled.
    std::optional<QString> m_writtenOverSettled;
    /// The file's identity at the path, when the first look that succeeds gave it.
    void learnIdentity();
    /// Begins a write transaction ("BEGIN IMMEDIATE") on the file the store opened, checked in place once the lock
    /// is held; throws otherwise.
    void beginWriting();
    /// Waits a short, bounded time for a lock another connection holds (the database library's busy handler).
    static int waitForLock(void *store, int attempt);
    std::chrono::steady_clock::time_point m_lockWaitBegan;
    // Prepared once: a save of a large project should not parse its SQL again each time.
    sqlite3_stmt *m_release = nullptr;
    sqlite3_stmt *m_upsert = nullptr;
    sqlite3_stmt *m_auditInsert = nullptr;
    qint64 m_pageCacheKiB = 0;
    static void splitFrame(const Project &project, QByteArray &prefix, QByteArray &suffix);
    /// `splitFrame` with the photo groups' text taken from the frame `before` was split into, when they are the
    /// same; false when it cannot be.
    static bool splitFrameKeepingGroups(const Project &before, const QByteArray &beforePrefix,
        const QByteArray &beforeSuffix, const Project &frameSource, QByteArray &prefix, QByteArray &suffix);
    /// Lays the payload out anew: each entry's form from `fresh` where it holds one, else from where it lies.
    static void layOut(PayloadCache &cache, std::span<const QByteArray *const> fresh);
    /// A piece of the laid-out payload and the bytes that replace it.
    struct Replacement {
        qsizetype offset;
        qsizetype length;
        const QByteArray *bytes;
    };
    /// Replaces pieces of the laid-out payload in its own storage, in the order of their offsets.
    static void reshape(PayloadCache &cache, std::span<const Replacement> replacements);
    static std::unique_ptr<PayloadCache> storedForms(
        const Project &project, QByteArray payload, const PayloadReader::Forms &forms);
    std::unique_ptr<PayloadCache> m_payloadCache;
    /// Makes `cache` the previous payload's forms.
    void keepForms(std::unique_ptr<PayloadCache> cache);
    // The project whose forms are kept, readable from any thread.
    mutable std::mutex m_formsMutex;
    QString m_formsOf;
    std::atomic<qint64> m_encodedAssets = 0;
    std::atomic<qint64> m_encodedGroups = 0;
    struct Offer;
    std::unique_ptr<Offer> m_offer;
    class Checkpointer;
    std::unique_ptr<Checkpointer> m_checkpointer;
    static int logCommitted(void *store, sqlite3 *db, const char *name, int pages);
    // Whether the store's thread is making ready for a save, which closing the store interrupts.
    std::mutex m_warmingMutex;
    bool m_warming = false;
    bool m_closing = false;
    // Last: it stops first, before anything it uses goes.
    std::unique_ptr<Worker> m_worker;
};

} // namespace Talvex
