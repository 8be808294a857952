/*
 * Starts the program: without a display it stops at once, otherwise it creates the application,
 * names it, loads and shows the main form and runs the event loop until it ends.
 */
#include "app/application.h"
#include "app/form1.h"

#include <QGuiApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    // Any one of the three being non-empty is enough, so setting QT_QPA_PLATFORM alone lets it
    // start with neither display variable.
    const bool noDisplay = qEnvironmentVariableIsEmpty("DISPLAY")
        && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
        && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
    if (noDisplay) {
        std::fputs("layerquill: no display to show its window on (DISPLAY and WAYLAND_DISPLAY "
                   "are unset); run it under xvfb-run, e.g. `xvfb-run -a layerquill`.\n",
                   stderr);
        return 1;
    }
    lq::Application app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Layerquill"));
    QGuiApplication::setDesktopFileName(QStringLiteral("org.layerquill.Layerquill"));

    lq::Form1 form;
    form.Form_Load();
    form.show();
    return app.exec();
}
