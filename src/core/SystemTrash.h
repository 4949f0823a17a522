#pragma once

#include <QByteArray>

// The desktop's trash as the file managers share it: the home trash in the data folder ("Trash" under
// $XDG_DATA_HOME) for files of its own file system, and on other file systems "$topdir/.Trash/$uid" or
// "$topdir/.Trash-$uid" at the root of the file system. Each trashed entry sits under "files/" with an info
// file of the same name plus ".trashinfo" under "info/" that says where it came from and when, so that a
// file manager can put it back. Paths are bytes: a file name need not be valid UTF-8.
namespace Talvex::SystemTrash
{

/// The value of an info file's "Path=" key: every byte other than the letters A to Z and a to z, the digits,
/// "-", ".", "_", "~" and "/" written as "%" and two upper-case hexadecimal digits (so "%", spaces, line feeds,
/// non-ASCII text and bytes that are not UTF-8 all survive the round trip).
QByteArray encodeInfoPath(const QByteArray &path);

/// Moves the entry at the absolute `path` into the trash of its file system, never replacing anything there
/// and never copying: the info file is created first (exclusively, under the first free name), then the entry
/// is renamed beside it. Returns the entry's new path in the trash's "files" folder.
/// Throws TalvexError with the system's error when no trash can take the entry (the trash folder cannot be
/// made, or it is not a real folder of this user, or the rename fails); the entry then stays where it was and
/// no info file is left behind.
QByteArray moveToTrash(const QByteArray &path);

} // namespace Talvex::SystemTrash
