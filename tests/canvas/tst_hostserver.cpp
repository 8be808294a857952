// The host's automation server in this process, on the test's private bus, with clients on
// connections of their own: a slow call holds up only the calls after it on its document,
// each client has a clipboard of its own that goes when the client leaves, and quit waits
// for the user's answer before it answers. A job of the test's own holds a document's line
// for as long as a case needs, so nothing here depends on how fast anything runs.

#include "hostfixture.h"

#include "canvas/busserver.h"
#include "canvas/host.h"
#include "canvas/windowmanager.h"
#include "tests/support/sandbox.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <QFile>
#include <QMessageBox>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <vips/vips8>

using namespace lq::canvas;
using hostfixture::BusClient;

namespace {

const QString Root = QStringLiteral("/org/layerquill/Canvas");

QString documentPath(int id)
{
    return Root + QStringLiteral("/document/%1").arg(id);
}

// Holds a document's line with work that waits until the gate opens (at the latest when
// the gate goes, so a failing case never leaves a worker waiting).
class Gate
{
public:
    Gate(Host &host, int document)
    {
        host.jobs().submit(
            document,
            {[open = m_open]() -> JobQueue::Work { return [open] { open->acquire(); }; },
             [](std::exception_ptr) {}});
    }
    ~Gate() { open(); }
    void open()
    {
        if (!m_opened)
            m_open->release();
        m_opened = true;
    }

private:
    std::shared_ptr<QSemaphore> m_open = std::make_shared<QSemaphore>();
    bool m_opened = false;
};

#define WAIT_FOR(pending) QTRY_VERIFY_WITH_TIMEOUT((pending).isFinished(), 20000)

QString errorName(const QDBusPendingCall &pending)
{
    return pending.isError() ? pending.error().name() : QString();
}

double number(const QDBusPendingCall &pending)
{
    return pending.reply().arguments().value(0).toDouble();
}

} // namespace

class TestHostServer : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<Host> m_host;
    std::unique_ptr<BusServer> m_server;
    std::unique_ptr<Sandbox> m_sandbox;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(QDBusConnection::sessionBus().isConnected(),
                 "run the tests inside dbus-run-session");
        QVERIFY(VIPS_INIT("tst_hostserver") == 0);
    }

    void init()
    {
        m_sandbox = std::make_unique<Sandbox>();
        m_host = std::make_unique<Host>();
        m_server = std::make_unique<BusServer>(m_host.get());
        QString why;
        QVERIFY2(m_server->start(&why), qPrintable(why));
    }

    void cleanup()
    {
        m_server.reset();
        m_host.reset();
        QDBusConnection::sessionBus().unregisterService(QStringLiteral("org.layerquill.Canvas"));
    }

    void slowCallHoldsUpOnlyItsDocument()
    {
        const int busy = m_host->addDocument();
        const int other = m_host->addDocument();
        BusClient client(QStringLiteral("client"));
        Gate gate(*m_host, busy);

        // Sent in this order on one connection: were the first answered at once, its reply
        // would come before the other document's.
        const QDBusPendingCall widthBefore
            = client.sendAsync(documentPath(busy), QStringLiteral("Width"));
        const QDBusPendingCall resize = client.sendAsync(
            documentPath(busy), QStringLiteral("ResizeCanvas"), {100.0, 80.0, 1});
        const QDBusPendingCall widthAfter
            = client.sendAsync(documentPath(busy), QStringLiteral("Width"));
        const QDBusPendingCall close = client.sendAsync(documentPath(busy), QStringLiteral("Close"),
                                                        {QVariant::fromValue(qint16(2))});
        const QDBusPendingCall tooLate
            = client.sendAsync(documentPath(busy), QStringLiteral("Height"));
        const QDBusPendingCall otherFlatten
            = client.sendAsync(documentPath(other), QStringLiteral("flatten"));
        const QDBusPendingCall count
            = client.sendAsync(Root + QStringLiteral("/Documents"), QStringLiteral("Count"));
        const QDBusPendingCall added
            = client.sendAsync(Root + QStringLiteral("/Documents"), QStringLiteral("add"));

        WAIT_FOR(added);
        WAIT_FOR(otherFlatten);
        QVERIFY(!otherFlatten.isError());
        // The collection answers while the document is held; whether it counted before or
        // after the add sent behind it is not what this checks.
        WAIT_FOR(count);
        QVERIFY(!count.isError());
        for (const QDBusPendingCall &held : {widthBefore, resize, widthAfter, close, tooLate})
            QVERIFY(!held.isFinished());
        QVERIFY(m_host->findDocument(busy));

        gate.open();
        // Each answer is checked once it is in: replies sent from the workers and from the
        // bus thread need not reach this connection in the order the calls ran.
        for (const QDBusPendingCall &held : {widthBefore, resize, widthAfter, close, tooLate})
            WAIT_FOR(held);
        QCOMPARE(number(widthBefore), 504.0);
        QVERIFY2(!resize.isError(), qPrintable(resize.error().message()));
        QCOMPARE(number(widthAfter), 100.0);
        QVERIFY(!close.isError());
        QCOMPARE(errorName(tooLate), QStringLiteral("org.freedesktop.DBus.Error.UnknownObject"));
        QVERIFY(!m_host->findDocument(busy));
        QTRY_VERIFY(m_host->jobs().isIdle(busy));
    }

    void slowWorkFailsOnlyItsCall()
    {
        // Failures of work on a worker come back as the call's error, and the line goes on.
        const int id = m_host->addDocument();
        BusClient client(QStringLiteral("client"));
        const QDBusPendingCall missing = client.sendAsync(
            Root, QStringLiteral("Open"), {m_sandbox->path(QStringLiteral("none.png"))});
        const QDBusPendingCall badSave
            = client.sendAsync(documentPath(id), QStringLiteral("SaveAs"),
                               {m_sandbox->path(QStringLiteral("no/such/x.png"))});
        const QDBusPendingCall goodSave = client.sendAsync(
            documentPath(id), QStringLiteral("SaveAs"), {m_sandbox->path(QStringLiteral("x.png"))});
        WAIT_FOR(missing);
        WAIT_FOR(goodSave);
        QCOMPARE(errorName(missing), QStringLiteral("org.layerquill.Canvas.Error.Failed"));
        QVERIFY2(missing.error().message().contains(QLatin1String("none.png")),
                 qPrintable(missing.error().message()));
        QCOMPARE(errorName(badSave), QStringLiteral("org.layerquill.Canvas.Error.Failed"));
        QVERIFY2(!goodSave.isError(), qPrintable(goodSave.error().message()));
        QVERIFY(QFile::exists(m_sandbox->path(QStringLiteral("x.png"))));
        QCOMPARE(m_host->document(id).isModified(), false);
        QCOMPARE(m_host->document(id).name(), QStringLiteral("x.png"));
    }

    void clipboardGoesWithItsClient()
    {
        const int source = m_host->openDocument(
            m_sandbox->writePicture(QStringLiteral("red.png"), 30, 20, 0xffff0000));
        m_host->document(source).selectAll();
        auto copy = [&](BusClient &client) {
            return client.sendAsync(documentPath(source) + QStringLiteral("/Selection"),
                                    QStringLiteral("Copy"));
        };

        BusClient stays(QStringLiteral("stays"));
        BusClient leaves(QStringLiteral("leaves"));
        const QDBusPendingCall a = copy(stays);
        const QDBusPendingCall b = copy(leaves);
        WAIT_FOR(a);
        WAIT_FOR(b);
        QVERIFY(m_host->clipboard(stays.uniqueName()));
        QVERIFY(m_host->clipboard(leaves.uniqueName()));
        const QString gone = leaves.uniqueName();
        leaves.leave();
        QTRY_VERIFY(!m_host->clipboard(gone));
        QVERIFY(m_host->clipboard(stays.uniqueName()));

        // A client that leaves while its Copy waits keeps nothing once the Copy ends.
        BusClient late(QStringLiteral("late"));
        const QString lateName = late.uniqueName();
        Gate gate(*m_host, source);
        copy(late);
        // Answered in order on one connection: by then the Copy waits behind the gate.
        const QDBusPendingCall probe
            = late.sendAsync(Root + QStringLiteral("/Documents"), QStringLiteral("Count"));
        WAIT_FOR(probe);
        late.leave();
        // Once the bus says it is gone, its departure is on its way to the server, ahead of
        // the Copy's end.
        QTRY_VERIFY(
            !QDBusConnection::sessionBus().interface()->isServiceRegistered(lateName).value());
        gate.open();
        QTRY_VERIFY(m_host->jobs().isIdle(source));
        QVERIFY(!m_host->clipboard(lateName));
        QVERIFY(m_host->clipboard(stays.uniqueName()));
    }

    void quitWaitsForTheUsersAnswer_data()
    {
        QTest::addColumn<bool>("discard");
        QTest::newRow("discard") << true;
        QTest::newRow("cancel") << false;
    }
    void quitWaitsForTheUsersAnswer()
    {
        QFETCH(bool, discard);
        const int saved = m_host->addDocument();
        const int changed = m_host->addDocument();
        m_host->document(changed).flatten();
        WindowManager windows(m_host.get());
        QSignalSpy quitting(m_host.get(), &Host::quitRequested);

        // Answers the question when it comes up, and notes what it said.
        QString asked;
        QTimer answerer;
        connect(&answerer, &QTimer::timeout, this, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box || !asked.isEmpty())
                return;
            asked = box->text() + QLatin1Char('\n') + box->informativeText();
            QMetaObject::invokeMethod(
                box->button(discard ? QMessageBox::Discard : QMessageBox::Cancel), "click",
                Qt::QueuedConnection);
        });
        answerer.start(20);

        BusClient client(QStringLiteral("client"));
        const QDBusPendingCall quit = client.sendAsync(Root, QStringLiteral("quit"));
        WAIT_FOR(quit);
        QVERIFY2(asked.contains(QLatin1String("Untitled-2 (document 2)")), qPrintable(asked));
        QVERIFY2(!asked.contains(QLatin1String("Untitled-1")), qPrintable(asked));
        if (discard) {
            QVERIFY(!quit.isError());
            QTRY_COMPARE(quitting.size(), 1);
        } else {
            QCOMPARE(errorName(quit),
                     QStringLiteral("org.layerquill.Canvas.Error.UnsavedDocuments"));
            QVERIFY2(quit.error().message().contains(QLatin1String("Untitled-2")),
                     qPrintable(quit.error().message()));
            // A quit, had one been asked for, would come on the next turn of the event loop.
            const QDBusPendingCall later
                = client.sendAsync(Root + QStringLiteral("/Documents"), QStringLiteral("Count"));
            WAIT_FOR(later);
            QCOMPARE(quitting.size(), 0);
            QVERIFY(m_host->findDocument(changed) && m_host->findDocument(saved));
        }
    }

    void quitAsksAgainWhenMoreBecameUnsaved()
    {
        const int first = m_host->addDocument();
        const int second = m_host->addDocument();
        m_host->document(first).flatten();
        QList<QStringList> questions;
        m_host->setDiscardQuestion([&](const QStringList &unsaved) {
            questions.append(unsaved);
            // A call while the question is up changes another document.
            if (questions.size() == 1)
                m_host->document(second).flatten();
            return true;
        });
        QSignalSpy quitting(m_host.get(), &Host::quitRequested);
        BusClient client(QStringLiteral("client"));
        const QDBusPendingCall quit = client.sendAsync(Root, QStringLiteral("quit"));
        WAIT_FOR(quit);
        QVERIFY(!quit.isError());
        QCOMPARE(questions.size(), 2);
        QCOMPARE(questions[1].size(), 2);
        QTRY_COMPARE(quitting.size(), 1);
    }
};

QTEST_MAIN(TestHostServer)
#include "tst_hostserver.moc"
