// The document window on layered files: the banner that states what the opened file held
// and the document cannot keep, the question before Save As loses anything, answered
// both ways through the real dialogs, and the format Save As picks from the dialog's filter.
// Editing: the layer list's edits, seen over the automation interface (served in this
// process on the test's private bus) and in a saved file, undone and redone; moves and
// removals in a layer tree; zoom and pan of the canvas with the part in view rendered.

#include "canvas/busserver.h"
#include "canvas/canvasview.h"
#include "canvas/documentwindow.h"
#include "canvas/formats/layered.h"
#include "canvas/host.h"
#include "canvas/layerlist.h"
#include "core/error.h"
#include "formats/testkit.h"
#include "tests/support/sandbox.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QScopeGuard>
#include <QScrollBar>
#include <QSpinBox>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <vips/vips8>

using lq::canvas::CanvasView;
using lq::canvas::DocumentWindow;
using lq::canvas::Host;
using lq::canvas::LayerList;

namespace {

// Full path to ImageMagick 6's convert. The tests that need it skip when it is not installed.
const QString Convert = QStringLiteral("/usr/bin/convert-im6.q16");

// Gives an empty array for a missing file, so a target that does not exist yet compares as "before
// = empty" in saveAsAsksBeforeLosing.
QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Answers the modal dialogs of one Save As as they appear: the file dialog with a path (and
// a filter, when given), the dialog's own replace question with Yes, any other question
// with `answer` and a warning with its only button, recording both.
class Answerer : public QObject
{
public:
    // Polls every 20 ms. The nested event loops of modal dialogs still deliver timer events, so
    // poll runs while a dialog waits.
    Answerer(const QString &path, QMessageBox::StandardButton answer,
             const QString &filter = QString())
        : m_path(path)
        , m_answer(answer)
        , m_filter(filter)
    {
        connect(&m_timer, &QTimer::timeout, this, &Answerer::poll);
        m_timer.start(20);
    }
    // The text and informative text of every message box except the file dialog's replace
    // question, in the order the boxes appeared.
    QStringList questions;

private:
    // If the name box is not built yet, poll returns and the next tick tries again. accept and
    // click are queued so that poll returns before the dialog closes its own event loop.
    void poll()
    {
        QWidget *modal = QApplication::activeModalWidget();
        if (auto *dialog = qobject_cast<QFileDialog *>(modal)) {
            // Typed into the name box, as a user does (selectFile ignores names not yet on disk).
            auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
            if (!name)
                return;
            if (!m_filter.isEmpty())
                dialog->selectNameFilter(m_filter);
            name->setText(m_path);
            QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
        } else if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            // Each box is answered once, even though it stays modal for several ticks. QPointer
            // turns a destroyed box into null, so a new box at the same address is not taken for
            // one already seen.
            if (m_seen.contains(box))
                return;
            m_seen.append(box);
            // The file dialog's overwrite confirmation is recognised by its text and always
            // answered Yes. It is not recorded as a question.
            const bool replace = box->text().contains(QLatin1String("already exists"));
            if (!replace)
                questions << box->text() + QLatin1Char('\n') + box->informativeText();
            QAbstractButton *button = box->button(replace ? QMessageBox::Yes : m_answer);
            // A box without the wanted button but with exactly one button, such as a warning, gets
            // that button. A box matching neither case is left open.
            if (!button && box->buttons().size() == 1)
                button = box->buttons().first();
            if (button)
                QMetaObject::invokeMethod(button, "click", Qt::QueuedConnection);
        }
    }

    QString m_path;
    QMessageBox::StandardButton m_answer;
    QString m_filter;
    QTimer m_timer;
    QList<QPointer<QMessageBox>> m_seen;
};

// Triggers each action whose text contains "Save". trigger returns only after the modal dialogs it
// opens have closed, so by then the Answerer has seen every question. The Answerer is destroyed on
// return, which stops its timer.
void saveAs(DocumentWindow &window, const QString &path, QMessageBox::StandardButton answer,
            QStringList *questions, const QString &filter = QString())
{
    Answerer answerer(path, answer, filter);
    for (QAction *action : window.findChildren<QAction *>()) {
        if (action->text().contains(QLatin1String("Save")))
            action->trigger(); // runs the dialogs in their own event loops, answered above
    }
    *questions = answerer.questions;
}

// A member of an object of the host served in this process, called from a connection of
// its own and waited for with the event loop running, so the host can answer.
QVariant overBus(const QString &path, const QString &member)
{
    // connectToBus returns the existing connection when one named "client" already exists.
    // qWaitFor keeps the event loop running so the host in this process can reply. On timeout or
    // error the result is a text containing "failed", which callers compare against or search for.
    QDBusConnection bus
        = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("client"));
    const QDBusPendingCall pending = bus.asyncCall(QDBusMessage::createMethodCall(
        QStringLiteral("org.layerquill.Canvas"), path, QString(), member));
    if (!QTest::qWaitFor([&] { return pending.isFinished(); }, 10000) || pending.isError())
        return QStringLiteral("(%1 %2 failed: %3)").arg(path, member, pending.error().message());
    return pending.reply().arguments().value(0);
}

// The layers as the automation interface lists them, bottom first: "name:visible:opacity".
QString layersOverBus(int document)
{
    // Layers answers with an array of object paths, which arrives as a QDBusArgument and is
    // demarshalled with qdbus_cast. Each layer then costs three more calls. A bool passed to arg
    // prints as 1 or 0, which gives entries like "green:0:255".
    const QVariant listed
        = overBus(QStringLiteral("/org/layerquill/Canvas/document/%1").arg(document),
                  QStringLiteral("Layers"));
    QStringList out;
    for (const QDBusObjectPath &layer :
         qdbus_cast<QList<QDBusObjectPath>>(listed.value<QDBusArgument>())) {
        out << QStringLiteral("%1:%2:%3")
                   .arg(overBus(layer.path(), QStringLiteral("Name")).toString())
                   .arg(overBus(layer.path(), QStringLiteral("Visible")).toBool())
                   .arg(overBus(layer.path(), QStringLiteral("Opacity")).toInt());
    }
    return out.join(QLatin1Char(' '));
}

// The same of a document in this process, or of a layered file read back.
QString layersOf(const lq::canvas::Document &document)
{
    // Uses the same format as layersOverBus, so the document, the bus and a file read back all
    // compare as equal strings.
    QStringList out;
    for (const lq::canvas::Layer &layer : document.layers())
        out << QStringLiteral("%1:%2:%3").arg(layer.name).arg(layer.visible).arg(layer.opacity);
    return out.join(QLatin1Char(' '));
}
QString layersOf(const lq::formats::LayeredImage &image)
{
    QStringList out;
    for (const lq::formats::Layer &layer : image.layers)
        out << QStringLiteral("%1:%2:%3").arg(layer.name).arg(layer.visible).arg(layer.opacity);
    return out.join(QLatin1Char(' '));
}

// Each layer as "name/parent name", bottom first.
QString treeOf(const lq::canvas::Document &document)
{
    // A top-level layer has no parent found, so its entry ends in a bare slash, as in "Levels/".
    QStringList out;
    for (const lq::canvas::Layer &layer : document.layers()) {
        const lq::canvas::Layer *parent = document.layer(layer.parentId);
        out << layer.name + QLatin1Char('/') + (parent ? parent->name : QString());
    }
    return out.join(QLatin1Char(' '));
}

// Searches recursively for an exact match and returns the first row found. It returns null when no
// row has the name, which lets QTRY_VERIFY wait for a row to reappear.
QTreeWidgetItem *rowNamed(QTreeWidget *tree, const QString &name)
{
    const QList<QTreeWidgetItem *> found
        = tree->findItems(name, Qt::MatchExactly | Qt::MatchRecursive);
    return found.isEmpty() ? nullptr : found.first();
}

// Turns the mouse wheel over the view by notches, Ctrl held or not.
void wheel(CanvasView *view, const QPoint &at, int notches, Qt::KeyboardModifiers modifiers)
{
    // One notch is an angle delta of 120. A positive count turns the wheel away from the user. The
    // event is sent synchronously to the viewport.
    QWheelEvent event(at, view->viewport()->mapToGlobal(at), QPoint(), QPoint(0, 120 * notches),
                      Qt::NoButton, modifiers, Qt::NoScrollPhase, false);
    QApplication::sendEvent(view->viewport(), &event);
}

// Drags over the view by delta with button held.
void drag(CanvasView *view, const QPoint &from, const QPoint &delta, Qt::MouseButton button)
{
    // Press, a move halfway, a move to the end, then release with no buttons held. For example, a
    // delta of (-40, -30) passes through (-20, -15) from the start point.
    QWidget *port = view->viewport();
    auto send = [&](QEvent::Type type, const QPoint &at, Qt::MouseButtons held) {
        QMouseEvent event(type, at, port->mapToGlobal(at), button, held, Qt::NoModifier);
        QApplication::sendEvent(port, &event);
    };
    send(QEvent::MouseButtonPress, from, button);
    send(QEvent::MouseMove, from + delta / 2, button);
    send(QEvent::MouseMove, from + delta, button);
    send(QEvent::MouseButtonRelease, from + delta, Qt::NoButton);
}

QPoint scrolled(CanvasView *view)
{
    return QPoint(view->horizontalScrollBar()->value(), view->verticalScrollBar()->value());
}

} // namespace

class TestDocumentWindow : public QObject
{
    Q_OBJECT

private:
    // Each test's files live in a fresh sandbox, created in init and removed in cleanup.
    std::unique_ptr<Sandbox> m_sandbox;

    // A PSD ImageMagick stores with 16 bits a channel, which opens reduced to 8.
    QString deepPsd()
    {
        // The pixel contents do not matter. Only the 16-bit depth that convert writes, and that
        // opening reduces to 8 bits, is under test. convert's exit status is not checked.
        QImage(20, 10, QImage::Format_RGB32).save(m_sandbox->path(QStringLiteral("a.png")));
        const QString out = m_sandbox->path(QStringLiteral("deep.psd"));
        testkit::run(Convert, {m_sandbox->path(QStringLiteral("a.png")), "-depth", "16", out});
        return out;
    }

    // A PSD with a layer clipped to the one below, which OpenRaster cannot store.
    QString clippedPsd()
    {
        // Written with the program's own PSD writer, so unlike deepPsd it does not need
        // ImageMagick. The second layer is clipped to the first.
        lq::formats::LayeredImage image;
        image.width = 20;
        image.height = 10;
        image.layers.push_back(testkit::patternLayer(QStringLiteral("base"), 0, 0, 20, 10, 4, 1));
        image.layers.push_back(
            testkit::patternLayer(QStringLiteral("clipped"), 5, 5, 10, 10, 4, 2));
        image.layers.back().clipping = true;
        const QString out = m_sandbox->path(QStringLiteral("clipped.psd"));
        lq::formats::writePsd(image, out);
        return out;
    }

    // A group unfolded holding a layer and a folded group, and an adjustment layer on top.
    QString treePsd()
    {
        using namespace lq::formats;
        // parent holds the index of the group layer within image.layers. The stack becomes 0 inner
        // layer (in 1), 1 folded (in 3), 2 outer layer (in 3), 3 unfolded, 4 Levels at the top
        // level. folded keeps its default open state, and unfolded is set open.
        LayeredImage image;
        image.width = 20;
        image.height = 10;
        image.layers.push_back(
            testkit::patternLayer(QStringLiteral("inner layer"), 0, 0, 20, 10, 4, 1));
        Layer folded, unfolded, levels;
        folded.kind = unfolded.kind = LayerKind::Group;
        folded.name = QStringLiteral("folded");
        unfolded.name = QStringLiteral("unfolded");
        unfolded.open = true;
        folded.blendMode = unfolded.blendMode = "pass";
        levels.kind = LayerKind::Adjustment;
        levels.name = QStringLiteral("Levels");
        auto settings = std::make_shared<Carried>();
        settings->blocks.push_back(
            {"8BIM", "levl", QByteArray(4, 0)}); // what makes it an adjustment in the file
        levels.carried = settings;
        // Bottom first, each group above its members.
        image.layers[0].parent = 1;
        folded.parent = 3;
        image.layers.push_back(folded);
        image.layers.push_back(
            testkit::patternLayer(QStringLiteral("outer layer"), 2, 2, 5, 5, 4, 2));
        image.layers.back().parent = 3;
        image.layers.push_back(unfolded);
        image.layers.push_back(levels);
        const QString out = m_sandbox->path(QStringLiteral("tree.psd"));
        writePsd(image, out);
        return out;
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY(VIPS_INIT("tst_documentwindow") == 0); }
    void init() { m_sandbox = std::make_unique<Sandbox>(); }
    void cleanup() { m_sandbox.reset(); }

    // The deep PSD opens with a loss from reducing 16 bits to 8, so its banner shows and names the
    // file. The clipped PSD opens whole, so its banner stays hidden. The windows must be shown for
    // isVisible to hold.
    void bannerStatesTheLosses()
    {
        if (!testkit::installed(Convert))
            QSKIP("ImageMagick is not installed");
        Host host;
        DocumentWindow lossy(&host, host.openDocument(deepPsd()));
        DocumentWindow clean(&host, host.openDocument(clippedPsd()));
        lossy.show();
        clean.show();
        auto *banner = lossy.findChild<QLabel *>(QStringLiteral("lossBanner"));
        QVERIFY(banner && banner->isVisible());
        QVERIFY2(banner->text().contains(QLatin1String("deep.psd"))
                     && banner->text().contains(QLatin1String("16-bit")),
                 qPrintable(banner->text()));
        QVERIFY(!clean.findChild<QLabel *>(QStringLiteral("lossBanner"))->isVisible());
    }

    // The tree lists top first, the reverse of the layer order: Levels (index 4) before unfolded
    // (index 3), and inside unfolded, outer layer before folded. The adjustment layer is reported
    // in the difference banner, not as a loss.
    void showsTheTreeAndWhatIsNotDrawn()
    {
        Host host;
        DocumentWindow window(&host, host.openDocument(treePsd()));
        window.show();
        auto *tree = window.findChild<QTreeWidget *>(QStringLiteral("layerTree"));
        QVERIFY(tree);
        QCOMPARE(tree->topLevelItemCount(), 2);
        QCOMPARE(tree->topLevelItem(0)->text(0), QStringLiteral("Levels"));
        QTreeWidgetItem *unfolded = tree->topLevelItem(1);
        QCOMPARE(unfolded->text(0), QStringLiteral("unfolded"));
        QVERIFY(unfolded->isExpanded());
        QCOMPARE(unfolded->childCount(), 2);
        QCOMPARE(unfolded->child(0)->text(0), QStringLiteral("outer layer"));
        QCOMPARE(unfolded->child(1)->text(0), QStringLiteral("folded"));
        QVERIFY(!unfolded->child(1)->isExpanded());
        QCOMPARE(unfolded->child(1)->child(0)->text(0), QStringLiteral("inner layer"));
        auto *differences = window.findChild<QLabel *>(QStringLiteral("differenceBanner"));
        QVERIFY(differences && differences->isVisible());
        QVERIFY2(
            differences->text().contains(QStringLiteral("adjustment layer \u201cLevels\u201d")),
            qPrintable(differences->text()));
        QVERIFY(!window.findChild<QLabel *>(QStringLiteral("lossBanner"))->isVisible());
    }

    // An empty mentions value means no question may be asked. A source saved over itself is
    // written as PSD again, so only the deep file loses its 16 bits there.
    void saveAsAsksBeforeLosing_data()
    {
        QTest::addColumn<QString>("source"); // "deep" or "clipped"
        QTest::addColumn<QString>("target"); // empty: over the source itself
        QTest::addColumn<bool>("accept");
        QTest::addColumn<QString>("mentions");
        QTest::newRow("over the lossy original, cancelled") << "deep"
                                                            << "" << false << "16-bit";
        QTest::newRow("over the lossy original, accepted") << "deep"
                                                           << "" << true << "16-bit";
        QTest::newRow("OpenRaster without clipping, cancelled") << "clipped"
                                                                << "out.ora" << false << "clipping";
        QTest::newRow("OpenRaster without clipping, accepted") << "clipped"
                                                               << "out.ora" << true << "clipping";
        QTest::newRow("nothing lost: no question") << "clipped"
                                                   << "copy.psd" << true << "";
        QTest::newRow("OpenRaster without groups, cancelled") << "tree"
                                                              << "out.ora" << false << "groups";
        QTest::newRow("a tree to PSD: no question") << "tree"
                                                    << "copy.psd" << true << "";
    }
    // The file must change exactly when the answer was Save. The document is unmodified afterwards
    // either way, since opening did not modify it and a cancel changes nothing. Saving over the
    // source clears the document's losses; cancelling keeps them.
    void saveAsAsksBeforeLosing()
    {
        QFETCH(QString, source);
        QFETCH(QString, target);
        QFETCH(bool, accept);
        QFETCH(QString, mentions);
        if (source == QLatin1String("deep") && !testkit::installed(Convert))
            QSKIP("ImageMagick is not installed");
        const QString from = source == QLatin1String("deep") ? deepPsd()
            : source == QLatin1String("tree")                ? treePsd()
                                                             : clippedPsd();
        const QString to = target.isEmpty() ? from : m_sandbox->path(target);
        const QByteArray before = contents(to);
        Host host;
        const int id = host.openDocument(from);
        DocumentWindow window(&host, id);
        window.show();

        QStringList questions;
        saveAs(window, to, accept ? QMessageBox::Save : QMessageBox::Cancel, &questions);
        // The save itself runs on a worker thread, after the window's dialogs.
        QTRY_VERIFY(!window.isSaving() && host.jobs().isIdle(id));
        if (mentions.isEmpty()) {
            QCOMPARE(questions, QStringList());
        } else {
            QCOMPARE(questions.size(), 1);
            QVERIFY2(questions[0].contains(mentions), qPrintable(questions[0]));
        }
        QCOMPARE(contents(to) != before, accept);
        QCOMPARE(host.document(id).isModified(), false);
        if (accept && target.isEmpty())
            QVERIFY(host.document(id).losses().isEmpty());
        if (!accept && target.isEmpty())
            QVERIFY(!host.document(id).losses().isEmpty());
    }

    // The filter is chosen in the dialog, and the name typed is the bare "wide". An empty written
    // value means the save must leave the sandbox empty.
    void saveAsTakesTheFormatOfTheFilter_data()
    {
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QString>("written"); // empty: nothing may be written
        QTest::addColumn<QString>("warning");
        QTest::newRow("large document") << "Photoshop large document, layered (*.psb)"
                                        << "wide.psb"
                                        << "";
        QTest::newRow("classic document, refused") << "Photoshop document, layered (*.psd)"
                                                   << ""
                                                   << "(.psb) or as OpenRaster (.ora)";
        QTest::newRow("OpenRaster") << "OpenRaster image, layered (*.ora)"
                                    << "wide.ora"
                                    << "";
    }
    // 30001 pixels is one more than the width a classic PSD can hold.
    void saveAsTakesTheFormatOfTheFilter()
    {
        // A bare name takes the suffix of the chosen type; a document wider than a classic
        // PSD holds is refused as one, with a warning naming the formats that hold it.
        QFETCH(QString, filter);
        QFETCH(QString, written);
        QFETCH(QString, warning);
        Host host;
        const int id = host.addDocument();
        // The third argument is passed as 1, as in the other resizeCanvas calls.
        host.document(id).resizeCanvas(30001, 8, 1);
        DocumentWindow window(&host, id);
        window.show();
        QStringList questions;
        {
            // The refusal comes once the save has run on its worker: answered as it comes.
            Answerer answerer(m_sandbox->path(QStringLiteral("wide")), QMessageBox::Save, filter);
            for (QAction *action : window.findChildren<QAction *>()) {
                if (action->text().contains(QLatin1String("Save")))
                    action->trigger();
            }
            QTRY_VERIFY(!window.isSaving() && host.jobs().isIdle(id));
            if (!warning.isEmpty())
                QTRY_COMPARE(answerer.questions.size(), 1);
            questions = answerer.questions;
        }
        if (warning.isEmpty()) {
            QCOMPARE(questions, QStringList());
            const QString path = m_sandbox->path(written);
            // After a successful save, the document's path is the bare name with the chosen
            // filter's suffix added.
            QCOMPARE(host.document(id).path(), path);
            const lq::formats::LayeredImage back = written.endsWith(QLatin1String(".psb"))
                ? lq::formats::readPsd(path)
                : lq::formats::readOra(path);
            QCOMPARE(QSize(back.width, back.height), QSize(30001, 8));
        } else {
            QCOMPARE(questions.size(), 1);
            QVERIFY2(questions[0].contains(warning), qPrintable(questions[0]));
            QVERIFY(host.document(id).isModified());
        }
        // Hidden files are listed too. The sandbox must then hold exactly the written file, or
        // nothing when the save was refused.
        QCOMPARE(QDir(m_sandbox->root()).entryList(QDir::Files | QDir::Hidden),
                 written.isEmpty() ? QStringList() : QStringList{written});
    }

    void closingAsksAboutUnsavedChanges_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("saved");
        QTest::addColumn<bool>("closed");
        QTest::newRow("save, then close") << int(QMessageBox::Save) << true << true;
        QTest::newRow("discard") << int(QMessageBox::Discard) << false << true;
        QTest::newRow("cancel") << int(QMessageBox::Cancel) << false << false;
    }
    void closingAsksAboutUnsavedChanges()
    {
        QFETCH(int, answer);
        QFETCH(bool, saved);
        QFETCH(bool, closed);
        Host host;
        const int id = host.addDocument();
        // Flattening the new document leaves it with unsaved changes, so closing asks the
        // question.
        host.document(id).flatten();
        DocumentWindow window(&host, id);
        window.show();
        const QString to = m_sandbox->path(QStringLiteral("kept.psd"));
        {
            Answerer answerer(to, QMessageBox::StandardButton(answer));
            // close returns only after the question and any file dialog have been answered. Save
            // answers the file dialog with `to`, so kept.psd appears only on that row.
            window.close(); // the question and the dialogs run in their own event loops
            QCOMPARE(answerer.questions.size(), 1);
            QVERIFY2(
                answerer.questions[0].contains(QLatin1String("Untitled-1 has unsaved changes")),
                qPrintable(answerer.questions[0]));
        }
        // The save and then the close run after the dialogs, on the document's line.
        if (closed)
            QTRY_VERIFY(!host.findDocument(id));
        // The save and the close run after the dialogs on the document's jobs, so both are
        // awaited. The document is gone from the host only when the window closed.
        QTRY_VERIFY(!window.isSaving() && host.jobs().isIdle(id));
        QCOMPARE(QFile::exists(to), saved);
        QCOMPARE(host.findDocument(id) == nullptr, closed);
    }

    void listEditsShowOverTheBusInTheFileAndUndo()
    {
        // The scope guard releases the service name even when a check returns early, so a later
        // test's server can take it.
        const auto unregister = qScopeGuard([] {
            QDBusConnection::sessionBus().unregisterService(
                QStringLiteral("org.layerquill.Canvas"));
        });
        Host host;
        lq::canvas::BusServer server(&host);
        QString why;
        QVERIFY2(server.start(&why), qPrintable(why));
        const int id = host.addDocument();
        // Three solid 100×80 layers, pasted above the Background in the order red, green, blue.
        const struct
        {
            const char *name;
            uint8_t r, g, b;
        } colours[] = {{"red", 255, 0, 0}, {"green", 0, 255, 0}, {"blue", 0, 0, 255}};
        for (const auto &c : colours)
            host.document(id).paste(
                {lq::canvas::Raster::solid(100, 80, c.r, c.g, c.b), QString::fromLatin1(c.name)});
        DocumentWindow window(&host, id);
        window.show();
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        auto *list = window.findChild<LayerList *>();
        QVERIFY(list);
        const lq::canvas::Document &document = host.document(id);

        // Each edit as a user makes it, and the document it leaves, bottom first.
        const QStringList states = {
            "Background:1:255 red:1:255 green:1:255 blue:1:255",
            "Background:1:255 red:1:255 green:0:255 blue:1:255", // unticked
            "Background:1:255 red:1:128 green:0:255 blue:1:255", // 50 %
            "Background:1:255 red:1:128 green:0:255 sky:1:255",  // renamed
            "Background:1:255 sky:1:255 red:1:128 green:0:255",  // dragged below red
            "Background:1:255 sky:1:255 red:1:128",              // deleted
        };
        QCOMPARE(layersOverBus(id), states[0]);
        // Each row's thumbnail shows its layer (made on a worker, so it comes a little later).
        auto thumbnailCentre = [&](const char *row) {
            return rowNamed(list, row)
                ->icon(LayerList::NameColumn)
                .pixmap(list->iconSize())
                .toImage()
                .pixelColor(list->iconSize().width() / 2, list->iconSize().height() / 2);
        };
        QTRY_COMPARE(thumbnailCentre("red"), QColor(Qt::red));
        QTRY_COMPARE(thumbnailCentre("blue"), QColor(Qt::blue));

        // Unticking the name column's check box hides the layer; states[1] has green at 0. Each
        // edit is awaited in the document with QTRY, then read once over the bus.
        rowNamed(list, "green")->setCheckState(LayerList::NameColumn, Qt::Unchecked);
        QTRY_COMPARE(layersOf(document), states[1]);
        QCOMPARE(layersOverBus(id), states[1]);

        // The opacity editor is a spin box in percent. 50 % is stored as 128, from 255 * 50 / 100
        // = 127.5 rounded.
        list->editItem(rowNamed(list, "red"), LayerList::OpacityColumn);
        auto *percent = list->findChild<QSpinBox *>();
        QVERIFY(percent);
        percent->setValue(50);
        QTest::keyClick(percent, Qt::Key_Return);
        QTRY_COMPARE(layersOf(document), states[2]);
        QCOMPARE(layersOverBus(id), states[2]);

        // The click lands 20 px inside the right edge of the first column, on the blue row. The
        // name editor then appears after the events are handled, hence the QTRY with the
        // assignment.
        const QRect blue = list->visualItemRect(rowNamed(list, "blue"));
        const QPoint onName(list->columnWidth(0) - 20, blue.center().y());
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, onName);
        QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, onName);
        QTest::mouseRelease(list->viewport(), Qt::LeftButton, {}, onName);
        QLineEdit *name = nullptr;
        QTRY_VERIFY((name = list->findChild<QLineEdit *>()) && name->isVisible());
        name->selectAll();
        QTest::keyClicks(name, "sky");
        QTest::keyClick(name, Qt::Key_Return);
        QTRY_COMPARE(layersOf(document), states[3]);
        QCOMPARE(layersOverBus(id), states[3]);

        // Where a drag ends (the gesture itself needs a real pointer).
        list->setCurrentItem(rowNamed(list, "sky"));
        // Below in stack order, so sky ends between Background and red, as in states[4].
        list->moveCurrentTo(rowNamed(list, "red"), LayerList::Place::Below);
        QTRY_COMPARE(layersOf(document), states[4]);
        QCOMPARE(layersOverBus(id), states[4]);

        // Delete acts on the current row only while the list has focus.
        list->setCurrentItem(rowNamed(list, "green"));
        list->setFocus();
        QTest::keyClick(list, Qt::Key_Delete);
        QTRY_COMPARE(layersOf(document), states[5]);
        QCOMPARE(layersOverBus(id), states[5]);
        // The list shows the document, top first.
        QCOMPARE(list->topLevelItemCount(), 3);
        QCOMPARE(list->topLevelItem(0)->text(0), QStringLiteral("red"));
        QCOMPARE(list->topLevelItem(0)->data(LayerList::OpacityColumn, Qt::EditRole).toInt(), 50);

        QStringList questions;
        const QString saved = m_sandbox->path(QStringLiteral("edited.psd"));
        saveAs(window, saved, QMessageBox::Save, &questions);
        QTRY_VERIFY(!window.isSaving() && host.jobs().isIdle(id));
        // The saved PSD read back must match the last state, and saving clears the modified flag.
        QCOMPARE(layersOf(lq::formats::readPsd(saved)), states[5]);
        QVERIFY(!document.isModified());

        // Undone step by step back to the start, then redone to the saved state.
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        // Five Ctrl+Z presses step from states[5] back to states[0], and each leaves the document
        // modified. Afterwards, green is ticked again and blue is the top row once more.
        for (int i = int(states.size()) - 2; i >= 0; --i) {
            QTest::keyClick(&window, Qt::Key_Z, Qt::ControlModifier);
            QTRY_COMPARE(layersOf(document), states[i]);
            QVERIFY(document.isModified());
        }
        QCOMPARE(layersOverBus(id), states[0]);
        QCOMPARE(rowNamed(list, "green")->checkState(0), Qt::Checked);
        QCOMPARE(list->topLevelItem(0)->text(0), QStringLiteral("blue"));
        // Ctrl+Shift+Z redoes back to states[5]. That state matches the saved file, so the
        // document counts as unmodified again.
        for (int i = 1; i < int(states.size()); ++i) {
            QTest::keyClick(&window, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
            QTRY_COMPARE(layersOf(document), states[i]);
        }
        QVERIFY(!document.isModified());
        QCOMPARE(layersOverBus(id), states[5]);

        // A blank name is refused, and the list shows the name again.
        rowNamed(list, "red")->setText(LayerList::NameColumn, QStringLiteral("  "));
        QTRY_VERIFY(rowNamed(list, "red"));
        QCOMPARE(layersOf(document), states[5]);

        // A change over the bus shows at once; undo cannot reach past it (nor does the
        // refused rename take it back).
        QVERIFY(!overBus(QStringLiteral("/org/layerquill/Canvas/document/%1").arg(id),
                         QStringLiteral("flatten"))
                     .toString()
                     .contains(QLatin1String("failed")));
        QTRY_COMPARE(list->topLevelItemCount(), 1);
        QCOMPARE(list->topLevelItem(0)->text(0), QStringLiteral("Background"));
        // Ctrl+Z after the bus change must leave the document flattened, with only Background.
        QTest::keyClick(&window, Qt::Key_Z, Qt::ControlModifier);
        QTRY_VERIFY(host.jobs().isIdle(id));
        QCOMPARE(layersOf(document), QStringLiteral("Background:1:255"));
    }

    // position is the index among the target's members, counted from the bottom. 99 is past the
    // end, so that layer lands on top. into "" means the top level; "-" removes the layer.
    void movesAndRemovalsKeepTheTree_data()
    {
        // Layers bottom first as "name/group"; the tree of treePsd() to start with:
        // inner layer/folded folded/unfolded outer layer/unfolded unfolded/ Levels/
        QTest::addColumn<QString>("layer");
        QTest::addColumn<QString>("into"); // a group, empty for the top level; "-": remove
        QTest::addColumn<int>("position");
        QTest::addColumn<QString>("after"); // empty: refused
        QTest::newRow("to the bottom of the stack")
            << "Levels"
            << "" << 0
            << "Levels/ inner layer/folded folded/unfolded outer layer/unfolded unfolded/";
        QTest::newRow("out of its groups, on top")
            << "inner layer"
            << "" << 99 << "folded/unfolded outer layer/unfolded unfolded/ Levels/ inner layer/";
        QTest::newRow("into a group, below its members")
            << "Levels"
            << "unfolded" << 0
            << "Levels/unfolded inner layer/folded folded/unfolded outer layer/unfolded unfolded/";
        QTest::newRow("a group with its members, above its sibling")
            << "folded"
            << "unfolded" << 1
            << "outer layer/unfolded inner layer/folded folded/unfolded unfolded/ Levels/";
        // Both rows are refused: moving a group into its own member would make a cycle, and outer
        // layer is no group.
        QTest::newRow("a group into its own member") << "unfolded"
                                                     << "folded" << 0 << "";
        QTest::newRow("into a layer that is no group") << "Levels"
                                                       << "outer layer" << 0 << "";
        // Removing a group removes its members. Removing unfolded takes outer layer, folded and
        // inner layer with it and leaves only Levels.
        QTest::newRow("a group removed with its members") << "unfolded"
                                                          << "-" << 0 << "Levels/";
        QTest::newRow("a nested group removed")
            << "folded"
            << "-" << 0 << "outer layer/unfolded unfolded/ Levels/";
    }
    void movesAndRemovalsKeepTheTree()
    {
        QFETCH(QString, layer);
        QFETCH(QString, into);
        QFETCH(int, position);
        QFETCH(QString, after);
        // Read without a host or window, so the document's own moves, removals and undo are tested
        // directly.
        lq::canvas::Document document = Host::readDocument(treePsd());
        const QString before = treeOf(document);
        // A name matching no layer gives 0. Since no layer here has an empty name, into "" passes
        // 0 for the top level.
        auto idOf = [&](const QString &name) {
            for (const lq::canvas::Layer &l : document.layers())
                if (l.name == name)
                    return l.id;
            return 0;
        };
        // recordUndo comes before the edit. After a refused edit, canUndo must be false, so the
        // recorded step is not left behind.
        document.recordUndo(QStringLiteral("Edit"));
        try {
            if (into == QLatin1String("-"))
                document.removeLayer(idOf(layer));
            else
                document.moveLayer(idOf(layer), idOf(into), position);
            // QVERIFY2 returns on failure rather than throwing, so it does not land in the catch.
            QVERIFY2(!after.isEmpty(), "not refused");
        } catch (const lq::Error &) {
            QVERIFY2(after.isEmpty(), "refused");
            QCOMPARE(treeOf(document), before);
            QVERIFY(!document.canUndo());
            return;
        }
        // The edit must undo back to the starting tree and redo to the same result.
        QCOMPARE(treeOf(document), after);
        document.undo();
        QCOMPARE(treeOf(document), before);
        document.redo();
        QCOMPARE(treeOf(document), after);
    }

    void zoomsAndPans()
    {
        Host host;
        const int id = host.addDocument();
        lq::canvas::Document &document = host.document(id);
        document.resizeCanvas(1600, 1200, 1);
        // A red block centred: canvas pixels 700..899 x 550..649.
        document.paste({lq::canvas::Raster::solid(200, 100, 255, 0, 0), QStringLiteral("red")});
        DocumentWindow window(&host, id);
        window.resize(900, 640);
        window.show();
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        auto *view = window.findChild<CanvasView *>();
        QVERIFY(view);
        const QSize port = view->viewport()->size();
        // The fitted zoom is the smaller of the two ratios. For example, an 880×560 viewport gives
        // min(0.55, 0.467) = 0.467.
        const double fit = std::min(port.width() / 1600.0, port.height() / 1200.0);
        auto colourAt = [view](const QPoint &at) {
            return view->viewport()->grab().toImage().pixelColor(at);
        };

        QVERIFY(view->isFitting());
        QCOMPARE(view->zoom(), fit);
        QCOMPARE(view->horizontalScrollBar()->maximum(), 0);
        QTRY_VERIFY(view->isRenderCurrent());
        // The canvas centre (800, 600), scaled by fit and offset by the canvas origin, lies in the
        // red block.
        QCOMPARE(colourAt(view->canvasOrigin() + QPoint(800 * fit, 600 * fit)), QColor(Qt::red));

        // 100 %: the part in view rendered where it belongs.
        QTest::keyClick(&window, Qt::Key_1, Qt::ControlModifier);
        QCOMPARE(view->zoom(), 1.0);
        QVERIFY(!view->isFitting());
        // At 100 % the horizontal scroll range is the canvas width minus the viewport width.
        QCOMPARE(view->horizontalScrollBar()->maximum(), 1600 - port.width());
        // Scrolled to (650, 500), viewport point (100, 100) is canvas (750, 600), inside the red
        // block. (30, 100) is canvas 680 in x, left of 700; (100, 30) is canvas 530 in y, above
        // 550; (260, 100) is canvas 910 in x, past 899. All three are white.
        view->horizontalScrollBar()->setValue(650);
        view->verticalScrollBar()->setValue(500);
        QTRY_VERIFY(view->isRenderCurrent());
        QCOMPARE(colourAt({100, 100}), QColor(Qt::red));
        QCOMPARE(colourAt({30, 100}), QColor(Qt::white));
        QCOMPARE(colourAt({100, 30}), QColor(Qt::white));
        QCOMPARE(colourAt({260, 100}), QColor(Qt::white));

        // In and out by steps, keeping the middle of the view; with Ctrl+wheel, the point
        // under the pointer.
        const QPoint middle = view->viewport()->rect().center();
        // Maps a viewport point to canvas coordinates. The two zoom checks allow a drift under 2
        // canvas pixels in Manhattan length.
        auto canvasPoint = [view](const QPoint &at) {
            return QPointF(at - view->canvasOrigin()) / view->zoom();
        };
        const QPointF centred = canvasPoint(middle);
        QTest::keyClick(&window, Qt::Key_Plus, Qt::ControlModifier);
        QCOMPARE(view->zoom(), 1.5);
        QVERIFY((canvasPoint(middle) - centred).manhattanLength() < 2);
        QTest::keyClick(&window, Qt::Key_Minus, Qt::ControlModifier);
        QCOMPARE(view->zoom(), 1.0);
        const QPointF pointed = canvasPoint({100, 100});
        // One Ctrl+wheel notch steps the zoom from 1.0 to 1.5 around the pointer, and the area
        // there is rendered again in red.
        wheel(view, {100, 100}, 1, Qt::ControlModifier);
        QCOMPARE(view->zoom(), 1.5);
        QVERIFY((canvasPoint({100, 100}) - pointed).manhattanLength() < 2);
        QTRY_VERIFY(view->isRenderCurrent());
        QCOMPARE(colourAt({100, 100}), QColor(Qt::red));
        wheel(view, {100, 100}, -1, Qt::ControlModifier);
        QCOMPARE(view->zoom(), 1.0);

        // Panned by the wheel, by dragging with the middle button, or with Space held.
        view->horizontalScrollBar()->setValue(300);
        view->verticalScrollBar()->setValue(300);
        QPoint was = scrolled(view);
        // Without Ctrl, turning the wheel toward the user scrolls down and leaves the zoom alone.
        wheel(view, {100, 100}, -1, Qt::NoModifier);
        QVERIFY(scrolled(view).y() > was.y());
        QCOMPARE(view->zoom(), 1.0);
        was = scrolled(view);
        // Dragging the middle button by (-40, -30) scrolls by (+40, +30). A left drag without
        // Space must not pan at all.
        drag(view, {300, 300}, {-40, -30}, Qt::MiddleButton);
        QCOMPARE(scrolled(view), was + QPoint(40, 30));
        drag(view, {300, 300}, {-40, -30}, Qt::LeftButton);
        QCOMPARE(scrolled(view), was + QPoint(40, 30));
        view->setFocus();
        // With Space held, a left drag pans. (-20, -10) adds (+20, +10), for a total of (60, 40).
        QTest::keyPress(view, Qt::Key_Space);
        drag(view, {300, 300}, {-20, -10}, Qt::LeftButton);
        QTest::keyRelease(view, Qt::Key_Space);
        QCOMPARE(scrolled(view), was + QPoint(60, 40));

        // Ctrl+0 returns to the fitted zoom, which leaves no horizontal scroll range.
        QTest::keyClick(&window, Qt::Key_0, Qt::ControlModifier);
        QVERIFY(view->isFitting());
        QCOMPARE(view->zoom(), fit);
        QCOMPARE(view->horizontalScrollBar()->maximum(), 0);
    }
};

QTEST_MAIN(TestDocumentWindow)
#include "tst_documentwindow.moc"
