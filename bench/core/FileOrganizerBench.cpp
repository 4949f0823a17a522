// Verified copy by the file organizer against the shell's tools, page cache warm, in the same run:
// `cp` followed by `sha256sum` of source and copy (what a careful user would do by hand), and plain `cp`.
// Two workloads: one 1 GiB file, and 200 files of 25 MB. The data lives in a temporary folder under the
// working folder (or TALVEX_BENCH_DIR) and is deleted at the end.
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "FileOrganizer.h"

using namespace Qt::Literals::StringLiterals;

namespace
{

using namespace Talvex;

// `files` files of `bytes` bytes each. `name` is both the data subfolder and the suffix of each
// benchmark name.
struct Workload {
    const char *name;
    int files;
    qint64 bytes;
};

// The first workload is 1 << 30 = 1,073,741,824 bytes in one file. The second is 200 × 25,000,000
// = 5,000,000,000 bytes.
constexpr Workload kWorkloads[] = {
    { "1GiB", 1, qint64(1) << 30 },
    { "200x25MB", 200, 25'000'000 },
};

// The QTemporaryDir owns the data folder and removes it when the static Dataset is destroyed at
// exit. sources[k] lists the files of kWorkloads[k] in order.
struct Dataset {
    std::unique_ptr<QTemporaryDir> folder;
    std::vector<QStringList> sources; // per workload
};

// Fills the file with a pseudo-random stream made from the seed by three shift-xor steps per
// 64-bit word, so files with different seeds hold different bytes. Any open or write failure ends
// the process.
void writeFile(const QString &path, qint64 bytes, quint64 seed)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        qFatal("cannot create %s", qPrintable(path));
    // 1 << 20 words of 8 bytes, so each full write is 8 MiB.
    std::vector<quint64> block(1 << 20);
    quint64 state = seed * 0x9E3779B97F4A7C15ULL + 1;
    for (qint64 written = 0; written < bytes;) {
        for (quint64 &word : block) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            word = state;
        }
        // Only the last chunk is short. For 25,000,000 bytes there are two full chunks of
        // 8,388,608 bytes, then 8,222,784; the 1 GiB file takes exactly 128 full chunks.
        const qint64 chunk = std::min<qint64>(bytes - written, qint64(block.size() * sizeof(quint64)));
        if (file.write(reinterpret_cast<const char *>(block.data()), chunk) != chunk)
            qFatal("cannot write %s", qPrintable(path));
        written += chunk;
    }
}

// Reads everything once so that every contender starts from a warm page cache.
void warm(const QStringList &files)
{
    std::vector<char> block(1 << 20);
    for (const QString &path : files) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            qFatal("cannot read %s", qPrintable(path));
        // Reads until read() returns 0 at end of file, or -1 on error.
        while (file.read(block.data(), qint64(block.size())) > 0) { }
    }
}

// The lambda runs on the first call only. It writes every workload's files once (about 6.07 GB),
// and all benchmarks then share them.
Dataset &dataset()
{
    static Dataset data = [] {
        Dataset made;
        const QByteArray base = qgetenv("TALVEX_BENCH_DIR");
        const QString parent = base.isEmpty() ? QDir::currentPath() : QString::fromLocal8Bit(base);
        // QTemporaryDir replaces the XXXXXX with random characters, so concurrent runs do not
        // collide.
        made.folder = std::make_unique<QTemporaryDir>(parent + u"/FileOrganizerBench-XXXXXX"_s);
        if (!made.folder->isValid())
            qFatal("cannot create a data folder in %s", qPrintable(parent));
        // The seed keeps counting across workloads, so all 201 files differ: seed 1 goes to the 1
        // GiB file and seeds 2 to 201 to the others.
        quint64 seed = 1;
        for (const Workload &workload : kWorkloads) {
            const QString folder = made.folder->filePath(QString::fromLatin1(workload.name));
            QDir().mkpath(folder + u"/src"_s);
            QStringList files;
            for (int i = 0; i < workload.files; ++i) {
                // For example, i = 7 gives src/clip-0007.mov.
                files.append(folder + u"/src/clip-"_s + QString::number(i).rightJustified(4, u'0') + u".mov"_s);
                writeFile(files.last(), workload.bytes, seed++);
            }
            made.sources.push_back(files);
        }
        ::sync();
        return made;
    }();
    return data;
}

QString destinationOf(std::size_t workload)
{
    // The destination dst sits beside src inside the workload's own folder.
    return dataset().folder->filePath(QString::fromLatin1(kWorkloads[workload].name) + u"/dst"_s);
}

// An empty destination, and no dirty pages left over from the previous round.
void resetDestination(std::size_t workload)
{
    QDir(destinationOf(workload)).removeRecursively();
    // The logs folder is shared by both workloads and used only by the organizer; clearing it
    // keeps one round's journals out of the next.
    QDir(dataset().folder->filePath(u"logs"_s)).removeRecursively();
    QDir().mkpath(destinationOf(workload));
    ::sync();
    // Warming happens after the sync, so every contender starts with the sources cached and
    // nothing left to flush.
    warm(dataset().sources[workload]);
}

// Standard output goes to the null device, since sha256sum prints a line per file. The call
// returns true only when the program finishes normally with exit code 0, and it waits with no
// timeout.
bool run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start(program, arguments);
    return process.waitForFinished(-1) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

enum class Contender { Organizer, CpSha256sum, Cp };

// Returns whether the contender finished. The organizer counts as finished only with no error and
// one completed entry per source file.
bool runOnce(Contender contender, std::size_t workload)
{
    const QStringList &sources = dataset().sources[workload];
    const QString destination = destinationOf(workload);
    switch (contender) {
    case Contender::Organizer: {
        std::vector<Asset> assets;
        for (const QString &path : sources) {
            Asset asset;
            asset.path = path;
            asset.kind = MediaKind::Video;
            assets.push_back(asset);
        }
        const OrganizerPlan plan
            = FileOrganizer::prepare(assets, destination, u"bench"_s, OrganizerRequest::Copy, false);
        const OrganizerResult result = FileOrganizer::execute(plan, dataset().folder->filePath(u"logs"_s));
        return !result.error && result.completedCount() == qint64(sources.size());
    }
    case Contender::CpSha256sum: {
        // A single cp call, with all the sources followed by the destination folder.
        if (!run(u"cp"_s, sources + QStringList { destination }))
            return false;
        // Sources first, then their copies, so sha256sum reads 2N files, for example 400 for
        // 200x25MB.
        QStringList both = sources;
        for (const QString &path : sources)
            both.append(destination + u'/' + QFileInfo(path).fileName());
        return run(u"sha256sum"_s, both);
    }
    case Contender::Cp:
        return run(u"cp"_s, sources + QStringList { destination });
    }
    return false;
}

// The reset sits outside the timer, so only runOnce is timed, and it is reported through
// SetIterationTime because the benchmarks use manual time. The first failure skips the benchmark
// and leaves the loop.
void measure(benchmark::State &state, Contender contender, std::size_t workload)
{
    for (auto _ : state) {
        resetDestination(workload);
        QElapsedTimer timer;
        timer.start();
        const bool done = runOnce(contender, workload);
        const qint64 elapsed = timer.nsecsElapsed();
        if (!done) {
            state.SkipWithError("the copy did not complete");
            break;
        }
        state.SetIterationTime(double(elapsed) / 1e9);
    }
    // For example, 200x25MB with one iteration gives 5,000,000,000 bytes, so the table can show
    // throughput.
    state.SetBytesProcessed(state.iterations() * kWorkloads[workload].files * kWorkloads[workload].bytes);
}

// These names, joined with "/" and the workload name, become the benchmark names, and
// RatioReporter looks its medians up by those same keys.
const char *contenderName(Contender contender)
{
    switch (contender) {
    case Contender::Organizer:
        return "organizer";
    case Contender::CpSha256sum:
        return "cp+sha256sum";
    case Contender::Cp:
        return "cp";
    }
    return "";
}

// Prints, after the usual table, each organizer median beside the two baselines' medians of this run.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    // Colours are kept only when standard output is a terminal, so redirected output stays plain
    // text.
    RatioReporter()
        : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_None)
    {
    }

    // Keeps the median aggregate of each benchmark that ran without error, keyed by function_name,
    // for example "organizer/1GiB", then prints the table as usual.
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs)
            if (run.aggregate_name == "median" && !run.error_occurred)
                m_medians[run.run_name.function_name] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf(
            "\nMedian wall-clock time, ratio of the organizer to each baseline (target <= 0.70 of cp+sha256sum)\n");
        for (const Workload &workload : kWorkloads) {
            // 0 marks a missing median, and the check below turns that into skipping the workload.
            const auto median = [&](Contender contender) {
                const auto found = m_medians.find(std::string(contenderName(contender)) + "/" + workload.name);
                return found == m_medians.end() ? 0.0 : found->second;
            };
            const double organizer = median(Contender::Organizer);
            const double careful = median(Contender::CpSha256sum);
            const double plain = median(Contender::Cp);
            // A workload is printed only when all three medians exist. For example, organizer 700
            // ms against cp+sha256sum 1000 ms prints a ratio of 0.70.
            if (organizer <= 0 || careful <= 0 || plain <= 0)
                continue;
            std::printf("%-9s organizer %8.0f ms | cp+sha256sum %8.0f ms, ratio %.2f | cp %8.0f ms, ratio %.2f\n",
                workload.name, organizer, careful, organizer / careful, plain, organizer / plain);
        }
    }

private:
    std::map<std::string, double> m_medians;
};

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    // 5 repetitions by default. A set TALVEX_BENCH_REPETITIONS overrides it, and a value that is
    // not a number reads as 0.
    const int repetitions = qEnvironmentVariableIsSet("TALVEX_BENCH_REPETITIONS")
        ? qEnvironmentVariableIntValue("TALVEX_BENCH_REPETITIONS")
        : 5;
    for (std::size_t workload = 0; workload < std::size(kWorkloads); ++workload) {
        for (const Contender contender : { Contender::Organizer, Contender::CpSha256sum, Contender::Cp }) {
            const std::string name = std::string(contenderName(contender)) + "/" + kWorkloads[workload].name;
            // One timed copy per repetition; only the aggregates are reported, and RatioReporter
            // reads their medians.
            benchmark::RegisterBenchmark(
                name.c_str(), [contender, workload](benchmark::State &state) { measure(state, contender, workload); })
                ->UseManualTime()
                ->Iterations(1)
                ->Repetitions(repetitions)
                ->ReportAggregatesOnly(true)
                ->Unit(benchmark::kMillisecond);
        }
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
