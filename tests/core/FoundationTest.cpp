#include "Foundation.h"

#include <algorithm>

#include <QDir>

#include <gtest/gtest.h>

#include "FileOrganizer.h"
#include "MediaReader.h"
#include "Naming.h"
#include "RatingMetadataWriter.h"
#include "TestSupport.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{
namespace
{

// What each name is made of: the text after the last full stop of the last component is the extension, wherever
// that stop stands.
struct NameCase {
    QString name;
    QString extension;
    QString baseName;
    bool photo;
};

const NameCase kNames[] = {
    { u".jpg"_s, u"jpg"_s, QString(), true },
    { u"a.JPG"_s, u"JPG"_s, u"a"_s, true },
    { u".ARW"_s, u"ARW"_s, QString(), true },
    { u"a.tar.gz"_s, u"gz"_s, u"a.tar"_s, false },
    { u"noext"_s, QString(), u"noext"_s, false },
    { u"a."_s, QString(), u"a"_s, false },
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

// Discovery lists ".jpg" as a photo; every other component must then treat it as one too.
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

TEST_F(FileNameAgreementTest, RatingWriterTargetsAPhotoNamedOnlyByItsExtension)
{
    const QString jpeg = writeFile(u"a/.jpg"_s, "x");
    const QString raw = writeFile(u"b/.ARW"_s, "x");
    const QString undotted = writeFile(u"c/a."_s, "x");
    EXPECT_EQ(RatingMetadataWriter::target(photo(jpeg)), jpeg);
    EXPECT_EQ(RatingMetadataWriter::target(photo(raw)), path(u"b/.xmp"_s));
    writeFile(u"b/.XMP"_s, "existing");
    EXPECT_EQ(RatingMetadataWriter::target(photo(raw)), path(u"b/.XMP"_s));
    EXPECT_EQ(Talvex::Test::errorOf([&] { RatingMetadataWriter::target(photo(undotted)); }),
        u"此格式暂不支持写入 Lightroom 星级：a."_s);
}

TEST_F(FileNameAgreementTest, SidecarOfAnExtensionOnlyRawGoesAlongWithIt)
{
    const QString raw = writeFile(u"shoot/.ARW"_s, "raw");
    const QString sidecar = writeFile(u"shoot/.xmp"_s, "sidecar");
    QDir().mkpath(path(u"out"_s));

    const OrganizerPlan plan
        = FileOrganizer::prepare({ photo(raw) }, path(u"out"_s), u"project"_s, OrganizerRequest::Copy, false);
    QStringList sources;
    for (const OrganizerItem &item : plan.items)
        sources.append(item.source);
    EXPECT_EQ(sources, (QStringList { raw, sidecar }));

    const NamingRow row { .assetID = u"A"_s, .oldPath = raw, .newName = u"day.ARW"_s };
    const std::vector<CopyEntry> entries = SafeDelivery::entries({ row });
    EXPECT_EQ(entries, (std::vector<CopyEntry> { { raw, u"day.ARW"_s }, { sidecar, u"day.xmp"_s } }));
}

} // namespace
} // namespace Talvex
