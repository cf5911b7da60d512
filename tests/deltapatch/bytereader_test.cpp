// Tests of the bounds-checked image reader: fields inside, at and past the end, offsets near the
// top of size_t, and that a failed read changes nothing.
#include "base/bytereader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace deltapatch {
namespace {

// The reads without a field name are the ones shown here. Trace: readU16 takes bytes 01 02
// little-endian as 0x0201 and moves to offset 2. readU32BigEndian takes 03..06 and moves to 6. The
// refused reads leave offset 6, and a later readU16 still succeeds, so a recorded failure does not
// block further reads. The final seek to 1 makes readU64 take bytes 02..09 as 0x0908070605040302.
TEST(ByteReaderTest, ReadsFieldsInBothOrdersAndStopsAtTheEnd)
{
    const std::vector<uint8_t> bytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
    ByteReader reader(bytes.data(), bytes.size());
    uint16_t u16 = 0;
    uint32_t u32 = 0;
    uint64_t u64 = 0;
    ASSERT_TRUE(reader.readU16(&u16));
    EXPECT_EQ(u16, 0x0201u);
    ASSERT_TRUE(reader.readU32BigEndian(&u32));
    EXPECT_EQ(u32, 0x03040506u);
    // Three bytes left: a four- and an eight-byte field do not fit and leave all as it was.
    u32 = 7;
    EXPECT_FALSE(reader.readU32(&u32));
    EXPECT_FALSE(reader.readU64(&u64));
    EXPECT_EQ(u32, 7u);
    EXPECT_EQ(reader.offset(), 6u);
    ASSERT_TRUE(reader.readU16(&u16));
    EXPECT_EQ(u16, 0x0807u);
    EXPECT_EQ(reader.remaining(), 1u);
    ASSERT_TRUE(reader.seek(1));
    ASSERT_TRUE(reader.readU64(&u64));
    EXPECT_EQ(u64, 0x0908070605040302u);
    EXPECT_EQ(reader.remaining(), 0u);
}

// fits(offset, size) must hold only when offset <= 16 and size <= 16 - offset. The SIZE_MAX rows
// are the ones a plain offset + size sum would pass after wrapping: 8 + SIZE_MAX wraps to 7, and
// (SIZE_MAX - 3) + 4 wraps to 0.
TEST(ByteReaderTest, OffsetAndSizeAreCheckedWithoutOverflow)
{
    const std::vector<uint8_t> bytes(16);
    ByteReader reader(bytes.data(), bytes.size());
    // Each row gives an offset and size to ask about in the 16-byte image, and whether the range
    // lies inside it.
    const struct {
        size_t offset;
        size_t size;
        bool fits;
    } rows[] = {
        {0, 16, true},           {16, 0, true},       {15, 1, true},
        {16, 1, false},          {17, 0, false},      {8, SIZE_MAX, false},
        {SIZE_MAX, 1, false},    {SIZE_MAX - 3, 4, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.offset) + " + " + std::to_string(row.size));
        EXPECT_EQ(reader.fits(row.offset, row.size), row.fits);
    }
    // seek accepts 16, the end itself, but not 17.
    EXPECT_FALSE(reader.seek(17));
    EXPECT_TRUE(reader.seek(10));
    // 10 + SIZE_MAX would wrap to 9, so skip has to refuse it without moving; the offset is still
    // 10 afterwards.
    EXPECT_FALSE(reader.skip(SIZE_MAX));
    EXPECT_EQ(reader.offset(), 10u);
    EXPECT_TRUE(reader.skip(6));
    EXPECT_EQ(reader.remaining(), 0u);
}

// Each row reads from a 16-byte image after moving to `start`; the first refused read names its
// field, the offset it was to start at and the size it wanted, and leaves the position alone.
TEST(ByteReaderTest, RefusedReadsNameTheirFieldAndOffset)
{
    const std::vector<uint8_t> bytes(16, 0xAB);
    // Each Op picks one reader call in the switch below; the rows name the operation to try.
    enum Op { U8, U16, U32, S32, U64, WORD32, WORD64, AT32, SEEK, SKIP, BYTES, SUB, ARRAY };
    const struct {
        const char* name;
        size_t start;
        Op op;
        size_t offset; // absolute offset or size, as the operation takes it
        uint64_t count;
        bool ok;
        // Where the failure record must point. For a seek this is the target, with size 0. For a
        // skip, readBytes or subArray it is the position the range would start at. For an array
        // the size is count times 4 (4 x 4 = 16 from offset 4 ends at 20). A product past the
        // range of size_t is reported as SIZE_MAX, as 2^62 x 4 is.
        size_t failedOffset;
        size_t failedSize;
    } rows[] = {
        {"u8 at the last byte", 15, U8, 0, 0, true, 0, 0},
        {"u8 at the end", 16, U8, 0, 0, false, 16, 1},
        {"u16 over the end", 15, U16, 0, 0, false, 15, 2},
        {"u32 ending at the end", 12, U32, 0, 0, true, 0, 0},
        {"u32 one past", 13, U32, 0, 0, false, 13, 4},
        {"s32 one past", 13, S32, 0, 0, false, 13, 4},
        {"u64 from the middle", 9, U64, 0, 0, false, 9, 8},
        {"32-bit word fits where 64 does not", 12, WORD32, 0, 0, true, 0, 0},
        {"64-bit word over the end", 12, WORD64, 0, 0, false, 12, 8},
        {"u32 at an offset past the end", 0, AT32, 17, 0, false, 17, 4},
        {"u32 at an offset near SIZE_MAX", 0, AT32, SIZE_MAX - 1, 0, false, SIZE_MAX - 1, 4},
        {"u32 at the top offset", 0, AT32, SIZE_MAX, 0, false, SIZE_MAX, 4},
        {"seek to the end", 0, SEEK, 16, 0, true, 0, 0},
        {"seek beyond the end", 3, SEEK, 17, 0, false, 17, 0},
        {"seek to SIZE_MAX", 3, SEEK, SIZE_MAX, 0, false, SIZE_MAX, 0},
        {"skip that wraps", 8, SKIP, SIZE_MAX - 4, 0, false, 8, SIZE_MAX - 4},
        {"bytes to the end", 4, BYTES, 12, 0, true, 0, 0},
        {"bytes one past", 4, BYTES, 13, 0, false, 4, 13},
        {"sub-range that wraps", 0, SUB, 8, SIZE_MAX, false, 8, SIZE_MAX},
        {"array that fits", 0, ARRAY, 4, 3, true, 0, 0},
        {"array one record too long", 0, ARRAY, 4, 4, false, 4, 16},
        {"array whose size overflows", 0, ARRAY, 4, uint64_t(1) << 62, false, 4, SIZE_MAX},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh reader for each row, because a reader keeps only its first failure and a
        // previous row's record would otherwise hide this one.
        ByteReader reader(bytes.data(), bytes.size());
        ASSERT_TRUE(reader.seek(row.start));
        uint8_t u8 = 0;
        uint16_t u16 = 0;
        uint32_t u32 = 0;
        int32_t s32 = 0;
        uint64_t u64 = 0;
        const uint8_t* pointer = nullptr;
        // Default-constructed so that subReader and subArray have a target to fill in.
        ByteReader sub;
        bool ok = false;
        switch (row.op) {
        case U8: ok = reader.readU8(&u8, "field"); break;
        case U16: ok = reader.readU16(&u16, "field"); break;
        case U32: ok = reader.readU32(&u32, "field"); break;
        case S32: ok = reader.readS32(&s32, "field"); break;
        case U64: ok = reader.readU64(&u64, "field"); break;
        case WORD32: ok = reader.readWord(false, &u64, "field"); break;
        case WORD64: ok = reader.readWord(true, &u64, "field"); break;
        case AT32: ok = reader.readU32At(row.offset, &u32, "field"); break;
        case SEEK: ok = reader.seek(row.offset, "field"); break;
        case SKIP: ok = reader.skip(row.offset, "field"); break;
        case BYTES: ok = reader.readBytes(row.offset, &pointer, "field"); break;
        case SUB: ok = reader.subReader(row.offset, size_t(row.count), &sub, "field"); break;
        case ARRAY: ok = reader.subArray(row.offset, row.count, 4, &sub, "field"); break;
        }
        EXPECT_EQ(ok, row.ok);
        // failed() must agree with the return value: set exactly when the call was refused.
        EXPECT_EQ(reader.failed(), !row.ok);
        if (row.ok)
            continue;
        EXPECT_STREQ(reader.failure().field, "field");
        EXPECT_EQ(reader.failure().offset, row.failedOffset);
        EXPECT_EQ(reader.failure().size, row.failedSize);
        // The position is still the row's start, and the outputs below are still zero, so nothing
        // was partly written.
        EXPECT_EQ(reader.offset(), row.start);
        EXPECT_EQ(u32, 0u);
        EXPECT_EQ(u64, 0u);
        EXPECT_EQ(pointer, nullptr);
    }
}

// readS32 turns FF FF FF FF into -1. The sub-reader covers bytes 4..7 and addresses them from 0,
// so offset 1 with 4 bytes runs past its 4. The parent still records "first" after that, so the
// sub-reader's failure stays in the sub-reader. Its position is still 4, so subReader does not
// advance it. readU64 from 4 wants 8 of the 5 bytes left and fails there. The later failure at 8
// does not replace that record.
TEST(ByteReaderTest, KeepsTheFirstFailureAndReadsSubRangesRelativeToTheirStart)
{
    const std::vector<uint8_t> bytes = {0xFF, 0xFF, 0xFF, 0xFF, 0x10, 0x20, 0x30, 0x40, 0x50};
    ByteReader reader(bytes.data(), bytes.size());
    int32_t s32 = 0;
    ASSERT_TRUE(reader.readS32(&s32));
    EXPECT_EQ(s32, -1);
    ByteReader sub;
    ASSERT_TRUE(reader.subReader(4, 4, &sub));
    uint32_t u32 = 0;
    ASSERT_TRUE(sub.readU32At(0, &u32));
    EXPECT_EQ(u32, 0x40302010u);
    EXPECT_FALSE(sub.readU32At(1, &u32, "inner"));
    EXPECT_EQ(sub.failure().offset, 1u);
    uint64_t u64 = 0;
    EXPECT_FALSE(reader.readU64(&u64, "first"));
    EXPECT_FALSE(reader.readU32At(8, &u32, "second"));
    EXPECT_STREQ(reader.failure().field, "first");
    EXPECT_EQ(reader.failure().offset, 4u);
}

} // namespace
} // namespace deltapatch
