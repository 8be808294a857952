#pragma once

#include <QString>

namespace lq::intake {

// Tidies a path an adder built by joining a folder and a name: every pair of adjacent "/"
// becomes one, left to right in a single pass without overlap (so "///" becomes "//"), and a
// leading run of "/" of any length becomes exactly one. Empty text stays empty.
QString CleanPath(const QString &path);

} // namespace lq::intake
