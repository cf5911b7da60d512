// Tests of ensemble patch generation: round trips over a table of file pairs, the choice between
// the executable-aware and the plain form, the self-check, label matching, progress and the
// body's compression settings.
#include <deltapatch/ensemblegenerator.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/checksum.h"
#include "container/programsource.h"
#include "generator/blockdiffscanresult.h"
#include "generator/elementpairing.h"
#include "generator/ensembleelements.h"
#include "generator/ensemblepatchwriter.h"
#include "generator/imagealignment.h"
#include "lzma/lzma2blob.h"
#include "syntheticprogram.h"
#include "testfiles.h"
#include <deltapatch/ensemble.h>

namespace deltapatch {
namespace {

using testing::BuildSyntheticProgram;
using testing::BuildUniversal;
using testing::SyntheticProgram;

// Wraps the string's characters as unsigned bytes for the patch API; the string must stay alive
// and unchanged while the source is read.
ByteSource sourceOf(const std::string& bytes)
{
    return ByteSource(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Copies the sink's written length, not its capacity, into a string, so embedded zero bytes
// survive and patches compare byte for byte.
std::string stringOf(const ByteSink& sink)
{
    return std::string(reinterpret_cast<const char*>(sink.data()), sink.length());
}

// Reads the whole file in binary mode. EXPECT_TRUE rather than ASSERT_TRUE is used because gtest's
// fatal assertions cannot return from a function with a value. A missing file therefore reports
// its path and yields an empty string, and the test goes on to fail on that.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Both results of a generation run, so the tests can check the status before trusting the patch
// bytes.
struct Generated {
    PatchStatus status;
    std::string patch;
};

// Runs the in-memory generator with default options unless a test passes hooks or switches. The
// sink's bytes are returned whatever the status.
Generated generate(const std::string& old, const std::string& newData,
                   const EnsembleGeneratorOptions& options = {})
{
    ByteSink patch;
    const PatchStatus status = GenerateEnsemblePatch(sourceOf(old), sourceOf(newData), &patch, options);
    return {status, stringOf(patch)};
}

// Applies `patch` to `old` and returns the output bytes. The status goes out through `status`
// because a damaged patch may still leave partial output.
std::string apply(const std::string& old, const std::string& patch, PatchStatus* status)
{
    ByteSink output;
    *status = ApplyEnsemblePatch(sourceOf(old), sourceOf(patch), &output);
    return stringOf(output);
}

// Decodes the patch's body into `body` and opens its stream set; false when the patch does not
// read that far.
bool openBody(const std::string& patch, ByteSink* body, ByteSourceSet* streams)
{
    // The five fields skipped below are the patch header's varints. Their values are not needed;
    // only the position after them matters.
    ByteSource source = sourceOf(patch);
    uint32_t field = 0;
    for (int i = 0; i < 5; ++i) {
        if (!source.readVarint32(&field))
            return false;
    }
    // The body is one LZMA2 blob. Once it is decoded, the stream set is initialised over the
    // decoded bytes, so `body` must outlive `streams`.
    return ReadLzma2Blob(&source, body) && streams->init(body->data(), body->length());
}

// The patcher count at the start of body stream 0, or -1 when the patch does not read.
int64_t patcherCount(const std::string& patch)
{
    ByteSink body;
    ByteSourceSet streams;
    uint32_t count = 0;
    // -1 keeps "unreadable" apart from every real count, including the 0 expected of plain-form
    // patches.
    if (!openBody(patch, &body, &streams) || !streams.stream(0)->readVarint32(&count))
        return -1;
    return count;
}

// The compression method byte of body stream 3 (the final diff), or -1 when it does not read.
int finalDiffMethod(const std::string& patch)
{
    ByteSink body;
    ByteSourceSet streams;
    uint8_t method = 0;
    if (!openBody(patch, &body, &streams) || !streams.stream(3)->read(&method, 1))
        return -1;
    return method;
}

// The bare whole-file block diff with an LZMA2 body, used as a size baseline for the
// executable-aware patch.
std::string plainBlockDiff(const std::string& old, const std::string& newData)
{
    ByteSink diff;
    EXPECT_TRUE(GenerateBlockDiff(sourceOf(old), sourceOf(newData), &diff, false, METHOD_LZMA2_BODY));
    return stringOf(diff);
}

std::string textSample(int lines, int salt)
{
    std::string text;
    for (int i = 0; i < lines; ++i)
        text += "entry " + std::to_string(i) + " = " + std::to_string((i * 7919 + salt) % 997) + "\n";
    return text;
}

// Each byte is the top 8 bits of a linear congruential state, so equal seeds give equal bytes and
// different seeds give unrelated data.
std::string randomBytes(size_t size, uint32_t seed)
{
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        seed = seed * 1103515245u + 12345u;
        byte = static_cast<char>(seed >> 24);
    }
    return bytes;
}

// Describes a synthetic program build, with `inserted` and `edited` passed straight to
// BuildSyntheticProgram. Two versions with different counts form an old/new pair.
SyntheticProgram version(bool is64, int inserted, int edited)
{
    SyntheticProgram program;
    program.is64 = is64;
    program.inserted = inserted;
    program.edited = edited;
    return program;
}

// Directory prefixes come from string-literal macros defined by the build and are joined here with
// a trailing slash.
const std::string kMachoFixtures = MACHO_FIXTURE_DIR "/";
const std::string kElfFixtures = ELF_FIXTURE_DIR "/";
const std::string kPeFixtures = PE_FIXTURE_DIR "/";
// A stem for the prebuilt pair; `.old` and `.new` are appended to it.
const std::string kGeneratedPair = GENERATED_MACHO_DIR "/program";

struct Pair {
    std::string name;
    std::string old;
    std::string newData;
    // A value of -1 skips the patcher-count check in the round-trip test.
    int64_t patchers; // expected patcher count, or -1 when either form may win
};

// Expected patcher counts are one per executable. The universal pair holds two slices, so it
// expects 2.
std::vector<Pair> executablePairs()
{
    const std::string old64 = BuildSyntheticProgram(version(true, 0, 0));
    const std::string new64 = BuildSyntheticProgram(version(true, 3, 8));
    const std::string old32 = BuildSyntheticProgram(version(false, 0, 0));
    const std::string new32 = BuildSyntheticProgram(version(false, 2, 4));
    return {
        {"synthetic x86-64", old64, new64, 1},
        {"synthetic x86", old32, new32, 1},
        {"universal, both slices", BuildUniversal({old64, old32}), BuildUniversal({new64, new32}), 2},
        {"compiled program", readFile(kGeneratedPair + ".old"), readFile(kGeneratedPair + ".new"), 1},
    };
}

// The parsers' fixtures: small executables of every kind at two versions.
std::vector<Pair> fixturePairs()
{
    std::vector<Pair> pairs;
    // Each fixture stem has a `_v1` and a `_v2` file sharing one suffix. The -1 count leaves the
    // choice of form to the generator.
    auto add = [&pairs](const std::string& name, const std::string& stem, const std::string& suffix) {
        pairs.push_back({name, readFile(stem + "_v1" + suffix), readFile(stem + "_v2" + suffix), -1});
    };
    add("Mach-O x86-64 executable", kMachoFixtures + "app", "");
    add("Mach-O dylib", kMachoFixtures + "libfixture", ".dylib");
    add("Mach-O x86 executable", kMachoFixtures + "i386", "");
    add("universal Mach-O", kMachoFixtures + "universal", "");
    add("ELF x86-64", kElfFixtures + "libx64", ".so");
    add("ELF x86", kElfFixtures + "libi386", ".so");
    add("ELF ARM", kElfFixtures + "libarm", ".so");
    add("PE32", kPeFixtures + "lib_i686", ".dll");
    add("PE32+", kPeFixtures + "lib_x86_64", ".dll");
    return pairs;
}

TEST(EnsembleGeneratorTest, EveryPairRoundTrips)
{
    // 3000 lines give enough text for real copies. The edit replaces 12 characters with 14 at one
    // third, then inserts a line at the middle, so the lengths change and the alignment shifts.
    const std::string text = textSample(3000, 0);
    std::string editedText = text;
    editedText.replace(editedText.size() / 3, 12, "something else");
    editedText.insert(editedText.size() / 2, "a new line\n");
    const std::string program = BuildSyntheticProgram(version(true, 0, 0));
    // The built-in rows cover empty inputs, text, random data and crossings between text and a
    // program. All of these expect the plain form (0 patchers), except the program rows, whose
    // form is left open.
    std::vector<Pair> pairs = {
        {"both empty", "", "", 0},
        {"empty old", "", text, 0},
        {"empty new", text, "", 0},
        {"identical text", text, text, 0},
        {"edited text", text, editedText, 0},
        {"unrelated random bytes", randomBytes(20000, 1), randomBytes(30000, 2), 0},
        {"text becomes a program", text, program, 0},
        {"program becomes text", program, text, 0},
        {"identical programs", program, program, -1},
        {"universal file becomes thin", BuildUniversal({program}), program, -1},
    };
    for (const Pair& pair : fixturePairs())
        pairs.push_back(pair);
    for (const Pair& pair : executablePairs())
        pairs.push_back(pair);
    // ASSERT_EQ ends the whole test at the first pair whose generation fails; SCOPED_TRACE names
    // that pair in the report.
    for (const Pair& pair : pairs) {
        SCOPED_TRACE(pair.name);
        const Generated made = generate(pair.old, pair.newData);
        ASSERT_EQ(made.status, STATUS_OK);
        PatchStatus status = STATUS_GENERAL_ERROR;
        EXPECT_TRUE(apply(pair.old, made.patch, &status) == pair.newData);
        EXPECT_EQ(status, STATUS_OK);
        if (pair.patchers >= 0) {
            EXPECT_EQ(patcherCount(made.patch), pair.patchers);
        }
    }
}

// Whichever form is smaller, the executable-aware one must be valid for every kind: with the
// plain candidate damaged, only the executable-aware one can pass the self-check.
TEST(EnsembleGeneratorTest, ExecutableAwareFormReproducesEveryExecutablePair)
{
    EnsembleGeneratorOptions plainDamaged;
    // Flips bit 0x40 of the last byte of every plain candidate before verification, so only an
    // executable-aware candidate can be accepted.
    plainDamaged.beforeVerify = [](ByteSink* candidate, bool executableAware) {
        if (!executableAware)
            candidate->data()[candidate->length() - 1] ^= 0x40;
    };
    std::vector<Pair> pairs = fixturePairs();
    for (const Pair& pair : executablePairs())
        pairs.push_back(pair);
    for (const Pair& pair : pairs) {
        SCOPED_TRACE(pair.name);
        const Generated made = generate(pair.old, pair.newData, plainDamaged);
        ASSERT_EQ(made.status, STATUS_OK);
        // At least 1 patcher proves the accepted patch is the executable-aware form.
        EXPECT_GE(patcherCount(made.patch), 1);
        PatchStatus status = STATUS_GENERAL_ERROR;
        EXPECT_TRUE(apply(pair.old, made.patch, &status) == pair.newData);
    }
}

// Small executables get an executable-aware candidate on each of two alignments; whichever is
// verified first, each reproduces the new file.
TEST(EnsembleGeneratorTest, EveryExecutableAwareCandidateReproducesTheNewFile)
{
    const Pair pair = executablePairs()[0];
    // `keep` selects which executable-aware candidate, in verification order, is left intact. The
    // value 2 spares none, which checks that exactly two are tried.
    for (int keep = 0; keep < 3; ++keep) {
        SCOPED_TRACE(keep);
        int aware = 0;
        EnsembleGeneratorOptions options;
        // `aware` counts only executable-aware candidates, because `||` stops before the increment
        // for plain ones. Every candidate other than the kept one, plain ones included, is
        // damaged.
        options.beforeVerify = [&aware, keep](ByteSink* candidate, bool executableAware) {
            if (!executableAware || aware++ != keep)
                candidate->data()[candidate->length() - 1] ^= 0x40;
        };
        const Generated made = generate(pair.old, pair.newData, options);
        // With both aware candidates damaged and every plain one damaged too, no candidate
        // verifies, so generation must fail after counting two.
        if (keep == 2) { // there are only two
            EXPECT_EQ(aware, 2);
            EXPECT_NE(made.status, STATUS_OK);
            continue;
        }
        ASSERT_EQ(made.status, STATUS_OK);
        EXPECT_EQ(patcherCount(made.patch), 1);
        PatchStatus status = STATUS_GENERAL_ERROR;
        EXPECT_TRUE(apply(pair.old, made.patch, &status) == pair.newData);
    }
}

// Where executables were rebuilt, the label-indexed element diff must pay off against diffing
// the bytes, in which every displacement across an insertion differs.
TEST(EnsembleGeneratorTest, ExecutableAwarePatchIsSmallerThanThePlainDiff)
{
    EnsembleGeneratorOptions plainOnly;
    // Turning off executable awareness forces the plain form, whose patcher count is 0.
    plainOnly.executableAware = false;
    for (const Pair& pair : executablePairs()) {
        SCOPED_TRACE(pair.name);
        const Generated aware = generate(pair.old, pair.newData);
        const Generated plain = generate(pair.old, pair.newData, plainOnly);
        ASSERT_EQ(aware.status, STATUS_OK);
        ASSERT_EQ(plain.status, STATUS_OK);
        EXPECT_EQ(patcherCount(aware.patch), pair.patchers);
        EXPECT_EQ(patcherCount(plain.patch), 0);
        // The aware patch must beat both the generator's plain form and a bare block diff.
        EXPECT_LT(aware.patch.size(), plain.patch.size());
        EXPECT_LT(aware.patch.size(), plainBlockDiff(pair.old, pair.newData).size());
    }
}

// The matcher gives every label of unchanged code its old index: only the inserted functions,
// the one new kind of call target, get indexes of their own.
TEST(EnsembleGeneratorTest, LabelsOfUnchangedCodeKeepTheirIndexes)
{
    struct Row {
        SyntheticProgram old;
        SyntheticProgram newVersion;
        size_t unmatched;
    };
    // In each row, the expected unmatched count equals the inserted functions of the new version.
    // The last row removes two functions instead, which adds no unmatched labels.
    const std::vector<Row> rows = {
        {version(true, 0, 0), version(true, 0, 0), 0},
        {version(true, 0, 0), version(true, 4, 10), 4},
        {version(false, 0, 0), version(false, 3, 0), 3},
        {version(true, 2, 0), version(true, 0, 6), 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.newVersion.inserted) + " inserted, " +
                     std::to_string(row.old.inserted) + " removed");
        const std::string old = BuildSyntheticProgram(row.old);
        const std::string newData = BuildSyntheticProgram(row.newVersion);
        BlockDiffScanResult scan;
        // The plain scan's control stream drives the alignment that maps new offsets back to old
        // ones, and the label matcher uses that alignment.
        ASSERT_TRUE(scan.scan(sourceOf(old), sourceOf(newData), nullptr));
        ImageAlignment alignment;
        alignment.build(scan.control(), old.size());
        ElementPair pair;
        // Each whole file is one element of the same kind, chosen from the old program's bitness.
        pair.oldElement = {0, old.size(), row.old.is64 ? MACHO_X64 : MACHO_X86};
        pair.newElement = {0, newData.size(), pair.oldElement.kind};
        EnsembleElements elements;
        ASSERT_TRUE(elements.begin(sourceOf(old)));
        ASSERT_EQ(elements.add(sourceOf(old), sourceOf(newData), pair, alignment), STATUS_OK);
        EXPECT_EQ(elements.counts().unmatched, row.unmatched);
        // More than 100 labels matched through references shows the matcher actually used the code
        // and did not fall back to a trivial result.
        EXPECT_GT(elements.counts().byReferences, 100u);
        ByteSink transformed, corrected;
        ASSERT_TRUE(elements.serialise(&transformed, &corrected));
        // For identical programs, the transformed and corrected outputs must agree byte for byte.
        if (old == newData) {
            EXPECT_TRUE(stringOf(transformed) == stringOf(corrected));
        }
    }
}

TEST(EnsembleGeneratorTest, FallsBackToThePlainForm)
{
    const std::string old = BuildSyntheticProgram(version(true, 0, 0));
    const std::string newData = BuildSyntheticProgram(version(true, 3, 8));
    EnsembleGeneratorOptions plainOnly;
    plainOnly.executableAware = false;
    EnsembleGeneratorOptions awareFailsVerification;
    awareFailsVerification.beforeVerify = [](ByteSink* candidate, bool executableAware) {
        if (executableAware)
            candidate->data()[candidate->length() - 1] ^= 0x40;
    };
    // Two routes must both end in a plain patch: awareness switched off, or every aware candidate
    // failing its self-check.
    for (const EnsembleGeneratorOptions* options : {&plainOnly, &awareFailsVerification}) {
        const Generated made = generate(old, newData, *options);
        ASSERT_EQ(made.status, STATUS_OK);
        EXPECT_EQ(patcherCount(made.patch), 0);
        PatchStatus status = STATUS_GENERAL_ERROR;
        EXPECT_TRUE(apply(old, made.patch, &status) == newData);
    }
}

TEST(EnsembleGeneratorTest, SelfCheckRejectsADamagedPatch)
{
    const std::string old = BuildSyntheticProgram(version(true, 0, 0));
    const std::string newData = BuildSyntheticProgram(version(true, 1, 2));
    EnsembleGeneratorOptions damageAll;
    damageAll.beforeVerify = [](ByteSink* candidate, bool) {
        candidate->data()[candidate->length() - 1] ^= 0x40;
    };
    // Without the self-check the damage gets through, so it is damage the applier notices.
    damageAll.verify = false;
    const Generated unchecked = generate(old, newData, damageAll);
    ASSERT_EQ(unchecked.status, STATUS_OK);
    PatchStatus status = STATUS_OK;
    apply(old, unchecked.patch, &status);
    EXPECT_NE(status, STATUS_OK);

    damageAll.verify = true;
    ByteSink patch;
    // The sink is pre-filled so the test can see that a failed generation leaves the caller's sink
    // untouched.
    ASSERT_TRUE(patch.write("kept", 4));
    EXPECT_NE(GenerateEnsemblePatch(sourceOf(old), sourceOf(newData), &patch, damageAll), STATUS_OK);
    EXPECT_EQ(stringOf(patch), "kept");
}

// Small files get a second, compact plain candidate, and the smallest candidate that reproduces
// the new data is the patch.
TEST(EnsembleGeneratorTest, SmallFilesGetACompactPlainCandidate)
{
    struct Row {
        const char* what;
        std::string old;
        std::string newData;
        size_t candidates;
    };
    // This row is 300000 bytes, which is above 256 KiB (262144), so only one plain candidate is
    // expected.
    std::string largeNew = randomBytes(300000, 8);
    largeNew.replace(1000, 5, "edits");
    const Row rows[] = {{"small text", textSample(3000, 1), textSample(3100, 2), 2},
                        {"above 256 KiB", randomBytes(300000, 8), largeNew, 1}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<size_t> sizes;
        EnsembleGeneratorOptions recordAll;
        recordAll.executableAware = false;
        // Records each plain candidate's size and then damages it, so verification falls through
        // to the next one. Once every candidate is damaged, generation fails.
        recordAll.beforeVerify = [&sizes](ByteSink* candidate, bool) {
            sizes.push_back(candidate->length());
            candidate->data()[candidate->length() - 1] ^= 0x40; // on to the next candidate
        };
        EXPECT_NE(generate(row.old, row.newData, recordAll).status, STATUS_OK);
        ASSERT_EQ(sizes.size(), row.candidates);
        const Generated made = generate(row.old, row.newData);
        ASSERT_EQ(made.status, STATUS_OK);
        // The default run must return exactly the smallest recorded candidate.
        EXPECT_EQ(made.patch.size(), *std::min_element(sizes.begin(), sizes.end()));
        PatchStatus status = STATUS_GENERAL_ERROR;
        EXPECT_EQ(apply(row.old, made.patch, &status), row.newData);
        EXPECT_EQ(status, STATUS_OK);
    }
}

// A long whole-file diff of a file without executables is written with compressed sections,
// which the updater applies a window at a time; a short one keeps the single-blob body.
TEST(EnsembleGeneratorTest, LongPlainDiffsGetCompressedSections)
{
    // 1 MiB stays a single-blob body (METHOD_NONE in stream 3). 4 MiB plus 4096 bytes must switch
    // to LZMA2 sections.
    const struct {
        const char* what;
        size_t size;
        int method;
    } rows[] = {{"1 MiB", size_t(1) << 20, METHOD_NONE},
                {"over 4 MiB", (size_t(4) << 20) + 4096, METHOD_LZMA2_SECTIONS}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string old = randomBytes(row.size, 21);
        std::string newData = old;
        // A 6-byte replacement at one third and an 8-byte insertion at the middle keep the diff
        // small, whatever the file size.
        newData.replace(row.size / 3, 6, "edited");
        newData.insert(row.size / 2, "inserted");
        const Generated made = generate(old, newData);
        ASSERT_EQ(made.status, STATUS_OK);
        EXPECT_EQ(finalDiffMethod(made.patch), row.method);
        PatchStatus status = STATUS_GENERAL_ERROR;
        EXPECT_TRUE(apply(old, made.patch, &status) == newData);
        EXPECT_EQ(status, STATUS_OK);
    }
}

TEST(EnsembleGeneratorTest, ReportsProgressUpToTheEnd)
{
    const std::string old = BuildSyntheticProgram(version(true, 0, 0));
    const std::string newData = BuildSyntheticProgram(version(true, 2, 4));
    std::vector<std::pair<uint64_t, uint64_t>> reports;
    EnsembleGeneratorOptions options;
    // Records every (done, total) pair in call order.
    options.progress = [&reports](uint64_t done, uint64_t total) { reports.push_back({done, total}); };
    ASSERT_EQ(generate(old, newData, options).status, STATUS_OK);
    ASSERT_GT(reports.size(), 5u);
    // `done` must never go back and `total` must never change. The last report must reach `total`.
    for (size_t i = 1; i < reports.size(); ++i) {
        EXPECT_GE(reports[i].first, reports[i - 1].first);
        EXPECT_EQ(reports[i].second, reports[0].second);
    }
    EXPECT_EQ(reports.back().first, reports.back().second);
}

// The file form maps its inputs (empty ones too) and replaces the patch file whole or not at
// all: a failed run leaves an existing patch file as it was.
class EnsembleGeneratorFilesTest : public testing::TempDirTest {
protected:
    void put(const std::string& name, const std::string& bytes) const
    {
        // Writes through a temporary stream that closes at the end of the statement, so the file
        // is complete before the generator opens it.
        std::ofstream(path(name), std::ios::binary) << bytes;
    }
};

TEST_F(EnsembleGeneratorFilesTest, WritesAPatchThatAppliesOrLeavesTheOldOneAlone)
{
    const std::string program = BuildSyntheticProgram(version(true, 0, 0));
    const std::string edited = BuildSyntheticProgram(version(true, 2, 4));
    put("program", program);
    put("edited", edited);
    put("empty", "");
    const struct {
        const char* name;
        std::string old;
        std::string newer;
        std::string patch;
        PatchStatus expected;
    } rows[] = {
        {"programs", "program", "edited", "patch", STATUS_OK},
        {"empty old", "empty", "edited", "patch", STATUS_OK},
        {"empty new", "program", "empty", "patch", STATUS_OK},
        {"missing old", "missing", "edited", "patch", STATUS_FILE_IO_FAILED},
        {"missing new", "program", "missing", "patch", STATUS_FILE_IO_FAILED},
        {"old is a directory", ".", "edited", "patch", STATUS_FILE_IO_FAILED},
        {"no such directory", "program", "edited", "no/such/patch", STATUS_FILE_IO_FAILED},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The earlier patch is rewritten before each row so that every row starts from the same
        // file.
        put("patch", "an earlier patch");
        EXPECT_EQ(GenerateEnsemblePatchFiles(path(row.old).c_str(), path(row.newer).c_str(),
                                             path(row.patch).c_str()),
                  row.expected);
        if (row.expected != STATUS_OK) {
            EXPECT_EQ(readFile(path("patch")), "an earlier patch");
            continue;
        }
        PatchStatus status = STATUS_GENERAL_ERROR;
        EXPECT_TRUE(apply(readFile(path(row.old)), readFile(path("patch")), &status) ==
                    readFile(path(row.newer)));
        EXPECT_EQ(status, STATUS_OK);
    }
    // The four expected entries are program, edited, empty and patch. Anything more means a
    // leftover temporary file.
    const auto entries = std::distance(std::filesystem::directory_iterator(m_Dir), {});
    EXPECT_EQ(entries, 4) << "a temporary file stayed behind";
}

TEST(ImageAlignmentTest, MapsCopiedBytesOnly)
{
    // The old cursor moves by each seek after its copy: 4 + 10 = 14, then 17 - 20 = -3.
    ByteSink control;
    // (copy, extra, seek): new [0,4) from old [0,4), 2 inserted; new [6,9) from old [14,17),
    // nothing inserted; new [9,11) from old [-3,-1), outside the old data, so not aligned.
    for (int32_t value : {4, 2, 10, 3, 0, -20, 2, 1, 0})
        ASSERT_TRUE(control.writeVarint32Signed(value));
    ImageAlignment alignment;
    alignment.build(control, 20);
    // Each row pairs a new offset with its expected old offset. Inserted bytes, the unaligned copy
    // and offsets past the new data all give -1.
    const std::vector<std::pair<uint64_t, int64_t>> rows = {
        {0, 0}, {3, 3}, {4, -1}, {5, -1}, {6, 14}, {8, 16}, {9, -1}, {11, -1}, {100, -1}};
    for (const auto& row : rows)
        EXPECT_EQ(alignment.oldOffsetOf(row.first), row.second) << "new offset " << row.first;
}

TEST(ElementPairingTest, PairsInOrderByKind)
{
    struct Row {
        std::vector<ExecutableKind> old;
        std::vector<ExecutableKind> newKinds;
        std::vector<std::pair<size_t, size_t>> pairs; // old index, new index
    };
    // The rows show that pairing keeps order. In the fourth row, once old 1 pairs with new 0, old
    // 0 is never revisited. Unpaired extras on either side are dropped.
    const std::vector<Row> rows = {
        {{MACHO_X64}, {MACHO_X64}, {{0, 0}}},
        {{MACHO_X64}, {MACHO_X86}, {}},
        {{MACHO_X64, MACHO_X86}, {MACHO_X64, MACHO_X86}, {{0, 0}, {1, 1}}},
        {{MACHO_X86, MACHO_X64}, {MACHO_X64, MACHO_X86}, {{1, 0}}},
        {{MACHO_X64}, {MACHO_X64, MACHO_X64}, {{0, 0}}},
        {{MACHO_X86, MACHO_X86, MACHO_X64}, {MACHO_X64}, {{2, 0}}},
        {{}, {MACHO_X64}, {}},
    };
    for (const Row& row : rows) {
        ProgramElements old, newElements;
        for (size_t i = 0; i < row.old.size(); ++i)
            old.items[old.count++] = {i * 100, 10, row.old[i]};
        for (size_t i = 0; i < row.newKinds.size(); ++i)
            newElements.items[newElements.count++] = {i * 100, 10, row.newKinds[i]};
        const ElementPairs pairs = PairElements(old, newElements);
        std::vector<std::pair<size_t, size_t>> found;
        for (size_t i = 0; i < pairs.count; ++i)
            found.push_back({pairs.items[i].oldElement.offset / 100,
                             pairs.items[i].newElement.offset / 100});
        EXPECT_EQ(found, row.pairs) << row.old.size() << " old, " << row.newKinds.size() << " new";
    }
}

// Words of random syllables, an upper-case consonant and a lower-case vowel each: the class of
// a byte tells which class comes next and little repeats exactly, as in the mixed-case symbol
// names a final diff inserts.
std::string syllableText(size_t words, uint32_t seed)
{
    static const char consonants[] = "BDFGKLMNPRSTVZ";
    static const char vowels[] = "aeiou";
    std::string text;
    for (size_t w = 0; w < words; ++w) {
        seed = seed * 1103515245u + 12345u;
        // Each word has 2 to 4 syllables, taken from the top bits of the state. There are 14
        // consonants and 5 vowels.
        for (uint32_t n = 2 + (seed >> 28) % 3; n > 0; --n) {
            seed = seed * 1103515245u + 12345u;
            text += consonants[(seed >> 16) % 14];
            text += vowels[(seed >> 8) % 5];
        }
        // Every eighth word ends a line; the others are joined by underscores.
        text += w % 8 == 7 ? '\n' : '_';
    }
    return text;
}

// The literal context bits of the first LZMA2 chunk of the patch's body blob, or -1.
int literalContextBitsOfBody(const std::string& patch)
{
    ByteSource source = sourceOf(patch);
    uint32_t field = 0;
    for (int i = 0; i < 6; ++i) { // five header fields, then the blob's property byte and size
        // The first five reads skip header fields. On the sixth, the blob's property byte is
        // skipped before its varint size, which leaves the source at the first LZMA2 chunk.
        if (!(i == 5 ? source.skip(1) && source.readVarint32(&field) : source.readVarint32(&field)))
            return -1;
    }
    uint8_t chunk[6];
    // An LZMA2 chunk with a control byte of 0xE0 or above carries a properties byte after its
    // 2-byte unpacked size and 2-byte packed size.
    if (!source.read(chunk, sizeof chunk) || chunk[0] < 0xE0) // a chunk that sets new properties
        return -1;
    // The properties byte encodes lc + 9 * (lp + 5 * pb), so the remainder mod 9 is the literal
    // context bits.
    return chunk[5] % 9;
}

// The body is compressed with the literal context that suits it, and whatever was chosen reads.
TEST(EnsemblePatchWriterTest, ChoosesLiteralContextBitsByTheBodyAndTheBodyReads)
{
    std::string sparseNew = randomBytes(200000, 5);
    // Nudging every 97th byte leaves sparse, scattered differences, which suit few literal context
    // bits.
    for (size_t i = 0; i < sparseNew.size(); i += 97)
        sparseNew[i] = char(sparseNew[i] + 1);
    struct Row {
        const char* what;
        std::string old;
        std::string newData;
        bool expectTextContext;
    };
    // Syllable text must choose 3 literal context bits. The sparse random edits must choose 0 or
    // 1.
    const Row rows[] = {{"inserted names", syllableText(100, 1), syllableText(20000, 2), true},
                        {"sparse differences", randomBytes(200000, 5), sparseNew, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EnsemblePatchHeader header;
        header.sourceChecksum = ContentChecksum(reinterpret_cast<const uint8_t*>(row.old.data()), row.old.size());
        header.targetChecksum = ContentChecksum(reinterpret_cast<const uint8_t*>(row.newData.data()), row.newData.size());
        EnsembleBody body;
        // The body is assembled by hand with no patchers and empty parameter and element diffs, so
        // only the final diff affects compression.
        ASSERT_TRUE(WritePatcherList(ElementPairs(), &body.patchers));
        ASSERT_TRUE(WriteParameterDiff(0, &body.parameterDiff));
        ASSERT_TRUE(WriteParameterDiff(0, &body.elementDiff));
        ASSERT_TRUE(GenerateBlockDiff(sourceOf(row.old), sourceOf(row.newData), &body.finalDiff,
                                      false, METHOD_NONE));
        ByteSink patch;
        // StrongestOfContexts lets the writer try literal contexts and pick one. The test then
        // checks that choice and that the patch still applies.
        ASSERT_TRUE(WriteEnsemblePatch(header, &body, &patch, BodyCompression::StrongestOfContexts));
        const int bits = literalContextBitsOfBody(stringOf(patch));
        if (row.expectTextContext)
            EXPECT_EQ(bits, 3);
        else
            EXPECT_TRUE(bits == 0 || bits == 1) << bits;
        PatchStatus status = STATUS_GENERAL_ERROR;
        EXPECT_EQ(apply(row.old, stringOf(patch), &status), row.newData);
        EXPECT_EQ(status, STATUS_OK);
    }
}

} // namespace
} // namespace deltapatch
