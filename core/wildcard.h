#pragma once

#include <QStringView>

namespace lq {

// Case-insensitive match of the whole name against pattern: "*" any run of characters, "?"
// exactly one, anything else itself.
bool wildcardMatch(QStringView pattern, QStringView name);

} // namespace lq
