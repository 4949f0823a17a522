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

#include "KilledRuns.h"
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
    const KilledRuns runs
        = killAtRandomMoments(u"ImmutableFlagTest.GoesWithTheProcessThatSetItHoweverThatProcessIsEnded"_s,
            path(u"runs"_s), 10, KillMoment::AnyMoment);
    EXPECT_EQ(runs.killedWhileRunning, 30) << runs.account();
    EXPECT_EQ(runs.processesLeft, 0) << runs.account();
    EXPECT_EQ(runs.flagsLeft, 0) << runs.account();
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
