#pragma once

#include <optional>
#include <type_traits>

#include <QFuture>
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

} // namespace Talvex::Background
