// The help page: a keystroke in its search field until the page has repainted, beside a repaint alone (the
// baseline) in the same run, on a page shown for a while and on a page just opened; the help export built and
// written atomically, beside a plain write of the same bytes. The delivery page: the confirmation sheet opened on
// 20,000 entries beside one entry, and the longest stretch the main thread is kept from its event loop while a
// delivery of 20,000 real files is prepared (from the preflight button to the painted sheet), beside the same
// timer's longest gap while the main thread idles for as long.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLineEdit>
#include <QSaveFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include "AppModel.h"
#include "MainThreadWatch.h"
#include "naming/DeliveryView.h"
#include "naming/NamingView.h"
#include "pages/UsageHelpView.h"

using namespace Qt::Literals::StringLiterals;
using namespace Talvex;

namespace
{

double g_repaintMs = 0;
double g_keystrokeMs = 0;
double g_plainWriteMs = 0;
double g_exportMs = 0;
double g_sheetOneMs = 0;
double g_sheetManyMs = 0;
double g_freshRepaintMs = 0;
double g_freshKeystrokeMs = 0;
double g_slowestKeystrokeMs = 0;
double g_preflightStallMs = 0;
double g_idleStallMs = 0;
double g_preflightMs = 0;
double g_snapshotMs = 0;
double g_takeSnapshotMs = 0;
std::vector<double> g_eachStallMs;
std::vector<double> g_eachPresentingStallMs;

struct HelpFixture {
    QTemporaryDir folder;
    QSettings settings { folder.filePath(u"settings.ini"_s), QSettings::IniFormat };
    AppModel model { folder.filePath(u"support"_s), settings, nullptr };
    UsageHelpView view { model };

    HelpFixture()
    {
        view.resize(954, 760);
        view.show();
        QApplication::processEvents();
    }
};

// Made on first use and taken down before the application object goes.
std::unique_ptr<HelpFixture> g_fixture;

HelpFixture &fixture()
{
    if (!g_fixture)
        g_fixture = std::make_unique<HelpFixture>();
    return *g_fixture;
}

void BM_HelpRepaintOnly(benchmark::State &state)
{
    HelpFixture &help = fixture();
    double total = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        help.view.repaint();
        const double seconds = timer.nsecsElapsed() / 1e9;
        state.SetIterationTime(seconds);
        total += seconds;
    }
    g_repaintMs = total * 1000 / double(state.iterations());
}

void BM_HelpSearchKeystroke(benchmark::State &state)
{
    HelpFixture &help = fixture();
    // Alternates between a narrowing search and an empty one, so each keystroke changes what is shown.
    const QString texts[] = { u"全"_s, QString(), u"e"_s, QString() };
    int index = 0;
    double total = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        help.view.searchField()->setText(texts[index++ % 4]);
        QApplication::processEvents();
        help.view.repaint();
        const double seconds = timer.nsecsElapsed() / 1e9;
        state.SetIterationTime(seconds);
        total += seconds;
        g_slowestKeystrokeMs = std::max(g_slowestKeystrokeMs, seconds * 1000);
    }
    g_keystrokeMs = total * 1000 / double(state.iterations());
}

// The page as the workspace makes it each time it is shown: the first keystroke on it, and (the baseline) a
// repaint of another page just opened.
void BM_HelpFirstKeystrokeOnANewPage(benchmark::State &state)
{
    HelpFixture &help = fixture();
    double keystrokes = 0;
    double repaints = 0;
    for (auto _ : state) {
        state.PauseTiming();
        UsageHelpView page(help.model);
        page.resize(954, 760);
        page.show();
        QApplication::processEvents();
        UsageHelpView other(help.model);
        other.resize(954, 760);
        other.show();
        QApplication::processEvents();
        state.ResumeTiming();

        QElapsedTimer timer;
        timer.start();
        page.searchField()->setText(u"全"_s);
        QApplication::processEvents();
        page.repaint();
        const double seconds = timer.nsecsElapsed() / 1e9;
        state.SetIterationTime(seconds);
        keystrokes += seconds;
        g_slowestKeystrokeMs = std::max(g_slowestKeystrokeMs, seconds * 1000);

        timer.start();
        other.repaint();
        repaints += timer.nsecsElapsed() / 1e9;
    }
    g_freshKeystrokeMs = keystrokes * 1000 / double(state.iterations());
    g_freshRepaintMs = repaints * 1000 / double(state.iterations());
}

void BM_PlainWrite(benchmark::State &state)
{
    QTemporaryDir folder;
    const QByteArray bytes = UsageHelp::markdown().toUtf8();
    double total = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        QFile file(folder.filePath(u"plain.md"_s));
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            state.SkipWithError("write failed");
        file.close();
        const double seconds = timer.nsecsElapsed() / 1e9;
        state.SetIterationTime(seconds);
        total += seconds;
    }
    g_plainWriteMs = total * 1000 / double(state.iterations());
}

void BM_HelpExport(benchmark::State &state)
{
    QTemporaryDir folder;
    double total = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        const QByteArray bytes = UsageHelp::markdown().toUtf8();
        QSaveFile file(folder.filePath(u"help.md"_s));
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
            state.SkipWithError("export failed");
        const double seconds = timer.nsecsElapsed() / 1e9;
        state.SetIterationTime(seconds);
        total += seconds;
    }
    g_exportMs = total * 1000 / double(state.iterations());
}

// Opens the delivery confirmation sheet on a plan of `entries` copies until its first frame is painted.
double openDeliverySheet(benchmark::State &state, int entries)
{
    HelpFixture &help = fixture();
    DeliveryPlan plan;
    plan.id = u"plan"_s;
    plan.target = QUrl::fromLocalFile(u"/media/交付"_s);
    for (int i = 0; i < entries; ++i) {
        const QString name = u"交付_%1.CR3"_s.arg(i + 1, 5, 10, QLatin1Char('0'));
        plan.entries.push_back(CopyEntry { u"/media/card/DCIM/IMG_%1.CR3"_s.arg(i, 5, 10, QLatin1Char('0')), name });
        NamingRow row;
        row.newName = name;
        plan.rows.push_back(row);
    }
    double total = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        DeliveryConfirmation sheet(plan, help.model, {}, {}, &help.view);
        sheet.show();
        sheet.repaint();
        const double seconds = timer.nsecsElapsed() / 1e9;
        state.SetIterationTime(seconds);
        total += seconds;
        sheet.hide();
    }
    return total * 1000 / double(state.iterations());
}

void BM_DeliverySheetOneEntry(benchmark::State &state) { g_sheetOneMs = openDeliverySheet(state, 1); }
void BM_DeliverySheet20000Entries(benchmark::State &state) { g_sheetManyMs = openDeliverySheet(state, 20'000); }

// The folder panel answers with the bench's target folder at once.
class FolderPlatform : public PlatformServices
{
public:
    QString folder;
    std::optional<QList<QUrl>> runOpenPanel(const OpenPanelOptions &) override
    {
        return QList<QUrl> { QUrl::fromLocalFile(folder) };
    }
    std::optional<QUrl> runSavePanel(const SavePanelOptions &) override { return std::nullopt; }
    void revealInFileManager(const QString &) override { }
    void openFolder(const QString &) override { }
    std::shared_ptr<PlatformWindow> mainWindow() const override { return nullptr; }
    std::shared_ptr<PlatformWindow> keyWindow() const override { return nullptr; }
    std::vector<std::shared_ptr<PlatformWindow>> windows() const override { return {}; }
};

constexpr int kDeliveryAssets = 20'000;

// 20,000 small JPEG files in 20 card folders of 1,000, every tenth with an XMP sidecar, all kept, in one project
// named "<scene text>_<sequence>", and an empty target folder.
struct DeliveryFixture {
    QTemporaryDir folder;
    QSettings settings { folder.filePath(u"settings.ini"_s), QSettings::IniFormat };
    FolderPlatform platform;
    AppModel model { folder.filePath(u"support"_s), settings, &platform };

    DeliveryFixture()
    {
        QImage image(32, 24, QImage::Format_RGB32);
        image.fill(QColor(90, 140, 200));
        QByteArray jpeg;
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "JPEG", 85);
        Project project;
        project.name = u"交付"_s;
        project.template_.fields = { NamingField::Custom, NamingField::Sequence };
        project.template_.custom = u"交付"_s;
        for (int i = 0; i < kDeliveryAssets; ++i) {
            const QString card = folder.filePath(u"card/DCIM/%1CANON"_s.arg(100 + i / 1000));
            if (i % 1000 == 0)
                QDir().mkpath(card);
            const QString name = card + u"/IMG_%1.JPG"_s.arg(i, 5, 10, QLatin1Char('0'));
            writeFile(name, jpeg);
            if (i % 10 == 0)
                writeFile(
                    card + u"/IMG_%1.xmp"_s.arg(i, 5, 10, QLatin1Char('0')), "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>");
            Asset asset;
            asset.path = name;
            asset.kind = MediaKind::Photo;
            asset.size = jpeg.size();
            asset.annotation.status = ReviewStatus::Keep;
            project.assets.push_back(asset);
        }
        model.open(project);
        model.save(u"import"_s);
        platform.folder = folder.filePath(u"target"_s);
        QDir().mkpath(platform.folder);
    }

    static void writeFile(const QString &path, const QByteArray &bytes)
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    }
};

// Made on first use and taken down before the application object goes.
std::unique_ptr<DeliveryFixture> g_delivery;

void BM_DeliveryPreflightMainThread(benchmark::State &state)
{
    if (!g_delivery)
        g_delivery = std::make_unique<DeliveryFixture>();
    DeliveryFixture &delivery = *g_delivery;
    double longest = 0;
    double idleLongest = 0;
    double preflight = 0;
    double snapshot = 0;
    double takeSnapshot = 0;
    for (auto _ : state) {
        DeliveryView page(delivery.model);
        page.resize(954, 760);
        page.show();
        // The page is up and painted before the user clicks: its first layouts and paints are not timed.
        QElapsedTimer settle;
        settle.start();
        while (settle.elapsed() < 100)
            QApplication::processEvents(QEventLoop::AllEvents, 10);

        MainThreadWatch watch;
        QElapsedTimer timer;
        timer.start();
        watch.start();
        // What a click on the preflight button does; the timer keeps firing while the preparation runs, until the
        // prepared plan is handed back and its sheet is built.
        QTimer::singleShot(0, &page, [&page] { page.prepare(); });
        while (!page.confirmation()) {
            QApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
            if (!page.preparing() && !page.confirmation() && timer.elapsed() > 10) {
                state.SkipWithError("the preparation failed");
                break;
            }
        }
        const double stall = watch.lap();
        // Then the sheet is opened and painted.
        while (page.confirmation() && page.preparing())
            QApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        if (DeliveryConfirmation *sheet = page.confirmation())
            sheet->repaint();
        const double presenting = watch.stop();
        const double seconds = timer.nsecsElapsed() / 1e9;
        state.SetIterationTime(seconds);
        longest = std::max(longest, stall);
        g_eachStallMs.push_back(stall);
        g_eachPresentingStallMs.push_back(presenting);
        preflight += seconds;
        if (page.confirmation() && page.confirmation()->isVisible())
            page.confirmation()->close();
        QApplication::processEvents();

        // The baseline: the same timer while the main thread idles as long as the preparation took.
        watch.start();
        QElapsedTimer idle;
        idle.start();
        while (idle.nsecsElapsed() / 1e9 < seconds)
            QApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
        idleLongest = std::max(idleLongest, watch.stop());

        // The rows of the naming scope read once, on their own.
        timer.start();
        const std::size_t rows = delivery.model.namingRows().size();
        snapshot += timer.nsecsElapsed() / 1e6;
        if (rows != std::size_t(kDeliveryAssets))
            state.SkipWithError("the naming scope lost rows");
        // What the page itself takes on the main thread when the folder is chosen.
        timer.start();
        const std::size_t taken = delivery.model.namingSnapshot().assets.size();
        takeSnapshot += timer.nsecsElapsed() / 1e6;
        if (taken != std::size_t(kDeliveryAssets))
            state.SkipWithError("the naming snapshot lost assets");
    }
    g_takeSnapshotMs = takeSnapshot / double(state.iterations());
    g_preflightStallMs = longest;
    g_idleStallMs = idleLongest;
    g_preflightMs = preflight * 1000 / double(state.iterations());
    g_snapshotMs = snapshot / double(state.iterations());
}

} // namespace

BENCHMARK(BM_DeliveryPreflightMainThread)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DeliverySheetOneEntry)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_DeliverySheet20000Entries)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_HelpRepaintOnly)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_HelpSearchKeystroke)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_HelpFirstKeystrokeOnANewPage)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_PlainWrite)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_HelpExport)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

int main(int argc, char **argv)
{
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_fixture.reset();
    g_delivery.reset();
    std::printf("\nHelp search keystroke to repaint: %.2f ms (baseline: repaint alone %.2f ms; limit 16 ms)\n",
        g_keystrokeMs, g_repaintMs);
    std::printf("Help search, first keystroke on a page just opened: %.2f ms (baseline: repaint of a page just "
                "opened %.2f ms; limit 16 ms); slowest keystroke of both: %.2f ms\n",
        g_freshKeystrokeMs, g_freshRepaintMs, g_slowestKeystrokeMs);
    std::printf("Help export built and written atomically: %.3f ms (baseline: plain write of the same bytes %.3f ms; "
                "limit 50 ms)\n",
        g_exportMs, g_plainWriteMs);
    std::printf(
        "Delivery sheet opened and painted on 20000 entries: %.2f ms (baseline: one entry %.2f ms; limit 100 ms)\n",
        g_sheetManyMs, g_sheetOneMs);
    std::printf("Longest main-thread stall while %d entries are preflighted, from the button until the plan is back "
                "and its sheet built: "
                "%.2f ms (baseline: the same timer while the main thread idles as long: %.2f ms; limit 16 ms); "
                "preparation %.0f ms; the naming rows made once: %.1f ms; the snapshot they are made from, taken once: "
                "%.1f ms\n",
        kDeliveryAssets, g_preflightStallMs, g_idleStallMs, g_preflightMs, g_snapshotMs, g_takeSnapshotMs);
    std::printf("  stall of each preparation, in order:");
    for (const double stall : g_eachStallMs)
        std::printf(" %.2f", stall);
    std::printf(" ms\n  then the sheet opened and painted, longest stall of each (the first opens the first sheet of "
                "the process; limit for opening the sheet 100 ms):");
    for (const double stall : g_eachPresentingStallMs)
        std::printf(" %.2f", stall);
    std::printf(" ms\n");
    return 0;
}
