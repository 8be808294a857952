// The document window on layered files: the banner that states what the opened file held
// and the document cannot keep, the question before Save As loses anything, answered
// both ways through the real dialogs, and the format Save As picks from the dialog's filter.

#include "canvas/documentwindow.h"
#include "canvas/formats/layered.h"
#include "canvas/host.h"
#include "formats/testkit.h"
#include "tests/support/sandbox.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <vips/vips8>

using lq::canvas::DocumentWindow;
using lq::canvas::Host;

namespace {

const QString Convert = QStringLiteral("/usr/bin/convert-im6.q16");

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
    Answerer(const QString &path, QMessageBox::StandardButton answer,
             const QString &filter = QString())
        : m_path(path)
        , m_answer(answer)
        , m_filter(filter)
    {
        connect(&m_timer, &QTimer::timeout, this, &Answerer::poll);
        m_timer.start(20);
    }
    QStringList questions;

private:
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
            if (m_seen.contains(box))
                return;
            m_seen.append(box);
            const bool replace = box->text().contains(QLatin1String("already exists"));
            if (!replace)
                questions << box->text() + QLatin1Char('\n') + box->informativeText();
            QAbstractButton *button = box->button(replace ? QMessageBox::Yes : m_answer);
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

} // namespace

class TestDocumentWindow : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<Sandbox> m_sandbox;

    // A PSD ImageMagick stores with 16 bits a channel, which opens reduced to 8.
    QString deepPsd()
    {
        QImage(20, 10, QImage::Format_RGB32).save(m_sandbox->path(QStringLiteral("a.png")));
        const QString out = m_sandbox->path(QStringLiteral("deep.psd"));
        testkit::run(Convert, {m_sandbox->path(QStringLiteral("a.png")), "-depth", "16", out});
        return out;
    }

    // A PSD with a layer clipped to the one below, which OpenRaster cannot store.
    QString clippedPsd()
    {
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
    void saveAsTakesTheFormatOfTheFilter()
    {
        // A bare name takes the suffix of the chosen type; a document wider than a classic
        // PSD holds is refused as one, with a warning naming the formats that hold it.
        QFETCH(QString, filter);
        QFETCH(QString, written);
        QFETCH(QString, warning);
        Host host;
        const int id = host.addDocument();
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
        host.document(id).flatten();
        DocumentWindow window(&host, id);
        window.show();
        const QString to = m_sandbox->path(QStringLiteral("kept.psd"));
        {
            Answerer answerer(to, QMessageBox::StandardButton(answer));
            window.close(); // the question and the dialogs run in their own event loops
            QCOMPARE(answerer.questions.size(), 1);
            QVERIFY2(
                answerer.questions[0].contains(QLatin1String("Untitled-1 has unsaved changes")),
                qPrintable(answerer.questions[0]));
        }
        // The save and then the close run after the dialogs, on the document's line.
        if (closed)
            QTRY_VERIFY(!host.findDocument(id));
        QTRY_VERIFY(!window.isSaving() && host.jobs().isIdle(id));
        QCOMPARE(QFile::exists(to), saved);
        QCOMPARE(host.findDocument(id) == nullptr, closed);
    }
};

QTEST_MAIN(TestDocumentWindow)
#include "tst_documentwindow.moc"
