// The naming page: the frame that holds its rules editor, scope, preview and selection (NamingView).
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include <QDialog>
#include <QFrame>
#include <QPointer>
#include <QSet>

#include "FileOrganizer.h"
#include "Naming.h"
#include "NamingTemplateFile.h"
#include "foundation/PlanConfirmation.h"
#include "naming/NamingPreview.h"
#include "naming/NamingScopeControls.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListView;
class QMenu;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace Talvex
{

class AppModel;
class ThumbnailStore;

// ---- The naming page --------------------------------------------------------------------------------------------

/// The naming page: the rules editor of the open project's naming template, the naming scope, the name preview
/// as a list or a grid, the page's own selection and the copy, move and restore of the selected files.
/// Every rule change is one template edit and one "naming_template" save.
/// Its definitions are spread by concern: NamingView.cpp (the frame, the state and the file operations),
/// NamingRules.cpp (the rules editor and the rule edits), NamingTemplateMenu.cpp (the template menu and the
/// save-template sheet) and NamingPreview.cpp (the list and the grid).
class NamingView : public QWidget
{
    Q_OBJECT

public:
    /// Stored settings of the page.
    static inline const QString kLayoutKey = QStringLiteral("namingPreviewLayout");
    static inline const QString kRulesExpandedKey = QStringLiteral("namingRulesExpanded");

    explicit NamingView(AppModel &model, QWidget *parent = nullptr);
    ~NamingView() override;

    /// The open project's template, or the default one without a project.
    NamingTemplate currentTemplate() const;
    /// The snapshot of the model's naming rows.
    const std::vector<NamingRow> &rows() const { return m_rows; }
    /// The rows the preview shows: all, or only those with a warning or an error while "missing only" is on.
    const std::vector<NamingRow> &visibleRows() const { return m_missingOnly ? m_visibleRows : m_rows; }
    const QSet<QString> &visibleIDs() const { return m_visibleIDs; }
    const QSet<QString> &selectedIDs() const { return m_selectedIDs; }
    /// The selection binding of one row.
    bool isSelected(const QString &id) const { return m_selectedIDs.contains(id); }
    void setSelected(const QString &id, bool selected);

    bool missingOnly() const { return m_missingOnly; }
    QString previewLayout() const;
    bool rulesExpanded() const;
    const std::optional<OrganizerPlan> &organizerPlan() const { return m_organizerPlan; }
    bool preparingOperation() const { return m_preparing; }
    bool showSaveTemplate() const { return m_saveSheet != nullptr; }
    const QString &templateName() const { return m_templateName; }

    // ---- Rule edits (each one edit and one save) ----
    void editTemplate(const std::function<void(NamingTemplate &)> &change);
    void preset(const std::vector<NamingField> &fields);
    /// Swaps the field with its neighbour `offset` places away; nothing when that place does not exist.
    void move(NamingField field, int offset);
    /// A drop of `strings` onto the chip of `target`: the dragged field takes the target's place. False (and
    /// nothing saved) when refused.
    bool dropField(const QStringList &strings, NamingField target);
    /// Whether such a drop would be taken (see `dropField`).
    bool dropAllowed(const QStringList &strings, NamingField target) const;
    void applySaved(const SavedNamingTemplate &entry);

    // ---- File operations ----
    void prepareOrganizer(OrganizerRequest request);
    void prepareRecovery();

    // ---- Parts that tests and the delivery page reach ----
    QPushButton *rulesButton() const { return m_rulesButton; }
    QPushButton *deliveryButton() const { return m_deliveryButton; }
    QLabel *noProjectHint() const { return m_noProject; }
    QWidget *rulesPanel() const { return m_rulesPanel; }
    QLabel *countLabel() const { return m_count; }
    QCheckBox *missingOnlyBox() const { return m_missingOnlyBox; }
    QPushButton *listButton() const { return m_listButton; }
    QPushButton *gridButton() const { return m_gridButton; }
    NamingScopeControls *scopeControls() const { return m_scope; }
    QPushButton *originalButton() const { return m_originalButton; }
    QMenu *templateMenu() const { return m_templateMenu; }
    QMenu *presetMenu() const { return m_presetMenu; }
    QMenu *fieldMenu() const { return m_fieldMenu; }
    /// The chips in template order.
    QList<QFrame *> chips() const;
    QLabel *emptyFieldsHint() const { return m_emptyFields; }
    QLineEdit *sceneField() const { return m_scene; }
    QComboBox *separatorPicker() const { return m_separator; }
    QLineEdit *startField() const { return m_start; }
    QComboBox *digitsPicker() const { return m_digits; }
    QComboBox *missingPicker() const { return m_missing; }
    QCheckBox *selectAllBox() const { return m_selectAll; }
    QLabel *selectionCount() const { return m_selectionCount; }
    QPushButton *clearSelectionButton() const { return m_clearSelection; }
    QPushButton *restoreButton() const { return m_restore; }
    QPushButton *copyButton() const { return m_copy; }
    QPushButton *moveButton() const { return m_move; }
    QProgressBar *preparingIndicator() const { return m_preparingIndicator; }
    /// The empty result state, the list or the grid.
    QStackedWidget *previewStack() const { return m_previewStack; }
    QWidget *emptyState() const { return m_emptyState; }
    QPushButton *clearRatingColorButton() const { return m_clearRatingColor; }
    QPushButton *widenScopeButton() const { return m_widenScope; }
    QListView *previewList() const { return m_list; }
    QListView *previewGrid() const { return m_grid; }
    QLabel *gridEmptyNote() const { return m_gridEmpty; }
    NamingPreviewModel *previewModel() const { return m_preview; }
    QDialog *saveTemplateSheet() const { return m_saveSheet; }
    QDialog *confirmationSheet() const;
    ThumbnailStore &thumbnails() const { return *m_thumbnails; }
    /// How many thumbnails the grid has asked for (painted cards only).
    qint64 thumbnailRequests() const { return m_thumbnailRequests; }
    void countThumbnailRequest() { ++m_thumbnailRequests; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *buildHeader();
    QWidget *buildRules();
    QWidget *buildScope();
    QWidget *buildPreview();
    void reload();
    void refreshRules();
    void rebuildChips(const std::vector<NamingField> &fields);
    void refreshTemplateMenu();
    void refreshSelectionBar();
    void refreshPreviewForm();
    /// Filters the rows (the new snapshot when given, else the current one) and resets the views once.
    void applyVisible(std::vector<NamingRow> *rows = nullptr);
    void setMissingOnly(bool on);
    void setPreviewLayout(const QString &layout);
    void setRulesExpanded(bool expanded);
    void showRulesExpanded(bool expanded);
    void replaceSelection(QSet<QString> ids);
    void openSaveTemplate();
    void setPreparing(bool preparing);
    void presentPlan(const OrganizerPlan &plan);
    void layoutGrid();
    void copyCurrentName(QListView *view);
    void commitStart();

    AppModel &m_model;
    ThumbnailStore *m_thumbnails = nullptr;
    NamingPreviewModel *m_preview = nullptr;
    bool m_missingOnly = false;
    QSet<QString> m_selectedIDs;
    std::optional<OrganizerPlan> m_organizerPlan;
    bool m_preparing = false;
    QString m_templateName;
    std::vector<NamingRow> m_rows;
    std::vector<NamingRow> m_visibleRows;
    QSet<QString> m_visibleIDs;
    std::optional<QString> m_projectID;
    std::vector<NamingField> m_shownFields;
    bool m_chipsShown = false;
    qint64 m_thumbnailRequests = 0;

    QPushButton *m_rulesButton = nullptr;
    QPushButton *m_deliveryButton = nullptr;
    QLabel *m_noProject = nullptr;
    QWidget *m_projectContent = nullptr;
    QWidget *m_rulesPanel = nullptr;
    QPushButton *m_originalButton = nullptr;
    QToolButton *m_templateButton = nullptr;
    QMenu *m_templateMenu = nullptr;
    QMenu *m_presetMenu = nullptr;
    QMenu *m_fieldMenu = nullptr;
    QScrollArea *m_strip = nullptr;
    QWidget *m_chipRow = nullptr;
    QLabel *m_emptyFields = nullptr;
    QLineEdit *m_scene = nullptr;
    QComboBox *m_separator = nullptr;
    QLineEdit *m_start = nullptr;
    QComboBox *m_digits = nullptr;
    QComboBox *m_missing = nullptr;
    QLabel *m_count = nullptr;
    QCheckBox *m_missingOnlyBox = nullptr;
    QPushButton *m_listButton = nullptr;
    QPushButton *m_gridButton = nullptr;
    NamingScopeControls *m_scope = nullptr;
    QCheckBox *m_selectAll = nullptr;
    QLabel *m_selectionCount = nullptr;
    QPushButton *m_clearSelection = nullptr;
    QPushButton *m_restore = nullptr;
    QPushButton *m_copy = nullptr;
    QPushButton *m_move = nullptr;
    QProgressBar *m_preparingIndicator = nullptr;
    QStackedWidget *m_previewStack = nullptr;
    QWidget *m_emptyState = nullptr;
    QPushButton *m_clearRatingColor = nullptr;
    QPushButton *m_widenScope = nullptr;
    QListView *m_list = nullptr;
    QListView *m_grid = nullptr;
    QLabel *m_gridEmpty = nullptr;
    QPointer<QDialog> m_saveSheet;
    QPointer<OrganizerConfirmation> m_confirmation;
};

} // namespace Talvex
