#pragma once
// Document: a canvas size and a stack of layers, and the pixel operations the automation
// interface asks of a document. Plain data with value semantics: copying a Document copies
// only the layer list, never pixels, so a preview thread can work on a snapshot.
//
// Every operation either completes or throws lq::Error and leaves the document as it was.

#include "canvas/raster.h"

#include <QString>

#include <vector>

namespace vips {
class VImage;
}

namespace lq::canvas {

struct Layer
{
    int id = 0; // unique within its document, stable while the layer lives
    QString name;
    int left = 0; // canvas position of the raster's top-left pixel; may lie outside the canvas
    int top = 0;
    Raster pixels;
    uint8_t opacity = 255;
    bool visible = true;
    // The opaque bottom layer that always fills the canvas and grows with white.
    bool background = false;
};

// What a Copy puts on the clipboard.
struct Clip
{
    Raster pixels;
    QString sourceName; // the file the pixels came from, without its extension
};

class Document
{
public:
    // A new document: width x height, one opaque white "Background" layer.
    static Document blank(int width, int height);
    // A document holding the picture of one file.
    static Document fromPicture(const Raster &pixels, const QString &path);

    int width() const { return m_width; }
    int height() const { return m_height; }
    const std::vector<Layer> &layers() const { return m_layers; } // bottom first
    const Layer *layer(int id) const;
    // The file this document came from or was last saved to; empty for a new document.
    QString path() const { return m_path; }
    // The name shown for the document: its file name, or "Untitled-N".
    QString name() const { return m_name; }
    void setName(const QString &name) { m_name = name; }
    bool isModified() const { return m_modified; }
    bool hasSelection() const { return m_selectAll; }

    // All layers merged into one opaque "Background" over white.
    void flatten();
    void selectAll() { m_selectAll = true; }
    // The selected pixels of the top layer, clipped to the canvas.
    Clip copy() const;
    // The canvas becomes width x height, fixed at anchor (1 top left ... 9 bottom right).
    void resizeCanvas(int width, int height, int anchor);
    // A new top layer holding the clip, centred: offset = floor((canvas - clip) / 2).
    const Layer &paste(const Clip &clip);
    // Scales one layer's pixels by the percentages, keeping the point named by anchor.
    void resizeLayer(int id, double horizontalPercent, double verticalPercent, int anchor);

    // The visible layers composed over transparency, canvas-sized RGBA (lazy vips pipeline).
    vips::VImage composite() const;
    // True when every canvas pixel is covered by an opaque background.
    bool isOpaque() const;
    // Writes the flattened document and makes path its file.
    void saveAs(const QString &path);

private:
    int nextLayerId() { return ++m_lastLayerId; }

    int m_width = 0;
    int m_height = 0;
    std::vector<Layer> m_layers;
    int m_lastLayerId = 0;
    QString m_path;
    QString m_name;
    bool m_modified = false;
    bool m_selectAll = false;
};

// Checks an anchor position (1 to 9) and returns its column and row fractions (0, 1/2, 1).
void anchorFractions(int anchor, double &fx, double &fy);

} // namespace lq::canvas
