#include "ProjectStore.h"

#include <algorithm>
#include <chrono>
#include <climits>

#include <sqlite3.h>

#include "JsonCodec.h"
#include "PayloadReader.h"
#include "ProjectStoreInternal.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{

using namespace StoreInternal;

const QString StoreInternal::kSaveFailed = u"项目保存失败"_s;

namespace
{

constexpr const char *kUpsert = "INSERT INTO project VALUES(?,?,?,?) ON CONFLICT(id) DO UPDATE SET "
                                "name=excluded.name,payload=excluded.payload,updated=excluded.updated";
constexpr const char *kTouch = "UPDATE project SET updated=? WHERE id=?";
// A payload whose size changes is written anew, and the library takes the pages for the new one before it frees
// those of the old: it would go into the pages the save before left free, which the first save of a process
// finds neither in the page cache nor in memory it already holds, and the cache would hold two copies of the
// payload. Letting go of the old payload first, in the same transaction, has the new one written into the
// pages just freed, which the cache holds. The length is taken from the record's header, without reading the
// payload.
constexpr const char *kRelease = "UPDATE project SET payload=x'' WHERE id=?1 AND length(payload)<>?2";
constexpr const char *kAuditInsert = "INSERT INTO audit(project_id,event,detail,created) VALUES(?,?,?,?)";
constexpr const char *kListing = "SELECT payload FROM project ORDER BY updated DESC";

double unixSecondsNow()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}
} // namespace

void ProjectStore::limitPayloadSize(int bytes)
{
    onWorker([&] {
        if (m_db && bytes < sqlite3_limit(m_db, SQLITE_LIMIT_LENGTH, -1)) {
            sqlite3_limit(m_db, SQLITE_LIMIT_LENGTH, bytes);
            m_payloadLimit = bytes;
        }
    });
}

void ProjectStore::fitPageCache(qint64 payloadBytes)
{
    // Rewriting a payload reads its old pages and writes new ones. With a page cache smaller than that,
    // every save reads the whole payload back from the file, which costs more than writing it.
    constexpr qint64 kMarginKiB = 2048;
    constexpr qint64 kLargestKiB = 512 * 1024;
    const qint64 wanted = std::min(kLargestKiB, 2 * (payloadBytes / 1024 + 1) + kMarginKiB);
    if (wanted <= m_pageCacheKiB)
        return;
    // A negative size is in kibibytes; the connection takes only the pages it actually uses.
    const QByteArray pragma = "PRAGMA cache_size=-" + QByteArray::number(wanted);
    if (sqlite3_exec(m_db, pragma.constData(), nullptr, nullptr, nullptr) == SQLITE_OK)
        m_pageCacheKiB = wanted;
}

void ProjectStore::execute(const char *sql)
{
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        throw failure(QString::fromUtf8(sqlite3_errmsg(m_db)));
}

void ProjectStore::save(const Project &project, const QString &event, const Project *stored)
{
    onWorker([&] { saveNow(project, event, stored); });
}

bool ProjectStore::storedAlike(const Project &a, const Project &b)
{
    return a.id == b.id && a.assets.size() == b.assets.size() && encodesAlike(withoutAssets(a), withoutAssets(b))
        && std::equal(a.assets.cbegin(), a.assets.cend(), b.assets.cbegin(),
            [](const Asset &x, const Asset &y) { return identical(x, y); });
}

void ProjectStore::saveNow(const Project &project, const QString &event, const Project *stored)
{
    if (stored && storedAlike(*stored, project) && touch(project.id, qint64(project.assets.size()), event))
        return;
    saveBatch(std::span<const Project>(&project, 1), event);
}

void ProjectStore::touchInBackground(
    const QString &projectID, qint64 assets, const QString &event, const Finished &finished)
{
    inBackground([this, projectID, assets,
                     event] { return touch(projectID, assets, event) ? Outcome::Stored : Outcome::RowGone; },
        finished);
}

void ProjectStore::saveInBackground(
    std::shared_ptr<const Project> project, const QString &event, const Finished &finished)
{
    inBackground(
        [this, project, event] {
            saveBatch(std::span<const Project>(project.get(), 1), event);
            return Outcome::Stored;
        },
        finished);
}

void ProjectStore::finishQueued()
{
    // The store's thread takes its work in order: this runs once everything asked for before it has been told.
    onWorker([] {});
}

void ProjectStore::inBackground(std::function<Outcome()> work, const Finished &finished)
{
    auto job = [work = std::move(work), finished] {
        Outcome outcome = Outcome::Failed;
        QString reason;
        try {
            outcome = work();
        } catch (const std::exception &failure) {
            reason = TalvexError::describe(failure);
        } catch (...) {
            reason = kSaveFailed;
        }
        finished(outcome, reason);
    };
    if (m_worker)
        m_worker->post(std::move(job), Worker::Kind::Request);
    else
        job();
}

void ProjectStore::insertAudit(const QString &projectID, qint64 assets, const QString &event)
{
    Statement audit(m_db, m_auditInsert, kAuditInsert, u"无法写入审计日志"_s);
    audit.bindText(1, projectID);
    audit.bindText(2, event);
    audit.bindText(3, u"assets="_s + QString::number(assets));
    audit.bindDouble(4, unixSecondsNow());
    if (audit.step() != SQLITE_DONE)
        throw failure(u"审计日志保存失败"_s);
}

bool ProjectStore::touch(const QString &projectID, qint64 assets, const QString &event)
{
    connectForWriting();
    beginWriting();
    try {
        const std::pair<QString, double> written { projectID, unixSecondsNow() };
        {
            // Finalized before the commit, which may have to close the connection.
            Statement update(m_db, kTouch, u"无法准备项目保存"_s);
            update.bindDouble(1, written.second);
            update.bindText(2, projectID);
            if (update.step() != SQLITE_DONE)
                throw failure(kSaveFailed);
        }
        // A row that is gone is stored whole after all.
        if (sqlite3_changes(m_db) != 1) {
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
            return false;
        }
        insertAudit(projectID, assets, event);
        commit(std::span(&written, 1));
    } catch (const SaveOutcomeUnknown &) {
        throw;
    } catch (...) {
        abandon();
        throw;
    }
    return true;
}

void ProjectStore::abandon()
{
    // A connection refused a write is opened anew before the next one: the refusal may have been mended meanwhile.
    if ((sqlite3_errcode(m_db) & 0xff) == SQLITE_READONLY)
        m_reconnectDue = true;
    sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
}

void ProjectStore::saveBatch(std::span<const Project> projects, const QString &event)
{
    connectForWriting();
    // Everything that can be refused without the database is refused before the transaction begins.
    const qint64 payloadLimit = std::min<qint64>(INT_MAX, sqlite3_limit(m_db, SQLITE_LIMIT_LENGTH, -1));
    std::vector<QByteArray> payloads;
    payloads.reserve(projects.size());
    for (const Project &project : projects) {
        payloads.push_back(encodeNow(project));
        if (payloads.back().size() > payloadLimit)
            throw TalvexError(kSaveFailed);
    }

    for (const QByteArray &payload : payloads)
        fitPageCache(payload.size());

    FaultPoint::reach("store-save", event);
    beginWriting();
    try {
        std::vector<std::pair<QString, double>> written;
        written.reserve(projects.size());
        for (std::size_t i = 0; i < projects.size(); ++i) {
            const Project &project = projects[i];
            // A payload of the same size is overwritten in place instead, where only the pages that differ are
            // written.
            Statement release(m_db, m_release, kRelease, u"无法准备项目保存"_s);
            release.bindText(1, project.id);
            sqlite3_bind_int64(release.get(), 2, payloads[i].size());
            if (release.step() != SQLITE_DONE)
                throw failure(kSaveFailed);

            Statement upsert(m_db, m_upsert, kUpsert, u"无法准备项目保存"_s);
            upsert.bindText(1, project.id);
            upsert.bindText(2, project.name);
            upsert.bindBlob(3, payloads[i]);
            written.emplace_back(project.id, unixSecondsNow());
            upsert.bindDouble(4, written.back().second);
            if (upsert.step() != SQLITE_DONE)
                throw failure(kSaveFailed);

            insertAudit(project.id, qint64(project.assets.size()), event);
        }
        commit(written);
    } catch (const SaveOutcomeUnknown &) {
        throw;
    } catch (...) {
        abandon();
        throw;
    }
}

void ProjectStore::setArchived(const QSet<QString> &ids, bool archived)
{
    onWorker([&] {
        // Rows that cannot be read are left alone: they are neither archived nor allowed to block the others.
        std::vector<Project> kept;
        for (Project &project : list(true, true).projects) {
            if (!ids.contains(project.id))
                continue;
            if (archived)
                project.archivedAt = now();
            else
                project.archivedAt.reset();
            kept.push_back(std::move(project));
        }
        saveBatch(kept, archived ? u"remove_from_recent"_s : u"restore_recent"_s);
    });
}

std::vector<Project> ProjectStore::projects(bool includeArchived) const
{
    return onCaller([&] { return list(includeArchived, false).projects; });
}

ProjectStore::Listing ProjectStore::readableProjects(bool includeArchived) const
{
    return onCaller([&] { return list(includeArchived, true); });
}

ProjectStore::Listing ProjectStore::openingListing(const QString &openingID)
{
    return onCaller([&] {
        std::unique_ptr<PayloadCache> kept;
        Listing listing = list(true, true, openingID, &kept);
        if (kept) {
            keepForms(std::move(kept));
            if (m_worker)
                m_worker->post([this, openingID] { warmUp(openingID); }, Worker::Kind::Preparation);
        }
        return listing;
    });
}

void ProjectStore::warmUp(const QString &projectID)
{
    FaultPoint::reach("store-warm-up");
    // Only ahead of a save: one already asked for goes first.
    if (!m_db || m_worker->requestWaiting() || !m_payloadCache || m_payloadCache->projectID != projectID)
        return;
    // The project's payload walked once on the store's own thread, page by page, as its next save frees and
    // rewrites it: those pages are then in the connection's cache, read while the window is still being built
    // instead of during the save. Reading its last byte walks them all without copying the payload out.
    fitPageCache(m_payloadCache->buffer.size());
    {
        // The store closing cuts it short.
        const std::lock_guard lock(m_warmingMutex);
        if (m_closing)
            return;
        m_warming = true;
    }
    sqlite3_stmt *read = nullptr;
    sqlite3_int64 row = 0;
    if (sqlite3_prepare_v2(m_db, "SELECT rowid FROM project WHERE id=?", -1, &read, nullptr) == SQLITE_OK) {
        const QByteArray id = projectID.toUtf8();
        sqlite3_bind_text(read, 1, id.constData(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(read) == SQLITE_ROW)
            row = sqlite3_column_int64(read, 0);
    }
    sqlite3_finalize(read);
    sqlite3_blob *blob = nullptr;
    if (row && sqlite3_blob_open(m_db, "main", "project", "payload", row, 0, &blob) == SQLITE_OK) {
        char last = 0;
        if (const int size = sqlite3_blob_bytes(blob); size > 0)
            sqlite3_blob_read(blob, &last, 1, size - 1);
    }
    sqlite3_blob_close(blob);
    const std::lock_guard lock(m_warmingMutex);
    m_warming = false;
}

ProjectStore::Listing ProjectStore::list(
    bool includeArchived, bool tolerant, const QString &keepID, std::unique_ptr<PayloadCache> *keep) const
{
    Statement listing(m_db, kListing, u"无法读取项目列表"_s);
    Listing result;
    while (true) {
        const int status = listing.step();
        if (status == SQLITE_DONE)
            break;
        // Returning what was read so far would report a failed read as a complete list.
        if (status != SQLITE_ROW)
            throw TalvexError(u"无法读取项目列表"_s);
        const auto *data = static_cast<const char *>(sqlite3_column_blob(listing.get(), 0));
        const int size = sqlite3_column_bytes(listing.get(), 0);
        if (data == nullptr || size <= 0)
            continue;
        // The payloads the store writes are read straight into projects; anything else, and the reason a payload
        // cannot be read, comes from the strict decoding.
        PayloadReader::Forms forms;
        std::optional<Project> project = keep && !keepID.isEmpty()
            ? PayloadReader::read(QByteArrayView(data, size), forms)
            : PayloadReader::read(QByteArrayView(data, size));
        if (project && keep && project->id == keepID && !project->archivedAt) {
            QByteArray payload;
            payload.reserve(size + roomAfter(size));
            payload.append(data, size);
            *keep = storedForms(*project, std::move(payload), forms);
        }
        if (!project) {
            try {
                project = projectFromJson(Json::parse(QByteArray::fromRawData(data, size)));
            } catch (const TalvexError &) {
                if (!tolerant)
                    throw;
                ++result.unreadable;
                continue;
            }
        }
        if (!includeArchived && project->archivedAt)
            continue;
        result.projects.push_back(std::move(*project));
    }
    return result;
}

} // namespace Talvex
