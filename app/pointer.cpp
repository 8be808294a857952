/*
 * Holds the main window's pointer value and custom cursor and turns them into the window's cursor,
 * again whenever the value changes or a custom cursor arrives while PointerCustom is shown.
 * m_window is watched, so once the window is destroyed nothing is set.
 */
#include "app/pointer.h"

namespace lq {

WindowPointer::WindowPointer(QWidget *window)
    : m_window(window)
{
}

void WindowPointer::set(int value)
{
    m_value = value;
    apply();
}

void WindowPointer::setCustomCursor(const QCursor &cursor)
{
    m_custom = cursor;
    // With any other value shown, the cursor is only kept for a later set(PointerCustom).
    if (m_value == PointerCustom)
        apply();
}

void WindowPointer::apply()
{
    applyPointer(m_window, m_value, m_custom);
}

void applyPointer(QWidget *widget, int value, const std::optional<QCursor> &custom)
{
    if (!widget)
        return;
    switch (value) {
    case PointerArrow:
        widget->setCursor(Qt::ArrowCursor);
        break;
    case PointerHourglass:
        widget->setCursor(Qt::WaitCursor);
        break;
    case PointerCustom:
        if (custom)
            widget->setCursor(*custom);
        else
            widget->unsetCursor();
        break;
    // Any other value, PointerDefault included, drops the widget's own cursor so it shows the
    // inherited shape.
    default:
        widget->unsetCursor();
        break;
    }
}

} // namespace lq
