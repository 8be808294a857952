// Documents larger than the host's memory budget: the real layerquill-canvas with a small
// budget spills layer pixels to its spill folder, and everything still works on them.

#include "hostfixture.h"

#include "canvas/formats/layered.h"
#include "insert/registry.h"
#include "tests/support/sandbox.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTest>

#include <csignal>
#include <cstring>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace lq::automation;
using namespace hostfixture;

namespace {

constexpr int BudgetMb = 64;
constexpr int Width = 2000, Height = 1500; // 9 MB of RGB a layer

// Every picture differs from the others at every pixel, so a layer holding another's pixels
// (or stale memory) shows.
QRgb patternAt(int x, int y, int seed)
{
    return qRgb((x * 3 + seed * 50) & 255, (y * 5 + seed * 30) & 255, ((x ^ y) + seed * 70) & 255);
}

QImage pattern(int seed)
{
    QImage image(Width, Height, QImage::Format_RGB32);
    for (int y = 0; y < Height; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < Width; ++x)
            line[x] = patternAt(x, y, seed);
    }
    return image;
}

qint64 hostPid()
{
    return QDBusConnection::sessionBus()
        .interface()
        ->servicePid(QStringLiteral("org.layerquill.Canvas"))
        .value();
}

// The host's mappings of files in folder: spilled pixels.
int mappingsIn(qint64 pid, const QString &folder)
{
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    if (!maps.open(QIODevice::ReadOnly))
        return -1;
    return int(maps.readAll().count(QFile::encodeName(folder + QLatin1Char('/'))));
}

qint64 residentKb(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.simplified().split(' ').value(1).toLongLong();
    return -1;
}

QRgb layerPixel(const CanvasObject &doc, const QString &layer, int x, int y)
{
    const QList<int> v
        = qdbus_cast<QList<int>>(call(doc, layer, QStringLiteral("Pixel"), {x, y}).value(0));
    return v.size() == 4 ? qRgba(v[0], v[1], v[2], v[3]) : 0;
}

} // namespace

class TestLargeDocs : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<Sandbox> m_files;
    std::unique_ptr<Sandbox> m_sandbox;
    std::shared_ptr<Application> m_app;
    QStringList m_pictures;
    QString m_spill;

    void startHost()
    {
        m_app = CreateObject(QStringLiteral("Photoshop.Application"));
        QVERIFY(m_app->launchedHost());
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(QDBusConnection::sessionBus().isConnected(),
                 "run the tests inside dbus-run-session");
        qunsetenv("LAYERQUILL_HOST");
        bindFromEnvironment();
        m_files = std::make_unique<Sandbox>();
        for (int seed = 0; seed < 4; ++seed) {
            m_pictures << m_files->path(QStringLiteral("p%1.png").arg(seed));
            QVERIFY(pattern(seed).save(m_pictures.last(), "PNG", 100));
        }
        // The host started by the tests inherits these.
        qputenv("LAYERQUILL_MEMORY_BUDGET_MB", QByteArray::number(BudgetMb));
    }

    void init()
    {
        stopHost();
        m_sandbox = std::make_unique<Sandbox>();
        qputenv("XDG_CACHE_HOME", QFile::encodeName(m_sandbox->path(QStringLiteral("cache"))));
        m_spill = m_sandbox->path(QStringLiteral("cache/layerquill"));
    }

    void cleanup()
    {
        m_app.reset();
        stopHost();
        m_sandbox.reset();
    }

    void cleanupTestCase()
    {
        stopHost();
        qunsetenv("LAYERQUILL_MEMORY_BUDGET_MB");
        qunsetenv("XDG_CACHE_HOME");
    }

    // 24 layers of 9 MB with a budget of 64 MB: most of the document lives on disk, and every
    // layer, the composite, a save and a reopen still give each picture's own pixels.
    void documentLargerThanTheBudget()
    {
        startHost();
        const qint64 pid = hostPid();
        QVERIFY(pid > 0);
        std::shared_ptr<Document> target = m_app->Documents()->add();
        target->ResizeCanvas(Width, Height, AnchorTopLeft);
        constexpr int Layers = 24;
        for (int i = 0; i < Layers; ++i)
            insertPicture(*m_app, target, m_pictures[i % 4]);
        const CanvasObject &doc = canvas(target);
        const QStringList layers = layerPaths(doc);
        QCOMPARE(layers.size(), Layers + 1);

        // Spilled: the host maps files of its spill folder, and the folder shows no file.
        QVERIFY2(mappingsIn(pid, m_spill) >= 10, "the layers did not move to the spill folder");
        QCOMPARE(QDir(m_spill).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList());

        const QList<QPoint> points{{0, 0}, {1999, 0}, {777, 555}, {1999, 1499}, {3, 1498}};
        for (int i = 0; i < Layers; ++i) {
            for (const QPoint &p : points)
                QCOMPARE(layerPixel(doc, layers[i + 1], p.x(), p.y()),
                         patternAt(p.x(), p.y(), i % 4));
        }
        const QColor top = pixel(doc, 777, 555);
        QCOMPARE(top.rgba(), patternAt(777, 555, (Layers - 1) % 4));

        // Saved while spilled, read back whole by the format reader: every pixel of every layer.
        const QString saved = m_sandbox->path(QStringLiteral("large.psd"));
        doc.call(QStringLiteral("SaveAs"), {saved});
        const lq::formats::LayeredImage image = lq::formats::readPsd(saved);
        QCOMPARE(int(image.layers.size()), Layers + 1);
        for (int i = 0; i < Layers; ++i) {
            const lq::formats::Layer &layer = image.layers[size_t(i) + 1];
            QCOMPARE(QSize(layer.width, layer.height), QSize(Width, Height));
            const QImage expected = pattern(i % 4).convertToFormat(QImage::Format_RGB888);
            for (int y = 0; y < Height; ++y) {
                if (std::memcmp(layer.data + size_t(y) * Width * size_t(layer.channels),
                                expected.constScanLine(y), size_t(Width) * 3)
                    != 0)
                    QFAIL(
                        qPrintable(QStringLiteral("layer %1 differs in row %2").arg(i + 1).arg(y)));
            }
        }

        // Reopened in the host, next to the spilled document, and flattened there.
        std::shared_ptr<Document> reopened = m_app->Open(saved);
        QCOMPARE(layerPaths(canvas(reopened)).size(), Layers + 1);
        reopened->flatten();
        QCOMPARE(pixel(canvas(reopened), 10, 1400).rgba(), patternAt(10, 1400, (Layers - 1) % 4));

        // A kill leaves nothing in the spill folder.
        QVERIFY(::kill(pid_t(pid), SIGKILL) == 0);
        QTRY_VERIFY(!QFile::exists(QStringLiteral("/proc/%1/maps").arg(pid)) || !hostRunning());
        QCOMPARE(QDir(m_spill).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList());
        m_app.reset();
    }

    // A picture whose pixels fit neither the budget nor the disk is refused from its header,
    // with what it needs, and the host takes no memory for it.
    void pictureLargerThanBudgetAndDiskIsRefused()
    {
        QDir().mkpath(m_spill);
        struct statvfs fs
        { };
        QVERIFY(::statvfs(QFile::encodeName(m_spill).constData(), &fs) == 0);
        const quint64 room = quint64(fs.f_bavail) * fs.f_frsize + quint64(BudgetMb) * 1024 * 1024;
        const quint64 side = lq::formats::MaxSide;
        const quint64 height = room / (side * 3) + 1000;
        if (height > side)
            QSKIP("the disk has room for the largest picture the host accepts");
        const QString path = writeClaimedPng(*m_sandbox, QStringLiteral("huge.png"), quint32(side),
                                             quint32(height));

        startHost();
        const qint64 pid = hostPid();
        const qint64 before = residentKb(pid);
        try {
            m_app->Open(path);
            QFAIL("the picture was opened");
        } catch (const lq::Error &e) {
            QVERIFY2(
                e.description().contains(QStringLiteral("huge.png needs %1 MB")
                                             .arg((side * height * 3 + (1 << 20) - 1) / (1 << 20))),
                qPrintable(e.description()));
            QVERIFY2(e.description().contains(m_spill), qPrintable(e.description()));
        }
        QVERIFY(residentKb(pid) - before < 16 * 1024);
        QCOMPARE(m_app->Documents()->add()->Width(), 504.0);
    }

    // When the spill folder can take no more, the call that needed the room fails and says
    // so; the document keeps what it had.
    void fullSpillFolderFailsTheCall()
    {
        // A file size limit the host inherits stands in for a full disk: no spill file can
        // be made as large as a layer.
        rlimit old{};
        QVERIFY(::getrlimit(RLIMIT_FSIZE, &old) == 0);
        rlimit small = old;
        small.rlim_cur = 1 << 20;
        QVERIFY(::setrlimit(RLIMIT_FSIZE, &small) == 0);
        startHost();
        QVERIFY(::setrlimit(RLIMIT_FSIZE, &old) == 0);

        std::shared_ptr<Document> target = m_app->Documents()->add();
        target->ResizeCanvas(Width, Height, AnchorTopLeft);
        int inserted = 0;
        QString failure;
        try {
            for (; inserted < 12; ++inserted)
                insertPicture(*m_app, target, m_pictures[inserted % 4]);
        } catch (const lq::Error &e) {
            failure = e.description();
        }
        QVERIFY2(inserted >= 3 && inserted < 12, qPrintable(QString::number(inserted)));
        QVERIFY2(failure.contains(QStringLiteral("spill folder")), qPrintable(failure));
        const CanvasObject &doc = canvas(target);
        const QStringList layers = layerPaths(doc);
        QCOMPARE(layers.size(), inserted + 1);
        QCOMPARE(layerPixel(doc, layers.last(), 5, 7), patternAt(5, 7, (inserted - 1) % 4));
        QCOMPARE(target->Width(), double(Width));
    }
};

QTEST_GUILESS_MAIN(TestLargeDocs)
#include "tst_largedocs.moc"
