#include "app/progressbar.h"

namespace lq {

ProgressBar::ProgressBar(QWidget *parent)
    : QProgressBar(parent)
{
    setRange(0, 100);
    setValue(0);
    setAlignment(Qt::AlignCenter);
    setTextVisible(true);
}

void ProgressBar::setText(const QString &text)
{
    m_text = text;
    // The bar's format treats "%" specially; a file name may hold one.
    QString format = text;
    format.replace(QLatin1Char('%'), QLatin1String("%%"));
    setFormat(format);
}

} // namespace lq
