// Tests of the block diff realignment: pieces read from and written as block diffs round-trip
// through the applier, a table whose every entry moved is copied, not inserted, and of several
// scans the cheapest is kept.
#include "blockdiff/extrarealignment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "blockdiff/blockdiffvariants.h"
#include "lzma/bodyblobwriter.h"
#include "lzma/lzma2blob.h"
#include <deltapatch/blockdiff.h>

namespace deltapatch {
namespace {

// Wraps the string's bytes as a ByteSource by viewing its chars as uint8_t, with the string's size
// as the length.
ByteSource sourceOf(const std::string& bytes)
{
    return ByteSource(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Applies `patch` to `old` and returns the output as a string. It fails the test if the applier
// reports failure, but still returns whatever output was produced.
std::string applied(const std::string& old, const ByteSink& patch)
{
    ByteSource source = patch.asSource();
    ByteSink output;
    EXPECT_TRUE(ApplyBlockDiff(sourceOf(old), &source, &output, false));
    // The applier must consume the whole patch; bytes left over would mean the writer and the
    // applier disagree on its layout.
    EXPECT_TRUE(source.empty());
    return std::string(reinterpret_cast<const char*>(output.data()), output.length());
}

// Sums the lengths of pieces whose old start is the kInserted marker. Copies count nothing, even
// when they carry differing bytes.
int64_t insertedBytes(const std::vector<DiffPiece>& pieces)
{
    int64_t bytes = 0;
    for (const DiffPiece& piece : pieces)
        bytes += piece.oldStart == DiffPiece::kInserted ? piece.length : 0;
    return bytes;
}

// Sorted 32-bit entries of a lookup table with 16 pseudo-random bits in each, all moved by
// `shift`: no long stretch of a moved table matches its old place exactly.
std::string table(uint32_t shift)
{
    // Each entry holds i in its high 16 bits, so the table is sorted whatever the low bits are.
    // The 2048 entries of 4 bytes make 8192 bytes.
    std::string bytes;
    uint32_t state = 12345;
    for (uint32_t i = 0; i < 2048; ++i) {
        // A fixed seed makes every call give the same pseudo-random bits, so table(0) and table(3)
        // differ only by the shift.
        state = state * 1103515245u + 12345u;
        const uint32_t value = (i << 16 | (state >> 16)) + shift;
        // Entries are appended in the host's byte order.
        bytes.append(reinterpret_cast<const char*>(&value), 4);
    }
    return bytes;
}

TEST(ExtraRealignmentTest, PiecesRoundTripThroughTheApplier)
{
    // Each piece is {new start, length, old start}. For example {0, 4, 20} copies old[20..23] =
    // "klmn" into new[0..3].
    const std::string old = "0123456789abcdefghijklmnopqrstuvwxyz";
    struct Row {
        const char* what;
        std::string newData;
        std::vector<DiffPiece> pieces;
    };
    const int64_t in = DiffPiece::kInserted;
    // The rows cover the writer's cases. "xyZ" copies old[33..35] = "xyz" and relies on the
    // differing last byte being encoded. "seek backwards" copies old[32..35], then jumps back to
    // old[1].
    const std::vector<Row> rows = {
        {"empty", "", {}},
        {"inserted only", "XYZ", {{0, 3, in}}},
        {"first copy away from old start", "klmnXY", {{0, 4, 20}, {4, 2, in}}},
        {"insertion first", "XYabc", {{0, 2, in}, {2, 3, 10}}},
        {"two copies back to back", "uvw0123", {{0, 3, 30}, {3, 4, 0}}},
        {"copy with differences at the old end", "xyZ", {{0, 3, 33}}},
        {"seek backwards", "wxyz12", {{0, 4, 32}, {4, 2, 1}}},
    };
    for (const Row& row : rows) {
        ByteSink patch;
        ASSERT_TRUE(WritePiecesAsBlockDiff(row.pieces, sourceOf(old), sourceOf(row.newData), &patch))
            << row.what;
        EXPECT_EQ(applied(old, patch), row.newData) << row.what;
    }
}

// Triples are read as copy, extra and seek lengths. The calls pass 10 and 6, which fit the old
// size and the new size. For example {4, 2, 0} yields 4 + 2 = 6 new bytes. In "copy past the old
// end", the old position 3 + 8 = 11 lies past 10. In "seek before the old start", 2 - 5 = -3. "too
// short" yields 3 new bytes and "too long" yields 7, not 6.
TEST(ExtraRealignmentTest, ReadsOnlyTriplesThatStayInside)
{
    struct Row {
        const char* what;
        std::vector<int32_t> triples;
        bool valid;
    };
    const std::vector<Row> rows = {
        {"copy and insert", {4, 2, 0}, true},
        {"negative copy", {-1, 7, 0}, false},
        {"negative extra", {6, -1, 0}, false},
        {"copy past the old end", {3, 0, 8, 3, 0, 0}, false},
        {"seek before the old start", {2, 0, -5, 4, 0, 0}, false},
        {"too short", {3, 0, 0}, false},
        {"too long", {6, 1, 0}, false},
    };
    for (const Row& row : rows) {
        ByteSink control;
        // Each value is written as a signed varint, so the negative rows reach the reader as
        // negative numbers.
        for (int32_t value : row.triples)
            ASSERT_TRUE(control.writeVarint32Signed(value));
        std::vector<DiffPiece> pieces;
        EXPECT_EQ(PiecesFromControl(control.asSource(), 10, 6, &pieces), row.valid) << row.what;
    }
}

TEST(ExtraRealignmentTest, CopiesAMovedTableInsteadOfInsertingIt)
{
    const std::string head(4096, 'h');
    const std::string tail = "tail of the data";
    // The 4096-byte head and the tail match exactly. The 8192-byte table between them has every
    // entry moved by 3, so a plain scan finds no long exact match there.
    const std::string old = head + table(0) + tail;
    const std::string newData = head + table(3) + tail;
    const int64_t tableStart = int64_t(head.size());
    const int64_t tailStart = tableStart + int64_t(table(0).size());
    // The scan's result is built by hand: the head is copied from old 0, the table (bytes
    // 4096..12287) is inserted, and the tail is copied from the same offset 12288, since both
    // tables are the same size.
    const std::vector<DiffPiece> scanned = {{0, tableStart, 0},
                                            {tableStart, tailStart - tableStart, DiffPiece::kInserted},
                                            {tailStart, int64_t(tail.size()), tailStart}};
    // Realignment has to turn the inserted table into copies from the old table, with the
    // differences carried by the copies.
    const std::vector<DiffPiece> pieces = RealignInsertions(scanned, sourceOf(old), sourceOf(newData));
    // At most a few differing bytes at the table's edges stay inserted.
    EXPECT_LT(insertedBytes(pieces), 16);
    ByteSink fromPieces;
    ASSERT_TRUE(WritePiecesAsBlockDiff(pieces, sourceOf(old), sourceOf(newData), &fromPieces));
    EXPECT_EQ(applied(old, fromPieces), newData);
    ByteSink patch;
    // The full pipeline from raw data must reach the same result without the hand-built scan.
    ASSERT_TRUE(GenerateRealignedBlockDiff(sourceOf(old), sourceOf(newData), &patch, nullptr));
    EXPECT_EQ(applied(old, patch), newData);
}

TEST(ExtraRealignmentTest, LeavesUnrelatedInsertionsAlone)
{
    const std::string head(2048, 'a');
    const std::string old = head + table(0);
    // The first 1024 bytes of table(7) are XORed with 0x5A, so the inserted block no longer
    // resembles the old table. At least 1000 of its 1024 bytes must stay inserted.
    std::string inserted = table(7).substr(0, 1024);
    for (char& c : inserted)
        c = static_cast<char>(c ^ 0x5A);
    const std::string newData = head + inserted + table(0);
    const int64_t tableStart = int64_t(head.size() + inserted.size());
    const std::vector<DiffPiece> scanned = {
        {0, int64_t(head.size()), 0},
        {int64_t(head.size()), int64_t(inserted.size()), DiffPiece::kInserted},
        {tableStart, int64_t(table(0).size()), int64_t(head.size())}};
    const std::vector<DiffPiece> pieces = RealignInsertions(scanned, sourceOf(old), sourceOf(newData));
    EXPECT_GE(insertedBytes(pieces), 1000);
}

TEST(BodyBlobWriterTest, ContainerReaderReadsBodyBlobs)
{
    // The inputs are empty, one byte, and the 8192-byte table followed by 100000 zero bytes. Each
    // blob must decode to exactly its input and be consumed in full.
    for (const std::string& data : {std::string(), std::string("x"), table(5) + std::string(100000, '\0')}) {
        ByteSink blob;
        ASSERT_TRUE(WriteBodyLzma2Blob(reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                                       &blob));
        ByteSource source = blob.asSource();
        ByteSink decoded;
        ASSERT_TRUE(ReadLzma2Blob(&source, &decoded)) << data.size();
        EXPECT_TRUE(source.empty());
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(decoded.data()), decoded.length()),
                  data);
    }
}

// Old data of pseudo-random bytes; the new data inserts a byte every 40 to 70 bytes and
// changes one byte in three places of four in between, so that scans with different alignment
// thresholds split it differently.
void editedPair(std::string* old, std::string* newData)
{
    uint32_t state = 99;
    // Yields the high 16 bits of each LCG step. The byte casts then keep only the low 8 of those.
    auto next = [&state]() { return (state = state * 1103515245u + 12345u) >> 16; };
    for (int i = 0; i < 30000; ++i)
        old->push_back(char(next()));
    for (size_t at = 0; at < old->size();) {
        // Runs are 40 to 70 bytes long, and the last run is clipped to what remains of the 30000
        // old bytes.
        const size_t run = std::min<size_t>(40 + next() % 31, old->size() - at);
        std::string piece = old->substr(at, run);
        // Three runs in four get one byte flipped, at a random place inside the run.
        if (next() % 4 != 0)
            piece[next() % piece.size()] ^= 0x5A;
        *newData += piece;
        // One random byte follows each run, so the new data is longer than the old by the number
        // of runs.
        newData->push_back(char(next()));
        at += run;
    }
}

TEST(BlockDiffVariantsTest, KeepsTheCandidateOfLowestCostAndItApplies)
{
    std::string old;
    std::string newData;
    editedPair(&old, &newData);
    ByteSink realigned;
    // This is the plain realigned diff, which the variant search is compared against.
    ASSERT_TRUE(GenerateRealignedBlockDiff(sourceOf(old), sourceOf(newData), &realigned, nullptr));
    const std::string plainScan = applied(old, realigned);
    ASSERT_EQ(plainScan, newData);

    struct Row {
        const char* what;
        bool preferLonger;
        size_t variantLimit;
    };
    const Row rows[] = {{"shortest", false, SIZE_MAX},
                        {"longest", true, SIZE_MAX},
                        {"new data above the limit", false, newData.size() - 1}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<size_t> lengths;
        // Records every costed candidate's length. With preferLonger the cost falls as the length
        // grows, which shows that the choice follows the cost function rather than the size.
        const DiffCost cost = [&](const ByteSink& candidate) {
            lengths.push_back(candidate.length());
            return row.preferLonger ? SIZE_MAX - candidate.length() : candidate.length();
        };
        ByteSink chosen;
        ASSERT_TRUE(GenerateSmallestBlockDiff(sourceOf(old), sourceOf(newData), &chosen, cost,
                                              row.variantLimit, nullptr));
        EXPECT_EQ(applied(old, chosen), newData);
        if (row.variantLimit < newData.size()) {
            EXPECT_TRUE(lengths.empty());
            EXPECT_EQ(chosen.length(), realigned.length());
            continue;
        }
        // More than one scan was costed, and the lengths differ, so the choice between them
        // matters.
        ASSERT_GT(lengths.size(), 1u);
        EXPECT_EQ(lengths[0], realigned.length()); // the default scan comes first
        EXPECT_NE(*std::min_element(lengths.begin(), lengths.end()),
                  *std::max_element(lengths.begin(), lengths.end()));
        EXPECT_EQ(chosen.length(), row.preferLonger
                                       ? *std::max_element(lengths.begin(), lengths.end())
                                       : *std::min_element(lengths.begin(), lengths.end()));
    }
}

// A diff of one copy leaves no choice: the other scans are not tried.
TEST(BlockDiffVariantsTest, TriesNothingElseForASingleCopy)
{
    // Old and new data are identical, so the diff is a single copy. The cost function must not be
    // called even once.
    const std::string data = table(0);
    size_t calls = 0;
    const DiffCost cost = [&calls](const ByteSink& candidate) {
        ++calls;
        return candidate.length();
    };
    ByteSink chosen;
    ASSERT_TRUE(
        GenerateSmallestBlockDiff(sourceOf(data), sourceOf(data), &chosen, cost, SIZE_MAX, nullptr));
    EXPECT_EQ(calls, 0u);
    EXPECT_EQ(applied(data, chosen), data);
}

} // namespace
} // namespace deltapatch
