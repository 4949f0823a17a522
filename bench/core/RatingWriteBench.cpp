// What a batch of ratings costs the user: 50 JPEGs rated one after another, each write split into the time
// spent inside ExifTool runs and the rest (checks, hashing, backup, copy, journal, commit). The baseline in
// the same run is one bare ExifTool write on a copy of the same photo, the least any write can cost.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLoggingCategory>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include "RatingMetadataWriter.h"

using namespace Qt::Literals::StringLiterals;

namespace
{

constexpr int kPhotos = 50;

// The writer reports the duration of each tool run on its debug channel; the bench adds them up.
qint64 g_toolNanoseconds = 0;

void countToolRuns(QtMsgType, const QMessageLogContext &context, const QString &message)
{
    static const QString prefix = u"tool run ns "_s;
    if (qstrcmp(context.category, "talvex.rating") == 0 && message.startsWith(prefix))
        g_toolNanoseconds += message.mid(prefix.size()).toLongLong();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// A camera-sized JPEG is not needed: the tool's cost is its start-up and the XMP edit, not the pixels;
// a 1600x1200 frame still makes the copy and the hashes visible.
QString makeJpeg(const QString &folder, int index)
{
    QImage image(1600, 1200, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x)
            line[x] = qRgb((x * 7 + index) & 255, (y * 3 + x) & 255, (x ^ y) & 255);
    }
    const QString path = folder + u"/IMG_%1.jpg"_s.arg(index, 4, 10, QLatin1Char('0'));
    image.save(path, "JPEG", 92);
    return path;
}

void BM_RateFiftyJpegs(benchmark::State &state)
{
    QTemporaryDir dir;
    const QString photos = dir.filePath(u"photos"_s);
    const QString support = dir.filePath(u"support"_s);
    QDir().mkpath(photos);
    std::vector<QString> files;
    for (int i = 0; i < kPhotos; ++i)
        files.push_back(makeJpeg(photos, i));
    const QString tool = Talvex::RatingMetadataWriter::toolURL();

    std::vector<double> total, inTool, rest, bare;
    for (auto _ : state) {
        for (const QString &file : files) {
            Talvex::Asset asset;
            asset.path = file;
            asset.annotation.rating = 4;
            g_toolNanoseconds = 0;
            QElapsedTimer timer;
            timer.start();
            Talvex::RatingMetadataWriter::write(asset, support, tool);
            const double elapsed = double(timer.nsecsElapsed()) / 1e6;
            total.push_back(elapsed);
            inTool.push_back(double(g_toolNanoseconds) / 1e6);
            rest.push_back(elapsed - double(g_toolNanoseconds) / 1e6);
        }
        state.PauseTiming();
        for (int i = 0; i < 9; ++i) {
            const QString copy = dir.filePath(u"bare-%1.jpg"_s.arg(i));
            QFile::copy(files.front(), copy);
            QElapsedTimer timer;
            timer.start();
            Talvex::RatingMetadataWriter::run(
                { u"-overwrite_original_in_place"_s, u"-XMP-xmp:Rating=2"_s, copy }, tool);
            bare.push_back(double(timer.nsecsElapsed()) / 1e6);
        }
        state.ResumeTiming();
    }

    const double medianTotal = median(total);
    const double medianTool = median(inTool);
    const double medianRest = median(rest);
    const double medianBare = median(bare);
    state.counters["write_ms"] = medianTotal;
    state.counters["exiftool_ms"] = medianTool;
    state.counters["rest_ms"] = medianRest;
    state.counters["bare_run_ms"] = medianBare;
    std::printf("\nRating writes into %d JPEGs (1600x1200), median per write:\n", kPhotos);
    std::printf("  whole write            %8.1f ms\n", medianTotal);
    std::printf("  inside ExifTool (3 runs) %6.1f ms\n", medianTool);
    std::printf(
        "  rest                   %8.1f ms  (%.1f %% of the write)\n", medianRest, 100.0 * medianRest / medianTotal);
    std::printf("  baseline: one bare ExifTool write run %.1f ms (a write needs %.2f of them)\n\n", medianBare,
        medianTotal / medianBare);
}

} // namespace

BENCHMARK(BM_RateFiftyJpegs)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(u"talvex.rating.debug=true"_s);
    qInstallMessageHandler(countToolRuns);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
