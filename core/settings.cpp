/*
 * Reads and writes single text values in one INI section and converts stored text to a 16-bit
 * whole number. Each read or write opens a fresh QSettings on filePath(), so nothing is cached
 * between calls. The typed read overloads only turn their default into text before the QString
 * overload looks the key up.
 */
#include "core/settings.h"

#include "core/error.h"

// Qt
#include <QDir>
#include <QLocale>
#include <QSettings>
#include <QStandardPaths>

#include <cfenv>
#include <cmath>

namespace lq::settings {

namespace {
const QString Application = QStringLiteral("Varneth");
const QString Section = QStringLiteral("Layerquill");

// An XDG_CONFIG_HOME that is unset, empty or relative is passed over in favour of ~/.config.
QString configFolder()
{
    QString xdg = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg))
        return xdg;
    return QDir::homePath() + QLatin1String("/.config");
}
} // namespace

QString filePath()
{
    return configFolder() + QLatin1Char('/') + Application + QLatin1String(".ini");
}

QString read(const QString &key, const QString &defaultValue)
{
    // A missing or unreadable file simply has no keys: reading never fails.
    QSettings store(filePath(), QSettings::IniFormat);
    store.beginGroup(Section);
    const QVariant value = store.value(key);
    // An absent key gives an invalid QVariant, so the default is returned; a stored value is
    // returned as text.
    if (!value.isValid())
        return defaultValue;
    return value.toString();
}

QString read(const QString &key, const char *defaultValue)
{
    return read(key, QString::fromUtf8(defaultValue));
}

QString read(const QString &key, int defaultValue)
{
    return read(key, QString::number(defaultValue));
}

QString read(const QString &key, bool defaultValue)
{
    return read(key, defaultValue ? QStringLiteral("True") : QStringLiteral("False"));
}

void write(const QString &key, const QString &value)
{
    // The config folder is made before the store is opened; mkpath also succeeds when the folder
    // already exists.
    QDir().mkpath(configFolder());
    // QSettings writes through a temporary file renamed into place under a lock file, so
    // a kill never leaves a torn file and two instances do not lose each other's keys.
    QSettings store(filePath(), QSettings::IniFormat);
    // A file that already fails to parse is refused before setValue, so sync cannot rewrite it and
    // replace the contents it could not read.
    if (store.status() == QSettings::FormatError) {
        throw Error(ErrorNumber::PathFileAccess,
                    QStringLiteral("The settings file %1 is damaged and was not changed.")
                        .arg(QDir::toNativeSeparators(filePath())));
    }
    store.beginGroup(Section);
    store.setValue(key, value);
    store.endGroup();
    // sync writes at once and sets status(), so a failed write is caught here and not only when
    // the store is destroyed.
    store.sync();
    if (store.status() != QSettings::NoError || !store.isWritable()) {
        throw Error(ErrorNumber::PathFileAccess,
                    QStringLiteral("Path/File access error: cannot write %1")
                        .arg(QDir::toNativeSeparators(filePath())));
    }
}

int toWholeNumber(const QString &text)
{
    const QString trimmed = text.trimmed();
    bool ok = false;
    // The current locale is tried first, then the C locale, so text in either form is accepted.
    double number = QLocale().toDouble(trimmed, &ok);
    if (!ok)
        number = QLocale::c().toDouble(trimmed, &ok);
    if (!ok || !std::isfinite(number))
        throw Error(ErrorNumber::TypeMismatch);
    // The rounding mode is forced to nearest-even around nearbyint and then restored: 2.5 becomes
    // 2, 3.5 becomes 4, and the caller's mode is left as it was.
    const int previous = std::fegetround();
    std::fesetround(FE_TONEAREST);
    const double rounded = std::nearbyint(number);
    std::fesetround(previous);
    // The range is checked after rounding: 32767.4 rounds to 32767 and passes, while 32767.5
    // rounds to 32768 and throws Overflow.
    if (rounded < -32768.0 || rounded > 32767.0)
        throw Error(ErrorNumber::Overflow);
    return static_cast<int>(rounded);
}

} // namespace lq::settings
