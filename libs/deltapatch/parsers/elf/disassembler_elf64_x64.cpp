// x86-64 ELF parser: rel32 and rip-relative displacements; relocations stay bytes.
#include "parsers/elf/disassembler_elf64_x64.h"

#include "parsers/elf/elfx86scanner.h"

namespace deltapatch {

DisassemblerElf64X64::DisassemblerElf64X64(const uint8_t* start, size_t length)
    : DisassemblerElf64(start, length)
{
}

// No 64-bit relocation type is tracked, so no entry ever yields an RVA; with the base collectAbs32
// left in place, relocations give no abs32 places.
bool DisassemblerElf64X64::relocationToRva(uint64_t, uint64_t, uint32_t*) const
{
    return false;
}

// No relocation-table marker is built for x86-64: the section's whole file range is copied as
// bytes.
bool DisassemblerElf64X64::parseRelocationSection(const ElfSection& section,
                                                  ElfProgramWriter* writer)
{
    return writer->emitBytes(section.offset, section.offset + section.size);
}

bool DisassemblerElf64X64::parseFile(const ElfSection& section, ElfBranchList* branches)
{
    ByteReader bytes;
    // Fails when the section's bytes lie outside the image; otherwise the shared x86 scanner adds
    // the branches, with the flag set where the 32-bit x86 parser clears it.
    return sectionBytes(section, &bytes) &&
           AddX86Branches(bytes, section, true, layout(), branches);
}

} // namespace deltapatch
