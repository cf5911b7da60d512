// Tests of the x86 and x86-64 displacement scanners (ELF, PE, Mach-O) and of the candidate finder
// they share, against plain byte-by-byte versions of the same rules written out here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "machobuilder.h"
#include "machotesthelpers.h"
#include "parsers/disassembler_macho.h"
#include "parsers/elf/elflayout.h"
#include "parsers/elf/elfx86scanner.h"
#include "parsers/pe/disassembler_win32.h"
#include "parsers/x86candidates.h"
#include "pebuilder.h"

namespace deltapatch {
namespace {

using namespace deltapatch::testing;
using Bytes = std::vector<uint8_t>;
using Positions = std::vector<size_t>;

// --- the rules, byte by byte ------------------------------------------------------------------

// Offset of the displacement field of the tracked instruction at `p`, or 0.
size_t referenceField(const Bytes& code, size_t p, bool x64)
{
    const size_t left = code.size() - p;
    const auto at = [&](size_t i) { return code[p + i]; };
    if ((at(0) == 0xE8 || at(0) == 0xE9) && left >= 5)
        return 1;
    if (x64 && at(0) == 0xFF && left >= 6 && (at(1) == 0x15 || at(1) == 0x25))
        return 2;
    if (at(0) == 0x0F && left >= 6 && at(1) >= 0x80 && at(1) <= 0x8F && at(1) != 0x8A &&
        at(1) != 0x8B)
        return 2;
    if (x64 && (at(0) == 0x48 || at(0) == 0x49) && left >= 7 && (at(1) == 0x8D || at(1) == 0x8B) &&
        (at(2) & 0xC7) == 0x05)
        return 3;
    return 0;
}

uint32_t readU32(const Bytes& code, size_t at)
{
    return uint32_t(code[at]) | uint32_t(code[at + 1]) << 8 | uint32_t(code[at + 2]) << 16 |
           uint32_t(code[at + 3]) << 24;
}

struct Range {
    uint32_t begin;
    uint32_t end;
};

bool inRanges(const std::vector<Range>& ranges, uint32_t value)
{
    for (const Range& range : ranges) {
        if (value >= range.begin && value < range.end)
            return true;
    }
    return false;
}

// The scan of the ELF and Mach-O parsers: a field whose target lies in `valid` is taken and the
// scan goes on after it; any other candidate is passed over by one byte.
Positions referenceScan(const Bytes& code, uint32_t rva, bool x64, const std::vector<Range>& valid)
{
    Positions fields;
    for (size_t p = 0; p < code.size();) {
        const size_t field = p + referenceField(code, p, x64);
        if (field != p && inRanges(valid, rva + uint32_t(field) + 4 + readU32(code, field))) {
            fields.push_back(field);
            p = field + 4;
        } else {
            ++p;
        }
    }
    return fields;
}

// --- code-like bytes --------------------------------------------------------------------------

const Bytes kForms[] = {{0xE8}, {0xE9}, {0x0F, 0x84}, {0x0F, 0x8F}, {0x0F, 0x8A}, {0xFF, 0x15},
                        {0xFF, 0x25}, {0xFF, 0x35}, {0x48, 0x8D, 0x05}, {0x49, 0x8B, 0x3D},
                        {0x48, 0x8D, 0x45}, {0x4A, 0x8D, 0x05}};
const uint8_t kLoneBytes[] = {0xE8, 0xE9, 0x0F, 0x80, 0x85, 0x8A, 0x8B, 0xFF, 0x15, 0x25,
                              0x48, 0x49, 0x8D, 0x05, 0x3D, 0x90, 0x00, 0xC3, 0x7F, 0xEB};

// Bytes at `rva` made of lone bytes and of forms (tracked ones and near misses) whose
// displacements lead into [validBegin, validEnd) or far away, in random mixture: candidates
// overlap, follow rejected ones and get cut off at the end.
Bytes codeLike(std::mt19937* rng, size_t length, uint32_t rva, uint32_t validBegin,
               uint32_t validEnd)
{
    Bytes out;
    while (out.size() < length) {
        if ((*rng)() % 3 == 0) {
            out.push_back(kLoneBytes[(*rng)() % sizeof kLoneBytes]);
            continue;
        }
        const Bytes& form = kForms[(*rng)() % (sizeof kForms / sizeof kForms[0])];
        out.insert(out.end(), form.begin(), form.end());
        const uint32_t fieldEnd = rva + uint32_t(out.size()) + 4;
        const uint32_t target = (*rng)() % 4 == 0 ? 0x7FFF0000u + (*rng)() % 0x1000
                                                  : validBegin + (*rng)() % (validEnd - validBegin);
        PePut(&out, out.size(), target - fieldEnd, 4);
    }
    out.resize(length);
    return out;
}

// --- the candidate finder ---------------------------------------------------------------------

Positions referenceCandidates(const Bytes& code, bool x64)
{
    Positions found;
    for (size_t p = 0; p < code.size(); ++p) {
        if (referenceField(code, p, x64) != 0)
            found.push_back(p);
    }
    return found;
}

Positions finderCandidates(const Bytes& code, bool x64)
{
    X86CandidateFinder finder(code.data(), code.size(), x64);
    Positions found;
    for (size_t p = 0; (p = finder.next(p, code.size())) < code.size(); ++p)
        found.push_back(p);
    return found;
}

void expectFinderAgrees(const Bytes& code, const std::string& what)
{
    for (bool x64 : {false, true}) {
        SCOPED_TRACE(what + (x64 ? " (x86-64)" : " (x86)"));
        EXPECT_EQ(finderCandidates(code, x64), referenceCandidates(code, x64));
        for (size_t p = 0; p < code.size(); ++p)
            ASSERT_EQ(X86FieldOffset(code.data() + p, code.size() - p, x64),
                      referenceField(code, p, x64))
                << p;
    }
}

// Every form and near miss at every place of the first blocks, followed by 0 to 8 bytes, so that
// it also sits at the very end or is cut off by it.
TEST(X86CandidateFinder, FindsEachFormAtEveryPlaceOfABlockAndAtTheEnd)
{
    for (const Bytes& form : kForms) {
        for (size_t at = 0; at < 40; ++at) {
            for (size_t after = 0; after <= 8; ++after) {
                for (uint8_t filler : {0x90, 0x00}) {
                    Bytes code(at, filler);
                    code.insert(code.end(), form.begin(), form.end());
                    code.resize(code.size() + after, 0x80);
                    const std::string place = std::to_string(at) + " + " + std::to_string(after);
                    expectFinderAgrees(code, ::testing::PrintToString(form) + " at " + place);
                }
            }
        }
    }
}

TEST(X86CandidateFinder, AgreesWithTheRulesOnCodeLikeBytes)
{
    std::mt19937 rng(20261213);
    for (int round = 0; round < 2000; ++round) {
        const Bytes code = codeLike(&rng, rng() % 200, 0x1000, 0x1000, 0x2000);
        expectFinderAgrees(code, "round " + std::to_string(round));
    }
}

// The scanners ask from places that move on unevenly and up to limits short of the end, as
// the PE scanner does before a relocation table; once in a while a place goes back.
TEST(X86CandidateFinder, AnswersEveryQueryLikeTheRules)
{
    std::mt19937 rng(7);
    for (int round = 0; round < 500; ++round) {
        const Bytes code = codeLike(&rng, 1 + rng() % 300, 0x1000, 0x1000, 0x2000);
        for (bool x64 : {false, true}) {
            const Positions all = referenceCandidates(code, x64);
            X86CandidateFinder finder(code.data(), code.size(), x64);
            size_t from = 0;
            while (from < code.size()) {
                const size_t end =
                    rng() % 2 ? code.size() : std::min(code.size(), from + rng() % 40);
                const auto first = std::lower_bound(all.begin(), all.end(), from);
                const size_t expected = first != all.end() && *first < end ? *first : end;
                ASSERT_EQ(finder.next(from, end), expected) << "round " << round << " at " << from;
                from = rng() % 16 == 0 && from > 20 ? from - rng() % 20 : from + rng() % 24;
            }
        }
    }
}

// --- ELF ---------------------------------------------------------------------------------------

struct ElfCase {
    uint32_t rva = 0x1000;
    std::vector<Range> loads; // memory ranges of the loadable segments
};

Positions elfScan(const Bytes& code, const ElfCase& plan, bool x64)
{
    ElfLayout layout;
    for (const Range& load : plan.loads)
        EXPECT_TRUE(layout.addSegment(ElfSegment{kElfSegmentLoad, load.begin, load.begin,
                                                 load.end - load.begin, load.end - load.begin}));
    EXPECT_TRUE(layout.finish());
    GrowableArray<uint64_t> fields;
    EXPECT_TRUE(
        ScanX86Displacements(ByteReader(code.data(), code.size()), plan.rva, x64, layout, &fields));
    return Positions(fields.data(), fields.data() + fields.size());
}

void expectElfScanAgrees(const Bytes& code, const ElfCase& plan, const std::string& what)
{
    for (bool x64 : {false, true}) {
        SCOPED_TRACE(what + (x64 ? " (x86-64)" : " (x86)"));
        EXPECT_EQ(elfScan(code, plan, x64), referenceScan(code, plan.rva, x64, plan.loads));
    }
}

// A call that is taken, and a rejected one directly followed by a taken one, at every place
// of the first blocks and flush with the end of the section or cut off by it.
TEST(ElfX86Scan, TakenAndRejectedCallsAtEveryPlace)
{
    const ElfCase plan{0x1000, {{0x1000, 0x1100}}};
    for (size_t at = 0; at < 40; ++at) {
        for (size_t cut = 0; cut <= 5; ++cut) {
            Bytes taken(at, 0x90);
            taken.push_back(0xE8);
            PePut(&taken, taken.size(), 0x1080 - (0x1000 + uint32_t(at) + 5), 4);
            // E8 E8 10 00 00 00: the outer call leaves the segment, the inner one does not.
            Bytes rejected(at, 0x90);
            rejected.insert(rejected.end(), {0xE8, 0xE8, 0x10, 0x00, 0x00, 0x00});
            for (Bytes* code : {&taken, &rejected}) {
                code->resize(code->size() - cut);
                expectElfScanAgrees(*code, plan, "at " + std::to_string(at) + " cut " +
                                                      std::to_string(cut));
            }
        }
    }
}

TEST(ElfX86Scan, AgreesWithTheRulesOnCodeLikeBytes)
{
    std::mt19937 rng(42);
    const ElfCase plans[] = {{0x1000, {{0x1000, 0x1400}}},
                             {0x1000, {{0x0, 0x800}, {0x1000, 0x1400}, {0x3000, 0x3010}}},
                             {0x7FFFFF00, {{0x7FFFFF00, 0x80000300}}}};
    for (int round = 0; round < 600; ++round) {
        const ElfCase& plan = plans[round % 3];
        const Bytes code = codeLike(&rng, rng() % 600, plan.rva, plan.loads.back().begin - 0x40,
                                    plan.loads.back().end + 0x40);
        expectElfScanAgrees(code, plan, "round " + std::to_string(round));
    }
}

// --- PE ----------------------------------------------------------------------------------------

// The scan of the PE parsers over one .text section at `start`, skipping the relocation table
// and any candidate whose field overlaps a relocation place.
Positions referencePeScan(const Bytes& code, uint32_t start, uint32_t virtualSize, bool x64,
                          const DisassemblerWin32& pe)
{
    const auto& relocations = pe.directory(DisassemblerWin32::kBaseRelocationDirectory);
    const uint32_t* places = pe.abs32Places().data();
    const uint32_t* placesEnd = places + pe.abs32Places().size();
    Positions found;
    for (size_t p = 0; p < code.size();) {
        if (relocations.size != 0 && uint32_t(start + p) == relocations.rva) {
            p += relocations.size;
            continue;
        }
        const size_t field = referenceField(code, p, x64);
        const uint32_t place = uint32_t(start + p + field);
        const uint32_t* overlap = std::lower_bound(places, placesEnd, place >= 3 ? place - 3 : 0);
        const uint32_t target = field == 0 ? 0 : place + 4 + readU32(code, p + field);
        if (field == 0) {
            ++p;
        } else if (overlap != placesEnd && uint64_t(*overlap) < uint64_t(place) + 4) {
            p = p + field + 4 + size_t(int64_t(*overlap) - int64_t(place));
        } else if (target >= start && target < uint64_t(start) + virtualSize &&
                   target < pe.sizeOfImage()) {
            found.push_back(place);
            p += field + 4;
        } else {
            ++p;
        }
    }
    return found;
}

enum class PeLayout { kTableInReloc, kTableInText, kTextWrapping };

// A relocation block for random places of `page` between `from` and `to`.
Bytes randomBlock(std::mt19937* rng, bool is64, uint32_t page, uint32_t from, uint32_t to)
{
    std::vector<uint16_t> entries;
    for (size_t i = 0, n = (*rng)() % 40; i < n; ++i)
        entries.push_back(uint16_t((is64 ? 0xA000 : 0x3000) | (from + (*rng)() % (to - from))));
    return PeRelocationBlock(page, entries);
}

struct PeCase {
    Bytes image;
    Bytes code; // .text, 0x400 bytes
    uint32_t text;
};

// Random code in .text with relocation places at random spots of it, and the relocation table
// in .reloc or in the middle of the code. .text at the top of the address space wraps around,
// which sends the places looked up for overlaps back to the start.
PeCase peCase(std::mt19937* rng, bool is64, PeLayout layout)
{
    const bool wraps = layout == PeLayout::kTextWrapping;
    PeCase out;
    out.text = wraps ? 0xFFFFFE00u : 0x1000u;
    out.code = codeLike(rng, 0x400, out.text, out.text - 0x20, wraps ? 0xFFFFFFFFu : 0x1420u);
    Bytes table = wraps ? randomBlock(rng, is64, 0xFFFFF000u, 0xE00, 0x1000)
                        : randomBlock(rng, is64, 0x1000, 0, 0x400);
    if (wraps) {
        const Bytes low = randomBlock(rng, is64, 0, 0, 0x200);
        table.insert(table.end(), low.begin(), low.end());
    }
    PeImageSpec plan;
    plan.is64 = is64;
    plan.sizeOfImage = wraps ? 0xFFFFFFFFu : 0x4000u;
    plan.sections = {{".text", out.text, 0x400, 0x400, 0x400},
                     {".reloc", 0x2000, 0x200, 0x800, 0x200}};
    plan.length = 0xA00;
    const bool inText = layout == PeLayout::kTableInText;
    plan.relocationRva = inText ? out.text + 0x100 + (*rng)() % 0x100 : 0x2000;
    plan.relocationSize = uint32_t(table.size());
    if (inText)
        std::copy(table.begin(), table.end(), out.code.begin() + (plan.relocationRva - out.text));
    plan.content = {{0x400, out.code}, {0x800, table}};
    out.image = BuildPe(plan);
    return out;
}

TEST(PeX86Scan, AgreesWithTheRulesAroundRelocationPlacesAndTheTable)
{
    const PeLayout layouts[] = {PeLayout::kTableInReloc, PeLayout::kTableInText,
                                PeLayout::kTextWrapping};
    std::mt19937 rng(99);
    for (int round = 0; round < 600; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const bool is64 = round % 2 == 1;
        const PeCase plan = peCase(&rng, is64, layouts[round % 3]);
        DisassemblerWin32 pe(plan.image.data(), plan.image.size(), is64);
        ASSERT_EQ(pe.parseHeader(), nullptr);
        ASSERT_EQ(pe.findAbs32Places(), nullptr);
        const uint32_t* places = pe.abs32Places().data();
        ASSERT_TRUE(std::is_sorted(places, places + pe.abs32Places().size()));
        ASSERT_TRUE(pe.findRel32Places());
        const Positions found(pe.rel32Places().data(),
                              pe.rel32Places().data() + pe.rel32Places().size());
        Positions expected = referencePeScan(plan.code, plan.text, 0x400, is64, pe);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(found, expected);
    }
}

// --- Mach-O ------------------------------------------------------------------------------------

TEST(MachoX86Scan, AgreesWithTheRulesOnCodeLikeBytes)
{
    std::mt19937 rng(5);
    for (int round = 0; round < 300; ++round) {
        const bool is64 = round % 2 == 1;
        // Rebased, the 64-bit image is its __TEXT page; the 32-bit one keeps __PAGEZERO below.
        const std::vector<Range> segments = {{0, is64 ? 0x1000u : 0x2000u}};
        const uint32_t rva = is64 ? 0x400 : 0x1400;
        const Bytes code = codeLike(&rng, rng() % 0xC00, rva, 0, segments[0].end + 0x40);
        const MachoBytes image = BuildMacho(SmallMacho(is64, code));
        DisassemblerMacho parser(image.data(), image.size());
        ASSERT_TRUE(parser.parseHeader());
        DisassembledProgram program(parser.kind());
        ASSERT_TRUE(parser.disassemble(&program));
        Positions found;
        for (const FoundRel32& rel32 : rel32sOf(program))
            found.push_back(rel32.rva - rva);
        EXPECT_EQ(found, referenceScan(code, rva, is64, segments)) << "round " << round;
    }
}

// Two code sections whose file order is the reverse of their address order: the locations
// come out of the scan unsorted, and each section must still get all of its own.
TEST(MachoX86Scan, SectionsInReverseAddressOrder)
{
    std::mt19937 rng(6);
    for (int round = 0; round < 100; ++round) {
        const bool is64 = round % 2 == 1;
        const uint64_t base = is64 ? 0x100000000ull : 0x1000;
        MachoImageSpec plan;
        plan.is64 = is64;
        plan.length = 0x2000;
        plan.segments.push_back({"__PAGEZERO", 0, base, 0, 0, {}});
        MachoSegmentSpec high{"__TEXT", base + 0x1000, 0x1000, 0, 0x1000, {}};
        MachoSegmentSpec low{"__LOW", base, 0x1000, 0x1000, 0x1000, {}};
        const uint32_t highEnd = is64 ? 0x2000 : 0x3000; // the end of __TEXT, rebased
        const Bytes first = codeLike(&rng, rng() % 0xC00, highEnd - 0xC00, 0, highEnd);
        const Bytes second = codeLike(&rng, rng() % 0xC00, highEnd - 0x1C00, 0, highEnd);
        high.sections.push_back({base + 0x1400, first.size(), 0x400});
        low.sections.push_back({base + 0x400, second.size(), 0x1400});
        plan.segments.push_back(high);
        plan.segments.push_back(low);
        plan.content = {{0x400, first}, {0x1400, second}};
        const MachoBytes image = BuildMacho(plan);
        DisassemblerMacho parser(image.data(), image.size());
        ASSERT_TRUE(parser.parseHeader());
        DisassembledProgram program(parser.kind());
        ASSERT_TRUE(parser.disassemble(&program));
        std::vector<uint32_t> expected;
        for (const Bytes* code : {&first, &second}) {
            const uint32_t rva = parser.fileOffsetToRva(code == &first ? 0x400 : 0x1400);
            for (size_t field : referenceScan(*code, rva, is64, {{0, highEnd}}))
                expected.push_back(rva + uint32_t(field));
        }
        std::vector<uint32_t> found;
        for (const FoundRel32& rel32 : rel32sOf(program))
            found.push_back(rel32.rva);
        EXPECT_EQ(found, expected) << "round " << round;
    }
}

} // namespace
} // namespace deltapatch
