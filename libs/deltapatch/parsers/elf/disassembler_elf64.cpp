// The 64-bit ELF parser steps shared by every 64-bit architecture.
#include "parsers/elf/disassembler_elf64.h"

#include "parsers/elf/elfheader.h"

namespace deltapatch {

DisassemblerElf64::DisassemblerElf64(const uint8_t* start, size_t length)
    : DisassemblerElf(start, length, kElf64Format)
{
}

} // namespace deltapatch
