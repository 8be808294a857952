#pragma once
// The one message every trapped command of the window shows when one of its numbered steps
// fails. The text is errorReportText (core/trap.h).

#include "core/trap.h"

#include <QString>

class QWidget;

namespace lq {

// Shows the report (title "Application Error", warning icon, OK) and returns when the
// user has closed it.
void ShowErrorReport(QWidget *owner, const QString &location, const QString &description, int line);

// A trap's sink that shows each report over owner (while it lives; without it, over no
// window).
FailureSink reportTo(QWidget *owner);

// Makes the folder scan and other traps without a window of their own report over the
// active window.
void reportOverActiveWindow();

} // namespace lq
