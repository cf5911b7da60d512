// Ensemble patches on files: maps the patch and the old file, applies, and puts the new file in
// place only when it has been written completely.
#include <deltapatch/ensemble.h>

#include <sys/mman.h>

#include "base/outputwriter.h"
#include <deltapatch/mappedfile.h>

namespace deltapatch {

namespace {

// MADV_DONTNEED on a shared read-only file mapping drops only the process's references: the
// pages stay in the page cache, clean and reclaimable, and come back from there when read.
void DropPages(const MappedFile& file)
{
    ::madvise(const_cast<uint8_t*>(file.data()), file.length(), MADV_DONTNEED);
}

} // namespace

PatchStatus ApplyEnsemblePatchFiles(const char* oldPath, const char* patchPath,
                                    const char* newPath)
{
    MappedFile patchFile;
    if (!patchFile.open(patchPath))
        return STATUS_PATCH_OPEN_FAILED;
    const ByteSource patch(patchFile.data(), patchFile.length());
    // The header is checked before the old file is touched: a file that is no patch at all
    // should say so, whatever state the old file is in.
    ByteSource header = patch;
    EnsemblePatchHeader fields;
    PatchStatus status = ReadEnsembleHeader(&header, &fields);
    if (status != STATUS_OK)
        return status;
    MappedFile oldFile;
    if (!oldFile.open(oldPath))
        return STATUS_FILE_IO_FAILED;
    ByteSink output;
    status = ApplyEnsemblePatch(ByteSource(oldFile.data(), oldFile.length()), patch, &output,
                                [&oldFile] { DropPages(oldFile); });
    if (status != STATUS_OK)
        return status;
    if (!ReplaceFile(newPath, output.data(), output.length()))
        return STATUS_FILE_IO_FAILED;
    return STATUS_OK;
}

} // namespace deltapatch
