#pragma once
// Internal to the folder scan and listing: raw directory access shared by both.

#include <QByteArray>
#include <QString>

#include <functional>
#include <vector>

#include <sys/stat.h>

namespace lq::intake::detail {

struct ListedFile
{
    QString name;
    int attributes;
};

// The files of folder matching pattern that open read-only, with their attribute values
// (seam applied), in directory order. Nothing when the folder cannot be listed.
std::vector<ListedFile> listMatchingFiles(const QString &folder, const QString &pattern);

// A name from the directory as text; false when the bytes are not valid UTF-8.
bool decodeName(const char *bytes, QString &name);

// The attribute hook, or an empty function.
const std::function<int(const QString &, int)> &attributeHook();
const std::function<void(const QString &)> &listingHook();

// The path as the system takes it.
inline QByteArray systemPath(const QString &path)
{
    return path.toUtf8();
}

// Lets the window handle pending input during long walks.
void processEvents();

} // namespace lq::intake::detail
