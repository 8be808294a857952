/*
 * Shows a document's canvas in a scroll area and keeps the zoom, the scroll bar ranges and the
 * canvas origin consistent with each other. Each change of size, zoom or scroll position updates
 * the scroll bars, repaints and emits viewChanged, so the owner can ask visibleArea() for a fresh
 * render and pass it back through setRendered(). Until that render arrives, paintEvent draws the
 * last picture scaled by the ratio of the current zoom to its render scale. m_fit makes the zoom
 * follow the canvas and viewport size until setZoom() clears it. Panning works only by moving the
 * scroll bars, and Ctrl+wheel zooms by steps around the pointer.
 */
#include "canvas/canvasview.h"

// Qt
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace lq::canvas {

namespace {
// The zoom steps, as editors offer them.
constexpr double Steps[] = {1.0 / 64, 1.0 / 32, 1.0 / 16, 1.0 / 12, 1.0 / 8, 1.0 / 6, 1.0 / 4,
                            1.0 / 3,  1.0 / 2,  2.0 / 3,  1,        1.5,     2,       3,
                            4,        6,        8,        12,       16,      24,      32};
// The bounds equal the table's first and last entries, 1/64 and 32, so zoomIn and zoomOut can fall
// back on them when they run past the table's ends.
constexpr double MinZoom = Steps[0];
constexpr double MaxZoom = 32;
} // namespace

CanvasView::CanvasView(QWidget *parent)
    : QAbstractScrollArea(parent)
{
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setMouseTracking(false);
    setFrameShape(QFrame::NoFrame);
}

void CanvasView::setCanvasSize(const QSize &size)
{
    if (size == m_canvas)
        return;
    m_canvas = size;
    // In fit mode a new canvas size changes the zoom, so the fit follows the new canvas.
    if (m_fit)
        m_zoom = fitZoom();
    updateScrollBars();
    viewport()->update();
    Q_EMIT viewChanged();
}

QSize CanvasView::zoomedSize() const
{
    // Each side is at least one pixel: a 100x40 canvas at 1/64 gives 1.5625, rounded to 2, and
    // 0.625, rounded to 1.
    return QSize(std::max(1, int(std::lround(m_canvas.width() * m_zoom))),
                 std::max(1, int(std::lround(m_canvas.height() * m_zoom))));
}

double CanvasView::fitZoom() const
{
    if (m_canvas.isEmpty())
        return 1;
    // The room without scroll bars: a canvas that fits needs none.
    const QSize box = maximumViewportSize();
    // The 1.0 in the min keeps a small canvas at 100 %: a 4000x3000 canvas in a 1000x800 room
    // gives min(1, 0.25, 0.267) = 0.25, while a 500x400 canvas gives 1.
    return std::clamp(std::min({1.0, double(box.width()) / m_canvas.width(),
                                double(box.height()) / m_canvas.height()}),
                      MinZoom, 1.0);
}

void CanvasView::setZoom(double zoom, const QPoint &anchor)
{
    zoom = std::clamp(zoom, MinZoom, MaxZoom);
    // Any explicit zoom leaves fit mode, even when the clamped value equals the current zoom.
    m_fit = false;
    if (zoom == m_zoom)
        return;
    // A negative x coordinate, as in the default argument, chooses the viewport's centre.
    const QPoint at = anchor.x() < 0 ? viewport()->rect().center() : anchor;
    // The canvas point under the anchor stays there.
    const QPointF point = QPointF(at - canvasOrigin()) / m_zoom;
    m_zoom = zoom;
    // The ranges must match the new zoom before the values are set, because the scroll bar clamps
    // each value to its range. For example, point.x 100 at anchor x 300 and a new zoom of 2 asks
    // for -100, which is clamped to 0.
    updateScrollBars();
    horizontalScrollBar()->setValue(int(std::lround(point.x() * m_zoom - at.x())));
    verticalScrollBar()->setValue(int(std::lround(point.y() * m_zoom - at.y())));
    viewport()->update();
    Q_EMIT viewChanged();
}

void CanvasView::zoomIn(const QPoint &anchor)
{
    // The 1.001 margin makes a zoom sitting on a step, or a rounding hair off it, move to the next
    // step: 1 goes to 1.5, and 1.2 also goes to 1.5.
    const auto next = std::find_if(std::begin(Steps), std::end(Steps),
                                   [this](double step) { return step > m_zoom * 1.001; });
    setZoom(next == std::end(Steps) ? MaxZoom : *next, anchor);
}

void CanvasView::zoomOut(const QPoint &anchor)
{
    // The result is the last step below the current zoom: 1 gives 2/3, and anything at or below
    // 1/64 stays at MinZoom.
    double zoom = MinZoom;
    for (double step : Steps) {
        if (step < m_zoom / 1.001)
            zoom = step;
    }
    setZoom(zoom, anchor);
}

void CanvasView::fitToWindow()
{
    m_fit = true;
    // This sets the zoom directly, because going through setZoom would clear m_fit again.
    m_zoom = fitZoom();
    updateScrollBars();
    viewport()->update();
    Q_EMIT viewChanged();
}

void CanvasView::actualSize()
{
    setZoom(1);
}

QPoint CanvasView::canvasOrigin() const
{
    // A canvas smaller than the view sits in its middle; a larger one scrolls.
    const QSize zoomed = zoomedSize();
    const QSize box = viewport()->size();
    // A centred axis ignores its scroll bar. Odd leftover space is halved by integer division.
    return QPoint(zoomed.width() < box.width() ? (box.width() - zoomed.width()) / 2
                                               : -horizontalScrollBar()->value(),
                  zoomed.height() < box.height() ? (box.height() - zoomed.height()) / 2
                                                 : -verticalScrollBar()->value());
}

QRect CanvasView::visibleArea() const
{
    if (m_canvas.isEmpty())
        return {};
    // With origin (-200,-100), an 800x600 viewport and a 900x650 zoomed canvas, the result is
    // (200,100,800,600) clipped to (200,100,700,550).
    return QRect(-canvasOrigin(), viewport()->size()).intersected(QRect(QPoint(), zoomedSize()));
}

void CanvasView::setRendered(const QImage &image, double scale, const QRect &area)
{
    m_image = image;
    m_imageScale = scale;
    m_imageArea = area;
    viewport()->update();
}

bool CanvasView::isRenderCurrent() const
{
    // The scales are compared exactly, so a picture rendered for any other zoom always counts as
    // stale.
    return !m_image.isNull() && m_imageScale == m_zoom && m_imageArea.contains(visibleArea());
}

void CanvasView::updateScrollBars()
{
    const QSize zoomed = zoomedSize();
    const QSize box = viewport()->size();
    // A canvas that fits once the scroll bars are gone needs none, whatever they cover now.
    const QSize room = maximumViewportSize();
    // The fit test uses the room without scroll bars, but the range uses the current viewport.
    // This stops scroll bars from keeping themselves alive only because they take up space.
    const bool fits = zoomed.width() <= room.width() && zoomed.height() <= room.height();
    horizontalScrollBar()->setRange(0, fits ? 0 : std::max(0, zoomed.width() - box.width()));
    verticalScrollBar()->setRange(0, fits ? 0 : std::max(0, zoomed.height() - box.height()));
    horizontalScrollBar()->setPageStep(box.width());
    verticalScrollBar()->setPageStep(box.height());
    // A single step, such as an arrow key or a wheel notch, scrolls a twentieth of the view, and
    // never less than one pixel.
    horizontalScrollBar()->setSingleStep(std::max(1, box.width() / 20));
    verticalScrollBar()->setSingleStep(std::max(1, box.height() / 20));
}

void CanvasView::paintEvent(QPaintEvent *)
{
    QPainter painter(viewport());
    painter.fillRect(viewport()->rect(), palette().color(QPalette::Dark));
    if (m_canvas.isEmpty())
        return;
    const QPoint origin = canvasOrigin();
    const QRect canvas(origin, zoomedSize());
    if (m_image.isNull()) {
        painter.fillRect(canvas, Qt::white);
    } else {
        // Rendered at another zoom (while a fresh one is on its way): scaled to this one.
        const double k = m_zoom / m_imageScale;
        const QRectF target(origin.x() + m_imageArea.x() * k, origin.y() + m_imageArea.y() * k,
                            m_imageArea.width() * k, m_imageArea.height() * k);
        painter.setRenderHint(QPainter::SmoothPixmapTransform, k < 1);
        painter.drawImage(target, m_image);
    }
    painter.setPen(palette().color(QPalette::Shadow));
    painter.drawRect(canvas.adjusted(-1, -1, 0, 0));
}

bool CanvasView::viewportEvent(QEvent *event)
{
    // The viewport also changes size when a scroll bar comes or goes.
    if (event->type() == QEvent::Resize) {
        // A resize while fitting recomputes the zoom before the scroll ranges, which depend on it.
        if (m_fit)
            m_zoom = fitZoom();
        updateScrollBars();
        Q_EMIT viewChanged();
    }
    return QAbstractScrollArea::viewportEvent(event);
}

void CanvasView::scrollContentsBy(int, int)
{
    // The painting reads the scroll values through canvasOrigin(), so the viewport is repainted
    // instead of scrolled by dx and dy.
    viewport()->update();
    Q_EMIT viewChanged();
}

void CanvasView::wheelEvent(QWheelEvent *event)
{
    if (!(event->modifiers() & Qt::ControlModifier)) {
        QAbstractScrollArea::wheelEvent(event);
        return;
    }
    // One step per notch; a touchpad's small turns add up to one.
    m_wheelAngle += event->angleDelta().y();
    const QPoint at = event->position().toPoint();
    for (; m_wheelAngle >= 120; m_wheelAngle -= 120)
        zoomIn(at);
    for (; m_wheelAngle <= -120; m_wheelAngle += 120)
        zoomOut(at);
    event->accept();
}

void CanvasView::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Space) {
        // Auto-repeated presses are ignored, so holding Space sets the state and the cursor only
        // once.
        if (!event->isAutoRepeat()) {
            m_spaceHeld = true;
            updateCursor();
        }
        event->accept();
        return;
    }
    QAbstractScrollArea::keyPressEvent(event);
}

void CanvasView::keyReleaseEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Space) {
        if (!event->isAutoRepeat()) {
            m_spaceHeld = false;
            updateCursor();
        }
        event->accept();
        return;
    }
    QAbstractScrollArea::keyReleaseEvent(event);
}

void CanvasView::focusOutEvent(QFocusEvent *event)
{
    // The release of a Space held while the focus left never comes here.
    m_spaceHeld = false;
    updateCursor();
    QAbstractScrollArea::focusOutEvent(event);
}

void CanvasView::mousePressEvent(QMouseEvent *event)
{
    // Panning starts on a middle press, or on a left press while Space is held. Other presses go
    // to the base class.
    if (event->button() == Qt::MiddleButton || (event->button() == Qt::LeftButton && m_spaceHeld)) {
        m_panning = true;
        m_panFrom = event->position().toPoint();
        // The pan position is absolute from the press: moving 50 pixels right sets the horizontal
        // value to its starting value minus 50, so rounding never accumulates.
        m_scrollFrom = QPoint(horizontalScrollBar()->value(), verticalScrollBar()->value());
        updateCursor();
        event->accept();
        return;
    }
    QAbstractScrollArea::mousePressEvent(event);
}

void CanvasView::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_panning) {
        QAbstractScrollArea::mouseMoveEvent(event);
        return;
    }
    const QPoint moved = event->position().toPoint() - m_panFrom;
    horizontalScrollBar()->setValue(m_scrollFrom.x() - moved.x());
    verticalScrollBar()->setValue(m_scrollFrom.y() - moved.y());
    event->accept();
}

void CanvasView::mouseReleaseEvent(QMouseEvent *event)
{
    // buttons() no longer includes the button just released, so panning ends only when neither the
    // left nor the middle button is still down.
    if (m_panning && (event->buttons() & (Qt::LeftButton | Qt::MiddleButton)) == 0) {
        m_panning = false;
        updateCursor();
        event->accept();
        return;
    }
    QAbstractScrollArea::mouseReleaseEvent(event);
}

void CanvasView::updateCursor()
{
    // Panning shows the closed hand before the Space state is checked, so the cursor stays closed
    // while dragging with Space held.
    if (m_panning)
        viewport()->setCursor(Qt::ClosedHandCursor);
    else if (m_spaceHeld)
        viewport()->setCursor(Qt::OpenHandCursor);
    else
        viewport()->unsetCursor();
}

} // namespace lq::canvas
