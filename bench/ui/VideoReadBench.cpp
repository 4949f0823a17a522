// The player's file source against GStreamer's own file source, side by side in one run:
// - demuxing whole clips (`source ! qtdemux`, every stream to a fakesink that does not wait for the clock): the bytes
//   each source read from the file and the wall time, for each layout of sound and picture in the file: a 30-s
//   1080p clip as the FFmpeg muxer writes it, 4K HEVC, a clip of about 1 GB, sound and picture in 1-s chunks, in 5-s
//   chunks, and not interleaved. Both sources alternate in every round; medians over the rounds;
// - playing in real time (decoded, sinks on the clock) the 1-s-chunk clip from a share read at 100 Mbit/s without
//   a client cache: a FUSE folder of this process's own that passes the clips through with direct I/O (no page
//   cache) and paces every read to 12.5 MB/s after 1 ms of latency. How much of the clip is played in the wall time
//   and the longest time the position stood still.
// The clips are made here with the FFmpeg libraries (H.264 or HEVC with AAC sound; the chunk layouts written packet
// by packet in chunk order), into --clips=DIR (kept, and reused when there) or a temporary folder. Options:
// --rounds=N (5), --large-mb=N (1024), --hevc-seconds=N (30), --no-share.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <dirent.h>
#include <fcntl.h>
#include <gst/gst.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Selects the FUSE 3 interface (version 3.1) that the share's callbacks below are written against.
// It has to come before the header, which reads it to pick signatures such as the readdir flags
// and the file info passed to getattr.
#define FUSE_USE_VERSION 31
#include <fuse.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include "foundation/VideoFileSource.h"

namespace
{

using Clock = std::chrono::steady_clock;

// Takes the vector by value, so sorting leaves the caller's timings alone. With {3, 1, 2} the
// middle index is 1 and the result is 2. With {4, 1, 3, 2} it averages the sorted values at
// indexes 1 and 2, giving 2.5. An empty list gives 0.
double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// ---- Clips ----------------------------------------------------------------------------------------------------------

struct Stream {
    // Codec setup taken from the encoder once it is done, copied into each output stream by mux;
    // the packets' stamps are in timeBase.
    AVCodecParameters *parameters = nullptr;
    AVRational timeBase {};
    // Packets in the order the encoder returned them. mux clones each one before writing and
    // leaves these in place, so one encoding can be muxed into several layouts and loop counts.
    std::vector<AVPacket *> packets;
};

// The encoded picture and sound of one clip. ok is set only when both streams came out with at
// least one packet, and callers check it before muxing.
struct Encoded {
    Stream video;
    Stream audio;
    double seconds = 0;
    bool ok = false;
};

// Drains what an encoder has ready into `stream`.
void drain(AVCodecContext *context, Stream &stream)
{
    // avcodec_receive_packet returns nonzero both when the encoder wants more input and when it is
    // fully flushed. Either way the spare packet is freed and the loop ends.
    for (;;) {
        AVPacket *packet = av_packet_alloc();
        if (avcodec_receive_packet(context, packet) != 0) {
            av_packet_free(&packet);
            return;
        }
        stream.packets.push_back(packet);
    }
}

// `seconds` of a moving picture with fine grain (so that it costs a camera's bit rate) and a tone.
Encoded encode(const char *encoderName, int width, int height, int fps, int seconds, int64_t bitRate)
{
    Encoded result;
    result.seconds = seconds;
    // If the FFmpeg build lacks either encoder, result.ok stays false and the clip is reported as
    // not made.
    const AVCodec *videoCodec = avcodec_find_encoder_by_name(encoderName);
    const AVCodec *audioCodec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!videoCodec || !audioCodec)
        return result;

    AVCodecContext *video = avcodec_alloc_context3(videoCodec);
    video->width = width;
    video->height = height;
    video->pix_fmt = AV_PIX_FMT_YUV420P;
    video->time_base = AVRational { 1, fps };
    video->framerate = AVRational { fps, 1 };
    // A key frame every two seconds: at 30 fps, a group of 60 frames.
    video->gop_size = fps * 2;
    video->bit_rate = bitRate;
    // MP4 keeps the codec's setup in the stream header rather than in the packets, so both
    // encoders are asked for global headers.
    video->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    av_opt_set(video->priv_data, "preset", "ultrafast", 0);
    if (std::strcmp(encoderName, "libx265") == 0)
        av_opt_set(video->priv_data, "x265-params", "log-level=error", 0);
    AVCodecContext *audio = avcodec_alloc_context3(audioCodec);
    audio->sample_fmt = AV_SAMPLE_FMT_FLTP;
    audio->sample_rate = 48000;
    av_channel_layout_default(&audio->ch_layout, 2);
    audio->bit_rate = 128000;
    audio->time_base = AVRational { 1, 48000 };
    audio->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // If either context fails to open, both are freed and the empty result is returned.
    if (avcodec_open2(video, videoCodec, nullptr) < 0 || avcodec_open2(audio, audioCodec, nullptr) < 0) {
        avcodec_free_context(&video);
        avcodec_free_context(&audio);
        return result;
    }

    AVFrame *picture = av_frame_alloc();
    picture->format = video->pix_fmt;
    picture->width = width;
    picture->height = height;
    av_frame_get_buffer(picture, 0);
    // A fixed seed, so every run draws the same picture and a clip made again has the same
    // content.
    uint32_t grain = 12345;
    // fps × seconds frames, 900 for a 30-s clip at 30 fps. Each frame is numbered by pts in the
    // 1/fps time base.
    for (int frame = 0; frame < fps * seconds; ++frame) {
        // The encoder may still hold the last frame's buffers. In that case this gives a fresh
        // buffer, so that data is not written over.
        av_frame_make_writable(picture);
        for (int y = 0; y < height; ++y) {
            uint8_t *line = picture->data[0] + std::ptrdiff_t(y) * picture->linesize[0];
            for (int x = 0; x < width; ++x) {
                // Three shift-and-xor steps of a 32-bit xorshift generator. Its low four bits add
                // 0 to 15 of noise to every luma sample.
                grain ^= grain << 13;
                grain ^= grain >> 17;
                grain ^= grain << 5;
                // A diagonal pattern that moves 6 pixels right and 2 down per frame. The cast
                // keeps the low 8 bits, so the pattern wraps around rather than clipping.
                line[x] = uint8_t(((x + frame * 6) ^ (y + frame * 2)) / 4 + 40 + (grain & 15));
            }
        }
        // 4:2:0 chroma: each of the two planes has half the lines, each half the width. They are
        // filled with a flat value that drifts with the line and the frame.
        for (int plane = 1; plane < 3; ++plane)
            for (int y = 0; y < height / 2; ++y)
                std::memset(picture->data[plane] + std::ptrdiff_t(y) * picture->linesize[plane],
                    (plane == 1 ? 100 : 150) + (y + frame) % 40, std::size_t(width / 2));
        picture->pts = frame;
        avcodec_send_frame(video, picture);
        drain(video, result.video);
    }
    // A null frame flushes the encoder, and the second drain collects the delayed packets.
    avcodec_send_frame(video, nullptr);
    drain(video, result.video);

    AVFrame *sound = av_frame_alloc();
    sound->format = audio->sample_fmt;
    // AAC encodes a fixed number of samples per frame; the loop below steps by that count.
    sound->nb_samples = audio->frame_size;
    sound->sample_rate = audio->sample_rate;
    av_channel_layout_copy(&sound->ch_layout, &audio->ch_layout);
    av_frame_get_buffer(sound, 0);
    // Only whole frames are sent. With 1024-sample frames, 30 s is 1,440,000 samples, so 1407
    // frames go out and the sound ends a little after 30 s; mux's period allows for that.
    for (int64_t sample = 0; sample < int64_t(48000) * seconds; sample += audio->frame_size) {
        av_frame_make_writable(sound);
        for (int channel = 0; channel < 2; ++channel) {
            auto *data = reinterpret_cast<float *>(sound->data[channel]);
            for (int i = 0; i < audio->frame_size; ++i)
                data[i] = 0.2f * float(std::sin(double(sample + i) * 2 * M_PI * (440 + 110 * channel) / 48000));
        }
        sound->pts = sample;
        avcodec_send_frame(audio, sound);
        drain(audio, result.audio);
    }
    avcodec_send_frame(audio, nullptr);
    drain(audio, result.audio);

    // Copies each encoder's setup, including the global header it made, for the muxer's streams.
    result.video.parameters = avcodec_parameters_alloc();
    avcodec_parameters_from_context(result.video.parameters, video);
    result.video.timeBase = video->time_base;
    result.audio.parameters = avcodec_parameters_alloc();
    avcodec_parameters_from_context(result.audio.parameters, audio);
    result.audio.timeBase = audio->time_base;
    av_frame_free(&picture);
    av_frame_free(&sound);
    avcodec_free_context(&video);
    avcodec_free_context(&audio);
    result.ok = !result.video.packets.empty() && !result.audio.packets.empty();
    return result;
}

// AsMuxed lets the muxer interleave by time. The other three fix the order by writing packets in a
// set sequence.
enum class Layout { AsMuxed, Chunks1s, Chunks5s, NotInterleaved };

// Writes the packets `loops` times one after another into an MP4 file: as the muxer interleaves them, or in chunks
// of sound then picture written in that order, or all picture and then all sound.
bool mux(const Encoded &clip, const std::string &path, Layout layout, int loops = 1)
{
    AVFormatContext *output = nullptr;
    // The mp4 format is named outright, so the extension of path does not matter.
    if (avformat_alloc_output_context2(&output, nullptr, "mp4", path.c_str()) < 0)
        return false;
    const Stream *streams[2] = { &clip.video, &clip.audio };
    for (const Stream *stream : streams) {
        AVStream *made = avformat_new_stream(output, nullptr);
        avcodec_parameters_copy(made->codecpar, stream->parameters);
        // A zero tag lets the MP4 muxer choose its own tag for the codec.
        made->codecpar->codec_tag = 0;
        made->time_base = stream->timeBase;
    }
    if (avio_open(&output->pb, path.c_str(), AVIO_FLAG_WRITE) < 0 || avformat_write_header(output, nullptr) < 0) {
        avformat_free_context(output);
        return false;
    }
    // A loop starts a second after the length: the sound runs a little past it (the encoder's last frame).
    const double period = clip.seconds + 1;
    // Each packet of a stream in order, the loops after each other, with the time it is placed by.
    struct Item {
        // 0 for picture, 1 for sound, in the order the streams were added.
        int stream;
        int loop;
        const AVPacket *packet;
        // Seconds from the start of the file. For a 30-s clip the period is 31 s, so a packet at
        // 0.5 s in loop 2 is placed at 62.5 s.
        double at;
    };
    std::vector<Item> items[2];
    for (int s = 0; s < 2; ++s)
        for (int loop = 0; loop < loops; ++loop)
            for (const AVPacket *packet : streams[s]->packets) {
                // Picture uses its decoding stamp, which rises in the order packets must be
                // written even when frames are reordered. Sound is not reordered, so its
                // presentation stamp serves.
                const int64_t stamp = s == 0 ? packet->dts : packet->pts;
                items[s].push_back({ s, loop, packet, loop * period + double(stamp) * av_q2d(streams[s]->timeBase) });
            }
    bool ok = true;
    const auto write = [&](const Item &item, bool interleaved) {
        AVPacket *packet = av_packet_clone(item.packet);
        const AVRational base = streams[item.stream]->timeBase;
        // The loop's offset in ticks of the stream's time base. For loop 2 of a 31-s period in the
        // picture's 1/30 base that is 1860 ticks, added to both stamps so they stay in step.
        const int64_t shift = int64_t(std::llround(item.loop * period / av_q2d(base)));
        packet->pts += shift;
        packet->dts += shift;
        packet->stream_index = item.stream;
        // The muxer may give an output stream a different time base once the header is written, so
        // stamps are rescaled after the shift.
        av_packet_rescale_ts(packet, base, output->streams[item.stream]->time_base);
        // av_interleaved_write_frame buffers packets and reorders them by time across streams.
        // av_write_frame writes at once in the order given, which keeps the chunk and
        // not-interleaved orders intact. After any failed write ok stays false, but writing goes
        // on.
        ok = ok && (interleaved ? av_interleaved_write_frame(output, packet) : av_write_frame(output, packet)) >= 0;
        av_packet_free(&packet);
    };
    if (layout == Layout::AsMuxed) {
        std::size_t v = 0;
        std::size_t a = 0;
        while (v < items[0].size() || a < items[1].size()) {
            // Takes the earlier of the two next packets, picture on a tie. Once one list is used
            // up, the rest of the other is written.
            const bool takeVideo = a >= items[1].size() || (v < items[0].size() && items[0][v].at <= items[1][a].at);
            write(takeVideo ? items[0][v++] : items[1][a++], true);
        }
    } else if (layout == Layout::NotInterleaved) {
        for (const Item &item : items[0])
            write(item, false);
        for (const Item &item : items[1])
            write(item, false);
    } else {
        const double chunk = layout == Layout::Chunks1s ? 1 : 5;
        std::size_t next[2] = { 0, 0 };
        // Each value of end closes one chunk. With 1-s chunks: every sound packet placed before 1
        // s, then every picture packet before 1 s, then the same up to 2 s, and on until both
        // lists are written.
        for (double end = chunk; next[0] < items[0].size() || next[1] < items[1].size(); end += chunk)
            for (const int s : { 1, 0 })
                while (next[s] < items[s].size() && items[s][next[s]].at < end)
                    write(items[s][next[s]++], false);
    }
    // The trailer, which holds the index, is written even after a failed packet. Its own failure
    // also makes the result false.
    ok = av_write_trailer(output) >= 0 && ok;
    avio_closep(&output->pb);
    avformat_free_context(output);
    return ok;
}

// ---- Demuxing -------------------------------------------------------------------------------------------------------

struct Counted {
    // Atomic because the probe adds from the source's streaming thread, while the main thread
    // reads the total afterwards.
    std::atomic<guint64> bytes = 0;
};

// Adds each buffer's size and passes the buffer on unchanged; events and queries are not counted.
GstPadProbeReturn countBytes(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    if (GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info))
        static_cast<Counted *>(data)->bytes += gst_buffer_get_size(buffer);
    return GST_PAD_PROBE_OK;
}

GstElement *makeSource(const std::string &path, bool ours)
{
    // The player's own element is given a URI through the URI-handler interface; the stock filesrc
    // takes a plain location.
    GstElement *source = gst_element_factory_make(ours ? "talvexfilesrc" : "filesrc", nullptr);
    if (ours) {
        gchar *uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
        gst_uri_handler_set_uri(GST_URI_HANDLER(source), uri, nullptr);
        g_free(uri);
    } else {
        g_object_set(source, "location", path.c_str(), nullptr);
    }
    return source;
}

// bytesRead is what the source read from the file, bytesHanded what passed its pad. For the stock
// source demux sets both from the same count.
struct Run {
    bool ok = false;
    double seconds = 0;
    guint64 bytesRead = 0;
    guint64 bytesHanded = 0;
};

// Called for every new output pad of the demuxer or decodebin. Each stream gets a fake sink of its
// own in the same pipeline.
void linkToFakeSink(GstElement *element, GstPad *pad, gpointer data)
{
    const bool sync = GPOINTER_TO_INT(data) != 0;
    // gst_element_get_parent returns a new reference, which is dropped at the end.
    GstElement *pipeline = GST_ELEMENT(gst_element_get_parent(element));
    GstElement *sink = gst_element_factory_make("fakesink", nullptr);
    // Demuxing alone, a sink that waited for the others to preroll would hold the demuxer's only thread.
    g_object_set(sink, "sync", gboolean(sync), "async", gboolean(sync), nullptr);
    gst_bin_add(GST_BIN(pipeline), sink);
    // The pipeline is already on its way to PLAYING when pads appear, so the new sink has to be
    // brought to the same state before it can take data.
    gst_element_sync_state_with_parent(sink);
    GstPad *sinkPad = gst_element_get_static_pad(sink, "sink");
    gst_pad_link(pad, sinkPad);
    gst_object_unref(sinkPad);
    gst_object_unref(pipeline);
}

// Waits for the end of the stream or an error; `tick` is called every 50 ms and may end the wait by returning false.
bool waitForEnd(GstElement *pipeline, double limitSeconds, const std::function<bool()> &tick = {})
{
    // The bus is polled rather than watched, so no main loop is needed; the 50-ms poll is also the
    // tick interval.
    GstBus *bus = gst_element_get_bus(pipeline);
    const auto deadline = Clock::now() + std::chrono::duration<double>(limitSeconds);
    // Becomes true only on end of stream. An error, the deadline, or a tick returning false all
    // give false.
    bool ended = false;
    while (Clock::now() < deadline) {
        GstMessage *message
            = gst_bus_timed_pop_filtered(bus, 50 * GST_MSECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        if (message) {
            if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
                GError *error = nullptr;
                gst_message_parse_error(message, &error, nullptr);
                std::fprintf(stderr, "  error: %s\n", error->message);
                g_error_free(error);
            } else {
                ended = true;
            }
            gst_message_unref(message);
            break;
        }
        if (tick && !tick())
            break;
    }
    gst_object_unref(bus);
    return ended;
}

// One timed demux of a whole file, from the switch to PLAYING to end of stream, with a limit of
// 900 s.
Run demux(const std::string &path, bool ours)
{
    Run run;
    GstElement *pipeline = gst_pipeline_new(nullptr);
    GstElement *source = makeSource(path, ours);
    GstElement *demuxer = gst_element_factory_make("qtdemux", nullptr);
    gst_bin_add_many(GST_BIN(pipeline), source, demuxer, nullptr);
    // qtdemux reads in push or pull mode depending on what the source offers. The probe types
    // below cover both, so buffers are counted either way.
    gst_element_link(source, demuxer);
    // 0 as the data gives unsynced sinks, so the run measures reading and demuxing as fast as they
    // go.
    g_signal_connect(demuxer, "pad-added", G_CALLBACK(linkToFakeSink), GINT_TO_POINTER(0));
    Counted counted;
    GstPad *pad = gst_element_get_static_pad(source, "src");
    gst_pad_add_probe(pad,
        GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_PUSH | GST_PAD_PROBE_TYPE_PULL), countBytes,
        &counted, nullptr);
    gst_object_unref(pad);
    // Timing starts before the state change, so it includes opening the file and reading its
    // header.
    const auto start = Clock::now();
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    run.ok = waitForEnd(pipeline, 900);
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Stopping to NULL ends the streaming threads before the counts are read, so nothing is added
    // afterwards.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    run.bytesHanded = counted.bytes;
    if (ours) {
        guint64 read = 0;
        // The player's source reports through this property what it read from the file, which can
        // differ from what it handed on.
        g_object_get(source, "bytes-read", &read, nullptr);
        run.bytesRead = read;
    } else {
        // The stock source reads exactly what it hands on.
        run.bytesRead = counted.bytes;
    }
    gst_object_unref(pipeline);
    return run;
}

// ---- Playing from a paced share -------------------------------------------------------------------------------------

struct Play {
    // ended is true only when the end of stream came within the limit. reached is the furthest
    // position in seconds. firstMove is the wall time until the position first went forward;
    // longestStill is the longest wall gap between forward moves.
    bool ended = false;
    double wall = 0;
    double reached = 0;
    double firstMove = 0;
    double longestStill = 0;
    guint64 bytesRead = 0;
};

// Calls linkToFakeSink with 1, so decoded streams go to sinks that keep to the clock and preroll,
// and the clip plays in real time.
void linkDecoded(GstElement *element, GstPad *pad, gpointer) { linkToFakeSink(element, pad, GINT_TO_POINTER(1)); }

Play play(const std::string &path, bool ours, double limitSeconds)
{
    Play result;
    GstElement *pipeline = gst_pipeline_new(nullptr);
    GstElement *source = makeSource(path, ours);
    GstElement *decoder = gst_element_factory_make("decodebin", nullptr);
    gst_bin_add_many(GST_BIN(pipeline), source, decoder, nullptr);
    gst_element_link(source, decoder);
    // decodebin adds a pad for each decoded stream once it has set up a demuxer and decoders
    // inside itself.
    g_signal_connect(decoder, "pad-added", G_CALLBACK(linkDecoded), nullptr);
    Counted counted;
    GstPad *pad = gst_element_get_static_pad(source, "src");
    gst_pad_add_probe(pad,
        GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_PUSH | GST_PAD_PROBE_TYPE_PULL), countBytes,
        &counted, nullptr);
    gst_object_unref(pad);
    const auto start = Clock::now();
    auto lastMove = start;
    // -1 marks that no position has been seen yet.
    gint64 lastPosition = -1;
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    result.ended = waitForEnd(pipeline, limitSeconds, [&] {
        gint64 position = 0;
        const auto now = Clock::now();
        // The position counts as moving only when it is past the last one seen. A failed query or
        // an unchanged value leaves lastMove where it was, so the still time grows.
        if (gst_element_query_position(pipeline, GST_FORMAT_TIME, &position) && position > lastPosition) {
            // The first forward move sets firstMove rather than a still time, so start-up is not
            // counted as a stall.
            if (lastPosition < 0 || result.firstMove == 0)
                result.firstMove = std::chrono::duration<double>(now - start).count();
            else
                result.longestStill
                    = std::max(result.longestStill, std::chrono::duration<double>(now - lastMove).count());
            lastPosition = position;
            lastMove = now;
        }
        // Always true: the wait ends only at end of stream, on an error or at the time limit.
        return true;
    });
    result.wall = std::chrono::duration<double>(Clock::now() - start).count();
    gint64 position = 0;
    // One more query after the wait catches a position reached in the last 50 ms.
    if (gst_element_query_position(pipeline, GST_FORMAT_TIME, &position))
        lastPosition = std::max(lastPosition, position);
    // Nanoseconds to seconds. If no position was ever seen, the result is 0.
    result.reached = double(std::max<gint64>(lastPosition, 0)) / GST_SECOND;
    // When the play did not end, the time since the last move also counts as still time, so a
    // stall that lasts to the limit is measured.
    if (!result.ended)
        result.longestStill
            = std::max(result.longestStill, std::chrono::duration<double>(Clock::now() - lastMove).count());
    gst_element_set_state(pipeline, GST_STATE_NULL);
    if (ours)
        g_object_get(source, "bytes-read", &result.bytesRead, nullptr);
    else
        result.bytesRead = counted.bytes;
    gst_object_unref(pipeline);
    return result;
}

// The share: a FUSE file system passing a folder through read-only, with direct I/O and a link of 100 Mbit/s.
std::string shareRoot;
std::mutex linkLock;
// When the link finishes the last booked read. The default value is earlier than any now, so the
// first read starts at once.
Clock::time_point linkFree;

// FUSE paths start with "/", so this joins them onto the folder being passed through.
std::string underlying(const char *path) { return shareRoot + path; }

int shareGetattr(const char *path, struct stat *status, fuse_file_info *)
{
    // FUSE takes errors as negated errno values. lstat reports a link as a link rather than
    // following it.
    return ::lstat(underlying(path).c_str(), status) == 0 ? 0 : -errno;
}

int shareReaddir(const char *path, void *buffer, fuse_fill_dir_t fill, off_t, fuse_file_info *, fuse_readdir_flags)
{
    // Lists the real folder. Each name is passed with no attributes and offset 0, so the whole
    // listing goes out in one call.
    DIR *folder = ::opendir(underlying(path).c_str());
    if (!folder)
        return -errno;
    while (const dirent *entry = ::readdir(folder))
        fill(buffer, entry->d_name, nullptr, 0, fuse_fill_dir_flags(0));
    ::closedir(folder);
    return 0;
}

int shareOpen(const char *path, fuse_file_info *info)
{
    const int fd = ::open(underlying(path).c_str(), O_RDONLY);
    if (fd < 0)
        return -errno;
    // The descriptor is kept in the file handle for shareRead and closed by shareRelease.
    info->fh = uint64_t(fd);
    // Direct I/O sends every read to shareRead instead of the kernel's page cache, and keep_cache
    // at 0 keeps no cached pages across opens. So every byte pays the link's cost.
    info->direct_io = 1;
    info->keep_cache = 0;
    return 0;
}

int shareRead(const char *, char *buffer, size_t size, off_t offset, fuse_file_info *info)
{
    // pread takes the offset itself, so reads running on FUSE's threads share no file position.
    const ssize_t got = ::pread(int(info->fh), buffer, size, offset);
    if (got < 0)
        return -errno;
    // One link for every read: 1 ms of latency and 12.5 MB/s, one read after another.
    Clock::time_point done;
    {
        const std::lock_guard locker(linkLock);
        const auto start = std::max(Clock::now(), linkFree);
        // Reads queue on one link: each starts at now or at linkFree, whichever is later. A
        // 131072-byte read costs 1000 µs plus 131072 × 1000000 / 12500000 = 10485 µs, about 11.5
        // ms in all.
        done = start + std::chrono::microseconds(1000) + std::chrono::microseconds(int64_t(got) * 1000000 / 12500000);
        linkFree = done;
    }
    // The sleep is outside the lock, so other reads can book their turn on the link while this one
    // waits.
    std::this_thread::sleep_until(done);
    // A short count at the end of the file is passed on as it is.
    return int(got);
}

int shareRelease(const char *, fuse_file_info *info)
{
    ::close(int(info->fh));
    return 0;
}

// Mounts the share at `mountPoint` in a child process; its id, or -1.
pid_t mountShare(const std::string &root, const std::string &mountPoint)
{
    // The parent gets the child's id straight back, or -1 if fork failed. Only the child goes on
    // to run the server.
    const pid_t child = ::fork();
    if (child != 0)
        return child;
    shareRoot = root;
    fuse_operations operations {};
    operations.getattr = shareGetattr;
    operations.readdir = shareReaddir;
    operations.open = shareOpen;
    operations.read = shareRead;
    operations.release = shareRelease;
    // The arguments fuse_main parses: a program name, then -f to stay in the foreground so this
    // child is the server the parent waits for, then the mount options and the mount point.
    std::string name = "talvex-paced-share";
    std::string foreground = "-f";
    std::string option = "-o";
    // ro makes the mount read-only, and fsname is the name shown for it in the mount table.
    std::string options = "ro,fsname=talvexpaced";
    std::string where = mountPoint;
    char *arguments[] = { name.data(), foreground.data(), option.data(), options.data(), where.data(), nullptr };
    // _Exit ends the child without unwinding main's frame. The child therefore never destroys the
    // parent's objects, such as the temporary folder.
    std::_Exit(fuse_main(5, arguments, &operations, nullptr));
}

// A mounted file system has a device number different from that of the folder above it. Before the
// mount, or after it goes away, the two match.
bool mounted(const std::string &mountPoint)
{
    struct stat inside {
    };
    struct stat above {
    };
    return ::stat(mountPoint.c_str(), &inside) == 0 && ::stat((mountPoint + "/..").c_str(), &above) == 0
        && inside.st_dev != above.st_dev;
}

// The first --name=value wins, and the text after the = is returned as it is.
std::string option(int argc, char **argv, const char *name, const std::string &fallback)
{
    const std::string prefix = std::string("--") + name + "=";
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0)
            return argv[i] + prefix.size();
    return fallback;
}

// Only the exact --name counts; --name=value does not.
bool flag(int argc, char **argv, const char *name)
{
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == std::string("--") + name)
            return true;
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    // Line buffering, so each result line appears at once even when output goes to a pipe or a
    // file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QTemporaryDir temporary;
    // By default the clips go into the temporary folder and are removed at the end. With --clips
    // they are kept and reused on the next run.
    const std::string clips = option(argc, argv, "clips", temporary.path().toStdString() + "/clips");
    // At least one round: a missing, zero or non-numeric value gives 1.
    const int rounds = std::max(1, std::atoi(option(argc, argv, "rounds", "5").c_str()));
    const int largeMegabytes = std::atoi(option(argc, argv, "large-mb", "1024").c_str());
    const int hevcSeconds = std::atoi(option(argc, argv, "hevc-seconds", "30").c_str());
    const bool share = !flag(argc, argv, "no-share");
    QDir().mkpath(QString::fromStdString(clips));
    // The mount point is always in the temporary folder, whether or not --clips is given.
    const std::string mountPoint = temporary.path().toStdString() + "/share";
    QDir().mkpath(QString::fromStdString(mountPoint));

    // Before any thread of this process: the share's server is a child of its own.
    pid_t server = -1;
    if (share) {
        server = mountShare(clips, mountPoint);
        // Up to 200 checks 50 ms apart, about 10 s, for the server to finish mounting. A failed
        // fork (-1) skips the wait.
        for (int i = 0; i < 200 && server > 0 && !mounted(mountPoint); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The same check later leaves out the play, and a running server child is still stopped at
        // the end.
        if (!mounted(mountPoint))
            std::printf("the paced share could not be mounted: its figures are left out\n");
    }
    // On failure the run stops with code 1 before any clip is made.
    if (!Talvex::VideoFileSource::install()) {
        std::printf("GStreamer cannot be initialised\n");
        return 1;
    }

    struct Clip {
        std::string name;
        std::string what;
    };
    // The clips that were made or found, in that order; only these get a row in the table.
    std::vector<Clip> made;
    const auto have
        = [&](const std::string &name) { return QFileInfo::exists(QString::fromStdString(clips + "/" + name)); };
    // An existing file is reused unchecked. A failed write removes whatever part was written and
    // leaves the clip out of the table.
    const auto build
        = [&](const std::string &name, const std::string &what, const std::function<bool(const std::string &)> &write) {
              const std::string path = clips + "/" + name;
              if (!have(name)) {
                  const auto start = Clock::now();
                  if (!write(path)) {
                      std::printf("%s: could not be made\n", name.c_str());
                      QFile::remove(QString::fromStdString(path));
                      return;
                  }
                  std::printf(
                      "made %s in %.0f s\n", name.c_str(), std::chrono::duration<double>(Clock::now() - start).count());
              }
              // Reached both when the clip was just made and when it was already there.
              made.push_back({ name, what });
          };

    Encoded hd;
    // The 1080p encoding is made on first use and kept once it has succeeded. It is shared by the
    // four layouts and the large clip, and never made when all their files exist.
    const auto hdClip = [&]() -> const Encoded & {
        if (!hd.ok)
            hd = encode("libx264", 1920, 1080, 30, 30, 16000000);
        return hd;
    };
    const std::vector<std::pair<std::string, Layout>> layouts = {
        { "hd-as-muxed.mp4", Layout::AsMuxed },
        { "hd-chunks-1s.mp4", Layout::Chunks1s },
        { "hd-chunks-5s.mp4", Layout::Chunks5s },
        { "hd-not-interleaved.mp4", Layout::NotInterleaved },
    };
    const char *layoutWords[] = { "30-s 1080p H.264, as muxed", "1-s chunks", "5-s chunks", "not interleaved" };
    // The lambda holds i by reference; build runs it before the loop moves on.
    for (std::size_t i = 0; i < layouts.size(); ++i)
        build(layouts[i].first, layoutWords[i],
            [&](const std::string &path) { return hdClip().ok && mux(hdClip(), path, layouts[i].second); });
    // HEVC needs libx265 in the FFmpeg build; without it the clip is skipped rather than counted
    // as failed.
    if (!avcodec_find_encoder_by_name("libx265")) {
        std::printf("no HEVC encoder in libavcodec: the 4K HEVC clip is left out\n");
    } else {
        build("uhd-hevc.mp4", "4K HEVC, as muxed", [&](const std::string &path) {
            // Encoded inside the lambda, so the 4K clip is encoded only when its file is missing.
            Encoded uhd = encode("libx265", 3840, 2160, 30, hevcSeconds, 40000000);
            return uhd.ok && mux(uhd, path, Layout::AsMuxed);
        });
    }
    build("large.mp4", "large (1080p stream copied in a loop), as muxed", [&](const std::string &path) {
        const std::string first = clips + "/" + layouts[0].first;
        const double perLoop = double(QFileInfo(QString::fromStdString(first)).size());
        // The loop count comes from the size of the as-muxed 1080p file. With --large-mb=1024 and
        // a 60,000,000-byte file, 1,073,741,824 / 60,000,000 is 17.9, so 18 loops. If that file is
        // missing, one loop.
        const int loops = perLoop > 0 ? std::max(1, int(std::ceil(largeMegabytes * 1048576.0 / perLoop))) : 1;
        return hdClip().ok && mux(hdClip(), path, Layout::AsMuxed, loops);
    });

    std::printf("\nDemuxing whole clips on the local disk (%d rounds, medians; both sources alternate)\n", rounds);
    std::printf("%-48s %10s | %14s %14s %6s | %9s %9s %6s\n", "clip", "size MB", "read: stock", "ours", "ratio",
        "ms: stock", "ours", "ratio");
    for (const Clip &clip : made) {
        const std::string path = clips + "/" + clip.name;
        std::vector<double> stockTimes;
        std::vector<double> ourTimes;
        guint64 stockBytes = 0;
        guint64 ourBytes = 0;
        guint64 ourHanded = 0;
        bool ok = true;
        for (int round = 0; round < rounds; ++round)
            for (const bool ours : round % 2 ? std::vector<bool> { true, false } : std::vector<bool> { false, true }) {
                const Run run = demux(path, ours);
                // A single failed run marks the whole row.
                ok = ok && run.ok;
                (ours ? ourTimes : stockTimes).push_back(run.seconds * 1000);
                (ours ? ourBytes : stockBytes) = std::max(ours ? ourBytes : stockBytes, run.bytesRead);
                // Only the last round's handed-on count is kept.
                if (ours)
                    ourHanded = run.bytesHanded;
            }
        // Megabytes here are 10^6 bytes.
        const double size = double(QFileInfo(QString::fromStdString(path)).size()) / 1e6;
        std::printf("%-48s %10.1f | %14llu %14llu %5.2fx | %9.0f %9.0f %5.2fx%s\n", clip.what.c_str(), size,
            static_cast<unsigned long long>(stockBytes), static_cast<unsigned long long>(ourBytes),
            stockBytes ? double(ourBytes) / double(stockBytes) : 0.0, median(stockTimes), median(ourTimes),
            median(stockTimes) > 0 ? median(ourTimes) / median(stockTimes) : 0.0, ok ? "" : "  (a run failed)");
        // Since the stock source reads exactly what it hands on, this line appears only when ours
        // passed on a different amount than stock read.
        if (ourHanded != stockBytes)
            std::printf("  handed on by ours: %llu bytes\n", static_cast<unsigned long long>(ourHanded));
    }

    // The play needs the share mounted and the 1-s-chunk clip present in the clips folder, which
    // the share passes through.
    if (share && mounted(mountPoint) && have("hd-chunks-1s.mp4")) {
        std::printf("\nPlaying the 1-s-chunk clip in real time from the share (100 Mbit/s, 1 ms a read, no cache)\n");
        std::printf("%-8s %10s %10s %12s %16s %12s\n", "source", "wall s", "clip s", "first move s", "longest still s",
            "MB read");
        for (const bool ours : { false, true }) {
            // A 50-s limit: the 30-s clip plus 20 s for start-up and stalls.
            const Play run = play(mountPoint + "/hd-chunks-1s.mp4", ours, 30 + 20);
            std::printf("%-8s %10.1f %10.1f %12.2f %16.2f %12.1f%s\n", ours ? "ours" : "stock", run.wall, run.reached,
                run.firstMove, run.longestStill, double(run.bytesRead) / 1e6,
                run.ended ? "" : "  (did not reach the end)");
        }
    }

    // A lazy unmount detaches the share at once. The child then gets up to 100 × 50 ms, about 5 s,
    // to exit before it is sent SIGTERM and waited for without a limit.
    if (server > 0) {
        ::umount2(mountPoint.c_str(), MNT_DETACH);
        int status = 0;
        for (int i = 0; i < 100 && ::waitpid(server, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (::waitpid(server, &status, WNOHANG) == 0) {
            ::kill(server, SIGTERM);
            ::waitpid(server, &status, 0);
        }
    }
    // Clips made in the temporary folder are removed; a folder given with --clips is kept.
    if (option(argc, argv, "clips", "").empty())
        QDir(QString::fromStdString(clips)).removeRecursively();
    return 0;
}
