#pragma once
// Preview: the composite of a document scaled to fit a box, for its window. Each layer is
// shrunk once and kept, keyed by its pixel buffer, so a refresh during a long run only
// shrinks the layers added since the last one. Safe to call from a worker thread with a
// Document snapshot.

#include "canvas/document.h"

#include <QImage>
#include <QMutex>
#include <QSize>

#include <map>
#include <set>

namespace lq::canvas {

class Preview
{
public:
    QImage render(const Document &snapshot, const QSize &box);

private:
    struct Shrunk
    {
        double scale = 0;
        QImage image;
        std::weak_ptr<const void> owner; // expired: the key's buffer was freed and may be reused
    };
    QImage shrink(const Layer &layer, double scale);
    // The composite of the shrunk layers with blend modes and clipping, size pixels.
    QImage blend(const Document &snapshot, double scale, const QSize &size,
                 std::set<const void *> &alive);

    QMutex m_mutex;
    std::map<const void *, Shrunk> m_cache;
};

} // namespace lq::canvas
