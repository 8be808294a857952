// With a display, the binding starts GIMP's own window and shows the document a run built
// once the run lets it go, not while pictures go in. Runs on a private Xvfb display.

#include "insert/gimpclient.h"
#include "insert/gimplauncher.h"
#include "tests/gimp/gimpserver.h"
#include "tests/support/sandbox.h"

// Qt
#include <QtTest>

class TestGimpDisplay : public QObject
{
    Q_OBJECT

private:
    QList<qint64> m_started;

private slots:
    void theTargetIsShownAfterTheRun()
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            QSKIP("needs an X display");
        GimpServer::useTestProfile();
        Sandbox sandbox;
        const QString picture = sandbox.writePicture(QStringLiteral("p.png"), 120, 90);
        const quint16 port = GimpServer::freePort();
        auto app = lq::createGimpApplication(QStringLiteral("127.0.0.1"), port, true);
        for (qint64 pid : GimpServer::processesMentioning(
                 QStringLiteral("\"127.0.0.1\" %1 ").arg(port).toUtf8()))
            m_started += GimpServer::groupOf(pid);
        QVERIFY(app->launchedHost());
        lq::scriptfu::Connection check(QStringLiteral("127.0.0.1"), port, std::chrono::seconds(30));
        qint64 image = -1;
        {
            auto target = app->Documents()->add();
            image = lq::gimpImageId(*target);
            auto source = app->Open(picture);
            source->flatten();
            source->Selection()->SelectAll();
            source->Selection()->Copy();
            app->setActiveDocument(target);
            target->Paste();
            source->Close(2);
        }
        // GIMP refuses to delete an image that a window shows.
        QVERIFY_THROWS_EXCEPTION(
            lq::Error, check.evaluate(QStringLiteral("(gimp-image-delete %1)").arg(image)));
        QCOMPARE(lq::scriptfu::integers(
                     check.evaluate(QStringLiteral("(gimp-image-is-valid %1)").arg(image))),
                 QList<qint64>{1});
    }

    void cleanupTestCase()
    {
        for (qint64 group : std::as_const(m_started))
            GimpServer::killGroup(group);
    }
};

QTEST_GUILESS_MAIN(TestGimpDisplay)
#include "tst_gimpdisplay.moc"
