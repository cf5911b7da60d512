// Byte cursor, no-throw byte buffer, varint32 coding and stream sets of the delta patch engine.
#include <deltapatch/streams.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "log/log.h"
#include <deltapatch/bufferallocation.h>

namespace deltapatch {

namespace {

// Smallest buffer a sink allocates, so that a fresh sink's first small writes do not each resize.
constexpr size_t kMinSinkCapacity = 256;
// SIZE_MAX: every length sum below is checked against it before it is added.
constexpr size_t kMaxSize = static_cast<size_t>(-1);

// Seven bits per byte, lowest first, high bit set on every byte but the last; 300 gives 0xAC then
// 0x02. At most five bytes for 32 bits, so `out` needs kMaxVarint32Bytes of room.
size_t encodeVarint32(uint32_t value, uint8_t* out)
{
    size_t n = 0;
    while (value >= 0x80) {
        out[n++] = static_cast<uint8_t>(value | 0x80);
        value >>= 7;
    }
    out[n++] = static_cast<uint8_t>(value);
    return n;
}

} // namespace

// --- ByteSource -------------------------------------------------------------------------------

void ByteSource::init(const uint8_t* data, size_t length)
{
    // A null pointer gives an empty source whatever the length, so remaining() is zero.
    if (data == nullptr)
        length = 0;
    m_Start = data;
    m_Current = data;
    m_End = data + length;
}

// All or nothing: with too few bytes left, nothing is copied and the position stays.
bool ByteSource::read(void* out, size_t n)
{
    if (n > remaining())
        return false;
    if (n != 0)
        std::memcpy(out, m_Current, n);
    m_Current += n;
    return true;
}

// With five bytes at hand no byte needs its own bounds check.
bool ByteSource::readLongVarint32(uint32_t* value)
{
    // With fewer than five bytes left, the checked path tests for the end before each byte.
    if (remaining() < kMaxVarint32Bytes)
        return readVarint32NearEnd(value);
    const uint8_t* p = m_Current;
    uint32_t result = 0;
    for (size_t i = 0; i < kMaxVarint32Bytes - 1; ++i) {
        result |= static_cast<uint32_t>(p[i] & 0x7F) << (7 * i);
        // A clear high bit ends the value: 0xAC 0x02 stops at i = 1 with 44 | 2 << 7 = 300 and
        // moves two bytes.
        if (p[i] < 0x80) {
            *value = result;
            m_Current = p + i + 1;
            return true;
        }
    }
    // The fifth byte carries bits 28..31 only and must end the value.
    if (p[4] >= 0x80)
        return false;
    *value = result | static_cast<uint32_t>(p[4] & 0x0F) << 28;
    // Bits 4 to 6 of the fifth byte are masked off, not rejected.
    m_Current = p + kMaxVarint32Bytes;
    return true;
}

// The position is written only on success, so running out of bytes before a terminating byte
// consumes nothing.
bool ByteSource::readVarint32NearEnd(uint32_t* value)
{
    const uint8_t* p = m_Current;
    uint32_t result = 0;
    for (size_t i = 0; i < kMaxVarint32Bytes; ++i) {
        if (p == m_End)
            return false;
        const uint8_t byte = *p++;
        if (i == kMaxVarint32Bytes - 1) {
            // The fifth byte carries bits 28..31 only and must end the value.
            if (byte >= 0x80)
                return false;
            result |= static_cast<uint32_t>(byte & 0x0F) << 28;
            break;
        }
        result |= static_cast<uint32_t>(byte & 0x7F) << (7 * i);
        if (byte < 0x80)
            break;
    }
    *value = result;
    m_Current = p;
    return true;
}

// Zigzag decoding: even values are non-negative and odd ones negative, so 4 gives 2 and 3 gives (1
// ^ 0xFFFFFFFF) = -2.
bool ByteSource::readVarint32Signed(int32_t* value)
{
    uint32_t u = 0;
    if (!readVarint32(&u))
        return false;
    *value = static_cast<int32_t>((u >> 1) ^ (0u - (u & 1u)));
    return true;
}

// --- ByteSink ---------------------------------------------------------------------------------

ByteSink::~ByteSink()
{
    // FreeBuffer needs the capacity to tell which kind of block it frees; a failed sink has null
    // data and FreeBuffer returns early on that.
    FreeBuffer(m_Data, m_Capacity);
}

// The source is left empty and holding no buffer, so it can be written again.
ByteSink::ByteSink(ByteSink&& other) noexcept
    : m_Data(other.m_Data), m_Length(other.m_Length), m_Capacity(other.m_Capacity)
{
    other.m_Data = nullptr;
    other.m_Length = 0;
    other.m_Capacity = 0;
}

// Frees this sink's own buffer before taking the other's; a self-move changes nothing.
ByteSink& ByteSink::operator=(ByteSink&& other) noexcept
{
    if (this != &other) {
        FreeBuffer(m_Data, m_Capacity);
        m_Data = std::exchange(other.m_Data, nullptr);
        m_Length = std::exchange(other.m_Length, 0);
        m_Capacity = std::exchange(other.m_Capacity, 0);
    }
    return *this;
}

// Drops the bytes and records the failure in the capacity field; reserve and writeGrowing then
// refuse until clear() sets the capacity back to 0.
void ByteSink::fail()
{
    FreeBuffer(m_Data, m_Capacity);
    m_Data = nullptr;
    m_Length = 0;
    m_Capacity = kFailedCapacity;
}

// Unlike fail(), returns the sink to the fresh, working state.
void ByteSink::clear()
{
    FreeBuffer(m_Data, m_Capacity);
    m_Data = nullptr;
    m_Length = 0;
    m_Capacity = 0;
}

// Grows only, never shrinks, and requests under 256 bytes still get 256; ResizeBuffer keeps the
// bytes already written, and if it fails the sink is failed and they are lost.
bool ByteSink::reserve(size_t capacity)
{
    if (failed())
        return false;
    if (m_Capacity >= capacity)
        return true;
    size_t size = capacity < kMinSinkCapacity ? kMinSinkCapacity : capacity;
    // A working sink must never carry the failed marker as its capacity.
    if (size == kFailedCapacity)
        ++size;
    auto* fresh = static_cast<uint8_t*>(ResizeBuffer(m_Data, m_Capacity, size));
    if (fresh == nullptr) {
        fail();
        return false;
    }
    m_Data = fresh;
    m_Capacity = size;
    return true;
}

// Capacity doubles from its current value, or from 256, until the bytes fit, and is capped at
// kMaxSize where doubling would overflow; with length 250 and capacity 256, writing 20 bytes needs
// 270 and grows to 512.
bool ByteSink::writeGrowing(const void* bytes, size_t n)
{
    if (failed() || n > kMaxSize - m_Length)
        return false;
    if (n == 0)
        return true;
    if (n > m_Capacity - m_Length) {
        // Growing frees the old buffer, which may be where the bytes come from.
        const auto* src = static_cast<const uint8_t*>(bytes);
        // The offset of a source inside the buffer is taken now, because the reserve below may
        // move the buffer.
        const bool inside = m_Data != nullptr && src >= m_Data && src < m_Data + m_Length;
        const size_t offset = inside ? static_cast<size_t>(src - m_Data) : 0;
        const size_t needed = m_Length + n;
        size_t capacity = m_Capacity != 0 ? m_Capacity : kMinSinkCapacity;
        while (capacity < needed)
            capacity = capacity > kMaxSize / 2 ? kMaxSize : capacity * 2;
        if (!reserve(capacity))
            return false;
        if (inside)
            bytes = m_Data + offset;
    }
    // memmove because bytes taken from this sink may overlap the destination.
    std::memmove(m_Data + m_Length, bytes, n);
    m_Length += n;
    return true;
}

// Encoded on the stack first, so the value goes in through one write that succeeds or fails whole.
bool ByteSink::writeVarint32Growing(uint32_t value)
{
    uint8_t bytes[kMaxVarint32Bytes];
    return write(bytes, encodeVarint32(value, bytes));
}

// Zigzag encoding, the inverse of readVarint32Signed: 2 gives 4 and -2 gives (0xFFFFFFFC ^
// 0xFFFFFFFF) = 3.
bool ByteSink::writeVarint32Signed(int32_t value)
{
    const uint32_t u = static_cast<uint32_t>(value);
    const uint32_t sign = value < 0 ? 0xFFFFFFFFu : 0u;
    return writeVarint32((u << 1) ^ sign);
}

// Sizes are coded as 32-bit varints; a size that does not fit in 32 bits is reported through
// logAssertionFailed.
bool ByteSink::writeSizeVarint32(size_t value)
{
    const uint32_t narrowed_value = static_cast<uint32_t>(value);
    if (value != narrowed_value)
        logAssertionFailed("value == narrowed_value", "../../deps/deltapatch/src/lib/streams", 209,
                           std::string());
    return writeVarint32(narrowed_value);
}

bool ByteSink::append(ByteSink* other)
{
    // A failed sink lost its bytes: appending it as if empty would hide that loss.
    if (other == nullptr || other == this || other->failed())
        return false;
    // Into an empty sink the other's buffer moves instead of its bytes, unless that would give
    // up a larger reservation.
    if (m_Length == 0 && !failed() && other->m_Capacity >= m_Capacity) {
        std::swap(m_Data, other->m_Data);
        std::swap(m_Length, other->m_Length);
        std::swap(m_Capacity, other->m_Capacity);
        // After the swap `other` holds this sink's old, no larger buffer, which clear() frees.
        other->clear();
        return true;
    }
    // Otherwise the bytes are copied; if the copy fails, `other` keeps its bytes.
    if (!write(other->m_Data, other->m_Length))
        return false;
    other->clear();
    return true;
}

// Shifts the remaining bytes to the front and keeps the capacity; an n past the length fails and
// changes nothing.
bool ByteSink::discardFront(size_t n)
{
    if (n > m_Length)
        return false;
    if (n != 0) {
        std::memmove(m_Data, m_Data + n, m_Length - n);
        m_Length -= n;
    }
    return true;
}

// For bytes already placed directly in the free space: only the length grows, and never past the
// free room.
bool ByteSink::commit(size_t n)
{
    if (n > freeSpace())
        return false;
    m_Length += n;
    return true;
}

// --- ByteSinkSet ------------------------------------------------------------------------------

bool ByteSinkSet::copyToOneStream(ByteSink* out)
{
    // Writes the magic, the stream count and each stream's length as varints, then the streams'
    // bytes in order; two streams of 3 and 5 bytes give magic, 2, 3, 5 and then 8 bytes. Each
    // stream is emptied as it is appended.
    if (out == nullptr)
        return false;
    ByteSink header;
    bool ok = header.writeVarint32(kStreamSetMagic) && header.writeSizeVarint32(m_Count);
    size_t total = 0;
    for (size_t i = 0; ok && i < m_Count; ++i) {
        const ByteSink& s = m_Streams[i];
        ok = !s.failed() && s.length() <= kMaxSize - total && header.writeSizeVarint32(s.length());
        total += s.length();
    }
    // Every sum is checked before it is formed, so the single reservation below cannot overflow.
    if (!ok || header.length() > kMaxSize - total || out->length() > kMaxSize - total - header.length())
        return false;
    // One reservation for header and bodies, so the appends below do not grow `out` again.
    if (!out->reserve(out->length() + header.length() + total) || !out->append(&header))
        return false;
    for (size_t i = 0; i < m_Count; ++i) {
        if (!out->append(&m_Streams[i]))
            return false;
    }
    return true;
}

// The head stream records the count up to the last non-empty inner stream, then their lengths;
// inner lengths 4, 0, 7, 0 record n = 3 and 4, 0, 7. Each inner stream is then appended to this
// set's stream of the same index.
bool ByteSinkSet::writeSet(ByteSinkSet* inner)
{
    if (inner == nullptr || inner == this)
        return false;
    size_t n = 0;
    for (size_t i = 0; i < inner->m_Count; ++i) {
        if (inner->m_Streams[i].failed())
            return false;
        if (inner->m_Streams[i].length() != 0)
            n = i + 1;
    }
    if (n > m_Count)
        return false;
    ByteSink& head = m_Streams[0];
    if (!head.writeSizeVarint32(n))
        return false;
    for (size_t i = 0; i < n; ++i) {
        if (!head.writeSizeVarint32(inner->m_Streams[i].length()))
            return false;
    }
    for (size_t i = 0; i < n; ++i) {
        if (!m_Streams[i].append(&inner->m_Streams[i]))
            return false;
    }
    return true;
}

// --- ByteSourceSet ----------------------------------------------------------------------------

void ByteSourceSet::clear()
{
    // Resets to kMaxStreams empty streams, so a set that failed to parse reads as empty streams.
    m_Count = kMaxStreams;
    for (ByteSource& s : m_Streams)
        s.init(nullptr, 0);
}

// Parses the layout copyToOneStream writes; the lengths must add up exactly to the bytes after the
// header. The streams point into `data`, which must outlive them.
bool ByteSourceSet::init(const uint8_t* data, size_t length)
{
    clear();
    ByteSource in(data, length);
    uint32_t magic = 0;
    uint32_t count = 0;
    if (!in.readVarint32(&magic) || magic != kStreamSetMagic || !in.readVarint32(&count) ||
        count > kMaxStreams)
        return false;
    uint32_t lengths[kMaxStreams];
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (!in.readVarint32(&lengths[i]))
            return false;
        // Summed in 64 bits, so the 32-bit lengths cannot overflow the total.
        total += lengths[i];
    }
    if (total != in.remaining())
        return false;
    for (uint32_t i = 0; i < count; ++i) {
        m_Streams[i].init(in.current(), lengths[i]);
        in.skip(lengths[i]);
    }
    // Set only on success; a failed parse leaves the cleared set from above.
    m_Count = count;
    return true;
}

// Inverse of writeSet: the count and lengths come from the head stream, then each inner stream is
// cut from the front of this set's stream with the same index, consuming those bytes.
bool ByteSourceSet::readSet(ByteSourceSet* inner)
{
    if (inner == nullptr || inner == this || m_Count == 0)
        return false;
    // Restored on failure so that a failed read consumes nothing.
    const ByteSource savedHead = m_Streams[0];
    ByteSource& head = m_Streams[0];
    uint32_t count = 0;
    uint32_t lengths[kMaxStreams];
    bool ok = head.readVarint32(&count) && count <= kMaxStreams;
    for (uint32_t i = 0; ok && i < count; ++i)
        ok = head.readVarint32(&lengths[i]);
    // A stream beyond this set's count is empty: only a zero length can come from it.
    for (uint32_t i = 0; ok && i < count; ++i)
        ok = i < m_Count ? lengths[i] <= m_Streams[i].remaining() : lengths[i] == 0;
    if (!ok) {
        head = savedHead;
        return false;
    }
    inner->clear();
    // Inner streams at or beyond `count` stay empty from clear().
    for (uint32_t i = 0; i < count && i < m_Count; ++i) {
        inner->m_Streams[i].init(m_Streams[i].current(), lengths[i]);
        m_Streams[i].skip(lengths[i]);
    }
    return true;
}

// True only when every stream of the set has been read to its end.
bool ByteSourceSet::allConsumed() const
{
    for (size_t i = 0; i < m_Count; ++i) {
        if (!m_Streams[i].empty())
            return false;
    }
    return true;
}

} // namespace deltapatch
