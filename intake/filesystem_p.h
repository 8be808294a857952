#pragma once
// Internal to the folder scan and listing: raw directory access shared by both.

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

#include <sys/stat.h>

namespace lq::intake::detail {

struct ListedFile
{
    QString name;
    int attributes;
};

// One folder's entries other than folders, as one reading of the directory gave them:
// raw names (NUL-terminated, back to back) and their directory types, in directory order.
struct FolderEntries
{
    QByteArray names;
    std::vector<std::pair<qsizetype, unsigned char>> entries; // offset into names, d_type
};

// What the scan read of each folder it listed, by collection entry (ending in "/"), so the
// listing that follows in the same command need not read the directory again.
using FolderListings = QHash<QString, FolderEntries>;

// The files of folder matching pattern that open read-only, with their attribute values
// (seam applied), in directory order. Nothing when the folder cannot be listed. With known
// entries the directory is not read again; the tests on each file are made as ever.
std::vector<ListedFile> listMatchingFiles(const QString &folder, const QString &pattern,
                                          const FolderEntries *known = nullptr);

// GetSubDirectories2016, keeping in listings what it read of every folder it listed.
void scanFolders(QStringList &folders, bool recurse, FolderListings *listings);

// AppendFolderFiles, taking (and dropping) entry's listing from listings when the scan kept
// one.
void appendFolderFiles(const QString &entry, const QString &pattern,
                       const std::function<void(const QString &)> &append,
                       const std::function<void(int)> &failed, FolderListings *listings);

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
