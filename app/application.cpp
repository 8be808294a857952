/*
 * Turns any exception that escapes event delivery into a warning box over the active window, and
 * at construction sends reports from traps without a window there too.
 */
#include "app/application.h"

#include "app/errorreport.h"
#include "app/platform.h"
#include "core/error.h"

#include <QWidget>

namespace lq {

Application::Application(int &argc, char **argv)
    : QApplication(argc, argv)
{
    reportOverActiveWindow();
}

bool Application::notify(QObject *receiver, QEvent *event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        const Error error = currentError();
        platform().messageBox(activeWindow(), error.description(),
                              QStringLiteral("Application Error"), Platform::Icon::Warning,
                              Platform::Buttons::Ok);
        // Treats the event as unhandled, and the program keeps running.
        return false;
    }
}

} // namespace lq
