// The inspector's editors: the note of the current asset and one video segment.
#pragma once

#include <QFrame>
#include <QPlainTextEdit>
#include <QString>

#include "Models.h"
#include "workbench/WorkbenchPanelTexts.h"

class QAbstractButton;
class QComboBox;
class QLabel;
class QLineEdit;

namespace Talvex
{

class AppModel;

/// The free-text note of the current asset. Every change that makes the text differ from the stored note is
/// written through `AppModel::annotate` at once (one undo step each); a stored note changed by other means
/// (undo, redo) replaces the text without writing. Text being composed by an input method is not part of the
/// text until it is committed.
class NoteEditor : public QPlainTextEdit
{
    Q_OBJECT

public:
    explicit NoteEditor(AppModel &model, QWidget *parent = nullptr);

    /// Hands over the current asset. Another asset starts from its stored note; the same asset with a new
    /// stored note takes it unless the text already equals it. Never writes.
    void setAsset(const Asset &asset);
    const std::optional<QString> &assetID() const { return m_assetID; }

protected:
    void resizeEvent(QResizeEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void textEdited();
    void fitHeight();

    AppModel &m_model;
    std::optional<QString> m_assetID;
    QString m_storedNote;
    bool m_applying = false;
};

/// One virtual segment of a video: title, in and out times, rating and note, and its removal. Every edit
/// replaces the stored segment through `AppModel::updateSegment`.
class SegmentEditor : public QFrame
{
    Q_OBJECT

public:
    SegmentEditor(AppModel &model, const QString &assetID, const VideoSegment &segment, QWidget *parent = nullptr);

    /// A fresh copy of the stored segment; fields being edited keep their cursor when the value is unchanged.
    void setSegment(const VideoSegment &segment);
    const VideoSegment &segment() const { return m_segment; }
    QLineEdit *titleField() const { return m_title; }
    QLineEdit *noteField() const { return m_note; }
    QComboBox *ratingPicker() const { return m_rating; }
    QAbstractButton *removeButton() const { return m_remove; }
    QLabel *timeLabel() const { return m_time; }

    /// The in and out times as shown: "00:01:30.500 → 00:01:32.000"; "--:--" for a time scale of 0.
    static QString timeLine(const VideoSegment &segment);

protected:
    void paintEvent(QPaintEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    AppModel &m_model;
    QString m_assetID;
    VideoSegment m_segment;
    QLineEdit *m_title = nullptr;
    QLabel *m_time = nullptr;
    QComboBox *m_rating = nullptr;
    QAbstractButton *m_remove = nullptr;
    QLineEdit *m_note = nullptr;
};

} // namespace Talvex
