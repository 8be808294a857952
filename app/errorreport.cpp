#include "app/errorreport.h"

#include "app/platform.h"

namespace lq {

QString errorReportText(const QString &location, const QString &description, int line)
{
    return description + QLatin1String("\r\n") + location + QLatin1String("at line ")
        + QString::number(line) + QLatin1String("\r\r")
        + QLatin1String("Please email screenshot of this message to ")
        + QLatin1String(SupportAddress);
}

void ShowErrorReport(QWidget *owner, const QString &location, const QString &description,
                     int line)
{
    platform().messageBox(owner, errorReportText(location, description, line),
                          QStringLiteral("Application Error"), Platform::Icon::Warning,
                          Platform::Buttons::Ok);
}

} // namespace lq
