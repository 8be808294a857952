#pragma once
// "Start Inserting": inserts every picture of the file list, top to bottom, as a new layer
// of one document of the image host, then leaves the host open with that document unsaved.

class QLineEdit;
class QString;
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
    QRadioButton *Option5;  // resize each pasted layer by the percentages
    QRadioButton *Option6;  // insert into the existing file in Text5 (else a new document)
    QLineEdit *Text3;       // width percentage
    QLineEdit *Text4;       // height percentage
    QLineEdit *Text5;       // path of the existing target file
    lq::filelist::ListView1 *ListView1;
    lq::ProgressBar *ProgressBar1;
};

// The whole command. Validates the options (a failed check shows its message and ends),
// then runs under the command's error trap: a failing step is reported with its line and
// the run goes on, always ending with "Done.". The window processes events once per
// picture, so this may be re-entered (a second click runs a complete nested run), and the
// window may be destroyed meanwhile: the run then stops without touching it again.
void PushButton2_Click(const RunControls &controls);

// Whether a directory search for pattern finds a normal file: a regular file whose name
// does not begin with "." (folders and hidden files do not count). The part after the
// last "/" is matched case-insensitively with "*" and "?" against the names in the folder
// before it; an empty part matches every name.
bool directoryHasNormalFile(const QString &pattern);

} // namespace lq::insert
