// The file list at the scale a folder scan reaches: 100,000 appends, the first paint
// after them, a scroll to the end and a clear, each timed on a shown list.

#include "bench/measure.h"

#include "app/pointer.h"
#include "filelist/listview.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QScrollBar>

#include <vector>

namespace {

// The row count: the number of paths built, the length of the breathing loop, and the source of
// the middle row (Rows / 2 = 50,000) that the select step checks.
constexpr int Rows = 100000;

// Seconds of each step, one entry per repetition.
struct Steps
{
    // Each measureOnce call pushes one entry onto every vector in this order, so entry r of each
    // vector belongs to repetition r.
    std::vector<double> append, firstPaint, appendBreathing, scrollToEnd, selectMiddle, clear;
};

// Returns the milliseconds since the last start or restart and restarts the timer, so back-to-back
// calls time back-to-back steps with no gap; 2,500,000 ns gives 2.5.
double elapsed(QElapsedTimer &timer)
{
    const double ms = timer.nsecsElapsed() / 1e6;
    timer.restart();
    return ms;
}

// Builds a new window and list on each call, so no rows or scroll state carry over between
// repetitions; returns true only when the middle row reads back as selected and the final clear
// left zero rows.
bool measureOnce(const QStringList &paths, Steps &steps)
{
    QWidget window;
    window.resize(536, 583);
    lq::WindowPointer pointer(&window);
    lq::filelist::ListView1 list(pointer, &window);
    list.setGeometry(8, 8, 456, 169);
    list.setFont(QFont(QStringLiteral("Arial"), 9, QFont::Bold));
    list.AddColumn();
    // Showing the window and draining events before the timer starts keeps show and layout work
    // out of the append timing.
    window.show();
    QCoreApplication::processEvents();

    QElapsedTimer timer;
    timer.start();
    for (const QString &path : paths)
        list.append(path);
    steps.append.push_back(elapsed(timer));

    // repaint paints at once, and processEvents then flushes whatever the appends queued, so both
    // count as the first paint.
    list.repaint();
    QCoreApplication::processEvents();
    steps.firstPaint.push_back(elapsed(timer));

    // An adder that lets the window breathe every 100 files, as the folder scan does per folder.
    list.clearAll();
    QCoreApplication::processEvents();
    // The restart drops the clearAll and its events from the breathing timing.
    timer.restart();
    for (int n = 0; n < Rows; ++n) {
        list.append(paths.at(n));
        // True after the 100th, 200th, and later appends, so there are 1,000 event breaks over
        // 100,000 rows.
        if (n % 100 == 99)
            QCoreApplication::processEvents();
    }
    steps.appendBreathing.push_back(elapsed(timer));

    list.ensureVisible(list.count());
    list.repaint();
    steps.scrollToEnd.push_back(elapsed(timer));

    // The selected index is read back inside the timed step and checked in the return value.
    list.select(Rows / 2);
    const int selected = list.selectedIndex();
    steps.selectMiddle.push_back(elapsed(timer));

    list.clearAll();
    QCoreApplication::processEvents();
    steps.clear.push_back(elapsed(timer));
    return selected == Rows / 2 && list.count() == 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int runs = bench::runsFromEnvironment(5);

    QStringList paths;
    paths.reserve(Rows);
    // Puts 500 files in each folder: n = 1234 gives folder 2 and IMG_001234.JPG.
    for (int n = 0; n < Rows; ++n)
        paths << QStringLiteral("/home/user/Pictures/holiday/%1/IMG_%2.JPG")
                     .arg(n / 500)
                     .arg(n, 6, 10, QLatin1Char('0'));

    Steps steps;
    bool right = true;
    for (int r = 0; r < runs; ++r)
        right = measureOnce(paths, steps) && right;
    bench::report("list_append_100000", bench::summarise(steps.append), "ms", 1);
    bench::report("list_first_paint_100000", bench::summarise(steps.firstPaint), "ms", 1);
    bench::report("list_append_100000_breathing_every_100", bench::summarise(steps.appendBreathing),
                  "ms", 1);
    bench::report("list_scroll_to_end_100000", bench::summarise(steps.scrollToEnd), "ms", 1);
    bench::report("list_select_middle_100000", bench::summarise(steps.selectMiddle), "ms", 1);
    bench::report("list_clear_100000", bench::summarise(steps.clear), "ms", 1);
    // Exits with 1 if any repetition failed its check, after all the reports are printed.
    return right ? 0 : 1;
}
