// The naming scope's pickers (status range, rating, colour), shared by the naming and the delivery pages.
#include "naming/NamingScopeControls.h"

#include <algorithm>

#include <QComboBox>
#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>

#include "AppModel.h"
#include "foundation/Glyphs.h"
#include "foundation/Theme.h"

using namespace Qt::Literals::StringLiterals;

namespace Talvex
{

namespace
{

// These two status entries sit beside the ones carrying a ReviewStatus raw value; scopeTag and
// applyScopeTag map between all of them and the model.
const QString kScopeApproved = u"approved"_s;
const QString kScopeAll = u"all"_s;

// The colour picker's swatch: a ring for "no colour", a filled dot for the others.
QIcon swatchIcon(ColorLabel label)
{
    // Draws a 14-pixel circle at (5, 5) on a transparent 24-pixel pixmap; the None label gets a
    // 2-pixel ring in its colour.
    QPixmap pixmap(QSize(24, 24));
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor colour = labelColor(label);
    if (label == ColorLabel::None) {
        painter.setPen(QPen(colour, 2));
        painter.setBrush(Qt::NoBrush);
    } else {
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour);
    }
    painter.drawEllipse(QRectF(5, 5, 14, 14));
    return QIcon(pixmap);
}

QComboBox *scopePicker(const QString &accessibleName, int width, QWidget *parent)
{
    auto *picker = new QComboBox(parent);
    picker->setAccessibleName(accessibleName);
    picker->setFixedWidth(width);
    picker->setFont(uiFont(11));
    return picker;
}

} // namespace

NamingScopeControls::NamingScopeControls(AppModel &model, QWidget *parent)
    : QWidget(parent)
    , m_model(model)
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);

    m_status = scopePicker(u"素材状态范围"_s, 185, this);
    m_status->addItem(u"精选与保留"_s, kScopeApproved);
    m_status->addItem(u"全部素材（含待淘汰）"_s, kScopeAll);
    for (ReviewStatus status : allCases<ReviewStatus>())
        m_status->addItem(title(status), rawValue(status));

    m_rating = scopePicker(u"星级筛选"_s, 125, this);
    // The all-ratings entry has invalid data, which the handler turns into no filter; 0 means
    // unrated, which is a filter of its own.
    m_rating->addItem(u"全部星级"_s, QVariant());
    m_rating->addItem(u"未评级（0 星）"_s, qint64(0));
    for (qint64 stars = 1; stars <= 5; ++stars)
        m_rating->addItem(u"%1 星"_s.arg(stars), stars);

    m_color = scopePicker(u"颜色筛选"_s, 125, this);
    // As with ratings, the all-colours entry has invalid data, meaning no filter.
    m_color->addItem(u"全部颜色"_s, QVariant());
    for (ColorLabel label : allCases<ColorLabel>()) {
        m_color->addItem(swatchIcon(label), title(label), rawValue(label));
        // Each colour entry's text is drawn in that label's colour.
        m_color->setItemData(m_color->count() - 1, labelColor(label), Qt::ForegroundRole);
    }

    m_clear = new QPushButton(u"清除筛选"_s, this);
    m_clear->setFlat(true);
    m_clear->setFont(uiFont(11));
    m_clear->setCursor(Qt::PointingHandCursor);
    QPalette accent = m_clear->palette();
    accent.setColor(QPalette::ButtonText, Theme::accent());
    m_clear->setPalette(accent);

    layout->addWidget(m_status);
    layout->addWidget(m_rating);
    layout->addWidget(m_color);
    layout->addWidget(m_clear);
    layout->addStretch(1);

    // Only a user's choice writes: `activated` fires for a chosen entry (also the one already shown), never
    // for the refresh below.
    connect(m_status, &QComboBox::activated, this,
        [this](int index) { applyScopeTag(m_model, m_status->itemData(index).toString()); });
    connect(m_rating, &QComboBox::activated, this, [this](int index) {
        const QVariant value = m_rating->itemData(index);
        // Valid data becomes a rating filter; the invalid data of the first entry clears it.
        m_model.setNamingRating(value.isValid() ? std::optional<qint64>(value.toLongLong()) : std::nullopt);
    });
    connect(m_color, &QComboBox::activated, this, [this](int index) {
        const QVariant value = m_color->itemData(index);
        m_model.setNamingColor(value.isValid() ? fromRaw<ColorLabel>(value.toString()) : std::nullopt);
    });
    // Clears only the rating and colour filters; the status scope is left as it is.
    connect(m_clear, &QPushButton::clicked, this, [this] {
        m_model.setNamingRating(std::nullopt);
        m_model.setNamingColor(std::nullopt);
    });
    // A change to any of these four model values re-syncs every picker.
    for (auto signal : { &AppModel::namingAllChanged, &AppModel::namingStatusChanged, &AppModel::namingRatingChanged,
             &AppModel::namingColorChanged })
        connect(&m_model, signal, this, &NamingScopeControls::refresh);
    refresh();
}

QString NamingScopeControls::scopeTag(const AppModel &model)
{
    // A chosen status takes precedence; without one, the namingAll flag picks between the two
    // general tags.
    if (model.namingStatus())
        return rawValue(*model.namingStatus());
    return model.namingAll() ? kScopeAll : kScopeApproved;
}

void NamingScopeControls::applyScopeTag(AppModel &model, const QString &tag)
{
    // The status is set from the tag's parse, and namingAll is set true for every tag except the
    // approved one.
    model.setNamingStatus(fromRaw<ReviewStatus>(tag));
    model.setNamingAll(tag != kScopeApproved);
}

void NamingScopeControls::refresh()
{
    const QSignalBlocker blockStatus(m_status);
    const QSignalBlocker blockRating(m_rating);
    const QSignalBlocker blockColor(m_color);
    // A tag that matches no entry, with findData giving -1, falls back to the first entry.
    m_status->setCurrentIndex(std::max(0, m_status->findData(scopeTag(m_model))));
    const std::optional<qint64> rating = m_model.namingRating();
    m_rating->setCurrentIndex(rating ? std::max(0, m_rating->findData(*rating)) : 0);
    const std::optional<ColorLabel> color = m_model.namingColor();
    m_color->setCurrentIndex(color ? std::max(0, m_color->findData(rawValue(*color))) : 0);
    // The closed picker shows the chosen colour's swatch colour too.
    QPalette palette = m_color->palette();
    palette.setColor(QPalette::ButtonText, color ? labelColor(*color) : Theme::text());
    m_color->setPalette(palette);
    // The clear button shows only while a rating or colour filter is set.
    m_clear->setVisible(rating.has_value() || color.has_value());
}

} // namespace Talvex
