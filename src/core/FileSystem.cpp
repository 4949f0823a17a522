/*
 * Wraps the POSIX file calls that the rest of the program shares, turning each failing call into a
 * TalvexError that carries the errno and the path involved. Reading, copying and hashing all go
 * through forEachBlock, which pulls a descriptor's bytes block by block into a callback. That
 * callback appends the bytes, writes them to a second descriptor, feeds a Sha256, or does both of
 * the last two. The commit helpers build on each other: writeAtomically writes a hidden temporary
 * and renames it over the target, removeAtomicLeftovers deletes temporaries an interrupted run
 * left behind, and exclusiveRename falls back to link then unlink when renameat2 refuses
 * RENAME_NOREPLACE.
 */
#include "FileSystem.h"

#include <cerrno>
#include <memory>
#include <vector>

#include <QFileInfo>

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Foundation.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex::FileSystem
{

namespace
{

// One MiB, the block size for copying and hashing; readAll uses 64 KiB blocks instead.
constexpr size_t kBlockSize = 1024 * 1024;

// Always adds O_CLOEXEC, so the descriptor is not inherited by a program started with exec; `mode`
// only matters together with O_CREAT.
int openChecked(const QString &path, int flags, mode_t mode = 0)
{
    const int fd = ::open(encodePath(path).constData(), flags | O_CLOEXEC, mode);
    if (fd < 0)
        throw TalvexError::fromErrno(errno, path);
    return fd;
}

// Hands everything readable from the descriptor to `consume`, one block at a time.
template <typename Consume> void forEachBlock(int fd, const QString &path, size_t blockSize, Consume consume)
{
    // The buffer is allocated once per call and reused for every block.
    std::vector<char> block(blockSize);
    while (true) {
        const ssize_t got = ::read(fd, block.data(), block.size());
        if (got < 0) {
            // A read interrupted by a signal is simply retried; any other failure throws.
            if (errno == EINTR)
                continue;
            throw TalvexError::fromErrno(errno, path);
        }
        // Zero bytes means end of file; before that, `consume` receives only the `got` bytes,
        // which may be fewer than a full block.
        if (got == 0)
            return;
        consume(block.data(), size_t(got));
    }
}

void syncDescriptor(int fd, const QString &path)
{
    if (::fsync(fd) != 0)
        throw TalvexError::fromErrno(errno, path);
}

// Resolves a relative path against the current folder, so "/data/a.json" gives "/data" and
// "a.json" gives the current folder.
QString folderOf(const QString &path) { return QFileInfo(path).absolutePath(); }

// The start of the name of every temporary `writeAtomically` makes for `path`.
QString temporaryPrefix(const QString &path) { return u"."_s + QFileInfo(path).fileName() + u".tmp-"_s; }

} // namespace

// Every path handed to the system passes through here, so all of them reach the kernel as UTF-8
// bytes.
QByteArray encodePath(const QString &path) { return path.toUtf8(); }

// Closes the old descriptor before taking the new one; close errors are ignored because the method
// is noexcept.
void Descriptor::reset(int fd) noexcept
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

void writeAll(int fd, const char *data, size_t size, const QString &path)
{
    // A short write advances the pointer: with 10 bytes to write and 4 accepted, the next call
    // writes the remaining 6.
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            throw TalvexError::fromErrno(errno, path);
        }
        data += written;
        size -= size_t(written);
    }
}

void makeFolders(const QString &path)
{
    const QString clean = Path::standardized(path);
    struct stat status {
    };
    // Fast path: when the whole path already is a folder, nothing is created.
    if (::stat(encodePath(clean).constData(), &status) == 0 && S_ISDIR(status.st_mode))
        return;
    QString prefix;
    // Builds each level in turn, so "/a/b/c" tries "/a", then "/a/b", then "/a/b/c", and levels
    // that already exist as folders are passed over.
    for (const QString &component : clean.split(u'/', Qt::SkipEmptyParts)) {
        prefix += u'/' + component;
        if (::mkdir(encodePath(prefix).constData(), 0777) == 0)
            continue;
        // errno is saved first because the stat that follows may overwrite it.
        const int error = errno;
        if (error == EEXIST && ::stat(encodePath(prefix).constData(), &status) == 0 && S_ISDIR(status.st_mode))
            continue;
        // EEXIST on something that is not a folder is reported as ENOTDIR, naming the level that
        // blocked the way.
        throw TalvexError::fromErrno(error == EEXIST ? ENOTDIR : error, prefix);
    }
}

std::vector<QByteArray> listEntries(const QString &folder)
{
    // The unique_ptr calls closedir on every way out, throws included.
    const std::unique_ptr<DIR, int (*)(DIR *)> directory(::opendir(encodePath(folder).constData()), ::closedir);
    if (!directory)
        throw TalvexError::fromErrno(errno, folder);
    std::vector<QByteArray> names;
    while (true) {
        // readdir returns null both at the end and on error; clearing errno first is what tells
        // the two apart.
        errno = 0;
        const dirent *entry = ::readdir(directory.get());
        if (entry == nullptr) {
            if (errno != 0)
                throw TalvexError::fromErrno(errno, folder);
            return names;
        }
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..")
            names.push_back(name);
    }
}

QStringList listNames(const QString &folder)
{
    QStringList names;
    for (const QByteArray &name : listEntries(folder))
        names.append(QString::fromUtf8(name));
    return names;
}

QByteArray readAll(int fd, const QString &path)
{
    QByteArray bytes;
    forEachBlock(fd, path, 64 * 1024, [&bytes](const char *data, size_t size) { bytes.append(data, qsizetype(size)); });
    return bytes;
}

void copyDescriptor(int from, const QString &fromPath, int to, const QString &toPath)
{
    forEachBlock(from, fromPath, kBlockSize, [&](const char *data, size_t size) { writeAll(to, data, size, toPath); });
}

// RENAME_NOREPLACE support depends on the kernel and the file system; these three codes are
// treated as "unsupported" and trigger the fallback.
bool noReplaceRefused(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

int linkThenUnlinkAt(int fromFolder, const QByteArray &fromName, int toFolder, const QByteArray &toName)
{
    // link() fails with EEXIST rather than replace, so the fallback keeps the promise of never replacing.
    if (::linkat(fromFolder, fromName.constData(), toFolder, toName.constData(), 0) != 0)
        return errno;
    if (::unlinkat(fromFolder, fromName.constData(), 0) != 0) {
        // errno is saved before the cleanup unlinkat can overwrite it. The cleanup's own result is
        // ignored, and the original name keeps the file.
        const int error = errno;
        ::unlinkat(toFolder, toName.constData(), 0);
        return error;
    }
    return 0;
}

int exclusiveRenameAt(int fromFolder, const QByteArray &fromName, int toFolder, const QByteArray &toName)
{
    if (::renameat2(fromFolder, fromName.constData(), toFolder, toName.constData(), RENAME_NOREPLACE) == 0)
        return 0;
    // Any other failure, such as EEXIST when the target exists, is returned as is and never
    // reaches the fallback.
    if (!noReplaceRefused(errno))
        return errno;
    return linkThenUnlinkAt(fromFolder, fromName, toFolder, toName);
}

void exclusiveRename(const QString &from, const QString &to)
{
    if (const int error = exclusiveRenameAt(AT_FDCWD, encodePath(from), AT_FDCWD, encodePath(to)); error != 0)
        throw TalvexError::fromErrno(error, to);
}

void syncFile(const QString &path)
{
    // O_NOFOLLOW makes a symbolic link at the final component fail instead of flushing the file it
    // points to.
    const Descriptor fd(openChecked(path, O_RDONLY | O_NOFOLLOW));
    syncDescriptor(fd.get(), path);
}

void syncDirectory(const QString &path)
{
    const Descriptor fd(openChecked(path, O_RDONLY | O_DIRECTORY));
    syncDescriptor(fd.get(), path);
}

// The temporary sits in the target's folder because rename only replaces atomically within one
// file system. O_EXCL makes a name clash fail rather than write into someone else's file. The
// inner block closes the descriptor before the rename; on any failure the temporary is unlinked
// before the error is rethrown.
void writeAtomically(const QString &path, const QByteArray &bytes, bool durable)
{
    const QString folder = folderOf(path);
    const QString temporary = folder + u'/' + temporaryPrefix(path) + newIdentifier();
    {
        const Descriptor fd(openChecked(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666));
        try {
            writeAll(fd.get(), bytes.constData(), size_t(bytes.size()), temporary);
            if (durable)
                syncDescriptor(fd.get(), temporary);
        } catch (...) {
            ::unlink(encodePath(temporary).constData());
            throw;
        }
    }
    // Reached after the temporary is closed and before the rename, keyed by the target's file
    // name.
    FaultPoint::reach("atomic-rename", Path::fileName(path));
    // rename replaces an existing `path` in one step, so a reader sees either the old content or
    // the new, never a partial file.
    if (::rename(encodePath(temporary).constData(), encodePath(path).constData()) != 0) {
        const int error = errno;
        ::unlink(encodePath(temporary).constData());
        throw TalvexError::fromErrno(error, path);
    }
    // Flushing the folder makes the renamed entry itself survive a crash, not only the data.
    if (durable)
        syncDirectory(folder);
}

// Matches names against the same prefix writeAtomically uses, so only temporaries of this `path`
// are candidates. lstat is used so links are not followed, and only regular files are removed. The
// count includes only unlinks that succeeded; one that fails is skipped silently.
int removeAtomicLeftovers(const QString &path)
{
    const QString folder = folderOf(path);
    const QByteArray prefix = encodePath(temporaryPrefix(path));
    int removed = 0;
    try {
        for (const QByteArray &name : listEntries(folder)) {
            const QByteArray entry = encodePath(folder) + '/' + name;
            struct stat status {
            };
            if (name.startsWith(prefix) && ::lstat(entry.constData(), &status) == 0 && S_ISREG(status.st_mode)
                && ::unlink(entry.constData()) == 0)
                ++removed;
        }
    } catch (const TalvexError &) {
        // A folder that cannot be listed holds nothing this start could clear.
    }
    return removed;
}

void writeExclusively(const QString &path, const QByteArray &bytes)
{
    {
        // Unlike writeAtomically, this always flushes; O_EXCL gives EEXIST instead of touching an
        // existing file.
        const Descriptor fd(openChecked(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666));
        try {
            writeAll(fd.get(), bytes.constData(), size_t(bytes.size()), path);
            syncDescriptor(fd.get(), path);
        } catch (...) {
            // Only a file this call created is removed.
            ::unlink(encodePath(path).constData());
            throw;
        }
    }
    // Runs after the descriptor is closed and makes the new name itself durable.
    syncDirectory(folderOf(path));
}

Sha256::Sha256()
    : m_context(EVP_MD_CTX_new())
{
    // A null context (allocation failure) and a failed initialisation end the same way, with an
    // error from the constructor.
    if (m_context == nullptr || EVP_DigestInit_ex(m_context, EVP_sha256(), nullptr) != 1)
        throw TalvexError(u"SHA-256 无法初始化"_s);
}

Sha256::~Sha256() { EVP_MD_CTX_free(m_context); }

void Sha256::update(const void *data, size_t size)
{
    if (EVP_DigestUpdate(m_context, data, size) != 1)
        throw TalvexError(u"SHA-256 计算失败"_s);
}

QString Sha256::finish()
{
    // EVP_MAX_MD_SIZE is enough room for any digest; for SHA-256 `length` comes back as 32, which
    // toHex turns into 64 lower-case characters.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(m_context, digest, &length) != 1)
        throw TalvexError(u"SHA-256 计算失败"_s);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(digest), int(length)).toHex());
}

QString hashDescriptor(int fd, const QString &pathForErrors)
{
    // Hashes from the descriptor's current position, not from the start of the file.
    Sha256 digest;
    forEachBlock(
        fd, pathForErrors, kBlockSize, [&digest](const char *data, size_t size) { digest.update(data, size); });
    return digest.finish();
}

QString copyDescriptorHashing(int from, const QString &fromPath, int to, const QString &toPath)
{
    Sha256 digest;
    // Each block is hashed before it is written; a failed write throws, so no hash is returned for
    // a partial copy.
    forEachBlock(from, fromPath, kBlockSize, [&](const char *data, size_t size) {
        digest.update(data, size);
        writeAll(to, data, size, toPath);
    });
    return digest.finish();
}

QString sha256(const QByteArray &bytes)
{
    Sha256 digest;
    digest.update(bytes.constData(), size_t(bytes.size()));
    return digest.finish();
}

} // namespace Talvex::FileSystem

namespace Talvex::SafeDelivery
{

QString hash(const QString &path)
{
    // Opens with plain ::open rather than openChecked and without O_NOFOLLOW, so a symbolic link
    // is followed to its target.
    const FileSystem::Descriptor fd(::open(FileSystem::encodePath(path).constData(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        throw TalvexError::fromErrno(errno, path);
    return FileSystem::hashDescriptor(fd.get(), path);
}

} // namespace Talvex::SafeDelivery
