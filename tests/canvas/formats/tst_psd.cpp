// Photoshop documents, classic (.psd) and large (.psb): our writer and reader against each
// other, files put together by hand for what our writer never makes (16-bit, grayscale,
// groups, effects, masks), damaged or hostile files, and documents a format cannot hold.

#include "testkit.h"

#include "canvas/formats/internal.h"
#include "canvas/formats/layered.h"
#include "core/error.h"
#include "tests/support/sandbox.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTest>

#include <csignal>
#include <functional>
#include <sys/resource.h>

using namespace lq::formats;
using testkit::compareDocuments;
using testkit::patternLayer;

namespace {

// Big-endian bytes, for files made by hand.
struct Bytes
{
    QByteArray b;
    // The comma expression appends the byte and then yields *this, so calls chain.
    Bytes &u8(int v) { return b.append(char(v)), *this; }
    // The high byte comes first, which makes every wider number big-endian.
    Bytes &u16(int v) { return u8(v >> 8).u8(v); }
    Bytes &u32(quint32 v) { return u16(int(v >> 16)).u16(int(v & 0xffff)); }
    Bytes &u64(quint64 v) { return u32(quint32(v >> 32)).u32(quint32(v)); }
    // A length as the version keeps it: 4 bytes in a classic document, 8 in a large one.
    Bytes &len(quint64 v, int version) { return version == 2 ? u64(v) : u32(quint32(v)); }
    Bytes &raw(const QByteArray &v) { return b.append(v), *this; }
    // Always a 4-byte length, even in a large document.
    Bytes &block(const QByteArray &v) { return u32(quint32(v.size())).raw(v); } // length-prefixed
};

// The 26-byte file header (signature, version, six reserved bytes, channels, height before width,
// depth, mode), followed by colour data and resource lengths of zero. The mode numbers the tests
// use are Photoshop's: 3 RGB, 1 grayscale, 4 CMYK, 9 Lab, 2 indexed.
QByteArray header(int channels, int width, int height, int depth, int mode, int version = 1)
{
    Bytes h;
    h.raw("8BPS")
        .u16(version)
        .raw(QByteArray(6, 0))
        .u16(channels)
        .u32(quint32(height))
        .u32(quint32(width));
    return h.u16(depth).u16(mode).u32(0).u32(0).b; // no colour data, no resources
}

// A file with no layers: raw planes, sample value from `value(channel, x, y)` (0..65535 at 16
// bits).
QByteArray flatPsd(int mode, int depth, int channels, int width, int height,
                   const std::function<int(int, int, int)> &value, int version = 1)
{
    Bytes f;
    // An empty layer-and-mask section, whose length field is 4 or 8 bytes by version, and then
    // compression 0, raw planes.
    f.raw(header(channels, width, height, depth, mode, version)).len(0, version).u16(0);
    // Planar order: all of channel 0 row by row, then all of channel 1, and so on.
    for (int c = 0; c < channels; ++c)
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                depth == 16 ? f.u16(value(c, x, y)) : f.u8(value(c, x, y));
    return f.b;
}

// A tagged block: signature, four-byte key and length-prefixed data; the key is appended as it is,
// so it must be exactly four characters.
QByteArray tagged(const char *key, const QByteArray &data)
{
    return Bytes().raw("8BIM").raw(key).block(data).b;
}

// The fields are in the order keepsTreeMasksAndBlocks fills them by aggregate initialisation, so
// reordering them changes what those layers mean.
struct HandLayer
{
    QByteArray name;
    int left = 0, top = 0, width = 0, height = 0;
    // Adds the transparency channel, id -1, filled with 255.
    bool alpha = true;
    uint8_t value = 100;
    // Written to the record's flags byte; the tests use 0x02 for a hidden layer.
    int flags = 0;
    int opacity = 255;
    QByteArray mask;       // layer mask record (rect, default colour, flags)
    QByteArray maskPixels; // raw -2 channel
    QByteArray blocks;     // tagged blocks
};

// 8-bit RGB with layers, every channel raw and filled with the layer's value (alpha 255).
QByteArray layeredPsd(int width, int height, const std::vector<HandLayer> &layers, int version = 1)
{
    // Records and channel data are built apart because every record must hold its channels'
    // lengths, while all the data comes after all the records.
    Bytes records, data;
    records.u16(int(layers.size()));
    for (const HandLayer &l : layers) {
        // The rectangle in file order: top, left, bottom, right.
        records.u32(quint32(l.top))
            .u32(quint32(l.left))
            .u32(quint32(l.top + l.height))
            .u32(quint32(l.left + l.width));
        // Colour channels 0 to 2, with transparency first and the mask last when present.
        QList<int> ids = {0, 1, 2};
        if (l.alpha)
            ids.prepend(-1);
        if (!l.maskPixels.isEmpty())
            ids.append(-2);
        records.u16(int(ids.size()));
        const int pixels = l.width * l.height;
        for (int id : ids) {
            const QByteArray plane
                = id == -2 ? l.maskPixels : QByteArray(pixels, char(id == -1 ? 255 : l.value));
            // The length counts the 2-byte compression field written ahead of each plane.
            records.u16(id).len(quint64(2 + plane.size()), version);
            data.u16(0).raw(plane);
        }
        // A Pascal string padded to a multiple of 4 with its length byte: "plain" takes 1 + 5 = 6
        // bytes, padded to 8.
        QByteArray pascal = Bytes().u8(int(l.name.size())).raw(l.name).b;
        while (pascal.size() % 4)
            pascal.append(char(0));
        // Blend signature and key, then opacity, clipping 0, the flags and a filler byte.
        records.raw("8BIMnorm").u8(l.opacity).u8(0).u8(l.flags).u8(0);
        // Extra data as one length-prefixed block: the mask record, empty blending ranges, the
        // name and the tagged blocks.
        records.block(Bytes().block(l.mask).block({}).raw(pascal).raw(l.blocks).b);
    }
    Bytes info;
    // The layer info length covers the records and the data; the trailing 0 is an empty global
    // mask section.
    info.len(quint64(records.b.size() + data.b.size()), version).raw(records.b + data.b).u32(0);
    Bytes f;
    // The section length is of the layer info and the global mask together, and its width again
    // follows the version.
    f.raw(header(3, width, height, 8, 3, version)).len(quint64(info.b.size()), version).raw(info.b);
    // The merged picture: compression 0 and white in all three planes.
    return f.u16(0).raw(QByteArray(width * height * 3, char(255))).b;
}

// A layer PackBits cannot shorten at all: no byte repeats its neighbour in any channel, so
// every row takes its worst case.
Layer worstCaseLayer(const QString &name, int left, int top, int width, int height, int channels,
                     int seed)
{
    // Within a channel's row neighbours differ by 3 mod 256, which is never 0, so no two
    // neighbours are equal and PackBits finds no run.
    std::vector<uint8_t> pixels(size_t(width) * size_t(height) * size_t(channels));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c)
                pixels[(size_t(y) * size_t(width) + size_t(x)) * size_t(channels) + size_t(c)]
                    = uint8_t(x * 3 + y * 5 + c * 7 + seed);
    return makeLayer(name, left, top, width, height, channels, pixels.data());
}

// The section divider block; type 1 opens a group and type 3 marks the hidden record below its
// members, as Photoshop files have them.
QByteArray sectionDivider(int type)
{
    return tagged("lsct", Bytes().u32(quint32(type)).b);
}

// Any exception other than lq::Error escapes and fails the test; the words are matched ignoring
// case.
void expectRefused(const QString &path, const QString &words)
{
    try {
        readPsd(path);
        QFAIL("the file was read");
    } catch (const lq::Error &e) {
        QVERIFY2(e.description().contains(words, Qt::CaseInsensitive), qPrintable(e.description()));
    }
}

} // namespace

// Each private slot is one test, and each _data slot supplies the rows of the slot with the same
// name.
class TestPsd : public QObject
{
    Q_OBJECT

private slots:
    void roundTrip_data();
    void roundTrip();
    void composite_data();
    void composite();
    void coveredRowsCompositeAsEveryLayer_data();
    void packBitsEncodes_data();
    void packBitsEncodes();
    void packBitsRoundTrips();
    void coveredRowsCompositeAsEveryLayer();
    void readsFlatFiles_data();
    void readsFlatFiles();
    void keepsTreeMasksAndBlocks();
    void withoutTreeShowsTheSamePicture();
    void differencesNameWhatIsNotDrawn_data();
    void differencesNameWhatIsNotDrawn();
    void refuses_data();
    void refuses();
    void damagedFilesNeverCrash_data();
    void damagedFilesNeverCrash();
    void refusesToWriteInvalidDocuments_data();
    void refusesToWriteInvalidDocuments();
    void layerSectionBoundIsExact_data();
    void layerSectionBoundIsExact();
    void classicRefusesWhatItCannotHold_data();
    void classicRefusesWhatItCannotHold();
    void failedSaveKeepsTheOriginal();
    void writingStreamsLayerByLayer();
    void curvesPassThroughTheirPoints();
    void settingsWeCannotFollowAreNotDrawn_data();
    void settingsWeCannotFollowAreNotDrawn();
};

void TestPsd::roundTrip_data()
{
    QTest::addColumn<LayeredImage>("image");
    QTest::addColumn<PsdVersion>("version");
    std::vector<std::pair<const char *, LayeredImage>> documents;
    // Each document is tried in both versions by the loop below.
    documents.emplace_back("offsets, names, opacity, visibility, transparency",
                           testkit::sampleDocument());

    LayeredImage blends;
    blends.width = 16;
    blends.height = 16;
    blends.layers.push_back(patternLayer(QStringLiteral("base"), 2, 2, 10, 10, 4, 1));
    Layer clipped = patternLayer(QStringLiteral("clipped"), 0, 0, 16, 16, 4, 2);
    clipped.clipping = true;
    // A clipped layer with a blend mode, so both travel together on one record.
    clipped.blendMode = "mul ";
    blends.layers.push_back(clipped);
    Layer screen = patternLayer(QStringLiteral("screen"), 4, 4, 5, 5, 3, 3);
    screen.blendMode = "scrn";
    blends.layers.push_back(screen);
    documents.emplace_back("blend modes and clipping", blends);

    LayeredImage odd;
    odd.width = 3;
    odd.height = 1;
    odd.layers.push_back(
        patternLayer(QString(300, QChar(0x00e9)), 0, 0, 3, 1, 3, 1)); // 600 bytes of UTF-8
    // A layer without size or pixels, written and read between full ones.
    Layer empty;
    empty.name = QStringLiteral("empty");
    odd.layers.push_back(empty);
    // From -1000 to 1500 on a canvas 3 wide: the layer reaches far past both sides.
    odd.layers.push_back(patternLayer(QStringLiteral("wide"), -1000, 0, 2500, 1, 4, 2));
    documents.emplace_back("long name, empty layer, one-row canvas", odd);

    // Wide enough that the writer splits each channel into several bands and has more
    // bands in hand than it keeps at once, with an empty layer between the full ones.
    LayeredImage wide;
    wide.width = 3000;
    wide.height = 260;
    wide.layers.push_back(patternLayer(QStringLiteral("bottom"), 0, 0, 3000, 260, 3, 1));
    wide.layers.push_back(empty);
    // From -5 to 3005, five pixels past each side of the canvas.
    wide.layers.push_back(patternLayer(QStringLiteral("top"), -5, 7, 3010, 250, 4, 2));
    documents.emplace_back("channels written in many pieces", wide);

    for (const auto &[name, image] : documents) {
        QTest::addRow("psd: %s", name) << image << PsdVersion::Classic;
        QTest::addRow("psb: %s", name) << image << PsdVersion::Large;
    }

    // Only the large document holds this: rows of 70000 samples with no runs compress to
    // more bytes than a 16-bit row count holds.
    LayeredImage beyond;
    beyond.width = 70000;
    beyond.height = 3;
    // 70000 is more than the 30000 a classic document allows a side.
    beyond.layers.push_back(worstCaseLayer(QStringLiteral("no runs"), 0, 0, 70000, 3, 4, 1));
    beyond.layers.push_back(patternLayer(QStringLiteral("across"), -10, 1, 30001, 2, 3, 2));
    QTest::newRow("psb: wider than a classic document, rows longer than 64 KB")
        << beyond << PsdVersion::Large;
}

void TestPsd::roundTrip()
{
    QFETCH(LayeredImage, image);
    QFETCH(PsdVersion, version);
    Sandbox sandbox;
    // The extension follows the version.
    const QString path
        = sandbox.path(version == PsdVersion::Large ? QStringLiteral("round trip.psb")
                                                    : QStringLiteral("round trip.psd"));
    writePsd(image, path, version);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The signature, then the version as a big-endian 16-bit number, so PsdVersion's values must
    // be the header's version numbers.
    QCOMPARE(file.read(6), QByteArray("8BPS\0", 5) + char(version));
    file.close();
    const LayeredImage back = readPsd(path);
    const QString difference = compareDocuments(image, back);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
    // Resolution is compared apart, since compareDocuments is not relied on for it.
    QCOMPARE(back.resolution, image.resolution);
    QVERIFY2(back.losses.isEmpty(), qPrintable(back.losses.join('\n')));
}

void TestPsd::composite_data()
{
    QTest::addColumn<LayeredImage>("image");
    QTest::addColumn<int>("backdrop");
    QTest::addColumn<QPoint>("at");
    QTest::addColumn<QList<int>>("rgba");

    // A size x size square of one RGBA colour, named "solid".
    auto solid = [](QRgb colour, int left, int top, int size) {
        const uint8_t px[4] = {uint8_t(qRed(colour)), uint8_t(qGreen(colour)),
                               uint8_t(qBlue(colour)), uint8_t(qAlpha(colour))};
        std::vector<uint8_t> pixels;
        for (int i = 0; i < size * size; ++i)
            pixels.insert(pixels.end(), px, px + 4);
        return makeLayer(QStringLiteral("solid"), left, top, size, size, 4, pixels.data());
    };
    LayeredImage image;
    image.width = image.height = 4;
    // Opaque blue over (0, 0) to (2, 2); red at half opacity over (1, 1) to (3, 3).
    image.layers.push_back(solid(qRgba(0, 0, 255, 255), 0, 0, 2));
    Layer red = solid(qRgba(255, 0, 0, 255), 1, 1, 2);
    red.opacity = 128;
    image.layers.push_back(red);
    QTest::newRow("half red over blue")
        << image << int(Backdrop::Transparent) << QPoint(1, 1) << QList<int>{128, 0, 127, 255};
    QTest::newRow("half red over nothing")
        << image << int(Backdrop::Transparent) << QPoint(2, 2) << QList<int>{255, 0, 0, 128};
    QTest::newRow("half red over white")
        << image << int(Backdrop::White) << QPoint(2, 2) << QList<int>{255, 127, 127, 255};
    QTest::newRow("uncovered and transparent")
        << image << int(Backdrop::Transparent) << QPoint(3, 0) << QList<int>{255, 255, 255, 0};

    LayeredImage hidden = image;
    hidden.layers[1].visible = false;
    QTest::newRow("hidden layer left out")
        << hidden << int(Backdrop::Transparent) << QPoint(1, 1) << QList<int>{0, 0, 255, 255};

    LayeredImage clip = image;
    clip.layers[1].opacity = 255;
    clip.layers[1].clipping = true;
    // Clipped to blue at full opacity: red replaces blue where blue lies.
    QTest::newRow("clipped inside its base")
        << clip << int(Backdrop::Transparent) << QPoint(1, 1) << QList<int>{255, 0, 0, 255};
    // Outside blue the clipped red is cut away, leaving transparent white.
    QTest::newRow("clipped outside its base")
        << clip << int(Backdrop::Transparent) << QPoint(2, 2) << QList<int>{255, 255, 255, 0};

    LayeredImage multiply = clip;
    multiply.layers[1].clipping = false;
    multiply.layers[1].blendMode = "mul ";
    multiply.layers[0] = solid(qRgba(255, 255, 128, 255), 0, 0, 2);
    // Multiply: (255, 255, 128) times (255, 0, 0) gives red.
    QTest::newRow("multiply") << multiply << int(Backdrop::Transparent) << QPoint(1, 1)
                              << QList<int>{255, 0, 0, 255};
    multiply.layers[1] = solid(qRgba(128, 128, 128, 255), 1, 1, 2);
    multiply.layers[1].blendMode = "mul ";
    // Grey 128 times (255, 255, 128): 128, 128 and 128 * 128 / 255 = 64.
    QTest::newRow("multiply grey")
        << multiply << int(Backdrop::Transparent) << QPoint(1, 1) << QList<int>{128, 128, 64, 255};

    // Opaque red, and above it a group holding grey set to multiply.
    LayeredImage tree;
    tree.width = tree.height = 4;
    tree.layers.push_back(solid(qRgba(255, 0, 0, 255), 0, 0, 2));
    Layer grey = solid(qRgba(128, 128, 128, 255), 0, 0, 2);
    grey.blendMode = "mul ";
    // parent is an index into layers: the group, at 2, is listed after its members, above them.
    grey.parent = 2;
    tree.layers.push_back(grey);
    Layer group;
    group.kind = LayerKind::Group;
    group.blendMode = "pass";
    tree.layers.push_back(group);
    auto variant = [&](const std::function<void(LayeredImage &)> &change) {
        LayeredImage copy = tree;
        change(copy);
        return copy;
    };
    const QPoint origin(0, 0);
    const auto transparent = int(Backdrop::Transparent);
    // Pass-through: the grey multiplies the red beneath, 255 * 128 / 255 = 128.
    QTest::newRow("pass-through group blends its members with what lies beneath")
        << tree << transparent << origin << QList<int>{128, 0, 0, 255};
    // Isolated: the grey first multiplies with nothing inside the group, so it stays grey, and
    // that grey then covers the red.
    QTest::newRow("isolated group composites apart")
        << variant([](LayeredImage &i) { i.layers[2].blendMode = "norm"; }) << transparent << origin
        << QList<int>{128, 128, 128, 255};
    // Grey over red at half: 255 + (128 - 255) * 128 / 255 = 191, and 128 * 128 / 255 = 64 for
    // green and blue.
    QTest::newRow("isolated group at half opacity") << variant([](LayeredImage &i) {
        i.layers[2].blendMode = "norm";
        i.layers[2].opacity = 128;
    }) << transparent << origin << QList<int>{191, 64, 64, 255};
    // Half of the way from red to the multiplied (128, 0, 0): 191.
    QTest::newRow("pass-through group at half opacity")
        << variant([](LayeredImage &i) { i.layers[2].opacity = 128; }) << transparent << origin
        << QList<int>{191, 0, 0, 255};
    QTest::newRow("hidden group hides its members")
        << variant([](LayeredImage &i) { i.layers[2].visible = false; }) << transparent << origin
        << QList<int>{255, 0, 0, 255};
    // A group mask of one pixel at (1, 1) that hides it; everywhere else its default shows.
    static const uint8_t hide = 0;
    auto maskOver = [](Layer &layer, uint8_t flags) {
        layer.mask.present = true;
        layer.mask.left = layer.mask.top = 1;
        layer.mask.width = layer.mask.height = 1;
        // Default colour 255 shows the group everywhere outside the one-pixel mask.
        layer.mask.defaultColour = 255;
        layer.mask.flags = flags;
        layer.mask.data = &hide;
    };
    const LayeredImage groupMask = variant([&](LayeredImage &i) {
        i.layers[2].blendMode = "norm";
        maskOver(i.layers[2], 0);
    });
    QTest::newRow("group mask hides its members")
        << groupMask << transparent << QPoint(1, 1) << QList<int>{255, 0, 0, 255};
    QTest::newRow("group mask default colour shows them")
        << groupMask << transparent << origin << QList<int>{128, 128, 128, 255};
    // Flag 0x02 turns the mask off, so the group shows even at (1, 1).
    QTest::newRow("disabled mask hides nothing") << variant([&](LayeredImage &i) {
        i.layers[2].blendMode = "norm";
        maskOver(i.layers[2], 0x02);
    }) << transparent << QPoint(1, 1) << QList<int>{128, 128, 128, 255};
    // A layer mask hiding all of the grey layer, at a density of 128: half of it shows.
    QTest::newRow("mask density") << variant([&](LayeredImage &i) {
        i.layers[1].blendMode = "norm";
        i.layers[1].mask.present = true;
        i.layers[1].mask.flags = 0x10;
        i.layers[1].mask.parameters = QByteArray("\x01\x80", 2);
    }) << transparent << origin << QList<int>{192, 64, 64, 255};
    // Fill opacity 128 alone gives the same 191, 64, 64 as half opacity.
    QTest::newRow("fill opacity") << variant([](LayeredImage &i) {
        i.layers[1].blendMode = "norm";
        i.layers[1].fillOpacity = 128;
    }) << transparent << origin << QList<int>{191, 64, 64, 255};
    // An adjustment with no settings to follow draws nothing, so the red shows alone.
    QTest::newRow("adjustment layers draw no pixels") << variant([](LayeredImage &i) {
        i.layers[1].kind = LayerKind::Adjustment;
        i.layers[1].blendMode = "norm";
    }) << transparent << origin << QList<int>{255, 0, 0, 255};

    // Red at the top left, and a group holding a green dot at the bottom right under an
    // invert adjustment: what the adjustment reaches depends on the group's kind.
    LayeredImage adjusted;
    adjusted.width = adjusted.height = 4;
    adjusted.layers.push_back(solid(qRgba(255, 0, 0, 255), 0, 0, 2));
    adjusted.layers.push_back(solid(qRgba(0, 255, 0, 255), 3, 3, 1));
    // Green and the invert belong to the group pushed last, at index 3.
    adjusted.layers.back().parent = 3;
    Layer invert;
    invert.kind = LayerKind::Adjustment;
    invert.name = QStringLiteral("invert");
    invert.parent = 3;
    auto settings = std::make_shared<Carried>();
    settings->blocks.push_back({"8BIM", "nvrt", {}});
    invert.carried = settings;
    adjusted.layers.push_back(invert);
    adjusted.layers.push_back(group);
    // The invert in a pass-through group reaches the red beneath: (255, 0, 0) becomes (0, 255,
    // 255).
    QTest::newRow("adjustment in a pass-through group reaches everything beneath")
        << adjusted << transparent << QPoint(1, 1) << QList<int>{0, 255, 255, 255};
    LayeredImage isolated = adjusted;
    isolated.layers[3].blendMode = "norm";
    // In an isolated group the invert reaches only the green, so the red at (1, 1) stays.
    QTest::newRow("adjustment in an isolated group changes only its members")
        << isolated << transparent << QPoint(1, 1) << QList<int>{255, 0, 0, 255};
    // The green member inverted: (0, 255, 0) becomes (255, 0, 255).
    QTest::newRow("adjustment in an isolated group, on a member")
        << isolated << transparent << QPoint(3, 3) << QList<int>{255, 0, 255, 255};
    LayeredImage clippedAdjustment = adjusted;
    // No group any more: the invert is clipped to the green, and pop_back removes the group
    // record.
    clippedAdjustment.layers[1].parent = clippedAdjustment.layers[2].parent = -1;
    clippedAdjustment.layers[2].clipping = true;
    clippedAdjustment.layers.pop_back();
    QTest::newRow("clipped adjustment, on its base")
        << clippedAdjustment << transparent << QPoint(3, 3) << QList<int>{255, 0, 255, 255};
    QTest::newRow("clipped adjustment, beside its base")
        << clippedAdjustment << transparent << QPoint(1, 1) << QList<int>{255, 0, 0, 255};
}

void TestPsd::composite()
{
    QFETCH(LayeredImage, image);
    QFETCH(int, backdrop);
    QFETCH(QPoint, at);
    QFETCH(QList<int>, rgba);
    const QImage picture = lq::formats::composite(image, Backdrop(backdrop));
    // Four bytes a pixel, in R, G, B, A order.
    const uint8_t *p = picture.constScanLine(at.y()) + at.x() * 4;
    QCOMPARE((QList<int>{p[0], p[1], p[2], p[3]}), rgba);
}

void TestPsd::coveredRowsCompositeAsEveryLayer_data()
{
    // Rows an opaque layer covers start from that layer; what is on top of it, beside it
    // or hidden must still come out exactly as when every layer is blended.
    QTest::addColumn<LayeredImage>("image");
    LayeredImage base;
    base.width = 24;
    base.height = 18;
    base.layers.push_back(patternLayer(QStringLiteral("background"), 0, 0, 24, 18, 3, 1));
    // Larger than the canvas on every side, with transparency.
    base.layers.push_back(patternLayer(QStringLiteral("under"), -3, -2, 30, 22, 4, 2));
    base.layers.push_back(
        patternLayer(QStringLiteral("photo"), -1, 2, 26, 12, 3, 3)); // covers rows 2..13
    QTest::newRow("opaque layer on top") << base;

    auto with = [&](Layer top) {
        LayeredImage image = base;
        image.layers.push_back(std::move(top));
        return image;
    };
    QTest::newRow("shifted right, one column left uncovered")
        << with(patternLayer(QStringLiteral("offset"), 1, -4, 24, 30, 3, 4));
    QTest::newRow("transparent parts above")
        << with(patternLayer(QStringLiteral("alpha"), 0, 0, 24, 18, 4, 4));
    Layer faint = patternLayer(QStringLiteral("faint"), -2, 0, 28, 18, 3, 4);
    faint.opacity = 200;
    QTest::newRow("opacity below full") << with(faint);
    Layer hidden = patternLayer(QStringLiteral("hidden"), 0, 0, 24, 18, 3, 4);
    hidden.visible = false;
    QTest::newRow("hidden on top") << with(hidden);
    Layer multiply = patternLayer(QStringLiteral("multiply"), 0, 0, 24, 18, 3, 4);
    multiply.blendMode = "mul ";
    QTest::newRow("blend mode on top") << with(multiply);
    Layer clipped = patternLayer(QStringLiteral("clipped"), 0, 0, 24, 18, 3, 4);
    clipped.clipping = true;
    QTest::newRow("clipped to the covering layer") << with(clipped);
    LayeredImage hiddenBase = with(clipped);
    hiddenBase.layers[2].visible = false;
    QTest::newRow("clipped to a hidden base") << hiddenBase;

    // Alpha opaque on even rows only: those rows are covered, the others are not.
    const Layer pattern = patternLayer(QStringLiteral("striped"), 0, 0, 24, 18, 4, 5);
    // A copy of the pattern's bytes, 24 x 18 pixels of four channels, with only the alpha changed.
    std::vector<uint8_t> pixels(pattern.data, pattern.data + 24 * 18 * 4);
    for (int y = 0; y < 18; y += 2)
        for (int x = 0; x < 24; ++x)
            pixels[size_t(y * 24 + x) * 4 + 3] = 255;
    QTest::newRow("opaque alpha on some rows")
        << with(makeLayer(QStringLiteral("striped"), 0, 0, 24, 18, 4, pixels.data()));
}

void TestPsd::coveredRowsCompositeAsEveryLayer()
{
    QFETCH(LayeredImage, image);
    // Covered rows must match for both backdrops.
    for (Backdrop backdrop : {Backdrop::Transparent, Backdrop::White}) {
        const QImage fast = lq::formats::composite(image, backdrop);
        QImage every(image.width, image.height, QImage::Format_RGBA8888);
        // Rows 0 to height, blended one layer after another, into the image's own buffer; rows of
        // width * 4 bytes have no padding.
        lq::formats::detail::compositeEveryLayer(image, 0, image.height, every.bits(), backdrop);
        for (int y = 0; y < image.height; ++y)
            QVERIFY2(
                std::memcmp(fast.constScanLine(y), every.constScanLine(y), size_t(image.width) * 4)
                    == 0,
                qPrintable(QStringLiteral("row %1, backdrop %2").arg(y).arg(int(backdrop))));
    }
}

void TestPsd::packBitsEncodes_data()
{
    QTest::addColumn<QByteArray>("row");
    QTest::addColumn<QByteArray>("packed");
    QByteArray distinct;
    // 129 different bytes, 0 to 128: one more than a literal run holds.
    for (int i = 0; i < 129; ++i)
        distinct.append(char(i));
    QTest::newRow("empty") << QByteArray() << QByteArray();
    QTest::newRow("two equal at the end stay literal")
        << QByteArray("\1\2\2") << QByteArray("\2\1\2\2");
    // Header 0xfe, read as -2, means 1 - (-2) = 3 copies of 5.
    QTest::newRow("three equal make a run") << QByteArray("\5\5\5") << QByteArray("\xfe\5");
    QTest::newRow("a literal ends where a run starts")
        << QByteArray("\1\2\3\3\3\4") << QByteArray("\1\1\2\xfe\3\0\4", 7);
    // 130 sevens: 0x81 repeats 7 128 times; the last two stay literal, header 1.
    QTest::newRow("runs stop at 128") << QByteArray(130, 7) << QByteArray("\x81\7\1\7\7");
    // Header 127 for 128 literals, then header 0 for the one byte left, 128.
    QTest::newRow("literals stop at 128")
        << distinct
        << (QByteArray(1, 127) + distinct.left(128) + QByteArray(1, 0) + QByteArray(1, char(128)));
}

void TestPsd::packBitsEncodes()
{
    QFETCH(QByteArray, row);
    QFETCH(QByteArray, packed);
    std::vector<uint8_t> out;
    lq::formats::detail::packBitsEncode(
        {reinterpret_cast<const uint8_t *>(row.constData()), size_t(row.size())}, out);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(out.data()), qsizetype(out.size())), packed);
}

void TestPsd::packBitsRoundTrips()
{
    // Rows of few values at every length around the encoder's 8-byte steps, so runs and
    // literals begin and end at every position within a step.
    QRandomGenerator random(7);
    for (int length = 0; length < 300; ++length)
        for (int values = 1; values <= 4; ++values) {
            std::vector<uint8_t> row(static_cast<size_t>(length));
            for (uint8_t &v : row)
                v = uint8_t(random.bounded(values) * 85);
            std::vector<uint8_t> packed;
            lq::formats::detail::packBitsEncode(row, packed);
            // The encoder must never exceed packBitsBound, the space the writer reserves.
            QVERIFY(packed.size() <= lq::formats::detail::packBitsBound(row.size()));
            // Decoded into a buffer of the row's exact size.
            std::vector<uint8_t> back(row.size());
            lq::formats::detail::packBitsDecode(packed, back);
            QVERIFY2(back == row,
                     qPrintable(QStringLiteral("length %1, %2 values").arg(length).arg(values)));
        }
}

void TestPsd::readsFlatFiles_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("channels");
    QTest::addColumn<QList<int>>("pixel"); // at (2, 1)
    QTest::addColumn<bool>("reduced");

    // At (2, 1): 10 * 2 + 100 * c + 1 gives 21, 121 and 221; the fourth channel is 200.
    auto rgb = [](int c, int x, int y) { return c == 3 ? 200 : 10 * x + 100 * c + y; };
    QTest::newRow("RGB") << flatPsd(3, 8, 3, 5, 4, rgb) << 3 << QList<int>{21, 121, 221, 255}
                         << false;
    QTest::newRow("RGB with transparency")
        << flatPsd(3, 8, 4, 5, 4, rgb) << 4 << QList<int>{21, 121, 221, 200} << false;
    // 40 * 2 = 80, read as three equal channels.
    QTest::newRow("Grayscale") << flatPsd(1, 8, 1, 5, 4, [](int, int x, int) { return 40 * x; })
                               << 3 << QList<int>{80, 80, 80, 255} << false;
    // 257 * 30 * 2 = 15420, which is 60 at 8 bits; the second channel, transparency, is full.
    auto wide = [](int c, int x, int) { return c == 0 ? 257 * 30 * x : 65535; };
    QTest::newRow("Grayscale 16-bit with transparency")
        << flatPsd(1, 16, 2, 5, 4, wide) << 4 << QList<int>{60, 60, 60, 255} << true;
    // c * 0x7fff is 0, 32767 and 65534, which at 8 bits are 0, 127 and 255.
    QTest::newRow("RGB 16-bit") << flatPsd(3, 16, 3, 5, 4,
                                           [](int c, int, int) { return c * 0x7fff; })
                                << 3 << QList<int>{0, 127, 255, 255} << true;
    QTest::newRow("RGB with transparency, large document")
        << flatPsd(3, 8, 4, 5, 4, rgb, 2) << 4 << QList<int>{21, 121, 221, 200} << false;
}

void TestPsd::readsFlatFiles()
{
    QFETCH(QByteArray, file);
    QFETCH(int, channels);
    QFETCH(QList<int>, pixel);
    QFETCH(bool, reduced);
    Sandbox sandbox;
    const LayeredImage image = readPsd(sandbox.writeFile(QStringLiteral("flat.psd"), file));
    QCOMPARE(image.width, 5);
    QCOMPARE(image.layers.size(), size_t(1));
    const Layer &layer = image.layers[0];
    QCOMPARE(layer.width, 5);
    QCOMPARE(layer.channels, channels);
    // Pixel (2, 1) of a 5-wide layer whose channels are interleaved.
    const uint8_t *p = layer.data + (1 * 5 + 2) * channels;
    // Layers of three channels are compared as if their alpha were 255.
    QCOMPARE((QList<int>{p[0], p[1], p[2], channels == 4 ? p[3] : 255}), pixel);
    QCOMPARE(image.losses.join(' ').contains(QStringLiteral("16-bit")), reduced);
}

void TestPsd::keepsTreeMasksAndBlocks()
{
    // Records in file order, bottom first: the divider that closes the group comes below its
    // members, and the group's own record above them.
    std::vector<HandLayer> layers(7);
    layers[0] = {"plain", 0, 0, 4, 4, false, 10};
    // Type 3: the record that marks the bottom of the group; it does not become a layer.
    layers[1] = {"</Layer group>", 0, 0, 0, 0, true, 0, 0, 255, {}, {}, sectionDivider(3)};
    // An effects block, which composite does not draw.
    layers[2] = {"inside", 1, 1, 2, 2, true, 20, 0, 255, {}, {}, tagged("lfx2", QByteArray(8, 0))};
    layers[3] = {"Levels 1", 0, 0, 0, 0, true, 0, 0, 255, {}, {}, tagged("levl", QByteArray(4, 0))};
    // Hidden by flag 0x02 and opened by divider type 1.
    layers[4] = {"hidden group", 0, 0, 0, 0, true, 0, 0x02, 255, {}, {}, sectionDivider(1)};
    // A 2 x 2 mask at (0, 0) over a 4 x 1 layer: outside the mask, the default colour 0 hides it.
    layers[5] = {"masked",
                 0,
                 0,
                 4,
                 1,
                 true,
                 30,
                 0,
                 255,
                 Bytes().u32(0).u32(0).u32(2).u32(2).u8(0).u8(0).u16(0).b,
                 QByteArray(4, char(128))};
    // TySh makes this a text layer; opacity 128 and an iOpa fill opacity of 128 go with it.
    layers[6] = {"words",
                 0,
                 3,
                 4,
                 1,
                 true,
                 40,
                 0,
                 128,
                 {},
                 {},
                 tagged("TySh", QByteArray(4, 0))
                     + tagged("iOpa", QByteArray(1, char(128)) + QByteArray(3, 0))};
    Sandbox sandbox;
    const LayeredImage image
        = readPsd(sandbox.writeFile(QStringLiteral("rich.psd"), layeredPsd(4, 4, layers)));

    QStringList names, kinds;
    QList<int> parents;
    for (const Layer &layer : image.layers) {
        names << layer.name;
        kinds << kindName(layer.kind);
        parents << layer.parent;
    }
    // Six names from seven records: the divider is gone.
    QCOMPARE(names,
             (QStringList{"plain", "inside", "Levels 1", "hidden group", "masked", "words"}));
    QCOMPARE(kinds, (QStringList{"pixel", "pixel", "adjustment", "group", "pixel", "text"}));
    // "inside" and "Levels 1" belong to the group at index 3.
    QCOMPARE(parents, (QList<int>{-1, 3, 3, -1, -1, -1}));
    QVERIFY(!image.layers[3].visible);
    const Layer &masked = image.layers[4];
    // The mask is not folded into the alpha: it stays at 255.
    QCOMPARE(int(masked.data[3]), 255); // the mask stays a mask, the pixels as they were
    QVERIFY(masked.mask.present);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(masked.mask.data), 4),
             QByteArray(4, char(128)));
    QCOMPARE(int(image.layers[5].opacity), 128);
    QCOMPARE(int(image.layers[5].fillOpacity), 128);
    QVERIFY2(image.losses.isEmpty(), qPrintable(image.losses.join('\n')));
    // differences names what composite leaves undrawn: an adjustment whose settings are zeros, and
    // effects; the text layer has its pixels and is not named.
    const QString differences = lq::formats::differences(image).join('\n');
    for (const char *expected :
         {"adjustment layer \u201cLevels 1\u201d", "effects of \u201cinside\u201d"})
        QVERIFY2(differences.contains(QString::fromUtf8(expected)), qPrintable(differences));
    QVERIFY2(!differences.contains(QStringLiteral("words")), qPrintable(differences));

    // The composite: the hidden group shows nothing, the mask shows half of "masked" at
    // (0, 0) and none of it at (3, 0), where "plain" shows through.
    const QImage shown = lq::formats::composite(image, Backdrop::Transparent);
    QCOMPARE(shown.pixel(0, 0), qRgba(20, 20, 20, 255)); // 30 at half over 10
    // (3, 0) is outside the 2 x 2 mask, whose default colour 0 hides "masked" there.
    QCOMPARE(shown.pixel(3, 0), qRgba(10, 10, 10, 255));

    // Written and read again: the same tree, masks, and every block as it was.
    const QString again = sandbox.path(QStringLiteral("again.psd"));
    writePsd(image, again);
    const LayeredImage back = readPsd(again);
    QCOMPARE(back.layers.size(), image.layers.size());
    for (size_t i = 0; i < back.layers.size(); ++i) {
        const Layer &was = image.layers[i], &is = back.layers[i];
        QCOMPARE(is.name, was.name);
        QCOMPARE(is.parent, was.parent);
        QCOMPARE(int(is.kind), int(was.kind));
        QCOMPARE(is.visible, was.visible);
        QCOMPARE(is.mask.present, was.mask.present);
        // carried keeps the flags, blending ranges and tagged blocks as read, so writing and
        // reading again must give them back byte for byte.
        QCOMPARE(is.carried->flags, was.carried->flags);
        QCOMPARE(is.carried->blendingRanges, was.carried->blendingRanges);
        QCOMPARE(is.carried->blocks.size(), was.carried->blocks.size());
        for (size_t b = 0; b < is.carried->blocks.size(); ++b) {
            QCOMPARE(is.carried->blocks[b].key, was.carried->blocks[b].key);
            QCOMPARE(is.carried->blocks[b].data, was.carried->blocks[b].data);
        }
    }
    QCOMPARE(lq::formats::composite(back, Backdrop::Transparent), shown);
}

void TestPsd::withoutTreeShowsTheSamePicture()
{
    // A masked layer in a half-opaque masked group over a background, a hidden group, and an
    // adjustment layer: without the tree, the same picture from plain layers.
    LayeredImage image;
    image.width = 6;
    image.height = 5;
    image.layers.push_back(patternLayer(QStringLiteral("back"), 0, 0, 6, 5, 3, 1));
    Layer member = patternLayer(QStringLiteral("member"), 1, 0, 4, 5, 4, 2);
    // One mask row, six pixels wide, rising from hiding to showing.
    static const uint8_t ramp[] = {0, 60, 120, 180, 240, 255};
    member.mask.present = true;
    member.mask.left = 0;
    member.mask.top = 2;
    member.mask.width = 6;
    member.mask.height = 1;
    // 200 outside the mask row: mostly shown.
    member.mask.defaultColour = 200;
    member.mask.data = ramp;
    member.parent = 2;
    image.layers.push_back(member);
    Layer group;
    group.kind = LayerKind::Group;
    group.name = QStringLiteral("group");
    group.opacity = 128;
    // The group's mask is the same ramp one row lower, at row 3.
    group.mask = member.mask;
    group.mask.top = 3;
    image.layers.push_back(group);
    Layer hiddenMember = patternLayer(QStringLiteral("hidden member"), 0, 0, 6, 5, 4, 3);
    // Belongs to the hidden group pushed next, at index 4.
    hiddenMember.parent = 4;
    image.layers.push_back(hiddenMember);
    // The same Layer is pushed again as a hidden group without a mask.
    group.visible = false;
    group.mask = Mask{};
    image.layers.push_back(group);
    Layer levels;
    levels.kind = LayerKind::Adjustment;
    levels.name = QStringLiteral("levels");
    image.layers.push_back(levels);

    QStringList lost;
    const LayeredImage flat = withoutTree(image, &lost);
    // Six layers less two groups and the adjustment leave three, all at the top level and without
    // masks.
    QCOMPARE(flat.layers.size(), size_t(3));
    for (const Layer &layer : flat.layers) {
        QCOMPARE(layer.parent, -1);
        QVERIFY(!layer.mask.present);
    }
    const QImage expected = lq::formats::composite(image, Backdrop::Transparent);
    const QImage actual = lq::formats::composite(flat, Backdrop::Transparent);
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x)
            for (int shift : {0, 8, 16, 24})
                QVERIFY2(qAbs(int((expected.pixel(x, y) >> shift) & 255)
                              - int((actual.pixel(x, y) >> shift) & 255))
                             <= 1,
                         qPrintable(QStringLiteral("at %1,%2").arg(x).arg(y)));
    const QString said = lost.join('\n');
    for (const char *expectedLoss :
         {"groups are flattened", "mask of \u201cmember\u201d is applied",
          "mask of the group \u201cgroup\u201d", "adjustment layer \u201clevels\u201d is left out"})
        QVERIFY2(said.contains(QString::fromUtf8(expectedLoss)), qPrintable(said));
}

void TestPsd::differencesNameWhatIsNotDrawn_data()
{
    QTest::addColumn<LayeredImage>("image");
    QTest::addColumn<QString>("expected"); // empty: nothing to say
    LayeredImage plain;
    plain.width = plain.height = 2;
    plain.layers.push_back(patternLayer(QStringLiteral("a"), 0, 0, 2, 2, 4, 1));
    // A copy of the one-layer document, with one change to its layer.
    auto variant = [&](const std::function<void(Layer &)> &change) {
        LayeredImage copy = plain;
        change(copy.layers[0]);
        return copy;
    };
    // A tagged block with eight zero bytes of data under the given key.
    auto block = [](const char *key) {
        auto carried = std::make_shared<Carried>();
        carried->blocks.push_back({"8BIM", key, QByteArray(8, 0)});
        return carried;
    };
    // Feather: parameter flag 2, then a big-endian double of 2.0.
    const QByteArray feather = QByteArray("\x02\x40\x00\x00\x00\x00\x00\x00\x00", 9);
    QTest::newRow("plain layer") << plain << "";
    QTest::newRow("feathered mask") << variant([&](Layer &l) {
        l.mask.present = true;
        l.mask.flags = 0x10;
        l.mask.parameters = feather;
    }) << "feathered edge of the mask of \u201ca\u201d";
    // Flag 0x02 turns the mask off, so its feather is not named.
    QTest::newRow("disabled feathered mask") << variant([&](Layer &l) {
        l.mask.present = true;
        l.mask.flags = 0x12;
        l.mask.parameters = feather;
    }) << "";
    QTest::newRow("vector mask without raster data")
        << variant([&](Layer &l) { l.carried = block("vmsk"); }) << "vector mask of \u201ca\u201d";
    QTest::newRow("effects") << variant([&](Layer &l) { l.carried = block("lfx2"); })
                             << "layer effects of \u201ca\u201d";
    QTest::newRow("text without stored pixels") << variant([&](Layer &l) {
        l.kind = LayerKind::Text;
        l.width = l.height = 0;
    }) << "text layer \u201ca\u201d has no stored pixels";
    // A text layer with its pixels is drawn from them, so nothing is said.
    QTest::newRow("text with its pixels")
        << variant([&](Layer &l) { l.kind = LayerKind::Text; }) << "";
    QTest::newRow("adjustment") << variant([&](Layer &l) { l.kind = LayerKind::Adjustment; })
                                << "adjustment layer \u201ca\u201d";
    QTest::newRow("adjustment with settings we cannot follow") << variant([&](Layer &l) {
        l.kind = LayerKind::Adjustment;
        l.carried = block("post"); // posterize, with a level count of 0: settings we cannot follow
    }) << "adjustment layer \u201ca\u201d";
    // An invert is drawn from its settings, so nothing is said.
    QTest::newRow("adjustment drawn from its settings") << variant([&](Layer &l) {
        l.kind = LayerKind::Adjustment;
        l.carried = block("nvrt");
    }) << "";
    LayeredImage clippedInvert = plain;
    clippedInvert.layers.push_back(plain.layers[0]);
    clippedInvert.layers[1].kind = LayerKind::Adjustment;
    clippedInvert.layers[1].name = QStringLiteral("b");
    clippedInvert.layers[1].carried = block("nvrt");
    clippedInvert.layers[1].clipping = true;
    // A clipped invert is drawn.
    QTest::newRow("clipped adjustment") << clippedInvert << "";
    LayeredImage clippedToAdjustment = clippedInvert;
    clippedToAdjustment.layers[1].clipping = false;
    clippedToAdjustment.layers.push_back(patternLayer(QStringLiteral("c"), 0, 0, 2, 2, 4, 2));
    clippedToAdjustment.layers.back().clipping = true;
    QTest::newRow("clipped to an adjustment") << clippedToAdjustment << "";
    clippedToAdjustment.layers[1].mask.present = true;
    // Once its base adjustment has a mask, "c" is named.
    QTest::newRow("clipped to a masked adjustment")
        << clippedToAdjustment
        << "\u201cc\u201d is clipped to the masked adjustment layer \u201cb\u201d";
    QTest::newRow("solid fill without stored pixels") << variant([&](Layer &l) {
        l.kind = LayerKind::Fill;
        l.width = l.height = 0;
        auto carried = std::make_shared<Carried>();
        // The colour descriptor as the editors write it: RGBC, then red, green and blue as doubles.
        QByteArray colour("RGBC");
        for (const char *key : {"Rd  ", "Grn ", "Bl  "})
            colour += QByteArray(4, '\0') + key + "doub" + QByteArray("\x40\x60\0\0\0\0\0\0", 8);
        carried->blocks.push_back({"8BIM", "SoCo", colour});
        l.carried = carried;
    }) << "";
    QTest::newRow("gradient fill without stored pixels") << variant([&](Layer &l) {
        l.kind = LayerKind::Fill;
        l.width = l.height = 0;
        // A gradient fill with eight zero bytes is not followed, and there are no pixels to show.
        l.carried = block("GdFl");
    }) << "fill layer \u201ca\u201d has no stored pixels";
    LayeredImage clippedToGroup = plain;
    Layer group;
    group.kind = LayerKind::Group;
    group.name = QStringLiteral("g");
    clippedToGroup.layers.push_back(group);
    clippedToGroup.layers[0].parent = 1;
    clippedToGroup.layers.push_back(patternLayer(QStringLiteral("c"), 0, 0, 2, 2, 4, 2));
    clippedToGroup.layers.back().clipping = true;
    // Clipping to a group is not drawn, and is named.
    QTest::newRow("clipped to a group")
        << clippedToGroup << "\u201cc\u201d is clipped to the group \u201cg\u201d";
    // Made a pixel layer, the base is a layer, and nothing is said.
    clippedToGroup.layers[1].kind = LayerKind::Pixel;
    clippedToGroup.layers[0].parent = -1;
    QTest::newRow("clipped to a layer") << clippedToGroup << "";
    // Blend modes composite cannot draw are named with the key's trailing space dropped.
    QTest::newRow("hue blend mode") << variant([&](Layer &l) { l.blendMode = "hue "; })
                                    << "blend mode \u201chue\u201d of \u201ca\u201d";
}

void TestPsd::differencesNameWhatIsNotDrawn()
{
    QFETCH(LayeredImage, image);
    QFETCH(QString, expected);
    const QStringList said = differences(image);
    if (expected.isEmpty()) {
        // Nothing to say must give an empty list; otherwise exactly one message.
        QCOMPARE(said, QStringList());
    } else {
        QCOMPARE(said.size(), 1);
        QVERIFY2(said[0].contains(expected), qPrintable(said[0]));
    }
}

void TestPsd::refuses_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("words");
    // Two by two, every sample 1.
    auto flat = [](int mode, int depth, int channels) {
        return flatPsd(mode, depth, channels, 2, 2, [](int, int, int) { return 1; });
    };
    QTest::newRow("CMYK") << flat(4, 8, 4) << "CMYK";
    QTest::newRow("Lab") << flat(9, 8, 3) << "Lab";
    // The header alone is enough: the depth is refused before anything after it is needed.
    QTest::newRow("32-bit") << header(3, 2, 2, 32, 3) << "32-bit";
    QTest::newRow("indexed") << flat(2, 8, 1) << "indexed";
    // One past the 30000 a classic document allows.
    QTest::newRow("wider than 30000") << header(3, 30001, 2, 8, 3) << "30000";
    QTest::newRow("large document wider than 300000") << header(3, 300001, 2, 8, 3, 2) << "300000";
    QTest::newRow("large document in CMYK") << flatPsd(
        4, 8, 4, 2, 2, [](int, int, int) { return 1; }, 2)
                                            << "CMYK";
    QTest::newRow("large document, 32-bit") << header(3, 2, 2, 32, 3, 2) << "32-bit";
    QTest::newRow("version 3") << header(3, 2, 2, 8, 3, 3) << "unknown version 3";
    QTest::newRow("not a PSD") << QByteArray("GIF89a but not really") << "not a Photoshop";
    QTest::newRow("empty") << QByteArray() << "empty";
    // 30 bytes cuts the header off inside the resources length.
    QTest::newRow("ends early") << header(3, 2, 2, 8, 3).left(30) << "ends too early";
    // 40 bytes is the header, the empty section and the compression field: every pixel is gone.
    QTest::newRow("pixels cut short") << flat(3, 8, 3).left(40) << "damaged";
    QByteArray lying = layeredPsd(4, 4, {{"big", 0, 0, 4, 4}});
    // replace changes every match, so both the header's height and width and the record's bottom
    // and right become 30000; the canvas stays within bounds while the layer claims far more than
    // its 16-byte planes.
    lying.replace(QByteArray("\x00\x00\x00\x04\x00\x00\x00\x04", 8),
                  QByteArray("\x00\x00\x75\x30\x00\x00\x75\x30", 8));
    QTest::newRow("layer larger than its data") << lying << "more pixels than its data";

    // Large documents: 64-bit lengths that lie, past the file or so large that adding them
    // to a position would wrap, and sides past what even the large document holds.
    const QByteArray psb = layeredPsd(4, 4, {{"a", 0, 0, 4, 4}}, 2);
    // 26 header bytes and two empty 4-byte lengths bring us to the 8-byte section length; then the
    // layer info length, count, rectangle, channel count and first id bring us to the first
    // channel's 8-byte length.
    const qsizetype sectionAt = 26 + 4 + 4, channelAt = sectionAt + 8 + 8 + 2 + 16 + 2 + 2;
    auto patched = [&](qsizetype at, quint64 v) {
        QByteArray bytes = psb;
        return bytes.replace(at, 8, Bytes().u64(v).b);
    };
    // 2^40 bytes, far past the file.
    QTest::newRow("large: layer section past the file")
        << patched(sectionAt, quint64(1) << 40) << "ends too early";
    // All ones: added to any position it wraps.
    QTest::newRow("large: layer section length wraps")
        << patched(sectionAt, ~quint64(0)) << "ends too early";
    // The layer info claims the whole file, more than its section.
    QTest::newRow("large: layer info past its section")
        << patched(sectionAt + 8, quint64(psb.size())) << "ends too early";
    QTest::newRow("large: channel past the file")
        << patched(channelAt, quint64(1) << 33) << "longer than the file";
    QTest::newRow("large: channel length wraps")
        << patched(channelAt, ~quint64(0) - 1) << "longer than the file";
    QByteArray tall = psb;
    tall.replace(sectionAt + 8 + 8 + 2 + 8, 4, Bytes().u32(300001).b); // the record's bottom
    QTest::newRow("large: layer taller than 300000") << tall << "a layer has a size";
    QByteArray classicTall = layeredPsd(4, 4, {{"a", 0, 0, 4, 4}});
    classicTall.replace(26 + 4 + 4 + 4 + 4 + 2 + 8, 4, Bytes().u32(30001).b);
    QTest::newRow("classic: layer taller than 30000") << classicTall << "a layer has a size";
    // Row counts of a compressed merged picture that claim more than the file holds.
    Bytes rle;
    // Version 2 header, an empty section, then compression 1.
    rle.raw(header(3, 2, 2, 8, 3, 2)).u64(0).u16(1);
    // Six 32-bit row counts, two rows for each of three channels.
    for (int row = 0; row < 6; ++row)
        rle.u32(0x7fffffff);
    QTest::newRow("large: row counts past the file")
        << rle.b + QByteArray(12, 0) << "ends too early";
    // 2^32 + 4: read as 32 bits, the length would seem to fit.
    const QByteArray block = Bytes().raw("8BIMLr16").u64((quint64(1) << 32) + 4).b;
    const QByteArray section
        = Bytes().u64(0).u32(0).raw(block).b; // no layer info, no global mask, the block
    const QByteArray lr16
        = header(3, 2, 2, 8, 3, 2) + Bytes().u64(quint64(section.size())).raw(section).b;
    QTest::newRow("large: 64-bit tagged block past its section")
        << lr16 + QByteArray(20, 0) << "longer than its section";
}

void TestPsd::refuses()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, words);
    Sandbox sandbox;
    expectRefused(sandbox.writeFile(QStringLiteral("bad.psd"), file), words);
}

void TestPsd::damagedFilesNeverCrash_data()
{
    QTest::addColumn<PsdVersion>("version");
    QTest::newRow("classic") << PsdVersion::Classic;
    QTest::newRow("large") << PsdVersion::Large;
}

void TestPsd::damagedFilesNeverCrash()
{
    // Every prefix of a real file, and many files with a few bytes changed, are either read
    // or refused with an lq::Error; anything else (a crash, another exception) fails.
    QFETCH(PsdVersion, version);
    Sandbox sandbox;
    const QString good = sandbox.path(QStringLiteral("good.psd"));
    writePsd(testkit::sampleDocument(), good, version);
    QFile file(good);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray original = file.readAll();
    const QString path = sandbox.path(QStringLiteral("damaged.psd"));
    int refused = 0;
    auto attempt = [&](const QByteArray &bytes) {
        sandbox.writeFile(QStringLiteral("damaged.psd"), bytes);
        try {
            readPsd(path);
        } catch (const lq::Error &) {
            ++refused;
        }
    };
    // Every prefix in steps of 7 bytes, from the empty file.
    for (qsizetype length = 0; length < original.size(); length += 7)
        attempt(original.left(length));
    QRandomGenerator random(7);
    for (int i = 0; i < 1500; ++i) {
        QByteArray bytes = original;
        // Three random bytes changed in each copy.
        for (int n = 0; n < 3; ++n)
            bytes[random.bounded(int(bytes.size()))] = char(random.bounded(256));
        attempt(bytes);
    }
    // refused counts refusals of prefixes and altered copies together; there are about size / 7
    // prefixes.
    QVERIFY(refused > original.size() / 7 / 2); // the prefixes, at least, are mostly refused
}

void TestPsd::refusesToWriteInvalidDocuments_data()
{
    QTest::addColumn<LayeredImage>("image");
    LayeredImage none;
    // A document left as constructed.
    QTest::newRow("no canvas") << none;
    LayeredImage huge;
    huge.width = MaxSide + 1;
    huge.height = 10;
    QTest::newRow("too wide for any format") << huge;
    LayeredImage crowded;
    crowded.width = crowded.height = 10;
    // One layer more than a layer count holds, each left as constructed.
    crowded.layers.resize(MaxLayers + 1);
    QTest::newRow("more layers than a layer count holds") << crowded;
    LayeredImage noPixels;
    noPixels.width = noPixels.height = 10;
    Layer hollow;
    // A 5 x 5 layer whose pixels are never set.
    hollow.width = hollow.height = 5;
    noPixels.layers.push_back(hollow);
    QTest::newRow("layer without pixels") << noPixels;
}

void TestPsd::refusesToWriteInvalidDocuments()
{
    QFETCH(LayeredImage, image);
    Sandbox sandbox;
    const QString path = sandbox.path(QStringLiteral("invalid.psd"));
    // All three writers must refuse.
    QVERIFY_THROWS_EXCEPTION(lq::Error, writePsd(image, path));
    QVERIFY_THROWS_EXCEPTION(
        lq::Error, writePsd(image, sandbox.path(QStringLiteral("invalid.psb")), PsdVersion::Large));
    QVERIFY_THROWS_EXCEPTION(lq::Error,
                             writeOra(image, sandbox.path(QStringLiteral("invalid.ora"))));
    // No file is left behind, not even a partial one.
    QCOMPARE(QDir(sandbox.root()).entryList(QDir::Files), QStringList());
}

void TestPsd::layerSectionBoundIsExact_data()
{
    QTest::addColumn<PsdVersion>("version");
    QTest::newRow("classic") << PsdVersion::Classic;
    QTest::newRow("large") << PsdVersion::Large;
}

void TestPsd::layerSectionBoundIsExact()
{
    // Pixels PackBits cannot shorten make every channel take its worst case, so the section
    // written must be exactly as long as the bound the writer checks beforehand: a shorter
    // bound would let a section past its length field through.
    QFETCH(PsdVersion, version);
    LayeredImage image;
    image.width = 300;
    image.height = 20;
    image.layers.push_back(worstCaseLayer(QStringLiteral("rgb"), 0, 0, 300, 20, 3, 1));
    // A 600-byte name, and a layer reaching 40 pixels past the left edge.
    image.layers.push_back(worstCaseLayer(QString(300, QChar(0x00e9)), -40, 5, 257, 3, 4, 2));
    Layer empty;
    empty.name = QStringLiteral("empty");
    image.layers.push_back(empty);
    // One pixel, at the canvas's last.
    image.layers.push_back(worstCaseLayer(QStringLiteral("n"), 299, 19, 1, 1, 4, 3));
    Sandbox sandbox;
    const QString path = sandbox.path(QStringLiteral("worst.psd"));
    writePsd(image, path, version);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Header, no colour data, the resolution resource, then the section's length.
    const QByteArray bytes = file.readAll();
    const int lengthBytes = version == PsdVersion::Large ? 8 : 4;
    quint64 length = 0;
    for (int i = 0; i < lengthBytes; ++i)
        length = length << 8 | uint8_t(bytes[26 + 4 + 4 + 28 + i]);
    // The written length must equal the bound exactly.
    QCOMPARE(length, lq::formats::detail::psdLayerSectionBound(image, version));
    QCOMPARE(compareDocuments(image, readPsd(path)), QString());
}

void TestPsd::classicRefusesWhatItCannotHold_data()
{
    QTest::addColumn<LayeredImage>("image");
    QTest::addColumn<QString>("words");
    LayeredImage wide;
    wide.width = 30001;
    wide.height = 8;
    QTest::newRow("canvas wider than 30000") << wide << "30001 x 8 pixels";
    LayeredImage tall;
    tall.width = tall.height = 50;
    // Rows -20000 to 10001: one more than 30000 rows.
    tall.layers.push_back(patternLayer(QStringLiteral("column"), 0, -20000, 1, 30001, 3, 1));
    QTest::newRow("layer taller than 30000") << tall << "\u201ccolumn\u201d is 1 x 30001 pixels";
    // 260 layers share one raster of 2048 x 2048: at PackBits' worst case their channels
    // take more than the section's 32-bit length field can count, though the pixels
    // themselves take 16 MB.
    LayeredImage many;
    many.width = many.height = 2048;
    const Layer shared = patternLayer(QStringLiteral("frame"), 0, 0, 2048, 2048, 4, 1);
    // 260 copies of one layer.
    many.layers.assign(260, shared);
    QTest::newRow("layer section past 4 GB") << many << "4.1 GB";
}

void TestPsd::classicRefusesWhatItCannotHold()
{
    // Refused before anything is written, naming the formats that hold the document; an
    // existing file stays as it was and no temporary file is left.
    QFETCH(LayeredImage, image);
    QFETCH(QString, words);
    Sandbox sandbox;
    const QByteArray original("the user's own work");
    const QString path = sandbox.writeFile(QStringLiteral("work.psd"), original);
    try {
        writePsd(image, path);
        QFAIL("the document was written");
    } catch (const lq::Error &e) {
        // The message must name the size, both formats that can hold it, and the file.
        for (const QString &expected :
             {words, QStringLiteral(".psb"), QStringLiteral(".ora"), QStringLiteral("work.psd")})
            QVERIFY2(e.description().contains(expected), qPrintable(e.description()));
    }
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), original);
    // Hidden files are listed too, so a temporary file with a leading dot would show.
    QCOMPARE(QDir(sandbox.root()).entryList(QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("work.psd")});
}

void TestPsd::failedSaveKeepsTheOriginal()
{
    // A file-size limit makes the disk "full" part way through the new file.
    Sandbox sandbox;
    const QByteArray original("the user's own work");
    LayeredImage big;
    big.width = big.height = 400;
    big.layers.push_back(patternLayer(QStringLiteral("noise"), 0, 0, 400, 400, 4, 1));
    for (const QString &name : {QStringLiteral("work.psd"), QStringLiteral("work.ora")}) {
        const QString path = sandbox.writeFile(name, original);
        rlimit old{};
        getrlimit(RLIMIT_FSIZE, &old);
        rlimit small = old;
        // 64 KB: the 400 x 400 noise layer cannot fit.
        small.rlim_cur = 64 * 1024;
        // By default SIGXFSZ ends the process; ignored, the write fails with an error the writer
        // must report.
        auto previous = std::signal(SIGXFSZ, SIG_IGN);
        // Lowered only after the signal is ignored.
        setrlimit(RLIMIT_FSIZE, &small);
        bool failed = false;
        QString description;
        try {
            name.endsWith(QLatin1String(".psd")) ? writePsd(big, path) : writeOra(big, path);
        } catch (const lq::Error &e) {
            failed = true;
            description = e.description();
        }
        // Restored before any check below can return early and leave the limit in place.
        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, previous);
        QVERIFY2(failed, qPrintable(name));
        // The error names the file that could not be saved.
        QVERIFY2(description.contains(name), qPrintable(description));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), original);
    }
    // Only the two originals.
    QCOMPARE(QDir(sandbox.root()).entryList(QDir::Files | QDir::Hidden).size(),
             2); // no temporary files left
}

void TestPsd::writingStreamsLayerByLayer()
{
#if defined(__SANITIZE_ADDRESS__)
    QSKIP("the sanitizer's own bookkeeping hides the figure");
#endif
    // 12 layers of 1500 x 1000 hold 72 MB; saving them may add the merged picture
    // (6 MB) and buffers, but not a copy of the file.
    LayeredImage image;
    image.width = 1500;
    image.height = 1000;
    // 12 x 1500 x 1000 x 4 = 72,000,000 bytes of pixels.
    for (int i = 0; i < 12; ++i)
        image.layers.push_back(
            patternLayer(QStringLiteral("layer %1").arg(i), i, i, 1500, 1000, 4, i));
    Sandbox sandbox;
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    writePsd(image, sandbox.path(QStringLiteral("big.psd")));
    getrusage(RUSAGE_SELF, &after);
    // ru_maxrss is in kilobytes on Linux and is the peak since the process began, so only a new,
    // higher peak shows.
    const long grownMb = (after.ru_maxrss - before.ru_maxrss) / 1024;
    QVERIFY2(grownMb < 30, qPrintable(QStringLiteral("peak memory grew by %1 MB").arg(grownMb)));
    // << binds before >, so this is 50 << 20, 50 MB.
    QVERIFY(QFileInfo(sandbox.path(QStringLiteral("big.psd"))).size() > 50 << 20);
}

// No program here draws a curve as the editors do (GIMP's spline is another), so the curve is
// held to what it must be: through every point, rising where they rise, flat past the ends.
void TestPsd::curvesPassThroughTheirPoints()
{
    QByteArray settings("\0\0\x01\0\0\0\x01", 7); // version 1, the composite curve only
    const QList<QPoint> points{{30, 10}, {64, 40}, {192, 220}, {230, 240}}; // input, output
    // The number of points, as a 16-bit number.
    settings += char(0);
    settings += char(points.size());
    for (const QPoint &p : points)
        settings.append(char(0)).append(char(p.y())).append(char(0)).append(char(p.x()));
    Layer curves;
    curves.kind = LayerKind::Adjustment;
    auto carried = std::make_shared<Carried>();
    carried->blocks.push_back({"8BIM", "curv", settings});
    curves.carried = carried;
    const std::unique_ptr<lq::formats::detail::Adjustment> drawn
        = lq::formats::detail::adjustmentOf(curves, LayeredImage{});
    QVERIFY(drawn);
    for (int c = 0; c < 3; ++c) {
        for (const QPoint &p : points)
            QCOMPARE(int(drawn->tables[c][p.x()]), p.y());
        // Flat past the ends: everything below 30 maps to 10, everything above 230 to 240.
        QCOMPARE(int(drawn->tables[c][0]), 10);
        QCOMPARE(int(drawn->tables[c][255]), 240);
        // Never falling.
        for (int i = 1; i < 256; ++i)
            QVERIFY2(drawn->tables[c][i] >= drawn->tables[c][i - 1],
                     qPrintable(QString::number(i)));
    }
}

void TestPsd::settingsWeCannotFollowAreNotDrawn_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("settings");
    const QByteArray none;
    QTest::newRow("levels, empty") << QByteArray("levl") << none;
    QTest::newRow("levels, cut short") << QByteArray("levl") << QByteArray("\0\x02\0\x0a\0\xf0", 6);
    QTest::newRow("levels, black above white")
        << QByteArray("levl") << QByteArray("\0\x02\0\xf0\0\x0a\0\0\0\xff\0\x64", 12);
    QTest::newRow("curves claiming 65535 points")
        << QByteArray("curv") << QByteArray("\0\0\x01\0\0\0\x01\xff\xff\0\0", 11);
    QTest::newRow("curves, points out of order")
        << QByteArray("curv") << QByteArray("\0\0\x01\0\0\0\x01\0\x02\0\x80\0\x80\0\x10\0\x10", 17);
    QTest::newRow("posterize, one level") << QByteArray("post") << QByteArray("\0\x01\0\0", 4);
    QTest::newRow("threshold at 0") << QByteArray("thrs") << QByteArray("\0\0\0\0", 4);
    QTest::newRow("channel mixer, cut short")
        << QByteArray("mixr") << QByteArray("\0\x01\0\0\0\x64", 6);
    QTest::newRow("hue/saturation, wrong version") << QByteArray("hue2") << QByteArray(100, '\x01');
    QTest::newRow("solid fill without a colour")
        << QByteArray("SoCo") << QByteArray("\0\0\0\x10RGBC", 8);
    QTest::newRow("brightness/contrast, brightness out of range")
        << QByteArray("brit") << QByteArray("\x01\0\0\0\0\x7f\0\0", 8);
    QTest::newRow("exposure, gamma 0")
        << QByteArray("expA") << QByteArray("\0\x01", 2) + QByteArray(14, '\0');
    QTest::newRow("gradient map without stops")
        << QByteArray("grdm") << QByteArray("\0\x01", 2) + QByteArray(12, '\0');
    QTest::newRow("colour balance, past 100") << QByteArray("blnc") << QByteArray(20, '\x7f');
    // A descriptor (version 16, no name, class "null") with no items: no gradient in it.
    QTest::newRow("gradient fill without a gradient")
        << QByteArray("GdFl") << QByteArray("\0\0\0\x10\0\0\0\0\0\0\0\0null\0\0\0\0", 20);
    // A pattern named by a descriptor whose text runs past its end.
    QTest::newRow("pattern fill cut short")
        << QByteArray("PtFl")
        << QByteArray("\0\0\0\x10\0\0\0\0\0\0\0\0null\0\0\0\x01\0\0\0\0IdntTEXT\x7f\0\0\0", 32);
    // Effects: version 0, descriptor version 16, no name, class "null", then the items.
    const QByteArray effects("\0\0\0\0\0\0\0\x10\0\0\0\0\0\0\0\0null", 20);
    QByteArray deep = effects;
    for (int i = 0; i < 2000; ++i) // objects nested in objects, far deeper than any file
        deep += QByteArray("\0\0\0\x01\0\0\0\0SoFiObjc\0\0\0\0\0\0\0\0null", 28);
    // 2000 levels of objects inside objects must be refused, not followed.
    QTest::newRow("effects nested without end") << QByteArray("lfx2") << deep;
    QTest::newRow("effects listing 4 billion items")
        << QByteArray("lfx2")
        << effects + QByteArray("\xff\xff\xff\xff\0\0\0\0SoFiVlLs\xff\xff\xff\xff", 20);
    QTest::newRow("effects with a value we do not follow")
        << QByteArray("lfx2") << effects + QByteArray("\0\0\0\x01\0\0\0\0SoFiObAr\0\0\0\0", 20);
}

// Settings blocks that are damaged or that we cannot follow leave the layer undrawn and named
// in differences(): never a crash, a hang or a picture made of garbage.
void TestPsd::settingsWeCannotFollowAreNotDrawn()
{
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, settings);
    LayeredImage image;
    image.width = image.height = 2;
    image.layers.push_back(patternLayer(QStringLiteral("under"), 0, 0, 2, 2, 3, 1));
    Layer layer = patternLayer(QStringLiteral("settings"), 0, 0, 2, 2, 4, 2);
    // The key decides the kind: fill keys make a fill layer, effects a pixel layer, everything
    // else an adjustment.
    layer.kind = key == "SoCo" || key == "GdFl" || key == "PtFl" ? LayerKind::Fill
        : key == "lfx2"                                          ? LayerKind::Pixel
                                                                 : LayerKind::Adjustment;
    auto carried = std::make_shared<Carried>();
    carried->blocks.push_back({"8BIM", key, settings});
    layer.carried = carried;
    image.layers.push_back(layer);
    if (key == "lfx2")
        QVERIFY(!lq::formats::detail::effectsOf(layer, image).drawn);
    else
        QVERIFY(!lq::formats::detail::adjustmentOf(layer, image));
    const QStringList said = differences(image);
    if (layer.kind != LayerKind::Fill) // a fill still has its stored pixels to show
        QVERIFY2(said.join('\n').contains(QStringLiteral("\u201csettings\u201d")),
                 qPrintable(said.join('\n')));
    // Drawn as its stored pixels, or not at all: as without the block.
    LayeredImage plain = image;
    // The same document with an empty Carried is the picture expected.
    plain.layers[1].carried = std::make_shared<Carried>();
    QCOMPARE(lq::formats::composite(image, Backdrop::Transparent),
             lq::formats::composite(plain, Backdrop::Transparent));
}

QTEST_GUILESS_MAIN(TestPsd)
#include "tst_psd.moc"
