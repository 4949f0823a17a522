#pragma once

// Runs of a test of this program in a program of its own, killed from outside at random moments, and what stayed of
// them: processes, immutable files, mounts.

#include <string>
#include <vector>

#include <QByteArray>
#include <QString>

namespace Talvex::Test
{

/// Whether the immutable flag of the file or folder is set; false when it cannot be read.
bool isImmutable(const QString &path);

/// The mount points at or under `folder` (a path without symbolic links) that a mount table in the format of
/// /proc/<pid>/mountinfo lists; empty when the table cannot be read.
std::vector<QByteArray> mountsUnder(const QByteArray &mountTable, const QByteArray &folder);

/// When the kills come.
enum class KillMoment {
    /// At a random moment of the time a whole run takes, from its start.
    AnyMoment,
    /// At a random moment from the first mount the program made under its TMPDIR (seen in its own mount table) to the
    /// end of the time a whole run takes.
    WhileMounted,
};

/// Whom a kill reaches.
enum class KillWay {
    /// The program alone, as `timeout` sends it.
    Program,
    /// Its process group, as a terminal's Ctrl+C or a kill of the group sends it.
    ProcessGroup,
    /// The program and all its descendants, as a test runner that walks the process tree sends it.
    Descendants,
};

/// What stayed of runs of a test program killed from outside.
struct KilledRuns {
    int kills = 0;
    /// Kills that came while the program ran, which it did not outlive.
    int killedWhileRunning = 0;
    /// Kills that came while the program had something mounted under its TMPDIR.
    int killedWhileMounted = 0;
    /// Runs (the killed ones, and two whole ones that show how long a run takes) after which a process of the run
    /// still ran once the rest had ended, after which a file or folder of the run was still immutable, and after
    /// which something was still mounted under the run's TMPDIR in this process's mount namespace.
    int processesLeft = 0;
    int flagsLeft = 0;
    int mountsLeft = 0;
    /// A line for each run that left something (how and when it was killed, and what stayed), or why the runs could
    /// not be made.
    std::string details;
    /// The whole account, for a failed check.
    std::string account() const;
};

/// Runs the test `test` (its full name) of this test program alone in a program of its own, with TMPDIR in a new
/// folder under `folder` each time, killed with SIGKILL at a random moment (as `moment` says), until `rounds` kills
/// (of at most four times as many) came while it ran in each of the `ways`. Nothing of the runs stays afterwards: what
/// they left running is killed, what they left immutable or mounted is cleared and unmounted, their folders are
/// removed.
KilledRuns killAtRandomMoments(const QString &test, const QString &folder, int rounds, KillMoment moment,
    const std::vector<KillWay> &ways = { KillWay::Program, KillWay::ProcessGroup, KillWay::Descendants });

} // namespace Talvex::Test
