// Address mappings over the section and segment tables of an ELF image.
#include "parsers/elf/elflayout.h"

#include <algorithm>

#include "parsers/addressranges.h"

namespace deltapatch {

namespace {

// Subtracting instead of adding avoids overflow: with begin UINT64_MAX-1 and size 10, value
// UINT64_MAX gives 1 < 10 and is held.
bool Holds(uint64_t begin, uint64_t size, uint64_t value)
{
    return value >= begin && value - begin < size;
}

// Clamps to UINT64_MAX instead of wrapping, so an end is never below its begin.
uint64_t EndOf(uint64_t begin, uint64_t size)
{
    return size > UINT64_MAX - begin ? UINT64_MAX : begin + size;
}

} // namespace

// Empty widest spans make the fast first tests of the lookups fail until finish() runs again.
void ElfLayout::clear()
{
    m_Sections.clear();
    m_Segments.clear();
    m_LoadRanges.clear();
    m_Pieces.clear();
    m_PlaceRanges.clear();
    m_WidestPiece = Span();
    m_WidestLoad = Span();
}

bool ElfLayout::finish()
{
    // Rebuilt from scratch, so a second finish() does not add duplicates; only loadable segments
    // with memory bytes count, whatever their file size.
    m_LoadRanges.clear();
    for (size_t i = 0; i < m_Segments.size(); ++i) {
        const ElfSegment& segment = m_Segments[i];
        if (segment.type != kElfSegmentLoad || segment.memorySize == 0)
            continue;
        if (!m_LoadRanges.push_back(Range{segment.address, EndOf(segment.address, segment.memorySize)}))
            return false;
    }
    // findWidest reads both the pieces and the merged load ranges, so it must run after all three
    // builds succeed.
    if (!SortAndMergeRanges(&m_LoadRanges) || !buildPieces() || !buildPlaceRanges())
        return false;
    findWidest();
    return true;
}

void ElfLayout::findWidest()
{
    m_WidestPiece = Span();
    for (size_t i = 0; i < m_Pieces.size(); ++i) {
        // Each piece reaches the next piece's begin; the last one reaches UINT64_MAX and is never
        // owned, since the highest cut is a segment end that no segment covers.
        const uint64_t end = i + 1 < m_Pieces.size() ? m_Pieces[i + 1].begin : UINT64_MAX;
        const Span piece{m_Pieces[i].begin, end - m_Pieces[i].begin, m_Pieces[i].owner};
        if (piece.owner != kNoOwner && piece.size > m_WidestPiece.size)
            m_WidestPiece = piece;
    }
    m_WidestLoad = Span();
    for (size_t i = 0; i < m_LoadRanges.size(); ++i) {
        const Range& range = m_LoadRanges[i];
        if (range.end - range.begin > m_WidestLoad.size)
            m_WidestLoad = Span{range.begin, range.end - range.begin, kNoOwner};
    }
}

// A segment maps the RVAs below both its memory and its file size. The first segment that maps
// an RVA wins; a tree over the cut points finds, for every piece, the lowest such segment.
bool ElfLayout::buildPieces()
{
    GrowableArray<uint64_t> cuts;
    for (size_t i = 0; i < m_Segments.size(); ++i) {
        const ElfSegment& s = m_Segments[i];
        // Only RVAs with both memory and file bytes are mapped; a segment with memsz 0x3000 and
        // filesz 0x1000 maps 0x1000 of them.
        const uint64_t size = std::min(s.memorySize, s.fileSize);
        if (size != 0 && (!cuts.push_back(s.address) || !cuts.push_back(EndOf(s.address, size))))
            return false;
    }
    uint64_t* first = cuts.data();
    std::sort(first, first + cuts.size());
    // After deduplication each cut is one leaf, and leaf k stands for the RVAs from cut k up to
    // cut k+1.
    const size_t count = size_t(std::unique(first, first + cuts.size()) - first);
    // Rounded up to a power of two, so 5 cuts give 8 leaves; node 1 is the root, and the leaves
    // occupy nodes leaves to 2*leaves-1.
    size_t leaves = 1;
    while (leaves < count)
        leaves *= 2;
    GrowableArray<size_t> tree;
    if (!tree.resize(2 * leaves, kNoOwner))
        return false;
    for (size_t i = 0; i < m_Segments.size(); ++i) {
        const ElfSegment& s = m_Segments[i];
        const uint64_t size = std::min(s.memorySize, s.fileSize);
        if (size == 0)
            continue;
        // [l, r) are the leaves from the segment's begin cut up to its end cut, which are exactly
        // the pieces inside the segment.
        size_t l = size_t(std::lower_bound(first, first + count, s.address) - first) + leaves;
        size_t r = size_t(std::lower_bound(first, first + count, EndOf(s.address, size)) - first) +
                   leaves;
        // A bottom-up range update marks O(log n) covering nodes; std::min keeps the lowest
        // segment index, so the earlier segment wins on overlap.
        for (; l < r; l /= 2, r /= 2) {
            if (l & 1)
                tree[l] = std::min(tree[l], i), ++l;
            if (r & 1)
                --r, tree[r] = std::min(tree[r], i);
        }
    }
    m_Pieces.clear();
    for (size_t k = 0; k < count; ++k) {
        size_t owner = kNoOwner;
        // A leaf's owner is the minimum along its path to the root, which is the lowest segment
        // whose range marked any ancestor.
        for (size_t node = k + leaves; node >= 1; node /= 2)
            owner = std::min(owner, tree[node]);
        // A piece that continues its neighbour's mapping adds only a step to every lookup.
        if (!m_Pieces.empty() && m_Pieces[m_Pieces.size() - 1].owner == owner)
            continue;
        if (!m_Pieces.push_back(Piece{first[k], owner}))
            return false;
    }
    return true;
}

bool ElfLayout::buildPlaceRanges()
{
    m_PlaceRanges.clear();
    for (size_t i = 0; i < m_Sections.size(); ++i) {
        const ElfSection& s = m_Sections[i];
        if ((s.type == ELF_SECTION_PROGBITS || s.type == ELF_SECTION_REL) && s.size != 0 &&
            !m_PlaceRanges.push_back(Range{s.offset, EndOf(s.offset, s.size)}))
            return false;
    }
    return SortAndMergeRanges(&m_PlaceRanges);
}

uint64_t ElfLayout::describedEnd() const
{
    // NOBITS sections have no file bytes and are skipped; segments count by their file size
    // whatever their type, and every sum clamps at UINT64_MAX.
    uint64_t end = 0;
    for (size_t i = 0; i < m_Sections.size(); ++i) {
        const ElfSection& s = m_Sections[i];
        if (s.type != ELF_SECTION_NOBITS)
            end = std::max(end, s.size > UINT64_MAX - s.offset ? UINT64_MAX : s.offset + s.size);
    }
    for (size_t i = 0; i < m_Segments.size(); ++i) {
        const ElfSegment& s = m_Segments[i];
        end = std::max(end, s.fileSize > UINT64_MAX - s.offset ? UINT64_MAX
                                                                 : s.offset + s.fileSize);
    }
    return end;
}

bool ElfLayout::searchFileOffset(uint32_t rva, uint64_t* offset) const
{
    // The piece with the greatest begin at or below the RVA; an RVA below every piece, or in an
    // unowned piece, has no offset.
    const Piece* piece = LastAtOrBelow(m_Pieces.data(), m_Pieces.size(), rva);
    return piece != nullptr && piece->owner != kNoOwner && mapThrough(piece->owner, rva, offset);
}

bool ElfLayout::fileOffsetToRva(uint64_t offset, uint32_t* rva) const
{
    // Sections are searched in table order, so overlapping sections resolve to the first one; the
    // resulting RVA is truncated to 32 bits.
    for (size_t i = 0; i < m_Sections.size(); ++i) {
        const ElfSection& section = m_Sections[i];
        if (section.type == ELF_SECTION_NOBITS || !Holds(section.offset, section.size, offset))
            continue;
        *rva = uint32_t(offset - section.offset + section.address);
        return true;
    }
    return false;
}

bool ElfLayout::searchTargets(uint32_t rva) const
{
    return InRanges(m_LoadRanges, rva);
}

bool ElfLayout::isValidRelocationPlace(uint32_t rva) const
{
    uint64_t offset = 0;
    // The RVA first goes through the segment mapping, and the resulting file offset must then lie
    // in a merged program-bits or relocation range.
    return rvaToFileOffset(rva, &offset) && InRanges(m_PlaceRanges, offset);
}

} // namespace deltapatch
