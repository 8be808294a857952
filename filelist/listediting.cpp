#include "filelist/listediting.h"

// Local
#include "app/errorreport.h"
#include "app/pointer.h"
#include "core/error.h"
#include "core/trap.h"
#include "filelist/listview.h"

namespace lq::filelist {

namespace {

// The moves read the selected row as an object; with none selected there is no object to
// read, and the trap reports that like any failing step.
void requireSelection(const ListView1 &list)
{
    if (list.selectedIndex() == 0)
        throw lq::Error(lq::ErrorNumber::ObjectNotSet);
}

int selectedRow(const ListView1 &list)
{
    requireSelection(list);
    return list.selectedIndex();
}

QString selectedText(const ListView1 &list)
{
    requireSelection(list);
    return list.text(list.selectedIndex());
}

} // namespace

// Move Up: a copy of the selected row goes in above its upper neighbour, then the original
// goes; at the top nothing moves. Either way the list ends up with the focus.
void PushButton5_Click(QWidget *owner, ListView1 &list, lq::WindowPointer &pointer)
{
    lq::Trap trap(lq::reportTo(owner), lq::formLocation("PushButton5_Click"));
    if (trap.test(100, [&] { return pointer.isBusy(); }))
        return;
    if (trap.test(102, [&] { return list.count() == 0; }))
        return;
    const int i = trap.value(
        104, [&] { return selectedRow(list); }, 0);
    if (trap.test(106, [&] { return i < 2; })) {
        trap.step(118, [&] { list.focusList(); });
        return;
    }
    trap.step(108, [&] { list.insertAt(i - 1, selectedText(list)); });
    trap.step(110, [&] { list.removeAt(i + 1); });
    trap.step(112, [&] { list.select(i - 1); });
    trap.step(114, [&] { list.ensureVisible(i - 1); });
    trap.step(116, [&] { list.focusList(); });
}

// Move Down: a copy of the selected row goes in below its lower neighbour, then the
// original goes; at the bottom nothing moves.
void PushButton6_Click(QWidget *owner, ListView1 &list, lq::WindowPointer &pointer)
{
    lq::Trap trap(lq::reportTo(owner), lq::formLocation("PushButton6_Click"));
    if (trap.test(100, [&] { return pointer.isBusy(); }))
        return;
    if (trap.test(102, [&] { return list.count() == 0; }))
        return;
    const int i = trap.value(
        104, [&] { return selectedRow(list); }, 0);
    if (trap.test(106, [&] { return !(i < list.count()); })) {
        trap.step(118, [&] { list.focusList(); });
        return;
    }
    trap.step(108, [&] { list.insertAt(i + 2, selectedText(list)); });
    trap.step(110, [&] { list.removeAt(i); });
    trap.step(112, [&] { list.select(i + 1); });
    trap.step(114, [&] { list.ensureVisible(i + 1); });
    trap.step(116, [&] { list.focusList(); });
}

// Clear List: no question first, no message after.
void PushButton7_Click(QWidget *owner, ListView1 &list, lq::WindowPointer &pointer)
{
    lq::Trap trap(lq::reportTo(owner), lq::formLocation("PushButton7_Click"));
    trap.step(100, [&] {
        if (!pointer.isBusy())
            list.clearAll();
    });
}

} // namespace lq::filelist
