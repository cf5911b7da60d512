// Compressed file container: decoding.
#include <deltapatch/container.h>

#include "base/checksum.h"
#include "base/enginelog.h"
#include "base/outputwriter.h"
#include "container/programsource.h"
#include "lzma/lzma2blob.h"
#include <deltapatch/blockdiff.h>
#include <deltapatch/mappedfile.h>

namespace deltapatch {

namespace {

// Re-assembles the program sources of an executable-aware payload, then turns their bytes
// into the file with the trailing diff.
bool UnpackDisAndDiff(ByteSource* source, ByteSink* output)
{
    // The program sources and the diff are all streams of the one decompressed payload, read
    // through `outer` while `payload` is still in scope.
    ByteSink payload;
    if (!ReadLzma2Blob(source, &payload))
        return failWith("could not decompress file");
    ByteSourceSet outer;
    if (!outer.init(payload.data(), payload.length()))
        return failWith("could not init dif_and_dis set");
    // The last stream is always taken as the diff, so at least one program source must come before
    // it; a set of zero or one stream is rejected.
    if (outer.count() <= 1)
        return failWith("dis_and_diff too small");
    const size_t programs = outer.count() - 1;
    ByteSink assembled;
    // Each assembly appends to `assembled`, so the stream order fixes the order of the
    // concatenated programs, which must match the order in which the packer appended them when it
    // made the diff.
    for (size_t i = 0; i < programs; ++i) {
        ByteSourceSet programSource;
        if (!programSource.init(*outer.stream(i)))
            return failWith("could not init program_source set");
        if (!AssembleProgramSource(&programSource, &assembled))
            return false;
    }
    // The concatenated programs are the diff's old data, and the diff rebuilds the whole file from
    // them.
    if (!ApplyBlockDiff(assembled.asSource(), outer.stream(programs), output, false))
        return failWith("could not apply diff");
    return true;
}

bool DecodePayload(uint32_t directive, ByteSource* source, ByteSink* output)
{
    switch (directive) {
    case DIRECTIVE_PLAIN:
        if (!ReadLzma2Blob(source, output))
            return failWith("could not decompress file");
        return true;
    case DIRECTIVE_DIS_AND_DIFF:
        return UnpackDisAndDiff(source, output);
    default:
        return failWith("Unknown preprocessing dirrective");
    }
}

} // namespace

bool UnpackContainer(const char* inputPath, const char* outputPath)
{
    MappedFile input;
    if (!input.open(inputPath))
        return failWith("could not open lzma file");
    ByteSource source(input.data(), input.length());
    uint32_t magic = 0;
    uint32_t checksum = 0;
    uint32_t directive = 0;
    if (!source.readVarint32(&magic) || !source.readVarint32(&checksum) ||
        !source.readVarint32(&directive))
        return failWith("could not read lzma header");
    if (magic != kContainerMagic)
        return failWith("not lzma file");
    // Bytes after the payload belong to nobody and are ignored.
    ByteSink output;
    if (!DecodePayload(directive, &source, &output))
        return false;
    // The checksum covers the decoded file, so it checks decompression and, in the
    // executable-aware form, the assembly and the diff as well; nothing is written unless it
    // matches.
    if (ContentChecksum(output.data(), output.length()) != checksum)
        return failWith("crc mismatch");
    if (!ReplaceFile(outputPath, output.data(), output.length()))
        return failWith("could not write output file");
    return true;
}

} // namespace deltapatch
