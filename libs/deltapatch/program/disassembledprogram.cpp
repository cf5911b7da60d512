// Instruction list, label tables, default indexes and label trimming of a disassembled program.
#include "program/disassembledprogram.h"

#include <algorithm>
#include <climits>
#include <new>
#include <utility>
#include <string>

#include "base/enginelog.h"
#include "program/directprogramencoder.h"
#include "program/programopcodes.h"
#include <deltapatch/bufferallocation.h>

namespace deltapatch {

namespace {

AddressLabel* findOrMake(LabelTable* table, uint32_t rva)
{
    AddressLabel* label = table->findOrMake(rva);
    if (label != nullptr && label->referenceCount < INT32_MAX)
        ++label->referenceCount;
    return label;
}

} // namespace

DisassembledProgram::DisassembledProgram(ExecutableKind kind) : m_Kind(kind) {}

DisassembledProgram::DisassembledProgram(ExecutableKind kind, ProgramForm form, size_t imageBytes)
    : m_Kind(kind), m_Form(form)
{
    // Only the EncodedStreams form makes an encoder, so Instructions and BranchTargets programs
    // both keep m_Direct null, and isRehearsal() tells those two apart.
    if (form != ProgramForm::EncodedStreams)
        return;
    // The nothrow form of new gives null instead of throwing when memory runs out, which the next
    // line turns into a program whose every emit fails.
    m_Direct.reset(new (std::nothrow) DirectProgramEncoder(imageBytes));
    // Without its encoder the program can hold nothing: every emit fails.
    m_InstructionsFailed = m_Direct == nullptr;
}

DisassembledProgram::~DisassembledProgram()
{
    // Each block is freed with the size it was allocated with: 4096 instructions for block 0,
    // 131072 (1 << 17) for each later block.
    for (size_t i = 0; i < m_InstructionBlocks.size(); ++i)
        FreeBuffer(m_InstructionBlocks[i], blockBytes(i));
}

void DisassembledProgram::releaseInstructionsBefore(size_t i)
{
    // Blocks before the one that holds instruction `i` are complete and can go. For example, i =
    // 5000 gives blockOf = 1, so only block 0 is freed; i = 4096 + 131072 gives 2, so blocks 0 and
    // 1 are freed. The min keeps an `i` past the last block from reaching blocks never made.
    const size_t blocks = std::min(blockOf(i), m_InstructionBlocks.size());
    // m_ReleasedBlocks keeps its progress across calls, so each block is freed once however often
    // this is called.
    for (; m_ReleasedBlocks < blocks; ++m_ReleasedBlocks) {
        FreeBuffer(m_InstructionBlocks[m_ReleasedBlocks], blockBytes(m_ReleasedBlocks));
        m_InstructionBlocks[m_ReleasedBlocks] = nullptr;
    }
}

bool DisassembledProgram::reserve(size_t instructions, size_t rel32Labels, size_t abs32Labels)
{
    // The encoder keeps no labels, so only the instruction hint reaches it.
    if (m_Direct)
        return m_Direct->reserve(instructions);
    // A rehearsal stores one target per ARM branch, so the rel32 label hint is used to size that
    // list.
    if (isRehearsal())
        return m_BranchTargets.reserve(rel32Labels);
    // Only the block list is sized: blocks are made as instructions arrive.
    const bool listed = instructions == 0 || growBlockList(blockOf(instructions - 1) + 1);
    // The flag only ever turns on; append() checks it, so a list that could not be sized refuses
    // later instructions while the label tables stay usable.
    m_InstructionsFailed = m_InstructionsFailed || !listed;
    const bool rel32 = m_Rel32Labels.reserve(rel32Labels);
    const bool abs32 = m_Abs32Labels.reserve(abs32Labels);
    return listed && rel32 && abs32;
}

// Grown into a copy, so that running out of memory never loses the blocks already made.
bool DisassembledProgram::growBlockList(size_t capacity)
{
    // The capacity never shrinks, so a smaller request is already met.
    if (capacity <= m_BlockCapacity)
        return true;
    GrowableArray<Instruction*> grown;
    if (!grown.reserve(capacity) ||
        !grown.append(m_InstructionBlocks.data(), m_InstructionBlocks.size()))
        return false;
    // The old list is replaced only after the copy succeeded, so a failed grow leaves every block
    // pointer in place.
    m_InstructionBlocks = std::move(grown);
    m_BlockCapacity = capacity;
    return true;
}

bool DisassembledProgram::append(const Instruction& instruction)
{
    const size_t i = m_InstructionCount;
    // Once any block is released, or an earlier block could not be made, the list takes no more
    // instructions.
    if (m_InstructionsFailed || m_ReleasedBlocks != 0)
        return false;
    const size_t blocks = m_InstructionBlocks.size();
    // The new index is the first index of a block that does not exist yet.
    if (blockOf(i) == blocks) {
        const size_t bytes = blockBytes(blocks);
        auto* block = static_cast<Instruction*>(
            growBlockList(std::max<size_t>(8, 2 * blocks)) ? AllocateBuffer(bytes) : nullptr);
        if (block == nullptr) {
            m_InstructionsFailed = true;
            return false;
        }
        m_InstructionBlocks.push_back(block); // within the capacity: cannot fail
    }
    *instructionAt(i) = instruction;
    // The count moves on only after the store, so a failed append leaves it unchanged.
    m_InstructionCount = i + 1;
    return true;
}

bool DisassembledProgram::emitNew(uint32_t kind, uint32_t value, AddressLabel* label,
                                  const uint8_t* bytes, uint16_t armOpcode)
{
    // A program that keeps only its encoding has no list to add to; a rehearsal keeps nothing.
    if (m_Direct)
        return false;
    if (isRehearsal())
        return true;
    Instruction instruction;
    instruction.word = uint16_t(kind);
    instruction.armOpcode = armOpcode;
    instruction.value = value;
    if (label != nullptr)
        instruction.label = label;
    else
        instruction.bytes = bytes;
    return append(instruction);
}

bool DisassembledProgram::emitOrigin(uint32_t rva)
{
    if (m_Direct)
        return m_Direct->origin(rva);
    return emitNew(INSTRUCTION_ORIGIN, rva, nullptr, nullptr);
}

bool DisassembledProgram::emitByte(uint8_t value)
{
    if (m_Direct)
        return m_Direct->bytes(&value, 1);
    // The byte value sits 4 bits above the kind, in the same word: 0xAB gives (0xAB << 4) |
    // INSTRUCTION_BYTE.
    return emitNew(uint32_t(value) << 4 | INSTRUCTION_BYTE, 0, nullptr, nullptr);
}

bool DisassembledProgram::emitByteRun(const uint8_t* bytes, uint32_t count)
{
    // A null pointer is allowed only with a zero count.
    if (bytes == nullptr && count != 0)
        return false;
    if (m_Direct)
        return m_Direct->bytes(bytes, count);
    return emitNew(INSTRUCTION_BYTE_RUN, count, nullptr, bytes);
}

bool DisassembledProgram::emitBytes(const uint8_t* bytes, size_t count)
{
    // Run counts are 32 bits; longer stretches go out in pieces.
    constexpr size_t kMaxRun = 0x40000000;
    // For example, 0x50000000 bytes go out as runs of 0x40000000 and 0x10000000. When a piece
    // fails, the pieces before it stay emitted.
    while (count > 0) {
        const size_t n = count < kMaxRun ? count : kMaxRun;
        if (!emitByteRun(bytes, uint32_t(n)))
            return false;
        bytes += n;
        count -= n;
    }
    return true;
}

bool DisassembledProgram::emitRel32(AddressLabel* label)
{
    // A null label, such as findOrMakeRel32Label() returns when memory runs out, fails here before
    // anything is emitted.
    return label != nullptr && emitNew(INSTRUCTION_REL32, 0, label, nullptr);
}

bool DisassembledProgram::emitAbs32(AddressLabel* label)
{
    return label != nullptr && emitNew(INSTRUCTION_ABS32, 0, label, nullptr);
}

bool DisassembledProgram::emitRel32To(uint32_t rva)
{
    if (m_Direct)
        return m_Direct->rel32(rva);
    // A rehearsal records no rel32 references, only ARM branch targets, so it succeeds without a
    // label.
    return isRehearsal() || emitRel32(findOrMakeRel32Label(rva));
}

bool DisassembledProgram::emitAbs32To(uint32_t rva)
{
    if (m_Direct)
        return m_Direct->abs32(rva);
    return isRehearsal() || emitAbs32(findOrMakeAbs32Label(rva));
}

bool DisassembledProgram::emitArmRel32To(uint16_t opcode, uint32_t rva, const uint8_t* bytes,
                                         uint32_t length)
{
    if (bytes == nullptr && length != 0)
        return false;
    if (m_Direct)
        return m_Direct->armBranch(opcode, bytes, length);
    // The targets are kept in emission order, which is the order planBranches() expects the second
    // walk to repeat.
    if (isRehearsal())
        return m_BranchTargets.push_back(rva);
    return emitArmRel32(opcode, findOrMakeRel32Label(rva), bytes, length);
}

bool DisassembledProgram::needsBranchPlan() const
{
    // Only direct ARM programs that have no plan yet need the rehearsal walk.
    return m_Direct && m_Kind == ELF_32_ARM && !m_Direct->hasBranchPlan();
}

bool DisassembledProgram::planBranches(const DisassembledProgram& rehearsal)
{
    // Fails unless this program keeps only its encoding and the argument really is a rehearsal.
    return m_Direct && rehearsal.isRehearsal() &&
           m_Direct->planBranches(rehearsal.m_BranchTargets, kTrimThreshold);
}

bool DisassembledProgram::emitArmRel32(uint16_t opcode, AddressLabel* label,
                                       const uint8_t* bytes, uint32_t length)
{
    if (label == nullptr || (bytes == nullptr && length != 0))
        return false;
    // Both lists grow together or not at all.
    if (!m_ArmBranchBytes.push_back(bytes))
        return false;
    // Each ARM branch's entry in m_ArmBranchBytes shares its position with that branch among the
    // ARM instructions. trimLabels() pairs them by counting, so a failed emit must take its entry
    // back out.
    if (emitNew(INSTRUCTION_ARM_REL32, length, label, nullptr, opcode))
        return true;
    m_ArmBranchBytes.resize(m_ArmBranchBytes.size() - 1, nullptr);
    return false;
}

bool DisassembledProgram::emitPeRelocationTable()
{
    if (m_Direct)
        return m_Direct->marker(m_Kind == WIN_32_X86 ? OP_MAKE_PE_RELOCATION_TABLE
                                                     : OP_MAKE_PE64_RELOCATION_TABLE);
    return emitNew(INSTRUCTION_PE_RELOCS, 0, nullptr, nullptr);
}

bool DisassembledProgram::emitElfRelocationTable()
{
    if (m_Direct)
        return m_Direct->marker(OP_MAKE_ELF_RELOCATION_TABLE);
    return emitNew(INSTRUCTION_ELF_RELOCS, 0, nullptr, nullptr);
}

bool DisassembledProgram::emitElfArmRelocationTable()
{
    if (m_Direct)
        return m_Direct->marker(OP_MAKE_ELF_ARM_RELOCATION_TABLE);
    return emitNew(INSTRUCTION_ELF_ARM_RELOCS, 0, nullptr, nullptr);
}

AddressLabel* DisassembledProgram::findOrMakeRel32Label(uint32_t rva)
{
    // Direct and rehearsal programs have no label tables, so both get null.
    return m_Direct || isRehearsal() ? nullptr : findOrMake(&m_Rel32Labels, rva);
}

AddressLabel* DisassembledProgram::findOrMakeAbs32Label(uint32_t rva)
{
    return m_Direct || isRehearsal() ? nullptr : findOrMake(&m_Abs32Labels, rva);
}

PatchStatus DisassembledProgram::finishEncoding(ByteSinkSet* streams)
{
    // Only a program built with ProgramForm::EncodedStreams has an encoder to finish.
    if (!m_Direct)
        return STATUS_GENERAL_ERROR;
    return m_Direct->finish(m_ImageBase, streams);
}

void DisassembledProgram::assignDefaultIndexes()
{
    m_Rel32Labels.numberInRvaOrder();
    m_Abs32Labels.numberInRvaOrder();
}

PatchStatus DisassembledProgram::trimLabels()
{
    // Only ELF_32_ARM programs are trimmed.
    if (m_Kind != ELF_32_ARM)
        return STATUS_OK;
    logDebug("TrimLabels: threshold " + std::to_string(kTrimThreshold));
    // A program that keeps only its encoding was trimmed as it was emitted, by its plan.
    if (m_Direct)
        return m_Direct->trimFailed() ? STATUS_TRIM_FAILED : STATUS_OK;
    // Branches are rewritten before their labels leave the table, while the counts are at hand.
    size_t armBranch = 0;
    // The walk counts ARM branches as it goes, so the n-th branch takes the n-th entry of
    // m_ArmBranchBytes.
    for (size_t i = 0; i < m_InstructionCount; ++i) {
        Instruction& branch = *instructionAt(i);
        if (branch.kind() != INSTRUCTION_ARM_REL32)
            continue;
        // A second trim finds the list let go, and only branches that stay.
        const uint8_t* bytes =
            armBranch < m_ArmBranchBytes.size() ? m_ArmBranchBytes[armBranch] : nullptr;
        ++armBranch;
        // A label with 6 or more references (more than kTrimThreshold = 5) keeps its branches as
        // references.
        if (branch.label->referenceCount > kTrimThreshold)
            continue;
        // `value` holds the branch's byte length, so a zero-length branch or one without bytes
        // cannot become a byte run.
        if (branch.value == 0 || bytes == nullptr)
            return STATUS_TRIM_FAILED;
        // `value` already holds the length, so the rewritten instruction is a byte run over the
        // branch's own bytes.
        branch.word = INSTRUCTION_BYTE_RUN;
        branch.armOpcode = 0;
        branch.bytes = bytes;
    }
    // The trimmed branches are byte runs now; the bytes of the others are not needed again.
    m_ArmBranchBytes.clear();
    // Labels are removed by the same test the loop used, so every branch that pointed at a removed
    // label was rewritten above.
    m_Rel32Labels.remove(
        [](const AddressLabel& label) { return label.referenceCount <= kTrimThreshold; });
    return STATUS_OK;
}

} // namespace deltapatch
