#pragma once

#include <memory>
#include <optional>

#include <QByteArray>
#include <QString>

#include <plist/plist.h>

// Reading property lists that arrive from outside (extended attributes of any file on a shared drive), where a
// damaged value must never end the process.
namespace Talvex::PropertyList
{

struct Deleter {
    void operator()(plist_t node) const { plist_free(node); }
};
using Pointer = std::unique_ptr<void, Deleter>;

/// The property list in the bytes, in any format libplist reads; null when they hold none.
Pointer parse(const QByteArray &bytes);

/// The text of a string node, read with its stored length, every character kept (a U+FEFF that begins it too).
/// Nullopt for a node that is no text and for a damaged text: one that holds a NUL character (libplist's own text
/// accessor aborts the process on it).
std::optional<QString> text(plist_t node);

} // namespace Talvex::PropertyList
