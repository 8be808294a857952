// Colour profiles through the host's automation server: a picture with a wide-gamut profile
// keeps its own pixels in its document and lands in an sRGB document converted as lcms
// (through ImageMagick) converts it; saves carry the document's profile; a damaged profile
// is a loss, never a failure; phone formats open.

#include "canvas/busserver.h"
#include "canvas/colour.h"
#include "canvas/document.h"
#include "canvas/formats/layered.h"
#include "canvas/host.h"
#include "formats/testkit.h"
#include "hostfixture.h"
#include "tests/support/sandbox.h"

#include <QBuffer>
#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QScopeGuard>
#include <QTest>

#include <lcms2.h>
#include <vips/vips8>

using namespace lq::canvas;

namespace {

const QString Root = QStringLiteral("/org/layerquill/Canvas");
// Full paths to the ImageMagick 6 tools. initTestCase fails the whole run unless convert is
// installed; identify is only used through describe.
const QString Convert = QStringLiteral("/usr/bin/convert-im6.q16");
const QString Identify = QStringLiteral("/usr/bin/identify-im6.q16");
// Wide gamut, from icc-profiles-free.
const QString WideProfile = QStringLiteral("/usr/share/color/icc/compatibleWithAdobeRGB1998.icc");
// SrgbProfile is the target of the reference conversion in wideGamutPictureLandsInSrgb.
// initTestCase requires both profile files to exist before any test runs.
const QString SrgbProfile = QStringLiteral("/usr/share/color/icc/sRGB.icc");

// Returns what `identify -verbose` prints for the file. The exit status is ignored, so a failed
// run gives a report that lacks the text the callers search for, and the check fails there.
QString describe(const QString &path)
{
    QByteArray out;
    testkit::run(Identify, {QStringLiteral("-verbose"), path}, &out);
    return QString::fromUtf8(out);
}

} // namespace

// init gives each test function a fresh sandbox, host, bus server and client. cleanup tears them
// down in reverse order.
class TestColourProfiles : public QObject
{
    Q_OBJECT

    std::unique_ptr<Sandbox> m_sandbox;
    // The server keeps a raw pointer to m_host, so cleanup must reset m_server before m_host.
    std::unique_ptr<Host> m_host;
    std::unique_ptr<BusServer> m_server;
    std::unique_ptr<hostfixture::BusClient> m_client;

    // Sends the call asynchronously and spins the event loop for up to 60 s, so the server in this
    // process can answer. QTRY_VERIFY returns from its enclosing function on timeout; wrapping it
    // in a void lambda lets it do that while call still returns a value. Errors are only logged,
    // and callers check isError themselves.
    QDBusPendingCall call(const QString &path, const QString &member, const QVariantList &args = {})
    {
        QDBusPendingCall pending = m_client->sendAsync(path, member, args);
        [&] { QTRY_VERIFY_WITH_TIMEOUT(pending.isFinished(), 60000); }();
        if (pending.isError())
            qWarning("%s %s: %s", qPrintable(path), qPrintable(member),
                     qPrintable(pending.error().message()));
        return pending;
    }
    QVariant value(const QString &path, const QString &member, const QVariantList &args = {})
    {
        // Returns the first reply argument, or an invalid QVariant when the call failed and the
        // reply carries none.
        return call(path, member, args).reply().arguments().value(0);
    }
    QString open(const QString &file)
    {
        // Root's Open answers with an object path. A failed call gives an empty path, which the
        // tests check with isEmpty.
        return qvariant_cast<QDBusObjectPath>(value(Root, QStringLiteral("Open"), {file})).path();
    }
    int idOf(const QString &documentPath)
    {
        // The document id is the last path section; for example ".../document/3" gives 3. A
        // non-numeric section gives 0.
        return documentPath.section(QLatin1Char('/'), -1).toInt();
    }

    // Colours across the gamut: saturated primaries and secondaries, greys, skin, sky.
    QString writeChart(const QString &name)
    {
        // Paints twelve 16×32 patches in two rows of six. Patch i starts at x = (i % 6) * 16 and y
        // = (i / 6) * 32; for example, i = 8 (grey) covers x 32..47, y 32..63.
        QImage chart(96, 64, QImage::Format_RGB32);
        QPainter p(&chart);
        const QColor colours[] = {Qt::red,
                                  Qt::green,
                                  Qt::blue,
                                  Qt::cyan,
                                  Qt::magenta,
                                  Qt::yellow,
                                  Qt::black,
                                  Qt::white,
                                  QColor(128, 128, 128),
                                  QColor(224, 172, 140),
                                  QColor(90, 150, 220),
                                  QColor(20, 90, 40)};
        for (int i = 0; i < 12; ++i)
            p.fillRect((i % 6) * 16, (i / 6) * 32, 16, 32, colours[i]);
        // Painting must be ended before save, so the image is not still held by the painter.
        p.end();
        const QString path = m_sandbox->path(name);
        chart.save(path);
        return path;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // VIPS_INIT returns 0 on success. It runs once for the whole process, not per test.
        QVERIFY(VIPS_INIT("tst_colourprofiles") == 0);
        QVERIFY2(QFile::exists(WideProfile) && QFile::exists(SrgbProfile),
                 "install icc-profiles-free");
        QVERIFY2(testkit::installed(Convert), "install imagemagick");
    }

    void init()
    {
        // The server must start before the client connects. start reports its reason through `why`
        // on failure.
        m_sandbox = std::make_unique<Sandbox>();
        m_host = std::make_unique<Host>();
        m_server = std::make_unique<BusServer>(m_host.get());
        QString why;
        QVERIFY2(m_server->start(&why), qPrintable(why));
        m_client = std::make_unique<hostfixture::BusClient>(QStringLiteral("colour-client"));
    }

    void cleanup()
    {
        m_client.reset();
        m_server.reset();
        m_host.reset();
        // Releases the service name the server held, so the next test's server can take it again.
        QDBusConnection::sessionBus().unregisterService(QStringLiteral("org.layerquill.Canvas"));
    }

    // Cameras embed their own copy of sRGB: the same colours, other bytes. Pasting from it
    // must not put every pixel of a run through lcms for nothing.
    void srgbCopiesAreTheSameSpace()
    {
        // The sRGB profile that lcms builds, serialised to memory. The first save with a null
        // buffer only reports the size; the second fills the buffer.
        QByteArray srgbCopy;
        {
            cmsHPROFILE own = cmsCreate_sRGBProfile();
            cmsUInt32Number size = 0;
            QVERIFY(cmsSaveProfileToMem(own, nullptr, &size));
            srgbCopy.resize(qsizetype(size));
            QVERIFY(cmsSaveProfileToMem(own, srgbCopy.data(), &size));
            cmsCloseProfile(own);
        }
        QFile wide(WideProfile);
        QVERIFY(wide.open(QIODevice::ReadOnly));
        const QByteArray wideBytes = wide.readAll();
        // The bytes differ from the program's own sRGB, so differentProfiles must compare the
        // spaces, not the bytes. An empty argument counts as sRGB in these checks.
        QVERIFY(srgbCopy != srgbProfile());
        QVERIFY(!differentProfiles(srgbCopy, {}));
        QVERIFY(!differentProfiles({}, srgbCopy));
        QVERIFY(differentProfiles(wideBytes, {}));
        QVERIFY(differentProfiles(srgbCopy, wideBytes));
    }

    void wideGamutPictureLandsInSrgb()
    {
        // The first -profile on an image without one assigns the wide profile to the chart's
        // pixels, leaving the pixel values as they are. The second converts them into sRGB the way
        // pasting into an sRGB document must.
        const QString plain = writeChart(QStringLiteral("chart.png"));
        const QString wide = m_sandbox->path(QStringLiteral("wide.png"));
        const QString reference = m_sandbox->path(QStringLiteral("reference.png"));
        QCOMPARE(testkit::run(Convert, {plain, QStringLiteral("-profile"), WideProfile, wide}), 0);
        QCOMPARE(testkit::run(Convert,
                              {wide, QStringLiteral("-intent"), QStringLiteral("relative"),
                               QStringLiteral("-black-point-compensation"),
                               QStringLiteral("-profile"), SrgbProfile, reference}),
                 0);
        const QImage raw = QImage(wide).convertToFormat(QImage::Format_RGB32);
        const QImage want = QImage(reference).convertToFormat(QImage::Format_RGB32);
        // Without this, a chart whose colours convert to themselves would let the paste check pass
        // without any conversion.
        QVERIFY(raw != want); // the profile matters for this chart

        // In its own document the picture keeps its pixels and its profile.
        const QString picture = open(wide);
        // Opening the wide picture must lose nothing, so its profile is kept.
        QCOMPARE(value(picture, QStringLiteral("Losses")).toStringList(), QStringList());
        // Pixel answers [r, g, b, a]. Point (8, 8) lies in the red patch, and its values must
        // equal the unconverted file's values, with alpha 255.
        const QList<int> own
            = qdbus_cast<QList<int>>(value(picture, QStringLiteral("Pixel"), {8, 8}));
        QCOMPARE(own,
                 (QList<int>{qRed(raw.pixel(8, 8)), qGreen(raw.pixel(8, 8)), qBlue(raw.pixel(8, 8)),
                             255}));

        call(picture + QStringLiteral("/Selection"), QStringLiteral("SelectAll"));
        call(picture + QStringLiteral("/Selection"), QStringLiteral("Copy"));
        // Documents.add answers with the new document's object path. The new document is sRGB, and
        // ResizeCanvas gives it the chart's 96×64 size, so every pasted pixel can be compared.
        const QString target
            = qvariant_cast<QDBusObjectPath>(
                  value(Root + QStringLiteral("/Documents"), QStringLiteral("add")))
                  .path();
        call(target, QStringLiteral("ResizeCanvas"), {96.0, 64.0, qint16(1)});
        QVERIFY(!call(target, QStringLiteral("Paste")).isError());
        // Read straight from the host rather than over the bus. The pasted layer is the last one
        // in layers().
        const Layer &pasted = m_host->document(idOf(target)).layers().back();
        // worst is the largest channel difference between the pasted layer and ImageMagick's
        // conversion over all 96×64 pixels. Up to 2 levels allows for rounding between the two
        // conversion paths.
        int worst = 0;
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 96; ++x) {
                uint8_t p[4];
                pasted.pixels.pixel(x, y, p);
                const QRgb w = want.pixel(x, y);
                worst = std::max({worst, std::abs(p[0] - qRed(w)), std::abs(p[1] - qGreen(w)),
                                  std::abs(p[2] - qBlue(w))});
            }
        QVERIFY2(worst <= 2, qPrintable(QStringLiteral("off by %1 levels").arg(worst)));

        // Saves carry the document's profile; OpenRaster, which has none, gets sRGB pixels.
        const QString targetPsd = m_sandbox->path(QStringLiteral("target.psd"));
        // The sRGB target saved as PSD must carry an ICC profile described as sRGB.
        QVERIFY(!call(target, QStringLiteral("SaveAs"), {targetPsd}).isError());
        const QString targetReport = describe(targetPsd);
        QVERIFY2(targetReport.contains(QStringLiteral("Profile-icc")), qPrintable(targetReport));
        QVERIFY2(targetReport.contains(QStringLiteral("icc:description: sRGB")),
                 qPrintable(targetReport));
        // Each of these formats, saved from the wide document, must carry the wide profile's
        // description.
        for (const QString &name : {QStringLiteral("picture.psd"), QStringLiteral("picture.psb"),
                                    QStringLiteral("picture.png"), QStringLiteral("picture.jpg"),
                                    QStringLiteral("picture.tif")}) {
            const QString saved = m_sandbox->path(name);
            QVERIFY(!call(picture, QStringLiteral("SaveAs"), {saved}).isError());
            QVERIFY2(describe(saved).contains(QStringLiteral("Compatible with Adobe RGB (1998)")),
                     qPrintable(name));
        }
        // Reopened, the saved document is in that space again: pasting converts once more.
        QCOMPARE(
            m_host->document(idOf(open(m_sandbox->path(QStringLiteral("picture.psd"))))).profile(),
            m_host->document(idOf(picture)).profile());

        // OpenRaster stores no profile, so the saved pixels must already be converted to sRGB.
        const QString ora = m_sandbox->path(QStringLiteral("picture.ora"));
        QVERIFY(!call(picture, QStringLiteral("SaveAs"), {ora}).isError());
        const lq::formats::LayeredImage back = lq::formats::readOra(ora);
        QCOMPARE(int(back.layers.size()), 1);
        const lq::formats::Layer &layer = back.layers.front();
        // Three patches are sampled. (8, 8) is red, patch 0; (40, 40) is column 2 of row 1, patch
        // 8, the grey; (88, 10) is column 5 of row 0, patch 5, the yellow. Pixels are interleaved,
        // so the offset is (y * width + x) * channels.
        for (const QPoint at : {QPoint(8, 8), QPoint(40, 40), QPoint(88, 10)}) {
            const uint8_t *p = layer.data + (at.y() * layer.width + at.x()) * layer.channels;
            const QRgb w = want.pixel(at);
            QVERIFY(std::abs(p[0] - qRed(w)) <= 2 && std::abs(p[1] - qGreen(w)) <= 2
                    && std::abs(p[2] - qBlue(w)) <= 2);
        }
    }

    // A profile that lcms cannot read is named in Losses and the picture taken as sRGB.
    void damagedProfile()
    {
        QImage chart(writeChart(QStringLiteral("chart.png")));
        QByteArray jpeg;
        {
            QBuffer buffer(&jpeg);
            buffer.open(QIODevice::WriteOnly);
            chart.save(&buffer, "JPEG", 95);
        }
        // The length is given explicitly because the literal holds a NUL byte that would otherwise
        // end it. The 400 filler bytes after it are not a valid profile.
        QByteArray icc("ICC_PROFILE\0\x01\x01", 14);
        icc += QByteArray(400, '\x5a'); // no profile header, no tags
        QByteArray segment("\xff\xe2");
        // A JPEG segment's length counts its own two bytes and is stored high byte first. Here 14
        // + 400 + 2 = 416 is stored as 0x01, 0xA0.
        segment.append(char((icc.size() + 2) >> 8))
            .append(char((icc.size() + 2) & 0xff))
            .append(icc);
        // Offset 2 is just after the start-of-image marker, so this becomes the file's first
        // segment.
        jpeg.insert(2, segment);
        const QString path = m_sandbox->writeFile(QStringLiteral("damaged.jpg"), jpeg);

        // A damaged profile must not stop the open. It must give exactly one loss whose text
        // mentions "damaged", and leave the document with no profile.
        const QString picture = open(path);
        QVERIFY(!picture.isEmpty());
        const QStringList losses = value(picture, QStringLiteral("Losses")).toStringList();
        QVERIFY2(losses.size() == 1 && losses.front().contains(QStringLiteral("damaged")),
                 qPrintable(losses.join(QLatin1Char('|'))));
        QVERIFY(m_host->document(idOf(picture)).profile().isEmpty());
        const QString png = m_sandbox->path(QStringLiteral("damaged.png"));
        // Saved with the variant that accepts losses, since the document has one. The PNG must
        // then carry an sRGB profile.
        QVERIFY(!call(picture, QStringLiteral("SaveAsAcceptingLosses"), {png}).isError());
        QVERIFY(describe(png).contains(QStringLiteral("icc:description: sRGB")));
    }

    // One row per suffix. convert picks the encoder from the suffix, so a missing ImageMagick
    // delegate fails the row at the conversion.
    void phoneFormatsOpen_data()
    {
        QTest::addColumn<QString>("suffix");
        QTest::newRow("WebP") << "webp";
        QTest::newRow("HEIC") << "heic";
        QTest::newRow("AVIF") << "avif";
    }

    void phoneFormatsOpen()
    {
        QFETCH(QString, suffix);
        const QString plain = writeChart(QStringLiteral("chart.png"));
        const QString path = m_sandbox->path(QStringLiteral("chart.") + suffix);
        QCOMPARE(
            testkit::run(Convert, {plain, QStringLiteral("-quality"), QStringLiteral("95"), path}),
            0);
        const QString picture = open(path);
        QVERIFY(!picture.isEmpty());
        // Width and Height come back over the bus as doubles.
        QCOMPARE(value(picture, QStringLiteral("Width")).toDouble(), 96.0);
        QCOMPARE(value(picture, QStringLiteral("Height")).toDouble(), 64.0);
        // The middle of the red patch, through lossy coding.
        const QList<int> red
            = qdbus_cast<QList<int>>(value(picture, QStringLiteral("Pixel"), {8, 16}));
        // Loose bounds because the encoding is lossy. (8, 16) is the middle of the red patch,
        // which covers x 0..15, y 0..31. Only the list's size is printed when the check fails.
        QVERIFY2(red.size() == 4 && red[0] > 200 && red[1] < 50 && red[2] < 50,
                 qPrintable(QStringLiteral("%1").arg(red.size())));
    }
};

QTEST_MAIN(TestColourProfiles)
#include "tst_colourprofiles.moc"
