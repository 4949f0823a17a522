#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <type_traits>

#include <QFuture>
#include <QFutureWatcher>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QPromise>
#include <QString>
#include <QThreadPool>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include "Models.h"

// Background work of the model: a copy of what the work needs runs on one of the model's pools, and every
// exception becomes a ready-to-show text, so nothing is thrown across threads.
namespace Talvex::Background
{

/// The value of finished work, or the text of what it threw.
template <typename T> struct Outcome {
    std::optional<T> value;
    std::optional<QString> error;
};

/// The text shown for a throw that carries no message of its own.
inline const QString kUnexpectedFailure = QStringLiteral("后台任务意外失败");

/// Runs `work` on `pool`. The future never holds an exception.
template <typename Work> auto run(QThreadPool &pool, Work work) -> QFuture<Outcome<std::invoke_result_t<Work &>>>
{
    using T = std::invoke_result_t<Work &>;
    return QtConcurrent::run(&pool, [work = std::move(work)]() mutable -> Outcome<T> {
        try {
            return Outcome<T> { work(), std::nullopt };
        } catch (const std::exception &failure) {
            return Outcome<T> { std::nullopt, TalvexError::describe(failure) };
        } catch (...) {
            return Outcome<T> { std::nullopt, kUnexpectedFailure };
        }
    });
}

// Hands the result of background work to `apply` on the thread of `context`, always through its event loop: a
// result handed over inside the call would reach the caller before it had a chance to change anything. A watcher
// owned by `context` takes the result, so nothing is handed to an object that is gone, and nothing runs on a thread
// of the pool. Called on the thread of `context`. The returned future finishes once `apply` has run, and is
// cancelled when it never will (the context went first, or the work was cancelled).
template <typename T, typename Apply> QFuture<void> deliver(QObject *context, QFuture<T> work, Apply apply)
{
    auto done = std::make_shared<QPromise<void>>();
    done->start();
    QFuture<void> finished = done->future();
    auto *watcher = new QFutureWatcher<T>(context);
    QObject::connect(watcher, &QFutureWatcherBase::finished, context,
        [watcher, done = std::move(done), apply = std::move(apply)]() mutable {
            watcher->deleteLater();
            QFuture<T> result = watcher->future();
            if (result.isCanceled())
                return;
            if constexpr (std::is_void_v<T>) {
                apply();
            } else {
                if (result.resultCount() == 0)
                    return;
                apply(result.takeResult());
            }
            done->finish();
        });
    watcher->setFuture(std::move(work));
    return finished;
}

/// The pass of the main thread's event loop running now. Each pass looks for what is due (the posted events, then
/// the timers that are due, then input) and handles it: two calls in one pass return the same number, a later pass
/// a greater one. A timer set during a pass runs in that same pass when it is due by the time the pass comes to the
/// timers, and does so whenever another timer is due with it; only the pass tells a later turn from one that
/// follows at once.
quint64 currentPass();

/// The turns of the main thread that take long on a large project: a view reading its list again, the model storing
/// a run's result, taking the store's answer to a save, forgetting the stored run and reporting it. Timers due
/// together all run in one pass of the event loop, with nothing in between, so two such turns due at the same moment
/// would hold the window as one; instead each waits a frame from the end of the one before, and never runs in the
/// pass of another.
namespace LongTurns
{

/// How long a long turn due now waits, in milliseconds: until a frame has passed since the last one ended, and at
/// least until the next pass when one ended in this pass; 0 when it may run now.
int wait();
/// Called when a long turn has ended.
void noteEnded();

} // namespace LongTurns

/// Runs `action` with `context` as a long turn: on a later pass of the event loop than the caller's, and never in the
/// pass of another long turn nor within a frame of its end.
template <typename Action> void nextLongTurn(QObject *context, Action action)
{
    auto *timer = new QTimer(context);
    timer->setSingleShot(true);
    const quint64 setInPass = currentPass();
    QObject::connect(timer, &QTimer::timeout, context, [timer, setInPass, action = std::move(action)]() mutable {
        // Another long turn may have run since this one was set, or just before it in this very pass; and the timer
        // may have come due in the very pass that set it.
        if (const int wait = std::max(LongTurns::wait(), currentPass() == setInPass ? 1 : 0); wait > 0) {
            timer->start(wait);
            return;
        }
        timer->deleteLater();
        action();
        LongTurns::noteEnded();
    });
    timer->start(LongTurns::wait());
}

} // namespace Talvex::Background
