// The stored appearance setting: reads and writes "appAppearance" and applies it to the theme.
#include "foundation/AppearanceSetting.h"

#include <QSettings>

#include "foundation/Theme.h"

using namespace Qt::StringLiterals;

namespace Talvex
{

namespace
{

const QString kAppearanceKey = u"appAppearance"_s;

} // namespace

AppearanceSetting::AppearanceSetting(QSettings &settings, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
{
}

QString AppearanceSetting::value() const
{
    return m_settings.value(kAppearanceKey, rawValue(AppAppearance::System)).toString();
}

void AppearanceSetting::setValue(const QString &value)
{
    m_settings.setValue(kAppearanceKey, value);
    apply();
    Q_EMIT changed();
}

void AppearanceSetting::apply()
{
    // Only the exact texts "light" and "dark" force a palette; anything else follows the system.
    Theme::setAppearance(appAppearanceFromRaw(value()).value_or(AppAppearance::System));
}

} // namespace Talvex
