#pragma once
// CanvasView: the canvas of a document window, zoomed and panned. It shows the last picture
// rendered for it (scaled to the current zoom until a fresh one comes, so zooming and
// scrolling answer at once) and says when the part in view changed; the window renders that
// part on a worker thread and hands it back with setRendered().
//
// Zoom: fitToWindow() (the whole canvas, never enlarged), actualSize() (100 %), zoomIn() and
// zoomOut() by steps, Ctrl+wheel around the pointer. Pan: the scroll bars, the wheel, or
// dragging with the middle button or with the left one while Space is held.

#include <QAbstractScrollArea>
#include <QImage>

namespace lq::canvas {

class CanvasView : public QAbstractScrollArea
{
    Q_OBJECT

public:
    explicit CanvasView(QWidget *parent = nullptr);

    void setCanvasSize(const QSize &size);
    QSize canvasSize() const { return m_canvas; }

    double zoom() const { return m_zoom; }
    // True while the zoom follows the window's size.
    bool isFitting() const { return m_fit; }
    // Zooms keeping the canvas point under anchor (viewport coordinates) where it is; the
    // viewport's centre when anchor is null.
    void setZoom(double zoom, const QPoint &anchor = QPoint(-1, -1));
    void zoomIn(const QPoint &anchor = QPoint(-1, -1));
    void zoomOut(const QPoint &anchor = QPoint(-1, -1));
    void fitToWindow();
    void actualSize();

    // The part of the zoomed canvas in view, in zoomed pixels from the canvas's top left.
    QRect visibleArea() const;
    // Where the canvas's top left lies in the viewport.
    QPoint canvasOrigin() const;
    // A picture of area at scale, as visibleArea() asked for.
    void setRendered(const QImage &image, double scale, const QRect &area);
    // True when the picture shown was rendered for the current zoom and covers the view.
    bool isRenderCurrent() const;

Q_SIGNALS:
    // The zoom, the scroll position or the viewport's size changed.
    void viewChanged();

protected:
    void paintEvent(QPaintEvent *event) override;
    bool viewportEvent(QEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;
    void wheelEvent(QWheelEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    QSize zoomedSize() const;
    double fitZoom() const;
    void updateScrollBars();
    void updateCursor();

    QSize m_canvas;
    double m_zoom = 1;
    bool m_fit = true;
    QImage m_image;
    double m_imageScale = 0;
    QRect m_imageArea;
    bool m_spaceHeld = false;
    bool m_panning = false;
    QPoint m_panFrom;
    QPoint m_scrollFrom;
    int m_wheelAngle = 0; // Ctrl+wheel turns not yet taken as a zoom step
};

} // namespace lq::canvas
