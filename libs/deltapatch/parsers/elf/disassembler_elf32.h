// Common part of the 32-bit ELF parsers: header check, abs32 places from relative relocations,
// branches from the code scanner of the architecture, and emission.
#pragma once

#include <cstddef>
#include <cstdint>

#include "parsers/elf/disassembler_elf.h"

namespace deltapatch {

class DisassemblerElf32 : public DisassemblerElf {
public:
    DisassemblerElf32(const uint8_t* start, size_t length);

    // Emits the image with abs32 places and branches as label references.
    bool disassemble(DisassembledProgram* program) override;

    // The place of a relocation entry when its info is the relative type this parser tracks.
    virtual bool relocationToRva(uint32_t place, uint32_t info, uint32_t* rva) const = 0;

private:
    bool collectAbs32(ElfProgramWriter* writer) const;
    bool collectBranches(ElfBranchList* branches);
    bool planBranches(ElfProgramWriter* writer, ElfBranchList* branches,
                      DisassembledProgram* program);
};

} // namespace deltapatch
