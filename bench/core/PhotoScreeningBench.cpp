// Screening speed on a shoot of 200 full-size JPEGs (6000 × 4000), measured against the floor: decoding the
// same files to their previews alone on the same three threads. Each photo carries one of the portraits of the
// shared corpus when it is beside the checkout, so that the closed-eyes check finds a face, places its landmarks and
// measures its eyes in every photo, as in a portrait session.
//
//   PhotoScreeningBench [google benchmark flags] [--data-parent=FOLDER]
//
// The photos are made once per run in a temporary folder under FOLDER (by default TALVEX_BENCH_DIR, else the
// current folder) and removed at the end.

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include "PhotoScreening.h"

using namespace Qt::Literals::StringLiterals;
using namespace Talvex;

namespace
{

constexpr int kPhotoCount = 200;
constexpr int kWidth = 6000;
constexpr int kHeight = 4000;
constexpr int kThreads = 3;

std::vector<Asset> g_photos;
std::vector<QImage> g_portraits;
double g_floorRate = 0;
double g_checkOffRate = 0;
double g_checkOnRate = 0;
int g_blinking = 0;
int g_unjudged = 0;

// A tone grid with a little grain, so that every file differs and compresses like a photo.
QImage makePhoto(quint32 seed)
{
    QRandomGenerator random(seed);
    int tones[16][24];
    for (auto &row : tones)
        for (int &tone : row)
            tone = 30 + int(random.bounded(190));
    QImage image(kWidth, kHeight, QImage::Format_RGB32);
    for (int y = 0; y < kHeight; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        const int *row = tones[y * 16 / kHeight];
        for (int x = 0; x < kWidth; ++x) {
            const int grain = int(random.generate() & 7) - 4;
            const int value = row[x * 24 / kWidth] + grain;
            line[x] = qRgb(value, value + 12, value - 10);
        }
    }
    return image;
}

// The corpus portraits, scaled to three quarters of the photo's height (or width), from the nearest "shared/corpus"
// going up from the source tree; none without the corpus.
std::vector<QImage> loadPortraits()
{
    QDir folder = QFileInfo(QString::fromUtf8(__FILE__)).absoluteDir();
    QString faces;
    do {
        if (QFileInfo(folder.filePath(u"shared/corpus/faces"_s)).isDir()) {
            faces = folder.filePath(u"shared/corpus/faces"_s);
            break;
        }
    } while (folder.cdUp());
    std::vector<QImage> portraits;
    if (faces.isEmpty())
        return portraits;
    for (const QFileInfo &file : QDir(faces).entryInfoList({ u"*.jpg"_s }, QDir::Files, QDir::Name)) {
        QImage portrait(file.filePath());
        if (portrait.isNull())
            continue;
        const QSize fitted = portrait.size().scaled(kWidth * 3 / 4, kHeight * 3 / 4, Qt::KeepAspectRatio);
        portraits.push_back(portrait.scaled(fitted, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                                .convertToFormat(QImage::Format_RGB32));
    }
    return portraits;
}

bool makeShoot(const QString &folder)
{
    std::atomic<int> next = 0;
    std::atomic<bool> ok = true;
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&] {
            for (int i = next++; i < kPhotoCount; i = next++) {
                const QString path = folder + u"/DSC%1.jpg"_s.arg(i, 5, 10, QLatin1Char('0'));
                QImage photo = makePhoto(quint32(i) + 1);
                if (!g_portraits.empty()) {
                    const QImage &portrait = g_portraits[size_t(i) % g_portraits.size()];
                    QPainter painter(&photo);
                    painter.drawImage(
                        (kWidth - portrait.width()) * (i % 3) / 2, (kHeight - portrait.height()) / 2, portrait);
                }
                if (!photo.save(path, "JPEG", 90))
                    ok = false;
            }
        });
    }
    for (std::thread &writer : writers)
        writer.join();
    if (!ok)
        return false;
    qint64 bytes = 0;
    for (int i = 0; i < kPhotoCount; ++i) {
        Asset asset;
        asset.path = folder + u"/DSC%1.jpg"_s.arg(i, 5, 10, QLatin1Char('0'));
        asset.kind = MediaKind::Photo;
        asset.size = QFileInfo(asset.path).size();
        bytes += asset.size;
        g_photos.push_back(asset);
    }
    std::printf("%d photos, %.0f MB in all\n", kPhotoCount, double(bytes) / 1e6);
    return true;
}

double photosPerSecond(const benchmark::State &state, double seconds)
{
    return double(kPhotoCount) * double(state.iterations()) / seconds;
}

void DecodeFloor(benchmark::State &state)
{
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::atomic<size_t> next = 0;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                for (size_t i = next++; i < g_photos.size(); i = next++) {
                    const QImage preview = PhotoScreening::Internal::preview(g_photos[i].path);
                    benchmark::DoNotOptimize(preview.constBits());
                }
            });
        }
        for (std::thread &thread : threads)
            thread.join();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    g_floorRate = photosPerSecond(state, seconds);
    state.counters["photos_per_second"] = g_floorRate;
}

void screen(benchmark::State &state, bool blink, double &rate)
{
    PhotoScreening::Settings settings;
    settings.blink = blink;
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const PhotoScreening::Result result = PhotoScreening::run(g_photos, settings, PhotoScreening::Cancellation {});
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (result.failed != 0 || result.hints.size() != kPhotoCount)
            state.SkipWithError("some photos were not analysed");
        if (blink) {
            g_blinking = 0;
            g_unjudged = 0;
            for (const PhotoScreening::Hint &hint : result.hints) {
                g_blinking += hint.blinkHint ? 1 : 0;
                g_unjudged += hint.faceAnalysisIncomplete ? 1 : 0;
            }
        }
    }
    rate = photosPerSecond(state, seconds);
    state.counters["photos_per_second"] = rate;
    if (g_floorRate > 0)
        state.counters["time_vs_floor"] = g_floorRate / rate;
}

void ScreenCheckOff(benchmark::State &state) { screen(state, false, g_checkOffRate); }

void ScreenCheckOn(benchmark::State &state) { screen(state, true, g_checkOnRate); }

BENCHMARK(DecodeFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(ScreenCheckOff)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(ScreenCheckOn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QByteArray base = qgetenv("TALVEX_BENCH_DIR");
    QString parent = base.isEmpty() ? QDir::currentPath() : QString::fromLocal8Bit(base);
    std::vector<char *> arguments;
    for (int i = 0; i < argc; ++i) {
        const QString argument = QString::fromLocal8Bit(argv[i]);
        if (argument.startsWith(u"--data-parent="_s))
            parent = argument.mid(14);
        else
            arguments.push_back(argv[i]);
    }
    int count = int(arguments.size());
    benchmark::Initialize(&count, arguments.data());

    // Removed with everything in it when main returns.
    QTemporaryDir folder(parent + u"/talvex-screening-bench-XXXXXX"_s);
    if (!folder.isValid()) {
        std::fprintf(stderr, "cannot make a folder under %s\n", qPrintable(parent));
        return 1;
    }
    g_portraits = loadPortraits();
    if (g_portraits.empty())
        std::printf("no corpus portraits beside the checkout: the photos carry no face\n");
    std::printf("making %d photos of %d x %d with %d portraits in turn in %s ...\n", kPhotoCount, kWidth, kHeight,
        int(g_portraits.size()), qPrintable(folder.path()));
    std::fflush(stdout);
    if (!makeShoot(folder.path())) {
        std::fprintf(stderr, "cannot write the photos\n");
        return 1;
    }
    // The landmark model is read once per process; keep that out of the timed runs.
    PhotoScreening::Internal::eyeHint(PhotoScreening::Internal::preview(g_photos.front().path), 0.12);

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    if (g_floorRate > 0 && g_checkOffRate > 0 && g_checkOnRate > 0) {
        std::printf("\nfloor (decode to preview, %d threads): %.1f photos/s\n", kThreads, g_floorRate);
        std::printf("screening, closed-eye check off:      %.1f photos/s = %.2f x the floor's time (target 1.30)\n",
            g_checkOffRate, g_floorRate / g_checkOffRate);
        std::printf("screening, closed-eye check on:       %.1f photos/s = %.2f x the floor's time (target 3.00)\n",
            g_checkOnRate, g_floorRate / g_checkOnRate);
        // Per photo and worker: the floor's decoding, and what the check adds to a screening run.
        const double floorMs = 1000.0 * kThreads / g_floorRate;
        const double checkMs = 1000.0 * kThreads * (1 / g_checkOnRate - 1 / g_checkOffRate);
        std::printf("closed-eye check alone:               %.1f ms per photo = %.2f x the floor's %.1f ms per photo "
                    "(target 3.00)\n",
            checkMs, checkMs / floorMs, floorMs);
        std::printf("  in the check's last run: %d of %d photos flagged closed eyes, %d with a face left unjudged\n",
            g_blinking, kPhotoCount, g_unjudged);
    }
    return 0;
}
