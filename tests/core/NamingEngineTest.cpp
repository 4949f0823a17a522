/*
 * Covers three pieces of NamingEngine and NamingRow. validateName returns each broken rule at most
 * once, in a fixed order. canonical folds letter case and Unicode composition for comparison.
 * toJson and namingRowFromJson round-trip a row, leave out an absent newPath, and throw
 * TalvexError when a required key is absent.
 */
#include <gtest/gtest.h>

#include "JsonCodec.h"
#include "Naming.h"

using namespace Qt::Literals::StringLiterals;
using namespace Talvex;

namespace
{
// Exact messages validateName returns; each case below compares against these strings, so a
// changed message must be changed here too.
const QString kEmpty = u"文件名为空或无效"_s;
const QString kIllegal = u"含跨平台非法字符"_s;
const QString kTrailing = u"文件名不能以空格或点结尾"_s;
const QString kReserved = u"Windows保留名称"_s;
const QString kTooLong = u"文件名超过240字节安全上限"_s;
} // namespace

TEST(NamingEngineTest, ValidateNameReportsEachRuleOnceInRuleOrder)
{
    // Expected lists follow rule order: empty, illegal character, trailing space or full stop,
    // reserved name, too long. The reserved check reads the part before the first full stop, so
    // "con.tar.gz" and "CON." match but "CON .jpg" and "CONSOLE.jpg" do not. Only device numbers 1
    // to 9 count, so COM0, LPT0 and COM10 pass. An ideographic space at the end is not a trailing
    // space, and lone surrogates are accepted.
    const struct {
        QString name;
        QStringList problems;
    } cases[] = {
        { u""_s, { kEmpty } },
        { u"."_s, { kEmpty, kTrailing } },
        { u".."_s, { kEmpty, kTrailing } },
        { u"a:b."_s, { kIllegal, kTrailing } },
        { u"CON."_s, { kTrailing, kReserved } },
        { u"tab\there.jpg"_s, { kIllegal } },
        { u"line\nfeed.jpg"_s, { kIllegal } },
        { u"zero\u200Bwidth.jpg"_s, { kIllegal } },
        { u"\uFEFFbom.jpg"_s, { kIllegal } },
        { u"a/b"_s, { kIllegal } },
        { u"a\\b<c>d\"e|f?g*h"_s, { kIllegal } },
        { u"ideographic\u3000"_s, {} },
        { u"trailing "_s, { kTrailing } },
        { u"con"_s, { kReserved } },
        { u"Con.txt"_s, { kReserved } },
        { u"con.tar.gz"_s, { kReserved } },
        { u"lpt3.jpg"_s, { kReserved } },
        { u"COM9"_s, { kReserved } },
        { u"COM0"_s, {} },
        { u"LPT0.jpg"_s, {} },
        { u"COM10"_s, {} },
        { u"CON .jpg"_s, {} },
        { u"CONSOLE.jpg"_s, {} },
        { u".hidden"_s, {} },
        { QString(240, u'a'), {} },
        { QString(241, u'a'), { kTooLong } },
        { QString(80, QChar(0x6F84)), {} },
        { QString(81, QChar(0x6F84)), { kTooLong } },
        { QString(60, QChar(0x6F84)) + QString(61, u'a'), { kTooLong } },
        { u"tag\U000E0001.jpg"_s, { kIllegal } },
        { u"del\x7F.jpg"_s, { kIllegal } },
        { u"unit\x1F.jpg"_s, { kIllegal } },
        { u"~!@#$%^&()_+=[]{};',`.jpg"_s, {} },
        { u"pair\U0001F600.jpg"_s, {} },
        { u"lone"_s + QChar(0xD800) + u".jpg"_s, {} },
        { u"end"_s + QChar(0xDC00), {} },
        { u"nul.*"_s + QString(240, u'x') + u"."_s, { kIllegal, kTrailing, kReserved, kTooLong } },
        { u"婚礼_0001.jpg"_s, {} },
    };
    // Length is counted in UTF-8 bytes with 240 allowed. U+6F84 takes three bytes, so 80 copies
    // make 240 (fine), 81 make 243, and 60 copies plus 61 ASCII letters make 241 (too long).
    for (const auto &c : cases) {
        // Only the first 40 characters are traced, so the 240-character cases keep failure output
        // short.
        SCOPED_TRACE(c.name.left(40).toStdString());
        EXPECT_EQ(NamingEngine::validateName(c.name), c.problems);
    }
}

TEST(NamingEngineTest, CanonicalFoldsCaseAndComposition)
{
    // A decomposed capital A with a combining diaeresis equals precomposed ä after folding, and
    // ".JPG" equals ".jpg". Different extensions such as jpg and jpeg stay distinct.
    EXPECT_EQ(NamingEngine::canonical(u"A\u0308bc.JPG"_s), NamingEngine::canonical(u"\u00e4bc.jpg"_s));
    EXPECT_NE(NamingEngine::canonical(u"a.jpg"_s), NamingEngine::canonical(u"a.jpeg"_s));
}

TEST(NamingRowTest, JsonLeavesOutAbsentPathAndRequiresTheRest)
{
    NamingRow row { .assetID = u"A"_s,
        .oldPath = u"/s/IMG_1.jpg"_s,
        .newName = u"2024-05-01_婚礼_0001.jpg"_s,
        .warnings = { u"缺少拍摄日期"_s },
        .rating = 3,
        .color = u"red"_s,
        .status = u"pick"_s,
        .segments = { VideoSegment { .title = u"s"_s, .startTicks = 1, .endTicks = 2 } } };
    EXPECT_TRUE(row.valid());
    nlohmann::json json = toJson(row);
    // An unset optional newPath is left out of the object entirely rather than written as null.
    EXPECT_FALSE(json.contains("newPath"));
    EXPECT_EQ(namingRowFromJson(json), row);

    row.newPath = u"/d/2024.jpg"_s;
    row.errors = { u"重名"_s };
    EXPECT_FALSE(row.valid());
    // Serialising to compact text and parsing it back must give the same row once newPath and
    // errors are set.
    EXPECT_EQ(namingRowFromJson(Json::parse(Json::compact(toJson(row)))), row);

    json = toJson(row);
    // The note is removed even though it was empty. Each segment key is required, and a missing
    // one throws instead of falling back to a default.
    json["segments"][0].erase("note");
    EXPECT_THROW(namingRowFromJson(json), TalvexError);
    json = toJson(row);
    json.erase("warnings");
    EXPECT_THROW(namingRowFromJson(json), TalvexError);
}
