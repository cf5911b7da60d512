// Compressed file container: encoding.
#include <string>

#include "base/checksum.h"
#include "base/enginelog.h"
#include "base/outputwriter.h"
#include "container/containerpack.h"
#include "container/programsource.h"
#include "lzma/lzma2blob.h"
#include <deltapatch/blockdiff.h>
#include <deltapatch/container.h>
#include <deltapatch/mappedfile.h>
#include <deltapatch/programelements.h>

namespace deltapatch {

namespace {

// A varint32 cannot carry a length above UINT32_MAX; such a length fails instead of being
// truncated.
bool WriteLength(ByteSink* out, size_t length)
{
    return length <= UINT32_MAX && out->writeVarint32(static_cast<uint32_t>(length));
}

// Serialises the first `count` streams only: the outer set declares one stream per element
// plus the diff, and the decoder takes the last declared stream as the diff.
bool SerialiseStreams(ByteSinkSet* streams, size_t count, ByteSink* out)
{
    // Layout: the set magic, the stream count, every stream's length, then the streams' bytes back
    // to back in the same order.
    if (!out->writeVarint32(kStreamSetMagic) || !WriteLength(out, count))
        return false;
    for (size_t i = 0; i < count; ++i) {
        if (!WriteLength(out, streams->stream(i)->length()))
            return false;
    }
    for (size_t i = 0; i < count; ++i) {
        if (!out->append(streams->stream(i)))
            return false;
    }
    return true;
}

// The directive is left for the caller to write, right after this header.
bool WriteContainerHeader(ByteSink* sink, uint32_t checksum)
{
    if (!sink->writeVarint32(kContainerMagic))
        return failWith("could not write magic");
    if (!sink->writeVarint32(checksum))
        return failWith("could not write crc");
    return true;
}

bool PackPlainContainer(ByteSource input, ByteSink* sink, uint32_t checksum)
{
    if (!WriteContainerHeader(sink, checksum))
        return false;
    if (!sink->writeVarint32(DIRECTIVE_PLAIN))
        return failWith("could not write preprocess directive");
    if (!WriteLzma2Blob(input.current(), input.remaining(), sink))
        return failWith("could not compress file");
    return true;
}

// Stream i of the outer set receives the program source of element i, and the bytes re-assembled
// from it are appended to `assembled` in element order; the diff goes into the stream after the
// last element.
bool PackDisAndDiff(ByteSource input, const ProgramElements& elements, uint32_t checksum,
                    ByteSink* sink)
{
    if (!WriteContainerHeader(sink, checksum))
        return false;
    if (!sink->writeVarint32(DIRECTIVE_DIS_AND_DIFF))
        return failWith("could not write preprocess directive");
    ByteSinkSet outer;
    ByteSink assembled;
    for (size_t i = 0; i < elements.count; ++i) {
        const ProgramElement& e = elements.items[i];
        if (!EncodeImageToProgramSource(input.current() + e.offset, e.length, outer.stream(i),
                                        &assembled))
            return false;
    }
    // The diff turns the assembled programs into the whole input, so bytes outside the elements
    // travel in the diff; it is left as method 0 because the whole payload goes through one LZMA2
    // blob below.
    if (!GenerateBlockDiff(assembled.asSource(), input, outer.stream(elements.count), false,
                           METHOD_NONE))
        return failWith("could not generate diff");
    ByteSink payload;
    if (!SerialiseStreams(&outer, elements.count + 1, &payload))
        return failWith("could not combine dis and dif");
    if (!WriteLzma2Blob(payload.data(), payload.length(), sink))
        return failWith("could not compress file");
    return true;
}

// Anything that goes wrong after detection falls back to the plain directive; `aware` tells
// which form was written.
bool PackExecutableAware(ByteSource input, ByteSink* sink, uint32_t checksum, bool* aware)
{
    *aware = false;
    ProgramElements elements;
    const PatchStatus status = FindProgramElements(input.current(), input.remaining(), &elements);
    // An unrecognised input is no error: it gets the plain form and `aware` stays false.
    if (status == STATUS_INPUT_NOT_RECOGNIZED)
        return PackPlainContainer(input, sink, checksum);
    // Any other detection status stops the packing with no fallback.
    if (status != STATUS_OK) {
        logError("error detecting file type " + std::to_string(status));
        return false;
    }
    for (size_t i = 0; i < elements.count; ++i)
        logDebug(std::string("detected ") + ExecutableKindName(elements.items[i].kind));
    if (PackDisAndDiff(input, elements, checksum, sink)) {
        *aware = true;
        return true;
    }
    logWarning("falling back to default compression");
    // The failed attempt may have left a header and part of a payload in the sink; it is emptied
    // so the plain container starts from nothing.
    sink->clear();
    return PackPlainContainer(input, sink, checksum);
}

// The executable-aware form pays only when its container is smaller: programs too small for
// their label tables to be worth the streams come out larger than the plain form.
bool PackSmallerForm(ByteSource input, ByteSink* sink, uint32_t checksum)
{
    bool aware = false;
    if (!PackExecutableAware(input, sink, checksum, &aware))
        return false;
    ByteSink plain;
    // The plain form is built only when the executable-aware one was written; on a tie the plain
    // form wins, and if the plain form cannot be built the executable-aware one is kept.
    if (aware && PackPlainContainer(input, &plain, checksum) && plain.length() <= sink->length())
        *sink = std::move(plain);
    return true;
}

// The empty input has no mapping; the checksum and the blob still want a valid pointer.
ByteSource ValidPointer(ByteSource input)
{
    // Static, so the pointer stays valid after return for as long as the caller uses the source.
    static const uint8_t kNothing = 0;
    return input.empty() ? ByteSource(&kNothing, 0) : input;
}

// Maps the input, packs it with `pack` and writes the container.
template <typename Pack> bool PackFile(const char* inputPath, const char* outputPath, Pack pack)
{
    MappedFile file;
    ByteSource input;
    // `input` is read through the mapping held by `file`, which lives until the container has been
    // written.
    if (!MapInputFile(inputPath, &file, &input))
        return failWith("could not open file");
    ByteSink packed;
    if (!pack(ValidPointer(input), &packed))
        return false;
    if (!ReplaceFile(outputPath, packed.data(), packed.length()))
        return failWith("could not write output file");
    return true;
}

} // namespace

bool PackExecutableAwareContainer(ByteSource input, ByteSink* sink)
{
    // Unlike PackContainer, this tries detection even on empty input and keeps the
    // executable-aware form whatever its size.
    input = ValidPointer(input);
    bool aware = false;
    return PackExecutableAware(input, sink, ContentChecksum(input.current(), input.remaining()),
                               &aware);
}

bool PackContainer(const char* inputPath, const char* outputPath, bool tryDisassembly)
{
    return PackFile(inputPath, outputPath, [tryDisassembly](ByteSource input, ByteSink* packed) {
        const uint32_t checksum = ContentChecksum(input.current(), input.remaining());
        // Empty input or disabled disassembly always takes the plain form; otherwise both forms
        // may be built and the smaller one kept.
        return tryDisassembly && !input.empty() ? PackSmallerForm(input, packed, checksum)
                                                : PackPlainContainer(input, packed, checksum);
    });
}

bool PackExecutableAwareContainer(const char* inputPath, const char* outputPath)
{
    return PackFile(inputPath, outputPath, [](ByteSource input, ByteSink* packed) {
        return PackExecutableAwareContainer(input, packed);
    });
}

} // namespace deltapatch
