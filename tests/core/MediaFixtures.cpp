/*
 * Builds media files for tests: Qt images, camera JPEGs tagged by the exiftool command, HEIC
 * through libheif with Exif encoded by Exiv2, movies and MP3s encoded with FFmpeg's libraries,
 * PDFs, zip archives, property lists, extended attributes, and DNGs written byte by byte. The
 * FFmpeg writers share one path. openOutput makes the container and its tags, the caller sets up
 * encoders and streams, and finish opens the file, writes the header, lets a callback push frames
 * through drain, flushes and writes the trailer. The DNG builders lay out TIFF directories with
 * TiffDirectory, which is sized before its offsets are filled in. The tiled builder packs lossless
 * JPEG tiles written bit by bit through ScanWriter.
 */
#include "MediaFixtures.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <random>

#include <QFile>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QProcess>

#include "TestSupport.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
}
#include <exiv2/exiv2.hpp>
#include <libheif/heif.h>
#include <sys/xattr.h>
#include <zip.h>

namespace Talvex::Test::Fixtures
{

namespace
{

// Deleters for the FFmpeg objects held in unique_ptr; each frees its object through the library
// call that takes a pointer to the pointer.
struct CodecContextFree {
    void operator()(AVCodecContext *context) const { avcodec_free_context(&context); }
};
struct FrameFree {
    void operator()(AVFrame *frame) const { av_frame_free(&frame); }
};
struct PacketFree {
    void operator()(AVPacket *packet) const { av_packet_free(&packet); }
};
// Closes the file only if finish opened one, then frees the context, so an Output dropped on any
// early return leaves no file handle behind.
struct OutputFree {
    void operator()(AVFormatContext *context) const
    {
        if (context->pb)
            avio_closep(&context->pb);
        avformat_free_context(context);
    }
};

using Output = std::unique_ptr<AVFormatContext, OutputFree>;
using Encoder = std::unique_ptr<AVCodecContext, CodecContextFree>;

// Sends one frame, or nullptr to flush, then writes every packet the encoder has ready. EAGAIN
// (wants more input) and EOF (flush complete) both count as success. Timestamps are rescaled from
// the encoder's time base to the stream's, because the muxer may change the stream's time base
// when the header is written.
bool drain(AVCodecContext *encoder, AVFormatContext *output, AVStream *stream, AVFrame *frame)
{
    if (avcodec_send_frame(encoder, frame) < 0)
        return false;
    const std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    for (;;) {
        const int received = avcodec_receive_packet(encoder, packet.get());
        if (received == AVERROR(EAGAIN) || received == AVERROR_EOF)
            return true;
        if (received < 0)
            return false;
        av_packet_rescale_ts(packet.get(), encoder->time_base, stream->time_base);
        packet->stream_index = stream->index;
        if (av_interleaved_write_frame(output, packet.get()) < 0)
            return false;
    }
}

// With a null format the container is chosen from the file name. Each tag becomes container
// metadata, and the file itself is not opened here.
Output openOutput(const QString &path, const char *format, const std::map<std::string, std::string> &tags)
{
    AVFormatContext *raw = nullptr;
    if (avformat_alloc_output_context2(&raw, nullptr, format, path.toUtf8().constData()) < 0)
        return nullptr;
    Output output(raw);
    for (const auto &[key, value] : tags)
        av_dict_set(&output->metadata, key.c_str(), value.c_str(), 0);
    return output;
}

// Must run after every stream has its codec parameters, since the header is written from them. The
// callback gets one reusable frame to fill and send. Only the encoder passed in is flushed
// afterward, so a second encoder must be flushed inside the callback, as writeMovie does for its
// sound.
bool finish(AVFormatContext *output, const QString &path, AVCodecContext *encoder, AVStream *stream,
    const std::function<bool(AVFrame *)> &frames)
{
    if (avio_open(&output->pb, path.toUtf8().constData(), AVIO_FLAG_WRITE) < 0)
        return false;
    if (avformat_write_header(output, nullptr) < 0)
        return false;
    const std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
    if (!frames(frame.get()) || !drain(encoder, output, stream, nullptr))
        return false;
    return av_write_trailer(output) == 0;
}

} // namespace

// -overwrite_original is put first, so files are edited in place. The result is true only for a
// normal exit with code 0 within kEventWaitMs.
bool exiftool(const QStringList &arguments)
{
    QProcess process;
    process.start(
        QStringLiteral("/usr/bin/exiftool"), QStringList { QStringLiteral("-overwrite_original") } + arguments);
    // A busy machine runs the tool slowly: only a run that never ends is given up.
    if (!process.waitForFinished(kEventWaitMs))
        return false;
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

bool writeCameraJpeg(const QString &path, const QImage &photo, const QImage &thumbnail, int orientation)
{
    // The photo is saved first, because exiftool edits an existing file. The thumbnail goes
    // through a side file, which is removed whether or not the tool succeeded.
    if (!photo.save(path, "JPEG", 90))
        return false;
    QStringList arguments { QStringLiteral("-n"), QStringLiteral("-Make=Canon"),
        QStringLiteral("-Model=Canon EOS 5D Mark IV"), QStringLiteral("-Orientation=%1").arg(orientation) };
    if (!thumbnail.isNull()) {
        const QString stored = path + QStringLiteral(".thumbnail.jpg");
        if (!thumbnail.save(stored, "JPEG", 85))
            return false;
        arguments.append(QStringLiteral("-ThumbnailImage<=") + stored);
    }
    arguments.append(path);
    const bool written = exiftool(arguments);
    QFile::remove(path + QStringLiteral(".thumbnail.jpg"));
    return written;
}

// The photo is letterboxed into a black 160 by 120 frame, keeping its aspect. For example, a
// picture scaled to 119 wide leaves 41 pixels: (41 + 1) / 2 = 21 go to the left bar and 20 to the
// right.
QImage cameraThumbnail(const QImage &photo)
{
    QImage thumbnail(160, 120, QImage::Format_RGB32);
    thumbnail.fill(Qt::black);
    const QImage scaled = photo.scaled(thumbnail.size(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QPainter painter(&thumbnail);
    // An odd remainder goes to the top or left bar, as some cameras and tools split it.
    painter.drawImage(
        QPoint((thumbnail.width() - scaled.width() + 1) / 2, (thumbnail.height() - scaled.height() + 1) / 2), scaled);
    return thumbnail;
}

// Produces a flat grey image carrying each text as a key/value entry. A null format lets
// QImageWriter choose the format from the file suffix.
bool writeImage(const QString &path, int width, int height, const std::map<QString, QString> &texts, const char *format)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor(120, 130, 140));
    for (const auto &[key, value] : texts)
        image.setText(key, value);
    QImageWriter writer(path, format ? QByteArray(format) : QByteArray());
    return writer.write(image);
}

// Returns false at once when libheif has no HEVC encoder. The image is built as YCbCr 4:2:0 with
// every plane at 128, so it is mid grey. Chroma planes are half size rounded up: a 5 by 3 image
// has 3 by 2 chroma. The image, encoder and context are released on every path.
bool writeHeic(const QString &path, int width, int height, const std::map<std::string, std::string> &exif)
{
    if (!heif_have_encoder_for_format(heif_compression_HEVC))
        return false;
    heif_context *context = heif_context_alloc();
    heif_encoder *encoder = nullptr;
    heif_image *image = nullptr;
    bool written = false;
    if (heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder).code == heif_error_Ok
        && heif_image_create(width, height, heif_colorspace_YCbCr, heif_chroma_420, &image).code == heif_error_Ok) {
        bool planes = true;
        for (const heif_channel channel : { heif_channel_Y, heif_channel_Cb, heif_channel_Cr }) {
            const bool luma = channel == heif_channel_Y;
            const int planeWidth = luma ? width : (width + 1) / 2;
            const int planeHeight = luma ? height : (height + 1) / 2;
            // Once an added plane fails, planes stays false and the loop stops before reading that
            // plane's data.
            planes = planes && heif_image_add_plane(image, channel, planeWidth, planeHeight, 8).code == heif_error_Ok;
            if (!planes)
                break;
            int stride = 0;
            uint8_t *data = heif_image_get_plane(image, channel, &stride);
            // Each row is filled separately and starts at y * stride, because rows may be padded
            // past planeWidth.
            for (int y = 0; y < planeHeight; ++y)
                std::fill(data + y * stride, data + y * stride + planeWidth, uint8_t(128));
        }
        heif_image_handle *handle = nullptr;
        written = planes && heif_context_encode_image(context, image, encoder, nullptr, &handle).code == heif_error_Ok;
        // Exiv2 encodes the tags big-endian into a blob, which is attached to the encoded image's
        // handle before the file is written.
        if (written && !exif.empty()) {
            Exiv2::ExifData data;
            for (const auto &[key, value] : exif)
                data[key] = value;
            Exiv2::Blob blob;
            Exiv2::ExifParser::encode(blob, Exiv2::bigEndian, data);
            written
                = heif_context_add_exif_metadata(context, handle, blob.data(), int(blob.size())).code == heif_error_Ok;
        }
        if (handle)
            heif_image_handle_release(handle);
        written = written && heif_context_write_to_file(context, path.toUtf8().constData()).code == heif_error_Ok;
    }
    if (image)
        heif_image_release(image);
    if (encoder)
        heif_encoder_release(encoder);
    heif_context_free(context);
    return written;
}

// Writes MPEG-4 video in a container chosen from the path, with optional faststart layout,
// rotation side data, film grain and a mono AAC tone.
bool writeMovie(const QString &path, const Movie &movie)
{
    Output output = openOutput(path, nullptr, movie.tags);
    const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    if (!output || !codec)
        return false;
    // faststart is an option of the muxer, so a container that lacks movflags makes the whole
    // write fail.
    if (movie.fastStart && av_opt_set(output->priv_data, "movflags", "faststart", 0) < 0)
        return false;
    AVStream *stream = avformat_new_stream(output.get(), nullptr);
    const Encoder encoder(avcodec_alloc_context3(codec));
    const AVRational rate { movie.frameRateNumerator, movie.frameRateDenominator };
    encoder->width = movie.width;
    encoder->height = movie.height;
    encoder->pix_fmt = AV_PIX_FMT_YUV420P;
    // The time base is the inverse of the frame rate, so frame i gets pts i. At 30000/1001 the
    // time base is 1001/30000.
    encoder->time_base = av_inv_q(rate);
    encoder->framerate = rate;
    encoder->gop_size = 12;
    // When the container asks for global headers, the encoder must put its codec headers in the
    // stream parameters, and the flag has to be set before avcodec_open2.
    if (output->oformat->flags & AVFMT_GLOBALHEADER)
        encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // Grain frames use a fixed quantiser, 2 scaled to lambda, rather than a bit rate.
    if (movie.grain) {
        encoder->flags |= AV_CODEC_FLAG_QSCALE;
        encoder->global_quality = FF_QP2LAMBDA * 2;
    }
    if (!stream || avcodec_open2(encoder.get(), codec, nullptr) < 0
        || avcodec_parameters_from_context(stream->codecpar, encoder.get()) < 0)
        return false;
    stream->time_base = encoder->time_base;
    stream->avg_frame_rate = rate;
    // A non-zero rotation is stored on the video stream as a 3 by 3 display matrix of nine int32
    // values.
    if (movie.rotation != 0) {
        auto *matrix = reinterpret_cast<int32_t *>(
            av_stream_new_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t)));
        if (!matrix)
            return false;
        av_display_rotation_set(matrix, movie.rotation);
    }
    Encoder soundEncoder;
    AVStream *soundStream = nullptr;
    if (movie.sound) {
        const AVCodec *aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
        soundStream = aac ? avformat_new_stream(output.get(), nullptr) : nullptr;
        soundEncoder.reset(aac ? avcodec_alloc_context3(aac) : nullptr);
        if (!soundStream || !soundEncoder)
            return false;
        soundEncoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
        soundEncoder->sample_rate = 44100;
        soundEncoder->bit_rate = 64000;
        // A time base of 1 / 44100 makes the pts count samples.
        soundEncoder->time_base = AVRational { 1, soundEncoder->sample_rate };
        const AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
        if (output->oformat->flags & AVFMT_GLOBALHEADER)
            soundEncoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if (av_channel_layout_copy(&soundEncoder->ch_layout, &mono) < 0
            || avcodec_open2(soundEncoder.get(), aac, nullptr) < 0
            || avcodec_parameters_from_context(soundStream->codecpar, soundEncoder.get()) < 0)
            return false;
        soundStream->time_base = soundEncoder->time_base;
    }
    // The tone, after the pictures: the muxer interleaves by time.
    const auto writeSound = [&]() -> bool {
        // One reusable frame of the encoder's frame_size samples, in planar float mono.
        const std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
        frame->format = soundEncoder->sample_fmt;
        frame->nb_samples = soundEncoder->frame_size;
        frame->sample_rate = soundEncoder->sample_rate;
        if (av_channel_layout_copy(&frame->ch_layout, &soundEncoder->ch_layout) < 0
            || av_frame_get_buffer(frame.get(), 0) < 0)
            return false;
        // The tone lasts as long as the pictures: frames * 44100 * denominator / numerator
        // samples. For example, 30 frames at 30/1 give 44100 samples, one second.
        const int64_t total
            = int64_t(movie.frames) * soundEncoder->sample_rate * movie.frameRateDenominator / movie.frameRateNumerator;
        // Whole frames are sent, so the last one may run past total.
        for (int64_t done = 0; done < total; done += soundEncoder->frame_size) {
            if (av_frame_make_writable(frame.get()) < 0)
                return false;
            auto *samples = reinterpret_cast<float *>(frame->data[0]);
            for (int i = 0; i < frame->nb_samples; ++i)
                samples[i] = 0.05f * float(std::sin(2 * M_PI * 440 * double(done + i) / soundEncoder->sample_rate));
            frame->pts = done;
            if (!drain(soundEncoder.get(), output.get(), soundStream, frame.get()))
                return false;
        }
        // The sound encoder is flushed here, because finish flushes only the video encoder.
        return drain(soundEncoder.get(), output.get(), soundStream, nullptr);
    };
    // The picture frame is allocated once with its buffers; av_frame_make_writable before each
    // fill is needed because the encoder may still hold a reference to the previous frame.
    return finish(output.get(), path, encoder.get(), stream, [&](AVFrame *frame) {
        frame->format = encoder->pix_fmt;
        frame->width = encoder->width;
        frame->height = encoder->height;
        if (av_frame_get_buffer(frame, 0) < 0)
            return false;
        for (int i = 0; i < movie.frames; ++i) {
            if (av_frame_make_writable(frame) < 0)
                return false;
            // Seeding by i + 1 makes each frame's noise differ from the others while the same
            // movie repeats byte for byte.
            std::minstd_rand grain(unsigned(i + 1));
            for (int plane = 0; plane < 3; ++plane) {
                // The luma plane has the full height, and the chroma planes half of it rounded up.
                // The fill covers rows * linesize, which includes the row padding.
                const int rows = plane == 0 ? frame->height : (frame->height + 1) / 2;
                uint8_t *const start = frame->data[plane];
                uint8_t *const end = start + rows * frame->linesize[plane];
                if (movie.grain)
                    std::generate(start, end, [&grain] { return uint8_t(grain() >> 8); });
                else
                    std::fill(start, end, uint8_t(100 + i));
            }
            frame->pts = i;
            if (!drain(encoder.get(), output.get(), stream, frame))
                return false;
        }
        // The pictures are sent before any sound, and sound is written only when asked for.
        return !movie.sound || writeSound();
    });
}

// Writes silent mono MP3 audio at 44100 Hz for the given number of seconds, tagged with the given
// metadata.
bool writeMp3(const QString &path, double seconds, const std::map<std::string, std::string> &tags)
{
    Output output = openOutput(path, "mp3", tags);
    const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_MP3);
    // The encoder's sample format is taken from its own list, so a codec that lists none is
    // refused.
    if (!output || !codec || !codec->sample_fmts)
        return false;
    AVStream *stream = avformat_new_stream(output.get(), nullptr);
    const Encoder encoder(avcodec_alloc_context3(codec));
    encoder->sample_fmt = codec->sample_fmts[0];
    encoder->sample_rate = 44100;
    encoder->bit_rate = 64000;
    const AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    if (!stream || av_channel_layout_copy(&encoder->ch_layout, &mono) < 0
        || avcodec_open2(encoder.get(), codec, nullptr) < 0
        || avcodec_parameters_from_context(stream->codecpar, encoder.get()) < 0)
        return false;
    stream->time_base = AVRational { 1, encoder->sample_rate };
    return finish(output.get(), path, encoder.get(), stream, [&](AVFrame *frame) {
        frame->format = encoder->sample_fmt;
        frame->nb_samples = encoder->frame_size;
        frame->sample_rate = encoder->sample_rate;
        if (av_channel_layout_copy(&frame->ch_layout, &encoder->ch_layout) < 0 || av_frame_get_buffer(frame, 0) < 0)
            return false;
        // seconds * 44100 samples, truncated: 1.5 seconds gives 66150.
        const int64_t total = int64_t(seconds * encoder->sample_rate);
        for (int64_t done = 0; done < total; done += encoder->frame_size) {
            if (av_frame_make_writable(frame) < 0)
                return false;
            // Each data plane the frame has is zeroed.
            for (int plane = 0; plane < AV_NUM_DATA_POINTERS && frame->data[plane]; ++plane)
                std::fill(frame->data[plane], frame->data[plane] + frame->linesize[0], uint8_t(0));
            frame->pts = done;
            if (!drain(encoder.get(), output.get(), stream, frame))
                return false;
        }
        return true;
    });
}

// Builds a PDF hex string: a two-byte prefix, then each UTF-16 unit high byte first. For example,
// "A" adds 0041 after the prefix.
QByteArray pdfText(const QString &text)
{
    QByteArray utf16 = "\xfe\xff";
    for (const QChar c : text) {
        utf16.append(char(c.unicode() >> 8));
        utf16.append(char(c.unicode() & 0xff));
    }
    return '<' + utf16.toHex() + '>';
}

// Makes a one-page PDF. Objects are numbered from 1 in list order: catalog 1, pages 2, page 3,
// info 4, and, when encrypted, the encryption dictionary 5. These numbers match the references in
// the objects and the trailer. Each info value is inserted as raw PDF syntax, for instance the
// output of pdfText.
QByteArray pdf(const std::map<QByteArray, QByteArray> &info, bool encrypted)
{
    QByteArray infoDictionary = "<<";
    for (const auto &[key, value] : info)
        infoDictionary += " /" + key + ' ' + value;
    infoDictionary += " >>";
    QList<QByteArray> objects {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] >>",
        infoDictionary,
    };
    // The encryption entries are seeded random bytes, so the same call gives the same file. Seeds
    // 7 and 8 make the two entries differ.
    if (encrypted)
        objects.append("<< /Filter /Standard /V 1 /R 2 /Length 40 /P -4 /O <" + randomBytes(32, 7).toHex() + "> /U <"
            + randomBytes(32, 8).toHex() + "> >>");
    QByteArray document = "%PDF-1.4\n";
    QList<qsizetype> offsets;
    for (qsizetype i = 0; i < objects.size(); ++i) {
        // Each object's byte offset is taken before it is appended, for the xref table.
        offsets.append(document.size());
        document += QByteArray::number(i + 1) + " 0 obj\n" + objects.at(i) + "\nendobj\n";
    }
    const qsizetype xref = document.size();
    // The table has one row more than there are objects, because row 0 is the free-list head.
    // Offsets are padded to ten digits.
    document += "xref\n0 " + QByteArray::number(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (const qsizetype offset : offsets)
        document += QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n";
    document += "trailer\n<< /Size " + QByteArray::number(objects.size() + 1) + " /Root 1 0 R /Info 4 0 R";
    if (encrypted)
        document += " /Encrypt 5 0 R /ID [<" + randomBytes(16, 9).toHex() + "> <" + randomBytes(16, 9).toHex() + ">]";
    document += " >>\nstartxref\n" + QByteArray::number(xref) + "\n%%EOF\n";
    return document;
}

// ZIP_TRUNCATE replaces any archive already at path, and members are added in name order from the
// map. On any failure the archive is discarded instead of closed. The result is true only if
// zip_close succeeds.
bool writeZip(const QString &path, const std::map<std::string, QByteArray> &members)
{
    int error = 0;
    zip_t *archive = zip_open(path.toUtf8().constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive)
        return false;
    for (const auto &[name, content] : members) {
        // libzip reads the buffer when the archive is closed: it keeps a copy alive until then and frees it. An empty
        // member has no buffer, which libzip would not free.
        void *copy = content.isEmpty() ? nullptr : std::malloc(size_t(content.size()));
        if (copy)
            std::memcpy(copy, content.constData(), size_t(content.size()));
        zip_source_t *source = zip_source_buffer(archive, copy, zip_uint64_t(content.size()), copy ? 1 : 0);
        // When no source was made, libzip never took the copy, so it is freed here.
        if (!source)
            std::free(copy);
        if (!source || zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE) < 0) {
            zip_source_free(source);
            zip_discard(archive);
            return false;
        }
    }
    return zip_close(archive) == 0;
}

// Wraps body in a coreProperties root that declares the cp and dc prefixes; body has to use those
// prefixes.
QByteArray coreXml(const QByteArray &body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
           "<cp:coreProperties xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
           "xmlns:dc=\"http://purl.org/dc/elements/1.1/\">"
        + body + "</cp:coreProperties>";
}

// Takes ownership of node and frees it. The serialised buffer is copied into the QByteArray and
// then released with free.
QByteArray propertyList(plist_t node, PlistFormat format)
{
    char *data = nullptr;
    uint32_t length = 0;
    if (format == PlistFormat::Binary)
        plist_to_bin(node, &data, &length);
    else
        plist_to_xml(node, &data, &length);
    plist_free(node);
    QByteArray bytes(data, qsizetype(length));
    std::free(data);
    return bytes;
}

// Each tag becomes a UTF-8 string element of a top-level array.
QByteArray tagPropertyList(const QStringList &tags, PlistFormat format)
{
    plist_t array = plist_new_array();
    for (const QString &tag : tags)
        plist_array_append_item(array, plist_new_string(tag.toUtf8().constData()));
    return propertyList(array, format);
}

// Holds one string, either as UTF-16 high byte first or as Latin-1. Each object's start is
// recorded as a single byte, so the list must stay under 256 bytes before the trailer. For
// example, "ab" without the array: the body starts at 8, the offset table sits at 11 holding 8,
// and the trailer's last byte is 11.
QByteArray handWrittenTextPropertyList(const QString &text, bool utf16, bool inArray)
{
    // Objects: [the array,] the text. Object references and offsets take one byte each.
    QByteArray body;
    if (utf16) {
        body += char(0x60 | text.size());
        for (const QChar c : text) {
            body += char(c.unicode() >> 8);
            body += char(c.unicode() & 0xff);
        }
    } else {
        body += char(0x50 | text.size());
        body += text.toLatin1();
    }
    QByteArray bytes("bplist00");
    QByteArray offsets;
    if (inArray) {
        offsets += char(bytes.size());
        bytes += "\xa1\x01";
    }
    offsets += char(bytes.size());
    bytes += body;
    const qsizetype tableOffset = bytes.size();
    bytes += offsets;
    QByteArray trailer(32, '\0');
    trailer[6] = 1; // offset size
    trailer[7] = 1; // object reference size
    trailer[15] = char(offsets.size()); // number of objects
    trailer[23] = 0; // top object
    trailer[31] = char(tableOffset);
    return bytes + trailer;
}

// lsetxattr sets the attribute on path itself rather than on a link's target. Flags 0 create the
// attribute or replace it.
bool setAttribute(const QString &path, const char *name, const QByteArray &bytes)
{
    return ::lsetxattr(path.toUtf8().constData(), name, bytes.constData(), size_t(bytes.size()), 0) == 0;
}

// Writes files that hold no picture and returns the paths actually written.
QStringList writeFilesWithoutPictures(const QString &folder)
{
    QStringList written;
    // When a corpus directory is set, four named samples are copied from its camera folder. Only
    // the copies that succeed are listed, and nothing is generated.
    if (const QString corpus = corpusDirectory(); !corpus.isEmpty()) {
        for (const char *name : { "MP3.mp3", "PDF.pdf", "Nikon.nef", "CanonRaw.cr2" }) {
            const QString target = folder + QChar(u'/') + QLatin1String(name);
            if (QFile::copy(corpus + QStringLiteral("/camera/") + QLatin1String(name), target))
                written << target;
        }
        return written;
    }
    const QString song = folder + QStringLiteral("/song.mp3");
    if (writeMp3(song, 1, {}))
        written << song;
    // Without a corpus, the files are generated: a one-second MP3, a minimal PDF, and 8192 seeded
    // random bytes named as a NEF.
    const std::pair<const char *, QByteArray> made[] { { "paper.pdf", pdf({}) }, { "stub.nef", randomBytes(8192, 7) } };
    for (const auto &[name, bytes] : made) {
        QFile file(folder + QChar(u'/') + QLatin1String(name));
        if (file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size())
            written << file.fileName();
    }
    return written;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The same size and seed always give the same bytes; each byte is the low eight bits of one
// mt19937 output.
QByteArray randomBytes(qsizetype size, unsigned seed)
{
    std::mt19937 generator(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (char &byte : bytes)
        byte = char(generator() & 0xff);
    return bytes;
}

// ---- A minimal DNG, written by hand ------------------------------------------------------------------------

namespace
{

// Least significant byte first: little(0x1234, 2) gives the bytes 34 12.
QByteArray little(quint32 value, int bytes)
{
    QByteArray result;
    for (int i = 0; i < bytes; ++i)
        result.append(char((value >> (8 * i)) & 0xff));
    return result;
}

// One TIFF directory: entries sorted by tag, values over four bytes stored right after the directory.
class TiffDirectory
{
public:
    // Setting a tag again replaces its value, so offsets can be filled in once the layout is known.
    void set(quint16 tag, quint16 type, quint32 count, const QByteArray &value)
    {
        // Replacing a value of four bytes or fewer keeps the directory's size, since such values
        // sit inside their entry.
        m_entries[tag] = { type, count, value };
    }
    void shorts(quint16 tag, std::initializer_list<quint16> values)
    {
        QByteArray bytes;
        for (const quint16 value : values)
            bytes.append(little(value, 2));
        set(tag, 3, quint32(values.size()), bytes);
    }
    void longs(quint16 tag, std::initializer_list<quint32> values)
    {
        QByteArray bytes;
        for (const quint32 value : values)
            bytes.append(little(value, 4));
        set(tag, 4, quint32(values.size()), bytes);
    }
    void ascii(quint16 tag, const QByteArray &text) { set(tag, 2, quint32(text.size() + 1), text + '\0'); }
    void rationals(quint16 tag, quint16 type, std::initializer_list<std::pair<qint32, qint32>> values)
    {
        QByteArray bytes;
        for (const auto &[numerator, denominator] : values)
            bytes.append(little(quint32(numerator), 4)).append(little(quint32(denominator), 4));
        set(tag, type, quint32(values.size()), bytes);
    }

    // The length of the output does not depend on the offset, so writing at 0 measures the
    // directory.
    quint32 size() const { return quint32(write(0).size()); }

    // Layout: a two-byte count, 12 bytes per entry, a four-byte link, then the long values. With 3
    // entries written at 8, the tail starts at 8 + 2 + 36 + 4 = 50. Entries come out in ascending
    // tag order, because the map is keyed by tag.
    QByteArray write(quint32 offset) const
    {
        QByteArray head = little(quint32(m_entries.size()), 2);
        QByteArray tail;
        const quint32 tailOffset = offset + 2 + 12 * quint32(m_entries.size()) + 4;
        for (const auto &[tag, entry] : m_entries) {
            head.append(little(tag, 2)).append(little(entry.type, 2)).append(little(entry.count, 4));
            if (entry.value.size() <= 4) {
                // A value of four bytes or fewer is stored in the entry itself, padded with zeros.
                head.append(entry.value.leftJustified(4, '\0'));
                continue;
            }
            head.append(little(tailOffset + quint32(tail.size()), 4));
            tail.append(entry.value);
            // Each tail value is padded to an even length, so the next value starts on an even
            // offset.
            if (tail.size() % 2)
                tail.append('\0');
        }
        head.append(little(0, 4)); // no next directory
        return head + tail;
    }

private:
    struct Entry {
        quint16 type = 0;
        quint32 count = 0;
        QByteArray value;
    };
    // Keyed by tag, so set replaces an existing tag rather than adding a duplicate.
    std::map<quint16, Entry> m_entries;
};

// Adds the camera identity, the orientation and fixed tags. The nine rationals form an identity 3
// by 3 matrix, and the three rationals are all ones.
void addCameraTags(TiffDirectory &directory, quint16 orientation)
{
    directory.ascii(271, "Talvex");
    directory.ascii(272, "Test Camera");
    directory.shorts(274, { orientation });
    directory.set(50706, 1, 4, QByteArray("\x01\x04\x00\x00", 4)); // DNG version 1.4
    directory.ascii(50708, "Talvex Test Camera");
    directory.rationals(
        50721, 10, { { 1, 1 }, { 0, 1 }, { 0, 1 }, { 0, 1 }, { 1, 1 }, { 0, 1 }, { 0, 1 }, { 0, 1 }, { 1, 1 } });
    directory.rationals(50728, 5, { { 1, 1 }, { 1, 1 }, { 1, 1 } });
    directory.shorts(50778, { 21 });
}

// Adds the tags shared by thumbnail and raw directories. The three sample sizes match the pixel
// bytes that buildDng writes: three bytes per thumbnail pixel and six per raw pixel.
void describeImage(TiffDirectory &directory, QSize size, bool thumbnail, quint32 byteCount)
{
    directory.longs(254, { thumbnail ? 1u : 0u });
    directory.longs(256, { quint32(size.width()) });
    directory.longs(257, { quint32(size.height()) });
    if (thumbnail)
        directory.shorts(258, { 8, 8, 8 });
    else
        directory.shorts(258, { 16, 16, 16 });
    directory.shorts(259, { 1 });
    directory.shorts(262, { quint16(thumbnail ? 2 : 34892) }); // RGB, or linear raw
    directory.shorts(277, { 3 });
    directory.longs(278, { quint32(size.height()) });
    directory.longs(279, { byteCount });
    directory.shorts(284, { 1 });
    // Set to 0 so the entry exists when the directory is sized. The callers overwrite it with the
    // position of the pixel data.
    directory.longs(273, { 0 });
    if (!thumbnail)
        directory.longs(50717, { 65535 });
}

// A linear (already demosaiced) DNG of one grey level. With a thumbnail, IFD0 holds the thumbnail and the raw
// image is its sub-IFD, as cameras write it.
QByteArray buildDng(
    QSize size, quint16 level, quint16 orientation, std::optional<QSize> thumbnail, quint8 thumbnailLevel)
{
    // Three two-byte samples per pixel, all at level: a 2 by 2 image takes 24 bytes.
    QByteArray rawPixels;
    rawPixels.reserve(qsizetype(size.width()) * size.height() * 6);
    for (qsizetype i = 0; i < qsizetype(size.width()) * size.height() * 3; ++i)
        rawPixels.append(little(level, 2));
    constexpr quint32 headerSize = 8;
    TiffDirectory raw;
    describeImage(raw, size, false, quint32(rawPixels.size()));
    if (!thumbnail) {
        addCameraTags(raw, orientation);
        // The pixels follow the single directory, which starts right after the eight-byte header.
        // Overwriting the four-byte value leaves raw.size() unchanged.
        raw.longs(273, { headerSize + raw.size() });
        return QByteArray("II*\0", 4) + little(headerSize, 4) + raw.write(headerSize) + rawPixels;
    }
    const QByteArray thumbPixels(qsizetype(thumbnail->width()) * thumbnail->height() * 3, char(thumbnailLevel));
    TiffDirectory first;
    describeImage(first, *thumbnail, true, quint32(thumbPixels.size()));
    addCameraTags(first, orientation);
    // The placeholder makes first.size() count this entry before the raw directory's position is
    // known.
    first.longs(330, { 0 });
    // File order: header, first directory, raw directory, thumbnail pixels, raw pixels. Each
    // position adds the size of what comes before it.
    const quint32 rawAt = headerSize + first.size();
    const quint32 thumbAt = rawAt + raw.size();
    first.longs(330, { rawAt });
    first.longs(273, { thumbAt });
    raw.longs(273, { thumbAt + quint32(thumbPixels.size()) });
    return QByteArray("II*\0", 4) + little(headerSize, 4) + first.write(headerSize) + raw.write(rawAt) + thumbPixels
        + rawPixels;
}

// Most significant byte first, as JPEG markers need: big(0x1234, 2) gives the bytes 12 34.
QByteArray big(quint32 value, int bytes)
{
    QByteArray result;
    for (int i = bytes - 1; i >= 0; --i)
        result.append(char((value >> (8 * i)) & 0xff));
    return result;
}

// Bits written from the most significant end, a 0xff byte followed by a stuffed zero, as JPEG scans hold them.
class ScanWriter
{
public:
    // Writes the low count bits of bits, highest bit first. A count of 0 writes nothing.
    void put(quint32 bits, int count)
    {
        for (int i = count - 1; i >= 0; --i) {
            m_byte = quint8((m_byte << 1) | ((bits >> i) & 1));
            if (++m_filled == 8)
                flushByte();
        }
    }
    QByteArray finish()
    {
        // Pads a partial last byte with one bits up to a byte boundary.
        while (m_filled != 0)
            put(1, 1);
        return m_bytes;
    }

private:
    void flushByte()
    {
        m_bytes.append(char(m_byte));
        // A zero is stuffed after each 0xff data byte, so the byte cannot be mistaken for the
        // start of a marker.
        if (m_byte == 0xff)
            m_bytes.append('\0');
        m_byte = 0;
        m_filled = 0;
    }

    QByteArray m_bytes;
    quint8 m_byte = 0;
    int m_filled = 0;
};

// A lossless JPEG (predictor 1, 16 bits) of a flat picture with three components. One Huffman table: difference
// category 0 is the code "0", categories 1 to 15 the five-bit codes from "10000" on.
QByteArray losslessJpeg(QSize size, quint16 level)
{
    // Each segment's length counts its body plus the two length bytes, but not the marker.
    QByteArray jpeg("\xff\xd8", 2);
    const auto segment = [&jpeg](quint8 marker, const QByteArray &body) {
        jpeg.append('\xff').append(char(marker)).append(big(quint32(body.size() + 2), 2)).append(body);
    };
    // Counts per code length: one code of length 1 and fifteen of length 5, followed by the
    // symbols 0 to 15. So category 3, for example, gets the code 0x10 + 2 = 10010.
    QByteArray table(1, '\0');
    for (int length = 1; length <= 16; ++length)
        table.append(char(length == 1 ? 1 : length == 5 ? 15 : 0));
    for (int category = 0; category <= 15; ++category)
        table.append(char(category));
    segment(0xc4, table);
    // The frame header holds 16-bit precision, the height and width big-endian, and three
    // components numbered 1 to 3. The scan header lists the same three components.
    QByteArray frame(1, char(16));
    frame.append(big(quint32(size.height()), 2)).append(big(quint32(size.width()), 2)).append(char(3));
    QByteArray scan(1, char(3));
    for (char component = 1; component <= 3; ++component) {
        frame.append(component).append('\x11').append('\0');
        scan.append(component).append('\0');
    }
    scan.append(char(1)).append('\0').append('\0');
    segment(0xc3, frame);
    segment(0xda, scan);

    ScanWriter bits;
    // Only the first sample of each component differs from its prediction (half the range); every other sample
    // repeats its neighbour.
    const int difference = int(level) - 32768;
    // The category is the bit length of the magnitude: a level of 36864 gives a difference of 4096
    // and category 13.
    const int magnitude = std::abs(difference);
    int category = 0;
    while ((magnitude >> category) != 0)
        ++category;
    for (int component = 0; component < 3; ++component) {
        bits.put(category == 0 ? 0 : 0x10 + quint32(category - 1), category == 0 ? 1 : 5);
        // A negative difference is written as difference + 2^category - 1. For example, level
        // 32000 gives -768 in category 10, which is written as 255.
        bits.put(quint32(difference < 0 ? difference + (1 << category) - 1 : difference), category);
    }
    // Samples interleave across the three components, so coding starts from index 3. Every later
    // sample matches its prediction and costs the one-bit code 0.
    for (qsizetype sample = 3; sample < qsizetype(size.width()) * size.height() * 3; ++sample)
        bits.put(0, 1);
    return jpeg + bits.finish() + QByteArray("\xff\xd9", 2);
}

} // namespace

// Builds a linear DNG of one grey level; with a thumbnail, the first directory holds the thumbnail
// and points to the raw image.
QByteArray makeDng(
    QSize size, quint16 level, quint16 orientation, std::optional<QSize> thumbnail, quint8 thumbnailLevel)
{
    return buildDng(size, level, orientation, thumbnail, thumbnailLevel);
}

// Builds a DNG whose raw image is made of square lossless JPEG tiles. It returns the bytes
// together with each tile's file offset.
TiledDng makeLosslessDng(QSize size, quint16 level, int tileSide)
{
    // Tile counts round up: a width of 100 with 64-pixel tiles needs 2 across.
    const int across = (size.width() + tileSide - 1) / tileSide;
    const int down = (size.height() + tileSide - 1) / tileSide;
    // Every tile is a full square; the ones over the right and bottom edges hold more than the picture.
    const QByteArray tile = losslessJpeg(QSize(tileSide, tileSide), level);
    constexpr quint32 headerSize = 8;
    TiffDirectory raw;
    raw.longs(254, { 0 });
    raw.longs(256, { quint32(size.width()) });
    raw.longs(257, { quint32(size.height()) });
    raw.shorts(258, { 16, 16, 16 });
    raw.shorts(259, { 7 });
    raw.shorts(262, { 34892 });
    raw.shorts(277, { 3 });
    raw.shorts(284, { 1 });
    raw.longs(322, { quint32(tileSide) });
    raw.longs(323, { quint32(tileSide) });
    raw.longs(50717, { 65535 });
    addCameraTags(raw, 1);
    // All tiles are the same flat picture, so one encoded tile is repeated count times.
    const int count = across * down;
    const auto sameForEach = [count](quint32 value) {
        QByteArray bytes;
        for (int i = 0; i < count; ++i)
            bytes.append(little(value, 4));
        return bytes;
    };
    // Both lists are filled first with count placeholders, so the directory can be sized.
    // Replacing them later with lists of the same length keeps every position.
    raw.set(324, 4, quint32(count), sameForEach(0));
    raw.set(325, 4, quint32(count), sameForEach(quint32(tile.size())));
    // Tile data starts right after the directory, and tile i sits at dataAt + i * tile.size().
    const quint32 dataAt = headerSize + raw.size();
    TiledDng dng;
    QByteArray offsets;
    for (int i = 0; i < count; ++i) {
        dng.tileOffsets.append(qsizetype(dataAt) + qsizetype(i) * tile.size());
        offsets.append(little(quint32(dng.tileOffsets.last()), 4));
    }
    raw.set(324, 4, quint32(count), offsets);
    // tileOffsets must match the offsets written into the directory, because both come from the
    // same loop.
    dng.bytes = QByteArray("II*\0", 4) + little(headerSize, 4) + raw.write(headerSize) + tile.repeated(count);
    return dng;
}

} // namespace Talvex::Test::Fixtures
