#pragma once
// Files and folders dropped on the list from the desktop.

class QMimeData;
class QWidget;

namespace lq {
class PathList;
}

namespace lq::intake {

// Whether a drag may be dropped on the list: only drags that carry local files (a URI
// list of file URLs, nothing else).
bool ListView1_OLEDragOver(const QMimeData *data);

// Appends the dropped items in the order the source gives them: a file exactly as dropped,
// a folder as every file of its tree ("*.*", level by level, without "~" names and hidden
// files). Items that no longer exist are skipped. Shows no pointer and no message of its
// own; nothing it meets escapes to the event loop.
void ListView1_OLEDragDrop(QWidget *owner, PathList &list, const QMimeData *data);

} // namespace lq::intake
