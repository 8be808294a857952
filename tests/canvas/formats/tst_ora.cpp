// OpenRaster: our writer and reader against each other, the archive's required shape,
// archives put together by hand (groups, 16-bit layers, unknown content), and damage.

#include "testkit.h"

#include "canvas/formats/layered.h"
#include "core/error.h"
#include "tests/support/sandbox.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QRandomGenerator>
#include <QTest>

#include <sys/stat.h>
#include <zip.h>

using namespace lq::formats;
using testkit::patternLayer;

using Entries = QList<QPair<QByteArray, QByteArray>>;

namespace {

// Returns the whole file, or an empty array when it cannot be opened, so a missing file shows up
// as a failed comparison rather than as an exception.
QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Writes a zip of (name, bytes) entries, in order, every entry stored.
void writeZip(const QString &path, const Entries &entries)
{
    int error = 0;
    // ZIP_TRUNCATE replaces any archive already at the path, so each data row of refuses starts
    // from a fresh file.
    zip_t *zip = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    // On failure these checks return from this helper only; the test is already marked failed and
    // the calling test goes on.
    QVERIFY(zip);
    for (const auto &[name, bytes] : entries) {
        // With freep 0 libzip does not free these bytes, and it reads them only at zip_close, so
        // the entries must stay alive until the close below, which they do because the list is
        // held for the whole call.
        zip_source_t *source
            = zip_source_buffer(zip, bytes.constData(), zip_uint64_t(bytes.size()), 0);
        QVERIFY(zip_file_add(zip, name.constData(), source, 0) >= 0);
    }
    QCOMPARE(zip_close(zip), 0);
}

// Encodes the image as PNG into memory through a QBuffer; the result is empty if Qt cannot write
// it.
QByteArray png(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// The format decides the PNG's depth: ARGB32 gives 8 bits per channel, while
// readsGroupsAndDeepLayers passes RGBA64 to get a 16-bit layer.
QByteArray solidPng(int width, int height, QColor colour,
                    QImage::Format format = QImage::Format_ARGB32)
{
    QImage image(width, height, format);
    image.fill(colour);
    return png(image);
}

} // namespace

// Each private slot is one test run by QTEST_GUILESS_MAIN; a slot ending in _data supplies the
// rows for the slot of the same name without it.
class TestOra : public QObject
{
    Q_OBJECT

private slots:
    void roundTrip();
    void largeNoisyLayersRoundTrip();
    void archiveHasTheRequiredShape();
    void tellsWhatItCannotKeep();
    void savedFilesHaveOrdinaryPermissions();
    void readsGroupsAndDeepLayers();
    void refuses_data();
    void refuses();
    void damagedFilesNeverCrash();
};

// Writes the sample document plus a multiply layer and reads it back; compareDocuments returns an
// empty string when the two agree.
void TestOra::roundTrip()
{
    Sandbox sandbox;
    LayeredImage image = testkit::sampleDocument();
    Layer multiply = patternLayer(QStringLiteral("multiply"), 3, 3, 9, 9, 4, 9);
    // Blend modes are four-byte keys, padded with a space where the name is shorter.
    multiply.blendMode = "mul ";
    image.layers.push_back(multiply);
    const QString path = sandbox.path(QStringLiteral("round trip.ora"));
    writeOra(image, path);
    const LayeredImage back = readOra(path);
    // Opacity goes through a decimal fraction and must come back exact.
    const QString difference = testkit::compareDocuments(image, back);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
    // The test sets no resolution, so 150 must be what testkit::sampleDocument carries, and it
    // must survive the archive.
    QCOMPARE(back.resolution, 150.0);
    // losses lists what the reader could not keep; a file from our own writer must give none.
    QVERIFY2(back.losses.isEmpty(), qPrintable(back.losses.join('\n')));
}

// Layers of megabytes whose noise does not compress: rows are filtered and deflated in
// several batches and the PNG holds several IDAT chunks, each with its own CRC.
void TestOra::largeNoisyLayersRoundTrip()
{
    Sandbox sandbox;
    LayeredImage image;
    image.width = 1103;
    image.height = 997;
    // A fixed seed gives the same noise on every run, so a failure can be repeated.
    QRandomGenerator random(14);
    for (int channels : {3, 4}) {
        // For 1103 x 997 pixels that is 1,099,691 pixels: 3,299,073 bytes with three channels,
        // 4,398,764 with four; the odd sides also leave rows that are not multiples of any batch
        // size.
        std::vector<uint8_t> pixels(size_t(image.width) * size_t(image.height) * size_t(channels));
        for (uint8_t &byte : pixels)
            byte = uint8_t(random.bounded(256));
        image.layers.push_back(makeLayer(QStringLiteral("noise %1").arg(channels), 0, 0,
                                         image.width, image.height, channels, pixels.data()));
    }
    const QString path = sandbox.path(QStringLiteral("noise.ora"));
    writeOra(image, path);
    const LayeredImage back = readOra(path);
    const QString difference = testkit::compareDocuments(image, back);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
}

void TestOra::archiveHasTheRequiredShape()
{
    Sandbox sandbox;
    LayeredImage image;
    image.width = 600;
    image.height = 300;
    // Layer "a" covers only (100, 50) to (400, 250), so most of the merged picture stays
    // transparent.
    image.layers.push_back(patternLayer(QStringLiteral("a"), 100, 50, 300, 200, 4, 1));
    // The hidden layer covers the whole canvas but must not reach the merged picture.
    Layer hidden = patternLayer(QStringLiteral("b"), 0, 0, 600, 300, 3, 2);
    hidden.visible = false;
    image.layers.push_back(hidden);
    const QString path = sandbox.path(QStringLiteral("shape.ora"));
    writeOra(image, path);

    // "mimetype" first, stored, without extra fields: its text at byte 38.
    const QByteArray bytes = contents(path);
    // Every zip starts with a local file header, whose signature is these four bytes.
    QCOMPARE(bytes.mid(0, 4), QByteArray("PK\x03\x04"));
    // Offset 8 of a local header is the compression method; 0 means stored.
    QCOMPARE(bytes.mid(8, 2), QByteArray(2, 0)); // stored
    // The fixed part of the header is 30 bytes, and the 8-byte name ends at 38, which is where the
    // content starts only when the extra field is empty.
    QCOMPARE(bytes.mid(30, 8), QByteArray("mimetype"));
    QCOMPARE(bytes.mid(38, 16), QByteArray("image/openraster"));

    int error = 0;
    // Opened read-only, only to look at the entries the writer made.
    zip_t *zip = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY, &error);
    QVERIFY(zip);
    // Returns an empty array for a missing entry, so a missing picture gives a null image and a
    // size mismatch rather than a crash.
    auto entry = [zip](const char *name) {
        QByteArray data;
        zip_stat_t st;
        if (zip_stat(zip, name, 0, &st) == 0) {
            data.resize(qsizetype(st.size));
            zip_file_t *file = zip_fopen(zip, name, 0);
            // st.size is the uncompressed size, so the whole entry is read at once.
            zip_fread(file, data.data(), st.size);
            zip_fclose(file);
        }
        return data;
    };
    const QImage thumbnail = QImage::fromData(entry("Thumbnails/thumbnail.png"));
    // 600 x 300 scaled to fit 256 pixels while keeping its shape gives 256 x 128.
    QCOMPARE(thumbnail.size(), QSize(256, 128));
    const QImage merged
        = QImage::fromData(entry("mergedimage.png")).convertToFormat(QImage::Format_RGBA8888);
    // A transparent backdrop, so the parts no visible layer covers must stay transparent in the
    // merged picture too.
    const QImage expected = composite(image, Backdrop::Transparent);
    QCOMPARE(merged.size(), expected.size());
    for (int y = 0; y < expected.height(); ++y)
        QVERIFY2(
            memcmp(merged.constScanLine(y), expected.constScanLine(y), size_t(expected.width()) * 4)
                == 0,
            qPrintable(QStringLiteral("merged row %1 differs").arg(y)));
    const QByteArray xml = entry("stack.xml");
    QVERIFY(xml.contains("<image version=\"0.0.5\" w=\"600\" h=\"300\""));
    // "b" was pushed last and so lies on top; stack.xml lists the top layer first.
    QVERIFY(xml.indexOf("name=\"b\"") < xml.indexOf("name=\"a\"")); // top first
    QVERIFY(xml.contains("visibility=\"hidden\""));
    // zip_discard closes the archive without writing anything back.
    zip_discard(zip);
}

void TestOra::tellsWhatItCannotKeep()
{
    LayeredImage image = testkit::sampleDocument();
    // The sample document uses nothing OpenRaster cannot hold, so the list starts empty.
    QCOMPARE(oraCannotKeep(image), QStringList());
    // Two changes on two different layers give two messages, in layer order.
    image.layers[2].clipping = true;
    image.layers[3].blendMode = "fdiv";
    const QStringList losses = oraCannotKeep(image);
    QCOMPARE(losses.size(), 2);
    QVERIFY(losses[0].contains(QStringLiteral("clipping")));
    // The message names the layer in curly quotes, so the sample document's fourth layer must be
    // the one named “faint”.
    QVERIFY(losses[1].contains(QStringLiteral("\u201cfaint\u201d")));
}

void TestOra::savedFilesHaveOrdinaryPermissions()
{
    // New files as any program makes them (umask applied); replaced files keep theirs.
    Sandbox sandbox;
    // With umask 022 a new file comes out as 0644; the old mask is put back at the end.
    const mode_t mask = umask(022);
    const LayeredImage image = testkit::sampleDocument();
    const auto kept = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup;
    // The PSD writer is checked here as well, so both formats create and replace files in the same
    // way.
    for (const QString &name : {QStringLiteral("new.ora"), QStringLiteral("new.psd")}) {
        const QString path = sandbox.path(name);
        name.endsWith(QLatin1String(".ora")) ? writeOra(image, path) : writePsd(image, path);
        // 0644: owner reads and writes, group and others read; ReadUser and WriteUser match the
        // owner flags because the test's user owns the file.
        QCOMPARE(QFile::permissions(path),
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                     | QFileDevice::ReadOther | QFileDevice::ReadUser | QFileDevice::WriteUser);
        // 0640, without read for others; saving over the file again must keep these permissions
        // and not make the file anew at 0644.
        QVERIFY(QFile::setPermissions(path, kept | QFileDevice::ReadUser | QFileDevice::WriteUser));
        name.endsWith(QLatin1String(".ora")) ? writeOra(image, path) : writePsd(image, path);
        QCOMPARE(QFile::permissions(path), kept | QFileDevice::ReadUser | QFileDevice::WriteUser);
    }
    umask(mask);
}

void TestOra::readsGroupsAndDeepLayers()
{
    Sandbox sandbox;
    const QString path = sandbox.path(QStringLiteral("hand.ora"));
    // The group sits at (2, 1) and holds "inner" at (3, 4), so "inner" must end up at (5, 5); both
    // opacities are 0.5, so it must end up at a quarter.
    const QByteArray xml
        = "<?xml version='1.0' encoding='UTF-8'?>\n"
          "<image w='20' h='10' xres='300'><stack>"
          "  <stack name='group' x='2' y='1' opacity='0.5' visibility='hidden'>"
          "    <layer name='inner' src='data/inner.png' x='3' y='4' opacity='0.5'/>"
          "  </stack>"
          "  <text>words</text>"
          "  <layer name='deep' src='data/deep.png' composite-op='svg:screen'/>"
          "</stack></image>";
    // No entry here is compressed and the archive is written by libzip, not by our writer, so the
    // reader is tested on files it never made.
    writeZip(path,
             {{"mimetype", "image/openraster"},
              {"stack.xml", xml},
              {"data/inner.png", solidPng(4, 3, QColor(10, 20, 30))},
              {"data/deep.png", solidPng(5, 5, QColor(0, 128, 255, 255), QImage::Format_RGBA64)}});
    const LayeredImage image = readOra(path);
    QCOMPARE(image.width, 20);
    QCOMPARE(image.resolution, 300.0);
    // Two layers: the group is flattened into its member, and the unknown text element is dropped.
    QCOMPARE(image.layers.size(), size_t(2));
    // Layers are kept bottom first: "deep", last in stack.xml, is the bottom layer.
    const Layer &deep = image.layers[0];
    QCOMPARE(deep.name, QStringLiteral("deep"));
    // The svg:screen operation becomes the four-byte key "scrn".
    QCOMPARE(deep.blendMode, QByteArray("scrn"));
    // The 16-bit samples 0, 32896 and 65535 come back as the 8-bit 0, 128 and 255.
    QCOMPARE((QList<int>{deep.data[0], deep.data[1], deep.data[2]}), (QList<int>{0, 128, 255}));
    const Layer &inner = image.layers[1];
    QCOMPARE(QPoint(inner.left, inner.top), QPoint(5, 5));
    // 0.5 times 0.5 of 255 is 63.75, kept as 64.
    QCOMPARE(int(inner.opacity), 64);
    QVERIFY(!inner.visible);
    const QString losses = image.losses.join('\n');
    // The three losses: the flattened group, the reduced depth and the dropped element, named in
    // curly quotes.
    for (const char *expected : {"groups were flattened", "16-bit", "\u201ctext\u201d"})
        QVERIFY2(losses.contains(QString::fromUtf8(expected)), qPrintable(losses));
}

void TestOra::refuses_data()
{
    QTest::addColumn<Entries>("entries");
    QTest::addColumn<QString>("words");
    const QByteArray xml
        = "<image w='4' h='4'><stack><layer name='x' src='data/x.png'/></stack></image>";
    const QByteArray layer = solidPng(2, 2, Qt::red);
    QTest::newRow("another kind of zip")
        << Entries{{"mimetype", "application/epub+zip"}} << "not an OpenRaster";
    QTest::newRow("no stack.xml") << Entries{{"mimetype", "image/openraster"}} << "stack.xml";
    // Without a mimetype entry the reader still goes on to stack.xml, so the message names the PNG
    // that is missing.
    QTest::newRow("layer missing") << Entries{{"stack.xml", xml}} << "data/x.png";
    QTest::newRow("layer not a PNG")
        << Entries{{"stack.xml", xml}, {"data/x.png", "GIF89a"}} << "not a PNG";
    QTest::newRow("broken XML") << Entries{{"stack.xml", "<image w='4' h='4'><stack>"}}
                                << "stack.xml";
    // One past the 300000 pixels a side the reader accepts.
    QTest::newRow("canvas too large")
        << Entries{{"stack.xml", "<image w='300001' h='4'/>"}} << "300000";
    // A 1 x 2 PNG, whose header holds its width and height as two big-endian 32-bit numbers.
    QByteArray tall = png(QImage(1, 2, QImage::Format_ARGB32));
    // Claim 40000 rows in the PNG header (the checksum does not match any more either).
    tall.replace(QByteArray("\x00\x00\x00\x01\x00\x00\x00\x02", 8),
                 QByteArray("\x00\x00\x00\x01\x00\x00\x9c\x40", 8));
    QTest::newRow("layer too large")
        << Entries{{"stack.xml", xml}, {"data/x.png", tall}} << "x.ora";
}

void TestOra::refuses()
{
    QFETCH(Entries, entries);
    QFETCH(QString, words);
    Sandbox sandbox;
    const QString path = sandbox.path(QStringLiteral("x.ora"));
    writeZip(path, entries);
    try {
        readOra(path);
        QFAIL("the file was read");
    } catch (const lq::Error &e) {
        // Every refusal must come as lq::Error with the number BadFileFormat, and with words that
        // say why.
        QCOMPARE(e.number(), BadFileFormat);
        QVERIFY2(e.description().contains(words), qPrintable(e.description()));
    }
    // A file that is not a zip at all, and then a path with no file, must both throw lq::Error;
    // these checks run once for every data row.
    sandbox.writeFile(QStringLiteral("plain.ora"), "just text");
    QVERIFY_THROWS_EXCEPTION(lq::Error, readOra(sandbox.path(QStringLiteral("plain.ora"))));
    QVERIFY_THROWS_EXCEPTION(lq::Error, readOra(sandbox.path(QStringLiteral("missing.ora"))));
}

void TestOra::damagedFilesNeverCrash()
{
    Sandbox sandbox;
    const QString good = sandbox.path(QStringLiteral("good.ora"));
    writeOra(testkit::sampleDocument(), good);
    const QByteArray original = contents(good);
    const QString path = sandbox.path(QStringLiteral("damaged.ora"));
    int read = 0;
    // Only lq::Error is caught, so a crash or any other exception fails the test.
    auto attempt = [&](const QByteArray &bytes) {
        sandbox.writeFile(QStringLiteral("damaged.ora"), bytes);
        try {
            readOra(path);
            ++read;
        } catch (const lq::Error &) {
        }
    };
    // Every prefix in steps of 13 bytes, starting with the empty file.
    for (qsizetype length = 0; length < original.size(); length += 13)
        attempt(original.left(length));
    // A fixed seed, so the same damaged copies come back on every run.
    QRandomGenerator random(11);
    for (int i = 0; i < 600; ++i) {
        QByteArray bytes = original;
        for (int n = 0; n < 2; ++n)
            bytes[random.bounded(int(bytes.size()))] = char(random.bounded(256));
        attempt(bytes);
    }
    // read counts successful reads of prefixes and damaged copies together; fewer than 600 shows
    // that some of the damage was refused.
    QVERIFY(read < 600); // damage was noticed, not waved through
}

QTEST_GUILESS_MAIN(TestOra)
#include "tst_ora.moc"
