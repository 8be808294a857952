#pragma once
// The file-system procedures the folder adders share: the level-order folder scan
// (GetSubDirectories2016), the listing of one folder's files (ListFiles) and the quiet tests
// they stand on. A folder collection is a QStringList of folder paths, each ending in "/".
//
//     QStringList folders{chosen + "/"};
//     GetSubDirectories2016(folders, true);        // chosen first, then level by level
//     for (const QString &v : folders) AppendFolderFiles(v, "*.jpg", append, failed);

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class QWidget;

namespace lq {
class PathList;
class PointerShape;
} // namespace lq

namespace lq::intake {

// "Add All Image Files In Folder": asks for an extension (offering the stored "Extension",
// "*" the first time) and a folder, remembers both ("Extension", "LastFolder"), then, under
// the hourglass, appends every file of the folder and its subfolders whose name matches
// "*." + extension, level by level. Names beginning with "~" and hidden files (attribute
// value 34) are left out. Cancel in either dialog ends the command; a failing step shows
// the error report and the command goes on.
void PushButton1_Click(QWidget *owner, PathList &list, PointerShape &pointer);

// Attribute bits, as this platform gives them (see FileAttributes).
namespace Attribute {
constexpr int Hidden = 2; // the name begins with "."
constexpr int System = 4; // never set here; only the test seam produces it
constexpr int Directory = 16;
constexpr int Archive = 32;        // every regular file
constexpr int ReparsePoint = 1024; // a symbolic link
} // namespace Attribute

// Folders with exactly these values are neither entered nor returned, unless they are the
// root: hidden + system (22) and the same on a link (1046).
constexpr int HiddenSystemFolder = 22;
constexpr int HiddenSystemLinkFolder = 1046;
// Files with exactly this value (hidden, nothing else) are not added from folders.
constexpr int HiddenFile = 34;
// Paths and names this long or longer are not entered.
constexpr int MaxPathLength = 260;

// Extends folders with every qualifying folder below its entries, level by level: the
// entries first, then all their subfolders, then the next level, siblings in directory
// order. A folder that cannot be listed (no rights, or gone) is removed quietly, with its
// subtree. A folder reached through a symbolic link is entered at most once per real folder,
// so link cycles end. Keeps the window responsive (events are processed per folder).
// Unexpected failures show the error report and the scan goes on.
void GetSubDirectories2016(QStringList &folders, bool recurse);

// The names (no folder part) of the files in folder that match pattern and CanOpenFile,
// hidden files included, folders never, in directory order. The result is 1-based:
// position 0 is unused and holds empty text, names fill positions 1 to size() - 1 (the
// upper bound). No match (or a folder that cannot be listed) gives just the empty
// position 0, so a loop from 1 to the upper bound does nothing. Names that are not valid
// UTF-8 cannot be named back to the system faithfully and are left out.
QStringList ListFiles(const QString &folder, const QString &pattern);

// A read-only open of a regular file (links followed) succeeds. Never fails.
bool CanOpenFile(const QString &path);
// The path (links followed) is a folder. Never fails.
bool IsFolder(const QString &path);
// The folder name must be skipped: it holds a code point below 32, from 127 to 159, or
// U+FFFD (the stand-in for bytes that are not UTF-8). "?" is an ordinary character here.
bool HasUnsafeChars(const QString &name);
// Case-insensitive wildcard match of the whole name ("*" any run, "?" one character);
// "*.*" matches every name, with or without a dot.
bool MatchesPattern(const QString &name, const QString &pattern);

// The attribute value of path (links followed for the directory and archive bits), or
// nothing when it cannot be read.
std::optional<int> FileAttributes(const QString &path);

// The per-folder step the folder and drop commands share: lists entry (a collection entry,
// ending in "/") with pattern and appends, in listing order, each file whose name does not
// begin with "~" and whose attribute value is not exactly 34, joined and tidied by CleanPath.
// A failing step calls failed(line) from inside its catch block (120 strip, 122 list,
// 126 name test, 128 join, 132 append) and the walk goes on with the next step.
void AppendFolderFiles(const QString &entry, const QString &pattern,
                       const std::function<void(const QString &path)> &append,
                       const std::function<void(int line)> &failed);

// Every file of folder's tree (folder itself first, then level by level) whose name matches
// pattern, as the folder command finds them: GetSubDirectories2016, then AppendFolderFiles
// on each folder, each directory read once. failed as for AppendFolderFiles.
QStringList FolderTreeFiles(const QString &folder, const QString &pattern,
                            const std::function<void(int line)> &failed);

// Seams for tests: this platform never produces some attribute values (system) and cannot
// refuse a listing to root. Pass an empty function to remove a hook.
namespace testing {
// Sees every attribute value the scan and the listing read and may replace it. Folders are
// passed as collection entries (ending in "/"), files as folder + "/" + name.
void setAttributeHook(std::function<int(const QString &path, int attributes)> hook);
// Called before a folder's subfolders are listed; may throw lq::Error to refuse the listing.
void setListingHook(std::function<void(const QString &folder)> hook);
} // namespace testing

} // namespace lq::intake
