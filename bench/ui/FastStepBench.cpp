// Fast stepping through 24-megapixel camera JPEGs: one step every 150 ms (a photographer holding →), in the
// full-screen review and in the workbench of a 1366 x 768 window, each figure beside the decodes it cannot beat,
// measured in the same run:
// - per step, the time from the step until the canvas has painted the new photo sharp at its fitted size (an image
//   with at least as many pixels as the fitted frame on screen), and how many steps got there before the next one;
// - after the last step, the time until the photo stopped on is painted at full quality at fit (the same test),
//   and until its full decode (what 100 % zoom and the magnifier draw) is painted;
// - beside: a bare scaled decode of the same files at the size the surface asks for, one at a time on an idle
//   pool (QImageReader with the scaled size, as the loader asks), and a bare full decode.
// The photos are distinct generated JPEGs (6000 x 4000, quality 90, gradients, shapes and sensor-like noise, about
// the size a camera writes), every seventh tagged as shot upright (EXIF orientation 6) when ExifTool is there.
// They are made in a temporary folder, or kept in the folder given with --photos=DIR and reused by later runs.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImageReader>
#include <QPainter>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QThreadPool>

#include <benchmark/benchmark.h>

#include "AppModel.h"
#include "BenchSupport.h"
#include "ImageDecoding.h"
#include "RatingMetadataWriter.h"
#include "foundation/ImageLoader.h"
#include "foundation/PhotoSurface.h"
#include "workbench/FullScreenPhotoView.h"
#include "workbench/WorkbenchView.h"

using namespace Qt::Literals::StringLiterals;
using namespace Talvex;

namespace
{

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;
constexpr int kPhotos = 30;
constexpr int kWindowWidth = 1366;
constexpr int kWindowHeight = 768;
int g_interval = 150;
int g_rounds = 3;
QString g_photoFolder;

// A small fast generator: the noise of 24 million pixels must not take longer than encoding them.
struct Noise {
    quint64 state;
    quint32 next()
    {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return quint32(state);
    }
};

QImage photoLike(int seed)
{
    QImage image(kWidth, kHeight, QImage::Format_RGB32);
    Noise noise { 0x9E3779B97F4A7C15ULL * quint64(seed + 1) };
    QPainter painter(&image);
    QLinearGradient sky(0, 0, kWidth * 0.3, kHeight);
    sky.setColorAt(0, QColor::fromHsv(int(noise.next() % 360), 90, 210));
    sky.setColorAt(1, QColor::fromHsv(int(noise.next() % 360), 120, 90));
    painter.fillRect(image.rect(), sky);
    painter.setRenderHint(QPainter::Antialiasing);
    for (int i = 0; i < 160; ++i) {
        const QColor colour
            = QColor::fromHsv(int(noise.next() % 360), int(noise.next() % 200), int(noise.next() % 256));
        painter.setPen(QPen(colour.darker(150), 1 + noise.next() % 6));
        painter.setBrush(colour);
        const QRectF box(
            noise.next() % kWidth, noise.next() % kHeight, 40 + noise.next() % 900, 40 + noise.next() % 700);
        if (i % 3 == 0)
            painter.drawRect(box);
        else
            painter.drawEllipse(box);
    }
    // Fine detail a lens resolves: thin lines and small text.
    painter.setPen(QPen(Qt::black, 2));
    for (int i = 0; i < 300; ++i)
        painter.drawLine(QPointF(noise.next() % kWidth, noise.next() % kHeight),
            QPointF(noise.next() % kWidth, noise.next() % kHeight));
    QFont font;
    font.setPixelSize(28);
    painter.setFont(font);
    painter.setPen(Qt::white);
    for (int y = 60; y < kHeight; y += 400)
        painter.drawText(QPointF(80 + (seed * 37) % 300, y), u"DSC_%1 · 24 MP · 1/250 s f/5.6 ISO 400"_s.arg(seed));
    painter.end();
    // Sensor noise, luminance and a little colour.
    for (int y = 0; y < kHeight; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < kWidth; ++x) {
            const quint32 r = noise.next();
            const int luma = int(r % 23) - 11;
            const int chroma = int((r >> 8) % 5) - 2;
            const QRgb p = line[x];
            line[x] = qRgb(std::clamp(qRed(p) + luma + chroma, 0, 255), std::clamp(qGreen(p) + luma, 0, 255),
                std::clamp(qBlue(p) + luma - chroma, 0, 255));
        }
    }
    return image;
}

struct Photos {
    std::unique_ptr<QTemporaryDir> temporary;
    QString folder;
    QStringList paths;
    qint64 bytes = 0;

    Photos()
    {
        if (g_photoFolder.isEmpty()) {
            temporary = std::make_unique<QTemporaryDir>();
            folder = temporary->path();
        } else {
            folder = g_photoFolder;
            QDir().mkpath(folder);
        }
        QString tool;
        try {
            tool = RatingMetadataWriter::toolURL();
        } catch (const std::exception &) {
        }
        for (int i = 0; i < kPhotos; ++i) {
            const QString path = QDir(folder).filePath(u"DSC_%1.JPG"_s.arg(i + 1, 4, 10, QChar(u'0')));
            if (!QFile::exists(path)) {
                const QString partial = path + u".part"_s;
                photoLike(i).save(partial, "JPEG", 90);
                if (!tool.isEmpty()) {
                    QStringList arguments { tool, u"-q"_s, u"-overwrite_original"_s, u"-Make=NIKON CORPORATION"_s,
                        u"-Model=NIKON Z 6"_s, u"-DateTimeOriginal=2024:06:01 10:%1:00"_s.arg(i, 2, 10, QChar(u'0')) };
                    if (i % 7 == 3)
                        arguments << u"-Orientation#=6"_s;
                    arguments << partial;
                    QProcess::execute(RatingMetadataWriter::kInterpreter.toString(), arguments);
                }
                QFile::rename(partial, path);
            }
            paths << path;
            bytes += QFileInfo(path).size();
        }
    }
};

Photos &photos()
{
    static Photos instance;
    return instance;
}

double msSince(const QElapsedTimer &timer, qint64 from = 0) { return double(timer.nsecsElapsed() - from) / 1e6; }

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double worst(const std::vector<double> &values)
{
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

double uptimeLoad()
{
    QFile file(u"/proc/loadavg"_s);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    return file.readAll().split(' ').value(0).toDouble();
}

void settle()
{
    for (const ImageLoader::Kind kind :
        { ImageLoader::Kind::Full, ImageLoader::Kind::Preview, ImageLoader::Kind::Thumbnail })
        ImageLoader::Internal::pool(kind).waitForDone();
    QCoreApplication::processEvents();
}

// Every paint of a photo canvas, with what it showed, timed when the paint has finished.
class PaintLog : public QObject
{
public:
    struct Paint {
        qint64 at = 0;
        QString assetID;
        QSize image;
        QSizeF frame;
        bool detail = false;
    };
    QElapsedTimer clock;
    std::vector<Paint> paints;

    PaintLog() { clock.start(); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        auto *canvas = dynamic_cast<PhotoCanvas *>(watched);
        if (!canvas || event->type() != QEvent::Paint || m_inside)
            return false;
        m_inside = true;
        QCoreApplication::sendEvent(canvas, event);
        m_inside = false;
        if (canvas->hasImage()) {
            const double scale = canvas->backingScale();
            const QSizeF frame = canvas->viewport().imageFrame().size() * scale;
            bool detail = false;
            for (QWidget *up = canvas->parentWidget(); up; up = up->parentWidget())
                if (auto *surface = qobject_cast<PhotoSurface *>(up)) {
                    detail = surface->stage() == PhotoSurface::Stage::Full;
                    break;
                }
            paints.push_back({ clock.nsecsElapsed(), canvas->assetID(), canvas->image().size(), frame, detail });
        }
        return true;
    }

private:
    bool m_inside = false;
};

// Sharp at its fitted size: the image has at least as many pixels as the frame it is drawn into (one pixel of
// rounding allowed), so nothing on screen is enlarged.
bool sharpAtFit(const PaintLog::Paint &paint)
{
    return paint.image.width() + 1 >= paint.frame.width() && paint.image.height() + 1 >= paint.frame.height();
}

struct StepFigures {
    std::vector<double> shown; // per step: ms until painted sharp, or the interval when it never was before the next
    int inTime = 0;
    int steps = 0;
    std::vector<double> stopSharp;
    std::vector<double> stopFull;
    int previewPixels = 0;
};

struct Host {
    QString name;
    std::function<std::unique_ptr<QWidget>(AppModel &)> make;
    std::function<PhotoSurface *(QWidget *)> surface;
};

// One round: the first photo at full decode and its neighbours settled (the user looked at it), then `steps`
// steps forward every `g_interval` ms, then the wait for the photo stopped on.
void stepRound(AppModel &model, const Host &host, StepFigures &figures, int steps)
{
    ImageLoader::Internal::clearCaches();
    settle();
    std::unique_ptr<QWidget> view = host.make(model);
    view->resize(kWindowWidth, kWindowHeight);
    view->show();
    if (!Bench::waitUntil(
            [&] {
                PhotoSurface *surface = host.surface(view.get());
                return surface && surface->stage() == PhotoSurface::Stage::Full;
            },
            20000))
        return;
    settle();
    figures.previewPixels = host.surface(view.get())->previewPixels();

    PaintLog log;
    qApp->installEventFilter(&log);
    std::vector<qint64> pressed;
    std::vector<QString> ids;
    for (int i = 0; i < steps; ++i) {
        const qint64 due = qint64(i) * g_interval * 1'000'000;
        Bench::waitUntil([&] { return log.clock.nsecsElapsed() >= due; });
        pressed.push_back(log.clock.nsecsElapsed());
        model.step(1);
        ids.push_back(model.selected() ? model.selected()->id : QString());
    }
    const QString last = ids.back();
    Bench::waitUntil(
        [&] {
            PhotoSurface *surface = host.surface(view.get());
            return surface && surface->asset().id == last && surface->stage() == PhotoSurface::Stage::Full
                && std::any_of(log.paints.begin(), log.paints.end(),
                    [&](const PaintLog::Paint &p) { return p.assetID == last && p.detail; });
        },
        10000);
    qApp->removeEventFilter(&log);

    for (int i = 0; i < steps; ++i) {
        const qint64 until = i + 1 < steps ? pressed[std::size_t(i) + 1] : std::numeric_limits<qint64>::max();
        const auto sharp = std::find_if(log.paints.begin(), log.paints.end(), [&](const PaintLog::Paint &p) {
            return p.assetID == ids[std::size_t(i)] && p.at >= pressed[std::size_t(i)] && p.at < until && sharpAtFit(p);
        });
        if (i + 1 < steps) {
            ++figures.steps;
            const double ms
                = sharp == log.paints.end() ? double(g_interval) : double(sharp->at - pressed[std::size_t(i)]) / 1e6;
            figures.shown.push_back(ms);
            if (sharp != log.paints.end() && ms <= g_interval)
                ++figures.inTime;
        } else {
            const qint64 at = pressed[std::size_t(i)];
            if (sharp != log.paints.end())
                figures.stopSharp.push_back(double(sharp->at - at) / 1e6);
            const auto full = std::find_if(log.paints.begin(), log.paints.end(),
                [&](const PaintLog::Paint &p) { return p.assetID == last && p.at >= at && p.detail; });
            if (full != log.paints.end())
                figures.stopFull.push_back(double(full->at - at) / 1e6);
        }
    }
    view->hide();
    view.reset();
    settle();
}

struct Floors {
    std::vector<double> scaled;
    std::vector<double> full;
};

// Bare decodes of the same files, one at a time, with nothing else of ours running.
void measureFloors(Floors &floors, int side)
{
    settle();
    const QStringList &paths = photos().paths;
    for (int i = 0; i < 8; ++i) {
        QElapsedTimer timer;
        timer.start();
        benchmark::DoNotOptimize(ImageDecoding::readImage(paths[(i * 3) % paths.size()], side));
        floors.scaled.push_back(msSince(timer));
    }
    for (int i = 0; i < 3; ++i) {
        QElapsedTimer timer;
        timer.start();
        benchmark::DoNotOptimize(ImageDecoding::readImage(paths[(i * 5 + 1) % paths.size()], 0));
        floors.full.push_back(msSince(timer));
    }
}

struct Result {
    StepFigures figures;
    Floors floors;
    double loadBefore = 0;
    double loadAfter = 0;
};
std::vector<std::pair<QString, Result>> g_results;

void runHost(benchmark::State &state, const Host &host)
{
    Photos &set = photos();
    QTemporaryDir support;
    QSettings settings(support.filePath(u"settings.ini"_s), QSettings::IniFormat);
    AppModel model(support.filePath(u"support"_s), settings);
    Result result;
    result.loadBefore = uptimeLoad();
    for (auto _ : state) {
        for (int round = 0; round < g_rounds; ++round) {
            model.open(Bench::photoProject(set.paths, u"快门连拍"_s));
            stepRound(model, host, result.figures, int(set.paths.size()) - 1);
            measureFloors(result.floors, result.figures.previewPixels);
        }
    }
    result.loadAfter = uptimeLoad();
    state.counters["shown_median_ms"] = median(result.figures.shown);
    state.counters["bare_scaled_ms"] = median(result.floors.scaled);
    g_results.emplace_back(host.name, std::move(result));
}

void BM_FastStepFullScreen(benchmark::State &state)
{
    runHost(state,
        { u"full-screen review"_s, [](AppModel &model) { return std::make_unique<FullScreenPhotoView>(model); },
            [](QWidget *view) { return static_cast<FullScreenPhotoView *>(view)->surface(); } });
}

void BM_FastStepWorkbench(benchmark::State &state)
{
    runHost(state,
        { u"workbench"_s,
            [](AppModel &model) {
                model.setComparison(1);
                return std::make_unique<WorkbenchView>(model);
            },
            [](QWidget *view) { return static_cast<WorkbenchView *>(view)->primarySurface(); } });
}

// Where a cold screen-sized preview's time goes, file by file (the variants interleaved, so the machine's load
// weighs on each alike): the header alone; the scaled decodes at 1/8 (the JPEG's Huffman data must be read
// whatever the scale, so this is the floor of any decode), at the screen's 1366 px (1/4) and at 2560 px (1/2 and a
// reduction); the loader's own cold preview at 1366 px; the full decode and its conversion to the display format,
// as a copy and in place.
struct Parts {
    std::vector<double> header, eighth, screen, large, loader, full, convertCopy, convertInPlace;
} g_parts;

void BM_ColdPreviewParts(benchmark::State &state)
{
    const QStringList &paths = photos().paths;
    settle();
    const auto timed = [](std::vector<double> &into, const std::function<void()> &work) {
        QElapsedTimer timer;
        timer.start();
        work();
        into.push_back(msSince(timer));
    };
    for (auto _ : state) {
        for (int i = 0; i < 10; ++i) {
            const QString &path = paths[(i * 7 + 2) % paths.size()];
            timed(g_parts.header, [&] { benchmark::DoNotOptimize(QImageReader(path).size()); });
            timed(g_parts.eighth, [&] { benchmark::DoNotOptimize(ImageDecoding::readImage(path, 750)); });
            timed(g_parts.screen, [&] { benchmark::DoNotOptimize(ImageDecoding::readImage(path, 1366)); });
            timed(g_parts.large, [&] { benchmark::DoNotOptimize(ImageDecoding::readImage(path, 2560)); });
            ImageLoader::Internal::clearCaches();
            timed(g_parts.loader, [&] { benchmark::DoNotOptimize(ImageLoader::loadPreview(path, 1366)); });
            if (i % 3 != 0)
                continue;
            QImage full;
            timed(g_parts.full, [&] { full = ImageDecoding::readImage(path, 0); });
            timed(g_parts.convertCopy,
                [&] { benchmark::DoNotOptimize(full.convertToFormat(QImage::Format_ARGB32_Premultiplied)); });
            timed(g_parts.convertInPlace, [&] { full.convertTo(QImage::Format_ARGB32_Premultiplied); });
        }
    }
    ImageLoader::Internal::clearCaches();
    state.counters["screen_ms"] = median(g_parts.screen);
}

BENCHMARK(BM_ColdPreviewParts)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_FastStepFullScreen)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_FastStepWorkbench)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    std::vector<char *> rest;
    for (int i = 0; i < argc; ++i) {
        const QByteArray argument(argv[i]);
        if (argument.startsWith("--photos="))
            g_photoFolder = QString::fromLocal8Bit(argument.mid(9));
        else if (argument.startsWith("--interval="))
            g_interval = std::max(1, argument.mid(11).toInt());
        else if (argument.startsWith("--rounds="))
            g_rounds = std::max(1, argument.mid(9).toInt());
        else
            rest.push_back(argv[i]);
    }
    int count = int(rest.size());
    QApplication app(count, rest.data());
    benchmark::Initialize(&count, rest.data());
    if (benchmark::ReportUnrecognizedArguments(count, rest.data()))
        return 1;
    const Photos &set = photos();
    std::printf("%d photos of %d x %d, %.1f MB each on average, in %s\n", int(set.paths.size()), kWidth, kHeight,
        double(set.bytes) / set.paths.size() / 1e6, qPrintable(set.folder));
    benchmark::RunSpecifiedBenchmarks();
    if (!g_parts.screen.empty()) {
        std::printf("\nA cold preview, medians over %zu files (load %.1f):\n", g_parts.screen.size(), uptimeLoad());
        std::printf("  header only %.1f ms; scaled decode at 1/8 (750 px, the Huffman floor) %.1f ms, at 1366 px (1/4) "
                    "%.1f ms, at 2560 px (1/2 and a reduction) %.1f ms\n",
            median(g_parts.header), median(g_parts.eighth), median(g_parts.screen), median(g_parts.large));
        std::printf("  the loader's cold preview at 1366 px %.1f ms (beside the bare 1366 px decode above)\n",
            median(g_parts.loader));
        std::printf("  full decode %.1f ms; its conversion to the display format: copied %.1f ms, in place %.1f ms\n",
            median(g_parts.full), median(g_parts.convertCopy), median(g_parts.convertInPlace));
    }
    for (const auto &[name, r] : g_results) {
        const StepFigures &f = r.figures;
        std::printf("\n%s, %d x %d window, one step every %d ms, %d rounds (load %.1f before, %.1f after):\n",
            qPrintable(name), kWindowWidth, kWindowHeight, g_interval, g_rounds, r.loadBefore, r.loadAfter);
        std::printf("  each step painted sharp at fit within %d ms: %d of %d; median %.1f ms, worst %.1f ms "
                    "(a step never painted counts as %d)\n",
            g_interval, f.inTime, f.steps, median(f.shown), worst(f.shown), g_interval);
        std::printf("  the photo stopped on, sharp at fit: median %.1f ms, worst %.1f ms (target 300 ms); its full "
                    "decode painted: median %.1f ms, worst %.1f ms\n",
            median(f.stopSharp), worst(f.stopSharp), median(f.stopFull), worst(f.stopFull));
        std::printf("  stops, sharp at fit / full decode painted (ms):");
        for (std::size_t i = 0; i < f.stopSharp.size() && i < f.stopFull.size(); ++i)
            std::printf(" %.0f/%.0f", f.stopSharp[i], f.stopFull[i]);
        std::printf("\n");
        std::printf("  beside: bare scaled decode at %d px, same files: median %.1f ms, worst %.1f ms; bare full "
                    "decode: median %.1f ms\n",
            f.previewPixels, median(r.floors.scaled), worst(r.floors.scaled), median(r.floors.full));
    }
    benchmark::Shutdown();
    return 0;
}
