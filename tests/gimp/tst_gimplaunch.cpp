// Starting GIMP when no server answers, quitting only what was started, and a GIMP that dies
// in the middle of a run.

#include "insert/gimpclient.h"
#include "insert/gimplauncher.h"
#include "insert/registry.h"
#include "insert/scriptfu.h"
#include "tests/gimp/gimpserver.h"
#include "tests/support/sandbox.h"

// Qt
#include <QtTest>

// System
#include <csignal>

using namespace std::chrono_literals;

class TestGimpLaunch : public QObject
{
    Q_OBJECT

private:
    QList<qint64> m_started;

    // The GIMP serving port, as the binding started it.
    qint64 gimpServing(quint16 port)
    {
        const QList<qint64> pids = GimpServer::processesMentioning(
            QStringLiteral("\"127.0.0.1\" %1 ").arg(port).toUtf8());
        // The binding starts GIMP detached, in a session of its own: end that whole group.
        for (qint64 pid : pids)
            m_started += GimpServer::groupOf(pid);
        return pids.size() == 1 ? pids.first() : -1;
    }

private slots:
    void initTestCase() { GimpServer::useTestProfile(); }

    void bindingsOfTheHostSetting_data()
    {
        QTest::addColumn<QString>("binding");
        QTest::addColumn<bool>("valid");
        QTest::newRow("local default") << QStringLiteral("gimp") << true;
        QTest::newRow("host and port") << QStringLiteral("gimp:127.0.0.1:%1") << true;
        QTest::newRow("any case") << QStringLiteral("GIMP:localhost:%1") << true;
        QTest::newRow("IPv6") << QStringLiteral("gimp:[::1]:%1") << true;
        QTest::newRow("no port") << QStringLiteral("gimp:127.0.0.1") << false;
        QTest::newRow("port 0") << QStringLiteral("gimp:127.0.0.1:0") << false;
        QTest::newRow("port too large") << QStringLiteral("gimp:127.0.0.1:70000") << false;
        QTest::newRow("another host kind") << QStringLiteral("canvas") << false;
        QTest::newRow("prefix only") << QStringLiteral("gimpx") << false;
    }

    void bindingsOfTheHostSetting()
    {
        QFETCH(QString, binding);
        QFETCH(bool, valid);
        const quint16 port = GimpServer::freePort();
        if (binding.contains(QLatin1String("%1")))
            binding = binding.arg(port);
        const lq::automation::Factory factory = lq::gimpFactory(binding);
        QCOMPARE(bool(factory), valid);
        if (!valid || binding == QLatin1String("gimp"))
            return;
        // A binding that names its own server only connects: nothing answers, nothing starts.
        try {
            factory();
            QFAIL("created an object without a server");
        } catch (const lq::Error &e) {
            QCOMPARE(e.number(), lq::ErrorNumber::CantCreateObject);
        }
        QCOMPARE(gimpServing(port), -1);

        // The same through the program's registry of automation servers.
        qputenv("LAYERQUILL_HOST", binding.toUtf8());
        lq::automation::bindFromEnvironment();
        try {
            lq::automation::CreateObject(QString::fromLatin1(lq::automation::HostProgId));
            QFAIL("created an object without a server");
        } catch (const lq::Error &e) {
            QVERIFY2(e.description().contains(QStringLiteral("does not answer")),
                     qPrintable(e.description()));
        }
        qunsetenv("LAYERQUILL_HOST");
    }

    void startsGimpWhenNoneAnswersAndQuitEndsIt()
    {
        const quint16 port = GimpServer::freePort();
        lq::GimpOptions options;
        options.display = false;
        auto app = lq::createGimpApplication(QStringLiteral("127.0.0.1"), port, true, options);
        QVERIFY(app->launchedHost());
        const qint64 pid = gimpServing(port);
        QVERIFY(pid > 0);
        auto document = app->Documents()->add();
        QCOMPARE(document->Width(), 504.0);
        // A fresh GIMP has copied nothing: the paste fails and leaves no helper layer behind.
        QVERIFY_THROWS_EXCEPTION(lq::Error, document->Paste());
        lq::scriptfu::Connection check(QStringLiteral("127.0.0.1"), port, 10s);
        QCOMPARE(
            lq::scriptfu::integers(check.evaluate(QStringLiteral("(car (gimp-image-get-layers %1))")
                                                      .arg(lq::gimpImageId(*document)))),
            QList<qint64>{1});

        // A second object finds the running server and does not own it.
        auto second = lq::createGimpApplication(QStringLiteral("127.0.0.1"), port, true, options);
        QVERIFY(!second->launchedHost());
        second->quit();
        QVERIFY(lq::processRunning(pid));

        app->quit();
        QVERIFY(!lq::processRunning(pid));
        QVERIFY_THROWS_EXCEPTION(lq::Error, document->Width());
    }

    void aGimpThatDiesGivesErrorsNotAHang()
    {
        Sandbox sandbox;
        const QString a = sandbox.writePicture(QStringLiteral("a.png"), 200, 100);
        const quint16 port = GimpServer::freePort();
        lq::GimpOptions options;
        options.display = false;
        options.callTimeout = 3s;
        auto app = lq::createGimpApplication(QStringLiteral("127.0.0.1"), port, true, options);
        const qint64 pid = gimpServing(port);
        QVERIFY(pid > 0);
        auto target = app->Documents()->add();
        auto picture = app->Open(a);

        // A GIMP that stops answering fails the call at its time-out, and once it answers
        // again the binding goes on with a fresh connection.
        ::kill(pid_t(pid), SIGSTOP);
        QVERIFY_THROWS_EXCEPTION(lq::Error, picture->flatten());
        ::kill(pid_t(pid), SIGCONT);
        picture->flatten();
        QCOMPARE(picture->Width(), 200.0);

        // GIMP goes away as a crash would take it: the main process only.
        ::kill(pid_t(pid), SIGKILL);
        QTRY_VERIFY(!lq::processRunning(pid));
        int failures = 0;
        auto expectFailure = [&](auto call) {
            try {
                call();
            } catch (const lq::Error &e) {
                QVERIFY(!e.description().isEmpty());
                ++failures;
            }
        };
        expectFailure([&] { picture->Selection()->SelectAll(); });
        expectFailure([&] { picture->Selection()->Copy(); });
        expectFailure([&] { app->setActiveDocument(target); });
        expectFailure([&] { target->Paste(); });
        expectFailure([&] { picture->Close(2); });
        expectFailure([&] { app->Open(a); });
        QCOMPARE(failures, 6);
        // Creating a new object is refused too, without starting anything when told not to.
        QVERIFY_THROWS_EXCEPTION(
            lq::Error,
            lq::createGimpApplication(QStringLiteral("127.0.0.1"), port, false, options));
    }

    void cleanupTestCase()
    {
        for (qint64 group : std::as_const(m_started))
            GimpServer::killGroup(group);
    }
};

QTEST_GUILESS_MAIN(TestGimpLaunch)
#include "tst_gimplaunch.moc"
