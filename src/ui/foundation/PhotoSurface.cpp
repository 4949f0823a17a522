// The photo surface, with its busy indicator, status line and failure block.
#include "foundation/PhotoSurface.h"

#include <algorithm>
#include <cmath>

#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>

#include "foundation/SurfaceStyle.h"
#include "foundation/Theme.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{

using namespace SurfaceStyle;

namespace
{

const QColor kSurfaceBackground = QColor::fromRgbF(0.075f, 0.075f, 0.075f, 1.0f);
// Milliseconds the single-shot pause waits after a quick preview, or a failed one, before the full
// decode is requested.
constexpr int kFullDecodePause = 80;

// Plain white with alpha set from `opacity`, taken in the range 0 to 1.
QColor whiteAt(double opacity)
{
    QColor colour(Qt::white);
    colour.setAlphaF(float(opacity));
    return colour;
}

// A turning ring with a caption under it, white on the dark surface.
class BusyIndicator : public QWidget
{
public:
    // Each 40 ms tick turns the arc by 30°, one full turn every 12 ticks (480 ms). Only the ring's
    // rectangle plus 2 px is repainted, so the caption is not redrawn on every tick.
    BusyIndicator(const QString &caption, QWidget *parent)
        : QWidget(parent)
        , m_caption(caption)
        , m_timer(new QTimer(this))
    {
        m_timer->setInterval(40);
        connect(m_timer, &QTimer::timeout, this, [this] {
            m_angle = (m_angle + 30) % 360;
            update(spinnerRect().toAlignedRect().adjusted(-2, -2, 2, 2));
        });
        setAccessibleName(caption);
    }

protected:
    // The ring turns only while shown. The stacked layout hides the busy page when the canvas or
    // failure page comes up, and that stops the timer.
    void showEvent(QShowEvent *event) override
    {
        QWidget::showEvent(event);
        m_timer->start();
    }
    void hideEvent(QHideEvent *event) override
    {
        QWidget::hideEvent(event);
        m_timer->stop();
    }
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF ring = spinnerRect();
        painter.setPen(QPen(whiteAt(0.25), 2.5));
        painter.drawEllipse(ring);
        painter.setPen(QPen(Qt::white, 2.5, Qt::SolidLine, Qt::RoundCap));
        // Qt arc angles are in sixteenths of a degree and run counter-clockwise, so the negated
        // start makes the 100° arc travel clockwise as `m_angle` grows.
        painter.drawArc(ring, -m_angle * 16, 100 * 16);
        painter.setFont(systemFont(12));
        painter.setPen(whiteAt(0.7));
        painter.drawText(QRectF(0, ring.bottom() + 10, width(), 20), Qt::AlignHCenter | Qt::AlignTop, m_caption);
    }

private:
    QRectF spinnerRect() const
    {
        constexpr qreal kSide = 22;
        // A 22 px ring centred across, with its bottom 4 px above the middle. For a height of 200,
        // the ring spans 74 to 96 and the caption sits in 106 to 126.
        return QRectF(width() / 2.0 - kSide / 2, height() / 2.0 - kSide - 4, kSide, kSide);
    }

    QString m_caption;
    QTimer *m_timer;
    int m_angle = 0;
};

// The text of the status line; the caption drawn on a black plate at 50 %.
class StatusPlate : public QLabel
{
public:
    explicit StatusPlate(QWidget *parent)
        : QLabel(parent)
    {
        // Plain text, so issue texts and numbers are never read as markup.
        setTextFormat(Qt::PlainText);
        setFont(monospaced(9));
        setContentsMargins(7, 7, 7, 7);
        // Wheel, drag and double-click events pass through the plate to the canvas below it.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        QPalette colours = palette();
        colours.setColor(QPalette::WindowText, whiteAt(0.7));
        setPalette(colours);
    }

protected:
    void paintEvent(QPaintEvent *event) override
    {
        {
            QPainter painter(this);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(Qt::NoPen);
            painter.setBrush(QColor(0, 0, 0, 128));
            painter.drawRoundedRect(QRectF(rect()), 4, 4);
        }
        QLabel::paintEvent(event);
    }
};

class FailureSymbol : public QWidget
{
public:
    explicit FailureSymbol(QWidget *parent)
        : QWidget(parent)
    {
        setFixedSize(40, 40);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        Theme::drawSymbol(painter, QRectF(rect()), u"photo.badge.exclamationmark"_s, whiteAt(0.65));
    }
};

} // namespace

// ---- PhotoSurface ----------------------------------------------------------------------------------------------

PhotoSurface::PhotoSurface(QWidget *parent)
    : QWidget(parent)
    , m_pause(new QTimer(this))
    , m_stack(new QStackedLayout(this))
    , m_canvas(new PhotoCanvas)
    , m_busy(new BusyIndicator(PhotoSurfaceText::kDecoding, nullptr))
    , m_failure(new QWidget)
    , m_failureTitle(new QLabel)
    , m_failureDetail(new QLabel)
    , m_status(new StatusPlate(this))
{
    // The window colour fills the surface behind every page, so the dark shows while the busy or
    // failure page is up.
    setAutoFillBackground(true);
    QPalette colours = palette();
    colours.setColor(QPalette::Window, kSurfaceBackground);
    setPalette(colours);
    setMinimumSize(10, 10);

    m_pause->setSingleShot(true);
    m_pause->setInterval(kFullDecodePause);

    auto *failureLayout = new QVBoxLayout(m_failure);
    failureLayout->setContentsMargins(25, 25, 25, 25);
    failureLayout->setSpacing(12);
    failureLayout->addStretch(1);
    auto *symbolRow = new QHBoxLayout;
    symbolRow->addStretch(1);
    symbolRow->addWidget(new FailureSymbol(m_failure));
    symbolRow->addStretch(1);
    failureLayout->addLayout(symbolRow);
    // Both failure labels share plain text, centring, wrapping for long issue texts and the dim
    // white; only their fonts differ.
    for (QLabel *label : { m_failureTitle, m_failureDetail }) {
        label->setTextFormat(Qt::PlainText);
        label->setAlignment(Qt::AlignHCenter);
        label->setWordWrap(true);
        QPalette text = label->palette();
        text.setColor(QPalette::WindowText, whiteAt(0.65));
        label->setPalette(text);
        failureLayout->addWidget(label);
    }
    m_failureTitle->setFont(systemFont(13));
    m_failureDetail->setFont(systemFont(11));
    failureLayout->addStretch(1);

    m_stack->addWidget(m_canvas);
    m_stack->addWidget(m_busy);
    m_stack->addWidget(m_failure);
    // `m_loading` starts true with no image, so the busy page is the first one shown.
    m_stack->setCurrentWidget(m_busy);
    // The plate is a direct child of the surface rather than a stack page, so it floats over
    // whichever page shows. It stays hidden until `statusText` has something.
    m_status->hide();

    connect(m_pause, &QTimer::timeout, this, [this] {
        // The pause is over for the current load (a new asset stops the timer): the full decode follows.
        const quint64 load = m_generation;
        // The request is kept so `cancelLoad` can cancel it. The callback compares the generation
        // captured at the timeout, so a decode finishing after a cancel or a newer load is
        // dropped.
        m_fullRequest = ImageLoader::loadFullAsync(m_asset.path, this, [this, load](const ImageLoader::FullDecode &r) {
            if (load == m_generation)
                fullArrived(r);
        });
    });
}

// Stops the pause and cancels both outstanding requests before the members go.
PhotoSurface::~PhotoSurface() { cancelLoad(); }

void PhotoSurface::setAsset(const Asset &asset)
{
    // A change of id or of path counts as a new asset. Otherwise only the record is replaced and
    // the display refreshed, which can pick up a new issue text for the failure block.
    const bool newAsset = asset.id != m_asset.id || asset.path != m_asset.path;
    m_asset = asset;
    if (!newAsset) {
        updateDisplay();
        return;
    }
    // The image is cleared and loading set at once, so the busy page replaces the old photo even
    // before the load can start.
    cancelLoad();
    m_image = QImage();
    m_loading = true;
    m_quickPreview = false;
    m_detailUnavailable = false;
    m_loadPending = true;
    updateDisplay();
    startLoadWhenReady();
}

void PhotoSurface::setInputs(const PhotoSurfaceInputs &inputs)
{
    // Hosts hand the inputs again on every change of theirs; the canvas is touched only when a value differs.
    const bool same = inputs.zoom == m_inputs.zoom && inputs.magnifier == m_inputs.magnifier
        && inputs.linkedCommand == m_inputs.linkedCommand && inputs.linkingEnabled == m_inputs.linkingEnabled
        && inputs.primary == m_inputs.primary && bool(inputs.onDoubleClick) == bool(m_inputs.onDoubleClick)
        && bool(inputs.onZoomChanged) == bool(m_inputs.onZoomChanged)
        && bool(inputs.onInteraction) == bool(m_inputs.onInteraction);
    m_inputs = inputs;
    if (same)
        return;
    applyCanvasInputs();
    updateDisplay();
}

PhotoSurface::Stage PhotoSurface::stage() const
{
    // No image: still loading, or Failed. A preview becomes PreviewOnly once the full decode has
    // failed after the preview came back.
    if (m_image.isNull())
        return m_loading ? Stage::Loading : Stage::Failed;
    if (!m_quickPreview)
        return Stage::Full;
    return m_detailUnavailable ? Stage::PreviewOnly : Stage::QuickPreview;
}

QString PhotoSurface::statusText() const
{
    if (m_image.isNull())
        return {};
    QString text;
    if (m_quickPreview && m_detailUnavailable)
        text = u"仅快速预览 · 原图暂不可解码"_s;
    else if (m_quickPreview)
        text = u"快速预览 · 原图解码中"_s;
    else
        text = u"完整解码图像"_s;
    // For example: "快速预览 · 原图解码中 6000 × 4000 · 适应 · 38%", with 37.5 % rounded half away from zero,
    // then the hint line.
    text += u' ' + QString::number(m_image.width()) + u" × "_s + QString::number(m_image.height());
    text += u" · "_s;
    if (m_fitted)
        text += u"适应 · "_s;
    text += QString::number(std::lround(m_percentage)) + u'%';
    text += u"\n滚轮缩放 · 左键拖动 · "_s;
    text += m_inputs.onDoubleClick ? u"双击全屏"_s : u"双击适应"_s;
    if (m_inputs.magnifier) {
        if (m_quickPreview && m_detailUnavailable)
            text += u" · 放大镜不可用（仅预览）"_s;
        else if (m_quickPreview)
            text += u" · 原图放大镜准备中"_s;
        else
            text += u" · 放大镜已开启"_s;
    }
    return text;
}

QString PhotoSurface::failureTitle() const
{
    // `m_fileExists` comes from the last failed full decode: a file that is present but
    // undecodable gets one title, a missing file the offline title.
    return m_fileExists ? PhotoSurfaceText::kUndecodable : PhotoSurfaceText::kOffline;
}

QString PhotoSurface::failureDetail() const
{
    if (m_asset.issue && !m_asset.issue->isEmpty())
        return *m_asset.issue;
    return PhotoSurfaceText::kCheckStorage;
}

void PhotoSurface::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    startLoadWhenReady();
}

void PhotoSurface::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // Hidden, the surface wants nothing: the next showing loads again (from the caches when it can).
    if (!event->spontaneous() && !m_loadPending) {
        cancelLoad();
        m_loadPending = true;
    }
}

void PhotoSurface::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The plate is re-placed for the new height, and a surface that was 1 px or less may now be
    // big enough to load.
    placeStatus();
    startLoadWhenReady();
}

void PhotoSurface::startLoadWhenReady()
{
    // The quick preview is sized to the area, so it waits until the surface is shown and laid out.
    if (!m_loadPending || m_asset.id.isEmpty() || !isVisible() || width() <= 1 || height() <= 1)
        return;
    m_loadPending = false;
    startLoad();
}

void PhotoSurface::startLoad()
{
    cancelLoad();
    // `cancelLoad` has already bumped the generation; this further increment is the value the
    // preview callback captures.
    const quint64 load = ++m_generation;
    m_image = QImage();
    m_loading = true;
    m_quickPreview = false;
    m_detailUnavailable = false;
    m_previewCameBack = false;
    m_fileExists = true;
    // For example, a 1200 × 800 area at screen scale 2 asks for a preview with a 2400 px longer
    // side.
    m_previewPixels = previewPixelsFor(size());
    // A cached full decode skips the preview and the pause entirely and goes straight to the Full
    // stage.
    if (std::optional<QImage> cached = ImageLoader::cachedFull(m_asset.path)) {
        m_loading = false;
        showImage(*cached);
        return;
    }
    // A preview already decoded (a prefetched neighbour) shows at once, without a trip through the pool.
    if (std::optional<QImage> cached = ImageLoader::cachedPreview(m_asset.path)) {
        // `previewArrived` starts the pause, so the full decode still follows a cached preview.
        previewArrived(*cached);
        return;
    }
    updateDisplay();
    m_previewRequest
        = ImageLoader::loadPreviewAsync(m_asset.path, m_previewPixels, this, [this, load](const QImage &i) {
              if (load == m_generation)
                  previewArrived(i);
          });
}

int PhotoSurface::previewPixelsFor(QSize area)
{
    if (area.isEmpty())
        return 0;
    // The longer side times `screenScale()`, truncated to int.
    return int(std::max(area.width(), area.height()) * screenScale());
}

void PhotoSurface::cancelLoad()
{
    // Bumping the generation makes every callback still in flight, which holds an older value, a
    // no-op.
    ++m_generation;
    m_pause->stop();
    for (ImageLoader::Request *request : { &m_previewRequest, &m_fullRequest }) {
        if (*request)
            (*request)->cancel();
        request->reset();
    }
}

void PhotoSurface::previewArrived(const QImage &image)
{
    // A null preview leaves the busy page up but still starts the pause, so the full decode is
    // attempted anyway.
    m_previewRequest.reset();
    if (!image.isNull()) {
        m_previewCameBack = true;
        m_quickPreview = true;
        m_loading = false;
        showImage(image);
    }
    m_pause->start();
}

void PhotoSurface::fullArrived(const ImageLoader::FullDecode &result)
{
    m_fullRequest.reset();
    // A full decode clears the quick-preview flag, so the canvas gets `detailReady` and the
    // magnifier can draw.
    if (!result.image.isNull()) {
        m_quickPreview = false;
        m_loading = false;
        showImage(result.image);
        return;
    }
    m_fileExists = result.fileExists;
    // The stage becomes PreviewOnly only if a preview had shown. Otherwise the image stays null
    // with loading off, which is Failed.
    m_detailUnavailable = m_previewCameBack;
    m_loading = false;
    applyCanvasInputs();
    updateDisplay();
}

void PhotoSurface::showImage(const QImage &image)
{
    m_image = image;
    applyCanvasInputs();
    updateDisplay();
}

void PhotoSurface::applyCanvasInputs()
{
    // Inputs set before any image exists are only stored; the first image delivers them.
    if (m_image.isNull())
        return;
    PhotoCanvasInputs inputs;
    inputs.image = m_image;
    inputs.assetID = m_asset.id;
    inputs.request = m_inputs.zoom;
    inputs.magnifier = m_inputs.magnifier;
    inputs.linkedCommand = m_inputs.linkedCommand;
    inputs.linkingEnabled = m_inputs.linkingEnabled;
    inputs.primary = m_inputs.primary;
    inputs.detailReady = !m_quickPreview;
    inputs.onInteraction = m_inputs.onInteraction;
    inputs.onDoubleClick = m_inputs.onDoubleClick;
    // The guarded pointer turns the canvas's queued `onChange` into a no-op once the surface is
    // gone. The host's zoom callback is captured as it is now.
    QPointer<PhotoSurface> self(this);
    inputs.onChange = [self, forward = m_inputs.onZoomChanged](double percentage, bool fitted) {
        if (!self)
            return;
        self->m_percentage = percentage;
        self->m_fitted = fitted;
        self->updateDisplay();
        if (forward)
            forward(percentage, fitted);
    };
    m_canvas->applyInputs(inputs);
}

void PhotoSurface::updateDisplay()
{
    const Stage now = stage();
    // Loading shows the busy page, Failed the failure block, and every stage with an image the
    // canvas.
    QWidget *page = now == Stage::Loading ? m_busy : now == Stage::Failed ? m_failure : m_canvas;
    if (now == Stage::Failed) {
        m_failureTitle->setText(failureTitle());
        m_failureDetail->setText(failureDetail());
    }
    if (m_stack->currentWidget() != page)
        m_stack->setCurrentWidget(page);
    const QString text = statusText();
    // The text is set only when it changed, to spare the label a relayout; the signal below is
    // still emitted on every call.
    if (m_status->text() != text)
        m_status->setText(text);
    m_status->setVisible(!text.isEmpty());
    placeStatus();
    Q_EMIT displayChanged();
}

void PhotoSurface::setStatusInset(int bottom)
{
    // A negative inset is clamped to 0.
    m_statusInset = std::max(0, bottom);
    placeStatus();
}

void PhotoSurface::placeStatus()
{
    // Nothing to place while the plate is hidden with no text.
    if (!m_status->isVisible() && m_status->text().isEmpty())
        return;
    constexpr int kMargin = 9;
    // `adjustSize` brings the size hint up to date with new text. For a height of 600, an inset of
    // 40 and a hint 40 px tall, the plate's top lands at 600 − 9 − 40 − 40 = 511, and its width is
    // capped at the surface width minus both margins.
    m_status->adjustSize();
    const QSize hint = m_status->sizeHint();
    m_status->setGeometry(kMargin, height() - kMargin - m_statusInset - hint.height(),
        std::min(hint.width(), width() - 2 * kMargin), hint.height());
    // Raised so it stays above the stacked page that was just switched in.
    m_status->raise();
}

} // namespace Talvex
