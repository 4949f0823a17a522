/*
 * Implements the behaviour behind the core record types: enumeration tables, asset identity,
 * extension-based kind detection, file fingerprints, import-selection matching and JSON encoding
 * of every persisted record. Each enumeration is a constexpr table in declaration order, and
 * tableOf picks the table for a type, so rawValue, title, fromRaw and allCases share one lookup
 * path. Each toJson has a matching *FromJson. Optional members are written only when set and read
 * back through JsonCodec, so an absent key becomes nullopt. Import selections are standardized,
 * resolved through symbolic links, deduplicated and sorted so two selections can be compared entry
 * by entry.
 */
#include "Models.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <QDir>

#include <sys/stat.h>

#include "EnumTable.h"
#include "FileSystem.h"
#include "JsonCodec.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{

TimePoint now()
{
    // Seconds since the Unix epoch as a double, then shifted by kReferenceEpochOffset.
    const auto sinceUnixEpoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(sinceUnixEpoch).count() - kReferenceEpochOffset;
}

// ---- Enumerations ----------------------------------------------------------------------------------

namespace
{

template <typename E> using EnumCase = EnumTable::Case<E>;

// Each row gives the enumerator, its stored raw value, its title and a fourth value that symbol
// returns.
constexpr std::array kMediaKinds {
    EnumCase<MediaKind> { MediaKind::Photo, "photo", u"照片", u"photo" },
    EnumCase<MediaKind> { MediaKind::Video, "video", u"视频", u"film" },
    EnumCase<MediaKind> { MediaKind::Audio, "audio", u"音乐", u"music.note" },
    EnumCase<MediaKind> { MediaKind::Document, "document", u"文档", u"doc.text" },
};

// The raw strings are what JSON stores. Renaming one would make existing records fail
// requiredEnum.
constexpr std::array kReviewStatuses {
    EnumCase<ReviewStatus> { ReviewStatus::Unreviewed, "unreviewed", u"未甄选" },
    EnumCase<ReviewStatus> { ReviewStatus::Keep, "keep", u"保留" },
    EnumCase<ReviewStatus> { ReviewStatus::Pick, "pick", u"精选" },
    EnumCase<ReviewStatus> { ReviewStatus::Review, "review", u"待复核" },
    EnumCase<ReviewStatus> { ReviewStatus::Reject, "reject", u"待淘汰" },
};

constexpr std::array kColorLabels {
    EnumCase<ColorLabel> { ColorLabel::None, "none", u"无色" },
    EnumCase<ColorLabel> { ColorLabel::Red, "red", u"红色" },
    EnumCase<ColorLabel> { ColorLabel::Orange, "orange", u"橙色" },
    EnumCase<ColorLabel> { ColorLabel::Yellow, "yellow", u"黄色" },
    EnumCase<ColorLabel> { ColorLabel::Green, "green", u"绿色" },
    EnumCase<ColorLabel> { ColorLabel::Blue, "blue", u"蓝色" },
    EnumCase<ColorLabel> { ColorLabel::Purple, "purple", u"紫色" },
    EnumCase<ColorLabel> { ColorLabel::Gray, "gray", u"灰色" },
};

// The fourth entry of each row is what sourceLabel returns.
constexpr std::array kNamingFields {
    EnumCase<NamingField> { NamingField::CaptureDate, "captureDate", u"拍摄日期", u"EXIF / 媒体日期" },
    EnumCase<NamingField> { NamingField::Custom, "custom", u"场景文本", u"手工输入" },
    EnumCase<NamingField> { NamingField::Camera, "camera", u"相机型号", u"EXIF 机型" },
    EnumCase<NamingField> { NamingField::Dimensions, "dimensions", u"像素尺寸", u"照片 / 视频尺寸" },
    EnumCase<NamingField> { NamingField::Duration, "duration", u"时长", u"媒体实际时长" },
    EnumCase<NamingField> { NamingField::Title, "title", u"歌曲 / 文档标题", u"文件元数据" },
    EnumCase<NamingField> { NamingField::AlbumName, "albumName", u"专辑", u"文件元数据" },
    EnumCase<NamingField> { NamingField::Artist, "artist", u"艺人", u"文件元数据" },
    EnumCase<NamingField> { NamingField::Original, "original", u"原文件名", u"原始基础名" },
    EnumCase<NamingField> { NamingField::Sequence, "sequence", u"递增序号", u"固定排序递增" },
    EnumCase<NamingField> { NamingField::Rating, "rating", u"星级", u"人工评级" },
    EnumCase<NamingField> { NamingField::Project, "project", u"项目名称", u"当前项目" },
};

constexpr std::array kMissingPolicies {
    EnumCase<MissingPolicy> { MissingPolicy::Block, "block", u"阻止执行" },
    EnumCase<MissingPolicy> { MissingPolicy::Skip, "skip", u"跳过缺失字段" },
    EnumCase<MissingPolicy> { MissingPolicy::Original, "original", u"用原文件名替代" },
};

constexpr std::array kPhotoGroupKinds {
    EnumCase<PhotoGroupKind> { PhotoGroupKind::RawJPEG, "rawJPEG", u"RAW+JPEG" },
    EnumCase<PhotoGroupKind> { PhotoGroupKind::Burst, "burst", u"连拍候选" },
    EnumCase<PhotoGroupKind> { PhotoGroupKind::Manual, "manual", u"手工组" },
    EnumCase<PhotoGroupKind> { PhotoGroupKind::Similar, "similar", u"相似候选" },
};

// Each table is indexed by the enumerator's value: this keeps the tables and the declarations in step.
using EnumTable::inDeclarationOrder;
static_assert(inDeclarationOrder(kMediaKinds));
static_assert(inDeclarationOrder(kReviewStatuses));
static_assert(inDeclarationOrder(kColorLabels));
// Also pins the row count at 12, so adding a naming field means adding its row and updating this
// assertion.
static_assert(inDeclarationOrder(kNamingFields) && kNamingFields.size() == 12);
static_assert(inDeclarationOrder(kMissingPolicies));
static_assert(inDeclarationOrder(kPhotoGroupKinds));

// Maps an enumeration type to its table at compile time. The final else returns the photo-group
// table, so only the six types listed here are meant to reach it.
template <typename E> constexpr const auto &tableOf()
{
    if constexpr (std::is_same_v<E, MediaKind>)
        return kMediaKinds;
    else if constexpr (std::is_same_v<E, ReviewStatus>)
        return kReviewStatuses;
    else if constexpr (std::is_same_v<E, ColorLabel>)
        return kColorLabels;
    else if constexpr (std::is_same_v<E, NamingField>)
        return kNamingFields;
    else if constexpr (std::is_same_v<E, MissingPolicy>)
        return kMissingPolicies;
    else
        return kPhotoGroupKinds;
}

// Looks up the row of an enumerator through EnumTable::at. symbol and sourceLabel read its fourth
// entry.
template <typename E> const EnumCase<E> &caseOf(E value) { return EnumTable::at(tableOf<E>(), value); }

} // namespace

// Returns nullopt for a raw string that matches no row. requiredEnum turns that into a
// TalvexError.
template <typename E> std::optional<E> fromRaw(QStringView raw) { return EnumTable::find(tableOf<E>(), raw); }

// The values array is built at compile time in static storage, so the returned span stays valid
// for the program's lifetime.
template <typename E> std::span<const E> allCases()
{
    static constexpr auto values = EnumTable::values(tableOf<E>());
    return values;
}

// Defines rawValue and title for each enumeration and explicitly instantiates fromRaw and
// allCases. Their template definitions exist only in this file, so other files rely on these
// instantiations.
#define TALVEX_ENUM_FUNCTIONS(E)                                                                                       \
    QString rawValue(E value) { return EnumTable::rawValue(tableOf<E>(), value); }                                     \
    QString title(E value) { return EnumTable::title(tableOf<E>(), value); }                                           \
    template std::optional<E> fromRaw<E>(QStringView);                                                                 \
    template std::span<const E> allCases<E>();

TALVEX_ENUM_FUNCTIONS(MediaKind)
TALVEX_ENUM_FUNCTIONS(ReviewStatus)
TALVEX_ENUM_FUNCTIONS(ColorLabel)
TALVEX_ENUM_FUNCTIONS(NamingField)
TALVEX_ENUM_FUNCTIONS(MissingPolicy)
TALVEX_ENUM_FUNCTIONS(PhotoGroupKind)
#undef TALVEX_ENUM_FUNCTIONS

QString symbol(MediaKind value) { return QString::fromUtf16(caseOf(value).extra); }

QString sourceLabel(NamingField value) { return QString::fromUtf16(caseOf(value).extra); }

// ---- Records ---------------------------------------------------------------------------------------

namespace
{

// Cleans the path first so a trailing slash does not hide the name. For example, "/a/b/" is
// cleaned to "/a/b" before its last component is taken.
QString lastComponent(const QString &path) { return Path::fileName(QDir::cleanPath(path)); }

} // namespace

namespace
{

// Copies of a text share its characters, so the pointers answer first; else the characters decide.
bool identicalText(const QString &a, const QString &b)
{
    return a.size() == b.size() && (a.constData() == b.constData() || a == b);
}

// Two empty optionals are identical; a set one and an empty one never are.
bool identicalText(const std::optional<QString> &a, const std::optional<QString> &b)
{
    return a.has_value() == b.has_value() && (!a || identicalText(*a, *b));
}

bool identicalTime(const std::optional<TimePoint> &a, const std::optional<TimePoint> &b)
{
    // Times compare by bit pattern, unlike ==: a NaN matches the same NaN, and 0.0 differs from
    // -0.0.
    return a.has_value() == b.has_value() && (!a || std::bit_cast<quint64>(*a) == std::bit_cast<quint64>(*b));
}

bool identical(const Annotation &a, const Annotation &b)
{
    // A field added to annotations stops this from compiling until it is compared here too.
    const auto &[rating, color, status, note, finderTags, humanModified] = a;
    return rating == b.rating && color == b.color && status == b.status && identicalText(note, b.note)
        && finderTags == b.finderTags && humanModified == b.humanModified;
}

} // namespace

bool identical(const Asset &a, const Asset &b)
{
    // A field added to assets stops this from compiling until it is compared here too.
    const auto &[id, path, kind, size, metadata, annotation, segments, trashedAt, trashPath, issue] = a;
    // Texts compare through identicalText, so copies that share storage answer without comparing
    // characters. Metadata and segments use their own ==.
    return identicalText(id, b.id) && identicalText(path, b.path) && kind == b.kind && size == b.size
        && metadata == b.metadata && identical(annotation, b.annotation) && segments == b.segments
        && identicalTime(trashedAt, b.trashedAt) && identicalText(trashPath, b.trashPath)
        && identicalText(issue, b.issue);
}

QUrl Asset::url() const { return QUrl::fromLocalFile(path); }

QString Asset::filename() const { return lastComponent(path); }

// Strips the extension from the cleaned path and normalizes to NFC. For example, "/s/IMG_1.CR3"
// and "/s/IMG_1.JPG" share the key "/s/IMG_1", while different folders give different keys.
QString Asset::pairKey() const
{
    QString cleaned = QDir::cleanPath(path);
    // extension + 1 removes the dot too. A name with no extension is left whole.
    if (const qsizetype extension = FileName::extension(cleaned).size(); extension > 0)
        cleaned.chop(extension + 1);
    return Text::nfc(cleaned);
}

std::optional<MediaKind> detectMediaKind(const QString &path)
{
    // Built on the first call. No extension appears in two lists, so the first match is the only
    // one.
    static const std::array<std::pair<MediaKind, QStringList>, 4> kinds { {
        { MediaKind::Photo,
            { u"jpg"_s, u"jpeg"_s, u"heic"_s, u"heif"_s, u"png"_s, u"tif"_s, u"tiff"_s, u"dng"_s, u"arw"_s, u"cr2"_s,
                u"cr3"_s, u"nef"_s, u"nrw"_s, u"raf"_s, u"orf"_s, u"rw2"_s, u"pef"_s, u"srw"_s } },
        { MediaKind::Video, { u"mov"_s, u"mp4"_s, u"m4v"_s } },
        { MediaKind::Audio, { u"mp3"_s, u"flac"_s, u"m4a"_s, u"wav"_s, u"aiff"_s, u"aif"_s } },
        { MediaKind::Document, { u"pdf"_s, u"docx"_s } },
    } };
    // Uses only the last component, so a dot in a folder name is not taken as an extension.
    // Matching is on the lowercased extension, so "A.JPG" is a photo.
    const QString extension = FileName::lowerExtension(lastComponent(path));
    if (extension.isEmpty())
        return std::nullopt;
    for (const auto &[kind, extensions] : kinds)
        if (extensions.contains(extension))
            return kind;
    return std::nullopt;
}

FileFingerprint FileFingerprint::read(const QString &path)
{
    struct stat status {
    };
    // lstat describes a symbolic link itself rather than its target. Any failure is reported as
    // offline or unreadable.
    if (::lstat(FileSystem::encodePath(path).constData(), &status) != 0)
        throw TalvexError(QStringLiteral("文件离线或不可读：") + path);
    // The fields are widened into fixed 64-bit types for storage. The inode stays unsigned,
    // matching requiredUInt64 in fileFingerprintFromJson.
    return FileFingerprint {
        .device = qint64(status.st_dev),
        .inode = quint64(status.st_ino),
        .size = qint64(status.st_size),
        .modifiedSeconds = qint64(status.st_mtim.tv_sec),
        .modifiedNanoseconds = qint64(status.st_mtim.tv_nsec),
    };
}

bool operator==(const NamingTemplate &a, const NamingTemplate &b)
{
    // The two texts compare through Text::equal; the fields vector and the numbers use ==.
    return a.fields == b.fields && Text::equal(a.custom, b.custom) && Text::equal(a.separator, b.separator)
        && a.start == b.start && a.digits == b.digits && a.missing == b.missing;
}

// ---- Import selection ------------------------------------------------------------------------------

namespace
{

// realpath() of the longest existing leading part, with the rest appended as it stands, so a path that no
// longer exists is still resolved as far as it can be.
QString resolveSymlinks(const QString &cleaned)
{
    // Example: if "/a/b" exists and "/a/b/c/d" does not, realpath fails on "/a/b/c/d" and
    // "/a/b/c", then resolves "/a/b", and "c/d" is joined back unchanged.
    QString head = cleaned;
    QString tail;
    while (true) {
        if (const auto base = realPath(head))
            return tail.isEmpty() ? *base : Path::join(*base, tail);
        const qsizetype slash = head.lastIndexOf(u'/');
        // A slash at position 0 or none at all means nothing shorter is left to try, so the
        // cleaned path is returned as it stands.
        if (slash <= 0)
            return cleaned;
        const QString component = head.mid(slash + 1);
        tail = tail.isEmpty() ? component : component + u'/' + tail;
        head.truncate(slash);
    }
}

// Sorted in plain order with canonically equal entries removed (the first spelling is kept).
QStringList uniqueSorted(const QStringList &paths)
{
    // stable_sort keeps entries in input order when plainLess ranks them equal. The loop then
    // drops any entry Text::equal to the one kept just before it.
    QStringList sorted = paths;
    std::stable_sort(sorted.begin(), sorted.end(), Text::plainLess);
    QStringList unique;
    for (const QString &path : sorted)
        if (unique.isEmpty() || !Text::equal(unique.last(), path))
            unique.append(path);
    return unique;
}

QStringList canonicalList(const QStringList &paths)
{
    QStringList canonical;
    canonical.reserve(paths.size());
    // Each path is resolved through symbolic links before sorting, so two spellings of one folder
    // compare equal.
    for (const QString &path : paths)
        canonical.append(resolvedPath(path));
    return uniqueSorted(canonical);
}

bool sameList(const QStringList &a, const QStringList &b)
{
    // Compares position by position with Text::equal. Both callers pass canonicalList results, so
    // the order is already settled.
    return a.size() == b.size() && std::equal(a.cbegin(), a.cend(), b.cbegin(), Text::equal);
}

} // namespace

std::optional<QString> realPath(const QString &path)
{
    // A null buffer makes realpath allocate the result, which is freed below after copying.
    char *resolved = ::realpath(FileSystem::encodePath(path).constData(), nullptr);
    // Fails when any component is missing. resolveSymlinks relies on this to step back one
    // component at a time.
    if (resolved == nullptr)
        return std::nullopt;
    // Copied into a QString before the buffer is freed.
    QString result = QString::fromUtf8(resolved);
    std::free(resolved);
    return result;
}

QString canonicalSourcePath(const QString &path)
{
    // Only the parent is resolved, so a final symbolic link keeps its own name. "/" is returned as
    // is because it has no parent and name to split.
    const QString standard = Path::standardized(path);
    if (standard == u"/"_s)
        return standard;
    const QString parent = Path::parent(standard);
    return Path::join(realPath(parent).value_or(parent), Path::fileName(standard));
}

QString resolvedPath(const QString &path) { return resolveSymlinks(Path::standardized(path)); }

WorkspaceImportSelection WorkspaceImportSelection::make(const QStringList &chosenPaths)
{
    QStringList standardized;
    standardized.reserve(chosenPaths.size());
    for (const QString &path : chosenPaths)
        standardized.append(Path::standardized(path));

    WorkspaceImportSelection selection;
    // paths holds the resolved, deduplicated, sorted entries. The loop below still works on the
    // standardized spellings in the user's order.
    selection.paths = canonicalList(standardized);

    qsizetype folders = 0;
    for (const QString &path : standardized) {
        const QByteArray encoded = FileSystem::encodePath(path);
        struct stat status {
        };
        // stat follows links, so a link to a folder counts as a folder.
        if (::stat(encoded.constData(), &status) != 0) {
            const int failure = errno;
            // A link that leads nowhere (or round in a loop) is there all the same: an item that is not a folder.
            if (::lstat(encoded.constData(), &status) == 0 && S_ISLNK(status.st_mode))
                continue;
            throw TalvexError::fromErrno(failure, path);
        }
        if (!S_ISDIR(status.st_mode))
            continue;
        // The first chosen folder, in the user's order, names the selection.
        if (folders == 0)
            selection.name = Path::fileName(path);
        ++folders;
    }
    if (folders == 0)
        selection.name = QStringLiteral("未命名工作项目");
    // True only when every chosen entry is a folder. An empty choice, or a dangling link that was
    // skipped above, makes it false.
    selection.foldersOnly = !standardized.isEmpty() && folders == standardized.size();
    return selection;
}

bool WorkspaceImportSelection::matches(const Project &project) const
{
    // A recorded import list always decides the match. Roots are compared only for projects
    // without one, and only when this selection is all folders.
    if (project.importSourcePaths)
        return sameList(canonicalList(*project.importSourcePaths), paths);
    if (!foldersOnly || project.roots.isEmpty())
        return false;
    return sameList(canonicalList(project.roots), paths);
}

// ---- JSON ------------------------------------------------------------------------------------------

namespace
{

// Encodes each element with encode. An empty vector gives [] rather than null.
template <typename T, typename Encode> nlohmann::json arrayOf(const std::vector<T> &values, Encode encode)
{
    nlohmann::json array = nlohmann::json::array();
    for (const T &value : values)
        array.push_back(encode(value));
    return array;
}

Metadata metadataFromJson(const nlohmann::json &object)
{
    // The metadata object is required and each value must be a string. A nested or numeric value
    // throws with the key "metadata".
    const nlohmann::json &value = Json::required(object, "metadata");
    if (!value.is_object())
        throw TalvexError(QStringLiteral("数据字段类型错误：metadata"));
    Metadata metadata;
    // Keys are decoded through Text::fromUtf8 in the same way that string values are.
    for (const auto &[key, text] : value.items())
        metadata.insert(
            Text::fromUtf8(QByteArrayView(key.data(), qsizetype(key.size()))), Json::string(text, "metadata"));
    return metadata;
}

} // namespace

nlohmann::json toJson(const Annotation &value)
{
    // Required members are always written. finderTags is written only when present, so an absent
    // value reads back as nullopt.
    nlohmann::json json {
        { "rating", value.rating },
        { "color", rawValue(value.color).toStdString() },
        { "status", rawValue(value.status).toStdString() },
        { "note", Json::text(value.note) },
        { "humanModified", value.humanModified },
    };
    if (value.finderTags)
        json["finderTags"] = Json::textArray(*value.finderTags);
    return json;
}

Annotation annotationFromJson(const nlohmann::json &json)
{
    // Designated initialisers are evaluated in the order listed, so the first missing or invalid
    // member in that order is the one reported.
    return Annotation {
        .rating = Json::requiredInt64(json, "rating"),
        .color = Json::requiredEnum<ColorLabel>(json, "color"),
        .status = Json::requiredEnum<ReviewStatus>(json, "status"),
        .note = Json::requiredString(json, "note"),
        .finderTags = Json::optionalStringList(json, "finderTags"),
        .humanModified = Json::requiredBool(json, "humanModified"),
    };
}

nlohmann::json toJson(const VideoSegment &value)
{
    // The tick counts and timeScale are plain integers. Reading them back requires whole values,
    // and timeScale must fit in 32 bits.
    return nlohmann::json {
        { "id", Json::text(value.id) },
        { "title", Json::text(value.title) },
        { "startTicks", value.startTicks },
        { "endTicks", value.endTicks },
        { "timeScale", value.timeScale },
        { "rating", value.rating },
        { "note", Json::text(value.note) },
    };
}

VideoSegment videoSegmentFromJson(const nlohmann::json &json)
{
    return VideoSegment {
        .id = Json::requiredString(json, "id"),
        .title = Json::requiredString(json, "title"),
        .startTicks = Json::requiredInt64(json, "startTicks"),
        .endTicks = Json::requiredInt64(json, "endTicks"),
        .timeScale = Json::requiredInt32(json, "timeScale"),
        .rating = Json::requiredInt64(json, "rating"),
        .note = Json::requiredString(json, "note"),
    };
}

nlohmann::json toJson(const Asset &value)
{
    nlohmann::json metadata = nlohmann::json::object();
    // Keys and values both pass through Json::text, so an unpaired surrogate in either refuses the
    // save.
    for (auto it = value.metadata.cbegin(); it != value.metadata.cend(); ++it)
        metadata[Json::text(it.key()).get<std::string>()] = Json::text(it.value());
    nlohmann::json json {
        { "id", Json::text(value.id) },
        { "path", Json::text(value.path) },
        { "kind", rawValue(value.kind).toStdString() },
        { "size", value.size },
        { "metadata", std::move(metadata) },
        { "annotation", toJson(value.annotation) },
        { "segments", arrayOf(value.segments, [](const VideoSegment &s) { return toJson(s); }) },
    };
    // trashedAt is a double. A NaN or infinity is refused later, when dump checks the tree.
    if (value.trashedAt)
        json["trashedAt"] = *value.trashedAt;
    if (value.trashPath)
        json["trashPath"] = Json::text(*value.trashPath);
    if (value.issue)
        json["issue"] = Json::text(*value.issue);
    return json;
}

Asset assetFromJson(const nlohmann::json &json)
{
    // segments must be an array even when empty. Each element is read by videoSegmentFromJson.
    return Asset {
        .id = Json::requiredString(json, "id"),
        .path = Json::requiredString(json, "path"),
        .kind = Json::requiredEnum<MediaKind>(json, "kind"),
        .size = Json::requiredInt64(json, "size"),
        .metadata = metadataFromJson(json),
        .annotation = annotationFromJson(Json::required(json, "annotation")),
        .segments = Json::requiredArray<VideoSegment>(json, "segments", videoSegmentFromJson),
        .trashedAt = Json::optionalNumber(json, "trashedAt"),
        .trashPath = Json::optionalString(json, "trashPath"),
        .issue = Json::optionalString(json, "issue"),
    };
}

nlohmann::json toJson(const FileFingerprint &value)
{
    // The inode is written as unsigned so values above the signed range survive the round trip.
    return nlohmann::json {
        { "device", value.device },
        { "inode", value.inode },
        { "size", value.size },
        { "modifiedSeconds", value.modifiedSeconds },
        { "modifiedNanoseconds", value.modifiedNanoseconds },
    };
}

FileFingerprint fileFingerprintFromJson(const nlohmann::json &json)
{
    return FileFingerprint {
        .device = Json::requiredInt64(json, "device"),
        .inode = Json::requiredUInt64(json, "inode"),
        .size = Json::requiredInt64(json, "size"),
        .modifiedSeconds = Json::requiredInt64(json, "modifiedSeconds"),
        .modifiedNanoseconds = Json::requiredInt64(json, "modifiedNanoseconds"),
    };
}

nlohmann::json toJson(const NamingTemplate &value)
{
    nlohmann::json fields = nlohmann::json::array();
    // Fields are stored by raw value in template order, so the order round-trips.
    for (const NamingField field : value.fields)
        fields.push_back(rawValue(field).toStdString());
    return nlohmann::json {
        { "fields", std::move(fields) },
        { "custom", Json::text(value.custom) },
        { "separator", Json::text(value.separator) },
        { "start", value.start },
        { "digits", value.digits },
        { "missing", rawValue(value.missing).toStdString() },
    };
}

NamingTemplate namingTemplateFromJson(const nlohmann::json &json)
{
    std::vector<NamingField> fields;
    // Each raw name must be a known field. An unknown one stops the read and its value appears in
    // the message.
    for (const QString &raw : Json::requiredStringList(json, "fields")) {
        const auto field = fromRaw<NamingField>(raw);
        if (!field)
            throw TalvexError(QStringLiteral("数据字段取值无效：fields = ") + raw);
        fields.push_back(*field);
    }
    return NamingTemplate {
        .fields = std::move(fields),
        .custom = Json::requiredString(json, "custom"),
        .separator = Json::requiredString(json, "separator"),
        .start = Json::requiredInt64(json, "start"),
        .digits = Json::requiredInt64(json, "digits"),
        .missing = Json::requiredEnum<MissingPolicy>(json, "missing"),
    };
}

nlohmann::json toJson(const PhotoGroup &value)
{
    return nlohmann::json {
        { "id", Json::text(value.id) },
        { "kind", rawValue(value.kind).toStdString() },
        { "title", Json::text(value.title) },
        { "assetIDs", Json::textArray(value.assetIDs) },
    };
}

PhotoGroup photoGroupFromJson(const nlohmann::json &json)
{
    return PhotoGroup {
        .id = Json::requiredString(json, "id"),
        .kind = Json::requiredEnum<PhotoGroupKind>(json, "kind"),
        .title = Json::requiredString(json, "title"),
        .assetIDs = Json::requiredStringList(json, "assetIDs"),
    };
}

nlohmann::json toJson(const Project &value)
{
    // template_ is stored under the key "template".
    nlohmann::json json {
        { "id", Json::text(value.id) },
        { "name", Json::text(value.name) },
        { "roots", Json::textArray(value.roots) },
        { "assets", arrayOf(value.assets, [](const Asset &a) { return toJson(a); }) },
        { "lightroomImported", value.lightroomImported },
        { "template", toJson(value.template_) },
        { "createdAt", value.createdAt },
    };
    // Each optional member is written only when set, so on reading it comes back as nullopt when
    // it was unset.
    if (value.selectedID)
        json["selectedID"] = Json::text(*value.selectedID);
    if (value.importSourcePaths)
        json["importSourcePaths"] = Json::textArray(*value.importSourcePaths);
    if (value.photoGroups)
        json["photoGroups"] = arrayOf(*value.photoGroups, [](const PhotoGroup &g) { return toJson(g); });
    if (value.suppressedGroupIDs)
        json["suppressedGroupIDs"] = Json::textArray(*value.suppressedGroupIDs);
    if (value.archivedAt)
        json["archivedAt"] = *value.archivedAt;
    return json;
}

Project projectFromJson(const nlohmann::json &json)
{
    std::optional<std::vector<PhotoGroup>> photoGroups;
    // photoGroups is either absent or complete: a missing or null key leaves nullopt, and a
    // present one must be an array of valid groups.
    if (Json::optional(json, "photoGroups"))
        photoGroups = Json::requiredArray<PhotoGroup>(json, "photoGroups", photoGroupFromJson);
    // The members follow Project's declaration order, as designated initialisers require; here
    // template_ and createdAt come last.
    return Project {
        .id = Json::requiredString(json, "id"),
        .name = Json::requiredString(json, "name"),
        .roots = Json::requiredStringList(json, "roots"),
        .assets = Json::requiredArray<Asset>(json, "assets", assetFromJson),
        .lightroomImported = Json::requiredBool(json, "lightroomImported"),
        .selectedID = Json::optionalString(json, "selectedID"),
        .importSourcePaths = Json::optionalStringList(json, "importSourcePaths"),
        .photoGroups = std::move(photoGroups),
        .suppressedGroupIDs = Json::optionalStringList(json, "suppressedGroupIDs"),
        .archivedAt = Json::optionalNumber(json, "archivedAt"),
        .template_ = namingTemplateFromJson(Json::required(json, "template")),
        .createdAt = Json::requiredNumber(json, "createdAt"),
    };
}

} // namespace Talvex
