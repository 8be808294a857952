#pragma once
// "Add Image File(s)": the multi-select Open dialog.

class QWidget;

namespace lq {
class CommonDialog;
class PathList;
} // namespace lq

namespace lq::intake {

// Sets up dialog (file name, flags, title, picture filter), shows it and appends the chosen
// files at the end of list in the dialog's order: a single file exactly as returned,
// several as folder + "/" + name tidied by CleanPath (each file's true path, whether they
// share a folder or not). A selection beyond the dialog's
// buffer shows "too many files" and adds nothing; any other failing step shows the error
// report and the command goes on.
void PushButton4_Click(QWidget *owner, CommonDialog &dialog, PathList &list);

} // namespace lq::intake
