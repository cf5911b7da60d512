// Tests of rewriting method-0 block diffs with compressed sections.
#include "blockdiff/sectionsdiffwriter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capturedlog.h"
#include "testfiles.h"
#include <deltapatch/blockdiff.h>

namespace deltapatch {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes toBytes(const ByteSink& sink)
{
    return Bytes(sink.data(), sink.data() + sink.length());
}

// Generates a block diff of old to updated with the given method. A failed generation is only an
// expectation failure, so the test goes on with whatever the sink holds.
ByteSink diffOf(const Bytes& old, const Bytes& updated, BlockDiffMethod method)
{
    ByteSink diff;
    EXPECT_TRUE(GenerateBlockDiff(ByteSource(old.data(), old.size()),
                                  ByteSource(updated.data(), updated.size()), &diff, false,
                                  method));
    return diff;
}

// Applies the patch to old and returns the rebuilt bytes. Through left it reports how many patch
// bytes the apply did not read, so callers can demand that a patch is consumed exactly.
Bytes applied(const Bytes& old, const ByteSink& patch, size_t* left)
{
    ByteSource in = patch.asSource();
    ByteSink output;
    EXPECT_TRUE(ApplyBlockDiff(ByteSource(old.data(), old.size()), &in, &output, false));
    *left = in.remaining();
    return toBytes(output);
}

// Zero-heavy differences, inserted noise and text: each section favours other settings.
Bytes revision(const Bytes& old, uint32_t seed)
{
    // Flips bit 0x10 of every 97th byte, starting at index 3, so the result stays close to old.
    Bytes out = old;
    for (size_t i = 3; i < out.size(); i += 97)
        out[i] = static_cast<uint8_t>(out[i] ^ 0x10);
    // Puts 3000 random bytes into the middle; the seed keeps each revision reproducible.
    const Bytes noise = testing::randomBytes(3000, seed);
    out.insert(out.begin() + long(out.size() / 2), noise.begin(), noise.end());
    const std::string text = "inserted symbol names and messages ";
    // Each insert lands at a third of the current, already grown size, so the 40 copies end up at
    // shifting positions rather than in one run.
    for (int i = 0; i < 40; ++i)
        out.insert(out.begin() + long(out.size() / 3), text.begin(), text.end());
    return out;
}

// Rewriting a method-0 diff with compressed sections must rebuild exactly the new bytes. The rows
// include an empty old, an empty new and both empty.
TEST(SectionsDiffWriterTest, AppliesAsTheMethod0DiffDoes)
{
    const Bytes code = testing::randomBytes(300000, 21);
    const struct {
        const char* name;
        Bytes old;
        Bytes updated;
    } rows[] = {
        {"both empty", {}, {}},
        {"empty old", {}, testing::randomBytes(1000, 22)},
        {"empty new", code, {}},
        {"revised", code, revision(code, 23)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const ByteSink plain = diffOf(row.old, row.updated, METHOD_NONE);
        ByteSink sections;
        // The leading "X" shows that the rewrite appends to the sink; the rewritten diff therefore
        // starts at index 1, with its method byte first.
        sections.write("X", 1); // appended after what the sink holds
        ASSERT_TRUE(WriteSectionsBlockDiff(plain, &sections));
        ASSERT_GT(sections.length(), 1u);
        EXPECT_EQ(sections.data()[1], METHOD_LZMA2_SECTIONS);
        ByteSink patch;
        // Copies the rewritten diff without the "X" so that it can be applied on its own.
        patch.write(sections.data() + 1, sections.length() - 1);
        // Starts at 1, not 0, so that an apply which never sets it cannot pass the check for zero.
        size_t left = 1;
        EXPECT_TRUE(applied(row.old, patch, &left) == row.updated);
        EXPECT_EQ(left, 0u);
    }
}

// Anything other than exactly one whole method-0 diff is refused by both functions.
// CompressSectionsOfLongDiff must also leave its input unchanged.
TEST(SectionsDiffWriterTest, RefusesWhatIsNotOneWholeMethod0Diff)
{
    const Bytes old = testing::randomBytes(5000, 31);
    const Bytes updated = revision(old, 32);
    const Bytes plain = toBytes(diffOf(old, updated, METHOD_NONE));
    Bytes trailing = plain;
    // One zero byte after a valid diff.
    trailing.push_back(0);
    const struct {
        const char* name;
        Bytes diff;
    } rows[] = {
        {"empty", {}},
        {"method 1", toBytes(diffOf(old, updated, METHOD_LZMA2_SECTIONS))},
        {"method 2", toBytes(diffOf(old, updated, METHOD_LZMA2_BODY))},
        {"cut inside the lengths", Bytes(plain.begin(), plain.begin() + 3)},
        {"cut inside the sections", Bytes(plain.begin(), plain.end() - 1)},
        {"a byte after the sections", trailing},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ByteSink in;
        in.write(row.diff.data(), row.diff.size());
        ByteSink out;
        EXPECT_FALSE(WriteSectionsBlockDiff(in, &out));
        // With a minimum of 0 every diff is long enough to qualify, so the refusal here can only
        // come from the input.
        EXPECT_FALSE(CompressSectionsOfLongDiff(&in, 0));
        EXPECT_TRUE(toBytes(in) == row.diff);
    }
}

// A diff is rewritten only when the new size is at least the minimum; otherwise the call still
// succeeds and the diff stays byte for byte as it was. Either way it must apply.
TEST(SectionsDiffWriterTest, RewritesDiffsFromTheGivenNewSize)
{
    const Bytes old = testing::randomBytes(20000, 41);
    const Bytes updated = revision(old, 42);
    const uint32_t newSize = uint32_t(updated.size());
    // Probes both sides of the edge: newSize - 1 and newSize are rewritten, while newSize + 1 and
    // UINT32_MAX leave method 0.
    for (uint32_t minimum : {0u, newSize - 1, newSize, newSize + 1, UINT32_MAX}) {
        SCOPED_TRACE(minimum);
        ByteSink diff = diffOf(old, updated, METHOD_NONE);
        const Bytes plain = toBytes(diff);
        ASSERT_TRUE(CompressSectionsOfLongDiff(&diff, minimum));
        const bool rewritten = minimum <= newSize;
        EXPECT_EQ(diff.data()[0], rewritten ? METHOD_LZMA2_SECTIONS : METHOD_NONE);
        if (!rewritten) {
            EXPECT_TRUE(toBytes(diff) == plain);
        }
        size_t left = 1;
        EXPECT_TRUE(applied(old, diff, &left) == updated);
        EXPECT_EQ(left, 0u);
    }
}

} // namespace
} // namespace deltapatch
