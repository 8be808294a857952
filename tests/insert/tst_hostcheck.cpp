// The start-up host check: a message only when the host cannot be created; otherwise it
// quits only a host it started itself, and nothing it meets is ever reported.

#include "app/apptitle.h"
#include "app/hostcheck.h"
#include "insert/automation.h"
#include "tests/insert/recordinghost.h"
#include "tests/support/scriptedplatform.h"

#include <QtTest>

// Each case sets what the progId's server answers, runs CheckInstalled on a bare window and
// inspects what the scripted dialogs recorded.
class TestHostCheck : public QObject
{
    Q_OBJECT

private slots:
    // Sets the title the expected message must carry.
    void initTestCase() { lq::SetApplicationTitle(); }

    void noHostShowsTheMessage_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("LAYERQUILL_HOST=none") << "none";
        QTest::newRow("failing factory") << "throws";
        QTest::newRow("factory without object") << "null";
    }

    void noHostShowsTheMessage()
    {
        QFETCH(QString, how);
        const QString progId = QStringLiteral("Photoshop.Application");
        // The "none" row registers nothing and relies on LAYERQUILL_HOST=none from main.
        if (how == "throws") {
            lq::automation::registerServer(progId,
                                           []() -> std::shared_ptr<lq::automation::Application> {
                                               throw lq::Error(lq::ErrorNumber::CantCreateObject,
                                                               QStringLiteral("cannot start"));
                                           });
        } else if (how == "null") {
            lq::automation::registerServer(
                progId, [] { return std::shared_ptr<lq::automation::Application>(); });
        }
        ScriptedPlatform dialogs;
        QWidget window;
        lq::insert::CheckInstalled(&window);
        // Registers an empty factory so the next row does not start with this row's server.
        lq::automation::registerServer(progId, lq::automation::Factory());

        QCOMPARE(dialogs.messages.size(), 1);
        const auto &m = dialogs.messages.constFirst();
        QCOMPARE(m.text.size(), 200);
        QCOMPARE(
            m.text,
            QStringLiteral(
                "Photoshop is not installed on this computer. You need to have it installed to use "
                "this software without error. Unfortunately due to changes made by Adobe, this "
                "software does not work with Photoshop CC"));
        QCOMPARE(m.title, lq::applicationTitle());
        QCOMPARE(m.icon, lq::Platform::Icon::None);
        QCOMPARE(m.buttons, lq::Platform::Buttons::Ok);
    }

    void hostPresentIsSilent_data()
    {
        QTest::addColumn<bool>("launched");
        QTest::addColumn<bool>("quitFails");
        QTest::addColumn<QStringList>("calls");
        QTest::newRow("started by the check") << true << false << QStringList{"quit"};
        QTest::newRow("quit refused") << true << true << QStringList{"quit"};
        // The user's running host, with their documents, is left alone.
        QTest::newRow("already running") << false << false << QStringList();
    }

    void hostPresentIsSilent()
    {
        QFETCH(bool, launched);
        QFETCH(bool, quitFails);
        QFETCH(QStringList, calls);
        // Building the host registers its server; the test expects the check to reach it even
        // though main set LAYERQUILL_HOST=none.
        RecordingHost host;
        host.launched = launched;
        host.quitFails = quitFails;
        ScriptedPlatform dialogs;
        QWidget window;
        lq::insert::CheckInstalled(&window);
        // Exactly one creation in every row. Quit appears only when the host reports that it
        // launched itself, and a refused quit still shows no message.
        QCOMPARE(host.created, 1);
        QCOMPARE(host.calls, calls);
        QVERIFY(dialogs.messages.isEmpty());
    }
};

int main(int argc, char **argv)
{
    // Before anything binds the host: as on a machine without the editor.
    qputenv("LAYERQUILL_HOST", "none");
    QApplication app(argc, argv);
    TestHostCheck test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_hostcheck.moc"
