/*
 * Helpers every benchmark shares. They sort samples into a median with extremes, print result
 * lines and flush them at once, time a callback, read a process's peak memory and processor time
 * from /proc, and take the run count from the environment.
 */
#include "bench/measure.h"

#include <QElapsedTimer>
#include <QFile>

#include <algorithm>
#include <cstdio>

#include <unistd.h>

namespace bench {

Summary summarise(std::vector<double> values)
{
    Summary s;
    if (values.empty())
        return s;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    // An even count averages the middle pair, so {1,2,3,9} gives 2.5. Seven values give values[3].
    s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    s.min = values.front();
    s.max = values.back();
    s.runs = int(n);
    return s;
}

void report(const char *name, const Summary &s, const char *unit, int decimals)
{
    std::printf("%s: %.*f %s  [n=%d, min %.*f, max %.*f]\n", name, decimals, s.median, unit, s.runs,
                decimals, s.min, decimals, s.max);
    // Each line is flushed as soon as it is printed, so it reaches a pipe right away.
    std::fflush(stdout);
}

void report(const char *name, double value, const char *unit, int decimals)
{
    std::printf("%s: %.*f %s\n", name, decimals, value, unit);
    std::fflush(stdout);
}

double secondsOf(void (*f)(void *), void *context)
{
    QElapsedTimer timer;
    timer.start();
    f(context);
    return timer.nsecsElapsed() / 1e9;
}

qint64 peakResidentBytes(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> lines = status.readAll().split('\n');
    for (const QByteArray &line : lines) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return 0;
}

double processorSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    // The name in parentheses may hold spaces: fields are counted after its closing one.
    const QByteArray line = stat.readAll();
    // Two characters past ")" starts the state field, index 0. Indices 11 and 12 are then user and
    // system time, in clock ticks.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return 0;
    const long ticks = sysconf(_SC_CLK_TCK);
    return ticks > 0
        ? double(fields.at(11).toLongLong() + fields.at(12).toLongLong()) / double(ticks)
        : 0;
}

int runsFromEnvironment(int fallback)
{
    bool ok = false;
    const int runs = qEnvironmentVariableIntValue("BENCH_RUNS", &ok);
    // An unset, non-numeric, zero or negative BENCH_RUNS gives fallback.
    return ok && runs > 0 ? runs : fallback;
}

} // namespace bench
