#pragma once
// PNG through libvips, for the OpenRaster layers.

#include "internal.h"

#include <QByteArray>

namespace lq::formats::detail {

// Encodes width x height pixels of `channels` (3 or 4) 8-bit samples; throws lq::Error.
QByteArray encodePng(const uint8_t *pixels, int width, int height, int channels);

// A decoded picture as a layer's pixels (3 or 4 channels, 8-bit). `png` is handed over
// (g_malloc'd, freed by the decoder). Sets `deeper` when the file held more than 8 bits.
// Throws Damaged or Refused.
struct DecodedPng
{
    int width = 0, height = 0, channels = 0;
    const uint8_t *data = nullptr;
    std::shared_ptr<const void> owner;
    bool deeper = false;
};
DecodedPng decodePng(void *png, size_t size, Budget &budget);

void ensureVips();

} // namespace lq::formats::detail
