// Ensemble patch layout: header fields, patcher list, parameter diff and the compressed body.
#include "deltapatch/ensemblepatchwriter.h"

#include <cstdint>

#include "deltapatch/blockdiff.h"
#include "deltapatch/bodyblobwriter.h"
#include "deltapatch/lzma2blob.h"

namespace deltapatch {

// Writes stream 0 in the order PatcherWalk reads it: the count, then every kind, then each
// region's offset and length. A region whose offset or length exceeds UINT32_MAX fails the list,
// since the reader takes both as 32-bit varints; writing stops at the first failure.
bool WritePatcherList(const ElementPairs& pairs, ByteSink* out)
{
    bool ok = out->writeSizeVarint32(pairs.count);
    for (size_t i = 0; ok && i < pairs.count; ++i)
        ok = out->writeVarint32(uint32_t(pairs.items[i].oldElement.kind));
    for (size_t i = 0; ok && i < pairs.count; ++i) {
        const ProgramElement& region = pairs.items[i].oldElement;
        ok = region.offset <= UINT32_MAX && region.length <= UINT32_MAX &&
             out->writeVarint32(uint32_t(region.offset)) &&
             out->writeVarint32(uint32_t(region.length));
    }
    return ok;
}

// The applier predicts one empty nested set per patcher, because PatcherX86_32::predictParameters
// writes nothing. Diffing that serialisation against itself gives a parameter diff that leaves the
// prediction as it is.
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
    return GenerateBlockDiff(serialised.asSource(), serialised.asSource(), out, false,
                             METHOD_NONE);
}

// The old side is the serialisation of a set with no streams. The new side is a set header written
// by hand: the magic and a count of zero.
bool WriteEmptySetDiff(ByteSink* out)
{
    ByteSinkSet predicted;
    ByteSink from;
    ByteSink to;
    return predicted.copyToOneStream(&from) && to.writeVarint32(kStreamSetMagic) &&
           to.writeVarint32(0) &&
           GenerateBlockDiff(from.asSource(), to.asSource(), out, false, METHOD_NONE);
}

namespace {

// Bodies up to this length get their literal context bits chosen.
constexpr size_t kSearchLimit = size_t(64) << 20;
// In estimates, a run of zero bytes keeps only its first 64 bytes. For example, a run of 100 zeros
// is condensed to 64.
constexpr size_t kEstimatedZeroRun = 64;
// Condensed data above 1 MiB is estimated with non-extreme settings and a nice length of 32.
constexpr size_t kQuickEstimateAbove = size_t(1) << 20;
constexpr uint32_t kQuickEstimateNiceLength = 32;

// WriteBodyLzma2Blob's settings with other literal context bits: a final diff that inserts much
// text (symbol names) gains from more context, sparse differences from none.
Lzma2Tuning bodyTuning(uint32_t literalContextBits)
{
    Lzma2Tuning tuning = BodyLzma2Tuning();
    tuning.literalContextBits = literalContextBits;
    return tuning;
}

// Bodies above 64 MiB skip the search and keep the default bits. Otherwise 0 and 3 replace the
// default only when strictly smaller, so a tie keeps the default bits and their usual writer.
bool writeSearchedBody(const ByteSink& serialised, ByteSink* out)
{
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
    if (bestBits == kBodyLiteralContextBits)
        return WriteBodyLzma2Blob(serialised.data(), serialised.length(), out);
    return WriteLzma2Blob(serialised.data(), serialised.length(), out, bodyTuning(bestBits));
}

bool writeBody(const ByteSink& serialised, BodyCompression compression, ByteSink* out)
{
    // Standard uses WriteLzma2Blob's own settings and Strong the body tuning; any other value
    // searches the literal context bits.
    switch (compression) {
    case BodyCompression::Standard:
        return WriteLzma2Blob(serialised.data(), serialised.length(), out);
    case BodyCompression::Strong:
        return WriteBodyLzma2Blob(serialised.data(), serialised.length(), out);
    default:
        return writeSearchedBody(serialised, out);
    }
}

} // namespace

size_t EstimateBodyBlobSize(const ByteSink& data, uint32_t literalContextBits)
{
    return EstimateBodyBlobSize(data.data(), data.length(), literalContextBits);
}

// Estimates compress a condensed copy rather than the body itself. SIZE_MAX stands for failed
// reservation or compression, so a failed candidate never ranks best.
size_t EstimateBodyBlobSize(const uint8_t* bytes, size_t length, uint32_t literalContextBits)
{
    ByteSink condensed;
    if (!condensed.reserve(length))
        return SIZE_MAX;
    uint8_t* to = condensed.tail();
    size_t kept = 0;
    size_t zeros = 0;
    for (size_t i = 0; i < length; ++i) {
        // The counter restarts at each nonzero byte, so only bytes past the 64th zero of one run
        // are dropped.
        zeros = bytes[i] == 0 ? zeros + 1 : 0;
        if (zeros <= kEstimatedZeroRun)
            to[kept++] = bytes[i];
    }
    condensed.commit(kept);
    // Large diffs differ by more between candidates, and the quick settings still rank them.
    Lzma2Tuning tuning = bodyTuning(literalContextBits);
    if (kept > kQuickEstimateAbove) {
        tuning.extreme = false;
        tuning.niceLength = kQuickEstimateNiceLength;
    }
    ByteSink compressed;
    return WriteLzma2Blob(condensed.data(), condensed.length(), &compressed, tuning)
               ? compressed.length()
               : SIZE_MAX;
}

bool WriteEnsemblePatch(const EnsemblePatchHeader& header, EnsembleBody* body, ByteSink* out,
                        BodyCompression compression)
{
    // Streams 0 to 3 match the applier's body indices: patchers, parameter diff, element diff,
    // final diff.
    ByteSinkSet streams;
    ByteSink serialised;
    const bool bodyOk = streams.stream(0)->append(&body->patchers) &&
                        streams.stream(1)->append(&body->parameterDiff) &&
                        streams.stream(2)->append(&body->elementDiff) &&
                        streams.stream(3)->append(&body->finalDiff) &&
                        streams.copyToOneStream(&serialised);
    // The body is serialised before anything is written, so a failed body leaves `out` untouched.
    // The header varints follow in the order ReadEnsembleHeader reads them, and the compressed
    // body comes last.
    return bodyOk && out->writeVarint32(kEnsembleMagic) && out->writeVarint32(kEnsembleVersion) &&
           out->writeVarint32(header.sourceChecksum) &&
           out->writeVarint32(header.targetChecksum) &&
           out->writeVarint32(header.sizePrediction) && writeBody(serialised, compression, out);
}

} // namespace deltapatch
