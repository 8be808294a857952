#include "app/apptitle.h"

namespace lq {

namespace {
QString g_title = QLatin1String(ProductName);
}

QString shortenedTitle(const QString &name)
{
    QString title = name;
    while (title.size() > 40) {
        const qsizetype blank = title.lastIndexOf(QLatin1Char(' '));
        if (blank < 0) {
            // One word longer than the limit: nothing to cut at, so cut the word.
            title.truncate(40);
            break;
        }
        title.truncate(blank);
    }
    return title;
}

void SetApplicationTitle()
{
    g_title = shortenedTitle(QLatin1String(ProductName));
}

QString applicationTitle()
{
    return g_title;
}

} // namespace lq
