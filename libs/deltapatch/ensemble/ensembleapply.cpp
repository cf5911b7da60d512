// Applying an ensemble patch in memory: the header, the patchers' regions transformed up into
// programs and back down, and the three diffs that correct parameters, elements and the file.
// Each body stream is decoded only when its step needs it, and each intermediate is released
// as soon as the next step is done with it, so that the large ones (the element and final diffs,
// transformed and corrected elements, assembled regions, result) do not pile up.
#include <deltapatch/ensemble.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/checksum.h"
#include "ensemble/ensemblebodyreader.h"
#include "ensemble/transformationpatcher.h"
#include "parsers/executabledetection.h"
#include <deltapatch/blockdiff.h>

namespace deltapatch {

namespace {

enum BodyStream : size_t {
    BODY_INITIAL_PARAMETERS = 0,
    BODY_PARAMETER_DIFF = 1,
    BODY_ELEMENT_DIFF = 2,
    BODY_FINAL_DIFF = 3,
};

// An assembled program yields at most a few bytes per byte of its serialised form (an abs32
// op and its index give four bytes plus a relocation entry of up to eight). Reservations stay
// below this multiple so that a forged size prediction cannot claim memory the patch never fills.
constexpr size_t kAssembledBytesPerElementByte = 16;

// Walks the patchers that stream 0 declares, making each one only for its turn: a patch may
// declare many, and the steps visit them in order, so none needs to outlive its visit.
class PatcherWalk {
public:
    // `parameters` holds stream 0 after its patcher count `count`.
    PatcherWalk(ByteSource parameters, uint32_t count, ByteSource old,
                std::function<void()> regionRead)
        : m_Kinds(parameters), m_Regions(parameters), m_Left(count), m_Old(old),
          m_RegionRead(std::move(regionRead))
    {
    }

    // Moves past the kinds to the first region. STATUS_BAD_HEADER when a kind is unreadable or
    // outside 1..7.
    PatchStatus start()
    {
        for (uint32_t i = 0; i < m_Left; ++i) {
            uint32_t kind = 0;
            if (!m_Regions.readVarint32(&kind) || kind < WIN_32_X86 || kind > MACHO_X64)
                return STATUS_BAD_HEADER;
        }
        return STATUS_OK;
    }

    bool done() const { return m_Left == 0; }

    // The next patcher with its region read: STATUS_OK, STATUS_BAD_TRANSFORM for a region that
    // is unreadable or outside the old file, STATUS_GENERAL_ERROR when memory runs out.
    PatchStatus next(std::unique_ptr<TransformationPatcher>* patcher)
    {
        uint32_t kind = 0;
        if (m_Left == 0 || !m_Kinds.readVarint32(&kind))
            return STATUS_GENERAL_ERROR;
        --m_Left;
        patcher->reset(MakeTransformationPatcher(kind, m_Old.current(), m_Old.remaining(),
                                                 m_RegionRead));
        if (*patcher == nullptr)
            return STATUS_GENERAL_ERROR;
        return (*patcher)->readParameters(&m_Regions);
    }

    // What follows the last region once every patcher was visited.
    const ByteSource& rest() const { return m_Regions; }

private:
    ByteSource m_Kinds;
    ByteSource m_Regions;
    uint32_t m_Left;
    ByteSource m_Old;
    std::function<void()> m_RegionRead;
};

// The most bytes stream 0 can take for a patch over `oldLength` bytes: every region holds an
// image of kMinExecutableLength bytes at least, regions never overlap, and each patcher's kind,
// offset and length take five bytes at most, as does the count.
uint64_t MaxInitialParametersLength(size_t oldLength)
{
    constexpr uint64_t kMaxVarintLength = 5;
    return kMaxVarintLength * (1 + 3 * uint64_t(oldLength / kMinExecutableLength));
}

// Applies a correction diff to a serialised set and splits the corrected result.
PatchStatus Correct(ByteSink* predicted, ByteSink* diff, ByteSink* corrected, ByteSourceSet* set)
{
    ByteSource patch = diff->asSource();
    if (!ApplyBlockDiff(predicted->asSource(), &patch, corrected, false))
        return STATUS_GENERAL_ERROR;
    predicted->clear();
    diff->clear();
    return set->init(corrected->data(), corrected->length()) ? STATUS_OK : STATUS_STREAM_ERROR;
}

// The state of one application: the old file, the header values, the body, the patchers and
// the corrected parameters and elements.
class EnsembleApplication {
public:
    EnsembleApplication(ByteSource old, const EnsemblePatchHeader& header, EnsembleBodyReader* body,
                        const OldDataIdleCallback& oldIdle)
        : m_Old(old), m_Header(header), m_Body(body), m_OldIdle(oldIdle)
    {
    }

    // The new file into `result`, checked against the target checksum.
    PatchStatus run(ByteSink* result);

private:
    PatchStatus readInitialParameters();
    PatchStatus predictParameters(ByteSink* serialised);
    PatchStatus correctParameters(ByteSink* predicted);
    PatchStatus transformUp(ByteSink* serialised);
    PatchStatus correctElements(ByteSink* transformed);
    PatchStatus transformDown(ByteSink* assembled);
    PatchStatus finish(ByteSink* assembled, ByteSink* result);
    // Lets a patcher give the old file's pages back as soon as it has read its region.
    std::function<void()> oldIdleHook() const
    {
        if (!m_OldIdle)
            return nullptr;
        const OldDataIdleCallback* idle = &m_OldIdle;
        return [idle] { (*idle)(); };
    }

    PatcherWalk patchers() const
    {
        return PatcherWalk(m_PatcherParameters, m_PatcherCount, m_Old, oldIdleHook());
    }
    // Hands each patcher in turn to `visit`, made for that visit only; stops at the first
    // status other than STATUS_OK and returns it. `rest`, if given, gets what follows the last
    // region.
    template <typename Visit>
    PatchStatus forEachPatcher(Visit visit, ByteSource* rest = nullptr) const
    {
        PatcherWalk walk = patchers();
        PatchStatus status = walk.start();
        while (status == STATUS_OK && !walk.done()) {
            std::unique_ptr<TransformationPatcher> patcher;
            status = walk.next(&patcher);
            if (status == STATUS_OK)
                status = visit(patcher.get());
        }
        if (rest != nullptr)
            *rest = walk.rest();
        return status;
    }

    ByteSource m_Old;
    EnsemblePatchHeader m_Header;
    EnsembleBodyReader* m_Body;
    const OldDataIdleCallback& m_OldIdle;
    ByteSink m_InitialParameters;
    ByteSource m_PatcherParameters; // stream 0 after the patcher count
    uint32_t m_PatcherCount = 0;
    ByteSink m_CorrectedParameters;
    ByteSourceSet m_ParameterSet;
    ByteSink m_CorrectedElements;
    ByteSourceSet m_ElementSet;
};

PatchStatus EnsembleApplication::run(ByteSink* result)
{
    PatchStatus status = readInitialParameters();
    ByteSink scratch;
    if (status == STATUS_OK)
        status = predictParameters(&scratch);
    if (status == STATUS_OK)
        status = correctParameters(&scratch);
    if (status == STATUS_OK)
        status = transformUp(&scratch);
    m_ParameterSet = ByteSourceSet();
    m_CorrectedParameters.clear();
    if (status == STATUS_OK)
        status = correctElements(&scratch);
    // The re-assembled regions; the final diff reads them behind the old file, where they lie.
    ByteSink assembled;
    if (status == STATUS_OK)
        status = transformDown(&assembled);
    if (status != STATUS_OK)
        return status;
    return finish(&assembled, result);
}

// Every patcher and region is checked here, before any later step allocates per patcher, and
// nothing stays allocated per patcher: a forged count costs neither memory nor a decompression.
PatchStatus EnsembleApplication::readInitialParameters()
{
    if (m_Body->length(BODY_INITIAL_PARAMETERS) > MaxInitialParametersLength(m_Old.remaining()))
        return STATUS_BAD_HEADER;
    if (!m_Body->take(BODY_INITIAL_PARAMETERS, &m_InitialParameters))
        return STATUS_STREAM_ERROR;
    ByteSource parameters = m_InitialParameters.asSource();
    if (!parameters.readVarint32(&m_PatcherCount))
        return STATUS_BAD_HEADER;
    // Each kind takes a byte at least, and each region an image's worth of the old file.
    if (m_PatcherCount > parameters.remaining() ||
        m_PatcherCount > m_Old.remaining() / kMinExecutableLength)
        return STATUS_BAD_HEADER;
    m_PatcherParameters = parameters;
    // Elements never overlap, so together the regions cover the old file at most once. Holding
    // patches to that keeps a stream of patchers over one region from multiplying the work and
    // memory of the transformation by their number.
    uint64_t covered = 0;
    const size_t oldLength = m_Old.remaining();
    ByteSource rest;
    const PatchStatus status = forEachPatcher(
        [&covered, oldLength](TransformationPatcher* patcher) {
            const size_t length = patcher->regionLength();
            covered += length;
            if (length == 0 || covered > oldLength)
                return STATUS_BAD_TRANSFORM;
            return length < kMinExecutableLength ? STATUS_INPUT_NOT_RECOGNIZED : STATUS_OK;
        },
        &rest);
    if (status != STATUS_OK)
        return status;
    return rest.empty() ? STATUS_OK : STATUS_BAD_HEADER;
}

PatchStatus EnsembleApplication::correctParameters(ByteSink* predicted)
{
    ByteSink diff;
    if (!m_Body->take(BODY_PARAMETER_DIFF, &diff))
        return STATUS_STREAM_ERROR;
    return Correct(predicted, &diff, &m_CorrectedParameters, &m_ParameterSet);
}

// Taken only now: the element diff is as long as the elements, and transforming up needs
// the most memory of all steps.
PatchStatus EnsembleApplication::correctElements(ByteSink* transformed)
{
    ByteSink diff;
    if (!m_Body->take(BODY_ELEMENT_DIFF, &diff))
        return STATUS_STREAM_ERROR;
    return Correct(transformed, &diff, &m_CorrectedElements, &m_ElementSet);
}

PatchStatus EnsembleApplication::predictParameters(ByteSink* serialised)
{
    ByteSinkSet predicted;
    const PatchStatus status = forEachPatcher([&predicted](TransformationPatcher* patcher) {
        ByteSinkSet own;
        const PatchStatus predictedOwn = patcher->predictParameters(&own);
        if (predictedOwn != STATUS_OK)
            return predictedOwn;
        return predicted.writeSet(&own) ? STATUS_OK : STATUS_STREAM_ERROR;
    });
    if (status != STATUS_OK)
        return status;
    return predicted.copyToOneStream(serialised) ? STATUS_OK : STATUS_STREAM_ERROR;
}

PatchStatus EnsembleApplication::transformUp(ByteSink* serialised)
{
    ByteSinkSet transformed;
    const PatchStatus status = forEachPatcher([&](TransformationPatcher* patcher) {
        ByteSourceSet parameters;
        if (!m_ParameterSet.readSet(&parameters))
            return STATUS_STREAM_ERROR;
        ByteSinkSet element;
        const PatchStatus encoded = patcher->encodeRegion(&parameters, &element);
        if (encoded != STATUS_OK)
            return encoded;
        if (!parameters.allConsumed())
            return STATUS_STREAM_NOT_CONSUMED;
        return transformed.writeSet(&element) ? STATUS_OK : STATUS_STREAM_ERROR;
    });
    if (status != STATUS_OK)
        return status;
    if (!m_ParameterSet.allConsumed())
        return STATUS_STREAM_NOT_CONSUMED;
    // Serialising, correcting and assembling the elements work on the elements alone.
    if (m_OldIdle)
        m_OldIdle();
    return transformed.copyToOneStream(serialised) ? STATUS_OK : STATUS_STREAM_ERROR;
}

PatchStatus EnsembleApplication::transformDown(ByteSink* assembled)
{
    if (m_PatcherCount != 0) {
        const size_t elementBytes = m_CorrectedElements.length();
        const size_t bound = elementBytes > SIZE_MAX / kAssembledBytesPerElementByte
                                 ? SIZE_MAX
                                 : elementBytes * kAssembledBytesPerElementByte;
        if (!assembled->reserve(std::min<size_t>(m_Header.sizePrediction, bound)))
            return STATUS_STREAM_ERROR;
    }
    const PatchStatus status = forEachPatcher([&](TransformationPatcher* patcher) {
        ByteSourceSet element;
        if (!m_ElementSet.readSet(&element))
            return STATUS_STREAM_ERROR;
        const PatchStatus rebuilt = patcher->rebuildRegion(&element, assembled);
        if (rebuilt != STATUS_OK)
            return rebuilt;
        return element.allConsumed() ? STATUS_OK : STATUS_STREAM_NOT_CONSUMED;
    });
    if (status != STATUS_OK)
        return status;
    if (!m_ElementSet.allConsumed())
        return STATUS_STREAM_NOT_CONSUMED;
    m_ElementSet = ByteSourceSet();
    m_CorrectedElements.clear();
    return STATUS_OK;
}

// The final diff's old data are the old file followed by the assembled regions. The body is
// finished first: the final diff is its last stream, and the decoder's memory goes with it.
PatchStatus EnsembleApplication::finish(ByteSink* assembled, ByteSink* result)
{
    ByteSink diff;
    if (!m_Body->take(BODY_FINAL_DIFF, &diff) || !m_Body->finish())
        return STATUS_STREAM_ERROR;
    ByteSource patch = diff.asSource();
    const bool applied = ApplyBlockDiffOverSegments(m_Old, assembled->asSource(), &patch, result);
    assembled->clear();
    diff.clear();
    if (!applied)
        return STATUS_GENERAL_ERROR;
    if (ContentChecksum(result->data(), result->length()) != m_Header.targetChecksum)
        return STATUS_BAD_CRC;
    return STATUS_OK;
}

} // namespace

PatchStatus ReadEnsembleHeader(ByteSource* patch, EnsemblePatchHeader* header)
{
    uint32_t magic = 0;
    if (!patch->readVarint32(&magic) || magic != kEnsembleMagic)
        return STATUS_BAD_MAGIC;
    uint32_t version = 0;
    if (!patch->readVarint32(&version) || version != kEnsembleVersion)
        return STATUS_BAD_VERSION;
    if (!patch->readVarint32(&header->sourceChecksum) ||
        !patch->readVarint32(&header->targetChecksum) ||
        !patch->readVarint32(&header->sizePrediction))
        return STATUS_BAD_HEADER;
    return STATUS_OK;
}

PatchStatus ApplyEnsemblePatch(ByteSource old, ByteSource patch, ByteSink* output)
{
    return ApplyEnsemblePatch(old, patch, output, OldDataIdleCallback());
}

PatchStatus ApplyEnsemblePatch(ByteSource old, ByteSource patch, ByteSink* output,
                               const OldDataIdleCallback& oldIdle)
{
    if (output == nullptr)
        return STATUS_GENERAL_ERROR;
    EnsemblePatchHeader header;
    const PatchStatus status = ReadEnsembleHeader(&patch, &header);
    if (status != STATUS_OK)
        return status;
    // The cheap check first: a patch for another old file must not cost a decompression.
    if (ContentChecksum(old.current(), old.remaining()) != header.sourceChecksum)
        return STATUS_BAD_CRC;
    EnsembleBodyReader body;
    if (!body.open(patch))
        return STATUS_STREAM_ERROR;
    ByteSink result;
    const PatchStatus applied = EnsembleApplication(old, header, &body, oldIdle).run(&result);
    // A body that breaks anywhere fails the patch as a whole, as it would if it had been decoded
    // before the first step: whichever step stopped early, the rest of the body is checked.
    if (!body.finish())
        return STATUS_STREAM_ERROR;
    if (applied != STATUS_OK)
        return applied;
    if (output->length() == 0 && !output->failed()) {
        *output = std::move(result);
        return STATUS_OK;
    }
    return output->append(&result) ? STATUS_OK : STATUS_STREAM_ERROR;
}

} // namespace deltapatch
