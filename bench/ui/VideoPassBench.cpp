// Memory over passes through videos: a workbench window of 1366 x 768 steps through a project of short clips, pass
// after pass through the same clips, waiting at each until its player has loaded the clip and played it a moment.
// After every pass it prints the resident size (VmRSS) with its change against the first pass and against the pass
// before, the heap in use and the free memory the allocator keeps (mallinfo2; once given back, that memory is still
// counted free there but no longer resident), the threads and open files, the clips that loaded, and the give-backs
// of freed memory done.
//
// The same run measures the baseline: the program runs itself twice as child processes, one after the other, the
// first with the give-back of freed memory switched off (as the application was without it), the second as the
// application is (with --together both at once, to meet the same load of a shared machine), and prints both tables
// side by side. Each table also gives the longest turn of the window's thread in each step (median and worst). The
// clips are 1280 x 720 MPEG-4 Visual movies of 2 to 5 s at 25 frames a second with AAC sound, made with FFmpeg's
// libraries in a temporary folder, or kept in the folder given with --clips=DIR and reused by later runs.
// TALVEX_BENCH_CLIPS (200) and TALVEX_BENCH_PASSES (6) set the size.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMediaPlayer>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>
#include <malloc.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
}

#include "AppModel.h"
#include "BenchSupport.h"
#include "MainThreadWatch.h"
#include "foundation/FreedMemory.h"
#include "foundation/VideoSurface.h"
#include "workbench/WorkbenchView.h"

using namespace Qt::Literals::StringLiterals;
using namespace Talvex;

namespace
{

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kFrameRate = 25;
constexpr int kSampleRate = 48000;
// How far into each clip the player plays before the next step.
constexpr double kPlaySeconds = 0.3;

int g_clips = 200;
int g_passes = 6;
QString g_clipFolder;
bool g_child = false;
bool g_together = false;
bool g_giveBack = true;

struct Encoder {
    AVCodecContext *context = nullptr;
    AVStream *stream = nullptr;
    ~Encoder() { avcodec_free_context(&context); }
};

bool send(Encoder &encoder, AVFormatContext *output, AVFrame *frame)
{
    if (avcodec_send_frame(encoder.context, frame) < 0)
        return false;
    AVPacket *packet = av_packet_alloc();
    bool written = true;
    for (;;) {
        const int received = avcodec_receive_packet(encoder.context, packet);
        if (received == AVERROR(EAGAIN) || received == AVERROR_EOF)
            break;
        if (received < 0) {
            written = false;
            break;
        }
        av_packet_rescale_ts(packet, encoder.context->time_base, encoder.stream->time_base);
        packet->stream_index = encoder.stream->index;
        if (av_interleaved_write_frame(output, packet) < 0) {
            written = false;
            break;
        }
    }
    av_packet_free(&packet);
    return written;
}

bool openEncoder(
    Encoder &encoder, AVFormatContext *output, AVCodecID id, const std::function<void(AVCodecContext *)> &set)
{
    const AVCodec *codec = avcodec_find_encoder(id);
    encoder.stream = codec ? avformat_new_stream(output, nullptr) : nullptr;
    encoder.context = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!encoder.stream || !encoder.context)
        return false;
    set(encoder.context);
    if (output->oformat->flags & AVFMT_GLOBALHEADER)
        encoder.context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(encoder.context, codec, nullptr) < 0
        || avcodec_parameters_from_context(encoder.stream->codecpar, encoder.context) < 0)
        return false;
    encoder.stream->time_base = encoder.context->time_base;
    return true;
}

// A clip of `seconds`: a gradient drifting across the picture with a bright block moving over it (so every frame
// costs the decoder what a real one does), and a tone.
bool writeClip(const QString &path, double seconds, int seed)
{
    AVFormatContext *output = nullptr;
    if (avformat_alloc_output_context2(&output, nullptr, nullptr, path.toUtf8().constData()) < 0)
        return false;
    const std::unique_ptr<AVFormatContext, void (*)(AVFormatContext *)> owned(output, [](AVFormatContext *context) {
        if (context->pb)
            avio_closep(&context->pb);
        avformat_free_context(context);
    });
    Encoder video;
    Encoder sound;
    const bool opened = openEncoder(video, output, AV_CODEC_ID_MPEG4, [](AVCodecContext *c) {
        c->width = kWidth;
        c->height = kHeight;
        c->pix_fmt = AV_PIX_FMT_YUV420P;
        c->time_base = AVRational { 1, kFrameRate };
        c->framerate = AVRational { kFrameRate, 1 };
        c->gop_size = 25;
        c->bit_rate = 4'000'000;
    }) && openEncoder(sound, output, AV_CODEC_ID_AAC, [](AVCodecContext *c) {
        c->sample_fmt = AV_SAMPLE_FMT_FLTP;
        c->sample_rate = kSampleRate;
        c->bit_rate = 128000;
        c->time_base = AVRational { 1, kSampleRate };
        const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
        av_channel_layout_copy(&c->ch_layout, &stereo);
    });
    if (!opened || avio_open(&output->pb, path.toUtf8().constData(), AVIO_FLAG_WRITE) < 0
        || avformat_write_header(output, nullptr) < 0)
        return false;

    const std::unique_ptr<AVFrame, void (*)(AVFrame *)> picture(
        av_frame_alloc(), [](AVFrame *f) { av_frame_free(&f); });
    const std::unique_ptr<AVFrame, void (*)(AVFrame *)> tone(av_frame_alloc(), [](AVFrame *f) { av_frame_free(&f); });
    picture->format = AV_PIX_FMT_YUV420P;
    picture->width = kWidth;
    picture->height = kHeight;
    tone->format = AV_SAMPLE_FMT_FLTP;
    tone->nb_samples = sound.context->frame_size;
    tone->sample_rate = kSampleRate;
    if (av_channel_layout_copy(&tone->ch_layout, &sound.context->ch_layout) < 0
        || av_frame_get_buffer(picture.get(), 0) < 0 || av_frame_get_buffer(tone.get(), 0) < 0)
        return false;
    const int frames = int(std::lround(seconds * kFrameRate));
    int64_t samples = 0;
    for (int i = 0; i < frames; ++i) {
        if (av_frame_make_writable(picture.get()) < 0)
            return false;
        for (int y = 0; y < kHeight; ++y)
            std::memset(picture->data[0] + y * picture->linesize[0], (y + 3 * i + seed * 17) & 0xFF, kWidth);
        const int blockX = (i * 23 + seed * 41) % (kWidth - 160);
        const int blockY = (i * 11 + seed * 29) % (kHeight - 120);
        for (int y = blockY; y < blockY + 120; ++y)
            std::memset(picture->data[0] + y * picture->linesize[0] + blockX, 235, 160);
        for (int plane = 1; plane < 3; ++plane)
            for (int y = 0; y < kHeight / 2; ++y)
                std::memset(picture->data[plane] + y * picture->linesize[plane],
                    (plane * 60 + y / 4 + i + seed * 7) & 0xFF, kWidth / 2);
        picture->pts = i;
        if (!send(video, output, picture.get()))
            return false;
        // The sound up to the end of this picture, so the muxer interleaves as it goes.
        for (const int64_t until = int64_t(i + 1) * kSampleRate / kFrameRate; samples < until;
             samples += tone->nb_samples) {
            if (av_frame_make_writable(tone.get()) < 0)
                return false;
            for (int channel = 0; channel < 2; ++channel) {
                auto *data = reinterpret_cast<float *>(tone->data[channel]);
                for (int s = 0; s < tone->nb_samples; ++s)
                    data[s] = 0.05f
                        * float(std::sin(2 * M_PI * (330 + 20 * seed % 200) * double(samples + s) / kSampleRate));
            }
            tone->pts = samples;
            if (!send(sound, output, tone.get()))
                return false;
        }
    }
    return send(video, output, nullptr) && send(sound, output, nullptr) && av_write_trailer(output) == 0;
}

struct Clips {
    std::unique_ptr<QTemporaryDir> temporary;
    QString folder;
    QStringList paths;
    std::vector<double> seconds;
};

double clipSeconds(int i) { return 2 + (i * 7 % 13) / 4.0; }

bool makeClips(Clips &clips)
{
    if (g_clipFolder.isEmpty()) {
        clips.temporary = std::make_unique<QTemporaryDir>();
        clips.folder = clips.temporary->path();
    } else {
        clips.folder = g_clipFolder;
        QDir().mkpath(clips.folder);
    }
    for (int i = 0; i < g_clips; ++i) {
        clips.paths << QDir(clips.folder).filePath(u"MVI_%1.MP4"_s.arg(i + 1, 4, 10, QChar(u'0')));
        clips.seconds.push_back(clipSeconds(i));
    }
    // Made on every core: a few hundred high-definition clips take minutes on one.
    std::atomic<int> next = 0;
    std::atomic<bool> failed = false;
    std::vector<std::thread> makers;
    for (int t = 0; t < std::max(1, QThread::idealThreadCount()); ++t)
        makers.emplace_back([&] {
            for (int i = next++; i < g_clips && !failed; i = next++) {
                const QString &path = clips.paths[i];
                if (QFile::exists(path))
                    continue;
                const QString partial = path + u".part.mp4"_s;
                if (!writeClip(partial, clipSeconds(i), i) || !QFile::rename(partial, path)) {
                    std::fprintf(stderr, "could not write %s\n", qPrintable(path));
                    failed = true;
                }
            }
        });
    for (std::thread &maker : makers)
        maker.join();
    if (failed)
        return false;
    return true;
}

long statusValue(const char *key)
{
    QFile file(u"/proc/self/status"_s);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : file.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(qsizetype(std::strlen(key))).trimmed().split(' ').value(0).toLong();
    return -1;
}

struct Figures {
    double residentMiB = 0;
    double heapInUseMiB = 0;
    double heapFreeMiB = 0;
    long threads = 0;
    long files = 0;
    int loaded = 0;
    int shown = 0;
    int giveBacks = 0;
    double seconds = 0;
    // The longest turn of the window's thread in each step: its median and the worst.
    double turnMedianMs = 0;
    double turnWorstMs = 0;
};

Figures measure()
{
    const struct mallinfo2 heap = mallinfo2();
    Figures figures;
    figures.residentMiB = double(statusValue("VmRSS:")) / 1024;
    figures.heapInUseMiB = double(heap.uordblks + heap.hblkhd) / (1024 * 1024);
    figures.heapFreeMiB = double(heap.fordblks) / (1024 * 1024);
    figures.threads = statusValue("Threads:");
    figures.files
        = long(QDir(u"/proc/self/fd"_s).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size());
    figures.giveBacks = FreedMemory::passes();
    return figures;
}

std::vector<Figures> g_figures;

void BM_VideoPasses(benchmark::State &state)
{
    Clips clips;
    if (!makeClips(clips)) {
        state.SkipWithError("the clips could not be made");
        return;
    }
    QTemporaryDir support;
    QSettings settings(support.filePath(u"settings.ini"_s), QSettings::IniFormat);
    AppModel model(support.filePath(u"support"_s), settings);
    Project project = Bench::photoProject(clips.paths, u"短片"_s);
    for (std::size_t i = 0; i < project.assets.size(); ++i) {
        project.assets[i].kind = MediaKind::Video;
        project.assets[i].metadata.insert(u"duration"_s, QString::number(clips.seconds[i], 'f', 3));
    }
    const QString first = project.assets.front().id;
    model.open(project);
    WorkbenchView view(model);
    view.resize(1366, 768);
    view.show();
    g_figures.push_back(measure());
    const Figures &start = g_figures.back();
    std::printf("@pass 0 %.1f %.1f %.1f %ld %ld 0 0 %d 0 0 0\n", start.residentMiB, start.heapInUseMiB,
        start.heapFreeMiB, start.threads, start.files, start.giveBacks);
    for (auto _ : state) {
        for (int pass = 0; pass < g_passes; ++pass) {
            QElapsedTimer clock;
            clock.start();
            Figures figures;
            std::vector<double> turns;
            MainThreadWatch watch;
            watch.start();
            for (int i = 0; i < g_clips; ++i) {
                if (i == 0)
                    model.select(first, false);
                else
                    model.step(1);
                const QString id = model.selected() ? model.selected()->id : QString();
                VideoSurface *surface = nullptr;
                if (!Bench::waitUntil([&] {
                        surface = view.videoSurface();
                        return surface && surface->asset().id == id;
                    }))
                    continue;
                ++figures.shown;
                QMediaPlayer *player = surface->player();
                // The surface gives its player the file once it is on screen.
                Bench::waitUntil([&] {
                    const QMediaPlayer::MediaStatus status = player->mediaStatus();
                    return status != QMediaPlayer::NoMedia && status != QMediaPlayer::LoadingMedia;
                });
                const QMediaPlayer::MediaStatus status = player->mediaStatus();
                if (status == QMediaPlayer::NoMedia || status == QMediaPlayer::LoadingMedia
                    || status == QMediaPlayer::InvalidMedia)
                    continue;
                ++figures.loaded;
                surface->togglePlayback();
                Bench::waitUntil(
                    [&] {
                        return surface->current() >= kPlaySeconds || player->mediaStatus() == QMediaPlayer::EndOfMedia
                            || player->error() != QMediaPlayer::NoError;
                    },
                    10000);
                turns.push_back(watch.lap());
            }
            watch.stop();
            // What is let go at the end of the pass has been handed back, as it would be a moment later.
            Bench::waitUntil([] { return !FreedMemory::busy(); }, 10000);
            const Figures at = measure();
            figures.residentMiB = at.residentMiB;
            figures.heapInUseMiB = at.heapInUseMiB;
            figures.heapFreeMiB = at.heapFreeMiB;
            figures.threads = at.threads;
            figures.files = at.files;
            figures.giveBacks = at.giveBacks;
            figures.seconds = Bench::elapsedMs(clock) / 1000;
            figures.turnMedianMs = Bench::median(turns);
            figures.turnWorstMs = turns.empty() ? 0 : *std::max_element(turns.begin(), turns.end());
            g_figures.push_back(figures);
            std::printf("@pass %d %.1f %.1f %.1f %ld %ld %d %d %d %.1f %.1f %.1f\n", pass + 1, figures.residentMiB,
                figures.heapInUseMiB, figures.heapFreeMiB, figures.threads, figures.files, figures.loaded,
                figures.shown, figures.giveBacks, figures.seconds, figures.turnMedianMs, figures.turnWorstMs);
            std::fflush(stdout);
        }
    }
    view.hide();
    state.counters["resident_MiB"] = g_figures.back().residentMiB;
}

BENCHMARK(BM_VideoPasses)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

double percent(double now, double before) { return before > 0 ? (now - before) / before * 100 : 0; }

// One variant's table: the state before the first pass, then one line per pass.
void printTable(const char *title, const std::vector<Figures> &rows)
{
    std::printf("\n%s\n", title);
    std::printf("  %-6s %9s %10s %10s %9s %9s %7s %6s %9s %10s %7s %14s\n", "pass", "resident", "vs pass 1",
        "vs before", "heap use", "heap free", "threads", "files", "loaded", "give-backs", "seconds", "turn med/worst");
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Figures &f = rows[i];
        if (i == 0) {
            std::printf("  %-6s %5.1f MiB %10s %10s %5.1f MiB %5.1f MiB %7ld %6ld\n", "start", f.residentMiB, "", "",
                f.heapInUseMiB, f.heapFreeMiB, f.threads, f.files);
            continue;
        }
        const QByteArray vsFirst
            = i == 1 ? QByteArray() : QByteArray::number(percent(f.residentMiB, rows[1].residentMiB), 'f', 1) + " %";
        const QByteArray vsBefore = i == 1
            ? QByteArray()
            : QByteArray::number(percent(f.residentMiB, rows[i - 1].residentMiB), 'f', 1) + " %";
        std::printf("  %-6zu %5.1f MiB %10s %10s %5.1f MiB %5.1f MiB %7ld %6ld %4d/%-4d %10d %7.1f %6.1f/%5.0f ms\n", i,
            f.residentMiB, vsFirst.constData(), vsBefore.constData(), f.heapInUseMiB, f.heapFreeMiB, f.threads, f.files,
            f.loaded, f.shown, f.giveBacks, f.seconds, f.turnMedianMs, f.turnWorstMs);
    }
    double worst = 0;
    for (std::size_t i = 2; i < rows.size(); ++i)
        worst = std::max(worst, percent(rows[i].residentMiB, rows[i - 1].residentMiB));
    if (rows.size() > 2)
        std::printf("  largest growth of one pass after the first: %.1f %% (target: at most 5 %%)\n", worst);
}

// This program run as a child that measures one variant; its lines are passed on (marked with the variant), and
// its pass lines kept.
class ChildRun
{
public:
    std::vector<Figures> rows;

    ChildRun(bool giveBack, const char *mark)
        : m_mark(mark)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"TALVEX_BENCH_GIVE_BACK"_s, giveBack ? u"1"_s : u"0"_s);
        environment.insert(u"TALVEX_BENCH_CLIPS"_s, QString::number(g_clips));
        environment.insert(u"TALVEX_BENCH_PASSES"_s, QString::number(g_passes));
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, &m_process, [this] { read(); });
    }

    void start(const QString &clipFolder)
    {
        m_process.start(QCoreApplication::applicationFilePath(), { u"--child"_s, u"--clips="_s + clipFolder });
    }

    bool running() const { return m_process.state() != QProcess::NotRunning; }

private:
    void read()
    {
        m_pending += m_process.readAllStandardOutput();
        for (qsizetype end = m_pending.indexOf('\n'); end >= 0; end = m_pending.indexOf('\n')) {
            const QByteArray line = m_pending.left(end);
            m_pending.remove(0, end + 1);
            std::printf("[%s] %s\n", m_mark, line.constData());
            std::fflush(stdout);
            const QList<QByteArray> v = line.split(' ');
            if (!line.startsWith("@pass ") || v.size() < 13)
                continue;
            Figures f;
            f.residentMiB = v[2].toDouble();
            f.heapInUseMiB = v[3].toDouble();
            f.heapFreeMiB = v[4].toDouble();
            f.threads = v[5].toLong();
            f.files = v[6].toLong();
            f.loaded = v[7].toInt();
            f.shown = v[8].toInt();
            f.giveBacks = v[9].toInt();
            f.seconds = v[10].toDouble();
            f.turnMedianMs = v[11].toDouble();
            f.turnWorstMs = v[12].toDouble();
            rows.push_back(f);
        }
    }

    const char *m_mark;
    QProcess m_process;
    QByteArray m_pending;
};

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsSet("TALVEX_BENCH_CLIPS"))
        g_clips = std::max(2, qEnvironmentVariableIntValue("TALVEX_BENCH_CLIPS"));
    if (qEnvironmentVariableIsSet("TALVEX_BENCH_PASSES"))
        g_passes = std::max(1, qEnvironmentVariableIntValue("TALVEX_BENCH_PASSES"));
    g_giveBack = qEnvironmentVariableIntValue("TALVEX_BENCH_GIVE_BACK") != 0
        || !qEnvironmentVariableIsSet("TALVEX_BENCH_GIVE_BACK");
    std::vector<char *> rest;
    for (int i = 0; i < argc; ++i) {
        const QByteArray argument(argv[i]);
        if (argument.startsWith("--clips="))
            g_clipFolder = QString::fromLocal8Bit(argument.mid(8));
        else if (argument == "--child")
            g_child = true;
        else if (argument == "--together")
            g_together = true;
        else
            rest.push_back(argv[i]);
    }
    int count = int(rest.size());
    QApplication app(count, rest.data());

    if (g_child) {
        if (!g_giveBack)
            FreedMemory::Internal::disable();
        std::printf("%s: %d clips of %d x %d, %d passes (load %.1f)\n",
            g_giveBack ? "with the give-back of freed memory" : "baseline, freed memory kept", g_clips, kWidth, kHeight,
            g_passes, Bench::loadAverage());
        benchmark::Initialize(&count, rest.data());
        if (benchmark::ReportUnrecognizedArguments(count, rest.data()))
            return 1;
        benchmark::RunSpecifiedBenchmarks();
        printTable(g_giveBack ? "with the give-back" : "baseline", g_figures);
        benchmark::Shutdown();
        const bool finished = VideoSurface::finishRetiredPlayers();
        return finished ? 0 : 1;
    }

    // The clips are made once, here, and both children read the same files.
    av_log_set_level(AV_LOG_ERROR);
    Clips clips;
    QElapsedTimer making;
    making.start();
    if (!makeClips(clips))
        return 1;
    std::printf("%d clips of %d x %d in %s (%.1f s to make or find)\n", g_clips, kWidth, kHeight,
        qPrintable(clips.folder), Bench::elapsedMs(making) / 1000);
    std::fflush(stdout);
    ChildRun baseline(false, "baseline");
    ChildRun fixed(true, "give-back");
    // One after the other; with --together both at once, so that both meet the same load of a shared machine.
    baseline.start(clips.folder);
    if (!g_together)
        Bench::waitUntil([&] { return !baseline.running(); }, std::numeric_limits<int>::max());
    fixed.start(clips.folder);
    Bench::waitUntil([&] { return !baseline.running() && !fixed.running(); }, std::numeric_limits<int>::max());
    std::printf("\n===== side by side, the same clips in the same run%s (load %.1f) =====\n",
        g_together ? ", both at once" : ", one after the other", Bench::loadAverage());
    printTable("baseline: freed memory kept by the allocator", baseline.rows);
    printTable("with the give-back of freed memory", fixed.rows);
    return baseline.rows.size() < 2 || fixed.rows.size() < 2 ? 1 : 0;
}
