/*
 * Builds report locations and texts and carries out the Trap machinery. One global pointer names
 * the failure slot of the innermost Trap::call; CallingStep swaps that slot in and restores the
 * outer one, and passToCallingStep fills it. report counts each failure and sends it to the trap's
 * sink, else to the default sink, else to the Qt warning log.
 */
#include "core/trap.h"

#include <QtGlobal>

namespace lq {

namespace {
// The failure slot of the Trap::call step running now, if any (one thread only).
std::optional<Error> *g_callingStep = nullptr;
FailureSink g_defaultSink;
} // namespace

QString formLocation(const char *procedure)
{
    return QLatin1String("in Tessavin2021/08/31.Form1.") + QLatin1String(procedure)
        + QLatin1Char(' ');
}

QString folderModuleLocation(const char *procedure)
{
    return QLatin1String("in DravikTitle2021/08/31.AddFolder.") + QLatin1String(procedure)
        + QLatin1Char(' ');
}

QString errorReportText(const QString &location, const QString &description, int line)
{
    // The description comes first, then CR LF, the location and the line number, then two CRs
    // before the closing request.
    return description + QLatin1String("\r\n") + location + QLatin1String("at line ")
        + QString::number(line) + QLatin1String("\r\r")
        + QLatin1String("Please email screenshot of this message to ")
        + QLatin1String(SupportAddress);
}

void setDefaultFailureSink(FailureSink sink)
{
    g_defaultSink = std::move(sink);
}

const FailureSink &defaultFailureSink()
{
    return g_defaultSink;
}

Trap::CallingStep::CallingStep(std::optional<Error> &failure)
    : m_outer(g_callingStep)
{
    g_callingStep = &failure;
}

Trap::CallingStep::~CallingStep()
{
    g_callingStep = m_outer;
}

bool passToCallingStep()
{
    if (!g_callingStep)
        return false;
    // Only the first failure handed over is kept; later ones in the same step are dropped.
    if (!*g_callingStep)
        g_callingStep->emplace(currentError());
    return true;
}

Trap::Trap(FailureSink sink, QString location)
    : m_sink(std::move(sink))
    , m_location(std::move(location))
{
}

void Trap::report(int line)
{
    report(line, currentError());
}

void Trap::report(int line, const Error &error)
{
    ++m_reports;
    // The default sink is looked up at report time, so a sink set after the trap was made still
    // applies.
    const FailureSink &sink = m_sink ? m_sink : g_defaultSink;
    if (sink)
        sink(m_location, error, line);
    else
        qWarning("%s", qPrintable(errorReportText(m_location, error.description(), line)));
}

} // namespace lq
