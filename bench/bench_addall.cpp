// "Add All" with "*" on 100,000 files in 1,000 folders, against `find DIR -type f` on the
// same tree in the same run, with the list hidden and with it shown. Prints "name: value
// unit" lines; the goal is a ratio of at most 3 (scripts/bench.sh sums it up).
//
// Usage: bench_addall [tree folder]   (default: a generated tree under the temp folder,
// kept between runs)

#include "intake/addfolder.h"
#include "intake/filesystem_p.h"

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
#include <QTest>

#include <sys/resource.h>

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
    explicit BenchPlatform(QString folder)
        : m_folder(std::move(folder))
    {
    }
    QString inputBox(QWidget *, const QString &, const QString &, const QString &) override
    {
        return QStringLiteral("*");
    }
    QString browseForFolder(QWidget *, const QString &, const QString &) override
    {
        return m_folder;
    }

private:
    QString m_folder;
};

// Processor seconds (user and system) of this process and its finished children: on a
// machine shared with other work this moves far less than the wall clock.
double cpuSeconds()
{
    double total = 0;
    for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage usage{};
        ::getrusage(who, &usage);
        total += usage.ru_utime.tv_sec + usage.ru_stime.tv_sec
            + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    return total;
}

// Times each run both ways: wall clock and processor time.
struct Timings
{
    std::vector<double> wall, cpu;
    template<class F> void run(F &&f)
    {
        const double cpuStart = cpuSeconds();
        QElapsedTimer timer;
        timer.start();
        f();
        wall.push_back(timer.nsecsElapsed() / 1e9);
        cpu.push_back(cpuSeconds() - cpuStart);
    }
    void report(const char *name) const
    {
        bench::report(name, bench::summarise(wall), "s");
        bench::report((std::string(name) + "_cpu").c_str(), bench::summarise(cpu), "s");
    }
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
    const QString tree
        = ensureTree(argc > 1 ? QString::fromLocal8Bit(argv[1])
                              : QDir::tempPath() + QStringLiteral("/lq-bench-addall"));
    const int runs = bench::runsFromEnvironment(5);
    QTemporaryDir config; // the command stores its answers
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));

    Timings find;
    for (int i = 0; i < runs; ++i) {
        find.run([&] {
            QProcess process;
            process.setStandardOutputFile(QProcess::nullDevice());
            process.start(QStringLiteral("find"),
                          {tree, QStringLiteral("-type"), QStringLiteral("f")});
            process.waitForFinished(-1);
        });
    }

    // The scan and the listing alone, collecting paths, as the command walks them.
    qsizetype collected = 0;
    Timings scan;
    for (int i = 0; i < runs; ++i) {
        scan.run([&] {
            QStringList paths;
            QStringList folders{tree + QLatin1Char('/')};
            lq::intake::detail::FolderListings listings;
            lq::intake::detail::scanFolders(folders, true, &listings);
            for (const QString &v : std::as_const(folders))
                lq::intake::detail::appendFolderFiles(
                    v, QStringLiteral("*.*"), [&](const QString &p) { paths.append(p); },
                    [](int) {}, &listings);
            collected = paths.size();
        });
    }

    // The whole command, into the real list: once with the list hidden, once with it shown
    // and painted (offscreen), counting the repaint that follows. Building and tearing down
    // the window are not the command's work and stay outside the timing.
    BenchPlatform platform(tree);
    lq::setPlatform(&platform);
    int rows = 0;
    const auto commandRuns = [&](bool shown) {
        Timings timings;
        for (int i = 0; i < runs; ++i) {
            QWidget window;
            window.resize(536, 583);
            lq::WindowPointer pointer(&window);
            lq::filelist::ListView1 list(pointer, &window);
            list.setGeometry(8, 8, 456, 169);
            list.AddColumn();
            if (shown) {
                window.show();
                if (!QTest::qWaitForWindowExposed(&window))
                    qFatal("the window was never shown");
            }
            timings.run([&] {
                lq::intake::PushButton1_Click(&window, list, pointer);
                if (shown)
                    QCoreApplication::processEvents(); // the list lays out and paints its rows
            });
            rows = list.count();
        }
        return timings;
    };
    const Timings hidden = commandRuns(false);
    const Timings shown = commandRuns(true);
    lq::setPlatform(nullptr);

    std::printf("add_all_files: %lld listed, %d rows\n", static_cast<long long>(collected), rows);
    find.report("find_type_f");
    scan.report("add_all_scan_and_listing");
    hidden.report("add_all_command");
    shown.report("add_all_command_list_shown");
    return 0;
}
