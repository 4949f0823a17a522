/*
 * Helpers shared by the trash organizer tests: a trash call that always throws kRefused, volume
 * checks with fixed answers, an lstat existence check, and a reader that turns a run's journal
 * back into a TrashResult.
 */
#include "TrashOrganizerTestSupport.h"

#include <sys/stat.h>

#include "Journal.h"
#include "JsonCodec.h"

namespace Talvex::Test::Trash
{

const QString kRefused = u"该卷不支持废纸篓"_s;

bool exists(const QString &path)
{
    struct stat status {
    };
    return ::lstat(path.toUtf8().constData(), &status) == 0;
}

std::optional<QString> refuse(const QString &) { throw TalvexError(kRefused); }

bool onNetwork(const QString &) { return true; }

bool onLocalDisk(const QString &) { return false; }

TrashResult readJournal(const QString &path) { return trashResultFromJson(Journal::read(path)); }

} // namespace Talvex::Test::Trash
