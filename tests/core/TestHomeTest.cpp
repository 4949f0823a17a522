// The test programs' own surroundings (the core and the model tests share their main): nothing of Qt's per-user
// folders may end up outside the temporary home, where it would outlive the run, and nothing a test makes outlives it.
#include <cerrno>
#include <csignal>
#include <cstring>

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/ioctl.h>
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
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        ASSERT_TRUE(QDir().mkpath(folder + u"/inside"_s));
        int report[2];
        ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
        const pid_t test = ::fork();
        if (test == 0) {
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

} // namespace
} // namespace Talvex::Test
