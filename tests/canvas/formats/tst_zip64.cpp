// OpenRaster past 4 GB: an archive whose entries lie beyond what 32-bit zip offsets reach
// must carry zip64 records, and both our reader and Python's zipfile must read it whole.
// Kept apart from the other format tests: it writes and reads over 4 GB, which takes minutes.

#include "testkit.h"

#include "canvas/formats/layered.h"
#include "core/error.h"
#include "tests/support/sandbox.h"

#include <QFile>
#include <QFileInfo>
#include <QRect>
#include <QStorageInfo>
#include <QTest>

#include <cstring>

using namespace lq::formats;

namespace {

constexpr int Side = 4096; // one shared raster of 64 MB
constexpr int Frames = 66; // 66 x 64 MB: past 4 GB with the PNG framing

// Bytes deflate cannot shorten, so every layer's PNG is as large as its pixels.
std::shared_ptr<uint8_t[]> noise(size_t bytes)
{
    auto data = std::make_shared_for_overwrite<uint8_t[]>(bytes);
    uint64_t state = 0x9e3779b97f4a7c15ull;
    for (size_t i = 0; i + 8 <= bytes; i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(data.get() + i, &state, 8);
    }
    return data;
}

quint64 memoryAvailable()
{
    QFile meminfo(QStringLiteral("/proc/meminfo"));
    if (!meminfo.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : meminfo.readAll().split('\n'))
        if (line.startsWith("MemAvailable:"))
            return line.mid(13).trimmed().split(' ').value(0).toULongLong() * 1024;
    return 0;
}

} // namespace

class TestZip64 : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void archiveUsesZip64();
    void ourReaderReadsEveryLayer();
    void pythonReadsEveryEntry();

private:
    Sandbox m_sandbox;
    LayeredImage m_image;
    QString m_path;
};

void TestZip64::initTestCase()
{
    const quint64 pixels = quint64(Side) * Side * 4;
    // Reading it back holds every layer's pixels at once.
    if (memoryAvailable() < pixels * Frames + (quint64(2) << 30))
        QSKIP("needs about 6 GB of free memory");
    if (QStorageInfo(m_sandbox.root()).bytesAvailable()
        < qint64(pixels * Frames + (quint64(2) << 30)))
        QSKIP("needs about 6 GB of free disk space");
    m_image.width = m_image.height = 64;
    Layer frame;
    frame.width = frame.height = Side;
    frame.channels = 4;
    auto shared = noise(pixels);
    frame.data = shared.get();
    frame.owner = shared;
    for (int i = 0; i < Frames; ++i) {
        frame.name = QStringLiteral("frame %1").arg(i);
        frame.left = -i;
        frame.top = i % 7;
        m_image.layers.push_back(frame);
    }
    m_path = m_sandbox.path(QStringLiteral("frames.ora"));
    writeOra(m_image, m_path);
    QVERIFY(QFileInfo(m_path).size() > (qint64(4) << 30));
}

void TestZip64::archiveUsesZip64()
{
    // The end of the archive: the zip64 end of central directory record and its locator
    // come right before the classic end record, whose offsets are then all ones.
    QFile file(m_path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.seek(file.size() - 22 - 20 - 56));
    const QByteArray tail = file.readAll();
    QCOMPARE(tail.left(4), QByteArray("PK\x06\x06"));
    QCOMPARE(tail.mid(56, 4), QByteArray("PK\x06\x07"));
    QCOMPARE(tail.mid(76, 4), QByteArray("PK\x05\x06"));
    QCOMPARE(tail.mid(76 + 16, 4),
             QByteArray(4, char(0xff))); // central directory offset: in the zip64 record
}

void TestZip64::ourReaderReadsEveryLayer()
{
    LayeredImage back = readOra(m_path);
    QCOMPARE(back.layers.size(), size_t(Frames));
    const size_t bytes = size_t(Side) * Side * 4;
    for (int i = 0; i < Frames; ++i) {
        // The same name, place and pixels, the last layers from beyond 4 GB into the file.
        const Layer &expected = m_image.layers[size_t(i)];
        Layer &layer = back.layers[size_t(i)];
        QCOMPARE(layer.name, expected.name);
        QCOMPARE(QRect(layer.left, layer.top, layer.width, layer.height),
                 QRect(expected.left, expected.top, Side, Side));
        QCOMPARE(layer.channels, 4);
        QVERIFY2(std::memcmp(layer.data, expected.data, bytes) == 0, qPrintable(expected.name));
        layer = Layer(); // let go of each layer's 64 MB once compared
    }
}

void TestZip64::pythonReadsEveryEntry()
{
    if (!testkit::installed(QStringLiteral("python3")))
        QSKIP("Python 3 is not installed");
    // readora.py reads every entry whole, which checks each one's CRC.
    QByteArray out, err;
    QVERIFY2(testkit::run(QStringLiteral("python3"),
                          {QStringLiteral(LQ_FORMATS_TEST_DIR "/readora.py"), m_path}, &out, 600000,
                          &err)
                 == 0,
             err.constData());
    QStringList lines = QString::fromUtf8(out).trimmed().split('\n');
    QCOMPARE(lines.takeFirst(), QStringLiteral("image 64 64 %1").arg(Frames));
    QCOMPARE(lines.size(), Frames);
    for (int i = 0; i < Frames; ++i)
        QCOMPARE(
            lines[i],
            QStringLiteral("layer %1 %2 %3 %3 255 1 frame %4").arg(-i).arg(i % 7).arg(Side).arg(i));
}

QTEST_GUILESS_MAIN(TestZip64)
#include "tst_zip64.moc"
