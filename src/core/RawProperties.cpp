/*
 * Identifies a RAW file with LibRaw through a stream that charges every read to the caller's
 * budget, optionally catching EXIF fields as the identification parses them, then derives the
 * developed size from the adjusted sizes.
 */
#include "RawProperties.h"

#include <memory>

#include "FileSystem.h"
#include "RawSize.h"

namespace Talvex::MediaReader::Internal
{

std::optional<RawProperties> rawProperties(const QString &path, ReadBudget &budget, bool withFields)
{
    BudgetedRawStream stream(FileSystem::encodePath(path).constData(), budget);
    const auto raw = std::make_unique<LibRaw>();
    RawProperties properties;
    if (withFields)
        raw->set_exifparser_handler(&RawExifFields::collect, &properties.fields);
    // A budget spent during identification makes the stream throw, which LibRaw reports as
    // failure, so the file then counts as unknown.
    if (!stream.valid() || raw->open_datastream(&stream) != LIBRAW_SUCCESS)
        return std::nullopt;
    // The handler points into this frame; nothing after the identification may call it.
    raw->set_exifparser_handler(nullptr, nullptr);
    // A failed size adjustment still returns the properties, with `size` left empty.
    if (raw->adjust_sizes_info_only() == LIBRAW_SUCCESS)
        properties.size = RawSize::developed(raw->imgdata.sizes);
    return properties;
}

} // namespace Talvex::MediaReader::Internal
