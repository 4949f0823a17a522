#pragma once

#include <optional>

#include <QByteArray>
#include <QSize>
#include <QString>

#include "ImageProperties.h"

// The photo reader behind MediaReader: what a photo file states of itself, read without decoding a pixel.
namespace Talvex::MediaReader
{

/// The image's properties, read without decoding it; nullopt when the file is no image the readers know.
std::optional<ImageProperties> imageProperties(const QString &path);

/// The small picture a camera stores beside the photo in its EXIF block (the first IFD's thumbnail), as found
/// without decoding anything.
struct ExifThumbnail {
    /// A JPEG, or a TIFF holding an uncompressed thumbnail.
    QByteArray bytes;
    /// The photo's EXIF orientation, 1 to 8: the thumbnail is stored unturned, as the photo is.
    int orientation = 1;
    /// The photo's stored pixel size (before the orientation) where the file states it; empty otherwise.
    QSize photoSize;
};
/// The EXIF thumbnail of a photo file, read within a small budget (a crafted file cannot keep the reader going).
/// Nullopt when the file is not a regular file, has no thumbnail, is a HEIF or CR3 file, or its metadata does not
/// read.
std::optional<ExifThumbnail> exifThumbnail(const QString &path);

} // namespace Talvex::MediaReader
