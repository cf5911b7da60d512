// Ensemble patches generated from files and written to one.
#include <deltapatch/ensemblegenerator.h>

#include "base/outputwriter.h"
#include <deltapatch/mappedfile.h>

namespace deltapatch {

PatchStatus GenerateEnsemblePatchFiles(const char* oldPath, const char* newPath,
                                       const char* patchPath,
                                       const EnsembleGeneratorOptions& options)
{
    MappedFile oldFile;
    MappedFile newFile;
    ByteSource old;
    ByteSource newData;
    // The MappedFile objects back `old` and `newData`, so they must live until generation ends.
    // The new file is not mapped if the old one fails.
    if (!MapInputFile(oldPath, &oldFile, &old) || !MapInputFile(newPath, &newFile, &newData))
        return STATUS_FILE_IO_FAILED;
    ByteSink patch;
    // The patch is built wholly in memory, and no file is written unless generation succeeds.
    const PatchStatus status = GenerateEnsemblePatch(old, newData, &patch, options);
    if (status != STATUS_OK)
        return status;
    // A write failure is reported as STATUS_FILE_IO_FAILED, the same as a failed mapping.
    if (!ReplaceFile(patchPath, patch.data(), patch.length()))
        return STATUS_FILE_IO_FAILED;
    return STATUS_OK;
}

} // namespace deltapatch
