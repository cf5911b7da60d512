// The 32-bit ELF parser steps shared by x86 and ARM.
#include "parsers/elf/disassembler_elf32.h"

#include <algorithm>

#include "parsers/elf/elfheader.h"

namespace deltapatch {

namespace {

constexpr uint64_t kRelocationEntrySize = 8;

} // namespace

DisassemblerElf32::DisassemblerElf32(const uint8_t* start, size_t length)
    : DisassemblerElf(start, length, kElf32Format)
{
}

bool DisassemblerElf32::collectAbs32(ElfProgramWriter* writer) const
{
    for (size_t i = 0; i < layout().sectionCount(); ++i) {
        const ElfSection& section = layout().section(i);
        if (section.type != ELF_SECTION_REL || section.entrySize == 0)
            continue;
        // Entries are read 8 bytes apart; a smaller declared entry size must not make the
        // reads run past the section.
        uint64_t count = section.size / section.entrySize;
        count = std::min(count, section.size / kRelocationEntrySize);
        ByteReader entries;
        if (!sectionBytes(section, &entries))
            return false;
        for (uint64_t n = 0; n < count; ++n) {
            uint32_t place = 0;
            uint32_t info = 0;
            uint32_t rva = 0;
            if (!entries.readU32(&place, "r_offset") || !entries.readU32(&info, "r_info"))
                return false;
            if (relocationToRva(place, info, &rva) && layout().isValidRelocationPlace(rva) &&
                !writer->addAbs32(rva))
                return false;
        }
    }
    return true;
}

} // namespace deltapatch
