#include "BackgroundTask.h"

#include <algorithm>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QElapsedTimer>

namespace Talvex::Background
{

namespace
{

quint64 g_passes = 0;

// The main thread's dispatcher says it is awake, or about to wait, once a pass, before it hands out what is due.
void countPasses()
{
    static QAbstractEventDispatcher *watched = nullptr;
    const QCoreApplication *application = QCoreApplication::instance();
    QAbstractEventDispatcher *dispatcher
        = application ? QAbstractEventDispatcher::instance(application->thread()) : nullptr;
    if (!dispatcher || dispatcher == watched)
        return;
    watched = dispatcher;
    QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, dispatcher, [] { ++g_passes; });
    QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, dispatcher, [] { ++g_passes; });
    QObject::connect(dispatcher, &QObject::destroyed, [] { watched = nullptr; });
}

} // namespace

quint64 currentPass()
{
    countPasses();
    return g_passes;
}

namespace LongTurns
{

namespace
{

constexpr qint64 kFrameMilliseconds = 16;

QElapsedTimer &lastEnded()
{
    static QElapsedTimer timer;
    return timer;
}

// The pass in which the last long turn ended: the timers that were due with it run in that pass too.
std::optional<quint64> &endedInPass()
{
    static std::optional<quint64> pass;
    return pass;
}

} // namespace

int wait()
{
    const QElapsedTimer &last = lastEnded();
    const int frame = last.isValid() ? int(std::max<qint64>(0, kFrameMilliseconds - last.elapsed())) : 0;
    return endedInPass() == currentPass() ? std::max(frame, 1) : frame;
}

void noteEnded()
{
    lastEnded().start();
    endedInPass() = currentPass();
}

} // namespace LongTurns

} // namespace Talvex::Background
