// Read-only shared memory mapping of a whole file.
#include <deltapatch/mappedfile.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace deltapatch {

namespace {

// Hints other than sequential and random, HINT_NORMAL included, get MADV_NORMAL.
int adviceFor(int hint)
{
    switch (hint) {
    case MappedFile::HINT_SEQUENTIAL:
        return MADV_SEQUENTIAL;
    case MappedFile::HINT_RANDOM:
        return MADV_RANDOM;
    default:
        return MADV_NORMAL;
    }
}

} // namespace

// Closes first, so a reused object gives up its previous mapping and descriptor; every failure
// below also ends closed, with null data and zero length.
bool MappedFile::open(const char* path, int hint)
{
    close();
    if (path == nullptr)
        return false;
    // Non-blocking so that a FIFO given by mistake cannot stall the open.
    m_Fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (m_Fd < 0)
        return false;
    // Only regular files of non-zero size that fits in size_t are mapped; empty files are refused
    // here because mmap rejects a zero length.
    struct stat info {};
    if (::fstat(m_Fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0 ||
        static_cast<uintmax_t>(info.st_size) > SIZE_MAX) {
        close();
        return false;
    }
    const size_t length = static_cast<size_t>(info.st_size);
    void* address = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, m_Fd, 0);
    if (address == MAP_FAILED) {
        close();
        return false;
    }
    // The fields are set before madvise so that close() in the failure branch below unmaps the new
    // mapping.
    m_Hint = hint;
    m_Length = length;
    m_Data = static_cast<const uint8_t*>(address);
    if (::madvise(address, length, adviceFor(hint)) != 0) {
        close();
        return false;
    }
    return true;
}

// Releases only what is held, so it can run on a closed object; every field ends in the closed
// state.
void MappedFile::close()
{
    if (m_Data != nullptr)
        ::munmap(const_cast<uint8_t*>(m_Data), m_Length);
    if (m_Fd >= 0)
        ::close(m_Fd);
    m_Data = nullptr;
    m_Length = 0;
    m_Fd = -1;
    m_Hint = HINT_NORMAL;
}

// Throws instead of returning a sentinel: invalid_argument when nothing is mapped, out_of_range at
// or past the end.
uint8_t MappedFile::at(size_t index) const
{
    if (m_Data == nullptr)
        throw std::invalid_argument("No view mapped");
    if (index >= m_Length)
        throw std::out_of_range("View is not large enough");
    return m_Data[index];
}

// An existing empty regular file, which open() refuses, still succeeds with an empty ByteSource
// while `file` stays closed; any other failure leaves *bytes untouched.
bool MapInputFile(const char* path, MappedFile* file, ByteSource* bytes)
{
    if (file->open(path)) {
        *bytes = ByteSource(file->data(), file->length());
        return true;
    }
    if (path == nullptr)
        return false;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat info {};
    const bool empty = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0;
    ::close(fd);
    if (empty)
        *bytes = ByteSource();
    return empty;
}

} // namespace deltapatch
