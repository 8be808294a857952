#pragma once

#include <QString>

namespace lq::insert {

// The text after the path's last "/"; a path without one is returned whole.
QString FileNameFromPath(const QString &path);

} // namespace lq::insert
