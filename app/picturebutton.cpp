/*
 * Paints a push button in two passes: the style draws the bare button, then the icon is centred at
 * the top and the caption wraps beneath it.
 */
#include "app/picturebutton.h"

#include <QPainter>
#include <QStyleOptionButton>
#include <QStylePainter>

namespace lq {

void PictureButton::paintEvent(QPaintEvent *)
{
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    // Cleared so the style does not draw them again in its own layout.
    option.text.clear();
    option.icon = QIcon();
    painter.drawControl(QStyle::CE_PushButton, option);

    // Inset 3 px at the sides, 6 at the top and 4 at the bottom: a 60×80 button gives an area 54
    // wide, so a 32 px icon starts at x 14.
    const QRect area = rect().adjusted(3, 6, -3, -4);
    const QSize iconSz = iconSize();
    const QRect iconRect(area.left() + (area.width() - iconSz.width()) / 2, area.top(),
                         iconSz.width(), iconSz.height());
    icon().paint(&painter, iconRect, Qt::AlignCenter,
                 isEnabled() ? QIcon::Normal : QIcon::Disabled);
    const QRect textRect(area.left(), iconRect.bottom() + 4, area.width(),
                         area.bottom() - iconRect.bottom() - 4);
    painter.setPen(
        palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText));
    painter.drawText(textRect, Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, text());
}

} // namespace lq
