#pragma once
// The one message every trapped command shows when one of its numbered steps fails.

#include <QString>

class QWidget;

namespace lq {

// Where reports ask the user to send their screenshot.
inline constexpr char SupportAddress[] = "support@layerquill.org";

// description CR LF location "at line " line CR CR "Please email screenshot ..." address
QString errorReportText(const QString &location, const QString &description, int line);

// Shows the report (title "Application Error", warning icon, OK) and returns when the
// user has closed it.
void ShowErrorReport(QWidget *owner, const QString &location, const QString &description,
                     int line);

} // namespace lq
