// Block diff scan that keeps its scanner, so that one suffix sort serves both the alignment of
// two images and their patch.
#include "generator/blockdiffscanresult.h"

#include <new>

#include "base/enginelog.h"
#include "blockdiff/blockdiff_generate.h"
#include "blockdiff/suffixindex.h"

namespace deltapatch {
namespace {

constexpr size_t kMaxLengthsBytes = 3 * 5;

const ByteSink& emptySink()
{
    static const ByteSink empty;
    return empty;
}

} // namespace

// Resets the scanner first, so a failed scan leaves nothing from an earlier one: appendPatch()
// then returns false and control() returns the empty sink.
bool BlockDiffScanResult::scan(ByteSource old, ByteSource newData,
                               const ProgressCallback& progress, int64_t beatBy)
{
    m_Scanner.reset();
    const size_t oldLength = old.remaining();
    m_NewLength = newData.remaining();
    // This check comes before the casts to int32_t below, so both lengths fit them.
    if (!BlockDiffInputsFit(oldLength, m_NewLength))
        return false;
    // The nothrow new turns a failed allocation into a null pointer, which is reported with
    // failures of the index build and the run.
    std::unique_ptr<ControlTripleScanner> scanner(new (std::nothrow) ControlTripleScanner(
        old.current(), static_cast<int32_t>(oldLength), newData.current(),
        static_cast<int32_t>(m_NewLength), beatBy));
    SuffixIndex index;
    if (!scanner || !index.build(old.current(), static_cast<int32_t>(oldLength)) ||
        !scanner->run(index, progress)) {
        logError("unable to allocate memory for the block diff");
        return false;
    }
    // The scanner is kept only after its run succeeds.
    m_Scanner = std::move(scanner);
    return true;
}

bool BlockDiffScanResult::appendPatch(ByteSink* out) const
{
    if (!m_Scanner)
        return false;
    const ByteSink& control = m_Scanner->control();
    // Reserves the method byte, up to 5 bytes for the new length, up to kMaxLengthsBytes for the
    // three section lengths, and the sections; for example, control 10, diff 100 and extra 20
    // reserve 1 + 5 + 15 + 130 = 151 bytes more. The sections follow in the order of their
    // lengths.
    const size_t total = control.length() + m_Scanner->diffLength() + m_Scanner->extraLength();
    const uint8_t method = METHOD_NONE;
    return out->reserve(out->length() + 1 + 5 + kMaxLengthsBytes + total) &&
           out->write(&method, 1) && out->writeSizeVarint32(m_NewLength) &&
           out->writeSizeVarint32(control.length()) &&
           out->writeSizeVarint32(m_Scanner->diffLength()) &&
           out->writeSizeVarint32(m_Scanner->extraLength()) &&
           out->write(control.data(), control.length()) && m_Scanner->appendDiff(out) &&
           m_Scanner->appendExtra(out);
}

const ByteSink& BlockDiffScanResult::control() const
{
    return m_Scanner ? m_Scanner->control() : emptySink();
}

} // namespace deltapatch
