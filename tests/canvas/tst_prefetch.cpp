// Pictures decoded ahead of a run's Opens, through the real host: the same documents and the
// same refusals as without the hint, whatever happens to the files meanwhile; a memory bound
// that holds; and nothing that outlives the run or the host.

#include "hostfixture.h"

#include "insert/registry.h"
#include "tests/support/sandbox.h"

#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QScopeGuard>
#include <QTest>

#include <csignal>
#include <cstdlib>

using namespace lq::automation;
using namespace hostfixture;

namespace {

constexpr qint64 MB = 1 << 20;

// A picture that is not one colour, so a stale decoding shows: colour ramps across and
// down, tinted by `tint`.
QString writePattern(Sandbox &sandbox, const QString &name, int width, int height, QColor tint,
                     bool alpha = false)
{
    QImage image(width, height, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        auto *row = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x)
            row[x] = qRgba((tint.red() + x) % 256, (tint.green() + y) % 256,
                           (tint.blue() + x + y) % 256, alpha ? (x * 255 / width) : 255);
    }
    const QString path = sandbox.path(name);
    if (!image.save(path, nullptr, 95))
        qWarning("cannot write %s", qPrintable(path));
    return path;
}

// The host's resident memory, from /proc.
qint64 residentBytes(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return -1;
}

// Alive and not a zombie waiting for its parent.
bool processAlive(qint64 pid)
{
    if (::kill(pid_t(pid), 0) != 0)
        return false;
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    return status.open(QIODevice::ReadOnly) && !status.readAll().contains("State:\tZ");
}

// What Open answers: the document, or the refusal's text.
struct Opened
{
    std::shared_ptr<Document> document;
    QString refusal;
};

Opened openPicture(Application &app, const QString &path)
{
    Opened opened;
    try {
        opened.document = app.Open(path);
    } catch (const lq::Error &e) {
        opened.refusal = e.description();
    }
    return opened;
}

} // namespace

class TestPrefetch : public QObject
{
    Q_OBJECT

private:
    std::shared_ptr<Application> m_app;
    std::unique_ptr<Sandbox> m_sandbox;
    qint64 m_pid = 0;

    void startHost()
    {
        stopHost();
        m_app = CreateObject(QStringLiteral("Photoshop.Application"));
        QVERIFY(m_app->launchedHost());
        m_pid = canvas(m_app).hostProcessId();
        QVERIFY(m_pid > 0);
    }

    // Waits until the host holds at least `bytes` more than `base`: pictures decoded ahead.
    void waitForGrowth(qint64 base, qint64 bytes)
    {
        QTRY_VERIFY_WITH_TIMEOUT(residentBytes(m_pid) >= base + bytes, 20000);
    }

    // Waits until the host's memory stops moving; answers where it settled.
    qint64 settledResident()
    {
        qint64 last = residentBytes(m_pid);
        for (int i = 0; i < 50; ++i) {
            QTest::qWait(200);
            const qint64 now = residentBytes(m_pid);
            if (std::abs(now - last) < MB)
                return now;
            last = now;
        }
        return last;
    }

    // Inserts each picture as a run's pass would; the refusals, in order.
    QStringList insertAll(const std::shared_ptr<Document> &target, const QStringList &pictures)
    {
        QStringList refusals;
        for (const QString &picture : pictures) {
            try {
                insertPicture(*m_app, target, picture);
            } catch (const lq::Error &e) {
                refusals << e.description();
            }
        }
        return refusals;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(QDBusConnection::sessionBus().isConnected(),
                 "run the tests inside dbus-run-session");
        qunsetenv("LAYERQUILL_HOST");
        bindFromEnvironment();
    }

    void init()
    {
        m_sandbox = std::make_unique<Sandbox>();
        startHost();
    }

    void cleanup()
    {
        m_app.reset();
        stopHost();
        qunsetenv("LAYERQUILL_PREFETCH_MB");
    }

    void cleanupTestCase() { stopHost(); }

    // Layers, positions and pixels alike: both documents save to the same bytes.
    void prefetchedRunBuildsTheSameDocument()
    {
        const QStringList pictures{
            writePattern(*m_sandbox, "wide.jpg", 640, 200, QColor(10, 80, 160)),
            writePattern(*m_sandbox, "shaded.png", 150, 300, QColor(200, 20, 90), true),
            m_sandbox->path("missing.jpg"),
            writePattern(*m_sandbox, "odd.png", 333, 111, QColor(0, 0, 0)),
            writePattern(*m_sandbox, "wide.jpg", 640, 200, QColor(10, 80, 160)),
        };
        const auto plain = m_app->Documents()->add();
        const QStringList plainRefusals = insertAll(plain, pictures);
        QCOMPARE(plainRefusals.size(), 1);

        const auto ahead = m_app->Documents()->add();
        m_app->Prefetch(pictures);
        QCOMPARE(insertAll(ahead, pictures), plainRefusals);

        const QString plainFile = m_sandbox->path("plain.psd");
        const QString aheadFile = m_sandbox->path("ahead.psd");
        plain->SaveAs(plainFile);
        ahead->SaveAs(aheadFile);
        QFile a(plainFile), b(aheadFile);
        QVERIFY(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
        QVERIFY(a.size() > 0);
        QVERIFY(a.readAll() == b.readAll());
        QCOMPARE(layerPaths(canvas(ahead)).size(), 5);
    }

    // A file changed after it was decoded ahead is opened as it is at the Open: new content
    // is shown, and a refusal is the one a fresh Open gives.
    void fileChangedAfterTheHint_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("rewritten in place") << "rewrite";
        QTest::newRow("replaced by another file") << "replace";
        QTest::newRow("truncated") << "truncate";
        QTest::newRow("deleted") << "delete";
    }

    void fileChangedAfterTheHint()
    {
        QFETCH(QString, change);
        const QColor before(250, 0, 0), after(0, 0, 250);
        const QString path = writePattern(*m_sandbox, "photo.jpg", 2000, 2000, before);
        const qint64 base = residentBytes(m_pid);
        m_app->Prefetch({path});
        waitForGrowth(base, 11 * MB); // 2000 x 2000 RGB decoded and held
        settledResident();

        if (change == QLatin1String("rewrite")) {
            const QString other = writePattern(*m_sandbox, "other.jpg", 2000, 2000, after);
            QFile source(other), target(path);
            QVERIFY(source.open(QIODevice::ReadOnly));
            QVERIFY(target.open(QIODevice::ReadWrite | QIODevice::Truncate));
            target.write(source.readAll());
        } else if (change == QLatin1String("replace")) {
            const QString other = writePattern(*m_sandbox, "other.jpg", 2000, 2000, after);
            QVERIFY(std::rename(QFile::encodeName(other).constData(),
                                QFile::encodeName(path).constData())
                    == 0);
        } else if (change == QLatin1String("truncate")) {
            QFile file(path);
            QVERIFY(file.resize(file.size() / 2));
        } else {
            QVERIFY(QFile::remove(path));
        }

        const Opened opened = openPicture(*m_app, path);
        if (change == QLatin1String("rewrite") || change == QLatin1String("replace")) {
            QVERIFY2(opened.document, qPrintable(opened.refusal));
            const QColor corner = pixel(canvas(opened.document), 0, 0);
            QVERIFY2(std::abs(corner.blue() - after.blue()) <= 8
                         && std::abs(corner.red() - after.red()) <= 8,
                     qPrintable(corner.name()));
        } else {
            QVERIFY(!opened.document);
            QVERIFY(!opened.refusal.isEmpty());
            // The hint is used up: this Open reads the file as it is, as every Open did before.
            QCOMPARE(opened.refusal, openPicture(*m_app, path).refusal);
        }
    }

    // Pictures decoded far faster than anyone opens them stay within the bound, and go when
    // the run ends.
    void memoryStaysWithinItsBound()
    {
        constexpr qint64 Bound = 40 * MB;
        qputenv("LAYERQUILL_PREFETCH_MB", QByteArray::number(Bound / MB));
#if defined(__SANITIZE_ADDRESS__)
        // Under AddressSanitizer freed memory waits in quarantine and would read as pictures
        // still held: the host frees at once and hands it back to the system soon.
        const QByteArray sanitizer = qgetenv("ASAN_OPTIONS");
        qputenv("ASAN_OPTIONS",
                sanitizer + ":quarantine_size_mb=0:allocator_release_to_os_interval_ms=100");
        const auto restore = qScopeGuard([&] { qputenv("ASAN_OPTIONS", sanitizer); });
#endif
        startHost();
        const QString path = writePattern(*m_sandbox, "large.png", 2000, 2000, QColor(1, 2, 3));
        const QStringList pictures(12, path); // 12 x 12 MB decoded
        const qint64 base = settledResident();
        m_app->Prefetch(pictures);
        waitForGrowth(base, 20 * MB);
        const qint64 held = settledResident() - base;
        QVERIFY2(held <= Bound + 12 * MB,
                 qPrintable(QStringLiteral("%1 MB held ahead").arg(held / MB)));

        m_app->Prefetch({});
        QTRY_VERIFY_WITH_TIMEOUT(residentBytes(m_pid) < base + 12 * MB, 10000);
    }

    // Quitting the host ends its decoding ahead: the host is gone in the time one picture
    // takes, not the whole list.
    void quitEndsPrefetchingAtOnce()
    {
        qputenv("LAYERQUILL_PREFETCH_MB", "4096");
        startHost();
        const QString path = writePattern(*m_sandbox, "big.jpg", 3000, 3000, QColor(9, 9, 9));
        const qint64 base = residentBytes(m_pid);
        m_app->Prefetch(QStringList(150, path));
        waitForGrowth(base, 26 * MB);
        m_app->quit();
        QTRY_VERIFY_WITH_TIMEOUT(!processAlive(m_pid), 5000);
        m_app.reset();
    }
};

QTEST_MAIN(TestPrefetch)
#include "tst_prefetch.moc"
