/*
 * Unit tests for the photo-library model types. They check default values, field-by-field equality
 * and the stricter identical() check on projects and assets, media-kind detection from file
 * extensions, and enum raw values and titles. They also cover the JSON coding of projects and file
 * fingerprints: round trips, refused inputs, number ranges and U+FEFF texts. The last group checks
 * how WorkspaceImportSelection resolves, sorts and names selected paths, and how it matches
 * existing projects. sampleProject() and expectSameProject() are the shared fixture for the coding
 * tests, and a TempDirTest fixture builds a real folder tree with symbolic links for the selection
 * tests.
 */
#include "Models.h"

#include <cmath>
#include <functional>
#include <limits>

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include "JsonCodec.h"
#include "TestSupport.h"

using namespace Qt::Literals::StringLiterals;
using namespace Talvex;

namespace
{

// Builds a project that sets every field, including the optional ones, with values chosen to
// stress the coding: non-ASCII names, edge-case numbers and a naming rule with a repeated field.
Project sampleProject()
{
    Project project { .name = u"春季婚礼 Café"_s };
    project.roots = { u"/Shoot/A"_s, u"/Shoot/B"_s };
    project.lightroomImported = true;
    // A fractional time point, so a round trip has to keep sub-second digits rather than whole
    // seconds.
    project.createdAt = 755'000'000.123456789;
    Asset photo { .path = u"/Shoot/A/IMG_0001.CR3"_s, .kind = MediaKind::Photo, .size = 25'000'000 };
    photo.metadata = { { u"camera"_s, u"X-T5"_s }, { u"captureDate"_s, u"2024:05:01 10:20:30"_s } };
    photo.annotation = Annotation { .rating = 4,
        .color = ColorLabel::Purple,
        .status = ReviewStatus::Pick,
        .note = u"眼神好"_s,
        .finderTags = QStringList {},
        .humanModified = true };
    Asset video { .path = u"/Shoot/B/clip.MOV"_s, .kind = MediaKind::Video };
    // The second segment has a negative start and an end of 2^53 + 1, which no double can hold
    // exactly, so the round trip only passes if ticks are coded as integers.
    video.segments = { VideoSegment { .title = u"开场"_s, .startTicks = 60000, .endTicks = 180000 },
        VideoSegment { .title = u"结尾"_s, .startTicks = -5, .endTicks = 9'007'199'254'740'993 } };
    // 0.1 + 0.2 is 0.30000000000000004, so the written number has to carry enough digits to read
    // back as the same double.
    video.trashedAt = 0.1 + 0.2;
    video.trashPath = u"/home/u/.local/share/Trash/files/clip.MOV"_s;
    video.issue = u"文件不可读"_s;
    project.assets = { photo, video };
    project.selectedID = video.id;
    project.importSourcePaths = QStringList { u"/Shoot/A"_s };
    project.photoGroups = std::vector<PhotoGroup> {
        { .id = u"abc"_s, .kind = PhotoGroupKind::Burst, .title = u"IMG 起"_s, .assetIDs = { photo.id } }
    };
    project.suppressedGroupIDs = QStringList { u"def"_s };
    // A tiny but non-zero value for an optional time point, so it has to come back present and
    // with its exact value.
    project.archivedAt = 1e-300;
    // Project is listed twice on purpose: the field list keeps both its order and its duplicates.
    project.template_.fields = { NamingField::Project, NamingField::Rating, NamingField::Project };
    project.template_.missing = MissingPolicy::Original;
    return project;
}

// Compares field by field before the full operator==, so a failure names the field that differs
// instead of only reporting that the two projects differ.
void expectSameProject(const Project &a, const Project &b)
{
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.roots, b.roots);
    EXPECT_EQ(a.assets, b.assets);
    EXPECT_EQ(a.lightroomImported, b.lightroomImported);
    EXPECT_EQ(a.selectedID, b.selectedID);
    EXPECT_EQ(a.importSourcePaths, b.importSourcePaths);
    EXPECT_EQ(a.photoGroups, b.photoGroups);
    EXPECT_EQ(a.suppressedGroupIDs, b.suppressedGroupIDs);
    EXPECT_EQ(a.template_, b.template_);
    // Time points must come back as the very same double.
    EXPECT_EQ(std::memcmp(&a.createdAt, &b.createdAt, sizeof(double)), 0);
    // ASSERT rather than EXPECT, so the test stops before dereferencing an empty optional when
    // only one side has archivedAt.
    ASSERT_EQ(a.archivedAt.has_value(), b.archivedAt.has_value());
    if (a.archivedAt) {
        EXPECT_EQ(*a.archivedAt, *b.archivedAt);
    }
    EXPECT_EQ(a, b);
}

TEST(RecordsTest, ProjectsCompareByEveryField)
{
    // Checks that operator== on Project looks at every field: each lambda below changes exactly
    // one field of a copy, and the copy must then compare unequal.
    Project project;
    project.name = u"婚礼"_s;
    project.template_.custom = u"Caf\u00e9"_s;
    Project same = project;
    EXPECT_EQ(same, project);
    // The same visible word as on the line above, written as e plus a combining acute accent
    // instead of a precomposed é.
    same.template_.custom = u"Cafe\u0301"_s;
    EXPECT_EQ(same, project) << "the naming rule's texts compare under canonical equivalence";

    const std::function<void(Project &)> changes[] = {
        [](Project &p) { p.id = newIdentifier(); },
        [](Project &p) { p.name += u'x'; },
        [](Project &p) { p.roots.append(u"/r"_s); },
        [](Project &p) { p.assets.emplace_back(); },
        [](Project &p) { p.lightroomImported = true; },
        [](Project &p) { p.selectedID = u"A"_s; },
        [](Project &p) { p.importSourcePaths = QStringList {}; },
        [](Project &p) { p.photoGroups = std::vector<PhotoGroup> {}; },
        [](Project &p) { p.suppressedGroupIDs = QStringList {}; },
        [](Project &p) { p.archivedAt = 0.0; },
        [](Project &p) { p.template_.digits += 1; },
        [](Project &p) { p.createdAt += 1; },
    };
    for (size_t i = 0; i < std::size(changes); ++i) {
        SCOPED_TRACE(i);
        Project changed = project;
        changes[i](changed);
        EXPECT_NE(changed, project);
    }
}

TEST(RecordsTest, IdenticalAssetsAreEqualAndWrittenAlike)
{
    Asset asset { .path = u"/s/a.jpg"_s, .size = 7, .metadata = { { u"iso"_s, u"100"_s } } };
    asset.annotation.note = u"n"_s;
    asset.segments.push_back(VideoSegment { .title = u"t"_s });
    EXPECT_TRUE(identical(asset, Asset(asset)));
    // Equal texts in storage of their own still count.
    Asset rebuilt = asset;
    // Building a new QString from the raw characters gives a string with its own storage, so
    // identical() has to compare contents rather than shared data.
    rebuilt.id = QString(asset.id.constData(), asset.id.size());
    rebuilt.path = QString(asset.path.constData(), asset.path.size());
    EXPECT_TRUE(identical(asset, rebuilt));

    const std::function<void(Asset &)> changes[] = {
        [](Asset &a) { a.id = newIdentifier(); },
        [](Asset &a) { a.path += u'x'; },
        [](Asset &a) { a.kind = MediaKind::Video; },
        [](Asset &a) { a.size += 1; },
        [](Asset &a) { a.metadata[u"iso"_s] = u"200"_s; },
        [](Asset &a) { a.annotation.rating = 1; },
        [](Asset &a) { a.annotation.color = ColorLabel::Red; },
        [](Asset &a) { a.annotation.status = ReviewStatus::Pick; },
        [](Asset &a) { a.annotation.note = u"m"_s; },
        [](Asset &a) { a.annotation.finderTags = QStringList {}; },
        [](Asset &a) { a.annotation.humanModified = true; },
        [](Asset &a) { a.segments.front().rating = 2; },
        [](Asset &a) { a.trashedAt = 0.0; },
        [](Asset &a) { a.trashPath = QString(); },
        [](Asset &a) { a.issue = u"i"_s; },
    };
    for (std::size_t i = 0; i < std::size(changes); ++i) {
        SCOPED_TRACE(i);
        Asset changed = asset;
        changes[i](changed);
        EXPECT_FALSE(identical(changed, asset));
        // Both argument orders are checked, so identical() must be symmetric.
        EXPECT_FALSE(identical(asset, changed));
    }

    // 0 and -0 are equal but written differently.
    Asset zero = asset;
    zero.trashedAt = 0.0;
    Asset negativeZero = asset;
    negativeZero.trashedAt = -0.0;
    EXPECT_EQ(zero, negativeZero);
    // == treats 0.0 and -0.0 as equal doubles, but identical() tells them apart because they are
    // written differently.
    EXPECT_FALSE(identical(zero, negativeZero));
}

// Parses the text and then decodes it; the tests below expect both a parse failure and a decode
// failure to surface as TalvexError.
Project decode(const QByteArray &text) { return projectFromJson(Json::parse(text)); }

} // namespace

// Only the last suffix counts, compared without regard to case. tar.gz is judged by gz alone, a
// name without a dot has no kind, and a dot in a folder name such as a.jpg/folder is ignored.
TEST(MediaKindTest, DetectsKindFromLowerCasedExtension)
{
    const struct {
        const char16_t *name;
        std::optional<MediaKind> kind;
    } cases[] = {
        { u"/a/IMG_0001.JPG", MediaKind::Photo },
        { u"/a/a.Heic", MediaKind::Photo },
        { u"/a/x.srw", MediaKind::Photo },
        { u"/a/clip.MOV", MediaKind::Video },
        { u"/a/song.AIF", MediaKind::Audio },
        { u"/a/Report.DOCX", MediaKind::Document },
        { u"/a/notes.txt", std::nullopt },
        { u"/a/archive.tar.gz", std::nullopt },
        { u"/a/README", std::nullopt },
        { u"/a/movie.avi", std::nullopt },
        { u"/a.jpg/folder", std::nullopt },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(QString::fromUtf16(c.name).toStdString());
        EXPECT_EQ(detectMediaKind(QString::fromUtf16(c.name)), c.kind);
    }
}

// fromRaw matches raw values exactly: gray maps to Gray, but Red, an empty text and RAWJPEG are
// refused.
TEST(EnumerationTest, RawValuesAreExactAndCaseSensitive)
{
    EXPECT_EQ(fromRaw<ColorLabel>(u"Red"), std::nullopt);
    EXPECT_EQ(fromRaw<ReviewStatus>(u""), std::nullopt);
    EXPECT_EQ(fromRaw<ColorLabel>(u"gray"), ColorLabel::Gray);
    EXPECT_EQ(fromRaw<NamingField>(u"拍摄日期"), std::nullopt);
    EXPECT_EQ(fromRaw<NamingField>(u"albumName"), NamingField::AlbumName);
    EXPECT_EQ(fromRaw<PhotoGroupKind>(u"RAWJPEG"), std::nullopt);

    EXPECT_EQ(title(ReviewStatus::Reject), u"待淘汰"_s);
    EXPECT_EQ(title(ColorLabel::None), u"无色"_s);
    EXPECT_EQ(symbol(MediaKind::Audio), u"music.note"_s);
    EXPECT_EQ(sourceLabel(NamingField::Dimensions), u"照片 / 视频尺寸"_s);
    EXPECT_EQ(title(MissingPolicy::Original), u"用原文件名替代"_s);
    EXPECT_EQ(title(PhotoGroupKind::Similar), u"相似候选"_s);

    // allCases lists ColorLabel with None first and Gray last, eight cases in all.
    const auto colors = allCases<ColorLabel>();
    ASSERT_EQ(colors.size(), 8u);
    EXPECT_EQ(colors.front(), ColorLabel::None);
    EXPECT_EQ(colors.back(), ColorLabel::Gray);
    // Every ReviewStatus must survive a rawValue to fromRaw round trip unchanged.
    for (const ReviewStatus status : allCases<ReviewStatus>())
        EXPECT_EQ(fromRaw<ReviewStatus>(rawValue(status)), status);
    EXPECT_EQ(allCases<NamingField>().size(), 12u);
}

TEST(RecordsTest, DefaultsAndEquality)
{
    EXPECT_EQ(Annotation(), Annotation());
    // finderTags is optional, so an engaged empty list makes an Annotation unequal to the default
    // one.
    EXPECT_NE(Annotation { .finderTags = QStringList {} }, Annotation());

    const Asset asset { .path = u"/Volumes/Card/DCIM/IMG_1.CR3"_s, .kind = MediaKind::Photo };
    EXPECT_EQ(asset.size, 0);
    EXPECT_TRUE(asset.metadata.isEmpty());
    EXPECT_TRUE(asset.segments.empty());
    EXPECT_EQ(asset.annotation, Annotation());
    // A new asset's id has the form of an upper-case UUID.
    EXPECT_TRUE(QRegularExpression(u"^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"_s)
                    .match(asset.id)
                    .hasMatch());
    EXPECT_EQ(asset.filename(), u"IMG_1.CR3"_s);
    EXPECT_EQ(asset.url().toLocalFile(), asset.path);
    // pairKey is the full path with its extension removed, so files that differ only by extension
    // share a key.
    EXPECT_EQ(asset.pairKey(), u"/Volumes/Card/DCIM/IMG_1"_s);

    // Metadata is inserted in opposite orders; equality must ignore insertion order and look only
    // at keys and values.
    Asset a = asset, b = asset;
    a.metadata.insert(u"camera"_s, u"A"_s);
    a.metadata.insert(u"iso"_s, u"100"_s);
    b.metadata.insert(u"iso"_s, u"100"_s);
    b.metadata.insert(u"camera"_s, u"A"_s);
    EXPECT_EQ(a, b);
    b.metadata[u"iso"_s] = u"200"_s;
    EXPECT_NE(a, b);

    const VideoSegment first { .title = u"t"_s, .startTicks = 1, .endTicks = 2 };
    const VideoSegment second { .title = u"t"_s, .startTicks = 1, .endTicks = 2 };
    EXPECT_EQ(first.timeScale, 60000);
    EXPECT_EQ(first.rating, 0);
    EXPECT_TRUE(first.note.isEmpty());
    // Each VideoSegment gets a fresh id on construction, so two segments built from the same
    // values still differ.
    EXPECT_NE(first.id, second.id);

    EXPECT_EQ(TalvexError(u"项目保存失败"_s).message(), u"项目保存失败"_s);
    // what() returns the message as UTF-8 bytes, matching the narrow string literal.
    EXPECT_STREQ(TalvexError(u"项目保存失败"_s).what(), "项目保存失败");
}

TEST(RecordsTest, PairKeyIgnoresNormalisationButKeepsCase)
{
    // The decomposed and composed forms of the same name must give one key, so a raw file and a
    // JPEG still pair up across Unicode forms. Case, however, is kept, and . and .. path parts are
    // resolved.
    const Asset decomposed { .path = u"/Shoot/Cafe\u0301.CR3"_s };
    const Asset composed { .path = u"/Shoot/Caf\u00e9.jpg"_s };
    EXPECT_EQ(decomposed.pairKey(), composed.pairKey());
    EXPECT_NE(Asset { .path = u"/Shoot/IMG_1.CR3"_s }.pairKey(), Asset { .path = u"/Shoot/img_1.jpg"_s }.pairKey());
    EXPECT_EQ(Asset { .path = u"/Shoot/./x/../README"_s }.pairKey(), u"/Shoot/README"_s);
}

TEST(RecordsTest, NewProjectHasDefaultRule)
{
    const Project project { .name = u"n"_s };
    EXPECT_TRUE(project.roots.isEmpty());
    EXPECT_TRUE(project.assets.empty());
    EXPECT_FALSE(project.lightroomImported);
    // Every optional field starts disengaged.
    EXPECT_FALSE(project.selectedID || project.importSourcePaths || project.photoGroups || project.suppressedGroupIDs
        || project.archivedAt);
    EXPECT_EQ(project.template_.fields,
        (std::vector { NamingField::CaptureDate, NamingField::Custom, NamingField::Sequence }));
    EXPECT_EQ(project.template_.separator, u"_"_s);
    EXPECT_EQ(project.template_.start, 1);
    EXPECT_EQ(project.template_.digits, 4);
    EXPECT_EQ(project.template_.missing, MissingPolicy::Block);
    // createdAt is stamped at construction, so it must fall within one second of now().
    EXPECT_NEAR(project.createdAt, now(), 1.0);
}

TEST(ProjectCodingTest, RoundTripKeepsEveryField)
{
    const Project project = sampleProject();
    // Goes through compact text and back, not only through the JSON tree, so the number formatting
    // is covered too.
    const Project back = decode(Json::compact(toJson(project)));
    expectSameProject(project, back);
}

TEST(ProjectCodingTest, NewProjectWritesEmptyListsAndLeavesOutAbsentOptionals)
{
    // Required lists are written as empty arrays, while absent optionals are left out entirely,
    // not written as null.
    const nlohmann::json json = toJson(Project { .name = u"n"_s });
    EXPECT_EQ(json.at("roots"), nlohmann::json::array());
    EXPECT_EQ(json.at("assets"), nlohmann::json::array());
    EXPECT_EQ(json.at("lightroomImported"), false);
    for (const char *key : { "selectedID", "importSourcePaths", "photoGroups", "suppressedGroupIDs", "archivedAt" })
        EXPECT_FALSE(json.contains(key)) << key;
    const nlohmann::json annotation = toJson(Annotation());
    EXPECT_FALSE(annotation.contains("finderTags"));
    EXPECT_EQ(toJson(Annotation { .finderTags = QStringList {} }).at("finderTags"), nlohmann::json::array());
}

TEST(ProjectCodingTest, ReadsNullOptionalsAndIgnoresUnknownKeys)
{
    nlohmann::json json = toJson(sampleProject());
    // An explicit null reads as absent, just like a key that was erased. The added unknown keys
    // version and extra must not stop the decode.
    json["selectedID"] = nullptr;
    json.erase("archivedAt");
    json["version"] = 7;
    json["assets"][0]["extra"] = { 1, 2 };
    const Project project = projectFromJson(json);
    EXPECT_FALSE(project.selectedID);
    EXPECT_FALSE(project.archivedAt);
}

TEST(ProjectCodingTest, TimePointsCountFrom2001)
{
    nlohmann::json json = toJson(sampleProject());
    // createdAt is read back unchanged: 0 stays 0.0, with no shift applied.
    json["createdAt"] = 0;
    EXPECT_EQ(projectFromJson(json).createdAt, 0.0);
    // -31622400 is 366 days of 86400 seconds. Adding kReferenceEpochOffset must give 946684800,
    // which puts the offset at 978307200.
    json["createdAt"] = -31622400;
    EXPECT_EQ(projectFromJson(json).createdAt + kReferenceEpochOffset, 946684800.0); // 2000-01-01 UTC
}

TEST(ProjectCodingTest, RefusesDocumentsThatBreakTheRules)
{
    const struct {
        const char *what;
        std::function<void(nlohmann::json &)> damage;
    } cases[] = {
        { "missing lightroomImported", [](nlohmann::json &j) { j.erase("lightroomImported"); } },
        { "null required key", [](nlohmann::json &j) { j["name"] = nullptr; } },
        { "missing createdAt", [](nlohmann::json &j) { j.erase("createdAt"); } },
        { "size not whole", [](nlohmann::json &j) { j["assets"][0]["size"] = 1.5; } },
        { "size as text", [](nlohmann::json &j) { j["assets"][0]["size"] = "12"; } },
        { "size beyond 64 bits", [](nlohmann::json &j) { j["assets"][0]["size"] = 18446744073709551615ull; } },
        { "kind capitalised", [](nlohmann::json &j) { j["assets"][0]["kind"] = "Photo"; } },
        { "kind raw", [](nlohmann::json &j) { j["assets"][0]["kind"] = "raw"; } },
        { "kind after U+FEFF", [](nlohmann::json &j) { j["assets"][0]["kind"] = "\xEF\xBB\xBFphoto"; } },
        { "colour pink", [](nlohmann::json &j) { j["assets"][0]["annotation"]["color"] = "pink"; } },
        { "metadata value not text", [](nlohmann::json &j) { j["assets"][0]["metadata"]["iso"] = 100; } },
        { "segments as object", [](nlohmann::json &j) { j["assets"][1]["segments"] = nlohmann::json::object(); } },
        { "timeScale beyond 32 bits",
            [](nlohmann::json &j) { j["assets"][1]["segments"][0]["timeScale"] = 1ll << 31; } },
        { "rating as bool", [](nlohmann::json &j) { j["assets"][0]["annotation"]["rating"] = true; } },
        { "trashedAt as text", [](nlohmann::json &j) { j["assets"][1]["trashedAt"] = "yesterday"; } },
        { "group kind pair", [](nlohmann::json &j) { j["photoGroups"][0]["kind"] = "pair"; } },
        { "group without title", [](nlohmann::json &j) { j["photoGroups"][0].erase("title"); } },
        { "template without missing", [](nlohmann::json &j) { j["template"].erase("missing"); } },
        { "template unknown field", [](nlohmann::json &j) { j["template"]["fields"].push_back("weather"); } },
        { "roots holds a number", [](nlohmann::json &j) { j["roots"].push_back(3); } },
        { "not an object", [](nlohmann::json &j) { j = nlohmann::json::array(); } },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh sample for each case, so damage from one case never carries into the next.
        nlohmann::json json = toJson(sampleProject());
        c.damage(json);
        EXPECT_THROW(projectFromJson(json), TalvexError);
    }
}

TEST(ProjectCodingTest, TextsThatBeginWithUFEFFKeepIt)
{
    // Files and paste buffers carry U+FEFF at the start of a text; it is a character of the text like any other.
    const QString feff(QChar(0xFEFF));
    // Each case puts U+FEFF at the start of one kind of text. That text must be written, read back
    // and written again byte for byte, in both compact and pretty form.
    const struct {
        const char *what;
        std::function<void(Project &)> edit;
    } cases[] = {
        { "project name", [&](Project &p) { p.name = feff + p.name; } },
        { "note, twice over", [&](Project &p) { p.assets[0].annotation.note = feff + feff + u"眼神好"_s; } },
        { "finder tag", [&](Project &p) { p.assets[0].annotation.finderTags = QStringList { feff + u"客户"_s }; } },
        { "metadata value", [&](Project &p) { p.assets[0].metadata.insert(u"title"_s, feff + u"标题"_s); } },
        { "metadata key beside the same key without it",
            [&](Project &p) { p.assets[0].metadata.insert(feff + u"camera"_s, u"X-H2"_s); } },
        { "segment title", [&](Project &p) { p.assets[1].segments[0].title = feff + u"开场"_s; } },
        { "group title", [&](Project &p) { p.photoGroups->front().title = feff + u"连拍"_s; } },
        { "custom naming text", [&](Project &p) { p.template_.custom = feff + u"外景"_s; } },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Project project = sampleProject();
        c.edit(project);
        const QByteArray compact = Json::compact(toJson(project));
        // EF BB BF is the UTF-8 encoding of U+FEFF; this checks that the character reached the
        // output instead of being dropped.
        ASSERT_TRUE(compact.contains("\xEF\xBB\xBF"));
        for (const QByteArray &text : { compact, Json::pretty(toJson(project)) }) {
            const Project back = decode(text);
            EXPECT_EQ(back, project);
            // Writing the decoded project again must give the same compact bytes, so nothing is
            // stripped from or added to the text.
            EXPECT_EQ(Json::compact(toJson(back)), compact);
        }
    }
}

TEST(ProjectCodingTest, AcceptsWholeNumbersWrittenWithAFraction)
{
    nlohmann::json json = toJson(sampleProject());
    // 12.0 is a whole number written with a fraction and is accepted, while 1.5 is refused in the
    // cases above.
    json["assets"][0]["size"] = 12.0;
    EXPECT_EQ(projectFromJson(json).assets[0].size, 12);
}

TEST(ProjectCodingTest, RefusesTextThatIsNotJson)
{
    // Cases: truncated input, empty input, a byte 0xFF that is not valid UTF-8, and trailing text
    // after a complete value.
    for (const QByteArray &text :
        { QByteArray("{"), QByteArray(""), QByteArray("{\"id\":\"\xff\"}"), QByteArray("{\"id\":1}garbage") }) {
        SCOPED_TRACE(text.toStdString());
        EXPECT_THROW(decode(text), TalvexError);
    }
}

TEST(ProjectCodingTest, EncodingRefusesNonFiniteNumbersAndBrokenText)
{
    Project project = sampleProject();
    project.createdAt = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW(Json::compact(toJson(project)), TalvexError);
    project = sampleProject();
    project.archivedAt = std::numeric_limits<double>::infinity();
    EXPECT_THROW(Json::compact(toJson(project)), TalvexError);
    project = sampleProject();
    project.assets[0].annotation.note = QString(QChar(0xD800)) + u"x"_s;
    EXPECT_THROW(Json::compact(toJson(project)), TalvexError);
    project = sampleProject();
    project.assets[0].metadata.insert(QString(QChar(0xDC00)), u"v"_s);
    EXPECT_THROW(Json::compact(toJson(project)), TalvexError);
    project = sampleProject();
    project.name = u"emoji 📷 fine"_s;
    EXPECT_NO_THROW(Json::compact(toJson(project)));
}

TEST(FingerprintCodingTest, RequiresAllFiveKeysAndKeepsFullRange)
{
    // Edge values: a negative device, an inode of 2^64 - 1, a negative modifiedSeconds and the
    // largest nanosecond count; all must survive a text round trip.
    const FileFingerprint print { .device = -2,
        .inode = 18446744073709551615ull,
        .size = 3,
        .modifiedSeconds = -1,
        .modifiedNanoseconds = 999999999 };
    EXPECT_EQ(fileFingerprintFromJson(Json::parse(Json::compact(toJson(print)))), print);
    nlohmann::json json = toJson(print);
    json.erase("modifiedNanoseconds");
    EXPECT_THROW(fileFingerprintFromJson(json), TalvexError);
    json = toJson(print);
    // inode is unsigned, so -1 is refused rather than wrapped around.
    json["inode"] = -1;
    EXPECT_THROW(fileFingerprintFromJson(json), TalvexError);
}

TEST(NamingTemplateTest, EqualityFollowsCanonicalEquivalence)
{
    NamingTemplate a, b;
    // The two custom texts are canonically equivalent, so the templates compare equal, while a
    // change to digits breaks that equality.
    a.custom = u"Cafe\u0301"_s;
    b.custom = u"Caf\u00e9"_s;
    EXPECT_EQ(a, b);
    b.digits = 5;
    EXPECT_NE(a, b);
}

// Builds Shoot/A, Shoot/B, the file Shoot/loose.jpg and the link LinkToA pointing at Shoot/A under
// a temporary root.
class ImportSelectionTest : public Test::TempDirTest
{
protected:
    void SetUp() override
    {
        QDir(root()).mkpath(u"Shoot/A"_s);
        QDir(root()).mkpath(u"Shoot/B"_s);
        writeFile(u"Shoot/loose.jpg"_s, "x");
        QFile::link(path(u"Shoot/A"_s), path(u"LinkToA"_s));
        // The temporary folder itself may sit behind a link (/tmp on some systems).
        shoot = canonicalSourcePath(path(u"Shoot"_s));
    }
    QString shoot;
};

// Paths come back sorted and deduplicated after links and dot parts are resolved. The name comes
// from the first folder as given, B here, not from the first path after sorting.
TEST_F(ImportSelectionTest, SortsDeduplicatesAndNamesAfterFirstFolder)
{
    const auto selection = WorkspaceImportSelection::make({ path(u"Shoot/B"_s), path(u"Shoot/A"_s) });
    EXPECT_EQ(selection.paths, (QStringList { shoot + u"/A"_s, shoot + u"/B"_s }));
    EXPECT_EQ(selection.name, u"B"_s);
    EXPECT_TRUE(selection.foldersOnly);

    // LinkToA resolves to Shoot/A, so the two entries collapse into one.
    const auto viaLink = WorkspaceImportSelection::make({ path(u"Shoot/A"_s), path(u"LinkToA"_s) });
    EXPECT_EQ(viaLink.paths, QStringList { shoot + u"/A"_s });

    // Both the .. part and the trailing slash are resolved away.
    const auto dotted = WorkspaceImportSelection::make({ path(u"Shoot/A/../B/"_s) });
    EXPECT_EQ(dotted.paths, QStringList { shoot + u"/B"_s });
    EXPECT_EQ(dotted.name, u"B"_s);
}

TEST_F(ImportSelectionTest, FilesMakeAnUnnamedProjectThatIsNotFoldersOnly)
{
    // The name still comes from a folder even when a file is listed before it; any file clears
    // foldersOnly.
    const auto mixed = WorkspaceImportSelection::make({ path(u"Shoot/loose.jpg"_s), path(u"Shoot/A"_s) });
    EXPECT_FALSE(mixed.foldersOnly);
    EXPECT_EQ(mixed.name, u"A"_s);

    const auto files = WorkspaceImportSelection::make({ path(u"Shoot/loose.jpg"_s) });
    EXPECT_FALSE(files.foldersOnly);
    // With no folder in the selection, the default project name is used; an empty selection also
    // gives foldersOnly false.
    EXPECT_EQ(files.name, u"未命名工作项目"_s);

    const auto nothing = WorkspaceImportSelection::make({});
    EXPECT_TRUE(nothing.paths.isEmpty());
    EXPECT_EQ(nothing.name, u"未命名工作项目"_s);
    EXPECT_FALSE(nothing.foldersOnly);

    // A path that does not exist throws, unlike a link whose target is missing, which the next
    // test covers.
    EXPECT_THROW(WorkspaceImportSelection::make({ path(u"Shoot/gone"_s) }), TalvexError);
}

TEST_F(ImportSelectionTest, ALinkThatLeadsNowhereIsAnItemThatIsNotAFolder)
{
    ASSERT_TRUE(QFile::link(path(u"Shoot/gone"_s), path(u"Shoot/dangling.jpg"_s)));
    // A link to itself cannot be resolved, so it tests resolution of a loop.
    ASSERT_TRUE(QFile::link(path(u"Shoot/loop"_s), path(u"Shoot/loop"_s)));
    const auto selection
        = WorkspaceImportSelection::make({ path(u"Shoot/A"_s), path(u"Shoot/dangling.jpg"_s), path(u"Shoot/loop"_s) });
    EXPECT_EQ(selection.name, u"A"_s);
    EXPECT_FALSE(selection.foldersOnly);
    EXPECT_EQ(selection.paths.size(), 3);
}

TEST_F(ImportSelectionTest, MatchesBySourcesOrByRoots)
{
    const auto both = WorkspaceImportSelection::make({ path(u"Shoot/A"_s), path(u"Shoot/B"_s) });
    Project byRoots { .name = u"p"_s };
    byRoots.roots = { path(u"Shoot/B"_s), path(u"LinkToA"_s) };
    EXPECT_TRUE(both.matches(byRoots));

    const auto withFile = WorkspaceImportSelection::make({ path(u"Shoot/A"_s), path(u"Shoot/loose.jpg"_s) });
    Project fileRoots { .name = u"p"_s };
    fileRoots.roots = { path(u"Shoot/A"_s), path(u"Shoot/loose.jpg"_s) };
    EXPECT_FALSE(withFile.matches(fileRoots));

    Project bySources { .name = u"p"_s };
    bySources.roots = { path(u"Shoot/A"_s), path(u"Shoot/B"_s) };
    bySources.importSourcePaths = QStringList { path(u"Shoot/A"_s) };
    EXPECT_FALSE(both.matches(bySources));
    EXPECT_TRUE(WorkspaceImportSelection::make({ path(u"Shoot/A"_s) }).matches(bySources));

    EXPECT_FALSE(both.matches(Project { .name = u"empty"_s }));
}
