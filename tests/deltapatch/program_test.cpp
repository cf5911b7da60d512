// Tests of disassembled programs: label tables, default indexes, trimming and encoding.
#include "program/disassembledprogram.h"
#include "program/encodedprogram.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "capturedlog.h"
#include "programtesthelpers.h"

namespace deltapatch {
namespace {

using namespace deltapatch::testing;

// Source bytes for byte runs and ARM branches. A run of length n copies kImage[0..n-1] in order,
// so run3 contributes 0x10, 0x11, 0x12 to the copy bytes.
const uint8_t kImage[] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17};

// Holds each stream of an EncodedProgram as a plain vector so that table rows can compare them
// with EXPECT_EQ. The status is kept because the streams are filled whether or not encoding
// succeeded.
struct Encoded {
    PatchStatus status;
    Words ops;
    Words copyCounts;
    Bytes copyBytes;
    Words origins;
    Words rel32Indexes;
    Words abs32Indexes;
    Words rel32Rvas;
    Words abs32Rvas;
};

// Encodes into a fresh EncodedProgram and copies every stream through valuesOf even on failure, so
// callers check status before trusting the vectors.
Encoded encode(const DisassembledProgram& program)
{
    EncodedProgram encoded;
    const PatchStatus status = EncodeProgram(program, &encoded);
    return {status,
            valuesOf(encoded.ops),
            valuesOf(encoded.copyCounts),
            valuesOf(encoded.copyBytes),
            valuesOf(encoded.origins),
            valuesOf(encoded.rel32Indexes),
            valuesOf(encoded.abs32Indexes),
            valuesOf(encoded.rel32Rvas),
            valuesOf(encoded.abs32Rvas)};
}

// The rel32 and abs32 tables are separate. Asking the rel32 table twice for 0x3000 returns the
// same label and raises its referenceCount to 2, while the abs32 table makes its own label for
// that RVA.
TEST(DisassembledProgram, LabelsAreSharedPerRvaAndIndexedInRvaOrderPerTable)
{
    DisassembledProgram program(WIN_32_X86);
    AddressLabel* high = program.findOrMakeRel32Label(0x3000);
    AddressLabel* low = program.findOrMakeRel32Label(0x1000);
    ASSERT_EQ(program.findOrMakeRel32Label(0x3000), high);
    AddressLabel* data = program.findOrMakeAbs32Label(0x3000);
    ASSERT_NE(data, high);
    EXPECT_EQ(high->referenceCount, 2);
    EXPECT_EQ(low->index, AddressLabel::kNoIndex);

    // Numbers each table by ascending RVA, so 0x1000 gets 0 and 0x3000 gets 1. Until this call
    // every label holds kNoIndex.
    program.assignDefaultIndexes();
    EXPECT_EQ(low->index, 0);
    EXPECT_EQ(high->index, 1);
    EXPECT_EQ(data->index, 0); // each table counts from 0
    EXPECT_EQ(high->rva, 0x3000u);
}

// Each emit with a null label or null byte pointer returns false and appends no instruction.
TEST(DisassembledProgram, EmitsRefuseMissingOperands)
{
    DisassembledProgram program;
    EXPECT_FALSE(program.emitRel32(nullptr));
    EXPECT_FALSE(program.emitAbs32(nullptr));
    // The arguments are the ARM op value, the target label, the instruction's bytes and their
    // length.
    EXPECT_FALSE(program.emitArmRel32(0x2000, nullptr, kImage, 2));
    EXPECT_FALSE(program.emitByteRun(nullptr, 3));
    EXPECT_EQ(program.instructionCount(), 0u);
}

// Each row emits a few instructions and states the ops, counts and bytes they encode to.
TEST(EncodeProgram, BytesCollapseIntoCopyOps)
{
    using Emit = std::function<void(DisassembledProgram*)>;
    // Every call reuses the single rel32 label at 0x40. It only gets an index at
    // assignDefaultIndexes below.
    const Emit rel32 = [](DisassembledProgram* p) { p->emitRel32(p->findOrMakeRel32Label(0x40)); };
    const Emit byteA = [](DisassembledProgram* p) { p->emitByte(0xAA); };
    const Emit byteB = [](DisassembledProgram* p) { p->emitByte(0xBB); };
    const Emit run3 = [](DisassembledProgram* p) { p->emitByteRun(kImage, 3); };
    const Emit run1 = [](DisassembledProgram* p) { p->emitByteRun(kImage, 1); };
    // A zero-length run adds no bytes, yet it still changes how a neighbouring single byte is
    // encoded.
    const Emit run0 = [](DisassembledProgram* p) { p->emitByteRun(kImage, 0); };
    const Emit origin = [](DisassembledProgram* p) { p->emitOrigin(0x500); };
    struct Row {
        const char* name;
        std::vector<Emit> emits;
        Words ops;
        Words counts;
        Bytes bytes;
    };
    // Op 1 is a counted copy, op 2 copies exactly one byte with no count entry, op 3 is a rel32
    // and op 0 an origin. Adjacent bytes and runs merge into one copy, as in byteA plus run3
    // giving count 4. A lone byte such as the one between two rel32s becomes op 2. After an empty
    // run the single byte is written as op 1 with count 1.
    const Row rows[] = {
        {"three bytes", {byteA, byteB, byteA}, {1}, {3}, {0xAA, 0xBB, 0xAA}},
        {"byte between rel32s", {rel32, byteA, rel32}, {3, 2, 3}, {}, {0xAA}},
        {"byte then run", {byteA, run3}, {1}, {4}, {0xAA, 0x10, 0x11, 0x12}},
        {"run then byte", {run3, byteA}, {1}, {4}, {0x10, 0x11, 0x12, 0xAA}},
        {"run of one", {run1}, {2}, {}, {0x10}},
        {"empty run alone", {run0}, {}, {}, {}},
        {"empty run widens a single-byte copy", {byteA, run0}, {1}, {1}, {0xAA}},
        {"origin splits copies", {byteA, origin, byteB}, {2, 0, 2}, {}, {0xAA, 0xBB}},
        {"rel32 splits runs", {run3, rel32, run3}, {1, 3, 1}, {3, 3},
         {0x10, 0x11, 0x12, 0x10, 0x11, 0x12}},
    };
    for (const Row& row : rows) {
        // A fresh program per row keeps labels and instructions from leaking between rows.
        DisassembledProgram program(EXE_ELF_32_X86);
        for (const Emit& emit : row.emits)
            emit(&program);
        // Without indexes the rel32 label would make EncodeProgram return STATUS_GENERAL_ERROR, as
        // LabelWithoutIndexFails shows.
        program.assignDefaultIndexes();
        const Encoded e = encode(program);
        ASSERT_EQ(e.status, STATUS_OK) << row.name;
        EXPECT_EQ(e.ops, row.ops) << row.name;
        EXPECT_EQ(e.copyCounts, row.counts) << row.name;
        EXPECT_EQ(e.copyBytes, row.bytes) << row.name;
    }
}

TEST(EncodeProgram, ReferencesOriginsAndMarkers)
{
    struct Row {
        ExecutableKind kind;
        uint32_t peOp;
    };
    // Only the PE relocation table op varies with the kind: 5 for WIN_32_X86 and 8 for the other
    // two kinds.
    for (const Row row : {Row{WIN_32_X86, 5}, Row{WIN_32_X64, 8}, Row{EXE_ELF_32_X86, 8}}) {
        DisassembledProgram program(row.kind);
        // A base above 32 bits checks that imageBase is stored at full 64-bit width.
        program.setImageBase(0x123400000000ull);
        program.emitOrigin(0x1000);
        program.emitRel32(program.findOrMakeRel32Label(0x2000));
        program.emitAbs32(program.findOrMakeAbs32Label(0x30));
        // The ARM branch refers to a rel32 label and is encoded as its own op value 0x201C, so it
        // adds an entry to rel32Indexes.
        program.emitArmRel32(0x201C, program.findOrMakeRel32Label(0x1800), kImage, 2);
        program.emitAbs32(program.findOrMakeAbs32Label(0x10));
        program.emitPeRelocationTable();
        program.emitElfRelocationTable();
        program.emitElfArmRelocationTable();
        program.assignDefaultIndexes();

        EncodedProgram encoded;
        ASSERT_EQ(EncodeProgram(program, &encoded), STATUS_OK);
        EXPECT_EQ(encoded.imageBase, 0x123400000000ull);
        // The ops read origin 0, rel32 3, abs32 4, the ARM op, abs32 4, the PE table, then 6 and 7
        // for the two ELF tables.
        EXPECT_EQ(valuesOf(encoded.ops), (Words{0, 3, 4, 0x201C, 4, row.peOp, 6, 7}));
        EXPECT_EQ(valuesOf(encoded.origins), Words{0x1000});
        // With default indexes in RVA order, 0x1800 is 0 and 0x2000 is 1. References appear in
        // emit order, and the RVA streams list the labels by index.
        EXPECT_EQ(valuesOf(encoded.rel32Indexes), (Words{1, 0}));
        EXPECT_EQ(valuesOf(encoded.abs32Indexes), (Words{1, 0}));
        EXPECT_EQ(valuesOf(encoded.rel32Rvas), (Words{0x1800, 0x2000}));
        EXPECT_EQ(valuesOf(encoded.abs32Rvas), (Words{0x10, 0x30}));
    }
}

// Indexes are set by hand here. The RVA stream holds one entry per index up to the largest, and
// each missing index repeats the RVA before it, for example indexes 0 and 2 at 0x100 and 0x300
// give 0x100, 0x100, 0x300.
TEST(EncodeProgram, IndexGapsRepeatThePreviousRva)
{
    struct Row {
        std::vector<std::pair<uint32_t, int32_t>> labels; // RVA, index
        Words rvas;
    };
    const Row rows[] = {
        {{{0x100, 0}, {0x300, 2}}, {0x100, 0x100, 0x300}},
        {{{0x300, 3}, {0x100, 1}}, {0, 0x100, 0x100, 0x300}}, // a leading gap is 0
        {{{0xFFFFFFFF, 1}, {0x20, 0}}, {0x20, 0x20}}, // the filler value itself is replaced
        {{}, {}},
    };
    for (const Row& row : rows) {
        DisassembledProgram program(WIN_32_X86);
        for (const auto& label : row.labels)
            program.findOrMakeAbs32Label(label.first)->index = label.second;
        const Encoded e = encode(program);
        ASSERT_EQ(e.status, STATUS_OK);
        EXPECT_EQ(e.abs32Rvas, row.rvas);
        EXPECT_TRUE(e.rel32Rvas.empty());
    }
}

// An index left at kNoIndex makes encoding fail with STATUS_GENERAL_ERROR.
TEST(EncodeProgram, LabelWithoutIndexFails)
{
    DisassembledProgram program(WIN_32_X86);
    program.findOrMakeRel32Label(0x100);
    EncodedProgram encoded;
    EXPECT_EQ(EncodeProgram(program, &encoded), STATUS_GENERAL_ERROR);
}

// ARM program whose first label is used `uses` times and whose second is used six times.
void emitArmBranches(DisassembledProgram* program, int uses)
{
    // The first label, at 0x100, gets op 0x201C over kImage[0..1].
    for (int i = 0; i < uses; ++i)
        program->emitArmRel32(0x201C, program->findOrMakeRel32Label(0x100), kImage, 2);
    // The second label, at 0x200, always has six uses, each branch covering kImage[4..7].
    for (int i = 0; i < 6; ++i)
        program->emitArmRel32(0x30EB, program->findOrMakeRel32Label(0x200), kImage + 4, 4);
    // RVA order gives 0x100 index 0 and 0x200 index 1.
    program->assignDefaultIndexes();
}

TEST(TrimLabels, ArmLabelsNeedMoreThanFiveReferences)
{
    // With threshold 5, the counts 1 and 5 drop the label and 6 keeps it, since a label survives
    // only with more references than kTrimThreshold.
    for (int uses : {1, 5, 6}) {
        DisassembledProgram program(ELF_32_ARM);
        emitArmBranches(&program, uses);
        CapturedLog log;
        ASSERT_EQ(program.trimLabels(), STATUS_OK);
        EXPECT_EQ(log.messages(LogLevel_DEBUG), std::vector<std::string>{"TrimLabels: threshold 5"});
        const bool kept = uses > DisassembledProgram::kTrimThreshold;
        // Dropping erases the label from the rel32 table, while the label at 0x200 with its six
        // uses stays.
        EXPECT_EQ(program.rel32Labels().count(0x100), kept ? 1u : 0u) << uses;
        EXPECT_EQ(program.rel32Labels().count(0x200), 1u);

        const Encoded e = encode(program);
        ASSERT_EQ(e.status, STATUS_OK);
        // The survivors keep their indexes; a dropped label leaves a gap filled by repetition.
        EXPECT_EQ(e.rel32Rvas, (kept ? Words{0x100, 0x200} : Words{0, 0x200})) << uses;
        if (kept)
            continue;
        // Each dropped ARM branch is replaced by its 2 raw bytes, and these merge into one counted
        // copy before the six kept branches. For uses = 5 that is one op 1 with count 10.
        Words ops{1};
        ops.insert(ops.end(), 6, 0x30EB);
        EXPECT_EQ(e.ops, ops) << uses;
        EXPECT_EQ(e.copyCounts, Words{2u * uses}) << uses;
        ASSERT_EQ(e.copyBytes.size(), 2u * uses);
        // Every replaced branch contributes kImage[0] and kImage[1], so the first pair is enough
        // to check the byte source.
        EXPECT_EQ(e.copyBytes[0], kImage[0]);
        EXPECT_EQ(e.copyBytes[1], kImage[1]);
    }
}

TEST(TrimLabels, OtherKindsAreUntouched)
{
    // For every kind other than ELF_32_ARM, including UNKNOWN, trimming logs nothing, keeps even
    // single-use labels and leaves ARM instructions in place.
    for (ExecutableKind kind : {WIN_32_X86, EXE_ELF_32_X86, WIN_32_X64, ELF_64_X64, MACHO_X86,
                                MACHO_X64, UNKNOWN}) {
        DisassembledProgram program(kind);
        emitArmBranches(&program, 1);
        CapturedLog log;
        EXPECT_EQ(program.trimLabels(), STATUS_OK);
        EXPECT_TRUE(log.entries().empty());
        EXPECT_EQ(program.rel32Labels().size(), 2u) << ExecutableKindName(kind);
        EXPECT_EQ(program.instruction(0).kind(), INSTRUCTION_ARM_REL32);
    }
}

TEST(TrimLabels, BranchWithoutBytesFails)
{
    DisassembledProgram program(ELF_32_ARM);
    // The single-use label is due for dropping, but its branch has no bytes to stand in for it, so
    // trimming returns STATUS_TRIM_FAILED.
    program.emitArmRel32(0x201C, program.findOrMakeRel32Label(0x100), kImage, 0);
    program.assignDefaultIndexes();
    EXPECT_EQ(program.trimLabels(), STATUS_TRIM_FAILED);
}

// A plain rel32 may still point at a label that trimming dropped; it must stay usable.
TEST(TrimLabels, DroppedLabelsOutliveTheirInstructions)
{
    DisassembledProgram program(ELF_32_ARM);
    // Plain rel32 references with one use each lose their labels from the table, yet the
    // instructions still reach their labels.
    program.emitRel32(program.findOrMakeRel32Label(0x100));
    program.emitRel32(program.findOrMakeRel32Label(0x200));
    program.assignDefaultIndexes();
    ASSERT_EQ(program.trimLabels(), STATUS_OK);
    EXPECT_TRUE(program.rel32Labels().empty());
    const Encoded e = encode(program);
    ASSERT_EQ(e.status, STATUS_OK);
    // The references still encode their original indexes 0 and 1, while no RVA stream entries
    // remain for them.
    EXPECT_EQ(e.rel32Indexes, (Words{0, 1}));
    EXPECT_TRUE(e.rel32Rvas.empty());
}

TEST(PatchStatusNames, NamesAsPrinted)
{
    EXPECT_STREQ(PatchStatusName(STATUS_BAD_CRC), "STATUS_BAD_CRC");
    EXPECT_STREQ(PatchStatusName(STATUS_TRIM_FAILED), "STATUS_TRIM_FAILED");
    // Any status without a name, such as 9, prints as STATUS_UNKNOWN.
    EXPECT_STREQ(PatchStatusName(9), "STATUS_UNKNOWN");
    const char* kinds[] = {"UNKNOWN",    "WIN_32_X86", "EXE_ELF_32_X86", "ELF_32_ARM",
                           "WIN_32_X64", "ELF_64_X64", "MACHO_X86",      "MACHO_X64"};
    // Kind values 0 to 7 map to names in this order, and the out-of-range value 8 falls back to
    // "UNKNOWN", the same text as kind 0.
    for (int32_t kind = 0; kind < 8; ++kind)
        EXPECT_STREQ(ExecutableKindName(kind), kinds[kind]);
    EXPECT_STREQ(ExecutableKindName(8), "UNKNOWN");
}

} // namespace
} // namespace deltapatch
