// Tests of the ELF parsers on small hand-made images: header checks, address mappings,
// relocation handling, the x86, x86-64 and ARM/Thumb-2 scanners and ARM label trimming.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capturedlog.h"
#include "elfbuilder.h"
#include "machotesthelpers.h"
#include "parsers/elf/disassembler_elf32_arm.h"
#include "parsers/elf/disassembler_elf32_x86.h"
#include "parsers/elf/disassembler_elf64_x64.h"
#include "parsers/executabledetection.h"
#include "program/encodedprogram.h"
#include "programtesthelpers.h"

namespace deltapatch {
namespace {

using namespace deltapatch::testing;
using Bytes = std::vector<uint8_t>;

// ELF machine numbers from the ELF standard for i386, ARM and x86-64. parserFor and the header
// rows use them to pick a parser or to write the machine field.
constexpr uint16_t kX86 = 3;
constexpr uint16_t kArm = 40;
constexpr uint16_t kX64 = 62;
// Section types from the ELF standard: program bits, and relocation entries without addends.
constexpr uint32_t kProgBits = 1;
constexpr uint32_t kRel = 9;

// Any machine other than ARM or x86-64 gets the 32-bit x86 parser. This lets a row hand one
// machine's image to another machine's parser and let the header check reject it.
std::unique_ptr<Disassembler> parserFor(uint16_t machine, const Bytes& image)
{
    if (machine == kArm)
        return std::make_unique<DisassemblerElf32ARM>(image.data(), image.size());
    if (machine == kX64)
        return std::make_unique<DisassemblerElf64X64>(image.data(), image.size());
    return std::make_unique<DisassemblerElf32X86>(image.data(), image.size());
}

Bytes le32(uint32_t value)
{
    Bytes out;
    appendU32(&out, value);
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// One 8-byte entry: the place it patches, then its info word. In ELF32 the low byte of the info
// word is the relocation type.
Bytes relocation(uint32_t place, uint32_t info)
{
    return concat({le32(place), le32(info)});
}

// The image is taken by value, so each call returns a changed copy and leaves its source alone.
// Nested calls apply the inner change first.
Bytes put(Bytes image, uint64_t at, uint64_t value, int width)
{
    ElfPut(&image, at, value, width);
    return image;
}

// A program of the image's machine; the parser stays alive with it.
struct Disassembled {
    std::unique_ptr<Disassembler> parser;
    std::unique_ptr<DisassembledProgram> program;
    // Stays false when the header is rejected, and program is then left null.
    bool ok = false;
};

// A rejected header is reported as a test failure here. So a row that expects only the disassembly
// to fail also shows that the header passed.
Disassembled disassemble(uint16_t machine, const Bytes& image)
{
    Disassembled out;
    out.parser = parserFor(machine, image);
    if (!out.parser->parseHeader()) {
        ADD_FAILURE() << "header rejected: " << out.parser->failureReason();
        return out;
    }
    out.program = std::make_unique<DisassembledProgram>(out.parser->kind());
    out.ok = out.parser->disassemble(out.program.get());
    return out;
}

// Encodes and assembles without trimming, so that every ARM branch is rebuilt by the encoder.
Bytes assembleUntrimmed(const DisassembledProgram& program)
{
    EncodedProgram encoded;
    ByteSink assembled;
    if (EncodeProgram(program, &encoded) != STATUS_OK ||
        AssembleProgram(encoded, &assembled) != STATUS_OK) {
        // An empty result makes the caller's comparison with the image fail instead of reading a
        // half-filled sink.
        ADD_FAILURE() << "could not assemble";
        return {};
    }
    return Bytes(assembled.data(), assembled.data() + assembled.length());
}

size_t countOf(const DisassembledProgram& program, InstructionKind kind)
{
    size_t n = 0;
    for (size_t i = 0; i < program.instructionCount(); ++i)
        n += program.instruction(i).kind() == kind;
    return n;
}

// The section offsets an image layout will get, so that contents can name their own addresses.
std::vector<uint64_t> offsetsOf(const ElfImageSpec& plan)
{
    // Builds the whole image only to read its offsets. Callers then fill sections with bytes of
    // the same length; any other length would move later sections away from the offsets computed
    // here.
    return BuildElf(plan).offsets;
}

// ---------------------------------------------------------------------------------------------
// Header checks

struct HeaderRow {
    const char* name;
    // Picks the parser through parserFor. It need not match the machine written in the image.
    uint16_t parser;
    Bytes image;
    std::string reason; // empty when accepted
};

BuiltElf small(bool is64, uint16_t machine)
{
    ElfImageSpec plan;
    plan.is64 = is64;
    plan.machine = machine;
    plan.sections = {{kProgBits, Bytes(16, 0x90)}};
    return BuildElf(plan);
}

// The put offsets are ELF header fields: 16 type, 18 machine and 20 version. In a 32-bit header,
// 28 and 32 are the program and section table offsets, 44 the program entry count, 46 the section
// entry size, 48 the section count and 50 the string table index. In a 64-bit header, 36 and 44
// are the high halves of the table offsets, 56 the program entry count and 58 the section entry
// size.
std::vector<HeaderRow> headerRows()
{
    const Bytes x86 = small(false, kX86).bytes;
    const Bytes x64 = small(true, kX64).bytes;
    // A second build of the same layout, used only for where section header 0 sits. Twenty bytes
    // into a 32-bit section header is its size field.
    const BuiltElf built = small(false, kX86);
    // A table offset equal to n points exactly at the end of the image.
    const size_t n = x86.size();
    // 52 and 64 are the 32- and 64-bit ELF header sizes, and 32 and 56 the program entry sizes. So
    // the "too small" rows cut one byte short, and (n - 52) / 32 + 1 entries are more than fit
    // after a 32-bit header.
    const size_t n64 = x64.size();
    return {
        {"accepted x86", kX86, x86, ""},
        {"accepted x86-64", kX64, x64, ""},
        {"accepted ARM", kArm, small(false, kArm).bytes, ""},
        {"executable type", kX86, put(x86, 16, 2, 2), ""},
        {"51 bytes", kX86, Bytes(x86.begin(), x86.begin() + 51), "Too small"},
        {"63 bytes of a 64-bit image", kX64, Bytes(x64.begin(), x64.begin() + 63), "Too small"},
        {"bad magic", kX86, put(x86, 3, 'G', 1), "No Magic Number"},
        {"relocatable object", kX86, put(x86, 16, 1, 2), "Not an executable file or shared library"},
        {"core file", kX64, put(x64, 16, 4, 2), "Not an executable file or shared library"},
        {"ARM image to the x86 parser", kX86, put(x86, 18, kArm, 2), "Not a supported architecture"},
        {"x86 image to the ARM parser", kArm, x86, "Not a supported architecture"},
        {"x86-64 image to the x86 parser", kX86, x64, "Not a supported architecture"},
        {"version 2", kX86, put(x86, 20, 2, 4), "Unknown file version"},
        {"section entry size 64 in a 32-bit image", kX86, put(x86, 46, 64, 2),
         "Unexpected section header size"},
        {"section entry size 40 in a 64-bit image", kX64, put(x64, 58, 40, 2),
         "Unexpected section header size"},
        {"section table at the end", kX86, put(x86, 32, n, 4),
         "Out of bounds section header table offset"},
        {"64-bit section table offset past 4 GiB", kX64, put(x64, 44, 1, 4),
         "Out of bounds section header table offset"},
        {"section table one entry too long", kX86, put(x86, 48, 4, 2),
         "Out of bounds section header table"},
        {"program table at the end", kX86, put(x86, 28, n, 4),
         "Out of bounds program header table offset"},
        {"64-bit program table offset past 4 GiB", kX64, put(x64, 36, 1, 4),
         "Out of bounds program header table offset"},
        {"program table past the end", kX86, put(x86, 44, (n - 52) / 32 + 1, 2),
         "Out of bounds program header table"},
        {"64-bit program table past the end", kX64, put(x64, 56, (n64 - 64) / 56 + 1, 2),
         "Out of bounds program header table"},
        {"string table index past the table", kX86, put(x86, 50, 3, 2),
         "Out of bounds string table index"},
        {"no sections at all", kX86, put(put(x86, 48, 0, 2), 50, 0, 2),
         "Out of bounds string table index"},
        {"section past the image still passes the header", kX86,
         put(x86, built.sectionHeader(0, false) + 20, 0x10000, 4), ""},
    };
}

TEST(ElfHeader, ChecksEveryFieldWithItsMessage)
{
    for (const HeaderRow& row : headerRows()) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<Disassembler> parser = parserFor(row.parser, row.image);
        // Before parseHeader runs, the parser reports "uninitialized".
        EXPECT_STREQ(parser->failureReason(), "uninitialized");
        EXPECT_EQ(parser->parseHeader(), row.reason.empty());
        // This compares text, because the std::string side gives the comparison string semantics.
        EXPECT_EQ(parser->failureReason(), row.reason);
        DisassembledProgram program;
        // Accepted rows stop at the header. The last of them has a section past the image, which
        // only the disassembly checks, as ElfSections shows.
        if (!row.reason.empty()) {
            EXPECT_FALSE(parser->disassemble(&program));
        }
    }
}

TEST(ElfHeader, LengthShrinksToWhatTheTablesDescribe)
{
    BuiltElf built = small(false, kX86);
    const size_t described = built.bytes.size();
    Bytes image = built.bytes;
    // The 100 extra bytes lie outside every table, so length() leaves them out.
    image.resize(described + 100, 0xEE);
    DisassemblerElf32X86 parser(image.data(), image.size());
    ASSERT_TRUE(parser.parseHeader());
    EXPECT_EQ(parser.length(), described);

    // A segment reaching past the image keeps the image's own length.
    image = put(built.bytes, built.programTable + 16, described + 500, 4);
    DisassemblerElf32X86 longer(image.data(), image.size());
    ASSERT_TRUE(longer.parseHeader());
    EXPECT_EQ(longer.length(), image.size());
}

TEST(ElfDetection, FindsEachArchitectureInTheFixedOrder)
{
    struct Row {
        bool is64;
        uint16_t machine;
        ExecutableKind kind;
    };
    for (const Row& row : {Row{false, kX86, EXE_ELF_32_X86}, Row{true, kX64, ELF_64_X64},
                           Row{false, kArm, ELF_32_ARM}}) {
        Bytes image = small(row.is64, row.machine).bytes;
        const size_t described = image.size();
        // Seven trailing zero bytes that detection must leave out of the reported length.
        image.resize(described + 7, 0);
        ExecutableKind kind = UNKNOWN;
        size_t length = 0;
        EXPECT_EQ(DetectExecutable(image.data(), image.size(), &kind, &length), STATUS_OK);
        EXPECT_EQ(kind, row.kind);
        EXPECT_EQ(length, described);
    }
    // A 64-bit header naming the x86 machine goes to the 32-bit parser, whose tables it fails.
    Bytes odd = put(small(true, kX64).bytes, 18, kX86, 2);
    ExecutableKind kind = UNKNOWN;
    size_t length = 0;
    EXPECT_EQ(DetectExecutable(odd.data(), odd.size(), &kind, &length),
              STATUS_INPUT_NOT_RECOGNIZED);
}

// ---------------------------------------------------------------------------------------------
// Address mappings

TEST(ElfLayout, MapsAddressesThroughSegmentsAndSections)
{
    // The mappings below bear out the field order. Segments read as type, file offset, address,
    // file size and memory size. Sections read as type, address, file offset, size and entry size.
    ElfLayout layout;
    // A note segment first: the first segment holding an RVA wins, whatever its type.
    layout.addSegment({4, 0x100, 0x1000, 0x10, 0x10});
    layout.addSegment({1, 0x0, 0x1000, 0x800, 0x1000}); // memory beyond its file bytes
    layout.addSegment({1, 0x800, 0x3000, 0x100, 0x100});
    layout.addSection({0, 0, 0, 0, 0});
    layout.addSection({8, 0x1800, 0x800, 0x200, 0}); // no bits: never maps offsets
    layout.addSection({1, 0x1000, 0x0, 0x800, 0});
    layout.addSection({9, 0x3000, 0x800, 0x80, 8});
    ASSERT_TRUE(layout.finish());

    struct RvaRow {
        uint32_t rva;
        bool mapped;
        uint64_t offset;
    };
    // Traced: 0x1000 and 0x100F fall in the note segment, at 0x100 plus their distance from
    // 0x1000. 0x1010 is past that segment's 0x10 bytes, so the second segment maps it to 0x10.
    // 0x1800 is in the second segment's memory but past its 0x800 file bytes. 0x3004 maps to 0x800
    // + 4.
    for (const RvaRow& row : {RvaRow{0x1000, true, 0x100}, RvaRow{0x100F, true, 0x10F},
                              RvaRow{0x1010, true, 0x10}, RvaRow{0x17FF, true, 0x7FF},
                              RvaRow{0x1800, false, 0}, RvaRow{0x3004, true, 0x804},
                              RvaRow{0x3100, false, 0}, RvaRow{0xFFF, false, 0}}) {
        uint64_t offset = 0;
        EXPECT_EQ(layout.rvaToFileOffset(row.rva, &offset), row.mapped) << std::hex << row.rva;
        if (row.mapped) {
            EXPECT_EQ(offset, row.offset) << std::hex << row.rva;
        }
    }
    uint32_t rva = 0;
    EXPECT_TRUE(layout.fileOffsetToRva(0x810, &rva));
    EXPECT_EQ(rva, 0x3010u); // the relocation section, not the no-bits one before it
    EXPECT_TRUE(layout.fileOffsetToRva(0x7FF, &rva));
    EXPECT_EQ(rva, 0x17FFu);
    // 0x880 is inside the third segment's file bytes but past the 0x80-byte relocation section. So
    // file offsets map back through sections, not segments.
    EXPECT_FALSE(layout.fileOffsetToRva(0x880, &rva));

    // Targets: anywhere in a loadable segment's memory, file bytes or not.
    for (uint32_t target : {0x1000u, 0x1FFFu, 0x30FFu})
        EXPECT_TRUE(layout.isValidTarget(target)) << std::hex << target;
    // 0x2000 ends the second segment's 0x1000 bytes of memory, and 0x3100 ends the third's 0x100.
    // 0xFFF lies before both.
    for (uint32_t target : {0xFFFu, 0x2000u, 0x3100u})
        EXPECT_FALSE(layout.isValidTarget(target)) << std::hex << target;
    // Relocation places: mapped into a program-bits or relocation section.
    EXPECT_TRUE(layout.isValidRelocationPlace(0x1400));
    EXPECT_TRUE(layout.isValidRelocationPlace(0x3010));
    EXPECT_FALSE(layout.isValidRelocationPlace(0x1900)); // memory only
    EXPECT_FALSE(layout.isValidRelocationPlace(0x3090)); // past the relocation section
}

// ---------------------------------------------------------------------------------------------
// Relocations

// Code (8 bytes), data holding pointers (16 bytes) and the sections `more` makes from the data
// section's offset.
struct DataImage {
    Bytes image;
    // File offsets of the plan sections in order. Index 2 is the first section that more adds.
    std::vector<uint64_t> offsets;
};

DataImage dataImage(uint16_t machine,
                    const std::function<std::vector<ElfSectionSpec>(uint32_t data)>& more)
{
    ElfImageSpec plan;
    plan.machine = machine;
    plan.sections = {{kProgBits, Bytes(8, 0x90)}, {kProgBits, Bytes(16, 0)}};
    // The layout is built once with zeros to learn the data section's offset, which more needs to
    // name places inside it.
    const uint32_t data = uint32_t(offsetsOf(plan)[1]);
    // The same 16 bytes as the placeholder, so the offset just learned stays valid. The relocation
    // rows point at the words at data and data + 8.
    plan.sections[1].bytes = concat({le32(0x100), le32(0x7), le32(0x104), le32(0)});
    for (const ElfSectionSpec& section : more(data))
        plan.sections.push_back(section);
    const BuiltElf built = BuildElf(plan);
    return {built.bytes, built.offsets};
}

// One relocation section made of `entries`.
std::function<std::vector<ElfSectionSpec>(uint32_t)> relSection(
    const std::function<Bytes(uint32_t data)>& entries, uint64_t entrySize = 8)
{
    // The lambda copies entries and entrySize, so it outlives this call. The entry size becomes
    // the section's third field.
    return [=](uint32_t data) { return std::vector<ElfSectionSpec>{{kRel, entries(data), entrySize}}; };
}

TEST(ElfRelocations, X86TableBecomesOneMarkerOnlyWhenItLeadsInOrder)
{
    // The x86 relative relocation type in the ELF standard. Info words such as 0x101 or 0x107
    // carry another type in their low byte.
    const uint32_t kRelative = 8;
    struct Row {
        const char* name;
        std::function<Bytes(uint32_t)> entries;
        uint64_t entrySize;
        size_t markers;
        size_t abs32s;
    };
    const std::vector<Row> rows = {
        {"leading run then a jump slot",
         [&](uint32_t d) {
             return concat({relocation(d, kRelative), relocation(d + 8, kRelative),
                            relocation(d + 4, 0x107)});
         },
         8, 1, 2},
        {"one entry out of place",
         [&](uint32_t d) { return concat({relocation(d + 8, kRelative), relocation(d, kRelative)}); },
         8, 0, 2},
        {"another entry first",
         [&](uint32_t d) {
             return concat({relocation(d + 4, 0x107), relocation(d, kRelative),
                            relocation(d + 8, kRelative)});
         },
         8, 0, 2},
        {"no relative entries", [&](uint32_t d) { return relocation(d, 0x101); }, 8, 0, 0},
        {"place outside every section", [&](uint32_t) { return relocation(0x5000, kRelative); },
         8, 0, 0},
        {"entry size 0 is skipped", [&](uint32_t d) { return relocation(d, kRelative); }, 0, 0, 0},
        // Entries are still read 8 bytes apart, and never past the section.
        {"entry size 4",
         [&](uint32_t d) { return concat({relocation(d, kRelative), relocation(d + 8, kRelative)}); },
         4, 1, 2},
    };
    // Every row must still reassemble to the very same image, with or without a marker.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const DataImage built = dataImage(kX86, relSection(row.entries, row.entrySize));
        Disassembled result = disassemble(kX86, built.image);
        ASSERT_TRUE(result.ok);
        EXPECT_EQ(countOf(*result.program, INSTRUCTION_ELF_RELOCS), row.markers);
        EXPECT_EQ(countOf(*result.program, INSTRUCTION_ABS32), row.abs32s);
        EXPECT_EQ(reassemble(result.program.get()), built.image);
    }
}

TEST(ElfRelocations, ArmTableDropsEntriesMatchedBeforeAMismatch)
{
    // The ARM relative relocation type in the ELF standard.
    const uint32_t kRelative = 23;
    struct Row {
        const char* name;
        std::function<std::vector<ElfSectionSpec>(uint32_t)> sections;
        size_t markers;
        size_t lead;    // leading entries that are not ours stay
        size_t missing; // bytes of the matched run up to the mismatch, left out
    };
    const std::vector<Row> rows = {
        {"all matched after another entry",
         relSection([&](uint32_t d) {
             return concat({relocation(d + 4, 0x116), relocation(d, kRelative),
                            relocation(d + 8, kRelative), relocation(d + 12, 0x116)});
         }),
         1, 0, 0},
        {"mismatch after one match",
         relSection([&](uint32_t d) {
             return concat({relocation(d, kRelative), relocation(d + 8, 0x116),
                            relocation(d + 8, kRelative)});
         }),
         0, 0, 16},
        // The second place lives in another section: the walk stops at the first one's end.
        {"run longer than the section",
         [&](uint32_t d) {
             return std::vector<ElfSectionSpec>{
                 {kRel, concat({relocation(0x5000, 1), relocation(d, kRelative)}), 8},
                 {kRel, relocation(d + 8, kRelative), 8}};
         },
         0, 8, 8},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const DataImage built = dataImage(kArm, row.sections);
        Disassembled result = disassemble(kArm, built.image);
        ASSERT_TRUE(result.ok);
        EXPECT_EQ(countOf(*result.program, INSTRUCTION_ELF_ARM_RELOCS), row.markers);
        // Every row yields two abs32 instructions, for data and data + 8, however the markers turn
        // out.
        EXPECT_EQ(countOf(*result.program, INSTRUCTION_ABS32), 2u);
        Bytes expected = built.image;
        // Untrimmed assembly gives back the original image with missing bytes cut out, starting
        // lead bytes into the first relocation section. In the last row, the 8 bytes right after
        // the 8-byte foreign entry are cut.
        const long from = long(built.offsets[2] + row.lead);
        expected.erase(expected.begin() + from, expected.begin() + from + long(row.missing));
        EXPECT_EQ(assembleUntrimmed(*result.program), expected);
    }
}

TEST(ElfRelocations, SectionTypesDecideWhatHappensToPlaces)
{
    struct Row {
        const char* name;
        uint32_t type; // of a section laid over the data section
        bool ok;
        size_t abs32s;
        std::string logged;
    };
    const std::vector<Row> rows = {
        {"init array", 14, true, 0, "Skipping relocation entry for unsupported section: 14"},
        {"fini array", 15, true, 0, "Skipping relocation entry for unsupported section: 15"},
        {"no bits", 8, true, 0, "Skipping relocation entry for unsupported section: 8"},
        {"dynamic", 6, true, 1, "Relocation address in unrecognized ELF section: 6"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ElfImageSpec plan;
        // Code, the typed section, 8 data bytes, and one relocation entry. Section 1 is later
        // moved over the data section.
        plan.sections = {{kProgBits, Bytes(4, 0x90)}, {row.type, Bytes(4)}, {kProgBits, Bytes(8)},
                         {kRel, Bytes(8), 8}};
        const std::vector<uint64_t> offsets = offsetsOf(plan);
        // The place is the data section's offset, with type 8. These are the same 8 bytes as the
        // placeholder, so the offsets stay put.
        plan.sections[3].bytes = relocation(uint32_t(offsets[2]), 8);
        BuiltElf built = BuildElf(plan);
        // Lay the typed section over the data section, ahead of it in the table.
        ElfPutSection(&built.bytes, built.sectionHeader(1, false), false, row.type, offsets[2], 8, 0);
        CapturedLog log;
        Disassembled result = disassemble(kX86, built.bytes);
        EXPECT_EQ(result.ok, row.ok);
        EXPECT_EQ(countOf(*result.program, INSTRUCTION_ABS32), row.abs32s);
        const std::vector<std::string> debug = log.messages(LogLevel_DEBUG);
        // Each row's reason is logged at debug level. The dynamic row still keeps its place as an
        // abs32; the other rows drop it.
        EXPECT_NE(std::find(debug.begin(), debug.end(), row.logged), debug.end());
        if (result.ok) {
            EXPECT_EQ(reassemble(result.program.get()), built.bytes);
        }
    }
}

TEST(ElfRelocations, PlacesThatCannotBecomeReferencesFailTheDisassembly)
{
    struct Row {
        const char* name;
        std::function<std::vector<ElfSectionSpec>(uint32_t)> sections;
    };
    const std::vector<Row> rows = {
        {"place inside the relocation section itself",
         [](uint32_t d) {
             // Adding 16 to the data section's offset gives the place just past its 16 bytes,
             // where the row puts the relocation section.
             return std::vector<ElfSectionSpec>{{kRel, relocation(d + 16 + 0x0, 8), 8}};
         }},
        {"the same place twice",
         relSection([](uint32_t d) { return concat({relocation(d, 8), relocation(d, 8)}); })},
        {"place whose value crosses the section end",
         relSection([](uint32_t d) { return relocation(d + 14, 8); })},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const DataImage built = dataImage(kX86, row.sections);
        Disassembled result = disassemble(kX86, built.image);
        EXPECT_FALSE(result.ok);
    }
}

TEST(ElfSections, OverlappingOrOutsideSectionsFailTheDisassemblyOnly)
{
    ElfImageSpec plan;
    plan.sections = {{kProgBits, Bytes(16, 0x90)}, {kProgBits, Bytes(16, 0x90)}};
    const BuiltElf built = BuildElf(plan);
    struct Row {
        const char* name;
        uint64_t offset;
        uint64_t size;
    };
    // Each row rewrites section header 1. In the last row, offset plus size overflows 64 bits.
    for (const Row& row : {Row{"second section starts inside the first", built.offsets[0] + 8, 16},
                           Row{"section past the image", built.offsets[1], 0x10000},
                           Row{"offset past the image", 0x10000, 0},
                           Row{"size wraps 64 bits", built.offsets[1], ~uint64_t(0)}}) {
        SCOPED_TRACE(row.name);
        Bytes image = built.bytes;
        ElfPutSection(&image, built.sectionHeader(1, false), false, kProgBits, row.offset,
                      row.size, 0);
        Disassembled result = disassemble(kX86, image);
        // The header still passes for every row, since disassemble adds a failure whenever
        // parseHeader refuses the image.
        EXPECT_FALSE(result.ok);
    }
}

} // namespace
} // namespace deltapatch
