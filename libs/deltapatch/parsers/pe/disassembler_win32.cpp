// PE images: header and section checks, address mappings, base relocations, .text scanning and
// emission, shared by the PE32 and PE32+ parsers.
#include "parsers/pe/disassembler_win32.h"

#include <algorithm>
#include <cstring>

#include "base/bytereader.h"
#include "base/enginelog.h"
#include "parsers/x86candidates.h"

namespace deltapatch {

namespace {

constexpr size_t kMinLength = 64;
constexpr size_t kPeOffsetField = 60;
constexpr size_t kCoffHeaderEnd = 24; // signature and COFF header
constexpr uint16_t kMz = 0x5A4D;
constexpr uint32_t kPeSignature = 0x00004550; // "PE\0\0"
constexpr uint16_t kMagicPe32 = 0x10B;
constexpr uint16_t kMagicPe32Plus = 0x20B;
constexpr uint32_t kDirectoryBase32 = 96;
constexpr uint32_t kDirectoryBase64 = 112;
constexpr int kDirectoriesRead[] = {0, 1, 2, 3, 5, 11, 12, 13, 14};
constexpr size_t kSectionRecord = 40;
constexpr uint16_t kRelocationHighLow = 3;
constexpr uint16_t kRelocationDir64 = 10;
constexpr uint64_t kRvaSpace = uint64_t(1) << 32;

bool IsText(const DisassemblerWin32::Section& section)
{
    return std::memcmp(section.name, ".text\0\0\0", 8) == 0;
}

// Walks a sorted RVA list alongside an ascending RVA; starts over should the RVA wrap.
class PlaceCursor {
public:
    explicit PlaceCursor(const GrowableArray<uint32_t>& places)
        : m_First(places.data()), m_Count(places.size())
    {
    }
    bool at(uint32_t rva)
    {
        if (rva < m_Last)
            m_Next = std::lower_bound(m_First, m_First + m_Count, rva) - m_First;
        m_Last = rva;
        while (m_Next < m_Count && m_First[m_Next] < rva)
            ++m_Next;
        return m_Next < m_Count && m_First[m_Next] == rva;
    }
    // The lowest place above the RVA last asked about, or kRvaSpace.
    uint64_t nextAbove() const
    {
        size_t above = m_Next;
        while (above < m_Count && m_First[above] <= m_Last)
            ++above;
        return above < m_Count ? m_First[above] : kRvaSpace;
    }

private:
    const uint32_t* m_First;
    size_t m_Count;
    size_t m_Next = 0;
    uint32_t m_Last = 0;
};

// Bytes from `rva` (where both cursors stand) that can go out as one run: up to the next
// place, the relocation table, the end of the `left` bytes or the RVA wrapping around.
size_t RunLength(uint32_t rva, size_t left, uint32_t table, const PlaceCursor& abs32,
                 const PlaceCursor& rel32)
{
    uint64_t end = std::min(abs32.nextAbove(), rel32.nextAbove());
    if (table > rva)
        end = std::min<uint64_t>(end, table);
    return size_t(std::min<uint64_t>(left, end - rva));
}

// Relocation tables usually list their places in order, and one .text section scans in order:
// sorting is then only a check.
void SortPlaces(GrowableArray<uint32_t>* places)
{
    uint32_t* first = places->data();
    uint32_t* last = first + places->size();
    if (!std::is_sorted(first, last))
        std::sort(first, last);
}

// std::lower_bound over sorted places for the keys of one section's scan, which ascend (they
// fall back only where the RVA wraps around): a few steps on from the last answer usually
// reach the next one, and a search over the rest bounds the cost when they do not.
class AscendingLowerBound {
public:
    explicit AscendingLowerBound(const GrowableArray<uint32_t>& places)
        : m_First(places.data()), m_Last(places.data() + places.size()), m_Next(m_First)
    {
    }
    const uint32_t* find(uint32_t key)
    {
        constexpr int kSteps = 8;
        if (key < m_Key)
            m_Next = m_First;
        m_Key = key;
        for (int i = 0; i < kSteps && m_Next != m_Last && *m_Next < key; ++i)
            ++m_Next;
        if (m_Next != m_Last && *m_Next < key)
            m_Next = std::lower_bound(m_Next, m_Last, key);
        return m_Next;
    }

private:
    const uint32_t* m_First;
    const uint32_t* m_Last;
    const uint32_t* m_Next;
    uint32_t m_Key = 0;
};

// The RVA of file offsets that never decrease, with the meaning of fileOffsetToRva(), in
// O(log n) per step: a heap of the sections already started, lowest table index on top;
// sections that end before the offset leave the heap once they come to the top.
class RawOffsetMapper {
public:
    RawOffsetMapper(const GrowableArray<DisassemblerWin32::Section>& sections,
                    const GrowableArray<uint32_t>& rawOrder)
        : m_Sections(sections), m_RawOrder(rawOrder)
    {
    }
    bool rvaAt(size_t offset, uint32_t* rva)
    {
        const auto later = [](uint32_t a, uint32_t b) { return a > b; };
        while (m_Next < m_RawOrder.size() && m_Sections[m_RawOrder[m_Next]].rawPointer <= offset) {
            if (!m_Heap.push_back(m_RawOrder[m_Next++]))
                return false;
            std::push_heap(m_Heap.data(), m_Heap.data() + m_Heap.size(), later);
        }
        while (!m_Heap.empty() && !contains(m_Sections[m_Heap[0]], offset)) {
            std::pop_heap(m_Heap.data(), m_Heap.data() + m_Heap.size(), later);
            m_Heap.resize(m_Heap.size() - 1, 0);
        }
        const DisassemblerWin32::Section* first = m_Heap.empty() ? nullptr : &m_Sections[m_Heap[0]];
        *rva = first ? uint32_t(first->virtualAddress + (offset - first->rawPointer)) : 0;
        return true;
    }

private:
    static bool contains(const DisassemblerWin32::Section& section, size_t offset)
    {
        return offset >= section.rawPointer && offset - section.rawPointer < section.rawSize;
    }

    const GrowableArray<DisassemblerWin32::Section>& m_Sections;
    const GrowableArray<uint32_t>& m_RawOrder;
    size_t m_Next = 0;
    GrowableArray<uint32_t> m_Heap;
};

} // namespace

DisassemblerWin32::DisassemblerWin32(const uint8_t* start, size_t length, bool want64)
    : m_Start(start), m_FullLength(length), m_Length(length), m_Want64(want64)
{
}

void DisassemblerWin32::reset()
{
    m_Length = m_FullLength;
    m_HasText = false;
    for (DataDirectory& directory : m_Directories)
        directory = DataDirectory();
    m_Sections.clear();
    m_RawOrder.clear();
    m_Abs32Places.clear();
    m_Rel32Places.clear();
}

ByteReader DisassemblerWin32::reader() const
{
    return ByteReader(m_Start, m_Length);
}

const char* DisassemblerWin32::parseHeader()
{
    reset();
    ByteReader file = reader();
    uint16_t mz = 0;
    uint32_t pe = 0;
    if (m_Length < kMinLength || !file.readU16At(0, &mz, "e_magic") ||
        !file.readU32At(kPeOffsetField, &pe, "e_lfanew"))
        return "Too small";
    if (mz != kMz)
        return "Not MZ";
    // The PE header needs its signature, the COFF header and at least one byte more.
    ByteReader coff;
    if (pe == 0 || !file.subReader(pe, kCoffHeaderEnd + 1, &coff, "PE header"))
        return "Bad offset to PE header";
    if (pe % 8 != 0)
        return "Misaligned PE header";
    uint32_t signature = 0;
    if (!coff.readU32(&signature, "signature") || signature != kPeSignature ||
        !coff.readU16At(4, &m_Machine, "Machine") ||
        !coff.readU16At(6, &m_SectionCount, "NumberOfSections") ||
        !coff.readU16At(20, &m_OptionalHeaderSize, "SizeOfOptionalHeader"))
        return "no PE signature";
    // The optional header must end before the image does.
    const size_t optional = size_t(pe) + kCoffHeaderEnd;
    ByteReader header;
    if (!file.subReader(optional, size_t(m_OptionalHeaderSize) + 1, &header, "optional header"))
        return "optional header past end of file";
    if (m_OptionalHeaderSize < 2)
        return "optional header no magic";
    if (const char* reason = parseOptionalHeader(ByteReader(header.data(), m_OptionalHeaderSize)))
        return reason;
    if (const char* reason = parseSections(optional + m_OptionalHeaderSize))
        return reason;
    if (m_Is64 && !m_Want64)
        return "64 bit executables are not supported by this disassembler";
    if (!m_Is64 && m_Want64)
        return "32 bit executables are not supported by this disassembler";
    if (!m_HasText)
        return "Resource-only executables are not yet supported";
    return nullptr;
}

// The optional header, [0, SizeOfOptionalHeader) of `header`, lies inside the image.
const char* DisassemblerWin32::parseOptionalHeader(ByteReader header)
{
    uint16_t magic = 0;
    header.readU16At(0, &magic, "Magic");
    if (magic != kMagicPe32 && magic != kMagicPe32Plus)
        return "unrecognized magic";
    m_Is64 = magic == kMagicPe32Plus;
    m_DirectoryBase = m_Is64 ? kDirectoryBase64 : kDirectoryBase32;
    if (m_OptionalHeaderSize < m_DirectoryBase)
        return "optional header too short";
    // Every field lies below the directory base, which the header reaches.
    uint32_t imageBase32 = 0;
    header.readU32At(4, &m_SizeOfCode, "SizeOfCode");
    header.readU32At(8, &m_SizeOfInitializedData, "SizeOfInitializedData");
    header.readU32At(12, &m_SizeOfUninitializedData, "SizeOfUninitializedData");
    header.readU32At(20, &m_BaseOfCode, "BaseOfCode");
    m_BaseOfData = 0;
    if (m_Is64) {
        header.readU64At(24, &m_ImageBase, "ImageBase");
    } else {
        header.readU32At(24, &m_BaseOfData, "BaseOfData");
        header.readU32At(28, &imageBase32, "ImageBase");
        m_ImageBase = imageBase32;
    }
    header.readU32At(56, &m_SizeOfImage, "SizeOfImage");
    header.readU32At(m_DirectoryBase - 4, &m_NumberOfDirectories, "NumberOfRvaAndSizes");
    if (header.failed())
        return "optional header too short";
    bool allRead = true;
    for (int index : kDirectoriesRead)
        allRead = readDirectory(header, index, &m_Directories[index]) && allRead;
    return allRead ? nullptr : "malformed data directory";
}

// An entry past the declared directory count is empty. The whole 8-byte entry, not only its
// start, must lie inside the optional header (and so inside the image).
bool DisassemblerWin32::readDirectory(ByteReader header, int index,
                                      DataDirectory* directory) const
{
    *directory = DataDirectory();
    if (uint32_t(index) >= m_NumberOfDirectories)
        return true;
    const size_t entry = size_t(m_DirectoryBase) + 8 * size_t(index);
    DataDirectory read;
    // Else: number of data directories inconsistent.
    if (!header.readU32At(entry, &read.rva, "VirtualAddress") ||
        !header.readU32At(entry + 4, &read.size, "Size"))
        return false;
    *directory = read;
    return directory->size <= m_SizeOfImage; // else: data directory size too big
}

// Section records and the raw data of every section must lie inside the image: the parser
// reads both.
const char* DisassemblerWin32::parseSections(size_t tableOffset)
{
    ByteReader file = reader();
    ByteReader table;
    if (!file.subArray(tableOffset, m_SectionCount, kSectionRecord, &table, "section table"))
        return "section table outside image";
    if (!m_Sections.reserve(m_SectionCount) || !m_RawOrder.reserve(m_SectionCount))
        return "out of memory";
    uint64_t highestEnd = 0;
    for (size_t i = 0; i < m_SectionCount; ++i) {
        Section section;
        const uint8_t* name = nullptr;
        if (!table.readBytes(sizeof(section.name), &name, "Name") ||
            !table.readU32(&section.virtualSize, "VirtualSize") ||
            !table.readU32(&section.virtualAddress, "VirtualAddress") ||
            !table.readU32(&section.rawSize, "SizeOfRawData") ||
            !table.readU32(&section.rawPointer, "PointerToRawData") ||
            !table.skip(kSectionRecord - 24, "section record"))
            return "section table outside image";
        std::memcpy(section.name, name, sizeof(section.name));
        const uint64_t rawEnd = uint64_t(section.rawPointer) + section.rawSize;
        if (section.rawSize != 0 && !file.fits(section.rawPointer, section.rawSize))
            return "section outside image";
        m_HasText = m_HasText || IsText(section);
        highestEnd = std::max(highestEnd, rawEnd);
        m_Sections.push_back(section);
        if (section.rawSize != 0)
            m_RawOrder.push_back(uint32_t(i));
    }
    if (highestEnd < m_Length)
        m_Length = size_t(highestEnd);
    const Section* sections = m_Sections.data();
    std::stable_sort(m_RawOrder.data(), m_RawOrder.data() + m_RawOrder.size(),
                     [sections](uint32_t a, uint32_t b) {
                         return sections[a].rawPointer < sections[b].rawPointer;
                     });
    return nullptr;
}

int64_t DisassemblerWin32::rvaToFileOffset(uint32_t rva) const
{
    for (size_t i = 0; i < m_Sections.size(); ++i) {
        const Section& section = m_Sections[i];
        if (rva < section.virtualAddress || rva - section.virtualAddress >= section.virtualSize)
            continue;
        const uint32_t distance = rva - section.virtualAddress;
        if (distance >= section.rawSize)
            return -1;
        return int64_t(section.rawPointer) + distance;
    }
    if (rva == 0 || rva == 2)
        return rva;
    logError("REACHED UNREACHABLE");
    return -1;
}

uint32_t DisassemblerWin32::fileOffsetToRva(size_t offset) const
{
    for (size_t i = 0; i < m_Sections.size(); ++i) {
        const Section& section = m_Sections[i];
        if (offset >= section.rawPointer && offset - section.rawPointer < section.rawSize)
            return uint32_t(section.virtualAddress + (offset - section.rawPointer));
    }
    return 0;
}

int64_t DisassemblerWin32::nextSectionAt(size_t offset) const
{
    const uint32_t* first = m_RawOrder.data();
    const uint32_t* last = first + m_RawOrder.size();
    const Section* sections = m_Sections.data();
    const uint32_t* found = std::lower_bound(first, last, offset, [sections](uint32_t i, size_t o) {
        return sections[i].rawPointer < o;
    });
    return found == last ? -1 : int64_t(*found);
}

const char* DisassemblerWin32::findAbs32Places()
{
    m_Abs32Places.clear();
    const DataDirectory& relocations = m_Directories[kBaseRelocationDirectory];
    if (relocations.size == 0)
        return nullptr;
    const int64_t offset = rvaToFileOffset(relocations.rva);
    if (offset < 0 || !reader().fits(size_t(offset), relocations.size))
        return ".relocs outside image";
    if (relocations.size > 8) {
        if (const char* reason = readRelocationBlocks(size_t(offset), relocations.size))
            return reason;
    }
    SortPlaces(&m_Abs32Places);
    return nullptr;
}

// The table [table, table + size) lies inside the image and is longer than 8 bytes; a block
// may run past the directory's size but not past the image.
const char* DisassemblerWin32::readRelocationBlocks(size_t table, uint32_t size)
{
    const uint16_t wanted = m_Is64 ? kRelocationDir64 : kRelocationHighLow;
    ByteReader file = reader();
    size_t at = 0;
    while (true) {
        // A block head starts more than 8 bytes before the table's end, inside the image.
        uint32_t page = 0;
        uint32_t blockSize = 0;
        ByteReader block;
        if (!file.readU32At(table + at, &page, "PageRVA") ||
            !file.readU32At(table + at + 4, &blockSize, "SizeOfBlock"))
            return ".relocs block outside image";
        if (blockSize < 8 || blockSize % 4 != 0)
            return "unreasonable relocs block";
        if (!file.subReader(table + at, blockSize, &block, "relocation block"))
            return ".relocs block outside image";
        for (uint32_t entry = 8; entry < blockSize; entry += 2) {
            uint16_t value = 0;
            if (!block.readU16At(entry, &value, "relocation entry"))
                return ".relocs block outside image";
            if (value < 0x1000)
                continue; // padding
            if (value >> 12 != wanted)
                return "unknown type of reloc";
            if (!m_Abs32Places.push_back(page + (value & 0xFFF)))
                return "out of memory";
        }
        at += blockSize;
        if (at >= size || size - at <= 8)
            return nullptr;
    }
}

// Sections are visited in file order, leaving out any that starts inside one already visited,
// so that no byte is scanned or emitted twice.
bool DisassemblerWin32::planVisits(GrowableArray<Visit>* visits) const
{
    visits->clear();
    RawOffsetMapper mapper(m_Sections, m_RawOrder);
    size_t offset = 0;
    for (int64_t i = nextSectionAt(offset); i >= 0; i = nextSectionAt(offset)) {
        const Section& section = m_Sections[size_t(i)];
        Visit visit{uint32_t(i), 0};
        if (!mapper.rvaAt(section.rawPointer, &visit.rva) || !visits->push_back(visit))
            return false;
        offset = size_t(section.rawPointer) + section.rawSize;
    }
    return true;
}

bool DisassemblerWin32::findRel32Places()
{
    GrowableArray<Visit> visits;
    return planVisits(&visits) && findRel32Places(visits);
}

bool DisassemblerWin32::findRel32Places(const GrowableArray<Visit>& visits)
{
    m_Rel32Places.clear();
    for (size_t i = 0; i < visits.size(); ++i) {
        const Section& section = m_Sections[visits[i].section];
        if (IsText(section) && !scanSection(section, visits[i].rva))
            return false;
    }
    SortPlaces(&m_Rel32Places);
    return true;
}

// A candidate is kept only when it overlaps no relocation place and its target lies in this
// section: anything else is more likely data that happens to look like a branch.
bool DisassemblerWin32::scanSection(const Section& section, uint32_t start)
{
    ByteReader reader;
    if (!sectionBytes(section, &reader))
        return false;
    const uint8_t* bytes = reader.data();
    const size_t size = reader.length();
    const uint64_t end = uint64_t(start) + section.virtualSize;
    const DataDirectory& relocations = m_Directories[kBaseRelocationDirectory];
    // Where the relocation table starts in this section, if it does: scanning jumps over it.
    const size_t table = relocations.size != 0 ? size_t(uint32_t(relocations.rva - start)) : size;
    const uint32_t* abs32End = m_Abs32Places.data() + m_Abs32Places.size();
    AscendingLowerBound abs32(m_Abs32Places);
    X86CandidateFinder candidates(bytes, size, m_Is64);
    size_t p = 0;
    while (p < size) {
        if (p == table) {
            p += relocations.size;
            continue;
        }
        const size_t stop = p < table ? std::min(table, size) : size;
        if ((p = candidates.next(p, stop)) == stop)
            continue;
        const size_t field = X86FieldOffset(bytes + p, size - p, m_Is64);
        const uint32_t place = uint32_t(start + p + field);
        const uint32_t* overlap = abs32.find(place >= 3 ? place - 3 : 0);
        if (overlap != abs32End && uint64_t(*overlap) < uint64_t(place) + 4) {
            p = p + field + 4 + size_t(int64_t(*overlap) - int64_t(place));
            continue;
        }
        uint32_t displacement = 0;
        if (!reader.readU32At(p + field, &displacement, "displacement"))
            return false;
        const uint32_t target = place + 4 + displacement;
        if (target >= start && target < end && target < m_SizeOfImage) {
            if (!m_Rel32Places.push_back(place))
                return false;
            p += field + 4;
        } else {
            ++p;
        }
    }
    return true;
}

// The raw data of a section, which parseHeader() found inside the image.
bool DisassemblerWin32::sectionBytes(const Section& section, ByteReader* bytes) const
{
    return reader().subReader(section.rawPointer, section.rawSize, bytes, "section raw data");
}

bool DisassemblerWin32::emitBytes(DisassembledProgram* program, size_t from, size_t to) const
{
    if (from >= to)
        return true;
    ByteReader bytes;
    return reader().subReader(from, to - from, &bytes, "bytes between sections") &&
           program->emitBytes(bytes.data(), bytes.length());
}

// A place too close to the section's end to hold its 4 bytes is emitted as plain bytes. Bytes
// go out as runs that end wherever a place or the relocation table could start, so the
// program is the one a byte-by-byte walk would give.
bool DisassemblerWin32::emitSection(DisassembledProgram* program, const Section& section,
                                    uint32_t rva) const
{
    ByteReader bytes;
    if (!sectionBytes(section, &bytes) || !program->emitOrigin(rva))
        return false;
    const size_t size = bytes.length();
    const DataDirectory& relocations = m_Directories[kBaseRelocationDirectory];
    const uint32_t base = uint32_t(m_ImageBase);
    PlaceCursor abs32(m_Abs32Places);
    PlaceCursor rel32(m_Rel32Places);
    size_t at = 0;
    while (at < size) {
        if (rva == relocations.rva) {
            if (!program->emitPeRelocationTable())
                return false;
            if (relocations.size != 0) {
                at += relocations.size;
                rva += relocations.size;
                continue;
            }
        }
        uint32_t value = 0;
        if (abs32.at(rva) && bytes.readU32At(at, &value, "abs32 place")) {
            if (!program->emitAbs32To(value - base))
                return false;
        } else if (rel32.at(rva) && bytes.readU32At(at, &value, "rel32 place")) {
            if (!program->emitRel32To(rva + 4 + value))
                return false;
        } else {
            const size_t run = RunLength(rva, size - at, relocations.rva, abs32, rel32);
            if (!program->emitBytes(bytes.data() + at, run))
                return false;
            at += run;
            rva += uint32_t(run);
            continue;
        }
        at += 4;
        rva += 4;
    }
    return true;
}

bool DisassemblerWin32::disassemble(DisassembledProgram* program, const char** reason)
{
    *reason = nullptr;
    program->setImageBase(m_ImageBase);
    if ((*reason = findAbs32Places()) != nullptr)
        return false;
    GrowableArray<Visit> visits;
    if (!planVisits(&visits) || !findRel32Places(visits))
        return false;
    // A run and a reference per place; an origin, a table marker and two runs per section.
    // About half the references of a program go to a target of their own.
    const size_t abs32 = m_Abs32Places.size();
    const size_t rel32 = m_Rel32Places.size();
    if (!program->reserve(2 * (abs32 + rel32) + 4 * visits.size(), rel32 / 2, abs32 / 2))
        return false;
    size_t cursor = 0;
    for (size_t i = 0; i < visits.size(); ++i) {
        const Section& section = m_Sections[visits[i].section];
        if (!emitBytes(program, cursor, section.rawPointer) ||
            !emitSection(program, section, visits[i].rva))
            return false;
        cursor = size_t(section.rawPointer) + section.rawSize;
    }
    program->assignDefaultIndexes();
    return true;
}

} // namespace deltapatch
