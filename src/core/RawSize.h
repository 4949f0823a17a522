#pragma once

#include <optional>
#include <utility>

#include <QtGlobal>

#include <libraw/libraw_types.h>

namespace Talvex::RawSize
{

/// The width and height of the image the RAW decoder develops, from its sizes after
/// `LibRaw::adjust_sizes_info_only`: a SuperCCD sensor's diagonal grid turned upright and non-square pixels made
/// square, but the orientation not yet applied, like every other photo's size. The adjustment also swaps the sizes
/// of an image turned by a quarter; that swap is undone here. Nullopt when a size is not positive.
std::optional<std::pair<qint64, qint64>> developed(const libraw_image_sizes_t &adjusted);

} // namespace Talvex::RawSize
