#pragma once

// The photo surface: one photo filling its area, quick preview first, then the full decode on the canvas.

#include <functional>
#include <optional>

#include <QImage>
#include <QString>
#include <QWidget>

#include "Models.h"
#include "foundation/ImageLoader.h"
#include "foundation/PhotoCanvas.h"

class QLabel;
class QStackedLayout;
class QTimer;

namespace Talvex
{

/// What the host of a photo surface hands it besides the asset.
struct PhotoSurfaceInputs {
    PhotoZoomRequest zoom;
    bool magnifier = false;
    std::optional<LinkedViewportCommand> linkedCommand;
    bool linkingEnabled = false;
    bool primary = false;
    std::function<void(const LinkedViewportState &)> onInteraction;
    /// Absent: a double click fits the photo and the hint says so.
    std::function<void()> onDoubleClick;
    /// Every zoom report of the canvas: device-pixel percentage and fitted flag.
    std::function<void(double percentage, bool fitted)> onZoomChanged;
};

/// Texts of the photo surface.
namespace PhotoSurfaceText
{
inline const QString kDecoding = QStringLiteral("正在解码图像…");
inline const QString kUndecodable = QStringLiteral("系统无法解码此文件");
inline const QString kOffline = QStringLiteral("素材离线");
inline const QString kCheckStorage = QStringLiteral("请检查存储盘连接或RAW机型兼容性");
} // namespace PhotoSurfaceText

/// One photo filling its area: a quick preview sized to the area first, then, 80 ms later, the full decode, on the
/// interactive canvas with a status line over its bottom left corner; a busy indicator until an image shows; a
/// failure block when nothing decodes. Loading starts once the surface is shown and laid out, restarts for a new
/// asset id or after being hidden, and a result for an asset no longer shown is dropped.
class PhotoSurface : public QWidget
{
    Q_OBJECT

public:
    enum class Stage { Loading, QuickPreview, Full, PreviewOnly, Failed };

    explicit PhotoSurface(QWidget *parent = nullptr);
    ~PhotoSurface() override;

    /// A new asset id starts a new load; the same id only takes the new record (its issue text, say).
    void setAsset(const Asset &asset);
    const Asset &asset() const { return m_asset; }
    void setInputs(const PhotoSurfaceInputs &inputs);
    const PhotoSurfaceInputs &inputs() const { return m_inputs; }

    Stage stage() const;
    /// The two lines of the status line (empty while no image shows).
    QString statusText() const;
    /// The failure block's title and detail (meaningful in the failed stage).
    QString failureTitle() const;
    QString failureDetail() const;
    PhotoCanvas *canvas() const { return m_canvas; }
    const QImage &image() const { return m_image; }
    bool quickPreview() const { return m_quickPreview; }
    /// Keeps the status line this far above the bottom edge (a host's bar over the surface); 0 by default.
    void setStatusInset(int bottom);
    /// The longer side asked of the quick preview by the last load; 0 before any.
    int previewPixels() const { return m_previewPixels; }
    /// The longer side of a quick preview for a surface of this size: the longer side in device pixels; 0 for an
    /// empty area.
    static int previewPixelsFor(QSize area);

Q_SIGNALS:
    /// The stage or the status line changed.
    void displayChanged();

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void startLoadWhenReady();
    void startLoad();
    void cancelLoad();
    void previewArrived(const QImage &image);
    void fullArrived(const ImageLoader::FullDecode &result);
    void showImage(const QImage &image);
    void applyCanvasInputs();
    void updateDisplay();
    void placeStatus();

    Asset m_asset;
    PhotoSurfaceInputs m_inputs;
    QImage m_image;
    bool m_loading = true;
    double m_percentage = 0;
    bool m_fitted = true;
    bool m_quickPreview = false;
    bool m_detailUnavailable = false;
    bool m_previewCameBack = false;
    bool m_fileExists = true;
    bool m_loadPending = true;
    int m_previewPixels = 0;
    int m_statusInset = 0;
    quint64 m_generation = 0;
    ImageLoader::Request m_previewRequest;
    ImageLoader::Request m_fullRequest;
    QTimer *m_pause = nullptr;
    QStackedLayout *m_stack = nullptr;
    PhotoCanvas *m_canvas = nullptr;
    QWidget *m_busy = nullptr;
    QWidget *m_failure = nullptr;
    QLabel *m_failureTitle = nullptr;
    QLabel *m_failureDetail = nullptr;
    QLabel *m_status = nullptr;
};

} // namespace Talvex
