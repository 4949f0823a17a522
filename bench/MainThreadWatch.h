#pragma once

#include <algorithm>
#include <chrono>
#include <utility>

#include <QObject>
#include <QTimer>

// A 1 ms precise timer on the main thread; the longest gap between two of its firings (or between the last one
// and the end) is the longest time the main thread was kept from its event loop.
class MainThreadWatch
{
public:
    MainThreadWatch()
    {
        m_ticker.setTimerType(Qt::PreciseTimer);
        m_ticker.setInterval(1);
        QObject::connect(&m_ticker, &QTimer::timeout, [this] { note(); });
    }
    void start()
    {
        m_longestMs = 0;
        m_last = std::chrono::steady_clock::now();
        m_ticker.start();
    }
    double stop()
    {
        note();
        m_ticker.stop();
        return m_longestMs;
    }
    // The longest gap until now; the timer goes on and the next lap starts now.
    double lap()
    {
        note();
        return std::exchange(m_longestMs, 0);
    }

private:
    void note()
    {
        const auto now = std::chrono::steady_clock::now();
        m_longestMs = std::max(m_longestMs, std::chrono::duration<double, std::milli>(now - m_last).count());
        m_last = now;
    }

    QTimer m_ticker;
    std::chrono::steady_clock::time_point m_last;
    double m_longestMs = 0;
};
