#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "Models.h"

/// Failing comparisons of texts print the text itself, not its UTF-16 units.
inline void PrintTo(const QString &value, std::ostream *out) { *out << '"' << value.toStdString() << '"'; }

namespace Talvex::Test
{

/// Points HOME and the XDG folders into `home` and creates them: data, config, cache and the runtime folder
/// (which only its owner may enter, or Qt falls back to a shared one under /tmp that stays behind), so that no
/// test reads or leaves anything outside. Each test program's main calls it before Qt starts. False when a
/// folder cannot be made.
bool useTemporaryHome(const QString &home);

/// A test around a fresh temporary folder that vanishes afterwards with everything in it.
class TempDirTest : public ::testing::Test
{
protected:
    ~TempDirTest() override;

    QString path(const QString &relative) const { return m_dir.filePath(relative); }
    QString root() const { return m_dir.path(); }
    /// Writes `bytes` to `relative`, creating folders; returns the absolute path.
    QString writeFile(const QString &relative, const QByteArray &bytes) const;

private:
    QTemporaryDir m_dir;
};

/// Runs `body` in a child process that has dropped to the unprivileged user 65534 (root passes every
/// permission check, so refusals must be tested this way). Returns the child's exit code, or -1 when it
/// did not exit normally or could not switch users (which also fails the test: a test that switches users
/// starts with TALVEX_SKIP_WITHOUT_USER_SWITCH).
int runUnprivileged(const std::function<int()> &body);

/// Why this process cannot run a check as another user, or nullopt when it can. Only root can switch to the
/// user 65534; a normal user cannot, and that user itself would own every file the test makes, so the
/// refusals under test would never happen.
std::optional<std::string> userSwitchUnavailable();

/// Why this process cannot mount a file system of its own, or nullopt when it can (see runWithPrivateMount).
std::optional<std::string> privateMountUnavailable();

/// Runs `body` in a child process with a private mount namespace in which a fresh, empty tmpfs is mounted on
/// the existing folder `mountPoint`; the mount vanishes with the child and nobody else ever sees it. Returns
/// the child's exit code, or -1 when it did not exit normally or could not mount (which also fails the test:
/// such a test starts with TALVEX_SKIP_WITHOUT_PRIVATE_MOUNT).
int runWithPrivateMount(const QString &mountPoint, const std::function<int()> &body);

/// Sets or clears the immutable flag of a file or folder (root, on a file system that has it); false, with errno set,
/// when it cannot.
bool setImmutable(const QString &path, bool on);

/// Closes the folder to new files while what is in it can still be written: the immutable flag as root, whom no
/// permission stops, the mode 0555 otherwise. Returns what opens it again, or null, with errno set, when it cannot be
/// closed.
std::function<void()> closeToNewFiles(const QString &folder);

/// Writes into `file` (created) until the file system that holds it has no room left; false when the file cannot be
/// made.
bool fillFileSystem(const QString &file);

/// Removes a folder and everything in it, whatever its names (bytes that are not UTF-8 included) and
/// permissions (folders this user may not read or enter are opened up first). Returns false when something
/// stays.
bool removeTree(const QByteArray &path);

/// The shared sample files (camera/, faces/, photos/) that the build was told of, by default the corpus beside
/// the source tree; an empty text when that folder is absent, and the test then skips.
QString corpusDirectory();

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

/// Skips the current test, saying why, when this process cannot run a check as another user. Goes first in
/// the test body or in the fixture's SetUp, before anything is made.
#define TALVEX_SKIP_WITHOUT_USER_SWITCH()                                                                              \
    if (const std::optional<std::string> talvexSkipReason = ::Talvex::Test::userSwitchUnavailable())                   \
    GTEST_SKIP() << *talvexSkipReason

/// Skips the current test, saying why, when this process cannot mount a file system of its own.
#define TALVEX_SKIP_WITHOUT_PRIVATE_MOUNT()                                                                            \
    if (const std::optional<std::string> talvexSkipReason = ::Talvex::Test::privateMountUnavailable())                 \
    GTEST_SKIP() << *talvexSkipReason
