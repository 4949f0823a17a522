#pragma once

#include <array>
#include <optional>
#include <span>

#include <QString>
#include <QStringView>

#include "ImageProperties.h"
#include "Models.h"

namespace Talvex
{

/// The display and filter category of an asset: its kind, with photos split into photos and screenshots.
enum class MediaCategory { Photo, Screenshot, Video, Audio, Document };

QString rawValue(MediaCategory value);
QString title(MediaCategory value);
template <> std::optional<MediaCategory> fromRaw<MediaCategory>(QStringView raw);
template <> std::span<const MediaCategory> allCases<MediaCategory>();

/// The asset's category: a photo is a screenshot when its metadata says "screenCapture" = "true", or when it is a
/// raster file named like a screenshot (whatever its stored classification says).
MediaCategory mediaCategory(const Asset &asset);

// Decides from cheap local evidence (the file name, one extended attribute, the image's own properties) whether a
// photo is a screen capture, and records the decision with its evidence.
namespace ScreenshotDetection
{

/// The lower-cased extensions that can be screenshots; RAW formats and DNG never are.
inline constexpr std::array<QStringView, 7> raster { u"jpg", u"jpeg", u"png", u"heic", u"heif", u"tif", u"tiff" };

/// The attribute a capture tool sets on its screenshots (a property list holding a Boolean, number or text).
inline constexpr char kCaptureAttribute[] = "user.com.apple.metadata:kMDItemIsScreenCapture";

/// The version of these rules, stored under "screenCaptureVersion"; assets of another version may be re-classified.
inline constexpr char16_t kVersion[] = u"1";

/// Whether the file is a raster image whose base name starts like a screenshot's.
bool hasScreenshotName(const QString &path);

/// "screenCapture" ("true" or "false"), "screenCaptureVersion" and, for a screenshot, "screenCaptureEvidence".
/// With `properties` given the result is never nullopt; without, the image's properties are read here and
/// nullopt means they could not be read. Files outside the raster set are never screenshots and are not read.
std::optional<Metadata> classification(const QString &path, const ImageProperties *properties = nullptr);

} // namespace ScreenshotDetection
} // namespace Talvex
