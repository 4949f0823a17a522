// Rating one photo of a large open project, end to end on the main thread (edit, undo snapshot, save),
// beside bare SQLite writes of the same payload bytes in the same run.
//
// A rating changes one asset, so successive saves store two payloads that differ in a few bytes. Every
// baseline therefore alternates between exactly the two payloads the model stores (checked at the end of
// the model's run): writing one payload over itself would not be a write at all, because SQLite leaves
// unchanged pages alone and then has nothing to commit or sync.
//
// Run with `--benchmark_repetitions=5 --benchmark_enable_random_interleaving=true` on a busy machine: the
// closing table prints the median of the repetitions of each figure.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include <QCoreApplication>
#include <QSettings>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <time.h>

#include "AppModel.h"
#include "JsonCodec.h"
#include "ProjectStore.h"

using namespace Qt::Literals::StringLiterals;
using namespace Talvex;

namespace
{

// Milliseconds per iteration (wall clock and this thread's CPU time) of each repetition, by asset count.
struct Figures {
    std::vector<double> wall;
    std::vector<double> cpu;
};
std::map<int, Figures> g_bare;
std::map<int, Figures> g_tuned;
std::map<int, Figures> g_rate;
std::map<int, Figures> g_next;
std::map<int, Figures> g_rateSaveOnly;
std::map<int, Figures> g_bareResized;
std::map<int, Figures> g_tunedResized;

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::chrono::nanoseconds threadCpuTime()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Times the body of each iteration only.
class Stopwatch
{
public:
    void start()
    {
        m_wallStart = std::chrono::steady_clock::now();
        m_cpuStart = threadCpuTime();
    }
    void stop()
    {
        m_wall += std::chrono::steady_clock::now() - m_wallStart;
        m_cpu += threadCpuTime() - m_cpuStart;
    }
    void record(const benchmark::State &state, Figures &figures) const
    {
        const double iterations = double(state.iterations());
        figures.wall.push_back(std::chrono::duration<double, std::milli>(m_wall).count() / iterations);
        figures.cpu.push_back(std::chrono::duration<double, std::milli>(m_cpu).count() / iterations);
    }

private:
    std::chrono::steady_clock::time_point m_wallStart;
    std::chrono::nanoseconds m_cpuStart {};
    std::chrono::steady_clock::duration m_wall {};
    std::chrono::nanoseconds m_cpu {};
};

Project makeLargeProject(int count)
{
    Project project;
    project.name = u"Bench"_s;
    project.roots = { u"/Volumes/Card/DCIM"_s };
    for (int i = 0; i < count; ++i) {
        Asset asset;
        asset.path = u"/Volumes/Card/DCIM/100CANON/IMG_%1.CR3"_s.arg(i, 5, 10, QLatin1Char('0'));
        asset.size = 28'000'000 + i;
        asset.metadata = {
            { u"dimensions"_s, u"6000x4000"_s },
            { u"camera"_s, u"Canon EOS R5"_s },
            { u"lens"_s, u"RF24-70mm F2.8 L IS USM"_s },
            { u"iso"_s, u"400"_s },
            { u"captureDate"_s,
                u"2024:06:01 10:%1:%2"_s.arg(i / 60 % 60, 2, 10, QLatin1Char('0'))
                    .arg(i % 60, 2, 10, QLatin1Char('0')) },
            { u"captureSubsecond"_s, u"12"_s },
            { u"screenCapture"_s, u"false"_s },
            { u"screenCaptureVersion"_s, u"1"_s },
        };
        project.assets.push_back(std::move(asset));
    }
    project.selectedID = project.assets[std::size_t(count / 2)].id;
    return project;
}

// One project per size, shared by every benchmark so that they all store the same bytes.
const Project &largeProject(int count)
{
    static std::map<int, Project> projects;
    auto found = projects.find(count);
    if (found == projects.end())
        found = projects.emplace(count, makeLargeProject(count)).first;
    return found->second;
}

// The two payloads the model stores while the current asset is rated 4 and 5 stars in turn, and the payload
// before it was first rated (one byte longer: it was not yet changed by hand).
struct RatedPayloads {
    QByteArray four;
    QByteArray five;
    QByteArray unrated;
};

const RatedPayloads &ratedPayloads(int count)
{
    static std::map<int, RatedPayloads> payloads;
    auto found = payloads.find(count);
    if (found != payloads.end())
        return found->second;
    Project project = largeProject(count);
    RatedPayloads rated;
    rated.unrated = Json::compact(toJson(project));
    Annotation &current = project.assets[std::size_t(count / 2)].annotation;
    current.humanModified = true;
    current.rating = 4;
    rated.four = Json::compact(toJson(project));
    current.rating = 5;
    rated.five = Json::compact(toJson(project));
    return payloads.emplace(count, std::move(rated)).first->second;
}

// What the store's connection caches for a payload of this size: twice the payload and 2 MiB.
qint64 storePageCacheKiB(qint64 payloadBytes) { return 2 * (payloadBytes / 1024 + 1) + 2048; }

// Upserts the two payloads in turn, each in its own transaction, with a plain prepared statement.
void writePayloads(
    benchmark::State &state, const QByteArray &first, const QByteArray &second, bool storeCache, Figures &figures)
{
    QTemporaryDir dir;
    sqlite3 *db = nullptr;
    sqlite3_open(dir.filePath(u"bare.sqlite"_s).toUtf8().constData(), &db);
    QByteArray setup = "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; CREATE TABLE project(id TEXT PRIMARY KEY, "
                       "name TEXT, payload BLOB, updated REAL);";
    if (storeCache)
        setup += "PRAGMA cache_size=-" + QByteArray::number(storePageCacheKiB(first.size())) + ";";
    if (sqlite3_exec(db, setup.constData(), nullptr, nullptr, nullptr) != SQLITE_OK)
        state.SkipWithError(sqlite3_errmsg(db));
    Stopwatch stopwatch;
    qint64 iteration = 0;
    for (auto _ : state) {
        const QByteArray &payload = ++iteration % 2 ? first : second;
        stopwatch.start();
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        sqlite3_stmt *statement = nullptr;
        sqlite3_prepare_v2(db,
            "INSERT INTO project VALUES('P','Bench',?,?) ON CONFLICT(id) DO UPDATE SET payload=excluded.payload,"
            "updated=excluded.updated",
            -1, &statement, nullptr);
        sqlite3_bind_blob(statement, 1, payload.constData(), int(payload.size()), SQLITE_STATIC);
        sqlite3_bind_double(statement, 2, double(iteration));
        const int stepped = sqlite3_step(statement);
        sqlite3_finalize(statement);
        const int committed = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        stopwatch.stop();
        if (stepped != SQLITE_DONE || committed != SQLITE_OK) {
            state.SkipWithError(sqlite3_errmsg(db));
            break;
        }
    }
    sqlite3_close(db);
    stopwatch.record(state, figures);
    state.counters["payload_MB"] = double(first.size()) / 1e6;
}

// A bare connection: WAL and synchronous FULL, everything else as SQLite sets it.
void BM_BareSQLiteWrite(benchmark::State &state)
{
    const int count = int(state.range(0));
    const RatedPayloads &payloads = ratedPayloads(count);
    writePayloads(state, payloads.four, payloads.five, false, g_bare[count]);
}

// The same, with the page cache the store gives its own connection, so the payload's pages stay in memory
// between saves: the least a save can cost with this database.
void BM_TunedSQLiteWrite(benchmark::State &state)
{
    const int count = int(state.range(0));
    const RatedPayloads &payloads = ratedPayloads(count);
    writePayloads(state, payloads.four, payloads.five, true, g_tuned[count]);
}

// Payloads of different sizes, as when a photo is rated for the first time: SQLite rewrites every page of
// the payload instead of only the changed ones. The baselines of `BM_RateNextPhoto`.
void BM_BareSQLiteResizedWrite(benchmark::State &state)
{
    const int count = int(state.range(0));
    const RatedPayloads &payloads = ratedPayloads(count);
    writePayloads(state, payloads.unrated, payloads.four, false, g_bareResized[count]);
}

void BM_TunedSQLiteResizedWrite(benchmark::State &state)
{
    const int count = int(state.range(0));
    const RatedPayloads &payloads = ratedPayloads(count);
    writePayloads(state, payloads.unrated, payloads.four, true, g_tunedResized[count]);
}

// What every save cost before unchanged assets kept their encoded bytes: the whole payload built anew.
void BM_FullPayloadEncoding(benchmark::State &state)
{
    const Project &project = largeProject(int(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(Json::compact(toJson(project)));
}

// The one payload in a model's database.
QByteArray storedPayload(const QString &path)
{
    sqlite3 *db = nullptr;
    QByteArray payload;
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK
        && sqlite3_prepare_v2(db, "SELECT payload FROM project", -1, &statement, nullptr) == SQLITE_OK
        && sqlite3_step(statement) == SQLITE_ROW)
        payload = QByteArray(
            static_cast<const char *>(sqlite3_column_blob(statement, 0)), sqlite3_column_bytes(statement, 0));
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return payload;
}

void rateSelected(benchmark::State &state, bool writeBack, Figures &figures)
{
    const int count = int(state.range(0));
    QTemporaryDir dir;
    QSettings settings(dir.filePath(u"settings.ini"_s), QSettings::IniFormat);
    AppModel model(dir.filePath(u"support"_s), settings);
    model.setAutoWriteRatings(writeBack);
    model.open(largeProject(count));
    model.save(u"import"_s);
    qint64 rating = 1;
    Stopwatch stopwatch;
    for (auto _ : state) {
        rating = rating == 4 ? 5 : 4;
        stopwatch.start();
        model.rateSelected(rating);
        stopwatch.stop();
    }
    if (model.error()) {
        state.SkipWithError(model.error()->toStdString().c_str());
        return;
    }
    // The baselines must write what the model wrote.
    const RatedPayloads &payloads = ratedPayloads(count);
    if (storedPayload(dir.filePath(u"support/projects.sqlite"_s)) != (rating == 4 ? payloads.four : payloads.five)) {
        state.SkipWithError("the model stored other bytes than the baselines write");
        return;
    }
    stopwatch.record(state, figures);
}

// With the default settings: each rating is also queued for writing into the photo's file, and the queue is
// stored durably (its file and folder synced) before the call returns. The photos do not exist here, so the
// background write itself fails at once and never reports back (no event loop runs).
void BM_RateSelected(benchmark::State &state) { rateSelected(state, true, g_rate[int(state.range(0))]); }

// With writing ratings into files turned off: the edit, its undo snapshot and the save alone.
void BM_RateSelectedNoWriteBack(benchmark::State &state)
{
    rateSelected(state, false, g_rateSaveOnly[int(state.range(0))]);
}

// Rating a photo not rated before, as when going through a shoot: the edit also marks the asset as changed
// by hand, so its encoding grows and the payload is rebuilt around it instead of patched in place. Moving
// to the next photo is not timed.
void BM_RateNextPhoto(benchmark::State &state)
{
    const int count = int(state.range(0));
    QTemporaryDir dir;
    QSettings settings(dir.filePath(u"settings.ini"_s), QSettings::IniFormat);
    AppModel model(dir.filePath(u"support"_s), settings);
    model.open(largeProject(count));
    model.save(u"import"_s);
    std::size_t next = 0;
    Stopwatch stopwatch;
    for (auto _ : state) {
        model.select(model.project()->assets[next++ % std::size_t(count)].id, false);
        stopwatch.start();
        model.rateSelected(3);
        stopwatch.stop();
    }
    if (model.error())
        state.SkipWithError(model.error()->toStdString().c_str());
    stopwatch.record(state, g_next[count]);
}

BENCHMARK(BM_BareSQLiteWrite)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TunedSQLiteWrite)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareSQLiteResizedWrite)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TunedSQLiteResizedWrite)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullPayloadEncoding)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RateSelected)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RateSelectedNoWriteBack)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RateNextPhoto)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);

void printRow(const char *label, const Figures &figures, const Figures &rate)
{
    const double wall = median(figures.wall);
    const double cpu = median(figures.cpu);
    std::printf("  %-38s %8.3f ms wall  %8.3f ms CPU   rateSelected is %5.2fx wall, %5.2fx CPU\n", label, wall, cpu,
        wall > 0 ? median(rate.wall) / wall : 0.0, cpu > 0 ? median(rate.cpu) / cpu : 0.0);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\nrateSelected end to end against SQLite writes of the same payloads (target: at most 1.5x);\n"
                "medians of the repetitions\n");
    for (const auto &[count, rate] : g_rate) {
        std::printf(
            "%d assets: rateSelected %8.3f ms wall  %8.3f ms CPU\n", count, median(rate.wall), median(rate.cpu));
        if (g_bare.contains(count))
            printRow("bare write (WAL, synchronous FULL)", g_bare[count], rate);
        if (g_tuned.contains(count))
            printRow("bare write with the store's page cache", g_tuned[count], rate);
    }
    std::printf("\nThe same with writing ratings into files turned off (edit, undo snapshot and save only)\n");
    for (const auto &[count, rate] : g_rateSaveOnly) {
        std::printf(
            "%d assets: rateSelected %8.3f ms wall  %8.3f ms CPU\n", count, median(rate.wall), median(rate.cpu));
        if (g_bare.contains(count))
            printRow("bare write (WAL, synchronous FULL)", g_bare[count], rate);
        if (g_tuned.contains(count))
            printRow("bare write with the store's page cache", g_tuned[count], rate);
    }
    std::printf("\nRating the next photo, not rated before, against writes of payloads whose size changes\n");
    for (const auto &[count, next] : g_next) {
        std::printf(
            "%d assets: rateSelected %8.3f ms wall  %8.3f ms CPU\n", count, median(next.wall), median(next.cpu));
        if (g_bareResized.contains(count))
            printRow("bare write (WAL, synchronous FULL)", g_bareResized[count], next);
        if (g_tunedResized.contains(count))
            printRow("bare write with the store's page cache", g_tunedResized[count], next);
    }
    double load[3] = {};
    if (getloadavg(load, 3) == 3)
        std::printf("load average at the end: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    benchmark::Shutdown();
    return 0;
}
