// The GIMP binding against one real headless GIMP: every member of the object model, read
// back from GIMP itself (layers, their order, names, offsets, sizes and pixels).

#include "insert/gimpclient.h"
#include "insert/scriptfu.h"
#include "tests/gimp/gimpserver.h"
#include "tests/support/sandbox.h"

// Qt
#include <QDir>
#include <QFileInfo>
#include <QtTest>

#include <cmath>
#include <limits>

using lq::automation::Application;
using lq::automation::Document;
using lq::automation::Layer;
using lq::scriptfu::literal;

namespace {

// Geometry of one layer as read back from GIMP. id stays -1 until filled.
struct LayerInfo
{
    qint64 id = -1;
    int width = 0, height = 0, left = 0, top = 0;
};

} // namespace

// Shares one GIMP, one sandbox and one binding across all the test functions, so every test closes
// or deletes the documents it makes.
class TestGimpClient : public QObject
{
    Q_OBJECT

private:
    GimpServer m_gimp;
    std::unique_ptr<Sandbox> m_sandbox;
    std::shared_ptr<Application> m_app;

    // The layers of an image, top first.
    QList<LayerInfo> layers(const Document &document)
    {
        // gimp-image-get-layers replies with the count followed by the ids, flattened into one
        // list by integers(). The second query joins width, height and both offsets into four
        // numbers.
        const qint64 image = lq::gimpImageId(document);
        QList<qint64> ids
            = m_gimp.integers(QStringLiteral("(gimp-image-get-layers %1)").arg(image));
        ids.removeFirst(); // the count
        QList<LayerInfo> out;
        for (qint64 id : std::as_const(ids)) {
            const QList<qint64> g = m_gimp.integers(
                QStringLiteral("(append (gimp-drawable-width %1) (gimp-drawable-height %1) "
                               "(gimp-drawable-offsets %1))")
                    .arg(id));
            out.append({id, int(g[0]), int(g[1]), int(g[2]), int(g[3])});
        }
        return out;
    }

    bool hasName(qint64 item, const QString &name)
    {
        // literal() turns the name into a Scheme string. Only a reply whose integers are exactly
        // {1} counts as a match.
        return m_gimp.integers(QStringLiteral("(string=? (car (gimp-item-get-name %1)) %2)")
                                   .arg(item)
                                   .arg(literal(name)))
            == QList<qint64>{1};
    }

    QStringList namesOf(const QList<LayerInfo> &list, const QStringList &expected)
    {
        // Names are compared inside GIMP, so no reply has to be unquoted here.
        QStringList out;
        // When GIMP confirms the name at a position, that name is used, otherwise "<other>".
        // Layers beyond the expected list are always "<other>", so with 3 layers and 2 names the
        // third reads "<other>" and the comparison fails.
        for (qsizetype k = 0; k < list.size(); ++k)
            out << (k < expected.size() && hasName(list[k].id, expected[k])
                        ? expected[k]
                        : QStringLiteral("<other>"));
        return out;
    }

    // The channels of one pixel of a drawable.
    QList<qint64> pixel(qint64 drawable, int x, int y)
    {
        // The reply starts with the channel count: 3 values follow for RGB and 4 for RGBA.
        QList<qint64> v = m_gimp.integers(
            QStringLiteral("(gimp-drawable-get-pixel %1 %2 %3)").arg(drawable).arg(x).arg(y));
        v.removeFirst(); // the channel count
        return v;
    }

    QSize canvas(const Document &document)
    {
        const QList<qint64> s = m_gimp.integers(
            QStringLiteral("(append (gimp-image-width %1) (gimp-image-height %1))")
                .arg(lq::gimpImageId(document)));
        return QSize(int(s[0]), int(s[1]));
    }

    // The insertion run's passes, as it makes them: each failing call is noted and the next
    // step goes on.
    QStringList insertPictures(const std::shared_ptr<Document> &target, const QStringList &files,
                               bool newDocument, std::shared_ptr<Layer> *lastLayer = nullptr)
    {
        QStringList errors;
        // Each step runs alone and catches only lq::Error, so one failed call never skips the
        // later steps of the same pass.
        auto step = [&](auto body) {
            try {
                body();
            } catch (const lq::Error &e) {
                errors << e.description();
            }
        };
        double trackedWidth = 0, trackedHeight = 0;
        std::shared_ptr<Document> picture;
        std::shared_ptr<Layer> layer;
        // If Open fails, picture keeps the previous pass's document, which is already closed, so
        // its calls throw. On the first pass it is still null, and need() throws ObjectRequired
        // instead.
        auto need = [&] {
            if (!picture)
                throw lq::Error(lq::ErrorNumber::ObjectRequired, QStringLiteral("Object required"));
            return picture;
        };
        for (qsizetype i = 0; i < files.size(); ++i) {
            step([&] { picture = m_app->Open(files[i]); });
            step([&] { need()->flatten(); });
            step([&] { need()->Selection()->SelectAll(); });
            step([&] { need()->Selection()->Copy(); });
            step([&] { m_app->setActiveDocument(target); });
            if (newDocument) {
                step([&] {
                    // The canvas takes both sides of the first picture, and later of any wider or
                    // taller one. For example, 120x80 followed by 60x40 leaves it at 120x80.
                    if (i == 0 || need()->Width() > trackedWidth
                        || need()->Height() > trackedHeight) {
                        trackedWidth = need()->Width();
                        trackedHeight = need()->Height();
                        // The top-left anchor keeps layers pasted earlier at their offsets while
                        // the canvas changes.
                        target->ResizeCanvas(trackedWidth, trackedHeight,
                                             lq::automation::AnchorTopLeft);
                    }
                });
            }
            // If Paste throws, layer keeps the last successful paste.
            step([&] { layer = target->Paste(); });
            step([&] { need()->Close(lq::automation::CloseDiscardChanges); });
        }
        // The caller gets the last pasted layer, or null if no paste succeeded.
        if (lastLayer)
            *lastLayer = layer;
        return errors;
    }

private slots:
    void initTestCase()
    {
        QString error;
        // GIMP is started once for the whole executable. Every later test fails if it could not be
        // reached.
        QVERIFY2(m_gimp.start(&error), qPrintable(error));
        m_sandbox = std::make_unique<Sandbox>();
        QVERIFY(m_sandbox->isValid());
        m_app = lq::createGimpApplication(QStringLiteral("127.0.0.1"), m_gimp.port(), false);
        // The binding attached to a server it did not launch; quitLeavesAGimpItDidNotStart relies
        // on this.
        QVERIFY(!m_app->launchedHost());
    }

    void newDocumentIsWhiteWithABackground()
    {
        qint64 image = -1;
        {
            // The inner block ends the document's last reference before undo is checked again
            // below.
            auto document = m_app->Documents()->add();
            image = lq::gimpImageId(*document);
            QCOMPARE(canvas(*document), QSize(504, 360));
            QCOMPARE(document->Width(), 504.0);
            QCOMPARE(document->Height(), 360.0);
            const QList<LayerInfo> list = layers(*document);
            QCOMPARE(list.size(), 1);
            QCOMPARE(namesOf(list, {QStringLiteral("Background")}),
                     QStringList{QStringLiteral("Background")});
            QCOMPARE(pixel(list[0].id, 503, 359), (QList<qint64>{255, 255, 255}));
            QCOMPARE(m_gimp.integers(QStringLiteral("(gimp-image-get-resolution %1)").arg(image)),
                     (QList<qint64>{72, 72}));
            // Undo stays off while the program works on it...
            QCOMPARE(m_gimp.integers(QStringLiteral("(gimp-image-undo-is-enabled %1)").arg(image)),
                     QList<qint64>{0});
        }
        // ...and the user has it back once the program lets the document go.
        QCOMPARE(m_gimp.integers(QStringLiteral("(gimp-image-undo-is-enabled %1)").arg(image)),
                 QList<qint64>{1});
        // The document was never closed through the binding, so the image is deleted directly in
        // GIMP.
        m_gimp.eval(QStringLiteral("(gimp-image-delete %1)").arg(image));
    }

    void newDocumentTakesTheRunsPictures()
    {
        const QString a
            = m_sandbox->writePicture(QStringLiteral("run/a.png"), 1000, 500, 0xffff0000);
        // Half transparent: flatten puts it onto white.
        const QString b
            = m_sandbox->writePicture(QStringLiteral("run/b.large.png"), 800, 900, 0x800000ff);
        const QString c
            = m_sandbox->writePicture(QStringLiteral("run/c.png"), 600, 400, 0xff00ff00);
        // Indexed, its one colour half transparent: white is not in its palette.
        QImage indexed(800, 900, QImage::Format_Indexed8);
        indexed.setColorTable({qRgba(255, 0, 0, 128)});
        indexed.fill(0);
        const QString d = m_sandbox->path(QStringLiteral("run/d.png"));
        QVERIFY(indexed.save(d));
        auto target = m_app->Documents()->add();
        // The first integer of gimp-image-list is the number of open images. Comparing it at the
        // end shows that every opened picture was closed.
        const qint64 images = m_gimp.integers(QStringLiteral("(gimp-image-list)")).first();
        QCOMPARE(insertPictures(target, {a, b, c, d}, true), QStringList());

        // 1000 x 500, then 800 x 900 is taller and replaces both sides; 600 x 400 and an equal
        // 800 x 900 leave it.
        QCOMPARE(canvas(*target), QSize(800, 900));
        const QList<LayerInfo> list = layers(*target);
        QCOMPARE(namesOf(list, {"d", "c", "b.large", "a", "Background"}),
                 (QStringList{"d", "c", "b.large", "a", "Background"}));
        // Each pasted layer is centred on the canvas as it was at its paste, and stays put.
        QCOMPARE((QList<int>{list[0].left, list[0].top, list[0].width, list[0].height}),
                 (QList<int>{0, 0, 800, 900}));
        // c, 600x400, was pasted when the canvas was 800x900: (800-600)/2 = 100 and (900-400)/2 =
        // 250.
        QCOMPARE((QList<int>{list[1].left, list[1].top, list[1].width, list[1].height}),
                 (QList<int>{100, 250, 600, 400}));
        QCOMPARE((QList<int>{list[2].left, list[2].top, list[2].width, list[2].height}),
                 (QList<int>{0, 0, 800, 900}));
        // a was pasted at (0, 0) on its own 1000x500 canvas and kept that place after the top-left
        // resize.
        QCOMPARE((QList<int>{list[3].left, list[3].top, list[3].width, list[3].height}),
                 (QList<int>{0, 0, 1000, 500}));
        QCOMPARE((QList<int>{list[4].left, list[4].top, list[4].width, list[4].height}),
                 (QList<int>{0, 0, 800, 900}));

        QCOMPARE(pixel(list[3].id, 999, 499), (QList<qint64>{255, 0, 0, 255}));
        // Half-transparent blue flattened onto white gives about 127 in red and green and 255 in
        // blue. A tolerance of 1 allows for rounding.
        const QList<qint64> flattened = pixel(list[2].id, 400, 450);
        QVERIFY2(std::abs(flattened[0] - 127) <= 1 && std::abs(flattened[1] - 127) <= 1
                     && flattened[2] == 255 && flattened[3] == 255,
                 qPrintable(QStringLiteral("%1 %2 %3 %4")
                                .arg(flattened[0])
                                .arg(flattened[1])
                                .arg(flattened[2])
                                .arg(flattened[3])));
        QCOMPARE(pixel(list[1].id, 0, 0), (QList<qint64>{0, 255, 0, 255}));
        // The indexed half-transparent red flattened onto white gives 255 red with about 127 green
        // and blue.
        const QList<qint64> fromIndexed = pixel(list[0].id, 0, 0);
        QVERIFY(fromIndexed[0] == 255 && std::abs(fromIndexed[1] - 127) <= 1
                && std::abs(fromIndexed[2] - 127) <= 1);
        // The Background grew with white where it had never been.
        QCOMPARE(pixel(list[4].id, 799, 899), (QList<qint64>{255, 255, 255}));
        // x = 799 is beyond the Background's first 504 width, so this pixel lies in the grown
        // part.
        QCOMPARE(pixel(list[4].id, 900 - 101, 400), (QList<qint64>{255, 255, 255}));
        // Every picture was closed.
        QCOMPARE(m_gimp.integers(QStringLiteral("(gimp-image-list)")).first(), images);
        target->Close(lq::automation::CloseDiscardChanges);
    }

    void canvasAnchorsAndShrinking()
    {
        auto target = m_app->Documents()->add();
        const QString p
            = m_sandbox->writePicture(QStringLiteral("anchor/p.png"), 100, 60, 0xff102030);
        // With newDocument false the canvas stays 504x360. The 100x60 picture is centred at
        // ((504-100)/2, (360-60)/2) = (202, 150).
        insertPictures(target, {p}, false);
        // Pasted at (202, 150) on 504 x 360. Bottom-right anchoring moves everything by the growth.
        target->ResizeCanvas(604, 400, 9);
        QList<LayerInfo> list = layers(*target);
        QCOMPARE(canvas(*target), QSize(604, 400));
        QCOMPARE((QList<int>{list[0].left, list[0].top}), (QList<int>{302, 190}));
        QCOMPARE((QList<int>{list[1].left, list[1].top, list[1].width, list[1].height}),
                 (QList<int>{0, 0, 604, 400}));
        QCOMPARE(pixel(list[1].id, 10, 10), (QList<qint64>{255, 255, 255}));
        // Shrinking crops the Background; other layers keep their pixels beyond the canvas.
        target->ResizeCanvas(50, 40, 1);
        list = layers(*target);
        QCOMPARE((QList<int>{list[0].left, list[0].top, list[0].width}),
                 (QList<int>{302, 190, 100}));
        QCOMPARE((QList<int>{list[1].width, list[1].height}), (QList<int>{50, 40}));
        // Anchor 0, a NaN width and a zero width are all refused.
        QVERIFY_THROWS_EXCEPTION(lq::Error, target->ResizeCanvas(100, 100, 0));
        QVERIFY_THROWS_EXCEPTION(
            lq::Error, target->ResizeCanvas(std::numeric_limits<double>::quiet_NaN(), 100, 1));
        QVERIFY_THROWS_EXCEPTION(lq::Error, target->ResizeCanvas(0, 100, 1));
        target->Close(lq::automation::CloseDiscardChanges);
    }

    void percentageResize_data()
    {
        QTest::addColumn<double>("horizontal");
        QTest::addColumn<double>("vertical");
        QTest::addColumn<int>("anchor");
        QTest::addColumn<QRect>("expected"); // offsets and size; empty: refused

        // A 200 x 100 picture pasted on 504 x 360 sits at (152, 130).
        QTest::newRow("top left kept") << 50.0 << 200.0 << 1 << QRect(152, 130, 100, 200);
        // 33.3% of 200 is 66.6, which rounds to 67, and 33.3% of 100 rounds to 33.
        QTest::newRow("rounded to whole pixels") << 33.3 << 33.3 << 1 << QRect(152, 130, 67, 33);
        QTest::newRow("enlarged") << 150.0 << 150.0 << 1 << QRect(152, 130, 300, 150);
        // Halving keeps the bottom-right corner at (352, 230), so the offsets become (352-100,
        // 230-50) = (252, 180).
        QTest::newRow("bottom right kept") << 50.0 << 50.0 << 9 << QRect(252, 180, 100, 50);
        QTest::newRow("unchanged") << 100.0 << 100.0 << 1 << QRect(152, 130, 200, 100);
        // 0.01% of 200 is 0.02, yet the layer keeps at least one pixel on each side.
        QTest::newRow("tiny stays a pixel") << 0.01 << 0.01 << 1 << QRect(152, 130, 1, 1);
        QTest::newRow("zero") << 0.0 << 50.0 << 1 << QRect();
        QTest::newRow("negative") << 50.0 << -5.0 << 1 << QRect();
        QTest::newRow("not a number")
            << std::numeric_limits<double>::quiet_NaN() << 50.0 << 1 << QRect();
        QTest::newRow("infinite") << 50.0 << std::numeric_limits<double>::infinity() << 1
                                  << QRect();
        QTest::newRow("beyond GIMP's size") << 1e9 << 50.0 << 1 << QRect();
    }

    void percentageResize()
    {
        QFETCH(double, horizontal);
        QFETCH(double, vertical);
        QFETCH(int, anchor);
        QFETCH(QRect, expected);
        const QString p
            = m_sandbox->writePicture(QStringLiteral("resize/p.png"), 200, 100, 0xff2040c0);
        auto target = m_app->Documents()->add();
        std::shared_ptr<Layer> layer;
        QCOMPARE(insertPictures(target, {p}, false, &layer), QStringList());
        QVERIFY(layer);
        // An empty rect means the resize must throw and leave the layer as pasted. Its rect then
        // becomes the pasted one.
        if (expected.isEmpty()) {
            QVERIFY_THROWS_EXCEPTION(lq::Error, layer->Resize(horizontal, vertical, anchor));
            expected = QRect(152, 130, 200, 100);
        } else {
            layer->Resize(horizontal, vertical, anchor);
        }
        const LayerInfo top = layers(*target).first();
        // The layer returned by Paste must be the top one.
        QCOMPARE(top.id, lq::gimpLayerId(*layer));
        QCOMPARE(QRect(top.left, top.top, top.width, top.height), expected);
        // Resampling keeps a solid colour solid.
        const QList<qint64> centre = pixel(top.id, top.width / 2, top.height / 2);
        // The expected channels are those the picture was written with, each allowed to differ by
        // 2.
        QVERIFY(std::abs(centre[0] - 0x20) <= 2 && std::abs(centre[1] - 0x40) <= 2
                && std::abs(centre[2] - 0xc0) <= 2);
        target->Close(lq::automation::CloseDiscardChanges);
    }

    void existingPsdKeepsItsLayersAndCanvas()
    {
        // A layered .psd made by GIMP itself: a white Background and a red "Mark" at (10, 20).
        const QString psd = m_sandbox->path(QStringLiteral("target file.psd"));
        // The image is built and saved inside GIMP, then deleted there, so only the file remains.
        m_gimp.eval(
            QStringLiteral(
                "(let* ((i (car (gimp-image-new 300 200 RGB)))"
                "       (bg (car (gimp-layer-new i 300 200 RGB-IMAGE \"Background\" 100 "
                "LAYER-MODE-NORMAL)))"
                "       (m (car (gimp-layer-new i 50 40 RGBA-IMAGE \"Mark\" 100 "
                "LAYER-MODE-NORMAL))) (p %1))"
                " (gimp-image-insert-layer i bg 0 0) (gimp-drawable-fill bg FILL-WHITE)"
                " (gimp-image-insert-layer i m 0 0) (gimp-context-set-foreground '(255 0 0))"
                " (gimp-drawable-fill m FILL-FOREGROUND) (gimp-layer-set-offsets m 10 20)"
                " (file-psd-save RUN-NONINTERACTIVE i m p p 0 0) (gimp-image-delete i))")
                .arg(literal(psd)));
        QVERIFY(QFileInfo::exists(psd));
        const QString small
            = m_sandbox->writePicture(QStringLiteral("psd/small.png"), 100, 80, 0xff00ff00);
        const QString big
            = m_sandbox->writePicture(QStringLiteral("psd/big.png"), 400, 301, 0xff0000ff);

        // The path as typed, relative to the program's folder: GIMP must still find it.
        const QString oldFolder = QDir::currentPath();
        // The relative name resolves only against the sandbox. catch(...) lets the folder be
        // restored before QVERIFY can return.
        QDir::setCurrent(m_sandbox->root());
        std::shared_ptr<Document> target;
        try {
            target = m_app->Open(QStringLiteral("target file.psd"));
        } catch (...) {
        }
        QDir::setCurrent(oldFolder);
        QVERIFY(target);
        // With newDocument false the 300x200 canvas is kept for every paste.
        QCOMPARE(insertPictures(target, {small, big}, false), QStringList());

        QCOMPARE(canvas(*target), QSize(300, 200));
        const QList<LayerInfo> list = layers(*target);
        QCOMPARE(namesOf(list, {"big", "small", "Mark", "Background"}),
                 (QStringList{"big", "small", "Mark", "Background"}));
        // big, 400x301, is centred at ((300-400)/2, (200-301)/2) = (-50, -50.5), which lands at
        // -51.
        QCOMPARE((QList<int>{list[0].left, list[0].top}), (QList<int>{-50, -51}));
        // small, 100x80, is centred at ((300-100)/2, (200-80)/2) = (100, 60).
        QCOMPARE((QList<int>{list[1].left, list[1].top}), (QList<int>{100, 60}));
        QCOMPARE((QList<int>{list[2].left, list[2].top, list[2].width, list[2].height}),
                 (QList<int>{10, 20, 50, 40}));
        QCOMPARE(pixel(list[2].id, 0, 0), (QList<qint64>{255, 0, 0, 255}));
        target->Close(lq::automation::CloseDiscardChanges);
    }

    void failingPicturesAreReportedAndTheRunGoesOn()
    {
        const QString a
            = m_sandbox->writePicture(QStringLiteral("fail/a.png"), 120, 80, 0xffff0000);
        const QString missing = m_sandbox->path(QStringLiteral("fail/missing.png"));
        const QString corrupt = m_sandbox->writeFile(QStringLiteral("fail/corrupt.jpg"),
                                                     QByteArray("not a picture at all"));
        const QString d = m_sandbox->writePicture(QStringLiteral("fail/d.png"), 60, 40, 0xff0000ff);
        auto target = m_app->Documents()->add();
        // The missing and corrupt passes fail to open, so the closed a makes their flatten, copy,
        // resize and close steps fail. Their pastes still add copies of a, and the canvas keeps
        // a's 120x80 because d is smaller.
        const QStringList errors = insertPictures(target, {a, missing, corrupt, d}, true);

        // GIMP's own messages; after a failed open the closed picture refuses the next steps.
        QVERIFY2(!errors.isEmpty() && errors.first().contains(QStringLiteral("Could not open"))
                     && errors.first().contains(missing),
                 qPrintable(errors.join(QLatin1Char('\n'))));
        QVERIFY2(errors.contains(QStringLiteral("Procedure execution of gimp-file-load failed")),
                 qPrintable(errors.join(QLatin1Char('\n'))));
        QVERIFY(m_gimp.answers());
        // Each failed pass pastes what the clipboard still holds, as the run does. GIMP keeps
        // layer names unique by numbering repeats.
        const QList<LayerInfo> list = layers(*target);
        const QStringList names{"d", "a #2", "a #1", "a", "Background"};
        QCOMPARE(namesOf(list, names), names);
        QCOMPARE(canvas(*target), QSize(120, 80));
        target->Close(lq::automation::CloseDiscardChanges);
    }

    void fileNameCannotRunCode()
    {
        // Quotes, backslashes and parentheses that would end the string and call gimp-quit if
        // spliced as they stand, in a path longer than one string literal may be.
        QString folder = QStringLiteral("inject");
        // Five folders of 110 two-byte characters, plus their slashes, come to over 1100 UTF-8
        // bytes.
        for (int k = 0; k < 5; ++k)
            folder += QLatin1Char('/') + QString(110, QChar(0xe9)); // é: two bytes each
        const QString name = QStringLiteral("x\\\") (gimp-quit 0) (\" \\\\ \\\"; end\\.png");
        const QString path
            = m_sandbox->writePicture(folder + QLatin1Char('/') + name, 30, 20, 0xff00ff00);
        QVERIFY(QFileInfo::exists(path));
        QVERIFY(path.toUtf8().size() > 1100);

        auto target = m_app->Documents()->add();
        std::shared_ptr<Layer> layer;
        QCOMPARE(insertPictures(target, {path}, true, &layer), QStringList());
        QVERIFY(m_gimp.answers());
        QCOMPARE(canvas(*target), QSize(30, 20));
        // completeBaseName drops only the last suffix, so the layer name keeps the quotes and
        // parentheses of the file name.
        QVERIFY(hasName(lq::gimpLayerId(*layer), QFileInfo(path).completeBaseName()));
        target->Close(lq::automation::CloseDiscardChanges);
    }

    void textsReachGimpUnchanged_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << QString();
        QTest::newRow("quotes and backslashes") << QStringLiteral("a\"b\\c\\\"d\\\\\"");
        QTest::newRow("trailing backslash") << QStringLiteral("end\\");
        QTest::newRow("escape-looking") << QStringLiteral("\\n\\t\\x41;");
        QTest::newRow("controls and Scheme") << QStringLiteral("line\nnext\ttab ; (quit) #t");
        QTest::newRow("long ASCII") << QString(3000, QLatin1Char('q'));
        QTest::newRow("long two-byte") << QString(1500, QChar(0xe9));
        QTest::newRow("long quotes") << QString(1200, QLatin1Char('"'));
        QTest::newRow("four-byte")
            << QString::fromUcs4(std::u32string(700, U'\U0001F600').data(), 700);
    }

    void textsReachGimpUnchanged()
    {
        QFETCH(QString, text);
        // GIMP counts the characters and sums their codes: both must match ours.
        const QList<uint> codes = text.toUcs4();
        qint64 sum = 0;
        for (uint c : codes)
            sum += c;
        const QList<qint64> got
            = m_gimp.integers(QStringLiteral("(let ((s %1)) (list (string-length s) (apply + (map "
                                             "char->integer (string->list s)))))")
                                  .arg(literal(text)));
        QCOMPARE(got, (QList<qint64>{codes.size(), sum}));
    }

    void requestsThatCannotBeSentAreRefused()
    {
        // A text holding a NUL character and an infinite number are both refused before any
        // request is built.
        QVERIFY_THROWS_EXCEPTION(lq::Error,
                                 literal(QStringLiteral("a") + QChar(0) + QStringLiteral("b")));
        QVERIFY_THROWS_EXCEPTION(lq::Error,
                                 lq::scriptfu::number(std::numeric_limits<double>::infinity()));
        // A path too long for one request is refused before anything is sent.
        try {
            // A path of 70001 characters is long enough to need more than one request.
            m_app->Open(QLatin1Char('/') + QString(70000, QLatin1Char('p')));
            QFAIL("an oversized request was sent");
        } catch (const lq::Error &e) {
            QVERIFY2(e.description().contains(QStringLiteral("65535")),
                     qPrintable(e.description()));
        }
        // The connection still works after the refusal.
        QVERIFY(m_gimp.answers());
        QVERIFY(m_app->Documents()->add());
    }

    void closeDiscardsAndClosedDocumentsRefuse()
    {
        auto document = m_app->Documents()->add();
        const qint64 image = lq::gimpImageId(*document);
        // A close mode other than CloseDiscardChanges is refused, and the document stays open.
        QVERIFY_THROWS_EXCEPTION(lq::Error, document->Close(1));
        document->Close(lq::automation::CloseDiscardChanges);
        QCOMPARE(m_gimp.integers(QStringLiteral("(gimp-image-is-valid %1)").arg(image)),
                 QList<qint64>{0});
        // Once the document is closed, every call on it throws, and setActiveDocument refuses both
        // the closed document and null.
        QVERIFY_THROWS_EXCEPTION(lq::Error, document->flatten());
        QVERIFY_THROWS_EXCEPTION(lq::Error, document->Width());
        QVERIFY_THROWS_EXCEPTION(lq::Error, m_app->setActiveDocument(document));
        QVERIFY_THROWS_EXCEPTION(lq::Error, m_app->setActiveDocument(nullptr));
    }

    void quitLeavesAGimpItDidNotStart()
    {
        // quit() leaves running a GIMP the binding did not launch.
        m_app->quit();
        QVERIFY(m_gimp.answers());
        // The binding still works.
        QVERIFY(m_app->Documents()->add());
    }

    // The binding is released while GIMP still runs. m_gimp ends GIMP only when the test object is
    // destroyed.
    void cleanupTestCase() { m_app.reset(); }
};

QTEST_GUILESS_MAIN(TestGimpClient)
#include "tst_gimpclient.moc"
