// Feeds arbitrary bytes to the PSD reader, which takes classic and large (PSB) documents
// alike (fuzz/corpus/psd seeds both): it must read them or refuse them with an lq::Error,
// and never crash, hang or take memory beyond its budget; what it reads is then drawn, which
// reads the settings of its adjustment, fill and effect layers.

#include "canvas/formats/internal.h"
#include "core/error.h"

#include <algorithm>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    try {
        // A budget well inside libFuzzer's memory limit: larger claims must be refused.
        const lq::formats::LayeredImage image = lq::formats::detail::readPsdData(
            data, size, QStringLiteral("fuzz.psd"), size_t(256) << 20);
        // The settings of adjustment, fill and effects are read when drawing: draw a few rows.
        lq::formats::differences(image);
        if (image.width <= 4096) {
            std::vector<uint8_t> rows(size_t(image.width) * 4 * 2);
            lq::formats::compositeRows(image, 0, std::min(image.height, 2), rows.data(),
                                       lq::formats::Backdrop::Transparent);
        }
    } catch (const lq::Error &) {
    }
    return 0;
}
