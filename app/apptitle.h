#pragma once

#include <QString>

namespace lq {

inline constexpr char ProductName[] = "Layerquill";

// name cut at its last blank while it is longer than 40 characters.
QString shortenedTitle(const QString &name);
// Sets the title every message box without a title of its own carries.
void SetApplicationTitle();
QString applicationTitle();

} // namespace lq
