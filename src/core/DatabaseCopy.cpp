/*
 * Writes a database and its log as a fresh pair of files, has the database library fold the log
 * into the file by switching the journal mode to DELETE, and checks such a copy through a
 * read-only connection of its own. `write` takes a `Fill`, such as the one `fromFiles` builds, and
 * a scope guard calls `remove` on every failure after the log name was claimed. `holds` runs the
 * quick check, then compares each stored project's saving time bit for bit.
 */
#include "DatabaseCopy.h"

#include <bit>
#include <cerrno>

#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include "FileSystem.h"
#include "Foundation.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex::DatabaseCopy
{

namespace
{

QString folderOf(const QByteArray &path) { return QFileInfo(QFile::decodeName(path)).absolutePath(); }

// Closes the descriptor even when the flush fails; returns the flush's error first, else the
// close's, and 0 when both succeed.
int syncAndClose(int fd)
{
    const int synced = ::fsync(fd) == 0 ? 0 : errno;
    const int closed = ::close(fd) == 0 ? 0 : errno;
    return synced ? synced : closed;
}

} // namespace

Written write(const QByteArray &target, const Fill &fill)
{
    const QByteArray logPath = target + "-wal";
    // A log of that name left by an earlier attempt would be read into the copy.
    const int log = ::open(logPath.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    // The guard below is set up only after this check, because its `remove` would also unlink the
    // other "-wal" file that holds this name.
    if (log < 0 && errno == EEXIST) {
        ::unlink(target.constData());
        return Written::NameTaken;
    }
    // From here on, a throw removes the target, the log just created and anything the library made
    // beside them.
    auto removeAll = qScopeGuard([&target] { remove(target); });
    if (log < 0) {
        const int failed = errno;
        throw TalvexError::fromErrno(failed, folderOf(target));
    }
    FileSystem::Descriptor logFile(log);
    FileSystem::Descriptor file(::open(target.constData(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0) {
        const int failed = errno;
        throw TalvexError::fromErrno(failed, folderOf(target));
    }
    fill(file.get(), logFile.get(), folderOf(target));
    // Flushed and closed with their outcome seen: a copy the disk did not take is not kept.
    int failed = 0;
    // Released before closing so the owners don't close them again; the first error is kept, so
    // the file's error wins over the log's.
    for (FileSystem::Descriptor *written : { &file, &logFile }) {
        const int closing = syncAndClose(written->release());
        failed = failed ? failed : closing;
    }
    if (failed)
        throw TalvexError::fromErrno(failed, folderOf(target));

    // Read as the next opening reads a database with its log, then copied into the file whole and the log removed.
    sqlite3 *db = nullptr;
    int result = sqlite3_open_v2(target.constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    QByteArray mode;
    if (result == SQLITE_OK) {
        result = sqlite3_exec(
            db, "PRAGMA journal_mode=DELETE",
            [](void *into, int columns, char **values, char **) {
                if (columns > 0 && values[0])
                    *static_cast<QByteArray *>(into) = values[0];
                return 0;
            },
            &mode, nullptr);
    }
    // Read before `sqlite3_close`, which frees the text; with no handle, the result code's own
    // description is used.
    const QString words = QString::fromUtf8(db ? sqlite3_errmsg(db) : sqlite3_errstr(result));
    sqlite3_close(db);
    if (result != SQLITE_OK || mode != "delete")
        throw TalvexError(words + u"："_s + folderOf(target));
    try {
        FileSystem::syncDirectory(folderOf(target));
    } catch (const std::exception &) {
        // The copy is on the disk; only its name may not survive a power cut.
    }
    // Reached only after both files were flushed and the log was folded in, so the copy stays.
    removeAll.dismiss();
    return Written::Done;
}

Fill fromFiles(const QByteArray &file, const QByteArray &log)
{
    // Captures both paths by value. A missing log leaves `logOut` empty, while any other failure
    // to open the log throws.
    return [file, log](int fileOut, int logOut, const QString &target) {
        const FileSystem::Descriptor from(::open(file.constData(), O_RDONLY | O_CLOEXEC));
        if (from.get() < 0) {
            const int failed = errno;
            throw TalvexError::fromErrno(failed, QFile::decodeName(file));
        }
        FileSystem::copyDescriptor(from.get(), QFile::decodeName(file), fileOut, target);
        const FileSystem::Descriptor fromLog(::open(log.constData(), O_RDONLY | O_CLOEXEC));
        if (fromLog.get() < 0 && errno != ENOENT) {
            const int failed = errno;
            throw TalvexError::fromErrno(failed, QFile::decodeName(log));
        }
        if (fromLog.get() >= 0)
            FileSystem::copyDescriptor(fromLog.get(), QFile::decodeName(log), logOut, target);
    };
}

bool holds(const QByteArray &target, std::span<const Stored> stored)
{
    sqlite3 *db = nullptr;
    const auto closeDb = qScopeGuard([&db] { sqlite3_close(db); });
    if (sqlite3_open_v2(target.constData(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
        return false;
    sqlite3_stmt *statement = nullptr;
    const auto finalize = qScopeGuard([&statement] { sqlite3_finalize(statement); });
    // A sound database answers exactly one row, "ok"; a second row would be a listed problem.
    if (sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &statement, nullptr) != SQLITE_OK
        || sqlite3_step(statement) != SQLITE_ROW
        || QByteArray(reinterpret_cast<const char *>(sqlite3_column_text(statement, 0))) != "ok"
        || sqlite3_step(statement) != SQLITE_DONE)
        return false;
    sqlite3_finalize(statement);
    statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT updated FROM project WHERE id=?", -1, &statement, nullptr) != SQLITE_OK)
        return false;
    for (const auto &[id, updated] : stored) {
        const QByteArray utf8 = id.toUtf8();
        sqlite3_reset(statement);
        sqlite3_bind_text(statement, 1, utf8.constData(), -1, SQLITE_TRANSIENT);
        // `bit_cast` compares exact bits, so 0.0 and -0.0 differ; with an empty `stored`, the
        // quick check alone decides.
        if (sqlite3_step(statement) != SQLITE_ROW
            || std::bit_cast<quint64>(sqlite3_column_double(statement, 0)) != std::bit_cast<quint64>(updated))
            return false;
    }
    return true;
}

void remove(const QByteArray &target)
{
    // The empty suffix removes the target itself; failed unlinks, such as for files that never
    // existed, are ignored.
    for (const char *suffix : { "", "-wal", "-shm", "-journal" })
        ::unlink(QByteArray(target + suffix).constData());
}

} // namespace Talvex::DatabaseCopy
