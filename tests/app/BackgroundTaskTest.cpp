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
        while (seen.chained == 0 && waited.elapsed() < 30000) {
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
TEST(DeliverTest, ResultsEndingAroundTheHandOverArriveOnceOnTheContextsThread)
{
    QThreadPool pool;
    pool.setMaxThreadCount(3);
    std::mt19937 random(20261216);
    constexpr int kRounds = 4000;
    struct Round {
        int applied = 0;
        bool contextGone = false;
        QFuture<void> delivered;
    };
    std::vector<Round> rounds(kRounds);
    std::vector<std::unique_ptr<QObject>> contexts;
    std::vector<int> contextOf(kRounds, 0);
    int inCall = 0;
    int inTheCall = 0;
    int offThread = 0;
    int wrongValue = 0;
    contexts.push_back(std::make_unique<QObject>());
    for (int i = 0; i < kRounds; ++i) {
        const auto workMicros = std::chrono::microseconds(random() % 300);
        auto work = Background::run(pool, [workMicros, i] {
            std::this_thread::sleep_for(workMicros);
            return i;
        });
        if (const auto callerMicros = std::chrono::microseconds(random() % 300); callerMicros.count() > 100)
            std::this_thread::sleep_for(callerMicros);
        // Now and then the context goes, with results still on their way to it.
        if (random() % 64 == 0) {
            for (int j = 0; j < i; ++j)
                if (contextOf[j] == int(contexts.size()) - 1 && rounds[j].applied == 0)
                    rounds[j].contextGone = true;
            contexts.back().reset();
            contexts.push_back(std::make_unique<QObject>());
        }
        contextOf[i] = int(contexts.size()) - 1;
        ++inCall;
        rounds[i].delivered
            = Background::deliver(contexts.back().get(), work, [&, i](const Background::Outcome<int> &outcome) {
                  inTheCall += inCall;
                  if (QThread::currentThread() != QCoreApplication::instance()->thread())
                      ++offThread;
                  if (!outcome.value || *outcome.value != i)
                      ++wrongValue;
                  ++rounds[i].applied;
              });
        --inCall;
        if (random() % 8 == 0)
            QCoreApplication::processEvents();
    }
    const auto settled = [&] {
        return std::all_of(rounds.begin(), rounds.end(),
            [](const Round &round) { return round.delivered.isFinished() || round.delivered.isCanceled(); });
    };
    QElapsedTimer waited;
    waited.start();
    while (!settled() && waited.elapsed() < 120000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    pool.waitForDone();
    QCoreApplication::processEvents();

    EXPECT_EQ(inTheCall, 0);
    EXPECT_EQ(offThread, 0);
    EXPECT_EQ(wrongValue, 0);
    int arrived = 0;
    for (int i = 0; i < kRounds; ++i) {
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
    EXPECT_GT(arrived, kRounds / 2);
}

} // namespace
} // namespace Talvex
