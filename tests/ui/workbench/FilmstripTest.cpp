// The filmstrip driven as a user drives it: clicks with modifiers, stacks, context menu and thumbnails.
#include "workbench/Filmstrip.h"

#include <cstdlib>

#include "workbench/PanelTestSupport.h"

namespace Talvex
{
namespace
{

TEST_F(PanelTest, FilmstripClicksSelectWithTheEventsModifiers)
{
    const std::vector<Asset> assets = openPhotos(6);
    StripWindow strip(model());
    ASSERT_EQ(strip.strip->listModel()->rowCount(), 6);

    strip.click(2);
    EXPECT_EQ(selection(), QSet<QString>({ assets[2].id }));
    EXPECT_EQ(current(), assets[2].id);
    EXPECT_FALSE(strip.strip->marksShown());

    strip.click(4, Qt::ControlModifier);
    EXPECT_EQ(selection(), QSet<QString>({ assets[2].id, assets[4].id }));
    EXPECT_EQ(current(), assets[4].id);
    EXPECT_TRUE(strip.strip->marksShown()) << "two selected show every cell's mark";

    // The anchor is the last plain or Ctrl click: 4; Shift from there to 1 replaces the selection.
    strip.click(1, Qt::ShiftModifier);
    EXPECT_EQ(selection(), QSet<QString>({ assets[1].id, assets[2].id, assets[3].id, assets[4].id }));
    EXPECT_EQ(current(), assets[1].id);

    // Ctrl+Shift adds a range to the selection.
    strip.click(0, Qt::ControlModifier);
    strip.click(5, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(selection().size(), 6);

    // "多选" on: a plain click toggles.
    QTest::mouseClick(strip.strip->multipleSelectionBox(), Qt::LeftButton, Qt::NoModifier,
        QPoint(8, strip.strip->multipleSelectionBox()->height() / 2));
    ASSERT_TRUE(strip.strip->multipleSelection());
    strip.click(3);
    EXPECT_FALSE(selection().contains(assets[3].id));
    EXPECT_EQ(current(), assets[3].id);
    EXPECT_EQ(strip.strip->headerTexts().filter(u"已选"_s), QStringList { u"已选 5 件"_s });

    strip.strip->multipleSelectionBox()->setChecked(false);
    strip.click(3);
    EXPECT_EQ(selection(), QSet<QString>({ assets[3].id }));
}

TEST_F(PanelTest, AClickInTheStripTakesTheFocusFromATextField)
{
    openPhotos(3);
    StripWindow strip(model());
    strip.window.activateWindow();
    strip.field->setFocus();
    QApplication::processEvents();
    ASSERT_TRUE(strip.field->hasFocus());
    strip.click(1);
    EXPECT_FALSE(strip.field->hasFocus());
}

TEST_F(PanelTest, HeaderCountsAndButtons)
{
    const std::vector<Asset> assets = openPhotos(4);
    StripWindow strip(model());
    EXPECT_EQ(strip.strip->headerTexts(),
        QStringList(
            { u"胶片 · 4 件"_s, u"已选 0 件"_s, u"多选"_s, u"全选"_s, u"取消选择"_s, WorkbenchText::kFilmstripHint }));
    EXPECT_FALSE(strip.strip->clearSelectionButton()->isEnabled());
    QTest::mouseClick(strip.strip->selectAllButton(), Qt::LeftButton);
    EXPECT_EQ(selection().size(), 4);
    EXPECT_TRUE(strip.strip->clearSelectionButton()->isEnabled());
    model().setBusy(true);
    EXPECT_FALSE(strip.strip->selectAllButton()->isEnabled());
    model().setBusy(false);
    QTest::mouseClick(strip.strip->clearSelectionButton(), Qt::LeftButton);
    EXPECT_TRUE(selection().isEmpty());
    EXPECT_EQ(current(), assets[0].id) << "the current asset stays";

    model().setMinimumRating(5);
    QApplication::processEvents();
    EXPECT_EQ(strip.strip->headerTexts().first(), u"胶片 · 0 件"_s);
    EXPECT_FALSE(strip.strip->selectAllButton()->isEnabled());
    EXPECT_EQ(strip.strip->listModel()->rowCount(), 0);
}

TEST_F(PanelTest, ContextMenuCountsTheContextSelectionAndRefusesMovesOfLightroomWork)
{
    struct Case {
        bool lightroom;
        bool moveEnabled;
    };
    for (const Case c : { Case { false, true }, Case { true, false } }) {
        SCOPED_TRACE(c.lightroom);
        const std::vector<Asset> assets = openPhotos(6, c.lightroom);
        StripWindow strip(model());
        model().setSelectedIDs({ assets[0].id, assets[1].id, assets[2].id, assets[3].id, assets[4].id });
        const auto texts = [](QMenu *menu) {
            QMap<QString, bool> enabled;
            for (QAction *action : menu->actions())
                if (!action->isSeparator())
                    enabled.insert(action->text(), action->isEnabled());
            return enabled;
        };
        std::unique_ptr<QMenu> onSelected(strip.strip->contextMenu(assets[1].id));
        const QMap<QString, bool> selected = texts(onSelected.get());
        EXPECT_TRUE(selected.contains(u"5 件素材"_s));
        EXPECT_TRUE(selected.value(u"复制到指定文件夹…"_s));
        EXPECT_EQ(selected.value(u"移动到指定文件夹…"_s), c.moveEnabled);
        EXPECT_EQ(selected.value(u"移动到废纸篓…"_s), c.moveEnabled);
        std::unique_ptr<QMenu> onOther(strip.strip->contextMenu(assets[5].id));
        EXPECT_TRUE(texts(onOther.get()).contains(u"1 件素材"_s));

        model().setBusy(true);
        std::unique_ptr<QMenu> busy(strip.strip->contextMenu(assets[1].id));
        EXPECT_FALSE(texts(busy.get()).value(u"复制到指定文件夹…"_s));
        model().setBusy(false);
        strip.strip->setPreparingOperation(true);
        std::unique_ptr<QMenu> preparing(strip.strip->contextMenu(assets[1].id));
        EXPECT_FALSE(texts(preparing.get()).value(u"复制到指定文件夹…"_s));
        EXPECT_TRUE(strip.strip->headerTexts().contains(WorkbenchText::kPreparing));
    }
}

TEST_F(PanelTest, SimilarStacksSortByCoverNumberAndCountOnlyVisibleMembers)
{
    std::vector<Asset> assets;
    for (const QString &name :
        { u"IMG_10.jpg"_s, u"IMG_11.jpg"_s, u"IMG_2.jpg"_s, u"IMG_3.jpg"_s, u"Z_a.jpg"_s, u"Z_b.jpg"_s, u"Z_c.jpg"_s })
        assets.push_back(makeAsset(u"/photos/"_s + name));
    const auto group = [&](const QString &id, std::initializer_list<int> rows) {
        PhotoGroup made;
        made.id = id;
        made.kind = PhotoGroupKind::Similar;
        made.assetIDs = ids(assets, rows);
        return made;
    };
    const std::vector<PhotoGroup> groups { group(u"g10"_s, { 0, 1 }), group(u"g2"_s, { 2, 3 }),
        group(u"third"_s, { 4, 5, 6 }) };

    std::vector<SimilarStack> stacks = collapsedSimilarGroups(assets, groups);
    ASSERT_EQ(stacks.size(), 3u);
    EXPECT_EQ(stacks[0].cover.filename(), u"IMG_2.jpg"_s);
    EXPECT_EQ(stacks[1].cover.filename(), u"IMG_10.jpg"_s);

    // Only the third member of a group is visible: one stack, that member as cover, count 1.
    const std::vector<Asset> visible { assets[6] };
    stacks = collapsedSimilarGroups(visible, groups);
    ASSERT_EQ(stacks.size(), 1u);
    EXPECT_EQ(stacks[0].cover.id, assets[6].id);
    EXPECT_EQ(stacks[0].visibleCount, 1);

    // Equal cover paths keep the project's group order.
    PhotoGroup first = group(u"first"_s, { 0 });
    PhotoGroup second = group(u"second"_s, { 0 });
    stacks = collapsedSimilarGroups(assets, { first, second });
    ASSERT_EQ(stacks.size(), 2u);
    EXPECT_EQ(stacks[0].group.id, u"first"_s);
}

TEST_F(PanelTest, StackModeShowsTheStacksAndAClickOpensTheGroup)
{
    std::vector<Asset> assets = openPhotos(4);
    PhotoGroup similar;
    similar.id = u"similar-1"_s;
    similar.kind = PhotoGroupKind::Similar;
    similar.assetIDs = ids(assets, { 2, 3 });
    model().editProject([&](Project &project) { project.photoGroups = std::vector<PhotoGroup> { similar }; });
    ScreeningHints hints;
    for (const Asset &asset : assets)
        hints.insert(asset.id, PhotoScreening::Hint {});
    model().setScreeningHints(hints);
    model().setScreeningDuplicateIDs({ assets[2].id, assets[3].id });
    model().setScreeningProjectID(model().project()->id);
    StripWindow strip(model());
    model().setScreeningFilter(WorkbenchText::kDuplicates);
    QApplication::processEvents();
    ASSERT_TRUE(strip.strip->listModel()->stackMode());
    EXPECT_EQ(strip.strip->headerTexts(), QStringList({ u"相似照片 · 1 组"_s, u"点击展开同场景照片"_s }));
    EXPECT_EQ(
        strip.strip->listModel()->index(0).data(Qt::AccessibleTextRole).toString(), u"相似组，2 张：IMG_0002.jpg"_s);

    strip.click(0);
    EXPECT_EQ(model().activeGroupID(), similar.id);
    QApplication::processEvents();
    EXPECT_FALSE(strip.strip->listModel()->stackMode());
    EXPECT_EQ(strip.strip->listModel()->rowCount(), 2);
    EXPECT_TRUE(strip.strip->headerTexts().contains(u"返回重复组"_s));
}

TEST_F(PanelTest, ARatingChangeUpdatesOneRowAndTheStripFollowsTheCurrentAsset)
{
    const std::vector<Asset> assets = openPhotos(300);
    StripWindow strip(model());
    FilmstripModel *rows = strip.strip->listModel();
    const qint64 resets = rows->resets();
    model().rateSelected(4);
    QApplication::processEvents();
    EXPECT_EQ(rows->resets(), resets);
    EXPECT_EQ(rows->rowUpdates(), 1);

    // Sorted by rating, a star moves the asset: the list is taken again.
    model().setSort(ModelText::kSortRating);
    QApplication::processEvents();
    model().select(assets[7].id, false);
    model().rateSelected(5);
    QApplication::processEvents();
    EXPECT_EQ(rows->assets().front().id, assets[7].id);
    model().setSort(ModelText::kSortFileName);
    QApplication::processEvents();
    // A file moved away from the project drops out although no filter changed.
    model().editProject([](Project &project) { project.assets[3].trashedAt = now(); });
    QApplication::processEvents();
    EXPECT_EQ(rows->rowCount(), 299);
    EXPECT_EQ(rows->rowOf(assets[3].id), -1);

    QScrollBar *bar = strip.strip->strip()->horizontalScrollBar();
    model().select(assets[0].id, false);
    // The strip glides there; on a busy machine the glide takes longer than its quarter of a second.
    EXPECT_TRUE(QTest::qWaitFor([&] { return bar->value() == 0; }, 10000)) << bar->value();
    model().select(assets[250].id, false);
    const auto offCentre = [&] {
        const QRect cell = strip.strip->cellRect(rows->rowOf(assets[250].id));
        return std::abs(cell.center().x() - strip.strip->strip()->viewport()->width() / 2);
    };
    EXPECT_TRUE(QTest::qWaitFor([&] { return offCentre() <= Filmstrip::kAssetCell.width(); }, 10000)) << offCentre();
    EXPECT_GT(bar->value(), 0);
}

// The strip's width changes after the current asset changed (the viewer above it takes another height as a video
// and its storyboard appear, the window is resized): while the strip glides to the asset, or once it is there. It
// ends centred on the current asset all the same. Once the user has scrolled the strip, a later change of its width
// leaves it where the user put it.
TEST_F(PanelTest, TheStripEndsCentredOnTheCurrentAssetWhenItsWidthChangesAfterTheSelection)
{
    const std::vector<Asset> assets = openPhotos(120);
    StripWindow strip(model());
    FilmstripModel *rows = strip.strip->listModel();
    QListView *view = strip.strip->strip();
    QScrollBar *bar = view->horizontalScrollBar();
    const auto offCentre
        = [&](int row) { return view->visualRect(rows->index(row)).center().x() - view->viewport()->width() / 2; };
    struct Case {
        int row;
        int width;
        bool whileGliding;
    };
    const Case cases[] = { { 60, 700, true }, { 90, 1500, true }, { 30, 900, false }, { 75, 1300, false } };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "row " << c.row << ", width " << c.width
                                        << (c.whileGliding ? ", while gliding" : ", once there"));
        const int row = rows->rowOf(assets[std::size_t(c.row)].id);
        model().select(assets[std::size_t(c.row)].id, false);
        QApplication::processEvents();
        if (!c.whileGliding) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return std::abs(offCentre(row)) <= 1; }, 10000)) << offCentre(row);
        }
        const int before = view->viewport()->width();
        strip.window.resize(c.width, strip.window.height());
        ASSERT_TRUE(QTest::qWaitFor([&] { return view->viewport()->width() != before; }, 10000));
        EXPECT_TRUE(QTest::qWaitFor([&] { return std::abs(offCentre(row)) <= 1; }, 10000)) << offCentre(row);
    }

    // Scrolled by the user, the strip stays where the user put it.
    bar->triggerAction(QAbstractSlider::SliderPageStepAdd);
    const int current = rows->rowOf(assets[75].id);
    const int left = view->visualRect(rows->index(current)).center().x();
    strip.window.resize(1000, strip.window.height());
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->viewport()->width() < 1200; }, 10000));
    QTest::qWait(500);
    EXPECT_EQ(view->visualRect(rows->index(current)).center().x(), left);
}

// Files that give no picture (an audio file, a PDF, camera RAW files without image data) beside a photo that
// decodes: each cell asks once, a RAW's three attempts run once and it settles on the retry symbol, and from then
// on repainting the strip starts nothing and changes nothing. A click on the retry symbol, or the strip shown
// again, asks once more.
TEST_F(PanelTest, ThumbnailsSettleOnceAndRepaintingTheStripStartsNothing)
{
    std::vector<Asset> assets { makeAsset(writeJpeg(u"IMG_0001.jpg"_s)) };
    for (const QString &file : Talvex::Test::Fixtures::writeFilesWithoutPictures(root()))
        assets.push_back(makeAsset(file, detectMediaKind(file).value_or(MediaKind::Photo)));
    ASSERT_GE(assets.size(), 4U);
    openProject(assets);
    ImageLoader::Internal::clearCaches();
    ImageLoader::Internal::resetCounters();
    StripWindow strip(model());
    ThumbnailStore &store = strip.thumbnails;
    const auto settled = [&] { return Talvex::Test::thumbnailsSettled(store, assets); };
    // Every attempt at a RAW file without pictures asks ExifTool for its two previews, a third of a second of one
    // core each (and killed after 8 s at worst): a round of three attempts takes seconds of processor time, which
    // a loaded two-core machine stretches many times.
    constexpr int kRoundBound = 120000;
    ASSERT_TRUE(QTest::qWaitFor(settled, kRoundBound));
    std::vector<Asset> undecodable;
    for (const Asset &asset : assets) {
        SCOPED_TRACE(asset.filename().toStdString());
        const ThumbnailState *state = store.state(asset.id);
        EXPECT_EQ(state->generation(), 1U) << "asked once";
        if (asset.kind != MediaKind::Photo)
            EXPECT_FALSE(state->failed() || !state->image().isNull()) << "its symbol, nothing fetched";
        else if (state->failed())
            undecodable.push_back(asset);
    }
    ASSERT_EQ(undecodable.size(), std::size_t(std::count_if(assets.begin(), assets.end(), [](const Asset &asset) {
        return asset.kind == MediaKind::Photo;
    })) - 1);
    const auto decodes = [] { return ImageLoader::Internal::counters(ImageLoader::Kind::Thumbnail).decodes; };
    const qint64 settledDecodes = 1 + ThumbnailState::kAttempts * qint64(undecodable.size());
    EXPECT_EQ(decodes(), settledDecodes);

    // Settled: fifty repaints, and the time of a whole retry round after them, start and change nothing.
    int changes = 0;
    QObject::connect(&store, &ThumbnailStore::changed, &store, [&] { ++changes; });
    QWidget *viewport = strip.strip->strip()->viewport();
    Talvex::Test::EventCounter paints(viewport, QEvent::Paint);
    for (int i = 0; i < 50; ++i)
        viewport->repaint();
    QTest::qWait(4 * ThumbnailState::kRetryPauseMilliseconds);
    EXPECT_EQ(decodes(), settledDecodes);
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(paints.count, 50);
    for (const Asset &asset : assets)
        EXPECT_EQ(store.state(asset.id)->generation(), 1U) << asset.filename().toStdString();

    // The user retries one failed cell, which says how: one more round for it alone, which fails again.
    const Asset &retried = undecodable.front();
    const int row = strip.strip->listModel()->rowOf(retried.id);
    const QPoint symbol = strip.strip->cellRect(row).topLeft() + QPoint(50, 40);
    QHelpEvent help(QEvent::ToolTip, symbol, viewport->mapToGlobal(symbol));
    QApplication::sendEvent(viewport, &help);
    EXPECT_EQ(QToolTip::text(), QString::fromUtf16(kThumbnailRetryHelp));
    QTest::mouseClick(viewport, Qt::LeftButton, {}, symbol);
    EXPECT_EQ(store.state(retried.id)->generation(), 2U);
    ASSERT_TRUE(QTest::qWaitFor(settled, kRoundBound));
    EXPECT_TRUE(store.state(retried.id)->failed());
    EXPECT_EQ(decodes(), settledDecodes + ThumbnailState::kAttempts);

    // Hidden and shown again, each failure is tried once more; the loaded photo is not fetched again.
    strip.strip->hide();
    strip.strip->show();
    QApplication::processEvents();
    ASSERT_TRUE(QTest::qWaitFor(settled, kRoundBound));
    EXPECT_EQ(decodes(), settledDecodes + ThumbnailState::kAttempts * (1 + qint64(undecodable.size())));
    EXPECT_FALSE(store.state(assets.front().id)->image().isNull());
    EXPECT_EQ(store.state(assets.front().id)->generation(), 1U);
}

// A fresh card of camera JPEGs: while no thumbnail can decode, every cell in view shows the thumbnail its camera
// stored, before and after a jump to the end of the strip; once decodes run, each is replaced by its decoded
// thumbnail, every cell having asked once.
TEST_F(PanelTest, StripShowsTheCamerasThumbnailsWhileTheDecodesWait)
{
    QImage photo(1200, 800, QImage::Format_RGB32);
    photo.fill(QColor(60, 120, 180));
    const QString original = path(u"original.jpg"_s);
    ASSERT_TRUE(
        Talvex::Test::Fixtures::writeCameraJpeg(original, photo, Talvex::Test::Fixtures::cameraThumbnail(photo)));
    std::vector<Asset> assets;
    for (int i = 0; i < 60; ++i) {
        const QString name = path(u"IMG_%1.JPG"_s.arg(i, 4, 10, QChar(u'0')));
        ASSERT_EQ(::link(QFile::encodeName(original).constData(), QFile::encodeName(name).constData()), 0);
        assets.push_back(makeAsset(name));
    }
    openProject(assets);
    ImageLoader::Internal::clearCaches();
    ImageLoader::Internal::resetCounters();
    QSemaphore &gate = ImageLoader::Internal::gate(ImageLoader::Kind::Thumbnail);
    gate.acquire(2);
    StripWindow strip(model());
    ThumbnailStore &store = strip.thumbnails;
    QListView *view = strip.strip->strip();
    const auto inView = [&] {
        std::vector<Asset> shown;
        for (int row = 0; row < strip.strip->listModel()->rowCount(); ++row)
            if (strip.strip->cellRect(row).intersects(view->viewport()->rect()))
                shown.push_back(strip.strip->listModel()->assets()[std::size_t(row)]);
        return shown;
    };
    const auto allShowAPicture = [&] {
        const std::vector<Asset> shown = inView();
        return !shown.empty() && std::all_of(shown.begin(), shown.end(), [&](const Asset &asset) {
            return !store.state(asset.id)->image().isNull();
        });
    };
    const bool early = QTest::qWaitFor(allShowAPicture, 10000);
    view->horizontalScrollBar()->setValue(view->horizontalScrollBar()->maximum());
    const bool afterJump = QTest::qWaitFor(allShowAPicture, 10000);
    const std::vector<Asset> atEnd = inView();
    const qint64 decodedMeanwhile = ImageLoader::Internal::counters(ImageLoader::Kind::Thumbnail).decodes;
    gate.release(2);
    EXPECT_TRUE(early);
    EXPECT_TRUE(afterJump);
    EXPECT_EQ(decodedMeanwhile, 0);
    EXPECT_GE(atEnd.size(), 5U);
    EXPECT_EQ(atEnd.back().id, assets.back().id);
    for (const Asset &asset : atEnd) {
        EXPECT_EQ(store.state(asset.id)->phase(), ThumbnailState::Phase::Loading);
        EXPECT_EQ(store.state(asset.id)->image().size(), QSize(160, 107));
    }

    const auto allDecoded = [&] {
        return std::all_of(atEnd.begin(), atEnd.end(),
            [&](const Asset &asset) { return store.state(asset.id)->phase() == ThumbnailState::Phase::Loaded; });
    };
    ASSERT_TRUE(QTest::qWaitFor(allDecoded, 60000));
    for (const Asset &asset : atEnd) {
        EXPECT_EQ(store.state(asset.id)->image().size(), QSize(300, 200));
        EXPECT_EQ(store.state(asset.id)->generation(), 1U);
    }
    ImageLoader::Internal::pool(ImageLoader::Kind::Thumbnail).waitForDone();
    ImageLoader::Internal::embeddedPool().waitForDone();
}

TEST_F(PanelTest, TrashFromTheContextMenuTakesTheContextSelection)
{
    const std::vector<Asset> assets = openPhotos(6);
    StripWindow strip(model());
    const auto trashFrom = [&](const QString &id) {
        std::unique_ptr<QMenu> menu(strip.strip->contextMenu(id));
        for (QAction *action : menu->actions())
            if (action->text() == u"移动到废纸篓…"_s)
                action->trigger();
        EXPECT_TRUE(QTest::qWaitFor([&] { return !model().busy() && model().pendingTrash().has_value(); }, 5000));
    };
    model().setSelectedIDs({ assets[0].id, assets[1].id, assets[2].id, assets[3].id, assets[4].id });
    trashFrom(assets[1].id);
    ASSERT_TRUE(model().pendingTrash());
    EXPECT_EQ(model().pendingTrash()->items.size(), 5u);
    EXPECT_EQ(selection().size(), 5) << "the selection is unchanged";
    model().setPendingTrash(std::nullopt);

    trashFrom(assets[5].id);
    ASSERT_TRUE(model().pendingTrash());
    EXPECT_EQ(model().pendingTrash()->items.size(), 1u);
    EXPECT_EQ(selection(), QSet<QString>({ assets[5].id }));
    EXPECT_EQ(current(), assets[5].id);
}

TEST_F(PanelTest, BackToStacksClosesTheOpenGroup)
{
    std::vector<Asset> assets = openPhotos(4);
    PhotoGroup similar;
    similar.id = u"similar-1"_s;
    similar.kind = PhotoGroupKind::Similar;
    similar.assetIDs = ids(assets, { 1, 2 });
    model().editProject([&](Project &project) { project.photoGroups = std::vector<PhotoGroup> { similar }; });
    ScreeningHints hints;
    for (const Asset &asset : assets)
        hints.insert(asset.id, PhotoScreening::Hint {});
    model().setScreeningHints(hints);
    model().setScreeningDuplicateIDs({ assets[1].id, assets[2].id });
    model().setScreeningProjectID(model().project()->id);
    model().setScreeningFilter(WorkbenchText::kDuplicates);
    model().setActiveGroupID(similar.id);
    StripWindow strip(model());
    ASSERT_FALSE(strip.strip->listModel()->stackMode());
    QTest::mouseClick(strip.strip->backToStacksButton(), Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_FALSE(model().activeGroupID());
    EXPECT_TRUE(strip.strip->listModel()->stackMode());
}

} // namespace
} // namespace Talvex
