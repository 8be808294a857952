// "Start Inserting" and the start-up host check against the real Canvas host on the
// private session bus: what the document holds afterwards, and which host is left running.

#include "app/hostcheck.h"
#include "app/pointer.h"
#include "app/progressbar.h"
#include "app/runcontrols.h"
#include "filelist/listview.h"
#include "insert/automation.h"
#include "insert/run.h"
#include "tests/canvas/hostfixture.h"
#include "tests/support/runwindow.h"
#include "tests/support/sandbox.h"
#include "tests/support/scriptedplatform.h"

#include <QCryptographicHash>
#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QFile>
#include <QGroupBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QtTest>

using hostfixture::canvas;

namespace {

// What a document of the running host holds: its size and, bottom first, each layer's
// name and size.
struct DocumentState
{
    QString path;
    QSize size;
    QStringList layers; // "name WxH"
};

DocumentState activeDocument()
{
    const auto app = lq::automation::CreateObject(QStringLiteral("Photoshop.Application"));
    const auto &any = canvas(app);
    const QString doc
        = qvariant_cast<QDBusObjectPath>(any.call(QStringLiteral("ActiveDocument")).value(0))
              .path();
    auto member = [&](const QString &path, const char *name) {
        return hostfixture::call(any, path, QLatin1String(name)).value(0);
    };
    DocumentState state;
    state.path = member(doc, "Path").toString();
    state.size
        = QSize(qRound(member(doc, "Width").toDouble()), qRound(member(doc, "Height").toDouble()));
    const auto layers = qdbus_cast<QList<QDBusObjectPath>>(member(doc, "Layers"));
    for (const QDBusObjectPath &layer : layers) {
        state.layers << QStringLiteral("%1 %2x%3")
                            .arg(member(layer.path(), "Name").toString())
                            .arg(member(layer.path(), "Width").toInt())
                            .arg(member(layer.path(), "Height").toInt());
    }
    return state;
}

QStringList reportTexts(const ScriptedPlatform &dialogs)
{
    QStringList texts;
    for (const auto &m : dialogs.reports())
        texts << m.text;
    return texts;
}

} // namespace

class TestRunCanvas : public QObject
{
    Q_OBJECT

private slots:
    void init() { hostfixture::stopHost(); }
    void cleanup() { hostfixture::stopHost(); }

    void newDocumentTakesEveryPicture()
    {
        Sandbox sandbox;
        ScriptedPlatform dialogs;
        RunWindow w;
        w.ListView1->append(sandbox.writePicture("one.png", 100, 50, 0xffff0000));
        w.ListView1->append(sandbox.writePicture("two.png", 80, 90, 0xff00ff00));
        w.ListView1->append(sandbox.writePicture("three.jpg", 40, 30, 0xff0000ff));
        w.Option5->setChecked(true);
        w.Text3->setText(QStringLiteral("50"));
        w.Text4->setText(QStringLiteral("50"));

        w.start();

        QCOMPARE(reportTexts(dialogs), QStringList());
        QCOMPARE(dialogs.messageTexts(), QStringList{"Done."});
        // The host stays, with the new document unsaved: taller "two" set the canvas,
        // smaller "three" left it; each layer was halved.
        QVERIFY(hostfixture::hostRunning());
        const DocumentState doc = activeDocument();
        QCOMPARE(doc.path, QString());
        QCOMPARE(doc.size, QSize(80, 90));
        QCOMPARE(doc.layers,
                 QStringList({"Background 80x90", "one 50x25", "two 40x45", "three 20x15"}));
    }

    void existingFileKeepsItsCanvasAndIsNotSaved()
    {
        Sandbox sandbox;
        ScriptedPlatform dialogs;
        // Any picture the host opens can be the target; a flat one the host saved will do.
        const QString target = sandbox.path("target.png");
        {
            const auto app = lq::automation::CreateObject(QStringLiteral("Photoshop.Application"));
            const auto doc = app->Documents()->add();
            canvas(doc).call(QStringLiteral("SaveAs"), {target});
            doc->Close(lq::automation::CloseDiscardChanges);
        }
        QFile file(target);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray before
            = QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
        file.close();

        RunWindow w;
        w.Option6->setChecked(true);
        w.Text5->setText(target);
        w.ListView1->append(sandbox.writePicture("big.png", 800, 600));
        w.start();

        QCOMPARE(reportTexts(dialogs), QStringList());
        QCOMPARE(dialogs.messageTexts(), QStringList{"Done."});
        const DocumentState doc = activeDocument();
        QCOMPARE(doc.path, target);
        QCOMPARE(doc.size, QSize(504, 360));
        QCOMPARE(doc.layers.size(), 2);
        QVERIFY(doc.layers.at(1).startsWith(QLatin1String("big ")));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256), before);
    }

    // A picture the host refuses is reported from its Open on; the pass then works on the
    // previous (closed) picture, and its Paste repeats what the clipboard holds.
    void unreadablePictureIsReportedAndTheRunGoesOn()
    {
        Sandbox sandbox;
        ScriptedPlatform dialogs;
        RunWindow w;
        w.ListView1->append(sandbox.writePicture("first.png", 60, 40));
        w.ListView1->append(sandbox.writeFile("broken.png", QByteArray("not a picture")));
        w.ListView1->append(sandbox.writePicture("last.png", 30, 20));

        w.start();

        const QStringList reports = reportTexts(dialogs);
        QVERIFY(!reports.isEmpty());
        QVERIFY(reports.constFirst().contains(
            QLatin1String("\r\nin Tessavin2021/08/31.Form1.PushButton2_Click at line 142\r\r")));
        for (const QString &text : reports)
            QVERIFY(text.contains(
                QLatin1String("in Tessavin2021/08/31.Form1.PushButton2_Click at line ")));
        QCOMPARE(dialogs.messageTexts().constLast(), QStringLiteral("Done."));
        QCOMPARE(activeDocument().layers,
                 QStringList({"Background 60x40", "first 60x40", "first 60x40", "last 30x20"}));
    }

    // The check quits a host it started itself, and leaves one the user already had.
    void hostCheckQuitsOnlyItsOwnHost()
    {
        ScriptedPlatform dialogs;
        QWidget window;
        lq::insert::CheckInstalled(&window);
        QTRY_VERIFY_WITH_TIMEOUT(!hostfixture::hostRunning(), 10000);

        const auto app = lq::automation::CreateObject(QStringLiteral("Photoshop.Application"));
        const auto userDocument = app->Documents()->add();
        lq::insert::CheckInstalled(&window);
        QTest::qWait(200); // a quit, had one been sent, is carried out at once
        QVERIFY(hostfixture::hostRunning());
        QCOMPARE(canvas(userDocument).call(QStringLiteral("Width")).value(0).toDouble(), 504.0);
        QVERIFY(dialogs.messages.isEmpty());
    }
};

QTEST_MAIN(TestRunCanvas)
#include "tst_run_canvas.moc"
