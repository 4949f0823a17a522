/*
 * Checks the CSV text that NamingEngine::csv builds from NamingRow values. The output starts with
 * a UTF-8 byte order mark and an unquoted sixteen-column header. It then has one CRLF-ended line
 * per row, or one per segment when the row has video segments. Every data field is quoted, with
 * inner quotes doubled, and list fields are joined by semicolons inside one field.
 */
#include <gtest/gtest.h>

#include "Naming.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{
namespace
{

// The sixteen header names are written bare, unlike data fields. The test compares whole byte
// strings, so a reordered or renamed column breaks every expectation below.
const QByteArray kHeader = "asset_id,old_path,new_name,new_path,rating,color_label,status,segment_title,"
                           "segment_in_ticks,segment_out_ticks,time_base_num,time_base_den,segment_rating,"
                           "segment_note,warnings,errors\r\n";
// The UTF-8 byte order mark must come first even when there are no rows.
const QByteArray kBom = "\xEF\xBB\xBF";

// Fixes every field the tests do not vary, so each test sets only what differs. newPath stays
// unset and is written as an empty quoted field, and an asset without segments leaves all six
// segment columns as empty quotes.
NamingRow row(const QString &id)
{
    NamingRow value;
    value.assetID = id;
    value.oldPath = u"/shoot/IMG_1.JPG"_s;
    value.newName = u"20240315_0001.JPG"_s;
    value.rating = 3;
    value.color = u"red"_s;
    value.status = u"keep"_s;
    return value;
}

TEST(NamingCsvTest, EmptyListIsTheMarkAndTheHeader) { EXPECT_EQ(NamingEngine::csv({}).toUtf8(), kBom + kHeader); }

TEST(NamingCsvTest, QuotesEveryDataFieldAndEndsEveryLineWithCrLf)
{
    NamingRow plain = row(u"A"_s);
    plain.warnings = { u"缺失：拍摄日期"_s, u"缺失：时长"_s };
    plain.errors = { u"基础名为空"_s };
    NamingRow delivered = row(u"B"_s);
    delivered.oldPath = u"/shoot/say \"hi\", again.JPG"_s;
    delivered.newPath = u"/out/澄拣交付-X/20240315_0001.JPG"_s;

    // Row A's two warnings share one field joined by ';'. Row B's quotes become doubled quotes,
    // and its comma stays inside the quoted field rather than starting a new column.
    const QByteArray expected = kBom + kHeader
        + "\"A\",\"/shoot/"
          "IMG_1.JPG\",\"20240315_0001.JPG\",\"\",\"3\",\"red\",\"keep\",\"\",\"\",\"\",\"\",\"\",\"\",\"\","
          "\"缺失：拍摄日期;缺失：时长\",\"基础名为空\"\r\n"
        + "\"B\",\"/shoot/say \"\"hi\"\", again.JPG\",\"20240315_0001.JPG\",\"/out/澄拣交付-X/20240315_0001.JPG\","
          "\"3\",\"red\",\"keep\",\"\",\"\",\"\",\"\",\"\",\"\",\"\",\"\",\"\"\r\n";
    EXPECT_EQ(NamingEngine::csv({ plain, delivered }).toUtf8(), expected);
}

TEST(NamingCsvTest, WritesOneLinePerVideoSegment)
{
    NamingRow clip = row(u"V"_s);
    clip.oldPath = u"/s/clip.MOV"_s;
    clip.newName = u"clip.MOV"_s;
    for (int i = 0; i < 3; ++i) {
        VideoSegment segment;
        segment.title = u"段"_s + QString::number(i);
        // Segment i spans i*60000 to i*60000+30000 ticks with timeScale 60000. The expected lines
        // write the time base as numerator 1 and denominator 60000; for i = 1 that gives 60000,
        // 90000, 1, 60000.
        segment.startTicks = i * 60000;
        segment.endTicks = i * 60000 + 30000;
        segment.timeScale = 60000;
        segment.rating = i;
        // Only segment 1 gets a note with a quote, comma, newline and semicolon. The bare newline
        // stays inside its quoted field, so splitting on CRLF still yields exactly one piece per
        // record.
        segment.note = i == 1 ? u"a \"quote\", a comma\nand a line; break"_s : QString();
        clip.segments.push_back(segment);
    }
    const QString text = NamingEngine::csv({ clip });
    QStringList lines = text.split(u"\r\n"_s);
    ASSERT_EQ(lines.size(), 5); // header, three segments, and the empty text after the last CR LF
    EXPECT_TRUE(lines.last().isEmpty());
    EXPECT_EQ(lines[1],
        u"\"V\",\"/s/clip.MOV\",\"clip.MOV\",\"\",\"3\",\"red\",\"keep\",\"段0\",\"0\",\"30000\",\"1\","
        u"\"60000\",\"0\",\"\",\"\",\"\""_s);
    EXPECT_EQ(lines[2],
        u"\"V\",\"/s/clip.MOV\",\"clip.MOV\",\"\",\"3\",\"red\",\"keep\",\"段1\",\"60000\",\"90000\",\"1\","
        u"\"60000\",\"1\",\"a \"\"quote\"\", a comma\nand a line; break\",\"\",\"\""_s);
    EXPECT_TRUE(lines[3].startsWith(u"\"V\",\"/s/clip.MOV\",\"clip.MOV\","_s));
    EXPECT_TRUE(lines[3].contains(u"\"段2\",\"120000\",\"150000\""_s));
}

} // namespace
} // namespace Talvex
