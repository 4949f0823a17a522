// The copy and move preparation of the workbench.
#include "workbench/OrganizerPreparation.h"

#include <QUrl>

#include "AppModel.h"
#include "BackgroundTask.h"
#include "foundation/PlanConfirmation.h"
#include "workbench/WorkbenchView.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{

OrganizerPreparation::OrganizerPreparation(WorkbenchView &page)
    : QObject(&page)
    , m_page(page)
    , m_model(page.model())
    , m_state(page.state())
{
    // With a single thread the pool runs preparations one after another, never two at once.
    m_pool.setMaxThreadCount(1);
    // Every change of the plan in the page state reaches present, which keeps the sheet in step
    // with it.
    connect(&m_state, &WorkbenchState::organizerPlanChanged, this, &OrganizerPreparation::present);
}

// Blocks until any queued or running preparation has finished before the pool goes away.
OrganizerPreparation::~OrganizerPreparation() { m_pool.waitForDone(); }

OrganizerConfirmation *OrganizerPreparation::sheet() const { return m_sheet; }

void OrganizerPreparation::present()
{
    const std::optional<OrganizerPlan> &plan = m_state.organizerPlan();
    // A sheet showing a plan that was cleared or replaced is closed; m_sheet is cleared first so
    // the check below sees no sheet on screen.
    if (m_sheet && (!plan || m_sheet->plan() != *plan)) {
        OrganizerConfirmation *sheet = m_sheet;
        m_sheet = nullptr;
        sheet->close();
    }
    // With no plan there is nothing to show, and a sheet already showing the same plan stays as it
    // is.
    if (!plan || m_sheet)
        return;
    auto *sheet = new OrganizerConfirmation(
        *plan, m_model,
        [this] {
            // Each answer drops the pointer before handing over to the page, so present no longer
            // counts this sheet as the shown one.
            m_sheet = nullptr;
            m_page.confirmOrganizerPlan();
        },
        [this] {
            m_sheet = nullptr;
            m_page.cancelOrganizerPlan();
        },
        m_page.window());
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    m_sheet = sheet;
    sheet->open();
}

void OrganizerPreparation::prepareOrganizer(OrganizerRequest request, const QString &clickedID)
{
    const std::optional<Project> &project = m_model.project();
    // No preparation starts while the model is busy, another one is being prepared or no project
    // is open.
    if (m_model.busy() || m_state.preparingOperation() || !project)
        return;
    const QString projectID = project->id;
    const bool lightroom = project->lightroomImported;
    const std::vector<Asset> assets = m_model.contextSelection(clickedID);
    if (assets.empty())
        return;
    if (!m_model.selectedIDs().contains(clickedID))
        m_model.select(clickedID, false);
    PlatformServices *platform = m_model.platform();
    if (!platform)
        return;
    OpenPanelOptions options;
    options.chooseFolders = true;
    options.chooseFiles = false;
    options.multipleSelection = false;
    options.prompt = u"选择"_s + title(request) + u"目标"_s;
    options.message = u"将"_s + title(request) + u" "_s + QString::number(assets.size())
        + u" 件所选素材，保留原文件名；接下来预检并确认。"_s;
    const std::optional<QList<QUrl>> chosen = platform->runOpenPanel(options);
    // A cancelled panel, an empty choice or a non-local URL ends here, before the preparing flag
    // is set.
    if (!chosen || chosen->isEmpty() || !chosen->first().isLocalFile())
        return;
    const QString target = chosen->first().toLocalFile();

    m_state.setPreparingOperation(true);
    // The assets, target and project ID are captured by value, so the task works on its own
    // copies.
    auto prepared = Background::run(m_pool, [assets, target, projectID, request, lightroom] {
        return FileOrganizer::prepare(assets, target, projectID, request, lightroom);
    });
    // The plan is stored only if the same project is still open, an error goes to the model, and
    // the preparing flag is cleared in every case.
    Background::deliver(this, prepared, [this, projectID](Background::Outcome<OrganizerPlan> outcome) {
        if (outcome.error)
            m_model.setError(*outcome.error);
        else if (m_model.project() && m_model.project()->id == projectID)
            m_state.setOrganizerPlan(*outcome.value);
        m_state.setPreparingOperation(false);
    });
}

} // namespace Talvex
