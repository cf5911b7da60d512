// Writes finished results to their files: under a temporary name beside the destination, flushed
// to disk, then renamed over it.
#include "base/outputwriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

namespace deltapatch {

namespace {

// Attempts at a free temporary name before giving up; only a crowded directory gets near it.
constexpr int kTemporaryNameAttempts = 100;

// Creates a new file beside `path` (same directory, so that a rename can replace `path`) and
// returns its descriptor, or -1. Mode 0666 under the umask, as a plain "wb" open would give.
int CreateTemporaryBeside(const char* path, std::string* temporary)
{
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
        *temporary = std::string(path) + ".part-" + std::to_string(::getpid()) + "-" +
                     std::to_string(counter.fetch_add(1));
        const int fd = ::open(temporary->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

bool WriteAll(int fd, const uint8_t* data, size_t length)
{
    while (length > 0) {
        const ssize_t written = ::write(fd, data, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

// A device or a pipe named as the output is written, never replaced: renaming over it would
// put a plain file where the device was.
bool IsSpecialFile(const char* path)
{
    struct stat info {};
    return ::stat(path, &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode);
}

bool WriteInPlace(const char* path, const uint8_t* data, size_t length)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool written = WriteAll(fd, data, length);
    return ::close(fd) == 0 && written;
}

} // namespace

bool ReplaceFile(const char* path, const uint8_t* data, size_t length)
{
    if (path == nullptr || *path == '\0')
        return false;
    if (IsSpecialFile(path))
        return WriteInPlace(path, data, length);
    std::string temporary;
    const int fd = CreateTemporaryBeside(path, &temporary);
    if (fd < 0)
        return false;
    // Flushed before the rename: after a crash the destination holds the old bytes or the new
    // ones, never a renamed file whose data never reached the disk.
    const bool written = WriteAll(fd, data, length) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (written && closed && std::rename(temporary.c_str(), path) == 0)
        return true;
    ::unlink(temporary.c_str());
    return false;
}

} // namespace deltapatch
