/*
 * Helpers shared by the file-work tests. They write small JPEGs, run exiftool, and run SQL against
 * the project database to block or allow project writes. They also read back stored projects and
 * files, wait for grouping to finish, and record the model's activity texts.
 */
#include "FileWorkTestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>

#include <sqlite3.h>

namespace Talvex::Test
{

// The parent folder is created first. The image is filled with one colour worked out from the
// seed; for example seed 1 gives (37, 91, 93) and seed 0 gives (0, 0, 40).
void writeJpeg(const QString &path, int width, int height, int seed)
{
    QDir().mkpath(QFileInfo(path).path());
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor((seed * 37) % 256, (seed * 91) % 256, (seed * 53 + 40) % 256));
    ASSERT_TRUE(image.save(path, "JPEG")) << path.toStdString();
}

// The path is passed last, after the given arguments. The call returns true only if exiftool
// finishes within kEventWaitMs, exits normally and returns code 0.
bool runExiftool(const QString &path, const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral("/usr/bin/exiftool"),
        QStringList { QStringLiteral("-overwrite_original"), QStringLiteral("-q") } + arguments + QStringList { path });
    return process.waitForFinished(kEventWaitMs) && process.exitStatus() == QProcess::NormalExit
        && process.exitCode() == 0;
}

// The busy timeout of 10000 ms lets the statement wait for the app's lock instead of failing at
// once. The error text is copied and the handle closed before the assertion, since a failing
// ASSERT returns from the function.
void runSql(const QString &database, const char *sql)
{
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(database.toUtf8().constData(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 10000);
    char *message = nullptr;
    const int code = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    const std::string text = message ? message : "";
    sqlite3_free(message);
    sqlite3_close(db);
    ASSERT_EQ(code, SQLITE_OK) << text;
}

// The triggers abort every INSERT and UPDATE on the project table with "refused" until
// allowProjectWrites drops them. Creating them twice fails, because they already exist.
void refuseProjectWrites(const QString &database)
{
    runSql(database,
        "CREATE TRIGGER refuse_update BEFORE UPDATE ON project BEGIN SELECT RAISE(ABORT, 'refused'); END;"
        "CREATE TRIGGER refuse_insert BEFORE INSERT ON project BEGIN SELECT RAISE(ABORT, 'refused'); END;");
}

void allowProjectWrites(const QString &database)
{
    runSql(database, "DROP TRIGGER refuse_update; DROP TRIGGER refuse_insert;");
}

// Opens its own store on the database and returns the first project whose id matches, or nullopt.
std::optional<Project> storedProject(const QString &database, const QString &id)
{
    ProjectStore store(database);
    for (Project &candidate : store.projects(true))
        if (candidate.id == id)
            return candidate;
    return std::nullopt;
}

// A file that cannot be opened reads as an empty array, the same as an empty file.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Runs the event loop in 10 ms slices until grouping ends or kEventWaitMs has passed, then expects
// grouping to be over.
void waitForGrouping(AppModel &model)
{
    QElapsedTimer waited;
    waited.start();
    while (model.groupingBusy() && waited.elapsed() < kEventWaitMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_FALSE(model.groupingBusy());
}

QList<QUrl> fileUrls(const QStringList &paths)
{
    QList<QUrl> urls;
    for (const QString &path : paths)
        urls << QUrl::fromLocalFile(path);
    return urls;
}

// Each activity change adds the current activity text to the list, in order, and highestProgress
// keeps the largest progress value seen. Both connections use the model as their context.
ActivityLog::ActivityLog(AppModel &model)
{
    QObject::connect(&model, &AppModel::activityChanged, &model, [this, &model] { activities << model.activity(); });
    QObject::connect(&model, &AppModel::progressChanged, &model,
        [this, &model] { highestProgress = std::max(highestProgress, model.progress()); });
}

} // namespace Talvex::Test
