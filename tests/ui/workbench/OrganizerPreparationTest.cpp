// The copy and move preparation from the strip and the confirmation sheet's keys and buttons.
#include "workbench/OrganizerPreparation.h"

#include "foundation/PlanConfirmation.h"
#include "naming/NamingView.h"
#include "workbench/Filmstrip.h"
#include "workbench/PanelTestSupport.h"
#include "workbench/WorkbenchView.h"

namespace Talvex
{
namespace
{

// Each case builds a plan with the shared helper, so every sheet has one selected asset and the
// helper's destination. For example, the first case has a plain copy and a linked copy, which
// gives "已选 1 件素材，共处理 2 件文件" and the linked-files note. A Move item brings the same-disk note, a
// CrossVolumeCopy item brings the cross-disk note, and a plan holding both brings both notes.
TEST_F(PanelTest, SheetTextsForCopyMoveAndRestorePlans)
{
    startModel();
    const QString linkedNote = u"另含同基础名照片与 XMP/ACR 关联文件；请逐项复核下面的清单。"_s;
    const QString crossNote = u"跨磁盘项仅执行复制及SHA-256校验，源文件保留。"_s;
    const QString moveNote = u"同磁盘项会移至目标位置，原路径不再保留。操作会记录日志，可从预览页恢复上次移动。"_s;
    const QString restoreNote = u"将按日志恢复到以下原始路径。原位置被占用或内容发生变化时停止，不覆盖现有文件。"_s;
    struct Case {
        OrganizerPlan plan;
        QStringList present;
        QStringList absent;
    };
    const Case cases[] {
        { plan(OrganizerRequest::Copy, { { OrganizerAction::Copy, false }, { OrganizerAction::Copy, true } }),
            { u"确认复制所选素材"_s, u"已选 1 件素材，共处理 2 件文件"_s, u"目标：/目标/文件夹"_s, linkedNote },
            { crossNote, moveNote, restoreNote } },
        { plan(OrganizerRequest::Move, { { OrganizerAction::Move, false } }), { u"确认移动所选素材"_s, moveNote },
            { crossNote, linkedNote, restoreNote } },
        { plan(OrganizerRequest::Move, { { OrganizerAction::CrossVolumeCopy, false } }), { crossNote }, { moveNote } },
        { plan(OrganizerRequest::Move,
              { { OrganizerAction::Move, false }, { OrganizerAction::CrossVolumeCopy, false } }),
            { crossNote, moveNote }, {} },
        { plan(OrganizerRequest::Restore, { { OrganizerAction::Move, false } }),
            { u"确认恢复原位置所选素材"_s, u"目标：原始目录（逐项见下方）"_s, restoreNote }, { moveNote } },
    };
    for (const Case &c : cases) {
        // Failures carry the plan's item count, which is 2, 1, 1, 2 and 1 across the cases.
        SCOPED_TRACE(c.plan.items.size());
        // The sheet gets empty confirm and cancel callbacks and no parent, because only its texts
        // and widgets are read here and nothing is clicked.
        OrganizerConfirmation sheet(c.plan, model(), {}, {});
        const QStringList texts = sheet.texts();
        for (const QString &text : c.present)
            EXPECT_TRUE(texts.contains(text)) << text.toStdString();
        for (const QString &text : c.absent)
            EXPECT_FALSE(texts.contains(text)) << text.toStdString();
        // The button's title comes from the same static confirmTitle the test can call without a
        // sheet, and the list holds one row per plan item.
        EXPECT_EQ(sheet.confirmButton()->text(), OrganizerConfirmation::confirmTitle(c.plan));
        EXPECT_EQ(sheet.itemList()->model()->rowCount(), static_cast<int>(c.plan.items.size()));
    }
    // The title counts files and not selected assets: one selected asset with two items reads "2
    // 件文件".
    EXPECT_EQ(OrganizerConfirmation::confirmTitle(cases[0].plan), u"确认复制 2 件文件"_s);
    EXPECT_TRUE(cases[0].plan.items[1].linked);
    // Row 1 is the linked copy, so its list text starts with the verified-copy and linked-file
    // words.
    EXPECT_TRUE(
        OrganizerItemListModel(cases[0].plan.items).index(1).data().toString().startsWith(u"校验复制 关联文件"_s));
}

// Return and Enter are pressed while the sheet, its confirm button and its cancel button each hold
// focus, and neither callback may run. After that, a busy model disables confirming without
// closing the sheet, and Escape cancels exactly once.
TEST_F(PanelTest, ReturnConfirmsNothingEscCancelsAndBusyHoldsTheConfirmation)
{
    startModel();
    int confirmed = 0;
    int cancelled = 0;
    QWidget parent;
    parent.resize(1180, 760);
    parent.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&parent));
    auto *sheet = new OrganizerConfirmation(
        plan(OrganizerRequest::Copy, { { OrganizerAction::Copy, false } }), model(), [&] { ++confirmed; },
        [&] { ++cancelled; }, &parent);
    // Closing frees the sheet, so it is watched through a QPointer and never touched after a
    // close.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    QPointer<OrganizerConfirmation> alive(sheet);
    // The casts give the initializer list a single element type.
    for (QWidget *focus : { static_cast<QWidget *>(sheet), static_cast<QWidget *>(sheet->confirmButton()),
             static_cast<QWidget *>(sheet->cancelButton()) }) {
        focus->setFocus();
        QTest::keyClick(focus, Qt::Key_Return);
        QTest::keyClick(focus, Qt::Key_Enter);
    }
    EXPECT_EQ(confirmed, 0);
    EXPECT_EQ(cancelled, 0);
    ASSERT_TRUE(alive);

    // While busy the confirm button is disabled, so the click below reaches no handler and the
    // plan stays on show.
    model().setBusy(true);
    EXPECT_FALSE(sheet->confirmButton()->isEnabled());
    QTest::mouseClick(sheet->confirmButton(), Qt::LeftButton);
    EXPECT_EQ(confirmed, 0);
    EXPECT_TRUE(sheet->isVisible()) << "the sheet stays open with its plan while busy";
    model().setBusy(false);
    EXPECT_TRUE(sheet->confirmButton()->isEnabled());

    QTest::keyClick(sheet, Qt::Key_Escape);
    // The cancellation is handled through the event loop before the counters are read.
    QApplication::processEvents();
    EXPECT_EQ(cancelled, 1);
    EXPECT_EQ(confirmed, 0);
    // After Escape the sheet may already be deleted, so either a null pointer or a hidden sheet
    // passes.
    EXPECT_TRUE(!alive || !alive->isVisible());
}

TEST_F(PanelTest, PreparationFromTheStripCancelledPanelSelectsTheClickedAssetOnly)
{
    const std::vector<Asset> assets = openPhotos(3);
    WorkbenchView page(model());
    page.resize(1180, 760);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    // An empty answer makes the open panel return nothing, as if the user cancelled it.
    platform.panelAnswer = std::nullopt;
    page.organizerPreparation()->prepareOrganizer(OrganizerRequest::Copy, assets[2].id);
    // Exactly one folder panel was asked for, since chooseFiles is false.
    ASSERT_EQ(platform.panelsShown.size(), 1u);
    EXPECT_EQ(platform.panelsShown[0].prompt, u"选择复制目标"_s);
    EXPECT_EQ(platform.panelsShown[0].message, u"将复制 1 件所选素材，保留原文件名；接下来预检并确认。"_s);
    EXPECT_FALSE(platform.panelsShown[0].chooseFiles);
    // Starting from the strip selects only the clicked asset, and the cancelled panel leaves no
    // preparation running and no plan.
    EXPECT_EQ(current(), assets[2].id);
    EXPECT_EQ(selection(), QSet<QString>({ assets[2].id }));
    EXPECT_FALSE(page.state().preparingOperation());
    EXPECT_FALSE(page.state().organizerPlan());
}

TEST_F(PanelTest, PreparationShowsTheSheetOrPutsTheRefusalIntoTheError)
{
    const std::vector<Asset> assets = openPhotos(3);
    WorkbenchView page(model());
    page.resize(1180, 760);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    // Two photos are selected, and the preparation below starts from one of them.
    model().setSelectedIDs({ assets[0].id, assets[1].id });

    // A symbolic link as the target folder is refused by the organizer; the message reaches the model's error.
    QDir().mkpath(path(u"out"_s));
    // The link points at a real folder, so only its being a symbolic link can cause the refusal.
    ASSERT_TRUE(QFile::link(path(u"out"_s), path(u"link"_s)));
    platform.panelAnswer = QList<QUrl> { QUrl::fromLocalFile(path(u"link"_s)) };
    // The preparation is marked while it runs; a refusal this quick may even be back before the call returns.
    QList<bool> preparing;
    // Every change of the flag is recorded, so the check below proves it rose once and fell once
    // even when the refusal came back at once.
    QObject::connect(&page.state(), &WorkbenchState::preparingOperationChanged, &page,
        [&] { preparing.append(page.state().preparingOperation()); });
    page.organizerPreparation()->prepareOrganizer(OrganizerRequest::Copy, assets[0].id);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page.state().preparingOperation(); }, 30000));
    EXPECT_EQ(preparing, QList<bool>({ true, false }));
    ASSERT_TRUE(model().error());
    EXPECT_TRUE(model().error()->startsWith(u"目标目录不可写、离线或为符号链接："_s)) << model().error()->toStdString();
    EXPECT_FALSE(page.state().organizerPlan());

    platform.panelAnswer = QList<QUrl> { QUrl::fromLocalFile(path(u"out"_s)) };
    // Asset 1 is part of the selection, so the plan covers both selected photos and not just the
    // clicked one.
    page.organizerPreparation()->prepareOrganizer(OrganizerRequest::Copy, assets[1].id);
    ASSERT_TRUE(QTest::qWaitFor([&] { return page.state().organizerPlan().has_value(); }, 30000));
    EXPECT_EQ(page.state().organizerPlan()->items.size(), 2u) << "both selected photos";
    ASSERT_TRUE(page.organizerPreparation()->sheet());
    EXPECT_TRUE(QTest::qWaitFor([&] { return page.organizerPreparation()->sheet()->isVisible(); }, 10000));
    // Cancelling drops the plan and nothing is written to the target folder.
    QTest::mouseClick(page.organizerPreparation()->sheet()->cancelButton(), Qt::LeftButton);
    EXPECT_FALSE(page.state().organizerPlan());
    EXPECT_EQ(QDir(path(u"out"_s)).entryList(QDir::Files).size(), 0);
}

TEST_F(PanelTest, AConfirmedCopyArrivesVerifiedAndTheSheetCloses)
{
    const std::vector<Asset> assets = openPhotos(3);
    WorkbenchView page(model());
    page.resize(1180, 760);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    QDir().mkpath(path(u"out"_s));
    platform.panelAnswer = QList<QUrl> { QUrl::fromLocalFile(path(u"out"_s)) };
    // Rows 0 and 2 are selected and the preparation starts from row 2, so the plan and the button
    // both count two files.
    model().setSelectedIDs({ assets[0].id, assets[2].id });
    page.organizerPreparation()->prepareOrganizer(OrganizerRequest::Copy, assets[2].id);
    ASSERT_TRUE(QTest::qWaitFor([&] { return page.organizerPreparation()->sheet() != nullptr; }, 5000));
    OrganizerConfirmation *sheet = page.organizerPreparation()->sheet();
    EXPECT_EQ(sheet->confirmButton()->text(), u"确认复制 2 件文件"_s);
    QTest::mouseClick(sheet->confirmButton(), Qt::LeftButton);
    // Confirming clears the plan at once, while the copy itself runs until the model is no longer
    // busy.
    EXPECT_FALSE(page.state().organizerPlan());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model().busy(); }, 10000));
    EXPECT_FALSE(model().error()) << model().error().value_or(QString()).toStdString();
    // The whole file is read and hashed; if the file cannot be opened the failure is recorded and
    // the hash of empty content is returned.
    const auto sha256 = [](const QString &file) {
        QFile in(file);
        EXPECT_TRUE(in.open(QIODevice::ReadOnly));
        return QCryptographicHash::hash(in.readAll(), QCryptographicHash::Sha256).toHex();
    };
    // Each selected photo arrives under its own file name with the same SHA-256 as its source, and
    // the unselected row 1 is not copied.
    for (const int row : { 0, 2 }) {
        const Asset &asset = assets[static_cast<std::size_t>(row)];
        const QString copy = path(u"out/"_s + asset.filename());
        ASSERT_TRUE(QFile::exists(copy)) << copy.toStdString();
        EXPECT_EQ(sha256(copy), sha256(asset.path));
    }
    EXPECT_FALSE(QFile::exists(path(u"out/"_s + assets[1].filename())));
    // A single confirmation leaves exactly one confirmed event and one result event in the audit
    // table.
    EXPECT_EQ(events(u"file_operation_confirmed_copy"_s), 1);
    EXPECT_EQ(events(u"file_operation_result_copy"_s), 1);
}

} // namespace
} // namespace Talvex
