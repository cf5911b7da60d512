// Writes a finished result buffer to its file in one go.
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

// Only a plain file we just truncated is ours to remove; a device or a link named as the
// output (possible when running privileged) must survive a failed write.
void RemovePartialFile(const char* path)
{
    struct stat info {};
    if (::lstat(path, &info) == 0 && S_ISREG(info.st_mode))
        std::remove(path);
}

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

} // namespace

bool ReplaceFile(const char* path, const uint8_t* data, size_t length)
{
    if (path == nullptr || *path == '\0')
        return false;
    std::string temporary;
    const int fd = CreateTemporaryBeside(path, &temporary);
    if (fd < 0)
        return false;
    const bool written = WriteAll(fd, data, length);
    const bool closed = ::close(fd) == 0;
    if (written && closed && std::rename(temporary.c_str(), path) == 0)
        return true;
    ::unlink(temporary.c_str());
    return false;
}

bool WriteOutputFile(const char* path, const uint8_t* data, size_t length)
{
    if (path == nullptr)
        return false;
    std::FILE* file = std::fopen(path, "wb");
    if (file == nullptr)
        return false;
    const bool written = length == 0 || std::fwrite(data, 1, length, file) == length;
    // A full disk may only show when the buffered tail is flushed on close.
    const bool closed = std::fclose(file) == 0;
    if (written && closed)
        return true;
    RemovePartialFile(path);
    return false;
}

} // namespace deltapatch
