// A read-only FUSE view of a folder whose reads can be made to fail, served by a process of its own.
#include "FailingFolder.h"

#define FUSE_USE_VERSION 31

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include <QByteArray>
#include <QFile>

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "TestSupport.h"

namespace Talvex::Test
{

namespace
{

constexpr std::string_view kServeArgument = "--talvex-serve-failing-folder";

// What the test and the process that serves the file system share, in memory both map.
struct Shared {
    std::atomic<bool> fail = false;
    std::atomic<int> failed = 0;
    pthread_mutex_t lock;
    pthread_cond_t released;
    bool hold = false;
};

// In the serving process: the folder it shows, and what it shares with the test.
struct Served {
    std::string source;
    Shared *shared = nullptr;
};

Served &served() { return *static_cast<Served *>(fuse_get_context()->private_data); }

std::string real(const char *path) { return served().source + path; }

int getAttributes(const char *path, struct stat *status, fuse_file_info *)
{
    if (::lstat(real(path).c_str(), status) != 0)
        return -errno;
    status->st_mode &= ~mode_t(S_IWUSR | S_IWGRP | S_IWOTH);
    return 0;
}

int readFolder(const char *path, void *buffer, fuse_fill_dir_t fill, off_t, fuse_file_info *, fuse_readdir_flags)
{
    DIR *folder = ::opendir(real(path).c_str());
    if (!folder)
        return -errno;
    while (const dirent *entry = ::readdir(folder))
        fill(buffer, entry->d_name, nullptr, 0, fuse_fill_dir_flags(0));
    ::closedir(folder);
    return 0;
}

int openFile(const char *path, fuse_file_info *file)
{
    if ((file->flags & O_ACCMODE) != O_RDONLY)
        return -EROFS;
    const int descriptor = ::open(real(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return -errno;
    file->fh = uint64_t(descriptor);
    file->direct_io = 1;
    // Nothing is written here, so a close has nothing to flush, and never waits for this file system.
    file->noflush = 1;
    return 0;
}

int readFile(const char *, char *buffer, size_t size, off_t offset, fuse_file_info *file)
{
    Shared &shared = *served().shared;
    ::pthread_mutex_lock(&shared.lock);
    while (shared.hold)
        ::pthread_cond_wait(&shared.released, &shared.lock);
    ::pthread_mutex_unlock(&shared.lock);
    if (shared.fail) {
        ++shared.failed;
        return -EIO;
    }
    const ssize_t got = ::pread(int(file->fh), buffer, size, offset);
    return got < 0 ? -errno : int(got);
}

int releaseFile(const char *, fuse_file_info *file)
{
    ::close(int(file->fh));
    return 0;
}

const fuse_operations operations = [] {
    fuse_operations made {};
    made.getattr = getAttributes;
    made.readdir = readFolder;
    made.open = openFile;
    made.read = readFile;
    made.release = releaseFile;
    return made;
}();

// What the serving process tells the test once it is ready, or why it is not.
constexpr char kMounted = 'm';
constexpr char kNotMade = 'f';
constexpr char kNotMounted = 'u';

} // namespace

// The test's side: the process that serves the file system, and the memory they share.
struct FailingFolder::State {
    Shared *shared = nullptr;
    pid_t server = -1;
    QByteArray mountPoint;
    QString whyNot;
};

int serveFailingFolder(int argc, char **argv)
{
    // The arguments: the folder shown, the mount point, the shared memory's and the report's descriptors, and whether
    // to ask fusermount3 to unmount it once this process has gone.
    if (argc != 7 || argv[1] != kServeArgument)
        return 2;
    // What the test program ignored or blocked stays so after it ran this one anew: the request to end must arrive.
    std::signal(SIGTERM, SIG_DFL);
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    ::sigprocmask(SIG_UNBLOCK, &ending, nullptr);
    const int memory = std::atoi(argv[4]);
    const int report = std::atoi(argv[5]);
    void *mapped = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, memory, 0);
    ::close(memory);
    if (mapped == MAP_FAILED)
        return 2;
    Served state { argv[2], static_cast<Shared *>(mapped) };
    char name[] = "talvex-failing-folder";
    char option[] = "-o";
    char autoUnmount[] = "auto_unmount";
    char *arguments[] = { name, option, autoUnmount, nullptr };
    fuse_args args = FUSE_ARGS_INIT(std::string_view(argv[6]) == "auto_unmount" ? 3 : 1, arguments);
    struct fuse *fuse = fuse_new(&args, &operations, sizeof operations, &state);
    // What the library added to the arguments while it read them.
    fuse_opt_free_args(&args);
    char said = kNotMade;
    if (fuse && fuse_mount(fuse, argv[3]) == 0) {
        said = kMounted;
    } else if (fuse) {
        said = kNotMounted;
        fuse_destroy(fuse);
        fuse = nullptr;
    }
    // Asked to end (SIGTERM), from the moment the test knows of it on, the loop returns, or does not start.
    fuse_session *session = fuse ? fuse_get_session(fuse) : nullptr;
    const bool handled = session && fuse_set_signal_handlers(session) == 0;
    const bool told = ::write(report, &said, 1) == 1;
    ::close(report);
    if (!fuse)
        return 1;
    // Requests are answered on threads of their own, so that a held read holds nothing else.
    if (told && handled)
        fuse_loop_mt(fuse, 0);
    if (handled)
        fuse_remove_signal_handlers(session);
    fuse_unmount(fuse);
    fuse_destroy(fuse);
    return 0;
}

bool isFailingFolderServer(int argc, char **argv) { return argc > 1 && argv[1] == kServeArgument; }

FailingFolder::FailingFolder(const QString &source, const QString &mountPoint)
    : m_state(std::make_unique<State>())
{
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        m_state->whyNot = QStringLiteral("/dev/fuse cannot be opened here");
        return;
    }
    // The file system is served by a process of its own, which ends with this one. Served by threads of this process,
    // a request they had taken when this process was killed would never be answered: the thread of this process that
    // asked waits for that answer beyond the reach of any signal, holding the file system's device open, so neither
    // the process nor its mount would ever go. Once the serving process has gone, the system cuts its requests off.
    const int memory = ::memfd_create("talvex-failing-folder", MFD_CLOEXEC);
    void *mapped = memory < 0 || ::ftruncate(memory, sizeof(Shared)) != 0
        ? MAP_FAILED
        : ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, memory, 0);
    int report[2] = { -1, -1 };
    const QByteArray self = QFile::encodeName(QFile::symLinkTarget(QStringLiteral("/proc/self/exe")));
    if (mapped == MAP_FAILED || self.isEmpty() || ::pipe2(report, O_CLOEXEC) != 0) {
        if (memory >= 0)
            ::close(memory);
        if (mapped != MAP_FAILED)
            ::munmap(mapped, sizeof(Shared));
        m_state->whyNot = QStringLiteral("the process that serves the file system cannot be started");
        return;
    }
    m_state->shared = new (mapped) Shared;
    pthread_mutexattr_t lockShared;
    ::pthread_mutexattr_init(&lockShared);
    ::pthread_mutexattr_setpshared(&lockShared, PTHREAD_PROCESS_SHARED);
    ::pthread_mutex_init(&m_state->shared->lock, &lockShared);
    ::pthread_mutexattr_destroy(&lockShared);
    pthread_condattr_t conditionShared;
    ::pthread_condattr_init(&conditionShared);
    ::pthread_condattr_setpshared(&conditionShared, PTHREAD_PROCESS_SHARED);
    ::pthread_cond_init(&m_state->shared->released, &conditionShared);
    ::pthread_condattr_destroy(&conditionShared);

    // Everything the child needs is made before the fork: this process has other threads, and the child may only
    // make system calls until it runs the program anew.
    const QByteArray serve(kServeArgument.data(), qsizetype(kServeArgument.size()));
    const QByteArray shown = QFile::encodeName(source);
    const QByteArray point = QFile::encodeName(mountPoint);
    m_state->mountPoint = point;
    const QByteArray memoryNumber = QByteArray::number(memory);
    const QByteArray reportNumber = QByteArray::number(report[1]);
    // Mounted in a namespace of this program's own when it has one, where it goes with the program. Otherwise it is
    // mounted where everybody sees it, through fusermount3, which stays to unmount it as soon as the serving process
    // has ended, however it ended.
    const QByteArray unmount = inMountNamespaceOfItsOwn() ? "-" : "auto_unmount";
    char *const arguments[] = { const_cast<char *>(self.constData()), const_cast<char *>(serve.constData()),
        const_cast<char *>(shown.constData()), const_cast<char *>(point.constData()),
        const_cast<char *>(memoryNumber.constData()), const_cast<char *>(reportNumber.constData()),
        const_cast<char *>(unmount.constData()), nullptr };
    const pid_t parent = ::getpid();
    m_state->server = ::fork();
    if (m_state->server == 0) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent || ::fcntl(memory, F_SETFD, 0) != 0
            || ::fcntl(report[1], F_SETFD, 0) != 0)
            ::_exit(126);
        ::execv(arguments[0], arguments);
        ::_exit(127);
    }
    ::close(memory);
    ::close(report[1]);
    char said = 0;
    ssize_t got = -1;
    if (m_state->server > 0)
        while ((got = ::read(report[0], &said, 1)) < 0 && errno == EINTR) { }
    ::close(report[0]);
    if (got == 1 && said == kMounted)
        return;
    if (m_state->server > 0)
        exitCodeOf(m_state->server);
    m_state->server = -1;
    m_state->whyNot = said == kNotMade ? QStringLiteral("no FUSE file system could be made")
        : said == kNotMounted          ? QStringLiteral("this user may not mount a FUSE file system")
                                       : QStringLiteral("the process that serves the file system did not start");
}

FailingFolder::~FailingFolder()
{
    if (m_state->server > 0) {
        holdReads(false);
        // Asked to end, the serving process unmounts the file system and ends. A file still open there keeps it
        // from unmounting at once; the system cuts off what is left once the process has gone.
        ::kill(m_state->server, SIGTERM);
        const int ended = int(::syscall(SYS_pidfd_open, m_state->server, 0));
        pollfd gone { ended, POLLIN, 0 };
        if (ended >= 0 && ::poll(&gone, 1, 20000) != 1) {
            std::fprintf(stderr, "FailingFolder: the serving process did not end when asked; it is killed\n");
            ::kill(m_state->server, SIGKILL);
        }
        if (ended >= 0)
            ::close(ended);
        exitCodeOf(m_state->server);
        // A process that was killed could not unmount it; in this program's own namespace, this program can.
        if (inMountNamespaceOfItsOwn())
            ::umount2(m_state->mountPoint.constData(), MNT_DETACH | UMOUNT_NOFOLLOW);
    }
    if (m_state->shared) {
        ::pthread_cond_destroy(&m_state->shared->released);
        ::pthread_mutex_destroy(&m_state->shared->lock);
        m_state->shared->~Shared();
        ::munmap(m_state->shared, sizeof(Shared));
    }
}

QString FailingFolder::whyNotMounted() const { return m_state->whyNot; }

void FailingFolder::failReads(bool fail)
{
    if (m_state->shared)
        m_state->shared->fail = fail;
}

void FailingFolder::holdReads(bool hold)
{
    if (!m_state->shared)
        return;
    ::pthread_mutex_lock(&m_state->shared->lock);
    m_state->shared->hold = hold;
    ::pthread_mutex_unlock(&m_state->shared->lock);
    ::pthread_cond_broadcast(&m_state->shared->released);
}

int FailingFolder::failedReads() const { return m_state->shared ? m_state->shared->failed.load() : 0; }

} // namespace Talvex::Test
