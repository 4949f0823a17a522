// Photo screening: its records, the arithmetic on exact renderings, files through the whole analysis,
// similar-photo grouping and whole runs. The face and eye checks are in PhotoScreeningFacesTest.cpp.
#include "PhotoScreening.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QRandomGenerator>

#include <fcntl.h>
#include <libheif/heif.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "MediaFixtures.h"
#include "PhotoGrouping.h"
#include "PhotoScreeningTestSupport.h"
#include "TestSupport.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{
namespace
{

using namespace PhotoScreening;
using namespace PhotoScreening::Internal;
namespace Fixtures = Test::Fixtures;
using Fixtures::makeDng;
using namespace Test::Screening;

// ---- Helpers ------------------------------------------------------------------------------------------

GreyRendering uniform(quint8 value)
{
    GreyRendering grey;
    grey.fill(value);
    return grey;
}

void setPixel(GreyRendering &grey, int x, int y, quint8 value) { grey[size_t(y * kGreyWidth + x)] = value; }

// A picture without detail: a gentle horizontal gradient.
QImage smoothPhoto(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const int value = 60 + x * 120 / width;
            line[x] = qRgb(value, value, value);
        }
    }
    return image;
}

Asset photoAt(const QString &path, const QString &id = {})
{
    Asset asset;
    asset.path = path;
    asset.kind = MediaKind::Photo;
    if (!id.isEmpty())
        asset.id = id;
    return asset;
}

// Every report, in arrival order, and the threads that made them.
struct ProgressLog {
    std::mutex lock;
    std::vector<Progress> reports;
    std::set<std::thread::id> threads;

    ProgressFunction function()
    {
        return [this](const Progress &progress) {
            std::lock_guard guard(lock);
            reports.push_back(progress);
            threads.insert(std::this_thread::get_id());
        };
    }
};

// ---- Records --------------------------------------------------------------------------------------------

TEST(PhotoScreeningRecords, SummaryListsSetFlagsInOrderWithTruncatedPercentages)
{
    struct Case {
        Hint hint;
        QString summary;
    };
    const Case cases[] = {
        { Hint {}, u"未发现明显问题线索"_s },
        { Hint { .faceAnalysisIncomplete = true }, u"部分人脸眼部无法判断"_s },
        { Hint { .brightFraction = 0.5, .overHint = true, .blurHint = true },
            u"疑似过曝：高亮区域 50% · 疑似模糊：预览细节较少"_s },
        { Hint { .darkFraction = 0.004, .underHint = true }, u"疑似欠曝：深暗区域 0%"_s },
        { Hint { .darkFraction = 0.4567, .underHint = true }, u"疑似欠曝：深暗区域 45%"_s },
        { Hint { .brightFraction = 0.999, .overHint = true }, u"疑似过曝：高亮区域 99%"_s },
        // Fractions without their flag are not mentioned.
        { Hint { .darkFraction = 0.9, .brightFraction = 0.9 }, u"未发现明显问题线索"_s },
        { Hint { .darkFraction = 1,
              .brightFraction = 1,
              .overHint = true,
              .underHint = true,
              .blurHint = true,
              .blinkHint = true,
              .faceAnalysisIncomplete = true },
            u"疑似过曝：高亮区域 100% · 疑似欠曝：深暗区域 100% · 疑似模糊：预览细节较少 · "
            u"疑似闭眼：请查看人物眼部 · 部分人脸眼部无法判断"_s },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.summary.toStdString());
        EXPECT_EQ(c.hint.summary(), c.summary);
    }
}

TEST(PhotoScreeningRecords, SettingsJsonRoundTripsAndNeedsEveryKey)
{
    const Settings defaults;
    EXPECT_EQ(settingsFromJson(toJson(defaults)), defaults);
    EXPECT_EQ(toJson(defaults).size(), 9u);

    Settings changed { false, true, false, true, 0.2, 0.7, 3.5, 0.2, 5.9 };
    EXPECT_EQ(settingsFromJson(nlohmann::json::parse(toJson(changed).dump())), changed);

    nlohmann::json extra = toJson(defaults);
    extra["future"] = "ignored";
    extra["duplicateDistance"] = 4; // a whole number is still a JSON number
    EXPECT_EQ(settingsFromJson(extra).duplicateDistance, 4.0);

    for (const char *key : { "exposure", "blur", "blink", "duplicates", "brightArea", "darkArea", "blurThreshold",
             "eyeThreshold", "duplicateDistance" }) {
        SCOPED_TRACE(key);
        nlohmann::json missing = toJson(defaults);
        missing.erase(key);
        EXPECT_THROW(settingsFromJson(missing), TalvexError);
        nlohmann::json wrongType = toJson(defaults);
        wrongType[key] = "1";
        EXPECT_THROW(settingsFromJson(wrongType), TalvexError);
    }
    nlohmann::json numberForSwitch = toJson(defaults);
    numberForSwitch["blink"] = 1;
    EXPECT_THROW(settingsFromJson(numberForSwitch), TalvexError);
    EXPECT_THROW(settingsFromJson(nlohmann::json::array()), TalvexError);
}

TEST(PhotoScreeningRecords, CancellationIsSeenFromEveryThread)
{
    Cancellation cancellation;
    EXPECT_FALSE(cancellation.isCancelled());
    std::thread([&] { cancellation.cancel(); }).join();
    EXPECT_TRUE(cancellation.isCancelled());
    bool seen = false;
    std::thread([&] { seen = cancellation.isCancelled(); }).join();
    EXPECT_TRUE(seen);
    cancellation.cancel();
    EXPECT_TRUE(cancellation.isCancelled());
}

// ---- Arithmetic on exact renderings ---------------------------------------------------------------------

TEST(PhotoScreeningArithmetic, UniformRenderingHasNoHashNoEdgesAndNoExtremes)
{
    // Each average covers 56 pixels, seven counted columns by eight rows of one block, so a flat
    // 128 gives 7168 for the first block and for block column 8 of block row 7 alike.
    const GreyRendering grey = uniform(128);
    EXPECT_EQ(average(grey, 0, 0), 56 * 128);
    EXPECT_EQ(average(grey, 8, 7), 56 * 128);
    // A bit is set only where a block's sum is lower than its left neighbour's, and equal sums
    // never set one, so a flat rendering hashes to 0.
    EXPECT_EQ(differenceHash(grey), 0u);
    // A flat rendering has a zero Laplacian response everywhere, so its variance of 0 lies below
    // the threshold of 12 and counts as blurred.
    EXPECT_EQ(laplacianVariance(grey), 0.0);
    EXPECT_TRUE(blurHint(grey, 12));
    // 128 is neither at most 8 nor at least 247, so neither fraction counts any pixel.
    EXPECT_EQ(darkFraction(grey), 0.0);
    EXPECT_EQ(brightFraction(grey), 0.0);
}

TEST(PhotoScreeningArithmetic, DifferenceHashBitsFollowBlockSumsOfSevenColumns)
{
    // Falling from left to right in every block row sets all 64 bits.
    GreyRendering falling {};
    // Pixel values fall from 250 at x 0 to 37 at x 71, so each block's sum is below its left
    // neighbour's: eight comparisons in each of eight block rows set all 64 bits.
    for (int y = 0; y < kGreyHeight; ++y)
        for (int x = 0; x < kGreyWidth; ++x)
            setPixel(falling, x, y, quint8(250 - 3 * x));
    EXPECT_EQ(differenceHash(falling), ~quint64(0));

    // One darker block: block column 1 of block row 0 is the most significant bit, and the block after it
    // (brighter than its left neighbour) sets nothing.
    GreyRendering first = uniform(100);
    // Block column 1 of row 0 sums 56 × 90 = 5040 against 5600 on its left, which sets bit 63.
    // Block column 2 sums 5600 against 5040, which sets nothing.
    for (int y = 0; y < 8; ++y)
        for (int x = 8; x < 16; ++x)
            setPixel(first, x, y, 90);
    EXPECT_EQ(differenceHash(first), quint64(1) << 63);

    // Block column 8 of block row 7 is the least significant bit.
    GreyRendering last = uniform(100);
    // Columns 64 to 70 of the last eight rows are block column 8, block row 7. It sums 56 × 99 =
    // 5544 against 5600, which sets bit 0.
    for (int y = 56; y < 64; ++y)
        for (int x = 64; x < 71; ++x)
            setPixel(last, x, y, 99);
    EXPECT_EQ(differenceHash(last), quint64(1));

    // The eighth column of each block is not counted: making it bright changes no sum.
    GreyRendering eighth = uniform(100);
    // Column 8 × block + 7 is the eighth column of each nine-pixel-wide block, up to x 71.
    // Alternating it between 0 and 255 would change every sum if that column were counted.
    for (int y = 0; y < kGreyHeight; ++y)
        for (int block = 0; block < 9; ++block)
            setPixel(eighth, 8 * block + 7, y, quint8(block % 2 ? 255 : 0));
    EXPECT_EQ(average(eighth, 3, 2), 5600);
    EXPECT_EQ(differenceHash(eighth), 0u);
}

TEST(PhotoScreeningArithmetic, LaplacianVarianceUsesInteriorPixelsOnly)
{
    // One bright interior pixel: responses 1020 and four times −255, mean 0, over 4340 pixels.
    GreyRendering spot = uniform(0);
    setPixel(spot, 10, 10, 255);
    EXPECT_DOUBLE_EQ(laplacianVariance(spot), (1020.0 * 1020 + 4 * 255.0 * 255) / 4340);

    // A pixel on the border is only ever a neighbour.
    GreyRendering border = uniform(0);
    // A pixel at x 0 never gets a response of its own; it only adds −255 to the response of (1,
    // 10). That makes the mean −255/4340, and the variance is then E[r²] − mean².
    setPixel(border, 0, 10, 255);
    const double mean = -255.0 / 4340;
    EXPECT_DOUBLE_EQ(laplacianVariance(border), 255.0 * 255 / 4340 - mean * mean);

    // A variance equal to the threshold is not blurred.
    const double variance = laplacianVariance(spot);
    EXPECT_FALSE(blurHint(spot, variance));
    EXPECT_TRUE(blurHint(spot, std::nextafter(variance, 1e9)));
}

TEST(PhotoScreeningArithmetic, ExtremeValuesCountAtEightAndTwoFortySeven)
{
    GreyRendering grey = uniform(128);
    // Counts sit on both sides of each boundary: 8 counts as dark and 9 does not, 247 counts as
    // bright and 246 does not. Both fractions divide by all 4608 pixels, not by the interior.
    for (int i = 0; i < 10; ++i)
        grey[size_t(i)] = 8;
    for (int i = 10; i < 30; ++i)
        grey[size_t(i)] = 9;
    for (int i = 30; i < 35; ++i)
        grey[size_t(i)] = 247;
    for (int i = 35; i < 100; ++i)
        grey[size_t(i)] = 246;
    EXPECT_DOUBLE_EQ(darkFraction(grey), 10.0 / 4608);
    EXPECT_DOUBLE_EQ(brightFraction(grey), 5.0 / 4608);
}

// ---- Files through the whole analysis ------------------------------------------------------------------

TEST_F(PhotoScreeningTest, ExposureFlagsCountAShareEqualToTheThreshold)
{
    struct Case {
        int bright;
        int dark;
        bool over;
        bool under;
    };
    // 1613 / 4608 is just above 0.35, 1612 just below; 2304 / 4608 is exactly 0.5.
    const Case cases[]
        = { { 1613, 0, true, false }, { 1612, 0, false, false }, { 0, 2304, false, true }, { 0, 2303, false, false } };
    for (const Case &c : cases) {
        // The trace labels each case by its pixel count, because only one of bright and dark is
        // non-zero in each case.
        SCOPED_TRACE(c.bright + c.dark);
        GreyRendering grey = uniform(128);
        std::fill_n(grey.begin(), c.bright, quint8(255));
        std::fill_n(grey.begin() + c.bright, c.dark, quint8(0));
        // The file goes through the whole read path, and the hash check confirms the analysis
        // recovers exactly the rendering that was saved.
        const QString file = saveGrey(u"exposure.png"_s, grey);
        const auto analysis = analyse(file, Settings {});
        ASSERT_TRUE(analysis);
        EXPECT_DOUBLE_EQ(analysis->hint.brightFraction, c.bright / 4608.0);
        EXPECT_DOUBLE_EQ(analysis->hint.darkFraction, c.dark / 4608.0);
        EXPECT_EQ(analysis->hint.overHint, c.over);
        EXPECT_EQ(analysis->hint.underHint, c.under);
        EXPECT_EQ(analysis->hash, differenceHash(grey));
    }
}

TEST_F(PhotoScreeningTest, SwitchedOffChecksLeaveTheirFlagsFalseButKeepFractions)
{
    const QString file = saveGrey(u"black.png"_s, uniform(0));
    Settings off;
    off.exposure = false;
    off.blur = false;
    off.blink = false;
    // With all three checks off, the flags stay false, but the dark fraction of 1 is still
    // measured and the hash is still filled.
    const auto analysis = analyse(file, off);
    ASSERT_TRUE(analysis);
    EXPECT_EQ(analysis->hint, (Hint { .darkFraction = 1.0 }));

    // Under the defaults, the black file is underexposed and, having no edges, blurred. It is not
    // overexposed, and no face analysis is marked incomplete.
    const auto on = analyse(file, Settings {});
    ASSERT_TRUE(on);
    EXPECT_TRUE(on->hint.underHint);
    EXPECT_TRUE(on->hint.blurHint);
    EXPECT_FALSE(on->hint.overHint);
    EXPECT_FALSE(on->hint.faceAnalysisIncomplete);
}

TEST_F(PhotoScreeningTest, PreviewIsBoundedUprightAndNeverEnlarged)
{
    const QImage wide = texturedPhoto(2000, 1000, 1);
    // The long side is cut to 768 with the aspect kept: 2000 × 1000 gives 768 × 384 for both JPEG
    // and PNG, while 100 × 50 stays as it is.
    EXPECT_EQ(preview(saveImage(u"wide.jpg"_s, wide)).size(), QSize(768, 384));
    EXPECT_EQ(preview(saveImage(u"wide.png"_s, wide)).size(), QSize(768, 384));
    EXPECT_EQ(preview(saveImage(u"small.jpg"_s, texturedPhoto(100, 50, 2))).size(), QSize(100, 50));

    // The orientation tag turns the picture upright.
    const QString turned = saveImage(u"turned.jpg"_s, wide);
    // EXIF orientation 6 is a quarter turn, so the stored 2000 × 1000 image previews as 384 × 768.
    ASSERT_TRUE(Fixtures::exiftool({ u"-Orientation#=6"_s, turned }));
    EXPECT_EQ(preview(turned).size(), QSize(384, 768));
}

TEST_F(PhotoScreeningTest, UnreadableFilesHaveNoPreview)
{
    const QString text = writeFile(u"notes.jpg"_s, "not an image at all");
    const QString empty = writeFile(u"empty.png"_s, {});
    const QString fakeRaw = writeFile(u"fake.nef"_s, "not a raw file");
    // Text, an empty file, a fake raw and two missing paths must each give a null preview and no
    // analysis, never an exception.
    for (const QString &file : { text, empty, fakeRaw, path(u"missing.jpg"_s), path(u"missing.heic"_s) }) {
        SCOPED_TRACE(file.toStdString());
        EXPECT_TRUE(preview(file).isNull());
        EXPECT_FALSE(analyse(file, Settings {}));
    }
    // A null image yields no rendering, which is how a failed preview stops the analysis.
    EXPECT_FALSE(greyRendering(QImage()));
}

TEST_F(PhotoScreeningTest, PipeNamedLikeAPhotoFailsWithoutWaitingForAWriter)
{
    std::vector<Asset> pipes;
    for (const QString &name : { u"pipe.jpg"_s, u"pipe.nef"_s, u"pipe.heic"_s }) {
        // Each named pipe carries a photo extension. An open for reading blocks on a FIFO until a
        // writer arrives, so the code under test must never open it that way.
        ASSERT_EQ(::mkfifo(QFile::encodeName(path(name)).constData(), 0644), 0);
        pipes.push_back(photoAt(path(name)));
    }
    // A reader blocked in open() lets a non-blocking writer in; the writer then closes at once, which releases
    // the reader, so a regression shows as a failed expectation rather than a hung test.
    std::atomic<bool> done = false;
    std::atomic<int> readerWasWaiting = 0;
    // A non-blocking write-only open of a FIFO succeeds only while a reader has it open. A success
    // therefore both records that the code opened the pipe and unblocks that read. The scan stops
    // after about 2000 rounds of 5 ms or when done is set.
    std::thread releaser([&] {
        for (int round = 0; round < 2000 && !done; ++round) {
            for (const Asset &pipe : pipes) {
                const int fd = ::open(QFile::encodeName(pipe.path).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) {
                    ++readerWasWaiting;
                    ::close(fd);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    for (const Asset &pipe : pipes)
        EXPECT_TRUE(preview(pipe.path).isNull()) << pipe.path.toStdString();
    // The run treats all three pipes as failed photos and produces no hints.
    const Result result = run(pipes, Settings {}, Cancellation {});
    // Setting done stops the releaser's loop early, so join does not wait out all its rounds.
    done = true;
    releaser.join();
    EXPECT_EQ(readerWasWaiting, 0);
    EXPECT_EQ(result.failed, 3);
    EXPECT_TRUE(result.hints.isEmpty());
}

TEST_F(PhotoScreeningTest, TransparentPartsRenderBlack)
{
    QImage image(144, 128, QImage::Format_ARGB32);
    // The left half is transparent white and the right half opaque white. The transparent half
    // must render as black, giving about half dark and half bright. The 0.03 margin covers scaling
    // at the seam.
    image.fill(qRgba(255, 255, 255, 0));
    for (int y = 0; y < 128; ++y)
        for (int x = 72; x < 144; ++x)
            image.setPixel(x, y, qRgba(255, 255, 255, 255));
    const auto grey = greyRendering(preview(saveImage(u"half.png"_s, image)));
    ASSERT_TRUE(grey);
    EXPECT_NEAR(darkFraction(*grey), 0.5, 0.03);
    EXPECT_NEAR(brightFraction(*grey), 0.5, 0.03);
}

TEST_F(PhotoScreeningTest, RawGivesItsEmbeddedThumbnailHoweverSmallElseItsFullImage)
{
    // A dark raw image behind a small white thumbnail: the thumbnail is what is analysed.
    const QString withThumbnail = writeFile(u"thumb.dng"_s, makeDng(QSize(1200, 900), 2000, 1, QSize(160, 120), 255));
    // The 160 × 120 thumbnail is returned as the preview even though it is smaller than 768, and
    // the dark raw data behind it is not used.
    const QImage small = preview(withThumbnail);
    ASSERT_FALSE(small.isNull());
    EXPECT_EQ(small.size(), QSize(160, 120));
    const auto fromThumbnail = analyse(withThumbnail, Settings {});
    ASSERT_TRUE(fromThumbnail);
    // The thumbnail is all white, so every rendered pixel is bright.
    EXPECT_DOUBLE_EQ(fromThumbnail->hint.brightFraction, 1.0);

    // Without a thumbnail the raw image itself is developed and reduced.
    const QString bare = writeFile(u"bare.dng"_s, makeDng(QSize(1200, 900), 65535, 1));
    const QImage full = preview(bare);
    ASSERT_FALSE(full.isNull());
    // 1200 × 900 scales to 768 × 576, the long side at 768 and 900 × 0.64 = 576.
    EXPECT_EQ(full.size(), QSize(768, 576));
    const auto fromFull = analyse(bare, Settings {});
    ASSERT_TRUE(fromFull);
    EXPECT_GT(fromFull->hint.brightFraction, 0.9);

    // The camera's orientation turns both upright.
    EXPECT_EQ(preview(writeFile(u"turned-thumb.dng"_s, makeDng(QSize(120, 90), 2000, 6, QSize(160, 120), 255))).size(),
        QSize(120, 160));
    EXPECT_EQ(preview(writeFile(u"turned-bare.dng"_s, makeDng(QSize(1200, 900), 2000, 6))).size(), QSize(576, 768));
}

TEST_F(PhotoScreeningTest, TiffNamedAsRawIsStillReadWhenLibRawDoesNotKnowIt)
{
    // TIFF data is saved under a .dng name. The expected preview is 768 × 614, from 800 × 768 /
    // 1000 = 614.4.
    const QString file = saveImage(u"scan.dng"_s, texturedPhoto(1000, 800, 3), "TIFF");
    EXPECT_EQ(preview(file).size(), QSize(768, 614));
}

TEST_F(PhotoScreeningTest, HeicIsDecodedWholeAndReduced)
{
    // Both an HEVC encoder and an HEVC decoder are needed to write the fixture and read it back,
    // so the test is skipped when either is missing.
    if (!heif_have_encoder_for_format(heif_compression_HEVC) || !heif_have_decoder_for_format(heif_compression_HEVC))
        GTEST_SKIP() << "libheif has no HEVC codec here";
    constexpr int width = 1600;
    constexpr int height = 1200;
    heif_context *context = heif_context_alloc();
    heif_encoder *encoder = nullptr;
    ASSERT_EQ(heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder).code, heif_error_Ok);
    heif_encoder_set_lossy_quality(encoder, 90);
    heif_image *image = nullptr;
    ASSERT_EQ(
        heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image).code, heif_error_Ok);
    heif_image_add_plane(image, heif_channel_interleaved, width, height, 8);
    int stride = 0;
    // Rows can be padded, so each row starts at y × stride rather than at y × 3 × width.
    uint8_t *plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    // Left half black, right half white.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            std::fill_n(plane + y * stride + 3 * x, 3, uint8_t(x < width / 2 ? 0 : 255));
    const QString file = path(u"photo.heic"_s);
    ASSERT_EQ(heif_context_encode_image(context, image, encoder, nullptr, nullptr).code, heif_error_Ok);
    ASSERT_EQ(heif_context_write_to_file(context, QFile::encodeName(file).constData()).code, heif_error_Ok);
    // The libheif objects are released only after the file is written. An ASSERT failing before
    // this point returns early without releasing them.
    heif_image_release(image);
    heif_encoder_release(encoder);
    heif_context_free(context);

    const QImage decoded = preview(file);
    // 1600 × 1200 reduces to 768 × 576. The 0.05 margins allow for lossy compression blurring the
    // black and white seam.
    EXPECT_EQ(decoded.size(), QSize(768, 576));
    const auto analysis = analyse(file, Settings {});
    ASSERT_TRUE(analysis);
    EXPECT_NEAR(analysis->hint.darkFraction, 0.5, 0.05);
    EXPECT_NEAR(analysis->hint.brightFraction, 0.5, 0.05);
}

TEST_F(PhotoScreeningTest, SharpTextureIsNotBlurredAndItsSmoothedCopyIs)
{
    const QImage sharp = texturedPhoto(1200, 800, 4);
    const QImage smooth = smoothPhoto(1200, 800);
    // Both photos go through JPEG. The random texture must keep enough Laplacian variance to stay
    // unblurred and have no exposure flags, while the gradient must fall below the threshold.
    const auto sharpAnalysis = analyse(saveImage(u"sharp.jpg"_s, sharp), Settings {});
    const auto smoothAnalysis = analyse(saveImage(u"smooth.jpg"_s, smooth), Settings {});
    ASSERT_TRUE(sharpAnalysis);
    ASSERT_TRUE(smoothAnalysis);
    EXPECT_FALSE(sharpAnalysis->hint.blurHint);
    EXPECT_TRUE(smoothAnalysis->hint.blurHint);
    EXPECT_FALSE(sharpAnalysis->hint.overHint || sharpAnalysis->hint.underHint);
}

// ---- Similar-photo grouping on exact hashes -----------------------------------------------------------

Frame frame(const QString &path, quint64 hash, const QString &id = {})
{
    // With no id given, the asset id is the name without its extension, so "/s/a.jpg" becomes "a".
    return Frame { photoAt(path, id.isEmpty() ? QFileInfo(path).completeBaseName() : id), hash };
}

TEST(PhotoScreeningSimilar, ComparesEveryFrameWithTheAnchorOnly)
{
    const Cancellation cancellation;
    // B is 2 bits from A, C 2 bits from B but 4 from A.
    const std::vector<Frame> frames { frame(u"/s/c.jpg"_s, 0b1111), frame(u"/s/a.jpg"_s, 0b0000),
        frame(u"/s/b.jpg"_s, 0b0011) };
    const auto groups = similarGroups(frames, 3, cancellation);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].assetIDs, (QStringList { u"a"_s, u"b"_s }));
    // The title is the first name in the group and its count.
    EXPECT_EQ(groups[0].title, u"a.jpg 起 · 2 张"_s);
    EXPECT_EQ(groups[0].kind, PhotoGroupKind::Similar);
    // The group id must equal stableID over the same two ids, here passed in the other order.
    EXPECT_EQ(groups[0].id, PhotoGrouping::stableID(PhotoGroupKind::Similar, { u"b"_s, u"a"_s }));
}

TEST(PhotoScreeningSimilar, TwelveMissesInARowEndTheScan)
{
    const Cancellation cancellation;
    for (const int misses : { 11, 12 }) {
        SCOPED_TRACE(misses);
        // Random hashes lie about 32 bits from each other and from the anchor.
        QRandomGenerator random(99);
        std::vector<Frame> frames { frame(u"/s/p000.jpg"_s, 0) };
        for (int i = 1; i <= misses; ++i)
            frames.push_back(frame(u"/s/p%1.jpg"_s.arg(i, 3, 10, QLatin1Char('0')), random.generate64()));
        frames.push_back(frame(u"/s/p999.jpg"_s, 1));
        // p999 lies 1 bit from p000's hash of 0. With 11 unmatched photos in between it is still
        // reached, but the twelfth miss in a row ends the scan before it.
        const auto groups = similarGroups(frames, 3, cancellation);
        if (misses == 11) {
            ASSERT_EQ(groups.size(), 1u);
            EXPECT_EQ(groups[0].assetIDs, (QStringList { u"p000"_s, u"p999"_s }));
        } else {
            EXPECT_TRUE(groups.empty());
        }
    }
}

TEST(PhotoScreeningSimilar, GroupsHoldAtMost256Photos)
{
    const Cancellation cancellation;
    std::vector<Frame> frames;
    // Zero-padded names keep name order equal to index order, so the split at 256 falls after
    // p255.
    for (int i = 0; i < 300; ++i)
        frames.push_back(frame(u"/s/p%1.jpg"_s.arg(i, 3, 10, QLatin1Char('0')), 42));
    // 300 identical hashes at distance 0 are split into a full group of 256 and a second group of
    // 44, whose title starts at p256.
    const auto groups = similarGroups(frames, 0, cancellation);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].title, u"p000.jpg 起 · 256 张"_s);
    EXPECT_EQ(groups[0].assetIDs.size(), 256);
    EXPECT_EQ(groups[1].title, u"p256.jpg 起 · 44 张"_s);
    EXPECT_EQ(groups[1].assetIDs.size(), 44);
}

TEST(PhotoScreeningSimilar, DistanceIsTruncatedTowardZeroAndBounded)
{
    const Cancellation cancellation;
    // Distances from a: b 3 bits, c 4 bits, d 64 bits.
    const std::vector<Frame> frames { frame(u"/s/a.jpg"_s, 0), frame(u"/s/b.jpg"_s, 0b111),
        frame(u"/s/c.jpg"_s, 0b1111), frame(u"/s/d.jpg"_s, ~quint64(0)), frame(u"/s/e.jpg"_s, 0) };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    struct Case {
        double distance;
        QStringList firstGroup;
    };
    // The distance is truncated toward zero: 3.9 acts as 3, and 0.5 and −0.5 act as 0, which keeps
    // only e's identical hash. Anything from 64 up, even infinity, admits every frame. Negative
    // values and NaN give no groups.
    const Case cases[] = {
        { 3.0, { u"a"_s, u"b"_s, u"e"_s } },
        { 3.9, { u"a"_s, u"b"_s, u"e"_s } },
        { 0.5, { u"a"_s, u"e"_s } },
        { -0.5, { u"a"_s, u"e"_s } },
        { 0, { u"a"_s, u"e"_s } },
        { 64, { u"a"_s, u"b"_s, u"c"_s, u"d"_s, u"e"_s } },
        { 1e300, { u"a"_s, u"b"_s, u"c"_s, u"d"_s, u"e"_s } },
        { infinity, { u"a"_s, u"b"_s, u"c"_s, u"d"_s, u"e"_s } },
        { -1, {} },
        { -infinity, {} },
        { nan, {} },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.distance);
        const auto groups = similarGroups(frames, c.distance, cancellation);
        if (c.firstGroup.isEmpty()) {
            EXPECT_TRUE(groups.empty());
            continue;
        }
        ASSERT_FALSE(groups.empty());
        EXPECT_EQ(groups[0].assetIDs, c.firstGroup);
    }
}

TEST_F(PhotoScreeningTest, SimilarFoldersAreStandardisedButLinksNotFollowed)
{
    const Cancellation cancellation;
    ASSERT_TRUE(QDir().mkpath(path(u"real"_s)));
    ASSERT_TRUE(QFile::link(path(u"real"_s), path(u"link"_s)));
    // a's path normalises to /y, so a and b share a folder and group. c has the same hash but
    // lives in /z and is kept apart. link is a symlink to real but is not resolved, so d and e
    // stay in different folders.
    const auto groups = similarGroups(
        { frame(root() + u"/x/../y/a.jpg"_s, 7), frame(root() + u"/y/b.jpg"_s, 7), frame(root() + u"/z/c.jpg"_s, 7),
            frame(root() + u"/real/d.jpg"_s, 9), frame(root() + u"/link/e.jpg"_s, 9) },
        0, cancellation);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].assetIDs, (QStringList { u"a"_s, u"b"_s }));
}

TEST(PhotoScreeningSimilar, NamesSortInFileManagerOrder)
{
    const Cancellation cancellation;
    const auto groups = similarGroups(
        { frame(u"/s/IMG_10.jpg"_s, 5), frame(u"/s/img_9.jpg"_s, 5), frame(u"/s/IMG_2.jpg"_s, 5) }, 0, cancellation);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].assetIDs, (QStringList { u"IMG_2"_s, u"img_9"_s, u"IMG_10"_s }));
    EXPECT_EQ(groups[0].title, u"IMG_2.jpg 起 · 3 张"_s);
}

TEST(PhotoScreeningSimilar, ResultDoesNotDependOnCompletionOrder)
{
    const Cancellation cancellation;
    // Names that compare equal and titles that compare equal: only the ids can order them.
    std::vector<Frame> frames { frame(u"/one/a.jpg"_s, 1, u"A2"_s), frame(u"/one/A.jpg"_s, 1, u"A1"_s),
        frame(u"/two/a.jpg"_s, 9, u"B1"_s), frame(u"/two/b.jpg"_s, 9, u"B2"_s), frame(u"/one/A.JPG"_s, 1, u"A3"_s),
        frame(u"/two/c.jpg"_s, 9, u"B3"_s) };
    const auto expected = similarGroups(frames, 0, cancellation);
    ASSERT_EQ(expected.size(), 2u);
    // The /one group is picked out by its size of 3 and its first id starting with A.
    const auto one = std::find_if(expected.begin(), expected.end(),
        [](const PhotoGroup &g) { return g.assetIDs.size() == 3 && g.assetIDs.first().startsWith(u'A'); });
    ASSERT_NE(one, expected.end());
    EXPECT_EQ(one->assetIDs, (QStringList { u"A1"_s, u"A2"_s, u"A3"_s }));
    // Sorting by id first makes next_permutation walk all 720 orders of the six frames, and each
    // order must give exactly the first result.
    std::sort(frames.begin(), frames.end(), [](const Frame &a, const Frame &b) { return a.asset.id < b.asset.id; });
    do {
        EXPECT_EQ(similarGroups(frames, 0, cancellation), expected);
    } while (std::next_permutation(
        frames.begin(), frames.end(), [](const Frame &a, const Frame &b) { return a.asset.id < b.asset.id; }));
}

TEST(PhotoScreeningSimilar, CancellationDropsEveryGroup)
{
    Cancellation cancellation;
    // A cancellation made beforehand returns no groups, even for two identical hashes.
    cancellation.cancel();
    EXPECT_TRUE(similarGroups({ frame(u"/s/a.jpg"_s, 0), frame(u"/s/b.jpg"_s, 0) }, 3, cancellation).empty());
}

// ---- Runs ----------------------------------------------------------------------------------------------

TEST_F(PhotoScreeningTest, RunWithoutPhotosReportsNothing)
{
    Asset video;
    // The file is a readable PNG, but it is marked as a video, so the run skips it.
    video.path = saveImage(u"clip.png"_s, texturedPhoto(80, 80, 6));
    video.kind = MediaKind::Video;
    for (const std::vector<Asset> &assets : { std::vector<Asset> {}, std::vector<Asset> { video } }) {
        ProgressLog log;
        // Neither an empty list nor a non-photo list may report progress, produce hints or count
        // failures.
        const Result result = run(assets, Settings {}, Cancellation {}, log.function());
        EXPECT_TRUE(log.reports.empty());
        EXPECT_TRUE(result.groups.empty());
        EXPECT_TRUE(result.hints.isEmpty());
        EXPECT_EQ(result.failed, 0);
    }
}

TEST_F(PhotoScreeningTest, RunOfOnePhotoReportsOnce)
{
    const Asset photo = photoAt(saveGrey(u"only.png"_s, uniform(0)));
    ProgressLog log;
    // A single photo yields exactly one report, carrying the final counts and the file name.
    const Result result = run({ photo }, Settings {}, Cancellation {}, log.function());
    ASSERT_EQ(log.reports.size(), 1u);
    EXPECT_EQ(log.reports[0], (Progress { 1, 1, 0, 0, 1, 1, 0, u"only.png"_s }));
    ASSERT_EQ(result.hints.size(), 1);
    EXPECT_TRUE(result.hints.value(photo.id).underHint);
}

TEST_F(PhotoScreeningTest, RunCountsFindingsFailuresAndGroupsDuplicates)
{
    std::vector<Asset> assets;
    const QImage scene = texturedPhoto(900, 600, 7);
    // The two shoot copies of the same scene group together. The identical copy in elsewhere is in
    // another folder and does not join them.
    assets.push_back(photoAt(saveImage(u"shoot/a.jpg"_s, scene)));
    assets.push_back(photoAt(saveImage(u"shoot/b.jpg"_s, scene)));
    assets.push_back(photoAt(saveImage(u"elsewhere/a.jpg"_s, scene)));
    assets.push_back(photoAt(saveGrey(u"shoot/dark.png"_s, uniform(0))));
    // Bright, and falling from left to right so that its hash is far from the dark one's.
    GreyRendering bright {};
    for (int y = 0; y < kGreyHeight; ++y)
        for (int x = 0; x < kGreyWidth; ++x)
            setPixel(bright, x, y, quint8(255 - x / 9));
    assets.push_back(photoAt(saveGrey(u"shoot/bright.png"_s, bright)));
    // The missing file counts as a failure and gets no hint. The PDF is not a photo, so it is
    // neither counted nor given a hint.
    assets.push_back(photoAt(path(u"shoot/missing.jpg"_s)));
    Asset document;
    document.path = writeFile(u"shoot/notes.pdf"_s, "%PDF-1.4");
    document.kind = MediaKind::Document;
    assets.push_back(document);
    for (int i = 0; i < 8; ++i)
        assets.push_back(photoAt(saveImage(u"shoot/z%1.jpg"_s.arg(i), texturedPhoto(600, 400, 100 + quint32(i)))));

    ProgressLog log;
    Settings settings;
    const Result result = run(assets, settings, Cancellation {}, log.function());

    EXPECT_EQ(result.failed, 1);
    // 14 photos minus the one missing file leaves 13 hints. The blur count of 2 comes from the
    // flat dark file and the gentle bright gradient.
    EXPECT_EQ(result.hints.size(), 13);
    EXPECT_FALSE(result.hints.contains(assets[5].id));
    EXPECT_FALSE(result.hints.contains(document.id));
    EXPECT_TRUE(result.hints.value(assets[3].id).underHint);
    EXPECT_TRUE(result.hints.value(assets[4].id).overHint);

    ASSERT_EQ(result.groups.size(), 1u);
    EXPECT_EQ(result.groups[0].assetIDs, (QStringList { assets[0].id, assets[1].id }));
    EXPECT_EQ(result.groups[0].title, u"a.jpg 起 · 2 张"_s);

    ASSERT_FALSE(log.reports.empty());
    // Reports may come from at most three threads, matching the three workers the run uses.
    EXPECT_LE(log.threads.size(), 3u);
    // Reports arrive from several threads in any order, so the final one is found by its highest
    // completed count, not by its position.
    const auto final = std::max_element(log.reports.begin(), log.reports.end(),
        [](const Progress &a, const Progress &b) { return a.completed < b.completed; });
    EXPECT_EQ(final->completed, 14);
    EXPECT_EQ(final->total, 14);
    EXPECT_EQ(final->failed, 1);
    EXPECT_EQ(final->bright, 1);
    EXPECT_EQ(final->dark, 1);
    EXPECT_EQ(final->blur, 2);
    for (const Progress &report : log.reports)
        EXPECT_EQ(report.total, 14);

    settings.duplicates = false;
    // Switching duplicates off removes the group while the rest of the run stays the same.
    EXPECT_TRUE(run(assets, settings, Cancellation {}).groups.empty());
}

TEST_F(PhotoScreeningTest, ProgressReportsTheFirstAndLastPhotoAndFewInBetween)
{
    std::vector<Asset> assets;
    for (int i = 0; i < 40; ++i)
        assets.push_back(photoAt(saveGrey(u"p%1.png"_s.arg(i, 2, 10, QLatin1Char('0')), uniform(quint8(20 + i)))));
    ProgressLog log;
    const auto start = std::chrono::steady_clock::now();
    run(assets, Settings {}, Cancellation {}, log.function());
    // The elapsed time sets how many in-between reports the throttle may allow.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::vector<qint64> counts;
    for (const Progress &report : log.reports)
        counts.push_back(report.completed);
    std::sort(counts.begin(), counts.end());
    ASSERT_FALSE(counts.empty());
    EXPECT_EQ(counts.front(), 1);
    EXPECT_EQ(counts.back(), 40);
    // After sorting, adjacent equal counts would mean the same completed count was reported twice.
    EXPECT_EQ(std::adjacent_find(counts.begin(), counts.end()), counts.end()) << "a count reported twice";
    // Apart from the first and the last, one report per 0.2 s at the most, however fast the photos go.
    EXPECT_LE(double(counts.size()), 2 + std::floor(seconds / 0.2));
}

TEST_F(PhotoScreeningTest, CancelledRunKeepsFinishedPhotosAndStartsNoMore)
{
    std::vector<Asset> assets;
    // All 24 files are 1600 × 1200 JPEGs of the same scene, so each one takes a while to decode.
    const QImage scene = texturedPhoto(1600, 1200, 8);
    for (int i = 0; i < 24; ++i)
        assets.push_back(photoAt(saveImage(u"p%1.jpg"_s.arg(i, 2, 10, QLatin1Char('0')), scene)));

    Cancellation before;
    before.cancel();
    ProgressLog quiet;
    // A cancellation made before the run stops any photo from starting: no reports, no hints and
    // no failures.
    const Result none = run(assets, Settings {}, before, quiet.function());
    EXPECT_TRUE(quiet.reports.empty());
    EXPECT_TRUE(none.hints.isEmpty());
    EXPECT_EQ(none.failed, 0);

    Cancellation during;
    std::mutex lock;
    qint64 reported = 0;
    // The callback runs on the worker threads, so it takes the lock to keep the highest completed
    // count. It then cancels on its very first report.
    const Result partial = run(assets, Settings {}, during, [&](const Progress &progress) {
        std::lock_guard guard(lock);
        reported = std::max(reported, progress.completed);
        during.cancel();
    });
    // Each of the three workers finishes the photo it holds and takes no other.
    EXPECT_GE(partial.hints.size(), 1);
    EXPECT_LE(partial.hints.size(), 3);
    EXPECT_GE(qint64(partial.hints.size()), reported);
    // A cancelled run produces no groups, in line with grouping dropping every group once
    // cancelled.
    EXPECT_TRUE(partial.groups.empty());
}

} // namespace
} // namespace Talvex
