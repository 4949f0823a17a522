#include "ImageDecoding.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>

#include <QBuffer>
#include <QColorSpace>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QImageReader>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTransform>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}
#include <libheif/heif.h>
#include <libraw/libraw.h>
#include <sys/stat.h>

#include "FileSystem.h"
#include "Foundation.h"
#include "HeifFile.h"
#include "MediaReader.h"
#include "Models.h"
#include "RatingMetadataWriter.h"
#include "ReadBudget.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex::ImageDecoding
{

namespace
{

// Large enough for any camera's full frame; Qt's default refuses images above about 64 megapixels.
constexpr int kAllocationLimitMB = 2048;
constexpr auto kVideoDeadline = std::chrono::seconds(10);
// A poster must not read a whole damaged file hunting for a frame that never comes.
constexpr int kMaximumVideoPackets = 4096;

void raiseAllocationLimit()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (QImageReader::allocationLimit() != 0 && QImageReader::allocationLimit() < kAllocationLimitMB)
            QImageReader::setAllocationLimit(kAllocationLimitMB);
    });
}

QImage readFrom(QImageReader &reader, int maxSide, bool autoTransform)
{
    raiseAllocationLimit();
    reader.setAutoTransform(autoTransform);
    if (const QSize size = reader.size(); size.isValid() && maxSide > 0) {
        // The stored size is before the orientation; bounding the longer side is the same either way.
        const QSize target = boundedSize(size, maxSide);
        if (target != size)
            reader.setScaledSize(target);
    }
    // Some handlers ignore the scaled size; the bound holds either way.
    return bounded(reader.read(), maxSide);
}

// LibRaw's flip codes as EXIF orientations: 3 upside down, 5 turned left, 6 turned right.
int orientationOfFlip(int flip)
{
    switch (flip) {
    case 3:
        return 3;
    case 5:
        return 8;
    case 6:
        return 6;
    default:
        return 1;
    }
}

struct ProcessedImageDeleter {
    void operator()(libraw_processed_image_t *image) const { LibRaw::dcraw_clear_mem(image); }
};
using ProcessedImage = std::unique_ptr<libraw_processed_image_t, ProcessedImageDeleter>;

QImage imageFromProcessed(const libraw_processed_image_t &processed, int maxSide)
{
    if (processed.type == LIBRAW_IMAGE_JPEG) {
        const QByteArray bytes
            = QByteArray::fromRawData(reinterpret_cast<const char *>(processed.data), processed.data_size);
        // The RAW file's own orientation is applied afterwards; a tag inside the thumbnail would turn it twice.
        return readImage(bytes, maxSide, false);
    }
    if (processed.type != LIBRAW_IMAGE_BITMAP || processed.bits != 8
        || (processed.colors != 3 && processed.colors != 1))
        return {};
    const QImage::Format format = processed.colors == 3 ? QImage::Format_RGB888 : QImage::Format_Grayscale8;
    const qsizetype stride = qsizetype(processed.width) * processed.colors;
    const QImage view(processed.data, processed.width, processed.height, stride, format);
    return bounded(view.copy(), maxSide);
}

struct Deadline {
    std::chrono::steady_clock::time_point until;
};

int pastDeadline(void *opaque)
{
    return std::chrono::steady_clock::now() > static_cast<const Deadline *>(opaque)->until ? 1 : 0;
}

struct FormatCloser {
    void operator()(AVFormatContext *context) const { avformat_close_input(&context); }
};
struct CodecCloser {
    void operator()(AVCodecContext *context) const { avcodec_free_context(&context); }
};
struct FrameRelease {
    void operator()(AVFrame *frame) const { av_frame_free(&frame); }
};
struct PacketRelease {
    void operator()(AVPacket *packet) const { av_packet_free(&packet); }
};
struct ScaleRelease {
    void operator()(SwsContext *context) const { sws_freeContext(context); }
};
using Frame = std::unique_ptr<AVFrame, FrameRelease>;

// Degrees the picture must be turned clockwise to stand as the player shows it.
double clockwiseRotation(const AVStream *stream)
{
    size_t size = 0;
    const uint8_t *data = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
    if (!data || size < 9 * sizeof(int32_t))
        return 0;
    int32_t matrix[9];
    std::memcpy(matrix, data, sizeof matrix);
    const double counterClockwise = av_display_rotation_get(matrix);
    if (!std::isfinite(counterClockwise))
        return 0;
    return -std::round(counterClockwise / 90.0) * 90.0;
}

QImage frameToImage(const AVFrame &frame, const AVStream &stream, QSize box)
{
    if (frame.width <= 0 || frame.height <= 0)
        return {};
    double shownWidth = frame.width;
    const AVRational aspect
        = frame.sample_aspect_ratio.num > 0 ? frame.sample_aspect_ratio : stream.codecpar->sample_aspect_ratio;
    if (aspect.num > 0 && aspect.den > 0)
        shownWidth = shownWidth * aspect.num / aspect.den;
    const double rotation = clockwiseRotation(&stream);
    const bool quarter = std::fmod(std::abs(rotation), 180.0) == 90.0;
    const double uprightWidth = quarter ? frame.height : shownWidth;
    const double uprightHeight = quarter ? shownWidth : frame.height;
    const double scale = std::min({ 1.0, box.width() / uprightWidth, box.height() / uprightHeight });
    const int width = std::max(1, int(std::lround(shownWidth * scale)));
    const int height = std::max(1, int(std::lround(frame.height * scale)));

    const std::unique_ptr<SwsContext, ScaleRelease> scaler(sws_getContext(frame.width, frame.height,
        AVPixelFormat(frame.format), width, height, AV_PIX_FMT_RGBA, SWS_AREA, nullptr, nullptr, nullptr));
    if (!scaler)
        return {};
    QImage image(width, height, QImage::Format_RGBA8888);
    if (image.isNull())
        return {};
    uint8_t *planes[4] = { image.bits(), nullptr, nullptr, nullptr };
    const int strides[4] = { int(image.bytesPerLine()), 0, 0, 0 };
    if (sws_scale(scaler.get(), frame.data, frame.linesize, 0, frame.height, planes, strides) <= 0)
        return {};
    if (rotation == 0)
        return image;
    return image.transformed(QTransform().rotate(rotation));
}

// The mean of the brightest channel over the rectangles: near 0 for the black bars of a letterboxed thumbnail.
double meanBrightness(const QImage &image, const std::initializer_list<QRect> rects)
{
    qint64 sum = 0;
    qint64 count = 0;
    for (const QRect &rect : rects)
        for (int y = rect.top(); y <= rect.bottom(); ++y)
            for (int x = rect.left(); x <= rect.right(); ++x) {
                const QRgb pixel = image.pixel(x, y);
                sum += std::max({ qRed(pixel), qGreen(pixel), qBlue(pixel) });
                ++count;
            }
    return count ? double(sum) / double(count) : 0;
}

// A stored thumbnail brought to the photo's shape: cameras put a 3:2 photo into a 4:3 thumbnail with black bars
// (cut away here) or squeezed (stretched back here).
QImage framedLike(const QImage &thumbnail, QSize photo)
{
    constexpr double kSameShape = 0.02;
    constexpr double kBlackBars = 24;
    if (thumbnail.isNull() || photo.isEmpty())
        return thumbnail;
    const double photoAspect = double(photo.width()) / photo.height();
    const double aspect = double(thumbnail.width()) / thumbnail.height();
    if (std::abs(aspect / photoAspect - 1) < kSameShape)
        return thumbnail;
    const QImage image = thumbnail.convertToFormat(QImage::Format_RGB32);
    QRect content;
    std::pair<QRect, QRect> bars;
    if (aspect < photoAspect) {
        const int height = std::max(1, int(std::lround(image.width() / photoAspect)));
        const int bar = (image.height() - height) / 2;
        content = QRect(0, bar, image.width(), height);
        bars
            = { QRect(0, 0, image.width(), bar), QRect(0, bar + height, image.width(), image.height() - bar - height) };
    } else {
        const int width = std::max(1, int(std::lround(image.height() * photoAspect)));
        const int bar = (image.width() - width) / 2;
        content = QRect(bar, 0, width, image.height());
        bars = { QRect(0, 0, bar, image.height()), QRect(bar + width, 0, image.width() - bar - width, image.height()) };
    }
    if (meanBrightness(image, { bars.first, bars.second }) > kBlackBars)
        return image.scaled(content.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // The rows next to a bar may still hold it (bars split unevenly, the JPEG's smoothing across the edge): two
    // more are left out on each side, and the rest is stretched back to the photo's shape.
    constexpr int kEdge = 2;
    const QRect inner
        = aspect < photoAspect ? content.adjusted(0, kEdge, 0, -kEdge) : content.adjusted(kEdge, 0, -kEdge, 0);
    if (inner.isEmpty())
        return image.copy(content);
    return image.copy(inner).scaled(content.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

} // namespace

bool isRegularFile(const QString &path)
{
    struct stat status {
    };
    return ::stat(FileSystem::encodePath(path).constData(), &status) == 0 && S_ISREG(status.st_mode);
}

bool isRaw(const QString &path) { return FileName::isRawExtension(FileName::extension(path)); }

bool isHeif(const QString &path) { return FileName::isHeifExtension(FileName::extension(path)); }

QSize boundedSize(QSize size, int maxSide)
{
    const int longest = std::max(size.width(), size.height());
    if (maxSide <= 0 || longest <= maxSide)
        return size;
    const double scale = double(maxSide) / longest;
    return QSize(
        std::max(1, int(std::lround(size.width() * scale))), std::max(1, int(std::lround(size.height() * scale))));
}

QImage bounded(const QImage &image, int maxSide)
{
    if (image.isNull())
        return image;
    const QSize target = boundedSize(image.size(), maxSide);
    if (target == image.size())
        return image;
    return image.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

QImage oriented(const QImage &image, int orientation)
{
    if (image.isNull())
        return image;
    // Mirroring comes first, then the quarter turn clockwise, as the EXIF values are defined.
    switch (orientation) {
    case 2:
        return image.mirrored(true, false);
    case 3:
        return image.transformed(QTransform().rotate(180));
    case 4:
        return image.mirrored(false, true);
    case 5:
        return image.mirrored(false, true).transformed(QTransform().rotate(90));
    case 6:
        return image.transformed(QTransform().rotate(90));
    case 7:
        return image.mirrored(true, false).transformed(QTransform().rotate(90));
    case 8:
        return image.transformed(QTransform().rotate(270));
    default:
        return image;
    }
}

QImage displayImage(QImage image)
{
    if (image.isNull())
        return image;
    // In place when the image is not shared: a decoder's opaque RGB32 only changes its format (a full 24-megapixel
    // decode would otherwise be copied once more, about 100 MB).
    image.convertTo(QImage::Format_ARGB32_Premultiplied);
    const QColorSpace space = image.colorSpace();
    if (space.isValid() && space != QColorSpace(QColorSpace::SRgb))
        image.convertToColorSpace(QColorSpace::SRgb);
    return image;
}

namespace
{

// Set on a decoding thread while it finishes a decode that was stopped on purpose.
thread_local bool t_decodeStopped = false;
QtMessageHandler g_nextHandler = nullptr;

// The JPEG reader's complaint about data cut short is no fault when the decode was stopped on purpose: it is
// dropped, on that thread only; every other message goes on to the handler that was there before.
void dropStoppedDecodeWarnings(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (t_decodeStopped && type == QtWarningMsg && context.category
        && std::strcmp(context.category, "qt.gui.imageio.jpeg") == 0)
        return;
    g_nextHandler(type, context, message);
}

// The file as the reader sees it, running dry once the decode is no longer wanted: the decoder then finishes the
// rest of the picture without reading (and Huffman decoding) the remaining data.
class StoppableFile : public QFile
{
public:
    StoppableFile(const QString &path, const std::function<bool()> &stopped)
        : QFile(path)
        , m_stopped(stopped)
    {
    }
    bool wasStopped() const { return m_wasStopped; }

protected:
    qint64 readData(char *data, qint64 length) override
    {
        if (m_wasStopped || m_stopped()) {
            m_wasStopped = true;
            t_decodeStopped = true;
            return 0;
        }
        return QFile::readData(data, length);
    }

private:
    const std::function<bool()> &m_stopped;
    bool m_wasStopped = false;
};

} // namespace

QImage readImage(const QString &path, int maxSide, bool autoTransform, const std::function<bool()> &stopped)
{
    if (!isRegularFile(path))
        return {};
    if (!stopped) {
        QImageReader reader(path);
        return readFrom(reader, maxSide, autoTransform);
    }
    static std::once_flag quiet;
    std::call_once(quiet, [] { g_nextHandler = qInstallMessageHandler(dropStoppedDecodeWarnings); });
    StoppableFile file(path, stopped);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QImageReader reader(&file);
    QImage image = readFrom(reader, maxSide, autoTransform);
    t_decodeStopped = false;
    return file.wasStopped() ? QImage() : image;
}

QImage readImage(const QByteArray &bytes, int maxSide, bool autoTransform)
{
    QByteArray data = bytes;
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    return readFrom(reader, maxSide, autoTransform);
}

bool isWholeJpeg(const QByteArray &bytes)
{
    const auto *data = reinterpret_cast<const uchar *>(bytes.constData());
    const qsizetype size = bytes.size();
    if (size < 4 || data[0] != 0xFF || data[1] != 0xD8)
        return false;
    qsizetype at = 2;
    bool scanned = false;
    while (at < size) {
        // Between segments there are only markers, each after one or more 0xFF.
        if (data[at] != 0xFF)
            return false;
        while (at < size && data[at] == 0xFF)
            ++at;
        if (at >= size)
            return false;
        const uchar marker = data[at++];
        if (marker == 0xD9)
            return scanned;
        if (marker == 0x00 || marker == 0xD8)
            return false;
        // Markers that stand alone, without a length.
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7))
            continue;
        if (size - at < 2)
            return false;
        const qsizetype length = (qsizetype(data[at]) << 8) | data[at + 1];
        if (length < 2 || size - at < length)
            return false;
        at += length;
        if (marker != 0xDA)
            continue;
        // The entropy-coded data of the scan runs to the next marker: inside it a 0xFF is followed by a stuffed
        // 0x00, a restart marker or more 0xFF.
        while (true) {
            const void *found = std::memchr(data + at, 0xFF, std::size_t(size - at));
            if (!found)
                return false;
            at = static_cast<const uchar *>(found) - data;
            if (size - at < 2)
                return false;
            const uchar next = data[at + 1];
            if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
                at += 2;
                continue;
            }
            if (next == 0xFF) {
                ++at;
                continue;
            }
            break;
        }
        scanned = true;
    }
    return false;
}

QImage exifThumbnail(const QString &path, int maxSide)
{
    const std::optional<MediaReader::ExifThumbnail> stored = MediaReader::exifThumbnail(path);
    if (!stored)
        return {};
    // The thumbnail's own tags (if any) are not the photo's: the photo's orientation is applied afterwards.
    const QImage image = framedLike(readImage(stored->bytes, 0, false), stored->photoSize);
    return bounded(oriented(image, stored->orientation), maxSide);
}

QImage heifImage(const QString &path, int maxSide)
{
    if (!isRegularFile(path))
        return {};
    const std::optional<HeifFile::Primary> primary = HeifFile::openPrimary(path);
    if (!primary)
        return {};
    const auto &handle = primary->handle;
    const bool alpha = heif_image_handle_has_alpha_channel(handle.get());
    heif_image *rawImage = nullptr;
    if (heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB,
            alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, nullptr)
            .code
        != heif_error_Ok)
        return {};
    const HeifFile::Image image(rawImage);
    int stride = 0;
    const uint8_t *data = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    const int width = heif_image_get_width(image.get(), heif_channel_interleaved);
    const int height = heif_image_get_height(image.get(), heif_channel_interleaved);
    if (!data || width <= 0 || height <= 0)
        return {};
    const QImage view(data, width, height, stride, alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
    return bounded(view.copy(), maxSide);
}

struct RawFile::Private {
    // The stream reads for LibRaw as long as LibRaw lives, so it is declared first and destroyed last.
    ReadBudget budget;
    std::unique_ptr<BudgetedRawStream> stream;
    std::unique_ptr<LibRaw> raw = std::make_unique<LibRaw>();
    bool open = false;
    // LibRaw found a fault in the image data while unpacking it.
    bool dataError = false;

    // Whether the unpacked image data can be what the file holds (see develop).
    bool unpackedWhole() const;
};

namespace
{

// Fewer bytes than one for this many pixels cannot hold a photo: a camera's RAW data takes bits per pixel, and even
// the lossy JPEG of a DNG that shows one even grey needs a byte for every 170 pixels or so.
constexpr qint64 kMostPixelsPerByte = 1024;

// LibRaw's decoders report here the first fault they find in the data and decode on; only data that ends early,
// when that is the first fault, makes them fail. Replaces LibRaw's own report, a line on standard error.
void noteDataError(void *flag, const char *, int) { *static_cast<bool *>(flag) = true; }

} // namespace

bool RawFile::Private::unpackedWhole() const
{
    const BudgetedRawStream::Tally &tally = stream->tally();
    // A tile or strip that starts where the file has already ended: the file was cut short.
    if (tally.soughtPastEnd)
        return false;
    // Damaged data that then ran out: LibRaw reports only the first fault, so the end of the data goes unnoticed.
    // (Damaged data alone is decoded on, as LibRaw means it to be.)
    if (dataError && tally.ranPastEnd)
        return false;
    // Too little data for a picture of that size: the image data was cut away.
    const libraw_image_sizes_t &sizes = raw->imgdata.sizes;
    return tally.bytes * kMostPixelsPerByte >= qint64(sizes.raw_width) * sizes.raw_height;
}

RawFile::RawFile(const QString &path)
    : d(std::make_unique<Private>())
{
    if (!isRegularFile(path))
        return;
    // Identification is bounded like the metadata read (a crafted file can keep it looping for hours); a file
    // that identified is then read as much as its picture needs.
    d->stream = std::make_unique<BudgetedRawStream>(FileSystem::encodePath(path).constData(), d->budget);
    d->raw->set_dataerror_handler(&noteDataError, &d->dataError);
    d->open = d->stream->valid() && d->raw->open_datastream(d->stream.get()) == LIBRAW_SUCCESS;
    d->budget.lift();
}

RawFile::~RawFile() = default;

bool RawFile::isOpen() const { return d->open; }

int RawFile::orientation() const { return d->open ? orientationOfFlip(d->raw->imgdata.sizes.flip) : 1; }

QImage RawFile::thumbnail(int maxSide)
{
    if (!d->open || d->raw->unpack_thumb() != LIBRAW_SUCCESS)
        return {};
    int error = 0;
    const ProcessedImage thumb(d->raw->dcraw_make_mem_thumb(&error));
    if (!thumb)
        return {};
    const QImage image = imageFromProcessed(*thumb, maxSide);
    return image.isNull() ? image : oriented(image, orientation());
}

QImage RawFile::develop(int maxSide, bool halfSize)
{
    if (!d->open)
        return {};
    d->raw->imgdata.params.half_size = halfSize ? 1 : 0;
    d->raw->imgdata.params.use_camera_wb = 1;
    d->raw->imgdata.params.output_bps = 8;
    // LibRaw unpacks whatever data there is: where the data is missing or cut short its decoders stop quietly or
    // decode on through garbage, and the picture comes out at full size, black or noise where nothing was read.
    // Such a file does not develop.
    d->dataError = false;
    d->stream->startTally();
    if (d->raw->unpack() != LIBRAW_SUCCESS || !d->unpackedWhole() || d->raw->dcraw_process() != LIBRAW_SUCCESS)
        return {};
    int error = 0;
    // The developed image comes out already turned upright.
    const ProcessedImage developed(d->raw->dcraw_make_mem_image(&error));
    if (!developed)
        return {};
    return imageFromProcessed(*developed, maxSide);
}

std::optional<QByteArray> embeddedPreview(const QString &path, const QString &tool, const PreviewLimits &limits)
{
    if (!isRegularFile(path))
        return std::nullopt;
    // The path goes to the tool as one absolute argument, so a name starting with "-" is never an option.
    const QString file = QFileInfo(path).absoluteFilePath();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QString &name : { u"PERL5OPT"_s, u"PERL5LIB"_s, u"PERLLIB"_s })
        environment.remove(name);

    for (const QString &tag : { u"PreviewImage"_s, u"JpgFromRaw"_s }) {
        QProcess process;
        process.setProcessEnvironment(environment);
        process.setStandardInputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QProcess::nullDevice());
        process.start(RatingMetadataWriter::kInterpreter.toString(),
            { tool, u"-config"_s, QString(), u"-b"_s, u'-' + tag, file }, QIODevice::ReadOnly);
        if (!process.waitForStarted(-1))
            continue;
        const QDeadlineTimer deadline(limits.timeout);
        QByteArray output;
        bool oversized = false;
        while (true) {
            output += process.readAllStandardOutput();
            if (output.size() > limits.maximumBytes) {
                oversized = true;
                break;
            }
            if (process.state() == QProcess::NotRunning || deadline.hasExpired())
                break;
            process.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime())));
        }
        const bool killed = process.state() != QProcess::NotRunning;
        if (killed) {
            process.kill();
            process.waitForFinished(-1);
        }
        if (!oversized)
            output += process.readAllStandardOutput();
        if (oversized || output.isEmpty() || output.size() > limits.maximumBytes)
            continue;
        // A run stopped while it wrote leaves a picture cut short, which would decode grey below where it ends.
        if (killed && !isWholeJpeg(output))
            continue;
        return output;
    }
    return std::nullopt;
}

std::optional<QByteArray> embeddedPreview(const QString &path)
{
    try {
        return embeddedPreview(path, RatingMetadataWriter::toolURL());
    } catch (const TalvexError &) {
        // Without the tool there is simply no embedded preview.
        return std::nullopt;
    }
}

QImage videoFrame(const QString &path, double seconds, QSize box)
{
    if (!isRegularFile(path) || box.isEmpty() || !std::isfinite(seconds))
        return {};
    AVFormatContext *raw = avformat_alloc_context();
    if (!raw)
        return {};
    Deadline deadline { std::chrono::steady_clock::now() + kVideoDeadline };
    raw->interrupt_callback = { &pastDeadline, &deadline };
    AVDictionary *options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    // Only the demuxer of the supported video containers: a text file named like a movie must not become a
    // playlist that opens other files.
    av_dict_set(&options, "format_whitelist", "mov", 0);
    const QByteArray url = "file:" + FileSystem::encodePath(path);
    const int opened = avformat_open_input(&raw, url.constData(), nullptr, &options);
    av_dict_free(&options);
    if (opened < 0)
        return {};
    const std::unique_ptr<AVFormatContext, FormatCloser> context(raw);

    const AVCodec *codec = nullptr;
    const int index = av_find_best_stream(context.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (index < 0 || !codec)
        return {};
    const AVStream *stream = context->streams[index];
    const std::unique_ptr<AVCodecContext, CodecCloser> decoder(avcodec_alloc_context3(codec));
    if (!decoder || avcodec_parameters_to_context(decoder.get(), stream->codecpar) < 0)
        return {};
    // Posters are decoded on a small pool of their own; one thread each keeps them from crowding each other.
    decoder->thread_count = 1;
    if (avcodec_open2(decoder.get(), codec, nullptr) < 0)
        return {};

    std::int64_t target = AV_NOPTS_VALUE;
    if (seconds > 0 && stream->time_base.num > 0) {
        target = std::int64_t(seconds / av_q2d(stream->time_base));
        av_seek_frame(context.get(), index, target, AVSEEK_FLAG_BACKWARD);
        avcodec_flush_buffers(decoder.get());
    }

    const std::unique_ptr<AVPacket, PacketRelease> packet(av_packet_alloc());
    Frame frame(av_frame_alloc());
    Frame last;
    if (!packet || !frame)
        return {};
    const auto reached = [&](const AVFrame &decoded) {
        return target == AV_NOPTS_VALUE || decoded.best_effort_timestamp == AV_NOPTS_VALUE
            || decoded.best_effort_timestamp >= target;
    };
    // Takes every frame the decoder has ready; true once one at or after the target came.
    const auto drain = [&]() {
        while (avcodec_receive_frame(decoder.get(), frame.get()) == 0) {
            if (reached(*frame))
                return true;
            last.reset(av_frame_clone(frame.get()));
            av_frame_unref(frame.get());
        }
        return false;
    };
    bool found = false;
    for (int packets = 0; !found && packets < kMaximumVideoPackets; ++packets) {
        if (av_read_frame(context.get(), packet.get()) < 0)
            break;
        if (packet->stream_index == index && avcodec_send_packet(decoder.get(), packet.get()) >= 0)
            found = drain();
        av_packet_unref(packet.get());
    }
    if (!found && avcodec_send_packet(decoder.get(), nullptr) >= 0)
        found = drain();
    if (found)
        return frameToImage(*frame, *stream, box);
    // A time past the last frame gives the last frame.
    return last ? frameToImage(*last, *stream, box) : QImage();
}

} // namespace Talvex::ImageDecoding
