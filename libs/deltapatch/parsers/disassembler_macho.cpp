// Mach-O parser: header and segment checks, rel32 scanning of code sections, emission.
#include "parsers/disassembler_macho.h"

#include <algorithm>
#include <string>

#include "base/bytereader.h"
#include "base/enginelog.h"
#include "parsers/addressranges.h"
#include "parsers/x86candidates.h"

namespace deltapatch {

namespace {

constexpr size_t kMinLength = 32;
constexpr uint32_t kMagic32 = 0xFEEDFACE;
constexpr uint32_t kMagic64 = 0xFEEDFACF;
constexpr uint32_t kCpuX86 = 7;
constexpr uint32_t kCpuX64 = 0x01000007;
constexpr uint32_t kCommandSegment = 0x1;
constexpr uint32_t kCommandSegment64 = 0x19;
constexpr size_t kCommandHead = 8;
constexpr uint32_t kSegmentSize32 = 56;
constexpr uint32_t kSegmentSize64 = 72;
constexpr uint32_t kSectionSize32 = 68;
constexpr uint32_t kSectionSize64 = 80;
// Pure instructions of the regular section type.
constexpr uint32_t kCodeFlagsMask = 0x800000FF;
constexpr uint32_t kCodeFlags = 0x80000000;
constexpr uint64_t kMax32 = 0xFFFFFFFF;

bool IsSupportedFileType(uint32_t type)
{
    // Executable, preload, dynamic library, bundle.
    return type == 2 || type == 5 || type == 6 || type == 8;
}

struct Range {
    uint64_t begin;
    uint64_t end;
};

// The segments' virtual ranges, sorted and merged so that a target is found by binary search.
bool MergedRanges(const GrowableArray<DisassemblerMacho::Segment>& segments,
                  GrowableArray<Range>* ranges)
{
    if (!ranges->reserve(segments.size()))
        return false;
    for (size_t i = 0; i < segments.size(); ++i) {
        const uint64_t begin = segments[i].address;
        if (!ranges->push_back(Range{begin, begin + segments[i].virtualSize}))
            return false;
    }
    return SortAndMergeRanges(ranges);
}

// Records the RVAs of the displacement fields in the section's bytes whose targets lie inside
// a segment. A field that points elsewhere is probably not an instruction: scanning goes on at
// the next byte.
bool ScanSection(ByteReader bytes, uint32_t rva, bool is64, const GrowableArray<Range>& ranges,
                 GrowableArray<uint32_t>* locations)
{
    const size_t size = bytes.length();
    X86CandidateFinder candidates(bytes.data(), size, is64);
    size_t p = 0;
    while ((p = candidates.next(p, size)) < size) {
        const size_t field = p + X86FieldOffset(bytes.data() + p, size - p, is64);
        const uint32_t fieldRva = rva + uint32_t(field);
        uint32_t displacement = 0;
        if (!bytes.readU32At(field, &displacement, "displacement"))
            return false;
        if (!InRanges(ranges, fieldRva + 4 + displacement)) {
            ++p;
            continue;
        }
        if (!locations->push_back(fieldRva))
            return false;
        p = field + 4;
    }
    return true;
}

// Label lookups go to scattered places of a large table; asking for the slots of references
// further ahead and for the labels of nearer ones keeps the walk from waiting on each.
void prefetchAhead(const DisassembledProgram* program, const uint32_t* locations, size_t left,
                   uint32_t sectionRva, ByteReader* bytes)
{
    constexpr size_t kSlotsAhead = 16;
    constexpr size_t kLabelsAhead = 8;
    const auto targetAt = [&](size_t ahead, uint32_t* target) {
        uint32_t displacement = 0;
        if (!bytes->readU32At(locations[ahead] - sectionRva, &displacement, "displacement"))
            return false;
        *target = locations[ahead] + 4 + displacement;
        return true;
    };
    uint32_t target = 0;
    if (left > kSlotsAhead && targetAt(kSlotsAhead, &target))
        program->prefetchRel32Slot(target);
    if (left > kLabelsAhead && targetAt(kLabelsAhead, &target))
        program->prefetchRel32Label(target);
}

} // namespace

DisassemblerMacho::DisassemblerMacho(const uint8_t* start, size_t length)
    : Disassembler(start, length)
{
}

bool DisassemblerMacho::parseHeader()
{
    m_Kind = UNKNOWN;
    m_HighestSegmentEnd = 0;
    m_Segments.clear();
    m_CodeSections.clear();
    m_Rel32Locations.clear();
    ByteReader header(start(), length());
    uint32_t magic = 0;
    uint32_t cpu = 0;
    uint32_t fileType = 0;
    uint32_t commands = 0;
    if (length() < kMinLength || !header.readU32(&magic, "magic") ||
        !header.readU32(&cpu, "cputype") || !header.skip(4, "cpusubtype") ||
        !header.readU32(&fileType, "filetype") || !header.readU32(&commands, "ncmds"))
        return markBad("Too small");
    if (magic != kMagic64 && magic != kMagic32)
        return markBad("Unknown magic type");
    m_Is64 = magic == kMagic64;
    if (cpu != (m_Is64 ? kCpuX64 : kCpuX86))
        return markBad("unsupported cpu type");
    if (!IsSupportedFileType(fileType))
        return markBad("Unsupported filetype in header");
    if (!parseLoadCommands(commands, m_Is64 ? 32 : 28) || !rebase())
        return false;
    if (m_CodeSections.empty())
        return markBad("Resource-only executables are not yet supported");
    CodeSection* first = m_CodeSections.data();
    std::stable_sort(first, first + m_CodeSections.size(),
                     [](const CodeSection& a, const CodeSection& b) {
                         return a.fileOffset < b.fileOffset;
                     });
    reduceLength(m_HighestSegmentEnd);
    m_Kind = m_Is64 ? MACHO_X64 : MACHO_X86;
    return markGood();
}

bool DisassemblerMacho::parseLoadCommands(uint32_t count, size_t offset)
{
    ByteReader image(start(), length());
    if (!image.seek(offset, "load commands"))
        return markBad("file to small in load commands");
    for (uint32_t i = 0; i < count; ++i) {
        const size_t at = image.offset();
        uint32_t type = 0;
        uint32_t size = 0;
        ByteReader command;
        // A command shorter than its own head would let the walk stand still.
        if (!image.readU32(&type, "cmd") || !image.readU32(&size, "cmdsize") ||
            size < kCommandHead || !image.subReader(at, size, &command, "load command"))
            return markBad("file to small in load commands");
        image.seek(at + size);
        if (type == kCommandSegment && !parseSegment32(command))
            return false;
        if (type == kCommandSegment64 && !parseSegment64(command))
            return false;
    }
    return true;
}

// The command's size is at least its head's; the sections follow the segment record.
bool DisassemblerMacho::parseSegment32(ByteReader command)
{
    if (m_Is64)
        return markBad("LC_SEGMENT not supported");
    Segment segment{};
    uint32_t address = 0;
    uint32_t sections = 0;
    if (!command.readU32At(24, &address, "vmaddr") ||
        !command.readU32At(28, &segment.virtualSize, "vmsize") ||
        !command.readU32At(32, &segment.fileOffset, "fileoff") ||
        !command.readU32At(36, &segment.fileSize, "filesize") ||
        !command.readU32At(48, &sections, "nsects") || command.length() < kSegmentSize32)
        return markBad("bad LC_SEGMENT");
    segment.address = address;
    if (!addSegment(segment))
        return false;
    return parseSections(command, sections, segment);
}

bool DisassemblerMacho::parseSegment64(ByteReader command)
{
    if (!m_Is64)
        return markBad("LC_SEGMENT_64 not supported");
    uint32_t sections = 0;
    uint64_t address = 0;
    uint64_t virtualSize = 0;
    uint64_t fileOffset = 0;
    uint64_t fileSize = 0;
    if (!command.readU64At(24, &address, "vmaddr") ||
        !command.readU64At(32, &virtualSize, "vmsize") ||
        !command.readU64At(40, &fileOffset, "fileoff") ||
        !command.readU64At(48, &fileSize, "filesize") ||
        !command.readU32At(64, &sections, "nsects") || command.length() < kSegmentSize64)
        return markBad("bad LC_SEGMENT_64");
    // Segments without sections (__PAGEZERO among them) take no part in 64-bit images.
    if (sections == 0)
        return true;
    if (virtualSize > kMax32 || fileOffset > kMax32 || fileSize > kMax32)
        return markBad("overflow");
    const Segment segment{address, uint32_t(virtualSize), uint32_t(fileOffset),
                          uint32_t(fileSize)};
    if (!addSegment(segment))
        return false;
    return parseSections(command, sections, segment);
}

// The section records after a segment record of this image's width: address and size are
// words of that width, file offset and flags 32-bit.
bool DisassemblerMacho::parseSections(ByteReader command, uint32_t count, const Segment& segment)
{
    const size_t head = m_Is64 ? kSegmentSize64 : kSegmentSize32;
    const size_t record = m_Is64 ? kSectionSize64 : kSectionSize32;
    const size_t wordSize = m_Is64 ? 8 : 4;
    ByteReader table;
    if (!command.subArray(head, count, record, &table, "sections"))
        return markBad("sections too small");
    for (uint32_t i = 0; i < count; ++i) {
        // addr and size at 32, then offset, and flags 16 bytes further on.
        const size_t at = size_t(i) * record + 32;
        uint64_t address = 0;
        uint64_t size = 0;
        uint32_t fileOffset = 0;
        uint32_t flags = 0;
        if (!table.readWordAt(at, m_Is64, &address, "addr") ||
            !table.readWordAt(at + wordSize, m_Is64, &size, "size") ||
            !table.readU32At(at + 2 * wordSize, &fileOffset, "offset") ||
            !table.readU32At(at + 2 * wordSize + 16, &flags, "flags"))
            return markBad("sections too small");
        if (size > kMax32)
            return markBad("overflow");
        if (!addSection(segment, address, size, fileOffset, flags))
            return false;
    }
    return true;
}

bool DisassemblerMacho::addSegment(const Segment& segment)
{
    if (!m_Segments.push_back(segment))
        return markBad("out of memory");
    const uint64_t fileEnd = uint64_t(segment.fileOffset) + segment.fileSize;
    m_HighestSegmentEnd = std::max(m_HighestSegmentEnd, fileEnd);
    if (!ByteReader(start(), length()).fits(segment.fileOffset, segment.fileSize))
        return markBad("segment too large");
    return true;
}

bool DisassemblerMacho::addSection(const Segment& segment, uint64_t address, uint64_t size,
                                   uint32_t fileOffset, uint32_t flags)
{
    if ((flags & kCodeFlagsMask) != kCodeFlags)
        return true;
    if (address < segment.address || address - segment.address > segment.virtualSize ||
        size > segment.virtualSize - (address - segment.address))
        return markBad("section larger than segment");
    // The scanner reads the section's bytes, so they must be inside the image.
    if (!ByteReader(start(), length()).fits(fileOffset, size_t(size)))
        return markBad("section too large");
    if (!m_CodeSections.push_back(CodeSection{address, uint32_t(size), fileOffset}))
        return markBad("out of memory");
    return true;
}

bool DisassemblerMacho::rebase()
{
    if (m_Segments.empty())
        return true;
    uint64_t lowest = m_Segments[0].address;
    for (size_t i = 1; i < m_Segments.size(); ++i)
        lowest = std::min(lowest, m_Segments[i].address);
    for (size_t i = 0; i < m_Segments.size(); ++i) {
        Segment& segment = m_Segments[i];
        if (segment.address - lowest > kMax32 - segment.virtualSize)
            return markBad("overflow");
        segment.address -= lowest;
    }
    for (size_t i = 0; i < m_CodeSections.size(); ++i)
        m_CodeSections[i].address -= lowest;
    return true;
}

uint32_t DisassemblerMacho::fileOffsetToRva(size_t offset) const
{
    for (size_t i = 0; i < m_Segments.size(); ++i) {
        const Segment& segment = m_Segments[i];
        if (offset >= segment.fileOffset && offset - segment.fileOffset < segment.fileSize)
            return uint32_t(offset - segment.fileOffset + segment.address);
    }
    return 0;
}

int64_t DisassemblerMacho::rvaToFileOffset(uint32_t rva) const
{
    for (size_t i = 0; i < m_Segments.size(); ++i) {
        const Segment& segment = m_Segments[i];
        if (rva < segment.address || rva - segment.address >= segment.virtualSize)
            continue;
        const uint64_t distance = rva - segment.address;
        if (distance >= segment.fileSize)
            return -1;
        return int64_t(segment.fileOffset + distance);
    }
    logWarning("RVAToFileOffset reached invalid point");
    return -1;
}

const uint8_t* DisassemblerMacho::rvaToPointer(uint32_t rva) const
{
    const int64_t offset = rvaToFileOffset(rva);
    return offset < 0 ? nullptr : fileOffsetToPointer(size_t(offset));
}

// Sections are visited as emission visits them: in file order, leaving out any that starts
// inside one already visited, so that no byte is scanned twice.
bool DisassemblerMacho::findRel32Locations()
{
    m_Rel32Locations.clear();
    GrowableArray<Range> ranges;
    if (!MergedRanges(m_Segments, &ranges))
        return false;
    ByteReader image = imageReader();
    bool complete = true;
    uint64_t scannedEnd = 0;
    for (size_t i = 0; i < m_CodeSections.size(); ++i) {
        const CodeSection& section = m_CodeSections[i];
        if (section.fileOffset < scannedEnd)
            continue;
        scannedEnd = uint64_t(section.fileOffset) + section.size;
        ByteReader bytes;
        if (!image.subReader(section.fileOffset, section.size, &bytes, "code section")) {
            // Not fatal here: the section is skipped and the caller fails through its status.
            logError("Assertion \"start_pointer != __null\" failed at "
                     "../../deps/deltapatch/src/lib/disassembler_macho:306; ");
            complete = false;
            continue;
        }
        if (!ScanSection(bytes, fileOffsetToRva(section.fileOffset), m_Is64, ranges,
                         &m_Rel32Locations))
            return false;
    }
    // One code section, the usual case, is scanned front to back: sorting is then only a check.
    uint32_t* first = m_Rel32Locations.data();
    uint32_t* last = first + m_Rel32Locations.size();
    if (!std::is_sorted(first, last))
        std::sort(first, last);
    return complete;
}

bool DisassemblerMacho::emitBytes(DisassembledProgram* program, size_t from, size_t to) const
{
    if (from >= to)
        return true;
    const uint8_t* bytes = nullptr;
    ByteReader image = imageReader();
    return image.seek(from) && image.readBytes(to - from, &bytes) &&
           program->emitBytes(bytes, to - from);
}

// Bytes between references go out as runs that end where a location could match, so the
// program is the one a byte-by-byte walk would give.
bool DisassemblerMacho::emitSection(DisassembledProgram* program,
                                    const CodeSection& section) const
{
    ByteReader bytes;
    if (!imageReader().subReader(section.fileOffset, section.size, &bytes, "code section"))
        return false;
    uint32_t rva = fileOffsetToRva(section.fileOffset);
    if (!program->emitOrigin(rva))
        return false;
    const uint32_t* locations = m_Rel32Locations.data();
    const size_t count = m_Rel32Locations.size();
    size_t next = std::lower_bound(locations, locations + count, rva) - locations;
    size_t at = 0;
    while (at < section.size) {
        while (next < count && locations[next] < rva)
            ++next;
        const uint32_t previous = rva;
        uint32_t displacement = 0;
        if (next < count && locations[next] == rva && bytes.fits(at, 4)) {
            prefetchAhead(program, locations + next, count - next, rva - uint32_t(at), &bytes);
            if (!bytes.readU32At(at, &displacement, "displacement") ||
                !program->emitRel32To(rva + 4 + displacement))
                return false;
            at += 4;
            rva += 4;
        } else {
            // Up to the next location above, the section's end or the RVA wrapping around.
            size_t above = next;
            while (above < count && locations[above] <= rva)
                ++above;
            uint64_t run = std::min<uint64_t>(section.size - at, kMax32 + 1 - rva);
            if (above < count)
                run = std::min<uint64_t>(run, locations[above] - rva);
            if (!program->emitBytes(bytes.data() + at, size_t(run)))
                return false;
            at += size_t(run);
            rva += uint32_t(run);
        }
        if (rva < previous) // the RVA wrapped around: start over with the lowest locations
            next = 0;
    }
    return true;
}

bool DisassemblerMacho::disassemble(DisassembledProgram* program)
{
    if (!good())
        return false;
    program->setImageBase(0);
    if (!findRel32Locations())
        return false;
    // A run and a reference per location, an origin and two runs per section, at most; about
    // half the references of a program go to a target of their own.
    const size_t locations = m_Rel32Locations.size();
    if (!program->reserve(2 * locations + 3 * m_CodeSections.size() + 2, locations / 2, 0))
        return false;
    size_t offset = 0;
    for (size_t i = 0; i < m_CodeSections.size(); ++i) {
        const CodeSection& section = m_CodeSections[i];
        if (section.fileOffset < offset)
            continue;
        if (!emitBytes(program, offset, section.fileOffset) || !emitSection(program, section))
            return false;
        offset = size_t(section.fileOffset) + section.size;
    }
    if (!emitBytes(program, offset, length()))
        return false;
    program->assignDefaultIndexes();
    return true;
}

} // namespace deltapatch
