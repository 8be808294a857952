#pragma once
// Preview: the composite of a document at the zoom its window shows, for the part in view.
// At small zooms each layer is shrunk once and kept, keyed by its pixel buffer, so a refresh
// during a long run only shrinks the layers added since the last one; at larger zooms only
// the part of each layer in view is read and scaled, so memory and time follow the size of
// the window, not of the document. Safe to call from a worker thread with a Document
// snapshot.

#include "canvas/document.h"

#include <QImage>
#include <QMutex>
#include <QRect>
#include <QSize>

#include <map>
#include <set>

namespace lq::canvas {

class Preview
{
public:
    // The whole composite scaled to fit box (never enlarged).
    QImage render(const Document &snapshot, const QSize &box);
    // The part area of the composite at scale (screen pixels per canvas pixel); area is in
    // scaled pixels, (0, 0) at the canvas's top left.
    QImage render(const Document &snapshot, double scale, const QRect &area);

private:
    // A layer's pixels in area: the image and where it goes, relative to area.
    struct Piece
    {
        QImage image;
        QRectF target;
    };
    Piece piece(const Layer &layer, double scale, const QRect &area, bool cached);
    struct Shrunk
    {
        double scale = 0;
        QImage image;
        std::weak_ptr<const void> owner; // expired: the key's buffer was freed and may be reused
    };
    QImage shrink(const Layer &layer, double scale);
    // The composite of the shrunk layers with blend modes and clipping, size pixels.
    QImage blend(const Document &snapshot, double scale, const QRect &area, bool cached,
                 std::set<const void *> &alive);

    QMutex m_mutex;
    std::map<const void *, Shrunk> m_cache;
};

} // namespace lq::canvas
