// The control section of a block diff, read and written one (copy, extra, seek) triple at a
// time, with the new and old positions each triple applies at.
#pragma once

#include <cstdint>

#include <deltapatch/streams.h>

namespace deltapatch {

struct ControlTriple {
    int32_t copy = 0;
    int32_t extra = 0;
    int32_t seek = 0;
    // Where the copy's first byte goes in the new data: the lengths of all earlier triples.
    int64_t newStart = 0;
    // Where the copy reads the old data. 32-bit and wrapping, as the format defines old
    // positions; a wrapped one fails copyWithin().
    int32_t oldStart = 0;

    // Neither length is negative.
    bool lengthsValid() const { return copy >= 0 && extra >= 0; }
    // [oldStart, oldStart + copy) lies inside old data of `oldLength` bytes (widened, so that a
    // position near 2^31 plus a copy cannot wrap back into range).
    bool copyWithin(int64_t oldLength) const
    {
        return oldStart >= 0 && int64_t(copy) <= oldLength - oldStart;
    }
    // Copy and extra together end at or before `newLength`.
    bool endsWithin(int64_t newLength) const
    {
        return newStart + copy <= newLength && int64_t(extra) <= newLength - newStart - copy;
    }
};

// Reads triples front to back. It checks nothing but their encoding: each reader decides which
// of ControlTriple's checks make a triple unusable for it.
class ControlTripleReader
{
public:
    explicit ControlTripleReader(ByteSource control) : m_Control(control) {}

    // The next triple, the positions moved past it. False when the section ends or the next
    // triple is cut short; the positions then stay where they were.
    bool next(ControlTriple* triple);

    // The new position after the triples read so far.
    int64_t newPosition() const { return m_NewAt; }

private:
    ByteSource m_Control;
    int64_t m_NewAt = 0;
    int32_t m_OldAt = 0;
};

// Appends one triple as three signed varint32s. False when memory runs out.
bool WriteControlTriple(int32_t copy, int32_t extra, int32_t seek, ByteSink* control);

} // namespace deltapatch
