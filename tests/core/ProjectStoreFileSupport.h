#pragma once

#include <vector>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "Models.h"
#include "ProjectStore.h"

// What the tests of the project database beside other programs share: projects to store, the database as a test's
// own connection reads it, what a crash leaves of it, and files written over as other programs write them.
namespace Talvex::Test::StoreFiles
{

// A project named `name` of `count` photos.
Project shoot(const QString &name, int count);

// A database at `database` holding `project` alone, closed as a quit leaves it: the whole log in the file.
void makeDatabase(const QString &database, const Project &project);

// One save that changes the size of the project's stored form, so that the pages it frees and takes change the
// database's first page.
void saveGrowing(ProjectStore &store, Project &project, int round);

// What the database file at `path` holds, read by a connection of the test's own: "ok" when the library finds the
// file sound, then the stored projects.
struct Found {
    QString integrity;
    std::vector<Project> projects;
};
Found openAndRead(const QString &path);

// What a process killed at this moment leaves of the database at `path`: the file, its log and the log's index as
// they are now, copied into `into`. Returns the copy's path.
QString leftByACrash(const QString &path, const QString &into);

// Writes `bytes` over the file at `path`, as `cp` does: the same file, emptied and written anew.
void writeOver(const QString &path, const QByteArray &bytes);
// Writes `bytes` over the start of the file at `path` without emptying it first, as `dd conv=notrunc` and
// `rsync --inplace` do; what lies past them stays.
void writeInPlace(const QString &path, const QByteArray &bytes);

QByteArray contentOf(const QString &path);

// Waits until a file written now in the folder of `path` gets a later time of change than `path` has: a write over
// it then changes that time, whatever the file system's clock step.
void waitForTheClockToPass(const QString &path);

// The number the database at `path` counts with `query`, read by a connection of the test's own; -1 when it cannot.
qint64 countIn(const QString &path, const char *query);

// The files in the folder of `path` whose names begin with its name followed by `suffix`.
QStringList besides(const QString &path, const QString &suffix);

} // namespace Talvex::Test::StoreFiles
