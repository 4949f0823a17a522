/*
 * Tests PhotoGrouping's three entry points. captureTime turns EXIF or zoned ISO capture dates into
 * seconds. build forms RAW+JPEG pairs from files sharing a stem, folder and camera, and forms
 * bursts from shots close in time. stableID derives group identifiers independent of input order.
 * The helpers build assets straight from metadata strings, so no image files are read except for
 * the symbolic link case.
 */
#include "PhotoGrouping.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include "FileSystem.h"
#include "TestSupport.h"

using namespace Qt::Literals::StringLiterals;
using namespace Talvex;

namespace
{

// A null date, subsecond or camera leaves its key out of the metadata entirely, while an empty
// string inserts an empty value; the pairing cases rely on this difference.
Asset photo(const QString &path, const QString &date, const QString &subsecond = {}, const QString &camera = u"X-T5"_s)
{
    Asset asset { .path = path, .kind = MediaKind::Photo };
    if (!camera.isNull())
        asset.metadata.insert(u"camera"_s, camera);
    if (!date.isNull())
        asset.metadata.insert(u"captureDate"_s, date);
    if (!subsecond.isNull())
        asset.metadata.insert(u"captureSubsecond"_s, subsecond);
    return asset;
}

// Photos `step` seconds apart in one folder, starting at 10:00:00.
std::vector<Asset> sequence(int count, double step)
{
    std::vector<Asset> assets;
    for (int i = 0; i < count; ++i) {
        // For example, i = 3 and step 0.5 give at = 1.5, so whole = 1 and hundredths = 50,
        // producing 10:00:01 with subsecond "50". The hour is fixed, so a sequence must stay under
        // 3600 seconds.
        const double at = i * step;
        const int whole = int(at);
        const int hundredths = int(std::lround((at - whole) * 100));
        const QString date
            = u"2024:05:01 10:%1:%2"_s.arg(whole / 60, 2, 10, QChar(u'0')).arg(whole % 60, 2, 10, QChar(u'0'));
        // The zero-padded index keeps names in capture order.
        assets.push_back(photo(
            u"/shoot/IMG_%1.JPG"_s.arg(i, 4, 10, QChar(u'0')), date, u"%1"_s.arg(hundredths, 2, 10, QChar(u'0'))));
    }
    return assets;
}

// Pairs are dropped and sizes sorted, so the comparison ignores which burst comes first.
std::vector<qsizetype> burstSizes(const std::vector<PhotoGroup> &groups)
{
    std::vector<qsizetype> sizes;
    for (const PhotoGroup &group : groups)
        if (group.kind == PhotoGroupKind::Burst)
            sizes.push_back(group.assetIDs.size());
    std::sort(sizes.begin(), sizes.end());
    return sizes;
}

} // namespace

TEST(PhotoGroupingTest, CaptureTimeReadsExifDateInUtcWithSubseconds)
{
    const auto at = PhotoGrouping::captureTime(photo(u"/a.jpg"_s, u"2024:05:01 10:20:30"_s));
    ASSERT_TRUE(at);
    // 2024-05-01T10:20:30Z is 1714558830 seconds after 1970.
    EXPECT_DOUBLE_EQ(*at + kReferenceEpochOffset, 1714558830.0);
    // The subsecond digits are read as a decimal fraction, so "45" adds 0.45 s and "045" adds
    // 0.045 s.
    EXPECT_NEAR(*PhotoGrouping::captureTime(photo(u"/a.jpg"_s, u"2024:05:01 10:20:30"_s, u"45"_s)) - *at, 0.45, 1e-6);
    EXPECT_NEAR(*PhotoGrouping::captureTime(photo(u"/a.jpg"_s, u"2024:05:01 10:20:30"_s, u"045"_s)) - *at, 0.045, 1e-6);
    // A subsecond that is not a number adds nothing rather than rejecting the date.
    EXPECT_DOUBLE_EQ(*PhotoGrouping::captureTime(photo(u"/a.jpg"_s, u"2024:05:01 10:20:30"_s, u"x"_s)) - *at, 0.0);
    // Zoned ISO times are converted to UTC: 18:20:30+08:00 is the same instant as 10:20:30Z.
    EXPECT_DOUBLE_EQ(*PhotoGrouping::captureTime(photo(u"/a.jpg"_s, u"2024-05-01T18:20:30+08:00"_s)), *at);
    EXPECT_DOUBLE_EQ(*PhotoGrouping::captureTime(photo(u"/a.jpg"_s, u"2024-05-01T10:20:30Z"_s)), *at);

    // Each of these is refused: dashes with a space, month 13, February 30, a one-digit second, an
    // empty string, and an ISO time without a zone.
    for (const QString &bad : { u"2024-05-01 10:20:30"_s, u"2024:13:01 10:20:30"_s, u"2024:02:30 10:20:30"_s,
             u"2024:05:01 10:20:3"_s, u""_s, u"2024-05-01T10:20:30"_s }) {
        SCOPED_TRACE(bad.toStdString());
        EXPECT_FALSE(PhotoGrouping::captureTime(photo(u"/a.jpg"_s, bad)));
    }
    EXPECT_FALSE(PhotoGrouping::captureTime(photo(u"/a.jpg"_s, QString())));
}

TEST(PhotoGroupingTest, PairsRawAndJpegWithinOneSecond)
{
    // Subseconds "0" and "9" put the two files 0.9 s apart, inside the one-second window.
    const std::vector<Asset> close { photo(u"/s/IMG_0001.ARW"_s, u"2024:05:01 10:20:30"_s, u"0"_s),
        photo(u"/s/IMG_0001.JPG"_s, u"2024:05:01 10:20:30"_s, u"9"_s) };
    const auto groups = PhotoGrouping::build(close, 1.0, 8.0);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].kind, PhotoGroupKind::RawJPEG);
    EXPECT_EQ(groups[0].title, u"IMG_0001"_s);
    EXPECT_EQ(groups[0].assetIDs, (QStringList { close[0].id, close[1].id }));
    // stableID is given the ids reversed and still matches, so it orders them itself.
    EXPECT_EQ(groups[0].id, PhotoGrouping::stableID(PhotoGroupKind::RawJPEG, { close[1].id, close[0].id }));

    // These are 1.2 s apart, too far for a pair and for a burst with a 1.0 s gap.
    const std::vector<Asset> apart { photo(u"/s/IMG_0001.ARW"_s, u"2024:05:01 10:20:30"_s, u"0"_s),
        photo(u"/s/IMG_0001.JPG"_s, u"2024:05:01 10:20:31"_s, u"2"_s) };
    EXPECT_TRUE(PhotoGrouping::build(apart, 1.0, 8.0).empty());
}

TEST(PhotoGroupingTest, PairKeysFollowNameCaseFolderAndCamera)
{
    const QString t = u"2024:05:01 10:20:30"_s;
    // Stems match case-sensitively but extensions do not. Folder and camera must agree and the
    // camera must be non-empty. Two JPEGs make no pair, and a HEIC joins an existing pair.
    const struct {
        const char *what;
        std::vector<Asset> assets;
        std::size_t pairs;
    } cases[] = {
        { "name case differs", { photo(u"/s/IMG_1.ARW"_s, t), photo(u"/s/img_1.jpg"_s, t) }, 0 },
        { "extension case ignored", { photo(u"/s/IMG_1.ARW"_s, t), photo(u"/s/IMG_1.jpeg"_s, t) }, 1 },
        { "two folders", { photo(u"/a/IMG_1.ARW"_s, t), photo(u"/b/IMG_1.JPG"_s, t) }, 0 },
        { "two cameras", { photo(u"/s/IMG_1.ARW"_s, t), photo(u"/s/IMG_1.JPG"_s, t, {}, u"Z9"_s) }, 0 },
        { "no camera", { photo(u"/s/IMG_1.ARW"_s, t, {}, QString()), photo(u"/s/IMG_1.JPG"_s, t, {}, QString()) }, 0 },
        { "empty camera", { photo(u"/s/IMG_1.ARW"_s, t, {}, u""_s), photo(u"/s/IMG_1.JPG"_s, t, {}, u""_s) }, 0 },
        { "two jpegs", { photo(u"/s/IMG_1.JPG"_s, t), photo(u"/s/IMG_1.jpeg"_s, t) }, 0 },
        { "heic joins", { photo(u"/s/IMG_1.ARW"_s, t), photo(u"/s/IMG_1.JPG"_s, t), photo(u"/s/IMG_1.HEIC"_s, t) }, 1 },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const auto groups = PhotoGrouping::build(c.assets, 1.0, 8.0);
        const auto pairs = std::count_if(
            groups.begin(), groups.end(), [](const PhotoGroup &g) { return g.kind == PhotoGroupKind::RawJPEG; });
        EXPECT_EQ(std::size_t(pairs), c.pairs);
        if (c.pairs == 1) {
            // The pair is read from the back because bursts are ordered before pairs.
            EXPECT_EQ(groups.back().assetIDs.size(), qsizetype(c.assets.size()));
        }
    }
}

TEST(PhotoGroupingTest, FolderReachedThroughLinkIsTheSameFolder)
{
    QTemporaryDir dir;
    QDir(dir.path()).mkpath(u"real"_s);
    QFile::link(dir.filePath(u"real"_s), dir.filePath(u"link"_s));
    const QString t = u"2024:05:01 10:20:30"_s;
    const auto groups = PhotoGrouping::build(
        { photo(dir.filePath(u"real/IMG_1.ARW"_s), t), photo(dir.filePath(u"link/IMG_1.JPG"_s), t) }, 1.0, 8.0);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].kind, PhotoGroupKind::RawJPEG);
}

TEST(PhotoGroupingTest, BurstsSplitByGapSpanAndCount)
{
    EXPECT_EQ(burstSizes(PhotoGrouping::build(sequence(34, 0.5), 1.0, 8.0)), (std::vector<qsizetype> { 17, 17 }));
    EXPECT_EQ(burstSizes(PhotoGrouping::build(sequence(60, 0.1), 1.0, 8.0)), (std::vector<qsizetype> { 30, 30 }));
    EXPECT_EQ(burstSizes(PhotoGrouping::build(sequence(4, 1.5), 1.0, 8.0)), std::vector<qsizetype> {});

    // A negative gap only lets equal times join.
    std::vector<Asset> equal = sequence(3, 0.0);
    equal.push_back(sequence(1, 0.5)[0]);
    equal.back().path = u"/shoot/IMG_9999.JPG"_s;
    equal.back().metadata[u"captureSubsecond"_s] = u"5"_s;
    // With a negative or NaN gap, the 0.5 s shot stays out and only the three equal times form a
    // burst.
    EXPECT_EQ(burstSizes(PhotoGrouping::build(equal, -1.0, 8.0)), std::vector<qsizetype> { 3 });
    EXPECT_EQ(burstSizes(PhotoGrouping::build(equal, std::nan(""), 8.0)), std::vector<qsizetype> { 3 });
}

TEST(PhotoGroupingTest, PairCountsAsOneMomentOfABurst)
{
    // The pair and IMG_2 0.5 s later make three assets but only two moments. The pair is also
    // reported as its own group.
    std::vector<Asset> assets { photo(u"/s/IMG_1.ARW"_s, u"2024:05:01 10:20:30"_s),
        photo(u"/s/IMG_1.JPG"_s, u"2024:05:01 10:20:30"_s),
        photo(u"/s/IMG_2.JPG"_s, u"2024:05:01 10:20:30"_s, u"5"_s) };
    const auto groups = PhotoGrouping::build(assets, 1.0, 8.0);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].kind, PhotoGroupKind::Burst);
    EXPECT_EQ(groups[0].title, u"IMG_1.ARW 起 · 2 个拍摄时刻"_s);
    EXPECT_EQ(groups[0].assetIDs, (QStringList { assets[0].id, assets[1].id, assets[2].id }));
    EXPECT_EQ(groups[1].kind, PhotoGroupKind::RawJPEG);
}

TEST(PhotoGroupingTest, OrdersBurstsBeforePairsAndTitlesByNumber)
{
    std::vector<Asset> assets;
    // Each folder gets three shots one second apart at 30, 31 and 32 s, so a gap of exactly 1.0
    // still joins them.
    for (const QString &folder : { u"/x"_s, u"/y"_s }) {
        const QString stem = folder == u"/x"_s ? u"IMG_10"_s : u"IMG_2"_s;
        for (int i = 0; i < 3; ++i)
            assets.push_back(
                photo(folder + u'/' + stem + (i ? u"_%1.JPG"_s.arg(i) : u".JPG"_s), u"2024:05:01 10:20:3%1"_s.arg(i)));
    }
    assets.push_back(photo(u"/z/A.ARW"_s, u"2024:05:01 11:00:00"_s));
    assets.push_back(photo(u"/z/A.JPG"_s, u"2024:05:01 11:00:00"_s));
    const auto groups = PhotoGrouping::build(assets, 1.0, 8.0);
    ASSERT_EQ(groups.size(), 3u);
    // IMG_2 sorts before IMG_10 because titles compare by number, not by text; the 11:00 pair
    // comes last.
    EXPECT_EQ(groups[0].title, u"IMG_2.JPG 起 · 3 个拍摄时刻"_s);
    EXPECT_EQ(groups[1].title, u"IMG_10.JPG 起 · 3 个拍摄时刻"_s);
    EXPECT_EQ(groups[2].kind, PhotoGroupKind::RawJPEG);
}

TEST(PhotoGroupingTest, IdentifiersDoNotDependOnInputOrder)
{
    std::vector<Asset> assets = sequence(5, 0.2);
    // The ARW matches IMG_0000's stem and time, so the input holds both a pair and a burst.
    assets.push_back(photo(u"/shoot/IMG_0000.ARW"_s, u"2024:05:01 10:00:00"_s, u"00"_s));
    const auto forward = PhotoGrouping::build(assets, 1.0, 8.0);
    std::reverse(assets.begin(), assets.end());
    const auto backward = PhotoGrouping::build(assets, 1.0, 8.0);
    ASSERT_EQ(forward.size(), backward.size());
    for (std::size_t i = 0; i < forward.size(); ++i)
        EXPECT_EQ(forward[i].id, backward[i].id);

    // burst, a and b joined by line feeds.
    EXPECT_EQ(PhotoGrouping::stableID(PhotoGroupKind::Burst, { u"b"_s, u"a"_s }), FileSystem::sha256("burst\na\nb"));
    EXPECT_EQ(PhotoGrouping::stableID(PhotoGroupKind::Burst, { u"a"_s, u"b"_s }).size(), 64);
}

TEST(PhotoGroupingTest, RepeatedIdTakesPartOnce)
{
    std::vector<Asset> assets = sequence(2, 0.2);
    // With a shared id the asset counts once, leaving a single shot and therefore no burst.
    assets[1].id = assets[0].id;
    EXPECT_TRUE(PhotoGrouping::build(assets, 1.0, 8.0).empty());
}
