#include "FinderTagWriter.h"

#include <QSettings>
#include <QVariant>
#include <cerrno>
#include <limits>
#include <memory>

#include <plist/plist.h>
#include <sys/types.h>
#include <sys/xattr.h>

#include "FileSystem.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex::FinderTagWriter
{

namespace
{

const QString kFormatMessage = u"Finder 标签读取失败或格式异常，保留原标签。"_s;

struct PlistDeleter {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistPointer = std::unique_ptr<void, PlistDeleter>;

QString fileNameOf(const QString &path) { return path.mid(path.lastIndexOf(u'/') + 1); }

// Absence of the attribute and a file system that holds no attributes at all both read as "nothing stored".
bool meansNoAttribute(int error) { return error == ENODATA || error == EOPNOTSUPP; }

// A decimal integer: an optional sign and at least one ASCII digit, nothing else, within the signed 64-bit range.
std::optional<qint64> parseDecimal(QStringView text)
{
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
        if (value < (std::numeric_limits<qint64>::min() + digit) / 10)
            return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative)
        return value;
    if (value == std::numeric_limits<qint64>::min())
        return std::nullopt;
    return -value;
}

std::optional<ColorLabel> colorOfNumber(qint64 value)
{
    for (const ColorLabel color : standardOrder)
        if (number(color) == value)
            return color;
    return std::nullopt;
}

// The colour a tag carries through its number after the last line feed; the name before it plays no part.
std::optional<ColorLabel> colorOfTag(const QString &tag)
{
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
    plist_t parsed = nullptr;
    plist_from_memory(bytes.constData(), static_cast<uint32_t>(bytes.size()), &parsed);
    const PlistPointer root(parsed);
    // libplist reports no reason of its own for data it cannot parse.
    if (!root || plist_get_node_type(root.get()) != PLIST_ARRAY)
        throw TalvexError(kFormatMessage);
    QStringList result;
    const uint32_t count = plist_array_get_size(root.get());
    result.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        const plist_t item = plist_array_get_item(root.get(), i);
        if (!item || plist_get_node_type(item) != PLIST_STRING)
            throw TalvexError(kFormatMessage);
        char *text = nullptr;
        plist_get_string_val(item, &text);
        const std::unique_ptr<char, decltype(&std::free)> owned(text, &std::free);
        result.append(QString::fromUtf8(text ? text : ""));
    }
    return result;
}

} // namespace

int number(ColorLabel color)
{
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
    switch (value.typeId()) {
    case QMetaType::QStringList:
        return value.toStringList();
    case QMetaType::QString:
        // The INI format cannot tell a list of one text from the text itself.
        return { value.toString() };
    case QMetaType::QVariantList: {
        QStringList names;
        for (const QVariant &element : value.toList()) {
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
    QStringList favorites = favoriteTagNames();
    favorites.removeAll(QString());
    std::vector<std::optional<ColorLabel>> result;
    if (favorites.isEmpty()) {
        result.assign(standardOrder.begin(), standardOrder.end());
        return result;
    }
    for (qsizetype i = 0; i < favorites.size() && i < qsizetype(standardOrder.size()); ++i)
        result.push_back(namedColor(favorites.at(i)));
    return result;
}

QStringList tags(const QString &path)
{
    const QByteArray encoded = FileSystem::encodePath(path);
    const ssize_t size = ::lgetxattr(encoded.constData(), kTagsAttribute, nullptr, 0);
    if (size < 0) {
        const int error = errno;
        if (meansNoAttribute(error))
            return {};
        throw TalvexError(u"无法读取 Finder 标签（"_s + QString::number(error) + u"）："_s + fileNameOf(path));
    }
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
    unsigned char info[32] = {};
    const ssize_t size = ::lgetxattr(FileSystem::encodePath(path).constData(), kFinderInfoAttribute, info, sizeof info);
    if (size < 0) {
        const int error = errno;
        if (meansNoAttribute(error))
            return 0;
        throw TalvexError::fromErrno(error, path);
    }
    if (size < 10)
        return 0;
    return (info[9] >> 1) & 7;
}

ColorLabel primaryColor(const QString &path)
{
    for (const QString &tag : tags(path))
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
    const QString lowered = text.toLower();
    for (const Names &entry : table)
        for (const char16_t *name : entry.names)
            if (name && lowered == QStringView(name))
                return entry.color;
    return std::nullopt;
}

QString tagName(ColorLabel color)
{
    for (const QString &favorite : favoriteTagNames())
        if (namedColor(favorite) == color)
            return favorite;
    return title(color);
}

} // namespace Talvex::FinderTagWriter
