// Tests of the ELF layout's address lookups against plain walks over the segment table.
#include "parsers/elf/elflayout.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace deltapatch {
namespace {

uint64_t endOf(uint64_t begin, uint64_t size)
{
    return size > UINT64_MAX - begin ? UINT64_MAX : begin + size;
}

// The first segment in table order whose memory and file bytes both reach the RVA maps it.
bool referenceFileOffset(const std::vector<ElfSegment>& segments, uint32_t rva, uint64_t* offset)
{
    for (const ElfSegment& s : segments) {
        const uint64_t size = std::min(s.memorySize, s.fileSize);
        if (size == 0 || rva < s.address || rva >= endOf(s.address, size))
            continue;
        const uint64_t distance = rva - s.address;
        if (distance > UINT64_MAX - s.offset)
            return false;
        *offset = s.offset + distance;
        return true;
    }
    return false;
}

bool referenceTarget(const std::vector<ElfSegment>& segments, uint32_t rva)
{
    for (const ElfSegment& s : segments) {
        if (s.type == kElfSegmentLoad && s.memorySize != 0 && rva >= s.address &&
            rva < endOf(s.address, s.memorySize))
            return true;
    }
    return false;
}

// Segments that overlap, nest, touch, map memory beyond their file bytes (or the reverse) and
// come in any order, a few of them far up or running past the end of the address space.
std::vector<ElfSegment> randomSegments(std::mt19937* rng)
{
    const uint32_t types[] = {kElfSegmentLoad, kElfSegmentLoad, 4, 6, 0x6474E552};
    std::vector<ElfSegment> segments((*rng)() % 16);
    for (ElfSegment& s : segments) {
        s.type = types[(*rng)() % 5];
        s.address = ((*rng)() % 64) * 0x100 + ((*rng)() % 4 == 0 ? (*rng)() % 0x100 : 0);
        if ((*rng)() % 16 == 0)
            s.address = (*rng)() % 2 ? 0xFFFFF000u : UINT64_MAX - 0x800;
        s.offset = (*rng)() % 8 == 0 ? UINT64_MAX - 0x100 : ((*rng)() % 64) * 0x80;
        s.memorySize = ((*rng)() % 5) * 0x300 + (*rng)() % 3;
        s.fileSize = (*rng)() % 3 == 0 ? s.memorySize : ((*rng)() % 5) * 0x300;
    }
    return segments;
}

// Every place where a segment begins or ends, the RVAs around it, and some others.
std::vector<uint32_t> probes(const std::vector<ElfSegment>& segments, std::mt19937* rng)
{
    std::vector<uint32_t> rvas = {0, 1, 0xFFFFFFFFu};
    for (const ElfSegment& s : segments) {
        for (uint64_t edge : {s.address, s.address + s.memorySize, s.address + s.fileSize}) {
            for (int delta = -2; delta <= 2; ++delta)
                rvas.push_back(static_cast<uint32_t>(edge + delta));
        }
    }
    for (int i = 0; i < 64; ++i)
        rvas.push_back((*rng)() % 0x8000);
    return rvas;
}

TEST(ElfLayout, LookupsAgreeWithAWalkOverTheSegments)
{
    std::mt19937 rng(314);
    for (int round = 0; round < 3000; ++round) {
        const std::vector<ElfSegment> segments = randomSegments(&rng);
        ElfLayout layout;
        for (const ElfSegment& s : segments)
            ASSERT_TRUE(layout.addSegment(s));
        ASSERT_TRUE(layout.finish());
        for (uint32_t rva : probes(segments, &rng)) {
            SCOPED_TRACE("round " + std::to_string(round) + " rva " + std::to_string(rva));
            uint64_t expected = 0;
            uint64_t offset = 0;
            const bool mapped = referenceFileOffset(segments, rva, &expected);
            ASSERT_EQ(layout.rvaToFileOffset(rva, &offset), mapped);
            if (mapped) {
                ASSERT_EQ(offset, expected);
            }
            ASSERT_EQ(layout.isValidTarget(rva), referenceTarget(segments, rva));
        }
    }
}

} // namespace
} // namespace deltapatch
