#pragma once

#include <optional>

#include <QByteArray>
#include <QSize>
#include <QString>
#include <QStringList>

#include "ImageProperties.h"
#include "Models.h"

namespace Talvex
{

// The first stage of every import: what the user chose becomes the sorted list of supported media files, and
// each file becomes a new asset with its metadata, Finder colour and tags.
namespace MediaReader
{

/// The supported files found in the chosen entries.
struct Discovery {
    /// Absolute, cleaned paths in ascending order of their canonical composition (exact text as tie-break),
    /// each listed once.
    QStringList paths;
    /// Supported files skipped because their path is not valid UTF-8 and so cannot be stored.
    qint64 skippedUnencodable = 0;

    friend bool operator==(const Discovery &, const Discovery &) = default;
};

/// Expands the chosen files and folders into the supported media files. Folders are walked recursively, skipping
/// hidden entries, symbolic links, package folders and "lost+found" at the root of a file system; a chosen
/// symbolic link contributes nothing, and any other chosen entry is taken on its extension alone.
/// Throws the system's error for a chosen entry that cannot be examined or a subfolder that cannot be read, and
/// "无法读取目录：<path>" for a chosen folder that cannot be opened.
Discovery paths(const QStringList &chosen);

/// A new asset for the file: size, metadata, Finder colour and tags, and for photos the screenshot
/// classification. Nullopt for an unsupported extension. Never throws: a failure is written into `issue` and the
/// metadata read before it stays.
std::optional<Asset> read(const QString &path);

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

} // namespace MediaReader
} // namespace Talvex
