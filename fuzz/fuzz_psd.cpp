// Feeds arbitrary bytes to the PSD reader, which takes classic and large (PSB) documents
// alike (fuzz/corpus/psd seeds both): it must read them or refuse them with an lq::Error,
// and never crash, hang or take memory beyond its budget.

#include "core/error.h"
#include "canvas/formats/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    try {
        // A budget well inside libFuzzer's memory limit: larger claims must be refused.
        lq::formats::detail::readPsdData(data, size, QStringLiteral("fuzz.psd"), size_t(256) << 20);
    } catch (const lq::Error &) {
    }
    return 0;
}
