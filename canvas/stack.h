#pragma once
// Stack modes and alignment models by name, as the automation interface and the menus give
// them.

#include "canvas/document.h"

#include <QString>
#include <QStringList>

namespace lq::canvas {

// "mean", "median", "minimum", "maximum", "sum", "range", "standard-deviation".
QStringList stackModeNames();
// The mode a name gives (case ignored); throws naming the modes for any other.
StackMode stackModeFromName(const QString &name);
// "Median", "Standard deviation", ...: the start of a stack layer's name and the menu entry.
QString stackModeTitle(StackMode mode);

// "translation", "euclidean", "perspective".
QStringList alignModelNames();
AlignModel alignModelFromName(const QString &name);

} // namespace lq::canvas
