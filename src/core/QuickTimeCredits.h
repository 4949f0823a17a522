#pragma once

#include <optional>

#include <QString>

#include "ReadBudget.h"

// The author ("©aut") and artist ("©ART") atoms of a QuickTime or MPEG-4 file, read apart: FFmpeg gives both the
// key "artist", so the later one hides the other.
namespace Talvex::QuickTimeCredits
{

struct Credits {
    std::optional<QString> author;
    std::optional<QString> artist;

    friend bool operator==(const Credits &, const Credits &) = default;
};

/// The texts of the movie's user data ("moov/udta") and item list ("moov/udta/meta/ilst", "moov/meta/ilst"); a
/// later atom of the same name replaces an earlier one. Only box headers and these two atoms are read, each read
/// charged to the budget, and the walk stops after a bounded number of boxes or once the budget is spent; a file
/// that is no such movie, or cannot be read, has neither.
Credits read(const QString &path, ReadBudget &budget);

} // namespace Talvex::QuickTimeCredits
