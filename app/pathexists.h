#pragma once

#include <QString>

namespace lq {

// True when the time of last change of the file or folder at path can be read.
bool PathExists(const QString &path);

} // namespace lq
