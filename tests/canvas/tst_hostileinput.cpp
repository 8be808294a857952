// The real layerquill-canvas under hostile files, calls and faults: each case is made here
// (sparse files, FIFOs, link loops, lying sizes, a file truncated while it is read, a limit on
// the host's address space, a kill in the middle of a save, a full disk), and each time the
// host must survive, answer with an error that says what happened, and leave the disk as it
// was. The test starts the host itself, so it can limit, watch and kill the process.

// libvips first: glib's headers use a name ("signals") that Qt's define as a keyword.
#include <vips/vips8>

#include "hostfixture.h"

#include "canvas/formats/layered.h"
#include "tests/canvas/formats/testkit.h"
#include "tests/support/sandbox.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QTest>

#include <zip.h>

#include <csignal>

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using hostfixture::BusClient;

namespace {

// Object path that takes Open calls for files; the tests send each hostile path here.
const QString Root = QStringLiteral("/org/layerquill/Canvas");
// Object path of the document collection; add creates a blank document and Count tells how many
// are open.
const QString Documents = QStringLiteral("/org/layerquill/Canvas/Documents");

// Gives an empty string for any reply that is not an error, so a test checks success by comparing
// with QString() and failure by searching the text.
QString errorOf(const QDBusMessage &reply)
{
    return reply.type() == QDBusMessage::ErrorMessage ? reply.errorMessage() : QString();
}

// Reads the first reply argument as an object path; the tests treat an empty result as "no
// document".
QString pathOf(const QDBusMessage &reply)
{
    return qvariant_cast<QDBusObjectPath>(reply.arguments().value(0)).path();
}

// What a folder holds: each name with its size and modification time.
QStringList snapshot(const QString &folder)
{
    // Sizes and times make an overwritten, grown or touched file show up as a change, not just an
    // added or removed name.
    QStringList entries;
    for (const QFileInfo &info : QDir(folder).entryInfoList(
             QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name)) {
        // A symlink is given fixed values, because its size and time follow its target and a link
        // loop has no target; it is compared by name only.
        entries << QStringLiteral("%1 %2 %3")
                       .arg(info.fileName())
                       .arg(info.isSymLink() ? -1 : info.size())
                       .arg(info.isSymLink() ? 0 : info.lastModified().toMSecsSinceEpoch());
    }
    return entries;
}

// A document of one large layer whose pixels do not compress: slow enough to read and save
// that a test can act while the host is at it.
QString writeLargePsd(const QString &path, int side)
{
    // The patternLayer arguments are taken as given; the file's size grows with side squared, so
    // 6000 gives a far slower read than 800.
    lq::formats::LayeredImage image;
    image.width = side;
    image.height = side;
    image.layers.push_back(testkit::patternLayer(QStringLiteral("noise"), 0, 0, side, side, 4, 3));
    lq::formats::writePsd(image, path);
    return path;
}

// An OpenRaster file whose one layer entry is `size` bytes of zeros, deflated: a small file
// that honestly unpacks to a lot.
bool writeOraWithLargeEntry(const QString &path, zip_uint64_t size,
                            zip_int32_t method = ZIP_CM_DEFLATE)
{
    int code = 0;
    // ZIP_TRUNCATE lets a rerun overwrite an earlier file at the same path.
    zip_t *zip = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!zip)
        return false;
    // Both buffers are static and passed with freep 0, because libzip reads sources only at
    // zip_close and must not free them.
    static const char mime[] = "image/openraster";
    static const char xml[] = "<image w=\"10\" h=\"10\"><stack><layer src=\"data/layer0.png\" "
                              "name=\"big\"/></stack></image>";
    zip_file_add(zip, "mimetype", zip_source_buffer(zip, mime, sizeof mime - 1, 0), 0);
    // Index 0 is the mimetype entry, the first one added, and is kept uncompressed.
    zip_set_file_compression(zip, 0, ZIP_CM_STORE, 0);
    zip_file_add(zip, "stack.xml", zip_source_buffer(zip, xml, sizeof xml - 1, 0), 0);
    // Zeros feeds libzip `size` zero bytes without ever holding them in memory, so a 1 GB entry
    // costs only compression time.
    struct Zeros
    {
        // `at` counts bytes already handed out; OPEN resets it so libzip may read the source again
        // from the start.
        zip_uint64_t size, at = 0;
        static zip_int64_t callback(void *user, void *data, zip_uint64_t length,
                                    zip_source_cmd_t command)
        {
            auto *self = static_cast<Zeros *>(user);
            switch (command) {
            case ZIP_SOURCE_OPEN:
                self->at = 0;
                return 0;
            case ZIP_SOURCE_READ: {
                // Hands out at most what is left: with size 1000 and a 4096-byte request it gives
                // 1000, then 0, which ends the entry.
                const zip_uint64_t n = std::min(length, self->size - self->at);
                std::memset(data, 0, size_t(n));
                self->at += n;
                return zip_int64_t(n);
            }
            // Reporting the size up front lets libzip write the real uncompressed length into the
            // headers.
            case ZIP_SOURCE_STAT: {
                auto *st = static_cast<zip_stat_t *>(data);
                zip_stat_init(st);
                st->size = self->size;
                st->valid |= ZIP_STAT_SIZE;
                return sizeof(zip_stat_t);
            }
            // The bitmap tells libzip which commands this source answers; any other command falls
            // to the default.
            case ZIP_SOURCE_SUPPORTS:
                return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ,
                                                      ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                      ZIP_SOURCE_FREE, -1);
            default:
                return 0;
            }
        }
    } zeros{size};
    // `zeros` lives on this stack frame, so zip_close below must run before the function returns;
    // it is the call that actually pulls the bytes.
    const zip_int64_t index = zip_file_add(zip, "data/layer0.png",
                                           zip_source_function(zip, &Zeros::callback, &zeros), 0);
    // The last argument asks for the highest compression level, which shrinks the run of zeros to
    // a small file.
    zip_set_file_compression(zip, zip_uint64_t(index), method, 1);
    // A false result means libzip could not write the archive, and the callers fail their QVERIFY.
    return zip_close(zip) == 0;
}

// The fds of process `pid` that are anonymous files in `folder` (O_TMPFILE shows as
// "folder/#inode (deleted)").
bool holdsAnonymousFileIn(qint64 pid, const QString &folder)
{
    // Each entry in /proc/<pid>/fd is a symlink naming what the descriptor refers to; reading
    // another process's fds needs the same user.
    const QString fds = QStringLiteral("/proc/%1/fd").arg(pid);
    for (const QString &fd :
         QDir(fds).entryList(QDir::System | QDir::Files | QDir::NoDotAndDotDot)) {
        const QString target = QFile::symLinkTarget(fds + QLatin1Char('/') + fd);
        // Only a name inside `folder` that ends in " (deleted)" counts, so the host's other open
        // files do not match.
        if (target.startsWith(folder + QLatin1Char('/'))
            && target.endsWith(QLatin1String(" (deleted)")))
            return true;
    }
    return false;
}

} // namespace

// Each test gets its own sandbox, host process and bus client from init, and cleanup tears them
// down in reverse, so no test sees another's files or documents.
class TestHostileInput : public QObject
{
    Q_OBJECT

private:
    // Temporary folder that holds every file a test makes; it is reset last, after the host has
    // stopped.
    std::unique_ptr<Sandbox> m_sandbox;
    // The host process under test; the test owns it so it can set limits on it, read its /proc
    // entries and kill it.
    std::unique_ptr<QProcess> m_host;
    std::unique_ptr<BusClient> m_client;
    // Folder where fullDiskIsSaidSo mounted a tmpfs, or empty; cleanup unmounts it before the
    // sandbox is deleted.
    QString m_mounted;

    QString documentPath(const QDBusMessage &reply) { return pathOf(reply); }

    // A blank document's path; the host answers, so it is alive.
    QString addDocument()
    {
        // A failed add gives an empty path, which the callers check with QVERIFY.
        const QDBusMessage reply = m_client->send(Documents, QStringLiteral("add"));
        return errorOf(reply).isEmpty() ? pathOf(reply) : QString();
    }

    QString open(const QString &file)
    {
        // Blocking call; the tests that need the reply's error text send Open themselves.
        return pathOf(m_client->send(Root, QStringLiteral("Open"), {file}));
    }

    // The bottom layer of a document.
    QString hostfixtureLayer(const QString &document)
    {
        // The list order comes from the host; the first entry is taken.
        const QDBusMessage reply = m_client->send(document, QStringLiteral("Layers"));
        const QList<QDBusObjectPath> layers
            = qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().value(0));
        return layers.isEmpty() ? QString() : layers.first().path();
    }

private Q_SLOTS:
    void initTestCase()
    {
        // A session bus is needed both for the host to register and for the client to reach it.
        QVERIFY2(QDBusConnection::sessionBus().isConnected(),
                 "run the tests inside dbus-run-session");
        // vips is started once here because savingOverAPictureTheDocumentCannotHoldRefuses builds
        // its pictures with vips.
        QVERIFY(VIPS_INIT("tst_hostileinput") == 0);
    }

    void init()
    {
        // Any host already on the bus is stopped first, so the one registered is the process this
        // test starts and can watch.
        hostfixture::stopHost();
        m_sandbox = std::make_unique<Sandbox>();
        m_host = std::make_unique<QProcess>();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The offscreen platform lets the host run without a display.
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        // The cache goes into the sandbox, so whatever the host caches is deleted with it and is
        // not shared between tests.
        environment.insert(QStringLiteral("XDG_CACHE_HOME"),
                           m_sandbox->path(QStringLiteral("cache")));
        m_host->setProcessEnvironment(environment);
        m_host->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_host->start(qEnvironmentVariable("LQ_BIN_DIR") + QStringLiteral("/layerquill-canvas"),
                      QStringList());
        QVERIFY(m_host->waitForStarted());
        // The process can be started before it owns its bus name, so the test polls for up to 20
        // s.
        QTRY_VERIFY_WITH_TIMEOUT(hostfixture::hostRunning(), 20000);
        m_client = std::make_unique<BusClient>(QStringLiteral("hostile"));
    }

    void cleanup()
    {
        // MNT_DETACH unmounts even while the mount is busy, so the sandbox below can be removed.
        if (!m_mounted.isEmpty())
            ::umount2(QFile::encodeName(m_mounted).constData(), MNT_DETACH);
        m_mounted.clear();
        // The client goes before the host, and the host is killed, not asked to quit, since some
        // tests leave it mid-call or already dead.
        m_client.reset();
        if (m_host->state() == QProcess::Running) {
            m_host->kill();
            m_host->waitForFinished();
        }
        m_host.reset();
        // The next init starts a fresh host, so this waits until the old one's name is gone from
        // the bus.
        QTRY_VERIFY_WITH_TIMEOUT(!hostfixture::hostRunning(), 10000);
        m_sandbox.reset();
    }

    void hostileFilesAreRefused_data()
    {
        QTest::addColumn<QString>("kind");
        // `says` only has to appear somewhere in the host's error message.
        QTest::addColumn<QString>("says");
        QTest::newRow("FIFO named .png") << "fifo"
                                         << "it is not a regular file";
        QTest::newRow("device") << "device"
                                << "it is not a regular file";
        QTest::newRow("10 GB sparse .jpg") << "sparse.jpg"
                                           << "is not a picture";
        QTest::newRow("10 GB sparse .csv") << "sparse.csv"
                                           << "is not a picture";
        QTest::newRow("10 GB sparse .ora") << "sparse.ora"
                                           << "is not a picture";
        QTest::newRow("text .csv") << "text"
                                   << "is not a picture";
        QTest::newRow("link loop") << "loop"
                                   << "too many levels of symbolic links";
        QTest::newRow("name too long") << "long"
                                       << "the name is too long";
        QTest::newRow("folder on the way unreadable") << "locked"
                                                      << "permission denied";
        QTest::newRow("JPEG cut short, ending in EOI") << "cut jpeg"
                                                       << "damaged";
        QTest::newRow("grey JPEG cut short, ending in EOI") << "cut grey jpeg"
                                                            << "damaged";
        QTest::newRow("OpenRaster entry claiming 4 GB") << "claim"
                                                        << "claims more bytes than it holds";
        QTest::newRow("OpenRaster stored entry claiming 4 GB") << "claim stored"
                                                               << "claims more bytes than it holds";
    }
    // Each row makes one hostile path; all rows then share the same checks: the right error,
    // returned quickly, the host still alive, no document added and the folder unchanged.
    void hostileFilesAreRefused()
    {
        QFETCH(QString, kind);
        QFETCH(QString, says);
        Sandbox &sb = *m_sandbox;
        const QString folder = sb.makeFolder(QStringLiteral("in"));
        QString path;
        if (kind == QLatin1String("fifo")) {
            path = folder + QStringLiteral("/pipe.png");
            // A FIFO opened for reading blocks until a writer comes, so a host that opened it
            // blindly would hang.
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0644), 0);
        } else if (kind == QLatin1String("device")) {
            // /dev/zero is endless, so reading it whole would never finish.
            path = QStringLiteral("/dev/zero");
        } else if (kind.startsWith(QLatin1String("sparse"))) {
            path = folder + QLatin1Char('/') + kind;
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // qint64(10) << 30 is 10737418240 bytes; resize leaves a hole, so the file is that
            // large on paper but holds no data.
            QVERIFY(file.resize(qint64(10) << 30));
        } else if (kind == QLatin1String("text")) {
            path = sb.writeFile(QStringLiteral("in/table.csv"), "a,b,c\n1,2,3\n4,5,6\n7,8,9\n");
        } else if (kind == QLatin1String("loop")) {
            path = folder + QStringLiteral("/a.png");
            // The links are relative, so a.png → b.png → a.png resolves within `folder` and never
            // reaches a file.
            QVERIFY(QFile::link(QStringLiteral("b.png"), path));
            QVERIFY(QFile::link(QStringLiteral("a.png"), folder + QStringLiteral("/b.png")));
        } else if (kind == QLatin1String("long")) {
            // 300 characters plus ".png" make one name part of 304 bytes, longer than common Linux
            // file systems allow for a single name.
            path = folder + QLatin1Char('/') + QString(300, QLatin1Char('n'))
                + QStringLiteral(".png");
        } else if (kind == QLatin1String("locked")) {
            if (::geteuid() == 0)
                QSKIP("root passes every folder");
            path = hostfixture::writeSolid(sb, QStringLiteral("in/shut/a.png"), 4, 4, Qt::red);
            // With only the write bit the folder cannot be searched, so the picture inside cannot
            // be reached even though it exists.
            QFile::setPermissions(folder + QStringLiteral("/shut"), QFileDevice::WriteOwner);
        } else if (kind.startsWith(QLatin1String("cut"))) {
            // Cut to a tenth, then given an end marker, as a damaged download may be: the
            // decoder would fill the rest with grey and call it whole.
            QImage noise(400, 300, QImage::Format_RGB32);
            // The per-pixel formula only makes values vary, so JPEG keeps a lot of detail and the
            // cut loses most of the picture.
            for (int y = 0; y < noise.height(); ++y)
                for (int x = 0; x < noise.width(); ++x)
                    noise.setPixel(
                        x, y, qRgb((x * 7919 + y * 104729) % 256, (x * y) % 256, (x ^ y) % 256));
            if (kind.contains(QLatin1String("grey")))
                noise = noise.convertToFormat(QImage::Format_Grayscale8);
            path = folder + QStringLiteral("/cut.jpg");
            QVERIFY(noise.save(path, "JPEG", 90));
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadWrite));
            // The new size is a tenth, e.g. 30000 bytes become 3000, so most of the scan data is
            // gone before the end marker is appended.
            QVERIFY(file.resize(file.size() / 10));
            QVERIFY(file.seek(file.size()));
            // 0xFF 0xD9 is the JPEG end-of-image marker, so the file still ends the way a whole
            // JPEG does.
            file.write("\xff\xd9", 2);
        } else if (kind.startsWith(QLatin1String("claim"))) {
            // A sound archive whose layer entry then claims 4 GB in both of its headers;
            // stored, it claims as much stored data too.
            const bool stored = kind.endsWith(QLatin1String("stored"));
            path = folder + QStringLiteral("/claim.ora");
            // The entry is made with an honest 1000 bytes, so everything but the patched fields
            // stays a valid archive.
            QVERIFY(writeOraWithLargeEntry(path, 1000, stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE));
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadWrite));
            QByteArray bytes = file.readAll();
            const QByteArray name = "data/layer0.png";
            const char claim[4] = {'\xf0', '\xff', '\xff', '\xff'};
            // The name appears once in the local header and once in the central directory entry;
            // each hit is checked for the signature that starts its header.
            for (qsizetype at = bytes.indexOf(name); at >= 0; at = bytes.indexOf(name, at + 1)) {
                // A local header's fixed part is 30 bytes and is followed directly by the name;
                // its compressed size is at offset 18 and its uncompressed size at 22.
                if (bytes.mid(at - 30, 4) == "PK\x03\x04") {
                    bytes.replace(at - 30 + 22, 4, claim, 4);
                    if (stored)
                        bytes.replace(at - 30 + 18, 4, claim, 4);
                } else if (bytes.mid(at - 46, 4) == "PK\x01\x02") {
                    bytes.replace(at - 46 + 24, 4, claim, 4);
                    if (stored)
                        bytes.replace(at - 46 + 20, 4, claim, 4);
                }
            }
            QVERIFY(file.seek(0));
            // The patched bytes keep the same length, so writing them back from the start replaces
            // the file exactly.
            QCOMPARE(file.write(bytes), bytes.size());
        }
        // Taken after the hostile file exists, so the comparison only catches what the host does.
        const QStringList before = snapshot(folder);
        QElapsedTimer timer;
        timer.start();
        const QDBusMessage reply = m_client->send(Root, QStringLiteral("Open"), {path});
        const qint64 took = timer.elapsed();
        QVERIFY2(errorOf(reply).contains(says), qPrintable(errorOf(reply)));
        // Refused from its first bytes or its headers: nothing is read whole. The bound is
        // far above the milliseconds this takes and far below reading 10 GB.
        QVERIFY2(took < 10000, qPrintable(QStringLiteral("%1 ms").arg(took)));
        // An add that still gets an answer shows the host survived the refused open.
        QVERIFY(!addDocument().isEmpty());
        // Count 1 is the document just added, so the refused open left no document behind.
        QCOMPARE(m_client->call(Documents, QStringLiteral("Count")).value(0).toInt(), 1);
        QCOMPARE(snapshot(folder), before);
    }

    void savingOverAPictureTheDocumentCannotHoldRefuses_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("loss");
        QTest::newRow("16-bit PNG") << "deep.png"
                                    << "reduced to 8 bits";
        QTest::newRow("16-bit TIFF") << "deep.tif"
                                     << "reduced to 8 bits";
        QTest::newRow("3-page TIFF") << "pages.tif"
                                     << "first of the file's 3 pages";
    }
    // Each row writes a picture whose loaded form loses something; the host must list that loss
    // and refuse a plain save over the source.
    void savingOverAPictureTheDocumentCannotHoldRefuses()
    {
        QFETCH(QString, name);
        QFETCH(QString, loss);
        const QString folder = m_sandbox->makeFolder(QStringLiteral("pictures"));
        const QString path = folder + QLatin1Char('/') + name;
        const QByteArray file = QFile::encodeName(path);
        if (name.startsWith(QLatin1String("deep"))) {
            // 40000 is added to zeros and kept as unsigned 16-bit with the RGB16 interpretation,
            // so the file is saved with 16 bits per channel.
            const vips::VImage deep
                = (vips::VImage::black(12, 10, vips::VImage::option()->set("bands", 3)) + 40000)
                      .cast(VIPS_FORMAT_USHORT)
                      .copy(
                          vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
            deep.write_to_file(file.constData());
        } else {
            vips::VImage pages
                = (vips::VImage::black(12, 30, vips::VImage::option()->set("bands", 3)) + 90)
                      .cast(VIPS_FORMAT_UCHAR)
                      .copy();
            // A page height of 10 on a 30-row image gives 30 / 10 = 3 pages, matching the row's "3
            // pages".
            pages.set("page-height", 10);
            pages.tiffsave(file.constData());
        }
        const QString document = open(path);
        QVERIFY(!document.isEmpty());
        const QStringList losses
            = m_client->call(document, QStringLiteral("Losses")).value(0).toStringList();
        QVERIFY2(losses.join(QLatin1Char(' ')).contains(loss),
                 qPrintable(losses.join(QLatin1Char(' '))));
        const QStringList before = snapshot(folder);

        const QDBusMessage refused = m_client->send(document, QStringLiteral("SaveAs"), {path});
        // The refusal is checked by its error name, not its text, and must leave the folder
        // exactly as it was.
        QCOMPARE(refused.errorName(), QStringLiteral("org.layerquill.Canvas.Error.WouldLose"));
        QCOMPARE(snapshot(folder), before);
        // Elsewhere nothing is lost; over the source, asked for, it saves.
        QCOMPARE(errorOf(m_client->send(document, QStringLiteral("SaveAs"),
                                        {folder + QStringLiteral("/copy.png")})),
                 QString());
        // Saving with losses accepted succeeds and reports the same losses that were listed on
        // opening.
        QCOMPARE(m_client->call(document, QStringLiteral("SaveAsAcceptingLosses"), {path})
                     .value(0)
                     .toStringList(),
                 losses);
    }

    void fileTruncatedWhileOpeningFailsOnlyThatOpen()
    {
        // A small document opened first; after the failed open its size and pixels prove one
        // failure did not harm other documents.
        const QString kept = open(
            hostfixture::writeSolid(*m_sandbox, QStringLiteral("kept.png"), 30, 20, Qt::blue));
        QVERIFY(!kept.isEmpty());
        const QString big = writeLargePsd(m_sandbox->path(QStringLiteral("big.psd")), 6000);
        // Sent without waiting, so the file can be cut while the host is still reading it.
        const QDBusPendingCall opening = m_client->sendAsync(Root, QStringLiteral("Open"), {big});
        // Another program cuts the file while the host is reading it.
        QVERIFY(::truncate(QFile::encodeName(big).constData(), 4096) == 0);
        QTRY_VERIFY_WITH_TIMEOUT(opening.isFinished(), 60000);
        QVERIFY(opening.isError());
        // A file that ends early must be reported as such, not as an allocation failure.
        QVERIFY2(!opening.error().message().contains(QLatin1String("memory")),
                 qPrintable(opening.error().message()));
        QCOMPARE(m_host->state(), QProcess::Running);
        // Qt::blue must read back as 0, 0, 255 with alpha 255 at (5, 5).
        QCOMPARE(m_client->call(kept, QStringLiteral("Width")).value(0).toDouble(), 30.0);
        QCOMPARE(
            qdbus_cast<QList<int>>(m_client->call(kept, QStringLiteral("Pixel"), {5, 5}).value(0)),
            QList<int>({0, 0, 255, 255}));
    }

    // The host gets a cap on its address space, then an archive whose 1 GB entry cannot fit, and
    // must report memory, not damage, and keep running.
    void allocationThatFailsIsReportedAsMemory()
    {
#ifdef LQ_SANITIZED
        QSKIP("a host under AddressSanitizer ends itself when any allocation fails");
#endif
        // Only so much address space is left to the running host; the file asks for more.
        const QString kept = addDocument();
        QVERIFY(!kept.isEmpty());
        const QString path = m_sandbox->path(QStringLiteral("large entry.ora"));
        QVERIFY(writeOraWithLargeEntry(path, zip_uint64_t(1) << 30));
        // VmSize in /proc/<pid>/status is the host's current address space in kB, so it is
        // multiplied by 1024.
        QFile status(QStringLiteral("/proc/%1/status").arg(m_host->processId()));
        QVERIFY(status.open(QIODevice::ReadOnly));
        qint64 used = 0;
        for (const QByteArray &line : status.readAll().split('\n'))
            if (line.startsWith("VmSize:"))
                used = line.mid(7).trimmed().split(' ').value(0).toLongLong() * 1024;
        QVERIFY(used > 0);
        // The cap leaves 256 << 20 = 268435456 bytes of headroom; with VmSize 800000 kB, used is
        // 819200000 and the cap 1087635456, well short of the 1 GB entry.
        const rlimit limit{rlim_t(used + (256 << 20)), rlim_t(used + (256 << 20))};
        // The cap is set on the running host from outside; it stays until cleanup kills the
        // process.
        QVERIFY(::prlimit(pid_t(m_host->processId()), RLIMIT_AS, &limit, nullptr) == 0);

        const QString why = errorOf(m_client->send(Root, QStringLiteral("Open"), {path}));
        QVERIFY2(why.contains(QLatin1String("Not enough memory to open")), qPrintable(why));
        QVERIFY2(!why.contains(QLatin1String("damaged")), qPrintable(why));
        QCOMPARE(m_host->state(), QProcess::Running);
        // The blank document made before the cap still answers with a width of 504.
        QCOMPARE(m_client->call(kept, QStringLiteral("Width")).value(0).toDouble(), 504.0);
        // A new document after the failure shows the host can still allocate.
        QVERIFY(!addDocument().isEmpty());
    }

    void killDuringSaveLeavesNothing_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("OpenRaster") << "t.ora";
        QTest::newRow("PNG") << "t.png";
        QTest::newRow("Photoshop") << "t.psd";
    }
    // The host is killed while writing a save, and the target's folder must end exactly as it was,
    // old content included.
    void killDuringSaveLeavesNothing()
    {
        QFETCH(QString, name);
        // A 5000-pixel document makes the save slow enough to catch mid-write.
        const QString document
            = open(writeLargePsd(m_sandbox->path(QStringLiteral("source.psd")), 5000));
        QVERIFY(!document.isEmpty());
        const QString folder = m_sandbox->makeFolder(QStringLiteral("out"));
        const QString target = m_sandbox->writeFile(QStringLiteral("out/") + name, "the old file");
        const QStringList before = snapshot(folder);

        const QDBusPendingCall saving
            = m_client->sendAsync(document, QStringLiteral("SaveAs"), {target});
        // An anonymous file in the target folder means writing has begun; it is the moment the
        // kill is aimed at.
        QTRY_VERIFY_WITH_TIMEOUT(holdsAnonymousFileIn(m_host->processId(), folder), 30000);
        ::kill(pid_t(m_host->processId()), SIGKILL);
        QVERIFY(m_host->waitForFinished());
        // Same names, sizes and times: no temporary file stayed and the target was neither
        // replaced nor touched.
        QCOMPARE(snapshot(folder), before);
        QFile old(target);
        QVERIFY(old.open(QIODevice::ReadOnly));
        QCOMPARE(old.readAll(), QByteArray("the old file"));
    }

    void saveThroughALinkReplacesItsTarget_data()
    {
        QTest::addColumn<QString>("suffix");
        for (const char *suffix : {"psd", "psb", "ora", "png", "jpg", "tif"})
            QTest::newRow(suffix) << suffix;
    }
    // A save through a symlink must write the new content into the file the link points to and
    // leave the link itself a link.
    void saveThroughALinkReplacesItsTarget()
    {
        QFETCH(QString, suffix);
        const QString document = addDocument();
        const QString folder = m_sandbox->makeFolder(QStringLiteral("out"));
        const QString real = folder + QStringLiteral("/real.") + suffix;
        const QString link = folder + QStringLiteral("/link.") + suffix;
        QVERIFY(m_sandbox->writeFile(QStringLiteral("out/real.") + suffix, "old").size());
        // The link is relative, so symLinkTarget resolves it to `real` in the same folder.
        QVERIFY(QFile::link(QStringLiteral("real.") + suffix, link));

        QCOMPARE(errorOf(m_client->send(document, QStringLiteral("SaveAs"), {link})), QString());
        QVERIFY(QFileInfo(link).isSymLink());
        QCOMPARE(QFile::symLinkTarget(link), real);
        // Exactly these two names means no temporary file or backup was left next to them.
        QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System
                                        | QDir::NoDotAndDotDot),
                 QStringList({QStringLiteral("link.") + suffix, QStringLiteral("real.") + suffix}));
        const QString reopened = open(real);
        QVERIFY(!reopened.isEmpty());
        // Width 504, a blank document's width, shows `real` now holds the new document and not the
        // 3 bytes "old".
        QCOMPARE(m_client->call(reopened, QStringLiteral("Width")).value(0).toDouble(), 504.0);
    }

    void fullDiskIsSaidSo_data()
    {
        QTest::addColumn<QString>("name");
        for (const char *name : {"t.psd", "t.ora", "t.png", "t.jpg", "t.tif"})
            QTest::newRow(name) << name;
    }
    // The target lives on a 1 MB tmpfs filled to the brim; the save must fail with a message about
    // the full disk and leave the folder unchanged.
    void fullDiskIsSaidSo()
    {
        QFETCH(QString, name);
        const QString folder = m_sandbox->makeFolder(QStringLiteral("small disk"));
        // Mounting needs privileges; without them the row is skipped rather than failed.
        if (::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", 0, "size=1m") != 0)
            QSKIP("a small disk needs the right to mount one");
        // Set right after mounting, so cleanup unmounts even if a later check fails.
        m_mounted = folder;
        const QString document
            = open(writeLargePsd(m_sandbox->path(QStringLiteral("source.psd")), 800));
        QVERIFY(!document.isEmpty());
        const QString target
            = m_sandbox->writeFile(QStringLiteral("small disk/") + name, "the old file");
        // The rest of the disk taken, so even a small save finds no room.
        QFile filler(folder + QStringLiteral("/filler"));
        QVERIFY(filler.open(QIODevice::WriteOnly));
        const QByteArray block(4096, 'f');
        // The loop ends on the first short write or failed flush; flush is needed because QFile
        // buffers and a write alone can succeed in memory.
        while (filler.write(block) == block.size() && filler.flush()) {
        }
        filler.close();
        // Taken after the filler, so the filler and the old target are both part of what must
        // stay.
        const QStringList before = snapshot(folder);

        const QString why = errorOf(m_client->send(document, QStringLiteral("SaveAs"), {target}));
        QVERIFY2(why.contains(QLatin1String("the disk is full")), qPrintable(why));
        QCOMPARE(snapshot(folder), before);
        // After the failed save the host still answers and creates documents.
        QVERIFY(!addDocument().isEmpty());
    }

    void badCallsSayWhatIsWrong_data()
    {
        QTest::addColumn<QString>("member");
        QTest::addColumn<QVariantList>("args");
        QTest::addColumn<QString>("says");
        // `never` is text the message must not contain; an empty value skips that check.
        QTest::addColumn<QString>("never");
        QTest::newRow("resize to a size past any integer")
            << "Resize" << QVariantList{1e300, 100.0, QVariant::fromValue(qint16(1))}
            << "is too large"
            << "-";
        QTest::newRow("save into a missing folder")
            << "SaveAs" << QVariantList{QStringLiteral("<sandbox>/none/x.png")}
            << "the folder does not exist"
            << "";
        QTest::newRow("save with too long a name")
            << "SaveAs"
            << QVariantList{QStringLiteral("<sandbox>/") + QString(300, QLatin1Char('n'))
                            + QStringLiteral(".ora")}
            << "the name is too long"
            << "";
        QTest::newRow("save over a FIFO")
            << "SaveAs" << QVariantList{QStringLiteral("<sandbox>/pipe.png")}
            << "it is not a regular file"
            << "";
        QTest::newRow("save through a link loop")
            << "SaveAs" << QVariantList{QStringLiteral("<sandbox>/a.psd")}
            << "too many levels of symbolic links"
            << "";
    }
    // Every row gets the same folder with a FIFO and a link loop, a blank document, and the check
    // that the call fails with the right text, changes no file and leaves the document at width
    // 504.
    void badCallsSayWhatIsWrong()
    {
        QFETCH(QString, member);
        QFETCH(QVariantList, args);
        QFETCH(QString, says);
        QFETCH(QString, never);
        const QString folder = m_sandbox->makeFolder(QStringLiteral("work"));
        QVERIFY(::mkfifo(QFile::encodeName(folder + QStringLiteral("/pipe.png")).constData(), 0644)
                == 0);
        QVERIFY(QFile::link(QStringLiteral("b.psd"), folder + QStringLiteral("/a.psd")));
        QVERIFY(QFile::link(QStringLiteral("a.psd"), folder + QStringLiteral("/b.psd")));
        // Only string arguments carry the <sandbox> placeholder; the Resize numbers pass through
        // untouched.
        for (QVariant &arg : args)
            if (arg.typeId() == QMetaType::QString)
                arg = arg.toString().replace(QLatin1String("<sandbox>"), folder);
        const QString document = addDocument();
        const QString target
            = member == QLatin1String("Resize") ? hostfixtureLayer(document) : document;
        const QStringList before = snapshot(folder);

        const QString why = errorOf(m_client->send(target, member, args));
        QVERIFY2(why.contains(says), qPrintable(why));
        if (!never.isEmpty())
            QVERIFY2(!why.contains(never), qPrintable(why));
        QCOMPARE(snapshot(folder), before);
        // Width 504 is a blank document's width, so the bad call left the document as it was.
        QCOMPARE(m_client->call(document, QStringLiteral("Width")).value(0).toDouble(), 504.0);
    }
};

QTEST_GUILESS_MAIN(TestHostileInput)
#include "tst_hostileinput.moc"
