// The workbench panels under load: scrolling the filmstrip at 2,000 and 20,000 assets, a jump to the end of
// 20,000 until the visible thumbnails show (beside decoding that many bare), a rating change at 20,000 (rows
// repainted), note typing at 20,000 (main-thread time per keystroke beside the store's save alone) and the
// confirmation sheet with 10,000 items (beside one with 10). Photos are one small JPEG hard-linked under many
// names in a temporary folder.
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QListView>
#include <QPainter>
#include <QScrollBar>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "AppModel.h"
#include "foundation/ImageLoader.h"
#include "foundation/PlanConfirmation.h"
#include "foundation/Thumbnails.h"
#include "naming/NamingView.h"
#include "workbench/AnnotationEditors.h"
#include "workbench/Filmstrip.h"
#include "workbench/InspectorView.h"
#include "workbench/WorkbenchView.h"

using namespace Qt::Literals::StringLiterals;

namespace
{

using namespace Talvex;

// A temporary folder with N hard links to one 1200 × 800 JPEG, an INI settings file, and a model with a
// project of those photos opened and stored.
struct Fixture {
    QTemporaryDir dir;
    std::unique_ptr<QSettings> settings;
    std::unique_ptr<AppModel> model;
    std::vector<Asset> assets;

    explicit Fixture(int count)
    {
        QImage image(1200, 800, QImage::Format_RGB32);
        image.fill(QColor(90, 140, 200));
        QPainter painter(&image);
        painter.fillRect(QRect(100, 100, 400, 300), QColor(200, 120, 60));
        painter.end();
        const QString original = dir.filePath(u"original.jpg"_s);
        image.save(original, "JPEG", 85);
        QDir().mkpath(dir.filePath(u"photos"_s));
        for (int i = 0; i < count; ++i) {
            const QString name = dir.filePath(u"photos/IMG_%1.jpg"_s.arg(i, 5, 10, QChar(u'0')));
            if (::link(QFile::encodeName(original).constData(), QFile::encodeName(name).constData()) != 0)
                QFile::copy(original, name);
            Asset asset;
            asset.path = name;
            asset.size = 300'000;
            asset.metadata.insert(u"camera"_s, u"Canon EOS R5"_s);
            asset.metadata.insert(u"dimensions"_s, u"1200x800"_s);
            assets.push_back(asset);
        }
        settings = std::make_unique<QSettings>(dir.filePath(u"settings.ini"_s), QSettings::IniFormat);
        model = std::make_unique<AppModel>(dir.filePath(u"support"_s), *settings);
        Project project;
        project.name = u"bench"_s;
        project.assets = assets;
        project.selectedID = assets.front().id;
        model->open(project);
        model->save(u"import"_s);
    }
};

struct StripHost {
    QWidget window;
    ThumbnailStore thumbnails;
    Filmstrip *strip = nullptr;

    explicit StripHost(AppModel &model)
    {
        auto *layout = new QVBoxLayout(&window);
        strip = new Filmstrip(model, thumbnails);
        layout->addWidget(strip);
        window.resize(1180, 200);
        window.show();
        if (!QTest::qWaitForWindowExposed(&window))
            std::fprintf(stderr, "window not exposed\n");
        QApplication::processEvents();
    }
    // The rows in view, from the cells under the viewport's left and right edges.
    std::pair<int, int> visibleRange() const
    {
        const QListView *view = strip->strip();
        const int middle = view->viewport()->height() / 2;
        const QModelIndex first = view->indexAt(QPoint(1, middle));
        QModelIndex last = view->indexAt(QPoint(view->viewport()->width() - 2, middle));
        if (!last.isValid())
            last = view->model()->index(view->model()->rowCount() - 1, 0);
        return { first.isValid() ? first.row() : 0, last.row() };
    }
    bool visibleThumbnailsShown() const
    {
        const auto [first, last] = visibleRange();
        for (int row = first; row <= last; ++row) {
            const Asset &asset = strip->listModel()->assets()[static_cast<std::size_t>(row)];
            if (strip->thumbnails().state(asset.id)->image().isNull())
                return false;
        }
        return true;
    }
    int visibleRows() const
    {
        const auto [first, last] = visibleRange();
        return last - first + 1;
    }
};

// One frame of scrolling: move by a cell and repaint the strip's viewport.
void BM_StripScrollFrame(benchmark::State &state)
{
    Fixture fixture(static_cast<int>(state.range(0)));
    StripHost host(*fixture.model);
    QScrollBar *bar = host.strip->strip()->horizontalScrollBar();
    int step = 0;
    for (auto _ : state) {
        bar->setValue((step++ * 123) % std::max(1, bar->maximum()));
        host.strip->strip()->viewport()->repaint();
    }
}
BENCHMARK(BM_StripScrollFrame)->Arg(2000)->Arg(20000)->Unit(benchmark::kMicrosecond)->Iterations(200);

// A jump to the end of 20,000 assets until every visible cell shows its thumbnail.
void BM_JumpToEndUntilThumbnailsShow(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        ImageLoader::Internal::clearCaches();
        auto fixture = std::make_unique<Fixture>(20000);
        auto host = std::make_unique<StripHost>(*fixture->model);
        QScrollBar *bar = host->strip->strip()->horizontalScrollBar();
        // The thumbnails of the first cells, requested when the strip was shown, are in before the jump.
        while (!host->visibleThumbnailsShown())
            QTest::qWait(1);
        state.ResumeTiming();
        bar->setValue(bar->maximum());
        host->strip->strip()->viewport()->repaint();
        while (!host->visibleThumbnailsShown())
            QTest::qWait(1);
        state.PauseTiming();
        state.counters["visible"] = host->visibleRows();
        // Taking the 20,000 files and the model down is not part of the figure.
        host.reset();
        fixture.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_JumpToEndUntilThumbnailsShow)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The same number of thumbnails decoded bare, one after another, with a scaled QImageReader.
void BM_DecodeVisibleCountBare(benchmark::State &state)
{
    Fixture fixture(10);
    for (auto _ : state) {
        for (const Asset &asset : fixture.assets) {
            QImageReader reader(asset.path);
            reader.setScaledSize(QSize(300, 200));
            benchmark::DoNotOptimize(reader.read());
        }
    }
    state.counters["decoded"] = static_cast<double>(fixture.assets.size());
}
BENCHMARK(BM_DecodeVisibleCountBare)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// A star on the current asset of 20,000 with the filmstrip shown: the rows updated, and the time.
void BM_RatingChangeWithStrip(benchmark::State &state)
{
    Fixture fixture(20000);
    StripHost host(*fixture.model);
    qint64 stars = 0;
    for (auto _ : state) {
        const qint64 before = host.strip->listModel()->rowUpdates();
        const qint64 resets = host.strip->listModel()->resets();
        fixture.model->rateSelected(++stars % 5 + 1);
        QApplication::processEvents();
        state.counters["rows updated"] = static_cast<double>(host.strip->listModel()->rowUpdates() - before);
        state.counters["resets"] = static_cast<double>(host.strip->listModel()->resets() - resets);
    }
}
BENCHMARK(BM_RatingChangeWithStrip)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// One keystroke into the note of the current asset of 20,000, with the inspector and the strip shown.
void BM_NoteKeystroke(benchmark::State &state)
{
    Fixture fixture(20000);
    QWidget window;
    auto *layout = new QHBoxLayout(&window);
    ThumbnailStore thumbnails;
    layout->addWidget(new Filmstrip(*fixture.model, thumbnails), 1);
    auto *inspector = new InspectorView(*fixture.model);
    inspector->setFixedWidth(280);
    layout->addWidget(inspector);
    window.resize(1180, 760);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window))
        std::fprintf(stderr, "window not exposed\n");
    inspector->noteEditor()->setFocus();
    QApplication::processEvents();
    int key = 0;
    for (auto _ : state) {
        QTest::keyClick(inspector->noteEditor(), static_cast<char>('a' + key++ % 26));
        QApplication::processEvents();
    }
}
BENCHMARK(BM_NoteKeystroke)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

// The store's save of the same project alone, with the same audit event.
void BM_StoreSaveAlone(benchmark::State &state)
{
    Fixture fixture(20000);
    int key = 0;
    for (auto _ : state) {
        fixture.model->editProject(
            [&](Project &project) { project.assets.front().annotation.note += QChar(u'a' + key++ % 26); });
        fixture.model->save(u"human_annotation"_s);
    }
}
BENCHMARK(BM_StoreSaveAlone)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

OrganizerPlan planOf(int items)
{
    OrganizerPlan plan;
    plan.request = OrganizerRequest::Copy;
    plan.selectedCount = items;
    plan.destination = u"/目标"_s;
    for (int i = 0; i < items; ++i) {
        OrganizerItem item;
        item.source = u"/照片/IMG_%1.jpg"_s.arg(i);
        item.target = u"/目标/IMG_%1.jpg"_s.arg(i);
        plan.items.push_back(item);
    }
    return plan;
}

// The sheet built, shown and painted once.
void BM_SheetOpening(benchmark::State &state)
{
    QTemporaryDir dir;
    QSettings settings(dir.filePath(u"settings.ini"_s), QSettings::IniFormat);
    AppModel model(dir.filePath(u"support"_s), settings);
    const OrganizerPlan plan = planOf(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        OrganizerConfirmation sheet(plan, model, {}, {});
        sheet.show();
        sheet.repaint();
        QApplication::processEvents();
    }
}
BENCHMARK(BM_SheetOpening)->Arg(10)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// Prints each figure beside its baseline once every benchmark has run.
class PairReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs)
            m_times[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        const auto pair = [this](const char *what, const std::string &measure, const std::string &baseline) {
            if (!m_times.count(measure) || !m_times.count(baseline))
                return;
            std::printf("%-58s %10.3f  beside %10.3f  (%.2f x)\n", what, m_times[measure], m_times[baseline],
                m_times[measure] / m_times[baseline]);
        };
        std::printf("\nFigures beside their baselines (same run):\n");
        pair("scroll frame 20,000 vs 2,000 assets (us)", "BM_StripScrollFrame/20000/iterations:200",
            "BM_StripScrollFrame/2000/iterations:200");
        pair("jump to end until thumbnails show vs bare decodes (ms)",
            "BM_JumpToEndUntilThumbnailsShow/iterations:3/real_time",
            "BM_DecodeVisibleCountBare/iterations:10/real_time");
        pair("note keystroke at 20,000 vs store save alone (ms)", "BM_NoteKeystroke/iterations:20/real_time",
            "BM_StoreSaveAlone/iterations:20/real_time");
        pair("sheet with 10,000 items vs 10 items (ms)", "BM_SheetOpening/10000/iterations:10/real_time",
            "BM_SheetOpening/10/iterations:10/real_time");
        std::fflush(stdout);
    }

private:
    std::map<std::string, double> m_times;
};

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    PairReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
