#pragma once

// What the tests of the video surface share: clips they make, and a machine kept busy.

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include <QString>

#include <sched.h>

#include "MediaFixtures.h"
#include "UiModelFixture.h"

namespace Talvex::Test
{

/// A model on a folder of the test's own, with clips made in it.
class VideoSurfaceTest : public UiModelTest
{
protected:
    /// A clip of `seconds` at two frames a second (with a sound track when asked), as an asset whose "duration" is
    /// `duration` if given, else the length.
    Asset clip(const QString &name, double seconds, std::optional<QString> duration = {}, bool sound = false)
    {
        Fixtures::Movie movie;
        movie.frames = int(seconds * 2);
        movie.sound = sound;
        const QString file = path(name);
        EXPECT_TRUE(Fixtures::writeMovie(file, movie));
        Asset made = asset(file, MediaKind::Video);
        made.metadata.insert(QStringLiteral("duration"), duration.value_or(QString::number(seconds, 'f', 3)));
        return made;
    }
};

/// The processors this process may run on (its affinity, as `taskset` sets it), at least one.
inline int usableProcessors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return std::max(1, int(std::thread::hardware_concurrency()));
    return std::max(1, CPU_COUNT(&set));
}

/// Threads that keep every processor this process may use busy for as long as they live, as other programs would.
class BusyMachine
{
public:
    BusyMachine()
    {
        const int count = std::max(2, usableProcessors());
        for (int i = 0; i < count; ++i)
            m_threads.emplace_back([this] {
                unsigned long long spins = 0;
                while (!m_stop.load(std::memory_order_relaxed))
                    ++spins;
                m_spins += spins;
            });
    }
    ~BusyMachine()
    {
        m_stop = true;
        for (std::thread &thread : m_threads)
            thread.join();
    }
    BusyMachine(const BusyMachine &) = delete;
    BusyMachine &operator=(const BusyMachine &) = delete;

private:
    std::atomic<bool> m_stop = false;
    std::atomic<unsigned long long> m_spins = 0;
    std::vector<std::thread> m_threads;
};

} // namespace Talvex::Test
