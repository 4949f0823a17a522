/*
 * Exercises NamingEngine::preview, which turns assets, a NamingTemplate and a project name into
 * one NamingRow per asset, in input order. Each proposed name is the template's field values
 * joined by '_' plus the original extension, with warnings for absent metadata and errors that
 * decide valid(). The cases cover the missing-value policies and sequence numbers shared by
 * RAW+JPEG pairs with the same base name. They also cover date and duration parsing, trimming,
 * clashes under case and Unicode folding, and mismatched pairs. Finally, the overload over asset
 * pointers with a PreviewCache must equal a fresh preview after each change.
 */
#include <functional>

#include <gtest/gtest.h>

#include "Naming.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{
namespace
{

// Exact messages expected in warnings and errors. kClash is the in-batch duplicate-name error, and
// kPairMismatch the RAW+JPEG disagreement error.
const QString kMissingCustom = u"缺失：场景文本"_s;
const QString kClash = u"批内重名（含大小写与Unicode等价）"_s;
const QString kPairMismatch = u"RAW+JPEG同组元数据不一致，请改用共有字段"_s;

// The default metadata holds only a capture date, so a template needing any other value reports it
// absent.
Asset photo(const QString &path, const Metadata &metadata = { { u"captureDate"_s, u"2024:03:15 10:20:30"_s } })
{
    Asset asset;
    asset.path = path;
    asset.kind = MediaKind::Photo;
    asset.metadata = metadata;
    return asset;
}

Asset video(const QString &path, const Metadata &metadata = {})
{
    // Passes its own metadata, which defaults to empty, so unlike photo() a video has no capture
    // date unless one is given.
    Asset asset = photo(path, metadata);
    asset.kind = MediaKind::Video;
    return asset;
}

// Templates built here block on absent values unless told otherwise.
NamingTemplate rule(std::vector<NamingField> fields, MissingPolicy missing = MissingPolicy::Block)
{
    NamingTemplate value;
    value.fields = std::move(fields);
    value.missing = missing;
    return value;
}

QStringList names(const std::vector<NamingRow> &rows)
{
    QStringList result;
    for (const NamingRow &row : rows)
        result.append(row.newName);
    return result;
}

TEST(NamingPreviewTest, DefaultRuleUnderEachMissingPolicy)
{
    const std::vector<Asset> assets { photo(u"/shoot/IMG_1.JPG"_s) };
    struct Case {
        MissingPolicy policy;
        QString name;
        QStringList errors;
    } cases[] = {
        { MissingPolicy::Block, u"20240315_0001.JPG"_s, { kMissingCustom } },
        { MissingPolicy::Skip, u"20240315_0001.JPG"_s, {} },
        { MissingPolicy::Original, u"20240315_IMG_1_0001.JPG"_s, {} },
    };
    // A default template with no custom text always warns. Block keeps the name but adds an error,
    // Skip drops the value silently, and Original puts the file's base name "IMG_1" in its place.
    for (const Case &c : cases) {
        SCOPED_TRACE(rawValue(c.policy).toStdString());
        NamingTemplate naming;
        naming.missing = c.policy;
        // The project name does not appear in any expected name, so the default template has no
        // project field.
        const std::vector<NamingRow> rows = NamingEngine::preview(assets, naming, u"项目"_s);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].newName, c.name);
        EXPECT_EQ(rows[0].warnings, QStringList { kMissingCustom });
        EXPECT_EQ(rows[0].errors, c.errors);
        EXPECT_EQ(rows[0].valid(), c.errors.isEmpty());
    }
}

TEST(NamingPreviewTest, RowCarriesTheAssetsIdentityAndAnnotation)
{
    Asset asset = video(u"/shoot/clip.MOV"_s);
    asset.annotation.rating = 4;
    asset.annotation.color = ColorLabel::Purple;
    asset.annotation.status = ReviewStatus::Pick;
    VideoSegment opening;
    opening.title = u"开场"_s;
    opening.endTicks = 60000;
    asset.segments = { opening };
    // The rating renders as its number with a suffix, and the color and status enums as lowercase
    // raw strings. Segments are copied unchanged, and preview never sets newPath.
    const NamingRow row
        = NamingEngine::preview({ asset }, rule({ NamingField::Project, NamingField::Rating }), u"春季婚礼"_s).front();
    EXPECT_EQ(row.assetID, asset.id);
    EXPECT_EQ(row.oldPath, asset.path);
    EXPECT_EQ(row.newName, u"春季婚礼_4星.MOV"_s);
    EXPECT_FALSE(row.newPath.has_value());
    EXPECT_EQ(row.rating, 4);
    EXPECT_EQ(row.color, u"purple"_s);
    EXPECT_EQ(row.status, u"pick"_s);
    EXPECT_EQ(row.segments, asset.segments);
    EXPECT_TRUE(row.valid());
}

TEST(NamingPreviewTest, NoFieldsGivesAnEmptyBaseName)
{
    // With no fields the name is just the extension. The check for an empty base name reports its
    // own error, not validateName's empty-name rule.
    const NamingRow row = NamingEngine::preview({ photo(u"/s/a.JPG"_s) }, rule({}), {}).front();
    EXPECT_EQ(row.newName, u".JPG"_s);
    EXPECT_EQ(row.errors, QStringList { u"基础名为空"_s });
}

TEST(NamingPreviewTest, PairsShareASequenceNumberAndOtherKindsTakeTheirOwn)
{
    std::vector<Asset> assets {
        photo(u"/s/IMG_1.CR3"_s),
        photo(u"/s/IMG_1.JPG"_s),
        video(u"/s/IMG_1.MOV"_s),
        photo(u"/s/IMG_2.JPG"_s),
        video(u"/s/IMG_1.MP4"_s),
    };
    // IMG_1.CR3 and IMG_1.JPG form a pair and share 0001. The video IMG_1.MOV takes its own number
    // even with the same base, and the default start is 1 with four digits.
    NamingTemplate naming = rule({ NamingField::Sequence });
    EXPECT_EQ(names(NamingEngine::preview(assets, naming, {})),
        (QStringList { u"0001.CR3"_s, u"0001.JPG"_s, u"0002.MOV"_s, u"0003.JPG"_s, u"0004.MP4"_s }));

    // Zero or negative digits mean no padding, padding stops at eight digits, and longer numbers
    // are never cut. The minus sign counts toward the width, so -5 with 4 digits gives "-005".
    struct Case {
        qint64 start;
        qint64 digits;
        QString first;
    } cases[] = {
        { 7, 0, u"7.CR3"_s },
        { 7, -3, u"7.CR3"_s },
        { 7, 12, u"00000007.CR3"_s },
        { 123456789, 4, u"123456789.CR3"_s },
        { -5, 4, u"-005.CR3"_s },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.first.toStdString());
        naming.start = c.start;
        naming.digits = c.digits;
        EXPECT_EQ(NamingEngine::preview(assets, naming, {}).front().newName, c.first);
    }
}

TEST(NamingPreviewTest, CaptureDateKeepsEightDigitsAmongTheFirstTenCharacters)
{
    struct Case {
        QString value;
        QString expected; // empty: missing
    } cases[] = {
        { u"2024:03:15 10:20:30"_s, u"20240315"_s },
        { u"2024-03-15"_s, u"20240315"_s },
        { u"2024:03"_s, {} },
        { u"202403155:"_s, {} },
        { u"2024:03:15123"_s, u"20240315"_s },
        { u"２０２４年03月15日"_s, u"２０２４0315"_s },
        // A flag is one character made of four UTF-16 units: counted by units, only 6 digits would remain.
        { u"🇨🇳20240315"_s, u"20240315"_s },
        { u"🇨🇳202403151"_s, {} },
        { u""_s, {} },
    };
    // The date is taken from the first ten characters, counted as whole characters, and must hold
    // exactly eight digits. "202403155:" has nine digits and is rejected, while "2024:03:15123"
    // uses only "2024:03:15". Full-width digits count as digits and are kept as written.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value.toStdString());
        const NamingRow row = NamingEngine::preview(
            { photo(u"/s/a.jpg"_s, { { u"captureDate"_s, c.value } }) }, rule({ NamingField::CaptureDate }), {})
                                  .front();
        if (c.expected.isEmpty()) {
            EXPECT_EQ(row.errors.value(0), u"缺失：拍摄日期"_s);
        } else {
            EXPECT_EQ(row.newName, c.expected + u".jpg"_s);
            EXPECT_TRUE(row.valid());
        }
    }
    // A capture date key that is absent altogether is reported in the warnings too, not only as an
    // error.
    const NamingRow noKey
        = NamingEngine::preview({ photo(u"/s/a.jpg"_s, {}) }, rule({ NamingField::CaptureDate }), {}).front();
    EXPECT_EQ(noKey.warnings, QStringList { u"缺失：拍摄日期"_s });
}

TEST(NamingPreviewTest, DurationIsAWholeCLocaleNumberWrittenAsHoursMinutesSeconds)
{
    struct Case {
        QString value;
        QString expected; // empty: missing
    } cases[] = {
        { u"3725.5"_s, u"010205"_s },
        { u"0"_s, u"000000"_s },
        { u"-0"_s, u"000000"_s },
        { u"59.999"_s, u"000059"_s },
        { u"1e3"_s, u"001640"_s },
        { u"+61"_s, u"000101"_s },
        { u"360000"_s, u"1000000"_s },
        { u"999999999.9"_s, u"2777774639"_s },
        { u"-1"_s, {} },
        { u"nan"_s, {} },
        { u"inf"_s, {} },
        { u"1000000000"_s, {} },
        { u"12,5"_s, {} },
        { u"12.5s"_s, {} },
        { u" 12"_s, {} },
        { u"++1"_s, {} },
        { u"１２"_s, {} },
        { u""_s, {} },
    };
    // Durations are C-locale numbers cut to whole seconds and written as hours, minutes and
    // seconds, with hours at least two digits. For example, 3725.5 becomes 3725 s, which is 01 02
    // 05, and 999999999.9 becomes 277777 h 46 min 39 s. Negatives, nan, inf, 1000000000 and above,
    // comma decimals, units, spaces, a doubled sign and full-width digits count as absent.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value.toStdString());
        const NamingRow row = NamingEngine::preview(
            { video(u"/s/clip.mov"_s, { { u"duration"_s, c.value } }) }, rule({ NamingField::Duration }), {})
                                  .front();
        if (c.expected.isEmpty()) {
            EXPECT_EQ(row.errors.value(0), u"缺失：时长"_s);
        } else {
            EXPECT_EQ(row.newName, c.expected + u".mov"_s);
        }
    }
}

TEST(NamingPreviewTest, ValuesAreTrimmedButNotOtherwiseCleaned)
{
    // Only leading and trailing whitespace is trimmed: "AC/DC" keeps its slash and so fails the
    // illegal-character rule, and inner spaces stay. A blank camera or custom text counts as
    // absent, and under Original it becomes the base name "archive.tar", since only the last
    // suffix is the extension.
    const Metadata metadata {
        { u"title"_s, u"  AC/DC \n"_s },
        { u"camera"_s, u" \t "_s },
        { u"artist"_s, u"某 歌手"_s },
    };
    NamingTemplate naming = rule(
        { NamingField::Title, NamingField::Camera, NamingField::Artist, NamingField::Custom }, MissingPolicy::Original);
    naming.custom = u"   "_s;
    const NamingRow row = NamingEngine::preview({ photo(u"/s/archive.tar.gz"_s, metadata) }, naming, {}).front();
    EXPECT_EQ(row.newName, u"AC/DC_archive.tar_某 歌手_archive.tar.gz"_s);
    EXPECT_EQ(row.warnings, (QStringList { u"缺失：相机型号"_s, kMissingCustom }));
    EXPECT_EQ(row.errors, QStringList { u"含跨平台非法字符"_s });
}

TEST(NamingPreviewTest, NameWithoutExtensionEndsInAFullStop)
{
    // An extension needs a full stop that is neither the first nor the last character of the name, as discovery
    // reads it: "trailing." and ".hidden" have none, and each is its own base name.
    const QString kEndsInFullStop = u"文件名不能以空格或点结尾"_s;
    const struct {
        QString path;
        QString newName;
        QStringList errors;
    } cases[] = {
        { u"/s/README"_s, u"README."_s, { kEndsInFullStop } },
        { u"/s/trailing."_s, u"trailing.."_s, { kEndsInFullStop } },
        { u"/s/.hidden"_s, u".hidden."_s, { kEndsInFullStop } },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        // With Original as the sole field the base is the whole original name, so an extensionless
        // file yields a name ending in a full stop.
        const NamingRow row = NamingEngine::preview({ video(c.path) }, rule({ NamingField::Original }), {}).front();
        EXPECT_EQ(row.newName, c.newName);
        EXPECT_EQ(row.errors, c.errors);
    }
}

TEST(NamingPreviewTest, NamesThatDifferOnlyInCaseOrUnicodeFormClash)
{
    const auto titled = [](const QString &path, const QString &title) {
        return photo(path, { { u"title"_s, title } });
    };
    const std::vector<NamingRow> rows = NamingEngine::preview(
        {
            titled(u"/a/1.jpg"_s, u"Été"_s),
            titled(u"/a/2.JPG"_s, u"E\u0301TE\u0301"_s),
            titled(u"/a/3.jpg"_s, u"Ete"_s),
            titled(u"/a/4.CR3"_s, u"Ete"_s),
        },
        rule({ NamingField::Title }), {});
    // "Été.jpg" and "ÉTÉ.JPG" written with combining accents fold to the same name and both get
    // kClash. "Ete.jpg" and "Ete.CR3" differ by extension and are not a pair, so both stay valid.
    EXPECT_EQ(rows[0].errors, QStringList { kClash });
    EXPECT_EQ(rows[1].errors, QStringList { kClash });
    EXPECT_TRUE(rows[2].valid());
    EXPECT_TRUE(rows[3].valid());
}

TEST(NamingPreviewTest, PairWithDifferentBasesIsFlaggedAfterEveryOtherError)
{
    const auto titled = [](const QString &path, const QString &title) {
        return photo(path, { { u"title"_s, title } });
    };
    const std::vector<NamingRow> rows = NamingEngine::preview(
        {
            titled(u"/a/IMG_1.CR3"_s, u"a:b"_s),
            titled(u"/a/IMG_1.JPG"_s, u"c:d"_s),
            titled(u"/a/IMG_9.cr3"_s, u"A:B"_s),
            titled(u"/a/IMG_5.CR3"_s, u"é"_s),
            titled(u"/a/IMG_5.JPG"_s, u"e\u0301"_s),
        },
        rule({ NamingField::Custom, NamingField::Title }), {});
    // Row 0 clashes with row 2 only after case folding, and with row 1 it forms a pair whose bases
    // differ. The pair error is always appended after every other error.
    EXPECT_EQ(rows[0].errors, (QStringList { kMissingCustom, u"含跨平台非法字符"_s, kClash, kPairMismatch }));
    EXPECT_EQ(rows[1].errors, (QStringList { kMissingCustom, u"含跨平台非法字符"_s, kPairMismatch }));
    EXPECT_EQ(rows[2].errors, (QStringList { kMissingCustom, u"含跨平台非法字符"_s, kClash }));
    // Canonically equivalent bases are the same base.
    EXPECT_EQ(rows[3].errors, QStringList { kMissingCustom });
    EXPECT_EQ(rows[4].errors, QStringList { kMissingCustom });
}

TEST(NamingPreviewTest, PairWhoseNamesDifferBeforeASlashIsFlagged)
{
    // A slash is a character of the proposed name, not a folder: the names differ in the camera before it.
    NamingTemplate naming = rule({ NamingField::Camera, NamingField::Custom });
    naming.custom = u"a/b"_s;
    // The pair check compares the whole proposed base, slash included, so differing camera values
    // before the slash are enough.
    const std::vector<NamingRow> rows = NamingEngine::preview(
        {
            photo(u"/s/a.b.ARW"_s, { { u"camera"_s, u"ILCE-7M4"_s } }),
            photo(u"/s/a.b.JPG"_s, { { u"camera"_s, u"ILCE-7M3"_s } }),
        },
        naming, {});
    ASSERT_EQ(names(rows), (QStringList { u"ILCE-7M4_a/b.ARW"_s, u"ILCE-7M3_a/b.JPG"_s }));
    for (const NamingRow &row : rows)
        EXPECT_EQ(row.errors, (QStringList { u"含跨平台非法字符"_s, kPairMismatch })) << row.newName.toStdString();
}

TEST(NamingPreviewTest, PairWithTheSameBaseButDifferentLetterCaseIsFlagged)
{
    const std::vector<NamingRow> rows = NamingEngine::preview(
        {
            photo(u"/a/IMG_1.CR3"_s, { { u"camera"_s, u"EOS R5"_s } }),
            photo(u"/a/IMG_1.JPG"_s, { { u"camera"_s, u"eos r5"_s } }),
            video(u"/a/IMG_1.MOV"_s, { { u"camera"_s, u"other"_s } }),
        },
        rule({ NamingField::Camera }), {});
    // Pair bases are compared with letter case kept, unlike the clash check. The MOV is a video,
    // so it is outside the pair and stays valid.
    EXPECT_EQ(rows[0].errors, QStringList { kPairMismatch });
    EXPECT_EQ(rows[1].errors, QStringList { kPairMismatch });
    EXPECT_TRUE(rows[2].valid());
}

// These pointers are only valid until the vector changes, which is why the loop rebuilds them
// after every step.
std::vector<const Asset *> pointers(const std::vector<Asset> &assets)
{
    std::vector<const Asset *> result;
    for (const Asset &asset : assets)
        result.push_back(&asset);
    return result;
}

TEST(NamingPreviewTest, KeptWorkGivesTheRowsOfAFreshPreviewAfterEveryChange)
{
    std::vector<Asset> assets {
        photo(u"/s/IMG_1.CR3"_s),
        photo(u"/s/IMG_1.JPG"_s),
        video(u"/s/IMG_1.MOV"_s, { { u"duration"_s, u"75.5"_s } }),
        photo(u"/s/IMG_2.JPG"_s, {}),
        video(u"/s/clip.MOV"_s, { { u"duration"_s, u"3600"_s } }),
    };
    NamingTemplate naming
        = rule({ NamingField::CaptureDate, NamingField::Duration, NamingField::Original, NamingField::Sequence },
            MissingPolicy::Original);
    // One cache lives through all steps, so each step checks that the work kept from earlier
    // previews still gives the same rows as an uncached preview.
    NamingEngine::PreviewCache cache;
    const QString project = u"春季"_s;
    const std::function<void()> steps[] = {
        [] {},
        [&] { naming.fields.push_back(NamingField::Custom); },
        [&] { naming.custom = u"场景"_s; },
        // A renamed file leaves its pair and takes another original name and extension.
        [&] { assets[1].path = u"/s/IMG_3.jpeg"_s; },
        [&] { assets[0].metadata[u"captureDate"_s] = u"2025:01:02 03:04:05"_s; },
        [&] { assets[0].metadata.remove(u"captureDate"_s); },
        [&] { assets[3].metadata[u"captureDate"_s] = u"２０２４:03:15"_s; },
        [&] { assets[2].metadata[u"duration"_s] = u"abc"_s; },
        // A clip read again as a photo joins the pair of its name.
        [&] { assets[2].kind = MediaKind::Photo; },
        [&] { std::swap(assets[0], assets[3]); },
        [&] { assets.erase(assets.begin() + 1); },
        [&] { assets.push_back(photo(u"/s/IMG_1.dng"_s)); },
        // One id twice cannot share kept work.
        [&] {
            // The copy keeps assets[0]'s id under a different path, so two assets share one id.
            assets.push_back(assets[0]);
            assets.back().path = u"/s/other.JPG"_s;
        },
        [&] { assets.pop_back(); },
        [&] { naming.start = 9; },
        // Another shoot in between, large enough to drop what was kept for this one.
        [&] {
            std::vector<Asset> other;
            for (int i = 0; i < 1500; ++i)
                other.push_back(photo(u"/t/DSC_%1.JPG"_s.arg(i)));
            // The other shoot goes through the same cache, and its own rows must also match a
            // fresh preview.
            EXPECT_EQ(NamingEngine::preview(pointers(other), naming, project, cache),
                NamingEngine::preview(other, naming, project));
        },
        [&] { naming.missing = MissingPolicy::Block; },
    };
    int step = 0;
    for (const std::function<void()> &change : steps) {
        SCOPED_TRACE(step++);
        change();
        // The pointers are rebuilt after the change, because erase, push_back and swap move or
        // replace elements.
        const std::vector<NamingRow> kept = NamingEngine::preview(pointers(assets), naming, project, cache);
        EXPECT_EQ(kept, NamingEngine::preview(assets, naming, project));
    }
}

} // namespace
} // namespace Talvex
