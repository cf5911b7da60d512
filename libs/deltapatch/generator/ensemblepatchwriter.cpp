// Ensemble patch layout: header fields, patcher list, parameter diff and the compressed body.
#include "generator/ensemblepatchwriter.h"

#include <cstdint>

#include "lzma/bodyblobwriter.h"
#include "lzma/lzma2blob.h"
#include <deltapatch/blockdiff.h>

namespace deltapatch {

bool WritePatcherList(const ElementPairs& pairs, ByteSink* out)
{
    // The layout is the count, then every kind, then each offset and length; two pairs give count,
    // kind0, kind1, offset0, length0, offset1, length1.
    bool ok = out->writeSizeVarint32(pairs.count);
    for (size_t i = 0; ok && i < pairs.count; ++i)
        ok = out->writeVarint32(uint32_t(pairs.items[i].oldElement.kind));
    for (size_t i = 0; ok && i < pairs.count; ++i) {
        const ProgramElement& region = pairs.items[i].oldElement;
        // An offset or length beyond 32 bits makes the write fail instead of being truncated.
        ok = region.offset <= UINT32_MAX && region.length <= UINT32_MAX &&
             out->writeVarint32(uint32_t(region.offset)) &&
             out->writeVarint32(uint32_t(region.length));
    }
    return ok;
}

bool WriteParameterDiff(size_t patchers, ByteSink* out)
{
    // Each patcher's parameter set is empty: its nested header is a zero stream count.
    ByteSinkSet parameters;
    for (size_t i = 0; i < patchers; ++i) {
        ByteSinkSet none;
        if (!parameters.writeSet(&none))
            return false;
    }
    ByteSink serialised;
    if (!parameters.copyToOneStream(&serialised))
        return false;
    // Diffs the serialised set against itself with METHOD_NONE.
    return GenerateBlockDiff(serialised.asSource(), serialised.asSource(), out, false,
                             METHOD_NONE);
}

bool WriteEmptySetDiff(ByteSink* out)
{
    ByteSinkSet predicted;
    ByteSink from;
    ByteSink to;
    // `from` is an empty set serialised by ByteSinkSet, while `to` holds only the stream-set magic
    // and a zero stream count, written by hand.
    return predicted.copyToOneStream(&from) && to.writeVarint32(kStreamSetMagic) &&
           to.writeVarint32(0) &&
           GenerateBlockDiff(from.asSource(), to.asSource(), out, false, METHOD_NONE);
}

namespace {

// Bodies up to this length get their literal context bits chosen.
constexpr size_t kSearchLimit = size_t(64) << 20;

bool writeSearchedBody(const ByteSink& serialised, ByteSink* out)
{
    // Starts from the default bits and switches only on a strictly smaller estimate, so ties keep
    // the default. Bodies over kSearchLimit are not estimated at all.
    uint32_t bestBits = kBodyLiteralContextBits;
    if (serialised.length() <= kSearchLimit) {
        size_t best = EstimateBodyBlobSize(serialised, bestBits);
        for (uint32_t bits : {0u, 3u}) {
            const size_t estimate = EstimateBodyBlobSize(serialised, bits);
            if (estimate < best) {
                best = estimate;
                bestBits = bits;
            }
        }
    }
    // The default bits use the body writer's own settings; any other choice is passed as a tuning.
    if (bestBits == kBodyLiteralContextBits)
        return WriteBodyLzma2Blob(serialised.data(), serialised.length(), out);
    return WriteLzma2Blob(serialised.data(), serialised.length(), out, BodyLzma2Tuning(bestBits));
}

bool writeBody(const ByteSink& serialised, BodyCompression compression, ByteSink* out)
{
    switch (compression) {
    case BodyCompression::Standard:
        return WriteLzma2Blob(serialised.data(), serialised.length(), out);
    case BodyCompression::Strong:
        return WriteBodyLzma2Blob(serialised.data(), serialised.length(), out);
    // The default case handles StrongestOfContexts.
    default:
        return writeSearchedBody(serialised, out);
    }
}

} // namespace

bool WriteEnsemblePatch(const EnsemblePatchHeader& header, EnsembleBody* body, ByteSink* out,
                        BodyCompression compression)
{
    ByteSinkSet streams;
    ByteSink serialised;
    // The streams go in as 0 to 3, the order the body declares, and all four are serialised before
    // any header byte is written.
    const bool bodyOk = streams.stream(0)->append(&body->patchers) &&
                        streams.stream(1)->append(&body->parameterDiff) &&
                        streams.stream(2)->append(&body->elementDiff) &&
                        streams.stream(3)->append(&body->finalDiff) &&
                        streams.copyToOneStream(&serialised);
    // A body failure leaves `out` untouched. After that come the magic, version, both checksums
    // and the size prediction as varint32s, then the compressed body.
    return bodyOk && out->writeVarint32(kEnsembleMagic) && out->writeVarint32(kEnsembleVersion) &&
           out->writeVarint32(header.sourceChecksum) &&
           out->writeVarint32(header.targetChecksum) &&
           out->writeVarint32(header.sizePrediction) && writeBody(serialised, compression, out);
}

} // namespace deltapatch
