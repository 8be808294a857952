// Feeds arbitrary bytes to the ORA reader: it must read them or refuse them with an
// lq::Error, and never crash, hang or take memory beyond its budget.

#include "canvas/formats/internal.h"
#include "core/error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    try {
        // A budget well inside libFuzzer's memory limit: larger claims must be refused.
        lq::formats::detail::readOraData(data, size, QStringLiteral("fuzz.ora"), size_t(256) << 20);
    } catch (const lq::Error &) {
    }
    return 0;
}
