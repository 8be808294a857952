#pragma once
// The per-user settings store: application "Varneth", section "Layerquill", one text per
// key, kept in $XDG_CONFIG_HOME/Varneth.ini (default ~/.config). Every write reaches the
// file at once; every read looks at the file afresh, so two instances share their keys
// and the last write wins.

#include <QString>

namespace lq::settings {

// The INI file the store lives in.
QString filePath();

// The stored text of key, or the default as text when the key is missing.
QString read(const QString &key, const QString &defaultValue);
QString read(const QString &key, const char *defaultValue);
QString read(const QString &key, int defaultValue);
QString read(const QString &key, bool defaultValue); // "True" / "False"

// Stores value under key. Throws lq::Error when the store cannot be written.
void write(const QString &key, const QString &value);

// Reads text as a number and rounds it to the nearest 16-bit whole number, a half to the
// even neighbour. Throws lq::Error 13 for text that is no number, 6 when it does not fit.
int toWholeNumber(const QString &text);

} // namespace lq::settings
