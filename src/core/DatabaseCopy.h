#pragma once

#include <functional>
#include <span>
#include <utility>

#include <QByteArray>
#include <QString>

namespace Talvex
{

/// A database file and its log written out as one database file without a log, as the database library reads the two
/// together, and such a file checked through a connection of its own. Used for the copy the store keeps of a file that
/// lost its name, and to tell what the file at a path holds, without ever connecting to the original files: a
/// connection of this process closed on a file another connection of it has open would let go of that one's locks.
namespace DatabaseCopy
{

/// A project as a save stored it: its id and its time of saving.
using Stored = std::pair<QString, double>;

/// Fills a database file and its log, both open for writing; throws what failed, naming `target` (the folder the copy
/// is written in) for a failed write.
using Fill = std::function<void(int file, int log, const QString &target)>;

/// What writing a copy came to.
enum class Written {
    Done,
    /// A file of the name the log would take beside `target` is already there: another name is to be chosen.
    NameTaken,
};

/// Writes the database `fill` gives into the empty file `target` (made by the caller) and its log into "<target>-wal",
/// flushed, then has the database library read the two as its next opening would and make them one file without a
/// log. Throws what failed, the system's or the library's own words, naming the folder rather than a file that is
/// removed again: on any failure nothing written is left, `target` included.
Written write(const QByteArray &target, const Fill &fill);

/// Fills from the database file at `file` and the log at `log` (none when it is missing), as found there now.
Fill fromFiles(const QByteArray &file, const QByteArray &log);

/// Whether the database at `target`, read through a connection of its own, passes the library's quick check and holds
/// each project of `stored` with its time of saving. False as well when it cannot be read.
bool holds(const QByteArray &target, std::span<const Stored> stored);

/// Removes the database at `target` and whatever the library keeps beside it.
void remove(const QByteArray &target);

} // namespace DatabaseCopy

} // namespace Talvex
