// The file list at the scale a folder scan reaches: 100,000 appends, the first paint
// after them, a scroll to the end and a clear, each timed on a shown list.

#include "app/pointer.h"
#include "filelist/listview.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QScrollBar>

#include <cstdio>

namespace {

constexpr int Rows = 100000;

void report(const char *name, const QElapsedTimer &timer)
{
    std::printf("%s: %.1f ms\n", name, timer.nsecsElapsed() / 1e6);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    QWidget window;
    window.resize(536, 583);
    lq::WindowPointer pointer(&window);
    lq::filelist::ListView1 list(pointer, &window);
    list.setGeometry(8, 8, 456, 169);
    list.setFont(QFont(QStringLiteral("Arial"), 9, QFont::Bold));
    list.AddColumn();
    window.show();
    QCoreApplication::processEvents();

    QStringList paths;
    paths.reserve(Rows);
    for (int n = 0; n < Rows; ++n)
        paths << QStringLiteral("/home/user/Pictures/holiday/%1/IMG_%2.JPG").arg(n / 500).arg(n, 6, 10, QLatin1Char('0'));

    QElapsedTimer timer;
    timer.start();
    for (const QString &path : paths)
        list.append(path);
    report("list_append_100000", timer);

    timer.restart();
    list.repaint();
    QCoreApplication::processEvents();
    report("list_first_paint_100000", timer);

    // An adder that lets the window breathe every 100 files, as the folder scan does per folder.
    list.clearAll();
    QCoreApplication::processEvents();
    timer.restart();
    for (int n = 0; n < Rows; ++n) {
        list.append(paths.at(n));
        if (n % 100 == 99)
            QCoreApplication::processEvents();
    }
    report("list_append_100000_breathing_every_100", timer);

    timer.restart();
    list.ensureVisible(list.count());
    list.repaint();
    report("list_scroll_to_end_100000", timer);

    timer.restart();
    list.select(Rows / 2);
    const int selected = list.selectedIndex();
    report("list_select_middle_100000", timer);

    timer.restart();
    list.clearAll();
    QCoreApplication::processEvents();
    report("list_clear_100000", timer);

    return selected == Rows / 2 && list.count() == 0 ? 0 : 1;
}
