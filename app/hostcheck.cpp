#include "app/hostcheck.h"

// Local
#include "app/platform.h"
#include "insert/automation.h"

// Qt
#include <QString>

namespace lq::insert {

const char HostMissingMessage[]
    = "Photoshop is not installed on this computer. You need to have it installed to use this "
      "software without error. Unfortunately due to changes made by Adobe, this software does not "
      "work with Photoshop CC";

void CheckInstalled(QWidget *owner)
{
    // Every failure here is ignored: the check only ever informs, start-up goes on.
    std::shared_ptr<lq::automation::Application> app;
    try {
        app = lq::automation::CreateObject(QStringLiteral("Photoshop.Application"));
    } catch (...) {
        app.reset();
    }
    try {
        if (!app) {
            lq::message(owner, QString::fromUtf8(HostMissingMessage));
        } else if (app->launchedHost()) {
            // Quitting a host the user already had open would take their documents with it.
            app->quit();
        }
    } catch (...) {
    }
}

} // namespace lq::insert
