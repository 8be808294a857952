#pragma once
// The light scrambling of the stored sample list. Not encryption: it only keeps the paths
// from being read at a glance in the settings file.

#include <QString>

namespace lq::intake {

// The key of the stored sample list.
inline constexpr char SampleKey[] = "marvolen";

// Adds the key's codes, cycling, to the UTF-8 bytes of text, wrapping above 255 by 255, and
// returns one character U+0001..U+00FF per byte. Any text survives
// UnscrambleText(ScrambleText(text, key), key) unchanged (key: ASCII, not empty).
QString ScrambleText(const QString &text, const QString &key);
// The reverse walk: subtracts the key's codes, wrapping below 1 by 255, and reads the bytes
// as UTF-8. A character above U+00FF (a hand-edited value) counts as "?".
QString UnscrambleText(const QString &text, const QString &key);

} // namespace lq::intake
