// The file source of the media player: reads on a thread of their own, which the player may stop waiting for.
#include "foundation/VideoFileSource.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <QFile>
#include <QString>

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

// Read-ahead: a read that starts where no bytes are kept asks for at least kFirstAhead; one that continues kept
// bytes asks for four times what the bytes it continues asked for, up to kMostAhead. A demuxer that reads samples one
// by one thus costs few trips to the reading thread, and one that jumps about costs little more than what it asks for.
// Once a demuxer reads on in order that far at a time, the next kMostAhead bytes are read while it works through the
// last ones: it rarely waits for the reading thread at all.
constexpr guint64 kFirstAhead = 64 * 1024;
constexpr guint64 kMostAhead = 1024 * 1024;
// The stretches of the file kept, each where one read brought it: enough for the sound and picture cursors of a
// demuxer and the tables it jumps to, each keeping its own read-ahead. A stretch of a file (not a pipe) whose every
// byte has been handed on is let go at once: a demuxer asks for each sample once, and the block it leaves serves the
// next read while still in the processor's cache (a read into one of eight blocks taken in turn costs half as much
// again).
constexpr std::size_t kKeptStretches = 8;
// A read that starts at most this far past the end of kept bytes, with nothing kept between, reads on from there
// instead: a demuxer whose sound samples lie just past each large picture sample asks for the sound first, then for
// the picture it skipped, and one read then brings both.
constexpr guint64 kMostSkipped = kMostAhead;

// Bytes of the file kept from one read, in memory that buffers handed on share without a copy.
struct Stretch {
    guint64 offset = 0;
    guint64 length = 0;
    // What the read asked for: how much the next read continuing this one asks for is four times as much.
    guint64 asked = 0;
    GstMemory *memory = nullptr;
    // Order of last use: the least recently used stretch goes first.
    guint64 used = 0;
    // The bytes handed on so far, as one run: [handedFrom, handedTo).
    guint64 handedFrom = 0;
    guint64 handedTo = 0;

    guint64 end() const { return offset + length; }
    bool handedOut() const { return handedFrom <= offset && handedTo >= end(); }

    // Counts [from, to) as handed on. Runs that neither touch nor overlap keep the longer: the stretch is then
    // simply kept until it is the least recently used.
    void hand(guint64 from, guint64 to)
    {
        if (handedTo == handedFrom || (from <= handedTo && to >= handedFrom)) {
            handedFrom = handedTo == handedFrom ? from : std::min(from, handedFrom);
            handedTo = std::max(to, handedTo);
        } else if (to - from > handedTo - handedFrom) {
            handedFrom = from;
            handedTo = to;
        }
    }
};

// Where a stretch let go of ended and what its read asked for: the read that continues it still reads ahead as
// much, and one just past it still reads on from its end.
struct Passed {
    guint64 offset = 0;
    guint64 end = 0;
    guint64 asked = 0;
};

// Blocks of kMostAhead bytes that memory nobody refers to any more gave back, for the next reads of any source:
// memory fresh from the system is cleared by it page by page as a read first writes to it, which for a clip read
// from the page cache costs as much as the read. Made once and never destroyed: a block may come back at process end.
constexpr std::size_t kPooledBlocks = 16;
struct BlockPool {
    std::mutex lock;
    std::vector<void *> blocks;
};
BlockPool &blockPool()
{
    static BlockPool *const pool = new BlockPool;
    return *pool;
}

void giveBackBlock(gpointer data)
{
    BlockPool &pool = blockPool();
    {
        const std::lock_guard locker(pool.lock);
        if (pool.blocks.size() < kPooledBlocks) {
            pool.blocks.push_back(data);
            return;
        }
    }
    std::free(data);
}

// A block to read into, without zeroing it first; null when that much memory cannot be had.
GstMemory *newBlock(guint64 size)
{
    if (size > G_MAXSIZE)
        return nullptr;
    void *data = nullptr;
    if (size == kMostAhead) {
        BlockPool &pool = blockPool();
        const std::lock_guard locker(pool.lock);
        if (!pool.blocks.empty()) {
            data = pool.blocks.back();
            pool.blocks.pop_back();
        }
    }
    if (!data)
        data = std::malloc(std::size_t(size));
    if (!data)
        return nullptr;
    return gst_memory_new_wrapped(
        GstMemoryFlags(0), data, gsize(size), 0, gsize(size), data, size == kMostAhead ? giveBackBlock : std::free);
}

// What the source and its reading thread share. The thread keeps it alive: a source that stops leaves a read that
// has not returned to finish on its own.
struct Shared {
    std::mutex lock;
    std::condition_variable changed;
    std::string path;
    bool regular = true;
    guint64 size = 0;
    std::shared_ptr<ReadHold::Gate> gate;
    std::shared_ptr<std::atomic<guint64>> bytesRead;
    // Asked of the thread: read `requestSize` bytes at `requestOffset` (for a pipe: what comes next, up to that).
    bool requested = false;
    bool reading = false;
    guint64 requestOffset = 0;
    guint64 requestSize = 0;
    guint64 requestAsked = 0;
    // The answer to a failed read, for the request that made it only: the next request is tried afresh.
    int error = 0;
    std::vector<Stretch> kept;
    std::vector<Passed> passed;
    guint64 uses = 0;
    // Where a read of a regular file found it ending: it was cut short since it was opened.
    guint64 endSeen = G_MAXUINT64;
    // Where a pipe's next bytes start, and whether it has ended there.
    guint64 pipeOffset = 0;
    bool pipeEnded = false;
    // Set while the pipeline is flushed or stopped: whoever waits gives up.
    bool flushing = false;
    bool stopped = false;
    // The reading thread has gone: every read fails.
    bool ended = false;

    Shared()
    {
        kept.reserve(kKeptStretches + 1);
        passed.reserve(kKeptStretches + 1);
    }
    ~Shared()
    {
        for (const Stretch &stretch : kept)
            gst_memory_unref(stretch.memory);
    }
    Shared(const Shared &) = delete;
    Shared &operator=(const Shared &) = delete;

    // The kept stretch holding `offset`, if any.
    Stretch *holding(guint64 offset)
    {
        for (Stretch &stretch : kept)
            if (offset >= stretch.offset && offset < stretch.end())
                return &stretch;
        return nullptr;
    }

    // Whether the byte at `offset` was in a stretch let go of once handed on.
    bool handedOn(guint64 offset) const
    {
        return std::any_of(passed.begin(), passed.end(),
            [&](const Passed &gone) { return offset >= gone.offset && offset < gone.end; });
    }

    // Takes a read's bytes in, dropping the least recently used stretch when there are too many.
    void keep(Stretch stretch)
    {
        stretch.used = ++uses;
        stretch.handedFrom = stretch.handedTo = stretch.offset;
        kept.push_back(stretch);
        if (kept.size() <= kKeptStretches)
            return;
        const auto oldest = std::min_element(
            kept.begin(), kept.end(), [](const Stretch &a, const Stretch &b) { return a.used < b.used; });
        letGo(oldest);
    }

    // Lets go of every stretch of a file whose bytes have all been handed on.
    void letGoOfHandedOut()
    {
        if (!regular)
            return;
        for (auto stretch = kept.begin(); stretch != kept.end();)
            stretch = stretch->handedOut() ? letGo(stretch) : std::next(stretch);
    }

    std::vector<Stretch>::iterator letGo(std::vector<Stretch>::iterator stretch)
    {
        if (stretch->handedOut()) {
            if (passed.size() >= kKeptStretches)
                passed.erase(passed.begin());
            passed.push_back({ stretch->offset, stretch->end(), stretch->asked });
        }
        // Its block goes back to the pool once the buffers handed on let go of it too.
        gst_memory_unref(stretch->memory);
        return kept.erase(stretch);
    }
};

// Reads `size` bytes at `offset` into `data` (a pipe: what it has now, up to `size`). Returns the bytes read and
// sets `error` or `endOfFile`.
std::size_t readInto(int fd, bool regular, char *data, guint64 offset, guint64 size, int &error, bool &endOfFile)
{
    std::size_t filled = 0;
    while (filled < size) {
        const ssize_t got = regular ? ::pread(fd, data + filled, std::size_t(size) - filled, off_t(offset + filled))
                                    : ::read(fd, data + filled, std::size_t(size) - filled);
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
        // A pipe hands over what it has; waiting for the whole size could wait for ever.
        if (!regular)
            break;
    }
    return filled;
}

void readingThread(std::shared_ptr<Shared> shared)
{
    if (shared->gate) {
        std::unique_lock gateLock(shared->gate->lock);
        shared->gate->opened.wait(gateLock, [&] { return shared->gate->open; });
    }
    int fd = -1;
    std::unique_lock lock(shared->lock);
    for (;;) {
        shared->changed.wait(lock, [&] { return shared->requested || shared->stopped; });
        if (shared->stopped) {
            if (std::exchange(shared->requested, false))
                --readsWaiting;
            break;
        }
        const guint64 offset = shared->regular ? shared->requestOffset : shared->pipeOffset;
        const guint64 size = shared->requestSize;
        const guint64 asked = shared->requestAsked;
        shared->requested = false;
        shared->reading = true;
        lock.unlock();

        int error = 0;
        bool endOfFile = false;
        std::size_t filled = 0;
        // Opening a pipe waits for its writer, and a silent share answers nothing: both belong here, not on the
        // thread that set the player going.
        if (fd < 0) {
            fd = ::open(shared->path.c_str(), O_RDONLY | O_CLOEXEC);
            error = fd < 0 ? errno : 0;
        }
        GstMemory *memory = error == 0 ? newBlock(size <= kMostAhead ? kMostAhead : size) : nullptr;
        if (error == 0 && !memory)
            error = ENOMEM;
        if (error == 0) {
            GstMapInfo map;
            if (gst_memory_map(memory, &map, GST_MAP_WRITE)) {
                filled
                    = readInto(fd, shared->regular, reinterpret_cast<char *>(map.data), offset, size, error, endOfFile);
                gst_memory_unmap(memory, &map);
            } else {
                error = ENOMEM;
            }
        }
        // A failed read is tried afresh, the file opened again: it may have been replaced meanwhile.
        if (error != 0 && fd >= 0) {
            ::close(fd);
            fd = -1;
        }
        *shared->bytesRead += filled;

        lock.lock();
        shared->reading = false;
        --readsWaiting;
        if (error != 0) {
            shared->error = error;
        } else {
            if (!shared->regular) {
                shared->pipeOffset = offset + filled;
                shared->pipeEnded = endOfFile;
            } else if (endOfFile) {
                shared->endSeen = offset + filled;
            }
            // Bytes that another read brought meanwhile (one left behind by a flush) are kept once only.
            if (filled > 0 && !shared->holding(offset)) {
                Stretch stretch;
                stretch.offset = offset;
                stretch.length = filled;
                stretch.asked = asked;
                stretch.memory = std::exchange(memory, nullptr);
                shared->keep(stretch);
            }
        }
        if (memory)
            gst_memory_unref(memory);
        shared->changed.notify_all();
    }
    lock.unlock();
    if (fd >= 0)
        ::close(fd);
}

// The reading thread's body: whatever cannot be had (memory for a request or its bookkeeping) ends the read with
// an error for the player, never the process.
void runReadingThread(std::shared_ptr<Shared> shared)
{
    try {
        readingThread(shared);
    } catch (const std::exception &) {
        const std::lock_guard locker(shared->lock);
        if (shared->reading || shared->requested)
            --readsWaiting;
        shared->reading = false;
        shared->requested = false;
        shared->error = ENOMEM;
        shared->ended = true;
        shared->changed.notify_all();
    }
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

struct WholeRead::State {
    std::atomic<bool> cancelled = false;
    // -1 while reading, then 1 when the file read whole and 0 when not.
    std::atomic<int> answer = -1;
};

namespace
{

// Reads the file at `path` a block at a time to its end; whether every byte of a regular file came, as long as it
// was when opened. Gives up at the next block once cancelled.
bool readsWhole(const std::string &path, const std::atomic<bool> &cancelled)
{
    // Without waiting to open a pipe for its writer: a pipe cannot be read again anyway.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat status {
    };
    bool whole = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    if (whole) {
        std::vector<char> block(kMostAhead);
        guint64 offset = 0;
        int error = 0;
        bool endOfFile = false;
        while (error == 0 && !endOfFile && !cancelled)
            offset += readInto(fd, true, block.data(), offset, kMostAhead, error, endOfFile);
        whole = error == 0 && endOfFile && offset == guint64(status.st_size);
    }
    ::close(fd);
    return whole;
}

} // namespace

WholeRead::WholeRead(const QString &path)
    : m_state(std::make_shared<State>())
{
    ++readsWaiting;
    try {
        std::thread([state = m_state, file = QFile::encodeName(path).toStdString()] {
            bool whole = false;
            // Memory for the block that cannot be had is an answer too: the file was not read.
            try {
                whole = readsWhole(file, state->cancelled);
            } catch (const std::exception &) {
                whole = false;
            }
            state->answer = whole ? 1 : 0;
            --readsWaiting;
        }).detach();
    } catch (const std::system_error &) {
        m_state->answer = 0;
        --readsWaiting;
    }
}

WholeRead::~WholeRead() { m_state->cancelled = true; }

std::optional<bool> WholeRead::whole() const
{
    const int answer = m_state->answer;
    if (answer < 0)
        return std::nullopt;
    return answer == 1;
}

} // namespace Talvex::VideoFileSource

// ---- The GStreamer element ----------------------------------------------------------------------------------------

// GObject's type and cast macros are C.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wuseless-cast"

namespace
{

using Talvex::VideoFileSource::kFirstAhead;
using Talvex::VideoFileSource::kMostAhead;
using Talvex::VideoFileSource::kMostSkipped;
using Talvex::VideoFileSource::Passed;
using Talvex::VideoFileSource::ReadHold;
using Talvex::VideoFileSource::Shared;
using Talvex::VideoFileSource::Stretch;

struct TalvexFileSrc {
    GstBaseSrc parent;
    gchar *uri;
    std::shared_ptr<ReadHold::Gate> *gate;
    std::shared_ptr<Shared> *shared;
    std::shared_ptr<std::atomic<guint64>> *bytesRead;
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
    self->bytesRead = new std::shared_ptr<std::atomic<guint64>>(std::make_shared<std::atomic<guint64>>(0));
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
    delete self->bytesRead;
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
    shared->size = shared->regular ? guint64(status.st_size) : 0;
    shared->gate = *self->gate;
    shared->bytesRead = *self->bytesRead;
    self->size = shared->size;
    // No thread to be had (many reads stuck on a share gone silent, or the system's limit reached): the player is
    // told it cannot read the file, and the process goes on.
    try {
        std::thread(Talvex::VideoFileSource::runReadingThread, shared).detach();
    } catch (const std::system_error &error) {
        GST_ELEMENT_ERROR(
            self, RESOURCE, OPEN_READ, (nullptr), ("No thread to read \"%s\" on: %s", path.c_str(), error.what()));
        return FALSE;
    }
    *self->shared = shared;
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

// Where the next read starts and how much it asks for, to bring in [`from`, `end`) of the file: at least what is
// missing, more when it continues kept bytes, and never over bytes already kept or past the end of the file.
void planRead(Shared &shared, guint64 from, guint64 end)
{
    if (shared.regular) {
        // The kept or handed-on bytes ending closest before `from`, if near enough and nothing is kept between.
        guint64 before = 0;
        bool between = false;
        for (const Stretch &stretch : shared.kept) {
            if (stretch.end() <= from && stretch.end() > before)
                before = stretch.end();
            if (stretch.offset < from && stretch.end() > from)
                between = true;
        }
        for (const Passed &gone : shared.passed)
            if (gone.end <= from && gone.end > before)
                before = gone.end;
        for (const Stretch &stretch : shared.kept)
            if (stretch.offset >= before && stretch.offset < from)
                between = true;
        if (before > 0 && !between && from - before <= kMostSkipped)
            from = before;
    }
    guint64 ahead = kFirstAhead;
    for (const Passed &gone : shared.passed)
        if (gone.end == from)
            ahead = std::min(std::max(gone.asked * 4, kFirstAhead), kMostAhead);
    for (Stretch &stretch : shared.kept)
        if (stretch.end() == from) {
            ahead = std::min(std::max(stretch.asked * 4, kFirstAhead), kMostAhead);
            stretch.used = ++shared.uses;
        }
    guint64 size = std::max(end - from, ahead);
    if (shared.regular) {
        for (const Stretch &stretch : shared.kept)
            if (stretch.offset > from)
                size = std::min(size, stretch.offset - from);
        if (shared.size > from)
            size = std::min(size, shared.size - from);
    }
    shared.requested = true;
    ++Talvex::VideoFileSource::readsWaiting;
    shared.requestOffset = from;
    shared.requestSize = size;
    shared.requestAsked = std::max(size, ahead);
    shared.changed.notify_all();
}

GstFlowReturn talvex_file_src_create(GstBaseSrc *base, guint64 offset, guint size, GstBuffer **out)
{
    TalvexFileSrc *self = TALVEX_FILE_SRC(base);
    const std::shared_ptr<Shared> shared = *self->shared;
    if (!shared)
        return GST_FLOW_FLUSHING;
    if (shared->regular && offset >= self->size)
        return GST_FLOW_EOS;
    std::unique_lock lock(shared->lock);
    // A pipe is read in order whatever is asked: it hands over what comes next.
    if (!shared->regular && !shared->holding(offset))
        offset = shared->pipeOffset;
    const guint64 end = offset + size;
    bool asked = false;
    for (;;) {
        if (shared->flushing)
            return GST_FLOW_FLUSHING;
        if ((shared->error != 0 && asked) || shared->ended) {
            const int error = shared->ended ? ENOMEM : std::exchange(shared->error, 0);
            lock.unlock();
            GST_ELEMENT_ERROR(
                self, RESOURCE, READ, (nullptr), ("Reading \"%s\": %s", shared->path.c_str(), g_strerror(error)));
            return GST_FLOW_ERROR;
        }
        // How far the kept bytes reach from the offset on.
        guint64 reach = offset;
        while (reach < end) {
            const Stretch *stretch = shared->holding(reach);
            if (!stretch)
                break;
            reach = std::min(end, stretch->end());
        }
        // Whole, or as much as there is: the file ends there, or a pipe had no more for now.
        const bool fileEnds = shared->regular && reach >= std::min(shared->size, shared->endSeen);
        if (reach == end || (reach > offset && (fileEnds || !shared->regular))) {
            GstBuffer *buffer = gst_buffer_new();
            for (guint64 at = offset; at < reach;) {
                Stretch *stretch = shared->holding(at);
                stretch->used = ++shared->uses;
                const guint64 count = std::min(reach, stretch->end()) - at;
                gst_buffer_append_memory(
                    buffer, gst_memory_share(stretch->memory, gssize(at - stretch->offset), gssize(count)));
                stretch->hand(at, at + count);
                at += count;
            }
            // A demuxer reading on in order finds its next bytes read while it works through these.
            const Stretch *front = shared->holding(reach - 1);
            if (shared->regular && front && front->asked >= kMostAhead && !shared->requested && !shared->reading
                && front->end() < std::min(shared->size, shared->endSeen) && !shared->holding(front->end())
                && !shared->handedOn(front->end())) {
                shared->error = 0;
                planRead(*shared, front->end(), front->end() + 1);
            }
            shared->letGoOfHandedOut();
            GST_BUFFER_OFFSET(buffer) = offset;
            GST_BUFFER_OFFSET_END(buffer) = reach;
            *out = buffer;
            return GST_FLOW_OK;
        }
        if (fileEnds || (!shared->regular && shared->pipeEnded && reach == shared->pipeOffset))
            return GST_FLOW_EOS;
        // One read at a time: one left behind by a flush is waited for, and its bytes may be what this one needs.
        if (!shared->requested && !shared->reading) {
            shared->error = 0;
            planRead(*shared, reach, end);
            asked = true;
        }
        shared->changed.wait(lock);
    }
}

enum { PropertyBytesRead = 1 };

void talvex_file_src_get_property(GObject *object, guint id, GValue *value, GParamSpec *spec)
{
    if (id == PropertyBytesRead)
        g_value_set_uint64(value, TALVEX_FILE_SRC(object)->bytesRead->get()->load());
    else
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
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
    G_OBJECT_CLASS(klass)->get_property = talvex_file_src_get_property;
    g_object_class_install_property(G_OBJECT_CLASS(klass), PropertyBytesRead,
        g_param_spec_uint64("bytes-read", "Bytes read", "Bytes this source has read from its files", 0, G_MAXUINT64, 0,
            GParamFlags(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));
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
    base->create = talvex_file_src_create;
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
