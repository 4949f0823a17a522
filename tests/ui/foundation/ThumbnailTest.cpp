#include <map>
#include <vector>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QImage>
#include <QPointer>
#include <QSemaphore>
#include <QTest>
#include <QThreadPool>

#include "MediaFixtures.h"
#include "TestSupport.h"
#include "foundation/ImageLoader.h"
#include "foundation/Theme.h"
#include "foundation/Thumbnails.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{
namespace
{

namespace Fixtures = Test::Fixtures;

QImage flat(int width, int height, QRgb color)
{
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(color);
    return image;
}

/// A loader the test answers by hand: every call is kept until the test completes it.
struct ManualLoader {
    struct Call {
        QString path;
        ImageLoader::Done done;
    };
    std::vector<Call> calls;

    ThumbnailState::Loader loader()
    {
        return [this](const QString &path, MediaKind, QObject *, ImageLoader::Done done) {
            calls.push_back({ path, std::move(done) });
        };
    }
    int count(const QString &path) const
    {
        return int(std::count_if(calls.cbegin(), calls.cend(), [&](const Call &call) { return call.path == path; }));
    }
};

class ThumbnailTest : public Test::TempDirTest
{
protected:
    void SetUp() override { ImageLoader::Internal::clearCaches(); }
    void TearDown() override
    {
        ImageLoader::Internal::pool(ImageLoader::Kind::Thumbnail).waitForDone();
        ImageLoader::Internal::embeddedPool().waitForDone();
        VideoFrames::pool().waitForDone();
        QCoreApplication::processEvents();
    }
    QString save(const QString &relative, const QImage &image)
    {
        const QString file = path(relative);
        EXPECT_TRUE(image.save(file)) << file.toStdString();
        return file;
    }
};

TEST_F(ThumbnailTest, NewerRequestMakesEveryOlderResultStale)
{
    ThumbnailState state;
    ManualLoader manual;
    state.start(u"/a.jpg"_s, MediaKind::Photo, false, manual.loader());
    state.start(u"/b.jpg"_s, MediaKind::Photo, false, manual.loader());
    ASSERT_EQ(manual.calls.size(), 2u);
    EXPECT_TRUE(state.loading());
    manual.calls[1].done(flat(30, 20, qRgb(0, 0, 255)));
    EXPECT_EQ(state.image().size(), QSize(30, 20));
    EXPECT_FALSE(state.loading());

    // The first request's late image and late failure both leave the state alone, and it is not retried.
    manual.calls[0].done(flat(10, 10, qRgb(255, 0, 0)));
    EXPECT_EQ(state.image().size(), QSize(30, 20));
    state.start(u"/c.jpg"_s, MediaKind::Photo, false, manual.loader());
    state.start(u"/d.jpg"_s, MediaKind::Photo, false, manual.loader());
    manual.calls[2].done(QImage());
    QTest::qWait(400);
    EXPECT_EQ(manual.count(u"/c.jpg"_s), 1);
    EXPECT_FALSE(state.failed());
    EXPECT_TRUE(state.loading());
    EXPECT_EQ(state.sourcePath(), u"/d.jpg"_s);
}

TEST_F(ThumbnailTest, UnforcedStartForTheSamePathChangesNothingAndForcedLoadsAgain)
{
    ThumbnailState state;
    ManualLoader manual;
    int changes = 0;
    QObject::connect(&state, &ThumbnailState::changed, &state, [&] { ++changes; });
    state.start(u"/a.jpg"_s, MediaKind::Photo, false, manual.loader());
    state.start(u"/a.jpg"_s, MediaKind::Photo, false, manual.loader());
    EXPECT_EQ(manual.calls.size(), 1u);
    manual.calls[0].done(flat(8, 8, qRgb(1, 2, 3)));
    const int before = changes;
    state.start(u"/a.jpg"_s, MediaKind::Photo, false, manual.loader());
    EXPECT_EQ(manual.calls.size(), 1u);
    EXPECT_EQ(changes, before);
    EXPECT_FALSE(state.image().isNull());

    const quint64 generation = state.generation();
    state.start(u"/a.jpg"_s, MediaKind::Photo, true, manual.loader());
    EXPECT_EQ(manual.calls.size(), 2u);
    EXPECT_TRUE(state.image().isNull());
    EXPECT_TRUE(state.loading());
    EXPECT_EQ(state.generation(), generation + 1);
}

TEST_F(ThumbnailTest, ThreeFailedAttemptsWithGrowingPausesEndInFailure)
{
    ThumbnailState state;
    int attempts = 0;
    QElapsedTimer timer;
    std::vector<qint64> startedAt;
    const ThumbnailState::Loader failing = [&](const QString &, MediaKind, QObject *context, ImageLoader::Done done) {
        ++attempts;
        startedAt.push_back(timer.elapsed());
        QMetaObject::invokeMethod(
            context, [done] { done(QImage()); }, Qt::QueuedConnection);
    };
    timer.start();
    state.start(u"/gone.jpg"_s, MediaKind::Photo, false, failing);
    ASSERT_TRUE(QTest::qWaitFor([&] { return state.failed(); }, 5000));
    EXPECT_EQ(attempts, 3);
    EXPECT_FALSE(state.loading());
    ASSERT_EQ(startedAt.size(), 3u);
    EXPECT_GE(startedAt[1] - startedAt[0], 240);
    EXPECT_GE(startedAt[2] - startedAt[1], 490);
    EXPECT_GE(timer.elapsed(), 740);

    // An unforced start after a failure tries again.
    state.start(u"/gone.jpg"_s, MediaKind::Photo, false, failing);
    EXPECT_EQ(attempts, 4);
    EXPECT_FALSE(state.failed());
}

TEST_F(ThumbnailTest, AudioAndDocumentsNeverLoad)
{
    for (const MediaKind kind : { MediaKind::Audio, MediaKind::Document }) {
        ThumbnailState state;
        ManualLoader manual;
        bool everLoading = false;
        QObject::connect(&state, &ThumbnailState::changed, &state, [&] { everLoading |= state.loading(); });
        state.start(u"/song.mp3"_s, kind, false, manual.loader());
        EXPECT_TRUE(manual.calls.empty());
        EXPECT_FALSE(everLoading);
        EXPECT_FALSE(state.loading());
        EXPECT_FALSE(state.failed());
    }
}

// A cell painted again and again asks once per showing: a failure stays failed and a symbol stays quiet until
// the cell is hidden and shown again or its file changes.
TEST_F(ThumbnailTest, ShowingAsksOncePerShowingAndPath)
{
    ThumbnailState state;
    ManualLoader manual;
    int changes = 0;
    QObject::connect(&state, &ThumbnailState::changed, &state, [&] { ++changes; });
    state.show(u"/raw.nef"_s, MediaKind::Photo, manual.loader());
    state.show(u"/raw.nef"_s, MediaKind::Photo, manual.loader());
    ASSERT_EQ(manual.calls.size(), 1U);
    for (std::size_t attempt = 0; attempt < std::size_t(ThumbnailState::kAttempts); ++attempt) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return manual.calls.size() > attempt; }, 2000));
        manual.calls[attempt].done(QImage());
    }
    ASSERT_TRUE(state.failed());
    EXPECT_EQ(state.phase(), ThumbnailState::Phase::Failed);
    const int failedAt = changes;
    state.show(u"/raw.nef"_s, MediaKind::Photo, manual.loader());
    QTest::qWait(50);
    EXPECT_EQ(manual.count(u"/raw.nef"_s), ThumbnailState::kAttempts);
    EXPECT_EQ(changes, failedAt);

    // Shown again: one more round. A new path starts at once.
    state.hide();
    state.show(u"/raw.nef"_s, MediaKind::Photo, manual.loader());
    EXPECT_EQ(manual.count(u"/raw.nef"_s), ThumbnailState::kAttempts + 1);
    state.show(u"/moved.nef"_s, MediaKind::Photo, manual.loader());
    EXPECT_EQ(manual.count(u"/moved.nef"_s), 1);

    // A song's symbol: its starts, asked or not, change nothing a cell shows.
    ThumbnailState song;
    int songChanges = 0;
    QObject::connect(&song, &ThumbnailState::changed, &song, [&] { ++songChanges; });
    for (int i = 0; i < 3; ++i) {
        song.start(u"/song.mp3"_s, MediaKind::Audio, false, manual.loader());
        song.show(u"/song.mp3"_s, MediaKind::Audio, manual.loader());
    }
    EXPECT_EQ(songChanges, 0);
    EXPECT_EQ(song.phase(), ThumbnailState::Phase::Idle);
    EXPECT_EQ(manual.count(u"/song.mp3"_s), 0);
}

TEST_F(ThumbnailTest, CellShowsTheRetrySymbolAfterFailuresAndAClickLoadsAgain)
{
    ThumbnailStore store;
    const Asset missing { .id = u"m"_s, .path = path(u"offline.jpg"_s), .kind = MediaKind::Photo };
    AssetThumbnail cell(missing, &store);
    cell.resize(120, 90);
    EXPECT_FALSE(cell.thumbnail()->loading());
    cell.show();
    EXPECT_TRUE(cell.thumbnail()->loading());
    EXPECT_EQ(cell.accessibleName(), QString::fromUtf16(kThumbnailLoadingLabel));
    ASSERT_TRUE(QTest::qWaitFor([&] { return cell.thumbnail()->failed(); }, 5000));
    EXPECT_EQ(cell.toolTip(), u"缩略图加载失败，点击重试；请检查素材所在磁盘是否连接"_s);
    EXPECT_EQ(cell.accessibleName(), u"重新加载缩略图"_s);

    // The disk comes back: a click anywhere on the cell retries, with three new attempts.
    save(u"offline.jpg"_s, flat(400, 200, qRgb(200, 0, 0)));
    const quint64 generation = cell.thumbnail()->generation();
    QTest::mouseClick(&cell, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(cell.thumbnail()->generation(), generation + 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !cell.thumbnail()->image().isNull(); }, 5000));
    EXPECT_EQ(cell.thumbnail()->image().size(), QSize(300, 150));
    EXPECT_TRUE(cell.toolTip().isEmpty());
}

TEST_F(ThumbnailTest, PortraitPhotoIsLetterboxedNotCropped)
{
    Theme::setAppearance(AppAppearance::Light);
    ThumbnailStore store;
    const Asset portrait { .id = u"p"_s, .path = save(u"portrait.png"_s, flat(100, 200, qRgb(255, 0, 0))) };
    AssetThumbnail cell(portrait, &store);
    cell.resize(200, 100);
    cell.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !cell.thumbnail()->image().isNull(); }, 5000));
    const QImage shown = cell.grab().toImage();
    EXPECT_EQ(shown.pixel(100, 50), qRgb(255, 0, 0));
    EXPECT_EQ(shown.pixel(100, 2), qRgb(255, 0, 0));
    // Beside the picture: the raised colour at 45 % over the window.
    const QColor side = shown.pixelColor(10, 50);
    EXPECT_NE(side.rgb(), qRgb(255, 0, 0));
    const QColor raised = Theme::raised();
    const QColor window = Theme::background();
    EXPECT_NEAR(side.red(), raised.red() * 0.45 + window.red() * 0.55, 2);
}

TEST_F(ThumbnailTest, StoreSharesOneStatePerAsset)
{
    const QString file = save(u"shared.png"_s, flat(600, 400, qRgb(0, 200, 0)));
    ThumbnailStore store;
    QStringList changed;
    QObject::connect(&store, &ThumbnailStore::changed, &store, [&](const QString &id) { changed.append(id); });
    const Asset asset { .id = u"s"_s, .path = file };
    ImageLoader::Internal::resetCounters();
    AssetThumbnail first(asset, &store);
    AssetThumbnail second(asset, &store);
    EXPECT_EQ(first.thumbnail(), second.thumbnail());
    first.show();
    second.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !first.thumbnail()->image().isNull(); }, 5000));
    EXPECT_EQ(ImageLoader::Internal::counters(ImageLoader::Kind::Thumbnail).decodes, 1);
    EXPECT_TRUE(changed.contains(u"s"_s));
    EXPECT_EQ(store.request(asset), first.thumbnail());

    // A new path for the same cell loads again once shown; before that nothing starts.
    const QString moved = save(u"moved.png"_s, flat(200, 400, qRgb(0, 0, 200)));
    Asset renamed = asset;
    renamed.path = moved;
    first.setAsset(renamed);
    ASSERT_TRUE(QTest::qWaitFor([&] { return first.thumbnail()->image().size() == QSize(150, 300); }, 5000));
}

/// Shuts the thumbnail gate, so no thumbnail decodes, until it goes (or `open` is called).
struct ShutGate {
    QSemaphore &gate = ImageLoader::Internal::gate(ImageLoader::Kind::Thumbnail);
    bool shut = true;
    ShutGate() { gate.acquire(2); }
    ~ShutGate() { open(); }
    void open()
    {
        if (shut)
            gate.release(2);
        shut = false;
    }
};

// A camera JPEG shows the thumbnail its camera stored while its decode waits, in the photo's shape; the decoded
// thumbnail replaces it and ends the loading. Shown again, the decoded one comes from the cache at once.
TEST_F(ThumbnailTest, CameraJpegShowsItsOwnThumbnailUntilTheDecodeReplacesIt)
{
    QImage photo(1200, 800, QImage::Format_RGB32);
    photo.fill(qRgb(200, 40, 40));
    const QString file = path(u"IMG_0001.JPG"_s);
    ASSERT_TRUE(Fixtures::writeCameraJpeg(file, photo, Fixtures::cameraThumbnail(photo)));
    ImageLoader::Internal::resetCounters();
    ShutGate gate;
    ThumbnailState state;
    std::vector<ThumbnailState::Phase> phases;
    QObject::connect(&state, &ThumbnailState::changed, &state, [&] { phases.push_back(state.phase()); });
    state.start(file, MediaKind::Photo, false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !state.image().isNull(); }, 5000));
    EXPECT_EQ(state.image().size(), QSize(160, 107));
    EXPECT_EQ(state.phase(), ThumbnailState::Phase::Loading);
    EXPECT_EQ(ImageLoader::Internal::counters(ImageLoader::Kind::Thumbnail).decodes, 0);

    gate.open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !state.loading(); }, 20000));
    EXPECT_EQ(state.phase(), ThumbnailState::Phase::Loaded);
    EXPECT_EQ(state.image().size(), QSize(300, 200));
    using Phase = ThumbnailState::Phase;
    EXPECT_EQ(phases, (std::vector<Phase> { Phase::Loading, Phase::Loading, Phase::Loaded }));
    EXPECT_EQ(ImageLoader::Internal::counters(ImageLoader::Kind::Thumbnail).decodes, 1);
    EXPECT_EQ(ImageLoader::Internal::embeddedReads(), 1);

    ThumbnailState again;
    again.start(file, MediaKind::Photo, false);
    EXPECT_EQ(again.phase(), ThumbnailState::Phase::Loaded);
    EXPECT_EQ(again.image().cacheKey(), state.image().cacheKey());
    QTest::qWait(50);
    EXPECT_EQ(ImageLoader::Internal::embeddedReads(), 1);
    EXPECT_EQ(ImageLoader::Internal::counters(ImageLoader::Kind::Thumbnail).decodes, 1);
}

// The early picture never changes how a request ends: it is dropped once the result is in, for a newer request,
// and by a failure, which still ends without an image.
TEST_F(ThumbnailTest, EarlyPictureNeverOutlivesItsRequest)
{
    ThumbnailState state;
    ManualLoader decodes;
    ManualLoader early;
    state.start(u"/a.jpg"_s, MediaKind::Photo, false, decodes.loader(), early.loader());
    ASSERT_EQ(early.calls.size(), 1U);
    early.calls[0].done(flat(16, 10, qRgb(9, 9, 9)));
    EXPECT_EQ(state.image().size(), QSize(16, 10));
    EXPECT_TRUE(state.loading());
    for (std::size_t attempt = 0; attempt < std::size_t(ThumbnailState::kAttempts); ++attempt) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return decodes.calls.size() > attempt; }, 2000));
        decodes.calls[attempt].done(QImage());
    }
    EXPECT_EQ(state.phase(), ThumbnailState::Phase::Failed);
    EXPECT_TRUE(state.image().isNull());
    EXPECT_EQ(early.calls.size(), 1U) << "retries ask the decoder only";

    // Late: after the decoded image, and for a request that a newer one replaced.
    state.start(u"/b.jpg"_s, MediaKind::Photo, false, decodes.loader(), early.loader());
    decodes.calls.back().done(flat(30, 20, qRgb(1, 1, 1)));
    early.calls.back().done(flat(16, 10, qRgb(9, 9, 9)));
    EXPECT_EQ(state.image().size(), QSize(30, 20));
    state.start(u"/c.jpg"_s, MediaKind::Photo, false, decodes.loader(), early.loader());
    state.start(u"/d.jpg"_s, MediaKind::Photo, false, decodes.loader(), early.loader());
    early.calls[early.calls.size() - 2].done(flat(16, 10, qRgb(9, 9, 9)));
    EXPECT_TRUE(state.image().isNull());
    EXPECT_EQ(state.sourcePath(), u"/d.jpg"_s);

    // A video is not asked for one.
    state.start(u"/clip.mp4"_s, MediaKind::Video, false, decodes.loader(), early.loader());
    EXPECT_EQ(early.count(u"/clip.mp4"_s), 0);
}

// The images of painted cells are bounded: past the bound the cells painted longest ago let go of theirs (always
// keeping the latest painted), and painting such a cell again takes its thumbnail from the cache at once.
TEST_F(ThumbnailTest, StoreReleasesTheCellsPaintedLongestAgoPastItsBound)
{
    std::vector<Asset> assets;
    for (int i = 0; i < 6; ++i)
        assets.push_back(
            { .id = u"a%1"_s.arg(i), .path = save(u"p%1.png"_s.arg(i), flat(60, 40, qRgb(i * 40, 0, 0))) });
    constexpr qint64 kOne = 60 * 40 * 4;
    ThumbnailStore store;
    store.setMemoryBound(3 * kOne, 2);
    ImageLoader::Internal::resetCounters();
    for (const Asset &asset : assets)
        store.request(asset);
    const auto phaseOf = [&](int i) { return store.state(assets[std::size_t(i)].id)->phase(); };
    // Every decode has run and every answer has reached its cell: none is loading any more.
    const auto settled = [&] {
        for (int i = 0; i < 6; ++i)
            if (phaseOf(i) == ThumbnailState::Phase::Loading)
                return false;
        return ImageLoader::Internal::counters(ImageLoader::Kind::Thumbnail).decodes == 6;
    };
    ASSERT_TRUE(QTest::qWaitFor(settled, 60000));
    for (int i = 3; i < 6; ++i)
        EXPECT_EQ(phaseOf(i), ThumbnailState::Phase::Loaded) << i;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(phaseOf(i), ThumbnailState::Phase::Idle) << i;
        EXPECT_TRUE(store.state(assets[std::size_t(i)].id)->image().isNull()) << i;
    }
    EXPECT_EQ(store.heldBytes(), 3 * kOne);

    // Painted again: loaded at once from the cache, and the one painted longest ago goes instead.
    store.request(assets[0]);
    EXPECT_EQ(phaseOf(0), ThumbnailState::Phase::Loaded);
    EXPECT_EQ(phaseOf(3), ThumbnailState::Phase::Idle);
    EXPECT_EQ(store.heldBytes(), 3 * kOne);
    EXPECT_EQ(ImageLoader::Internal::counters(ImageLoader::Kind::Thumbnail).decodes, 6);

    // However low the bound, the latest painted stay.
    store.setMemoryBound(0, 2);
    EXPECT_EQ(phaseOf(0), ThumbnailState::Phase::Loaded);
    EXPECT_EQ(phaseOf(5), ThumbnailState::Phase::Loaded);
    EXPECT_EQ(phaseOf(4), ThumbnailState::Phase::Idle);
    EXPECT_EQ(store.heldBytes(), 2 * kOne);
}

TEST_F(ThumbnailTest, VideoPosterIsUprightAndAtMostThreeHundredByTwoHundred)
{
    const QString movie = path(u"clip.mp4"_s);
    ASSERT_TRUE(Fixtures::writeMovie(movie, { .width = 640, .height = 480, .rotation = -90 }));
    ThumbnailStore store;
    const Asset video { .id = u"v"_s, .path = movie, .kind = MediaKind::Video };
    AssetThumbnail cell(video, &store);
    cell.resize(160, 100);
    cell.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !cell.thumbnail()->image().isNull(); }, 10000));
    EXPECT_EQ(cell.thumbnail()->image().size(), QSize(150, 200));
}

} // namespace
} // namespace Talvex
