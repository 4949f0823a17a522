#pragma once

#include <optional>
#include <type_traits>

#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QThreadPool>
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

/// Hands the outcome to `handle` on `context`'s thread through its event loop, also when the work has already
/// finished (never inside this call), and not at all once `context` is gone.
template <typename T, typename Handle> void deliver(const QFuture<Outcome<T>> &future, QObject *context, Handle handle)
{
    QFuture<Outcome<T>>(future).then(
        [context = QPointer<QObject>(context), handle = std::move(handle)](Outcome<T> outcome) mutable {
            if (!context)
                return;
            QMetaObject::invokeMethod(
                context.data(),
                [handle = std::move(handle), outcome = std::move(outcome)]() mutable { handle(std::move(outcome)); },
                Qt::QueuedConnection);
        });
}

} // namespace Talvex::Background
