#pragma once

// How the media player reads a local video file: through a source of our own whose reads can be abandoned.

#include <memory>
#include <optional>

class QString;

namespace Talvex::VideoFileSource
{

/// Makes the media player of this process read "file:" addresses through this source rather than GStreamer's own
/// file source. Its reads run on a thread of their own: a read that does not return (a network share gone silent)
/// holds that thread only, and stopping the player gives up waiting for it at once; the thread ends, and closes the
/// file, when the read returns. Idempotent; false when GStreamer cannot be initialised (the player then reads as
/// GStreamer does by itself).
bool install();

/// Reads asked of the sources of this process that have not returned yet (a stopped player's included), from the
/// moment they are asked, and whole reads (`WholeRead`) not yet answered: once none is left, nothing here reads any
/// more until asked again.
int readsInFlight();

/// Reads a file from its first byte to its last on a thread of its own, to learn whether every byte of it can be
/// read now: a player whose stream failed says nothing of that, since a machine too busy to hand the player's
/// frames over in time fails a stream as well. Counted among the reads in flight from the making on until the
/// answer is in. A read that does not return (a share gone silent) holds that thread only; going, this stops the
/// read at its next block and drops the answer.
class WholeRead
{
public:
    explicit WholeRead(const QString &path);
    ~WholeRead();
    WholeRead(const WholeRead &) = delete;
    WholeRead &operator=(const WholeRead &) = delete;

    /// Nullopt while the read goes on; then true when every byte of the regular file was read, as long as it was
    /// when opened, and false when it could not be opened, a read failed, it ended elsewhere or no thread could be
    /// had for it.
    std::optional<bool> whole() const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

/// While it lives, every file source made on this thread waits with its first read until it goes. A player that
/// is given a file sets its pipeline going and then seeks it while still inside that call; were its demuxer to find
/// the streams meanwhile, the player's own handler of a new stream would wait for a lock that the seek holds, and
/// the seek for the handler: both for ever. Held across the call, the first bytes come only once the seek is done.
class ReadHold
{
public:
    ReadHold();
    ~ReadHold();
    ReadHold(const ReadHold &) = delete;
    ReadHold &operator=(const ReadHold &) = delete;

    struct Gate;

private:
    std::shared_ptr<Gate> m_gate;
};

} // namespace Talvex::VideoFileSource
