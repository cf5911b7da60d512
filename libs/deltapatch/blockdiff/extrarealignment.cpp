// Realignment of inserted stretches along the alignments of neighbouring copies.
#include "blockdiff/extrarealignment.h"

#include <algorithm>

#include "blockdiff/controltriples.h"
#include <deltapatch/blockdiff.h>

namespace deltapatch {
namespace {

constexpr int64_t kMinRun = 16;        // shorter insertions are left alone
constexpr int64_t kMinScore = 12;      // matches minus mismatches a new copy must reach
// Up to this many copies before and after an insertion each supply one candidate delta, so at most
// eight are tried per stretch.
constexpr size_t kNeighbours = 4;      // copies on each side whose alignment is tried
constexpr size_t kMaxSplitsPerRun = 256;
// Byte comparisons allowed per inserted byte, so that a large insertion that splits into many
// small copies cannot take quadratic time.
constexpr int64_t kComparisonsPerByte = 64;

// A candidate copy: new bytes [start, end) read from old start + delta, scored as matches minus
// mismatches; score 0 means nothing was found.
struct Best {
    int64_t score = 0;
    int64_t start = 0;
    int64_t end = 0;
    int64_t delta = 0;
};

// Rewrites the piece list once, in order; each long inserted piece gets its own neighbour deltas,
// split count and comparison budget, then is split recursively by refine().
class Realigner {
public:
    Realigner(ByteSource old, ByteSource newData)
        : m_Old(old.current()), m_OldLength(int64_t(old.remaining())), m_New(newData.current())
    {
    }

    void run(const std::vector<DiffPiece>& pieces, std::vector<DiffPiece>* out)
    {
        for (size_t i = 0; i < pieces.size(); ++i) {
            const DiffPiece& piece = pieces[i];
            if (piece.oldStart != DiffPiece::kInserted || piece.length < kMinRun) {
                push(piece, out);
                continue;
            }
            m_Deltas = neighbourDeltas(pieces, i);
            m_Splits = 0;
            // e.g. a 100-byte insertion may spend 6400 comparisons; with eight deltas the first
            // refine() already uses 800 of them.
            m_Budget = kComparisonsPerByte * piece.length;
            refine(piece.newStart, piece.newStart + piece.length, out);
        }
    }

private:
    static std::vector<int64_t> neighbourDeltas(const std::vector<DiffPiece>& pieces, size_t at)
    {
        std::vector<int64_t> deltas;
        size_t found = 0;
        // i-- > 0 walks from at - 1 down to 0 without the unsigned index wrapping; a delta of old
        // minus new start aligns new byte i with old byte i + delta.
        for (size_t i = at; i-- > 0 && found < kNeighbours;) {
            if (pieces[i].oldStart != DiffPiece::kInserted) {
                deltas.push_back(pieces[i].oldStart - pieces[i].newStart);
                ++found;
            }
        }
        found = 0;
        for (size_t i = at + 1; i < pieces.size() && found < kNeighbours; ++i) {
            if (pieces[i].oldStart != DiffPiece::kInserted) {
                deltas.push_back(pieces[i].oldStart - pieces[i].newStart);
                ++found;
            }
        }
        // Sorting and removing duplicates tries each alignment once; ties between deltas go to the
        // smallest, since refine() replaces only on a strictly higher score.
        std::sort(deltas.begin(), deltas.end());
        deltas.erase(std::unique(deltas.begin(), deltas.end()), deltas.end());
        return deltas;
    }

    // The stretch of [start, end) with the highest matches-minus-mismatches under one delta.
    Best bestStretch(int64_t start, int64_t end, int64_t delta) const
    {
        Best best;
        best.delta = delta;
        // Clamped so that i + delta stays within [0, oldLength); e.g. delta -5 and start 2 start
        // the loop at 5, and the range may end up empty.
        const int64_t from = std::max(start, -delta);
        const int64_t to = std::min(end, m_OldLength - delta);
        int64_t score = 0;
        int64_t runStart = from;
        for (int64_t i = from; i < to; ++i) {
            score += m_New[i] == m_Old[i + delta] ? 1 : -1;
            // Maximum-subarray scan: match, match, mismatch, mismatch scores 1, 2, 1, 0, keeps the
            // first two bytes with score 2, and starts the next run after the fourth byte.
            if (score <= 0) {
                score = 0;
                runStart = i + 1;
            } else if (score > best.score) {
                best.score = score;
                best.start = runStart;
                best.end = i + 1;
            }
        }
        return best;
    }

    void refine(int64_t start, int64_t end, std::vector<DiffPiece>* out)
    {
        Best best;
        // An upper bound on the comparisons below; a stretch that is too short, over the split cap
        // or over budget keeps score 0 and stays inserted.
        const int64_t cost = (end - start) * int64_t(m_Deltas.size());
        if (end - start >= kMinRun && m_Splits < kMaxSplitsPerRun && cost <= m_Budget) {
            m_Budget -= cost;
            for (int64_t delta : m_Deltas) {
                const Best candidate = bestStretch(start, end, delta);
                if (candidate.score > best.score)
                    best = candidate;
            }
        }
        if (best.score < kMinScore) {
            push({start, end - start, DiffPiece::kInserted}, out);
            return;
        }
        ++m_Splits;
        // Left part, copy, right part are pushed in this order, keeping the output in new-data
        // order; both parts are searched again and may align under other deltas.
        refine(start, best.start, out);
        push({best.start, best.end - best.start, best.start + best.delta}, out);
        refine(best.end, end, out);
    }

    // Appends a piece, merging it with the last one where both insert or both continue one
    // alignment.
    static void push(const DiffPiece& piece, std::vector<DiffPiece>* out)
    {
        // Empty parts, as when the best stretch begins at the start of the range, are dropped.
        if (piece.length <= 0)
            return;
        if (!out->empty()) {
            DiffPiece& last = out->back();
            const bool inserted = last.oldStart == DiffPiece::kInserted &&
                                  piece.oldStart == DiffPiece::kInserted;
            // Pieces arrive in new-data order without gaps, so an old start equal to the last
            // copy's old end means the same delta and one longer copy.
            const bool continued = last.oldStart != DiffPiece::kInserted &&
                                   piece.oldStart == last.oldStart + last.length;
            if (inserted || continued) {
                last.length += piece.length;
                return;
            }
        }
        out->push_back(piece);
    }

    const uint8_t* m_Old;
    int64_t m_OldLength;
    const uint8_t* m_New;
    std::vector<int64_t> m_Deltas;
    size_t m_Splits = 0;
    int64_t m_Budget = 0;
};

// Writes triples whose seek is only known once the next copy's old start is.
class TripleWriter {
public:
    TripleWriter(const uint8_t* old, const uint8_t* newData) : m_Old(old), m_New(newData) {}

    // A triple's seek is the next copy's old start minus the previous copy's old end, so each
    // triple waits for the next call; e.g. a copy ending at old 120 followed by one at old 300
    // gets seek 180.
    bool add(const DiffPiece* copy, const DiffPiece* inserted)
    {
        const int64_t oldStart = copy != nullptr ? copy->oldStart : m_PendingEnd;
        // Reading starts at old position 0, so a first copy elsewhere needs a leading empty triple
        // that only seeks there. A missing copy reuses the pending end, giving seek 0.
        if (!m_HasPending && oldStart != 0 &&
            !WriteControlTriple(0, 0, int32_t(oldStart), &m_Control))
            return false;
        if (m_HasPending && !flush(oldStart - m_PendingEnd))
            return false;
        m_PendingCopy = copy != nullptr ? copy->length : 0;
        m_PendingExtra = inserted != nullptr ? inserted->length : 0;
        m_PendingEnd = oldStart + m_PendingCopy;
        m_HasPending = true;
        if (copy != nullptr) {
            if (!m_Diff.reserve(m_Diff.length() + size_t(copy->length)))
                return false;
            uint8_t* to = m_Diff.tail();
            for (int64_t k = 0; k < copy->length; ++k)
                to[k] = uint8_t(m_New[copy->newStart + k] - m_Old[copy->oldStart + k]);
            m_Diff.commit(size_t(copy->length));
        }
        return inserted == nullptr ||
               m_Extra.write(m_New + inserted->newStart, size_t(inserted->length));
    }

    bool finish(size_t newLength, ByteSink* out)
    {
        const uint8_t method = METHOD_NONE;
        // The last triple gets seek 0 as no copy follows. Then the header: method byte, new size
        // and the three section lengths, before the sections.
        return (!m_HasPending || flush(0)) && out->write(&method, 1) &&
               out->writeSizeVarint32(newLength) && out->writeSizeVarint32(m_Control.length()) &&
               out->writeSizeVarint32(m_Diff.length()) &&
               out->writeSizeVarint32(m_Extra.length()) && out->append(&m_Control) &&
               out->append(&m_Diff) && out->append(&m_Extra);
    }

private:
    bool flush(int64_t seek)
    {
        m_HasPending = false;
        return WriteControlTriple(int32_t(m_PendingCopy), int32_t(m_PendingExtra), int32_t(seek),
                                  &m_Control);
    }

    const uint8_t* m_Old;
    const uint8_t* m_New;
    ByteSink m_Control;
    ByteSink m_Diff;
    ByteSink m_Extra;
    bool m_HasPending = false;
    int64_t m_PendingCopy = 0;
    int64_t m_PendingExtra = 0;
    int64_t m_PendingEnd = 0;
};

} // namespace

bool PiecesFromControl(ByteSource control, int64_t oldLength, int64_t newLength,
                       std::vector<DiffPiece>* pieces)
{
    pieces->clear();
    ControlTripleReader reader(control);
    ControlTriple triple;
    // Stops once the triples cover newLength bytes, so any triples after that are not read; each
    // one read must have non-negative lengths, a copy inside the old data and an end inside the
    // new.
    while (reader.newPosition() < newLength && reader.next(&triple)) {
        if (!triple.lengthsValid() || !triple.copyWithin(oldLength) ||
            !triple.endsWithin(newLength))
            return false;
        if (triple.copy > 0)
            pieces->push_back({triple.newStart, triple.copy, triple.oldStart});
        if (triple.extra > 0)
            pieces->push_back({triple.newStart + triple.copy, triple.extra, DiffPiece::kInserted});
    }
    // Triples that end before covering the new data fail here.
    return reader.newPosition() == newLength;
}

std::vector<DiffPiece> RealignInsertions(const std::vector<DiffPiece>& pieces, ByteSource old,
                                         ByteSource newData)
{
    std::vector<DiffPiece> out;
    out.reserve(pieces.size());
    Realigner(old, newData).run(pieces, &out);
    return out;
}

bool WritePiecesAsBlockDiff(const std::vector<DiffPiece>& pieces, ByteSource old,
                            ByteSource newData, ByteSink* out)
{
    TripleWriter writer(old.current(), newData.current());
    for (size_t i = 0; i < pieces.size();) {
        const DiffPiece* copy = nullptr;
        const DiffPiece* inserted = nullptr;
        // Pairs each copy with an insertion right after it; an insertion with no copy before it,
        // as at the very start, is sent with a null copy.
        if (pieces[i].oldStart != DiffPiece::kInserted)
            copy = &pieces[i++];
        if (i < pieces.size() && pieces[i].oldStart == DiffPiece::kInserted)
            inserted = &pieces[i++];
        if (!writer.add(copy, inserted))
            return false;
    }
    return writer.finish(newData.remaining(), out);
}

bool GenerateRealignedBlockDiff(ByteSource old, ByteSource newData, ByteSink* out,
                                const ProgressCallback& progress)
{
    ByteSink scanned;
    if (!GenerateBlockDiff(old, newData, &scanned, false, METHOD_NONE, progress))
        return false;
    ByteSource patch = scanned.asSource();
    uint8_t method = 0;
    uint32_t newSize = 0;
    uint32_t controlLength = 0;
    uint32_t diffLength = 0;
    uint32_t extraLength = 0;
    std::vector<DiffPiece> pieces;
    // controlLength is checked against the bytes left before the control section is viewed, and
    // the parsed new size must match the new data.
    const bool parsed = patch.read(&method, 1) && patch.readVarint32(&newSize) &&
                        patch.readVarint32(&controlLength) && patch.readVarint32(&diffLength) &&
                        patch.readVarint32(&extraLength) && controlLength <= patch.remaining() &&
                        PiecesFromControl(ByteSource(patch.current(), controlLength),
                                          int64_t(old.remaining()), int64_t(newSize), &pieces) &&
                        newSize == newData.remaining();
    if (!parsed) // not expected; the scan's own patch is still correct
        return out->append(&scanned);
    scanned.clear(); // its control is read; the rewrite holds the same bytes again
    return WritePiecesAsBlockDiff(RealignInsertions(pieces, old, newData), old, newData, out);
}

} // namespace deltapatch
