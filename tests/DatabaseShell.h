#pragma once

// Another program connected to a project database: the database library's own command-line shell, in a process of
// its own with a connection of its own, as a user's database viewer or script would be.

#include <optional>
#include <string>

#include <QProcess>
#include <QString>

namespace Talvex::Test
{

class DatabaseShell
{
public:
    /// Why the shell cannot be run here, or nullopt when it can.
    static std::optional<std::string> unavailable();

    /// Starts the shell on `database`, waiting up to ten seconds for a lock another connection holds. With
    /// `scriptFile`, the shell runs the commands in that file on its own, one after the other, and ends; without, it
    /// waits for commands given with `run`.
    explicit DatabaseShell(const QString &database, const QString &scriptFile = QString());
    /// Ends the shell: its input is closed, so it ends once it has run what it was given.
    ~DatabaseShell();
    DatabaseShell(const DatabaseShell &) = delete;
    DatabaseShell &operator=(const DatabaseShell &) = delete;

    /// Runs the commands and returns what they printed, once they are done (an empty text when the shell ended
    /// before).
    QString run(const QString &commands);
    /// Whether a shell given a script has run it all and ended.
    bool finished();
    /// Whether a shell given a script has printed more since the last call, waiting up to `milliseconds` for it; what
    /// it printed is not kept.
    bool printedMore(int milliseconds = 0);
    /// Waits for the shell to end (up to `seconds`); its exit code, or -1.
    int wait(int seconds = 120);
    /// What the shell printed on its error output so far.
    QString errors();

private:
    QProcess m_process;
    QByteArray m_output;
};

} // namespace Talvex::Test
