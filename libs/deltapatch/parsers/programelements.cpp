// Element discovery for the executable-aware container.
#include <deltapatch/programelements.h>

#include "base/bytereader.h"
#include "parsers/executabledetection.h"

namespace deltapatch {

namespace {

constexpr uint32_t kUniversalMagic = 0xCAFEBABE;
constexpr size_t kMinUniversalLength = 4096;
constexpr uint32_t kMaxUniversalSlices = 8;
constexpr size_t kSliceRecordsStart = 8;
constexpr size_t kSliceRecordSize = 20;
constexpr size_t kSliceOffsetField = 8;
constexpr size_t kSliceSizeField = 12;

bool OverlapsAccepted(const ProgramElements& found, size_t offset, size_t length)
{
    for (size_t i = 0; i < found.count; ++i) {
        const ProgramElement& e = found.items[i];
        if (offset < e.offset + e.length && e.offset < offset + length)
            return true;
    }
    return false;
}

// Accepts the slices a parser recognises, in order. Returns false as soon as a slice lies
// outside the file, overlaps an accepted one or holds an image larger than itself: such a
// table cannot be trusted, so the caller looks at the whole file instead.
bool AddUniversalSlices(const uint8_t* data, size_t length, DetectFunction detect,
                        ProgramElements* found)
{
    ByteReader file(data, length);
    uint32_t magic = 0;
    uint32_t slices = 0;
    if (length < kMinUniversalLength || !file.readU32BigEndian(&magic, "magic") ||
        magic != kUniversalMagic || !file.readU32BigEndian(&slices, "nfat_arch") ||
        slices > kMaxUniversalSlices)
        return true;
    for (uint32_t i = 0; i < slices; ++i) {
        const size_t record = kSliceRecordsStart + i * kSliceRecordSize;
        uint32_t offset = 0;
        uint32_t size = 0;
        ByteReader slice;
        // The length checked above keeps every slice record inside the data.
        if (!file.readU32BigEndianAt(record + kSliceOffsetField, &offset, "offset") ||
            !file.readU32BigEndianAt(record + kSliceSizeField, &size, "size") ||
            !file.subReader(offset, size, &slice, "slice") ||
            OverlapsAccepted(*found, offset, size))
            return false;
        ExecutableKind kind = UNKNOWN;
        size_t image = 0;
        if (detect(slice.data(), slice.length(), &kind, &image) != STATUS_OK)
            continue;
        if (image > size)
            return false;
        found->items[found->count++] = ProgramElement{offset, size, kind};
    }
    return true;
}

} // namespace

PatchStatus FindProgramElements(const uint8_t* data, size_t length, DetectFunction detect,
                                ProgramElements* found)
{
    found->count = 0;
    const bool complete = AddUniversalSlices(data, length, detect, found);
    if (complete && found->count > 0)
        return STATUS_OK;
    ExecutableKind kind = UNKNOWN;
    size_t image = 0;
    const PatchStatus status = detect(data, length, &kind, &image);
    if (status != STATUS_OK)
        return status;
    // An image said to reach past the file would make the encoder read beyond it.
    if (image > length)
        return STATUS_INPUT_NOT_RECOGNIZED;
    found->items[found->count++] = ProgramElement{0, image, kind};
    return STATUS_OK;
}

PatchStatus FindProgramElements(const uint8_t* data, size_t length, ProgramElements* found)
{
    return FindProgramElements(data, length, DetectExecutable, found);
}

} // namespace deltapatch
