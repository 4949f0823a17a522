// Large file runs while the window shows the workbench: a verified copy of 20,000 photos and a trash run of 2,000
// photos out of 20,000. Each run is timed twice, with the whole window up on the workbench and with the model alone
// (no window at all, the baseline): the longest time the main thread is kept from its event loop between the
// confirmation and the reported end (a 1 ms timer's longest gap), and the time until the end is reported. The
// photos are small real JPEGs in a temporary folder under the working folder (or TALVEX_BENCH_DIR); the trash is
// the desktop trash of a temporary home on the same file system.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "App.h"
#include "AppModel.h"
#include "FileOrganizer.h"
#include "MainThreadWatch.h"
#include "ProjectStore.h"

using namespace Qt::Literals::StringLiterals;
using namespace Talvex;

namespace
{

constexpr int kProjectPhotos = 20000;
constexpr int kTrashPhotos = 2000;

// The limits the runs are held to.
constexpr double kStallLimitMs = 50;
constexpr double kTimeLimitRatio = 1.1;

struct Figures {
    double seconds = 0;
    double longestStallMs = 0;
};

Figures g_copyWindow;
Figures g_copyAlone;
Figures g_trashWindow;
Figures g_trashAlone;

// The folder everything lives in, and the temporary home whose trash takes the trashed photos.
QTemporaryDir &workFolder()
{
    static const std::unique_ptr<QTemporaryDir> folder = [] {
        const QByteArray base = qgetenv("TALVEX_BENCH_DIR");
        const QString parent = base.isEmpty() ? QDir::currentPath() : QString::fromLocal8Bit(base);
        auto made = std::make_unique<QTemporaryDir>(parent + u"/WorkbenchRunBench-XXXXXX"_s);
        if (!made->isValid())
            qFatal("cannot create a data folder in %s", qPrintable(parent));
        return made;
    }();
    return *folder;
}

QByteArray photoBytes()
{
    QImage image(480, 320, QImage::Format_RGB32);
    image.fill(QColor(90, 140, 200));
    QPainter painter(&image);
    painter.fillRect(QRect(60, 60, 200, 150), QColor(200, 120, 60));
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 85);
    return bytes;
}

// A project of `count` photos written into `folder` (file names in camera order), stored in the support folder's
// database as the last project, so that the window opens on it.
Project seedProject(const QString &support, QSettings &settings, const QString &folder, int count)
{
    static const QByteArray bytes = photoBytes();
    QDir().mkpath(folder);
    QDir().mkpath(support);
    Project project;
    project.name = u"bench"_s;
    project.roots = { folder };
    for (int i = 0; i < count; ++i) {
        Asset asset;
        asset.path = folder + u"/IMG_%1.jpg"_s.arg(i, 5, 10, QChar(u'0'));
        asset.kind = MediaKind::Photo;
        asset.size = bytes.size();
        asset.metadata.insert(u"camera"_s, u"Canon EOS R5"_s);
        asset.metadata.insert(u"dimensions"_s, u"480x320"_s);
        QFile file(asset.path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            qFatal("cannot write %s", qPrintable(asset.path));
        project.assets.push_back(asset);
    }
    project.selectedID = project.assets.front().id;
    ProjectStore(QDir(support).filePath(u"projects.sqlite"_s)).save(project, u"import"_s);
    settings.setValue(u"lastProject"_s, project.id);
    settings.sync();
    ::sync();
    return project;
}

// The model of one case: inside the whole application window showing the workbench, or alone.
struct Setup {
    QTemporaryDir folder { workFolder().filePath(u"case-XXXXXX"_s) };
    std::unique_ptr<QSettings> settings;
    std::unique_ptr<App> app;
    std::unique_ptr<AppModel> alone;
    Project project;

    Setup(bool window, int photos)
    {
        const QString support = folder.filePath(u"support"_s);
        settings = std::make_unique<QSettings>(folder.filePath(u"settings.ini"_s), QSettings::IniFormat);
        project = seedProject(support, *settings, folder.filePath(u"shoot"_s), photos);
        if (window) {
            app = std::make_unique<App>(AppOptions { support, settings.get() });
            if (app->start() != App::StartResult::Started)
                qFatal("the application did not start");
            app->window()->resize(1366, 768);
            if (!QTest::qWaitForWindowExposed(app->window()))
                qFatal("the window was not exposed");
        } else {
            alone = std::make_unique<AppModel>(support, *settings);
        }
        if (!model().project() || model().page() != WorkspacePage::Workbench)
            qFatal("the project did not open on the workbench");
        // The window has shown its first photo and thumbnails before the user confirms anything.
        QElapsedTimer settle;
        settle.start();
        while (settle.elapsed() < 2000)
            QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    ~Setup()
    {
        app.reset();
        alone.reset();
        QApplication::processEvents();
    }
    AppModel &model() { return app ? app->model() : *alone; }
};

// Starts the run and waits until its end is reported (the model is no longer busy).
Figures timeRun(AppModel &model, const std::function<void()> &start)
{
    MainThreadWatch watch;
    QElapsedTimer timer;
    watch.start();
    timer.start();
    start();
    while (model.busy())
        QApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    Figures figures;
    figures.seconds = timer.nsecsElapsed() / 1e9;
    figures.longestStallMs = watch.stop();
    return figures;
}

void copyRun(benchmark::State &state, bool window, Figures &figures)
{
    for (auto _ : state) {
        Setup setup(window, kProjectPhotos);
        const QString target = setup.folder.filePath(u"copies"_s);
        QDir().mkpath(target);
        // What the confirmation sheet hands over: a plan prepared before, as the page does in the background.
        const OrganizerPlan plan
            = FileOrganizer::prepare(setup.model().assets(), target, setup.project.id, OrganizerRequest::Copy, false);
        ::sync();
        figures = timeRun(setup.model(), [&] { setup.model().organize(plan); });
        state.SetIterationTime(figures.seconds);
        state.counters["longest stall ms"] = figures.longestStallMs;
        if (!setup.model().message().startsWith(u"复制已完成 %1 / %1"_s.arg(kProjectPhotos)))
            state.SkipWithError(qPrintable(u"the copy did not complete: "_s + setup.model().message()));
    }
}

void trashRun(benchmark::State &state, bool window, Figures &figures)
{
    for (auto _ : state) {
        Setup setup(window, kProjectPhotos);
        AppModel &model = setup.model();
        std::vector<Asset> chosen = model.assets();
        chosen.resize(kTrashPhotos);
        model.requestTrash(chosen);
        while (!model.pendingTrash() && !model.error())
            QApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
        if (!model.pendingTrash()) {
            state.SkipWithError("no trash plan");
            break;
        }
        const TrashPlan plan = *model.pendingTrash();
        // The confirmation sheet is up when the user confirms.
        QElapsedTimer settle;
        settle.start();
        while (settle.elapsed() < 500)
            QApplication::processEvents(QEventLoop::AllEvents, 10);
        figures = timeRun(model, [&] { model.moveToTrash(plan); });
        state.SetIterationTime(figures.seconds);
        state.counters["longest stall ms"] = figures.longestStallMs;
        if (!model.message().startsWith(u"已移动到废纸篓 %1 / %1"_s.arg(kTrashPhotos)))
            state.SkipWithError(qPrintable(u"the trash run did not complete: "_s + model.message()));
    }
}

void BM_Copy20000Alone(benchmark::State &state) { copyRun(state, false, g_copyAlone); }
void BM_Copy20000Workbench(benchmark::State &state) { copyRun(state, true, g_copyWindow); }
void BM_Trash2000Alone(benchmark::State &state) { trashRun(state, false, g_trashAlone); }
void BM_Trash2000Workbench(benchmark::State &state) { trashRun(state, true, g_trashWindow); }

} // namespace

BENCHMARK(BM_Copy20000Alone)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Copy20000Workbench)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Trash2000Alone)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Trash2000Workbench)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char **argv)
{
    // The trash of a home of its own, on the file system of the photos (the desktop trash never copies).
    const QByteArray home = QFile::encodeName(workFolder().filePath(u"home"_s));
    QDir().mkpath(QString::fromLocal8Bit(home + "/data"));
    QDir().mkpath(QString::fromLocal8Bit(home + "/config"));
    setenv("HOME", home.constData(), 1);
    setenv("XDG_DATA_HOME", QByteArray(home + "/data").constData(), 1);
    setenv("XDG_CONFIG_HOME", QByteArray(home + "/config").constData(), 1);
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const auto report = [](const char *what, const Figures &window, const Figures &alone) {
        if (window.seconds == 0 || alone.seconds == 0)
            return;
        std::printf("%s with the workbench shown: longest main-thread stall %.1f ms (baseline: the same run with no "
                    "window %.1f ms; limit %.0f ms); run %.2f s (baseline: no window %.2f s; %.2f x, limit %.1f x)\n",
            what, window.longestStallMs, alone.longestStallMs, kStallLimitMs, window.seconds, alone.seconds,
            window.seconds / alone.seconds, kTimeLimitRatio);
    };
    std::printf("\n");
    report("Copy of 20000 photos", g_copyWindow, g_copyAlone);
    report("Trash of 2000 of 20000 photos", g_trashWindow, g_trashAlone);
    return 0;
}
