/*
 * Helpers shared by the organizer tests: they build an asset from a path and kind, rewrite a file
 * or reset its times, decode a run's journal through Journal::read, list what a folder holds,
 * check for a path without following links, and make deterministic byte content. Each check made
 * with ASSERT inside a helper fails the calling test at once, but only returns from the helper, so
 * callers keep running after a failed write.
 */
#include "FileOrganizerTestSupport.h"

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Journal.h"
#include "JsonCodec.h"

namespace Talvex::Test::Organizer
{

Asset makeAsset(const QString &path, MediaKind kind)
{
    Asset asset;
    asset.path = path;
    asset.kind = kind;
    return asset;
}

void overwrite(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The write must report exactly the buffer's size; a short write fails the test instead of
    // leaving a half-written file to be checked later.
    ASSERT_EQ(file.write(bytes), bytes.size());
}

void setModified(const QString &path, qint64 seconds, long nanoseconds)
{
    // Access and modification time both get the same value. AT_SYMLINK_NOFOLLOW retimes a link
    // itself rather than the file it points to.
    const timespec times[2] = { { seconds, nanoseconds }, { seconds, nanoseconds } };
    ASSERT_EQ(::utimensat(AT_FDCWD, path.toUtf8().constData(), times, AT_SYMLINK_NOFOLLOW), 0);
}

OrganizerResult readJournal(const QString &path) { return organizerResultFromJson(Journal::read(path)); }

QStringList entriesOf(const QString &folder)
{
    // Hidden and system entries are included and sorted by name, so a leftover temporary file in a
    // destination makes the list non-empty.
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

bool exists(const QString &path)
{
    struct stat status {
    };
    // lstat is used, so a dangling symbolic link still counts as existing.
    return ::lstat(path.toUtf8().constData(), &status) == 0;
}

QByteArray patterned(qint64 size, char seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        bytes[i] = char(seed + i * 7 + (i >> 12));
    return bytes;
}

} // namespace Talvex::Test::Organizer
