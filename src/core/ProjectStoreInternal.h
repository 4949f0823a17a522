// What the files defining ProjectStore share: its statements, the forms of its payloads and its own thread;
// included by those only.
#pragma once

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include <QByteArray>
#include <QHash>
#include <QScopeGuard>
#include <QString>

#include <sqlite3.h>

#include "ProjectStore.h"

namespace Talvex::StoreInternal
{

extern const QString kSaveFailed;

// A prepared statement, finalized on every path out; or one kept prepared in `cached` for the connection's
// life, which is reset and cleared of its values on every path out instead.
class Statement
{
public:
    Statement(sqlite3 *db, const char *sql, const QString &failure)
    {
        if (sqlite3_prepare_v2(db, sql, -1, &m_statement, nullptr) != SQLITE_OK) {
            sqlite3_finalize(m_statement);
            throw TalvexError(failure);
        }
    }
    Statement(sqlite3 *db, sqlite3_stmt *&cached, const char *sql, const QString &failure)
        : m_owned(false)
    {
        if (!cached && sqlite3_prepare_v2(db, sql, -1, &cached, nullptr) != SQLITE_OK) {
            sqlite3_finalize(cached);
            cached = nullptr;
            throw TalvexError(failure);
        }
        m_statement = cached;
    }
    ~Statement()
    {
        if (m_owned) {
            sqlite3_finalize(m_statement);
            return;
        }
        sqlite3_reset(m_statement);
        sqlite3_clear_bindings(m_statement);
    }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    // Text ends at its first NUL, as a C string would.
    void bindText(int index, const QString &text)
    {
        const QByteArray utf8 = text.toUtf8();
        sqlite3_bind_text(m_statement, index, utf8.constData(), -1, SQLITE_TRANSIENT);
    }
    void bindBlob(int index, const QByteArray &bytes)
    {
        // The caller keeps the bytes until the statement has run.
        sqlite3_bind_blob(m_statement, index, bytes.constData(), int(bytes.size()), SQLITE_STATIC);
    }
    void bindDouble(int index, double value) { sqlite3_bind_double(m_statement, index, value); }
    int step() { return sqlite3_step(m_statement); }
    sqlite3_stmt *get() const { return m_statement; }

private:
    sqlite3_stmt *m_statement = nullptr;
    bool m_owned = true;
};

// The project without its assets: the frame their encoded forms are spliced into. Without its photo groups too,
// when `groups` says so.
inline Project withoutAssets(const Project &project, bool groups = true)
{
    return Project {
        .id = project.id,
        .name = project.name,
        .roots = project.roots,
        .assets = {},
        .lightroomImported = project.lightroomImported,
        .selectedID = project.selectedID,
        .importSourcePaths = project.importSourcePaths,
        .photoGroups = groups ? project.photoGroups : std::optional(std::vector<PhotoGroup> {}),
        .suppressedGroupIDs = project.suppressedGroupIDs,
        .archivedAt = project.archivedAt,
        .template_ = project.template_,
        .createdAt = project.createdAt,
    };
}

// Room left at the end of a payload's storage, so that forms growing by a few bytes change it in place.
inline qsizetype roomAfter(qsizetype bytes) { return bytes / 64 + 4096; }

inline bool sameBits(double a, double b) { return std::bit_cast<quint64>(a) == std::bit_cast<quint64>(b); }

inline bool sameBits(const std::optional<double> &a, const std::optional<double> &b)
{
    return a.has_value() == b.has_value() && (!a || sameBits(*a, *b));
}

// Whether the two encode to the same bytes (assets aside, which are compared with `identical`). Equality
// alone does not say so: 0 equals -0, and the naming rule's texts compare under canonical equivalence.
inline bool encodesAlike(const Project &a, const Project &b)
{
    return a == b && a.template_.custom == b.template_.custom && a.template_.separator == b.template_.separator
        && sameBits(a.createdAt, b.createdAt) && sameBits(a.archivedAt, b.archivedAt);
}

} // namespace Talvex::StoreInternal

namespace Talvex
{

// What the previous payload of one project was made of, so that the next save encodes and writes only what
// changed. Every reuse is decided by comparing the values themselves with the copies kept here, so an asset or
// a project field changed by any path is encoded anew; nothing relies on callers reporting their edits.
struct ProjectStore::PayloadCache {
    struct Entry {
        // The asset as its form was made of it (or read with it).
        Asset asset;
        // Where its form lies in `buffer`.
        qsizetype offset = 0;
        qsizetype length = 0;
        // False for stored text that is not the asset's own encoding: it is encoded anew at the next save, and
        // its text only marks its place.
        bool formed = true;
    };
    QString projectID;
    // The project without its assets, and its encoding split around the asset list.
    std::optional<Project> frameSource;
    QByteArray prefix;
    QByteArray suffix;
    // Edits keep positions, so most assets compare equal to the entry at their own index.
    std::vector<Entry> assets;
    // Every entry's form at its place. When `laidOut`, this is the last payload itself (the prefix, the forms
    // joined by commas, the suffix), which the next save of as many assets changes in place, so that a save of a
    // large project neither allocates nor faults in a fresh buffer; a payload read back in another layout only
    // lends its forms to the next one.
    QByteArray buffer;
    bool laidOut = false;
};

struct ProjectStore::Offer {
    QString projectID;
    std::vector<EncodedAsset> assets;
    QHash<QString, std::size_t> byID;
};

// Every use of the connection runs on one thread of the store's own, one at a time, in the order asked for. A
// caller waits for its own request, so to it the store is as synchronous as ever; what the store does on its own
// between requests (making ready for the next save) runs there as well, never beside a request. The database
// library's memory for a large payload (its page cache, the record it builds) is then made and used again on
// that one thread, so what was made ready is what the next save finds.
class ProjectStore::Worker
{
public:
    // Null when no thread can be started: the callers' own threads then do the work.
    static std::unique_ptr<Worker> start()
    {
        try {
            return std::unique_ptr<Worker>(new Worker());
        } catch (const std::system_error &) {
            return nullptr;
        }
    }
    ~Worker() { stop(); }
    // Work asked for without waiting is done first, except what only makes ready for later. The store stops its
    // thread this way before letting go of the worker: a job that has begun still finds it.
    void stop()
    {
        {
            const std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_one();
        if (m_thread.joinable())
            m_thread.join();
    }

    // Runs `job` on the store's thread and waits for it; what it throws is thrown here.
    template <typename Job> std::invoke_result_t<Job &> call(Job &job)
    {
        if (onThread())
            return job();
        std::packaged_task<std::invoke_result_t<Job &>()> task(std::ref(job));
        auto done = task.get_future();
        post([&task] { task(); }, Kind::Request);
        return done.get();
    }
    // Runs `job` on the caller's thread, once everything asked for before it is done and while the store's
    // thread waits: what it allocates is the caller's (a listing hands its projects over whole).
    template <typename Job> std::invoke_result_t<Job &> here(Job &job)
    {
        if (onThread())
            return job();
        std::promise<void> reached;
        std::promise<void> released;
        std::shared_future<void> release = released.get_future().share();
        post(
            [&reached, release] {
                reached.set_value();
                release.wait();
            },
            Kind::Request);
        reached.get_future().wait();
        const auto resume = qScopeGuard([&released] { released.set_value(); });
        return job();
    }
    enum class Kind {
        // Asked for by a caller: done however the store ends.
        Request,
        // Only making ready for a later request: left out when a request waits or the store ends.
        Preparation,
    };
    void post(std::function<void()> job, Kind kind)
    {
        {
            const std::lock_guard lock(m_mutex);
            m_jobs.push_back({ std::move(job), kind });
        }
        m_wake.notify_one();
    }
    bool requestWaiting()
    {
        const std::lock_guard lock(m_mutex);
        return std::any_of(m_jobs.cbegin(), m_jobs.cend(), [](const Job &job) { return job.kind == Kind::Request; });
    }
    bool onThread() const { return std::this_thread::get_id() == m_thread.get_id(); }

private:
    Worker()
        : m_thread([this] { run(); })
    {
    }
    void run()
    {
        while (true) {
            std::function<void()> work;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [this] { return m_stop || !m_jobs.empty(); });
                if (m_stop)
                    std::erase_if(m_jobs, [](const Job &job) { return job.kind == Kind::Preparation; });
                if (m_jobs.empty())
                    return;
                work = std::move(m_jobs.front().work);
                m_jobs.pop_front();
            }
            // Nothing may leave the thread: it would end the process. Each job reports its own failure.
            try {
                work();
            } catch (...) {
            }
        }
    }

    struct Job {
        std::function<void()> work;
        Kind kind;
    };
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    bool m_stop = false;
    std::thread m_thread;
};

template <typename Job> std::invoke_result_t<Job &> ProjectStore::onWorker(Job job) const
{
    // Whatever a job throws reaches the caller as an error it can show.
    auto guarded = [&job]() -> std::invoke_result_t<Job &> {
        try {
            return job();
        } catch (const std::exception &) {
            throw;
        } catch (...) {
            throw TalvexError(StoreInternal::kSaveFailed);
        }
    };
    return m_worker ? m_worker->call(guarded) : guarded();
}

template <typename Job> std::invoke_result_t<Job &> ProjectStore::onCaller(Job job) const
{
    return m_worker ? m_worker->here(job) : job();
}

} // namespace Talvex
