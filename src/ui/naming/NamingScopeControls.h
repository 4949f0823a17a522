// The row of pickers that edits the model's naming scope; the naming and the delivery pages show one each.
#pragma once

#include <QString>
#include <QWidget>

class QComboBox;
class QPushButton;

namespace Talvex
{

class AppModel;

/// One row of pickers that edits the model's naming scope (status range, exact rating, exact colour) and a
/// clear button; shared by the naming and the delivery pages. It keeps no state: every picker shows the model's
/// value and only a user's choice writes to the model (never a redraw). It never saves the project.
class NamingScopeControls : public QWidget
{
    Q_OBJECT

public:
    explicit NamingScopeControls(AppModel &model, QWidget *parent = nullptr);

    /// The status picker's tag for the model's scope: a review status's raw value, else "all" or "approved".
    static QString scopeTag(const AppModel &model);
    /// Writes the status range of a tag: first the status (none for "approved" and "all"), then "all statuses"
    /// (true for every tag but "approved").
    static void applyScopeTag(AppModel &model, const QString &tag);

    QComboBox *statusPicker() const { return m_status; }
    QComboBox *ratingPicker() const { return m_rating; }
    QComboBox *colorPicker() const { return m_color; }
    /// "清除筛选"; hidden unless a rating or colour filter is set.
    QPushButton *clearButton() const { return m_clear; }

private:
    void refresh();

    AppModel &m_model;
    QComboBox *m_status = nullptr;
    QComboBox *m_rating = nullptr;
    QComboBox *m_color = nullptr;
    QPushButton *m_clear = nullptr;
};

} // namespace Talvex
