// Layered files in the real Canvas host: PSD, PSB and OpenRaster documents open with their
// layers, take a run's pasted layers on top, save as layered files that GIMP and the host
// read back, say what they could not keep, never lose it silently, are replaced only by a
// complete new file, and are refused as PSD when a classic document cannot hold them. Files
// come from GIMP, ImageMagick and our own formats library.

#include "hostfixture.h"

#include "canvas/formats/layered.h"
#include "formats/testkit.h"
#include "insert/registry.h"
#include "tests/support/sandbox.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QTest>

#include <unistd.h>

using namespace lq::automation;
using namespace hostfixture;

namespace {

// Both magick and the ImageMagick checks in the tests use this path, so a test that needs it skips
// when testkit::installed reports it missing.
const QString Convert = QStringLiteral("/usr/bin/convert-im6.q16"); // the binary, not a wrapper

// A picture whose pixels all differ, with a transparent first column.
QImage pattern(int width, int height, int seed)
{
    // ARGB32 keeps the alpha channel, so the transparent first column survives saving to PNG; for
    // seed 1 at x 2, y 3 the pixel is red 58, green 109, blue 7, alpha 255.
    QImage image(width, height, QImage::Format_ARGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y,
                           qRgba((x * 9 + seed * 40) & 255, (y * 13 + seed * 70) & 255,
                                 (x * y + seed) & 255, x == 0 ? 0 : 255));
    return image;
}

// What a run pastes of a picture: flattened over white.
QImage overWhite(const QImage &picture)
{
    // ARGB32 is filled opaque white first, so any pixel the picture leaves transparent (its first
    // column) ends up white rather than transparent.
    QImage flat(picture.size(), QImage::Format_ARGB32);
    flat.fill(Qt::white);
    // The temporary QPainter draws with its default source-over mode and is destroyed at the end
    // of the statement, so the painting is finished before flat is returned.
    QPainter(&flat).drawImage(0, 0, picture);
    return flat;
}

// An unreadable or missing file gives an empty array, so callers that need real bytes check
// isEmpty, and a comparison against a vanished file fails instead of throwing.
QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// "left top width height opacity visible name" of every layer, bottom first.
QStringList describeLayers(const CanvasObject &doc)
{
    // Each field is a separate bus call on the layer's object path, so one line costs seven round
    // trips; opacity comes back on a 0 to 255 scale, which is why GIMP's 50 percent layer reads as
    // 128.
    QStringList lines;
    for (const QString &p : layerPaths(doc)) {
        auto get = [&](const char *member) {
            return call(doc, p, QString::fromLatin1(member)).value(0);
        };
        lines << QStringLiteral("%1 %2 %3 %4 %5 %6 %7")
                     .arg(get("Left").toInt())
                     .arg(get("Top").toInt())
                     .arg(get("Width").toInt())
                     .arg(get("Height").toInt())
                     .arg(get("Opacity").toInt())
                     .arg(get("Visible").toBool() ? 1 : 0)
                     .arg(get("Name").toString());
    }
    return lines;
}

// Empty when every pixel of the host's layer matches the picture (colour only where opaque).
QString layerDiffers(const CanvasObject &doc, const QString &layerPath, const QImage &picture)
{
    // Sizes are compared first so the pixel loop below never asks the picture for a pixel outside
    // its bounds.
    const QSize size(call(doc, layerPath, QStringLiteral("Width")).value(0).toInt(),
                     call(doc, layerPath, QStringLiteral("Height")).value(0).toInt());
    if (size != picture.size())
        return QStringLiteral("size %1x%2").arg(size.width()).arg(size.height());
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x) {
            // One bus call per pixel, so this is only used on the small test pictures; a reply
            // that is not four integers counts as a mismatch.
            const QList<int> v = qdbus_cast<QList<int>>(
                call(doc, layerPath, QStringLiteral("Pixel"), {x, y}).value(0));
            const QRgb want = picture.pixel(x, y);
            // Alpha must match exactly everywhere, but colour is only compared where alpha is
            // non-zero, because a fully transparent pixel's colour need not be kept; the first
            // mismatch is reported and the scan stops.
            if (v.size() != 4 || v[3] != qAlpha(want)
                || (v[3] && (v[0] != qRed(want) || v[1] != qGreen(want) || v[2] != qBlue(want))))
                return QStringLiteral("pixel %1,%2").arg(x).arg(y);
        }
    return {};
}

// The answer to a raw bus call, for the D-Bus error names the object model does not keep.
QDBusMessage busCall(const QString &path, const QString &member, const QVariantList &args = {})
{
    // The interface is left empty, so the service resolves the member by name; the reply is
    // returned as is, error replies included, so tests can read errorName and errorMessage instead
    // of catching an exception.
    QDBusMessage message = QDBusMessage::createMethodCall(QStringLiteral("org.layerquill.Canvas"),
                                                          path, QString(), member);
    message.setArguments(args);
    // Blocks for up to 60 seconds, long enough for a save of a large document.
    return QDBusConnection::sessionBus().call(message, QDBus::Block, 60000);
}

QColor rgbaAt(const QImage &image, int x, int y)
{
    // image.pixel returns unpremultiplied ARGB for ARGB32 images, so the colour compares directly
    // with the host's reported channels.
    return QColor::fromRgba(image.pixel(x, y));
}

bool near(const QColor &a, const QColor &b, int tolerance = 1)
{
    // Every channel, alpha included, must lie within the tolerance; with the default of 1 a colour
    // of 10,120,240 also accepts 11,119,240 but not 12,120,240.
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance
        && std::abs(a.blue() - b.blue()) <= tolerance
        && std::abs(a.alpha() - b.alpha()) <= tolerance;
}

// A document our own writer stores, using what only layered files have: a multiply layer,
// a layer clipped to it that reaches beyond it, a hidden layer, partial opacity.
lq::formats::LayeredImage blendedDocument()
{
    using lq::formats::makeLayer;
    // A 40 by 30 canvas with four layers bottom first: an opaque white background, a grey multiply
    // layer over the left half, a red band clipped to it and a hidden red square.
    lq::formats::LayeredImage image;
    image.width = 40;
    image.height = 30;
    std::vector<uint8_t> white(40 * 30 * 3, 255);
    image.layers.push_back(makeLayer(QStringLiteral("Background"), 0, 0, 40, 30, 3, white.data()));
    // Four channels a pixel for a 20 by 30 layer: 2400 bytes.
    std::vector<uint8_t> grey(20 * 30 * 4);
    for (size_t i = 0; i < grey.size(); i += 4)
        grey[i] = grey[i + 1] = grey[i + 2] = 128, grey[i + 3] = 255;
    auto shade = makeLayer(QStringLiteral("shade"), 0, 0, 20, 30, 4, grey.data());
    // Blend modes are four-character keys, the space included, as PSD stores them; opacity is on a
    // 0 to 255 scale.
    shade.blendMode = "mul ";
    shade.opacity = 200;
    image.layers.push_back(shade);
    std::vector<uint8_t> red(40 * 10 * 4);
    for (size_t i = 0; i < red.size(); i += 4)
        red[i] = 220, red[i + 1] = 20, red[i + 2] = 20, red[i + 3] = 255;
    // The band spans rows 10 to 19 across the whole width but, clipped to the shade below it, can
    // only show over columns 0 to 19.
    auto clipped = makeLayer(QStringLiteral("clipped"), 0, 10, 40, 10, 4, red.data());
    clipped.clipping = true;
    image.layers.push_back(clipped);
    // The hidden layer reuses the red buffer; its 10 by 10 by 4 bytes are the first 400 of the
    // 1600 it holds.
    auto ghost = makeLayer(QStringLiteral("ghost"), 5, 5, 10, 10, 4, red.data());
    ghost.visible = false;
    image.layers.push_back(ghost);
    return image;
}

} // namespace

// Each test gets a freshly started host and a new sandbox; the pictures and the GIMP file are made
// once for the whole run.
class TestLayeredDocs : public QObject
{
    Q_OBJECT

private:
    // Created in init and released in cleanup before the host is stopped.
    std::shared_ptr<Application> m_app;
    // Per test: saves, ImageMagick output and written files go here, so entry counts in it show
    // any leftover temporary.
    std::unique_ptr<Sandbox> m_sandbox;
    std::unique_ptr<Sandbox> m_files; // made once: GIMP takes seconds to start
    // Stays empty when GIMP is missing, and the tests that need it skip on that.
    QString m_gimpPsd;
    // The three source pictures, 60 by 40, 20 by 12 and 16 by 10, kept in memory to compare the
    // host's layers against.
    QImage m_a, m_b, m_c;

    std::shared_ptr<Layer> insert(const std::shared_ptr<Document> &target, const QString &picture)
    {
        return insertPicture(*m_app, target, picture);
    }

    // Reads the Count property of the documents collection over the bus, independent of the object
    // model's own bookkeeping.
    int documentCount()
    {
        return call(canvas(m_app), QStringLiteral("/org/layerquill/Canvas/Documents"),
                    QStringLiteral("Count"))
            .value(0)
            .toInt();
    }

    // Arguments is taken by value so the PNG names can be rewritten to full paths in m_files; the
    // output path is appended last, as convert expects. A failing run only warns, so callers check
    // the result themselves.
    QString magick(const QString &name, QStringList arguments)
    {
        for (QString &argument : arguments)
            if (argument.endsWith(QLatin1String(".png")))
                argument = m_files->path(argument);
        const QString out = m_sandbox->path(name);
        QByteArray errors;
        if (testkit::run(Convert, arguments << out, nullptr, 60000, &errors) != 0)
            qWarning("ImageMagick: %s", errors.constData());
        return out;
    }

private Q_SLOTS:
    // Without a session bus the host cannot be reached at all, so the whole case fails up front
    // with a hint.
    void initTestCase()
    {
        QVERIFY2(QDBusConnection::sessionBus().isConnected(),
                 "run the tests inside dbus-run-session");
        qunsetenv("LAYERQUILL_HOST");
        bindFromEnvironment();
        m_files = std::make_unique<Sandbox>();
        m_a = pattern(60, 40, 1);
        m_b = pattern(20, 12, 2);
        m_c = pattern(16, 10, 3);
        const QString pa = m_files->path(QStringLiteral("a.png")),
                      pb = m_files->path(QStringLiteral("b.png")),
                      pc = m_files->path(QStringLiteral("c.png"));
        QVERIFY(m_a.save(pa) && m_b.save(pb) && m_c.save(pc));
        // Returning early leaves m_gimpPsd empty, which turns the GIMP tests into skips instead of
        // failures.
        if (!testkit::installed(testkit::Gimp))
            return;
        m_gimpPsd = m_files->path(QStringLiteral("gimp.psd"));
        // The script builds a 60 by 40 image, loads the three pictures as layers, names them (one
        // with a non-ASCII letter), moves b to 25,-4 at 50 percent opacity and c to -6,33, both
        // partly off canvas, and saves a PSD.
        const QString form
            = QStringLiteral("(let* ((img (car (gimp-image-new 60 40 RGB)))"
                             "       (a (car (gimp-file-load-layer RUN-NONINTERACTIVE img %1)))"
                             "       (b (car (gimp-file-load-layer RUN-NONINTERACTIVE img %2)))"
                             "       (c (car (gimp-file-load-layer RUN-NONINTERACTIVE img %3))))"
                             "  (gimp-image-insert-layer img a 0 -1) (gimp-image-insert-layer img "
                             "b 0 -1) (gimp-image-insert-layer img c 0 -1)"
                             "  (gimp-item-set-name a \"Grund\") (gimp-item-set-name b \"Wolke "
                             "\u00fc\") (gimp-item-set-name c \"top\")"
                             "  (gimp-layer-set-offsets b 25 -4) (gimp-layer-set-opacity b 50)"
                             "  (gimp-layer-set-offsets c -6 33)"
                             "  (file-psd-save RUN-NONINTERACTIVE img c %4 %4 1 0)"
                             "  (report \"saved\"))")
                  .arg(testkit::schemeString(pa), testkit::schemeString(pb),
                       testkit::schemeString(pc), testkit::schemeString(m_gimpPsd));
        // The script reports a single line only after the save returned, so anything else means
        // GIMP failed.
        QCOMPARE(testkit::gimp(form), QStringList{"saved"});
    }

    // Stopping any earlier host first means CreateObject launches a new one for every test.
    void init()
    {
        stopHost();
        m_sandbox = std::make_unique<Sandbox>();
        m_app = CreateObject(QStringLiteral("Photoshop.Application"));
    }

    // The application is released before the host stops and the sandbox goes last, so no open
    // handle outlives the files it points to.
    void cleanup()
    {
        m_app.reset();
        stopHost();
        m_sandbox.reset();
    }

    void cleanupTestCase()
    {
        stopHost();
        m_files.reset();
    }

    // Checks that offsets beyond the canvas, the halved opacity and the non-ASCII name come
    // through, that no losses are stated, and that a just-opened document counts as saved.
    void gimpPsdOpensWithItsLayers()
    {
        if (m_gimpPsd.isEmpty())
            QSKIP("GIMP is not installed");
        std::shared_ptr<Document> doc = m_app->Open(m_gimpPsd);
        const CanvasObject &d = canvas(doc);
        QCOMPARE(QSizeF(doc->Width(), doc->Height()), QSizeF(60, 40));
        QCOMPARE(describeLayers(d),
                 (QStringList{"0 0 60 40 255 1 Grund", "25 -4 20 12 128 1 Wolke \u00fc",
                              "-6 33 16 10 255 1 top"}));
        const QStringList layers = layerPaths(d);
        QVERIFY2(layerDiffers(d, layers[0], m_a).isEmpty(),
                 qPrintable(layerDiffers(d, layers[0], m_a)));
        QVERIFY2(layerDiffers(d, layers[1], m_b).isEmpty(),
                 qPrintable(layerDiffers(d, layers[1], m_b)));
        QVERIFY2(layerDiffers(d, layers[2], m_c).isEmpty(),
                 qPrintable(layerDiffers(d, layers[2], m_c)));
        QCOMPARE(d.call(QStringLiteral("Losses")).value(0).toStringList(), QStringList());
        QCOMPARE(text(d, QStringLiteral("Name")), QStringLiteral("gimp.psd"));
        QCOMPARE(d.call(QStringLiteral("Saved")).value(0).toBool(), true);
    }

    // The 70 by 20 picture is centred on the 60 by 40 canvas: left (60 - 70) / 2 = -5, top (40 -
    // 20) / 2 = 10, as the expected line says.
    void runAddsALayerOnTopAndGimpReadsTheSave()
    {
        if (m_gimpPsd.isEmpty())
            QSKIP("GIMP is not installed");
        const QByteArray original = contents(m_gimpPsd);
        std::shared_ptr<Document> target = m_app->Open(m_gimpPsd);
        const CanvasObject &t = canvas(target);
        const QStringList before = describeLayers(t);
        // Larger than the canvas: an existing file's canvas stays as it is.
        insert(
            target,
            writeSolid(*m_sandbox, QStringLiteral("insert me.png"), 70, 20, QColor(10, 120, 240)));
        QCOMPARE(QSizeF(target->Width(), target->Height()), QSizeF(60, 40));
        const QStringList after = describeLayers(t);
        QCOMPARE(after.mid(0, 3), before);
        QCOMPARE(after.value(3), QStringLiteral("-5 10 70 20 255 1 insert me"));
        // 30,20 lies inside the inserted layer, which is on top, so the composite shows its solid
        // colour there.
        QVERIFY(near(pixel(t, 30, 20), QColor(10, 120, 240)));

        const QString saved = m_sandbox->path(QStringLiteral("with insert.psd"));
        t.call(QStringLiteral("SaveAs"), {saved});
        QCOMPARE(t.call(QStringLiteral("Saved")).value(0).toBool(), true);
        QCOMPARE(contents(m_gimpPsd), original); // the file it came from is untouched

        const QStringList reports = testkit::gimp(testkit::gimpDescribe(saved));
        QCOMPARE(reports.value(0), QStringLiteral("image 60 40 4"));
        QCOMPARE(testkit::gimpLayers(reports),
                 (QStringList{"0 0 60 40 255 1 Grund", "25 -4 20 12 128 1 Wolke \u00fc",
                              "-6 33 16 10 255 1 top", "-5 10 70 20 255 1 insert me"}));
    }

    // A layered file inserted into a new document becomes one layer, named after the file without
    // its suffix, with three channels.
    void psdInsertsAsAFlattenedPicture()
    {
        if (m_gimpPsd.isEmpty())
            QSKIP("GIMP is not installed");
        std::shared_ptr<Document> target = m_app->Documents()->add();
        std::shared_ptr<Layer> layer = insert(target, m_gimpPsd);
        QCOMPARE(layerPaths(canvas(target)).size(), 2);
        QCOMPARE(call(canvas(target), canvas(layer).objectPath(), QStringLiteral("Name"))
                     .value(0)
                     .toString(),
                 QStringLiteral("gimp"));
        QCOMPARE(call(canvas(target), canvas(layer).objectPath(), QStringLiteral("Channels"))
                     .value(0)
                     .toInt(),
                 3);
        // The pasted pixels are the file's composite over white.
        const QImage expected
            = lq::formats::composite(lq::formats::readPsd(m_gimpPsd), lq::formats::Backdrop::White);
        // The 60 by 40 composite is centred on the new document, whose width the tests check as
        // 504: left (504 - 60) / 2 = 222, top (360 - 40) / 2 = 160.
        const int left = (504 - 60) / 2, top = (360 - 40) / 2;
        for (const QPoint p :
             {QPoint(0, 0), QPoint(30, 1), QPoint(27, 3), QPoint(1, 36), QPoint(59, 39)})
            QVERIFY2(near(pixel(canvas(target), left + p.x(), top + p.y()),
                          rgbaAt(expected, p.x(), p.y())),
                     qPrintable(QStringLiteral("at %1,%2").arg(p.x()).arg(p.y())));
    }

    // Saving the GIMP document as OpenRaster and reopening it must give the same layer lines and
    // b's pixels, with no losses.
    void oraSaveReopensInTheHost()
    {
        if (m_gimpPsd.isEmpty())
            QSKIP("GIMP is not installed");
        std::shared_ptr<Document> doc = m_app->Open(m_gimpPsd);
        const QString ora = m_sandbox->path(QStringLiteral("copy.ora"));
        canvas(doc).call(QStringLiteral("SaveAs"), {ora});
        std::shared_ptr<Document> again = m_app->Open(ora);
        QCOMPARE(describeLayers(canvas(again)), describeLayers(canvas(doc)));
        const QStringList layers = layerPaths(canvas(again));
        QVERIFY2(layerDiffers(canvas(again), layers[1], m_b).isEmpty(),
                 qPrintable(layerDiffers(canvas(again), layers[1], m_b)));
        QCOMPARE(canvas(again).call(QStringLiteral("Losses")).value(0).toStringList(),
                 QStringList());
    }

    // PSD keeps the clipping flag; OpenRaster cannot, so that row goes through the refusal and the
    // accepted loss.
    void blendModesAndClippingSurvive_data()
    {
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<bool>("keepsClipping");
        QTest::newRow("psd") << "psd" << true;
        QTest::newRow("ora") << "ora" << false;
    }
    // The source is always written as PSD by the formats library; only the save format changes
    // between rows.
    void blendModesAndClippingSurvive()
    {
        QFETCH(QString, suffix);
        QFETCH(bool, keepsClipping);
        const lq::formats::LayeredImage source = blendedDocument();
        const QString path = m_sandbox->path(QStringLiteral("blended.psd"));
        lq::formats::writePsd(source, path);
        std::shared_ptr<Document> doc = m_app->Open(path);
        const CanvasObject &d = canvas(doc);
        const QStringList layers = layerPaths(d);
        QCOMPARE(layers.size(), 4);
        QCOMPARE(call(d, layers[1], QStringLiteral("BlendMode")).value(0).toString(),
                 QStringLiteral("mul "));
        QCOMPARE(call(d, layers[2], QStringLiteral("Clipping")).value(0).toBool(), true);
        QCOMPARE(call(d, layers[3], QStringLiteral("Visible")).value(0).toBool(), false);

        // The host shows what the formats library composes: red only over the shade,
        // multiplied grey beside the clipped band, the hidden layer nowhere.
        const QImage expected = lq::formats::composite(source, lq::formats::Backdrop::Transparent);
        // 5,15 is the red band over the shade, 30,15 the band beyond the shade, 10,5 and 10,25 the
        // shade alone, 35,5 plain background.
        for (const QPoint p :
             {QPoint(5, 15), QPoint(30, 15), QPoint(10, 5), QPoint(10, 25), QPoint(35, 5)})
            QVERIFY2(near(pixel(d, p.x(), p.y()), rgbaAt(expected, p.x(), p.y())),
                     qPrintable(QStringLiteral("at %1,%2").arg(p.x()).arg(p.y())));
        QVERIFY(
            near(pixel(d, 30, 15), Qt::white)); // the clipped layer shows nothing outside its base

        const QString out = m_sandbox->path(QStringLiteral("out.") + suffix);
        if (keepsClipping) {
            d.call(QStringLiteral("SaveAs"), {out});
        } else {
            // OpenRaster has no clipping: a plain SaveAs refuses and says so; saving anyway
            // answers what was lost.
            const QDBusMessage refused = busCall(d.objectPath(), QStringLiteral("SaveAs"), {out});
            // The refusal comes as its own D-Bus error name, creates no file and leaves the
            // document counted as saved.
            QCOMPARE(refused.errorName(), QStringLiteral("org.layerquill.Canvas.Error.WouldLose"));
            QVERIFY2(refused.errorMessage().contains(QStringLiteral("clipping")),
                     qPrintable(refused.errorMessage()));
            QVERIFY(!QFile::exists(out));
            QCOMPARE(d.call(QStringLiteral("Saved")).value(0).toBool(), true);
            // SaveAsAcceptingLosses writes anyway and answers the list of what was lost, here a
            // single entry about the clipped layer.
            const QStringList lost
                = d.call(QStringLiteral("SaveAsAcceptingLosses"), {out}).value(0).toStringList();
            QCOMPARE(lost.size(), 1);
            QVERIFY2(lost[0].contains(QStringLiteral("clipped"))
                         || lost[0].contains(QStringLiteral("clipping")),
                     qPrintable(lost[0]));
        }
        // Read back with the reader of the saved format; blend mode, opacity and hidden state must
        // survive in both, clipping only in PSD.
        const lq::formats::LayeredImage back = suffix == QLatin1String("psd")
            ? lq::formats::readPsd(out)
            : lq::formats::readOra(out);
        QCOMPARE(back.layers.size(), size_t(4));
        QCOMPARE(back.layers[1].blendMode, QByteArray("mul "));
        QCOMPARE(back.layers[1].opacity, uint8_t(200));
        QCOMPARE(back.layers[2].clipping, keepsClipping);
        QCOMPARE(back.layers[3].visible, false);

        // Flattening merges what is seen, over white.
        doc->flatten();
        // After flattening, the left half still shows the composite the formats library computed,
        // now in a single layer.
        QVERIFY(near(pixel(d, 5, 15), rgbaAt(expected, 5, 15)));
        QCOMPARE(layerPaths(d).size(), 1);
    }

    // Zero-sized layers are put in second and on top; every layer is made normal and unclipped, so
    // below the band the right half stays white and the band is plain red.
    void emptyLayersAreKept()
    {
        // Editors store a layer nothing was drawn on as a layer without pixels.
        lq::formats::LayeredImage image = blendedDocument();
        image.layers.insert(
            image.layers.begin() + 1,
            lq::formats::makeLayer(QStringLiteral("nothing yet"), 0, 0, 0, 0, 4, nullptr));
        image.layers.push_back(
            lq::formats::makeLayer(QStringLiteral("empty top"), 0, 0, 0, 0, 4, nullptr));
        for (lq::formats::Layer &layer : image.layers)
            layer.clipping = false, layer.blendMode = "norm";
        const QString path = m_sandbox->path(QStringLiteral("empty layers.psd"));
        lq::formats::writePsd(image, path);
        std::shared_ptr<Document> doc = m_app->Open(path);
        const CanvasObject &d = canvas(doc);
        const QStringList layers = layerPaths(d);
        QCOMPARE(layers.size(), 6);
        QCOMPARE(call(d, layers[1], QStringLiteral("Width")).value(0).toInt(), 0);
        QVERIFY(near(pixel(d, 30, 25), Qt::white));
        QVERIFY(near(pixel(d, 30, 15), QColor(220, 20, 20)));
        // Resizing a layer without pixels still leaves no pixel to read, so Pixel at 0,0 throws.
        call(d, layers[5], QStringLiteral("Resize"), {50.0, 50.0, 1});
        QVERIFY_THROWS_EXCEPTION(lq::Error, call(d, layers[5], QStringLiteral("Pixel"), {0, 0}));
        // Copy takes the top layer, which has nothing to copy: refused, not a crash.
        doc->Selection()->SelectAll();
        QVERIFY_THROWS_EXCEPTION(lq::Error, doc->Selection()->Copy());
        // Both empty layers are written back: the saved file still has six.
        const QString out = m_sandbox->path(QStringLiteral("again.psd"));
        d.call(QStringLiteral("SaveAs"), {out});
        QCOMPARE(lq::formats::readPsd(out).layers.size(), size_t(6));
        doc->flatten();
        QVERIFY(near(pixel(d, 30, 25), Qt::white));
    }

    // ImageMagick writes a 16-bit PSD from a and b with a merged copy inserted first; the host
    // opens it as two layers and states one loss.
    void lossesAreStatedAndGuardTheOriginal()
    {
        if (!testkit::installed(Convert))
            QSKIP("ImageMagick is not installed");
        const QString deep = magick(QStringLiteral("deep.psd"),
                                    {"a.png", "b.png", "(", "-clone", "0--1", "-background", "none",
                                     "-layers", "merge", ")", "-insert", "0", "-depth", "16"});
        const QByteArray original = contents(deep);
        QVERIFY(!original.isEmpty());
        const QString link = m_sandbox->path(QStringLiteral("link to deep.psd"));
        // A symbolic link to the same file, to check the guard also holds when the original is
        // reached through another name.
        QVERIFY(QFile::link(deep, link));

        std::shared_ptr<Document> doc = m_app->Open(deep);
        const CanvasObject &d = canvas(doc);
        QCOMPARE(layerPaths(d).size(), 2);
        const QStringList losses = d.call(QStringLiteral("Losses")).value(0).toStringList();
        QCOMPARE(losses.size(), 1);
        QVERIFY2(losses[0].contains(QStringLiteral("16-bit")), qPrintable(losses[0]));

        // No way of writing over the original loses them silently: not SaveAs, not through
        // a link, not Close with saving.
        for (const QString &path : {deep, link}) {
            const QDBusMessage refused = busCall(d.objectPath(), QStringLiteral("SaveAs"), {path});
            QCOMPARE(refused.errorName(), QStringLiteral("org.layerquill.Canvas.Error.WouldLose"));
            QVERIFY2(refused.errorMessage().contains(QStringLiteral("16-bit")),
                     qPrintable(refused.errorMessage()));
        }
        // Resizing marks the document changed, so Close(1) has to save over the original, which
        // the same guard refuses.
        doc->ResizeCanvas(64, 48, AnchorTopLeft);
        QVERIFY_THROWS_EXCEPTION(lq::Error, doc->Close(1));
        QCOMPARE(documentCount(), 1);
        QCOMPARE(contents(deep), original);
        // Exactly the PSD and the link remain, so the refused attempts left no temporary file.
        QCOMPARE(
            QDir(m_sandbox->root()).entryList(QDir::Files | QDir::Hidden | QDir::System).size(),
            2); // no temporary left

        // Saved elsewhere, the statement stays: the original still holds what was lost.
        d.call(QStringLiteral("SaveAs"), {m_sandbox->path(QStringLiteral("elsewhere.psd"))});
        QCOMPARE(d.call(QStringLiteral("Losses")).value(0).toStringList(), losses);
        QCOMPARE(busCall(d.objectPath(), QStringLiteral("SaveAs"), {deep}).errorName(),
                 QStringLiteral("org.layerquill.Canvas.Error.WouldLose"));

        // Saving over it on purpose answers what went, and then nothing more can be lost.
        QCOMPARE(d.call(QStringLiteral("SaveAsAcceptingLosses"), {deep}).value(0).toStringList(),
                 losses);
        QVERIFY(contents(deep) != original);
        QCOMPARE(lq::formats::readPsd(deep).losses, QStringList());
        QCOMPARE(d.call(QStringLiteral("Losses")).value(0).toStringList(), QStringList());
        doc->Close(1);
        QCOMPARE(documentCount(), 0);
    }

    // Each row names how the file is made and a part of the message the host must give.
    void refusedFilesFailToOpen_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason");
        QTest::newRow("CMYK from ImageMagick") << "cmyk psd"
                                               << "CMYK";
        QTest::newRow("CMYK large document from ImageMagick") << "cmyk psb"
                                                              << "CMYK";
        QTest::newRow("truncated PSD") << "truncated psd"
                                       << "damaged";
        QTest::newRow("truncated PSB") << "truncated psb"
                                       << "large Photoshop document is damaged";
        QTest::newRow("classic PSD marked large") << "marked psb"
                                                  << "damaged";
        QTest::newRow("truncated OpenRaster") << "truncated ora"
                                              << "cannot be opened";
    }
    // CMYK files come from ImageMagick; the others are written by the formats library and then
    // damaged.
    void refusedFilesFailToOpen()
    {
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        QString path;
        const QString suffix = kind.right(3);
        if (kind.startsWith(QLatin1String("cmyk"))) {
            if (!testkit::installed(Convert))
                QSKIP("ImageMagick is not installed");
            path = magick(QStringLiteral("cmyk.") + suffix,
                          {"-size", "20x20", "xc:red", "-colorspace", "CMYK"});
        } else {
            const QString good = m_sandbox->path(QStringLiteral("good.") + suffix);
            lq::formats::LayeredImage image = blendedDocument();
            // Clipping is turned off so the good file can also be written as OpenRaster.
            image.layers[2].clipping = false;
            if (suffix == QLatin1String("ora"))
                lq::formats::writeOra(image, good);
            else
                lq::formats::writePsd(image, good,
                                      suffix == QLatin1String("psb")
                                              && !kind.startsWith(QLatin1String("marked"))
                                          ? lq::formats::PsdVersion::Large
                                          : lq::formats::PsdVersion::Classic);
            // A classic file marked as large gets version 2 but keeps 32-bit lengths; any other
            // kind is cut to half its size.
            QByteArray bytes = contents(good);
            if (kind.startsWith(QLatin1String("marked")))
                bytes[5] = 2; // version 2, with the classic document's 32-bit lengths
            else
                bytes.truncate(bytes.size() / 2);
            path = m_sandbox->writeFile(QStringLiteral("bad.") + suffix, bytes);
        }
        // A refusal only counts if there was a real file to refuse.
        QVERIFY(QFileInfo(path).size() > 0);
        bool refused = false;
        try {
            m_app->Open(path);
        } catch (const lq::Error &e) {
            refused = true;
            QVERIFY2(e.description().contains(reason), qPrintable(e.description()));
        }
        // The host must refuse, keep no document and still answer: adding a document afterwards
        // gives the usual 504 width.
        QVERIFY(refused);
        QCOMPARE(documentCount(), 0);
        QCOMPARE(m_app->Documents()->add()->Width(), 504.0); // the host is still up
    }

    void classicPsdRefusesWhatItCannotHold()
    {
        // A run's document past the classic document's 30000 pixels: saving it as .psd is
        // refused with a message naming the formats that hold it, the old file stays as it
        // was, no temporary file is left, and both those formats keep it whole.
        std::shared_ptr<Document> doc = m_app->Documents()->add();
        // The c picture is centred: left (30001 - 16) / 2 = 14992 with integer division, top (8 -
        // 10) / 2 = -1.
        doc->ResizeCanvas(30001, 8, AnchorTopLeft);
        insert(doc, m_files->path(QStringLiteral("c.png")));
        const CanvasObject &d = canvas(doc);
        const QStringList layers = describeLayers(d);
        QCOMPARE(layers, (QStringList{"0 0 30001 8 255 1 Background", "14992 -1 16 10 255 1 c"}));

        const QString folder = m_sandbox->makeFolder(QStringLiteral("out"));
        const QByteArray original("an earlier save, which must survive");
        const QString psd = m_sandbox->writeFile(QStringLiteral("out/wide.psd"), original);
        // The raw call keeps the error reply, whose message must name the file, its size and both
        // formats that hold it.
        const QDBusMessage refused = busCall(d.objectPath(), QStringLiteral("SaveAs"), {psd});
        QCOMPARE(refused.type(), QDBusMessage::ErrorMessage);
        for (const char *words : {"wide.psd", "30001 x 8", ".psb", ".ora"})
            QVERIFY2(refused.errorMessage().contains(QLatin1String(words)),
                     qPrintable(refused.errorMessage()));
        // The earlier file is byte for byte unchanged, it is the only file in the folder, and the
        // document still counts as unsaved.
        QCOMPARE(contents(psd), original);
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System),
                 QStringList{"wide.psd"});
        QCOMPARE(d.call(QStringLiteral("Saved")).value(0).toBool(), false);

        const QString psb = folder + QStringLiteral("/wide.psb"),
                      ora = folder + QStringLiteral("/wide.ora");
        // The document's name follows the last save, so wide.psb.
        d.call(QStringLiteral("SaveAs"), {ora});
        d.call(QStringLiteral("SaveAs"), {psb});
        QCOMPARE(d.call(QStringLiteral("Saved")).value(0).toBool(), true);
        QCOMPARE(text(d, QStringLiteral("Name")), QStringLiteral("wide.psb"));
        for (const QString &path : {psb, ora}) {
            std::shared_ptr<Document> again = m_app->Open(path);
            const CanvasObject &a = canvas(again);
            QCOMPARE(QSizeF(again->Width(), again->Height()), QSizeF(30001, 8));
            QCOMPARE(describeLayers(a), layers);
            // A run pastes pictures flattened over white, so c's transparent first column comes
            // back white.
            const QString differs = layerDiffers(a, layerPaths(a)[1], overWhite(m_c));
            QVERIFY2(differs.isEmpty(), qPrintable(path + QLatin1Char(' ') + differs));
            // The last column of the wide background is still white, so its full width was
            // written.
            QVERIFY(near(pixel(a, 30000, 7), Qt::white));
            QCOMPARE(a.call(QStringLiteral("Losses")).value(0).toStringList(), QStringList());
        }
        // Every pixel of both, the background's too, as our formats library reads them.
        const lq::formats::LayeredImage fromPsb = lq::formats::readPsd(psb);
        QCOMPARE(testkit::compareDocuments(fromPsb, lq::formats::readOra(ora)), QString());
        // Compares all 30001 by 8 pixels of the background read from the PSB against plain white.
        const std::vector<uint8_t> white(size_t(30001) * 8 * 3, 255);
        const lq::formats::Layer background
            = lq::formats::makeLayer(QStringLiteral("Background"), 0, 0, 30001, 8, 3, white.data());
        QCOMPARE(testkit::compareLayers(background, fromPsb.layers[0]), QString());
    }

    // The blended document without clipping, written as classic PSD, then made 30001 high so it no
    // longer fits.
    void closeWithSavingRefusesWhatItCannotHold()
    {
        // Close 1 saves to the document's own file: a .psd it no longer fits is refused the
        // same way, and the document stays open.
        const QString path = m_sandbox->path(QStringLiteral("own.psd"));
        lq::formats::LayeredImage image = blendedDocument();
        image.layers[2].clipping = false;
        lq::formats::writePsd(image, path);
        const QByteArray original = contents(path);
        std::shared_ptr<Document> doc = m_app->Open(path);
        doc->ResizeCanvas(40, 30001, AnchorTopLeft);
        try {
            doc->Close(1);
            QFAIL("the document was saved and closed");
        } catch (const lq::Error &e) {
            QVERIFY2(e.description().contains(QLatin1String(".psb"))
                         && e.description().contains(QLatin1String("40 x 30001")),
                     qPrintable(e.description()));
        }
        // The refusal keeps the document open, the file unchanged and no temporary next to it.
        QCOMPARE(documentCount(), 1);
        QCOMPARE(contents(path), original);
        QCOMPARE(QDir(m_sandbox->root()).entryList(QDir::Files | QDir::Hidden | QDir::System),
                 QStringList{"own.psd"});
    }

    void psbFromImageMagickOpensAndSavesBack()
    {
        if (!testkit::installed(Convert))
            QSKIP("ImageMagick is not installed");
        const QString path = magick(QStringLiteral("magick.psb"),
                                    {"a.png", "b.png", "(", "-clone", "0--1", "-background", "none",
                                     "-layers", "merge", ")", "-insert", "0", "-depth", "8"});
        // Bytes 4 and 5 hold the version number; 2 marks a large document.
        QCOMPARE(contents(path).mid(4, 2), QByteArray("\0\2", 2)); // a large document
        std::shared_ptr<Document> doc = m_app->Open(path);
        const CanvasObject &d = canvas(doc);
        QCOMPARE(describeLayers(d), (QStringList{"0 0 60 40 255 1 L1", "0 0 20 12 255 1 L2"}));
        const QStringList layers = layerPaths(d);
        QVERIFY2(layerDiffers(d, layers[0], m_a).isEmpty(),
                 qPrintable(layerDiffers(d, layers[0], m_a)));
        QVERIFY2(layerDiffers(d, layers[1], m_b).isEmpty(),
                 qPrintable(layerDiffers(d, layers[1], m_b)));
        QCOMPARE(d.call(QStringLiteral("Losses")).value(0).toStringList(), QStringList());

        // A run adds a layer; saving to its own file keeps it a large document.
        insert(doc, m_files->path(QStringLiteral("c.png")));
        // Close(1) saves to the document's own file, which must stay a large document and gain the
        // pasted layer named c.
        doc->Close(1);
        QCOMPARE(contents(path).mid(4, 2), QByteArray("\0\2", 2));
        const lq::formats::LayeredImage back = lq::formats::readPsd(path);
        QCOMPARE(back.layers.size(), size_t(3));
        QCOMPARE(back.layers[2].name, QStringLiteral("c"));
    }

    // Four suffixes times two failures make eight rows.
    void failedSaveKeepsTheOriginal_data()
    {
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<QString>("failure");
        for (const char *suffix : {"psd", "psb", "ora", "png"}) {
            QTest::addRow("%s, read-only folder", suffix) << suffix << "read-only";
            QTest::addRow("%s, folder vanished", suffix) << suffix << "vanished";
        }
    }
    void failedSaveKeepsTheOriginal()
    {
        QFETCH(QString, suffix);
        QFETCH(QString, failure);
        // As root the read-only folder would still accept the write, so that row would not test
        // anything.
        if (failure == QLatin1String("read-only") && geteuid() == 0)
            QSKIP("root writes in any folder");
        std::shared_ptr<Document> doc = m_app->Documents()->add();
        insert(doc, writeSolid(*m_sandbox, QStringLiteral("p.png"), 30, 20, Qt::red));
        const QString folder = m_sandbox->makeFolder(QStringLiteral("out"));
        const QString name = QStringLiteral("kept.") + suffix;
        const QString target = folder + QLatin1Char('/') + name;
        const QByteArray original("the original, which must survive");
        {
            QFile file(target);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(original);
        }
        // Owner may read and enter the folder but not create or rename files in it.
        if (failure == QLatin1String("read-only"))
            QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
        // Removes the original with its folder; the save must then fail rather than recreate the
        // folder.
        if (failure == QLatin1String("vanished"))
            QVERIFY(QDir(folder).removeRecursively());

        QVERIFY_THROWS_EXCEPTION(lq::Error, canvas(doc).call(QStringLiteral("SaveAs"), {target}));
        // Restores write permission so the sandbox can be removed; for the vanished folder the
        // call fails and its result is not checked.
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        if (failure == QLatin1String("vanished")) {
            QVERIFY(!QFileInfo::exists(folder));
        } else {
            QCOMPARE(contents(target), original);
            QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System),
                     QStringList{name});
        }
        // A failed save leaves the document unsaved and unchanged.
        QCOMPARE(canvas(doc).call(QStringLiteral("Saved")).value(0).toBool(), false);
        QCOMPARE(doc->Width(), 504.0);
    }

    void saveReplacesAFileOfTheLongestName_data()
    {
        QTest::addColumn<QString>("suffix");
        for (const char *suffix : {"psd", "ora", "png"})
            QTest::newRow(suffix) << suffix;
    }
    // Each row also checks the saved file opens again in the host.
    void saveReplacesAFileOfTheLongestName()
    {
        // The temporary has no name of its own until it is complete, and then a short one:
        // a target of the longest name a folder allows is replaced like any other.
        QFETCH(QString, suffix);
        std::shared_ptr<Document> doc = m_app->Documents()->add();
        const QString folder = m_sandbox->makeFolder(QStringLiteral("out"));
        // The name fills the usual 255-byte limit: for psd, 251 letters, a dot and three letters.
        const QString name
            = QString(255 - 1 - suffix.size(), QLatin1Char('n')) + QLatin1Char('.') + suffix;
        const QString target = m_sandbox->writeFile(QStringLiteral("out/") + name, "old");
        canvas(doc).call(QStringLiteral("SaveAs"), {target});
        // After the save only the target name is in the folder, so the temporary was renamed over
        // it.
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System),
                 QStringList{name});
        QCOMPARE(m_app->Open(target)->Width(), 504.0);
    }
};

// Runs the tests without a GUI application; the moc include is needed because the Q_OBJECT class
// lives in this source file.
QTEST_GUILESS_MAIN(TestLayeredDocs)
#include "tst_layereddocs.moc"
