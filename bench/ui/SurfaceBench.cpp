// The workbench's photo surfaces and its search field, each figure beside the baseline measured in the same run:
// - stepping through 50 JPEGs of 24 MP in a 1600 x 1000 surface, with the neighbours prefetched: `step(1)` until
//   the new photo is painted (median and worst), beside a bare decode of a 1600-pixel preview, and the time from
//   the step to the full decode;
// - four compared 24 MP photos until every preview shows, beside four bare preview decodes on two threads (what
//   the preview pool can do);
// - one search keystroke at 20,000 assets with the page on show, beside the model's filtering alone.
// The photos are one generated JPEG hard-linked under many names, in a temporary folder removed afterwards.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPainter>
#include <QRandomGenerator>
#include <QSettings>
#include <QTemporaryDir>
#include <QThreadPool>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "AppModel.h"
#include "BenchSupport.h"
#include "ImageDecoding.h"
#include "foundation/ImageLoader.h"
#include "foundation/PhotoSurface.h"
#include "workbench/WorkbenchView.h"

using namespace Qt::Literals::StringLiterals;
using namespace Talvex;

namespace
{

// 6000 x 4000 is the 24 MP size of the generated photo.
constexpr int kWidth = 6000;
constexpr int kHeight = 4000;

// The picture is drawn the same on every run: a diagonal gradient, 400 random ellipses from a
// fixed seed, then noise on every pixel.
QImage photoLike()
{
    QImage image(kWidth, kHeight, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient sky(0, 0, kWidth, kHeight);
    sky.setColorAt(0, QColor(70, 120, 190));
    sky.setColorAt(1, QColor(230, 190, 140));
    painter.fillRect(image.rect(), sky);
    // Seed 7 makes the ellipses and the noise the same from run to run, so every run encodes the
    // same JPEG.
    QRandomGenerator random(7);
    for (int i = 0; i < 400; ++i) {
        painter.setBrush(QColor::fromRgb(random.bounded(256), random.bounded(256), random.bounded(256)));
        painter.setPen(Qt::NoPen);
        painter.drawEllipse(
            QPointF(random.bounded(kWidth), random.bounded(kHeight)), random.bounded(400), random.bounded(400));
    }
    painter.end();
    for (int y = 0; y < kHeight; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < kWidth; ++x) {
            // bounded(17) gives 0 to 16, so the noise runs from -8 to +8 and is added equally to
            // all three channels, clamped to 0..255.
            const int noise = int(random.bounded(17)) - 8;
            const QRgb p = line[x];
            line[x] = qRgb(std::clamp(qRed(p) + noise, 0, 255), std::clamp(qGreen(p) + noise, 0, 255),
                std::clamp(qBlue(p) + noise, 0, 255));
        }
    }
    return image;
}

struct Setup {
    QTemporaryDir folder;
    QString original;
    // Declared after folder, so folder already exists when its path is used here; reordering the
    // members would make this read an unbuilt QTemporaryDir.
    QSettings settings { folder.filePath(u"settings.ini"_s), QSettings::IniFormat };
    std::unique_ptr<AppModel> model;

    Setup()
    {
        original = folder.filePath(u"original.jpg"_s);
        // Encoded once at quality 90; every name made by names() points at this one file.
        photoLike().save(original, "JPEG", 90);
        model = std::make_unique<AppModel>(folder.filePath(u"support"_s), settings);
    }
    // Makes count names such as "step-0007.jpg" for prefix "step" and i = 7. A name already
    // present is reused as it is, so a second call with the same prefix makes nothing. Otherwise
    // it is hard-linked to the original, or copied when the link fails.
    QStringList names(const QString &prefix, int count)
    {
        QStringList made;
        for (int i = 0; i < count; ++i) {
            const QString name = folder.filePath(prefix + u"-%1.jpg"_s.arg(i, 4, 10, QChar(u'0')));
            if (!QFile::exists(name)
                && ::link(QFile::encodeName(original).constData(), QFile::encodeName(name).constData()) != 0)
                QFile::copy(original, name);
            made << name;
        }
        return made;
    }
    // Replaces the model's project with one built from these paths.
    void open(const QStringList &paths) { model->open(Bench::photoProject(paths, u"bench"_s)); }
};

// Built on the first call, so the JPEG is encoded before any timer starts, and shared by every
// benchmark.
Setup &setup()
{
    static Setup instance;
    return instance;
}

// For an even count this takes the upper middle value: four values give index 2, the third
// smallest. An empty list gives 0.
double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double msSince(const QElapsedTimer &timer) { return double(timer.nsecsElapsed()) / 1e6; }

// Filled by the benchmarks and printed by main; a benchmark left out of the run leaves its figures
// at 0.
struct Figures {
    double stepMedian = 0, stepWorst = 0, barePreview = 0, toFull = 0;
    double fourPreviews = 0, fourBare = 0;
    double keystroke = 0, filtering = 0;
} figures;

void BM_StepToPaintedPhoto(benchmark::State &state)
{
    Setup &s = setup();
    const QStringList photos = s.names(u"step"_s, 50);
    // Emptied so the first photo is decoded from disk, not served from an earlier benchmark's
    // cache.
    ImageLoader::Internal::clearCaches();
    s.open(photos);
    s.model->setComparison(1);
    // The main area of this page size is 1600 x 1000 (toolbar, header and review bar above and below).
    WorkbenchView view(*s.model);
    // 1000 + 54 + 40 + 94 = 1188 pixels high, leaving the 1600 x 1000 main area.
    view.resize(1600, 1000 + 54 + 40 + 94);
    view.show();
    // Timing starts only once the first photo is fully decoded, so its load is not counted as a
    // step.
    Bench::waitUntil(
        [&] { return view.primarySurface() && view.primarySurface()->stage() == PhotoSurface::Stage::Full; });
    std::vector<double> painted, full;
    for (auto _ : state) {
        // Starting at 1 gives 49 steps, from the first photo to the last.
        for (int i = 1; i < photos.size(); ++i) {
            QElapsedTimer timer;
            timer.start();
            s.model->step(1);
            PhotoSurface *surface = view.primarySurface();
            Bench::waitUntil([&] { return surface->stage() != PhotoSurface::Stage::Loading; });
            // A synchronous repaint, so the painted time includes the paint itself and not only
            // the decode.
            surface->canvas()->repaint();
            painted.push_back(msSince(timer));
            Bench::waitUntil([&] { return surface->stage() == PhotoSurface::Stage::Full; });
            full.push_back(msSince(timer));
        }
    }
    figures.stepMedian = median(painted);
    // Not empty: the single iteration always records 49 steps.
    figures.stepWorst = *std::max_element(painted.begin(), painted.end());
    figures.toFull = median(full);
    std::vector<double> bare;
    // The median of five bare decodes of the same file at 1600 pixels.
    for (int i = 0; i < 5; ++i) {
        QElapsedTimer timer;
        timer.start();
        benchmark::DoNotOptimize(ImageDecoding::readImage(s.original, 1600));
        bare.push_back(msSince(timer));
    }
    figures.barePreview = median(bare);
    state.counters["step_median_ms"] = figures.stepMedian;
    state.counters["bare_preview_ms"] = figures.barePreview;
    state.counters["to_full_ms"] = figures.toFull;
}

void BM_FourComparedPreviews(benchmark::State &state)
{
    Setup &s = setup();
    const QStringList photos = s.names(u"four"_s, 4);
    std::vector<double> shown;
    for (auto _ : state) {
        // Caches are emptied and a new view is built in each iteration, so every round decodes all
        // four previews again.
        ImageLoader::Internal::clearCaches();
        s.open(photos);
        s.model->setComparison(4);
        WorkbenchView view(*s.model);
        view.resize(1600, 1000 + 54 + 40 + 94 + 30);
        QElapsedTimer timer;
        timer.start();
        // The timer starts before show(), so layout and the creation of the four surfaces count.
        view.show();
        Bench::waitUntil([&] {
            const std::vector<PhotoSurface *> surfaces = view.photoSurfaces();
            return surfaces.size() == 4 && std::all_of(surfaces.begin(), surfaces.end(), [](PhotoSurface *surface) {
                return surface->stage() != PhotoSurface::Stage::Loading;
            });
        });
        shown.push_back(msSince(timer));
        view.hide();
        // Waits for this round's full decodes to finish, so they do not run on into the next
        // round's measure.
        ImageLoader::Internal::pool(ImageLoader::Kind::Full).waitForDone();
    }
    figures.fourPreviews = median(shown);
    // Four bare decodes of the cell size (800 px) on two threads, as the preview pool runs them.
    std::vector<double> bare;
    for (int round = 0; round < 3; ++round) {
        QElapsedTimer timer;
        timer.start();
        // Two threads with two decodes each, so the four decodes take at least the time of two in
        // a row.
        std::thread a([&] {
            benchmark::DoNotOptimize(ImageDecoding::readImage(photos[0], 800));
            benchmark::DoNotOptimize(ImageDecoding::readImage(photos[1], 800));
        });
        std::thread b([&] {
            benchmark::DoNotOptimize(ImageDecoding::readImage(photos[2], 800));
            benchmark::DoNotOptimize(ImageDecoding::readImage(photos[3], 800));
        });
        a.join();
        b.join();
        bare.push_back(msSince(timer));
    }
    figures.fourBare = median(bare);
    state.counters["four_previews_ms"] = figures.fourPreviews;
    state.counters["four_bare_ms"] = figures.fourBare;
}

void BM_SearchKeystroke(benchmark::State &state)
{
    Setup &s = setup();
    QStringList paths;
    // Only names: no files are made for these 20,000 paths.
    for (int i = 0; i < 20000; ++i)
        paths << s.folder.filePath(u"many/IMG_%1.jpg"_s.arg(i, 5, 10, QChar(u'0')));
    s.open(paths);
    s.model->setComparison(1);
    WorkbenchView view(*s.model);
    view.resize(1600, 1000);
    view.show();
    QCoreApplication::processEvents();
    // Each keystroke with the page on show, then the model's filtering alone for the same text, alternately.
    std::vector<double> withPage;
    std::vector<double> bare;
    int n = 0;
    for (auto _ : state) {
        // The first keystroke sets "IMG_12", the second "IMG_1", and so on, so the text changes
        // every time.
        const QString text = (n++ % 2) ? u"IMG_1"_s : u"IMG_12"_s;
        QElapsedTimer timer;
        timer.start();
        s.model->setSearch(text);
        // Covers setSearch and whatever the shown page does within that call.
        withPage.push_back(msSince(timer));
        timer.restart();
        // The same text's filtering again, without the setter, as the model's own share.
        benchmark::DoNotOptimize(s.model->filtered());
        bare.push_back(msSince(timer));
    }
    view.hide();
    figures.keystroke = median(withPage);
    figures.filtering = median(bare);
    state.counters["keystroke_ms"] = figures.keystroke;
    state.counters["model_filtering_ms"] = figures.filtering;
}

} // namespace

// One iteration already holds 49 timed steps.
BENCHMARK(BM_StepToPaintedPhoto)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_FourComparedPreviews)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SearchKeystroke)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

int main(int argc, char **argv)
{
    // Set even when the variable is already given, so this benchmark always runs offscreen.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    // An unknown flag ends the run with status 1 before anything is measured.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\nstep(1) to the new photo painted, 50 JPEGs of 24 MP: median %.1f ms, worst %.1f ms (target: median "
                "<= 50 ms)\n  beside: bare 1600-px preview decode %.1f ms; step to full decode %.1f ms (median)\n",
        figures.stepMedian, figures.stepWorst, figures.barePreview, figures.toFull);
    std::printf("four compared 24 MP photos until every preview shows: %.1f ms\n  beside: four bare 800-px preview "
                "decodes on two threads %.1f ms\n",
        figures.fourPreviews, figures.fourBare);
    std::printf("one search keystroke at 20,000 assets with the page: %.1f ms\n  beside: the model's filtering alone "
                "%.1f ms (the page's share %.1f ms)\n",
        figures.keystroke, figures.filtering, figures.keystroke - figures.filtering);
    benchmark::Shutdown();
    // The shared Setup is a static and would be destroyed only after main returns, after the
    // QApplication is gone; the model is released here while the application still exists.
    setup().model.reset();
    return 0;
}
