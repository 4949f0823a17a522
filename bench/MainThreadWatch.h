#pragma once

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>
#include <vector>

#include <QObject>
#include <QTimer>

// A 1 ms precise timer on the main thread; the longest gap between two of its firings (or between the last one
// and the end) is the longest time the main thread was kept from its event loop.
class MainThreadWatch
{
public:
    // A gap the watch kept: when it began, in milliseconds after `start`, and how long it was.
    struct Gap {
        double atMs;
        double lengthMs;
    };

    MainThreadWatch()
    {
        m_ticker.setTimerType(Qt::PreciseTimer);
        m_ticker.setInterval(1);
        QObject::connect(&m_ticker, &QTimer::timeout, [this] { note(); });
    }
    // Starts timing; every gap longer than `keepAboveMs` is also kept, in order.
    void start(double keepAboveMs = std::numeric_limits<double>::infinity())
    {
        m_longestMs = 0;
        m_keepAboveMs = keepAboveMs;
        m_gaps.clear();
        m_start = m_last = std::chrono::steady_clock::now();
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

    const std::vector<Gap> &gaps() const { return m_gaps; }
    // When timing started: a gap's `atMs` counts from here.
    std::chrono::steady_clock::time_point startedAt() const { return m_start; }

private:
    void note()
    {
        const auto now = std::chrono::steady_clock::now();
        const double gap = std::chrono::duration<double, std::milli>(now - m_last).count();
        if (gap > m_keepAboveMs)
            m_gaps.push_back({ std::chrono::duration<double, std::milli>(m_last - m_start).count(), gap });
        m_longestMs = std::max(m_longestMs, gap);
        m_last = now;
    }

    QTimer m_ticker;
    std::chrono::steady_clock::time_point m_start;
    std::chrono::steady_clock::time_point m_last;
    double m_longestMs = 0;
    double m_keepAboveMs = std::numeric_limits<double>::infinity();
    std::vector<Gap> m_gaps;
};
