// The inspector: everything known about the current asset, its annotation and screening findings.
#pragma once

#include <functional>
#include <map>
#include <utility>
#include <vector>

#include <QFileInfo>
#include <QHash>
#include <QScrollArea>
#include <QString>
#include <QStringList>
#include <QThreadPool>

#include "Models.h"
#include "workbench/WorkbenchPanelTexts.h"

class QAbstractButton;
class QLabel;
class QPlainTextEdit;
class QTimer;
class QVBoxLayout;

namespace Talvex
{

class AppModel;
class NoteEditor;
class SegmentEditor;

/// Everything known about the current asset: file facts and whether the file is reachable, size, type,
/// metadata, a reading problem, colour label, note, video segments and the screening findings. Its rows are
/// built once and refilled whenever the model changes.
class InspectorView : public QScrollArea
{
    Q_OBJECT

public:
    explicit InspectorView(AppModel &model, QWidget *parent = nullptr);

    /// The metadata rows: key in the asset's metadata and the label shown, in display order.
    static const std::vector<std::pair<QString, QString>> &metadataRows();

    NoteEditor *noteEditor() const { return m_note; }
    /// The segment editors in display order.
    std::vector<SegmentEditor *> segmentEditors() const;
    /// The colour buttons in `ColorLabel` order.
    const std::vector<QAbstractButton *> &colorButtons() const { return m_colorButtons; }
    /// The texts a user sees, top to bottom, with hidden rows left out ("label: value" for information rows).
    QStringList visibleTexts() const;
    /// The availability line's text (empty until the first answer for this path).
    QString availability() const;

    /// Whether a file check is running or waiting for the one that runs.
    bool checkUnderWay() const { return m_checkRunning || !m_pendingCheck.isEmpty(); }
    /// Replaces the file check (whether the file exists, by default); it runs on a thread of the inspector's own.
    void setAvailabilityProbe(std::function<bool(const QString &path)> probe) { m_probe = std::move(probe); }

    /// How long the file check may take before the line reads "素材盘离线".
    static constexpr int kAvailabilityTimeoutMilliseconds = 1000;

public Q_SLOTS:
    void refresh();

private:
    struct InfoRow {
        QWidget *row = nullptr;
        QLabel *label = nullptr;
        QLabel *value = nullptr;
    };
    InfoRow addInfoRow(QVBoxLayout *layout, const QString &label);
    void checkAvailability(const QString &path);
    void showAvailability(const QString &path);
    void refreshSegments(const Asset &asset);
    void refreshFindings(const Asset &asset);

    AppModel &m_model;
    QWidget *m_empty = nullptr;
    QWidget *m_details = nullptr;
    QLabel *m_name = nullptr;
    QPlainTextEdit *m_path = nullptr;
    QLabel *m_availability = nullptr;
    InfoRow m_size;
    InfoRow m_type;
    std::vector<InfoRow> m_metadata;
    QLabel *m_issue = nullptr;
    std::vector<QAbstractButton *> m_colorButtons;
    NoteEditor *m_note = nullptr;
    QWidget *m_segmentSection = nullptr;
    QLabel *m_segmentHeading = nullptr;
    QVBoxLayout *m_segmentLayout = nullptr;
    std::map<QString, SegmentEditor *> m_segments;
    QLabel *m_summary = nullptr;
    QLabel *m_duplicate = nullptr;
    QLabel *m_caution = nullptr;
    QLabel *m_noFindings = nullptr;

    // The file check runs off the main thread: a volume that stopped answering never freezes the window.
    QString m_checkedPath;
    QHash<QString, bool> m_answers;
    std::function<bool(const QString &path)> m_probe = [](const QString &path) { return QFileInfo::exists(path); };
    bool m_checkRunning = false;
    QString m_pendingCheck;
    QTimer *m_checkTimeout = nullptr;
    QThreadPool m_checkPool;
};

} // namespace Talvex
