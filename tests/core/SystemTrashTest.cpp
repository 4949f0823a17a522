#include "SystemTrash.h"

#include <climits>
#include <optional>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FileSystem.h"
#include "TestSupport.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{
namespace
{

bool exists(const QByteArray &path)
{
    struct stat status {
    };
    return ::lstat(path.constData(), &status) == 0;
}

// Through the system's calls: Qt cannot name a file whose name is not UTF-8.
QByteArray readBytes(const QByteArray &path)
{
    const FileSystem::Descriptor fd(::open(path.constData(), O_RDONLY | O_CLOEXEC));
    return fd.valid() ? FileSystem::readAll(fd.get(), QString::fromUtf8(path)) : QByteArray();
}

bool writeBytes(const QByteArray &path, const QByteArray &bytes)
{
    const FileSystem::Descriptor fd(::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    return fd.valid() && ::write(fd.get(), bytes.constData(), size_t(bytes.size())) == bytes.size();
}

QByteArray fileNameOf(const QByteArray &path) { return path.mid(path.lastIndexOf('/') + 1); }

/// The path an info file records, decoded, when the file has exactly the form file managers read: the line
/// "[Trash Info]", a "Path=" line holding only letters, digits, "-._~/" and "%XX" escapes, and a
/// "DeletionDate=" line in local time (YYYY-MM-DDThh:mm:ss, within the last minutes), each ended by a line
/// feed. nullopt for anything else.
std::optional<QByteArray> recordedPath(const QByteArray &info)
{
    const QList<QByteArray> lines = info.split('\n');
    if (lines.size() != 4 || lines[0] != "[Trash Info]" || !lines[1].startsWith("Path=")
        || !lines[2].startsWith("DeletionDate=") || !lines[3].isEmpty())
        return std::nullopt;
    static const QRegularExpression encoded(u"^([A-Za-z0-9._~/-]|%[0-9A-F]{2})+$"_s);
    const QByteArray value = lines[1].mid(5);
    if (!encoded.match(QString::fromLatin1(value)).hasMatch())
        return std::nullopt;
    const QByteArray date = lines[2].mid(13);
    static const QRegularExpression dateForm(u"^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}$"_s);
    const QDateTime deleted = QDateTime::fromString(QString::fromLatin1(date), Qt::ISODate);
    if (!dateForm.match(QString::fromLatin1(date)).hasMatch() || !deleted.isValid()
        || std::abs(deleted.secsTo(QDateTime::currentDateTime())) > 600)
        return std::nullopt;
    return QByteArray::fromPercentEncoding(value);
}

/// The info file beside a trashed entry: "<trash>/info/<name>.trashinfo" for "<trash>/files/<name>".
QByteArray infoFileOf(const QByteArray &trashed)
{
    const QByteArray files = trashed.left(trashed.lastIndexOf('/'));
    return files.left(files.lastIndexOf('/')) + "/info/" + fileNameOf(trashed) + ".trashinfo";
}

class SystemTrashTest : public Talvex::Test::TempDirTest
{
protected:
    void SetUp() override
    {
        m_dataHome = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", data());
    }
    void TearDown() override { qputenv("XDG_DATA_HOME", m_dataHome); }

    QByteArray data() const { return QFile::encodeName(path(u"data"_s)); }
    QByteArray homeTrash() const { return data() + "/Trash"; }

    /// Makes `<folder>/<name>` holding its own name; returns its path.
    QByteArray plant(const QString &folder, const QByteArray &name) const
    {
        QDir().mkpath(path(folder));
        const QByteArray file = QFile::encodeName(path(folder)) + '/' + name;
        EXPECT_TRUE(writeBytes(file, name));
        return file;
    }

private:
    QByteArray m_dataHome;
};

TEST_F(SystemTrashTest, InfoFilesRecordEveryNameSoThatItCanBePutBack)
{
    const QByteArray longName = QString(u"长"_s.repeated(82) + u".jpg"_s).toUtf8();
    const struct Case {
        const char *what;
        QByteArray name;
    } cases[] = {
        { "percent sign", "100%41 %.jpg" },
        { "spaces", "  two  spaces .jpg" },
        { "line feed", "line\nPath=injected.jpg" },
        { "Chinese", QString(u"婚礼 现场 #1.jpg"_s).toUtf8() },
        { "not UTF-8", "bad\xff\xfe\xc3.jpg" },
        { "longer than the info file's name may be", longName },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QByteArray file = plant(u"shoot"_s, c.name);

        const QByteArray trashed = SystemTrash::moveToTrash(file);

        EXPECT_EQ(trashed.left(trashed.lastIndexOf('/')), homeTrash() + "/files");
        EXPECT_FALSE(exists(file));
        EXPECT_EQ(readBytes(trashed), c.name);
        const QByteArray info = infoFileOf(trashed);
        EXPECT_LE(fileNameOf(info).size(), NAME_MAX);
        EXPECT_EQ(recordedPath(readBytes(info)), std::optional<QByteArray>(file)) << readBytes(info).toStdString();
        if (c.name != longName)
            EXPECT_EQ(fileNameOf(trashed), c.name);
        else
            EXPECT_TRUE(QString::fromUtf8(fileNameOf(trashed)).startsWith(u"长长长"_s));
    }
}

TEST_F(SystemTrashTest, SameNamesTakeTheNextFreeNameAndNothingInTheTrashIsReplaced)
{
    const QByteArray first = SystemTrash::moveToTrash(plant(u"a"_s, "IMG_1.jpg"));
    // Left by some other program: an entry without an info file, and an info file without an entry.
    ASSERT_TRUE(writeBytes(homeTrash() + "/files/IMG_1.2.jpg", "orphan"));
    ASSERT_TRUE(writeBytes(homeTrash() + "/info/IMG_2.jpg.trashinfo", "foreign"));

    const QByteArray second = SystemTrash::moveToTrash(plant(u"b"_s, "IMG_1.jpg"));
    const QByteArray third = SystemTrash::moveToTrash(plant(u"c"_s, "IMG_2.jpg"));

    EXPECT_EQ(first, homeTrash() + "/files/IMG_1.jpg");
    EXPECT_EQ(second, homeTrash() + "/files/IMG_1.3.jpg");
    EXPECT_EQ(third, homeTrash() + "/files/IMG_2.2.jpg");
    EXPECT_EQ(readBytes(homeTrash() + "/files/IMG_1.2.jpg"), "orphan");
    EXPECT_FALSE(exists(homeTrash() + "/info/IMG_1.2.jpg.trashinfo"));
    EXPECT_EQ(readBytes(homeTrash() + "/info/IMG_2.jpg.trashinfo"), "foreign");
    EXPECT_EQ(recordedPath(readBytes(infoFileOf(first))), QFile::encodeName(path(u"a/IMG_1.jpg"_s)));
    EXPECT_EQ(recordedPath(readBytes(infoFileOf(second))), QFile::encodeName(path(u"b/IMG_1.jpg"_s)));
    EXPECT_EQ(recordedPath(readBytes(infoFileOf(third))), QFile::encodeName(path(u"c/IMG_2.jpg"_s)));
}

TEST_F(SystemTrashTest, AHomeTrashThatCannotBeMadeLeavesTheFileWhereItWas)
{
    QDir().mkpath(QFile::decodeName(data()));
    ASSERT_TRUE(writeBytes(homeTrash(), "a file where the trash should be"));
    const QByteArray file = plant(u"shoot"_s, "a.jpg");

    EXPECT_EQ(Talvex::Test::errorOf([&] { SystemTrash::moveToTrash(file); }),
        TalvexError::fromErrno(ENOTDIR, QFile::decodeName(homeTrash())).message());
    EXPECT_EQ(readBytes(file), "a.jpg");
}

TEST_F(SystemTrashTest, AFileOnAnotherFileSystemGoesToTheTrashAtItsRoot)
{
    TALVEX_SKIP_WITHOUT_PRIVATE_MOUNT();
    const QByteArray volume = QFile::encodeName(path(u"volume"_s));
    ASSERT_TRUE(QDir().mkpath(QFile::decodeName(volume)));

    const int code = Talvex::Test::runWithPrivateMount(QFile::decodeName(volume), [&] {
        const QByteArray uid = QByteArray::number(qulonglong(::getuid()));
        if (!QDir().mkpath(QFile::decodeName(volume + "/shoot")))
            return 10;
        // No shared trash: the user's own ".Trash-<uid>", whose info files give the path below the root.
        const QByteArray own = plant(u"volume/shoot"_s, "a b%.jpg");
        if (SystemTrash::moveToTrash(own) != volume + "/.Trash-" + uid + "/files/a b%.jpg")
            return 11;
        if (recordedPath(readBytes(volume + "/.Trash-" + uid + "/info/a b%.jpg.trashinfo")) != "shoot/a b%.jpg")
            return 12;
        // A shared trash that is a symbolic link is not used.
        if (::mkdir(QByteArray(volume + "/elsewhere").constData(), 01777) != 0
            || ::symlink("elsewhere", QByteArray(volume + "/.Trash").constData()) != 0)
            return 13;
        if (SystemTrash::moveToTrash(plant(u"volume/shoot"_s, "linked.jpg"))
            != volume + "/.Trash-" + uid + "/files/linked.jpg")
            return 14;
        // A sticky shared trash made by the administrator takes a folder per user.
        if (::unlink(QByteArray(volume + "/.Trash").constData()) != 0
            || ::mkdir(QByteArray(volume + "/.Trash").constData(), 0777) != 0
            || ::chmod(QByteArray(volume + "/.Trash").constData(), 01777) != 0)
            return 15;
        if (SystemTrash::moveToTrash(plant(u"volume/shoot"_s, "shared.jpg"))
            != volume + "/.Trash/" + uid + "/files/shared.jpg")
            return 16;
        if (recordedPath(readBytes(volume + "/.Trash/" + uid + "/info/shared.jpg.trashinfo")) != "shoot/shared.jpg")
            return 17;
        // Nothing of this file system went into the home trash.
        return exists(homeTrash() + "/files") ? 18 : 0;
    });
    EXPECT_EQ(code, 0);
}

} // namespace
} // namespace Talvex
