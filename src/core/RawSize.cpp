#include "RawSize.h"

namespace Talvex::RawSize
{

std::optional<std::pair<qint64, qint64>> developed(const libraw_image_sizes_t &adjusted)
{
    qint64 width = adjusted.iwidth;
    qint64 height = adjusted.iheight;
    // Bit 2 of `flip` marks a quarter turn, for which the adjustment exchanged the two sizes.
    if (adjusted.flip & 4)
        std::swap(width, height);
    if (width <= 0 || height <= 0)
        return std::nullopt;
    return std::make_pair(width, height);
}

} // namespace Talvex::RawSize
