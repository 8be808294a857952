// layerquill-stack as a script runs it: the 40 corpus photos into a new layered PSD, the
// whole command timed (host start, run, save, host end), beside the window's run and save
// (bench_insert) and ImageMagick's layered PSD of the same files (peers.sh).
//
// Usage: bench_cli BIN_FOLDER CORPUS_ROOT WORK_FOLDER   (on a session bus; BENCH_RUNS repeats)

#include "bench/corpus.h"
#include "bench/measure.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>

#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void fail(const QString &why)
{
    std::fprintf(stderr, "bench_cli: %s\n", qPrintable(why));
    std::exit(1);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 4)
        fail(QStringLiteral("usage: bench_cli BIN_FOLDER CORPUS_ROOT WORK_FOLDER"));
    const QString program = QString::fromLocal8Bit(argv[1]) + QStringLiteral("/layerquill-stack");
    const bench::Corpus corpus = bench::listCorpus(QString::fromLocal8Bit(argv[2]));
    if (corpus.photos.isEmpty())
        fail(QStringLiteral("no corpus: run bench-corpus first"));
    const QString work = QString::fromLocal8Bit(argv[3]);
    QDir().mkpath(work);
    const QString psd = work + QStringLiteral("/bench-cli.psd");

    // As on a server: no display, so the host starts without windows.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QLatin1String(name));

    const bench::Summary seconds = bench::timeRuns(bench::runsFromEnvironment(3), [&] {
        QFile::remove(psd);
        QProcess stack;
        stack.setProcessEnvironment(env);
        stack.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        stack.setStandardOutputFile(QProcess::nullDevice());
        stack.start(program, QStringList{QStringLiteral("-o"), psd} + corpus.photos);
        if (!stack.waitForFinished(-1) || stack.exitStatus() != QProcess::NormalExit
            || stack.exitCode() != 0)
            fail(QStringLiteral("layerquill-stack failed (exit %1)").arg(stack.exitCode()));
    });
    // The work was done: a PSD is there.
    QFile out(psd);
    if (!out.open(QIODevice::ReadOnly) || out.read(4) != "8BPS")
        fail(QStringLiteral("no PSD written to %1").arg(psd));
    out.close();
    QFile::remove(psd);
    bench::report("cli_40_photos_to_psd_seconds", seconds, "s");
    return 0;
}
