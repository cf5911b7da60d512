// Tests of the LZMA2 chunk walk on real blobs and on hand-made, cut and corrupt streams.
#include "lzma/lzma2chunks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lzma/bodyblobwriter.h"
#include "lzma/lzma2blob.h"
#include "testfiles.h"

namespace deltapatch {
namespace {

using Bytes = std::vector<uint8_t>;

// Compressible text with noise mixed in, so that a blob holds both kinds of chunk.
Bytes textWithNoise(size_t n, uint32_t seed)
{
    // Noise is drawn at the full length n and indexed by the same i, so each noisy stretch is the
    // matching slice of one seeded random stream rather than a repeat of its start.
    const Bytes noise = testing::randomBytes(n, seed);
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) {
        // The 11-character phrase with its low bit flipped on every seventh byte repeats only
        // every 77 bytes, so it still compresses well but is not one long run.
        const uint8_t text = static_cast<uint8_t>("chunk walk "[i % 11] ^ (i % 7 == 0));
        // The stretch number i / 100000 picks the source: i = 99999 is text, i = 100000 starts
        // noise, and i = 200000 is text again, so a 3 MiB input holds both kinds of stretch many
        // times over.
        out[i] = (i / 100000) % 2 == 0 ? text : noise[i];
    }
    return out;
}

TEST(Lzma2Chunks, RealBlobsEndWhereTheirDecoderStops)
{
    const struct {
        const char* name;
        Bytes data;
    } rows[] = {
        {"empty", {}},
        {"one byte", {42}},
        {"incompressible, uncompressed chunks", testing::randomBytes(200000, 3)},
        {"several MiB, LZMA chunks past 2 MiB each", textWithNoise(3 << 20, 4)},
        {"zeros", Bytes(3 << 20, 0)},
    };
    // The trailer opens with 0x00, itself an end marker, so a walk that overran the blob's own end
    // marker would not fail but report a longer length; the comparison with blobLength below
    // catches that.
    const Bytes trailer = {0x00, 0x01, 0xE0, 0x7F};
    for (const auto& row : rows) {
        // Each input is written twice, once with the default writer and once with the body writer,
        // so the walk is checked on blobs from both.
        for (bool body : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (body ? ", body settings" : ""));
            ByteSink sink;
            ASSERT_TRUE(body ? WriteBodyLzma2Blob(row.data.data(), row.data.size(), &sink)
                             : WriteLzma2Blob(row.data.data(), row.data.size(), &sink));
            const size_t blobLength = sink.length();
            sink.write(trailer.data(), trailer.size());
            Lzma2ChunkWalk walk;
            // The walk is given the trailer too; it must stop at the blob's end marker, so
            // walk.length equals blobLength and not blobLength + 4.
            ASSERT_TRUE(WalkLzma2Blob(sink.asSource(), &walk));
            EXPECT_EQ(walk.length, blobLength);
            EXPECT_EQ(walk.unpacked, row.data.size());
            ByteSource source = sink.asSource();
            ByteSink decoded;
            ASSERT_TRUE(ReadLzma2Blob(&source, &decoded));
            // The decoder leaves the source just past the blob, and that point must agree with the
            // walk's length.
            EXPECT_EQ(size_t(source.current() - sink.data()), walk.length);
            // Every shorter blob is cut inside the stream.
            for (size_t cut = 0; cut < blobLength; cut += 1 + cut / 3)
                EXPECT_FALSE(WalkLzma2Blob(ByteSource(sink.data(), cut), &walk)) << cut;
            // The step 1 + cut / 3 keeps growing and can jump over blobLength - 1, so the cut that
            // drops only the final end marker is checked on its own.
            EXPECT_FALSE(WalkLzma2Blob(ByteSource(sink.data(), blobLength - 1), &walk));
        }
    }
}

TEST(Lzma2Chunks, HandMadeStreams)
{
    // Row sizes follow the chunk headers: uncompressed chunk 01 00 02 holds 0x0002 + 1 = 3 bytes,
    // so 1 + 2 + 3 + 1 for the end marker gives 7; LZMA control 0x9F carries the top five bits of
    // the unpacked size, giving 0x1FFFFF + 1 = 2^21, with a packed size of 0x0000 + 1 = 1 byte.
    const struct {
        const char* name;
        Bytes stream;
        // Whether the walk must succeed; length and unpacked are compared only when it does.
        bool ok;
        // Bytes the walk covers, end marker included; anything after it, like the 0xAA of the
        // first row, is not counted.
        size_t length;
        uint64_t unpacked;
    } rows[] = {
        {"end marker only", {0x00, 0xAA}, true, 1, 0},
        {"uncompressed chunk, dictionary reset", {0x01, 0x00, 0x02, 7, 8, 9, 0x00}, true, 7, 3},
        {"uncompressed chunk, no reset", {0x01, 0x00, 0x00, 7, 0x02, 0x00, 0x00, 8, 0x00}, true,
         9, 2},
        {"64 KiB uncompressed chunk without its data", {0x02, 0xFF, 0xFF}, false, 0, 0},
        {"LZMA chunk with properties", {0xE0, 0x00, 0x05, 0x00, 0x01, 0x5D, 1, 2, 0x00}, true, 9,
         6},
        {"LZMA chunk without properties, 21-bit size", {0x9F, 0xFF, 0xFF, 0x00, 0x00, 1, 0x00},
         true, 7, 1u << 21},
        {"state reset with properties", {0xC0, 0x00, 0x00, 0x00, 0x00, 0x5D, 1, 0x00}, true, 8, 1},
        {"empty input", {}, false, 0, 0},
        {"no end marker", {0x01, 0x00, 0x00, 7}, false, 0, 0},
        {"uncompressed size cut", {0x01, 0x00}, false, 0, 0},
        {"uncompressed data cut", {0x01, 0x00, 0x02, 7, 8}, false, 0, 0},
        {"LZMA sizes cut", {0x80, 0x00, 0x00, 0x00}, false, 0, 0},
        {"LZMA properties missing", {0xE0, 0x00, 0x00, 0x00, 0x00}, false, 0, 0},
        {"LZMA packed data cut", {0xE0, 0x00, 0x00, 0x00, 0x01, 0x5D, 1}, false, 0, 0},
        {"control 3", {0x03, 0x00}, false, 0, 0},
        {"control 0x7F", {0x7F, 0x00}, false, 0, 0},
        {"invalid control after a chunk", {0x01, 0x00, 0x00, 7, 0x40, 0x00}, false, 0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Lzma2ChunkWalk walk;
        // These raw streams have no property byte or size field: WalkLzma2Chunks starts at the
        // first control byte, unlike WalkLzma2Blob.
        const bool ok = WalkLzma2Chunks(ByteSource(row.stream.data(), row.stream.size()), &walk);
        EXPECT_EQ(ok, row.ok);
        if (ok && row.ok) {
            EXPECT_EQ(walk.length, row.length);
            EXPECT_EQ(walk.unpacked, row.unpacked);
        }
    }
}

// A blob header is a property byte then a size varint whose 0x80 bit means another byte follows,
// so 0x10 0x80 ends in the middle of the varint.
TEST(Lzma2Chunks, BlobHeaderMustBePresent)
{
    Lzma2ChunkWalk walk;
    const Bytes noSize = {0x10};
    const Bytes sizeCut = {0x10, 0x80};
    const Bytes empty = {0x10, 0x00, 0x00};
    EXPECT_FALSE(WalkLzma2Blob(ByteSource(), &walk));
    EXPECT_FALSE(WalkLzma2Blob(ByteSource(noSize.data(), noSize.size()), &walk));
    EXPECT_FALSE(WalkLzma2Blob(ByteSource(sizeCut.data(), sizeCut.size()), &walk));
    // Property, a declared size of 0 and the end marker make a whole blob: the walk covers all 3
    // bytes and unpacks nothing.
    ASSERT_TRUE(WalkLzma2Blob(ByteSource(empty.data(), empty.size()), &walk));
    EXPECT_EQ(walk.length, 3u);
    EXPECT_EQ(walk.unpacked, 0u);
}

} // namespace
} // namespace deltapatch
