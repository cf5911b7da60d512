// Writes a finished result buffer to its file in one go.
#pragma once

#include <cstddef>
#include <cstdint>

namespace deltapatch {

// Creates or truncates `path` and writes all `length` bytes. When the file cannot be written
// completely it is removed, so that no truncated result is left looking like a finished one.
bool WriteOutputFile(const char* path, const uint8_t* data, size_t length);

// Writes the whole buffer under a temporary name beside `path` and renames it over `path`, so
// that a full disk or a failed write never leaves a truncated file under the final name and
// never touches a file already there. The new file gets mode 0666 less the umask.
bool ReplaceFile(const char* path, const uint8_t* data, size_t length);

} // namespace deltapatch
