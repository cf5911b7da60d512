// Streams of a program built while it is emitted; labels are numbered once all are known.
#include "program/directprogramencoder.h"

#include <utility>

#include "program/programopcodes.h"
#include "program/radixsort.h"

namespace deltapatch {

namespace {

// Room for the longest varint32, the count that goes in front of a vector written before its
// length was known.
constexpr size_t kGap = 5;

constexpr uint32_t kUnassignedRva = 0xFFFFFFFF;

bool openGap(ByteSink* sink)
{
    const uint8_t zeros[kGap] = {};
    return sink->write(zeros, kGap);
}

// Writes `count` into the gap, right before the values, and drops what it did not fill.
bool closeGap(ByteSink* sink, size_t count)
{
    ByteSink varint;
    if (count > UINT32_MAX || sink->length() < kGap || !varint.writeSizeVarint32(count))
        return false;
    const size_t unused = kGap - varint.length();
    for (size_t i = 0; i < varint.length(); ++i)
        sink->data()[unused + i] = varint.data()[i];
    return sink->discardFront(unused);
}

// (target << 32 | position) of each reference, sorted: the references of one label together,
// in ascending RVA order and in program order among themselves.
bool sortByTarget(const GrowableArray<uint32_t>& targets, GrowableArray<uint64_t>* order)
{
    const size_t n = targets.size();
    if (n > UINT32_MAX || !order->resize(n, 0))
        return false;
    for (size_t i = 0; i < n; ++i)
        (*order)[i] = uint64_t(targets[i]) << 32 | i;
    SortByHighHalf(order->data(), n);
    return true;
}

uint32_t targetOf(uint64_t entry)
{
    return uint32_t(entry >> 32);
}

// As in every encoding, an entry of 0xFFFFFFFF reads as an index without a label and repeats
// the entry before it (0 for the first), also when a label really is at that RVA.
void fillUnassigned(GrowableArray<uint32_t>* rvas)
{
    for (size_t i = 0; i < rvas->size(); ++i) {
        if ((*rvas)[i] == kUnassignedRva)
            (*rvas)[i] = i == 0 ? 0 : (*rvas)[i - 1];
    }
}

// Replaces each reference's target by the index of its label, the rank of the target among
// the distinct targets, and lists the labels' RVAs by index.
bool numberLabels(GrowableArray<uint32_t>* references, GrowableArray<uint32_t>* rvas)
{
    GrowableArray<uint64_t> order;
    if (!sortByTarget(*references, &order))
        return false;
    for (size_t i = 0; i < order.size(); ++i) {
        const uint32_t rva = targetOf(order[i]);
        if ((i == 0 || rva != targetOf(order[i - 1])) && !rvas->push_back(rva))
            return false;
        (*references)[uint32_t(order[i])] = uint32_t(rvas->size() - 1);
    }
    fillUnassigned(rvas);
    return true;
}

constexpr uint32_t kTrimmed = 0xFFFFFFFF;

// Per branch its label's index or kTrimmed, and the label RVAs by index, as numbering all
// labels and then trimming those with `threshold` references or fewer leaves them: the table
// ends at the last label kept, and dropped labels' entries repeat the one before them.
bool planTrimmedLabels(const GrowableArray<uint32_t>& targets, int32_t threshold,
                       GrowableArray<uint32_t>* plan, GrowableArray<uint32_t>* rvas)
{
    GrowableArray<uint64_t> order;
    if (!sortByTarget(targets, &order) || !plan->resize(targets.size(), kTrimmed))
        return false;
    size_t kept = 0; // labels up to the last one kept
    for (size_t i = 0, index = 0; i < order.size(); ++index) {
        size_t end = i;
        while (end < order.size() && targetOf(order[end]) == targetOf(order[i]))
            ++end;
        const bool keep = end - i > size_t(threshold);
        if (!rvas->push_back(keep ? targetOf(order[i]) : kUnassignedRva))
            return false;
        for (; i < end; ++i)
            (*plan)[uint32_t(order[i])] = keep ? uint32_t(index) : kTrimmed;
        kept = keep ? index + 1 : kept;
    }
    if (!rvas->resize(kept, 0))
        return false;
    fillUnassigned(rvas);
    return true;
}

bool writeIndexes(ByteSink* sink, const GrowableArray<uint32_t>& indexes)
{
    if (!sink->reserve(sink->length() + kGap + indexes.size() * 3) ||
        !sink->writeSizeVarint32(indexes.size()))
        return false;
    for (size_t i = 0; i < indexes.size(); ++i) {
        if (!sink->writeVarint32(indexes[i]))
            return false;
    }
    return true;
}

} // namespace

DirectProgramEncoder::DirectProgramEncoder(size_t imageBytes) : m_Runs(this)
{
    m_Failed = !m_CopyBytes.reserve(imageBytes + kGap) || !openGap(&m_CopyBytes) ||
               !openGap(&m_Ops.varints) || !openGap(&m_Origins.varints) ||
               !openGap(&m_CopyCounts.varints);
}

bool DirectProgramEncoder::reserve(size_t instructions)
{
    // Each instruction adds an op of one byte at most; references are about half of them.
    return keep(m_Ops.varints.reserve(m_Ops.varints.length() + instructions) &&
                m_Rel32.reserve(instructions / 2));
}

bool DirectProgramEncoder::origin(uint32_t rva)
{
    return keep(m_Runs.op(OP_ORIGIN)) && add(&m_Origins, rva);
}

bool DirectProgramEncoder::rel32(uint32_t target)
{
    // Planned rel32 references are indexes already; a target among them would be taken for one.
    return keep(!m_Planned) && reference(OP_REL32, &m_Rel32, target);
}

bool DirectProgramEncoder::planBranches(const GrowableArray<uint32_t>& targets, int32_t threshold)
{
    m_Planned = keep(m_Rel32.empty() && !m_Planned &&
                     planTrimmedLabels(targets, threshold, &m_BranchPlan, &m_PlannedRvas));
    return m_Planned;
}

bool DirectProgramEncoder::armBranch(uint16_t opcode, const uint8_t* image, uint32_t length)
{
    if (!keep(m_Planned && m_NextBranch < m_BranchPlan.size()))
        return false;
    const uint32_t index = m_BranchPlan[m_NextBranch++];
    if (index != kTrimmed)
        return reference(opcode, &m_Rel32, index);
    m_TrimFailed = m_TrimFailed || length == 0;
    return bytes(image, length);
}

bool DirectProgramEncoder::abs32(uint32_t target)
{
    return reference(OP_ABS32, &m_Abs32, target);
}

bool DirectProgramEncoder::marker(uint32_t op)
{
    return keep(m_Runs.op(op));
}

PatchStatus DirectProgramEncoder::finish(uint64_t imageBase, ByteSinkSet* streams)
{
    GrowableArray<uint32_t> rel32Rvas;
    GrowableArray<uint32_t> abs32Rvas;
    // Every planned branch must have come: the plan numbered their labels.
    const bool rel32Numbered =
        m_Planned ? m_NextBranch == m_BranchPlan.size() : numberLabels(&m_Rel32, &rel32Rvas);
    if (m_Planned)
        std::swap(rel32Rvas, m_PlannedRvas);
    // Once only: a second finish fails on the failed flag set here.
    if (!keep(m_Runs.close()) || !rel32Numbered || !numberLabels(&m_Abs32, &abs32Rvas)) {
        m_Failed = true;
        return STATUS_GENERAL_ERROR;
    }
    m_Failed = true; // spent, whatever follows
    if (streams->count() <= STREAM_COPY_COUNTS)
        return STATUS_STREAM_ERROR;
    const bool ok = streams->stream(STREAM_MISC)->writeVarint32(uint32_t(imageBase)) &&
                    WriteDeltaVector(streams->stream(STREAM_ABS32_RVAS), abs32Rvas) &&
                    WriteDeltaVector(streams->stream(STREAM_REL32_RVAS), rel32Rvas) &&
                    closeGap(&m_Origins.varints, m_Origins.count) &&
                    streams->stream(STREAM_MISC)->append(&m_Origins.varints) &&
                    closeGap(&m_Ops.varints, m_Ops.count) &&
                    streams->stream(STREAM_OPS)->append(&m_Ops.varints) &&
                    closeGap(&m_CopyCounts.varints, m_CopyCounts.count) &&
                    streams->stream(STREAM_COPY_COUNTS)->append(&m_CopyCounts.varints) &&
                    closeGap(&m_CopyBytes, m_CopyBytes.length() - kGap) &&
                    streams->stream(STREAM_COPY_BYTES)->append(&m_CopyBytes) &&
                    writeIndexes(streams->stream(STREAM_ABS32_INDEXES), m_Abs32) &&
                    writeIndexes(streams->stream(STREAM_REL32_INDEXES), m_Rel32);
    m_Rel32.clear();
    m_Abs32.clear();
    m_BranchPlan.clear();
    return ok ? STATUS_OK : STATUS_STREAM_ERROR;
}

} // namespace deltapatch
