#pragma once

#include <optional>
#include <vector>

#include "Models.h"

namespace Talvex
{

/// Which assets of a work project take part in batch naming and delivery.
struct NamingSelectionFilter {
    /// false: only kept and picked assets; true: assets of every status.
    bool includeAll = false;
    /// When present, only assets with exactly this rating, colour or status.
    std::optional<qint64> rating;
    std::optional<ColorLabel> color;
    std::optional<ReviewStatus> status;

    /// Whether one asset passes, judged by its annotation alone (kind, trash state and segments are the
    /// caller's concern).
    bool includes(const Asset &asset) const;
    /// The assets that pass, in their given order; nothing is sorted or removed as duplicate.
    std::vector<Asset> apply(const std::vector<Asset> &assets) const;

    friend bool operator==(const NamingSelectionFilter &, const NamingSelectionFilter &) = default;
};

} // namespace Talvex
