// The stored appearance setting, which the settings page writes and the application applies at start.
#pragma once

#include <QObject>
#include <QString>

class QSettings;

namespace Talvex
{

/// The stored appearance ("appAppearance": "system", "light" or "dark"). Settings do not notify, so this one
/// object writes the value and applies it to every view; any other stored text follows the system.
class AppearanceSetting : public QObject
{
    Q_OBJECT

public:
    explicit AppearanceSetting(QSettings &settings, QObject *parent = nullptr);

    /// The stored text, "system" when none is stored.
    QString value() const;
    /// Stores the text and applies it.
    void setValue(const QString &value);
    /// Applies the stored value again.
    void apply();

Q_SIGNALS:
    void changed();

private:
    QSettings &m_settings;
};

} // namespace Talvex
