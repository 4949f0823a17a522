/*
 * Runs the sqlite3 command-line shell as a child process on one database and exchanges text with
 * it. Given a script file, the shell reads that file as its input and runs on its own, and
 * `finished`, `printedMore` and `wait` watch it. Without a script, `run` writes commands to the
 * shell's input, followed by a `.print` of a marker. It then reads standard output into `m_output`
 * until the marker appears. The destructor closes the input so the shell can end by itself, and
 * kills it only if it does not.
 */
#include "DatabaseShell.h"

#include <QFileInfo>

namespace Talvex::Test
{

namespace
{

const QString kShell = QStringLiteral("/usr/bin/sqlite3");
// Printed after each batch of commands: the batch is done once it shows.
const QByteArray kDone = "--talvex-shell-done--";

} // namespace

std::optional<std::string> DatabaseShell::unavailable()
{
    if (QFileInfo(kShell).isExecutable())
        return std::nullopt;
    return "the database shell /usr/bin/sqlite3 (Debian package sqlite3) is not installed";
}

DatabaseShell::DatabaseShell(const QString &database, const QString &scriptFile)
{
    m_process.setProgram(kShell);
    // The database's path is one argument of its own; commands come only through the input.
    m_process.setArguments({ QStringLiteral("-batch"), QStringLiteral("-cmd"), QStringLiteral(".timeout 10000"),
        QFileInfo(database).absoluteFilePath() });
    if (!scriptFile.isEmpty())
        m_process.setStandardInputFile(scriptFile);
    m_process.start();
    // A failed start is not reported here; it shows later as the NotRunning state, which makes
    // `run` return an empty text.
    m_process.waitForStarted(30000);
}

DatabaseShell::~DatabaseShell()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    // End of input lets the shell finish every queued command and exit; it is killed only after
    // two minutes without ending.
    m_process.closeWriteChannel();
    if (!m_process.waitForFinished(120000)) {
        m_process.kill();
        m_process.waitForFinished(30000);
    }
}

QString DatabaseShell::run(const QString &commands)
{
    m_output.clear();
    // The marker is printed only after all earlier commands have run. For example, "select 1;"
    // writes "select 1;\n.print <marker>\n", and the output "1\n<marker>\n" yields "1".
    m_process.write(commands.toUtf8() + "\n.print " + kDone + "\n");
    if (!m_process.waitForBytesWritten(120000))
        return {};
    // Output can arrive in several pieces, so it is gathered until the marker shows.
    while (!m_output.contains(kDone)) {
        if (m_process.state() == QProcess::NotRunning || !m_process.waitForReadyRead(120000))
            return {};
        m_output += m_process.readAllStandardOutput();
    }
    return QString::fromUtf8(m_output.left(m_output.indexOf(kDone))).trimmed();
}

// With no event loop, `waitForFinished(0)` lets QProcess notice an exit it has not yet processed.
bool DatabaseShell::finished() { return m_process.state() == QProcess::NotRunning || m_process.waitForFinished(0); }

bool DatabaseShell::printedMore(int milliseconds)
{
    if (m_process.bytesAvailable() == 0 && m_process.state() != QProcess::NotRunning)
        m_process.waitForReadyRead(milliseconds);
    return !m_process.readAllStandardOutput().isEmpty();
}

int DatabaseShell::wait(int seconds)
{
    // A shell that already ended makes `waitForFinished` return false, so the state decides; a
    // crash gives -1.
    if (!m_process.waitForFinished(seconds * 1000) && m_process.state() != QProcess::NotRunning)
        return -1;
    return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
}

// Reading consumes the buffered error output, so each call returns only what arrived since the
// previous one.
QString DatabaseShell::errors() { return QString::fromUtf8(m_process.readAllStandardError()); }

} // namespace Talvex::Test
