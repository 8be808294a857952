#pragma once

#include <QString>

namespace lq {

// The folder of the running program, where HAND-M.CUR, drag.ico, x/o.cjs and Samples/
// are looked for. No trailing "/".
QString programFolder();
// Tests run from their own binaries: they point the program folder at a sandbox.
void setProgramFolderForTesting(const QString &folder);

} // namespace lq
