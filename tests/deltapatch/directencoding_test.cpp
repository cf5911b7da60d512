// Tests that a program which keeps only its encoding encodes exactly as one with instructions:
// hand-made emit sequences and every linked fixture image, in both forms.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "parsers/executabledetection.h"
#include "program/encodedprogram.h"
#include "programtesthelpers.h"
#include "testfiles.h"

namespace deltapatch {
namespace {

using namespace deltapatch::testing;

// The status starts as a general error, so a result that was never filled reads as a failure with
// empty streams.
struct Encoding {
    PatchStatus status = STATUS_GENERAL_ERROR;
    Bytes streams;
};

// The program encoded the way the patch applier encodes an old region.
Encoding encode(DisassembledProgram* program)
{
    Encoding result;
    // Labels are trimmed before encoding. A trim failure, such as STATUS_TRIM_FAILED for an ARM
    // branch without bytes, skips encoding and leaves the streams empty.
    result.status = program->trimLabels();
    ByteSinkSet set;
    ByteSink serialised;
    if (result.status == STATUS_OK)
        result.status = EncodeProgramToStreamsAndRelease(program, &set);
    // The stream set is flattened into one buffer, so two encodings compare byte for byte across
    // all their streams.
    if (result.status == STATUS_OK && set.copyToOneStream(&serialised))
        result.streams = bytesOf(serialised);
    return result;
}

using Emits = std::function<bool(DisassembledProgram*)>;

Encoding encodeEmits(ExecutableKind kind, ProgramForm form, const Emits& emits)
{
    DisassembledProgram program(kind, form, 64);
    // Only the EncodedStreams form keeps nothing but its encoding.
    EXPECT_EQ(program.keepsOnlyEncoding(), form == ProgramForm::EncodedStreams);
    EXPECT_TRUE(emits(&program));
    // Indexes are assigned after all emits and before encode, in both forms.
    program.assignDefaultIndexes();
    return encode(&program);
}

// Byte runs take a prefix of these eight bytes, from zero up to all of them.
const uint8_t kBytes[] = {1, 2, 3, 4, 5, 6, 7, 8};

TEST(DirectEncodingTest, EmitSequencesEncodeAsWithInstructions)
{
    const struct {
        const char* name;
        ExecutableKind kind;
        Emits emits;
    } rows[] = {
        {"nothing", MACHO_X64, [](DisassembledProgram*) { return true; }},
        {"lone byte between references", MACHO_X64,
         [](DisassembledProgram* p) {
             // Covers a reference back to the origin's own address after a lone byte between two
             // references.
             return p->emitOrigin(0x1000) && p->emitRel32To(0x2000) && p->emitByte(7) &&
                    p->emitRel32To(0x1000);
         }},
        {"bytes, an empty run and runs join one copy", MACHO_X64,
         [](DisassembledProgram* p) {
             // Mixes single bytes, empty runs, runs and an origin change; the direct form must
             // join them into copies exactly as the listed form does.
             return p->emitByte(1) && p->emitByteRun(kBytes, 0) && p->emitByteRun(kBytes, 3) &&
                    p->emitByte(9) && p->emitOrigin(0x40) && p->emitByteRun(kBytes, 0) &&
                    p->emitByteRun(kBytes, 8);
         }},
        {"repeated and descending targets share labels", EXE_ELF_32_X86,
         [](DisassembledProgram* p) {
             // 0x9000 and 0x30 are each targeted twice, and the later targets descend, so labels
             // must be shared and not kept in emit order.
             return p->emitRel32To(0x9000) && p->emitAbs32To(0x30) && p->emitRel32To(0x100) &&
                    p->emitRel32To(0x9000) && p->emitAbs32To(0x10) && p->emitAbs32To(0x30) &&
                    p->emitRel32To(0);
         }},
        {"a label at the last RVA repeats the one before it", MACHO_X64,
         [](DisassembledProgram* p) {
             // 0xFFFFFFFF is used as a target by both a relative and an absolute reference, next
             // to the lowest targets.
             return p->emitRel32To(0xFFFFFFFF) && p->emitRel32To(0x10) &&
                    p->emitAbs32To(0xFFFFFFFF) && p->emitAbs32To(0);
         }},
        {"relocation markers of a PE32 image", WIN_32_X86,
         [](DisassembledProgram* p) {
             return p->emitByteRun(kBytes, 2) && p->emitPeRelocationTable() &&
                    p->emitAbs32To(0x400) && p->emitByte(3);
         }},
        {"relocation markers of a PE32+ image", WIN_32_X64,
         [](DisassembledProgram* p) { return p->emitPeRelocationTable() && p->emitByte(3); }},
        {"ELF markers", EXE_ELF_32_X86,
         [](DisassembledProgram* p) {
             return p->emitElfRelocationTable() && p->emitElfArmRelocationTable() &&
                    p->emitByteRun(kBytes, 4);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Both forms run the same emit lambda, so any difference in the streams comes from the
        // form alone.
        const Encoding listed = encodeEmits(row.kind, ProgramForm::Instructions, row.emits);
        const Encoding direct = encodeEmits(row.kind, ProgramForm::EncodedStreams, row.emits);
        // The listed form is the reference: if it fails, comparing streams would mean nothing.
        ASSERT_EQ(listed.status, STATUS_OK);
        EXPECT_EQ(direct.status, STATUS_OK);
        EXPECT_EQ(direct.streams, listed.streams);
    }
}

TEST(DirectEncodingTest, AProgramThatKeepsOnlyItsEncodingIsEncodedOnce)
{
    DisassembledProgram program(MACHO_X64, ProgramForm::EncodedStreams, 16);
    // An encoding-only program makes no label objects.
    EXPECT_EQ(program.findOrMakeRel32Label(0x10), nullptr);
    AddressLabel label;
    // emitRel32 with a label made outside the program is refused.
    EXPECT_FALSE(program.emitRel32(&label)) << "a label from elsewhere has no place here";
    ASSERT_TRUE(program.emitRel32To(0x10) && program.emitByteRun(kBytes, 4));
    EncodedProgram encoded;
    // Only encoding to streams is allowed, and only once. The first call releases the program, so
    // the second call and any later emit fail.
    EXPECT_EQ(EncodeProgram(program, &encoded), STATUS_GENERAL_ERROR);
    ByteSinkSet once;
    EXPECT_EQ(EncodeProgramToStreamsAndRelease(&program, &once), STATUS_OK);
    ByteSinkSet twice;
    EXPECT_EQ(EncodeProgramToStreamsAndRelease(&program, &twice), STATUS_GENERAL_ERROR);
    EXPECT_FALSE(program.emitByte(1));
}

// ARM programs trim branch labels with five references or fewer: encoded as they are emitted,
// they learn the counts from a rehearsal of the same emits first.
Encoding encodeArm(ProgramForm form, const Emits& emits)
{
    // Encoding-only ARM programs need a branch plan before their first branch; the Instructions
    // form must not need one after this block either.
    DisassembledProgram program(ELF_32_ARM, form, 64);
    if (program.needsBranchPlan()) {
        // The rehearsal uses the BranchTargets form and runs the same emits, counting references
        // per target for planBranches.
        DisassembledProgram rehearsal(ELF_32_ARM, ProgramForm::BranchTargets, 0);
        EXPECT_TRUE(emits(&rehearsal));
        EXPECT_TRUE(program.planBranches(rehearsal));
    }
    EXPECT_FALSE(program.needsBranchPlan());
    EXPECT_TRUE(emits(&program));
    program.assignDefaultIndexes();
    return encode(&program);
}

// Branches to `rva`, `count` of them, each followed by a byte, with 4-byte instructions.
bool branchesTo(DisassembledProgram* p, uint32_t rva, int count, uint32_t length = 4)
{
    for (int i = 0; i < count; ++i) {
        // Each branch gets its own 16-bit value, 0x4000 + i, and the first `length` bytes of
        // kBytes: 4 for a word, 2 for a halfword, 0 for none.
        if (!p->emitArmRel32To(uint16_t(0x4000 + i), rva, kBytes, length) || !p->emitByte(9))
            return false;
    }
    return true;
}

TEST(DirectEncodingTest, TrimmedArmBranchesEncodeAsWithInstructions)
{
    const struct {
        const char* name;
        PatchStatus status;
        Emits emits;
    } rows[] = {
        {"five references trim, six keep", STATUS_OK,
         [](DisassembledProgram* p) {
             // 0x800 has five references and is trimmed; 0x400 has six and keeps its label.
             return p->emitOrigin(0x100) && branchesTo(p, 0x800, 5) && branchesTo(p, 0x400, 6);
         }},
        {"the first and the last labels trimmed", STATUS_OK,
         [](DisassembledProgram* p) {
             // 0x10 (one reference) and 0xA00 (two) are trimmed at the ends; 0x20 has eight
             // branches and also an absolute reference.
             return branchesTo(p, 0x10, 1) && branchesTo(p, 0x900, 7) && p->emitAbs32To(0x20) &&
                    branchesTo(p, 0x20, 8) && branchesTo(p, 0xA00, 2);
         }},
        {"every label trimmed", STATUS_OK,
         [](DisassembledProgram* p) { return branchesTo(p, 0x30, 3) && branchesTo(p, 0x40, 5); }},
        {"a kept label at the last RVA", STATUS_OK,
         [](DisassembledProgram* p) {
             // The kept label at 0xFFFFFFFF sits before the ARM relocation table marker.
             return branchesTo(p, 0xFFFFFFFF, 6) && branchesTo(p, 0x50, 6) &&
                    p->emitElfArmRelocationTable();
         }},
        {"halfword branches among kept ones", STATUS_OK,
         [](DisassembledProgram* p) {
             // Halfword branches: 0x60 with two references is trimmed, while 0x70 with nine is
             // kept.
             return branchesTo(p, 0x60, 2, 2) && branchesTo(p, 0x70, 9, 2);
         }},
        {"a trimmed branch without bytes", STATUS_TRIM_FAILED,
         [](DisassembledProgram* p) {
             // The single zero-length branch to 0x80 is trimmed, and both forms must fail the trim
             // with the same status.
             return branchesTo(p, 0x80, 1, 0) && branchesTo(p, 0x90, 6);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Encoding listed = encodeArm(ProgramForm::Instructions, row.emits);
        const Encoding direct = encodeArm(ProgramForm::EncodedStreams, row.emits);
        EXPECT_EQ(listed.status, row.status);
        EXPECT_EQ(direct.status, row.status);
        EXPECT_EQ(direct.streams, listed.streams);
    }
}

TEST(DirectEncodingTest, ArmBranchesNeedTheirPlan)
{
    DisassembledProgram program(ELF_32_ARM, ProgramForm::EncodedStreams, 16);
    EXPECT_TRUE(program.keepsOnlyEncoding());
    EXPECT_TRUE(program.needsBranchPlan());
    // Without a plan, an ARM branch cannot be emitted into an encoding-only program.
    EXPECT_FALSE(program.emitArmRel32To(0x4000, 0x10, kBytes, 4)) << "no plan";

    DisassembledProgram rehearsal(ELF_32_ARM, ProgramForm::BranchTargets, 0);
    // The rehearsal sees six references to 0x10, one more than the trim threshold, so the plan
    // keeps that label.
    ASSERT_TRUE(branchesTo(&rehearsal, 0x10, 6));
    DisassembledProgram planned(ELF_32_ARM, ProgramForm::EncodedStreams, 16);
    ASSERT_TRUE(planned.planBranches(rehearsal));
    // Only five of the six planned branches are emitted.
    ASSERT_TRUE(branchesTo(&planned, 0x10, 5));
    ByteSinkSet streams;
    EXPECT_EQ(EncodeProgramToStreamsAndRelease(&planned, &streams), STATUS_GENERAL_ERROR)
        << "a planned branch never came";
}

// Every image the linked fixtures hold, parsed in both forms.
TEST(DirectEncodingTest, LinkedImagesEncodeAsWithInstructions)
{
    const std::string images[] = {
        MACHO_FIXTURE_DIR "/app_v1",       MACHO_FIXTURE_DIR "/libfixture_v2.dylib",
        MACHO_FIXTURE_DIR "/i386_v2",      ELF_FIXTURE_DIR "/libx64_v1.so",
        ELF_FIXTURE_DIR "/libi386_v2.so",  ELF_FIXTURE_DIR "/libarm_v2.so",
        PE_FIXTURE_DIR "/lib_i686_v1.dll", PE_FIXTURE_DIR "/lib_x86_64_v2.dll",
    };
    for (const std::string& path : images) {
        SCOPED_TRACE(path);
        const Bytes image = readFile(path);
        ASSERT_FALSE(image.empty()) << "missing fixture";
        std::unique_ptr<DisassembledProgram> listed;
        std::unique_ptr<DisassembledProgram> direct;
        // Called without a form argument for the listed program and with EncodedStreams for the
        // direct one, on the same bytes.
        ASSERT_EQ(ParseExecutable(image.data(), image.size(), &listed), STATUS_OK);
        ASSERT_EQ(ParseExecutable(image.data(), image.size(), &direct, ProgramForm::EncodedStreams),
                  STATUS_OK);
        // The parser must honour the requested form.
        EXPECT_TRUE(direct->keepsOnlyEncoding());
        const Encoding expected = encode(listed.get());
        ASSERT_EQ(expected.status, STATUS_OK);
        const Encoding actual = encode(direct.get());
        EXPECT_EQ(actual.status, STATUS_OK);
        EXPECT_TRUE(actual.streams == expected.streams);
    }
}

// Applying refuses regions shorter than kMinExecutableLength before parsing them, which is
// sound only while no parser accepts so short an image: none of the linked images and parser
// seeds, cut to any shorter length, is recognised.
TEST(DirectEncodingTest, NoParserAcceptsAnImageShorterThanTheMinimum)
{
    std::vector<std::string> images = {
        MACHO_FIXTURE_DIR "/app_v1", MACHO_FIXTURE_DIR "/i386_v1", ELF_FIXTURE_DIR "/libx64_v1.so",
        ELF_FIXTURE_DIR "/libi386_v1.so", ELF_FIXTURE_DIR "/libarm_v1.so",
        PE_FIXTURE_DIR "/lib_i686_v1.dll", PE_FIXTURE_DIR "/lib_x86_64_v1.dll"};
    // Adds every seed file from the three parser corpora to the fixture list.
    for (const char* target : {"macho", "elf", "pe"})
        for (const auto& entry : std::filesystem::directory_iterator(
                 std::filesystem::path(OV3_SOURCE_DIR) / "tests/fuzz/corpus" / target))
            images.push_back(entry.path().string());
    for (const std::string& path : images) {
        SCOPED_TRACE(path);
        const Bytes image = readFile(path);
        // Each sample must reach the minimum length, so every shorter prefix of it exists.
        ASSERT_GE(image.size(), kMinExecutableLength);
        // Tries each prefix length from 0 up to one below kMinExecutableLength; every one must be
        // unrecognised.
        for (size_t length = 0; length < kMinExecutableLength; ++length) {
            ExecutableKind kind = UNKNOWN;
            size_t imageLength = 0;
            EXPECT_EQ(DetectExecutable(image.data(), length, &kind, &imageLength),
                      STATUS_INPUT_NOT_RECOGNIZED);
        }
    }
}

// The parser fuzz targets' seeds, damaged and odd images among them (a label at the RVA that
// marks unassigned indexes, for one), in both forms: the same status and the same streams.
TEST(DirectEncodingTest, FuzzSeedsFareAlikeInBothForms)
{
    size_t seeds = 0;
    for (const char* target : {"macho", "elf", "pe"}) {
        const std::filesystem::path directory =
            std::filesystem::path(OV3_SOURCE_DIR) / "tests/fuzz/corpus" / target;
        for (const auto& entry : std::filesystem::directory_iterator(directory)) {
            SCOPED_TRACE(entry.path().string());
            const Bytes image = readFile(entry.path().string());
            std::unique_ptr<DisassembledProgram> listed;
            std::unique_ptr<DisassembledProgram> direct;
            const PatchStatus status = ParseExecutable(image.data(), image.size(), &listed);
            // Both forms must reach the same parse status, including failures.
            ASSERT_EQ(ParseExecutable(image.data(), image.size(), &direct,
                                      ProgramForm::EncodedStreams),
                      status);
            ++seeds;
            // Seeds that fail to parse are counted but not encoded.
            if (status != STATUS_OK)
                continue;
            const Encoding expected = encode(listed.get());
            const Encoding actual = encode(direct.get());
            EXPECT_EQ(actual.status, expected.status);
            EXPECT_TRUE(actual.streams == expected.streams);
        }
    }
    // More than ten seeds must be found, so an empty or unreadable corpus cannot pass the test
    // vacuously.
    EXPECT_GT(seeds, 10u);
}

} // namespace
} // namespace deltapatch
