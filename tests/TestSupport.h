#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/types.h>

#include "Models.h"

/// Failing comparisons of texts print the text itself, not its UTF-16 units.
inline void PrintTo(const QString &value, std::ostream *out) { *out << '"' << value.toStdString() << '"'; }

namespace Talvex::Test
{

/// Points HOME and the XDG folders into `home` and creates them: data, config, cache and the runtime folder
/// (which only its owner may enter, or Qt falls back to a shared one under /tmp that stays behind), so that no
/// test reads or leaves anything outside. Each test program's main calls it before Qt starts. False when a
/// folder cannot be made.
bool useTemporaryHome(const QString &home);

/// How long a test waits for an event (a signal, a file, a state) before it gives up: far beyond what a busy machine
/// takes, so that only a hang reaches it, and within CTest's limit for one test, so that the test then fails saying
/// what it waited for.
inline constexpr int kEventWaitMs = 300'000;

/// A test around a fresh temporary folder that vanishes afterwards with everything in it.
class TempDirTest : public ::testing::Test
{
protected:
    /// Who must be able to reach the folder.
    enum class Reach {
        /// This process's user only: the folder is in the temporary folder (TMPDIR).
        Owner,
        /// Also the user 65534 that a test acts as (see runUnprivileged): the folder is made in
        /// unprivilegedTemporaryFolder(), for a fixture whose tests hand the folder, or what is in it, to that user.
        UnprivilegedUser,
    };

    explicit TempDirTest(Reach reach = Reach::Owner);
    ~TempDirTest() override;

    QString path(const QString &relative) const { return m_dir.filePath(relative); }
    QString root() const { return m_dir.path(); }
    /// Writes `bytes` to `relative`, creating folders; returns the absolute path.
    QString writeFile(const QString &relative, const QByteArray &bytes) const;

private:
    static QTemporaryDir folderFor(Reach reach);

    QTemporaryDir m_dir;
};

/// Waits for the child process to end; its exit code, or -1 when it did not exit normally.
int exitCodeOf(pid_t child);
/// Runs `body` in a forked child process as this process's own user; its exit code, or -1 when it did not exit
/// normally. The child ends with this process: killed with SIGKILL as soon as this process ends, however it ends,
/// also after the child switched users or entered a namespace of its own (see runUnprivileged, runWithPrivateMount).
int runInChild(const std::function<int()> &body);

/// A forked child process that runs `body` and, when it returns true, keeps what it took (a lock, an open database)
/// until `kill()`, or until this object or this process ends, as a start that dies before it is done would: killed
/// with SIGKILL and reaped at once, so that nothing takes the gone process for a running one.
class HeldInChild
{
public:
    explicit HeldInChild(const std::function<bool()> &body);
    ~HeldInChild() { kill(); }
    HeldInChild(const HeldInChild &) = delete;
    HeldInChild &operator=(const HeldInChild &) = delete;

    /// True once `body` returned true in the child, until `kill()`.
    bool holding() const { return m_holding; }
    void kill();

private:
    pid_t m_child = -1;
    bool m_holding = false;
};

/// Runs `body` in a child process that has dropped to the unprivileged user 65534 (root passes every
/// permission check, so refusals must be tested this way). Returns the child's exit code, or -1 when it
/// did not exit normally or could not switch users (which also fails the test: a test that switches users
/// starts with TALVEX_SKIP_WITHOUT_USER_SWITCH). That user reaches the test's folder only where its fixture makes it
/// with TempDirTest::Reach::UnprivilegedUser.
int runUnprivileged(const std::function<int()> &body);

/// Why this process cannot run a check as another user, or nullopt when it can. Only root can switch to the
/// user 65534; a normal user cannot, and that user itself would own every file the test makes, so the
/// refusals under test would never happen. Nor can a root that cannot switch to that user or give it a file (the
/// root of a rootless container, or one without the capabilities for it), nor one that has no folder to make the
/// test's folder in which that user may reach (see unprivilegedTemporaryFolder).
std::optional<std::string> userSwitchUnavailable();

/// The folder in which a test that acts as the user 65534 makes its own folder: the temporary folder (TMPDIR) when
/// that user may pass through it and every folder above it, else /tmp or else /var/tmp when it may pass through
/// those. Root's TMPDIR is often one only root may enter (libpam-tmpdir's /tmp/user/0, a folder of `mktemp -d`,
/// mode 0700), and nothing in it can then be reached by that user; it is left as it is. Empty when this process
/// cannot switch to that user, or that user may pass through none of these folders.
QString unprivilegedTemporaryFolder();

/// Why this process cannot mount a file system of its own, or nullopt when it can (see runWithPrivateMount).
std::optional<std::string> privateMountUnavailable();

/// Gives this process a mount namespace of its own, in which what it and its children mount nobody else sees, and
/// which goes, with everything mounted in it, when the last of them ends, however it ends. Only root can (with
/// CAP_SYS_ADMIN), and only while this process has a single thread, since each thread has its namespace: a test
/// program's main calls it first. True when done; otherwise what this process mounts is seen as before.
bool enterMountNamespaceOfItsOwn();
/// Whether enterMountNamespaceOfItsOwn() was done in this process.
bool inMountNamespaceOfItsOwn();

/// Runs `body` in a child process with a private mount namespace in which a fresh, empty tmpfs is mounted on
/// the existing folder `mountPoint`; the mount vanishes with the child and nobody else ever sees it. Returns
/// the child's exit code, or -1 when it did not exit normally or could not mount (which also fails the test:
/// such a test starts with TALVEX_SKIP_WITHOUT_PRIVATE_MOUNT).
int runWithPrivateMount(const QString &mountPoint, const std::function<int()> &body);

/// Sets or clears the immutable flag of an open file (system calls only, so a forked child may call it); 0 or the
/// errno.
int changeImmutable(int file, bool on);

/// The immutable flag of a file or folder (root, on a file system that has it), set for as long as this object lives.
/// Not even root can remove such a file, nor anything from such a folder, so the flag is held by a process of its own
/// that clears it when asked, or as soon as the process that set it ends, however it ends: that process is not one of
/// its descendants (nor was it when it set the flag), has a session of its own and ignores the signals a terminal,
/// `timeout` or a process group sends.
class ImmutableFlag
{
public:
    /// Sets the flag of `path`; isSet() tells whether it was.
    explicit ImmutableFlag(const QString &path);
    /// Clears the flag where it is still set (only in the process that set it, not in a child forked meanwhile).
    ~ImmutableFlag();
    ImmutableFlag(const ImmutableFlag &) = delete;
    ImmutableFlag &operator=(const ImmutableFlag &) = delete;

    /// Whether the flag is set; when it could not be set, error() says why (an errno).
    bool isSet() const { return m_channel >= 0; }
    int error() const { return m_error; }
    /// The process holding the flag; -1 when none does.
    pid_t keeper() const { return m_keeper; }
    /// Clears the flag now; false when it could not be cleared.
    bool clear();

private:
    QByteArray m_path;
    pid_t m_owner = -1;
    pid_t m_keeper = -1;
    int m_channel = -1;
    int m_error = 0;
};

/// Closes the folder to new files while what is in it can still be written: the immutable flag (an ImmutableFlag) as
/// root, whom no permission stops, the mode 0555 otherwise. Returns what opens it again (the flag also goes with the
/// last copy of it), or null, with errno set, when it cannot be closed.
std::function<void()> closeToNewFiles(const QString &folder);

/// From now on the system call numbered `number` (a SYS_ constant) fails in this process and its children with the
/// error `error`, without reaching the system, as under a filter that refuses it (a container runtime's, or a file
/// system without that call); false when the filter cannot be installed (it needs seccomp on x86-64 or arm64). For a
/// child process: the filter cannot be taken off again.
bool refuseSystemCall(long number, int error);

/// Writes into `file` (created) until the file system that holds it has no room left; false when the file cannot be
/// made.
bool fillFileSystem(const QString &file);

/// Removes a folder and everything in it, whatever its names (bytes that are not UTF-8 included) and
/// permissions (folders this user may not read or enter are opened up first). Returns false when something
/// stays.
bool removeTree(const QByteArray &path);

/// The shared sample files (camera/, faces/, photos/) that the build was told of, by default the corpus beside
/// the source tree; an empty text when that folder is absent, and the test then skips.
QString corpusDirectory();

/// What this process has read through the system's read calls so far: every thread's reads of files, pipes and sockets
/// together ("rchar" in /proc/self/io). Nullopt where the system does not count them.
std::optional<qint64> bytesReadSoFar();

/// What the call throws as a TalvexError's message; kNoError when it returns normally.
inline const QString kNoError = QStringLiteral("<no error>");
template <typename Call> QString errorOf(Call &&call)
{
    try {
        call();
    } catch (const TalvexError &error) {
        return error.message();
    }
    return kNoError;
}

/// The uid tests drop to.
inline constexpr unsigned kUnprivilegedUid = 65534;

} // namespace Talvex::Test

/// Skips the current test, saying why, when this process cannot run a check as another user. Goes first in
/// the test body or in the fixture's SetUp, before anything is made.
#define TALVEX_SKIP_WITHOUT_USER_SWITCH()                                                                              \
    if (const std::optional<std::string> talvexSkipReason = ::Talvex::Test::userSwitchUnavailable())                   \
    GTEST_SKIP() << *talvexSkipReason

/// Skips the current test, saying why, when this process cannot mount a file system of its own.
#define TALVEX_SKIP_WITHOUT_PRIVATE_MOUNT()                                                                            \
    if (const std::optional<std::string> talvexSkipReason = ::Talvex::Test::privateMountUnavailable())                 \
    GTEST_SKIP() << *talvexSkipReason

/// Skips the current test under AddressSanitizer, saying why: a test of what that sanitizer takes the place of (the
/// system's allocator, an address space no larger than the process uses) cannot pass there.
#if defined(__SANITIZE_ADDRESS__)
#define TALVEX_SKIP_UNDER_ADDRESS_SANITIZER(why) GTEST_SKIP() << "skipped under AddressSanitizer: " << why
#else
#define TALVEX_SKIP_UNDER_ADDRESS_SANITIZER(why) static_cast<void>(0)
#endif
