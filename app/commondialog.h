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
    QString Filter;          // "description|patterns|..."
    int MaxFileSize = 30000; // the buffer for the whole selection, in characters

    // Shows the Open dialog and waits. Afterwards FileName holds one full path, or (several
    // files) a folder and each name separated by NUL characters, or is empty on Cancel.
    // The folder is the files' own when they share one, and the names are bare; files of
    // several folders give the folder they all lie below, and names that keep the rest of
    // their paths. A selection longer than MaxFileSize leaves FileName empty and throws
    // lq::Error 20476.
    void ShowOpen(QWidget *owner);
};

} // namespace lq
