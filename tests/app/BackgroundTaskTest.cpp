// The main thread's long turns on a large project: each on a pass of the event loop of its own.
#include "BackgroundTask.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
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

} // namespace
} // namespace Talvex
