// The filmstrip filling on a fresh card of camera JPEGs (24 MP, a camera's EXIF block with its 160 x 120
// thumbnail; see BenchSupport.h), each figure beside its floor measured in the same run, with the load average:
// - one thumbnail from the file's EXIF thumbnail, beside one decoded from the photo;
// - decoded thumbnails per second through the loader and through thumbnail cells (EXIF thumbnail first), beside
//   the same scaled decodes bare on two threads, taken in turns so the load is the same for each; the loader once
//   with the main thread asleep in its event loop (as in the application) and once polling it (as the view
//   benchmark did), and the loader's own decode function on two plain threads;
// - jumps anywhere in a strip of 2,000 photos, 1366 pixels wide: until every cell in view shows a picture and
//   until each shows its decoded thumbnail, beside reading those cells' EXIF thumbnails bare one after another
//   and decoding them bare on two threads;
// - the strip scrolled over the whole card, back and forth, then shown afresh (a new thumbnail store, as when the
//   workbench is shown again): decodes counted (2,000 means each photo once), the thumbnail cache's cost beside
//   its limit, and the growth of resident memory.
// The card is eight generated photos hard-linked under 2,000 names, in a temporary folder removed afterwards.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImageReader>
#include <QListView>
#include <QScrollBar>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <QVBoxLayout>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "AppModel.h"
#include "BenchSupport.h"
#include "ImageDecoding.h"
#include "foundation/ImageLoader.h"
#include "foundation/Thumbnails.h"
#include "workbench/Filmstrip.h"
#include "workbench/WorkbenchView.h"

using namespace Qt::Literals::StringLiterals;
using namespace Talvex;

namespace
{

constexpr int kCard = 2000;
constexpr int kOriginals = 8;

struct Card {
    QTemporaryDir folder;
    QStringList originals;
    QStringList photos;

    Card()
    {
        QDir().mkpath(folder.filePath(u"DCIM/100CANON"_s));
        for (int i = 0; i < kOriginals; ++i) {
            const QString original = folder.filePath(u"original-%1.jpg"_s.arg(i));
            if (!Bench::writeCameraJpeg(original, Bench::photoLike(quint32(11 + i))))
                std::fprintf(stderr, "could not write %s\n", qPrintable(original));
            originals.append(original);
        }
        for (int i = 0; i < kCard; ++i) {
            const QString name = folder.filePath(u"DCIM/100CANON/IMG_%1.JPG"_s.arg(i + 1, 4, 10, QChar(u'0')));
            const QString &original = originals[i % kOriginals];
            if (::link(QFile::encodeName(original).constData(), QFile::encodeName(name).constData()) != 0)
                QFile::copy(original, name);
            photos.append(name);
        }
    }
};

Card &card()
{
    static Card instance;
    return instance;
}

// The main thread asleep in its event loop until `done`, as the application's is between answers (decoding the
// whole card takes minutes).
void sleepUntil(const std::function<bool()> &done) { Bench::waitUntil(done, 30 * 60 * 1000); }

// The wait the view benchmark used: the main thread polling, a core busy.
void pollUntil(const std::function<bool()> &done)
{
    while (!done())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

void bareOnTwoThreads(const QStringList &photos, const std::function<void(const QString &)> &decode)
{
    std::atomic<int> next = 0;
    const auto work = [&] {
        for (int i = next++; i < photos.size(); i = next++)
            decode(photos[i]);
    };
    std::thread a(work);
    std::thread b(work);
    a.join();
    b.join();
}

void bareDecode(const QString &photo)
{
    QImageReader reader(photo);
    reader.setAutoTransform(true);
    reader.setScaledSize(ImageDecoding::boundedSize(reader.size(), ImageLoader::kThumbnailSide));
    benchmark::DoNotOptimize(reader.read());
}

void setLoad(benchmark::State &state, double before)
{
    state.counters["load before"] = before;
    state.counters["load after"] = Bench::loadAverage();
}

// One photo: its EXIF thumbnail read and made ready to draw, beside its thumbnail decoded from the photo.
void BM_OneThumbnail(benchmark::State &state)
{
    const QStringList &photos = card().originals;
    const double load = Bench::loadAverage();
    std::vector<double> embedded;
    std::vector<double> decoded;
    int i = 0;
    for (auto _ : state) {
        const QString &photo = photos[i++ % photos.size()];
        QElapsedTimer timer;
        timer.start();
        benchmark::DoNotOptimize(ImageDecoding::displayImage(ImageDecoding::exifThumbnail(photo, 300)));
        embedded.push_back(Bench::elapsedMs(timer));
        timer.restart();
        benchmark::DoNotOptimize(ImageDecoding::displayImage(ImageDecoding::readImage(photo, 300)));
        decoded.push_back(Bench::elapsedMs(timer));
    }
    state.counters["EXIF thumbnail ms"] = Bench::median(embedded);
    state.counters["decoded ms"] = Bench::median(decoded);
    state.counters["decoded/EXIF"] = Bench::median(decoded) / Bench::median(embedded);
    setLoad(state, load);
}

// Photos per second of decoded thumbnails, each way beside the bare floor. The ways and the floor take turns in
// small batches, and each batch is compared with the floor batches just before and after it, so a load that
// changes while the benchmark runs changes both sides of each ratio alike.
void BM_DecodedThumbnailThroughput(benchmark::State &state)
{
    constexpr int kBatch = 24;
    const QStringList &all = card().photos;
    const double load = Bench::loadAverage();
    QObject context;
    int batch = 0;
    const auto next = [&] { return all.mid((batch++ * kBatch) % (kCard - kBatch), kBatch); };
    // Seconds for one batch.
    const auto timed = [](const std::function<void()> &work) {
        QElapsedTimer timer;
        timer.start();
        work();
        return Bench::elapsedMs(timer) / 1000;
    };
    const auto bare = [&] { return timed([&] { bareOnTwoThreads(next(), bareDecode); }); };
    const auto throughLoader = [&](const std::function<void(const std::function<bool()> &)> &wait) {
        ImageLoader::Internal::clearCaches();
        const QStringList photos = next();
        return timed([&] {
            int answered = 0;
            for (const QString &photo : photos)
                ImageLoader::loadAsync(photo, false, &context, [&](const QImage &) { ++answered; });
            wait([&] { return answered == photos.size(); });
        });
    };
    const auto plainThreads = [&] {
        ImageLoader::Internal::clearCaches();
        return timed([&] { bareOnTwoThreads(next(), [](const QString &photo) { ImageLoader::load(photo, false); }); });
    };
    const auto throughCells = [&] {
        ImageLoader::Internal::clearCaches();
        const QStringList photos = next();
        return timed([&] {
            std::vector<std::unique_ptr<ThumbnailState>> states;
            for (const QString &photo : photos) {
                states.push_back(std::make_unique<ThumbnailState>());
                states.back()->start(photo, MediaKind::Photo, false);
            }
            sleepUntil([&] {
                return std::all_of(states.begin(), states.end(),
                    [](const auto &each) { return each->phase() == ThumbnailState::Phase::Loaded; });
            });
        });
    };
    struct Way {
        const char *name;
        std::function<double()> run;
        std::vector<double> ratios;
    };
    std::vector<Way> ways { { "loader, main thread asleep %", [&] { return throughLoader(sleepUntil); }, {} },
        { "loader, main thread polling %", [&] { return throughLoader(pollUntil); }, {} },
        { "load() on 2 plain threads %", plainThreads, {} }, { "cells, EXIF thumbnail first %", throughCells, {} } };
    std::vector<double> floors;
    for (auto _ : state) {
        double before = bare();
        floors.push_back(before);
        for (Way &way : ways) {
            const double seconds = way.run();
            const double after = bare();
            floors.push_back(after);
            way.ratios.push_back(100 * (before + after) / 2 / seconds);
            before = after;
        }
    }
    state.counters["bare photos/s"] = kBatch / Bench::median(floors);
    for (const Way &way : ways)
        state.counters[way.name] = Bench::median(way.ratios);
    setLoad(state, load);
}

// A model with a project of the card's photos, opened and stored, in a temporary support folder.
struct Project2000 {
    QTemporaryDir dir;
    std::unique_ptr<QSettings> settings;
    std::unique_ptr<AppModel> model;

    Project2000()
    {
        settings = std::make_unique<QSettings>(dir.filePath(u"settings.ini"_s), QSettings::IniFormat);
        model = std::make_unique<AppModel>(dir.filePath(u"support"_s), *settings);
        model->open(Bench::photoProject(card().photos, u"card"_s));
        model->save(u"import"_s);
    }
};

// A filmstrip as wide as a 1366-pixel screen.
struct StripHost {
    QWidget window;
    ThumbnailStore thumbnails;
    Filmstrip *strip = nullptr;

    explicit StripHost(AppModel &model)
    {
        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        strip = new Filmstrip(model, thumbnails);
        layout->addWidget(strip);
        window.resize(1366, 200);
        window.show();
        if (!QTest::qWaitForWindowExposed(&window))
            std::fprintf(stderr, "window not exposed\n");
        QApplication::processEvents();
    }
    QListView *view() const { return strip->strip(); }
    std::vector<Asset> inView()
    {
        const int middle = view()->viewport()->height() / 2;
        const QModelIndex first = view()->indexAt(QPoint(0, middle));
        QModelIndex last = view()->indexAt(QPoint(view()->viewport()->width() - 1, middle));
        if (!last.isValid())
            last = view()->model()->index(view()->model()->rowCount() - 1, 0);
        std::vector<Asset> assets;
        for (int row = first.isValid() ? first.row() : 0; row <= last.row(); ++row)
            assets.push_back(strip->listModel()->assets()[std::size_t(row)]);
        return assets;
    }
    bool allInView(ThumbnailState::Phase at)
    {
        const std::vector<Asset> assets = inView();
        return std::all_of(assets.begin(), assets.end(), [&](const Asset &asset) {
            const ThumbnailState *state = thumbnails.state(asset.id);
            return at == ThumbnailState::Phase::Loading ? !state->image().isNull() : state->phase() == at;
        });
    }
    // Scrolls to `value` and paints at once; the time until every cell in view shows a picture (painted), and
    // until every one shows its decoded thumbnail (0 when not `waitForDecodes`).
    std::pair<double, double> jump(int value, bool waitForDecodes = true)
    {
        QElapsedTimer timer;
        timer.start();
        view()->horizontalScrollBar()->setValue(value);
        view()->viewport()->repaint();
        sleepUntil([&] { return allInView(ThumbnailState::Phase::Loading); });
        view()->viewport()->repaint();
        const double picture = Bench::elapsedMs(timer);
        if (!waitForDecodes)
            return { picture, 0 };
        sleepUntil([&] { return allInView(ThumbnailState::Phase::Loaded); });
        view()->viewport()->repaint();
        return { picture, Bench::elapsedMs(timer) };
    }
};

// Jumps to rows all over a fresh card of 2,000: the time until the cells in view show pictures, and decoded ones.
void BM_JumpAnywhereInTheCard(benchmark::State &state)
{
    const double load = Bench::loadAverage();
    Project2000 project;
    ImageLoader::Internal::clearCaches();
    ImageLoader::Internal::resetCounters();
    std::vector<double> pictures, decodedTimes, embeddedFloor, decodeFloor;
    double built = 0;
    double firstPictured = 0;
    for (auto _ : state) {
        QElapsedTimer shown;
        shown.start();
        StripHost host(*project.model);
        built = Bench::elapsedMs(shown);
        sleepUntil([&] { return host.allInView(ThumbnailState::Phase::Loading); });
        firstPictured = Bench::elapsedMs(shown);
        QScrollBar *bar = host.view()->horizontalScrollBar();
        for (const int row : { 1500, 250, 1999, 900, 1230, 40, 1750, 610, 1100, 300, 1900, 700 }) {
            const auto [picture, decoded] = host.jump(bar->maximum() * row / (kCard - 1));
            pictures.push_back(picture);
            decodedTimes.push_back(decoded);
            // The floors for the same cells, now.
            QStringList paths;
            for (const Asset &asset : host.inView())
                paths.append(asset.path);
            QElapsedTimer timer;
            timer.start();
            for (const QString &path : paths)
                benchmark::DoNotOptimize(ImageDecoding::displayImage(ImageDecoding::exifThumbnail(path, 300)));
            embeddedFloor.push_back(Bench::elapsedMs(timer));
            timer.restart();
            bareOnTwoThreads(paths, bareDecode);
            decodeFloor.push_back(Bench::elapsedMs(timer));
            state.counters["cells in view"] = double(paths.size());
        }
        // What the jumps left queued (cells scrolled past) is not part of the next figure.
        ImageLoader::Internal::pool(ImageLoader::Kind::Thumbnail).waitForDone();
        ImageLoader::Internal::embeddedPool().waitForDone();
        QCoreApplication::processEvents();
    }
    state.counters["strip built and shown ms"] = built;
    state.counters["first cells pictured ms"] = firstPictured;
    state.counters["pictured ms (median)"] = Bench::median(pictures);
    state.counters["pictured ms (worst)"] = *std::max_element(pictures.begin(), pictures.end());
    state.counters["floor: EXIF reads ms"] = Bench::median(embeddedFloor);
    state.counters["decoded ms (median)"] = Bench::median(decodedTimes);
    state.counters["decoded ms (worst)"] = *std::max_element(decodedTimes.begin(), decodedTimes.end());
    state.counters["floor: bare decodes ms"] = Bench::median(decodeFloor);
    setLoad(state, load);
}

// The whole card scrolled a screen at a time (the next screen as soon as the cells in view show pictures), forth,
// back and forth again, then shown afresh: decodes counted.
void BM_ScrollTheCardBackAndForth(benchmark::State &state)
{
    const double load = Bench::loadAverage();
    Project2000 project;
    ImageLoader::Internal::clearCaches();
    ImageLoader::Internal::resetCounters();
    // The floor of the first pass: 200 of the same decodes bare on two threads, before and after, scaled to the
    // card.
    const auto floorSeconds = [] {
        QElapsedTimer timer;
        timer.start();
        bareOnTwoThreads(card().photos.mid(0, 200), bareDecode);
        return Bench::elapsedMs(timer) * (kCard / 200) / 1000;
    };
    double floor = floorSeconds();
    const long before = Bench::residentBytes();
    std::vector<double> worst;
    qint64 decodesAfterFirstPass = 0;
    qint64 held = 0;
    double decodeAll = 0;
    for (auto _ : state) {
        auto host = std::make_unique<StripHost>(*project.model);
        const auto pass = [&](bool forward) {
            QScrollBar *bar = host->view()->horizontalScrollBar();
            const int step = host->view()->viewport()->width();
            double slowest = 0;
            for (int at = 0; at <= bar->maximum() + step - 1; at += step) {
                const int value = forward ? std::min(at, bar->maximum()) : std::max(0, bar->maximum() - at);
                slowest = std::max(slowest, host->jump(value, false).first);
            }
            worst.push_back(slowest);
        };
        QElapsedTimer timer;
        timer.start();
        pass(true);
        // Every cell asked once; the decodes of the cells passed are still running.
        sleepUntil([] { return ImageLoader::Internal::counters(ImageLoader::Kind::Thumbnail).decodes == kCard; });
        ImageLoader::Internal::pool(ImageLoader::Kind::Thumbnail).waitForDone();
        QCoreApplication::processEvents();
        decodeAll = Bench::elapsedMs(timer);
        decodesAfterFirstPass = ImageLoader::Internal::counters(ImageLoader::Kind::Thumbnail).decodes;
        pass(false);
        pass(true);
        held = host->thumbnails.heldBytes();
        // The workbench shown again: a new store, whose cells find the cache.
        host = std::make_unique<StripHost>(*project.model);
        pass(true);
    }
    const auto mib = [](qint64 bytes) { return double(bytes) / (1 << 20); };
    state.counters["decodes after 1st pass"] = double(decodesAfterFirstPass);
    state.counters["decodes after all"] = double(ImageLoader::Internal::counters(ImageLoader::Kind::Thumbnail).decodes);
    state.counters["1st pass decoded s"] = decodeAll / 1000;
    floor = (floor + floorSeconds()) / 2;
    state.counters["floor: 2000 bare decodes on 2 threads s"] = floor;
    state.counters["worst picture per screen ms"] = *std::max_element(worst.begin(), worst.end());
    state.counters["cache MiB"] = mib(ImageLoader::Internal::cacheTotalCost(ImageLoader::Kind::Thumbnail));
    state.counters["cache limit MiB"] = mib(ImageLoader::Internal::cacheMaxCost(ImageLoader::Kind::Thumbnail));
    state.counters["store held MiB"] = mib(held);
    state.counters["RSS growth MiB"] = mib(Bench::residentBytes() - before);
    setLoad(state, load);
}

} // namespace

BENCHMARK(BM_OneThumbnail)->Unit(benchmark::kMillisecond)->Iterations(16)->UseRealTime();
BENCHMARK(BM_DecodedThumbnailThroughput)->Unit(benchmark::kMillisecond)->Iterations(9)->UseRealTime();
BENCHMARK(BM_JumpAnywhereInTheCard)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ScrollTheCardBackAndForth)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    std::printf("load average at the start: %.2f\n", Bench::loadAverage());
    benchmark::RunSpecifiedBenchmarks();
    std::printf("load average at the end: %.2f\n", Bench::loadAverage());
    benchmark::Shutdown();
    return 0;
}
