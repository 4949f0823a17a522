#pragma once

#include <functional>
#include <optional>

#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QUuid>
#include <QWidget>

#include "ImageViewport.h"

namespace Talvex
{

/// A one-shot zoom order for a canvas: each id is applied once. `percentage` is in device pixels per image pixel
/// (100: one image pixel on one device pixel); 0 fits the image to the view.
struct PhotoZoomRequest {
    QUuid id = QUuid::createUuid();
    int percentage = 0;

    friend bool operator==(const PhotoZoomRequest &, const PhotoZoomRequest &) = default;
};

/// A viewport pushed into linked canvases; applied once per id and ignored by the canvas of `sourceID` (the
/// asset id of the canvas it came from, or a marker such as "restored").
struct LinkedViewportCommand {
    QUuid id = QUuid::createUuid();
    QString sourceID;
    LinkedViewportState state;

    friend bool operator==(const LinkedViewportCommand &, const LinkedViewportCommand &) = default;
};

/// Everything a host hands a canvas at once; `PhotoCanvas::applyInputs` takes it whole.
struct PhotoCanvasInputs {
    QImage image;
    QString assetID;
    PhotoZoomRequest request;
    bool magnifier = false;
    std::optional<LinkedViewportCommand> linkedCommand;
    bool linkingEnabled = false;
    /// Publishes its viewport when linking is switched on and after a zoom request.
    bool primary = false;
    /// The image is the full decode: only then is the magnifier drawn.
    bool detailReady = true;
    std::function<void(const LinkedViewportState &)> onInteraction;
    std::function<void()> onDoubleClick;
    std::function<void(double percentage, bool fitted)> onChange;
};

/// Where the magnifier's lens sits for a pointer, and what it shows.
struct MagnifierGeometry {
    QPointF centre;
    double radius = 0;
    /// View points per image pixel inside the lens.
    double scale = 0;
    /// "<percentage>% · 原图细节".
    QString label;
};

/// The photo canvas: one decoded image that the user zooms with the wheel or a pinch (about the pointer), pans by
/// dragging, fits with a double click and inspects through a magnifier that follows the pointer. Reports to the
/// host (`onChange`, `onInteraction`, `onDoubleClick`) are queued and run after the event or update that caused
/// them.
class PhotoCanvas : public QWidget
{
public:
    explicit PhotoCanvas(QWidget *parent = nullptr);

    /// Applies the host's inputs: resets the canvas for a new asset or a different image (compared by
    /// `QImage::cacheKey()`), applies a new zoom request and a new linked command once each, keeps the centre and
    /// percentage when a full decode replaces the preview of the same asset, and publishes the viewport as
    /// linking asks.
    void applyInputs(const PhotoCanvasInputs &inputs);

    /// The backing scale: the window's device pixel ratio, else the primary screen's, else 2.
    double backingScale() const;
    /// The current zoom in device pixels per image pixel, times 100.
    double percentage() const;

    bool hasImage() const { return !m_image.isNull(); }
    const QImage &image() const { return m_image; }
    const QString &assetID() const { return m_assetID; }
    const ImageViewport &viewport() const { return m_viewport; }
    std::optional<QPointF> pointer() const { return m_pointer; }
    std::optional<QPointF> dragPoint() const { return m_dragPoint; }
    bool magnifier() const { return m_magnifier; }
    bool linkingEnabled() const { return m_linkingEnabled; }

    /// Whether the magnifier is drawn now: on, over a full decode, outside a drag, with the pointer over the image.
    bool magnifierVisible() const;
    MagnifierGeometry magnifierGeometry(QPointF pointer) const;
    /// The rectangle the lens, its shadow and its label cover for a pointer.
    QRect magnifierBounds(QPointF pointer) const;
    /// "缩放 <percentage>%，位置 <x>,<y>，放大镜开启" (or "关闭"); the numbers rounded half away from zero.
    QString accessibilityValue() const;
    /// "照片画布：滚轮缩放，左键拖动，双击全屏" with a double-click action, else "…双击适应".
    QString accessibilityLabel() const;

protected:
    bool event(QEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void zoomBy(double factor, QPointF anchor);
    void afterUserChange();
    void notify();
    void publishInteraction();
    void updateCursor();
    void updateAccessibility();
    void pointerMoved(QPointF position);
    void drawMagnifier(QPainter &painter, QPointF pointer) const;
    const QImage &imageFor(QSize devicePixels);

    QImage m_image;
    // The image averaged down to the device pixels of its frame, while it is drawn at less than half its size.
    QImage m_reduced;
    qint64 m_reducedFrom = 0;
    QString m_assetID;
    std::optional<QUuid> m_lastRequest;
    ImageViewport m_viewport { QSizeF(1, 1), QSizeF(0, 0) };
    std::optional<QPointF> m_pointer;
    std::optional<QPointF> m_dragPoint;
    bool m_magnifier = false;
    bool m_detailReady = true;
    std::function<void()> m_onDoubleClick;
    std::function<void(double, bool)> m_onChange;
    std::function<void(const LinkedViewportState &)> m_onInteraction;
    std::optional<QUuid> m_lastLinkedCommand;
    bool m_linkingEnabled = false;
};

} // namespace Talvex
