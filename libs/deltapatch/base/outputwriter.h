// Writes finished results to their files, replacing what was there whole or not at all.
#pragma once

#include <cstddef>
#include <cstdint>

namespace deltapatch {

// Writes all `length` bytes under a temporary name beside `path`, flushes them to disk and
// renames the file over `path`. On any failure the temporary file is removed and a file already
// at `path` is left as it was: never truncated, never removed. A new file gets mode 0666 less
// the umask. A device or a pipe at `path` is written in place instead of being replaced.
bool ReplaceFile(const char* path, const uint8_t* data, size_t length);

} // namespace deltapatch
