#pragma once
// PNG through libvips, for the OpenRaster layers.

#include "internal.h"

#include <QByteArray>

namespace lq::formats::detail {

// Encodes width x height pixels of `channels` (3 or 4) 8-bit samples; throws lq::Error.
QByteArray encodePng(const uint8_t *pixels, int width, int height, int channels);

// A decoded picture as a layer's pixels (3 or 4 channels, 8-bit), from `size` bytes of PNG
// at png. Sets `deeper` when the file held more than 8 bits. Throws Damaged, Refused or
// NoMemory.
struct DecodedPng
{
    int width = 0, height = 0, channels = 0;
    const uint8_t *data = nullptr;
    std::shared_ptr<const void> owner;
    bool deeper = false;
};
DecodedPng decodePng(std::shared_ptr<uint8_t[]> png, size_t size, Budget &budget);

// Starts vips once, with restrictVipsLoaders.
void ensureVips();

} // namespace lq::formats::detail
