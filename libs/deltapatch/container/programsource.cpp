// Program sources of the executable-aware container: executable images are detected, encoded
// into program sources and re-assembled from them.
#include "container/programsource.h"

#include <memory>

#include "base/enginelog.h"
#include "parsers/executabledetection.h"
#include "program/encodedprogram.h"

namespace deltapatch {

// Fills two sinks: `programSource` with the encoded program's streams joined into one, and
// `assembled` with the bytes assembled from that encoded program, which AssembleProgramSource
// produces again when decoding.
bool EncodeImageToProgramSource(const uint8_t* data, size_t length, ByteSink* programSource,
                                ByteSink* assembled)
{
    std::unique_ptr<DisassembledProgram> program;
    if (ParseExecutable(data, length, &program) != STATUS_OK)
        return failWith("could not parse file");
    if (program->trimLabels() != STATUS_OK)
        return failWith("could not trim labels");
    EncodedProgram encoded;
    if (EncodeProgram(*program, &encoded) != STATUS_OK)
        return failWith("could not encode program");
    program.reset(); // the encoded form holds everything assembly needs
    ByteSinkSet streams;
    if (WriteEncodedProgram(encoded, &streams) != STATUS_OK)
        return failWith("could not write encode program");
    if (!streams.copyToOneStream(programSource))
        return failWith("could not combine streams");
    // Assembling from the encoded form rather than copying the image gives the encoder the same
    // old data for the diff that the decoder will rebuild.
    if (AssembleProgram(encoded, assembled) != STATUS_OK)
        return failWith("could not assemble program");
    return true;
}

// Reads one program's encoded streams from `source` and appends its assembly to `assembled`, after
// whatever earlier programs put there.
bool AssembleProgramSource(ByteSourceSet* source, ByteSink* assembled)
{
    EncodedProgram program;
    if (ReadEncodedProgram(source, &program) != STATUS_OK) {
        logError("could not read encoded program");
        return false;
    }
    if (AssembleProgram(program, assembled) != STATUS_OK) {
        logError("could not assemble program");
        return false;
    }
    return true;
}

} // namespace deltapatch
