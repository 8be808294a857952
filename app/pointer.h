#pragma once
// The main window's pointer: one value for the whole window. The hourglass is the busy
// mark of the long commands; the list-editing commands do nothing while it shows.

#include "core/frontend.h"

#include <QCursor>
#include <QPointer>
#include <QWidget>

#include <optional>

namespace lq {

class WindowPointer : public PointerShape
{
public:
    explicit WindowPointer(QWidget *window);

    int value() const override { return m_value; }
    // 0 default, 1 arrow, 11 hourglass, 99 the custom picture (the default shape when
    // none is loaded).
    void set(int value) override;
    void setCustomCursor(const QCursor &cursor);
    bool hasCustomCursor() const { return m_custom.has_value(); }

private:
    void apply();

    QPointer<QWidget> m_window;
    int m_value = PointerDefault;
    std::optional<QCursor> m_custom;
};

// Sets value (0, 1, 11, 99) on a widget's own pointer; custom shows the given cursor or,
// without one, the default shape.
void applyPointer(QWidget *widget, int value, const std::optional<QCursor> &custom);

} // namespace lq
