// The definitions behind AppModelPrivate.h, shared by the files defining AppModel.
#include "AppModelPrivate.h"

#include <cerrno>

#include <QFile>
#include <QSettings>

#include <fcntl.h>
#include <unistd.h>

using namespace Qt::Literals::StringLiterals;

namespace Talvex::AppModelPrivate
{

const QString kLastProjectKey = u"lastProject"_s;
const QString kLastMoveLogKeyPrefix = u"lastMoveLog-"_s;

const QString kRatingOutboxFile = u"RatingOutbox.json"_s;
const QString kFileOperationsFolder = u"FileOperations"_s;

const QString kTrashRequest = u"trash"_s;

const QString kRatingUnsentKey = u"ratingUnsent"_s;

const QString kNotAJobList = u"内容不是任务列表"_s;
const QString kRatingQueueSaveFailed = u"星级已保存在应用内，但原位写入队列保存失败："_s;
const QString kTagQueueSaveFailed = u"颜色标签已保存在应用内，但 Finder 标签同步队列保存失败："_s;

// Returns nothing both for a missing key and for a value stored as any type other than bytes or
// text.
std::optional<QByteArray> storedData(const QSettings &settings, const QString &key)
{
    const QVariant value = settings.value(key);
    if (!value.isValid())
        return std::nullopt;
    if (value.typeId() == QMetaType::QByteArray)
        return value.toByteArray();
    if (value.typeId() == QMetaType::QString)
        return value.toString().toUtf8();
    return std::nullopt;
}

QByteArray readWholeFile(const QString &path)
{
    QFile file(path);
    // A failed read after a good open still throws, so a short read never passes for the whole
    // file.
    if (!file.open(QIODevice::ReadOnly))
        throw TalvexError(file.errorString() + u"："_s + path);
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw TalvexError(file.errorString() + u"："_s + path);
    return bytes;
}

// For example, counter(3, 10) gives "3 / 10".
QString counter(qint64 done, qint64 total) { return QString::number(done) + u" / "_s + QString::number(total); }

QString folderOf(const QString &path)
{
    // With "/a/b.jpg" the slash is at 2 and "/a" comes back; "/b.jpg" (slash at 0) and a name with
    // no slash (-1) both give "/".
    const qsizetype slash = path.lastIndexOf(u'/');
    return slash > 0 ? path.left(slash) : u"/"_s;
}

bool takesNewFiles(const QByteArray &folder)
{
    // Only a read-only mount, an immutable flag or a denied write say no; any other failure, such
    // as a missing folder, counts as taking files.
    return ::faccessat(AT_FDCWD, folder.constData(), W_OK, AT_EACCESS) == 0
        || (errno != EROFS && errno != EPERM && errno != EACCES);
}

QString CanonicalSources::operator()(const QString &path)
{
    const QString standard = Path::standardized(path);
    // The root has no parent to resolve.
    if (standard == u"/"_s)
        return standard;
    const QString parent = Path::parent(standard);
    auto resolved = m_parents.constFind(parent);
    // A parent whose real path cannot be found is cached as it stands, so it is not tried again.
    if (resolved == m_parents.cend())
        resolved = m_parents.insert(parent, realPath(parent).value_or(parent));
    return Path::join(*resolved, Path::fileName(standard));
}

void appendRoot(Project &project, const QString &root)
{
    // Keeps roots unique, in the order first added.
    if (!project.roots.contains(root))
        project.roots.append(root);
}

} // namespace Talvex::AppModelPrivate
