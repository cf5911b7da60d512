// LZMA2 chunk header walk: where a stream ends and how much its chunks claim to yield.
#include "lzma/lzma2chunks.h"

namespace deltapatch {
namespace {

constexpr uint8_t kEndMarker = 0x00;
constexpr uint8_t kLastUncompressed = 0x02;
constexpr uint8_t kFirstLzma = 0x80;
constexpr uint8_t kNewProperties = 0xC0;

uint32_t bigEndian16(const uint8_t* bytes)
{
    return uint32_t(bytes[0]) << 8 | bytes[1];
}

// Skips one chunk after its control byte; false when it does not fit in the source.
bool skipChunk(uint8_t control, ByteSource* stream, uint64_t* unpacked)
{
    uint8_t fields[4];
    if (control <= kLastUncompressed) {
        if (!stream->read(fields, 2))
            return false;
        // The field holds the size less one, so bytes 0x00 0x1F mean 32 bytes, which count toward
        // the unpacked total and are skipped unread.
        const uint32_t size = bigEndian16(fields) + 1;
        *unpacked += size;
        return stream->skip(size);
    }
    // The unpacked size takes the control's low five bits as bits 16 to 20: control 0x81 with
    // fields 0x00 0xFF gives 0x100FF + 1 = 65792 bytes.
    if (!stream->read(fields, 4))
        return false;
    *unpacked += (uint32_t(control & 0x1F) << 16 | bigEndian16(fields)) + 1;
    // A control of 0xC0 or more adds its properties byte to the packed bytes to skip.
    const size_t packed = bigEndian16(fields + 2) + 1 + (control >= kNewProperties ? 1 : 0);
    return stream->skip(packed);
}

} // namespace

bool WalkLzma2Chunks(ByteSource stream, Lzma2ChunkWalk* walk)
{
    const uint8_t* start = stream.current();
    uint64_t unpacked = 0;
    for (;;) {
        uint8_t control = 0;
        if (!stream.read(&control, 1))
            return false;
        if (control == kEndMarker)
            break;
        // Controls 3 to 0x7F name no chunk layout, so the walk cannot know how far to skip.
        if (control > kLastUncompressed && control < kFirstLzma)
            return false;
        if (!skipChunk(control, &stream, &unpacked))
            return false;
    }
    // The end marker has already been read, so the length includes it.
    walk->length = static_cast<size_t>(stream.current() - start);
    walk->unpacked = unpacked;
    return true;
}

bool WalkLzma2Blob(ByteSource blob, Lzma2ChunkWalk* walk)
{
    const uint8_t* start = blob.current();
    uint8_t property = 0;
    uint32_t declared = 0;
    if (!blob.read(&property, 1) || !blob.readVarint32(&declared) || !WalkLzma2Chunks(blob, walk))
        return false;
    // The chunk walk moved only its own copy of the source, so `blob` still stands after the size
    // field, and the header bytes are added on top.
    walk->length += static_cast<size_t>(blob.current() - start);
    return true;
}

} // namespace deltapatch
