/*
 * Implements the ModelTest readers that open the test database through a read-only SQLite
 * connection of their own, so they see what reached the file rather than the model's memory, and
 * the builders of test assets and projects.
 */
#include "AppModelTestSupport.h"

#include <sqlite3.h>

namespace Talvex::Test
{

QStringList ModelTest::auditEvents() const
{
    QStringList events;
    sqlite3 *db = nullptr;
    // sqlite3_open_v2 can hand back a handle even when it fails, so it is closed before the
    // failure is recorded and an empty list returned.
    if (sqlite3_open_v2(database().toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        ADD_FAILURE() << "cannot open the database";
        return events;
    }
    sqlite3_stmt *statement = nullptr;
    // Ordering by id lists the events oldest first.
    sqlite3_prepare_v2(db, "SELECT event FROM audit ORDER BY id", -1, &statement, nullptr);
    while (sqlite3_step(statement) == SQLITE_ROW)
        events << QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(statement, 0)));
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return events;
}

QByteArray ModelTest::storedPayload(const QString &projectID) const
{
    sqlite3 *db = nullptr;
    sqlite3_stmt *statement = nullptr;
    QByteArray payload;
    // If opening or preparing fails the payload stays empty; finalizing and closing null handles
    // do nothing in SQLite.
    if (sqlite3_open_v2(database().toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK
        && sqlite3_prepare_v2(db, "SELECT payload FROM project WHERE id = ?", -1, &statement, nullptr) == SQLITE_OK) {
        const QByteArray id = projectID.toUtf8();
        // SQLITE_TRANSIENT makes SQLite copy the id, since the local array ends with the block.
        sqlite3_bind_text(statement, 1, id.constData(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(statement) == SQLITE_ROW)
            payload = QByteArray(
                static_cast<const char *>(sqlite3_column_blob(statement, 0)), sqlite3_column_bytes(statement, 0));
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return payload;
}

Asset makeAsset(const QString &path, MediaKind kind, qint64 rating)
{
    Asset asset;
    asset.path = path;
    asset.kind = kind;
    asset.annotation.rating = rating;
    return asset;
}

Project makeProject(const QString &name, std::vector<Asset> assets)
{
    Project project;
    project.name = name;
    project.assets = std::move(assets);
    // An empty asset list leaves no current asset.
    if (!project.assets.empty())
        project.selectedID = project.assets.front().id;
    return project;
}

} // namespace Talvex::Test
