/*
 * Sets up the metadata libraries once per process and decodes EXIF text bytes. initialiseLibraries
 * must run before any reader uses Exiv2 or Poppler.
 */
#include "MediaReaderCommon.h"

#include <mutex>

#include <QByteArray>

#include <exiv2/exiv2.hpp>
#include <poppler/cpp/poppler-global.h>

namespace Talvex::MediaReader::Internal
{

namespace
{

// ---- Library set-up --------------------------------------------------------------------------------------------

std::recursive_mutex g_xmpMutex;

// Called with true to lock and false to unlock. The mutex is recursive, so one thread may lock
// again before it unlocks.
void lockXmp(void *, bool lock)
{
    if (lock)
        g_xmpMutex.lock();
    else
        g_xmpMutex.unlock();
}

void ignorePopplerMessage(const std::string &, void *) { }

} // namespace

void initialiseLibraries()
{
    static std::once_flag once;
    std::call_once(once, [] {
        Exiv2::XmpParser::initialize(&lockXmp, nullptr);
        Exiv2::enableBMFF(true);
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        poppler::set_debug_error_function(&ignorePopplerMessage, nullptr);
    });
}

QString textOfBytes(const std::string &bytes)
{
    // EXIF texts are meant to be ASCII; cameras and tools write UTF-8 or Latin-1 beyond that.
    std::string trimmed = bytes;
    // Drops the trailing NULs that pad fixed-size fields, so "ABC\0\0" becomes "ABC".
    while (!trimmed.empty() && trimmed.back() == '\0')
        trimmed.pop_back();
    const QByteArray raw = QByteArray::fromStdString(trimmed);
    return raw.isValidUtf8() ? QString::fromUtf8(raw) : QString::fromLatin1(raw);
}

} // namespace Talvex::MediaReader::Internal
