#include "Foundation.h"

#include <algorithm>

#include <QDir>

#include <gtest/gtest.h>

#include "FileOrganizer.h"
#include "MediaReader.h"
#include "Naming.h"
#include "PhotoGrouping.h"
#include "RatingMetadataWriter.h"
#include "TestSupport.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{
namespace
{

// What each name is made of: the text after the last full stop of the last component is the extension, provided
// that stop is neither the first nor the last character of the name; otherwise the name has none.
struct NameCase {
    QString name;
    QString extension;
    QString baseName;
    bool photo;
};

const NameCase kNames[] = {
    { u".jpg"_s, QString(), u".jpg"_s, false },
    { u"a.JPG"_s, u"JPG"_s, u"a"_s, true },
    { u".ARW"_s, QString(), u".ARW"_s, false },
    { u".hidden.ARW"_s, u"ARW"_s, u".hidden"_s, true },
    { u"..jpg"_s, u"jpg"_s, u"."_s, true },
    { u"a.tar.gz"_s, u"gz"_s, u"a.tar"_s, false },
    { u"noext"_s, QString(), u"noext"_s, false },
    { u"a."_s, QString(), u"a."_s, false },
    { u"IMG_1.JPG."_s, QString(), u"IMG_1.JPG."_s, false },
    { u"a.."_s, QString(), u"a.."_s, false },
    { u".hidden.xmp"_s, u"xmp"_s, u".hidden"_s, false },
};

TEST(LocalizedOrderTest, SortKeysCompareAsTheirTextsDo)
{
    const QStringList texts = {
        u"/s/IMG_2.jpg"_s,
        u"/s/IMG_10.jpg"_s,
        u"/s/img_2.JPG"_s,
        u"/s/IMG_0002.jpg"_s,
        u"/a/z.jpg"_s,
        u"/b/a.jpg"_s,
        u"/a b/c.jpg"_s,
        u"/a-b/c.jpg"_s,
        u"/Shoot/青岛外景/IMG_1.CR3"_s,
        u"/Shoot/晚宴现场/IMG_1.CR3"_s,
        u"/Shoot/Élan/x.jpg"_s,
        u"/Shoot/Elan/x.jpg"_s,
        u"/s/IMG_99999999999999999999.jpg"_s,
        u"/s/IMG_100000000000000000000.jpg"_s,
        QString(),
    };
    const auto sign = [](int value) { return (value > 0) - (value < 0); };
    for (const QString &left : texts) {
        for (const QString &right : texts) {
            SCOPED_TRACE(QString(left + u" | "_s + right).toStdString());
            EXPECT_EQ(sign(Text::localizedStandardSortKey(left).compare(Text::localizedStandardSortKey(right))),
                sign(Text::localizedStandardCompare(left, right)));
        }
    }
}

TEST(TextTest, DecodingUtf8KeepsEveryCharacterAUFEFFAtTheStartToo)
{
    const QString feff(QChar(0xFEFF));
    const QChar replacement(QChar::ReplacementCharacter);
    const struct {
        QByteArray bytes;
        QString text;
    } cases[] = {
        { "", QString() },
        { "\xEF\xBB\xBF", feff },
        { "\xEF\xBB\xBF\xEF\xBB\xBF\xE5\xAE\xA2", feff + feff + u"客"_s },
        { "a\xEF\xBB\xBF", u"a"_s + feff },
        // Ill-formed bytes become U+FFFD after a U+FEFF as anywhere else.
        { "\xEF\xBB\xBF\xFF", feff + replacement },
        { "\xFF", QString(replacement) },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes.toHex().toStdString());
        EXPECT_EQ(Text::fromUtf8(c.bytes), c.text);
    }
}

TEST(FileNameTest, SplitsEveryNameAtTheLastFullStopOfItsLastComponent)
{
    for (const NameCase &c : kNames) {
        SCOPED_TRACE(c.name.toStdString());
        EXPECT_EQ(FileName::extension(c.name), c.extension);
        EXPECT_EQ(FileName::lowerExtension(c.name), c.extension.toLower());
        EXPECT_EQ(FileName::baseName(c.name), c.baseName);
        // A folder's full stop is no part of the name.
        EXPECT_EQ(FileName::extension(u"/shoot.d/"_s + c.name), c.extension);
        EXPECT_EQ(FileName::baseName(u"/shoot.d/"_s + c.name), c.baseName);
    }
    EXPECT_EQ(FileName::extension(u"/shoot.d/"_s), QString());
    EXPECT_EQ(FileName::baseName(u"/shoot.d/"_s), QString());
}

TEST(FileNameTest, SetsCompareExtensionsInAnyLetterCase)
{
    EXPECT_TRUE(FileName::isRawExtension(u"DNG"));
    EXPECT_TRUE(FileName::isRawExtension(u"cr3"));
    EXPECT_FALSE(FileName::isRawExtension(u"jpg"));
    EXPECT_TRUE(FileName::isSidecarExtension(u"XMP"));
    EXPECT_TRUE(FileName::isSidecarExtension(u"acr"));
    EXPECT_FALSE(FileName::isSidecarExtension(QStringView()));
    EXPECT_TRUE(FileName::isJpegExtension(u"JPEG"));
    EXPECT_FALSE(FileName::isJpegExtension(u"jpe"));
    EXPECT_TRUE(FileName::isHeifExtension(u"HEIC"));
    EXPECT_FALSE(FileName::isHeifExtension(u"avif"));
    // Case folding is not lower-casing: U+017F folds to "s" but is no "srw".
    EXPECT_FALSE(FileName::isRawExtension(u"\u017Frw"));
}

class FileNameAgreementTest : public Test::TempDirTest
{
protected:
    static Asset photo(const QString &path)
    {
        Asset asset;
        asset.path = path;
        asset.kind = MediaKind::Photo;
        asset.annotation.rating = 3;
        return asset;
    }
};

// Discovery lists a file as a photo exactly when every other component treats it as one.
TEST_F(FileNameAgreementTest, EveryComponentTakesDiscoverysAnswer)
{
    for (const NameCase &c : kNames) {
        SCOPED_TRACE(c.name.toStdString());
        const QString file = writeFile(c.name, "x");
        EXPECT_EQ(detectMediaKind(file) == MediaKind::Photo, c.photo);
        EXPECT_EQ(MediaReader::paths({ file }).paths, c.photo ? QStringList { file } : QStringList {});
        if (!c.photo)
            continue;

        const NamingTemplate rule { .fields = { NamingField::Custom }, .custom = u"day"_s };
        const std::vector<NamingRow> rows = NamingEngine::preview({ photo(file) }, rule, u"p"_s);
        EXPECT_EQ(rows.at(0).newName, u"day."_s + c.extension);
        EXPECT_EQ(rows.at(0).errors, QStringList {});
    }
}

TEST_F(FileNameAgreementTest, RatingWriterTargetsFollowTheSameSplit)
{
    const QString raw = writeFile(u"b/.hidden.ARW"_s, "x");
    EXPECT_EQ(RatingMetadataWriter::target(photo(raw)), path(u"b/.hidden.xmp"_s));
    writeFile(u"b/.hidden.XMP"_s, "existing");
    EXPECT_EQ(RatingMetadataWriter::target(photo(raw)), path(u"b/.hidden.XMP"_s));
    // Without an extension there is nothing to write into, whatever the asset says it is.
    for (const QString &name : { u"a/.jpg"_s, u"c/a."_s, u"d/IMG_1.ARW."_s }) {
        const QString file = writeFile(name, "x");
        EXPECT_EQ(Talvex::Test::errorOf([&] { RatingMetadataWriter::target(photo(file)); }),
            u"此格式暂不支持写入 Lightroom 星级："_s + Path::fileName(file));
    }
}

// A name ending in a full stop has no extension: its base name is the whole name, in discovery, naming, delivery
// and the RAW+JPEG pairing alike.
TEST_F(FileNameAgreementTest, ANameEndingInAFullStopHasNoExtensionAnywhere)
{
    const QString dotted = writeFile(u"shoot/IMG_1."_s, "dotted");
    const QString raw = writeFile(u"shoot/IMG_1.CR3"_s, "raw");
    const QString jpeg = writeFile(u"shoot/IMG_1.JPG"_s, "jpeg");
    const QString ownSidecar = writeFile(u"shoot/IMG_1..xmp"_s, "sidecar of IMG_1.");
    const QString rawSidecar = writeFile(u"shoot/IMG_1.xmp"_s, "sidecar of IMG_1.CR3");
    writeFile(u"shoot/IMG_2.JPG."_s, "x");

    // Discovery: not a photo.
    EXPECT_EQ(MediaReader::paths({ path(u"shoot"_s) }).paths, (QStringList { raw, jpeg }));
    EXPECT_EQ(MediaReader::paths({ dotted, path(u"shoot/IMG_2.JPG."_s) }).paths, QStringList {});

    // Naming: the whole name stands for the original name, and the new name gets no extension.
    Asset named = photo(dotted);
    named.metadata.insert(u"camera"_s, u"Canon EOS R5"_s);
    const NamingTemplate rule { .fields = { NamingField::Original, NamingField::Camera }, .separator = QString() };
    const std::vector<NamingRow> rows = NamingEngine::preview({ named }, rule, u"p"_s);
    EXPECT_EQ(rows.at(0).newName, u"IMG_1.Canon EOS R5."_s);
    EXPECT_EQ(rows.at(0).errors, QStringList { u"文件名不能以空格或点结尾"_s });

    // RAW+JPEG pairing: IMG_1. is no partner of IMG_1.CR3 and IMG_1.JPG, neither for the sequence number nor for
    // the suggested pair.
    const NamingTemplate numbered { .fields = { NamingField::Sequence }, .missing = MissingPolicy::Skip };
    QStringList names;
    for (const NamingRow &row : NamingEngine::preview({ photo(raw), photo(jpeg), photo(dotted) }, numbered, u"p"_s))
        names << row.newName;
    EXPECT_EQ(names, (QStringList { u"0001.CR3"_s, u"0001.JPG"_s, u"0002."_s }));
    std::vector<Asset> timed { photo(raw), photo(jpeg), photo(dotted) };
    for (Asset &asset : timed) {
        asset.metadata.insert(u"captureDate"_s, u"2024:05:01 10:00:00"_s);
        asset.metadata.insert(u"camera"_s, u"EOS R5"_s);
    }
    const std::vector<PhotoGroup> groups = PhotoGrouping::build(timed, 1, 8);
    const auto pair = std::find_if(
        groups.cbegin(), groups.cend(), [](const PhotoGroup &group) { return group.kind == PhotoGroupKind::RawJPEG; });
    ASSERT_NE(pair, groups.cend());
    EXPECT_EQ(
        QSet<QString>(pair->assetIDs.cbegin(), pair->assetIDs.cend()), (QSet<QString> { timed[0].id, timed[1].id }));

    // Delivery: its own sidecar goes along under the new base name; the RAW file's does not.
    const NamingRow row { .assetID = u"A"_s, .oldPath = dotted, .newName = u"day.JPG"_s };
    EXPECT_EQ(SafeDelivery::entries({ row }),
        (std::vector<CopyEntry> { { dotted, u"day.JPG"_s }, { ownSidecar, u"day.xmp"_s } }));
    EXPECT_NE(rawSidecar, ownSidecar);
}

} // namespace
} // namespace Talvex
