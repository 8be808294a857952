#pragma once
// "Start Inserting" on the main window: the run's front end made of the window's controls.

class QLineEdit;
class QRadioButton;
class QWidget;

namespace lq {
class ProgressBar;
class WindowPointer;
namespace filelist {
class ListView1;
}
} // namespace lq

namespace lq::insert {

// The main window's controls the run reads and writes (owned by the window). pointer
// belongs to owner and must live as long as it does.
struct RunControls
{
    QWidget *owner;
    lq::WindowPointer *pointer;
    QRadioButton *Option5; // resize each pasted layer by the percentages
    QRadioButton *Option6; // insert into the existing file in Text5 (else a new document)
    QLineEdit *Text3;      // width percentage
    QLineEdit *Text4;      // height percentage
    QLineEdit *Text5;      // path of the existing target file
    lq::filelist::ListView1 *ListView1;
    lq::ProgressBar *ProgressBar1;
};

// Runs startInserting with the controls. Any control may go with the window while the run
// processes events: a read of one that is gone fails its step, and a window that is closed
// or destroyed ends the run without it being touched again.
void PushButton2_Click(const RunControls &controls);

} // namespace lq::insert
