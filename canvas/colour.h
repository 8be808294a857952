#pragma once
// Colour profiles: a document works in one RGB space, sRGB unless it came from a file with
// a profile of its own. Pixels that move between documents are converted (lcms through
// libvips, relative colorimetric with black-point compensation), and saves embed the
// document's profile. An empty profile stands for sRGB throughout.

#include "canvas/raster.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace vips {
class VImage;
}

namespace lq::canvas {

// The sRGB profile libvips carries, as ICC bytes.
QByteArray srgbProfile();

// The profile a document works in for an embedded profile found in a file: the profile
// itself when it is a sound RGB profile, empty (sRGB) otherwise. A damaged or unusable one
// adds a sentence to `losses`.
QByteArray workingProfile(const QByteArray &embedded, const QString &fileName, QStringList &losses);

// The embedded profile of a picture file (JPEG, PNG, TIFF, WebP, HEIF, ...), or empty.
QByteArray pictureProfile(const QString &path);

// The profile held in a Photoshop document's image resources (id 1039), or empty.
QByteArray psdProfile(const QByteArray &resources);
// The resources with `profile` as their ICC profile (an existing one is kept as it is).
QByteArray withPsdProfile(const QByteArray &resources, const QByteArray &profile);

// Sets the profile (sRGB when empty) as the image's embedded one, for a save to write.
void attachProfile(vips::VImage &image, const QByteArray &profile);

// True when pixels need converting between the two profiles: when some colour would move
// by more than a level, not merely when the bytes differ.
bool differentProfiles(const QByteArray &a, const QByteArray &b);
// The pixels taken from profile `from` to profile `to`; alpha is kept.
Raster convertProfile(const Raster &pixels, const QByteArray &from, const QByteArray &to);

} // namespace lq::canvas
