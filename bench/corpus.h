#pragma once
// The benchmark pictures, made here from seeded noise so every machine gets the same bytes:
// photo-like 4000 x 3000 JPEGs (smooth light, texture at several scales and sensor grain,
// quality 90, 4:2:0 like a camera's), 1920 x 1080 PNGs with soft transparency, and a few
// odd sizes. Made once under root and reused while the recipe is unchanged.

#include <QStringList>

namespace bench {

struct Corpus
{
    QStringList photos;   // 40 JPEGs of 4000 x 3000, in insertion order
    QStringList overlays; // PNGs of 1920 x 1080 with alpha
    QStringList odd;      // odd sizes and kinds
};

// Makes whatever is missing under root (vips must be initialised) and lists the files.
Corpus ensureCorpus(const QString &root);

// Lists the files of a corpus made earlier; empty lists when it is incomplete.
Corpus listCorpus(const QString &root);

} // namespace bench
