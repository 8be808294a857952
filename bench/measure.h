#pragma once
// What every benchmark shares: repeated timings summarised as median and spread, the
// "name: value unit" output line, and the peak resident size of a process.

#include <QString>

#include <vector>

namespace bench {

struct Summary
{
    double median = 0;
    double min = 0;
    double max = 0;
    int runs = 0;
};

Summary summarise(std::vector<double> values);

// "name: median unit  [n=R, min A, max B]": the figure first, so the line reads as
// "name: value unit" for any tool that takes the first two words after the colon.
void report(const char *name, const Summary &summary, const char *unit, int decimals = 3);
// A single figure (counts, sizes) without spread.
void report(const char *name, double value, const char *unit, int decimals = 3);

// Runs f `runs` times and summarises the seconds each took.
template<class F> Summary timeRuns(int runs, F &&f);

double secondsOf(void (*f)(void *), void *context);

template<class F> Summary timeRuns(int runs, F &&f)
{
    std::vector<double> seconds;
    for (int i = 0; i < runs; ++i)
        seconds.push_back(secondsOf([](void *c) { (*static_cast<F *>(c))(); }, &f));
    return summarise(std::move(seconds));
}

// VmHWM of the process, in bytes (0 when it cannot be read).
qint64 peakResidentBytes(qint64 pid);

// Processor seconds the process has used, user and system (0 when they cannot be read):
// steadier than wall time on a busy machine.
double processorSeconds(qint64 pid);

// BENCH_RUNS from the environment, or fallback.
int runsFromEnvironment(int fallback);

} // namespace bench
