#pragma once

#include <functional>

#include <QCoreApplication>
#include <QElapsedTimer>

namespace Talvex::Test
{

/// Runs the main thread's events until `done` holds or `milliseconds` have passed; returns `done()`.
inline bool waitUntil(const std::function<bool()> &done, int milliseconds = 30000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < milliseconds)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QCoreApplication::processEvents();
    return done();
}

} // namespace Talvex::Test
