#pragma once

#include <optional>
#include <vector>

#include <QSet>
#include <QString>
#include <QStringList>

#include "Models.h"

namespace Talvex::PhotoGrouping
{

/// Lower-case RAW extensions taken into RAW+JPEG pairs.
const QSet<QString> &rawExtensions();

/// The capture time of a photo from its "captureDate" and "captureSubsecond" metadata; nullopt when absent
/// or unreadable.
std::optional<TimePoint> captureTime(const Asset &asset);

/// RAW+JPEG pairs and bursts suggested from camera and capture time: bursts first, then pairs, each by title.
/// A negative or NaN gap or span counts as 0. Never throws.
std::vector<PhotoGroup> build(const std::vector<Asset> &assets, double gap, double maximumSpan);

/// Lower-case hex SHA-256 of the kind's raw value and the member ids sorted in plain order, joined by
/// line feeds: the same members always give the same id.
QString stableID(PhotoGroupKind kind, const QStringList &ids);

} // namespace Talvex::PhotoGrouping
