// The naming page at 20,000 assets in scope. One scene-text keystroke costs the store's save, the engine's
// preview and the page's own work (snapshot, filter, item model reset, list layout of the rows in view and
// their repaint); each part is measured alone in the same run, so the page's own share is the keystroke minus
// the other two. Select-all and the "missing only" switch are timed to the repainted list; scrolling the grid
// counts the thumbnails asked for, which must be the painted cards only.
#include <algorithm>
#include <memory>
#include <vector>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "AppModel.h"
#include "NamingSelection.h"
#include "naming/NamingView.h"

using namespace Qt::Literals::StringLiterals;

namespace
{

using namespace Talvex;

constexpr int kAssets = 20000;

// 20,000 hard links to one small JPEG, every fourth without a capture date, all kept, in one stored project.
struct Fixture {
    QTemporaryDir dir;
    std::unique_ptr<QSettings> settings;
    std::unique_ptr<AppModel> model;

    Fixture()
    {
        QImage image(600, 400, QImage::Format_RGB32);
        image.fill(QColor(90, 140, 200));
        const QString original = dir.filePath(u"original.jpg"_s);
        image.save(original, "JPEG", 85);
        QDir().mkpath(dir.filePath(u"photos"_s));
        std::vector<Asset> assets;
        for (int i = 0; i < kAssets; ++i) {
            const QString name = dir.filePath(u"photos/IMG_%1.jpg"_s.arg(i, 5, 10, QChar(u'0')));
            if (::link(QFile::encodeName(original).constData(), QFile::encodeName(name).constData()) != 0)
                QFile::copy(original, name);
            Asset asset;
            asset.path = name;
            asset.size = 100'000;
            if (i % 4 != 0)
                asset.metadata.insert(u"captureDate"_s,
                    u"2024:03:15 10:%1:%2"_s.arg(i / 60 % 60, 2, 10, QChar(u'0')).arg(i % 60, 2, 10, QChar(u'0')));
            asset.annotation.status = ReviewStatus::Keep;
            assets.push_back(asset);
        }
        settings = std::make_unique<QSettings>(dir.filePath(u"settings.ini"_s), QSettings::IniFormat);
        model = std::make_unique<AppModel>(dir.filePath(u"support"_s), *settings);
        Project project;
        project.name = u"bench"_s;
        project.assets = assets;
        project.template_.custom = u"场景"_s;
        model->open(project);
        model->save(u"import"_s);
    }
};

Fixture &fixture()
{
    static Fixture shared;
    return shared;
}

std::unique_ptr<NamingView> shownPage(const QString &layout)
{
    fixture().model->preferences().setValue(NamingView::kLayoutKey, layout);
    auto page = std::make_unique<NamingView>(*fixture().model);
    page->resize(1180, 760);
    page->show();
    QApplication::processEvents();
    return page;
}

void BM_SceneKeystrokeToRepaint(benchmark::State &state)
{
    auto page = shownPage(u"list"_s);
    QLineEdit *scene = page->sceneField();
    int n = 0;
    for (auto _ : state) {
        QTest::sendKeyEvent(QTest::Click, scene, Qt::Key_unknown, QString(QChar(u'a' + n++ % 26)), Qt::NoModifier);
        page->previewList()->viewport()->repaint();
    }
}
BENCHMARK(BM_SceneKeystrokeToRepaint)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void BM_StoreSaveAlone(benchmark::State &state)
{
    for (auto _ : state)
        fixture().model->save(u"naming_template"_s);
}
BENCHMARK(BM_StoreSaveAlone)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// A save that really stores a changed rule, as every keystroke does (the line above stores an unchanged
// project): once with a scene text that grows by a letter, as typing does, so the stored payload changes its
// length, and once with a text of the same length.
void BM_TemplateSaveAlone(benchmark::State &state)
{
    const bool growing = state.range(0) != 0;
    QString text = fixture().model->project()->template_.custom;
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const QChar letter(u'a' + n++ % 26);
        if (growing)
            text += letter;
        else
            text = u"场景"_s + letter;
        fixture().model->editProject([&text](Project &project) { project.template_.custom = text; });
        state.ResumeTiming();
        fixture().model->save(u"naming_template"_s);
    }
}
BENCHMARK(BM_TemplateSaveAlone)
    ->ArgName("growing")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->UseRealTime();

// The model's preview of a rule edit: the scope's path order and the per-file work are kept from the last one.
void BM_EnginePreviewAlone(benchmark::State &state)
{
    fixture().model->namingRows();
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const QString text = u"场景"_s + QChar(u'a' + n++ % 26);
        fixture().model->editProject([&text](Project &project) { project.template_.custom = text; });
        state.ResumeTiming();
        benchmark::DoNotOptimize(fixture().model->namingRows());
    }
}
BENCHMARK(BM_EnginePreviewAlone)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// Baseline: the preview as it was made before anything was kept, in the same run: every asset copied, filtered,
// sorted by path, then previewed afresh.
void BM_EnginePreviewBaselineUnkept(benchmark::State &state)
{
    AppModel &model = *fixture().model;
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const QString text = u"场景"_s + QChar(u'a' + n++ % 26);
        model.editProject([&text](Project &project) { project.template_.custom = text; });
        state.ResumeTiming();
        const NamingSelectionFilter filter { model.namingAll(), model.namingRating(), model.namingColor(),
            model.namingStatus() };
        std::vector<Asset> scope = filter.apply(model.assets());
        std::stable_sort(scope.begin(), scope.end(),
            [](const Asset &a, const Asset &b) { return Text::localizedStandardCompare(a.path, b.path) < 0; });
        benchmark::DoNotOptimize(NamingEngine::preview(scope, model.project()->template_, model.project()->name));
    }
}
BENCHMARK(BM_EnginePreviewBaselineUnkept)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// The first preview after the files changed (every path renamed back and forth): the path order and the
// per-file work are made again.
void BM_EnginePreviewAfterRenames(benchmark::State &state)
{
    AppModel &model = *fixture().model;
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const QString suffix = (n++ % 2) ? u".jpg"_s : u".JPG"_s;
        model.editProject([&suffix](Project &project) {
            for (Asset &asset : project.assets)
                asset.path = asset.path.chopped(4) + suffix;
        });
        state.ResumeTiming();
        benchmark::DoNotOptimize(model.namingRows());
    }
}
BENCHMARK(BM_EnginePreviewAfterRenames)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();

// The page's share without the save: the same edit published without storing it, snapshot to repaint.
void BM_PageWorkPerEdit(benchmark::State &state)
{
    auto page = shownPage(u"list"_s);
    int n = 0;
    for (auto _ : state) {
        const QString text = u"场景"_s + QChar(u'a' + n++ % 26);
        fixture().model->editProject([&text](Project &project) { project.template_.custom = text; });
        page->previewList()->viewport()->repaint();
    }
}
BENCHMARK(BM_PageWorkPerEdit)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// The page's own share measured per iteration: the edit to the repainted list, minus one preview of the same
// template timed right after it in the same iteration.
void BM_PageOwnWorkPerEdit(benchmark::State &state)
{
    auto page = shownPage(u"list"_s);
    int n = 0;
    for (auto _ : state) {
        const QString text = u"场景"_s + QChar(u'a' + n++ % 26);
        QElapsedTimer timer;
        timer.start();
        fixture().model->editProject([&text](Project &project) { project.template_.custom = text; });
        page->previewList()->viewport()->repaint();
        const qint64 whole = timer.nsecsElapsed();
        timer.restart();
        benchmark::DoNotOptimize(fixture().model->namingRows());
        const qint64 preview = timer.nsecsElapsed();
        state.SetIterationTime(double(std::max<qint64>(0, whole - preview)) / 1e9);
    }
}
BENCHMARK(BM_PageOwnWorkPerEdit)->Unit(benchmark::kMillisecond)->Iterations(10)->UseManualTime();

// The publishing of the same edit with no page listening: subtracted from the line above with the engine's
// preview, it leaves the page's own share.
void BM_PublishEditAlone(benchmark::State &state)
{
    int n = 0;
    for (auto _ : state) {
        const QString text = u"场景"_s + QChar(u'a' + n++ % 26);
        fixture().model->editProject([&text](Project &project) { project.template_.custom = text; });
    }
}
BENCHMARK(BM_PublishEditAlone)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void BM_SelectAllToRepaint(benchmark::State &state)
{
    auto page = shownPage(u"list"_s);
    for (auto _ : state) {
        page->selectAllBox()->click();
        page->previewList()->viewport()->repaint();
    }
}
BENCHMARK(BM_SelectAllToRepaint)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

void BM_MissingOnlyToRepaint(benchmark::State &state)
{
    auto page = shownPage(u"list"_s);
    for (auto _ : state) {
        page->missingOnlyBox()->click();
        page->previewList()->viewport()->repaint();
    }
}
BENCHMARK(BM_MissingOnlyToRepaint)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

void BM_GridScrollPage(benchmark::State &state)
{
    auto page = shownPage(u"grid"_s);
    QListView *grid = page->previewGrid();
    QScrollBar *bar = grid->verticalScrollBar();
    const qint64 before = page->thumbnailRequests();
    qint64 frames = 0;
    for (auto _ : state) {
        bar->setValue(bar->value() + grid->viewport()->height());
        grid->viewport()->repaint();
        ++frames;
    }
    state.counters["thumbnail_requests_per_frame"] = double(page->thumbnailRequests() - before) / double(frames);
    state.counters["cards"] = double(kAssets);
}
BENCHMARK(BM_GridScrollPage)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
