#pragma once
// Which files open as layered documents (Photoshop, classic or large, and OpenRaster) rather
// than as one picture,
// and which names save as layered documents. Decided by the file's first bytes when
// opening, so a renamed file opens for what it is; by the suffix when saving.

#include <QString>

namespace lq::canvas {

enum class LayeredKind { None, Psd, Psb, Ora };

// The kind the file at path holds; None for anything else, or when it cannot be read
// (the picture loader then gives the reason).
LayeredKind layeredKindOf(const QString &path);

// The layered kind the suffix of path names (".psd", ".psb", ".ora", any case); None otherwise.
LayeredKind layeredKindForSaving(const QString &path);

} // namespace lq::canvas
