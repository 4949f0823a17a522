#include "DatabaseFile.h"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include <QDateTime>
#include <QScopeGuard>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FileSystem.h"
#include "Foundation.h"

namespace Talvex
{

namespace
{

// The layout of the log's index and of the log, as the database library documents them. The index begins with
// two copies of its header (a reader takes them only when both agree), then how far the log was copied into the
// file, then one lock byte per lock, then the page number of each frame of the log.
constexpr std::size_t kHeaderCopy = 48;
constexpr std::size_t kChange = 8;
constexpr std::size_t kInitialised = 12;
constexpr std::size_t kPageSize = 14;
constexpr std::size_t kFrames = 16;
constexpr std::size_t kSalt = 32;
constexpr std::size_t kCopied = 96;
constexpr std::size_t kCopyBegun = 128;
constexpr std::size_t kIndexHeader = 136;
// The page numbers of the frames: the first block of the index holds fewer, after the header.
constexpr quint32 kFramesInFirstBlock = 4096 - kIndexHeader / 4;
constexpr quint32 kFramesPerBlock = 4096;
constexpr qint64 kIndexBlock = 32768;
// Lock bytes: a connection copying the log into the file holds the copy lock; every connection holds a lock on
// the last byte while it is open.
constexpr off_t kCopyLock = 121;
constexpr off_t kConnectedLock = 128;
// The log: its header, then frames of a header and one page each.
constexpr qint64 kLogHeader = 32;
constexpr qint64 kFrameHeader = 24;
// How many starts of the log the first-page versions seen are kept for: the log's latest start and the two before.
constexpr std::size_t kGenerationsKept = 3;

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

std::optional<DatabaseFile::Identity> idOf(int fd)
{
    struct stat status {
    };
    if (fd < 0 || ::fstat(fd, &status) != 0)
        return std::nullopt;
    return DatabaseFile::Identity { quint64(status.st_dev), quint64(status.st_ino) };
}

std::optional<DatabaseFile::Identity> idOf(const QByteArray &path)
{
    struct stat status {
    };
    if (::stat(path.constData(), &status) != 0)
        return std::nullopt;
    return DatabaseFile::Identity { quint64(status.st_dev), quint64(status.st_ino) };
}

quint32 nativeWord(const unsigned char *bytes)
{
    quint32 word = 0;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

quint32 bigEndianWord(const unsigned char *bytes)
{
    return (quint32(bytes[0]) << 24) | (quint32(bytes[1]) << 16) | (quint32(bytes[2]) << 8) | quint32(bytes[3]);
}

// Reads `size` bytes at `offset` whole; false on an error or at the end of the file.
bool readWhole(int fd, void *into, std::size_t size, qint64 offset)
{
    auto *bytes = static_cast<char *>(into);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(fd, bytes + done, size - done, off_t(offset + qint64(done)));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += std::size_t(got);
    }
    return true;
}

std::size_t digestOf(QByteArrayView page)
{
    return std::hash<std::string_view> {}(std::string_view(page.data(), std::size_t(page.size())));
}

bool heldByAnother(int fd, off_t byte)
{
    struct flock probe {
    };
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = byte;
    probe.l_len = 1;
    // When the system cannot say, someone may hold it.
    return ::fcntl(fd, F_GETLK, &probe) != 0 || probe.l_type != F_UNLCK;
}

} // namespace

DatabaseFile::Look DatabaseFile::lookAt(const QByteArray &path)
{
    struct stat status {
    };
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (statAt(path, status) == 0)
            return { Look::Kind::There, { quint64(status.st_dev), quint64(status.st_ino) } };
        if (errno == ENOENT || errno == ENOTDIR)
            return { Look::Kind::Missing, {} };
    }
    return {};
}

DatabaseFile::DatabaseFile(QByteArray path, QByteArray libraryPath, std::optional<Identity> known)
    : m_path(std::move(path))
    , m_library(libraryPath.isEmpty() ? m_path : std::move(libraryPath))
    , m_id(std::move(known))
{
    // Each descriptor is closed only after the store's connections are, as closing one lets go of every lock this
    // process holds on its file.
    m_file = ::open(m_library.constData(), O_RDONLY | O_CLOEXEC);
    if (!m_id)
        m_id = idOf(m_file);
    if (!m_id) {
        // Else taken at the first look that succeeds.
        const Look look = lookAt(m_path);
        if (look.kind == Look::Kind::There)
            m_id = look.id;
    }
    const QByteArray indexPath = m_library + "-shm";
    m_indexFile = ::open(indexPath.constData(), O_RDWR | O_CLOEXEC);
    m_indexWritable = m_indexFile >= 0;
    if (m_indexFile < 0)
        m_indexFile = ::open(indexPath.constData(), O_RDONLY | O_CLOEXEC);
    m_index = idOf(m_indexFile);
    m_logFile = ::open(logPath().constData(), O_RDONLY | O_CLOEXEC);
    m_log = idOf(m_logFile);
    // What the file and the log hold now is where the store begins.
    const std::lock_guard lock(m_mutex);
    examineContent(false);
}

DatabaseFile::~DatabaseFile()
{
    for (const int fd : { m_file, m_logFile, m_indexFile })
        if (fd >= 0)
            ::close(fd);
}

QByteArray DatabaseFile::logPath() const { return m_library + "-wal"; }

std::optional<DatabaseFile::Identity> DatabaseFile::identity() const
{
    const std::lock_guard lock(m_mutex);
    return m_id;
}

DatabaseFile::Standing DatabaseFile::standing()
{
    const std::lock_guard lock(m_mutex);
    return standingLocked(false);
}

DatabaseFile::Standing DatabaseFile::standingForWriting()
{
    const std::lock_guard lock(m_mutex);
    m_writeCheck.reset();
    return standingLocked(true);
}

DatabaseFile::Standing DatabaseFile::standingLocked(bool forWriting)
{
    if (m_writtenOver)
        return Standing::WrittenOver;
    const Look look = lookAt(m_path);
    if (look.kind == Look::Kind::Missing)
        return Standing::Elsewhere;
    if (look.kind == Look::Kind::Unknown)
        return Standing::Unknown;
    if (!m_id)
        m_id = look.id;
    if (look.id != *m_id)
        return Standing::Elsewhere;
    if (m_file < 0) {
        m_file = ::open(m_library.constData(), O_RDONLY | O_CLOEXEC);
        if (m_file >= 0 && idOf(m_file) != m_id) {
            ::close(m_file);
            m_file = -1;
        }
    }
    if (examineContent(forWriting) != Content::Foreign)
        return Standing::InPlace;
    m_writtenOver = true;
    return Standing::WrittenOver;
}

DatabaseFile::Content DatabaseFile::examineContent(bool forWriting)
{
    if (m_writing > 0 || m_file < 0 || m_indexFile < 0)
        return Content::CannotTell;
    // Read between two looks at the index that agree, with nobody else copying the log into the file meanwhile: a
    // copy under way could be read half done.
    const std::optional<LogState> before = readLogState();
    if (!before || copyByOthers())
        return Content::CannotTell;
    const std::optional<QByteArray> page = [&]() -> std::optional<QByteArray> {
        const std::optional<qint64> pageSize = before->pageSize > 0 ? before->pageSize : filePageSize();
        if (!pageSize)
            return std::nullopt;
        QByteArray bytes(*pageSize, Qt::Uninitialized);
        const ssize_t got = ::pread(m_file, bytes.data(), std::size_t(bytes.size()), 0);
        if (got < 0)
            return std::nullopt;
        bytes.truncate(got);
        return bytes;
    }();
    const bool framesRead = page && learnFrames(*before);
    const std::optional<LogState> after = readLogState();
    if (!framesRead || !after || *after != *before || copyByOthers())
        return Content::CannotTell;
    const std::size_t digest = digestOf(*page);
    const bool seen = known(digest);
    // Since the log last started anew where the store saw it, every first page a copy could have written is known.
    if (!seen && m_knownSalt == before->salt)
        return Content::Foreign;
    generation(before->salt).insert(digest);
    m_knownSalt = before->salt;
    if (forWriting)
        m_writeCheck = *before;
    return seen ? Content::Known : Content::CannotTell;
}

void DatabaseFile::noteCommit(int frames)
{
    const std::lock_guard lock(m_mutex);
    const std::optional<LogState> checked = std::exchange(m_writeCheck, std::nullopt);
    if (m_writtenOver)
        return;
    const std::optional<LogState> state = readLogState();
    if (!state || !learnFrames(*state))
        return;
    // The store's own write started the log anew, once the check before it had seen the whole log: what the file held
    // then is known, and so is every version of its first page since. It was this write alone when the log holds one
    // commit more than at the check, and as many frames as the write left (a copy of the whole log made since would
    // have emptied it).
    if (checked && m_knownSalt == checked->salt && state->salt != checked->salt && state->change == checked->change + 1
        && qint64(state->frames) == frames)
        m_knownSalt = state->salt;
}

void DatabaseFile::beginOwnWrite()
{
    const std::lock_guard lock(m_mutex);
    ++m_writing;
}

void DatabaseFile::endOwnWrite()
{
    const std::lock_guard lock(m_mutex);
    --m_writing;
}

std::optional<DatabaseFile::LogState> DatabaseFile::readLogState() const
{
    if (m_indexFile < 0)
        return std::nullopt;
    unsigned char header[kIndexHeader];
    // A writer changes the two copies of the header one after the other.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!readWhole(m_indexFile, header, sizeof header, 0))
            return std::nullopt;
        if (std::memcmp(header, header + kHeaderCopy, kHeaderCopy) != 0)
            continue;
        if (header[kInitialised] != 1)
            return std::nullopt;
        LogState state;
        state.change = nativeWord(header + kChange);
        state.frames = nativeWord(header + kFrames);
        std::memcpy(state.salt.data(), header + kSalt, sizeof state.salt);
        state.copied = nativeWord(header + kCopied);
        state.copyBegun = nativeWord(header + kCopyBegun);
        quint16 size = 0;
        std::memcpy(&size, header + kPageSize, sizeof size);
        // Zero until the log's first frame is written.
        state.pageSize = qint64(size & 0xfe00) + (qint64(size & 0x0001) << 16);
        return state;
    }
    return std::nullopt;
}

std::optional<qint64> DatabaseFile::filePageSize() const
{
    // The file's header gives its page size in bytes 16 and 17, big-endian, 1 standing for 65536. A file still empty
    // has no first page to read.
    unsigned char header[18];
    const ssize_t got = ::pread(m_file, header, sizeof header, 0);
    if (got == 0)
        return 512;
    if (got != ssize_t(sizeof header))
        return std::nullopt;
    const qint64 size = (qint64(header[16]) << 8) | qint64(header[17]);
    if (size == 1)
        return 65536;
    if (size < 512 || (size & (size - 1)) != 0)
        return std::nullopt;
    return size;
}

bool DatabaseFile::copyByOthers() const { return heldByAnother(m_indexFile, kCopyLock); }

bool DatabaseFile::learnFrames(const LogState &state)
{
    if (state.salt != m_readSalt || state.frames < m_readFrames) {
        m_readSalt = state.salt;
        m_readFrames = 0;
    }
    if (state.frames == m_readFrames)
        return true;
    if (state.pageSize == 0)
        return false;
    if (m_logFile < 0) {
        m_logFile = ::open(logPath().constData(), O_RDONLY | O_CLOEXEC);
        m_log = idOf(m_logFile);
        if (m_logFile < 0)
            return false;
    }
    QByteArray numbers;
    QByteArray frame(kFrameHeader + state.pageSize, Qt::Uninitialized);
    auto *frameBytes = reinterpret_cast<unsigned char *>(frame.data());
    quint32 next = m_readFrames + 1;
    while (next <= state.frames) {
        // The page numbers of a run of frames within one block of the index.
        const quint32 block = (next + (kFramesPerBlock - kFramesInFirstBlock) - 1) / kFramesPerBlock;
        const quint32 blockFirst = block == 0 ? 1 : kFramesInFirstBlock + (block - 1) * kFramesPerBlock + 1;
        const quint32 blockLast = block == 0 ? kFramesInFirstBlock : blockFirst + kFramesPerBlock - 1;
        const quint32 last = std::min(blockLast, state.frames);
        const qint64 offset = block == 0 ? qint64(kIndexHeader) + 4 * qint64(next - 1)
                                         : block * kIndexBlock + 4 * qint64(next - blockFirst);
        numbers.resize(4 * qsizetype(last - next + 1));
        if (!readWhole(m_indexFile, numbers.data(), std::size_t(numbers.size()), offset))
            return false;
        for (quint32 i = next; i <= last; ++i) {
            if (nativeWord(reinterpret_cast<const unsigned char *>(numbers.constData()) + 4 * (i - next)) != 1)
                continue;
            if (!readWhole(m_logFile, frameBytes, std::size_t(frame.size()),
                    kLogHeader + qint64(i - 1) * (kFrameHeader + state.pageSize)))
                return false;
            // A frame of this start of the log, for the first page; anything else means the index and the log are
            // being changed under the look.
            if (bigEndianWord(frameBytes) != 1 || std::memcmp(frameBytes + 8, state.salt.data(), 8) != 0)
                return false;
            generation(state.salt).insert(digestOf(QByteArrayView(frame).sliced(kFrameHeader)));
        }
        m_readFrames = last;
        next = last + 1;
    }
    return true;
}

std::unordered_set<std::size_t> &DatabaseFile::generation(const std::array<quint32, 2> &salt)
{
    for (auto &[start, versions] : m_versions)
        if (start == salt)
            return versions;
    if (m_versions.size() == kGenerationsKept)
        m_versions.pop_front();
    return m_versions.emplace_back(salt, std::unordered_set<std::size_t> {}).second;
}

bool DatabaseFile::known(std::size_t digest) const
{
    for (const auto &[start, versions] : m_versions)
        if (versions.contains(digest))
            return true;
    return false;
}

bool DatabaseFile::othersConnected() const { return m_indexFile >= 0 && heldByAnother(m_indexFile, kConnectedLock); }

bool DatabaseFile::whileAlone(const std::function<void()> &work)
{
    // Without the index nobody can be told apart: nothing is done.
    if (m_indexFile < 0)
        return false;
    if (!m_indexWritable) {
        if (othersConnected())
            return false;
        work();
        return true;
    }
    // This process's own connections hold the byte shared; made exclusive, it keeps any other process from opening a
    // connection meanwhile (the library then reports the database busy there), and is made shared again after.
    struct flock lock {
    };
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = kConnectedLock;
    lock.l_len = 1;
    if (::fcntl(m_indexFile, F_SETLK, &lock) != 0)
        return false;
    const auto shareAgain = qScopeGuard([this, lock]() mutable {
        lock.l_type = F_RDLCK;
        ::fcntl(m_indexFile, F_SETLK, &lock);
    });
    work();
    return true;
}

std::optional<QByteArray> DatabaseFile::setLogAside() const
{
    const QByteArray log = logPath();
    struct stat status {
    };
    if (!m_log || ::stat(log.constData(), &status) != 0
        || Identity { quint64(status.st_dev), quint64(status.st_ino) } != *m_log || status.st_size == 0)
        return QByteArray();
    const QByteArray stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss")).toLatin1();
    for (int attempt = 1; attempt <= 100; ++attempt) {
        const QByteArray aside
            = log + ".set-aside-" + stamp + (attempt == 1 ? QByteArray() : "-" + QByteArray::number(attempt));
        const int failure = FileSystem::exclusiveRenameAt(AT_FDCWD, log, AT_FDCWD, aside);
        if (failure == EEXIST)
            continue;
        if (failure != 0)
            return std::nullopt;
        // The index describes the log just moved: the next connection makes it anew from what is at the path.
        const QByteArray index = m_library + "-shm";
        if (m_index && idOf(index) == m_index)
            ::unlink(index.constData());
        return aside;
    }
    return std::nullopt;
}

void DatabaseFile::dropEmptyLogLeftAt() const
{
    if (!m_index)
        return;
    const QByteArray indexPath = m_library + "-shm";
    const int index = ::open(indexPath.constData(), O_RDWR | O_CLOEXEC);
    if (index < 0)
        return;
    const auto closeIndex = qScopeGuard([index] { ::close(index); });
    if (idOf(index) != m_index || heldByAnother(index, kConnectedLock))
        return;
    const QByteArray log = logPath();
    struct stat status {
    };
    if (::stat(log.constData(), &status) == 0 && m_log
        && Identity { quint64(status.st_dev), quint64(status.st_ino) } == *m_log && status.st_size == 0)
        ::unlink(log.constData());
    else if (::stat(log.constData(), &status) == 0)
        return;
    ::unlink(indexPath.constData());
}

} // namespace Talvex
