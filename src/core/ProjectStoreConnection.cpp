// The project store's connection: opened, checked in place before each write, committed, and closed.
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "DatabaseCopy.h"
#include "DatabaseFile.h"
#include "FileSystem.h"
#include "ProjectStore.h"
#include "ProjectStoreInternal.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{

using namespace StoreInternal;

namespace
{

// A save replaces the project's whole payload, whose old pages are freed. With secure deletion fully on (the
// default of some builds of the database library) every freed page is also zeroed in the log, which doubles
// what a save writes; the fast form zeroes only where that costs no extra writing.
constexpr const char *kSchema
    = "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA secure_delete=FAST; CREATE TABLE IF NOT EXISTS "
      "project(id TEXT PRIMARY KEY, "
      "name TEXT NOT NULL, payload BLOB NOT NULL, updated REAL NOT NULL); CREATE TABLE IF NOT EXISTS audit(id "
      "INTEGER PRIMARY KEY, project_id TEXT, event TEXT, detail TEXT, created REAL);";

// The log size, in pages, from which a commit has the log copied into the database file: the library's own default
// for the copy it would otherwise make inside the commit.
constexpr int kCheckpointPages = 1000;

const QString kDiskFull = u"支持文件夹所在的磁盘已满，请先释放空间："_s;
const QString kLocked
    = u"项目数据库正被其他程序占用，等待后仍未释放。请关闭正在使用它的程序（如备份工具或数据库查看器）后再试："_s;
const QString kReadOnly = u"项目数据库无法写入。请检查该文件及其所在文件夹的写入权限，或磁盘是否为只读："_s;
const QString kIoError = u"读写项目数据库时出错。请检查磁盘或存储设备是否仍然连接、可用，然后再试："_s;
const QString kMoved = u"项目数据库已不在原处（被移动、删除或替换），本次未写入。请将它放回原处后再试："_s;
const QString kWrittenOver = u"项目数据库已在原处被其他内容覆盖（例如复制进来的备份），本次未写入，之后也不再写入。"
                             u"请退出澄拣后再检查这个文件："_s;
const QString kLogSetAside = u"覆盖之前本次运行保存的更改留在日志中，已移到这里（数据库不会读取它）："_s;
const QString kLogNotMoved = u"日志无法移开，仍在原处，下次打开时会被读入现在的文件："_s;
const QString kLogSharedMoved
    = u"另有程序正连接着这个位置的数据库，日志暂时无法并入原来的文件，保持原样：那个程序断开连接时，"
      u"或下次打开这个位置的数据库时（包括澄拣下次启动），日志可能被并入这个位置现在的文件；"
      u"那个程序若在澄拣退出之前断开连接，澄拣下次保存或退出时会把日志并入原来的文件："_s;
const QString kLogSharedAside = u"另有程序正连接着这个位置的数据库，日志暂时无法移开，保持原样：那个程序断开连接时，"
                                u"或下次打开这个位置的数据库时（包括澄拣下次启动），日志可能被并入这个位置现在的文件；"
                                u"那个程序若在澄拣退出之前断开连接，澄拣下次保存或退出时会把日志移开："_s;
const QString kNamelessLead
    = u"项目数据库文件已被删除，或被另一个文件替换，原来的文件已不存在，本次未写入，之后也不再写入。"_s;
const QString kNameless
    = kNamelessLead + u"本次运行保存过的全部内容已另存为一个完整的数据库，退出澄拣后可用它替换项目数据库："_s;
const QString kNamelessNotChecked
    = u"本次运行保存过的内容未能另存为完整的数据库：另存的副本缺少本次运行最后保存的内容或已损坏，已删除。"_s;
const QString kNamelessAtPath = kNamelessLead + kNamelessNotChecked
    + u"这个位置现在的数据库（连同它的日志）含有本次运行最后保存的内容，并通过了完整性检查，澄拣下次启动会读到它，"
      u"无需替换："_s;
const QString kNamelessLost = kNamelessLead + kNamelessNotChecked
    + u"这个位置现在的数据库也缺少本次运行最后保存的内容或已损坏，这些内容可能已经丢失。请不要用任何副本替换项目数据库"
      u"，"
      u"退出澄拣后再检查这个文件："_s;
const QString kNamelessNotKept = u"项目数据库文件已被删除，或被另一个文件替换，原来的文件已不存在，本次未写入。"
                                 u"本次运行保存过的内容未能另存，下次保存或退出时会再试："_s;
const QString kNamelessLogSetAside = u"本次运行保存的更改留在日志中，已移到这里（数据库不会读取它）："_s;
const QString kLogWithoutDatabase = u"上次运行留下的项目数据库日志找不到它的数据库文件（文件已被移走或是空的），"
                                    u"数据库不会读取它，已移到这里："_s;
const QString kPutBackBesideItsFile
    = u"\n退出澄拣后，把它改名为 %1，放回它所属的数据库文件旁边，即可取回其中的更改。"_s;
const QString kPutBesideABackup = u"\n数据库文件是空的，这份日志只含上次运行最近的改动：退出澄拣后，把它改名为 %1，"
                                  u"放在这个数据库较早的备份的副本旁边，检查那个副本完好后再使用。"_s;
const QString kLogWithoutDatabaseKept
    = u"上次运行留下的项目数据库日志找不到它的数据库文件（文件已被移走或是空的），而日志无法移开。"
      u"为免它被删除，没有打开项目数据库。请把数据库文件放回原处，或把日志移走后再启动："_s;
const QString kLogWithoutDatabaseShared
    = u"上次运行留下的项目数据库日志找不到它的数据库文件（文件已被移走或是空的），而另有程序正连接着它。"
      u"为免它被删除，没有打开项目数据库。请先关闭那个程序后再启动："_s;
const QString kOutcomeUnknown
    = u"磁盘在保存时报告了错误，之后也无法重新读取项目数据库，本次更改可能已经保存，也可能没有。"
      u"请检查磁盘或存储设备是否仍然连接、可用，然后再试："_s;

// How long a write waits for a lock another program holds on the database (a backup tool, a database viewer)
// before it fails. A save made for the window holds the window meanwhile: long enough to ride out another
// program's own short writes, short enough that a lock held for good fails the save within a second instead of
// freezing the window.
constexpr std::chrono::milliseconds kLockWait { 1000 };
constexpr std::chrono::milliseconds kLockWaitStep { 10 };
// How many symbolic links are followed from the database's path to the file the library opens, as the system does.
constexpr int kLinksFollowed = 40;

// The file the library opens for `path`, before it is opened: the path with its symbolic links followed, in its
// folder's canonical form.
QByteArray libraryPathFor(const QByteArray &path)
{
    QByteArray database = path;
    for (int link = 0; link < kLinksFollowed; ++link) {
        const QString target = QFileInfo(QFile::decodeName(database)).symLinkTarget();
        if (target.isEmpty())
            break;
        database = FileSystem::encodePath(target);
    }
    const QString folder = QFileInfo(QFile::decodeName(database)).absolutePath();
    const QString canonical = QFileInfo(folder).canonicalFilePath();
    if (!canonical.isEmpty())
        database = FileSystem::encodePath(canonical + u'/' + QFileInfo(QFile::decodeName(database)).fileName());
    return database;
}

// The file the library opened for the connection: the path given, with symbolic links resolved.
QByteArray libraryPathOf(sqlite3 *db)
{
    const char *path = sqlite3_db_filename(db, "main");
    return path ? QByteArray(path) : QByteArray();
}

} // namespace

// Copies the log's committed pages into the database file on a thread and connection of its own. The copy (and
// its flush of the database file) would otherwise run inside the commit that filled the log, on the caller's
// thread; a commit is durable once the log is flushed, so nothing waits for the copy. It never blocks the
// store's own writes (a passive copy takes only what was committed when it began).
class ProjectStore::Checkpointer
{
public:
    // Null when no second connection can be opened: the store then keeps the library's copy inside the commit.
    // `opened` is the file the store opened at `path`: the log is copied into it only while it is still there as the
    // store's own copies left it.
    static std::unique_ptr<Checkpointer> open(const QByteArray &path, std::shared_ptr<DatabaseFile> opened)
    {
        sqlite3 *db = nullptr;
        // The connection reads the file's header at once: until it has, it does not know the file keeps a log, and
        // a copy would do nothing.
        if (sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK
            || sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) != SQLITE_OK) {
            sqlite3_close(db);
            return nullptr;
        }
        try {
            return std::unique_ptr<Checkpointer>(new Checkpointer(db, std::move(opened)));
        } catch (const std::system_error &) {
            sqlite3_close(db);
            return nullptr;
        }
    }
    ~Checkpointer()
    {
        stop();
        sqlite3_close(m_db);
    }
    // Ends the copies in the background; `copyWhole` still copies on the caller's thread.
    void stop()
    {
        {
            const std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_one();
        if (m_thread.joinable())
            m_thread.join();
    }
    void request()
    {
        {
            const std::lock_guard lock(m_mutex);
            m_requested = true;
        }
        m_wake.notify_one();
    }
    qint64 completed() const { return m_completed.load(); }
    /// Copies the whole log into the file the store opened, on the caller's thread, trying again for a while where a
    /// reader still on an earlier state of the file holds frames back. True once the log is copied whole.
    bool copyWhole(std::chrono::milliseconds wait)
    {
        const std::lock_guard use(m_use);
        const auto until = std::chrono::steady_clock::now() + wait;
        while (true) {
            int logPages = 0;
            int copiedPages = 0;
            m_opened->beginOwnWrite();
            const int result
                = sqlite3_wal_checkpoint_v2(m_db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logPages, &copiedPages);
            m_opened->endOwnWrite();
            if (result == SQLITE_OK && copiedPages >= logPages)
                return true;
            if (std::chrono::steady_clock::now() >= until)
                return false;
            std::this_thread::sleep_for(kRetryPause);
        }
    }

private:
    Checkpointer(sqlite3 *db, std::shared_ptr<DatabaseFile> opened)
        : m_db(db)
        , m_opened(std::move(opened))
        , m_thread([this] { run(); })
    {
    }
    void run()
    {
        std::unique_lock lock(m_mutex);
        int retries = 0;
        while (true) {
            const auto due = [this] { return m_requested || m_stop; };
            if (retries > 0)
                m_wake.wait_for(lock, kRetryPause, due);
            else
                m_wake.wait(lock, due);
            if (m_stop)
                return;
            m_requested = false;
            lock.unlock();
            // Nothing is copied in the background into a database moved, deleted or replaced meanwhile, as nothing is
            // saved into it; the store copies what its log holds into its own file when it finds it so. Nor into
            // one written over in place, where the copy would mix the log into another database.
            if (m_opened->standing() != DatabaseFile::Standing::InPlace) {
                retries = 0;
                lock.lock();
                continue;
            }
            // A reader still on an earlier state of the file holds back the pages committed after it: the copy then
            // stops short of the end of the log, and is tried again shortly, for a while, until the whole log is in
            // the file. Only a whole copy counts as done. Past that the next commit's request tries again.
            int logPages = 0;
            int copiedPages = 0;
            int result = SQLITE_ERROR;
            {
                const std::lock_guard use(m_use);
                m_opened->beginOwnWrite();
                result = sqlite3_wal_checkpoint_v2(m_db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logPages, &copiedPages);
                m_opened->endOwnWrite();
            }
            const bool whole = result == SQLITE_OK && copiedPages >= logPages;
            if (whole)
                ++m_completed;
            retries = (whole || retries >= kRetries) ? 0 : retries + 1;
            lock.lock();
        }
    }

    static constexpr std::chrono::milliseconds kRetryPause { 20 };
    static constexpr int kRetries = 50;

    sqlite3 *m_db = nullptr;
    std::shared_ptr<DatabaseFile> m_opened;
    // The connection is used by one thread at a time: its own, or a caller's that has the log copied at once.
    std::mutex m_use;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_requested = false;
    bool m_stop = false;
    std::atomic<qint64> m_completed { 0 };
    std::thread m_thread;
};

int ProjectStore::logCommitted(void *store, sqlite3 *db, const char *name, int pages)
{
    auto *self = static_cast<ProjectStore *>(store);
    self->m_opened->noteCommit(pages);
    if (pages < kCheckpointPages)
        return SQLITE_OK;
    if (self->m_checkpointer) {
        self->m_checkpointer->request();
        return SQLITE_OK;
    }
    // Without a second connection the copy is made here, as the library's own would be, and told as the store's.
    if (self->m_opened->standing() != DatabaseFile::Standing::InPlace)
        return SQLITE_OK;
    self->m_opened->beginOwnWrite();
    sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    self->m_opened->endOwnWrite();
    return SQLITE_OK;
}

qint64 ProjectStore::backgroundCheckpoints() const { return m_checkpointer ? m_checkpointer->completed() : 0; }

ProjectStore::ProjectStore(const QString &path)
    : m_folder(QFileInfo(path).absolutePath())
    , m_path(QFileInfo(path).absoluteFilePath())
    , m_encodedPath(FileSystem::encodePath(m_path))
{
    FileSystem::makeFolders(m_folder);
    setAsideLogWithoutDatabase();
    // A log whose every frame was copied into a database file holds nothing a file lacks, but the library would read it
    // anew into whatever file is at the path now: left by a session whose file was moved away while another program
    // stayed connected, it belongs to the file moved, not to one put there since.
    DatabaseFile::dropCopiedLogLeftAt(libraryPathFor(m_encodedPath));
    openConnection(true);
    // The file as it was opened (and created, when it was missing), which every later write checks it still is.
    m_libraryPath = libraryPathOf(m_db);
    m_opened = std::make_shared<DatabaseFile>(m_encodedPath, m_libraryPath, std::nullopt);
    m_identity = m_opened->identity();
    // The hook replaces the library's own copy inside the commit.
    m_checkpointer = Checkpointer::open(m_encodedPath, m_opened);
    sqlite3_wal_hook(m_db, &ProjectStore::logCommitted, this);
    m_worker = Worker::start();
}

void ProjectStore::setAsideLogWithoutDatabase()
{
    // The log is beside the file the library opens.
    const QByteArray database = libraryPathFor(m_encodedPath);
    struct stat file {
    };
    const bool missing = ::stat(database.constData(), &file) != 0;
    if (missing ? errno != ENOENT : file.st_size > 0)
        return;
    const QByteArray log = database + "-wal";
    struct stat status {
    };
    if (::lstat(log.constData(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size == 0)
        return;
    const QByteArray index = database + "-shm";
    if (DatabaseFile::connectedAt(index))
        throw TalvexError(kLogWithoutDatabaseShared + QFile::decodeName(log));
    const std::optional<QByteArray> aside = DatabaseFile::moveAside(log);
    if (!aside)
        throw TalvexError(kLogWithoutDatabaseKept + QFile::decodeName(log));
    // The index describes the log just moved; the library makes it anew.
    ::unlink(index.constData());
    // Beside the file it belongs to, wherever that was moved, the log gives back everything; beside an emptied file
    // there is nothing of the database left for it to complete.
    m_openingNotice = kLogWithoutDatabase + QFile::decodeName(*aside)
        + (missing ? kPutBackBesideItsFile : kPutBesideABackup).arg(QFileInfo(QFile::decodeName(log)).fileName());
}

void ProjectStore::openConnection(bool create)
{
    const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(m_encodedPath.constData(), &m_db, flags, nullptr) != SQLITE_OK) {
        sqlite3_close(m_db);
        m_db = nullptr;
        throw TalvexError(u"项目数据库无法打开"_s);
    }
    sqlite3_busy_handler(m_db, &ProjectStore::waitForLock, this);
    if (sqlite3_exec(m_db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
        const TalvexError refused = failure(QString::fromUtf8(sqlite3_errmsg(m_db)));
        sqlite3_close(m_db);
        m_db = nullptr;
        throw refused;
    }
    if (m_payloadLimit > 0)
        sqlite3_limit(m_db, SQLITE_LIMIT_LENGTH, m_payloadLimit);
    m_pageCacheKiB = 0;
    m_reconnectDue = false;
}

void ProjectStore::learnIdentity()
{
    if (!m_identity && m_opened)
        m_identity = m_opened->identity();
}

void ProjectStore::reconnect()
{
    if (m_db && m_opened)
        checkInPlace(false);
    learnIdentity();
    // Every connection of this process to the file goes first: while one stays open, a new one would take the
    // shared index of the log as it stands instead of reading the log itself.
    m_checkpointer.reset();
    for (sqlite3_stmt **statement : { &m_release, &m_upsert, &m_auditInsert }) {
        sqlite3_finalize(*statement);
        *statement = nullptr;
    }
    // A statement still open would keep the connection, and with it the log's index as it stands.
    if (m_db && sqlite3_close(m_db) != SQLITE_OK)
        throw TalvexError(kSaveFailed);
    m_db = nullptr;
    // The look at the file holds the log's index open: it goes before a new connection reads the log anew, which
    // may make the index afresh.
    m_opened.reset();
    alignLogModes();
    // The path may have changed hands while nothing was open: the file found there is then not opened. A look that
    // fails for a while is left to the opening.
    const auto elsewhere = [this] {
        const DatabaseFile::Look look = DatabaseFile::lookAt(m_encodedPath);
        return look.kind == DatabaseFile::Look::Kind::Missing
            || (look.kind == DatabaseFile::Look::Kind::There && m_identity && look.id != *m_identity);
    };
    if (elsewhere())
        throw TalvexError(kMoved + m_path);
    openConnection(false);
    if (elsewhere()) {
        sqlite3_close(m_db);
        m_db = nullptr;
        throw TalvexError(kMoved + m_path);
    }
    m_libraryPath = libraryPathOf(m_db);
    m_opened = std::make_shared<DatabaseFile>(m_encodedPath, m_libraryPath, m_identity);
    learnIdentity();
    m_checkpointer = Checkpointer::open(m_encodedPath, m_opened);
    sqlite3_wal_hook(m_db, &ProjectStore::logCommitted, this);
}

void ProjectStore::alignLogModes() const
{
    // The library makes the log and its index with the database file's permissions. Made while the file could not be
    // written, they stay unwritable once the file's permission is mended, and every write would still be refused.
    struct stat database {
    };
    if (::stat(m_encodedPath.constData(), &database) != 0
        || ::faccessat(AT_FDCWD, m_encodedPath.constData(), W_OK, AT_EACCESS) != 0)
        return;
    for (const char *suffix : { "-wal", "-shm" }) {
        const QByteArray path = m_libraryPath + suffix;
        struct stat log {
        };
        if (::stat(path.constData(), &log) == 0 && log.st_uid == ::geteuid()
            && ::faccessat(AT_FDCWD, path.constData(), W_OK, AT_EACCESS) != 0 && errno == EACCES)
            ::chmod(path.constData(), (log.st_mode | (database.st_mode & 0666)) & 07777);
    }
}

void ProjectStore::connectForWriting()
{
    if (m_db && !m_reconnectDue && sqlite3_db_readonly(m_db, "main") != 1)
        return;
    reconnect();
}

void ProjectStore::commit(std::span<const std::pair<QString, double>> written)
{
    if (sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) {
        m_movedSettled = false;
        m_lastStored.assign(written.begin(), written.end());
        return;
    }
    const TalvexError refused = failure(QString::fromUtf8(sqlite3_errmsg(m_db)));
    const int code = sqlite3_errcode(m_db) & 0xff;
    abandon();
    if ((code != SQLITE_IOERR && code != SQLITE_FULL) || written.empty())
        throw refused;
    // The library wrote the log and failed only at the end (a flush the disk refused): the commit may be in the log,
    // whole, where the next opening would find it. What a new connection reads is what the database holds, when it
    // is the first to open the log and reads it anew. While another program stays connected throughout, the new
    // connection reads through that program's index, which never took the commit in: not finding it there proves
    // nothing.
    const bool sharedBefore = m_opened && m_opened->othersConnected();
    std::optional<bool> stored;
    try {
        reconnect();
        const bool shared = sharedBefore && m_opened->othersConnected();
        Statement read(m_db, "SELECT updated FROM project WHERE id=?", kSaveFailed);
        stored = true;
        for (const auto &[id, updated] : written) {
            read.bindText(1, id);
            const int status = read.step();
            if (status == SQLITE_ROW) {
                if (!sameBits(sqlite3_column_double(read.get(), 0), updated))
                    stored = false;
            } else if (status == SQLITE_DONE) {
                stored = false;
            } else {
                stored.reset();
                break;
            }
            sqlite3_reset(read.get());
        }
        if (shared && stored == false)
            stored.reset();
    } catch (const std::exception &) {
        stored.reset();
    }
    if (!stored)
        throw SaveOutcomeUnknown(kOutcomeUnknown + m_path + u"（"_s + refused.message() + u"）"_s);
    if (!*stored)
        throw refused;
    m_lastStored.assign(written.begin(), written.end());
}

bool ProjectStore::writeRefused() const
{
    // Asked of the system without opening anything: closing a descriptor of the database file would let go of the
    // library's locks on it. A read-only mount answers EROFS, an immutable file EPERM, a missing permission EACCES.
    const QByteArray folder = FileSystem::encodePath(QFileInfo(QFile::decodeName(m_libraryPath)).absolutePath());
    for (const QByteArray &path : { m_libraryPath, QByteArray(m_libraryPath + "-wal"), folder }) {
        if (::faccessat(AT_FDCWD, path.constData(), W_OK, AT_EACCESS) == 0)
            continue;
        if (errno == EROFS || errno == EPERM || errno == EACCES)
            return true;
    }
    return false;
}

ProjectStore::~ProjectStore()
{
    // Only making ready for a save is cut short; saves asked for are stored first.
    {
        const std::lock_guard lock(m_warmingMutex);
        m_closing = true;
        if (m_warming)
            sqlite3_interrupt(m_db);
    }
    if (m_worker)
        m_worker->stop();
    m_worker.reset();
    // The copy under way ends first; closing the store's connection, the last one, then copies the rest. Its connection
    // stays until the log is settled: it copies the log while another program shares it.
    if (m_checkpointer)
        m_checkpointer->stop();
    // Not when the file was moved, deleted or replaced meanwhile: the library then leaves its log behind at the path,
    // where the next opening would read it into whatever file is there now (a copy put back from a backup would
    // come back as a mix of both). What the log holds was committed to the file the store opened, so it is copied
    // into that file, through the store's own connection (never into one found at the path), and the log emptied,
    // unless another program shares the log. Beside a file written over in place the log is moved aside.
    using Standing = DatabaseFile::Standing;
    const Standing standing = m_opened ? m_opened->standing() : Standing::InPlace;
    const bool nameless = standing == Standing::Elsewhere && m_opened->nameless();
    if (m_db && nameless)
        settleNameless();
    if (m_db && !nameless && (standing == Standing::Elsewhere || standing == Standing::Unknown))
        settleMoved();
    if (m_db && standing == Standing::WrittenOver)
        settleWrittenOver();
    m_checkpointer.reset();
    sqlite3_finalize(m_release);
    sqlite3_finalize(m_upsert);
    sqlite3_finalize(m_auditInsert);
    sqlite3_close(m_db);
    // The library keeps the emptied log and its index at the path of a file no longer there.
    if (standing == Standing::Elsewhere)
        m_opened->dropEmptyLogLeftAt();
}

TalvexError ProjectStore::failure(const QString &text) const
{
    // The system's error number is that of the last failed call of any kind; it counts only for an I/O failure.
    const int code = sqlite3_errcode(m_db) & 0xff;
    const int system = sqlite3_system_errno(m_db);
    const bool full = code == SQLITE_FULL || (code == SQLITE_IOERR && (system == ENOSPC || system == EDQUOT));
    // The database's own words say what failed, not what the user can do about it: that is said before them.
    QString advice;
    if (full)
        advice = kDiskFull + m_folder;
    else if (code == SQLITE_BUSY || code == SQLITE_LOCKED)
        advice = kLocked + m_path;
    else if (code == SQLITE_READONLY || code == SQLITE_PERM || (code == SQLITE_IOERR && system == EROFS)
        || (code == SQLITE_IOERR && writeRefused()))
        advice = kReadOnly + m_path;
    else if (code == SQLITE_IOERR)
        advice = kIoError + m_path;
    if (advice.isEmpty())
        return TalvexError(text);
    const QString own = QString::fromUtf8(sqlite3_errmsg(m_db));
    return TalvexError(advice + u"（"_s + (own == text ? text : text + u"："_s + own) + u"）"_s);
}

void ProjectStore::checkInPlace(bool forWriting)
{
    using Standing = DatabaseFile::Standing;
    Standing standing = Standing::Elsewhere;
    if (m_opened)
        standing = forWriting ? m_opened->standingForWriting() : m_opened->standing();
    learnIdentity();
    if (standing == Standing::InPlace || standing == Standing::Unknown)
        return;
    if (!sqlite3_get_autocommit(m_db))
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    // At once, not at the close: a crash before it would leave the log at the path for the next opening to read into
    // the file found there.
    if (standing == Standing::Elsewhere && m_opened && m_opened->nameless())
        throw TalvexError(settleNameless());
    if (standing == Standing::Elsewhere)
        throw TalvexError(kMoved + m_path + settleMoved());
    throw TalvexError(kWrittenOver + m_path + settleWrittenOver());
}

QString ProjectStore::settleMoved()
{
    // A log set aside is no longer at the path; truncating it would empty the copy the user was told of.
    if (!m_db || !m_opened || m_movedSettled || m_namelessLogAside)
        return {};
    // What the log holds was committed to the file the store opened, which its connection still has: the log is
    // copied into it and emptied. Not while another program has a connection on the log: that program may have
    // opened the file now at the path and committed into the same log.
    int copied = SQLITE_ERROR;
    const bool alone = m_opened->whileAlone(
        [&] { copied = sqlite3_wal_checkpoint_v2(m_db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr); });
    if (alone) {
        // A copy that fails is tried again at the next refusal and at the close.
        m_movedSettled = copied == SQLITE_OK;
        return {};
    }
    // With another program connected, the log is still copied when nothing in it is that program's: readers of the
    // file now at the path then leave the whole log aside, and nothing of it reaches that file when they close. It is
    // not settled yet: a log copied whole still holds its frames, which an opening with nobody connected reads anew
    // into the file found at the path. It is emptied once the store is alone on it, and an opening drops it otherwise.
    if (copyWhileShared())
        return {};
    return u"\n"_s + kLogSharedMoved + QFile::decodeName(m_opened->logPath());
}

bool ProjectStore::copyWhileShared()
{
    if (!m_checkpointer)
        return false;
    // While the store holds the write lock nobody commits: the log checked is the log copied, which the store's
    // second connection does (a connection cannot copy its log inside a transaction of its own).
    if (sqlite3_exec(m_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        if (!sqlite3_get_autocommit(m_db))
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    }
    const auto release = qScopeGuard([this] { sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr); });
    return m_opened->logHoldsOnlyOwnCommits() && m_checkpointer->copyWhole(kLockWait);
}

QString ProjectStore::settleNameless()
{
    if (m_namelessFinal)
        return *m_namelessFinal;
    if (!m_namelessKept) {
        QString failure;
        switch (keepWholeCopy(failure)) {
        case Kept::Whole:
            break;
        case Kept::Unchecked:
            // The file and its log no longer hold what the store stored: another program changed the log, copying it
            // into the file now at the path or starting it anew. The log is that file's now, and stays as it is.
            m_namelessFinal = (heldAtPath() ? kNamelessAtPath : kNamelessLost) + m_path;
            return *m_namelessFinal;
        case Kept::NotWritten:
            return kNamelessNotKept + failure + setNamelessLogAside();
        }
    }
    // The file the store opened is out of reach, but what it holds is kept whole beside the path. Its log is still
    // copied into it, so that nothing of the log reaches the file now at the path.
    return kNameless + QFile::decodeName(*m_namelessKept) + settleMoved();
}

ProjectStore::Kept ProjectStore::keepWholeCopy(QString &failure)
{
    if (!m_db || !m_opened) {
        failure = kSaveFailed;
        return Kept::NotWritten;
    }
    const QString folder = QFileInfo(m_path).absolutePath();
    for (int attempt = 1; attempt <= DatabaseFile::kAsideAttempts; ++attempt) {
        const QByteArray name = DatabaseFile::asideName(m_encodedPath, attempt);
        const int created = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (created < 0 && errno == EEXIST)
            continue;
        if (created < 0) {
            failure = TalvexError::fromErrno(errno, folder).message();
            return Kept::NotWritten;
        }
        ::close(created);
        // Not through the store's connection: what it reads of pages whose frames another program copied into the file
        // now at the path is the file it opened, which lacks them. The file and the whole log together, read anew as
        // the next opening would, hold every commit in the log.
        try {
            const auto fill
                = [this](int file, int log, const QString &target) { m_opened->copyFileAndLog(file, log, target); };
            if (DatabaseCopy::write(name, fill) == DatabaseCopy::Written::NameTaken)
                continue;
        } catch (const std::exception &error) {
            failure = TalvexError::describe(error);
            return Kept::NotWritten;
        }
        if (!DatabaseCopy::holds(name, m_lastStored)) {
            DatabaseCopy::remove(name);
            return Kept::Unchecked;
        }
        m_namelessKept = name;
        return Kept::Whole;
    }
    failure = kSaveFailed;
    return Kept::NotWritten;
}

bool ProjectStore::heldAtPath() const
{
    // Copies of the file and its log are read, never the files themselves: a connection of this process closed on a
    // log another of its connections has open would let go of that one's locks. The system's temporary folder, not
    // the support folder, whose disk may be full.
    const QTemporaryDir folder;
    if (!folder.isValid())
        return false;
    const QByteArray target = FileSystem::encodePath(folder.filePath(u"check.sqlite"_s));
    const int created = ::open(target.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (created < 0)
        return false;
    ::close(created);
    const QByteArray database = libraryPathFor(m_encodedPath);
    try {
        if (DatabaseCopy::write(target, DatabaseCopy::fromFiles(database, database + "-wal"))
            != DatabaseCopy::Written::Done)
            return false;
    } catch (const std::exception &) {
        return false;
    }
    return DatabaseCopy::holds(target, m_lastStored);
}

QString ProjectStore::setNamelessLogAside()
{
    if (m_namelessLogAside)
        return m_namelessLogAside->isEmpty() ? QString()
                                             : u"\n"_s + kNamelessLogSetAside + QFile::decodeName(*m_namelessLogAside);
    // Nothing of the log may reach the file at the path, and the copy is tried again from the log as it stands, which
    // the store's descriptor still reads once it is moved.
    std::optional<QByteArray> aside;
    const bool alone = m_opened && m_opened->whileAlone([&] { aside = m_opened->setLogAside(); });
    const QString log = m_opened ? QFile::decodeName(m_opened->logPath()) : m_path + u"-wal"_s;
    if (!alone)
        return u"\n"_s + kLogSharedAside + log;
    if (!aside)
        return u"\n"_s + kLogNotMoved + log;
    m_namelessLogAside = *aside;
    return setNamelessLogAside();
}

QString ProjectStore::settleWrittenOver()
{
    if (m_writtenOverSettled)
        return *m_writtenOverSettled;
    // Nothing of the log may go into the file at the path, the close's own copy included.
    if (m_db)
        sqlite3_db_config(m_db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    if (!m_db || !m_opened)
        return {};
    std::optional<QByteArray> aside;
    const bool alone = m_opened->whileAlone([&] { aside = m_opened->setLogAside(); });
    const QString log = QFile::decodeName(m_opened->logPath());
    // Both are tried again at the next refusal and at the close.
    if (!alone)
        return u"\n"_s + kLogSharedAside + log;
    if (!aside)
        return u"\n"_s + kLogNotMoved + log;
    m_writtenOverSettled = aside->isEmpty() ? QString() : u"\n"_s + kLogSetAside + QFile::decodeName(*aside);
    return *m_writtenOverSettled;
}

void ProjectStore::beginWriting()
{
    for (int attempt = 1; sqlite3_exec(m_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK; ++attempt) {
        const TalvexError refused = failure(QString::fromUtf8(sqlite3_errmsg(m_db)));
        const bool readOnly = (sqlite3_errcode(m_db) & 0xff) == SQLITE_READONLY;
        // A file no longer in place is said as such, whatever else failed.
        checkInPlace(false);
        // A connection that opened the log while it could not be written keeps it read-only, whatever is mended since:
        // one opened anew sees the log as it is now, at once and at the next save.
        if (readOnly && attempt == 1) {
            reconnect();
            continue;
        }
        m_reconnectDue = m_reconnectDue || readOnly;
        throw refused;
    }
    // Once the lock is held, which may have been waited for: a file put at the path meanwhile takes nothing either.
    checkInPlace(true);
}

int ProjectStore::waitForLock(void *store, int attempt)
{
    auto &began = static_cast<ProjectStore *>(store)->m_lockWaitBegan;
    const auto now = std::chrono::steady_clock::now();
    if (attempt == 0)
        began = now;
    FaultPoint::reach("store-lock-wait");
    if (now - began >= kLockWait)
        return 0;
    std::this_thread::sleep_for(kLockWaitStep);
    return 1;
}
} // namespace Talvex
