#include "BackgroundTask.h"

#include <algorithm>

#include <QElapsedTimer>

namespace Talvex::Background::LongTurns
{

namespace
{

constexpr qint64 kFrameMilliseconds = 16;

QElapsedTimer &lastEnded()
{
    static QElapsedTimer timer;
    return timer;
}

// Set when a long turn ends, until the event loop's next pass: the timers that were due with it then run first.
bool &endedThisPass()
{
    static bool value = false;
    return value;
}

} // namespace

int wait()
{
    const QElapsedTimer &last = lastEnded();
    const int frame = last.isValid() ? int(std::max<qint64>(0, kFrameMilliseconds - last.elapsed())) : 0;
    return endedThisPass() ? std::max(frame, 1) : frame;
}

void noteEnded()
{
    lastEnded().start();
    if (!endedThisPass()) {
        endedThisPass() = true;
        QTimer::singleShot(0, [] { endedThisPass() = false; });
    }
}

} // namespace Talvex::Background::LongTurns
