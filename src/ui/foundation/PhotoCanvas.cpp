/*
 * Shows one photo in a pannable, zoomable widget with an optional magnifier lens, and reports its
 * state to a host through callbacks. The host pushes everything in through applyInputs, which
 * resets the viewport when the asset or image changes, applies a zoom request once per id and
 * adopts linked viewport states from other canvases. User input (wheel, pinch, drag, double-click)
 * changes the viewport directly or through zoomBy, then ends in afterUserChange. Every report back
 * is queued on the event loop, not called inline. Painting draws the viewport's image frame, from
 * a cached averaged-down copy when the frame is under half the image size, then the lens over it.
 */
#include "foundation/PhotoCanvas.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <QAccessible>
#include <QAccessibleWidget>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QScreen>
#include <QWheelEvent>
#include <QWindow>

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{

namespace
{

// Wheel zoom is exponential: the delta times one of these factors, clamped to plus or minus
// kWheelLimit, is the exponent. One notch (angleDelta 120, delta 1) gives exp(0.16) ≈ 1.17; a
// pixel delta of 10 gives exp(0.12) ≈ 1.13; any larger step caps at exp(0.6) ≈ 1.82.
constexpr double kPreciseWheelFactor = 0.012;
constexpr double kNotchWheelFactor = 0.16;
constexpr double kWheelLimit = 0.6;
// Floor for a pinch step's factor, so a large negative gesture value cannot make it zero or
// negative.
constexpr double kMinimumPinchFactor = 0.1;
// Lens layout in widget pixels: the margin keeps the lens inside the widget, the gap is the
// horizontal space between pointer and lens edge, the lift raises the lens's bottom edge above the
// pointer, and the blur is the shadow ring's width.
constexpr double kLensMargin = 8;
constexpr double kLensGap = 22;
constexpr double kLensLift = 18;
constexpr double kShadowBlur = 12;
const QColor kCanvasBackground = QColor::fromRgbF(0.075f, 0.075f, 0.075f, 1.0f);

QFont labelFont()
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPixelSize(10);
    font.setWeight(QFont::Medium);
    return font;
}

// The canvas as assistive technology sees it: an image whose value is the zoom, position and magnifier state.
class CanvasAccessible : public QAccessibleWidget
{
public:
    explicit CanvasAccessible(PhotoCanvas *canvas)
        : QAccessibleWidget(canvas, QAccessible::Graphic)
    {
    }

    QString text(QAccessible::Text kind) const override
    {
        const auto *canvas = static_cast<const PhotoCanvas *>(widget());
        switch (kind) {
        case QAccessible::Name:
            return canvas->accessibilityLabel();
        case QAccessible::Value:
        case QAccessible::Description:
            return canvas->accessibilityValue();
        default:
            return QAccessibleWidget::text(kind);
        }
    }
};

// Answers only for PhotoCanvas objects; returning nullptr for anything else leaves those to Qt's
// other factories or defaults.
QAccessibleInterface *canvasAccessibleFactory(const QString &, QObject *object)
{
    if (auto *canvas = dynamic_cast<PhotoCanvas *>(object))
        return new CanvasAccessible(canvas);
    return nullptr;
}

void installAccessibility()
{
    // call_once keeps the factory from being installed again for each canvas created.
    static std::once_flag once;
    std::call_once(once, [] { QAccessible::installFactory(&canvasAccessibleFactory); });
}

} // namespace

PhotoCanvas::PhotoCanvas(QWidget *parent)
    : QWidget(parent)
{
    installAccessibility();
    setMouseTracking(true);
    setFocusPolicy(Qt::ClickFocus);
    // paintEvent fills its whole dirty rect with the background, so Qt need not erase it first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_AcceptTouchEvents, false);
    updateCursor();
    updateAccessibility();
}

// Device pixels per widget pixel: the window's ratio when it has a native handle, else the primary
// screen's, else 2.
double PhotoCanvas::backingScale() const
{
    if (const QWidget *top = window(); top && top->windowHandle())
        return top->windowHandle()->devicePixelRatio();
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        return screen->devicePixelRatio();
    return 2;
}

// Zoom as shown to the user, in percent; e.g. viewport scale 0.5 at backing scale 2 gives 100.
double PhotoCanvas::percentage() const { return m_viewport.scale() * backingScale() * 100; }

void PhotoCanvas::applyInputs(const PhotoCanvasInputs &inputs)
{
    // 1. Host actions and flags; whether linking is being switched on.
    m_detailReady = inputs.detailReady;
    m_onDoubleClick = inputs.onDoubleClick;
    m_onChange = inputs.onChange;
    m_onInteraction = inputs.onInteraction;
    // Computed before m_linkingEnabled is overwritten: true only on the call where linking goes
    // from off to on.
    const bool linkingSwitchedOn = inputs.linkingEnabled && !m_linkingEnabled;
    m_linkingEnabled = inputs.linkingEnabled;

    // 2. The state carried over when the same asset gets another image (a full decode replacing its preview).
    std::optional<LinkedViewportState> carried;
    bool imageChanged = true;
    if (inputs.assetID == m_assetID) {
        // A fitted view carries nothing; the new image then just follows the re-applied request.
        if (!m_viewport.isFitted())
            carried = m_viewport.linkedState(backingScale());
        // A null current image counts as changed; otherwise an equal cacheKey means the same image
        // and the reset is skipped.
        imageChanged = m_image.isNull() || m_image.cacheKey() != inputs.image.cacheKey();
    }

    // 3. Reset.
    if (imageChanged) {
        m_image = inputs.image;
        m_assetID = inputs.assetID;
        m_viewport = ImageViewport(QSizeF(m_image.size()), QSizeF(size()));
        // Clearing the last ids makes steps 4 and 6 apply the host's current request and command
        // again to the new image.
        m_lastRequest.reset();
        m_lastLinkedCommand.reset();
        m_pointer.reset();
        m_dragPoint.reset();
    }

    // 4. The zoom request, once per id.
    bool requestApplied = false;
    if (m_lastRequest != inputs.request.id) {
        m_lastRequest = inputs.request.id;
        // A percentage of 0 means fit; otherwise it becomes a viewport scale about the widget
        // centre, e.g. 200 at backing scale 2 gives scale 1.
        if (inputs.request.percentage != 0) {
            const double scale = backingScale();
            m_viewport.zoom(inputs.request.percentage / 100.0 / scale, QRectF(rect()).center(), scale);
        } else {
            m_viewport.fit();
        }
        notify();
        requestApplied = true;
    }

    // 5. The carried centre and percentage win over the re-applied request.
    if (imageChanged && carried) {
        m_viewport.applyLinkedState(*carried, backingScale());
        notify();
    }

    // 6 and 7. Linking.
    if (inputs.linkingEnabled) {
        if (inputs.linkedCommand && m_lastLinkedCommand != inputs.linkedCommand->id) {
            m_lastLinkedCommand = inputs.linkedCommand->id;
            // A command this canvas produced itself is only recorded, unless its image was just replaced.
            if (imageChanged || inputs.linkedCommand->sourceID != inputs.assetID) {
                m_viewport.applyLinkedState(inputs.linkedCommand->state, backingScale());
                notify();
            }
        }
        // Only the primary canvas publishes here: when linking comes on with no command to follow,
        // or when a new request zoomed it without an image change.
        if (inputs.primary) {
            if (linkingSwitchedOn && !inputs.linkedCommand)
                publishInteraction();
            else if (requestApplied && !imageChanged)
                publishInteraction();
        }
    }

    // 8. The magnifier switch changes the cursor.
    if (inputs.magnifier != m_magnifier) {
        m_magnifier = inputs.magnifier;
        updateCursor();
    }

    // 9 to 11.
    updateAccessibility();
    // A changed image reports once more after all steps, so the host also hears of it when steps 4
    // to 7 sent nothing.
    if (imageChanged)
        notify();
    update();
}

// The percentage and fitted flag are captured now and the callback is copied into the queued call,
// so the report holds this moment's values even if m_onChange is replaced before it runs.
void PhotoCanvas::notify()
{
    updateAccessibility();
    const double value = percentage();
    const bool fitted = m_viewport.isFitted();
    if (!m_onChange)
        return;
    QMetaObject::invokeMethod(
        this, [action = m_onChange, value, fitted] { action(value, fitted); }, Qt::QueuedConnection);
}

void PhotoCanvas::publishInteraction()
{
    if (!m_linkingEnabled)
        return;
    // Captured at call time with the current backing scale, so the queued report does not see
    // later changes.
    const LinkedViewportState state = m_viewport.linkedState(backingScale());
    if (!m_onInteraction)
        return;
    QMetaObject::invokeMethod(
        this, [action = m_onInteraction, state] { action(state); }, Qt::QueuedConnection);
}

// Shared tail of every user-driven viewport change: repaint, cursor, percentage report, then the
// linked state for other canvases.
void PhotoCanvas::afterUserChange()
{
    update();
    updateCursor();
    notify();
    publishInteraction();
}

void PhotoCanvas::zoomBy(double factor, QPointF anchor)
{
    m_viewport.zoom(m_viewport.scale() * factor, anchor, backingScale());
    // Moving the pointer to the anchor keeps a visible lens on the zoom point.
    m_pointer = anchor;
    afterUserChange();
}

void PhotoCanvas::updateCursor()
{
    if (m_dragPoint)
        setCursor(Qt::ClosedHandCursor);
    else
        setCursor(m_magnifier ? Qt::CrossCursor : Qt::OpenHandCursor);
}

void PhotoCanvas::updateAccessibility()
{
    setAccessibleName(accessibilityLabel());
    setAccessibleDescription(accessibilityValue());
}

QString PhotoCanvas::accessibilityLabel() const
{
    return m_onDoubleClick ? u"照片画布：滚轮缩放，左键拖动，双击全屏"_s : u"照片画布：滚轮缩放，左键拖动，双击适应"_s;
}

QString PhotoCanvas::accessibilityValue() const
{
    const auto whole = [](double value) { return QString::number(qint64(std::round(value))); };
    return u"缩放 "_s + whole(percentage()) + u"%，位置 "_s + whole(m_viewport.offset().x()) + u','
        + whole(m_viewport.offset().y()) + u"，放大镜"_s + (m_magnifier ? u"开启"_s : u"关闭"_s);
}

bool PhotoCanvas::event(QEvent *event)
{
    if (event->type() == QEvent::NativeGesture) {
        auto *gesture = static_cast<QNativeGestureEvent *>(event);
        if (gesture->gestureType() == Qt::ZoomNativeGesture) {
            // The gesture value is a relative change, so value + 1 is the factor; e.g. -0.95 gives
            // 0.05, raised to 0.1.
            if (hasImage())
                zoomBy(std::max(kMinimumPinchFactor, gesture->value() + 1), gesture->position());
            // Accepted even without an image, so the pinch does not travel to parent widgets.
            event->accept();
            return true;
        }
    }
    return QWidget::event(event);
}

void PhotoCanvas::wheelEvent(QWheelEvent *event)
{
    event->accept();
    // Trackpads report pixel deltas; wheels report only angle deltas, 120 per notch, turned here
    // into notches.
    const bool precise = !event->pixelDelta().isNull();
    const double delta = precise ? event->pixelDelta().y() : event->angleDelta().y() / 120.0;
    if (!hasImage() || delta == 0)
        return;
    const double exponent
        = std::clamp(delta * (precise ? kPreciseWheelFactor : kNotchWheelFactor), -kWheelLimit, kWheelLimit);
    zoomBy(std::exp(exponent), event->position());
}

void PhotoCanvas::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    setFocus(Qt::MouseFocusReason);
    m_pointer = event->position();
    // Start of a drag: moves pan from this point, and the lens stays hidden while it is set.
    m_dragPoint = event->position();
    updateCursor();
    update();
}

void PhotoCanvas::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mouseDoubleClickEvent(event);
        return;
    }
    setFocus(Qt::MouseFocusReason);
    m_pointer = event->position();
    m_dragPoint.reset();
    if (m_onDoubleClick) {
        // Queued like every other report: the host may replace this canvas in response.
        QMetaObject::invokeMethod(
            this, [action = m_onDoubleClick] { action(); }, Qt::QueuedConnection);
        updateCursor();
        return;
    }
    // Without a host action, double-click fits the image in place.
    m_viewport.fit();
    afterUserChange();
}

void PhotoCanvas::mouseMoveEvent(QMouseEvent *event)
{
    const QPointF location = event->position();
    if (!(event->buttons() & Qt::LeftButton)) {
        pointerMoved(location);
        return;
    }
    // Pans by the step since the last move, then moves the reference point, so each move pans only
    // its own delta; a move with no press point only records one.
    if (m_dragPoint)
        m_viewport.pan(location - *m_dragPoint);
    m_dragPoint = location;
    m_pointer = location;
    afterUserChange();
}

void PhotoCanvas::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    m_dragPoint.reset();
    updateCursor();
    update();
}

void PhotoCanvas::pointerMoved(QPointF position)
{
    const std::optional<QPointF> previous = m_pointer;
    m_pointer = position;
    if (!m_magnifier)
        return;
    // Only the lens moves: repaint where it was and where it is.
    QRect dirty = magnifierBounds(position);
    if (previous)
        dirty = dirty.united(magnifierBounds(*previous));
    update(dirty);
}

void PhotoCanvas::enterEvent(QEnterEvent *event)
{
    QWidget::enterEvent(event);
    pointerMoved(event->position());
}

void PhotoCanvas::leaveEvent(QEvent *event)
{
    QWidget::leaveEvent(event);
    // Clearing the pointer hides the lens; the whole widget is repainted since the lens may be
    // anywhere.
    m_pointer.reset();
    update();
}

void PhotoCanvas::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The viewport takes the new widget size; the percentage may have changed with it, so it is
    // reported.
    m_viewport.resize(QSizeF(size()));
    if (hasImage())
        notify();
    update();
}

void PhotoCanvas::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The window, and with it the backing scale, may be another now.
    if (hasImage())
        notify();
}

bool PhotoCanvas::magnifierVisible() const
{
    // The lens needs the switch on, the host's detail flag, no drag, a known pointer and an image,
    // and the pointer must lie over both the image frame and the widget.
    if (!m_magnifier || !m_detailReady || m_dragPoint || !m_pointer || !hasImage())
        return false;
    return m_viewport.imageFrame().contains(*m_pointer) && QRectF(rect()).contains(*m_pointer);
}

MagnifierGeometry PhotoCanvas::magnifierGeometry(QPointF pointer) const
{
    const double maxX = width();
    const double maxY = height();
    // Half the shorter side less 16, capped at 88 and raised to at least 25; the negated test also
    // catches NaN. E.g. a 300 by 200 widget gives 92, capped to 88.
    double radius = std::min((std::min(maxX, maxY) - 16) / 2, 88.0);
    if (!(radius >= 25))
        radius = 25;
    // Lens goes right of the pointer, flips left if it would cross the right margin, then is
    // clamped inside the margins. E.g. width 800, radius 88, pointer x 700: 810 + 88 exceeds 792,
    // so cx becomes 590.
    double cx = pointer.x() + radius + kLensGap;
    if (cx + radius > maxX - kLensMargin)
        cx = pointer.x() - radius - kLensGap;
    cx = std::max(cx, radius + kLensMargin);
    cx = std::min(cx, maxX - radius - kLensMargin);
    double cy = pointer.y() - radius - kLensLift;
    cy = std::max(cy, radius + kLensMargin);
    cy = std::min(cy, maxY - radius - kLensMargin);
    const double backing = backingScale();
    // Twice the view's scale, but never below 2 / backing, so the label never reads under 200%.
    // E.g. scale 0.25 at backing 2: max(0.5, 1) = 1, label 200%.
    const double scale = std::max(2 * m_viewport.scale(), 2 / backing);
    return { QPointF(cx, cy), radius, scale,
        QString::number(qint64(std::round(scale * backing * 100))) + u"% · 原图细节"_s };
}

QRect PhotoCanvas::magnifierBounds(QPointF pointer) const
{
    const MagnifierGeometry lens = magnifierGeometry(pointer);
    // Covers the lens, its shadow ring and 2 more pixels for the outline pen and antialiasing, so
    // partial repaints in pointerMoved erase the whole old lens.
    const double reach = lens.radius + kShadowBlur + 2;
    return QRectF(lens.centre - QPointF(reach, reach), QSizeF(2 * reach, 2 * reach)).toAlignedRect();
}

void PhotoCanvas::paintEvent(QPaintEvent *event)
{
    QPainter painter(this);
    painter.setClipRect(event->rect());
    painter.fillRect(event->rect(), kCanvasBackground);
    if (!hasImage())
        return;
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF frame = m_viewport.imageFrame();
    // The frame's size in device pixels decides whether the image or its reduced copy is drawn.
    painter.drawImage(frame, imageFor((frame.size() * backingScale()).toSize()));
    if (magnifierVisible())
        drawMagnifier(painter, *m_pointer);
}

const QImage &PhotoCanvas::imageFor(QSize devicePixels)
{
    // The smooth transform samples 2 x 2 pixels of the image per pixel of the screen: a photo drawn at less than
    // half its size (a full decode fitted to the window) breaks thin lines into dots and makes its noise sparkle.
    // Such a reduction is drawn from a copy averaged down to the frame's device pixels, made once per image and
    // frame size; the magnifier and larger zooms draw the image itself.
    if (devicePixels.isEmpty() || devicePixels.width() * 2 > m_image.width()
        || devicePixels.height() * 2 > m_image.height())
        return m_image;
    // Rebuilt only when the image or the needed size changes; e.g. a 6000 by 4000 image in a 1000
    // by 667 device-pixel frame is reduced, since 2000 is at most 6000.
    if (m_reducedFrom != m_image.cacheKey() || m_reduced.size() != devicePixels) {
        m_reduced = m_image.scaled(devicePixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        m_reducedFrom = m_image.cacheKey();
    }
    return m_reduced;
}

void PhotoCanvas::drawMagnifier(QPainter &painter, QPointF pointer) const
{
    const MagnifierGeometry lens = magnifierGeometry(pointer);
    const QPointF centre = lens.centre;
    const double r = lens.radius;
    const QRectF circle(centre - QPointF(r, r), QSizeF(2 * r, 2 * r));
    // The target is the whole image scaled by the lens factor and shifted so the pointer's image
    // point lands on the lens centre.
    const QPointF imagePoint = m_viewport.imagePoint(pointer);
    const double scale = lens.scale;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);

    // Shadow: a soft ring fading out over the blur radius, then the lens's black disc.
    QRadialGradient shadow(centre, r + kShadowBlur);
    shadow.setColorAt(0, QColor::fromRgbF(0, 0, 0, 0.65f));
    // Solid up to the lens edge, then fading to transparent over the blur width.
    shadow.setColorAt(r / (r + kShadowBlur), QColor::fromRgbF(0, 0, 0, 0.65f));
    shadow.setColorAt(1, QColor::fromRgbF(0, 0, 0, 0));
    painter.setPen(Qt::NoPen);
    painter.setBrush(shadow);
    painter.drawEllipse(centre, r + kShadowBlur, r + kShadowBlur);
    painter.setBrush(Qt::black);
    painter.drawEllipse(circle);

    // Content: the image point under the pointer at the lens centre.
    painter.save();
    QPainterPath clip;
    clip.addEllipse(circle);
    painter.setClipPath(clip, Qt::IntersectClip);
    const QRectF target(centre.x() - imagePoint.x() * scale, centre.y() - imagePoint.y() * scale,
        m_image.width() * scale, m_image.height() * scale);
    painter.drawImage(target, m_image);
    painter.restore();

    const QColor white = QColor::fromRgbF(1, 1, 1, 0.9f);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(white, 2));
    painter.drawEllipse(circle);
    painter.setPen(QPen(white, 0.8));
    painter.drawLine(QPointF(centre.x() - 7, centre.y()), QPointF(centre.x() + 7, centre.y()));
    painter.drawLine(QPointF(centre.x(), centre.y() - 7), QPointF(centre.x(), centre.y() + 7));

    const QFont font = labelFont();
    const double textWidth = QFontMetricsF(font).horizontalAdvance(lens.label);
    // The label plate sits inside the lens bottom: 20 high, its top 28 above the lens edge, with 6
    // of padding each side of the text.
    const QRectF plate(centre.x() - textWidth / 2 - 6, centre.y() + r - 28, textWidth + 12, 20);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromRgbF(0, 0, 0, 0.8f));
    painter.drawRoundedRect(plate, 4, 4);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(QRectF(plate.left() + 6, plate.top() + 3, textWidth + 1, 14),
        Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, lens.label);
    painter.restore();
}

} // namespace Talvex
