// Block diffs rewritten into the compressed-sections form (method 1), which applies in windows.
#pragma once

#include <cstddef>
#include <cstdint>

#include <deltapatch/streams.h>

namespace deltapatch {

// An applier decodes method-1 sections a window at a time instead of holding the diff and extra
// sections, each up to as long as the new data, in memory.
//
// Appends the headerless method-0 diff that fills `plain` to `out` as method 1: the method byte,
// the same new size, then the control, diff and extra sections, each as an LZMA2 blob at the
// ensemble body's settings with the literal context bits that suit the section. Applying either
// gives the same result. False when `plain` is not a method-0 diff or the encoder fails.
bool WriteSectionsBlockDiff(const ByteSink& plain, ByteSink* out);

// Rewrites the headerless method-0 diff in `diff` as method 1 when it builds at least
// `minNewSize` bytes; shorter ones are left as they are. False when the rewrite fails.
bool CompressSectionsOfLongDiff(ByteSink* diff, uint32_t minNewSize);

} // namespace deltapatch
