#pragma once

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

// The pauses of the machine itself: a separate small process that does nothing but sleep 1 ms at a time notes every
// wake-up that came late by more than a few milliseconds. When the main thread of the measured process misses its
// own 1 ms timer at the same moment, the whole machine stood still (a virtual machine's host took its processors
// away, or the kernel held them), not the application.
//
// The watcher is this same program started again with `kArgument` (a fork would share the measured process's
// memory copy-on-write and slow down every page it writes); its `main` first calls `runIfAsked`.
class MachinePauseWatch
{
public:
    static constexpr const char *kArgument = "--watch-machine-pauses";

    // A pause: when it began and how long it lasted, on the steady clock.
    struct Pause {
        std::chrono::steady_clock::time_point at;
        double lengthMs;
    };

    MachinePauseWatch() = default;
    MachinePauseWatch(const MachinePauseWatch &) = delete;
    MachinePauseWatch &operator=(const MachinePauseWatch &) = delete;
    ~MachinePauseWatch() { stop(); }

    // In the watcher process: watches until killed, writing one line per pause. Returns in any other process.
    static void runIfAsked(int argc, char **argv)
    {
        if (argc < 2 || std::strcmp(argv[1], kArgument) != 0)
            return;
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const timespec millisecond { 0, 1'000'000 };
        long long last = nowNs();
        std::printf("ready\n");
        std::fflush(stdout);
        for (;;) {
            nanosleep(&millisecond, nullptr);
            const long long now = nowNs();
            if (now - last > kLateNs + 1'000'000) {
                std::printf("%lld %lld\n", last, now - last);
                std::fflush(stdout);
            }
            last = now;
        }
    }

    void start()
    {
        stop();
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        char program[] = "/proc/self/exe";
        char argument[64];
        std::snprintf(argument, sizeof argument, "%s", kArgument);
        char *arguments[] = { program, argument, nullptr };
        pid_t child = -1;
        const int spawned = posix_spawn(&child, program, &actions, nullptr, arguments, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (spawned != 0) {
            close(fds[0]);
            return;
        }
        m_child = child;
        m_output = fds[0];
        // The watcher sleeps from its first line on.
        const std::string first = readLine();
        if (first != "ready")
            stop();
    }

    // Ends the watcher and gives its pauses, in order.
    std::vector<Pause> stop()
    {
        std::vector<Pause> pauses;
        if (m_child > 0) {
            kill(m_child, SIGKILL);
            waitpid(m_child, nullptr, 0);
            m_child = -1;
        }
        if (m_output >= 0) {
            for (std::string line = readLine(); !line.empty(); line = readLine()) {
                long long atNs = 0;
                long long lengthNs = 0;
                if (std::sscanf(line.c_str(), "%lld %lld", &atNs, &lengthNs) == 2)
                    pauses.push_back({ std::chrono::steady_clock::time_point(std::chrono::nanoseconds(atNs)),
                        double(lengthNs) / 1e6 });
            }
            close(m_output);
            m_output = -1;
        }
        return pauses;
    }

    // How much of the interval from `at` lasting `lengthMs` the machine spent in its pauses.
    static double overlapMs(const std::vector<Pause> &pauses, std::chrono::steady_clock::time_point at, double lengthMs)
    {
        using Ms = std::chrono::duration<double, std::milli>;
        const auto span
            = [](double ms) { return std::chrono::duration_cast<std::chrono::steady_clock::duration>(Ms(ms)); };
        const auto end = at + span(lengthMs);
        double overlap = 0;
        for (const Pause &pause : pauses) {
            const auto from = std::max(at, pause.at);
            const auto to = std::min(end, pause.at + span(pause.lengthMs));
            if (to > from)
                overlap += Ms(to - from).count();
        }
        return overlap;
    }

private:
    static constexpr long long kLateNs = 5'000'000;

    // The steady clock's own time base (CLOCK_MONOTONIC), so that both processes' times compare.
    static long long nowNs()
    {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    // One line of the watcher's output without its end; empty at the end of it.
    std::string readLine()
    {
        std::string line;
        char c = 0;
        while (read(m_output, &c, 1) == 1) {
            if (c == '\n')
                return line;
            line += c;
        }
        return line;
    }

    pid_t m_child = -1;
    int m_output = -1;
};
