// Shared by the parser fuzz targets: an image parsed into a program that keeps only its
// encoding must fare exactly as one parsed with instructions, status and streams alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "parsers/executabledetection.h"
#include "program/encodedprogram.h"

namespace deltapatch {
namespace fuzzing {

// The status of parsing, trimming and encoding as the patch applier does, and the streams.
inline PatchStatus encodeAsApplier(const uint8_t* data, size_t size, ProgramForm form,
                                   ByteSink* streams)
{
    std::unique_ptr<DisassembledProgram> program;
    PatchStatus status = ParseExecutable(data, size, &program, form);
    if (status == STATUS_OK)
        status = program->trimLabels();
    ByteSinkSet set;
    if (status == STATUS_OK)
        status = EncodeProgramToStreamsAndRelease(program.get(), &set);
    if (status == STATUS_OK && !set.copyToOneStream(streams))
        status = STATUS_STREAM_ERROR;
    return status;
}

inline void checkProgramFormsAgree(const uint8_t* data, size_t size)
{
    ByteSink listed;
    ByteSink direct;
    const PatchStatus expected = encodeAsApplier(data, size, ProgramForm::Instructions, &listed);
    const PatchStatus actual = encodeAsApplier(data, size, ProgramForm::EncodedStreams, &direct);
    if (actual != expected || listed.length() != direct.length() ||
        (listed.length() != 0 && std::memcmp(listed.data(), direct.data(), listed.length()) != 0))
        std::abort();
}

} // namespace fuzzing
} // namespace deltapatch
