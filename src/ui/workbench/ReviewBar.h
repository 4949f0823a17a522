// The review bar under the viewer: previous and next, stars, review statuses and the trash button.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include <QWidget>

#include "Models.h"

class QAction;
class QMenu;

namespace Talvex
{

class AppModel;
class SmallIconButton;
class SymbolButton;
class WorkbenchState;

/// The strip under the viewer: previous and next, five stars (pressing the current rating clears it), four review
/// statuses and the trash button with the recovery entry in its context menu.
class ReviewBar : public QWidget
{
public:
    ReviewBar(AppModel &model, WorkbenchState &state, QWidget *parent);
    void refresh(const std::optional<Asset> &current);

    /// The recovery entry of the trash button's context menu, added to `menu`.
    QAction *recoveryAction(QMenu &menu);

private:
    void pressStar(int n);
    bool hasRecycledAssets() const;
    void requestTrash();

    AppModel &m_model;
    WorkbenchState &m_state;
    std::vector<SymbolButton *> m_stars;
    std::vector<std::pair<ReviewStatus, SymbolButton *>> m_statuses;
    SmallIconButton *m_trash = nullptr;
};

} // namespace Talvex
