// Encodes a program while its parser emits it, for callers that want the encoded streams and
// nothing else: no instruction list and no label objects are kept, which on a large image is
// most of the memory a disassembled program takes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "program/copyruns.h"
#include <deltapatch/patchstatus.h>
#include <deltapatch/streams.h>

namespace deltapatch {

class DirectProgramEncoder {
public:
    // `imageBytes` bounds the copy bytes: the parser emits each image byte at most once.
    explicit DirectProgramEncoder(size_t imageBytes);
    DirectProgramEncoder(const DirectProgramEncoder&) = delete;
    DirectProgramEncoder& operator=(const DirectProgramEncoder&) = delete;

    // A parser's hint of how many instructions it will emit; false when memory runs out.
    bool reserve(size_t instructions);

    // The emits of a disassembled program, each false (and the encoder failed) when memory
    // runs out. References are kept as their targets until finish() numbers the labels.
    bool origin(uint32_t rva);
    // Called for most of an image's bytes and references: inline.
    bool bytes(const uint8_t* data, uint32_t n) { return keep(m_Runs.bytes(data, n)); }
    bool rel32(uint32_t target);
    bool abs32(uint32_t target);
    // An ARM branch, emitted as its plan says: as a reference, or, when its label has too few
    // references, as its own bytes (a branch without bytes then fails trimming).
    bool armBranch(uint16_t opcode, const uint8_t* image, uint32_t length);
    // A relocation table marker, as its op.
    bool marker(uint32_t op);

    // Plans the ARM branches the parser will emit, whose targets are given in emission order:
    // labels are numbered in ascending RVA order, as a parser's default indexes do, and those
    // with `threshold` references or fewer are trimmed, as DisassembledProgram::trimLabels()
    // does. False when memory runs out.
    bool planBranches(const GrowableArray<uint32_t>& targets, int32_t threshold);
    bool hasBranchPlan() const { return m_Planned; }
    // Whether a trimmed branch had no bytes to stand for it.
    bool trimFailed() const { return m_TrimFailed; }

    // Numbers each table's labels 0, 1, 2, ... in ascending RVA order, as a parser's default
    // indexes do (the rel32 ones as planned, when they were), and appends the program to streams
    // 0..7 of `streams`, exactly as encoding the same emits through a disassembled program would.
    // STATUS_OK; STATUS_GENERAL_ERROR when an emit failed or memory runs out while numbering;
    // STATUS_STREAM_ERROR when a stream cannot take the bytes. The encoder is spent afterwards: a
    // second call fails.
    PatchStatus finish(uint64_t imageBase, ByteSinkSet* streams);

    // For CopyRuns.
    bool op(uint32_t value) { return add(&m_Ops, value); }
    bool copyCount(uint32_t value) { return add(&m_CopyCounts, value); }
    bool copyBytes(const uint8_t* data, uint32_t n) { return keep(m_CopyBytes.write(data, n)); }

private:
    // A vector written as varints behind a gap that its count fills at the end.
    struct Vector {
        ByteSink varints;
        size_t count = 0;
    };

    bool add(Vector* vector, uint32_t value)
    {
        ++vector->count;
        return keep(vector->varints.writeVarint32(value));
    }
    bool reference(uint32_t op, GrowableArray<uint32_t>* references, uint32_t value)
    {
        return keep(m_Runs.op(op)) && keep(references->push_back(value));
    }
    // Records a failure; true while the encoder is sound.
    bool keep(bool ok)
    {
        m_Failed = m_Failed || !ok;
        return !m_Failed;
    }

    CopyRuns<DirectProgramEncoder> m_Runs;
    Vector m_Ops;
    Vector m_Origins;
    Vector m_CopyCounts;
    ByteSink m_CopyBytes;
    // One entry per reference, in program order: its target RVA until finish() replaces it
    // with the label's index.
    GrowableArray<uint32_t> m_Rel32;
    GrowableArray<uint32_t> m_Abs32;
    // With a branch plan: per branch in emission order its label's index, or kTrimmed; and
    // the rel32 label RVAs by index, as trimming leaves them. m_Rel32 then holds indexes.
    GrowableArray<uint32_t> m_BranchPlan;
    GrowableArray<uint32_t> m_PlannedRvas;
    size_t m_NextBranch = 0;
    bool m_Planned = false;
    bool m_TrimFailed = false;
    bool m_Failed = false;
};

} // namespace deltapatch
