/*
 * Tests the model's library of reusable naming templates: saving the open project's rule under a
 * name, importing a template file chosen in the platform's open panel, and exporting the rule
 * through its save panel. Each test starts with a stored project recorded as the last project, so
 * the model opens it when it starts. The helpers read the library back as names, write template
 * files into the test folder and hand them to the fake panel. The checks cover both the model's
 * published library and the JSON file kept in the support folder.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "FileSystem.h"
#include "FileWorkTestSupport.h"
#include "JsonCodec.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex::Test
{
namespace
{

// The one error text that every refused name yields in these tests, whether it is blank after
// trimming or too long.
const QString kInvalid = u"模板名称、字段、序号或分隔符无效。"_s;

class TemplateLibraryTest : public ModelTest
{
protected:
    // The project is stored and its id put under lastProject before startModel, so the model opens
    // it at start. The assert ends the test at once if it did not.
    void SetUp() override
    {
        project = makeProject(u"婚礼"_s, { makeAsset(u"/s/a.jpg"_s) });
        // Gives the project's rule a custom value, so the saves that take the project's rule can
        // be told apart from the explicit rule in the clash test.
        project.template_.custom = u"wedding"_s;
        storeProject(project);
        settings().setValue(u"lastProject"_s, project.id);
        startModel();
        ASSERT_TRUE(model().project().has_value());
    }

    QString libraryFile() const { return support() + u"/naming-templates.json"_s; }
    QStringList names() const
    {
        QStringList result;
        // model() is not const, so the const helper casts this to reach the library.
        for (const SavedNamingTemplate &saved : const_cast<TemplateLibraryTest *>(this)->model().templateLibrary())
            result << saved.name;
        return result;
    }
    /// A template file of the rule under the name.
    QString templateFile(const QString &relative, const QString &name, const NamingTemplate &rule)
    {
        // The file carries its own id, file-id, so the import test can check that the library
        // entry is given a new one.
        return writeFile(relative, NamingTemplateFile::encode({ u"file-id"_s, name, rule }));
    }
    void importFile(const QString &file)
    {
        // The fake platform hands this list back as the user's choice the next time the model
        // shows an open panel.
        platform.panelAnswer = fileUrls({ file });
        model().importNamingTemplate();
    }

    Project project;
};

// The first name is trimmed of its spaces and newline to Client. Later names that match it
// ignoring case get a number counted from the library's size: client becomes client (2) and CLIENT
// becomes CLIENT (3). The first and third saves take the project's rule, and the second takes the
// explicit one.
TEST_F(TemplateLibraryTest, NamesThatClashIgnoringCaseGetANumber)
{
    EXPECT_TRUE(model().saveReusableTemplate(u"  Client  \n"_s));
    EXPECT_EQ(model().message(), u"已保存模板：Client，可在其他工作中复用。"_s);
    NamingTemplate other;
    other.separator = u"-"_s;
    EXPECT_TRUE(model().saveReusableTemplate(u"client"_s, other));
    EXPECT_TRUE(model().saveReusableTemplate(u"CLIENT"_s));
    EXPECT_EQ(names(), (QStringList { u"Client"_s, u"client (2)"_s, u"CLIENT (3)"_s }));
    EXPECT_EQ(model().templateLibrary()[0].template_, project.template_);
    EXPECT_EQ(model().templateLibrary()[1].template_, other);

    // The file holds exactly the published library.
    EXPECT_EQ(NamingTemplateFile::decodeLibrary(readFile(libraryFile())), model().templateLibrary());
}

// 98 characters fit on their own. Saved a second time, the name clashes and takes " (2)", which
// makes 102 characters, over the 100 limit.
TEST_F(TemplateLibraryTest, InvalidNamesAndALockedLibraryAreRefused)
{
    const QString long98(98, u'名');
    ASSERT_TRUE(model().saveReusableTemplate(long98));
    const QByteArray stored = readFile(libraryFile());
    // A name of spaces trims to nothing; a clashing 98-character name grows past 100 with its number.
    for (const QString &name : { u"   "_s, long98 }) {
        SCOPED_TRACE(name.toStdString());
        model().setError(std::nullopt);
        EXPECT_FALSE(model().saveReusableTemplate(name));
        EXPECT_EQ(model().error(), kInvalid);
        EXPECT_EQ(model().templateLibrary().size(), 1u);
        EXPECT_EQ(readFile(libraryFile()), stored);
    }

    // With no project open there is no rule to save, so the call fails without setting an error.
    model().setProject(std::nullopt);
    model().setError(std::nullopt);
    EXPECT_FALSE(model().saveReusableTemplate(u"nothing"_s));
    EXPECT_FALSE(model().error().has_value());

    // A library file that cannot be parsed blocks every save, including one with an explicit rule,
    // so the damaged bytes on disk stay as they are.
    writeFile(u"support/naming-templates.json"_s, "{ damaged");
    startModel();
    EXPECT_FALSE(model().saveReusableTemplate(u"new"_s, NamingTemplate {}));
    EXPECT_EQ(model().error(), u"模板库读取失败，禁止覆盖原文件。请先备份并修复模板库。"_s);
    EXPECT_EQ(readFile(libraryFile()), QByteArray("{ damaged"));
}

// The imported name studio clashes with Studio ignoring case and becomes studio (2). The rule also
// replaces the open project's rule, both in memory and in the database, and leaves an audit event.
TEST_F(TemplateLibraryTest, ImportingAFileAddsItToTheLibraryAndTheOpenProject)
{
    ASSERT_TRUE(model().saveReusableTemplate(u"Studio"_s));
    NamingTemplate rule;
    rule.fields = { NamingField::Sequence };
    rule.digits = 6;
    importFile(templateFile(u"in/studio.json"_s, u"studio"_s, rule));

    ASSERT_EQ(platform.panelsShown.size(), 1u);
    EXPECT_EQ(platform.panelsShown[0].message, u"导入 Vorniq Talvex 命名模板JSON文件"_s);
    EXPECT_EQ(platform.panelsShown[0].allowedSuffixes, QStringList { u"json"_s });
    EXPECT_FALSE(platform.panelsShown[0].chooseFolders);
    EXPECT_EQ(names(), (QStringList { u"Studio"_s, u"studio (2)"_s }));
    EXPECT_NE(model().templateLibrary()[1].id, u"file-id"_s);
    EXPECT_EQ(model().project()->template_, rule);
    EXPECT_EQ(storedProject(database(), project.id)->template_, rule);
    EXPECT_EQ(auditEvents().last(), u"naming_template"_s);

    // Without an open project only the library takes it.
    model().setProject(std::nullopt);
    // Without an open project the import only adds to the library, so the count of audit events
    // must not grow.
    const qsizetype events = auditEvents().size();
    importFile(templateFile(u"in/other.json"_s, u"other"_s, rule));
    EXPECT_EQ(names().last(), u"other"_s);
    EXPECT_EQ(auditEvents().size(), events);
}

TEST_F(TemplateLibraryTest, TemplateFilesAreCheckedBeforeAnythingChanges)
{
    // 1048576 bytes is the limit that is accepted. Spaces are inserted before the last closing
    // brace, so the JSON stays valid while the file grows to exactly that size.
    const QByteArray valid = NamingTemplateFile::encode({ u"x"_s, u"padded"_s, NamingTemplate {} });
    QByteArray exact = valid;
    exact.insert(valid.lastIndexOf('}'), QByteArray(1048576 - valid.size(), ' '));
    ASSERT_EQ(exact.size(), 1048576);
    importFile(writeFile(u"in/exact.json"_s, exact));
    EXPECT_FALSE(model().error().has_value()) << model().error().value_or(QString()).toStdString();
    EXPECT_EQ(names(), QStringList { u"padded"_s });

    nlohmann::json otherFormat = Json::parse(valid);
    otherFormat["version"] = 2;
    const struct Case {
        QString file;
        QByteArray bytes;
        QString error;
    } cases[] = {
        { u"big.json"_s, exact + ' ', u"模板文件超过1MB上限。"_s },
        { u"version.json"_s, Json::pretty(otherFormat), u"不支持的命名模板格式或版本。"_s },
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.file.toStdString());
        model().setError(std::nullopt);
        importFile(writeFile(u"in/"_s + item.file, item.bytes));
        EXPECT_EQ(model().error(), item.error);
        EXPECT_EQ(names(), QStringList { u"padded"_s });
    }

    // A cancelled panel does nothing.
    model().setError(std::nullopt);
    // A reset answer stands for a cancelled panel, which must leave no error behind.
    platform.panelAnswer.reset();
    model().importNamingTemplate();
    EXPECT_FALSE(model().error().has_value());
}

TEST_F(TemplateLibraryTest, ExportsTheProjectsRuleAsATemplateFile)
{
    // A 90-character project name: the exported template's name keeps its first 80 characters and
    // then adds a fixed suffix.
    model().editProject([](Project &open) { open.name = QString(90, u'长'); });
    const QString location = path(u"out/rule.json"_s);
    QDir().mkpath(path(u"out"_s));
    platform.savePanelAnswer = QUrl::fromLocalFile(location);
    model().exportNamingTemplate();

    ASSERT_EQ(platform.savePanelsShown.size(), 1u);
    EXPECT_EQ(platform.savePanelsShown[0].proposedName, u"命名模板.json"_s);
    EXPECT_EQ(platform.savePanelsShown[0].allowedSuffixes, QStringList { u"json"_s });
    EXPECT_EQ(model().message(), u"命名模板已导出：rule.json"_s);
    const SavedNamingTemplate written = NamingTemplateFile::decode(readFile(location));
    EXPECT_EQ(written.name, QString(80, u'长') + u" 命名模板"_s);
    EXPECT_EQ(written.template_, project.template_);

    // A place that cannot be written shows the system's reason.
    platform.savePanelAnswer = QUrl::fromLocalFile(path(u"missing/rule.json"_s));
    model().exportNamingTemplate();
    EXPECT_TRUE(model().error().has_value());
}

} // namespace
} // namespace Talvex::Test
