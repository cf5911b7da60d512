// The ELF parser steps shared by both widths.
#include "parsers/elf/disassembler_elf.h"

namespace deltapatch {

bool DisassemblerElf::parseHeader()
{
    uint64_t end = 0;
    const char* reason =
        ParseElfHeader(start(), length(), m_Format, elfMachine(), &m_Layout, &end);
    if (reason != nullptr)
        return markBad(reason);
    if (end < length())
        reduceLength(size_t(end));
    return markGood();
}

bool DisassemblerElf::disassemble(DisassembledProgram* program)
{
    if (!readyToEmit(program))
        return false;
    ElfProgramWriter writer(start(), length(), layout(), program);
    ElfBranchList branches;
    if (!collectAbs32(&writer) || !collectBranches(&branches) || !writer.locate(&branches))
        return false;
    if (program->needsBranchPlan() && !planBranches(&writer, &branches, program))
        return false;
    return writer.write(&branches, this);
}

// A program encoded while it is emitted, whose branch labels are trimmed by their number of
// references, must know those numbers before its first branch: a rehearsal walk lists the
// targets of the branches the real walk will emit.
bool DisassemblerElf::planBranches(ElfProgramWriter* writer, ElfBranchList* branches,
                                   DisassembledProgram* program)
{
    DisassembledProgram rehearsal(program->kind(), ProgramForm::BranchTargets, 0);
    writer->setProgram(&rehearsal);
    const bool walked = writer->write(branches, this);
    writer->setProgram(program);
    return walked && program->planBranches(rehearsal);
}

bool DisassemblerElf::collectAbs32(ElfProgramWriter*) const
{
    return true;
}

bool DisassemblerElf::collectBranches(ElfBranchList* branches)
{
    for (size_t i = 0; i < m_Layout.sectionCount(); ++i) {
        const ElfSection& section = m_Layout.section(i);
        if (section.type == ELF_SECTION_PROGBITS && !parseFile(section, branches))
            return false;
    }
    return true;
}

bool DisassemblerElf::readyToEmit(DisassembledProgram* program) const
{
    if (!good())
        return false;
    program->setImageBase(0);
    return ElfProgramWriter::sectionsAreOrdered(m_Layout, ByteReader(start(), length()));
}

} // namespace deltapatch
