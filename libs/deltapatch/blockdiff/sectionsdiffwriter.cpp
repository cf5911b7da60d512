// Method-1 block diff writer on top of a method-0 diff: each section goes into its own blob.
#include "blockdiff/sectionsdiffwriter.h"

#include <cstdint>

#include "lzma/bodyblobwriter.h"
#include "lzma/lzma2blob.h"
#include <deltapatch/blockdiff.h>

namespace deltapatch {
namespace {

struct PlainDiff {
    uint32_t newSize = 0;
    ByteSource sections[3]; // control, diff, extra
};

bool parsePlain(const ByteSink& plain, PlainDiff* diff)
{
    ByteSource in = plain.asSource();
    uint8_t method = 0;
    uint32_t lengths[3] = {};
    if (!in.read(&method, 1) || method != METHOD_NONE || !in.readVarint32(&diff->newSize))
        return false;
    for (uint32_t& length : lengths) {
        if (!in.readVarint32(&length))
            return false;
    }
    for (int i = 0; i < 3; ++i) {
        if (lengths[i] > in.remaining())
            return false;
        diff->sections[i].init(in.current(), lengths[i]);
        in.skip(lengths[i]);
    }
    return in.empty();
}

// Literal context bits tried per section. Control triples, difference bytes and inserted code
// each favour other settings, by up to 4% of a section on rebuilt executables and libraries.
constexpr uint32_t kLiteralContextBits[] = {kBodyLiteralContextBits, 0, 2, 3};

uint32_t bestLiteralContextBits(const ByteSource& section)
{
    uint32_t best = kBodyLiteralContextBits;
    size_t bestSize = SIZE_MAX;
    for (uint32_t bits : kLiteralContextBits) {
        const size_t size = EstimateBodyBlobSize(section.current(), section.remaining(), bits);
        if (size < bestSize) {
            bestSize = size;
            best = bits;
        }
    }
    return best;
}

} // namespace

bool WriteSectionsBlockDiff(const ByteSink& plain, ByteSink* out)
{
    PlainDiff diff;
    if (!parsePlain(plain, &diff))
        return false;
    const uint8_t method = METHOD_LZMA2_SECTIONS;
    if (!out->write(&method, 1) || !out->writeVarint32(diff.newSize))
        return false;
    for (int i = 0; i < 3; ++i) {
        const ByteSource& section = diff.sections[i];
        Lzma2Tuning tuning = BodyLzma2Tuning();
        tuning.literalContextBits = bestLiteralContextBits(section);
        if (!WriteLzma2Blob(section.current(), section.remaining(), out, tuning))
            return false;
    }
    return true;
}

bool CompressSectionsOfLongDiff(ByteSink* diff, uint32_t minNewSize)
{
    PlainDiff parsed;
    if (!parsePlain(*diff, &parsed))
        return false;
    if (parsed.newSize < minNewSize)
        return true;
    ByteSink sections;
    if (!WriteSectionsBlockDiff(*diff, &sections))
        return false;
    *diff = std::move(sections);
    return true;
}

} // namespace deltapatch
