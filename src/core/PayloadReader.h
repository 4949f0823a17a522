#pragma once

#include <optional>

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

} // namespace Talvex::PayloadReader
