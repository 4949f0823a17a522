#include "TestSupport.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Talvex::Test
{

namespace
{

// Exit codes a helper's child uses for its own failures, out of the way of the small codes bodies return.
constexpr int kCannotSwitch = 120;
constexpr int kCannotMount = 121;

int waitForExitCode(pid_t child)
{
    int status = 0;
    while (::waitpid(child, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int runInChild(const std::function<int()> &body)
{
    const pid_t child = ::fork();
    if (child < 0)
        return -1;
    if (child == 0)
        ::_exit(body());
    return waitForExitCode(child);
}

bool switchToUnprivilegedUser() { return ::setgid(kUnprivilegedUid) == 0 && ::setuid(kUnprivilegedUid) == 0; }

bool writeText(const char *file, const QByteArray &text)
{
    const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, text.constData(), size_t(text.size())) == text.size();
    ::close(fd);
    return written;
}

// In the calling (single-threaded, forked) process: a mount namespace of its own, through a user namespace
// when it is not root, in which nothing it mounts reaches the rest of the system. Returns 0 or the errno.
int enterPrivateMountNamespace()
{
    if (::unshare(CLONE_NEWNS) != 0) {
        const QByteArray uid = QByteArray::number(qulonglong(::getuid()));
        const QByteArray gid = QByteArray::number(qulonglong(::getgid()));
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return errno;
        if (!writeText("/proc/self/setgroups", "deny") || !writeText("/proc/self/uid_map", "0 " + uid + " 1")
            || !writeText("/proc/self/gid_map", "0 " + gid + " 1"))
            return errno != 0 ? errno : EPERM;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return errno;
    return 0;
}

int mountPrivateTmpfs(const QByteArray &mountPoint)
{
    if (const int error = enterPrivateMountNamespace(); error != 0)
        return error;
    if (::mount("talvex-test", mountPoint.constData(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64m,mode=0755") != 0)
        return errno;
    return 0;
}

} // namespace

bool useTemporaryHome(const QString &home)
{
    const QDir root(home);
    for (const char *sub : { "data", "config", "cache", "runtime" })
        if (!root.mkpath(QString::fromLatin1(sub)))
            return false;
    if (::chmod(QFile::encodeName(root.filePath(QStringLiteral("runtime"))).constData(), 0700) != 0)
        return false;
    const QByteArray path = QFile::encodeName(home);
    setenv("HOME", path.constData(), 1);
    setenv("XDG_DATA_HOME", QByteArray(path + "/data").constData(), 1);
    setenv("XDG_CONFIG_HOME", QByteArray(path + "/config").constData(), 1);
    setenv("XDG_CACHE_HOME", QByteArray(path + "/cache").constData(), 1);
    setenv("XDG_RUNTIME_DIR", QByteArray(path + "/runtime").constData(), 1);
    return true;
}

TempDirTest::~TempDirTest()
{
    // QTemporaryDir cannot remove names that are not UTF-8 nor folders a test closed: everything goes here.
    m_dir.setAutoRemove(false);
    if (!removeTree(QFile::encodeName(m_dir.path())))
        ADD_FAILURE() << "the test left files it cannot remove in " << m_dir.path().toStdString();
}

QString corpusDirectory()
{
    const QString folder = QDir::cleanPath(QString::fromUtf8(TALVEX_CORPUS_DIRECTORY));
    return QFileInfo(folder).isDir() ? folder : QString();
}

QString TempDirTest::writeFile(const QString &relative, const QByteArray &bytes) const
{
    const QString full = path(relative);
    QDir().mkpath(QFileInfo(full).absolutePath());
    QFile file(full);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        ADD_FAILURE() << "cannot write fixture " << full.toStdString();
    return full;
}

std::optional<std::string> userSwitchUnavailable()
{
    static const std::optional<std::string> reason = []() -> std::optional<std::string> {
        if (::geteuid() != 0)
            return "runs as uid " + std::to_string(::geteuid())
                + ": this check needs another user (uid 65534) and only root can switch to it; the full suite "
                  "runs as root, as CI does";
        if (runInChild([] { return switchToUnprivilegedUser() ? 0 : 1; }) != 0)
            return std::string("cannot switch to uid 65534 on this system");
        return std::nullopt;
    }();
    return reason;
}

int runUnprivileged(const std::function<int()> &body)
{
    const int code = runInChild([&] { return switchToUnprivilegedUser() ? body() : kCannotSwitch; });
    if (code == kCannotSwitch) {
        ADD_FAILURE() << "could not switch to uid 65534; a test that needs it must skip without it";
        return -1;
    }
    return code;
}

std::optional<std::string> privateMountUnavailable()
{
    static const std::optional<std::string> reason = []() -> std::optional<std::string> {
        QTemporaryDir probe;
        if (!probe.isValid())
            return std::string("no temporary folder to mount on");
        const QByteArray mountPoint = QFile::encodeName(probe.path());
        const int error = runInChild([&] { return mountPrivateTmpfs(mountPoint); });
        if (error == 0)
            return std::nullopt;
        return "cannot mount a file system of its own in a private mount namespace ("
            + std::string(error > 0 ? std::strerror(error) : "child failed")
            + "); the full suite runs as root, as CI does";
    }();
    return reason;
}

int runWithPrivateMount(const QString &mountPoint, const std::function<int()> &body)
{
    const QByteArray encoded = QFile::encodeName(mountPoint);
    const int code = runInChild([&] { return mountPrivateTmpfs(encoded) == 0 ? body() : kCannotMount; });
    if (code == kCannotMount) {
        ADD_FAILURE() << "could not mount a private file system; a test that needs it must skip without it";
        return -1;
    }
    return code;
}

bool setImmutable(const QString &path, bool on)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    const int error = errno;
    ::close(fd);
    errno = error;
    return done;
}

std::function<void()> closeToNewFiles(const QString &folder)
{
    if (::geteuid() == 0) {
        if (!setImmutable(folder, true))
            return nullptr;
        return [folder] { setImmutable(folder, false); };
    }
    const QByteArray name = QFile::encodeName(folder);
    if (::chmod(name.constData(), 0555) != 0)
        return nullptr;
    return [name] { ::chmod(name.constData(), 0755); };
}

bool fillFileSystem(const QString &file)
{
    QFile filler(file);
    if (!filler.open(QIODevice::WriteOnly))
        return false;
    // Large blocks first, then single bytes for what a block no longer fits into.
    for (const qsizetype size : { qsizetype(64 * 1024), qsizetype(1) }) {
        const QByteArray block(size, 'x');
        bool room = true;
        while (room)
            room = filler.write(block) == size && filler.flush();
    }
    return true;
}

bool removeTree(const QByteArray &path)
{
    struct stat status {
    };
    if (::lstat(path.constData(), &status) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(status.st_mode))
        return ::unlink(path.constData()) == 0;

    // A folder a test closed to its own user is opened again; as root this changes nothing that matters.
    ::chmod(path.constData(), 0700);
    bool removed = true;
    if (DIR *folder = ::opendir(path.constData())) {
        while (const dirent *entry = ::readdir(folder)) {
            const QByteArray name(entry->d_name);
            if (name == "." || name == "..")
                continue;
            removed = removeTree(path + '/' + name) && removed;
        }
        ::closedir(folder);
    }
    return ::rmdir(path.constData()) == 0 && removed;
}

} // namespace Talvex::Test
