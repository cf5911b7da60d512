// Body blob encoder settings and size estimate: the longest match length, the slow preset, literal contexts that
// suit difference bytes (mostly zero, little tied to the byte before or the position) and a
// dictionary small enough for the applier to keep.
#include "lzma/bodyblobwriter.h"

namespace deltapatch {

namespace {

constexpr size_t kEstimatedZeroRun = 64;
constexpr size_t kQuickEstimateAbove = size_t(1) << 20;
constexpr uint32_t kQuickEstimateNiceLength = 32;

} // namespace

Lzma2Tuning BodyLzma2Tuning(uint32_t literalContextBits)
{
    Lzma2Tuning tuning;
    tuning.extreme = true;
    tuning.niceLength = 273; // the most LZMA allows
    tuning.literalContextBits = literalContextBits;
    tuning.positionBits = 0;
    // The applier keeps the decoder, and so its dictionary, alive for the whole application.
    // Bodies of 10 to 110 MB came out within a few hundred bytes of each other at 1 to 64 MiB
    // (no long-distance repeats to find), so 4 MiB costs the reader little and the patch nothing.
    tuning.dictionaryLimit = uint32_t(4) << 20;
    return tuning;
}

bool WriteBodyLzma2Blob(const uint8_t* data, size_t length, ByteSink* sink)
{
    return WriteLzma2Blob(data, length, sink, BodyLzma2Tuning());
}

size_t EstimateBodyBlobSize(const ByteSink& data, uint32_t literalContextBits)
{
    return EstimateBodyBlobSize(data.data(), data.length(), literalContextBits);
}

size_t EstimateBodyBlobSize(const uint8_t* bytes, size_t length, uint32_t literalContextBits)
{
    ByteSink condensed;
    if (!condensed.reserve(length))
        return SIZE_MAX;
    uint8_t* to = condensed.tail();
    size_t kept = 0;
    size_t zeros = 0;
    for (size_t i = 0; i < length; ++i) {
        zeros = bytes[i] == 0 ? zeros + 1 : 0;
        if (zeros <= kEstimatedZeroRun)
            to[kept++] = bytes[i];
    }
    condensed.commit(kept);
    // Large diffs differ by more between candidates, and the quick settings still rank them.
    Lzma2Tuning tuning = BodyLzma2Tuning(literalContextBits);
    if (kept > kQuickEstimateAbove) {
        tuning.extreme = false;
        tuning.niceLength = kQuickEstimateNiceLength;
    }
    ByteSink compressed;
    return WriteLzma2Blob(condensed.data(), condensed.length(), &compressed, tuning)
               ? compressed.length()
               : SIZE_MAX;
}

} // namespace deltapatch
