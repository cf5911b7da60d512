// The 32-bit ELF parser steps shared by x86 and ARM.
#include "parsers/elf/disassembler_elf32.h"

#include <algorithm>

#include "base/bytereader.h"
#include "parsers/elf/elfheader.h"

namespace deltapatch {

namespace {

constexpr uint64_t kRelocationEntrySize = 8;

} // namespace

DisassemblerElf32::DisassemblerElf32(const uint8_t* start, size_t length)
    : DisassemblerElf(start, length, kElf32Format)
{
}

bool DisassemblerElf32::disassemble(DisassembledProgram* program)
{
    if (!readyToEmit(program))
        return false;
    ElfProgramWriter writer(start(), length(), layout(), program);
    ElfBranchList branches;
    if (!collectAbs32(&writer) || !collectBranches(&branches) || !writer.locate(&branches))
        return false;
    if (program->needsBranchPlan() && !planBranches(&writer, &branches, program))
        return false;
    return writer.write(&branches, relocationHandler());
}

// A program encoded while it is emitted, whose branch labels are trimmed by their number of
// references, must know those numbers before its first branch: a rehearsal walk lists the
// targets of the branches the real walk will emit.
bool DisassemblerElf32::planBranches(ElfProgramWriter* writer, ElfBranchList* branches,
                                     DisassembledProgram* program)
{
    DisassembledProgram rehearsal(program->kind(), ProgramForm::BranchTargets, 0);
    writer->setProgram(&rehearsal);
    const bool walked = writer->write(branches, relocationHandler());
    writer->setProgram(program);
    return walked && program->planBranches(rehearsal);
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
        const uint8_t* entry = sectionBytes(section);
        for (uint64_t n = 0; n < count; ++n, entry += kRelocationEntrySize) {
            uint32_t rva = 0;
            if (relocationToRva(LoadU32(entry), LoadU32(entry + 4), &rva) &&
                layout().isValidRelocationPlace(rva) && !writer->addAbs32(rva))
                return false;
        }
    }
    return true;
}

bool DisassemblerElf32::collectBranches(ElfBranchList* branches)
{
    for (size_t i = 0; i < layout().sectionCount(); ++i) {
        const ElfSection& section = layout().section(i);
        if (section.type == ELF_SECTION_PROGBITS && !parseFile(section, branches))
            return false;
    }
    return true;
}

} // namespace deltapatch
