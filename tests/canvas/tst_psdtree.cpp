// Layered designs made by an independent writer (ag-psd on Node) go through the real host
// as a run uses it: opened, a picture pasted on top, saved, and read back by ag-psd. Every
// layer the file had comes back as it was, in its place in the tree; groups, masks, text,
// fill, shape, adjustment layers and effects are kept, and what is kept but not drawn is
// named in Differences, not in Losses.

#include "hostfixture.h"

#include "formats/testkit.h"
#include "insert/registry.h"
#include "tests/support/sandbox.h"

#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

using namespace lq::automation;
using namespace hostfixture;

namespace {

// Set at build time; the tests run maketree.js and dumptree.js from here, and npm installs ag-psd
// into its node_modules.
const QString NodeDir = QStringLiteral(LQ_NODE_DIR);

// Installs ag-psd beside its scripts once; false when Node is not there.
bool agPsdReady()
{
    // Both node and npm must be on the system; without either, initTestCase skips the whole case
    // rather than letting every row fail.
    if (!testkit::installed(QStringLiteral("node")) || !testkit::installed(QStringLiteral("npm")))
        return false;
    // Installs only when node_modules/ag-psd is absent, so later runs reuse the package; `npm ci`
    // installs exactly what the lock file in NodeDir names.
    if (!QFileInfo::exists(NodeDir + "/node_modules/ag-psd")) {
        QProcess npm;
        npm.setWorkingDirectory(NodeDir);
        npm.start(QStringLiteral("npm"), {"ci", "--no-audit", "--no-fund"});
        // Waits up to five minutes; a timeout or a non-zero exit aborts the whole test binary with
        // npm's error output, since no test here can run without the package.
        if (!npm.waitForFinished(300000) || npm.exitCode() != 0)
            qFatal("npm ci failed: %s", npm.readAllStandardError().constData());
    }
    return true;
}

// Runs dumptree.js on a file and parses its standard output as a JSON object; the tests read its
// "resources", "layers" (top-level, each with name, left, top, right and mask) and "merged" keys.
// A failing script only warns, and output that is not a JSON object comes back as an empty object,
// which checkRoundTrip rejects.
QJsonObject dump(const QString &psd)
{
    QByteArray out, err;
    if (testkit::run(QStringLiteral("node"), {NodeDir + "/dumptree.js", psd}, &out, 120000, &err)
        != 0)
        qWarning("dumptree.js failed: %s", err.constData());
    return QJsonDocument::fromJson(out).object();
}

// A bus reply is a list of values; the first is read as a string list, and an empty reply gives an
// empty list.
QStringList strings(const QVariantList &values)
{
    return values.value(0).toStringList();
}

// Reads an object path out of a reply value; a value holding no QDBusObjectPath gives an empty
// path, which then fails the comparison it is used in.
QString path(const QVariant &value)
{
    return value.value<QDBusObjectPath>().path();
}

} // namespace

// Each test gets its own host process and sandbox; only the pasted picture, kept in m_files, lasts
// for the whole case.
class TestPsdTree : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (!agPsdReady())
            QSKIP("Node is not installed");
        m_files = std::make_unique<Sandbox>();
        // A 3 x 3 picture written once and pasted by checkRoundTrip and treeOnTheBus; its base
        // name "dot" becomes the pasted layer's name.
        m_picture = writeSolid(*m_files, QStringLiteral("dot.png"), 3, 3, QColor(250, 20, 200));
    }

    void init()
    {
        // Stopping first means every test talks to a fresh host, so state left by one row cannot
        // leak into the next.
        stopHost();
        m_sandbox = std::make_unique<Sandbox>();
        m_app = CreateObject(QStringLiteral("Photoshop.Application"));
    }

    void cleanup()
    {
        // The Application is released before the host is stopped, and the sandbox goes last, after
        // nothing refers to its files.
        m_app.reset();
        stopHost();
        m_sandbox.reset();
    }

    void cleanupTestCase() { stopHost(); }

    // Each row names the design maketree.js builds, the Kind of every layer in the order
    // layerPaths lists them, and the lines Differences must contain.
    void roundTrip_data()
    {
        QTest::addColumn<QString>("content");
        QTest::addColumn<QStringList>("kinds");
        QTest::addColumn<QStringList>("differences");
        const QString px = QStringLiteral("pixel"), group = QStringLiteral("group");
        // Three pixel layers and two groups in one flat list; each group follows its members, as
        // treeOnTheBus shows for this same design.
        QTest::newRow("groups") << "group" << QStringList{px, px, px, group, group}
                                << QStringList{};
        QTest::newRow("layer masks") << "mask" << QStringList{px, px, px} << QStringList{};
        QTest::newRow("shape with vector mask")
            << "vector-mask" << QStringList{px, "shape"} << QStringList{};
        QTest::newRow("text") << "text" << QStringList{px, "text"} << QStringList{};
        QTest::newRow("fill") << "fill" << QStringList{px, "fill"} << QStringList{};
        QTest::newRow("adjustment")
            << "adjustment" << QStringList{px, "adjustment"} << QStringList{};
        // The drop shadow is drawn; the bevel is not.
        QTest::newRow("effects") << "effects" << QStringList{px, px, px}
                                 << QStringList{"layer effects of \u201cbevelled\u201d"};
        // Every kind at once, so one file checks that they survive side by side; only the bevel is
        // named as not drawn.
        QTest::newRow("poster") << "poster"
                                << QStringList{px,    "fill", px, px, "shape",     group,
                                               group, "text", px, px, "adjustment"}
                                << QStringList{"layer effects of \u201cbevelled\u201d"};
    }

    void roundTrip()
    {
        QFETCH(QString, content);
        QFETCH(QStringList, kinds);
        QFETCH(QStringList, differences);
        const QString source = m_sandbox->path(content + ".psd");
        QByteArray err;
        // Node's error output is the failure message, so a broken generator script shows why.
        QVERIFY2(testkit::run(QStringLiteral("node"), {NodeDir + "/maketree.js", source, content},
                              nullptr, 120000, &err)
                     == 0,
                 err.constData());
        checkRoundTrip(source, kinds, differences);
    }

    // GIMP writes groups and masks its own way.
    void gimpGroupAndMaskRoundTrip()
    {
        // Skipped, not failed, without GIMP, as the Node rows are without Node.
        if (!testkit::installed(testkit::Gimp))
            QSKIP("GIMP is not installed");
        const QString source = m_sandbox->path(QStringLiteral("gimp tree.psd"));
        // An 8 x 8 image: a filled background and a group at 70% opacity holding a 5 x 5 layer at
        // offset (2, 1), masked by a 2 x 3 rectangle at (3, 2); saved as PSD, then "saved" is
        // reported so the test knows the script reached its end.
        const QString form
            = QStringLiteral(
                  "(let* ((img (car (gimp-image-new 8 8 RGB)))"
                  "       (bg (car (gimp-layer-new img 8 8 RGB-IMAGE \"Background\" 100 "
                  "LAYER-MODE-NORMAL)))"
                  "       (grp (car (gimp-layer-group-new img)))"
                  "       (a (car (gimp-layer-new img 5 5 RGBA-IMAGE \"masked\" 100 "
                  "LAYER-MODE-NORMAL))))"
                  "  (gimp-image-insert-layer img bg 0 -1)"
                  "  (gimp-context-set-foreground '(30 60 90)) (gimp-drawable-fill bg "
                  "FILL-FOREGROUND)"
                  "  (gimp-image-insert-layer img grp 0 -1) (gimp-item-set-name grp \"Group\") "
                  "(gimp-layer-set-opacity grp 70)"
                  "  (gimp-image-insert-layer img a grp 0) (gimp-layer-set-offsets a 2 1)"
                  "  (gimp-context-set-foreground '(200 100 0)) (gimp-drawable-fill a "
                  "FILL-FOREGROUND)"
                  "  (gimp-image-select-rectangle img CHANNEL-OP-REPLACE 3 2 2 3)"
                  "  (gimp-layer-add-mask a (car (gimp-layer-create-mask a ADD-MASK-SELECTION)))"
                  "  (gimp-selection-none img)"
                  "  (file-psd-save RUN-NONINTERACTIVE img bg %1 %1 0 0)"
                  "  (report \"saved\"))")
                  .arg(testkit::schemeString(source));
        QCOMPARE(testkit::gimp(form), QStringList{"saved"});
        // Background and "masked" as pixel layers, then the group after its member.
        checkRoundTrip(source,
                       {QStringLiteral("pixel"), QStringLiteral("pixel"), QStringLiteral("group")},
                       {});
    }

private:
    void checkRoundTrip(const QString &source, const QStringList &kinds,
                        const QStringList &differences)
    {
        // Expectations run in order: no Losses at all, exactly as many Differences as expected
        // with each expected text found somewhere in them, and the kinds in layerPaths order.
        std::shared_ptr<Document> doc = m_app->Open(source);
        const CanvasObject &d = canvas(doc);
        QCOMPARE(strings(d.call(QStringLiteral("Losses"))), QStringList());
        const QStringList shown = strings(d.call(QStringLiteral("Differences")));
        QCOMPARE(shown.size(), differences.size());
        for (const QString &expected : differences)
            QVERIFY2(shown.join('\n').contains(expected), qPrintable(shown.join('\n')));
        QStringList actualKinds;
        for (const QString &layer : layerPaths(d))
            actualKinds << call(d, layer, QStringLiteral("Kind")).value(0).toString();
        QCOMPARE(actualKinds, kinds);

        // With Losses empty, SaveAs asks nothing, so the call returns without any answer being
        // given.
        std::shared_ptr<Layer> pasted = insertPicture(*m_app, doc, m_picture);
        const QString saved
            = m_sandbox->path(QFileInfo(source).completeBaseName() + " with dot.psd");
        d.call(QStringLiteral("SaveAs"), {saved}); // nothing to lose: no question asked

        // Source and result are both read by ag-psd, so the comparison rests on an independent
        // reader and not on the host's own parser.
        const QJsonObject before = dump(source), after = dump(saved);
        QVERIFY(!before.isEmpty() && !after.isEmpty());
        // Image resources must come back unchanged, byte for byte as ag-psd reports them.
        QCOMPARE(after.value("resources"), before.value("resources"));
        const QJsonArray was = before.value("layers").toArray(),
                         is = after.value("layers").toArray();
        // Exactly one new top-level layer; every earlier one must equal its JSON before the paste,
        // and a mismatch prints both in compact form.
        QCOMPARE(is.size(), was.size() + 1);
        for (qsizetype i = 0; i < was.size(); ++i)
            QVERIFY2(
                is[i] == was[i],
                qPrintable(
                    QStringLiteral("top-level layer %1:\nwas %2\nis  %3")
                        .arg(i)
                        .arg(QString::fromUtf8(
                                 QJsonDocument(was[i].toObject()).toJson(QJsonDocument::Compact)),
                             QString::fromUtf8(
                                 QJsonDocument(is[i].toObject()).toJson(QJsonDocument::Compact)))));
        // The pasted layer is the last top-level entry; a 3-pixel picture centred on the 8-pixel
        // canvas lands at (8 - 3) / 2 = 2, so left 2, top 2, right 2 + 3 = 5.
        const QJsonObject top = is.last().toObject();
        QCOMPARE(top.value("name").toString(), QStringLiteral("dot"));
        QCOMPARE(QList<int>({top.value("left").toInt(), top.value("top").toInt(),
                             top.value("right").toInt()}),
                 QList<int>({2, 2, 5}));
        // Its parent is the document itself: pasting on top of a design whose top layer is a group
        // does not put the picture into that group.
        QCOMPARE(path(call(d, canvas(pasted).objectPath(), QStringLiteral("Parent")).value(0)),
                 canvas(doc).objectPath());

        // The merged image is our composite, pixel for pixel.
        const QJsonArray merged = after.value("merged").toArray();
        // RGBA values row by row for an 8 x 8 canvas, 256 in all; pixel (3, 2) starts at (2 * 8 +
        // 3) * 4 = 76.
        QCOMPARE(merged.size(), 8 * 8 * 4);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) {
                const QVariantList rgba = d.call(QStringLiteral("Pixel"), {x, y}).value(0).toList();
                const int at = (y * 8 + x) * 4;
                QList<int> host, file;
                for (int c = 0; c < 4; ++c) {
                    host << rgba.value(c).toInt();
                    file << merged[at + c].toInt();
                }
                // Where the host shows full transparency both sides are zeroed, so a colour hidden
                // under alpha 0 cannot fail the test.
                if (host[3] == 0)
                    host = file = {0, 0, 0, 0}; // colour means nothing where nothing shows
                QVERIFY2(host == file, qPrintable(QStringLiteral("at %1,%2").arg(x).arg(y)));
            }
    }

private slots:
    // Copy with a group on top copies its members composited, cut to where they show;
    // resizing a group scales its members, nested ones too, about the anchor point of the box
    // they fill together.
    void groupCopiedAndResized()
    {
        const QString source = m_sandbox->path(QStringLiteral("group.psd"));
        QCOMPARE(testkit::run(QStringLiteral("node"),
                              {NodeDir + "/maketree.js", source, QStringLiteral("group")}),
                 0);
        std::shared_ptr<Document> doc = m_app->Open(source);
        const CanvasObject &d = canvas(doc);
        // Background, "in group" (1, 1, 4 x 4), "deep" (3, 3, 4 x 4), Passing, Group.
        const QStringList layers = layerPaths(d);
        QCOMPARE(layers.size(), 5);
        // Left, Top, Width and Height of one layer, read member by member over the bus.
        auto geometry = [&](const QString &layer) {
            QList<int> out;
            for (const char *member : {"Left", "Top", "Width", "Height"})
                out << call(d, layer, QString::fromLatin1(member)).value(0).toInt();
            return out;
        };
        // The document's selection object: select everything, copy, and Paste answers the new
        // layer's path.
        const QString selection = path(d.call(QStringLiteral("Selection")).value(0));
        call(d, selection, QStringLiteral("SelectAll"));
        call(d, selection, QStringLiteral("Copy"));
        const QString pasted = path(d.call(QStringLiteral("Paste")).value(0));
        // The box from (1, 1) to (7, 7), centred on the 8 x 8 canvas.
        QCOMPARE(geometry(pasted), (QList<int>{1, 1, 6, 6}));
        auto at = [&](int x, int y) {
            return qdbus_cast<QList<int>>(
                call(d, pasted, QStringLiteral("Pixel"), {x, y}).value(0));
        };
        QCOMPARE(at(0, 0), (QList<int>{200, 50, 50, 255}));  // "in group" alone, as it is
        QCOMPARE(at(5, 5), (QList<int>{20, 200, 140, 200})); // "deep" alone, as it is
        QCOMPARE(at(4, 0).value(3), 0);                      // neither

        // layers[4] is "Group"; its members fill the box (1, 1)-(7, 7), centre (4, 4). Doubling
        // "in group" at (1, 1): 4 + 2 * (1 - 4) = -2, width 8; "deep" at (3, 3): 4 + 2 * (3 - 4) =
        // 2, width 8. Background and the pasted layer sit outside the group and keep their boxes.
        call(d, layers[4], QStringLiteral("Resize"), {200.0, 200.0, 5});
        // Twice the size about the box's centre (4, 4).
        QCOMPARE(geometry(layers[1]), (QList<int>{-2, -2, 8, 8}));
        QCOMPARE(geometry(layers[2]), (QList<int>{2, 2, 8, 8}));
        QCOMPARE(geometry(layers[0]), (QList<int>{0, 0, 8, 8}));
        QCOMPARE(geometry(pasted), (QList<int>{1, 1, 6, 6}));
    }

    // The tree on the bus: each layer's kind, parent and members, and the flat list.
    void treeOnTheBus()
    {
        const QString source = m_sandbox->path(QStringLiteral("group.psd"));
        QCOMPARE(testkit::run(QStringLiteral("node"),
                              {NodeDir + "/maketree.js", source, QStringLiteral("group")}),
                 0);
        std::shared_ptr<Document> doc = m_app->Open(source);
        const CanvasObject &d = canvas(doc);
        // The dot is pasted first so the tree check also covers a layer added on top of a group.
        insertPicture(*m_app, doc, m_picture);
        const QStringList layers = layerPaths(d);
        QStringList names;
        for (const QString &layer : layers)
            names << call(d, layer, QStringLiteral("Name")).value(0).toString();
        QCOMPARE(names, (QStringList{"Background", "in group", "deep", "Passing", "Group", "dot"}));
        const QString document = d.objectPath();
        // Background to the document, "in group" to Group, "deep" to Passing, Passing to Group,
        // Group and the dot to the document.
        const QStringList parents = {document, layers[4], layers[3], layers[4], document, document};
        for (int i = 0; i < layers.size(); ++i)
            QCOMPARE(path(call(d, layers[i], QStringLiteral("Parent")).value(0)), parents[i]);
        // Children comes back as a marshalled array of object paths, so it is demarshalled rather
        // than converted.
        auto children = [&](const QString &layer) {
            QStringList out;
            const QDBusArgument arg
                = call(d, layer, QStringLiteral("Children")).value(0).value<QDBusArgument>();
            QList<QDBusObjectPath> paths;
            arg >> paths;
            for (const QDBusObjectPath &p : paths)
                out << p.path();
            return out;
        };
        // A group lists only its direct members, bottom first; "deep" belongs to Passing, not to
        // Group.
        QCOMPARE(children(layers[4]), (QStringList{layers[1], layers[3]}));
        QCOMPARE(children(layers[3]), QStringList{layers[2]});
        QCOMPARE(children(layers[1]), QStringList());
        // Passing's blend mode "pass" is carried onto the bus as it was in the file.
        QCOMPARE(call(d, layers[3], QStringLiteral("BlendMode")).value(0).toString(),
                 QStringLiteral("pass"));
    }

    // A larger canvas moves every layer, and each mask with its layer; a scaled layer's
    // mask scales with it.
    void masksMoveAndScaleWithTheirLayers()
    {
        const QString source = m_sandbox->path(QStringLiteral("mask.psd"));
        QCOMPARE(testkit::run(QStringLiteral("node"),
                              {NodeDir + "/maketree.js", source, QStringLiteral("mask")}),
                 0);
        std::shared_ptr<Document> doc = m_app->Open(source);
        // Read before the resize: growing the 8 x 8 canvas to 12 x 12 centred shifts everything by
        // (12 - 8) / 2 = 2, so (3, 3) must now be found at (5, 5).
        const QColor before = pixel(canvas(doc), 3, 3);
        doc->ResizeCanvas(12, 12, 5); // centred: everything moves 2 pixels right and down
        QCOMPARE(pixel(canvas(doc), 5, 5), before);
        const QString saved = m_sandbox->path(QStringLiteral("larger.psd"));
        canvas(doc).call(QStringLiteral("SaveAs"), {saved});
        // Top-level layer 1 is "masked"; its left edge is now 2, and its mask moved the same 2
        // pixels along with it, to left 3, top 3, right 7.
        const QJsonObject masked = dump(saved).value("layers").toArray()[1].toObject();
        QCOMPARE(masked.value("name").toString(), QStringLiteral("masked"));
        QCOMPARE(masked.value("left").toInt(), 2);
        const QJsonObject mask = masked.value("mask").toObject();
        QCOMPARE(QList<int>({mask.value("left").toInt(), mask.value("top").toInt(),
                             mask.value("right").toInt()}),
                 QList<int>({3, 3, 7}));

        // Layer 1 scaled to half size; the saved layer spans 2 to 5, and its mask halves from 4 to
        // 2 pixels wide (right 7 to 5, bottom to 5) while keeping left and top at 3, in its bounds
        // and in its pixel data alike.
        call(canvas(doc), layerPaths(canvas(doc))[1], QStringLiteral("Resize"), {50.0, 50.0, 1});
        const QString smaller = m_sandbox->path(QStringLiteral("smaller.psd"));
        canvas(doc).call(QStringLiteral("SaveAs"), {smaller});
        const QJsonObject scaled = dump(smaller).value("layers").toArray()[1].toObject();
        QCOMPARE(QList<int>({scaled.value("left").toInt(), scaled.value("right").toInt()}),
                 QList<int>({2, 5}));
        const QJsonObject half = scaled.value("mask").toObject();
        QCOMPARE(QList<int>({half.value("left").toInt(), half.value("top").toInt(),
                             half.value("right").toInt(), half.value("bottom").toInt()}),
                 QList<int>({3, 3, 5, 5}));
        QCOMPARE(half.value("imageData").toObject().value("width").toInt(), 2);
    }

private:
    // m_files lasts the whole case for the shared picture; m_sandbox is replaced by every init and
    // dropped by every cleanup.
    std::unique_ptr<Sandbox> m_files;
    std::unique_ptr<Sandbox> m_sandbox;
    std::shared_ptr<Application> m_app;
    QString m_picture;
};

QTEST_GUILESS_MAIN(TestPsdTree)
#include "tst_psdtree.moc"
