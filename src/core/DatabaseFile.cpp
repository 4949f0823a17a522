#include "DatabaseFile.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <QScopeGuard>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Foundation.h"

namespace Talvex
{

namespace
{

// What the system tells of the file at a path: which file it is (device and inode), and how writes left it (its
// size and the time its content last changed, to the nanosecond). A look that fails for a moment (an interrupted
// call, a stale network handle, a permission being changed) is taken once more; only the errors that say so mean
// that no file is there.
struct FileLook {
    enum class Kind { There, Missing, Unknown };
    Kind kind = Kind::Unknown;
    std::pair<quint64, quint64> id;
    std::array<qint64, 3> content {};
};

int statAt(const QByteArray &path, struct stat &status)
{
    // A test makes the look fail here with the error number it throws.
    try {
        FaultPoint::reach("store-stat");
    } catch (const std::system_error &failure) {
        errno = failure.code().value();
        return -1;
    }
    return ::stat(path.constData(), &status);
}

FileLook lookAt(const QByteArray &path)
{
    struct stat status {
    };
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (statAt(path, status) == 0)
            return { FileLook::Kind::There, { quint64(status.st_dev), quint64(status.st_ino) },
                { qint64(status.st_size), qint64(status.st_mtim.tv_sec), qint64(status.st_mtim.tv_nsec) } };
        if (errno == ENOENT || errno == ENOTDIR)
            return { FileLook::Kind::Missing };
    }
    return {};
}

std::optional<std::pair<quint64, quint64>> idOf(const QByteArray &path)
{
    struct stat status {
    };
    if (::stat(path.constData(), &status) != 0)
        return std::nullopt;
    return std::pair { quint64(status.st_dev), quint64(status.st_ino) };
}

// The index's first bytes: its header, then how far the log was copied into the file.
constexpr qsizetype kIndexBytes = 4096;

} // namespace

DatabaseFile::DatabaseFile(QByteArray path)
    : m_path(std::move(path))
{
    const FileLook file = lookAt(m_path);
    if (file.kind == FileLook::Kind::There) {
        m_id = file.id;
        m_content = file.content;
    }
    m_log = idOf(m_path + "-wal");
    m_index = idOf(m_path + "-shm");
    // Read where the store's connection finds it. Closed only after the store's connections are, as a
    // descriptor closed on a file lets go of every lock this process holds on it.
    m_indexFile = ::open(QByteArray(m_path + "-shm").constData(), O_RDONLY | O_CLOEXEC);
    if (m_indexFile >= 0) {
        struct stat status {
        };
        void *mapped = MAP_FAILED;
        if (::fstat(m_indexFile, &status) == 0 && status.st_size >= kIndexBytes)
            mapped = ::mmap(nullptr, kIndexBytes, PROT_READ, MAP_SHARED, m_indexFile, 0);
        if (mapped != MAP_FAILED)
            m_indexView = static_cast<const unsigned char *>(mapped);
    }
    m_copied = copiedLog();
}

DatabaseFile::~DatabaseFile()
{
    if (m_indexView)
        ::munmap(const_cast<unsigned char *>(m_indexView), kIndexBytes);
    if (m_indexFile >= 0)
        ::close(m_indexFile);
}

DatabaseFile::Standing DatabaseFile::standing() const
{
    if (!m_id)
        return Standing::Elsewhere;
    quint64 generation = 0;
    {
        const std::lock_guard lock(m_mutex);
        generation = m_generation;
    }
    const FileLook file = lookAt(m_path);
    if (file.kind == FileLook::Kind::Missing || (file.kind == FileLook::Kind::There && file.id != *m_id))
        return Standing::Elsewhere;
    if (file.kind == FileLook::Kind::Unknown)
        return Standing::Unknown;
    const std::array<quint32, 3> copied = copiedLog();
    const std::lock_guard lock(m_mutex);
    // While the store copies its log into the file, or if it did since the look, the look cannot tell.
    if (m_writing > 0 || generation != m_generation || !m_content)
        return Standing::InPlace;
    if (file.content != *m_content && copied == m_copied)
        return Standing::WrittenOver;
    // Unchanged, or changed by a copy of the log another connection made.
    m_content = file.content;
    m_copied = copied;
    return Standing::InPlace;
}

void DatabaseFile::noteCommit()
{
    const std::array<quint32, 3> copied = copiedLog();
    const std::lock_guard lock(m_mutex);
    m_copied = copied;
}

void DatabaseFile::beginOwnWrite()
{
    const std::lock_guard lock(m_mutex);
    ++m_writing;
    ++m_generation;
}

void DatabaseFile::endOwnWrite()
{
    const FileLook file = lookAt(m_path);
    const std::lock_guard lock(m_mutex);
    --m_writing;
    ++m_generation;
    if (file.kind == FileLook::Kind::There && m_id && file.id == *m_id)
        m_content = file.content;
    else
        m_content.reset();
    m_copied = copiedLog();
}

void DatabaseFile::dropLogInUse() const
{
    for (const auto &[suffix, id] : { std::pair { "-wal", m_log }, std::pair { "-shm", m_index } }) {
        const QByteArray path = m_path + suffix;
        if (id && idOf(path) == id)
            ::unlink(path.constData());
    }
}

void DatabaseFile::dropLogLeftAt(bool emptyOnly) const
{
    if (!m_index)
        return;
    const QByteArray indexPath = m_path + "-shm";
    const int index = ::open(indexPath.constData(), O_RDWR | O_CLOEXEC);
    if (index < 0)
        return;
    const auto closeIndex = qScopeGuard([index] { ::close(index); });
    struct stat status {
    };
    if (::fstat(index, &status) != 0 || std::pair { quint64(status.st_dev), quint64(status.st_ino) } != *m_index)
        return;
    // Every connection to the database holds a shared lock on this byte of the index while it is open.
    constexpr off_t kConnectedByte = 128;
    struct flock probe {
    };
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = kConnectedByte;
    probe.l_len = 1;
    if (::fcntl(index, F_GETLK, &probe) != 0 || probe.l_type != F_UNLCK)
        return;
    const QByteArray logPath = m_path + "-wal";
    struct stat log {
    };
    if (::stat(logPath.constData(), &log) == 0 && m_log
        && std::pair { quint64(log.st_dev), quint64(log.st_ino) } == *m_log && (!emptyOnly || log.st_size == 0))
        ::unlink(logPath.constData());
    ::unlink(indexPath.constData());
}

std::array<quint32, 3> DatabaseFile::copiedLog() const
{
    if (!m_indexView)
        return {};
    constexpr std::size_t kSalt = 32;
    constexpr std::size_t kBackfill = 96;
    std::array<quint32, 3> copied {};
    std::memcpy(&copied[0], m_indexView + kBackfill, 4);
    std::memcpy(&copied[1], m_indexView + kSalt, 8);
    return copied;
}

} // namespace Talvex
