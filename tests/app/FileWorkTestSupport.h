#pragma once

#include <QStringList>

#include "AppModelTestSupport.h"

// Helpers of the tests of the import, the file operations, the template library and the delivery.
namespace Talvex::Test
{

/// Writes a small JPEG of the size, creating its folder; the colour varies with `seed` so that files differ.
void writeJpeg(const QString &path, int width = 16, int height = 12, int seed = 0);
/// Runs ExifTool on the file with the arguments (overwriting in place); false when it failed.
bool runExiftool(const QString &path, const QStringList &arguments);
/// Runs SQL on the database file; fails the test when it does not run.
void runSql(const QString &database, const char *sql);
/// Makes the database refuse every write of a project row (new and updated ones).
void refuseProjectWrites(const QString &database);
/// Takes the refusal of `refuseProjectWrites` back.
void allowProjectWrites(const QString &database);
/// The project as stored in the database; nullopt when it is not there.
std::optional<Project> storedProject(const QString &database, const QString &id);
/// The whole file; empty when it cannot be read.
QByteArray readFile(const QString &path);
/// Lets the event loop run until no grouping rebuild is in flight.
void waitForGrouping(AppModel &model);
/// The file URLs of the paths.
QList<QUrl> fileUrls(const QStringList &paths);

/// Records every text the model's `activity` takes and the highest `progress` reached.
class ActivityLog
{
public:
    explicit ActivityLog(AppModel &model);
    QStringList activities;
    double highestProgress = 0;
};

} // namespace Talvex::Test
