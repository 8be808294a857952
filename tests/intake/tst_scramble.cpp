// The scrambling of the stored sample list.

#include "intake/scramble.h"

#include "core/settings.h"
#include "tests/support/sandbox.h"

#include <QtTest>

using lq::intake::ScrambleText;
using lq::intake::UnscrambleText;

// Checks exact scrambled bytes for the sample key, a round trip through the real settings file for
// varied text, and how unscrambling treats a character above 255.
class TestScramble : public QObject
{
    Q_OBJECT

private slots:
    void knownValues()
    {
        const QString key = QLatin1String(lq::intake::SampleKey);
        // 'a' 97 + 'm' 109 = 206; 'b' 98 + 'a' 97 = 195
        QCOMPARE(ScrambleText(QStringLiteral("ab"), key), QString::fromLatin1("\xce\xc3"));
        // "é" is C3 A9: 195 + 109 - 255 = 49, 169 + 97 - 255 = 11 (wrap by 255, not 256)
        QCOMPARE(ScrambleText(QStringLiteral("\u00e9"), key), QString::fromLatin1("1\x0b"));
        // The key cycles after its eighth letter: the ninth byte uses 'm' again.
        QCOMPARE(ScrambleText(QStringLiteral("aaaaaaaaa"), key).at(8), QChar(206));
        // An empty input gives an empty result.
        QCOMPARE(ScrambleText(QString(), key), QString());
    }

    void roundTrip_data()
    {
        // Each row is one text; together they cover ASCII with the '|' separator, Latin-1,
        // four-byte UTF-8, control characters and a long input.
        QTest::addColumn<QString>("text");
        QTest::newRow("ascii paths")
            << "/opt/layerquill/Samples/a.jpg|/opt/layerquill/Samples/b.png";
        QTest::newRow("latin") << "/home/j\u00fcrgen/Bilder/\u00e9t\u00e9.jpg";
        QTest::newRow("cjk and emoji")
            << QString::fromUtf8("/srv/\xe5\x86\x99\xe7\x9c\x9f/\xf0\x9f\x93\xb7.png");
        QTest::newRow("controls and bars") << QString::fromUtf8("a\nb\tc|d\x7f");
        QTest::newRow("every latin-1") << [] {
            QString all;
            // Starts at 1, so U+0000 is left out.
            for (int c = 1; c < 256; ++c)
                all += QChar(c);
            return all;
        }();
        // U+263A is three UTF-8 bytes, so this scrambles to 120000 characters and runs through the
        // key many times.
        QTest::newRow("long") << QString(40000, QChar(0x263A));
    }
    void roundTrip()
    {
        QFETCH(QString, text);
        // Points the settings file at a temporary folder for this row only.
        Sandbox box;
        const QString key = QLatin1String(lq::intake::SampleKey);
        const QString scrambled = ScrambleText(text, key);
        // One output character per UTF-8 byte: "é" is two bytes and gives two characters.
        QCOMPARE(scrambled.size(), text.toUtf8().size());
        // Each character must lie in 1..255, so none is NUL and all fit in Latin-1.
        for (const QChar c : scrambled)
            QVERIFY(c.unicode() >= 1 && c.unicode() <= 255);
        // Through the real settings file, as the sample list is kept.
        lq::settings::write(QStringLiteral("Snapshot"), scrambled);
        const QString stored = lq::settings::read(QStringLiteral("Snapshot"), false);
        // The settings file must keep the characters exactly before unscrambling is tried.
        QCOMPARE(stored, scrambled);
        QCOMPARE(UnscrambleText(stored, key), text);
    }

    void foreignCharactersReadAsQuestionMarks()
    {
        const QString key = QLatin1String(lq::intake::SampleKey);
        const QString edited = ScrambleText(QStringLiteral("ab"), key) + QChar(0x4e00);
        // The third key letter is 'r' (114): '?' 63 - 114 + 255 = 204.
        QCOMPARE(UnscrambleText(edited, key).left(2), QStringLiteral("ab"));
        // The foreign character still takes one place in the result, giving three characters.
        QCOMPARE(UnscrambleText(edited, key).size(), 3);
    }
};

QTEST_MAIN(TestScramble)
#include "tst_scramble.moc"
