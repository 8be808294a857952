#pragma once
// Stack modes and alignment models by name, as the automation interface and the menus give
// them.

#include "canvas/document.h"

#include <QString>
#include <QStringList>

namespace vips {
class VImage;
}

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

// The layer's pixels as RGBA where they lie on a width x height canvas, transparent where it
// does not reach: what a stack and an alignment look at.
vips::VImage onCanvas(const Layer &layer, int width, int height);

} // namespace lq::canvas
