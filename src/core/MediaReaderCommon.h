#pragma once

#include <string>

#include <QString>

// What the readers behind MediaReader share: the libraries' process-wide set-up and the text of an EXIF value.
// Not for callers: they include MediaReader.h.
namespace Talvex::MediaReader::Internal
{

// The readers' process-wide switches are set once, before any thread reads a file: the XMP toolkit must be
// initialised with a lock to be used from several threads, CR3 and HEIC need the BMFF reader, and the libraries'
// warnings about damaged files are issues of the asset, not console output.
void initialiseLibraries();

/// An EXIF text without its trailing NULs, decoded as UTF-8 where it is valid and as Latin-1 otherwise.
QString textOfBytes(const std::string &bytes);

} // namespace Talvex::MediaReader::Internal
