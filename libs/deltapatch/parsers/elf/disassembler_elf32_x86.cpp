// 32-bit x86 ELF parser: R_386_RELATIVE places, rel32 branches, the relocation-table marker.
#include "parsers/elf/disassembler_elf32_x86.h"

#include "base/bytereader.h"
#include "parsers/elf/elfx86scanner.h"

namespace deltapatch {

namespace {

constexpr uint32_t kRelative = 8;
constexpr uint64_t kEntrySize = 8;

// True when the entries, 8 bytes apart, start with one relative entry per abs32 place, in order.
bool StartsWithAbs32Entries(ByteReader entries, const GrowableArray<uint32_t>& rvas)
{
    for (size_t i = 0; i < rvas.size(); ++i) {
        uint32_t place = 0;
        uint32_t info = 0;
        if (!entries.readU32(&place, "r_offset") || !entries.readU32(&info, "r_info") ||
            place != rvas[i] || info != kRelative)
            return false;
    }
    return true;
}

} // namespace

DisassemblerElf32X86::DisassemblerElf32X86(const uint8_t* start, size_t length)
    : DisassemblerElf32(start, length)
{
}

bool DisassemblerElf32X86::relocationToRva(uint32_t place, uint32_t info, uint32_t* rva) const
{
    if (info != kRelative)
        return false;
    *rva = place;
    return true;
}

bool DisassemblerElf32X86::parseRelocationSection(const ElfSection& section,
                                                  ElfProgramWriter* writer)
{
    const uint64_t end = section.offset + section.size;
    // Assembly rebuilds one table only; any further matching section stays bytes. The places
    // are listed only for a section that can hold them all.
    const size_t n = writer->abs32Count();
    GrowableArray<uint32_t> rvas;
    if (writer->relocationTableEmitted() || n == 0 || section.entrySize == 0 ||
        section.size / section.entrySize < n || section.size / kEntrySize < n)
        return writer->emitBytes(section.offset, end);
    ByteReader entries;
    if (!writer->abs32Rvas(&rvas) || !sectionBytes(section, &entries))
        return false;
    if (!StartsWithAbs32Entries(entries, rvas))
        return writer->emitBytes(section.offset, end);
    if (!writer->program()->emitElfRelocationTable())
        return false;
    writer->setRelocationTableEmitted();
    return writer->emitBytes(section.offset + rvas.size() * kEntrySize, end);
}

bool DisassemblerElf32X86::parseFile(const ElfSection& section, ElfBranchList* branches)
{
    ByteReader bytes;
    return sectionBytes(section, &bytes) &&
           AddX86Branches(bytes, section, false, layout(), branches);
}

} // namespace deltapatch
