// GetSubDirectories2016: the level-order folder scan.

#include "intake/addfolder.h"
#include "intake/filesystem_p.h"

#include "core/error.h"
#include "core/trap.h"

// System
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace lq::intake {

namespace {

using FolderId = std::pair<dev_t, ino_t>;

// What one top-level call remembers across its recursive calls: the real folders already
// entered, so no folder is entered twice however many links lead to it.
struct ScanContext
{
    std::set<FolderId> entered;
    struct stat root
    { };
    detail::FolderListings *listings = nullptr; // where to keep what was read, if anywhere
};

struct FolderInfo
{
    int attributes = 0;
    bool isRoot = false;
    std::optional<FolderId> id; // the real folder, links followed
};

qsizetype characterCount(const QString &text)
{
    qsizetype count = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (!text.at(i).isLowSurrogate())
            ++count;
    }
    return count;
}

std::optional<FolderInfo> folderInfo(const QString &folder, const ScanContext &context)
{
    const std::optional<int> attributes = FileAttributes(folder);
    if (!attributes)
        return std::nullopt;
    struct stat st
    { };
    FolderInfo info;
    info.attributes = *attributes;
    if (::stat(detail::systemPath(folder).constData(), &st) == 0) {
        info.id = FolderId{st.st_dev, st.st_ino};
        info.isRoot = st.st_dev == context.root.st_dev && st.st_ino == context.root.st_ino;
    }
    return info;
}

// The entry's last part is a symbolic link (entries end in "/"; the link is what precedes it).
bool isLink(const QString &entry)
{
    const QString path = entry.endsWith(QLatin1Char('/')) ? entry.chopped(1) : entry;
    struct stat st
    { };
    return ::lstat(detail::systemPath(path).constData(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool qualifies(const FolderInfo &info)
{
    return info.isRoot
        || (info.attributes != HiddenSystemFolder && info.attributes != HiddenSystemLinkFolder);
}

[[noreturn]] void throwListingError(int error)
{
    const QString text = QString::fromLocal8Bit(std::strerror(error));
    switch (error) {
    case EACCES:
    case EPERM:
        throw Error(ErrorNumber::PermissionDenied, text);
    case ENOENT:
    case ENOTDIR:
        throw Error(ErrorNumber::PathNotFound, text);
    default:
        throw Error(ErrorNumber::PathFileAccess, text);
    }
}

// The names of folder's subfolders (links to folders included, "." and ".." too), in
// directory order. Throws lq::Error 70 when the listing is refused and 76 when the folder is
// gone. Keeps the other entries in files, when given, once the whole directory has been read.
QStringList listSubfolders(const QString &folder, detail::FolderEntries *files)
{
    if (const auto &hook = detail::listingHook())
        hook(folder);
    const int dirFd
        = ::open(detail::systemPath(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        throwListingError(errno);
    const std::unique_ptr<DIR, int (*)(DIR *)> dir(::fdopendir(dirFd), &::closedir);
    if (!dir) {
        const int error = errno;
        ::close(dirFd);
        throwListingError(error);
    }
    QStringList subfolders;
    QString name;
    for (;;) {
        errno = 0;
        const dirent *entry = ::readdir(dir.get());
        if (!entry) {
            if (errno != 0)
                throwListingError(errno);
            break;
        }
        const unsigned char type = entry->d_type;
        const char *raw = entry->d_name;
        if (files && type != DT_DIR) {
            files->entries.emplace_back(files->names.size(), type);
            files->names.append(raw, qsizetype(std::strlen(raw)) + 1);
        }
        if (type != DT_DIR && type != DT_LNK && type != DT_UNKNOWN)
            continue;
        struct stat target
        { };
        if (::fstatat(dirFd, raw, &target, 0) != 0)
            continue; // gone meanwhile, or a dangling link
        if (!S_ISDIR(target.st_mode))
            continue;
        // A name that is not UTF-8 keeps its U+FFFD, which HasUnsafeChars rejects.
        detail::decodeName(raw, name);
        subfolders.append(name);
    }
    return subfolders;
}

// nested: folders is the found collection of an outer call, not the caller's own.
void scan(QStringList &folders, bool recurse, ScanContext &context, bool nested);

// The first pass over one folder v: queues its qualifying subfolders into found.
void listInto(const QString &v, QStringList &found, ScanContext &context)
{
    detail::FolderEntries files;
    const QStringList subfolders = listSubfolders(v, context.listings ? &files : nullptr);
    if (context.listings)
        (*context.listings)[v] = std::move(files);
    for (const QString &name : subfolders) {
        detail::processEvents();                   // 120
        if (characterCount(name) >= MaxPathLength) // 124
            continue;
        if (HasUnsafeChars(name)) // 126, 128
            continue;
        if (name == QLatin1String(".") || name == QLatin1String("..")) // 130
            continue;
        found.append(v + name + QLatin1Char('/')); // 132, 134
    }
}

void scan(QStringList &folders, bool recurse, ScanContext &context, bool nested)
{
    // Reports go to the front end's default sink (the active window in the program).
    Trap trap({}, folderModuleLocation("GetSubDirectories2016"));
    QStringList found; // 104

    // First pass. Walk a copy: the listing trap may remove entries from folders. Folders
    // reached by their own names go before links, so a link to a folder of the same level
    // adds nothing; what each one finds still goes into found in collection order.
    const QStringList pass = folders;
    std::vector<qsizetype> order;
    for (const bool links : {false, true}) {
        for (qsizetype i = 0; i < pass.size(); ++i) {
            if (isLink(pass.at(i)) == links)
                order.push_back(i);
        }
    }
    std::vector<QStringList> foundBy(std::size_t(pass.size()));
    for (const qsizetype i : order) { // 106
        const QString &v = pass.at(i);
        if (!trap.test(108, [&] { return IsFolder(v); }))
            continue;
        if (!trap.test(110, [&] { return characterCount(v) < MaxPathLength; }))
            continue;
        std::optional<FolderInfo> info;
        trap.step(112, [&] { info = folderInfo(v, context); });
        trap.step(114, [] { detail::processEvents(); });
        // A folder that vanished since 108 goes on to the listing, which removes it quietly.
        if (!trap.test(116, [&] { return !info || qualifies(*info); }))
            continue;
        // A folder is claimed only as it is entered. One entered before through another
        // path is not entered again, and below the caller's own entries it leaves the
        // collection: the result holds it once, under the path that entered it.
        if (info && info->id && !context.entered.insert(*info->id).second) {
            const qsizetype at = folders.indexOf(v);
            if (nested && at >= 0)
                folders.removeAt(at);
            continue;
        }
        // The listing trap: a refused or vanished folder leaves the collection quietly.
        try {
            listInto(v, foundBy[std::size_t(i)], context);
        } catch (...) {
            const Error error = currentError();
            if (error.number() == ErrorNumber::PermissionDenied // 140
                || error.number() == ErrorNumber::PathNotFound) {
                const qsizetype at = folders.indexOf(v); // 142 to 146
                if (at >= 0)
                    folders.removeAt(at); // 148
            }
        }
    }
    for (const QStringList &subfolders : foundBy)
        found.append(subfolders);

    if (recurse && !found.isEmpty())
        trap.step(150, [&] { scan(found, true, context, true); });

    // Second pass.
    for (const QString &w : std::as_const(found)) { // 152
        if (!trap.test(154, [&] { return IsFolder(w); }))
            continue;
        trap.step(156, [] { detail::processEvents(); });
        // A folder gone since 154 is dropped like one that failed 154.
        if (!trap.test(158, [&] {
                const std::optional<FolderInfo> info = folderInfo(w, context);
                return info && qualifies(*info);
            }))
            continue;
        trap.step(160, [&] { folders.append(w); });
    }
}

} // namespace

void GetSubDirectories2016(QStringList &folders, bool recurse)
{
    detail::scanFolders(folders, recurse, nullptr);
}

void detail::scanFolders(QStringList &folders, bool recurse, FolderListings *listings)
{
    ScanContext context;
    context.listings = listings;
    ::stat("/", &context.root);
    scan(folders, recurse, context, false);
}

} // namespace lq::intake
