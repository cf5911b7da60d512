// Tests of the engine's byte cursor, byte buffer, varint32 coding, stream sets and growable arrays.
#include <deltapatch/streams.h>

#include <gtest/gtest.h>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include <deltapatch/bufferallocation.h>

// The allocation-failure cases ask for impossible sizes; under AddressSanitizer those must
// come back as null, as they do from the plain allocator.
extern "C" const char* __asan_default_options()
{
    // AddressSanitizer reads this option string at start-up. Without it, the impossible sizes
    // asked for below would end the process instead of returning null.
    return "allocator_may_return_null=1";
}

namespace deltapatch {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies the whole content of the sink.
Bytes bytesOf(const ByteSink& sink)
{
    return Bytes(sink.data(), sink.data() + sink.length());
}

// Copies only the bytes the source has not yet consumed, from its current position to its end.
Bytes bytesOf(const ByteSource& source)
{
    return Bytes(source.current(), source.end());
}

// Takes a by value, so the caller's vector is left untouched.
Bytes concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The four bytes that every serialised stream set starts with. A set whose first byte differs is
// refused.
const Bytes kMagic = {0xEA, 0x9A, 0xCA, 0x09};
// A size that no allocator can satisfy.
const size_t kImpossible = SIZE_MAX / 2;

// --- varint32 --------------------------------------------------------------------------------

TEST(Varint32, Read)
{
    // One case: the input, whether the read succeeds, the value, and how many bytes it takes.
    // consumed is 0 on every failing row, so a failed read must leave the source where it was.
    struct Row {
        Bytes in;
        bool ok;
        uint32_t value;
        size_t consumed;
    };
    // For example, 300 is {0xAC, 0x02}: 0xAC & 0x7F = 44, plus 2 << 7 = 256, gives 300. The
    // trailing 0xFF must stay unread.
    const Row rows[] = {
        {{}, false, 0, 0},
        {{0x00}, true, 0, 1},
        {{0x7F}, true, 127, 1},
        {{0xAC, 0x02, 0xFF}, true, 300, 2}, // stops after the value
        {{0x80, 0x80, 0x80, 0x80, 0x10}, true, 0, 5}, // only the low four bits of byte five count
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, true, 0xFFFFFFFFu, 5},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, true, 0xFFFFFFFFu, 5},
        {{0x80, 0x80, 0x80, 0x80, 0x80}, false, 0, 0}, // a sixth byte is never read
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, false, 0, 0},
        {{0x80, 0x80}, false, 0, 0}, // truncated
    };
    for (const Row& row : rows) {
        ByteSource source(row.in.data(), row.in.size());
        uint32_t value = 12345;
        EXPECT_EQ(source.readVarint32(&value), row.ok) << ::testing::PrintToString(row.in);
        if (row.ok) {
            EXPECT_EQ(value, row.value) << ::testing::PrintToString(row.in);
        }
        // The bytes taken are computed as the input size minus what the source still holds.
        EXPECT_EQ(row.in.size() - source.remaining(), row.consumed) << ::testing::PrintToString(row.in);
    }
}

// The format's rule, byte by byte: at most five bytes, the fifth below 0x80 and only its low
// four bits counted; false when the bytes run out first.
bool referenceVarint32(const Bytes& in, uint32_t* value, size_t* length)
{
    // Builds the value seven bits per byte, little end first, and stops at the first byte below
    // 0x80.
    uint32_t result = 0;
    for (size_t i = 0; i < 5; ++i) {
        // Fails when the input ends before a final byte, or when the fifth byte still has its
        // continuation bit set.
        if (i == in.size() || (i == 4 && in[i] >= 0x80))
            return false;
        // The fifth byte can only supply bits 28 to 31, so only its low four bits are shifted in.
        result |= i == 4 ? uint32_t(in[i] & 0x0F) << 28 : uint32_t(in[i] & 0x7F) << (7 * i);
        if (in[i] < 0x80) {
            *value = result;
            *length = i + 1;
            return true;
        }
    }
    return false;
}

// Every string of up to six bytes from an alphabet of the bytes that matter, read where the
// source ends with it: short sources take the careful path, five bytes or more the quick one.
TEST(Varint32, ReadsEveryShortStringAsTheRuleSays)
{
    // Bytes just below and above the edges that matter: the continuation bit (0x7F/0x80) and the
    // four bits the fifth byte may use (0x0F/0x10).
    const uint8_t alphabet[] = {0x00, 0x01, 0x0F, 0x10, 0x7F, 0x80, 0x81, 0xFF};
    // Lengths 0 through 6 give 1 + 8 + ... + 262144 = 299593 strings in all.
    for (size_t length = 0; length <= 6; ++length) {
        size_t combinations = 1;
        for (size_t i = 0; i < length; ++i)
            combinations *= sizeof alphabet;
        for (size_t c = 0; c < combinations; ++c) {
            Bytes in(length);
            // Reads c as a base-8 number whose digit i picks byte i. For example, c = 9 at length
            // 2 gives {0x01, 0x01}.
            for (size_t i = 0, rest = c; i < length; ++i, rest /= sizeof alphabet)
                in[i] = alphabet[rest % sizeof alphabet];
            uint32_t expected = 0;
            size_t expectedLength = 0;
            const bool ok = referenceVarint32(in, &expected, &expectedLength);
            ByteSource source(in.data(), in.size());
            uint32_t value = 0;
            ASSERT_EQ(source.readVarint32(&value), ok) << ::testing::PrintToString(in);
            // A failing read must take no bytes, and a successful one exactly the bytes the
            // reference used.
            ASSERT_EQ(in.size() - source.remaining(), ok ? expectedLength : 0u)
                << ::testing::PrintToString(in);
            if (ok)
                ASSERT_EQ(value, expected) << ::testing::PrintToString(in);
        }
    }
}

TEST(Varint32, WriteAndReadBack)
{
    struct Row {
        uint32_t value;
        Bytes out;
    };
    // Each row is a value and its exact encoding. 0x0FFFFFFF has 28 bits, the most that four bytes
    // can carry; one bit more needs a fifth byte, whose value here is 0x0F.
    const Row rows[] = {
        {0, {0x00}},
        {127, {0x7F}},
        {128, {0x80, 0x01}},
        {300, {0xAC, 0x02}},
        {0x0FFFFFFF, {0xFF, 0xFF, 0xFF, 0x7F}},
        {0xFFFFFFFFu, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
    };
    for (const Row& row : rows) {
        ByteSink sink;
        ASSERT_TRUE(sink.writeVarint32(row.value));
        EXPECT_EQ(bytesOf(sink), row.out) << row.value;
        ByteSource source = sink.asSource();
        uint32_t back = 0;
        EXPECT_TRUE(source.readVarint32(&back) && source.empty());
        EXPECT_EQ(back, row.value);
    }
}

TEST(Varint32, SignedWriteAndReadBack)
{
    struct Row {
        int32_t value;
        Bytes out;
    };
    // The signed encoding maps 0, -1, 1, -2, ... to 0, 1, 2, 3, ... So INT32_MAX becomes
    // 0xFFFFFFFE and INT32_MIN becomes 0xFFFFFFFF, both five bytes long.
    const Row rows[] = {
        {0, {0x00}},
        {-1, {0x01}},
        {1, {0x02}},
        {-2, {0x03}},
        {INT32_MAX, {0xFE, 0xFF, 0xFF, 0xFF, 0x0F}},
        {INT32_MIN, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
    };
    for (const Row& row : rows) {
        ByteSink sink;
        ASSERT_TRUE(sink.writeVarint32Signed(row.value));
        EXPECT_EQ(bytesOf(sink), row.out) << row.value;
        ByteSource source = sink.asSource();
        int32_t back = 0;
        EXPECT_TRUE(source.readVarint32Signed(&back) && source.empty());
        EXPECT_EQ(back, row.value);
    }
    // A default source is empty, so a signed read fails.
    ByteSource empty;
    int32_t value = 0;
    EXPECT_FALSE(empty.readVarint32Signed(&value));
}

// A size that does not fit in 32 bits is a programming error that ends the process.
TEST(Varint32DeathTest, SizeAbove32BitsEndsProcess)
{
    // Where size_t has 32 bits, no size can exceed the limit.
    if (sizeof(size_t) <= 4)
        GTEST_SKIP() << "sizes fit in 32 bits here";
    ByteSink fits;
    // The largest size that fits still encodes, in five bytes.
    ASSERT_TRUE(fits.writeSizeVarint32(0xFFFFFFFFu));
    EXPECT_EQ(fits.length(), 5u);
    // A log sink that prints each message to stderr, where the death test's pattern looks for the
    // assertion text.
    struct StderrSink : LogBase {
        void flush() override {}
        void hook1(int) override {}
        void write(const std::string& message, int, const std::string&, uint64_t, const std::string&,
                   const std::string&) override
        {
            std::fputs(message.c_str(), stderr);
        }
    };
    // The statement runs in a child process, which must exit with code 1. Its stderr must match
    // the whole assertion line, source path and line included, so changing that text or its place
    // breaks this test.
    EXPECT_EXIT(
        {
            StderrSink sink;
            ByteSink tooBig;
            tooBig.writeSizeVarint32(size_t(1) << 32);
        },
        ::testing::ExitedWithCode(1),
        "^Assertion \"value == narrowed_value\" failed at \\.\\./\\.\\./deps/deltapatch/src/lib/streams:209; $");
}

// --- ByteSource ------------------------------------------------------------------------------

TEST(ByteSource, ReadAndSkipFailWithoutConsuming)
{
    // A read or skip longer than what remains fails and takes nothing. A read of zero bytes
    // succeeds.
    const Bytes in = {1, 2, 3, 4};
    ByteSource source(in.data(), in.size());
    uint8_t out[8] = {};
    EXPECT_FALSE(source.read(out, 5));
    EXPECT_FALSE(source.skip(5));
    EXPECT_EQ(source.remaining(), 4u);
    EXPECT_TRUE(source.read(out, 0));
    ASSERT_TRUE(source.read(out, 2));
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 2);
    EXPECT_TRUE(source.skip(2));
    EXPECT_TRUE(source.empty());
    EXPECT_FALSE(source.skip(1));
    EXPECT_FALSE(source.read(out, 1));
}

// --- ByteSink --------------------------------------------------------------------------------

TEST(ByteSink, GrowsFrom256ByDoubling)
{
    // Capacity starts at 256 and doubles until the content fits. For example, 256 + 1 + 300 = 557
    // bytes go 256 → 512 → 1024.
    struct Row {
        std::vector<size_t> writes; // sizes written one after the other
        size_t capacity;
    };
    const Row rows[] = {
        {{1}, 256},
        {{256}, 256},
        {{257}, 512},
        {{200, 100}, 512},
        {{1000}, 1024},
        {{256, 1, 300}, 1024},
    };
    for (const Row& row : rows) {
        ByteSink sink;
        Bytes expected;
        for (size_t n : row.writes) {
            // Each chunk is filled with a value derived from its position, so bytes put in the
            // wrong place or order show up.
            const Bytes chunk(n, static_cast<uint8_t>(expected.size() + n));
            ASSERT_TRUE(sink.write(chunk.data(), n));
            expected = concat(expected, chunk);
        }
        EXPECT_EQ(sink.capacity(), row.capacity) << ::testing::PrintToString(row.writes);
        EXPECT_EQ(bytesOf(sink), expected);
    }
}

// Writes that just fit, fill the last free bytes or need one more are all kept, and growth
// happens exactly when the room runs out, for plain bytes and for varints of every length.
TEST(ByteSink, WritesAtTheEdgeOfTheCapacity)
{
    // The largest and smallest values for each varint length from one to five bytes.
    const uint32_t values[] = {0, 127, 128, 0x3FFF, 0x4000, 0x1FFFFF, 0x200000, 0xFFFFFFFFu};
    // With 245 to 256 bytes already used, every varint length lands before, on or past the
    // 256-byte edge. For example, used = 252 plus five bytes gives 257, which needs 512.
    for (size_t used = 245; used <= 256; ++used) {
        for (uint32_t value : values) {
            ByteSink sink;
            const Bytes start(used, 0x5A);
            ASSERT_TRUE(sink.write(start.data(), start.size()));
            ASSERT_EQ(sink.capacity(), 256u);
            Bytes expected = start;
            // The expected encoding: seven bits per byte, with the high bit set on every byte but
            // the last.
            for (uint32_t v = value; ; v >>= 7) {
                expected.push_back(static_cast<uint8_t>(v >= 0x80 ? (v & 0x7F) | 0x80 : v));
                if (v < 0x80)
                    break;
            }
            ASSERT_TRUE(sink.writeVarint32(value));
            EXPECT_EQ(bytesOf(sink), expected) << used << " " << value;
            EXPECT_EQ(sink.capacity(), expected.size() > 256 ? 512u : 256u) << used << " " << value;
            // Filling the last free bytes keeps the buffer; one byte more doubles it.
            const Bytes fill(sink.capacity() - sink.length(), 0xC3);
            ASSERT_TRUE(sink.write(fill.data(), fill.size()));
            const size_t full = sink.capacity();
            ASSERT_TRUE(sink.write("x", 1));
            EXPECT_EQ(sink.capacity(), 2 * full);
            expected = concat(concat(expected, fill), Bytes{'x'});
            EXPECT_EQ(bytesOf(sink), expected) << used << " " << value;
        }
    }
}

TEST(ByteSink, EmptyWritesSucceedUntilTheSinkFails)
{
    // Writing nothing into an empty sink allocates nothing, and data stays null.
    ByteSink sink;
    EXPECT_TRUE(sink.write(nullptr, 0));
    EXPECT_EQ(sink.data(), nullptr);
    EXPECT_EQ(sink.capacity(), 0u);
    ASSERT_TRUE(sink.write("ab", 2));
    EXPECT_TRUE(sink.write(nullptr, 0));
    EXPECT_EQ(bytesOf(sink), (Bytes{'a', 'b'}));
    // Once an allocation has failed, even an empty write reports failure and the content is gone.
    EXPECT_FALSE(sink.reserve(kImpossible));
    EXPECT_FALSE(sink.write(nullptr, 0));
    EXPECT_FALSE(sink.write("c", 1));
    EXPECT_FALSE(sink.writeVarint32(0x12345));
    EXPECT_EQ(sink.length(), 0u);
}

TEST(ByteSink, ReserveKeepsContent)
{
    // A small reservation still gets the 256-byte minimum, while a larger one is taken as asked
    // (1000, not a power of two). A smaller reservation never shrinks the buffer.
    ByteSink sink;
    ASSERT_TRUE(sink.reserve(10));
    EXPECT_EQ(sink.capacity(), 256u);
    ASSERT_TRUE(sink.write("abc", 3));
    ASSERT_TRUE(sink.reserve(1000));
    EXPECT_EQ(sink.capacity(), 1000u);
    ASSERT_TRUE(sink.reserve(5));
    EXPECT_EQ(sink.capacity(), 1000u);
    EXPECT_EQ(bytesOf(sink), (Bytes{'a', 'b', 'c'}));
}

// Growing frees the old buffer; bytes taken from it must be copied first.
TEST(ByteSink, WriteOfItsOwnBytesWhileGrowing)
{
    // 256 one-byte varints fill the 256-byte buffer exactly, so the next write must grow while its
    // source lies inside the sink.
    ByteSink sink;
    Bytes expected;
    for (int i = 0; i < 256; ++i) {
        ASSERT_TRUE(sink.writeVarint32(i % 100));
        expected.push_back(static_cast<uint8_t>(i % 100));
    }
    ASSERT_EQ(sink.capacity(), sink.length());
    ASSERT_TRUE(sink.write(sink.data() + 1, 200));
    EXPECT_EQ(bytesOf(sink), concat(expected, Bytes(expected.begin() + 1, expected.begin() + 201)));
}

// Large buffers are mapped rather than malloc'd; growing into, across and within that range
// must keep every byte.
TEST(ByteSink, GrowthAcrossTheLargeBufferSizeKeepsBytes)
{
    ByteSink sink;
    Bytes chunk(100 * 1000);
    // Writes 100000-byte chunks until the sink holds three times kLargeBufferSize. The byte at
    // offset j of chunk i is i * 131 + j.
    for (size_t i = 0; sink.length() < 3 * kLargeBufferSize; ++i) {
        for (size_t j = 0; j < chunk.size(); ++j)
            chunk[j] = static_cast<uint8_t>(i * 131 + j);
        ASSERT_TRUE(sink.write(chunk.data(), chunk.size()));
    }
    // Writes 2 * kLargeBufferSize bytes taken from offset 5 of its own buffer while that buffer
    // has to grow.
    ASSERT_TRUE(sink.write(sink.data() + 5, 2 * kLargeBufferSize)); // its own bytes, growing
    // firstPart is the length before that self-copy.
    const size_t firstPart = sink.length() - 2 * kLargeBufferSize;
    for (size_t k = 0; k < firstPart; ++k)
        ASSERT_EQ(sink.data()[k], static_cast<uint8_t>((k / chunk.size()) * 131 + k % chunk.size())) << k;
    EXPECT_EQ(0, std::memcmp(sink.data() + 5, sink.data() + firstPart, 2 * kLargeBufferSize));
    // x & (x - 1) is zero only for powers of two (or zero). Growth past the large size must still
    // have stayed on the doubling sequence.
    EXPECT_EQ(sink.capacity() & (sink.capacity() - 1), 0u); // still doubling from 256
}

TEST(ByteSink, AllocationFailureIsSticky)
{
    // After a failed reservation the sink drops its content, reports capacity 0xFFFFFFFF and no
    // free space, and refuses every write. Only clear lets it work again.
    ByteSink sink;
    ASSERT_TRUE(sink.write("abc", 3));
    EXPECT_FALSE(sink.reserve(kImpossible));
    EXPECT_TRUE(sink.failed());
    EXPECT_EQ(sink.capacity(), 0xFFFFFFFFu);
    EXPECT_EQ(sink.length(), 0u);
    EXPECT_EQ(sink.data(), nullptr);
    EXPECT_EQ(sink.freeSpace(), 0u);
    EXPECT_FALSE(sink.write("x", 1));
    EXPECT_FALSE(sink.writeVarint32(1));
    EXPECT_FALSE(sink.reserve(1));
    EXPECT_FALSE(sink.commit(1));
    ByteSink other;
    ASSERT_TRUE(other.write("y", 1));
    // A failed append leaves the other sink's byte where it was.
    EXPECT_FALSE(sink.append(&other));
    EXPECT_EQ(other.length(), 1u);

    sink.clear();
    EXPECT_FALSE(sink.failed());
    EXPECT_TRUE(sink.write("x", 1));
}

// A failed sink lost its bytes, so passing it on as if it were empty would corrupt the result.
TEST(ByteSink, FailedSinkIsNotAppendedOrSerialised)
{
    // Appending a failed sink is refused and leaves the destination unchanged.
    ByteSink dest;
    ASSERT_TRUE(dest.write("d", 1));
    ByteSink failedSink;
    failedSink.reserve(kImpossible);
    ASSERT_TRUE(failedSink.failed());
    EXPECT_FALSE(dest.append(&failedSink));
    EXPECT_EQ(bytesOf(dest), Bytes{'d'});

    ByteSinkSet set;
    // One failed stream is enough to make serialising the whole set fail.
    set.stream(3)->reserve(kImpossible);
    ByteSink out;
    EXPECT_FALSE(set.copyToOneStream(&out));

    ByteSinkSet outer;
    ByteSinkSet inner;
    inner.stream(1)->reserve(kImpossible);
    // Nesting a set with a failed stream is refused as well.
    EXPECT_FALSE(outer.writeSet(&inner));
}

TEST(ByteSink, LengthOverflowFailsWithoutBreakingSink)
{
    // A length so large that adding it overflows is refused without marking the sink failed, so
    // the earlier bytes and later writes are kept.
    ByteSink sink;
    ASSERT_TRUE(sink.write("ab", 2));
    const uint8_t byte = 0;
    EXPECT_FALSE(sink.write(&byte, SIZE_MAX));
    EXPECT_FALSE(sink.write(&byte, SIZE_MAX - 1));
    EXPECT_FALSE(sink.failed());
    EXPECT_TRUE(sink.write("c", 1));
    EXPECT_EQ(bytesOf(sink), (Bytes{'a', 'b', 'c'}));
}

TEST(ByteSink, AppendEmptiesTheOther)
{
    // Appending takes over the other sink's bytes and leaves it with no buffer at all.
    ByteSink sink;
    ByteSink other;
    ASSERT_TRUE(sink.write("ab", 2));
    ASSERT_TRUE(other.write("cde", 3));
    ASSERT_TRUE(sink.append(&other));
    EXPECT_EQ(bytesOf(sink), (Bytes{'a', 'b', 'c', 'd', 'e'}));
    EXPECT_EQ(other.length(), 0u);
    EXPECT_EQ(other.capacity(), 0u);
    EXPECT_EQ(other.data(), nullptr);
    EXPECT_TRUE(sink.append(&other)); // an empty sink appends nothing
    EXPECT_EQ(sink.length(), 5u);
    // Appending a sink to itself is refused, since emptying the source would also empty the
    // destination.
    EXPECT_FALSE(sink.append(&sink)); // would empty the sink it just filled
    EXPECT_EQ(sink.length(), 5u);
}

// Into an empty sink the other's buffer moves; a larger reservation of the sink stays.
TEST(ByteSink, AppendToAnEmptySinkKeepsTheLargerBuffer)
{
    const Bytes big(5000, 0x42);
    // The other sink's 5000 bytes give it capacity 8192 (256 doubled five times). The results are
    // therefore 8192 for reservations 0 and 100, and 65536 for the last.
    for (const size_t reserved : {size_t(0), size_t(100), size_t(1) << 16}) {
        ByteSink sink;
        ASSERT_TRUE(reserved == 0 || sink.reserve(reserved));
        ByteSink other;
        ASSERT_TRUE(other.write(big.data(), big.size()));
        const size_t otherCapacity = other.capacity();
        ASSERT_TRUE(sink.append(&other));
        EXPECT_EQ(bytesOf(sink), big) << reserved;
        EXPECT_EQ(sink.capacity(), std::max(reserved, otherCapacity)) << reserved;
        EXPECT_EQ(other.length(), 0u);
        EXPECT_EQ(other.capacity(), 0u);
        ASSERT_TRUE(sink.write("x", 1));
        EXPECT_EQ(sink.length(), big.size() + 1);
    }
}

// tail points at the free bytes after the content. commit makes the bytes written there part of
// the length, and fails for more than the free space.
TEST(ByteSink, WriteInPlaceThenCommit)
{
    ByteSink sink;
    ASSERT_TRUE(sink.write("a", 1));
    ASSERT_TRUE(sink.reserve(sink.length() + 4));
    sink.tail()[0] = 'b';
    sink.tail()[1] = 'c';
    ASSERT_TRUE(sink.commit(2));
    EXPECT_FALSE(sink.commit(sink.freeSpace() + 1));
    EXPECT_EQ(bytesOf(sink), (Bytes{'a', 'b', 'c'}));
}

// --- stream sets -----------------------------------------------------------------------------

TEST(StreamSet, SplitBytes)
{
    // A serialised set is the magic, a varint stream count, one varint length per stream, then the
    // bodies in stream order. The lengths must account for every byte after them exactly.
    struct Row {
        const char* what;
        Bytes in;
        bool ok;
        std::vector<Bytes> streams;
    };
    // Two streams of lengths 1 and 2, holding 0xAA and 0xBB 0xCC.
    const Bytes example = concat(kMagic, {0x02, 0x01, 0x02, 0xAA, 0xBB, 0xCC});
    const Row rows[] = {
        {"two streams", example, true, {{0xAA}, {0xBB, 0xCC}}},
        {"trailing byte", concat(example, {0xDD}), false, {}},
        {"missing byte", Bytes(example.begin(), example.end() - 1), false, {}},
        {"no streams", concat(kMagic, {0x00}), true, {}},
        {"ten empty streams", concat(kMagic, {0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), true,
         std::vector<Bytes>(10)},
        {"eleven streams", concat(kMagic, {0x0B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), false, {}},
        {"wrong magic", {0xEB, 0x9A, 0xCA, 0x09, 0x00}, false, {}},
        {"empty", {}, false, {}},
        {"magic only", kMagic, false, {}},
        {"truncated lengths", concat(kMagic, {0x02, 0x01}), false, {}},
        // 0xFFFFFFFF + 2 wraps to 1 in 32 bits, which equals the one body byte.
        {"lengths wrapping", concat(kMagic, {0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x02, 0xAA}), false, {}},
        {"huge lengths", concat(kMagic, {0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}),
         false, {}},
    };
    // On failure every stream of the set must read nothing, up to kMaxStreams, so no partial split
    // is left behind.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ByteSourceSet set;
        ASSERT_EQ(set.init(row.in.data(), row.in.size()), row.ok);
        if (!row.ok) {
            uint8_t byte = 0;
            for (size_t i = 0; i < kMaxStreams; ++i)
                EXPECT_FALSE(set.stream(i)->read(&byte, 1));
            continue;
        }
        ASSERT_EQ(set.count(), row.streams.size());
        for (size_t i = 0; i < set.count(); ++i)
            EXPECT_EQ(bytesOf(*set.stream(i)), row.streams[i]) << "stream " << i;
        // Asking for a stream past the count gives null.
        EXPECT_EQ(set.stream(set.count()), nullptr);
    }
}

TEST(StreamSet, CopyOfFreshSetDeclaresTenEmptyStreams)
{
    // A fresh sink set has ten streams, so it serialises as count 0x0A followed by ten zero
    // lengths.
    ByteSinkSet set;
    EXPECT_EQ(set.count(), 10u);
    EXPECT_EQ(set.stream(10), nullptr);
    ByteSink out;
    ASSERT_TRUE(set.copyToOneStream(&out));
    EXPECT_EQ(bytesOf(out), concat(kMagic, {0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(StreamSet, CopyAppendsAndReleasesStreams)
{
    // Copying appends after the 'P' already in out and leaves each stream of the set empty.
    ByteSinkSet set;
    ASSERT_TRUE(set.stream(0)->write("\xAA", 1));
    const Bytes big(300, 0x55);
    ASSERT_TRUE(set.stream(9)->write(big.data(), big.size()));
    ByteSink out;
    ASSERT_TRUE(out.write("P", 1));
    ASSERT_TRUE(set.copyToOneStream(&out));
    for (size_t i = 0; i < set.count(); ++i)
        EXPECT_EQ(set.stream(i)->length(), 0u);

    // Lengths 1 for stream 0 and 300 for stream 9, where 300 is the varint 0xAC 0x02.
    const Bytes header = concat(kMagic, {0x0A, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0xAC, 0x02});
    EXPECT_EQ(bytesOf(out), concat(concat(concat({'P'}, header), {0xAA}), big));
    ByteSourceSet back;
    // Starts after the 'P' so that the set's magic comes first.
    ASSERT_TRUE(back.init(out.data() + 1, out.length() - 1));
    EXPECT_EQ(bytesOf(*back.stream(0)), Bytes{0xAA});
    EXPECT_EQ(bytesOf(*back.stream(9)), big);
}

TEST(StreamSet, NestedSetsRoundTripStreamByStream)
{
    // writeSet puts each inner set's count, lengths and stream 0 into the outer stream 0, and
    // appends its other streams to the outer streams of the same index.
    ByteSinkSet outer;
    ByteSinkSet first;
    ASSERT_TRUE(first.stream(0)->write("\x01", 1));
    ASSERT_TRUE(first.stream(2)->write("\x21\x22", 2));
    ByteSinkSet second;
    ASSERT_TRUE(second.stream(0)->write("\x02", 1));
    ASSERT_TRUE(second.stream(2)->write("\x23", 1));
    ByteSinkSet empty;
    ASSERT_TRUE(outer.writeSet(&first));
    ASSERT_TRUE(outer.writeSet(&empty));
    ASSERT_TRUE(outer.writeSet(&second));
    // Nesting empties the inner set's streams.
    EXPECT_EQ(first.stream(2)->length(), 0u);

    // stream 0: count and lengths of each inner set, each followed by its stream 0
    EXPECT_EQ(bytesOf(*outer.stream(0)), (Bytes{3, 1, 0, 2, 0x01, 0, 3, 1, 0, 1, 0x02}));
    EXPECT_EQ(outer.stream(1)->length(), 0u);
    EXPECT_EQ(bytesOf(*outer.stream(2)), (Bytes{0x21, 0x22, 0x23}));

    ByteSink serial;
    ASSERT_TRUE(outer.copyToOneStream(&serial));
    ByteSourceSet in;
    ASSERT_TRUE(in.init(serial.asSource()));
    ByteSourceSet a, b, c;
    ASSERT_TRUE(in.readSet(&a));
    // The outer set counts as consumed only after all three nested sets are read.
    EXPECT_FALSE(in.allConsumed());
    ASSERT_TRUE(in.readSet(&b));
    ASSERT_TRUE(in.readSet(&c));
    EXPECT_TRUE(in.allConsumed());
    EXPECT_EQ(bytesOf(*a.stream(0)), Bytes{0x01});
    EXPECT_EQ(bytesOf(*a.stream(2)), (Bytes{0x21, 0x22}));
    EXPECT_TRUE(b.allConsumed());
    EXPECT_EQ(bytesOf(*c.stream(0)), Bytes{0x02});
    EXPECT_EQ(bytesOf(*c.stream(2)), Bytes{0x23});
    // Streams the writer trimmed read as empty.
    ASSERT_NE(c.stream(7), nullptr);
    EXPECT_TRUE(c.stream(7)->empty());
    // A fourth read fails once nothing is left.
    EXPECT_FALSE(in.readSet(&a));
}

TEST(StreamSet, NestedReadFailsWithoutConsuming)
{
    struct Row {
        const char* what;
        std::vector<Bytes> outer; // bodies of the outer set
        bool ok;
    };
    // Each row lists the bodies of the outer streams. For example, {2, 0, 2}, {0xBB} declares two
    // inner streams, the second two bytes long, while outer stream 1 holds only one byte.
    const Row rows[] = {
        {"count 11", {{11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}, false},
        {"body longer than stream 0", {{1, 2, 0xAA}}, false},
        {"body longer than stream 1", {{2, 0, 2}, {0xBB}}, false},
        {"stream beyond outer count", {{2, 0, 1}}, false},
        {"empty stream beyond outer count", {{2, 1, 0, 0xAA}}, true},
        {"truncated lengths", {{3, 0}}, false},
        {"empty stream 0", {{}}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Each length fits in one varint byte because every body is shorter than 128 bytes.
        Bytes serial = concat(kMagic, {static_cast<uint8_t>(row.outer.size())});
        Bytes bodies;
        for (const Bytes& body : row.outer) {
            serial.push_back(static_cast<uint8_t>(body.size()));
            bodies = concat(bodies, body);
        }
        serial = concat(serial, bodies);
        ByteSourceSet outer;
        ASSERT_TRUE(outer.init(serial.data(), serial.size()));
        ByteSourceSet inner;
        EXPECT_EQ(outer.readSet(&inner), row.ok);
        if (!row.ok) {
            // A failed nested read leaves the outer stream 0 unread.
            EXPECT_EQ(bytesOf(*outer.stream(0)), row.outer[0]);
        }
    }
}

// --- GrowableArray ---------------------------------------------------------------------------

template <typename T> T valueAt(size_t i)
{
    // Gives each index a distinct value of the element type.
    return static_cast<T>(i * 7 + 1);
}
template <> void* valueAt<void*>(size_t i)
{
    // Distinct, non-null pointer values; the array only stores them and never dereferences them.
    return reinterpret_cast<void*>(i * 8 + 8);
}

template <typename T> class GrowableArrayTest : public ::testing::Test {};
using ElementTypes = ::testing::Types<uint32_t, int32_t, void*>;
TYPED_TEST_SUITE(GrowableArrayTest, ElementTypes);

TYPED_TEST(GrowableArrayTest, PushBackGrowsAndKeepsValues)
{
    GrowableArray<TypeParam> array;
    for (size_t i = 0; i < 1000; ++i)
        ASSERT_TRUE(array.push_back(valueAt<TypeParam>(i)));
    // Pushing an element of the array itself exactly when it must grow.
    GrowableArray<TypeParam> full;
    // 64 elements fill the array's first capacity, so the next push must grow while its argument
    // refers into the old storage.
    for (size_t i = 0; i < 64; ++i)
        ASSERT_TRUE(full.push_back(valueAt<TypeParam>(i)));
    ASSERT_TRUE(full.push_back(full[3]));
    EXPECT_EQ(full[64], valueAt<TypeParam>(3));
    ASSERT_EQ(array.size(), 1000u);
    for (size_t i = 0; i < 1000; ++i)
        ASSERT_EQ(array[i], valueAt<TypeParam>(i));
}

TYPED_TEST(GrowableArrayTest, AppendCopiesRunsIncludingItsOwnElements)
{
    GrowableArray<TypeParam> array;
    std::vector<TypeParam> expected;
    std::vector<TypeParam> run;
    for (size_t i = 0; i < 100; ++i)
        run.push_back(valueAt<TypeParam>(i));
    ASSERT_TRUE(array.append(run.data(), 0));
    EXPECT_EQ(array.size(), 0u);
    // Appending nothing leaves the array empty; 100 elements then need the capacity to grow from
    // 64 to 128.
    ASSERT_TRUE(array.append(run.data(), 100)); // grows 64 -> 128
    expected = run;
    // Its own elements, appended exactly when the array must grow.
    ASSERT_TRUE(array.append(array.data() + 10, 90));
    expected.insert(expected.end(), run.begin() + 10, run.end());
    ASSERT_EQ(array.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        ASSERT_EQ(array[i], expected[i]) << i;
}

TYPED_TEST(GrowableArrayTest, AppendOverflowAndFailure)
{
    GrowableArray<TypeParam> array;
    const TypeParam value = valueAt<TypeParam>(1);
    ASSERT_TRUE(array.append(&value, 1));
    // A count that cannot fit fails without touching the array.
    EXPECT_FALSE(array.append(&value, SIZE_MAX));
    EXPECT_FALSE(array.failed());
    EXPECT_EQ(array.size(), 1u);
    // A count that fits the size but not memory leaves the array failed, as push_back does.
    EXPECT_FALSE(array.append(&value, kImpossible / sizeof(TypeParam)));
    EXPECT_TRUE(array.failed());
    EXPECT_EQ(array.size(), 0u);
    EXPECT_FALSE(array.append(&value, 1));
    array.clear();
    EXPECT_TRUE(array.append(&value, 1));
}

TYPED_TEST(GrowableArrayTest, GrowthAcrossTheLargeBufferSizeKeepsValues)
{
    GrowableArray<TypeParam> array;
    // Enough elements of each type to take the array three times past kLargeBufferSize.
    const size_t n = 3 * kLargeBufferSize / sizeof(TypeParam);
    for (size_t i = 0; i < n; ++i)
        ASSERT_TRUE(array.push_back(valueAt<TypeParam>(i)));
    for (size_t i = 0; i < n; ++i)
        ASSERT_EQ(array[i], valueAt<TypeParam>(i)) << i;
}

TYPED_TEST(GrowableArrayTest, ResizeFillsNewSlots)
{
    // Shrinking and then growing must fill the new slots with the given value, not with what they
    // held before.
    GrowableArray<TypeParam> array;
    const TypeParam fill = valueAt<TypeParam>(99);
    ASSERT_TRUE(array.resize(3, fill));
    array[1] = valueAt<TypeParam>(1);
    ASSERT_TRUE(array.resize(1, fill));
    ASSERT_TRUE(array.resize(200, valueAt<TypeParam>(5)));
    ASSERT_EQ(array.size(), 200u);
    EXPECT_EQ(array[0], fill);
    for (size_t i = 1; i < 200; ++i)
        ASSERT_EQ(array[i], valueAt<TypeParam>(5)) << i; // no stale value at slot 1
    ASSERT_TRUE(array.resize(0, fill));
    EXPECT_TRUE(array.empty());
}

TYPED_TEST(GrowableArrayTest, AllocationFailureIsSticky)
{
    // Sizes too large to allocate; for the larger ones, the byte count does not even fit in
    // size_t.
    const size_t impossible[] = {kImpossible, (size_t(1) << 62) - 1, SIZE_MAX};
    for (size_t n : impossible) {
        GrowableArray<TypeParam> array;
        ASSERT_TRUE(array.push_back(valueAt<TypeParam>(0)));
        EXPECT_FALSE(array.resize(n, valueAt<TypeParam>(1))) << n;
        EXPECT_TRUE(array.failed());
        EXPECT_EQ(array.size(), 0u);
        EXPECT_FALSE(array.push_back(valueAt<TypeParam>(2)));
        EXPECT_FALSE(array.reserve(1));
        EXPECT_FALSE(array.resize(1, valueAt<TypeParam>(2)));
        array.clear();
        EXPECT_TRUE(array.push_back(valueAt<TypeParam>(3)));
    }
}

// --- buffer allocation -----------------------------------------------------------------------

void fillPattern(void* data, size_t n, uint8_t seed)
{
    // Writes a pattern that depends on the position and changes every 4096 bytes, so a byte out of
    // place or a whole stretch of 4096 bytes moved both show.
    auto* bytes = static_cast<uint8_t*>(data);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 12));
}

bool hasPattern(const void* data, size_t n, uint8_t seed)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; ++i) {
        if (bytes[i] != static_cast<uint8_t>(seed + i * 7 + (i >> 12)))
            return false;
    }
    return true;
}

TEST(BufferAllocation, ResizeKeepsBytesAcrossEveryKindOfStep)
{
    // Sizes just below and at kLargeBufferSize, and several MiB, cover each kind of resize step
    // named on the rows.
    const size_t mib = size_t(1) << 20;
    const struct {
        size_t from;
        size_t to;
    } rows[] = {
        {1000, 5000},                                  // malloc to malloc
        {kLargeBufferSize - 1, kLargeBufferSize},      // malloc to mapping
        {kLargeBufferSize, kLargeBufferSize + 4096},   // same mapping length
        {2 * mib, 5 * mib + 3},                        // mapping grows
        {6 * mib + 12345, 3 * mib},                    // mapping shrinks
        {3 * mib, 1000},                               // mapping to malloc
    };
    for (const auto& row : rows) {
        void* block = AllocateBuffer(row.from);
        ASSERT_NE(block, nullptr) << row.from;
        fillPattern(block, row.from, 3);
        void* resized = ResizeBuffer(block, row.from, row.to);
        ASSERT_NE(resized, nullptr) << row.from << " -> " << row.to;
        EXPECT_TRUE(hasPattern(resized, std::min(row.from, row.to), 3)) << row.from << " -> " << row.to;
        // Writes the whole new size to show that every byte of it is usable.
        fillPattern(resized, row.to, 9); // the whole new size is usable
        FreeBuffer(resized, row.to);
    }
}

#if defined(__linux__)
// When the addresses after a mapping are taken, growing must move it without losing bytes.
TEST(BufferAllocation, GrowthPastAnOccupiedNeighbourMovesTheBlock)
{
    // 4 MiB, so that the block's mapping ends right at block + size.
    const size_t size = 4 << 20; // whole huge pages: the mapping ends right after the block
    void* block = AllocateBuffer(size);
    ASSERT_NE(block, nullptr);
    fillPattern(block, size, 5);
    void* wanted = static_cast<uint8_t*>(block) + size;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // MAP_FIXED_NOREPLACE fails rather than replacing an existing mapping. Where the flag is not
    // known it can act as a plain hint, so any address other than wanted means the spot could not
    // be taken.
    void* neighbour = mmap(wanted, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (neighbour != wanted) {
        if (neighbour != MAP_FAILED)
            munmap(neighbour, page);
        FreeBuffer(block, size);
        GTEST_SKIP() << "the addresses after the block are not free";
    }
    // Tripling the block cannot grow in place past the neighbour, so the block must move with its
    // bytes.
    void* grown = ResizeBuffer(block, size, 3 * size);
    ASSERT_NE(grown, nullptr);
    EXPECT_NE(grown, block);
    EXPECT_TRUE(hasPattern(grown, size, 5));
    fillPattern(grown, 3 * size, 6);
    FreeBuffer(grown, 3 * size);
    munmap(neighbour, page);
}
#endif

#if defined(__linux__)
// mincore sets bit 0 of the byte when the page is in memory, so a freed block's pages that were
// kept show as resident.
bool FirstPageResident(void* block)
{
    unsigned char resident = 0;
    return mincore(block, static_cast<size_t>(sysconf(_SC_PAGESIZE)), &resident) == 0 &&
           (resident & 1) != 0;
}

// A freed large block keeps its pages for the next one, smaller, equal or larger (grown from
// it), which is usable to its last byte. From 2 MiB a block is large on every machine.
TEST(BufferAllocation, FreedBlocksServeTheNextOnesWithTheirPages)
{
    const size_t mib = size_t(1) << 20;
    const struct {
        size_t freed;
        size_t next;
    } rows[] = {{2 * mib, 2 * mib}, {3 * mib, 3 * mib}, {5 * mib, 2 * mib + 7},
                {2 * mib, 6 * mib}};
    for (const auto& row : rows) {
        void* first = AllocateBuffer(row.freed);
        ASSERT_NE(first, nullptr);
        fillPattern(first, row.freed, 1);
        FreeBuffer(first, row.freed);
        void* next = AllocateBuffer(row.next);
        ASSERT_NE(next, nullptr);
        // A first page already in memory shows that the pages of the block just freed were handed
        // out again.
        EXPECT_TRUE(FirstPageResident(next)) << row.freed << " -> " << row.next;
        fillPattern(next, row.next, 3);
        EXPECT_TRUE(hasPattern(next, row.next, 3));
        FreeBuffer(next, row.next);
    }
}
#endif

// Threads allocating and freeing at once never get a block another one still uses.
TEST(BufferAllocation, ThreadsNeverShareABlock)
{
    std::vector<std::thread> threads;
    std::atomic<int> damaged{0};
    // Four threads, 40 rounds each. The sizes step through seven values from kLargeBufferSize
    // upward, so freed blocks of many sizes are reused across threads.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &damaged] {
            for (int round = 0; round < 40; ++round) {
                const size_t size = kLargeBufferSize + size_t((t * 40 + round) % 7) * 300000;
                const auto seed = static_cast<uint8_t>(t * 40 + round);
                void* block = AllocateBuffer(size);
                // A failed allocation counts as damage and ends that thread.
                if (block == nullptr) {
                    ++damaged;
                    return;
                }
                fillPattern(block, size, seed);
                // Yields while the block is filled, so that other threads can allocate and free
                // before the pattern is checked.
                std::this_thread::yield();
                if (!hasPattern(block, size, seed))
                    ++damaged;
                FreeBuffer(block, size);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(damaged.load(), 0);
}

TEST(BufferAllocation, ImpossibleSizesFailAndKeepTheOldBlock)
{
    // A malloc'd block of 1000 bytes and a mapped block of 3 MiB.
    for (size_t from : {size_t(1000), size_t(3) << 20}) {
        void* block = AllocateBuffer(from);
        ASSERT_NE(block, nullptr);
        fillPattern(block, from, 1);
        // Sizes near SIZE_MAX, where any rounding up of the size would wrap.
        for (size_t to : {kImpossible, SIZE_MAX - 4095, SIZE_MAX})
            EXPECT_EQ(ResizeBuffer(block, from, to), nullptr) << from << " -> " << to;
        // A failed resize must leave the old block and its bytes as they were.
        EXPECT_TRUE(hasPattern(block, from, 1));
        FreeBuffer(block, from);
    }
    EXPECT_EQ(AllocateBuffer(kImpossible), nullptr);
    EXPECT_EQ(AllocateBuffer(SIZE_MAX), nullptr);
}

} // namespace
} // namespace deltapatch
