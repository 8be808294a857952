/*
 * Lists one folder's matching, readable regular files with their attribute values and turns that
 * listing into the ListFiles result and into the per-folder appends of the folder commands.
 * listMatchingFiles either reads the directory or walks entries the scan already kept, testing
 * each name against an open descriptor of the folder. appendFolderFiles takes a kept listing at
 * most once, joins names to a tidied folder prefix and filters them. The test hooks are
 * process-wide and are consulted on every listing and attribute query.
 */
#include "intake/addfolder.h"
#include "intake/cleanpath.h"
#include "intake/filesystem_p.h"

#include "core/wildcard.h"

// Qt
#include <QCoreApplication>

// System
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>

namespace lq::intake {

namespace detail {

namespace {
// Empty unless a test installs one; the setters below replace them.
std::function<int(const QString &, int)> g_attributeHook;
std::function<void(const QString &)> g_listingHook;

// Directory listings include "." and ".."; they are never files to add.
bool isDotOrDotDot(const char *name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Whether a read-only open of the regular file would be granted, asked as the open itself
// asks (effective ids, ACLs) but without opening: for 100,000 files the open and close
// were most of the listing's time.
bool opensReadOnly(int dirFd, const char *name)
{
    // AT_EACCESS checks with the effective ids, as open would, rather than the real ones.
    return ::faccessat(dirFd, name, R_OK, AT_EACCESS) == 0;
}

// Matches one pattern against many names; the usual "*" and "*.ext" forms take a short cut.
class Matcher
{
public:
    explicit Matcher(const QString &pattern)
        : m_pattern(pattern)
    {
        // Both forms accept every name, including names without a dot.
        if (pattern == QLatin1String("*") || pattern == QLatin1String("*.*")) {
            m_all = true;
        } else if (pattern.startsWith(QLatin1Char('*')) && pattern.indexOf(QLatin1Char('*'), 1) < 0
                   && !pattern.contains(QLatin1Char('?'))) {
            m_suffix = pattern.mid(1);
        }
    }

    bool matches(const QString &name) const
    {
        if (m_all)
            return true;
        // A null suffix means no short cut was set up.
        if (!m_suffix.isNull())
            return name.endsWith(m_suffix, Qt::CaseInsensitive);
        return MatchesPattern(name, m_pattern);
    }

private:
    QString m_pattern;
    QString m_suffix;
    bool m_all = false;
};
} // namespace

const std::function<int(const QString &, int)> &attributeHook()
{
    return g_attributeHook;
}

const std::function<void(const QString &)> &listingHook()
{
    return g_listingHook;
}

void processEvents()
{
    if (QCoreApplication::instance())
        QCoreApplication::processEvents();
}

bool decodeName(const char *bytes, QString &name)
{
    const qsizetype length = qsizetype(std::strlen(bytes));
    // Invalid bytes such as a lone 0xFF decode to U+FFFD, which encodes back as different bytes,
    // so the name is rejected.
    name = QString::fromUtf8(bytes, length);
    // Invalid bytes decode to U+FFFD; a name that merely contains U+FFFD encodes back whole.
    return !name.contains(QChar::ReplacementCharacter)
        || name.toUtf8() == QByteArrayView(bytes, length);
}

std::vector<ListedFile> listMatchingFiles(const QString &folder, const QString &pattern,
                                          const FolderEntries *known)
{
    std::vector<ListedFile> files;
    const int dirFd = ::open(systemPath(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return files;
    // Known entries still need the folder itself, for the tests on each file.
    DIR *const dir = known ? nullptr : ::fdopendir(dirFd);
    if (!known && !dir) {
        ::close(dirFd);
        return files;
    }
    // Exactly one owner closes the descriptor: closedir when a stream exists, otherwise ownFd,
    // whose pointer is null when dir exists so its deleter never runs.
    const std::unique_ptr<DIR, int (*)(DIR *)> ownDir(dir, &::closedir); // closes dirFd too
    const std::unique_ptr<const int, void (*)(const int *)> ownFd(
        dir ? nullptr : &dirFd, [](const int *fd) { ::close(*fd); });
    const Matcher matcher(pattern);
    const auto &hook = g_attributeHook;
    // The hook sees folder + "/" + name with a single slash whether or not folder already ends in
    // "/".
    const QString prefix = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    QString name;
    const auto consider = [&](const char *raw, unsigned char type) {
        // Both the scan's kept entries and a fresh read can hold links and unknown types, so
        // DT_DIR is the only type skipped without a test.
        if (type == DT_DIR || isDotOrDotDot(raw))
            return;
        if (!decodeName(raw, name) || !matcher.matches(name))
            return;
        // Only regular files count, links followed; the directory type saves a stat.
        bool link = type == DT_LNK;
        // DT_REG needs no stat; a link or an unknown type is followed with fstatat and must
        // resolve to a regular file.
        if (type != DT_REG) {
            struct stat st
            { };
            // An unknown type takes an extra lstat first, only to learn whether the entry is
            // itself a link.
            if (type == DT_UNKNOWN) {
                if (::fstatat(dirFd, raw, &st, AT_SYMLINK_NOFOLLOW) != 0)
                    return;
                link = S_ISLNK(st.st_mode);
            }
            if (::fstatat(dirFd, raw, &st, 0) != 0 || !S_ISREG(st.st_mode))
                return;
        }
        if (!opensReadOnly(dirFd, raw))
            return;
        // For example ".a.jpg" as a plain file gives 32 | 2 = 34, which appendFolderFiles drops,
        // while the same name as a link gives 1058 and is kept.
        int attributes = Attribute::Archive;
        if (raw[0] == '.')
            attributes |= Attribute::Hidden;
        if (link)
            attributes |= Attribute::ReparsePoint;
        if (hook)
            attributes = hook(prefix + name, attributes);
        files.push_back({name, attributes});
    };
    if (known) {
        // Every kept entry may match, so this is the largest possible result.
        files.reserve(known->entries.size());
        for (const auto &[offset, type] : known->entries)
            consider(known->names.constData() + offset, type);
    } else {
        // A null readdir ends the loop, whether at the end of the directory or on a read error.
        while (const dirent *entry = ::readdir(dir))
            consider(entry->d_name, entry->d_type);
    }
    return files;
}

} // namespace detail

namespace testing {
void setAttributeHook(std::function<int(const QString &, int)> hook)
{
    detail::g_attributeHook = std::move(hook);
}

void setListingHook(std::function<void(const QString &)> hook)
{
    detail::g_listingHook = std::move(hook);
}
} // namespace testing

// Reads the directory afresh, since no kept listing is passed.
QStringList ListFiles(const QString &folder, const QString &pattern)
{
    const std::vector<detail::ListedFile> files = detail::listMatchingFiles(folder, pattern);
    QStringList names;
    names.reserve(qsizetype(files.size()) + 1);
    // With no match the result is just this empty entry, size 1, so a loop from 1 runs zero times.
    names.append(QString()); // position 0: unused, so names sit at 1 to the upper bound
    for (const detail::ListedFile &file : files)
        names.append(file.name);
    return names;
}

bool CanOpenFile(const QString &path)
{
    if (path.isEmpty())
        return false;
    const QByteArray native = detail::systemPath(path);
    struct stat st
    { };
    // stat follows links, so a link to a regular file counts and a dangling link does not.
    if (::stat(native.constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    // AT_FDCWD resolves a relative path against the current directory, as the stat above did.
    return detail::opensReadOnly(AT_FDCWD, native.constData());
}

bool IsFolder(const QString &path)
{
    if (path.isEmpty())
        return false;
    struct stat st
    { };
    return ::stat(detail::systemPath(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool HasUnsafeChars(const QString &name)
{
    // Working on code points lets a surrogate pair count as one character; U+0085, for instance,
    // falls in 127 to 159 and is rejected.
    const QList<uint> codes = name.toUcs4();
    for (const uint c : codes) {
        if (c < 32 || (c >= 127 && c <= 159) || c == 0xFFFD)
            return true;
    }
    return false;
}

bool MatchesPattern(const QString &name, const QString &pattern)
{
    // Answered before the general matcher, so a name without a dot still matches "*.*".
    if (pattern == QLatin1String("*.*"))
        return true;
    return wildcardMatch(pattern, name);
}

std::optional<int> FileAttributes(const QString &path)
{
    QByteArray native = detail::systemPath(path);
    // A trailing "/" would make the system follow a link; the link itself is asked about.
    while (native.size() > 1 && native.endsWith('/'))
        native.chop(1);
    if (native.isEmpty())
        return std::nullopt;
    struct stat own
    { };
    if (::lstat(native.constData(), &own) != 0)
        return std::nullopt;
    // For a non-link the lstat result already describes the target.
    struct stat target = own;
    if (S_ISLNK(own.st_mode) && ::stat(native.constData(), &target) != 0)
        return std::nullopt;
    int attributes = 0;
    if (S_ISDIR(target.st_mode))
        attributes |= Attribute::Directory;
    else if (S_ISREG(target.st_mode))
        attributes |= Attribute::Archive;
    if (S_ISLNK(own.st_mode))
        attributes |= Attribute::ReparsePoint;
    // For "/home/x/.cache/", stripped to "/home/x/.cache", the last part ".cache" is a directory
    // and gives 16 | 2 = 18.
    const qsizetype slash = native.lastIndexOf('/');
    const QByteArray last = native.mid(slash + 1);
    if (last.startsWith('.') && last != "." && last != "..")
        attributes |= Attribute::Hidden;
    // The hook receives path as given, trailing "/" included, matching the scan's collection
    // entries.
    if (const auto &hook = detail::attributeHook())
        attributes = hook(path, attributes);
    return attributes;
}

void detail::appendFolderFiles(const QString &entry, const QString &pattern,
                               const std::function<void(const QString &)> &append,
                               const std::function<void(int)> &failed, FolderListings *listings)
{
    // Each step catches everything, reports its number through failed and lets the walk continue
    // with whatever the step left.
    const auto step = [&](int line, auto &&work) {
        try {
            work();
        } catch (...) {
            failed(line);
        }
    };
    QString folder;
    step(120, [&] { folder = entry.chopped(1); });
    std::vector<ListedFile> files;
    step(122, [&] {
        // The default iterator is never compared, since listings is checked first.
        const auto kept = listings ? listings->constFind(entry) : FolderListings::const_iterator();
        if (listings && kept != listings->constEnd()) {
            files = listMatchingFiles(folder, pattern, &kept.value());
            // Erasing means a second call for the same entry in this command reads the directory
            // again.
            listings->erase(kept); // used once; later listings read afresh
        } else {
            files = listMatchingFiles(folder, pattern);
        }
    });
    // Names hold no "/", so tidying the folder part once tidies every joined path alike.
    QString prefix;
    // For entry "//a/" the folder "//a" becomes the prefix "/a/".
    step(128, [&] { prefix = CleanPath(folder + QLatin1Char('/')); });
    for (const ListedFile &file : files) {
        // Temporary files ("~...") are never taken from folders.
        bool temporary = true;
        // Starts true, so a failing name test skips the file rather than adding it.
        step(126, [&] { temporary = file.name.startsWith(QLatin1Char('~')); });
        if (temporary)
            continue;
        // The listing already made the open test and read the attributes.
        step(132, [&] {
            // Only exactly 34 is left out: a hidden link (1058) or a hook-changed value is still
            // appended.
            if (file.attributes != HiddenFile)
                append(prefix + file.name);
        });
    }
}

void AppendFolderFiles(const QString &entry, const QString &pattern,
                       const std::function<void(const QString &)> &append,
                       const std::function<void(int)> &failed)
{
    // No kept listings, so the directory is always read here.
    detail::appendFolderFiles(entry, pattern, append, failed, nullptr);
}

} // namespace lq::intake
