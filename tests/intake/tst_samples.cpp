// The stored sample list and "Load Sample/Example Files".

#include "intake/addfolder.h"
#include "intake/samples.h"
#include "intake/scramble.h"

#include "app/apptitle.h"
#include "core/programfolder.h"
#include "core/settings.h"
#include "tests/intake/listfixture.h"
#include "tests/support/sandbox.h"
#include "tests/support/scriptedplatform.h"

#include <QImageReader>
#include <QtTest>

using namespace lq::intake;

namespace {
const QString Question = QStringLiteral(
    "Would you like this software to open the folder where these sample files are stored (so "
    "that you can view them before working with them)?");

// A program folder in the sandbox, with Samples/ holding the given pictures.
QString installSamples(Sandbox &box, const QString &programFolder, const QStringList &names)
{
    const QString folder = box.makeFolder(programFolder);
    for (const QString &name : names)
        box.writePicture(programFolder + QStringLiteral("/Samples/") + name, 40, 30);
    lq::setProgramFolderForTesting(folder);
    return folder;
}

// The sample paths in the order the listing gives them.
QStringList listedSamples()
{
    QStringList paths;
    const QStringList names = ListFiles(sampleFolder(), QStringLiteral("*.*"));
    for (qsizetype i = 1; i < names.size(); ++i)
        paths << sampleFolder() + QLatin1Char('/') + names.at(i);
    return paths;
}
} // namespace

class TestSamples : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { lq::SetApplicationTitle(); }
    void cleanup() { lq::setProgramFolderForTesting(QString()); }

    // Paths outside ASCII come back whole; the second press adds nothing and asks again.
    void loadTwiceFromUnicodeFolder()
    {
        Sandbox box;
        installSamples(box, QString::fromUtf8("Programme \xc3\xbc \xe5\x86\x99\xe7\x9c\x9f/bin"),
                       {"one.png", "two.jpg", QString::fromUtf8("dr\xc3\xa9i -x.png")});
        BuildSampleList();
        const QString snapshot = lq::settings::read(QStringLiteral("Snapshot"), "");
        QVERIFY(!snapshot.contains(QLatin1String("Samples"))); // not readable at a glance
        QCOMPARE(UnscrambleText(snapshot, QLatin1String(SampleKey)), listedSamples().join(u'|'));

        ScriptedPlatform dialogs;
        dialogs.messageAnswers << lq::Platform::Answer::No << lq::Platform::Answer::Yes;
        ListFixture f;
        f.list.append(QStringLiteral("/already.png"));
        PushButton8_Click(f.owner, f.list);
        QCOMPARE(f.rows(), QStringList{"/already.png"} + listedSamples());
        QVERIFY(dialogs.openedUrls.isEmpty());

        PushButton8_Click(f.owner, f.list);
        QCOMPARE(f.list.count(), 4);
        QCOMPARE(dialogs.messages.size(), 2);
        for (const auto &m : std::as_const(dialogs.messages)) {
            QCOMPARE(m.text, Question);
            QCOMPARE(m.title, lq::applicationTitle());
            QCOMPARE(m.icon, lq::Platform::Icon::None);
            QCOMPARE(m.buttons, lq::Platform::Buttons::YesNo);
        }
        QCOMPARE(dialogs.openedUrls, QList<QUrl>{QUrl::fromLocalFile(sampleFolder())});
    }

    // The list is the folder as it was at the first start: later files are not offered,
    // removed ones are skipped; a row is "listed" only with exactly the same text.
    void storedListIsASnapshot()
    {
        Sandbox box;
        installSamples(box, QStringLiteral("prog"), {"a.png", "b.png", "c.png"});
        BuildSampleList();
        box.writePicture(QStringLiteral("prog/Samples/late.png"), 10, 10);
        QVERIFY(QFile::remove(box.path(QStringLiteral("prog/Samples/b.png"))));

        ScriptedPlatform dialogs;
        ListFixture f;
        const QString a = sampleFolder() + QStringLiteral("/a.png");
        const QString c = sampleFolder() + QStringLiteral("/c.png");
        f.list.append(a);
        f.list.append(c.toUpper());
        PushButton8_Click(f.owner, f.list);
        QCOMPARE(f.rows(), QStringList({a, c.toUpper(), c}));
        QCOMPARE(dialogs.messages.size(), 1);
    }

    void nothingStoredOrNothingThere()
    {
        Sandbox box;
        lq::setProgramFolderForTesting(box.makeFolder(QStringLiteral("bare")));
        ScriptedPlatform dialogs;
        ListFixture f;
        PushButton8_Click(f.owner, f.list); // no key at all
        BuildSampleList();                  // no Samples folder: an empty list is stored
        QCOMPARE(lq::settings::read(QStringLiteral("Snapshot"), "missing"), QString());
        PushButton8_Click(f.owner, f.list);
        QCOMPARE(f.list.count(), 0);
        QCOMPARE(dialogs.messages.size(), 2); // the question both times, no report
        QVERIFY(dialogs.reports().isEmpty());
    }

    // What the build puts beside the program.
    void shippedSamples()
    {
        const QString folder = qEnvironmentVariable("LQ_BIN_DIR") + QStringLiteral("/Samples");
        const QStringList names = ListFiles(folder, QStringLiteral("*.*")).mid(1);
        QVERIFY2(names.size() >= 8, qPrintable(folder));
        bool transparent = false;
        QSet<QByteArray> formats;
        for (const QString &name : names) {
            QImageReader reader(folder + QLatin1Char('/') + name);
            formats << reader.format();
            const QImage image = reader.read();
            QVERIFY2(!image.isNull(), qPrintable(name));
            transparent
                = transparent || (image.hasAlphaChannel() && image.pixelColor(0, 0).alpha() < 255);
        }
        QVERIFY(formats.contains("png") && formats.contains("jpeg"));
        QVERIFY(transparent);
    }
};

QTEST_MAIN(TestSamples)
#include "tst_samples.moc"
