#include "TestSupport.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef TALVEX_SANITIZE
// In a build under the sanitizers (TALVEX_SANITIZE) an undefined-behaviour report ends the test program, as an address
// error does, with where it happened; UBSAN_OPTIONS may say otherwise.
extern "C" const char *__ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

// Where each block was allocated is found through the libraries built without frame pointers too (a third slower), so
// that a leak report shows who leaked, and those below can be told apart from the program's own; ASAN_OPTIONS may say
// otherwise.
extern "C" const char *__asan_default_options() { return "fast_unwind_on_malloc=0"; }

// What the system's libraries leave unfreed at the end, by design or by their own fault, never through a call of this
// project that forgot to free: the PulseAudio client that GStreamer's device monitor opens for Qt Multimedia (made
// once, never closed), fontconfig's patterns behind Qt's font fallback, the x265 encoder's own parameters, the buffer
// of a plane that LibRaw's decoder of Canon's CR3 data drops when a decode ends early (the sample CR3 whose image
// data was cut away, at times), and what a shared library allocates as it is loaded (GLib's first table of quarks,
// dropped when it grows).
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libpulse.so\n"
           "leak:libfontconfig.so\n"
           "leak:x265_encoder_open\n"
           "leak:crxSetupSubbandData\n"
           "leak:_dl_init\n";
}
#endif

namespace Talvex::Test
{

int changeImmutable(int file, bool on)
{
    int flags = 0;
    if (::ioctl(file, FS_IOC_GETFLAGS, &flags) != 0)
        return errno;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    return ::ioctl(file, FS_IOC_SETFLAGS, &flags) == 0 ? 0 : errno;
}

namespace
{

// Exit codes a helper's child uses for its own failures, out of the way of the small codes bodies return.
constexpr int kCannotSwitch = 120;
constexpr int kCannotMount = 121;
constexpr int kNoneReachable = 122;

// What the keeper of an immutable flag reports: 0 or the errno of setting (then of clearing) it, and itself.
struct KeeperReport {
    int error = 0;
    pid_t keeper = -1;
};

bool receive(int channel, KeeperReport &report)
{
    ssize_t received = -1;
    do
        received = ::recv(channel, &report, sizeof report, MSG_WAITALL);
    while (received < 0 && errno == EINTR);
    return received == ssize_t(sizeof report);
}

// The process that holds an immutable flag: it sets the flag of `file`, reports on `channel`, and clears the flag once
// a request comes on `channel` or the process `owner` (a process descriptor) has ended. Forked from a test that may
// run threads, it makes system calls only. It starts as the child of `middle` (a process descriptor of a child of the
// test that ends at once), so a walk of the test's descendants, as a kill of them all makes one, may find it then and
// end it once it holds the flag; the flag is therefore held by a process it makes once `middle` has ended, which was
// never one of the test's descendants.
[[noreturn]] void keepImmutable(int file, int channel, int owner, int middle)
{
    // Nothing sent to the test's terminal, session or process group, nor a plain request to end, reaches it.
    ::setsid();
    struct sigaction ignore {
    };
    ignore.sa_handler = SIG_IGN;
    for (const int signal : { SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE })
        ::sigaction(signal, &ignore, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // It holds none of the test's files: an inherited descriptor would keep a lock or a pipe of the test open.
    if (::chdir("/") != 0)
        ::_exit(1);
    int kept[] = { file, channel, owner, middle };
    std::sort(std::begin(kept), std::end(kept));
    unsigned first = 0;
    for (const int descriptor : kept) {
        if (unsigned(descriptor) > first)
            ::close_range(first, unsigned(descriptor) - 1, 0);
        first = unsigned(descriptor) + 1;
    }
    ::close_range(first, ~0U, 0);

    pollfd middleEnded { middle, POLLIN, 0 };
    while (::poll(&middleEnded, 1, -1) < 0 && errno == EINTR) { }
    ::close(middle);
    const pid_t holder = ::fork();
    if (holder != 0)
        ::_exit(holder < 0 ? 1 : 0);

    KeeperReport report { changeImmutable(file, true), ::getpid() };
    ::send(channel, &report, sizeof report, MSG_NOSIGNAL);
    if (report.error == 0) {
        pollfd watched[] = { { channel, POLLIN, 0 }, { owner, POLLIN, 0 } };
        while (::poll(watched, 2, -1) < 0 && errno == EINTR) { }
        report.error = changeImmutable(file, false);
        ::send(channel, &report, sizeof report, MSG_NOSIGNAL);
    }
    ::_exit(0);
}

// Where a test may make its folder: the temporary folder (TMPDIR), then the system's own.
QStringList temporaryFolders()
{
    QStringList folders { QDir::tempPath(), QStringLiteral("/tmp"), QStringLiteral("/var/tmp") };
    folders.removeDuplicates();
    return folders;
}

// In a forked child: it is killed as soon as the process that forked it ends, however that ends, and kills itself at
// once when that process ended before it could ask for that.
void endWithParent(pid_t parent)
{
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
        ::raise(SIGKILL);
}

// In a child of runInChild, the process that forked it; -1 elsewhere.
pid_t forkedBy = -1;

// The kernel forgets that a process is to end with its parent whenever its user or group changes (as switching users
// and entering a user namespace do): a child of runInChild asks for it again after each such change.
void stillEndWithParent()
{
    if (forkedBy > 0)
        endWithParent(forkedBy);
}

bool switchToUnprivilegedUser()
{
    if (::setgid(kUnprivilegedUid) != 0 || ::setuid(kUnprivilegedUid) != 0)
        return false;
    stillEndWithParent();
    return true;
}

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
        stillEndWithParent();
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

int exitCodeOf(pid_t child)
{
    int status = 0;
    while (::waitpid(child, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int runInChild(const std::function<int()> &body)
{
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        forkedBy = parent;
        endWithParent(parent);
        ::_exit(body());
    }
    return exitCodeOf(child);
}

HeldInChild::HeldInChild(const std::function<bool()> &body)
{
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0)
        return;
    const pid_t parent = ::getpid();
    m_child = ::fork();
    if (m_child == 0) {
        endWithParent(parent);
        const char held = body() ? 'y' : 'n';
        if (::write(ready[1], &held, 1) != 1 || held != 'y')
            ::_exit(1);
        while (true)
            ::pause();
    }
    ::close(ready[1]);
    char held = 'n';
    ssize_t read = 0;
    do
        read = ::read(ready[0], &held, 1);
    while (read < 0 && errno == EINTR);
    ::close(ready[0]);
    m_holding = m_child > 0 && read == 1 && held == 'y';
}

void HeldInChild::kill()
{
    m_holding = false;
    if (m_child <= 0)
        return;
    ::kill(m_child, SIGKILL);
    exitCodeOf(std::exchange(m_child, -1));
}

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

TempDirTest::TempDirTest(Reach reach)
    : m_dir(folderFor(reach))
{
}

QTemporaryDir TempDirTest::folderFor(Reach reach)
{
    // Where the user 65534 can reach none, the folder is in the temporary folder and the test skips (see
    // userSwitchUnavailable).
    const QString base = reach == Reach::UnprivilegedUser ? unprivilegedTemporaryFolder() : QString();
    if (base.isEmpty())
        return QTemporaryDir();
    const QString name = QCoreApplication::applicationName();
    return QTemporaryDir(base + u'/' + (name.isEmpty() ? QStringLiteral("qt_temp") : name) + QStringLiteral("-XXXXXX"));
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

std::optional<qint64> bytesReadSoFar()
{
    QFile counts(QStringLiteral("/proc/self/io"));
    if (!counts.open(QIODevice::ReadOnly))
        return std::nullopt;
    for (const QByteArray &line : counts.readAll().split('\n')) {
        if (!line.startsWith("rchar:"))
            continue;
        bool counted = false;
        const qint64 bytes = line.mid(6).trimmed().toLongLong(&counted);
        return counted ? std::optional(bytes) : std::nullopt;
    }
    return std::nullopt;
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
        // The root of a rootless container has no such user to become; a root without CAP_SETUID and CAP_SETGID
        // cannot become it, and one without CAP_CHOWN cannot give it the files it is to work on.
        const int switchError = runInChild([] { return switchToUnprivilegedUser() ? 0 : errno; });
        if (switchError != 0)
            return "root here cannot switch to uid 65534 ("
                + std::string(switchError > 0 ? std::strerror(switchError) : "child failed")
                + "): a rootless container's root has no such user, and a root without CAP_SETUID and CAP_SETGID may "
                  "not become it";
        QTemporaryFile probe;
        if (!probe.open())
            return std::string("no temporary file to give to uid 65534");
        if (::fchown(probe.handle(), kUnprivilegedUid, kUnprivilegedUid) != 0)
            return "root here cannot give a file to uid 65534 (" + std::string(std::strerror(errno))
                + "): a root without CAP_CHOWN cannot";
        if (unprivilegedTemporaryFolder().isEmpty())
            return "uid 65534 may pass through none of " + temporaryFolders().join(QStringLiteral(", ")).toStdString()
                + " (each, or a folder above it, lets only its owner in, as a private TMPDIR of mode 0700 does): there "
                  "is no folder to make the test's files in where it can reach them";
        return std::nullopt;
    }();
    return reason;
}

QString unprivilegedTemporaryFolder()
{
    static const QString folder = []() -> QString {
        // Only root can switch to that user.
        if (::geteuid() != 0)
            return {};
        const QStringList candidates = temporaryFolders();
        std::vector<QByteArray> names;
        for (const QString &candidate : std::as_const(candidates))
            names.push_back(QFile::encodeName(candidate));
        // The kernel's own answer for that user, who may pass through a folder only where it and every folder above
        // it let it search them.
        const int found = runInChild([&] {
            if (!switchToUnprivilegedUser())
                return kCannotSwitch;
            for (std::size_t index = 0; index < names.size(); ++index)
                if (::access(names[index].constData(), X_OK) == 0)
                    return int(index);
            return kNoneReachable;
        });
        return found >= 0 && found < candidates.size() ? candidates.at(found) : QString();
    }();
    return folder;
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

namespace
{
bool mountNamespaceOfItsOwn = false;
} // namespace

bool enterMountNamespaceOfItsOwn()
{
    // A root without CAP_SYS_ADMIN is refused here. Mounts of the machine's namespace that share what is mounted under
    // them would show this process's mounts there too: every mount becomes private first.
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0)
        return false;
    mountNamespaceOfItsOwn = ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return mountNamespaceOfItsOwn;
}

bool inMountNamespaceOfItsOwn() { return mountNamespaceOfItsOwn; }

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

ImmutableFlag::ImmutableFlag(const QString &path)
    : m_path(QFile::encodeName(path))
    , m_owner(::getpid())
{
    const int file = ::open(m_path.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    const int owner = file < 0 ? -1 : int(::syscall(SYS_pidfd_open, m_owner, 0));
    int channel[2] = { -1, -1 };
    if (owner < 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) {
        m_error = errno;
        for (const int descriptor : { file, owner })
            if (descriptor >= 0)
                ::close(descriptor);
        return;
    }
    // The keeper descends from a child that ends at once, so it is outside this process's tree: whatever ends the
    // tree (a test runner's time limit kills the children first) leaves it to clear the flag.
    const pid_t middle = ::fork();
    if (middle == 0) {
        const int middleEnd = int(::syscall(SYS_pidfd_open, ::getpid(), 0));
        const pid_t keeper = middleEnd < 0 ? -1 : ::fork();
        if (keeper == 0)
            keepImmutable(file, channel[1], owner, middleEnd);
        ::_exit(keeper < 0 ? 1 : 0);
    }
    for (const int descriptor : { file, owner, channel[1] })
        ::close(descriptor);
    KeeperReport report;
    if (middle < 0 || exitCodeOf(middle) != 0 || !receive(channel[0], report)) {
        m_error = middle < 0 ? errno : ECHILD;
        ::close(channel[0]);
        return;
    }
    if (report.error != 0) {
        m_error = report.error;
        ::close(channel[0]);
        return;
    }
    m_keeper = report.keeper;
    m_channel = channel[0];
}

ImmutableFlag::~ImmutableFlag() { clear(); }

bool ImmutableFlag::clear()
{
    if (!isSet() || ::getpid() != m_owner)
        return !isSet();
    const char request = 'c';
    KeeperReport report { EIO, m_keeper };
    const bool answered = ::send(m_channel, &request, 1, MSG_NOSIGNAL) == 1 && receive(m_channel, report);
    ::close(m_channel);
    m_channel = -1;
    m_keeper = -1;
    if (answered && report.error == 0)
        return true;
    // The keeper was ended by name before it could clear the flag: this process clears it itself.
    const int file = ::open(m_path.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    const bool cleared = file >= 0 && changeImmutable(file, false) == 0;
    if (file >= 0)
        ::close(file);
    return cleared;
}

std::function<void()> closeToNewFiles(const QString &folder)
{
    if (::geteuid() == 0) {
        auto flag = std::make_shared<ImmutableFlag>(folder);
        if (!flag->isSet()) {
            errno = flag->error();
            return nullptr;
        }
        return [flag] { flag->clear(); };
    }
    const QByteArray name = QFile::encodeName(folder);
    if (::chmod(name.constData(), 0555) != 0)
        return nullptr;
    return [name] { ::chmod(name.constData(), 0755); };
}

bool refuseSystemCall(long number, int error)
{
#if defined(__x86_64__)
    constexpr __u32 arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr __u32 arch = AUDIT_ARCH_AARCH64;
#else
    return false;
#endif
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __u32(number), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (__u32(error) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program { static_cast<unsigned short>(std::size(filter)), filter };
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0
        && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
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
