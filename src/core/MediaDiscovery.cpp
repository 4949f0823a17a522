// MediaReader::paths: the chosen files and folders walked into the sorted list of supported media files.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <unordered_set>
#include <vector>

#include <QSet>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FileSystem.h"
#include "MediaReader.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{

namespace
{

// Lets unique_ptr close the DIR stream, which also closes the descriptor that fdopendir took over.
struct DirCloser {
    void operator()(DIR *dir) const { ::closedir(dir); }
};

QString decoded(const QByteArray &bytes) { return QString::fromUtf8(bytes); }

// Works on raw bytes so names that are not valid UTF-8 still reach open and fstatat. For example,
// "/a" and "b.jpg" give "/a/b.jpg", and "/" and "b.jpg" give "/b.jpg".
QByteArray childPath(const QByteArray &folder, const char *name)
{
    QByteArray path = folder;
    if (!path.endsWith('/'))
        path += '/';
    return path + name;
}

std::optional<MediaKind> kindOfName(const char *name)
{
    // A cheap byte-level filter that runs before any QString is built. Names with no dot, an empty
    // extension such as "x.", or an extension over four bytes are dropped here.
    const char *dot = std::strrchr(name, '.');
    if (!dot)
        return std::nullopt;
    const QByteArray extension(dot + 1);
    // No supported extension is longer than four letters; this keeps the common miss cheap.
    if (extension.isEmpty() || extension.size() > 4 || !extension.isValidUtf8())
        return std::nullopt;
    // The whole name decides the rest, as everywhere: a full stop that begins the name starts no extension.
    return detectMediaKind(QString::fromUtf8(name));
}

// Linux has no package folders of its own; folders of these extensions are packages on drives shared with
// macOS (applications, photo and video libraries), whose inner files are not the user's shoot.
bool isPackageFolder(const char *name)
{
    static const QSet<QByteArray> packages { "app", "bundle", "framework", "plugin", "kext", "photoslibrary",
        "photolibrary", "migratedphotolibrary", "aplibrary", "fcpbundle", "imovielibrary", "lrlibrary", "lrdata",
        "rtfd" };
    // The extension is lowercased, so "Shoot.APP" counts as a package. The dot must not be the
    // first character.
    const char *dot = std::strrchr(name, '.');
    return dot && dot != name && packages.contains(QByteArray(dot + 1).toLower());
}

// Whether the open folder is the root of a mounted file system (or of the whole tree).
bool isFileSystemRoot(int folder)
{
    struct stat self {
    };
    struct stat parent {
    };
    // Compares the folder with its "..". A different device means a mount point; the same inode
    // means "/", whose parent is itself. Any stat failure answers false, and lost+found is then
    // walked like any folder.
    if (::fstat(folder, &self) != 0 || ::fstatat(folder, "..", &parent, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

class Walker
{
public:
    void addFile(const QByteArray &path)
    {
        // Only UTF-8 paths become QStrings without loss. Others are counted and not listed.
        if (!path.isValidUtf8()) {
            ++m_skipped;
            return;
        }
        // The set keeps a file reached twice only once, for example when it is chosen directly and
        // also found inside a chosen folder.
        m_found.insert(QString::fromUtf8(path));
    }

    void walk(const QString &chosenFolder)
    {
        // Uses an explicit stack rather than recursion, so a deep tree cannot exhaust the call
        // stack. Visiting order does not matter because result sorts.
        std::vector<QByteArray> pending { FileSystem::encodePath(chosenFolder) };
        // Only the first folder popped is the chosen one. Its open failure gets the directory
        // message; subfolders get the system error.
        bool chosen = true;
        while (!pending.empty()) {
            const QByteArray folder = std::move(pending.back());
            pending.pop_back();
            // O_NOFOLLOW refuses a symbolic link in the folder's place, and O_DIRECTORY refuses
            // anything that is not a folder.
            const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                if (chosen)
                    throw TalvexError(u"无法读取目录："_s + chosenFolder);
                throw TalvexError::fromErrno(errno, decoded(folder));
            }
            chosen = false;
            const std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
            // When fdopendir fails the descriptor is still open, so it is closed here. errno is
            // saved first because close may change it.
            if (!dir) {
                const int error = errno;
                ::close(fd);
                throw TalvexError::fromErrno(error, decoded(folder));
            }
            walkEntries(dir.get(), folder, pending);
        }
    }

    MediaReader::Discovery result() const
    {
        // composed is the NFC form that drives ordering. exact breaks ties between paths that
        // differ only in composition, so the order is total and repeatable.
        struct Entry {
            QByteArray composed;
            QByteArray exact;
            QString path;
        };
        std::vector<Entry> entries;
        entries.reserve(size_t(m_found.size()));
        for (const QString &path : m_found)
            entries.push_back({ Text::nfc(path).toUtf8(), path.toUtf8(), path });
        // UTF-8 byte order is code-point order, so comparing the encoded forms orders by Unicode scalars.
        std::sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) {
            if (a.composed != b.composed)
                return a.composed < b.composed;
            return a.exact < b.exact;
        });
        MediaReader::Discovery discovery;
        discovery.paths.reserve(qsizetype(entries.size()));
        for (Entry &entry : entries)
            discovery.paths.append(std::move(entry.path));
        discovery.skippedUnencodable = m_skipped;
        return discovery;
    }

private:
    void walkEntries(DIR *dir, const QByteArray &folder, std::vector<QByteArray> &pending)
    {
        // Checked at most once per folder, and only when a lost+found entry appears.
        std::optional<bool> fileSystemRoot;
        for (;;) {
            // readdir returns null both at the end and on error. Clearing errno first is what
            // tells the two apart.
            errno = 0;
            const dirent *entry = ::readdir(dir);
            if (!entry) {
                if (errno != 0)
                    throw TalvexError::fromErrno(errno, decoded(folder));
                return;
            }
            const char *name = entry->d_name;
            // Skips hidden entries, and with them "." and "..".
            if (name[0] == '.')
                continue;
            unsigned char type = entry->d_type;
            // Some file systems report DT_UNKNOWN. fstatat without following links fills in the
            // type; anything other than a link, folder or regular file stays unknown and is
            // ignored.
            if (type == DT_UNKNOWN) {
                struct stat status {
                };
                if (::fstatat(::dirfd(dir), name, &status, AT_SYMLINK_NOFOLLOW) != 0)
                    throw TalvexError::fromErrno(errno, decoded(childPath(folder, name)));
                type = S_ISLNK(status.st_mode) ? DT_LNK
                    : S_ISDIR(status.st_mode)  ? DT_DIR
                    : S_ISREG(status.st_mode)  ? DT_REG
                                               : DT_UNKNOWN;
            }
            if (type == DT_DIR) {
                if (isPackageFolder(name))
                    continue;
                if (std::strcmp(name, "lost+found") == 0) {
                    if (!fileSystemRoot)
                        fileSystemRoot = isFileSystemRoot(::dirfd(dir));
                    if (*fileSystemRoot)
                        continue;
                }
                // Subfolders are queued rather than walked now. A symbolic link (DT_LNK) is
                // neither queued nor listed.
                pending.push_back(childPath(folder, name));
            } else if (type == DT_REG && kindOfName(name)) {
                addFile(childPath(folder, name));
            }
        }
    }

    std::unordered_set<QString> m_found;
    qint64 m_skipped = 0;
};

} // namespace

namespace MediaReader
{

// Each chosen entry is standardized and examined without following links. A chosen link is
// dropped, a folder is walked, and anything else is listed when its extension is supported.
Discovery paths(const QStringList &chosen)
{
    Walker walker;
    for (const QString &entry : chosen) {
        const QString path = Path::standardized(entry);
        struct stat status {
        };
        // The first chosen entry that cannot be examined aborts the whole discovery with the
        // system error.
        if (::lstat(FileSystem::encodePath(path).constData(), &status) != 0)
            throw TalvexError::fromErrno(errno, path);
        if (S_ISLNK(status.st_mode))
            continue;
        if (S_ISDIR(status.st_mode))
            walker.walk(path);
        else if (detectMediaKind(path))
            walker.addFile(FileSystem::encodePath(path));
    }
    return walker.result();
}

} // namespace MediaReader
} // namespace Talvex
