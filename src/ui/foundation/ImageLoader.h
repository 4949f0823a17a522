#pragma once

// Decoding photos and video frames for display, off the main thread, and the caches of what was decoded.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <QImage>
#include <QObject>
#include <QSize>
#include <QString>
#include <QStringList>

#include "Models.h"

class QSemaphore;
class QThreadPool;

namespace Talvex
{

// Decoding photos for display, off the main thread, with three caches keyed by the path exactly as the caller
// gives it: full decodes, previews and 300-pixel thumbnails. Each kind of decode runs on a pool of its own
// (full 1 thread, previews 2, thumbnails 3) behind a gate that bounds how many decode at once (1, 2, 2). Every
// image handed out is premultiplied ARGB32 in sRGB and owns its pixels, so drawing it never decodes again. The
// thumbnails cameras store in their files are read on a fourth pool (2 threads), never behind a decode.
namespace ImageLoader
{

enum class Kind { Full, Preview, Thumbnail };

/// The stop flag shared by one request and its queued work. Set once, never cleared; safe from any thread.
class CancellationFlag
{
public:
    void cancel();
    bool isCancelled() const;

private:
    mutable std::mutex m_lock;
    bool m_cancelled = false;
};

/// The handle of an asynchronous request: cancel it when the result is no longer wanted.
using Request = std::shared_ptr<CancellationFlag>;
/// Receives the image, or a null image when nothing could be decoded. Runs on the main thread.
using Done = std::function<void(const QImage &)>;

inline constexpr qint64 kPreviewCacheLimit = 96LL * 1024 * 1024;
/// The least the thumbnail cache holds, about 200 thumbnails of 300 × 200.
inline constexpr qint64 kSmallestThumbnailCacheLimit = 48LL * 1024 * 1024;
/// The most it holds, about 3,300 of them.
inline constexpr qint64 kLargestThumbnailCacheLimit = 768LL * 1024 * 1024;
inline constexpr int kThumbnailSide = 300;
inline constexpr int kMinimumPreviewSide = 512;
inline constexpr int kMaximumPreviewSide = 4096;
/// An embedded RAW thumbnail shorter than this on its longer side is not good enough for a preview.
inline constexpr int kMinimumEmbeddedPreviewSide = 640;
inline constexpr int kPrefetchSide = 2560;

/// The cost limit of the full-decode cache for a machine with this much memory: 192 MiB below 4.5 GiB, else a
/// 24th of the memory, at most 768 MiB.
qint64 fullCacheLimit(quint64 physicalMemory);
/// The cost limit of the thumbnail cache for a machine with this much memory: a 16th of it, at least 48 MiB and at
/// most 768 MiB. A 300-pixel thumbnail of a 3:2 photo costs 240,000, so from 8 GiB on a card of 2,000 photos
/// scrolled back and forth is decoded once.
qint64 thumbnailCacheLimit(quint64 physicalMemory);
/// The machine's physical memory in bytes.
quint64 physicalMemory();
/// The cost of an image in a cache: its pixel area times 8 for full decodes, times 4 for the others.
qint64 cost(const QImage &image, Kind kind);
/// `maxPixels` raised to at least 512 and lowered to at most 4096.
int previewSide(int maxPixels);

/// A full decode of the path already in the cache (a plain lookup, no decoding).
std::optional<QImage> cachedFull(const QString &path);
/// A preview of the path already in the preview cache (a plain lookup, no decoding).
std::optional<QImage> cachedPreview(const QString &path);
/// A thumbnail of the path already in the thumbnail cache (a plain lookup, no decoding).
std::optional<QImage> cachedThumbnail(const QString &path);

/// Blocking decodes, for the pools' threads (and tests). A cache hit returns at once without waiting at the gate.
/// Full: the whole image, upright. Thumbnail: at most 300 pixels; a RAW file gives its embedded thumbnail, else
/// the embedded preview ExifTool extracts, else its developed RAW data. A null image when nothing decodes;
/// nothing is cached then.
QImage load(const QString &path, bool full);
/// A preview with its longer side at most `previewSide(maxPixels)`. A full decode in the cache serves as the
/// preview whatever its size. RAW files give an embedded thumbnail of at least 640 pixels, else ExifTool's
/// embedded preview, else the embedded thumbnail whatever its size, else the developed RAW data.
QImage loadPreview(const QString &path, int maxPixels);

/// Queues a decode on the full or the thumbnail pool. `done` runs on the main thread, unless the request was
/// cancelled or `context` is gone by then: a cancelled request never calls back and never shows. Thumbnails asked
/// in a later frame are decoded before those still queued from earlier ones (the cells in view after a jump before
/// the cells scrolled past); within a frame they keep their order.
Request loadAsync(const QString &path, bool full, QObject *context, Done done);
Request loadPreviewAsync(const QString &path, int maxPixels, QObject *context, Done done);

/// Queues a read of the thumbnail the camera stored in the file (`ImageDecoding::exifThumbnail`, at most 300 pixels,
/// in display form) on a pool of its own, so it never waits behind decodes. A few milliseconds where a decode takes
/// a hundred: a cell shows it until its decoded thumbnail arrives. Nothing is cached; a null image when the file
/// has none, or when the decoded thumbnail is in the cache by the time the read starts. The newest requests are
/// served first (those of the cells in view after a jump), as on the thumbnail pool.
Request loadEmbeddedThumbnailAsync(const QString &path, QObject *context, Done done);

/// What a full decode gives back: the image, or a null image and whether a file was at the path when the decode
/// failed. The file system is asked on the decoding thread, so a disk that stopped answering never holds up the
/// main thread.
struct FullDecode {
    QImage image;
    bool fileExists = true;
};
using FullDone = std::function<void(const FullDecode &)>;
/// `loadAsync(path, true, …)` with the existence check of a failed decode.
Request loadFullAsync(const QString &path, QObject *context, FullDone done);

/// The paths whose previews are preloaded around the selected asset: offsets +1, -1, +2, -2 from the first
/// asset with that id, photos only (others are skipped, not replaced); in the direction of travel first when the
/// selection is moving (`direction` > 0: +1, +2, -1, -2; < 0: -1, -2, +1, +2). Empty without a selected id or
/// when no asset has it.
QStringList neighborPaths(
    const std::vector<Asset> &assets, const std::optional<QString> &selectedID, int direction = 0);
/// Preloads the previews of `neighborPaths` one after another into the preview cache, on the preview pool and
/// behind its gate, at `maxPixels` (the size the viewer's quick preview asks for; 0 or less: 2560). The direction
/// of travel is where the selection went since the previous call. A newer call replaces what an older one still
/// wanted, and one neighbour decodes at a time across calls. Cancelling the request stops before the next
/// neighbour.
Request prefetchNeighbors(
    const std::vector<Asset> &assets, const std::optional<QString> &selectedID, int maxPixels = kPrefetchSide);

/// Stops the loader for good as the application goes: queued decodes, preloads and video frames are dropped, a full
/// decode under way stops reading its file, and the call returns once every decode still running has ended. A
/// decode may scale on Qt's own threads, which go with the application object, so none may outlive it: this runs
/// by itself from that object's destructor. Requests made afterwards are refused and never call back.
void shutDown();

// What tests look into: the gates, the pools, the caches, and how many decodes ran.
namespace Internal
{
QSemaphore &gate(Kind kind);
QThreadPool &pool(Kind kind);
/// The pool of `loadEmbeddedThumbnailAsync`: "VorniqTalvex.embedded-thumbnails", 2 threads.
QThreadPool &embeddedPool();
/// Decodes begun (past the gate and the second cache lookup) since the last reset, and the most that ran at once.
struct Counters {
    qint64 decodes = 0;
    int peak = 0;
};
Counters counters(Kind kind);
/// Decodes of the kind waiting at its gate now (past their first cache lookup).
int waitingAtGate(Kind kind);
/// Embedded thumbnails read since the last reset.
qint64 embeddedReads();
void resetCounters();
qint64 cacheTotalCost(Kind kind);
qint64 cacheMaxCost(Kind kind);
bool cacheContains(Kind kind, const QString &path);
/// Changes a cache's cost limit (the process keeps the limits of `fullCacheLimit` and the constants otherwise).
void setCacheMaxCost(Kind kind, qint64 cost);
/// Empties the three caches.
void clearCaches();
/// The ExifTool that RAW previews are asked of; nullopt (the default) looks it up as the rating writer does.
void setPreviewTool(const std::optional<QString> &tool);
/// The neighbours the latest preload still wants, in the order they will be decoded, and at which size.
QStringList wantedNeighbours();
int wantedNeighbourSide();
/// Makes every request count as asked in this frame (a number of 16 ms since the loader started) until called
/// with nullopt, so that an order by frame does not depend on how fast the test runs.
void setFrame(std::optional<int> frame);
/// How many preview decodes are under way (waiting at the gate or decoding).
int previewsUnderWay();
} // namespace Internal

} // namespace ImageLoader

// Video frames for posters and the storyboard, taken on a small pool of their own.
namespace VideoFrames
{

inline constexpr QSize kPosterBox { 300, 200 };

/// Queues `ImageDecoding::videoFrame`; `done` runs on the main thread as for ImageLoader, with a display image
/// (premultiplied ARGB32) or a null image.
ImageLoader::Request grabAsync(
    const QString &path, double seconds, QSize box, QObject *context, ImageLoader::Done done);
QThreadPool &pool();

} // namespace VideoFrames

} // namespace Talvex
