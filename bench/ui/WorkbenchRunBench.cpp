// Large file runs while the window shows the workbench: a verified copy of 20,000 photos and a trash run of 2,000
// photos out of 20,000. Each round times the run twice, with the model alone (no window at all, the baseline) and
// then with the whole window up on the workbench: the longest time the main thread is kept from its event loop (a
// 1 ms timer's longest gap) from the confirmation until 300 ms after the reported end, the time until the end is
// reported, and the main thread's processor time. Before each run a status is set on the current photo, as a user
// reviewing the shoot would have, so the store's first encoding of the opened project (timed on its own) is not part
// of the run. The photos are small real JPEGs in a temporary folder under the working folder (or TALVEX_BENCH_DIR);
// the trash is the desktop trash of a temporary home on the same file system. The sizes and the rounds can be set
// (see below), to see how the runs grow with the project.
//
// With TALVEX_BENCH_SLOW_EVENTS=<ms> every event of the main thread that took longer is printed, with whose it was
// (a timer's owner: the model's turns, a view's list read) and when the end was reported: what the runs' ends are
// made of.
//
// A stall of the main thread can be the machine's own: a separate process that only sleeps 1 ms at a time watches
// for the moments when the whole machine stood still (a virtual machine's host taking its processors away), and
// each stall is also given without the part of it the machine itself was paused.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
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
#include <QTimer>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "AppModel.h"
#include "FileOrganizer.h"
#include "MachinePauseWatch.h"
#include "MainThreadWatch.h"
#include "ProjectStore.h"
#include "shell/App.h"

using namespace Qt::Literals::StringLiterals;
using namespace Talvex;

namespace
{

// The sizes of the runs: TALVEX_BENCH_PHOTOS photos in the project (20,000 unless given), of which the trash run takes
// TALVEX_BENCH_TRASHED (2,000 unless given, never more than the project holds). The benchmarks keep their names.
int sizeFromEnvironment(const char *name, int fallback)
{
    const int given = qEnvironmentVariableIntValue(name);
    return given > 0 ? given : fallback;
}
const int kProjectPhotos = sizeFromEnvironment("TALVEX_BENCH_PHOTOS", 20000);
const int kTrashPhotos = std::min(kProjectPhotos, sizeFromEnvironment("TALVEX_BENCH_TRASHED", 2000));

// The limits the runs are held to.
constexpr double kStallLimitMs = 50;
// Gaps kept to be set against the machine's pauses: every stall that could, without them, be over the limit.
constexpr double kKeepGapsAboveMs = 20;
constexpr double kTimeLimitRatio = 1.1;

// Every round of one kind of run, with and without the window.
struct Figures {
    std::vector<double> seconds;
    std::vector<double> stallsMs;
    // The same without the part of each stall during which the machine itself was paused.
    std::vector<double> ownStallsMs;
    // The main thread's own processor time in each run, which a busy machine does not inflate.
    std::vector<double> mainThreadSeconds;
    // The gaps over the limit, each round's in its own line, with how much of each the machine was paused.
    struct LongGap {
        MainThreadWatch::Gap gap;
        double machinePausedMs;
    };
    std::vector<std::vector<LongGap>> longGaps;

    double medianSeconds() const { return median(seconds); }
    double medianMainThreadSeconds() const { return median(mainThreadSeconds); }
    double longestStallMs() const { return stallsMs.empty() ? 0 : *std::max_element(stallsMs.begin(), stallsMs.end()); }
    double longestOwnStallMs() const
    {
        return ownStallsMs.empty() ? 0 : *std::max_element(ownStallsMs.begin(), ownStallsMs.end());
    }

private:
    static double median(std::vector<double> values)
    {
        std::sort(values.begin(), values.end());
        return values.empty() ? 0 : values[values.size() / 2];
    }
};

Figures g_copyWindow;
Figures g_copyAlone;
Figures g_trashWindow;
Figures g_trashAlone;
double g_firstSaveMs = 0;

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
    double firstSaveMs = 0;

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
        // The user has marked a photo before confirming anything, so the store has encoded the opened project once
        // (a status writes nothing into the files, so no write-back runs beside the timed run).
        QElapsedTimer firstSave;
        firstSave.start();
        model().annotate([](Annotation &annotation) { annotation.status = ReviewStatus::Keep; });
        firstSaveMs = firstSave.nsecsElapsed() / 1e6;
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

double mainThreadProcessorSeconds()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// With TALVEX_BENCH_SLOW_EVENTS=<ms>, every event whose handling on the main thread took longer is printed to the
// error output, with when it began in the timed run: what a long stall was made of.
double g_slowEventMs = 0;
std::chrono::steady_clock::time_point g_runStart;

class TimingApplication : public QApplication
{
public:
    using QApplication::QApplication;

    bool notify(QObject *receiver, QEvent *event) override
    {
        if (g_slowEventMs <= 0 || m_depth > 0)
            return QApplication::notify(receiver, event);
        // Named before the event is handled: a single shot's receiver deletes itself while handling it.
        const std::string receiverName = describe(receiver);
        const int type = event->type();
        const auto began = std::chrono::steady_clock::now();
        ++m_depth;
        const bool handled = QApplication::notify(receiver, event);
        --m_depth;
        const auto ended = std::chrono::steady_clock::now();
        const double ms = std::chrono::duration<double, std::milli>(ended - began).count();
        if (ms > g_slowEventMs)
            std::fprintf(stderr, "slow event at %.1f ms: %.1f ms, type %d, %s\n",
                std::chrono::duration<double, std::milli>(began - g_runStart).count(), ms, type, receiverName.c_str());
        return handled;
    }

private:
    // The receiver's class, and for a timer the class of the object it belongs to (whose turn it starts).
    static std::string describe(const QObject *receiver)
    {
        std::string name = receiver->metaObject()->className();
        if (!receiver->objectName().isEmpty())
            name += " \"" + receiver->objectName().toStdString() + "\"";
        if (qobject_cast<const QTimer *>(receiver) && receiver->parent())
            name += " of " + describe(receiver->parent());
        return name;
    }

    int m_depth = 0;
};

// Starts the run and waits until its end is reported (the model is no longer busy).
void timeRun(AppModel &model, const std::function<void()> &start, Figures &figures)
{
    MainThreadWatch watch;
    MachinePauseWatch machine;
    machine.start();
    QElapsedTimer timer;
    const double processorBefore = mainThreadProcessorSeconds();
    watch.start(kKeepGapsAboveMs);
    g_runStart = watch.startedAt();
    if (g_slowEventMs > 0)
        std::fprintf(stderr, "run begins (%s)\n",
            &figures == &g_trashWindow || &figures == &g_copyWindow ? "window" : "no window");
    timer.start();
    start();
    while (model.busy())
        QApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    figures.seconds.push_back(timer.nsecsElapsed() / 1e9);
    if (g_slowEventMs > 0)
        std::fprintf(stderr, "end reported at %.1f ms\n",
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - g_runStart).count());
    // What the views do after the end (a list read on the next turn of the event loop) counts as well.
    QElapsedTimer after;
    after.start();
    while (after.elapsed() < 300)
        QApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    const double longest = watch.stop();
    const std::vector<MachinePauseWatch::Pause> pauses = machine.stop();
    figures.stallsMs.push_back(longest);
    figures.mainThreadSeconds.push_back(mainThreadProcessorSeconds() - processorBefore);
    // Stalls not kept are shorter than the kept ones, so the longest own stall is among the kept ones or is the
    // longest stall itself when none was kept.
    double longestOwn = watch.gaps().empty() ? longest : 0;
    std::vector<Figures::LongGap> longGaps;
    for (const MainThreadWatch::Gap &gap : watch.gaps()) {
        const auto at = watch.startedAt()
            + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double, std::milli>(gap.atMs));
        const double paused = MachinePauseWatch::overlapMs(pauses, at, gap.lengthMs);
        longestOwn = std::max(longestOwn, gap.lengthMs - paused);
        if (gap.lengthMs > kStallLimitMs)
            longGaps.push_back({ gap, paused });
    }
    figures.ownStallsMs.push_back(longestOwn);
    figures.longGaps.push_back(longGaps);
}

// One copy of every photo into a new folder; an error text when it did not complete.
QString copyOnce(bool window, Figures &figures)
{
    Setup setup(window, kProjectPhotos);
    g_firstSaveMs = std::max(g_firstSaveMs, setup.firstSaveMs);
    const QString target = setup.folder.filePath(u"copies"_s);
    QDir().mkpath(target);
    // What the confirmation sheet hands over: a plan prepared before, as the page does in the background.
    const OrganizerPlan plan
        = FileOrganizer::prepare(setup.model().assets(), target, setup.project.id, OrganizerRequest::Copy, false);
    ::sync();
    timeRun(
        setup.model(), [&] { setup.model().organize(plan); }, figures);
    if (!setup.model().message().startsWith(u"复制已完成 %1 / %1"_s.arg(kProjectPhotos)))
        return u"the copy did not complete: "_s + setup.model().message();
    return {};
}

// One trash run of the first photos, confirmed while its sheet is up; an error text when it did not complete.
QString trashOnce(bool window, Figures &figures)
{
    Setup setup(window, kProjectPhotos);
    g_firstSaveMs = std::max(g_firstSaveMs, setup.firstSaveMs);
    AppModel &model = setup.model();
    std::vector<Asset> chosen = model.assets();
    chosen.resize(kTrashPhotos);
    model.requestTrash(chosen);
    while (!model.pendingTrash() && !model.error())
        QApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    if (!model.pendingTrash())
        return u"no trash plan"_s;
    const TrashPlan plan = *model.pendingTrash();
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 500)
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    ::sync();
    timeRun(
        model, [&] { model.moveToTrash(plan); }, figures);
    if (!model.message().startsWith(u"已移动到废纸篓 %1 / %1"_s.arg(kTrashPhotos)))
        return u"the trash run did not complete: "_s + model.message();
    return {};
}

// Each round runs the same work with no window and then with the workbench shown; the time is the window's.
void rounds(
    benchmark::State &state, const std::function<QString(bool, Figures &)> &once, Figures &alone, Figures &window)
{
    for (auto _ : state) {
        QString failure = once(false, alone);
        if (failure.isEmpty())
            failure = once(true, window);
        if (!failure.isEmpty()) {
            state.SkipWithError(qPrintable(failure));
            break;
        }
        state.SetIterationTime(window.seconds.back());
        state.counters["longest stall ms"] = window.stallsMs.back();
        state.counters["own stall ms"] = window.ownStallsMs.back();
        state.counters["no window s"] = alone.seconds.back();
        state.counters["no window stall ms"] = alone.stallsMs.back();
    }
}

void BM_Copy20000(benchmark::State &state) { rounds(state, copyOnce, g_copyAlone, g_copyWindow); }
void BM_Trash2000Of20000(benchmark::State &state) { rounds(state, trashOnce, g_trashAlone, g_trashWindow); }

} // namespace

// TALVEX_BENCH_ROUNDS sets the rounds of each (2 copies and 3 trash runs unless given).
const int kCopyRounds = sizeFromEnvironment("TALVEX_BENCH_ROUNDS", 2);
const int kTrashRounds = sizeFromEnvironment("TALVEX_BENCH_ROUNDS", 3);
BENCHMARK(BM_Copy20000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kCopyRounds);
BENCHMARK(BM_Trash2000Of20000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kTrashRounds);

int main(int argc, char **argv)
{
    MachinePauseWatch::runIfAsked(argc, argv);
    // The trash of a home of its own, on the file system of the photos (the desktop trash never copies).
    const QByteArray home = QFile::encodeName(workFolder().filePath(u"home"_s));
    QDir().mkpath(QString::fromLocal8Bit(home + "/data"));
    QDir().mkpath(QString::fromLocal8Bit(home + "/config"));
    setenv("HOME", home.constData(), 1);
    setenv("XDG_DATA_HOME", QByteArray(home + "/data").constData(), 1);
    setenv("XDG_CONFIG_HOME", QByteArray(home + "/config").constData(), 1);
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    g_slowEventMs = qEnvironmentVariableIntValue("TALVEX_BENCH_SLOW_EVENTS");
    TimingApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const auto report = [](const char *what, const Figures &window, const Figures &alone) {
        if (window.seconds.empty() || alone.seconds.empty())
            return;
        std::printf("%s with the workbench shown, %zu rounds: longest main-thread stall %.1f ms (baseline: the same "
                    "run with no window %.1f ms; limit %.0f ms), without the machine's own pauses %.1f ms (no "
                    "window %.1f ms); median run %.2f s (baseline: no window %.2f s; %.2f x, limit %.1f x); main "
                    "thread's processor time %.2f s (baseline: no window %.2f s)\n",
            what, window.seconds.size(), window.longestStallMs(), alone.longestStallMs(), kStallLimitMs,
            window.longestOwnStallMs(), alone.longestOwnStallMs(), window.medianSeconds(), alone.medianSeconds(),
            window.medianSeconds() / alone.medianSeconds(), kTimeLimitRatio, window.medianMainThreadSeconds(),
            alone.medianMainThreadSeconds());
        const auto gaps = [](const std::vector<Figures::LongGap> &kept) {
            std::string text;
            for (const Figures::LongGap &entry : kept) {
                text += " " + std::to_string(int(entry.gap.lengthMs)) + " ms at " + std::to_string(int(entry.gap.atMs))
                    + " ms";
                if (entry.machinePausedMs > 0)
                    text += " (the machine paused " + std::to_string(int(entry.machinePausedMs)) + " ms of it)";
                text += ";";
            }
            return text.empty() ? std::string(" none") : text;
        };
        for (std::size_t i = 0; i < window.seconds.size() && i < alone.seconds.size(); ++i) {
            std::printf("  round %zu with the window: %.2f s, main thread %.2f s, stalls over the limit:%s\n", i + 1,
                window.seconds[i], window.mainThreadSeconds[i], gaps(window.longGaps[i]).c_str());
            std::printf("  round %zu no window:       %.2f s, main thread %.2f s, stalls over the limit:%s\n", i + 1,
                alone.seconds[i], alone.mainThreadSeconds[i], gaps(alone.longGaps[i]).c_str());
        }
    };
    std::printf("\n");
    const std::string copy = "Copy of " + std::to_string(kProjectPhotos) + " photos";
    const std::string trash
        = "Trash of " + std::to_string(kTrashPhotos) + " of " + std::to_string(kProjectPhotos) + " photos";
    report(copy.c_str(), g_copyWindow, g_copyAlone);
    report(trash.c_str(), g_trashWindow, g_trashAlone);
    std::printf("Not in the runs: the first save of the opened project (a status set before each run; the store "
                "encodes all %d assets once): up to %.1f ms\n",
        kProjectPhotos, g_firstSaveMs);
    return 0;
}
