// Sets of address ranges that parsers look targets up in: sorted by their begins, overlapping
// and touching ranges merged, so that one halving search answers whether a value lies inside.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include <deltapatch/streams.h>

namespace deltapatch {

// Sorts `ranges` (anything with `begin` and `end`, end exclusive) by begin and merges those that
// overlap or touch. False only when memory runs out.
template <typename Range> bool SortAndMergeRanges(GrowableArray<Range>* ranges)
{
    Range* first = ranges->data();
    std::sort(first, first + ranges->size(),
              [](const Range& a, const Range& b) { return a.begin < b.begin; });
    size_t kept = 0;
    for (size_t i = 0; i < ranges->size(); ++i) {
        if (kept > 0 && first[i].begin <= first[kept - 1].end)
            first[kept - 1].end = std::max(first[kept - 1].end, first[i].end);
        else
            first[kept++] = first[i];
    }
    return ranges->resize(kept, Range{0, 0});
}

// The last of the n entries, sorted by distinct begins, whose begin is at or below `value`;
// null when there is none. The halving has no branch to mispredict: the tables are small and
// the scanners ask once per candidate.
template <typename Entry> const Entry* LastAtOrBelow(const Entry* first, size_t n, uint64_t value)
{
    if (n == 0 || value < first->begin)
        return nullptr;
    while (n > 1) {
        const size_t half = n / 2;
        first = first[half].begin <= value ? first + half : first;
        n -= half;
    }
    return first;
}

// Whether `value` lies inside one of the sorted, merged `ranges`.
template <typename Range> bool InRanges(const GrowableArray<Range>& ranges, uint64_t value)
{
    const Range* range = LastAtOrBelow(ranges.data(), ranges.size(), value);
    return range != nullptr && value < range->end;
}

} // namespace deltapatch
