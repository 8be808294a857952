// The same "Start Inserting" through the Canvas host and through GIMP builds the same
// document: the same canvas, the same layers in the same places, and pixels equal within
// what two different resamplers and compositors may differ by.

#include "app/pointer.h"
#include "app/progressbar.h"
#include "filelist/listview.h"
#include "insert/canvasclient.h"
#include "insert/gimpclient.h"
#include "insert/run.h"
#include "tests/canvas/hostfixture.h"
#include "tests/gimp/gimpserver.h"
#include "tests/support/runwindow.h"
#include "tests/support/sandbox.h"
#include "tests/support/scriptedplatform.h"

// Qt
#include <QDBusArgument>
#include <QDBusConnection>
#include <QGroupBox>
#include <QImage>
#include <QLineEdit>
#include <QRadioButton>
#include <QtTest>

using namespace lq::automation;

namespace {

// Hands the run the host's application and keeps the document it adds, for reading back.
class KeepTarget : public Documents
{
public:
    // The kept pointer is written on every add, so the shared_ptr it points to must still exist
    // whenever add can be called.
    KeepTarget(std::shared_ptr<Documents> inner, std::shared_ptr<Document> *kept)
        : m_inner(std::move(inner))
        , m_kept(kept)
    {
    }
    // The document from the inner collection is stored through m_kept and also returned, so the
    // run and the test hold the same document. A second add would overwrite the first.
    std::shared_ptr<Document> add() override { return *m_kept = m_inner->add(); }

private:
    std::shared_ptr<Documents> m_inner;
    std::shared_ptr<Document> *m_kept;
};

// Every call goes straight to the wrapped host except Documents, which is wrapped so that whatever
// document the run adds ends up in *kept.
class Watched : public Application
{
public:
    Watched(std::shared_ptr<Application> inner, std::shared_ptr<Document> *kept)
        : m_inner(std::move(inner))
        , m_kept(kept)
    {
    }
    std::shared_ptr<lq::automation::Documents> Documents() override
    {
        // A new KeepTarget is made on each call, and each one writes to the same kept pointer.
        return std::make_shared<KeepTarget>(m_inner->Documents(), m_kept);
    }
    std::shared_ptr<Document> Open(const QString &path) override { return m_inner->Open(path); }
    void setActiveDocument(const std::shared_ptr<Document> &document) override
    {
        m_inner->setActiveDocument(document);
    }
    void quit() override { m_inner->quit(); }
    bool launchedHost() const override { return m_inner->launchedHost(); }

private:
    std::shared_ptr<Application> m_inner;
    std::shared_ptr<Document> *m_kept;
};

// One layer as read back from either host, so the two hosts' layers can be compared by value.
struct Placed
{
    QRect bounds;
    QList<QColor> samples; // at fixed fractions of the layer
};

// These are fractions of a layer's width and height, truncated to pixels: on a 1000×500 layer,
// (0.1, 0.1) reads pixel (100, 50) and (0.9, 0.2) reads (900, 100).
const QList<QPointF> SampleAt{{0.5, 0.5}, {0.1, 0.1}, {0.9, 0.2}, {0.25, 0.8}, {0.75, 0.75}};

// A smooth picture (two gradients), so that resamplers agree closely.
QString writeGradient(Sandbox &sandbox, const QString &name, int width, int height, int alpha = 255)
{
    // ARGB32 keeps the alpha argument, so d.png can be saved half transparent.
    QImage image(width, height, QImage::Format_ARGB32);
    // Red rises along x and green along y, with integer division: at x = 500 of width 1000, red is
    // 255*500/1000 = 127. Blue stays at 128.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgba(255 * x / width, 255 * y / height, 128, alpha));
    const QString path = sandbox.path(name);
    image.save(path);
    return path;
}

} // namespace

class TestGimpVsCanvas : public QObject
{
    Q_OBJECT

private:
    GimpServer m_gimp;
    std::unique_ptr<Sandbox> m_sandbox;

    // Layers of the Canvas host's document, top first.
    QList<Placed> canvasLayers(const std::shared_ptr<Document> &target)
    {
        QList<Placed> out;
        const auto &doc = hostfixture::canvas(target);
        QStringList paths = hostfixture::layerPaths(doc);
        // Reversing the paths makes index k refer to the same layer as in gimpLayers, since
        // sameDocument compares the two lists element by element.
        std::reverse(paths.begin(), paths.end());
        for (const QString &path : std::as_const(paths)) {
            auto get = [&](const char *member) {
                // Calls the named member on the layer's D-Bus path and reads the first reply value
                // as an int.
                return hostfixture::call(doc, path, QString::fromLatin1(member)).value(0).toInt();
            };
            Placed p{QRect(get("Left"), get("Top"), get("Width"), get("Height")), {}};
            for (const QPointF &f : SampleAt) {
                const QVariantList reply = hostfixture::call(
                    doc, path, QStringLiteral("Pixel"),
                    {int(f.x() * p.bounds.width()), int(f.y() * p.bounds.height())});
                const QList<int> v = qdbus_cast<QList<int>>(reply.value(0));
                // A reply that is not exactly four values becomes a default QColor instead of
                // indexing past the end.
                p.samples.append(v.size() == 4 ? QColor(v[0], v[1], v[2], v[3]) : QColor());
            }
            out.append(p);
        }
        return out;
    }

    QList<Placed> gimpLayers(const std::shared_ptr<Document> &target)
    {
        QList<Placed> out;
        QList<qint64> ids = m_gimp.integers(
            QStringLiteral("(gimp-image-get-layers %1)").arg(lq::gimpImageId(*target)));
        // The first integer is the layer count, and the layer ids follow it; the count is dropped
        // here.
        ids.removeFirst();
        for (qint64 id : std::as_const(ids)) {
            // One evaluation returns the x offset, the y offset, the width and the height, in the
            // order the QRect below expects.
            const QList<qint64> g = m_gimp.integers(
                QStringLiteral("(append (gimp-drawable-offsets %1) (gimp-drawable-width %1) "
                               "(gimp-drawable-height %1))")
                    .arg(id));
            Placed p{QRect(int(g[0]), int(g[1]), int(g[2]), int(g[3])), {}};
            for (const QPointF &f : SampleAt) {
                QList<qint64> v
                    = m_gimp.integers(QStringLiteral("(gimp-drawable-get-pixel %1 %2 %3)")
                                          .arg(id)
                                          .arg(int(f.x() * p.bounds.width()))
                                          .arg(int(f.y() * p.bounds.height())));
                // The reply starts with the channel count. Removing it leaves four values (RGBA)
                // or three (RGB); the three-value case is built as an opaque colour.
                v.removeFirst();
                p.samples.append(v.size() == 4 ? QColor(int(v[0]), int(v[1]), int(v[2]), int(v[3]))
                                               : QColor(int(v[0]), int(v[1]), int(v[2])));
            }
            out.append(p);
        }
        return out;
    }

    // Runs "Start Inserting" on files through factory; returns the document it built.
    std::shared_ptr<Document> run(const Factory &factory, const QStringList &files,
                                  const QString &percent)
    {
        // Filled in by KeepTarget when the run adds its document. It stays null if the run never
        // adds one.
        std::shared_ptr<Document> target;
        // The run creates its host under this name, so it receives a Watched wrapped around the
        // application from the given factory.
        registerServer(QStringLiteral("Photoshop.Application"),
                       [&] { return std::make_shared<Watched>(factory(), &target); });
        ScriptedPlatform dialogs;
        RunWindow window;
        if (!percent.isEmpty()) {
            // A non-empty percent selects Option5 and puts the same value into Text3 and Text4. An
            // empty one leaves the window's defaults.
            window.Option5->setChecked(true);
            window.Text3->setText(percent);
            window.Text4->setText(percent);
        }
        for (const QString &file : files)
            window.ListView1->append(file);
        window.start();
        // Any report shown through the scripted dialogs during the run is logged and counts as a
        // failure. The null return then fails the caller's QVERIFY.
        for (const auto &report : dialogs.reports())
            qWarning("%s", qPrintable(report.text));
        if (!dialogs.reports().isEmpty())
            return nullptr;
        return target;
    }

private slots:
    void initTestCase()
    {
        // The Canvas host is reached over the D-Bus session bus, so without one nothing else here
        // can work.
        QVERIFY2(QDBusConnection::sessionBus().isConnected(),
                 "run the tests inside dbus-run-session");
        QString error;
        // A single GIMP is started here and reused by both data rows.
        QVERIFY2(m_gimp.start(&error), qPrintable(error));
        m_sandbox = std::make_unique<Sandbox>();
        hostfixture::stopHost();
    }

    void sameDocument_data()
    {
        QTest::addColumn<QString>("percent");
        QTest::newRow("own size") << QString();
        QTest::newRow("scaled to 40 %") << QStringLiteral("40");
    }

    void sameDocument()
    {
        QFETCH(QString, percent);
        // Wider, then taller (the canvas follows), then smaller, then half transparent.
        const QStringList files{writeGradient(*m_sandbox, QStringLiteral("a.png"), 1000, 500),
                                writeGradient(*m_sandbox, QStringLiteral("b.png"), 800, 900),
                                writeGradient(*m_sandbox, QStringLiteral("c.png"), 301, 199),
                                writeGradient(*m_sandbox, QStringLiteral("d.png"), 500, 300, 128)};

        // The Canvas result is built first and becomes the reference. The GIMP run passes false,
        // so it connects to m_gimp's server without launching one of its own.
        const std::shared_ptr<Document> onCanvas = run(&createCanvasApplication, files, percent);
        QVERIFY(onCanvas);
        const quint16 port = m_gimp.port();
        const std::shared_ptr<Document> inGimp = run(
            [port] { return lq::createGimpApplication(QStringLiteral("127.0.0.1"), port, false); },
            files, percent);
        QVERIFY(inGimp);

        // The canvas follows the pictures (b.png is taller than a.png), so the final size checks
        // that both hosts grew it the same way.
        QCOMPARE(inGimp->Width(), onCanvas->Width());
        QCOMPARE(inGimp->Height(), onCanvas->Height());
        const QList<Placed> expected = canvasLayers(onCanvas);
        const QList<Placed> got = gimpLayers(inGimp);
        // Comparing the counts first keeps the indexed loop within both lists.
        QCOMPARE(got.size(), expected.size());
        for (qsizetype k = 0; k < got.size(); ++k) {
            QCOMPARE(got[k].bounds, expected[k].bounds);
            for (qsizetype s = 0; s < SampleAt.size(); ++s) {
                const QColor a = got[k].samples[s], b = expected[k].samples[s];
                // The largest single-channel gap counts: GIMP #ff7f4080 against Canvas #ff824080
                // gives 3, which passes; the two resamplers may differ by up to 6.
                const int difference
                    = std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()),
                                std::abs(a.blue() - b.blue()), std::abs(a.alpha() - b.alpha())});
                QVERIFY2(difference <= 6,
                         qPrintable(QStringLiteral("layer %1 sample %2: GIMP %3, Canvas host %4")
                                        .arg(k)
                                        .arg(s)
                                        .arg(a.name(QColor::HexArgb), b.name(QColor::HexArgb))));
            }
        }
        // Both documents are closed without saving before the next data row builds new ones.
        onCanvas->Close(CloseDiscardChanges);
        inGimp->Close(CloseDiscardChanges);
    }

    void cleanupTestCase()
    {
        // The empty Factory replaces the Watched factory, whose lambda refers to a local of a run
        // call that has already returned.
        registerServer(QStringLiteral("Photoshop.Application"), Factory());
        hostfixture::stopHost();
    }
};

// QTEST_MAIN rather than the GUI-less form, because RunWindow builds widgets, which need a
// QApplication.
QTEST_MAIN(TestGimpVsCanvas)
#include "tst_gimpvscanvas.moc"
