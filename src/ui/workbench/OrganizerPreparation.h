// The copy and move preparation of the workbench and its confirmation sheet.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QThreadPool>

#include "FileOrganizer.h"

namespace Talvex
{

class AppModel;
class OrganizerConfirmation;
class WorkbenchState;
class WorkbenchView;

/// The copy and move preparation of the workbench: asks for a folder through the model's panel interface,
/// prepares the plan in the background into the page state and presents the confirmation sheet while the page
/// state holds a plan.
class OrganizerPreparation : public QObject
{
    Q_OBJECT

public:
    /// Works on the page's state; the sheet is shown over the page's window and its answers are the page's
    /// confirm and cancel actions.
    explicit OrganizerPreparation(WorkbenchView &page);
    ~OrganizerPreparation() override;

    /// The sheet while a plan is shown; null otherwise.
    OrganizerConfirmation *sheet() const;

    /// Prepares a copy or move of the context selection of `clickedID`.
    void prepareOrganizer(OrganizerRequest request, const QString &clickedID);

private:
    void present();

    WorkbenchView &m_page;
    AppModel &m_model;
    WorkbenchState &m_state;
    QPointer<OrganizerConfirmation> m_sheet;
    QThreadPool m_pool;
};

} // namespace Talvex
