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

// The first read a ByteReader refused: the field it was for, where it was to start (relative
// to the reader's bytes) and how many bytes it wanted.
struct ByteReaderFailure {
    const char* field = nullptr;
    size_t offset = 0;
    size_t size = 0;
};

// A position in the bytes [data, data + length). A read that would pass the end fails, leaves
// the position where it was, fills in nothing and, if it is the first failure, is remembered
// with the field it names. Reads "At" an offset leave the position alone.
class ByteReader {
public:
    ByteReader() = default;
    ByteReader(const uint8_t* data, size_t length) : m_Data(data), m_Length(length) {}

    // Whether `size` bytes from `offset` lie inside, checked without overflow.
    bool fits(size_t offset, size_t size) const
    {
        return offset <= m_Length && size <= m_Length - offset;
    }
    // Whether `count` records of `size` bytes from `offset` lie inside, without overflow.
    bool fitsArray(size_t offset, uint64_t count, size_t size) const
    {
        return offset <= m_Length && (size == 0 || count <= (m_Length - offset) / size);
    }
    const uint8_t* data() const { return m_Data; }
    size_t length() const { return m_Length; }
    size_t offset() const { return m_Offset; }
    size_t remaining() const { return m_Length - m_Offset; }

    bool seek(size_t offset, const char* field = "seek")
    {
        if (offset > m_Length)
            return fail(field, offset, 0);
        m_Offset = offset;
        return true;
    }
    bool skip(size_t n, const char* field = "skip")
    {
        return fits(m_Offset, n) ? seek(m_Offset + n) : fail(field, m_Offset, n);
    }

    bool readU8(uint8_t* value, const char* field = "u8") { return read(value, 1, LoadU8, field); }
    bool readU16(uint16_t* value, const char* field = "u16")
    {
        return read(value, 2, LoadU16, field);
    }
    bool readU32(uint32_t* value, const char* field = "u32")
    {
        return read(value, 4, LoadU32, field);
    }
    bool readS32(int32_t* value, const char* field = "s32")
    {
        return read(value, 4, LoadS32, field);
    }
    bool readU64(uint64_t* value, const char* field = "u64")
    {
        return read(value, 8, LoadU64, field);
    }
    bool readU32BigEndian(uint32_t* value, const char* field = "u32be")
    {
        return read(value, 4, LoadU32BigEndian, field);
    }
    // A 64-bit field when `wide`, else a 32-bit one, zero-extended: an ELF address or offset.
    bool readWord(bool wide, uint64_t* value, const char* field = "word")
    {
        return wide ? read(value, 8, LoadU64, field) : read(value, 4, LoadU32Wide, field);
    }

    bool readU16At(size_t offset, uint16_t* value, const char* field = "u16")
    {
        return readAt(offset, value, 2, LoadU16, field);
    }
    bool readU32At(size_t offset, uint32_t* value, const char* field = "u32")
    {
        return readAt(offset, value, 4, LoadU32, field);
    }
    bool readU64At(size_t offset, uint64_t* value, const char* field = "u64")
    {
        return readAt(offset, value, 8, LoadU64, field);
    }
    bool readU32BigEndianAt(size_t offset, uint32_t* value, const char* field = "u32be")
    {
        return readAt(offset, value, 4, LoadU32BigEndian, field);
    }
    bool readWordAt(size_t offset, bool wide, uint64_t* value, const char* field = "word")
    {
        return wide ? readAt(offset, value, 8, LoadU64, field)
                    : readAt(offset, value, 4, LoadU32Wide, field);
    }

    // Points `*bytes` at the next `size` bytes and moves past them.
    bool readBytes(size_t size, const uint8_t** bytes, const char* field = "bytes")
    {
        if (!fits(m_Offset, size))
            return fail(field, m_Offset, size);
        *bytes = m_Data + m_Offset;
        m_Offset += size;
        return true;
    }
    // A reader over [offset, offset + size) of these bytes, its position at 0.
    bool subReader(size_t offset, size_t size, ByteReader* sub, const char* field = "range")
    {
        if (!fits(offset, size))
            return fail(field, offset, size);
        *sub = ByteReader(m_Data + offset, size);
        return true;
    }
    // A reader over `count` records of `size` bytes from `offset`.
    bool subArray(size_t offset, uint64_t count, size_t size, ByteReader* sub,
                  const char* field = "array")
    {
        if (!fitsArray(offset, count, size))
            return fail(field, offset, count > SIZE_MAX / size ? SIZE_MAX : size_t(count) * size);
        *sub = ByteReader(m_Data + offset, size_t(count) * size);
        return true;
    }

    bool failed() const { return m_Failure.field != nullptr; }
    // The first refused read; its field is null while none was refused.
    const ByteReaderFailure& failure() const { return m_Failure; }

private:
    static uint8_t LoadU8(const uint8_t* p) { return *p; }
    static int32_t LoadS32(const uint8_t* p) { return static_cast<int32_t>(LoadU32(p)); }
    static uint64_t LoadU32Wide(const uint8_t* p) { return LoadU32(p); }

    bool fail(const char* field, size_t offset, size_t size)
    {
        if (m_Failure.field == nullptr)
            m_Failure = ByteReaderFailure{field, offset, size};
        return false;
    }
    template <typename T, typename Load>
    bool readAt(size_t offset, T* value, size_t size, Load load, const char* field)
    {
        if (!fits(offset, size))
            return fail(field, offset, size);
        *value = load(m_Data + offset);
        return true;
    }
    template <typename T, typename Load>
    bool read(T* value, size_t size, Load load, const char* field)
    {
        if (!readAt(m_Offset, value, size, load, field))
            return false;
        m_Offset += size;
        return true;
    }

    const uint8_t* m_Data = nullptr;
    size_t m_Length = 0;
    size_t m_Offset = 0;
    ByteReaderFailure m_Failure;
};

} // namespace deltapatch
