// Common part of the 32-bit ELF parsers: the abs32 places from the relative relocations their
// architecture names.
#pragma once

#include <cstddef>
#include <cstdint>

#include "parsers/elf/disassembler_elf.h"

namespace deltapatch {

class DisassemblerElf32 : public DisassemblerElf {
public:
    // The place of a relocation entry when its info is the relative type this parser tracks.
    virtual bool relocationToRva(uint32_t place, uint32_t info, uint32_t* rva) const = 0;

protected:
    DisassemblerElf32(const uint8_t* start, size_t length);

    bool collectAbs32(ElfProgramWriter* writer) const override;
};

} // namespace deltapatch
