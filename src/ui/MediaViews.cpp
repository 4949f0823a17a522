/*
 * Loads images for display on worker threads and tracks the thumbnail state of each asset for the
 * widgets that draw it. Full images, previews and thumbnails each have a cache, a semaphore gate
 * and a thread pool inside one process-wide Shared object. load and loadPreview check the cache,
 * take a place at the gate, check again, decode and store; the async entry points run them on a
 * pool and deliver the result on the main thread behind a cancellation flag. ThumbnailState
 * retries failed loads, ThumbnailStore keeps one state per asset id, and AssetThumbnail starts
 * loading when shown and repaints on every change.
 */
#include "MediaViews.h"

#include <algorithm>
#include <atomic>

#include <QCache>
#include <QCoreApplication>
#include <QFileInfo>
#include <QMouseEvent>
#include <QMutex>
#include <QPainter>
#include <QSemaphore>
#include <QThreadPool>
#include <QTimer>

#include <unistd.h>

#include "ImageDecoding.h"
#include "Theme.h"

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

// Position of a kind in the three-element arrays of Shared, so every Kind's underlying value must
// be below three.
std::size_t indexOf(Kind kind) { return static_cast<std::size_t>(kind); }

// The process-wide caches, gates and pools; made on first use and kept until the process ends.
struct Shared {
    // The full-image cache limit follows the machine's memory, while previews and thumbnails get
    // fixed limits; the pools run one, two and three threads.
    Shared()
    {
        full.setMaxCost(fullCacheLimit(physicalMemory()));
        preview.setMaxCost(kPreviewCacheLimit);
        thumbnail.setMaxCost(kThumbnailCacheLimit);
        const std::array<std::pair<QThreadPool *, int>, 3> pools { { { &fullPool, 1 }, { &previewPool, 2 },
            { &thumbnailPool, 3 } } };
        for (const auto &[pool, threads] : pools) {
            pool->setMaxThreadCount(threads);
            // Decode threads stay for a while; a burst of thumbnails reuses them.
            pool->setExpiryTimeout(60000);
        }
        fullPool.setObjectName(u"VorniqTalvex.full-images"_s);
        previewPool.setObjectName(u"VorniqTalvex.previews"_s);
        thumbnailPool.setObjectName(u"VorniqTalvex.thumbnails"_s);
    }

    // The last return is reached only for a value outside the three enumerators.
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

    // Guards all three caches: lookups and stores come from several pool threads and QCache does
    // no locking of its own.
    QMutex lock;
    QCache<QString, QImage> full;
    QCache<QString, QImage> preview;
    QCache<QString, QImage> thumbnail;
    // Caps how many decodes of one kind run at once, across the pools and any direct callers of
    // load; indexed by indexOf.
    std::array<QSemaphore, 3> gates { QSemaphore(1), QSemaphore(2), QSemaphore(2) };
    // Per kind: running counts decodes in progress, peak the highest running count seen, decodes
    // every decode started; read through Internal::counters.
    std::array<std::atomic<int>, 3> running {};
    std::array<std::atomic<int>, 3> peak {};
    std::array<std::atomic<qint64>, 3> decodes {};
    // Declared last, so they are destroyed first: their threads finish before the caches go.
    QThreadPool fullPool;
    QThreadPool previewPool;
    QThreadPool thumbnailPool;
};

// A function-local static, built on the first call even when that call comes from several threads
// at once, and destroyed when the process ends.
Shared &shared()
{
    static Shared instance;
    return instance;
}

// Returns a copy so the caller keeps its image after the lock is released or the entry is evicted.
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
    // Blocks until the kind's gate has a free place; the destructor gives it back on every exit,
    // including an exception from a decoder.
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
    // Raises peak only when the new running count exceeds it; a failed compare_exchange_weak
    // reloads seen, so with peak 2 and now 3 the loop stores 3, and with peak 4 it stops at once.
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

// A path that is not a regular file gives a null image. A RAW file that LibRaw opens is developed
// with side 0; otherwise RAW files fall through to Qt's reader, and HEIF files have their own
// reader.
QImage decodeFull(const QString &path)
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
    return ImageDecoding::readImage(path, 0);
}

// The ExifTool preview of a RAW file, reduced and turned by the RAW file's own orientation (the preview's own tag
// is ignored, as the tool reports the RAW file's).
std::mutex g_toolLock;
// The ExifTool path set by setPreviewTool; nullopt makes toolPreview use the one-argument
// embeddedPreview.
std::optional<QString> g_tool;

QImage toolPreview(const QString &path, int side, int orientation)
{
    // Copied under the lock so the slow tool run happens without holding it while setPreviewTool
    // may change it.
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

// For RAW files tries, in order, LibRaw's embedded thumbnail, the tool preview, development at
// thumbnail size, and Qt's reader; the first non-null image wins.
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

// Like decodeThumbnail, except that the embedded thumbnail is taken at once only when large
// enough; a smaller one is still preferred to developing the RAW file when the tool gives nothing.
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
    // A null embedded image measures 0 by 0, so it never passes this test.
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

// The returned flag is the caller's Request. It is checked before decoding, after decoding and
// again on the main thread; the result is queued to the application object so done runs on the
// main thread, and the QPointer drops it once context is destroyed. An empty done is never called.
Request schedule(QThreadPool &pool, std::function<QImage()> work, QObject *context, Done done)
{
    auto flag = std::make_shared<CancellationFlag>();
    QPointer<QObject> receiver(context);
    pool.start([flag, work = std::move(work), receiver, done = std::move(done)] {
        if (flag->isCancelled())
            return;
        QImage image = work();
        // A request cancelled during the decode posts nothing.
        if (flag->isCancelled())
            return;
        // Checked again on the main thread: a request cancelled while its result was on the way never shows.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [flag, receiver, image = std::move(image), done] {
                if (receiver && !flag->isCancelled() && done)
                    done(image);
            },
            Qt::QueuedConnection);
    });
    return flag;
}

} // namespace

// Once set the flag never clears; every access takes the mutex because pool threads read it while
// the main thread writes.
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

// Below 4.5 GiB, including the 0 that physicalMemory returns on failure, the limit is 192 MiB.
// Otherwise a 24th of memory, capped: 16 GiB gives about 683 MiB, 32 GiB would give about 1365 MiB
// and is capped at 768 MiB.
qint64 fullCacheLimit(quint64 memory)
{
    if (memory < kSmallMachine)
        return kSmallMachineLimit;
    return std::min<qint64>(qint64(memory / 24), kLargestFullLimit);
}

// Page count times page size from sysconf; a failed or non-positive answer gives 0.
quint64 physicalMemory()
{
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0)
        return 0;
    return quint64(pages) * quint64(pageSize);
}

// Eight units per pixel for full images and four for the rest: a 6000 by 4000 full image costs
// 192,000,000, just under the 201,326,592 of a 192 MiB limit, and a 400 by 300 thumbnail 480,000.
qint64 cost(const QImage &image, Kind kind)
{
    const qint64 area = qint64(image.width()) * image.height();
    return area * (kind == Kind::Full ? 8 : 4);
}

// Keeps the requested side between kMinimumPreviewSide and kMaximumPreviewSide whatever the caller
// asks.
int previewSide(int maxPixels) { return std::clamp(maxPixels, kMinimumPreviewSide, kMaximumPreviewSide); }

std::optional<QImage> cachedFull(const QString &path) { return lookup(Kind::Full, path); }

// Checks the cache before and after waiting at the gate, so callers queued for the same path
// decode it once. Null results are not stored, so a failed path is decoded again on the next
// request.
QImage load(const QString &path, bool full)
{
    const Kind kind = full ? Kind::Full : Kind::Thumbnail;
    if (std::optional<QImage> hit = lookup(kind, path))
        return *hit;
    const GatePass pass(kind);
    // A request for the same path that ran meanwhile may have filled the cache.
    if (std::optional<QImage> hit = lookup(kind, path))
        return *hit;
    const DecodeCount count(kind);
    const QImage image = ImageDecoding::displayImage(full ? decodeFull(path) : decodeThumbnail(path));
    if (!image.isNull())
        store(kind, path, image);
    return image;
}

// A cached full image also serves as a preview, but decoded previews are stored only in the
// preview cache.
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
    const GatePass pass(Kind::Preview);
    if (std::optional<QImage> hit = cached())
        return *hit;
    const DecodeCount count(Kind::Preview);
    const QImage image = ImageDecoding::displayImage(decodePreview(path, side));
    if (!image.isNull())
        store(Kind::Preview, path, image);
    return image;
}

// Full images go to the one-thread full pool, thumbnails to the thumbnail pool.
Request loadAsync(const QString &path, bool full, QObject *context, Done done)
{
    Shared &s = shared();
    return schedule(
        full ? s.fullPool : s.thumbnailPool, [path, full] { return load(path, full); }, context, std::move(done));
}

Request loadPreviewAsync(const QString &path, int maxPixels, QObject *context, Done done)
{
    return schedule(
        shared().previewPool, [path, maxPixels] { return loadPreview(path, maxPixels); }, context, std::move(done));
}

// Collects up to four neighbours in the order next, previous, second next, second previous;
// positions outside the list or holding non-photos are skipped, not replaced. Selecting index 0 of
// five photos gives the paths at 1 and 2. No selection or an unknown id gives an empty list.
QStringList neighborPaths(const std::vector<Asset> &assets, const std::optional<QString> &selectedID)
{
    if (!selectedID)
        return {};
    const auto selected
        = std::find_if(assets.cbegin(), assets.cend(), [&](const Asset &asset) { return asset.id == *selectedID; });
    if (selected == assets.cend())
        return {};
    const qsizetype index = selected - assets.cbegin();
    QStringList paths;
    for (const qsizetype offset : { 1, -1, 2, -2 }) {
        const qsizetype at = index + offset;
        if (at < 0 || at >= qsizetype(assets.size()) || assets[std::size_t(at)].kind != MediaKind::Photo)
            continue;
        paths.append(assets[std::size_t(at)].path);
    }
    return paths;
}

// Returns a flag even when there is nothing to load, so callers can always cancel. Cancellation is
// checked only between paths, and results only fill the preview cache; nothing is delivered.
Request prefetchNeighbors(const std::vector<Asset> &assets, const std::optional<QString> &selectedID)
{
    auto flag = std::make_shared<CancellationFlag>();
    const QStringList paths = neighborPaths(assets, selectedID);
    if (paths.isEmpty())
        return flag;
    // One piece of work for all neighbours, so they load one after another and never side by side.
    shared().previewPool.start([flag, paths] {
        for (const QString &path : paths) {
            if (flag->isCancelled())
                return;
            loadPreview(path, kPrefetchSide);
        }
    });
    return flag;
}

namespace Internal
{

// Test access to the shared state; these functions skip the gates and the decoding paths.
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

Counters counters(Kind kind)
{
    const Shared &s = shared();
    return { s.decodes[indexOf(kind)].load(), s.peak[indexOf(kind)].load() };
}

// Leaves running alone, since decodes still in progress decrement it when they end.
void resetCounters()
{
    Shared &s = shared();
    for (std::size_t i = 0; i < 3; ++i) {
        s.decodes[i] = 0;
        s.peak[i] = 0;
    }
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

// A smaller limit makes QCache evict entries at once until the total fits.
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

} // namespace Internal

} // namespace ImageLoader

namespace VideoFrames
{

// Created once and never deleted, so it lives until the process ends; at most two frame grabs run
// at a time.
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

// Goes through schedule, so frame grabs get the same cancellation and main-thread delivery as
// image loads; frames are not cached.
ImageLoader::Request grabAsync(const QString &path, double seconds, QSize box, QObject *context, ImageLoader::Done done)
{
    return ImageLoader::schedule(
        pool(),
        [path, seconds, box] { return ImageDecoding::displayImage(ImageDecoding::videoFrame(path, seconds, box)); },
        context, std::move(done));
}

} // namespace VideoFrames

ThumbnailState::ThumbnailState(QObject *parent)
    : QObject(parent)
{
}

// Does nothing for the same path while loading or after success unless forced, but a failed state
// always restarts. Each start raises the generation so callbacks of earlier requests are ignored.
// Audio and documents load nothing and end neither loading nor failed, so paintThumbnail draws the
// kind's symbol.
void ThumbnailState::start(const QString &path, MediaKind kind, bool force, Loader loader)
{
    if (!force && m_sourcePath == path && (m_loading || !m_image.isNull()))
        return;
    m_sourcePath = path;
    const quint64 generation = ++m_generation;
    m_image = QImage();
    m_failed = false;
    if (kind == MediaKind::Audio || kind == MediaKind::Document) {
        m_loading = false;
        Q_EMIT changed();
        return;
    }
    m_loading = true;
    Q_EMIT changed();
    attempt(generation, 1, path, kind, loader ? std::move(loader) : Loader(&ThumbnailState::decode));
}

// Retries a null result until kAttempts tries are made, waiting number times
// kRetryPauseMilliseconds before each retry: one pause, then two, and so on. The timer is bound to
// this object and checks the generation, so a newer start or a destroyed state cancels the retry.
void ThumbnailState::attempt(quint64 generation, int number, const QString &path, MediaKind kind, const Loader &loader)
{
    loader(path, kind, this, [this, generation, number, path, kind, loader](const QImage &image) {
        // A newer request owns the state.
        if (generation != m_generation)
            return;
        if (!image.isNull()) {
            m_image = image;
            m_loading = false;
            Q_EMIT changed();
            return;
        }
        if (number < kAttempts) {
            QTimer::singleShot(number * kRetryPauseMilliseconds, this, [this, generation, number, path, kind, loader] {
                if (generation == m_generation)
                    attempt(generation, number + 1, path, kind, loader);
            });
            return;
        }
        m_loading = false;
        m_failed = true;
        Q_EMIT changed();
    });
}

// The default loader: photos through the thumbnail path of loadAsync, everything else through a
// video frame at 0 seconds fitted to kPosterBox.
void ThumbnailState::decode(const QString &path, MediaKind kind, QObject *context, ImageLoader::Done done)
{
    if (kind == MediaKind::Photo)
        ImageLoader::loadAsync(path, false, context, std::move(done));
    else
        VideoFrames::grabAsync(path, 0, VideoFrames::kPosterBox, context, std::move(done));
}

ThumbnailStore::ThumbnailStore(QObject *parent)
    : QObject(parent)
{
}

// Creates states on demand, one per asset id, owned by the store and never removed; each change is
// forwarded with the asset id so every view of that asset hears it.
ThumbnailState *ThumbnailStore::state(const QString &assetID)
{
    if (ThumbnailState *existing = m_states.value(assetID))
        return existing;
    auto *created = new ThumbnailState(this);
    m_states.insert(assetID, created);
    connect(created, &ThumbnailState::changed, this, [this, assetID] { Q_EMIT changed(assetID); });
    return created;
}

ThumbnailState *ThumbnailStore::request(const Asset &asset)
{
    ThumbnailState *found = state(asset.id);
    found->start(asset.path, asset.kind, false);
    return found;
}

// Draws, in priority order, the letterboxed image, a spinner while loading, a retry symbol after
// failure, and otherwise the kind's symbol.
void paintThumbnail(
    QPainter &painter, const QRectF &rect, const ThumbnailState &state, MediaKind kind, int spinnerAngle)
{
    painter.save();
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    QColor backdrop = Theme::raised();
    backdrop.setAlphaF(0.45f);
    painter.fillRect(rect, backdrop);
    constexpr qreal kSymbolSide = 25;
    const QRectF symbolBox(rect.center() - QPointF(kSymbolSide / 2, kSymbolSide / 2), QSizeF(kSymbolSide, kSymbolSide));
    const QImage image = state.image();
    if (!image.isNull()) {
        // Letterboxed, never cropped.
        const QSizeF fitted = QSizeF(image.size()).scaled(rect.size(), Qt::KeepAspectRatio);
        const QRectF target(rect.center() - QPointF(fitted.width() / 2, fitted.height() / 2), fitted);
        painter.drawImage(target, image);
    } else if (state.loading()) {
        constexpr qreal kRing = 16;
        const QRectF ring(rect.center() - QPointF(kRing / 2, kRing / 2), QSizeF(kRing, kRing));
        QColor track = Theme::muted();
        track.setAlphaF(0.3f);
        painter.setPen(QPen(track, 2));
        painter.drawEllipse(ring);
        painter.setPen(QPen(Theme::muted(), 2, Qt::SolidLine, Qt::RoundCap));
        // Qt arc angles are sixteenths of a degree and run counterclockwise, so the negated angle
        // turns the quarter arc clockwise as spinnerAngle grows.
        painter.drawArc(ring, -spinnerAngle * 16, 90 * 16);
    } else if (state.failed()) {
        Theme::drawSymbol(painter, symbolBox, u"arrow.clockwise.circle"_s, Theme::muted());
    } else {
        Theme::drawSymbol(painter, symbolBox, symbol(kind), Theme::muted());
    }
    painter.restore();
}

// Thumbnails of the same asset share one state through the store, so a load finished for one
// updates all.
AssetThumbnail::AssetThumbnail(const Asset &asset, ThumbnailStore *store, QWidget *parent)
    : QWidget(parent)
    , m_asset(asset)
    , m_store(store)
    , m_state(store->state(asset.id))
    , m_spinner(new QTimer(this))
{
    // At 30 degrees every 40 ms the spinner turns once in twelve ticks, 480 ms.
    m_spinner->setInterval(40);
    connect(m_spinner, &QTimer::timeout, this, [this] {
        m_spinnerAngle = (m_spinnerAngle + 30) % 360;
        update();
    });
    connect(m_state, &ThumbnailState::changed, this, &AssetThumbnail::refresh);
    refresh();
}

// Before the first show nothing starts here; showEvent starts the load for the current path.
void AssetThumbnail::setAsset(const Asset &asset)
{
    const bool pathChanged = asset.path != m_asset.path;
    m_asset = asset;
    if (pathChanged && m_shown)
        m_state->start(m_asset.path, m_asset.kind, false);
    refresh();
}

// Every show calls start, which returns early while loading or once loaded, so showing again costs
// nothing.
void AssetThumbnail::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    m_shown = true;
    m_state->start(m_asset.path, m_asset.kind, false);
}

// Loading and failed count only while there is no image; the spinner timer runs only while loading
// so an idle thumbnail does no repaint work.
void AssetThumbnail::refresh()
{
    const bool failed = m_state->image().isNull() && !m_state->loading() && m_state->failed();
    const bool loading = m_state->image().isNull() && m_state->loading();
    if (loading)
        m_spinner->start();
    else
        m_spinner->stop();
    setToolTip(failed ? QString::fromUtf16(kThumbnailRetryHelp) : QString());
    if (failed)
        setAccessibleName(QString::fromUtf16(kThumbnailRetryLabel));
    else if (loading)
        setAccessibleName(QString::fromUtf16(kThumbnailLoadingLabel));
    else
        setAccessibleName(QFileInfo(m_asset.path).fileName());
    setCursor(failed ? Qt::PointingHandCursor : Qt::ArrowCursor);
    update();
}

void AssetThumbnail::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    paintThumbnail(painter, QRectF(rect()), *m_state, m_asset.kind, m_spinnerAngle);
}

// A left click released inside a failed thumbnail forces a fresh load; a press that ends outside
// the widget does nothing.
void AssetThumbnail::mouseReleaseEvent(QMouseEvent *event)
{
    QWidget::mouseReleaseEvent(event);
    if (event->button() != Qt::LeftButton || !rect().contains(event->position().toPoint()))
        return;
    if (m_state->image().isNull() && !m_state->loading() && m_state->failed())
        m_state->start(m_asset.path, m_asset.kind, true);
}

} // namespace Talvex
