#include "app/trap.h"

#include "app/errorreport.h"

namespace lq {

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
