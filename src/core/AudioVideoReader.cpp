#include "AudioVideoReader.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>

#include <QHash>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

#include "FileSystem.h"
#include "QuickTimeCredits.h"
#include "ReadBudget.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{

namespace
{

struct FormatCloser {
    void operator()(AVFormatContext *context) const { avformat_close_input(&context); }
};

// The media libraries read the file through this input, so every byte and seek is charged to the read's budget:
// a demuxer that finds no frame in gigabytes of nothing would otherwise read and buffer all of it.
class MediaInput
{
public:
    MediaInput(int descriptor, ReadBudget &budget)
        : m_descriptor(descriptor)
        , m_budget(budget)
    {
    }

    static int read(void *opaque, uint8_t *buffer, int size)
    {
        auto *input = static_cast<MediaInput *>(opaque);
        if (!input->m_budget.spend(size, ReadBudget::kSystemCall))
            return AVERROR_EXIT;
        for (;;) {
            const ssize_t got = ::pread(input->m_descriptor, buffer, size_t(size), input->m_position);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return AVERROR(errno);
            if (got == 0)
                return AVERROR_EOF;
            input->m_position += got;
            return int(got);
        }
    }

    static int64_t seek(void *opaque, int64_t offset, int whence)
    {
        auto *input = static_cast<MediaInput *>(opaque);
        struct stat status {
        };
        if (::fstat(input->m_descriptor, &status) != 0)
            return AVERROR(errno);
        if (whence & AVSEEK_SIZE)
            return status.st_size;
        if (!input->m_budget.spend(0, ReadBudget::kSystemCall))
            return AVERROR_EXIT;
        int64_t target = -1;
        switch (whence & ~AVSEEK_FORCE) {
        case SEEK_SET:
            target = offset;
            break;
        case SEEK_CUR:
            target = input->m_position + offset;
            break;
        case SEEK_END:
            target = status.st_size + offset;
            break;
        default:
            return AVERROR(EINVAL);
        }
        if (target < 0)
            return AVERROR(EINVAL);
        input->m_position = target;
        return target;
    }

    // Loops inside the libraries that read nothing still look at this between steps.
    static int interrupted(void *opaque) { return static_cast<MediaInput *>(opaque)->m_budget.spent() ? 1 : 0; }

private:
    int m_descriptor;
    ReadBudget &m_budget;
    int64_t m_position = 0;
};

struct FileCloser {
    void operator()(const int *descriptor) const
    {
        ::close(*descriptor);
        delete descriptor;
    }
};

struct IoContextCloser {
    void operator()(AVIOContext *context) const
    {
        av_freep(&context->buffer);
        avio_context_free(&context);
    }
};

TalvexError mediaError(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return TalvexError(u"媒体信息读取失败："_s + QString::fromUtf8(text));
}

// The container's tags under the common metadata names; the container's own creation time is not among them.
std::optional<QString> commonKey(QString tag)
{
    tag = tag.toLower();
    if (tag.startsWith(u"com.apple.quicktime."_s))
        tag = tag.mid(20);
    static const QHash<QString, QString> keys {
        { u"title"_s, u"title"_s },
        { u"artist"_s, u"artist"_s },
        { u"album"_s, u"albumName"_s },
        { u"date"_s, u"creationDate"_s },
        { u"creationdate"_s, u"creationDate"_s },
        { u"author"_s, u"author"_s },
        { u"copyright"_s, u"copyrights"_s },
        { u"description"_s, u"description"_s },
        { u"publisher"_s, u"publisher"_s },
        { u"make"_s, u"make"_s },
        { u"model"_s, u"model"_s },
        { u"software"_s, u"software"_s },
        { u"location"_s, u"location"_s },
        { u"location.iso6709"_s, u"location"_s },
    };
    const auto found = keys.constFind(tag);
    if (found == keys.constEnd())
        return std::nullopt;
    return *found;
}

const AVStream *firstVideoStream(const AVFormatContext *context)
{
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        const AVStream *stream = context->streams[i];
        // Cover art arrives as a one-picture video stream; it is no track of the movie.
        if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC))
            return stream;
    }
    return nullptr;
}

std::optional<double> frameRateOf(const AVStream *stream)
{
    for (const AVRational rate : { stream->avg_frame_rate, stream->r_frame_rate })
        if (rate.num > 0 && rate.den > 0)
            return av_q2d(rate);
    return std::nullopt;
}

bool hasUsableStream(const AVFormatContext *context)
{
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        const AVCodecParameters *parameters = context->streams[i]->codecpar;
        if (parameters->codec_type == AVMEDIA_TYPE_VIDEO && parameters->width > 0 && parameters->height > 0)
            return true;
        if (parameters->codec_type == AVMEDIA_TYPE_AUDIO && parameters->sample_rate > 0
            && parameters->ch_layout.nb_channels > 0)
            return true;
    }
    return false;
}

bool needsStreamInfo(const AVFormatContext *context, MediaKind kind)
{
    if (context->duration == AV_NOPTS_VALUE)
        return true;
    if (kind != MediaKind::Video)
        return false;
    const AVStream *video = firstVideoStream(context);
    return video && (video->codecpar->width <= 0 || video->codecpar->height <= 0 || !frameRateOf(video));
}

std::optional<qint64> wholeDimension(double value)
{
    const double magnitude = std::trunc(std::fabs(value));
    if (!std::isfinite(magnitude) || magnitude >= 9.2e18)
        return std::nullopt;
    return qint64(magnitude);
}

// The natural size of the track turned by its display matrix, as the player shows it.
std::optional<QString> displayedDimensions(const AVStream *stream)
{
    double width = stream->codecpar->width;
    const double height = stream->codecpar->height;
    if (width <= 0 || height <= 0)
        return std::nullopt;
    const AVRational aspect
        = stream->sample_aspect_ratio.num > 0 ? stream->sample_aspect_ratio : stream->codecpar->sample_aspect_ratio;
    if (aspect.num > 0 && aspect.den > 0)
        width = width * aspect.num / aspect.den;
    double a = 1, b = 0, c = 0, d = 1;
    size_t size = 0;
    const uint8_t *data = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
    if (data && size >= 9 * sizeof(int32_t)) {
        int32_t matrix[9];
        std::memcpy(matrix, data, sizeof matrix);
        a = matrix[0] / 65536.0;
        b = matrix[1] / 65536.0;
        c = matrix[3] / 65536.0;
        d = matrix[4] / 65536.0;
    }
    const std::optional<qint64> shownWidth = wholeDimension(a * width + c * height);
    const std::optional<qint64> shownHeight = wholeDimension(b * width + d * height);
    if (!shownWidth || !shownHeight)
        return std::nullopt;
    return QString::number(*shownWidth) + u'x' + QString::number(*shownHeight);
}

} // namespace

namespace MediaReader::Internal
{

void readMedia(const QString &path, MediaKind kind, Metadata &metadata)
{
    const int descriptor = ::open(FileSystem::encodePath(path).constData(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        throw TalvexError::fromErrno(errno, path);
    const std::unique_ptr<const int, FileCloser> file(new int(descriptor));
    ReadBudget budget;
    MediaInput input(descriptor, budget);
    constexpr int kBufferSize = 64 * 1024;
    auto *buffer = static_cast<unsigned char *>(av_malloc(kBufferSize));
    if (!buffer)
        throw mediaError(AVERROR(ENOMEM));
    std::unique_ptr<AVIOContext, IoContextCloser> io(
        avio_alloc_context(buffer, kBufferSize, 0, &input, &MediaInput::read, nullptr, &MediaInput::seek));
    if (!io) {
        av_free(buffer);
        throw mediaError(AVERROR(ENOMEM));
    }
    AVFormatContext *raw = avformat_alloc_context();
    if (!raw)
        throw mediaError(AVERROR(ENOMEM));
    raw->pb = io.get();
    raw->interrupt_callback = { &MediaInput::interrupted, &input };
    // The header tells what the metadata needs; the packets read to learn what a header leaves open are few.
    constexpr int64_t kProbeSize = 5'000'000;
    raw->probesize = kProbeSize;
    raw->max_analyze_duration = 5 * AV_TIME_BASE;
    AVDictionary *options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    // Only the demuxers of the supported containers: a few lines of text named like a movie would otherwise be a
    // playlist (concat, IMF) that opens other files, a FIFO among them, whose open no deadline interrupts.
    av_dict_set(&options, "format_whitelist", "mov,mp3,flac,wav,aiff", 0);
    // The name still serves to guess the format from its extension; the bytes come through the input above.
    const QByteArray url = "file:" + FileSystem::encodePath(path);
    const int opened = avformat_open_input(&raw, url.constData(), nullptr, &options);
    av_dict_free(&options);
    if (opened < 0)
        throw mediaError(budget.spent() ? AVERROR_EXIT : opened);
    const std::unique_ptr<AVFormatContext, FormatCloser> context(raw);
    if (needsStreamInfo(context.get(), kind)) {
        // Only some containers need packets read to learn their duration or frame size; a failure here leaves
        // what the header said. The probe size counts packets, not the bytes a parser hunting for its first frame
        // gathers (all of a file of zeros), so the input itself ends a little beyond it.
        budget.narrowBytes(kProbeSize + 1024 * 1024);
        avformat_find_stream_info(context.get(), nullptr);
    }
    // Guessed from the extension alone, an empty or foreign file can "open" with no stream that holds anything.
    if (!hasUsableStream(context.get()))
        throw mediaError(AVERROR_INVALIDDATA);

    if (context->duration != AV_NOPTS_VALUE) {
        const double seconds = double(context->duration) / AV_TIME_BASE;
        if (std::isfinite(seconds))
            metadata.insert(u"duration"_s, QString::number(seconds, 'f', 3));
    }
    // FFmpeg names both the author and the artist atom of a QuickTime or MPEG-4 file "artist"; they are read apart
    // and take the place of that entry.
    const bool quickTime = std::strncmp(context->iformat->name, "mov", 3) == 0;
    std::optional<QuickTimeCredits::Credits> credits;
    const AVDictionaryEntry *tag = nullptr;
    while ((tag = av_dict_get(context->metadata, "", tag, AV_DICT_IGNORE_SUFFIX))) {
        if (quickTime && std::strcmp(tag->key, "artist") == 0) {
            if (!credits)
                credits = QuickTimeCredits::read(path, budget);
            if (credits->author || credits->artist) {
                if (credits->artist)
                    metadata.insert(u"artist"_s, *credits->artist);
                if (credits->author)
                    metadata.insert(u"author"_s, *credits->author);
                continue;
            }
        }
        if (const std::optional<QString> key = commonKey(QString::fromUtf8(tag->key)))
            metadata.insert(*key, QString::fromUtf8(tag->value));
    }
    const auto creation = metadata.constFind(u"creationDate"_s);
    if (creation != metadata.constEnd())
        metadata.insert(u"captureDate"_s, *creation);

    if (kind != MediaKind::Video)
        return;
    const AVStream *video = firstVideoStream(context.get());
    if (!video)
        return;
    if (const std::optional<QString> dimensions = displayedDimensions(video))
        metadata.insert(u"dimensions"_s, *dimensions);
    if (const std::optional<double> rate = frameRateOf(video))
        metadata.insert(u"fps"_s, QString::number(*rate, 'f', 3));
}

} // namespace MediaReader::Internal
} // namespace Talvex
