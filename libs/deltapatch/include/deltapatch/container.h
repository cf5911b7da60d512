// Compressed file container: magic, ContentChecksum, preprocessing directive, LZMA2 payload.
#pragma once

#include <cstdint>

namespace deltapatch {

constexpr uint32_t kContainerMagic = 132781929; // 0x07EA1769
enum ContainerDirective : uint32_t {
    DIRECTIVE_PLAIN = 1,
    DIRECTIVE_DIS_AND_DIFF = 2,
};

// Decodes the container at `inputPath` into `outputPath` (UTF-8 paths). True only when the
// output was written completely and its checksum matched. The output is written beside its path
// under a temporary name, flushed to disk and renamed into place only after everything else
// succeeded: a file already at `outputPath` is replaced whole or left as it was, never
// truncated or removed. A device or a pipe named as the output is written in place.
bool UnpackContainer(const char* inputPath, const char* outputPath);

// Writes a container for `inputPath`. With `tryDisassembly` false it always writes the plain
// directive; with it true it attempts the executable-aware directive and keeps it only when its
// container is smaller than the plain one (falling back to the plain one when it cannot be
// built). An empty input gives the plain container of no bytes. The output is written as UnpackContainer's.
bool PackContainer(const char* inputPath, const char* outputPath, bool tryDisassembly);

// Writes the executable-aware container of `inputPath` whatever its size (the plain one when no
// executable is recognised or the executable-aware one cannot be built), for callers that must
// have that form, such as tests of its readers. Written as UnpackContainer's output.
bool PackExecutableAwareContainer(const char* inputPath, const char* outputPath);

} // namespace deltapatch
