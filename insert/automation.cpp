/*
 * Out-of-line destructors for the automation interfaces, plus two defaults: saving refuses with
 * the automation error, and prefetching does nothing.
 */
#include "insert/automation.h"

namespace lq::automation {

Layer::~Layer() = default;
Selection::~Selection() = default;
Document::~Document() = default;
Documents::~Documents() = default;
Application::~Application() = default;

void Document::SaveAs(const QString &)
{
    throw Error(ErrorNumber::AutomationError,
                QStringLiteral("Automation error: this image host cannot save documents."));
}

void Application::Prefetch(const QStringList &) { }

} // namespace lq::automation
