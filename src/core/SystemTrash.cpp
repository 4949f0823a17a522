#include "SystemTrash.h"

#include <cerrno>
#include <climits>
#include <ctime>
#include <optional>

#include <QDir>
#include <QStandardPaths>
#include <QString>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FileSystem.h"
#include "Foundation.h"

namespace Talvex::SystemTrash
{

namespace
{

using FileSystem::Descriptor;

constexpr char kInfoSuffix[] = ".trashinfo";
// Past this many taken names the trash is not usable for this name.
constexpr int kMaxCandidates = 100000;

QString shown(const QByteArray &path) { return QString::fromUtf8(path); }

QByteArray parentOf(const QByteArray &path)
{
    const qsizetype slash = path.lastIndexOf('/');
    return slash <= 0 ? QByteArray("/") : path.left(slash);
}

QByteArray lastComponent(const QByteArray &path) { return path.mid(path.lastIndexOf('/') + 1); }

QByteArray joined(const QByteArray &folder, const QByteArray &name)
{
    return folder.endsWith('/') ? QByteArray(folder + name) : QByteArray(folder + '/' + name);
}

/// Raised when the entry and the chosen trash turn out to lie on different mounts: the next trash is tried.
struct CrossDevice {
};

/// A trash folder opened for use: its path, and its "files" and "info" folders held open, so that a link
/// swapped in after the checks is never followed.
struct TrashFolder {
    QByteArray path;
    Descriptor files;
    Descriptor info;
    /// What the "Path=" key holds: the absolute path in the home trash, the path below the file system's
    /// root in a trash at that root.
    QByteArray infoPath;
};

/// Opens (creating it when absent, only for this user) one folder level below `parent`. A level that is a
/// symbolic link or not a folder is refused.
Descriptor openLevel(int parent, const QByteArray &name, const QByteArray &levelPath)
{
    if (::mkdirat(parent, name.constData(), 0700) != 0 && errno != EEXIST)
        throw TalvexError::fromErrno(errno, shown(levelPath));
    Descriptor level(::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!level.valid())
        throw TalvexError::fromErrno(errno == ELOOP ? ENOTDIR : errno, shown(levelPath));
    return level;
}

bool ownedByUser(int fd)
{
    struct stat status {
    };
    return ::fstat(fd, &status) == 0 && status.st_uid == ::getuid();
}

/// Opens "files" and "info" inside the trash folder `name` below `parent`; the folder must belong to this user.
TrashFolder openTrash(int parent, const QByteArray &name, const QByteArray &path, const QByteArray &infoPath)
{
    const Descriptor trash = openLevel(parent, name, path);
    if (!ownedByUser(trash.get()))
        throw TalvexError::fromErrno(EPERM, shown(path));
    TrashFolder folder;
    folder.path = path;
    folder.files = openLevel(trash.get(), "files", joined(path, "files"));
    folder.info = openLevel(trash.get(), "info", joined(path, "info"));
    folder.infoPath = infoPath;
    return folder;
}

struct stat statusOf(const QByteArray &path)
{
    struct stat status {
    };
    if (::lstat(path.constData(), &status) != 0)
        throw TalvexError::fromErrno(errno, shown(path));
    return status;
}

/// The device of the path, or of its nearest existing parent folder.
dev_t deviceOfNearest(QByteArray path)
{
    struct stat status {
    };
    while (::stat(path.constData(), &status) != 0) {
        if (path == "/")
            return 0;
        path = parentOf(path);
    }
    return status.st_dev;
}

QByteArray homeTrashPath()
{
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (data.isEmpty() || !QDir::isAbsolutePath(data))
        throw TalvexError::fromErrno(ENOENT, QStringLiteral("$XDG_DATA_HOME/Trash"));
    return joined(FileSystem::encodePath(QDir::cleanPath(data)), "Trash");
}

TrashFolder openHomeTrash(const QByteArray &trashPath, const QByteArray &entry)
{
    const QByteArray data = parentOf(trashPath);
    FileSystem::makeFolders(shown(data));
    const Descriptor dataFolder(::open(data.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dataFolder.valid())
        throw TalvexError::fromErrno(errno, shown(data));
    return openTrash(dataFolder.get(), "Trash", trashPath, entry);
}

/// The root of the file system that holds `path`: the highest folder above it on the same device.
QByteArray topFolderOf(const QByteArray &path, dev_t device)
{
    QByteArray folder = parentOf(path);
    while (folder != "/") {
        const QByteArray up = parentOf(folder);
        struct stat status {
        };
        if (::stat(up.constData(), &status) != 0 || status.st_dev != device)
            break;
        folder = up;
    }
    return folder;
}

/// "$topdir/.Trash/$uid" when the administrator made "$topdir/.Trash" a sticky folder (not a link), else
/// "$topdir/.Trash-$uid".
TrashFolder openTopTrash(const QByteArray &top, const QByteArray &entry)
{
    const Descriptor root(::open(top.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid())
        throw TalvexError::fromErrno(errno, shown(top));
    const QByteArray uid = QByteArray::number(qulonglong(::getuid()));
    const QByteArray relative = top == "/" ? entry.mid(1) : entry.mid(top.size() + 1);

    struct stat shared {
    };
    if (::fstatat(root.get(), ".Trash", &shared, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(shared.st_mode)
        && (shared.st_mode & S_ISVTX) != 0) {
        const Descriptor sharedFolder(::openat(root.get(), ".Trash", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sharedFolder.valid()) {
            try {
                return openTrash(sharedFolder.get(), uid, joined(joined(top, ".Trash"), uid), relative);
            } catch (const TalvexError &) {
                // A shared trash this user cannot use: the trash of his own at the root is the next place.
            }
        }
    }
    const QByteArray own = ".Trash-" + uid;
    return openTrash(root.get(), own, joined(top, own), relative);
}

/// The n-th name tried for `name` in a trash: the name itself, then "<stem>.<n><extension>", shortened (at
/// a character boundary) so that the info file's name fits the system's limit.
QByteArray candidateName(const QByteArray &name, int n)
{
    constexpr qsizetype kLimit = NAME_MAX - qsizetype(sizeof kInfoSuffix - 1);
    const QByteArray number = n == 1 ? QByteArray() : '.' + QByteArray::number(n);
    const qsizetype dot = name.lastIndexOf('.');
    // An extension so long that it leaves no room for the rest is treated as part of the stem.
    const bool keepExtension = dot > 0 && name.size() - dot <= kLimit / 2;
    QByteArray stem = keepExtension ? name.left(dot) : name;
    const QByteArray extension = keepExtension ? name.mid(dot) : QByteArray();
    const qsizetype room = kLimit - number.size() - extension.size();
    if (stem.size() > room) {
        qsizetype cut = room;
        while (cut > 1 && (quint8(stem.at(cut)) & 0xC0) == 0x80)
            --cut;
        stem.truncate(cut);
    }
    return stem + number + extension;
}

QByteArray deletionDate()
{
    const std::time_t seconds = std::time(nullptr);
    std::tm local {};
    ::localtime_r(&seconds, &local);
    char text[32];
    const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return QByteArray(text, qsizetype(length));
}

/// Writes the info file under the first free name and moves the entry beside it; returns its new path.
QByteArray moveInto(const TrashFolder &trash, const QByteArray &entry)
{
    const QByteArray name = lastComponent(entry);
    const QByteArray info
        = "[Trash Info]\nPath=" + encodeInfoPath(trash.infoPath) + "\nDeletionDate=" + deletionDate() + "\n";
    for (int n = 1; n <= kMaxCandidates; ++n) {
        const QByteArray candidate = candidateName(name, n);
        const QByteArray infoName = candidate + kInfoSuffix;
        const QByteArray infoPath = joined(joined(trash.path, "info"), infoName);
        Descriptor fd(::openat(
            trash.info.get(), infoName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.valid()) {
            if (errno == EEXIST)
                continue;
            throw TalvexError::fromErrno(errno, shown(infoPath));
        }
        try {
            FileSystem::writeAll(fd.get(), info.constData(), size_t(info.size()), shown(infoPath));
        } catch (...) {
            ::unlinkat(trash.info.get(), infoName.constData(), 0);
            throw;
        }
        fd.reset();

        const int error = FileSystem::exclusiveRenameAt(AT_FDCWD, entry, trash.files.get(), candidate);
        if (error == 0)
            return joined(joined(trash.path, "files"), candidate);
        // The info file names an entry that is not there: it goes again.
        ::unlinkat(trash.info.get(), infoName.constData(), 0);
        if (error == EEXIST)
            continue; // an entry without info file holds this name
        if (error == EXDEV)
            throw CrossDevice {};
        throw TalvexError::fromErrno(error, shown(entry));
    }
    throw TalvexError::fromErrno(EEXIST, shown(joined(trash.path, "files")));
}

} // namespace

QByteArray encodeInfoPath(const QByteArray &path) { return path.toPercentEncoding("/"); }

QByteArray moveToTrash(const QByteArray &path)
{
    if (!path.startsWith('/') || lastComponent(path).isEmpty())
        throw TalvexError::fromErrno(EINVAL, shown(path));
    const struct stat entry = statusOf(path);

    // A file of the home trash's own file system goes there, and nowhere else.
    const QByteArray home = homeTrashPath();
    if (entry.st_dev == deviceOfNearest(home)) {
        try {
            return moveInto(openHomeTrash(home, path), path);
        } catch (const CrossDevice &) {
            // The same device mounted twice: the trash at the root of the entry's own mount takes it.
        }
    }
    try {
        return moveInto(openTopTrash(topFolderOf(path, entry.st_dev), path), path);
    } catch (const CrossDevice &) {
        throw TalvexError::fromErrno(EXDEV, shown(path));
    }
}

} // namespace Talvex::SystemTrash
