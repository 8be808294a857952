/*
 * Reads and writes whole files for the canvas formats through POSIX calls, and turns errno values
 * into user-facing Error messages. InputFile opens a path read-only and refuses missing,
 * non-regular and empty files. It then serves positioned reads, or one whole-file buffer taken
 * from PixelStore. AtomicFile follows symbolic links to the real target and writes into an
 * anonymous or hidden temporary file in the target's folder; commit syncs that file and renames it
 * over the target, so readers see either the old file or the complete new one. Without commit, the
 * destructor closes the descriptor and deletes any named temporary.
 */
#include "fileio.h"

#include "core/error.h"
#include "layered.h"
#include "pixelstore.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lq::formats {

namespace {

QString quoted(const QString &name)
{
    return QStringLiteral("\u201c%1\u201d").arg(name);
}

QString nameOf(const QString &path)
{
    const QString name = QFileInfo(path).fileName();
    // fileName() is empty for a path ending in a slash, such as "/tmp/", so the whole path is
    // shown instead.
    return name.isEmpty() ? path : name;
}

QByteArray folderOf(const QByteArray &path)
{
    // "pic.png" gives ".", "/pic.png" gives "/", and "/a/pic.png" gives "/a".
    const qsizetype slash = path.lastIndexOf('/');
    if (slash < 0)
        return QByteArrayLiteral(".");
    return slash == 0 ? QByteArrayLiteral("/") : path.left(slash);
}

QByteArray baseOf(const QByteArray &path)
{
    // With no slash, lastIndexOf gives -1, so the +1 makes this the whole path.
    return path.mid(path.lastIndexOf('/') + 1);
}

// A name for a temporary beside `target`: hidden, short enough for any file system.
QByteArray temporaryName(const QByteArray &folder, const QByteArray &target)
{
    // The length stays within 255 bytes: 1 + 200 + 1, plus at most 13 base-36 digits for a 64-bit
    // number, plus the 6 "XXXXXX" that mkostemp may add, is 221.
    return folder + "/." + baseOf(target).left(200) + "."
        + QByteArray::number(QRandomGenerator::global()->generate64(), 36);
}

} // namespace

// Gives a lower-case phrase that fits after "cannot be opened: " or "cannot be saved: "; unlisted
// codes fall back to strerror with the first letter lowered.
QString reasonFor(int err)
{
    switch (err) {
    case ENOENT:
        return QStringLiteral("no such file or folder");
    case EACCES:
    case EPERM:
        return QStringLiteral("permission denied");
    case ENOSPC:
    case EDQUOT:
        return QStringLiteral("the disk is full");
    case ELOOP:
        return QStringLiteral("too many levels of symbolic links");
    case ENAMETOOLONG:
        return QStringLiteral("the name is too long");
    case ENOTDIR:
        return QStringLiteral("a part of the path is not a folder");
    case EISDIR:
        return QStringLiteral("it is a folder");
    case EROFS:
        return QStringLiteral("the disk is read-only");
    case ENOMEM:
        return QStringLiteral("not enough memory");
    case EFBIG:
        return QStringLiteral("the file would be larger than the file system allows");
    case EIO:
        return QStringLiteral("the disk reported an input/output error");
    default: {
        QString text = QString::fromLocal8Bit(std::strerror(err));
        if (!text.isEmpty())
            text[0] = text[0].toLower();
        return text;
    }
    }
}

// A read-only disk counts as permission denied; every code not listed becomes PathFileAccess.
int errorNumberFor(int err)
{
    switch (err) {
    case ENOENT:
        return ErrorNumber::FileNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
        return ErrorNumber::PermissionDenied;
    case ENOMEM:
        return ErrorNumber::OutOfMemory;
    default:
        return ErrorNumber::PathFileAccess;
    }
}

// --- Reading ---------------------------------------------------------------------------

InputFile::InputFile(const QString &path)
    : m_name(nameOf(path))
{
    // refuse always throws, so no line after a call to it runs.
    auto refuse = [&](int number, const QString &why) {
        throw Error(number, QStringLiteral("%1 cannot be opened: %2.").arg(quoted(m_name), why));
    };
    if (path.isEmpty())
        throw Error(ErrorNumber::FileNotFound, QStringLiteral("No file name was given."));
    // Non-blocking, so a FIFO without a writer answers at once; it is refused below.
    m_fd
        = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (m_fd < 0) {
        const int err = errno;
        // A missing file gets its own wording, "was not found", rather than "cannot be opened".
        if (err == ENOENT)
            throw Error(ErrorNumber::FileNotFound,
                        QStringLiteral("%1 was not found.").arg(quoted(m_name)));
        refuse(errorNumberFor(err), reasonFor(err));
    }
    struct stat st
    { };
    // Checking the open descriptor, not the path, tests the very file that was opened.
    if (::fstat(m_fd, &st) != 0) {
        const int err = errno;
        ::close(m_fd);
        refuse(errorNumberFor(err), reasonFor(err));
    }
    // Each refusal closes the descriptor first, because a destructor does not run when a
    // constructor throws.
    if (!S_ISREG(st.st_mode)) {
        ::close(m_fd);
        refuse(ErrorNumber::PathFileAccess,
               S_ISDIR(st.st_mode) ? QStringLiteral("it is a folder")
                                   : QStringLiteral("it is not a regular file"));
    }
    ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) & ~O_NONBLOCK);
    m_size = uint64_t(st.st_size);
    // An empty file is reported as a bad format, not as an access error.
    if (m_size == 0) {
        ::close(m_fd);
        refuse(BadFileFormat, QStringLiteral("it is empty"));
    }
}

InputFile::~InputFile()
{
    ::close(m_fd);
}

// Loops until n bytes are in or end of file is hit, and returns the count, which is short only at
// end of file. Interrupted calls are retried, and chunks are capped at 1 GiB. pread leaves the
// file offset alone, so the const method can be called from any position.
size_t InputFile::readSome(uint64_t offset, void *out, size_t n) const
{
    size_t done = 0;
    while (done < n) {
        const ssize_t got = ::pread(m_fd, static_cast<char *>(out) + done,
                                    std::min<size_t>(n - done, 1 << 30), off_t(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            const int err = errno;
            throw Error(
                errorNumberFor(err),
                QStringLiteral("%1 cannot be read: %2.").arg(quoted(m_name), reasonFor(err)));
        }
        if (got == 0)
            break;
        done += size_t(got);
    }
    return done;
}

std::shared_ptr<uint8_t[]> InputFile::readAll() const
{
    // Built up front so the capacity check and a failed allocation throw the same message;
    // 10485760 bytes reads "10 MB".
    const Error noMemory(ErrorNumber::OutOfMemory,
                         QStringLiteral("Not enough memory to open %1 (it needs %2 MB).")
                             .arg(quoted(m_name))
                             .arg(double(m_size) / (1 << 20), 0, 'f', 0));
    // The SIZE_MAX test keeps the size_t casts below from truncating where size_t is 32 bits.
    if (m_size > SIZE_MAX || m_size > PixelStore::instance().capacity())
        throw noMemory;
    std::shared_ptr<uint8_t[]> buffer;
    try {
        buffer = PixelStore::instance().allocate(size_t(m_size));
    } catch (const Error &) {
        throw noMemory;
    }
    // A short read means the file shrank after fstat recorded m_size.
    if (readSome(0, buffer.get(), size_t(m_size)) != m_size)
        throw Error(
            BadFileFormat,
            QStringLiteral("%1 cannot be opened: it became shorter while it was being read.")
                .arg(quoted(m_name)));
    return buffer;
}

// --- Writing ---------------------------------------------------------------------------

AtomicFile::AtomicFile(const QString &path)
    : m_name(nameOf(path))
{
    if (path.isEmpty())
        throw Error(ErrorNumber::InvalidCall,
                    QStringLiteral("Cannot save: no file name was given."));
    m_target = QFile::encodeName(path);
    bool exists = false;
    mode_t mode = 0;
    // A link stays a link: follow the chain to the file it leads to, which may not exist yet.
    for (int hops = 0;; ++hops) {
        struct stat st
        { };
        // lstat does not follow links, so each hop is seen and resolved here.
        if (::lstat(m_target.constData(), &st) != 0) {
            // A missing final target is allowed: the save will create it.
            if (errno != ENOENT)
                failErrno(errno);
            break;
        }
        if (S_ISLNK(st.st_mode)) {
            if (hops >= 40)
                failErrno(ELOOP);
            // One spare byte shows whether readlink filled the buffer; links reporting size 0 get
            // 4096 bytes.
            QByteArray link(qsizetype(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
            const ssize_t n = ::readlink(m_target.constData(), link.data(), size_t(link.size()));
            if (n < 0)
                failErrno(errno);
            link.truncate(n);
            // A relative link is read from the link's own folder: "/a/link" pointing to "b/f"
            // becomes "/a/b/f".
            m_target = link.startsWith('/') ? link : folderOf(m_target) + '/' + link;
            continue;
        }
        if (S_ISDIR(st.st_mode))
            fail(QStringLiteral("it is a folder"));
        if (!S_ISREG(st.st_mode))
            fail(QStringLiteral("it is not a regular file"));
        exists = true;
        // Permission bits are kept so the replacement gets the same mode.
        mode = st.st_mode & 07777;
        break;
    }
    m_folder = folderOf(m_target);
    struct stat folder
    { };
    // The folder is checked first so a missing folder gets a clear message.
    if (::stat(m_folder.constData(), &folder) != 0) {
        if (errno == ENOENT)
            fail(QStringLiteral("the folder does not exist"));
        failErrno(errno);
    }
    // The unnamed file sits on the target's file system, so rename works, and it disappears if the
    // process dies.
    m_fd = ::open(m_folder.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (m_fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // The file system has no anonymous files: a hidden named one, removed on failure.
        m_named = temporaryName(m_folder, m_target) + "XXXXXX";
        // mkostemp replaces the XXXXXX and creates the file with mode 0600, hence the fchmod for
        // new files.
        m_fd = ::mkostemp(m_named.data(), O_CLOEXEC);
        if (m_fd < 0)
            m_named.clear();
        else if (!exists)
            ::fchmod(m_fd, 0644);
    }
    if (m_fd < 0)
        failErrno(errno);
    if (exists)
        ::fchmod(m_fd, mode);
}

AtomicFile::~AtomicFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
    // Only a named temporary needs deleting; an anonymous one vanishes with its descriptor.
    if (!m_committed && !m_named.isEmpty())
        ::unlink(m_named.constData());
}

void AtomicFile::write(const void *data, size_t size)
{
    const auto *p = static_cast<const char *>(data);
    while (size > 0) {
        // A zero return is reported as ENOSPC, so the loop cannot spin without progress.
        const ssize_t n = ::write(m_fd, p, std::min<size_t>(size, 1 << 30));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            failErrno(n < 0 ? errno : ENOSPC);
        p += n;
        size -= size_t(n);
    }
}

// Positioned writes leave the offset used by write() unchanged, so the two can be mixed.
void AtomicFile::writeAt(uint64_t offset, const void *data, size_t size)
{
    const auto *p = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t n = ::pwrite(m_fd, p, std::min<size_t>(size, 1 << 30), off_t(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            failErrno(n < 0 ? errno : ENOSPC);
        p += n;
        size -= size_t(n);
        offset += uint64_t(n);
    }
}

void AtomicFile::commit()
{
    // The data is synced before the rename, so the target name never points at unwritten contents.
    if (::fsync(m_fd) != 0)
        failErrno(errno);
    QByteArray placed = m_named;
    if (placed.isEmpty()) {
        // Give the anonymous file a hidden name, then rename it over the target: linkat
        // cannot replace an existing file.
        const QByteArray self = "/proc/self/fd/" + QByteArray::number(m_fd);
        // A name clash (EEXIST) gets a fresh random name; attempts 0 through 11 are tried before
        // giving up.
        for (int attempt = 0; placed.isEmpty(); ++attempt) {
            const QByteArray name = temporaryName(m_folder, m_target);
            int linked = ::linkat(AT_FDCWD, self.constData(), AT_FDCWD, name.constData(),
                                  AT_SYMLINK_FOLLOW);
            if (linked != 0 && errno == ENOENT) // no /proc
                linked = ::linkat(m_fd, "", AT_FDCWD, name.constData(), AT_EMPTY_PATH);
            if (linked == 0)
                placed = name;
            else if (errno != EEXIST || attempt > 10)
                failErrno(errno);
        }
    }
    // On failure the hidden name is removed here, and m_named is cleared so the destructor does
    // not unlink it again.
    if (::rename(placed.constData(), m_target.constData()) != 0) {
        const int err = errno;
        ::unlink(placed.constData());
        m_named.clear();
        failErrno(err);
    }
    // Set before the folder sync, whose failure is ignored: by then the target already holds the
    // new file.
    m_committed = true;
    // The new name lasts a power cut too.
    const int folder = ::open(m_folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
}

// Always throws; callers rely on it never returning.
void AtomicFile::fail(const QString &why) const
{
    throw Error(ErrorNumber::PathFileAccess,
                QStringLiteral("%1 cannot be saved: %2.").arg(quoted(m_name), why));
}

void AtomicFile::failErrno(int err) const
{
    throw Error(errorNumberFor(err),
                QStringLiteral("%1 cannot be saved: %2.").arg(quoted(m_name), reasonFor(err)));
}

} // namespace lq::formats
