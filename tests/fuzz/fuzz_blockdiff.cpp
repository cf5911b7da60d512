// Fuzz target: block diff patches applied to a fixed old buffer, and generate/apply round trips.
// The first byte picks the mode (modulo 4): 0 applies the rest without header, 1 with header,
// 2 is a round trip: two bytes give where the data splits into old and new, one byte the method
// and header form, and applying the generated patch must give the new data back. 3 builds a
// compressed-sections patch (method 1): one byte picks the window, one the new size, two where
// the rest splits into control, diff and extra, and two bytes a byte to overwrite or a length
// to cut the patch to. Every patch with compressed sections, in any mode, must apply exactly as
// decoding its three blobs whole and replaying them does, whatever the window.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "blockdiff/blockdiff_apply.h"
#include "capturedlog.h"
#include "lzma/lzma2blob.h"
#include <deltapatch/blockdiff.h>

using namespace deltapatch;

namespace {

using Bytes = std::vector<uint8_t>;

const uint8_t kOld[] = "The quick brown fox jumps over the lazy dog.\x00\x01\x02\x03\x7f\x80\xfe\xff"
                       "0123456789abcdef0123456789abcdef";
const size_t kWindows[] = {1, 2, 3, 7, 64, 4096, kStreamedSectionWindow};

void check(bool condition)
{
    if (!condition)
        std::abort();
}

struct Outcome {
    bool ok = false;
    Bytes output;
    std::vector<std::string> errors;
    size_t consumed = 0;
};

Bytes bytesOf(const ByteSink& sink)
{
    return Bytes(sink.data(), sink.data() + sink.length());
}

// The outcome with how much input was read and the error messages, sorted: the two ways of
// applying may log the same messages in another order.
Outcome finished(Outcome outcome, ptrdiff_t consumed, const CapturedLog& log)
{
    outcome.consumed = size_t(consumed);
    outcome.errors = log.messages();
    std::sort(outcome.errors.begin(), outcome.errors.end());
    return outcome;
}

// The three blobs decoded whole, then replayed as method 0 without header.
Outcome reference(const uint8_t* data, size_t size)
{
    CapturedLog log;
    Outcome outcome;
    ByteSource in(data, size);
    uint8_t method = 0;
    uint32_t newSize = 0;
    ByteSink sections[3];
    bool ok = in.read(&method, 1) && in.readVarint32(&newSize);
    for (ByteSink& section : sections)
        ok = ok && ReadLzma2Blob(&in, &section);
    if (ok) {
        ByteSink plain;
        const uint8_t none = METHOD_NONE;
        plain.write(&none, 1);
        plain.writeVarint32(newSize);
        for (ByteSink& section : sections)
            plain.writeSizeVarint32(section.length());
        for (ByteSink& section : sections)
            plain.write(section.data(), section.length());
        ByteSource plainSource = plain.asSource();
        ByteSink output;
        outcome.ok = ApplyBlockDiff(ByteSource(kOld, sizeof kOld), &plainSource, &output, false);
        outcome.output = bytesOf(output);
    }
    return finished(outcome, in.current() - data, log);
}

Outcome streamed(const uint8_t* data, size_t size, size_t window, size_t split)
{
    CapturedLog log;
    Outcome outcome;
    ByteSource in(data, size);
    ByteSink output;
    outcome.ok = ApplyBlockDiffWindowed(ByteSource(kOld, split),
                                        ByteSource(kOld + split, sizeof kOld - split), &in,
                                        &output, false, window);
    outcome.output = bytesOf(output);
    return finished(outcome, in.current() - data, log);
}

void checkStreamedLikeWhole(const uint8_t* data, size_t size, size_t window, size_t split)
{
    if (size < 2 || data[0] != METHOD_LZMA2_SECTIONS)
        return;
    const Outcome expected = reference(data, size);
    const Outcome got = streamed(data, size, window, split);
    check(got.ok == expected.ok);
    check(got.errors == expected.errors);
    check(got.consumed == expected.consumed);
    check(!expected.ok || got.output == expected.output);
}

void applyPatch(const uint8_t* data, size_t size, bool withHeader)
{
    ByteSource patch(data, size);
    ByteSink output;
    const bool ok = ApplyBlockDiff(ByteSource(kOld, sizeof kOld), &patch, &output, withHeader);
    check(patch.current() >= data && patch.current() <= data + size);
    (void)ok;
    if (!withHeader) {
        checkStreamedLikeWhole(data, size, 1, sizeof kOld / 2);
        checkStreamedLikeWhole(data, size, kStreamedSectionWindow, sizeof kOld);
    }
}

void roundTrip(const uint8_t* data, size_t size)
{
    if (size < 3)
        return;
    const size_t split = (size_t(data[0]) << 8 | data[1]) % (size - 2);
    const BlockDiffMethod method = static_cast<BlockDiffMethod>(data[2] % 3);
    const bool withHeader = data[2] & 4;
    const uint8_t* old = data + 3;
    const uint8_t* updated = old + split;
    const size_t updatedSize = size - 3 - split;

    ByteSink patch;
    check(GenerateBlockDiff(ByteSource(old, split), ByteSource(updated, updatedSize), &patch,
                            withHeader, method));
    ByteSource patchSource = patch.asSource();
    ByteSink output;
    check(ApplyBlockDiff(ByteSource(old, split), &patchSource, &output, withHeader));
    check(patchSource.empty());
    check(output.length() == updatedSize);
    check(updatedSize == 0 || std::memcmp(output.data(), updated, updatedSize) == 0);
    // Again over two old segments, with compressed sections taken a few bytes at a time.
    ByteSource again = patch.asSource();
    ByteSink windowed;
    check(ApplyBlockDiffWindowed(ByteSource(old, split / 2),
                                 ByteSource(old + split / 2, split - split / 2), &again,
                                 &windowed, withHeader, size_t(1) + data[1] % 5));
    check(again.empty());
    check(bytesOf(windowed) == bytesOf(output));
}

// A sound compressed-sections patch of the fuzzer's sections, then one byte overwritten or the
// patch cut short, applied streamed and whole.
void sectionsPatch(const uint8_t* data, size_t size)
{
    if (size < 6)
        return;
    const size_t window = kWindows[data[0] % std::size(kWindows)];
    const uint32_t newSize = data[1];
    const size_t rest = size - 6;
    const size_t controlLength = data[2] % (rest + 1);
    const size_t diffLength = data[3] % (rest - controlLength + 1);
    const uint8_t* control = data + 6;
    ByteSink patch;
    const uint8_t method = METHOD_LZMA2_SECTIONS;
    check(patch.write(&method, 1) && patch.writeVarint32(newSize) &&
          WriteLzma2Blob(control, controlLength, &patch) &&
          WriteLzma2Blob(control + controlLength, diffLength, &patch) &&
          WriteLzma2Blob(control + controlLength + diffLength, rest - controlLength - diffLength,
                         &patch));
    Bytes bytes = bytesOf(patch);
    // data[4] below 0x80: overwrite byte data[4] (from the end when odd) with data[5];
    // from 0x80: cut that many bytes off the end; 0xFF: leave the patch sound.
    const size_t at = (data[4] & 0x7F) % bytes.size();
    if (data[4] < 0x80)
        bytes[data[4] & 1 ? bytes.size() - 1 - at : at] = data[5];
    else if (data[4] != 0xFF)
        bytes.resize(bytes.size() - std::min(bytes.size() - 1, at));
    checkStreamedLikeWhole(bytes.data(), bytes.size(), window, data[5] % (sizeof kOld + 1));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    switch (data[0] % 4) {
    case 0:
        applyPatch(data + 1, size - 1, false);
        break;
    case 1:
        applyPatch(data + 1, size - 1, true);
        break;
    case 2:
        roundTrip(data + 1, size - 1);
        break;
    default:
        sectionsPatch(data + 1, size - 1);
    }
    return 0;
}
