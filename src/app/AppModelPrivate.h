// What the files defining AppModel share: keys, file names, texts and small helpers; included by those only.
#pragma once

#include <cstring>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>

#include "AppModel.h"
#include "JsonCodec.h"
#include "Models.h"

class QSettings;

namespace Talvex::AppModelPrivate
{

// User defaults.
extern const QString kLastProjectKey;
extern const QString kLastMoveLogKeyPrefix;

// Files of the support folder, and the folder of the file operations' journals.
extern const QString kRatingOutboxFile;
extern const QString kFileOperationsFolder;

// The request a trash run is remembered under while it runs.
extern const QString kTrashRequest;

// The metadata key (value "true") that marks a photo whose star, given in the application, has not reached its file:
// its job could not be stored. Every start in a support folder that takes files queues the stored rating of each such
// photo, none included; a write of it removes the mark.
extern const QString kRatingUnsentKey;

// Messages.
extern const QString kNotAJobList;
// What an outbox that could not be stored is said with, before the reason.
extern const QString kRatingQueueSaveFailed;
extern const QString kTagQueueSaveFailed;

// Data stored under a user default; text is taken as its UTF-8 bytes.
std::optional<QByteArray> storedData(const QSettings &settings, const QString &key);

// The whole file; throws the file system's error.
QByteArray readWholeFile(const QString &path);

// Elements of a JSON array file, each read by `read`.
template <typename T, typename Read> std::vector<T> readJobList(const QString &path, Read read)
{
    const nlohmann::json document = Json::parse(readWholeFile(path));
    if (!document.is_array())
        throw TalvexError(kNotAJobList);
    std::vector<T> jobs;
    jobs.reserve(document.size());
    for (const nlohmann::json &element : document)
        jobs.push_back(read(element));
    return jobs;
}

inline bool isTrashed(const Asset &asset) { return asset.trashedAt.has_value(); }

// Whether an id is one of the targets of an edit. A single target, the usual case, is compared directly:
// hashing every asset id of a large project would cost more than the edit.
class TargetSet
{
public:
    explicit TargetSet(const QSet<QString> &targets)
        : m_targets(targets)
        , m_single(targets.size() == 1 ? &*targets.cbegin() : nullptr)
    {
    }
    bool contains(const QString &id) const
    {
        if (!m_single)
            return m_targets.contains(id);
        // Texts are equal when their UTF-16 units are. A copy shares them, and the first unit tells most
        // other ids apart without a call.
        const qsizetype size = id.size();
        if (size != m_single->size())
            return false;
        const QChar *a = id.constData();
        const QChar *b = m_single->constData();
        return a == b || size == 0 || (a[0] == b[0] && std::memcmp(a, b, std::size_t(size) * sizeof(QChar)) == 0);
    }

private:
    const QSet<QString> &m_targets;
    const QString *m_single;
};

QString counter(qint64 done, qint64 total);

inline double fraction(qint64 done, qint64 total) { return total > 0 ? double(done) / double(total) : 1.0; }

// The folder part of a path: the path with its last component removed.
QString folderOf(const QString &path);

// Whether new files can be made in the folder: not on a read-only mount, nor in an immutable folder or one this
// user may not write.
bool takesNewFiles(const QByteArray &folder);

// The canonical source path of many files, each parent folder resolved through its links only once: an
// import compares thousands of files that share a handful of folders.
class CanonicalSources
{
public:
    QString operator()(const QString &path);

private:
    QHash<QString, QString> m_parents;
};

void appendRoot(Project &project, const QString &root);

} // namespace Talvex::AppModelPrivate

namespace Talvex
{

// An asset of the receiving project as the background reading sees it.
struct AppModel::IndexedAsset {
    QString id;
    QString path;
    bool trashed = false;
};

} // namespace Talvex
