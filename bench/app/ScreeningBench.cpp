// A screening run through the model (start, progress posted to the main thread, the checks of a late result,
// applying the findings and saving the project) beside the bare engine over the same photos in the same run,
// and the longest the main thread was held by one event while the model's run went on.
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QRandomGenerator>
#include <QSettings>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include "AppModel.h"
#include "PhotoScreening.h"

using namespace Qt::Literals::StringLiterals;
using namespace Talvex;

namespace
{

// Mean milliseconds per iteration, keyed by photo count; each benchmark writes its own map, and
// main reads the maps only after every benchmark has run.
std::map<int, double> g_bare;
std::map<int, double> g_model;
// The single longest processEvents call seen across all iterations of the model run, in
// milliseconds.
std::map<int, double> g_longestEvent;

// `count` photos of 1024 × 768 in one folder, every tenth a copy of the one before (a similar group).
std::vector<Asset> writePhotos(const QString &folder, int count)
{
    QDir().mkpath(folder);
    std::vector<Asset> assets;
    for (int i = 0; i < count; ++i) {
        Asset asset;
        asset.path = folder + u"/IMG_%1.JPG"_s.arg(i, 4, 10, QLatin1Char('0'));
        asset.kind = MediaKind::Photo;
        // Indices 9, 19, 29 and so on copy the file written just before them, so assets.back()
        // always exists here. For example, i = 9 copies IMG_0008.JPG to IMG_0009.JPG, which gives
        // one identical pair in every ten photos.
        if (i % 10 == 9) {
            QFile::copy(assets.back().path, asset.path);
        } else {
            QImage image(1024, 768, QImage::Format_RGB32);
            // The seed i + 1 makes each photo's pixels the same from run to run, while differing
            // from photo to photo; tone falls in 0 to 199.
            QRandomGenerator random(quint32(i + 1));
            const int tone = int(random.bounded(200));
            for (int y = 0; y < image.height(); ++y) {
                QRgb *line = reinterpret_cast<QRgb *>(image.scanLine(y));
                for (int x = 0; x < image.width(); ++x)
                    line[x] = qRgb((x / 8 + tone) % 256, (y / 8 + i * 13) % 256, int(random.bounded(64)) + tone / 2);
            }
            image.save(asset.path, "JPEG", 90);
        }
        assets.push_back(std::move(asset));
    }
    return assets;
}

double milliseconds(std::chrono::steady_clock::duration duration)
{
    return std::chrono::duration<double, std::milli>(duration).count();
}

void BM_BareScreening(benchmark::State &state)
{
    // The Arg given at registration, 120 here, so both benchmarks screen the same number of
    // photos.
    const int count = int(state.range(0));
    QTemporaryDir dir;
    const std::vector<Asset> assets = writePhotos(dir.filePath(u"photos"_s), count);
    std::chrono::steady_clock::duration total {};
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        PhotoScreening::Cancellation cancellation;
        // A fresh Cancellation is made for each pass, and DoNotOptimize keeps the unused result
        // from being dropped.
        benchmark::DoNotOptimize(PhotoScreening::run(assets, PhotoScreening::Settings {}, cancellation));
        total += std::chrono::steady_clock::now() - begin;
    }
    // The total is divided by the iteration count. With 3 iterations and 900 ms in all, 300 ms is
    // recorded.
    g_bare[count] = milliseconds(total) / double(state.iterations());
}

void BM_ModelScreening(benchmark::State &state)
{
    const int count = int(state.range(0));
    QTemporaryDir dir;
    QSettings settings(dir.filePath(u"settings.ini"_s), QSettings::IniFormat);
    AppModel model(dir.filePath(u"support"_s), settings);
    Project project;
    project.name = u"Bench"_s;
    project.assets = writePhotos(dir.filePath(u"photos"_s), count);
    // The project is opened and saved once before the timed loop, so that cost stays out of every
    // iteration.
    model.open(project);
    model.save(u"import"_s);

    std::chrono::steady_clock::duration total {};
    std::chrono::steady_clock::duration longest {};
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        // screenPhotos returns while the run goes on, and the loop below polls screeningBusy until
        // it ends.
        model.screenPhotos();
        // Only the time spent handling what is posted counts; the waits between reports do not.
        while (model.screeningBusy()) {
            const auto before = std::chrono::steady_clock::now();
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            longest = std::max(longest, std::chrono::steady_clock::now() - before);
            // The 1 ms pause lies outside the before/now pair, so it never enters `longest`, but
            // it does count toward `total`.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        total += std::chrono::steady_clock::now() - begin;
    }
    // Only the state left by the last iteration is checked. An error, or a status without the
    // completion prefix, marks the benchmark skipped, yet the maps below are still filled.
    if (model.error())
        state.SkipWithError(model.error()->toStdString().c_str());
    else if (!model.screeningStatus().startsWith(u"初筛完成"_s))
        state.SkipWithError(model.screeningStatus().toStdString().c_str());
    g_model[count] = milliseconds(total) / double(state.iterations());
    g_longestEvent[count] = milliseconds(longest);
    state.counters["longest_main_thread_event_ms"] = g_longestEvent[count];
}

BENCHMARK(BM_BareScreening)->Arg(120)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ModelScreening)->Arg(120)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    // Created before any benchmark runs, so that processEvents has an application whose event
    // queue it can drain.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\nscreening through the model against the bare engine over the same photos\n");
    for (const auto &[count, through] : g_model) {
        // A count with no bare result prints 0 ms and a ratio of 0. For example, model 450 ms
        // against bare 300 ms prints 1.50x.
        const double bare = g_bare.contains(count) ? g_bare[count] : 0;
        std::printf("%5d photos: model %9.1f ms   bare engine %9.1f ms   ratio %.2fx   longest main-thread event "
                    "%.1f ms\n",
            count, through, bare, bare > 0 ? through / bare : 0.0, g_longestEvent[count]);
    }
    benchmark::Shutdown();
    return 0;
}
