// Handing freed memory back to the system, on a thread of its own.
#include "foundation/FreedMemory.h"

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

#include <malloc.h>

namespace Talvex::FreedMemory
{
namespace
{

// A trim of all arenas takes some 10 ms and, on a busy machine, a few hundred: never on the caller's thread.
struct State {
    std::mutex mutex;
    bool running = false;
    bool again = false;
    std::atomic<bool> disabled = false;
    std::atomic<int> passes = 0;
};

// Never destroyed: a run may still be under way while the process ends and its static objects go.
State &state()
{
    static State *const instance = new State;
    return *instance;
}

void run(State &s)
{
    for (;;) {
        ::malloc_trim(0);
        s.passes.fetch_add(1, std::memory_order_release);
        const std::lock_guard lock(s.mutex);
        if (!s.again) {
            s.running = false;
            return;
        }
        s.again = false;
    }
}

} // namespace

void giveBack()
{
    State &s = state();
    if (s.disabled.load(std::memory_order_relaxed))
        return;
    {
        const std::lock_guard lock(s.mutex);
        if (s.running) {
            // The run under way may have passed the memory freed just now: one more after it serves every such ask.
            s.again = true;
            return;
        }
        s.running = true;
    }
    try {
        std::thread([&s] { run(s); }).detach();
    } catch (const std::system_error &) {
        // No thread to be had (the process is at its limit): the memory stays with the allocator this time.
        const std::lock_guard lock(s.mutex);
        s.running = false;
        s.again = false;
    }
}

int passes() { return state().passes.load(std::memory_order_acquire); }

bool busy()
{
    State &s = state();
    const std::lock_guard lock(s.mutex);
    return s.running;
}

void Internal::disable() { state().disabled = true; }

} // namespace Talvex::FreedMemory
