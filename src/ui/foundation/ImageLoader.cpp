// Decoding for display: pools, gates and caches, the loads and their order, neighbour preloading, video frames.
#include "foundation/ImageLoader.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <utility>

#include <QCache>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMutex>
#include <QPointer>
#include <QSemaphore>
#include <QThreadPool>

#include <unistd.h>

#include "ImageDecoding.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{

namespace ImageLoader
{

namespace
{

constexpr qint64 kMiB = 1024 * 1024;
constexpr quint64 kSmallMachine = 4831838208ULL; // 4.5 GiB
constexpr qint64 kSmallMachineLimit = 192 * kMiB;
constexpr qint64 kLargestFullLimit = 768 * kMiB;

std::size_t indexOf(Kind kind) { return static_cast<std::size_t>(kind); }

// One preview decode under way: what it gave once done.
struct Flight {
    bool done = false;
    QImage image;
};

void shutDownRoutine();

// The process-wide caches, gates and pools; made on first use and kept until the process ends. Their work is
// stopped and joined when the application object goes (see shutDown).
struct Shared {
    Shared()
    {
        // Runs from the application object's destructor, before Qt's own thread pool goes: a decode may be
        // scaling on that pool's threads.
        qAddPostRoutine(shutDownRoutine);
        full.setMaxCost(fullCacheLimit(physicalMemory()));
        preview.setMaxCost(kPreviewCacheLimit);
        thumbnail.setMaxCost(thumbnailCacheLimit(physicalMemory()));
        const std::array<std::pair<QThreadPool *, int>, 5> pools { { { &fullPool, 1 }, { &previewPool, 2 },
            { &thumbnailPool, 3 }, { &embeddedPool, 2 }, { &videoPool, 2 } } };
        for (const auto &[pool, threads] : pools) {
            pool->setMaxThreadCount(threads);
            // Decode threads stay for a while; a burst of thumbnails reuses them.
            pool->setExpiryTimeout(60000);
        }
        fullPool.setObjectName(u"VorniqTalvex.full-images"_s);
        previewPool.setObjectName(u"VorniqTalvex.previews"_s);
        thumbnailPool.setObjectName(u"VorniqTalvex.thumbnails"_s);
        embeddedPool.setObjectName(u"VorniqTalvex.embedded-thumbnails"_s);
        videoPool.setObjectName(u"VorniqTalvex.video-frames"_s);
        clock.start();
    }

    QCache<QString, QImage> &cache(Kind kind)
    {
        switch (kind) {
        case Kind::Full:
            return full;
        case Kind::Preview:
            return preview;
        case Kind::Thumbnail:
            return thumbnail;
        }
        return thumbnail;
    }

    QMutex lock;
    QCache<QString, QImage> full;
    QCache<QString, QImage> preview;
    QCache<QString, QImage> thumbnail;
    std::array<QSemaphore, 3> gates { QSemaphore(1), QSemaphore(2), QSemaphore(2) };
    std::array<std::atomic<int>, 3> waiting {};
    std::array<std::atomic<int>, 3> running {};
    std::array<std::atomic<int>, 3> peak {};
    std::array<std::atomic<qint64>, 3> decodes {};
    std::atomic<qint64> embeddedReads = 0;
    QElapsedTimer clock;
    // Set once the application is going: nothing new starts, and what runs ends as soon as it can.
    std::atomic<bool> closing = false;
    // Preview decodes under way, by path (a request finding its path here waits for that decode), and whether the
    // neighbours' worker runs: full decodes wait for both to end.
    std::mutex flightLock;
    std::condition_variable landed;
    QHash<QString, std::shared_ptr<Flight>> flights;
    bool prefetching = false;
    // The neighbours' preloading: the paths the latest run still wants, in order, at which size, and where the
    // selection was (for the direction of travel). Taken before `flightLock` when both are held.
    std::mutex prefetchLock;
    QStringList wanted;
    int wantedSide = kPrefetchSide;
    Request run;
    std::optional<QString> lastSelected;
    int direction = 0;
    // Declared last, so they are destroyed first: their threads finish before the caches go.
    QThreadPool fullPool;
    QThreadPool previewPool;
    QThreadPool thumbnailPool;
    QThreadPool embeddedPool;
    QThreadPool videoPool;
};

Shared &shared()
{
    static Shared instance;
    return instance;
}

std::optional<QImage> lookup(Kind kind, const QString &path)
{
    Shared &s = shared();
    const QMutexLocker locker(&s.lock);
    if (const QImage *image = s.cache(kind).object(path))
        return *image;
    return std::nullopt;
}

void store(Kind kind, const QString &path, const QImage &image)
{
    Shared &s = shared();
    const QMutexLocker locker(&s.lock);
    // An image dearer than the whole cache is refused (and the copy deleted); the caller still gets its image.
    s.cache(kind).insert(path, new QImage(image), cost(image, kind));
}

// Holds one place at a gate for as long as it lives.
class GatePass
{
public:
    explicit GatePass(Kind kind)
        : m_gate(shared().gates[indexOf(kind)])
    {
        std::atomic<int> &waiting = shared().waiting[indexOf(kind)];
        ++waiting;
        m_gate.acquire();
        --waiting;
    }
    ~GatePass() { m_gate.release(); }
    GatePass(const GatePass &) = delete;
    GatePass &operator=(const GatePass &) = delete;

private:
    QSemaphore &m_gate;
};

// Counts one decode as running for the test counters.
class DecodeCount
{
public:
    explicit DecodeCount(Kind kind)
        : m_index(indexOf(kind))
    {
        Shared &s = shared();
        ++s.decodes[m_index];
        const int now = ++s.running[m_index];
        int seen = s.peak[m_index].load();
        while (now > seen && !s.peak[m_index].compare_exchange_weak(seen, now)) { }
    }
    ~DecodeCount() { --shared().running[m_index]; }
    DecodeCount(const DecodeCount &) = delete;
    DecodeCount &operator=(const DecodeCount &) = delete;

private:
    std::size_t m_index;
};

QImage decodeFull(const QString &path, const std::function<bool()> &stopped)
{
    if (!ImageDecoding::isRegularFile(path))
        return {};
    if (ImageDecoding::isRaw(path)) {
        ImageDecoding::RawFile raw(path);
        if (raw.isOpen())
            return raw.develop(0, false);
        // LibRaw does not know the file; a DNG may still be a TIFF Qt reads.
    } else if (ImageDecoding::isHeif(path)) {
        return ImageDecoding::heifImage(path, 0);
    }
    return ImageDecoding::readImage(path, 0, true, stopped);
}

// The ExifTool preview of a RAW file, reduced and turned by the RAW file's own orientation (the preview's own tag
// is ignored, as the tool reports the RAW file's).
std::mutex g_toolLock;
std::optional<QString> g_tool;

QImage toolPreview(const QString &path, int side, int orientation)
{
    std::optional<QString> tool;
    {
        const std::lock_guard locker(g_toolLock);
        tool = g_tool;
    }
    const std::optional<QByteArray> bytes
        = tool ? ImageDecoding::embeddedPreview(path, *tool) : ImageDecoding::embeddedPreview(path);
    if (!bytes)
        return {};
    return ImageDecoding::oriented(ImageDecoding::readImage(*bytes, side, false), orientation);
}

QImage decodeThumbnail(const QString &path)
{
    if (!ImageDecoding::isRegularFile(path))
        return {};
    if (!ImageDecoding::isRaw(path)) {
        if (ImageDecoding::isHeif(path))
            return ImageDecoding::heifImage(path, kThumbnailSide);
        return ImageDecoding::readImage(path, kThumbnailSide);
    }
    ImageDecoding::RawFile raw(path);
    if (QImage image = raw.thumbnail(kThumbnailSide); !image.isNull())
        return image;
    if (QImage image = toolPreview(path, kThumbnailSide, raw.orientation()); !image.isNull())
        return image;
    if (raw.isOpen())
        return raw.develop(kThumbnailSide, true);
    return ImageDecoding::readImage(path, kThumbnailSide);
}

QImage decodePreview(const QString &path, int side)
{
    if (!ImageDecoding::isRegularFile(path))
        return {};
    if (!ImageDecoding::isRaw(path)) {
        if (ImageDecoding::isHeif(path))
            return ImageDecoding::heifImage(path, side);
        return ImageDecoding::readImage(path, side);
    }
    ImageDecoding::RawFile raw(path);
    const QImage embedded = raw.thumbnail(side);
    if (std::max(embedded.width(), embedded.height()) >= kMinimumEmbeddedPreviewSide)
        return embedded;
    if (QImage image = toolPreview(path, side, raw.orientation()); !image.isNull())
        return image;
    if (!embedded.isNull())
        return embedded;
    if (raw.isOpen())
        return raw.develop(side, true);
    return ImageDecoding::readImage(path, side);
}

// The priority that serves the newest requests first: the cells a user sees after scrolling or jumping asked last,
// while those scrolled past wait. Requests of one frame (16 ms) share a priority and keep their order, so a strip
// shown at once still fills from its first cell.
std::atomic<int> g_frameOverride = -1;

int newestFirst()
{
    const int frame = g_frameOverride;
    return frame >= 0 ? frame : int(shared().clock.elapsed() / 16);
}

// A full decode lets preview decodes go first, for this long at most.
constexpr auto kFullDecodeYield = std::chrono::milliseconds(1000);

// Waits while previews are being decoded or neighbours preloaded (at most kFullDecodeYield). While the user steps
// quickly the previews are what is seen, and a full decode beside them would slow them down on a busy machine;
// the full decode of a photo left meanwhile is then cancelled before it starts.
void letPreviewsGoFirst()
{
    Shared &s = shared();
    std::unique_lock locker(s.flightLock);
    s.landed.wait_for(locker, kFullDecodeYield, [&s] { return (s.flights.isEmpty() && !s.prefetching) || s.closing; });
}

template <typename Result>
Request scheduleWork(QThreadPool &pool, std::function<Result()> work, QObject *context,
    std::function<void(const Result &)> done, bool afterPreviews = false, Request flag = {}, int priority = 0)
{
    if (!flag)
        flag = std::make_shared<CancellationFlag>();
    // Asked while the application goes: refused, as a cancelled request is.
    if (shared().closing) {
        flag->cancel();
        return flag;
    }
    QPointer<QObject> receiver(context);
    auto run = [flag, work = std::move(work), receiver, done = std::move(done), afterPreviews] {
        const auto unwanted = [&flag] { return flag->isCancelled() || shared().closing; };
        if (afterPreviews)
            letPreviewsGoFirst();
        if (unwanted())
            return;
        Result result = work();
        if (unwanted())
            return;
        // Checked again on the main thread: a request cancelled while its result was on the way never shows.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [flag, receiver, result = std::move(result), done] {
                if (receiver && !flag->isCancelled() && done)
                    done(result);
            },
            Qt::QueuedConnection);
    };
    pool.start(std::move(run), priority);
    return flag;
}

Request schedule(QThreadPool &pool, std::function<QImage()> work, QObject *context, Done done, int priority = 0)
{
    return scheduleWork<QImage>(pool, std::move(work), context, std::move(done), false, {}, priority);
}

} // namespace

void CancellationFlag::cancel()
{
    const std::lock_guard locker(m_lock);
    m_cancelled = true;
}

bool CancellationFlag::isCancelled() const
{
    const std::lock_guard locker(m_lock);
    return m_cancelled;
}

qint64 fullCacheLimit(quint64 memory)
{
    if (memory < kSmallMachine)
        return kSmallMachineLimit;
    return std::min<qint64>(qint64(memory / 24), kLargestFullLimit);
}

quint64 physicalMemory()
{
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0)
        return 0;
    return quint64(pages) * quint64(pageSize);
}

qint64 thumbnailCacheLimit(quint64 memory)
{
    return std::clamp<qint64>(qint64(memory / 16), kSmallestThumbnailCacheLimit, kLargestThumbnailCacheLimit);
}

qint64 cost(const QImage &image, Kind kind)
{
    const qint64 area = qint64(image.width()) * image.height();
    return area * (kind == Kind::Full ? 8 : 4);
}

int previewSide(int maxPixels) { return std::clamp(maxPixels, kMinimumPreviewSide, kMaximumPreviewSide); }

std::optional<QImage> cachedFull(const QString &path) { return lookup(Kind::Full, path); }

std::optional<QImage> cachedPreview(const QString &path) { return lookup(Kind::Preview, path); }

std::optional<QImage> cachedThumbnail(const QString &path) { return lookup(Kind::Thumbnail, path); }

namespace
{

// `load`, with a full decode that ends early once `stopped` answers true (and then yields nothing, cached nowhere).
QImage loadUnless(const QString &path, bool full, const std::function<bool()> &stopped)
{
    const Kind kind = full ? Kind::Full : Kind::Thumbnail;
    if (std::optional<QImage> hit = lookup(kind, path))
        return *hit;
    const GatePass pass(kind);
    // A request for the same path that ran meanwhile may have filled the cache.
    if (std::optional<QImage> hit = lookup(kind, path))
        return *hit;
    const DecodeCount count(kind);
    const QImage image = ImageDecoding::displayImage(full ? decodeFull(path, stopped) : decodeThumbnail(path));
    if (!image.isNull())
        store(kind, path, image);
    return image;
}

// A full decode on the full pool that stops reading its file once its request is cancelled: a photo the user
// stepped past frees the one full-decode thread for the photo stopped on.
template <typename Result>
Request scheduleFull(const QString &path, std::function<Result(const QImage &)> make, QObject *context,
    std::function<void(const Result &)> done)
{
    auto flag = std::make_shared<CancellationFlag>();
    const auto stopped = [flag] { return flag->isCancelled() || shared().closing; };
    return scheduleWork<Result>(
        shared().fullPool, [path, make, stopped] { return make(loadUnless(path, true, stopped)); }, context,
        std::move(done), true, flag);
}

} // namespace

QImage load(const QString &path, bool full) { return loadUnless(path, full, {}); }

QImage loadPreview(const QString &path, int maxPixels)
{
    const int side = previewSide(maxPixels);
    const auto cached = [&path]() -> std::optional<QImage> {
        if (std::optional<QImage> hit = lookup(Kind::Full, path))
            return hit;
        return lookup(Kind::Preview, path);
    };
    if (std::optional<QImage> hit = cached())
        return *hit;
    // One decode per path at a time: a request that finds its path under way (a neighbour being preloaded while
    // the user steps onto it) takes that decode's result instead of making a second one beside it.
    Shared &s = shared();
    const auto flight = std::make_shared<Flight>();
    {
        std::unique_lock locker(s.flightLock);
        if (const std::shared_ptr<Flight> running = s.flights.value(path)) {
            s.landed.wait(locker, [&running] { return running->done; });
            return running->image;
        }
        s.flights.insert(path, flight);
    }
    QImage image;
    {
        const GatePass pass(Kind::Preview);
        if (std::optional<QImage> hit = cached()) {
            image = *hit;
        } else {
            const DecodeCount count(Kind::Preview);
            image = ImageDecoding::displayImage(decodePreview(path, side));
            if (!image.isNull())
                store(Kind::Preview, path, image);
        }
    }
    {
        const std::lock_guard locker(s.flightLock);
        flight->image = image;
        flight->done = true;
        s.flights.remove(path);
    }
    s.landed.notify_all();
    return image;
}

Request loadAsync(const QString &path, bool full, QObject *context, Done done)
{
    if (full)
        return scheduleFull<QImage>(
            path, [](const QImage &image) { return image; }, context, std::move(done));
    return schedule(
        shared().thumbnailPool, [path] { return load(path, false); }, context, std::move(done), newestFirst());
}

Request loadEmbeddedThumbnailAsync(const QString &path, QObject *context, Done done)
{
    Shared &s = shared();
    return schedule(
        s.embeddedPool,
        [path] {
            // Decoded meanwhile: the cell has it already, or will have it from the cache at once.
            if (lookup(Kind::Thumbnail, path))
                return QImage();
            ++shared().embeddedReads;
            return ImageDecoding::displayImage(ImageDecoding::exifThumbnail(path, kThumbnailSide));
        },
        context, std::move(done), newestFirst());
}

Request loadPreviewAsync(const QString &path, int maxPixels, QObject *context, Done done)
{
    return schedule(
        shared().previewPool, [path, maxPixels] { return loadPreview(path, maxPixels); }, context, std::move(done));
}

Request loadFullAsync(const QString &path, QObject *context, FullDone done)
{
    return scheduleFull<FullDecode>(
        path,
        [path](const QImage &image) {
            FullDecode result { image, true };
            if (result.image.isNull())
                result.fileExists = QFileInfo::exists(path);
            return result;
        },
        context, std::move(done));
}

QStringList neighborPaths(const std::vector<Asset> &assets, const std::optional<QString> &selectedID, int direction)
{
    if (!selectedID)
        return {};
    const auto selected
        = std::find_if(assets.cbegin(), assets.cend(), [&](const Asset &asset) { return asset.id == *selectedID; });
    if (selected == assets.cend())
        return {};
    const qsizetype index = selected - assets.cbegin();
    // Ahead of the user first when the selection is travelling one way.
    const std::array<qsizetype, 4> offsets = direction > 0 ? std::array<qsizetype, 4> { 1, 2, -1, -2 }
        : direction < 0                                    ? std::array<qsizetype, 4> { -1, -2, 1, 2 }
                                                           : std::array<qsizetype, 4> { 1, -1, 2, -2 };
    QStringList paths;
    for (const qsizetype offset : offsets) {
        const qsizetype at = index + offset;
        if (at < 0 || at >= qsizetype(assets.size()) || assets[std::size_t(at)].kind != MediaKind::Photo)
            continue;
        paths.append(assets[std::size_t(at)].path);
    }
    return paths;
}

namespace
{

// Where the selection went since the previous run: +1 forward, -1 back, 0 when unknown. The same selection again
// (a refresh) keeps the direction it had.
int travel(const std::vector<Asset> &assets, const std::optional<QString> &selected,
    const std::optional<QString> &previous, int previousDirection)
{
    if (!selected || !previous)
        return 0;
    if (*selected == *previous)
        return previousDirection;
    const auto indexOf = [&assets](const QString &id) {
        const auto found = std::find_if(assets.cbegin(), assets.cend(), [&](const Asset &a) { return a.id == id; });
        return found == assets.cend() ? qsizetype(-1) : qsizetype(found - assets.cbegin());
    };
    const qsizetype now = indexOf(*selected);
    const qsizetype before = indexOf(*previous);
    if (now < 0 || before < 0)
        return 0;
    return now > before ? 1 : -1;
}

// The one worker of the neighbours' preloading: takes the paths the latest run wants, one at a time, until none is
// left or that run is cancelled. A newer run only replaces the list, so the worker never decodes beside itself and
// goes on with what the newest selection wants once its current decode ends.
void prefetchWork()
{
    Shared &s = shared();
    while (true) {
        QString path;
        int side = kPrefetchSide;
        {
            const std::lock_guard locker(s.prefetchLock);
            if (s.wanted.isEmpty() || !s.run || s.run->isCancelled() || s.closing) {
                s.wanted.clear();
                {
                    const std::lock_guard flights(s.flightLock);
                    s.prefetching = false;
                }
                s.landed.notify_all();
                return;
            }
            path = s.wanted.takeFirst();
            side = s.wantedSide;
        }
        // A path already decoded, or being decoded for a viewer, is passed over.
        bool underWay = false;
        {
            const std::lock_guard locker(s.flightLock);
            underWay = s.flights.contains(path);
        }
        if (!underWay)
            loadPreview(path, side);
    }
}

} // namespace

Request prefetchNeighbors(const std::vector<Asset> &assets, const std::optional<QString> &selectedID, int maxPixels)
{
    auto flag = std::make_shared<CancellationFlag>();
    Shared &s = shared();
    const std::lock_guard locker(s.prefetchLock);
    if (s.closing) {
        flag->cancel();
        return flag;
    }
    s.direction = travel(assets, selectedID, s.lastSelected, s.direction);
    s.lastSelected = selectedID;
    s.wanted = neighborPaths(assets, selectedID, s.direction);
    s.wantedSide = maxPixels > 0 ? maxPixels : kPrefetchSide;
    s.run = flag;
    if (s.wanted.isEmpty())
        return flag;
    {
        const std::lock_guard flights(s.flightLock);
        if (s.prefetching)
            return flag;
        s.prefetching = true;
    }
    s.previewPool.start(prefetchWork);
    return flag;
}

void shutDown()
{
    Shared &s = shared();
    {
        const std::lock_guard locker(s.prefetchLock);
        {
            const std::lock_guard flights(s.flightLock);
            s.closing = true;
        }
        s.wanted.clear();
        if (s.run)
            s.run->cancel();
    }
    // A full decode waiting for the previews to go first goes now, and finds it is not wanted.
    s.landed.notify_all();
    for (QThreadPool *pool : { &s.fullPool, &s.previewPool, &s.thumbnailPool, &s.embeddedPool, &s.videoPool }) {
        pool->clear();
        pool->waitForDone();
    }
}

namespace
{
void shutDownRoutine() { shutDown(); }
} // namespace

namespace Internal
{

QSemaphore &gate(Kind kind) { return shared().gates[indexOf(kind)]; }

QThreadPool &pool(Kind kind)
{
    Shared &s = shared();
    switch (kind) {
    case Kind::Full:
        return s.fullPool;
    case Kind::Preview:
        return s.previewPool;
    case Kind::Thumbnail:
        return s.thumbnailPool;
    }
    return s.thumbnailPool;
}

QThreadPool &embeddedPool() { return shared().embeddedPool; }

Counters counters(Kind kind)
{
    const Shared &s = shared();
    return { s.decodes[indexOf(kind)].load(), s.peak[indexOf(kind)].load() };
}

int waitingAtGate(Kind kind) { return shared().waiting[indexOf(kind)].load(); }

qint64 embeddedReads() { return shared().embeddedReads.load(); }

void resetCounters()
{
    Shared &s = shared();
    for (std::size_t i = 0; i < 3; ++i) {
        s.decodes[i] = 0;
        s.peak[i] = 0;
    }
    s.embeddedReads = 0;
}

qint64 cacheTotalCost(Kind kind)
{
    Shared &s = shared();
    const QMutexLocker locker(&s.lock);
    return s.cache(kind).totalCost();
}

qint64 cacheMaxCost(Kind kind)
{
    Shared &s = shared();
    const QMutexLocker locker(&s.lock);
    return s.cache(kind).maxCost();
}

bool cacheContains(Kind kind, const QString &path)
{
    Shared &s = shared();
    const QMutexLocker locker(&s.lock);
    return s.cache(kind).contains(path);
}

void setCacheMaxCost(Kind kind, qint64 value)
{
    Shared &s = shared();
    const QMutexLocker locker(&s.lock);
    s.cache(kind).setMaxCost(value);
}

void clearCaches()
{
    Shared &s = shared();
    const QMutexLocker locker(&s.lock);
    for (const Kind kind : { Kind::Full, Kind::Preview, Kind::Thumbnail })
        s.cache(kind).clear();
}

void setPreviewTool(const std::optional<QString> &tool)
{
    const std::lock_guard locker(g_toolLock);
    g_tool = tool;
}

QStringList wantedNeighbours()
{
    Shared &s = shared();
    const std::lock_guard locker(s.prefetchLock);
    return s.wanted;
}

int wantedNeighbourSide()
{
    Shared &s = shared();
    const std::lock_guard locker(s.prefetchLock);
    return s.wantedSide;
}

void setFrame(std::optional<int> frame) { g_frameOverride = frame.value_or(-1); }

int previewsUnderWay()
{
    Shared &s = shared();
    const std::lock_guard locker(s.flightLock);
    return int(s.flights.size());
}

} // namespace Internal

} // namespace ImageLoader

namespace VideoFrames
{

QThreadPool &pool() { return ImageLoader::shared().videoPool; }

ImageLoader::Request grabAsync(const QString &path, double seconds, QSize box, QObject *context, ImageLoader::Done done)
{
    return ImageLoader::schedule(
        pool(),
        [path, seconds, box] { return ImageDecoding::displayImage(ImageDecoding::videoFrame(path, seconds, box)); },
        context, std::move(done));
}

} // namespace VideoFrames

} // namespace Talvex
