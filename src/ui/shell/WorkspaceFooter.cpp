// The workspace's footer: the status line with the model's progress and messages, and the elided label it uses.
#include "shell/WorkspaceFooter.h"

#include <algorithm>

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QTimer>

#include "foundation/Glyphs.h"

using namespace Qt::StringLiterals;

namespace Talvex
{

namespace
{
// A frame at 60 Hz.
constexpr int kFrameMs = 16;
} // namespace

namespace WorkspaceText
{
const QString kAutoWriteLine = u"本地工作 · 照片星级自动写入"_s;
const QString kManualLine = u"本地工作 · 标注独立保存"_s;
// Where the support folder takes no new files no star can be queued for the photos.
const QString kKeptInAppLine = u"本地工作 · 星级只保存在应用内"_s;
} // namespace WorkspaceText

ElidedLabel::ElidedLabel(QWidget *parent)
    : QWidget(parent)
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void ElidedLabel::setText(const QString &text)
{
    if (m_text == text)
        return;
    m_text = text;
    setAccessibleName(text);
    setToolTip(text);
    update();
}

QString ElidedLabel::shownText() const { return fontMetrics().elidedText(m_text, Qt::ElideMiddle, width()); }

QSize ElidedLabel::sizeHint() const { return QSize(40, fontMetrics().height()); }

QSize ElidedLabel::minimumSizeHint() const { return QSize(20, fontMetrics().height()); }

void ElidedLabel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setPen(Theme::muted());
    painter.drawText(rect(), Qt::AlignVCenter | Qt::AlignRight, shownText());
}

WorkspaceFooter::WorkspaceFooter(AppModel &model, QWidget *parent)
    : FilledBox(Theme::Token::Sidebar, parent)
    , m_model(model)
{
    setObjectName(u"footer"_s);
    setFixedHeight(32);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(22, 0, 22, 0);
    layout->setSpacing(8);
    layout->addWidget(new SymbolView(u"internaldrive"_s, 12, Theme::Token::Muted, this));
    layout->addWidget(new TokenLabel(u"·"_s, uiFont(10), Theme::Token::Muted, this));
    auto *version = new TokenLabel(u"Linux 1.0"_s, uiFont(10), Theme::Token::Muted, this);
    version->setObjectName(u"version"_s);
    layout->addWidget(version);
    layout->addStretch();

    m_busyStatus = new QWidget(this);
    auto *busyLayout = new QHBoxLayout(m_busyStatus);
    busyLayout->setContentsMargins(0, 0, 0, 0);
    busyLayout->setSpacing(8);
    m_progress = new QProgressBar(m_busyStatus);
    m_progress->setObjectName(u"footerProgress"_s);
    m_progress->setRange(0, 1000);
    m_progress->setTextVisible(false);
    m_progress->setFixedSize(110, 6);
    busyLayout->addWidget(m_progress);
    m_activity = new QLabel(m_busyStatus);
    m_activity->setObjectName(u"footerActivity"_s);
    m_activity->setTextFormat(Qt::PlainText);
    m_activity->setFont(uiFont(10));
    m_activity->setFixedSize(0, m_activity->sizeHint().height());
    busyLayout->addWidget(m_activity);
    m_activityPace = new QTimer(this);
    m_activityPace->setSingleShot(true);
    m_activityPace->setInterval(kFrameMs);
    connect(m_activityPace, &QTimer::timeout, this, [this] {
        if (!m_activityPending)
            return;
        m_activityPending = false;
        showActivity(m_model.activity());
        m_activityPace->start();
    });
    layout->addWidget(m_busyStatus);

    m_status = new ElidedLabel(this);
    m_status->setObjectName(u"footerStatus"_s);
    m_status->setFont(uiFont(10));
    layout->addWidget(m_status, 1);
}

void WorkspaceFooter::refresh()
{
    const bool busy = m_model.busy();
    m_busyStatus->setVisible(busy);
    m_status->setVisible(!busy);
    m_activityPace->stop();
    m_activityPending = false;
    if (busy) {
        m_progress->setValue(qRound(std::clamp(m_model.progress(), 0.0, 1.0) * 1000));
        showActivity(m_model.activity());
        return;
    }
    // Stars kept in the application alone are said for as long as that lasts, over any earlier summary.
    if (m_model.autoWriteRatings() && m_model.supportTakesNoNewFiles())
        m_status->setText(WorkspaceText::kKeptInAppLine);
    else if (!m_model.message().isEmpty())
        m_status->setText(m_model.message());
    else if (!m_model.autoWriteRatings())
        m_status->setText(WorkspaceText::kManualLine);
    else
        m_status->setText(WorkspaceText::kAutoWriteLine);
}

void WorkspaceFooter::refreshProgress()
{
    if (!m_model.busy())
        return;
    // The bar redraws itself only when its filled part moves.
    m_progress->setValue(qRound(std::clamp(m_model.progress(), 0.0, 1.0) * 1000));
    if (m_activity->text() == m_model.activity())
        return;
    if (m_activityPace->isActive()) {
        m_activityPending = true;
        return;
    }
    showActivity(m_model.activity());
    m_activityPace->start();
}

void WorkspaceFooter::showActivity(const QString &text)
{
    // A label of fixed size asks no layout above it to run again when its text changes. Its width is measured
    // again only when the text changes other than in its digits: a counter counting on keeps the width it had,
    // with room for a wider digit.
    m_activity->setText(text);
    QString shape = text;
    for (QChar &character : shape)
        if (character.isDigit())
            character = u'0';
    if (shape == m_activityShape)
        return;
    m_activityShape = shape;
    const int width = m_activity->sizeHint().width() + m_activity->fontMetrics().horizontalAdvance(u'0');
    if (width != m_activity->minimumWidth() || width != m_activity->maximumWidth())
        m_activity->setFixedWidth(width);
}

} // namespace Talvex
