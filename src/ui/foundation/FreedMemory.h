#pragma once

// Memory the allocator holds after it was freed, handed back to the system.

namespace Talvex::FreedMemory
{

/// Asks the allocator to return the free memory it keeps to the system: at the top of its heaps and in whole free
/// pages inside them, in every arena (each thread that allocates may have an arena of its own, and a media player's
/// decoder threads leave theirs full of freed buffers). The work runs on a thread of its own, so the caller never
/// waits for it; requests made while it runs are served together by one more run after it. Safe to call from any
/// thread, and at any moment of the process's life, its end included.
void giveBack();

/// How many runs have finished since the process started.
int passes();

/// Whether a run is under way or asked for.
bool busy();

namespace Internal
{
/// From now on `giveBack` does nothing, as if the allocator kept what it holds: the baseline a measurement of this
/// process's memory compares with.
void disable();
} // namespace Internal

} // namespace Talvex::FreedMemory
