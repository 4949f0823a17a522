// Thumbnail cells: loading with retries, the shared store with its memory bound, painting, and the cell widget.
#include "foundation/Thumbnails.h"

#include <algorithm>
#include <iterator>

#include <QFileInfo>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>

#include "foundation/Theme.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{

ThumbnailState::ThumbnailState(QObject *parent)
    : QObject(parent)
{
}

void ThumbnailState::start(const QString &path, MediaKind kind, bool force, Loader loader, Loader embedded)
{
    if (!force && m_sourcePath == path && (m_phase == Phase::Loading || m_phase == Phase::Loaded))
        return;
    m_sourcePath = path;
    // Each new request gets a fresh generation, so a loader callback, retry timer or embedded
    // preview from an older request finds a different value and is dropped.
    const quint64 generation = ++m_generation;
    if (kind == MediaKind::Audio || kind == MediaKind::Document) {
        enter(Phase::Idle);
        return;
    }
    // Without a caller's loader, both defaults are used. A caller that supplies a loader keeps its
    // own `embedded`, which may be empty, so no preview is asked for.
    if (!loader) {
        loader = &ThumbnailState::decode;
        embedded = &ThumbnailState::embedded;
    }
    enter(Phase::Loading);
    attempt(generation, 1, path, kind, loader);
    // Asked only when the first attempt did not answer at once (from the cache).
    if (embedded && kind == MediaKind::Photo && generation == m_generation && m_phase == Phase::Loading)
        embedded(path, kind, this, [this, generation](const QImage &image) { showEmbedded(generation, image); });
}

// `m_shown` stays set until `release`, so repeated paints of the same path do not restart a load,
// even one that failed. A different path starts a non-forced request.
void ThumbnailState::show(const QString &path, MediaKind kind, Loader loader, Loader embedded)
{
    if (m_shown && m_sourcePath == path)
        return;
    m_shown = true;
    start(path, kind, false, std::move(loader), std::move(embedded));
}

// Only a loaded state gives up its image. Entering Idle with a null image drops the pixels, and
// clearing `m_shown` lets the next `show` load again.
void ThumbnailState::release()
{
    if (m_phase != Phase::Loaded)
        return;
    m_shown = false;
    enter(Phase::Idle);
}

// `m_image` is still null during Loading only until a first preview arrives, so at most one
// embedded preview is shown per request.
void ThumbnailState::showEmbedded(quint64 generation, const QImage &image)
{
    // Too late once the request has its result (or a newer one owns the state).
    if (generation != m_generation || m_phase != Phase::Loading || !m_image.isNull() || image.isNull())
        return;
    // The phase stays Loading with the preview as the image, so the full decode can still replace
    // it through `attempt`.
    enter(Phase::Loading, image);
}

// Images are compared by cache key, so entering the same phase with the same image emits nothing
// and listeners do not repaint.
void ThumbnailState::enter(Phase phase, const QImage &image)
{
    if (phase == m_phase && image.cacheKey() == m_image.cacheKey())
        return;
    m_phase = phase;
    m_image = image;
    Q_EMIT changed();
}

// The loader is captured by value so that every retry reuses it. A null result is retried up to
// `kAttempts` times, and then the state fails.
void ThumbnailState::attempt(quint64 generation, int number, const QString &path, MediaKind kind, const Loader &loader)
{
    loader(path, kind, this, [this, generation, number, path, kind, loader](const QImage &image) {
        // A newer request owns the state.
        if (generation != m_generation)
            return;
        if (!image.isNull()) {
            enter(Phase::Loaded, image);
            return;
        }
        if (number < kAttempts) {
            // The pause grows with each attempt: the second attempt waits one pause and the third
            // waits two. The timer is bound to `this`, so it never fires after the state is gone.
            QTimer::singleShot(number * kRetryPauseMilliseconds, this, [this, generation, number, path, kind, loader] {
                if (generation == m_generation)
                    attempt(generation, number + 1, path, kind, loader);
            });
            return;
        }
        enter(Phase::Failed);
    });
}

void ThumbnailState::decode(const QString &path, MediaKind kind, QObject *context, ImageLoader::Done done)
{
    if (kind != MediaKind::Photo) {
        // Anything that is not a photo here is a video: a frame near the start is grabbed into the
        // poster box.
        VideoFrames::grabAsync(path, 0, VideoFrames::kPosterBox, context, std::move(done));
        return;
    }
    // A cell scrolled back into view finds its thumbnail at once, even while the pool works through a queue.
    if (const std::optional<QImage> hit = ImageLoader::cachedThumbnail(path)) {
        done(*hit);
        return;
    }
    ImageLoader::loadAsync(path, false, context, std::move(done));
}

void ThumbnailState::embedded(const QString &path, MediaKind, QObject *context, ImageLoader::Done done)
{
    ImageLoader::loadEmbeddedThumbnailAsync(path, context, std::move(done));
}

// The byte bound starts from a limit derived from the machine's physical memory; `setMemoryBound`
// can replace it.
ThumbnailStore::ThumbnailStore(QObject *parent)
    : QObject(parent)
    , m_bound(ImageLoader::thumbnailCacheLimit(ImageLoader::physicalMemory()))
{
}

// There is one state per asset ID, created on first use and owned by the store. The store does its
// accounting in `stateChanged` before it forwards `changed` with the ID, so listeners already see
// the trimmed store.
ThumbnailState *ThumbnailStore::state(const QString &assetID)
{
    if (ThumbnailState *existing = m_states.value(assetID))
        return existing;
    auto *created = new ThumbnailState(this);
    m_states.insert(assetID, created);
    connect(created, &ThumbnailState::changed, this, [this, assetID] {
        stateChanged(assetID);
        Q_EMIT changed(assetID);
    });
    return created;
}

ThumbnailState *ThumbnailStore::request(const Asset &asset)
{
    ThumbnailState *found = state(asset.id);
    // The asset is marked as painted before the load starts, so its bytes are counted from the
    // moment the decode lands.
    paintedNow(asset.id);
    found->show(asset.path, asset.kind);
    return found;
}

void ThumbnailStore::setMemoryBound(qint64 bytes, int alwaysKept)
{
    m_bound = bytes;
    // A negative count is clamped to 0. The store is trimmed at once, so lowering the bound takes
    // effect without waiting for the next change.
    m_alwaysKept = std::max(0, alwaysKept);
    trim();
}

// `m_order` runs from most recently painted at the front to least recently painted at the back.
// `splice` moves an entry in constant time, and `painted.at` stays valid because `std::list`
// iterators survive the move.
void ThumbnailStore::paintedNow(const QString &assetID)
{
    Painted &painted = m_painted[assetID];
    if (painted.listed) {
        m_order.splice(m_order.begin(), m_order, painted.at);
        return;
    }
    m_order.push_front(assetID);
    painted.at = m_order.begin();
    painted.listed = true;
    m_heldBytes += painted.bytes;
}

void ThumbnailStore::stateChanged(const QString &assetID)
{
    const auto found = m_painted.find(assetID);
    // Only cells that list delegates paint are bounded; a standalone cell keeps its image while it lives.
    if (found == m_painted.end())
        return;
    const ThumbnailState *state = m_states.value(assetID);
    // Only a loaded image counts, so a preview shown while loading adds nothing. Worked example: a
    // listed entry at 0 bytes that loads a 200 × 200 ARGB32 image adds 160,000 bytes to
    // `m_heldBytes`.
    const qint64 bytes = state->phase() == ThumbnailState::Phase::Loaded ? state->image().sizeInBytes() : 0;
    if (found->listed) {
        m_heldBytes += bytes - found->bytes;
    } else if (bytes > 0) {
        // Its decode finished after it was last painted long ago: the first to go.
        m_order.push_back(assetID);
        found->at = std::prev(m_order.end());
        found->listed = true;
        m_heldBytes += bytes;
    }
    found->bytes = bytes;
    trim();
}

void ThumbnailStore::unlist(Painted &painted)
{
    m_order.erase(painted.at);
    painted.listed = false;
    m_heldBytes -= painted.bytes;
}

void ThumbnailStore::trim()
{
    // A released state's changed signal comes back through stateChanged, which must not trim again meanwhile.
    if (m_trimming)
        return;
    m_trimming = true;
    // Eviction takes entries from the back until the held bytes fit the bound or only
    // `m_alwaysKept` entries remain. Example: with a 100 MB bound, 120 MB held and 50 always kept,
    // the oldest go until the total is 100 MB or less, or 50 entries are left.
    while (m_heldBytes > m_bound && m_order.size() > std::size_t(m_alwaysKept)) {
        const QString assetID = m_order.back();
        Painted &painted = m_painted[assetID];
        const bool holds = painted.bytes > 0;
        unlist(painted);
        // An entry that holds no bytes is only removed from the order. Its state is not released,
        // so an ongoing load carries on.
        if (holds)
            m_states.value(assetID)->release();
    }
    m_trimming = false;
}

// The forced start reloads even a state that is loaded or loading for this path.
void ThumbnailStore::retry(const Asset &asset) { state(asset.id)->start(asset.path, asset.kind, true); }

void ThumbnailStore::hideAll()
{
    for (ThumbnailState *each : std::as_const(m_states))
        each->hide();
}

void ThumbnailStore::followShowing(QWidget *view) { view->installEventFilter(this); }

bool ThumbnailStore::eventFilter(QObject *watched, QEvent *event)
{
    // Only a non-spontaneous Hide of a watched view, one caused by the application rather than the
    // window system, reaches every state. The event is never consumed.
    if (event->type() == QEvent::Hide && !event->spontaneous())
        hideAll();
    return QObject::eventFilter(watched, event);
}

void paintThumbnail(
    QPainter &painter, const QRectF &rect, const ThumbnailState &state, MediaKind kind, int spinnerAngle)
{
    // The painter's state is saved and later restored, so the render hints and pen set here do not
    // leak to the caller.
    painter.save();
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    QColor backdrop = Theme::raised();
    backdrop.setAlphaF(0.45f);
    painter.fillRect(rect, backdrop);
    constexpr qreal kSymbolSide = 25;
    const QRectF symbolBox(rect.center() - QPointF(kSymbolSide / 2, kSymbolSide / 2), QSizeF(kSymbolSide, kSymbolSide));
    const QImage image = state.image();
    // An image, including an embedded preview that arrives while loading, takes precedence over
    // the spinner, the retry symbol and the kind symbol, in that order.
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
        // Angles are in sixteenths of a degree. Negating `spinnerAngle` turns the quarter-circle
        // arc clockwise as the angle grows.
        painter.drawArc(ring, -spinnerAngle * 16, 90 * 16);
    } else if (state.failed()) {
        Theme::drawSymbol(painter, symbolBox, u"arrow.clockwise.circle"_s, Theme::muted());
    } else {
        Theme::drawSymbol(painter, symbolBox, symbol(kind), Theme::muted());
    }
    painter.restore();
}

// The cell takes the store's shared state through `state()`, not `request()`. Cells of the same
// asset therefore show one image, and this cell is never entered in the painted order.
AssetThumbnail::AssetThumbnail(const Asset &asset, ThumbnailStore *store, QWidget *parent)
    : QWidget(parent)
    , m_asset(asset)
    , m_store(store)
    , m_state(store->state(asset.id))
    , m_spinner(new QTimer(this))
{
    // Steps of 30° every 40 ms complete a turn in 12 steps, about 480 ms.
    m_spinner->setInterval(40);
    connect(m_spinner, &QTimer::timeout, this, [this] {
        m_spinnerAngle = (m_spinnerAngle + 30) % 360;
        update();
    });
    connect(m_state, &ThumbnailState::changed, this, &AssetThumbnail::refresh);
    refresh();
}

void AssetThumbnail::setAsset(const Asset &asset)
{
    const bool pathChanged = asset.path != m_asset.path;
    m_asset = asset;
    // The load restarts only for a new path on a cell that has been shown. Otherwise `showEvent`
    // starts it.
    if (pathChanged && m_shown)
        m_state->start(m_asset.path, m_asset.kind, false);
    refresh();
}

void AssetThumbnail::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    m_shown = true;
    // The start is not forced, so a state already loading or loaded for this path is left as it
    // is.
    m_state->start(m_asset.path, m_asset.kind, false);
}

void AssetThumbnail::refresh()
{
    // A cell counts as failed or loading only while it has no image, so a preview stops the
    // spinner and removes the retry affordance.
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

void AssetThumbnail::mouseReleaseEvent(QMouseEvent *event)
{
    QWidget::mouseReleaseEvent(event);
    // A release outside the cell, after dragging away, is ignored, and only a failed cell starts a
    // forced reload.
    if (event->button() != Qt::LeftButton || !rect().contains(event->position().toPoint()))
        return;
    if (m_state->image().isNull() && !m_state->loading() && m_state->failed())
        m_state->start(m_asset.path, m_asset.kind, true);
}

} // namespace Talvex
