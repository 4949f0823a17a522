#pragma once

// A folder whose reads fail on demand, through a small file system of the test's own.

#include <memory>

#include <QString>

namespace Talvex::Test
{

/// The files of a folder, seen read-only through a FUSE file system mounted on another folder, whose reads fail
/// with an input/output error while told to, as those of a share that broke off do, or wait while told to, as those
/// of a slow share do. Every read reaches the file system (no page cache in between), so a failure shows at the
/// next read whatever was read before. Unmounted when it goes (a read still held is let go first): whoever read
/// through it must have closed its files by then. It is served by a process of its own (this program run anew, see
/// serveFailingFolder), which ends with the program. Nothing of it stays mounted when the program ends otherwise
/// (killed, crashed): it is mounted in the program's own mount namespace where it has one (see
/// enterMountNamespaceOfItsOwn), and otherwise asks to be unmounted when its process ends (fusermount3's
/// auto_unmount).
class FailingFolder
{
public:
    FailingFolder(const QString &source, const QString &mountPoint);
    ~FailingFolder();
    FailingFolder(const FailingFolder &) = delete;
    FailingFolder &operator=(const FailingFolder &) = delete;

    /// Empty once mounted; otherwise why this machine could not mount it (no /dev/fuse, no right to mount).
    QString whyNotMounted() const;
    void failReads(bool fail);
    /// While held, every read waits (opening a file and looking at it do not).
    void holdReads(bool hold);
    /// Reads refused so far.
    int failedReads() const;

    struct State;

private:
    std::unique_ptr<State> m_state;
};

/// Whether this program was run to serve a FailingFolder's file system; its main then returns serveFailingFolder()
/// before anything else.
bool isFailingFolderServer(int argc, char **argv);
/// Serves the file system a FailingFolder asked for until asked to end; the program's exit code.
int serveFailingFolder(int argc, char **argv);

} // namespace Talvex::Test
