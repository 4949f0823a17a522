// Indexing speed: discovery plus metadata reading of a folder of JPEGs with full EXIF, from the page cache, beside
// ExifTool's fastest JSON listing of the same folder measured in the same run; and discovery alone over a large
// tree of empty files.
#include <chrono>
#include <cstdio>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include "MediaReader.h"

using namespace Qt::Literals::StringLiterals;
using namespace Talvex;

namespace
{

// Times three things: discovery plus metadata reading of a folder of tagged JPEGs through
// MediaReader, an `exiftool -fast2 -json` listing of the same folder, and discovery alone over a
// large tree of empty files. Both fixtures are built lazily, once per process, under one shared
// temporary directory. Each benchmark times only its own loop with steady_clock and stores files
// per second in a global. After every benchmark has run, main prints the comparison from those
// globals.
constexpr int kPhotos = 2000;
constexpr int kEmptyFolders = 100;
constexpr int kEmptyFilesPerFolder = 1000;

// Rates stay 0 for any benchmark that was filtered out or not run, and main tests for a value
// above 0 before printing its summary lines.
double g_readerRate = 0;
double g_exiftoolRate = 0;
double g_discoveryRate = 0;

// As a function-local static, the directory is created on first use and removed only at program
// exit, so the fixtures outlive every benchmark that shares them.
QTemporaryDir &workspace()
{
    static QTemporaryDir dir;
    return dir;
}

// Returns true only on a normal exit with code 0, and false if the process does not start within
// 10 s. Standard output is drained every 100 ms so a long listing cannot fill the pipe and stall
// the child, and the final read collects whatever arrived after the last poll.
bool runExifTool(const QStringList &arguments, QByteArray *output = nullptr)
{
    QProcess process;
    process.start(u"/usr/bin/exiftool"_s, arguments);
    if (!process.waitForStarted(10000))
        return false;
    QByteArray collected;
    while (!process.waitForFinished(100))
        collected += process.readAllStandardOutput();
    collected += process.readAllStandardOutput();
    if (output)
        *output = collected;
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// One camera-like JPEG (a 1600 x 1200 picture with a full EXIF block and thumbnail-free tags), copied 2,000 times.
const QString &photoFolder()
{
    // The lambda runs once and later calls return the stored path. Only the first file is tagged
    // by ExifTool; the other 1,999 are byte copies of it, so every photo carries the same EXIF
    // block.
    static const QString folder = [] {
        const QString root = workspace().filePath(u"photos"_s);
        QDir().mkpath(root);
        const QString first = root + u"/DSC_0000.JPG"_s;
        QImage image(1600, 1200, QImage::Format_RGB32);
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                image.setPixel(x, y, qRgb((x * 7) & 255, (y * 3) & 255, ((x + y) * 5) & 255));
        image.save(first, "JPEG", 90);
        const bool tagged = runExifTool({ u"-overwrite_original"_s, u"-Make=Talvex"_s, u"-Model=Talvex Z9"_s,
            u"-LensModel=24-70mm F2.8 S"_s, u"-LensMake=Talvex"_s, u"-LensSerialNumber=20240501"_s,
            u"-SerialNumber=3001234"_s, u"-DateTimeOriginal=2024:05:01 10:00:00"_s,
            u"-CreateDate=2024:05:01 10:00:00"_s, u"-ModifyDate=2024:05:01 10:00:00"_s, u"-SubSecTimeOriginal=123"_s,
            u"-SubSecTimeDigitized=123"_s, u"-OffsetTimeOriginal=+08:00"_s, u"-ISO=400"_s, u"-ExposureTime=1/250"_s,
            u"-FNumber=2.8"_s, u"-FocalLength=50"_s, u"-FocalLengthIn35mmFormat=50"_s, u"-ExposureProgram=3"_s,
            u"-ExposureCompensation=-0.3"_s, u"-MeteringMode=5"_s, u"-Flash=16"_s, u"-WhiteBalance=0"_s,
            u"-ExposureMode=0"_s, u"-SceneCaptureType=0"_s, u"-Contrast=0"_s, u"-Saturation=0"_s, u"-Sharpness=0"_s,
            u"-Orientation#=1"_s, u"-XResolution=300"_s, u"-YResolution=300"_s, u"-ResolutionUnit=2"_s,
            u"-Software=Talvex Firmware 1.2"_s, u"-Artist=Li Wei"_s, u"-Copyright=Li Wei"_s,
            u"-ImageDescription=Wedding, first dance"_s, u"-UserComment=ceremony"_s, u"-GPSLatitude=31.2304"_s,
            u"-GPSLatitudeRef=N"_s, u"-GPSLongitude=121.4737"_s, u"-GPSLongitudeRef=E"_s, u"-GPSAltitude=12"_s,
            u"-ColorSpace=1"_s, u"-ExifImageWidth=1600"_s, u"-ExifImageHeight=1200"_s, first });
        // A tagging failure only prints a warning and the photos are still copied.
        if (!tagged)
            std::fprintf(stderr, "ExifTool could not tag the sample photo\n");
        for (int i = 1; i < kPhotos; ++i)
            QFile::copy(first, root + u"/DSC_%1.JPG"_s.arg(i, 4, 10, QLatin1Char('0')));
        return root;
    }();
    return folder;
}

const QString &emptyTree()
{
    static const QString folder = [] {
        const QString root = workspace().filePath(u"empty"_s);
        for (int f = 0; f < kEmptyFolders; ++f) {
            // f / 10 puts ten folders on each card: f = 23 gives card2/DCIM/23. The result is 10
            // cards of 10 folders with 1,000 files each.
            const QString sub = root + u"/card%1/DCIM/%2"_s.arg(f / 10).arg(f);
            QDir().mkpath(sub);
            for (int i = 0; i < kEmptyFilesPerFolder; ++i) {
                // Mostly photos, with the sidecars and clutter a card holds.
                const QString extension = i % 10 == 0 ? u"xmp"_s : i % 10 == 1 ? u"MOV"_s : u"JPG"_s;
                // Opening for writing creates the empty file, and the temporary QFile closes it at
                // the end of the statement.
                QFile(sub + u"/IMG_%1.%2"_s.arg(i, 4, 10, QLatin1Char('0')).arg(extension)).open(QIODevice::WriteOnly);
            }
        }
        return root;
    }();
    return folder;
}

// Lists only the top level of the folder, which is enough for the flat photo fixture.
void warm(const QString &folder)
{
    // Read every file once so both contenders start from the page cache.
    const QStringList names = QDir(folder).entryList(QDir::Files);
    for (const QString &name : names) {
        QFile file(folder + u'/' + name);
        if (file.open(QIODevice::ReadOnly))
            file.readAll();
    }
}

void IndexFolder(benchmark::State &state)
{
    const QString folder = photoFolder();
    warm(folder);
    qint64 files = 0;
    double seconds = 0;
    // Each iteration's wall time covers discovery and every read together. The rate is total files
    // over summed seconds: 3 iterations of 2,000 files taking 1.5 s in all gives 4,000 files/s.
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const MediaReader::Discovery found = MediaReader::paths({ folder });
        for (const QString &path : found.paths) {
            std::optional<Asset> asset = MediaReader::read(path);
            benchmark::DoNotOptimize(asset);
            // A missing asset, a reported issue or an absent camera entry marks the benchmark as
            // failed.
            if (!asset || asset->issue || !asset->metadata.contains(u"camera"_s))
                state.SkipWithError("a photo was not read");
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        files += found.paths.size();
    }
    g_readerRate = files / seconds;
    state.counters["files_per_second"] = g_readerRate;
}

void ExifToolFast2Json(benchmark::State &state)
{
    const QString folder = photoFolder();
    warm(folder);
    qint64 files = 0;
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        QByteArray json;
        if (!runExifTool({ u"-fast2"_s, u"-json"_s, folder }, &json))
            state.SkipWithError("ExifTool failed");
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // ExifTool's JSON has one "SourceFile" key per file it listed, so only files it actually
        // reported are counted.
        files += json.count("\"SourceFile\"");
    }
    g_exiftoolRate = files / seconds;
    state.counters["files_per_second"] = g_exiftoolRate;
}

void DiscoverEmptyTree(benchmark::State &state)
{
    const QString folder = emptyTree();
    // This untimed walk loads the directory entries into the cache before the timed passes.
    MediaReader::paths({ folder }); // the folder entries into the cache
    qint64 files = 0;
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const MediaReader::Discovery found = MediaReader::paths({ folder });
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(found);
        // Always credits the full 100,000 entries, whatever discovery returns.
        files += qint64(kEmptyFolders) * kEmptyFilesPerFolder;
    }
    g_discoveryRate = files / seconds;
    state.counters["entries_per_second"] = g_discoveryRate;
}

BENCHMARK(IndexFolder)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
// Real time is needed here because ExifTool's work runs in a child process, which this process's
// CPU time would not include.
BENCHMARK(ExifToolFast2Json)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(DiscoverEmptyTree)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The ratio is reader over ExifTool: 8,000 against 1,500 files/s prints 5.3 times.
    if (g_readerRate > 0 && g_exiftoolRate > 0)
        std::printf("\nIndexing %d JPEGs with full EXIF: %.0f files/s; exiftool -fast2 -json: %.0f files/s; "
                    "%.1f times ExifTool (target: at least 5)\n",
            kPhotos, g_readerRate, g_exiftoolRate, g_readerRate / g_exiftoolRate);
    // The milliseconds for one pass are 1000 × 100,000 / rate: 500,000 files/s prints 200 ms.
    if (g_discoveryRate > 0)
        std::printf("Discovery alone over %d empty files in nested folders: %.0f files/s (%.0f ms)\n",
            kEmptyFolders * kEmptyFilesPerFolder, g_discoveryRate,
            1000.0 * kEmptyFolders * kEmptyFilesPerFolder / g_discoveryRate);
    return 0;
}
