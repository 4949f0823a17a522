#pragma once

#include <QPointF>
#include <QRectF>
#include <QSizeF>

#include <nlohmann/json_fwd.hpp>

namespace Talvex
{

/// The portable zoom state of a viewport: the image point at the view centre (as fractions of the image),
/// the zoom as a percentage of one image unit per device pixel, and whether the image is fitted.
struct LinkedViewportState {
    double x = 0.5;
    double y = 0.5;
    double pixelPercentage = 100;
    bool fitted = true;

    /// x and y finite and within 0…1, pixelPercentage finite, above 0 and at most 100000.
    bool valid() const;

    friend bool operator==(const LinkedViewportState &, const LinkedViewportState &) = default;
};

/// The zoom and pan geometry of one image in one view. Zoom, pan, resize and linked states leave the viewport
/// unchanged when handed a non-finite or out-of-range request; the sizes given to the constructor and to
/// setImageSize are taken as they are and must be finite.
class ImageViewport
{
public:
    /// Sets both sizes and fits the image.
    ImageViewport(QSizeF imageSize, QSizeF viewSize);

    QSizeF imageSize() const { return m_imageSize; }
    /// Changes the image's size only; the caller refits or resizes when it wants the geometry to follow.
    void setImageSize(QSizeF size) { m_imageSize = size; }
    QSizeF viewSize() const { return m_viewSize; }
    /// View points per image unit.
    double scale() const { return m_scale; }
    /// Displacement of the image centre from the view centre, in points.
    QPointF offset() const { return m_offset; }
    bool isFitted() const { return m_isFitted; }

    /// The scale that fits the image inside the view with a 12-point margin; never below 0.000001.
    double fitScale() const;
    /// Where the image is drawn, in view coordinates.
    QRectF imageFrame() const;

    /// Scale 1 / max(b, 1): one image unit per device pixel. A non-finite backing scale counts as 1.
    static double devicePixelScale(double backingScale);

    void fit();
    /// The image point under a view point.
    QPointF imagePoint(QPointF viewPoint) const;
    /// Zooms keeping the image point under `anchor` fixed, clamped between a tenth of the smaller of the
    /// fitted and one-to-one scales and the larger of the fitted and 16 device pixels per unit. Does nothing
    /// for a scale that is not finite and above 0, or a non-finite anchor.
    void zoom(double scale, QPointF anchor, double backingScale);
    /// Moves the image; does nothing for a non-finite displacement.
    void pan(QPointF delta);
    /// A fitted image is fitted again; otherwise scale and offset stay (kept in view). Does nothing for a
    /// non-finite size.
    void resize(QSizeF viewSize);

    LinkedViewportState linkedState(double backingScale) const;
    /// Adopts a state taken from another viewport; an invalid state changes nothing.
    void applyLinkedState(const LinkedViewportState &state, double backingScale);

    friend bool operator==(const ImageViewport &, const ImageViewport &) = default;

private:
    void keepInView();

    QSizeF m_imageSize;
    QSizeF m_viewSize;
    double m_scale = 1;
    QPointF m_offset;
    bool m_isFitted = true;
};

nlohmann::json toJson(const LinkedViewportState &value);
/// Requires "x", "y", "pixelPercentage" (numbers) and "fitted" (Boolean); does not check validity.
LinkedViewportState linkedViewportStateFromJson(const nlohmann::json &json);

} // namespace Talvex
