// Label renumbering of an encoded program.
#include "generator/labelindexremap.h"

namespace deltapatch {
namespace {

// Builds the index-to-RVA vector in `rebuilt`, with one slot per final index, and swaps it into
// `*rvas` only on success, so a false return leaves `*rvas` untouched. Returns false when
// allocation fails or a label's final index falls outside map.indexSpace.
bool rebuildRvas(const LabelIndexMap& map, const std::vector<IndexedLabel>& labels,
                 const GrowableArray<uint32_t>& oldRvas, GrowableArray<uint32_t>* rvas)
{
    GrowableArray<uint32_t> rebuilt;
    GrowableArray<uint8_t> taken;
    if (!rebuilt.resize(map.indexSpace, 0) || !taken.resize(map.indexSpace, 0))
        return false;
    for (const IndexedLabel& label : labels) {
        const uint32_t index = map.finalIndex[label.index];
        if (index >= map.indexSpace)
            return false;
        rebuilt[index] = label.rva;
        taken[index] = 1;
    }
    uint32_t previous = 0;
    // Untaken slots repeat the old vector's step at the same position. With oldRvas {100, 110,
    // 130}, slot 0 taken at 200 and slot 1 free, slot 1 becomes 200 + 10 = 210. Past the end of
    // oldRvas the step is 0, so the previous RVA is repeated.
    for (size_t i = 0; i < rebuilt.size(); ++i) {
        if (!taken[i]) {
            const uint32_t oldStep =
                i < oldRvas.size() ? oldRvas[i] - (i > 0 ? oldRvas[i - 1] : 0) : 0;
            rebuilt[i] = previous + oldStep; // modulo 2^32, like the delta coding
        }
        previous = rebuilt[i];
    }
    *rvas = std::move(rebuilt);
    return true;
}

} // namespace

// The reference stream is rewritten in place before any check of the whole, so a false return can
// leave some indexes already remapped.
bool RemapLabelIndexes(EncodedProgram* program, LabelTableId table, const LabelIndexMap& map,
                       const std::vector<IndexedLabel>& labels,
                       const GrowableArray<uint32_t>& oldRvas)
{
    GrowableArray<uint32_t>& indexes =
        table == REL32_TABLE ? program->rel32Indexes : program->abs32Indexes;
    for (size_t i = 0; i < indexes.size(); ++i) {
        const uint32_t index = indexes[i];
        // A reference whose label got no final index makes the whole remap fail rather than
        // writing kUnmapped into the stream.
        if (index >= map.finalIndex.size() || map.finalIndex[index] == LabelIndexMap::kUnmapped)
            return false;
        indexes[i] = map.finalIndex[index];
    }
    return rebuildRvas(map, labels, oldRvas,
                       table == REL32_TABLE ? &program->rel32Rvas : &program->abs32Rvas);
}

} // namespace deltapatch
