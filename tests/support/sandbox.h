#pragma once
// A temporary folder for one test: real files and folders, and the real settings file
// under <sandbox>/config (XDG_CONFIG_HOME points there while the sandbox lives).

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

class Sandbox
{
public:
    Sandbox();
    ~Sandbox();

    bool isValid() const { return m_dir.isValid(); }
    QString root() const { return m_dir.path(); }
    // root + "/" + relative
    QString path(const QString &relative) const;
    // Creates the file (and its folders) with the given content; returns its full path.
    QString writeFile(const QString &relative, const QByteArray &content = QByteArray("x"));
    // Creates the folder (and its parents); returns its full path.
    QString makeFolder(const QString &relative);
    // The settings file of this sandbox.
    QString settingsFile() const;
    // Writes a solid-colour picture (format from the suffix: png, jpg, bmp, ...).
    QString writePicture(const QString &relative, int width, int height,
                         unsigned int argb = 0xff3366cc);

private:
    QTemporaryDir m_dir;
    QByteArray m_oldConfig;
    bool m_hadConfig = false;
};
