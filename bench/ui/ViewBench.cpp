// Display decoding and the photo canvas, each beside the floor it is measured against in the same run:
// - thumbnails of 200 photos of 24 MP through the loader, beside the same scaled decodes done bare on two threads;
// - a preview (2560) and a full decode through the loader, beside bare QImageReader decodes of the same size;
// - a magnifier pointer move on a 24 MP photo in a 2560 x 1440 canvas, beside a full repaint of that canvas;
// - the caches and the resident memory after 1,000 thumbnails, 100 previews and 30 full decodes.
// The photos are one generated JPEG hard-linked under many names, in a temporary folder removed afterwards.
#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QMouseEvent>
#include <QPainter>
#include <QTemporaryDir>
#include <QThreadPool>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "BenchSupport.h"
#include "ImageDecoding.h"
#include "foundation/ImageLoader.h"
#include "foundation/PhotoCanvas.h"

using namespace Qt::Literals::StringLiterals;
using namespace Talvex;

namespace
{

struct Corpus {
    QTemporaryDir folder;
    QString original;
    QStringList photos;

    Corpus()
    {
        original = folder.filePath(u"original.jpg"_s);
        Bench::photoLike(7).save(original, "JPEG", 90);
    }
    /// `count` names for the photo (hard links), made once.
    const QStringList &names(int count)
    {
        while (photos.size() < count) {
            const QString name = folder.filePath(u"photo-%1.jpg"_s.arg(photos.size(), 4, 10, QChar(u'0')));
            if (::link(QFile::encodeName(original).constData(), QFile::encodeName(name).constData()) != 0)
                QFile::copy(original, name);
            photos.append(name);
        }
        return photos;
    }
};

Corpus &corpus()
{
    static Corpus instance;
    return instance;
}

// Sleeps in the event loop between answers, as the application's main thread does. Polling instead keeps a core
// busy, which on a loaded machine is taken from the decoding threads measured (it cost a fifth of the throughput).
void waitFor(const std::function<bool()> &done) { Bench::waitUntil(done, 10 * 60 * 1000); }

void BM_ThumbnailsThroughTheLoader(benchmark::State &state)
{
    const QStringList &photos = corpus().names(200);
    QObject context;
    for (auto _ : state) {
        ImageLoader::Internal::clearCaches();
        int answered = 0;
        for (const QString &photo : photos)
            ImageLoader::loadAsync(photo, false, &context, [&](const QImage &) { ++answered; });
        waitFor([&] { return answered == photos.size(); });
    }
    state.counters["photos/s"]
        = benchmark::Counter(double(photos.size()), benchmark::Counter::kIsIterationInvariantRate);
}

// The floor: the same scaled decodes, bare, on two threads (the thumbnail gate's width).
void BM_ThumbnailsBareOnTwoThreads(benchmark::State &state)
{
    const QStringList &photos = corpus().names(200);
    for (auto _ : state) {
        std::atomic<int> next = 0;
        const auto work = [&] {
            for (int i = next++; i < photos.size(); i = next++) {
                QImageReader reader(photos[i]);
                reader.setAutoTransform(true);
                reader.setScaledSize(ImageDecoding::boundedSize(reader.size(), 300));
                benchmark::DoNotOptimize(reader.read());
            }
        };
        std::thread a(work);
        std::thread b(work);
        a.join();
        b.join();
    }
    state.counters["photos/s"]
        = benchmark::Counter(double(photos.size()), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_PreviewThroughTheLoader(benchmark::State &state)
{
    const QString photo = corpus().names(1).front();
    for (auto _ : state) {
        ImageLoader::Internal::clearCaches();
        benchmark::DoNotOptimize(ImageLoader::loadPreview(photo, 2560));
    }
}

void BM_PreviewBareReader(benchmark::State &state)
{
    const QString photo = corpus().names(1).front();
    for (auto _ : state) {
        QImageReader reader(photo);
        reader.setScaledSize(QSize(2560, 1707));
        benchmark::DoNotOptimize(reader.read());
    }
}

void BM_FullThroughTheLoader(benchmark::State &state)
{
    const QString photo = corpus().names(1).front();
    for (auto _ : state) {
        ImageLoader::Internal::clearCaches();
        benchmark::DoNotOptimize(ImageLoader::load(photo, true));
    }
}

void BM_FullBareReader(benchmark::State &state)
{
    const QString photo = corpus().names(1).front();
    QImageReader::setAllocationLimit(2048);
    for (auto _ : state) {
        QImageReader reader(photo);
        benchmark::DoNotOptimize(reader.read());
    }
}

struct CanvasFixture {
    PhotoCanvas canvas;
    CanvasFixture()
    {
        canvas.resize(2560, 1440);
        canvas.show();
        PhotoCanvasInputs inputs;
        inputs.image = ImageLoader::load(corpus().names(1).front(), true);
        inputs.assetID = u"bench"_s;
        inputs.magnifier = true;
        canvas.applyInputs(inputs);
        QCoreApplication::processEvents();
    }
    void moveTo(QPointF at)
    {
        QMouseEvent move(QEvent::MouseMove, at, canvas.mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(&canvas, &move);
    }
};

// The canvas is a widget: it must go before the application object, so main ends it explicitly.
std::unique_ptr<CanvasFixture> &canvasFixtureSlot()
{
    static std::unique_ptr<CanvasFixture> instance;
    return instance;
}

CanvasFixture &canvasFixture()
{
    std::unique_ptr<CanvasFixture> &instance = canvasFixtureSlot();
    if (!instance)
        instance = std::make_unique<CanvasFixture>();
    return *instance;
}

void BM_MagnifierPointerMove(benchmark::State &state)
{
    CanvasFixture &fixture = canvasFixture();
    QPointF at(1000, 700);
    fixture.moveTo(at);
    fixture.canvas.repaint();
    for (auto _ : state) {
        const QPointF previous = at;
        at = QPointF(at.x() > 1600 ? 1000 : at.x() + 7, at.y());
        fixture.moveTo(at);
        // What the move asked to be redrawn, painted now.
        fixture.canvas.repaint(fixture.canvas.magnifierBounds(at).united(fixture.canvas.magnifierBounds(previous)));
    }
}

void BM_CanvasFullRepaint(benchmark::State &state)
{
    CanvasFixture &fixture = canvasFixture();
    for (auto _ : state)
        fixture.canvas.repaint();
}

// Not timed: fills the caches and reports them beside their limits and the growth of resident memory.
void BM_CachesAfterALongSession(benchmark::State &state)
{
    const QStringList &photos = corpus().names(1000);
    ImageLoader::Internal::clearCaches();
    const long before = Bench::residentBytes();
    QObject context;
    for (auto _ : state) {
        int answered = 0;
        int asked = 0;
        const auto count = [&](const QImage &) { ++answered; };
        for (const QString &photo : photos) {
            ImageLoader::loadAsync(photo, false, &context, count);
            ++asked;
        }
        for (int i = 0; i < 100; ++i, ++asked)
            ImageLoader::loadPreviewAsync(photos[i + 100], 2560, &context, count);
        for (int i = 0; i < 30; ++i, ++asked)
            ImageLoader::loadAsync(photos[i + 300], true, &context, count);
        waitFor([&] { return answered == asked; });
    }
    qint64 sum = 0;
    qint64 limits = 0;
    for (const auto kind : { ImageLoader::Kind::Full, ImageLoader::Kind::Preview, ImageLoader::Kind::Thumbnail }) {
        sum += ImageLoader::Internal::cacheTotalCost(kind);
        limits += ImageLoader::Internal::cacheMaxCost(kind);
        state.counters[kind == ImageLoader::Kind::Full ? "full MiB"
                : kind == ImageLoader::Kind::Preview   ? "preview MiB"
                                                       : "thumbnail MiB"]
            = double(ImageLoader::Internal::cacheTotalCost(kind)) / (1 << 20);
    }
    state.counters["caches MiB"] = double(sum) / (1 << 20);
    state.counters["limits MiB"] = double(limits) / (1 << 20);
    state.counters["RSS growth MiB"] = double(Bench::residentBytes() - before) / (1 << 20);
}

} // namespace

BENCHMARK(BM_ThumbnailsThroughTheLoader)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ThumbnailsBareOnTwoThreads)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PreviewThroughTheLoader)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_PreviewBareReader)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_FullThroughTheLoader)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FullBareReader)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_MagnifierPointerMove)->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(BM_CanvasFullRepaint)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_CachesAfterALongSession)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    canvasFixtureSlot().reset();
    return 0;
}
