#pragma once
// CommonDialog1: the main window's one Open dialog, shared by "Add Image File(s)" and the
// "..." chooser. Like the control it stands for, it keeps its properties between uses:
// the flags one command sets stay for the next.

#include <QString>

class QWidget;

namespace lq {

class CommonDialog
{
public:
    static constexpr long OFN_READONLY = 1;
    static constexpr long OFN_ALLOWMULTISELECT = 512;
    static constexpr long OFN_EXPLORER = 524288;
    static constexpr long OFN_LONGNAMES = 2097152;

    QString FileName;
    long Flags = 0;
    QString DialogTitle;
    QString Filter;            // "description|patterns|..."
    int MaxFileSize = 30000;   // the buffer for the whole selection, in characters

    // Shows the Open dialog and waits. Afterwards FileName holds one full path, or (several
    // files) the folder and each bare name separated by NUL characters, or is empty on
    // Cancel. A selection longer than MaxFileSize leaves FileName empty and throws
    // lq::Error 20476.
    void ShowOpen(QWidget *owner);
};

} // namespace lq
