#include "foundation/MediaViews.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <map>
#include <utility>

#include <QAbstractSpinBox>
#include <QApplication>
#include <QAudioDevice>
#include <QAudioOutput>
#include <QCache>
#include <QComboBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QMouseEvent>
#include <QMutex>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSemaphore>
#include <QShortcut>
#include <QSlider>
#include <QStackedLayout>
#include <QTextEdit>
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>
#include <QVideoFrame>
#include <QVideoSink>

#include <unistd.h>

#include "AppModel.h"
#include "ImageDecoding.h"
#include "foundation/SmallControls.h"
#include "foundation/SurfaceStyle.h"
#include "foundation/Theme.h"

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

// The process-wide caches, gates and pools; made on first use and kept until the process ends.
struct Shared {
    Shared()
    {
        full.setMaxCost(fullCacheLimit(physicalMemory()));
        preview.setMaxCost(kPreviewCacheLimit);
        thumbnail.setMaxCost(thumbnailCacheLimit(physicalMemory()));
        const std::array<std::pair<QThreadPool *, int>, 4> pools { { { &fullPool, 1 }, { &previewPool, 2 },
            { &thumbnailPool, 3 }, { &embeddedPool, 2 } } };
        for (const auto &[pool, threads] : pools) {
            pool->setMaxThreadCount(threads);
            // Decode threads stay for a while; a burst of thumbnails reuses them.
            pool->setExpiryTimeout(60000);
        }
        fullPool.setObjectName(u"VorniqTalvex.full-images"_s);
        previewPool.setObjectName(u"VorniqTalvex.previews"_s);
        thumbnailPool.setObjectName(u"VorniqTalvex.thumbnails"_s);
        embeddedPool.setObjectName(u"VorniqTalvex.embedded-thumbnails"_s);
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
    std::array<std::atomic<int>, 3> running {};
    std::array<std::atomic<int>, 3> peak {};
    std::array<std::atomic<qint64>, 3> decodes {};
    std::atomic<qint64> embeddedReads = 0;
    QElapsedTimer clock;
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
        m_gate.acquire();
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
int newestFirst() { return int(shared().clock.elapsed() / 16); }

// A full decode lets preview decodes go first, for this long at most.
constexpr auto kFullDecodeYield = std::chrono::milliseconds(1000);

// Waits while previews are being decoded or neighbours preloaded (at most kFullDecodeYield). While the user steps
// quickly the previews are what is seen, and a full decode beside them would slow them down on a busy machine;
// the full decode of a photo left meanwhile is then cancelled before it starts.
void letPreviewsGoFirst()
{
    Shared &s = shared();
    std::unique_lock locker(s.flightLock);
    s.landed.wait_for(locker, kFullDecodeYield, [&s] { return s.flights.isEmpty() && !s.prefetching; });
}

template <typename Result>
Request scheduleWork(QThreadPool &pool, std::function<Result()> work, QObject *context,
    std::function<void(const Result &)> done, bool afterPreviews = false, Request flag = {}, int priority = 0)
{
    if (!flag)
        flag = std::make_shared<CancellationFlag>();
    QPointer<QObject> receiver(context);
    auto run = [flag, work = std::move(work), receiver, done = std::move(done), afterPreviews] {
        if (afterPreviews)
            letPreviewsGoFirst();
        if (flag->isCancelled())
            return;
        Result result = work();
        if (flag->isCancelled())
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
    const auto stopped = [flag] { return flag->isCancelled(); };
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
            if (s.wanted.isEmpty() || !s.run || s.run->isCancelled()) {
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

QThreadPool &pool()
{
    static QThreadPool *instance = [] {
        auto *created = new QThreadPool;
        created->setMaxThreadCount(2);
        created->setObjectName(u"VorniqTalvex.video-frames"_s);
        return created;
    }();
    return *instance;
}

ImageLoader::Request grabAsync(const QString &path, double seconds, QSize box, QObject *context, ImageLoader::Done done)
{
    return ImageLoader::schedule(
        pool(),
        [path, seconds, box] { return ImageDecoding::displayImage(ImageDecoding::videoFrame(path, seconds, box)); },
        context, std::move(done));
}

} // namespace VideoFrames

using namespace SurfaceStyle;

QString timeText(double seconds)
{
    if (!std::isfinite(seconds) || seconds < 0)
        return u"--:--"_s;
    // Whole seconds stay in floating point: any finite value, however large, formats without an overflow.
    const double whole = std::trunc(seconds);
    const double hours = std::floor(whole / 3600);
    const int minutes = int(std::fmod(std::floor(whole / 60), 60.0));
    const int secs = int(std::fmod(whole, 60.0));
    const int milliseconds = std::clamp(int((seconds - whole) * 1000), 0, 999);
    const QString hourText = hours < 1e15 ? QString::number(qint64(hours)) : QString::number(hours, 'f', 0);
    return hourText.rightJustified(2, u'0') + u':' + QString::number(minutes).rightJustified(2, u'0') + u':'
        + QString::number(secs).rightJustified(2, u'0') + u'.' + QString::number(milliseconds).rightJustified(3, u'0');
}

// ---- VideoSurface ----------------------------------------------------------------------------------------------

namespace
{

constexpr int kPollInterval = 100;
constexpr int kStoryFrames = 8;
const QSize kStoryBox { 180, 100 };

// The player's frames, painted to fit the area keeping their aspect ratio.
class VideoPicture : public QWidget
{
public:
    explicit VideoPicture(QWidget *parent)
        : QWidget(parent)
    {
        setMinimumHeight(80);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        setAttribute(Qt::WA_OpaquePaintEvent);
    }

    void setFrame(const QVideoFrame &frame)
    {
        const QImage image = frame.toImage();
        if (image.isNull())
            return;
        m_frame = image;
        update();
    }
    void setStill(const QImage &image)
    {
        m_frame = image;
        update();
    }
    const QImage &frame() const { return m_frame; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), Qt::black);
        if (m_frame.isNull())
            return;
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        const QSizeF fitted = QSizeF(m_frame.size()).scaled(QSizeF(size()), Qt::KeepAspectRatio);
        painter.drawImage(
            QRectF(QPointF((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted), m_frame);
    }

private:
    QImage m_frame;
};

// One storyboard item: the frame fitted at most 48 px high, its time under it; a click jumps there.
class StoryButton : public QAbstractButton
{
public:
    StoryButton(const QImage &image, double seconds, QWidget *parent)
        : QAbstractButton(parent)
        , m_image(image)
        , m_label(timeText(seconds))
    {
        setCursor(Qt::PointingHandCursor);
        setToolTip(m_label);
        setAccessibleName(m_label);
    }
    QSize sizeHint() const override
    {
        const QSizeF fitted
            = m_image.isNull() ? QSizeF(64, 36) : QSizeF(m_image.size()).scaled(QSizeF(120, 48), Qt::KeepAspectRatio);
        return QSize(std::max(int(fitted.width()), 60), int(fitted.height()) + 14);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        const QRectF pictureArea(0, 0, width(), height() - 14);
        if (!m_image.isNull()) {
            const QSizeF fitted = QSizeF(m_image.size()).scaled(pictureArea.size(), Qt::KeepAspectRatio);
            painter.drawImage(QRectF(QPointF((width() - fitted.width()) / 2, 0), fitted), m_image);
        }
        painter.setFont(monospaced(8));
        painter.setPen(Theme::muted());
        painter.drawText(QRectF(0, height() - 13, width(), 13), Qt::AlignCenter, m_label);
    }

private:
    QImage m_image;
    QString m_label;
};

QLabel *monoLabel(int pixels)
{
    auto *label = new QLabel;
    label->setTextFormat(Qt::PlainText);
    label->setFont(monospaced(pixels));
    return label;
}

// How long a player let go while it loads may take to finish loading before it is stopped all the same.
constexpr int kRetireMilliseconds = 10000;
// How long after a player has loaded its decoder may still be draining the end of a short clip: until then the
// player is neither sought nor halted.
constexpr int kSettleMilliseconds = 150;

// Stops and deletes a player whose surface has gone, but never while its decoder may be emptying itself at the end
// of the clip. A decoder that reaches the end of a clip drains the frames it still holds; if its pipeline is halted
// or flushed just then, it fails to get a buffer for such a frame and dies in its own streaming thread (GStreamer's
// video decoder of this system, with no frame to mark as dropped). A clip shorter than the frames the decoder keeps
// in flight ends while it loads (its first picture comes out of that drain), so a player is never halted while it
// loads: it lives on, unseen and unheard (nothing plays until asked), until it has loaded or failed, and a moment
// more for the drain to end. Then its source is cleared, which halts the pipeline with its outputs still in place,
// and the player's own destructor takes its picture and sound outputs away; the video sink and audio output given
// to it go with it. A player still waiting when the application ends is left to the end of the process.
void retirePlayer(QMediaPlayer *player, bool settled)
{
    player->setParent(nullptr);
    const auto finish = [player] {
        player->setSource(QUrl());
        player->deleteLater();
    };
    if (settled) {
        finish();
        return;
    }
    auto *wait = new QTimer(player);
    wait->setSingleShot(true);
    QObject::connect(wait, &QTimer::timeout, player, finish);
    const auto settle = [wait] { wait->start(kSettleMilliseconds); };
    if (player->mediaStatus() != QMediaPlayer::LoadingMedia) {
        settle();
        return;
    }
    QObject::connect(player, &QMediaPlayer::mediaStatusChanged, wait, [wait, settle](QMediaPlayer::MediaStatus status) {
        if (status != QMediaPlayer::LoadingMedia && wait->remainingTime() > kSettleMilliseconds)
            settle();
    });
    wait->start(kRetireMilliseconds);
}

} // namespace

VideoSurface::VideoSurface(AppModel &model, const Asset &asset, QWidget *parent)
    : QWidget(parent)
    , m_model(model)
    , m_asset(asset)
    , m_player(new QMediaPlayer(this))
    , m_audio(new QAudioOutput(this))
    , m_sink(new QVideoSink(this))
    , m_picture(new VideoPicture(this))
    , m_poll(new QTimer(this))
    , m_scrubber(new QSlider(Qt::Horizontal))
    , m_time(monoLabel(10))
    , m_storyRow(new QWidget)
    , m_inText(monoLabel(10))
    , m_outText(monoLabel(10))
    , m_add(new QPushButton(VideoSurfaceText::kAddSegment))
{
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Base);
    QPalette colours = palette();
    colours.setColor(QPalette::Base, Theme::panel());
    setPalette(colours);

    // Sound only where an audio device answers: without one, a player with an audio output may hold its clock
    // still and the picture with it.
    if (!QMediaDevices::audioOutputs().isEmpty())
        m_player->setAudioOutput(m_audio);
    m_player->setVideoSink(m_sink);
    connect(m_sink, &QVideoSink::videoFrameChanged, this,
        [this](const QVideoFrame &frame) { static_cast<VideoPicture *>(m_picture)->setFrame(frame); });
    m_poll->setInterval(kPollInterval);
    connect(m_poll, &QTimer::timeout, this, &VideoSurface::poll);
    // A time chosen, or play pressed, before the player had settled is carried out once it has.
    connect(m_player, &QMediaPlayer::mediaStatusChanged, this, [this](QMediaPlayer::MediaStatus status) {
        if (status != QMediaPlayer::NoMedia && status != QMediaPlayer::LoadingMedia && !m_sinceLoaded.isValid()) {
            m_sinceLoaded.start();
            QTimer::singleShot(kSettleMilliseconds, this, [this] {
                if (std::exchange(m_seekWhenSettled, false))
                    m_player->setPosition(std::llround(m_current * 1000));
                if (std::exchange(m_playWhenSettled, false) && m_player->mediaStatus() != QMediaPlayer::InvalidMedia)
                    m_player->play();
                refreshPlayButton();
            });
        }
        // A file that cannot be played leaves the player saying it plays: stop it, so the button tells the truth.
        if (status == QMediaPlayer::InvalidMedia && m_player->playbackState() != QMediaPlayer::StoppedState)
            m_player->stop();
    });
    connect(m_player, &QMediaPlayer::playbackStateChanged, this, &VideoSurface::refreshPlayButton);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    column->addWidget(m_picture, 1);

    auto *controls = new QHBoxLayout;
    controls->setContentsMargins(12, 0, 12, 0);
    controls->setSpacing(10);
    m_play = new SmallIconButton(u"play.fill"_s, VideoSurfaceText::kPlayPause, [this] { togglePlayback(); });
    m_play->setObjectName(u"playPause"_s);
    controls->addWidget(m_play);
    m_scrubber->setObjectName(u"scrubber"_s);
    connect(m_scrubber, &QSlider::valueChanged, this, [this](int milliseconds) {
        if (!m_updatingScrubber)
            seek(milliseconds / 1000.0);
    });
    controls->addWidget(m_scrubber, 1);
    m_time->setObjectName(u"timeText"_s);
    controls->addWidget(m_time);
    column->addLayout(controls);

    m_storyRow->setObjectName(u"storyboard"_s);
    auto *storyLayout = new QHBoxLayout(m_storyRow);
    storyLayout->setContentsMargins(12, 0, 12, 0);
    storyLayout->setSpacing(4);
    m_storyRow->hide();
    column->addWidget(m_storyRow);

    auto *points = new QHBoxLayout;
    points->setContentsMargins(12, 0, 12, 12);
    points->setSpacing(12);
    auto *inButton = new QPushButton(VideoSurfaceText::kInPoint);
    auto *outButton = new QPushButton(VideoSurfaceText::kOutPoint);
    for (QPushButton *button : { inButton, outButton, m_add }) {
        button->setFont(systemFont(11));
        button->setAutoDefault(false);
    }
    inButton->setObjectName(u"inPoint"_s);
    outButton->setObjectName(u"outPoint"_s);
    m_add->setObjectName(u"addSegment"_s);
    connect(inButton, &QPushButton::clicked, this, &VideoSurface::setInPoint);
    connect(outButton, &QPushButton::clicked, this, &VideoSurface::setOutPoint);
    connect(m_add, &QPushButton::clicked, this, &VideoSurface::addSegment);
    points->addWidget(inButton);
    points->addWidget(m_inText);
    points->addWidget(outButton);
    points->addWidget(m_outText);
    points->addStretch(1);
    points->addWidget(m_add);
    column->addLayout(points);

    // I and O without modifiers, while the surface is on show and no text field takes the letters.
    for (const auto &[key, action] :
        { std::pair { Qt::Key_I, &VideoSurface::setInPoint }, std::pair { Qt::Key_O, &VideoSurface::setOutPoint } }) {
        auto *shortcut = new QShortcut(QKeySequence(key), this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, [this, action] {
            if (!textInputHasFocus())
                (this->*action)();
        });
    }
    updateControls();
}

VideoSurface::~VideoSurface()
{
    if (m_still)
        m_still->cancel();
    cancelStoryboard();
    m_poll->stop();
    // The player outlives the surface until it may be halted safely; it takes its outputs along and tells the
    // surface nothing more.
    const bool settled = m_player->mediaStatus() == QMediaPlayer::NoMedia || playerSettled();
    m_player->disconnect(this);
    m_sink->disconnect(this);
    m_sink->setParent(m_player);
    m_audio->setParent(m_player);
    retirePlayer(m_player, settled);
}

double VideoSurface::duration() const
{
    const auto found = m_asset.metadata.find(u"duration"_s);
    if (found == m_asset.metadata.end())
        return 0;
    bool ok = false;
    const double value = found->trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(value) || value < 0)
        return 0;
    return value;
}

std::vector<double> VideoSurface::storyboardTimes(double length)
{
    std::vector<double> times;
    for (int i = 0; i < kStoryFrames; ++i)
        times.push_back(std::max(0.0, length * i / kStoryFrames));
    return times;
}

void VideoSurface::seek(double seconds)
{
    if (!std::isfinite(seconds))
        return;
    m_current = std::max(0.0, seconds);
    const qint64 milliseconds = std::llround(m_current * 1000);
    // A seek flushes the pipeline, which a decoder still draining a short clip's end does not survive: until the
    // player has settled, the time is kept and the player goes there once it has.
    m_seekWhenSettled = !playerSettled();
    if (!m_seekWhenSettled)
        m_player->setPosition(milliseconds);
    if (m_player->playbackState() != QMediaPlayer::PlayingState)
        showStill(milliseconds / 1000.0);
    updateControls();
}

bool VideoSurface::playerSettled() const
{
    return m_player->mediaStatus() != QMediaPlayer::LoadingMedia && m_sinceLoaded.isValid()
        && m_sinceLoaded.elapsed() >= kSettleMilliseconds;
}

void VideoSurface::showStill(double seconds)
{
    // A paused player paints nothing new; the frame at that time stands in until the player draws its own.
    if (m_still)
        m_still->cancel();
    const double scale = screenScale();
    const QSize box(std::max(320, int(m_picture->width() * scale)), std::max(180, int(m_picture->height() * scale)));
    m_still = VideoFrames::grabAsync(m_asset.path, seconds, box, this, [this](const QImage &image) {
        m_still.reset();
        if (!image.isNull() && m_player->playbackState() != QMediaPlayer::PlayingState)
            static_cast<VideoPicture *>(m_picture)->setStill(image);
    });
}

void VideoSurface::setInPoint()
{
    m_inPoint = m_current;
    updateControls();
}

void VideoSurface::setOutPoint()
{
    m_outPoint = m_current;
    updateControls();
}

void VideoSurface::addSegment()
{
    if (!m_add->isEnabled())
        return;
    m_model.addSegment(m_asset.id, m_inPoint, m_outPoint);
}

void VideoSurface::togglePlayback()
{
    if (m_player->playbackState() == QMediaPlayer::PlayingState) {
        m_player->pause();
    } else if (!playerSettled()) {
        // Playing starts with a flush of the pipeline: while the player loads, the press is remembered (a second one
        // takes it back) and carried out once the player has settled.
        m_playWhenSettled = !m_playWhenSettled;
        refreshPlayButton();
    } else if (m_player->mediaStatus() != QMediaPlayer::InvalidMedia) {
        // A file the player has given up on never plays: asked to, it would say it plays for ever.
        m_player->play();
    }
}

void VideoSurface::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (m_loaded)
        return;
    m_loaded = true;
    m_player->setSource(QUrl::fromLocalFile(m_asset.path));
    m_outPoint = duration();
    m_lastPlayerPosition = -1;
    m_poll->start();
    loadStoryboard();
    showStill(0);
    updateControls();
}

void VideoSurface::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    if (event->spontaneous() || !m_loaded)
        return;
    m_loaded = false;
    m_playWhenSettled = false;
    refreshPlayButton();
    // Only a playing player is paused: pausing one that never played flushes its pipeline, perhaps while it loads.
    if (m_player->playbackState() == QMediaPlayer::PlayingState)
        m_player->pause();
    m_poll->stop();
    cancelStoryboard();
    if (m_still)
        m_still->cancel();
    m_still.reset();
}

void VideoSurface::poll()
{
    // The player's time counts while it plays; paused, the time is the one the user chose (a seek not yet carried
    // out, or the player resetting while it loads, leaves it alone).
    if (m_player->playbackState() != QMediaPlayer::PlayingState) {
        m_frozenPolls = 0;
        return;
    }
    const qint64 position = m_player->position();
    if (position == m_lastPlayerPosition) {
        // A player waiting for data (a slow disk) says so; one that holds still with all it needs is stalled.
        const QMediaPlayer::MediaStatus status = m_player->mediaStatus();
        const bool waiting = status != QMediaPlayer::LoadedMedia && status != QMediaPlayer::BufferedMedia;
        if (!waiting && ++m_frozenPolls * kPollInterval >= kStallMilliseconds)
            recoverFromStall();
        return;
    }
    m_frozenPolls = 0;
    m_lastPlayerPosition = position;
    m_current = position / 1000.0;
    updateControls();
}

void VideoSurface::recoverFromStall()
{
    // The player says it plays but its clock stands still: an audio output no device answers holds it. Go on
    // without sound from where it stood; without sound already, nothing will move it, so pause.
    m_frozenPolls = 0;
    if (m_player->audioOutput()) {
        const qint64 position = m_player->position();
        m_player->setAudioOutput(nullptr);
        m_player->setPosition(position);
        m_player->play();
        return;
    }
    m_player->pause();
}

void VideoSurface::refreshPlayButton()
{
    const bool playing = m_player->playbackState() == QMediaPlayer::PlayingState || m_playWhenSettled;
    m_play->setSymbol(playing ? u"pause.fill"_s : u"play.fill"_s);
}

void VideoSurface::loadStoryboard()
{
    cancelStoryboard();
    auto collected = std::make_shared<std::map<int, QImage>>();
    auto answered = std::make_shared<int>(0);
    const std::vector<double> times = storyboardTimes(duration());
    for (int i = 0; i < kStoryFrames; ++i) {
        m_storyRequests.push_back(VideoFrames::grabAsync(m_asset.path, times[std::size_t(i)], kStoryBox, this,
            [this, i, times, collected, answered](const QImage &image) {
                if (!image.isNull())
                    (*collected)[i] = image;
                if (++*answered < kStoryFrames)
                    return;
                m_story.clear();
                for (const auto &[index, frame] : *collected)
                    m_story.push_back({ times[std::size_t(index)], frame });
                m_storyRequests.clear();
                auto *layout = static_cast<QHBoxLayout *>(m_storyRow->layout());
                while (QLayoutItem *item = layout->takeAt(0)) {
                    delete item->widget();
                    delete item;
                }
                layout->addStretch(1);
                for (const StoryFrame &frame : m_story) {
                    auto *button = new StoryButton(frame.image, frame.seconds, m_storyRow);
                    connect(
                        button, &QAbstractButton::clicked, this, [this, seconds = frame.seconds] { seek(seconds); });
                    layout->addWidget(button);
                }
                layout->addStretch(1);
                m_storyRow->setVisible(!m_story.empty());
                Q_EMIT storyChanged();
            }));
    }
}

void VideoSurface::cancelStoryboard()
{
    for (const ImageLoader::Request &request : m_storyRequests)
        request->cancel();
    m_storyRequests.clear();
}

void VideoSurface::updateControls()
{
    const double length = duration();
    const double span = std::max(length, 0.1);
    {
        const QSignalBlocker quiet(m_scrubber);
        m_updatingScrubber = true;
        m_scrubber->setRange(0, int(std::llround(span * 1000)));
        m_scrubber->setValue(int(std::llround(std::min(m_current, span) * 1000)));
        m_updatingScrubber = false;
    }
    m_time->setText(timeText(m_current) + u" / "_s + timeText(length));
    m_inText->setText(timeText(m_inPoint));
    m_outText->setText(timeText(m_outPoint));
    m_add->setEnabled(m_outPoint > m_inPoint && length > 0);
}

} // namespace Talvex
