// Tests of the bounds-checked image reader: fields inside, at and past the end, offsets near the
// top of size_t, and that a failed read changes nothing.
#include "base/bytereader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace deltapatch {
namespace {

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

TEST(ByteReaderTest, OffsetAndSizeAreCheckedWithoutOverflow)
{
    const std::vector<uint8_t> bytes(16);
    ByteReader reader(bytes.data(), bytes.size());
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
    EXPECT_FALSE(reader.seek(17));
    EXPECT_TRUE(reader.seek(10));
    EXPECT_FALSE(reader.skip(SIZE_MAX));
    EXPECT_EQ(reader.offset(), 10u);
    EXPECT_TRUE(reader.skip(6));
    EXPECT_EQ(reader.remaining(), 0u);
}

} // namespace
} // namespace deltapatch
