#pragma once
// Prefetcher: pictures decoded ahead of the Opens a client has announced. A client (a run)
// names the files it is about to open, in order; worker threads (one per core, less one for
// the host's own thread) decode them while the client is busy with the previous picture, up to
// a memory bound. An Open takes a decoded picture only when the file is still the one that
// was decoded (same device, inode, size, modification and change time); anything else, a
// failed decoding included, is decoded afresh by the Open itself, so every answer and every
// refusal is exactly what it would be without the hint.
//
//   host thread:  prefetcher.hint(client, paths, document);
//                 auto ahead = prefetcher.take(client, path);      // at the Open's turn
//   worker:       std::optional<Document> doc = Prefetcher::claim(ahead);
//                 if (!doc) doc = Host::readDocument(path);
//
// Thread-safe. Destroying the prefetcher stops every decoding not yet started and waits for
// those in flight.

#include "canvas/document.h"

#include <QString>
#include <QStringList>

#include <cstddef>
#include <memory>
#include <optional>

namespace lq::canvas {

class Prefetcher
{
public:
    // bound: the most bytes of decoded pictures held for Opens to come; 0 picks the default
    // (LAYERQUILL_PREFETCH_MB, else a quarter of the pixel store's budget, at most 1 GB).
    explicit Prefetcher(size_t bound = 0);
    ~Prefetcher();
    Prefetcher(const Prefetcher &) = delete;
    Prefetcher &operator=(const Prefetcher &) = delete;

    // The client's next Opens, in order, replacing what it announced before; an empty list
    // ends its prefetching. `document` (0 for none) is the document the run works on: when
    // it closes, prefetching for it ends.
    void hint(const QString &client, const QStringList &paths, int document);
    // Prefetching for the client ends (it left the bus), and what was decoded for it goes.
    void stop(const QString &client);
    void documentClosed(int document);
    // Everything ends: the host is quitting.
    void stopAll();

    class Entry;
    // At the Open's turn, on the host's thread: the picture decoded (or being decoded) for
    // this Open of path by client, or null. Pictures announced before it and never opened are
    // let go, as the run has passed them.
    std::shared_ptr<Entry> take(const QString &client, const QString &path);
    // On the Open's worker: waits for the decoding to end (decoding the pictures after it
    // meanwhile), then answers the document when the file is still the one decoded, nothing
    // otherwise.
    static std::optional<Document> claim(const std::shared_ptr<Entry> &entry);

    // Bytes of decoded pictures held now, for tests and benchmarks.
    size_t heldBytes() const;
    size_t bound() const;

private:
    struct Core;
    std::shared_ptr<Core> d;
};

} // namespace lq::canvas
