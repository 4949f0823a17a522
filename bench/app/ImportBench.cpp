// Importing a folder of 2,000 JPEGs with full EXIF end to end through the model (discovery, the receiving
// project, sequential metadata reading, the save, the group rebuild with its save), beside the core's bare indexing of
// the same folder (discovery plus reading every file) in the same run, both as two runs of five and as pairs made one
// right after the other. Also reports the longest stretch the main thread spent in one go while the import ran,
// beside the time of one save of the imported project.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include "AppModel.h"
#include "MediaReader.h"
#include "ProjectStore.h"

using namespace Qt::Literals::StringLiterals;
using namespace Talvex;

namespace
{

constexpr int kPhotos = 2000;

double g_bareSeconds = 0;
double g_importSeconds = 0;
double g_longestMainThreadMs = 0;
double g_saveMs = 0;
std::vector<double> g_pairedRatios;

QTemporaryDir &workspace()
{
    static QTemporaryDir dir(qEnvironmentVariable("TALVEX_BENCH_DIR", QDir::currentPath()) + u"/ImportBench-XXXXXX"_s);
    return dir;
}

// One camera-like JPEG with a full EXIF block, copied 2,000 times.
const QString &photoFolder()
{
    static const QString folder = [] {
        const QString root = workspace().filePath(u"Shoot"_s);
        QDir().mkpath(root);
        const QString first = root + u"/DSC_0000.JPG"_s;
        QImage image(1600, 1200, QImage::Format_RGB32);
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                image.setPixel(x, y, qRgb((x * 7) & 255, (y * 3) & 255, ((x + y) * 5) & 255));
        image.save(first, "JPEG", 90);
        QProcess exiftool;
        exiftool.start(u"/usr/bin/exiftool"_s,
            { u"-overwrite_original"_s, u"-Make=Talvex"_s, u"-Model=Talvex Z9"_s, u"-LensModel=24-70mm F2.8 S"_s,
                u"-SerialNumber=3001234"_s, u"-DateTimeOriginal=2024:05:01 10:00:00"_s,
                u"-CreateDate=2024:05:01 10:00:00"_s, u"-SubSecTimeOriginal=123"_s, u"-ISO=400"_s,
                u"-ExposureTime=1/250"_s, u"-FNumber=2.8"_s, u"-FocalLength=50"_s, u"-ExposureProgram=3"_s,
                u"-MeteringMode=5"_s, u"-Flash=16"_s, u"-WhiteBalance=0"_s, u"-Orientation#=1"_s,
                u"-Software=Talvex Firmware 1.2"_s, u"-Artist=Li Wei"_s, u"-Copyright=Li Wei"_s,
                u"-ImageDescription=Wedding, first dance"_s, u"-GPSLatitude=31.2304"_s, u"-GPSLatitudeRef=N"_s,
                u"-GPSLongitude=121.4737"_s, u"-GPSLongitudeRef=E"_s, u"-ExifImageWidth=1600"_s,
                u"-ExifImageHeight=1200"_s, first });
        if (!exiftool.waitForFinished(60000) || exiftool.exitCode() != 0)
            std::fprintf(stderr, "ExifTool could not tag the sample photo\n");
        for (int i = 1; i < kPhotos; ++i)
            QFile::copy(first, root + u"/DSC_%1.JPG"_s.arg(i, 4, 10, QLatin1Char('0')));
        // Read every file once so both contenders start from the page cache.
        for (const QString &name : QDir(root).entryList(QDir::Files)) {
            QFile file(root + u'/' + name);
            if (file.open(QIODevice::ReadOnly))
                file.readAll();
        }
        return root;
    }();
    return folder;
}

// The core's bare indexing of the folder once: discovery plus reading every file, on the calling thread. Returns
// the seconds taken, or a negative value when not every photo was read.
double indexBare()
{
    const QString folder = photoFolder();
    const auto start = std::chrono::steady_clock::now();
    Project project;
    for (const QString &path : MediaReader::paths({ folder }).paths)
        if (std::optional<Asset> asset = MediaReader::read(path))
            project.assets.push_back(std::move(*asset));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(project);
    return project.assets.size() == std::size_t(kPhotos) ? seconds : -1;
}

void BareIndexing(benchmark::State &state)
{
    photoFolder(); // made before the first iteration
    double seconds = 0;
    for (auto _ : state) {
        const double once = indexBare();
        if (once < 0)
            state.SkipWithError("not every photo was read");
        seconds += once;
    }
    g_bareSeconds = seconds / double(state.iterations());
}

struct ImportRun {
    double seconds = 0;
    double longestMs = 0;
    double saveMs = 0;
    bool complete = false;
};

// One import into a fresh support folder, so that every run creates its project and reads every file. With
// `watchMainThread`, a 1 ms timer runs on the main thread: the longest gap between two of its firings is the
// longest time the main thread was kept from its event loop (the timer costs time of its own, so the import is
// timed without it).
ImportRun importOnce(int run, bool watchMainThread)
{
    const QString support = workspace().filePath(u"support-%1-%2"_s.arg(run).arg(int(watchMainThread)));
    QSettings preferences(
        workspace().filePath(u"settings-%1-%2.ini"_s.arg(run).arg(int(watchMainThread))), QSettings::IniFormat);
    AppModel model(support, preferences);
    ImportRun result;

    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(1);
    auto last = std::chrono::steady_clock::now();
    QObject::connect(&ticker, &QTimer::timeout, [&last, &result] {
        const auto tick = std::chrono::steady_clock::now();
        result.longestMs = std::max(result.longestMs, std::chrono::duration<double, std::milli>(tick - last).count());
        last = tick;
    });

    const auto start = std::chrono::steady_clock::now();
    last = start;
    if (watchMainThread)
        ticker.start();
    model.importURLs({ QUrl::fromLocalFile(photoFolder()) }, false);
    // The import ends by rebuilding the photo group suggestions; that rebuild is part of what is timed.
    while (model.busy() || model.groupingBusy())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    const auto end = std::chrono::steady_clock::now();
    ticker.stop();
    result.seconds = std::chrono::duration<double>(end - start).count();
    // The last stretch (the final stage with its save) ends the loop before the timer fires again.
    if (watchMainThread)
        result.longestMs = std::max(result.longestMs, std::chrono::duration<double, std::milli>(end - last).count());
    result.complete = model.project() && model.project()->assets.size() == std::size_t(kPhotos) && !model.error();

    // The import's own save stores a new project into a new database: the same, timed on its own.
    if (model.project()) {
        ProjectStore store(workspace().filePath(u"save-%1-%2/projects.sqlite"_s.arg(run).arg(int(watchMainThread))));
        const auto saveStart = std::chrono::steady_clock::now();
        store.save(*model.project(), u"import"_s);
        result.saveMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - saveStart).count();
    }
    return result;
}

void ImportThroughTheModel(benchmark::State &state)
{
    double seconds = 0;
    int run = 0;
    for (auto _ : state) {
        const ImportRun result = importOnce(run++, false);
        if (!result.complete)
            state.SkipWithError("the import did not add every photo");
        seconds += result.seconds;
    }
    g_importSeconds = seconds / double(state.iterations());
}

void MainThreadDuringImport(benchmark::State &state)
{
    double longest = 0;
    double save = 0;
    int run = 0;
    for (auto _ : state) {
        const ImportRun result = importOnce(run++, true);
        if (!result.complete)
            state.SkipWithError("the import did not add every photo");
        longest = std::max(longest, result.longestMs);
        save = std::max(save, result.saveMs);
    }
    g_longestMainThreadMs = longest;
    g_saveMs = save;
}

// The machine's speed drifts between the two runs of five above; here each import is paired with a bare indexing
// made just before it, and the ratio of every pair is kept.
void PairedWithBareIndexing(benchmark::State &state)
{
    int run = 0;
    for (auto _ : state) {
        const double bare = indexBare();
        const ImportRun result = importOnce(1000 + run++, false);
        if (bare < 0 || !result.complete)
            state.SkipWithError("not every photo was read or added");
        else
            g_pairedRatios.push_back(result.seconds / bare);
    }
}

BENCHMARK(BareIndexing)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(ImportThroughTheModel)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(MainThreadDuringImport)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(PairedWithBareIndexing)->Unit(benchmark::kMillisecond)->Iterations(9)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_bareSeconds > 0 && g_importSeconds > 0) {
        std::printf("\nImport of %d JPEGs through importURLs: %.0f ms; bare indexing (baseline, same run): %.0f ms; "
                    "ratio %.2fx (target at most 1.3x)\n",
            kPhotos, g_importSeconds * 1000, g_bareSeconds * 1000, g_importSeconds / g_bareSeconds);
        std::printf("Longest main-thread stretch during an import (1 ms timer): %.1f ms; the import's save alone, "
                    "longest of the same runs "
                    "(baseline, same run): %.1f ms\n",
            g_longestMainThreadMs, g_saveMs);
    }
    if (!g_pairedRatios.empty()) {
        std::vector<double> sorted = g_pairedRatios;
        std::sort(sorted.begin(), sorted.end());
        const auto within = std::count_if(sorted.cbegin(), sorted.cend(), [](double ratio) { return ratio <= 1.3; });
        std::printf("Paired (each import beside a bare indexing made just before it): median ratio %.2fx, "
                    "from %.2fx to %.2fx; %d of %d pairs at most 1.3x\n",
            sorted[sorted.size() / 2], sorted.front(), sorted.back(), int(within), int(sorted.size()));
    }
    return 0;
}
