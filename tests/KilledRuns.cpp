// Runs of a test of this program killed from outside at random moments, in a subreaper that adopts what they leave.
#include "KilledRuns.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <random>
#include <thread>
#include <utility>

#include <QDir>
#include <QFile>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "TestSupport.h"

namespace Talvex::Test
{

namespace
{

using std::chrono::microseconds;
using std::chrono::steady_clock;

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
    if (file >= 0) {
        changeImmutable(file, false);
        ::close(file);
    }
}

// In a subreaper: reaps the processes it made and those it adopted until none is left or `deadline` passes; whether
// none is left.
bool reapAll(steady_clock::time_point deadline)
{
    while (true) {
        const pid_t reaped = ::waitpid(-1, nullptr, WNOHANG);
        if (reaped > 0)
            continue;
        if (reaped < 0 && errno == ECHILD)
            return true;
        if (steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// A mount table's text for a path: a space, a tab, a line feed and a backslash are written as octal escapes.
QByteArray unescaped(const QByteArray &field)
{
    QByteArray text;
    for (qsizetype at = 0; at < field.size(); ++at) {
        if (field[at] == '\\' && at + 3 < field.size()) {
            bool octal = false;
            const int code = field.mid(at + 1, 3).toInt(&octal, 8);
            if (octal) {
                text += char(code);
                at += 3;
                continue;
            }
        }
        text += field[at];
    }
    return text;
}

// One run of a test program, killed or not, and what stayed of it.
struct Run {
    bool started = false;
    int status = -1;
    microseconds took { 0 };
    // From the start to the first mount seen under the run's folder, when they were looked for and one was seen.
    std::optional<microseconds> mountedAfter;
    bool killedWhileMounted = false;
    std::vector<pid_t> processesLeft;
    std::vector<QByteArray> immutableLeft;
    std::vector<QByteArray> mountsLeft;
    QByteArray output;
};

// In a subreaper, which adopts whatever the run leaves running: runs `arguments` in a process group of its own (as a
// shell runs a job) with TMPDIR in the new folder `folder`, killed with SIGKILL as `kill` says (not at all without
// one), `after` its start or,
// for KillMoment::WhileMounted, `after` the first mount the program made under the folder (looked for in its mount
// table every millisecond; a run that mounts nothing is not killed). Waits up to a minute for every process of the run
// to end, notes what stayed, then ends it, unmounts what it left mounted and removes the folder.
const char *nameOf(KillWay way)
{
    switch (way) {
    case KillWay::Program:
        return "the program";
    case KillWay::ProcessGroup:
        return "its process group";
    case KillWay::Descendants:
        return "it and its descendants";
    }
    return "";
}

Run runAndKill(const std::vector<QByteArray> &arguments, const QByteArray &folder, std::optional<KillWay> kill,
    KillMoment moment, microseconds after)
{
    Run run;
    if (::mkdir(folder.constData(), 0700) != 0)
        return run;
    // Mount tables name folders without symbolic links.
    char *resolved = ::realpath(folder.constData(), nullptr);
    if (!resolved)
        return run;
    const QByteArray real(resolved);
    std::free(resolved);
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
    const auto started = steady_clock::now();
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
    const QByteArray mountTable = "/proc/" + QByteArray::number(program) + "/mountinfo";
    bool ended = false;
    if (moment == KillMoment::WhileMounted) {
        while (!ended) {
            if (!mountsUnder(mountTable, real).empty()) {
                run.mountedAfter = std::chrono::duration_cast<microseconds>(steady_clock::now() - started);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ended = ::waitpid(program, &run.status, WNOHANG) == program;
        }
    }
    if (kill && !ended) {
        std::this_thread::sleep_until(started + run.mountedAfter.value_or(microseconds(0)) + after);
        run.killedWhileMounted = !mountsUnder(mountTable, real).empty();
        switch (*kill) {
        case KillWay::Program:
            ::kill(program, SIGKILL);
            break;
        case KillWay::ProcessGroup:
            ::kill(-program, SIGKILL);
            break;
        case KillWay::Descendants:
            for (const pid_t process : treeOf(program))
                ::kill(process, SIGKILL);
            break;
        }
    }
    // A program that does not end even when killed (a thread of it waiting beyond the reach of signals) is noted below
    // as left running, rather than waited for without end.
    const auto patience = steady_clock::now() + std::chrono::minutes(1);
    while (!ended && steady_clock::now() < patience) {
        const pid_t reaped = ::waitpid(program, &run.status, WNOHANG);
        ended = reaped == program || (reaped < 0 && errno != EINTR);
        if (!ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    run.took = std::chrono::duration_cast<microseconds>(steady_clock::now() - started);

    if (!reapAll(steady_clock::now() + std::chrono::minutes(1))) {
        run.processesLeft = treeOf(supervisor);
        run.processesLeft.erase(run.processesLeft.begin());
    }
    run.mountsLeft = mountsUnder("/proc/self/mountinfo", real);
    findImmutable(folder, run.immutableLeft);
    QFile printed(QFile::decodeName(output));
    if (printed.open(QIODevice::ReadOnly))
        run.output = printed.readAll();
    for (const pid_t process : run.processesLeft)
        ::kill(process, SIGKILL);
    reapAll(steady_clock::now() + std::chrono::minutes(1));
    // The innermost first.
    std::vector<QByteArray> mounted = run.mountsLeft;
    std::sort(mounted.begin(), mounted.end(), [](const QByteArray &a, const QByteArray &b) { return a > b; });
    for (const QByteArray &point : mounted)
        ::umount2(point.constData(), MNT_DETACH);
    std::vector<QByteArray> stillImmutable;
    findImmutable(folder, stillImmutable);
    for (const QByteArray &path : stillImmutable)
        clearImmutable(path);
    removeTree(folder);
    return run;
}

} // namespace

bool isImmutable(const QString &path)
{
    const int file = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    const bool read = file >= 0 && ::ioctl(file, FS_IOC_GETFLAGS, &flags) == 0;
    if (file >= 0)
        ::close(file);
    return read && (flags & FS_IMMUTABLE_FL) != 0;
}

std::vector<QByteArray> mountsUnder(const QByteArray &mountTable, const QByteArray &folder)
{
    std::vector<QByteArray> found;
    QFile table(QFile::decodeName(mountTable));
    if (!table.open(QIODevice::ReadOnly))
        return found;
    // Each line: mount id, parent id, device, root, mount point, then the rest.
    for (const QByteArray &line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 5)
            continue;
        const QByteArray point = unescaped(fields[4]);
        if (point == folder || point.startsWith(QByteArray(folder + '/')))
            found.push_back(point);
    }
    return found;
}

std::string KilledRuns::account() const
{
    return std::to_string(kills) + " kills, " + std::to_string(killedWhileRunning) + " of them while the program ran, "
        + std::to_string(killedWhileMounted) + " while it had something mounted\n" + details;
}

KilledRuns killAtRandomMoments(
    const QString &test, const QString &folder, int rounds, KillMoment moment, const std::vector<KillWay> &ways)
{
    KilledRuns runs;
    const QByteArray self = QFile::encodeName(QFile::symLinkTarget(QStringLiteral("/proc/self/exe")));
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
            found.mountsLeft += !run.mountsLeft.empty();
            if (run.processesLeft.empty() && run.immutableLeft.empty() && run.mountsLeft.empty())
                return;
            found.details += how + ":";
            for (const pid_t process : run.processesLeft)
                found.details += " process " + std::to_string(process);
            for (const QByteArray &path : run.immutableLeft)
                found.details += " immutable " + path.toStdString();
            for (const QByteArray &point : run.mountsLeft)
                found.details += " mounted " + point.toStdString();
            found.details += '\n';
        };
        // Two whole runs, the first of which may find nothing in the caches yet: the shorter gives the time a run
        // takes (from the first mount, for kills while mounted).
        microseconds took = std::chrono::hours(1);
        bool passed = true;
        for (const char *name : { "/whole0", "/whole1" }) {
            const Run whole = runAndKill(arguments, base + name, std::nullopt, moment, {});
            note("a whole run", whole);
            if (passed && (!whole.started || !WIFEXITED(whole.status) || WEXITSTATUS(whole.status) != 0)) {
                found.details += "a whole run did not pass:\n" + whole.output.toStdString();
                passed = false;
            } else if (passed && moment == KillMoment::WhileMounted && !whole.mountedAfter) {
                found.details += "a whole run mounted nothing under its TMPDIR:\n" + whole.output.toStdString();
                passed = false;
            }
            took = std::min(took, whole.took - whole.mountedAfter.value_or(microseconds(0)));
        }
        if (passed) {
            const std::uint64_t seed = std::random_device {}();
            std::mt19937_64 random(seed);
            found.details += "seed " + std::to_string(seed) + ", a whole run " + std::to_string(took.count()) + " us"
                + (moment == KillMoment::WhileMounted ? " from its first mount\n" : "\n");
            for (const KillWay kill : ways)
                for (int hits = 0, tries = 0; hits < rounds && tries < 4 * rounds; ++tries) {
                    const microseconds after { std::uniform_int_distribution<std::int64_t>(0, took.count())(random) };
                    const QByteArray runFolder = base + "/run" + QByteArray::number(found.kills);
                    const Run run = runAndKill(arguments, runFolder, kill, moment, after);
                    if (!run.started)
                        continue;
                    ++found.kills;
                    found.killedWhileMounted += run.killedWhileMounted;
                    note("SIGKILL to " + std::string(nameOf(kill)) + " after " + std::to_string(after.count()) + " us"
                            + (moment == KillMoment::WhileMounted ? " from its first mount" : ""),
                        run);
                    if (WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGKILL) {
                        ++found.killedWhileRunning;
                        ++hits;
                    } else {
                        // It ended before the kill (runs of a loaded machine started at once take longer at first).
                        took = std::min(took, run.took - run.mountedAfter.value_or(microseconds(0)));
                    }
                }
        }
        const std::string text = std::to_string(found.kills) + ' ' + std::to_string(found.killedWhileRunning) + ' '
            + std::to_string(found.killedWhileMounted) + ' ' + std::to_string(found.processesLeft) + ' '
            + std::to_string(found.flagsLeft) + ' ' + std::to_string(found.mountsLeft) + '\n' + found.details;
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
    if (code != 0 || counts.size() != 6) {
        runs.details = "the runs did not report (exit code " + std::to_string(code) + ")";
        return runs;
    }
    runs.kills = counts[0].toInt();
    runs.killedWhileRunning = counts[1].toInt();
    runs.killedWhileMounted = counts[2].toInt();
    runs.processesLeft = counts[3].toInt();
    runs.flagsLeft = counts[4].toInt();
    runs.mountsLeft = counts[5].toInt();
    runs.details = text.mid(text.indexOf('\n') + 1).toStdString();
    return runs;
}

} // namespace Talvex::Test
