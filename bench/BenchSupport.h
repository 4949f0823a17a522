#pragma once

// What several benchmarks share: a project of photos to open, and waiting on the event loop.
#include <functional>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStringList>
#include <QTimer>
#include <QUuid>

#include "Models.h"

namespace Talvex::Bench
{

/// A project named `name` holding one photo asset per path (fresh ids), the one at `current` selected.
inline Project photoProject(const QStringList &paths, const QString &name, int current = 0)
{
    Project project;
    project.name = name;
    for (const QString &path : paths) {
        Asset asset;
        asset.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        asset.path = path;
        asset.kind = MediaKind::Photo;
        project.assets.push_back(asset);
    }
    project.selectedID = project.assets.at(std::size_t(current)).id;
    return project;
}

/// Runs the event loop until `done` answers true; false when `milliseconds` pass first. The loop sleeps between
/// events (a timer wakes it every 2 ms to look again), so waiting takes no processor time from what is measured.
inline bool waitUntil(const std::function<bool()> &done, int milliseconds = 20000)
{
    QElapsedTimer timer;
    timer.start();
    QTimer wake;
    wake.setTimerType(Qt::PreciseTimer);
    wake.start(2);
    while (!done()) {
        if (timer.elapsed() > milliseconds)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

} // namespace Talvex::Bench
