// The opcodes of an encoded program and the layout of its serialised streams, shared by every
// encoder and the assembler.
#pragma once

#include <cstddef>
#include <cstdint>

#include <deltapatch/streams.h>

namespace deltapatch {

enum EncodedOp : uint32_t {
    OP_ORIGIN = 0,
    OP_COPY = 1,
    OP_COPY1 = 2,
    OP_REL32 = 3,
    OP_ABS32 = 4,
    OP_MAKE_PE_RELOCATION_TABLE = 5,
    OP_MAKE_ELF_RELOCATION_TABLE = 6,
    OP_MAKE_ELF_ARM_RELOCATION_TABLE = 7,
    OP_MAKE_PE64_RELOCATION_TABLE = 8,
    // 0x1000..0x5FFF: ARM branches; the top four bits are the form (1..5), the rest
    // instruction bits.
    OP_ARM_FIRST = 0x1000,
    OP_ARM_LAST = 0x5FFF,
};

// Streams of a serialised program, in the order their content is listed.
enum EncodedProgramStream : size_t {
    STREAM_MISC = 0, // image base, origins
    STREAM_OPS = 1,
    STREAM_COPY_BYTES = 2,
    STREAM_ABS32_INDEXES = 3,
    STREAM_REL32_INDEXES = 4,
    STREAM_ABS32_RVAS = 5,
    STREAM_REL32_RVAS = 6,
    STREAM_COPY_COUNTS = 7,
};

// Writes a label RVA vector as its count and the steps between entries (the stream layout of
// both RVA tables). False when the sink fails.
bool WriteDeltaVector(ByteSink* sink, const GrowableArray<uint32_t>& values);

} // namespace deltapatch
