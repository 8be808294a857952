/*
 * Shows failure reports as warning boxes and builds the sinks that traps send them to: one bound
 * to a given window, one using the window active when the failure happens.
 */
#include "app/errorreport.h"

#include "app/platform.h"

#include <QApplication>
#include <QPointer>
#include <QWidget>

namespace lq {

void ShowErrorReport(QWidget *owner, const QString &location, const QString &description, int line)
{
    platform().messageBox(owner, errorReportText(location, description, line),
                          QStringLiteral("Application Error"), Platform::Icon::Warning,
                          Platform::Buttons::Ok);
}

FailureSink reportTo(QWidget *owner)
{
    return
        [window = QPointer<QWidget>(owner)](const QString &location, const Error &error, int line) {
            ShowErrorReport(window, location, error.description(), line);
        };
}

void reportOverActiveWindow()
{
    setDefaultFailureSink([](const QString &location, const Error &error, int line) {
        ShowErrorReport(QApplication::activeWindow(), location, error.description(), line);
    });
}

} // namespace lq
