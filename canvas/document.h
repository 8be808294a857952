#pragma once
// Document: a canvas size and a stack of layers, and the pixel operations the automation
// interface asks of a document. Plain data with value semantics: copying a Document copies
// only the layer list, never pixels, so a preview thread can work on a snapshot.
//
// Every operation either completes or throws lq::Error and leaves the document as it was,
// and every change ends in changed(), which keeps the undo history true (see recordUndo).

#include "canvas/formats/layered.h"
#include "canvas/raster.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

namespace vips {
class VImage;
}

namespace lq::canvas {

struct Layer
{
    int id = 0; // unique within its document, stable while the layer lives
    formats::LayerKind kind = formats::LayerKind::Pixel;
    // The group holding this layer, 0 at the top. A group lies above all of its members
    // in the stacking list.
    int parentId = 0;
    bool open = false; // a group shown unfolded
    QString name;
    int left = 0; // canvas position of the raster's top-left pixel; may lie outside the canvas
    int top = 0;
    Raster pixels;
    uint8_t opacity = 255;
    bool visible = true;
    // Clipped to the nearest unclipped layer below it.
    bool clipping = false;
    // The layered files' four-letter blend key ("norm", "mul ", "scrn", ...).
    QByteArray blendMode = QByteArrayLiteral("norm");
    // The opaque bottom layer that always fills the canvas and grows with white.
    bool background = false;
    uint8_t fillOpacity = 255;
    formats::Mask mask;
    formats::Mask realMask;
    // What the record of the file held that we do not interpret, written back as it was.
    std::shared_ptr<const formats::Carried> carried;
};

// What a Copy puts on the clipboard.
struct Clip
{
    Raster pixels;
    QString sourceName; // the file the pixels came from, without its extension
    QByteArray profile; // the colour space of the pixels: an ICC profile, empty for sRGB
};

// The per-pixel statistics a stack layer can hold (stack.h names them).
enum class StackMode { Mean, Median, Minimum, Maximum, Sum, Range, StandardDeviation };
// How far alignment may move a layer: shift only, shift and turn, or a full perspective.
enum class AlignModel { Translation, Euclidean, Perspective };

class Document
{
public:
    // A new document: width x height, one opaque white "Background" layer.
    static Document blank(int width, int height);
    // A document holding the picture of one file.
    static Document fromPicture(const Raster &pixels, const QString &path,
                                const QStringList &losses = {}, const QByteArray &profile = {});
    // A document holding the layers of a layered file, sharing their pixels. What the file
    // held and the document cannot keep comes with it as losses().
    static Document fromLayered(const formats::LayeredImage &image, const QString &path);
    // The document as the layered file formats see it, sharing the layers' pixels.
    formats::LayeredImage toLayered() const;

    int width() const { return m_width; }
    int height() const { return m_height; }
    const std::vector<Layer> &layers() const { return m_layers; } // bottom first
    const Layer *layer(int id) const;
    // The layers directly inside group `id` (0: the top level), bottom first.
    std::vector<int> children(int id) const;
    // The file this document came from or was last saved to; empty for a new document.
    QString path() const { return m_path; }
    // The name shown for the document: its file name, or "Untitled-N".
    QString name() const { return m_name; }
    void setName(const QString &name) { m_name = name; }
    bool isModified() const { return m_modified; }
    // The RGB space the pixels are in: the ICC profile of the file the document came from,
    // empty for sRGB. Pasted pixels are converted into it; saves embed it (colour.h).
    const QByteArray &profile() const { return m_profile; }
    bool hasSelection() const { return m_selectAll; }
    // What the file this document was opened from held and the document could not keep,
    // one sentence each; empty when nothing was lost. Saving over that file loses them for
    // good, so saveAs refuses that unless told to accept it.
    const QStringList &losses() const { return m_losses; }
    // The file the losses belong to (empty when there are none).
    QString lossySource() const { return m_lossySource; }
    // What the document holds and keeps but the composite does not draw (adjustments,
    // layer effects, ...), one sentence each.
    QStringList differences() const;

    // All layers merged into one opaque "Background" over white.
    void flatten();
    // True when flatten has nothing to merge (one opaque layer filling the canvas), and
    // copy nothing to cut (the whole top layer is selected and lies on the canvas): both
    // are then done at once, without pixels being touched.
    bool flattenIsFree() const;
    bool copyIsFree() const;
    void selectAll() { m_selectAll = true; }
    // The selected pixels of the top layer, clipped to the canvas; of a group on top, its
    // members composited.
    Clip copy() const;
    // The canvas becomes width x height, fixed at anchor (1 top left ... 9 bottom right).
    void resizeCanvas(int width, int height, int anchor);
    // A new top layer holding the clip, centred: offset = floor((canvas - clip) / 2).
    const Layer &paste(const Clip &clip);
    // Scales one layer's pixels by the percentages, keeping the point named by anchor; a
    // group's members scale together, about that point of the box they fill.
    void resizeLayer(int id, double horizontalPercent, double verticalPercent, int anchor);

    // Edits of one layer, as the document window makes them. Each throws ObjectRequired for
    // a layer that does not exist and changes nothing when the value is already so.
    void setLayerVisible(int id, bool visible);
    void setLayerOpacity(int id, int opacity); // 0..255
    // A name of only blanks is refused: the layer list would show nothing to click.
    void renameLayer(int id, const QString &name);
    // Moves the layer (a group with all its members) into group parentId (0: the top level)
    // at position among its members, bottom first as children() lists them, counted without
    // the layer itself; a position past the end puts it on top. A group cannot go into itself.
    void moveLayer(int id, int parentId, int position);
    // Removes the layer (a group with its members). The last layers cannot all go: a
    // document always keeps one.
    void removeLayer(int id);

    // Undo history. Call recordUndo(what) right before a change ("Rename Layer"): the change
    // can then be undone and redone. A change made without it clears the history, since
    // undoing a step recorded before it would silently take that change back too. A step
    // is a copy of the layer list and the canvas size: cheap, as pixels are shared.
    void recordUndo(const QString &what);
    // The change announced by recordUndo failed (and left the document as it was): its step
    // goes, and the next change is again one the history does not hold.
    void abandonUndo();
    bool canUndo() const;
    bool canRedo() const { return !m_redo.empty(); }
    // What the next undo or redo takes back or brings back; empty when there is none.
    QString undoText() const;
    QString redoText() const;
    // Throw InvalidCall when there is nothing to undo or redo.
    void undo();
    void redo();

    // The layers a stack or an alignment works on: visible pixel layers (their groups
    // visible too) other than the Background, bottom first.
    std::vector<const Layer *> pictureLayers() const;
    // A new top layer, canvas-sized, holding per pixel the statistic of the picture layers
    // that cover the pixel (stack.cpp), named after it ("Median of 12").
    const Layer &addStackLayer(StackMode mode);
    // Warps every picture layer onto the lowest one (align.cpp); answers the names of those
    // that could not be matched, which stay as they were. progress gets 0..1 as it goes.
    QStringList alignLayers(AlignModel model, const std::function<void(double)> &progress = {});

    // The visible layers composed over transparency, canvas-sized RGBA: a lazy vips
    // pipeline, or for blend modes and clipping the layered formats' own compositing.
    vips::VImage composite() const;
    // One pixel of the composite, RGBA; (x, y) must lie on the canvas.
    void compositePixel(int x, int y, uint8_t rgba[4]) const;
    // True when some of the layer's pixels lie on the canvas. A layer wholly outside it
    // (moved or scaled off) adds nothing to the composite but stays a layer like any other.
    bool overlapsCanvas(const Layer &layer) const;
    // True when some visible layer blends other than normally or is clipped.
    bool needsBlending() const;
    // True when every canvas pixel is covered by an opaque background.
    bool isOpaque() const;

    // What saving to path would lose: the losses when path is the file they belong to, and
    // what the format named by path's suffix cannot store. Empty when nothing would be lost.
    QStringList wouldLose(const QString &path) const;
    enum class Losses { Refuse, Accept };
    // Writes the document to path (layered for .psd, .psb and .ora, flattened for .png, .jpg,
    // .tif) and makes path its file. With Losses::Refuse it throws LossRefused, saving
    // nothing, when wouldLose(path) is not empty. A document the format cannot hold (a
    // classic .psd past 30000 pixels a side or 4 GB of layers) is refused before the
    // target is touched, with a message naming the formats that can hold it.
    void saveAs(const QString &path, Losses losses = Losses::Refuse);

private:
    int nextLayerId() { return ++m_lastLayerId; }
    // Every change ends here: the document is modified, and a change not announced by
    // recordUndo clears the history.
    void changed();
    Layer &layerRef(int id);
    // What a step keeps: enough to put the document back as it was.
    struct State
    {
        QString what;
        int width = 0;
        int height = 0;
        std::vector<Layer> layers;
    };
    State state(const QString &what) const;
    bool isState(const State &state) const;
    void restore(const State &state);
    void updateModified() { m_modified = int(m_undo.size()) != m_cleanDepth; }
    // Whether the layer lies inside group `groupId`, at any depth.
    bool inGroup(const Layer &layer, int groupId) const;
    Clip copyGroup(const Layer &group) const;

    int m_width = 0;
    int m_height = 0;
    std::vector<Layer> m_layers;
    int m_lastLayerId = 0;
    QString m_path;
    QString m_name;
    bool m_modified = false;
    bool m_selectAll = false;
    double m_resolution = 72;
    QStringList m_losses;
    QString m_lossySource;
    QByteArray m_profile;
    // What a Photoshop document held besides its layers, written back by a save as one.
    QByteArray m_resources;
    QByteArray m_resolutionResource;
    QByteArray m_globalMask;
    std::vector<formats::TaggedBlock> m_globalBlocks;
    // Steps to undo (oldest first) and to redo (the next one last); shared, never changed,
    // so copying a document for a worker or a preview stays cheap.
    std::vector<std::shared_ptr<const State>> m_undo;
    std::vector<std::shared_ptr<const State>> m_redo;
    bool m_undoArmed = false; // recordUndo was called and its change has not come yet
    int m_cleanDepth = 0;     // the undo depth at which the document matches its file; -1: none
};

// lq::Error number of a save refused because it would lose part of the document.
inline constexpr int LossRefused = 31001;

// Checks an anchor position (1 to 9) and returns its column and row fractions (0, 1/2, 1).
void anchorFractions(int anchor, double &fx, double &fy);

} // namespace lq::canvas
