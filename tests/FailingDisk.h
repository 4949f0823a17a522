#pragma once

// A disk that fails on demand, under the database library: every file is a real file of the system, reached through
// the library's own layer for it, except that the calls chosen fail as a failing disk makes them fail.

#include <string>

namespace Talvex::Test
{

/// While it lives, the database library's default file layer is one that passes every call to the system's own and
/// fails those chosen with `fail`. One at a time per process.
class FailingDisk
{
public:
    enum class Call {
        /// Flushing a file to the disk (fsync): the disk took the bytes but cannot say they are kept.
        Sync,
        /// Writing into a file.
        Write,
        /// Opening a file.
        Open,
    };
    FailingDisk();
    ~FailingDisk();
    FailingDisk(const FailingDisk &) = delete;
    FailingDisk &operator=(const FailingDisk &) = delete;

    /// From now on, every `call` on a file whose path ends with `suffix` fails, reporting the system error number
    /// `error` (0: none, as the library sometimes reports after a failed commit).
    void fail(Call call, const std::string &suffix, int error = 0);
    /// Every call succeeds again.
    void heal();
    /// How many calls have failed so far.
    int failures() const;
};

} // namespace Talvex::Test
