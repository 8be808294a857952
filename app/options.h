#pragma once
// The insertion options of the main window: the size and target option buttons, the two
// percentage boxes, the target path box and its "..." chooser. Every change is stored at
// once; start-up restores the stored values by selecting the options and setting the
// texts, which runs the same actions.

class QAbstractButton;
class QLineEdit;
class QRadioButton;
class QWidget;

namespace lq {
class CommonDialog;
}

namespace lq::insert {

// The main window's option controls (owned by the window, not by us).
struct OptionControls
{
    QRadioButton *Option1;        // keep each picture's size
    QRadioButton *Option5;        // resize each pasted layer by Text3 / Text4 percent
    QRadioButton *Option3;        // insert into a new blank document
    QRadioButton *Option6;        // insert into the existing file named in Text5
    QLineEdit *Text3;             // width percentage
    QLineEdit *Text4;             // height percentage
    QLineEdit *Text5;             // path of the existing target file
    QAbstractButton *PushButton3; // "...": choose the target file
};

// Wires the click actions (run when an option becomes selected, by the user or by the
// program; selecting an option that is already selected runs nothing) and the change
// actions of the three boxes (every change, programmatic ones too). The controls must
// outlive nothing: a control destroyed first simply stops being touched.
void connectOptions(const OptionControls &controls);

// The actions themselves, for callers that need to run one directly.
void Option1_Click(const OptionControls &controls);
void Option5_Click(const OptionControls &controls);
void Option3_Click(const OptionControls &controls);
void Option6_Click(const OptionControls &controls);

// "...": lets the user choose one existing .psd file through the shared dialog and puts
// its path into Text5 (whose change action stores it). Cancel changes nothing.
void PushButton3_Click(QWidget *owner, lq::CommonDialog &dialog, QLineEdit *Text5);

} // namespace lq::insert
