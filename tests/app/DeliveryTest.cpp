/*
 * Tests the model's delivery actions on a stored project of eight generated JPEGs: exporting the
 * naming mapping as JSON or CSV through the save panel, and copying the chosen files into a new
 * folder, where each copy is checked by SHA-256. SetUp stores the project, points the
 * "lastProject" setting at it and then starts the model, so the model opens that project. rows()
 * builds the naming table that each test passes to exportMapping or deliver. The fake platform
 * answers save panels with savePanelAnswer, which a test sets before each export. It also records
 * the save panels shown, the paths revealed and the folders opened, and the tests check those
 * records.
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

class DeliveryTest : public ModelTest
{
protected:
    void SetUp() override
    {
        std::vector<Asset> assets;
        // Each of the eight files gets its own seed, so each has a different colour and therefore
        // a different hash.
        for (int index = 0; index < 8; ++index) {
            const QString file = path(u"shoot/IMG_"_s + QString::number(index) + u".jpg"_s);
            writeJpeg(file, 8, 6, index);
            assets.push_back(makeAsset(file));
        }
        project = makeProject(u"婚礼"_s, assets);
        storeProject(project);
        // The setting must be written before startModel; the assertion that follows checks that
        // the model picked the project up from it.
        settings().setValue(u"lastProject"_s, project.id);
        startModel();
        ASSERT_TRUE(model().project().has_value());
        // Export locations and the delivery target live under "out", so it must exist; the
        // refused-delivery test relies on it staying empty.
        QDir().mkpath(path(u"out"_s));
    }

    /// One row per asset, named "Client_<n>.jpg".
    std::vector<NamingRow> rows() const
    {
        std::vector<NamingRow> result;
        for (std::size_t index = 0; index < project.assets.size(); ++index) {
            NamingRow row;
            row.assetID = project.assets[index].id;
            row.oldPath = project.assets[index].path;
            // Numbering starts at index + 1, so the eight rows are named Client_1.jpg through
            // Client_8.jpg.
            row.newName = u"Client_"_s + QString::number(index + 1) + u".jpg"_s;
            row.color = u"none"_s;
            row.status = u"unreviewed"_s;
            result.push_back(row);
        }
        return result;
    }

    Project project;
};

TEST_F(DeliveryTest, ExportsTheMappingAsJsonThroughTheSavePanel)
{
    std::vector<NamingRow> chosen = rows();
    // Only two rows are exported, and only the second has a newPath, so the JSON can show how a
    // row with the key compares to one without it.
    chosen.resize(2);
    chosen[1].newPath = u"/delivered/Client_2.jpg"_s;
    const QString location = path(u"out/map.json"_s);
    platform.savePanelAnswer = QUrl::fromLocalFile(location);
    model().exportMapping(true, chosen);

    ASSERT_EQ(platform.savePanelsShown.size(), 1u);
    // The proposed file name is built from the project's name plus a fixed mapping suffix and the
    // .json extension.
    EXPECT_EQ(platform.savePanelsShown[0].proposedName, u"婚礼-命名映射.json"_s);
    EXPECT_EQ(platform.savePanelsShown[0].allowedSuffixes, QStringList { u"json"_s });
    EXPECT_EQ(model().message(), u"映射清单已导出：map.json"_s);
    EXPECT_EQ(platform.revealed, QStringList { location });
    EXPECT_EQ(auditEvents().last(), u"export_mapping"_s);

    const QByteArray bytes = readFile(location);
    const nlohmann::json document = Json::parse(bytes);
    ASSERT_TRUE(document.is_array());
    ASSERT_EQ(document.size(), 2u);
    // A row with an empty newPath writes no "newPath" key at all, yet it still reads back equal to
    // the row that was exported.
    EXPECT_FALSE(document[0].contains("newPath"));
    EXPECT_EQ(document[1]["newPath"], "/delivered/Client_2.jpg");
    EXPECT_EQ(namingRowFromJson(document[0]), chosen[0]);
    // Pretty-printed with sorted keys: "assetID" opens every object and "warnings" closes it.
    EXPECT_TRUE(bytes.contains("\n  {\n    \"assetID\""));
    // With keys sorted, "errors" comes before "newName" inside each object.
    EXPECT_LT(bytes.indexOf("\"errors\""), bytes.indexOf("\"newName\""));
}

TEST_F(DeliveryTest, ACsvExportWithoutAProjectSavesNothingToTheDatabase)
{
    // Without a project, the proposed name uses a fixed word in place of the project's name, and
    // no audit event is written.
    model().setProject(std::nullopt);
    const qsizetype events = auditEvents().size();
    const QString location = path(u"out/map.csv"_s);
    platform.savePanelAnswer = QUrl::fromLocalFile(location);
    model().exportMapping(false, rows());
    EXPECT_EQ(platform.savePanelsShown.back().proposedName, u"项目-命名映射.csv"_s);
    // The CSV file holds exactly NamingEngine::csv's text encoded as UTF-8, and that text opens
    // with a UTF-8 byte-order mark.
    EXPECT_EQ(readFile(location), NamingEngine::csv(rows()).toUtf8());
    EXPECT_TRUE(readFile(location).startsWith("\xEF\xBB\xBF"));
    EXPECT_EQ(auditEvents().size(), events);
    EXPECT_EQ(model().message(), u"映射清单已导出：map.csv"_s);
}

TEST_F(DeliveryTest, ExportRefusalsShowTheirReasonAndWriteNoAuditEvent)
{
    const qsizetype events = auditEvents().size();
    // An empty delivery set is refused before any save panel opens.
    model().exportMapping(false, std::vector<NamingRow> {});
    EXPECT_EQ(model().error(), u"当前交付集合为空，请先保留或精选素材。"_s);
    EXPECT_TRUE(platform.savePanelsShown.empty());

    model().setError(std::nullopt);
    // With no answer set, the save panel acts as cancelled, and a cancelled export sets no error.
    platform.savePanelAnswer.reset();
    model().exportMapping(true, rows());
    EXPECT_FALSE(model().error().has_value());

    // A location inside a folder that does not exist makes the write fail. The test expects an
    // error, no message and nothing revealed. None of the three refusals adds an audit event.
    platform.savePanelAnswer = QUrl::fromLocalFile(path(u"no-such-folder/map.json"_s));
    model().exportMapping(true, rows());
    EXPECT_TRUE(model().error().has_value());
    EXPECT_TRUE(model().message().isEmpty());
    EXPECT_TRUE(platform.revealed.isEmpty());
    EXPECT_EQ(auditEvents().size(), events);
}

TEST_F(DeliveryTest, DeliversCopiesVerifiedBySha256WithProgress)
{
    const std::vector<NamingRow> chosen = rows();
    // SafeDelivery::entries yields one copy entry per row, which gives 8 here.
    const std::vector<CopyEntry> entries = SafeDelivery::entries(chosen);
    ASSERT_EQ(entries.size(), 8u);
    ActivityLog log(model());
    model().deliver(chosen, entries, QUrl::fromLocalFile(path(u"out"_s)));
    // deliver returns while the copying continues in the background, so the model reports busy
    // until waitForOperation returns.
    EXPECT_TRUE(model().busy());
    model().waitForOperation();

    EXPECT_FALSE(model().error().has_value()) << model().error().value_or(QString()).toStdString();
    EXPECT_EQ(model().message(), u"已完成校验副本交付，衡匣原片保持原位。"_s);
    EXPECT_EQ(log.activities.front(), u"复制并核验 SHA-256…"_s);
    QStringList expected;
    for (int done = 1; done <= 8; ++done)
        expected << u"已校验 "_s + QString::number(done) + u" / 8"_s;
    // Progress is reported once per verified copy, in order, from 1 / 8 up to 8 / 8.
    EXPECT_EQ(log.activities.filter(u"已校验 "_s), expected);
    ASSERT_EQ(platform.openedFolders.size(), 1);
    const QString delivered = platform.openedFolders[0];
    // The copies go into a newly made folder whose name starts with a fixed prefix, and that
    // folder is opened exactly once.
    EXPECT_TRUE(QFileInfo(delivered).fileName().startsWith(u"澄拣交付-"_s));
    for (std::size_t index = 0; index < chosen.size(); ++index) {
        const QString copy = delivered + u"/"_s + chosen[index].newName;
        // Each copy hashes the same as its source, and the source still exists, so delivery copies
        // files and never moves them.
        EXPECT_EQ(SafeDelivery::hash(copy), SafeDelivery::hash(chosen[index].oldPath)) << copy.toStdString();
        EXPECT_TRUE(QFileInfo::exists(chosen[index].oldPath));
    }
    EXPECT_TRUE(QFileInfo::exists(delivered + u"/命名映射.csv"_s));
    EXPECT_EQ(auditEvents().last(), u"verified_copy_delivery"_s);
    // The asset paths in the project stay as they were.
    EXPECT_EQ(model().project()->assets, project.assets);
    EXPECT_FALSE(model().busy());
    EXPECT_EQ(model().activity(), u"本地就绪"_s);
}

TEST_F(DeliveryTest, ARefusedOrBusyDeliveryWritesNothing)
{
    const qsizetype events = auditEvents().size();
    // While the model is busy, deliver does nothing: no file appears in "out" and no message is
    // set.
    model().setBusy(true);
    model().deliver(rows(), SafeDelivery::entries(rows()), QUrl::fromLocalFile(path(u"out"_s)));
    model().setBusy(false);
    EXPECT_TRUE(QDir(path(u"out"_s)).isEmpty());
    EXPECT_TRUE(model().message().isEmpty());

    // A target folder that does not exist fails in the background. The test expects an error, no
    // folder opened, no audit event and busy cleared afterwards.
    model().deliver(rows(), SafeDelivery::entries(rows()), QUrl::fromLocalFile(path(u"missing"_s)));
    model().waitForOperation();
    EXPECT_TRUE(model().error().has_value());
    EXPECT_TRUE(platform.openedFolders.isEmpty());
    EXPECT_EQ(auditEvents().size(), events);
    EXPECT_FALSE(model().busy());
}

} // namespace
} // namespace Talvex::Test
