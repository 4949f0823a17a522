#pragma once

#include <vector>

#include <QByteArray>
#include <QDir>
#include <QString>
#include <QStringList>

#include "FileOrganizer.h"
#include "Models.h"
#include "TestSupport.h"

// What the file organizer's test files share: assets and files made and changed for a run, a look at what a
// folder holds afterwards, and the fixture with its source and destination folders.
namespace Talvex::Test::Organizer
{

using namespace Qt::Literals::StringLiterals;

Asset makeAsset(const QString &path, MediaKind kind = MediaKind::Photo);

void overwrite(const QString &path, const QByteArray &bytes);

void setModified(const QString &path, qint64 seconds, long nanoseconds = 0);

// The journal as restore planning reads it: with the log of a run cut short applied.
OrganizerResult readJournal(const QString &path);

QStringList entriesOf(const QString &folder);

bool exists(const QString &path);

QByteArray patterned(qint64 size, char seed);

class FileOrganizerTest : public Test::TempDirTest
{
protected:
    // Some of its tests act as the user 65534, who must reach the folder.
    FileOrganizerTest()
        : TempDirTest(Reach::UnprivilegedUser)
    {
    }

    void SetUp() override
    {
        QDir().mkpath(destination());
        QDir().mkpath(path(u"src"_s));
    }
    QString destination() const { return path(u"dst"_s); }
    QString logs() const { return path(u"logs"_s); }
    QString source(const QString &name) const { return path(u"src/"_s + name); }
    QString target(const QString &name) const { return path(u"dst/"_s + name); }

    OrganizerPlan plan(const QStringList &names, OrganizerRequest request = OrganizerRequest::Copy)
    {
        std::vector<Asset> assets;
        for (const QString &name : names)
            assets.push_back(makeAsset(writeFile(u"src/"_s + name, patterned(4096 + name.size(), char(name.size())))));
        return FileOrganizer::prepare(assets, destination(), u"P"_s, request, false);
    }
};

} // namespace Talvex::Test::Organizer
