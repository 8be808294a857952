#pragma once
// Reading a picture file into a Raster and writing a flattened picture, with every check a
// file from outside needs: a refusal is an lq::Error with a message fit for the user, and
// nothing is left half made.

#include "canvas/formats/layered.h"
#include "canvas/raster.h"

#include <QString>
#include <QStringList>

namespace vips {
class VImage;
}

namespace lq::canvas {

using formats::MaxSide;

// Decodes the picture at path once, as 8-bit RGB, or RGBA when it has an alpha channel.
// Checks the claimed size before decoding: a small file may claim an enormous picture.
// What the file held that the raster cannot (deeper colour, further pages) is added to
// `losses`, one sentence each, when given.
Raster loadPicture(const QString &path, QStringList *losses = nullptr);

// Writes image (8-bit RGB or RGBA) to path in the format its suffix names (png, jpg/jpeg,
// tif/tiff), through a temporary file so a failed save leaves an existing file untouched.
void savePicture(const vips::VImage &image, const QString &path);

// Throws unless path names a file that can be written in a folder that exists.
void checkSaveTarget(const QString &path);

// Throws unless width and height are sides the host accepts.
void checkSides(qint64 width, qint64 height, const QString &what);
// Throws unless width x height pixels of channels bytes have sides the host accepts and fit
// in the pixel store (its memory budget and the spill folder's free space).
void checkSize(qint64 width, qint64 height, int channels, const QString &what);

} // namespace lq::canvas
