// The delivery page: the counts of the naming preview, the mapping export and the named copies.
#pragma once

#include <optional>

#include <QList>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include "naming/DeliveryConfirmation.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace Talvex
{

class AppModel;

/// The delivery page: the counts of the naming preview, the naming scope, the mapping export and the named
/// copies prepared in the background, confirmed in a sheet and handed to the model.
class DeliveryView : public QWidget
{
    Q_OBJECT

public:
    explicit DeliveryView(AppModel &model, QWidget *parent = nullptr);
    /// A sheet still open goes with the page (its buttons act on the page's plan).
    ~DeliveryView() override;

    /// Asks for a folder, then builds the copy entries and runs the preflight in the background on a snapshot of
    /// the rows; a success shows the confirmation sheet (while the page still exists), a failure goes to the
    /// model's error.
    void prepare();

    bool preparing() const { return m_preparing; }
    const std::optional<DeliveryPlan> &plan() const { return m_plan; }
    DeliveryConfirmation *confirmation() const { return m_confirmation; }
    QPushButton *backButton() const { return m_back; }
    QPushButton *csvButton() const { return m_csv; }
    QPushButton *jsonButton() const { return m_json; }
    QPushButton *prepareButton() const { return m_prepare; }
    QLabel *blockingWarning() const { return m_warning; }
    QWidget *lightroomLine() const { return m_lightroom; }
    /// The three tiles' values: rows, video segments, blocking rows.
    QStringList statValues() const;

private:
    /// Reads the naming rows afresh for the counts, then updates the controls.
    void refresh();
    /// The enabling rules from the last counts, the busy flag and `preparing`; reads no rows.
    void updateControls();
    void setPreparing(bool preparing);
    void presentPlan(DeliveryPlan plan);
    void clearPlan();

    AppModel &m_model;
    std::optional<DeliveryPlan> m_plan;
    bool m_preparing = false;
    qsizetype m_rowCount = 0;
    qsizetype m_blockingCount = 0;
    QList<QLabel *> m_stats;
    QPushButton *m_back = nullptr;
    QPushButton *m_csv = nullptr;
    QPushButton *m_json = nullptr;
    QPushButton *m_prepare = nullptr;
    QProgressBar *m_spinner = nullptr;
    QLabel *m_warning = nullptr;
    QWidget *m_lightroom = nullptr;
    QPointer<DeliveryConfirmation> m_confirmation;
};

} // namespace Talvex
