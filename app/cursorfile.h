#pragma once

#include <QCursor>
#include <QString>

namespace lq {

// Loads a Windows cursor (.cur) or icon (.ico) file as a cursor, with the hot spot the
// cursor file names (an icon's is its centre). Throws lq::Error when the file cannot be
// read or holds no picture.
QCursor loadCursorFile(const QString &path);

} // namespace lq
