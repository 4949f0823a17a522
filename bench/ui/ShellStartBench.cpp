// Cold start of the application on a support folder whose last project holds 20,000 assets: the window up and
// its first frame painted, beside the model's own start-up (store, lists, last project, outboxes) in the same
// run. What the shell adds is the difference.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QSettings>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include "AppModel.h"
#include "ProjectStore.h"
#include "shell/App.h"

using namespace Qt::Literals::StringLiterals;
using namespace Talvex;

namespace
{

constexpr int kAssets = 20'000;
double g_modelMs = 0;
double g_shellMs = 0;
// Per start of the whole application, the model alone started just before it: the load of the machine changes
// from one moment to the next, so the pairs' differences say more than the difference of two means.
std::vector<double> g_pairedDifferences;

struct Fixture {
    QTemporaryDir folder;
    QString support;
    std::unique_ptr<QSettings> settings;

    Fixture()
    {
        support = folder.filePath(u"support"_s);
        QDir().mkpath(support);
        Project project;
        project.name = u"二万张的外景"_s;
        project.roots = { folder.filePath(u"DCIM"_s), u"/media/card/DCIM"_s };
        for (int i = 0; i < kAssets; ++i) {
            Asset asset;
            asset.path = folder.filePath(u"DCIM/IMG_%1.CR3"_s.arg(i, 5, 10, QLatin1Char('0')));
            asset.size = 28'000'000 + i;
            asset.annotation.status = i % 7 == 0 ? ReviewStatus::Pick : ReviewStatus::Unreviewed;
            asset.metadata = {
                { u"dimensions"_s, u"6000x4000"_s },
                { u"camera"_s, u"Canon EOS R5"_s },
                { u"lens"_s, u"RF24-70mm F2.8 L IS USM"_s },
                { u"iso"_s, u"400"_s },
                { u"captureDate"_s, u"2024:06:01 10:00:00"_s },
            };
            project.assets.push_back(std::move(asset));
        }
        project.selectedID = project.assets.front().id;
        ProjectStore(QDir(support).filePath(u"projects.sqlite"_s)).save(project, u"import"_s);
        settings = std::make_unique<QSettings>(folder.filePath(u"settings.ini"_s), QSettings::IniFormat);
        settings->setValue(u"lastProject"_s, project.id);
        settings->sync();
        // One start before any is timed, so neither measure pays for a cold file cache alone.
        AppModel warmUp(support, *settings);
    }
};

Fixture &fixture()
{
    static Fixture shared;
    return shared;
}

double mean(benchmark::State &state, std::chrono::steady_clock::duration total)
{
    return std::chrono::duration<double, std::milli>(total).count() / double(state.iterations());
}

// The model alone: what any window has to wait for.
void BM_ModelStartUp(benchmark::State &state)
{
    Fixture &data = fixture();
    std::chrono::steady_clock::duration total {};
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        AppModel model(data.support, *data.settings);
        benchmark::DoNotOptimize(model.project());
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if (!model.project() || model.project()->assets.size() != std::size_t(kAssets))
            state.SkipWithError("the last project did not open");
        total += elapsed;
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    }
    g_modelMs = mean(state, total);
}

// Watches for the first paint of the window's footer, the last part of the frame laid out.
class FirstFrame : public QObject
{
public:
    bool painted = false;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && watched->objectName() == u"footer"_s)
            painted = true;
        return false;
    }
};

// The whole application: model, window, menus, workspace, first frame on screen.
void BM_ShellStartUp(benchmark::State &state)
{
    Fixture &data = fixture();
    std::chrono::steady_clock::duration total {};
    for (auto _ : state) {
        double pairedModelMs = 0;
        {
            const auto modelStart = std::chrono::steady_clock::now();
            AppModel model(data.support, *data.settings);
            benchmark::DoNotOptimize(model.project());
            pairedModelMs
                = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - modelStart).count();
        }
        QCoreApplication::processEvents();
        FirstFrame frame;
        qApp->installEventFilter(&frame);
        const auto start = std::chrono::steady_clock::now();
        auto app = std::make_unique<App>(AppOptions { data.support, data.settings.get() });
        if (app->start() != App::StartResult::Started)
            state.SkipWithError("the application did not start");
        QElapsedTimer patience;
        patience.start();
        while (!frame.painted && patience.elapsed() < 10'000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        qApp->removeEventFilter(&frame);
        if (!frame.painted || !app->model().project())
            state.SkipWithError("no frame with the last project");
        total += elapsed;
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        g_pairedDifferences.push_back(std::chrono::duration<double, std::milli>(elapsed).count() - pairedModelMs);
        app.reset();
        QCoreApplication::processEvents();
    }
    g_shellMs = mean(state, total);
}

BENCHMARK(BM_ModelStartUp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_ShellStartUp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\nCold start with %d assets: model alone %.1f ms (baseline), whole application to its first frame "
                "%.1f ms; the shell adds %.1f ms (target: at most 300 ms).\n",
        kAssets, g_modelMs, g_shellMs, g_shellMs - g_modelMs);
    if (!g_pairedDifferences.empty()) {
        std::vector<double> sorted = g_pairedDifferences;
        std::sort(sorted.begin(), sorted.end());
        std::printf("Paired (the model alone started just before each whole start): the shell adds %.1f ms in the "
                    "median, %.1f to %.1f ms over %zu starts (target: at most 300 ms).\n",
            sorted[sorted.size() / 2], sorted.front(), sorted.back(), sorted.size());
    }
    benchmark::Shutdown();
    return 0;
}
