#pragma once

// How the media player reads a local video file: through a source of our own whose reads can be abandoned.

#include <memory>

namespace Talvex::VideoFileSource
{

/// Makes the media player of this process read "file:" addresses through this source rather than GStreamer's own
/// file source. Its reads run on a thread of their own: a read that does not return (a network share gone silent)
/// holds that thread only, and stopping the player gives up waiting for it at once; the thread ends, and closes the
/// file, when the read returns. Idempotent; false when GStreamer cannot be initialised (the player then reads as
/// GStreamer does by itself).
bool install();

/// Reads asked of the sources of this process that have not returned yet (a stopped player's included), from the
/// moment they are asked: once none is left, no source reads any more until asked again.
int readsInFlight();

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
