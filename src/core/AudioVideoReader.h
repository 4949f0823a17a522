#pragma once

#include <QString>

#include "Models.h"

// The metadata of a movie or a song, as its container states it.
namespace Talvex::MediaReader::Internal
{

/// Duration, the container's tags under their common names and the capture date; for a movie also the displayed
/// dimensions and the frame rate. Throws "媒体信息读取失败：…" when the file holds no usable stream.
void readMedia(const QString &path, MediaKind kind, Metadata &metadata);

} // namespace Talvex::MediaReader::Internal
