// Block diff applier: finds the control, diff and extra sections, then replays the triples.
// Compressed sections (method 1) are decoded side by side while the triples consume them, so
// the diff and extra sections, each up to as long as the new data, are never held whole.
#include "blockdiff/blockdiff_apply.h"

#include <algorithm>
#include <cstring>

#include "base/checksum.h"
#include "base/enginelog.h"
#include "blockdiff/blockdiffsection.h"
#include "blockdiff/controltriples.h"
#include "lzma/lzma2blob.h"
#include "lzma/lzma2chunks.h"
#include <deltapatch/blockdiff.h>

namespace deltapatch {
namespace {

// The three sections. The control section is always read in place (in a decoded scratch buffer
// for the compressed methods); the diff and extra sections are decoded as they are taken when
// `streamed`.
struct Sections {
    ControlTripleReader control{ByteSource()};
    BlockDiffSection diff;
    BlockDiffSection extra;
    ByteSink scratch;
    bool streamed = false;
    size_t diffBlobLength = 0; // where the chunk walk found the extra blob
};

// Replay state: the old data (two segments read as one), the output being built and the message
// of a replay fault, which the caller logs only when no blob turns out to be broken.
struct Replay {
    const uint8_t* first;
    int64_t firstLength;
    const uint8_t* second;
    int64_t oldLength; // both segments
    ByteSink* output;
    size_t outputStart;
    uint32_t newSize;
    const char* fault;
};

bool readHeader(ByteSource* patch, uint32_t* checksum)
{
    char magic[sizeof kBlockDiffMagic];
    if (!patch->read(magic, sizeof magic))
        return false;
    if (std::memcmp(magic, kBlockDiffMagic, sizeof magic) != 0) {
        logError("Corrupt patch header");
        return false;
    }
    if (!patch->readVarint32(checksum)) {
        logError("Could not read crc");
        return false;
    }
    return true;
}

// Lengths first, then the sections back to back; the source is advanced past them.
bool locatePlainSections(ByteSource* source, Sections* sections)
{
    uint32_t lengths[3];
    for (uint32_t& length : lengths) {
        if (!source->readVarint32(&length))
            return false;
    }
    const uint64_t total = uint64_t(lengths[0]) + lengths[1] + lengths[2];
    if (total > source->remaining())
        return false;
    const uint8_t* at = source->current();
    sections->control = ControlTripleReader(ByteSource(at, lengths[0]));
    sections->diff.initInPlace(ByteSource(at + lengths[0], lengths[1]));
    sections->extra.initInPlace(ByteSource(at + lengths[0] + lengths[1], lengths[2]));
    return source->skip(static_cast<size_t>(total));
}

// After a streamed replay, whether it failed or not: the blobs are decoded to their ends and
// the first broken one reports (the diff blob logs by itself, the extra blob's message is held
// until the diff blob is known to be sound), else the replay's fault. The patch is advanced
// past each sound blob, as decoding them whole does.
bool settleStreamed(ByteSource* patch, Sections* sections, bool replayed, const char* fault)
{
    if (!sections->diff.finish())
        return false;
    // A sound blob ends where its chunks do; the extra blob was read from there.
    if (sections->diff.consumed() != sections->diffBlobLength ||
        !patch->skip(sections->diff.consumed()))
        return false;
    if (!sections->extra.finish()) {
        if (!sections->extra.heldMessage().empty())
            logError(sections->extra.heldMessage());
        return false;
    }
    if (!patch->skip(sections->extra.consumed()))
        return false;
    if (!replayed && fault != nullptr)
        logError(fault);
    return replayed;
}

// Control decoded whole (it is small), the other two blobs opened for streaming. The extra blob
// is found by walking the diff blob's chunk headers. False when either cannot be opened; what
// is logged then is what decoding the blobs whole would log.
bool openStreamedSections(ByteSource* patch, Sections* sections, size_t window)
{
    if (!ReadLzma2Blob(patch, &sections->scratch))
        return false;
    sections->control = ControlTripleReader(sections->scratch.asSource());
    sections->streamed = true;
    Lzma2ChunkWalk diffWalk;
    const bool diffWalked = WalkLzma2Blob(*patch, &diffWalk);
    if (!sections->diff.open(*patch, diffWalked ? diffWalk.unpacked : 0, window, false))
        return false;
    if (!diffWalked) {
        sections->diff.finish(); // fails, since a decoder refuses what the walk refuses
        return false;
    }
    sections->diffBlobLength = diffWalk.length;
    const ByteSource extraBlob(patch->current() + diffWalk.length,
                               patch->remaining() - diffWalk.length);
    Lzma2ChunkWalk extraWalk;
    const bool extraWalked = WalkLzma2Blob(extraBlob, &extraWalk);
    if (!sections->extra.open(extraBlob, extraWalked ? extraWalk.unpacked : 0, window, true) ||
        !extraWalked)
        return settleStreamed(patch, sections, false, nullptr);
    return true;
}

bool locateSections(ByteSource* patch, uint8_t method, Sections* sections, size_t window)
{
    switch (method) {
    case METHOD_NONE:
        return locatePlainSections(patch, sections);
    case METHOD_LZMA2_BODY: {
        if (!ReadLzma2Blob(patch, &sections->scratch))
            return false;
        ByteSource body = sections->scratch.asSource();
        return locatePlainSections(&body, sections);
    }
    default:
        return openStreamedSections(patch, sections, window);
    }
}

size_t produced(const Replay& replay)
{
    return replay.output->length() - replay.outputStart;
}

void addOld(uint8_t* to, const uint8_t* delta, const uint8_t* from, size_t n)
{
    for (size_t k = 0; k < n; ++k)
        to[k] = static_cast<uint8_t>(delta[k] + from[k]);
}

// Writes n delta bytes plus the old bytes at `position`, which lie inside the old data: the part
// in the first segment, then the rest from the second.
void addOldRange(const Replay& replay, int64_t position, const uint8_t* delta, size_t n,
                 uint8_t* to)
{
    const int64_t length = int64_t(n);
    const int64_t inFirst =
        std::max<int64_t>(0, std::min<int64_t>(length, replay.firstLength - position));
    if (inFirst > 0)
        addOld(to, delta, replay.first + position, size_t(inFirst));
    if (inFirst < length) {
        const int64_t inSecond = position + inFirst - replay.firstLength;
        addOld(to + inFirst, delta + inFirst, replay.second + inSecond, size_t(length - inFirst));
    }
}

// Appends diff bytes plus the old bytes under them.
bool copyWithDifference(Replay* replay, BlockDiffSection* diff, const ControlTriple& triple)
{
    if (uint32_t(triple.copy) > diff->remaining()) {
        replay->fault = "Corrupt patch";
        return false;
    }
    if (!triple.copyWithin(replay->oldLength))
        return false;
    ByteSink* out = replay->output;
    if (!out->reserve(out->length() + uint32_t(triple.copy)))
        return false;
    int64_t position = triple.oldStart;
    for (size_t left = uint32_t(triple.copy); left > 0;) {
        const uint8_t* delta = nullptr;
        size_t got = 0;
        if (!diff->take(left, &delta, &got) || got == 0)
            return false;
        addOldRange(*replay, position, delta, got, out->tail());
        out->commit(got);
        position += int64_t(got);
        left -= got;
    }
    return true;
}

// The triple's new start is what the replay has produced before it, so its end is checked
// against the new size as the output's would be.
bool appendExtra(Replay* replay, BlockDiffSection* extra, const ControlTriple& triple)
{
    if (!triple.endsWithin(replay->newSize) || uint32_t(triple.extra) > extra->remaining()) {
        replay->fault = "Corrupt patch";
        return false;
    }
    for (size_t left = uint32_t(triple.extra); left > 0;) {
        const uint8_t* bytes = nullptr;
        size_t got = 0;
        if (!extra->take(left, &bytes, &got) || got == 0 || !replay->output->write(bytes, got))
            return false;
        left -= got;
    }
    return true;
}

bool applyTriple(Replay* replay, Sections* sections)
{
    ControlTriple triple;
    if (!sections->control.next(&triple)) {
        replay->fault = "Corrupt patch reading control";
        return false;
    }
    return triple.lengthsValid() && copyWithDifference(replay, &sections->diff, triple) &&
           appendExtra(replay, &sections->extra, triple);
}

bool replayTriples(Replay* replay, Sections* sections)
{
    // The declared size is only a claim: never reserve more than the sections can produce.
    const uint64_t producible = sections->diff.remaining() + sections->extra.remaining();
    const size_t expected = static_cast<size_t>(std::min<uint64_t>(replay->newSize, producible));
    ByteSink* output = replay->output;
    if (!output->reserve(output->length() + expected))
        return false;
    while (produced(*replay) < replay->newSize) {
        if (!applyTriple(replay, sections))
            return false;
    }
    return true;
}

// Replays the triples and reports the outcome: a fault of the replay counts only when every
// blob it read is sound.
bool replayAndSettle(ByteSource first, ByteSource second, ByteSource* patch, Sections* sections,
                     uint32_t newSize, ByteSink* output)
{
    const int64_t firstLength = int64_t(first.remaining());
    Replay replay{first.current(), firstLength, second.current(),
                  firstLength + int64_t(second.remaining()), output, output->length(), newSize,
                  nullptr};
    const bool replayed = replayTriples(&replay, sections);
    if (sections->streamed)
        return settleStreamed(patch, sections, replayed, replay.fault);
    if (!replayed && replay.fault != nullptr)
        logError(replay.fault);
    return replayed;
}

// The method, the new size and the sections; the patch is advanced past them, or for streamed
// sections past the control blob only.
bool readBody(ByteSource* patch, uint32_t* newSize, Sections* sections, size_t window)
{
    uint8_t method = 0;
    if (!patch->read(&method, 1))
        return false;
    if (method > METHOD_LZMA2_BODY) {
        logError("Invalid compression method");
        return false;
    }
    return patch->readVarint32(newSize) && locateSections(patch, method, sections, window);
}

} // namespace

bool ApplyBlockDiffWindowed(ByteSource first, ByteSource second, ByteSource* patch,
                            ByteSink* output, bool withHeader, size_t window)
{
    if (patch == nullptr || output == nullptr)
        return false;
    uint32_t checksum = 0;
    if (withHeader && !readHeader(patch, &checksum))
        return false;
    uint32_t newSize = 0;
    Sections sections;
    if (!readBody(patch, &newSize, &sections, window))
        return false;
    const size_t start = output->length();
    if (!replayAndSettle(first, second, patch, &sections, newSize, output))
        return false;
    if (withHeader && ContentChecksum(output->data() + start, newSize) != checksum) {
        logError("crc mismatch");
        return false;
    }
    return true;
}

bool ApplyBlockDiff(ByteSource old, ByteSource* patch, ByteSink* output, bool withHeader)
{
    return ApplyBlockDiffWindowed(old, ByteSource(), patch, output, withHeader,
                                  kStreamedSectionWindow);
}

bool ApplyBlockDiffOverSegments(ByteSource first, ByteSource second, ByteSource* patch,
                                ByteSink* output)
{
    return ApplyBlockDiffWindowed(first, second, patch, output, false, kStreamedSectionWindow);
}

} // namespace deltapatch
