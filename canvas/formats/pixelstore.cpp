// libvips first: glib's headers use a name ("signals") that Qt's define as a keyword.
#include <vips/vips8>

#include "pixelstore.h"

#include "core/error.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <thread>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace lq::formats {

namespace {

constexpr size_t MB = 1 << 20;
// Disk space left alone in the spill folder, so spilling never fills the disk to the brim.
constexpr uint64_t DiskReserve = 256 * MB;
// Memory left to the rest of the system when it has less free than the budget allows.
constexpr uint64_t MemoryReserve = 256 * MB;
// Pages of spilled buffers read back (by a save, the preview) are dropped from this process
// once they pass this much, so reading a large document does not undo the budget.
constexpr uint64_t TrimAbove = 48 * MB;

size_t pageSize()
{
    static const size_t size = size_t(sysconf(_SC_PAGESIZE));
    return size;
}

QString mb(uint64_t bytes)
{
    return QString::number((bytes + MB - 1) / MB);
}

// Fresh anonymous memory for a buffer of `length` bytes (whole pages), on 2 MB boundaries and
// marked for transparent huge pages where the kernel offers them: filled at 4 KB a fault, a
// 12-megapixel photo takes some 9000 faults, which cost about a quarter of its decoding.
void *mapAnonymous(size_t length)
{
    constexpr size_t HugePage = 2 * MB;
    if (length < HugePage)
        return ::mmap(nullptr, length, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    void *raw = ::mmap(nullptr, length + HugePage, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (raw == MAP_FAILED)
        return raw;
    const auto first = uintptr_t(raw);
    const uintptr_t start = (first + HugePage - 1) & ~uintptr_t(HugePage - 1);
    const size_t head = start - first;
    if (head > 0)
        ::munmap(raw, head);
    ::munmap(reinterpret_cast<void *>(start + length), HugePage - head);
#ifdef MADV_HUGEPAGE
    ::madvise(reinterpret_cast<void *>(start), length, MADV_HUGEPAGE);
#endif
    return reinterpret_cast<void *>(start);
}

// Memory the kernel can hand out now without pushing others out (MemAvailable).
uint64_t availableMemory()
{
    QFile meminfo(QStringLiteral("/proc/meminfo"));
    if (meminfo.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> lines = meminfo.readAll().split('\n');
        for (const QByteArray &line : lines) {
            if (line.startsWith("MemAvailable:")) {
                const QList<QByteArray> parts = line.simplified().split(' ');
                if (parts.size() >= 2)
                    return uint64_t(parts.at(1).toULongLong()) * 1024;
            }
        }
    }
    return UINT64_MAX;
}

size_t defaultBudget()
{
    bool ok = false;
    const qulonglong fromEnvironment
        = qEnvironmentVariable("LAYERQUILL_MEMORY_BUDGET_MB").toULongLong(&ok);
    if (ok && fromEnvironment > 0)
        return size_t(fromEnvironment) * MB;
    const long pages = sysconf(_SC_PHYS_PAGES);
    if (pages <= 0)
        return size_t(2048) * MB;
    return size_t(pages) / 2 * pageSize();
}

QString chooseSpillFolder()
{
    QString cache = qEnvironmentVariable("XDG_CACHE_HOME");
    if (cache.isEmpty() || !QDir::isAbsolutePath(cache))
        cache = QDir::homePath() + QStringLiteral("/.cache");
    QString folder = cache + QStringLiteral("/layerquill");
    if (QDir().mkpath(folder) && ::access(QFile::encodeName(folder).constData(), W_OK | X_OK) == 0)
        return folder;
    const QString temporary = qEnvironmentVariable("TMPDIR");
    return temporary.isEmpty() || !QDir::isAbsolutePath(temporary) ? QStringLiteral("/tmp")
                                                                   : temporary;
}

// Resident pages of this process that are file-backed or shared, from /proc/self/statm.
uint64_t sharedResident()
{
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char text[128] = {};
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0)
        return 0;
    unsigned long size = 0, resident = 0, shared = 0;
    if (std::sscanf(text, "%lu %lu %lu", &size, &resident, &shared) != 3)
        return 0;
    return uint64_t(shared) * pageSize();
}

} // namespace

struct PixelStore::Private
{
    struct Block
    {
        size_t length = 0; // whole pages
        bool sealed = false;
        bool onDisk = false;
        uint64_t lastUse = 0;
    };

    mutable std::mutex mutex;
    std::map<uintptr_t, Block> blocks; // by start address
    size_t budget = defaultBudget();
    size_t inMemory = 0;
    size_t onDisk = 0;
    uint64_t clock = 0;
    const QString folder = chooseSpillFolder();
    const QByteArray encodedFolder = QFile::encodeName(folder);

    std::condition_variable spilled;
    bool trimmerRunning = false;

    Block *find(const void *p)
    {
        const auto at = uintptr_t(p);
        auto it = blocks.upper_bound(at);
        if (it == blocks.begin())
            return nullptr;
        --it;
        return at < it->first + it->second.length ? &it->second : nullptr;
    }

    uint64_t freeDisk() const
    {
        struct statvfs fs
        { };
        if (::statvfs(encodedFolder.constData(), &fs) != 0)
            return 0;
        const uint64_t free = uint64_t(fs.f_bavail) * uint64_t(fs.f_frsize);
        return free > DiskReserve ? free - DiskReserve : 0;
    }

    // What buffers in memory may take together: the budget, less when the system is short.
    uint64_t memoryLimit() const
    {
        const uint64_t available = availableMemory();
        return std::min<uint64_t>(
            budget, inMemory + (available > MemoryReserve ? available - MemoryReserve : 0));
    }
    // Memory a new buffer may take without going past that.
    uint64_t memoryRoom() const
    {
        const uint64_t limit = memoryLimit();
        return limit > inMemory ? limit - inMemory : 0;
    }

    // An anonymous file in the spill folder with `length` bytes reserved on disk; -1 when
    // there is no room (errno says why).
    int spillFile(size_t length) const
    {
        int fd = ::open(encodedFolder.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0) {
            // File systems without O_TMPFILE: a named file, unlinked before anything is in it.
            QByteArray name = encodedFolder + "/.layerquill-spill-XXXXXX";
            fd = ::mkostemp(name.data(), O_CLOEXEC);
            if (fd < 0)
                return -1;
            ::unlink(name.constData());
        }
        const int failed = ::posix_fallocate(fd, 0, off_t(length));
        if (failed != 0) {
            ::close(fd);
            errno = failed;
            return -1;
        }
        return fd;
    }

    // Moves an in-memory buffer into a spill file mapped at the same address. False when the
    // spill folder has no room; the buffer then stays where it is.
    bool spill(uintptr_t at, Block &block)
    {
        const int fd = spillFile(block.length);
        if (fd < 0)
            return false;
        const auto *bytes = reinterpret_cast<const char *>(at);
        for (size_t done = 0; done < block.length;) {
            const ssize_t n = ::pwrite(fd, bytes + done, block.length - done, off_t(done));
            if (n <= 0) {
                if (n < 0 && errno == EINTR)
                    continue;
                ::close(fd);
                return false;
            }
            done += size_t(n);
        }
        // The file now holds the same bytes; mapping it over the buffer swaps the pages
        // underneath readers without them noticing.
        void *mapped = ::mmap(reinterpret_cast<void *>(at), block.length, PROT_READ | PROT_WRITE,
                              MAP_SHARED | MAP_FIXED, fd, 0);
        ::close(fd);
        if (mapped == MAP_FAILED)
            std::abort(); // the range may be gone: nothing sound can follow
        block.onDisk = true;
        inMemory -= block.length;
        onDisk += block.length;
        return true;
    }

    // Moves the least recently used finished buffers to disk until what is in memory fits
    // the budget and the system's free memory again, or nothing more can move.
    void shrinkToBudget()
    {
        while (inMemory > memoryLimit()) {
            auto oldest = blocks.end();
            for (auto it = blocks.begin(); it != blocks.end(); ++it) {
                if (it->second.sealed && !it->second.onDisk
                    && (oldest == blocks.end() || it->second.lastUse < oldest->second.lastUse))
                    oldest = it;
            }
            if (oldest == blocks.end() || !spill(oldest->first, oldest->second))
                return;
        }
    }

    void release(uint8_t *p)
    {
        std::lock_guard lock(mutex);
        const auto it = blocks.find(uintptr_t(p));
        if (it == blocks.end())
            return;
        ::munmap(p, it->second.length);
        (it->second.onDisk ? onDisk : inMemory) -= it->second.length;
        blocks.erase(it);
    }

    void dropSpilledPages()
    {
        for (const auto &[at, block] : blocks) {
            if (block.onDisk)
                ::madvise(reinterpret_cast<void *>(at), block.length, MADV_DONTNEED);
        }
    }

    // A thread started with the first large buffer. While anything is on disk it keeps the
    // pages read back from spill files from piling up in this process (the kernel would keep
    // them mapped as long as memory lasts); when the budget is lowered or the system runs
    // short of memory, it moves the least recently used buffers to disk. New buffers past the
    // budget go to disk at once, so the calls that make them never wait for this.
    void startTrimmer()
    {
        if (trimmerRunning)
            return;
        trimmerRunning = true;
        std::thread([this] {
            const uint64_t baseline = sharedResident();
            std::unique_lock lock(mutex);
            for (;;) {
                lock.unlock();
                const uint64_t shared = sharedResident();
                lock.lock();
                if (shared > baseline + TrimAbove)
                    dropSpilledPages();
                shrinkToBudget();
                spilled.wait_for(lock, std::chrono::milliseconds(onDisk > 0 ? 20 : 250));
            }
        }).detach();
    }
};

PixelStore::PixelStore()
    : d(std::make_unique<Private>())
{
}

PixelStore &PixelStore::instance()
{
    // Never destroyed: buffers may be released by threads and static destructors at exit.
    static PixelStore *store = new PixelStore;
    return *store;
}

std::shared_ptr<uint8_t[]> PixelStore::allocate(size_t bytes)
{
    auto refuse = [&](const QString &why) {
        return Error(ErrorNumber::OutOfMemory,
                     QStringLiteral("Not enough memory: %1 MB of pixels do not fit (%2).")
                         .arg(mb(bytes), why));
    };
    if (bytes < SmallBuffer) {
        try {
            return std::make_shared_for_overwrite<uint8_t[]>(bytes ? bytes : 1);
        } catch (const std::bad_alloc &) {
            throw refuse(QStringLiteral("the system has no memory left"));
        }
    }
    if (bytes > SIZE_MAX - pageSize())
        throw refuse(QStringLiteral("more than can be addressed"));
    const size_t length = (bytes + pageSize() - 1) / pageSize() * pageSize();

    std::lock_guard lock(d->mutex);
    d->startTrimmer();
    void *at = MAP_FAILED;
    bool onDisk = false;
    if (d->memoryRoom() >= length)
        at = mapAnonymous(length);
    if (at == MAP_FAILED) {
        const int fd = d->spillFile(length);
        if (fd < 0)
            throw refuse(
                errno == ENOSPC
                    ? QStringLiteral("the memory budget of %1 MB is used and the disk of the "
                                     "spill folder %2 is full")
                          .arg(mb(d->budget), d->folder)
                    : QStringLiteral("the memory budget of %1 MB is used and the spill folder %2 "
                                     "cannot take more: %3")
                          .arg(mb(d->budget), d->folder,
                               QString::fromLocal8Bit(std::strerror(errno))));
        at = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        if (at == MAP_FAILED)
            throw refuse(QStringLiteral("no address space left"));
        onDisk = true;
    }
    auto *p = static_cast<uint8_t *>(at);
    try {
        std::shared_ptr<uint8_t[]> buffer(p,
                                          [](uint8_t *q) { PixelStore::instance().d->release(q); });
        Private::Block block;
        block.length = length;
        block.onDisk = onDisk;
        block.lastUse = ++d->clock;
        d->blocks.emplace(uintptr_t(p), block);
        (onDisk ? d->onDisk : d->inMemory) += length;
        return buffer;
    } catch (const std::bad_alloc &) {
        ::munmap(p, length);
        throw refuse(QStringLiteral("the system has no memory left"));
    }
}

void PixelStore::seal(const void *p)
{
    std::lock_guard lock(d->mutex);
    if (Private::Block *block = d->find(p)) {
        block->sealed = true;
        block->lastUse = ++d->clock;
        // Written straight into a spill file: its pages can leave this process now.
        if (block->onDisk)
            ::madvise(const_cast<void *>(p), block->length, MADV_DONTNEED);
    }
}

void PixelStore::touch(const void *p)
{
    std::lock_guard lock(d->mutex);
    if (Private::Block *block = d->find(p))
        block->lastUse = ++d->clock;
}

uint64_t PixelStore::capacity() const
{
    std::lock_guard lock(d->mutex);
    return d->memoryRoom() + d->freeDisk();
}

void PixelStore::checkFits(uint64_t bytes, const QString &what) const
{
    std::lock_guard lock(d->mutex);
    const uint64_t memory = d->memoryRoom(), disk = d->freeDisk();
    if (bytes > memory + disk)
        throw Error(
            ErrorNumber::OutOfMemory,
            QStringLiteral(
                "%1 needs %2 MB and only %3 MB can be had: %4 MB of the memory budget and %5 MB "
                "of free disk space in %6.")
                .arg(what, mb(bytes), mb(memory + disk), mb(memory), mb(disk), d->folder));
}

size_t PixelStore::budget() const
{
    std::lock_guard lock(d->mutex);
    return d->budget;
}

void PixelStore::setBudget(size_t bytes)
{
    std::lock_guard lock(d->mutex);
    d->budget = bytes;
    d->startTrimmer();
    d->spilled.notify_all();
}

QString PixelStore::spillFolder() const
{
    return d->folder;
}

PixelStore::Usage PixelStore::usage() const
{
    std::lock_guard lock(d->mutex);
    return {d->inMemory, d->onDisk, d->blocks.size()};
}

std::shared_ptr<uint8_t[]> writeToStore(VipsImage *image)
{
    const size_t bytes = VIPS_IMAGE_SIZEOF_IMAGE(image);
    std::shared_ptr<uint8_t[]> buffer = PixelStore::instance().allocate(bytes);
    VipsImage *target = vips_image_new_from_memory(buffer.get(), bytes, image->Xsize, image->Ysize,
                                                   image->Bands, image->BandFmt);
    if (!target)
        throw vips::VError();
    const int failed = vips_image_write(image, target);
    g_object_unref(target);
    if (failed)
        throw vips::VError();
    return buffer;
}

} // namespace lq::formats
