// Copy stretches of a block diff scan, looked up by binary search.
#include "generator/imagealignment.h"

#include <algorithm>

#include "blockdiff/controltriples.h"

namespace deltapatch {

void ImageAlignment::build(const ByteSink& control, uint64_t oldLength)
{
    m_Stretches.clear();
    ControlTripleReader reader(control.asSource());
    ControlTriple triple;
    while (reader.next(&triple) && triple.lengthsValid()) {
        if (triple.copy > 0 && triple.copyWithin(int64_t(oldLength)))
            m_Stretches.push_back(
                {uint64_t(triple.newStart), uint64_t(triple.oldStart), uint64_t(triple.copy)});
    }
}

int64_t ImageAlignment::oldOffsetOf(uint64_t newOffset) const
{
    // The last stretch that starts at or before the offset is the only one that may hold it.
    auto after = std::upper_bound(
        m_Stretches.begin(), m_Stretches.end(), newOffset,
        [](uint64_t offset, const Stretch& stretch) { return offset < stretch.newStart; });
    if (after == m_Stretches.begin())
        return -1;
    const Stretch& stretch = *(after - 1);
    if (newOffset - stretch.newStart >= stretch.length)
        return -1;
    return int64_t(stretch.oldStart + (newOffset - stretch.newStart));
}

} // namespace deltapatch
