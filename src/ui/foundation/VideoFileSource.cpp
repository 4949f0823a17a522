// The file source of the media player: reads on a thread of their own, which the player may stop waiting for.
#include "foundation/VideoFileSource.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <gst/base/gstbasesrc.h>
#include <gst/gst.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Talvex::VideoFileSource
{

struct ReadHold::Gate {
    std::mutex lock;
    std::condition_variable opened;
    bool open = false;
};

namespace
{

// The gate of the player being given its file on this thread, if any.
thread_local std::shared_ptr<ReadHold::Gate> currentGate;

std::atomic<int> readsWaiting = 0;

// A read asks for at least this much, so that the many small reads of a demuxer cost one trip to the reading
// thread for every block rather than one each.
constexpr guint64 kBlock = 256 * 1024;

// What the source and its reading thread share. The thread keeps it alive: a source that stops leaves a read that
// has not returned to finish on its own.
struct Shared {
    std::mutex lock;
    std::condition_variable changed;
    std::string path;
    bool regular = true;
    std::shared_ptr<ReadHold::Gate> gate;
    // Asked of the thread, and what it last brought back.
    bool requested = false;
    bool reading = false;
    guint64 requestOffset = 0;
    guint64 requestSize = 0;
    guint64 blockOffset = 0;
    std::vector<char> block;
    bool haveBlock = false;
    bool endOfFile = false;
    int error = 0;
    // Set while the pipeline is flushed or stopped: whoever waits gives up.
    bool flushing = false;
    bool stopped = false;
};

void readingThread(std::shared_ptr<Shared> shared)
{
    if (shared->gate) {
        std::unique_lock gateLock(shared->gate->lock);
        shared->gate->opened.wait(gateLock, [&] { return shared->gate->open; });
    }
    int fd = -1;
    bool failed = false;
    guint64 sequentialOffset = 0;
    std::unique_lock lock(shared->lock);
    for (;;) {
        shared->changed.wait(lock, [&] { return shared->requested || shared->stopped; });
        if (shared->stopped)
            break;
        const guint64 offset = shared->regular ? shared->requestOffset : sequentialOffset;
        const guint64 size = std::max(shared->requestSize, kBlock);
        shared->requested = false;
        shared->reading = true;
        lock.unlock();
        ++readsWaiting;

        std::vector<char> data;
        int error = 0;
        bool endOfFile = false;
        // Opening a pipe waits for its writer, and a silent share answers nothing: both belong here, not on the
        // thread that set the player going.
        if (fd < 0 && !failed) {
            fd = ::open(shared->path.c_str(), O_RDONLY | O_CLOEXEC);
            failed = fd < 0;
            error = failed ? errno : 0;
        }
        if (!failed) {
            data.resize(size);
            std::size_t filled = 0;
            while (filled < size) {
                const ssize_t got = shared->regular
                    ? ::pread(fd, data.data() + filled, size - filled, off_t(offset + filled))
                    : ::read(fd, data.data() + filled, size - filled);
                if (got < 0 && errno == EINTR)
                    continue;
                if (got < 0) {
                    error = errno;
                    break;
                }
                if (got == 0) {
                    endOfFile = true;
                    break;
                }
                filled += std::size_t(got);
                // A pipe hands over what it has; waiting for a whole block could wait for ever.
                if (!shared->regular)
                    break;
            }
            data.resize(filled);
        }

        --readsWaiting;
        lock.lock();
        shared->reading = false;
        if (error == 0) {
            shared->blockOffset = offset;
            shared->block = std::move(data);
            shared->haveBlock = true;
            shared->endOfFile = endOfFile;
            sequentialOffset = offset + shared->block.size();
        } else {
            shared->error = error;
        }
        shared->changed.notify_all();
    }
    lock.unlock();
    if (fd >= 0)
        ::close(fd);
}

} // namespace

ReadHold::ReadHold()
    : m_gate(std::make_shared<Gate>())
{
    currentGate = m_gate;
}

ReadHold::~ReadHold()
{
    currentGate.reset();
    {
        const std::lock_guard locker(m_gate->lock);
        m_gate->open = true;
    }
    m_gate->opened.notify_all();
}

int readsInFlight() { return readsWaiting.load(); }

} // namespace Talvex::VideoFileSource

// ---- The GStreamer element ----------------------------------------------------------------------------------------

// GObject's type and cast macros are C.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wuseless-cast"

namespace
{

using Talvex::VideoFileSource::ReadHold;
using Talvex::VideoFileSource::Shared;

struct TalvexFileSrc {
    GstBaseSrc parent;
    gchar *uri;
    std::shared_ptr<ReadHold::Gate> *gate;
    std::shared_ptr<Shared> *shared;
    guint64 size;
};

struct TalvexFileSrcClass {
    GstBaseSrcClass parent_class;
};

GType talvex_file_src_get_type();
void talvex_file_src_uri_handler_init(gpointer iface, gpointer data);

#define TALVEX_FILE_SRC(obj) (reinterpret_cast<TalvexFileSrc *>(obj))

G_DEFINE_TYPE_WITH_CODE(TalvexFileSrc, talvex_file_src, GST_TYPE_BASE_SRC,
    G_IMPLEMENT_INTERFACE(GST_TYPE_URI_HANDLER, talvex_file_src_uri_handler_init))

GstStaticPadTemplate srcTemplate = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

void talvex_file_src_init(TalvexFileSrc *self)
{
    self->uri = nullptr;
    self->size = 0;
    self->shared = new std::shared_ptr<Shared>();
    // Made while a player is given its file on this thread: its first read waits for the player to be ready.
    self->gate = new std::shared_ptr<ReadHold::Gate>(Talvex::VideoFileSource::currentGate);
    gst_base_src_set_format(GST_BASE_SRC(self), GST_FORMAT_BYTES);
    gst_base_src_set_blocksize(GST_BASE_SRC(self), 64 * 1024);
}

void talvex_file_src_finalize(GObject *object)
{
    TalvexFileSrc *self = TALVEX_FILE_SRC(object);
    g_free(self->uri);
    delete self->shared;
    delete self->gate;
    G_OBJECT_CLASS(talvex_file_src_parent_class)->finalize(object);
}

std::string pathOf(const TalvexFileSrc *self)
{
    if (!self->uri)
        return {};
    gchar *path = g_filename_from_uri(self->uri, nullptr, nullptr);
    std::string result = path ? path : "";
    g_free(path);
    return result;
}

gboolean talvex_file_src_start(GstBaseSrc *base)
{
    TalvexFileSrc *self = TALVEX_FILE_SRC(base);
    const std::string path = pathOf(self);
    struct stat status {
    };
    if (path.empty() || ::stat(path.c_str(), &status) != 0) {
        GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, (nullptr),
            ("No file at \"%s\": %s", path.c_str(), g_strerror(path.empty() ? ENOENT : errno)));
        return FALSE;
    }
    if (S_ISDIR(status.st_mode)) {
        GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, (nullptr), ("\"%s\" is a folder", path.c_str()));
        return FALSE;
    }
    auto shared = std::make_shared<Shared>();
    shared->path = path;
    shared->regular = S_ISREG(status.st_mode);
    shared->gate = *self->gate;
    self->size = shared->regular ? guint64(status.st_size) : 0;
    *self->shared = shared;
    std::thread(Talvex::VideoFileSource::readingThread, shared).detach();
    return TRUE;
}

gboolean talvex_file_src_stop(GstBaseSrc *base)
{
    TalvexFileSrc *self = TALVEX_FILE_SRC(base);
    if (const std::shared_ptr<Shared> shared = std::exchange(*self->shared, nullptr)) {
        {
            const std::lock_guard locker(shared->lock);
            shared->stopped = true;
        }
        shared->changed.notify_all();
    }
    return TRUE;
}

gboolean talvex_file_src_unlock(GstBaseSrc *base)
{
    if (const std::shared_ptr<Shared> shared = *TALVEX_FILE_SRC(base)->shared) {
        {
            const std::lock_guard locker(shared->lock);
            shared->flushing = true;
        }
        shared->changed.notify_all();
    }
    return TRUE;
}

gboolean talvex_file_src_unlock_stop(GstBaseSrc *base)
{
    if (const std::shared_ptr<Shared> shared = *TALVEX_FILE_SRC(base)->shared) {
        const std::lock_guard locker(shared->lock);
        shared->flushing = false;
    }
    return TRUE;
}

gboolean talvex_file_src_is_seekable(GstBaseSrc *base)
{
    const std::shared_ptr<Shared> shared = *TALVEX_FILE_SRC(base)->shared;
    return shared && shared->regular;
}

gboolean talvex_file_src_get_size(GstBaseSrc *base, guint64 *size)
{
    const std::shared_ptr<Shared> shared = *TALVEX_FILE_SRC(base)->shared;
    if (!shared || !shared->regular)
        return FALSE;
    *size = TALVEX_FILE_SRC(base)->size;
    return TRUE;
}

GstFlowReturn talvex_file_src_fill(GstBaseSrc *base, guint64 offset, guint size, GstBuffer *buffer)
{
    TalvexFileSrc *self = TALVEX_FILE_SRC(base);
    const std::shared_ptr<Shared> shared = *self->shared;
    if (!shared)
        return GST_FLOW_FLUSHING;
    if (shared->regular && offset >= self->size)
        return GST_FLOW_EOS;
    std::unique_lock lock(shared->lock);
    for (;;) {
        if (shared->flushing)
            return GST_FLOW_FLUSHING;
        if (shared->error != 0) {
            const int error = shared->error;
            lock.unlock();
            GST_ELEMENT_ERROR(
                self, RESOURCE, READ, (nullptr), ("Reading \"%s\": %s", shared->path.c_str(), g_strerror(error)));
            return GST_FLOW_ERROR;
        }
        if (shared->haveBlock) {
            const guint64 end = shared->blockOffset + shared->block.size();
            const bool inside = offset >= shared->blockOffset && offset < end;
            // Whole, or as much as there is: the file ends there, or a pipe had no more for now.
            if (inside && (offset + size <= end || shared->endOfFile || !shared->regular)) {
                const guint64 count = std::min<guint64>(size, end - offset);
                gst_buffer_fill(buffer, 0, shared->block.data() + (offset - shared->blockOffset), count);
                gst_buffer_set_size(buffer, gssize(count));
                return GST_FLOW_OK;
            }
            if (shared->endOfFile && offset >= end)
                return GST_FLOW_EOS;
        }
        // One read at a time: one left behind by a flush is waited for, and its block may be what this one needs.
        if (!shared->requested && !shared->reading) {
            shared->requested = true;
            shared->requestOffset = offset;
            shared->requestSize = size;
            shared->changed.notify_all();
        }
        shared->changed.wait(lock);
    }
}

gchar *talvex_file_src_uri_get(GstURIHandler *handler) { return g_strdup(TALVEX_FILE_SRC(handler)->uri); }

gboolean talvex_file_src_uri_set(GstURIHandler *handler, const gchar *uri, GError **error)
{
    TalvexFileSrc *self = TALVEX_FILE_SRC(handler);
    gchar *path = g_filename_from_uri(uri, nullptr, nullptr);
    if (!path) {
        g_set_error(error, GST_URI_ERROR, GST_URI_ERROR_BAD_URI, "Not a local file: %s", uri);
        return FALSE;
    }
    g_free(path);
    g_free(self->uri);
    self->uri = g_strdup(uri);
    return TRUE;
}

GstURIType talvex_file_src_uri_type(GType) { return GST_URI_SRC; }

const gchar *const *talvex_file_src_uri_protocols(GType)
{
    static const gchar *const protocols[] = { "file", nullptr };
    return protocols;
}

void talvex_file_src_uri_handler_init(gpointer iface, gpointer)
{
    auto *handler = static_cast<GstURIHandlerInterface *>(iface);
    handler->get_type = talvex_file_src_uri_type;
    handler->get_protocols = talvex_file_src_uri_protocols;
    handler->get_uri = talvex_file_src_uri_get;
    handler->set_uri = talvex_file_src_uri_set;
}

void talvex_file_src_class_init(TalvexFileSrcClass *klass)
{
    G_OBJECT_CLASS(klass)->finalize = talvex_file_src_finalize;
    GstElementClass *element = GST_ELEMENT_CLASS(klass);
    gst_element_class_set_static_metadata(element, "Talvex file source", "Source/File",
        "Reads a local file on a thread of its own, so that a read that does not return holds nothing else",
        "Vorniq Talvex");
    gst_element_class_add_static_pad_template(element, &srcTemplate);
    GstBaseSrcClass *base = GST_BASE_SRC_CLASS(klass);
    base->start = talvex_file_src_start;
    base->stop = talvex_file_src_stop;
    base->unlock = talvex_file_src_unlock;
    base->unlock_stop = talvex_file_src_unlock_stop;
    base->is_seekable = talvex_file_src_is_seekable;
    base->get_size = talvex_file_src_get_size;
    base->fill = talvex_file_src_fill;
}

} // namespace

#pragma GCC diagnostic pop

namespace Talvex::VideoFileSource
{

bool install()
{
    static const bool installed = [] {
        if (!gst_init_check(nullptr, nullptr, nullptr))
            return false;
        // Above GStreamer's own file source, so that a player's decoder picks this one for a "file:" address.
        return bool(gst_element_register(nullptr, "talvexfilesrc", GST_RANK_PRIMARY + 1, talvex_file_src_get_type()));
    }();
    return installed;
}

} // namespace Talvex::VideoFileSource
