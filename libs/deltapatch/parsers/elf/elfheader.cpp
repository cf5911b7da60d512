// ELF header check and table reading for both widths.
#include "parsers/elf/elfheader.h"

#include "base/bytereader.h"

#include <algorithm>

namespace deltapatch {

// Values follow ElfFormat's field order, so the 32-bit form accepts images of at least 52 bytes,
// with 4-byte words, 40-byte section headers and 32-byte program headers.
const ElfFormat kElf32Format = {false, 52, 28, 32, 44, 46, 48, 50, 40, 32,
                                 12,    16, 20, 36, 4,  8,  16, 20};
// The 64-bit form needs a 64-byte header and reads 8-byte words, 64-byte section headers and
// 56-byte program headers.
const ElfFormat kElf64Format = {true, 64, 32, 40, 56, 58, 60, 62, 64, 56,
                                16,   24, 32, 56, 8,  16, 32, 40};

namespace {

constexpr uint32_t kMagic = 0x464C457F; // 7F 'E' 'L' 'F'
// The only two e_type values ParseElfHeader accepts; any other type is rejected.
constexpr uint16_t kTypeExecutable = 2;
constexpr uint16_t kTypeShared = 3;

// The table is exactly `count` entries long, so every read of an entry succeeds.
bool ReadSection(ByteReader* table, size_t at, const ElfFormat& format, ElfSection* section)
{
    const bool wide = format.wide;
    // The reads stop at the first failure, leaving the remaining fields of `section` as the caller
    // zeroed them.
    return table->readU32At(at + 4, &section->type, "sh_type") &&
           table->readWordAt(at + format.sectionAddressAt, wide, &section->address, "sh_addr") &&
           table->readWordAt(at + format.sectionOffsetAt, wide, &section->offset, "sh_offset") &&
           table->readWordAt(at + format.sectionSizeAt, wide, &section->size, "sh_size") &&
           table->readWordAt(at + format.sectionEntrySizeAt, wide, &section->entrySize,
                             "sh_entsize");
}

bool ReadSegment(ByteReader* table, size_t at, const ElfFormat& format, ElfSegment* segment)
{
    const bool wide = format.wide;
    // The segment type is read at offset 0 of the entry, unlike the section type at 4.
    return table->readU32At(at, &segment->type, "p_type") &&
           table->readWordAt(at + format.segmentOffsetAt, wide, &segment->offset, "p_offset") &&
           table->readWordAt(at + format.segmentAddressAt, wide, &segment->address, "p_vaddr") &&
           table->readWordAt(at + format.segmentFileSizeAt, wide, &segment->fileSize,
                             "p_filesz") &&
           table->readWordAt(at + format.segmentMemorySizeAt, wide, &segment->memorySize,
                             "p_memsz");
}

// The header fields of both tables lie inside the image, which is at least a header long.
const char* ReadTables(ByteReader file, const ElfFormat& format, ElfLayout* layout,
                       uint64_t* end)
{
    uint64_t sectionOffset = 0;
    uint16_t sectionCount = 0;
    uint64_t programOffset = 0;
    uint16_t programCount = 0;
    uint16_t stringTable = 0;
    // The caller has already checked that the image is at least headerSize long, so a failure here
    // means a field of this format lies past it.
    if (!file.readWordAt(format.sectionHeaderOffsetAt, format.wide, &sectionOffset, "e_shoff") ||
        !file.readU16At(format.sectionHeaderCountAt, &sectionCount, "e_shnum") ||
        !file.readWordAt(format.programHeaderOffsetAt, format.wide, &programOffset, "e_phoff") ||
        !file.readU16At(format.programHeaderCountAt, &programCount, "e_phnum") ||
        !file.readU16At(format.stringTableIndexAt, &stringTable, "e_shstrndx"))
        return "Too small";
    ByteReader sections;
    ByteReader programs;
    // An offset at or past the image end is rejected even when the table has no entries.
    if (sectionOffset >= file.length())
        return "Out of bounds section header table offset";
    // The table spans sectionCount entries of sectionHeaderSize bytes from the offset; the cast
    // cannot truncate, because the offset is below a size_t length.
    if (!file.subArray(size_t(sectionOffset), sectionCount, format.sectionHeaderSize, &sections,
                       "section header table"))
        return "Out of bounds section header table";
    if (programOffset >= file.length())
        return "Out of bounds program header table offset";
    if (!file.subArray(size_t(programOffset), programCount, format.programHeaderSize, &programs,
                       "program header table"))
        return "Out of bounds program header table";
    // With no sections every index fails here, so an image without a section table is rejected.
    if (stringTable >= sectionCount)
        return "Out of bounds string table index";
    for (size_t i = 0; i < sectionCount; ++i) {
        ElfSection section{};
        // Entry i starts at i times the entry size; for example, 64-bit entry 3 starts at byte 192
        // of the table.
        if (!ReadSection(&sections, i * format.sectionHeaderSize, format, &section))
            return "Out of bounds section header table";
        if (!layout->addSection(section))
            return "out of memory";
    }
    for (size_t i = 0; i < programCount; ++i) {
        ElfSegment segment{};
        if (!ReadSegment(&programs, i * format.programHeaderSize, format, &segment))
            return "Out of bounds program header table";
        if (!layout->addSegment(segment))
            return "out of memory";
    }
    // finish builds its lookups from the sections and segments added above, so it must come after
    // both loops.
    if (!layout->finish())
        return "out of memory";
    *end = std::max({layout->describedEnd(), sectionOffset + sections.length(),
                     programOffset + programs.length()});
    // end already holds the largest of the described end and both table ends; for example,
    // sections ending at 0x1000 and ten 64-byte entries at 0x2000 give 0x2280.
    return nullptr;
}

} // namespace

const char* ParseElfHeader(const uint8_t* image, size_t length, const ElfFormat& format,
                           uint16_t machine, ElfLayout* layout, uint64_t* end)
{
    // Cleared first, so no entries from an earlier parse survive, even when this one fails
    // partway.
    layout->clear();
    ByteReader file(image, length);
    uint32_t magic = 0;
    uint16_t type = 0;
    uint16_t fileMachine = 0;
    uint32_t version = 0;
    uint16_t sectionHeaderSize = 0;
    // e_type, e_machine and e_version lie at the same offsets in both widths, so only e_shentsize
    // is placed by the format.
    if (length < format.headerSize || !file.readU32(&magic, "e_ident") ||
        !file.readU16At(16, &type, "e_type") || !file.readU16At(18, &fileMachine, "e_machine") ||
        !file.readU32At(20, &version, "e_version") ||
        !file.readU16At(format.sectionHeaderSizeAt, &sectionHeaderSize, "e_shentsize"))
        return "Too small";
    if (magic != kMagic)
        return "No Magic Number";
    if (type != kTypeExecutable && type != kTypeShared)
        return "Not an executable file or shared library";
    if (fileMachine != machine)
        return "Not a supported architecture";
    if (version != 1)
        return "Unknown file version";
    // Entries are stepped by format.sectionHeaderSize, so a different size in the file would
    // misplace every field ReadSection reads.
    if (sectionHeaderSize != format.sectionHeaderSize)
        return "Unexpected section header size";
    return ReadTables(file, format, layout, end);
}

} // namespace deltapatch
