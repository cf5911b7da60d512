// Least-significant-digit radix sort over the high halves of 64-bit values.
#include "program/radixsort.h"

#include <algorithm>
#include <cstring>

#include <deltapatch/streams.h>

namespace deltapatch {

namespace {

// Below this many values a comparison sort beats the passes of the radix sort.
constexpr size_t kRadixSortFrom = 1024;
constexpr unsigned kRadixBits = 11;

// Stable counting sort of `from` into `to` by the radix digit at `shift`; false (nothing done)
// when every value has the same digit there.
bool radixPass(const uint64_t* from, uint64_t* to, size_t n, unsigned shift)
{
    constexpr size_t kDigits = size_t(1) << kRadixBits;
    size_t counts[kDigits] = {};
    for (size_t i = 0; i < n; ++i)
        ++counts[(from[i] >> shift) & (kDigits - 1)];
    if (counts[(from[0] >> shift) & (kDigits - 1)] == n)
        return false;
    size_t position = 0;
    for (size_t& count : counts) {
        const size_t c = count;
        count = position;
        position += c;
    }
    for (size_t i = 0; i < n; ++i)
        to[counts[(from[i] >> shift) & (kDigits - 1)]++] = from[i];
    return true;
}

} // namespace

void SortByHighHalf(uint64_t* data, size_t n)
{
    GrowableArray<uint64_t> scratch;
    if (n < kRadixSortFrom || !scratch.resize(n, 0)) {
        std::sort(data, data + n);
        return;
    }
    uint64_t* from = data;
    uint64_t* to = scratch.data();
    for (unsigned shift = 32; shift < 64; shift += kRadixBits) {
        if (radixPass(from, to, n, shift))
            std::swap(from, to);
    }
    if (from != data)
        std::memcpy(data, from, n * sizeof(uint64_t));
}

} // namespace deltapatch
