// Independent programs against our files, and our readers against theirs: GIMP (batch
// Script-Fu), ImageMagick and ag-psd (Node) must see in our PSD, PSB and ORA files the
// layers we wrote, and we must read the PSD and PSB files they write from pictures made here.
// A test skips only when its program is not installed.

#include "testkit.h"

#include "canvas/formats/layered.h"
#include "core/error.h"
#include "tests/support/sandbox.h"

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

using namespace lq::formats;

namespace {

// Shares testkit's program name, so installed() and gimp() refer to the same GIMP.
const QString Gimp = testkit::Gimp;
// Looked up by name on the PATH.
const QString Identify = QStringLiteral("identify");
// An absolute path, so installed() checks it for execute permission instead of searching the PATH.
const QString Convert = QStringLiteral("/usr/bin/convert-im6.q16"); // the binary, not a wrapper

using testkit::gimp;
using testkit::gimpDescribe;
using testkit::gimpLayers;
using testkit::installed;
using testkit::schemeString;

// What every reader must agree on, one line per layer.
QStringList describe(const LayeredImage &image, bool withProperties)
{
    // Each line holds left, top, width and height, then opacity and 1 or 0 for visible when
    // withProperties is set, then the name, so it compares directly with the lines from identify,
    // GIMP and the Python reader; without properties, the second sample layer gives -7 -5 20 12
    // Überhang ←.
    QStringList lines;
    for (const Layer &l : image.layers) {
        QString line
            = QStringLiteral("%1 %2 %3 %4").arg(l.left).arg(l.top).arg(l.width).arg(l.height);
        if (withProperties)
            line += QStringLiteral(" %1 %2").arg(l.opacity).arg(l.visible ? 1 : 0);
        lines << line + ' ' + l.name;
    }
    return lines;
}

// A picture with transparency and a pattern, written as PNG for the other programs to load.
QImage pattern(int width, int height, int seed)
{
    // Channel values wrap through & 255; column 0 is fully transparent and every other column
    // opaque.
    QImage image(width, height, QImage::Format_ARGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y,
                           qRgba((x * 9 + seed) & 255, (y * 13 + seed) & 255, (x * y) & 255,
                                 x == 0 ? 0 : 255));
    return image;
}

QString samePixels(const Layer &layer, const QImage &picture)
{
    // Size first, reported with the layer's own dimensions.
    if (layer.width != picture.width() || layer.height != picture.height())
        return QStringLiteral("%1: size %2x%3").arg(layer.name).arg(layer.width).arg(layer.height);
    for (int y = 0; y < layer.height; ++y)
        for (int x = 0; x < layer.width; ++x) {
            const QRgb want = picture.pixel(x, y);
            const uint8_t *p = layer.data
                + (size_t(y) * size_t(layer.width) + size_t(x)) * size_t(layer.channels);
            // A three-channel layer counts as opaque. Alpha must always match, but colour only
            // where alpha is not zero, so a writer may store any colour under a fully transparent
            // pixel, such as those in pattern's column 0; only the first mismatch is reported.
            const int alpha = layer.channels == 4 ? p[3] : 255;
            if (alpha != qAlpha(want)
                || (alpha && (p[0] != qRed(want) || p[1] != qGreen(want) || p[2] != qBlue(want))))
                return QStringLiteral("%1: pixel %2,%3").arg(layer.name).arg(x).arg(y);
        }
    return {};
}

// Installs ag-psd beside its scripts once; false when Node is not there.
bool agPsdReady()
{
    // Both are needed: npm to install the package, node to run the scripts.
    if (!installed(QStringLiteral("node")) || !installed(QStringLiteral("npm")))
        return false;
    const QString dir = QStringLiteral(LQ_NODE_DIR);
    // The install runs only when the package directory is absent, so later calls in this run, and
    // later runs, reuse it.
    if (!QFileInfo::exists(dir + "/node_modules/ag-psd")) {
        QProcess npm;
        npm.setWorkingDirectory(dir);
        // npm ci installs the versions pinned by the directory's lock file.
        npm.start(QStringLiteral("npm"), {"ci", "--no-audit", "--no-fund"});
        // Waits up to five minutes; a failed or timed-out install aborts the whole test program
        // through qFatal instead of skipping.
        if (!npm.waitForFinished(300000) || npm.exitCode() != 0)
            qFatal("npm ci failed: %s", npm.readAllStandardError().constData());
    }
    return true;
}

// Wider than a classic document holds, with a layer across the whole width.
LayeredImage wideDocument()
{
    LayeredImage image;
    // 30010 is beyond the 30000 pixels a side that a classic PSD allows, so only the large version
    // can hold this canvas.
    image.width = 30010;
    image.height = 6;
    // Starts 3 pixels left of the canvas and ends at 30007, inside the right edge.
    image.layers.push_back(testkit::patternLayer(QStringLiteral("band"), -3, 1, 30010, 4, 4, 5));
    // Three channels, from 30000 to 30009: the canvas's last columns.
    image.layers.push_back(testkit::patternLayer(QStringLiteral("dot"), 30000, 0, 9, 6, 3, 6));
    return image;
}

} // namespace

// initTestCase writes the shared document once in three formats. The slots that test other
// programs then compare what those programs report against describe() lines or pixel sums of
// m_document, while the slots that test our reader write their own files into m_sandbox.
class TestInterop : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void imageMagickReadsOurPsd_data();
    void imageMagickReadsOurPsd();
    void gimpReadsOurPsd();
    void pythonReadsOurOra();
    void agPsdReadsOurPsd_data();
    void agPsdReadsOurPsd();
    void weReadGimpFiles();
    void weReadImageMagickFiles_data();
    void weReadImageMagickFiles();
    void weReadAgPsdFiles_data();
    void weReadAgPsdFiles();
    void adjustmentsMatchImageMagick_data();
    void adjustmentsMatchImageMagick();
    void adjustmentsMatchFormulas_data();
    void adjustmentsMatchFormulas();
    void patternFillMatchesImageMagick();

private:
    // Holds every file the tests write; path() names a file inside it and writeFile() stores bytes
    // there.
    Sandbox m_sandbox;
    // The sample document plus a multiply layer, exactly as written to the three files.
    LayeredImage m_document;
    // Paths of the three files initTestCase writes.
    QString m_psd, m_psb, m_ora;
};

void TestInterop::initTestCase()
{
    // QTest runs this before every test slot, so each slot can read the three files.
    m_document = testkit::sampleDocument();
    Layer multiply = testkit::patternLayer(QStringLiteral("multiply"), 3, 3, 9, 9, 4, 9);
    // The four-character blend key, trailing space included; agPsdReadsOurPsd expects ag-psd to
    // report it as multiply.
    multiply.blendMode = "mul ";
    // Six layers in all: five from sampleDocument and this one.
    m_document.layers.push_back(multiply);
    m_psd = m_sandbox.path(QStringLiteral("our document.psd"));
    m_psb = m_sandbox.path(QStringLiteral("our document.psb"));
    m_ora = m_sandbox.path(QStringLiteral("our document.ora"));
    writePsd(m_document, m_psd);
    // The same layers in the large format.
    writePsd(m_document, m_psb, PsdVersion::Large);
    writeOra(m_document, m_ora);
}

void TestInterop::imageMagickReadsOurPsd_data()
{
    // ImageMagick's policy here stops at 16384 pixels a side, so only ag-psd below reads
    // a document wider than a classic one holds.
    QTest::addColumn<QString>("file");
    // Each row picks one of the two PSD files that initTestCase wrote.
    QTest::newRow("psd") << "psd";
    QTest::newRow("psb") << "psb";
}

void TestInterop::imageMagickReadsOurPsd()
{
    QFETCH(QString, file);
    if (!installed(Identify) || !installed(Convert))
        QSKIP("ImageMagick is not installed");
    const QString path = file == QLatin1String("psb") ? m_psb : m_psd;
    QByteArray out;
    QCOMPARE(testkit::run(Identify, {"-format", "%X %Y %w %h %l\\n", path}, &out), 0);
    QStringList lines = QString::fromUtf8(out).trimmed().split('\n');
    // The first picture is the merged one; the layers follow, bottom first.
    QCOMPARE(lines.takeFirst(), QStringLiteral("+0 +0 40 30 "));
    // Positive offsets lose their plus sign, so +30 +22 reads 30 22 as in describe(); negative
    // ones keep their minus.
    for (QString &line : lines)
        line.replace(QLatin1String("+"), QString());
    // Compared without properties, since identify's format prints none.
    QCOMPARE(lines, describe(m_document, false));

    // Its merged picture is ours: a reader that shows only that shows the right thing.
    const QString png = m_sandbox.path(QStringLiteral("merged.png"));
    // [0] selects the first picture, the merged one; PNG32: forces 8-bit RGBA so that alpha
    // survives.
    QCOMPARE(testkit::run(Convert, {path + "[0]", "PNG32:" + png}), 0);
    const QImage merged = QImage(png).convertToFormat(QImage::Format_RGBA8888);
    // Our compositor's rendering of the same document on a transparent backdrop.
    const QImage expected = composite(m_document, Backdrop::Transparent);
    QCOMPARE(merged.size(), expected.size());
    for (int y = 0; y < expected.height(); ++y)
        for (int x = 0; x < expected.width(); ++x) {
            const uint8_t *a = merged.constScanLine(y) + x * 4,
                          *e = expected.constScanLine(y) + x * 4;
            // Where we show nothing, only transparency is demanded and the colour is not compared;
            // elsewhere each channel may differ by one level for rounding.
            if (e[3] == 0)
                QCOMPARE(int(a[3]), 0);
            else
                for (int c = 0; c < 4; ++c)
                    QVERIFY2(qAbs(a[c] - e[c]) <= 1,
                             qPrintable(QStringLiteral("merged pixel %1,%2").arg(x).arg(y)));
        }
}

void TestInterop::gimpReadsOurPsd()
{
    if (!installed(Gimp))
        QSKIP("GIMP is not installed");
    // gimpDescribe's form loads our PSD and reports the canvas, then each layer bottom first.
    const QStringList reports = gimp(gimpDescribe(m_psd));
    const QStringList expected = describe(m_document, true);
    // value(0) gives an empty string when GIMP reported nothing, so the comparison fails instead
    // of indexing out of range; six layers give image 40 30 6.
    QCOMPARE(reports.value(0), QStringLiteral("image 40 30 %1").arg(expected.size()));
    QCOMPARE(gimpLayers(reports), expected);
}

void TestInterop::pythonReadsOurOra()
{
    // GIMP 2.10's OpenRaster plug-in is written in Python 2, which Debian 12 no longer
    // ships; Python 3's own zip and XML readers check the archive instead.
    if (!installed(QStringLiteral("python3")))
        QSKIP("Python 3 is not installed");
    QByteArray out, err;
    // The script sits one directory above the Node scripts; it must exit with 0 within a minute,
    // and its error output becomes the failure message.
    QVERIFY2(testkit::run(QStringLiteral("python3"),
                          {QStringLiteral(LQ_NODE_DIR "/../readora.py"), m_ora}, &out, 60000, &err)
                 == 0,
             err.constData());
    // The first line is image W H N, followed by one line per layer.
    QStringList lines = QString::fromUtf8(out).trimmed().split('\n');
    const QStringList expected = describe(m_document, true);
    QCOMPARE(lines.takeFirst(), QStringLiteral("image 40 30 %1").arg(expected.size()));
    // Each layer line loses its six-character prefix, which leaves the describe() format with
    // properties.
    for (QString &line : lines)
        line.remove(0, 6); // "layer "
    QCOMPARE(lines, expected);
}

void TestInterop::agPsdReadsOurPsd_data()
{
    // An empty document stands for m_document and the file initTestCase wrote in that version; a
    // non-empty one is written afresh.
    QTest::addColumn<LayeredImage>("document");
    QTest::addColumn<PsdVersion>("version");
    QTest::newRow("psd") << LayeredImage() << PsdVersion::Classic;
    QTest::newRow("psb") << LayeredImage() << PsdVersion::Large;
    // The only row that writes its own file.
    QTest::newRow("psb wider than a psd holds") << wideDocument() << PsdVersion::Large;
}

void TestInterop::agPsdReadsOurPsd()
{
    QFETCH(LayeredImage, document);
    QFETCH(PsdVersion, version);
    if (!agPsdReady())
        QSKIP("Node is not installed");
    QString path = version == PsdVersion::Large ? m_psb : m_psd;
    if (document.layers.empty()) {
        document = m_document;
    } else {
        // Written here in the row's version to a separate file, so m_psb stays as initTestCase
        // wrote it.
        path = m_sandbox.path(QStringLiteral("wide.psb"));
        writePsd(document, path, version);
    }
    QByteArray out, err;
    // readpsd.js prints one JSON object per line: the canvas first, then one object per layer in
    // the document's order.
    QVERIFY2(testkit::run(QStringLiteral("node"), {QStringLiteral(LQ_NODE_DIR "/readpsd.js"), path},
                          &out, 120000, &err)
                 == 0,
             err.constData());
    QList<QByteArray> lines = out.trimmed().split('\n');
    // The canvas object: width, height and layer count.
    const QJsonObject canvas = QJsonDocument::fromJson(lines.takeFirst()).object();
    QCOMPARE(canvas.value("width").toInt(), document.width);
    QCOMPARE(canvas.value("height").toInt(), document.height);
    QCOMPARE(canvas.value("layers").toInt(), int(document.layers.size()));
    for (size_t i = 0; i < document.layers.size(); ++i) {
        const Layer &l = document.layers[i];
        // value() yields an empty array past the end, which parses to an empty object, so short
        // output fails the comparisons instead of crashing.
        const QJsonObject o = QJsonDocument::fromJson(lines.value(qsizetype(i))).object();
        QCOMPARE(o.value("name").toString(), l.name);
        // ag-psd's right and bottom are exclusive, while a QRect built from two points includes
        // its bottom-right corner, hence the minus one: left -7 and right 13 make a width of 20.
        QCOMPARE(QRect(QPoint(o.value("left").toInt(), o.value("top").toInt()),
                       QPoint(o.value("right").toInt() - 1, o.value("bottom").toInt() - 1)),
                 QRect(l.left, l.top, l.width, l.height));
        QCOMPARE(o.value("opacity").toInt(), int(l.opacity));
        QCOMPARE(o.value("hidden").toBool(), !l.visible);
        // The document holds only these two blend modes.
        QCOMPARE(o.value("blendMode").toString(),
                 QLatin1String(l.blendMode == "mul " ? "multiply" : "normal"));
        // A checksum of the pixels: every channel of every pixel summed as RGBA, with a missing
        // alpha counted as 255, and compared with the script's sum field. The totals are whole
        // numbers far below a double's exact range, since even 30010 × 4 × 4 × 255 is about 122
        // million, so exact equality holds.
        double sum = 0;
        for (size_t p = 0; p < size_t(l.width) * size_t(l.height); ++p)
            for (int c = 0; c < 4; ++c)
                sum += c < l.channels ? l.data[p * size_t(l.channels) + size_t(c)] : 255;
        QCOMPARE(o.value("sum").toDouble(), sum);
    }
}

void TestInterop::weReadGimpFiles()
{
    if (!installed(Gimp))
        QSKIP("GIMP is not installed");
    // Two patterns, 30 × 20 and 12 × 9, saved as PNG for GIMP to load.
    const QImage a = pattern(30, 20, 1), b = pattern(12, 9, 2);
    const QString pa = m_sandbox.path(QStringLiteral("a.png")),
                  pb = m_sandbox.path(QStringLiteral("b.png"));
    QVERIFY(a.save(pa) && b.save(pb));
    const QString psd = m_sandbox.path(QStringLiteral("gimp.psd"));
    // Builds a 30 × 20 RGB image, loads both PNGs as layers and inserts a, then b above it. It
    // names them, one name with a non-ASCII letter, moves b to (25, -4) past the right and top
    // edges, sets b to 50 percent, saves a PSD and finally reports saved.
    const QString form
        = QStringLiteral(
              "(let* ((img (car (gimp-image-new 30 20 RGB)))"
              "       (a (car (gimp-file-load-layer RUN-NONINTERACTIVE img %1)))"
              "       (b (car (gimp-file-load-layer RUN-NONINTERACTIVE img %2))))"
              "  (gimp-image-insert-layer img a 0 -1) (gimp-image-insert-layer img b 0 -1)"
              "  (gimp-item-set-name a \"unten\") (gimp-item-set-name b \"oben \u00fc\")"
              "  (gimp-layer-set-offsets b 25 -4) (gimp-layer-set-opacity b 50)"
              "  (file-psd-save RUN-NONINTERACTIVE img b %3 %3 1 0)"
              "  (report \"saved\"))")
              .arg(schemeString(pa), schemeString(pb), schemeString(psd));
    // The form's only report; anything else means GIMP stopped part-way.
    QCOMPARE(gimp(form), QStringList{"saved"});
    {
        const QString &path = psd;
        const LayeredImage image = readPsd(path);
        QCOMPARE(QSize(image.width, image.height), QSize(30, 20));
        // Bottom layer first; 50 percent comes back as 128 of 255, and the name keeps its ü.
        QCOMPARE(describe(image, true),
                 (QStringList{"0 0 30 20 255 1 unten", "25 -4 12 9 128 1 oben \u00fc"}));
        // Layer pixels must match the PNGs exactly, with colour ignored under zero alpha.
        QVERIFY2(samePixels(image.layers[0], a).isEmpty(),
                 qPrintable(path + samePixels(image.layers[0], a)));
        QVERIFY2(samePixels(image.layers[1], b).isEmpty(),
                 qPrintable(path + samePixels(image.layers[1], b)));
        // The reader must report nothing it could not keep.
        QVERIFY2(image.losses.isEmpty(), qPrintable(image.losses.join('\n')));
    }
}

void TestInterop::weReadImageMagickFiles_data()
{
    QTest::addColumn<QStringList>("arguments"); // a.png and b.png are in the sandbox
    QTest::addColumn<QString>("name");          // the suffix picks the version ImageMagick writes
    QTest::addColumn<QStringList>("layers");
    // Whether the file has 16 bits a channel, and so whether the reader must report a 16-bit loss.
    QTest::addColumn<bool>("deep");
    // Loads both PNGs; inside the parentheses it clones them all (0--1) and merges the clones onto
    // a transparent background into one picture, which -insert 0 puts in front, so the file's
    // merged picture comes first and the two layers follow.
    const QStringList layered{"a.png", "b.png",   "(",     "-clone", "0--1",    "-background",
                              "none",  "-layers", "merge", ")",      "-insert", "0"};
    // Expected: both layers at the origin, named L1 and L2.
    const QStringList two{"0 0 30 20 L1", "0 0 12 9 L2"};
    QTest::newRow("layers") << layered << "magick.psd" << two << false;
    QTest::newRow("16-bit layers")
        << layered + QStringList{"-depth", "16"} << "magick.psd" << two << true;
    // A single 30 × 20 grey gradient, stored at 16 bits according to the row's name and deep flag.
    QTest::newRow("grayscale (16-bit)")
        << QStringList{"-size", "30x20", "gradient:", "-colorspace", "Gray"} << "magick.psd"
        << QStringList{"0 0 30 20 L1"} << true;
    // The .psb suffix makes ImageMagick write the large version, which the header check in the
    // test confirms.
    QTest::newRow("large document, layers")
        << layered + QStringList{"-depth", "8"} << "magick.psb" << two << false;
    QTest::newRow("large document, 16-bit layers")
        << layered + QStringList{"-depth", "16"} << "magick.psb" << two << true;
}

void TestInterop::weReadImageMagickFiles()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, name);
    QFETCH(QStringList, layers);
    QFETCH(bool, deep);
    if (!installed(Convert))
        QSKIP("ImageMagick is not installed");
    // The PNGs are rewritten for every row, so each row's arguments find them.
    QVERIFY(pattern(30, 20, 1).save(m_sandbox.path(QStringLiteral("a.png"))));
    QVERIFY(pattern(12, 9, 2).save(m_sandbox.path(QStringLiteral("b.png"))));
    // Bare PNG names in the arguments become paths in the sandbox.
    for (QString &argument : arguments)
        if (argument.endsWith(QLatin1String(".png")))
            argument = m_sandbox.path(argument);
    const QString psd = m_sandbox.path(name);
    QByteArray err;
    // Appends the output path to the local copy of the arguments; its suffix decides the version.
    QCOMPARE(testkit::run(Convert, arguments << psd, nullptr, 60000, &err), 0);
    QFile written(psd);
    QVERIFY(written.open(QIODevice::ReadOnly));
    // After the four-byte signature, bytes 4 and 5 hold the version big-endian, so byte 5 is 1 for
    // a classic file and 2 for a large one.
    QCOMPARE(written.read(6).at(5),
             name.endsWith(QLatin1String(".psb")) ? 2 : 1); // the version ImageMagick chose
    written.close();
    const LayeredImage image = readPsd(psd);
    QStringList names;
    for (const Layer &layer : image.layers)
        names << QStringLiteral("%1 %2 %3 %4 %5")
                     .arg(layer.left)
                     .arg(layer.top)
                     .arg(layer.width)
                     .arg(layer.height)
                     .arg(layer.name);
    QCOMPARE(names, layers);
    // Two-layer rows compare pixels; the grey row has a single layer.
    if (layers.size() == 2) {
        QVERIFY2(samePixels(image.layers[0], pattern(30, 20, 1)).isEmpty(), "first layer's pixels");
        QVERIFY2(samePixels(image.layers[1], pattern(12, 9, 2)).isEmpty(), "second layer's pixels");
    } else {
        const Layer &grey = image.layers[0];
        // At the first pixel, red equals blue, so the grey was spread across the colour channels.
        QCOMPARE(grey.data[0], grey.data[2]); // grey spread to all three
        // Index 19 × 30 pixels is the first pixel of the last row, which must be darker than the
        // top one.
        QVERIFY(
            grey.data[0]
            > grey.data[size_t(19 * 30) * size_t(grey.channels)]); // a gradient, white at the top
    }
    // A loss naming 16-bit appears exactly when the file was deep.
    QCOMPARE(image.losses.join(' ').contains(QStringLiteral("16-bit")), deep);
}

void TestInterop::weReadAgPsdFiles_data()
{
    QTest::addColumn<bool>("psb");
    QTest::addColumn<QSize>("canvas");
    QTest::addColumn<QList<QRect>>("layers");
    QTest::newRow("classic") << false << QSize(30, 20)
                             << QList<QRect>{{0, 0, 30, 20}, {25, -4, 12, 9}};
    QTest::newRow("large") << true << QSize(30, 20)
                           << QList<QRect>{{0, 0, 30, 20}, {25, -4, 12, 9}};
    // 30005 columns, more than a classic file holds; one layer runs from -2 to 30003, and one at
    // (29990, -1) hangs over the top edge.
    QTest::newRow("large, wider than a classic one holds")
        << true << QSize(30005, 7) << QList<QRect>{{-2, 1, 30005, 3}, {29990, -1, 12, 9}};
}

void TestInterop::weReadAgPsdFiles()
{
    QFETCH(bool, psb);
    QFETCH(QSize, canvas);
    QFETCH(QList<QRect>, layers);
    if (!agPsdReady())
        QSKIP("Node is not installed");
    // The layers' pixels go to ag-psd as raw straight RGBA.
    QJsonArray layerList;
    QList<QImage> pictures;
    for (qsizetype i = 0; i < layers.size(); ++i) {
        const QRect r = layers[i];
        // Seeds 1, 2 and so on by position, so the layers differ.
        pictures << pattern(r.width(), r.height(), int(i) + 1);
        const QImage rgba = pictures.last().convertToFormat(QImage::Format_RGBA8888);
        // Copied row by row, width × 4 bytes each, so the file holds exactly width × height × 4
        // bytes whatever the image's line stride.
        QByteArray raw;
        for (int y = 0; y < rgba.height(); ++y)
            raw.append(reinterpret_cast<const char *>(rgba.constScanLine(y)), rgba.width() * 4);
        const QString file = m_sandbox.writeFile(QStringLiteral("layer%1.rgba").arg(i), raw);
        // The names carry ä; the first layer is opaque and the others are at 128 of 255.
        layerList.append(QJsonObject{{"name", QStringLiteral("Ebene %1 \u00e4").arg(i)},
                                     {"left", r.x()},
                                     {"top", r.y()},
                                     {"width", r.width()},
                                     {"height", r.height()},
                                     {"opacity", i ? 128 : 255},
                                     {"hidden", false},
                                     {"rgba", file}});
    }
    const QString out = m_sandbox.path(psb ? QStringLiteral("ag.psb") : QStringLiteral("ag.psd"));
    // The script's input: output path, version flag, canvas size and layer list.
    const QJsonObject document{{"out", out},
                               {"psb", psb},
                               {"width", canvas.width()},
                               {"height", canvas.height()},
                               {"layers", layerList}};
    const QString documentFile
        = m_sandbox.writeFile(QStringLiteral("document.json"), QJsonDocument(document).toJson());
    QByteArray err;
    // writepsd.js must exit with 0 within two minutes; its error output explains a failure.
    QVERIFY2(testkit::run(QStringLiteral("node"),
                          {QStringLiteral(LQ_NODE_DIR "/writepsd.js"), documentFile}, nullptr,
                          120000, &err)
                 == 0,
             err.constData());

    // Our reader must recover from ag-psd's file the names, rectangles, opacities and pixels that
    // went in.
    const LayeredImage image = readPsd(out);
    QCOMPARE(QSize(image.width, image.height), canvas);
    QCOMPARE(image.layers.size(), size_t(layers.size()));
    for (qsizetype i = 0; i < layers.size(); ++i) {
        const Layer &layer = image.layers[size_t(i)];
        QCOMPARE(layer.name, QStringLiteral("Ebene %1 \u00e4").arg(i));
        QCOMPARE(QRect(layer.left, layer.top, layer.width, layer.height), layers[i]);
        QCOMPARE(int(layer.opacity), i ? 128 : 255);
        QVERIFY2(samePixels(layer, pictures[i]).isEmpty(),
                 qPrintable(samePixels(layer, pictures[i])));
    }
    QVERIFY2(image.losses.isEmpty(), qPrintable(image.losses.join('\n')));
}

void TestInterop::adjustmentsMatchImageMagick_data()
{
    QTest::addColumn<QString>("layer"); // the adjustment or fill layer's ag-psd fields, as JSON
    QTest::addColumn<QStringList>(
        "reference"); // ImageMagick's operations on the background ("gimp:" and a Script-Fu
                      // form: GIMP's); empty: not drawn
    // The adjusted background as a second picture, blended over the first.
    auto over = [](const QStringList &adjust, const QStringList &compose) {
        // Clones the background, applies adjust to the clone inside parentheses, then composites
        // the clone onto the original with compose.
        return QStringList{"("} + QStringList{"+clone"} + adjust + QStringList{")"} + compose;
    };
    // Blend at 50 mixes the two pictures equally, as a layer at half opacity does.
    const QStringList half{"-compose", "blend", "-define", "compose:args=50", "-composite"};
    // A 16 × 16 mask, white on columns 0 to 7 and black elsewhere; as the third picture it makes
    // -composite keep the adjusted clone on the left half only.
    const QStringList leftHalf{"(",     "-size",     "16x16", "xc:black",
                               "-fill", "white",     "-draw", "rectangle 0,0 7,15",
                               ")",     "-composite"};
    // At full opacity the reference is the operation alone.
    QTest::newRow("invert") << R"({"adjustment": {"type": "invert"}})" << QStringList{"-negate"};
    QTest::newRow("invert at half opacity")
        << R"({"adjustment": {"type": "invert"}, "opacity": 0.5})" << over({"-negate"}, half);
    QTest::newRow("invert through a mask")
        << R"({"adjustment": {"type": "invert"}, "mask": "left"})" << over({"-negate"}, leftHalf);
    QTest::newRow("invert, multiplied")
        << R"({"adjustment": {"type": "invert"}, "blendMode": "multiply"})"
        << over({"-negate"}, {"-compose", "multiply", "-composite"});
    // +dither turns dithering off, so posterize maps to two plain levels per channel.
    QTest::newRow("posterize") << R"({"adjustment": {"type": "posterize", "levels": 2}})"
                               << QStringList{"+dither", "-posterize", "2"};
    // Level 100 of 255 is 39.0196 percent, applied to Rec. 601 luma.
    QTest::newRow("threshold") << R"({"adjustment": {"type": "threshold", "level": 100}})"
                               << QStringList{"-grayscale", "Rec601Luma", "-threshold", "39.0196%"};
    // Input levels as percentages of 255: 10 is 3.92157 and 240 is 94.1176, with midtone gamma
    // 1.2; +level then maps the result onto output 20 (7.84314) to 230 (90.1961).
    QTest::newRow("levels")
        << R"({"adjustment": {"type": "levels", "rgb": {"shadowInput": 10, "highlightInput": 240,
                                   "shadowOutput": 20, "highlightOutput": 230, "midtoneInput": 1.2}}})"
        << QStringList{"-level", "3.92157%,94.1176%,1.2", "+level", "7.84314%,90.1961%"};
    // A two-point curve is a straight line, hence levels: red from 64 (25.098 percent) to 192
    // (75.2941) is stretched across the range first, then the composite curve from 0 to 30 and 255
    // to 220 becomes +level 11.7647 to 86.2745.
    QTest::newRow("curves, straight")
        << R"({"adjustment": {"type": "curves",
                                              "rgb": [{"input": 0, "output": 30}, {"input": 255, "output": 220}],
                                              "red": [{"input": 64, "output": 0}, {"input": 192, "output": 255}]}})"
        << QStringList{"-channel", "R",      "-level",           "25.098%,75.2941%",
                       "+channel", "+level", "11.7647%,86.2745%"};
    // Six rows of six, one row per output channel, with percentages as fractions: red takes 0.5,
    // 0.3 and 0.2, and blue takes 0.2, 0.2 and 0.6, with its constant of 10 as 0.1 in the last
    // column.
    QTest::newRow("channel mixer")
        << R"({"adjustment": {"type": "channel mixer", "monochrome": false,
                                           "red": {"red": 50, "green": 30, "blue": 20, "constant": 0},
                                           "green": {"red": 0, "green": 100, "blue": 0, "constant": 0},
                                           "blue": {"red": 20, "green": 20, "blue": 60, "constant": 10},
                                           "gray": {"red": 0, "green": 0, "blue": 0, "constant": 0}}})"
        << QStringList{"-color-matrix",
                       "0.5 0.3 0.2 0 0 0  0 1 0 0 0 0  0.2 0.2 0.6 0 0 0.1  "
                       "0 0 0 1 0 0  0 0 0 0 1 0  0 0 0 0 0 1"};
    // The clone is filled wholly with the colour, then blended at 50 for opacity 0.5.
    QTest::newRow("solid colour fill")
        << R"({"vectorFill": {"type": "color", "color": {"r": 0, "g": 128, "b": 255}},
                                              "opacity": 0.5})"
        << over({"-fill", "rgb(0,128,255)", "-colorize", "100"}, half);
    // A linear gradient at 30 degrees, scaled to 120% and moved by (10%, -5%) of the canvas:
    // centred at (9.6, 7.2), as long as the canvas spans along the angle, (16 cos 30 +
    // 16 sin 30) x 1.2 = 26.228, so from (-1.757, 13.757) to (20.957, 0.643); ImageMagick
    // counts from pixel centres, half a pixel less.
    const QStringList gradientOver{")", "-compose", "over", "-composite"};
    // from picks the end colour, where nonzero gives (20, 90, 240) and zero repeats the start
    // colour; to is the end opacity.
    auto gradient = [](const char *style, const char *extra, int from, int to) {
        return QStringLiteral(R"({"vectorFill": {"type": "solid", "style": "%1", %2
               "colorStops": [{"location": 0, "midpoint": 0.5, "color": {"r": 230, "g": 40, "b": 10}},
                              {"location": 1, "midpoint": 0.5, "color": {"r": %3, "g": %4, "b": %5}}],
               "opacityStops": [{"location": 0, "midpoint": 0.5, "opacity": 1},
                                {"location": 1, "midpoint": 0.5, "opacity": %6}]}})")
            .arg(QLatin1String(style), QLatin1String(extra))
            .arg(from ? 20 : 230)
            .arg(from ? 90 : 40)
            .arg(from ? 240 : 10)
            .arg(to);
    };
    // The vector is the comment's end points each moved by half a pixel: -1.757 - 0.5 = -2.257,
    // and so on.
    QTest::newRow("gradient fill, linear")
        << gradient("linear", R"("angle": 30, "scale": 1.2, "offset": {"x": 0.1, "y": -0.05},)", 1,
                    1)
        << QStringList{"(",
                       "-size",
                       "16x16",
                       "-define",
                       "gradient:vector=-2.2569,13.2569,20.4569,0.1431",
                       "gradient:rgb(230,40,10)-rgb(20,90,240)"}
            + gradientOver;
    // Radial from the centre, its radius half the length (8).
    const QStringList radial{"(",
                             "-size",
                             "16x16",
                             "-define",
                             "gradient:center=7.5,7.5",
                             "-define",
                             "gradient:radii=8,8"};
    // Centre at 7.5 in pixel-centre terms, radius 8.
    QTest::newRow("gradient fill, radial")
        << gradient("radial", "", 1, 1)
        << radial + QStringList{"radial-gradient:rgb(230,40,10)-rgb(20,90,240)"} + gradientOver;
    // Fading out: ImageMagick mixes colours weighted by their opacity, so one colour here.
    QTest::newRow("gradient fill, radial, fading") << gradient("radial", "", 0, 0)
                                                   << radial
            + QStringList{"radial-gradient:rgba(230,40,10,1)-rgba(230,40,10,0)"} + gradientOver;
    // An 8 x 8 square of (200, 60, 30) at (4, 4) under its colour overlay.
    const QStringList square{"(", "-size", "8x8", "xc:rgb(200,60,30)"};
    const QStringList onCanvas{")", "-geometry", "+4+4", "-compose", "over", "-composite"};
    // At full opacity a normal overlay just paints the square's 8 × 8 area, from 4 to 11.
    QTest::newRow("colour overlay")
        << R"({"pixels": "square", "effects": {"solidFill": [{"enabled": true,
                                          "blendMode": "normal", "color": {"r": 0, "g": 128, "b": 255}, "opacity": 1}]}})"
        << QStringList{"-fill", "rgb(0,128,255)", "-draw", "rectangle 4,4 11,11"};
    // The square multiplied by the colour, blended with the plain square at 60, then placed on the
    // canvas at (4, 4).
    QTest::newRow("colour overlay, multiplied at 60%")
        << R"({"pixels": "square", "effects": {"solidFill": [{"enabled": true, "blendMode": "multiply",
               "color": {"r": 0, "g": 128, "b": 255}, "opacity": 0.6}]}})"
        << square + QStringList{"(",
                                "+clone",
                                "(",
                                "+clone",
                                "-fill",
                                "rgb(0,128,255)",
                                "-colorize",
                                "100",
                                ")",
                                "-compose",
                                "multiply",
                                "-composite",
                                ")",
                                "-compose",
                                "blend",
                                "-define",
                                "compose:args=60",
                                "-composite"}
            + onCanvas;
    // The square's shadow, falling 3 pixels right and down (light from 135 degrees, 4.24
    // pixels away), blurred to reach 6 pixels: ImageMagick's shadow of deviation 2.
    QTest::newRow("drop shadow")
        << R"({"pixels": "square", "effects": {"dropShadow": [{"enabled": true, "blendMode": "normal",
               "color": {"r": 0, "g": 0, "b": 80}, "opacity": 0.75, "useGlobalLight": false, "angle": 135,
               "distance": {"units": "Pixels", "value": 4.24264}, "size": {"units": "Pixels", "value": 6}}]}})"
        << QStringList{"(",           "-size",       "8x8",     "xc:rgb(200,60,30)",
                       "-repage",     "+4+4",        "(",       "+clone",
                       "-background", "rgb(0,0,80)", "-shadow", "75x2+3+3",
                       ")",           "+swap",       ")",       "-background",
                       "none",        "-layers",     "flatten"};
    // A stroke 2 pixels wide outside the square: its alpha grown by a disc of radius 2.
    QTest::newRow("stroke outside")
        << R"({"pixels": "square", "effects": {"stroke": [{"enabled": true, "position": "outside",
               "fillType": "color", "blendMode": "normal", "color": {"r": 0, "g": 0, "b": 255}, "opacity": 1,
               "size": {"units": "Pixels", "value": 2}}]}})"
        << QStringList{"(",
                       "-size",
                       "16x16",
                       "xc:none",
                       "-fill",
                       "rgb(200,60,30)",
                       "-draw",
                       "rectangle 4,4 11,11",
                       "(",
                       "+clone",
                       "-alpha",
                       "extract",
                       "-morphology",
                       "Dilate",
                       "Disk:2",
                       "-background",
                       "rgb(0,0,255)",
                       "-alpha",
                       "shape",
                       ")",
                       "+swap",
                       "-background",
                       "none",
                       "-flatten",
                       ")",
                       "-compose",
                       "over",
                       "-composite"};
    // Inside, 2 pixels: the square's pixels within 2 of its edge, drawn by hand.
    QTest::newRow("stroke inside, at half opacity")
        << R"({"pixels": "square", "effects": {"stroke": [{"enabled": true, "position": "inside",
               "fillType": "color", "blendMode": "normal", "color": {"r": 0, "g": 0, "b": 255}, "opacity": 0.5,
               "size": {"units": "Pixels", "value": 2}}]}})"
        << QStringList{"-fill", "rgb(100,30,143)", "-draw", "rectangle 4,4 11,11",
                       "-fill", "rgb(200,60,30)",  "-draw", "rectangle 6,6 9,9"};
    // A glow is a shadow that falls nowhere.
    QTest::newRow("outer glow")
        << R"({"pixels": "square", "effects": {"outerGlow": {"enabled": true, "blendMode": "normal",
               "color": {"r": 255, "g": 230, "b": 0}, "opacity": 0.75, "size": {"units": "Pixels", "value": 6}}}})"
        << QStringList{"(",           "-size",          "8x8",     "xc:rgb(200,60,30)",
                       "-repage",     "+4+4",           "(",       "+clone",
                       "-background", "rgb(255,230,0)", "-shadow", "75x2+0+0",
                       ")",           "+swap",          ")",       "-background",
                       "none",        "-layers",        "flatten"};
    // Inside the square: what lies outside it blurred (deviation 2), moved by the offset
    // (3 right and down for light from 135 degrees), kept to the square.
    auto inner = [](const char *colour, const char *roll) {
        // Paints the square, then an overlay of the colour whose opacity comes from a mask. The
        // mask starts white outside the square and black inside, is blurred at deviation 2 and
        // rolled by the offset, then multiplied by a mask that is white only on the square, so
        // only the blur leaking inward survives; copy_opacity makes that the overlay's alpha
        // before it goes over.
        return QStringList{"-fill",
                           "rgb(200,60,30)",
                           "-draw",
                           "rectangle 4,4 11,11",
                           "(",
                           "-size",
                           "16x16",
                           QStringLiteral("xc:%1").arg(QLatin1String(colour)),
                           "(",
                           "-size",
                           "16x16",
                           "xc:white",
                           "-fill",
                           "black",
                           "-draw",
                           "rectangle 4,4 11,11",
                           "-blur",
                           "0x2",
                           "-roll",
                           QLatin1String(roll),
                           "(",
                           "-size",
                           "16x16",
                           "xc:black",
                           "-fill",
                           "white",
                           "-draw",
                           "rectangle 4,4 11,11",
                           ")",
                           "-compose",
                           "multiply",
                           "-composite",
                           ")",
                           "-alpha",
                           "off",
                           "-compose",
                           "copy_opacity",
                           "-composite",
                           ")",
                           "-compose",
                           "over",
                           "-composite"};
    };
    // 135 degrees and 3 × √2 ≈ 4.24264 pixels put the shadow 3 right and 3 down.
    QTest::newRow("inner shadow")
        << R"({"pixels": "square", "effects": {"innerShadow": [{"enabled": true, "blendMode": "normal",
               "color": {"r": 0, "g": 0, "b": 80}, "opacity": 1, "useGlobalLight": false, "angle": 135,
               "distance": {"units": "Pixels", "value": 4.24264}, "size": {"units": "Pixels", "value": 6}}]}})"
        << inner("rgb(0,0,80)", "+3+3");
    // A glow has no offset, hence +0+0.
    QTest::newRow("inner glow")
        << R"({"pixels": "square", "effects": {"innerGlow": {"enabled": true, "blendMode": "normal",
               "color": {"r": 255, "g": 255, "b": 190}, "opacity": 1, "size": {"units": "Pixels", "value": 6}}}})"
        << inner("rgb(255,255,190)", "+0+0");
    // Upward over the square's box: the first colour at its bottom (t 0 at y 11.5), the last
    // at its top (t 1 at y 3.5); ImageMagick counts from pixel centres.
    QTest::newRow("gradient overlay")
        << R"({"pixels": "square", "effects": {"gradientOverlay": [{"enabled": true, "blendMode": "normal",
               "opacity": 0.8, "type": "linear", "angle": 90, "align": true, "gradient": {"type": "solid",
               "colorStops": [{"location": 0, "midpoint": 0.5, "color": {"r": 230, "g": 40, "b": 10}},
                              {"location": 1, "midpoint": 0.5, "color": {"r": 20, "g": 90, "b": 240}}],
               "opacityStops": [{"location": 0, "midpoint": 0.5, "opacity": 1},
                                {"location": 1, "midpoint": 0.5, "opacity": 1}]}}]}})"
        << square
            + QStringList{"(",
                          "-size",
                          "8x8",
                          "-define",
                          "gradient:vector=0,7.5,0,-0.5",
                          "gradient:rgb(230,40,10)-rgb(20,90,240)",
                          ")",
                          "-compose",
                          "blend",
                          "-define",
                          "compose:args=80",
                          "-composite"}
            + onCanvas;
    // An empty reference marks what is not drawn; with effects, the test expects the square shown
    // bare.
    QTest::newRow("bevel: not drawn")
        << R"({"pixels": "square", "effects": {"bevel": {"enabled": true, "size": {"units": "Pixels", "value": 3}}}})"
        << QStringList{};
    // Hue -70 of 180 degrees moves modulate's hue from 100 by -70 / 180 × 100, to 61.1111.
    QTest::newRow("hue/saturation, hue turned")
        << R"({"adjustment": {"type": "hue/saturation", "master": {"hue": -70}}})"
        << QStringList{"-modulate", "100,100,61.1111"};
    // Hue 30 gives 116.667, saturation -40 gives 60, and lightness 20 mixes in 20 percent white.
    QTest::newRow("hue/saturation, desaturated and lightened")
        << R"({"adjustment": {"type": "hue/saturation", "master": {"hue": 30, "saturation": -40, "lightness": 20}}})"
        << QStringList{"-modulate", "100,60,116.667", "-fill", "white", "-colorize", "20"};
    // Negative lightness mixes black in by its amount.
    QTest::newRow("hue/saturation, darkened")
        << R"({"adjustment": {"type": "hue/saturation", "master": {"lightness": -35}}})"
        << QStringList{"-fill", "black", "-colorize", "35"};
    // The legacy form is ImageMagick's own brightness-contrast with the same numbers.
    QTest::newRow("brightness/contrast, legacy")
        << R"({"adjustment": {"type": "brightness/contrast", "brightness": 30, "contrast": 40, "useLegacy": true}})"
        << QStringList{"-brightness-contrast", "30x40"};
    // The current form: a gamma of 2^(brightness/100), then an S-curve about the mean level.
    QTest::newRow("brightness/contrast")
        << R"({"adjustment": {"type": "brightness/contrast", "brightness": 40, "contrast": 30}})"
        << QStringList{"-gamma", "1.31951", "-sigmoidal-contrast", "3,49.8039%"};
    // 2^-0.5 is 0.707107; negative contrast takes the inverse sigmoid, strength 4, about the given
    // mean of 100, which is 39.2157 percent.
    QTest::newRow("brightness/contrast, both lowered")
        << R"({"adjustment": {"type": "brightness/contrast", "brightness": -50, "contrast": -40, "meanValue": 100}})"
        << QStringList{"-gamma", "0.707107", "+sigmoidal-contrast", "4,39.2157%"};
    QTest::newRow("brightness/contrast, automatic: not drawn")
        << R"({"adjustment": {"type": "brightness/contrast", "brightness": 10, "contrast": 0, "auto": true}})"
        << QStringList{};
    // In linear RGB: times 2^1 for exposure 1, plus the 2 percent offset, then to the power 1 /
    // 1.25 = 0.8, and back to sRGB.
    QTest::newRow("exposure")
        << R"({"adjustment": {"type": "exposure", "exposure": 1, "offset": 0.02, "gamma": 1.25}})"
        << QStringList{"-colorspace", "RGB",         "-evaluate", "multiply",  "2",
                       "-evaluate",   "add",         "2%",        "-evaluate", "pow",
                       "0.8",         "-colorspace", "sRGB"};
    // The clone multiplied by the filter colour, blended at 40 for density 0.4.
    QTest::newRow("photo filter")
        << R"({"adjustment": {"type": "photo filter", "color": {"r": 236, "g": 138, "b": 0}, "density": 0.4}})"
        << over({"(", "+clone", "-fill", "rgb(236,138,0)", "-colorize", "100", ")", "-compose",
                 "multiply", "-composite"},
                {"-compose", "blend", "-define", "compose:args=40", "-composite"});
    QTest::newRow("photo filter, Lab colour: not drawn")
        << R"({"adjustment": {"type": "photo filter", "color": {"l": 50, "a": 20, "b": 10}, "density": 0.4}})"
        << QStringList{};
    // Luma mapped through a 256-entry lookup running from the first stop's colour to the last
    // one's.
    QTest::newRow("gradient map") << R"({"adjustment": {"type": "gradient map", "colorStops": [
               {"location": 0, "midpoint": 0.5, "color": {"r": 20, "g": 0, "b": 100}},
               {"location": 1, "midpoint": 0.5, "color": {"r": 255, "g": 200, "b": 0}}],
               "opacityStops": [{"location": 0, "midpoint": 0.5, "opacity": 1},
                                {"location": 1, "midpoint": 0.5, "opacity": 1}]}})"
                                  << QStringList{
                                         "-grayscale", "Rec601Luma",
                                         "(",          "-size",
                                         "1x256",      "gradient:rgb(20,0,100)-rgb(255,200,0)",
                                         ")",          "-clut"};
    QTest::newRow("gradient map, noise: not drawn")
        << R"({"adjustment": {"type": "gradient map", "gradientType": "noise"}})" << QStringList{};
    // GIMP's colour balance on the background: range 1 is the midtones, FALSE leaves luminosity
    // free, and the three shifts follow.
    QTest::newRow("colour balance, midtones")
        << R"({"adjustment": {"type": "color balance", "midtones": {"cyanRed": 40, "magentaGreen": -20, "yellowBlue": 10}}})"
        << QStringList{"gimp:(gimp-drawable-color-balance d 1 FALSE 40 -20 10)"};
    // Range 0, the shadows, with luminosity preserved.
    QTest::newRow("colour balance, shadows, luminosity kept")
        << R"({"adjustment": {"type": "color balance", "shadows": {"cyanRed": -30, "magentaGreen": 0, "yellowBlue": 50},
               "preserveLuminosity": true}})"
        << QStringList{"gimp:(gimp-drawable-color-balance d 0 TRUE -30 0 50)"};
    // Clipped to the square, the inversion reaches only the square's 8 × 8 region at (4, 4), and
    // the file holds a third layer.
    QTest::newRow("invert clipped to a layer")
        << R"({"adjustment": {"type": "invert"}, "clipTo": "square"})"
        << QStringList{"-fill",   "rgb(200,60,30)", "-draw",   "rectangle 4,4 11,11",
                       "-region", "8x8+4+4",        "-negate", "+region"};
    QTest::newRow("black & white, tinted: not drawn")
        << R"({"adjustment": {"type": "black & white", "reds": 40, "yellows": 60, "greens": 40,
               "cyans": 60, "blues": 20, "magentas": 80, "useTint": true, "tintColor": {"r": 200, "g": 150, "b": 100}}})"
        << QStringList{};
}

// An adjustment layer drawn by our compositor shows what ImageMagick's operation with the same
// settings makes of the background, within two levels; one we do not draw leaves the picture
// as it was and is named in differences().
void TestInterop::adjustmentsMatchImageMagick()
{
    QFETCH(QString, layer);
    QFETCH(QStringList, reference);
    if (!agPsdReady())
        QSKIP("Node is not installed");
    if (!installed(Convert))
        QSKIP("ImageMagick is not installed");
    const QString psd = m_sandbox.path(QStringLiteral("adjusted.psd"));
    QByteArray err;
    // makeadjust.js builds a PSD around the row's layer fields; the expected messages show that
    // the layer is named Adjusted.
    QVERIFY2(testkit::run(QStringLiteral("node"),
                          {QStringLiteral(LQ_NODE_DIR "/makeadjust.js"), psd, layer}, nullptr,
                          120000, &err)
                 == 0,
             err.constData());
    const LayeredImage image = readPsd(psd);
    // Background and adjustment layer, plus the square when the adjustment is clipped to it.
    QCOMPARE(image.layers.size(), size_t(layer.contains("clipTo") ? 3 : 2));
    const Layer &background = image.layers[0];
    // Wraps the background's bytes, three or four channels, without copying; the conversion that
    // follows gives expected a buffer of its own.
    QImage expected(background.data, background.width, background.height,
                    background.width * background.channels,
                    background.channels == 4 ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
    expected = expected.convertToFormat(QImage::Format_RGBA8888);
    // For rows that are not drawn and have effects, differences() must name the effects exactly,
    // and the square drawn without them becomes the reference.
    if (reference.isEmpty() && layer.contains("effects")) {
        // Effects not drawn: named, and the layer shown without them.
        QCOMPARE(
            differences(image),
            QStringList{"The layer effects of \u201cAdjusted\u201d (shadows, strokes, glows) are "
                        "shown without their effect; they are kept in the file."});
        reference = QStringList{"-fill", "rgb(200,60,30)", "-draw", "rectangle 4,4 11,11"};
    } else if (reference.isEmpty()) {
        // An adjustment that is not drawn must be named, and expected stays the background as
        // read.
        QVERIFY2(differences(image).join('\n').contains(
                     QStringLiteral("adjustment layer \u201cAdjusted\u201d")),
                 qPrintable(differences(image).join('\n')));
    } else {
        // A drawn row must draw with nothing reported.
        QCOMPARE(differences(image), QStringList());
    }
    if (!reference.isEmpty()) {
        const QString before = m_sandbox.path(QStringLiteral("background.png"));
        const QString after = m_sandbox.path(QStringLiteral("reference.png"));
        QVERIFY(expected.save(before));
        // A reference starting with gimp: is a Script-Fu call on drawable d; the text after the
        // five-character prefix is spliced into the form.
        if (reference.value(0).startsWith(QLatin1String("gimp:"))) {
            // A GIMP operation on the background's drawable d.
            if (!installed(Gimp))
                QSKIP("GIMP is not installed");
            // Loads the background PNG, applies the call to its active drawable, saves a PNG to
            // after and reports saved last.
            const QString form
                = QStringLiteral("(let* ((img (car (gimp-file-load RUN-NONINTERACTIVE %1 %1)))"
                                 "       (d (car (gimp-image-get-active-drawable img))))"
                                 "  %3"
                                 "  (file-png-save RUN-NONINTERACTIVE img d %2 %2 0 9 0 0 0 0 0)"
                                 "  (report \"saved\"))")
                      .arg(schemeString(before), schemeString(after), reference[0].mid(5));
            QCOMPARE(gimp(form), QStringList{"saved"});
        } else {
            // The background, then the row's ImageMagick operations, with alpha dropped, written
            // to after.
            QVERIFY2(
                testkit::run(Convert,
                             QStringList{before} + reference + QStringList{"-alpha", "off", after},
                             nullptr, 120000, &err)
                    == 0,
                err.constData());
        }
        expected = QImage(after).convertToFormat(QImage::Format_RGBA8888);
    }
    const QImage shown = composite(image, Backdrop::Transparent);
    QCOMPARE(shown.size(), expected.size());
    // A save composites a band of rows at a time: row by row gives the same picture.
    for (int y = 0; y < shown.height(); ++y) {
        QByteArray row(shown.width() * 4, '\0');
        // Each row composited alone must match the whole picture's row byte for byte.
        compositeRows(image, y, 1, reinterpret_cast<uint8_t *>(row.data()), Backdrop::Transparent);
        QVERIFY2(std::memcmp(row.constData(), shown.constScanLine(y), size_t(row.size())) == 0,
                 qPrintable(QStringLiteral("row %1 alone").arg(y)));
    }
    // Each channel, alpha included, may differ by two levels.
    for (int y = 0; y < shown.height(); ++y)
        for (int x = 0; x < shown.width(); ++x) {
            const QRgb a = shown.pixel(x, y), b = expected.pixel(x, y);
            const int off
                = std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                            std::abs(qBlue(a) - qBlue(b)), std::abs(qAlpha(a) - qAlpha(b))});
            QVERIFY2(off <= 2,
                     qPrintable(QStringLiteral("at %1,%2: %3 where the reference has %4")
                                    .arg(x)
                                    .arg(y)
                                    .arg(a, 8, 16, QChar('0'))
                                    .arg(b, 8, 16, QChar('0'))));
        }
}

using Colours = QList<QList<int>>;

void TestInterop::adjustmentsMatchFormulas_data()
{
    // Neither ImageMagick nor GIMP has these operations with these settings, so the expected
    // colours are worked out by hand from the formulas canvas/README.md gives.
    QTest::addColumn<QString>("layer");
    QTest::addColumn<Colours>("colours");  // the background's first pixels
    QTest::addColumn<Colours>("expected"); // what is shown there
    // Grey: the smallest component, plus the step to the middle one times the secondary's
    // weight, plus the step to the largest times the primary's: red 0.4 x 255 = 102, yellow
    // 0.6 x 255 = 153, (200, 100, 50): 50 + 50 x 0.6 + 100 x 0.4 = 120.
    const Colours six{{255, 0, 0}, {255, 255, 0}, {0, 255, 0},    {0, 255, 255},
                      {0, 0, 255}, {255, 0, 255}, {200, 100, 50}, {128, 128, 128}};
    // Each level as an RGB triple of equal values.
    auto grey = [](const QList<int> &levels) {
        Colours out;
        for (int v : levels)
            out << QList<int>{v, v, v};
        return out;
    };
    // Blue has weight 20 and gives 51, magenta 80 gives 204, and grey has no step between
    // components, so it stays 128.
    QTest::newRow("black & white")
        << R"({"adjustment": {"type": "black & white", "reds": 40, "yellows": 60, "greens": 40,
               "cyans": 60, "blues": 20, "magentas": 80}})"
        << six << grey({102, 153, 102, 153, 51, 204, 120, 128});
    // Weights past 100% and below 0 clip: orange (255, 128, 0) gives 128 x 1.5 - 127 x 0.5.
    QTest::newRow("black & white, weights out of range")
        << R"({"adjustment": {"type": "black & white", "reds": -50, "yellows": 150, "greens": 40,
               "cyans": 60, "blues": 20, "magentas": 80}})"
        << Colours{{255, 0, 0}, {255, 255, 0}, {255, 128, 0}} << grey({0, 255, 129});
    // The reds range (315..345 in full, fading out to 45 degrees) desaturated: red turns grey,
    // orange and pink at 30 degrees past its full part keep half of their saturation (HSL
    // (30, 0.5, 0.5)), green and blue stay as they are.
    QTest::newRow("hue/saturation, the reds desaturated")
        << R"({"adjustment": {"type": "hue/saturation",
               "reds": {"a": 315, "b": 345, "c": 15, "d": 45, "saturation": -100}}})"
        << Colours{{255, 0, 0}, {0, 0, 255}, {255, 128, 0}, {255, 0, 128}, {0, 255, 0}}
        << Colours{{128, 128, 128}, {0, 0, 255}, {192, 128, 63}, {192, 63, 128}, {0, 255, 0}};
    // Colourised to hue 120 at saturation 50: HSL (120, 0.5, luma); grey 128 gives
    // (64, 192, 64), red (luma 0.299) gives (38, 114, 38).
    QTest::newRow("hue/saturation, colourised")
        << R"({"adjustment": {"type": "hue/saturation", "master": {"a": 256, "b": 120, "c": 50, "d": 0}}})"
        << Colours{{128, 128, 128}, {255, 0, 0}, {255, 255, 255}, {0, 0, 0}}
        << Colours{{64, 192, 64}, {38, 114, 38}, {255, 255, 255}, {0, 0, 0}};
    // Black to white gradient fills at angle 0 across the top row (pixel centres at y 0.5,
    // 7.5 above the centre; x from -7.5 to 7.5 beside it): reflected, |x| / 8; angle,
    // counterclockwise from the right, a whole turn to white: atan2(7.5, x) / 360; diamond at
    // 200%, (|x| + |y|) / 16.
    auto fill = [](const char *style, const char *extra) {
        return QStringLiteral(R"({"vectorFill": {"type": "solid", "style": "%1", "angle": 0, %2
               "colorStops": [{"location": 0, "midpoint": 0.5, "color": {"r": 0, "g": 0, "b": 0}},
                              {"location": 1, "midpoint": 0.5, "color": {"r": 255, "g": 255, "b": 255}}],
               "opacityStops": []}})")
            .arg(QLatin1String(style), QLatin1String(extra));
    };
    // Pixel 0 sits at x -7.5, giving 7.5 / 8 × 255 ≈ 239; at -0.5 the value is 16.
    QTest::newRow("gradient fill, reflected")
        << fill("reflected", "") << Colours{}
        << grey({239, 207, 175, 143, 112, 80, 48, 16, 16, 48, 80, 112, 143, 175, 207, 239});
    // At x -7.5 the angle is 135 degrees, so 135 / 360 × 255 ≈ 96; at 7.5, 45 degrees gives 32.
    QTest::newRow("gradient fill, angle")
        << fill("angle", "") << Colours{}
        << grey({96, 93, 89, 86, 81, 77, 72, 66, 61, 56, 51, 46, 42, 38, 35, 32});
    // x -7.5 with y 7.5 gives 15 / 16 × 255 ≈ 239; x -0.5 gives 8 / 16, which is 128.
    QTest::newRow("gradient fill, diamond")
        << fill("diamond", R"("scale": 2,)") << Colours{}
        << grey({239, 223, 207, 191, 175, 159, 143, 128, 128, 143, 159, 175, 191, 207, 223, 239});
    // Selective colour, relative: all the cyan taken out of the reds. (200, 60, 30) is red by
    // (200 - 60) / 255 = 0.549, its cyan ink 1 - 200/255 goes, so its red rises by 0.549 of
    // the 55 levels missing: 230. Pure red has no cyan to take; grey is no red.
    QTest::newRow("selective colour, relative")
        << R"({"adjustment": {"type": "selective color", "mode": "relative",
               "reds": {"c": -100, "m": 0, "y": 0, "k": 0}}})"
        << Colours{{200, 60, 30}, {255, 0, 0}, {128, 128, 128}}
        << Colours{{230, 60, 30}, {255, 0, 0}, {128, 128, 128}};
    // Absolute: half black added to the blacks. Grey 40 is black by (0.5 - 40/255) x 2 =
    // 0.686; half its missing ink added takes it to 20, 0.686 of the way: 26. Red, light grey
    // and white have nothing black.
    QTest::newRow("selective colour, absolute")
        << R"({"adjustment": {"type": "selective color", "mode": "absolute",
               "blacks": {"c": 0, "m": 0, "y": 0, "k": 50}}})"
        << Colours{{40, 40, 40}, {255, 0, 0}, {230, 230, 230}}
        << Colours{{26, 26, 26}, {255, 0, 0}, {230, 230, 230}};
    // Vibrance v scales HSL saturation s by 1 + v(1 - s): (191, 64, 64), s 0.5 and lightness
    // 0.5, goes to s 0.75, (223, 32, 32); pure red and grey stay.
    const Colours muted{{191, 64, 64}, {255, 0, 0}, {128, 128, 128}, {100, 150, 120}};
    QTest::newRow("vibrance") << R"({"adjustment": {"type": "vibrance", "vibrance": 100}})" << muted
                              << Colours{
                                     {223, 32, 32}, {255, 0, 0}, {128, 128, 128}, {80, 170, 116}};
    // Then the saturation setting scales it by 1 + s: pure red to 0.7, (217, 38, 38).
    QTest::newRow("vibrance, less saturation")
        << R"({"adjustment": {"type": "vibrance", "vibrance": 50, "saturation": -30}})" << muted
        << Colours{{183, 72, 72}, {217, 38, 38}, {128, 128, 128}, {101, 150, 120}};
}

void TestInterop::adjustmentsMatchFormulas()
{
    QFETCH(QString, layer);
    QFETCH(Colours, colours);
    QFETCH(Colours, expected);
    if (!agPsdReady())
        QSKIP("Node is not installed");
    // The row's JSON gains a colours array holding the background colours before it goes to
    // makeadjust.js.
    QJsonObject fields = QJsonDocument::fromJson(layer.toUtf8()).object();
    QJsonArray list;
    for (const QList<int> &c : colours)
        list.append(QJsonArray{c[0], c[1], c[2]});
    fields.insert("colours", list);
    const QString psd = m_sandbox.path(QStringLiteral("formula.psd"));
    QByteArray err;
    QVERIFY2(testkit::run(QStringLiteral("node"),
                          {QStringLiteral(LQ_NODE_DIR "/makeadjust.js"), psd,
                           QString::fromUtf8(QJsonDocument(fields).toJson())},
                          nullptr, 120000, &err)
                 == 0,
             err.constData());
    const LayeredImage image = readPsd(psd);
    // Every formula row must be drawn.
    QCOMPARE(differences(image), QStringList());
    const QImage shown = composite(image, Backdrop::Transparent);
    // Entry i is the pixel at (i mod 16, i div 16), reading the canvas rows left to right, so
    // entry 17 would be (1, 1).
    for (qsizetype i = 0; i < expected.size(); ++i) {
        const QRgb p = shown.pixel(int(i % 16), int(i / 16));
        const QList<int> got{qRed(p), qGreen(p), qBlue(p)};
        // Colour only, within two levels either way.
        for (int c = 0; c < 3; ++c)
            QVERIFY2(std::abs(got[c] - expected[i][c]) <= 2,
                     qPrintable(QStringLiteral("colour %1: %2,%3,%4")
                                    .arg(i)
                                    .arg(got[0])
                                    .arg(got[1])
                                    .arg(got[2])));
    }
}

namespace {

// Big-endian, most significant byte first: 8 becomes 00 00 00 08.
QByteArray be32(uint32_t v)
{
    const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    return QByteArray(b, 4);
}

// A length in UTF-16 units, then each unit as two big-endian bytes: a four-letter name takes 4 + 8
// bytes, and an empty string just the four-byte zero length.
QByteArray unicode(const QString &text)
{
    QByteArray out = be32(uint32_t(text.size()));
    for (QChar c : text)
        out += char(c.unicode() >> 8), out += char(c.unicode() & 0xff);
    return out;
}

// A descriptor item's key: four characters after a zero length.
QByteArray key(const char *k)
{
    return be32(0) + QByteArray(k);
}

// Key, the type doub, then the double's IEEE bits with the high word first, so the value reads
// back big-endian.
QByteArray doubleItem(const char *k, double v)
{
    quint64 bits;
    std::memcpy(&bits, &v, 8);
    return key(k) + "doub" + be32(uint32_t(bits >> 32)) + be32(uint32_t(bits));
}

} // namespace

// A pattern fill tiled from the document's pattern block, as ImageMagick tiles the same
// pattern moved by the same phase (rolled on whole tiles, then cut to the canvas). ag-psd writes no
// patterns, so the file is ours: the fill's settings and the pattern block (one channel raw, two in
// PackBits) are built here byte by byte, and the document goes through our writer and reader first.
void TestInterop::patternFillMatchesImageMagick()
{
    if (!installed(Convert))
        QSKIP("ImageMagick is not installed");
    // A 5 × 3 RGB tile; its three channels are also collected into separate planes.
    const int w = 5, h = 3;
    QImage tile(w, h, QImage::Format_RGB888);
    QByteArray planes[3];
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Values differ across the tile: at (4, 2) they are 170, 160 and (296 + 90) mod 256 =
            // 130.
            const int rgb[3] = {40 * x + 10, 70 * y + 20, (x * y * 37 + 90) % 256};
            tile.setPixel(x, y, qRgb(rgb[0], rgb[1], rgb[2]));
            // Each plane is row-major, five bytes per row.
            for (int c = 0; c < 3; ++c)
                planes[c] += char(rgb[c]);
        }
    // The pattern: version 1, RGB, height and width, its name, its identifier, then its image
    // as a list of channels over the rectangle (0, 0, h, w).
    QByteArray channels;
    for (int c = 0; c < 3; ++c) {
        QByteArray data;
        // Channel 0 stays raw and the others use PackBits, so the reader meets both within one
        // pattern.
        if (c == 0) {
            data = planes[c];
        } else {
            // PackBits: each row one literal run of w bytes, after the rows' byte counts.
            for (int y = 0; y < h; ++y)
                data += QByteArray("\0\x06", 2);
            for (int y = 0; y < h; ++y)
                data += char(w - 1) + planes[c].mid(y * w, w);
        }
        // Each channel holds the rectangle 0, 0, h, w, depth 8 in two bytes and a compression
        // byte, 0 for raw or 1 for PackBits, before its data.
        const QByteArray body = be32(8) + be32(0) + be32(0) + be32(h) + be32(w)
            + QByteArray("\0\x08", 2) + char(c == 0 ? 0 : 1) + data;
        // Prefixed by its byte length.
        channels += be32(1) + be32(uint32_t(body.size())) + body;
    }
    const QByteArray image = be32(0) + be32(0) + be32(h) + be32(w) + be32(3) + channels;
    // Version 1 and mode 3 for RGB, then height 3 and width 5 as 16-bit values, the name dots, the
    // identifier p-01 after its one-byte length, and the image after its size.
    QByteArray pattern = be32(1) + be32(3) + QByteArray("\0\x03\0\x05", 4)
        + unicode(QStringLiteral("dots")) + char(4) + "p-01" + be32(3)
        + be32(uint32_t(image.size())) + image;
    // The whole pattern is prefixed by its length.
    pattern = be32(uint32_t(pattern.size())) + pattern;
    // Zero-padded to a multiple of four: 203 bytes gain 1 and 204 gain none.
    pattern += QByteArray((4 - pattern.size() % 4) % 4, '\0');
    // The fill's settings: descriptor version 16, no name, class "null"; the pattern by name
    // and identifier, and the phase.
    const QByteArray settings = be32(16) + unicode({}) + key("null") + be32(2) + key("Ptrn")
        + "Objc" + unicode({}) + key("Ptrn") + be32(2) + key("Nm  ") + "TEXT"
        + unicode(QStringLiteral("dots")) + key("Idnt") + "TEXT" + unicode(QStringLiteral("p-01"))
        + QByteArray("\0\0\0\x05phase", 9) + "Objc" + unicode({}) + key("Pnt ") + be32(2)
        + doubleItem("Hrzn", 2) + doubleItem("Vrtc", 1);

    LayeredImage document;
    // A 16 × 16 canvas holding the background and a fill layer that covers it.
    document.width = document.height = 16;
    document.layers.push_back(
        testkit::patternLayer(QStringLiteral("Background"), 0, 0, 16, 16, 3, 1));
    const std::vector<uint8_t> grey(16 * 16 * 3, 128); // what an editor stored for the fill
    Layer fill = makeLayer(QStringLiteral("Pattern"), 0, 0, 16, 16, 3, grey.data());
    // The expected picture shows the tile, not this grey, so the fill must be drawn from its
    // settings.
    fill.kind = LayerKind::Fill;
    auto carried = std::make_shared<Carried>();
    // The settings travel with the layer as a PtFl block, and the pattern with the document as a
    // Patt block; both are the byte strings built above.
    carried->blocks.push_back({"8BIM", "PtFl", settings});
    fill.carried = carried;
    // 191 of 255 is about 75 percent, the blend ImageMagick applies below.
    fill.opacity = 191;
    document.layers.push_back(fill);
    document.globalBlocks.push_back({"8BIM", "Patt", pattern});
    const QString psd = m_sandbox.path(QStringLiteral("pattern.psd"));
    // The document passes through our writer and reader before it is drawn, so both must keep the
    // blocks.
    writePsd(document, psd);
    const LayeredImage read = readPsd(psd);
    // The fill must be drawn, with nothing reported.
    QCOMPARE(differences(read), QStringList());

    const Layer &background = read.layers[0];
    // The background as read back, three channels, wrapped without copying and saved as PNG for
    // ImageMagick.
    const QImage under(background.data, background.width, background.height,
                       background.width * background.channels, QImage::Format_RGB888);
    const QString before = m_sandbox.path(QStringLiteral("under.png"));
    const QString tilePng = m_sandbox.path(QStringLiteral("tile.png"));
    const QString after = m_sandbox.path(QStringLiteral("patterned.png"));
    QVERIFY(under.save(before) && tile.save(tilePng));
    QByteArray err;
    // Tiles the 5 × 3 PNG over 20 × 18, which is whole tiles (4 across, 6 down), so rolling by the
    // phase (+2+1) wraps without a seam. It then cuts 16 × 16 from the origin, blends that at 75
    // over the background and drops alpha.
    QVERIFY2(testkit::run(Convert,
                          {before, "(", "-size", "20x18", "tile:" + tilePng, "-roll", "+2+1",
                           "-crop", "16x16+0+0", "+repage", ")", "-compose", "blend", "-define",
                           "compose:args=75", "-composite", "-alpha", "off", after},
                          nullptr, 120000, &err)
                 == 0,
             err.constData());
    const QImage expected = QImage(after).convertToFormat(QImage::Format_RGBA8888);
    const QImage shown = composite(read, Backdrop::Transparent);
    // Colour within two levels; alpha is not compared.
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            const QRgb a = shown.pixel(x, y), b = expected.pixel(x, y);
            QVERIFY2(std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                               std::abs(qBlue(a) - qBlue(b))})
                         <= 2,
                     qPrintable(QStringLiteral("at %1,%2: %3 where the reference has %4")
                                    .arg(x)
                                    .arg(y)
                                    .arg(a, 8, 16, QChar('0'))
                                    .arg(b, 8, 16, QChar('0'))));
        }
}

QTEST_GUILESS_MAIN(TestInterop)
#include "tst_interop.moc"
