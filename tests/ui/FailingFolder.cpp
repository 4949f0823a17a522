// A read-only FUSE view of a folder whose reads can be made to fail.
#include "FailingFolder.h"

#define FUSE_USE_VERSION 31

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <QFile>

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "TestSupport.h"

namespace Talvex::Test
{

struct FailingFolder::State {
    std::string source;
    std::string mountPoint;
    std::atomic<bool> fail = false;
    std::mutex lock;
    std::condition_variable released;
    bool hold = false;
    std::atomic<int> failed = 0;
    struct fuse *fuse = nullptr;
    unsigned connection = 0;
    std::future<void> loop;
    QString whyNot;
};

namespace
{

FailingFolder::State &state() { return *static_cast<FailingFolder::State *>(fuse_get_context()->private_data); }

std::string real(const char *path) { return state().source + path; }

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
    // Nothing is written here, so a close has nothing to flush. A close that asked this file system would wait for its
    // answer: a program killed while it has a file open here closes it as it ends, after the threads that answer
    // have gone, and would wait for ever, its mount with it.
    file->noflush = 1;
    return 0;
}

int readFile(const char *, char *buffer, size_t size, off_t offset, fuse_file_info *file)
{
    {
        std::unique_lock locked(state().lock);
        state().released.wait(locked, [] { return !state().hold; });
    }
    if (state().fail) {
        ++state().failed;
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

} // namespace

FailingFolder::FailingFolder(const QString &source, const QString &mountPoint)
    : m_state(std::make_unique<State>())
{
    m_state->source = QFile::encodeName(source).toStdString();
    m_state->mountPoint = QFile::encodeName(mountPoint).toStdString();
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        m_state->whyNot = QStringLiteral("/dev/fuse cannot be opened here");
        return;
    }
    // Mounted in a namespace of this program's own when it has one, where it goes with the program. Otherwise it is
    // mounted where everybody sees it, through fusermount3, which stays to unmount it as soon as this program ends,
    // however it ends.
    char name[] = "talvex-failing-folder";
    char option[] = "-o";
    char autoUnmount[] = "auto_unmount";
    char *arguments[] = { name, option, autoUnmount, nullptr };
    fuse_args args = FUSE_ARGS_INIT(inMountNamespaceOfItsOwn() ? 1 : 3, arguments);
    m_state->fuse = fuse_new(&args, &operations, sizeof operations, m_state.get());
    // What the library added to the arguments while it read them.
    fuse_opt_free_args(&args);
    if (!m_state->fuse) {
        m_state->whyNot = QStringLiteral("no FUSE file system could be made");
        return;
    }
    if (fuse_mount(m_state->fuse, m_state->mountPoint.c_str()) != 0) {
        fuse_destroy(m_state->fuse);
        m_state->fuse = nullptr;
        m_state->whyNot = QStringLiteral("this user may not mount a FUSE file system");
        return;
    }
    // Requests on threads of their own, so that a held read holds nothing else; the loop ends when the file system
    // is unmounted.
    m_state->loop = std::async(std::launch::async, [fuse = m_state->fuse] { fuse_loop_mt(fuse, 0); });
    // The connection's number, which names it among the system's (answered by the loop just started).
    struct stat mounted {
    };
    if (::stat(m_state->mountPoint.c_str(), &mounted) == 0)
        m_state->connection = minor(mounted.st_dev);
}

FailingFolder::~FailingFolder()
{
    if (!m_state->fuse)
        return;
    holdReads(false);
    fuse_exit(m_state->fuse);
    fuse_unmount(m_state->fuse);
    // A file still open keeps the connection, and the loop, going after the unmount: it is cut off then, where
    // the system lets the connection be aborted.
    if (m_state->loop.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        std::fprintf(stderr, "FailingFolder: a file was still open at the unmount\n");
        const std::string abort = "/sys/fs/fuse/connections/" + std::to_string(m_state->connection) + "/abort";
        if (FILE *file = std::fopen(abort.c_str(), "w")) {
            std::fputs("1", file);
            std::fclose(file);
        }
    }
    m_state->loop.wait();
    fuse_destroy(m_state->fuse);
}

QString FailingFolder::whyNotMounted() const { return m_state->whyNot; }

void FailingFolder::failReads(bool fail) { m_state->fail = fail; }

void FailingFolder::holdReads(bool hold)
{
    {
        const std::lock_guard locked(m_state->lock);
        m_state->hold = hold;
    }
    m_state->released.notify_all();
}

int FailingFolder::failedReads() const { return m_state->failed; }

} // namespace Talvex::Test
