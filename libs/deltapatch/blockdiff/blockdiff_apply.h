// Internal parts of the block diff applier, exposed for tests.
#pragma once

#include <cstddef>

#include <deltapatch/streams.h>

namespace deltapatch {

// Compressed sections (method 1) are decoded this many bytes at a time, each.
constexpr size_t kStreamedSectionWindow = size_t(256) << 10;

// ApplyBlockDiff over two old segments (see ApplyBlockDiffOverSegments) with the diff and extra
// sections of method 1 decoded `window` bytes at a time. Results, messages, output and the
// patch's position are those of decoding the three blobs whole and replaying them.
bool ApplyBlockDiffWindowed(ByteSource first, ByteSource second, ByteSource* patch,
                            ByteSink* output, bool withHeader, size_t window);

} // namespace deltapatch
