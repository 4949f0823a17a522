/*
 * Checks how FinderTagWriter reads Finder tags and colour labels from a file's extended
 * attributes: the tag list, stored as a binary or XML property list, and the label number in the
 * 32-byte Finder information record. The helpers write those raw attribute bytes through the
 * fixtures. Each test then compares what tags, labelNumber, primaryColor, namedColor,
 * shortcutColors and tagName return. The fixture removes the favourite tag names after every test,
 * so no test inherits favourites from another.
 */
#include "FinderTagWriter.h"

#include <memory>

#include <QFile>
#include <QSettings>

#include <plist/plist.h>
#include <unistd.h>

#include "MediaFixtures.h"
#include "TestSupport.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{
namespace
{

namespace Fixtures = Test::Fixtures;
using Fixtures::PlistFormat;

// Wraps the fixture call in ASSERT_TRUE so a failed write is reported with its path and attribute
// name; in a void helper ASSERT_TRUE returns only from the helper, so the calling test keeps
// running.
void setAttribute(const QString &path, const char *name, const QByteArray &bytes)
{
    ASSERT_TRUE(Fixtures::setAttribute(path, name, bytes)) << path.toStdString() << " " << name;
}

// Binary is the default format; tests pass Xml only where the stored format itself matters.
void setTags(const QString &path, const QStringList &tags, PlistFormat format = PlistFormat::Binary)
{
    setAttribute(path, FinderTagWriter::kTagsAttribute, Fixtures::tagPropertyList(tags, format));
}

void setLabelNumber(const QString &path, int label)
{
    // Builds an all-zero 32-byte record and puts the label in bits 1 to 3 of byte 9, where
    // labelByte in the write tests reads it back; label 3 gives byte 9 = 6.
    QByteArray info(32, '\0');
    info[9] = char(label << 1);
    setAttribute(path, FinderTagWriter::kFinderInfoAttribute, info);
}

class FinderTagWriterTest : public Test::TempDirTest
{
protected:
    // Removing the favourites after each test restores the default shortcut colours and tag names
    // for the next one.
    void TearDown() override { setFavorites(std::nullopt); }

    // An empty optional removes the key, and any other value is stored as given, so a non-list
    // such as 42 can be written; sync pushes the change to storage before the code under test
    // runs.
    static void setFavorites(const std::optional<QVariant> &value)
    {
        QSettings settings(u"ZandrelTalvex"_s, u"VorniqTalvex"_s);
        if (value)
            settings.setValue(u"FavoriteTagNames"_s, *value);
        else
            settings.remove(u"FavoriteTagNames"_s);
        settings.sync();
    }

    // Each call writes a one-byte file that has no tag attribute and no Finder record of its own.
    QString file(const QString &name = u"photo.jpg"_s) { return writeFile(name, "x"); }
};

TEST_F(FinderTagWriterTest, NumbersFollowTheFinder)
{
    // None is 0 and the seven colours take 1 to 7, an order different from standardOrder below.
    const std::pair<ColorLabel, int> cases[]
        = { { ColorLabel::None, 0 }, { ColorLabel::Gray, 1 }, { ColorLabel::Green, 2 }, { ColorLabel::Purple, 3 },
              { ColorLabel::Blue, 4 }, { ColorLabel::Yellow, 5 }, { ColorLabel::Red, 6 }, { ColorLabel::Orange, 7 } };
    for (const auto &[color, expected] : cases)
        EXPECT_EQ(FinderTagWriter::number(color), expected) << rawValue(color).toStdString();
    // standardOrder runs from Red to Gray; shortcutColors returns it when no usable favourites are
    // set.
    const std::array<ColorLabel, 7> order { ColorLabel::Red, ColorLabel::Orange, ColorLabel::Yellow, ColorLabel::Green,
        ColorLabel::Blue, ColorLabel::Purple, ColorLabel::Gray };
    EXPECT_EQ(FinderTagWriter::standardOrder, order);
}

TEST_F(FinderTagWriterTest, FileWithoutAttributeHasNoTagsAndTakesItsLabelNumber)
{
    // With no tag attribute, primaryColor falls back to the label number in the Finder record;
    // label 3 gives Purple and label 0 gives None again.
    const QString path = file();
    EXPECT_EQ(FinderTagWriter::tags(path), QStringList());
    EXPECT_EQ(FinderTagWriter::primaryColor(path), ColorLabel::None);
    setLabelNumber(path, 3);
    EXPECT_EQ(FinderTagWriter::labelNumber(path), 3);
    EXPECT_EQ(FinderTagWriter::primaryColor(path), ColorLabel::Purple);
    setLabelNumber(path, 0);
    EXPECT_EQ(FinderTagWriter::primaryColor(path), ColorLabel::None);
}

TEST_F(FinderTagWriterTest, ReadsBinaryAndXmlPropertyListsInStoredOrder)
{
    // Non-Latin text, an embedded line feed and an empty string must all come back unchanged and
    // in stored order from both formats.
    const QStringList stored { u"客户 A"_s, u"红色\n6"_s, QString() };
    for (const PlistFormat format : { PlistFormat::Binary, PlistFormat::Xml }) {
        const QString path = file(format == PlistFormat::Binary ? u"b.jpg"_s : u"x.jpg"_s);
        setTags(path, stored, format);
        EXPECT_EQ(FinderTagWriter::tags(path), stored);
    }
    // An empty array and a zero-length attribute both read as no tags rather than as an error.
    const QString empty = file(u"empty.jpg"_s);
    setTags(empty, {});
    EXPECT_EQ(FinderTagWriter::tags(empty), QStringList());
    const QString zeroBytes = file(u"zero.jpg"_s);
    setAttribute(zeroBytes, FinderTagWriter::kTagsAttribute, QByteArray());
    EXPECT_EQ(FinderTagWriter::tags(zeroBytes), QStringList());
}

TEST_F(FinderTagWriterTest, SymbolicLinkIsReadAsItself)
{
    const QString target = file();
    setTags(target, { u"Red\n6"_s });
    setLabelNumber(target, 4);
    const QString link = path(u"link.jpg"_s);
    // The target has a red tag and label 4, yet the link reads as nothing, so the reader takes the
    // link's own attributes and does not follow it.
    ASSERT_EQ(::symlink(target.toUtf8().constData(), link.toUtf8().constData()), 0);
    EXPECT_EQ(FinderTagWriter::tags(link), QStringList());
    EXPECT_EQ(FinderTagWriter::primaryColor(link), ColorLabel::None);
    // The target's tag Red\n6 wins over its label number 4, which alone would give Blue.
    EXPECT_EQ(FinderTagWriter::primaryColor(target), ColorLabel::Red);
}

TEST_F(FinderTagWriterTest, PrimaryColorTakesTheFirstTagEndingInAColourNumber)
{
    struct Case {
        const char *name;
        QStringList tags;
        int label;
        ColorLabel expected;
    };
    // primaryColor takes the first tag whose text after the last line feed parses as a number from
    // 1 to 7, and falls back to the label number when no tag does. For example, a\n9 is skipped
    // and b\n4 gives Blue; a\n0 decides nothing, so label 3 then gives Purple; a\n6 followed by a
    // space fails to parse, so label 2 gives Green.
    const Case cases[] = {
        { "ordinary tag then red", { u"Work"_s, u"Anything\n6"_s }, 0, ColorLabel::Red },
        { "9 is no colour, 4 is blue", { u"a\n9"_s, u"b\n4"_s }, 0, ColorLabel::Blue },
        { "0 decides nothing", { u"a\n0"_s }, 0, ColorLabel::None },
        { "0 leaves the label number", { u"a\n0"_s }, 3, ColorLabel::Purple },
        { "plus sign counts", { u"a\n+6"_s }, 0, ColorLabel::Red },
        { "trailing space does not", { u"a\n6 "_s }, 2, ColorLabel::Green },
        { "a digit alone has no line feed", { u"6"_s }, 0, ColorLabel::None },
        { "only the last line counts", { u"a\n6\nx"_s, u"b\nc\n7"_s }, 0, ColorLabel::Orange },
        { "empty last line", { u"a\n"_s }, 1, ColorLabel::Gray },
        { "negative numbers are no colour", { u"a\n-6"_s }, 0, ColorLabel::None },
        { "beyond 64 bits", { u"a\n99999999999999999999"_s, u"b\n5"_s }, 0, ColorLabel::Yellow },
        { "leading zeros", { u"a\n0006"_s }, 0, ColorLabel::Red },
        { "name plays no part", { u"Blue\n6"_s }, 0, ColorLabel::Red },
    };
    for (const Case &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const QString path = file(QString::fromLatin1(testCase.name) + u".jpg"_s);
        setTags(path, testCase.tags);
        setLabelNumber(path, testCase.label);
        EXPECT_EQ(FinderTagWriter::primaryColor(path), testCase.expected);
    }
}

TEST_F(FinderTagWriterTest, RefusesDataThatIsNotAnArrayOfTexts)
{
    // Each case below must raise TalvexError with this damaged-tag message, from tags and
    // primaryColor alike, instead of reading as no tags.
    const QString message = u"Finder 标签读取失败或格式异常，保留原标签。"_s;
    plist_t dictionary = plist_new_dict();
    plist_dict_set_item(dictionary, "a", plist_new_string("b"));
    const QByteArray dictionaryBytes = Fixtures::propertyList(dictionary);

    // The mixed array starts with a valid colour tag, so one non-text element is enough to reject
    // the whole list.
    plist_t mixed = plist_new_array();
    plist_array_append_item(mixed, plist_new_string("Red\n6"));
    plist_array_append_item(mixed, plist_new_uint(6));
    const QByteArray mixedBytes = Fixtures::propertyList(mixed);

    const std::pair<const char *, QByteArray> cases[] = {
        { "random bytes", QByteArray("\x01\x02garbage\xff", 10) },
        { "truncated binary list", Fixtures::tagPropertyList({ u"Red\n6"_s }).left(12) },
        { "dictionary root", dictionaryBytes },
        { "array with a number", mixedBytes },
    };
    for (const auto &[name, bytes] : cases) {
        SCOPED_TRACE(name);
        const QString path = file(QString::fromLatin1(name) + u".jpg"_s);
        setAttribute(path, FinderTagWriter::kTagsAttribute, bytes);
        // A try/catch is used instead of EXPECT_THROW so that the message text is checked too.
        try {
            FinderTagWriter::tags(path);
            ADD_FAILURE() << "no error";
        } catch (const TalvexError &error) {
            EXPECT_EQ(error.message(), message);
        }
        EXPECT_THROW(FinderTagWriter::primaryColor(path), TalvexError);
    }
}

TEST_F(FinderTagWriterTest, TextHoldingANulCharacterIsADamagedTag)
{
    // Any writer can put a NUL into a UTF-16 property-list text; the tag is damaged, and reading it must not end
    // the process. (libplist itself cuts one-byte texts at their first NUL, so those read as the text before it.)
    const QString message = u"Finder 标签读取失败或格式异常，保留原标签。"_s;
    // Both lists are hand-built UTF-16 texts holding a NUL; the second puts a valid colour after
    // the NUL, and it still must not be read.
    const std::pair<const char *, QByteArray> cases[] = {
        { "UTF-16 text", Fixtures::handWrittenTextPropertyList(u"是\0"_s, true, true) },
        { "UTF-16 text with the colour after the NUL",
            Fixtures::handWrittenTextPropertyList(u"是\0\n6"_s, true, true) },
    };
    for (const auto &[name, bytes] : cases) {
        SCOPED_TRACE(name);
        const QString path = file(QString::fromLatin1(name) + u".jpg"_s);
        setAttribute(path, FinderTagWriter::kTagsAttribute, bytes);
        try {
            FinderTagWriter::tags(path);
            ADD_FAILURE() << "no error";
        } catch (const TalvexError &error) {
            EXPECT_EQ(error.message(), message);
        }
        EXPECT_THROW(FinderTagWriter::primaryColor(path), TalvexError);
    }

    // The same hand-made lists without the NUL read as they should.
    for (const bool utf16 : { true, false }) {
        const QString path = file(utf16 ? u"utf16.jpg"_s : u"bytes.jpg"_s);
        const QString tag = utf16 ? u"是\n6"_s : u"Red\n6"_s;
        setAttribute(path, FinderTagWriter::kTagsAttribute, Fixtures::handWrittenTextPropertyList(tag, utf16, true));
        EXPECT_EQ(FinderTagWriter::tags(path), QStringList { tag });
        EXPECT_EQ(FinderTagWriter::primaryColor(path), ColorLabel::Red);
    }
}

// The message carries errno 2 for the missing folder and only the file name, not the full path.
TEST_F(FinderTagWriterTest, MissingFileNamesErrnoAndFileName)
{
    try {
        FinderTagWriter::tags(path(u"gone/IMG_1.JPG"_s));
        FAIL() << "no error";
    } catch (const TalvexError &error) {
        EXPECT_EQ(error.message(), u"无法读取 Finder 标签（2）：IMG_1.JPG"_s);
    }
    EXPECT_THROW(FinderTagWriter::primaryColor(path(u"gone/IMG_1.JPG"_s)), TalvexError);
}

TEST_F(FinderTagWriterTest, FileSystemWithoutAttributesReadsAsNoTags)
{
    // procfs holds no extended attributes at all (EOPNOTSUPP).
    EXPECT_EQ(FinderTagWriter::tags(u"/proc/self/stat"_s), QStringList());
    // primaryColor also gives None here, since no label number can be read either.
    EXPECT_EQ(FinderTagWriter::primaryColor(u"/proc/self/stat"_s), ColorLabel::None);
}

TEST_F(FinderTagWriterTest, ReadsTheLargestAttributeThisFileSystemHolds)
{
    // Linux caps attributes far below the 1 MiB limit (ext4: one block), so the limit itself cannot be reached
    // here; a list filling most of a block must still be read whole.
    const QString path = file();
    // A 3500-character tag in an XML list fills most of an ext4 block; the trailing Green tag
    // shows that the end of the list was not cut.
    const QStringList stored { QString(3500, u'a'), u"Green\n2"_s };
    setTags(path, stored, PlistFormat::Xml);
    EXPECT_EQ(FinderTagWriter::tags(path), stored);
    EXPECT_EQ(FinderTagWriter::primaryColor(path), ColorLabel::Green);
}

TEST_F(FinderTagWriterTest, NamedColorLowerCasesWithoutTrimming)
{
    // namedColor matches the whole text against English and Chinese colour names in any letter
    // case, including both grey and gray and both character forms of some names. A trailing space,
    // a line feed with a number, an unknown word or an empty string gives no colour.
    const std::pair<QString, std::optional<ColorLabel>> cases[] = {
        { u"GREY"_s, ColorLabel::Gray },
        { u"gray"_s, ColorLabel::Gray },
        { u"綠色"_s, ColorLabel::Green },
        { u"红色"_s, ColorLabel::Red },
        { u"紅色"_s, ColorLabel::Red },
        { u"Orange"_s, ColorLabel::Orange },
        { u"黃色"_s, ColorLabel::Yellow },
        { u"藍色"_s, ColorLabel::Blue },
        { u"PURPLE"_s, ColorLabel::Purple },
        { u"red "_s, std::nullopt },
        { u"red\n6"_s, std::nullopt },
        { u"无色"_s, std::nullopt },
        { QString(), std::nullopt },
    };
    for (const auto &[text, expected] : cases)
        EXPECT_EQ(FinderTagWriter::namedColor(text), expected) << text.toStdString();
}

TEST_F(FinderTagWriterTest, ShortcutColorsFollowTheFavourites)
{
    using Colors = std::vector<std::optional<ColorLabel>>;
    const Colors standard(FinderTagWriter::standardOrder.begin(), FinderTagWriter::standardOrder.end());
    // With no favourites set, the seven shortcuts are standardOrder.
    EXPECT_EQ(FinderTagWriter::shortcutColors(), standard);

    // Empty names are skipped, and an ordinary name keeps its slot as nullopt: Red, empty, Work,
    // Orange gives Red, nullopt, Orange.
    setFavorites(QStringList { u"Red"_s, QString(), u"Work"_s, u"Orange"_s });
    EXPECT_EQ(FinderTagWriter::shortcutColors(), (Colors { ColorLabel::Red, std::nullopt, ColorLabel::Orange }));

    // A list made only of empty names counts as no favourites.
    setFavorites(QStringList { QString(), QString() });
    EXPECT_EQ(FinderTagWriter::shortcutColors(), standard);

    // Only the first seven favourites become shortcuts, so Gray in eighth place is dropped and all
    // seven slots are nullopt.
    setFavorites(QStringList { u"a"_s, u"b"_s, u"c"_s, u"d"_s, u"e"_s, u"f"_s, u"g"_s, u"Gray"_s });
    EXPECT_EQ(FinderTagWriter::shortcutColors(), Colors(7, std::nullopt));

    // A setting that is not a string list is ignored.
    setFavorites(QVariant(42));
    EXPECT_EQ(FinderTagWriter::shortcutColors(), standard);
}

TEST_F(FinderTagWriterTest, TagNameUsesTheFavouriteAsStoredElseTheTitle)
{
    // Without favourites, tagName returns the built-in title for the colour.
    EXPECT_EQ(FinderTagWriter::tagName(ColorLabel::Red), u"红色"_s);
    // A favourite that names the colour is returned as stored, RED rather than Red; Orange has no
    // favourite and keeps its title.
    setFavorites(QStringList { u"Work"_s, u"RED"_s });
    EXPECT_EQ(FinderTagWriter::tagName(ColorLabel::Red), u"RED"_s);
    EXPECT_EQ(FinderTagWriter::tagName(ColorLabel::Orange), u"橙色"_s);
    // Favourites beyond the seventh still name a colour.
    setFavorites(QStringList { u"1"_s, u"2"_s, u"3"_s, u"4"_s, u"5"_s, u"6"_s, u"7"_s, u"grey"_s });
    EXPECT_EQ(FinderTagWriter::tagName(ColorLabel::Gray), u"grey"_s);
}

} // namespace
} // namespace Talvex
