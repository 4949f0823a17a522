// The settings page: appearance, rating write-back, tag synchronisation, the open project and the database.
#pragma once

#include <QList>
#include <QWidget>

#include "AppModel.h"
#include "pages/PageHost.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace Talvex
{

/// The settings page: appearance, rating write-back, tag synchronisation, the open project's name, recovery
/// area and Lightroom flag, and where the database lives.
class SettingsPage : public QWidget
{
    Q_OBJECT

public:
    SettingsPage(PageHost &workspace, QWidget *parent = nullptr);

    /// The appearance segments: "跟随系统", "浅色", "深色".
    QList<QPushButton *> appearanceSegments() const { return m_segments; }
    QCheckBox *autoWriteToggle() const { return m_autoWrite; }
    QPushButton *writeRatingsButton() const { return m_writeRatings; }
    QPushButton *retryRatingsButton() const { return m_retryRatings; }
    QPushButton *readTagsButton() const { return m_readTags; }
    QPushButton *retryTagsButton() const { return m_retryTags; }
    QLineEdit *nameField() const { return m_name; }
    QPushButton *recoveryButton() const { return m_recovery; }
    QCheckBox *lightroomToggle() const { return m_lightroom; }
    QPushButton *openFolderButton() const { return m_openFolder; }
    QWidget *projectGroup() const { return m_projectGroup; }
    QLabel *ratingStatus() const { return m_ratingStatus; }
    QLabel *tagStatus() const { return m_tagStatus; }
    QLabel *supportPath() const { return m_supportPath; }

private:
    void update();
    void updateAppearance();

    PageHost &m_workspace;
    AppModel &m_model;
    QList<QPushButton *> m_segments;
    QCheckBox *m_autoWrite = nullptr;
    QLabel *m_ratingStatus = nullptr;
    QPushButton *m_writeRatings = nullptr;
    QPushButton *m_retryRatings = nullptr;
    QLabel *m_tagStatus = nullptr;
    QPushButton *m_readTags = nullptr;
    QPushButton *m_retryTags = nullptr;
    QWidget *m_projectGroup = nullptr;
    QLineEdit *m_name = nullptr;
    QPushButton *m_recovery = nullptr;
    QCheckBox *m_lightroom = nullptr;
    QLabel *m_supportPath = nullptr;
    QPushButton *m_openFolder = nullptr;
};

} // namespace Talvex
