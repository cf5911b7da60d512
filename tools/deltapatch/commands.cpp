// File handling of the deltapatch subcommands around the engine's container and block diff calls.
#include "commands.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include <deltapatch/blockdiff.h>
#include <deltapatch/container.h>

#include "enginelog.h"
#include "inputfile.h"
#include "outputfile.h"
#include "progress.h"

namespace cli {
namespace {

using deltapatch::ByteSink;
using deltapatch::ByteSource;

// Container sizes are varint32 fields; the block diff works on 31-bit positions.
constexpr uint64_t kMaxContainerInput = 0xFFFFFFFFull;
// 2147483647, the largest value that fits in 31 bits; runBpatch compares only the old file against
// it, so an old file of exactly 2 GiB (2147483648 bytes) is refused.
constexpr uint64_t kMaxBlockDiffInput = 0x7FFFFFFFull;

// Every message this file prints starts with this text, for example "deltapatch: pack" for the
// pack command. begin hands the same text to the engine log so that the engine's own reports carry
// it too.
std::string prefix(const ParsedArgs& args) { return "deltapatch: " + args.command->name; }

// Clears the engine's error memory and names the command for a critical engine report.
void begin(const ParsedArgs& args)
{
    engineLog().setContext(prefix(args));
    // Clearing at the start of each command means engineError and containerFile see only what the
    // engine logged during this command, not an earlier message.
    engineLog().clear();
}

int fail(const ParsedArgs& args, const std::string& what)
{
    // The progress line is erased first so that the error starts on a clean line of stderr. The
    // return value 1 lets callers return it directly as the exit status.
    clearProgressLine();
    std::fprintf(stderr, "%s: %s\n", prefix(args).c_str(), what.c_str());
    return 1;
}

// The engine's own last message (or `fallback` when it said nothing) and the file concerned.
std::string engineError(const std::string& fallback, const std::string& file)
{
    const std::string& message = engineLog().lastError();
    // With an empty log, fallback "could not pack" and file a.bin, this gives "could not pack
    // (a.bin)".
    return (message.empty() ? fallback : message) + " (" + file + ")";
}

// The engine writes containers itself; a failed write concerns the output, not the input.
std::string containerFile(const ParsedArgs& args)
{
    // This is an exact string comparison. Only this one message blames the output, positionals[1];
    // any other message, an empty one included, blames the input, positionals[0].
    const bool writeFailed = engineLog().lastError() == "could not write output file";
    return args.positionals[writeFailed ? 1 : 0];
}

bool writeSink(OutputFile* output, const ByteSink& sink)
{
    // commit runs only after every byte has been written. A failed write has already discarded the
    // temporary file through OutputFile::fail.
    return output->write(sink.data(), sink.length()) && output->commit();
}

deltapatch::BlockDiffMethod methodNamed(const std::string& name)
{
    if (name == "none")
        return deltapatch::METHOD_NONE;
    if (name == "sections")
        return deltapatch::METHOD_LZMA2_SECTIONS;
    // Any name other than "none" and "sections", an empty one included, selects the LZMA2 body
    // method.
    return deltapatch::METHOD_LZMA2_BODY;
}

bool openInput(InputFile* file, const std::string& path, const ParsedArgs& args, int* status)
{
    // On failure the error is printed at once and *status is set to 1. The caller's || chain
    // therefore stops at the first file that will not open and returns that status.
    if (file->open(path))
        return true;
    *status = fail(args, file->error());
    return false;
}

} // namespace

int runPack(const ParsedArgs& args)
{
    begin(args);
    const std::string& in = args.positionals[0];
    uint64_t size = 0;
    std::string error;
    if (!statInput(in, &size, &error))
        return fail(args, error);
    // A size of exactly 4294967295 bytes is still accepted; one byte more is refused.
    if (size > kMaxContainerInput)
        return fail(args, in + " is too large for a container (4 GiB or more)");
    OutputFile output(args.positionals[1]);
    // The destination is created before any long work, so an unwritable output fails before
    // packing starts.
    if (!output.create())
        return fail(args, output.error());
    Progress progress("pack", size);
    progress.note("packing " + humanSize(size));
    const bool tryDisassembly = !args.flag("--plain");
    // The engine writes by path into the temporary file, and commit then moves it onto the
    // destination. On failure, the OutputFile destructor removes the temporary. Passing --plain
    // sets tryDisassembly to false.
    if (!deltapatch::PackContainer(in.c_str(), output.tempPath().c_str(), tryDisassembly))
        return fail(args, engineError("could not pack", containerFile(args)));
    return output.commit() ? 0 : fail(args, output.error());
}

int runUnpack(const ParsedArgs& args)
{
    begin(args);
    const std::string& in = args.positionals[0];
    uint64_t size = 0;
    std::string error;
    if (!statInput(in, &size, &error))
        return fail(args, error);
    OutputFile output(args.positionals[1]);
    if (!output.create())
        return fail(args, output.error());
    Progress progress("unpack", size);
    progress.note("unpacking " + humanSize(size));
    if (!deltapatch::UnpackContainer(in.c_str(), output.tempPath().c_str()))
        return fail(args, engineError("could not unpack", containerFile(args)));
    return output.commit() ? 0 : fail(args, output.error());
}

int runDiff(const ParsedArgs& args)
{
    begin(args);
    // Held by pointer so that the mappings can go before the patch is compressed.
    auto oldFile = std::make_unique<InputFile>();
    auto newFile = std::make_unique<InputFile>();
    int status = 1;
    if (!openInput(oldFile.get(), args.positionals[0], args, &status) ||
        !openInput(newFile.get(), args.positionals[1], args, &status))
        return status;
    OutputFile output(args.positionals[2]);
    if (!output.create())
        return fail(args, output.error());
    // The progress total is the longer of the two inputs; for example, files of 10 MB and 12 MB
    // give 12 MB.
    Progress progress("diff", std::max(oldFile->length(), newFile->length()));
    progress.note("sorting " + humanSize(oldFile->length()));
    const auto onProgress = [&progress](uint64_t done, uint64_t total) {
        progress.update(done, total);
    };
    // This is passed to GenerateBlockDiff as its last argument. When it is called, it resets both
    // pointers and releases the mappings. After that, oldFile and newFile are null, so nothing
    // after the engine call may dereference them.
    const auto inputsDone = [&oldFile, &newFile] {
        oldFile.reset();
        newFile.reset();
    };
    ByteSink patch;
    if (!deltapatch::GenerateBlockDiff(oldFile->source(), newFile->source(), &patch, true,
                                       methodNamed(args.value("--method")), onProgress,
                                       inputsDone))
        return fail(args, engineError("could not generate the patch", args.positionals[1]));
    return writeSink(&output, patch) ? 0 : fail(args, output.error());
}

int runBpatch(const ParsedArgs& args)
{
    begin(args);
    const std::string& oldPath = args.positionals[0];
    const std::string& patchPath = args.positionals[1];
    InputFile oldFile, patchFile;
    int status = 1;
    if (!openInput(&oldFile, oldPath, args, &status) ||
        !openInput(&patchFile, patchPath, args, &status))
        return status;
    // Only the old file is limited; the length of the patch is not checked here.
    if (oldFile.length() > kMaxBlockDiffInput)
        return fail(args, oldPath + " is too large for a block diff (2 GiB or more)");
    OutputFile output(args.positionals[2]);
    if (!output.create())
        return fail(args, output.error());
    Progress progress("bpatch", std::max(oldFile.length(), patchFile.length()));
    progress.note("applying " + humanSize(patchFile.length()));
    // This is a local source that the engine reads through &patch. Whatever it has not consumed is
    // still left in it afterwards.
    ByteSource patch = patchFile.source();
    ByteSink result;
    if (!deltapatch::ApplyBlockDiff(oldFile.source(), &patch, &result, true))
        return fail(args, engineError("corrupt patch", oldPath + ", " + patchPath));
    // For example, if a 1000-byte file holds a 990-byte patch, 10 bytes remain. The command then
    // fails with "10 unexpected bytes after the patch (...)" instead of writing a result.
    if (!patch.empty())
        return fail(args, std::to_string(patch.remaining()) + " unexpected bytes after the patch (" +
                              patchPath + ")");
    return writeSink(&output, result) ? 0 : fail(args, output.error());
}

} // namespace cli
