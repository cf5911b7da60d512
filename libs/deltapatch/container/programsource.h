// Executable images inside the executable-aware container: encoding into a program source and
// re-assembly from one.
#pragma once

#include <cstddef>
#include <cstdint>

#include <deltapatch/patchstatus.h>
#include <deltapatch/streams.h>

namespace deltapatch {

// Disassembles, trims and encodes the image data[0, length), appends its program source (a
// serialised 10-stream set) to `programSource` and the program's assembled bytes to
// `assembled`. Logs what failed.
bool EncodeImageToProgramSource(const uint8_t* data, size_t length, ByteSink* programSource,
                                ByteSink* assembled);

// Reads the encoded program held in a split program source and appends its assembled bytes to
// `assembled`. Logs what failed.
bool AssembleProgramSource(ByteSourceSet* source, ByteSink* assembled);

} // namespace deltapatch
