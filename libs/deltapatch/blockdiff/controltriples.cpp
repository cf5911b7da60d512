// Control triples read with their positions, written as signed varint32s.
#include "blockdiff/controltriples.h"

namespace deltapatch {

bool ControlTripleReader::next(ControlTriple* triple)
{
    int32_t copy = 0;
    int32_t extra = 0;
    int32_t seek = 0;
    if (!m_Control.readVarint32Signed(&copy) || !m_Control.readVarint32Signed(&extra) ||
        !m_Control.readVarint32Signed(&seek))
        return false;
    *triple = {copy, extra, seek, m_NewAt, m_OldAt};
    // Advances past both the copy and the extra bytes; the sum is widened first, so two lengths
    // near 2^31 cannot overflow.
    m_NewAt += int64_t(copy) + extra;
    // Unsigned 32-bit sums wrap instead of overflowing; e.g. old 100, copy 20, seek -150 gives
    // -30, which copyWithin() then rejects.
    m_OldAt = static_cast<int32_t>(uint32_t(m_OldAt) + uint32_t(copy) + uint32_t(seek));
    return true;
}

bool WriteControlTriple(int32_t copy, int32_t extra, int32_t seek, ByteSink* control)
{
    return control->writeVarint32Signed(copy) && control->writeVarint32Signed(extra) &&
           control->writeVarint32Signed(seek);
}

} // namespace deltapatch
