// Displacement scanner for x86 and x86-64 code in ELF images.
#include "parsers/elf/elfx86scanner.h"

#include "parsers/x86candidates.h"

namespace deltapatch {

bool ScanX86Displacements(ByteReader bytes, uint32_t rva, bool x64, const ElfLayout& layout,
                          GrowableArray<uint64_t>* fields)
{
    const size_t size = bytes.length();
    X86CandidateFinder candidates(bytes.data(), size, x64);
    size_t p = 0;
    while ((p = candidates.next(p, size)) < size) {
        const size_t field = p + X86FieldOffset(bytes.data() + p, size - p, x64);
        const uint32_t fieldRva = rva + uint32_t(field);
        uint32_t displacement = 0;
        if (!bytes.readU32At(field, &displacement, "displacement"))
            return false;
        // A displacement that points outside the image is probably not an instruction:
        // scanning goes on at the next byte.
        if (!layout.isValidTarget(fieldRva + 4 + displacement)) {
            ++p;
            continue;
        }
        if (!fields->push_back(field))
            return false;
        p = field + 4;
    }
    return true;
}

bool AddX86Branches(ByteReader bytes, const ElfSection& section, bool x64,
                    const ElfLayout& layout, ElfBranchList* branches)
{
    GrowableArray<uint64_t> fields;
    if (!ScanX86Displacements(bytes, uint32_t(section.address), x64, layout, &fields))
        return false;
    for (size_t i = 0; i < fields.size(); ++i) {
        uint32_t displacement = 0;
        if (!bytes.readU32At(size_t(fields[i]), &displacement, "displacement"))
            return false;
        // The target is the field's value relative to the end of the field.
        const uint32_t relative = displacement + 4;
        const uint32_t rva = uint32_t(section.address + fields[i]);
        if (!branches->add(ElfBranch(ELF_BRANCH_X86_REL32, rva, relative),
                           section.offset + fields[i]))
            return false;
    }
    return true;
}

} // namespace deltapatch
