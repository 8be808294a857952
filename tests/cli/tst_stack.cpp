// layerquill-stack through the real Canvas host, on this test's private session bus and
// with no display: what it saves (read back by ImageMagick), what it prints and how it
// exits.

#include "tests/support/sandbox.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

namespace {

struct Result
{
    int exitCode = -1;
    QString out;
    QString err;
};

struct Layer
{
    QString name;
    QRect geometry;
    bool operator==(const Layer &) const = default;
};

QString stackProgram()
{
    return qEnvironmentVariable("LQ_BIN_DIR") + QStringLiteral("/layerquill-stack");
}

// Runs the program as a script would: no display, no terminal.
// wrapper, when given, runs the program (as its first word) instead of running it directly.
Result stack(const QStringList &arguments, const QString &host = QString(),
             const QString &folder = QDir::tempPath(), const QStringList &wrapper = {})
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QLatin1String(name));
    if (host.isEmpty())
        env.remove(QStringLiteral("LAYERQUILL_HOST"));
    else
        env.insert(QStringLiteral("LAYERQUILL_HOST"), host);
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(folder);
    if (wrapper.isEmpty())
        process.start(stackProgram(), arguments);
    else
        process.start(wrapper.constFirst(), wrapper.mid(1) + arguments);
    if (!process.waitForFinished(120000))
        return {};
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError())};
}

// The canvas and the layers of a layered file, as ImageMagick reads them.
struct ReadBack
{
    QSize canvas;
    QList<Layer> layers;
};

ReadBack readBack(const QString &file)
{
    QProcess identify;
    identify.start(QStandardPaths::findExecutable(QStringLiteral("identify")),
                   {QStringLiteral("-format"), QStringLiteral("%l|%w|%h|%X|%Y\n"), file});
    identify.waitForFinished(60000);
    ReadBack result;
    const QStringList lines
        = QString::fromUtf8(identify.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QStringList f = lines.at(i).split(u'|');
        if (f.size() != 5)
            return {};
        const QSize size(f.at(1).toInt(), f.at(2).toInt());
        if (i == 0) { // the composite: the canvas
            result.canvas = size;
            continue;
        }
        result.layers.append({f.at(0), QRect(QPoint(f.at(3).toInt(), f.at(4).toInt()), size)});
    }
    return result;
}

QStringList names(const QList<Layer> &layers)
{
    QStringList list;
    for (const Layer &layer : layers)
        list << layer.name;
    return list;
}

bool canvasHostRunning()
{
    return QDBusConnection::sessionBus().interface()->isServiceRegistered(
        QStringLiteral("org.layerquill.Canvas"));
}

} // namespace

class TestStack : public QObject
{
    Q_OBJECT

private slots:
    void init() { QVERIFY(!canvasHostRunning()); }

    // Files and folders into a new document: the layers in the order given (a folder
    // level by level), the canvas by the run's rule (the first picture's size, then that of
    // any picture wider or taller than the canvas so far), plain progress lines.
    void newDocument_data()
    {
        QTest::addColumn<QStringList>("arguments"); // <dir> is the sandbox
        QTest::addColumn<QStringList>("layers");
        QTest::addColumn<QSize>("canvas");
        QTest::newRow("files and a folder") << QStringList{"<dir>/a.png", "<dir>/folder"}
                                            << QStringList{"a", "b", "c"} << QSize(20, 30);
        QTest::newRow("folder, one extension") << QStringList{"--extension", "jpg", "<dir>/mixed"}
                                               << QStringList{"d"} << QSize(16, 16);
        QTest::newRow("order as given") << QStringList{"<dir>/folder/sub/c.png", "<dir>/a.png"}
                                        << QStringList{"c", "a"} << QSize(30, 20);
    }
    void newDocument()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, layers);
        QFETCH(QSize, canvas);
        Sandbox box;
        box.writePicture("a.png", 30, 20);
        box.writePicture("folder/b.png", 40, 10);
        box.writePicture("folder/sub/c.png", 20, 30);
        box.writePicture("mixed/d.jpg", 16, 16);
        box.writePicture("mixed/e.png", 16, 16);
        arguments.replaceInStrings("<dir>", box.root());

        const Result r = stack(QStringList{"-o", "out.psd"} + arguments, {}, box.root());

        QCOMPARE(r.err, QString());
        QCOMPARE(r.exitCode, 0);
        const ReadBack doc = readBack(box.path("out.psd"));
        QCOMPARE(names(doc.layers), QStringList{"Background"} + layers);
        QCOMPARE(doc.canvas, canvas);
        QVERIFY2(r.out.contains("100% Processing: " + layers.constLast()), qPrintable(r.out));
        // The host this run started is gone again, with no document left behind.
        QTRY_VERIFY(!canvasHostRunning());
    }

    // On a terminal the progress is one bar redrawn in place, cleared at the end.
    void progressBarOnATerminal()
    {
        Sandbox box;
        const QString a = box.writePicture("a.png", 30, 20);
        const QString command
            = QStringLiteral("'%1' -o '%2' '%3' '%3'").arg(stackProgram(), box.path("out.psd"), a);
        // script(1) gives the program a terminal of its own.
        const Result r = stack({}, {}, box.root(), {"script", "-qec", command, "/dev/null"});
        QCOMPARE(r.exitCode, 0);
        const QString bar = QStringLiteral("\r\033[K[") + QString(15, u'#') + QString(15, u'-')
            + QStringLiteral("]  50% Processing: a.png\r\033[K[") + QString(30, u'#')
            + QStringLiteral("] 100% Processing: a.png\r\033[K");
        QCOMPARE(r.out, bar);
    }

    void intoExistingDocumentKeepsItsCanvas()
    {
        Sandbox box;
        const QString target = box.path("target.psd");
        QProcess convert;
        convert.start(QStandardPaths::findExecutable("convert"),
                      {"-size", "50x40", "xc:white", target});
        QVERIFY(convert.waitForFinished(60000) && convert.exitCode() == 0);
        const QString a = box.writePicture("a.png", 80, 10);

        const Result r = stack({"--into", target, "-o", box.path("out.psd"), a});

        QCOMPARE(r.exitCode, 0);
        const ReadBack doc = readBack(box.path("out.psd"));
        QCOMPARE(doc.canvas, QSize(50, 40));
        QCOMPARE(doc.layers.size(), 2);
        // Pasted centred on the canvas it keeps.
        QCOMPARE(doc.layers.constLast(), (Layer{"a", QRect(-15, 15, 80, 10)}));
    }

    void resizeScalesEachLayerFromItsCorner()
    {
        Sandbox box;
        const QString a = box.writePicture("a.png", 40, 20);
        const QString b = box.writePicture("b.png", 20, 60);

        const Result r = stack({"--resize", "50,50", "-o", box.path("out.psd"), a, b});

        QCOMPARE(r.exitCode, 0);
        const ReadBack doc = readBack(box.path("out.psd"));
        // The canvas follows the pictures, not the resized layers: b is taller, so its
        // size replaces both sides.
        QCOMPARE(doc.canvas, QSize(20, 60));
        QCOMPARE(doc.layers.size(), 3);
        QCOMPARE(doc.layers.at(1), (Layer{"a", QRect(0, 0, 20, 10)}));
        QCOMPARE(doc.layers.at(2), (Layer{"b", QRect(0, 0, 10, 30)}));
    }

    // Failing pictures cost only their own steps: each is reported on stderr as the window
    // would report it, the rest is saved, and the exit code says some steps failed.
    void failingPicturesAmongGoodOnes()
    {
        Sandbox box;
        const QString a = box.writePicture("a.png", 30, 20);
        const QString missing = box.path("missing.png");
        box.writeFile("corrupt.jpg", QByteArray("\xff\xd8\xff\xe0 not a jpeg"));
        const QString b = box.writePicture("b.png", 30, 20);

        const Result r = stack({"-o", box.path("out.psd"), a, missing, box.path("corrupt.jpg"), b});

        QCOMPARE(r.exitCode, 2);
        const QStringList errors = r.err.split(u'\n', Qt::SkipEmptyParts);
        const QString openLine = "(in Tessavin2021/08/31.Form1.PushButton2_Click at line 142)";
        QCOMPARE(errors.filter(openLine).size(), 2);
        QVERIFY2(errors.filter(openLine).at(0).contains("missing.png"), qPrintable(r.err));
        QVERIFY2(errors.filter(openLine).at(1).contains("corrupt.jpg"), qPrintable(r.err));
        const QStringList layers = names(readBack(box.path("out.psd")).layers);
        QVERIFY2(layers.size() >= 3 && layers.at(1) == "a" && layers.constLast() == "b",
                 qPrintable(layers.join(',')));
    }

    void unwritableOutputLeavesNothing()
    {
        Sandbox box;
        const QString a = box.writePicture("pics/a.png", 30, 20);
        box.writeFile("file");
        const QStringList before
            = QDir(box.root()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);

        const Result r = stack({"-o", box.path("file/out.psd"), a});

        QCOMPARE(r.exitCode, 1);
        QVERIFY2(r.err.contains("cannot save " + box.path("file/out.psd")), qPrintable(r.err));
        QCOMPARE(QDir(box.root()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 before);
        QTRY_VERIFY(!canvasHostRunning());
    }

    void badArguments_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("no output") << QStringList{"a.png"};
        QTest::newRow("no pictures") << QStringList{"-o", "out.psd"};
        QTest::newRow("unknown option") << QStringList{"--frobnicate", "-o", "out.psd", "a.png"};
        QTest::newRow("output format") << QStringList{"-o", "out.gif", "a.png"};
        QTest::newRow("one percentage") << QStringList{"--resize", "50", "-o", "out.psd", "a.png"};
        QTest::newRow("not a percentage")
            << QStringList{"--resize", "50,x", "-o", "out.psd", "a.png"};
        QTest::newRow("zero percent") << QStringList{"--resize", "0,50", "-o", "out.psd", "a.png"};
        QTest::newRow("empty extension")
            << QStringList{"--extension", "", "-o", "out.psd", "a.png"};
        QTest::newRow("option without value") << QStringList{"a.png", "-o"};
    }
    void badArguments()
    {
        QFETCH(QStringList, arguments);
        Sandbox box;
        const Result r = stack(arguments, {}, box.root());
        QCOMPARE(r.exitCode, 64);
        QVERIFY2(r.err.contains("Usage: layerquill-stack"), qPrintable(r.err));
        QCOMPARE(r.out, QString());
        QVERIFY(!canvasHostRunning());
    }

    void helpGoesToStdout()
    {
        const Result r = stack({"--help"});
        QCOMPARE(r.exitCode, 0);
        QVERIFY(r.out.contains("--resize <W,H>"));
        QVERIFY(r.out.contains("--host-keep"));
    }

    void noHostSavesNothing()
    {
        Sandbox box;
        const QString a = box.writePicture("a.png", 30, 20);
        const Result r = stack({"-o", box.path("out.psd"), a}, QStringLiteral("none"));
        QCOMPARE(r.exitCode, 1);
        const QStringList errors = r.err.split(u'\n', Qt::SkipEmptyParts);
        QVERIFY2(
            errors.value(0).startsWith("layerquill-stack: ActiveX component can't create object")
                && errors.value(0).endsWith("at line 126)"),
            qPrintable(r.err));
        QVERIFY(!QFileInfo::exists(box.path("out.psd")));
    }

    // A machine with no session bus (a cron job, a bare ssh login): the command brings up a
    // private one for itself and its host, and leaves no host behind.
    void noSessionBusRunsOnAPrivateOne()
    {
        Sandbox box;
        const QString a = box.writePicture("a.png", 30, 20);
        const QString b = box.writePicture("b.png", 10, 40);
        const Result r = stack({"-o", box.path("out.psd"), a, b}, QString(), QDir::tempPath(),
                               {QStringLiteral("env"), QStringLiteral("-u"),
                                QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("-u"),
                                QStringLiteral("XDG_RUNTIME_DIR"), stackProgram()});
        QVERIFY2(r.exitCode == 0, qPrintable(r.err));
        const ReadBack doc = readBack(box.path("out.psd"));
        QCOMPARE(names(doc.layers), (QStringList{"Background", "a", "b"}));
        QCOMPARE(doc.canvas, QSize(10, 40)); // sized by the run's rule, as above
        // The host lived on the private bus, so none is left on this one.
        QVERIFY(!canvasHostRunning());
    }

    // --host-keep leaves the saved document open in the host (started headless here).
    void hostKeepLeavesTheDocumentOpen()
    {
        Sandbox box;
        const QString a = box.writePicture("a.png", 30, 20);
        const Result r = stack({"--host-keep", "-o", box.path("out.png"), a});
        QCOMPARE(r.exitCode, 0);
        QVERIFY(QFileInfo(box.path("out.png")).size() > 0);
        QVERIFY(canvasHostRunning());
        QDBusMessage layers = QDBusMessage::createMethodCall(
            "org.layerquill.Canvas", "/org/layerquill/Canvas/document/1",
            "org.layerquill.Canvas.Document", "LayerCount");
        const QDBusMessage reply = QDBusConnection::sessionBus().call(layers);
        QCOMPARE(reply.arguments().value(0).toInt(), 2);
        // Saved, so the headless host may end.
        const QDBusMessage quit = QDBusConnection::sessionBus().call(
            QDBusMessage::createMethodCall("org.layerquill.Canvas", "/org/layerquill/Canvas",
                                           "org.layerquill.Canvas.Application", "quit"));
        QCOMPARE(quit.type(), QDBusMessage::ReplyMessage);
        QTRY_VERIFY(!canvasHostRunning());
    }
};

QTEST_GUILESS_MAIN(TestStack)
#include "tst_stack.moc"
