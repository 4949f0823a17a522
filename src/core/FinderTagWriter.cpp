/*
 * Reads and writes a file's colour labels, which are stored in two extended attributes: the tags
 * attribute (kTagsAttribute), a property list holding an array of strings, and the Finder
 * information record (kFinderInfoAttribute), where a 3-bit label number sits in byte 9. On
 * reading, the first tag whose text after its last line feed parses to a colour number gives the
 * colour; the label number is used only when no tag does. A FinderTagJob records the target colour
 * and survives as JSON. write takes one job, rebuilds the tag list, stores it and the label
 * number, reads the tags back to verify them, and returns the colour they now carry. Colour names
 * are matched against English and Chinese spellings and against favourite tag names kept in
 * QSettings.
 */
#include "FinderTagWriter.h"

#include <cerrno>
#include <limits>
#include <memory>

#include <QSettings>
#include <QVariant>

#include <nlohmann/json.hpp>
#include <plist/plist.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>

#include "FileSystem.h"
#include "JsonCodec.h"
#include "PropertyList.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex::FinderTagWriter
{

namespace
{

const QString kFormatMessage = u"Finder 标签读取失败或格式异常，保留原标签。"_s;

// Absence of the attribute and a file system that holds no attributes at all both read as "nothing stored".
bool meansNoAttribute(int error) { return error == ENODATA || error == EOPNOTSUPP; }

// A decimal integer: an optional sign and at least one ASCII digit, nothing else, within the signed 64-bit range.
std::optional<qint64> parseDecimal(QStringView text)
{
    // A lone "+" or "-" and the empty text both leave index equal to the size and are rejected.
    qsizetype index = 0;
    bool negative = false;
    if (!text.isEmpty() && (text.front() == u'+' || text.front() == u'-')) {
        negative = text.front() == u'-';
        index = 1;
    }
    if (index == text.size())
        return std::nullopt;
    // Accumulate as a negative number: its range holds the magnitude of the smallest value as well.
    qint64 value = 0;
    for (; index < text.size(); ++index) {
        const char16_t c = text.at(index).unicode();
        if (c < u'0' || c > u'9')
            return std::nullopt;
        const int digit = c - u'0';
        // Stops before value * 10 - digit would go below the minimum; for "12" the value goes 0,
        // -1, -12 and 12 is returned.
        if (value < (std::numeric_limits<qint64>::min() + digit) / 10)
            return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative)
        return value;
    // "9223372036854775808" reaches the minimum, whose positive form does not fit, so it is
    // rejected; "-9223372036854775808" is accepted.
    if (value == std::numeric_limits<qint64>::min())
        return std::nullopt;
    return -value;
}

std::optional<ColorLabel> colorOfNumber(qint64 value)
{
    // Inverse of number(); a value that no colour in standardOrder maps to gives nullopt.
    for (const ColorLabel color : standardOrder)
        if (number(color) == value)
            return color;
    return std::nullopt;
}

// The colour a tag carries through its number after the last line feed; the name before it plays no part.
std::optional<ColorLabel> colorOfTag(const QString &tag)
{
    // "Work\n6" yields 6, so Red, while "Work" (no line feed) and "Work\n" (nothing after it)
    // carry no colour.
    const qsizetype lastFeed = tag.lastIndexOf(u'\n');
    if (lastFeed < 0)
        return std::nullopt;
    const QStringView last = QStringView(tag).mid(lastFeed + 1);
    if (last.isEmpty())
        return std::nullopt;
    const std::optional<qint64> value = parseDecimal(last);
    return value ? colorOfNumber(*value) : std::nullopt;
}

QStringList parseTagList(const QByteArray &bytes)
{
    const PropertyList::Pointer root = PropertyList::parse(bytes);
    // libplist reports no reason of its own for data it cannot parse.
    if (!root || plist_get_node_type(root.get()) != PLIST_ARRAY)
        throw TalvexError(kFormatMessage);
    QStringList result;
    // Any element that PropertyList::text does not accept rejects the whole list rather than
    // dropping the element.
    const uint32_t count = plist_array_get_size(root.get());
    result.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        std::optional<QString> text = PropertyList::text(plist_array_get_item(root.get(), i));
        if (!text)
            throw TalvexError(kFormatMessage);
        result.append(std::move(*text));
    }
    return result;
}

} // namespace

int number(ColorLabel color)
{
    // Values outside the enum fall out of the switch and map to 0, the same as None.
    switch (color) {
    case ColorLabel::None:
        return 0;
    case ColorLabel::Gray:
        return 1;
    case ColorLabel::Green:
        return 2;
    case ColorLabel::Purple:
        return 3;
    case ColorLabel::Blue:
        return 4;
    case ColorLabel::Yellow:
        return 5;
    case ColorLabel::Red:
        return 6;
    case ColorLabel::Orange:
        return 7;
    }
    return 0;
}

QStringList favoriteTagNames()
{
    const QSettings settings(u"ZandrelTalvex"_s, u"VorniqTalvex"_s);
    const QVariant value = settings.value(u"FavoriteTagNames"_s);
    // Depending on how the setting was stored, the value may come back as a list, a single text or
    // a variant list.
    switch (value.typeId()) {
    case QMetaType::QStringList:
        return value.toStringList();
    case QMetaType::QString:
        // The INI format cannot tell a list of one text from the text itself.
        return { value.toString() };
    case QMetaType::QVariantList: {
        QStringList names;
        for (const QVariant &element : value.toList()) {
            // A variant list with any element that is not a string counts as no favourites at all.
            if (element.typeId() != QMetaType::QString)
                return {};
            names.append(element.toString());
        }
        return names;
    }
    default:
        return {};
    }
}

std::vector<std::optional<ColorLabel>> shortcutColors()
{
    // Empty names are dropped first; with none left, the slots follow standardOrder.
    QStringList favorites = favoriteTagNames();
    favorites.removeAll(QString());
    std::vector<std::optional<ColorLabel>> result;
    if (favorites.isEmpty()) {
        result.assign(standardOrder.begin(), standardOrder.end());
        return result;
    }
    // Otherwise one slot per favourite, at most as many as standardOrder holds, with nullopt for a
    // favourite that names no colour.
    for (qsizetype i = 0; i < favorites.size() && i < qsizetype(standardOrder.size()); ++i)
        result.push_back(namedColor(favorites.at(i)));
    return result;
}

QStringList tags(const QString &path)
{
    const QByteArray encoded = FileSystem::encodePath(path);
    // A null buffer with size 0 asks only for the attribute's length; lgetxattr does not follow a
    // symbolic link.
    const ssize_t size = ::lgetxattr(encoded.constData(), kTagsAttribute, nullptr, 0);
    if (size < 0) {
        const int error = errno;
        if (meansNoAttribute(error))
            return {};
        throw TalvexError(u"无法读取 Finder 标签（"_s + QString::number(error) + u"）："_s + Path::fileName(path));
    }
    // The size is checked against kMaximumTagBytes before any buffer is allocated.
    if (size > kMaximumTagBytes)
        throw TalvexError(u"Finder 标签数据过大，停止处理。"_s);
    if (size == 0)
        return {};
    QByteArray bytes(size, Qt::Uninitialized);
    // A second read of another length (the attribute changed in between, or vanished) is not trusted.
    if (::lgetxattr(encoded.constData(), kTagsAttribute, bytes.data(), size_t(size)) != size)
        throw TalvexError(kFormatMessage);
    return parseTagList(bytes);
}

int labelNumber(const QString &path)
{
    // The buffer is zeroed, so bytes the attribute does not supply read as zero.
    unsigned char info[32] = {};
    const ssize_t size = ::lgetxattr(FileSystem::encodePath(path).constData(), kFinderInfoAttribute, info, sizeof info);
    if (size < 0) {
        const int error = errno;
        if (meansNoAttribute(error))
            return 0;
        throw TalvexError::fromErrno(error, path);
    }
    // A record shorter than 10 bytes does not reach byte 9 and counts as no label.
    if (size < 10)
        return 0;
    // Byte 9 of 0x0C gives (0x0C >> 1) & 7 = 6, which number() maps to Red.
    return (info[9] >> 1) & 7;
}

ColorLabel primaryColor(const QString &path) { return primaryColor(tags(path), path); }

// Tags take precedence; the label number is read only when no tag carries a colour, and an
// unmapped number gives None.
ColorLabel primaryColor(const QStringList &tags, const QString &path)
{
    for (const QString &tag : tags)
        if (const std::optional<ColorLabel> color = colorOfTag(tag))
            return *color;
    return colorOfNumber(labelNumber(path)).value_or(ColorLabel::None);
}

std::optional<ColorLabel> namedColor(const QString &text)
{
    struct Names {
        ColorLabel color;
        std::array<const char16_t *, 3> names;
    };
    static constexpr std::array<Names, 7> table { {
        { ColorLabel::Red, { u"red", u"红色", u"紅色" } },
        { ColorLabel::Orange, { u"orange", u"橙色", nullptr } },
        { ColorLabel::Yellow, { u"yellow", u"黄色", u"黃色" } },
        { ColorLabel::Green, { u"green", u"绿色", u"綠色" } },
        { ColorLabel::Blue, { u"blue", u"蓝色", u"藍色" } },
        { ColorLabel::Purple, { u"purple", u"紫色", nullptr } },
        { ColorLabel::Gray, { u"gray", u"grey", u"灰色" } },
    } };
    // Comparison is case-insensitive for the Latin names; the null slots mark colours with fewer
    // than three spellings.
    const QString lowered = text.toLower();
    for (const Names &entry : table)
        for (const char16_t *name : entry.names)
            if (name && lowered == QStringView(name))
                return entry.color;
    return std::nullopt;
}

QString tagName(ColorLabel color)
{
    // A favourite whose name is a colour name is preferred, so the tag written matches the
    // spelling the user already has.
    for (const QString &favorite : favoriteTagNames())
        if (namedColor(favorite) == color)
            return favorite;
    return title(color);
}

} // namespace Talvex::FinderTagWriter

// ---- Writing ---------------------------------------------------------------------------------------------------

namespace Talvex
{

FinderTagJob FinderTagJob::make(
    const QString &projectID, const Asset &asset, bool clearAll, std::optional<QStringList> restoreTags)
{
    // The asset's path and colour are copied at creation, so later changes to the asset do not
    // alter a queued job.
    return FinderTagJob { .id = newIdentifier(),
        .projectID = projectID,
        .assetID = asset.id,
        .path = asset.path,
        .color = asset.annotation.color,
        .clearAll = clearAll,
        .restoreTags = std::move(restoreTags) };
}

// For project "p1" and asset "a7" the key is "p1:a7".
QString FinderTagJob::key() const { return projectID + u':' + assetID; }

nlohmann::json toJson(const FinderTagJob &value)
{
    nlohmann::json json {
        { "id", Json::text(value.id) },
        { "projectID", Json::text(value.projectID) },
        { "assetID", Json::text(value.assetID) },
        { "path", Json::text(value.path) },
        { "color", Json::text(rawValue(value.color)) },
        { "clearAll", value.clearAll },
    };
    // The key is written only when restoreTags is set, so absence and an empty list stay distinct
    // after a round trip.
    if (value.restoreTags)
        json["restoreTags"] = Json::textArray(*value.restoreTags);
    return json;
}

FinderTagJob finderTagJobFromJson(const nlohmann::json &json)
{
    return FinderTagJob {
        .id = Json::requiredString(json, "id"),
        .projectID = Json::requiredString(json, "projectID"),
        .assetID = Json::requiredString(json, "assetID"),
        .path = Json::requiredString(json, "path"),
        .color = Json::requiredEnum<ColorLabel>(json, "color"),
        .clearAll = Json::requiredBool(json, "clearAll"),
        .restoreTags = Json::optionalStringList(json, "restoreTags"),
    };
}

} // namespace Talvex

namespace Talvex::FinderTagWriter
{

namespace
{

constexpr int kFinderInfoSize = 32;
constexpr int kLabelByte = 9;
// Mask for bits 1 to 3, the three bits of the label number.
constexpr unsigned char kLabelBits = 0x0E;

struct BinaryDeleter {
    void operator()(char *data) const { plist_to_bin_free(data); }
};

// A tag whose first line is a colour name is a colour tag, with or without its number.
bool isColorTag(const QString &tag)
{
    // Only the first line counts, so "Red\n6" and "Red" are colour tags and "Urgent" is not.
    const qsizetype feed = tag.indexOf(u'\n');
    return namedColor(feed < 0 ? tag : tag.left(feed)).has_value();
}

QStringList newTagList(const FinderTagJob &job, const QStringList &current)
{
    // A job carrying restoreTags writes exactly that list and ignores its colour and clearAll.
    if (job.restoreTags)
        return *job.restoreTags;
    QStringList list;
    // The colour tag goes first in the form "name\nnumber", for example "Green\n2" when a
    // favourite is named "Green".
    if (job.color != ColorLabel::None)
        list.append(tagName(job.color) + u'\n' + QString::number(number(job.color)));
    // Without clearAll, the current tags are kept except the colour tags, so the old colour is
    // replaced rather than added to.
    if (!job.clearAll)
        for (const QString &tag : current)
            if (!isColorTag(tag))
                list.append(tag);
    return list;
}

QByteArray binaryPropertyList(const QStringList &list)
{
    const PropertyList::Pointer array(plist_new_array());
    if (!array)
        throw TalvexError::fromErrno(ENOMEM, u"Finder 标签"_s);
    for (const QString &tag : list)
        plist_array_append_item(array.get(), plist_new_string(tag.toUtf8().constData()));
    char *data = nullptr;
    uint32_t length = 0;
    plist_to_bin(array.get(), &data, &length);
    // The serialized buffer is freed through plist_to_bin_free whether or not the checks below
    // pass.
    const std::unique_ptr<char, BinaryDeleter> owned(data);
    if (!data || length == 0)
        throw TalvexError::fromErrno(ENOMEM, u"Finder 标签"_s);
    return QByteArray(data, qsizetype(length));
}

// The label number lives in bits 1 to 3 of byte 9 of the file's Finder information; every other byte of an
// existing record is kept as it is.
void setLabelNumber(const QString &path, int label)
{
    const QByteArray encoded = FileSystem::encodePath(path);
    // Starts from 32 zero bytes, so a missing or short record is padded with zeros when it is
    // written back.
    QByteArray info(kFinderInfoSize, '\0');
    const ssize_t size = ::lgetxattr(encoded.constData(), kFinderInfoAttribute, info.data(), size_t(info.size()));
    if (size < 0) {
        const int error = errno;
        if (error != ENODATA)
            throw TalvexError::fromErrno(error, path);
        // No record and no colour: nothing to clear, and no empty record is made.
        if (label == 0)
            return;
    }
    const auto byte = static_cast<unsigned char>(info.at(kLabelByte));
    // Label 6 gives (6 << 1) & 0x0E = 0x0C; a byte of 0xF1 keeps its other bits and becomes 0xFD.
    info[kLabelByte] = char((byte & ~kLabelBits) | ((label << 1) & kLabelBits));
    if (::lsetxattr(encoded.constData(), kFinderInfoAttribute, info.constData(), size_t(info.size()), 0) != 0)
        throw TalvexError::fromErrno(errno, path);
}

bool sameTexts(const QStringList &a, const QStringList &b)
{
    return a.size() == b.size() && std::equal(a.cbegin(), a.cend(), b.cbegin(), Text::equal);
}

} // namespace

ColorLabel write(const FinderTagJob &job)
{
    struct stat status {
    };
    // lstat rather than stat, so a link reports itself and is then refused like any other
    // non-regular file.
    if (::lstat(FileSystem::encodePath(job.path).constData(), &status) != 0)
        throw TalvexError::fromErrno(errno, job.path);
    if (!S_ISREG(status.st_mode))
        throw TalvexError(u"标签源离线或为符号链接，停止写入。"_s);

    // The current tags are read first because the new list keeps the non-colour ones.
    const QStringList list = newTagList(job, tags(job.path));
    const QByteArray bytes = binaryPropertyList(list);
    if (::lsetxattr(
            FileSystem::encodePath(job.path).constData(), kTagsAttribute, bytes.constData(), size_t(bytes.size()), 0)
        != 0) {
        const int error = errno;
        throw TalvexError(
            u"Finder 标签写入失败（"_s + QString::number(error) + u"）；请检查 NAS 标签支持及写入权限。"_s);
    }
    // Runs after the tags are stored; with None it clears the label bits, or leaves a missing
    // record absent.
    setLabelNumber(job.path, number(job.color));

    // Reading the tags back and comparing them with what was written detects storage that accepted
    // the attribute but altered or dropped it.
    const QStringList written = tags(job.path);
    if (!sameTexts(written, list))
        throw TalvexError(u"Finder 标签写入校验失败，请重试。"_s);
    // The colour is derived from the tags actually stored, not from the job.
    return primaryColor(written, job.path);
}

} // namespace Talvex::FinderTagWriter
