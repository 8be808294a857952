#pragma once

#include <QString>

class QWidget;

namespace lq::intake {

// Asks the user for one file-system folder, preselecting initialFolder when it is not
// empty. Returns the folder without a trailing "/" ("/" itself for the root), or empty text
// on Cancel.
QString BrowseForFolder(QWidget *owner, const QString &prompt, const QString &initialFolder);

// The folder the last BrowseForFolder call preselected (kept until the next call).
QString InitialFolder();

} // namespace lq::intake
