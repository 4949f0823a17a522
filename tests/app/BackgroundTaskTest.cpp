// Results of background work handed to the main thread, and the main thread's long turns on a large project.
#include "BackgroundTask.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <gtest/gtest.h>

#include "TestSupport.h"

namespace Talvex
{
namespace
{

// A turn set from a posted call (as the result of background work arrives) never runs in that call's pass, even
// when the pass goes on for longer than a frame after it and another timer is due with it: timers due by the time a
// pass comes to them all run in it, before any input or painting.
TEST(LongTurnTest, ATurnSetDuringAPassRunsOnALaterPassEvenWhenTheTimersRunInIt)
{
    QObject context;
    // Always due, so every pass comes to its timers.
    QTimer busy;
    busy.start(0);

    int turn = 0;
    struct Seen {
        int posted = 0;
        int later = 0;
        int chained = 0;
    };
    for (const int lingerMs : { 0, 5, 20, 40 }) {
        SCOPED_TRACE("the posted pass goes on for " + std::to_string(lingerMs) + " ms");
        Seen seen;
        QMetaObject::invokeMethod(
            &context,
            [&] {
                seen.posted = turn;
                // The posted call is itself a long turn, and sets the next one; then more work follows in its pass.
                Background::LongTurns::noteEnded();
                Background::nextLongTurn(&context, [&] {
                    seen.later = turn;
                    Background::nextLongTurn(&context, [&] { seen.chained = turn; });
                    QThread::msleep(static_cast<unsigned long>(lingerMs));
                });
                QThread::msleep(static_cast<unsigned long>(lingerMs));
            },
            Qt::QueuedConnection);
        QElapsedTimer waited;
        waited.start();
        while (seen.chained == 0 && waited.elapsed() < Talvex::Test::kEventWaitMs) {
            ++turn;
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        }
        ASSERT_GT(seen.posted, 0);
        ASSERT_GT(seen.later, 0);
        ASSERT_GT(seen.chained, 0);
        EXPECT_GT(seen.later, seen.posted);
        EXPECT_GT(seen.chained, seen.later);
    }
}

// Work ends at random times around the hand-over (well before it, while it is made, just after it) and contexts go
// at random times: each result reaches a context that is still there exactly once, on its thread and through its
// event loop, never inside the call; the result of a context that went never arrives and its future is cancelled.
// How many results reach their context before it goes depends on how the machine shares its time between the pool and
// this thread: rounds are added until enough have arrived, however many went with their context meanwhile.
TEST(DeliverTest, ResultsEndingAroundTheHandOverArriveOnceOnTheContextsThread)
{
    QThreadPool pool;
    pool.setMaxThreadCount(3);
    std::mt19937 random(20261216);
    constexpr int kRounds = 4000;
    constexpr int kArrivals = kRounds / 2;
    struct Round {
        int applied = 0;
        bool contextGone = false;
        QFuture<void> delivered;
    };
    std::vector<Round> rounds;
    std::vector<std::unique_ptr<QObject>> contexts;
    // The first round whose result goes to the current context.
    std::size_t firstOfContext = 0;
    int inCall = 0;
    int inTheCall = 0;
    int offThread = 0;
    int wrongValue = 0;
    int applied = 0;
    contexts.push_back(std::make_unique<QObject>());
    for (int i = 0; i < kRounds || applied < kArrivals; ++i) {
        rounds.emplace_back();
        const auto workMicros = std::chrono::microseconds(random() % 300);
        auto work = Background::run(pool, [workMicros, i] {
            std::this_thread::sleep_for(workMicros);
            return i;
        });
        if (const auto callerMicros = std::chrono::microseconds(random() % 300); callerMicros.count() > 100)
            std::this_thread::sleep_for(callerMicros);
        // Now and then the context goes, with results still on their way to it.
        if (random() % 64 == 0) {
            for (std::size_t j = firstOfContext; j < std::size_t(i); ++j)
                if (rounds[j].applied == 0)
                    rounds[j].contextGone = true;
            contexts.back().reset();
            contexts.push_back(std::make_unique<QObject>());
            firstOfContext = std::size_t(i);
        }
        ++inCall;
        rounds[i].delivered
            = Background::deliver(contexts.back().get(), work, [&, i](const Background::Outcome<int> &outcome) {
                  inTheCall += inCall;
                  if (QThread::currentThread() != QCoreApplication::instance()->thread())
                      ++offThread;
                  if (!outcome.value || *outcome.value != i)
                      ++wrongValue;
                  ++rounds[i].applied;
                  ++applied;
              });
        --inCall;
        if (random() % 8 == 0)
            QCoreApplication::processEvents();
    }
    const auto settled = [&] {
        return std::all_of(rounds.begin(), rounds.end(),
            [](const Round &round) { return round.delivered.isFinished() || round.delivered.isCanceled(); });
    };
    // Every result is on its way or dropped: each ends as its future does.
    QElapsedTimer waited;
    waited.start();
    while (!settled() && waited.elapsed() < Talvex::Test::kEventWaitMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    pool.waitForDone();
    QCoreApplication::processEvents();

    EXPECT_EQ(inTheCall, 0);
    EXPECT_EQ(offThread, 0);
    EXPECT_EQ(wrongValue, 0);
    int arrived = 0;
    for (int i = 0; i < int(rounds.size()); ++i) {
        SCOPED_TRACE("round " + std::to_string(i));
        const Round &round = rounds[i];
        if (round.contextGone) {
            EXPECT_EQ(round.applied, 0);
            EXPECT_TRUE(round.delivered.isCanceled());
        } else {
            ASSERT_EQ(round.applied, 1);
            EXPECT_TRUE(round.delivered.isFinished());
            EXPECT_FALSE(round.delivered.isCanceled());
            ++arrived;
        }
    }
    EXPECT_EQ(arrived, applied);
    EXPECT_GE(arrived, kArrivals);
}

} // namespace
} // namespace Talvex
