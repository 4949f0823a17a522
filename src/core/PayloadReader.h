#pragma once

#include <optional>
#include <vector>

#include <QByteArrayView>

#include "Models.h"

namespace Talvex::PayloadReader
{

/// Reads a stored project payload straight into a `Project`, without the JSON tree in between, for payloads
/// in the form the store writes. It returns exactly what `projectFromJson(Json::parse(payload))` returns, or
/// nullopt wherever it cannot vouch for that: text that is not valid JSON or not valid UTF-8, a missing key, a
/// value of another type, an unknown or repeated key, a number it does not read the same way. The caller
/// then decodes the payload the strict way, which also gives the reason of a failure.
std::optional<Project> read(QByteArrayView payload);

/// Where a payload's text is exactly what encoding the project read from it writes, so that its bytes can
/// stand for that encoding.
struct Forms {
    /// The text of one asset: its bytes in the payload, and whether they are byte for byte the compact
    /// encoding of the asset read from them.
    struct Span {
        qsizetype offset = 0;
        qsizetype length = 0;
        bool exact = false;
    };
    /// One per asset, in the order of the project's list.
    std::vector<Span> assets;
    /// Where the asset list starts (at its '[') and ends (just after its ']').
    qsizetype listBegin = 0;
    qsizetype listEnd = 0;
    /// Whether everything but the assets' own texts (the project's other members, and the list's brackets
    /// and commas) is byte for byte what encoding the project writes around its assets.
    bool frameExact = false;
};

/// As `read`, also telling where the payload's text is the encoder's own. `forms` is filled only when a
/// project is returned.
std::optional<Project> read(QByteArrayView payload, Forms &forms);

} // namespace Talvex::PayloadReader
