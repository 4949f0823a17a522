#pragma once

#include <vector>

#include <QByteArray>
#include <QString>
#include <QStringList>

struct evp_md_ctx_st;

// The small layer over the C library that every operation on a user's files shares: exclusive commits,
// flushing, atomic writes and streaming SHA-256.
namespace Talvex::FileSystem
{

/// The path as the bytes handed to the system.
QByteArray encodePath(const QString &path);

/// Owns a file descriptor and closes it on every path out (a close error is of no interest by then).
class Descriptor
{
public:
    explicit Descriptor(int fd = -1) noexcept
        : m_fd(fd)
    {
    }
    ~Descriptor() { reset(); }
    Descriptor(Descriptor &&other) noexcept
        : m_fd(other.release())
    {
    }
    Descriptor &operator=(Descriptor &&other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;

    int get() const noexcept { return m_fd; }
    bool valid() const noexcept { return m_fd >= 0; }
    /// Closes the descriptor held, if any, and holds `fd` instead.
    void reset(int fd = -1) noexcept;
    /// Gives up ownership without closing.
    int release() noexcept
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

/// Writes every byte, retrying after interruptions and short writes. Throws the system's error naming `path`.
void writeAll(int fd, const char *data, size_t size, const QString &path);
/// Creates the folder and its missing parents (an existing folder is fine). Throws the system's error naming
/// the level that failed (ENOTDIR where a file stands in the way).
void makeFolders(const QString &path);
/// The raw names in a folder, hidden ones included, "." and ".." left out, in the order the system lists them.
/// Throws the system's error naming the folder.
std::vector<QByteArray> listEntries(const QString &folder);
/// The same names decoded as UTF-8 (a name that is not valid UTF-8 is decoded with replacement characters).
QStringList listNames(const QString &folder);
/// Everything readable from the descriptor's current position. Throws the system's error naming `path`.
QByteArray readAll(int fd, const QString &path);
/// Copies everything readable from `from` into `to` in 1 MiB blocks. Throws the system's error naming the
/// path of the side that failed.
void copyDescriptor(int from, const QString &fromPath, int to, const QString &toPath);
/// Copies as `copyDescriptor` does and returns the SHA-256 (64 lower-case hex digits) of the bytes copied, so a
/// copy that must be verified reads its source once instead of twice.
QString copyDescriptorHashing(int from, const QString &fromPath, int to, const QString &toPath);

/// Renames `from` to `to` without ever replacing an existing `to`: renameat2 with RENAME_NOREPLACE, or, where
/// the file system refuses that flag, link() then unlink(). Throws the system's error (EEXIST when `to` exists).
void exclusiveRename(const QString &from, const QString &to);
/// The same between names relative to folder descriptors (AT_FDCWD for plain paths). Returns 0, or the errno of
/// the step that failed (EEXIST when the target exists); never throws.
int exclusiveRenameAt(int fromFolder, const QByteArray &fromName, int toFolder, const QByteArray &toName);
/// Whether renameat2 failed because the file system refuses RENAME_NOREPLACE (EINVAL, ENOSYS, EOPNOTSUPP).
bool noReplaceRefused(int error);
/// The fallback alone: link() then unlink(), which never replaces either. When the unlink fails the new name is
/// removed again, so the file never keeps two names. Returns 0 or the errno of the failing step.
int linkThenUnlinkAt(int fromFolder, const QByteArray &fromName, int toFolder, const QByteArray &toName);

/// Flushes a file's data and metadata to disk; throws the system's error.
void syncFile(const QString &path);
/// Flushes a folder's entries to disk; throws the system's error.
void syncDirectory(const QString &path);

/// Replaces `path` atomically with `bytes` (temporary file in the same folder, then rename). With `durable`
/// the data and the folder are flushed before and after the rename. Throws the system's error.
void writeAtomically(const QString &path, const QByteArray &bytes, bool durable);
/// Removes the temporaries `writeAtomically` of `path` leaves when it is cut off before its rename (a crash), and
/// returns how many went. Meant for a start, before the file is written again; never throws.
int removeAtomicLeftovers(const QString &path);
/// Creates `path` with `bytes` only if no file of that name exists (O_EXCL), flushed to disk.
/// Throws the system's error (EEXIST when it exists).
void writeExclusively(const QString &path, const QByteArray &bytes);

/// Incremental SHA-256 through OpenSSL EVP.
class Sha256
{
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

    void update(const void *data, size_t size);
    /// 64 lower-case hex digits; the object cannot be updated afterwards.
    QString finish();

private:
    ::evp_md_ctx_st *m_context;
};

/// SHA-256 of everything readable from the descriptor's current position, in 1 MiB blocks.
/// Throws the system's error (naming `pathForErrors`) on a read failure.
QString hashDescriptor(int fd, const QString &pathForErrors);

/// SHA-256 of a byte string.
QString sha256(const QByteArray &bytes);

} // namespace Talvex::FileSystem

namespace Talvex::SafeDelivery
{
/// SHA-256 of the whole file as 64 lower-case hex digits, read in 1 MiB blocks.
/// Throws the system's error (with the path) when the file cannot be opened or read.
QString hash(const QString &path);
} // namespace Talvex::SafeDelivery
