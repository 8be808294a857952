// The Canvas host driven through the automation object model, as the insertion run drives
// it: the real layerquill-canvas on the private session bus, real pictures in a sandbox.

#include "hostfixture.h"

#include "insert/registry.h"
#include "tests/support/sandbox.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusServiceWatcher>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <limits>
#include <unistd.h>

using namespace lq::automation;
using namespace hostfixture;

namespace {

// Opaque white: the colour a new document's Background holds, and the colour flatten puts under
// transparent pixels in these tests.
const QColor White(255, 255, 255);

// True when all four channels, alpha included, differ by at most tolerance (inclusive); for
// example (255,127,127) and (255,128,126) match under the default 2, while (255,124,127) does not.
bool near(const QColor &a, const QColor &b, int tolerance = 2)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance
        && std::abs(a.blue() - b.blue()) <= tolerance
        && std::abs(a.alpha() - b.alpha()) <= tolerance;
}

// On failure prints both colours as #AARRGGBB; the actual argument is evaluated again for the
// message, so a pixel() call reaches the host twice when the check fails.
#define COMPARE_COLOUR(actual, expected) \
    QVERIFY2( \
        near((actual), (expected)), \
        qPrintable(QStringLiteral("%1 is not %2") \
                       .arg((actual).name(QColor::HexArgb), (expected).name(QColor::HexArgb))))

// A call that must be refused with a message, leaving the host up.
#define VERIFY_REFUSED(statement) \
    do { \
        bool refused = false; \
        try { \
            statement; \
        } catch (const lq::Error &e) { \
            refused = true; \
            QVERIFY2(!e.description().isEmpty(), #statement); \
        } \
        QVERIFY2(refused, "not refused: " #statement); \
    } while (false)

// A layer's position and size in canvas pixels; left and top go negative when the layer starts
// above or to the left of the canvas.
struct Bounds
{
    int left, top, width, height;
    // Memberwise equality over all four fields, which QCOMPARE uses; a mismatch is printed by the
    // QTest::toString specialisation below.
    bool operator==(const Bounds &o) const = default;
};

// Asks the host four separate times, once each for Left, Top, Width and Height of the object at
// layerPath; a reply with no values gives an invalid QVariant, which toInt turns into 0.
Bounds boundsOf(const CanvasObject &doc, const QString &layerPath)
{
    return Bounds{call(doc, layerPath, QStringLiteral("Left")).value(0).toInt(),
                  call(doc, layerPath, QStringLiteral("Top")).value(0).toInt(),
                  call(doc, layerPath, QStringLiteral("Width")).value(0).toInt(),
                  call(doc, layerPath, QStringLiteral("Height")).value(0).toInt()};
}

} // namespace

// Lets Bounds be a QTest data column and be read back with QFETCH, as layerOffTheCanvasAddsNothing
// does.
Q_DECLARE_METATYPE(Bounds)

QT_BEGIN_NAMESPACE
namespace QTest {
// QTest calls this to print a Bounds when QCOMPARE fails, and frees the string itself, hence the
// qstrdup copy of the temporary.
template<> char *toString(const Bounds &b)
{
    return qstrdup(qPrintable(
        QStringLiteral("(%1, %2) %3 x %4").arg(b.left).arg(b.top).arg(b.width).arg(b.height)));
}
} // namespace QTest
QT_END_NAMESPACE

class TestCanvasHost : public QObject
{
    Q_OBJECT

private:
    // The current test's client object; init makes it, and cleanup drops it before stopping the
    // host.
    std::shared_ptr<Application> m_app;
    // A fresh folder per test, so the pictures written by one test never meet another.
    std::unique_ptr<Sandbox> m_sandbox;

    // Runs the whole open, flatten, copy, paste and close pass for one picture into target, and
    // returns the pasted layer.
    std::shared_ptr<Layer> insert(const std::shared_ptr<Document> &target, const QString &picture)
    {
        return insertPicture(*m_app, target, picture);
    }

    // Reads Count from the host's document collection over the Canvas binding; gives -1 when no
    // application object exists, so a comparison with a real count then fails.
    int documentCount()
    {
        return m_app ? call(canvas(m_app), QStringLiteral("/org/layerquill/Canvas/Documents"),
                            QStringLiteral("Count"))
                           .value(0)
                           .toInt()
                     : -1;
    }

private Q_SLOTS:
    // Runs once before all tests: they need a session bus, and the binding must start from the
    // default with LAYERQUILL_HOST unset.
    void initTestCase()
    {
        QVERIFY2(QDBusConnection::sessionBus().isConnected(),
                 "run the tests inside dbus-run-session");
        qunsetenv("LAYERQUILL_HOST");
        bindFromEnvironment();
    }

    // Stops any host left over, so CreateObject must launch a new one; launchedHost() proves it
    // did, rather than connecting to a stray host.
    void init()
    {
        stopHost();
        m_sandbox = std::make_unique<Sandbox>();
        m_app = CreateObject(QStringLiteral("Photoshop.Application"));
        QVERIFY(m_app->launchedHost());
    }

    void cleanup()
    {
        // The client object goes first, then the host is stopped along with every document still
        // open.
        m_app.reset();
        stopHost();
    }

    void cleanupTestCase() { stopHost(); }

    // A new document is 504 x 360 with a single Background layer of 3 channels (no alpha), white
    // from corner (0,0) to corner (503,359), and counts as saved.
    void newDocumentDefaults()
    {
        std::shared_ptr<Document> doc = m_app->Documents()->add();
        QCOMPARE(doc->Width(), 504.0);
        QCOMPARE(doc->Height(), 360.0);
        const QStringList layers = layerPaths(canvas(doc));
        QCOMPARE(layers.size(), 1);
        QCOMPARE(call(canvas(doc), layers[0], QStringLiteral("Name")).value(0).toString(),
                 QStringLiteral("Background"));
        QCOMPARE(call(canvas(doc), layers[0], QStringLiteral("Channels")).value(0).toInt(), 3);
        QCOMPARE(boundsOf(canvas(doc), layers[0]), (Bounds{0, 0, 504, 360}));
        COMPARE_COLOUR(pixel(canvas(doc), 0, 0), White);
        COMPARE_COLOUR(pixel(canvas(doc), 503, 359), White);
        QCOMPARE(
            call(canvas(doc), canvas(doc).objectPath(), QStringLiteral("Saved")).value(0).toBool(),
            true);
    }

    // Flatten composites over white: half-transparent red with alpha 128 gives green and blue 255
    // * 127/255 = 127 and red 255; fully transparent pixels turn white; opaque ones stay as they
    // were.
    void flattenPutsPixelsOverWhite_data()
    {
        QTest::addColumn<QColor>("colour");
        QTest::addColumn<QColor>("flattened");
        QTest::newRow("half transparent red") << QColor(255, 0, 0, 128) << QColor(255, 127, 127);
        QTest::newRow("fully transparent") << QColor(0, 0, 0, 0) << White;
        QTest::newRow("opaque blue") << QColor(0, 0, 255) << QColor(0, 0, 255);
    }
    // An opened PNG with alpha, once flattened, is one 3-channel layer named Background; both
    // corners are checked so the whole layer is known to be composited.
    void flattenPutsPixelsOverWhite()
    {
        QFETCH(QColor, colour);
        QFETCH(QColor, flattened);
        std::shared_ptr<Document> doc
            = m_app->Open(writeSolid(*m_sandbox, QStringLiteral("p.png"), 40, 30, colour));
        QCOMPARE(doc->Width(), 40.0);
        doc->flatten();
        const QStringList layers = layerPaths(canvas(doc));
        QCOMPARE(layers.size(), 1);
        QCOMPARE(call(canvas(doc), layers[0], QStringLiteral("Name")).value(0).toString(),
                 QStringLiteral("Background"));
        QCOMPARE(call(canvas(doc), layers[0], QStringLiteral("Channels")).value(0).toInt(), 3);
        COMPARE_COLOUR(pixel(canvas(doc), 0, 0), flattened);
        COMPARE_COLOUR(pixel(canvas(doc), 39, 29), flattened);
    }

    // Each row's expected offsets follow the formula below; for example (504 - 101) / 2 = 201.5
    // floors to 201, and (504 - 505) / 2 = -0.5 floors to -1, not to 0 as truncation would give.
    void pasteCentresTheCopy_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("left");
        QTest::addColumn<int>("top");
        // offset = floor((canvas - picture) / 2) on a 504 x 360 canvas
        QTest::newRow("even") << 100 << 50 << 202 << 155;
        QTest::newRow("odd rounds down") << 101 << 51 << 201 << 154;
        QTest::newRow("larger than the canvas") << 600 << 400 << -48 << -20;
        QTest::newRow("one wider rounds towards minus") << 505 << 361 << -1 << -1;
        QTest::newRow("same size") << 504 << 360 << 0 << 0;
    }
    // The layer is named after the file with only its last suffix removed ("photo.v2.jpg" becomes
    // "photo.v2"); its bounds match the row, and the paste marks the document unsaved.
    void pasteCentresTheCopy()
    {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(int, left);
        QFETCH(int, top);
        const QColor green(0, 160, 0);
        std::shared_ptr<Document> target = m_app->Documents()->add();
        insert(target,
               writeSolid(*m_sandbox, QStringLiteral("photo.v2.jpg"), width, height, green));
        const QStringList layers = layerPaths(canvas(target));
        QCOMPARE(layers.size(), 2);
        QCOMPARE(call(canvas(target), layers[1], QStringLiteral("Name")).value(0).toString(),
                 QStringLiteral("photo.v2"));
        QCOMPARE(boundsOf(canvas(target), layers[1]), (Bounds{left, top, width, height}));
        // The composite shows the picture exactly there.
        const int x0 = std::max(left, 0), y0 = std::max(top, 0);
        COMPARE_COLOUR(pixel(canvas(target), x0, y0), green);
        // The column just left of the layer is checked only when one exists on the canvas.
        if (left > 0)
            COMPARE_COLOUR(pixel(canvas(target), left - 1, top), White);
        // The pixel just right of the layer's bottom row must be white whenever the layer ends
        // before the right edge.
        if (left + width < 504)
            COMPARE_COLOUR(pixel(canvas(target), left + width, top + height - 1), White);
        // The layer's last pixel that lies on the canvas, clamped to column 503 and row 359; for
        // 600 x 400 at (-48,-20) this is (503,359).
        COMPARE_COLOUR(
            pixel(canvas(target), std::min(left + width, 504) - 1, std::min(top + height, 360) - 1),
            green);
        QCOMPARE(call(canvas(target), canvas(target).objectPath(), QStringLiteral("Saved"))
                     .value(0)
                     .toBool(),
                 false);
    }

    // A 100 x 50 paste lands at ((504-100)/2, (360-50)/2) = (202,155), so its last pixel is
    // (301,204) and (302,205) lies outside it.
    void resizeCanvasAnchorsTopLeft()
    {
        const QColor red(200, 0, 0);
        std::shared_ptr<Document> target = m_app->Documents()->add();
        insert(target, writeSolid(*m_sandbox, QStringLiteral("r.png"), 100, 50, red));
        const QString pasted = layerPaths(canvas(target)).at(1);

        // Growing with the top-left anchor leaves every layer's offset alone; only the Background
        // grows, filled white.
        target->ResizeCanvas(800, 600, AnchorTopLeft);
        QCOMPARE(target->Width(), 800.0);
        QCOMPARE(target->Height(), 600.0);
        QCOMPARE(boundsOf(canvas(target), pasted), (Bounds{202, 155, 100, 50}));
        QCOMPARE(boundsOf(canvas(target), layerPaths(canvas(target)).at(0)),
                 (Bounds{0, 0, 800, 600}));
        COMPARE_COLOUR(pixel(canvas(target), 799, 599), White); // the background grew white
        COMPARE_COLOUR(pixel(canvas(target), 202, 155), red);
        COMPARE_COLOUR(pixel(canvas(target), 301, 204), red);
        COMPARE_COLOUR(pixel(canvas(target), 302, 205), White);

        // Shrinking cuts the canvas at the right and bottom only; the layer keeps its pixels.
        target->ResizeCanvas(250, 180, AnchorTopLeft);
        QCOMPARE(boundsOf(canvas(target), pasted), (Bounds{202, 155, 100, 50}));
        QCOMPARE(boundsOf(canvas(target), layerPaths(canvas(target)).at(0)),
                 (Bounds{0, 0, 250, 180}));
        COMPARE_COLOUR(pixel(canvas(target), 249, 179), red);
        // Growing again shows red at (301,204), so the cut never discarded the layer's pixels;
        // (399,299) shows that the Background regrew white.
        target->ResizeCanvas(400, 300, AnchorTopLeft);
        COMPARE_COLOUR(pixel(canvas(target), 301, 204), red);
        COMPARE_COLOUR(pixel(canvas(target), 399, 299), White);
    }

    // Sizes come from a 100 x 60 picture: 33.3% of 100 is 33.3, rounded to 33, and 10% of 60 gives
    // 6.
    void resizeLayerKeepsTopLeft_data()
    {
        QTest::addColumn<double>("horizontal");
        QTest::addColumn<double>("vertical");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::newRow("50%") << 50.0 << 50.0 << 50 << 30;
        QTest::newRow("200%") << 200.0 << 200.0 << 200 << 120;
        QTest::newRow("50% by 200%") << 50.0 << 200.0 << 50 << 120;
        QTest::newRow("fraction rounds") << 33.3 << 10.0 << 33 << 6;
    }
    // The 100 x 60 paste starts at ((504-100)/2, (360-60)/2) = (202,150); resizing with the
    // top-left anchor keeps that corner whatever the scale, and the pixel diagonally past the new
    // bottom-right corner is background.
    void resizeLayerKeepsTopLeft()
    {
        QFETCH(double, horizontal);
        QFETCH(double, vertical);
        QFETCH(int, width);
        QFETCH(int, height);
        const QColor blue(20, 40, 220);
        std::shared_ptr<Document> target = m_app->Documents()->add();
        std::shared_ptr<Layer> layer
            = insert(target, writeSolid(*m_sandbox, QStringLiteral("b.png"), 100, 60, blue));
        layer->Resize(horizontal, vertical, AnchorTopLeft);
        const QString path = canvas(layer).objectPath();
        QCOMPARE(boundsOf(canvas(target), path), (Bounds{202, 150, width, height}));
        COMPARE_COLOUR(pixel(canvas(target), 202 + width / 2, 150 + height / 2), blue);
        COMPARE_COLOUR(pixel(canvas(target), 202 + width - 1, 150 + height - 1), blue);
        COMPARE_COLOUR(pixel(canvas(target), 202 + width, 150 + height), White);
    }

    // The rule: the canvas takes the whole size of the first picture, or of any later picture that
    // is wider or taller than the size tracked so far; 1000x500 then 800x900 ends at 800x900, and
    // the width shrinks because 900 exceeds 500.
    void canvasFollowsTheRunsRule_data()
    {
        QTest::addColumn<QList<QSize>>("pictures");
        QTest::addColumn<QSize>("canvas");
        QTest::newRow("1000x500 then 800x900")
            << QList<QSize>{{1000, 500}, {800, 900}} << QSize(800, 900);
        QTest::newRow("800x900 then 1000x500")
            << QList<QSize>{{800, 900}, {1000, 500}} << QSize(1000, 500);
        QTest::newRow("then smaller") << QList<QSize>{{1000, 500}, {600, 400}} << QSize(1000, 500);
        QTest::newRow("then equal") << QList<QSize>{{1000, 500}, {1000, 500}} << QSize(1000, 500);
    }
    // Repeats the insertion run by hand, resizing the target before each paste when the rule asks,
    // so that each picture is centred on the canvas as it stands at that moment.
    void canvasFollowsTheRunsRule()
    {
        QFETCH(QList<QSize>, pictures);
        QFETCH(QSize, canvas);
        std::shared_ptr<Document> target = m_app->Documents()->add();
        double trackedWidth = 0, trackedHeight = 0;
        for (qsizetype i = 0; i < pictures.size(); ++i) {
            std::shared_ptr<Document> doc = m_app->Open(
                writeSolid(*m_sandbox, QStringLiteral("p%1.jpg").arg(i), pictures[i].width(),
                           pictures[i].height(), QColor(90, 90, 90)));
            doc->flatten();
            doc->Selection()->SelectAll();
            doc->Selection()->Copy();
            m_app->setActiveDocument(target);
            // Compares the flattened picture's size against the tracked size, not against the
            // target canvas, and resizes to both of the picture's dimensions at once.
            if (i == 0 || doc->Width() > trackedWidth || doc->Height() > trackedHeight) {
                trackedWidth = doc->Width();
                trackedHeight = doc->Height();
                target->ResizeCanvas(trackedWidth, trackedHeight, AnchorTopLeft);
            }
            target->Paste();
            doc->Close(CloseDiscardChanges);
        }
        QCOMPARE(QSize(int(target->Width()), int(target->Height())), canvas);
        const QStringList layers = layerPaths(hostfixture::canvas(target));
        // One Background layer plus one pasted layer per picture.
        QCOMPARE(layers.size(), pictures.size() + 1);
        // The Background follows each ResizeCanvas, so it always covers exactly the final canvas.
        QCOMPARE(boundsOf(hostfixture::canvas(target), layers[0]),
                 (Bounds{0, 0, canvas.width(), canvas.height()}));
        // Each picture was centred on the canvas as it stood when it was pasted.
        const QSize last = pictures.last();
        // In every row the last picture fits within the final canvas, so the differences are
        // non-negative and integer division agrees with the host's floor; for example 600x400 on
        // 1000x500 lands at (200,50).
        QCOMPARE(boundsOf(hostfixture::canvas(target), layers.last()),
                 (Bounds{(canvas.width() - last.width()) / 2, (canvas.height() - last.height()) / 2,
                         last.width(), last.height()}));
    }

    // Closing with discard leaves no ".bak" beside the picture, and every later call through the
    // closed document's object is refused, yet its copied pixels remain on the clipboard.
    void closeDiscardsAndTheClipboardStays()
    {
        std::shared_ptr<Document> target = m_app->Documents()->add();
        std::shared_ptr<Document> doc = m_app->Open(
            writeSolid(*m_sandbox, QStringLiteral("c.png"), 30, 20, QColor(10, 200, 10)));
        doc->flatten();
        doc->Selection()->SelectAll();
        doc->Selection()->Copy();
        QCOMPARE(documentCount(), 2);
        doc->Close(CloseDiscardChanges);
        QCOMPARE(documentCount(), 1);
        // The sandbox path of the picture with ".bak" appended is where a backup would be found.
        QVERIFY(!QFile::exists(m_sandbox->path(QStringLiteral("c.png")) + QStringLiteral(".bak")));
        // Each refusal must carry a description, and the host must keep running.
        VERIFY_REFUSED(doc->Width());
        VERIFY_REFUSED(doc->flatten());
        VERIFY_REFUSED(doc->Close(CloseDiscardChanges));
        VERIFY_REFUSED(m_app->setActiveDocument(doc));
        // The copied pixels outlive their document.
        target->Paste();
        // The 30 x 20 copy is pasted at (237,170) and spans 237..266 by 170..189, so the canvas
        // centre (252,180) falls inside it.
        COMPARE_COLOUR(pixel(canvas(target), 252, 180), QColor(10, 200, 10));
        // The picture file itself is untouched.
        QCOMPARE(QImage(m_sandbox->path(QStringLiteral("c.png"))).size(), QSize(30, 20));
    }

    // The host keeps one clipboard per bus connection: each client's Paste uses its own last Copy,
    // whatever another client copied after it.
    void clipboardsArePerClient()
    {
        // Two runs side by side: each pastes what it copied itself, whatever the other did
        // in between.
        BusClient other(QStringLiteral("other"));
        std::shared_ptr<Document> target = m_app->Documents()->add();
        std::shared_ptr<Document> mine
            = m_app->Open(writeSolid(*m_sandbox, QStringLiteral("mine.png"), 40, 30, Qt::red));
        const QString theirs
            = other.open(writeSolid(*m_sandbox, QStringLiteral("theirs.png"), 40, 30, Qt::blue));
        mine->Selection()->SelectAll();
        mine->Selection()->Copy();
        other.call(theirs + QStringLiteral("/Selection"), QStringLiteral("SelectAll"));
        other.call(theirs + QStringLiteral("/Selection"), QStringLiteral("Copy"));
        mine->Close(CloseDiscardChanges);
        // Over the raw bus the close mode travels as a D-Bus int16.
        other.call(theirs, QStringLiteral("Close"), {QVariant::fromValue(qint16(2))});

        // Paste through the Canvas binding returns the new layer; the raw call beside it returns
        // that layer's object path as its first value.
        const QString myLayer = canvas(target->Paste()).objectPath();
        const QString theirLayer
            = qvariant_cast<QDBusObjectPath>(
                  other.call(canvas(target).objectPath(), QStringLiteral("Paste")).value(0))
                  .path();
        QCOMPARE(call(canvas(target), myLayer, QStringLiteral("Name")).value(0).toString(),
                 QStringLiteral("mine"));
        QCOMPARE(call(canvas(target), theirLayer, QStringLiteral("Name")).value(0).toString(),
                 QStringLiteral("theirs"));
        // Both 40 x 30 pictures are centred at (232,165), and the other client pasted last, so its
        // blue lies on top at the centre.
        COMPARE_COLOUR(pixel(canvas(target), 252, 180), QColor(Qt::blue));
        // A third client has copied nothing: nothing to paste, and says so.
        BusClient third(QStringLiteral("third"));
        const QDBusMessage refused
            = third.send(canvas(target).objectPath(), QStringLiteral("Paste"));
        QCOMPARE(refused.type(), QDBusMessage::ErrorMessage);
        QVERIFY2(refused.errorMessage().contains(QLatin1String("nothing has been copied")),
                 qPrintable(refused.errorMessage()));
        QCOMPARE(layerPaths(canvas(target)).size(), 3);
    }

    // A 6000 x 6000 16-bit picture keeps the Open busy; the Count sent after it on the same
    // connection must answer first and see only the one document, because the opened document is
    // not yet in.
    void slowOpenHoldsUpNobodyElse()
    {
        // A large picture takes a while to decode; the host answers other calls meanwhile,
        // the caller's own included, and the Open when the picture is in.
        std::shared_ptr<Document> doc = m_app->Documents()->add();
        const QString big = writeBlackPng(*m_sandbox, QStringLiteral("big.png"), 6000, 6000);
        BusClient other(QStringLiteral("other"));
        const QDBusPendingCall opening = other.sendAsync(QStringLiteral("/org/layerquill/Canvas"),
                                                         QStringLiteral("Open"), {big});
        const QDBusPendingCall count = other.sendAsync(
            QStringLiteral("/org/layerquill/Canvas/Documents"), QStringLiteral("Count"));
        QTRY_VERIFY_WITH_TIMEOUT(count.isFinished(), 20000);
        // Replies on one connection keep their order: the Open's would have come first.
        QVERIFY(!opening.isFinished());
        QCOMPARE(count.reply().arguments().value(0).toInt(), 1);
        // A call on the test's own connection is served while the other client's Open is still
        // running.
        doc->ResizeCanvas(64, 48, AnchorTopLeft);
        QCOMPARE(doc->Width(), 64.0);
        QTRY_VERIFY_WITH_TIMEOUT(opening.isFinished(), 60000);
        QVERIFY2(!opening.isError(), qPrintable(opening.error().message()));
        QCOMPARE(documentCount(), 2);
        const QString opened
            = qvariant_cast<QDBusObjectPath>(opening.reply().arguments().value(0)).path();
        // Reads Width on the opened document's path, which the Open's reply gives as its first
        // value.
        QCOMPARE(call(canvas(m_app), opened, QStringLiteral("Width")).value(0).toDouble(), 6000.0);
    }

    // The limit is 300000 pixels on a side; the "bomb" claims 20000 x 20000, within that limit, so
    // its refusal has to come from some other check in the host.
    void badFilesAreRefused_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("missing") << "missing";
        QTest::newRow("folder") << "folder";
        QTest::newRow("empty") << "empty";
        QTest::newRow("text") << "text";
        QTest::newRow("garbage named .jpg") << "garbage";
        QTest::newRow("truncated png") << "truncated png";
        QTest::newRow("truncated jpeg") << "truncated jpeg";
        QTest::newRow("wider than 300000") << "wide";
        QTest::newRow("taller than 300000") << "tall";
        QTest::newRow("huge claim, tiny data") << "bomb";
        QTest::newRow("unreadable") << "unreadable";
        QTest::newRow("name ending in ]") << "bracket";
    }
    // Each kind builds a file that Open must refuse; the document count must not change, and a new
    // document must still work afterwards.
    void badFilesAreRefused()
    {
        QFETCH(QString, kind);
        Sandbox &sb = *m_sandbox;
        QString path;
        if (kind == QLatin1String("missing")) {
            path = sb.path(QStringLiteral("nothing.png"));
        } else if (kind == QLatin1String("folder")) {
            path = sb.makeFolder(QStringLiteral("pics.png"));
        } else if (kind == QLatin1String("empty")) {
            path = sb.writeFile(QStringLiteral("empty.png"), QByteArray());
        } else if (kind == QLatin1String("text")) {
            path = sb.writeFile(QStringLiteral("notes.txt"),
                                "Just some words.\nNothing to see here.\n");
        } else if (kind == QLatin1String("garbage")) {
            // 5000 copies of one byte, in a file whose name says JPEG.
            path = sb.writeFile(QStringLiteral("photo.jpg"), QByteArray(5000, '\x17'));
        } else if (kind.startsWith(QLatin1String("truncated"))) {
            const QString name = kind.endsWith(QLatin1String("png")) ? QStringLiteral("t.png")
                                                                     : QStringLiteral("t.jpg");
            // Pixel values change from pixel to pixel, so the encoders cannot shrink the data
            // much, and halving the file cuts into the pixel data rather than only its end.
            QImage noise(300, 200, QImage::Format_RGB32);
            for (int y = 0; y < noise.height(); ++y)
                for (int x = 0; x < noise.width(); ++x)
                    noise.setPixel(
                        x, y, qRgb((x * 7919 + y * 104729) % 256, (x * y) % 256, (x ^ y) % 256));
            QVERIFY(noise.save(sb.path(name)));
            QFile file(sb.path(name));
            QVERIFY(file.open(QIODevice::ReadWrite));
            // Cuts the file to half its length, so the header is intact but the pixel data ends
            // early.
            QVERIFY(file.resize(file.size() / 2));
            path = sb.path(name);
        } else if (kind == QLatin1String("wide")) {
            path = writeClaimedPng(sb, QStringLiteral("wide.png"), 300001, 10);
        } else if (kind == QLatin1String("tall")) {
            path = writeClaimedPng(sb, QStringLiteral("tall.png"), 10, 300001);
        } else if (kind == QLatin1String("bomb")) {
            path = writeClaimedPng(sb, QStringLiteral("bomb.png"), 20000, 20000);
        } else if (kind == QLatin1String("unreadable")) {
            // Removing read permission does not stop root, so under root there is nothing to test.
            if (geteuid() == 0)
                QSKIP("root reads every file");
            path = writeSolid(sb, QStringLiteral("locked.png"), 10, 10, Qt::red);
            // Only the owner may write and nobody may read, so the open fails on access rather
            // than on content.
            QFile::setPermissions(path, QFileDevice::WriteOwner);
        } else if (kind == QLatin1String("bracket")) {
            // vips would read "[...]" at the end of a name as load options; this one is garbage
            // and must not be mistaken for "a[1].png" with options.
            writeSolid(sb, QStringLiteral("a.png"), 10, 10, Qt::red);
            // A readable a.png lies beside this file, so a host that took the bracketed suffix as
            // options and opened a.png would succeed where a refusal is expected.
            path = sb.writeFile(QStringLiteral("a.png[shrink=2]"), "not a picture");
        }
        const int before = documentCount();
        VERIFY_REFUSED(m_app->Open(path));
        QCOMPARE(documentCount(), before);
        // The host is still up and working.
        QCOMPARE(m_app->Documents()->add()->Width(), 504.0);
    }

    // The file is a PNG renamed to "shot [1]", with a space, brackets and no extension, so the
    // host must go by the given path and the file's contents to open it.
    void oddNamesOpen()
    {
        const QString path
            = writeSolid(*m_sandbox, QStringLiteral("shot [1].png"), 12, 8, Qt::blue);
        QVERIFY(QFile::rename(path, m_sandbox->path(QStringLiteral("shot [1]"))));
        std::shared_ptr<Document> doc = m_app->Open(m_sandbox->path(QStringLiteral("shot [1]")));
        QCOMPARE(doc->Width(), 12.0);
    }

    // Each picture is saved as quality-90 JPEG, then decoded both by QImage and by the host; each
    // sampled pixel, every fifth column of every third row, may differ by at most 1 in each
    // channel.
    void photosDecodeLikeOtherReaders()
    {
        // A noisy colour photo and an odd-sized one: every pixel as another libjpeg-based
        // reader sees it (channel order, row stride and chroma upsampling all show here).
        for (const QSize size : {QSize(64, 48), QSize(37, 23)}) {
            QImage photo(size, QImage::Format_RGB32);
            // A fixed seed and an unsigned linear congruential step that wraps modulo 2^32 give
            // the same noise on every run.
            quint32 seed = 7;
            for (int y = 0; y < size.height(); ++y) {
                for (int x = 0; x < size.width(); ++x) {
                    seed = seed * 1664525u + 1013904223u;
                    photo.setPixel(
                        x, y,
                        qRgb(int(seed >> 24), (x * 5 + int(seed >> 16)) & 255, (y * 7) & 255));
                }
            }
            const QString path = m_sandbox->path(QStringLiteral("photo-%1.jpg").arg(size.width()));
            QVERIFY(photo.save(path, "JPEG", 90));
            const QImage reference(path);
            std::shared_ptr<Document> doc = m_app->Open(path);
            QCOMPARE(doc->Width(), double(size.width()));
            for (int y = 0; y < size.height(); y += 3) {
                for (int x = 0; x < size.width(); x += 5) {
                    const QColor host = pixel(canvas(doc), x, y);
                    const QColor ref = reference.pixelColor(x, y);
                    const int worst = std::max({std::abs(host.red() - ref.red()),
                                                std::abs(host.green() - ref.green()),
                                                std::abs(host.blue() - ref.blue())});
                    QVERIFY2(worst <= 1,
                             qPrintable(QStringLiteral("(%1,%2): %3 vs %4")
                                            .arg(x)
                                            .arg(y)
                                            .arg(host.name(), ref.name())));
                }
            }
            // Closes with the plain mode number 2, as a script passing a bare integer would.
            doc->Close(2);
        }
    }

    // The Open is made with the test's working directory set to the sandbox, so the host must
    // resolve "near.png" against the caller's folder, not its own.
    void relativePathsAreOurs()
    {
        // The host runs in a folder of its own; a relative path names a file of the caller's.
        writeSolid(*m_sandbox, QStringLiteral("near.png"), 14, 6, Qt::red);
        const QString before = QDir::currentPath();
        QVERIFY(QDir::setCurrent(m_sandbox->root()));
        std::shared_ptr<Document> doc;
        // Catching everything lets the working directory be restored before any check can return
        // from the test early; a refused Open then shows as a null doc.
        try {
            doc = m_app->Open(QStringLiteral("near.png"));
        } catch (...) {
        }
        QDir::setCurrent(before);
        QVERIFY(doc);
        QCOMPARE(doc->Width(), 14.0);
    }

    // Each refused call must leave the host running and the documents unchanged, which the Width
    // check after the refusals confirms.
    void badCallsAreRefused()
    {
        std::shared_ptr<Document> target = m_app->Documents()->add();
        // A fresh host has nothing to paste.
        VERIFY_REFUSED(target->Paste());
        std::shared_ptr<Document> doc
            = m_app->Open(writeSolid(*m_sandbox, QStringLiteral("s.png"), 20, 20, Qt::gray));
        VERIFY_REFUSED(doc->Selection()->Copy()); // nothing selected
        doc->Selection()->SelectAll();
        doc->Selection()->Copy();
        std::shared_ptr<Layer> layer = target->Paste();

        const double nan = std::numeric_limits<double>::quiet_NaN();
        const double inf = std::numeric_limits<double>::infinity();
        // Zero, negative, NaN, infinite, above 300000 and a fraction below one are all refused as
        // canvas sizes.
        for (const auto &[w, h] : std::vector<std::pair<double, double>>{
                 {0, 10}, {10, -5}, {nan, 10}, {10, inf}, {300001, 10}, {0.2, 10}})
            VERIFY_REFUSED(target->ResizeCanvas(w, h, AnchorTopLeft));
        // Anchor values 0 and 10 are refused; 1 is accepted at the end of this test.
        VERIFY_REFUSED(target->ResizeCanvas(100, 100, 0));
        VERIFY_REFUSED(target->ResizeCanvas(100, 100, 10));
        // Layer percentages of zero, negative, NaN, infinite and 1e9 are refused.
        for (const auto &[x, y] : std::vector<std::pair<double, double>>{
                 {0, 50}, {50, -10}, {nan, 50}, {50, inf}, {1e9, 100}})
            VERIFY_REFUSED(layer->Resize(x, y, AnchorTopLeft));
        VERIFY_REFUSED(doc->Close(7));
        QCOMPARE(target->Width(), 504.0);

        // Calls as any bus client may send them: wrong types, wrong counts, unknown names.
        const CanvasObject &t = canvas(target);
        // Calls sent straight to the target's object: a string where a size belongs, a missing
        // anchor, a fractional anchor, an argument to a getter, and a member that does not exist.
        VERIFY_REFUSED(t.call(QStringLiteral("ResizeCanvas"), {QStringLiteral("wide"), 100.0, 1}));
        VERIFY_REFUSED(t.call(QStringLiteral("ResizeCanvas"), {100.0, 100.0}));
        VERIFY_REFUSED(t.call(QStringLiteral("ResizeCanvas"), {100.0, 100.0, 1.5}));
        VERIFY_REFUSED(t.call(QStringLiteral("Width"), {1}));
        VERIFY_REFUSED(t.call(QStringLiteral("Sharpen")));
        // Open with a number instead of a path, and SetActiveDocument with a path that names no
        // object.
        VERIFY_REFUSED(canvas(m_app).call(QStringLiteral("Open"), {42}));
        VERIFY_REFUSED(
            canvas(m_app).call(QStringLiteral("SetActiveDocument"), {QStringLiteral("/nowhere")}));
        // A document number the host never gave out, and a path outside any of the host's objects.
        VERIFY_REFUSED(
            call(t, QStringLiteral("/org/layerquill/Canvas/document/99"), QStringLiteral("Width")));
        VERIFY_REFUSED(
            call(t, QStringLiteral("/org/layerquill/Canvas/elsewhere"), QStringLiteral("Width")));
        // Column 504 lies one past the last column of a 504-wide canvas.
        VERIFY_REFUSED(t.call(QStringLiteral("Pixel"), {504, 0}));
        // A layer merged away by flatten is gone.
        target->flatten();
        VERIFY_REFUSED(layer->Resize(50, 50, AnchorTopLeft));

        // Members are found without regard to case, and integer sizes are taken as well.
        t.call(QStringLiteral("resizecanvas"), {640, 480, 1});
        QCOMPARE(target->Width(), 640.0);
    }

    // A second CreateObject, with the ProgID in lower case, connects to the host that init
    // launched: same process id, and a document of the first client is accepted as active without
    // a new document appearing.
    void connectsToTheRunningHost()
    {
        std::shared_ptr<Document> doc = m_app->Documents()->add();
        std::shared_ptr<Application> second = CreateObject(QStringLiteral("photoshop.application"));
        QVERIFY(!second->launchedHost());
        QCOMPARE(canvas(second).hostProcessId(), canvas(m_app).hostProcessId());
        second->setActiveDocument(doc);
        QCOMPARE(documentCount(), 1);
    }

    // After the host is killed, every call through the old objects is refused; a new CreateObject
    // launches a new host with no documents, and the old objects must not reach it.
    void deadHostFailsEveryCallThenRestarts()
    {
        std::shared_ptr<Document> target = m_app->Documents()->add();
        std::shared_ptr<Document> doc
            = m_app->Open(writeSolid(*m_sandbox, QStringLiteral("k.png"), 20, 20, Qt::gray));
        doc->flatten();
        const qint64 pid = canvas(m_app).hostProcessId();
        QVERIFY(pid > 0);
        QDBusServiceWatcher watcher(QStringLiteral("org.layerquill.Canvas"),
                                    QDBusConnection::sessionBus(),
                                    QDBusServiceWatcher::WatchForUnregistration);
        // The spy is set up before the kill, so the unregistration cannot be missed.
        QSignalSpy gone(&watcher, &QDBusServiceWatcher::serviceUnregistered);
        // SIGKILL gives the host no chance to close its documents or its bus name.
        QCOMPARE(::kill(pid_t(pid), SIGKILL), 0);
        QVERIFY(gone.wait(10000));

        VERIFY_REFUSED(doc->Selection()->SelectAll());
        VERIFY_REFUSED(doc->Width());
        VERIFY_REFUSED(target->Paste());
        VERIFY_REFUSED(doc->Close(CloseDiscardChanges));
        VERIFY_REFUSED(m_app->Documents()->add());

        m_app = CreateObject(QStringLiteral("Photoshop.Application"));
        QVERIFY(m_app->launchedHost());
        QVERIFY(canvas(m_app).hostProcessId() != pid);
        QCOMPARE(documentCount(), 0);
        QCOMPARE(m_app->Documents()->add()->Height(), 360.0);
        // The old objects stay dead: they never reach the new host's documents.
        VERIFY_REFUSED(target->Width());
    }

    // Four documents: one untouched, one resized, one opened and flattened, and one resized then
    // saved; quit lists only the changed and the flattened ones, and only those two need closing
    // before quit succeeds.
    void quitKeepsUnsavedWork()
    {
        std::shared_ptr<Document> untouched = m_app->Documents()->add();
        std::shared_ptr<Document> changed = m_app->Documents()->add();
        changed->ResizeCanvas(10, 10, AnchorTopLeft);
        std::shared_ptr<Document> flattened
            = m_app->Open(writeSolid(*m_sandbox, QStringLiteral("p.png"), 20, 20, Qt::gray));
        flattened->flatten();
        std::shared_ptr<Document> saved = m_app->Documents()->add();
        saved->ResizeCanvas(30, 30, AnchorTopLeft);
        canvas(saved).call(QStringLiteral("SaveAs"),
                           {m_sandbox->path(QStringLiteral("saved.png"))});

        // Without a display nobody can be asked: quit refuses and names what would be lost.
        const QDBusMessage reply
            = QDBusConnection::sessionBus().call(QDBusMessage::createMethodCall(
                QStringLiteral("org.layerquill.Canvas"), QStringLiteral("/org/layerquill/Canvas"),
                QStringLiteral("org.layerquill.Canvas.Application"), QStringLiteral("quit")));
        // Sent on the test's own session connection, so the reply's error name can be checked,
        // which the automation error alone does not give.
        QCOMPARE(reply.errorName(), QStringLiteral("org.layerquill.Canvas.Error.UnsavedDocuments"));
        const QString message = reply.errorMessage();
        QVERIFY2(message.contains(QLatin1String("Untitled-2 (document 2)"))
                     && message.contains(QLatin1String("p.png (document 3)"))
                     && message.contains(QLatin1String("Close 2")),
                 qPrintable(message));
        QVERIFY2(!message.contains(QLatin1String("Untitled-1"))
                     && !message.contains(QLatin1String("saved.png")),
                 qPrintable(message));
        // The refusal comes through the object model as well, and closes nothing: all four
        // documents remain.
        VERIFY_REFUSED(m_app->quit());
        QVERIFY(hostRunning());
        QCOMPARE(documentCount(), 4);
        QCOMPARE(changed->Width(), 10.0);

        // Discarded with Close 2, the rest go with the host.
        changed->Close(CloseDiscardChanges);
        flattened->Close(CloseDiscardChanges);
        // The watcher and spy are set up before quit, so the host's name going away is observed.
        QDBusServiceWatcher watcher(QStringLiteral("org.layerquill.Canvas"),
                                    QDBusConnection::sessionBus(),
                                    QDBusServiceWatcher::WatchForUnregistration);
        QSignalSpy gone(&watcher, &QDBusServiceWatcher::serviceUnregistered);
        m_app->quit();
        QVERIFY(gone.wait(10000));
        // With the host gone, even fetching the document collection is refused.
        VERIFY_REFUSED(m_app->Documents());
    }

    // The format follows the extension whatever its case, as "out.TIF" shows.
    void saveAsWritesTheComposite_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("png") << "out.png";
        QTest::newRow("jpeg") << "out.jpeg";
        QTest::newRow("tiff") << "out.TIF";
    }
    // SaveAs writes the 504 x 360 composite; the JPEG tolerance of 6 allows for lossy encoding;
    // the document becomes saved and takes the file's name as given.
    void saveAsWritesTheComposite()
    {
        QFETCH(QString, name);
        std::shared_ptr<Document> target = m_app->Documents()->add();
        insert(target,
               writeSolid(*m_sandbox, QStringLiteral("q.png"), 100, 60, QColor(200, 30, 30)));
        const QString out = m_sandbox->path(name);
        canvas(target).call(QStringLiteral("SaveAs"), {out});
        QImage saved(out);
        QCOMPARE(saved.size(), QSize(504, 360));
        QVERIFY(near(saved.pixelColor(252, 180), QColor(200, 30, 30), 6));
        QVERIFY(near(saved.pixelColor(5, 5), White, 3));
        QCOMPARE(canvas(target).call(QStringLiteral("Saved")).value(0).toBool(), true);
        QCOMPARE(canvas(target).call(QStringLiteral("Name")).value(0).toString(), name);
    }

    // Row one: 640 x 480 lands at (-68,-60), and 5% gives 32 x 24, spanning -68..-37, wholly off;
    // row two: the canvas cut to 202 x 155 ends exactly where the layer begins; row three: 600 x
    // 400 at (-48,-20) scaled to 60 x 40 spans -48..11, partly on.
    void layerOffTheCanvasAddsNothing_data()
    {
        QTest::addColumn<QSize>("picture");
        QTest::addColumn<double>("percent"); // the pasted layer's Resize
        QTest::addColumn<QSize>("canvas");   // ResizeCanvas afterwards; empty: none
        QTest::addColumn<Bounds>("bounds");  // of the pasted layer at the end
        QTest::addColumn<bool>("shows");     // whether any of it lies on the canvas
        QTest::newRow("scaled off past the top left")
            << QSize(640, 480) << 5.0 << QSize() << Bounds{-68, -60, 32, 24} << false;
        QTest::newRow("canvas cut back to its top left corner")
            << QSize(100, 50) << 100.0 << QSize(202, 155) << Bounds{202, 155, 100, 50} << false;
        QTest::newRow("partly on, as a control")
            << QSize(600, 400) << 10.0 << QSize() << Bounds{-48, -20, 60, 40} << true;
    }
    // Whether the layer shows is checked on the live canvas, in every flat and layered format
    // written, on the layer itself, and after flatten.
    void layerOffTheCanvasAddsNothing()
    {
        QFETCH(QSize, picture);
        QFETCH(double, percent);
        QFETCH(QSize, canvas);
        QFETCH(Bounds, bounds);
        QFETCH(bool, shows);
        const QColor red(220, 0, 0);
        std::shared_ptr<Document> target = m_app->Documents()->add();
        std::shared_ptr<Layer> layer = insert(target,
                                              writeSolid(*m_sandbox, QStringLiteral("wide.png"),
                                                         picture.width(), picture.height(), red));
        // At 100% no Resize call is made.
        if (percent != 100.0)
            layer->Resize(percent, percent, AnchorTopLeft);
        // An invalid QSize means the canvas keeps its size.
        if (canvas.isValid())
            target->ResizeCanvas(canvas.width(), canvas.height(), AnchorTopLeft);
        const CanvasObject &t = hostfixture::canvas(target);
        const QString pasted = hostfixture::canvas(layer).objectPath();
        QCOMPARE(boundsOf(t, pasted), bounds);
        const int width = int(target->Width()), height = int(target->Height());
        // The last canvas column the layer reaches, when it reaches any.
        const int x = std::clamp(bounds.left + bounds.width - 1, 0, width - 1);
        const QColor expected = shows ? red : White;
        COMPARE_COLOUR(pixel(t, x, 0), expected);
        // The bottom-right corner lies beyond the layer in every row, so it stays white.
        COMPARE_COLOUR(pixel(t, width - 1, height - 1), White);

        // Flat formats hold only the composite; a tolerance of 8 allows for the JPEG.
        for (const QString &name :
             {QStringLiteral("o.png"), QStringLiteral("o.jpg"), QStringLiteral("o.tif")}) {
            t.call(QStringLiteral("SaveAs"), {m_sandbox->path(name)});
            const QImage saved(m_sandbox->path(name));
            QCOMPARE(saved.size(), QSize(width, height));
            QVERIFY2(near(saved.pixelColor(x, 0), expected, 8), qPrintable(name));
        }
        // The layered files keep the layer where it is.
        for (const QString &name : {QStringLiteral("o.psd"), QStringLiteral("o.ora")}) {
            t.call(QStringLiteral("SaveAs"), {m_sandbox->path(name)});
            // Reopened, each layered file has Background plus the layer, at the same bounds even
            // where those lie off the canvas.
            std::shared_ptr<Document> reopened = m_app->Open(m_sandbox->path(name));
            const QStringList layers = layerPaths(hostfixture::canvas(reopened));
            QCOMPARE(layers.size(), 2);
            QCOMPARE(boundsOf(hostfixture::canvas(reopened), layers[1]), bounds);
            COMPARE_COLOUR(pixel(hostfixture::canvas(reopened), x, 0), expected);
            reopened->Close(CloseDiscardChanges);
        }
        // The layer itself stays whole, and merges away with nothing left of it when off.
        COMPARE_COLOUR(pixel(hostfixture::canvas(layer), bounds.width - 1, bounds.height - 1), red);
        // After flatten only Background remains, and the canvas looks exactly as before the merge.
        target->flatten();
        QCOMPARE(layerPaths(t).size(), 1);
        COMPARE_COLOUR(pixel(t, x, 0), expected);
        COMPARE_COLOUR(pixel(t, width - 1, height - 1), White);
    }

    // An unknown extension, no extension, a missing folder and a folder as target are all refused,
    // and the refusals must leave nothing behind.
    void saveAsRefusesWhatItCannotWrite()
    {
        std::shared_ptr<Document> target = m_app->Documents()->add();
        const CanvasObject &t = canvas(target);
        const QString existing = writeSolid(*m_sandbox, QStringLiteral("keep.png"), 7, 7, Qt::red);
        VERIFY_REFUSED(
            t.call(QStringLiteral("SaveAs"), {m_sandbox->path(QStringLiteral("out.xyz"))}));
        VERIFY_REFUSED(t.call(QStringLiteral("SaveAs"), {m_sandbox->path(QStringLiteral("out"))}));
        VERIFY_REFUSED(t.call(QStringLiteral("SaveAs"),
                              {m_sandbox->path(QStringLiteral("no/such/folder/out.png"))}));
        VERIFY_REFUSED(
            t.call(QStringLiteral("SaveAs"), {m_sandbox->makeFolder(QStringLiteral("dir.png"))}));
        // The existing keep.png is untouched by the refused saves.
        QCOMPARE(QImage(existing).size(), QSize(7, 7));
        // dir.png is a folder and is not counted; Hidden is included so a dot-named temporary
        // would be counted too, leaving keep.png as the only file.
        QCOMPARE(QDir(m_sandbox->root()).entryList(QDir::Files | QDir::Hidden).size(),
                 1); // no temporary left behind
    }

    // LAYERQUILL_HOST "none" gives a can't-create-object error, and an unknown value is named in
    // the error description.
    void registryFollowsLayerquillHost_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QString>("mentions");
        QTest::newRow("none") << QByteArray("none") << "can't create object";
        QTest::newRow("unknown") << QByteArray("paintbrush") << "paintbrush";
    }
    // The variable is read only when bindFromEnvironment runs, so it is set and bound before the
    // attempt, and unset and bound again before the final check.
    void registryFollowsLayerquillHost()
    {
        QFETCH(QByteArray, value);
        QFETCH(QString, mentions);
        qputenv("LAYERQUILL_HOST", value);
        bindFromEnvironment();
        bool refused = false;
        try {
            CreateObject(QStringLiteral("Photoshop.Application"));
        } catch (const lq::Error &e) {
            refused = true;
            QCOMPARE(e.number(), lq::ErrorNumber::CantCreateObject);
            QVERIFY2(e.description().contains(mentions, Qt::CaseInsensitive),
                     qPrintable(e.description()));
        }
        qunsetenv("LAYERQUILL_HOST");
        bindFromEnvironment();
        QVERIFY(refused);
    }

    // A server registered under the ProgID replaces the binding: an upper-case ProgID finds it,
    // the factory runs exactly once, and the host that init started is reused; an empty factory
    // unregisters the ProgID, so creation fails.
    void registryTakesDoubles()
    {
        int made = 0;
        registerServer(QStringLiteral("Photoshop.Application"), [&made] {
            ++made;
            return createCanvasApplication();
        });
        QVERIFY(!CreateObject(QStringLiteral("PHOTOSHOP.APPLICATION"))->launchedHost());
        QCOMPARE(made, 1);
        registerServer(QStringLiteral("Photoshop.Application"), {});
        bool refused = false;
        try {
            CreateObject(QStringLiteral("Photoshop.Application"));
        } catch (const lq::Error &e) {
            refused = e.number() == lq::ErrorNumber::CantCreateObject;
        }
        // Restores the default binding before the final check, for the tests that follow.
        bindFromEnvironment();
        QVERIFY(refused);
    }
};

// A QCoreApplication without a GUI; its event loop drives QTRY_VERIFY_WITH_TIMEOUT, the pending
// D-Bus calls and QSignalSpy::wait.
QTEST_GUILESS_MAIN(TestCanvasHost)
#include "tst_canvashost.moc"
