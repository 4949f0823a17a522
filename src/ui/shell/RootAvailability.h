// The background test of whether a project's root folders are there, for the sidebar's folder rows.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <QPointer>
#include <QString>

class QObject;

namespace Talvex
{

/// Tests in the background whether the root folders of a project are there, so that a network volume that
/// stopped answering never holds up the window. Each root keeps its last answer; a root whose test has not
/// answered within the patience (`kPatience` unless set) counts as missing until it does.
class RootAvailability
{
public:
    using Probe = std::function<bool(const QString &path)>;
    static constexpr std::chrono::milliseconds kPatience { 1000 };

    /// `changed` runs on the main thread whenever a row should be drawn again.
    RootAvailability(QObject *context, std::function<void()> changed);
    ~RootAvailability();

    /// Replaces the test (the file system's by default); it runs on a worker thread.
    void setProbe(Probe probe) { m_probe = std::move(probe); }
    /// Replaces the patience, for the tests started from now on.
    void setPatience(std::chrono::milliseconds patience) { m_patience = patience; }
    /// Whether to show the root as present, starting a test unless one is running.
    bool available(const QString &root);

private:
    struct State {
        std::optional<bool> answer;
        bool running = false;
        qint64 startedMs = 0;
        std::chrono::milliseconds patience { 0 };
        bool overdue = false;
    };
    void startTest(const QString &root, State &state);

    QPointer<QObject> m_context;
    std::function<void()> m_changed;
    Probe m_probe;
    std::chrono::milliseconds m_patience = kPatience;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    std::map<QString, State> m_states;
};

} // namespace Talvex
