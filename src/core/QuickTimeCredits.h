#pragma once

#include <QString>
#include <optional>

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
/// later atom of the same name replaces an earlier one. Only box headers and these two atoms are read, and the walk
/// stops after a bounded number of boxes; a file that is no such movie, or cannot be read, has neither.
Credits read(const QString &path);

} // namespace Talvex::QuickTimeCredits
