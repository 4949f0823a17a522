#pragma once

#include <optional>

#include <QString>
#include <QVariantMap>

namespace Talvex
{

/// The properties of one image as its file states them, read without decoding a pixel. Values are texts (QString),
/// whole numbers (qint64), other numbers (double) or lists of them (QVariantList). The screenshot rules judge them
/// and the photo reader fills them; this header needs neither.
struct ImageProperties {
    std::optional<qint64> pixelWidth;
    std::optional<qint64> pixelHeight;
    /// "LensModel", "DateTimeOriginal", "ISOSpeedRatings" (a list), "SubsecTimeOriginal", "UserComment".
    QVariantMap exif;
    /// "Model", "ImageDescription", "Software".
    QVariantMap tiff;
    /// The PNG text chunks "Description", "Comment", "Software"; empty for other formats.
    QVariantMap png;

    friend bool operator==(const ImageProperties &, const ImageProperties &) = default;
};

} // namespace Talvex
