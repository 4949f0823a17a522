// A prepared delivery (the rows, their copy entries and the chosen folder) and the sheet that confirms it.
#pragma once

#include <vector>

#include <QString>
#include <QUrl>

#include "Naming.h"
#include "foundation/PlanConfirmation.h"

class QListView;

namespace Talvex
{

class AppModel;

/// A prepared delivery awaiting confirmation: the rows as they were when the folder was chosen, their copy
/// entries and the chosen folder.
struct DeliveryPlan {
    QString id;
    std::vector<NamingRow> rows;
    std::vector<CopyEntry> entries;
    QUrl target;
};

/// The confirmation sheet of a delivery: every copy entry, "取消" and the confirm button.
class DeliveryConfirmation : public PlanConfirmation
{
    Q_OBJECT

public:
    DeliveryConfirmation(
        const DeliveryPlan &plan, AppModel &model, Action confirm, Action cancel, QWidget *parent = nullptr);

    QListView *entryList() const { return m_list; }

private:
    QListView *m_list = nullptr;
};

} // namespace Talvex
