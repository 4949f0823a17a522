// The help page: a keystroke in its search field until the page has repainted, beside a repaint alone (the
// baseline) in the same run; the help export built and written atomically, beside a plain write of the same
// bytes.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QSaveFile>
#include <QSettings>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include "AppModel.h"
#include "NamingView.h"
#include "UsageHelpView.h"

using namespace Qt::Literals::StringLiterals;
using namespace Talvex;

namespace
{

// Mean milliseconds per iteration, filled by each benchmark and printed by main after the run; a
// benchmark that did not run leaves 0.
double g_repaintMs = 0;
double g_keystrokeMs = 0;
double g_plainWriteMs = 0;
double g_exportMs = 0;
double g_sheetOneMs = 0;
double g_sheetManyMs = 0;

// Members are built in declaration order, each from the one before: folder, then settings in it,
// then the model, then the view on the model; they are destroyed in reverse.
struct HelpFixture {
    QTemporaryDir folder;
    QSettings settings { folder.filePath(u"settings.ini"_s), QSettings::IniFormat };
    AppModel model { folder.filePath(u"support"_s), settings, nullptr };
    UsageHelpView view { model };

    HelpFixture()
    {
        // Showing the view and running pending events once lets its first show and layout happen
        // before any timed iteration.
        view.resize(954, 760);
        view.show();
        QApplication::processEvents();
    }
};

// Made on first use and taken down before the application object goes.
std::unique_ptr<HelpFixture> g_fixture;

// One fixture is shared by every benchmark that calls this: the help view, and the model and
// parent widget of the delivery sheet.
HelpFixture &fixture()
{
    if (!g_fixture)
        g_fixture = std::make_unique<HelpFixture>();
    return *g_fixture;
}

// repaint() paints synchronously, so the timer covers one full paint; the manual time given to the
// library is that span alone.
void BM_HelpRepaintOnly(benchmark::State &state)
{
    HelpFixture &help = fixture();
    double total = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        help.view.repaint();
        // Nanoseconds to seconds: 2,500,000 ns gives 0.0025 s, which becomes 2.5 ms in the mean
        // below.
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
        // index++ % 4 cycles through the four texts in order: "全", empty, "e", empty.
        help.view.searchField()->setText(texts[index++ % 4]);
        // Runs whatever the text change queued before the repaint, so the timed span covers both.
        QApplication::processEvents();
        help.view.repaint();
        const double seconds = timer.nsecsElapsed() / 1e9;
        state.SetIterationTime(seconds);
        total += seconds;
    }
    g_keystrokeMs = total * 1000 / double(state.iterations());
}

void BM_PlainWrite(benchmark::State &state)
{
    QTemporaryDir folder;
    // Built once outside the loop, so only opening and writing the file is timed.
    const QByteArray bytes = UsageHelp::markdown().toUtf8();
    double total = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        // Opening WriteOnly truncates plain.md, so each iteration writes the file from empty.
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
        // Building the markdown is inside the timed span here, unlike the plain write; commit()
        // moves the finished temporary file into place and its failure skips the benchmark.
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
        // i = 0 gives the name 交付_00001.CR3 for the source IMG_00000.CR3.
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
        // A new sheet is built each iteration on the prepared plan and destroyed at the end of the
        // iteration; hide() runs after the timer is read, so it is not counted.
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

} // namespace

// Fixed iteration counts; with manual time only the spans passed to SetIterationTime are reported.
BENCHMARK(BM_DeliverySheetOneEntry)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_DeliverySheet20000Entries)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_HelpRepaintOnly)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_HelpSearchKeystroke)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_PlainWrite)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_HelpExport)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

int main(int argc, char **argv)
{
    // Uses the offscreen platform unless one is already set, so the widgets run without a display.
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Here the fixture's widgets go while `application` still exists.
    g_fixture.reset();
    std::printf("\nHelp search keystroke to repaint: %.2f ms (baseline: repaint alone %.2f ms; limit 16 ms)\n",
        g_keystrokeMs, g_repaintMs);
    std::printf("Help export built and written atomically: %.3f ms (baseline: plain write of the same bytes %.3f ms; "
                "limit 50 ms)\n",
        g_exportMs, g_plainWriteMs);
    std::printf(
        "Delivery sheet opened and painted on 20000 entries: %.2f ms (baseline: one entry %.2f ms; limit 100 ms)\n",
        g_sheetManyMs, g_sheetOneMs);
    return 0;
}
