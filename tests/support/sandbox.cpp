/*
 * Gives each test a temporary folder and points XDG_CONFIG_HOME at its config subfolder while the
 * sandbox lives; the destructor restores the earlier value or unsets the variable. The helpers
 * build full paths under the root and create files, folders and pictures, making parent folders
 * first.
 */
#include "tests/support/sandbox.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>

Sandbox::Sandbox()
{
    // Records whether the variable existed, because an unset variable and an empty one are
    // restored differently.
    m_hadConfig = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
    m_oldConfig = qgetenv("XDG_CONFIG_HOME");
    QDir(m_dir.path()).mkpath(QStringLiteral("config"));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(path(QStringLiteral("config"))));
}

Sandbox::~Sandbox()
{
    if (m_hadConfig)
        qputenv("XDG_CONFIG_HOME", m_oldConfig);
    else
        qunsetenv("XDG_CONFIG_HOME");
}

QString Sandbox::path(const QString &relative) const
{
    // No separator cleanup: with root /tmp/x, path("a") gives /tmp/x/a.
    return m_dir.path() + QLatin1Char('/') + relative;
}

QString Sandbox::writeFile(const QString &relative, const QByteArray &content)
{
    const QString full = path(relative);
    QDir().mkpath(QFileInfo(full).absolutePath());
    QFile f(full);
    // A failed open writes nothing, yet the path is still returned.
    if (f.open(QIODevice::WriteOnly))
        f.write(content);
    return full;
}

QString Sandbox::makeFolder(const QString &relative)
{
    const QString full = path(relative);
    QDir().mkpath(full);
    return full;
}

QString Sandbox::settingsFile() const
{
    return path(QStringLiteral("config/Varneth.ini"));
}

QString Sandbox::writePicture(const QString &relative, int width, int height, unsigned int argb)
{
    const QString full = path(relative);
    QDir().mkpath(QFileInfo(full).absolutePath());
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(argb);
    image.save(full);
    return full;
}
