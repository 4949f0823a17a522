#pragma once

#include <functional>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "TestSupport.h"

namespace Talvex::Test
{

/// Runs the main thread's events until `done` holds or `milliseconds` have passed; returns `done()`. The default only
/// ends a wait that would never end.
inline bool waitUntil(const std::function<bool()> &done, int milliseconds = kEventWaitMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < milliseconds)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QCoreApplication::processEvents();
    return done();
}

/// Makes the project database refuse every further save, from outside the model: each audit row is refused.
inline void refuseEverySave(const QString &database)
{
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(database.toUtf8().constData(), &db), SQLITE_OK);
    // The store may be writing on its own thread; wait for it as any second writer would.
    sqlite3_busy_timeout(db, 10000);
    const int result
        = sqlite3_exec(db, "CREATE TRIGGER refuse BEFORE INSERT ON audit BEGIN SELECT RAISE(ABORT, 'refused'); END;",
            nullptr, nullptr, nullptr);
    sqlite3_close(db);
    ASSERT_EQ(result, SQLITE_OK);
}

/// Makes the project database refuse, from outside the model, every further save whose audit event is one of
/// `events`; `allowSaves` takes that back.
inline void refuseSavesOf(const QString &database, const QStringList &events)
{
    QStringList quoted;
    for (const QString &event : events)
        quoted << u'\'' + event + u'\'';
    const QByteArray sql = "CREATE TRIGGER refuse BEFORE INSERT ON audit WHEN NEW.event IN ("
        + quoted.join(u',').toUtf8() + ") BEGIN SELECT RAISE(ABORT, 'refused'); END;";
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(database.toUtf8().constData(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 10000);
    const int result = sqlite3_exec(db, sql.constData(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
    ASSERT_EQ(result, SQLITE_OK);
}

inline void allowSaves(const QString &database)
{
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(database.toUtf8().constData(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 10000);
    const int result = sqlite3_exec(db, "DROP TRIGGER IF EXISTS refuse;", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    ASSERT_EQ(result, SQLITE_OK);
}

} // namespace Talvex::Test
