#pragma once
// The list-editing buttons of the main window: "Move Up", "Move Down" and "Clear List".
// Each runs its numbered steps under the error trap, so a failing step is reported with its
// number and the command goes on; none does anything while the window shows the hourglass.
// (Delete and double-click are handled by ListView1 itself.)

class QWidget;

namespace lq {
class WindowPointer;
}

namespace lq::filelist {

class ListView1;

// owner: the window the error reports belong to.
void PushButton5_Click(QWidget *owner, ListView1 &list, lq::WindowPointer &pointer);
void PushButton6_Click(QWidget *owner, ListView1 &list, lq::WindowPointer &pointer);
void PushButton7_Click(QWidget *owner, ListView1 &list, lq::WindowPointer &pointer);

} // namespace lq::filelist
