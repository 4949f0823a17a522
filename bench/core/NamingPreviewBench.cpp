// How long the naming preview takes for a shoot of 1,000, 5,000 and 20,000 assets under the default rule.
// It is recomputed while the user types, so 5,000 assets must fit in one frame (16 ms). Beside each figure
// runs a baseline over the same assets that only copies each asset into its row, the floor of any preview, and
// the preview of a rule edit with the work that does not depend on the rule kept from the preview before.
#include <vector>

#include <benchmark/benchmark.h>

#include "Naming.h"

using namespace Qt::Literals::StringLiterals;

namespace
{

std::vector<Talvex::Asset> shoot(qint64 count)
{
    std::vector<Talvex::Asset> assets;
    assets.reserve(size_t(count));
    for (qint64 i = 0; i < count; ++i) {
        Talvex::Asset asset;
        // Every fifth frame is a RAW+JPEG pair, every tenth a video clip, as in a mixed shoot.
        const qint64 frame = i % 5 == 1 ? i - 1 : i;
        const QString extension = i % 10 == 9 ? u"MOV"_s : (i % 5 == 1 ? u"CR3"_s : u"JPG"_s);
        asset.path = u"/media/card/DCIM/%1CANON/IMG_%2.%3"_s.arg(100 + frame / 9999)
                         .arg(frame % 9999, 4, 10, QChar(u'0'))
                         .arg(extension);
        asset.kind = extension == u"MOV"_s ? Talvex::MediaKind::Video : Talvex::MediaKind::Photo;
        asset.metadata.insert(u"captureDate"_s,
            u"2024:03:15 10:%1:%2"_s.arg(i / 60 % 60, 2, 10, QChar(u'0')).arg(i % 60, 2, 10, QChar(u'0')));
        asset.metadata.insert(u"camera"_s, u"Canon EOS R5"_s);
        asset.annotation.status = Talvex::ReviewStatus::Keep;
        assets.push_back(std::move(asset));
    }
    return assets;
}

void BM_NamingPreview(benchmark::State &state)
{
    const std::vector<Talvex::Asset> assets = shoot(state.range(0));
    const Talvex::NamingTemplate rule;
    for (auto _ : state)
        benchmark::DoNotOptimize(Talvex::NamingEngine::preview(assets, rule, u"春季婚礼"_s));
    state.SetComplexityN(state.range(0));
}

// A rule edit with the work that does not depend on the rule kept from the preview before it.
void BM_NamingPreviewKept(benchmark::State &state)
{
    const std::vector<Talvex::Asset> assets = shoot(state.range(0));
    std::vector<const Talvex::Asset *> pointers;
    for (const Talvex::Asset &asset : assets)
        pointers.push_back(&asset);
    Talvex::NamingTemplate rule;
    Talvex::NamingEngine::PreviewCache cache;
    Talvex::NamingEngine::preview(pointers, rule, u"春季婚礼"_s, cache);
    int n = 0;
    for (auto _ : state) {
        rule.custom = QString(QChar(u'a' + n++ % 26));
        benchmark::DoNotOptimize(Talvex::NamingEngine::preview(pointers, rule, u"春季婚礼"_s, cache));
    }
    state.SetComplexityN(state.range(0));
}

void BM_RowCopyBaseline(benchmark::State &state)
{
    const std::vector<Talvex::Asset> assets = shoot(state.range(0));
    for (auto _ : state) {
        std::vector<Talvex::NamingRow> rows;
        rows.reserve(assets.size());
        for (const Talvex::Asset &asset : assets) {
            Talvex::NamingRow row;
            row.assetID = asset.id;
            row.oldPath = asset.path;
            row.newName = asset.filename();
            row.rating = asset.annotation.rating;
            row.color = Talvex::rawValue(asset.annotation.color);
            row.status = Talvex::rawValue(asset.annotation.status);
            row.segments = asset.segments;
            rows.push_back(std::move(row));
        }
        benchmark::DoNotOptimize(rows);
    }
    state.SetComplexityN(state.range(0));
}

} // namespace

// Three project sizes, nine repetitions of each, and how the time grows with the size.
void sizes(benchmark::internal::Benchmark *bench)
{
    bench->Arg(1000)
        ->Arg(5000)
        ->Arg(20000)
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(9)
        ->ReportAggregatesOnly(true)
        ->Complexity(benchmark::oN);
}

// The same, with the slowest repetition beside the mean.
void sizesWithSlowest(benchmark::internal::Benchmark *bench)
{
    sizes(bench);
    bench->ComputeStatistics("max", [](const std::vector<double> &v) { return *std::max_element(v.begin(), v.end()); });
}

BENCHMARK(BM_NamingPreview)->Apply(sizesWithSlowest);
BENCHMARK(BM_NamingPreviewKept)->Apply(sizesWithSlowest);
BENCHMARK(BM_RowCopyBaseline)->Apply(sizes);

BENCHMARK_MAIN();
