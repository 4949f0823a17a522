// The settings page: appearance, rating write-back, tag synchronisation, the open project and the database.
#include "pages/SettingsPage.h"

#include <array>
#include <utility>

#include <QCheckBox>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "foundation/AppearanceSetting.h"
#include "foundation/Glyphs.h"
#include "foundation/Theme.h"

using namespace Qt::StringLiterals;

namespace Talvex
{

namespace
{

// The order of this table is the left-to-right order of the segments. rawValue of each mode is
// both the stored text and the suffix of the segment's object name.
const std::array<std::pair<const char16_t *, AppAppearance>, 3> kAppearanceSegments { {
    { u"跟随系统", AppAppearance::System },
    { u"浅色", AppAppearance::Light },
    { u"深色", AppAppearance::Dark },
} };

// Fills the caller's pointer with the column layout and returns the unparented widget that holds
// it.
QWidget *panelColumn(QVBoxLayout *&layout)
{
    auto *content = new QWidget;
    layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    return content;
}

QLabel *panelTitle(const QString &text)
{
    return new ThemedLabel(text, uiFont(14, QFont::DemiBold), Theme::Token::Text);
}

} // namespace

SettingsPage::SettingsPage(PageHost &workspace, QWidget *parent)
    : QWidget(parent)
    , m_workspace(workspace)
    , m_model(workspace.model())
{
    setObjectName(u"settingsPage"_s);
    auto *outer = new QHBoxLayout(this);
    outer->setContentsMargins(32, 32, 32, 32);
    auto *column = new QWidget(this);
    // 850 minus the 32 px margins on both sides gives a 786 px cap on the column.
    column->setMaximumWidth(850 - 64);
    auto *layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(26);
    outer->addWidget(column, 1);
    // The trailing stretch takes any extra width, so the capped column stays at the left.
    outer->addStretch(0);

    layout->addWidget(new SectionTitle(u"01"_s, u"外观与偏好"_s, column));

    // Appearance: three segments that write the stored setting through the shell.
    auto *picker = new QWidget;
    picker->setObjectName(u"appearancePicker"_s);
    auto *pickerRow = new QHBoxLayout(picker);
    pickerRow->setContentsMargins(0, 0, 0, 0);
    pickerRow->setSpacing(12);
    pickerRow->addWidget(new ThemedLabel(u"应用外观"_s, uiFont(13), Theme::Token::Text));
    auto *segments = new QHBoxLayout;
    segments->setSpacing(0);
    for (const auto &[title, mode] : kAppearanceSegments) {
        auto *segment = new SegmentButton(QString::fromUtf16(title), picker);
        // updateAppearance finds the checked segment by this object name, so the name must keep
        // exactly this form.
        segment->setObjectName(u"appearance-"_s + rawValue(mode));
        const QString value = rawValue(mode);
        // Writes only when an appearance exists. updateAppearance then runs either way, so with a
        // null appearance no segment stays checked.
        connect(segment, &QPushButton::clicked, this, [this, value] {
            if (AppearanceSetting *appearance = m_workspace.appearance())
                appearance->setValue(value);
            updateAppearance();
        });
        segments->addWidget(segment);
        m_segments.append(segment);
    }
    pickerRow->addLayout(segments);
    pickerRow->addStretch(1);
    layout->addWidget(archivePanel(picker));
    if (AppearanceSetting *appearance = m_workspace.appearance())
        connect(appearance, &AppearanceSetting::changed, this, &SettingsPage::updateAppearance);

    QVBoxLayout *ratings = nullptr;
    QWidget *ratingPanel = panelColumn(ratings);
    ratings->addWidget(panelTitle(u"Lightroom 星级写入"_s));
    m_autoWrite = new QCheckBox(u"照片评星后自动写入原位元数据"_s);
    m_autoWrite->setObjectName(u"autoWriteRatings"_s);
    // clicked rather than toggled, so the setChecked in update() does not write the flag back to
    // the model.
    connect(m_autoWrite, &QCheckBox::clicked, this, [this](bool on) { m_model.setAutoWriteRatings(on); });
    ratings->addWidget(m_autoWrite);
    ratings->addWidget(new ThemedLabel(
        u"RAW 写入同目录 XMP；JPEG / DNG / TIFF / PNG / HEIC 等写入文件内评级。素材路径不变，写入前保留首份原始备份（可能额外占用磁盘空间）。Lightroom 只同步0–5星；颜色同步 Finder，状态与备注保存在软件内。"_s,
        uiFont(12), Theme::Token::Muted));
    m_ratingStatus = new ThemedLabel(QString(), uiFont(11), Theme::Token::Muted);
    m_ratingStatus->setObjectName(u"ratingWriteStatus"_s);
    ratings->addWidget(m_ratingStatus);
    ratings->addWidget(new ThemedLabel(
        u"Lightroom Classic 已导入的照片可能需要“元数据 → 从文件读取元数据”。先在 Lightroom 保存已有调整到文件，再读取外部变动，以保留尚未写出到文件的修图设置。"_s,
        uiFont(11), Theme::Token::Muted));
    auto *ratingButtons = new QHBoxLayout;
    m_writeRatings = new QPushButton(u"写入现有非零星级"_s);
    m_writeRatings->setObjectName(u"writeCurrentRatings"_s);
    m_retryRatings = new QPushButton;
    m_retryRatings->setObjectName(u"retryRatingWrites"_s);
    // Both actions are passed straight to the model; update() decides when they are enabled.
    connect(m_writeRatings, &QPushButton::clicked, this, [this] { m_model.writeCurrentRatings(); });
    connect(m_retryRatings, &QPushButton::clicked, this, [this] { m_model.retryRatingWrites(); });
    ratingButtons->addWidget(m_writeRatings);
    ratingButtons->addWidget(m_retryRatings);
    ratingButtons->addStretch(1);
    ratings->addLayout(ratingButtons);
    layout->addWidget(archivePanel(ratingPanel));

    QVBoxLayout *tags = nullptr;
    QWidget *tagPanel = panelColumn(tags);
    tags->addWidget(panelTitle(u"Finder 颜色标签同步"_s));
    tags->addWidget(new ThemedLabel(
        u"颜色标注直接写入文件的 Finder 标签，并保留其他自定义标签；切回软件时读取 Finder 的颜色变化。无色只清除标准颜色标签；Alt+0 会移除全部 Finder 标签。"_s,
        uiFont(12), Theme::Token::Muted));
    tags->addWidget(
        new ThemedLabel(u"Alt+1～7 对应 Finder 个人收藏中的标准颜色标签顺序。未加修饰键的 0～5 仍用于评星。"_s,
            uiFont(11), Theme::Token::Muted));
    m_tagStatus = new ThemedLabel(QString(), uiFont(11), Theme::Token::Muted);
    m_tagStatus->setObjectName(u"finderTagStatus"_s);
    tags->addWidget(m_tagStatus);
    auto *tagButtons = new QHBoxLayout;
    m_readTags = new QPushButton(u"读取 Finder 标签"_s);
    m_readTags->setObjectName(u"refreshFinderTags"_s);
    m_retryTags = new QPushButton;
    m_retryTags->setObjectName(u"retryFinderTags"_s);
    // The read-back runs on its own; the button does not wait for it.
    connect(m_readTags, &QPushButton::clicked, this, [this] { m_model.refreshFinderTags(); });
    connect(m_retryTags, &QPushButton::clicked, this, [this] { m_model.retryFinderTags(); });
    tagButtons->addWidget(m_readTags);
    tagButtons->addWidget(m_retryTags);
    tagButtons->addStretch(1);
    tags->addLayout(tagButtons);
    layout->addWidget(archivePanel(tagPanel));

    m_projectGroup = new QWidget(column);
    m_projectGroup->setObjectName(u"projectSettings"_s);
    auto *project = new QVBoxLayout(m_projectGroup);
    project->setContentsMargins(0, 0, 0, 0);
    project->setSpacing(26);
    QVBoxLayout *naming = nullptr;
    QWidget *namePanel = panelColumn(naming);
    naming->addWidget(panelTitle(u"当前项目名称"_s));
    m_name = new QLineEdit;
    m_name->setObjectName(u"projectName"_s);
    m_name->setPlaceholderText(u"项目名称"_s);
    // Every edit is saved as typed: no trimming, no confirm step.
    connect(m_name, &QLineEdit::textEdited, this, [this](const QString &text) {
        // The current project is copied, renamed and set back, then saved under its own label.
        // With no open project the edit is ignored, and an empty name is saved as it stands.
        std::optional<Project> edited = m_model.project();
        if (!edited)
            return;
        edited->name = text;
        m_model.setProject(edited);
        m_model.save(u"rename_project"_s);
    });
    naming->addWidget(m_name);
    project->addWidget(archivePanel(namePanel));
    m_recovery = new QPushButton;
    m_recovery->setObjectName(u"showTrashRecovery"_s);
    connect(m_recovery, &QPushButton::clicked, this, [this] { m_model.setShowTrashRecovery(true); });
    auto *recoveryRow = new QHBoxLayout;
    recoveryRow->addWidget(m_recovery);
    recoveryRow->addStretch(1);
    project->addLayout(recoveryRow);
    m_lightroom = new QCheckBox(u"此项目素材已经纳入 Lightroom Classic 目录"_s);
    m_lightroom->setObjectName(u"lightroomImported"_s);
    // clicked again, so the setChecked in update() triggers no save.
    connect(m_lightroom, &QCheckBox::clicked, this, [this](bool on) {
        std::optional<Project> edited = m_model.project();
        if (!edited)
            return;
        edited->lightroomImported = on;
        m_model.setProject(edited);
        m_model.save(u"lightroom_project_flag"_s);
    });
    project->addWidget(archivePanel(m_lightroom));
    layout->addWidget(m_projectGroup);

    QVBoxLayout *database = nullptr;
    QWidget *databasePanel = panelColumn(database);
    database->addWidget(panelTitle(u"项目数据库与审计日志"_s));
    QFont mono = uiFont(11);
    mono.setFamily(u"monospace"_s);
    // The support path is read once, here; update() does not refresh it.
    m_supportPath = new ThemedLabel(m_model.support(), mono, Theme::Token::Text);
    m_supportPath->setObjectName(u"supportPath"_s);
    m_supportPath->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    database->addWidget(m_supportPath);
    database->addWidget(new ThemedLabel(
        u"SQLite WAL 持久化；评分、备注、视频选段与命名模板均保存在此。尚未提供数据库自动备份恢复；重要标注请同时导出清单。"_s,
        uiFont(12), Theme::Token::Muted));
    m_openFolder = new QPushButton(u"在文件管理器中打开"_s);
    m_openFolder->setObjectName(u"openSupportFolder"_s);
    // Opens the support folder through the desktop's file handler as a local file URL.
    connect(m_openFolder, &QPushButton::clicked, this,
        [this] { QDesktopServices::openUrl(QUrl::fromLocalFile(m_model.support())); });
    auto *folderRow = new QHBoxLayout;
    folderRow->addWidget(m_openFolder);
    folderRow->addStretch(1);
    database->addLayout(folderRow);
    layout->addWidget(archivePanel(databasePanel));
    layout->addStretch(1);

    // Every one of these signals runs the same full refresh, which re-reads all the state it
    // shows.
    for (auto signal : { &AppModel::busyChanged, &AppModel::projectChanged, &AppModel::autoWriteRatingsChanged,
             &AppModel::pendingRatingCountChanged, &AppModel::ratingWriteStatusChanged,
             &AppModel::pendingFinderTagCountChanged, &AppModel::finderTagStatusChanged })
        connect(&m_model, signal, this, &SettingsPage::update);
    // Fills the controls once before any signal has fired.
    update();
    updateAppearance();
}

void SettingsPage::updateAppearance()
{
    // A missing appearance gives an empty text, which matches no segment name.
    const QString stored = m_workspace.appearance() ? m_workspace.appearance()->value() : QString();
    // A stored text that is none of the three checks no segment.
    for (QPushButton *segment : m_segments)
        segment->setChecked(segment->objectName() == u"appearance-"_s + stored);
}

void SettingsPage::update()
{
    // Fetched once so that every control below agrees on the busy state.
    const bool busy = m_model.busy();
    const bool autoWrite = m_model.autoWriteRatings();
    m_autoWrite->setChecked(autoWrite);
    m_ratingStatus->setText(m_model.ratingWriteStatus());
    m_ratingStatus->setVisible(!m_model.ratingWriteStatus().isEmpty());
    // Writing existing ratings needs an idle model, auto-write turned on and at least one asset.
    m_writeRatings->setEnabled(!busy && autoWrite && !m_model.assets().empty());
    m_retryRatings->setText(u"重试待写入（%1）"_s.arg(m_model.pendingRatingCount()));
    // For example, four pending writes read "重试待写入（4）". The button is enabled only while the count
    // is above zero and auto-write is on.
    m_retryRatings->setEnabled(!busy && autoWrite && m_model.pendingRatingCount() > 0);
    m_tagStatus->setText(m_model.finderTagStatus());
    m_tagStatus->setVisible(!m_model.finderTagStatus().isEmpty());
    m_readTags->setEnabled(!busy);
    m_retryTags->setText(u"重试待同步（%1）"_s.arg(m_model.pendingFinderTagCount()));
    // Tag retries do not depend on auto-write; they need only an idle model and pending tags.
    m_retryTags->setEnabled(!busy && m_model.pendingFinderTagCount() > 0);

    const std::optional<Project> &project = m_model.project();
    // Without a project the whole group is hidden, and its controls are left as they were.
    m_projectGroup->setVisible(project.has_value());
    if (project) {
        // The field keeps the user's cursor: only a name changed elsewhere replaces its text.
        if (m_name->text() != project->name)
            m_name->setText(project->name);
        // setChecked emits no clicked, so this does not re-save the flag.
        m_lightroom->setChecked(project->lightroomImported);
        // The count shows how many NAS-recycled assets the model holds; the button is disabled
        // while the model is busy.
        m_recovery->setText(u"查看与恢复 NAS 回收素材（%1）"_s.arg(m_model.nasRecycledAssets().size()));
        m_recovery->setEnabled(!busy);
    }
}

} // namespace Talvex
