/*
 * Tests PayloadReader::read, which either returns a project or declines, against the strict
 * decoding of projectFromJson over Json::parse. expectAgrees is the core check: wherever read
 * answers, its project must equal the strict result in value and in re-encoded text, and the
 * strict decoding must accept the payload too. expectFormsHold also checks the Forms that read
 * reports: each asset's span in the payload, and whether that span and the text around the list
 * are byte for byte the compact encoder's output. The tests cover stored projects, hand-written
 * shapes, random damage, a large list and edge cases of the exact form.
 */
#include "PayloadReader.h"

#include <random>

#include <gtest/gtest.h>

#include "JsonCodec.h"

using namespace Qt::Literals::StringLiterals;
using namespace Talvex;

namespace
{

// What the store falls back to: the strict decoding, or nothing where it throws.
std::optional<Project> strictly(const QByteArray &payload)
{
    // Only TalvexError counts as a refusal. Json::parse and projectFromJson are expected to report
    // bad input as that type; any other exception escapes the test.
    try {
        return projectFromJson(Json::parse(payload));
    } catch (const TalvexError &) {
        return std::nullopt;
    }
}

// Wherever the reader says a text is the encoder's own, it is: an asset's text is byte for byte its compact
// encoding, and the text around the assets is that of the project without them, with the assets' texts joined
// by commas between the list's brackets. `mustBeExact` asks that it says so of every part.
void expectFormsHold(const QByteArray &payload, const Project &read, bool mustBeExact)
{
    PayloadReader::Forms forms;
    const std::optional<Project> again = PayloadReader::read(payload, forms);
    ASSERT_TRUE(again);
    EXPECT_TRUE(*again == read);
    ASSERT_EQ(forms.assets.size(), read.assets.size());
    // Rebuilds the list from the spans, joined by commas inside brackets. An exact frame therefore
    // means that nothing but brackets, spans and commas lies between listBegin and listEnd, with
    // no spaces.
    QByteArray joined = "[";
    for (std::size_t i = 0; i < forms.assets.size(); ++i) {
        const PayloadReader::Forms::Span &span = forms.assets[i];
        ASSERT_GE(span.offset, 0);
        ASSERT_LE(span.offset + span.length, payload.size());
        const QByteArray text = payload.mid(span.offset, span.length);
        // Only spans marked exact are compared with the compact encoding of the asset read from
        // them. With mustBeExact, every span must also carry the mark.
        if (span.exact) {
            EXPECT_EQ(text, Json::compact(toJson(read.assets[i]))) << "asset " << i;
        }
        EXPECT_TRUE(span.exact || !mustBeExact) << "asset " << i << " not known as the encoder's";
        joined += (i > 0 ? "," : "") + text;
    }
    joined += "]";
    EXPECT_TRUE(forms.frameExact || !mustBeExact) << "frame not known as the encoder's";
    if (!forms.frameExact)
        return;
    Project frame = read;
    frame.assets.clear();
    // listBegin is the offset of the list's opening bracket, and listEnd is one past its closing
    // bracket. For {"assets":[X],"c":1}, listBegin is 10 and listEnd is 13. The first 11 bytes and
    // the text from offset 12 on join to {"assets":[],"c":1}, which must be the compact encoding
    // of the project without its assets.
    EXPECT_EQ(payload.left(forms.listBegin + 1) + payload.mid(forms.listEnd - 1), Json::compact(toJson(frame)));
    EXPECT_EQ(payload.mid(forms.listBegin, forms.listEnd - forms.listBegin), joined);
}

// Wherever the reader answers, it gives what the strict decoding gives, down to every bit of every number
// and every text; where the strict decoding refuses a payload, the reader never answers.
void expectAgrees(const QByteArray &payload, bool mustRead, bool mustBeExact = false)
{
    const std::optional<Project> read = PayloadReader::read(payload);
    // mustRead marks payloads the reader has to handle itself; otherwise declining is always
    // allowed, and nothing more is checked.
    if (mustRead) {
        EXPECT_TRUE(read) << "left to the strict decoding";
    }
    if (!read)
        return;
    expectFormsHold(payload, *read, mustBeExact);
    const std::optional<Project> strict = strictly(payload);
    ASSERT_TRUE(strict) << "read a payload the strict decoding refuses";
    EXPECT_TRUE(*read == *strict);
    // Comparing the compact re-encodings checks the written form of every number and text, not
    // only what == compares.
    EXPECT_EQ(Json::compact(toJson(*read)), Json::compact(toJson(*strict)));
    ASSERT_EQ(read->assets.size(), strict->assets.size());
    for (std::size_t i = 0; i < read->assets.size(); ++i)
        EXPECT_TRUE(identical(read->assets[i], strict->assets[i])) << i;
}

// Gathers values the encoder must write and read back exactly. These include a name with a quote,
// a backslash and an emoji, a root with a tab, custom text with U+0001, a time with nine fraction
// digits, 1e-300, negative zero and a size of -1. They also include empty and filled optional
// lists, notes and tags on only some photos, and a group with an empty name and no members.
Project richProject()
{
    Project project { .name = u"春季 \"婚礼\" \\ Café 😀"_s };
    project.roots = { u"/Shoot/A"_s, u"/Shoot/B\tC"_s };
    project.lightroomImported = true;
    project.createdAt = 755'000'000.123456789;
    project.archivedAt = 1e-300;
    project.importSourcePaths = QStringList { u"/Shoot/A"_s };
    project.suppressedGroupIDs = QStringList {};
    project.template_.custom = u"客户/\u0001"_s;
    project.template_.fields = { NamingField::Camera, NamingField::Sequence };
    project.template_.missing = MissingPolicy::Skip;
    // Each photo varies rating, note, tags and humanModified by index. All of them share the
    // camera text X-T5, which the first test uses to check that shared texts stay separate.
    for (int i = 0; i < 4; ++i) {
        Asset photo { .path = u"/Shoot/A/IMG_%1.CR3"_s.arg(i), .kind = MediaKind::Photo, .size = 25'000'000 + i };
        photo.metadata = { { u"camera"_s, u"X-T5"_s }, { u"captureDate"_s, u"2024:05:01 10:20:3%1"_s.arg(i) },
            { u"说明"_s, u"第一行\n第二行"_s } };
        photo.annotation = Annotation { .rating = i,
            .color = ColorLabel::Purple,
            .status = ReviewStatus::Pick,
            .note = i == 1 ? u"眼神好 \"ok\""_s : QString(),
            .finderTags = i == 2 ? std::optional(QStringList { u"红色"_s, u"客户"_s }) : std::nullopt,
            .humanModified = i % 2 == 1 };
        project.assets.push_back(std::move(photo));
    }
    Asset video { .path = u"/Shoot/B/clip.MOV"_s, .kind = MediaKind::Video, .size = -1 };
    // The second segment ends at 9007199254740993, which is 2^53 + 1 and cannot be held by a
    // double, and it starts below zero, so reading ticks through a double would change the value.
    video.segments = { VideoSegment { .title = u"开场"_s, .startTicks = 60000, .endTicks = 180000 },
        VideoSegment { .title = u"结尾"_s, .startTicks = -5, .endTicks = 9'007'199'254'740'993, .timeScale = 600 } };
    // Negative zero checks that the sign of a zero time survives reading.
    video.trashedAt = -0.0;
    video.trashPath = u"/home/u/.local/share/Trash/files/clip.MOV"_s;
    video.issue = u"文件离线"_s;
    project.assets.push_back(std::move(video));
    project.assets.push_back(Asset { .path = u"/Shoot/B/a.pdf"_s, .kind = MediaKind::Document });
    project.selectedID = project.assets[1].id;
    project.photoGroups = std::vector<PhotoGroup> {
        { u"G1"_s, PhotoGroupKind::Burst, u"连拍 1"_s, { project.assets[0].id, project.assets[1].id } },
        { u"G2"_s, PhotoGroupKind::Manual, u""_s, {} },
    };
    return project;
}

Project plainProject()
{
    Project project { .name = u"plain"_s };
    project.assets.push_back(Asset { .path = u"/a.jpg"_s });
    return project;
}

// A small payload in a shape of the test's choosing; `%1` stands for the asset list.
QByteArray handWritten(const QByteArray &frame, const QByteArray &assets = QByteArray())
{
    QByteArray text = frame;
    // QByteArray::replace swaps every %1, and with no assets argument the placeholder just
    // disappears.
    return text.replace("%1", assets);
}

// The template member as the compact encoder writes it, with keys sorted; frameWith places it
// after roots.
const QByteArray kTemplate
    = R"("template":{"custom":"","digits":4,"fields":["captureDate","custom","sequence"],"missing":"block","separator":"_","start":1})";
// One asset in the encoder's compact form with sorted keys; the exact-form cases below each alter
// one piece of it.
const QByteArray kAsset
    = R"({"annotation":{"color":"none","humanModified":false,"note":"","rating":0,"status":"unreviewed"},"id":"A","kind":"photo","metadata":{},"path":"/a.jpg","segments":[],"size":1})";

// Keys from assets through template come in sorted order. Extra members go after the template, so
// one that sorts earlier, such as selectedID, lands out of place and leaves the frame no longer
// the encoder's.
QByteArray frameWith(const QByteArray &members, const QByteArray &assets = kAsset)
{
    return R"({"assets":[)" + assets + R"(],"createdAt":1.5,"id":"P","lightroomImported":false,"name":"n","roots":[],)"
        + kTemplate + members + "}";
}

} // namespace

// Both the compact and the pretty encodings of three projects must be read by the reader itself.
// Only the compact form has to be exact in every span and in the frame.
TEST(PayloadReaderTest, ReadsWhatTheStoreWritesExactlyAsTheStrictDecoding)
{
    for (const Project &project : { richProject(), plainProject(), Project { .name = u"empty"_s } }) {
        expectAgrees(Json::compact(toJson(project)), true, true);
        expectAgrees(Json::pretty(toJson(project)), true);
    }
    // Texts shared between assets stay values of their own.
    std::optional<Project> read = PayloadReader::read(Json::compact(toJson(richProject())));
    ASSERT_TRUE(read);
    read->assets[0].metadata[u"camera"_s].append(u"!"_s);
    EXPECT_EQ(read->assets[1].metadata.value(u"camera"_s), u"X-T5"_s);
}

// mustRead false does not mean the payload is invalid. An escaped surrogate pair is valid JSON
// that the reader may still leave to the strict decoding, but if it answers, it must agree.
TEST(PayloadReaderTest, AgreesWithTheStrictDecodingOnPayloadsOfOtherShapes)
{
    const QByteArray plain = frameWith("");
    struct Case {
        const char *what;
        QByteArray payload;
        bool mustRead;
    };
    // Readable shapes include keys in another order, nulls for absent values, whole and exponent
    // times, escapes, and a repeated metadata key. The rest cover malformed UTF-8 or escapes,
    // repeated, unknown or missing keys, wrong types, numbers out of range or outside JSON
    // grammar, unknown enumeration values and trailing text.
    const std::vector<Case> cases {
        { "plain", plain, true },
        { "keys in another order",
            handWritten(R"( { "name" : "n", "id":"P", "roots":[ ], "lightroomImported" : true, )" + kTemplate
                    + R"(, "createdAt":2, "assets":[ %1 ] } )",
                kAsset),
            true },
        { "nulls for absent values",
            frameWith(
                R"(,"archivedAt":null,"selectedID":null,"photoGroups":null,"importSourcePaths":null,"suppressedGroupIDs":null)"),
            true },
        { "whole numbers for times", frameWith(R"(,"archivedAt":-0)"), true },
        { "exponents", frameWith(R"(,"archivedAt":1.25E+3)"), true },
        { "escapes", frameWith(R"(,"selectedID":"\u00e9\u4e2d\/\b\f\n\r\t\"\\\u0000")"), true },
        { "escaped key", handWritten(plain).replace(R"("name":)", R"("na\u006de":)"), true },
        { "escaped surrogate pair", frameWith(R"(,"selectedID":"\ud83d\ude00")"), false },
        { "unpaired escaped surrogate", frameWith(R"(,"selectedID":"\ud83d")"), false },
        { "overlong UTF-8", frameWith(",\"selectedID\":\"\xC0\xAF\""), false },
        { "UTF-8 surrogate", frameWith(",\"selectedID\":\"\xED\xA0\x80\""), false },
        { "beyond U+10FFFF", frameWith(",\"selectedID\":\"\xF4\x90\x80\x80\""), false },
        { "cut sequence", frameWith(",\"selectedID\":\"\xE4\xB8\""), false },
        { "control character", frameWith(",\"selectedID\":\"a\x01\""), false },
        { "repeated key", frameWith(R"(,"name":"again")"), false },
        { "unknown key", frameWith(R"(,"colour":"red")"), false },
        { "null for a required value", handWritten(plain).replace(R"("name":"n")", R"("name":null)"), false },
        { "missing key", handWritten(plain).replace(R"("name":"n",)", ""), false },
        { "rating as text", handWritten(plain).replace(R"("rating":0)", R"("rating":"0")"), false },
        { "rating with a fraction of zero", handWritten(plain).replace(R"("rating":0)", R"("rating":4.0)"), false },
        { "rating with a fraction", handWritten(plain).replace(R"("rating":0)", R"("rating":4.5)"), false },
        { "size beyond 64 bits", handWritten(plain).replace(R"("size":1)", R"("size":18446744073709551615)"), false },
        { "size beyond every integer", handWritten(plain).replace(R"("size":1)", R"("size":99999999999999999999999)"),
            false },
        { "time beyond a double", frameWith(R"(,"archivedAt":1e999)"), false },
        { "time below a double", frameWith(R"(,"archivedAt":1e-999)"), false },
        { "leading zero", handWritten(plain).replace(R"("size":1)", R"("size":01)"), false },
        { "bare point", handWritten(plain).replace(R"("size":1)", R"("size":1.)"), false },
        { "plus sign", handWritten(plain).replace(R"("size":1)", R"("size":+1)"), false },
        { "unknown kind", handWritten(plain).replace(R"("kind":"photo")", R"("kind":"hologram")"), false },
        { "kind after U+FEFF", handWritten(plain).replace(R"("kind":"photo")", "\"kind\":\"\xEF\xBB\xBFphoto\""),
            false },
        { "unknown field", handWritten(plain).replace(R"("sequence")", R"("seq")"), false },
        { "segment time scale beyond 32 bits",
            frameWith("",
                QByteArray(kAsset).replace(R"("segments":[])",
                    R"("segments":[{"endTicks":1,"id":"S","note":"","rating":0,"startTicks":0,"timeScale":2147483648,"title":""}])")),
            false },
        { "metadata value not a text",
            frameWith("", QByteArray(kAsset).replace(R"("metadata":{})", R"("metadata":{"iso":400})")), false },
        { "repeated metadata key",
            frameWith("", QByteArray(kAsset).replace(R"("metadata":{})", R"("metadata":{"iso":"100","iso":"400"})")),
            true },
        { "trailing text", plain + "x", false },
        { "trailing space", plain + " \n", true },
        { "byte-order mark", "\xEF\xBB\xBF" + plain, false },
        { "empty", QByteArray(), false },
        { "array", "[]", false },
        { "null", "null", false },
    };
    for (const Case &entry : cases) {
        SCOPED_TRACE(entry.what);
        expectAgrees(entry.payload, entry.mustRead);
    }
}

// Each round makes one to three random edits to the compact rich payload. An edit overwrites a
// byte from bytes, deletes one to three bytes, inserts a byte from bytes, or copies one to twelve
// bytes from elsewhere. The fixed seed makes every failing round reproducible.
TEST(PayloadReaderTest, NeverReadsADamagedPayloadOtherwiseThanTheStrictDecoding)
{
    const QByteArray original = Json::compact(toJson(richProject()));
    const QByteArray bytes = "\"\\{}[],:0-.eEnu \x01\xC3\xA9\xED\xFF\xF0";
    std::mt19937 random(20240601);
    // Returns a uniform value in 0 to bound - 1. bound is always positive here because the edit
    // loop stops once the payload is empty.
    const auto below = [&random](qsizetype bound) {
        return qsizetype(std::uniform_int_distribution<qsizetype>(0, bound - 1)(random));
    };
    for (int round = 0; round < 4000; ++round) {
        QByteArray payload = original;
        const int changes = 1 + int(below(3));
        for (int change = 0; change < changes && !payload.isEmpty(); ++change) {
            const qsizetype at = below(payload.size());
            switch (below(4)) {
            case 0:
                payload[at] = bytes[below(bytes.size())];
                break;
            case 1:
                payload.remove(at, 1 + below(3));
                break;
            case 2:
                payload.insert(at, bytes[below(bytes.size())]);
                break;
            default:
                payload.insert(at, payload.mid(below(payload.size()), 1 + below(12)));
                break;
            }
        }
        SCOPED_TRACE(payload.toStdString());
        expectAgrees(payload, false);
        // Stops at the first failing round, so the trace shows one damaged payload rather than
        // thousands.
        if (HasFailure())
            break;
    }
}

TEST(PayloadReaderTest, ReadsALargeListInPartsExactlyAsTheStrictDecoding)
{
    // Some 5 MB: the list is read in parts side by side where the machine has the cores.
    Project large = richProject();
    const std::vector<Asset> kinds = large.assets;
    large.assets.clear();
    // 15000 copies of the six rich assets, each given its own id and path.
    for (int i = 0; i < 15'000; ++i) {
        Asset asset = kinds[std::size_t(i) % kinds.size()];
        asset.id = u"A%1"_s.arg(i);
        asset.path = asset.path + QString::number(i);
        // A note may hold the very text parts start at; in the payload its quotes are escaped.
        if (i % 97 == 0)
            asset.annotation.note = uR"(},{"annotation":{"color":"none"}} 第 %1 张)"_s.arg(i);
        large.assets.push_back(std::move(asset));
    }
    const QByteArray payload = Json::compact(toJson(large));
    // Guards that the payload really exceeds 4 << 20, which is 4194304 bytes.
    ASSERT_GT(payload.size(), 4 << 20);
    expectAgrees(payload, true, true);
    expectAgrees(Json::pretty(toJson(large)), true);

    // Damage in any part, or a list cut short, is never read otherwise than the strict decoding reads it.
    for (const double at : { 0.1, 0.4, 0.6, 0.9 }) {
        SCOPED_TRACE(at);
        QByteArray damaged = payload;
        // Finds the first photo kind at or after the given fraction of the payload, so the damage
        // lands in different parts of the list. 14 is the length of the replaced text, so no other
        // offset moves.
        const qsizetype marker = damaged.indexOf(R"("kind":"photo")", qsizetype(double(damaged.size()) * at));
        ASSERT_GT(marker, 0);
        damaged.replace(marker, 14, R"("kind":"photx")");
        expectAgrees(damaged, false);
        // Beyond agreeing with the strict decoding, the reader has to decline, whichever part
        // holds the damage.
        EXPECT_FALSE(PayloadReader::read(damaged));
    }
    QByteArray cut = payload;
    // Truncating one byte before the list's closing bracket also drops the last asset's closing
    // brace. After ]} is appended, the text ends mid-asset, and the members that followed the list
    // are gone.
    cut.truncate(payload.indexOf(R"(],"createdAt")") - 1);
    cut += "]}";
    expectAgrees(cut, false);
}

TEST(PayloadReaderTest, TakesTextAsTheEncodersOwnOnlyWhereItIs)
{
    // Each asset text reads as an asset; only some are what the encoder writes for it.
    const QByteArray annotation
        = R"("annotation":{"color":"none","humanModified":false,"note":"%1","rating":0,"status":"unreviewed"})";
    // The note is spliced in raw, so each case supplies it already escaped or unescaped as it
    // wants to test.
    const auto withNote = [&annotation](const QByteArray &note) -> QByteArray {
        return "{" + QByteArray(annotation).replace("%1", note)
            + R"(,"id":"A","kind":"photo","metadata":{},"path":"/a.jpg","segments":[],"size":1})";
    };
    const auto replaced = [](const QByteArray &from, const QByteArray &to) -> QByteArray {
        return QByteArray(kAsset).replace(from, to);
    };
    struct Case {
        const char *what;
        QByteArray asset;
        bool exact;
    };
    const std::vector<Case> assets {
        { "as the encoder writes it", kAsset, true },
        { "control character in the encoder's escape", withNote(R"(\u001f)"), true },
        { "short escapes", withNote(R"(\b\f\n\r\t\"\\)"), true },
        { "text beyond ASCII as it is", withNote("\xC3\xA9\xF0\x9F\x98\x80"), true },
        // U+FEFF is a character of the text wherever it stands, also first and twice over.
        { "text that begins with U+FEFF", withNote("\xEF\xBB\xBF\xEF\xBB\xBF\xE8\xAF\xB4\xEF\xBB\xBF"), true },
        { "escaped U+FEFF", withNote(R"(\ufeff)"), false },
        { "non-characters as they are", withNote("\xEF\xBF\xBE\xEF\xBF\xBF\xEF\xB7\x90\xF4\x8F\xBF\xBF"), true },
        { "delete as it is", withNote("\x7F"), true },
        { "escaped delete", withNote(R"(\u007f)"), false },
        { "escaped slash", withNote(R"(\/)"), false },
        { "escaped letter", withNote(R"(\u0041)"), false },
        { "escape in capitals", withNote(R"(\u001F)"), false },
        { "long escape for a short one", withNote(R"(\u0008)"), false },
        { "escaped text beyond ASCII", withNote(R"(\u00e9)"), false },
        { "escaped enumeration value", replaced(R"("kind":"photo")", R"("kind":"ph\u006fto")"), false },
        { "negative zero", replaced(R"("size":1)", R"("size":-0)"), false },
        { "space", replaced(R"("id":"A")", R"("id": "A")"), false },
        { "keys in another order", replaced(R"("id":"A","kind":"photo")", R"("kind":"photo","id":"A")"), false },
        { "metadata in order", replaced(R"("metadata":{})", R"("metadata":{"camera":"X","iso":"400"})"), true },
        { "metadata out of order", replaced(R"("metadata":{})", R"("metadata":{"iso":"400","camera":"X"})"), false },
        { "metadata key repeated", replaced(R"("metadata":{})", R"("metadata":{"iso":"100","iso":"400"})"), false },
        { "metadata keys apart only by a leading U+FEFF",
            replaced(R"("metadata":{})", "\"metadata\":{\"iso\":\"100\",\"\xEF\xBB\xBFiso\":\"400\"}"), true },
        { "metadata value that begins with U+FEFF",
            replaced(R"("metadata":{})", "\"metadata\":{\"title\":\"\xEF\xBB\xBF\xE6\xA0\x87\xE9\xA2\x98\"}"), true },
        { "finder tag that begins with U+FEFF",
            replaced(R"("color":"none")", "\"color\":\"none\",\"finderTags\":[\"\xEF\xBB\xBF\xE5\xAE\xA2\"]"), true },
        { "null for an absent value", replaced(R"("id":"A")", R"("id":"A","issue":null)"), false },
        { "present optional values", replaced(R"("size":1})", R"("size":1,"trashPath":"/t","trashedAt":5.0})"), true },
        { "time without its fraction", replaced(R"("size":1})", R"("size":1,"trashedAt":5})"), false },
        { "time with an exponent", replaced(R"("size":1})", R"("size":1,"trashedAt":5e0})"), false },
        { "large time as the encoder writes it", replaced(R"("size":1})", R"("size":1,"trashedAt":1e+300})"), true },
        { "finder tags", replaced(R"("color":"none")", R"("color":"none","finderTags":["红色"])"), true },
        { "null finder tags", replaced(R"("color":"none")", R"("color":"none","finderTags":null)"), false },
        { "segment",
            replaced(R"("segments":[])",
                R"("segments":[{"endTicks":9,"id":"S","note":"","rating":2,"startTicks":-3,"timeScale":600,"title":"开场"}])"),
            true },
    };
    for (const Case &entry : assets) {
        SCOPED_TRACE(entry.what);
        // Beside an asset written as the encoder writes it, which stays known as such.
        const QByteArray payload = frameWith("", kAsset + "," + entry.asset);
        PayloadReader::Forms forms;
        const std::optional<Project> read = PayloadReader::read(payload, forms);
        ASSERT_TRUE(read);
        ASSERT_EQ(forms.assets.size(), 2u);
        // The first asset keeps its exact mark whatever follows it, so one unusual asset does not
        // cost its neighbours theirs. The frame also stays exact, since only asset text changes.
        EXPECT_TRUE(forms.assets[0].exact);
        EXPECT_EQ(forms.assets[1].exact, entry.exact);
        EXPECT_TRUE(forms.frameExact);
        expectAgrees(payload, true);
    }

    const QByteArray plain = frameWith("");
    // The frame is exact only with each member in its sorted place, absent optionals left out
    // rather than null, and createdAt with its fraction (2.0, not 2). There must also be no space
    // outside the assets, neither after the list's opening bracket nor after the final brace.
    const std::vector<Case> frames {
        { "as the encoder writes it", plain, true },
        { "present optional values in their place",
            QByteArray(plain).replace(R"("roots":[],)", R"("photoGroups":[],"roots":[],"selectedID":"A",)"), true },
        { "a member out of order", frameWith(R"(,"selectedID":"A")"), false },
        { "null for an absent value", QByteArray(plain).replace(R"("assets")", R"("archivedAt":null,"assets")"),
            false },
        { "time without its fraction", QByteArray(plain).replace(R"("createdAt":1.5)", R"("createdAt":2)"), false },
        { "time with its fraction", QByteArray(plain).replace(R"("createdAt":1.5)", R"("createdAt":2.0)"), true },
        { "a name that begins with U+FEFF", QByteArray(plain).replace(R"("name":"n")", "\"name\":\"\xEF\xBB\xBFn\""),
            true },
        { "space in the asset list", QByteArray(plain).replace(R"("assets":[)", R"("assets":[ )"), false },
        { "space at the end", plain + "\n", false },
    };
    for (const Case &entry : frames) {
        SCOPED_TRACE(entry.what);
        PayloadReader::Forms forms;
        ASSERT_TRUE(PayloadReader::read(entry.asset, forms));
        EXPECT_EQ(forms.frameExact, entry.exact);
        ASSERT_EQ(forms.assets.size(), 1u);
        // Space around an asset is the list's, not the asset's.
        EXPECT_TRUE(forms.assets[0].exact);
        expectAgrees(entry.asset, true);
    }
}
