#include "Naming.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <string_view>
#include <unordered_map>

#include <QHash>
#include <QSet>
#include <QTextBoundaryFinder>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "EnumTable.h"
#include "FileSystem.h"
#include "Journal.h"
#include "JsonCodec.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{

using FileSystem::Descriptor;

// ---- Rows ------------------------------------------------------------------------------------------

nlohmann::json toJson(const NamingRow &value)
{
    nlohmann::json segments = nlohmann::json::array();
    for (const VideoSegment &segment : value.segments)
        segments.push_back(toJson(segment));
    nlohmann::json json {
        { "assetID", Json::text(value.assetID) },
        { "oldPath", Json::text(value.oldPath) },
        { "newName", Json::text(value.newName) },
        { "warnings", Json::textArray(value.warnings) },
        { "errors", Json::textArray(value.errors) },
        { "rating", value.rating },
        { "color", Json::text(value.color) },
        { "status", Json::text(value.status) },
        { "segments", std::move(segments) },
    };
    if (value.newPath)
        json["newPath"] = Json::text(*value.newPath);
    return json;
}

NamingRow namingRowFromJson(const nlohmann::json &json)
{
    return NamingRow {
        .assetID = Json::requiredString(json, "assetID"),
        .oldPath = Json::requiredString(json, "oldPath"),
        .newName = Json::requiredString(json, "newName"),
        .newPath = Json::optionalString(json, "newPath"),
        .warnings = Json::requiredStringList(json, "warnings"),
        .errors = Json::requiredStringList(json, "errors"),
        .rating = Json::requiredInt64(json, "rating"),
        .color = Json::requiredString(json, "color"),
        .status = Json::requiredString(json, "status"),
        .segments = Json::requiredArray<VideoSegment>(json, "segments", videoSegmentFromJson),
    };
}

// ---- Preview ---------------------------------------------------------------------------------------

namespace
{

const QString kMissingPrefix = u"缺失："_s;

// A file name's base name and extension, split as everywhere else in the core.
struct SplitName {
    QString base;
    QString extension;
};

SplitName splitName(const QString &name) { return SplitName { FileName::baseName(name), FileName::extension(name) }; }

bool isNumeric(QStringView character) { return QChar::isNumber(character.toUcs4().value(0)); }

// The numeric characters among the first `count` user-perceived characters, and how many there were.
// Plain ASCII without CR (the only ASCII pair that forms one character) is one character per unit as long
// as the unit after them is ASCII too, which spares the boundary finder for the usual "2024:03:15 10:20:30".
std::pair<QString, qsizetype> leadingNumericCharacters(const QString &text, qsizetype count)
{
    QString digits;
    qsizetype found = 0;
    const qsizetype probe = std::min(text.size(), count + 1);
    const bool simple
        = std::all_of(text.cbegin(), text.cbegin() + probe, [](QChar c) { return c.unicode() < 0x80 && c != u'\r'; });
    if (simple) {
        for (qsizetype i = 0; i < std::min(text.size(), count); ++i) {
            if (text.at(i).isDigit()) {
                digits += text.at(i);
                ++found;
            }
        }
        return { digits, found };
    }
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    for (qsizetype seen = 0; seen < count; ++seen) {
        const qsizetype end = finder.toNextBoundary();
        if (end < 0)
            break;
        const QStringView character = QStringView(text).mid(start, end - start);
        if (isNumeric(character)) {
            digits += character;
            ++found;
        }
        start = end;
    }
    return { digits, found };
}

// The 8 numeric characters among the first 10 of a capture date ("2024:03:15 10:20:30" gives 20240315).
std::optional<QString> captureDateValue(const QString &value)
{
    auto [digits, found] = leadingNumericCharacters(value, 10);
    if (found != 8)
        return std::nullopt;
    return std::move(digits);
}

// A decimal number in the C locale that must use the whole text; nullopt for anything else.
std::optional<double> parseDecimal(const QString &text)
{
    QByteArray ascii;
    ascii.reserve(text.size());
    for (const QChar c : text) {
        if (c.unicode() >= 0x80)
            return std::nullopt;
        ascii.append(char(c.unicode()));
    }
    const char *begin = ascii.constData();
    const char *end = begin + ascii.size();
    if (begin != end && *begin == '+') {
        ++begin;
        if (begin == end || *begin == '-' || *begin == '+')
            return std::nullopt;
    }
    double number = 0;
    const auto [stop, error] = std::from_chars(begin, end, number);
    if (error != std::errc() || stop != end || begin == end)
        return std::nullopt;
    return number;
}

std::optional<QString> durationValue(const QString &value)
{
    const std::optional<double> seconds = parseDecimal(value);
    if (!seconds || !std::isfinite(*seconds) || *seconds < 0 || *seconds >= 1000000000.0)
        return std::nullopt;
    const qint64 whole = qint64(*seconds);
    const auto twoDigits = [](qint64 n) { return QString::number(n).rightJustified(2, u'0'); };
    return twoDigits(whole / 3600) + twoDigits((whole / 60) % 60) + twoDigits(whole % 60);
}

// printf's "%0*d": the sign counts towards the width and wider numbers keep every digit.
QString zeroPadded(qint64 number, qint64 width)
{
    QString text = QString::number(number);
    if (text.size() >= width)
        return text;
    const qsizetype signLength = number < 0 ? 1 : 0;
    text.insert(signLength, QString(width - text.size(), u'0'));
    return text;
}

const QString &metadataKey(NamingField field)
{
    static const QString camera = u"camera"_s, dimensions = u"dimensions"_s, title = u"title"_s,
                         albumName = u"albumName"_s, artist = u"artist"_s, none;
    switch (field) {
    case NamingField::Camera:
        return camera;
    case NamingField::Dimensions:
        return dimensions;
    case NamingField::Title:
        return title;
    case NamingField::AlbumName:
        return albumName;
    case NamingField::Artist:
        return artist;
    case NamingField::CaptureDate:
    case NamingField::Custom:
    case NamingField::Duration:
    case NamingField::Original:
    case NamingField::Sequence:
    case NamingField::Rating:
    case NamingField::Project:
        break;
    }
    return none;
}

std::optional<QString> metadataValue(const Asset &asset, const QString &key)
{
    const auto found = asset.metadata.constFind(key);
    if (found == asset.metadata.cend())
        return std::nullopt;
    return *found;
}

// What the preview works out from one asset alone. The date and duration values are worked out when a rule
// first asks for them and kept with the metadata text they were made from.
struct DerivedValue {
    bool known = false;
    std::optional<QString> text;
    std::optional<QString> value;
};

struct AssetFacts {
    QString id;
    QString path;
    MediaKind kind = MediaKind::Photo;
    QString base;
    QString extension;
    // Only photos are paired; other assets number by their id.
    QString pairKey;
    DerivedValue captureDate;
    DerivedValue duration;
    // Unique within a cache for every version of the facts; 0 for facts made for one preview only.
    quint64 generation = 0;
    // The preview that last used these facts, to notice an id given twice.
    quint64 seen = 0;
};

AssetFacts factsOf(const Asset &asset)
{
    const SplitName name = splitName(asset.path);
    AssetFacts facts;
    facts.path = asset.path;
    facts.kind = asset.kind;
    facts.base = name.base;
    facts.extension = name.extension;
    if (asset.kind == MediaKind::Photo)
        facts.pairKey = asset.pairKey();
    return facts;
}

const std::optional<QString> &derivedValue(
    DerivedValue &slot, const Asset &asset, const QString &key, std::optional<QString> (*make)(const QString &))
{
    std::optional<QString> text = metadataValue(asset, key);
    if (!slot.known || slot.text != text) {
        slot.value = text ? make(*text) : std::nullopt;
        slot.text = std::move(text);
        slot.known = true;
    }
    return slot.value;
}

struct FieldContext {
    const Asset &asset;
    AssetFacts &facts;
    const NamingTemplate &rule;
    const QString &projectName;
    qint64 sequence;
};

// The raw value of one field, before trimming; nullopt when the asset has none.
std::optional<QString> fieldValue(NamingField field, const FieldContext &context)
{
    switch (field) {
    case NamingField::CaptureDate: {
        static const QString key = u"captureDate"_s;
        return derivedValue(context.facts.captureDate, context.asset, key, captureDateValue);
    }
    case NamingField::Custom:
        return context.rule.custom;
    case NamingField::Camera:
    case NamingField::Dimensions:
    case NamingField::Title:
    case NamingField::AlbumName:
    case NamingField::Artist:
        return metadataValue(context.asset, metadataKey(field));
    case NamingField::Duration: {
        static const QString key = u"duration"_s;
        return derivedValue(context.facts.duration, context.asset, key, durationValue);
    }
    case NamingField::Original:
        return context.facts.base;
    case NamingField::Sequence:
        return zeroPadded(context.sequence, std::clamp<qint64>(context.rule.digits, 1, 8));
    case NamingField::Rating:
        return QString::number(context.asset.annotation.rating) + u"星"_s;
    case NamingField::Project:
        return context.projectName;
    }
    return std::nullopt;
}

// An enum's raw text, made once: every row carries the same few texts.
template <typename E> const QString &sharedRawValue(E value)
{
    static const std::vector<QString> texts = [] {
        std::vector<QString> made;
        for (const E each : allCases<E>())
            made.push_back(rawValue(each));
        return made;
    }();
    const std::span<const E> cases = allCases<E>();
    const auto found = std::find(cases.begin(), cases.end(), value);
    static const QString unknown;
    return found == cases.end() ? unknown : texts[size_t(found - cases.begin())];
}

NamingRow buildRow(const FieldContext &context, const QStringList &notices)
{
    const Asset &asset = context.asset;
    NamingRow row;
    row.assetID = asset.id;
    row.oldPath = asset.path;
    row.rating = asset.annotation.rating;
    row.color = sharedRawValue(asset.annotation.color);
    row.status = sharedRawValue(asset.annotation.status);
    row.segments = asset.segments;

    QString joined;
    bool first = true;
    const auto appendPart = [&](QStringView part) {
        if (!first)
            joined += context.rule.separator;
        joined += part;
        first = false;
    };
    for (size_t f = 0; f < context.rule.fields.size(); ++f) {
        if (const std::optional<QString> value = fieldValue(context.rule.fields[f], context)) {
            const QStringView trimmed = QStringView(*value).trimmed();
            if (!trimmed.isEmpty()) {
                appendPart(trimmed);
                continue;
            }
        }
        const QString &notice = notices[qsizetype(f)];
        row.warnings.append(notice);
        switch (context.rule.missing) {
        case MissingPolicy::Block:
            row.errors.append(notice);
            break;
        case MissingPolicy::Skip:
            break;
        case MissingPolicy::Original:
            appendPart(context.facts.base);
            break;
        }
    }
    row.newName = joined + u'.' + context.facts.extension;
    if (joined.isEmpty())
        row.errors.append(u"基础名为空"_s);
    row.errors.append(NamingEngine::validateName(row.newName));
    return row;
}

// What a sequence key stands for: its number and, for a photo's pair key, the first row that holds it.
struct SequenceKey {
    quint64 ordinal = 0;
    std::optional<size_t> firstPhotoRow;
};

// Where each asset stands in the numbering: the how-manieth distinct sequence key it has, and for a photo the
// row that first held its pair key, when that is another row. Depends on the assets and their order only.
struct Sequence {
    std::vector<quint64> ordinal;
    std::vector<std::optional<size_t>> pairLeader;
};

Sequence sequenceOf(std::span<const Asset *const> assets, const std::vector<AssetFacts *> &facts)
{
    Sequence sequence;
    sequence.ordinal.resize(assets.size());
    // The photos of one RAW+JPEG pair share its number and are checked against the first of them.
    sequence.pairLeader.resize(assets.size());
    QHash<QString, SequenceKey> keys;
    keys.reserve(qsizetype(assets.size()));
    for (size_t i = 0; i < assets.size(); ++i) {
        const Asset &asset = *assets[i];
        const bool isPhoto = asset.kind == MediaKind::Photo;
        const QString &key = isPhoto ? facts[i]->pairKey : asset.id;
        auto found = keys.find(key);
        if (found == keys.end())
            found = keys.insert(key, SequenceKey { quint64(keys.size()), std::nullopt });
        if (isPhoto) {
            if (found->firstPhotoRow)
                sequence.pairLeader[i] = found->firstPhotoRow;
            else
                found->firstPhotoRow = i;
        }
        sequence.ordinal[i] = found->ordinal;
    }
    return sequence;
}

struct QStringHasher {
    size_t operator()(const QString &text) const noexcept { return qHash(text); }
};

} // namespace

namespace NamingEngine
{

struct PreviewCache::Data {
    // By asset id; node-based, so the facts stay where they are while others are added.
    std::unordered_map<QString, AssetFacts, QStringHasher> facts;
    quint64 generations = 0;
    quint64 previews = 0;
    // The facts of the last preview's rows, in row order.
    std::vector<AssetFacts *> rowFacts;
    // The numbering of the last preview and the facts' generations it was made from, in row order.
    std::vector<quint64> sequenceGenerations;
    Sequence sequence;
};

PreviewCache::PreviewCache()
    : m_data(std::make_unique<Data>())
{
}

PreviewCache::~PreviewCache() = default;

namespace
{

std::vector<NamingRow> previewWith(std::span<const Asset *const> assets, const std::vector<AssetFacts *> &facts,
    const Sequence &sequence, const NamingTemplate &rule, const QString &projectName)
{
    QStringList notices;
    for (const NamingField field : rule.fields)
        notices.append(kMissingPrefix + title(field));

    std::vector<NamingRow> rows;
    rows.reserve(assets.size());
    for (size_t i = 0; i < assets.size(); ++i) {
        // Unsigned arithmetic wraps instead of overflowing for a start near the largest number.
        const qint64 number = qint64(quint64(rule.start) + sequence.ordinal[i]);
        rows.push_back(buildRow(FieldContext { *assets[i], *facts[i], rule, projectName, number }, notices));
    }

    QHash<QString, qsizetype> namesInBatch;
    namesInBatch.reserve(qsizetype(rows.size()));
    std::vector<QString> canonicalNames;
    canonicalNames.reserve(rows.size());
    for (const NamingRow &row : rows) {
        canonicalNames.push_back(canonical(row.newName));
        ++namesInBatch[canonicalNames.back()];
    }
    for (size_t i = 0; i < rows.size(); ++i) {
        if (namesInBatch.value(canonicalNames[i]) > 1)
            rows[i].errors.append(u"批内重名（含大小写与Unicode等价）"_s);
    }

    // A pair is inconsistent when any member's base differs from its first member's (letter case counts).
    std::vector<bool> inconsistent(rows.size(), false);
    for (size_t i = 0; i < rows.size(); ++i) {
        if (!sequence.pairLeader[i])
            continue;
        const size_t leader = *sequence.pairLeader[i];
        const QString base = FileName::nameWithoutExtension(rows[i].newName);
        const QString leaderBase = FileName::nameWithoutExtension(rows[leader].newName);
        if (base != leaderBase && !Text::equal(base, leaderBase))
            inconsistent[leader] = true;
    }
    for (size_t i = 0; i < rows.size(); ++i) {
        const size_t leader = sequence.pairLeader[i].value_or(i);
        if (inconsistent[leader])
            rows[i].errors.append(u"RAW+JPEG同组元数据不一致，请改用共有字段"_s);
    }
    return rows;
}

std::vector<NamingRow> previewUncached(
    std::span<const Asset *const> assets, const NamingTemplate &rule, const QString &projectName)
{
    std::vector<AssetFacts> made;
    made.reserve(assets.size());
    std::vector<AssetFacts *> facts;
    facts.reserve(assets.size());
    for (const Asset *asset : assets) {
        made.push_back(factsOf(*asset));
        facts.push_back(&made.back());
    }
    return previewWith(assets, facts, sequenceOf(assets, facts), rule, projectName);
}

} // namespace

std::vector<NamingRow> preview(const std::vector<Asset> &assets, const NamingTemplate &rule, const QString &projectName)
{
    std::vector<const Asset *> pointers;
    pointers.reserve(assets.size());
    for (const Asset &asset : assets)
        pointers.push_back(&asset);
    return previewUncached(pointers, rule, projectName);
}

std::vector<NamingRow> preview(
    std::span<const Asset *const> assets, const NamingTemplate &rule, const QString &projectName, PreviewCache &cache)
{
    PreviewCache::Data &data = *cache.m_data;
    // Facts of assets long gone are dropped all at once rather than looked for on every preview.
    if (data.facts.size() > 2 * assets.size() + 1024) {
        data.facts.clear();
        data.rowFacts.clear();
        data.sequenceGenerations.clear();
    }
    const quint64 previewNumber = ++data.previews;
    std::vector<AssetFacts *> facts;
    facts.reserve(assets.size());
    std::vector<quint64> generations;
    generations.reserve(assets.size());
    for (size_t i = 0; i < assets.size(); ++i) {
        const Asset *asset = assets[i];
        // Mostly the same assets stand where they stood in the last preview, which spares the lookup by id.
        AssetFacts &kept
            = i < data.rowFacts.size() && data.rowFacts[i]->id == asset->id ? *data.rowFacts[i] : data.facts[asset->id];
        // The same id twice in one batch would have two assets share one set of facts.
        if (kept.seen == previewNumber)
            return previewUncached(assets, rule, projectName);
        if (kept.generation == 0 || kept.path != asset->path || kept.kind != asset->kind) {
            kept = factsOf(*asset);
            kept.id = asset->id;
            kept.generation = ++data.generations;
        }
        kept.seen = previewNumber;
        facts.push_back(&kept);
        generations.push_back(kept.generation);
    }
    data.rowFacts = facts;
    if (generations != data.sequenceGenerations) {
        data.sequence = sequenceOf(assets, facts);
        data.sequenceGenerations = std::move(generations);
    }
    return previewWith(assets, facts, data.sequence, rule, projectName);
}

// ---- Mapping CSV -----------------------------------------------------------------------------------

namespace
{

void appendQuoted(QString &line, const QString &field)
{
    line += u'"';
    for (const QChar c : field) {
        if (c == u'"')
            line += u'"';
        line += c;
    }
    line += u'"';
}

void appendLine(QString &text, const NamingRow &row, const VideoSegment *segment)
{
    const QString fields[] = {
        row.assetID,
        row.oldPath,
        row.newName,
        row.newPath.value_or(QString()),
        QString::number(row.rating),
        row.color,
        row.status,
        segment ? segment->title : QString(),
        segment ? QString::number(segment->startTicks) : QString(),
        segment ? QString::number(segment->endTicks) : QString(),
        segment ? u"1"_s : QString(),
        segment ? QString::number(segment->timeScale) : QString(),
        segment ? QString::number(segment->rating) : QString(),
        segment ? segment->note : QString(),
        row.warnings.join(u';'),
        row.errors.join(u';'),
    };
    bool first = true;
    for (const QString &field : fields) {
        if (!first)
            text += u',';
        first = false;
        appendQuoted(text, field);
    }
    text += u"\r\n"_s;
}

} // namespace

QString csv(const std::vector<NamingRow> &rows)
{
    QString text;
    text += QChar(0xFEFF);
    text += u"asset_id,old_path,new_name,new_path,rating,color_label,status,segment_title,segment_in_ticks,"
            u"segment_out_ticks,time_base_num,time_base_den,segment_rating,segment_note,warnings,errors\r\n"_s;
    for (const NamingRow &row : rows) {
        if (row.segments.empty()) {
            appendLine(text, row, nullptr);
            continue;
        }
        for (const VideoSegment &segment : row.segments)
            appendLine(text, row, &segment);
    }
    return text;
}

} // namespace NamingEngine

// ---- Verified delivery -----------------------------------------------------------------------------

nlohmann::json toJson(const CopyEntry &value)
{
    return nlohmann::json { { "source", Json::text(value.source) }, { "name", Json::text(value.name) } };
}

CopyEntry copyEntryFromJson(const nlohmann::json &json)
{
    return CopyEntry { .source = Json::requiredString(json, "source"), .name = Json::requiredString(json, "name") };
}

namespace SafeDelivery
{

namespace
{

// Delivery journal states, written as their texts; they are never shown, so they have no title.
enum class DeliveryState { Pending, Copying, Completed, Failed };

constexpr std::array kDeliveryStates {
    EnumTable::Case<DeliveryState> { DeliveryState::Pending, "pending", u"" },
    EnumTable::Case<DeliveryState> { DeliveryState::Copying, "copying", u"" },
    EnumTable::Case<DeliveryState> { DeliveryState::Completed, "completed", u"" },
    EnumTable::Case<DeliveryState> { DeliveryState::Failed, "failed", u"" },
};
static_assert(EnumTable::inDeclarationOrder(kDeliveryStates));

QString stateText(DeliveryState state) { return EnumTable::rawValue(kDeliveryStates, state); }

const QString kSourceUnusable = u"源文件离线、不是普通文件或不可读："_s;
const QString kVerificationFailed = u"内容校验失败："_s;

QString folderOf(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(u'/');
    if (slash < 0)
        return u"."_s;
    return slash == 0 ? u"/"_s : path.left(slash);
}

// The sidecars of one folder in listing order, and where each name without its extension stands in it.
struct FolderSidecars {
    QStringList names;
    QHash<QString, std::vector<qsizetype>> byBase;
};

FolderSidecars sidecarsIn(const QString &folder)
{
    FolderSidecars sidecars;
    for (const QString &name : FileSystem::listNames(folder)) {
        const SplitName parts = splitName(name);
        if (!FileName::isSidecarExtension(parts.extension))
            continue;
        sidecars.byBase[parts.base].push_back(sidecars.names.size());
        sidecars.names.append(name);
    }
    return sidecars;
}

void throwIfNotDeliverable(const QString &path, bool usable)
{
    if (!usable)
        throw TalvexError(kSourceUnusable + path);
}

void rewind(int fd, const QString &path)
{
    if (::lseek(fd, 0, SEEK_SET) != 0)
        throw TalvexError::fromErrno(errno, path);
}

// Copies one source into the delivery folder and commits it; returns the copy's SHA-256. The source is
// opened once, without following a link, and everything (the hashed copy, the second hash) reads that descriptor,
// so a source swapped for a link or another file after the preflight can never be delivered as verified.
QString deliverOne(const CopyEntry &entry, const QString &folder)
{
    // O_NONBLOCK keeps a source swapped for a FIFO from blocking the open; it is cleared for reading.
    const Descriptor source(
        ::open(FileSystem::encodePath(entry.source).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (source.get() < 0) {
        const int error = errno;
        throwIfNotDeliverable(entry.source, error != ELOOP);
        throw TalvexError::fromErrno(error, entry.source);
    }
    struct stat status {
    };
    if (::fstat(source.get(), &status) != 0)
        throw TalvexError::fromErrno(errno, entry.source);
    throwIfNotDeliverable(entry.source, S_ISREG(status.st_mode));
    ::fcntl(source.get(), F_SETFL, ::fcntl(source.get(), F_GETFL) & ~O_NONBLOCK);

    const QString partial = Path::join(folder, u".partial-"_s + newIdentifier());
    QString sourceHash;
    QString copyHash;
    {
        const Descriptor copy(::open(
            FileSystem::encodePath(partial).constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (copy.get() < 0)
            throw TalvexError::fromErrno(errno, partial);
        // The source's hash is taken from the very bytes copied; the second reading below catches a change.
        sourceHash = FileSystem::copyDescriptorHashing(source.get(), entry.source, copy.get(), partial);
        // Like the platform's copy, the delivered file keeps the source's permissions and dates; never a
        // set-user or set-group bit, which on a copy made by another user would hand out that user's rights.
        const struct timespec times[2] = { status.st_atim, status.st_mtim };
        if (::fchmod(copy.get(), status.st_mode & 0777) != 0 || ::futimens(copy.get(), times) != 0
            || ::fsync(copy.get()) != 0)
            throw TalvexError::fromErrno(errno, partial);
        rewind(copy.get(), partial);
        copyHash = FileSystem::hashDescriptor(copy.get(), partial);
    }
    if (copyHash != sourceHash)
        throw TalvexError(kVerificationFailed + entry.name);
    rewind(source.get(), entry.source);
    if (FileSystem::hashDescriptor(source.get(), entry.source) != sourceHash)
        throw TalvexError(kVerificationFailed + entry.name);

    const int renameError = FileSystem::exclusiveRenameAt(
        AT_FDCWD, FileSystem::encodePath(partial), AT_FDCWD, FileSystem::encodePath(Path::join(folder, entry.name)));
    if (renameError != 0)
        throw TalvexError(u"无法安全提交副本："_s + entry.name + u"，错误 "_s + QString::number(renameError));
    return copyHash;
}

struct JournalEntry {
    QString source;
    QString target;
    QString state;
    std::optional<QString> sha256;
    std::optional<QString> error;
};

nlohmann::json toJson(const JournalEntry &entry)
{
    nlohmann::json object {
        { "source", Json::text(entry.source) },
        { "target", Json::text(entry.target) },
        { "state", Json::text(entry.state) },
    };
    if (entry.sha256)
        object["sha256"] = Json::text(*entry.sha256);
    if (entry.error)
        object["error"] = Json::text(*entry.error);
    return object;
}

nlohmann::json toJson(const std::vector<JournalEntry> &journal)
{
    nlohmann::json array = nlohmann::json::array();
    for (const JournalEntry &entry : journal)
        array.push_back(toJson(entry));
    return array;
}

// Writes the journal whole once more and removes its log; a failure is ignored, since the journal of the start
// and the log beside it still tell every change.
void finishJournal(Journal::Writer &writer, const std::vector<JournalEntry> &journal)
{
    try {
        writer.finish(toJson(journal));
    } catch (const std::exception &) {
    }
}

void writeMapping(const QString &folder, const std::vector<NamingRow> &rows)
{
    std::vector<NamingRow> delivered = rows;
    nlohmann::json array = nlohmann::json::array();
    for (NamingRow &row : delivered) {
        row.newPath = Path::join(folder, row.newName);
        array.push_back(toJson(row));
    }
    FileSystem::writeAtomically(Path::join(folder, u"命名映射.csv"_s), NamingEngine::csv(delivered).toUtf8(), false);
    FileSystem::writeAtomically(Path::join(folder, u"命名映射.json"_s), Json::compact(array), false);
}

} // namespace

std::vector<CopyEntry> entries(const std::vector<NamingRow> &rows)
{
    if (rows.empty() || std::any_of(rows.cbegin(), rows.cend(), [](const NamingRow &row) { return !row.valid(); }))
        throw TalvexError(u"命名预检未通过"_s);
    std::vector<CopyEntry> result;
    QSet<QString> taken;
    for (const NamingRow &row : rows) {
        result.push_back(CopyEntry { .source = row.oldPath, .name = row.newName });
        taken.insert(row.oldPath);
    }
    // Each folder is listed once however many rows it holds, and its sidecars are found by name rather than
    // by reading the whole listing again for every row.
    QHash<QString, FolderSidecars> listings;
    for (const NamingRow &row : rows) {
        const QString folder = folderOf(row.oldPath);
        auto listing = listings.constFind(folder);
        if (listing == listings.cend())
            listing = listings.insert(folder, sidecarsIn(folder));
        const QString rowName = Path::fileName(row.oldPath);
        const SplitName rowParts = splitName(rowName);
        const QString newBase = FileName::nameWithoutExtension(row.newName);

        // Listing positions, each with whether the sidecar carries the row's full name.
        std::vector<std::pair<qsizetype, bool>> matches;
        const auto collect = [&](const QString &base, bool fullName) {
            if (const auto found = listing->byBase.constFind(base); found != listing->byBase.cend())
                for (const qsizetype position : *found)
                    matches.emplace_back(position, fullName);
        };
        collect(rowParts.base, false);
        if (rowName != rowParts.base)
            collect(rowName, true);
        std::sort(matches.begin(), matches.end());

        for (const auto &[position, matchesFullName] : matches) {
            const QString &name = listing->names[position];
            const QString path = Path::join(folder, name);
            if (taken.contains(path))
                continue;
            taken.insert(path);
            QString newName = newBase;
            if (matchesFullName)
                newName += u'.' + rowParts.extension;
            result.push_back(CopyEntry { .source = path, .name = newName + u'.' + splitName(name).extension });
        }
    }
    return result;
}

void preflight(const std::vector<CopyEntry> &entries, const QString &targetFolder)
{
    if (entries.empty())
        throw TalvexError(u"没有可导出的素材"_s);
    const QByteArray target = FileSystem::encodePath(targetFolder);
    struct stat status {
    };
    if (::lstat(target.constData(), &status) != 0)
        throw TalvexError::fromErrno(errno, targetFolder);
    if (!S_ISDIR(status.st_mode) || ::access(target.constData(), W_OK) != 0)
        throw TalvexError(u"目标目录不可写或是符号链接"_s);

    QSet<QString> existing;
    for (const QString &name : FileSystem::listNames(targetFolder))
        existing.insert(NamingEngine::canonical(name));
    QSet<QString> used;
    qint64 total = 0;
    for (const CopyEntry &entry : entries) {
        const QString name = NamingEngine::canonical(entry.name);
        if (!NamingEngine::validateName(entry.name).isEmpty() || used.contains(name) || existing.contains(name))
            throw TalvexError(u"目标重名或名称无效："_s + entry.name);
        used.insert(name);

        const QByteArray source = FileSystem::encodePath(entry.source);
        struct stat sourceStatus {
        };
        throwIfNotDeliverable(entry.source,
            ::lstat(source.constData(), &sourceStatus) == 0 && S_ISREG(sourceStatus.st_mode)
                && ::access(source.constData(), R_OK) == 0);
        total += sourceStatus.st_size;
        if (FileSystem::encodePath(Path::join(targetFolder, entry.name)).size() > 999)
            throw TalvexError(u"目标路径过长"_s);
    }

    struct statvfs volume {
    };
    if (::statvfs(target.constData(), &volume) != 0)
        throw TalvexError::fromErrno(errno, targetFolder);
    const unsigned long long available = static_cast<unsigned long long>(volume.f_bavail) * volume.f_frsize;
    if (available < static_cast<unsigned long long>(total))
        throw TalvexError(u"目标磁盘空间不足"_s);
}

QString copy(const std::vector<CopyEntry> &entries, const std::vector<NamingRow> &rows, const QString &targetFolder,
    const Progress &progress)
{
    preflight(entries, targetFolder);
    const QString folder = Path::join(targetFolder, u"澄拣交付-"_s + newIdentifier());
    if (::mkdir(FileSystem::encodePath(folder).constData(), 0777) != 0)
        throw TalvexError::fromErrno(errno, folder);
    std::vector<JournalEntry> journal;
    journal.reserve(entries.size());
    for (const CopyEntry &entry : entries)
        journal.push_back(
            JournalEntry { entry.source, entry.name, stateText(DeliveryState::Pending), std::nullopt, std::nullopt });
    Journal::Writer writer(
        Path::join(folder, u".talvex-journal.json"_s), toJson(journal), Journal::Durability::Unflushed);

    const auto incomplete = [&folder](const QString &reason) {
        return TalvexError(u"交付未全部完成；原片保留。已完成副本和日志："_s + folder + u'\n' + reason);
    };
    const qint64 total = qint64(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        JournalEntry &record = journal[i];
        record.state = stateText(DeliveryState::Copying);
        try {
            writer.recordChanged(i, toJson(record));
        } catch (const std::exception &error) {
            // The entry was never started: the journal keeps it "pending".
            record.state = stateText(DeliveryState::Pending);
            finishJournal(writer, journal);
            throw incomplete(TalvexError::describe(error));
        }
        try {
            record.sha256 = deliverOne(entries[i], folder);
            record.state = stateText(DeliveryState::Completed);
            writer.recordChanged(i, toJson(record));
        } catch (const std::exception &error) {
            const QString reason = TalvexError::describe(error);
            record.state = stateText(DeliveryState::Failed);
            record.sha256.reset();
            record.error = reason;
            try {
                writer.recordChanged(i, toJson(record));
            } catch (const std::exception &) {
                // The delivery has already failed; the reason reaches the user through the error itself.
            }
            finishJournal(writer, journal);
            throw incomplete(reason);
        }
        if (progress)
            progress(qint64(i) + 1, total);
    }
    finishJournal(writer, journal);
    try {
        writeMapping(folder, rows);
    } catch (const std::exception &error) {
        throw incomplete(TalvexError::describe(error));
    }
    return folder;
}

} // namespace SafeDelivery

} // namespace Talvex
