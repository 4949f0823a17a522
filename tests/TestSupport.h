#pragma once

#include <functional>
#include <ostream>

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "Models.h"

/// Failing comparisons of texts print the text itself, not its UTF-16 units.
inline void PrintTo(const QString &value, std::ostream *out) { *out << '"' << value.toStdString() << '"'; }

namespace Talvex::Test
{

/// A test around a fresh temporary folder that vanishes afterwards.
class TempDirTest : public ::testing::Test
{
protected:
    QString path(const QString &relative) const { return m_dir.filePath(relative); }
    QString root() const { return m_dir.path(); }
    /// Writes `bytes` to `relative`, creating folders; returns the absolute path.
    QString writeFile(const QString &relative, const QByteArray &bytes) const;

private:
    QTemporaryDir m_dir;
};

/// Runs `body` in a child process that has dropped to the unprivileged user 65534 (root passes every
/// permission check, so refusals must be tested this way). Returns the child's exit code, or -1 when it
/// did not exit normally.
int runUnprivileged(const std::function<int()> &body);

/// What the call throws as a TalvexError's message; kNoError when it returns normally.
inline const QString kNoError = QStringLiteral("<no error>");
template <typename Call> QString errorOf(Call &&call)
{
    try {
        call();
    } catch (const TalvexError &error) {
        return error.message();
    }
    return kNoError;
}

/// The uid tests drop to.
inline constexpr unsigned kUnprivilegedUid = 65534;

} // namespace Talvex::Test
