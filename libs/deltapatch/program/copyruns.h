// Consecutive image bytes merged into copy ops, the way every program encoder writes them.
#pragma once

#include <cstdint>

#include "program/programopcodes.h"

namespace deltapatch {

// Hands `Out` the ops, copy counts and copy bytes of a program whose bytes arrive in pieces:
// bytes join the open copy; any other op closes it first. A lone byte is a single-byte copy,
// anything added to it (even no bytes) makes it a counted copy. `Out` needs op(uint32_t),
// copyCount(uint32_t) and copyBytes(const uint8_t*, uint32_t), each returning false on failure.
template <typename Out> class CopyRuns {
public:
    explicit CopyRuns(Out* out) : m_Out(out) {}

    bool bytes(const uint8_t* data, uint32_t n)
    {
        if (m_Run == COPY1_RUN) {
            m_Run = COPY_RUN;
            m_Count = 1;
        }
        if (m_Run == COPY_RUN) {
            if (m_Count > UINT32_MAX - n)
                return false;
            m_Count += n;
        } else if (n == 1) {
            m_Run = COPY1_RUN;
        } else if (n > 1) {
            m_Run = COPY_RUN;
            m_Count = n;
        }
        return m_Out->copyBytes(data, n);
    }

    // Any op other than a copy.
    bool op(uint32_t value) { return close() && m_Out->op(value); }

    // Writes the op of the open copy, if any; the program's end calls it too.
    bool close()
    {
        const Run run = m_Run;
        m_Run = NO_RUN;
        if (run == COPY1_RUN)
            return m_Out->op(OP_COPY1);
        return run == NO_RUN || (m_Out->op(OP_COPY) && m_Out->copyCount(m_Count));
    }

private:
    enum Run { NO_RUN, COPY1_RUN, COPY_RUN };

    Out* m_Out;
    Run m_Run = NO_RUN;
    uint32_t m_Count = 0;
};

} // namespace deltapatch
