#include "DatabaseFile.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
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
// The log: its header, then frames of a header and one page each. The header begins with one of two magic numbers (the
// lowest bit telling whether the checksums read the bytes as big-endian words), then the page size and the two salts
// every frame of that start of the log repeats; a frame's header holds its page number, the database's size in pages
// when it ends a commit (0 otherwise), the salts, and a checksum that runs on from the frame before.
constexpr qint64 kLogHeader = 32;
constexpr qint64 kFrameHeader = 24;
constexpr quint32 kLogMagic = 0x377f0682;
constexpr std::size_t kLogPageSize = 8;
constexpr std::size_t kLogSalt = 16;
constexpr std::size_t kLogChecksum = 24;
constexpr std::size_t kFrameCommitSize = 4;
constexpr std::size_t kFrameSalt = 8;
constexpr std::size_t kFrameChecksum = 16;
// Every database file begins with these bytes.
constexpr std::string_view kDatabaseHeader { "SQLite format 3\0", 16 };
// A first page found foreign is looked at again this many times, after a pause that grows each time: a copy written
// over the file is there to stay, while a read that met a write under way finds the file as it was, or cut short.
constexpr int kConfirmingLooks = 3;
constexpr std::chrono::milliseconds kConfirmingPause { 10 };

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

// Flushes the folder that holds `path`, so that a name given there stays; a failure only costs that guarantee.
void syncFolderOf(const QByteArray &path)
{
    try {
        FileSystem::syncDirectory(QFileInfo(QFile::decodeName(path)).absolutePath());
    } catch (const std::exception &) {
    }
}

std::size_t digestOf(QByteArrayView page)
{
    return std::hash<std::string_view> {}(std::string_view(page.data(), std::size_t(page.size())));
}

// Runs the log's checksum over `bytes` (a whole number of pairs of words) on from `sums`.
void checksum(const unsigned char *bytes, std::size_t size, bool bigEndianWords, std::array<quint32, 2> &sums)
{
    for (std::size_t at = 0; at + 8 <= size; at += 8) {
        const quint32 first = bigEndianWords ? bigEndianWord(bytes + at)
                                             : quint32(bytes[at]) | (quint32(bytes[at + 1]) << 8)
                | (quint32(bytes[at + 2]) << 16) | (quint32(bytes[at + 3]) << 24);
        const quint32 second = bigEndianWords ? bigEndianWord(bytes + at + 4)
                                              : quint32(bytes[at + 4]) | (quint32(bytes[at + 5]) << 8)
                | (quint32(bytes[at + 6]) << 16) | (quint32(bytes[at + 7]) << 24);
        sums[0] += first + sums[1];
        sums[1] += second + sums[0];
    }
}

// The last frame of the log in `fd` that ends a commit, reading it as the database library does when it makes the
// log's index anew: frame after frame, as long as each carries the header's salts and the checksum that runs on from
// the one before. Nullopt when the header itself is not a log's, or its salts are not `salt`.
std::optional<quint32> lastCommitOfLog(int fd, const std::array<quint32, 2> &salt)
{
    unsigned char header[kLogHeader];
    if (!readWhole(fd, header, sizeof header, 0))
        return std::nullopt;
    const quint32 magic = bigEndianWord(header);
    if ((magic & ~quint32(1)) != kLogMagic || std::memcmp(header + kLogSalt, salt.data(), sizeof salt) != 0)
        return std::nullopt;
    const bool bigEndianWords = (magic & 1) != 0;
    const qint64 pageSize = bigEndianWord(header + kLogPageSize);
    if (pageSize < 512 || pageSize > 65536 || (pageSize & (pageSize - 1)) != 0)
        return std::nullopt;
    std::array<quint32, 2> sums {};
    checksum(header, kLogChecksum, bigEndianWords, sums);
    if (sums[0] != bigEndianWord(header + kLogChecksum) || sums[1] != bigEndianWord(header + kLogChecksum + 4))
        return std::nullopt;
    QByteArray frame(kFrameHeader + pageSize, Qt::Uninitialized);
    auto *bytes = reinterpret_cast<unsigned char *>(frame.data());
    quint32 lastCommit = 0;
    for (quint32 number = 1;; ++number) {
        if (!readWhole(fd, bytes, std::size_t(frame.size()), kLogHeader + qint64(number - 1) * frame.size()))
            break;
        if (bigEndianWord(bytes) == 0 || std::memcmp(bytes + kFrameSalt, header + kLogSalt, 8) != 0)
            break;
        checksum(bytes, 8, bigEndianWords, sums);
        checksum(bytes + kFrameHeader, std::size_t(pageSize), bigEndianWords, sums);
        if (sums[0] != bigEndianWord(bytes + kFrameChecksum) || sums[1] != bigEndianWord(bytes + kFrameChecksum + 4))
            break;
        if (bigEndianWord(bytes + kFrameCommitSize) != 0)
            lastCommit = number;
    }
    return lastCommit;
}

// A device's numbers, major and minor.
using Device = std::pair<uint, uint>;

// The device of the file system that the mount `mountID` shows, as the list of mounts gives it: the device the
// system's list of locks names each file of that mount by. On most file systems (ext4, xfs, tmpfs) `stat` reports the
// same for each file; on some it reports another (a btrfs subvolume has one of its own, and an overlayfs whose layers
// lie on different file systems gives each layer's). Nullopt when the mount cannot be found.
std::optional<Device> deviceOfMount(quint64 mountID)
{
    QFile mounts(QStringLiteral("/proc/self/mountinfo"));
    if (!mounts.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Each line begins with the mount's number, its parent's, and its device as major:minor in decimal.
    for (const QByteArray &line : mounts.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        bool numbered = false;
        if (fields.size() < 3 || fields[0].toULongLong(&numbered) != mountID || !numbered)
            continue;
        const QList<QByteArray> numbers = fields[2].split(':');
        bool read[2] = {};
        const Device device { numbers.value(0).toUInt(&read[0]), numbers.value(1).toUInt(&read[1]) };
        if (numbers.size() != 2 || !read[0] || !read[1])
            return std::nullopt;
        return device;
    }
    return std::nullopt;
}

// Whether any process, this one included, holds a lock on the file numbered `inode` on the file system of `device`, as
// the system's list of locks tells; nullopt when the list cannot be read. A probe through a descriptor of its own sees
// only other processes' locks, and closing that descriptor would let go of this process's. The list names each file by
// its file system's device and its inode, and two file systems can number their files alike (two tmpfs do): both are
// matched where the device is known. Without it the inode alone is, and a file elsewhere with the same number only
// makes the answer more careful.
std::optional<bool> lockedInList(quint64 inode, const std::optional<Device> &device)
{
    QFile list(QStringLiteral("/proc/locks"));
    if (!list.open(QIODevice::ReadOnly))
        return std::nullopt;
    for (const QByteArray &line : list.readAll().split('\n')) {
        for (const QByteArray &field : line.simplified().split(' ')) {
            // major:minor:inode, the device's numbers in hexadecimal.
            const QList<QByteArray> parts = field.split(':');
            if (parts.size() != 3)
                continue;
            bool read[3] = {};
            const uint major = parts[0].toUInt(&read[0], 16);
            const uint minor = parts[1].toUInt(&read[1], 16);
            const quint64 listed = parts[2].toULongLong(&read[2]);
            if (!read[2] || listed != inode)
                continue;
            if (!device || (read[0] && read[1] && Device { major, minor } == *device))
                return true;
        }
    }
    return false;
}

// One byte of the log's index, to lock or to probe.
struct flock byteAt(off_t byte, short type)
{
    struct flock lock {
    };
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    return lock;
}

// Takes (F_WRLCK) or shares (F_RDLCK) the lock byte every connection holds on the log's index while it is open,
// without waiting; false when another process holds it in a way that conflicts.
bool lockConnected(int index, short type)
{
    struct flock lock = byteAt(kConnectedLock, type);
    return ::fcntl(index, F_SETLK, &lock) == 0;
}

bool heldByAnother(int fd, off_t byte)
{
    struct flock probe = byteAt(byte, F_WRLCK);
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
    const Reading first = lookOnce(forWriting);
    if (first.content != Content::Foreign)
        return first.content;
    // Foreign only once a later look finds the same first page again: a read that met a write under way finds the file
    // as it was at the next look, or cut short.
    std::size_t suspect = first.digest;
    for (int look = 1; look <= kConfirmingLooks; ++look) {
        FaultPoint::reach("store-confirming-look");
        std::this_thread::sleep_for(kConfirmingPause * look);
        const Reading later = lookOnce(forWriting);
        if (later.content == Content::Known)
            return Content::Known;
        if (later.content == Content::Foreign && later.digest == suspect)
            return Content::Foreign;
        if (later.content == Content::Foreign)
            suspect = later.digest;
    }
    return Content::CannotTell;
}

DatabaseFile::Reading DatabaseFile::lookOnce(bool forWriting)
{
    // Read between two looks at the index that agree, with nobody else copying the log into the file meanwhile: a
    // copy under way could be read half done.
    const std::optional<LogState> before = readLogState();
    if (!before || copyByOthers())
        return {};
    // Started anew since the last look, and not by the store's own write (which its commit takes in).
    if (before->salt != m_salt || before->frames < m_readFrames)
        restartFollowing(before->salt);
    if (!readVersions(*before))
        return {};
    if (forWriting && m_following)
        m_writeCheck = *before;
    const std::optional<qint64> pageSize = before->pageSize > 0 ? before->pageSize : filePageSize();
    if (!pageSize)
        return {};
    QByteArray page(*pageSize, Qt::Uninitialized);
    // A file cut short, or without a database's header, is being written (as `cp` empties a file before it writes it)
    // or is not a database at all: neither tells which.
    if (!readWhole(m_file, page.data(), std::size_t(page.size()), 0)
        || !QByteArrayView(page).startsWith(QByteArrayView(kDatabaseHeader.data(), qsizetype(kDatabaseHeader.size()))))
        return {};
    const std::optional<LogState> after = readLogState();
    if (!after || *after != *before || copyByOthers())
        return {};
    const std::size_t digest = digestOf(page);
    if (m_following && !couldHold(digest, *before))
        return { Content::Foreign, digest };
    if (!m_following) {
        // Taken as found: at the opening, or once the log was started anew by another program.
        m_following = true;
        if (std::exchange(m_opening, false))
            m_ownState = *before;
        if (forWriting)
            m_writeCheck = *before;
    }
    settleOn(digest, before->copied);
    return { Content::Known, digest };
}

void DatabaseFile::restartFollowing(const std::array<quint32, 2> &salt)
{
    m_following = false;
    m_ownState.reset();
    m_salt = salt;
    m_readFrames = 0;
    m_versions.clear();
}

bool DatabaseFile::couldHold(std::size_t digest, const LogState &state) const
{
    const auto copiedSince = [&](quint32 frame) { return frame > m_foundCopied && frame <= state.copied; };
    // A copy writes a page only when the last version of it in the log as the copy began is among the frames it may
    // copy: one held back by a reader leaves the page as it was. So while frames are left to copy, the file holds what
    // it held at the last look or any version copied since; once the whole log is copied, the last version of all.
    if (state.copied == state.frames) {
        const auto latest = std::find_if(
            m_versions.crbegin(), m_versions.crend(), [&](const auto &version) { return copiedSince(version.first); });
        if (latest != m_versions.crend() ? latest->second == digest : m_found.contains(digest))
            return true;
    } else if (m_found.contains(digest)
        || std::any_of(m_versions.cbegin(), m_versions.cend(),
            [&](const auto &version) { return copiedSince(version.first) && version.second == digest; })) {
        return true;
    }
    // A copy cut short (its process killed) may have written any version past those, up to where it had begun to copy.
    return std::any_of(m_versions.cbegin(), m_versions.cend(), [&](const auto &version) {
        return version.first > state.copied && version.first <= state.copyBegun && version.second == digest;
    });
}

void DatabaseFile::settleOn(std::size_t digest, quint32 copied)
{
    m_found = { digest };
    m_foundCopied = copied;
    // A copy takes only frames past those copied: the versions before can no longer reach the file.
    std::erase_if(m_versions, [copied](const auto &version) { return version.first <= copied; });
}

void DatabaseFile::noteCommit(int frames)
{
    const std::lock_guard lock(m_mutex);
    const std::optional<LogState> checked = std::exchange(m_writeCheck, std::nullopt);
    if (m_writtenOver)
        return;
    const std::optional<LogState> state = readLogState();
    if (!state)
        return;
    // This write alone, when the log holds one commit more than at the check, and as many frames as the write left.
    const bool alone = checked && state->change == checked->change + 1 && qint64(state->frames) == frames;
    if (state->salt == m_salt && state->frames >= m_readFrames) {
        readVersions(*state);
        if (alone && m_ownState && sameCommits(*checked, *m_ownState))
            m_ownState = *state;
        else
            m_ownState.reset();
        return;
    }
    // The log was started anew by this write, once the check before it had followed the whole log: every frame of the
    // log before had been copied into the file, and the last first-page version among them, if any came after the
    // last look, is what the file holds now. The frames past the check were read then.
    if (!alone || !m_following || checked->salt != m_salt || m_readFrames < checked->frames) {
        restartFollowing(state->salt);
        return;
    }
    const auto latest = std::find_if(m_versions.crbegin(), m_versions.crend(),
        [&](const auto &version) { return version.first > m_foundCopied && version.first <= checked->frames; });
    if (checked->copied != checked->frames) {
        // Not seen whole in the file: any version could be there.
        for (const auto &[frame, digest] : m_versions)
            if (frame > m_foundCopied)
                m_found.insert(digest);
    } else if (latest != m_versions.crend()) {
        m_found = { latest->second };
    }
    m_foundCopied = 0;
    m_salt = state->salt;
    m_readFrames = 0;
    m_versions.clear();
    readVersions(*state);
    // Whatever others committed before is in the file now: the log holds this write alone.
    m_ownState = *state;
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
    // The file's header gives its page size in bytes 16 and 17, big-endian, 1 standing for 65536.
    unsigned char header[18];
    if (!readWhole(m_file, header, sizeof header, 0))
        return std::nullopt;
    const qint64 size = (qint64(header[16]) << 8) | qint64(header[17]);
    if (size == 1)
        return 65536;
    if (size < 512 || (size & (size - 1)) != 0)
        return std::nullopt;
    return size;
}

bool DatabaseFile::copyByOthers() const { return heldByAnother(m_indexFile, kCopyLock); }

bool DatabaseFile::readVersions(const LogState &state)
{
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
        std::vector<std::pair<quint32, std::size_t>> found;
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
            found.emplace_back(i, digestOf(QByteArrayView(frame).sliced(kFrameHeader)));
        }
        m_versions.insert(m_versions.end(), found.cbegin(), found.cend());
        m_readFrames = last;
        next = last + 1;
    }
    return true;
}

bool DatabaseFile::nameless() const
{
    const std::lock_guard lock(m_mutex);
    struct stat status {
    };
    return m_file >= 0 && ::fstat(m_file, &status) == 0 && status.st_nlink == 0;
}

bool DatabaseFile::logHoldsOnlyOwnCommits() const
{
    const std::lock_guard lock(m_mutex);
    const std::optional<LogState> state = readLogState();
    if (!state)
        return false;
    if (state->copied == state->frames)
        return true;
    return m_ownState && sameCommits(*state, *m_ownState);
}

bool DatabaseFile::othersConnected() const { return m_indexFile >= 0 && heldByAnother(m_indexFile, kConnectedLock); }

bool DatabaseFile::connectedAt(const QByteArray &indexPath)
{
    // The index's inode, and the device its mount shows, where the system tells which mount it is on.
    quint64 inode = 0;
    std::optional<Device> device;
    struct statx status {
    };
    const int looked = ::statx(AT_FDCWD, indexPath.constData(), 0, STATX_INO | STATX_MNT_ID, &status);
    if (looked == 0 && (status.stx_mask & STATX_INO) != 0) {
        inode = status.stx_ino;
        if ((status.stx_mask & STATX_MNT_ID) != 0)
            device = deviceOfMount(status.stx_mnt_id);
    } else {
        // Without an index nobody is connected. Where `statx` is refused (an older container runtime's filter
        // answers EPERM), `stat` still tells the inode.
        if (looked != 0 && (errno == ENOENT || errno == ENOTDIR))
            return false;
        struct stat plain {
        };
        if (::stat(indexPath.constData(), &plain) != 0)
            return errno != ENOENT && errno != ENOTDIR;
        inode = quint64(plain.st_ino);
    }
    const std::optional<bool> listed = lockedInList(inode, device);
    if (listed == true)
        return true;
    // Where the list says nobody, not even this process, holds a lock on it, a descriptor of the look's own can be
    // closed again; the probe also sees a lock the list does not show, such as one another machine holds on a network
    // share. Where neither can be asked, someone may be connected.
    const int index = ::open(indexPath.constData(), O_RDONLY | O_CLOEXEC);
    if (index < 0)
        return !listed.has_value() && errno != ENOENT && errno != ENOTDIR;
    const bool connected = heldByAnother(index, kConnectedLock);
    ::close(index);
    return connected;
}

bool DatabaseFile::dropCopiedLogLeftAt(const QByteArray &libraryPath)
{
    const QByteArray logPath = libraryPath + "-wal";
    const QByteArray indexPath = libraryPath + "-shm";
    struct stat status {
    };
    if (::lstat(logPath.constData(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size == 0
        || connectedAt(indexPath))
        return false;
    const int index = ::open(indexPath.constData(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (index < 0)
        return false;
    const auto closeIndex = qScopeGuard([index] { ::close(index); });
    // Held while the index is read and the files removed: a connection opened meanwhile is told the database is busy
    // instead of taking up a log about to go.
    if (!lockConnected(index, F_WRLCK))
        return false;
    unsigned char header[kIndexHeader];
    if (!readWhole(index, header, sizeof header, 0) || std::memcmp(header, header + kHeaderCopy, kHeaderCopy) != 0
        || header[kInitialised] != 1)
        return false;
    const quint32 frames = nativeWord(header + kFrames);
    std::array<quint32, 2> salt {};
    std::memcpy(salt.data(), header + kSalt, sizeof salt);
    if (nativeWord(header + kCopied) != frames)
        return false;
    const int log = ::open(logPath.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (log < 0)
        return false;
    const std::optional<quint32> lastCommit = lastCommitOfLog(log, salt);
    ::close(log);
    // A commit past those the index counts (its writer died between writing the log and the index) is read anew by
    // the next opening, and stays.
    if (lastCommit != frames)
        return false;
    if (::unlink(logPath.constData()) != 0)
        return false;
    ::unlink(indexPath.constData());
    syncFolderOf(logPath);
    return true;
}

void DatabaseFile::copyFileAndLog(int file, int log, const QString &target) const
{
    const std::lock_guard lock(m_mutex);
    if (m_file < 0)
        throw TalvexError::fromErrno(EBADF, QFile::decodeName(m_library));
    // The store's descriptors are otherwise read at given offsets only: each copy reads them from their start.
    for (const auto &[from, path, to] :
        { std::tuple(m_file, m_library, file), std::tuple(m_logFile, logPath(), log) }) {
        if (from < 0)
            continue;
        if (::lseek(from, 0, SEEK_SET) != 0) {
            const int failed = errno;
            throw TalvexError::fromErrno(failed, QFile::decodeName(path));
        }
        FileSystem::copyDescriptor(from, QFile::decodeName(path), to, target);
    }
}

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
    if (!lockConnected(m_indexFile, F_WRLCK))
        return false;
    const auto shareAgain = qScopeGuard([this] { lockConnected(m_indexFile, F_RDLCK); });
    work();
    return true;
}

QByteArray DatabaseFile::asideName(const QByteArray &path, int attempt)
{
    const QByteArray stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss")).toLatin1();
    return path + ".set-aside-" + stamp + (attempt == 1 ? QByteArray() : "-" + QByteArray::number(attempt));
}

std::optional<QByteArray> DatabaseFile::moveAside(const QByteArray &path)
{
    for (int attempt = 1; attempt <= kAsideAttempts; ++attempt) {
        const QByteArray aside = asideName(path, attempt);
        const int failure = FileSystem::exclusiveRenameAt(AT_FDCWD, path, AT_FDCWD, aside);
        if (failure == EEXIST)
            continue;
        if (failure != 0)
            return std::nullopt;
        // The new name is kept through a power cut as well.
        syncFolderOf(aside);
        return aside;
    }
    return std::nullopt;
}

std::optional<QByteArray> DatabaseFile::setLogAside() const
{
    const QByteArray log = logPath();
    struct stat status {
    };
    if (!m_log || ::stat(log.constData(), &status) != 0
        || Identity { quint64(status.st_dev), quint64(status.st_ino) } != *m_log || status.st_size == 0)
        return QByteArray();
    const std::optional<QByteArray> aside = moveAside(log);
    if (!aside)
        return std::nullopt;
    // The index describes the log just moved: the next connection makes it anew from what is at the path.
    const QByteArray index = m_library + "-shm";
    if (m_index && idOf(index) == m_index)
        ::unlink(index.constData());
    return aside;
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
