#include "app/trap.h"

#include "app/errorreport.h"

namespace lq {

namespace {
// The failure slot of the Trap::call step running now, if any (one thread only).
std::optional<Error> *g_callingStep = nullptr;
} // namespace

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
    if (!*g_callingStep)
        g_callingStep->emplace(currentError());
    return true;
}

Trap::Trap(QWidget *owner, QString location)
    : m_owner(owner)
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
    ShowErrorReport(m_owner, m_location, error.description(), line);
}

} // namespace lq
