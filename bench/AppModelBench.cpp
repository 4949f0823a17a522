// Rating one photo of a large open project, end to end on the main thread (edit, undo snapshot, save),
// beside a bare SQLite write of the same payload bytes in the same run.
#include <chrono>
#include <cstdio>
#include <map>

#include <QCoreApplication>
#include <QSettings>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "AppModel.h"
#include "JsonCodec.h"
#include "ProjectStore.h"

using namespace Qt::Literals::StringLiterals;
using namespace Talvex;

namespace
{

// Mean milliseconds per iteration of each benchmark, by asset count, for the closing table.
std::map<int, double> g_bare;
// Both maps are keyed by asset count; BM_RateSelected reads g_bare for its ratio counters, so the
// bare benchmark for the same count has to have run before it, which the registration order below
// provides.
std::map<int, double> g_rate;

// Builds `count` assets with eight metadata entries each, sizes differing by index, and capture
// times spread by index; for example i = 3661 gives minute 3661 / 60 % 60 = 1 and second 3661 % 60
// = 1, so "10:01:01". Needs count of at least 1 because the middle asset is indexed afterwards.
Project largeProject(int count)
{
    Project project;
    project.name = u"Bench"_s;
    project.roots = { u"/Volumes/Card/DCIM"_s };
    for (int i = 0; i < count; ++i) {
        Asset asset;
        // Zero-padded to five digits, so i = 42 gives IMG_00042.CR3.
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
    // The middle asset is selected (index 2500 of 5000) and is the one rateSelected rates.
    project.selectedID = project.assets[count / 2].id;
    return project;
}

// Divides only the time summed inside the loop by the iteration count, so setup outside the timed
// span is left out.
double millisecondsPerIteration(benchmark::State &state, std::chrono::steady_clock::duration total)
{
    return std::chrono::duration<double, std::milli>(total).count() / double(state.iterations());
}

void BM_BareSQLiteWrite(benchmark::State &state)
{
    const int count = int(state.range(0));
    QTemporaryDir dir;
    // Encoded once, outside the loop, so each iteration times the database write alone.
    const QByteArray payload = Json::compact(toJson(largeProject(count)));
    sqlite3 *db = nullptr;
    sqlite3_open(dir.filePath(u"bare.sqlite"_s).toUtf8().constData(), &db);
    sqlite3_exec(db,
        "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; CREATE TABLE project(id TEXT PRIMARY KEY, name TEXT, "
        "payload BLOB, updated REAL);",
        nullptr, nullptr, nullptr);
    std::chrono::steady_clock::duration total {};
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        // IMMEDIATE takes the write lock when the transaction begins rather than at the first
        // write.
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        sqlite3_stmt *statement = nullptr;
        // The first iteration inserts row 'P'; every later one conflicts on the id and only
        // replaces the payload, so the table keeps one row. Preparing and finalizing each time
        // puts that cost inside the timed span too.
        sqlite3_prepare_v2(db,
            "INSERT INTO project VALUES('P','Bench',?,1) ON CONFLICT(id) DO UPDATE SET payload=excluded.payload", -1,
            &statement, nullptr);
        // SQLITE_STATIC makes SQLite use the buffer without copying it; `payload` stays alive
        // until the function ends.
        sqlite3_bind_blob(statement, 1, payload.constData(), int(payload.size()), SQLITE_STATIC);
        sqlite3_step(statement);
        sqlite3_finalize(statement);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        total += std::chrono::steady_clock::now() - begin;
    }
    sqlite3_close(db);
    // Kept by count for BM_RateSelected's ratio and the closing table; the counter reports the
    // payload size in megabytes.
    g_bare[count] = millisecondsPerIteration(state, total);
    state.counters["payload_MB"] = double(payload.size()) / 1e6;
}

// What every save cost before unchanged assets kept their encoded bytes: the whole payload built anew.
void BM_FullPayloadEncoding(benchmark::State &state)
{
    const Project project = largeProject(int(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(Json::compact(toJson(project)));
}

// The project is opened and saved once under "import" before the loop, so the loop times only the
// rating call.
void BM_RateSelected(benchmark::State &state)
{
    const int count = int(state.range(0));
    QTemporaryDir dir;
    QSettings settings(dir.filePath(u"settings.ini"_s), QSettings::IniFormat);
    AppModel model(dir.filePath(u"support"_s), settings);
    model.open(largeProject(count));
    model.save(u"import"_s);
    qint64 rating = 1;
    std::chrono::steady_clock::duration total {};
    for (auto _ : state) {
        // Starting from 1, the rating goes 4, 5, 4, 5, so each call sets a value different from
        // the one before.
        rating = rating == 4 ? 5 : 4;
        const auto begin = std::chrono::steady_clock::now();
        model.rateSelected(rating);
        total += std::chrono::steady_clock::now() - begin;
    }
    // The model's error is checked once after all iterations, not per call.
    if (model.error())
        state.SkipWithError(model.error()->toStdString().c_str());
    g_rate[count] = millisecondsPerIteration(state, total);
    // Without a bare figure for this count, for example when a filter skipped that benchmark, no
    // ratio is reported.
    if (g_bare.contains(count)) {
        state.counters["bare_ms"] = g_bare[count];
        state.counters["ratio"] = g_rate[count] / g_bare[count];
    }
}

BENCHMARK(BM_BareSQLiteWrite)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullPayloadEncoding)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RateSelected)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    // The application object exists before any benchmark creates Qt objects.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\nrateSelected end to end against the bare write of the same payload (target: at most 1.5x)\n");
    // The map is ordered by count, so rows print 5000 before 20000; a missing bare figure prints
    // as 0 with ratio 0.
    for (const auto &[count, rate] : g_rate) {
        const double bare = g_bare.contains(count) ? g_bare[count] : 0;
        std::printf("%6d assets: rateSelected %8.2f ms   bare write %8.2f ms   ratio %.2fx\n", count, rate, bare,
            bare > 0 ? rate / bare : 0.0);
    }
    benchmark::Shutdown();
    return 0;
}
