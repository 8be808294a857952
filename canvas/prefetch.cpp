#include "canvas/prefetch.h"

#include "canvas/formats/pixelstore.h"
#include "canvas/host.h"

#include <QFile>
#include <QThread>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace lq::canvas {

namespace {

// What tells one file from another at a path, and a file from itself after a change.
struct FileId
{
    bool valid = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{}; // also moves on chmod, so a file made unreadable is opened afresh

    bool operator==(const FileId &o) const
    {
        return valid && o.valid && device == o.device && inode == o.inode && size == o.size
            && modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec
            && changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
    }
};

FileId identify(const QString &path)
{
    struct stat st
    { };
    FileId id;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return id;
    id.valid = true;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.size = st.st_size;
    id.modified = st.st_mtim;
    id.changed = st.st_ctim;
    return id;
}

size_t bytesOf(const Document &document)
{
    size_t bytes = 0;
    for (const Layer &layer : document.layers())
        bytes += size_t(layer.pixels.width()) * size_t(layer.pixels.height())
            * size_t(layer.pixels.channels());
    return bytes;
}

size_t defaultBound()
{
    bool ok = false;
    const qint64 mb = qEnvironmentVariableIntValue("LAYERQUILL_PREFETCH_MB", &ok);
    if (ok && mb >= 0)
        return size_t(mb) << 20;
    return std::min(formats::PixelStore::instance().budget() / 4, size_t(1) << 30);
}

} // namespace

class Prefetcher::Entry
{
public:
    enum class State { Waiting, Decoding, Ready, Failed };

    std::shared_ptr<Core> core;
    QString path;
    State state = State::Waiting;
    bool taken = false;   // an Open has it: its bytes no longer count as held
    bool dropped = false; // nobody will take it: what its decoding gives is let go
    std::optional<Document> document;
    FileId id;
    size_t bytes = 0;
};

struct Prefetcher::Core
{
    struct Session
    {
        int document = 0;
        std::deque<std::shared_ptr<Entry>> entries;
    };

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::map<QString, Session> sessions;
    std::vector<std::thread> workers;
    size_t bound = 0;
    size_t held = 0;    // bytes of decoded pictures no Open has taken yet
    size_t largest = 0; // the largest picture decoded so far: what one in flight may need
    int inFlight = 0;
    bool quitting = false;

    // Lets an entry go; its pixels are freed by the caller, outside the lock.
    void release(const std::shared_ptr<Entry> &entry, std::vector<Document> &freed)
    {
        entry->dropped = true;
        if (entry->state == Entry::State::Ready && !entry->taken) {
            held -= entry->bytes;
            if (entry->document)
                freed.push_back(std::move(*entry->document));
            entry->document.reset();
        }
    }

    void endSession(std::map<QString, Session>::iterator it, std::vector<Document> &freed)
    {
        for (const auto &entry : it->second.entries)
            release(entry, freed);
        sessions.erase(it);
    }

    // The next picture to decode, when the bound leaves room for it: the earliest waiting one.
    // One picture may always be decoded ahead, however large, when nothing else is held: it is
    // the one the next Open needs.
    std::shared_ptr<Entry> nextJob()
    {
        if (quitting)
            return nullptr;
        const bool room
            = (held == 0 && inFlight == 0) || held + size_t(inFlight + 1) * largest <= bound;
        if (!room)
            return nullptr;
        for (auto &[client, session] : sessions) {
            for (const auto &entry : session.entries) {
                if (entry->state == Entry::State::Waiting)
                    return entry;
            }
        }
        return nullptr;
    }

    // Decodes entry, which the caller has just taken from nextJob(), with the lock released
    // meanwhile.
    void decode(const std::shared_ptr<Entry> &entry, std::unique_lock<std::mutex> &lock)
    {
        entry->state = Entry::State::Decoding;
        ++inFlight;
        lock.unlock();

        std::optional<Document> document;
        const FileId before = identify(entry->path);
        if (before.valid) {
            try {
                document.emplace(Host::readDocument(entry->path));
            } catch (...) {
                // The Open decodes it again and gives the reason, as it always would.
            }
        }
        // Changed while it was decoded: what was read may be half of each.
        if (document && !(identify(entry->path) == before))
            document.reset();
        const size_t bytes = document ? bytesOf(*document) : 0;

        lock.lock();
        --inFlight;
        std::optional<Document> unwanted;
        if (document && !entry->dropped) {
            entry->state = Entry::State::Ready;
            entry->document = std::move(document);
            entry->id = before;
            entry->bytes = bytes;
            largest = std::max(largest, bytes);
            if (!entry->taken)
                held += bytes;
        } else {
            entry->state = Entry::State::Failed;
            unwanted = std::move(document);
        }
        changed.notify_all();
        if (unwanted) {
            // Dropped meanwhile: its pixels go outside the lock.
            lock.unlock();
            unwanted.reset();
            lock.lock();
        }
    }

    void work()
    {
        std::unique_lock lock(mutex);
        for (;;) {
            std::shared_ptr<Entry> entry;
            changed.wait(lock, [&] { return quitting || (entry = nextJob()) != nullptr; });
            if (quitting)
                return;
            decode(entry, lock);
        }
    }

    void startWorkers()
    {
        if (!workers.empty())
            return;
        const int count = std::max(1, QThread::idealThreadCount() - 1);
        for (int i = 0; i < count; ++i)
            workers.emplace_back([this] { work(); });
    }
};

Prefetcher::Prefetcher(size_t bound)
    : d(std::make_shared<Core>())
{
    d->bound = bound ? bound : defaultBound();
}

Prefetcher::~Prefetcher()
{
    stopAll();
    for (std::thread &worker : d->workers)
        worker.join();
}

void Prefetcher::hint(const QString &client, const QStringList &paths, int document)
{
    std::vector<Document> freed;
    std::lock_guard lock(d->mutex);
    const auto it = d->sessions.find(client);
    if (it != d->sessions.end())
        d->endSession(it, freed);
    if (paths.isEmpty() || d->quitting)
        return;
    Core::Session &session = d->sessions[client];
    session.document = document;
    for (const QString &path : paths) {
        auto entry = std::make_shared<Entry>();
        entry->core = d;
        entry->path = path;
        session.entries.push_back(std::move(entry));
    }
    d->startWorkers();
    d->changed.notify_all();
}

void Prefetcher::stop(const QString &client)
{
    std::vector<Document> freed;
    std::lock_guard lock(d->mutex);
    const auto it = d->sessions.find(client);
    if (it != d->sessions.end())
        d->endSession(it, freed);
    d->changed.notify_all();
}

void Prefetcher::documentClosed(int document)
{
    if (document == 0)
        return;
    std::vector<Document> freed;
    std::lock_guard lock(d->mutex);
    for (auto it = d->sessions.begin(); it != d->sessions.end();) {
        if (it->second.document == document)
            d->endSession(it++, freed);
        else
            ++it;
    }
    d->changed.notify_all();
}

void Prefetcher::stopAll()
{
    std::vector<Document> freed;
    std::lock_guard lock(d->mutex);
    d->quitting = true;
    while (!d->sessions.empty())
        d->endSession(d->sessions.begin(), freed);
    d->changed.notify_all();
}

std::shared_ptr<Prefetcher::Entry> Prefetcher::take(const QString &client, const QString &path)
{
    std::vector<Document> freed;
    std::lock_guard lock(d->mutex);
    const auto it = d->sessions.find(client);
    if (it == d->sessions.end())
        return nullptr;
    auto &entries = it->second.entries;
    const auto found = std::find_if(entries.begin(), entries.end(),
                                    [&](const auto &entry) { return entry->path == path; });
    if (found == entries.end())
        return nullptr; // not announced (the run's own target, say): nothing is passed over
    std::shared_ptr<Entry> entry = *found;
    for (auto passed = entries.begin(); passed != found; ++passed)
        d->release(*passed, freed);
    entries.erase(entries.begin(), std::next(found));
    d->changed.notify_all();
    switch (entry->state) {
    case Entry::State::Ready:
        d->held -= entry->bytes;
        entry->taken = true;
        return entry;
    case Entry::State::Decoding:
        entry->taken = true;
        return entry;
    case Entry::State::Waiting:
    case Entry::State::Failed:
        entry->dropped = true;
        return nullptr;
    }
    return nullptr;
}

std::optional<Document> Prefetcher::claim(const std::shared_ptr<Entry> &entry)
{
    if (!entry)
        return std::nullopt;
    std::optional<Document> document;
    FileId decoded;
    {
        Core &core = *entry->core;
        std::unique_lock lock(core.mutex);
        // Rather than wait idle, this thread decodes the next pictures meanwhile: with the
        // workers, every core decodes.
        while (entry->state == Entry::State::Decoding) {
            if (std::shared_ptr<Entry> next = core.nextJob())
                core.decode(next, lock);
            else
                core.changed.wait(lock);
        }
        if (entry->state != Entry::State::Ready || !entry->document)
            return std::nullopt;
        document = std::move(entry->document);
        entry->document.reset();
        decoded = entry->id;
    }
    // The file must still be the one decoded; otherwise the Open reads it as it is now.
    if (!(identify(entry->path) == decoded))
        return std::nullopt;
    return document;
}

size_t Prefetcher::heldBytes() const
{
    std::lock_guard lock(d->mutex);
    return d->held;
}

size_t Prefetcher::bound() const
{
    return d->bound;
}

} // namespace lq::canvas
