#include "ProjectStore.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include <QFileInfo>
#include <QHash>
#include <QScopeGuard>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "DatabaseFile.h"
#include "FileSystem.h"
#include "JsonCodec.h"
#include "PayloadReader.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{

namespace
{

// A save replaces the project's whole payload, whose old pages are freed. With secure deletion fully on (the
// default of some builds of the database library) every freed page is also zeroed in the log, which doubles
// what a save writes; the fast form zeroes only where that costs no extra writing.
constexpr const char *kSchema
    = "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA secure_delete=FAST; CREATE TABLE IF NOT EXISTS "
      "project(id TEXT PRIMARY KEY, "
      "name TEXT NOT NULL, payload BLOB NOT NULL, updated REAL NOT NULL); CREATE TABLE IF NOT EXISTS audit(id "
      "INTEGER PRIMARY KEY, project_id TEXT, event TEXT, detail TEXT, created REAL);";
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

// The log size, in pages, from which a commit has the log copied into the database file: the library's own default
// for the copy it would otherwise make inside the commit.
constexpr int kCheckpointPages = 1000;

const QString kSaveFailed = u"项目保存失败"_s;
const QString kDiskFull = u"支持文件夹所在的磁盘已满，请先释放空间："_s;
const QString kLocked
    = u"项目数据库正被其他程序占用，等待后仍未释放。请关闭正在使用它的程序（如备份工具或数据库查看器）后再试："_s;
const QString kReadOnly = u"项目数据库无法写入。请检查该文件及其所在文件夹的写入权限，或磁盘是否为只读："_s;
const QString kIoError = u"读写项目数据库时出错。请检查磁盘或存储设备是否仍然连接、可用，然后再试："_s;
const QString kMoved = u"项目数据库已不在原处（被移动、删除或替换），本次未写入。请将它放回原处后再试："_s;
const QString kOutcomeUnknown = u"磁盘在保存时报告了错误，之后也无法重新读取项目数据库，本次更改可能已经保存，也可能没有。"
                                u"请检查磁盘或存储设备是否仍然连接、可用，然后再试："_s;

// How long a write waits for a lock another program holds on the database (a backup tool, a database viewer)
// before it fails. A save made for the window holds the window meanwhile: long enough to ride out another
// program's own short writes, short enough that a lock held for good fails the save within a second instead of
// freezing the window.
constexpr std::chrono::milliseconds kLockWait { 1000 };
constexpr std::chrono::milliseconds kLockWaitStep { 10 };

// The file at a path, as the system tells it apart: device and inode. None when nothing is there.
std::optional<std::pair<quint64, quint64>> fileIdentity(const QByteArray &path)
{
    struct stat status {
    };
    if (::stat(path.constData(), &status) != 0)
        return std::nullopt;
    return std::pair { quint64(status.st_dev), quint64(status.st_ino) };
}

double unixSecondsNow()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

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
Project withoutAssets(const Project &project, bool groups = true)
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
qsizetype roomAfter(qsizetype bytes) { return bytes / 64 + 4096; }

bool sameBits(double a, double b) { return std::bit_cast<quint64>(a) == std::bit_cast<quint64>(b); }

bool sameBits(const std::optional<double> &a, const std::optional<double> &b)
{
    return a.has_value() == b.has_value() && (!a || sameBits(*a, *b));
}

// Whether the two encode to the same bytes (assets aside, which are compared with `identical`). Equality
// alone does not say so: 0 equals -0, and the naming rule's texts compare under canonical equivalence.
bool encodesAlike(const Project &a, const Project &b)
{
    return a == b && a.template_.custom == b.template_.custom && a.template_.separator == b.template_.separator
        && sameBits(a.createdAt, b.createdAt) && sameBits(a.archivedAt, b.archivedAt);
}

// Encodes each asset into its place. Many are spread over a few threads of their own: a save with nothing
// encoded before, or the preparation of a large project, would otherwise spend most of its time here. Each
// thread goes through its share in order and the first share that failed gives the failure, so it is the one a
// single pass would have met first. Stops early, leaving the rest unencoded, once `stop` turns true.
void encodeAll(std::span<const std::pair<const Asset *, QByteArray *>> work, const std::atomic<bool> *stop = nullptr)
{
    constexpr std::size_t kSpreadFrom = 256;
    constexpr std::size_t kMostThreads = 4;
    const std::size_t threads
        = work.size() < kSpreadFrom ? 1 : std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMostThreads);
    std::vector<std::exception_ptr> failures(threads);
    const auto share = [&work, &failures, stop, threads](std::size_t part) {
        const std::size_t end = work.size() * (part + 1) / threads;
        try {
            for (std::size_t i = work.size() * part / threads; i < end; ++i) {
                if (stop && stop->load(std::memory_order_relaxed))
                    return;
                *work[i].second = ProjectStore::encodeAsset(*work[i].first);
            }
        } catch (...) {
            failures[part] = std::current_exception();
        }
    };
    std::vector<std::thread> helpers;
    for (std::size_t part = 1; part < threads; ++part) {
        try {
            helpers.emplace_back(share, part);
        } catch (const std::system_error &) {
            share(part);
        }
    }
    share(0);
    for (std::thread &helper : helpers)
        helper.join();
    for (const std::exception_ptr &failure : failures)
        if (failure)
            std::rethrow_exception(failure);
}

} // namespace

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

struct ProjectStore::Prepared {
    PayloadCache cache;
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
            throw TalvexError(kSaveFailed);
        }
    };
    return m_worker ? m_worker->call(guarded) : guarded();
}

template <typename Job> std::invoke_result_t<Job &> ProjectStore::onCaller(Job job) const
{
    return m_worker ? m_worker->here(job) : job();
}

QByteArray ProjectStore::encodeAsset(const Asset &asset) { return Json::compact(toJson(asset)); }

void ProjectStore::offerEncoded(const QString &projectID, std::vector<EncodedAsset> assets)
{
    onWorker([&] { offerNow(projectID, std::move(assets)); });
}

void ProjectStore::offerNow(const QString &projectID, std::vector<EncodedAsset> assets)
{
    auto offer = std::make_unique<Offer>();
    offer->projectID = projectID;
    offer->assets = std::move(assets);
    offer->byID.reserve(qsizetype(offer->assets.size()));
    for (std::size_t i = 0; i < offer->assets.size(); ++i)
        offer->byID.insert(offer->assets[i].asset.id, i);
    m_offer = std::move(offer);
}

void ProjectStore::splitFrame(const Project &frameSource, QByteArray &prefix, QByteArray &suffix)
{
    // Keys are sorted and only "archivedAt" (a number) can come before "assets", so the first match is the
    // project's own asset list; a quote inside a text is always escaped and cannot form the pattern.
    static const QByteArray emptyAssets = QByteArrayLiteral("\"assets\":[]");
    const QByteArray frame = Json::compact(toJson(frameSource));
    const qsizetype splice = frame.indexOf(emptyAssets);
    if (splice < 0)
        throw TalvexError(kSaveFailed);
    const qsizetype insertAt = splice + emptyAssets.size() - 1;
    prefix = frame.left(insertAt);
    suffix = frame.mid(insertAt);
}

bool ProjectStore::splitFrameKeepingGroups(const Project &before, const QByteArray &beforePrefix,
    const QByteArray &beforeSuffix, const Project &frameSource, QByteArray &prefix, QByteArray &suffix)
{
    // The photo groups are most of a large project's frame, and most changes to the frame leave them as they
    // were (a selection does): their text is then taken from the frame before instead of being encoded again.
    // Both frames are encoded without groups, which is quick; the one before must give back exactly the text it
    // was split into, else nothing is taken from it. "photoGroups" sorts after "assets", so it lies in the suffix.
    if (!frameSource.photoGroups || frameSource.photoGroups->empty() || before.photoGroups != frameSource.photoGroups)
        return false;
    static const QByteArray noGroups = QByteArrayLiteral("\"photoGroups\":[]");
    const qsizetype keyLength = noGroups.size() - 2;
    QByteArray barePrefix;
    QByteArray bareSuffix;
    splitFrame(withoutAssets(before, false), barePrefix, bareSuffix);
    const qsizetype at = bareSuffix.indexOf(noGroups);
    const qsizetype groupsLength = beforeSuffix.size() - bareSuffix.size() + 2;
    if (at < 0 || barePrefix != beforePrefix || groupsLength < 2
        || QByteArrayView(beforeSuffix).first(at + keyLength) != QByteArrayView(bareSuffix).first(at + keyLength)
        || QByteArrayView(beforeSuffix).sliced(at + keyLength + groupsLength)
            != QByteArrayView(bareSuffix).sliced(at + noGroups.size()))
        return false;
    QByteArray newSuffix;
    splitFrame(withoutAssets(frameSource, false), prefix, newSuffix);
    const qsizetype newAt = newSuffix.indexOf(noGroups);
    if (newAt < 0)
        return false;
    suffix.clear();
    suffix.reserve(newSuffix.size() + groupsLength - 2);
    suffix.append(QByteArrayView(newSuffix).first(newAt + keyLength));
    suffix.append(QByteArrayView(beforeSuffix).sliced(at + keyLength, groupsLength));
    suffix.append(QByteArrayView(newSuffix).sliced(newAt + noGroups.size()));
    return true;
}

void ProjectStore::layOut(PayloadCache &cache, std::span<const QByteArray *const> fresh)
{
    // Made in new storage: the forms kept are read from the present buffer meanwhile.
    qint64 total = cache.prefix.size() + cache.suffix.size();
    for (std::size_t i = 0; i < cache.assets.size(); ++i)
        total += (fresh[i] ? fresh[i]->size() : cache.assets[i].length) + 1;
    QByteArray payload;
    payload.reserve(total + roomAfter(total));
    payload.append(cache.prefix);
    for (std::size_t i = 0; i < cache.assets.size(); ++i) {
        PayloadCache::Entry &entry = cache.assets[i];
        if (i > 0)
            payload.append(',');
        const qsizetype offset = payload.size();
        if (fresh[i]) {
            payload.append(*fresh[i]);
            entry.length = fresh[i]->size();
            entry.formed = true;
        } else {
            payload.append(cache.buffer.constData() + entry.offset, entry.length);
        }
        entry.offset = offset;
    }
    payload.append(cache.suffix);
    cache.buffer = std::move(payload);
    cache.laidOut = true;
}

void ProjectStore::reshape(PayloadCache &cache, std::span<const Replacement> replacements)
{
    // The bytes between two replaced pieces keep their order and move by what the pieces before them grew or
    // shrank; those that move right are moved from the last one back, then those that move left from the first
    // one on, so that nothing is overwritten before it has moved.
    struct Run {
        qsizetype from;
        qsizetype length;
        qsizetype shift;
    };
    QByteArray &payload = cache.buffer;
    const qsizetype oldSize = payload.size();
    std::vector<Run> runs;
    runs.reserve(replacements.size() + 1);
    qsizetype shift = 0;
    qsizetype at = 0;
    for (const Replacement &piece : replacements) {
        runs.push_back({ at, piece.offset - at, shift });
        shift += piece.bytes->size() - piece.length;
        at = piece.offset + piece.length;
    }
    runs.push_back({ at, oldSize - at, shift });
    const qsizetype newSize = oldSize + shift;
    if (newSize > oldSize)
        payload.resize(newSize);
    // A caller still holding the previous payload keeps it: writing detaches the buffer first.
    char *bytes = payload.data();
    for (auto run = runs.rbegin(); run != runs.rend(); ++run)
        if (run->shift > 0 && run->length > 0)
            std::memmove(bytes + run->from + run->shift, bytes + run->from, std::size_t(run->length));
    for (const Run &run : runs)
        if (run.shift < 0 && run.length > 0)
            std::memmove(bytes + run.from + run.shift, bytes + run.from, std::size_t(run.length));
    shift = 0;
    for (const Replacement &piece : replacements) {
        std::memcpy(bytes + piece.offset + shift, piece.bytes->constData(), std::size_t(piece.bytes->size()));
        shift += piece.bytes->size() - piece.length;
    }
    if (newSize < oldSize)
        payload.resize(newSize);
}

std::shared_ptr<ProjectStore::Prepared> ProjectStore::prepare(const Project &project, const std::atomic<bool> &stop)
{
    auto prepared = std::make_shared<Prepared>();
    PayloadCache &cache = prepared->cache;
    cache.projectID = project.id;
    cache.frameSource = withoutAssets(project);
    splitFrame(*cache.frameSource, cache.prefix, cache.suffix);
    std::vector<QByteArray> forms(project.assets.size());
    std::vector<std::pair<const Asset *, QByteArray *>> work;
    work.reserve(project.assets.size());
    for (std::size_t i = 0; i < project.assets.size(); ++i)
        work.emplace_back(&project.assets[i], &forms[i]);
    encodeAll(work, &stop);
    if (stop.load())
        return nullptr;
    cache.assets.reserve(project.assets.size());
    for (const Asset &asset : project.assets)
        cache.assets.push_back({ asset, 0, 0, true });
    std::vector<const QByteArray *> fresh;
    fresh.reserve(forms.size());
    for (const QByteArray &form : forms)
        fresh.push_back(&form);
    layOut(cache, fresh);
    return prepared;
}

std::unique_ptr<ProjectStore::PayloadCache> ProjectStore::storedForms(
    const Project &project, QByteArray payload, const PayloadReader::Forms &forms)
{
    auto cache = std::make_unique<PayloadCache>();
    cache->projectID = project.id;
    cache->assets.reserve(project.assets.size());
    for (std::size_t i = 0; i < project.assets.size(); ++i) {
        const PayloadReader::Forms::Span &span = forms.assets[i];
        cache->assets.push_back({ project.assets[i], span.offset, span.length, span.exact });
    }
    if (forms.frameExact) {
        cache->frameSource = withoutAssets(project);
        cache->prefix = payload.left(forms.listBegin + 1);
        cache->suffix = payload.mid(forms.listEnd - 1);
        cache->laidOut = true;
    }
    cache->buffer = std::move(payload);
    return cache;
}

bool ProjectStore::holdsFormsOf(const QString &projectID) const
{
    // Answered without waiting for the store's thread, which may be making ready for the next save.
    const std::lock_guard lock(m_formsMutex);
    return m_formsOf == projectID;
}

void ProjectStore::keepForms(std::unique_ptr<PayloadCache> cache)
{
    m_payloadCache = std::move(cache);
    const std::lock_guard lock(m_formsMutex);
    m_formsOf = m_payloadCache ? m_payloadCache->projectID : QString();
}

void ProjectStore::adopt(std::shared_ptr<Prepared> prepared)
{
    onWorker([&] {
        if (!prepared || (m_payloadCache && m_payloadCache->projectID == prepared->cache.projectID))
            return;
        keepForms(std::make_unique<PayloadCache>(std::move(prepared->cache)));
    });
}

QByteArray ProjectStore::encodePayload(const Project &project)
{
    return onWorker([&] { return encodeNow(project); });
}

QByteArray ProjectStore::encodeNow(const Project &project)
{
    // Forms offered ahead serve this one save of their project; anything not identical is encoded afresh.
    std::unique_ptr<Offer> offer;
    if (m_offer && m_offer->projectID == project.id)
        offer = std::move(m_offer);

    if (!m_payloadCache || m_payloadCache->projectID != project.id) {
        auto fresh = std::make_unique<PayloadCache>();
        fresh->projectID = project.id;
        keepForms(std::move(fresh));
    }
    PayloadCache &cache = *m_payloadCache;

    // Everything that can throw runs before the cache is touched, so a refused encoding leaves it whole.
    Project frameSource = withoutAssets(project);
    const bool frameChanged = !cache.frameSource || !encodesAlike(*cache.frameSource, frameSource);
    QByteArray prefix = cache.prefix;
    QByteArray suffix = cache.suffix;
    if (frameChanged
        && !(cache.frameSource
            && splitFrameKeepingGroups(*cache.frameSource, cache.prefix, cache.suffix, frameSource, prefix, suffix))) {
        splitFrame(frameSource, prefix, suffix);
        if (frameSource.photoGroups && !frameSource.photoGroups->empty())
            ++m_encodedGroups;
    }

    const std::size_t kept = std::min(cache.assets.size(), project.assets.size());
    std::vector<std::pair<std::size_t, QByteArray>> changed;
    for (std::size_t i = 0; i < kept; ++i)
        if (!cache.assets[i].formed || !identical(cache.assets[i].asset, project.assets[i]))
            changed.emplace_back(i, QByteArray());
    std::vector<QByteArray> added(project.assets.size() - kept);
    std::vector<std::pair<const Asset *, QByteArray *>> toEncode;
    const auto formFor = [&offer, &toEncode](const Asset &asset, QByteArray &form) {
        if (offer) {
            const auto found = offer->byID.constFind(asset.id);
            if (found != offer->byID.cend() && identical(offer->assets[*found].asset, asset)) {
                form = offer->assets[*found].encoded;
                return;
            }
        }
        toEncode.emplace_back(&asset, &form);
    };
    for (auto &[index, form] : changed)
        formFor(project.assets[index], form);
    for (std::size_t i = 0; i < added.size(); ++i)
        formFor(project.assets[kept + i], added[i]);
    encodeAll(toEncode);
    m_encodedAssets += qint64(toEncode.size());

    // From here on the cache changes; should anything fail half way, it is dropped rather than trusted.
    try {
        if (frameChanged)
            cache.frameSource = std::move(frameSource);
        for (const auto &change : changed)
            cache.assets[change.first].asset = project.assets[change.first];

        if (cache.laidOut && project.assets.size() == cache.assets.size()) {
            // As many assets as before: the changed pieces are replaced where they lie.
            std::vector<Replacement> replacements;
            replacements.reserve(changed.size() + 2);
            if (prefix != cache.prefix)
                replacements.push_back({ 0, cache.prefix.size(), &prefix });
            for (const auto &[index, encoded] : changed)
                replacements.push_back({ cache.assets[index].offset, cache.assets[index].length, &encoded });
            if (suffix != cache.suffix)
                replacements.push_back({ cache.buffer.size() - cache.suffix.size(), cache.suffix.size(), &suffix });
            if (!replacements.empty())
                reshape(cache, replacements);
            qsizetype shift = prefix.size() - cache.prefix.size();
            auto next = changed.cbegin();
            for (std::size_t i = 0; i < cache.assets.size(); ++i) {
                PayloadCache::Entry &entry = cache.assets[i];
                entry.offset += shift;
                if (next != changed.cend() && next->first == i) {
                    shift += next->second.size() - entry.length;
                    entry.length = next->second.size();
                    entry.formed = true;
                    ++next;
                }
            }
            cache.prefix = std::move(prefix);
            cache.suffix = std::move(suffix);
            return cache.buffer;
        }

        std::vector<const QByteArray *> fresh(project.assets.size(), nullptr);
        for (const auto &change : changed)
            fresh[change.first] = &change.second;
        cache.assets.resize(kept);
        for (std::size_t i = 0; i < added.size(); ++i) {
            cache.assets.push_back({ project.assets[kept + i], 0, 0, true });
            fresh[kept + i] = &added[i];
        }
        cache.prefix = std::move(prefix);
        cache.suffix = std::move(suffix);
        layOut(cache, fresh);
        return cache.buffer;
    } catch (...) {
        keepForms(nullptr);
        throw;
    }
}

// Copies the log's committed pages into the database file on a thread and connection of its own. The copy (and
// its flush of the database file) would otherwise run inside the commit that filled the log, on the caller's
// thread; a commit is durable once the log is flushed, so nothing waits for the copy. It never blocks the
// store's own writes (a passive copy takes only what was committed when it began).
class ProjectStore::Checkpointer
{
public:
    // Null when no second connection can be opened: the store then keeps the library's copy inside the commit.
    // `opened` is the file the store opened at `path`: the log is copied into it only while it is still there as the
    // store's own copies left it.
    static std::unique_ptr<Checkpointer> open(const QByteArray &path, std::shared_ptr<DatabaseFile> opened)
    {
        sqlite3 *db = nullptr;
        // The connection reads the file's header at once: until it has, it does not know the file keeps a log, and
        // a copy would do nothing.
        if (sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK
            || sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) != SQLITE_OK) {
            sqlite3_close(db);
            return nullptr;
        }
        try {
            return std::unique_ptr<Checkpointer>(new Checkpointer(db, path, std::move(opened)));
        } catch (const std::system_error &) {
            sqlite3_close(db);
            return nullptr;
        }
    }
    ~Checkpointer()
    {
        {
            const std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_one();
        m_thread.join();
        sqlite3_close(m_db);
    }
    void request()
    {
        {
            const std::lock_guard lock(m_mutex);
            m_requested = true;
        }
        m_wake.notify_one();
    }
    qint64 completed() const { return m_completed.load(); }

private:
    Checkpointer(sqlite3 *db, QByteArray path, std::shared_ptr<DatabaseFile> opened)
        : m_db(db)
        , m_path(std::move(path))
        , m_opened(std::move(opened))
        , m_thread([this] { run(); })
    {
    }
    void run()
    {
        std::unique_lock lock(m_mutex);
        int retries = 0;
        while (true) {
            const auto due = [this] { return m_requested || m_stop; };
            if (retries > 0)
                m_wake.wait_for(lock, kRetryPause, due);
            else
                m_wake.wait(lock, due);
            if (m_stop)
                return;
            m_requested = false;
            lock.unlock();
            // Nothing is copied in the background into a database moved, deleted or replaced meanwhile, as nothing is
            // saved into it; the store copies what its log holds into its own file when it finds it so. Nor into
            // one written over in place, where the copy would mix the log into another database.
            if (m_opened->standing() != DatabaseFile::Standing::InPlace) {
                retries = 0;
                lock.lock();
                continue;
            }
            // A reader still on an earlier state of the file holds back the pages committed after it: the copy then
            // stops short of the end of the log, and is tried again shortly, for a while, until the whole log is in
            // the file. Only a whole copy counts as done. Past that the next commit's request tries again.
            int logPages = 0;
            int copiedPages = 0;
            m_opened->beginOwnWrite();
            const int result
                = sqlite3_wal_checkpoint_v2(m_db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logPages, &copiedPages);
            m_opened->endOwnWrite();
            const bool whole = result == SQLITE_OK && copiedPages >= logPages;
            if (whole)
                ++m_completed;
            retries = (whole || retries >= kRetries) ? 0 : retries + 1;
            lock.lock();
        }
    }

    static constexpr std::chrono::milliseconds kRetryPause { 20 };
    static constexpr int kRetries = 50;

    sqlite3 *m_db = nullptr;
    QByteArray m_path;
    std::shared_ptr<DatabaseFile> m_opened;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_requested = false;
    bool m_stop = false;
    std::atomic<qint64> m_completed { 0 };
    std::thread m_thread;
};

int ProjectStore::logCommitted(void *store, sqlite3 *db, const char *name, int pages)
{
    auto *self = static_cast<ProjectStore *>(store);
    self->m_opened->noteCommit();
    if (pages < kCheckpointPages)
        return SQLITE_OK;
    if (self->m_checkpointer) {
        self->m_checkpointer->request();
        return SQLITE_OK;
    }
    // Without a second connection the copy is made here, as the library's own would be, and told as the store's.
    if (self->m_opened->standing() != DatabaseFile::Standing::InPlace)
        return SQLITE_OK;
    self->m_opened->beginOwnWrite();
    sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    self->m_opened->endOwnWrite();
    return SQLITE_OK;
}

qint64 ProjectStore::backgroundCheckpoints() const { return m_checkpointer ? m_checkpointer->completed() : 0; }

ProjectStore::ProjectStore(const QString &path)
    : m_folder(QFileInfo(path).absolutePath())
    , m_path(QFileInfo(path).absoluteFilePath())
    , m_encodedPath(FileSystem::encodePath(m_path))
{
    FileSystem::makeFolders(m_folder);
    openConnection(true);
    // The file as it was opened (and created, when it was missing), which every later write checks it still is.
    m_identity = fileIdentity(m_encodedPath);
    m_opened = std::make_shared<DatabaseFile>(m_encodedPath);
    // The hook replaces the library's own copy inside the commit.
    m_checkpointer = Checkpointer::open(m_encodedPath, m_opened);
    sqlite3_wal_hook(m_db, &ProjectStore::logCommitted, this);
    m_worker = Worker::start();
}

void ProjectStore::openConnection(bool create)
{
    const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(m_encodedPath.constData(), &m_db, flags, nullptr) != SQLITE_OK) {
        sqlite3_close(m_db);
        m_db = nullptr;
        throw TalvexError(u"项目数据库无法打开"_s);
    }
    sqlite3_busy_handler(m_db, &ProjectStore::waitForLock, this);
    if (sqlite3_exec(m_db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
        const TalvexError refused = failure(QString::fromUtf8(sqlite3_errmsg(m_db)));
        sqlite3_close(m_db);
        m_db = nullptr;
        throw refused;
    }
    if (m_payloadLimit > 0)
        sqlite3_limit(m_db, SQLITE_LIMIT_LENGTH, m_payloadLimit);
    m_pageCacheKiB = 0;
    m_reconnectDue = false;
}

void ProjectStore::reconnect()
{
    if (m_db && m_opened)
        checkInPlace();
    // Every connection of this process to the file goes first: while one stays open, a new one would take the
    // shared index of the log as it stands instead of reading the log itself.
    m_checkpointer.reset();
    for (sqlite3_stmt **statement : { &m_release, &m_upsert, &m_auditInsert }) {
        sqlite3_finalize(*statement);
        *statement = nullptr;
    }
    // A statement still open would keep the connection, and with it the log's index as it stands.
    if (m_db && sqlite3_close(m_db) != SQLITE_OK)
        throw TalvexError(kSaveFailed);
    m_db = nullptr;
    // The look at the file holds the log's index open: it goes before a new connection reads the log anew, which
    // may make the index afresh.
    m_opened.reset();
    alignLogModes();
    // The path may have changed hands while nothing was open: the file found there is then not opened.
    if (fileIdentity(m_encodedPath) != m_identity)
        throw TalvexError(kMoved + m_path);
    openConnection(false);
    if (fileIdentity(m_encodedPath) != m_identity) {
        sqlite3_close(m_db);
        m_db = nullptr;
        throw TalvexError(kMoved + m_path);
    }
    m_opened = std::make_shared<DatabaseFile>(m_encodedPath);
    m_checkpointer = Checkpointer::open(m_encodedPath, m_opened);
    sqlite3_wal_hook(m_db, &ProjectStore::logCommitted, this);
}

void ProjectStore::alignLogModes() const
{
    // The library makes the log and its index with the database file's permissions. Made while the file could not be
    // written, they stay unwritable once the file's permission is mended, and every write would still be refused.
    struct stat database {
    };
    if (::stat(m_encodedPath.constData(), &database) != 0
        || ::faccessat(AT_FDCWD, m_encodedPath.constData(), W_OK, AT_EACCESS) != 0)
        return;
    for (const char *suffix : { "-wal", "-shm" }) {
        const QByteArray path = m_encodedPath + suffix;
        struct stat log {
        };
        if (::stat(path.constData(), &log) == 0 && log.st_uid == ::geteuid()
            && ::faccessat(AT_FDCWD, path.constData(), W_OK, AT_EACCESS) != 0 && errno == EACCES)
            ::chmod(path.constData(), (log.st_mode | (database.st_mode & 0666)) & 07777);
    }
}

void ProjectStore::connectForWriting()
{
    if (m_db && !m_reconnectDue && sqlite3_db_readonly(m_db, "main") != 1)
        return;
    reconnect();
}

void ProjectStore::commit(std::span<const std::pair<QString, double>> written)
{
    if (sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK)
        return;
    const TalvexError refused = failure(QString::fromUtf8(sqlite3_errmsg(m_db)));
    const int code = sqlite3_errcode(m_db) & 0xff;
    abandon();
    if ((code != SQLITE_IOERR && code != SQLITE_FULL) || written.empty())
        throw refused;
    // The library wrote the log and failed only at the end (a flush the disk refused): the commit may be in the log,
    // whole, where the next opening would find it. What a new connection reads is what the database holds.
    std::optional<bool> stored;
    try {
        reconnect();
        Statement read(m_db, "SELECT updated FROM project WHERE id=?", kSaveFailed);
        stored = true;
        for (const auto &[id, updated] : written) {
            read.bindText(1, id);
            const int status = read.step();
            if (status == SQLITE_ROW) {
                if (!sameBits(sqlite3_column_double(read.get(), 0), updated))
                    stored = false;
            } else if (status == SQLITE_DONE) {
                stored = false;
            } else {
                stored.reset();
                break;
            }
            sqlite3_reset(read.get());
        }
    } catch (const std::exception &) {
        stored.reset();
    }
    if (!stored)
        throw SaveOutcomeUnknown(kOutcomeUnknown + m_path + u"（"_s + refused.message() + u"）"_s);
    if (!*stored)
        throw refused;
}

bool ProjectStore::writeRefused() const
{
    // Asked of the system without opening anything: closing a descriptor of the database file would let go of the
    // library's locks on it. A read-only mount answers EROFS, an immutable file EPERM, a missing permission EACCES.
    const QByteArray folder = FileSystem::encodePath(m_folder);
    for (const QByteArray &path : { m_encodedPath, QByteArray(m_encodedPath + "-wal"), folder }) {
        if (::faccessat(AT_FDCWD, path.constData(), W_OK, AT_EACCESS) == 0)
            continue;
        if (errno == EROFS || errno == EPERM || errno == EACCES)
            return true;
    }
    return false;
}

ProjectStore::~ProjectStore()
{
    // Only making ready for a save is cut short; saves asked for are stored first.
    {
        const std::lock_guard lock(m_warmingMutex);
        m_closing = true;
        if (m_warming)
            sqlite3_interrupt(m_db);
    }
    if (m_worker)
        m_worker->stop();
    m_worker.reset();
    // The copy under way ends first; closing the store's connection, the last one, then copies the rest.
    m_checkpointer.reset();
    // Not when the file was moved, deleted or replaced meanwhile: the library then leaves its log behind at the path,
    // where the next opening would read it into whatever file is there now (a copy put back from a backup would
    // come back as a mix of both). What the log holds was committed to the file the store opened, so it is copied
    // into that file, through the store's own connection (never into one found at the path), and the log emptied.
    // A file written over in place gets nothing: the log belongs to the database that was there.
    using Standing = DatabaseFile::Standing;
    const Standing standing = m_opened ? m_opened->standing() : Standing::InPlace;
    if (m_db && (standing == Standing::Elsewhere || standing == Standing::Unknown))
        sqlite3_wal_checkpoint_v2(m_db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    if (m_db && standing == Standing::WrittenOver)
        sqlite3_db_config(m_db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_finalize(m_release);
    sqlite3_finalize(m_upsert);
    sqlite3_finalize(m_auditInsert);
    sqlite3_close(m_db);
    // The library keeps the emptied log and its index at the path of a file no longer there, and the whole log
    // beside one written over: both go, unless they are no longer the store's.
    if (standing == Standing::Elsewhere || standing == Standing::WrittenOver)
        m_opened->dropLogLeftAt(standing == Standing::Elsewhere);
}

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

TalvexError ProjectStore::failure(const QString &text) const
{
    // The system's error number is that of the last failed call of any kind; it counts only for an I/O failure.
    const int code = sqlite3_errcode(m_db) & 0xff;
    const int system = sqlite3_system_errno(m_db);
    const bool full = code == SQLITE_FULL || (code == SQLITE_IOERR && (system == ENOSPC || system == EDQUOT));
    // The database's own words say what failed, not what the user can do about it: that is said before them.
    QString advice;
    if (full)
        advice = kDiskFull + m_folder;
    else if (code == SQLITE_BUSY || code == SQLITE_LOCKED)
        advice = kLocked + m_path;
    else if (code == SQLITE_READONLY || code == SQLITE_PERM || (code == SQLITE_IOERR && system == EROFS)
        || (code == SQLITE_IOERR && writeRefused()))
        advice = kReadOnly + m_path;
    else if (code == SQLITE_IOERR)
        advice = kIoError + m_path;
    if (advice.isEmpty())
        return TalvexError(text);
    const QString own = QString::fromUtf8(sqlite3_errmsg(m_db));
    return TalvexError(advice + u"（"_s + (own == text ? text : text + u"："_s + own) + u"）"_s);
}

void ProjectStore::checkInPlace()
{
    using Standing = DatabaseFile::Standing;
    const Standing standing = m_opened ? m_opened->standing() : Standing::Elsewhere;
    if (standing == Standing::InPlace || standing == Standing::Unknown)
        return;
    if (!sqlite3_get_autocommit(m_db))
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    // At once, not at the close: a crash before it would leave the log at the path for the next opening to read
    // into the file found there. What the log holds was committed to the file the store opened, which now is
    // elsewhere, and is copied into it; beside a file written over in place, it is taken away.
    if (standing == Standing::Elsewhere) {
        sqlite3_wal_checkpoint_v2(m_db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    } else if (m_opened) {
        sqlite3_db_config(m_db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        m_opened->dropLogInUse();
    }
    throw TalvexError(kMoved + m_path);
}

void ProjectStore::beginWriting()
{
    if (sqlite3_exec(m_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        const TalvexError refused = failure(QString::fromUtf8(sqlite3_errmsg(m_db)));
        // A file no longer in place is said as such, whatever else failed.
        checkInPlace();
        throw refused;
    }
    // Once the lock is held, which may have been waited for: a file put at the path meanwhile takes nothing either.
    checkInPlace();
}

int ProjectStore::waitForLock(void *store, int attempt)
{
    auto &began = static_cast<ProjectStore *>(store)->m_lockWaitBegan;
    const auto now = std::chrono::steady_clock::now();
    if (attempt == 0)
        began = now;
    FaultPoint::reach("store-lock-wait");
    if (now - began >= kLockWait)
        return 0;
    std::this_thread::sleep_for(kLockWaitStep);
    return 1;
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
