// Cold start, first star and quit of the application on a large project, each in a fresh process, beside
// floors measured in fresh processes of the same run:
//
// - start: `main()` to the first painted frame of the window with the last project (5,000, 20,000 and 100,000
//   assets) open, and the peak memory at that frame, beside the floor of reading the same payload out of SQLite
//   and parsing it into a JSON tree (time from `main()` and peak memory of that process);
// - first star: a rating given right at the first frame, as soon as the photo shows, beside the later ones in
//   the same process and beside bare SQLite writes of payloads whose size changes (as a first rating of a photo
//   makes them): the median of writes in one process, and the first write of a fresh process after it read the
//   payload;
// - quit: the quit command to the end of the process, with nothing to do, beside a bare save of the same
//   project (the same payload and an audit row written with the store's settings in a fresh process);
// - the window alone: a start with no project (the toolkit's own start and the empty window), and a second
//   floor that adds it to the first: the payload into a JSON tree, then the empty window, in one process;
// - with a file on every path of the project (empty files: the tags read back, the thumbnails fail fast): the
//   longest time the window does not answer in the 5 s after its first frame and how many times that passed
//   50 ms, beside the same watch of the window with no project; and a quit 1.5 s after the first frame.
//
// The parent process makes the fixtures and runs every measurement as a child of the same binary, in rounds
// that interleave the kinds, so a change of the machine's load touches all of them alike. It prints each
// figure as median and range over the rounds, each ratio from the pairs of one round, and the load.
//
//   ColdStartBench [--first-seconds] [rounds (default 5)] [assets ...(default 5000 20000 100000)]
//   ColdStartBench --child fixture <folder> <assets>      (a fixture to profile a child against)
//   ColdStartBench --child start <support> <settings.ini> <ms to wait after the first frame>
//   ColdStartBench --child star <support> <settings.ini> <ms between the first star and the later ones>
//   ColdStartBench --child stall <support> <settings.ini> <ms to watch after the first frame>
//
// `--first-seconds` measures only the start, the stars and the watch with the files present. With
// TALVEX_BENCH_SLOW_EVENTS=<ms> the stall child prints every event handled for longer, with when it began.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <malloc.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include "AppModel.h"
#include "JsonCodec.h"
#include "MainThreadWatch.h"
#include "PhotoGrouping.h"
#include "ProjectStore.h"
#include "shell/App.h"

extern char **environ;

using namespace Qt::Literals::StringLiterals;
using namespace Talvex;

namespace
{

using Clock = std::chrono::steady_clock;

const Clock::time_point g_mainStart = Clock::now();

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

qint64 nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// The high-water mark of this process's resident memory. Not `getrusage`: its maximum survives `exec` and
// would report the parent's peak for a child that stayed smaller.
double peakMiB()
{
    QFile status(u"/proc/self/status"_s);
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').front().toDouble() / 1024.0;
    return 0;
}

// ---- Fixture ------------------------------------------------------------------------------------------

// A card as an import leaves it: camera metadata on every photo, one in seven picked, and the photo groups the
// application makes of it. The shoot goes in tens: a burst of six frames 0.2 s apart, then four single frames.
Project makeProject(int count, const QString &root)
{
    Project project;
    project.name = u"外景"_s;
    project.roots = { root };
    project.importSourcePaths = QStringList { root };
    const QDateTime start(QDate(2024, 6, 1), QTime(9, 0), Qt::UTC);
    for (int i = 0; i < count; ++i) {
        const int inTen = i % 10;
        const qint64 centiseconds = qint64(i / 10) * 6000 + (inTen < 6 ? inTen * 20 : 600 + (inTen - 5) * 500);
        const QDateTime taken = start.addMSecs(centiseconds * 10);
        Asset asset;
        asset.path = root + u"/100CANON/IMG_%1.JPG"_s.arg(i, 5, 10, QLatin1Char('0'));
        asset.size = 24'000'000 + i;
        asset.annotation.status = i % 7 == 0 ? ReviewStatus::Pick : ReviewStatus::Unreviewed;
        asset.annotation.humanModified = i % 7 == 0;
        asset.metadata = {
            { u"dimensions"_s, u"6000x4000"_s },
            { u"camera"_s, u"Canon EOS R5"_s },
            { u"lens"_s, u"RF24-70mm F2.8 L IS USM"_s },
            { u"iso"_s, u"400"_s },
            { u"captureDate"_s, taken.toString(u"yyyy:MM:dd HH:mm:ss"_s) },
            { u"captureSubsecond"_s, u"%1"_s.arg(centiseconds % 100, 2, 10, QLatin1Char('0')) },
            { u"screenCapture"_s, u"false"_s },
            { u"screenCaptureVersion"_s, u"1"_s },
        };
        project.assets.push_back(std::move(asset));
    }
    // As the application groups them (bursts at most 1 s apart and 8 s long).
    project.photoGroups = PhotoGrouping::build(project.assets, 1.0, 8.0);
    project.selectedID = project.assets[1].id;
    return project;
}

struct Fixture {
    int assets = 0;
    QString support;
    QString settings;
    qint64 payloadBytes = 0;
    qint64 groups = 0;
    std::vector<QString> paths;
};

Fixture makeFixture(const QString &folder, int count)
{
    Fixture fixture;
    fixture.assets = count;
    fixture.support = folder + u"/support"_s;
    fixture.settings = folder + u"/settings.ini"_s;
    QDir().mkpath(fixture.support);
    const Project project = makeProject(count, folder + u"/DCIM"_s);
    {
        ProjectStore store(fixture.support + u"/projects.sqlite"_s);
        store.save(project, u"import"_s);
    }
    for (const Asset &asset : project.assets)
        fixture.paths.push_back(asset.path);
    fixture.payloadBytes = Json::compact(toJson(project)).size();
    fixture.groups = project.photoGroups ? qint64(project.photoGroups->size()) : 0;
    QSettings settings(fixture.settings, QSettings::IniFormat);
    settings.setValue(u"lastProject"_s, project.id);
    // No photo exists here: writing ratings into files would only queue failures.
    settings.setValue(u"autoWriteRatings"_s, false);
    settings.sync();
    return fixture;
}

// An empty file on every path of the fixture's project.
void makeFiles(const Fixture &fixture)
{
    for (const QString &path : fixture.paths) {
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        file.open(QIODevice::WriteOnly);
    }
}

// ---- Children ------------------------------------------------------------------------------------------

std::vector<QByteArray> storedPayloads(const QString &database)
{
    std::vector<QByteArray> payloads;
    sqlite3 *db = nullptr;
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_open_v2(database.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK
        && sqlite3_prepare_v2(db, "SELECT payload FROM project ORDER BY updated DESC", -1, &statement, nullptr)
            == SQLITE_OK)
        while (sqlite3_step(statement) == SQLITE_ROW)
            payloads.emplace_back(
                static_cast<const char *>(sqlite3_column_blob(statement, 0)), sqlite3_column_bytes(statement, 0));
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return payloads;
}

// The floor of a start: the payloads out of SQLite, each parsed into a JSON tree that stays in memory.
int childFloor(const QString &support)
{
    std::vector<nlohmann::json> trees;
    for (const QByteArray &payload : storedPayloads(support + u"/projects.sqlite"_s))
        trees.push_back(Json::parse(payload));
    const double ms = msSince(g_mainStart);
    std::printf("ms=%.3f peak=%.3f trees=%zu\n", ms, peakMiB(), trees.size());
    std::fflush(stdout);
    std::_Exit(0);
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

bool waitForFirstFrame(FirstFrame &frame)
{
    QElapsedTimer patience;
    patience.start();
    while (!frame.painted && patience.elapsed() < 60'000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return frame.painted;
}

void settle(int ms)
{
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// One bare upsert of the payload and one audit row, in one immediate transaction, as a save writes them.
double bareSave(sqlite3 *db, const QByteArray &payload, double stamp)
{
    const auto start = Clock::now();
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_stmt *upsert = nullptr;
    sqlite3_prepare_v2(db,
        "INSERT INTO project VALUES('P','外景',?,?) ON CONFLICT(id) DO UPDATE SET payload=excluded.payload,"
        "updated=excluded.updated",
        -1, &upsert, nullptr);
    sqlite3_bind_blob(upsert, 1, payload.constData(), int(payload.size()), SQLITE_STATIC);
    sqlite3_bind_double(upsert, 2, stamp);
    sqlite3_step(upsert);
    sqlite3_finalize(upsert);
    sqlite3_exec(db, "INSERT INTO audit(project_id,event,detail,created) VALUES('P','close','assets=1',0)", nullptr,
        nullptr, nullptr);
    const int committed = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    return committed == SQLITE_OK ? msSince(start) : -1;
}

sqlite3 *bareDatabase(const QString &path, qint64 payloadBytes)
{
    sqlite3 *db = nullptr;
    sqlite3_open(path.toUtf8().constData(), &db);
    const QByteArray setup = "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA secure_delete=FAST; "
                             "PRAGMA cache_size=-"
        + QByteArray::number(2 * (payloadBytes / 1024 + 1) + 2048)
        + "; CREATE TABLE IF NOT EXISTS project(id TEXT PRIMARY KEY, name TEXT NOT NULL, payload BLOB NOT NULL, "
          "updated REAL NOT NULL); CREATE TABLE IF NOT EXISTS audit(id INTEGER PRIMARY KEY, project_id TEXT, "
          "event TEXT, detail TEXT, created REAL);";
    sqlite3_exec(db, setup.constData(), nullptr, nullptr, nullptr);
    return db;
}

// The floor of a quit: in a fresh process, the stored payload written again over a database that holds it,
// with an audit row (what the closing save stores).
int childBareSave(const QString &support, const QString &scratch)
{
    const std::vector<QByteArray> payloads = storedPayloads(support + u"/projects.sqlite"_s);
    if (payloads.empty())
        return 2;
    QFile::remove(scratch);
    sqlite3 *db = bareDatabase(scratch, payloads.front().size());
    bareSave(db, payloads.front(), 1);
    sqlite3_close(db);
    // The timed save runs on a fresh connection, as the quit of a fresh process does.
    db = bareDatabase(scratch, payloads.front().size());
    const double ms = bareSave(db, payloads.front(), 2);
    sqlite3_close(db);
    std::printf("ms=%.3f\n", ms);
    std::fflush(stdout);
    std::_Exit(0);
}

struct RunningApp {
    std::unique_ptr<QSettings> settings;
    std::unique_ptr<App> app;
    double firstFrameMs = 0;
    double firstFramePeak = 0;
};

bool startApp(RunningApp &running, const QString &support, const QString &settingsPath)
{
    running.settings = std::make_unique<QSettings>(settingsPath, QSettings::IniFormat);
    FirstFrame frame;
    qApp->installEventFilter(&frame);
    running.app = std::make_unique<App>(AppOptions { support, running.settings.get() });
    if (running.app->start() != App::StartResult::Started)
        return false;
    const bool painted = waitForFirstFrame(frame);
    running.firstFrameMs = msSince(g_mainStart);
    running.firstFramePeak = peakMiB();
    qApp->removeEventFilter(&frame);
    // A support folder without a last project starts too (the bare shell, for profiling).
    return painted && (running.app->model().project() || running.app->model().recent().empty());
}

int childStart(int argc, char **argv, const QString &support, const QString &settingsPath, int settleMs)
{
    QApplication application(argc, argv);
    RunningApp running;
    if (!startApp(running, support, settingsPath))
        return 2;
    settle(settleMs);
    std::printf("ms=%.3f peak=%.3f settledPeak=%.3f\n", running.firstFrameMs, running.firstFramePeak, peakMiB());
    std::fflush(stdout);
    std::_Exit(0);
}

// The second floor: the payloads into JSON trees kept in memory, then the application on a support folder with
// no project (the toolkit's start and the empty window) to its first frame, in one process.
int childFloorWindow(
    int argc, char **argv, const QString &support, const QString &emptySupport, const QString &emptySettings)
{
    QApplication application(argc, argv);
    std::vector<nlohmann::json> trees;
    for (const QByteArray &payload : storedPayloads(support + u"/projects.sqlite"_s))
        trees.push_back(Json::parse(payload));
    const double treesMs = msSince(g_mainStart);
    RunningApp running;
    if (!startApp(running, emptySupport, emptySettings))
        return 2;
    std::printf("ms=%.3f trees=%.3f peak=%.3f\n", running.firstFrameMs, treesMs, running.firstFramePeak);
    std::fflush(stdout);
    std::_Exit(0);
}

// With TALVEX_BENCH_SLOW_EVENTS=<ms>, every event whose handling on the main thread took longer is printed to the
// error output, with when it began after the first frame and what received it: what a long turn was made of.
double g_slowEventMs = 0;
std::optional<Clock::time_point> g_watchStart;

class TimingApplication : public QApplication
{
public:
    using QApplication::QApplication;

    bool notify(QObject *receiver, QEvent *event) override
    {
        if (g_slowEventMs <= 0 || !g_watchStart)
            return QApplication::notify(receiver, event);
        const int type = event->type();
        const auto began = Clock::now();
        ++m_depth;
        const bool handled = QApplication::notify(receiver, event);
        --m_depth;
        const double ms = msSince(began);
        if (m_depth == 0 && ms > g_slowEventMs)
            std::fprintf(stderr, "slow event at %.1f ms: %.1f ms, type %d, %s\n",
                std::chrono::duration<double, std::milli>(began - *g_watchStart).count(), ms, type,
                receiver->metaObject()->className());
        return handled;
    }

private:
    int m_depth = 0;
};

// The turns of the event loop while the window was watched for `watchMs` after its first frame: the longest time it
// did not turn (a 1 ms timer's longest gap), when that began, and how many gaps passed 50 ms.
int childStall(int argc, char **argv, const QString &support, const QString &settingsPath, int watchMs)
{
    g_slowEventMs = qEnvironmentVariableIntValue("TALVEX_BENCH_SLOW_EVENTS");
    TimingApplication application(argc, argv);
    RunningApp running;
    if (!startApp(running, support, settingsPath))
        return 2;
    MainThreadWatch watch;
    watch.start(50);
    g_watchStart = watch.startedAt();
    settle(watchMs);
    const double worst = watch.stop();
    double worstAt = 0;
    for (const MainThreadWatch::Gap &gap : watch.gaps())
        if (gap.lengthMs == worst)
            worstAt = gap.atMs;
    std::printf("worst=%.3f at=%.3f over50=%zu\n", worst, worstAt, watch.gaps().size());
    std::fflush(stdout);
    std::_Exit(0);
}

// The first star right at the first frame, as a user who stars the photo as soon as it shows; then, `settleMs`
// later, five more on photos not rated before.
int childStar(int argc, char **argv, const QString &support, const QString &settingsPath, int settleMs)
{
    QApplication application(argc, argv);
    RunningApp running;
    if (!startApp(running, support, settingsPath))
        return 2;
    AppModel &model = running.app->model();
    // Photos not rated or changed by hand before (every seventh is, and earlier rounds rated some): the first
    // rating of each changes the size of its stored form, as the floor's writes do.
    std::vector<QString> photos;
    for (const Asset &asset : model.project()->assets)
        if (photos.size() < 6 && !asset.annotation.humanModified && asset.annotation.rating == 0)
            photos.push_back(asset.id);
    if (photos.size() < 6)
        return 2;
    std::vector<double> stars;
    const auto star = [&model, &stars](const QString &photo) {
        model.select(photo, false);
        const auto start = Clock::now();
        model.rateSelected(3);
        stars.push_back(msSince(start));
    };
    star(photos.front());
    settle(settleMs);
    for (std::size_t i = 1; i < photos.size(); ++i) {
        star(photos[i]);
        QCoreApplication::processEvents();
    }
    if (model.error()) {
        std::fprintf(stderr, "%s\n", qPrintable(*model.error()));
        return 3;
    }
    std::printf("first=%.3f", stars.front());
    for (std::size_t i = 1; i < stars.size(); ++i)
        std::printf(" later%zu=%.3f", i, stars[i]);
    std::printf("\n");
    std::fflush(stdout);
    std::_Exit(0);
}

// The floor of a first star: bare writes of payloads whose size differs by the byte a first rating changes.
int childBareResizedWrite(const QString &support, const QString &scratch)
{
    const std::vector<QByteArray> payloads = storedPayloads(support + u"/projects.sqlite"_s);
    if (payloads.empty())
        return 2;
    const QByteArray &before = payloads.front();
    // "humanModified":false becomes true on the first rating of a photo: one byte shorter.
    QByteArray after = before;
    const qsizetype at = after.indexOf("\"humanModified\":false");
    if (at < 0)
        return 2;
    after.replace(at, 21, "\"humanModified\":true");
    QFile::remove(scratch);
    sqlite3 *db = bareDatabase(scratch, before.size());
    bareSave(db, before, 1);
    std::vector<double> writes;
    for (int i = 0; i < 6; ++i)
        writes.push_back(bareSave(db, i % 2 ? before : after, 2 + i));
    sqlite3_close(db);
    std::sort(writes.begin(), writes.end());
    std::printf("ms=%.3f\n", writes[writes.size() / 2]);
    std::fflush(stdout);
    std::_Exit(0);
}

// The same floor as a fresh process meets it: the payload that `childBareResizedWrite` left in the scratch database
// read as a start reads it, then written once with the byte of a first rating changed.
int childBareFirstWrite(const QString &scratch)
{
    const std::vector<QByteArray> payloads = storedPayloads(scratch);
    if (payloads.empty())
        return 2;
    QByteArray after = payloads.front();
    const qsizetype at = after.indexOf("\"humanModified\":false");
    if (at < 0)
        return 2;
    after.replace(at, 21, "\"humanModified\":true");
    sqlite3 *db = bareDatabase(scratch, after.size());
    std::vector<QByteArray> listed;
    sqlite3_stmt *statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT payload FROM project ORDER BY updated DESC", -1, &statement, nullptr);
    while (sqlite3_step(statement) == SQLITE_ROW)
        listed.emplace_back(
            static_cast<const char *>(sqlite3_column_blob(statement, 0)), sqlite3_column_bytes(statement, 0));
    sqlite3_finalize(statement);
    const double ms = bareSave(db, after, 100);
    sqlite3_close(db);
    std::printf("ms=%.3f\n", ms);
    std::fflush(stdout);
    std::_Exit(0);
}

// The quit command with nothing to do, to the end of the process. `settleMs` after the first frame; the
// stamps say where the time went.
int childQuit(int argc, char **argv, const QString &support, const QString &settingsPath, int settleMs)
{
    qint64 quitRequested = 0;
    qint64 loopEnded = 0;
    qint64 appGone = 0;
    {
        QApplication application(argc, argv);
        RunningApp running;
        if (!startApp(running, support, settingsPath))
            return 2;
        settle(settleMs);
        if (running.app->model().busy())
            return 4;
        QTimer::singleShot(0, [&running, &quitRequested] {
            quitRequested = nowNs();
            running.app->action(u"quit"_s)->trigger();
        });
        QApplication::exec();
        loopEnded = nowNs();
        // As the executable ends: at once, once the teardown is not needed.
        std::printf("quit=%lld loop=%lld\n", static_cast<long long>(quitRequested), static_cast<long long>(loopEnded));
        std::fflush(stdout);
        running.app->exitAtOnce(0);
        running.app.reset();
        appGone = nowNs();
    }
    const qint64 applicationGone = nowNs();
    std::printf("quit=%lld loop=%lld app=%lld qapp=%lld\n", static_cast<long long>(quitRequested),
        static_cast<long long>(loopEnded), static_cast<long long>(appGone), static_cast<long long>(applicationGone));
    std::fflush(stdout);
    // Returning from main runs what a real process runs at its end.
    return 0;
}

// ---- Parent --------------------------------------------------------------------------------------------

struct ChildResult {
    std::map<std::string, double> values;
    qint64 spawned = 0;
    qint64 exited = 0;
    bool ok = false;
};

ChildResult runChild(const std::vector<std::string> &arguments)
{
    ChildResult result;
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0)
        return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
    std::vector<char *> argv;
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    result.spawned = nowNs();
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeEnds[1]);
    if (spawned != 0) {
        close(pipeEnds[0]);
        return result;
    }
    std::string output;
    char buffer[4096];
    ssize_t read = 0;
    while ((read = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0)
        output.append(buffer, std::size_t(read));
    close(pipeEnds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.exited = nowNs();
    result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // "key=value key=value ..."
    std::size_t at = 0;
    while ((at = output.find('=', at)) != std::string::npos) {
        std::size_t keyStart = output.find_last_of(" \n", at);
        keyStart = keyStart == std::string::npos ? 0 : keyStart + 1;
        result.values[output.substr(keyStart, at - keyStart)] = std::atof(output.c_str() + at + 1);
        ++at;
    }
    if (!result.ok)
        std::fprintf(stderr, "child %s failed (status %d): %s\n", arguments[2].c_str(), status, output.c_str());
    return result;
}

struct Series {
    std::vector<double> values;
    void add(double value) { values.push_back(value); }
    double median() const
    {
        if (values.empty())
            return 0;
        std::vector<double> sorted = values;
        std::sort(sorted.begin(), sorted.end());
        const std::size_t middle = sorted.size() / 2;
        return sorted.size() % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
    }
    double low() const { return values.empty() ? 0 : *std::min_element(values.begin(), values.end()); }
    double high() const { return values.empty() ? 0 : *std::max_element(values.begin(), values.end()); }
};

void printSeries(const char *label, const Series &series, const char *unit)
{
    std::printf("  %-58s %9.1f %s  (%.1f – %.1f)\n", label, series.median(), unit, series.low(), series.high());
}

void printLoad(const char *when)
{
    double load[3] = {};
    if (getloadavg(load, 3) == 3)
        std::printf("load average %s: %.2f %.2f %.2f (8 cores)\n", when, load[0], load[1], load[2]);
}

struct Figures {
    Series floorMs, floorPeak, startMs, startFromExecMs, startPeak, settledPeak, startRatio, peakRatio;
    Series firstStar, laterStar, bareResized, bareFirst, starRatio, starFloorRatio;
    Series quitMs, quitEarlyMs, quitSave, quitLoopToEnd, bareSaveMs;
    Series windowFloorMs, windowFloorPeak, windowRatio, windowPeakRatio, emptyMs, emptyPeak;
    Series stallMs, stallAt, stallsOver50, quitFilesMs;
};

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (argc >= 3 && std::strcmp(argv[1], "--child") == 0) {
        const std::string mode = argv[2];
        const QString support = argc > 3 ? QString::fromLocal8Bit(argv[3]) : QString();
        const QString second = argc > 4 ? QString::fromLocal8Bit(argv[4]) : QString();
        const int settleMs = argc > 5 ? std::atoi(argv[5]) : 0;
        int qtArgc = 1;
        if (mode == "floor")
            return childFloor(support);
        if (mode == "listing") {
            // The store's listing alone, three times in one process: where a start's reading goes.
            for (int i = 0; i < 3; ++i) {
                const auto start = Clock::now();
                ProjectStore store(support + u"/projects.sqlite"_s);
                const auto opened = Clock::now();
                const std::vector<QByteArray> payloads = storedPayloads(support + u"/projects.sqlite"_s);
                const auto read = Clock::now();
                const std::size_t heapBefore = mallinfo2().uordblks;
                const ProjectStore::Listing listing = store.readableProjects(true);
                std::printf("heap=%.1fMiB ", double(mallinfo2().uordblks - heapBefore) / 1048576.0);
                std::printf("open=%.3f bytes=%.3f listing=%.3f projects=%zu peak=%.3f\n",
                    std::chrono::duration<double, std::milli>(opened - start).count(),
                    std::chrono::duration<double, std::milli>(read - opened).count(), msSince(read),
                    listing.projects.size(), peakMiB());
            }
            return 0;
        }
        if (mode == "fixture") {
            // Makes a fixture to profile against: `--child fixture <folder> <assets>`.
            const Fixture made = makeFixture(support, second.toInt());
            std::printf("support=%s settings=%s groups=%lld payload=%lld\n", qPrintable(made.support),
                qPrintable(made.settings), static_cast<long long>(made.groups),
                static_cast<long long>(made.payloadBytes));
            return 0;
        }
        if (mode == "bare-save")
            return childBareSave(support, second);
        if (mode == "bare-resized")
            return childBareResizedWrite(support, second);
        if (mode == "bare-first")
            return childBareFirstWrite(support);
        if (mode == "start")
            return childStart(qtArgc, argv, support, second, settleMs);
        if (mode == "floor-window")
            return childFloorWindow(qtArgc, argv, support, second, QString::fromLocal8Bit(argv[5]));
        if (mode == "stall")
            return childStall(qtArgc, argv, support, second, settleMs);
        if (mode == "star")
            return childStar(qtArgc, argv, support, second, settleMs);
        if (mode == "quit")
            return childQuit(qtArgc, argv, support, second, settleMs);
        return 2;
    }

    // `--first-seconds` measures only what a user meets in the first seconds: the start, the first star and the
    // window's turns with the files present.
    int first = 1;
    const bool firstSecondsOnly = argc > 1 && std::strcmp(argv[1], "--first-seconds") == 0;
    if (firstSecondsOnly)
        ++first;
    const int rounds = argc > first ? std::max(1, std::atoi(argv[first])) : 5;
    std::vector<int> sizes;
    for (int i = first + 1; i < argc; ++i)
        sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty())
        sizes = { 5000, 20000, 100000 };

    QTemporaryDir folder;
    std::map<int, Fixture> fixtures;
    std::map<int, Fixture> withFiles;
    for (const int count : sizes) {
        fixtures[count] = makeFixture(folder.filePath(QString::number(count)), count);
        withFiles[count] = makeFixture(folder.filePath(QString::number(count) + u"-files"_s), count);
        makeFiles(withFiles[count]);
    }
    // No project at all: the window alone.
    const std::string emptySupport = folder.filePath(u"empty/support"_s).toStdString();
    const std::string emptySettings = folder.filePath(u"empty/settings.ini"_s).toStdString();
    QDir().mkpath(folder.filePath(u"empty/support"_s));
    QSettings(folder.filePath(u"empty/settings.ini"_s), QSettings::IniFormat).setValue(u"autoWriteRatings"_s, false);
    const std::string self = QFileInfo(QString::fromLocal8Bit(argv[0])).absoluteFilePath().toStdString();
    const std::string scratch = folder.filePath(u"bare.sqlite"_s).toStdString();
    constexpr const char *kWatchMs = "5000";

    // The first start with files reads their tags back for the first time and stores that once; the measured
    // starts come after it, as every later start of the application does.
    for (const int count : sizes)
        runChild({ self, "--child", "stall", withFiles[count].support.toStdString(),
            withFiles[count].settings.toStdString(), kWatchMs });
    printLoad("at the start");
    std::map<int, Figures> figures;
    Series emptyStallMs;
    for (int round = 0; round < rounds; ++round) {
        const ChildResult emptyStall = runChild({ self, "--child", "stall", emptySupport, emptySettings, kWatchMs });
        if (emptyStall.ok)
            emptyStallMs.add(emptyStall.values.at("worst"));
        for (const int count : sizes) {
            const Fixture &fixture = fixtures[count];
            const std::string support = fixture.support.toStdString();
            const std::string settings = fixture.settings.toStdString();
            Figures &f = figures[count];

            const ChildResult floor = runChild({ self, "--child", "floor", support });
            const ChildResult start = runChild({ self, "--child", "start", support, settings, "0" });
            if (floor.ok && start.ok) {
                f.floorMs.add(floor.values.at("ms"));
                f.floorPeak.add(floor.values.at("peak"));
                f.startMs.add(start.values.at("ms"));
                f.startPeak.add(start.values.at("peak"));
                f.startRatio.add(start.values.at("ms") / floor.values.at("ms"));
                f.peakRatio.add(start.values.at("peak") / floor.values.at("peak"));
            }
            if (!firstSecondsOnly) {
                const ChildResult settled = runChild({ self, "--child", "start", support, settings, "3000" });
                if (settled.ok)
                    f.settledPeak.add(settled.values.at("settledPeak"));
            }

            const ChildResult star = runChild({ self, "--child", "star", support, settings, "1000" });
            const ChildResult bareResized = runChild({ self, "--child", "bare-resized", support, scratch });
            const ChildResult bareFirst = runChild({ self, "--child", "bare-first", scratch });
            if (star.ok && bareResized.ok && bareFirst.ok) {
                Series later;
                for (const auto &[key, value] : star.values)
                    if (key.rfind("later", 0) == 0)
                        later.add(value);
                f.firstStar.add(star.values.at("first"));
                f.laterStar.add(later.median());
                f.bareResized.add(bareResized.values.at("ms"));
                f.bareFirst.add(bareFirst.values.at("ms"));
                f.starRatio.add(star.values.at("first") / later.median());
                f.starFloorRatio.add(star.values.at("first") / bareResized.values.at("ms"));
            }

            if (!firstSecondsOnly) {
                const ChildResult window
                    = runChild({ self, "--child", "floor-window", support, emptySupport, emptySettings });
                const ChildResult empty = runChild({ self, "--child", "start", emptySupport, emptySettings, "0" });
                if (window.ok && empty.ok && start.ok) {
                    f.windowFloorMs.add(window.values.at("ms"));
                    f.windowFloorPeak.add(window.values.at("peak"));
                    f.windowRatio.add(start.values.at("ms") / window.values.at("ms"));
                    f.windowPeakRatio.add(start.values.at("peak") / window.values.at("peak"));
                    f.emptyMs.add(empty.values.at("ms"));
                    f.emptyPeak.add(empty.values.at("peak"));
                }
            }

            const std::string filesSupport = withFiles[count].support.toStdString();
            const std::string filesSettings = withFiles[count].settings.toStdString();
            const ChildResult stall = runChild({ self, "--child", "stall", filesSupport, filesSettings, kWatchMs });
            if (stall.ok) {
                f.stallMs.add(stall.values.at("worst"));
                f.stallAt.add(stall.values.at("at"));
                f.stallsOver50.add(stall.values.at("over50"));
            }
            if (firstSecondsOnly)
                continue;
            const ChildResult quitFiles = runChild({ self, "--child", "quit", filesSupport, filesSettings, "1500" });
            if (quitFiles.ok)
                f.quitFilesMs.add(double(quitFiles.exited - qint64(quitFiles.values.at("quit"))) / 1e6);

            const ChildResult quit = runChild({ self, "--child", "quit", support, settings, "3000" });
            const ChildResult quitEarly = runChild({ self, "--child", "quit", support, settings, "0" });
            const ChildResult bare = runChild({ self, "--child", "bare-save", support, scratch });
            if (quit.ok && quitEarly.ok && bare.ok) {
                f.quitMs.add(double(quit.exited - qint64(quit.values.at("quit"))) / 1e6);
                f.quitSave.add((quit.values.at("loop") - quit.values.at("quit")) / 1e6);
                f.quitLoopToEnd.add(double(quit.exited - qint64(quit.values.at("loop"))) / 1e6);
                f.quitEarlyMs.add(double(quitEarly.exited - qint64(quitEarly.values.at("quit"))) / 1e6);
                f.bareSaveMs.add(bare.values.at("ms"));
            }
        }
        printLoad(("after round " + std::to_string(round + 1)).c_str());
    }

    std::printf("\nMedians (range) over %d rounds; every child a fresh process on the same fixture.\n", rounds);
    printSeries("floor: no project, longest unanswered in 5 s after first frame", emptyStallMs, "ms");
    for (const int count : sizes) {
        const Figures &f = figures[count];
        std::printf("\n%d assets in %lld photo groups, payload %.2f MB\n", count,
            static_cast<long long>(fixtures[count].groups), double(fixtures[count].payloadBytes) / 1e6);
        printSeries("floor: payload out of SQLite into a JSON tree, from main()", f.floorMs, "ms");
        printSeries("whole application, main() to the first frame", f.startMs, "ms");
        printSeries("  ratio to the floor, per round (target at most 1.5)", f.startRatio, "x ");
        printSeries("floor: peak memory", f.floorPeak, "MiB");
        printSeries("whole application: peak memory at the first frame", f.startPeak, "MiB");
        printSeries("  ratio to the floor, per round (target at most 1.3)", f.peakRatio, "x ");
        if (!firstSecondsOnly) {
            printSeries("whole application: peak memory 3 s after the first frame", f.settledPeak, "MiB");
            printSeries("no project: the window alone, main() to the first frame", f.emptyMs, "ms");
            printSeries("no project: peak memory at the first frame", f.emptyPeak, "MiB");
            printSeries("floor with the window: JSON tree, then the empty window", f.windowFloorMs, "ms");
            printSeries("  whole application to it, per round", f.windowRatio, "x ");
            printSeries("floor with the window: peak memory", f.windowFloorPeak, "MiB");
            printSeries("  whole application to it, per round", f.windowPeakRatio, "x ");
        }
        printSeries("first star, right at the first frame", f.firstStar, "ms");
        printSeries("later stars, 1 s later in the same process (median of five)", f.laterStar, "ms");
        printSeries("  first / later, per round", f.starRatio, "x ");
        printSeries("floor: bare SQLite write of a payload whose size changed", f.bareResized, "ms");
        printSeries("  first star to it, per round (target at most 1.5)", f.starFloorRatio, "x ");
        printSeries("floor: the same write, first in a fresh process after a read", f.bareFirst, "ms");
        printSeries("files present: longest unanswered in 5 s after first frame", f.stallMs, "ms");
        printSeries("  when it began, after the first frame", f.stallAt, "ms");
        printSeries("  turns over 50 ms (target none)", f.stallsOver50, "  ");
        if (!firstSecondsOnly) {
            printSeries("files present: quit 1.5 s after the first frame", f.quitFilesMs, "ms");
            printSeries("quit with nothing to do, 3 s after the first frame", f.quitMs, "ms");
            printSeries("  of which the quit request to the end of the event loop", f.quitSave, "ms");
            printSeries("  of which the end of the event loop to the process's end", f.quitLoopToEnd, "ms");
            printSeries("quit at once after the first frame", f.quitEarlyMs, "ms");
            printSeries("floor: bare save of the same payload and an audit row", f.bareSaveMs, "ms");
        }
    }
    printLoad("at the end");
    return 0;
}
