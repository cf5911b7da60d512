// Common base of the executable parsers.
#include "parsers/disassembler.h"

namespace deltapatch {

Disassembler::Disassembler(const uint8_t* start, size_t length)
    : m_Start(start), m_End(start + length), m_Length(length)
{
}

const uint8_t* Disassembler::fileOffsetToPointer(size_t offset) const
{
    // The check uses the whole image as given, so an offset past a length reduced by the header
    // check still yields a pointer.
    return imageReader().fits(offset, 0) ? m_Start + offset : nullptr;
}

bool Disassembler::markGood()
{
    m_FailureReason = "";
    return true;
}

bool Disassembler::markBad(const char* reason)
{
    m_FailureReason = reason;
    return false;
}

void Disassembler::reduceLength(size_t length)
{
    // The length can only shrink, so a larger `length` leaves it as it is.
    if (length < m_Length)
        m_Length = length;
}

} // namespace deltapatch
