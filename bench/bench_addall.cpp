// "Add All" with "*" on 100,000 files in 1,000 folders, against `find DIR -type f` on the
// same tree in the same run. Prints "name: value unit" lines; the goal is a ratio of at
// most 3 (scripts/bench.sh sums it up).
//
// Usage: bench_addall [tree folder]   (default: a generated tree under the temp folder,
// kept between runs)

#include "intake/addfolder.h"

#include "bench/measure.h"

#include "app/platform.h"
#include "app/pointer.h"
#include "filelist/listview.h"

// Qt
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

namespace {

constexpr int Groups = 10;
constexpr int FoldersPerGroup = 100; // the group folder itself and 99 below it
constexpr int FilesPerFolder = 100;

// Answers the command's two dialogs: every file, in the tree.
class BenchPlatform : public lq::DesktopPlatform
{
public:
    explicit BenchPlatform(QString folder) : m_folder(std::move(folder)) {}
    QString inputBox(QWidget *, const QString &, const QString &, const QString &) override
    {
        return QStringLiteral("*");
    }
    QString browseForFolder(QWidget *, const QString &, const QString &) override { return m_folder; }

private:
    QString m_folder;
};

void makeFiles(const QString &folder)
{
    QDir().mkpath(folder);
    for (int f = 0; f < FilesPerFolder; ++f) {
        QFile file(folder + QStringLiteral("/picture%1.jpg").arg(f, 3, 10, QLatin1Char('0')));
        if (!file.open(QIODevice::WriteOnly))
            qFatal("cannot write %s", qPrintable(file.fileName()));
    }
}

// 10 group folders, each with 99 subfolders: 1,000 folders of 100 files.
QString ensureTree(const QString &root)
{
    const QString done = root + QStringLiteral("/.complete");
    if (QFile::exists(done))
        return root;
    QDir(root).removeRecursively();
    for (int g = 0; g < Groups; ++g) {
        const QString group = root + QStringLiteral("/group%1").arg(g);
        makeFiles(group);
        for (int s = 1; s < FoldersPerGroup; ++s)
            makeFiles(group + QStringLiteral("/folder%1").arg(s, 2, 10, QLatin1Char('0')));
    }
    QFile(done).open(QIODevice::WriteOnly);
    return root;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const QString tree = ensureTree(argc > 1 ? QString::fromLocal8Bit(argv[1])
                                             : QDir::tempPath() + QStringLiteral("/lq-bench-addall"));
    const int runs = bench::runsFromEnvironment(5);
    QTemporaryDir config; // the command stores its answers
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));

    const bench::Summary find = bench::timeRuns(runs, [&] {
        QProcess process;
        process.setStandardOutputFile(QProcess::nullDevice());
        process.start(QStringLiteral("find"), {tree, QStringLiteral("-type"), QStringLiteral("f")});
        process.waitForFinished(-1);
    });

    // The scan and the listing alone, collecting paths.
    qsizetype collected = 0;
    const bench::Summary scan = bench::timeRuns(runs, [&] {
        QStringList paths;
        QStringList folders{tree + QLatin1Char('/')};
        lq::intake::GetSubDirectories2016(folders, true);
        for (const QString &v : std::as_const(folders))
            lq::intake::AppendFolderFiles(v, QStringLiteral("*.*"),
                                          [&](const QString &p) { paths.append(p); }, [](int) {});
        collected = paths.size();
    });

    // The whole command, into the real list.
    BenchPlatform platform(tree);
    lq::setPlatform(&platform);
    int rows = 0;
    const bench::Summary command = bench::timeRuns(runs, [&] {
        QWidget window;
        lq::WindowPointer pointer(&window);
        lq::filelist::ListView1 list(pointer, &window);
        lq::intake::PushButton1_Click(&window, list, pointer);
        rows = list.count();
    });
    lq::setPlatform(nullptr);

    std::printf("add_all_files: %lld listed, %d rows\n", static_cast<long long>(collected), rows);
    bench::report("find_type_f", find, "s");
    bench::report("add_all_scan_and_listing", scan, "s");
    bench::report("add_all_command", command, "s");
    return 0;
}
