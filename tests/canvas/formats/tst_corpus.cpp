// Replays the fuzzing corpus (fuzz/corpus/psd, PSD and PSB, and fuzz/corpus/ora): the seeds
// and every input that once crashed or hung a reader. Each must be read or refused with an
// lq::Error.

#include "canvas/formats/internal.h"
#include "core/error.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTest>

#include <algorithm>
#include <vector>

using namespace lq::formats;

class TestCorpus : public QObject
{
    Q_OBJECT

private slots:
    void replay_data();
    void replay();
};

void TestCorpus::replay_data()
{
    QTest::addColumn<QString>("path");
    int files = 0;
    for (const char *kind : {"psd", "ora"}) {
        const QDir dir(QStringLiteral(LQ_CORPUS_DIR "/") + QLatin1String(kind));
        for (const QString &name : dir.entryList(QDir::Files, QDir::Name)) {
            QTest::newRow(qPrintable(QLatin1String(kind) + '/' + name)) << dir.filePath(name);
            ++files;
        }
    }
    QVERIFY2(files >= 4, "the corpus is missing");
}

void TestCorpus::replay()
{
    QFETCH(QString, path);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    const auto *data = reinterpret_cast<const uint8_t *>(bytes.constData());
    QElapsedTimer timer;
    timer.start();
    try {
        // The fuzzers' own budget, so what they found is replayed as they ran it.
        const LayeredImage image = path.contains(QLatin1String("/psd/"))
            ? detail::readPsdData(data, size_t(bytes.size()), path, size_t(256) << 20)
            : detail::readOraData(data, size_t(bytes.size()), path, size_t(256) << 20);
        QVERIFY(image.width > 0 && image.height > 0);
        for (const Layer &layer : image.layers)
            QVERIFY(layer.width == 0 || layer.data);
        // Drawing reads the settings of adjustment, fill and effect layers, as the fuzzer does.
        differences(image);
        if (image.width <= 4096) {
            std::vector<uint8_t> rows(size_t(image.width) * 4 * 2);
            compositeRows(image, 0, std::min(image.height, 2), rows.data(), Backdrop::Transparent);
        }
    } catch (const lq::Error &e) {
        QVERIFY(!e.description().isEmpty());
    }
    QVERIFY2(timer.elapsed() < 10000, "reading took too long");
}

QTEST_GUILESS_MAIN(TestCorpus)
#include "tst_corpus.moc"
