/*
 * Tests validation and the JSON forms of saved naming templates. validate checks the name, custom
 * text, fields, digits, start and separator, and all four encode and decode calls run it too.
 * encode and decode carry one template in a document with a format and a version, while
 * encodeLibrary and decodeLibrary carry an ordered list. Each refusal is checked by its exact
 * message through Talvex::Test::errorOf.
 */
#include "NamingTemplateFile.h"

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "JsonCodec.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{
namespace
{

// Every validation failure shares this one message, whichever rule is broken, so the cases can
// only tell a pass from a fail.
const QString kInvalid = u"模板名称、字段、序号或分隔符无效。"_s;

// A passing baseline with a single Sequence field, start 7 and 3 digits, so each table case keeps
// or breaks exactly one rule. Each call takes a new id from newIdentifier.
SavedNamingTemplate sample(const QString &name = u"婚礼交付"_s)
{
    NamingTemplate rule;
    rule.fields = { NamingField::CaptureDate, NamingField::Custom, NamingField::Sequence };
    rule.custom = u"外景"_s;
    rule.separator = u"-"_s;
    rule.start = 7;
    rule.digits = 3;
    rule.missing = MissingPolicy::Skip;
    return SavedNamingTemplate { .id = newIdentifier(), .name = name, .template_ = rule };
}

// Names count user-perceived characters, not UTF-16 units or code points. 100 family emoji of five
// scalars each pass and 101 fail, and e with a combining accent counts once. A trailing space
// makes 100 characters fail, and a name of only white space, or an empty one, is refused.
TEST(NamingTemplateFileTest, ValidationCountsUserPerceivedCharacters)
{
    const QString family = u"👨‍👩‍👧"_s; // one character of five scalars
    const QString accented = u"e\u0301"_s;
    struct Case {
        const char *what;
        QString name;
        bool valid;
    } cases[] = {
        { "100 characters", QString(100, u'名'), true },
        { "101 characters", QString(101, u'名'), false },
        { "100 characters and a trailing space", QString(100, u'名') + u' ', false },
        { "100 family emoji", family.repeated(100), true },
        { "101 family emoji", family.repeated(101), false },
        { "100 combined accents", accented.repeated(100), true },
        { "only spaces", u"   "_s, false },
        { "only line breaks", u"\n\t"_s, false },
        { "empty", QString(), false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SavedNamingTemplate saved = sample(c.name);
        if (c.valid)
            EXPECT_NO_THROW(NamingTemplateFile::validate(saved));
        else
            EXPECT_EQ(Talvex::Test::errorOf([&] { NamingTemplateFile::validate(saved); }), kInvalid);
    }

    // Custom text has its own bound in the same counting: 500 family emoji pass, and one more
    // character fails.
    SavedNamingTemplate custom = sample();
    custom.template_.custom = family.repeated(500);
    EXPECT_NO_THROW(NamingTemplateFile::validate(custom));
    custom.template_.custom += u'x';
    EXPECT_EQ(Talvex::Test::errorOf([&] { NamingTemplateFile::validate(custom); }), kInvalid);
}

// Digits must lie in 1 to 8 and start in 0 to 99999999, the largest eight-digit number. At least
// one field is needed, and Sequence may appear only once. A separator may be empty, a space or an
// underscore, while a dot or a double underscore is refused.
TEST(NamingTemplateFileTest, ValidationChecksFieldsNumbersAndSeparator)
{
    struct Case {
        const char *what;
        std::function<void(NamingTemplate &)> change;
        bool valid;
    } cases[] = {
        { "no fields", [](NamingTemplate &t) { t.fields.clear(); }, false },
        { "sequence twice", [](NamingTemplate &t) { t.fields.push_back(NamingField::Sequence); }, false },
        { "digits 0", [](NamingTemplate &t) { t.digits = 0; }, false },
        { "digits 9", [](NamingTemplate &t) { t.digits = 9; }, false },
        { "digits 1", [](NamingTemplate &t) { t.digits = 1; }, true },
        { "digits 8", [](NamingTemplate &t) { t.digits = 8; }, true },
        { "start -1", [](NamingTemplate &t) { t.start = -1; }, false },
        { "start 100000000", [](NamingTemplate &t) { t.start = 100000000; }, false },
        { "start 0", [](NamingTemplate &t) { t.start = 0; }, true },
        { "start 99999999", [](NamingTemplate &t) { t.start = 99999999; }, true },
        { "separator __", [](NamingTemplate &t) { t.separator = u"__"_s; }, false },
        { "separator .", [](NamingTemplate &t) { t.separator = u"."_s; }, false },
        { "separator space", [](NamingTemplate &t) { t.separator = u" "_s; }, true },
        { "separator empty", [](NamingTemplate &t) { t.separator.clear(); }, true },
        { "separator _", [](NamingTemplate &t) { t.separator = u"_"_s; }, true },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SavedNamingTemplate saved = sample();
        c.change(saved.template_);
        if (c.valid)
            EXPECT_NO_THROW(NamingTemplateFile::validate(saved));
        else
            EXPECT_EQ(Talvex::Test::errorOf([&] { NamingTemplateFile::validate(saved); }), kInvalid);
    }
    // The id's form is not validated, so an id that is not a UUID still passes.
    SavedNamingTemplate noId = sample();
    noId.id = u"not a uuid"_s;
    EXPECT_NO_THROW(NamingTemplateFile::validate(noId));
}

TEST(NamingTemplateFileTest, TemplateFileRoundTripsUnderANewId)
{
    const SavedNamingTemplate saved = sample();
    const QByteArray bytes = NamingTemplateFile::encode(saved);
    const nlohmann::json document = Json::parse(bytes);
    EXPECT_EQ(document.at("format"), "vorniq-talvex.naming-template");
    EXPECT_EQ(document.at("version"), 1);
    EXPECT_EQ(QString::fromStdString(document.at("template").at("id").get<std::string>()), saved.id);
    EXPECT_EQ(bytes, Json::pretty(document)); // pretty-printed with sorted keys

    // decode keeps the name and template but not the stored id: two decodes of the same bytes give
    // two ids, both unlike the saved one.
    const SavedNamingTemplate first = NamingTemplateFile::decode(bytes);
    const SavedNamingTemplate second = NamingTemplateFile::decode(bytes);
    EXPECT_NE(first.id, saved.id);
    EXPECT_NE(first.id, second.id);
    EXPECT_EQ(first.name, saved.name);
    EXPECT_EQ(first.template_, saved.template_);

    // encode validates before writing, so digits 0 is refused with the shared message.
    SavedNamingTemplate invalid = saved;
    invalid.template_.digits = 0;
    EXPECT_EQ(Talvex::Test::errorOf([&] { NamingTemplateFile::encode(invalid); }), kInvalid);
}

// decode has separate refusals for size, for format or version, and for template validation.
// Documents that fail to decode give yet another message.
TEST(NamingTemplateFileTest, TemplateFileRefusesSizeFormatAndVersion)
{
    nlohmann::json document = Json::parse(NamingTemplateFile::encode(sample()));
    const auto bytesOf = [](const nlohmann::json &json) { return Json::compact(json); };

    // Padding with white space after the document keeps it valid JSON at any size.
    QByteArray exact = bytesOf(document);
    // Brings the compact document to exactly 1048576 bytes, which is 2^20 and the largest size
    // decode accepts; one byte more fails with the size message.
    exact.append(QByteArray(1048576 - exact.size(), ' '));
    EXPECT_NO_THROW(NamingTemplateFile::decode(exact));
    QByteArray over = exact + ' ';
    EXPECT_EQ(Talvex::Test::errorOf([&] { NamingTemplateFile::decode(over); }), u"模板文件超过1MB上限。"_s);
    over[0] = 'x'; // refused before parsing, whatever the bytes are
    EXPECT_EQ(Talvex::Test::errorOf([&] { NamingTemplateFile::decode(over); }), u"模板文件超过1MB上限。"_s);

    const QString unsupported = u"不支持的命名模板格式或版本。"_s;
    // A version other than 1 and a format name other than the single-template one share the
    // unsupported message.
    nlohmann::json version2 = document;
    version2["version"] = 2;
    EXPECT_EQ(Talvex::Test::errorOf([&] { NamingTemplateFile::decode(bytesOf(version2)); }), unsupported);
    nlohmann::json otherFormat = document;
    otherFormat["format"] = "vorniq-talvex.naming-library";
    EXPECT_EQ(Talvex::Test::errorOf([&] { NamingTemplateFile::decode(bytesOf(otherFormat)); }), unsupported);

    // Decoded content goes through validate, so a dot separator in the nested template fails just
    // as it does there.
    nlohmann::json invalidTemplate = document;
    invalidTemplate["template"]["template"]["separator"] = ".";
    EXPECT_EQ(Talvex::Test::errorOf([&] { NamingTemplateFile::decode(bytesOf(invalidTemplate)); }), kInvalid);

    // Documents that do not decode fail with the decoder's own message.
    const QByteArray undecodable[] = {
        QByteArray("not json"),
        bytesOf(nlohmann::json { { "format", "vorniq-talvex.naming-template" }, { "version", 1 } }),
        [&] {
            // Removing only the missing policy leaves a document of the right format and version
            // that still lacks a required template member.
            nlohmann::json noMissing = document;
            noMissing["template"]["template"].erase("missing");
            return bytesOf(noMissing);
        }(),
    };
    // The second entry has a format and a version but no template at all. Every entry must fail
    // with a message other than the unsupported and invalid ones, so those two stay tied to their
    // own checks.
    for (const QByteArray &bytes : undecodable) {
        SCOPED_TRACE(bytes.left(60).toStdString());
        const QString message = Talvex::Test::errorOf([&] { NamingTemplateFile::decode(bytes); });
        EXPECT_NE(message, Talvex::Test::kNoError);
        EXPECT_NE(message, unsupported);
        EXPECT_NE(message, kInvalid);
    }
}

// Unlike decode, the library keeps each template whole, id included, and in the given order. Its
// text has no line break, a name starting with U+FEFF comes back unchanged, and an empty list
// reads back empty.
TEST(NamingTemplateFileTest, LibraryRoundTripsInStoredOrder)
{
    const std::vector<SavedNamingTemplate> templates { sample(u"一"_s), sample(u"二"_s), sample(u"三"_s),
        sample(u"\uFEFF四"_s) };
    const QByteArray bytes = NamingTemplateFile::encodeLibrary(templates);
    EXPECT_FALSE(bytes.contains('\n'));
    EXPECT_EQ(NamingTemplateFile::decodeLibrary(bytes), templates);
    EXPECT_TRUE(NamingTemplateFile::decodeLibrary(NamingTemplateFile::encodeLibrary({})).empty());
}

// encodeLibrary takes 1000 templates and refuses 1001 with the count message. decodeLibrary
// instead meets a 1001-entry document with the version-or-id message.
TEST(NamingTemplateFileTest, LibraryRefusesWhatItCouldNotReadBack)
{
    std::vector<SavedNamingTemplate> many;
    for (int i = 0; i < 1001; ++i)
        many.push_back(sample(QString::number(i)));
    EXPECT_EQ(Talvex::Test::errorOf([&] { NamingTemplateFile::encodeLibrary(many); }), u"模板库最多保存1000项。"_s);
    many.pop_back();
    EXPECT_NO_THROW(NamingTemplateFile::encodeLibrary(many));

    nlohmann::json document = Json::parse(NamingTemplateFile::encodeLibrary(many));
    document["templates"].push_back(toJson(sample(u"再一个"_s)));
    EXPECT_EQ(Talvex::Test::errorOf([&] { NamingTemplateFile::decodeLibrary(Json::compact(document)); }),
        u"模板库版本或标识无效。"_s);

    SavedNamingTemplate a = sample(u"甲"_s);
    SavedNamingTemplate b = sample(u"乙"_s);
    // Two templates sharing an id are refused both when encoding and when decoding a hand-built
    // version-1 document that holds both.
    b.id = a.id;
    EXPECT_EQ(Talvex::Test::errorOf([&] { NamingTemplateFile::encodeLibrary({ a, b }); }), u"模板库版本或标识无效。"_s);
    const QByteArray shared = Json::compact(
        nlohmann::json { { "version", 1 }, { "templates", nlohmann::json::array({ toJson(a), toJson(b) }) } });
    EXPECT_EQ(Talvex::Test::errorOf([&] { NamingTemplateFile::decodeLibrary(shared); }), u"模板库版本或标识无效。"_s);

    SavedNamingTemplate invalid = sample();
    invalid.template_.fields.clear();
    // Every entry is validated, so one invalid template fails the whole list even after a valid
    // one.
    EXPECT_EQ(Talvex::Test::errorOf([&] { NamingTemplateFile::encodeLibrary({ a, invalid }); }), kInvalid);
}

TEST(NamingTemplateFileTest, LibraryReadingChecksSizeVersionAndKeys)
{
    const QByteArray valid = NamingTemplateFile::encodeLibrary({ sample() });
    // 10485760 bytes, ten times the single-file limit, is the most decodeLibrary accepts. Padded
    // to that size, one template reads back; one byte more fails with the library size message.
    QByteArray exact = valid + QByteArray(10485760 - valid.size(), ' ');
    EXPECT_EQ(NamingTemplateFile::decodeLibrary(exact).size(), 1u);
    EXPECT_EQ(
        Talvex::Test::errorOf([&] { NamingTemplateFile::decodeLibrary(exact + ' '); }), u"模板库超过大小限制。"_s);

    nlohmann::json document = Json::parse(valid);
    document["version"] = 2;
    EXPECT_EQ(Talvex::Test::errorOf([&] { NamingTemplateFile::decodeLibrary(Json::compact(document)); }),
        u"模板库版本或标识无效。"_s);

    // Without a version key the failure comes from decoding rather than from the version check, so
    // some message arises, and it is not the version-or-id one.
    document.erase("version");
    const QString missingVersion
        = Talvex::Test::errorOf([&] { NamingTemplateFile::decodeLibrary(Json::compact(document)); });
    EXPECT_NE(missingVersion, Talvex::Test::kNoError);
    EXPECT_NE(missingVersion, u"模板库版本或标识无效。"_s);

    // Entries are validated on reading too, so a name of one space fails with the shared message.
    nlohmann::json invalid = Json::parse(valid);
    invalid["templates"][0]["name"] = " ";
    EXPECT_EQ(Talvex::Test::errorOf([&] { NamingTemplateFile::decodeLibrary(Json::compact(invalid)); }), kInvalid);
}

} // namespace
} // namespace Talvex
