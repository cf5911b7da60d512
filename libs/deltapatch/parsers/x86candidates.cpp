// Finding where a tracked x86 instruction may start, 16 positions at a time where SSE2 is there.
#include "parsers/x86candidates.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace deltapatch {

namespace {

#if defined(__SSE2__)

constexpr size_t kBlock = X86CandidateFinder::kBlock;
// The longest form with its displacement takes seven bytes: a block whose last position still
// has them leaves no length condition of X86FieldOffset to check.
constexpr size_t kBlockReach = kBlock - 1 + 7;

__m128i Load(const uint8_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

__m128i Equal(__m128i v, int value)
{
    return _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(value)));
}

__m128i MaskedEqual(__m128i v, int mask, int value)
{
    return Equal(_mm_and_si128(v, _mm_set1_epi8(static_cast<char>(mask))), value);
}

// Bit i is set when a tracked instruction starts at p + i. With kBlockReach bytes readable the
// length conditions of X86FieldOffset hold at every position, so only the byte patterns are
// left to compare: the same patterns, one lane per position (reading p[0, 18)).
template <bool X64> uint32_t BlockMask(const uint8_t* p)
{
    const __m128i first = Load(p);
    const __m128i second = Load(p + 1);
    __m128i found = MaskedEqual(first, 0xFE, 0xE8);
    const __m128i jcc =
        _mm_andnot_si128(MaskedEqual(second, 0xFE, 0x8A), MaskedEqual(second, 0xF0, 0x80));
    found = _mm_or_si128(found, _mm_and_si128(Equal(first, 0x0F), jcc));
    if (X64) {
        const __m128i third = Load(p + 2);
        const __m128i throughRip = _mm_or_si128(Equal(second, 0x15), Equal(second, 0x25));
        found = _mm_or_si128(found, _mm_and_si128(Equal(first, 0xFF), throughRip));
        const __m128i leaOrMov = _mm_or_si128(Equal(second, 0x8D), Equal(second, 0x8B));
        const __m128i ripOperand = _mm_and_si128(leaOrMov, MaskedEqual(third, 0xC7, 0x05));
        found = _mm_or_si128(found, _mm_and_si128(MaskedEqual(first, 0xFE, 0x48), ripOperand));
    }
    return static_cast<uint32_t>(_mm_movemask_epi8(found));
}

// Looks at the blocks from `from` on, while they start before `end` and their reach stays
// inside the bytes. Returns the start of the first that holds a candidate, with its mask, or
// with a mask of 0 the first position not looked at, which may lie past `end`.
template <bool X64>
size_t FindBlock(const uint8_t* bytes, size_t size, size_t from, size_t end, uint32_t* mask)
{
    for (; from < end && size - from >= kBlockReach; from += kBlock) {
        const uint32_t found = BlockMask<X64>(bytes + from);
        if (found != 0) {
            *mask = found;
            return from;
        }
    }
    *mask = 0;
    return from;
}

#endif

} // namespace

size_t X86CandidateFinder::search(size_t from, size_t end)
{
#if defined(__SSE2__)
    uint32_t mask = 0;
    from = m_X64 ? FindBlock<true>(m_Bytes, m_Size, from, end, &mask)
                 : FindBlock<false>(m_Bytes, m_Size, from, end, &mask);
    if (mask != 0) {
        m_Held = true;
        m_Block = from;
        m_Mask = mask;
        return std::min(end, from + static_cast<size_t>(__builtin_ctz(mask)));
    }
#endif
    // The last bytes, too few for a block, one at a time (and everything without SSE2).
    while (from < end && X86FieldOffset(m_Bytes + from, m_Size - from, m_X64) == 0)
        ++from;
    return std::min(from, end);
}

} // namespace deltapatch
