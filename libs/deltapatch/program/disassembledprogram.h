// An executable image as parsers see it: instructions in image order plus two label tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "program/addresslabel.h"
#include "program/instruction.h"
#include "program/labeltable.h"
#include <deltapatch/patchstatus.h>
#include <deltapatch/streams.h>

namespace deltapatch {

class DirectProgramEncoder;

// What a program keeps of what its parser emits: the instruction list with its labels, for
// callers that look at the program; or only the encoded streams, built as the parser emits
// (see DirectProgramEncoder), for callers that just encode it; or, for a parser's rehearsal
// walk before it emits a program whose labels are trimmed, only the targets of its ARM
// branches (see needsBranchPlan()).
enum class ProgramForm { Instructions, EncodedStreams, BranchTargets };

class DisassembledProgram {
public:
    using LabelTable = deltapatch::LabelTable;
    // ARM branch labels need more references than this to survive trimming.
    static constexpr int32_t kTrimThreshold = 5;

    explicit DisassembledProgram(ExecutableKind kind = UNKNOWN);
    // With ProgramForm::EncodedStreams the program keeps no instructions or labels: emits go
    // straight into the encoding, whose copy bytes `imageBytes` bounds, and only
    // EncodeProgramToStreamsAndRelease() may read the program.
    DisassembledProgram(ExecutableKind kind, ProgramForm form, size_t imageBytes);
    ~DisassembledProgram();
    DisassembledProgram(const DisassembledProgram&) = delete;
    DisassembledProgram& operator=(const DisassembledProgram&) = delete;

    ExecutableKind kind() const { return m_Kind; }
    uint64_t imageBase() const { return m_ImageBase; }
    void setImageBase(uint64_t base) { m_ImageBase = base; }

    // Makes room for this many instructions and labels in all, so that a parser that knows
    // about how much it will emit never has the list copied or a table rehashed while they
    // grow. False when memory runs out; the list or table that could not be reserved then
    // refuses every later emit or label request.
    bool reserve(size_t instructions, size_t rel32Labels, size_t abs32Labels);

    // Each emit appends one instruction and returns false, adding nothing, when memory runs
    // out or a label or byte pointer is missing. Byte pointers must stay valid for the
    // program's lifetime.
    bool emitOrigin(uint32_t rva);
    bool emitByte(uint8_t value);
    bool emitByteRun(const uint8_t* bytes, uint32_t count);
    // Any number of image bytes, as one run or, beyond a run's 32-bit count, several.
    bool emitBytes(const uint8_t* bytes, size_t count);
    bool emitRel32(AddressLabel* label);
    bool emitAbs32(AddressLabel* label);
    bool emitArmRel32(uint16_t opcode, AddressLabel* label, const uint8_t* bytes, uint32_t length);
    // A reference to the label for `rva`, which counts as one request for it: what
    // findOrMake...Label() followed by emitRel32(), emitAbs32() or emitArmRel32() does, in
    // every form.
    bool emitRel32To(uint32_t rva);
    bool emitAbs32To(uint32_t rva);
    bool emitArmRel32To(uint16_t opcode, uint32_t rva, const uint8_t* bytes, uint32_t length);

    // An ARM program that keeps only its encoding must learn, before its first branch, how
    // many references each branch label will get, since trimming turns the branches of rare
    // labels back into bytes: its parser first walks the image into a BranchTargets program
    // (whose emits store nothing else and never fail for lack of room), then hands that to
    // planBranches() and walks again, emitting the same branches in the same order.
    bool needsBranchPlan() const;
    bool planBranches(const DisassembledProgram& rehearsal);
    // Whether this is such a rehearsal program.
    bool isRehearsal() const { return m_Form == ProgramForm::BranchTargets; }
    bool emitPeRelocationTable();
    bool emitElfRelocationTable();
    bool emitElfArmRelocationTable();

    // The table's label for `rva`, made on first request; every call counts one reference.
    // Null when memory runs out, and always for a program that keeps only its encoding. Labels
    // keep their address for the program's lifetime, also after trimming took them out of
    // their table.
    AddressLabel* findOrMakeRel32Label(uint32_t rva);
    AddressLabel* findOrMakeAbs32Label(uint32_t rva);
    // Hints that findOrMakeRel32Label(rva) follows: a while after the slot hint, shortly
    // after the label hint. They change nothing.
    void prefetchRel32Slot(uint32_t rva) const { m_Rel32Labels.prefetchSlot(rva); }
    void prefetchRel32Label(uint32_t rva) const { m_Rel32Labels.prefetchLabel(rva); }

    // Numbers the labels of each table 0, 1, 2, ... in ascending RVA order.
    void assignDefaultIndexes();

    // ARM programs only: drops rel32 labels with few references and turns the ARM branches
    // that used them back into their raw bytes. STATUS_OK, or STATUS_TRIM_FAILED when a
    // branch has no bytes. Other kinds are left untouched. Runs once: the bytes of the
    // branches that stay are let go.
    PatchStatus trimLabels();

    // Frees the label tables' lookup indexes once no more labels are made; a later lookup
    // builds them again.
    void releaseLabelLookup()
    {
        m_Rel32Labels.releaseIndex();
        m_Abs32Labels.releaseIndex();
    }

    // Whether the program keeps only its encoding (see the constructor).
    bool keepsOnlyEncoding() const { return m_Direct != nullptr; }
    // For EncodeProgramToStreamsAndRelease: numbers the labels and appends the encoding to
    // `streams`.
    PatchStatus finishEncoding(ByteSinkSet* streams);

    size_t instructionCount() const { return m_InstructionCount; }
    const Instruction& instruction(size_t i) const { return *instructionAt(i); }
    // For an encoder that consumes the program: frees the storage of instructions before `i`
    // as far as it can (whole blocks). Those instructions must not be read again.
    void releaseInstructionsBefore(size_t i);
    const LabelTable& rel32Labels() const { return m_Rel32Labels; }
    const LabelTable& abs32Labels() const { return m_Abs32Labels; }

private:
    bool append(const Instruction& instruction);
    bool emitNew(uint32_t kind, uint32_t value, AddressLabel* label, const uint8_t* bytes,
                 uint16_t armOpcode = 0);

    // Instructions live in blocks that never move: a small first one (below the size the
    // allocator maps), then one huge page each, so that nothing is copied as the list grows and
    // an encoder can free what it has written.
    static constexpr size_t kFirstBlock = 4096;
    static constexpr size_t kBlockShift = 17;
    static constexpr size_t kBlock = size_t(1) << kBlockShift;

    Instruction* instructionAt(size_t i) const
    {
        if (i < kFirstBlock)
            return m_InstructionBlocks[0] + i;
        const size_t rest = i - kFirstBlock;
        return m_InstructionBlocks[1 + (rest >> kBlockShift)] + (rest & (kBlock - 1));
    }
    static size_t blockOf(size_t i)
    {
        return i < kFirstBlock ? 0 : 1 + ((i - kFirstBlock) >> kBlockShift);
    }
    static size_t blockBytes(size_t block)
    {
        return (block == 0 ? kFirstBlock : kBlock) * sizeof(Instruction);
    }
    bool growBlockList(size_t capacity);

    ExecutableKind m_Kind;
    ProgramForm m_Form = ProgramForm::Instructions;
    uint64_t m_ImageBase = 0;
    GrowableArray<Instruction*> m_InstructionBlocks;
    size_t m_BlockCapacity = 0;
    size_t m_InstructionCount = 0;
    size_t m_ReleasedBlocks = 0;
    bool m_InstructionsFailed = false;
    // The image bytes of each ARM branch, in program order, until trimming.
    GrowableArray<const uint8_t*> m_ArmBranchBytes;
    LabelTable m_Rel32Labels;
    LabelTable m_Abs32Labels;
    // Set when the program keeps only its encoding.
    std::unique_ptr<DirectProgramEncoder> m_Direct;
    // A rehearsal's ARM branch targets, in the order emitted.
    GrowableArray<uint32_t> m_BranchTargets;
};

} // namespace deltapatch
