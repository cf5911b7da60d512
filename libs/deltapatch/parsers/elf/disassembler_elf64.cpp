// The 64-bit ELF parser steps shared by every 64-bit architecture.
#include "parsers/elf/disassembler_elf64.h"

#include "parsers/elf/elfheader.h"

namespace deltapatch {

DisassemblerElf64::DisassemblerElf64(const uint8_t* start, size_t length)
    : DisassemblerElf(start, length, kElf64Format)
{
}

bool DisassemblerElf64::disassemble(DisassembledProgram* program)
{
    if (!readyToEmit(program))
        return false;
    ElfProgramWriter writer(start(), length(), layout(), program);
    ElfBranchList branches;
    for (size_t i = 0; i < layout().sectionCount(); ++i) {
        const ElfSection& section = layout().section(i);
        if (section.type == ELF_SECTION_PROGBITS && !parseFile(section, &branches))
            return false;
    }
    return writer.locate(&branches) && writer.write(&branches, relocationHandler());
}

} // namespace deltapatch
