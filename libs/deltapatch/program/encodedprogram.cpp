// Encoding a disassembled program into flat vectors.
#include "program/encodedprogram.h"

#include <algorithm>

#include "program/copyruns.h"

namespace deltapatch {

namespace {

// Fills the index vector before labels are placed, so slots no label took can be told apart
// afterwards.
constexpr uint32_t kUnassignedRva = 0xFFFFFFFF;

// Index -> RVA for one label table. Indexes without a label repeat the entry before them, so
// the delta-coded stream stays small.
bool fillLabelRvas(const DisassembledProgram::LabelTable& table, GrowableArray<uint32_t>* rvas)
{
    // The vector is as long as the highest index plus one. Indexes 0 and 3 give 4 slots, two of
    // them empty.
    size_t needed = 0;
    for (const auto& entry : table) {
        // A label with a negative index has not been numbered, and the whole table is refused.
        if (entry.second.index < 0)
            return false;
        needed = std::max(needed, static_cast<size_t>(entry.second.index) + 1);
    }
    if (!rvas->resize(needed, kUnassignedRva))
        return false;
    for (const auto& entry : table)
        (*rvas)[static_cast<size_t>(entry.second.index)] = entry.second.rva;
    // Gaps copy the RVA before them, and leading gaps get 0. So [A, gap, gap, B] becomes [A, A, A,
    // B], whose deltas are zero for the gaps.
    uint32_t previous = 0;
    for (size_t i = 0; i < rvas->size(); ++i) {
        if ((*rvas)[i] == kUnassignedRva)
            (*rvas)[i] = previous;
        previous = (*rvas)[i];
    }
    return true;
}

// Consecutive bytes share one copy op; a lone byte uses the shorter single-byte copy.
bool addBytes(EncodedProgram* encoded, const uint8_t* bytes, uint32_t n)
{
    GrowableArray<uint32_t>& ops = encoded->ops;
    GrowableArray<uint32_t>& counts = encoded->copyCounts;
    // A trailing single-byte copy becomes a counted copy with count 1, so that new bytes can join
    // it. A byte followed by a run of 3 thus turns [COPY1] into [COPY] with count 4.
    if (!ops.empty() && ops[ops.size() - 1] == OP_COPY1) {
        ops[ops.size() - 1] = OP_COPY;
        if (!counts.push_back(1))
            return false;
    }
    if (!ops.empty() && ops[ops.size() - 1] == OP_COPY) {
        uint32_t& count = counts[counts.size() - 1];
        // A run whose count would pass 32 bits fails, leaving the count as it was.
        if (count > UINT32_MAX - n)
            return false;
        count += n;
    } else if (n == 1) {
        if (!ops.push_back(OP_COPY1))
            return false;
    } else if (n > 1) {
        if (!ops.push_back(OP_COPY) || !counts.push_back(n))
            return false;
    }
    // The bytes go into one vector whichever op was chosen; ops and counts only say how to split
    // them.
    return encoded->copyBytes.append(bytes, n);
}

bool addReference(GrowableArray<uint32_t>* ops, uint32_t op, GrowableArray<uint32_t>* indexes,
                  const AddressLabel* label)
{
    // ARM branches share the rel32 index vector with plain rel32 references and differ only in the
    // op.
    return ops->push_back(op) && indexes->push_back(static_cast<uint32_t>(label->index));
}

bool addInstruction(const Instruction& in, ExecutableKind kind, EncodedProgram* encoded)
{
    switch (in.kind()) {
    case INSTRUCTION_ORIGIN:
        return encoded->ops.push_back(OP_ORIGIN) && encoded->origins.push_back(in.value);
    case INSTRUCTION_BYTE: {
        const uint8_t value = in.byteValue();
        return addBytes(encoded, &value, 1);
    }
    case INSTRUCTION_BYTE_RUN:
        return addBytes(encoded, in.bytes, in.value);
    case INSTRUCTION_REL32:
        return addReference(&encoded->ops, OP_REL32, &encoded->rel32Indexes, in.label);
    case INSTRUCTION_ABS32:
        return addReference(&encoded->ops, OP_ABS32, &encoded->abs32Indexes, in.label);
    case INSTRUCTION_ARM_REL32:
        return addReference(&encoded->ops, in.armOpcode, &encoded->rel32Indexes, in.label);
    case INSTRUCTION_PE_RELOCS:
        return encoded->ops.push_back(kind == WIN_32_X86 ? OP_MAKE_PE_RELOCATION_TABLE
                                                         : OP_MAKE_PE64_RELOCATION_TABLE);
    case INSTRUCTION_ELF_RELOCS:
        return encoded->ops.push_back(OP_MAKE_ELF_RELOCATION_TABLE);
    case INSTRUCTION_ELF_ARM_RELOCS:
        return encoded->ops.push_back(OP_MAKE_ELF_ARM_RELOCATION_TABLE);
    }
    // An unknown instruction kind makes the encoding fail.
    return false;
}

// Room for everything the instructions add, so that no vector is copied while it grows: exact
// for origins, bytes and indexes, an upper bound for ops and copy counts.
bool reserveFor(const DisassembledProgram& program, EncodedProgram* encoded)
{
    // Each instruction adds at most one op and at most one copy count. Merged byte runs add fewer,
    // so `n` and `copies` bound those two vectors from above.
    const size_t n = program.instructionCount();
    size_t origins = 0, copies = 0, bytes = 0, rel32 = 0, abs32 = 0;
    for (size_t i = 0; i < n; ++i) {
        const Instruction& in = program.instruction(i);
        switch (in.kind()) {
        case INSTRUCTION_ORIGIN:
            ++origins;
            break;
        case INSTRUCTION_BYTE:
            ++copies;
            ++bytes;
            break;
        case INSTRUCTION_BYTE_RUN:
            ++copies;
            bytes += in.value;
            break;
        case INSTRUCTION_REL32:
        case INSTRUCTION_ARM_REL32:
            ++rel32;
            break;
        case INSTRUCTION_ABS32:
            ++abs32;
            break;
        default:
            break;
        }
    }
    return encoded->ops.reserve(n) && encoded->origins.reserve(origins) &&
           encoded->copyCounts.reserve(copies) && encoded->copyBytes.reserve(bytes) &&
           encoded->rel32Indexes.reserve(rel32) && encoded->abs32Indexes.reserve(abs32);
}

// Walks the instructions exactly as addInstruction would fill the vectors, handing `out` each
// op and operand in order: op, origin, copyCount, copyBytes, rel32Index, abs32Index. A byte
// run is open until a non-byte instruction or the end closes it, which gives its op.
template <typename Out> class ProgramWalk {
public:
    // The copy-run tracker sends its ops, counts and bytes to the same `out` as the walk does,
    // keeping every value in one order.
    ProgramWalk(const DisassembledProgram& program, Out* out)
        : m_Program(program), m_Out(out), m_Runs(out)
    {
    }

    // With `release`, the program's instructions are freed as the walk passes them.
    bool run(DisassembledProgram* release = nullptr)
    {
        // Every 65536 instructions, the blocks wholly before the current one are freed.
        // Instruction `i` and those after it stay readable.
        constexpr size_t kReleaseEvery = 1 << 16;
        for (size_t i = 0; i < m_Program.instructionCount(); ++i) {
            if (release != nullptr && i % kReleaseEvery == 0)
                release->releaseInstructionsBefore(i);
            if (!step(m_Program.instruction(i)))
                return false;
        }
        // The last byte run is closed here, since no non-byte instruction follows it.
        return m_Runs.close();
    }

private:
    bool step(const Instruction& in)
    {
        switch (in.kind()) {
        case INSTRUCTION_BYTE: {
            const uint8_t value = in.byteValue();
            return m_Runs.bytes(&value, 1);
        }
        case INSTRUCTION_BYTE_RUN:
            return m_Runs.bytes(in.bytes, in.value);
        case INSTRUCTION_ORIGIN:
            // Ops go through m_Runs so that an open byte run is closed, and its op written, before
            // this op.
            return m_Runs.op(OP_ORIGIN) && m_Out->origin(in.value);
        case INSTRUCTION_REL32:
            return m_Runs.op(OP_REL32) && m_Out->rel32Index(in.label->index);
        case INSTRUCTION_ABS32:
            return m_Runs.op(OP_ABS32) && m_Out->abs32Index(in.label->index);
        case INSTRUCTION_ARM_REL32:
            return m_Runs.op(in.armOpcode) && m_Out->rel32Index(in.label->index);
        case INSTRUCTION_PE_RELOCS:
            return m_Runs.op(m_Program.kind() == WIN_32_X86 ? OP_MAKE_PE_RELOCATION_TABLE
                                                             : OP_MAKE_PE64_RELOCATION_TABLE);
        case INSTRUCTION_ELF_RELOCS:
            return m_Runs.op(OP_MAKE_ELF_RELOCATION_TABLE);
        case INSTRUCTION_ELF_ARM_RELOCS:
            return m_Runs.op(OP_MAKE_ELF_ARM_RELOCATION_TABLE);
        // An unknown kind fails the walk, as it does in addInstruction.
        default:
            return false;
        }
    }

    const DisassembledProgram& m_Program;
    Out* m_Out;
    CopyRuns<Out> m_Runs;
};

// The number of values each vector of the encoding gets.
struct EncodingCounts {
    // Counting never fails. Since the same walk drives the writing, these totals match what
    // StreamEncoder writes.
    bool op(uint32_t) { return ++ops, true; }
    bool origin(uint32_t) { return ++origins, true; }
    bool copyCount(uint32_t) { return ++copyCounts, true; }
    bool copyBytes(const uint8_t*, uint32_t n) { return bytes += n, true; }
    bool rel32Index(int32_t) { return ++rel32, true; }
    bool abs32Index(int32_t) { return ++abs32, true; }

    size_t ops = 0, origins = 0, copyCounts = 0, bytes = 0, rel32 = 0, abs32 = 0;
};

// Writes the values into the streams WriteEncodedProgram puts them in, after their counts.
class StreamEncoder {
public:
    explicit StreamEncoder(ByteSinkSet* streams) : m_Streams(streams) {}

    bool op(uint32_t value) { return at(STREAM_OPS)->writeVarint32(value); }
    bool origin(uint32_t value) { return at(STREAM_MISC)->writeVarint32(value); }
    bool copyCount(uint32_t value) { return at(STREAM_COPY_COUNTS)->writeVarint32(value); }
    bool copyBytes(const uint8_t* bytes, uint32_t n)
    {
        return at(STREAM_COPY_BYTES)->write(bytes, n);
    }
    bool rel32Index(int32_t index)
    {
        // The index reaches the stream as its 32-bit unsigned pattern.
        return at(STREAM_REL32_INDEXES)->writeVarint32(uint32_t(index));
    }
    bool abs32Index(int32_t index)
    {
        return at(STREAM_ABS32_INDEXES)->writeVarint32(uint32_t(index));
    }

    // The image base, the label RVA tables, and each vector's count.
    bool start(uint64_t imageBase, const GrowableArray<uint32_t>& abs32Rvas,
               const GrowableArray<uint32_t>& rel32Rvas, const EncodingCounts& counts)
    {
        ByteSink* ops = at(STREAM_OPS);
        ByteSink* bytes = at(STREAM_COPY_BYTES);
        // The order is: the image base, cut to 32 bits; the abs32 and rel32 RVA tables; then each
        // vector's count ahead of the values the second walk appends.
        return at(STREAM_MISC)->writeVarint32(uint32_t(imageBase)) &&
               WriteDeltaVector(at(STREAM_ABS32_RVAS), abs32Rvas) &&
               WriteDeltaVector(at(STREAM_REL32_RVAS), rel32Rvas) &&
               at(STREAM_MISC)->writeSizeVarint32(counts.origins) &&
               ops->reserve(ops->length() + counts.ops + 5) &&
               ops->writeSizeVarint32(counts.ops) &&
               at(STREAM_COPY_COUNTS)->writeSizeVarint32(counts.copyCounts) &&
               bytes->reserve(bytes->length() + counts.bytes + 5) &&
               bytes->writeSizeVarint32(counts.bytes) &&
               at(STREAM_ABS32_INDEXES)->writeSizeVarint32(counts.abs32) &&
               at(STREAM_REL32_INDEXES)->writeSizeVarint32(counts.rel32);
    }

private:
    ByteSink* at(size_t stream) { return m_Streams->stream(stream); }

    ByteSinkSet* m_Streams;
};

// Counts first, then writes; with `release` (the program itself) its instructions go as they
// are written.
PatchStatus encodeToStreams(const DisassembledProgram& program, ByteSinkSet* streams,
                            DisassembledProgram* release)
{
    GrowableArray<uint32_t> abs32Rvas;
    GrowableArray<uint32_t> rel32Rvas;
    EncodingCounts counts;
    // A counting walk runs first, because each stream gets its count ahead of its values.
    if (!fillLabelRvas(program.abs32Labels(), &abs32Rvas) ||
        !fillLabelRvas(program.rel32Labels(), &rel32Rvas) ||
        !ProgramWalk<EncodingCounts>(program, &counts).run())
        return STATUS_GENERAL_ERROR;
    // Streams that do not reach the index STREAM_COPY_COUNTS names are refused before anything is
    // written.
    if (streams->count() <= STREAM_COPY_COUNTS)
        return STATUS_STREAM_ERROR;
    StreamEncoder encoder(streams);
    if (!encoder.start(program.imageBase(), abs32Rvas, rel32Rvas, counts))
        return STATUS_STREAM_ERROR;
    // The RVA tables are already written and are emptied before the second walk.
    abs32Rvas.clear();
    rel32Rvas.clear();
    // With `release`, the program's blocks are freed as this walk passes them, so the program must
    // not be read afterwards.
    const bool written = ProgramWalk<StreamEncoder>(program, &encoder).run(release);
    return written ? STATUS_OK : STATUS_STREAM_ERROR;
}

} // namespace

PatchStatus EncodeProgramToStreams(const DisassembledProgram& program, ByteSinkSet* streams)
{
    // A program that keeps only its encoding has no instructions to walk.
    if (program.keepsOnlyEncoding())
        return STATUS_GENERAL_ERROR;
    return encodeToStreams(program, streams, nullptr);
}

PatchStatus EncodeProgramToStreamsAndRelease(DisassembledProgram* program, ByteSinkSet* streams)
{
    // A direct program already holds its encoded vectors and only needs its labels numbered and
    // its streams written.
    if (program->keepsOnlyEncoding())
        return program->finishEncoding(streams);
    const PatchStatus status = encodeToStreams(*program, streams, program);
    // Whatever blocks the walk left are freed too, whether or not writing succeeded.
    program->releaseInstructionsBefore(program->instructionCount());
    return status;
}

PatchStatus EncodeProgram(const DisassembledProgram& program, EncodedProgram* encoded)
{
    // Such a program has no instructions to encode again.
    if (program.keepsOnlyEncoding())
        return STATUS_GENERAL_ERROR;
    encoded->imageBase = program.imageBase();
    // The label tables become index-to-RVA vectors. Each vector then gets room for everything, so
    // none of them is copied while the instructions are added.
    if (!fillLabelRvas(program.abs32Labels(), &encoded->abs32Rvas) ||
        !fillLabelRvas(program.rel32Labels(), &encoded->rel32Rvas) ||
        !reserveFor(program, encoded))
        return STATUS_GENERAL_ERROR;
    for (size_t i = 0; i < program.instructionCount(); ++i) {
        if (!addInstruction(program.instruction(i), program.kind(), encoded))
            return STATUS_GENERAL_ERROR;
    }
    return STATUS_OK;
}

} // namespace deltapatch
