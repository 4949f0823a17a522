/*
 * Keeps one image's zoom and pan in a view as a scale (points per image unit) and an offset of the
 * image centre from the view centre, from which imageFrame derives the drawn rectangle. Zoom, pan
 * and a non-fitted resize end in keepInView, which clamps the offset so part of the image stays on
 * screen. linkedState turns the geometry into image fractions and a device-pixel percentage that
 * another viewport adopts through applyLinkedState; the JSON functions carry that state.
 */
#include "ImageViewport.h"

#include <algorithm>
#include <cmath>

#include "JsonCodec.h"

namespace Talvex
{

namespace
{

constexpr double kFitMargin = 24;
constexpr double kMinimumScale = 0.000001;
constexpr double kVisibleEdge = 32;
constexpr double kMaximumPixelPercentage = 100000;

bool isFinite(QPointF point) { return std::isfinite(point.x()) && std::isfinite(point.y()); }
bool isFinite(QSizeF size) { return std::isfinite(size.width()) && std::isfinite(size.height()); }

// How far the offset may go along one axis so that 32 points of the image (or all of it) stay visible.
double offsetLimit(double viewLength, double drawnLength)
{
    // Half the view plus half the drawn image, less 32. Example: view 800 and drawn 200 give 468;
    // at offset 468 the image's left edge sits at 400 + 468 - 100 = 768, 32 points inside the
    // right edge.
    return std::max((viewLength + drawnLength) * 0.5 - kVisibleEdge, 0.0);
}

} // namespace

bool LinkedViewportState::valid() const
{
    const auto unit = [](double value) { return std::isfinite(value) && value >= 0 && value <= 1; };
    return unit(x) && unit(y) && std::isfinite(pixelPercentage) && pixelPercentage > 0
        && pixelPercentage <= kMaximumPixelPercentage;
}

ImageViewport::ImageViewport(QSizeF imageSize, QSizeF viewSize)
    : m_imageSize(imageSize)
    , m_viewSize(viewSize)
{
    fit();
}

double ImageViewport::fitScale() const
{
    // The max with 1 keeps empty or negative sizes from dividing by zero. Example: view 1024×768
    // and image 4000×3000 give 1000/4000 = 0.25 and 744/3000 = 0.248, so 0.248 wins.
    const double horizontal = std::max(m_viewSize.width() - kFitMargin, 1.0) / std::max(m_imageSize.width(), 1.0);
    const double vertical = std::max(m_viewSize.height() - kFitMargin, 1.0) / std::max(m_imageSize.height(), 1.0);
    return std::max(std::min(horizontal, vertical), kMinimumScale);
}

QRectF ImageViewport::imageFrame() const
{
    const double width = m_imageSize.width() * m_scale;
    const double height = m_imageSize.height() * m_scale;
    return QRectF(m_offset.x() + (m_viewSize.width() - width) * 0.5,
        m_offset.y() + (m_viewSize.height() - height) * 0.5, width, height);
}

double ImageViewport::devicePixelScale(double backingScale)
{
    // A window without a known factor reports nothing sensible; one pixel per point is the safe reading.
    if (!std::isfinite(backingScale))
        return 1;
    // A backing scale of 2 gives 0.5 points per image unit; factors below 1, negatives included,
    // count as 1.
    return 1 / std::max(backingScale, 1.0);
}

void ImageViewport::fit()
{
    m_scale = fitScale();
    m_offset = QPointF(0, 0);
    m_isFitted = true;
}

QPointF ImageViewport::imagePoint(QPointF viewPoint) const
{
    const QRectF frame = imageFrame();
    // The inverse of imageFrame: take off the frame's top-left corner, then divide by the scale.
    return QPointF((viewPoint.x() - frame.left()) / m_scale, (viewPoint.y() - frame.top()) / m_scale);
}

void ImageViewport::zoom(double scale, QPointF anchor, double backingScale)
{
    if (!std::isfinite(scale) || scale <= 0 || !isFinite(anchor))
        return;
    const QPointF point = imagePoint(anchor);
    const double pixel = devicePixelScale(backingScale);
    const double fitted = fitScale();
    // Example: backing 2 and fitted 0.248 give pixel 0.5, so the scale is clamped between 0.0248
    // and max(0.248, 8) = 8.
    const double lower = 0.1 * std::min(pixel, fitted);
    const double upper = std::max(fitted, 16 * pixel);
    const double clamped = std::min(std::max(scale, lower), upper);
    m_scale = clamped;
    // Solved from imageFrame so that `point` lands back under `anchor` at the new scale;
    // keepInView may still move it.
    m_offset = QPointF(anchor.x() - (m_viewSize.width() - m_imageSize.width() * clamped) * 0.5 - point.x() * clamped,
        anchor.y() - (m_viewSize.height() - m_imageSize.height() * clamped) * 0.5 - point.y() * clamped);
    m_isFitted = false;
    keepInView();
}

void ImageViewport::pan(QPointF delta)
{
    if (!isFinite(delta))
        return;
    m_offset += delta;
    m_isFitted = false;
    keepInView();
}

void ImageViewport::resize(QSizeF viewSize)
{
    if (!isFinite(viewSize))
        return;
    m_viewSize = viewSize;
    if (m_isFitted)
        fit();
    else
        keepInView();
}

LinkedViewportState ImageViewport::linkedState(double backingScale) const
{
    const QRectF frame = imageFrame();
    const double centreX = (m_viewSize.width() * 0.5 - frame.left()) / m_scale;
    const double centreY = (m_viewSize.height() * 0.5 - frame.top()) / m_scale;
    const auto fraction = [](double coordinate, double length) {
        // An image shorter than one unit keeps the raw coordinate; the negated test also sends NaN
        // to 0.
        const double value = length >= 1 ? coordinate / length : coordinate;
        if (!(value > 0))
            return 0.0;
        return value > 1 ? 1.0 : value;
    };
    return LinkedViewportState {
        .x = fraction(centreX, m_imageSize.width()),
        .y = fraction(centreY, m_imageSize.height()),
        .pixelPercentage = m_scale / devicePixelScale(backingScale) * 100,
        .fitted = m_isFitted,
    };
}

void ImageViewport::applyLinkedState(const LinkedViewportState &state, double backingScale)
{
    if (!state.valid())
        return;
    if (state.fitted) {
        fit();
        return;
    }
    // Zoom is used only for its clamping; the offset is then replaced so the state's point sits at
    // the view centre. Example: x 0.25, width 4000, scale 0.5 give an offset of 500.
    zoom(state.pixelPercentage / 100 * devicePixelScale(backingScale),
        QPointF(m_viewSize.width() * 0.5, m_viewSize.height() * 0.5), backingScale);
    m_offset
        = QPointF((0.5 - state.x) * m_imageSize.width() * m_scale, (0.5 - state.y) * m_imageSize.height() * m_scale);
    keepInView();
}

void ImageViewport::keepInView()
{
    const double limitX = offsetLimit(m_viewSize.width(), m_imageSize.width() * m_scale);
    const double limitY = offsetLimit(m_viewSize.height(), m_imageSize.height() * m_scale);
    m_offset = QPointF(std::clamp(m_offset.x(), -limitX, limitX), std::clamp(m_offset.y(), -limitY, limitY));
}

nlohmann::json toJson(const LinkedViewportState &value)
{
    return nlohmann::json {
        { "x", value.x },
        { "y", value.y },
        { "pixelPercentage", value.pixelPercentage },
        { "fitted", value.fitted },
    };
}

// The result can be invalid; applyLinkedState then ignores it.
LinkedViewportState linkedViewportStateFromJson(const nlohmann::json &json)
{
    return LinkedViewportState {
        .x = Json::requiredNumber(json, "x"),
        .y = Json::requiredNumber(json, "y"),
        .pixelPercentage = Json::requiredNumber(json, "pixelPercentage"),
        .fitted = Json::requiredBool(json, "fitted"),
    };
}

} // namespace Talvex
