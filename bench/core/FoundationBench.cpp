// Content hashing and project saving, each beside the baseline it is judged against:
// SafeDelivery::hash against `sha256sum` and QCryptographicHash on the same file, and a project save
// against a bare SQLite insert of the same payload bytes with the same durability. Times are wall-clock, so
// the child process of the sha256sum baseline is counted in full.
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "JsonCodec.h"
#include "Naming.h"
#include "ProjectStore.h"

using namespace Qt::Literals::StringLiterals;
using namespace Talvex;

namespace
{

// 256 MiB, that is 268,435,456 bytes.
constexpr qint64 kFileSize = 256ll * 1024 * 1024;

const QString &scratchFolder()
{
    // Large data goes where TALVEX_BENCH_DIR says, else into the current folder (not /tmp, often small).
    static const QByteArray base = qgetenv("TALVEX_BENCH_DIR");
    static QTemporaryDir dir(
        (base.isEmpty() ? QDir::currentPath() : QString::fromLocal8Bit(base)) + u"/FoundationBench-XXXXXX"_s);
    // Built once, so every benchmark uses the same scratch folder, which is removed when the
    // static QTemporaryDir is destroyed at exit.
    static const QString path = dir.path();
    return path;
}

const QString &bigFile()
{
    // Written on the first call only: one 1 MiB block with a fixed byte pattern, written 256 times
    // to reach kFileSize.
    static const QString path = [] {
        const QString file = scratchFolder() + u"/big.bin"_s;
        QFile out(file);
        out.open(QIODevice::WriteOnly);
        QByteArray block(1024 * 1024, Qt::Uninitialized);
        for (qsizetype i = 0; i < block.size(); ++i)
            block[i] = char(i * 7919);
        for (qint64 written = 0; written < kFileSize; written += block.size())
            out.write(block);
        return file;
    }();
    return path;
}

void HashSafeDelivery(benchmark::State &state)
{
    const QString file = bigFile();
    for (auto _ : state)
        benchmark::DoNotOptimize(SafeDelivery::hash(file));
    // Bytes per iteration times iterations, so the table shows throughput in the same units for
    // all three hashers.
    state.SetBytesProcessed(state.iterations() * kFileSize);
}

void HashBaselineSha256sum(benchmark::State &state)
{
    const QString file = bigFile();
    for (auto _ : state) {
        QProcess process;
        process.start(u"/usr/bin/sha256sum"_s, { file });
        // Waits with no timeout, so each iteration includes the child's start, its full read of
        // the file and its exit.
        process.waitForFinished(-1);
        benchmark::DoNotOptimize(process.readAllStandardOutput());
    }
    state.SetBytesProcessed(state.iterations() * kFileSize);
}

void HashBaselineQCryptographicHash(benchmark::State &state)
{
    const QString file = bigFile();
    for (auto _ : state) {
        QFile in(file);
        in.open(QIODevice::ReadOnly);
        QCryptographicHash hash(QCryptographicHash::Sha256);
        // The overload that takes a device reads the open file to its end.
        hash.addData(&in);
        benchmark::DoNotOptimize(hash.result());
    }
    state.SetBytesProcessed(state.iterations() * kFileSize);
}

// Every asset gets the same metadata and a zero-padded path, for example DSC00042.ARW for i = 42.
Project largeProject(int assets)
{
    Project project { .name = u"基准"_s };
    for (int i = 0; i < assets; ++i) {
        Asset asset { .path = u"/Volumes/Card/DCIM/100MSDCF/DSC%1.ARW"_s.arg(i, 5, 10, QChar(u'0')),
            .size = 25'000'000 };
        asset.metadata = { { u"camera"_s, u"ILCE-7M4"_s }, { u"captureDate"_s, u"2024:05:01 10:20:30"_s },
            { u"dimensions"_s, u"7008x4672"_s }, { u"iso"_s, u"400"_s } };
        project.assets.push_back(asset);
    }
    return project;
}

void SaveProject(benchmark::State &state)
{
    // One store file is reused across all iterations and both Args.
    ProjectStore store(scratchFolder() + u"/store.sqlite"_s);
    const Project project = largeProject(int(state.range(0)));
    for (auto _ : state)
        store.save(project, u"human_annotation"_s);
}

void SaveBaselineBareInsert(benchmark::State &state)
{
    sqlite3 *db = nullptr;
    sqlite3_open((scratchFolder() + u"/bare.sqlite"_s).toUtf8().constData(), &db);
    // Write-ahead log with synchronous FULL, so the baseline has the same durability the save is
    // judged against.
    sqlite3_exec(db,
        "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; CREATE TABLE IF NOT EXISTS t(id TEXT PRIMARY KEY,"
        " payload BLOB)",
        nullptr, nullptr, nullptr);
    // The payload is encoded once, outside the timing: this is the database's share alone.
    const QByteArray payload = Json::compact(toJson(largeProject(int(state.range(0)))));
    // Each iteration is one transaction that replaces the single row 'x'. SQLITE_TRANSIENT has
    // SQLite take its own copy of the payload bytes.
    for (auto _ : state) {
        sqlite3_stmt *statement = nullptr;
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO t VALUES('x', ?)", -1, &statement, nullptr);
        sqlite3_bind_blob(statement, 1, payload.constData(), int(payload.size()), SQLITE_TRANSIENT);
        sqlite3_step(statement);
        sqlite3_finalize(statement);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    sqlite3_close(db);
}

} // namespace

// Each hash benchmark runs for at least 2 seconds, which gives several passes over the 256 MiB
// file.
BENCHMARK(HashSafeDelivery)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(HashBaselineSha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(HashBaselineQCryptographicHash)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
// Both save benchmarks use 1000 and 5000 assets, so each store result has a bare-insert result of
// the same size.
BENCHMARK(SaveProject)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SaveBaselineBareInsert)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
