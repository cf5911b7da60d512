// Common part of the 64-bit ELF parsers: 64-bit images yield no abs32 places.
#pragma once

#include <cstddef>
#include <cstdint>

#include "parsers/elf/disassembler_elf.h"

namespace deltapatch {

class DisassemblerElf64 : public DisassemblerElf {
public:
    // No relocation type is tracked in 64-bit images: always false.
    virtual bool relocationToRva(uint64_t place, uint64_t info, uint32_t* rva) const = 0;

protected:
    DisassemblerElf64(const uint8_t* start, size_t length);
};

} // namespace deltapatch
