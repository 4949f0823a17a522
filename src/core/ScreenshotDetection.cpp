/*
 * Sorts assets into display categories and decides whether a raster image is a screen capture. The
 * decision takes evidence in order of cost: a base name that starts like a screenshot's, then an
 * extended attribute holding a property list, then text fields of the image's own properties,
 * which are read only when nothing earlier decides. mediaCategory combines a stored
 * "screenCapture" flag with the name test. classification records the outcome and its evidence as
 * metadata. The category table feeds rawValue, title, fromRaw and allCases alike.
 */
#include "ScreenshotDetection.h"

#include <memory>

#include <QRegularExpression>
#include <QVariant>

#include <plist/plist.h>
#include <sys/types.h>
#include <sys/xattr.h>

#include "EnumTable.h"
#include "FileSystem.h"
#include "ImagePropertiesReader.h"
#include "PropertyList.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{

namespace
{

// Each case pairs an enumerator with the raw text that is stored and the title that is shown. The
// static_assert below requires the rows to follow the enum's declaration order.
constexpr std::array kCategories {
    EnumTable::Case<MediaCategory> { MediaCategory::Photo, "photo", u"照片" },
    EnumTable::Case<MediaCategory> { MediaCategory::Screenshot, "screenshot", u"屏幕截图" },
    EnumTable::Case<MediaCategory> { MediaCategory::Video, "video", u"视频" },
    EnumTable::Case<MediaCategory> { MediaCategory::Audio, "audio", u"音乐" },
    EnumTable::Case<MediaCategory> { MediaCategory::Document, "document", u"文档" },
};
static_assert(EnumTable::inDeclarationOrder(kCategories));
// allCases hands this array out as a span, so it lives at namespace scope for the whole program.
constexpr auto kCategoryValues = EnumTable::values(kCategories);

// Only a file whose extension equals a raster entry can be a screenshot. For example, "IMG.PNG"
// passes if lowerExtension yields "png", while "shot.dng" never does.
bool isRaster(const QString &path)
{
    const QString extension = FileName::lowerExtension(path);
    for (const QStringView entry : ScreenshotDetection::raster)
        if (extension == entry)
            return true;
    return false;
}

// The keyword must open the name and be followed by a separator, a digit or the end. So
// "Screen_Shot(2)" and "截图1" match, but "screenshots" and "screenshotter" do not, because "s" and
// "t" are none of these.
bool matchesScreenshotName(QStringView baseName)
{
    // One compiled pattern per thread: matching a shared QRegularExpression from several workers is not
    // documented as safe.
    thread_local const QRegularExpression pattern(
        u"^(screenshot|screen[ _-]?shot|screen[ "
        u"_-]?capture|截屏|截图|屏幕截图|屏幕快照|螢幕截圖|螢幕快照|スクリーンショット)"
        u"([ _().-]|[0-9]|$)"_s,
        QRegularExpression::CaseInsensitiveOption);
    return pattern.match(baseName).hasMatch();
}

// lgetxattr does not follow a symbolic link. The first call asks only for the size: an absent
// attribute or an error gives -1, and that, a zero size or a size over 4096 all count as no flag.
// The second read must return exactly that size, so a value that changed between the calls is also
// no flag.
bool finderCaptureFlag(const QString &path)
{
    const QByteArray encoded = FileSystem::encodePath(path);
    const ssize_t size = ::lgetxattr(encoded.constData(), ScreenshotDetection::kCaptureAttribute, nullptr, 0);
    if (size < 1 || size > 4096)
        return false;
    QByteArray bytes(size, Qt::Uninitialized);
    if (::lgetxattr(encoded.constData(), ScreenshotDetection::kCaptureAttribute, bytes.data(), size_t(size)) != size)
        return false;
    // A value that does not parse as a property list is no evidence.
    const PropertyList::Pointer root = PropertyList::parse(bytes);
    if (!root)
        return false;
    switch (plist_get_node_type(root.get())) {
    case PLIST_BOOLEAN: {
        uint8_t value = 0;
        plist_get_bool_val(root.get(), &value);
        return value != 0;
    }
    case PLIST_UINT: {
        uint64_t value = 0;
        plist_get_uint_val(root.get(), &value);
        return value != 0;
    }
    case PLIST_REAL: {
        double value = 0;
        plist_get_real_val(root.get(), &value);
        return value != 0;
    }
    case PLIST_STRING: {
        // A damaged text is no evidence.
        const QString text = PropertyList::text(root.get()).value_or(QString()).toLower();
        // The text is compared after lower-casing, so "YES", "True" and "1" count, while "0", "no"
        // or an empty text do not.
        return text == u"1"_s || text == u"true"_s || text == u"yes"_s;
    }
    // Any other root type (a dictionary, array, date or data) counts as no evidence.
    default:
        return false;
    }
}

// Only a value held as a string counts; a number under the key gives nullopt, not its text.
std::optional<QString> textOf(const QVariantMap &map, const QString &key)
{
    const auto found = map.constFind(key);
    if (found == map.constEnd() || found->typeId() != QMetaType::QString)
        return std::nullopt;
    return found->toString();
}

// Returns one of two evidence labels. A comment field matches only if its whole trimmed,
// lower-cased text equals one of the words, so "my screenshot" does not count. A Software field
// matches if it contains a tool name anywhere. Comment fields are checked first.
std::optional<QString> metadataEvidence(const ImageProperties &properties)
{
    static const QStringList words { u"screenshot"_s, u"screen shot"_s, u"screen capture"_s, u"屏幕截图"_s, u"截屏"_s,
        u"螢幕截圖"_s };
    static const QStringList software { u"com.apple.screencapture"_s, u"snipping tool"_s, u"snip & sketch"_s,
        u"snipaste"_s, u"snagit"_s, u"greenshot"_s, u"sharex"_s, u"gnome-screenshot"_s };

    const std::optional<QString> comments[] = {
        textOf(properties.exif, u"UserComment"_s),
        textOf(properties.tiff, u"ImageDescription"_s),
        textOf(properties.png, u"Description"_s),
        textOf(properties.png, u"Comment"_s),
    };
    for (const std::optional<QString> &comment : comments)
        if (comment && words.contains(comment->trimmed().toLower()))
            return u"图像截图标记"_s;

    const std::optional<QString> names[] = {
        textOf(properties.tiff, u"Software"_s),
        textOf(properties.png, u"Software"_s),
    };
    for (const std::optional<QString> &name : names) {
        if (!name)
            continue;
        const QString lowered = name->toLower();
        // Matching is by substring, so a Software value that carries extra version text after the
        // tool name still counts.
        for (const QString &tool : software)
            if (lowered.contains(tool))
                return u"截图软件标记"_s;
    }
    return std::nullopt;
}

} // namespace

QString rawValue(MediaCategory value) { return EnumTable::rawValue(kCategories, value); }

QString title(MediaCategory value) { return EnumTable::title(kCategories, value); }

template <> std::optional<MediaCategory> fromRaw<MediaCategory>(QStringView raw)
{
    return EnumTable::find(kCategories, raw);
}

template <> std::span<const MediaCategory> allCases<MediaCategory>() { return kCategoryValues; }

// Non-photo kinds map directly. A photo becomes a screenshot through the stored flag or through
// its name, so a stored "false" does not override a screenshot-like name.
MediaCategory mediaCategory(const Asset &asset)
{
    switch (asset.kind) {
    case MediaKind::Video:
        return MediaCategory::Video;
    case MediaKind::Audio:
        return MediaCategory::Audio;
    case MediaKind::Document:
        return MediaCategory::Document;
    case MediaKind::Photo:
        break;
    }
    // Only the exact text "true" counts.
    if (asset.metadata.value(u"screenCapture"_s) == u"true"_s)
        return MediaCategory::Screenshot;
    return ScreenshotDetection::hasScreenshotName(asset.path) ? MediaCategory::Screenshot : MediaCategory::Photo;
}

namespace ScreenshotDetection
{

bool hasScreenshotName(const QString &path)
{
    return isRaster(path) && matchesScreenshotName(FileName::baseName(path));
}

std::optional<Metadata> classification(const QString &path, const ImageProperties *properties)
{
    // Every returned map carries "screenCapture" and the rules' version, including the early
    // return for files outside the raster set.
    Metadata result { { u"screenCapture"_s, u"false"_s }, { u"screenCaptureVersion"_s, QString::fromUtf16(kVersion) } };
    if (!isRaster(path))
        return result;

    // The cheap evidence comes first; the image is opened only when neither the name nor the attribute decides.
    std::optional<QString> evidence;
    // Each test later in the chain runs only when all earlier tests failed; metadataEvidence may
    // still return nullopt, which leaves "false".
    if (matchesScreenshotName(FileName::baseName(path))) {
        evidence = u"截图文件名"_s;
    } else if (finderCaptureFlag(path)) {
        evidence = u"系统截图标记"_s;
    } else if (properties) {
        evidence = metadataEvidence(*properties);
    } else {
        const std::optional<ImageProperties> read = MediaReader::imageProperties(path);
        // Reached only when the name and the attribute both failed. Unreadable properties give
        // nullopt rather than "false", so the caller can tell a failed read from a negative
        // result.
        if (!read)
            return std::nullopt;
        evidence = metadataEvidence(*read);
    }
    if (evidence) {
        result[u"screenCapture"_s] = u"true"_s;
        result[u"screenCaptureEvidence"_s] = *evidence;
    }
    return result;
}

} // namespace ScreenshotDetection
} // namespace Talvex
