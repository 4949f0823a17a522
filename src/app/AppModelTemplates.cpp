// The naming template library: loading it, saving a rule into it, and template files in and out.
#include <algorithm>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "AppModel.h"
#include "AppModelPrivate.h"
#include "FileSystem.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{

using namespace AppModelPrivate;

namespace
{

// Kept in the support folder, next to the other support files.
const QString kTemplateLibraryFile = u"naming-templates.json"_s;

const QString kTemplateLibraryUnreadable = u"模板库读取失败，原文件已保留："_s;

const QString kLibraryLocked = u"模板库读取失败，禁止覆盖原文件。请先备份并修复模板库。"_s;
const QString kTemplateTooLarge = u"模板文件超过1MB上限。"_s;
// 1 MB counted as 1024 × 1024 bytes.
constexpr qint64 kTemplateFileLimit = 1048576;

} // namespace

// A library file that does not exist yet is not an error: the library stays as it is and nothing
// is reported.
void AppModel::loadTemplateLibrary()
{
    const QString path = QDir(m_support).filePath(kTemplateLibraryFile);
    if (!QFileInfo::exists(path))
        return;
    try {
        setTemplateLibrary(NamingTemplateFile::decodeLibrary(readWholeFile(path)));
    } catch (const std::exception &failure) {
        // From now on saveReusableTemplate refuses to write, so the unreadable original is never
        // replaced by a library built from an empty list.
        m_templateLibraryReadable = false;
        setError(kTemplateLibraryUnreadable + TalvexError::describe(failure));
    }
}

// Uses the given rule or, failing that, the open project's template; it returns false when it has
// neither.
bool AppModel::saveReusableTemplate(const QString &name, const std::optional<NamingTemplate> &rule)
{
    std::optional<NamingTemplate> chosen = rule;
    if (!chosen && m_project)
        chosen = m_project->template_;
    if (!chosen)
        return false;
    const QString base = name.trimmed();
    // Names are compared after lowering their case, so "Portrait" clashes with "portrait".
    const auto taken = [this](const QString &candidate) {
        const QString folded = candidate.toLower();
        return std::any_of(m_templateLibrary.cbegin(), m_templateLibrary.cend(),
            [&folded](const SavedNamingTemplate &saved) { return saved.name.toLower() == folded; });
    };
    QString unique = base;
    // If "Trip" and "Trip (2)" are both taken, the entry is saved as "Trip (3)".
    for (qint64 number = 2; taken(unique); ++number)
        unique = base + u" ("_s + QString::number(number) + u")"_s;
    const SavedNamingTemplate entry { uuidText(), unique, *chosen };

    try {
        if (!m_templateLibraryReadable)
            throw TalvexError(kLibraryLocked);
        NamingTemplateFile::validate(entry);
        // The edit is made on a copy, and the model's library is replaced only after the file has
        // been written, so a failure leaves both the file and the list unchanged.
        std::vector<SavedNamingTemplate> library = m_templateLibrary;
        library.push_back(entry);
        const QByteArray bytes = NamingTemplateFile::encodeLibrary(library);
        FileSystem::makeFolders(m_support);
        FileSystem::writeAtomically(QDir(m_support).filePath(kTemplateLibraryFile), bytes, true);
        setTemplateLibrary(library);
    } catch (const std::exception &failure) {
        setError(TalvexError::describe(failure));
        return false;
    }
    setMessage(u"已保存模板："_s + unique + u"，可在其他工作中复用。"_s);
    return true;
}

void AppModel::importNamingTemplate()
{
    if (!m_platform)
        return;
    OpenPanelOptions options;
    options.chooseFolders = false;
    options.chooseFiles = true;
    options.multipleSelection = false;
    options.allowedSuffixes = { u"json"_s };
    options.message = u"导入 Vorniq Talvex 命名模板JSON文件"_s;
    const std::optional<QList<QUrl>> chosen = m_platform->runOpenPanel(options);
    // Cancelling the panel, choosing nothing or choosing a non-local URL ends the import silently.
    if (!chosen || chosen->isEmpty() || !chosen->front().isLocalFile())
        return;
    const QString path = chosen->front().toLocalFile();

    SavedNamingTemplate imported;
    try {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            throw TalvexError(file.errorString() + u"："_s + path);
        // The size is checked before reading, so a file that is plainly too large is refused
        // without being loaded.
        if (file.size() > kTemplateFileLimit)
            throw TalvexError(kTemplateTooLarge);
        // One byte more than the limit is enough for the decoder to refuse a file that grew meanwhile.
        const QByteArray bytes = file.read(kTemplateFileLimit + 1);
        if (file.error() != QFileDevice::NoError)
            throw TalvexError(file.errorString() + u"："_s + path);
        imported = NamingTemplateFile::decode(bytes);
    } catch (const std::exception &failure) {
        setError(TalvexError::describe(failure));
        return;
    }
    // The template is stored in the library under its own name, renamed if that name is taken. If
    // this fails, the open project is left untouched.
    if (!saveReusableTemplate(imported.name, imported.template_))
        return;
    editProject([&imported](Project &project) { project.template_ = imported.template_; });
    save(u"naming_template"_s);
}

void AppModel::exportNamingTemplate()
{
    if (!m_project || !m_platform)
        return;
    // Each export gets a fresh id, and its name is the first 80 characters of the project name
    // followed by a suffix.
    const SavedNamingTemplate entry { uuidText(), m_project->name.left(80) + u" 命名模板"_s, m_project->template_ };
    QByteArray bytes;
    // Encoding happens before the panel opens, so an encoding failure is reported without asking
    // the user for a location.
    try {
        bytes = NamingTemplateFile::encode(entry);
    } catch (const std::exception &failure) {
        setError(TalvexError::describe(failure));
        return;
    }
    SavePanelOptions options;
    options.proposedName = u"命名模板.json"_s;
    options.allowedSuffixes = { u"json"_s };
    const std::optional<QUrl> location = m_platform->runSavePanel(options);
    // A cancelled panel or a non-local destination writes nothing and reports nothing.
    if (!location || !location->isLocalFile())
        return;
    const QString path = location->toLocalFile();
    try {
        FileSystem::writeAtomically(path, bytes, true);
    } catch (const std::exception &failure) {
        setError(TalvexError::describe(failure));
        return;
    }
    setMessage(u"命名模板已导出："_s + QFileInfo(path).fileName());
}

} // namespace Talvex
