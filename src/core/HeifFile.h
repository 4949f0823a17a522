#pragma once

#include <memory>
#include <optional>

#include <QString>

#include <libheif/heif.h>

#include "FileSystem.h"

// Owners for libheif's objects, and the one way the core opens a HEIF file: its primary image.
namespace Talvex::HeifFile
{

struct ContextRelease {
    void operator()(heif_context *context) const { heif_context_free(context); }
};
struct HandleRelease {
    void operator()(heif_image_handle *handle) const { heif_image_handle_release(handle); }
};
struct ImageRelease {
    void operator()(heif_image *image) const { heif_image_release(image); }
};

using Image = std::unique_ptr<heif_image, ImageRelease>;

/// The open file and its primary image (the handle needs the context alive).
struct Primary {
    std::unique_ptr<heif_context, ContextRelease> context;
    std::unique_ptr<heif_image_handle, HandleRelease> handle;
};

/// nullopt when the file cannot be read as HEIF or has no primary image.
inline std::optional<Primary> openPrimary(const QString &path)
{
    Primary primary { std::unique_ptr<heif_context, ContextRelease>(heif_context_alloc()), nullptr };
    if (!primary.context
        || heif_context_read_from_file(primary.context.get(), FileSystem::encodePath(path).constData(), nullptr).code
            != heif_error_Ok)
        return std::nullopt;
    heif_image_handle *handle = nullptr;
    if (heif_context_get_primary_image_handle(primary.context.get(), &handle).code != heif_error_Ok)
        return std::nullopt;
    primary.handle.reset(handle);
    return primary;
}

} // namespace Talvex::HeifFile
