/*
 * Checks the file helpers that organizing depends on. Fingerprints describe a path without
 * following a final link. Whole-file SHA-256 hashing and copying while hashing are compared with a
 * digest from QCryptographicHash. Renames and exclusive writes refuse to replace, atomic writes
 * leave no temporary file, and only an atomic write's own leftovers are cleaned up. The last test
 * shows that an unprivileged user's atomic write into a read-only folder fails without leaving
 * anything behind.
 */
#include "FileSystem.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QThread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "MediaFixtures.h"
#include "Models.h"
#include "Naming.h"
#include "TestSupport.h"

using namespace Qt::Literals::StringLiterals;
using namespace Talvex;

namespace
{

class FileSystemTest : public Test::TempDirTest
{
protected:
    // Some of its tests act as the user 65534, who must reach the folder.
    FileSystemTest()
        : TempDirTest(Reach::UnprivilegedUser)
    {
    }
};

QString reference(const QByteArray &bytes)
{
    // Builds the expected digest with Qt, independently of the code under test, as lower-case hex.
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

using Talvex::Test::Fixtures::readAll;

} // namespace

TEST_F(FileSystemTest, FingerprintDescribesTheLinkNotItsTarget)
{
    const QString target = writeFile(u"target.jpg"_s, QByteArray(5000, 'x'));
    const QString link = path(u"link.jpg"_s);
    ASSERT_EQ(::symlink("target.jpg", link.toUtf8().constData()), 0);

    const FileFingerprint linkPrint = FileFingerprint::read(link);
    const FileFingerprint targetPrint = FileFingerprint::read(target);
    // The size of a link is the length of the text it holds, 10 bytes here, not the 5000 bytes of
    // its target.
    EXPECT_EQ(linkPrint.size, qint64(strlen("target.jpg")));
    EXPECT_NE(linkPrint.inode, targetPrint.inode);
    EXPECT_EQ(targetPrint.size, 5000);
}

TEST_F(FileSystemTest, FingerprintOfMissingPathNamesIt)
{
    const QString missing = path(u"gone/IMG.jpg"_s);
    try {
        FileFingerprint::read(missing);
        FAIL() << "no error";
    } catch (const TalvexError &error) {
        EXPECT_EQ(error.message(), u"文件离线或不可读："_s + missing);
    }
}

TEST_F(FileSystemTest, FingerprintChangesWhenTouchedNotWhenRenamed)
{
    const QString file = writeFile(u"a.jpg"_s, "same");
    const FileFingerprint before = FileFingerprint::read(file);

    const QString renamed = path(u"b.jpg"_s);
    ASSERT_EQ(::rename(file.toUtf8().constData(), renamed.toUtf8().constData()), 0);
    // A rename keeps the device, inode, size and times, so the fingerprint does not depend on the
    // path.
    EXPECT_EQ(FileFingerprint::read(renamed), before);

    // UTIME_OMIT leaves the access time alone; only the modification time moves 10 seconds
    // forward.
    struct timespec times[2] = { { 0, UTIME_OMIT }, { before.modifiedSeconds + 10, 0 } };
    ASSERT_EQ(::utimensat(AT_FDCWD, renamed.toUtf8().constData(), times, 0), 0);
    EXPECT_NE(FileFingerprint::read(renamed), before);
}

TEST_F(FileSystemTest, HashesWholeFilesAcrossBlockBoundaries)
{
    const qsizetype mebibyte = 1024 * 1024;
    const struct {
        const char *what;
        qsizetype size;
    } cases[] = { { "empty", 0 }, { "one byte", 1 }, { "exactly one block", mebibyte },
        { "one block and a byte", mebibyte + 1 }, { "several blocks", 3 * mebibyte + 17 } };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QByteArray bytes(c.size, Qt::Uninitialized);
        for (qsizetype i = 0; i < bytes.size(); ++i)
            bytes[i] = char((i * 131) ^ (i >> 9));
        const QString file = writeFile(u"hash.bin"_s, bytes);
        const QString digest = SafeDelivery::hash(file);
        EXPECT_EQ(digest, reference(bytes));
        EXPECT_EQ(digest.size(), 64);
        EXPECT_EQ(digest, digest.toLower());
    }
    // A zero-byte file must give the fixed digest given here.
    EXPECT_EQ(SafeDelivery::hash(writeFile(u"empty"_s, {})),
        u"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"_s);
}

TEST_F(FileSystemTest, CopyingWhileHashingWritesEveryByteAndHashesWhatItCopied)
{
    const qsizetype mebibyte = 1024 * 1024;
    for (const qsizetype size : { qsizetype(0), qsizetype(1), mebibyte, 2 * mebibyte + 5 }) {
        SCOPED_TRACE(size);
        QByteArray bytes(size, Qt::Uninitialized);
        for (qsizetype i = 0; i < bytes.size(); ++i)
            bytes[i] = char((i * 131) ^ (i >> 9));
        const QString source = writeFile(u"source.bin"_s, bytes);
        // Each size gets its own copy name, because the destination is opened with O_EXCL and must
        // not exist yet.
        const QString copy = path(u"copy-%1.bin"_s.arg(size));
        const FileSystem::Descriptor from(::open(source.toUtf8().constData(), O_RDONLY | O_CLOEXEC));
        const FileSystem::Descriptor to(
            ::open(copy.toUtf8().constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        ASSERT_TRUE(from.valid() && to.valid());

        // The returned digest must be the hash of what was copied. The copy's bytes are then
        // checked separately.
        EXPECT_EQ(FileSystem::copyDescriptorHashing(from.get(), source, to.get(), copy), reference(bytes));
        EXPECT_EQ(readAll(copy), bytes);
    }
}

TEST_F(FileSystemTest, HashOfUnreadableFileThrowsTheSystemError)
{
    EXPECT_THROW(SafeDelivery::hash(path(u"missing"_s)), TalvexError);
    QDir(root()).mkpath(u"folder"_s);
    // A folder can be opened but not hashed as a file, so it throws too.
    EXPECT_THROW(SafeDelivery::hash(path(u"folder"_s)), TalvexError);
}

TEST_F(FileSystemTest, ExclusiveRenameNeverReplaces)
{
    const QString from = writeFile(u"from"_s, "new");
    const QString to = writeFile(u"to"_s, "precious");
    // An existing target makes the rename throw, and both files keep their content.
    EXPECT_THROW(FileSystem::exclusiveRename(from, to), TalvexError);
    EXPECT_EQ(readAll(to), "precious");
    EXPECT_EQ(readAll(from), "new");

    const QString fresh = path(u"fresh"_s);
    FileSystem::exclusiveRename(from, fresh);
    EXPECT_EQ(readAll(fresh), "new");
    EXPECT_FALSE(QFile::exists(from));
}

TEST_F(FileSystemTest, AtomicWriteReplacesAndExclusiveWriteRefuses)
{
    const QString file = path(u"journal.json"_s);
    FileSystem::writeAtomically(file, "one", true);
    FileSystem::writeAtomically(file, "two", false);
    EXPECT_EQ(readAll(file), "two");
    // Replacing a file leaves only the file itself, with no temporary file behind.
    EXPECT_EQ(QDir(root()).entryList(QDir::Files | QDir::Hidden), QStringList { u"journal.json"_s });

    const QString manifest = path(u"restore.json"_s);
    FileSystem::writeExclusively(manifest, "first");
    // A second exclusive write to the same path throws and keeps the first content.
    EXPECT_THROW(FileSystem::writeExclusively(manifest, "second"), TalvexError);
    EXPECT_EQ(readAll(manifest), "first");

    EXPECT_THROW(FileSystem::writeAtomically(path(u"no/such/folder.json"_s), "x", true), TalvexError);
}

TEST_F(FileSystemTest, LeftoversOfAnAtomicWriteCutOffBeforeItsRenameAreRemovedAndNothingElse)
{
    const QString file = path(u"RatingOutbox.json"_s);
    FileSystem::writeAtomically(file, "[]", false);
    writeFile(u".RatingOutbox.json.tmp-0F6A3C2E-5B1D-4D2A-9E7F-1A2B3C4D5E6F"_s, "[{");
    writeFile(u".RatingOutbox.json.tmp-1"_s, "");
    writeFile(u".FinderTagOutbox.json.tmp-1"_s, "keep");
    writeFile(u"RatingOutbox.json.tmp-1"_s, "keep");
    QDir(root()).mkpath(u".RatingOutbox.json.tmp-folder"_s);

    // Only the two regular files named with a dot, the file's name and ".tmp-" count as leftovers.
    // Another file's temporary, a name without the leading dot and a folder all stay.
    EXPECT_EQ(FileSystem::removeAtomicLeftovers(file), 2);
    QStringList left = QDir(root()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    left.sort();
    EXPECT_EQ(left,
        (QStringList { u".FinderTagOutbox.json.tmp-1"_s, u".RatingOutbox.json.tmp-folder"_s, u"RatingOutbox.json"_s,
            u"RatingOutbox.json.tmp-1"_s }));
    EXPECT_EQ(readAll(file), "[]");
    // A file in a folder that does not exist has no leftovers: the count is 0 and nothing is
    // thrown.
    EXPECT_EQ(FileSystem::removeAtomicLeftovers(path(u"no/such/file.json"_s)), 0);
}

TEST_F(FileSystemTest, AtomicWriteIntoReadOnlyFolderFailsForUnprivilegedUser)
{
    TALVEX_SKIP_WITHOUT_USER_SWITCH();
    QDir(root()).mkpath(u"locked"_s);
    const QString folder = path(u"locked"_s);
    ::chmod(root().toUtf8().constData(), 0755);
    ::chmod(folder.toUtf8().constData(), 0555);
    // 0 reports that the write threw, as it must in a folder without write permission.
    const int code = Talvex::Test::runUnprivileged([&] {
        try {
            FileSystem::writeAtomically(folder + u"/x.json"_s, "x", true);
        } catch (const TalvexError &) {
            return 0;
        }
        return 1;
    });
    EXPECT_EQ(code, 0);
    // The failed write left no temporary file in the folder.
    EXPECT_TRUE(QDir(folder).entryList(QDir::Files | QDir::Hidden).isEmpty());
}
