// The pixel store on its own: buffers move to spill files at the same address with the same
// bytes, least recently used first, and new buffers past the budget are made on disk.

#include "canvas/formats/pixelstore.h"

#include "core/error.h"
#include "tests/support/sandbox.h"

#include <QFile>
#include <QTest>

#include <cstring>

using lq::formats::PixelStore;

namespace {

constexpr size_t MB = 1 << 20;
constexpr size_t Size = 4 * MB;

void fill(uint8_t *p, int seed)
{
    for (size_t i = 0; i < Size; ++i)
        p[i] = uint8_t(i * 7 + size_t(seed) * 31 + (i >> 12));
}

bool holds(const uint8_t *p, int seed)
{
    for (size_t i = 0; i < Size; ++i)
        if (p[i] != uint8_t(i * 7 + size_t(seed) * 31 + (i >> 12)))
            return false;
    return true;
}

// Whether the range starting at p is mapped from a file of folder.
bool mappedFrom(const void *p, const QString &folder)
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return false;
    const QByteArray start = QByteArray::number(quintptr(p), 16) + '-';
    for (const QByteArray &line : maps.readAll().split('\n'))
        if (line.startsWith(start))
            return line.contains(QFile::encodeName(folder + QLatin1Char('/')));
    return false;
}

} // namespace

class TestPixelStore : public QObject
{
    Q_OBJECT

    std::unique_ptr<Sandbox> m_sandbox;
    QString m_spill;

private Q_SLOTS:
    void initTestCase()
    {
        m_sandbox = std::make_unique<Sandbox>();
        // Read once, when the store is first used.
        qputenv("XDG_CACHE_HOME", QFile::encodeName(m_sandbox->path(QStringLiteral("cache"))));
        m_spill = m_sandbox->path(QStringLiteral("cache/layerquill"));
        QCOMPARE(PixelStore::instance().spillFolder(), m_spill);
    }

    void leastRecentlyUsedMoveToDiskFirst()
    {
        PixelStore &store = PixelStore::instance();
        store.setBudget(64 * MB);
        std::vector<std::shared_ptr<uint8_t[]>> buffers;
        for (int i = 0; i < 4; ++i) {
            buffers.push_back(store.allocate(Size));
            fill(buffers.back().get(), i);
        }
        const std::shared_ptr<uint8_t[]> unfinished = store.allocate(Size);
        fill(unfinished.get(), 9);
        for (const auto &b : buffers)
            store.seal(b.get());
        store.touch(buffers[0].get() + 1000); // any address inside counts
        QCOMPARE(store.usage().inMemory, 5 * Size);
        QCOMPARE(store.usage().onDisk, size_t(0));

        // Room for three: the two least recently used finished buffers move; the one still
        // being filled never does.
        store.setBudget(3 * Size);
        QTRY_COMPARE(store.usage().onDisk, 2 * Size);
        QCOMPARE(store.usage().inMemory, 3 * Size);
        QVERIFY(mappedFrom(buffers[1].get(), m_spill));
        QVERIFY(mappedFrom(buffers[2].get(), m_spill));
        QVERIFY(!mappedFrom(buffers[0].get(), m_spill));
        QVERIFY(!mappedFrom(buffers[3].get(), m_spill));
        QVERIFY(!mappedFrom(unfinished.get(), m_spill));
        for (int i = 0; i < 4; ++i)
            QVERIFY2(holds(buffers[size_t(i)].get(), i), qPrintable(QString::number(i)));
        QVERIFY(holds(unfinished.get(), 9));

        // Past the budget a new buffer is made on disk at once, and works like any other.
        const std::shared_ptr<uint8_t[]> fresh = store.allocate(Size);
        QVERIFY(mappedFrom(fresh.get(), m_spill));
        QCOMPARE(store.usage().onDisk, 3 * Size);
        fill(fresh.get(), 5);
        store.seal(fresh.get());
        QVERIFY(holds(fresh.get(), 5));

        buffers.clear();
        QCOMPARE(store.usage().onDisk, Size);
        QCOMPARE(store.usage().inMemory, Size);
        store.setBudget(64 * MB);
    }

    void smallBuffersStayOnTheHeap()
    {
        PixelStore &store = PixelStore::instance();
        const PixelStore::Usage before = store.usage();
        const std::shared_ptr<uint8_t[]> small = store.allocate(PixelStore::SmallBuffer - 1);
        QVERIFY(small);
        QCOMPARE(store.usage().buffers, before.buffers);
    }

    void refusalSaysWhatWasAsked()
    {
        try {
            PixelStore::instance().checkFits(uint64_t(1) << 62, QStringLiteral("The canvas"));
            QFAIL("not refused");
        } catch (const lq::Error &e) {
            QVERIFY2(
                e.description().startsWith(QStringLiteral("The canvas needs 4398046511104 MB")),
                qPrintable(e.description()));
            QVERIFY2(e.description().contains(m_spill), qPrintable(e.description()));
        }
    }
};

QTEST_GUILESS_MAIN(TestPixelStore)
#include "tst_pixelstore.moc"
