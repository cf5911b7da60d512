// Reading little- and big-endian fields of an image: unchecked loads for loops that checked their
// range once, and a cursor whose every read checks offset and size without overflow first.
#pragma once

#include <cstddef>
#include <cstdint>

namespace deltapatch {

inline uint16_t LoadU16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

inline uint32_t LoadU32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline uint64_t LoadU64(const uint8_t* p)
{
    return uint64_t(LoadU32(p)) | uint64_t(LoadU32(p + 4)) << 32;
}

inline uint32_t LoadU32BigEndian(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// A position in the bytes [data, data + length). A read that would pass the end fails, leaves
// the position where it was and fills in nothing.
class ByteReader {
public:
    ByteReader(const uint8_t* data, size_t length) : m_Data(data), m_Length(length) {}

    // Whether `size` bytes from `offset` lie inside, checked without overflow.
    bool fits(size_t offset, size_t size) const
    {
        return offset <= m_Length && size <= m_Length - offset;
    }
    size_t offset() const { return m_Offset; }
    size_t remaining() const { return m_Length - m_Offset; }

    bool seek(size_t offset)
    {
        if (offset > m_Length)
            return false;
        m_Offset = offset;
        return true;
    }
    bool skip(size_t n) { return fits(m_Offset, n) && seek(m_Offset + n); }

    bool readU16(uint16_t* value) { return read(value, 2, LoadU16); }
    bool readU32(uint32_t* value) { return read(value, 4, LoadU32); }
    bool readU64(uint64_t* value) { return read(value, 8, LoadU64); }
    bool readU32BigEndian(uint32_t* value) { return read(value, 4, LoadU32BigEndian); }

private:
    template <typename T, typename Load> bool read(T* value, size_t size, Load load)
    {
        if (!fits(m_Offset, size))
            return false;
        *value = load(m_Data + m_Offset);
        m_Offset += size;
        return true;
    }

    const uint8_t* m_Data;
    size_t m_Length;
    size_t m_Offset = 0;
};

} // namespace deltapatch
