#pragma once

// Thumbnail cells: the loading state of one cell, the store that shares them by asset, and the cell widget.

#include <functional>
#include <list>
#include <optional>

#include <QHash>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QString>
#include <QWidget>

#include "Models.h"
#include "foundation/ImageLoader.h"

class QPainter;
class QTimer;

namespace Talvex
{

/// The loader of one thumbnail cell: fetches the picture of a photo or the poster of a video, retries twice
/// (after 250 ms and 500 ms), and applies a result only while it belongs to the newest request.
///
/// Its phase: idle (nothing fetched: before the first request, and for audio files and documents, which show
/// their symbol), loading, loaded (an image) or failed (three attempts gave nothing). `changed` is emitted when
/// the phase or the image changes, never for a request that leaves what the cell shows as it was.
///
/// While a photo loads, the thumbnail its camera stored in the file is shown: read once per request, it comes in
/// milliseconds where the decode takes a hundred, and the decoded thumbnail replaces it. It never ends the loading
/// phase: a request that fails still ends failed, without an image.
class ThumbnailState : public QObject
{
    Q_OBJECT

public:
    /// Asynchronous source of a picture: calls its last argument on the main thread with an image or a null
    /// image.
    using Loader = std::function<void(const QString &path, MediaKind kind, QObject *context, ImageLoader::Done done)>;
    enum class Phase { Idle, Loading, Loaded, Failed };

    explicit ThumbnailState(QObject *parent = nullptr);

    Phase phase() const { return m_phase; }
    QImage image() const { return m_image; }
    bool loading() const { return m_phase == Phase::Loading; }
    bool failed() const { return m_phase == Phase::Failed; }
    std::optional<QString> sourcePath() const { return m_sourcePath; }
    quint64 generation() const { return m_generation; }

    /// Begins a request. Unless `force` is set, nothing happens while the same path is loading or shown. Audio
    /// files and documents never load (the cell shows their symbol). Without `loader`, `decode` is used and a photo
    /// shows its `embedded` thumbnail meanwhile; with a `loader`, `embedded` is the early picture if given.
    void start(const QString &path, MediaKind kind, bool force, Loader loader = {}, Loader embedded = {});

    /// The cell comes into view: the unforced `start` of a cell being shown, made once per showing. Until `hide`,
    /// a later call for the same path starts nothing, so a cell painted again and again asks once, and a failure
    /// stays failed; a new path starts at once (the file changed).
    void show(const QString &path, MediaKind kind, Loader loader = {}, Loader embedded = {});
    /// The cell left the view: its next `show` is a new showing (which tries a failed thumbnail again).
    void hide() { m_shown = false; }
    /// Lets go of a loaded image that no cell shows any longer (the store bounds its memory so): back to idle, and
    /// the next showing asks again, which the thumbnail cache answers at once while it still holds the image.
    /// Nothing happens in any other phase.
    void release();

    /// The default loader: a thumbnail for photos (from the cache at once when it is there), a poster frame of at
    /// most 300 × 200 at time zero otherwise.
    static void decode(const QString &path, MediaKind kind, QObject *context, ImageLoader::Done done);
    /// The default early picture of a photo: the thumbnail stored in the file, read off the main thread.
    static void embedded(const QString &path, MediaKind kind, QObject *context, ImageLoader::Done done);

    /// The pauses before the second and third attempts.
    static constexpr int kRetryPauseMilliseconds = 250;
    static constexpr int kAttempts = 3;

Q_SIGNALS:
    void changed();

private:
    void attempt(quint64 generation, int number, const QString &path, MediaKind kind, const Loader &loader);
    /// The early picture of the request, shown while it still loads without an image.
    void showEmbedded(quint64 generation, const QImage &image);
    /// Moves to the phase with the image (null but for `Loaded`), telling the cells when that changes anything.
    void enter(Phase phase, const QImage &image = {});

    Phase m_phase = Phase::Idle;
    QImage m_image;
    std::optional<QString> m_sourcePath;
    quint64 m_generation = 0;
    bool m_shown = false;
};

/// One ThumbnailState per asset id, shared by list delegates and the standalone cells, so a thumbnail loaded in
/// one place is not fetched again in another. List delegates paint from it without ever starting a load twice.
///
/// The images of the cells list delegates paint are bounded like the thumbnail cache: past its limit, the loaded
/// states painted longest ago are released (their cells are far out of view), always keeping the most recently
/// painted `kAlwaysKept`. Without that a strip scrolled over a card of 20,000 photos would keep every thumbnail.
class ThumbnailStore : public QObject
{
    Q_OBJECT

public:
    explicit ThumbnailStore(QObject *parent = nullptr);

    /// More than any window shows at once, so a cell in view is never released.
    static constexpr int kAlwaysKept = 256;

    /// The state of the asset, made on first use and kept as long as the store.
    ThumbnailState *state(const QString &assetID);
    /// The asset's cell is painted: its thumbnail is asked for once per showing (`ThumbnailState::show`), so
    /// painting it again starts nothing. Returns its state.
    ThumbnailState *request(const Asset &asset);
    /// The user asked again (the retry symbol of a failed cell): a forced start.
    void retry(const Asset &asset);
    /// The cells left the view (their list was hidden): the next request of each is a new showing.
    void hideAll();
    /// The store's cells are painted in `view`: each time it is hidden, `hideAll`.
    void followShowing(QWidget *view);
    /// The bytes of loaded images that painted cells may hold, and how many of the latest painted are always kept
    /// (by default the thumbnail cache's limit and `kAlwaysKept`).
    void setMemoryBound(qint64 bytes, int alwaysKept = kAlwaysKept);
    /// The bytes of the loaded images the painted cells hold now.
    qint64 heldBytes() const { return m_heldBytes; }

Q_SIGNALS:
    /// The state of that asset changed: its cells repaint.
    void changed(const QString &assetID);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // A painted cell: its place in the order of painting (while it holds an image or may get one) and its cost.
    struct Painted {
        std::list<QString>::iterator at;
        bool listed = false;
        qint64 bytes = 0;
    };
    void paintedNow(const QString &assetID);
    void stateChanged(const QString &assetID);
    void unlist(Painted &painted);
    void trim();

    QHash<QString, ThumbnailState *> m_states;
    QHash<QString, Painted> m_painted;
    // Most recently painted first.
    std::list<QString> m_order;
    qint64 m_heldBytes = 0;
    qint64 m_bound = 0;
    int m_alwaysKept = kAlwaysKept;
    bool m_trimming = false;
};

/// Texts of the thumbnail cell.
inline constexpr char16_t kThumbnailLoadingLabel[] = u"正在加载缩略图";
inline constexpr char16_t kThumbnailRetryHelp[] = u"缩略图加载失败，点击重试；请检查素材所在磁盘是否连接";
inline constexpr char16_t kThumbnailRetryLabel[] = u"重新加载缩略图";

/// Draws a thumbnail cell into `rect`: the raised colour at 45 % opacity, then the image letterboxed, a
/// progress ring (at `spinnerAngle` degrees) while loading, the retry symbol after a failure, or the kind's
/// symbol. Shared by the cell widget and list delegates.
void paintThumbnail(
    QPainter &painter, const QRectF &rect, const ThumbnailState &state, MediaKind kind, int spinnerAngle = 0);

/// The thumbnail cell of one asset; its parent sets its size. A click on the retry symbol loads again.
class AssetThumbnail : public QWidget
{
    Q_OBJECT

public:
    AssetThumbnail(const Asset &asset, ThumbnailStore *store, QWidget *parent = nullptr);

    const Asset &asset() const { return m_asset; }
    /// A new asset value for the same cell: a changed path starts a new request (once the cell has been shown).
    void setAsset(const Asset &asset);
    ThumbnailState *thumbnail() const { return m_state; }

protected:
    void showEvent(QShowEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    void refresh();

    Asset m_asset;
    QPointer<ThumbnailStore> m_store;
    ThumbnailState *m_state = nullptr;
    QTimer *m_spinner = nullptr;
    int m_spinnerAngle = 0;
    bool m_shown = false;
};

} // namespace Talvex
