// What 100 ratings given at once cost until every one is in its photo: the model's rating outbox and worker,
// end to end (queueing, the outbox file after every job, the pause after taking the model, one background write
// at a time), split into the time spent inside ExifTool runs and the rest. The baseline in the same run is one
// bare ExifTool write per photo, the least a write can cost.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QImage>
#include <QLoggingCategory>
#include <QSettings>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include "AppModel.h"
#include "ProjectStore.h"
#include "RatingMetadataWriter.h"

using namespace Qt::Literals::StringLiterals;

namespace
{

constexpr int kPhotos = 100;

// The writer reports the duration of each tool run on its debug channel, from the worker's thread.
std::atomic<qint64> g_toolNanoseconds = 0;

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

// The same frames as the writer's own benchmark: the tool's cost is its start-up and the XMP edit.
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

void BM_HundredRatingsToAnEmptyOutbox(benchmark::State &state)
{
    QTemporaryDir dir;
    const QString photos = dir.filePath(u"photos"_s);
    const QString support = dir.filePath(u"support"_s);
    QDir().mkpath(photos);
    QDir().mkpath(support);
    Talvex::Project project;
    project.name = u"bench"_s;
    for (int i = 0; i < kPhotos; ++i) {
        Talvex::Asset asset;
        asset.path = makeJpeg(photos, i);
        asset.size = QFileInfo(asset.path).size();
        project.assets.push_back(asset);
    }
    project.selectedID = project.assets.front().id;
    Talvex::ProjectStore(support + u"/projects.sqlite"_s).save(project, u"import"_s);
    QSettings settings(dir.filePath(u"settings.ini"_s), QSettings::IniFormat);
    settings.setValue(u"lastProject"_s, project.id);
    const QString tool = Talvex::RatingMetadataWriter::toolURL();

    double total = 0;
    double inTool = 0;
    std::vector<double> bare;
    for (auto _ : state) {
        Talvex::AppModel model(support, settings);
        model.selectAllVisible();
        QEventLoop loop;
        QObject::connect(&model, &Talvex::AppModel::ratingWritesFinished, &loop, &QEventLoop::quit);
        g_toolNanoseconds = 0;
        QElapsedTimer timer;
        timer.start();
        model.rateSelected(4);
        loop.exec();
        total = double(timer.nsecsElapsed()) / 1e6;
        inTool = double(g_toolNanoseconds.load()) / 1e6;
        if (!model.ratingOutbox().empty() || model.pendingRatingCount() != 0)
            state.SkipWithError("the outbox is not empty after the run");

        state.PauseTiming();
        for (int i = 0; i < kPhotos; ++i) {
            const QString copy = dir.filePath(u"bare-%1.jpg"_s.arg(i));
            QFile::copy(project.assets[std::size_t(i)].path, copy);
            QElapsedTimer run;
            run.start();
            Talvex::RatingMetadataWriter::run(
                { u"-overwrite_original_in_place"_s, u"-XMP-xmp:Rating=2"_s, copy }, tool);
            bare.push_back(double(run.nsecsElapsed()) / 1e6);
        }
        state.ResumeTiming();
    }

    const double bareMedian = median(bare);
    double bareSum = 0;
    for (const double value : bare)
        bareSum += value;
    state.counters["total_ms"] = total;
    state.counters["exiftool_share"] = inTool / total;
    state.counters["bare_run_ms"] = bareMedian;
    std::printf("\n%d ratings given at once, until the outbox is empty (application timings):\n", kPhotos);
    std::printf("  total                          %9.1f ms  (%.1f ms per photo)\n", total, total / kPhotos);
    std::printf("  inside ExifTool runs           %9.1f ms  (%.1f %% of the total)\n", inTool, 100.0 * inTool / total);
    std::printf("  rest (checks, copies, journals, outbox, pause)  %.1f ms\n", total - inTool);
    std::printf("  baseline: one bare ExifTool write per photo: %.1f ms in all, median %.1f ms per photo\n", bareSum,
        bareMedian);
    std::printf("  the queue costs %.2f bare writes per photo\n\n", total / bareSum);
}

} // namespace

BENCHMARK(BM_HundredRatingsToAnEmptyOutbox)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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
