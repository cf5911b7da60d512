// Method-1 block diffs applied a window at a time must come out as decoding their blobs whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "blockdiff/blockdiff_apply.h"
#include "capturedlog.h"
#include "lzma/lzma2blob.h"
#include "lzma2testhelpers.h"
#include "testfiles.h"
#include <deltapatch/blockdiff.h>

namespace deltapatch {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::blobOf;
using testing::lzma2StreamStart;

// Checks ApplyBlockDiffWindowed, which applies a METHOD_LZMA2_SECTIONS patch while decoding its
// sections a window at a time. The reference decodes each of the three blobs whole with
// ReadLzma2Blob and applies them as a method-0 patch. Each apply is captured as an Outcome
// (success, output, sorted log messages, patch bytes consumed, output capacity), and expectSame
// compares the two. Round-trip rows vary the window size and where old is split into two segments.
// Damage rows build sound and broken patches from one revision; the streamed path must fail just
// as the reference does and reserve no more output than the sections hold.
Bytes toBytes(const ByteSink& sink)
{
    return Bytes(sink.data(), sink.data() + sink.length());
}

// Joins the parts in the order given.
Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Everything an apply shows to its caller.
struct Outcome {
    bool ok = false;
    Bytes output;
    std::vector<std::string> messages; // sorted: their order may differ
    size_t consumed = 0;               // patch bytes the source was advanced by
    size_t capacity = 0;               // of the output sink
};

// Output is compared only when the reference succeeded. Capacity is not compared here; the damage
// test bounds it separately.
void expectSame(const Outcome& streamed, const Outcome& reference)
{
    EXPECT_EQ(streamed.ok, reference.ok);
    EXPECT_EQ(streamed.messages, reference.messages);
    EXPECT_EQ(streamed.consumed, reference.consumed);
    if (reference.ok) {
        EXPECT_TRUE(streamed.output == reference.output);
    }
}

// The decoded content of a patch: its new size and the three section byte strings.
struct Sections {
    uint32_t newSize = 0;
    Bytes control, diff, extra;
};

// The sections of a method-0 patch without header.
Sections sectionsOf(const Bytes& plain)
{
    // The method byte is read but not checked. Each section is then copied in order control, diff,
    // extra, using the three lengths.
    ByteSource in(plain.data(), plain.size());
    uint8_t method = 0;
    Sections s;
    uint32_t lengths[3] = {};
    EXPECT_TRUE(in.read(&method, 1) && in.readVarint32(&s.newSize) &&
                in.readVarint32(&lengths[0]) && in.readVarint32(&lengths[1]) &&
                in.readVarint32(&lengths[2]));
    Bytes* parts[3] = {&s.control, &s.diff, &s.extra};
    for (int i = 0; i < 3; ++i) {
        parts[i]->assign(in.current(), in.current() + lengths[i]);
        in.skip(lengths[i]);
    }
    return s;
}

// The inverse of sectionsOf: method 0, new size, the three lengths, then the three sections.
Bytes plainPatch(const Sections& s)
{
    ByteSink out;
    const uint8_t method = METHOD_NONE;
    out.write(&method, 1);
    out.writeVarint32(s.newSize);
    for (const Bytes* part : {&s.control, &s.diff, &s.extra})
        out.writeSizeVarint32(part->size());
    for (const Bytes* part : {&s.control, &s.diff, &s.extra})
        out.write(part->data(), part->size());
    return toBytes(out);
}

// The prefix of a sections patch. The three blobs follow it directly, with no length fields.
Bytes head(uint32_t newSize)
{
    ByteSink out;
    const uint8_t method = METHOD_LZMA2_SECTIONS;
    out.write(&method, 1);
    out.writeVarint32(newSize);
    return toBytes(out);
}

// The same blob declaring another unpacked size.
Bytes declaring(const Bytes& blob, uint32_t declared)
{
    // Keeps the blob's first byte and its stream from lzma2StreamStart on, and writes a varint of
    // declared between them in place of the original size.
    ByteSink out;
    out.write(blob.data(), 1);
    out.writeVarint32(declared);
    const size_t start = lzma2StreamStart(blob);
    out.write(blob.data() + start, blob.size() - start);
    return toBytes(out);
}

uint32_t declaredOf(const Bytes& blob)
{
    ByteSource in(blob.data() + 1, blob.size() - 1);
    uint32_t declared = 0;
    in.readVarint32(&declared);
    return declared;
}

// Offsets of the chunk control bytes in a blob, the end marker's last.
std::vector<size_t> chunkOffsets(const Bytes& blob)
{
    // Starting at the stream, control 0 is the end marker. Below 0x80 a chunk has a 3-byte header
    // whose 16-bit field is the data size minus one. Otherwise the header is 5 bytes, bytes 3-4
    // give the packed size minus one, and one property byte is added from 0xC0 up. Example:
    // control 0x01 followed by 0x00 0x0F moves 3+15+1=19 bytes. A cut blob ends the walk at its
    // size, so its last offset is a chunk start.
    std::vector<size_t> offsets;
    size_t at = lzma2StreamStart(blob);
    while (at < blob.size()) {
        offsets.push_back(at);
        const uint8_t control = blob[at];
        if (control == 0)
            break;
        if (control < 0x80) {
            at += 3 + (size_t(blob[at + 1]) << 8 | blob[at + 2]) + 1;
        } else {
            at += 5 + (size_t(blob[at + 3]) << 8 | blob[at + 4]) + 1 + (control >= 0xC0 ? 1 : 0);
        }
    }
    return offsets;
}

Bytes cut(Bytes bytes, size_t length)
{
    bytes.resize(length);
    return bytes;
}

Bytes poked(Bytes bytes, size_t at, uint8_t value)
{
    bytes[at] = value;
    return bytes;
}

// Decodes the three blobs whole, as the applier once did, and replays them as method 0.
Outcome reference(const Bytes& old, const Bytes& patch)
{
    CapturedLog log;
    Outcome outcome;
    ByteSource in(patch.data(), patch.size());
    uint8_t method = 0;
    Sections s;
    EXPECT_TRUE(in.read(&method, 1) && in.readVarint32(&s.newSize));
    ByteSink decoded[3];
    bool ok = true;
    // Blobs are read in order control, diff, extra and stop at the first failure. consumed still
    // counts every byte read before that failure.
    for (ByteSink& section : decoded)
        ok = ok && ReadLzma2Blob(&in, &section);
    if (ok) {
        s.control = toBytes(decoded[0]);
        s.diff = toBytes(decoded[1]);
        s.extra = toBytes(decoded[2]);
        const Bytes plain = plainPatch(s);
        ByteSource plainSource(plain.data(), plain.size());
        ByteSink output;
        // No header is expected, because plainPatch writes none.
        outcome.ok = ApplyBlockDiff(ByteSource(old.data(), old.size()), &plainSource, &output,
                                    false);
        outcome.output = toBytes(output);
    }
    outcome.consumed = size_t(in.current() - patch.data());
    outcome.messages = log.messages();
    std::sort(outcome.messages.begin(), outcome.messages.end());
    return outcome;
}

Outcome streamed(const Bytes& old, const Bytes& patch, size_t window, size_t split)
{
    CapturedLog log;
    Outcome outcome;
    ByteSource in(patch.data(), patch.size());
    ByteSink output;
    // The first split bytes of old form the first segment and the rest the second. Header is off,
    // and window sets the decoding window.
    outcome.ok = ApplyBlockDiffWindowed(ByteSource(old.data(), split),
                                        ByteSource(old.data() + split, old.size() - split), &in,
                                        &output, false, window);
    outcome.output = toBytes(output);
    // A failed sink reports capacity 0.
    outcome.capacity = output.failed() ? 0 : output.capacity();
    outcome.consumed = size_t(in.current() - patch.data());
    outcome.messages = log.messages();
    std::sort(outcome.messages.begin(), outcome.messages.end());
    return outcome;
}

// Looks like code: short records with little-endian addresses.
Bytes programLike(size_t length, uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes bytes;
    while (bytes.size() < length) {
        // Five-byte records: an opcode and a little-endian target that is a multiple of 16 below
        // 65536.
        const uint32_t target = rng() % 4096 * 16;
        bytes.push_back(static_cast<uint8_t>(0x40 + rng() % 24));
        for (int k = 0; k < 4; ++k)
            bytes.push_back(static_cast<uint8_t>(target >> (8 * k)));
    }
    bytes.resize(length);
    return bytes;
}

// Every 50th byte changed, and random stretches inserted: long diff and extra sections.
Bytes revised(const Bytes& old, size_t inserted, uint32_t seed)
{
    Bytes out = old;
    // Bytes 7, 57, 107 and so on are incremented, which gives a long diff section.
    for (size_t i = 7; i < out.size(); i += 50)
        out[i] = static_cast<uint8_t>(out[i] + 1);
    const Bytes noise = testing::randomBytes(inserted, seed);
    // The noise is split into four equal quarters inserted at 1/5 to 4/5 of the data. out.size()
    // grows after each insert. With inserted 8000, each quarter is 2000 bytes.
    for (size_t k = 0; k < 4; ++k) {
        const size_t at = out.size() / 5 * (k + 1);
        out.insert(out.begin() + long(at), noise.begin() + long(inserted / 4 * k),
                   noise.begin() + long(inserted / 4 * (k + 1)));
    }
    return out;
}

Bytes generate(const Bytes& old, const Bytes& updated, BlockDiffMethod method)
{
    ByteSink patch;
    EXPECT_TRUE(GenerateBlockDiff(ByteSource(old.data(), old.size()),
                                  ByteSource(updated.data(), updated.size()), &patch, false,
                                  method));
    return toBytes(patch);
}

TEST(BlockDiffStreamTest, RoundTripsOverManyWindows)
{
    const Bytes code = programLike(1600000, 5);
    const Bytes smallCode = programLike(60000, 6);
    const struct {
        const char* name;
        Bytes old;
        Bytes updated;
        std::vector<size_t> windows;
    } rows[] = {
        {"empty to empty", {}, {}, {1, kStreamedSectionWindow}},
        {"empty old", {}, testing::randomBytes(5000, 1), {1, 100, kStreamedSectionWindow}},
        {"small program revised", smallCode, revised(smallCode, 8000, 2),
         {1, 7, 4096, kStreamedSectionWindow}},
        {"sections of several default windows", code, revised(code, 700000, 3),
         {4096, 65536, kStreamedSectionWindow}},
    };
    const Bytes trailer = {0xEE, 0x00, 0x01};
    for (const auto& row : rows) {
        const Bytes patch =
            concat({generate(row.old, row.updated, METHOD_LZMA2_SECTIONS), trailer});
        const Outcome expected = reference(row.old, patch);
        ASSERT_TRUE(expected.ok) << row.name;
        EXPECT_TRUE(expected.output == row.updated) << row.name;
        for (size_t window : row.windows) {
            // A split at old.size() puts all of old in the first segment, and old.size()/3 splits
            // it. For empty old both are 0.
            for (size_t split : {row.old.size(), row.old.size() / 3}) {
                SCOPED_TRACE(std::string(row.name) + ", window " + std::to_string(window) +
                             ", split " + std::to_string(split));
                const Outcome got = streamed(row.old, patch, window, split);
                expectSame(got, expected);
                // The streamed path must stop right before the trailer.
                EXPECT_EQ(got.consumed, patch.size() - trailer.size());
            }
        }
        // Only the large row passes this check, so ApplyBlockDiff is applied there as well.
        if (row.updated.size() > 4 * kStreamedSectionWindow) {
            // The public entry points stream too, and end in the same place.
            ByteSource in(patch.data(), patch.size());
            ByteSink output;
            ASSERT_TRUE(ApplyBlockDiff(ByteSource(row.old.data(), row.old.size()), &in, &output,
                                       false));
            EXPECT_TRUE(toBytes(output) == row.updated);
            EXPECT_EQ(in.remaining(), trailer.size());
        }
    }
}

// The sections of one revision, each with a tail that no triple reads, and their blobs.
struct Damageable {
    Bytes old;
    Sections s;
    Bytes control, diff, extra; // blobs
    size_t producible = 0;      // what the diff and extra sections hold
};

Damageable damageable()
{
    // The diff and extra sections come from a real METHOD_NONE patch. Each gets 150000 bytes of
    // program-like tail that no triple reads, so damage near a blob's end lands in data the apply
    // never uses. producible is the diff size plus the extra size including those tails.
    Damageable d;
    d.old = programLike(200000, 11);
    d.s = sectionsOf(generate(d.old, revised(d.old, 60000, 12), METHOD_NONE));
    const Bytes tail = programLike(150000, 13);
    d.s.diff.insert(d.s.diff.end(), tail.begin(), tail.end());
    d.s.extra.insert(d.s.extra.end(), tail.begin(), tail.end());
    d.control = blobOf(d.s.control);
    d.diff = blobOf(d.s.diff);
    d.extra = blobOf(d.s.extra);
    d.producible = d.s.diff.size() + d.s.extra.size();
    return d;
}

struct DamageRow {
    const char* name;
    // Builds the patch bytes from the shared Damageable.
    std::function<Bytes(const Damageable&)> patch;
    bool ok;
    const char* message; // the one message of the whole-blob path; nullptr: none
};

// The blob declaring `delta` bytes more than it holds.
Bytes misdeclared(const Bytes& blob, int64_t delta)
{
    return declaring(blob, uint32_t(int64_t(declaredOf(blob)) + delta));
}

Bytes flipped(const Bytes& bytes, size_t at, uint8_t mask = 0xFF)
{
    return poked(bytes, at, uint8_t(bytes[at] ^ mask));
}

// The first byte of the last chunk before the end marker, and a packed byte near the end.
size_t lastChunk(const Bytes& blob)
{
    // rbegin()[1] is the second-to-last offset, because the last one is the end marker's.
    return chunkOffsets(blob).rbegin()[1];
}

size_t nearTheEnd(const Bytes& blob)
{
    return blob.size() - 8;
}

std::vector<DamageRow> damageRows()
{
    using D = const Damageable&;
    // with puts the head before the control, diff and extra blobs. withDiff and withExtra replace
    // one blob; diffOnly leaves the extra blob out.
    auto with = [](D d, uint32_t newSize, const Bytes& diff, const Bytes& extra) {
        return concat({head(newSize), d.control, diff, extra});
    };
    auto withDiff = [with](D d, const Bytes& diff) { return with(d, d.s.newSize, diff, d.extra); };
    auto withExtra = [with](D d, const Bytes& extra) {
        return with(d, d.s.newSize, d.diff, extra);
    };
    auto diffOnly = [](D d, const Bytes& diff) {
        return concat({head(d.s.newSize), d.control, diff});
    };
    const size_t unused = 160000; // more than the tail no triple reads
    return {
        {"sound, tails unused", [=](D d) { return withDiff(d, d.diff); }, true, nullptr},
        {"diff blob cut inside a chunk header",
         [=](D d) { return diffOnly(d, cut(d.diff, lastChunk(d.diff) + 3)); }, false,
         "Error uncompressing data 6"},
        {"diff blob cut inside chunk data",
         [=](D d) { return diffOnly(d, cut(d.diff, d.diff.size() - 10)); }, false,
         "Error uncompressing data 6"},
        {"diff blob without its end marker, extra blob after it",
         [=](D d) { return withDiff(d, cut(d.diff, d.diff.size() - 1)); }, false, nullptr},
        {"invalid control byte at the diff blob's first chunk",
         [=](D d) { return withDiff(d, poked(d.diff, lzma2StreamStart(d.diff), 0x03)); }, false,
         "Error uncompressing data 1"},
        {"invalid control byte instead of the diff blob's end marker",
         [=](D d) { return withDiff(d, poked(d.diff, d.diff.size() - 1, 0x7F)); }, false,
         "Error uncompressing data 1"},
        {"invalid control byte in the extra blob's last chunk",
         [=](D d) { return withExtra(d, poked(d.extra, lastChunk(d.extra), 0x40)); }, false,
         "Error uncompressing data 1"},
        {"extra blob cut short",
         [=](D d) { return withExtra(d, cut(d.extra, d.extra.size() - 3)); }, false,
         "Error uncompressing data 6"},
        {"diff blob decodes short", [=](D d) { return withDiff(d, misdeclared(d.diff, 1)); }, false,
         "Error uncompressing data 0"},
        {"diff blob decodes long", [=](D d) { return withDiff(d, misdeclared(d.diff, -1)); }, false,
         "Error uncompressing data 1"},
        {"extra blob decodes short", [=](D d) { return withExtra(d, misdeclared(d.extra, 1)); },
         false, "Error uncompressing data 0"},
        {"extra blob decodes long", [=](D d) { return withExtra(d, misdeclared(d.extra, -1)); },
         false, "Error uncompressing data 1"},
        {"diff blob declares 4 GiB", [=](D d) { return withDiff(d, declaring(d.diff, ~0u)); },
         false, "Error uncompressing data 0"},
        {"chunk header of the diff blob's last chunk lies about its size",
         [=](D d) { return withDiff(d, flipped(d.diff, lastChunk(d.diff) + 2, 0x10)); }, false,
         nullptr},
        {"damage in the unused tail of the diff blob",
         [=](D d) { return withDiff(d, flipped(d.diff, nearTheEnd(d.diff))); }, false, nullptr},
        {"damage in the unused tail of the extra blob",
         [=](D d) { return withExtra(d, flipped(d.extra, nearTheEnd(d.extra))); }, false,
         nullptr},
        {"new size larger than the sections give",
         [=](D d) { return with(d, d.s.newSize + 1, d.diff, d.extra); }, false,
         "Corrupt patch reading control"},
        {"new size of 2 GiB", [=](D d) { return with(d, 0x80000000u, d.diff, d.extra); }, false,
         "Corrupt patch reading control"},
        {"new size of 2 GiB and a diff blob that declares 4 GiB",
         [=](D d) { return with(d, 0x80000000u, declaring(d.diff, ~0u), d.extra); }, false,
         "Error uncompressing data 0"},
        {"new size smaller than the triples give",
         [=](D d) { return with(d, d.s.newSize - 1000, d.diff, d.extra); }, false,
         "Corrupt patch"},
        {"a copy runs past the diff section",
         [=](D d) { return withDiff(d, blobOf(cut(d.s.diff, d.s.diff.size() - unused))); }, false,
         "Corrupt patch"},
        {"an extra runs past the extra section",
         [=](D d) { return withExtra(d, blobOf(cut(d.s.extra, d.s.extra.size() - unused))); },
         false, "Corrupt patch"},
        {"control runs out and the diff blob decodes long",
         [=](D d) { return with(d, d.s.newSize + 1, misdeclared(d.diff, -1), d.extra); }, false,
         "Error uncompressing data 1"},
        {"a copy runs past the diff section and the extra blob decodes long",
         [=](D d) {
             // Only the first 1000 diff bytes are kept, so a copy overruns, and the extra blob is
             // misdeclared as well. The reference's message is the decode error.
             return with(d, d.s.newSize, blobOf(cut(d.s.diff, 1000)), misdeclared(d.extra, -1));
         },
         false, "Error uncompressing data 1"},
        {"extra blob missing", [=](D d) { return diffOnly(d, d.diff); }, false,
         "Error read LZMA2 properties"},
        {"extra blob's size field cut",
         [=](D d) { return concat({diffOnly(d, d.diff), {d.extra[0], 0x80}}); }, false,
         "Error read LZMA2 unpack size"},
        {"extra blob missing and the diff blob decodes short",
         [=](D d) { return diffOnly(d, misdeclared(d.diff, 1)); }, false,
         "Error uncompressing data 0"},
        {"diff blob missing", [=](D d) { return concat({head(d.s.newSize), d.control}); }, false,
         "Error read LZMA2 properties"},
        {"control blob decodes long",
         [=](D d) {
             // The control blob declares one byte fewer than it holds, while the diff and extra
             // blobs are sound.
             return concat({head(d.s.newSize), misdeclared(d.control, -1), d.diff, d.extra});
         },
         false, "Error uncompressing data 1"},
    };
}

TEST(BlockDiffStreamTest, DamagedPatchesFailAsDecodingWholeDoes)
{
    const Damageable d = damageable();
    for (const DamageRow& row : damageRows()) {
        const Bytes patch = row.patch(d);
        const Outcome expected = reference(d.old, patch);
        ASSERT_EQ(expected.ok, row.ok) << row.name;
        // A named message must match exactly. A failure with no named message must still log
        // exactly one message, of any text.
        if (row.message != nullptr) {
            EXPECT_EQ(expected.messages, std::vector<std::string>{row.message}) << row.name;
        } else if (!row.ok) {
            EXPECT_EQ(expected.messages.size(), 1u) << row.name;
        }
        // Windows of 997, 4096 and the default. Old is given whole, or split in half between the
        // two segments.
        for (size_t window : {size_t(997), size_t(4096), kStreamedSectionWindow}) {
            for (size_t split : {d.old.size(), d.old.size() / 2}) {
                SCOPED_TRACE(std::string(row.name) + ", window " + std::to_string(window) +
                             ", split " + std::to_string(split));
                const Outcome got = streamed(d.old, patch, window, split);
                expectSame(got, expected);
                // Reserved output never exceeds what the sections really hold.
                EXPECT_LE(got.capacity, std::max<size_t>(d.producible, 4096));
            }
        }
    }
}

} // namespace
} // namespace deltapatch
