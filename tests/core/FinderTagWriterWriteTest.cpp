/*
 * Exercises FinderTagWriter::write and FinderTagJob. Each test sets the tag and Finder information
 * attributes on a temporary file, runs a job built from an Asset with a colour, a clear-all flag
 * and an optional restore list, and reads the attributes back with lgetxattr. SetUp skips the
 * suite where the file system refuses user attributes, and TearDown removes the favourite tag
 * names. The last test covers the job's JSON form and key, and rejects JSON with missing fields or
 * unknown colours.
 */
#include <QFile>
#include <QSettings>

#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "FinderTagWriter.h"
#include "MediaFixtures.h"
#include "TestSupport.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{
namespace
{

// Reads an attribute without following links, up to 4096 bytes; any failure, including a missing
// attribute or a larger value, returns an empty array, so empty means absent here.
QByteArray attribute(const QString &path, const char *name)
{
    char buffer[4096];
    const ssize_t size = ::lgetxattr(path.toUtf8().constData(), name, buffer, sizeof buffer);
    return size < 0 ? QByteArray() : QByteArray(buffer, int(size));
}

using Test::Fixtures::setAttribute;
using Test::Fixtures::tagPropertyList;

// Returns the three label bits of byte 9, or -1 when the record is missing or not 32 bytes; byte
// 0x07 gives 3.
int labelByte(const QString &path)
{
    const QByteArray info = attribute(path, FinderTagWriter::kFinderInfoAttribute);
    return info.size() == 32 ? (static_cast<unsigned char>(info.at(9)) >> 1) & 7 : -1;
}

class FinderTagWriteTest : public Test::TempDirTest
{
protected:
    // Some of its tests act as the user 65534, who must reach the folder.
    FinderTagWriteTest()
        : TempDirTest(Reach::UnprivilegedUser)
    {
    }

    void SetUp() override
    {
        m_file = writeFile(u"photo.jpg"_s, "pixels");
        // The probe attribute is set and removed at once, so the file starts with no attributes;
        // where the set fails, every test here is skipped.
        if (!setAttribute(m_file, "user.probe", "1"))
            GTEST_SKIP() << "no extended attributes on this file system";
        ::lremovexattr(m_file.toUtf8().constData(), "user.probe");
    }
    void TearDown() override { setFavorites(std::nullopt); }

    // An empty optional removes the key, so cases without favourites get the built-in colour
    // names.
    static void setFavorites(const std::optional<QStringList> &names)
    {
        QSettings settings(u"ZandrelTalvex"_s, u"VorniqTalvex"_s);
        if (names)
            settings.setValue(u"FavoriteTagNames"_s, *names);
        else
            settings.remove(u"FavoriteTagNames"_s);
    }

    // Builds a job for m_file with P as its first argument, which becomes the key prefix; by
    // default ordinary tags are kept and no restore list replaces the current tags.
    FinderTagJob job(ColorLabel color, bool clearAll = false, std::optional<QStringList> restore = std::nullopt) const
    {
        Asset asset;
        asset.path = m_file;
        asset.annotation.color = color;
        return FinderTagJob::make(u"P"_s, asset, clearAll, std::move(restore));
    }

    QString m_file;
};

TEST_F(FinderTagWriteTest, WritesTheColourTagFirstAndKeepsOrdinaryTags)
{
    struct Case {
        const char *name;
        QStringList current;
        std::optional<QStringList> favorites;
        ColorLabel color;
        bool clearAll;
        std::optional<QStringList> restore;
        QStringList written;
        int label;
        ColorLabel shown;
    };
    // Each case stores the current tags and favourites, then writes. It expects the colour tag
    // first under its favourite or default name, ordinary tags kept in order, and old colour tags
    // dropped whether or not they end in a number. With a restore list, that list is written as
    // given and the label follows the job colour; Rot\n6 still makes Red the colour shown while
    // the label stays 0.
    const Case cases[] = {
        { "red over blue", { u"Work"_s, u"蓝色\n4"_s }, std::nullopt, ColorLabel::Red, false, std::nullopt,
            { u"红色\n6"_s, u"Work"_s }, 6, ColorLabel::Red },
        { "English favourite", { u"Work"_s }, QStringList { u"Client"_s, u"Red"_s }, ColorLabel::Red, false,
            std::nullopt, { u"Red\n6"_s, u"Work"_s }, 6, ColorLabel::Red },
        { "colour names without numbers are colour tags",
            { u"GREY"_s, u"Client\nA"_s, u"紅色"_s, u"grey\n1"_s, u"Orange juice"_s }, std::nullopt, ColorLabel::None,
            false, std::nullopt, { u"Client\nA"_s, u"Orange juice"_s }, 0, ColorLabel::None },
        { "clear all, no colour", { u"Work"_s, u"绿色\n2"_s }, std::nullopt, ColorLabel::None, true, std::nullopt, {},
            0, ColorLabel::None },
        { "clear all with a colour", { u"Work"_s }, std::nullopt, ColorLabel::Green, true, std::nullopt,
            { u"绿色\n2"_s }, 2, ColorLabel::Green },
        { "empty restore keeps the label", { u"Work"_s }, std::nullopt, ColorLabel::Yellow, false, QStringList {}, {},
            5, ColorLabel::Yellow },
        { "restore decides the list", { u"Other"_s }, std::nullopt, ColorLabel::None, false,
            QStringList { u"Work"_s, u"Rot\n6"_s }, { u"Work"_s, u"Rot\n6"_s }, 0, ColorLabel::Red },
        { "a tag that begins with U+FEFF", { u"\uFEFF客户"_s, u"蓝色\n4"_s }, std::nullopt, ColorLabel::Red, false,
            std::nullopt, { u"红色\n6"_s, u"\uFEFF客户"_s }, 6, ColorLabel::Red },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(setAttribute(m_file, FinderTagWriter::kTagsAttribute, tagPropertyList(c.current)));
        setFavorites(c.favorites);

        EXPECT_EQ(FinderTagWriter::write(job(c.color, c.clearAll, c.restore)), c.shown);

        const QByteArray stored = attribute(m_file, FinderTagWriter::kTagsAttribute);
        // The stored list must be a binary property list.
        EXPECT_TRUE(stored.startsWith("bplist00"));
        EXPECT_EQ(FinderTagWriter::tags(m_file), c.written);
        EXPECT_EQ(FinderTagWriter::labelNumber(m_file), c.label);
    }
}

TEST_F(FinderTagWriteTest, SetsTheLabelNumberAndKeepsTheRestOfTheFinderInformation)
{
    // Nothing to clear on a file without the record: no empty record is made.
    EXPECT_EQ(FinderTagWriter::write(job(ColorLabel::None)), ColorLabel::None);
    EXPECT_TRUE(attribute(m_file, FinderTagWriter::kFinderInfoAttribute).isEmpty());

    // A record with every byte distinct shows that only the label bits of byte 9 change: 0xA9 &
    // ~0x0E = 0xA1, and Purple's 3 << 1 = 6 gives 0xA7.
    QByteArray info(32, '\0');
    for (int i = 0; i < 32; ++i)
        info[i] = char(0xA0 + i);
    ASSERT_TRUE(setAttribute(m_file, FinderTagWriter::kFinderInfoAttribute, info));
    EXPECT_EQ(FinderTagWriter::write(job(ColorLabel::Purple)), ColorLabel::Purple);
    const QByteArray after = attribute(m_file, FinderTagWriter::kFinderInfoAttribute);
    ASSERT_EQ(after.size(), 32);
    EXPECT_EQ(labelByte(m_file), 3);
    QByteArray expected = info;
    expected[9] = char((0xA9 & ~0x0E) | (3 << 1));
    EXPECT_EQ(after, expected);

    // Clearing an existing record keeps its 32 bytes, sets label 0 and leaves an empty tag list.
    EXPECT_EQ(FinderTagWriter::write(job(ColorLabel::None)), ColorLabel::None);
    EXPECT_EQ(labelByte(m_file), 0);
    EXPECT_EQ(FinderTagWriter::tags(m_file), QStringList());
}

TEST_F(FinderTagWriteTest, RefusesLinksFoldersAndMissingFilesBeforeTouchingAnything)
{
    // A symbolic link, a folder and a missing path are each refused; in the link case the target
    // must not gain a tag attribute, and the missing file's message ends with its full path.
    const QString link = path(u"link.jpg"_s);
    ASSERT_TRUE(QFile::link(m_file, link));
    Asset viaLink;
    viaLink.path = link;
    viaLink.annotation.color = ColorLabel::Red;
    EXPECT_EQ(Talvex::Test::errorOf([&] { FinderTagWriter::write(FinderTagJob::make(u"P"_s, viaLink)); }),
        u"标签源离线或为符号链接，停止写入。"_s);
    EXPECT_TRUE(attribute(m_file, FinderTagWriter::kTagsAttribute).isEmpty());

    Asset folder;
    folder.path = root();
    EXPECT_EQ(Talvex::Test::errorOf([&] { FinderTagWriter::write(FinderTagJob::make(u"P"_s, folder)); }),
        u"标签源离线或为符号链接，停止写入。"_s);

    Asset missing;
    missing.path = path(u"gone.jpg"_s);
    const QString message = Talvex::Test::errorOf([&] { FinderTagWriter::write(FinderTagJob::make(u"P"_s, missing)); });
    EXPECT_TRUE(message.endsWith(missing.path)) << message.toStdString();
}

TEST_F(FinderTagWriteTest, NeverOverwritesADamagedTagAttribute)
{
    // Bytes that are not a property list, a binary list with a broken header, and an XML
    // dictionary are each refused, even with clearAll set; neither the tag bytes nor the Finder
    // record may change.
    const QByteArray damaged[] = { "not a property list", tagPropertyList({}).replace("bplist00", "bplist0x"),
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key>"
        "<string>b</string></dict></plist>" };
    for (const QByteArray &bytes : damaged) {
        SCOPED_TRACE(bytes.toStdString());
        ASSERT_TRUE(setAttribute(m_file, FinderTagWriter::kTagsAttribute, bytes));
        EXPECT_EQ(Talvex::Test::errorOf([&] { FinderTagWriter::write(job(ColorLabel::Red, true)); }),
            u"Finder 标签读取失败或格式异常，保留原标签。"_s);
        EXPECT_EQ(attribute(m_file, FinderTagWriter::kTagsAttribute), bytes);
        EXPECT_TRUE(attribute(m_file, FinderTagWriter::kFinderInfoAttribute).isEmpty());
    }
}

TEST_F(FinderTagWriteTest, AFileTheUserMayNotWriteReportsTheSystemErrorNumber)
{
    TALVEX_SKIP_WITHOUT_USER_SWITCH();
    // The folder and file are writable only by their owner, so user 65534 gets EACCES, shown as 13
    // in the message, and no tag attribute appears; runUnprivileged returns 0 only when the
    // message matches.
    ASSERT_EQ(::chmod(root().toUtf8().constData(), 0755), 0);
    ASSERT_EQ(::chmod(m_file.toUtf8().constData(), 0644), 0);
    const FinderTagJob red = job(ColorLabel::Red);
    const int code = Talvex::Test::runUnprivileged([&] {
        const QString message = Talvex::Test::errorOf([&] { FinderTagWriter::write(red); });
        return message == u"Finder 标签写入失败（13）；请检查 NAS 标签支持及写入权限。"_s ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(attribute(m_file, FinderTagWriter::kTagsAttribute).isEmpty());
}

TEST_F(FinderTagWriteTest, ATagThatDoesNotSurviveTheRoundTripFailsVerification)
{
    // The property-list library stores texts up to their first NUL, so this tag comes back shorter.
    const QString cut = u"before"_s + QChar(u'\0') + u"after"_s;
    // The restore list holds the cut tag, so the list read back after writing differs and write
    // reports a verification failure.
    EXPECT_EQ(Talvex::Test::errorOf([&] { FinderTagWriter::write(job(ColorLabel::None, false, QStringList { cut })); }),
        u"Finder 标签写入校验失败，请重试。"_s);
}

TEST(FinderTagJobs, JsonFormAndKey)
{
    Asset asset;
    asset.path = u"/photos/a.jpg"_s;
    asset.annotation.color = ColorLabel::Orange;
    const FinderTagJob plain = FinderTagJob::make(u"P"_s, asset);
    EXPECT_EQ(plain.assetID, asset.id);
    EXPECT_EQ(plain.path, asset.path);
    EXPECT_EQ(plain.color, ColorLabel::Orange);
    EXPECT_FALSE(plain.clearAll);
    EXPECT_EQ(plain.restoreTags, std::nullopt);
    EXPECT_EQ(plain.id.size(), 36);

    const FinderTagJob later = FinderTagJob::make(u"P"_s, asset, true, QStringList { u"Work"_s });
    EXPECT_NE(later.id, plain.id);
    EXPECT_EQ(later.key(), plain.key());
    EXPECT_EQ(plain.key(), u"P:"_s + asset.id);

    // restoreTags is left out of the JSON when absent, and the colour is stored by name; both jobs
    // round-trip unchanged.
    const nlohmann::json json = toJson(plain);
    EXPECT_FALSE(json.contains("restoreTags"));
    EXPECT_EQ(json.at("color"), "orange");
    EXPECT_EQ(finderTagJobFromJson(json), plain);
    EXPECT_EQ(finderTagJobFromJson(toJson(later)), later);
    EXPECT_EQ(finderTagJobFromJson(toJson(later)).restoreTags, QStringList { u"Work"_s });

    // Unknown fields are ignored, but dropping any required field or naming an unknown colour
    // throws TalvexError.
    nlohmann::json extra = json;
    extra["unknown"] = 1;
    EXPECT_EQ(finderTagJobFromJson(extra), plain);
    for (const char *key : { "id", "projectID", "assetID", "path", "color", "clearAll" }) {
        SCOPED_TRACE(key);
        nlohmann::json missing = json;
        missing.erase(key);
        EXPECT_THROW(finderTagJobFromJson(missing), TalvexError);
    }
    nlohmann::json badColor = json;
    badColor["color"] = "teal";
    EXPECT_THROW(finderTagJobFromJson(badColor), TalvexError);
}

} // namespace
} // namespace Talvex
