#include "PropertyList.h"

#include <cstring>
#include <limits>

#include "Foundation.h"

namespace Talvex::PropertyList
{

Pointer parse(const QByteArray &bytes)
{
    plist_t parsed = nullptr;
    if (bytes.isEmpty() || bytes.size() > std::numeric_limits<uint32_t>::max())
        return Pointer();
    plist_from_memory(bytes.constData(), static_cast<uint32_t>(bytes.size()), &parsed);
    return Pointer(parsed);
}

std::optional<QString> text(plist_t node)
{
    if (!node || plist_get_node_type(node) != PLIST_STRING)
        return std::nullopt;
    uint64_t length = 0;
    const char *bytes = plist_get_string_ptr(node, &length);
    if (!bytes || length > uint64_t(std::numeric_limits<qsizetype>::max()))
        return std::nullopt;
    // The stored length runs past the first NUL when the text holds one.
    if (std::memchr(bytes, '\0', size_t(length)) != nullptr)
        return std::nullopt;
    // A text that begins with U+FEFF keeps it: a tag list written back must hold the file's tags as they were.
    return Text::fromUtf8(QByteArrayView(bytes, qsizetype(length)));
}

} // namespace Talvex::PropertyList
