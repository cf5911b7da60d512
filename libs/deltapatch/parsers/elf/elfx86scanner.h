// Finds the 32-bit relative displacements of x86 and x86-64 code in an ELF section.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/bytereader.h"
#include "parsers/elf/elfbranch.h"
#include "parsers/elf/elflayout.h"
#include <deltapatch/streams.h>

namespace deltapatch {

// Scans `bytes`, placed at `rva`, for call/jmp rel32 and conditional near jumps (and, with
// `x64`, the rip-relative forms) whose target lies in a loadable segment. Appends the positions
// of their displacement fields, ascending; false when memory runs out.
bool ScanX86Displacements(ByteReader bytes, uint32_t rva, bool x64, const ElfLayout& layout,
                          GrowableArray<uint64_t>* fields);

// Adds the branches that ScanX86Displacements() finds in a program-bits section, whose file
// bytes are `bytes`, to `branches`; false when memory runs out.
bool AddX86Branches(ByteReader bytes, const ElfSection& section, bool x64,
                    const ElfLayout& layout, ElfBranchList* branches);

} // namespace deltapatch
