// Finishing a stack: the statistic layers and alignment on documents built here, and both
// commands through the host's automation server on the test's private bus.

#include "canvas/busserver.h"
#include "canvas/document.h"
#include "canvas/documentwindow.h"
#include "canvas/formats/layered.h"
#include "canvas/host.h"
#include "canvas/stack.h"
#include "core/error.h"
#include "hostfixture.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDBusObjectPath>
#include <QDialog>
#include <QImage>
#include <QMessageBox>
#include <QPainter>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTest>
#include <QTransform>

#include <vips/vips8>

#include <cmath>

using namespace lq::canvas;
using lq::formats::LayeredImage;
using lq::formats::makeLayer;

namespace {

const QString Root = QStringLiteral("/org/layerquill/Canvas");

// A layer of one grey level per pixel; alpha (when given) makes it RGBA.
lq::formats::Layer greyLayer(const QString &name, int left, const std::vector<int> &levels,
                             const std::vector<int> &alphas = {}, uint8_t opacity = 255)
{
    // Three channels for a plain grey layer, four once per-pixel alphas are given; alphas is then
    // read by the same index as levels, so it must be at least as long.
    const int channels = alphas.empty() ? 3 : 4;
    std::vector<uint8_t> data;
    for (size_t i = 0; i < levels.size(); ++i) {
        // Each level is copied into red, green and blue, so every pixel is a neutral grey and a
        // test can check one expected level against all three channels.
        for (int c = 0; c < 3; ++c)
            data.push_back(uint8_t(levels[i]));
        if (channels == 4)
            data.push_back(uint8_t(alphas[i]));
    }
    // The layer is one row high and levels.size() pixels wide, starting at column left. For
    // example, greyLayer("c", 1, {250}) covers only x = 1 of a five-pixel canvas.
    auto layer = makeLayer(name, left, 0, int(levels.size()), 1, channels, data.data());
    // Opacity is a whole-layer factor, separate from per-pixel alpha. The "half" layer in modes()
    // uses 128 here with no alpha channel.
    layer.opacity = opacity;
    return layer;
}

lq::formats::Layer layerOf(const QString &name, const QImage &picture)
{
    // Converting to RGBA8888 gives four bytes per pixel in R, G, B, A order, which matches the
    // channel count of 4 passed on. Because width × 4 is already a multiple of 4, Qt adds no row
    // padding, so constBits() is a packed buffer.
    const QImage rgba = picture.convertToFormat(QImage::Format_RGBA8888);
    return makeLayer(name, 0, 0, rgba.width(), rgba.height(), 4, rgba.constBits());
}

const Layer &topLayer(const Document &doc)
{
    // The last layer is the top one; the layer added by addStackLayer is checked here. The
    // document must have at least one layer.
    return doc.layers().back();
}

// A scene with edges and corners everywhere (shapes of many colours on a gradient), never
// magenta but at the markers: small magenta discs at the points alignment must bring back.
const QPointF Markers[] = {{150, 110}, {490, 120}, {160, 370}, {480, 360}, {320, 240}};
// about(0, {}) maps view pixel (x, y) to scene (x + 160, y + 120). A marker drawn at m +
// SceneOrigin therefore shows at m in the reference view, so Markers doubles as view coordinates.
constexpr QPoint SceneOrigin(160, 120); // where the reference's crop starts in the scene

QImage scene()
{
    // The scene is larger than the 640 × 480 views, so shifted and turned views still find scene
    // content under most of their pixels.
    QImage image(960, 720, QImage::Format_RGB32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient gradient(0, 0, 960, 720);
    gradient.setColorAt(0, QColor(40, 70, 60));
    gradient.setColorAt(1, QColor(200, 190, 120));
    p.fillRect(image.rect(), gradient);
    // The fixed seed makes the scene the same on every run, so alignment results repeat.
    QRandomGenerator random(1234);
    for (int i = 0; i < 700; ++i) {
        // Green stays at 80 or more and blue below 160, which keeps the shapes well away from the
        // pure magenta of the markers.
        const QColor colour(random.bounded(30, 230), random.bounded(80, 230),
                            random.bounded(20, 160));
        p.setBrush(colour);
        p.setPen(QPen(colour.darker(160), random.bounded(1, 3)));
        const QRectF box(random.bounded(960), random.bounded(720), random.bounded(6, 60),
                         random.bounded(6, 60));
        // Cycling through ellipse, rectangle and line gives curves, corners and straight edges for
        // the feature matcher.
        if (i % 3 == 0)
            p.drawEllipse(box);
        else if (i % 3 == 1)
            p.drawRect(box);
        else
            p.drawLine(box.topLeft(), box.bottomRight());
    }
    // The markers are drawn last, with no pen, as 4-pixel-radius discs on top of every shape.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 0, 255));
    for (const QPointF &m : Markers)
        p.drawEllipse(m + SceneOrigin, 4, 4);
    return image;
}

// A scene without a corner anywhere but the markers: soft overlapping blobs, as in an
// out-of-focus frame or a night sky, where features find too little to match.
QImage softScene()
{
    QImage image(960, 720, QImage::Format_RGB32);
    // A flat fill with no gradient leaves the blobs as the only structure.
    image.fill(QColor(90, 80, 70));
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    QRandomGenerator random(99);
    for (int i = 0; i < 260; ++i) {
        const QPointF centre(random.bounded(960), random.bounded(720));
        const double radius = random.bounded(20, 70);
        QColor colour(random.bounded(60, 230), random.bounded(50, 200), random.bounded(40, 170));
        // The gradient fades from the blob's colour at the centre to the same colour at alpha 0 on
        // the rim, so no blob has a hard edge.
        QRadialGradient blob(centre, radius);
        blob.setColorAt(0, colour);
        // setColorAt(0) has already stored the opaque colour, so changing alpha afterwards affects
        // only the rim stop.
        colour.setAlpha(0);
        blob.setColorAt(1, colour);
        p.setBrush(blob);
        p.drawEllipse(centre, radius, radius);
    }
    p.setBrush(QColor(255, 0, 255));
    for (const QPointF &m : Markers)
        p.drawEllipse(m + SceneOrigin, 4, 4);
    return image;
}

// The 640 x 480 picture whose pixel (x, y) shows the scene at toScene(x, y).
QImage view(const QImage &scene, const QTransform &toScene)
{
    QImage out(640, 480, QImage::Format_RGB32);
    // Pixels whose scene point lies outside the scene stay black.
    out.fill(Qt::black);
    QPainter p(&out);
    // Smoothing matters for the turned and perspective views, where source points fall between
    // scene pixels.
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    // The painter maps scene coordinates to output pixels, which is the inverse of toScene.
    // Drawing the whole scene at the origin therefore makes output pixel (x, y) show scene point
    // toScene(x, y).
    p.setTransform(toScene.inverted());
    p.drawImage(0, 0, scene);
    return out;
}

// The centre of the magenta near `around` on a layer that fills the canvas.
QPointF markerAt(const Layer &layer, QPointF around)
{
    // The result is a weighted centroid over a 25 × 25 window around `around`; window pixels that
    // fall outside the layer are skipped.
    double sum = 0, x = 0, y = 0;
    for (int dy = -12; dy <= 12; ++dy)
        for (int dx = -12; dx <= 12; ++dx) {
            const int px = int(around.x()) + dx, py = int(around.y()) + dy;
            if (px < 0 || py < 0 || px >= layer.pixels.width() || py >= layer.pixels.height())
                continue;
            uint8_t c[4];
            layer.pixels.pixel(px, py, c);
            // The weight measures how magenta a pixel is: min(R, B) − G − 60, floored at 0 and
            // scaled by alpha. For example, (255, 0, 255, 255) gives 195, while grey (128, 128,
            // 128) gives −60 and counts as 0.
            const double w = std::max(0, std::min(c[0], c[2]) - c[1] - 60) * (c[3] / 255.0);
            sum += w;
            x += w * px;
            y += w * py;
        }
    // With no magenta in the window the result is (−1000, −1000), far from every marker, so any
    // distance check against it fails.
    return sum > 0 ? QPointF(x / sum, y / sum) : QPointF(-1000, -1000);
}

// The result maps view coordinates to the scene. The view point at centre lands on scene point
// SceneOrigin + centre + shift, and the view turns by degrees about that point. For example,
// about(0, {17, −11}) sends (320, 240) to (497, 349).
QTransform about(double degrees, QPointF shift, QPointF centre = {320, 240})
{
    QTransform t;
    t.translate(SceneOrigin.x() + centre.x() + shift.x(), SceneOrigin.y() + centre.y() + shift.y());
    t.rotate(degrees);
    t.translate(-centre.x(), -centre.y());
    return t;
}

// Five frames of one scene, each with an intruder block somewhere else.
LayeredImage intrudedFrames(const QImage &clean)
{
    // The frames take the clean picture's size, 160 × 120 in the callers.
    LayeredImage frames;
    frames.width = clean.width();
    frames.height = clean.height();
    const QColor intruders[] = {Qt::red, Qt::blue, Qt::yellow, Qt::black, Qt::white};
    for (int i = 0; i < 5; ++i) {
        QImage frame = clean;
        // The blocks start 28 pixels apart and are 26 wide, so no pixel is covered by two blocks.
        // Every pixel is clean in at least four of the five frames, which makes a per-pixel median
        // reproduce the clean picture exactly.
        QPainter(&frame).fillRect(10 + i * 28, 20 + (i % 2) * 50, 26, 40, intruders[i]);
        frames.layers.push_back(layerOf(QStringLiteral("frame %1").arg(i + 1), frame));
    }
    return frames;
}

// The reference view, a shifted one and a flat grey layer no feature can match.
LayeredImage shiftedAndGrey(const QImage &world)
{
    LayeredImage pair;
    pair.width = 640;
    pair.height = 480;
    // A flat 320 × 240 fill has no corners or edges, so alignment cannot match it to the
    // reference.
    QImage grey(320, 240, QImage::Format_RGB32);
    grey.fill(QColor(128, 128, 128));
    pair.layers = {layerOf(QStringLiteral("reference"), view(world, about(0, {}))),
                   layerOf(QStringLiteral("shifted"), view(world, about(0, {-9, 14}))),
                   layerOf(QStringLiteral("Grey"), grey)};
    // The grey layer is offset to (50, 60) so a test can tell whether its position was left alone.
    pair.layers[2].left = 50;
    pair.layers[2].top = 60;
    return pair;
}

} // namespace

// The slots cover stack modes, alignment, and both commands over the bus and from the document
// window.
class TestStack : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // libvips must be initialised before any of its calls; VIPS_INIT returns 0 on success.
    void initTestCase() { QVERIFY(VIPS_INIT("tst_stacklayers") == 0); }

    // Five pixels in a row, each a case: covered by two opaque layers (an even count), by
    // three with one half transparent, by one, by none (only the Background, which never
    // counts), and only by a layer at half opacity. A hidden layer never counts.
    void modes_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QList<int>>("levels");
        // Per pixel, a stack counts the visible layers other than Background, weighting each by
        // its alpha. For "mean" at x = 1 that gives (100 + 250 + 40 × 0.502) / 2.502 ≈ 148, and at
        // x = 0 it gives (10 + 50) / 2 = 30. x = 3 has no contributing layer, so its alpha is 0.
        QTest::addColumn<QList<int>>("alphas");
        //                                                  x: 0    1    2    3  4
        QTest::newRow("mean") << "mean"
                              << "Mean of 4" << QList{30, 148, 200, 0, 80}
                              << QList{255, 255, 255, 0, 128};
        // At x = 0 the even count of 10 and 50 gives the midpoint 30. At x = 1, 40, 100 and 250
        // give 100. At x = 4 the lone 80 carries the layer's opacity of 128 as alpha.
        QTest::newRow("median") << "median"
                                << "Median of 4" << QList{30, 100, 200, 0, 80}
                                << QList{255, 255, 255, 0, 128};
        // This row gives the mode capitalised, so the test relies on stackModeFromName accepting
        // "Minimum". The expected values are min(10, 50) = 10 and min(100, 40, 250) = 40; the
        // half-transparent level still counts in full.
        QTest::newRow("minimum") << "Minimum"
                                 << "Minimum of 4" << QList{10, 40, 200, 0, 80}
                                 << QList{255, 255, 255, 0, 128};
        // The expected values are max(10, 50) = 50 and max(100, 40, 250) = 250.
        QTest::newRow("maximum") << "maximum"
                                 << "Maximum of 4" << QList{50, 250, 200, 0, 80}
                                 << QList{255, 255, 255, 0, 128};
        // 100 + 250 + 40 x 128/255 passes 255; the half-transparent 80 adds half of itself.
        QTest::newRow("sum") << "sum"
                             << "Sum of 4" << QList{60, 255, 200, 0, 40}
                             << QList{255, 255, 255, 0, 128};
        // The range is 50 − 10 = 40 and 250 − 40 = 210. A pixel with one contributor gives 0, with
        // the alpha still set.
        QTest::newRow("range") << "range"
                               << "Range of 4" << QList{40, 210, 0, 0, 0}
                               << QList{255, 255, 255, 0, 128};
        // The standard deviation is the population form, weighted by alpha. At x = 0, 10 and 50
        // give 20. At x = 1, the weights 1, 0.502 and 1 give a mean of 147.9 and a variance of
        // (2294 + 5844 + 10424) / 2.502 ≈ 7419, whose root is 86.
        QTest::newRow("standard deviation")
            << "standard-deviation"
            << "Standard deviation of 4" << QList{20, 86, 0, 0, 0} << QList{255, 255, 255, 0, 128};
    }

    void modes()
    {
        QFETCH(QString, mode);
        QFETCH(QString, name);
        QFETCH(QList<int>, levels);
        QFETCH(QList<int>, alphas);
        LayeredImage image;
        image.width = 5;
        image.height = 1;
        image.layers = {
            greyLayer(QStringLiteral("Background"), 0, {255, 255, 255, 255, 255}),
            greyLayer(QStringLiteral("a"), 0, {10, 100, 200}),
            greyLayer(QStringLiteral("b"), 0, {50, 40}, {255, 128}),
            greyLayer(QStringLiteral("c"), 1, {250}),
            greyLayer(QStringLiteral("hidden"), 0, {0, 0, 0, 0, 0}),
            greyLayer(QStringLiteral("half"), 4, {80}, {}, 128),
        };
        // Index 4 is "hidden"; an invisible layer must add nothing even though its zeros would
        // change every mode.
        image.layers[4].visible = false;
        // The layers are the Background plus "a", "b", "c", "hidden" and "half". The 4 in each
        // expected name counts "a", "b", "c" and "half".
        Document doc = Document::fromLayered(image, QStringLiteral("stack.psd"));
        const int before = int(doc.layers().size());
        // A stack layer is added on top: the layer count grows by one and the document becomes
        // modified.
        doc.addStackLayer(stackModeFromName(mode));
        QCOMPARE(int(doc.layers().size()), before + 1);
        const Layer &stack = topLayer(doc);
        QCOMPARE(stack.name, name);
        // The stack layer always spans the whole canvas, even where only some pixels are covered.
        QCOMPARE(QRect(stack.left, stack.top, stack.pixels.width(), stack.pixels.height()),
                 QRect(0, 0, 5, 1));
        QVERIFY(doc.isModified());
        for (int x = 0; x < 5; ++x) {
            uint8_t p[4];
            stack.pixels.pixel(x, 0, p);
            const QString at = QStringLiteral("x = %1: %2 %3 %4 %5")
                                   .arg(x)
                                   .arg(p[0])
                                   .arg(p[1])
                                   .arg(p[2])
                                   .arg(p[3]);
            // A tolerance of 1 allows for rounding. Colour is compared only where the expected
            // alpha is non-zero, because a transparent pixel's colour carries no meaning.
            QVERIFY2(std::abs(p[3] - alphas[x]) <= 1, qPrintable(at));
            if (alphas[x] == 0)
                continue;
            for (int c = 0; c < 3; ++c)
                QVERIFY2(std::abs(p[c] - levels[x]) <= 1, qPrintable(at));
        }
    }

    void nothingToStack()
    {
        // A blank document holds one layer, and the Background never counts, so nothing is left to
        // stack.
        Document doc = Document::blank(20, 10);
        // addStackLayer must throw, and the document must keep its single layer.
        QVERIFY_THROWS_EXCEPTION(lq::Error, doc.addStackLayer(StackMode::Median));
        QCOMPARE(int(doc.layers().size()), 1);
    }

    // A picture that changes in one direction only (a sky's gradient) fits itself slid
    // along the other at any place: no match is claimed, and the layer stays as it was.
    void oneWayPictureStaysUnmatched()
    {
        QImage sky(640, 480, QImage::Format_RGB32);
        QPainter p(&sky);
        QLinearGradient gradient(0, 0, 0, 480);
        gradient.setColorAt(0, QColor(40, 60, 160));
        gradient.setColorAt(1, QColor(250, 190, 40));
        p.fillRect(sky.rect(), gradient);
        p.end();
        LayeredImage image;
        image.width = 640;
        image.height = 480;
        image.layers = {layerOf(QStringLiteral("reference"), sky),
                        layerOf(QStringLiteral("sky"), sky.copy(0, 6, 640, 474))};
        Document doc = Document::fromLayered(image, QStringLiteral("sky.psd"));
        const Layer before = doc.layers().back();
        // alignLayers returns the names of the layers it could not match.
        QCOMPARE(doc.alignLayers(AlignModel::Euclidean), QStringList{QStringLiteral("sky")});
        const Layer &after = doc.layers().back();
        // An unmatched layer must keep its own pixel buffer and position, not be replaced by a
        // warped copy.
        QCOMPARE(after.pixels.data(), before.pixels.data());
        QCOMPARE(QPoint(after.left, after.top), QPoint(before.left, before.top));
    }

    // Each copy of the scene, moved as the row says, lands on the reference: every marker
    // within a pixel of where the reference has it.
    void align_data()
    {
        QTest::addColumn<QString>("model");
        QTest::addColumn<QTransform>("toScene");
        QTest::addColumn<bool>("soft");
        QTest::newRow("shifted") << "translation" << about(0, {17, -11}) << false;
        QTest::newRow("turned 1.5 degrees") << "euclidean" << about(1.5, {6, 9}) << false;
        QTest::newRow("turned 3 degrees") << "euclidean" << about(-3, {-12, 4}) << false;
        // The third-column terms 0.00004 and 0.00006 make this a projective transform, which only
        // the perspective model can undo. Multiplying by the about() transform applies tilt to
        // view points first.
        QTransform tilt(1.02, 0.015, 0.00004, -0.01, 0.98, 0.00006, 0, 0, 1);
        QTest::newRow("perspective") << "perspective" << tilt * about(0, {8, 5}) << false;
        QTest::newRow("soft, shifted") << "translation" << about(0, {-14, 9}) << true;
        QTest::newRow("soft, turned 1 degree") << "euclidean" << about(1, {7, -5}) << true;
    }

    void align()
    {
        QFETCH(QString, model);
        QFETCH(QTransform, toScene);
        QFETCH(bool, soft);
        // The soft scene has almost no corners apart from the markers.
        const QImage world = soft ? softScene() : scene();
        LayeredImage image;
        image.width = 640;
        image.height = 480;
        image.layers = {layerOf(QStringLiteral("reference"), view(world, about(0, {}))),
                        layerOf(QStringLiteral("moved"), view(world, toScene))};
        Document doc = Document::fromLayered(image, QStringLiteral("align.psd"));
        std::vector<double> progress;
        const QStringList unmatched
            = doc.alignLayers(alignModelFromName(model), [&](double p) { progress.push_back(p); });
        QCOMPARE(unmatched, QStringList());
        QVERIFY(!progress.empty() && progress.back() == 1);
        const Layer &reference = doc.layers().front();
        const Layer &moved = doc.layers().back();
        // An aligned layer is resampled onto the full canvas.
        QCOMPARE(QRect(moved.left, moved.top, moved.pixels.width(), moved.pixels.height()),
                 QRect(0, 0, 640, 480));
        // Each marker's centroid on the aligned layer must lie within one pixel of the
        // reference's.
        for (const QPointF &m : Markers) {
            const QPointF want = markerAt(reference, m);
            const QPointF got = markerAt(moved, m);
            QVERIFY2(QLineF(want, got).length() <= 1.0,
                     qPrintable(QStringLiteral("marker at (%1, %2) landed at (%3, %4)")
                                    .arg(want.x())
                                    .arg(want.y())
                                    .arg(got.x())
                                    .arg(got.y())));
        }
        // Where the moved picture has nothing to show, the warped layer is transparent.
        const QTransform toMoved = about(0, {}) * toScene.inverted();
        // toMoved maps a reference pixel to the scene and back into the moved view. A corner whose
        // source lies more than 2 pixels outside the 640 × 480 view had no data behind it.
        int outside = 0;
        for (const QPoint corner :
             {QPoint(0, 0), QPoint(639, 0), QPoint(0, 479), QPoint(639, 479)}) {
            const QPointF source = toMoved.map(QPointF(corner));
            if (source.x() > -2 && source.y() > -2 && source.x() < 642 && source.y() < 482)
                continue;
            ++outside;
            uint8_t p[4];
            moved.pixels.pixel(corner.x(), corner.y(), p);
            // Such corners must come out fully transparent, not black.
            QCOMPARE(int(p[3]), 0);
        }
        // At least one corner must fall outside, or the transparency check above would have tested
        // nothing.
        QVERIFY(outside > 0);
    }

    // Over the bus: a median of five frames of one scene, each with an intruder somewhere
    // else, gives the clean scene on a new top layer; an unknown mode is refused, naming the
    // modes; AlignLayers names the layer it cannot match (flat grey) and leaves it as it was.
    void overTheBus()
    {
        Host host;
        // The server publishes the host's documents on the session bus under Root.
        BusServer server(&host);
        QString why;
        QVERIFY2(server.start(&why), qPrintable(why));
        // Unregistering the service name on exit lets later tests register it again.
        const auto unregister = qScopeGuard([] {
            QDBusConnection::sessionBus().unregisterService(
                QStringLiteral("org.layerquill.Canvas"));
        });
        hostfixture::BusClient client(QStringLiteral("stack-client"));
        // The call is sent asynchronously and waited on for up to 60 seconds.
        auto call = [&](const QString &path, const QString &member, const QVariantList &args = {}) {
            QDBusPendingCall pending = client.sendAsync(path, member, args);
            // QTRY_VERIFY returns on failure, which a lambda returning QDBusPendingCall cannot do.
            // The inner void lambda gives the macro a function it can return from.
            [&] { QTRY_VERIFY_WITH_TIMEOUT(pending.isFinished(), 60000); }();
            return pending;
        };

        const QImage world = scene();
        // The clean frame is the 160 × 120 crop of the reference view at (100, 80).
        const QImage clean = view(world, about(0, {})).copy(100, 80, 160, 120);
        const LayeredImage frames = intrudedFrames(clean);
        // adoptDocument returns the document's number, which forms the last part of its bus path.
        const int five = host.adoptDocument(Document::fromLayered(frames, QStringLiteral("f.psd")));
        const QString fivePath = Root + QStringLiteral("/document/%1").arg(five);

        // "middle" is not a mode name, so the call must fail, name every valid mode, and add no
        // layer.
        QDBusPendingCall refused
            = call(fivePath, QStringLiteral("AddStackLayer"), {QStringLiteral("middle")});
        QVERIFY(refused.isError());
        for (const QString &mode : stackModeNames())
            QVERIFY2(refused.error().message().contains(mode),
                     qPrintable(refused.error().message()));
        QCOMPARE(int(host.document(five).layers().size()), 5);

        QDBusPendingCall added
            = call(fivePath, QStringLiteral("AddStackLayer"), {QStringLiteral("median")});
        QVERIFY2(!added.isError(), qPrintable(added.error().message()));
        // A successful AddStackLayer returns the new layer's object path as its first argument.
        const QString layerPath
            = qvariant_cast<QDBusObjectPath>(added.reply().arguments().value(0)).path();
        QCOMPARE(call(layerPath, QStringLiteral("Name")).reply().arguments().value(0).toString(),
                 QStringLiteral("Median of 5"));
        const Layer &median = topLayer(host.document(five));
        // The path ends in the new layer's id, tying the bus object to the top layer.
        QVERIFY(layerPath.endsWith(QStringLiteral("/layer/%1").arg(median.id)));
        int wrong = 0;
        for (int y = 0; y < 120; ++y)
            for (int x = 0; x < 160; ++x) {
                uint8_t p[4];
                median.pixels.pixel(x, y, p);
                const QColor want = clean.pixelColor(x, y);
                // A pixel counts as wrong on any colour difference or on alpha below 255. With
                // intruders never overlapping, the median must match exactly, so no tolerance is
                // needed.
                wrong += p[0] != want.red() || p[1] != want.green() || p[2] != want.blue()
                    || p[3] != 255;
            }
        QCOMPARE(wrong, 0);

        const LayeredImage pair = shiftedAndGrey(world);
        const int two = host.adoptDocument(Document::fromLayered(pair, QStringLiteral("p.psd")));
        const QString twoPath = Root + QStringLiteral("/document/%1").arg(two);
        QDBusPendingCall aligned
            = call(twoPath, QStringLiteral("AlignLayers"), {QStringLiteral("translation")});
        QVERIFY2(!aligned.isError(), qPrintable(aligned.error().message()));
        // Only the flat grey layer is reported as unmatched; the shifted view is aligned.
        QCOMPARE(aligned.reply().arguments().value(0).toStringList(),
                 QStringList{QStringLiteral("Grey")});
        const Document &doc = host.document(two);
        const Layer &left = doc.layers().back();
        // The unmatched layer keeps its offset (50, 60) and its 320 × 240 size.
        QCOMPARE(QRect(left.left, left.top, left.pixels.width(), left.pixels.height()),
                 QRect(50, 60, 320, 240));
        // The grey layer must still use the pixels it was built with: either the same data pointer
        // or the same owner.
        QVERIFY(left.pixels.data() == pair.layers[2].data
                || left.pixels.owner() == pair.layers[2].owner);
        // The shifted layer's centre marker must now lie within a pixel of the reference's.
        const Layer &shifted = doc.layers()[1];
        QVERIFY(
            QLineF(markerAt(shifted, Markers[4]), markerAt(doc.layers()[0], Markers[4])).length()
            <= 1);

        // "affine" is rejected as an alignment model over the bus.
        QVERIFY(call(twoPath, QStringLiteral("AlignLayers"), {QStringLiteral("affine")}).isError());
    }

    // The document window's Layer menu: a stack layer from its mode's entry, and Align
    // Layers with the model chosen in its dialog, the layer it could not match named.
    void fromTheWindow()
    {
        Host host;
        const QImage world = scene();
        // The frames are the same intruded 160 × 120 crops used in overTheBus().
        const int frames = host.adoptDocument(
            Document::fromLayered(intrudedFrames(view(world, about(0, {})).copy(100, 80, 160, 120)),
                                  QStringLiteral("f.psd")));
        DocumentWindow stackWindow(&host, frames);
        stackWindow.show();
        auto *median = stackWindow.findChild<QAction *>(QStringLiteral("stack-median"));
        QVERIFY(median);
        median->trigger();
        // QTRY waits because the action may finish after trigger() returns.
        QTRY_COMPARE(int(host.document(frames).layers().size()), 6);
        QCOMPARE(host.document(frames).layers().back().name, QStringLiteral("Median of 5"));
        // Undoable like every change made in the window.
        auto *undo = stackWindow.findChild<QAction *>(QStringLiteral("undo"));
        auto *redo = stackWindow.findChild<QAction *>(QStringLiteral("redo"));
        // The undo text names the last change; undo and redo must remove and restore the stack
        // layer.
        QTRY_COMPARE(undo->text(), QStringLiteral("&Undo New Stack Layer"));
        undo->trigger();
        QTRY_COMPARE(int(host.document(frames).layers().size()), 5);
        QTRY_COMPARE(redo->text(), QStringLiteral("&Redo New Stack Layer"));
        redo->trigger();
        QTRY_COMPARE(int(host.document(frames).layers().size()), 6);
        QCOMPARE(host.document(frames).layers().back().name, QStringLiteral("Median of 5"));

        const int pair = host.adoptDocument(
            Document::fromLayered(shiftedAndGrey(world), QStringLiteral("p.psd")));
        DocumentWindow alignWindow(&host, pair);
        alignWindow.show();
        // The marker position before alignment is kept so undo can be checked against it.
        const QPointF before = markerAt(host.document(pair).layers()[1], Markers[0]);
        alignWindow.findChild<QAction *>(QStringLiteral("alignLayers"))->trigger();
        auto *dialog = alignWindow.findChild<QDialog *>(QStringLiteral("alignDialog"));
        QVERIFY(dialog);
        auto *model = dialog->findChild<QComboBox *>(QStringLiteral("alignModel"));
        // Choosing the "Shift only" entry in the dialog's model box.
        model->setCurrentIndex(model->findText(QStringLiteral("Shift only")));
        dialog->accept();
        QMessageBox *told = nullptr;
        // The test waits up to 30 seconds for the window's report, a message box named
        // "stackMessage".
        QTRY_VERIFY_WITH_TIMEOUT(
            (told = alignWindow.findChild<QMessageBox *>(QStringLiteral("stackMessage"))), 30000);
        // The report must name the layer that could not be matched.
        QVERIFY2(told->text().contains(QStringLiteral("Grey")), qPrintable(told->text()));
        const Layer &shifted = host.document(pair).layers()[1];
        QCOMPARE(QRect(shifted.left, shifted.top, shifted.pixels.width(), shifted.pixels.height()),
                 QRect(0, 0, 640, 480));
        QVERIFY(QLineF(markerAt(shifted, Markers[0]),
                       markerAt(host.document(pair).layers()[0], Markers[0]))
                    .length()
                <= 1);
        QVERIFY(host.document(pair).isModified());

        auto *undoAlign = alignWindow.findChild<QAction *>(QStringLiteral("undo"));
        QTRY_COMPARE(undoAlign->text(), QStringLiteral("&Undo Align Layers"));
        undoAlign->trigger();
        // Undo must put the shifted layer's marker back exactly where it was before alignment.
        QTRY_COMPARE(markerAt(host.document(pair).layers()[1], Markers[0]), before);
    }
};

// QTEST_MAIN creates a full QApplication, which the document windows in fromTheWindow() need.
QTEST_MAIN(TestStack)
#include "tst_stacklayers.moc"
