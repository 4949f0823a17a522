// What the journals cost on a large selection: a same-volume move by the file organizer and a trash run of
// N small files, beside moving the same files one by one with a flush of the destination folder after each
// (the least a careful tool must do), in the same run, for N = 1,000 and 2,000. Each run's journal bytes are
// the bytes the process hands to write() during the run (wchar of /proc/self/io): the move writes nothing
// else; for the trash the system trash's own ".trashinfo" files are taken off. The data folder lives under
// the working folder (or TALVEX_BENCH_DIR) and holds the home trash too, so every move stays on one volume;
// it is deleted at the end.
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "FileOrganizer.h"
#include "FileSystem.h"
#include "TrashOrganizer.h"

using namespace Qt::Literals::StringLiterals;

namespace
{

using namespace Talvex;

constexpr int kCounts[] = { 1000, 2000 };
constexpr qint64 kFileBytes = 16 * 1024;

enum class Contender { Baseline, Move, Trash };

const char *contenderName(Contender contender)
{
    switch (contender) {
    case Contender::Baseline:
        return "rename+fsync";
    case Contender::Move:
        return "organizer-move";
    case Contender::Trash:
        return "trash";
    }
    return "";
}

QTemporaryDir &dataFolder()
{
    static std::unique_ptr<QTemporaryDir> folder = [] {
        const QByteArray base = qgetenv("TALVEX_BENCH_DIR");
        const QString parent = base.isEmpty() ? QDir::currentPath() : QString::fromLocal8Bit(base);
        auto made = std::make_unique<QTemporaryDir>(parent + u"/JournalBench-XXXXXX"_s);
        if (!made->isValid())
            qFatal("cannot create a data folder in %s", qPrintable(parent));
        // The home trash on the data folder's volume: trashing is then a rename, as in a photographer's
        // home folder.
        qputenv("XDG_DATA_HOME", made->filePath(u"data"_s).toLocal8Bit());
        QDir().mkpath(made->filePath(u"data"_s));
        return made;
    }();
    return *folder;
}

QString sourceFolder() { return dataFolder().filePath(u"src"_s); }
QString destinationFolder() { return dataFolder().filePath(u"dst"_s); }
QString logFolder() { return dataFolder().filePath(u"logs"_s); }
QString trashInfoFolder() { return dataFolder().filePath(u"data/Trash/info"_s); }

// N fresh source files, an empty destination, no journals, an empty trash, nothing dirty in the page cache.
QStringList resetFiles(int count)
{
    for (const QString &folder : { sourceFolder(), destinationFolder(), logFolder() })
        QDir(folder).removeRecursively();
    QDir(dataFolder().filePath(u"data/Trash"_s)).removeRecursively();
    QDir().mkpath(sourceFolder());
    QDir().mkpath(destinationFolder());
    QByteArray bytes(kFileBytes, Qt::Uninitialized);
    QStringList files;
    for (int i = 0; i < count; ++i) {
        for (qint64 b = 0; b < kFileBytes; ++b)
            bytes[b] = char((b * 131 + i * 7) ^ (b >> 5));
        files.append(sourceFolder() + u"/IMG_"_s + QString::number(i).rightJustified(5, u'0') + u".JPG"_s);
        QFile file(files.last());
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            qFatal("cannot write %s", qPrintable(files.last()));
    }
    ::sync();
    return files;
}

// Bytes this process has handed to write() so far.
qint64 bytesWritten()
{
    QFile io(u"/proc/self/io"_s);
    if (!io.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : io.readAll().split('\n'))
        if (line.startsWith("wchar:"))
            return line.mid(6).trimmed().toLongLong();
    return -1;
}

qint64 folderBytes(const QString &folder)
{
    qint64 total = 0;
    QDirIterator files(folder, QDir::Files | QDir::Hidden);
    while (files.hasNext())
        total += QFileInfo(files.next()).size();
    return total;
}

std::vector<Asset> assetsOf(const QStringList &files)
{
    std::vector<Asset> assets;
    for (const QString &path : files) {
        Asset asset;
        asset.path = path;
        asset.kind = MediaKind::Photo;
        assets.push_back(asset);
    }
    return assets;
}

// Runs one contender once over `files`; returns whether every file went where it should.
bool runOnce(Contender contender, const QStringList &files)
{
    switch (contender) {
    case Contender::Baseline:
        for (const QString &path : files) {
            FileSystem::exclusiveRename(path, destinationFolder() + u'/' + QFileInfo(path).fileName());
            FileSystem::syncDirectory(destinationFolder());
        }
        return true;
    case Contender::Move: {
        const OrganizerPlan plan
            = FileOrganizer::prepare(assetsOf(files), destinationFolder(), u"bench"_s, OrganizerRequest::Move, false);
        const OrganizerResult result = FileOrganizer::execute(plan, logFolder());
        return !result.error && result.completedCount() == qint64(files.size());
    }
    case Contender::Trash: {
        const TrashPlan plan = TrashOrganizer::prepare(assetsOf(files), u"bench"_s, false);
        const TrashResult result = TrashOrganizer::execute(plan, logFolder());
        return !result.error && result.completed().size() == std::size_t(files.size());
    }
    }
    return false;
}

std::map<std::string, double> g_journalBytes;

void measure(benchmark::State &state, Contender contender, int count)
{
    double journalBytes = 0;
    for (auto _ : state) {
        const QStringList files = resetFiles(count);
        const qint64 writtenBefore = bytesWritten();
        QElapsedTimer timer;
        timer.start();
        const bool done = runOnce(contender, files);
        const qint64 elapsed = timer.nsecsElapsed();
        if (!done) {
            state.SkipWithError("the run did not complete");
            break;
        }
        state.SetIterationTime(double(elapsed) / 1e9);
        qint64 written = bytesWritten() - writtenBefore;
        if (contender == Contender::Trash)
            written -= folderBytes(trashInfoFolder());
        journalBytes = double(written);
    }
    state.counters["journal_bytes"] = journalBytes;
    g_journalBytes[std::string(contenderName(contender)) + "/" + std::to_string(count)] = journalBytes;
}

// Prints, after the usual table, each median beside the baseline's median of this run, with its journal bytes.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    RatioReporter()
        : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_None)
    {
    }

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
        std::printf("\nMedian wall-clock time against moving the files one by one with a flush after each "
                    "(target <= 2.00), and journal bytes written\n");
        for (const int count : kCounts) {
            const auto key = [&](Contender contender) {
                return std::string(contenderName(contender)) + "/" + std::to_string(count);
            };
            const auto median = [&](Contender contender) {
                const auto found = m_medians.find(key(contender));
                return found == m_medians.end() ? 0.0 : found->second;
            };
            const double baseline = median(Contender::Baseline);
            if (baseline <= 0)
                continue;
            std::printf("N=%-5d rename+fsync %8.0f ms\n", count, baseline);
            for (const Contender contender : { Contender::Move, Contender::Trash }) {
                const double time = median(contender);
                if (time <= 0)
                    continue;
                const double bytes = g_journalBytes[key(contender)];
                std::printf("        %-14s %8.0f ms, ratio %.2f | journal %10.0f bytes, %6.0f bytes per file\n",
                    contenderName(contender), time, time / baseline, bytes, bytes / count);
            }
        }
    }

private:
    std::map<std::string, double> m_medians;
};

} // namespace

int main(int argc, char **argv)
{
    // The machine's flush latency drifts with whatever else writes to the disk: the repetitions of the baseline
    // and of the contenders are interleaved, so that each median sees the same conditions. A flag given on the
    // command line comes later and wins.
    std::vector<char *> arguments { argv[0], const_cast<char *>("--benchmark_enable_random_interleaving=true") };
    arguments.insert(arguments.end(), argv + 1, argv + argc);
    int count = int(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    dataFolder();
    const int repetitions = qEnvironmentVariableIsSet("TALVEX_BENCH_REPETITIONS")
        ? qEnvironmentVariableIntValue("TALVEX_BENCH_REPETITIONS")
        : 5;
    for (const int files : kCounts) {
        for (const Contender contender : { Contender::Baseline, Contender::Move, Contender::Trash }) {
            const std::string name = std::string(contenderName(contender)) + "/" + std::to_string(files);
            benchmark::RegisterBenchmark(
                name.c_str(), [contender, files](benchmark::State &state) { measure(state, contender, files); })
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
