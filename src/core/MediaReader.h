#pragma once

#include <optional>

#include <QString>
#include <QStringList>

#include "ImagePropertiesReader.h"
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

} // namespace MediaReader
} // namespace Talvex
