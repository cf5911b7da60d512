// Sorting of 64-bit keys by their high halves, the shape of (RVA << 32 | number) records.
#pragma once

#include <cstddef>
#include <cstdint>

namespace deltapatch {

// Sorts `data` by the high 32 bits of each value, keeping values with equal high halves in
// their given order. Large arrays go through a radix sort with a scratch array of the same
// size; when that cannot be had, or the array is small, a comparison sort of the whole values
// takes its place, so callers whose low halves ascend within equal high halves (or whose high
// halves are distinct) get the same order either way. Never fails.
void SortByHighHalf(uint64_t* data, size_t n);

} // namespace deltapatch
