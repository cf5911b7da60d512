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

bool DisassemblerElf::readyToEmit(DisassembledProgram* program) const
{
    if (!good())
        return false;
    program->setImageBase(0);
    return ElfProgramWriter::sectionsAreOrdered(m_Layout, length());
}

} // namespace deltapatch
