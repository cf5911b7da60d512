// Locating an LZMA2 stream by its chunk headers alone, without decoding it.
#pragma once

#include <cstddef>
#include <cstdint>

#include <deltapatch/streams.h>

namespace deltapatch {

// What the chunk headers of one raw LZMA2 stream declare.
struct Lzma2ChunkWalk {
    size_t length = 0;     // bytes up to and including the end marker
    uint64_t unpacked = 0; // bytes the chunks say they decode to
};

// Walks the chunks at the start of `stream` (an uncompressed chunk: control 1 or 2, its size
// less one in two big-endian bytes, then the bytes; an LZMA chunk: control 0x80 to 0xFF, the
// unpacked size less one in the control's low five bits and two bytes, the packed size less one
// in two bytes, a properties byte when the control is 0xC0 or more, then the packed bytes) up to
// the end marker 0. False when the input ends inside the stream or a control byte is 3 to 0x7F.
// A decoder fails on every stream this refuses; on a stream it decodes in full, it takes exactly
// `length` bytes and yields exactly `unpacked` bytes.
bool WalkLzma2Chunks(ByteSource stream, Lzma2ChunkWalk* walk);

// The same for an LZMA2 blob at the source's position: `length` includes the property byte and
// the size field. False also when they are missing.
bool WalkLzma2Blob(ByteSource blob, Lzma2ChunkWalk* walk);

} // namespace deltapatch
