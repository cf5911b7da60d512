// The PE parsers' steps, shared by both flavours.
#include "parsers/pe/disassembler_pe.h"

namespace deltapatch {

DisassemblerPe::DisassemblerPe(const uint8_t* start, size_t length, bool want64)
    : Disassembler(start, length), m_Image(start, length, want64)
{
}

bool DisassemblerPe::parseHeader()
{
    const char* reason = m_Image.parseHeader();
    // Done whether or not the header passed: m_Image.length() is the full length unless the
    // section table cut it to the end of the last section's raw data.
    reduceLength(m_Image.length());
    return reason != nullptr ? markBad(reason) : markGood();
}

bool DisassemblerPe::disassemble(DisassembledProgram* program)
{
    if (!good())
        return false;
    const char* reason = nullptr;
    if (m_Image.disassemble(program, &reason))
        return true;
    // A null reason means an allocation or the section walk failed, not that the image is damaged,
    // so the parser's state is left as it was.
    if (reason != nullptr)
        markBad(reason);
    return false;
}

} // namespace deltapatch
