// The test programs' own surroundings (the core and the model tests share their main): nothing of Qt's per-user
// folders may end up outside the temporary home, where it would outlive the run, and nothing a test makes outlives it.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "TestSupport.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex::Test
{
namespace
{

TEST(TestHome, QtKeepsItsRuntimeFolderInsideTheTemporaryHome)
{
    // A runtime folder that is missing or that others may enter makes Qt fall back to one under /tmp.
    EXPECT_EQ(QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation),
        QDir(QDir::homePath()).filePath(u"runtime"_s));
    EXPECT_EQ(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation),
        QDir(QDir::homePath()).filePath(u"data"_s));
}

class ImmutableFlagTest : public TempDirTest
{
};

bool isImmutable(const QString &path)
{
    const int file = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    const bool read = file >= 0 && ::ioctl(file, FS_IOC_GETFLAGS, &flags) == 0;
    if (file >= 0)
        ::close(file);
    return read && (flags & FS_IMMUTABLE_FL) != 0;
}

// A test ended while a folder of its own is immutable, by `timeout`, a test runner's time limit or a user, leaves a
// folder that not even root can empty. The flag goes with the process that set it, however that process is ended.
TEST_F(ImmutableFlagTest, GoesWithTheProcessThatSetItHoweverThatProcessIsEnded)
{
    const QString folder = path(u"closed"_s);
    ASSERT_TRUE(QDir().mkpath(folder + u"/inside"_s));
    {
        ImmutableFlag probe(folder);
        if (!probe.isSet())
            GTEST_SKIP() << "cannot make a folder immutable here (needs root and a file system with the flag): "
                         << std::strerror(probe.error());
        EXPECT_TRUE(isImmutable(folder));
    }
    EXPECT_FALSE(isImmutable(folder));

    struct Case {
        const char *name;
        int signal;
        // The signal goes to the whole process group, as a terminal's Ctrl+C or a kill of the group sends it.
        bool group;
    };
    const Case cases[] = {
        { "SIGTERM to the process", SIGTERM, false },
        { "SIGKILL to the process", SIGKILL, false },
        { "SIGKILL to its process group", SIGKILL, true },
    };
    const pid_t parent = ::getpid();
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        ASSERT_TRUE(QDir().mkpath(folder + u"/inside"_s));
        int report[2];
        ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
        const pid_t test = ::fork();
        if (test == 0) {
            // In a process group of its own no kill of this test's group reaches it: it ends with this test.
            if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
                ::_exit(1);
            ::setpgid(0, 0);
            const ImmutableFlag flag(folder);
            const pid_t keeper = flag.isSet() ? flag.keeper() : -1;
            if (::write(report[1], &keeper, sizeof keeper) != sizeof keeper)
                ::_exit(1);
            // Runs, the flag set, until it is ended.
            while (true)
                ::pause();
        }
        ::close(report[1]);
        pid_t keeper = -1;
        const bool reported = test > 0 && ::read(report[0], &keeper, sizeof keeper) == sizeof keeper;
        ::close(report[0]);
        // Opened while the keeper of the flag certainly runs, so that it names that process.
        const int keeperEnd = reported && keeper > 0 ? int(::syscall(SYS_pidfd_open, keeper, 0)) : -1;
        const bool setMeanwhile = isImmutable(folder);
        if (test > 0)
            ::kill(item.group ? -test : test, item.signal);
        int status = 0;
        ASSERT_EQ(::waitpid(test, &status, 0), test);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == item.signal);
        EXPECT_TRUE(setMeanwhile);
        ASSERT_GE(keeperEnd, 0) << std::strerror(errno);
        // The keeper ends once it has cleared the flag.
        pollfd ended { keeperEnd, POLLIN, 0 };
        EXPECT_EQ(::poll(&ended, 1, 60000), 1);
        ::close(keeperEnd);
        EXPECT_FALSE(isImmutable(folder));
        EXPECT_TRUE(removeTree(QFile::encodeName(folder)));
    }
}

// The children of `process`, every thread's.
std::vector<pid_t> childrenOf(pid_t process)
{
    std::vector<pid_t> children;
    const QByteArray tasks = "/proc/" + QByteArray::number(process) + "/task";
    DIR *folder = ::opendir(tasks.constData());
    if (!folder)
        return children;
    while (const dirent *entry = ::readdir(folder)) {
        if (entry->d_name[0] == '.')
            continue;
        QFile list(QFile::decodeName(tasks + '/' + entry->d_name + "/children"));
        if (!list.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
            continue;
        for (const QByteArray &pid : list.readAll().split(' '))
            if (const pid_t child = pid_t(pid.trimmed().toInt()); child > 0)
                children.push_back(child);
    }
    ::closedir(folder);
    return children;
}

// `process` and all its descendants as a walk of /proc finds them, parents before their children.
std::vector<pid_t> treeOf(pid_t process)
{
    std::vector<pid_t> tree { process };
    for (std::size_t next = 0; next < tree.size(); ++next)
        for (const pid_t child : childrenOf(tree[next]))
            tree.push_back(child);
    return tree;
}

// The files and folders at and under `path` whose immutable flag is set.
void findImmutable(const QByteArray &path, std::vector<QByteArray> &found)
{
    struct stat status {
    };
    if (::lstat(path.constData(), &status) != 0 || !(S_ISDIR(status.st_mode) || S_ISREG(status.st_mode)))
        return;
    if (isImmutable(QFile::decodeName(path)))
        found.push_back(path);
    if (!S_ISDIR(status.st_mode))
        return;
    if (DIR *folder = ::opendir(path.constData())) {
        while (const dirent *entry = ::readdir(folder)) {
            const QByteArray name(entry->d_name);
            if (name != "." && name != "..")
                findImmutable(path + '/' + name, found);
        }
        ::closedir(folder);
    }
}

void clearImmutable(const QByteArray &path)
{
    const int file = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
    int flags = 0;
    if (file >= 0 && ::ioctl(file, FS_IOC_GETFLAGS, &flags) == 0) {
        flags &= ~FS_IMMUTABLE_FL;
        ::ioctl(file, FS_IOC_SETFLAGS, &flags);
    }
    if (file >= 0)
        ::close(file);
}

// In a subreaper: reaps the processes it made and those it adopted until none is left or `deadline` passes; whether
// none is left.
bool reapAll(std::chrono::steady_clock::time_point deadline)
{
    while (true) {
        const pid_t reaped = ::waitpid(-1, nullptr, WNOHANG);
        if (reaped > 0)
            continue;
        if (reaped < 0 && errno == ECHILD)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

enum class Kill { None, Program, ProcessGroup, Descendants };

// One run of a test program, killed or not, and what stayed of it.
struct Run {
    bool started = false;
    int status = -1;
    std::chrono::microseconds took { 0 };
    std::vector<pid_t> processesLeft;
    std::vector<QByteArray> immutableLeft;
    QByteArray output;
};

// In a subreaper, which adopts whatever the run leaves running: runs `arguments` in a process group of its own (as a
// shell runs a job) with TMPDIR in the new folder `folder`, killed with SIGKILL `after` its start as `kill` says.
// Waits up to a minute for every process of the run to end, notes what stayed, then ends it and removes the folder.
Run runAndKill(
    const std::vector<QByteArray> &arguments, const QByteArray &folder, Kill kill, std::chrono::microseconds after)
{
    Run run;
    if (::mkdir(folder.constData(), 0700) != 0)
        return run;
    std::vector<QByteArray> environment;
    for (char **variable = environ; *variable; ++variable) {
        const QByteArray entry(*variable);
        // A test runner's shards and reports are its own run's, not this one's.
        if (!entry.startsWith("TMPDIR=") && !entry.startsWith("GTEST_"))
            environment.push_back(entry);
    }
    environment.push_back("TMPDIR=" + folder);
    std::vector<char *> argv;
    for (const QByteArray &argument : arguments)
        argv.push_back(const_cast<char *>(argument.constData()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (const QByteArray &entry : environment)
        envp.push_back(const_cast<char *>(entry.constData()));
    envp.push_back(nullptr);
    const QByteArray output = folder + "/output.txt";

    const pid_t supervisor = ::getpid();
    const auto started = std::chrono::steady_clock::now();
    const pid_t program = ::fork();
    if (program == 0) {
        ::setpgid(0, 0);
        const int out = ::open(output.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // The working folder this program was given may be one an earlier test has removed, in which the test program
        // does not start.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != supervisor || out < 0
            || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(out, STDERR_FILENO) < 0 || ::chdir(folder.constData()) != 0)
            ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    if (program < 0)
        return run;
    run.started = true;
    ::setpgid(program, program);
    if (kill != Kill::None) {
        std::this_thread::sleep_until(started + after);
        switch (kill) {
        case Kill::None:
            break;
        case Kill::Program:
            ::kill(program, SIGKILL);
            break;
        case Kill::ProcessGroup:
            ::kill(-program, SIGKILL);
            break;
        case Kill::Descendants:
            for (const pid_t process : treeOf(program))
                ::kill(process, SIGKILL);
            break;
        }
    }
    while (::waitpid(program, &run.status, 0) < 0 && errno == EINTR) { }
    run.took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);

    if (!reapAll(std::chrono::steady_clock::now() + std::chrono::minutes(1))) {
        run.processesLeft = treeOf(supervisor);
        run.processesLeft.erase(run.processesLeft.begin());
    }
    findImmutable(folder, run.immutableLeft);
    QFile printed(QFile::decodeName(output));
    if (printed.open(QIODevice::ReadOnly))
        run.output = printed.readAll();
    for (const pid_t process : run.processesLeft)
        ::kill(process, SIGKILL);
    reapAll(std::chrono::steady_clock::now() + std::chrono::minutes(1));
    std::vector<QByteArray> stillImmutable;
    findImmutable(folder, stillImmutable);
    for (const QByteArray &path : stillImmutable)
        clearImmutable(path);
    removeTree(folder);
    return run;
}

// What stayed of runs of a test program killed from outside.
struct KilledRuns {
    int kills = 0;
    // Kills that came while the program ran, which it did not outlive.
    int killedWhileRunning = 0;
    // Runs (the killed ones, and two whole ones that show how long a run takes) after which a process of the run still
    // ran once the rest had ended, and after which a file or folder of the run was still immutable.
    int processesLeft = 0;
    int flagsLeft = 0;
    // A line for each run that left something (how and when it was killed, and what stayed), or why the runs could not
    // be made.
    std::string details;
};

// Runs the test `test` (its full name) of this test program alone in a program of its own, with TMPDIR in a new folder
// under `folder` each time, killed with SIGKILL at a random moment of the time a whole run takes, until `rounds` kills
// (of at most four times as many) came while it ran in each way: to the program alone, to its process group, and to
// the program with all its descendants. Nothing of the runs stays afterwards.
KilledRuns killAtRandomMoments(const QString &test, const QString &folder, int rounds)
{
    KilledRuns runs;
    const QByteArray self = QFile::encodeName(QFile::symLinkTarget(u"/proc/self/exe"_s));
    const QByteArray base = QFile::encodeName(folder);
    int report[2] = { -1, -1 };
    if (self.isEmpty() || !QDir().mkpath(folder) || ::pipe2(report, O_CLOEXEC) != 0) {
        runs.details = "cannot prepare the runs";
        return runs;
    }
    const std::vector<QByteArray> arguments { self, "--gtest_filter=" + test.toUtf8(), "--gtest_color=no" };
    const pid_t parent = ::getpid();
    const pid_t supervisor = ::fork();
    if (supervisor == 0) {
        ::close(report[0]);
        // Whatever the killed programs leave running comes to this process, which ends with the test.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent || ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
            ::_exit(1);
        KilledRuns found;
        const auto note = [&found](const std::string &how, const Run &run) {
            found.processesLeft += !run.processesLeft.empty();
            found.flagsLeft += !run.immutableLeft.empty();
            if (run.processesLeft.empty() && run.immutableLeft.empty())
                return;
            found.details += how + ":";
            for (const pid_t process : run.processesLeft)
                found.details += " process " + std::to_string(process);
            for (const QByteArray &path : run.immutableLeft)
                found.details += " immutable " + path.toStdString();
            found.details += '\n';
        };
        // Two whole runs, the first of which may find nothing in the caches yet: the shorter gives the time a run
        // takes.
        std::chrono::microseconds took = std::chrono::hours(1);
        bool passed = true;
        for (const char *name : { "/whole0", "/whole1" }) {
            const Run whole = runAndKill(arguments, base + name, Kill::None, {});
            note("a whole run", whole);
            took = std::min(took, whole.took);
            if (passed && (!whole.started || !WIFEXITED(whole.status) || WEXITSTATUS(whole.status) != 0)) {
                found.details += "a whole run did not pass:\n" + whole.output.toStdString();
                passed = false;
            }
        }
        if (passed) {
            const std::uint64_t seed = std::random_device {}();
            std::mt19937_64 random(seed);
            found.details += "seed " + std::to_string(seed) + ", a whole run " + std::to_string(took.count()) + " us\n";
            const std::pair<Kill, const char *> ways[] = {
                { Kill::Program, "the program" },
                { Kill::ProcessGroup, "its process group" },
                { Kill::Descendants, "it and its descendants" },
            };
            for (const auto &[kill, name] : ways)
                for (int hits = 0, tries = 0; hits < rounds && tries < 4 * rounds; ++tries) {
                    const std::chrono::microseconds after { std::uniform_int_distribution<std::int64_t>(
                        0, took.count())(random) };
                    const QByteArray runFolder = base + "/run" + QByteArray::number(found.kills);
                    const Run run = runAndKill(arguments, runFolder, kill, after);
                    if (!run.started)
                        continue;
                    ++found.kills;
                    note("SIGKILL to " + std::string(name) + " after " + std::to_string(after.count()) + " us", run);
                    if (WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGKILL) {
                        ++found.killedWhileRunning;
                        ++hits;
                    } else {
                        // It ended before the kill (runs of a loaded machine started at once take longer at first).
                        took = std::min(took, run.took);
                    }
                }
        }
        const std::string text = std::to_string(found.kills) + ' ' + std::to_string(found.killedWhileRunning) + ' '
            + std::to_string(found.processesLeft) + ' ' + std::to_string(found.flagsLeft) + '\n' + found.details;
        for (std::size_t sent = 0; sent < text.size();) {
            const ssize_t written = ::write(report[1], text.data() + sent, text.size() - sent);
            if (written <= 0)
                ::_exit(1);
            sent += std::size_t(written);
        }
        ::_exit(0);
    }
    ::close(report[1]);
    QFile in;
    QByteArray text;
    if (in.open(report[0], QIODevice::ReadOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle))
        text = in.readAll();
    in.close();
    const int code = supervisor > 0 ? exitCodeOf(supervisor) : -1;
    const QList<QByteArray> counts = text.left(text.indexOf('\n')).split(' ');
    if (code != 0 || counts.size() != 4) {
        runs.details = "the runs did not report (exit code " + std::to_string(code) + ")";
        return runs;
    }
    runs.kills = counts[0].toInt();
    runs.killedWhileRunning = counts[1].toInt();
    runs.processesLeft = counts[2].toInt();
    runs.flagsLeft = counts[3].toInt();
    runs.details = text.mid(text.indexOf('\n') + 1).toStdString();
    return runs;
}

// Nothing of the test above outlives the program that runs it, killed at any moment, whether the kill reaches the
// program alone (as `timeout` sends it), its process group or the program and all its descendants: no process of
// the test's stays, and nothing it made stays immutable.
TEST_F(ImmutableFlagTest, NothingOfItsTestStaysWhenTheProgramIsKilledAtAnyMoment)
{
    {
        const ImmutableFlag probe(root());
        if (!probe.isSet())
            GTEST_SKIP() << "cannot make a folder immutable here (needs root and a file system with the flag): "
                         << std::strerror(probe.error());
    }
    const KilledRuns runs = killAtRandomMoments(
        u"ImmutableFlagTest.GoesWithTheProcessThatSetItHoweverThatProcessIsEnded"_s, path(u"runs"_s), 10);
    const std::string account = std::to_string(runs.kills) + " kills, " + std::to_string(runs.killedWhileRunning)
        + " of them while the program ran\n" + runs.details;
    EXPECT_EQ(runs.killedWhileRunning, 30) << account;
    EXPECT_EQ(runs.processesLeft, 0) << account;
    EXPECT_EQ(runs.flagsLeft, 0) << account;
}

class ChildOfATestTest : public TempDirTest
{
};

// A test killed while a child of its own runs (by a test runner's time limit, by `timeout` or a user, who reach the
// test alone): the child ends with it at once, however it was made, rather than going on with what it holds (a
// file system mounted in its namespace, a file under TMPDIR). Also after it switched users or entered a namespace of
// its own, whose change of user makes the kernel forget what was to end it. Each child here, once started, waits for
// its parent to end and then says so.
TEST_F(ChildOfATestTest, EndsWithTheTestThatMadeItHoweverItWasMade)
{
    struct Case {
        const char *name;
        std::optional<std::string> unavailable;
        std::function<int(const std::function<int()> &)> run;
    };
    const QString mountPoint = path(u"mounted"_s);
    ASSERT_TRUE(QDir().mkpath(mountPoint));
    const Case cases[] = {
        { "runInChild", std::nullopt, [](const std::function<int()> &body) { return runInChild(body); } },
        { "runUnprivileged", userSwitchUnavailable(),
            [](const std::function<int()> &body) { return runUnprivileged(body); } },
        { "runWithPrivateMount", privateMountUnavailable(),
            [&](const std::function<int()> &body) { return runWithPrivateMount(mountPoint, body); } },
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        if (item.unavailable) {
            std::printf("%s not tried: %s\n", item.name, item.unavailable->c_str());
            continue;
        }
        int report[2];
        ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
        const pid_t parent = ::getpid();
        const pid_t test = ::fork();
        if (test == 0) {
            ::close(report[0]);
            if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
                ::_exit(1);
            ::_exit(item.run([&] {
                const pid_t self = ::getpid();
                const int parentEnd = int(::syscall(SYS_pidfd_open, ::getppid(), 0));
                if (parentEnd < 0 || ::write(report[1], &self, sizeof self) != sizeof self)
                    return 1;
                pollfd ended { parentEnd, POLLIN, 0 };
                while (::poll(&ended, 1, -1) < 0 && errno == EINTR) { }
                const char outlived = 'o';
                return ::write(report[1], &outlived, 1) == 1 ? 0 : 1;
            }));
        }
        ::close(report[1]);
        pid_t child = -1;
        const bool reported = test > 0 && ::read(report[0], &child, sizeof child) == sizeof child;
        const int childEnd = reported ? int(::syscall(SYS_pidfd_open, child, 0)) : -1;
        if (test > 0) {
            ::kill(test, SIGKILL);
            exitCodeOf(test);
        }
        ASSERT_TRUE(reported) << "the child did not start";
        // The child says so once it outlived the test; otherwise every copy of the pipe's end is closed by now or soon.
        pollfd answer { report[0], POLLIN, 0 };
        char said = 0;
        const bool answered = ::poll(&answer, 1, kEventWaitMs) == 1;
        const ssize_t read = answered ? ::read(report[0], &said, 1) : -1;
        ::close(report[0]);
        EXPECT_TRUE(answered);
        EXPECT_EQ(read, 0) << "the child went on after the test ended";
        ASSERT_GE(childEnd, 0) << std::strerror(errno);
        pollfd childEnded { childEnd, POLLIN, 0 };
        EXPECT_EQ(::poll(&childEnded, 1, kEventWaitMs), 1) << "the child still runs";
        ::syscall(SYS_pidfd_send_signal, childEnd, SIGKILL, nullptr, 0);
        ::close(childEnd);
    }
}

class PrivateTemporaryFolderTest : public TempDirTest
{
};

// Root's TMPDIR may be a folder only root may enter (libpam-tmpdir gives root /tmp/user/0, mode 0700, and a folder of
// `mktemp -d` is one too). Run with TMPDIR in such a folder, the tests that act as the user 65534 make their folders
// where that user can reach them, and pass.
TEST_F(PrivateTemporaryFolderTest, TestsThatActAsAnotherUserPassWithTmpdirInAFolderOnlyRootMayEnter)
{
    TALVEX_SKIP_WITHOUT_USER_SWITCH();
    const QString tmpdir = path(u"private"_s);
    ASSERT_TRUE(QDir().mkpath(tmpdir));
    ASSERT_EQ(::chmod(QFile::encodeName(tmpdir).constData(), 0700), 0);

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // A test runner's shards and reports are its own run's, not this one's.
    for (const QString &name : environment.keys())
        if (name.startsWith(u"GTEST_"_s))
            environment.remove(name);
    environment.insert(u"TMPDIR"_s, tmpdir);
    QProcess run;
    run.setProcessEnvironment(environment);
    run.setProcessChannelMode(QProcess::MergedChannels);
    // Not in the working folder of this process, which an earlier test of it may have removed.
    run.setWorkingDirectory(tmpdir);
    run.start(QCoreApplication::applicationFilePath(),
        { u"--gtest_color=no"_s,
            u"--gtest_filter=ProjectStoreDiskTest.ADatabaseOpenedReadOnlyIsWrittenOnceItsPermissionIsMended"
            u":UnprivilegedTrashTest.LogFolderThatCannotBeCreatedMovesNothing"_s });
    ASSERT_TRUE(run.waitForFinished(-1)) << run.errorString().toStdString();
    const std::string output = run.readAll().toStdString();
    EXPECT_EQ(run.exitStatus(), QProcess::NormalExit) << output;
    EXPECT_EQ(run.exitCode(), 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 2 tests."), std::string::npos) << output;
    EXPECT_EQ(output.find("SKIPPED"), std::string::npos) << output;
    // Nothing of the run stays in that folder, the program's own temporary home included.
    EXPECT_EQ(QDir(tmpdir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList {});
}

} // namespace
} // namespace Talvex::Test
