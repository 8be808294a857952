#pragma once
// The example pictures in Samples/ beside the program: their list, stored scrambled at the
// first start, and the command that loads them.

#include <QString>

class QWidget;

namespace lq {
class PathList;
}

namespace lq::intake {

// programFolder() + "/Samples"
QString sampleFolder();

// Stores the full paths of the files now in the sample folder, in listing order, joined by
// "|" and scrambled, as "Snapshot". A missing or empty folder stores empty text.
void BuildSampleList();

// Appends every stored sample path that exists and is not yet a row (exact text), then asks
// whether to open the sample folder, and asks the desktop to open it on Yes.
void AddSampleFiles(QWidget *owner, PathList &list);

// Some row's text equals path exactly.
bool IsInList(const PathList &list, const QString &path);

// "Load Sample/Example Files": AddSampleFiles under the error trap (a failure is reported
// at line 100 and ends the command; rows already added stay).
void PushButton8_Click(QWidget *owner, PathList &list);

} // namespace lq::intake
