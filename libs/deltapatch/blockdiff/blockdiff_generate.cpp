// Block diff generator: suffix-sorts the old data, scans the new data, writes the patch.
#include "blockdiff/blockdiff_generate.h"

#include "base/checksum.h"
#include "base/enginelog.h"
#include "blockdiff/controltriplescanner.h"
#include "blockdiff/suffixindex.h"
#include "lzma/lzma2blob.h"
#include <deltapatch/blockdiff.h>

namespace deltapatch {
namespace {

// Inputs must stay below 2^31 bytes because the scanner and the suffix index take their lengths as
// int32_t.
constexpr size_t kInputLimit = size_t(1) << 31;
// Three varint32 lengths of at most 5 bytes each; this is used only to size the reservation for
// the plain layout.
constexpr size_t kMaxLengthsBytes = 3 * 5;

// Takes the source's remaining bytes as one input; the source itself is only a view.
bool takeInput(ByteSource* source, const uint8_t** data, const char* failure)
{
    *data = source->current();
    // `data` is taken before the skip, so it points at the bytes the skip marks as consumed.
    if (!source->skip(source->remaining())) {
        logError(failure);
        return false;
    }
    return true;
}

bool scan(const uint8_t* old, size_t oldLength, ControlTripleScanner* scanner,
          const ProgressCallback& progress)
{
    SuffixIndex index;
    // Both the index build and the scan report the same message, whatever made them fail.
    if (!index.build(old, static_cast<int32_t>(oldLength)) || !scanner->run(index, progress)) {
        logError("unable to allocate memory for the block diff");
        return false;
    }
    return true;
}

bool writePlainSections(const ControlTripleScanner& scanner, ByteSink* out)
{
    const ByteSink& control = scanner.control();
    const size_t total = control.length() + scanner.diffLength() + scanner.extraLength();
    // Everything is reserved up front. For example, control 100, diff 5000 and extra 300 bytes
    // reserve 15 + 5400 bytes past the current length.
    return out->reserve(out->length() + kMaxLengthsBytes + total) &&
           out->writeSizeVarint32(control.length()) &&
           out->writeSizeVarint32(scanner.diffLength()) &&
           out->writeSizeVarint32(scanner.extraLength()) &&
           out->write(control.data(), control.length()) && scanner.appendDiff(out) &&
           scanner.appendExtra(out);
}

// Signals that the old and new inputs are no longer read, so the caller may release them before
// compression starts.
void done(const InputsDoneCallback& inputsDone)
{
    if (inputsDone)
        inputsDone();
}

// One blob per section. Diff and extra bytes are gathered first so that the inputs can go
// before the encoder starts; together they are no larger than the new data alone.
bool writeSectionBlobs(const ControlTripleScanner& scanner, ByteSink* out,
                       const InputsDoneCallback& inputsDone)
{
    ByteSink diff;
    ByteSink extra;
    if (!scanner.appendDiff(&diff) || !scanner.appendExtra(&extra))
        return false;
    done(inputsDone);
    const ByteSink& control = scanner.control();
    return WriteLzma2Blob(control.data(), control.length(), out) &&
           WriteLzma2Blob(diff.data(), diff.length(), out) &&
           WriteLzma2Blob(extra.data(), extra.length(), out);
}

bool writeSections(const ControlTripleScanner& scanner, BlockDiffMethod method, ByteSink* out,
                   const InputsDoneCallback& inputsDone)
{
    switch (method) {
    case METHOD_NONE: {
        // In the plain layout, the inputs are signalled done only after the sections are written,
        // even when the write failed.
        const bool written = writePlainSections(scanner, out);
        done(inputsDone);
        return written;
    }
    // The whole plain layout is compressed as one blob. The applier decodes it into a scratch
    // buffer and then locates the sections inside it.
    case METHOD_LZMA2_BODY: {
        ByteSink body;
        if (!writePlainSections(scanner, &body))
            return false;
        done(inputsDone);
        return WriteLzma2Blob(body.data(), body.length(), out);
    }
    default:
        // The remaining accepted method writes one blob per section, which the applier streams.
        return writeSectionBlobs(scanner, out, inputsDone);
    }
}

bool writePatch(const ControlTripleScanner& scanner, const uint8_t* newData, size_t newLength,
                bool withHeader, BlockDiffMethod method, ByteSink* out,
                const InputsDoneCallback& inputsDone)
{
    // The checksum covers the new data. The applier checks it against the output it rebuilds.
    if (withHeader && (!out->write(kBlockDiffMagic, sizeof kBlockDiffMagic) ||
                       !out->writeVarint32(ContentChecksum(newData, newLength))))
        return false;
    const uint8_t methodByte = method;
    // The method byte, then the new length, then the sections: the order in which the applier's
    // readBody reads them.
    return out->write(&methodByte, 1) && out->writeSizeVarint32(newLength) &&
           writeSections(scanner, method, out, inputsDone);
}

} // namespace

bool BlockDiffInputsFit(size_t oldLength, size_t newLength)
{
    // The test is `>=`, so 2^31 - 1 bytes is the largest input accepted.
    if (oldLength >= kInputLimit) {
        logError(" old stream too large");
        return false;
    }
    if (newLength >= kInputLimit) {
        logError(" new stream too large");
        return false;
    }
    return true;
}

bool GenerateBlockDiff(ByteSource old, ByteSource newData, ByteSink* output, bool withHeader,
                       BlockDiffMethod method, const ProgressCallback& progress,
                       const InputsDoneCallback& inputsDone)
{
    // Methods past METHOD_LZMA2_BODY are refused here, as the applier refuses them with "Invalid
    // compression method".
    if (output == nullptr || method > METHOD_LZMA2_BODY)
        return false;
    const size_t oldLength = old.remaining();
    const size_t newLength = newData.remaining();
    if (!BlockDiffInputsFit(oldLength, newLength))
        return false;
    const uint8_t* oldBytes = nullptr;
    const uint8_t* newBytes = nullptr;
    if (!takeInput(&old, &oldBytes, "error in old_stream size") ||
        !takeInput(&newData, &newBytes, "error in new_stream size"))
        return false;
    // The int32_t casts cannot overflow, since BlockDiffInputsFit has bounded both lengths.
    ControlTripleScanner scanner(oldBytes, static_cast<int32_t>(oldLength), newBytes,
                                 static_cast<int32_t>(newLength));
    // The suffix array is the largest structure; it is gone before the output is written.
    if (!scan(oldBytes, oldLength, &scanner, progress))
        return false;
    // The patch is appended after whatever `output` already holds.
    return writePatch(scanner, newBytes, newLength, withHeader, method, output, inputsDone);
}

} // namespace deltapatch
