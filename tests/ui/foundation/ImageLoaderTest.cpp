#include "foundation/ImageLoader.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QObject>
#include <QProcess>
#include <QSemaphore>
#include <QTest>
#include <QThreadPool>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ImageDecoding.h"
#include "MediaFixtures.h"
#include "TestSupport.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{
namespace
{

using namespace ImageLoader;
namespace Fixtures = Test::Fixtures;

constexpr qint64 kGiB = 1024LL * 1024 * 1024;

QImage flat(int width, int height, QRgb color)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(color);
    return image;
}

class ImageLoaderTest : public Test::TempDirTest
{
protected:
    void SetUp() override
    {
        Internal::clearCaches();
        Internal::resetCounters();
        Internal::setPreviewTool(std::nullopt);
    }
    void TearDown() override
    {
        for (const Kind kind : { Kind::Full, Kind::Preview, Kind::Thumbnail })
            Internal::pool(kind).waitForDone();
        Internal::setPreviewTool(std::nullopt);
        Internal::setCacheMaxCost(Kind::Full, fullCacheLimit(physicalMemory()));
        Internal::clearCaches();
    }

    QString save(const QString &relative, const QImage &image)
    {
        const QString file = path(relative);
        QDir().mkpath(QFileInfo(file).absolutePath());
        EXPECT_TRUE(image.save(file, nullptr, 90)) << file.toStdString();
        return file;
    }
    QString turnedJpeg(const QString &relative, int width, int height)
    {
        const QString file = save(relative, flat(width, height, qRgb(200, 40, 40)));
        EXPECT_TRUE(Fixtures::exiftool({ u"-Orientation#=6"_s, file }));
        return file;
    }
    /// A perl script that prints the JPEG `preview` for "-PreviewImage" and nothing for anything else.
    QString previewTool(const QString &preview)
    {
        return writeFile(u"tool.pl"_s,
            "binmode(STDOUT);\nif ($ARGV[3] eq '-PreviewImage') { open(my $in, '<', '" + preview.toUtf8()
                + "'); binmode($in); local $/; print <$in>; }\n");
    }

    QObject m_context;
};

TEST(ImageLoaderLimits, FullCacheFollowsTheMachinesMemory)
{
    struct Case {
        quint64 memory;
        qint64 limit;
    };
    const Case cases[] = {
        { quint64(4 * kGiB), 201326592 },
        { 4831838207ULL, 201326592 },
        { quint64(8 * kGiB), 357913941 },
        { quint64(16 * kGiB), 715827882 },
        { quint64(32 * kGiB), 805306368 },
        { quint64(256 * kGiB), 805306368 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.memory);
        EXPECT_EQ(fullCacheLimit(c.memory), c.limit);
    }
    EXPECT_GT(physicalMemory(), 0u);
    EXPECT_EQ(Internal::cacheMaxCost(Kind::Full), fullCacheLimit(physicalMemory()));
    EXPECT_EQ(Internal::cacheMaxCost(Kind::Preview), 100663296);
    EXPECT_EQ(Internal::cacheMaxCost(Kind::Thumbnail), thumbnailCacheLimit(physicalMemory()));
}

// A 16th of the memory, between 48 and 768 MiB: from 8 GiB on, 2,000 thumbnails of 3:2 photos (240,000 each) fit.
TEST(ImageLoaderLimits, ThumbnailCacheFollowsTheMachinesMemory)
{
    struct Case {
        quint64 memory;
        qint64 limit;
    };
    const Case cases[] = {
        { quint64(512) * 1024 * 1024, 50331648 },
        { quint64(4 * kGiB), 268435456 },
        { quint64(8 * kGiB), 536870912 },
        { quint64(12 * kGiB), 805306368 },
        { quint64(64 * kGiB), 805306368 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.memory);
        EXPECT_EQ(thumbnailCacheLimit(c.memory), c.limit);
    }
    EXPECT_GE(thumbnailCacheLimit(8 * kGiB), 2000 * 300 * 200 * 4);
}

TEST(ImageLoaderLimits, PreviewSidesAreClampedAndCostsCountPixels)
{
    EXPECT_EQ(previewSide(100), 512);
    EXPECT_EQ(previewSide(512), 512);
    EXPECT_EQ(previewSide(2560), 2560);
    EXPECT_EQ(previewSide(10000), 4096);
    const QImage image(100, 50, QImage::Format_ARGB32_Premultiplied);
    EXPECT_EQ(cost(image, Kind::Full), 40000);
    EXPECT_EQ(cost(image, Kind::Preview), 20000);
    EXPECT_EQ(cost(image, Kind::Thumbnail), 20000);
}

TEST(ImageLoaderLimits, PoolsAndGatesHaveTheirWidths)
{
    EXPECT_EQ(Internal::pool(Kind::Full).maxThreadCount(), 1);
    EXPECT_EQ(Internal::pool(Kind::Preview).maxThreadCount(), 2);
    EXPECT_EQ(Internal::pool(Kind::Thumbnail).maxThreadCount(), 3);
    EXPECT_EQ(Internal::gate(Kind::Full).available(), 1);
    EXPECT_EQ(Internal::gate(Kind::Preview).available(), 2);
    EXPECT_EQ(Internal::gate(Kind::Thumbnail).available(), 2);
}

TEST_F(ImageLoaderTest, TurnedPhotoComesOutUprightInEverySize)
{
    const QString file = turnedJpeg(u"turned.jpg"_s, 800, 600);
    const QImage thumbnail = load(file, false);
    EXPECT_EQ(thumbnail.size(), QSize(225, 300));
    EXPECT_EQ(thumbnail.format(), QImage::Format_ARGB32_Premultiplied);
    EXPECT_EQ(loadPreview(file, 512).size(), QSize(384, 512));

    const QString other = turnedJpeg(u"other.jpg"_s, 800, 600);
    // Clamped to 512 below, and never enlarged above the photo's own size.
    EXPECT_EQ(loadPreview(other, 100).size(), QSize(384, 512));
    Internal::clearCaches();
    EXPECT_EQ(loadPreview(other, 10000).size(), QSize(600, 800));

    const QImage full = load(file, true);
    EXPECT_EQ(full.size(), QSize(600, 800));
    EXPECT_EQ(full.format(), QImage::Format_ARGB32_Premultiplied);
    EXPECT_NEAR(qRed(full.pixel(300, 400)), 200, 3);
}

TEST_F(ImageLoaderTest, CachedFullDecodeServesAsThePreviewWhateverItsSize)
{
    const QString file = save(u"photo.jpg"_s, flat(1600, 1200, qRgb(10, 120, 10)));
    const QImage full = load(file, true);
    ASSERT_EQ(full.size(), QSize(1600, 1200));
    ASSERT_TRUE(cachedFull(file));
    const QImage preview = loadPreview(file, 512);
    EXPECT_EQ(preview.size(), QSize(1600, 1200));
    EXPECT_EQ(preview.cacheKey(), full.cacheKey());
    EXPECT_EQ(Internal::counters(Kind::Preview).decodes, 0);
    // Keys are the paths exactly as given.
    EXPECT_FALSE(cachedFull(u"./"_s + QDir::current().relativeFilePath(file)));
}

TEST_F(ImageLoaderTest, FailuresYieldNothingAndAreTriedAgainLater)
{
    const QString file = path(u"later.jpg"_s);
    writeFile(u"later.jpg"_s, "not a photo yet");
    EXPECT_TRUE(load(file, false).isNull());
    EXPECT_TRUE(load(file, true).isNull());
    EXPECT_TRUE(loadPreview(file, 1024).isNull());
    EXPECT_TRUE(load(path(u"missing.jpg"_s), true).isNull());
    EXPECT_EQ(Internal::cacheTotalCost(Kind::Thumbnail), 0);
    EXPECT_EQ(Internal::cacheTotalCost(Kind::Full), 0);

    save(u"later.jpg"_s, flat(400, 300, qRgb(0, 0, 0)));
    EXPECT_EQ(load(file, false).size(), QSize(300, 225));
    EXPECT_EQ(Internal::counters(Kind::Thumbnail).decodes, 2);
}

TEST_F(ImageLoaderTest, ImageTooCostlyForItsCacheIsStillReturned)
{
    Internal::setCacheMaxCost(Kind::Full, 100000);
    const QString file = save(u"wide.png"_s, flat(300, 300, qRgb(1, 2, 3)));
    EXPECT_EQ(load(file, true).size(), QSize(300, 300));
    EXPECT_FALSE(cachedFull(file));
    EXPECT_EQ(Internal::cacheTotalCost(Kind::Full), 0);
}

TEST_F(ImageLoaderTest, GatesBoundHowManyDecodesRunAtOnce)
{
    QStringList files;
    for (int i = 0; i < 8; ++i)
        files.append(save(u"g%1.jpg"_s.arg(i), flat(2400, 1600, qRgb(i * 20, 0, 0))));
    std::atomic<int> answers = 0;
    const auto count = [&answers](const QImage &image) {
        EXPECT_FALSE(image.isNull());
        ++answers;
    };
    for (const QString &file : files) {
        loadAsync(file, false, &m_context, count);
        loadPreviewAsync(file, 1024, &m_context, count);
    }
    for (const QString &file : files.mid(0, 3))
        loadAsync(file, true, &m_context, count);
    ASSERT_TRUE(QTest::qWaitFor([&] { return answers == 19; }, 60000));
    EXPECT_LE(Internal::counters(Kind::Thumbnail).peak, 2);
    EXPECT_LE(Internal::counters(Kind::Preview).peak, 2);
    EXPECT_EQ(Internal::counters(Kind::Full).peak, 1);
    EXPECT_EQ(Internal::counters(Kind::Thumbnail).decodes, 8);
    EXPECT_EQ(Internal::counters(Kind::Full).decodes, 3);
    for (const Kind kind : { Kind::Full, Kind::Preview, Kind::Thumbnail })
        EXPECT_LE(Internal::cacheTotalCost(kind), Internal::cacheMaxCost(kind));
}

TEST_F(ImageLoaderTest, SecondRequestForTheSamePathWaitsAndTakesTheCachedResult)
{
    const QString file = save(u"same.jpg"_s, flat(2000, 1500, qRgb(5, 5, 5)));
    std::atomic<int> answers = 0;
    QSemaphore &gate = Internal::gate(Kind::Thumbnail);
    // Both requests pass their first lookup while the gate is shut; with one place open they pass it one after
    // the other, and the second finds what the first decoded.
    gate.acquire(2);
    for (int i = 0; i < 2; ++i)
        loadAsync(file, false, &m_context, [&](const QImage &image) {
            EXPECT_EQ(image.size(), QSize(300, 225));
            ++answers;
        });
    QTest::qWait(100);
    gate.release(1);
    const bool both = QTest::qWaitFor([&] { return answers == 2; }, 20000);
    gate.release(1);
    ASSERT_TRUE(both);
    EXPECT_EQ(Internal::counters(Kind::Thumbnail).decodes, 1);
}

// Thumbnails asked in a later frame are decoded before those still waiting from an earlier one: after a jump, the
// cells in view come before the cells scrolled past. Within a frame the order is kept.
TEST_F(ImageLoaderTest, NewestThumbnailRequestsAreDecodedFirst)
{
    QThreadPool &pool = Internal::pool(Kind::Thumbnail);
    QSemaphore &gate = Internal::gate(Kind::Thumbnail);
    const QStringList names { u"taken.jpg"_s, u"earlier-1.jpg"_s, u"earlier-2.jpg"_s, u"later-1.jpg"_s,
        u"later-2.jpg"_s };
    for (const QString &name : names)
        save(name, flat(200, 100, qRgb(9, 9, 9)));
    // One worker, so the order of the queue is the order of the answers.
    pool.setMaxThreadCount(1);
    gate.acquire(2);
    QStringList answered;
    const auto request = [&](const QString &name) {
        loadAsync(path(name), false, &m_context, [&answered, name](const QImage &) { answered.append(name); });
    };
    Internal::setFrame(100);
    request(names[0]);
    request(names[1]);
    request(names[2]);
    Internal::setFrame(101);
    request(names[3]);
    request(names[4]);
    Internal::setFrame(std::nullopt);
    gate.release(2);
    const bool all = QTest::qWaitFor([&] { return answered.size() == 5; }, 60000);
    pool.setMaxThreadCount(3);
    ASSERT_TRUE(all);
    EXPECT_EQ(answered,
        QStringList({ u"taken.jpg"_s, u"later-1.jpg"_s, u"later-2.jpg"_s, u"earlier-1.jpg"_s, u"earlier-2.jpg"_s }));
}

TEST_F(ImageLoaderTest, RequestCancelledBeforeItStartsNeverDecodes)
{
    const QString first = save(u"first.jpg"_s, flat(800, 600, qRgb(1, 1, 1)));
    const QString second = save(u"second.jpg"_s, flat(800, 600, qRgb(2, 2, 2)));
    QSemaphore &gate = Internal::gate(Kind::Full);
    gate.acquire();
    bool firstAnswered = false;
    bool secondAnswered = false;
    loadAsync(first, true, &m_context, [&](const QImage &) { firstAnswered = true; });
    // The one full-decode thread is held at the gate, so this request waits in the queue and is cancelled there.
    const Request cancelled = loadAsync(second, true, &m_context, [&](const QImage &) { secondAnswered = true; });
    cancelled->cancel();
    gate.release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return firstAnswered; }, 20000));
    Internal::pool(Kind::Full).waitForDone();
    QCoreApplication::processEvents();
    EXPECT_FALSE(secondAnswered);
    EXPECT_EQ(Internal::counters(Kind::Full).decodes, 1);
    EXPECT_FALSE(cachedFull(second));
}

TEST_F(ImageLoaderTest, RequestCancelledWhileDecodingOrWithItsContextGoneNeverAnswers)
{
    const QString file = save(u"busy.jpg"_s, flat(800, 600, qRgb(1, 1, 1)));
    QSemaphore &gate = Internal::gate(Kind::Preview);
    gate.acquire(2);
    bool answered = false;
    const Request request = loadPreviewAsync(file, 512, &m_context, [&](const QImage &) { answered = true; });
    auto context = std::make_unique<QObject>();
    loadPreviewAsync(file, 1024, context.get(), [&](const QImage &) { answered = true; });
    QTest::qWait(50);
    request->cancel();
    context.reset();
    gate.release(2);
    Internal::pool(Kind::Preview).waitForDone();
    QTest::qWait(50);
    EXPECT_FALSE(answered);
}

TEST_F(ImageLoaderTest, FifoNamedLikeAPhotoYieldsNothingWithoutBlockingTheQueues)
{
    const QString fifo = path(u"pipe.jpg"_s);
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0644), 0);
    std::atomic<bool> done = false;
    std::atomic<int> readerWasWaiting = 0;
    std::thread releaser([&] {
        while (!done) {
            const int fd = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                ++readerWasWaiting;
                ::close(fd);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    EXPECT_TRUE(load(fifo, true).isNull());
    EXPECT_TRUE(load(fifo, false).isNull());
    EXPECT_TRUE(loadPreview(fifo, 1024).isNull());
    // A real photo behind it in the one full-decode queue still comes.
    const QString photo = save(u"after.jpg"_s, flat(64, 48, qRgb(9, 9, 9)));
    bool answered = false;
    loadAsync(fifo, true, &m_context, [](const QImage &image) { EXPECT_TRUE(image.isNull()); });
    loadAsync(photo, true, &m_context, [&](const QImage &image) { answered = !image.isNull(); });
    EXPECT_TRUE(QTest::qWaitFor([&] { return answered; }, 10000));
    done = true;
    releaser.join();
    EXPECT_EQ(readerWasWaiting, 0);
}

TEST_F(ImageLoaderTest, RawPreviewsPreferALargeEmbeddedThumbnailThenTheToolsPreview)
{
    const QString preview = save(u"preview.jpg"_s, flat(800, 600, qRgb(0, 0, 255)));
    Internal::setPreviewTool(previewTool(preview));
    // Thumbnails are white, the tool's preview blue, the RAW data mid-grey; all stored turned (orientation 6).
    const QString small
        = writeFile(u"small.dng"_s, Fixtures::makeDng(QSize(1200, 900), 20000, 6, QSize(639, 479), 255));
    const QString large
        = writeFile(u"large.dng"_s, Fixtures::makeDng(QSize(1200, 900), 20000, 6, QSize(640, 480), 255));
    const QString bare = writeFile(u"bare.dng"_s, Fixtures::makeDng(QSize(1200, 900), 20000, 6));

    const QImage fromTool = loadPreview(small, 1024);
    EXPECT_EQ(fromTool.size(), QSize(600, 800));
    EXPECT_LT(qRed(fromTool.pixel(300, 400)), 4);
    EXPECT_GT(qBlue(fromTool.pixel(300, 400)), 250);
    const QImage fromThumbnail = loadPreview(large, 1024);
    EXPECT_EQ(fromThumbnail.size(), QSize(480, 640));
    EXPECT_EQ(qRed(fromThumbnail.pixel(200, 300)), 255);

    // A thumbnail takes the embedded one whatever its size, else the tool's preview.
    EXPECT_EQ(load(small, false).size(), QSize(225, 300));
    EXPECT_EQ(qRed(load(small, false).pixel(100, 100)), 255);
    const QImage bareThumbnail = load(bare, false);
    EXPECT_EQ(bareThumbnail.size(), QSize(225, 300));
    EXPECT_LT(qRed(bareThumbnail.pixel(100, 100)), 4);
    EXPECT_GT(qBlue(bareThumbnail.pixel(100, 100)), 250);

    // Without any preview the RAW data itself is developed, upright.
    Internal::clearCaches();
    Internal::setPreviewTool(path(u"no-tool.pl"_s));
    const QImage developed = loadPreview(bare, 600);
    EXPECT_EQ(developed.size(), QSize(450, 600));
    EXPECT_EQ(load(bare, true).size(), QSize(900, 1200));
    // A RAW preview below 640 pixels can never use the embedded thumbnail first; it still ends with it.
    EXPECT_EQ(loadPreview(large, 512).size(), QSize(384, 512));
}

// ExifTool killed at its time limit while it wrote the preview: the picture it left is cut short (it would decode
// grey below where it stops), so it is neither shown nor cached, and the preview comes from the next source.
TEST_F(ImageLoaderTest, APreviewTheToolWasStoppedWritingIsNeitherShownNorCached)
{
    // Blue with fine detail, so that half of the file holds the upper part of the picture.
    QImage blue(800, 600, QImage::Format_RGB32);
    for (int y = 0; y < blue.height(); ++y)
        for (int x = 0; x < blue.width(); ++x)
            blue.setPixel(x, y, qRgb((x * 7 ^ y * 3) & 0x3f, (x ^ y * 5) & 0x3f, 255));
    const QByteArray whole = Fixtures::readAll(save(u"preview.jpg"_s, blue));
    const QString half = writeFile(u"half.jpg"_s, whole.left(whole.size() / 2));
    ASSERT_FALSE(ImageDecoding::readImage(Fixtures::readAll(half), 0).isNull()) << "the cut picture decodes";
    // The tool writes half the preview for "-PreviewImage" and then hangs until it is killed.
    Internal::setPreviewTool(writeFile(u"stalling-tool.pl"_s,
        "binmode(STDOUT);\n$| = 1;\nif ($ARGV[3] eq '-PreviewImage') { open(my $in, '<', '" + half.toUtf8()
            + "'); binmode($in); local $/; print <$in>; sleep 600; }\n"));
    // The embedded thumbnail (white, 639 pixels) is too small to come first; it is what remains.
    const QString raw = writeFile(u"small.dng"_s, Fixtures::makeDng(QSize(1200, 900), 20000, 6, QSize(639, 479), 255));

    const auto isTheThumbnail = [](const QImage &image) {
        if (image.size() != QSize(479, 639))
            return false;
        for (const QPoint point : { QPoint(240, 5), QPoint(240, 320), QPoint(240, 630) })
            if (qRed(image.pixel(point)) < 250 || qBlue(image.pixel(point)) < 250)
                return false;
        return true;
    };
    EXPECT_TRUE(isTheThumbnail(loadPreview(raw, 1024)));
    const std::optional<QImage> cached = cachedPreview(raw);
    ASSERT_TRUE(cached);
    EXPECT_TRUE(isTheThumbnail(*cached));
}

TEST(ImageLoaderPrefetch, NeighboursAreNextThenPreviousPhotosOnlyTheWayOfTravelFirst)
{
    const auto asset = [](const QString &name, MediaKind kind) {
        return Asset { .id = name, .path = u"/photos/"_s + name, .kind = kind };
    };
    const std::vector<Asset> assets { asset(u"a"_s, MediaKind::Photo), asset(u"b"_s, MediaKind::Photo),
        asset(u"c"_s, MediaKind::Video), asset(u"d"_s, MediaKind::Photo), asset(u"e"_s, MediaKind::Photo),
        asset(u"f"_s, MediaKind::Photo) };
    struct Case {
        std::optional<QString> selected;
        int direction;
        QStringList expected;
    };
    const Case cases[] = {
        { u"a"_s, 0, { u"/photos/b"_s } },
        { u"b"_s, 0, { u"/photos/a"_s, u"/photos/d"_s } },
        { u"d"_s, 0, { u"/photos/e"_s, u"/photos/f"_s, u"/photos/b"_s } },
        { u"f"_s, 0, { u"/photos/e"_s, u"/photos/d"_s } },
        { u"e"_s, 1, { u"/photos/f"_s, u"/photos/d"_s } },
        { u"e"_s, -1, { u"/photos/d"_s, u"/photos/f"_s } },
        { u"d"_s, 1, { u"/photos/e"_s, u"/photos/f"_s, u"/photos/b"_s } },
        { u"d"_s, -1, { u"/photos/b"_s, u"/photos/e"_s, u"/photos/f"_s } },
        { std::nullopt, 1, {} },
        { u"zzz"_s, 0, {} },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.selected.value_or(u"none"_s).toStdString() + " " + std::to_string(c.direction));
        EXPECT_EQ(neighborPaths(assets, c.selected, c.direction), c.expected);
    }
}

TEST_F(ImageLoaderTest, PrefetchGoesTheWayTheSelectionMovesAtTheViewersSize)
{
    std::vector<Asset> assets;
    for (int i = 0; i < 6; ++i)
        assets.push_back(Asset { .id = QString::number(i),
            .path = save(u"t%1.jpg"_s.arg(i), flat(1600, 1200, qRgb(i, i, i))),
            .kind = MediaKind::Photo });
    const auto paths = [&assets](std::initializer_list<int> indices) {
        QStringList list;
        for (const int i : indices)
            list << assets[std::size_t(i)].path;
        return list;
    };
    // The gate is shut: the worker takes the first neighbour and waits there while the lists are looked at.
    QSemaphore &gate = Internal::gate(Kind::Preview);
    gate.acquire(2);
    prefetchNeighbors(assets, u"0"_s, 700);
    const bool waiting = QTest::qWaitFor([] { return Internal::previewsUnderWay() == 1; }, 10000);
    if (!waiting)
        gate.release(2);
    ASSERT_TRUE(waiting);
    EXPECT_EQ(Internal::wantedNeighbours(), paths({ 2 }));
    prefetchNeighbors(assets, u"1"_s, 700);
    EXPECT_EQ(Internal::wantedNeighbours(), paths({ 2, 3, 0 }));
    prefetchNeighbors(assets, u"2"_s, 700);
    EXPECT_EQ(Internal::wantedNeighbours(), paths({ 3, 4, 1, 0 }));
    EXPECT_EQ(Internal::wantedNeighbourSide(), 700);
    // A refresh of the same selection keeps the direction; stepping back turns it.
    prefetchNeighbors(assets, u"2"_s, 700);
    EXPECT_EQ(Internal::wantedNeighbours(), paths({ 3, 4, 1, 0 }));
    prefetchNeighbors(assets, u"1"_s, 0);
    EXPECT_EQ(Internal::wantedNeighbours(), paths({ 0, 2, 3 }));
    EXPECT_EQ(Internal::wantedNeighbourSide(), kPrefetchSide);
    prefetchNeighbors(assets, u"4"_s, 800);
    EXPECT_EQ(Internal::wantedNeighbours(), paths({ 5, 3, 2 }));
    gate.release(2);
    Internal::pool(Kind::Preview).waitForDone();
    // One at a time across the runs: the neighbour already begun, then the latest run's at its size.
    EXPECT_EQ(Internal::counters(Kind::Preview).peak, 1);
    EXPECT_EQ(Internal::counters(Kind::Preview).decodes, 4);
    ASSERT_TRUE(cachedPreview(assets[1].path));
    EXPECT_EQ(cachedPreview(assets[1].path)->width(), 700);
    for (const int i : { 5, 3, 2 }) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(cachedPreview(assets[std::size_t(i)].path));
        EXPECT_EQ(cachedPreview(assets[std::size_t(i)].path)->width(), 800);
    }
}

TEST_F(ImageLoaderTest, ARequestForAPreviewUnderWayTakesThatDecode)
{
    const std::vector<Asset> assets {
        Asset { .id = u"0"_s, .path = save(u"s0.jpg"_s, flat(100, 100, 0)), .kind = MediaKind::Photo },
        Asset { .id = u"1"_s, .path = save(u"s1.jpg"_s, flat(3000, 2000, qRgb(9, 9, 9))), .kind = MediaKind::Photo }
    };
    QSemaphore &gate = Internal::gate(Kind::Preview);
    gate.acquire(2);
    // The neighbour's preload is under way (held at the gate) when the viewer asks for the same photo.
    prefetchNeighbors(assets, u"0"_s, 1000);
    const bool waiting = QTest::qWaitFor([] { return Internal::previewsUnderWay() == 1; }, 10000);
    if (!waiting)
        gate.release(2);
    ASSERT_TRUE(waiting);
    QImage answer;
    loadPreviewAsync(assets[1].path, 1000, &m_context, [&answer](const QImage &image) { answer = image; });
    QTest::qWait(50);
    gate.release(2);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !answer.isNull(); }, 20000));
    EXPECT_EQ(answer.size(), QSize(1000, 667));
    EXPECT_EQ(Internal::counters(Kind::Preview).decodes, 1);
}

TEST_F(ImageLoaderTest, AFullDecodeWaitsForThePreviewsUnderWay)
{
    const QString shown = save(u"shown.jpg"_s, flat(2000, 1500, qRgb(3, 3, 3)));
    const QString detail = save(u"detail.jpg"_s, flat(2000, 1500, qRgb(4, 4, 4)));
    QSemaphore &gate = Internal::gate(Kind::Preview);
    gate.acquire(2);
    bool previewed = false;
    bool full = false;
    loadPreviewAsync(shown, 800, &m_context, [&previewed](const QImage &) { previewed = true; });
    const bool waiting = QTest::qWaitFor([] { return Internal::previewsUnderWay() == 1; }, 10000);
    if (!waiting)
        gate.release(2);
    ASSERT_TRUE(waiting);
    loadAsync(detail, true, &m_context, [&full](const QImage &image) { full = !image.isNull(); });
    QTest::qWait(200);
    EXPECT_EQ(Internal::counters(Kind::Full).decodes, 0);
    gate.release(2);
    ASSERT_TRUE(QTest::qWaitFor([&] { return previewed && full; }, 20000));
    EXPECT_EQ(Internal::counters(Kind::Full).decodes, 1);
}

TEST_F(ImageLoaderTest, AFullDecodeCancelledWhileUnderWayStopsAndIsNotCached)
{
    const QString file = save(u"left.jpg"_s, flat(3000, 2000, qRgb(7, 7, 7)));
    QSemaphore &gate = Internal::gate(Kind::Full);
    gate.acquire();
    bool answered = false;
    const Request request = loadAsync(file, true, &m_context, [&answered](const QImage &) { answered = true; });
    // The decode has begun and waits at the gate when the user moves on. The gate opens whatever the wait found:
    // the pool would never finish otherwise.
    const bool waiting = QTest::qWaitFor([] { return Internal::waitingAtGate(Kind::Full) == 1; }, 20000);
    request->cancel();
    gate.release();
    ASSERT_TRUE(waiting);
    Internal::pool(Kind::Full).waitForDone();
    QCoreApplication::processEvents();
    EXPECT_FALSE(answered);
    EXPECT_EQ(Internal::counters(Kind::Full).decodes, 1);
    EXPECT_FALSE(cachedFull(file));
    // Asked again, it decodes whole.
    EXPECT_EQ(load(file, true).size(), QSize(3000, 2000));
}

TEST_F(ImageLoaderTest, PrefetchFillsThePreviewCacheOneNeighbourAtATime)
{
    std::vector<Asset> assets;
    for (int i = 0; i < 4; ++i)
        assets.push_back(Asset { .id = QString::number(i),
            .path = save(u"n%1.jpg"_s.arg(i), flat(3000, 2000, qRgb(i, i, i))),
            .kind = MediaKind::Photo });
    prefetchNeighbors(assets, u"0"_s);
    Internal::pool(Kind::Preview).waitForDone();
    EXPECT_TRUE(Internal::cacheContains(Kind::Preview, assets[1].path));
    EXPECT_TRUE(Internal::cacheContains(Kind::Preview, assets[2].path));
    EXPECT_FALSE(Internal::cacheContains(Kind::Preview, assets[3].path));
    EXPECT_EQ(Internal::counters(Kind::Preview).peak, 1);
    EXPECT_EQ(loadPreview(assets[1].path, 512).width(), 2560);

    Internal::clearCaches();
    const Request stopped = prefetchNeighbors(assets, u"0"_s);
    stopped->cancel();
    Internal::pool(Kind::Preview).waitForDone();
    EXPECT_LE(Internal::cacheTotalCost(Kind::Preview), cost(QImage(2560, 1707, QImage::Format_RGB32), Kind::Preview));
}

// Quitting right after stepping onto a photo: the neighbours' previews decode, a viewer waits for one of them, a
// full decode and a thumbnail are queued, and the process returns from main while they run. Scaling a decoded
// photo runs on Qt's own threads, which go with the application object: the loader's work must end before. Each
// process returns at a stage of the decodes it sees reached, from all of them still queued to a preview landed
// while the next one decodes.
TEST_F(ImageLoaderTest, AProcessThatEndsWhilePhotosDecodeEndsCleanly)
{
    QStringList photos;
    for (int i = 0; i < 4; ++i) {
        // Bands of detail, so that each photo takes a while to decode as a camera's does.
        QImage image(6000, 4000, QImage::Format_RGB32);
        for (int y = 0; y < image.height(); ++y) {
            auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
            for (int x = 0; x < image.width(); ++x)
                line[x] = qRgb((x * 7 + y * (i + 1)) & 0xff, (x ^ y) & 0xff, (x * y) >> 9 & 0xff);
        }
        photos.append(save(u"big-%1.jpg"_s.arg(i), image));
    }
    for (const QString &stage : { u"queued"_s, u"preview"_s, u"landed"_s, u"full"_s, u"thumbnail"_s }) {
        SCOPED_TRACE("returned from main at stage " + stage.toStdString());
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start(QStringLiteral(TALVEX_PREVIEW_EXIT_CHILD), QStringList { stage } + photos);
        ASSERT_TRUE(child.waitForStarted(60000));
        // A teardown that hangs waits for ever: the bound only ends a wait that would never end.
        const bool ended = child.waitForFinished(300000);
        if (!ended) {
            child.kill();
            child.waitForFinished();
        }
        ASSERT_TRUE(ended) << "the process hung at its end";
        EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << "the process crashed at its end";
        EXPECT_EQ(child.exitCode(), 0);
    }
}

} // namespace
} // namespace Talvex
