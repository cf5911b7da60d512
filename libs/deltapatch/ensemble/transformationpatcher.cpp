// The element patcher shared by all executable kinds.
#include "ensemble/transformationpatcher.h"

#include <memory>
#include <new>

#include "parsers/executabledetection.h"
#include "program/disassembledprogram.h"
#include "program/encodedprogram.h"
#include "program/encodedprogram_inplace.h"

namespace deltapatch {

PatchStatus PatcherX86_32::readParameters(ByteSource* parameters)
{
    uint32_t offset = 0;
    uint32_t length = 0;
    if (!parameters->readVarint32(&offset) || !parameters->readVarint32(&length))
        return STATUS_BAD_TRANSFORM;
    if (offset > m_OldLength || length > m_OldLength - offset)
        return STATUS_BAD_TRANSFORM;
    m_Offset = offset;
    m_Length = length;
    return STATUS_OK;
}

PatchStatus PatcherX86_32::predictParameters(ByteSinkSet* /*predicted*/)
{
    return STATUS_OK;
}

PatchStatus PatcherX86_32::encodeRegion(ByteSourceSet* parameters, ByteSinkSet* element)
{
    if (!parameters->allConsumed())
        return STATUS_GENERAL_ERROR;
    // The kind named in the patch does not choose the parser: the region is detected afresh,
    // exactly as the generator did.
    // Only the encoding is wanted: kinds without label trimming build it while they are parsed
    // and keep neither instructions nor labels, which is most of a large program's memory.
    std::unique_ptr<DisassembledProgram> program;
    PatchStatus status =
        ParseExecutable(m_Old + m_Offset, m_Length, &program, ProgramForm::EncodedStreams);
    if (status != STATUS_OK)
        return status;
    status = program->trimLabels();
    if (status != STATUS_OK)
        return status;
    // Encoding needs no lookups, only the labels in order: the index goes before the streams
    // are made. Instructions, where kept, go as they are written, so no encoded copy of the
    // program sits beside them.
    program->releaseLabelLookup();
    if (program->keepsOnlyEncoding() && m_RegionRead)
        m_RegionRead();
    return EncodeProgramToStreamsAndRelease(program.get(), element);
}

PatchStatus PatcherX86_32::rebuildRegion(ByteSourceSet* element, ByteSink* ensemble)
{
    // Assembled from the corrected elements where they lie: only the label tables are decoded.
    SerialisedProgram program;
    const PatchStatus status = ReadSerialisedProgram(element, &program);
    if (status != STATUS_OK)
        return status;
    return AssembleSerialisedProgram(program, ensemble);
}

TransformationPatcher* MakeTransformationPatcher(uint32_t kind, const uint8_t* old,
                                                 size_t oldLength, std::function<void()> regionRead)
{
    if (kind < WIN_32_X86 || kind > MACHO_X64)
        return nullptr;
    return new (std::nothrow) PatcherX86_32(old, oldLength, std::move(regionRead));
}

} // namespace deltapatch
