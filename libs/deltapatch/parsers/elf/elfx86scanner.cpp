// Displacement scanner for x86 and x86-64 code in ELF images.
#include "parsers/elf/elfx86scanner.h"

#include "base/bytereader.h"
#include "parsers/x86candidates.h"

namespace deltapatch {

bool ScanX86Displacements(const uint8_t* bytes, uint64_t size, uint32_t rva, bool x64,
                          const ElfLayout& layout, GrowableArray<uint64_t>* fields)
{
    X86CandidateFinder candidates(bytes, size_t(size), x64);
    uint64_t p = 0;
    while ((p = candidates.next(p, size)) < size) {
        const uint64_t field = p + X86FieldOffset(bytes + p, size - p, x64);
        const uint32_t fieldRva = rva + uint32_t(field);
        // A displacement that points outside the image is probably not an instruction:
        // scanning goes on at the next byte.
        if (!layout.isValidTarget(fieldRva + 4 + LoadU32(bytes + field))) {
            ++p;
            continue;
        }
        if (!fields->push_back(field))
            return false;
        p = field + 4;
    }
    return true;
}

} // namespace deltapatch
