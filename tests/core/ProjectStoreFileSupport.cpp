/*
 * Helpers that make project databases, change them by saving, and read them back from the disk.
 * They can also copy the files a killed process leaves, overwrite bytes, and wait until file times
 * differ. Reading goes through a raw SQLite connection first, so a damaged file is reported by its
 * integrity check instead of being opened by the store.
 */
#include "ProjectStoreFileSupport.h"

#include <thread>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "ProjectStore.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex::Test::StoreFiles
{

Project shoot(const QString &name, int count)
{
    Project project { .name = name };
    for (int i = 0; i < count; ++i)
        project.assets.push_back(Asset { .path = u"/shoot/%1_%2.JPG"_s.arg(name).arg(i), .kind = MediaKind::Photo });
    return project;
}

void makeDatabase(const QString &database, const Project &project)
{
    ProjectStore store(database);
    store.save(project, u"import"_s);
}

void saveGrowing(ProjectStore &store, Project &project, int round)
{
    // Round r edits asset r modulo the asset count, with a note of r%7·40+1 characters. So round 3
    // writes 121, round 7 wraps back to 1, and the rating cycles 0–5. Notes thus both grow and
    // shrink across rounds.
    project.assets[std::size_t(round) % project.assets.size()].annotation.note = QString(round % 7 * 40 + 1, u'记');
    project.assets[std::size_t(round) % project.assets.size()].annotation.rating = round % 6;
    store.save(project, u"human_annotation"_s);
}

Found openAndRead(const QString &path)
{
    Found found;
    sqlite3 *db = nullptr;
    // When the open fails, integrity keeps Found's default and no projects are read.
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_stmt *check = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr) == SQLITE_OK) {
            QStringList lines;
            while (sqlite3_step(check) == SQLITE_ROW)
                lines.append(QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(check, 0))));
            // A healthy database yields the single row "ok"; a damaged one yields one line per
            // problem.
            found.integrity = lines.join(u'\n');
        } else {
            found.integrity = QString::fromUtf8(sqlite3_errmsg(db));
        }
        sqlite3_finalize(check);
    }
    sqlite3_close(db);
    // Projects are listed through the store only after a clean check, so a damaged file leaves
    // projects at its default.
    if (found.integrity == u"ok"_s)
        found.projects = ProjectStore(path).projects(true);
    return found;
}

QString leftByACrash(const QString &path, const QString &into)
{
    QDir().mkpath(into);
    const QString copy = QDir(into).filePath(QFileInfo(path).fileName());
    // The database, its log and its shared-memory index are copied as they stand, which is what a
    // process killed now leaves. Files that do not exist are skipped.
    for (const QString &suffix : { u""_s, u"-wal"_s, u"-shm"_s }) {
        if (QFileInfo::exists(path + suffix)) {
            EXPECT_TRUE(QFile::copy(path + suffix, copy + suffix)) << qPrintable(suffix);
        }
    }
    return copy;
}

void writeOver(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // Truncate replaces the whole file. writeInPlace below opens without it, so its bytes
    // overwrite the start and the rest of the file stays.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
    file.close();
}

void writeInPlace(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_EQ(file.write(bytes), bytes.size());
    file.close();
}

QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void waitForTheClockToPass(const QString &path)
{
    const QString probe = QFileInfo(path).absolutePath() + u"/clock-probe"_s;
    // A fresh probe is written until its modification time is later than that of path, so the next
    // change to path gets a time of its own. It tries at most 100000 times, yielding between
    // tries.
    for (int turn = 0; turn < 100000; ++turn) {
        writeOver(probe, "x");
        struct stat written {
        };
        struct stat probed {
        };
        ASSERT_EQ(::stat(path.toUtf8().constData(), &written), 0);
        ASSERT_EQ(::stat(probe.toUtf8().constData(), &probed), 0);
        if (std::pair(probed.st_mtim.tv_sec, probed.st_mtim.tv_nsec)
            > std::pair(written.st_mtim.tv_sec, written.st_mtim.tv_nsec)) {
            QFile::remove(probe);
            return;
        }
        std::this_thread::yield();
    }
    FAIL() << "the file system's clock did not move";
}

qint64 countIn(const QString &path, const char *query)
{
    // Stays −1 when the open, the prepare or the step fails, or when no row comes back. Only the
    // first column of the first row is read.
    qint64 count = -1;
    sqlite3 *db = nullptr;
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK
        && sqlite3_prepare_v2(db, query, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW)
        count = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return count;
}

QStringList besides(const QString &path, const QString &suffix)
{
    const QFileInfo file(path);
    QStringList found;
    // Hidden files are listed too. A name matches when it starts with the file name plus suffix,
    // so "-wal" finds "projects.sqlite-wal", and an empty suffix also finds the file itself.
    for (const QString &name : QDir(file.absolutePath()).entryList(QDir::Files | QDir::Hidden))
        if (name.startsWith(file.fileName() + suffix))
            found.append(file.absolutePath() + u'/' + name);
    return found;
}

} // namespace Talvex::Test::StoreFiles
