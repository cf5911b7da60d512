// The x86 and x86-64 instructions whose 32-bit displacement the code scanners track, and a quick
// way to find the next place where one of them starts.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace deltapatch {

// Offset of the displacement field of the tracked instruction at p, or 0 when none starts
// there; `left` bytes are readable from p. The forms: call/jmp rel32 (E8, E9), the conditional
// near jumps (0F 80-8F without JP/JNP) and, with `x64`, call/jmp through [rip + disp32]
// (FF 15, FF 25) and lea/mov with a rip-relative operand after a 48 or 49 prefix. The forms
// are told apart by their first byte, so at most one applies.
inline size_t X86FieldOffset(const uint8_t* p, size_t left, bool x64)
{
    if (left >= 5 && (p[0] & 0xFE) == 0xE8)
        return 1;
    if (x64 && left >= 6 && p[0] == 0xFF && (p[1] == 0x15 || p[1] == 0x25))
        return 2;
    if (left >= 6 && p[0] == 0x0F && (p[1] & 0xF0) == 0x80 && (p[1] & 0xFE) != 0x8A)
        return 2;
    if (x64 && left >= 7 && (p[0] & 0xFE) == 0x48 && (p[1] == 0x8D || p[1] == 0x8B) &&
        (p[2] & 0xC7) == 5)
        return 3;
    return 0;
}

// Finds, front to back, the positions of `bytes` where X86FieldOffset(bytes + position,
// size - position, x64) is not 0. Most code bytes start no tracked instruction, so it looks at
// 16 positions at a time where SSE2 is there, and keeps what it learnt of the last 16 so that
// the search after a candidate seldom has to look again.
class X86CandidateFinder {
public:
    static constexpr size_t kBlock = 16;

    X86CandidateFinder(const uint8_t* bytes, size_t size, bool x64)
        : m_Bytes(bytes), m_Size(size), m_X64(x64)
    {
    }

    // The first candidate position in [from, end), or `end` when there is none; end <= size.
    // Reads no byte at or past `size`.
    size_t next(size_t from, size_t end)
    {
#if defined(__SSE2__)
        const size_t into = from - m_Block;
        if (m_Held && into < kBlock) {
            const uint32_t ahead = m_Mask >> into;
            if (ahead != 0)
                return std::min(end, from + static_cast<size_t>(__builtin_ctz(ahead)));
            from = m_Block + kBlock;
        }
#endif
        return search(from, end);
    }

private:
    size_t search(size_t from, size_t end);

    const uint8_t* m_Bytes;
    size_t m_Size;
    bool m_X64;
    // Bit i of m_Mask tells whether a candidate starts at m_Block + i; valid once m_Held.
    bool m_Held = false;
    size_t m_Block = 0;
    uint32_t m_Mask = 0;
};

} // namespace deltapatch
